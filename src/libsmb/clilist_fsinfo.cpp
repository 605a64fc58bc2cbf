// File-system information over TRANS2 QUERY_FS_INFORMATION, the UNIX
// extensions' version and capability exchange, and the start of SMB1
// transport encryption (a security-layer negotiation carried in
// SET_FS_INFORMATION requests whose result the transport then seals with).

#include "libsmb/clilist_internal.h"

#include <korvi/auth_generic.h>
#include <korvi/credentials.h>
#include <korvi/gensec.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_errno.h>
#include <korvi/platform_time.h>
#include <korvi/smb_signing.h>
#include <korvi/status.h>

#include <cerrno>
#include <cstring>

#include "libsmb/clifile_internal.h"
#include "hpool/hpool_internal.h"
#include "os/narrow.h"

namespace korvi::clilist {

NTSTATUS trans2(HPOOL_CTX *mem_ctx, cli_state *cli, uint16_t setup, const uint8_t *param, uint32_t num_param,
                uint32_t max_param, const uint8_t *data, uint32_t num_data, uint32_t max_data, uint32_t min_rdata,
                uint8_t **rparam, uint32_t *num_rparam, uint8_t **rdata, uint32_t *num_rdata, uint16_t *recv_flags2)
{
	uint16_t setup_word = setup;
	return cli_trans(mem_ctx, cli, 0x32, nullptr, 0xFFFF, 0, 0, &setup_word, 1, 0, const_cast<uint8_t *>(param),
	                 num_param, max_param, const_cast<uint8_t *>(data), num_data, max_data, recv_flags2, nullptr, 0,
	                 nullptr, rparam, 0, num_rparam, rdata, min_rdata, num_rdata);
}

} // namespace korvi::clilist

using namespace korvi::clilist;

namespace {

constexpr uint16_t TRANSACT2_QFSINFO = 3;
constexpr uint16_t TRANSACT2_SETFSINFO = 4;
constexpr uint32_t FS_MAX_RDATA = 560;

// One QUERY_FS_INFORMATION of a level, reply data on mem_ctx.
NTSTATUS qfsinfo(HPOOL_CTX *mem_ctx, cli_state *cli, uint16_t level, uint32_t min_rdata, uint8_t **rdata,
                 uint32_t *num_rdata)
{
	uint8_t param[2];
	put_le16(param, level);
	return trans2(mem_ctx, cli, TRANSACT2_QFSINFO, param, 2, 0, nullptr, 0, FS_MAX_RDATA, min_rdata, nullptr,
	              nullptr, rdata, num_rdata);
}

struct fsinfo_state {
	cli_state *cli; // null once the caller freed it (cli_slot_watch)
	uint16_t setup[1];
	uint8_t param[4];
	uint8_t data[12];
	uint32_t caplow; // sent by a capability set
	uint8_t reply[12];
};

kloop_req *fsinfo_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *type, uint16_t setup,
                       uint16_t level, bool with_data, void (*done)(kloop_req *), fsinfo_state **pstate,
                       uint32_t caps[4] = nullptr)
{
	fsinfo_state *state;
	kloop_req *req = _kloop_req_create(mem_ctx, &state, sizeof(fsinfo_state), type, __location__);
	if (req == nullptr)
		return nullptr;
	*pstate = state;
	state->cli = cli;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return korvi::kloop::nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	state->setup[0] = setup;
	uint32_t num_param = 2;
	uint32_t num_data = 0;
	if (setup == TRANSACT2_SETFSINFO) {
		put_le16(state->param, 0);
		put_le16(state->param + 2, level);
		num_param = 4;
	} else {
		put_le16(state->param, level);
	}
	if (with_data) {
		// The versions come from the callers' 16-bit arguments.
		put_le16(state->data, uint16_t(caps[0] & 0xFFFF));
		put_le16(state->data + 2, uint16_t(caps[1] & 0xFFFF));
		put_le32(state->data + 4, caps[2]);
		put_le32(state->data + 8, caps[3]);
		state->caplow = caps[2];
		num_data = 12;
	}
	kloop_req *subreq =
	        cli_trans_send(state, ev, cli, 0x32, nullptr, 0xFFFF, 0, 0, state->setup, 1, 0, state->param, num_param,
	                       0, with_data ? state->data : nullptr, num_data, FS_MAX_RDATA);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, done, req);
	return req;
}

// Both queries answer with 12 bytes that their receive halves read.
void fs_query_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct fsinfo_state);
	uint8_t *data = nullptr;
	uint32_t num_data = 0;
	NTSTATUS status =
	        cli_trans_recv(subreq, state, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, &data, 12, &num_data);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	memcpy(state->reply, data, sizeof(state->reply));
	hpool_free(data);
	kloop_req_done(req);
}

void set_unix_caps_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct fsinfo_state);
	NTSTATUS status =
	        cli_trans_recv(subreq, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	if (state->cli != nullptr)
		state->cli->requested_posix_capabilities = state->caplow;
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_unix_extensions_version_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct cli_state *cli) noexcept
{
	fsinfo_state *state;
	return fsinfo_send(mem_ctx, ev, cli, "struct cli_unix_extensions_version_state", TRANSACT2_QFSINFO, 0x0200,
	                   false, fs_query_done, &state);
}

NTSTATUS cli_unix_extensions_version_recv(struct kloop_req *req, uint16_t *pmajor, uint16_t *pminor, uint32_t *pcaplow,
                                          uint32_t *pcaphigh) noexcept
{
	auto *state = kloop_req_data(req, struct fsinfo_state);
	NTSTATUS status = NT_STATUS_OK;
	if (!kloop_req_is_nterror(req, &status)) {
		*pmajor = le16(state->reply);
		*pminor = le16(state->reply + 2);
		*pcaplow = le32(state->reply + 4);
		*pcaphigh = le32(state->reply + 8);
		if (state->cli != nullptr)
			state->cli->server_posix_capabilities = *pcaplow;
	}
	kloop_req_received(req);
	return status;
}

NTSTATUS cli_unix_extensions_version(struct cli_state *cli, uint16_t *pmajor, uint16_t *pminor, uint32_t *pcaplow,
                                     uint32_t *pcaphigh) noexcept
{
	return run_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_unix_extensions_version_send(frame, ev, cli); },
	        [&](kloop_req *req, HPOOL_CTX *) {
		        return cli_unix_extensions_version_recv(req, pmajor, pminor, pcaplow, pcaphigh);
	        });
}

struct kloop_req *cli_set_unix_extensions_capabilities_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                            struct cli_state *cli, uint16_t major, uint16_t minor,
                                                            uint32_t caplow, uint32_t caphigh) noexcept
{
	fsinfo_state *state;
	uint32_t caps[4] = {major, minor, caplow, caphigh};
	return fsinfo_send(mem_ctx, ev, cli, "struct cli_set_unix_extensions_capabilities_state", TRANSACT2_SETFSINFO,
	                   0x0200, true, set_unix_caps_done, &state, caps);
}

NTSTATUS cli_set_unix_extensions_capabilities_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_set_unix_extensions_capabilities(struct cli_state *cli, uint16_t major, uint16_t minor, uint32_t caplow,
                                              uint32_t caphigh) noexcept
{
	return run_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_set_unix_extensions_capabilities_send(frame, ev, cli, major, minor, caplow, caphigh);
	        },
	        [&](kloop_req *req, HPOOL_CTX *) { return cli_set_unix_extensions_capabilities_recv(req); });
}

struct kloop_req *cli_get_fs_attr_info_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                            struct cli_state *cli) noexcept
{
	fsinfo_state *state;
	return fsinfo_send(mem_ctx, ev, cli, "struct cli_get_fs_attr_info_state", TRANSACT2_QFSINFO, 0x0105, false,
	                   fs_query_done, &state);
}

NTSTATUS cli_get_fs_attr_info_recv(struct kloop_req *req, uint32_t *fs_attr) noexcept
{
	auto *state = kloop_req_data(req, struct fsinfo_state);
	NTSTATUS status = NT_STATUS_OK;
	if (!kloop_req_is_nterror(req, &status))
		*fs_attr = le32(state->reply);
	kloop_req_received(req);
	return status;
}

NTSTATUS cli_get_fs_attr_info(struct cli_state *cli, uint32_t *fs_attr) noexcept
{
	if (is_smb2(cli))
		return cli_smb2_get_fs_attr_info(cli, fs_attr);
	return run_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_get_fs_attr_info_send(frame, ev, cli); },
	        [&](kloop_req *req, HPOOL_CTX *) { return cli_get_fs_attr_info_recv(req, fs_attr); });
}

NTSTATUS cli_get_fs_volume_info(struct cli_state *cli, HPOOL_CTX *mem_ctx, char **volume_name, uint32_t *pserial_number,
                                time_t *pdate) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *rdata = nullptr;
	uint32_t num_rdata = 0;
	NTSTATUS status = qfsinfo(frame, cli, 0x0102, 18, &rdata, &num_rdata);
	if (NT_STATUS_IS_OK(status)) {
		if (pdate != nullptr)
			*pdate = interpret_long_date(reinterpret_cast<const char *>(rdata)).tv_sec;
		if (pserial_number != nullptr)
			*pserial_number = le32(rdata + 8);
		uint32_t nlen = le32(rdata + 12);
		if (nlen > num_rdata - 18) {
			status = NT_STATUS_INVALID_NETWORK_RESPONSE;
		} else {
			char *name = nullptr;
			errno = 0;
			pull_string_hpool(mem_ctx, rdata, 0, &name, rdata + 18, nlen, STR_UNICODE);
			if (name == nullptr && nlen != 0) {
				status = map_nt_error_from_unix(errno != 0 ? errno : ENOMEM);
			} else {
				if (name == nullptr)
					name = hpool_strdup(mem_ctx, "");
				if (name == nullptr)
					status = NT_STATUS_NO_MEMORY;
				else
					*volume_name = name;
			}
		}
	}
	hpool_free(frame);
	return status;
}

NTSTATUS cli_get_fs_full_size_info(struct cli_state *cli, uint64_t *total_allocation_units,
                                   uint64_t *caller_allocation_units, uint64_t *actual_allocation_units,
                                   uint64_t *sectors_per_allocation_unit, uint64_t *bytes_per_sector) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *rdata = nullptr;
	uint32_t num_rdata = 0;
	NTSTATUS status = qfsinfo(frame, cli, 0x03EF, 32, &rdata, &num_rdata);
	if (NT_STATUS_IS_OK(status)) {
		uint64_t *out[5] = {total_allocation_units, caller_allocation_units, actual_allocation_units,
		                    sectors_per_allocation_unit, bytes_per_sector};
		uint64_t v[5] = {le64(rdata), le64(rdata + 8), le64(rdata + 16), le32(rdata + 24), le32(rdata + 28)};
		for (int i = 0; i < 5; i++)
			if (out[i] != nullptr)
				*out[i] = v[i];
	}
	hpool_free(frame);
	return status;
}

NTSTATUS cli_get_posix_fs_info(struct cli_state *cli, uint32_t *optimal_transfer_size, uint32_t *block_size,
                               uint64_t *total_blocks, uint64_t *blocks_available, uint64_t *user_blocks_available,
                               uint64_t *total_file_nodes, uint64_t *free_file_nodes, uint64_t *fs_identifier) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *rdata = nullptr;
	uint32_t num_rdata = 0;
	NTSTATUS status = qfsinfo(frame, cli, 0x0201, 56, &rdata, &num_rdata);
	if (NT_STATUS_IS_OK(status)) {
		if (optimal_transfer_size != nullptr)
			*optimal_transfer_size = le32(rdata);
		if (block_size != nullptr)
			*block_size = le32(rdata + 4);
		uint64_t *out[6] = {total_blocks,     blocks_available, user_blocks_available,
		                    total_file_nodes, free_file_nodes,  fs_identifier};
		for (int i = 0; i < 6; i++)
			if (out[i] != nullptr)
				*out[i] = le64(rdata + 8 + 8 * i);
	}
	hpool_free(frame);
	return status;
}

namespace {

NTSTATUS full_size_for_disk_size(cli_state *cli, uint64_t *total, uint64_t *caller_avail, uint64_t *actual_avail,
                                 uint64_t *sectors_per_unit, uint64_t *bytes_per_sector)
{
	return cli_get_fs_full_size_info(cli, total, caller_avail, actual_avail, sectors_per_unit, bytes_per_sector);
}

// The disk-size call of the file operations asks this query first.
[[maybe_unused]] const bool kFullSizeInstalled = (korvi::libsmb::set_fs_full_size_hook(full_size_for_disk_size), true);

} // namespace

// ---- SMB1 transport encryption ----

namespace {

// One SET_FS_INFORMATION exchange carrying a security blob. On success or
// more-processing the server's blob and the reply parameters are copies on
// mem_ctx.
NTSTATUS enc_exchange(HPOOL_CTX *mem_ctx, cli_state *cli, const DATA_BLOB &in, DATA_BLOB *out, DATA_BLOB *param_out)
{
	uint8_t param[4];
	put_le16(param, 0);
	put_le16(param + 2, 0x0203);
	uint8_t *rparam = nullptr;
	uint32_t num_rparam = 0;
	uint8_t *rdata = nullptr;
	uint32_t num_rdata = 0;
	uint32_t in_len = 0;
	if (!korvi::narrow_to(in.length, &in_len))
		return NT_STATUS_INVALID_PARAMETER;
	NTSTATUS status = trans2(mem_ctx, cli, TRANSACT2_SETFSINFO, param, 4, 2, in.data, in_len, 65535, 0, &rparam,
	                         &num_rparam, &rdata, &num_rdata);
	*out = data_blob_null;
	*param_out = data_blob_null;
	if (NT_STATUS_IS_OK(status) || NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		*out = data_blob_const(rdata, num_rdata);
		*param_out = data_blob_const(rparam, num_rparam);
	} else {
		hpool_free(rparam);
		hpool_free(rdata);
	}
	return status;
}

bool more_or_ok(NTSTATUS status)
{
	return NT_STATUS_IS_OK(status) || NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED);
}

void take_ctx_num(smb_trans_enc_state *es, const DATA_BLOB &param_out)
{
	if (param_out.length == 2)
		es->enc_ctx_num = le16(param_out.data);
}

// Hands a negotiated state to the transport, which owns it from then on.
void enc_install(cli_state *cli, smb_trans_enc_state *es, auth_generic_state *ans)
{
	es->enc_on = true;
	es->gensec_security = hpool_move(es, &ans->gensec_security);
	hpool_free(ans);
	smb1cli_conn_set_encryption(cli->conn, es);
}

NTSTATUS enc_prepare(cli_state *cli, smb_trans_enc_state **pes, auth_generic_state **pans)
{
	smb_trans_enc_state *es = hpool_zero(nullptr, struct smb_trans_enc_state);
	if (es == nullptr)
		return NT_STATUS_NO_MEMORY;
	auth_generic_state *ans = nullptr;
	NTSTATUS status = auth_generic_client_prepare(es, &ans);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(es);
		return status;
	}
	gensec_want_feature(ans->gensec_security, GENSEC_FEATURE_SESSION_KEY);
	gensec_want_feature(ans->gensec_security, GENSEC_FEATURE_SEAL);
	(void)cli;
	*pes = es;
	*pans = ans;
	return NT_STATUS_OK;
}

} // namespace

NTSTATUS cli_raw_ntlm_smb_encryption_start(struct cli_state *cli, const char *user, const char *pass,
                                           const char *domain) noexcept
{
	smb_trans_enc_state *es = nullptr;
	auth_generic_state *ans = nullptr;
	NTSTATUS status = enc_prepare(cli, &es, &ans);
	if (!NT_STATUS_IS_OK(status))
		return status;
	status = auth_generic_set_username(ans, user);
	if (NT_STATUS_IS_OK(status))
		status = auth_generic_set_domain(ans, domain);
	if (NT_STATUS_IS_OK(status))
		status = auth_generic_set_password(ans, pass);
	if (NT_STATUS_IS_OK(status))
		status = auth_generic_client_start(ans, GENSEC_OID_NTLMSSP);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		hpool_free(es);
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB blob_in = data_blob_null;
	while (more_or_ok(status)) {
		DATA_BLOB blob_out = data_blob_null;
		status = gensec_update(ans->gensec_security, frame, blob_in, &blob_out);
		if (more_or_ok(status)) {
			DATA_BLOB param_out = data_blob_null;
			NTSTATUS ex = enc_exchange(frame, cli, blob_out, &blob_in, &param_out);
			if (!more_or_ok(ex))
				status = ex;
			else
				take_ctx_num(es, param_out);
		}
		if (!NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED))
			break;
	}
	hpool_free(frame);
	if (NT_STATUS_IS_OK(status)) {
		enc_install(cli, es, ans);
		return NT_STATUS_OK;
	}
	hpool_free(es);
	return status;
}

NTSTATUS cli_gss_smb_encryption_start(struct cli_state *cli) noexcept
{
	smb_trans_enc_state *es = nullptr;
	auth_generic_state *ans = nullptr;
	NTSTATUS status = enc_prepare(cli, &es, &ans);
	if (!NT_STATUS_IS_OK(status))
		return status;
	cli_credentials_set_kerberos_state(ans->credentials, KERBEROS_REQUIRED);
	status = gensec_set_target_service(ans->gensec_security, "cifs");
	if (NT_STATUS_IS_OK(status))
		status = gensec_set_target_hostname(ans->gensec_security, smbXcli_conn_remote_name(cli->conn));
	if (NT_STATUS_IS_OK(status))
		status = auth_generic_client_start(ans, GENSEC_OID_SPNEGO);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		hpool_free(es);
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB blob_send = data_blob_null;
	DATA_BLOB blob_recv = data_blob_null;
	if (NT_STATUS_IS_OK(status))
		status = gensec_update(ans->gensec_security, frame, data_blob_null, &blob_send);
	while (more_or_ok(status)) {
		DATA_BLOB param_out = data_blob_null;
		NTSTATUS ex = enc_exchange(frame, cli, blob_send, &blob_recv, &param_out);
		if (!more_or_ok(ex)) {
			status = ex;
			break;
		}
		take_ctx_num(es, param_out);
		status = gensec_update(ans->gensec_security, frame, blob_recv, &blob_send);
		if (!NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED))
			break;
	}
	hpool_free(frame);
	// Sealing is what was asked for; a context that cannot both sign and
	// seal would leave the traffic in the clear.
	if (NT_STATUS_IS_OK(status) && (!gensec_have_feature(ans->gensec_security, GENSEC_FEATURE_SIGN) ||
	                                !gensec_have_feature(ans->gensec_security, GENSEC_FEATURE_SEAL)))
		status = NT_STATUS_ACCESS_DENIED;
	if (NT_STATUS_IS_OK(status)) {
		enc_install(cli, es, ans);
		return NT_STATUS_OK;
	}
	hpool_free(es);
	return status;
}

NTSTATUS cli_force_encryption(struct cli_state *cli, const char *username, const char *password,
                              const char *domain) noexcept
{
	if (!(smb1cli_conn_capabilities(cli->conn) & 0x800000))
		return NT_STATUS_NOT_SUPPORTED;
	uint16_t major = 0, minor = 0;
	uint32_t caplow = 0, caphigh = 0;
	NTSTATUS status = cli_unix_extensions_version(cli, &major, &minor, &caplow, &caphigh);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(10, ("cli_force_encryption: cli_unix_extensions_version returned %s\n", nt_errstr(status)));
		return NT_STATUS_UNKNOWN_REVISION;
	}
	if (!(caplow & 0x100))
		return NT_STATUS_UNSUPPORTED_COMPRESSION;
	if (cli->use_kerberos)
		return cli_gss_smb_encryption_start(cli);
	return cli_raw_ntlm_smb_encryption_start(cli, username, password, domain);
}
