// An established Kerberos GSS-API context pair in one process: our kinit
// into a FILE cache for the initiator, the peer's keytab for the acceptor.
#pragma once

#include <gssapi/gssapi.h>

#include <korvi/krb5_wrap.h>
extern "C" {
#include <gssapi/gssapi_krb5.h>
}

#include <cstring>
#include <string>

namespace korvi::test {

struct gss_pair {
	gss_ctx_id_t client = GSS_C_NO_CONTEXT;
	gss_ctx_id_t server = GSS_C_NO_CONTEXT;
	OM_uint32 flags = 0;

	// False when a step fails. The cache must hold a TGT for the client.
	bool establish(const std::string &ccache, const std::string &keytab, const char *service, OM_uint32 req_flags)
	{
		OM_uint32 min = 0;
		if (gss_krb5_ccache_name(&min, ccache.c_str(), nullptr) != GSS_S_COMPLETE) {
			return false;
		}
		if (gsskrb5_register_acceptor_identity(keytab.c_str()) != GSS_S_COMPLETE) {
			return false;
		}
		gss_buffer_desc name_buf{strlen(service), const_cast<char *>(service)};
		gss_name_t target = GSS_C_NO_NAME;
		if (gss_import_name(&min, &name_buf, GSS_C_NT_HOSTBASED_SERVICE, &target) != GSS_S_COMPLETE) {
			return false;
		}
		gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
		gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
		OM_uint32 cmaj = GSS_S_CONTINUE_NEEDED;
		OM_uint32 smaj = GSS_S_CONTINUE_NEEDED;
		for (int round = 0; round < 4 && (cmaj == GSS_S_CONTINUE_NEEDED || smaj == GSS_S_CONTINUE_NEEDED);
		     round++) {
			if (cmaj == GSS_S_CONTINUE_NEEDED) {
				cmaj = gss_init_sec_context(&min, GSS_C_NO_CREDENTIAL, &client, target,
				                            GSS_KRB5_MECHANISM, req_flags, 0, GSS_C_NO_CHANNEL_BINDINGS,
				                            &in, nullptr, &out, &flags, nullptr);
				gss_release_buffer(&min, &in);
				if (GSS_ERROR(cmaj)) {
					break;
				}
			}
			if (out.length == 0) {
				break;
			}
			smaj = gss_accept_sec_context(&min, &server, GSS_C_NO_CREDENTIAL, &out,
			                              GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr, &in, nullptr,
			                              nullptr, nullptr);
			gss_release_buffer(&min, &out);
			if (GSS_ERROR(smaj)) {
				break;
			}
			if (in.length == 0 && cmaj == GSS_S_COMPLETE) {
				break;
			}
		}
		gss_release_buffer(&min, &in);
		gss_release_name(&min, &target);
		return cmaj == GSS_S_COMPLETE && smaj == GSS_S_COMPLETE;
	}

	~gss_pair()
	{
		OM_uint32 min = 0;
		gss_delete_sec_context(&min, &client, GSS_C_NO_BUFFER);
		gss_delete_sec_context(&min, &server, GSS_C_NO_BUFFER);
	}
};

} // namespace korvi::test
