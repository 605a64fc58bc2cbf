// Service tickets, renewal, initial tickets into a cache (by key, by
// password, by S4U2Self/S4U2Proxy), PAC checksums and service principals.
#include "auth/krb5/krb5_internal.h"

#include <korvi/debug.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <krb5_asn1.h>

namespace {

constexpr krb5_enctype get_ticket_enctypes[] = {ENCTYPE_AES256_CTS_HMAC_SHA1_96,
                                                ENCTYPE_AES128_CTS_HMAC_SHA1_96,
                                                ENCTYPE_ARCFOUR_HMAC,
                                                ENCTYPE_DES_CBC_MD5,
                                                ENCTYPE_DES_CBC_CRC,
                                                ENCTYPE_NULL};

void advance_clock(krb5_context context, time_t start, const char *fmt)
{
	// The library keeps its clock offset in 32 bits: a start further
	// ahead is left alone, not followed by a cut offset.
	time_t now = time(nullptr);
	if (now < start) {
		time_t ahead = start - now;
		if (ahead < INT32_MAX) {
			krb5_set_real_time(context, now + ahead + 1, 0);
			DEBUG(4, (fmt, (long long)ahead + 1));
		}
	}
}

// True when the ticket was about to expire and has been taken out of the
// cache; FILE caches are never changed here.
bool ads_cleanup_expired_creds(krb5_context context, krb5_ccache ccache, krb5_creds *credsp)
{
	const char *cc_type = krb5_cc_get_type(context, ccache);
	DEBUG(3, ("ads_cleanup_expired_creds: Ticket in ccache[%s:%s] expiration %s\n", cc_type,
	          krb5_cc_get_name(context, ccache), ctime(&credsp->times.endtime)));
	if (credsp->times.endtime >= time(nullptr) + 10) {
		return false;
	}
	if (strcmp(cc_type, "FILE") == 0) {
		DEBUG(5, ("ads_cleanup_expired_creds: We do not remove creds from a %s ccache\n", cc_type));
		return false;
	}
	krb5_error_code ret = krb5_cc_remove_cred(context, ccache, 0, credsp);
	if (ret != 0) {
		DEBUG(1, ("ads_cleanup_expired_creds: krb5_cc_remove_cred failed, err %s\n",
		          korvi::krb5::error_text(ret)));
	}
	return true;
}

krb5_error_code setup_auth_context(krb5_context context, krb5_auth_context *auth_context)
{
	krb5_error_code ret = krb5_auth_con_init(context, auth_context);
	if (ret != 0) {
		DEBUG(1, ("krb5_auth_con_init failed (%s)\n", korvi::krb5::error_text(ret)));
		return ret;
	}
	ret = krb5_auth_con_setaddrs(context, *auth_context, nullptr, nullptr);
	if (ret != 0) {
		DEBUG(1, ("krb5_auth_con_setaddrs failed (%s)\n", korvi::krb5::error_text(ret)));
	}
	return ret;
}

krb5_error_code ads_krb5_mk_req(krb5_context context, krb5_auth_context *auth_context, krb5_flags ap_req_options,
                                const char *principal, const char *impersonate_princ_s, krb5_ccache ccache,
                                krb5_data *outbuf, time_t *expire_time)
{
	krb5_error_code ret;
	krb5_principal server = nullptr;
	krb5_principal impersonate_princ = nullptr;
	krb5_creds *credsp = nullptr;
	krb5_creds creds;
	krb5_data in_data;
	bool creds_ready = false;
	memset(&creds, 0, sizeof(creds));
	krb5_data_zero(&in_data);

	ret = smb_krb5_parse_name(context, principal, &server);
	if (ret != 0) {
		DEBUG(1, ("ads_krb5_mk_req: Failed to parse principal %s\n", principal));
		return ret;
	}
	if (impersonate_princ_s != nullptr) {
		ret = smb_krb5_parse_name(context, impersonate_princ_s, &impersonate_princ);
		if (ret != 0) {
			DEBUG(1, ("ads_krb5_mk_req: Failed to parse principal %s\n", impersonate_princ_s));
			goto out;
		}
	}
	ret = krb5_copy_principal(context, server, &creds.server);
	if (ret != 0) {
		DEBUG(1, ("ads_krb5_mk_req: krb5_copy_principal failed (%s)\n", korvi::krb5::error_text(ret)));
		goto out;
	}
	ret = krb5_cc_get_principal(context, ccache, &creds.client);
	if (ret != 0) {
		DEBUG(3, ("ads_krb5_mk_req: krb5_cc_get_principal failed (%s)\n", korvi::krb5::error_text(ret)));
		goto out;
	}
	for (int i = 0; i < 3 && !creds_ready; i++) {
		ret = smb_krb5_get_credentials(context, ccache, creds.client, creds.server, impersonate_princ, &credsp);
		if (ret != 0) {
			DEBUG(1, ("ads_krb5_mk_req: smb_krb5_get_credentials failed for %s (%s)\n", principal,
			          korvi::krb5::error_text(ret)));
			goto out;
		}
		advance_clock(context, credsp->times.starttime,
		              "ads_krb5_mk_req: Advancing clock by %lld seconds to cope with clock skew\n");
		if (i < 2 && ads_cleanup_expired_creds(context, ccache, credsp)) {
			krb5_free_creds(context, credsp);
			credsp = nullptr;
			continue;
		}
		creds_ready = true;
	}
	DEBUG(10, ("ads_krb5_mk_req: Ticket (%s) in ccache (%s:%s) is valid until: (%s - %lld)\n", principal,
	           krb5_cc_get_type(context, ccache), krb5_cc_get_name(context, ccache), ctime(&credsp->times.endtime),
	           (long long)credsp->times.endtime));
	if (expire_time != nullptr) {
		*expire_time = credsp->times.endtime;
	}
	ret = setup_auth_context(context, auth_context);
	if (ret != 0) {
		DEBUG(1, ("setup_auth_context failed (%s)\n", korvi::krb5::error_text(ret)));
		goto out;
	}
	ret = krb5_mk_req_extended(context, auth_context, ap_req_options, &in_data, credsp, outbuf);
	if (ret != 0) {
		DEBUG(1, ("ads_krb5_mk_req: krb5_mk_req_extended failed (%s)\n", korvi::krb5::error_text(ret)));
	}
out:
	if (credsp != nullptr) {
		krb5_free_creds(context, credsp);
	}
	krb5_free_cred_contents(context, &creds);
	if (server != nullptr) {
		krb5_free_principal(context, server);
	}
	if (impersonate_princ != nullptr) {
		krb5_free_principal(context, impersonate_princ);
	}
	return ret;
}

krb5_error_code store_creds(krb5_context ctx, krb5_ccache cc, krb5_principal principal, krb5_creds *creds,
                            time_t *expire_time, time_t *kdc_time)
{
	krb5_error_code ret = krb5_cc_initialize(ctx, cc, principal);
	if (ret == 0) {
		ret = krb5_cc_store_cred(ctx, cc, creds);
	}
	if (ret == 0) {
		if (expire_time != nullptr) {
			*expire_time = creds->times.endtime;
		}
		if (kdc_time != nullptr) {
			*kdc_time = creds->times.starttime;
		}
	}
	return ret;
}

const char *unparsed_or_placeholder(krb5_context ctx, krb5_const_principal p, char **buf)
{
	*buf = nullptr;
	if (p == nullptr || krb5_unparse_name(ctx, p, buf) != 0) {
		return "<no memory>";
	}
	return *buf;
}

} // namespace

void korvi::krb5::keep_kdc_offset(krb5_context ctx, krb5_ccache cc) noexcept
{
	int32_t sec = 0, usec = 0;
	if (krb5_get_kdc_sec_offset(ctx, &sec, &usec) != 0 || sec == 0) {
		return;
	}
	krb5_error_code ret = krb5_cc_set_kdc_offset(ctx, cc, sec);
	if (ret != 0) {
		DEBUG(3, ("Cannot keep the KDC clock offset of %d seconds in the cache: %s\n", (int)sec,
		          korvi::krb5::error_text(ret)));
	}
}

krb5_error_code smb_krb5_get_credentials(krb5_context context, krb5_ccache ccache, krb5_principal me,
                                         krb5_principal server, krb5_principal impersonate_princ,
                                         krb5_creds **out_creds) noexcept
{
	krb5_error_code ret;
	krb5_creds *creds = nullptr;
	*out_creds = nullptr;
	if (impersonate_princ != nullptr) {
		krb5_get_creds_opt opt = nullptr;
		ret = krb5_get_creds_opt_alloc(context, &opt);
		if (ret != 0) {
			return ret;
		}
		krb5_get_creds_opt_add_options(context, opt, KRB5_GC_FORWARDABLE);
		ret = krb5_get_creds_opt_set_impersonate(context, opt, impersonate_princ);
		if (ret == 0) {
			ret = krb5_get_creds(context, opt, ccache, server, &creds);
		}
		krb5_get_creds_opt_free(context, opt);
	} else {
		krb5_creds in;
		memset(&in, 0, sizeof(in));
		in.client = me;
		in.server = server;
		ret = krb5_get_credentials(context, 0, ccache, &in, &creds);
	}
	if (ret != 0) {
		if (creds != nullptr) {
			krb5_free_creds(context, creds);
		}
		return ret;
	}
	*out_creds = creds;
	return 0;
}

bool get_krb5_smb_session_key(HPOOL_CTX *mem_ctx, krb5_context context, krb5_auth_context auth_context,
                              DATA_BLOB *session_key, bool remote) noexcept
{
	krb5_keyblock *skey = nullptr;
	krb5_error_code err = remote ? krb5_auth_con_getremotesubkey(context, auth_context, &skey)
	                             : krb5_auth_con_getlocalsubkey(context, auth_context, &skey);
	if (err != 0 || skey == nullptr) {
		DEBUG(10, ("KRB5 error getting session key %d\n", err));
		if (skey != nullptr) {
			krb5_free_keyblock(context, skey);
		}
		return false;
	}
	DEBUG(10, ("Got KRB5 session key of length %zu\n", (size_t)skey->keyvalue.length));
	*session_key = data_blob_hpool_named(mem_ctx, skey->keyvalue.data, skey->keyvalue.length, "krb5 session key");
	bool ok = session_key->data != nullptr || skey->keyvalue.length == 0;
	krb5_free_keyblock(context, skey);
	return ok;
}

int cli_krb5_get_ticket(HPOOL_CTX *mem_ctx, const char *principal, time_t time_offset, DATA_BLOB *ticket,
                        DATA_BLOB *session_key_krb5, uint32_t extra_ap_opts, const char *ccname, time_t *tgs_expire,
                        const char *impersonate_princ_s) noexcept
{
	krb5_context context = nullptr;
	krb5_ccache ccdef = nullptr;
	krb5_auth_context auth_context = nullptr;
	krb5_data packet;
	krb5_error_code retval;
	krb5_data_zero(&packet);

	initialize_krb5_error_table();
	retval = krb5_init_context(&context);
	if (retval != 0) {
		DEBUG(1, ("krb5_init_context failed (%s)\n", korvi::krb5::error_text(retval)));
		return retval;
	}
	// The library keeps its clock offset in 32 bits (advance_clock above):
	// an offset further than that, which the sum with the clock could not
	// even hold at the largest, is left alone, not followed cut.
	if (time_offset != 0 && time_offset > -INT32_MAX && time_offset < INT32_MAX) {
		krb5_set_real_time(context, time(nullptr) + (int32_t)time_offset, 0);
	} else if (time_offset != 0) {
		DEBUG(1, ("cli_krb5_get_ticket: a clock offset of %lld seconds is more than the library holds\n",
		          (long long)time_offset));
	}
	retval = krb5_cc_resolve(context, ccname != nullptr ? ccname : krb5_cc_default_name(context), &ccdef);
	if (retval != 0) {
		DEBUG(1, ("krb5_cc_default failed (%s)\n", korvi::krb5::error_text(retval)));
		goto out;
	}
	retval = krb5_set_default_tgs_ktypes(context, get_ticket_enctypes);
	if (retval != 0) {
		DEBUG(1, ("krb5_set_default_tgs_ktypes failed (%s)\n", korvi::krb5::error_text(retval)));
		goto out;
	}
	retval = ads_krb5_mk_req(context, &auth_context, AP_OPTS_USE_SUBKEY | (krb5_flags)extra_ap_opts, principal,
	                         impersonate_princ_s, ccdef, &packet, tgs_expire);
	if (retval != 0) {
		goto out;
	}
	if (!get_krb5_smb_session_key(mem_ctx, context, auth_context, session_key_krb5, false)) {
		retval = ENOMEM;
		goto out;
	}
	*ticket = data_blob_hpool_named(mem_ctx, packet.data, packet.length, "krb5 AP-REQ");
	if (ticket->data == nullptr && packet.length != 0) {
		data_blob_free(session_key_krb5);
		retval = ENOMEM;
	}
	krb5_data_free(&packet);
out:
	if (ccdef != nullptr) {
		krb5_cc_close(context, ccdef);
	}
	if (auth_context != nullptr) {
		krb5_auth_con_free(context, auth_context);
	}
	krb5_free_context(context);
	return retval;
}

krb5_error_code smb_krb5_renew_ticket(const char *ccache_string, const char *client_string, const char *service_string,
                                      time_t *expire_time) noexcept
{
	krb5_error_code ret;
	krb5_context context = nullptr;
	krb5_ccache ccache = nullptr;
	krb5_principal client = nullptr;
	krb5_creds creds;
	memset(&creds, 0, sizeof(creds));

	initialize_krb5_error_table();
	ret = krb5_init_context(&context);
	if (ret != 0) {
		return ret;
	}
	if (ccache_string == nullptr) {
		ccache_string = krb5_cc_default_name(context);
	}
	if (ccache_string == nullptr) {
		ret = EINVAL;
		goto done;
	}
	DEBUG(10, ("smb_krb5_renew_ticket: using %s as ccache\n", ccache_string));
	ret = krb5_cc_resolve(context, ccache_string, &ccache);
	if (ret != 0) {
		goto done;
	}
	if (client_string != nullptr) {
		ret = smb_krb5_parse_name(context, client_string, &client);
	} else {
		ret = krb5_cc_get_principal(context, ccache, &client);
	}
	if (ret != 0) {
		goto done;
	}
	ret = krb5_get_renewed_creds(context, &creds, client, ccache, service_string);
	if (ret != 0) {
		DEBUG(10, ("smb_krb5_renew_ticket: krb5_get_kdc_cred failed: %s\n", korvi::krb5::error_text(ret)));
		goto done;
	}
	ret = krb5_cc_initialize(context, ccache, client);
	if (ret == 0) {
		ret = krb5_cc_store_cred(context, ccache, &creds);
	}
	if (ret == 0 && expire_time != nullptr) {
		*expire_time = creds.times.endtime;
	}
done:
	krb5_free_cred_contents(context, &creds);
	if (client != nullptr) {
		krb5_free_principal(context, client);
	}
	if (ccache != nullptr) {
		krb5_cc_close(context, ccache);
	}
	krb5_free_context(context);
	return ret;
}

krb5_error_code kerberos_kinit_keyblock_cc(krb5_context ctx, krb5_ccache cc, krb5_principal principal,
                                           krb5_keyblock *keyblock, const char *target_service,
                                           krb5_get_init_creds_opt *krb_options, time_t *expire_time,
                                           time_t *kdc_time) noexcept
{
	krb5_creds my_creds;
	memset(&my_creds, 0, sizeof(my_creds));
	krb5_error_code code =
	        krb5_get_init_creds_keyblock(ctx, &my_creds, principal, keyblock, 0, target_service, krb_options);
	if (code != 0) {
		return code;
	}
	code = store_creds(ctx, cc, principal, &my_creds, expire_time, kdc_time);
	krb5_free_cred_contents(ctx, &my_creds);
	return code;
}

krb5_error_code kerberos_kinit_password_cc(krb5_context ctx, krb5_ccache cc, krb5_principal principal,
                                           const char *password, const char *target_service,
                                           krb5_get_init_creds_opt *krb_options, time_t *expire_time,
                                           time_t *kdc_time) noexcept
{
	krb5_creds my_creds;
	memset(&my_creds, 0, sizeof(my_creds));
	krb5_error_code code = krb5_get_init_creds_password(ctx, &my_creds, principal, password, nullptr, nullptr, 0,
	                                                    target_service, krb_options);
	if (code != 0) {
		return code;
	}
	code = store_creds(ctx, cc, principal, &my_creds, expire_time, kdc_time);
	krb5_free_cred_contents(ctx, &my_creds);
	return code;
}

krb5_error_code kerberos_kinit_s4u2_cc(krb5_context ctx, krb5_ccache store_cc, krb5_principal init_principal,
                                       const char *init_password, krb5_principal impersonate_principal,
                                       const char *self_service, const char *target_service,
                                       krb5_get_init_creds_opt *krb_options, time_t *expire_time,
                                       time_t *kdc_time) noexcept
{
	krb5_error_code code;
	krb5_creds init_creds;
	krb5_ccache tmp_cc = nullptr;
	krb5_principal blacklist_principal = nullptr;
	krb5_principal whitelist_principal = nullptr;
	krb5_principal self_princ = nullptr;
	krb5_principal target_princ = nullptr;
	krb5_get_creds_opt options = nullptr;
	krb5_creds *s4u2self_creds = nullptr;
	krb5_creds *s4u2proxy_creds = nullptr;
	krb5_creds *store_creds_p = nullptr;
	Ticket s4u2self_ticket;
	size_t len = 0;
	bool s4u2proxy = false;
	const char *realm = nullptr;
	memset(&init_creds, 0, sizeof(init_creds));
	memset(&s4u2self_ticket, 0, sizeof(s4u2self_ticket));

	code = krb5_get_init_creds_password(ctx, &init_creds, init_principal, init_password, nullptr, nullptr, 0,
	                                    nullptr, krb_options);
	if (code != 0) {
		return code;
	}
	// The own ticket-granting ticket lives in a private cache only.
	code = krb5_cc_new_unique(ctx, nullptr, nullptr, &tmp_cc);
	if (code == 0) {
		code = krb5_cc_initialize(ctx, tmp_cc, init_creds.client);
	}
	if (code == 0) {
		code = krb5_cc_store_cred(ctx, tmp_cc, &init_creds);
	}
	if (code == 0) {
		code = krb5_copy_principal(ctx, init_creds.client, &blacklist_principal);
	}
	krb5_free_cred_contents(ctx, &init_creds);
	if (code != 0) {
		goto done;
	}
	s4u2proxy = target_service != nullptr && strcmp(target_service, self_service) != 0;
	realm = krb5_principal_get_realm(ctx, init_principal);

	code = krb5_parse_name(ctx, self_service, &self_princ);
	if (code == 0) {
		code = krb5_principal_set_realm(ctx, self_princ, realm);
	}
	if (code == 0) {
		code = krb5_get_creds_opt_alloc(ctx, &options);
	}
	if (code != 0) {
		goto done;
	}
	if (s4u2proxy) {
		krb5_get_creds_opt_add_options(ctx, options, KRB5_GC_FORWARDABLE);
	}
	code = krb5_get_creds_opt_set_impersonate(ctx, options, impersonate_principal);
	if (code == 0) {
		code = krb5_get_creds(ctx, options, tmp_cc, self_princ, &s4u2self_creds);
	}
	krb5_get_creds_opt_free(ctx, options);
	options = nullptr;
	krb5_free_principal(ctx, self_princ);
	self_princ = nullptr;
	if (code != 0) {
		goto done;
	}
	if (!s4u2proxy) {
		krb5_cc_destroy(ctx, tmp_cc);
		tmp_cc = nullptr;
		store_creds_p = s4u2self_creds;
	} else {
		code = decode_Ticket(static_cast<const unsigned char *>(s4u2self_creds->ticket.data),
		                     s4u2self_creds->ticket.length, &s4u2self_ticket, &len);
		if (code == 0) {
			code = krb5_copy_principal(ctx, s4u2self_creds->client, &whitelist_principal);
		}
		if (code == 0) {
			code = krb5_parse_name(ctx, target_service, &target_princ);
		}
		if (code == 0) {
			code = krb5_principal_set_realm(ctx, target_princ, realm);
		}
		if (code == 0) {
			code = krb5_get_creds_opt_alloc(ctx, &options);
		}
		if (code == 0) {
			krb5_get_creds_opt_add_options(ctx, options, KRB5_GC_FORWARDABLE);
			krb5_get_creds_opt_add_options(ctx, options, KRB5_GC_CONSTRAINED_DELEGATION);
			code = krb5_get_creds_opt_set_ticket(ctx, options, &s4u2self_ticket);
		}
		free_Ticket(&s4u2self_ticket);
		if (code == 0) {
			code = krb5_get_creds(ctx, options, tmp_cc, target_princ, &s4u2proxy_creds);
		}
		if (options != nullptr) {
			krb5_get_creds_opt_free(ctx, options);
			options = nullptr;
		}
		if (target_princ != nullptr) {
			krb5_free_principal(ctx, target_princ);
			target_princ = nullptr;
		}
		krb5_cc_destroy(ctx, tmp_cc);
		tmp_cc = nullptr;
		if (code != 0) {
			goto done;
		}
		store_creds_p = s4u2proxy_creds;
	}

	if (krb5_principal_compare(ctx, store_creds_p->client, blacklist_principal)) {
		char *a = nullptr;
		char *b = nullptr;
		DEBUG(1, ("kerberos_kinit_password_cc: KDC returned self principal[%s] while impersonating [%s]\n",
		          unparsed_or_placeholder(ctx, store_creds_p->client, &a),
		          unparsed_or_placeholder(ctx, impersonate_principal, &b)));
		krb5_xfree(a);
		krb5_xfree(b);
		code = KRB5_FWD_BAD_PRINCIPAL;
		goto done;
	}
	if (whitelist_principal != nullptr &&
	    !krb5_principal_compare(ctx, store_creds_p->client, whitelist_principal)) {
		char *a = nullptr;
		char *b = nullptr;
		DEBUG(1, ("kerberos_kinit_password_cc: KDC returned wrong principal[%s] we expected [%s]\n",
		          unparsed_or_placeholder(ctx, store_creds_p->client, &a),
		          unparsed_or_placeholder(ctx, whitelist_principal, &b)));
		krb5_xfree(a);
		krb5_xfree(b);
		code = KRB5_FWD_BAD_PRINCIPAL;
		goto done;
	}
	code = store_creds(ctx, store_cc, store_creds_p->client, store_creds_p, expire_time, kdc_time);

done:
	if (tmp_cc != nullptr) {
		krb5_cc_destroy(ctx, tmp_cc);
	}
	if (self_princ != nullptr) {
		krb5_free_principal(ctx, self_princ);
	}
	if (blacklist_principal != nullptr) {
		krb5_free_principal(ctx, blacklist_principal);
	}
	if (whitelist_principal != nullptr) {
		krb5_free_principal(ctx, whitelist_principal);
	}
	if (s4u2self_creds != nullptr) {
		krb5_free_creds(ctx, s4u2self_creds);
	}
	if (s4u2proxy_creds != nullptr) {
		krb5_free_creds(ctx, s4u2proxy_creds);
	}
	return code;
}

krb5_error_code smb_krb5_make_pac_checksum(HPOOL_CTX *mem_ctx, DATA_BLOB *pac_data, krb5_context context,
                                           const krb5_keyblock *keyblock, uint32_t *sig_type,
                                           DATA_BLOB *sig_blob) noexcept
{
	krb5_crypto crypto;
	Checksum cksum;
	krb5_error_code ret = krb5_crypto_init(context, keyblock, (krb5_enctype)0, &crypto);
	if (ret != 0) {
		HPOOL_CTX *tmp = hpool_new(nullptr);
		char *msg = smb_get_krb5_error_message(context, ret, tmp);
		DEBUG(0, ("krb5_crypto_init() failed: %s\n", msg != nullptr ? msg : ""));
		hpool_free(tmp);
		return ret;
	}
	ret = krb5_create_checksum(context, crypto, KRB5_KU_OTHER_CKSUM, (krb5_cksumtype)0, pac_data->data,
	                           pac_data->length, &cksum);
	krb5_crypto_destroy(context, crypto);
	if (ret != 0) {
		DEBUG(2, ("PAC Verification failed: %s\n", korvi::krb5::error_text(ret)));
		return ret;
	}
	*sig_type = (uint32_t)cksum.cksumtype;
	*sig_blob = data_blob_hpool_named(mem_ctx, cksum.checksum.data, cksum.checksum.length, "PAC checksum");
	bool ok = sig_blob->data != nullptr || cksum.checksum.length == 0;
	free_Checksum(&cksum);
	return ok ? 0 : ENOMEM;
}

namespace {

char *realm_from_hostname(HPOOL_CTX *mem_ctx, const char *hostname)
{
	krb5_context ctx = nullptr;
	krb5_realm *realm_list = nullptr;
	char *realm = nullptr;
	initialize_krb5_error_table();
	if (krb5_init_context(&ctx) != 0) {
		return nullptr;
	}
	krb5_error_code ret = krb5_get_host_realm(ctx, hostname, &realm_list);
	if (ret != 0) {
		DEBUG(3, ("kerberos_get_realm_from_hostname %s: failed %s\n", hostname != nullptr ? hostname : "(NULL)",
		          korvi::krb5::error_text(ret)));
	} else if (realm_list != nullptr && realm_list[0] != nullptr) {
		realm = hpool_strdup(mem_ctx, realm_list[0]);
	}
	if (realm_list != nullptr) {
		krb5_free_host_realm(ctx, realm_list);
	}
	krb5_free_context(ctx);
	return realm;
}

char *default_realm_from_ccache(HPOOL_CTX *mem_ctx)
{
	krb5_context ctx = nullptr;
	krb5_ccache cc = nullptr;
	krb5_principal princ = nullptr;
	char *realm = nullptr;
	initialize_krb5_error_table();
	if (krb5_init_context(&ctx) != 0) {
		return nullptr;
	}
	DEBUG(5,
	      ("kerberos_get_default_realm_from_ccache: Trying to read krb5 cache: %s\n", krb5_cc_default_name(ctx)));
	if (krb5_cc_default(ctx, &cc) != 0) {
		DEBUG(5, ("kerberos_get_default_realm_from_ccache: failed to read default cache\n"));
	} else if (krb5_cc_get_principal(ctx, cc, &princ) != 0) {
		DEBUG(5, ("kerberos_get_default_realm_from_ccache: failed to get default principal\n"));
	} else {
		const char *r = krb5_principal_get_realm(ctx, princ);
		if (r != nullptr) {
			realm = hpool_strdup(mem_ctx, r);
		}
	}
	if (princ != nullptr) {
		krb5_free_principal(ctx, princ);
	}
	if (cc != nullptr) {
		krb5_cc_close(ctx, cc);
	}
	krb5_free_context(ctx);
	return realm;
}

} // namespace

char *kerberos_get_principal_from_service_hostname(HPOOL_CTX *mem_ctx, const char *service, const char *remote_name,
                                                   const char *default_realm) noexcept
{
	char *realm = strchr(remote_name, '.') != nullptr ? realm_from_hostname(mem_ctx, remote_name)
	                                                  : default_realm_from_ccache(mem_ctx);
	if (realm == nullptr || realm[0] == '\0') {
		hpool_free(realm);
		DEBUG(3, ("kerberos_get_principal_from_service_hostname: cannot get realm from, desthost %s or default "
		          "ccache. Using default smb.conf realm %s\n",
		          remote_name, default_realm != nullptr ? default_realm : ""));
		realm = hpool_strdup(mem_ctx, default_realm != nullptr ? default_realm : "");
		if (realm == nullptr) {
			return nullptr;
		}
	}
	char *principal = hpool_asprintf(mem_ctx, "%s/%s@%s", service, remote_name, realm);
	hpool_free(realm);
	return principal;
}
