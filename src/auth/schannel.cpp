// Schannel: the netlogon secure channel's one-message binding and its
// packet protection (HMAC-MD5 + RC4, or HMAC-SHA256 + AES-128-CFB8 when the
// netlogon credentials negotiated AES), keyed by the netlogon session key.
#include "ndr/typed_fn.h"
#include "auth/gensec_internal.h"
#include "auth/seam.h"
#include "os/narrow.h"
#include "util/blob/byteorder.h"

#include <korvi/charset.h>
#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/gen/ndr_schannel.h>
#include <korvi/ndr.h>
#include <korvi/netlogon_creds.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <climits>
#include <cstring>


#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH
namespace korvi::auth {

namespace {
NTSTATUS(*g_creds_lookup)
(HPOOL_CTX *, struct loadparm_context *, const char *, struct netlogon_creds_CredentialState **) = nullptr;
} // namespace

void set_schannel_creds_hook(NTSTATUS (*fn)(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                            const char *computer_name,
                                            struct netlogon_creds_CredentialState **creds)) noexcept
{
	g_creds_lookup = fn;
}

} // namespace korvi::auth

namespace {

constexpr uint32_t kNegSupportsAes = 0x01000000;

struct schannel_state {
	// unwatched: a mechanism state under the security context it names, not a request
	struct gensec_security *gensec;
	uint64_t seq_num;
	bool initiator;
	struct netlogon_creds_CredentialState *creds;
	struct auth_user_info_dc *user_info_dc;
};

bool aes(const struct schannel_state *st)
{
	return (st->creds->negotiate_flags & kNegSupportsAes) != 0;
}

size_t produced_size(const struct schannel_state *st)
{
	return aes(st) ? 56 : 32;
}

NTSTATUS start(struct gensec_security *)
{
	return NT_STATUS_OK;
}

NTSTATUS update(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, struct kloop_context *, const DATA_BLOB in,
                DATA_BLOB *out)
{
	auto *st = (struct schannel_state *)g->private_data;
	*out = data_blob_null;
	if (g->dcerpc_auth_level < korvi::auth::kAuthLevelIntegrity) {
		switch (g->gensec_role) {
		case GENSEC_CLIENT:
			return NT_STATUS_INVALID_PARAMETER_MIX;
		case GENSEC_SERVER:
			return NT_STATUS_INVALID_PARAMETER;
		}
		return NT_STATUS_INTERNAL_ERROR;
	}
	if (g->gensec_role == GENSEC_CLIENT) {
		if (st != nullptr) {
			return NT_STATUS_OK;
		}
		struct netlogon_creds_CredentialState *nc =
		        g->credentials != nullptr ? cli_credentials_get_netlogon_creds(g->credentials) : nullptr;
		if (nc == nullptr) {
			return NT_STATUS_INVALID_PARAMETER_MIX;
		}
		st = hpool_zero(g, struct schannel_state);
		if (st == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		st->gensec = g;
		st->initiator = true;
		st->creds = netlogon_creds_copy(st, nc);
		if (st->creds == nullptr) {
			hpool_free(st);
			return NT_STATUS_NO_MEMORY;
		}
		g->private_data = st;
		struct NL_AUTH_MESSAGE msg = {};
		msg.MessageType = NL_NEGOTIATE_REQUEST;
		msg.Flags = NL_FLAG_OEM_NETBIOS_DOMAIN_NAME | NL_FLAG_OEM_NETBIOS_COMPUTER_NAME;
		msg.oem_netbios_domain.a = cli_credentials_get_domain(g->credentials);
		msg.oem_netbios_computer.a = st->creds->computer_name;
		if (st->creds->secure_channel_type == 3) {
			msg.Flags |= NL_FLAG_UTF8_DNS_DOMAIN_NAME | NL_FLAG_UTF8_NETBIOS_COMPUTER_NAME;
			msg.utf8_dns_domain.u = cli_credentials_get_realm(g->credentials);
			msg.utf8_netbios_computer.u = st->creds->computer_name;
		}
		enum ndr_err_code err =
		        ndr_push_struct_blob(out, out_mem_ctx, &msg, korvi::ndr::push_fn<ndr_push_NL_AUTH_MESSAGE>);
		if (err != NDR_ERR_SUCCESS) {
			NTSTATUS status = ndr_map_error2ntstatus(err);
			DEBUG(3, ("Could not create schannel bind: %s\n", nt_errstr(status)));
			return status;
		}
		return NT_STATUS_MORE_PROCESSING_REQUIRED;
	}
	if (g->gensec_role != GENSEC_SERVER) {
		return NT_STATUS_INTERNAL_ERROR;
	}
	if (st != nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *tmp = hpool_new(g);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct NL_AUTH_MESSAGE req = {};
	enum ndr_err_code err = ndr_pull_struct_blob(&in, tmp, &req, korvi::ndr::pull_fn<ndr_pull_NL_AUTH_MESSAGE>);
	if (err != NDR_ERR_SUCCESS) {
		NTSTATUS status = ndr_map_error2ntstatus(err);
		DEBUG(3, ("Could not parse incoming schannel bind: %s\n", nt_errstr(status)));
		hpool_free(tmp);
		return status;
	}
	struct loadparm_context *lp = g->settings->lp_ctx;
	const char *domain = nullptr, *ours = nullptr;
	if (req.Flags & NL_FLAG_OEM_NETBIOS_DOMAIN_NAME) {
		domain = req.oem_netbios_domain.a;
		ours = lpcfg_workgroup(lp);
		if (domain == nullptr || ours == nullptr || strcasecmp_m(domain, ours) != 0) {
			DEBUG(3, ("Request for schannel to incorrect domain: %s != our domain %s\n",
			          domain ? domain : "", ours ? ours : ""));
			hpool_free(tmp);
			return NT_STATUS_LOGON_FAILURE;
		}
	} else if (req.Flags & NL_FLAG_UTF8_DNS_DOMAIN_NAME) {
		domain = req.utf8_dns_domain.u;
		ours = lpcfg_dnsdomain(lp);
		if (domain == nullptr || ours == nullptr || strcasecmp_m(domain, ours) != 0) {
			DEBUG(3, ("Request for schannel to incorrect domain: %s != our domain %s\n",
			          domain ? domain : "", ours ? ours : ""));
			hpool_free(tmp);
			return NT_STATUS_LOGON_FAILURE;
		}
	} else {
		DEBUG(3, ("Request for schannel to without domain\n"));
		hpool_free(tmp);
		return NT_STATUS_LOGON_FAILURE;
	}
	const char *workstation = nullptr;
	if (req.Flags & NL_FLAG_OEM_NETBIOS_COMPUTER_NAME) {
		workstation = req.oem_netbios_computer.a;
	} else if (req.Flags & NL_FLAG_UTF8_NETBIOS_COMPUTER_NAME) {
		workstation = req.utf8_netbios_computer.u;
	}
	if (workstation == nullptr) {
		DEBUG(3, ("Request for schannel to without netbios workstation\n"));
		hpool_free(tmp);
		return NT_STATUS_LOGON_FAILURE;
	}
	struct netlogon_creds_CredentialState *creds = nullptr;
	NTSTATUS status = korvi::auth::g_creds_lookup != nullptr
	                          ? korvi::auth::g_creds_lookup(tmp, lp, workstation, &creds)
	                          : NT_STATUS_INVALID_HANDLE;
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(3, ("Could not find session key for attempted schannel connection from %s: %s\n", workstation,
		          nt_errstr(status)));
		hpool_free(tmp);
		return NT_STATUS_EQUAL(status, NT_STATUS_INVALID_HANDLE) ? NT_STATUS_LOGON_FAILURE : status;
	}
	st = hpool_zero(g, struct schannel_state);
	if (st == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	st->gensec = g;
	st->creds = netlogon_creds_copy(st, creds);
	status = st->creds != nullptr
	                 ? korvi::auth::local_account_user_info(st, "S-1-5-7", "ANONYMOUS LOGON", nullptr, false,
	                                                        lpcfg_netbios_name(lp), &st->user_info_dc)
	                 : NT_STATUS_NO_MEMORY;
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(st);
		hpool_free(tmp);
		return status;
	}
	g->private_data = st;
	struct NL_AUTH_MESSAGE reply = {};
	reply.MessageType = NL_NEGOTIATE_RESPONSE;
	reply.Flags = 0;
	reply.Buffer.dummy = 0x006C0000;
	err = ndr_push_struct_blob(out, out_mem_ctx, &reply, korvi::ndr::push_fn<ndr_push_NL_AUTH_MESSAGE>);
	if (err != NDR_ERR_SUCCESS) {
		status = ndr_map_error2ntstatus(err);
		DEBUG(3, ("Could not return schannel bind ack for client %s: %s\n", workstation, nt_errstr(status)));
		hpool_free(tmp);
		return status;
	}
	hpool_free(tmp);
	return NT_STATUS_OK;
}

void seq_block(const struct schannel_state *st, bool sending, uint8_t out[8])
{
	uint32_t lo = korvi::low_bits<uint32_t>(st->seq_num), hi = (uint32_t)(st->seq_num >> 32);
	if (sending ? st->initiator : !st->initiator) {
		hi |= 0x80000000u;
	}
	korvi::store_be32(out, lo);
	korvi::store_be32(out + 4, hi);
}

void header(const struct schannel_state *st, bool seal, uint8_t out[8])
{
	uint16_t sign_alg = aes(st) ? 0x0013 : 0x0077;
	uint16_t seal_alg = seal ? (aes(st) ? 0x001A : 0x007A) : 0xFFFF;
	korvi::store_le16(out, sign_alg);
	korvi::store_le16(out + 2, seal_alg);
	out[4] = 0xFF;
	out[5] = 0xFF;
	out[6] = 0;
	out[7] = 0;
}

void checksum(const struct schannel_state *st, const uint8_t hdr[8], const uint8_t *confounder, const uint8_t *data,
              size_t len, uint8_t out[32])
{
	if (aes(st)) {
		hmac_sha256_context ctx;
		hmac_sha256_init(st->creds->session_key, 16, &ctx);
		hmac_sha256_update(hdr, 8, &ctx);
		if (confounder != nullptr) {
			hmac_sha256_update(confounder, 8, &ctx);
		}
		hmac_sha256_update(data, len, &ctx);
		hmac_sha256_final(out, &ctx);
		return;
	}
	static const uint8_t zeros[4] = {};
	md5_context md5;
	uint8_t digest[16];
	MD5Init(&md5);
	MD5Update(&md5, zeros, 4);
	MD5Update(&md5, hdr, 8);
	if (confounder != nullptr) {
		MD5Update(&md5, confounder, 8);
	}
	MD5Update(&md5, data, len);
	MD5Final(digest, &md5);
	hmac_md5(st->creds->session_key, digest, 16, out);
}

void aes_cfb8(const uint8_t key[16], const uint8_t iv8[8], uint8_t *data, size_t len, bool encrypt)
{
	aes_key_schedule ks;
	korvi_AES_set_encrypt_key(key, 128, &ks);
	uint8_t iv[16];
	memcpy(iv, iv8, 8);
	memcpy(iv + 8, iv8, 8);
	korvi_AES_cfb8_encrypt(data, data, len, &ks, iv, encrypt ? 1 : 0);
	explicit_bzero(&ks, sizeof(ks));
}

// Seals or unseals the confounder and the data in place.
void seal_data(const struct schannel_state *st, bool encrypt, const uint8_t seq[8], uint8_t confounder[8],
               uint8_t *data, size_t len)
{
	uint8_t key[16];
	for (int i = 0; i < 16; i++) {
		key[i] = st->creds->session_key[i] ^ 0xF0;
	}
	if (aes(st)) {
		// One continuous CFB8 stream over confounder then data.
		aes_key_schedule ks;
		korvi_AES_set_encrypt_key(key, 128, &ks);
		uint8_t iv[16];
		memcpy(iv, seq, 8);
		memcpy(iv + 8, seq, 8);
		korvi_AES_cfb8_encrypt(confounder, confounder, 8, &ks, iv, encrypt ? 1 : 0);
		korvi_AES_cfb8_encrypt(data, data, len, &ks, iv, encrypt ? 1 : 0);
		explicit_bzero(&ks, sizeof(ks));
	} else {
		static const uint8_t zeros[4] = {};
		uint8_t key1[16], sealing_key[16];
		hmac_md5(key, zeros, 4, key1);
		hmac_md5(key1, seq, 8, sealing_key);
		arcfour_crypt(confounder, sealing_key, 8);
		// outgoing and incoming, the only callers, refuse a body past INT32_MAX
		KORVI_BOUND(len <= INT32_MAX);
		arcfour_crypt(data, sealing_key, (int32_t)len);
		explicit_bzero(key1, sizeof(key1));
		explicit_bzero(sealing_key, sizeof(sealing_key));
	}
	explicit_bzero(key, sizeof(key));
}

void encrypt_seq(const struct schannel_state *st, const uint8_t cksum[8], uint8_t seq[8])
{
	if (aes(st)) {
		aes_cfb8(st->creds->session_key, cksum, seq, 8, true);
		return;
	}
	static const uint8_t zeros[4] = {};
	uint8_t key1[16], seq_key[16];
	hmac_md5(st->creds->session_key, zeros, 4, key1);
	hmac_md5(key1, cksum, 8, seq_key);
	arcfour_crypt(seq, seq_key, 8);
	explicit_bzero(key1, sizeof(key1));
	explicit_bzero(seq_key, sizeof(seq_key));
}

NTSTATUS outgoing(struct gensec_security *g, HPOOL_CTX *mem_ctx, uint8_t *data, size_t length, const uint8_t *whole_pdu,
                  size_t pdu_length, DATA_BLOB *sig, bool seal)
{
	auto *st = (struct schannel_state *)g->private_data;
	// The RC4 form seals at most INT32_MAX bytes in one go.
	if (st == nullptr || length > INT32_MAX) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	*sig = data_blob_hpool_zero(mem_ctx, produced_size(st));
	if (sig->data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t seq[8], hdr[8], confounder[8], cksum[32];
	seq_block(st, true, seq);
	header(st, seal, hdr);
	if (seal) {
		korvi::auth::seam::random_bytes(confounder, 8);
	}
	bool pkt_header = (g->want_features & GENSEC_FEATURE_SIGN_PKT_HEADER) != 0;
	if (seal) {
		// The checksum covers the plain data, taken before sealing.
		if (pkt_header) {
			checksum(st, hdr, confounder, whole_pdu, pdu_length, cksum);
		} else {
			checksum(st, hdr, confounder, data, length, cksum);
		}
		seal_data(st, true, seq, confounder, data, length);
	} else {
		checksum(st, hdr, nullptr, pkt_header ? whole_pdu : data, pkt_header ? pdu_length : length, cksum);
	}
	encrypt_seq(st, cksum, seq);
	st->seq_num++;
	memcpy(sig->data, hdr, 8);
	memcpy(sig->data + 8, seq, 8);
	memcpy(sig->data + 16, cksum, 8);
	if (seal) {
		memcpy(sig->data + 24, confounder, 8);
	}
	explicit_bzero(cksum, sizeof(cksum));
	return NT_STATUS_OK;
}

NTSTATUS incoming(struct gensec_security *g, uint8_t *data, size_t length, const uint8_t *whole_pdu, size_t pdu_length,
                  const DATA_BLOB *sig, bool unseal)
{
	auto *st = (struct schannel_state *)g->private_data;
	if (st == nullptr || length > INT32_MAX) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	size_t min = (aes(st) ? 48 : 24) + (unseal ? 8 : 0);
	if (sig->length < min) {
		return NT_STATUS_ACCESS_DENIED;
	}
	uint8_t seq[8], hdr[8], confounder[8], cksum[32];
	seq_block(st, false, seq);
	header(st, unseal, hdr);
	bool pkt_header = (g->want_features & GENSEC_FEATURE_SIGN_PKT_HEADER) != 0;
	if (unseal) {
		memcpy(confounder, sig->data + 24, 8);
		seal_data(st, false, seq, confounder, data, length);
	}
	checksum(st, hdr, unseal ? confounder : nullptr, pkt_header ? whole_pdu : data,
	         pkt_header ? pdu_length : length, cksum);
	if (memcmp(cksum, sig->data + 16, 8) != 0) {
		return NT_STATUS_ACCESS_DENIED;
	}
	encrypt_seq(st, cksum, seq);
	st->seq_num++;
	if (memcmp(seq, sig->data + 8, 8) != 0) {
		return NT_STATUS_ACCESS_DENIED;
	}
	return NT_STATUS_OK;
}

NTSTATUS sign_packet(struct gensec_security *g, HPOOL_CTX *mem_ctx, const uint8_t *data, size_t length,
                     const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig)
{
	return outgoing(g, mem_ctx, const_cast<uint8_t *>(data), length, whole_pdu, pdu_length, sig, false);
}

NTSTATUS seal_packet(struct gensec_security *g, HPOOL_CTX *mem_ctx, uint8_t *data, size_t length,
                     const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig)
{
	return outgoing(g, mem_ctx, data, length, whole_pdu, pdu_length, sig, true);
}

NTSTATUS check_packet(struct gensec_security *g, const uint8_t *data, size_t length, const uint8_t *whole_pdu,
                      size_t pdu_length, const DATA_BLOB *sig)
{
	return incoming(g, const_cast<uint8_t *>(data), length, whole_pdu, pdu_length, sig, false);
}

NTSTATUS unseal_packet(struct gensec_security *g, uint8_t *data, size_t length, const uint8_t *whole_pdu,
                       size_t pdu_length, const DATA_BLOB *sig)
{
	return incoming(g, data, length, whole_pdu, pdu_length, sig, true);
}

size_t sig_size(struct gensec_security *g, size_t)
{
	auto *st = (struct schannel_state *)g->private_data;
	if (st == nullptr) {
		// Before the binding: the credentials decide the form.
		struct netlogon_creds_CredentialState *nc =
		        g->credentials != nullptr ? cli_credentials_get_netlogon_creds(g->credentials) : nullptr;
		return nc != nullptr && (nc->negotiate_flags & kNegSupportsAes) ? 56 : 32;
	}
	return produced_size(st);
}

bool have_feature(struct gensec_security *g, uint32_t feature)
{
	if ((feature & GENSEC_FEATURE_SIGN) && g->dcerpc_auth_level >= korvi::auth::kAuthLevelIntegrity) {
		return true;
	}
	if ((feature & GENSEC_FEATURE_SEAL) && g->dcerpc_auth_level == korvi::auth::kAuthLevelPrivacy) {
		return true;
	}
	return (feature & (GENSEC_FEATURE_DCE_STYLE | GENSEC_FEATURE_SIGN_PKT_HEADER)) != 0;
}

NTSTATUS session_info(struct gensec_security *g, HPOOL_CTX *mem_ctx, struct auth_session_info **info)
{
	auto *st = (struct schannel_state *)g->private_data;
	struct auth4_context *actx = g->auth_context;
	if (actx == nullptr) {
		DEBUG(0, ("Cannot generate a session_info without the auth_context\n"));
		return NT_STATUS_INTERNAL_ERROR;
	}
	if (actx->session_info_fn == nullptr) {
		DEBUG(0, ("Cannot generate a session_info without the generate_session_info hook\n"));
		return NT_STATUS_INTERNAL_ERROR;
	}
	if (st == nullptr || st->user_info_dc == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	uint32_t flags = 0x4;
	if (g->want_features & GENSEC_FEATURE_UNIX_TOKEN) {
		flags |= 0x8;
	}
	return actx->session_info_fn(actx, mem_ctx, st->user_info_dc, st->user_info_dc->info->account_name, flags,
	                             info);
}

struct gensec_security_ops make_ops()
{
	struct gensec_security_ops o = {};
	o.name = "schannel";
	o.auth_type = korvi::auth::kAuthTypeSchannel;
	o.client_start = start;
	o.server_start = start;
	o.update = update;
	o.seal_packet = seal_packet;
	o.sign_packet = sign_packet;
	o.sig_size = sig_size;
	o.check_packet = check_packet;
	o.unseal_packet = unseal_packet;
	o.session_info = session_info;
	o.have_feature = have_feature;
	o.enabled = true;
	o.kerberos = false;
	o.priority = 60;
	return o;
}

const struct gensec_security_ops kSchannelOps = make_ops();

} // namespace

namespace korvi::auth {

NTSTATUS gensec_schannel_init() noexcept
{
	NTSTATUS status = gensec_register(&kSchannelOps);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register '%s' gensec backend!\n", kSchannelOps.name));
	}
	return status;
}

} // namespace korvi::auth
