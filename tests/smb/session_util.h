// An NTLMSSP session setup over SMB2 driven by the generic security layer,
// for the tests and benchmarks against real servers.
#pragma once

#include <korvi/credentials.h>
#include <korvi/gensec.h>
#include <korvi/param.h>
#include <korvi/smb2cli.h>
#include <korvi/status.h>

#include <string>
#include <vector>

#include "smb/wire.h"

namespace korvi::smb::test {

struct ntlm_login {
	NTSTATUS status = NT_STATUS_INTERNAL_ERROR;
	smbXcli_session *session = nullptr;
};

// An NTLMSSP client context for user/password; null when it cannot start.
inline struct gensec_security *ntlm_client(HPOOL_CTX *mem, const char *user, const char *password)
{
	struct loadparm_context *lp = loadparm_init(mem);
	struct gensec_settings *settings = lpcfg_gensec_settings(mem, lp);
	gensec_init();
	struct gensec_security *g = nullptr;
	if (!NT_STATUS_IS_OK(gensec_client_start(mem, &g, settings)))
		return nullptr;
	struct cli_credentials *c = cli_credentials_init(mem);
	cli_credentials_set_username(c, user, OBTAINED_SPECIFIED);
	cli_credentials_set_domain(c, "", OBTAINED_SPECIFIED);
	cli_credentials_set_password(c, password, OBTAINED_SPECIFIED);
	cli_credentials_set_workstation(c, "KORVI", OBTAINED_SPECIFIED);
	gensec_set_credentials(g, c);
	gensec_set_target_hostname(g, "127.0.0.1");
	gensec_set_target_service(g, "cifs");
	gensec_want_feature(g, GENSEC_FEATURE_SESSION_KEY);
	if (!NT_STATUS_IS_OK(gensec_start_mech_by_oid(g, GENSEC_OID_NTLMSSP)))
		return nullptr;
	return g;
}

// Logs on user/password (an empty user is an anonymous logon).
inline ntlm_login smb2_ntlm_login(HPOOL_CTX *mem, smbXcli_conn *conn, const char *user, const char *password)
{
	ntlm_login out;
	struct gensec_security *g = ntlm_client(mem, user, password);
	if (g == nullptr)
		return out;
	out.session = smbXcli_session_create(mem, conn);
	DATA_BLOB in = data_blob_null;
	NTSTATUS gst = NT_STATUS_MORE_PROCESSING_REQUIRED;
	for (int round = 0; round < 4; round++) {
		DATA_BLOB token = data_blob_null;
		if (NT_STATUS_EQUAL(gst, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
			gst = gensec_update(g, mem, in, &token);
			if (!NT_STATUS_IS_OK(gst) && !NT_STATUS_EQUAL(gst, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
				out.status = gst;
				return out;
			}
		}
		kloop_context *ev = korvi_kloop_context_init(mem);
		kloop_req *req = smb2cli_session_setup_send(mem, ev, conn, 10000, out.session, 0, 0, 0, 0, &token);
		if (req == nullptr || !kloop_req_poll(req, ev)) {
			out.status = NT_STATUS_INTERNAL_ERROR;
			return out;
		}
		struct iovec *recv_iov = nullptr;
		NTSTATUS st = smb2cli_session_setup_recv(req, mem, &recv_iov, &in);
		if (NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
			continue;
		if (!NT_STATUS_IS_OK(st)) {
			out.status = st;
			return out;
		}
		DATA_BLOB key = data_blob_null;
		out.status = gensec_session_key(g, mem, &key);
		if (NT_STATUS_IS_OK(out.status) || user[0] != '\0')
			out.status = smb2cli_session_set_session_key(out.session, key, recv_iov);
		else
			out.status = NT_STATUS_OK;
		return out;
	}
	out.status = NT_STATUS_INTERNAL_ERROR;
	return out;
}

// One round of an SMB1 extended-security session setup carrying the next
// NTLMSSP token; *in becomes the server's token.
inline NTSTATUS smb1_setup_round(HPOOL_CTX *mem, kloop_context *ev, smbXcli_conn *conn, smbXcli_session *session,
                                 struct gensec_security *g, DATA_BLOB *in)
{
	DATA_BLOB token = data_blob_null;
	NTSTATUS gst = gensec_update(g, mem, *in, &token);
	if (!NT_STATUS_IS_OK(gst) && !NT_STATUS_EQUAL(gst, NT_STATUS_MORE_PROCESSING_REQUIRED))
		return gst;
	uint8_t w[24] = {};
	w[0] = 0xFF;
	put_le16(w + 4, 0xFFFF);
	put_le16(w + 6, 2);
	put_le16(w + 8, 1);
	put_le16(w + 14, uint16_t(token.length));
	put_le32(w + 20, 0x800000D4);
	std::vector<uint8_t> bytes(token.data, token.data + token.length);
	bytes.resize(bytes.size() + 5, 0); // pad and two empty UTF-16 strings
	kloop_req *req = smb1cli_req_send(mem, ev, conn, 0x73, 0, 0, 0, 0, 10000, 1, nullptr, session, 12,
	                                  reinterpret_cast<uint16_t *>(w), uint32_t(bytes.size()), bytes.data());
	if (req == nullptr || !kloop_req_poll(req, ev))
		return NT_STATUS_INTERNAL_ERROR;
	uint8_t *hdr = nullptr, *rbytes = nullptr;
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t num_bytes = 0;
	NTSTATUS st = smb1cli_req_recv(req, mem, nullptr, &hdr, &wct, &vwv, nullptr, &num_bytes, &rbytes, nullptr,
	                               nullptr, nullptr, 0);
	if (!NT_STATUS_IS_OK(st) && !NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
		return st;
	if (wct < 4)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	smb1cli_session_set_id(session, le16(hdr + 28));
	uint16_t blob_len = le16(reinterpret_cast<uint8_t *>(vwv) + 6);
	*in = data_blob_const(rbytes, blob_len < num_bytes ? blob_len : num_bytes);
	return st;
}

// An SMB1 NTLMSSP logon (extended security session setup) built from the
// request engine directly, on `session` or on a new one.
inline ntlm_login smb1_ntlm_login(HPOOL_CTX *mem, kloop_context *ev, smbXcli_conn *conn, const char *user,
                                  const char *password, smbXcli_session *session = nullptr)
{
	ntlm_login out;
	struct gensec_security *g = ntlm_client(mem, user, password);
	if (g == nullptr)
		return out;
	out.session = session != nullptr ? session : smbXcli_session_create(mem, conn);
	DATA_BLOB in = data_blob_null;
	out.status = smb1_setup_round(mem, ev, conn, out.session, g, &in);
	if (NT_STATUS_EQUAL(out.status, NT_STATUS_MORE_PROCESSING_REQUIRED))
		out.status = smb1_setup_round(mem, ev, conn, out.session, g, &in);
	return out;
}

// An SMB1 TREE_CONNECT_ANDX to unc; the tree connection, or null.
inline smbXcli_tcon *smb1_tree_connect(HPOOL_CTX *mem, kloop_context *ev, smbXcli_conn *conn, smbXcli_session *session,
                                       const std::string &unc, NTSTATUS *pstatus)
{
	uint8_t w[8] = {};
	w[0] = 0xFF;
	put_le16(w + 6, 1);
	std::vector<uint8_t> bytes = {0};
	// The path starts at an even offset: password byte, then UTF-16.
	for (char ch : unc) {
		bytes.push_back(uint8_t(ch));
		bytes.push_back(0);
	}
	bytes.insert(bytes.end(), {0, 0});
	for (char ch : std::string("?????"))
		bytes.push_back(uint8_t(ch));
	bytes.push_back(0);
	kloop_req *req = smb1cli_req_send(mem, ev, conn, 0x75, 0, 0, 0, 0, 10000, 1, nullptr, session, 4,
	                                  reinterpret_cast<uint16_t *>(w), uint32_t(bytes.size()), bytes.data());
	*pstatus = NT_STATUS_INTERNAL_ERROR;
	if (req == nullptr || !kloop_req_poll(req, ev))
		return nullptr;
	uint8_t *hdr = nullptr;
	*pstatus = smb1cli_req_recv(req, mem, nullptr, &hdr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	                            nullptr, nullptr, 0);
	if (!NT_STATUS_IS_OK(*pstatus))
		return nullptr;
	smbXcli_tcon *tcon = smbXcli_tcon_create(mem);
	smb1cli_tcon_set_id(tcon, le16(hdr + 24));
	return tcon;
}

} // namespace korvi::smb::test
