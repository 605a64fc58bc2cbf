// The NTLMSSP server.
#include "auth/ntlmssp/ntlmssp_private.h"

namespace korvi::auth::ntlmssp {

NTSTATUS server_start(struct gensec_security *g) noexcept
{
	(void)g;
	return NT_STATUS_NOT_IMPLEMENTED;
}

NTSTATUS server_negotiate(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in, DATA_BLOB *out) noexcept
{
	(void)g;
	(void)out_mem_ctx;
	(void)in;
	(void)out;
	return NT_STATUS_NOT_IMPLEMENTED;
}

NTSTATUS server_auth(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in, DATA_BLOB *out) noexcept
{
	(void)g;
	(void)out_mem_ctx;
	(void)in;
	(void)out;
	return NT_STATUS_NOT_IMPLEMENTED;
}

NTSTATUS session_info(struct gensec_security *g, HPOOL_CTX *mem_ctx, struct auth_session_info **info) noexcept
{
	(void)g;
	(void)mem_ctx;
	(void)info;
	return NT_STATUS_NOT_IMPLEMENTED;
}

} // namespace korvi::auth::ntlmssp
