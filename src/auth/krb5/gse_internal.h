// The SMB client's Kerberos mechanism: its context and the steps the table
// runs, for the tests and the kx3 code that drives them directly.
#pragma once

#include <korvi/data_blob.h>
#include <korvi/gse.h>
#include <korvi/krb5_wrap.h>
#include <korvi/ntstatus.h>
#include <korvi/util_time.h>

#include <gssapi/gssapi.h>

struct gse_context {
	gss_ctx_id_t gss_context;
	gss_name_t target_name;
	gss_name_t peer_name;
	OM_uint32 requested_flags;
	OM_uint32 granted_flags;
	uint32_t max_wrap_size;
	size_t cached_sig_size;
	gss_cred_id_t delegated_creds;
	NTTIME expiry;
	krb5_context k5_context;
	struct krb5_ccache_data *krb5_ccache;
	krb5_keytab server_keytab;
	gss_OID_desc mech_desc;
	gss_cred_id_t gss_creds;
	gss_OID accepted_mech;
};

NTSTATUS gse_context_init(HPOOL_CTX *mem_ctx, bool do_sign, bool do_seal, const char *ccache_name,
                          uint32_t add_gss_c_flags, gse_context **_gse_ctx) noexcept;
// The user name and password are not used: tickets come from the cache.
NTSTATUS gse_init_client(HPOOL_CTX *mem_ctx, bool do_sign, bool do_seal, const char *ccache_name, const char *server,
                         const char *service, const char *username, const char *password, uint32_t add_gss_c_flags,
                         gse_context **_gse_ctx) noexcept;
NTSTATUS gse_init_server(HPOOL_CTX *mem_ctx, bool do_sign, bool do_seal, uint32_t add_gss_c_flags,
                         gse_context **_gse_ctx) noexcept;
NTSTATUS gse_get_client_auth_token(HPOOL_CTX *mem_ctx, gse_context *gse, const DATA_BLOB *token_in,
                                   DATA_BLOB *token_out) noexcept;
NTSTATUS gse_get_server_auth_token(HPOOL_CTX *mem_ctx, gse_context *gse, const DATA_BLOB *token_in,
                                   DATA_BLOB *token_out) noexcept;
