// Domain-membership Kerberos utilities: password kinit with the DC's own
// NTSTATUS, DES salts, salted keys and the private krb5.conf of a domain;
// and the directory utilities' status record.
#include "ndr/typed_fn.h"
#include "os/enum_range.h"
#include <korvi/ads_status.h>
#include <korvi/kerberos_kx3.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/kloop.h>
#include <korvi/nbt_kx3.h>
#include <korvi/tsocket.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/param_accessors.h>
#include <korvi/platform_misc.h>
#include <korvi/platform_string.h>
#include <korvi/secrets.h>
#include <korvi/status.h>
#include <korvi/util_net.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gssapi/gssapi.h>
#include <ldap.h>

#include "auth/krb5/cldap_ping_hook.h"
#include "auth/krb5/krb5_internal.h"
#include "hpool/hpool_internal.h"
#include "hpool/sys_alloc.h"

namespace korvi::auth {
// The pointer is filled in from elsewhere and may still be null; get_kdc_ip_string then lists only
// the KDC it was given. constinit makes the hook ready before any dynamic initialisation runs.
constinit hook<NTSTATUS(HPOOL_CTX *, const struct tsocket_address *const *, int, const char *, const char *, unsigned,
                        int, struct timeval, struct netlogon_samlogon_response ***) noexcept>
        cldap_multi_netlogon;
} // namespace korvi::auth

namespace {

// Common prefix of two kinds of key: des_salt_key adds "/DES/" and the realm,
// salting_principal_key adds the principal and the encryption type.
constexpr const char *SECRETS_SALTING_PRINCIPAL = "SECRETS/SALTING_PRINCIPAL";

// Refuses an expired password instead of answering a password change.
krb5_error_code KRB5_CALLCONV kerb_prompter(krb5_context, void *data, const char *, const char *, int num_prompts,
                                            krb5_prompt prompts[])
{
	// The library may call the prompter merely to show a banner; there is nothing to answer then.
	if (num_prompts == 0) {
		return 0;
	}
	// This pair of prompts is how the library asks for a replacement password. Returning an error
	// ends the request, and the caller sees the expiry as the result.
	if (num_prompts == 2 && prompts[0].type == KRB5_PROMPT_TYPE_NEW_PASSWORD &&
	    prompts[1].type == KRB5_PROMPT_TYPE_NEW_PASSWORD_AGAIN) {
		return KRB5KDC_ERR_KEY_EXPIRED;
	}
	// Clears the whole reply buffer first, so that no old bytes remain behind the password and the
	// copy ends in a zero byte.
	memset(prompts[0].reply->data, 0, prompts[0].reply->length);
	if (prompts[0].reply->length > 0) {
		if (data != nullptr) {
			// One byte of the reply stays for the terminator the zeroing left.
			size_t n = strnlen(static_cast<const char *>(data), prompts[0].reply->length - 1);
			memcpy(prompts[0].reply->data, data, n);
			// The length leaves out the terminator. With a reply buffer of 256 bytes, a password
			// of 8 characters gives 8 and one of 300 is cut to 255.
			prompts[0].reply->length = n;
		} else {
			prompts[0].reply->length = 0;
		}
	}
	return 0;
}

// Digs the DC's own NTSTATUS out of the e-data of a KRB-ERROR. *nt_status is written only on
// success, so the caller can fall back to mapping the Kerberos code.
bool ntstatus_from_krb5_error(krb5_context, const krb5_error *error, NTSTATUS *nt_status)
{
	if (error->e_data == nullptr) {
		DEBUG(1, ("no edata in krb5_error\n"));
		return false;
	}
	HPOOL_CTX *mem_ctx = hpool_new(nullptr);
	if (mem_ctx == nullptr) {
		return false;
	}
	DATA_BLOB edata = data_blob_hpool_named(mem_ctx, error->e_data->data, error->e_data->length, "edata");
	DATA_BLOB unwrapped{};
	struct KRB5_EDATA_NTSTATUS parsed;
	// The steps depend on each other and stop at the first failure, so parsed is read only after a
	// complete pull. Its memory and the unwrapped blob belong to mem_ctx and go away together.
	bool ok = edata.data != nullptr && unwrap_edata_ntstatus(mem_ctx, &edata, &unwrapped) &&
	          NDR_ERR_CODE_IS_SUCCESS(ndr_pull_struct_blob_all(&unwrapped, mem_ctx, &parsed,
	                                                           korvi::ndr::pull_fn<ndr_pull_KRB5_EDATA_NTSTATUS>));
	if (ok) {
		*nt_status = parsed.ntstatus;
	}
	hpool_free(mem_ctx);
	return ok;
}

// Needs the options that were used for the request, so it has to run before they are freed.
bool ntstatus_from_init_creds_opt(krb5_context ctx, krb5_get_init_creds_opt *opt, NTSTATUS *nt_status)
{
	krb5_error *error = nullptr;
	// The library keeps the last KRB-ERROR only behind this accessor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	krb5_error_code ret = krb5_get_init_creds_opt_get_error(ctx, opt, &error);
#pragma GCC diagnostic pop
	if (ret != 0) {
		DEBUG(1, ("krb5_get_init_creds_opt_get_error gave: %s\n", korvi::krb5::error_text(ret)));
		return false;
	}
	// There is no KRB-ERROR when the request failed without an answer from a KDC, for instance
	// because none could be reached.
	if (error == nullptr) {
		DEBUG(1, ("no krb5_error\n"));
		return false;
	}
	bool ok = ntstatus_from_krb5_error(ctx, error, nt_status);
	krb5_free_error(ctx, error);
	return ok;
}

char *des_salt_key(const char *realm)
{
	char *key = nullptr;
	// After a failed asprintf the pointer's value is not reliable, so null is returned explicitly.
	// Otherwise the caller owns the string and releases it with free.
	if (asprintf(&key, "%s/DES/%s", SECRETS_SALTING_PRINCIPAL, realm) == -1) {
		return nullptr;
	}
	return key;
}

char *salting_principal_key(const char *principal, int enctype)
{
	char *key = nullptr;
	if (asprintf(&key, "%s/%s/enctype=%d", SECRETS_SALTING_PRINCIPAL, principal, enctype) == -1) {
		return nullptr;
	}
	return key;
}

// service must be the full principal with its realm, because the store function normalises the
// name before it builds the key. Null means that nothing is stored or that the key could not be
// built; otherwise the caller frees the result.
char *kerberos_secrets_fetch_salting_principal(const char *service, int enctype)
{
	char *key = salting_principal_key(service, enctype);
	if (key == nullptr) {
		return nullptr;
	}
	char *salt = static_cast<char *>(secrets_fetch(key, nullptr));
	free(key);
	return salt;
}

// A DNS name: labels of 1 to 63 letters, digits or hyphens (none leading
// with a hyphen), 255 characters at most. Anything else could change what
// the generated configuration file says.
bool is_dns_name(const char *s)
{
	size_t len = strlen(s);
	if (len == 0 || len > 255) {
		return false;
	}
	size_t label = 0;
	for (const char *p = s;; p++) {
		char c = *p;
		// The terminator closes a label just as a dot does, so the last label gets the same length
		// check. "example.com" passes with labels of 7 and 3, while "a..b" and "example.com." fail
		// on an empty label.
		if (c == '.' || c == '\0') {
			if (label == 0 || label > 63) {
				return false;
			}
			if (c == '\0') {
				return true;
			}
			label = 0;
			continue;
		}
		bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
		// label is still 0 at the first character of a label, which is how a leading hyphen is
		// recognised.
		if (!ok || (c == '-' && label == 0)) {
			return false;
		}
		label++;
	}
}

bool already_listed(const struct sockaddr_storage *list, int n, const struct sockaddr_storage *ss)
{
	for (int i = 0; i < n; i++) {
		if (sockaddr_equal((const struct sockaddr *)&list[i], (const struct sockaddr *)ss)) {
			return true;
		}
	}
	return false;
}

// The KDC lines: the given KDC first, then the site's and the realm's other
// KDCs that answer a netlogon ping, in the order they were found.
char *get_kdc_ip_string(HPOOL_CTX *mem_ctx, const char *realm, const char *sitename, const struct sockaddr_storage *pss)
{
	// Temporary results hang off this frame, so the exits only have to free it; the finished
	// string is moved out at the end.
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return nullptr;
	}
	char *addr = print_canonical_sockaddr(frame, pss);
	// The given KDC is written without being pinged, so the result has at least this line even
	// when the searches find nothing.
	char *kdc_str = addr != nullptr ? hpool_asprintf(frame, "%s\t\tkdc = %s\n", "", addr) : nullptr;
	if (kdc_str == nullptr) {
		hpool_free(frame);
		return nullptr;
	}
	struct ip_service *ip_sa_site = nullptr, *ip_sa_nonsite = nullptr;
	int count_site = 0, count_nonsite = 0;
	// Results of the site search are kept apart from the general ones, so that nearby KDCs come
	// first in the file. A failed search is not fatal.
	if (sitename != nullptr) {
		(void)get_kdc_list(realm, sitename, &ip_sa_site, &count_site);
		DEBUG(10, ("got %d addresses from site %s search\n", count_site, sitename));
	}
	(void)get_kdc_list(realm, nullptr, &ip_sa_nonsite, &count_nonsite);
	DEBUG(10, ("got %d addresses from site-less search\n", count_nonsite));

	// Room for both lists, counted in size_t.
	size_t total = 0;
	// Only positive counts are added: a negative one would turn into a huge size_t.
	if (count_site > 0) {
		total += (size_t)count_site;
	}
	if (count_nonsite > 0) {
		total += (size_t)count_nonsite;
	}
	struct sockaddr_storage *dc_addrs =
	        total > 0 ? hpool_zero_array(frame, struct sockaddr_storage, total) : nullptr;
	int num = 0;
	// Pass 0 takes the site's list and pass 1 the general one. With A given, a site list of A and
	// B and a general list of B and C, room is made for four addresses and num ends at 2, holding
	// B and C.
	for (int pass = 0; dc_addrs != nullptr && pass < 2; pass++) {
		const struct ip_service *list = pass == 0 ? ip_sa_site : ip_sa_nonsite;
		int n = pass == 0 ? count_site : count_nonsite;
		for (int i = 0; i < n; i++) {
			const struct sockaddr_storage *ss = &list[i].ss;
			if (sockaddr_equal((const struct sockaddr *)ss, (const struct sockaddr *)pss) ||
			    already_listed(dc_addrs, num, ss)) {
				continue;
			}
			// Each input entry adds at most one address, so num cannot exceed total.
			dc_addrs[num++] = *ss;
		}
	}
	// The addresses were copied by value, so both lists can go before the ping.
	free(ip_sa_site);
	free(ip_sa_nonsite);
	DEBUG(10, ("%d additional KDCs to test\n", num));

	// Read once into a local, so the null test and the later call use the same pointer.
	auto *ping = korvi::auth::cldap_multi_netlogon.get();
	struct tsocket_address **servers =
	        num > 0 && ping != nullptr ? hpool_zero_array(frame, struct tsocket_address *, (size_t)num) : nullptr;
	bool all_made = servers != nullptr;
	for (int i = 0; all_made && i < num; i++) {
		char text[INET6_ADDRSTRLEN];
		print_sockaddr(text, sizeof(text), &dc_addrs[i]);
		// Port 389 is the LDAP port, which the netlogon ping uses over UDP. One address that
		// cannot be converted cancels the ping for all of them, leaving just the given KDC.
		if (_tsocket_address_inet_from_strings(servers, "ip", text, 389, &servers[i], __location__) != 0) {
			DEBUG(2, ("Failed to create tsocket_address for %s - %s\n", text, strerror(errno)));
			all_made = false;
		}
	}
	struct netlogon_samlogon_response **responses = nullptr;
	if (all_made) {
		// The count argument is num capped at 3: two candidates give 2, seven give 3.
		NTSTATUS status = ping(frame, servers, num, realm, lp_netbios_name(), 6, num < 3 ? num : 3,
		                       kloop_timeval_current_ofs(3, 0), &responses);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(10, ("get_kdc_ip_string: cldap_multi_netlogon failed: %s\n", nt_errstr(status)));
			responses = nullptr;
		}
	} else if (num > 0 && ping == nullptr) {
		DEBUG(10, ("get_kdc_ip_string: cldap_multi_netlogon failed: %s\n", nt_errstr(NT_STATUS_NOT_SUPPORTED)));
	}
	// responses is read in parallel with dc_addrs, so index i must mean the same server in both. A
	// null entry is a server without an answer and gets no line.
	for (int i = 0; responses != nullptr && i < num && kdc_str != nullptr; i++) {
		if (responses[i] == nullptr) {
			continue;
		}
		char *a = print_canonical_sockaddr(frame, &dc_addrs[i]);
		// Running out of memory sets kdc_str to null, which ends the loop and makes the whole
		// function return null instead of a shortened list.
		kdc_str = a != nullptr ? hpool_asprintf_append_buffer(kdc_str, "\t\tkdc = %s\n", a) : nullptr;
	}
	// The string has to move to mem_ctx before the frame is freed, or it would be freed along with
	// it.
	char *ret = kdc_str != nullptr ? hpool_steal(mem_ctx, kdc_str) : nullptr;
	DEBUG(10, ("get_kdc_ip_string: Returning %s\n", ret != nullptr ? ret : ""));
	hpool_free(frame);
	return ret;
}

} // namespace

ADS_STATUS ads_build_error(enum ads_error_type etype, int rc, int minor_status) noexcept
{
	// the type is stored as the number the caller gave, whatever it is
	auto type = (uint32_t)korvi::enum_raw(etype);
	// An NTSTATUS needs its own constructor, ads_build_nt_error. The wrong type gives a system
	// error with rc -1, so the mistake still reads as a failure.
	if (type == ENUM_ADS_ERROR_NT) {
		DEBUG(0, ("don't use ads_build_error with ENUM_ADS_ERROR_NT!\n"));
		return ADS_STATUS{ENUM_ADS_ERROR_SYSTEM, (uint32_t)-1, 0};
	}
	return ADS_STATUS{type, (uint32_t)rc, (uint32_t)minor_status};
}

ADS_STATUS ads_build_nt_error(enum ads_error_type etype, NTSTATUS nt_status) noexcept
{
	// The counterpart of the check in ads_build_error: here no type but NT is accepted.
	if (korvi::enum_raw(etype) != ENUM_ADS_ERROR_NT) {
		DEBUG(0, ("don't use ads_build_nt_error without ENUM_ADS_ERROR_NT!\n"));
		return ADS_STATUS{ENUM_ADS_ERROR_SYSTEM, (uint32_t)-1, 0};
	}
	return ADS_STATUS{ENUM_ADS_ERROR_NT, NT_STATUS_V(nt_status), 0};
}

// Reduces a status record to one NTSTATUS according to its error type. minor_status is not used,
// so the mechanism's detail is available only through ads_errstr.
NTSTATUS ads_ntstatus(ADS_STATUS status) noexcept
{
	switch (status.error_type) {
	case ENUM_ADS_ERROR_NT:
		return NT_STATUS(status.rc);
	case ENUM_ADS_ERROR_SYSTEM:
		return map_nt_error_from_unix((int)status.rc);
	case ENUM_ADS_ERROR_LDAP:
		if (status.rc == LDAP_SUCCESS) {
			return NT_STATUS_OK;
		}
		if (status.rc == LDAP_TIMELIMIT_EXCEEDED) {
			return NT_STATUS_IO_TIMEOUT;
		}
		// Other LDAP codes are kept in the low bits below a fixed prefix: code 49 becomes
		// 0xF2000031.
		return NT_STATUS(0xF2000000 | status.rc);
	case ENUM_ADS_ERROR_KRB5:
		return krb5_to_nt_status((krb5_error_code)status.rc);
	default:
		// GSS errors end here too, so a nonzero major status of any kind becomes
		// NT_STATUS_UNSUCCESSFUL.
		return status.rc == 0 ? NT_STATUS_OK : NT_STATUS_UNSUCCESSFUL;
	}
}

// The lifetime of the text depends on the type: the GSS text lives on the current hpool
// stackframe, so use or copy it before that frame is freed.
const char *ads_errstr(ADS_STATUS status) noexcept
{
	switch (status.error_type) {
	case ENUM_ADS_ERROR_SYSTEM:
		return strerror((int)status.rc);
	case ENUM_ADS_ERROR_LDAP:
		return ldap_err2string((int)status.rc);
	case ENUM_ADS_ERROR_KRB5:
		return korvi::krb5::error_text((krb5_error_code)status.rc);
	case ENUM_ADS_ERROR_GSS: {
		OM_uint32 msg_ctx = 0;
		OM_uint32 minor = 0;
		gss_buffer_desc msg1 = GSS_C_EMPTY_BUFFER;
		gss_buffer_desc msg2 = GSS_C_EMPTY_BUFFER;
		gss_display_status(&minor, status.rc, GSS_C_GSS_CODE, GSS_C_NO_OID, &msg_ctx, &msg1);
		// The message context is a continuation marker; it must be 0 again for the minor status to
		// be read from its first message.
		msg_ctx = 0;
		gss_display_status(&minor, status.minor_status, GSS_C_MECH_CODE, GSS_C_NO_OID, &msg_ctx, &msg2);
		char *ret = hpool_asprintf(hpool_tos(), "%.*s : %.*s", (int)std::min<size_t>(msg1.length, INT_MAX),
		                           (const char *)msg1.value, (int)std::min<size_t>(msg2.length, INT_MAX),
		                           (const char *)msg2.value);
		gss_release_buffer(&minor, &msg1);
		gss_release_buffer(&minor, &msg2);
		if (ret == nullptr) {
			DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, "ret != NULL"));
			smb_panic("assert failed: ret != NULL");
		}
		return ret;
	}
	case ENUM_ADS_ERROR_NT:
		return get_friendly_nt_error_msg(ads_ntstatus(status));
	default:
		return "Unknown ADS error type!? (not compiled in?)";
	}
}

// With the GSS type ads_ntstatus has just two outcomes: a major status of 0 gives NT_STATUS_OK,
// anything else NT_STATUS_UNSUCCESSFUL. The detailed text goes to the log only.
NTSTATUS gss_err_to_ntstatus(uint32_t maj, uint32_t min) noexcept
{
	ADS_STATUS adss = ads_build_error(ENUM_ADS_ERROR_GSS, (int)maj, (int)min);
	// ads_errstr allocates the GSS text on the top stackframe, so one is opened for the log line
	// and freed with the text. If it cannot be opened, only the logging is skipped.
	if (HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__)) {
		DEBUG(10, ("gss_err_to_ntstatus: Error %s\n", ads_errstr(adss)));
		hpool_free(frame);
	}
	return ads_ntstatus(adss);
}

// Gets a ticket with a password and stores it in the cache. Each failure jumps to out with code
// set; there the NTSTATUS is worked out first and the resources are released after it. The
// optional times are written only when the ticket has been stored. The return value is the
// Kerberos code, 0 on success.
int kerberos_kinit_password_ext(const char *given_principal, const char *password, int time_offset, time_t *expire_time,
                                time_t *renew_till_time, const char *cache_name, bool request_pac,
                                bool add_netbios_addr, time_t renewable_time, NTSTATUS *ntstatus) noexcept
{
	krb5_context ctx = nullptr;
	krb5_error_code code = 0;
	krb5_ccache cc = nullptr;
	krb5_principal me = nullptr;
	krb5_creds my_creds;
	krb5_get_init_creds_opt *opt = nullptr;
	struct smb_krb5_address_list *addr = nullptr;
	// Zeroed so that freeing the contents at out is valid even when no ticket was obtained.
	memset(&my_creds, 0, sizeof(my_creds));

	initialize_krb5_error_table();
	code = krb5_init_context(&ctx);
	if (code != 0) {
		goto out;
	}
	// Shifts the clock of this context only, not the system's: an offset of 300 makes requests
	// carry a time five minutes ahead.
	if (time_offset != 0) {
		krb5_set_real_time(ctx, time(nullptr) + time_offset, 0);
	}
	DEBUG(10, ("kerberos_kinit_password: as %s using [%s] as ccache and config [%s]\n", given_principal,
	           cache_name != nullptr ? cache_name : krb5_cc_default_name(ctx),
	           getenv("KRB5_CONFIG") != nullptr ? getenv("KRB5_CONFIG") : ""));
	code = krb5_cc_resolve(ctx, cache_name != nullptr ? cache_name : krb5_cc_default_name(ctx), &cc);
	if (code != 0) {
		goto out;
	}
	code = smb_krb5_parse_name(ctx, given_principal, &me);
	if (code != 0) {
		goto out;
	}
	code = krb5_get_init_creds_opt_alloc(ctx, &opt);
	if (code != 0) {
		goto out;
	}
	krb5_get_init_creds_opt_set_renew_life(opt, (krb5_deltat)renewable_time);
	krb5_get_init_creds_opt_set_forwardable(opt, TRUE);
	if (request_pac) {
		code = krb5_get_init_creds_opt_set_pac_request(ctx, opt, TRUE);
		if (code != 0) {
			goto out;
		}
	}
	if (add_netbios_addr) {
		code = smb_krb5_gen_netbios_krb5_address(&addr, lp_netbios_name() != nullptr ? lp_netbios_name() : "");
		if (code != 0) {
			goto out;
		}
		// The options refer to the address list, so addr is released only at out, after the
		// request.
		krb5_get_init_creds_opt_set_address_list(opt, addr->addrs);
	}
	// The password is passed twice: as the argument the library tries first, and as the data from
	// which kerb_prompter answers if it asks.
	code = krb5_get_init_creds_password(ctx, &my_creds, me, password, kerb_prompter, const_cast<char *>(password),
	                                    0, nullptr, opt);
	if (code != 0) {
		goto out;
	}
	// Initialising empties the cache, so it waits until new credentials are in hand; a failed
	// logon leaves the old tickets in place.
	code = krb5_cc_initialize(ctx, cc, me);
	if (code == 0) {
		code = krb5_cc_store_cred(ctx, cc, &my_creds);
	}
	if (code == 0) {
		korvi::krb5::keep_kdc_offset(ctx, cc);
		if (expire_time != nullptr) {
			*expire_time = my_creds.times.endtime;
		}
		if (renew_till_time != nullptr) {
			*renew_till_time = my_creds.times.renew_till;
		}
	}
out:
	// Must come before the clean-up, because the KRB-ERROR is read through opt and ctx. The DC's
	// own status is preferred, being more exact than the mapped Kerberos code. If opt was never
	// allocated, only the mapping remains.
	if (ntstatus != nullptr) {
		NTSTATUS status = NT_STATUS_OK;
		if (code == 0) {
			*ntstatus = NT_STATUS_OK;
		} else if (opt != nullptr && ntstatus_from_init_creds_opt(ctx, opt, &status)) {
			*ntstatus = status;
		} else {
			*ntstatus = krb5_to_nt_status(code);
		}
	}
	// Everything below was created with ctx, so without a context there is nothing to release.
	if (ctx != nullptr) {
		krb5_free_cred_contents(ctx, &my_creds);
		if (me != nullptr) {
			krb5_free_principal(ctx, me);
		}
		smb_krb5_free_addresses(ctx, addr);
		if (opt != nullptr) {
			krb5_get_init_creds_opt_free(ctx, opt);
		}
		if (cc != nullptr) {
			krb5_cc_close(ctx, cc);
		}
		krb5_free_context(ctx);
	}
	return code;
}

// The short form: no PAC or address is asked for, the renewable lifetime is 0, and the caller gets
// just the Kerberos code.
int kerberos_kinit_password(const char *principal, const char *password, int time_offset,
                            const char *cache_name) noexcept
{
	return kerberos_kinit_password_ext(principal, password, time_offset, nullptr, nullptr, cache_name, false, false,
	                                   0, nullptr);
}

int ads_kdestroy(const char *cc_name) noexcept
{
	krb5_context ctx = nullptr;
	krb5_ccache cc = nullptr;
	initialize_krb5_error_table();
	krb5_error_code code = krb5_init_context(&ctx);
	if (code != 0) {
		DEBUG(3, ("ads_kdestroy: kdb5_init_context failed: %s\n", korvi::krb5::error_text(code)));
		return code;
	}
	code = cc_name != nullptr ? krb5_cc_resolve(ctx, cc_name, &cc) : krb5_cc_default(ctx, &cc);
	if (code != 0) {
		DEBUG(3, ("ads_kdestroy: krb5_cc_resolve failed: %s\n", korvi::krb5::error_text(code)));
		krb5_free_context(ctx);
		return code;
	}
	// Destroying the cache also gives up the handle, so no krb5_cc_close follows.
	code = krb5_cc_destroy(ctx, cc);
	if (code != 0) {
		DEBUG(3, ("ads_kdestroy: krb5_cc_destroy failed: %s\n", korvi::krb5::error_text(code)));
	}
	krb5_free_context(ctx);
	return code;
}

char *kerberos_standard_des_salt(void) noexcept
{
	char salt[256];
	snprintf(salt, sizeof(salt), "host/%s.%s@", lp_netbios_name(), lp_realm());
	strlower_m(salt);
	size_t used = strlen(salt);
	// snprintf leaves at most 255 characters, so there is room for at least the terminator. An
	// overlong name is cut, not written past the buffer.
	snprintf(salt + used, sizeof(salt) - used, "%s", lp_realm());
	return korvi::sys_strdup(salt);
}

bool kerberos_secrets_store_des_salt(const char *salt) noexcept
{
	char *key = des_salt_key(lp_realm());
	if (key == nullptr) {
		DEBUG(0, ("kerberos_secrets_store_des_salt: failed to generate key!\n"));
		return false;
	}
	bool ret;
	if (salt == nullptr) {
		DEBUG(8, ("kerberos_secrets_store_des_salt: deleting salt\n"));
		// A null salt deletes the entry. The result of the deletion is not passed on, so this
		// branch reports success in any case.
		secrets_delete(key);
		ret = true;
	} else {
		DEBUG(3, ("kerberos_secrets_store_des_salt: Storing salt \"%s\"\n", salt));
		// The terminator is stored as well, because the fetch functions hand the stored bytes back
		// as a C string.
		ret = secrets_store(key, salt, strlen(salt) + 1);
	}
	free(key);
	return ret;
}

char *kerberos_secrets_fetch_des_salt(void) noexcept
{
	char *key = des_salt_key(lp_realm());
	if (key == nullptr) {
		DEBUG(0, ("kerberos_secrets_fetch_des_salt: failed to generate key!\n"));
		return nullptr;
	}
	char *salt = static_cast<char *>(secrets_fetch(key, nullptr));
	free(key);
	return salt;
}

// Stores the salting principal for a service and encryption type; a null or empty principal
// removes the entry. The name is parsed and unparsed first, so that different spellings of one
// principal lead to the same key.
bool kerberos_secrets_store_salting_principal(const char *service, int enctype, const char *principal) noexcept
{
	krb5_context context = nullptr;
	krb5_principal princ = nullptr;
	char *princ_s = nullptr;
	char *unparsed_name = nullptr;
	char *key = nullptr;
	bool ret = false;
	krb5_error_code code = krb5_init_context(&context);
	if (code != 0) {
		DEBUG(5, ("kerberos_secrets_store_salting_pricipal: kdb5_init_context failed: %s\n",
		          korvi::krb5::error_text(code)));
		return false;
	}
	// A service without a realm gets the configured one, since the key is built from the full
	// name.
	int n = strchr(service, '@') != nullptr ? asprintf(&princ_s, "%s", service)
	                                        : asprintf(&princ_s, "%s@%s", service, lp_realm());
	if (n == -1) {
		goto out;
	}
	if (smb_krb5_parse_name(context, princ_s, &princ) != 0) {
		goto out;
	}
	if (smb_krb5_unparse_name(nullptr, context, princ, &unparsed_name) != 0) {
		goto out;
	}
	key = salting_principal_key(unparsed_name, enctype);
	if (key == nullptr) {
		goto out;
	}
	if (principal != nullptr && principal[0] != '\0') {
		ret = secrets_store(key, principal, strlen(principal) + 1);
	} else {
		ret = secrets_delete(key);
	}
out:
	// The pointers start as null, so each exit by goto can run the same clean-up. The unparsed
	// name comes from hpool and must not go to free, unlike the other two strings.
	free(key);
	free(princ_s);
	hpool_free(unparsed_name);
	if (princ != nullptr) {
		krb5_free_principal(context, princ);
	}
	krb5_free_context(context);
	return ret;
}

// Fills in key for the caller, who then owns its contents. With no_salt the password bytes
// themselves become the key. Otherwise the salt is looked for in three places, in this order: the
// stored DES salt, the principal stored for host_princ and enctype, and the standard salt.
krb5_error_code create_kerberos_key_from_string(krb5_context context, krb5_principal host_princ, krb5_data *password,
                                                krb5_keyblock *key, krb5_enctype enctype, bool no_salt) noexcept
{
	if (no_salt) {
		// At least one byte is requested, since malloc(0) may return null and would look like lack
		// of memory.
		void *copy = korvi::sys_malloc(password->length > 0 ? password->length : 1);
		if (copy == nullptr) {
			return ENOMEM;
		}
		memcpy(copy, password->data, password->length);
		key->keyvalue.data = copy;
		key->keyvalue.length = password->length;
		key->keytype = enctype;
		return 0;
	}
	char *salt_princ_s = kerberos_secrets_fetch_des_salt();
	if (salt_princ_s == nullptr) {
		char *unparsed = nullptr;
		if (krb5_unparse_name(context, host_princ, &unparsed) == 0) {
			salt_princ_s = kerberos_secrets_fetch_salting_principal(unparsed, enctype);
			krb5_xfree(unparsed);
		}
	}
	if (salt_princ_s == nullptr) {
		salt_princ_s = kerberos_standard_des_salt();
	}
	krb5_principal salt_princ = nullptr;
	// A salt that does not parse is not fatal: the key is then derived with host_princ as the
	// salting principal.
	if (salt_princ_s != nullptr && smb_krb5_parse_name(context, salt_princ_s, &salt_princ) != 0) {
		salt_princ = nullptr;
	}
	free(salt_princ_s);
	krb5_error_code ret = smb_krb5_create_key_from_string(context, salt_princ != nullptr ? salt_princ : host_princ,
	                                                      nullptr, password, enctype, key);
	if (salt_princ != nullptr) {
		krb5_free_principal(context, salt_princ);
	}
	return ret;
}

// Writes a krb5.conf for one domain and points KRB5_CONFIG at it. The text goes into a temporary
// file that is renamed into place once it is complete. False also covers the case where the option
// is switched off, so it need not mean an error.
bool create_local_private_krb5_conf_for_domain(const char *realm, const char *domain, const char *sitename,
                                               const struct sockaddr_storage *pss) noexcept
{
	if (!lp_create_krb5_conf()) {
		return false;
	}
	if (realm == nullptr) {
		DEBUG(0, ("No realm has been specified! Do you really want to join an Active Directory server?\n"));
		return false;
	}
	if (domain == nullptr || pss == nullptr) {
		return false;
	}
	// Both names end up in places where other characters have a meaning: the realm in the file's
	// sections, the domain in the file name. A line break could add settings and a slash could
	// lead to another directory.
	if (!is_dns_name(realm) || !is_dns_name(domain) || pss->ss_family != AF_INET) {
		DEBUG(0,
		      ("create_local_private_krb5_conf_for_domain: refusing realm, domain or KDC address that is not "
		       "a DNS name or an IPv4 address\n"));
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	// Set to true only after the last step, so each jump to done reports failure. The variables
	// are declared ahead of the first goto because C++ does not allow a jump past an
	// initialisation.
	bool result = false;
	char *dname = lock_path("smb_krb5");
	char *tmpname = nullptr;
	char *fname = nullptr;
	char *realm_upper = nullptr;
	char *kdc_ip_string = nullptr;
	char *enctypes = nullptr;
	char *file_contents = nullptr;
	size_t flen = 0;
	ssize_t ret;
	int fd;
	mode_t mask;

	if (dname == nullptr) {
		goto done;
	}
	// An existing directory is the normal case after the first run.
	if (mkdir(dname, 0755) == -1 && errno != EEXIST) {
		DEBUG(0, ("create_local_private_krb5_conf_for_domain: failed to create directory %s. Error was %s\n",
		          dname, strerror(errno)));
		goto done;
	}
	tmpname = lock_path("smb_tmp_krb5.XXXXXX");
	fname = hpool_asprintf(dname, "%s/krb5.conf.%s", dname, domain);
	if (tmpname == nullptr || fname == nullptr) {
		goto done;
	}
	DEBUG(10, ("create_local_private_krb5_conf_for_domain: fname = %s, realm = %s, domain = %s\n", fname, realm,
	           domain));
	realm_upper = hpool_strdup(fname, realm);
	if (realm_upper == nullptr || !strupper_m(realm_upper)) {
		goto done;
	}
	// Pings the candidate KDCs, so this step can take noticeable time; it is done before any file
	// is created.
	kdc_ip_string = get_kdc_ip_string(dname, realm, sitename, pss);
	if (kdc_ip_string == nullptr) {
		goto done;
	}
	enctypes = hpool_asprintf(dname, "%s%s", "aes256-cts-hmac-sha1-96 ", "aes128-cts-hmac-sha1-96");
	if (enctypes == nullptr) {
		goto done;
	}
	file_contents = hpool_asprintf(fname,
	                               "[libdefaults]\n\tdefault_realm = %s\n"
	                               "\tdefault_tgs_enctypes = %s RC4-HMAC DES-CBC-CRC DES-CBC-MD5\n"
	                               "\tdefault_tkt_enctypes = %s RC4-HMAC DES-CBC-CRC DES-CBC-MD5\n"
	                               "\tpreferred_enctypes = %s RC4-HMAC DES-CBC-CRC DES-CBC-MD5\n"
	                               "\tdns_lookup_realm = false\n\n"
	                               "[realms]\n\t%s = {\n"
	                               "%s\t}\n"
	                               "%s\n",
	                               realm_upper, enctypes, enctypes, enctypes, realm_upper, kdc_ip_string, "");
	if (file_contents == nullptr) {
		goto done;
	}
	flen = strlen(file_contents);

	// The umask belongs to the whole process, so the old value is put back straight after mkstemp,
	// before the result is even checked.
	mask = umask(S_IRWXO | S_IRWXG);
	fd = mkstemp(tmpname);
	umask(mask);
	if (fd == -1) {
		DEBUG(0, ("create_local_private_krb5_conf_for_domain: smb_mkstemp failed, for file %s. Errno %s\n",
		          tmpname, strerror(errno)));
		goto done;
	}
	// mkstemp creates the file for its owner alone; other users' processes need to read the
	// configuration too.
	if (fchmod(fd, 0644) == -1) {
		DEBUG(0, ("create_local_private_krb5_conf_for_domain: fchmod failed for %s. Errno %s\n", tmpname,
		          strerror(errno)));
		unlink(tmpname);
		close(fd);
		goto done;
	}
	ret = write(fd, file_contents, flen);
	// A short write counts as a failure, because half a configuration must not replace a good one.
	if (ret < 0 || (size_t)ret != flen) {
		DEBUG(0, ("create_local_private_krb5_conf_for_domain: write failed, returned %zd (should be %zu). Errno "
		          "%s\n",
		          ret, flen, strerror(errno)));
		unlink(tmpname);
		close(fd);
		goto done;
	}
	// close can report a write error that came late, so it is checked before the rename. The
	// descriptor is not closed a second time.
	if (close(fd) == -1) {
		DEBUG(0, ("create_local_private_krb5_conf_for_domain: close failed. Errno %s\n", strerror(errno)));
		unlink(tmpname);
		goto done;
	}
	// The rename swaps the file in one step: a reader sees either the old configuration or the
	// complete new one. Both paths must be on the same file system.
	if (rename(tmpname, fname) == -1) {
		DEBUG(0, ("create_local_private_krb5_conf_for_domain: rename of %s to %s failed. Errno %s\n", tmpname,
		          fname, strerror(errno)));
		unlink(tmpname);
		goto done;
	}
	DEBUG(5, ("create_local_private_krb5_conf_for_domain: wrote file %s with realm %s KDC list = %s\n", fname,
	          realm_upper, kdc_ip_string));
	// Done last, so that the variable does not name a file that was never finished. It takes
	// effect for Kerberos contexts created from now on in this process and is inherited by its
	// children.
	setenv("KRB5_CONFIG", fname, 1);
	result = true;
done:
	hpool_free(frame);
	return result;
}
