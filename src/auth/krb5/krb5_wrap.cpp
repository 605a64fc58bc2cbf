// The suite's own choices over the Kerberos library: encryption types,
// keys from passwords, principal names, keytab names and copies, addresses
// and KRB-ERROR unwrapping.
#include "auth/krb5/krb5_internal.h"
#include "hpool/sys_alloc.h"

#include <korvi/asn1.h>
#include <korvi/charset.h>
#include <korvi/crypto.h>
#include <korvi/debug.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <krb5_asn1.h>

namespace {

constexpr krb5_enctype all_enctypes[] = {
        ENCTYPE_DES_CBC_CRC,  ENCTYPE_DES_CBC_MD5, ENCTYPE_AES128_CTS_HMAC_SHA1_96, ENCTYPE_AES256_CTS_HMAC_SHA1_96,
        ENCTYPE_ARCFOUR_HMAC, ENCTYPE_NULL};

constexpr size_t max_keytab_name = 1100;
constexpr size_t default_keytab_buffer = 1098;

// The record krb5_princ_component hands out; shared by design.
krb5_data princ_component_record;

bool has_prefix(const char *s, const char *prefix)
{
	return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A key type is an int read from a keytab file; only one within the known
// encryption types is loaded as a krb5_enctype, whose range is narrower.
bool keytype_enctype(krb5int32 keytype, krb5_enctype *out)
{
	if (keytype < KRB5_ENCTYPE_CRAM_MD5_NONE || keytype > KRB5_ENCTYPE_ENCTYPE_PK_CROSS) {
		return false;
	}
	*out = (krb5_enctype)keytype;
	return true;
}

krb5_error_code copy_one_entry(krb5_context context, krb5_keytab dst, krb5_keytab_entry *entry)
{
	krb5_error_code ret;
	krb5_keytab_entry dummy;
	char *name_str = nullptr;
	char *etype_str = nullptr;

	ret = krb5_unparse_name(context, entry->principal, &name_str);
	if (ret != 0) {
		krb5_set_error_message(context, ret, "krb5_unparse_name");
		krb5_kt_free_entry(context, entry);
		return ret;
	}
	krb5_enctype enctype;
	if (!keytype_enctype(entry->keyblock.keytype, &enctype)) {
		krb5_set_error_message(context, KRB5_PROG_ETYPE_NOSUPP, "key type %d", (int)entry->keyblock.keytype);
		krb5_kt_free_entry(context, entry);
		krb5_xfree(name_str);
		return KRB5_PROG_ETYPE_NOSUPP;
	}
	ret = krb5_enctype_to_string(context, enctype, &etype_str);
	if (ret != 0) {
		krb5_set_error_message(context, ret, "krb5_enctype_to_string");
		krb5_kt_free_entry(context, entry);
		krb5_xfree(name_str);
		return ret;
	}
	ret = krb5_kt_get_entry(context, dst, entry->principal, entry->vno, enctype, &dummy);
	if (ret == 0) {
		if (dummy.keyblock.keytype != entry->keyblock.keytype ||
		    dummy.keyblock.keyvalue.length != entry->keyblock.keyvalue.length ||
		    memcmp(dummy.keyblock.keyvalue.data, entry->keyblock.keyvalue.data,
		           dummy.keyblock.keyvalue.length) != 0) {
			DEBUG(2, ("copy_one_entry: entry with different keyvalue already exists for %s, keytype %s, "
			          "kvno %d",
			          name_str, etype_str, (int)entry->vno));
		}
		krb5_kt_free_entry(context, &dummy);
	} else if (ret == KRB5_KT_NOTFOUND) {
		ret = krb5_kt_add_entry(context, dst, entry);
		if (ret != 0) {
			krb5_set_error_message(context, ret, "adding %s/%s/%u", name_str, etype_str,
			                       (unsigned)entry->vno);
		}
	} else {
		krb5_set_error_message(context, ret, "fetching %s/%s/%u", name_str, etype_str, (unsigned)entry->vno);
	}
	krb5_kt_free_entry(context, entry);
	krb5_xfree(name_str);
	krb5_xfree(etype_str);
	return ret;
}

krb5_error_code resolve_pair(krb5_context context, const char *from, const char *to, krb5_keytab *src, krb5_keytab *dst)
{
	krb5_error_code ret = krb5_kt_resolve(context, from, src);
	if (ret != 0) {
		krb5_set_error_message(context, ret, "resolving src keytab `%s'", from);
		return ret;
	}
	ret = krb5_kt_resolve(context, to, dst);
	if (ret != 0) {
		krb5_set_error_message(context, ret, "resolving dst keytab `%s'", to);
		krb5_kt_close(context, *src);
		*src = nullptr;
		return ret;
	}
	return 0;
}

} // namespace

const char *korvi::krb5::error_text(krb5_error_code code) noexcept
{
	thread_local char buf[256];
	const char *msg = krb5_get_error_message(nullptr, code);
	snprintf(buf, sizeof(buf), "%s", msg != nullptr ? msg : "Unknown error");
	if (msg != nullptr) {
		krb5_free_error_message(nullptr, msg);
	}
	return buf;
}

const krb5_enctype *korvi_all_enctypes(void) noexcept
{
	return all_enctypes;
}

uint32_t kerberos_enctype_to_bitmap(krb5_enctype enc_type_enum) noexcept
{
	switch (enc_type_enum) {
	case ENCTYPE_DES_CBC_CRC:
		return 0x01;
	case ENCTYPE_DES_CBC_MD5:
		return 0x02;
	case ENCTYPE_ARCFOUR_HMAC:
		return 0x04;
	case ENCTYPE_AES128_CTS_HMAC_SHA1_96:
		return 0x08;
	case ENCTYPE_AES256_CTS_HMAC_SHA1_96:
		return 0x10;
	default:
		return 0;
	}
}

krb5_enctype ms_suptype_to_ietf_enctype(uint32_t enctype_bitmap) noexcept
{
	switch (enctype_bitmap) {
	case 0x01:
		return ENCTYPE_DES_CBC_CRC;
	case 0x02:
		return ENCTYPE_DES_CBC_MD5;
	case 0x04:
		return ENCTYPE_ARCFOUR_HMAC;
	case 0x08:
		return ENCTYPE_AES128_CTS_HMAC_SHA1_96;
	case 0x10:
		return ENCTYPE_AES256_CTS_HMAC_SHA1_96;
	default:
		return ENCTYPE_NULL;
	}
}

krb5_error_code ms_suptypes_to_ietf_enctypes(HPOOL_CTX *mem_ctx, uint32_t enctype_bitmap,
                                             krb5_enctype **enctypes) noexcept
{
	krb5_enctype *list = hpool_zero_array(mem_ctx, krb5_enctype, 33);
	if (list == nullptr) {
		return ENOMEM;
	}
	hpool_set_name_const(list, "krb5_enctype");
	size_t j = 0;
	for (unsigned i = 0; i < 32; i++) {
		uint32_t bit = enctype_bitmap & (UINT32_C(1) << i);
		if (bit == 0) {
			continue;
		}
		krb5_enctype e = ms_suptype_to_ietf_enctype(bit);
		if (e != ENCTYPE_NULL) {
			list[j++] = e;
		}
	}
	list[j] = ENCTYPE_NULL;
	*enctypes = list;
	return 0;
}

krb5_error_code krb5_set_default_tgs_ktypes(krb5_context ctx, const krb5_enctype *enc) noexcept
{
	return krb5_set_default_in_tkt_etypes(ctx, enc);
}

krb5_error_code get_kerberos_allowed_etypes(krb5_context context, krb5_enctype **enctypes) noexcept
{
	return krb5_get_default_in_tkt_etypes(context, KRB5_PDU_NONE, enctypes);
}

bool smb_krb5_get_allowed_weak_crypto(krb5_context context) noexcept
{
	return krb5_config_get_bool_default(context, nullptr, FALSE, "libdefaults", "allow_weak_crypto", nullptr);
}

krb5_error_code smb_krb5_enctype_to_string(krb5_context context, krb5_enctype enctype, char **etype_s) noexcept
{
	return krb5_enctype_to_string(context, enctype, etype_s);
}

krb5_enctype smb_get_enctype_from_kt_entry(krb5_keytab_entry *kt_entry) noexcept
{
	krb5_enctype enctype;
	return keytype_enctype(kt_entry->keyblock.keytype, &enctype) ? enctype : ENCTYPE_NULL;
}

krb5_error_code smb_krb5_kt_free_entry(krb5_context context, krb5_keytab_entry *kt_entry) noexcept
{
	return krb5_kt_free_entry(context, kt_entry);
}

krb5_error_code smb_krb5_keyblock_init_contents(krb5_context context, krb5_enctype enctype, const void *data,
                                                size_t length, krb5_keyblock *key) noexcept
{
	return krb5_keyblock_init(context, enctype, data, length, key);
}

krb5_error_code krb5_auth_con_setuseruserkey(krb5_context context, krb5_auth_context auth_context,
                                             krb5_keyblock *keyblock) noexcept
{
	return krb5_auth_con_setkey(context, auth_context, keyblock);
}

krb5_error_code smb_krb5_get_pw_salt(krb5_context context, krb5_const_principal host_princ, krb5_data *psalt) noexcept
{
	krb5_salt salt;
	krb5_error_code ret = krb5_get_pw_salt(context, host_princ, &salt);
	if (ret != 0) {
		return ret;
	}
	*psalt = salt.saltvalue;
	return 0;
}

krb5_error_code smb_krb5_parse_name_norealm(krb5_context context, const char *name, krb5_principal *principal) noexcept
{
	return smb_krb5_parse_name(context, name, principal);
}

bool smb_krb5_principal_compare_any_realm(krb5_context context, krb5_const_principal princ1,
                                          krb5_const_principal princ2) noexcept
{
	return krb5_principal_compare_any_realm(context, princ1, princ2);
}

char *smb_krb5_principal_get_comp_string(HPOOL_CTX *mem_ctx, krb5_context context, krb5_const_principal principal,
                                         unsigned int component) noexcept
{
	const char *s = krb5_principal_get_comp_string(context, principal, component);
	if (s == nullptr) {
		return nullptr;
	}
	return hpool_strdup(mem_ctx, s);
}

const krb5_data *krb5_princ_component(krb5_context context, krb5_principal principal, int i) noexcept
{
	const char *s = krb5_principal_get_comp_string(context, principal, (unsigned)i);
	princ_component_record.data = const_cast<char *>(s);
	princ_component_record.length = s != nullptr ? strlen(s) : 0;
	return &princ_component_record;
}

char *smb_krb5_principal_get_realm(krb5_context context, krb5_const_principal principal) noexcept
{
	const char *realm = krb5_principal_get_realm(context, principal);
	return realm != nullptr ? korvi::sys_strdup(realm) : nullptr;
}

krb5_error_code smb_krb5_principal_set_realm(krb5_context context, krb5_principal principal, const char *realm) noexcept
{
	return krb5_principal_set_realm(context, principal, realm);
}

int smb_krb5_principal_get_type(krb5_context context, krb5_const_principal principal) noexcept
{
	return krb5_principal_get_type(context, principal);
}

void smb_krb5_principal_set_type(krb5_context context, krb5_principal principal, int type) noexcept
{
	krb5_principal_set_type(context, principal, type);
}

void kerberos_free_data_contents(krb5_context, krb5_data *pdata) noexcept
{
	if (pdata->data != nullptr) {
		free(pdata->data);
		pdata->data = nullptr;
	}
}

krb5_error_code krb5_copy_data_contents(krb5_context, krb5_data *p, const void *data, size_t length) noexcept
{
	return krb5_data_copy(p, data, length);
}

void smb_krb5_free_checksum_contents(krb5_context, krb5_checksum *cksum) noexcept
{
	free_Checksum(cksum);
}

void smb_krb5_free_error(krb5_context context, krb5_error *krberror) noexcept
{
	krb5_free_error_contents(context, krberror);
}

krb5_error_code smb_krb5_get_init_creds_opt_alloc(krb5_context context, krb5_get_init_creds_opt **opt) noexcept
{
	return krb5_get_init_creds_opt_alloc(context, opt);
}

void smb_krb5_get_init_creds_opt_free(krb5_context context, krb5_get_init_creds_opt *opt) noexcept
{
	krb5_get_init_creds_opt_free(context, opt);
}

char *smb_get_krb5_error_message(krb5_context, krb5_error_code code, HPOOL_CTX *mem_ctx) noexcept
{
	return hpool_strdup(mem_ctx, korvi::krb5::error_text(code));
}

int smb_krb5_create_key_from_string(krb5_context context, krb5_const_principal host_princ, const krb5_data *salt,
                                    const krb5_data *password, krb5_enctype enctype, krb5_keyblock *key) noexcept
{
	if (host_princ == nullptr && salt == nullptr) {
		return -1;
	}
	// The copy below adds a terminator.
	if (password->length > SIZE_MAX - 1) {
		return EINVAL;
	}
	if (enctype == ENCTYPE_ARCFOUR_HMAC) {
		HPOOL_CTX *frame = hpool_new(nullptr);
		if (frame == nullptr) {
			return ENOMEM;
		}
		void *utf16 = nullptr;
		size_t utf16_len = 0;
		errno = 0;
		// An empty password has the digest of no bytes; the converter
		// would hand back a terminator for it.
		if (password->length != 0 && !convert_string_hpool(frame, CHARSET_UNIX, CHARSET_UTF16LE, password->data,
		                                                   password->length, &utf16, &utf16_len)) {
			int err = errno != 0 ? errno : EINVAL;
			hpool_free(frame);
			return err;
		}
		// The digest takes a 32-bit length.
		if (utf16_len > INT32_MAX) {
			explicit_bzero(utf16, utf16_len);
			hpool_free(frame);
			return EINVAL;
		}
		uint8_t digest[16];
		mdfour(digest, static_cast<const uint8_t *>(utf16), (int32_t)utf16_len);
		if (utf16 != nullptr) {
			explicit_bzero(utf16, utf16_len);
		}
		krb5_error_code ret =
		        smb_krb5_keyblock_init_contents(context, ENCTYPE_ARCFOUR_HMAC, digest, sizeof(digest), key);
		explicit_bzero(digest, sizeof(digest));
		hpool_free(frame);
		return ret;
	}

	krb5_salt s;
	bool own_salt = false;
	if (salt != nullptr) {
		s.salttype = (krb5_salttype)KRB5_PW_SALT;
		s.saltvalue = *salt;
	} else {
		krb5_error_code ret = krb5_get_pw_salt(context, host_princ, &s);
		if (ret != 0) {
			DEBUG(1, ("krb5_get_pw_salt failed (%s)\n", korvi::krb5::error_text(ret)));
			return ret;
		}
		own_salt = true;
	}
	// The library wants the password NUL-terminated.
	char *pw = static_cast<char *>(korvi::sys_malloc(password->length + 1));
	if (pw == nullptr) {
		if (own_salt) {
			krb5_free_salt(context, s);
		}
		return ENOMEM;
	}
	memcpy(pw, password->data, password->length);
	pw[password->length] = '\0';
	krb5_error_code ret = krb5_string_to_key_salt(context, enctype, pw, s, key);
	explicit_bzero(pw, password->length);
	free(pw);
	if (own_salt) {
		krb5_free_salt(context, s);
	}
	return ret;
}

krb5_error_code smb_krb5_parse_name(krb5_context context, const char *name, krb5_principal *principal) noexcept
{
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr) {
		return ENOMEM;
	}
	char *utf8_name = nullptr;
	size_t converted = 0;
	if (name == nullptr || !push_utf8_hpool(frame, &utf8_name, name, &converted)) {
		hpool_free(frame);
		return ENOMEM;
	}
	krb5_error_code ret = krb5_parse_name(context, utf8_name, principal);
	hpool_free(frame);
	return ret;
}

krb5_error_code smb_krb5_unparse_name(HPOOL_CTX *mem_ctx, krb5_context context, krb5_const_principal principal,
                                      char **unix_name) noexcept
{
	char *utf8_name = nullptr;
	*unix_name = nullptr;
	krb5_error_code ret = krb5_unparse_name(context, principal, &utf8_name);
	if (ret != 0) {
		return ret;
	}
	size_t converted = 0;
	bool ok = pull_utf8_hpool(mem_ctx, unix_name, utf8_name, &converted);
	krb5_xfree(utf8_name);
	if (!ok) {
		*unix_name = nullptr;
		return ENOMEM;
	}
	return 0;
}

krb5_error_code smb_krb5_open_keytab(krb5_context context, const char *keytab_name_req, bool write_access,
                                     krb5_keytab *keytab) noexcept
{
	if (!write_access && keytab_name_req == nullptr) {
		return krb5_kt_default(context, keytab);
	}
	HPOOL_CTX *mem_ctx = hpool_new(nullptr);
	if (mem_ctx == nullptr) {
		return ENOMEM;
	}
	krb5_error_code ret = 0;
	const char *name = nullptr;
	if (keytab_name_req != nullptr) {
		if (strlen(keytab_name_req) > max_keytab_name) {
			ret = KRB5_CONFIG_NOTENUFSPACE;
			goto out;
		}
		if (strncmp(keytab_name_req, "WRFILE:/", 8) == 0 || strncmp(keytab_name_req, "FILE:/", 6) == 0) {
			name = keytab_name_req;
		} else if (keytab_name_req[0] != '/') {
			ret = KRB5_KT_BADNAME;
			goto out;
		} else {
			name = hpool_asprintf(mem_ctx, "%s:%s", "FILE", keytab_name_req);
			if (name == nullptr) {
				ret = ENOMEM;
				goto out;
			}
		}
	} else {
		char *buf = static_cast<char *>(hpool_zero_size(mem_ctx, default_keytab_buffer));
		if (buf == nullptr) {
			ret = ENOMEM;
			goto out;
		}
		ret = krb5_kt_default_name(context, buf, default_keytab_buffer);
		if (ret != 0) {
			goto out;
		}
		DEBUG(10, ("smb_krb5_open_keytab: krb5_kt_default_name returned %s\n", buf));
		char *list = buf;
		if (has_prefix(list, "ANY:")) {
			list += 4;
		}
		const char *taken = nullptr;
		char *save = nullptr;
		for (char *elem = strtok_r(list, ",", &save); elem != nullptr; elem = strtok_r(nullptr, ",", &save)) {
			if (has_prefix(elem, "WRFILE:")) {
				taken = elem + 7;
			} else if (has_prefix(elem, "FILE:")) {
				taken = elem + 5;
			} else if (elem[0] == '/') {
				taken = elem;
			}
			if (taken != nullptr) {
				break;
			}
		}
		if (taken == nullptr) {
			ret = KRB5_KT_UNKNOWN_TYPE;
			goto out;
		}
		if (taken[0] != '/') {
			ret = KRB5_KT_BADNAME;
			goto out;
		}
		name = hpool_asprintf(mem_ctx, "%s:%s", "FILE", taken);
		if (name == nullptr) {
			ret = ENOMEM;
			goto out;
		}
	}
	DEBUG(10, ("smb_krb5_open_keytab: resolving: %s\n", name));
	ret = krb5_kt_resolve(context, name, keytab);
out:
	hpool_free(mem_ctx);
	return ret;
}

krb5_error_code smb_krb5_keytab_name(HPOOL_CTX *mem_ctx, krb5_context context, krb5_keytab keytab,
                                     const char **keytab_name) noexcept
{
	char buf[default_keytab_buffer] = {0};
	krb5_error_code ret = krb5_kt_get_name(context, keytab, buf, sizeof(buf));
	if (ret != 0) {
		return ret;
	}
	*keytab_name = hpool_strdup(mem_ctx, buf);
	return *keytab_name != nullptr ? 0 : ENOMEM;
}

krb5_error_code kt_copy(krb5_context context, const char *from, const char *to) noexcept
{
	krb5_keytab src = nullptr;
	krb5_keytab dst = nullptr;
	krb5_kt_cursor cursor;
	krb5_keytab_entry entry;
	krb5_error_code ret = resolve_pair(context, from, to, &src, &dst);
	if (ret != 0) {
		return ret;
	}
	ret = krb5_kt_start_seq_get(context, src, &cursor);
	if (ret != 0) {
		krb5_set_error_message(context, ret, "krb5_kt_start_seq_get %s", from);
		goto out;
	}
	while ((ret = krb5_kt_next_entry(context, src, &entry, &cursor)) == 0) {
		ret = copy_one_entry(context, dst, &entry);
		if (ret != 0) {
			break;
		}
	}
	krb5_kt_end_seq_get(context, src, &cursor);
	if (ret == KRB5_KT_END) {
		ret = 0;
	}
out:
	krb5_kt_close(context, src);
	krb5_kt_close(context, dst);
	return ret;
}

krb5_error_code kt_copy_one_principal(krb5_context context, const char *from, const char *to, const char *principal,
                                      krb5_kvno kvno, const krb5_enctype *enctypes) noexcept
{
	krb5_principal princ = nullptr;
	krb5_keytab src = nullptr;
	krb5_keytab dst = nullptr;
	bool found_one = false;
	krb5_error_code ret = krb5_parse_name(context, principal, &princ);
	if (ret != 0) {
		return ret;
	}
	ret = resolve_pair(context, from, to, &src, &dst);
	if (ret != 0) {
		krb5_free_principal(context, princ);
		return ret;
	}
	for (size_t i = 0; enctypes[i] != ENCTYPE_NULL; i++) {
		krb5_keytab_entry entry;
		ret = krb5_kt_get_entry(context, src, princ, kvno, enctypes[i], &entry);
		if (ret == KRB5_KT_NOTFOUND) {
			continue;
		}
		if (ret != 0) {
			break;
		}
		found_one = true;
		ret = copy_one_entry(context, dst, &entry);
		if (ret != 0) {
			break;
		}
	}
	if (ret == KRB5_KT_NOTFOUND) {
		if (found_one) {
			ret = 0;
		} else {
			char *name = nullptr;
			krb5_unparse_name(context, princ, &name);
			krb5_set_error_message(context, ret, "failed to fetch principal %s",
			                       name != nullptr ? name : "");
			krb5_xfree(name);
		}
	}
	krb5_free_principal(context, princ);
	krb5_kt_close(context, src);
	krb5_kt_close(context, dst);
	return ret;
}

bool setup_kaddr(krb5_address *pkaddr, struct sockaddr_storage *paddr) noexcept
{
	memset(pkaddr, 0, sizeof(*pkaddr));
	if (paddr->ss_family != AF_INET) {
		return false;
	}
	auto *sin = reinterpret_cast<struct sockaddr_in *>(paddr);
	pkaddr->addr_type = KRB5_ADDRESS_INET;
	pkaddr->address.length = 4;
	pkaddr->address.data = &sin->sin_addr;
	return true;
}

krb5_error_code smb_krb5_gen_netbios_krb5_address(struct smb_krb5_address_list **kerb_addr,
                                                  const char *netbios_name) noexcept
{
	*kerb_addr = nullptr;
	auto *holder = static_cast<smb_krb5_address_list *>(korvi::sys_calloc(1, sizeof(smb_krb5_address_list)));
	if (holder == nullptr) {
		return ENOMEM;
	}
	uint8_t buf[16];
	size_t len = strlen(netbios_name);
	if (len > 15) {
		len = 15;
	}
	memcpy(buf, netbios_name, len);
	memset(buf + len, ' ', 15 - len);
	buf[15] = 0x20;

	auto *list = static_cast<krb5_addresses *>(korvi::sys_calloc(1, sizeof(krb5_addresses)));
	auto *val = static_cast<krb5_address *>(korvi::sys_calloc(1, sizeof(krb5_address)));
	void *bytes = korvi::sys_malloc(sizeof(buf));
	if (list == nullptr || val == nullptr || bytes == nullptr) {
		free(bytes);
		free(val);
		free(list);
		free(holder);
		return ENOMEM;
	}
	memcpy(bytes, buf, sizeof(buf));
	val->addr_type = KRB5_ADDRESS_NETBIOS;
	val->address.length = sizeof(buf);
	val->address.data = bytes;
	list->len = 1;
	list->val = val;
	holder->addrs = list;
	*kerb_addr = holder;
	return 0;
}

krb5_error_code smb_krb5_free_addresses(krb5_context context, struct smb_krb5_address_list *addr) noexcept
{
	if (addr == nullptr) {
		return 0;
	}
	krb5_error_code ret = 0;
	if (addr->addrs != nullptr) {
		ret = krb5_free_addresses(context, addr->addrs);
		free(addr->addrs);
	}
	free(addr);
	return ret;
}

krb5_error_code handle_krberror_packet(krb5_context context, krb5_data *packet) noexcept
{
	krb5_error krberror;
	DEBUG(10, ("handle_krberror_packet: got error packet\n"));
	krb5_error_code ret = krb5_rd_error(context, packet, &krberror);
	if (ret != 0) {
		DEBUG(10, ("handle_krberror_packet: krb5_rd_error failed with: %s\n", korvi::krb5::error_text(ret)));
		return ret;
	}
	if (krberror.e_data == nullptr || krberror.e_data->data == nullptr) {
		ret = (krb5_error_code)krberror.error_code;
		DEBUG(5, ("handle_krberror_packet: got KERBERR from kpasswd: %s (%d)\n", korvi::krb5::error_text(ret),
		          ret));
	}
	krb5_free_error_contents(context, &krberror);
	return ret;
}

bool unwrap_edata_ntstatus(HPOOL_CTX *mem_ctx, DATA_BLOB *edata, DATA_BLOB *edata_out) noexcept
{
	if (edata->length == 0) {
		return false;
	}
	struct asn1_data *data = asn1_init(mem_ctx);
	if (data == nullptr) {
		return false;
	}
	int edata_type = 0;
	DATA_BLOB value = data_blob_null;
	bool ok = asn1_load(data, *edata) && asn1_start_tag(data, KORVI_ASN1_SEQUENCE(0)) &&
	          asn1_start_tag(data, KORVI_ASN1_CONTEXT(1)) && asn1_read_Integer(data, &edata_type);
	if (ok && edata_type != 3) {
		DEBUG(0, ("edata is not of required type %d but of type %d\n", 3, edata_type));
		asn1_free(data);
		return false;
	}
	ok = ok && asn1_end_tag(data) && asn1_start_tag(data, KORVI_ASN1_CONTEXT(2)) &&
	     asn1_read_OctetString(data, mem_ctx, &value) && asn1_end_tag(data) && asn1_end_tag(data);
	asn1_free(data);
	if (!ok) {
		data_blob_free(&value);
		return false;
	}
	*edata_out = value;
	return true;
}
