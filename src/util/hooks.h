// Registration hooks between areas. A lower area that needs a function of a
// higher one (the socket layer reading the configuration, the event loop
// making a messaging context) calls it through a hook here; the higher area
// installs its function when it is built into the library, from a static
// initializer (see KORVI_INSTALL_HOOK). Until then the caller keeps its
// stand-in behaviour. Being internal, no host program's symbol of the same
// name can take a hook's place.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

struct loadparm_context;
struct loadparm_service;
struct messaging_context;
struct kloop_context;
struct nbt_name_request;

namespace korvi {

template <typename Fn>
class hook {
public:
	constexpr hook() noexcept = default;
	hook(const hook &) = delete;
	hook &operator=(const hook &) = delete;

	void install(Fn *fn) noexcept { fn_.store(fn, std::memory_order_release); }
	// The installed function, or nullptr while none is.
	Fn *get() const noexcept { return fn_.load(std::memory_order_acquire); }

private:
	std::atomic<Fn *> fn_{nullptr};
};

namespace hooks {

// Configuration: the interface list and a parametric boolean option.
extern constinit hook<const char **(struct loadparm_context *lp_ctx)> lpcfg_interfaces;
extern constinit hook<bool(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *type,
                           const char *option, bool default_v)>
        lpcfg_parm_bool;
// Configuration: the installed-path getters.
extern constinit hook<const char *(void)> get_dyn_MODULESDIR;
extern constinit hook<const char *(void)> get_dyn_CODEPAGEDIR;
extern constinit hook<const char *(void)> get_dyn_SHLIBEXT;
// Messaging: a messaging context on an event context.
extern constinit hook<struct messaging_context *(void *mem_ctx, struct kloop_context *ev)> messaging_init;
// NetBIOS: the continuation of a name request.
extern constinit hook<void(struct nbt_name_request *req, void (*fn)(struct nbt_name_request *), void *private_data)>
        nbt_name_request_set_async;
// The ids of the exported current_user (struct security_unix_token, a
// generated type): the identity smbrunsecret's command runs under.
extern constinit hook<void(uint64_t *uid, uint64_t *gid)> current_user_ids;
// Secrets store: open it at the configured place, and read a domain's
// machine password (malloc'ed, or NULL).
extern constinit hook<bool(void)> secrets_init;
extern constinit hook<char *(const char *domain, time_t *pass_last_set_time, uint32_t *channel)>
        secrets_fetch_machine_password;

} // namespace hooks
} // namespace korvi

#define KORVI_HOOK_CAT2(a, b) a##b
#define KORVI_HOOK_CAT(a, b)  KORVI_HOOK_CAT2(a, b)
// Installs fn into korvi::hooks::name when the library is loaded. Hooks are
// constant-initialized, so no initialization order between files matters.
#define KORVI_INSTALL_HOOK(name, fn)                                                                                   \
	namespace {                                                                                                    \
	[[maybe_unused]] const bool KORVI_HOOK_CAT(korvi_hook_installed_, __LINE__) = (korvi::hooks::name.install(fn), \
	                                                                               true);                          \
	}
