// The installed security-context steps of the RPC client pipe.
#include "rpc/rpc_gensec_hooks.h"

namespace korvi::rpc {

namespace {
gensec_hooks installed_hooks;
bool hooks_installed = false;
} // namespace

void set_gensec_hooks(const gensec_hooks *hooks) noexcept
{
	if (hooks == nullptr) {
		hooks_installed = false;
		installed_hooks = gensec_hooks{};
		return;
	}
	installed_hooks = *hooks;
	hooks_installed = true;
}

const gensec_hooks *get_gensec_hooks() noexcept
{
	return hooks_installed ? &installed_hooks : nullptr;
}

} // namespace korvi::rpc
