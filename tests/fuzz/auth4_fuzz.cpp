// Outside input of the server-side authentication: the first byte picks
// the transport form of a session (marshalled bytes pulled and turned into
// session information, delegated credentials included) or the name mapping
// of a logon (the bytes split at the first NUL into account and domain).
#include <korvi/auth4.h>
#include <korvi/ndr.h>
#include <korvi/param.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ndr/typed_fn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	// Made once: adding a parametric option ends the process when memory
	// runs out, which is the configuration's way and not this input's.
	static HPOOL_CTX *top = hpool_init("auth4_fuzz");
	static struct loadparm_context *lp = loadparm_init(top);
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (data[0] & 1) {
		DATA_BLOB in = data_blob_const(data + 1, size - 1);
		struct auth_session_info_transport *t = hpool_zero(mem, struct auth_session_info_transport);
		if (t != nullptr &&
		    ndr_pull_struct_blob(&in, t, t, korvi::ndr::pull_fn<ndr_pull_auth_session_info_transport>) ==
		            NDR_ERR_SUCCESS) {
			const char *reason = nullptr;
			(void)auth_session_info_from_transport(mem, t, lp, &reason);
		}
	} else {
		std::string rest((const char *)data + 1, size - 1);
		size_t nul = rest.find('\0');
		std::string account = rest.substr(0, nul);
		std::string domain = nul == std::string::npos ? "" : rest.substr(nul + 1);
		domain = domain.substr(0, domain.find('\0'));
		struct auth_usersupplied_info ui = {};
		ui.client_account_name = account.c_str();
		ui.client_domain_name = domain.c_str();
		struct auth_usersupplied_info *m = nullptr;
		(void)map_user_info(nullptr, mem, "DEFAULT", &ui, &m);
	}
	hpool_free(mem);
	return 0;
}
