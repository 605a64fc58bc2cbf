// Protocol negotiation (SMB1, SMB2 and the SMB1 negotiate that also offers
// SMB2) and the validation of the negotiation over a signed tree connection.

#include "smb/internal.h"
#include "kloop/posted.h"
#include "os/narrow.h"

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/smb2_create_blob.h>
#include <korvi/smb2cli.h>
#include <korvi/smb_signing.h>
#include <korvi/status.h>
#include <korvi/util_genrand.h>

#include <cerrno>
#include <cstring>
#include <ctime>

using korvi::kloop::nterror_posted;

using namespace korvi::smb;

namespace {

struct smb1_dialect {
	enum protocol_types proto;
	const char *name;
};

const smb1_dialect smb1cli_prots[] = {
        {PROTOCOL_CORE, "PC NETWORK PROGRAM 1.0"},
        {PROTOCOL_COREPLUS, "MICROSOFT NETWORKS 1.03"},
        {PROTOCOL_LANMAN1, "MICROSOFT NETWORKS 3.0"},
        {PROTOCOL_LANMAN1, "LANMAN1.0"},
        {PROTOCOL_LANMAN2, "LM1.2X002"},
        {PROTOCOL_LANMAN2, "DOS LANMAN2.1"},
        {PROTOCOL_LANMAN2, "LANMAN2.1"},
        {PROTOCOL_LANMAN2, "Korvi"},
        {PROTOCOL_NT1, "NT LANMAN 1.0"},
        {PROTOCOL_NT1, "NT LM 0.12"},
        {PROTOCOL_SMB2_02, "SMB 2.002"},
        {PROTOCOL_SMB2_10, "SMB 2.???"},
};

struct smb2_dialect {
	enum protocol_types proto;
	uint16_t dialect;
};

const smb2_dialect smb2cli_prots[] = {
        {PROTOCOL_SMB2_02, 0x0202}, {PROTOCOL_SMB2_10, 0x0210}, {PROTOCOL_SMB2_22, 0x0222}, {PROTOCOL_SMB2_24, 0x0224},
        {PROTOCOL_SMB3_00, 0x0300}, {PROTOCOL_SMB3_02, 0x0302}, {PROTOCOL_SMB3_10, 0x0310}, {PROTOCOL_SMB3_11, 0x0311},
};

bool offered(const smbXcli_conn *conn, enum protocol_types p)
{
	return p >= conn->min_protocol && p <= conn->max_protocol;
}

struct smbXcli_negprot_state {
	// unwatched: read once a reply came, which the connection's release fails first
	smbXcli_conn *conn;
	kloop_context *ev;
	uint32_t timeout_msec;
	uint8_t smb2_body[36];
	DATA_BLOB smb2_dyn;
	uint8_t *smb1_bytes;
};

void negprot_smb1_done(kloop_req *subreq);
void negprot_smb2_done(kloop_req *subreq);
void negprot_invalid_done(kloop_req *subreq);

// Sends the SMB1 negotiate offering every dialect of smb1cli_prots within
// conn's min and max protocol, in that order: the reply names its choice
// by the index among the offered ones, so negprot_smb1_parse must walk the
// same table with the same limits. The dialect strings live on state.
// Null when out of memory.
kloop_req *negprot_smb1_request(smbXcli_negprot_state *state)
{
	smbXcli_conn *conn = state->conn;
	size_t len = 0;
	for (const auto &d : smb1cli_prots) {
		if (offered(conn, d.proto))
			len += 1 + strlen(d.name) + 1;
	}
	KORVI_BOUND(len < 4096); // the names of a fixed table
	state->smb1_bytes = static_cast<uint8_t *>(hpool_size(state, len));
	if (state->smb1_bytes == nullptr)
		return nullptr;
	size_t ofs = 0;
	for (const auto &d : smb1cli_prots) {
		if (!offered(conn, d.proto))
			continue;
		state->smb1_bytes[ofs++] = 0x02;
		size_t n = strlen(d.name) + 1;
		memcpy(state->smb1_bytes + ofs, d.name, n);
		ofs += n;
	}
	// The header carries exactly the flags of the highest offered level.
	uint8_t flags = 0;
	uint16_t flags2 = 0;
	enum protocol_types p = conn->max_protocol > PROTOCOL_NT1 ? PROTOCOL_NT1 : conn->max_protocol;
	if (p >= PROTOCOL_LANMAN1)
		flags |= 0x08 | 0x10;
	if (p >= PROTOCOL_LANMAN2)
		flags2 |= 0x0001 | 0x0002;
	if (p >= PROTOCOL_NT1) {
		flags2 |= 0x0040;
		uint32_t caps = conn->smb1.client.capabilities;
		if (caps & 0x00000004)
			flags2 |= 0x8000;
		if (caps & 0x00000040)
			flags2 |= 0x4000;
		if (caps & 0x80000000)
			flags2 |= 0x0800;
	}
	// The names of the fixed dialect table, a few hundred bytes.
	KORVI_BOUND(len <= UINT16_MAX);
	return smb1cli_req_send(state, state->ev, conn, 0x72, flags, uint8_t(~flags & 0xff), flags2,
	                        uint16_t(~flags2 & 0xffff), state->timeout_msec, 0xFFFE, nullptr, nullptr, 0, nullptr,
	                        uint32_t(len), state->smb1_bytes);
}

// Sends the SMB2 negotiate offering the dialects within conn's limits,
// with the preauth and cipher contexts from 3.1.1 on. Body and dynamic
// part are kept on state, since the preauth hash of 3.1.1 is taken over
// the request as sent once the reply is in. Called again, with min
// protocol raised, after an SMB1 negotiate answered with the 0x02FF
// wildcard dialect. Null when out of memory.
kloop_req *negprot_smb2_request(smbXcli_negprot_state *state)
{
	smbXcli_conn *conn = state->conn;
	uint8_t *buf = state->smb2_body;
	memset(buf, 0, sizeof(state->smb2_body));
	uint16_t dialect_count = 0;
	uint8_t dialects[2 * 8];
	for (const auto &d : smb2cli_prots) {
		if (!offered(conn, d.proto))
			continue;
		put_le16(dialects + 2 * dialect_count, d.dialect);
		dialect_count++;
	}
	put_le16(buf + 0, 36);
	put_le16(buf + 2, dialect_count);
	put_le16(buf + 4, conn->smb2.client.security_mode);
	if (conn->max_protocol >= PROTOCOL_SMB2_22)
		put_le32(buf + 8, conn->smb2.client.capabilities);
	if (conn->max_protocol >= PROTOCOL_SMB2_10) {
		DATA_BLOB guid;
		if (!NT_STATUS_IS_OK(GUID_to_ndr_blob(&conn->smb2.client.guid, state, &guid)) || guid.length != 16)
			return nullptr;
		memcpy(buf + 12, guid.data, 16);
		hpool_free(guid.data);
	}
	state->smb2_dyn = data_blob_hpool_named(state, dialects, 2 * size_t(dialect_count), "smb2 negprot dyn");
	if (state->smb2_dyn.data == nullptr)
		return nullptr;
	if (conn->max_protocol >= PROTOCOL_SMB3_10) {
		struct smb2_negotiate_contexts c = {0, nullptr};
		uint8_t preauth[38];
		put_le16(preauth, 1);
		put_le16(preauth + 2, 32);
		put_le16(preauth + 4, SMB2_PREAUTH_INTEGRITY_SHA512);
		generate_random_buffer(preauth + 6, 32);
		if (!NT_STATUS_IS_OK(
		            smb2_negotiate_context_add(state, &c, SMB2_PREAUTH_INTEGRITY_CAPABILITIES, preauth, 38)))
			return nullptr;
		uint8_t enc[6];
		put_le16(enc, 2);
		// GCM first: servers take the first cipher they know, and GCM is
		// the faster of the two.
		put_le16(enc + 2, SMB2_ENCRYPTION_AES128_GCM);
		put_le16(enc + 4, SMB2_ENCRYPTION_AES128_CCM);
		if (!NT_STATUS_IS_OK(smb2_negotiate_context_add(state, &c, SMB2_ENCRYPTION_CAPABILITIES, enc, 6)))
			return nullptr;
		DATA_BLOB ctx_blob;
		if (!NT_STATUS_IS_OK(smb2_negotiate_context_push(state, &ctx_blob, c)))
			return nullptr;
		size_t ofs = 64 + 36 + state->smb2_dyn.length;
		size_t pad = ofs % 8 == 0 ? 0 : 8 - ofs % 8;
		size_t old = state->smb2_dyn.length;
		if (!data_blob_realloc(state, &state->smb2_dyn, old + pad + ctx_blob.length))
			return nullptr;
		memset(state->smb2_dyn.data + old, 0, pad);
		memcpy(state->smb2_dyn.data + old + pad, ctx_blob.data, ctx_blob.length);
		// The fixed dialect table and the few fixed contexts built here.
		size_t ctx_ofs = ofs + pad;
		KORVI_BOUND(ctx_ofs <= UINT16_MAX);
		put_le32(buf + 28, uint32_t(ctx_ofs));
		put_le16(buf + 32, c.num_contexts);
	}
	size_t dyn_len = state->smb2_dyn.length;
	KORVI_BOUND(dyn_len <= UINT16_MAX);
	return smb2cli_req_send(state, state->ev, conn, SMB2_OP_NEGPROT, 0, 0, state->timeout_msec, nullptr, nullptr,
	                        buf, sizeof(state->smb2_body), state->smb2_dyn.data, uint32_t(dyn_len), UINT16_MAX);
}

// Turns the UTF-16LE string at p (at most len bytes, up to and including
// its terminator) into a new string; returns the bytes taken or -1.
ssize_t pull_utf16(HPOOL_CTX *mem_ctx, const uint8_t *p, size_t len, const char **out)
{
	size_t n = 0;
	while (n + 1 < len && !(p[n] == 0 && p[n + 1] == 0))
		n += 2;
	size_t take = len - n >= 2 ? n + 2 : n; // the loop leaves n <= len
	char *s = nullptr;
	size_t converted;
	if (!convert_string_hpool(mem_ctx, CHARSET_UTF16LE, CHARSET_UNIX, p, n, &s, &converted))
		return -1;
	*out = s;
	return ssize_t(take);
}

// Reads the SMB1 negotiate reply into conn: the dialect (by its index
// among the offered ones), the server's limits and capabilities, its
// challenge and names or GUID and security blob, and the signing both
// sides agree on. conn->protocol is set last and only on success; after a
// failure conn->smb1.server holds whatever was read before it, and the
// caller fails the negotiate. Names and blob are allocated
// on conn, the reply on state. Fails with INVALID_NETWORK_RESPONSE on a
// reply that does not fit its dialect and ACCESS_DENIED when signing is
// mandatory and cannot be had.
NTSTATUS negprot_smb1_parse(smbXcli_negprot_state *state, kloop_req *subreq)
{
	static const struct smb1cli_expected_reply expected[] = {
	        {NT_STATUS_OK, 0x11},
	        {NT_STATUS_OK, 0x0D},
	        {NT_STATUS_OK, 0x01},
	};
	struct iovec *recv_iov = nullptr;
	uint8_t *inhdr = nullptr;
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t num_bytes = 0;
	uint8_t *bytes = nullptr;
	NTSTATUS status = smb1cli_req_recv(subreq, state, &recv_iov, &inhdr, &wct, &vwv, nullptr, &num_bytes, &bytes,
	                                   nullptr, nullptr, expected, 3);
	if (!NT_STATUS_IS_OK(status))
		return status;
	// (the connection only now: a failure may be its release)
	smbXcli_conn *conn = state->conn;
	if (conn->protocol != PROTOCOL_NONE)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	const uint8_t *w = reinterpret_cast<const uint8_t *>(vwv);
	uint16_t protnum = le16(w);
	int count = 0;
	enum protocol_types protocol = PROTOCOL_NONE;
	for (const auto &d : smb1cli_prots) {
		if (!offered(conn, d.proto))
			continue;
		if (count == protnum) {
			protocol = d.proto;
			break;
		}
		count++;
	}
	if (protocol == PROTOCOL_NONE)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	if (protocol < PROTOCOL_NT1 && conn->mandatory_signing) {
		DEBUG(0, ("smbXcli_negprot: SMB signing is mandatory and the selected protocol level doesn't support "
		          "it.\n"));
		return NT_STATUS_ACCESS_DENIED;
	}
	auto &sv = conn->smb1.server;
	if (inhdr[HDR_FLG] & 0x01) {
		sv.lockread = true;
		sv.writeunlock = true;
	}
	uint32_t server_capabilities = 0;
	uint32_t server_max_xmit = 0;
	uint16_t server_max_mux = 0;
	if (protocol >= PROTOCOL_NT1) {
		if (wct != 0x11)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		sv.security_mode = w[2];
		server_max_mux = le16(w + 3);
		server_max_xmit = le32(w + 7);
		sv.session_key = le32(w + 15);
		server_capabilities = le32(w + 19);
		sv.system_time = le64(w + 23);
		sv.time_zone = int16_t(le16(w + 31)) * 60;
		uint8_t key_len = w[33];
		if (server_capabilities & 0x00000001) {
			sv.readbraw = true;
			sv.writebraw = true;
		}
		if (server_capabilities & 0x00000100)
			sv.lockread = true;
		if (server_capabilities & 0x80000000) {
			if (num_bytes < 16)
				return NT_STATUS_INVALID_NETWORK_RESPONSE;
			DATA_BLOB g = data_blob_const(bytes, 16);
			status = GUID_from_data_blob(&g, &sv.guid);
			if (!NT_STATUS_IS_OK(status))
				return status;
			hpool_free(sv.gss_blob.data);
			sv.gss_blob = data_blob_null;
			if (num_bytes > 16) {
				sv.gss_blob = data_blob_hpool_named(conn, bytes + 16, num_bytes - 16, "gss blob");
				if (sv.gss_blob.data == nullptr)
					return NT_STATUS_NO_MEMORY;
			}
		} else {
			if (key_len > num_bytes || (key_len != 0 && key_len != 8))
				return NT_STATUS_INVALID_NETWORK_RESPONSE;
			if (key_len == 8)
				memcpy(sv.challenge, bytes, 8);
			const uint8_t *p = bytes + key_len;
			size_t left = num_bytes - key_len;
			if (left != 0) {
				ssize_t n = pull_utf16(conn, p, left, &sv.workgroup);
				if (n < 0)
					return map_nt_error_from_unix(errno);
				p += n;
				left -= size_t(n);
			}
			if (left != 0) {
				ssize_t n = pull_utf16(conn, p, left, &sv.name);
				if (n < 0)
					return map_nt_error_from_unix(errno);
			}
		}
		bool server_allowed = false;
		const char *server_signing = "not supported";
		const char *client_signing = "disabled";
		if (conn->allow_signing)
			client_signing = "allowed";
		if (conn->mandatory_signing)
			client_signing = "required";
		if (sv.security_mode & 0x04) {
			server_signing = "supported";
			server_allowed = true;
		} else if (conn->mandatory_signing) {
			// Some servers require signing without announcing it.
			server_signing = "not announced";
			server_allowed = true;
		}
		bool server_mandatory = false;
		if (sv.security_mode & 0x08) {
			server_signing = "required";
			server_mandatory = true;
		}
		if (!smb_signing_set_negotiated(conn->smb1.signing, server_allowed, server_mandatory)) {
			DEBUG(1, ("cli_negprot: SMB signing is required, but client[%s] and server[%s] mismatch\n",
			          client_signing, server_signing));
			return NT_STATUS_ACCESS_DENIED;
		}
	} else if (protocol >= PROTOCOL_LANMAN1) {
		if (wct != 0x0D)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		sv.security_mode = le16(w + 2);
		server_max_xmit = le16(w + 4);
		server_max_mux = le16(w + 6);
		uint16_t raw = le16(w + 10);
		sv.readbraw = (raw & 0x1) != 0;
		sv.writebraw = (raw & 0x2) != 0;
		sv.session_key = le32(w + 12);
		sv.time_zone = int16_t(le16(w + 20)) * 60;
		time_t t = pull_dos_date(w + 16, sv.time_zone);
		unix_to_nt_time(&sv.system_time, t);
		uint8_t key_len = w[22];
		if (key_len > num_bytes || (key_len != 0 && key_len != 8))
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		if (key_len == 8)
			memcpy(sv.challenge, bytes, 8);
		size_t left = num_bytes - key_len;
		if (left != 0) {
			const uint8_t *p = bytes + key_len;
			size_t n = strnlen(reinterpret_cast<const char *>(p), left);
			char *s = nullptr;
			size_t converted;
			if (!convert_string_hpool(conn, CHARSET_DOS, CHARSET_UNIX, p, n, &s, &converted))
				return map_nt_error_from_unix(errno);
			sv.workgroup = s;
		}
	} else {
		sv.time_zone = get_time_zone(time(nullptr));
		server_max_xmit = 1024;
		server_max_mux = 1;
	}
	if (server_max_xmit < 1024 || server_max_mux < 1)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;

	uint32_t client_capabilities = conn->smb1.client.capabilities;
	uint32_t capabilities = client_capabilities & 0x20000000;
	capabilities |= client_capabilities & server_capabilities & 0x800000D4;
	capabilities |= server_capabilities & 0x0081F32B;
	sv.capabilities = server_capabilities;
	sv.max_xmit = server_max_xmit;
	sv.max_mux = server_max_mux;
	conn->smb1.capabilities = capabilities;
	conn->smb1.max_xmit =
	        conn->smb1.client.max_xmit < server_max_xmit ? conn->smb1.client.max_xmit : server_max_xmit;
	conn->protocol = protocol;
	KORVI_ASSERT(conn->smb1.max_xmit <= server_max_xmit);
	hpool_free(recv_iov);
	return NT_STATUS_OK;
}

void negprot_smb1_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smbXcli_negprot_state);
	NTSTATUS status = negprot_smb1_parse(state, subreq);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

// Reads the SMB2 negotiate reply into conn->smb2.server and sets
// conn->protocol. *again is set (with OK) when the server answered the
// SMB1 negotiate with the wildcard dialect: conn->protocol is still unset
// and min protocol is raised to 2.02, and the caller sends the SMB2
// negotiate next. From 3.1.1 on it checks the contexts the reply must
// carry and starts the preauth hash with the request and the reply; as
// with SMB1, a failure leaves what was read in conn and fails the
// negotiate. Fails with INVALID_NETWORK_RESPONSE on any reply that does
// not fit what was offered.
NTSTATUS negprot_smb2_parse(smbXcli_negprot_state *state, kloop_req *subreq, bool *again)
{
	*again = false;
	static const struct smb2cli_expected_reply expected[] = {{NT_STATUS_OK, 0x41}};
	struct iovec *iov = nullptr;
	NTSTATUS status = smb2cli_req_recv(subreq, state, &iov, expected, 1);
	if (!NT_STATUS_IS_OK(status))
		return status;
	// (the connection only now: a failure may be its release)
	smbXcli_conn *conn = state->conn;
	if (conn->protocol != PROTOCOL_NONE)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	const uint8_t *body = static_cast<const uint8_t *>(iov[1].iov_base);
	const uint8_t *dyn = static_cast<const uint8_t *>(iov[2].iov_base);
	size_t dyn_len = iov[2].iov_len;
	uint16_t security_mode = le16(body + 2);
	uint16_t dialect_revision = le16(body + 4);
	enum protocol_types protocol = PROTOCOL_NONE;
	for (const auto &d : smb2cli_prots) {
		if (offered(conn, d.proto) && d.dialect == dialect_revision) {
			protocol = d.proto;
			break;
		}
	}
	if (protocol == PROTOCOL_NONE) {
		if (conn->min_protocol >= PROTOCOL_SMB2_02 || dialect_revision != 0x02FF)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		conn->min_protocol = PROTOCOL_SMB2_02;
		*again = true;
		return NT_STATUS_OK;
	}
	conn->protocol = protocol;
	auto &sv = conn->smb2.server;
	sv.security_mode = security_mode;
	uint16_t ctx_count = 0;
	if (protocol >= PROTOCOL_SMB3_10)
		ctx_count = le16(body + 6);
	DATA_BLOB g = data_blob_const(body + 8, 16);
	status = GUID_from_data_blob(&g, &sv.guid);
	if (!NT_STATUS_IS_OK(status))
		return status;
	sv.capabilities = le32(body + 24);
	sv.max_trans_size = le32(body + 28);
	sv.max_read_size = le32(body + 32);
	sv.max_write_size = le32(body + 36);
	sv.system_time = le64(body + 40);
	sv.start_time = le64(body + 48);
	uint16_t sec_ofs = le16(body + 56);
	uint16_t sec_len = le16(body + 58);
	uint32_t ctx_ofs = le32(body + 60);
	if (sec_ofs != SMB2_HDR_BODY + iov[1].iov_len || sec_len > dyn_len)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	hpool_free(sv.gss_blob.data);
	sv.gss_blob = data_blob_null;
	if (sec_len != 0) {
		sv.gss_blob = data_blob_hpool_named(conn, dyn, sec_len, "gss blob");
		if (sv.gss_blob.data == nullptr)
			return NT_STATUS_NO_MEMORY;
	}
	if (protocol < PROTOCOL_SMB3_10) {
		if (sv.capabilities & SMB2_CAP_ENCRYPTION)
			sv.cipher = SMB2_ENCRYPTION_AES128_CCM;
		return NT_STATUS_OK;
	}
	if (sv.capabilities & SMB2_CAP_ENCRYPTION)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	if (ctx_ofs < sec_ofs)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	size_t rel = ctx_ofs - sec_ofs;
	if (rel > dyn_len || rel < sec_len)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	struct smb2_negotiate_contexts c = {0, nullptr};
	status = smb2_negotiate_context_parse(state, data_blob_const(dyn + rel, dyn_len - rel), &c);
	if (!NT_STATUS_IS_OK(status))
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	if (c.num_contexts != ctx_count)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	struct smb2_negotiate_context *pc = smb2_negotiate_context_find(&c, SMB2_PREAUTH_INTEGRITY_CAPABILITIES);
	if (pc == nullptr || pc->data.length < 6)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	uint16_t hash_count = le16(pc->data.data);
	uint16_t salt_len = le16(pc->data.data + 2);
	uint16_t hash_alg = le16(pc->data.data + 4);
	if (hash_count != 1 || pc->data.length != 6 + size_t(salt_len) || hash_alg != SMB2_PREAUTH_INTEGRITY_SHA512)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	struct smb2_negotiate_context *ec = smb2_negotiate_context_find(&c, SMB2_ENCRYPTION_CAPABILITIES);
	if (ec != nullptr) {
		if (ec->data.length < 2)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		uint16_t cipher_count = le16(ec->data.data);
		if (cipher_count > 1 || ec->data.length != 2 + 2 * size_t(cipher_count))
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		if (cipher_count == 1) {
			uint16_t cipher = le16(ec->data.data + 2);
			if (cipher == SMB2_ENCRYPTION_AES128_CCM || cipher == SMB2_ENCRYPTION_AES128_GCM)
				sv.cipher = cipher;
		}
	}
	struct iovec sent[3];
	status = smb2cli_req_get_sent_iov(subreq, sent);
	if (!NT_STATUS_IS_OK(status))
		return status;
	preauth_update(conn->smb2.preauth_sha512, sent, 3);
	preauth_update(conn->smb2.preauth_sha512, iov, 3);
	return NT_STATUS_OK;
}

void negprot_smb2_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smbXcli_negprot_state);
	bool again = false;
	NTSTATUS status = negprot_smb2_parse(state, subreq, &again);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (again) {
		kloop_req *next = negprot_smb2_request(state);
		if (kloop_req_nomem(next, req))
			return;
		kloop_req_set_callback(next, negprot_smb2_done, req);
		return;
	}
	kloop_req_done(req);
}

// Completion of the SMB1 negotiate before the dispatcher has seen which
// protocol answers: only failures (timeout, disconnect) can arrive here.
void negprot_invalid_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	NTSTATUS status = kloop_req_simple_recv_ntstatus(subreq);
	hpool_free(subreq);
	if (NT_STATUS_IS_OK(status))
		status = NT_STATUS_INTERNAL_ERROR;
	kloop_req_nterror(req, status);
}

// The dispatcher while an SMB1 negotiate that also offers SMB2 waits: the
// first reply decides the protocol. It installs that protocol's dispatcher
// for good, moves the one pending request over to it (for SMB2: its reply
// vector and its key, message id 0) and hands it the reply. Anything but
// exactly one pending request is a bug of the caller (INTERNAL_ERROR).
NTSTATUS negprot_dispatch_incoming(smbXcli_conn *conn, HPOOL_CTX *tmp_mem, uint8_t *inbuf)
{
	if (conn->num_pending != 1)
		return NT_STATUS_INTERNAL_ERROR;
	kloop_req *subreq = pending_first(conn);
	auto *substate = kloop_req_data(subreq, struct smbXcli_req_state);
	auto *req = static_cast<kloop_req *>(kloop_req_callback_data_void(subreq));
	size_t len = smb_len_17(inbuf);
	if (len < 4 || hpool_get_size(inbuf) < 8)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	if (inbuf[4] == 0xFF && inbuf[5] == 'S' && inbuf[6] == 'M' && inbuf[7] == 'B') {
		kloop_req_set_callback(subreq, negprot_smb1_done, req);
		conn->dispatch_incoming = smb1cli_conn_dispatch_incoming;
		return conn->dispatch_incoming(conn, tmp_mem, inbuf);
	}
	if (inbuf[4] == 0xFE && inbuf[5] == 'S' && inbuf[6] == 'M' && inbuf[7] == 'B') {
		if (substate->smb2.recv_iov == nullptr) {
			substate->smb2.recv_iov = substate->smb1.recv_iov;
			substate->smb1.recv_iov = nullptr;
		}
		// Message id 0 and the initial credit count as used; the reply
		// grants the credits the connection starts with.
		conn->smb2.mid = 1;
		conn->smb2.cur_credits = 0;
		// The SMB1 negotiate went out under message id 0, as all of its
		// header past the SMB1 part is zero: found by it from now on.
		pending_rekey_smb2(subreq);
		kloop_req_set_callback(subreq, negprot_smb2_done, req);
		conn->dispatch_incoming = smb2cli_conn_dispatch_reply;
		return conn->dispatch_incoming(conn, tmp_mem, inbuf);
	}
	DEBUG(10, ("Got non-SMB PDU\n"));
	return NT_STATUS_INVALID_NETWORK_RESPONSE;
}

} // namespace

struct kloop_req *smbXcli_negprot_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                       uint32_t timeout_msec, enum protocol_types min_protocol,
                                       enum protocol_types max_protocol) noexcept
{
	smbXcli_negprot_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smbXcli_negprot_state);
	if (req == nullptr)
		return nullptr;
	state->conn = conn;
	state->ev = ev;
	state->timeout_msec = timeout_msec;
	if (min_protocol == PROTOCOL_NONE || max_protocol == PROTOCOL_NONE || min_protocol > max_protocol) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	if (conn == nullptr)
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	// A negotiate resets the protocol and the dispatcher that the requests
	// already waiting (a second negotiate among them) are answered through.
	if (conn->num_pending != 0)
		return nterror_posted(req, ev, NT_STATUS_INVALID_DEVICE_STATE, __location__);
	conn->min_protocol = min_protocol;
	conn->max_protocol = max_protocol;
	conn->protocol = PROTOCOL_NONE;
	kloop_req *subreq;
	if (max_protocol < PROTOCOL_SMB2_02) {
		conn->dispatch_incoming = smb1cli_conn_dispatch_incoming;
		subreq = negprot_smb1_request(state);
		if (kloop_req_nomem(subreq, req))
			return kloop_req_post(req, ev);
		kloop_req_set_callback(subreq, negprot_smb1_done, req);
		return req;
	}
	if (min_protocol >= PROTOCOL_SMB2_02) {
		conn->dispatch_incoming = smb2cli_conn_dispatch_reply;
		conn->smb2.max_credits = 31;
		subreq = negprot_smb2_request(state);
		if (kloop_req_nomem(subreq, req))
			return kloop_req_post(req, ev);
		kloop_req_set_callback(subreq, negprot_smb2_done, req);
		return req;
	}
	conn->dispatch_incoming = negprot_dispatch_incoming;
	subreq = negprot_smb1_request(state);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, negprot_invalid_done, req);
	return req;
}

NTSTATUS smbXcli_negprot_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS smbXcli_negprot(struct smbXcli_conn *conn, uint32_t timeout_msec, enum protocol_types min_protocol,
                         enum protocol_types max_protocol) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER_MIX,
	        [&](HPOOL_CTX *mem_ctx, kloop_context *ev) {
		        return smbXcli_negprot_send(mem_ctx, ev, conn, timeout_msec, min_protocol, max_protocol);
	        },
	        smbXcli_negprot_recv);
}

// ---- validate negotiate ----

namespace {

struct smb2cli_validate_negotiate_info_state {
	// unwatched: read once a reply came, which the connection's release fails first
	smbXcli_conn *conn;
	DATA_BLOB in_input_buffer;
	DATA_BLOB in_output_buffer;
	DATA_BLOB out_input_buffer;
	DATA_BLOB out_output_buffer;
	uint16_t dialect;
};

// Compares the server's answer to the validate-negotiate ioctl with what
// the negotiate recorded in conn: any difference is a downgrade by someone
// on the path (ACCESS_DENIED). A server that does not know the ioctl
// passes, since its signed refusal cannot be forged either.
void validate_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb2cli_validate_negotiate_info_state);
	smbXcli_conn *conn = state->conn;
	NTSTATUS status = smb2cli_ioctl_recv(subreq, state, &state->out_input_buffer, &state->out_output_buffer);
	hpool_free(subreq);
	if (NT_STATUS_EQUAL(status, NT_STATUS_FILE_CLOSED) ||
	    NT_STATUS_EQUAL(status, NT_STATUS_INVALID_DEVICE_REQUEST) ||
	    NT_STATUS_EQUAL(status, NT_STATUS_FS_DRIVER_REQUIRED) || NT_STATUS_EQUAL(status, NT_STATUS_NOT_SUPPORTED)) {
		// The server does not know the check (the kernel server answers
		// NOT_SUPPORTED at 2.1). These replies passed the dispatcher's
		// signature check, so no one on the path can forge them.
		kloop_req_done(req);
		return;
	}
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (state->out_output_buffer.length != 24) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	const uint8_t *p = state->out_output_buffer.data;
	struct GUID guid;
	DATA_BLOB g = data_blob_const(p + 4, 16);
	status = GUID_from_data_blob(&g, &guid);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	uint32_t caps = le32(p);
	uint8_t security_mode = p[20];
	uint16_t dialect = le16(p + 22);
	if (caps != conn->smb2.server.capabilities || !GUID_equal(&guid, &conn->smb2.server.guid) ||
	    security_mode != (conn->smb2.server.security_mode & 0xff) || dialect != state->dialect) {
		kloop_req_nterror(req, NT_STATUS_ACCESS_DENIED);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *smb2cli_validate_negotiate_info_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                       struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                       struct smbXcli_session *session,
                                                       struct smbXcli_tcon *tcon) noexcept
{
	smb2cli_validate_negotiate_info_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_validate_negotiate_info_state);
	if (req == nullptr)
		return nullptr;
	state->conn = conn;
	size_t count = 0;
	uint8_t buf[24 + 2 * 8] = {};
	if (conn->max_protocol >= PROTOCOL_SMB2_22)
		put_le32(buf, conn->smb2.client.capabilities);
	if (conn->max_protocol >= PROTOCOL_SMB2_10) {
		DATA_BLOB guid;
		if (!NT_STATUS_IS_OK(GUID_to_ndr_blob(&conn->smb2.client.guid, state, &guid)) || guid.length != 16) {
			return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
		}
		memcpy(buf + 4, guid.data, 16);
	}
	if (conn->min_protocol >= PROTOCOL_SMB2_02)
		buf[20] = conn->smb2.client.security_mode & 0xff;
	for (const auto &d : smb2cli_prots) {
		if (!offered(conn, d.proto))
			continue;
		put_le16(buf + 24 + 2 * count, d.dialect);
		count++;
		if (d.proto == conn->protocol)
			state->dialect = d.dialect;
	}
	// At most the entries of the fixed dialect table, which buf holds.
	KORVI_BOUND(count <= 8);
	put_le16(buf + 22, uint16_t(count));
	state->in_input_buffer = data_blob_hpool_named(state, buf, 24 + 2 * count, "validate negotiate");
	if (kloop_req_nomem(state->in_input_buffer.data, req))
		return kloop_req_post(req, ev);
	bool was_signing = smb2cli_tcon_is_signing_on(tcon);
	smb2cli_tcon_should_sign(tcon, true);
	kloop_req *subreq = smb2cli_ioctl_send(state, ev, conn, timeout_msec, session, tcon, UINT64_MAX, UINT64_MAX,
	                                       0x00140204, 0, &state->in_input_buffer, 24, nullptr, 0x00000001);
	smb2cli_tcon_should_sign(tcon, was_signing);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, validate_done, req);
	return req;
}

NTSTATUS smb2cli_validate_negotiate_info_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}
