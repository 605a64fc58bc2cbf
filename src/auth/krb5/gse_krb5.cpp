// The acceptors' memory keytab of machine-account keys, from the secrets
// store, the system keytab or a dedicated keytab file.
#include <korvi/gse_krb5.h>

#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/param_accessors.h>
#include <korvi/platform_general.h>
#include <korvi/platform_string.h>
#include <korvi/secrets.h>
#include <korvi/util_string.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "auth/krb5/krb5_internal.h"

namespace {

// A private encryption type marking the entry that records which machine
// password the keys were made from.
constexpr krb5_enctype CLEARTEXT_PRIV_ENCTYPE = (krb5_enctype)-99;
// A MEMORY keytab is found by name within the process while a handle to it is open, so acceptors
// share its entries. A fill may therefore meet keys from an earlier call, and the marker entry
// tells whether they still fit.
constexpr const char *SRV_MEM_KEYTAB_NAME = "MEMORY:cifs_srv_keytab";

// Hashes the characters without the terminating zero and yields 32 bytes for a password of any
// length.
void password_digest(const char *pw, uint8_t digest[32])
{
	sha256_context c;
	korvi_SHA256_Init(&c);
	korvi_SHA256_Update(&c, pw, strlen(pw));
	korvi_SHA256_Final(digest, &c);
}

// Collects differences over all n bytes without an early exit, so the running time does not show
// where the first mismatch lies. For 01 02 against 01 03, diff ends as 01 and the result is false.
// The volatile reads keep the compiler from shortening the loop.
bool equal_const_time(const void *a, const void *b, size_t n)
{
	const auto *x = static_cast<const volatile uint8_t *>(a);
	const auto *y = static_cast<const volatile uint8_t *>(b);
	uint8_t diff = 0;
	for (size_t i = 0; i < n; i++) {
		diff |= (uint8_t)(x[i] ^ y[i]);
	}
	return diff == 0;
}

// Wipes before freeing, with explicit_bzero because a plain memset just before free may be
// optimised away. Null is accepted, so cleanup can pass a password that was not fetched.
void free_password(char *pw)
{
	if (pw != nullptr) {
		explicit_bzero(pw, strlen(pw));
		free(pw);
	}
}

// Removes the entries one by one. A keytab that is empty or does not exist yet counts as flushed.
krb5_error_code flush_keytab(krb5_context krbctx, krb5_keytab keytab)
{
	krb5_kt_cursor kt_cursor;
	krb5_keytab_entry kt_entry;
	krb5_error_code ret = krb5_kt_start_seq_get(krbctx, keytab, &kt_cursor);
	if (ret == KRB5_KT_END || ret == ENOENT) {
		return 0;
	}
	if (ret != 0) {
		return ret;
	}
	ret = krb5_kt_next_entry(krbctx, keytab, &kt_entry, &kt_cursor);
	// Each round takes the first entry that is left: three entries mean three removals and a
	// fourth read that meets the end.
	while (ret == 0) {
		// Removing changes the keytab: end the read, remove, start again.
		ret = krb5_kt_end_seq_get(krbctx, keytab, &kt_cursor);
		if (ret != 0) {
			DEBUG(1, ("krb5_kt_end_seq_get() failed (%s)\n", korvi::krb5::error_text(ret)));
			krb5_kt_free_entry(krbctx, &kt_entry);
			return ret;
		}
		ret = krb5_kt_remove_entry(krbctx, keytab, &kt_entry);
		krb5_kt_free_entry(krbctx, &kt_entry);
		if (ret != 0) {
			DEBUG(1, ("krb5_kt_remove_entry() failed (%s)\n", korvi::krb5::error_text(ret)));
			return ret;
		}
		ret = krb5_kt_start_seq_get(krbctx, keytab, &kt_cursor);
		if (ret != 0) {
			DEBUG(1, ("krb5_kt_start_seq() failed (%s)\n", korvi::krb5::error_text(ret)));
			return ret;
		}
		ret = krb5_kt_next_entry(krbctx, keytab, &kt_entry, &kt_cursor);
	}
	krb5_kt_end_seq_get(krbctx, keytab, &kt_cursor);
	if (ret != KRB5_KT_END && ret != ENOENT) {
		DEBUG(1, ("flushing keytab we got [%s]!\n", korvi::krb5::error_text(ret)));
	}
	return 0;
}

krb5_error_code get_host_principal(krb5_context krbctx, krb5_principal *host_princ)
{
	char *host_princ_s = nullptr;
	// On failure asprintf leaves the pointer undefined, so this path returns without freeing it.
	if (asprintf(&host_princ_s, "%s$@%s", lp_netbios_name(), lp_realm()) == -1) {
		return -1;
	}
	// Lower-cases the whole string, realm included: the name SRV1 and the realm EXAMPLE.COM give
	// srv1$@example.com.
	if (!strlower_m(host_princ_s)) {
		free(host_princ_s);
		return -1;
	}
	krb5_error_code ret = smb_krb5_parse_name(krbctx, host_princ_s, host_princ);
	if (ret != 0) {
		DEBUG(1, ("smb_krb5_parse_name(%s) failed (%s)\n", host_princ_s, korvi::krb5::error_text(ret)));
	}
	free(host_princ_s);
	return ret;
}

// Adds one key per allowed encryption type under the same principal and version. A type for which
// no key can be made is skipped without an error; a failed add ends the loop and is returned.
krb5_error_code fill_keytab_from_password(krb5_context krbctx, krb5_keytab keytab, krb5_principal princ, krb5_kvno vno,
                                          const char *password)
{
	krb5_enctype *enctypes = nullptr;
	krb5_error_code ret = get_kerberos_allowed_etypes(krbctx, &enctypes);
	if (ret != 0) {
		DEBUG(1, ("Can't determine permitted enctypes!\n"));
		return ret;
	}
	krb5_data pw{strlen(password), const_cast<char *>(password)};
	for (int i = 0; enctypes[i] != ENCTYPE_NULL; i++) {
		krb5_keytab_entry kt_entry;
		memset(&kt_entry, 0, sizeof(kt_entry));
		krb5_error_code kret =
		        smb_krb5_create_key_from_string(krbctx, princ, nullptr, &pw, enctypes[i], &kt_entry.keyblock);
		if (kret != 0) {
			DEBUG(10, ("Failed to create key for enctype %d (error: %s)\n", (int)enctypes[i],
			           korvi::krb5::error_text(kret)));
			continue;
		}
		// The principal is borrowed from the caller and the keytab stores its own copy. Only the
		// keyblock is freed below; freeing the whole entry would take the caller's principal with
		// it.
		kt_entry.principal = princ;
		kt_entry.vno = vno;
		ret = krb5_kt_add_entry(krbctx, keytab, &kt_entry);
		krb5_free_keyblock_contents(krbctx, &kt_entry.keyblock);
		if (ret != 0) {
			DEBUG(1, ("Failed to add entry to keytab for enctype %d (error: %s)\n", (int)enctypes[i],
			          korvi::krb5::error_text(ret)));
			break;
		}
	}
	free(enctypes);
	return ret;
}

// Keeps the keytab as it is when its marker matches the current machine password. A marker of
// another password leads to a flush and a refill.
krb5_error_code fill_mem_keytab_from_secrets(krb5_context krbctx, krb5_keytab *keytab)
{
	// Declared up front because goto may not jump forward over initialised variables in the same
	// scope. The null values and cursor_open let the cleanup release just what was obtained.
	krb5_error_code ret;
	char *pwd = nullptr;
	char *pwd_old = nullptr;
	krb5_kt_cursor kt_cursor;
	bool cursor_open = false;
	krb5_keytab_entry kt_entry;
	krb5_principal princ = nullptr;
	uint8_t digest[32];

	if (!secrets_init()) {
		DEBUG(1, ("secrets_init failed\n"));
		return KRB5_CONFIG_CANTOPEN;
	}
	pwd = secrets_fetch_machine_password(lp_workgroup(), nullptr, nullptr);
	if (pwd == nullptr) {
		DEBUG(2, ("failed to fetch machine password\n"));
		return KRB5_LIBOS_CANTREADPWD;
	}
	password_digest(pwd, digest);

	ret = krb5_kt_start_seq_get(krbctx, *keytab, &kt_cursor);
	// Either code means there is nothing to read yet, and no cursor to close, so the fill follows
	// directly.
	if (ret != KRB5_KT_END && ret != ENOENT) {
		if (ret != 0) {
			DEBUG(1, ("Failed to parse memory keytab!\n"));
			goto out;
		}
		cursor_open = true;
		bool found = false;
		while ((ret = krb5_kt_next_entry(krbctx, *keytab, &kt_entry, &kt_cursor)) == 0) {
			if (kt_entry.keyblock.keytype == CLEARTEXT_PRIV_ENCTYPE) {
				// Leaves the loop with kt_entry still allocated, as its digest is compared below
				// and freed there.
				found = true;
				break;
			}
			krb5_kt_free_entry(krbctx, &kt_entry);
		}
		if (ret != 0 && ret != KRB5_KT_END && ret != ENOENT) {
			DEBUG(1, ("Failed to parse memory keytab!\n"));
			goto out;
		}
		if (found) {
			// The length is tested first so that the comparison does not read past a shorter
			// value.
			bool current = kt_entry.keyblock.keyvalue.length == sizeof(digest) &&
			               equal_const_time(kt_entry.keyblock.keyvalue.data, digest, sizeof(digest));
			krb5_kt_free_entry(krbctx, &kt_entry);
			if (current) {
				ret = 0;
				goto out;
			}
		}
		// The read must end before the keytab is changed below. Clearing cursor_open keeps the
		// cleanup from ending it twice.
		krb5_kt_end_seq_get(krbctx, *keytab, &kt_cursor);
		cursor_open = false;
		if (found) {
			ret = flush_keytab(krbctx, *keytab);
			if (ret != 0) {
				DEBUG(1, ("Failed to flush memory keytab!\n"));
				goto out;
			}
		}
	}

	ret = get_host_principal(krbctx, &princ);
	if (ret != 0) {
		DEBUG(1, ("Failed to get host principal!\n"));
		goto out;
	}
	ret = fill_keytab_from_password(krbctx, *keytab, princ, 0, pwd);
	if (ret != 0) {
		DEBUG(1, ("Failed to fill memory keytab!\n"));
		goto out;
	}
	pwd_old = secrets_fetch_prev_machine_password(lp_workgroup());
	if (pwd_old == nullptr) {
		DEBUG(10, ("no prev machine password\n"));
	} else {
		// With the previous password's keys, tickets issued before a password change can still be
		// decrypted. 0 - 1 is converted to the version type, so these keys are stored apart from
		// the current ones under 0.
		ret = fill_keytab_from_password(krbctx, *keytab, princ, (krb5_kvno)(0 - 1), pwd_old);
		if (ret != 0) {
			DEBUG(1, ("Failed to fill memory keytab!\n"));
			goto out;
		}
	}

	// The marker: which password the keys are from, as a digest only.
	memset(&kt_entry, 0, sizeof(kt_entry));
	// Added last, after the fills have succeeded, so a fill that failed half way is not taken for
	// current next time. principal and digest are borrowed, so the entry is not freed.
	kt_entry.principal = princ;
	kt_entry.vno = 0;
	kt_entry.keyblock.keytype = CLEARTEXT_PRIV_ENCTYPE;
	kt_entry.keyblock.keyvalue.length = sizeof(digest);
	kt_entry.keyblock.keyvalue.data = digest;
	ret = krb5_kt_add_entry(krbctx, *keytab, &kt_entry);
	if (ret != 0) {
		DEBUG(1, ("Failed to add entry to keytab for private enctype (%d) (error: %s)\n",
		          (int)CLEARTEXT_PRIV_ENCTYPE, korvi::krb5::error_text(ret)));
	}

// Reached on success as well. The two early returns above come before there is anything to
// release.
out:
	explicit_bzero(digest, sizeof(digest));
	if (cursor_open) {
		krb5_kt_end_seq_get(krbctx, *keytab, &kt_cursor);
	}
	if (princ != nullptr) {
		krb5_free_principal(krbctx, princ);
	}
	free_password(pwd);
	free_password(pwd_old);
	return ret;
}

// With accept null each entry is copied, otherwise those whose principal matches a listed name.
// The first error stops the copying; entries already added stay.
krb5_error_code copy_entries(krb5_context krbctx, krb5_keytab from, krb5_keytab *to, const char *const *accept,
                             size_t naccept)
{
	krb5_kt_cursor kt_cursor;
	krb5_keytab_entry kt_entry;
	krb5_error_code ret = krb5_kt_start_seq_get(krbctx, from, &kt_cursor);
	if (ret != 0) {
		DEBUG(1, ("krb5_kt_start_seq_get failed (%s)\n", korvi::krb5::error_text(ret)));
		return ret;
	}
	while ((ret = krb5_kt_next_entry(krbctx, from, &kt_entry, &kt_cursor)) == 0) {
		size_t copies = 1;
		if (accept != nullptr) {
			copies = 0;
			char *name = nullptr;
			ret = smb_krb5_unparse_name(nullptr, krbctx, kt_entry.principal, &name);
			if (ret != 0) {
				DEBUG(1, ("smb_krb5_unparse_name failed (%s)\n", korvi::krb5::error_text(ret)));
				krb5_kt_free_entry(krbctx, &kt_entry);
				break;
			}
			for (size_t i = 0; i < naccept; i++) {
				// Counts the matching names, and the entry is added once per match: no match
				// leaves it out, two matches add it twice.
				if (strequal(name, accept[i])) {
					copies++;
				}
			}
			hpool_free(name);
		}
		for (size_t i = 0; i < copies && ret == 0; i++) {
			ret = krb5_kt_add_entry(krbctx, *to, &kt_entry);
			if (ret != 0) {
				DEBUG(1, ("krb5_kt_add_entry failed (%s)\n", korvi::krb5::error_text(ret)));
			}
		}
		krb5_kt_free_entry(krbctx, &kt_entry);
		if (ret != 0) {
			break;
		}
	}
	krb5_kt_end_seq_get(krbctx, from, &kt_cursor);
	// Reaching the end is how a full read finishes, so it is turned into success; otherwise the
	// caller would discard the keytab.
	if (ret == KRB5_KT_END || ret == ENOENT) {
		ret = 0;
	}
	return ret;
}

krb5_error_code fill_mem_keytab_from_system_keytab(krb5_context krbctx, krb5_keytab *mkeytab)
{
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr) {
		return ENOMEM;
	}
	char machine_name[256];
	char fqdn[256] = {0};
	const char *nb = lp_netbios_name();
	snprintf(machine_name, sizeof(machine_name), "%s", nb != nullptr ? nb : "");
	// Without a full host name the short one stands in, so the list below has no empty host part
	// on that account.
	if (!name_to_fqdn(fqdn, machine_name)) {
		snprintf(fqdn, sizeof(fqdn), "%s", machine_name);
	}
	const char *realm = lp_realm();
	const char *accept[7] = {
	        hpool_asprintf(frame, "%s$@%s", machine_name, realm),
	        hpool_asprintf(frame, "host/%s@%s", machine_name, realm),
	        hpool_asprintf(frame, "host/%s@%s", fqdn, realm),
	        hpool_asprintf(frame, "host/%s.%s@%s", machine_name, realm, realm),
	        hpool_asprintf(frame, "cifs/%s@%s", machine_name, realm),
	        hpool_asprintf(frame, "cifs/%s@%s", fqdn, realm),
	        hpool_asprintf(frame, "cifs/%s.%s@%s", machine_name, realm, realm),
	};
	for (const char *s : accept) {
		// One check covers all seven allocations. Freeing frame drops those that did succeed.
		if (s == nullptr) {
			hpool_free(frame);
			return ENOMEM;
		}
	}
	krb5_keytab keytab = nullptr;
	krb5_error_code ret = smb_krb5_open_keytab(krbctx, nullptr, false, &keytab);
	if (ret != 0) {
		DEBUG(1, ("smb_krb5_open_keytab failed (%s)\n", korvi::krb5::error_text(ret)));
		hpool_free(frame);
		return ret;
	}
	ret = copy_entries(krbctx, keytab, mkeytab, accept, 7);
	krb5_kt_close(krbctx, keytab);
	hpool_free(frame);
	return ret;
}

krb5_error_code fill_mem_keytab_from_dedicated_keytab(krb5_context krbctx, krb5_keytab *mkeytab)
{
	krb5_keytab keytab = nullptr;
	krb5_error_code ret = smb_krb5_open_keytab(krbctx, lp_dedicated_keytab_file(), false, &keytab);
	if (ret != 0) {
		DEBUG(1, ("smb_krb5_open_keytab failed (%s)\n", korvi::krb5::error_text(ret)));
		return ret;
	}
	// No accept list: a file set aside for this purpose is taken whole, whatever its principals.
	ret = copy_entries(krbctx, keytab, mkeytab, nullptr, 0);
	krb5_kt_close(krbctx, keytab);
	return ret;
}

} // namespace

// On success the caller owns the handle and closes it with the same krbctx. After a failed fill it
// is already closed and *keytab is null.
krb5_error_code gse_krb5_get_server_keytab(krb5_context krbctx, krb5_keytab *keytab) noexcept
{
	krb5_error_code ret = 0;
	krb5_error_code ret1 = 0;
	krb5_error_code ret2 = 0;
	*keytab = nullptr;
	ret = krb5_kt_resolve(krbctx, SRV_MEM_KEYTAB_NAME, keytab);
	if (ret != 0) {
		DEBUG(1, ("Failed to get memory keytab!\n"));
		return ret;
	}
	switch (lp_kerberos_method()) {
	// A method value not listed here is treated like 0.
	default:
	case 0:
		ret = fill_mem_keytab_from_secrets(krbctx, keytab);
		break;
	case 1:
		ret = fill_mem_keytab_from_system_keytab(krbctx, keytab);
		break;
	case 2:
		ret = fill_mem_keytab_from_dedicated_keytab(krbctx, keytab);
		break;
	case 3:
		// Secrets come first: on an outdated marker that fill flushes the whole keytab, which
		// would also remove entries copied from the system keytab before it.
		ret1 = fill_mem_keytab_from_secrets(krbctx, keytab);
		if (ret1 != 0) {
			DEBUG(3, ("Warning! Unable to set mem keytab from secrets!\n"));
		}
		ret2 = fill_mem_keytab_from_system_keytab(krbctx, keytab);
		if (ret2 != 0) {
			DEBUG(3, ("Warning! Unable to set mem keytab from system keytab!\n"));
		}
		// One working source is enough. If both fail, the error from secrets is returned.
		ret = (ret1 == 0 || ret2 == 0) ? 0 : ret1;
		break;
	}
	if (ret != 0) {
		krb5_kt_close(krbctx, *keytab);
		*keytab = nullptr;
		DEBUG(1, ("%s: Error! Unable to set mem keytab - %d\n", __location__, ret));
	}
	return ret;
}
