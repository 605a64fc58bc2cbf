// Descriptor passing and self-contained copies of a datagram send.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <korvi/unix_msg.h>

#include "db/msg/internal.h"

// One run of memory that a queued send owns: the header, room for an
// address, one gather entry, then the control message and the datagram.
struct msghdr_buf {
	struct msghdr msg;
	struct sockaddr_storage addr;
	struct iovec iov;
	alignas(struct cmsghdr) uint8_t buf[];
};

ssize_t msghdr_prep_fds(struct msghdr *msg, uint8_t *buf, size_t bufsize, const int *fds, size_t num_fds) noexcept
{
	if (num_fds > UNIX_MSG_MAX_FDS) {
		return -1;
	}
	if (num_fds == 0) {
		if (msg != nullptr) {
			msg->msg_control = nullptr;
			msg->msg_controllen = 0;
		}
		return 0;
	}
	size_t fds_size = sizeof(int) * num_fds;
	size_t needed = CMSG_SPACE(fds_size);
	if (msg == nullptr || bufsize < needed) {
		return (ssize_t)needed;
	}
	memset(buf, 0, needed);
	msg->msg_control = buf;
	msg->msg_controllen = needed;
	struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg);
	cmsg->cmsg_level = SOL_SOCKET;
	cmsg->cmsg_type = SCM_RIGHTS;
	cmsg->cmsg_len = CMSG_LEN(fds_size);
	memcpy(CMSG_DATA(cmsg), fds, fds_size);
	return (ssize_t)needed;
}

size_t msghdr_prep_recv_fds(struct msghdr *msg, uint8_t *buf, size_t bufsize, size_t num_fds) noexcept
{
	// Past this count the room wraps in CMSG_SPACE and comes back small;
	// a caller would size its buffer from it.
	if (num_fds > (SIZE_MAX - CMSG_SPACE(0) - sizeof(size_t)) / sizeof(int)) {
		return (size_t)-1;
	}
	if (num_fds == 0) {
		if (msg != nullptr) {
			msg->msg_control = nullptr;
			msg->msg_controllen = 0;
		}
		return 0;
	}
	size_t needed = CMSG_SPACE(sizeof(int) * num_fds);
	if (msg != nullptr && bufsize >= needed) {
		msg->msg_control = buf;
		msg->msg_controllen = needed;
	}
	return needed;
}

size_t msghdr_extract_fds(struct msghdr *msg, int *fds, size_t fds_size) noexcept
{
	for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(msg, cmsg)) {
		if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
			continue;
		}
		size_t len = cmsg->cmsg_len - CMSG_LEN(0);
		size_t num = len / sizeof(int);
		if (fds != nullptr && num <= fds_size) {
			memcpy(fds, CMSG_DATA(cmsg), num * sizeof(int));
		}
		return num;
	}
	return 0;
}

ssize_t msghdr_copy(struct msghdr_buf *msg, size_t msgsize, const void *addr, socklen_t addrlen,
                    const struct iovec *iov, int iovcnt, const int *fds, size_t num_fds) noexcept
{
	ssize_t fd_len = msghdr_prep_fds(nullptr, nullptr, 0, fds, num_fds);
	if (fd_len < 0 || iovcnt < 0) {
		return -1;
	}
	size_t needed = offsetof(struct msghdr_buf, buf);
	if (__builtin_add_overflow(needed, (size_t)fd_len, &needed)) {
		return -1;
	}
	size_t data_len = 0;
	for (int i = 0; i < iovcnt; i++) {
		if (__builtin_add_overflow(data_len, iov[i].iov_len, &data_len)) {
			return -1;
		}
	}
	if (data_len > SSIZE_MAX || __builtin_add_overflow(needed, data_len, &needed) || needed > SSIZE_MAX) {
		return -1;
	}
	if (msg == nullptr || msgsize < needed) {
		return (ssize_t)needed;
	}
	if (addrlen > sizeof(msg->addr)) {
		errno = EMSGSIZE;
		return -1;
	}
	memset(&msg->msg, 0, sizeof(msg->msg));
	if (addr != nullptr && addrlen > 0) {
		memcpy(&msg->addr, addr, addrlen);
		msg->msg.msg_name = &msg->addr;
		msg->msg.msg_namelen = addrlen;
	}
	msghdr_prep_fds(&msg->msg, msg->buf, (size_t)fd_len, fds, num_fds);
	uint8_t *data = msg->buf + fd_len;
	size_t off = 0;
	for (int i = 0; i < iovcnt; i++) {
		if (iov[i].iov_len > 0) {
			memcpy(data + off, iov[i].iov_base, iov[i].iov_len);
			off += iov[i].iov_len;
		}
	}
	msg->iov.iov_base = data;
	msg->iov.iov_len = data_len;
	msg->msg.msg_iov = &msg->iov;
	msg->msg.msg_iovlen = 1;
	return (ssize_t)needed;
}

struct msghdr *msghdr_buf_msghdr(struct msghdr_buf *msg) noexcept
{
	return &msg->msg;
}
