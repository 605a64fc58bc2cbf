// The security-context steps of the RPC client pipe, installed when the
// security layer is built into the library: a pipe's auth_ctx is a
// gensec_security started for the pipe's auth type and level.
#include <korvi/gensec.h>
#include <korvi/nbt_kx3.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include "rpc/rpc_gensec_hooks.h"
#include "rpc/rpc_resolve_hook.h"
#include "hpool/hpool_internal.h"

namespace {

struct gensec_security *gs(void *ctx)
{
	return static_cast<struct gensec_security *>(ctx);
}

NTSTATUS rpc_client_start(HPOOL_CTX *mem_ctx, struct cli_credentials *creds, const char *target_service,
                          const char *target_hostname, uint8_t auth_type, uint8_t auth_level, void **ctx)
{
	NTSTATUS status = gensec_init();
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	struct loadparm_context *lp = loadparm_init_global(false);
	if (lp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	// the context holds its own reference on the settings
	struct gensec_settings *settings = lpcfg_gensec_settings(frame, lp);
	struct gensec_security *g = nullptr;
	status = settings != nullptr ? gensec_client_start(mem_ctx, &g, settings) : NT_STATUS_NO_MEMORY;
	hpool_free(frame);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	if (creds != nullptr) {
		status = gensec_set_credentials(g, creds);
	}
	if (NT_STATUS_IS_OK(status) && target_service != nullptr) {
		status = gensec_set_target_service(g, target_service);
	}
	if (NT_STATUS_IS_OK(status) && target_hostname != nullptr) {
		status = gensec_set_target_hostname(g, target_hostname);
	}
	if (NT_STATUS_IS_OK(status)) {
		status = gensec_start_mech_by_authtype(g, auth_type, auth_level);
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(g);
		return status;
	}
	*ctx = g;
	return NT_STATUS_OK;
}

NTSTATUS rpc_update(void *ctx, HPOOL_CTX *out_mem, const DATA_BLOB *in, DATA_BLOB *out)
{
	return gensec_update(gs(ctx), out_mem, *in, out);
}

bool rpc_have_feature(void *ctx, uint32_t feature)
{
	return gensec_have_feature(gs(ctx), feature);
}

size_t rpc_sig_size(void *ctx, size_t data_size)
{
	return gensec_sig_size(gs(ctx), data_size);
}

NTSTATUS rpc_sign(void *ctx, HPOOL_CTX *mem, const uint8_t *data, size_t length, const uint8_t *whole,
                  size_t whole_length, DATA_BLOB *sig)
{
	return gensec_sign_packet(gs(ctx), mem, data, length, whole, whole_length, sig);
}

NTSTATUS rpc_seal(void *ctx, HPOOL_CTX *mem, uint8_t *data, size_t length, const uint8_t *whole, size_t whole_length,
                  DATA_BLOB *sig)
{
	return gensec_seal_packet(gs(ctx), mem, data, length, whole, whole_length, sig);
}

NTSTATUS rpc_check(void *ctx, const uint8_t *data, size_t length, const uint8_t *whole, size_t whole_length,
                   const DATA_BLOB *sig)
{
	return gensec_check_packet(gs(ctx), data, length, whole, whole_length, sig);
}

NTSTATUS rpc_unseal(void *ctx, uint8_t *data, size_t length, const uint8_t *whole, size_t whole_length,
                    const DATA_BLOB *sig)
{
	return gensec_unseal_packet(gs(ctx), data, length, whole, whole_length, sig);
}

void rpc_want_feature(void *ctx, uint32_t feature)
{
	gensec_want_feature(gs(ctx), feature);
}

NTSTATUS rpc_session_key(void *ctx, HPOOL_CTX *mem, DATA_BLOB *key)
{
	return gensec_session_key(gs(ctx), mem, key);
}

const korvi::rpc::gensec_hooks kRpcHooks = {
        rpc_client_start, rpc_update, rpc_have_feature, rpc_sig_size,     rpc_sign,
        rpc_seal,         rpc_check,  rpc_unseal,       rpc_want_feature, rpc_session_key,
};

// The table is copied, and the pipe's copy is constant-initialized, so no
// order between the two files' initializers matters.
[[maybe_unused]] const bool kRpcHooksInstalled = (korvi::rpc::set_gensec_hooks(&kRpcHooks), true);

// A pipe over TCP finds its host by the configured resolution order.
[[maybe_unused]] const bool kRpcResolveInstalled = (korvi::rpc::resolve_host.install(resolve_name), true);

} // namespace

namespace korvi::auth {

// The installed table; referencing it also keeps this file in programs
// linked against the static archive.
const korvi::rpc::gensec_hooks *rpc_gensec_hooks() noexcept
{
	return &kRpcHooks;
}

} // namespace korvi::auth
