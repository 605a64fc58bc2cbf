// The authentication context: the backend registry, the method chain made
// from a list of names, the challenge, and the check that walks the chain.

#include "auth4/auth4_internal.h"
#include "kloop/posted.h"
#include "os/narrow.h"

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/krb5_context.h>
#include <korvi/krb5_pac.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/status.h>
#include <korvi/util_general.h>
#include <korvi/util_genrand.h>
#include <korvi/util_strlist.h>

#include <algorithm>
#include <climits>
#include <cstring>

using korvi::kloop::nterror_posted;

namespace {

struct auth_backend {
	struct auth_operations *ops;
};

// Process-wide and unlocked: registration belongs to one thread at a time.
struct auth_backend *g_backends = nullptr;
int g_num_backends = 0;
bool g_initialised = false;

const struct auth_interface_sizes g_sizes = {
        0,
        sizeof(struct auth_operations),
        sizeof(struct auth_method_context),
        sizeof(struct auth4_context),
        sizeof(struct auth_usersupplied_info),
        sizeof(struct auth_user_info_dc),
};

const char *nz(const char *s) noexcept
{
	return s != nullptr ? s : "";
}

void check_password_trigger(struct kloop_context *ev, struct kloop_immediate *im, void *private_data) noexcept;

} // namespace

const char *korvi::auth4::backend_name_at(int i) noexcept
{
	return i >= 0 && i < g_num_backends ? g_backends[i].ops->name : nullptr;
}

KORVI_BEGIN_DECLS

KORVI_EXPORT const struct auth_operations *auth_backend_byname(const char *name) noexcept
{
	if (name == nullptr) {
		return nullptr;
	}
	for (int i = 0; i < g_num_backends; i++) {
		if (strcmp(g_backends[i].ops->name, name) == 0) {
			return g_backends[i].ops;
		}
	}
	return nullptr;
}

KORVI_EXPORT NTSTATUS auth_register(const struct auth_operations *ops) noexcept
{
	if (ops == nullptr || ops->name == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (auth_backend_byname(ops->name) != nullptr) {
		DEBUG(0, ("AUTH backend '%s' already registered\n", ops->name));
		return NT_STATUS_OBJECT_NAME_COLLISION;
	}
	struct auth_operations *copy = hpool_zero(nullptr, struct auth_operations);
	if (copy == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	*copy = *ops;
	copy->name = hpool_strdup(copy, ops->name);
	// a count of backends this process registered
	KORVI_BOUND(g_num_backends >= 0 && g_num_backends < INT_MAX);
	struct auth_backend *grown =
	        hpool_realloc_array(nullptr, g_backends, struct auth_backend, (size_t)g_num_backends + 1);
	if (copy->name == nullptr || grown == nullptr) {
		hpool_free(copy);
		return NT_STATUS_NO_MEMORY;
	}
	g_backends = grown;
	g_backends[g_num_backends].ops = copy;
	g_num_backends++;
	DEBUG(3, ("AUTH backend '%s' registered\n", copy->name));
	return NT_STATUS_OK;
}

KORVI_EXPORT int auth4_init(void) noexcept
{
	if (g_initialised) {
		return 0;
	}
	g_initialised = true;
	// Each logs its own failure; one failing does not stop the others.
	(void)auth4_sam_init();
	(void)auth4_anonymous_init();
	(void)auth4_nssgate_init();
	(void)auth4_developer_init();
	(void)auth4_unix_init();
	return 0;
}

KORVI_EXPORT NTSTATUS auth4_sam_init(void) noexcept
{
	return korvi::auth4::sam_init();
}

KORVI_EXPORT NTSTATUS auth4_anonymous_init(void) noexcept
{
	return korvi::auth4::anonymous_init();
}

KORVI_EXPORT NTSTATUS auth4_nssgate_init(void) noexcept
{
	return korvi::auth4::nssgate_init();
}

KORVI_EXPORT NTSTATUS auth4_developer_init(void) noexcept
{
	return korvi::auth4::developer_init();
}

KORVI_EXPORT NTSTATUS auth4_unix_init(void) noexcept
{
	return korvi::auth4::unix_init();
}

KORVI_EXPORT const struct auth_interface_sizes *auth_interface_version(void) noexcept
{
	return &g_sizes;
}

KORVI_EXPORT const char **auth_methods_from_lp(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) noexcept
{
	const char *list = nullptr;
	switch (lpcfg_server_role(lp_ctx)) {
	case 0:
		list = "anonymous sam_ignoredomain";
		break;
	case 1:
		list = "anonymous sam nssgate";
		break;
	case 2:
	case 3:
	case 4:
		list = "anonymous sam_ignoredomain nssgate";
		break;
	default:
		return nullptr;
	}
	return (const char **)str_list_make(mem_ctx, list, " ");
}

KORVI_EXPORT NTSTATUS auth_context_create_methods(HPOOL_CTX *mem_ctx, const char *const *methods,
                                                  struct kloop_context *ev, struct imessaging_context *msg,
                                                  struct loadparm_context *lp_ctx, struct vrx_context *sam_ctx,
                                                  struct auth4_context **auth_ctx) noexcept
{
	auth4_init();
	if (ev == nullptr) {
		DEBUG(0, ("auth_context_create: called with out event context\n"));
		return NT_STATUS_INTERNAL_ERROR;
	}
	struct auth4_context *ctx = hpool_zero(mem_ctx, struct auth4_context);
	if (ctx == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	ctx->challenge = data_blob_null;
	ctx->event_ctx = ev;
	ctx->msg_ctx = msg;
	ctx->lp_ctx = lp_ctx;
	ctx->sam_ctx = sam_ctx != nullptr ? sam_ctx : korvi::auth4::open_default_sam(ctx, ev, lp_ctx);

	for (uint32_t i = 0; methods != nullptr && methods[i] != nullptr; i++) {
		struct auth_method_context *m = hpool_zero(ctx, struct auth_method_context);
		if (m == nullptr) {
			hpool_free(ctx);
			return NT_STATUS_NO_MEMORY;
		}
		m->ops = auth_backend_byname(methods[i]);
		if (m->ops == nullptr) {
			DEBUG(1, ("auth_context_create: failed to find method=%s\n", methods[i]));
			hpool_free(ctx);
			return NT_STATUS_INTERNAL_ERROR;
		}
		m->auth_ctx = ctx;
		m->position = i;
		if (ctx->methods == nullptr) {
			m->prev = m;
			ctx->methods = m;
		} else {
			struct auth_method_context *last = ctx->methods->prev;
			last->next = m;
			m->prev = last;
			ctx->methods->prev = m;
		}
	}

	ctx->check_password_fn = auth_check_password_wrapper;
	ctx->get_challenge_fn = auth_get_challenge;
	ctx->set_challenge_fn = auth_context_set_challenge;
	ctx->session_info_fn = auth_generate_session_info_wrapper;
	ctx->session_info_pac_fn = auth_generate_session_info_pac;
	*auth_ctx = ctx;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS auth_context_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct imessaging_context *msg,
                                          struct loadparm_context *lp_ctx, struct auth4_context **auth_ctx) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	const char **methods = auth_methods_from_lp(tmp, lp_ctx);
	NTSTATUS status = NT_STATUS_INVALID_PARAMETER;
	if (methods != nullptr) {
		status = auth_context_create_methods(mem_ctx, methods, ev, msg, lp_ctx, nullptr, auth_ctx);
	}
	hpool_free(tmp);
	return status;
}

KORVI_EXPORT NTSTATUS auth_get_challenge(struct auth4_context *auth_ctx, uint8_t chal[8]) noexcept
{
	if (auth_ctx->challenge.length == 8) {
		DEBUG(5, ("auth_get_challenge: returning previous challenge by module %s (normal)\n",
		          nz(auth_ctx->challenge_set_by)));
		memcpy(chal, auth_ctx->challenge.data, 8);
		return NT_STATUS_OK;
	}
	if (auth_ctx->challenge_set_by != nullptr) {
		// A label without a challenge: a caller's set failed half-way.
		// Handing out an unfilled buffer would let every check run
		// against whatever it held.
		return NT_STATUS_INTERNAL_ERROR;
	}
	generate_random_buffer(chal, 8);
	DATA_BLOB copy = data_blob_hpool_named(auth_ctx, chal, 8, "auth_get_challenge");
	if (copy.data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	auth_ctx->challenge = copy;
	auth_ctx->challenge_set_by = "random";
	DEBUG(10, ("auth_get_challenge: challenge set by %s\n", auth_ctx->challenge_set_by));
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS auth_context_set_challenge(struct auth4_context *auth_ctx, const uint8_t chal[8],
                                                 const char *set_by) noexcept
{
	// Both copies first, so that a failure leaves the old pair in place.
	char *label = hpool_strdup(auth_ctx, set_by != nullptr ? set_by : "");
	DATA_BLOB copy = data_blob_hpool_named(auth_ctx, chal, 8, "auth_context_set_challenge");
	if (label == nullptr || copy.data == nullptr) {
		hpool_free(label);
		data_blob_free(&copy);
		return NT_STATUS_NO_MEMORY;
	}
	if (auth_ctx->challenge_set_by != nullptr && strcmp(auth_ctx->challenge_set_by, "random") != 0) {
		hpool_free(const_cast<char *>(auth_ctx->challenge_set_by));
	}
	data_blob_free(&auth_ctx->challenge);
	auth_ctx->challenge_set_by = label;
	auth_ctx->challenge = copy;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS auth_get_challenge_not_implemented(struct auth4_context *, uint8_t *) noexcept
{
	return NT_STATUS_NOT_IMPLEMENTED;
}

KORVI_EXPORT struct kloop_req *auth_check_password_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                        struct auth4_context *auth_ctx,
                                                        const struct auth_usersupplied_info *user_info) noexcept
{
	using korvi::auth4::check_password_state;
	DEBUG(3,
	      ("auth_check_password_send: Checking password for unmapped user [%s]\\[%s]@[%s]\n",
	       nz(user_info->client_domain_name), nz(user_info->client_account_name), nz(user_info->workstation_name)));
	check_password_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, check_password_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->auth_ctx = auth_ctx;
	state->user_info = user_info;

	if (!user_info->is_mapped) {
		struct auth_usersupplied_info *mapped = nullptr;
		NTSTATUS status =
		        map_user_info(auth_ctx->sam_ctx, req, lpcfg_workgroup(auth_ctx->lp_ctx), user_info, &mapped);
		if (kloop_req_nterror(req, status)) {
			return kloop_req_post(req, ev);
		}
		state->user_info = mapped;
	}
	user_info = state->user_info;
	DEBUG(3, ("auth_check_password_send: mapped user is: [%s]\\[%s]@[%s]\n", nz(user_info->mapped_domain_name),
	          nz(user_info->mapped_account_name), nz(user_info->workstation_name)));

	uint8_t chal[8];
	NTSTATUS status = auth_get_challenge(auth_ctx, chal);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0,
		      ("auth_check_password_send: Invalid challenge (length %zu) stored for this auth context set_by "
		       "%s - cannot continue: %s\n",
		       auth_ctx->challenge.length, nz(auth_ctx->challenge_set_by), nt_errstr(status)));
		return nterror_posted(req, ev, status, __location__);
	}
	if (auth_ctx->challenge_set_by != nullptr) {
		DEBUG(10,
		      ("auth_check_password_send: auth_context challenge created by %s\n", auth_ctx->challenge_set_by));
	}
	DEBUG(10, ("auth_check_password_send: challenge is: \n"));
	dump_data(5, auth_ctx->challenge.data, (int)std::min<size_t>(auth_ctx->challenge.length, INT_MAX));

	struct kloop_immediate *im = kloop_create_immediate(state);
	if (im == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	kloop_schedule_immediate(im, auth_ctx->event_ctx, check_password_trigger, req);
	return req;
}

KORVI_EXPORT NTSTATUS auth_check_password_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                               struct auth_user_info_dc **user_info_dc) noexcept
{
	auto *state = kloop_req_data(req, korvi::auth4::check_password_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		DEBUG(2, ("auth_check_password_recv: %s authentication for user [%s\\%s] FAILED with error %s\n",
		          state->method != nullptr ? state->method->ops->name : "NO_METHOD",
		          nz(state->user_info->mapped_domain_name), nz(state->user_info->mapped_account_name),
		          nt_errstr(status)));
		kloop_req_received(req);
		return status;
	}
	DEBUG(5, ("auth_check_password_recv: %s authentication for user [%s\\%s] succeeded\n",
	          state->method != nullptr ? state->method->ops->name : "NO_METHOD",
	          nz(state->user_info_dc->info->domain_name), nz(state->user_info_dc->info->account_name)));
	*user_info_dc = hpool_move(mem_ctx, &state->user_info_dc);
	kloop_req_received(req);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS auth_check_password(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
                                          const struct auth_usersupplied_info *user_info,
                                          struct auth_user_info_dc **user_info_dc) noexcept
{
	// Everything the check makes hangs off its request, freed at the end.
	struct kloop_req *req = auth_check_password_send(mem_ctx, auth_ctx->event_ctx, auth_ctx, user_info);
	if (req == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_INTERNAL_ERROR;
	if (kloop_req_poll(req, auth_ctx->event_ctx)) {
		status = auth_check_password_recv(req, mem_ctx, user_info_dc);
	}
	hpool_free(req);
	return status;
}

KORVI_EXPORT NTSTATUS auth_check_password_wrapper(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
                                                  const struct auth_usersupplied_info *user_info,
                                                  void **server_returned_info, DATA_BLOB *user_session_key,
                                                  DATA_BLOB *lm_session_key) noexcept
{
	struct auth_user_info_dc *info = nullptr;
	NTSTATUS status = auth_check_password(auth_ctx, mem_ctx, user_info, &info);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	*server_returned_info = info;
	if (user_session_key != nullptr) {
		DEBUG(10, ("Got NT session key of length %zu\n", info->user_session_key.length));
		*user_session_key = info->user_session_key;
		hpool_steal(mem_ctx, user_session_key->data);
		info->user_session_key = data_blob_null;
	}
	if (lm_session_key != nullptr) {
		DEBUG(10, ("Got LM session key of length %zu\n", info->lm_session_key.length));
		*lm_session_key = info->lm_session_key;
		hpool_steal(mem_ctx, lm_session_key->data);
		info->lm_session_key = data_blob_null;
	}
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS auth_generate_session_info_wrapper(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
                                                         void *server_returned_info, const char *original_user_name,
                                                         uint32_t session_info_flags,
                                                         struct auth_session_info **session_info) noexcept
{
	struct auth_user_info_dc *info = hpool_get_type_abort(server_returned_info, struct auth_user_info_dc);
	if (info->info != nullptr && info->info->authenticated) {
		session_info_flags |= SESSION_INFO_AUTHENTICATED;
	}
	NTSTATUS status = auth_generate_session_info(mem_ctx, auth_ctx->lp_ctx, auth_ctx->sam_ctx, info,
	                                             session_info_flags, session_info);
	if (NT_STATUS_IS_OK(status) && (session_info_flags & SESSION_INFO_UNIX_TOKEN) != 0) {
		status = auth_session_info_fill_unix(auth_ctx->event_ctx, auth_ctx->lp_ctx, original_user_name,
		                                     *session_info);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(*session_info);
			*session_info = nullptr;
		}
	}
	return status;
}

KORVI_EXPORT NTSTATUS auth_generate_session_info_pac(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
                                                     void *smb_krb5_context, const DATA_BLOB *pac_blob,
                                                     const char *principal_name, const struct tsocket_address *,
                                                     uint32_t session_info_flags,
                                                     struct auth_session_info **session_info) noexcept
{
	if (pac_blob == nullptr) {
		return auth_generate_session_info_principal(auth_ctx, mem_ctx, principal_name, nullptr,
		                                            session_info_flags, session_info);
	}
	if (smb_krb5_context == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *tmp = hpool_named_const(mem_ctx, 0, "gensec_gssapi_session_info context");
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	auto *k = static_cast<struct smb_krb5_context *>(smb_krb5_context);
	struct auth_user_info_dc *info = nullptr;
	NTSTATUS status = kerberos_pac_blob_to_user_info_dc(tmp, *pac_blob, k->krb5_context, &info, nullptr, nullptr);
	if (NT_STATUS_IS_OK(status)) {
		if (info->info->authenticated) {
			session_info_flags |= SESSION_INFO_AUTHENTICATED;
		}
		status = auth_generate_session_info_wrapper(auth_ctx, mem_ctx, info, info->info->account_name,
		                                            session_info_flags, session_info);
	}
	hpool_free(tmp);
	return status;
}

KORVI_EXPORT NTSTATUS auth_generate_session_info_principal(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
                                                           const char *principal, struct vrx_dn *user_dn,
                                                           uint32_t session_info_flags,
                                                           struct auth_session_info **session_info) noexcept
{
	for (struct auth_method_context *m = auth_ctx->methods; m != nullptr; m = m->next) {
		if (m->ops->get_user_info_dc_principal == nullptr) {
			continue;
		}
		struct auth_user_info_dc *info = nullptr;
		NTSTATUS status = m->ops->get_user_info_dc_principal(mem_ctx, auth_ctx, principal, user_dn, &info);
		if (NT_STATUS_EQUAL(status, NT_STATUS_NOT_IMPLEMENTED)) {
			continue;
		}
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
		status = auth_generate_session_info_wrapper(auth_ctx, mem_ctx, info, info->info->account_name,
		                                            session_info_flags, session_info);
		hpool_free(info);
		return status;
	}
	return NT_STATUS_NOT_IMPLEMENTED;
}

KORVI_EXPORT NTSTATUS authenticate_username_pw(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                               struct imessaging_context *msg, struct loadparm_context *lp_ctx,
                                               const char *nt4_domain, const char *nt4_username, const char *password,
                                               const uint32_t logon_parameters,
                                               struct auth_session_info **session_info) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct auth4_context *auth_ctx = nullptr;
	NTSTATUS status = auth_context_create(tmp, ev, msg, lp_ctx, &auth_ctx);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		return status;
	}
	struct auth_usersupplied_info *ui = hpool_zero(tmp, struct auth_usersupplied_info);
	char *pw = hpool_strdup(tmp, password != nullptr ? password : "");
	if (ui == nullptr || pw == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	ui->is_mapped = true;
	ui->client_account_name = ui->mapped_account_name = nt4_username;
	ui->client_domain_name = ui->mapped_domain_name = nt4_domain;
	ui->password_form = PASSWORD_FORM_PLAIN;
	ui->plaintext = pw;
	ui->flags = USER_INFO_ANY_CASE_NAME | USER_INFO_NO_UNIX_CHECK;
	ui->logon_parameters =
	        logon_parameters | MSV1_0_CLEARTEXT_PASSWORD_ALLOWED | MSV1_0_CLEARTEXT_PASSWORD_SUPPLIED;

	struct auth_user_info_dc *info = nullptr;
	status = auth_check_password(auth_ctx, tmp, ui, &info);
	memset(pw, 0, strlen(pw));
	if (NT_STATUS_IS_OK(status) && session_info != nullptr) {
		uint32_t flags = SESSION_INFO_DEFAULT_GROUPS;
		if (info->info->authenticated) {
			flags |= SESSION_INFO_AUTHENTICATED;
		}
		struct auth_session_info *si = nullptr;
		status = auth_ctx->session_info_fn(auth_ctx, tmp, info, nt4_username, flags, &si);
		if (NT_STATUS_IS_OK(status)) {
			*session_info = hpool_move(mem_ctx, &si);
		}
	}
	hpool_free(tmp);
	return status;
}

KORVI_END_DECLS

namespace {

void check_password_trigger(struct kloop_context *, struct kloop_immediate *, void *private_data) noexcept
{
	auto *req = static_cast<struct kloop_req *>(private_data);
	auto *state = kloop_req_data(req, korvi::auth4::check_password_state);
	const struct auth_usersupplied_info *ui = state->user_info;
	NTSTATUS status = NT_STATUS_OK;
	bool asked = false;

	for (struct auth_method_context *m = state->auth_ctx->methods; m != nullptr; m = m->next) {
		if ((ui->flags & USER_INFO_SAM_ONLY) != 0 && (m->ops->flags & AUTH_METHOD_SAM) == 0) {
			continue;
		}
		state->method = m;
		asked = true;
		status = m->ops->want_check(m, req, ui);
		if (NT_STATUS_EQUAL(status, NT_STATUS_NOT_IMPLEMENTED)) {
			DEBUG(11, ("auth_check_password_send: %s had nothing to say\n", m->ops->name));
			continue;
		}
		if (!NT_STATUS_IS_OK(status)) {
			kloop_req_nterror(req, status);
			return;
		}
		status = m->ops->check_password(m, state, ui, &state->user_info_dc);
		if (!NT_STATUS_EQUAL(status, NT_STATUS_NOT_IMPLEMENTED)) {
			break;
		}
	}
	// A walk that asked nobody would end in success without user
	// information, which a caller takes for a logon.
	if (!asked) {
		status = NT_STATUS_NO_SUCH_USER;
	}
	if (NT_STATUS_EQUAL(status, NT_STATUS_NOT_IMPLEMENTED) && (ui->flags & USER_INFO_SAM_ONLY) == 0) {
		status = NT_STATUS_NO_SUCH_USER;
	}
	if (kloop_req_nterror(req, status)) {
		return;
	}
	if (state->user_info_dc == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	kloop_req_done(req);
}

} // namespace
