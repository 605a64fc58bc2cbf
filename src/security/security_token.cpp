// Security tokens: membership tests, the process-wide system token, debug
// output, and the grading of a session into a user level.
#include <korvi/security.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

namespace {

const struct dom_sid system_sid = {1, 1, {0, 0, 0, 0, 0, 5}, {18}};

const struct security_token system_token = {1, (struct dom_sid *)&system_sid, UINT64_MAX, 0};

} // namespace

struct security_token *security_token_initialise(HPOOL_CTX *mem_ctx) noexcept
{
	return hpool_zero(mem_ctx, struct security_token);
}

const struct security_token *get_system_token(void) noexcept
{
	return &system_token;
}

bool security_token_is_sid(const struct security_token *token, const struct dom_sid *sid) noexcept
{
	if (token == nullptr || token->sids == nullptr || token->num_sids == 0) {
		return false;
	}
	return dom_sid_equal(&token->sids[0], sid);
}

bool security_token_is_sid_string(const struct security_token *token, const char *sid_string) noexcept
{
	struct dom_sid sid;
	if (!dom_sid_parse(sid_string, &sid)) {
		return false;
	}
	return security_token_is_sid(token, &sid);
}

bool security_token_is_system(const struct security_token *token) noexcept
{
	return security_token_is_sid(token, &global_sid_System);
}

bool security_token_is_anonymous(const struct security_token *token) noexcept
{
	return security_token_is_sid(token, &global_sid_Anonymous);
}

bool security_token_has_sid(const struct security_token *token, const struct dom_sid *sid) noexcept
{
	if (token == nullptr || token->sids == nullptr) {
		return false;
	}
	for (uint32_t i = 0; i < token->num_sids; i++) {
		if (dom_sid_equal(&token->sids[i], sid)) {
			return true;
		}
	}
	return false;
}

bool security_token_has_sid_string(const struct security_token *token, const char *sid_string) noexcept
{
	struct dom_sid sid;
	if (!dom_sid_parse(sid_string, &sid)) {
		return false;
	}
	return security_token_has_sid(token, &sid);
}

bool security_token_has_builtin_guests(const struct security_token *token) noexcept
{
	return security_token_has_sid(token, &global_sid_Builtin_Guests);
}

bool security_token_has_builtin_administrators(const struct security_token *token) noexcept
{
	return security_token_has_sid(token, &global_sid_Builtin_Administrators);
}

bool security_token_has_nt_authenticated_users(const struct security_token *token) noexcept
{
	return security_token_has_sid(token, &global_sid_Authenticated_Users);
}

bool security_token_has_enterprise_dcs(const struct security_token *token) noexcept
{
	return security_token_has_sid(token, &global_sid_Enterprise_DCs);
}

void security_token_debug(int dbg_class, int dbg_lev, const struct security_token *token) noexcept
{
	if (!CHECK_DEBUGLVLC(dbg_class, dbg_lev)) {
		return;
	}
	if (token == nullptr) {
		DEBUGC(dbg_class, dbg_lev, ("Security token: (NULL)\n"));
		return;
	}
	HPOOL_CTX *mem_ctx = hpool_init("security_token_debug()");
	if (mem_ctx == nullptr) {
		return;
	}
	DEBUGC(dbg_class, dbg_lev, ("Security token SIDs (%lu):\n", (unsigned long)token->num_sids));
	for (uint32_t i = 0; i < token->num_sids; i++) {
		char buf[DOM_SID_STR_BUFLEN];
		dom_sid_string_buf(&token->sids[i], buf, sizeof(buf));
		DEBUGADDC(dbg_class, dbg_lev, ("  SID[%3lu]: %s\n", (unsigned long)i, buf));
	}
	security_token_debug_privileges(dbg_class, dbg_lev, token);
	hpool_free(mem_ctx);
}

enum security_user_level security_session_user_level(struct auth_session_info *session_info,
                                                     const struct dom_sid *domain_sid) noexcept
{
	if (session_info == nullptr || session_info->security_token == nullptr) {
		return SECURITY_ANONYMOUS;
	}
	const struct security_token *token = session_info->security_token;
	if (security_token_is_system(token)) {
		return SECURITY_SYSTEM;
	}
	if (security_token_is_anonymous(token)) {
		return SECURITY_ANONYMOUS;
	}
	if (security_token_has_builtin_guests(token)) {
		return SECURITY_GUEST;
	}
	if (security_token_has_builtin_administrators(token)) {
		return SECURITY_ADMINISTRATOR;
	}
	if (domain_sid != nullptr) {
		struct dom_sid rodc_dcs;
		if (sid_compose(&rodc_dcs, domain_sid, 521) && security_token_has_sid(token, &rodc_dcs)) {
			return SECURITY_RO_DOMAIN_CONTROLLER;
		}
	}
	if (security_token_has_enterprise_dcs(token)) {
		return SECURITY_DOMAIN_CONTROLLER;
	}
	if (security_token_has_nt_authenticated_users(token)) {
		return SECURITY_USER;
	}
	return SECURITY_ANONYMOUS;
}
