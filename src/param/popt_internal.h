// The credentials record of the command line belongs to the credentials
// utilities; until that area installs its setters here, options that set
// credentials only reach whatever ops a program installs.
#pragma once

#include <cstdint>

struct user_auth_info;

namespace korvi::param {

struct cmdline_auth_ops {
	void (*set_username)(struct user_auth_info *auth_info, const char *username);
	void (*set_domain)(struct user_auth_info *auth_info, const char *domain);
	void (*set_password)(struct user_auth_info *auth_info, const char *password);
	bool (*set_signing_state)(struct user_auth_info *auth_info, const char *arg);
	void (*set_use_kerberos)(struct user_auth_info *auth_info, bool b);
	void (*set_use_machine_account)(struct user_auth_info *auth_info);
	void (*set_smb_encrypt)(struct user_auth_info *auth_info);
	void (*set_use_ccache)(struct user_auth_info *auth_info, bool b);
	void (*set_use_pw_nt_hash)(struct user_auth_info *auth_info, bool b);
};

void set_cmdline_auth_ops(const cmdline_auth_ops *ops);

} // namespace korvi::param
