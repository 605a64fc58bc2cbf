// Kerberos material from credentials: principals, initial tickets into a
// cache, keytab containers and keytab maintenance for an account.
#include <korvi/krb5_util.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/util_genrand.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "auth/krb5/krb5_internal.h"

namespace {

int free_principal(struct principal_container *pc)
{
	krb5_free_principal(pc->smb_krb5_context->krb5_context, pc->principal);
	return 0;
}

int free_keytab_container(struct keytab_container *ktc)
{
	krb5_kt_close(ktc->smb_krb5_context->krb5_context, ktc->keytab);
	return 0;
}

const char *lib_text(HPOOL_CTX *mem_ctx, krb5_context context, krb5_error_code ret)
{
	const char *msg = krb5_get_error_message(context, ret);
	char *copy = hpool_strdup(mem_ctx, msg != nullptr ? msg : korvi::krb5::error_text(ret));
	if (msg != nullptr) {
		krb5_free_error_message(context, msg);
	}
	return copy != nullptr ? copy : "out of memory";
}

krb5_error_code parse_principal(HPOOL_CTX *parent_ctx, const char *princ_string,
                                struct smb_krb5_context *smb_krb5_context, krb5_principal *princ,
                                const char **error_string)
{
	*princ = nullptr;
	if (princ_string == nullptr) {
		return 0;
	}
	krb5_error_code ret = krb5_parse_name(smb_krb5_context->krb5_context, princ_string, princ);
	if (ret != 0) {
		*error_string = lib_text(parent_ctx, smb_krb5_context->krb5_context, ret);
		return ret;
	}
	auto *mem = hpool_zero(parent_ctx, struct principal_container);
	if (mem == nullptr) {
		krb5_free_principal(smb_krb5_context->krb5_context, *princ);
		*princ = nullptr;
		*error_string = korvi::krb5::error_text(ENOMEM);
		return ENOMEM;
	}
	hpool_set_name_const(mem, "struct principal_container");
	// The context must outlive every principal made from it.
	mem->smb_krb5_context = hpool_reference(mem, smb_krb5_context);
	if (mem->smb_krb5_context == nullptr) {
		hpool_free(mem);
		krb5_free_principal(smb_krb5_context->krb5_context, *princ);
		*princ = nullptr;
		*error_string = korvi::krb5::error_text(ENOMEM);
		return ENOMEM;
	}
	mem->principal = *princ;
	hpool_set_destructor(mem, free_principal);
	return 0;
}

krb5_error_code keytab_add_keys(HPOOL_CTX *parent_ctx, uint32_t num_principals, krb5_principal *principals,
                                krb5_principal salt_princ, int kvno, const char *password_s, krb5_context context,
                                krb5_enctype *enctypes, krb5_keytab keytab, const char **error_string)
{
	krb5_data password{strlen(password_s), const_cast<char *>(password_s)};
	for (unsigned i = 0; enctypes[i] != ENCTYPE_NULL; i++) {
		krb5_keytab_entry entry;
		memset(&entry, 0, sizeof(entry));
		krb5_error_code ret = smb_krb5_create_key_from_string(context, salt_princ, nullptr, &password,
		                                                      enctypes[i], &entry.keyblock);
		if (ret != 0) {
			*error_string = hpool_strdup(parent_ctx, "Failed to create key from string");
			return ret;
		}
		entry.vno = (krb5_kvno)kvno;
		for (uint32_t p = 0; p < num_principals; p++) {
			entry.principal = principals[p];
			ret = krb5_kt_add_entry(context, keytab, &entry);
			if (ret != 0) {
				const char *k5_error_string = lib_text(parent_ctx, context, ret);
				char *unparsed = nullptr;
				krb5_unparse_name(context, principals[p], &unparsed);
				*error_string = hpool_asprintf(
				        parent_ctx, "Failed to add enctype %d entry for %s(kvno %d) to keytab: %s\n",
				        (int)enctypes[i], unparsed != nullptr ? unparsed : "", kvno, k5_error_string);
				krb5_xfree(unparsed);
				krb5_free_keyblock_contents(context, &entry.keyblock);
				return ret;
			}
			DEBUG(5, ("Added key (kvno %d) to keytab (enctype %d)\n", kvno, (int)enctypes[i]));
		}
		krb5_free_keyblock_contents(context, &entry.keyblock);
	}
	return 0;
}

krb5_error_code create_keytab(HPOOL_CTX *parent_ctx, const char *saltPrincipal, int kvno, const char *new_secret,
                              const char *old_secret, uint32_t supp_enctypes, uint32_t num_principals,
                              krb5_principal *principals, krb5_context context, krb5_keytab keytab, bool add_old,
                              const char **perror_string)
{
	if (new_secret == nullptr) {
		return 0;
	}
	HPOOL_CTX *mem_ctx = hpool_new(parent_ctx);
	if (mem_ctx == nullptr) {
		*perror_string = "unable to allocate tmp_ctx for create_keytab";
		return ENOMEM;
	}
	const char *error_string = nullptr;
	krb5_principal salt_princ = nullptr;
	krb5_enctype *enctypes = nullptr;
	krb5_error_code ret = krb5_parse_name(context, saltPrincipal, &salt_princ);
	if (ret != 0) {
		*perror_string = lib_text(parent_ctx, context, ret);
		hpool_free(mem_ctx);
		return ret;
	}
	ret = ms_suptypes_to_ietf_enctypes(mem_ctx, supp_enctypes, &enctypes);
	if (ret != 0) {
		*perror_string =
		        hpool_asprintf(parent_ctx, "create_keytab: generating list of encryption types failed (%s)\n",
		                       korvi::krb5::error_text(ret));
		goto done;
	}
	ret = keytab_add_keys(mem_ctx, num_principals, principals, salt_princ, kvno, new_secret, context, enctypes,
	                      keytab, &error_string);
	if (ret == 0 && old_secret != nullptr && add_old && kvno != 0) {
		ret = keytab_add_keys(mem_ctx, num_principals, principals, salt_princ, kvno - 1, old_secret, context,
		                      enctypes, keytab, &error_string);
	}
	if (ret != 0 && error_string != nullptr) {
		*perror_string = hpool_strdup(parent_ctx, error_string);
	}
done:
	krb5_free_principal(context, salt_princ);
	hpool_free(mem_ctx);
	return ret;
}

} // namespace

krb5_error_code principal_from_credentials(HPOOL_CTX *parent_ctx, struct cli_credentials *credentials,
                                           struct smb_krb5_context *smb_krb5_context, krb5_principal *princ,
                                           enum credentials_obtained *obtained, const char **error_string) noexcept
{
	HPOOL_CTX *mem_ctx = hpool_new(parent_ctx);
	if (mem_ctx == nullptr) {
		*error_string = korvi::krb5::error_text(ENOMEM);
		return ENOMEM;
	}
	const char *princ_string = cli_credentials_get_principal_and_obtained(credentials, mem_ctx, obtained);
	if (princ_string == nullptr) {
		*obtained = OBTAINED_NONE;
		*princ = nullptr;
		hpool_free(mem_ctx);
		return 0;
	}
	krb5_error_code ret = parse_principal(parent_ctx, princ_string, smb_krb5_context, princ, error_string);
	hpool_free(mem_ctx);
	return ret;
}

krb5_error_code smb_krb5_create_principals_array(HPOOL_CTX *mem_ctx, krb5_context context, const char *account_name,
                                                 const char *realm, uint32_t num_spns, const char *spns[],
                                                 uint32_t *pnum_principals, krb5_principal **pprincipals,
                                                 const char **error_string) noexcept
{
	HPOOL_CTX *tmp_ctx = hpool_new(mem_ctx);
	if (tmp_ctx == nullptr) {
		*error_string = "Cannot allocate tmp_ctx";
		return ENOMEM;
	}
	if (realm == nullptr) {
		*error_string = "Cannot create principal without a realm";
		hpool_free(tmp_ctx);
		return EINVAL;
	}
	if (account_name == nullptr && (num_spns == 0 || spns == nullptr)) {
		*error_string = "Cannot create principal without an account or SPN";
		hpool_free(tmp_ctx);
		return EINVAL;
	}
	if (num_spns != 0 && spns == nullptr) {
		*error_string = "Cannot create principals from a missing SPN list";
		hpool_free(tmp_ctx);
		return EINVAL;
	}
	uint32_t num_principals = num_spns;
	if (account_name != nullptr && account_name[0] != '\0') {
		// The account's own principal must still be countable.
		if (num_spns == UINT32_MAX) {
			*error_string = "Too many SPNs";
			hpool_free(tmp_ctx);
			return EINVAL;
		}
		num_principals++;
	}
	// Room for every SPN and the account's own, counted in size_t: a slot
	// to spare when there is no account costs less than a count that wraps.
	krb5_principal *principals = hpool_zero_array(tmp_ctx, krb5_principal, (size_t)num_spns + 1);
	if (principals == nullptr) {
		*error_string = "Cannot allocate principals";
		hpool_free(tmp_ctx);
		return ENOMEM;
	}
	krb5_error_code code = 0;
	uint32_t made = 0;
	for (uint32_t i = 0; i < num_spns; i++) {
		code = krb5_parse_name(context, spns[i], &principals[i]);
		if (code != 0) {
			break;
		}
		made++;
	}
	if (code == 0 && account_name != nullptr && account_name[0] != '\0') {
		code = krb5_make_principal(context, &principals[made], realm, account_name, nullptr);
		if (code == 0) {
			made++;
		}
	}
	if (code != 0) {
		*error_string = lib_text(mem_ctx, context, code);
		for (uint32_t i = 0; i < made; i++) {
			krb5_free_principal(context, principals[i]);
		}
		hpool_free(tmp_ctx);
		return code;
	}
	if (pnum_principals != nullptr) {
		*pnum_principals = num_principals;
		if (pprincipals != nullptr) {
			*pprincipals = hpool_steal(mem_ctx, principals);
			principals = nullptr;
		}
	}
	if (principals != nullptr) {
		for (uint32_t i = 0; i < made; i++) {
			krb5_free_principal(context, principals[i]);
		}
	}
	hpool_free(tmp_ctx);
	return 0;
}

krb5_error_code kinit_to_ccache(HPOOL_CTX *parent_ctx, struct cli_credentials *credentials,
                                struct smb_krb5_context *smb_krb5_context, struct kloop_context *event_ctx,
                                krb5_ccache ccache, enum credentials_obtained *obtained,
                                const char **error_string) noexcept
{
	krb5_context ctx = smb_krb5_context->krb5_context;
	krb5_principal princ = nullptr;
	krb5_principal impersonate_principal = nullptr;
	krb5_get_init_creds_opt *krb_options = nullptr;
	time_t kdc_time = 0;
	krb5_error_code ret;
	int tries;
	const char *self_service;
	const char *target_service;
	const char *password;

	HPOOL_CTX *mem_ctx = hpool_new(parent_ctx);
	if (mem_ctx == nullptr) {
		*error_string = korvi::krb5::error_text(ENOMEM);
		return ENOMEM;
	}
	ret = principal_from_credentials(mem_ctx, credentials, smb_krb5_context, &princ, obtained, error_string);
	if (ret != 0) {
		hpool_free(mem_ctx);
		return ret;
	}
	if (princ == nullptr) {
		*error_string =
		        hpool_strdup(credentials, "principal, username or realm was not specified in the credentials");
		hpool_free(mem_ctx);
		return KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN;
	}
	ret = parse_principal(mem_ctx, cli_credentials_get_impersonate_principal(credentials), smb_krb5_context,
	                      &impersonate_principal, error_string);
	if (ret != 0) {
		hpool_free(mem_ctx);
		return ret;
	}
	self_service = cli_credentials_get_self_service(credentials);
	target_service = cli_credentials_get_target_service(credentials);
	password = cli_credentials_get_password(credentials);

	ret = krb5_get_init_creds_opt_alloc(ctx, &krb_options);
	if (ret != 0) {
		*error_string = hpool_asprintf(credentials, "krb5_get_init_creds_opt_alloc failed (%s)\n",
		                               lib_text(mem_ctx, ctx, ret));
		hpool_free(mem_ctx);
		return ret;
	}
	krb5_get_init_creds_opt_set_default_flags(ctx, nullptr, nullptr, krb_options);
	switch (cli_credentials_get_krb_forwardable(credentials)) {
	case FORWARDABLE_NO:
		krb5_get_init_creds_opt_set_forwardable(krb_options, FALSE);
		break;
	case FORWARDABLE_YES:
		krb5_get_init_creds_opt_set_forwardable(krb_options, TRUE);
		break;
	default:
		break;
	}
	krb5_get_init_creds_opt_set_win2k(ctx, krb_options, TRUE);

	tries = 2;
	while (tries--) {
		struct kloop_context *previous_ev = nullptr;
		ret = smb_krb5_context_set_event_ctx(smb_krb5_context, event_ctx, &previous_ev);
		if (ret != 0) {
			break;
		}
		if (password != nullptr) {
			if (impersonate_principal != nullptr) {
				ret = kerberos_kinit_s4u2_cc(ctx, ccache, princ, password, impersonate_principal,
				                             self_service, target_service, krb_options, nullptr,
				                             &kdc_time);
			} else {
				ret = kerberos_kinit_password_cc(ctx, ccache, princ, password, target_service,
				                                 krb_options, nullptr, &kdc_time);
			}
		} else if (impersonate_principal != nullptr) {
			*error_string =
			        "INTERNAL error: Cannot impersonate principal with just a keyblock.  A password "
			        "must be specified in the credentials";
			smb_krb5_context_remove_event_ctx(smb_krb5_context, previous_ev, event_ctx);
			krb5_get_init_creds_opt_free(ctx, krb_options);
			hpool_free(mem_ctx);
			return EINVAL;
		} else {
			struct samr_Password *mach_pwd = cli_credentials_get_nt_hash(credentials, mem_ctx);
			if (mach_pwd == nullptr) {
				*error_string = "kinit_to_ccache: No password available for kinit\n";
				smb_krb5_context_remove_event_ctx(smb_krb5_context, previous_ev, event_ctx);
				krb5_get_init_creds_opt_free(ctx, krb_options);
				hpool_free(mem_ctx);
				return EINVAL;
			}
			krb5_keyblock keyblock;
			ret = smb_krb5_keyblock_init_contents(ctx, ENCTYPE_ARCFOUR_HMAC, mach_pwd->hash,
			                                      sizeof(mach_pwd->hash), &keyblock);
			memset(mach_pwd->hash, 0, sizeof(mach_pwd->hash));
			if (ret == 0) {
				ret = kerberos_kinit_keyblock_cc(ctx, ccache, princ, &keyblock, target_service,
				                                 krb_options, nullptr, &kdc_time);
				krb5_free_keyblock_contents(ctx, &keyblock);
			}
		}
		smb_krb5_context_remove_event_ctx(smb_krb5_context, previous_ev, event_ctx);
		if (ret == KRB5KRB_AP_ERR_SKEW || ret == KRB5_KDCREP_SKEW) {
			// Our clock was wrong; start again from the local time.
			krb5_set_real_time(ctx, time(nullptr), 0);
			continue;
		}
		break;
	}
	krb5_get_init_creds_opt_free(ctx, krb_options);

	if (ret == 0) {
		time_t t = time(nullptr);
		// The library keeps its offset from the KDC's clock in 32 bits: a
		// KDC further ahead is left alone, not followed by a cut offset.
		if (kdc_time > t) {
			time_t ahead = kdc_time - t;
			if (ahead < INT32_MAX) {
				krb5_set_real_time(ctx, t + ahead + 1, 0);
				DEBUG(4, ("Advancing clock by %lld seconds to cope with clock skew\n", (long long)ahead + 1));
			} else {
				DEBUG(1, ("KDC clock %lld seconds ahead, more than a clock offset holds\n", (long long)ahead));
			}
		}
		korvi::krb5::keep_kdc_offset(ctx, ccache);
	}
	if (ret == KRB5KDC_ERR_PREAUTH_FAILED && cli_credentials_wrong_password(credentials)) {
		hpool_free(mem_ctx);
		return kinit_to_ccache(parent_ctx, credentials, smb_krb5_context, event_ctx, ccache, obtained,
		                       error_string);
	}
	char *principal_name = cli_credentials_get_principal(credentials, mem_ctx);
	if (ret != 0) {
		*error_string =
		        hpool_asprintf(credentials, "kinit for %s failed (%s)\n",
		                       principal_name != nullptr ? principal_name : "", lib_text(mem_ctx, ctx, ret));
		hpool_free(mem_ctx);
		return ret;
	}
	DEBUG(10, ("kinit for %s succeeded\n", principal_name != nullptr ? principal_name : ""));
	hpool_free(mem_ctx);
	return 0;
}

krb5_error_code smb_krb5_get_keytab_container(HPOOL_CTX *mem_ctx, struct smb_krb5_context *smb_krb5_context,
                                              krb5_keytab opt_keytab, const char *keytab_name,
                                              struct keytab_container **ktc) noexcept
{
	krb5_keytab keytab = opt_keytab;
	if (keytab == nullptr) {
		krb5_error_code ret = krb5_kt_resolve(smb_krb5_context->krb5_context, keytab_name, &keytab);
		if (ret != 0) {
			DEBUG(1, ("failed to open krb5 keytab: %s\n", korvi::krb5::error_text(ret)));
			return ret;
		}
	}
	*ktc = hpool_zero(mem_ctx, struct keytab_container);
	if (*ktc == nullptr) {
		krb5_kt_close(smb_krb5_context->krb5_context, keytab);
		return ENOMEM;
	}
	hpool_set_name_const(*ktc, "struct keytab_container");
	(*ktc)->smb_krb5_context = hpool_reference(*ktc, smb_krb5_context);
	if ((*ktc)->smb_krb5_context == nullptr) {
		hpool_free(*ktc);
		*ktc = nullptr;
		krb5_kt_close(smb_krb5_context->krb5_context, keytab);
		return ENOMEM;
	}
	(*ktc)->keytab = keytab;
	(*ktc)->from_password = false;
	hpool_set_destructor(*ktc, free_keytab_container);
	return 0;
}

krb5_error_code smb_krb5_remove_obsolete_keytab_entries(HPOOL_CTX *mem_ctx, krb5_context context, krb5_keytab keytab,
                                                        uint32_t num_principals, krb5_principal *principals,
                                                        krb5_kvno kvno, bool *found_previous,
                                                        const char **error_string) noexcept
{
	krb5_kt_cursor cursor;
	krb5_error_code code;
	HPOOL_CTX *tmp_ctx = hpool_new(mem_ctx);
	if (tmp_ctx == nullptr) {
		*error_string = "Cannot allocate tmp_ctx";
		return ENOMEM;
	}
	*found_previous = false;
	code = krb5_kt_start_seq_get(context, keytab, &cursor);
	if (code == KRB5_KT_END || code == ENOENT) {
		hpool_free(tmp_ctx);
		return 0;
	}
	if (code != 0) {
		*error_string = hpool_asprintf(mem_ctx, "failed to open keytab for read of old entries: %s\n",
		                               lib_text(tmp_ctx, context, code));
		hpool_free(tmp_ctx);
		return code;
	}
	for (;;) {
		krb5_keytab_entry entry;
		code = krb5_kt_next_entry(context, keytab, &entry, &cursor);
		if (code != 0) {
			break;
		}
		bool matched = false;
		for (uint32_t i = 0; i < num_principals; i++) {
			if (krb5_kt_compare(context, &entry, principals[i], 0, (krb5_enctype)0)) {
				matched = true;
				break;
			}
		}
		if (!matched) {
			krb5_kt_free_entry(context, &entry);
			continue;
		}
		// Some keytab files keep only 8 bits of the version.
		if ((entry.vno & 0xff) == ((kvno - 1) & 0xff)) {
			krb5_kt_free_entry(context, &entry);
			*found_previous = true;
			continue;
		}
		// Deleting during a read is not reliable (and a FILE keytab is
		// locked while read): end the read, delete, start again.
		krb5_kt_end_seq_get(context, keytab, &cursor);
		code = krb5_kt_remove_entry(context, keytab, &entry);
		krb5_kt_free_entry(context, &entry);
		if (code != 0) {
			*error_string = hpool_asprintf(mem_ctx, "failed in deleting old entries for principal: %s\n",
			                               lib_text(tmp_ctx, context, code));
			hpool_free(tmp_ctx);
			return code;
		}
		code = krb5_kt_start_seq_get(context, keytab, &cursor);
		if (code != 0) {
			DEBUG(1, ("failed to restart enumeration of keytab: %s\n", korvi::krb5::error_text(code)));
			hpool_free(tmp_ctx);
			return code;
		}
	}
	krb5_kt_end_seq_get(context, keytab, &cursor);
	if (code == KRB5_KT_END || code == ENOENT) {
		code = 0;
	} else if (code != 0) {
		*error_string = hpool_asprintf(mem_ctx, "failed in deleting old entries for principal: %s\n",
		                               lib_text(tmp_ctx, context, code));
	}
	hpool_free(tmp_ctx);
	return code;
}

krb5_error_code smb_krb5_update_keytab(HPOOL_CTX *parent_ctx, krb5_context context, const char *keytab_name,
                                       const char *samAccountName, const char *realm, const char **SPNs, int num_SPNs,
                                       const char *saltPrincipal, const char *new_secret, const char *old_secret,
                                       int kvno, uint32_t supp_enctypes, bool delete_all_kvno, krb5_keytab *_keytab,
                                       const char **perror_string) noexcept
{
	krb5_keytab keytab = nullptr;
	krb5_error_code ret;
	bool found_previous = false;
	HPOOL_CTX *tmp_ctx = nullptr;
	krb5_principal *principals = nullptr;
	uint32_t num_principals = 0;
	char *upper_realm = nullptr;
	const char *error_string = nullptr;

	if (keytab_name == nullptr) {
		return ENOENT;
	}
	if (saltPrincipal == nullptr) {
		*perror_string = hpool_strdup(parent_ctx, "No saltPrincipal provided");
		return EINVAL;
	}
	if (num_SPNs < 0 || (num_SPNs != 0 && SPNs == nullptr)) {
		*perror_string = hpool_strdup(parent_ctx, "Invalid SPN list");
		return EINVAL;
	}
	ret = krb5_kt_resolve(context, keytab_name, &keytab);
	if (ret != 0) {
		*perror_string = lib_text(parent_ctx, context, ret);
		return ret;
	}
	DEBUG(5, ("Opened keytab %s\n", keytab_name));

	tmp_ctx = hpool_new(parent_ctx);
	if (tmp_ctx == nullptr) {
		*perror_string = hpool_strdup(parent_ctx, "Failed to allocate memory context");
		ret = ENOMEM;
		goto done;
	}
	upper_realm = strupper_hpool(tmp_ctx, realm);
	if (upper_realm == nullptr) {
		*perror_string = hpool_strdup(parent_ctx, "Cannot allocate memory to upper case realm");
		ret = ENOMEM;
		goto done;
	}
	ret = smb_krb5_create_principals_array(tmp_ctx, context, samAccountName, upper_realm, (uint32_t)num_SPNs, SPNs,
	                                       &num_principals, &principals, &error_string);
	if (ret != 0) {
		*perror_string = hpool_asprintf(parent_ctx, "Failed to load principals from vrx message: %s\n",
		                                error_string != nullptr ? error_string : "");
		goto done;
	}
	ret = smb_krb5_remove_obsolete_keytab_entries(tmp_ctx, context, keytab, num_principals, principals,
	                                              (krb5_kvno)kvno, &found_previous, &error_string);
	if (ret != 0) {
		*perror_string = hpool_asprintf(parent_ctx, "Failed to remove old principals from keytab: %s\n",
		                                error_string != nullptr ? error_string : "");
		goto done;
	}
	if (!delete_all_kvno) {
		// Old keys are added only when no entry of kvno - 1 survived.
		ret = create_keytab(tmp_ctx, saltPrincipal, kvno, new_secret, old_secret, supp_enctypes, num_principals,
		                    principals, context, keytab, !found_previous, &error_string);
		if (ret != 0) {
			*perror_string = hpool_strdup(parent_ctx, error_string != nullptr ? error_string : "");
		}
	}

done:
	for (uint32_t i = 0; principals != nullptr && i < num_principals; i++) {
		krb5_free_principal(context, principals[i]);
	}
	if (ret == 0 && _keytab != nullptr) {
		*_keytab = keytab;
	} else {
		krb5_kt_close(context, keytab);
	}
	hpool_free(tmp_ctx);
	return ret;
}

krb5_error_code smb_krb5_create_memory_keytab(HPOOL_CTX *parent_ctx, krb5_context context, const char *new_secret,
                                              const char *samAccountName, const char *realm, const char *salt_principal,
                                              int kvno, krb5_keytab *keytab, const char **keytab_name) noexcept
{
	const char *error_string = nullptr;
	HPOOL_CTX *mem_ctx = hpool_new(parent_ctx);
	if (mem_ctx == nullptr) {
		return ENOMEM;
	}
	char *rand_string = generate_random_str(mem_ctx, 16);
	if (rand_string == nullptr) {
		hpool_free(mem_ctx);
		return ENOMEM;
	}
	char *name = hpool_asprintf(mem_ctx, "MEMORY:%s", rand_string);
	if (name == nullptr) {
		hpool_free(mem_ctx);
		return ENOMEM;
	}
	krb5_error_code ret =
	        smb_krb5_update_keytab(mem_ctx, context, name, samAccountName, realm, nullptr, 0, salt_principal,
	                               new_secret, nullptr, kvno, 0x1F, false, keytab, &error_string);
	if (ret != 0) {
		DEBUG(0, ("Failed to create in-memory keytab: %s\n", error_string != nullptr ? error_string : ""));
		*keytab_name = nullptr;
	} else {
		*keytab_name = hpool_steal(parent_ctx, name);
	}
	hpool_free(mem_ctx);
	return ret;
}
