// Machine-account credentials from the two local stores: the directory
// store "secrets.vrx" (through the directory code, installed later) and the
// key-value store "secrets.kvf". When both hold a password the newer wins.
#include "auth/machine_account.h"

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/param_kx3.h>
#include <korvi/dbwrap.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/status.h>
#include <korvi/util_string.h>

#include <fcntl.h>
#include <cstring>

#include "auth/credentials_internal.h"
#include "ndr/typed_fn.h"
#include "os/narrow.h"
#include "util/blob/byteorder.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH

namespace {

const korvi::auth::secrets_directory_ops *g_dir = nullptr;

constexpr int kScopeOneLevel = 1;
constexpr int kScopeSubtree = 2;
constexpr int kRoleMember = 1;
constexpr int kRoleActiveDirectoryDc = 4;
constexpr int kSecurityAds = 5;

void set_error(char **error_string, HPOOL_CTX *mem_ctx, char *text)
{
	if (error_string != nullptr) {
		*error_string = text != nullptr ? static_cast<char *>(hpool_steal(mem_ctx, text)) : nullptr;
	}
}

// The values of one directory record the loaders read.
struct record_view {
	void *msg;
	const char *str(const char *attr) const { return g_dir->msg_string(msg, attr); }
	int64_t num(const char *attr, int64_t deflt) const { return g_dir->msg_int(msg, attr, deflt); }
};

// Loads one directory record into cred. kvf_time and kvf_password (either
// may be NULL) are the key-value store's, which wins over an older record.
NTSTATUS load_record(struct cli_credentials *cred, struct loadparm_context *lp_ctx, struct vrx_context *vrx,
                     const char *base, const char *filter, const time_t *kvf_time, const char *kvf_password,
                     HPOOL_CTX *err_ctx, char **error_string)
{
	cred->machine_account_pending = false;
	cred->is_machine_account = true;
	HPOOL_CTX *tmp = hpool_named_const(cred, 0, "cli_credentials_set_secrets from vrx");
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (vrx == nullptr) {
		vrx = secrets_db_connect(tmp, lp_ctx);
		if (vrx == nullptr) {
			set_error(error_string, err_ctx, hpool_strdup(tmp, "Could not open secrets.vrx"));
			hpool_free(tmp);
			return NT_STATUS_CANT_ACCESS_DOMAIN_INFO;
		}
	}
	void *msg = nullptr;
	const char *errstring = nullptr;
	int ret = g_dir->search_one(vrx, tmp, &msg, base, kScopeSubtree, nullptr, filter, &errstring);
	if (ret != 0) {
		set_error(error_string, err_ctx,
		          hpool_asprintf(tmp, "Could not find entry to match filter: '%s' base: '%s': %s: %s", filter,
		                         base != nullptr ? base : "", g_dir->strerror(ret),
		                         errstring != nullptr ? errstring : ""));
		hpool_free(tmp);
		return NT_STATUS_CANT_ACCESS_DOMAIN_INFO;
	}
	record_view rec{msg};
	const char *secret = rec.str("secret");
	time_t when = 0;
	if (!g_dir->msg_time(msg, "whenChanged", &when)) {
		hpool_free(tmp);
		return NT_STATUS_NOT_FOUND;
	}
	if (kvf_time != nullptr) {
		if (when < *kvf_time) {
			hpool_free(tmp);
			return NT_STATUS_NOT_FOUND;
		}
		if (when == *kvf_time && kvf_password != nullptr &&
		    (secret == nullptr || strcmp(secret, kvf_password) != 0)) {
			hpool_free(tmp);
			return NT_STATUS_NOT_FOUND;
		}
	}
	cli_credentials_set_password_last_changed_time(cred, when);

	// A setter that runs out of memory must not leave half an account behind a success.
	bool ok = true;
	const char *account = rec.str("samAccountName");
	if (account == nullptr) {
		account = rec.str("servicePrincipalName");
	}
	if (account == nullptr) {
		const char *bind_dn = rec.str("ldapBindDn");
		if (bind_dn == nullptr) {
			set_error(error_string, err_ctx,
			          hpool_asprintf(
			                  tmp,
			                  "Could not find 'samAccountName', 'servicePrincipalName' or 'ldapBindDn' "
			                  "in secrets record: %s",
			                  g_dir->msg_dn(tmp, msg)));
			hpool_free(tmp);
			return NT_STATUS_CANT_ACCESS_DOMAIN_INFO;
		}
		ok &= cli_credentials_set_bind_dn(cred, bind_dn);
	}
	ok &= cli_credentials_set_salt_principal(cred, rec.str("saltPrincipal"));
	// The channel type is a 32-bit word; a record's value past it is damage, not a type.
	int64_t channel = rec.num("secureChannelType", 0);
	uint32_t channel_type = 0;
	if (!korvi::narrow_to(channel, &channel_type)) {
		set_error(error_string, err_ctx,
		          hpool_asprintf(tmp, "Invalid secureChannelType %lld in secrets record: %s", (long long)channel,
		                         g_dir->msg_dn(tmp, msg)));
		hpool_free(tmp);
		return NT_STATUS_CANT_ACCESS_DOMAIN_INFO;
	}
	if (channel_type != 0) {
		cli_credentials_set_secure_channel_type(cred, channel_type);
	}
	DATA_BLOB nt = data_blob_null;
	if (secret != nullptr) {
		ok &= cli_credentials_set_password(cred, secret, OBTAINED_SPECIFIED);
	} else if (g_dir->msg_blob(msg, "unicodePwd", &nt)) {
		struct samr_Password hash = {};
		memcpy(hash.hash, nt.data, nt.length < 16 ? nt.length : 16);
		ok &= cli_credentials_set_nt_hash(cred, &hash, OBTAINED_SPECIFIED);
		explicit_bzero(&hash, sizeof(hash));
	} else {
		ok &= cli_credentials_set_password(cred, nullptr, OBTAINED_SPECIFIED);
	}
	if (const char *flatname = rec.str("flatname")) {
		ok &= cli_credentials_set_domain(cred, flatname, OBTAINED_SPECIFIED);
	}
	if (const char *realm = rec.str("realm")) {
		ok &= cli_credentials_set_realm(cred, realm, OBTAINED_SPECIFIED);
	}
	if (account != nullptr) {
		ok &= cli_credentials_set_username(cred, account, OBTAINED_SPECIFIED);
	}
	// The key version is an unsigned 32-bit attribute, carried in an int as
	// its bit pattern.
	cli_credentials_set_kvno(cred, korvi::low_bits<int>(rec.num("msDS-KeyVersionNumber", 0)));
	if (const char *keytab = keytab_name_from_msg(tmp, vrx, static_cast<struct vrx_message *>(msg))) {
		cli_credentials_set_keytab_name(cred, lp_ctx, keytab, OBTAINED_SPECIFIED);
	}
	hpool_free(tmp);
	return ok ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

// A filter value escaped so that it cannot change the filter's structure;
// NULL without the directory code or memory.
char *escaped(HPOOL_CTX *mem_ctx, const char *value)
{
	return g_dir != nullptr && value != nullptr ? g_dir->encode_value(mem_ctx, value) : nullptr;
}

// The four key-value values for the domain, each NULL/false when missing.
struct kvf_values {
	bool have_time = false;
	time_t time = 0;
	char *password = nullptr;
	char *old_password = nullptr;
	bool have_channel = false;
	uint32_t channel = 0;
};

char *fetch_str(struct db_context *db, HPOOL_CTX *mem_ctx, const char *key)
{
	KVF_DATA v = {};
	KVF_DATA k = {(unsigned char *)key, strlen(key)};
	if (!NT_STATUS_IS_OK(dbwrap_fetch(db, mem_ctx, k, &v)) || v.dptr == nullptr) {
		return nullptr;
	}
	// a stored password carries its terminator; a value without one is cut
	char *s = hpool_strndup(mem_ctx, (const char *)v.dptr, v.dsize);
	explicit_bzero(v.dptr, v.dsize);
	return s;
}

bool fetch_u32(struct db_context *db, HPOOL_CTX *mem_ctx, const char *key, uint32_t *out)
{
	KVF_DATA v = {};
	KVF_DATA k = {(unsigned char *)key, strlen(key)};
	if (!NT_STATUS_IS_OK(dbwrap_fetch(db, mem_ctx, k, &v)) || v.dptr == nullptr || v.dsize != 4) {
		return false;
	}
	*out = korvi::load_le32(v.dptr);
	return true;
}

char *kvf_key(HPOOL_CTX *mem_ctx, const char *prefix, const char *domain)
{
	char *k = hpool_asprintf(mem_ctx, "%s/%s", prefix, domain != nullptr ? domain : "");
	return k != nullptr ? strupper_hpool(mem_ctx, k) : nullptr;
}

void read_kvf(struct db_context *db, HPOOL_CTX *mem_ctx, const char *domain, kvf_values *out)
{
	uint32_t t = 0;
	if (char *k = kvf_key(mem_ctx, "SECRETS/MACHINE_LAST_CHANGE_TIME", domain);
	    k != nullptr && fetch_u32(db, mem_ctx, k, &t)) {
		out->have_time = true;
		out->time = (time_t)t;
	}
	if (char *k = kvf_key(mem_ctx, "SECRETS/MACHINE_PASSWORD", domain)) {
		out->password = fetch_str(db, mem_ctx, k);
	}
	if (char *k = kvf_key(mem_ctx, "SECRETS/MACHINE_PASSWORD.PREV", domain)) {
		out->old_password = fetch_str(db, mem_ctx, k);
	}
	if (char *k = kvf_key(mem_ctx, "SECRETS/MACHINE_SEC_CHANNEL_TYPE", domain);
	    k != nullptr && fetch_u32(db, mem_ctx, k, &out->channel)) {
		out->have_channel = true;
	}
}

int wipe_string(void *p)
{
	auto *s = static_cast<char *>(p);
	explicit_bzero(s, strlen(s));
	return 0;
}

void wipe_on_free(char *s)
{
	if (s != nullptr) {
		_hpool_set_destructor(s, wipe_string);
	}
}

} // namespace

namespace korvi::auth {

void set_secrets_directory_ops(const secrets_directory_ops *ops) noexcept
{
	g_dir = ops;
}

} // namespace korvi::auth

KORVI_BEGIN_DECLS

KORVI_EXPORT struct vrx_context *secrets_db_connect(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) noexcept
{
	if (g_dir == nullptr || g_dir->connect == nullptr) {
		return nullptr;
	}
	return g_dir->connect(mem_ctx, lp_ctx);
}

KORVI_EXPORT char *keytab_name_from_msg(HPOOL_CTX *mem_ctx, struct vrx_context *vrx, struct vrx_message *msg) noexcept
{
	if (g_dir == nullptr || msg == nullptr) {
		return nullptr;
	}
	if (const char *full = g_dir->msg_string(msg, "krb5Keytab")) {
		return hpool_strdup(mem_ctx, full);
	}
	const char *priv = g_dir->msg_string(msg, "privateKeytab");
	if (priv == nullptr) {
		return nullptr;
	}
	char *path = g_dir->relative_path(mem_ctx, vrx, priv);
	if (path == nullptr) {
		return nullptr;
	}
	char *name = hpool_asprintf(mem_ctx, "FILE:%s", path);
	hpool_free(path);
	return name;
}

KORVI_EXPORT NTSTATUS cli_credentials_set_secrets(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                                  struct vrx_context *vrx, const char *base, const char *filter,
                                                  char **error_string) noexcept
{
	if (cred == nullptr || filter == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (error_string != nullptr) {
		*error_string = nullptr;
	}
	NTSTATUS st = g_dir != nullptr
	                      ? load_record(cred, lp_ctx, vrx, base, filter, nullptr, nullptr, cred, error_string)
	                      : NT_STATUS_CANT_ACCESS_DOMAIN_INFO;
	if (g_dir == nullptr) {
		cred->machine_account_pending = false;
		set_error(error_string, cred, hpool_strdup(cred, "Could not open secrets.vrx"));
	}
	if (!NT_STATUS_IS_OK(st)) {
		cli_credentials_set_anonymous(cred);
	}
	return st;
}

KORVI_EXPORT NTSTATUS cli_credentials_set_stored_principal(struct cli_credentials *cred,
                                                           struct loadparm_context *lp_ctx,
                                                           const char *serviceprincipal) noexcept
{
	if (cred == nullptr || serviceprincipal == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	cred->machine_account_pending = false;
	HPOOL_CTX *tmp = hpool_new(cred);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS st = NT_STATUS_CANT_ACCESS_DOMAIN_INFO;
	char *error = nullptr;
	if (g_dir != nullptr) {
		char *realm =
		        escaped(tmp, cli_credentials_get_realm(cred) != nullptr ? cli_credentials_get_realm(cred) : "");
		char *domain = escaped(
		        tmp, cli_credentials_get_domain(cred) != nullptr ? cli_credentials_get_domain(cred) : "");
		char *service = escaped(tmp, serviceprincipal);
		char *filter = realm != nullptr && domain != nullptr && service != nullptr
		                       ? hpool_asprintf(tmp, "(&(|(realm=%s)(flatname=%s))(servicePrincipalName=%s))",
		                                        realm, domain, service)
		                       : nullptr;
		st = filter != nullptr ? load_record(cred, lp_ctx, nullptr, "cn=Principals", filter, nullptr, nullptr,
		                                     tmp, &error)
		                       : NT_STATUS_NO_MEMORY;
	} else {
		error = hpool_strdup(tmp, "Could not open secrets.vrx");
	}
	if (!NT_STATUS_IS_OK(st)) {
		DEBUG(1, ("Could not find %s principal in secrets database: %s: %s\n", serviceprincipal, nt_errstr(st),
		          error != nullptr ? error : "<no error>"));
	}
	hpool_free(tmp);
	return st;
}

KORVI_EXPORT NTSTATUS cli_credentials_set_machine_account_db_ctx(struct cli_credentials *cred,
                                                                 struct loadparm_context *lp_ctx,
                                                                 struct db_context *db_ctx) noexcept
{
	if (cred == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	int role = lp_ctx != nullptr ? lpcfg_server_role(lp_ctx) : lp_server_role();
	int security = lp_ctx != nullptr ? lpcfg_security(lp_ctx) : lp_security();
	HPOOL_CTX *tmp = hpool_new(cred);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	cred->machine_account_pending = false;
	const char *dom = cli_credentials_get_domain(cred);
	char *domain = hpool_strdup(tmp, dom != nullptr ? dom : "");
	if (domain == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	kvf_values kv;
	if (db_ctx != nullptr) {
		read_kvf(db_ctx, tmp, domain, &kv);
		wipe_on_free(kv.password);
		wipe_on_free(kv.old_password);
	}

	char *error = nullptr;
	NTSTATUS st = NT_STATUS_CANT_ACCESS_DOMAIN_INFO;
	if (g_dir != nullptr) {
		char *flat = escaped(tmp, domain);
		char *filter = flat != nullptr
		                       ? hpool_asprintf(tmp, "(&(flatname=%s)(objectclass=primaryDomain))", flat)
		                       : nullptr;
		st = filter != nullptr ? load_record(cred, lp_ctx, nullptr, "cn=Primary Domains", filter,
		                                     kv.have_time ? &kv.time : nullptr, kv.password, tmp, &error)
		                       : NT_STATUS_NO_MEMORY;
	} else {
		cred->is_machine_account = true;
		error = hpool_strdup(tmp, "Could not open secrets.vrx");
	}

	bool kvf_wins = false;
	if (kv.password != nullptr) {
		if (NT_STATUS_EQUAL(st, NT_STATUS_CANT_ACCESS_DOMAIN_INFO) ||
		    NT_STATUS_EQUAL(st, NT_STATUS_NOT_FOUND)) {
			kvf_wins = true;
		} else if (NT_STATUS_IS_OK(st) && kv.have_time) {
			const char *pw = cli_credentials_get_password(cred);
			kvf_wins = cred->password_last_changed_time < kv.time ||
			           (cred->password_last_changed_time == kv.time &&
			            (pw == nullptr || strcmp(pw, kv.password) != 0));
		}
	}
	if (kvf_wins) {
		bool ok = cli_credentials_set_password(cred, kv.password, OBTAINED_SPECIFIED);
		ok &= cli_credentials_set_old_password(cred, kv.old_password, OBTAINED_SPECIFIED);
		ok &= cli_credentials_set_domain(cred, domain, OBTAINED_SPECIFIED);
		const char *workgroup = lp_ctx != nullptr ? lpcfg_workgroup(lp_ctx) : lp_workgroup();
		if (workgroup != nullptr && strequal(domain, workgroup)) {
			const char *realm = lp_ctx != nullptr ? lpcfg_realm(lp_ctx) : lp_realm();
			ok &= cli_credentials_set_realm(cred, realm, OBTAINED_SPECIFIED);
			bool ads = (role == kRoleMember && security == kSecurityAds) || role == kRoleActiveDirectoryDc;
			cli_credentials_set_kerberos_state(cred, ads ? KERBEROS_AUTO : KERBEROS_DISABLED);
		} else {
			cli_credentials_set_kerberos_state(cred, KERBEROS_DISABLED);
		}
		const char *nb = lp_ctx != nullptr ? lpcfg_netbios_name(lp_ctx) : lp_netbios_name();
		char *user = hpool_asprintf(tmp, "%s$", nb != nullptr ? nb : "");
		ok &= user != nullptr && cli_credentials_set_username(cred, user, OBTAINED_SPECIFIED);
		if (!ok) {
			cli_credentials_set_anonymous(cred);
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
		cli_credentials_set_password_last_changed_time(cred, kv.time);
		cli_credentials_set_secure_channel_type(cred, kv.have_channel ? kv.channel : 0);
		cred->is_machine_account = true;
		hpool_free(tmp);
		return NT_STATUS_OK;
	}
	if (!NT_STATUS_IS_OK(st)) {
		char *text;
		if (db_ctx != nullptr) {
			text = hpool_asprintf(tmp,
			                      "Failed to fetch machine account password for %s from both secrets.vrx "
			                      "(%s) and from %s",
			                      domain, error != nullptr ? error : "error", dbwrap_name(db_ctx));
		} else {
			char *path = lp_ctx != nullptr ? lpcfg_private_db_path(tmp, lp_ctx, "secrets") : nullptr;
			if (path == nullptr) {
				cli_credentials_set_anonymous(cred);
				hpool_free(tmp);
				return NT_STATUS_NO_MEMORY;
			}
			text = hpool_asprintf(tmp,
			                      "Failed to fetch machine account password from secrets.vrx: %s and "
			                      "failed to open %s",
			                      error != nullptr ? error : "error", path);
		}
		DEBUG(1, ("Could not find machine account in secrets database: %s: %s\n", text != nullptr ? text : "",
		          nt_errstr(st)));
		cli_credentials_set_anonymous(cred);
	}
	hpool_free(tmp);
	return st;
}

KORVI_EXPORT NTSTATUS cli_credentials_set_machine_account(struct cli_credentials *cred,
                                                          struct loadparm_context *lp_ctx) noexcept
{
	if (cred == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct db_context *db = nullptr;
	if (lp_ctx != nullptr) {
		char *path = lpcfg_private_db_path(cred, lp_ctx, "secrets");
		if (path == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		// The handle belongs to the credentials and stays open with them.
		db = dbwrap_local_open(cred, lp_ctx, path, 0, 0, O_RDWR, 0600, DBWRAP_LOCK_ORDER_1, 0);
		hpool_free(path);
	}
	return cli_credentials_set_machine_account_db_ctx(cred, lp_ctx, db);
}

KORVI_EXPORT struct dom_sid *secrets_get_domain_sid(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                    const char *domain, enum netr_SchannelType *sec_channel_type,
                                                    char **errstring) noexcept
{
	if (errstring != nullptr) {
		*errstring = nullptr;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return nullptr;
	}
	struct vrx_context *vrx = secrets_db_connect(tmp, lp_ctx);
	if (vrx == nullptr) {
		DEBUG(5, ("secrets_db_connect failed\n"));
		hpool_free(tmp);
		return nullptr;
	}
	const char *url = g_dir->url(vrx);
	char *flat = escaped(tmp, domain != nullptr ? domain : "");
	char *filter =
	        flat != nullptr ? hpool_asprintf(tmp, "(&(flatname=%s)(objectclass=primaryDomain))", flat) : nullptr;
	if (filter == nullptr) {
		hpool_free(tmp);
		return nullptr;
	}
	const char *attrs[] = {"objectSid", "secureChannelType", nullptr};
	void *msg = nullptr;
	const char *err = nullptr;
	int ret = g_dir->search_one(vrx, tmp, &msg, "cn=Primary Domains", kScopeOneLevel, attrs, filter, &err);
	if (ret != 0) {
		set_error(errstring, mem_ctx,
		          hpool_asprintf(tmp, "Failed to find record for %s in %s: %s: %s", domain, url,
		                         g_dir->strerror(ret), err != nullptr ? err : ""));
		hpool_free(tmp);
		return nullptr;
	}
	DATA_BLOB v = data_blob_null;
	if (!g_dir->msg_blob(msg, "objectSid", &v)) {
		set_error(errstring, mem_ctx,
		          hpool_asprintf(tmp, "Failed to find a SID on record for %s in %s", domain, url));
		hpool_free(tmp);
		return nullptr;
	}
	if (sec_channel_type != nullptr) {
		int64_t t = g_dir->msg_int(msg, "secureChannelType", -1);
		if (t == -1) {
			set_error(errstring, mem_ctx,
			          hpool_asprintf(tmp, "Failed to find secureChannelType for %s in %s", domain, url));
			hpool_free(tmp);
			return nullptr;
		}
		uint32_t type = 0;
		if (!korvi::narrow_to(t, &type)) {
			set_error(errstring, mem_ctx,
			          hpool_asprintf(tmp, "Invalid secureChannelType for %s in %s", domain, url));
			hpool_free(tmp);
			return nullptr;
		}
		*sec_channel_type = (enum netr_SchannelType)type;
	}
	struct dom_sid *sid = hpool_zero(mem_ctx, struct dom_sid);
	if (sid == nullptr) {
		hpool_free(tmp);
		return nullptr;
	}
	enum ndr_err_code nerr = ndr_pull_struct_blob(&v, sid, sid, korvi::ndr::pull_fn<ndr_pull_dom_sid>);
	if (!NDR_ERR_CODE_IS_SUCCESS(nerr)) {
		set_error(errstring, mem_ctx,
		          hpool_asprintf(tmp, "Failed to parse SID on record for %s in %s", domain, url));
		hpool_free(sid);
		hpool_free(tmp);
		return nullptr;
	}
	hpool_free(tmp);
	return sid;
}

KORVI_END_DECLS
