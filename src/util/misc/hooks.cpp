#include "util/hooks.h"

namespace korvi::hooks {

constinit hook<const char **(struct loadparm_context *)> lpcfg_interfaces;
constinit hook<bool(struct loadparm_context *, struct loadparm_service *, const char *, const char *, bool)>
        lpcfg_parm_bool;
constinit hook<const char *(void)> get_dyn_MODULESDIR;
constinit hook<const char *(void)> get_dyn_CODEPAGEDIR;
constinit hook<const char *(void)> get_dyn_SHLIBEXT;
constinit hook<struct messaging_context *(void *, struct kloop_context *)> messaging_init;
constinit hook<void(struct nbt_name_request *, void (*)(struct nbt_name_request *), void *)> nbt_name_request_set_async;
constinit hook<void(uint64_t *, uint64_t *)> current_user_ids;
constinit hook<bool(void)> secrets_init;
constinit hook<char *(const char *, time_t *, uint32_t *)> secrets_fetch_machine_password;

} // namespace korvi::hooks
