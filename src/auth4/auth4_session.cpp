// Session information from user information: the token with the
// well-known and local groups, the Unix identity, the form handed between
// processes, and the fixed SYSTEM, anonymous and administrator sessions.

#include "auth4/auth4_internal.h"
#include "os/assert.h"

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_idmap.h>
#include <korvi/nssgated.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/util_string.h>

#include <cstring>

namespace korvi::auth4 {

constinit hook<NTSTATUS(struct kloop_context *ev, struct id_map *ids, uint32_t count)> sids_to_xids;

int wipe_chunk(void *p) noexcept
{
	memset(p, 0, hpool_get_size(p));
	return 0;
}

DATA_BLOB key_copy(HPOOL_CTX *mem_ctx, const DATA_BLOB *key) noexcept
{
	if (key->length == 0) {
		return data_blob_null;
	}
	DATA_BLOB b = data_blob_hpool_named(mem_ctx, key->data, key->length, "session key");
	if (b.data != nullptr) {
		hpool_set_destructor(b.data, wipe_chunk);
	}
	return b;
}

DATA_BLOB key_take(HPOOL_CTX *mem_ctx, DATA_BLOB *key) noexcept
{
	DATA_BLOB b = data_blob_null;
	if (key->length != 0 && key->data != nullptr) {
		b.data = hpool_steal(mem_ctx, key->data);
		b.length = key->length;
		hpool_set_name_const(b.data, "session key");
		hpool_set_destructor(b.data, wipe_chunk);
	} else {
		data_blob_free(key);
	}
	*key = data_blob_null;
	return b;
}

} // namespace korvi::auth4

namespace {

using korvi::auth4::key_copy;

const char *nz(const char *s) noexcept
{
	return s != nullptr ? s : "";
}

bool append_sid(HPOOL_CTX *mem_ctx, struct dom_sid **sids, uint32_t *num, const char *text) noexcept
{
	struct dom_sid sid;
	if (!dom_sid_parse(text, &sid)) {
		return false;
	}
	// the count is a 32-bit word
	if (*num >= UINT32_MAX) {
		return false;
	}
	struct dom_sid *grown = hpool_realloc_array(mem_ctx, *sids, struct dom_sid, (size_t)*num + 1);
	if (grown == nullptr) {
		return false;
	}
	grown[*num] = sid;
	*sids = grown;
	(*num)++;
	return true;
}

// The well-known user infos: fixed names, two all-zero keys, the given
// logon server.
NTSTATUS fixed_user_info(HPOOL_CTX *mem_ctx, const char *netbios_name, const char *account, const char *domain,
                         const char *full_name, bool authenticated, struct auth_user_info_dc **out) noexcept
{
	struct auth_user_info_dc *dc = hpool_zero(mem_ctx, struct auth_user_info_dc);
	if (dc == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	static const uint8_t zero[16] = {};
	DATA_BLOB z = data_blob_const(zero, 16);
	dc->user_session_key = data_blob_hpool_named(dc, z.data, 16, "session key");
	dc->lm_session_key = data_blob_hpool_named(dc, z.data, 16, "session key");
	struct auth_user_info *info = dc->info = hpool_zero(dc, struct auth_user_info);
	if (info == nullptr || dc->user_session_key.data == nullptr || dc->lm_session_key.data == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	info->account_name = hpool_strdup(info, account);
	info->domain_name = hpool_strdup(info, domain);
	info->full_name = hpool_strdup(info, full_name);
	info->logon_script = hpool_strdup(info, "");
	info->profile_path = hpool_strdup(info, "");
	info->home_directory = hpool_strdup(info, "");
	info->home_drive = hpool_strdup(info, "");
	info->logon_server = hpool_strdup(info, nz(netbios_name));
	info->acct_flags = 0x10; // ACB_NORMAL
	info->authenticated = authenticated;
	if (info->account_name == nullptr || info->domain_name == nullptr || info->full_name == nullptr ||
	    info->logon_script == nullptr || info->profile_path == nullptr || info->home_directory == nullptr ||
	    info->home_drive == nullptr || info->logon_server == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	*out = dc;
	return NT_STATUS_OK;
}

NTSTATUS one_sid_user_info(HPOOL_CTX *mem_ctx, const char *netbios_name, const char *sid, const char *account,
                           const char *full_name, bool authenticated, struct auth_user_info_dc **out) noexcept
{
	struct auth_user_info_dc *dc = nullptr;
	NTSTATUS status =
	        fixed_user_info(mem_ctx, netbios_name, account, "NT AUTHORITY", full_name, authenticated, &dc);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	if (!append_sid(dc, &dc->sids, &dc->num_sids, sid)) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	*out = dc;
	return NT_STATUS_OK;
}

int refuse_free(struct auth_session_info *) noexcept
{
	return -1;
}

struct auth_session_info *g_system_session = nullptr;

// Logs the unmappable SID and the whole token.
NTSTATUS bad_sid(const char *fmt_prefix, const struct dom_sid *sid, int64_t index, int type,
                 const struct security_token *token) noexcept
{
	char buf[192];
	dom_sid_string_buf(sid, buf, sizeof(buf));
	if (index < 0) {
		DEBUG(0,
		      ("Unable to convert %s SID (%s) in user token to a %s.  Conversion was returned as type %d, full "
		       "token:\n",
		       fmt_prefix, buf, strcmp(fmt_prefix, "first") == 0 ? "UID" : "GID", type));
	} else {
		DEBUG(0, ("Unable to convert SID (%s) at index %lld in user token to a GID.  Conversion was returned as "
		          "type "
		          "%d, full token:\n",
		          buf, (long long)index, type));
	}
	security_token_debug(DBGC_CLASS, 0, token);
	return NT_STATUS_INVALID_SID;
}

} // namespace

KORVI_BEGIN_DECLS

KORVI_EXPORT NTSTATUS auth_generate_session_info(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                 struct vrx_context *sam_ctx,
                                                 const struct auth_user_info_dc *user_info_dc,
                                                 uint32_t session_info_flags,
                                                 struct auth_session_info **session_info) noexcept
{
	if (user_info_dc == nullptr || session_info == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct auth_session_info *si = hpool_zero(tmp, struct auth_session_info);
	if (si == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	if (user_info_dc->info != nullptr) {
		struct auth_user_info *info = user_info_dc->info;
		si->info = hpool_reference(si, info);
		if (si->info == nullptr) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
	}
	si->vexmark = hpool_zero(si, struct auth_user_info_vexmark);
	if (si->vexmark == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	si->vexmark->num_dc_sids = user_info_dc->num_sids;
	if (user_info_dc->sids != nullptr) {
		struct dom_sid *dc_sids = user_info_dc->sids;
		si->vexmark->dc_sids = hpool_reference(si->vexmark, dc_sids);
		if (si->vexmark->dc_sids == nullptr) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
	}
	si->session_key = key_copy(si, &user_info_dc->user_session_key);
	if (user_info_dc->user_session_key.length != 0 && si->session_key.data == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}

	// The token's 32-bit count takes up to three more.
	uint32_t num = user_info_dc->num_sids;
	if (num > UINT32_MAX - 3) {
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct dom_sid *sids = hpool_array(tmp, struct dom_sid, num + 3);
	if (sids == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	if (num != 0) {
		memcpy(sids, user_info_dc->sids, num * sizeof(*sids));
	}
	if ((session_info_flags & SESSION_INFO_DEFAULT_GROUPS) != 0) {
		dom_sid_parse("S-1-1-0", &sids[num++]);
		dom_sid_parse("S-1-5-2", &sids[num++]);
	}
	if ((session_info_flags & SESSION_INFO_AUTHENTICATED) != 0) {
		dom_sid_parse("S-1-5-11", &sids[num++]);
	}

	struct dom_sid anon, system;
	dom_sid_parse("S-1-5-7", &anon);
	dom_sid_parse("S-1-5-18", &system);
	bool skip_local =
	        sam_ctx == nullptr || num == 0 || dom_sid_equal(&sids[0], &anon) || dom_sid_equal(&sids[0], &system);
	if (!skip_local) {
		char *filter = hpool_asprintf(tmp, "(&(objectClass=group)(groupType:1.2.840.113556.1.4.803:=%u))", 1u);
		if (filter == nullptr) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
		// The list grows while it is walked: groups found join the walk.
		for (uint32_t i = 0; i < num; i++) {
			char buf[192];
			dom_sid_string_buf(&sids[i], buf, sizeof(buf));
			char *dn = hpool_asprintf(tmp, "<SID=%s>", buf);
			if (dn == nullptr) {
				hpool_free(tmp);
				return NT_STATUS_NO_MEMORY;
			}
			NTSTATUS status =
			        korvi::auth4::expand_nested_groups(sam_ctx, dn, true, filter, tmp, &sids, &num);
			if (!NT_STATUS_IS_OK(status)) {
				hpool_free(tmp);
				return status;
			}
		}
	}

	NTSTATUS status = korvi::auth4::token_create(si, lp_ctx, num, sids, session_info_flags, &si->security_token);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		return status;
	}
	si->credentials = nullptr;
	*session_info = hpool_steal(mem_ctx, si);
	hpool_free(tmp);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS security_token_to_unix_token(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct security_token *token,
                                                   struct security_unix_token **sec) noexcept
{
	if (token == nullptr || sec == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (token->num_sids < 2) {
		return NT_STATUS_ACCESS_DENIED;
	}
	struct security_unix_token *ut = hpool_zero(mem_ctx, struct security_unix_token);
	struct id_map *ids = hpool_zero_array(ut, struct id_map, token->num_sids);
	if (ut == nullptr || ids == nullptr) {
		hpool_free(ut);
		return NT_STATUS_NO_MEMORY;
	}
	for (uint32_t i = 0; i < token->num_sids; i++) {
		ids[i].sid = &token->sids[i];
		ids[i].status = ID_UNKNOWN;
	}
	auto *fn = korvi::auth4::sids_to_xids.get();
	NTSTATUS status = fn != nullptr ? fn(ev, ids, token->num_sids) : xgc_sids_to_xids(ev, ids, token->num_sids);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(ut);
		return status;
	}
	ut->ngroups = token->num_sids - (ids[0].xid.type == ID_TYPE_BOTH ? 0 : 1);
	ut->groups = hpool_array(ut, uint64_t, ut->ngroups);
	if (ut->groups == nullptr) {
		hpool_free(ut);
		return NT_STATUS_NO_MEMORY;
	}
	uint32_t g = 0;
	if (ids[0].xid.type == ID_TYPE_BOTH) {
		ut->uid = ids[0].xid.id;
		ut->groups[g++] = ids[0].xid.id;
	} else if (ids[0].xid.type == ID_TYPE_UID) {
		ut->uid = ids[0].xid.id;
	} else {
		int type = ids[0].xid.type;
		hpool_free(ut);
		return bad_sid("first", &token->sids[0], -1, type, token);
	}
	if (ids[1].xid.type == ID_TYPE_BOTH || ids[1].xid.type == ID_TYPE_GID) {
		ut->gid = ids[1].xid.id;
		ut->groups[g++] = ids[1].xid.id;
	} else {
		int type = ids[1].xid.type;
		hpool_free(ut);
		return bad_sid("second", &token->sids[1], -1, type, token);
	}
	for (uint32_t i = 2; i < token->num_sids; i++) {
		if (ids[i].xid.type != ID_TYPE_BOTH && ids[i].xid.type != ID_TYPE_GID) {
			int type = ids[i].xid.type;
			hpool_free(ut);
			return bad_sid("", &token->sids[i], i, type, token);
		}
		ut->groups[g++] = ids[i].xid.id;
	}
	// Every SID but a first that names only a user became a group.
	KORVI_ASSERT(g == ut->ngroups);
	hpool_free(ids);
	DEBUG(5, ("Successfully converted security token to a unix token:"));
	security_token_debug(DBGC_CLASS, 5, token);
	*sec = ut;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS auth_session_info_fill_unix(struct kloop_context *ev, struct loadparm_context *lp_ctx,
                                                  const char *original_user_name,
                                                  struct auth_session_info *session_info) noexcept
{
	if (session_info == nullptr || session_info->info == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status =
	        security_token_to_unix_token(session_info, ev, session_info->security_token, &session_info->unix_token);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	struct auth_user_info_unix *ui = hpool_zero(session_info, struct auth_user_info_unix);
	if (ui == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	ui->unix_name = hpool_asprintf(ui, "%s%s%s", nz(session_info->info->domain_name),
	                               nz(lpcfg_nssgate_separator(lp_ctx)), nz(session_info->info->account_name));
	const char *logon = nz(original_user_name);
	size_t len = strlen(logon) + 1;
	char *san = static_cast<char *>(hpool_zero_size(ui, len));
	if (ui->unix_name == nullptr || san == nullptr) {
		hpool_free(ui);
		return NT_STATUS_NO_MEMORY;
	}
	alpha_strcpy(san, logon, ". _-$", len);
	ui->sanitized_username = san;
	session_info->unix_info = ui;
	return NT_STATUS_OK;
}

KORVI_EXPORT struct auth_session_info *
auth_session_info_from_transport(HPOOL_CTX *mem_ctx, struct auth_session_info_transport *session_info_transport,
                                 struct loadparm_context *lp_ctx, const char **reason) noexcept
{
	if (session_info_transport == nullptr || session_info_transport->session_info == nullptr) {
		*reason = "No session information";
		return nullptr;
	}
	struct auth_session_info *si = hpool_steal(mem_ctx, session_info_transport->session_info);
	hpool_set_name_const(si, "struct auth_session_info");
	if (session_info_transport->delegated_credentials.length == 0) {
		return si;
	}
	DEBUG(10, ("Delegated credentials supplied by client\n"));
	OM_uint32 minor = 0;
	gss_buffer_desc buf;
	buf.length = session_info_transport->delegated_credentials.length;
	buf.value = session_info_transport->delegated_credentials.data;
	gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
	OM_uint32 major = gss_import_cred(&minor, &buf, &cred);
	if (major != GSS_S_COMPLETE) {
		*reason = "Internal error in gss_import_cred()";
		return nullptr;
	}
	struct cli_credentials *creds = cli_credentials_init(si);
	if (creds == nullptr) {
		gss_release_cred(&minor, &cred);
		*reason = "Out of memory in cli_credentials_init()";
		return nullptr;
	}
	si->credentials = creds;
	cli_credentials_set_conf(creds, lp_ctx);
	cli_credentials_set_anonymous(creds);
	const char *error_string = nullptr;
	int ret = cli_credentials_set_client_gss_creds(creds, lp_ctx, cred, OBTAINED_SPECIFIED, &error_string);
	if (ret != 0) {
		gss_release_cred(&minor, &cred);
		*reason = hpool_asprintf(mem_ctx, "Failed to set pipe forwardedcreds: %s\n", nz(error_string));
		return nullptr;
	}
	// Forwarded tickets only: never a password logon with these.
	cli_credentials_set_kerberos_state(creds, KERBEROS_REQUIRED);
	return si;
}

KORVI_EXPORT NTSTATUS auth_session_info_transport_from_session(
        HPOOL_CTX *mem_ctx, struct auth_session_info *session_info, struct kloop_context *event_ctx,
        struct loadparm_context *lp_ctx, struct auth_session_info_transport **transport_out) noexcept
{
	struct auth_session_info_transport *t = hpool_zero(mem_ctx, struct auth_session_info_transport);
	if (t == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	t->session_info = hpool_reference(t, session_info);
	if (t->session_info == nullptr) {
		hpool_free(t);
		return NT_STATUS_NO_MEMORY;
	}
	if (session_info->credentials != nullptr) {
		struct gssapi_creds_container *gcc = nullptr;
		const char *error_string = nullptr;
		int ret = cli_credentials_get_client_gss_creds(session_info->credentials, event_ctx, lp_ctx, &gcc,
		                                               &error_string);
		if (ret != 0) {
			*transport_out = t;
			return NT_STATUS_OK;
		}
		OM_uint32 minor = 0;
		gss_buffer_desc buf = {0, nullptr};
		OM_uint32 major = gss_export_cred(&minor, gcc->creds, &buf);
		if (major != GSS_S_COMPLETE) {
			hpool_free(t);
			return NT_STATUS_INTERNAL_ERROR;
		}
		if (buf.length > 0) {
			t->delegated_credentials =
			        data_blob_hpool_named(t, buf.value, buf.length, "exported credentials");
			memset(buf.value, 0, buf.length);
			gss_release_buffer(&minor, &buf);
			if (t->delegated_credentials.data == nullptr) {
				hpool_free(t);
				return NT_STATUS_NO_MEMORY;
			}
			hpool_set_destructor(t->delegated_credentials.data, korvi::auth4::wipe_chunk);
		} else {
			gss_release_buffer(&minor, &buf);
		}
	}
	*transport_out = t;
	return NT_STATUS_OK;
}

KORVI_EXPORT void auth_session_info_debug(int dbg_lev, const struct auth_session_info *session_info) noexcept
{
	if (session_info == nullptr) {
		DEBUG(dbg_lev, ("Session Info: (NULL)\n"));
		return;
	}
	security_token_debug(DBGC_CLASS, dbg_lev, session_info->security_token);
}

KORVI_EXPORT NTSTATUS auth_system_user_info_dc(HPOOL_CTX *mem_ctx, const char *netbios_name,
                                               struct auth_user_info_dc **user_info_dc) noexcept
{
	return one_sid_user_info(mem_ctx, netbios_name, "S-1-5-18", "SYSTEM", "System", true, user_info_dc);
}

KORVI_EXPORT NTSTATUS auth_anonymous_user_info_dc(HPOOL_CTX *mem_ctx, const char *netbios_name,
                                                  struct auth_user_info_dc **user_info_dc) noexcept
{
	return one_sid_user_info(mem_ctx, netbios_name, "S-1-5-7", "ANONYMOUS LOGON", "Anonymous Logon", false,
	                         user_info_dc);
}

KORVI_EXPORT NTSTATUS auth_domain_admin_user_info_dc(HPOOL_CTX *mem_ctx, const char *netbios_name,
                                                     const char *domain_name, struct dom_sid *domain_sid,
                                                     struct auth_user_info_dc **user_info_dc) noexcept
{
	if (domain_sid == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct auth_user_info_dc *dc = nullptr;
	NTSTATUS status =
	        fixed_user_info(mem_ctx, netbios_name, "Administrator", nz(domain_name), "Administrator", true, &dc);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	static const int rids[] = {500, 513, -1, 512, 519, 520, 518};
	dc->sids = hpool_array(dc, struct dom_sid, 7);
	if (dc->sids == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	for (int i = 0; i < 7; i++) {
		if (rids[i] < 0) {
			dom_sid_parse("S-1-5-32-544", &dc->sids[i]);
		} else {
			dc->sids[i] = *domain_sid;
			if (!sid_append_rid(&dc->sids[i], (uint32_t)rids[i])) {
				hpool_free(dc);
				return NT_STATUS_INVALID_PARAMETER;
			}
		}
	}
	dc->num_sids = 7;
	*user_info_dc = dc;
	return NT_STATUS_OK;
}

namespace {

// A fixed session (SYSTEM or anonymous) from its user info, with simple
// privileges and credentials of its own: the machine account's, pending,
// for SYSTEM; anonymous ones otherwise.
NTSTATUS fixed_session_info(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                            NTSTATUS (*make_dc)(HPOOL_CTX *, const char *, struct auth_user_info_dc **) noexcept,
                            bool machine_account, struct auth_session_info **session_info)
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct auth_user_info_dc *dc = nullptr;
	NTSTATUS status = make_dc(tmp, lpcfg_netbios_name(lp_ctx), &dc);
	struct auth_session_info *si = nullptr;
	if (NT_STATUS_IS_OK(status)) {
		status = auth_generate_session_info(mem_ctx, nullptr, nullptr, dc, SESSION_INFO_SIMPLE_PRIVILEGES, &si);
	}
	hpool_free(tmp);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	si->credentials = cli_credentials_init(si);
	if (si->credentials == nullptr) {
		hpool_free(si);
		return NT_STATUS_NO_MEMORY;
	}
	cli_credentials_set_conf(si->credentials, lp_ctx);
	if (machine_account) {
		cli_credentials_set_machine_account_pending(si->credentials, lp_ctx);
	} else {
		cli_credentials_set_anonymous(si->credentials);
	}
	*session_info = si;
	return NT_STATUS_OK;
}

} // namespace

KORVI_EXPORT NTSTATUS auth_system_session_info(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                               struct auth_session_info **session_info) noexcept
{
	return fixed_session_info(mem_ctx, lp_ctx, auth_system_user_info_dc, true, session_info);
}

KORVI_EXPORT NTSTATUS auth_anonymous_session_info(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                  struct auth_session_info **session_info) noexcept
{
	return fixed_session_info(mem_ctx, lp_ctx, auth_anonymous_user_info_dc, false, session_info);
}

KORVI_EXPORT NTSTATUS auth_domain_admin_session_info(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                     struct dom_sid *domain_sid,
                                                     struct auth_session_info **session_info) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct auth_user_info_dc *dc = nullptr;
	NTSTATUS status = auth_domain_admin_user_info_dc(tmp, lpcfg_netbios_name(lp_ctx), lpcfg_workgroup(lp_ctx),
	                                                 domain_sid, &dc);
	if (NT_STATUS_IS_OK(status)) {
		status = auth_generate_session_info(mem_ctx, nullptr, nullptr, dc,
		                                    SESSION_INFO_DEFAULT_GROUPS | SESSION_INFO_AUTHENTICATED |
		                                            SESSION_INFO_SIMPLE_PRIVILEGES,
		                                    session_info);
	}
	hpool_free(tmp);
	return status;
}

KORVI_EXPORT struct auth_session_info *system_session(struct loadparm_context *lp_ctx) noexcept
{
	if (g_system_session != nullptr) {
		return g_system_session;
	}
	struct auth_session_info *si = nullptr;
	if (!NT_STATUS_IS_OK(auth_system_session_info(nullptr, lp_ctx, &si))) {
		return nullptr;
	}
	// Shared by every caller: nobody may free it.
	hpool_set_destructor(si, refuse_free);
	g_system_session = si;
	return si;
}

KORVI_EXPORT struct auth_session_info *anonymous_session(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) noexcept
{
	struct auth_session_info *si = nullptr;
	return NT_STATUS_IS_OK(auth_anonymous_session_info(mem_ctx, lp_ctx, &si)) ? si : nullptr;
}

KORVI_EXPORT struct auth_session_info *admin_session(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                     struct dom_sid *domain_sid) noexcept
{
	struct auth_session_info *si = nullptr;
	return NT_STATUS_IS_OK(auth_domain_admin_session_info(mem_ctx, lp_ctx, domain_sid, &si)) ? si : nullptr;
}

KORVI_END_DECLS
