// Internals shared by the stream, datagram and address code of this area.
#ifndef KORVI_TSOCKET_INTERNAL_H
#define KORVI_TSOCKET_INTERNAL_H

#include <korvi/tsocket.h>
#include <korvi/kloop.h>

struct tsocket_address {
	const char *location;
	const struct tsocket_address_ops *ops;
	void *private_data;
};

struct tdgram_context {
	const char *location;
	const struct tdgram_context_ops *ops;
	void *private_data;
	struct kloop_req *recvfrom_req;
	struct kloop_req *sendto_req;
};

struct tstream_context {
	const char *location;
	const struct tstream_context_ops *ops;
	void *private_data;
	struct kloop_req *readv_req;
	struct kloop_req *writev_req;
};

namespace korvi::tsocket {

inline void *address_data(const tsocket_address *addr)
{
	return addr != nullptr ? addr->private_data : nullptr;
}

// Finishes req with err and lets its callback run from the loop.
inline kloop_req *fail_posted(kloop_req *req, kloop_context *ev, int err,
			      const char *location)
{
	_kloop_req_error(req, static_cast<uint64_t>(err), location);
	return kloop_req_post(req, ev);
}

} // namespace korvi::tsocket

#endif
