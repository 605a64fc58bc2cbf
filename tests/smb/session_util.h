// An NTLMSSP session setup over SMB2 driven by the generic security layer,
// for the tests and benchmarks against real servers.
#pragma once

#include <korvi/credentials.h>
#include <korvi/gensec.h>
#include <korvi/param.h>
#include <korvi/smb2cli.h>
#include <korvi/status.h>

namespace korvi::smb::test {

struct ntlm_login {
	NTSTATUS status = NT_STATUS_INTERNAL_ERROR;
	smbXcli_session *session = nullptr;
};

// Logs on user/password (an empty user is an anonymous logon).
inline ntlm_login smb2_ntlm_login(HPOOL_CTX *mem, smbXcli_conn *conn, const char *user, const char *password)
{
	ntlm_login out;
	struct loadparm_context *lp = loadparm_init(mem);
	struct gensec_settings *settings = lpcfg_gensec_settings(mem, lp);
	gensec_init();
	struct gensec_security *g = nullptr;
	out.status = gensec_client_start(mem, &g, settings);
	if (!NT_STATUS_IS_OK(out.status))
		return out;
	struct cli_credentials *c = cli_credentials_init(mem);
	cli_credentials_set_username(c, user, OBTAINED_SPECIFIED);
	cli_credentials_set_domain(c, "", OBTAINED_SPECIFIED);
	cli_credentials_set_password(c, password, OBTAINED_SPECIFIED);
	cli_credentials_set_workstation(c, "KORVI", OBTAINED_SPECIFIED);
	gensec_set_credentials(g, c);
	gensec_set_target_hostname(g, "127.0.0.1");
	gensec_set_target_service(g, "cifs");
	gensec_want_feature(g, GENSEC_FEATURE_SESSION_KEY);
	out.status = gensec_start_mech_by_oid(g, GENSEC_OID_NTLMSSP);
	if (!NT_STATUS_IS_OK(out.status))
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

} // namespace korvi::smb::test
