// The installed named-pipe stream routines of the RPC byte transport.
#include "rpc/rpc_np_hooks.h"

namespace korvi::rpc {

namespace {
np_stream_hooks installed_np_hooks;
bool np_hooks_installed = false;
} // namespace

void set_np_stream_hooks(const np_stream_hooks *hooks) noexcept
{
	np_hooks_installed = hooks != nullptr;
	installed_np_hooks = hooks != nullptr ? *hooks : np_stream_hooks{};
}

const np_stream_hooks *get_np_stream_hooks() noexcept
{
	return np_hooks_installed ? &installed_np_hooks : nullptr;
}

} // namespace korvi::rpc
