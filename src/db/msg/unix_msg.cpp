// The datagram socket and the fragmenting layer above it.
//
// Sends never block: one non-blocking sendmsg on the own socket is the whole
// story unless the receiver is full. Then the datagram (and every later one
// for that path, so the order holds) goes into a per-destination queue whose
// head is sent by a thread-pool worker with a blocking send.
//
// A bound socket receives with SO_PASSCRED, so the kernel tells us who sent
// each datagram. Datagrams from another user (root aside) are dropped, as are
// fragments whose header claims another pid: the header is the sender's own
// word, the credentials are not.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/unix_msg.h>

#include "db/msg/internal.h"
#include "hpool/sys_alloc.h"
#include "kloop/pthreadpool_internal.h"

namespace {

struct dgram_socket;

struct queued_datagram {
	queued_datagram *next;
	int sock;
	ssize_t sent;
	int err;
	struct msghdr_buf *buf; // same allocation, behind this struct
};

struct dgram_send_queue {
	dgram_send_queue *prev, *next;
	dgram_socket *owner;
	int sock;
	unsigned forks; // the pool's fork count when the head's job was added
	queued_datagram *head, *tail;
	struct sockaddr_un dst;
};

using dgram_recv_fn = void (*)(dgram_socket *s, uint8_t *msg, size_t len, int *fds, size_t num_fds, pid_t pid,
                               void *private_data);

struct dgram_socket {
	int sock;
	pid_t binder;
	const struct poll_funcs *ev;
	size_t max_msg;
	dgram_recv_fn recv;
	void *recv_private;
	struct poll_watch *sock_watch;
	dgram_send_queue *queues;
	struct pthreadpool *pool;
	struct poll_watch *pool_watch;
	uint8_t *recv_buf;
	struct sockaddr_un addr;
	dgram_socket *next_abandoned;
};

// Sockets whose context went for good while pool workers were still
// sending their queues' heads. They wait here, without watches, for those
// sends to end, and later calls free them. Process-wide and, like the
// messaging endpoint that abandons and reaps them, one thread's at a time.
dgram_socket *abandoned;

struct fragment_header {
	uint32_t total_length;
	int32_t sender_pid;
	int32_t sender_socket;
};
static_assert(sizeof(fragment_header) == 12);
constexpr size_t cookie_len = sizeof(uint64_t);
constexpr size_t fragment_hdr_len = cookie_len + sizeof(fragment_header);

// Every descriptor a datagram brought that is not handed on must be closed
// here, or a peer could exhaust our descriptor table by sending them.
void close_fds(const int *fds, size_t num_fds)
{
	for (size_t i = 0; i < num_fds; i++) {
		if (fds[i] != -1) {
			close(fds[i]);
		}
	}
}

// The queue holds its own duplicates of the sender's descriptors; a
// datagram dropped unsent closes them.
void close_queued_fds(queued_datagram *d)
{
	int fds[UNIX_MSG_MAX_FDS];
	struct msghdr *m = msghdr_buf_msghdr(d->buf);
	size_t n = m->msg_controllen > 0 ? msghdr_extract_fds(m, fds, UNIX_MSG_MAX_FDS) : 0;
	close_fds(fds, n <= UNIX_MSG_MAX_FDS ? n : 0);
}

// Unlinks q from its socket and frees it with every datagram still
// queued, unsent and without telling anyone (the senders were told 0 at
// queueing time). The caller must know no pool job still uses q's head.
void queue_free(dgram_send_queue *q)
{
	dgram_socket *s = q->owner;
	while (q->head != nullptr) {
		queued_datagram *d = q->head;
		q->head = d->next;
		close_queued_fds(d);
		free(d);
	}
	close(q->sock);
	if (q->prev != nullptr) {
		q->prev->next = q->next;
	} else {
		s->queues = q->next;
	}
	if (q->next != nullptr) {
		q->next->prev = q->prev;
	}
	free(q);
}

// Runs on a pool worker: a blocking send of one queued datagram, which
// may wait for the receiver as long as it takes. It touches only the
// datagram, so the loop thread must not free it before the job's id comes
// back.
void send_job(void *private_data)
{
	auto *d = static_cast<queued_datagram *>(private_data);
	ssize_t ret;
	do {
		ret = sendmsg(d->sock, msghdr_buf_msghdr(d->buf), MSG_NOSIGNAL);
	} while (ret == -1 && errno == EINTR);
	d->sent = ret;
	d->err = ret == -1 ? errno : 0;
}

// Hands q's head to the pool; an errno value when it could not.
int queue_start(dgram_send_queue *q)
{
	q->forks = korvi::kloop::pthreadpool_forks(q->owner->pool);
	return pthreadpool_add_job(q->owner->pool, q->sock, send_job, q->head);
}

// A forked child runs none of the jobs it inherited (the pool drops them at
// the fork): the queues whose head was one are dead there, and would hold
// every later datagram to their receiver for ever. No worker of this
// process uses them.
void drop_inherited_queues(dgram_socket *s)
{
	if (s->pool == nullptr) {
		return;
	}
	const unsigned forks = korvi::kloop::pthreadpool_forks(s->pool);
	for (dgram_send_queue *q = s->queues, *next; q != nullptr; q = next) {
		next = q->next;
		if (q->forks != forks) {
			queue_free(q);
		}
	}
}

// The queue whose head job id was.
dgram_send_queue *queue_of_job(dgram_socket *s, int id)
{
	dgram_send_queue *q = s->queues;
	while (q != nullptr && q->sock != id) {
		q = q->next;
	}
	return q;
}

// q's head has been sent: it goes (whatever the send's result) and the next
// is handed to the pool; an emptied queue, or one whose next job could not
// start, is freed, so later sends to that path try the direct way again.
// Once the socket's owner has gone, a failed send drops the rest for that
// receiver as well: nobody will try the direct way again.
void queue_sent(dgram_send_queue *q, bool owner_gone)
{
	queued_datagram *d = q->head;
	q->head = d->next;
	if (q->head == nullptr) {
		q->tail = nullptr;
	}
	// A failed queued send is dropped: the sender was told 0 long ago.
	bool failed = d->sent == -1;
	close_queued_fds(d);
	free(d);
	if (q->head == nullptr || (owner_gone && failed) || queue_start(q) != 0) {
		queue_free(q);
	}
}

// On the loop thread, one finished send per wake-up.
void pool_done(struct poll_watch *, int, short, void *private_data)
{
	auto *s = static_cast<dgram_socket *>(private_data);
	int id;
	if (pthreadpool_finished_jobs(s->pool, &id, 1) != 1) {
		return;
	}
	if (dgram_send_queue *q = queue_of_job(s, id)) {
		queue_sent(q, false);
	}
}

// Appends a flat copy of the datagram (with duplicates of its
// descriptors) in one system-allocator block; 0, or an errno value with
// nothing queued and no descriptor left open.
int queue_datagram(dgram_send_queue *q, const struct iovec *iov, int iovcnt, const int *fds, size_t num_fds)
{
	int dups[UNIX_MSG_MAX_FDS] = {};
	for (size_t i = 0; i < num_fds; i++) {
		dups[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
		if (dups[i] == -1) {
			int err = errno;
			close_fds(dups, i);
			return err;
		}
	}
	ssize_t len = msghdr_copy(nullptr, 0, nullptr, 0, iov, iovcnt, dups, num_fds);
	if (len < 0 || (size_t)len > SIZE_MAX - sizeof(queued_datagram)) {
		close_fds(dups, num_fds);
		return EMSGSIZE;
	}
	auto *d = static_cast<queued_datagram *>(korvi::sys_malloc(sizeof(queued_datagram) + (size_t)len));
	if (d == nullptr) {
		close_fds(dups, num_fds);
		return ENOMEM;
	}
	d->next = nullptr;
	d->sock = q->sock;
	d->sent = 0;
	d->err = 0;
	d->buf = reinterpret_cast<struct msghdr_buf *>(d + 1);
	msghdr_copy(d->buf, (size_t)len, nullptr, 0, iov, iovcnt, dups, num_fds);
	if (q->tail != nullptr) {
		q->tail->next = d;
	} else {
		q->head = d;
	}
	q->tail = d;
	return 0;
}

// A queue with its own socket connected to dst, linked first on s; the
// socket's thread pool is started with the first queue. An errno value
// with nothing left behind on failure; connect can fail when dst has gone.
int queue_create(dgram_socket *s, const struct sockaddr_un *dst, dgram_send_queue **result)
{
	auto *q = static_cast<dgram_send_queue *>(korvi::sys_calloc(1, sizeof(dgram_send_queue)));
	if (q == nullptr) {
		return ENOMEM;
	}
	q->owner = s;
	q->dst = *dst;
	q->sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (q->sock == -1) {
		int err = errno;
		free(q);
		return err;
	}
	int ret;
	do {
		ret = connect(q->sock, reinterpret_cast<const struct sockaddr *>(dst), sizeof(*dst));
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		int err = errno;
		close(q->sock);
		free(q);
		return err;
	}
	if (s->pool == nullptr) {
		ret = pthreadpool_init(0, &s->pool);
		if (ret != 0) {
			close(q->sock);
			free(q);
			return ret;
		}
		s->pool_watch = s->ev->add_fd_watch(s->ev, pthreadpool_signal_fd(s->pool), POLLIN, pool_done, s);
		if (s->pool_watch == nullptr) {
			// a pool just made holds no job: its destroy cannot refuse
			(void)pthreadpool_destroy(s->pool);
			s->pool = nullptr;
			close(q->sock);
			free(q);
			return ENOMEM;
		}
	}
	q->next = s->queues;
	if (s->queues != nullptr) {
		s->queues->prev = q;
	}
	s->queues = q;
	*result = q;
	return 0;
}

// Linear in the queues: there is one only per receiver that is full.
dgram_send_queue *find_queue(dgram_socket *s, const struct sockaddr_un *dst)
{
	for (dgram_send_queue *q = s->queues; q != nullptr; q = q->next) {
		if (strncmp(q->dst.sun_path, dst->sun_path, sizeof(dst->sun_path)) == 0) {
			return q;
		}
	}
	return nullptr;
}

// Never blocks the caller: 0 when the datagram went or was queued behind
// earlier ones for dst (queued ones are not reported when they fail
// later), else an errno value with nothing sent. Only descriptors that
// cannot seek may be passed (EINVAL otherwise).
int dgram_send(dgram_socket *s, const struct sockaddr_un *dst, const struct iovec *iov, int iovcnt, const int *fds,
               size_t num_fds)
{
	if (num_fds > UNIX_MSG_MAX_FDS) {
		return EINVAL;
	}
	for (size_t i = 0; i < num_fds; i++) {
		// Only sockets, pipes and FIFOs: passing a file would let the
		// receiver share our file position behind our back.
		if (lseek(fds[i], 0, SEEK_CUR) != -1 || errno != ESPIPE) {
			return EINVAL;
		}
	}
	drop_inherited_queues(s);
	dgram_send_queue *q = find_queue(s, dst);
	if (q != nullptr) {
		return queue_datagram(q, iov, iovcnt, fds, num_fds);
	}

	struct msghdr msg = {};
	msg.msg_name = const_cast<struct sockaddr_un *>(dst);
	msg.msg_namelen = sizeof(*dst);
	msg.msg_iov = const_cast<struct iovec *>(iov);
	msg.msg_iovlen = (size_t)iovcnt;
	alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * UNIX_MSG_MAX_FDS)];
	msghdr_prep_fds(&msg, control, sizeof(control), fds, num_fds);
	ssize_t ret = sendmsg(s->sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (ret != -1) [[likely]] {
		return 0;
	}
	if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) {
		return errno;
	}

	int err = queue_create(s, dst, &q);
	if (err != 0) {
		return err;
	}
	err = queue_datagram(q, iov, iovcnt, fds, num_fds);
	if (err == 0) {
		err = queue_start(q);
	}
	if (err != 0) {
		queue_free(q);
	}
	return err;
}

// One datagram per wake-up into the socket's receive buffer, which the
// callback may read only during the call. Truncated datagrams and those
// without credentials or from another user are dropped with their
// descriptors closed; the callback owns the descriptors it is given. A
// hard socket error stops the watch rather than spin on it.
void dgram_readable(struct poll_watch *w, int, short events, void *private_data)
{
	auto *s = static_cast<dgram_socket *>(private_data);
	if ((events & POLLIN) == 0) {
		return;
	}
	struct iovec iov = {s->recv_buf, s->max_msg};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	alignas(struct cmsghdr)
	        uint8_t control[CMSG_SPACE(sizeof(int) * UNIX_MSG_MAX_FDS) + CMSG_SPACE(sizeof(struct ucred))];
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);

	ssize_t received = recvmsg(s->sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	if (received == -1) {
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOMEM) {
			// Something is badly wrong with the socket; stop spinning on it.
			s->ev->set_watch_events(w, 0);
		}
		return;
	}

	int fds[UNIX_MSG_MAX_FDS];
	size_t num_fds = 0;
	const struct ucred *cred = nullptr;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level != SOL_SOCKET) {
			continue;
		}
		if (c->cmsg_type == SCM_RIGHTS && num_fds == 0) {
			size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
			if (n > UNIX_MSG_MAX_FDS) {
				n = UNIX_MSG_MAX_FDS; // the control buffer has no room for more
			}
			memcpy(fds, CMSG_DATA(c), n * sizeof(int));
			num_fds = n;
		} else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
			cred = reinterpret_cast<const struct ucred *>(CMSG_DATA(c));
		}
	}
	if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
		close_fds(fds, num_fds);
		return;
	}
	if (cred == nullptr) {
		DEBUG(1, ("dropping a datagram without sender credentials\n"));
		close_fds(fds, num_fds);
		return;
	}
	if (cred->uid != geteuid() && cred->uid != 0) {
		DEBUG(1, ("dropping a datagram from pid %d with uid %u\n", (int)cred->pid, (unsigned)cred->uid));
		close_fds(fds, num_fds);
		return;
	}
	s->recv(s, s->recv_buf, (size_t)received, fds, num_fds, cred->pid, s->recv_private);
}

// EBUSY while a send queue still holds datagrams (the pool would send
// from freed memory), else frees everything; the socket file is unlinked
// only by the process that bound it, so a forked child leaves it alone.
// A forked child's inherited queues are freed with it.
int dgram_socket_free(dgram_socket *s)
{
	drop_inherited_queues(s);
	if (s->queues != nullptr) {
		return EBUSY;
	}
	if (s->pool != nullptr) {
		int ret = pthreadpool_destroy(s->pool);
		if (ret != 0) {
			return ret;
		}
		s->pool = nullptr;
		if (s->pool_watch != nullptr) {
			s->ev->free_fd_watch(s->pool_watch);
		}
	}
	if (s->sock_watch != nullptr) {
		s->ev->free_fd_watch(s->sock_watch);
	}
	if (s->sock != -1) {
		close(s->sock);
	}
	if (s->binder == getpid()) {
		unlink(s->addr.sun_path);
	}
	free(s->recv_buf);
	free(s);
	return 0;
}

// Frees what has finished of the abandoned sockets, without blocking: each
// reported send moves its queue on, and a socket whose queues are all gone
// is freed.
void reap_abandoned()
{
	for (dgram_socket **p = &abandoned; *p != nullptr;) {
		dgram_socket *s = *p;
		drop_inherited_queues(s);
		struct pollfd pfd = {s->pool != nullptr ? pthreadpool_signal_fd(s->pool) : -1, POLLIN, 0};
		while (s->queues != nullptr && poll(&pfd, 1, 0) == 1) {
			int id;
			if (pthreadpool_finished_jobs(s->pool, &id, 1) != 1) {
				break;
			}
			if (dgram_send_queue *q = queue_of_job(s, id)) {
				queue_sent(q, true);
			}
		}
		dgram_socket *next = s->next_abandoned;
		if (s->queues == nullptr && dgram_socket_free(s) == 0) {
			*p = next;
		} else {
			p = &s->next_abandoned;
		}
	}
}

// Frees s for good, now or, while workers still send from its queues, once
// they are done: what belongs to the owner that is going (the watches in
// its poll functions, the bound socket and its file, the receive buffer) goes
// now, and the queues keep sending in order as later reaps report them.
void dgram_socket_abandon(dgram_socket *s)
{
	if (dgram_socket_free(s) == 0) {
		reap_abandoned();
		return;
	}
	if (s->pool_watch != nullptr) {
		s->ev->free_fd_watch(s->pool_watch);
		s->pool_watch = nullptr;
	}
	if (s->sock_watch != nullptr) {
		s->ev->free_fd_watch(s->sock_watch);
		s->sock_watch = nullptr;
	}
	s->ev = nullptr;
	close(s->sock);
	s->sock = -1;
	if (s->binder == getpid()) {
		unlink(s->addr.sun_path);
	}
	s->binder = -1;
	free(s->recv_buf);
	s->recv_buf = nullptr;
	s->next_abandoned = abandoned;
	abandoned = s;
	reap_abandoned();
}

// Without addr the socket only sends. With it, binds there and watches
// for datagrams through ev; an errno value with nothing left behind on
// failure (bind's EADDRINUSE when the path exists). The result is the
// caller's to free with dgram_socket_free.
int dgram_socket_init(const struct sockaddr_un *addr, const struct poll_funcs *ev, size_t max_msg, dgram_recv_fn recv,
                      void *recv_private, dgram_socket **result)
{
	auto *s = static_cast<dgram_socket *>(korvi::sys_calloc(1, sizeof(dgram_socket)));
	if (s == nullptr) {
		return ENOMEM;
	}
	s->binder = -1;
	s->ev = ev;
	s->max_msg = max_msg;
	s->recv = recv;
	s->recv_private = recv_private;
	if (addr != nullptr) {
		s->addr = *addr;
	}
	s->recv_buf = static_cast<uint8_t *>(korvi::sys_malloc(max_msg));
	if (s->recv_buf == nullptr) {
		free(s);
		return ENOMEM;
	}
	s->sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (s->sock == -1) {
		int err = errno;
		free(s->recv_buf);
		free(s);
		return err;
	}
	if (addr != nullptr) {
		int one = 1;
		// Credentials must be on before bind, so that no datagram can
		// arrive without them.
		int err = 0;
		if (setsockopt(s->sock, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) == -1 ||
		    bind(s->sock, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr)) == -1) {
			err = errno;
		} else {
			s->binder = getpid();
			s->sock_watch = ev->add_fd_watch(ev, s->sock, POLLIN, dgram_readable, s);
			if (s->sock_watch == nullptr) {
				unlink(addr->sun_path);
				err = ENOMEM;
			}
		}
		if (err != 0) {
			close(s->sock);
			free(s->recv_buf);
			free(s);
			return err;
		}
	}
	*result = s;
	return 0;
}

} // namespace

struct partial_message {
	partial_message *prev, *next;
	uint32_t total_length;
	uint32_t received;
	pid_t sender_pid;
	int sender_socket;
	uint64_t cookie;
	uint8_t *buf;
};

struct unix_msg_context {
	dgram_socket *dgram;
	size_t fragment_len;
	uint64_t cookie;
	unix_msg_recv_fn recv_callback;
	void *private_data;
	partial_message *partials; // newest first
	size_t num_partials;
	pid_t recv_pid;
	// Set while the receive callback runs: the callback may free the
	// context (its last user went), and the delivery then touches nothing.
	bool *freed_in_callback;
};

namespace {

// Forgets an unfinished message and its buffer; descriptors of its
// fragments were closed as they came.
void partial_drop(unix_msg_context *ctx, partial_message *p)
{
	if (p->prev != nullptr) {
		p->prev->next = p->next;
	} else {
		ctx->partials = p->next;
	}
	if (p->next != nullptr) {
		p->next->prev = p->prev;
	}
	ctx->num_partials--;
	free(p->buf);
	free(p);
}

// Keeps a flood of unfinished messages (one sender or many) from pinning
// unbounded memory: the oldest partial goes when a limit is reached.
void partial_make_room(unix_msg_context *ctx, pid_t pid)
{
	partial_message *oldest_pid = nullptr, *oldest = nullptr;
	size_t n_pid = 0;
	for (partial_message *p = ctx->partials; p != nullptr; p = p->next) {
		oldest = p;
		if (p->sender_pid == pid) {
			oldest_pid = p;
			n_pid++;
		}
	}
	if (n_pid >= korvi::msg::max_partials_per_pid) {
		partial_drop(ctx, oldest_pid);
	} else if (ctx->num_partials >= korvi::msg::max_partials) {
		partial_drop(ctx, oldest);
	}
}

// The sender's pid is readable through the context only during the
// callback.
void deliver(unix_msg_context *ctx, uint8_t *msg, size_t len, int *fds, size_t num_fds, pid_t pid)
{
	bool freed = false;
	ctx->recv_pid = pid;
	ctx->freed_in_callback = &freed;
	ctx->recv_callback(ctx, msg, len, fds, num_fds, ctx->private_data);
	if (!freed) {
		ctx->freed_in_callback = nullptr;
		ctx->recv_pid = 0;
	}
}

// Reassembles messages sent in fragments, keyed by the kernel-reported pid
// and the sender's socket. A message's buffer is sized by the claimed
// total length, bounded by the message limit, and the count of partials
// by partial_make_room. A fragment that overruns the claimed total is
// dropped; only the last fragment's descriptors reach the callback.
void fragment_recv(dgram_socket *, uint8_t *buf, size_t len, int *fds, size_t num_fds, pid_t pid, void *private_data)
{
	auto *ctx = static_cast<unix_msg_context *>(private_data);
	if (len < cookie_len) {
		close_fds(fds, num_fds);
		return;
	}
	uint64_t cookie;
	memcpy(&cookie, buf, sizeof(cookie));
	if (cookie == 0) [[likely]] {
		deliver(ctx, buf + cookie_len, len - cookie_len, fds, num_fds, pid);
		return;
	}
	if (len < fragment_hdr_len) {
		close_fds(fds, num_fds);
		return;
	}
	fragment_header hdr;
	memcpy(&hdr, buf + cookie_len, sizeof(hdr));
	if (hdr.sender_pid != pid) {
		DEBUG(1, ("dropping a fragment from pid %d claiming pid %d\n", (int)pid, (int)hdr.sender_pid));
		close_fds(fds, num_fds);
		return;
	}
	if (hdr.total_length > korvi::msg::max_message_length) {
		DEBUG(1,
		      ("dropping a fragment of a %u-byte message from pid %d\n", (unsigned)hdr.total_length, (int)pid));
		close_fds(fds, num_fds);
		return;
	}

	partial_message *p = ctx->partials;
	while (p != nullptr && !(p->sender_pid == pid && p->sender_socket == hdr.sender_socket)) {
		p = p->next;
	}
	if (p != nullptr && (p->cookie != cookie || p->total_length != hdr.total_length)) {
		// The sender moved on to another message: the old one never ends.
		partial_drop(ctx, p);
		p = nullptr;
	}
	if (p == nullptr) {
		partial_make_room(ctx, pid);
		p = static_cast<partial_message *>(korvi::sys_calloc(1, sizeof(partial_message)));
		if (p != nullptr) {
			p->buf = static_cast<uint8_t *>(korvi::sys_malloc(hdr.total_length > 0 ? hdr.total_length : 1));
			if (p->buf == nullptr) {
				free(p);
				p = nullptr;
			}
		}
		if (p == nullptr) {
			close_fds(fds, num_fds);
			return;
		}
		p->total_length = hdr.total_length;
		p->sender_pid = pid;
		p->sender_socket = hdr.sender_socket;
		p->cookie = cookie;
		p->next = ctx->partials;
		if (ctx->partials != nullptr) {
			ctx->partials->prev = p;
		}
		ctx->partials = p;
		ctx->num_partials++;
	}

	size_t payload = len - fragment_hdr_len;
	if (payload > p->total_length - p->received) {
		close_fds(fds, num_fds);
		return;
	}
	memcpy(p->buf + p->received, buf + fragment_hdr_len, payload);
	p->received += (uint32_t)payload;
	if (p->received < p->total_length) {
		close_fds(fds, num_fds);
		return;
	}
	// Unlink first: the callback may free the context's other state.
	if (p->prev != nullptr) {
		p->prev->next = p->next;
	} else {
		ctx->partials = p->next;
	}
	if (p->next != nullptr) {
		p->next->prev = p->prev;
	}
	ctx->num_partials--;
	deliver(ctx, p->buf, p->total_length, fds, num_fds, pid);
	free(p->buf);
	free(p);
}

} // namespace

int unix_msg_init(const struct sockaddr_un *addr, const struct poll_funcs *ev_funcs, size_t fragment_len,
                  unix_msg_recv_fn recv_callback, void *private_data, struct unix_msg_context **result) noexcept
{
	if (fragment_len <= fragment_hdr_len || ev_funcs == nullptr || result == nullptr) {
		return EINVAL;
	}
	auto *ctx = static_cast<unix_msg_context *>(korvi::sys_calloc(1, sizeof(unix_msg_context)));
	if (ctx == nullptr) {
		return ENOMEM;
	}
	ctx->fragment_len = fragment_len;
	ctx->cookie = 1;
	ctx->recv_callback = recv_callback;
	ctx->private_data = private_data;
	int ret = dgram_socket_init(addr, ev_funcs, fragment_len, fragment_recv, ctx, &ctx->dgram);
	if (ret != 0) {
		free(ctx);
		return ret;
	}
	*result = ctx;
	return 0;
}

int unix_msg_send(struct unix_msg_context *ctx, const struct sockaddr_un *dst, const struct iovec *iov, int iovlen,
                  const int *fds, size_t num_fds) noexcept
{
	if (iovlen < 0 || num_fds > UNIX_MSG_MAX_FDS || (iovlen > 0 && iov == nullptr)) {
		return EINVAL;
	}
	size_t msglen = 0;
	for (int i = 0; i < iovlen; i++) {
		if (__builtin_add_overflow(msglen, iov[i].iov_len, &msglen)) {
			return EINVAL;
		}
	}
	if (msglen > UINT32_MAX) {
		return EINVAL;
	}

	// One gather entry more than the caller's: the cookie or the fragment
	// header. The common case needs no allocation.
	struct iovec stack_iov[16];
	struct iovec *out = stack_iov;
	if ((size_t)iovlen + 1 > sizeof(stack_iov) / sizeof(stack_iov[0])) {
		out = static_cast<struct iovec *>(korvi::sys_malloc(((size_t)iovlen + 1) * sizeof(struct iovec)));
		if (out == nullptr) {
			return ENOMEM;
		}
	}

	int ret = 0;
	if (msglen <= ctx->fragment_len - cookie_len) {
		uint64_t cookie = 0;
		out[0] = {&cookie, sizeof(cookie)};
		if (iovlen > 0) {
			memcpy(&out[1], iov, (size_t)iovlen * sizeof(struct iovec));
		}
		ret = dgram_send(ctx->dgram, dst, out, iovlen + 1, fds, num_fds);
	} else {
		uint8_t hdrbuf[fragment_hdr_len];
		fragment_header hdr = {(uint32_t)msglen, (int32_t)getpid(), ctx->dgram->sock};
		memcpy(hdrbuf, &ctx->cookie, sizeof(ctx->cookie));
		memcpy(hdrbuf + cookie_len, &hdr, sizeof(hdr));
		size_t room = ctx->fragment_len - fragment_hdr_len;
		int idx = 0;    // caller's range being taken
		size_t off = 0; // bytes of it already taken
		size_t left = msglen;
		while (left > 0) {
			int n = 0;
			out[n++] = {hdrbuf, sizeof(hdrbuf)};
			size_t chunk = 0;
			while (chunk < room && idx < iovlen) {
				size_t avail = iov[idx].iov_len - off;
				size_t take = avail < room - chunk ? avail : room - chunk;
				if (take > 0) {
					out[n++] = {static_cast<uint8_t *>(iov[idx].iov_base) + off, take};
				}
				chunk += take;
				off += take;
				if (off == iov[idx].iov_len) {
					idx++;
					off = 0;
				}
			}
			left -= chunk;
			bool last = left == 0;
			ret = dgram_send(ctx->dgram, dst, out, n, last ? fds : nullptr, last ? num_fds : 0);
			if (ret != 0) {
				break;
			}
		}
		ctx->cookie++;
		if (ctx->cookie == 0) {
			ctx->cookie = 1;
		}
	}
	if (out != stack_iov) {
		free(out);
	}
	return ret;
}

namespace {

// The context's own state, once its socket has gone one way or the other.
void context_free(struct unix_msg_context *ctx)
{
	while (ctx->partials != nullptr) {
		partial_drop(ctx, ctx->partials);
	}
	if (ctx->freed_in_callback != nullptr) {
		*ctx->freed_in_callback = true;
	}
	free(ctx);
}

} // namespace

int unix_msg_free(struct unix_msg_context *ctx) noexcept
{
	if (ctx == nullptr) {
		return 0;
	}
	int ret = dgram_socket_free(ctx->dgram);
	if (ret != 0) {
		return ret;
	}
	context_free(ctx);
	return 0;
}

namespace korvi::msg {

pid_t unix_msg_sender_pid(const struct unix_msg_context *ctx)
{
	return ctx->recv_pid;
}

void unix_msg_feed(struct unix_msg_context *ctx, uint8_t *buf, size_t len, pid_t pid)
{
	fragment_recv(ctx->dgram, buf, len, nullptr, 0, pid, ctx);
}

size_t unix_msg_num_partials(const struct unix_msg_context *ctx)
{
	return ctx->num_partials;
}

void unix_msg_free_abandoning(struct unix_msg_context *ctx)
{
	if (ctx == nullptr) {
		return;
	}
	dgram_socket_abandon(ctx->dgram);
	context_free(ctx);
}

void unix_msg_reap_abandoned()
{
	reap_abandoned();
}

size_t unix_msg_num_abandoned()
{
	size_t n = 0;
	for (dgram_socket *s = abandoned; s != nullptr; s = s->next_abandoned) {
		n++;
	}
	return n;
}

} // namespace korvi::msg
