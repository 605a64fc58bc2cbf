// The share security database belongs to the local databases; until that
// area installs these, no user share can be offered (its access list could
// not be stored).
#pragma once

#include <korvi/hpool.h>

namespace korvi::param {

struct usershare_security_ops {
	// Parses the usershare_acl= text into a security descriptor under ctx.
	bool (*parse_acl)(HPOOL_CTX *ctx, const char *acl_str, void **psd);
	bool (*set_share_security)(const char *share_name, void *sd);
	bool (*delete_share_security)(const char *share_name);
};

void set_usershare_security_ops(const usershare_security_ops *ops);
struct loadparm_service *kx3_service_slot(int snum);

} // namespace korvi::param
