/* Local datagram transport between the suite's processes: descriptor
 * passing helpers, and a fragmenting message layer over one datagram socket
 * that never blocks its caller.
 *
 * Every datagram starts with an 8-byte cookie in host byte order. Cookie 0:
 * the rest is one whole message. Any other cookie: a fragment, laid out as
 *   0  u64 cookie        (the same in every fragment of one message)
 *   8  u32 total_length  (of the whole message)
 *  12  i32 sender_pid
 *  16  i32 sender_socket (the sender's own socket descriptor number)
 *  20  payload
 * Descriptors travel as SCM_RIGHTS; of a fragmented message only the
 * completing fragment carries them.
 *
 * Threads: a socket belongs to the thread that runs its event context; the
 * sends queued under congestion run on pool threads that touch no caller
 * state. */
#ifndef KORVI_UNIX_MSG_H
#define KORVI_UNIX_MSG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <korvi/export.h>

KORVI_BEGIN_DECLS

struct poll_watch;
struct poll_timeout;

/* How the transport watches descriptors; events are POLLIN/POLLOUT bits. */
struct poll_funcs {
	struct poll_watch *(*add_fd_watch)(const struct poll_funcs *funcs, int fd, short events,
	                                   void (*callback)(struct poll_watch *w, int fd, short events,
	                                                    void *private_data),
	                                   void *private_data);
	void (*set_watch_events)(struct poll_watch *w, short events);
	short (*get_watch_events)(struct poll_watch *w);
	void (*free_fd_watch)(struct poll_watch *w);
	struct poll_timeout *(*add_poll_timer)(const struct poll_funcs *funcs, struct timeval tv,
	                                       void (*callback)(struct poll_timeout *t, void *private_data),
	                                       void *private_data);
	void (*set_poll_timer)(struct poll_timeout *t, struct timeval tv);
	void (*free_poll_timer)(struct poll_timeout *t);
	void *private_data;
};

/* A datagram with its address and descriptors, copied into one run. */
struct msghdr_buf;

#define UNIX_MSG_MAX_FDS 127

/* Control space for count descriptors (CMSG_SPACE of the array), 0 for none (the
 * header's control data is then cleared), -1 for more than 127. Writes the
 * control message only when msg is given and bufsize is enough. */
KORVI_EXPORT ssize_t msghdr_prep_fds(struct msghdr *msg, uint8_t *buf, size_t bufsize, const int *fds,
                                     size_t num_fds) KORVI_NOEXCEPT;
/* Control room for receiving num_fds descriptors; sets msg up when buf
 * suffices (no control buffer for 0). (size_t)-1, msg untouched, for a count
 * whose room does not fit in a size_t. */
KORVI_EXPORT size_t msghdr_prep_recv_fds(struct msghdr *msg, uint8_t *buf, size_t bufsize,
                                         size_t num_fds) KORVI_NOEXCEPT;
/* Number of descriptors in the first SCM_RIGHTS message; copied into fds
 * only when it has room for all. Never closes anything. */
KORVI_EXPORT size_t msghdr_extract_fds(struct msghdr *msg, int *fds, size_t fds_size) KORVI_NOEXCEPT;
/* The size a msghdr_buf needs, or -1 (too many descriptors, too many ranges,
 * overflow; an address over 128 bytes sets EMSGSIZE). Fills msg when given
 * and msgsize is enough. Does not duplicate the descriptors. */
KORVI_EXPORT ssize_t msghdr_copy(struct msghdr_buf *msg, size_t msgsize, const void *addr, socklen_t addrlen,
                                 const struct iovec *iov, int iovcnt, const int *fds, size_t num_fds) KORVI_NOEXCEPT;
/* Points into msg; never fails. */
KORVI_EXPORT struct msghdr *msghdr_buf_msghdr(struct msghdr_buf *msg) KORVI_NOEXCEPT;

struct unix_msg_context;

/* msg and fds live during the call only; the descriptors belong to the
 * callback (it closes or keeps them). */
typedef void (*unix_msg_recv_fn)(struct unix_msg_context *ctx, uint8_t *msg, size_t msg_len, int *fds, size_t num_fds,
                                 void *private_data);

/* 0 with *result set (a system-allocated context, freed by unix_msg_free),
 * or an errno with nothing left behind. addr null: send-only. A bound
 * socket only accepts datagrams from processes of our effective uid or 0. */
KORVI_EXPORT int unix_msg_init(const struct sockaddr_un *addr, const struct poll_funcs *ev_funcs, size_t fragment_len,
                               unix_msg_recv_fn recv_callback, void *private_data,
                               struct unix_msg_context **result) KORVI_NOEXCEPT;
/* 0 or an errno. Never blocks; a congested receiver gets its datagrams
 * later, in order. The caller keeps its descriptors. */
KORVI_EXPORT int unix_msg_send(struct unix_msg_context *ctx, const struct sockaddr_un *dst, const struct iovec *iov,
                               int iovlen, const int *fds, size_t num_fds) KORVI_NOEXCEPT;
/* 0, or EBUSY (datagrams still queued) with the context left intact. */
KORVI_CHECK_TEARDOWN KORVI_EXPORT int unix_msg_free(struct unix_msg_context *ctx) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
