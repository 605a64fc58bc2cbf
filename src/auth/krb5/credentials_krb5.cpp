// The Kerberos material of credentials objects: caches, keytabs and the
// GSS-API credentials made from them, each reused only while fresh.
#include <korvi/credentials_krb5.h>
#include <korvi/credentials_secrets.h>

#include <korvi/debug.h>
#include <korvi/gssapi_helpers.h>
#include <korvi/hpool.h>
#include <korvi/krb5_wrap.h>
#include <korvi/param.h>
#include <korvi/platform_string.h>

#include <gssapi/gssapi_krb5.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "auth/credentials_internal.h"
#include "auth/krb5/krb5_internal.h"
#include "os/enum_range.h"
#include "os/narrow.h"

namespace {

// Below this many seconds of life a ticket is not worth using.
constexpr unsigned MIN_LIFETIME = 300;

// The library's string is released here, so the caller gets a copy owned by cred that can go
// straight into a format. When the copy fails the result is a literal, so callers must not free
// it.
const char *lib_msg(struct cli_credentials *cred, krb5_context ctx, krb5_error_code code)
{
	const char *msg = krb5_get_error_message(ctx, code);
	const char *copy = hpool_strdup(cred, msg != nullptr ? msg : korvi::krb5::error_text(code));
	krb5_free_error_message(ctx, msg);
	return copy != nullptr ? copy : "out of memory";
}

// Runs when a container is freed and needs the krb5 context to be alive, which the reference taken
// in new_container provides. A cache created by this code is destroyed with its tickets; one that
// belongs to the caller is closed and keeps its contents.
int free_ccache_container(struct ccache_container *ccc)
{
	if (ccc->ccache != nullptr) {
		krb5_context ctx = ccc->smb_krb5_context->krb5_context;
		if (ccc->made_here) {
			krb5_cc_destroy(ctx, ccc->ccache);
		} else {
			krb5_cc_close(ctx, ccc->ccache);
		}
		ccc->ccache = nullptr;
	}
	return 0;
}

// Containers get this destructor while creds is still GSS_C_NO_CREDENTIAL, so an error path can
// free a half-built one without releasing a handle that was never obtained.
int free_gssapi_creds(struct gssapi_creds_container *gcc)
{
	OM_uint32 min_stat;
	if (gcc->creds != GSS_C_NO_CREDENTIAL) {
		(void)gss_release_cred(&min_stat, &gcc->creds);
	}
	return 0;
}

// The client GSS-API half of the credentials' invalidation.
void invalidate_client_gss_creds(struct cli_credentials *cred, enum credentials_obtained obtained)
{
	// A change at the same level is enough to drop the credentials, since they were derived from
	// what has just been replaced. Credentials obtained at a higher level stay.
	if (obtained >= cred->client_gss_creds_obtained) {
		if (cred->client_gss_creds_obtained > OBTAINED_NONE && cred->client_gss_creds != nullptr) {
			hpool_unlink(cred, cred->client_gss_creds);
		}
		cred->client_gss_creds = nullptr;
		cred->client_gss_creds_obtained = OBTAINED_NONE;
	}
	// The minimum only moves up here. cli_credentials_get_client_gss_creds reuses credentials
	// whose level reaches this mark, so a change at a high level outdates weaker ones too.
	if (obtained > cred->client_gss_creds_min_obtained) {
		cred->client_gss_creds_min_obtained = obtained;
	}
}

// Pointer and level are cleared together because cli_credentials_get_named_ccache tests both
// before it reuses a cache; after this its next call goes on to a new kinit.
void drop_ccache(struct cli_credentials *cred)
{
	if (cred->ccache != nullptr) {
		hpool_unlink(cred, cred->ccache);
	}
	cred->ccache = nullptr;
	cred->ccache_obtained = OBTAINED_NONE;
}

// Reads the principal stored in ccc, sets it on cred and records the level for the cache. It does
// not put ccc into cred->ccache; the callers do that afterwards. A level below the recorded one
// returns 0 and changes nothing.
int adopt_ccache_principal(struct cli_credentials *cred, struct ccache_container *ccc,
                           enum credentials_obtained obtained, const char **error_string)
{
	if (obtained < cred->ccache_obtained) {
		return 0;
	}
	krb5_context ctx = ccc->smb_krb5_context->krb5_context;
	krb5_principal princ = nullptr;
	krb5_error_code ret = krb5_cc_get_principal(ctx, ccc->ccache, &princ);
	if (ret != 0) {
		*error_string =
		        hpool_asprintf(cred, "failed to get principal from ccache: %s\n", lib_msg(cred, ctx, ret));
		return ret;
	}
	char *name = nullptr;
	ret = krb5_unparse_name(ctx, princ, &name);
	if (ret != 0) {
		*error_string =
		        hpool_asprintf(cred, "failed to unparse principal from ccache: %s\n", lib_msg(cred, ctx, ret));
		krb5_free_principal(ctx, princ);
		return ret;
	}
	// A principal set at a higher level stays; the cache is adopted anyway.
	(void)cli_credentials_set_principal(cred, name, obtained);
	krb5_xfree(name);
	krb5_free_principal(ctx, princ);
	cred->ccache_obtained = obtained;
	return 0;
}

// A container under cred holding a reference to the credentials' context.
int new_container(struct cli_credentials *cred, struct loadparm_context *lp_ctx, struct ccache_container **out,
                  const char **error_string)
{
	// The memory is zeroed, so made_here is false and ccache null until a caller fills them. No
	// destructor is set here, which lets callers free the container before a cache has been
	// resolved.
	auto *ccc = hpool_zero(cred, struct ccache_container);
	if (ccc == nullptr) {
		*error_string = korvi::krb5::error_text(ENOMEM);
		return ENOMEM;
	}
	struct smb_krb5_context *sctx = nullptr;
	int ret = cli_credentials_get_krb5_context(cred, lp_ctx, &sctx);
	if (ret != 0) {
		*error_string = hpool_asprintf(cred, "Failed to get krb5_context: %s", korvi::krb5::error_text(ret));
		hpool_free(ccc);
		return ret;
	}
	// The container holds its own reference because cred may switch to another context in
	// cli_credentials_set_krb5_context, while the destructor still needs this one to close the
	// cache.
	if (hpool_reference(ccc, sctx) == nullptr) {
		*error_string = korvi::krb5::error_text(ENOMEM);
		hpool_free(ccc);
		return ENOMEM;
	}
	ccc->smb_krb5_context = sctx;
	*out = ccc;
	return 0;
}

// A cache of our own, destroyed with its container. Private file caches
// are made by mkstemp so that no other user can plant or read one.
int make_new_ccache(struct cli_credentials *cred, struct loadparm_context *lp_ctx, const char *name,
                    struct ccache_container **out, const char **error_string)
{
	struct ccache_container *ccc = nullptr;
	int ret = new_container(cred, lp_ctx, &ccc, error_string);
	if (ret != 0) {
		return ret;
	}
	krb5_context ctx = ccc->smb_krb5_context->krb5_context;
	char *made_name = nullptr;
	char *file_path = nullptr;
	if (name == nullptr) {
		if (lpcfg_parm_bool(lp_ctx, nullptr, "credentials", "krb5_cc_file", false)) {
			file_path = hpool_asprintf(ccc, "/tmp/krb5_cc_korvi_%u_XXXXXX", (unsigned)getuid());
			if (file_path == nullptr) {
				hpool_free(ccc);
				*error_string = korvi::krb5::error_text(ENOMEM);
				return ENOMEM;
			}
			int fd = mkstemp(file_path);
			if (fd == -1) {
				// errno is saved first, because building the message allocates memory and may
				// overwrite it.
				ret = errno;
				*error_string = hpool_asprintf(cred, "failed to create a krb5 ccache file: %s\n",
				                               strerror(ret));
				hpool_free(ccc);
				return ret;
			}
			// mkstemp is used to create the file with private permissions; krb5_cc_resolve later
			// opens it by name, so the descriptor is not kept.
			close(fd);
			made_name = hpool_asprintf(ccc, "FILE:%s", file_path);
		} else {
			// The container's address makes the name unique among the containers alive in this
			// process, so two private memory caches do not share tickets.
			made_name = hpool_asprintf(ccc, "MEMORY:%p", (void *)ccc);
		}
		if (made_name == nullptr) {
			// No destructor is set yet, so the temporary file has to be removed by hand, and
			// before ccc is freed, because file_path is allocated under it.
			if (file_path != nullptr) {
				unlink(file_path);
			}
			hpool_free(ccc);
			*error_string = korvi::krb5::error_text(ENOMEM);
			return ENOMEM;
		}
		name = made_name;
	}
	ret = krb5_cc_resolve(ctx, name, &ccc->ccache);
	if (ret != 0) {
		*error_string = hpool_asprintf(cred, "failed to resolve a krb5 ccache (%s): %s\n", name,
		                               lib_msg(cred, ctx, ret));
		if (file_path != nullptr) {
			unlink(file_path);
		}
		ccc->ccache = nullptr;
		hpool_free(ccc);
		return ret;
	}
	// Chooses between destroy and close in free_ccache_container. Generated names and caches the
	// caller named MEMORY: are destroyed with the container; a caller's FILE:/tmp/x is closed and
	// its file stays on disk.
	ccc->made_here = made_name != nullptr || strncasecmp(name, "MEMORY:", 7) == 0;
	hpool_set_destructor(ccc, free_ccache_container);
	*out = ccc;
	return 0;
}

// The salt principal of a password keytab: host/<name>.<realm>@<REALM> for
// a machine account, <name>@<REALM> otherwise; NULL (with a text) on failure.
char *salt_principal_of(HPOOL_CTX *mem_ctx, const char *account, const char *realm, const char **error_string)
{
	if (account == nullptr) {
		*error_string = "Cannot determine salt principal, no saltPrincipal or samAccountName specified";
		return nullptr;
	}
	if (realm == nullptr) {
		*error_string = "Cannot make principal without a realm";
		return nullptr;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		*error_string = "Cannot allocate hpool context";
		return nullptr;
	}
	char *upper_realm = hpool_strdup(tmp, realm);
	if (upper_realm == nullptr) {
		*error_string = "Cannot allocate to upper case realm";
		hpool_free(tmp);
		return nullptr;
	}
	char *name = hpool_strdup(tmp, account);
	if (name == nullptr) {
		*error_string = "Cannot duplicate samAccountName";
		hpool_free(tmp);
		return nullptr;
	}
	// The conversions work in place, which is why account and realm were copied first. Case
	// matters: a salt that differs in one letter gives a different key from the same password.
	strupper_m(upper_realm);
	strlower_m(name);
	char *salt = nullptr;
	size_t len = strlen(name);
	if (len > 0 && name[len - 1] == '$') {
		name[len - 1] = '\0';
		char *lower_realm = hpool_strdup(tmp, realm);
		if (lower_realm == nullptr) {
			*error_string = "Cannot allocate to lower case realm";
			hpool_free(tmp);
			return nullptr;
		}
		strlower_m(lower_realm);
		salt = hpool_asprintf(mem_ctx, "host/%s.%s@%s", name, lower_realm, upper_realm);
	} else {
		salt = hpool_asprintf(mem_ctx, "%s@%s", name, upper_realm);
	}
	if (salt == nullptr) {
		*error_string = "Cannot create salt principal";
	}
	hpool_free(tmp);
	return salt;
}

// Fits cli_credentials_set_ccache to the hook's signature, which has no place for an error text:
// the caller of the hook gets the result code without the message.
int set_ccache_hook(struct cli_credentials *cred, struct loadparm_context *lp_ctx, const char *name,
                    enum credentials_obtained obtained)
{
	const char *error_string = nullptr;
	return cli_credentials_set_ccache(cred, lp_ctx, name, obtained, &error_string);
}

const korvi::auth::credentials_hooks g_krb5_hooks = {cli_credentials_set_machine_account, set_ccache_hook};
// The comma expression runs the registration during static initialisation; the variable exists to
// give it a place to run. The table is passed by address and therefore has static lifetime.
[[maybe_unused]] const bool hooks_installed = (korvi::auth::set_credentials_hooks(&g_krb5_hooks), true);

} // namespace

// Creates the context on first use as a child of cred and returns the same one afterwards. A
// failed initialisation leaves the pointer null, so the next call tries again.
KORVI_EXPORT int cli_credentials_get_krb5_context(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                                  struct smb_krb5_context **smb_krb5_context) noexcept
{
	if (cred->krb5_context != nullptr) {
		*smb_krb5_context = static_cast<struct smb_krb5_context *>(cred->krb5_context);
		return 0;
	}
	struct smb_krb5_context *sctx = nullptr;
	int ret = smb_krb5_init_context(cred, lp_ctx, &sctx);
	if (ret != 0) {
		cred->krb5_context = nullptr;
		return ret;
	}
	cred->krb5_context = sctx;
	*smb_krb5_context = sctx;
	return 0;
}

KORVI_EXPORT NTSTATUS cli_credentials_set_krb5_context(struct cli_credentials *cred,
                                                       struct smb_krb5_context *smb_krb5_context) noexcept
{
	if (smb_krb5_context == cred->krb5_context) {
		return NT_STATUS_OK;
	}
	if (smb_krb5_context == nullptr) {
		if (cred->krb5_context != nullptr) {
			hpool_unlink(cred, cred->krb5_context);
		}
		cred->krb5_context = nullptr;
		return NT_STATUS_OK;
	}
	// The new reference is taken before the old context is let go, so cred still has its previous
	// context when memory runs out.
	if (hpool_reference(cred, smb_krb5_context) == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (cred->krb5_context != nullptr) {
		hpool_unlink(cred, cred->krb5_context);
	}
	cred->krb5_context = smb_krb5_context;
	return NT_STATUS_OK;
}

KORVI_EXPORT int cli_credentials_set_ccache(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                            const char *name, enum credentials_obtained obtained,
                                            const char **error_string) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return EINVAL;
	}
	// Weaker than the current cache is no error: the call returns 0 and the stronger cache stays.
	// An equal level goes on and replaces it, unlike in cli_credentials_set_keytab_name, where the
	// first one at a level is kept.
	if (obtained < cred->ccache_obtained) {
		return 0;
	}
	struct ccache_container *ccc = nullptr;
	int ret = new_container(cred, lp_ctx, &ccc, error_string);
	if (ret != 0) {
		return ret;
	}
	krb5_context ctx = ccc->smb_krb5_context->krb5_context;
	if (name != nullptr) {
		ret = krb5_cc_resolve(ctx, name, &ccc->ccache);
		if (ret != 0) {
			*error_string = hpool_asprintf(cred, "failed to read krb5 ccache: %s: %s\n", name,
			                               lib_msg(cred, ctx, ret));
		}
	} else {
		ret = krb5_cc_default(ctx, &ccc->ccache);
		if (ret != 0) {
			*error_string = hpool_asprintf(cred, "failed to read default krb5 ccache: %s\n",
			                               lib_msg(cred, ctx, ret));
		}
	}
	if (ret != 0) {
		ccc->ccache = nullptr;
		hpool_free(ccc);
		return ret;
	}
	// From here on freeing ccc closes the cache. made_here stays false, so a cache named by the
	// caller is not destroyed, neither on the exits below nor later.
	hpool_set_destructor(ccc, free_ccache_container);

	krb5_principal princ = nullptr;
	if (krb5_cc_get_principal(ctx, ccc->ccache, &princ) != 0) {
		// An empty or missing cache: nothing to adopt.
		hpool_free(ccc);
		return 0;
	}
	krb5_free_principal(ctx, princ);

	ret = adopt_ccache_principal(cred, ccc, obtained, error_string);
	if (ret != 0) {
		*error_string = lib_msg(cred, ctx, ret);
		hpool_free(ccc);
		return ret;
	}
	if (cred->ccache != nullptr) {
		hpool_unlink(cred, cred->ccache);
	}
	cred->ccache = ccc;
	cred->ccache_obtained = obtained;
	// GSS-API credentials imported from the previous cache would still use its tickets. Dropping
	// them makes the next request import from the new cache.
	invalidate_client_gss_creds(cred, cred->ccache_obtained);
	return 0;
}

// Returns the current cache while it is fresh and otherwise fills a new one by kinit. The
// container stays owned by cred and is unlinked when replaced, so a caller that keeps it longer
// needs its own reference.
KORVI_EXPORT int cli_credentials_get_named_ccache(struct cli_credentials *cred, struct kloop_context *event_ctx,
                                                  struct loadparm_context *lp_ctx, char *ccache_name,
                                                  struct ccache_container **ccc, const char **error_string) noexcept
{
	if (cred->machine_account_pending && g_krb5_hooks.set_machine_account != nullptr) {
		(void)g_krb5_hooks.set_machine_account(cred, lp_ctx);
	}
	// A cache whose level is below ccache_min_obtained is replaced even when its tickets have
	// hours left: it belongs to settings that have since been overridden.
	if (cred->ccache_obtained > OBTAINED_NONE && cred->ccache_obtained >= cred->ccache_min_obtained &&
	    cred->ccache != nullptr) {
		auto *cur = static_cast<struct ccache_container *>(cred->ccache);
		krb5_context ctx = cur->smb_krb5_context->krb5_context;
		time_t lifetime = 0;
		bool expired = false;
		krb5_error_code ret = krb5_cc_get_lifetime(ctx, cur->ccache, &lifetime);
		char *who = cli_credentials_get_principal(cred, cred);
		if (ret == KRB5_CC_END) {
			// Set by the caller without an initial ticket: trusted.
		} else if (ret != 0) {
			*error_string =
			        hpool_asprintf(cred, "failed to get ccache lifetime: %s\n", lib_msg(cred, ctx, ret));
			hpool_free(who);
			return ret;
		} else if (lifetime == 0) {
			DEBUG(3, ("Ticket in credentials cache for %s expired, will refresh\n", who ? who : ""));
			expired = true;
		} else if (lifetime < (time_t)MIN_LIFETIME) {
			// With MIN_LIFETIME at 300, a ticket with 299 seconds left is renewed and one with 300
			// is still used.
			DEBUG(3, ("Ticket in credentials cache for %s will shortly expire (%lld secs), will refresh\n",
			          who ? who : "", (long long)lifetime));
			expired = true;
		}
		if (!expired) {
			DEBUG(5, ("Ticket in credentials cache for %s will expire in %lld secs\n", who ? who : "",
			          (long long)lifetime));
			hpool_free(who);
			*ccc = cur;
			return 0;
		}
		hpool_free(who);
	}
	// There is no principal to run kinit for. The test comes after the reuse branch, so a fresh
	// cache already attached to cred is still returned.
	if (cli_credentials_is_anonymous(cred)) {
		*error_string = "Cannot get anonymous kerberos credentials";
		return EINVAL;
	}
	struct ccache_container *fresh = nullptr;
	int ret = make_new_ccache(cred, lp_ctx, ccache_name, &fresh, error_string);
	if (ret != 0) {
		return ret;
	}
	enum credentials_obtained obtained = OBTAINED_NONE;
	// kinit fills the new container while cred->ccache still points at the old one, which is
	// replaced further down, after success. On failure, freeing fresh destroys the new cache.
	ret = kinit_to_ccache(cred, cred, fresh->smb_krb5_context, event_ctx, fresh->ccache, &obtained, error_string);
	if (ret != 0) {
		hpool_free(fresh);
		return ret;
	}
	ret = adopt_ccache_principal(cred, fresh, obtained, error_string);
	// Adopting the principal drops an older cache; the fresh one replaces it.
	if (cred->ccache != nullptr && cred->ccache != fresh) {
		hpool_unlink(cred, cred->ccache);
	}
	cred->ccache = fresh;
	// Files the cache under the level of the principal it now belongs to, in place of the level
	// that adopt_ccache_principal recorded.
	cred->ccache_obtained = cred->principal_obtained;
	if (ret != 0) {
		return ret;
	}
	invalidate_client_gss_creds(cred, cred->ccache_obtained);
	*ccc = fresh;
	return 0;
}

KORVI_EXPORT int cli_credentials_get_ccache(struct cli_credentials *cred, struct kloop_context *event_ctx,
                                            struct loadparm_context *lp_ctx, struct ccache_container **ccc,
                                            const char **error_string) noexcept
{
	return cli_credentials_get_named_ccache(cred, event_ctx, lp_ctx, nullptr, ccc, error_string);
}

// Removes the cached ticket for principal so that the next attempt has to fetch a new one, and
// returns true when it did. The caller's count must start at 0; it is raised before the lookup, so
// a second call with the same counter returns false even if the first found nothing.
KORVI_EXPORT bool cli_credentials_failed_kerberos_login(struct cli_credentials *cred, const char *principal,
                                                        unsigned int *count) noexcept
{
	if (principal == nullptr || cred->ccache_obtained == OBTAINED_NONE || cred->ccache == nullptr || *count != 0) {
		return false;
	}
	(*count)++;
	auto *ccc = static_cast<struct ccache_container *>(cred->ccache);
	krb5_context ctx = ccc->smb_krb5_context->krb5_context;
	krb5_creds mcreds;
	krb5_creds creds;
	memset(&mcreds, 0, sizeof(mcreds));
	memset(&creds, 0, sizeof(creds));
	if (krb5_parse_name(ctx, principal, &mcreds.server) != 0) {
		return false;
	}
	krb5_error_code ret = krb5_cc_retrieve_cred(ctx, ccc->ccache, KRB5_TC_MATCH_SRV_NAMEONLY, &mcreds, &creds);
	if (ret != 0) {
		krb5_free_principal(ctx, mcreds.server);
		return false;
	}
	ret = krb5_cc_remove_cred(ctx, ccc->ccache, KRB5_TC_MATCH_SRV_NAMEONLY, &creds);
	krb5_free_cred_contents(ctx, &creds);
	krb5_free_principal(ctx, mcreds.server);
	return ret == 0;
}

KORVI_EXPORT int cli_credentials_get_client_gss_creds(struct cli_credentials *cred, struct kloop_context *event_ctx,
                                                      struct loadparm_context *lp_ctx,
                                                      struct gssapi_creds_container **_gcc,
                                                      const char **error_string) noexcept
{
	*error_string = nullptr;
	OM_uint32 maj_stat;
	OM_uint32 min_stat;
	// Reuse is decided in two steps: the level must reach the minimum raised by
	// invalidate_client_gss_creds, and the handle must have MIN_LIFETIME seconds left. A handle
	// that fails the second is dropped, and control falls through to a new import.
	if (cred->client_gss_creds_obtained > OBTAINED_NONE &&
	    cred->client_gss_creds_obtained >= cred->client_gss_creds_min_obtained &&
	    cred->client_gss_creds != nullptr) {
		auto *cur = static_cast<struct gssapi_creds_container *>(cred->client_gss_creds);
		OM_uint32 lifetime = 0;
		bool expired = false;
		char *who = cli_credentials_get_principal(cred, cred);
		maj_stat = gss_inquire_cred(&min_stat, cur->creds, nullptr, &lifetime, nullptr, nullptr);
		if (maj_stat == GSS_S_CREDENTIALS_EXPIRED) {
			DEBUG(3, ("Credentials for %s expired, must refresh credentials cache\n", who ? who : ""));
			expired = true;
		} else if (maj_stat == GSS_S_COMPLETE && lifetime < MIN_LIFETIME) {
			DEBUG(3, ("Credentials for %s will expire shortly (%u sec), must refresh credentials cache\n",
			          who ? who : "", (unsigned)lifetime));
			expired = true;
		} else if (maj_stat != GSS_S_COMPLETE) {
			char *text = gssapi_error_string(cred, maj_stat, min_stat, nullptr);
			*error_string = hpool_asprintf(
			        cred, "inquiry of credential lifefime via GSSAPI gss_inquire_cred failed: %s\n",
			        text != nullptr ? text : "");
			hpool_free(who);
			return EINVAL;
		}
		if (!expired) {
			DEBUG(5, ("GSSAPI credentials for %s will expire in %lld secs\n", who ? who : "",
			          (long long)lifetime));
			hpool_free(who);
			*_gcc = cur;
			return 0;
		}
		hpool_free(who);
		hpool_unlink(cred, cred->client_gss_creds);
		cred->client_gss_creds = nullptr;
		cred->client_gss_creds_obtained = OBTAINED_NONE;
	}

	struct ccache_container *ccc = nullptr;
	int ret = cli_credentials_get_ccache(cred, event_ctx, lp_ctx, &ccc, error_string);
	if (ret != 0) {
		if (*error_string == nullptr) {
			*error_string = korvi::krb5::error_text(ret);
		}
		if (cli_credentials_get_kerberos_state(cred) == KERBEROS_REQUIRED) {
			DEBUG(1, ("Failed to get kerberos credentials (kerberos required): %s\n", *error_string));
		} else {
			DEBUG(4, ("Failed to get kerberos credentials: %s\n", *error_string));
		}
		return ret;
	}
	auto *gcc = hpool_zero(cred, struct gssapi_creds_container);
	if (gcc == nullptr) {
		*error_string = korvi::krb5::error_text(ENOMEM);
		return ENOMEM;
	}
	gcc->creds = GSS_C_NO_CREDENTIAL;
	hpool_set_destructor(gcc, free_gssapi_creds);

	maj_stat = gss_krb5_import_cred(&min_stat, ccc->ccache, nullptr, nullptr, &gcc->creds);
	// The krb5 codes are negative while min_stat is unsigned, so both sides are compared as 32-bit
	// patterns: -1765328242 for KRB5_CC_END appears in min_stat as 0x96C73A8E.
	if (maj_stat == GSS_S_FAILURE && (min_stat == korvi::low_bits<OM_uint32>(KRB5_CC_END) ||
	                                  min_stat == korvi::low_bits<OM_uint32>(KRB5_CC_NOTFOUND))) {
		// The cache holds no usable ticket: start again from a fresh kinit.
		enum credentials_obtained min_obtained = cred->client_gss_creds_min_obtained;
		drop_ccache(cred);
		// OBTAINED_SPECIFIED drops the GSS-API credentials whatever their level, but also lifts
		// the minimum to the top. The saved minimum is put back before the new kinit; otherwise
		// credentials from a weaker cache would count as outdated on each later call.
		invalidate_client_gss_creds(cred, OBTAINED_SPECIFIED);
		cred->client_gss_creds_min_obtained = min_obtained;
		ret = cli_credentials_get_ccache(cred, event_ctx, lp_ctx, &ccc, error_string);
		if (ret != 0) {
			DEBUG(1, ("Failed to re-get CCACHE for GSSAPI client: %s\n",
			          *error_string != nullptr ? *error_string : korvi::krb5::error_text(ret)));
			hpool_free(gcc);
			return ret;
		}
		maj_stat = gss_krb5_import_cred(&min_stat, ccc->ccache, nullptr, nullptr, &gcc->creds);
	}
	if (maj_stat != GSS_S_COMPLETE) {
		// A failed call can leave the minor status at 0, which would read as success in the int
		// result, so EINVAL takes its place. The later GSS-API calls in this function use the same
		// guard.
		ret = min_stat != 0 ? (int)min_stat : EINVAL;
		*error_string = hpool_asprintf(cred, "gss_krb5_import_cred failed: %s", korvi::krb5::error_text(ret));
		hpool_free(gcc);
		return ret;
	}

	krb5_context ctx = ccc->smb_krb5_context->krb5_context;
	krb5_enctype *etypes = nullptr;
	if (get_kerberos_allowed_etypes(ctx, &etypes) == 0 && etypes != nullptr) {
		OM_uint32 num = 0;
		// The terminator is not counted: two types followed by ENCTYPE_NULL give num 2. When no
		// list can be obtained, the library's own choice of types stays in force.
		while (etypes[num] != ENCTYPE_NULL) {
			num++;
		}
		maj_stat = gss_krb5_set_allowable_enctypes(&min_stat, gcc->creds, num,
		                                           reinterpret_cast<int32_t *>(etypes));
		free(etypes);
		if (maj_stat != GSS_S_COMPLETE) {
			ret = min_stat != 0 ? (int)min_stat : EINVAL;
			*error_string = hpool_asprintf(cred, "gss_krb5_set_allowable_enctypes failed: %s",
			                               korvi::krb5::error_text(ret));
			hpool_free(gcc);
			return ret;
		}
	}

	// Ask the mechanism for integrity and confidentiality only when the
	// security context asks for them.
	gss_buffer_desc empty = {0, nullptr};
	maj_stat = gss_set_cred_option(&min_stat, &gcc->creds, GSS_KRB5_CRED_NO_CI_FLAGS_X, &empty);
	if (maj_stat != GSS_S_COMPLETE) {
		ret = min_stat != 0 ? (int)min_stat : EINVAL;
		*error_string = hpool_asprintf(cred, "gss_set_cred_option failed: %s", korvi::krb5::error_text(ret));
		hpool_free(gcc);
		return ret;
	}
	// Stored as the last step, so a handle whose options could not be set does not get into cred.
	// Sharing the cache's level ties the two: replacing the cache at that level or above drops
	// this handle as well.
	cred->client_gss_creds_obtained = cred->ccache_obtained;
	cred->client_gss_creds = gcc;
	*_gcc = gcc;
	return 0;
}

// Takes over an existing GSS-API handle and copies its tickets into a new private cache, from
// which the principal is read. Once the handle is stored, its container owns it and the caller
// must forget its own copy, as gensec_gssapi_session_info does.
KORVI_EXPORT int cli_credentials_set_client_gss_creds(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                                      gss_cred_id_t gssapi_cred, enum credentials_obtained obtained,
                                                      const char **error_string) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return EINVAL;
	}
	if (obtained < cred->client_gss_creds_obtained) {
		return 0;
	}
	auto *gcc = hpool_zero(cred, struct gssapi_creds_container);
	if (gcc == nullptr) {
		*error_string = korvi::krb5::error_text(ENOMEM);
		return ENOMEM;
	}
	gcc->creds = GSS_C_NO_CREDENTIAL;
	hpool_set_destructor(gcc, free_gssapi_creds);
	struct ccache_container *ccc = nullptr;
	int ret = make_new_ccache(cred, lp_ctx, nullptr, &ccc, error_string);
	if (ret != 0) {
		hpool_free(gcc);
		return ret;
	}
	OM_uint32 min_stat;
	OM_uint32 maj_stat = gss_krb5_copy_ccache(&min_stat, gssapi_cred, ccc->ccache);
	if (maj_stat != GSS_S_COMPLETE) {
		ret = min_stat != 0 ? (int)min_stat : EINVAL;
		*error_string = korvi::krb5::error_text(ENOMEM);
	}
	if (ret == 0) {
		ret = adopt_ccache_principal(cred, ccc, obtained, error_string);
	}
	if (cred->ccache != nullptr && cred->ccache != ccc) {
		hpool_unlink(cred, cred->ccache);
	}
	cred->ccache = ccc;
	cred->ccache_obtained = obtained;
	if (ret != 0) {
		hpool_free(gcc);
		return ret;
	}
	if (cred->client_gss_creds != nullptr) {
		hpool_unlink(cred, cred->client_gss_creds);
	}
	// Assigned after the last step that can fail. Until here gcc holds no handle, so freeing it
	// above cannot release a credential that the caller still owns.
	gcc->creds = gssapi_cred;
	cred->client_gss_creds_obtained = obtained;
	cred->client_gss_creds = gcc;
	return 0;
}

KORVI_EXPORT int cli_credentials_get_keytab(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                            struct keytab_container **_ktc) noexcept
{
	enum credentials_obtained level =
	        cred->principal_obtained > cred->username_obtained ? cred->principal_obtained : cred->username_obtained;
	// A keytab at least as strong as both principal and username is returned as it is. With
	// nothing set, both sides are OBTAINED_NONE and the call returns 0 with a pointer that may be
	// null, so callers must test it.
	if (cred->keytab_obtained >= level) {
		*_ktc = static_cast<struct keytab_container *>(cred->keytab);
		return 0;
	}
	if (cli_credentials_is_anonymous(cred)) {
		return EINVAL;
	}
	struct smb_krb5_context *sctx = nullptr;
	int ret = cli_credentials_get_krb5_context(cred, lp_ctx, &sctx);
	if (ret != 0) {
		return ret;
	}
	HPOOL_CTX *mem_ctx = hpool_new(cred);
	if (mem_ctx == nullptr) {
		return ENOMEM;
	}
	const char *error_string = nullptr;
	const char *username = cli_credentials_get_username(cred);
	const char *realm = cli_credentials_get_realm(cred);
	char *salt = salt_principal_of(mem_ctx, username, realm, &error_string);
	if (salt == nullptr) {
		DEBUG(1, ("%s\n", error_string));
		hpool_free(mem_ctx);
		return -1;
	}
	krb5_keytab keytab = nullptr;
	const char *keytab_name = nullptr;
	ret = smb_krb5_create_memory_keytab(mem_ctx, sctx->krb5_context, cli_credentials_get_password(cred), username,
	                                    realm, salt, cli_credentials_get_kvno(cred), &keytab, &keytab_name);
	if (ret != 0) {
		hpool_free(mem_ctx);
		return ret;
	}
	struct keytab_container *ktc = nullptr;
	ret = smb_krb5_get_keytab_container(mem_ctx, sctx, keytab, keytab_name, &ktc);
	if (ret != 0) {
		hpool_free(mem_ctx);
		return ret;
	}
	cred->keytab_obtained = level;
	ktc->from_password = true;
	// Moved to cred before mem_ctx is freed; otherwise the final hpool_free would take the stored
	// keytab with it.
	hpool_steal(cred, ktc);
	if (cred->keytab != nullptr) {
		hpool_unlink(cred, cred->keytab);
	}
	cred->keytab = ktc;
	*_ktc = ktc;
	hpool_free(mem_ctx);
	return 0;
}

KORVI_EXPORT int cli_credentials_set_keytab_name(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                                 const char *keytab_name, enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return EINVAL;
	}
	if (cred->keytab_obtained >= obtained) {
		return 0;
	}
	struct smb_krb5_context *sctx = nullptr;
	int ret = cli_credentials_get_krb5_context(cred, lp_ctx, &sctx);
	if (ret != 0) {
		return ret;
	}
	struct keytab_container *ktc = nullptr;
	ret = smb_krb5_get_keytab_container(cred, sctx, nullptr, keytab_name, &ktc);
	if (ret != 0) {
		return ret;
	}
	// The old keytab is let go after the new container exists, so a name that cannot be opened
	// leaves the previous keytab in place.
	if (cred->keytab != nullptr) {
		hpool_unlink(cred, cred->keytab);
	}
	cred->keytab_obtained = obtained;
	cred->keytab = ktc;
	return 0;
}

KORVI_EXPORT int cli_credentials_get_server_gss_creds(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                                      struct gssapi_creds_container **_gcc) noexcept
{
	struct smb_krb5_context *sctx = nullptr;
	int ret = cli_credentials_get_krb5_context(cred, lp_ctx, &sctx);
	if (ret != 0) {
		return ret;
	}
	HPOOL_CTX *mem_ctx = hpool_new(cred);
	if (mem_ctx == nullptr) {
		return ENOMEM;
	}
	krb5_principal princ = nullptr;
	enum credentials_obtained obtained = OBTAINED_NONE;
	const char *error_string = nullptr;
	ret = principal_from_credentials(mem_ctx, cred, sctx, &princ, &obtained, &error_string);
	if (ret != 0) {
		DEBUG(1, ("cli_credentials_get_server_gss_creds: making krb5 principal failed (%s)\n",
		          error_string != nullptr ? error_string : ""));
		hpool_free(mem_ctx);
		return ret;
	}
	// The cached acceptor must be as strong as both the keytab and the principal. Setting either
	// at a higher level makes the comparison fail and the acceptor is built again.
	enum credentials_obtained level = cred->keytab_obtained > obtained ? cred->keytab_obtained : obtained;
	if (cred->server_gss_creds_obtained >= level) {
		*_gcc = static_cast<struct gssapi_creds_container *>(cred->server_gss_creds);
		hpool_free(mem_ctx);
		return 0;
	}
	struct keytab_container *ktc = nullptr;
	ret = cli_credentials_get_keytab(cred, lp_ctx, &ktc);
	// cli_credentials_get_keytab can return 0 without a keytab, which becomes EINVAL here so that
	// the failure is not reported as success.
	if (ret != 0 || ktc == nullptr) {
		ret = ret != 0 ? ret : EINVAL;
		DEBUG(1, ("Failed to get keytab for GSSAPI server: %s\n", korvi::krb5::error_text(ret)));
		hpool_free(mem_ctx);
		return ret;
	}
	// A password keytab answers for any of its principals.
	krb5_principal acceptor = (ktc->from_password || obtained < OBTAINED_SPECIFIED) ? nullptr : princ;
	auto *gcc = hpool_zero(cred, struct gssapi_creds_container);
	if (gcc == nullptr) {
		hpool_free(mem_ctx);
		return ENOMEM;
	}
	gcc->creds = GSS_C_NO_CREDENTIAL;
	hpool_set_destructor(gcc, free_gssapi_creds);
	OM_uint32 min_stat;
	OM_uint32 maj_stat = gss_krb5_import_cred(&min_stat, nullptr, acceptor, ktc->keytab, &gcc->creds);
	hpool_free(mem_ctx);
	if (maj_stat != GSS_S_COMPLETE) {
		hpool_free(gcc);
		return min_stat != 0 ? (int)min_stat : EINVAL;
	}
	if (cred->server_gss_creds != nullptr) {
		hpool_unlink(cred, cred->server_gss_creds);
	}
	// Read after cli_credentials_get_keytab, which may have raised the level, so the next call
	// compares against the current keytab.
	cred->server_gss_creds_obtained = cred->keytab_obtained;
	cred->server_gss_creds = gcc;
	*_gcc = gcc;
	return 0;
}
