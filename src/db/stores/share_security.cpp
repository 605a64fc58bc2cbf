// The share security database "share_info.kvf" and the access lists of
// user shares.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <korvi/dbwrap.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/kvf_util.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_misc.h>
#include <korvi/share_security.h>
#include <korvi/status.h>
#include <korvi/util_string.h>

#include "db/db_hooks.h"
#include "db/stores/stores_internal.h"
#include "hpool/hpool_internal.h"
#include "param/usershare_internal.h"
#include "os/narrow.h"

namespace {

// Records (string keys with their NUL):
//   "INFO/version"       int32, 4 bytes little-endian: 3 for this layout
//   "SECDESC/<share>"    the NDR form of the share's descriptor; the share
//                        name canonical from version 3 on
constexpr const char vstring[] = "INFO/version";
constexpr const char secdesc_prefix[] = "SECDESC/";
constexpr int32_t share_database_version_v1 = 1;
constexpr int32_t share_database_version_v2 = 2;
constexpr int32_t share_database_version_v3 = 3;
constexpr uint32_t share_all_access = 0x001F01FF;

struct db_context *share_db;

int delete_fn(struct db_record *rec, void *)
{
	return NT_STATUS_IS_OK(dbwrap_record_delete(rec)) ? 0 : 1;
}

struct upgrade_state {
	NTSTATUS status;
};

int upgrade_v2_to_v3(struct db_record *rec, void *priv)
{
	auto *state = (struct upgrade_state *)priv;
	KVF_DATA key = dbwrap_record_get_key(rec);
	constexpr size_t prefix_len = sizeof(secdesc_prefix) - 1;
	// "SECDESC/", at least one more character and the NUL.
	if (key.dsize <= prefix_len + 2 || memcmp(key.dptr, secdesc_prefix, prefix_len) != 0 ||
	    key.dptr[key.dsize - 1] != '\0') {
		return 0;
	}
	const char *name = (const char *)key.dptr + prefix_len;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		state->status = NT_STATUS_NO_MEMORY;
		return -1;
	}
	char *c_name = canonicalize_servicename(frame, name);
	if (c_name == nullptr) {
		smb_panic("out of memory upgrading share security db from v2 -> v3");
	}
	if (strcmp(name, c_name) == 0) {
		hpool_free(frame);
		return 0;
	}
	// The value belongs to the walk; keep it readable past the delete.
	KVF_DATA value = dbwrap_record_get_value(rec);
	NTSTATUS status = dbwrap_record_delete(rec);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("upgrade_v2_to_v3: Failed to delete secdesc for %s: %s\n", name, nt_errstr(status)));
		state->status = status;
		hpool_free(frame);
		return -1;
	}
	DEBUG(10, ("upgrade_v2_to_v3: deleted secdesc for %s\n", name));
	char *newkey = hpool_asprintf(frame, "%s%s", secdesc_prefix, c_name);
	if (newkey == nullptr) {
		smb_panic("out of memory upgrading share security db from v2 -> v3");
	}
	status = dbwrap_store_bystring(share_db, newkey, value, KVF_STORE_REPLACE);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("upgrade_v2_to_v3: Failed to store secdesc for %s: %s\n", c_name, nt_errstr(status)));
		state->status = status;
		hpool_free(frame);
		return -1;
	}
	DEBUG(10, ("upgrade_v2_to_v3: stored secdesc for %s\n", newkey));
	hpool_free(frame);
	return 0;
}

// A failed upgrade closes the handle, so that the next use tries again
// rather than working on a database of the old layout.
bool cancel()
{
	if (dbwrap_transaction_cancel(share_db) != 0) {
		smb_panic("transaction_cancel failed");
	}
	hpool_free(share_db);
	share_db = nullptr;
	return false;
}

bool store_version(int32_t v)
{
	NTSTATUS status = dbwrap_store_int32_bystring(share_db, vstring, v);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("dbwrap_store_int32 failed: %s\n", nt_errstr(status)));
		return false;
	}
	return true;
}

int32_t stored_version()
{
	int32_t vers_id = 0;
	if (!NT_STATUS_IS_OK(dbwrap_fetch_int32_bystring(share_db, vstring, &vers_id))) {
		vers_id = 0;
	}
	return vers_id;
}

// "SECDESC/" and the canonical name under ctx; NULL out of memory.
char *secdesc_key(HPOOL_CTX *ctx, const char *servicename)
{
	char *c_name = canonicalize_servicename(ctx, servicename);
	if (c_name == nullptr) {
		return nullptr;
	}
	char *key = hpool_asprintf(ctx, "%s%s", secdesc_prefix, c_name);
	if (key == nullptr) {
		DEBUG(0, ("hpool_asprintf failed\n"));
	}
	return key;
}

struct security_descriptor *make_everyone_sd(HPOOL_CTX *ctx, size_t num_aces, struct security_ace *aces, size_t *psize)
{
	// The descriptor takes a copy of the ACL. A plain context, not a stack
	// frame: running out of memory here is a failure, not the end.
	int n = 0;
	if (!korvi::narrow_to(num_aces, &n)) {
		return nullptr;
	}
	struct security_acl *psa = make_sec_acl(nullptr, SECURITY_ACL_REVISION_NT4, n, aces);
	struct security_descriptor *psd = nullptr;
	if (psa != nullptr) {
		psd = make_sec_desc(ctx, SECURITY_DESCRIPTOR_REVISION_1, SEC_DESC_SELF_RELATIVE, nullptr, nullptr,
		                    nullptr, psa, psize);
	}
	hpool_free(psa);
	return psd;
}

uint32_t with_file_rights(uint32_t access)
{
	uint32_t spec_access = access;
	se_map_generic(&spec_access, &file_generic_mapping);
	return access | spec_access;
}

bool usershare_parse_acl(HPOOL_CTX *ctx, const char *acl_str, void **psd)
{
	struct security_descriptor *sd = nullptr;
	bool ok = parse_usershare_acl(ctx, acl_str, &sd);
	*psd = sd;
	return ok;
}

bool usershare_set_security(const char *share_name, void *sd)
{
	return set_share_security(share_name, (struct security_descriptor *)sd);
}

const korvi::param::usershare_security_ops usershare_ops = {
        usershare_parse_acl,
        usershare_set_security,
        delete_share_security,
};

// User shares can be offered once their access lists can be stored.
[[maybe_unused]] const bool usershare_ops_installed = (korvi::param::set_usershare_security_ops(&usershare_ops), true);

} // namespace

bool share_info_db_init(void) noexcept
{
	if (share_db != nullptr) {
		return true;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	const char *db_path = state_path("share_info.kvf");
	if (db_path == nullptr) {
		hpool_free(frame);
		return false;
	}
	share_db = korvi::dbwrap::open_named(nullptr, db_path, 0, KVF_DEFAULT, O_RDWR | O_CREAT, 0600,
	                                     DBWRAP_LOCK_ORDER_1, DBWRAP_FLAG_NONE);
	if (share_db == nullptr) {
		DEBUG(0, ("Failed to open share info database %s (%s)\n", db_path, strerror(errno)));
		hpool_free(frame);
		return false;
	}
	hpool_free(frame);

	int32_t vers_id = stored_version();
	if (vers_id == share_database_version_v3) {
		return true;
	}
	if (dbwrap_transaction_start(share_db) != 0) {
		DEBUG(0, ("transaction_start failed\n"));
		hpool_free(share_db);
		share_db = nullptr;
		return false;
	}
	vers_id = stored_version();
	if (vers_id == share_database_version_v3) {
		// Another process upgraded it meanwhile.
		if (dbwrap_transaction_cancel(share_db) != 0) {
			smb_panic("transaction_cancel failed");
		}
		return true;
	}
	// Version 1 was at times stored in the other byte order.
	if (vers_id == share_database_version_v1 || (uint32_t)vers_id == 0x01000000U) {
		if (!store_version(share_database_version_v2)) {
			return cancel();
		}
		vers_id = share_database_version_v2;
	}
	if (vers_id != share_database_version_v2) {
		if (!NT_STATUS_IS_OK(dbwrap_traverse(share_db, delete_fn, nullptr, nullptr))) {
			DEBUG(0, ("traverse failed\n"));
			return cancel();
		}
		if (!store_version(share_database_version_v2)) {
			return cancel();
		}
	}
	struct upgrade_state state = {NT_STATUS_OK};
	NTSTATUS status = dbwrap_traverse(share_db, upgrade_v2_to_v3, &state, nullptr);
	if (!NT_STATUS_IS_OK(status) || !NT_STATUS_IS_OK(state.status)) {
		DEBUG(0, ("traverse failed\n"));
		return cancel();
	}
	if (!store_version(share_database_version_v3)) {
		return cancel();
	}
	if (dbwrap_transaction_commit(share_db) != 0) {
		DEBUG(0, ("transaction_commit failed\n"));
		hpool_free(share_db);
		share_db = nullptr;
		return false;
	}
	return true;
}

struct security_descriptor *get_share_security_default(HPOOL_CTX *ctx, size_t *psize, uint32_t def_access) noexcept
{
	struct security_ace ace;
	init_sec_ace(&ace, &global_sid_World, SEC_ACE_TYPE_ACCESS_ALLOWED, with_file_rights(def_access), 0);
	return make_everyone_sd(ctx, 1, &ace, psize);
}

struct security_descriptor *get_share_security(HPOOL_CTX *ctx, const char *servicename, size_t *psize) noexcept
{
	if (servicename == nullptr || !share_info_db_init()) {
		return nullptr;
	}
	char *key = secdesc_key(ctx, servicename);
	if (key == nullptr) {
		return nullptr;
	}
	KVF_DATA data = {nullptr, 0};
	NTSTATUS status = dbwrap_fetch_bystring(share_db, ctx, key, &data);
	struct security_descriptor *psd = nullptr;
	if (NT_STATUS_IS_OK(status)) {
		status = unmarshall_sec_desc(ctx, data.dptr, data.dsize, &psd);
		hpool_free(data.dptr);
		if (!NT_STATUS_IS_OK(status)) {
			// A default here would open the share to everyone.
			DEBUG(0, ("get_share_security: the stored secdesc for %s does not unmarshall (%s), denying "
			          "access\n",
			          servicename, nt_errstr(status)));
			hpool_free(key);
			return nullptr;
		}
		hpool_free(key);
		if (psize != nullptr) {
			*psize = ndr_size_security_descriptor(psd, 0);
		}
		return psd;
	}
	hpool_free(key);
	return get_share_security_default(ctx, psize, share_all_access);
}

bool set_share_security(const char *share_name, struct security_descriptor *psd) noexcept
{
	if (share_name == nullptr || psd == nullptr || !share_info_db_init()) {
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	bool ret = false;
	uint8_t *blob = nullptr;
	size_t len = 0;
	NTSTATUS status = marshall_sec_desc(frame, psd, &blob, &len);
	char *key = nullptr;
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("marshall_sec_desc failed: %s\n", nt_errstr(status)));
	} else if ((key = secdesc_key(frame, share_name)) != nullptr) {
		status = dbwrap_trans_store(share_db, string_term_kvf_data(key), make_kvf_data(blob, len),
		                            KVF_STORE_REPLACE);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(1, ("set_share_security: Failed to store secdesc for %s: %s\n", share_name,
			          nt_errstr(status)));
		} else {
			DEBUG(5, ("set_share_security: stored secdesc for %s\n", share_name));
			ret = true;
		}
	}
	hpool_free(frame);
	return ret;
}

bool delete_share_security(const char *servicename) noexcept
{
	if (servicename == nullptr || !share_info_db_init()) {
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	bool ret = false;
	char *key = secdesc_key(frame, servicename);
	if (key != nullptr) {
		NTSTATUS status = dbwrap_trans_delete(share_db, string_term_kvf_data(key));
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(0, ("delete_share_security: Failed to delete entry for share %s: %s\n", servicename,
			          nt_errstr(status)));
		} else {
			ret = true;
		}
	}
	hpool_free(frame);
	return ret;
}

bool share_access_check(const struct security_token *token, const char *sharename, uint32_t desired_access,
                        uint32_t *pgranted) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	struct security_descriptor *psd = frame != nullptr ? get_share_security(frame, sharename, nullptr) : nullptr;
	if (psd == nullptr) {
		if (pgranted != nullptr) {
			*pgranted = desired_access;
		}
		hpool_free(frame);
		return false;
	}
	uint32_t granted = 0;
	NTSTATUS status = se_file_access_check(psd, token, true, desired_access, &granted);
	hpool_free(frame);
	if (pgranted != nullptr) {
		*pgranted = granted;
	}
	return NT_STATUS_IS_OK(status);
}

bool parse_usershare_acl(HPOOL_CTX *ctx, const char *acl_str, struct security_descriptor **ppsd) noexcept
{
	*ppsd = nullptr;
	if (acl_str == nullptr || *acl_str == '\0') {
		*ppsd = get_share_security_default(ctx, nullptr, SEC_GENERIC_READ);
		return *ppsd != nullptr;
	}
	// Outside input: a plain temporary context, so that running out of
	// memory is a failure rather than the end of the process.
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr) {
		return false;
	}
	size_t num_aces = 1;
	for (const char *p = acl_str; *p; p++) {
		if (*p == ',') {
			num_aces++;
		}
	}
	// One more than the commas of a string in memory.
	KORVI_BOUND(num_aces <= PTRDIFF_MAX);
	auto *ace_list = (struct security_ace *)_hpool_zero_array(frame, sizeof(struct security_ace), num_aces,
	                                                          "struct security_ace");
	if (ace_list == nullptr) {
		hpool_free(frame);
		return false;
	}
	const char *pacl = acl_str;
	for (size_t i = 0; i < num_aces; i++) {
		char *sidstr = nullptr;
		if (!next_token_hpool(frame, &pacl, &sidstr, ":")) {
			DEBUG(0,
			      ("parse_usershare_acl: malformed usershare acl looking for ':' in string '%s'\n", pacl));
			hpool_free(frame);
			return false;
		}
		struct dom_sid sid;
		if (!string_to_sid(&sid, sidstr)) {
			DEBUG(0, ("parse_usershare_acl: failed to convert %s to sid.\n", sidstr));
			hpool_free(frame);
			return false;
		}
		enum security_ace_type sec_type;
		uint32_t g_access;
		switch (*pacl) {
		case 'F':
		case 'f':
			sec_type = SEC_ACE_TYPE_ACCESS_ALLOWED;
			g_access = SEC_GENERIC_ALL;
			break;
		case 'R':
		case 'r':
			sec_type = SEC_ACE_TYPE_ACCESS_ALLOWED;
			g_access = SEC_GENERIC_READ;
			break;
		case 'D':
		case 'd':
			sec_type = SEC_ACE_TYPE_ACCESS_DENIED;
			g_access = SEC_GENERIC_ALL;
			break;
		default:
			DEBUG(0, ("parse_usershare_acl: unknown acl type at %s.\n", pacl));
			hpool_free(frame);
			return false;
		}
		pacl++;
		if (*pacl != '\0' && *pacl != ',') {
			DEBUG(0, ("parse_usershare_acl: bad acl string at %s.\n", pacl));
			hpool_free(frame);
			return false;
		}
		if (*pacl == ',') {
			pacl++;
		}
		init_sec_ace(&ace_list[i], &sid, sec_type, with_file_rights(g_access), 0);
	}
	*ppsd = make_everyone_sd(ctx, num_aces, ace_list, nullptr);
	hpool_free(frame);
	if (*ppsd == nullptr) {
		DEBUG(0, ("parse_usershare_acl: Failed to make SEC_DESC.\n"));
		return false;
	}
	return true;
}

namespace korvi::stores {

void share_info_db_close() noexcept
{
	hpool_free(share_db);
	share_db = nullptr;
}

} // namespace korvi::stores
