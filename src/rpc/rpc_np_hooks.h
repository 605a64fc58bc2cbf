// What the RPC byte transport needs to know about a named-pipe stream over
// SMB. The SMB transport installs these routines at its initialisation;
// without them every stream counts as a plain socket stream.
#pragma once

#include <korvi/ntstatus.h>
#include <korvi/tsocket.h>

namespace korvi::rpc {

struct np_stream_hooks {
	bool (*is_np)(struct tstream_context *stream);
	NTSTATUS (*use_trans)(struct tstream_context *stream);
	unsigned int (*set_timeout)(struct tstream_context *stream, unsigned int timeout);
	// The SMB status that failed the stream's read, write or transaction
	// (NT_STATUS_OK when none did): what the RPC call reports, in place of
	// the errno the stream interface hands back.
	NTSTATUS (*failed_status)(struct tstream_context *stream);
};

// Null uninstalls. Call at library initialisation, not while transports are
// being made.
void set_np_stream_hooks(const np_stream_hooks *hooks) noexcept;
const np_stream_hooks *get_np_stream_hooks() noexcept;

} // namespace korvi::rpc
