// The generic client authentication state: credentials plus a client
// security context restricted to the mechanisms a client of this library
// may negotiate.
#include "libsmb/auth_generic_internal.h"

#include <korvi/auth_generic.h>
#include <korvi/credentials.h>
#include <korvi/debug.h>
#include <korvi/gensec.h>
#include <korvi/gse.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>

#include <atomic>

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH

namespace {

constexpr uint8_t kAuthTypeSchannel = 68;
constexpr uint8_t kAuthTypeNcalrpcAsSystem = 200;
constexpr size_t kMechSlots = 7;

// The client's own Kerberos mechanism; tests put a stand-in in its place.
std::atomic<const struct gensec_security_ops *> g_krb5_ops{&gensec_gse_krb5_security_ops};

// The mechanism list in its fixed order. A mechanism of the registry that is
// missing ends the list there; the Kerberos place is skipped when it has
// been emptied, so the others stay usable.
void fill_mechs(const struct gensec_security_ops **list)
{
	size_t n = 0;
	if (const struct gensec_security_ops *krb5 = g_krb5_ops.load(std::memory_order_acquire)) {
		list[n++] = krb5;
	}
	const struct gensec_security_ops *registered[] = {
	        gensec_security_by_oid(nullptr, GENSEC_OID_NTLMSSP),
	        gensec_security_by_name(nullptr, "ntlmssp_resume_ccache"),
	        gensec_security_by_oid(nullptr, GENSEC_OID_SPNEGO),
	        gensec_security_by_auth_type(nullptr, kAuthTypeSchannel),
	        gensec_security_by_auth_type(nullptr, kAuthTypeNcalrpcAsSystem),
	};
	for (const struct gensec_security_ops *ops : registered) {
		if (ops == nullptr) {
			break;
		}
		list[n++] = ops;
	}
	while (n < kMechSlots) {
		list[n++] = nullptr;
	}
}

// Hands the credentials to the security context; the state keeps them when
// the context refuses.
NTSTATUS hand_over_credentials(struct auth_generic_state *ans)
{
	if (ans == nullptr || ans->credentials == nullptr || ans->gensec_security == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = gensec_set_credentials(ans->gensec_security, ans->credentials);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("Failed to set GENSEC credentials: %s\n", nt_errstr(status)));
		return status;
	}
	// Credentials given by auth_generic_set_creds are not the state's: then
	// there is nothing to drop.
	hpool_unlink(ans, ans->credentials);
	ans->credentials = nullptr;
	return NT_STATUS_OK;
}

} // namespace

namespace korvi::libsmb {

void set_gse_krb5_security_ops(const struct gensec_security_ops *ops) noexcept
{
	g_krb5_ops.store(ops, std::memory_order_release);
}

} // namespace korvi::libsmb

KORVI_EXPORT NTSTATUS auth_generic_client_prepare(HPOOL_CTX *mem_ctx,
                                                  struct auth_generic_state **auth_ntlmssp_state) noexcept
{
	if (auth_ntlmssp_state == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct auth_generic_state *ans = hpool_zero(mem_ctx, struct auth_generic_state);
	if (ans == nullptr) {
		DEBUG(0, ("auth_generic_start: hpool failed!\n"));
		return NT_STATUS_NO_MEMORY;
	}
	struct loadparm_context *lp_ctx = loadparm_init_kx3(ans, loadparm_kx3_helpers());
	if (lp_ctx == nullptr) {
		DEBUG(10, ("loadparm_init_kx3 failed\n"));
		hpool_free(ans);
		return NT_STATUS_INVALID_SERVER_STATE;
	}
	struct gensec_settings *settings = lpcfg_gensec_settings(ans, lp_ctx);
	if (settings == nullptr) {
		DEBUG(10, ("lpcfg_gensec_settings failed\n"));
		hpool_free(ans);
		return NT_STATUS_NO_MEMORY;
	}
	auto **mechs = hpool_zero_array(settings, const struct gensec_security_ops *, kMechSlots);
	if (mechs == nullptr) {
		hpool_free(ans);
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = gensec_init();
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(ans);
		return status;
	}
	fill_mechs(mechs);
	settings->backends = mechs;

	status = gensec_client_start(ans, &ans->gensec_security, settings);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(ans);
		return status;
	}
	ans->credentials = cli_credentials_init(ans);
	if (ans->credentials == nullptr) {
		hpool_free(ans);
		return NT_STATUS_NO_MEMORY;
	}
	cli_credentials_guess(ans->credentials, lp_ctx);

	// The security context holds its own reference on the settings, and
	// they hold theirs on the configuration handle.
	hpool_unlink(ans, settings);
	hpool_unlink(ans, lp_ctx);
	*auth_ntlmssp_state = ans;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS auth_generic_set_username(struct auth_generic_state *ans, const char *user) noexcept
{
	if (ans == nullptr || ans->credentials == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	cli_credentials_set_username(ans->credentials, user, OBTAINED_SPECIFIED);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS auth_generic_set_domain(struct auth_generic_state *ans, const char *domain) noexcept
{
	if (ans == nullptr || ans->credentials == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	cli_credentials_set_domain(ans->credentials, domain, OBTAINED_SPECIFIED);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS auth_generic_set_password(struct auth_generic_state *ans, const char *password) noexcept
{
	if (ans == nullptr || ans->credentials == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	cli_credentials_set_password(ans->credentials, password, OBTAINED_SPECIFIED);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS auth_generic_set_creds(struct auth_generic_state *ans, struct cli_credentials *creds) noexcept
{
	if (ans == nullptr || creds == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// Credentials that are the state's own, or hang under them, must outlive
	// the drop: those then stay the state's until it is freed.
	if (ans->credentials != nullptr && hpool_is_parent(creds, ans->credentials) == 0) {
		hpool_unlink(ans, ans->credentials);
	}
	ans->credentials = creds;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS auth_generic_client_start(struct auth_generic_state *ans, const char *oid) noexcept
{
	if (oid == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = hand_over_credentials(ans);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	return gensec_start_mech_by_oid(ans->gensec_security, oid);
}

KORVI_EXPORT NTSTATUS auth_generic_client_start_by_name(struct auth_generic_state *ans, const char *name) noexcept
{
	if (name == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = hand_over_credentials(ans);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	return gensec_start_mech_by_name(ans->gensec_security, name);
}

KORVI_EXPORT NTSTATUS auth_generic_client_start_by_authtype(struct auth_generic_state *ans, uint8_t auth_type,
                                                            uint8_t auth_level) noexcept
{
	NTSTATUS status = hand_over_credentials(ans);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	return gensec_start_mech_by_authtype(ans->gensec_security, auth_type, auth_level);
}

KORVI_EXPORT NTSTATUS auth_generic_client_start_by_sasl(struct auth_generic_state *ans, const char **sasl_list) noexcept
{
	if (sasl_list == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = hand_over_credentials(ans);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	return gensec_start_mech_by_sasl_list(ans->gensec_security, sasl_list);
}
