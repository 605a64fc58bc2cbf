// The SMB client's option records, filled from the configuration.
#include <korvi/param_smbcli.h>

#include <cstdint>

#include "os/narrow.h"

namespace {

// DFS, leasing, large MTU, multi-channel, persistent handles, directory
// leasing and encryption: every capability this client may offer.
constexpr uint32_t smb2_all_capabilities = 0x7F;
constexpr int request_timeout_seconds = 60;

} // namespace

KORVI_EXPORT void lpcfg_smbcli_options(struct loadparm_context *lp_ctx, struct smbcli_options *options) noexcept
{
	if (lp_ctx == nullptr || options == nullptr) {
		return;
	}
	options->max_xmit = (uint32_t)lpcfg_max_xmit(lp_ctx);
	options->max_mux = korvi::low_bits<uint16_t>(lpcfg_max_mux(lp_ctx));
	options->use_spnego = lpcfg_nt_status_support(lp_ctx) && lpcfg_client_use_spnego(lp_ctx);
	options->signing = lpcfg_client_signing(lp_ctx);
	options->request_timeout = request_timeout_seconds;
	options->ntstatus_support = lpcfg_nt_status_support(lp_ctx);
	options->min_protocol = lpcfg_client_min_protocol(lp_ctx);
	// The stored value: the client tells "default" (-1) apart itself.
	options->max_protocol = lpcfg__client_max_protocol(lp_ctx);
	options->unicode = lpcfg_unicode(lp_ctx);
	options->use_oplocks = true;
	options->use_level2_oplocks = true;
	options->smb2_capabilities = smb2_all_capabilities;
	options->client_guid = GUID_random();
}

KORVI_EXPORT void lpcfg_smbcli_session_options(struct loadparm_context *lp_ctx,
                                               struct smbcli_session_options *options) noexcept
{
	if (lp_ctx == nullptr || options == nullptr) {
		return;
	}
	options->lanman_auth = lpcfg_client_lanman_auth(lp_ctx);
	options->ntlmv2_auth = lpcfg_client_ntlmv2_auth(lp_ctx);
	options->plaintext_auth = lpcfg_client_plaintext_auth(lp_ctx);
}
