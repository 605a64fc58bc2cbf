// The machine secrets store: keys and byte layouts shared with the suite's
// other programs, machine-account operations, the domain identity, and the
// smaller named secrets. Values are never logged.
#include <korvi/secrets.h>

#include <korvi/charset.h>
#include <korvi/dbwrap.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_secrets.h>
#include <korvi/ndr.h>
#include <korvi/ntlm.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/param_kx3.h>
#include <korvi/security.h>

#include "auth/seam.h"
#include "ndr/typed_fn.h"
#include "util/hooks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth/secrets_internal.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"
#include "util/blob/byteorder.h"

using korvi::load_be32;
using korvi::load_le16;
using korvi::load_le32;
using korvi::store_le16;
using korvi::store_le32;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_PASSDB
namespace {

struct db_context *g_db = nullptr;

constexpr uint32_t kSecChanWksta = 2;
constexpr uint32_t kSecChanBdc = 6;
constexpr size_t kSidSize = 68;

void (*g_sync_step)(int step) = nullptr;

KVF_DATA kd(const void *p, size_t n)
{
	KVF_DATA d;
	d.dptr = (unsigned char *)p;
	d.dsize = n;
	return d;
}

KVF_DATA kstr(const char *s)
{
	return kd(s, strlen(s));
}

// "%s/%s" of prefix and name, upper-cased as a whole (malloc'ed; NULL on no memory).
char *upper_key(const char *prefix, const char *name)
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr) {
		return nullptr;
	}
	char *k = hpool_asprintf(tmp, "%s/%s", prefix, name != nullptr ? name : "");
	char *u = k != nullptr ? strupper_hpool(tmp, k) : nullptr;
	char *r = u != nullptr ? korvi::sys_strdup(u) : nullptr;
	hpool_free(tmp);
	return r;
}

char *plain_key(const char *fmt, const char *a, const char *b = nullptr)
{
	char *r = nullptr;
	int n = b != nullptr ? asprintf(&r, fmt, a, b) : asprintf(&r, fmt, a);
	return n < 0 ? nullptr : r;
}

struct key {
	char *s;
	explicit key(char *p) : s(p) {}
	~key() { free(s); }
	key(const key &) = delete;
	key &operator=(const key &) = delete;
};

bool open_db()
{
	return g_db != nullptr || secrets_init();
}

// Inside a transaction: plain stores and deletes.
bool tx_store(const char *k, const void *data, size_t size)
{
	return NT_STATUS_IS_OK(dbwrap_store(g_db, kstr(k), kd(data, size), KVF_STORE_REPLACE));
}

bool tx_delete_if_exists(const char *k)
{
	if (!dbwrap_exists(g_db, kstr(k))) {
		return true;
	}
	return NT_STATUS_IS_OK(dbwrap_delete(g_db, kstr(k)));
}

void sid_bytes(const struct dom_sid *sid, uint8_t out[kSidSize])
{
	memset(out, 0, kSidSize);
	out[0] = sid->sid_rev_num;
	out[1] = (uint8_t)sid->num_auths;
	memcpy(out + 2, sid->id_auth, 6);
	for (int i = 0; i < 15; i++) {
		store_le32(out + 8 + 4 * i, sid->sub_auths[i]);
	}
}

void sid_from_bytes(const uint8_t in[kSidSize], struct dom_sid *sid)
{
	sid->sid_rev_num = in[0];
	sid->num_auths = (int8_t)in[1];
	memcpy(sid->id_auth, in + 2, 6);
	for (int i = 0; i < 15; i++) {
		sid->sub_auths[i] = load_le32(in + 8 + 4 * i);
	}
}

bool is_dc()
{
	int role = lp_server_role();
	return role == 2 || role == 3 || role == 4;
}

bool store_str(const char *k, const char *v)
{
	return secrets_store(k, v, strlen(v) + 1);
}

bool store_u32(const char *k, uint32_t v)
{
	uint8_t b[4];
	store_le32(b, v);
	return secrets_store(k, b, 4);
}

bool fetch_u32(const char *k, uint32_t *v)
{
	size_t n = 0;
	uint8_t *p = (uint8_t *)secrets_fetch(k, &n);
	bool ok = p != nullptr && n >= 4;
	if (ok) {
		*v = load_le32(p);
	}
	free(p);
	return ok;
}

bool is_protected(const char *domain)
{
	key k(upper_key("SECRETS/PROTECT/IDS", domain));
	if (k.s == nullptr) {
		return true;
	}
	size_t n = 0;
	char *v = (char *)secrets_fetch(k.s, &n);
	bool prot = v != nullptr && n >= 4 && strncmp(v, "TRUE", 4) == 0;
	free(v);
	return prot;
}

void wipe_free(char *p)
{
	if (p != nullptr) {
		explicit_bzero(p, strlen(p));
		free(p);
	}
}

} // namespace

namespace korvi::auth {

void set_secrets_sync_step_hook(void (*fn)(int step)) noexcept
{
	g_sync_step = fn;
}

} // namespace korvi::auth

KORVI_BEGIN_DECLS

KORVI_EXPORT bool secrets_init_path(const char *private_dir) noexcept
{
	if (g_db != nullptr) {
		return true;
	}
	if (private_dir == nullptr) {
		return false;
	}
	// The directory holds the machine's keys: only its owner may enter.
	struct stat st;
	if (stat(private_dir, &st) != 0) {
		if (mkdir(private_dir, 0700) != 0 && errno != EEXIST) {
			DEBUG(0, ("Failed to create %s: %s\n", private_dir, strerror(errno)));
			return false;
		}
	} else if ((st.st_mode & 077) != 0 && st.st_uid == geteuid()) {
		DEBUG(0, ("Private directory %s was open to others; now 0700\n", private_dir));
		if (chmod(private_dir, 0700) != 0) {
			return false;
		}
	}
	char *path = nullptr;
	if (asprintf(&path, "%s/secrets.kvf", private_dir) < 0) {
		return false;
	}
	g_db = db_open_kvf(nullptr, path, 0, KVF_DEFAULT, O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_1, 0);
	if (g_db == nullptr) {
		DEBUG(0, ("Failed to open %s\n", path));
		free(path);
		return false;
	}
	free(path);
	return true;
}

KORVI_EXPORT bool secrets_init(void) noexcept
{
	return secrets_init_path(lp_private_dir());
}

KORVI_EXPORT struct db_context *secrets_db_ctx(void) noexcept
{
	if (!secrets_init()) {
		return nullptr;
	}
	return g_db;
}

KORVI_EXPORT void secrets_shutdown(void) noexcept
{
	hpool_free(g_db);
	g_db = nullptr;
}

KORVI_EXPORT void *secrets_fetch(const char *k, size_t *size) noexcept
{
	if (k == nullptr || !open_db()) {
		return nullptr;
	}
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr) {
		return nullptr;
	}
	KVF_DATA v = {};
	void *r = nullptr;
	if (NT_STATUS_IS_OK(dbwrap_fetch(g_db, tmp, kstr(k), &v)) && v.dptr != nullptr) {
		r = korvi::sys_malloc(v.dsize != 0 ? v.dsize : 1);
		if (r != nullptr) {
			memcpy(r, v.dptr, v.dsize);
			if (size != nullptr) {
				*size = v.dsize;
			}
		}
		explicit_bzero(v.dptr, v.dsize);
	}
	hpool_free(tmp);
	return r;
}

KORVI_EXPORT bool secrets_store(const char *k, const void *data, size_t size) noexcept
{
	if (k == nullptr || !open_db()) {
		return false;
	}
	return NT_STATUS_IS_OK(dbwrap_trans_store(g_db, kstr(k), kd(data, size), KVF_STORE_REPLACE));
}

KORVI_EXPORT bool secrets_delete(const char *k) noexcept
{
	if (k == nullptr || !open_db()) {
		return false;
	}
	return NT_STATUS_IS_OK(dbwrap_trans_delete(g_db, kstr(k)));
}

KORVI_EXPORT uint32_t get_default_sec_channel(void) noexcept
{
	return is_dc() ? kSecChanBdc : kSecChanWksta;
}

KORVI_EXPORT bool secrets_store_machine_password(const char *pass, const char *domain, uint32_t sec_channel) noexcept
{
	key kp(upper_key("SECRETS/MACHINE_PASSWORD", domain));
	key kprev(upper_key("SECRETS/MACHINE_PASSWORD.PREV", domain));
	key kt(upper_key("SECRETS/MACHINE_LAST_CHANGE_TIME", domain));
	key kc(upper_key("SECRETS/MACHINE_SEC_CHANNEL_TYPE", domain));
	if (pass == nullptr || kp.s == nullptr || kprev.s == nullptr || kt.s == nullptr || kc.s == nullptr) {
		return false;
	}
	size_t n = 0;
	char *old = (char *)secrets_fetch(kp.s, &n);
	if (old != nullptr) {
		bool ok = secrets_store(kprev.s, old, n);
		explicit_bzero(old, n);
		free(old);
		if (!ok) {
			return false;
		}
	}
	if (!store_str(kp.s, pass)) {
		return false;
	}
	// The record's time stamp is 32-bit seconds.
	if (!store_u32(kt.s, korvi::low_bits<uint32_t>(time(nullptr)))) {
		return false;
	}
	return store_u32(kc.s, sec_channel);
}

KORVI_EXPORT bool secrets_store_machine_pw_sync(const char *pass, const char *oldpass, const char *domain,
                                                const char *realm, const char *salting_principal,
                                                uint32_t supported_enc_types, const struct dom_sid *domain_sid,
                                                uint32_t last_change_time, uint32_t secure_channel_type,
                                                bool delete_join) noexcept
{
	(void)supported_enc_types;
	if (!open_db() || domain == nullptr) {
		return false;
	}
	if (delete_join) {
		(void)secrets_delete_machine_password_ex(domain);
		(void)secrets_delete_domain_sid(domain);
		return true;
	}
	if (pass == nullptr || domain_sid == nullptr || is_protected(domain)) {
		return false;
	}
	key kp(upper_key("SECRETS/MACHINE_PASSWORD", domain));
	key kprev(upper_key("SECRETS/MACHINE_PASSWORD.PREV", domain));
	key kt(upper_key("SECRETS/MACHINE_LAST_CHANGE_TIME", domain));
	key kc(upper_key("SECRETS/MACHINE_SEC_CHANNEL_TYPE", domain));
	key ks(upper_key("SECRETS/SID", domain));
	key ksalt(realm != nullptr ? plain_key("%s/DES/%s", "SECRETS/SALTING_PRINCIPAL", realm) : nullptr);
	if (kp.s == nullptr || kprev.s == nullptr || kt.s == nullptr || kc.s == nullptr || ks.s == nullptr ||
	    (realm != nullptr && ksalt.s == nullptr)) {
		return false;
	}
	// One transaction: a failure (or a crash) leaves the old set whole.
	if (dbwrap_transaction_start(g_db) != 0) {
		return false;
	}
	uint8_t t[4], c[4], sid[kSidSize];
	store_le32(t, last_change_time);
	store_le32(c, secure_channel_type);
	sid_bytes(domain_sid, sid);
	int step = 0;
	auto next = [&]() {
		if (g_sync_step != nullptr) {
			g_sync_step(++step);
		}
		return true;
	};
	bool ok =
	        tx_store(kp.s, pass, strlen(pass) + 1) && next() &&
	        (oldpass != nullptr ? tx_store(kprev.s, oldpass, strlen(oldpass) + 1) : tx_delete_if_exists(kprev.s)) &&
	        next() && (secure_channel_type != 0 ? tx_store(kc.s, c, 4) : tx_delete_if_exists(kc.s)) && next() &&
	        tx_store(kt.s, t, 4) && next() && tx_store(ks.s, sid, kSidSize) && next() &&
	        (realm == nullptr || salting_principal == nullptr ||
	         tx_store(ksalt.s, salting_principal, strlen(salting_principal) + 1)) &&
	        next();
	if (!ok) {
		dbwrap_transaction_cancel(g_db);
		return false;
	}
	if (dbwrap_transaction_commit(g_db) != 0) {
		return false;
	}
	reset_global_sam_sid();
	return true;
}

KORVI_EXPORT time_t secrets_fetch_pass_last_set_time(const char *domain) noexcept
{
	key k(upper_key("SECRETS/MACHINE_LAST_CHANGE_TIME", domain));
	uint32_t v = 0;
	if (k.s == nullptr || !fetch_u32(k.s, &v)) {
		return 0;
	}
	return (time_t)v;
}

KORVI_EXPORT char *secrets_fetch_machine_password(const char *domain, time_t *pass_last_set_time,
                                                  uint32_t *channel) noexcept
{
	key kp(upper_key("SECRETS/MACHINE_PASSWORD", domain));
	char *pw = kp.s != nullptr ? (char *)secrets_fetch(kp.s, nullptr) : nullptr;
	if (pass_last_set_time != nullptr) {
		*pass_last_set_time = secrets_fetch_pass_last_set_time(domain);
	}
	if (channel != nullptr) {
		key kc(upper_key("SECRETS/MACHINE_SEC_CHANNEL_TYPE", domain));
		uint32_t v = 0;
		*channel = kc.s != nullptr && fetch_u32(kc.s, &v) ? v : get_default_sec_channel();
	}
	return pw;
}

KORVI_EXPORT char *secrets_fetch_prev_machine_password(const char *domain) noexcept
{
	key k(upper_key("SECRETS/MACHINE_PASSWORD.PREV", domain));
	return k.s != nullptr ? (char *)secrets_fetch(k.s, nullptr) : nullptr;
}

KORVI_EXPORT bool secrets_delete_machine_password_ex(const char *domain) noexcept
{
	key kp(upper_key("SECRETS/MACHINE_PASSWORD", domain));
	key kprev(upper_key("SECRETS/MACHINE_PASSWORD.PREV", domain));
	key kt(upper_key("SECRETS/MACHINE_LAST_CHANGE_TIME", domain));
	key kc(upper_key("SECRETS/MACHINE_SEC_CHANNEL_TYPE", domain));
	if (kp.s == nullptr || kprev.s == nullptr || kt.s == nullptr || kc.s == nullptr || !open_db()) {
		return false;
	}
	if (dbwrap_exists(g_db, kstr(kprev.s)) && !secrets_delete(kprev.s)) {
		return false;
	}
	return secrets_delete(kp.s) && secrets_delete(kc.s) && secrets_delete(kt.s);
}

KORVI_EXPORT bool secrets_fetch_trust_account_password_legacy(const char *domain, uint8_t ret_pwd[16],
                                                              time_t *pass_last_set_time, uint32_t *channel) noexcept
{
	key k(upper_key("SECRETS/$MACHINE.ACC", domain));
	size_t n = 0;
	uint8_t *v = k.s != nullptr ? (uint8_t *)secrets_fetch(k.s, &n) : nullptr;
	if (v == nullptr) {
		DEBUG(5, ("secrets_fetch failed!\n"));
		return false;
	}
	if (n != 20) {
		DEBUG(0, ("secrets were of incorrect size!\n"));
		explicit_bzero(v, n);
		free(v);
		return false;
	}
	memcpy(ret_pwd, v, 16);
	if (pass_last_set_time != nullptr) {
		*pass_last_set_time = (time_t)load_le32(v + 16);
	}
	if (channel != nullptr) {
		*channel = get_default_sec_channel();
	}
	explicit_bzero(v, n);
	free(v);
	return true;
}

KORVI_EXPORT bool secrets_fetch_trust_account_password(const char *domain, uint8_t ret_pwd[16],
                                                       time_t *pass_last_set_time, uint32_t *channel) noexcept
{
	char *pw = secrets_fetch_machine_password(domain, pass_last_set_time, channel);
	if (pw != nullptr) {
		DEBUG(4, ("Using cleartext machine password\n"));
		E_md4hash(pw, ret_pwd);
		wipe_free(pw);
		return true;
	}
	return secrets_fetch_trust_account_password_legacy(domain, ret_pwd, pass_last_set_time, channel);
}

// ---- domain identity ----

KORVI_EXPORT bool secrets_store_domain_sid(const char *domain, const struct dom_sid *sid) noexcept
{
	if (sid == nullptr) {
		return false;
	}
	if (is_protected(domain)) {
		DEBUG(0, ("Refusing to store a Domain SID, it has been marked as protected!\n"));
		return false;
	}
	key k(upper_key("SECRETS/SID", domain));
	uint8_t b[kSidSize];
	sid_bytes(sid, b);
	if (k.s == nullptr || !secrets_store(k.s, b, kSidSize)) {
		return false;
	}
	korvi::auth::sam_sid_changed(sid);
	return true;
}

KORVI_EXPORT bool secrets_fetch_domain_sid(const char *domain, struct dom_sid *sid) noexcept
{
	key k(upper_key("SECRETS/SID", domain));
	size_t n = 0;
	uint8_t *v = k.s != nullptr ? (uint8_t *)secrets_fetch(k.s, &n) : nullptr;
	bool ok = v != nullptr && n == kSidSize;
	if (ok) {
		sid_from_bytes(v, sid);
	}
	free(v);
	return ok;
}

KORVI_EXPORT bool secrets_delete_domain_sid(const char *domain) noexcept
{
	key k(upper_key("SECRETS/SID", domain));
	return k.s != nullptr && secrets_delete(k.s);
}

KORVI_EXPORT bool secrets_mark_domain_protected(const char *domain) noexcept
{
	key k(upper_key("SECRETS/PROTECT/IDS", domain));
	bool ok = k.s != nullptr && secrets_store(k.s, "TRUE", 5);
	if (!ok) {
		DEBUG(0, ("Failed to protect the Domain IDs\n"));
	}
	return ok;
}

KORVI_EXPORT bool secrets_clear_domain_protection(const char *domain) noexcept
{
	key k(upper_key("SECRETS/PROTECT/IDS", domain));
	if (k.s == nullptr) {
		return false;
	}
	void *v = secrets_fetch(k.s, nullptr);
	if (v == nullptr) {
		return true;
	}
	free(v);
	bool ok = secrets_delete(k.s);
	if (!ok) {
		DEBUG(0, ("Failed to remove Domain IDs protection\n"));
	}
	return ok;
}

KORVI_EXPORT bool secrets_store_domain_guid(const char *domain, const struct GUID *guid) noexcept
{
	if (guid == nullptr || is_protected(domain)) {
		return false;
	}
	key k(upper_key("SECRETS/DOMGUID", domain));
	uint8_t b[16];
	store_le32(b, guid->time_low);
	store_le16(b + 4, guid->time_mid);
	store_le16(b + 6, guid->time_hi_and_version);
	memcpy(b + 8, guid->clock_seq, 2);
	memcpy(b + 10, guid->node, 6);
	return k.s != nullptr && secrets_store(k.s, b, 16);
}

KORVI_EXPORT bool secrets_fetch_domain_guid(const char *domain, struct GUID *guid) noexcept
{
	key k(upper_key("SECRETS/DOMGUID", domain));
	if (k.s == nullptr) {
		return false;
	}
	size_t n = 0;
	uint8_t *v = (uint8_t *)secrets_fetch(k.s, &n);
	if (v == nullptr && lp_server_role() == 3) {
		struct GUID g = GUID_random();
		if (!secrets_store_domain_guid(domain, &g)) {
			return false;
		}
		v = (uint8_t *)secrets_fetch(k.s, &n);
	}
	if (v == nullptr) {
		return false;
	}
	if (n != 16) {
		DEBUG(1, ("UUID size %zu is wrong!\n", n));
		free(v);
		return false;
	}
	guid->time_low = load_le32(v);
	guid->time_mid = load_le16(v + 4);
	guid->time_hi_and_version = load_le16(v + 6);
	memcpy(guid->clock_seq, v + 8, 2);
	memcpy(guid->node, v + 10, 6);
	free(v);
	return true;
}

// ---- other secrets ----

KORVI_EXPORT bool secrets_store_ldap_pw(const char *dn, const char *pw) noexcept
{
	if (dn == nullptr || pw == nullptr) {
		return false;
	}
	key k(plain_key("%s/%s", "SECRETS/LDAP_BIND_PW", dn));
	if (k.s == nullptr) {
		DEBUG(0, ("secrets_store_ldap_pw: asprintf failed!\n"));
		return false;
	}
	return store_str(k.s, pw);
}

KORVI_EXPORT bool fetch_ldap_pw(char **dn, char **pw) noexcept
{
	*dn = nullptr;
	*pw = nullptr;
	char *admin = lp_ldap_admin_dn(nullptr);
	char *d = admin != nullptr ? korvi::sys_strdup(admin) : nullptr;
	hpool_free(admin);
	if (d == nullptr) {
		DEBUG(0, ("fetch_ldap_pw: strdup failed!\n"));
		return false;
	}
	key k(plain_key("%s/%s", "SECRETS/LDAP_BIND_PW", d));
	if (k.s == nullptr) {
		DEBUG(0, ("fetch_ldap_pw: asprintf failed!\n"));
		free(d);
		return false;
	}
	size_t n = 0;
	char *v = (char *)secrets_fetch(k.s, &n);
	if (v != nullptr && n != 0) {
		*dn = d;
		*pw = v;
		return true;
	}
	free(v);
	char *old = korvi::sys_strdup(d);
	if (old == nullptr) {
		DEBUG(0, ("fetch_ldap_pw: strdup failed!\n"));
		free(d);
		return false;
	}
	for (char *p = old; *p; p++) {
		if (*p == ',') {
			*p = '/';
		}
	}
	uint8_t *ov = (uint8_t *)secrets_fetch(old, &n);
	if (ov == nullptr || n < 256) {
		DEBUG(0, ("fetch_ldap_pw: neither ldap secret retrieved!\n"));
		free(ov);
		free(old);
		free(d);
		return false;
	}
	char *p = korvi::sys_strndup((const char *)ov, 255);
	explicit_bzero(ov, n);
	free(ov);
	if (p == nullptr) {
		DEBUG(0, ("fetch_ldap_pw: strdup failed!\n"));
		free(old);
		free(d);
		return false;
	}
	if (!store_str(k.s, p)) {
		DEBUG(0, ("fetch_ldap_pw: ldap secret could not be upgraded!\n"));
		wipe_free(p);
		free(old);
		free(d);
		return false;
	}
	if (!secrets_delete(old)) {
		DEBUG(0, ("fetch_ldap_pw: old ldap secret could not be deleted!\n"));
	}
	free(old);
	*dn = d;
	*pw = p;
	return true;
}

KORVI_EXPORT bool secrets_store_afs_keyfile(const char *cell, const uint8_t keyfile[100]) noexcept
{
	if (cell == nullptr || keyfile == nullptr || load_be32(keyfile) > 8) {
		return false;
	}
	char k[256];
	snprintf(k, sizeof(k), "%s/%s", "SECRETS/AFS_KEYFILE", cell);
	return secrets_store(k, keyfile, 100);
}

KORVI_EXPORT bool secrets_fetch_afs_key(const char *cell, uint32_t *kvno, uint8_t key_out[8]) noexcept
{
	if (cell == nullptr) {
		return false;
	}
	char k[256];
	snprintf(k, sizeof(k), "%s/%s", "SECRETS/AFS_KEYFILE", cell);
	size_t n = 0;
	uint8_t *v = (uint8_t *)secrets_fetch(k, &n);
	bool ok = v != nullptr && n == 100;
	uint32_t count = ok ? load_be32(v) : 0;
	ok = ok && count >= 1 && count <= 8;
	if (ok) {
		const uint8_t *e = v + 4 + 12 * (count - 1);
		*kvno = load_be32(e);
		memcpy(key_out, e + 4, 8);
	}
	if (v != nullptr) {
		explicit_bzero(v, n);
	}
	free(v);
	return ok;
}

KORVI_EXPORT bool secrets_fetch_ipc_userpass(char **username, char **domain, char **password) noexcept
{
	char *u = (char *)secrets_fetch("SECRETS/AUTH_USER", nullptr);
	char *d = (char *)secrets_fetch("SECRETS/AUTH_DOMAIN", nullptr);
	char *p = (char *)secrets_fetch("SECRETS/AUTH_PASSWORD", nullptr);
	if (u != nullptr && u[0] != '\0') {
		if (d == nullptr || d[0] == '\0') {
			free(d);
			d = korvi::sys_strdup(lp_workgroup());
		}
		if (p == nullptr || p[0] == '\0') {
			free(p);
			p = korvi::sys_strdup("");
		}
		DEBUG(3, ("IPC$ connections done by user %s\\%s\n", d ? d : "", u));
	} else {
		DEBUG(3, ("IPC$ connections done anonymously\n"));
		free(u);
		free(d);
		wipe_free(p);
		u = korvi::sys_strdup("");
		d = korvi::sys_strdup("");
		p = korvi::sys_strdup("");
	}
	if (u == nullptr || d == nullptr || p == nullptr) {
		free(u);
		free(d);
		wipe_free(p);
		return false;
	}
	*username = u;
	*domain = d;
	*password = p;
	return true;
}

KORVI_EXPORT bool secrets_store_generic(const char *owner, const char *k, const char *secret) noexcept
{
	if (owner == nullptr || k == nullptr || secret == nullptr) {
		return false;
	}
	key kk(plain_key("SECRETS/GENERIC/%s/%s", owner, k));
	if (kk.s == nullptr) {
		DEBUG(0, ("asprintf failed!\n"));
		return false;
	}
	return store_str(kk.s, secret);
}

KORVI_EXPORT char *secrets_fetch_generic(const char *owner, const char *k) noexcept
{
	if (owner == nullptr || k == nullptr) {
		DEBUG(1, ("Invalid Parameters"));
		return nullptr;
	}
	key kk(plain_key("SECRETS/GENERIC/%s/%s", owner, k));
	if (kk.s == nullptr) {
		DEBUG(0, ("Out of memory!\n"));
		return nullptr;
	}
	return (char *)secrets_fetch(kk.s, nullptr);
}

/* ---- trusted domains ---- */

KORVI_EXPORT bool secrets_store_trusted_domain_password(const char *domain, const char *pwd,
                                                        const struct dom_sid *sid) noexcept
{
	if (domain == nullptr || pwd == nullptr || sid == nullptr) {
		return false;
	}
	// The record keeps both lengths in 32 bits.
	size_t domain_len = strlen(domain), pwd_len = strlen(pwd);
	if (domain_len >= UINT32_MAX || pwd_len > UINT32_MAX) {
		return false;
	}
	key k(upper_key("SECRETS/$DOMTRUST.ACC", domain));
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (k.s == nullptr || tmp == nullptr) {
		hpool_free(tmp);
		return false;
	}
	struct TRUSTED_DOM_PASS pass = {};
	pass.uni_name_len = (uint32_t)domain_len + 1;
	pass.uni_name = domain;
	pass.pass_len = (uint32_t)pwd_len;
	pass.pass = pwd;
	pass.mod_time = time(nullptr);
	pass.domain_sid = *sid;
	DATA_BLOB blob = data_blob_null;
	enum ndr_err_code err = ndr_push_struct_blob(&blob, tmp, &pass, korvi::ndr::push_fn<ndr_push_TRUSTED_DOM_PASS>);
	bool ok = NDR_ERR_CODE_IS_SUCCESS(err) && secrets_store(k.s, blob.data, blob.length);
	if (blob.data != nullptr) {
		explicit_bzero(blob.data, blob.length);
	}
	hpool_free(tmp);
	return ok;
}

KORVI_EXPORT bool secrets_fetch_trusted_domain_password(const char *domain, char **pwd, struct dom_sid *sid,
                                                        time_t *pass_last_set_time) noexcept
{
	if (pwd != nullptr) {
		*pwd = nullptr;
	}
	key k(upper_key("SECRETS/$DOMTRUST.ACC", domain));
	size_t n = 0;
	uint8_t *v = k.s != nullptr ? (uint8_t *)secrets_fetch(k.s, &n) : nullptr;
	if (v == nullptr) {
		DEBUG(5, ("secrets_fetch failed!\n"));
		return false;
	}
	HPOOL_CTX *tmp = hpool_new(nullptr);
	struct TRUSTED_DOM_PASS pass = {};
	DATA_BLOB blob = data_blob_const(v, n);
	bool ok = tmp != nullptr && NDR_ERR_CODE_IS_SUCCESS(ndr_pull_struct_blob(
	                                    &blob, tmp, &pass, korvi::ndr::pull_fn<ndr_pull_TRUSTED_DOM_PASS>));
	if (ok && pwd != nullptr) {
		*pwd = korvi::sys_strdup(pass.pass != nullptr ? pass.pass : "");
		ok = *pwd != nullptr;
	}
	if (ok && sid != nullptr) {
		*sid = pass.domain_sid;
	}
	if (ok && pass_last_set_time != nullptr) {
		*pass_last_set_time = pass.mod_time;
	}
	if (pass.pass != nullptr) {
		explicit_bzero((char *)pass.pass, strlen(pass.pass));
	}
	hpool_free(tmp);
	explicit_bzero(v, n);
	free(v);
	return ok;
}

KORVI_EXPORT bool trusted_domain_password_delete(const char *domain) noexcept
{
	key k(upper_key("SECRETS/$DOMTRUST.ACC", domain));
	return k.s != nullptr && secrets_delete(k.s);
}

/* ---- LSA secrets ---- */

namespace {

char *lsa_secret_key(HPOOL_CTX *mem_ctx, const char *name)
{
	char *k = hpool_asprintf(mem_ctx, "SECRETS/LSA/%s", name);
	if (k == nullptr) {
		return nullptr;
	}
	char *u = strupper_hpool(mem_ctx, k);
	hpool_free(k);
	return u;
}

// The stored record under the caller's context, its buffers wiped when it is freed.
NTSTATUS lsa_secret_read(HPOOL_CTX *mem_ctx, const char *key, struct lsa_secret *out)
{
	size_t n = 0;
	uint8_t *v = (uint8_t *)secrets_fetch(key, &n);
	if (v == nullptr) {
		// A record that exists but could not be read is not a missing
		// one: treating it so would let a set overwrite the old value.
		if (g_db != nullptr && dbwrap_exists(g_db, kstr(key))) {
			return NT_STATUS_NO_MEMORY;
		}
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	}
	DATA_BLOB blob = data_blob_const(v, n);
	enum ndr_err_code err = ndr_pull_struct_blob(&blob, mem_ctx, out, korvi::ndr::pull_fn<ndr_pull_lsa_secret>);
	explicit_bzero(v, n);
	free(v);
	return ndr_map_error2ntstatus(err);
}

// A context under parent holding the secret's key and, when it exists, its
// record; NT_STATUS_NO_MEMORY leaves *ctx NULL, every other result leaves
// it for the caller to free.
NTSTATUS lsa_secret_open(HPOOL_CTX *parent, const char *name, HPOOL_CTX **ctx, char **key, struct lsa_secret *rec)
{
	*rec = {};
	*ctx = hpool_new(parent);
	*key = *ctx != nullptr ? lsa_secret_key(*ctx, name) : nullptr;
	if (*key == nullptr) {
		hpool_free(*ctx);
		*ctx = nullptr;
		return NT_STATUS_NO_MEMORY;
	}
	return lsa_secret_read(*ctx, *key, rec);
}

void wipe_blob(DATA_BLOB *b)
{
	if (b != nullptr && b->data != nullptr) {
		explicit_bzero(b->data, b->length);
	}
}

} // namespace

KORVI_EXPORT NTSTATUS lsa_secret_get(HPOOL_CTX *mem_ctx, const char *secret_name, DATA_BLOB *secret_current,
                                     NTTIME *secret_current_lastchange, DATA_BLOB *secret_old,
                                     NTTIME *secret_old_lastchange, struct security_descriptor **sd) noexcept
{
	if (secret_name == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// The record lives in a child of the caller's context, so that a
	// failed read leaves nothing behind there.
	HPOOL_CTX *rec_ctx = nullptr;
	char *k = nullptr;
	struct lsa_secret rec;
	NTSTATUS st = lsa_secret_open(mem_ctx, secret_name, &rec_ctx, &k, &rec);
	if (!NT_STATUS_IS_OK(st)) {
		hpool_free(rec_ctx);
		return st;
	}
	hpool_free(k);
	if (secret_current != nullptr) {
		*secret_current = rec.secret_current != nullptr ? *rec.secret_current : data_blob_null;
	}
	if (secret_current_lastchange != nullptr) {
		*secret_current_lastchange = rec.secret_current_lastchange;
	}
	if (secret_old != nullptr) {
		*secret_old = rec.secret_old != nullptr ? *rec.secret_old : data_blob_null;
	}
	if (secret_old_lastchange != nullptr) {
		*secret_old_lastchange = rec.secret_old_lastchange;
	}
	if (sd != nullptr) {
		*sd = rec.sd;
	}
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS lsa_secret_set(const char *secret_name, DATA_BLOB *secret_current, DATA_BLOB *secret_old,
                                     struct security_descriptor *sd) noexcept
{
	if (secret_name == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *frame = nullptr;
	char *k = nullptr;
	struct lsa_secret rec;
	NTSTATUS st = lsa_secret_open(nullptr, secret_name, &frame, &k, &rec);
	if (frame == nullptr) {
		return st;
	}
	if (NT_STATUS_EQUAL(st, NT_STATUS_OBJECT_NAME_NOT_FOUND)) {
		rec = {};
		st = NT_STATUS_OK;
	}
	if (!NT_STATUS_IS_OK(st)) {
		hpool_free(frame);
		return st;
	}
	DATA_BLOB *stored_current = rec.secret_current;
	NTTIME now = korvi::auth::seam::now();
	if (secret_old != nullptr) {
		rec.secret_old = secret_old;
		rec.secret_old_lastchange = now;
	} else if (rec.secret_current != nullptr) {
		rec.secret_old = rec.secret_current;
		rec.secret_old_lastchange = rec.secret_current_lastchange;
	} else {
		rec.secret_old = nullptr;
		rec.secret_old_lastchange = now;
	}
	rec.secret_current = secret_current;
	rec.secret_current_lastchange = now;
	if (sd != nullptr) {
		rec.sd = sd;
	}
	DATA_BLOB blob = data_blob_null;
	enum ndr_err_code err = ndr_push_struct_blob(&blob, frame, &rec, korvi::ndr::push_fn<ndr_push_lsa_secret>);
	st = ndr_map_error2ntstatus(err);
	if (NT_STATUS_IS_OK(st) && !secrets_store(k, blob.data, blob.length)) {
		st = NT_STATUS_ACCESS_DENIED;
	}
	wipe_blob(&blob);
	if (stored_current != secret_current && stored_current != secret_old) {
		wipe_blob(stored_current);
	}
	hpool_free(frame);
	return st;
}

KORVI_EXPORT NTSTATUS lsa_secret_delete(const char *secret_name) noexcept
{
	if (secret_name == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *frame = nullptr;
	char *k = nullptr;
	struct lsa_secret rec;
	NTSTATUS st = lsa_secret_open(nullptr, secret_name, &frame, &k, &rec);
	if (NT_STATUS_IS_OK(st)) {
		wipe_blob(rec.secret_current);
		wipe_blob(rec.secret_old);
		if (!secrets_delete(k)) {
			st = NT_STATUS_ACCESS_DENIED;
		}
	}
	hpool_free(frame);
	return st;
}

KORVI_END_DECLS

// The command-line machine-account option of the platform layer, which sits
// below this area, reads the store through these.
KORVI_INSTALL_HOOK(secrets_init, secrets_init)
KORVI_INSTALL_HOOK(secrets_fetch_machine_password, secrets_fetch_machine_password)
