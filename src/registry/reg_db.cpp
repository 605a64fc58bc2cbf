// The registry database: the whole local registry in "registry.kvf" in the
// state directory, one process-wide counted handle, format versions with
// their upgrades, and the back-end operations of regdb_ops.
//
// Records (string keys stored with their NUL; integers little-endian; key
// paths normalised: no outer backslashes, upper case):
//   "INFO/version"                 int32: the format version, 3
//   "<PATH>"                       the subkey list: u32 count N, then N
//                                  NUL-terminated names
//   "KORVI_REGVAL\<PATH>"          the values: u32 count N, then per value
//                                  the NUL-terminated name, u32 type, u32
//                                  length L and L data bytes
//   "KORVI_SECDESC\<PATH>"         the key's descriptor in NDR form
//   "KORVI_SORTED_SUBKEYS..."      written by version 2 only; removed by the
//                                  upgrade to 3
// A key exists exactly when its subkey list exists and is well formed; from
// version 3 on every listed name has a list of its own. Names are read into
// 256-byte buffers, so a stored name needs fewer than 256 bytes with its NUL.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <korvi/db_open.h>
#include <korvi/debug.h>
#include <korvi/kvf_util.h>
#include <korvi/platform_misc.h>
#include <korvi/platform_string.h>
#include <korvi/platform_user.h>
#include <korvi/registry.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include "db/wrap/dbwrap_private.h"
#include "hpool/hpool_internal.h"
#include "registry/registry_internal.h"
#include "os/narrow.h"
#include "util/blob/byteorder.h"

#include <algorithm>
#include <climits>
#include <new>
#include <string>
#include <unordered_set>

using korvi::load_le32;
using korvi::store_le32;

namespace {

constexpr const char version_key[] = "INFO/version";
constexpr const char regval_prefix[] = "KORVI_REGVAL";
constexpr const char secdesc_prefix[] = "KORVI_SECDESC";
constexpr const char sorted_prefix[] = "KORVI_SORTED_SUBKEYS";
constexpr int32_t code_version = 3;
constexpr size_t name_limit = 256;

// A record key's length as a %.*s precision: a longer key is shown cut,
// never with a precision that wrapped negative (which reads to a NUL the
// key need not have).
int shown(KVF_DATA key)
{
	return (int)std::min<size_t>(key.dsize, INT_MAX);
}

struct db_context *regdb;
int regdb_refs;
// Set while read_all_begin holds the store's all-record read lock: no
// writer can change a record then, so the sequence number read when the
// lock was taken dates every read, and a key found once stays found.
// Process-wide like the handle, one thread's at a time.
bool regdb_all_read_locked;
int regdb_locked_seqnum;
// The last key whose subkey list was read whole under that lock (its
// normalised path, in its own chunk), so that the values read next need
// not look the key up again.
char *regdb_locked_found;

int current_seqnum(struct db_context *db)
{
	return regdb_all_read_locked && db == regdb ? regdb_locked_seqnum : dbwrap_get_seqnum(db);
}

// Remembers path as an existing key while the all-record lock is held.
void note_found(const char *path)
{
	if (!regdb_all_read_locked) {
		return;
	}
	hpool_free(regdb_locked_found);
	regdb_locked_found = hpool_strdup(nullptr, path);
}

using korvi::registry::frame;

uint8_t *put_u32(uint8_t *p, uint32_t v)
{
	store_le32(p, v);
	return p + 4;
}

// A name of a record at pos: its length without the NUL, or -1 when no NUL
// lies inside the record.
ssize_t name_at(const uint8_t *data, size_t len, size_t pos)
{
	if (pos >= len) {
		return -1;
	}
	const void *nul = memchr(data + pos, '\0', len - pos);
	return nul == nullptr ? -1 : (ssize_t)((const uint8_t *)nul - (data + pos));
}

char *prefixed_key(HPOOL_CTX *mem_ctx, const char *prefix, const char *key)
{
	if (prefix == nullptr) {
		return normalize_reg_path(mem_ctx, key);
	}
	char *joined = hpool_asprintf(mem_ctx, "%s\\%s", prefix, key);
	if (joined == nullptr) {
		return nullptr;
	}
	char *path = normalize_reg_path(mem_ctx, joined);
	hpool_free(joined);
	return path;
}

char *child_path(HPOOL_CTX *mem_ctx, const char *key, const char *subkey)
{
	return key == nullptr ? hpool_strdup(mem_ctx, subkey) : hpool_asprintf(mem_ctx, "%s\\%s", key, subkey);
}

// The names of one subkey list by their upper-case form (the form the
// list's container tells names apart by), made from the record bytes they
// were read from and kept for the next creation: an import adds thousands
// of shares to one key one at a time, and parsing and indexing the whole
// list again for each made the import quadratic in its shares. The names
// serve only a record byte for byte the one kept, so a list changed in any
// other way (another writer, a transaction cancelled) is read anew.
//
// Inside a transaction begun with regdb_transaction_start the list a
// creation appends to is also held here instead of stored (held, path): a
// store rewrites the whole record, and the store's cost for a record of
// thousands of names (copies, and the heap growing and shrinking under
// them) made each share of a large import dearer than the one before. The
// held bytes are what the store would hold: every read of that list in
// this file is served from them, and they are stored when the outermost
// transaction commits, when a creation under another key is made, or before
// a store or purge of the list itself (so that one that fails leaves the
// list as the transaction had it); a cancel drops them. No read stores
// them: the all-record lock's reads, which look at the store alone, are
// declined while a list is held (read_all_begin).
// Process-wide like the handle, one thread's at a time.
struct listed_names {
	std::string record;
	std::unordered_set<std::string> upper;
	// every listed name valid and listed once: the record the container
	// would write back is this one, so adding a name is appending it
	bool plain = false;
	// record is path's list as the transaction has it, not yet stored
	bool held = false;
	std::string path;
};
listed_names *last_listed;
// Transactions begun with regdb_transaction_start and not yet ended.
int regdb_tx_depth;

// The held list of recordkey in db, or null.
const std::string *held_list(struct db_context *db, const char *recordkey)
{
	if (db != regdb || last_listed == nullptr || !last_listed->held || last_listed->path != recordkey) {
		return nullptr;
	}
	return &last_listed->record;
}

// Stores the held list, if any; the names stay kept for the stored record.
// A store that fails leaves the list held: the transaction has lost nothing
// of it.
WERROR store_held()
{
	if (last_listed == nullptr || !last_listed->held) {
		return WERR_OK;
	}
	listed_names &l = *last_listed;
	NTSTATUS status = dbwrap_store_bystring(regdb, l.path.c_str(), make_kvf_data(l.record.data(), l.record.size()),
	                                        KVF_STORE_REPLACE);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("regdb: failed to store the subkey list of [%s]: %s\n", l.path.c_str(), nt_errstr(status)));
		return ntstatus_to_werror(status);
	}
	l.held = false;
	return WERR_OK;
}

// Forgets the kept names and a held list.
void drop_listed()
{
	if (last_listed == nullptr) {
		return;
	}
	last_listed->held = false;
	last_listed->record.clear();
	last_listed->upper.clear();
}

// The stored record under its normalised key, copied under mem_ctx; an empty
// datum when it is missing or memory ran out (*ok false then).
KVF_DATA fetch_record(struct db_context *db, HPOOL_CTX *mem_ctx, const char *recordkey, bool *ok)
{
	if (const std::string *held = held_list(db, recordkey)) {
		auto *copy = (uint8_t *)hpool_memdup(mem_ctx, held->data(), held->size());
		if (ok != nullptr) {
			*ok = copy != nullptr;
		}
		return copy == nullptr ? KVF_DATA{nullptr, 0} : make_kvf_data(copy, held->size());
	}
	KVF_DATA data = {nullptr, 0};
	NTSTATUS status = dbwrap_fetch_bystring(db, mem_ctx, recordkey, &data);
	if (ok != nullptr) {
		*ok = !NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY);
	}
	if (!NT_STATUS_IS_OK(status)) {
		return KVF_DATA{nullptr, 0};
	}
	return data;
}

} // namespace

namespace korvi::registry {

bool subkey_list_valid(const uint8_t *data, size_t len, const char *path)
{
	if (len < 4) {
		DEBUG(1, ("regdb_key_exists: ERROR: subkeylist-record for key [%s] is invalid: Could not parse initial "
		          "4-byte counter. record data length is %zu.\n",
		          path, len));
		return false;
	}
	uint32_t count = load_le32(data);
	uint32_t found = 0;
	size_t pos = 4;
	while (found < count && pos < len) {
		ssize_t n = name_at(data, len, pos);
		if (n < 0) {
			DEBUG(1,
			      ("regdb_key_exists: ERROR: subkeylist-record for key [%s] is corrupt: %u items expected, "
			       "item number %u is not zero terminated.\n",
			       path, count, found + 1));
			return false;
		}
		pos += (size_t)n + 1;
		found++;
	}
	if (found == count && pos < len) {
		DEBUG(1, ("regdb_key_exists: ERROR: subkeylist-record for key [%s] is corrupt: %u items expected and "
		          "found, but the record contains additional %zu bytes\n",
		          path, count, len - pos));
		return false;
	}
	if (found < count) {
		DEBUG(1, ("regdb_key_exists: ERROR: subkeylist-record for key [%s] is corrupt: %u items expected, but "
		          "only %u items found.\n",
		          path, count, found));
		return false;
	}
	return true;
}

} // namespace korvi::registry

namespace {

// Whether key exists: WERR_OK, WERR_NOT_FOUND, or WERR_NOMEM when memory
// ran out before that could be told.
WERROR key_state(struct db_context *db, const char *key)
{
	if (key == nullptr) {
		return WERR_NOT_FOUND;
	}
	frame f;
	if (f.ctx == nullptr) {
		return WERR_NOMEM;
	}
	char *path = normalize_reg_path(f.ctx, key);
	if (path == nullptr) {
		DEBUG(0, ("out of memory! (hpool failed)\n"));
		return WERR_NOMEM;
	}
	if (*path == '\0') {
		return WERR_NOT_FOUND;
	}
	if (regdb_all_read_locked && db == regdb && regdb_locked_found != nullptr &&
	    strcmp(regdb_locked_found, path) == 0) {
		return WERR_OK;
	}
	bool ok = true;
	KVF_DATA value = fetch_record(db, f.ctx, path, &ok);
	if (!ok) {
		return WERR_NOMEM;
	}
	if (value.dptr == nullptr) {
		return WERR_NOT_FOUND;
	}
	if (value.dsize == 0) {
		DEBUG(10, ("regdb_key_exists: subkeylist-record for key [%s] is empty: Could be a deleted record in a "
		           "clustered (gkvf) environment?\n",
		           path));
		return WERR_NOT_FOUND;
	}
	return korvi::registry::subkey_list_valid(value.dptr, value.dsize, path) ? WERR_OK : WERR_NOT_FOUND;
}

// A key that memory did not suffice to look up counts as missing.
bool key_exists(struct db_context *db, const char *key)
{
	return W_ERROR_IS_OK(key_state(db, key));
}

// Re-reads the record until the database's sequence number is the same
// before and after the read, so that the record and the number belong to
// one state of the file. The record is under mem_ctx.
KVF_DATA fetch_consistent(struct db_context *db, HPOOL_CTX *mem_ctx, const char *recordkey, int *pseqnum,
                          const char *who, const char *key, bool *ok)
{
	int seqnum[2];
	seqnum[0] = current_seqnum(db);
	if (regdb_all_read_locked && db == regdb) {
		*pseqnum = seqnum[0];
		return fetch_record(db, mem_ctx, recordkey, ok);
	}
	int count = 0;
	KVF_DATA value = {nullptr, 0};
	do {
		hpool_free(value.dptr);
		count++;
		value = fetch_record(db, mem_ctx, recordkey, ok);
		seqnum[count % 2] = dbwrap_get_seqnum(db);
	} while (seqnum[0] != seqnum[1]);
	if (count > 1) {
		DEBUG(5, ("%s: it took %d attempts to fetch key '%s' with constant seqnum\n", who, count, key));
	}
	*pseqnum = seqnum[0];
	return value;
}

} // namespace

namespace korvi::registry {

WERROR parse_subkey_list(struct regsubkey_ctr *ctr, const uint8_t *data, size_t len, const char *key)
{
	if (len < 4) {
		return WERR_NOT_FOUND;
	}
	uint32_t count = load_le32(data);
	size_t pos = 4;
	for (uint32_t i = 0; i < count; i++) {
		ssize_t n = name_at(data, len, pos);
		if (n < 0) {
			break;
		}
		const char *name = (const char *)data + pos;
		pos += (size_t)n + 1;
		if (!korvi::registry::valid_subkey_name(name)) {
			DEBUG(1, ("regdb_fetch_keys: skipping invalid subkey name of %zd bytes under [%s]\n", n,
			          key));
			continue;
		}
		WERROR werr = regsubkey_ctr_addkey(ctr, name);
		if (!W_ERROR_IS_OK(werr)) {
			DEBUG(5, ("regdb_fetch_keys: regsubkey_ctr_addkey failed: %s\n", win_errstr(werr)));
			return werr;
		}
	}
	return WERR_OK;
}

bool walk_values(const uint8_t *data, size_t len, const char *key,
                 bool (*fn)(const char *name, uint32_t type, const uint8_t *data, uint32_t size, void *private_data),
                 void *private_data)
{
	if (len < 4) {
		return true;
	}
	uint32_t count = load_le32(data);
	size_t pos = 4;
	uint32_t i = 0;
	for (; i < count; i++) {
		ssize_t n = name_at(data, len, pos);
		if (n < 0 || len - pos - (size_t)n - 1 < 8) {
			break;
		}
		const char *name = (const char *)data + pos;
		size_t p = pos + (size_t)n + 1;
		uint32_t type = load_le32(data + p);
		uint32_t size = load_le32(data + p + 4);
		p += 8;
		if (size > len - p || size > INT32_MAX) {
			break;
		}
		pos = p + size;
		if ((size_t)n + 1 > name_limit) {
			DEBUG(1, ("unpack_values: skipping a value name of %zd bytes under [%s]\n", n, key));
			continue;
		}
		// A data-less value keeps no data pointer.
		if (!fn(name, type, size ? data + p : nullptr, size, private_data)) {
			return false;
		}
	}
	if (i < count) {
		DEBUG(1, ("unpack_values: values record of [%s] holds %u of %u values\n", key, i, count));
	}
	return true;
}

// Unpacks a values record into ctr. Reads stay inside the record: a record
// that promises more values than it holds keeps those read.
void unpack_values(struct regval_ctr *ctr, const uint8_t *data, size_t len, const char *key)
{
	struct unpacking {
		struct regval_ctr *ctr;
		int i;
	} u = {ctr, 0};
	walk_values(
	        data, len, key,
	        [](const char *name, uint32_t type, const uint8_t *p, uint32_t size, void *c) {
		        auto *u = static_cast<struct unpacking *>(c);
		        // walk_values passes no size past INT32_MAX
		        KORVI_BOUND(size <= INT32_MAX);
		        regval_ctr_addvalue(u->ctr, name, type, p, (int)size);
		        DEBUG(10, ("regdb_unpack_values: value[%d]: name[%s] len[%u]\n", u->i++, name, size));
		        return true;
	        },
	        &u);
}

} // namespace korvi::registry

namespace {

WERROR fetch_keys_internal(struct db_context *db, const char *key, struct regsubkey_ctr *ctr)
{
	DEBUG(11, ("regdb_fetch_keys: Enter key => [%s]\n", key ? key : "NULL"));
	if (key == nullptr) {
		DEBUG(10, ("key [NULL] not found\n"));
		return WERR_NOT_FOUND;
	}
	frame f;
	char *path = f.ctx == nullptr ? nullptr : normalize_reg_path(f.ctx, key);
	if (path == nullptr) {
		return WERR_NOMEM;
	}
	int seqnum = 0;
	bool ok = true;
	// The subkey list read once tells both whether the key exists (as
	// key_exists() judges it) and what it holds.
	KVF_DATA value = *path == '\0' ? KVF_DATA{nullptr, 0}
	                                : fetch_consistent(db, f.ctx, path, &seqnum, "regdb_fetch_keys_internal", key, &ok);
	if (!ok) {
		return WERR_NOMEM;
	}
	if (value.dptr == nullptr || value.dsize == 0 ||
	    !korvi::registry::subkey_list_valid(value.dptr, value.dsize, path)) {
		DEBUG(10, ("key [%s] not found\n", key));
		return WERR_NOT_FOUND;
	}
	if (db == regdb) {
		note_found(path);
	}
	WERROR werr = regsubkey_ctr_reinit(ctr);
	W_ERROR_NOT_OK_RETURN(werr);
	ctr->seqnum = seqnum;
	werr = korvi::registry::parse_subkey_list(ctr, value.dptr, value.dsize, key);
	W_ERROR_NOT_OK_RETURN(werr);
	DEBUG(11, ("regdb_fetch_keys: Exit [%d] items\n", (int)ctr->num_subkeys));
	return WERR_OK;
}

WERROR store_keys_internal2(struct db_context *db, const char *key, struct regsubkey_ctr *ctr)
{
	if (key == nullptr) {
		return WERR_INVALID_PARAM;
	}
	frame f;
	char *path = f.ctx == nullptr ? nullptr : normalize_reg_path(f.ctx, key);
	if (path == nullptr) {
		return WERR_NOMEM;
	}
	uint32_t num = regsubkey_ctr_numkeys(ctr);
	size_t len = 4;
	for (uint32_t i = 0; i < num; i++) {
		if (__builtin_add_overflow(len, strlen(ctr->subkeys[i]) + 1, &len)) {
			return WERR_NOMEM;
		}
	}
	auto *buf = (uint8_t *)hpool_size(f.ctx, len);
	if (buf == nullptr) {
		DEBUG(0, ("regdb_store_keys: Failed to realloc memory of size [%zu]\n", len));
		return WERR_NOMEM;
	}
	uint8_t *p = put_u32(buf, num);
	for (uint32_t i = 0; i < num; i++) {
		size_t n = strlen(ctr->subkeys[i]) + 1;
		memcpy(p, ctr->subkeys[i], n);
		p += n;
	}
	// The held list goes to the store first: a store that fails then
	// leaves the list as the transaction had it, as storing each list does.
	if (WERROR werr = held_list(db, path) != nullptr ? store_held() : WERR_OK; !W_ERROR_IS_OK(werr)) {
		return werr;
	}
	return ntstatus_to_werror(dbwrap_store_bystring(db, path, make_kvf_data(buf, len), KVF_STORE_REPLACE));
}

WERROR store_subkey_list(struct db_context *db, const char *parent, const char *key)
{
	frame f;
	if (f.ctx == nullptr) {
		return WERR_NOMEM;
	}
	char *path = child_path(f.ctx, parent, key);
	struct regsubkey_ctr *ctr = nullptr;
	if (path == nullptr || !W_ERROR_IS_OK(regsubkey_ctr_init(f.ctx, &ctr))) {
		return WERR_NOMEM;
	}
	if (W_ERROR_IS_OK(fetch_keys_internal(db, path, ctr))) {
		return WERR_OK;
	}
	WERROR werr = regsubkey_ctr_reinit(ctr);
	if (W_ERROR_IS_OK(werr)) {
		werr = store_keys_internal2(db, path, ctr);
	}
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("regdb_store_keys: Failed to store new record for key [%s]: %s\n", path, win_errstr(werr)));
	}
	return werr;
}

WERROR delete_key_with_prefix(struct db_context *db, const char *key, const char *prefix)
{
	if (key == nullptr) {
		return WERR_INVALID_PARAM;
	}
	frame f;
	char *path = f.ctx == nullptr ? nullptr : prefixed_key(f.ctx, prefix, key);
	if (path == nullptr) {
		return WERR_NOMEM;
	}
	// as in store_keys_internal2: a purge that fails leaves the list
	if (WERROR werr = held_list(db, path) != nullptr ? store_held() : WERR_OK; !W_ERROR_IS_OK(werr)) {
		return werr;
	}
	return ntstatus_to_werror(dbwrap_purge_bystring(db, path));
}

WERROR delete_key_lists(struct db_context *db, const char *key)
{
	WERROR werr = delete_key_with_prefix(db, key, regval_prefix);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(1, (__location__ " Deleting %s\\%s failed: %s\n", regval_prefix, key, win_errstr(werr)));
		return werr;
	}
	werr = delete_key_with_prefix(db, key, secdesc_prefix);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(1, (__location__ " Deleting %s\\%s failed: %s\n", secdesc_prefix, key, win_errstr(werr)));
		return werr;
	}
	werr = delete_key_with_prefix(db, key, nullptr);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(1, (__location__ " Deleting %s failed: %s\n", key, win_errstr(werr)));
	}
	return werr;
}

// Every write runs here: inside the transaction the stored version must
// still be the one this code writes, else the write is refused.
struct guarded {
	NTSTATUS (*action)(struct db_context *db, void *private_data);
	void *private_data;
};

NTSTATUS guarded_action(struct db_context *db, void *private_data)
{
	auto *g = (guarded *)private_data;
	int32_t version = 0;
	NTSTATUS status = dbwrap_fetch_int32_bystring(db, version_key, &version);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("ERROR: could not fetch registry db version: %s. Denying access.\n", nt_errstr(status)));
		return NT_STATUS_ACCESS_DENIED;
	}
	if (version != code_version) {
		DEBUG(0, ("ERROR: changed registry version %d found while trying to write to the registry. Version %d "
		          "expected.  Denying access.\n",
		          version, code_version));
		return NT_STATUS_ACCESS_DENIED;
	}
	return g->action(db, g->private_data);
}

WERROR trans_do(struct db_context *db, NTSTATUS (*action)(struct db_context *, void *), void *private_data)
{
	guarded g{action, private_data};
	return ntstatus_to_werror(dbwrap_trans_do(db, guarded_action, &g));
}

// A WERROR-returning step inside a guarded transaction.
template <typename F>
WERROR trans_do_werr(struct db_context *db, F step)
{
	struct state {
		F *step;
	} st{&step};
	return trans_do(
	        db,
	        [](struct db_context *, void *p) -> NTSTATUS {
		        return werror_to_ntstatus((*static_cast<state *>(p)->step)());
	        },
	        &st);
}

// The callers' fn only decode the record during the call and keep nothing
// of it: the record is parsed where the store read it, no copy made.
struct in_place {
	void (*fn)(const uint8_t *data, size_t len, void *private_data);
	void *private_data;
	bool seen;
};

void in_place_parser(KVF_DATA, KVF_DATA value, void *private_data)
{
	auto *st = static_cast<in_place *>(private_data);
	st->seen = true;
	st->fn(value.dptr, value.dsize, st->private_data);
}


// The kept names for the list record rec of path, read again from it when
// it is not the one kept; null when memory ran out, *valid false (and null)
// when rec is no well-formed list: the key does not exist. A held list is
// read from the kept bytes themselves, which need no comparing; another
// list while one is held is read into scratch (null: not at all), the held
// one left as it is.
const listed_names *names_of(KVF_DATA rec, const char *path, bool *valid, listed_names *scratch) noexcept
{
	*valid = true;
	listed_names *into = last_listed;
	if (last_listed != nullptr && last_listed->held) {
		if (rec.dptr == (const uint8_t *)last_listed->record.data()) {
			return last_listed;
		}
		if (scratch == nullptr) {
			return nullptr;
		}
		into = scratch;
	}
	try {
		if (into == nullptr) {
			into = last_listed = new listed_names;
		}
		listed_names &l = *into;
		if (!l.record.empty() && l.record.size() == rec.dsize && memcmp(l.record.data(), rec.dptr, rec.dsize) == 0) {
			return &l;
		}
		if (!korvi::registry::subkey_list_valid(rec.dptr, rec.dsize, path)) {
			*valid = false;
			return nullptr;
		}
		l.record.clear();
		l.upper.clear();
		l.plain = rec.dsize >= 4;
		uint32_t count = l.plain ? load_le32(rec.dptr) : 0;
		size_t pos = 4;
		for (uint32_t i = 0; i < count; i++) {
			ssize_t n = name_at(rec.dptr, rec.dsize, pos);
			if (n < 0) {
				l.plain = false;
				break;
			}
			const char *name = (const char *)rec.dptr + pos;
			pos += (size_t)n + 1;
			if (!korvi::registry::valid_subkey_name(name)) {
				l.plain = false;
				continue;
			}
			char *upper = hpool_strdup_upper(nullptr, name);
			if (upper == nullptr) {
				l.upper.clear();
				return nullptr;
			}
			bool fresh = l.upper.emplace(upper).second;
			hpool_free(upper);
			l.plain = l.plain && fresh;
		}
		l.plain = l.plain && pos == rec.dsize && count < UINT32_MAX;
		l.record.assign((const char *)rec.dptr, rec.dsize);
		return &l;
	} catch (const std::bad_alloc &) {
		if (into == last_listed) {
			delete last_listed;
			last_listed = nullptr;
		} else {
			into->record.clear();
			into->upper.clear();
		}
		return nullptr;
	}
}

// Whether names holds upper (*has); false when memory ran out.
bool names_contain(const listed_names *names, const char *upper, bool *has) noexcept
{
	try {
		*has = names->upper.count(upper) != 0;
		return true;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

// Grows the kept record and names by subkey (upper: its upper-case form), as
// appending it to the list stores it; false, and both as they were, when
// memory ran out.
bool names_append(const char *subkey, const char *upper) noexcept
{
	std::string &r = last_listed->record;
	size_t before = r.size();
	try {
		r.append(subkey, strlen(subkey) + 1);
		last_listed->upper.emplace(upper);
	} catch (const std::bad_alloc &) {
		r.resize(before);
		return false;
	}
	store_le32((uint8_t *)r.data(), load_le32((const uint8_t *)r.data()) + 1);
	return true;
}

WERROR create_subkey_internal(struct db_context *db, const char *key, const char *subkey)
{
	if (!korvi::registry::valid_subkey_name(subkey)) {
		return WERR_INVALID_PARAM;
	}
	if (key == nullptr) {
		return WERR_NOT_FOUND;
	}
	frame f;
	char *path = f.ctx == nullptr ? nullptr : normalize_reg_path(f.ctx, key);
	char *child = f.ctx == nullptr ? nullptr : child_path(f.ctx, key, subkey);
	char *upper = f.ctx == nullptr ? nullptr : hpool_strdup_upper(f.ctx, subkey);
	if (path == nullptr || child == nullptr || upper == nullptr) {
		return WERR_NOMEM;
	}
	// Inside the caller's transaction the list is held, not stored.
	const bool hold = db == regdb && regdb_tx_depth > 0;
	// The names of this list while another's is held, for the look before
	// the transaction's step (which stores nothing).
	listed_names scratch;
	// Reads the list record in place: whether the key exists (as
	// key_exists() judges it), whether the list names the subkey (*named),
	// whether a new name is added by appending it (*appendable) and, with
	// grow, the record so grown (*grown, under the frame; null otherwise).
	struct reading {
		const char *path, *subkey, *upper;
		HPOOL_CTX *mem;
		listed_names *scratch;
		bool grow, seen, valid, ok, named, appendable;
		KVF_DATA grown;
	};
	// store: the look inside the transaction's step, which changes this
	// list: the kept names are for one list, so another's held list is
	// stored first.
	auto read_list = [&](bool store, bool grow, KVF_DATA *grown, bool *named, bool *appendable) -> WERROR {
		// (the macros of werror.h evaluate their argument twice: once more
		// would store again after a failure)
		if (store && last_listed != nullptr && last_listed->held && held_list(db, path) == nullptr) {
			if (WERROR werr = store_held(); !W_ERROR_IS_OK(werr)) {
				return werr;
			}
		}
		reading r{path, subkey, upper, f.ctx, &scratch, grow, false, false, true, false, false, {nullptr, 0}};
		in_place p{[](const uint8_t *data, size_t len, void *v) {
			           auto *r = static_cast<reading *>(v);
			           if (len == 0) {
				           return;
			           }
			           const listed_names *names =
			                   names_of(make_kvf_data(data, len), r->path, &r->valid, r->scratch);
			           if (!r->valid) {
				           return;
			           }
			           if (names == nullptr || !names_contain(names, r->upper, &r->named)) {
				           r->ok = false;
				           return;
			           }
			           r->appendable = !r->named && names->plain;
			           if (!r->appendable || !r->grow) {
				           return;
			           }
			           size_t n = strlen(r->subkey) + 1, total = 0;
			           auto *buf = __builtin_add_overflow(len, n, &total)
			                               ? nullptr
			                               : (uint8_t *)hpool_size(r->mem, total);
			           if (buf == nullptr) {
				           r->ok = false;
				           return;
			           }
			           memcpy(buf, data, len);
			           memcpy(buf + len, r->subkey, n);
			           store_le32(buf, load_le32(data) + 1);
			           r->grown = make_kvf_data(buf, total);
		           },
		           &r, false};
		NTSTATUS status = NT_STATUS_OK;
		if (const std::string *held = held_list(db, path)) {
			in_place_parser(KVF_DATA{nullptr, 0}, make_kvf_data(held->data(), held->size()), &p);
		} else {
			status = dbwrap_parse_record(db, string_term_kvf_data(path), in_place_parser, &p);
		}
		if (NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY) || !r.ok) {
			hpool_free(r.grown.dptr);
			return WERR_NOMEM;
		}
		if (!p.seen || !r.valid) {
			return WERR_NOT_FOUND;
		}
		*grown = r.grown;
		*named = r.named;
		*appendable = r.appendable;
		return WERR_OK;
	};
	KVF_DATA grown = {nullptr, 0};
	bool named = false, appendable = false;
	WERROR werr = read_list(false, false, &grown, &named, &appendable);
	W_ERROR_NOT_OK_RETURN(werr);
	if (named && key_exists(db, child)) {
		return WERR_OK;
	}
	return trans_do_werr(db, [&]() {
		KVF_DATA longer = {nullptr, 0};
		bool named_now = false, append = false;
		WERROR w = read_list(true, !hold, &longer, &named_now, &append);
		W_ERROR_NOT_OK_RETURN(w);
		if (append && hold) {
			// names_of kept the names of this list just now: the stored
			// record's, or the held one's
			listed_names &l = *last_listed;
			if (!l.held) {
				try {
					l.path = path;
				} catch (const std::bad_alloc &) {
					return WERR_NOMEM;
				}
			}
			if (!names_append(subkey, upper)) {
				return WERR_NOMEM;
			}
			l.held = true;
			korvi::dbwrap::count_change(db);
		} else if (longer.dptr != nullptr) {
			NTSTATUS status = dbwrap_store_bystring(db, path, longer, KVF_STORE_REPLACE);
			hpool_free(longer.dptr);
			w = ntstatus_to_werror(status);
			if (W_ERROR_IS_OK(w) && !names_append(subkey, upper)) {
				// the next creation reads the names again
				last_listed->record.clear();
			}
		} else {
			// a list with names it drops when written back: through the
			// container, as every other change of a list
			struct regsubkey_ctr *ctr = nullptr;
			w = regsubkey_ctr_init(f.ctx, &ctr);
			W_ERROR_NOT_OK_RETURN(w);
			w = fetch_keys_internal(db, key, ctr);
			W_ERROR_NOT_OK_RETURN(w);
			w = regsubkey_ctr_addkey(ctr, subkey);
			W_ERROR_NOT_OK_RETURN(w);
			w = store_keys_internal2(db, key, ctr);
		}
		if (!W_ERROR_IS_OK(w)) {
			DEBUG(0, (__location__ " failed to store new subkey list for parent key %s: %s\n", key,
			          win_errstr(w)));
			return w;
		}
		return store_subkey_list(db, key, subkey);
	});
}

WERROR create_key_recursive(struct db_context *db, char *path, const char *subkey)
{
	if (subkey == nullptr) {
		return WERR_INVALID_PARAM;
	}
	if (path == nullptr) {
		if (!korvi::registry::valid_subkey_name(subkey)) {
			return WERR_INVALID_PARAM;
		}
		return trans_do_werr(db, [&]() { return store_subkey_list(db, nullptr, subkey); });
	}
	char *p = strrchr(path, '\\');
	WERROR werr;
	if (p == nullptr) {
		werr = create_key_recursive(db, nullptr, path);
	} else {
		*p = '\0';
		werr = create_key_recursive(db, path, p + 1);
		*p = '\\';
	}
	W_ERROR_NOT_OK_RETURN(werr);
	return create_subkey_internal(db, path, subkey);
}

WERROR init_registry_key_internal(struct db_context *db, const char *add_path)
{
	if (add_path == nullptr) {
		return WERR_INVALID_PARAM;
	}
	frame f;
	char *copy = f.ctx == nullptr ? nullptr : hpool_strdup(f.ctx, add_path);
	if (copy == nullptr) {
		return WERR_NOMEM;
	}
	char *parent = nullptr;
	char *last = nullptr;
	reg_split_key(copy, &parent, &last);
	if (last == nullptr) {
		return create_key_recursive(db, nullptr, parent);
	}
	return create_key_recursive(db, parent, last);
}

int fetch_values_internal(struct db_context *db, const char *key, struct regval_ctr *values)
{
	DEBUG(10, ("regdb_fetch_values: Looking for values of key [%s]\n", key));
	if (!key_exists(db, key)) {
		DEBUG(10, ("regb_fetch_values: key [%s] does not exist\n", key));
		return -1;
	}
	frame f;
	char *recordkey = f.ctx == nullptr ? nullptr : prefixed_key(f.ctx, regval_prefix, key);
	if (recordkey == nullptr) {
		return 0;
	}
	int seqnum = 0;
	bool ok = true;
	KVF_DATA value = fetch_consistent(db, f.ctx, recordkey, &seqnum, "regdb_fetch_values_internal", key, &ok);
	if (!W_ERROR_IS_OK(regval_ctr_set_seqnum(values, seqnum))) {
		return 0;
	}
	if (value.dptr == nullptr) {
		return 0;
	}
	korvi::registry::unpack_values(values, value.dptr, value.dsize, key);
	return (int)regval_ctr_numvals(values);
}

// The values record of ctr under mem_ctx; 0 bytes when it cannot be made.
KVF_DATA pack_values(HPOOL_CTX *mem_ctx, struct regval_ctr *ctr)
{
	uint32_t num = regval_ctr_numvals(ctr);
	size_t len = 4;
	for (uint32_t i = 0; i < num; i++) {
		struct regval_blob *v = ctr->values[i];
		// a value a caller gave a size without data cannot be written
		if ((v->size > 0 && v->data_p == nullptr) ||
		    __builtin_add_overflow(len, korvi::registry::value_name_len(v) + 1 + 8, &len) ||
		    __builtin_add_overflow(len, v->size, &len)) {
			return KVF_DATA{nullptr, 0};
		}
	}
	auto *buf = (uint8_t *)hpool_size(mem_ctx, len);
	if (buf == nullptr) {
		return KVF_DATA{nullptr, 0};
	}
	uint8_t *p = put_u32(buf, num);
	for (uint32_t i = 0; i < num; i++) {
		struct regval_blob *v = ctr->values[i];
		size_t n = korvi::registry::value_name_len(v);
		memcpy(p, v->valuename, n);
		p[n++] = '\0';
		p = put_u32(put_u32(p + n, v->type), v->size);
		if (v->size > 0) {
			memcpy(p, v->data_p, v->size);
			p += v->size;
		}
	}
	return KVF_DATA{buf, len};
}

NTSTATUS store_values_internal(struct db_context *db, const char *key, struct regval_ctr *values)
{
	if (!key_exists(db, key)) {
		return NT_STATUS_NOT_FOUND;
	}
	if (regval_ctr_numvals(values) == 0) {
		WERROR werr = delete_key_with_prefix(db, key, regval_prefix);
		if (W_ERROR_IS_OK(werr)) {
			regval_ctr_set_seqnum(values, dbwrap_get_seqnum(db));
		}
		return werror_to_ntstatus(werr);
	}
	frame f;
	if (f.ctx == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	KVF_DATA data = pack_values(f.ctx, values);
	if (data.dsize == 0) {
		DEBUG(0, ("regdb_store_values: unable to pack values. len <= 0\n"));
		return NT_STATUS_UNSUCCESSFUL;
	}
	char *recordkey = prefixed_key(f.ctx, regval_prefix, key);
	if (recordkey == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	KVF_DATA old = fetch_record(db, f.ctx, recordkey, nullptr);
	if (old.dptr != nullptr && old.dsize == data.dsize && memcmp(old.dptr, data.dptr, data.dsize) == 0) {
		return NT_STATUS_OK;
	}
	NTSTATUS status = dbwrap_trans_store_bystring(db, recordkey, data, KVF_STORE_REPLACE);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("regdb_store_values_internal: error storing: %s\n", nt_errstr(status)));
		return status;
	}
	regval_ctr_set_seqnum(values, dbwrap_get_seqnum(db));
	return NT_STATUS_OK;
}

WERROR store_regdb_version(struct db_context *db, int32_t version)
{
	if (db == nullptr) {
		return WERR_CAN_NOT_COMPLETE;
	}
	NTSTATUS status = dbwrap_trans_store_int32_bystring(db, version_key, version);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("regdb_store_regdb_version: error storing %s = %d: %s\n", version_key, version,
		          nt_errstr(status)));
		return ntstatus_to_werror(status);
	}
	DEBUG(10, ("regdb_store_regdb_version: stored %s = %d\n", version_key, version));
	return WERR_OK;
}

struct upgrade_state {
	// unwatched: the argument of a walk inside one synchronous call, not a request
	struct db_context *db;
	bool failed;
};

int normalize_keynames_fn(struct db_record *rec, void *private_data)
{
	auto *st = (upgrade_state *)private_data;
	if (st == nullptr || st->db == nullptr) {
		DEBUG(0, ("regdb_normalize_keynames_fn: ERROR: NULL db context handed in via private_data\n"));
		return 1;
	}
	KVF_DATA key = dbwrap_record_get_key(rec);
	if (key.dptr == nullptr || key.dsize == 0) {
		return 0;
	}
	constexpr size_t vlen = sizeof(version_key) - 1;
	if (key.dsize >= vlen && memcmp(key.dptr, version_key, vlen) == 0) {
		return 0;
	}
	if (memchr(key.dptr, '/', key.dsize) == nullptr) {
		return 0;
	}
	frame f;
	auto *newkey = f.ctx == nullptr ? nullptr : (uint8_t *)hpool_memdup(f.ctx, key.dptr, key.dsize);
	if (newkey == nullptr) {
		st->failed = true;
		return 1;
	}
	for (size_t i = 0; i < key.dsize; i++) {
		if (newkey[i] == '/') {
			newkey[i] = '\\';
		}
	}
	DEBUG(2, ("normalize_keynames_fn: Convert %.*s to %.*s\n", shown(key), (const char *)key.dptr, shown(key),
	          (const char *)newkey));
	// The value belongs to the record; keep a copy past its deletion.
	KVF_DATA value = dbwrap_record_get_value(rec);
	KVF_DATA copy = {value.dsize ? (uint8_t *)hpool_memdup(f.ctx, value.dptr, value.dsize) : nullptr, value.dsize};
	if (value.dsize != 0 && copy.dptr == nullptr) {
		st->failed = true;
		return 1;
	}
	if (!NT_STATUS_IS_OK(dbwrap_record_delete(rec))) {
		DEBUG(0, ("normalize_keynames_fn: kvf_delete for [%.*s] failed!\n", shown(key),
		          (const char *)key.dptr));
		st->failed = true;
		return 1;
	}
	if (!NT_STATUS_IS_OK(dbwrap_store(st->db, make_kvf_data(newkey, key.dsize), copy, KVF_STORE_REPLACE))) {
		DEBUG(0, ("normalize_keynames_fn: failed to store new record for [%.*s]!\n", shown(key),
		          (const char *)newkey));
		st->failed = true;
		return 1;
	}
	return 0;
}

bool has_prefix(KVF_DATA key, const char *prefix, size_t longer_than)
{
	size_t n = strlen(prefix);
	return key.dsize > longer_than && memcmp(key.dptr, prefix, n) == 0;
}

int upgrade_v2_to_v3_fn(struct db_record *rec, void *private_data)
{
	auto *st = (upgrade_state *)private_data;
	KVF_DATA key = dbwrap_record_get_key(rec);
	if (key.dptr == nullptr || key.dsize == 0) {
		return 0;
	}
	if (st == nullptr || st->db == nullptr) {
		DEBUG(0, ("regdb_upgrade_v2_to_v3_fn: ERROR: NULL db context handed in via private_data\n"));
		return 1;
	}
	int klen = shown(key);
	const char *kstr = (const char *)key.dptr;
	if ((key.dsize == sizeof(version_key) && memcmp(key.dptr, version_key, sizeof(version_key)) == 0) ||
	    has_prefix(key, regval_prefix, 12) || has_prefix(key, secdesc_prefix, 13)) {
		DEBUG(10, ("regdb_upgrade_v2_to_v3: skipping [%.*s]\n", klen, kstr));
		return 0;
	}
	if (has_prefix(key, sorted_prefix, 20)) {
		DEBUG(10, ("regdb_upgrade_v2_to_v3: deleting [%.*s]\n", klen, kstr));
		if (!NT_STATUS_IS_OK(dbwrap_record_delete(rec))) {
			DEBUG(0, ("regdb_upgrade_v2_to_v3: deleting [%.*s] failed!\n", klen, kstr));
			st->failed = true;
			return 1;
		}
		return 0;
	}
	if (key.dsize < 2 || key.dptr[key.dsize - 1] != '\0' || memchr(key.dptr, '\0', key.dsize - 1) != nullptr ||
	    !korvi::registry::path_in_hive(kstr)) {
		DEBUG(10,
		      ("regdb_upgrade_v2_to_v3: skipping invalid [%.*s]\nrun \"net registry check\"\n", klen, kstr));
		return 0;
	}
	DEBUG(10, ("regdb_upgrade_v2_to_v3: scanning subkeylist of [%s]\n", kstr));
	KVF_DATA value = dbwrap_record_get_value(rec);
	if (value.dsize < 4) {
		return 0;
	}
	uint32_t count = load_le32(value.dptr);
	uint32_t found = 0;
	size_t pos = 4;
	frame f;
	if (f.ctx == nullptr) {
		st->failed = true;
		return 1;
	}
	while (pos < value.dsize) {
		ssize_t n = name_at(value.dptr, value.dsize, pos);
		if (n < 0) {
			break;
		}
		const char *name = (const char *)value.dptr + pos;
		pos += (size_t)n + 1;
		found++;
		if (!korvi::registry::valid_subkey_name(name)) {
			DEBUG(1, ("upgrade_v2_to_v3_fn: skipping an invalid subkey name of %zd bytes in [%s]\n", n,
			          kstr));
			continue;
		}
		char *path = hpool_asprintf_strupper_m(f.ctx, "%s\\%s", kstr, name);
		if (path == nullptr) {
			st->failed = true;
			return 1;
		}
		if (!dbwrap_exists(st->db, string_term_kvf_data(path))) {
			uint8_t empty[4] = {0, 0, 0, 0};
			DEBUG(10, ("regdb_upgrade_v2_to_v3: writing subkey list [%s]\n", path));
			if (!NT_STATUS_IS_OK(dbwrap_store_bystring(st->db, path, make_kvf_data(empty, sizeof(empty)),
			                                           KVF_STORE_INSERT))) {
				DEBUG(0, ("regdb_upgrade_v2_to_v3: writing subkey list [%s] failed\n", path));
				st->failed = true;
				return 1;
			}
		}
		hpool_free(path);
	}
	const char *last = strrchr(kstr, '\\');
	if (last != nullptr) {
		char *parent = hpool_strndup(f.ctx, kstr, (size_t)(last - kstr));
		if (parent != nullptr && !dbwrap_exists(st->db, string_term_kvf_data(parent))) {
			DEBUG(0, ("regdb_upgrade_v2_to_v3: missing subkey list [%s]\nrun \"net registry check\"\n",
			          parent));
		}
	}
	if (found != count) {
		DEBUG(0, ("regdb_upgrade_v2_to_v3: inconsistent subkey list [%s]\nrun \"net registry check\"\n", kstr));
	}
	return 0;
}

WERROR run_upgrade(struct db_context *db, dbwrap_traverse_fn fn, int32_t to)
{
	upgrade_state st{db, false};
	NTSTATUS status = dbwrap_traverse(db, fn, &st, nullptr);
	if (!NT_STATUS_IS_OK(status) || st.failed) {
		return WERR_REG_IO_FAILURE;
	}
	return store_regdb_version(db, to);
}

// The file keeps a sequence number (every change raises it) for the
// readers' consistency loop and the containers' staleness checks. A new
// file gets chains enough for its built-in keys and a few thousand of the
// configuration's (two records a key): with the engine's default of 131 a
// lookup walked some ten records, one read each, and reading a
// configuration of 200 shares made 8,000 reads. A file made before keeps
// the chains it has.
constexpr int REGDB_HASH_SIZE = 10007;

struct db_context *open_file(const char *db_path, int open_flags)
{
	return db_open(nullptr, db_path, REGDB_HASH_SIZE, KVF_KEEP_SEQUENCE, open_flags, 0600, DBWRAP_LOCK_ORDER_1,
	               DBWRAP_FLAG_NONE);
}

void close_handle()
{
	drop_listed();
	regdb_tx_depth = 0;
	hpool_free(regdb);
	regdb = nullptr;
	regdb_refs = 0;
}

bool need_db(struct db_context *db)
{
	return db != nullptr;
}

} // namespace

namespace korvi::registry {

bool valid_subkey_name(const char *name)
{
	return name != nullptr && *name != '\0' && strchr(name, '\\') == nullptr && strlen(name) + 1 < name_limit;
}

bool path_in_hive(const char *path)
{
	if (path == nullptr) {
		return false;
	}
	while (*path == '\\') {
		path++;
	}
	return hive_info(path) != nullptr;
}

struct db_context *regdb_handle()
{
	return regdb;
}

int regdb_refcount()
{
	return regdb_refs;
}

bool read_all_begin() noexcept
{
	if (regdb == nullptr || regdb_all_read_locked) {
		return false;
	}
	// The reads under the lock look at the store itself, where a held list
	// is not; storing it here would make a read write inside the caller's
	// transaction, and a store that fails there fails the commit. The
	// caller reads through the registry instead, which serves the held list.
	if ((last_listed != nullptr && last_listed->held) || !korvi::dbwrap::read_lock_all(regdb)) {
		return false;
	}
	regdb_all_read_locked = true;
	regdb_locked_seqnum = dbwrap_get_seqnum(regdb);
	return true;
}

void read_all_end() noexcept
{
	if (regdb_all_read_locked) {
		regdb_all_read_locked = false;
		hpool_free(regdb_locked_found);
		regdb_locked_found = nullptr;
		korvi::dbwrap::read_unlock_all(regdb);
	}
}

bool read_all_held() noexcept
{
	return regdb_all_read_locked;
}

namespace {

} // namespace

WERROR locked_key_exists(const char *path) noexcept
{
	if (!regdb_all_read_locked || regdb == nullptr || path == nullptr) {
		return WERR_INVALID_PARAM;
	}
	if (*path == '\0') {
		return WERR_NOT_FOUND;
	}
	struct {
		const char *path;
		bool valid;
	} st{path, false};
	in_place p{[](const uint8_t *data, size_t len, void *v) {
		           auto *s = static_cast<decltype(st) *>(v);
		           s->valid = len > 0 && subkey_list_valid(data, len, s->path);
	           },
	           &st, false};
	// Whatever else keeps the record from being read leaves the key
	// missing, as a fetch of it does.
	NTSTATUS status = dbwrap_parse_record(regdb, string_term_kvf_data(path), in_place_parser, &p);
	if (NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY)) {
		return WERR_NOMEM;
	}
	return st.valid ? WERR_OK : WERR_NOT_FOUND;
}

WERROR locked_values(const char *path, void (*fn)(const uint8_t *data, size_t len, void *private_data),
                     void *private_data) noexcept
{
	if (!regdb_all_read_locked || regdb == nullptr || path == nullptr || fn == nullptr) {
		return WERR_INVALID_PARAM;
	}
	// The record's name as prefixed_key makes it: path is normalised
	// already, and the prefix is upper-case ASCII.
	size_t plen = sizeof(regval_prefix) - 1, len = strlen(path);
	char stack_key[512];
	struct heap_key {
		char *p = nullptr;
		~heap_key() { hpool_free(p); }
	} heap;
	char *recordkey = stack_key;
	if (plen + 1 + len + 1 > sizeof(stack_key) &&
	    (recordkey = heap.p = (char *)hpool_size(nullptr, plen + 1 + len + 1)) == nullptr) {
		return WERR_NOMEM;
	}
	memcpy(recordkey, regval_prefix, plen);
	recordkey[plen] = '\\';
	memcpy(recordkey + plen + 1, path, len + 1);
	in_place p{fn, private_data, false};
	NTSTATUS status = dbwrap_parse_record(regdb, string_term_kvf_data(recordkey), in_place_parser, &p);
	if (NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY)) {
		return WERR_NOMEM;
	}
	if (!p.seen) {
		fn(nullptr, 0, private_data);
	}
	return WERR_OK;
}

} // namespace korvi::registry

WERROR regdb_init(void) noexcept
{
	if (regdb != nullptr) {
		DEBUG(10, ("regdb_init: incrementing refcount (%d->%d)\n", regdb_refs, regdb_refs + 1));
		regdb_refs++;
		return WERR_OK;
	}
	frame f;
	char *db_path = f.ctx == nullptr ? nullptr : state_path("registry.kvf");
	if (db_path == nullptr) {
		return WERR_NOMEM;
	}
	regdb = open_file(db_path, O_RDWR);
	if (regdb == nullptr) {
		regdb = open_file(db_path, O_RDWR | O_CREAT);
		if (regdb == nullptr) {
			int err = errno;
			WERROR werr = ntstatus_to_werror(map_nt_error_from_unix(err));
			DEBUG(1, ("regdb_init: Failed to open registry %s (%s)\n", db_path, strerror(err)));
			return werr;
		}
		WERROR werr = store_regdb_version(regdb, code_version);
		if (!W_ERROR_IS_OK(werr)) {
			DEBUG(1, ("regdb_init: Failed to store version: %s\n", win_errstr(werr)));
			close_handle();
			return werr;
		}
		DEBUG(10, ("regdb_init: Successfully created registry kvf\n"));
	}
	regdb_refs = 1;
	DEBUG(10, ("regdb_init: registry db openend. refcount reset (%d)\n", regdb_refs));

	int32_t vers_id = -1;
	if (!NT_STATUS_IS_OK(dbwrap_fetch_int32_bystring(regdb, version_key, &vers_id))) {
		DEBUG(10, ("regdb_init: registry version uninitialized (got %d), initializing to version %d\n", -1, 1));
		WERROR werr = store_regdb_version(regdb, 1);
		if (!W_ERROR_IS_OK(werr)) {
			close_handle();
			return werr;
		}
		vers_id = 1;
	}
	if (vers_id == code_version) {
		return WERR_OK;
	}
	// Below 1 and above 3 are layouts this code cannot read or write; an
	// error return leaves nothing open.
	if (vers_id < 1 || vers_id > code_version) {
		DEBUG(0, ("regdb_init: unknown registry version %d (code version = %d), refusing initialization\n",
		          vers_id, code_version));
		close_handle();
		return WERR_CAN_NOT_COMPLETE;
	}
	if (dbwrap_transaction_start(regdb) != 0) {
		close_handle();
		return WERR_REG_IO_FAILURE;
	}
	WERROR werr = WERR_OK;
	if (vers_id == 1) {
		DEBUG(10, ("regdb_init: upgrading registry from version %d to %d\n", 1, 2));
		werr = run_upgrade(regdb, normalize_keynames_fn, 2);
		vers_id = 2;
	}
	if (W_ERROR_IS_OK(werr) && vers_id == 2) {
		DEBUG(10, ("regdb_init: upgrading registry from version %d to %d\n", 2, 3));
		werr = run_upgrade(regdb, upgrade_v2_to_v3_fn, 3);
	}
	if (!W_ERROR_IS_OK(werr)) {
		dbwrap_transaction_cancel(regdb);
		close_handle();
		return werr;
	}
	if (dbwrap_transaction_commit(regdb) != 0) {
		close_handle();
		return WERR_REG_IO_FAILURE;
	}
	return WERR_OK;
}

WERROR regdb_open(void) noexcept
{
	if (regdb != nullptr) {
		DEBUG(10, ("regdb_open: incrementing refcount (%d->%d)\n", regdb_refs, regdb_refs + 1));
		regdb_refs++;
		return WERR_OK;
	}
	frame f;
	char *db_path = f.ctx == nullptr ? nullptr : state_path("registry.kvf");
	if (db_path == nullptr) {
		return WERR_NOMEM;
	}
	become_root();
	regdb = open_file(db_path, O_RDWR);
	int saved_errno = errno;
	unbecome_root();
	if (regdb == nullptr) {
		WERROR werr = ntstatus_to_werror(map_nt_error_from_unix(saved_errno));
		DEBUG(0, ("regdb_open: Failed to open %s! (%s)\n", db_path, strerror(saved_errno)));
		return werr;
	}
	regdb_refs = 1;
	DEBUG(10, ("regdb_open: registry db opened. refcount reset (%d)\n", regdb_refs));
	return WERR_OK;
}

WERROR regdb_close(void) noexcept
{
	if (regdb_refs == 0) {
		return WERR_OK;
	}
	DEBUG(10, ("regdb_close: decrementing refcount (%d->%d)\n", regdb_refs, regdb_refs - 1));
	regdb_refs--;
	if (regdb_refs == 0) {
		korvi::registry::read_all_end();
		close_handle();
	}
	return WERR_OK;
}

WERROR regdb_transaction_start(void) noexcept
{
	if (!need_db(regdb) || dbwrap_transaction_start(regdb) != 0) {
		return WERR_REG_IO_FAILURE;
	}
	regdb_tx_depth++;
	return WERR_OK;
}

WERROR regdb_transaction_commit(void) noexcept
{
	if (!need_db(regdb)) {
		return WERR_REG_IO_FAILURE;
	}
	if (regdb_tx_depth == 1 && !W_ERROR_IS_OK(store_held())) {
		// a change the transaction made is not in the store: none of it
		// may be committed
		dbwrap_transaction_cancel(regdb);
		drop_listed();
		regdb_tx_depth = 0;
		return WERR_REG_IO_FAILURE;
	}
	if (regdb_tx_depth > 0) {
		regdb_tx_depth--;
	}
	return dbwrap_transaction_commit(regdb) == 0 ? WERR_OK : WERR_REG_IO_FAILURE;
}

WERROR regdb_transaction_cancel(void) noexcept
{
	if (!need_db(regdb)) {
		return WERR_REG_IO_FAILURE;
	}
	if (regdb_tx_depth > 0 && --regdb_tx_depth == 0) {
		drop_listed();
	}
	return dbwrap_transaction_cancel(regdb) == 0 ? WERR_OK : WERR_REG_IO_FAILURE;
}

int regdb_get_seqnum(void) noexcept
{
	return regdb == nullptr ? -1 : current_seqnum(regdb);
}

WERROR init_registry_key(const char *add_path) noexcept
{
	if (!korvi::registry::path_in_hive(add_path) || regdb == nullptr) {
		return WERR_INVALID_PARAM;
	}
	if (key_exists(regdb, add_path)) {
		return WERR_OK;
	}
	return trans_do_werr(regdb, [&]() { return init_registry_key_internal(regdb, add_path); });
}

namespace korvi::registry {

namespace {

constexpr const char *builtin_key_list[] = {
        "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Printers",
        "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports",
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print",
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Forms",
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers",
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Print Processors\\winprint",
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares",
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Eventlog",
        "HKLM\\SOFTWARE\\Korvi\\smbconf",
        "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib",
        "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009",
        "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Group Policy",
        "HKLM\\SOFTWARE\\Korvi\\Group Policy",
        "HKLM\\Software\\Policies",
        "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies",
        "HKCU",
        "HKCU\\Software\\Policies",
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies",
        "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GPExtensions",
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors",
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\DefaultUserConfiguration",
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Netlogon\\Parameters",
        "HKU",
        "HKCR",
        "HKPD",
        "HKPT",
};

} // namespace

std::span<const char *const> builtin_keys()
{
	return builtin_key_list;
}

} // namespace korvi::registry

namespace {

struct builtin_value {
	const char *path;
	const char *name;
	uint32_t type;
	const char *string;
	uint32_t dw;
};

constexpr builtin_value builtin_values[] = {
        {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports", "Korvi Printer Port", REG_SZ, "", 0},
        {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Printers", "DefaultSpoolDirectory", REG_SZ,
         "C:\\Windows\\System32\\Spool\\Printers", 0},
        {"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Eventlog", "DisplayName", REG_SZ, "Event Log", 0},
        {"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Eventlog", "ErrorControl", REG_DWORD, nullptr, 1},
};

bool value_missing(struct db_context *db, HPOOL_CTX *mem_ctx, const builtin_value &row, struct regval_ctr **pctr)
{
	struct regval_ctr *values = nullptr;
	if (!W_ERROR_IS_OK(regval_ctr_init(mem_ctx, &values))) {
		return true;
	}
	fetch_values_internal(db, row.path, values);
	*pctr = values;
	return !regval_ctr_value_exists(values, row.name);
}

WERROR init_registry_data_action(struct db_context *db)
{
	for (const char *key : korvi::registry::builtin_keys()) {
		if (!key_exists(db, key)) {
			WERROR werr = init_registry_key_internal(db, key);
			W_ERROR_NOT_OK_RETURN(werr);
		}
	}
	for (const builtin_value &row : builtin_values) {
		frame f;
		if (f.ctx == nullptr) {
			return WERR_NOMEM;
		}
		struct regval_ctr *values = nullptr;
		if (!value_missing(db, f.ctx, row, &values)) {
			continue;
		}
		if (values == nullptr) {
			return WERR_NOMEM;
		}
		int ret;
		if (row.type == REG_SZ) {
			ret = regval_ctr_addvalue_sz(values, row.name, row.string);
		} else if (row.type == REG_DWORD) {
			uint8_t dw[4];
			put_u32(dw, row.dw);
			ret = regval_ctr_addvalue(values, row.name, REG_DWORD, dw, sizeof(dw));
		} else {
			DEBUG(0, ("regdb_ctr_add_value: invalid value type in registry values [%d]\n", (int)row.type));
			continue;
		}
		if (ret <= 0) {
			return WERR_NOMEM;
		}
		WERROR werr = ntstatus_to_werror(store_values_internal(db, row.path, values));
		W_ERROR_NOT_OK_RETURN(werr);
	}
	return WERR_OK;
}

} // namespace

WERROR init_registry_data(void) noexcept
{
	if (regdb == nullptr) {
		return WERR_INVALID_PARAM;
	}
	bool complete = true;
	for (const char *key : korvi::registry::builtin_keys()) {
		if (!key_exists(regdb, key)) {
			complete = false;
			break;
		}
	}
	for (const builtin_value &row : builtin_values) {
		if (!complete) {
			break;
		}
		frame f;
		struct regval_ctr *values = nullptr;
		if (f.ctx == nullptr || value_missing(regdb, f.ctx, row, &values)) {
			complete = false;
		}
	}
	if (complete) {
		return WERR_OK;
	}
	return trans_do_werr(regdb, [&]() { return init_registry_data_action(regdb); });
}

int regdb_fetch_keys(const char *key, struct regsubkey_ctr *ctr) noexcept
{
	if (regdb == nullptr || ctr == nullptr || !korvi::registry::path_in_hive(key)) {
		return -1;
	}
	WERROR werr = fetch_keys_internal(regdb, key, ctr);
	return W_ERROR_IS_OK(werr) ? (int)regsubkey_ctr_numkeys(ctr) : -1;
}

int regdb_fetch_values(const char *key, struct regval_ctr *values) noexcept
{
	if (regdb == nullptr || values == nullptr || !korvi::registry::path_in_hive(key)) {
		return -1;
	}
	return fetch_values_internal(regdb, key, values);
}

bool regdb_store_keys(const char *key, struct regsubkey_ctr *ctr) noexcept
{
	if (regdb == nullptr || ctr == nullptr || !korvi::registry::path_in_hive(key)) {
		return false;
	}
	for (uint32_t i = 0; i < ctr->num_subkeys; i++) {
		if (!korvi::registry::valid_subkey_name(ctr->subkeys[i])) {
			return false;
		}
	}
	if (!key_exists(regdb, key)) {
		return false;
	}
	frame f;
	struct regsubkey_ctr *old = nullptr;
	if (f.ctx == nullptr || !W_ERROR_IS_OK(regsubkey_ctr_init(f.ctx, &old))) {
		DEBUG(0, ("regdb_store_keys: hpool() failure!\n"));
		return false;
	}
	WERROR werr = fetch_keys_internal(regdb, key, old);
	if (!W_ERROR_IS_OK(werr) && !W_ERROR_EQUAL(werr, WERR_NOT_FOUND)) {
		return false;
	}
	uint32_t num = ctr->num_subkeys;
	if (num != 0 && num == old->num_subkeys) {
		bool equal = true;
		for (uint32_t i = 0; i < num && equal; i++) {
			equal = strcmp(ctr->subkeys[i], old->subkeys[i]) == 0;
		}
		if (equal) {
			return true;
		}
	}
	werr = trans_do_werr(regdb, [&]() {
		struct regsubkey_ctr *current = nullptr;
		WERROR w = regsubkey_ctr_init(f.ctx, &current);
		W_ERROR_NOT_OK_RETURN(w);
		w = fetch_keys_internal(regdb, key, current);
		if (!W_ERROR_IS_OK(w) && !W_ERROR_EQUAL(w, WERR_NOT_FOUND)) {
			return w;
		}
		for (uint32_t i = 0; i < current->num_subkeys; i++) {
			const char *name = current->subkeys[i];
			// a look-up that ran out of memory is no name dropped: the
			// key's values would go with it
			bool kept = false;
			w = korvi::registry::subkey_listed(ctr, name, &kept);
			W_ERROR_NOT_OK_RETURN(w);
			if (kept) {
				continue;
			}
			char *path = child_path(f.ctx, key, name);
			if (path == nullptr) {
				return WERR_NOMEM;
			}
			w = delete_key_lists(regdb, path);
			W_ERROR_NOT_OK_RETURN(w);
		}
		w = store_keys_internal2(regdb, key, ctr);
		if (!W_ERROR_IS_OK(w)) {
			DEBUG(0, ("regdb_store_keys: Failed to store new subkey list for parent [%s]: %s\n", key,
			          win_errstr(w)));
			return w;
		}
		for (uint32_t i = 0; i < ctr->num_subkeys; i++) {
			w = store_subkey_list(regdb, key, ctr->subkeys[i]);
			W_ERROR_NOT_OK_RETURN(w);
		}
		ctr->seqnum = dbwrap_get_seqnum(regdb);
		return WERR_OK;
	});
	return W_ERROR_IS_OK(werr);
}

WERROR regdb_create_subkey(const char *key, const char *subkey) noexcept
{
	if (regdb == nullptr || !korvi::registry::path_in_hive(key) || !korvi::registry::valid_subkey_name(subkey)) {
		return WERR_INVALID_PARAM;
	}
	return create_subkey_internal(regdb, key, subkey);
}

WERROR regdb_delete_subkey(const char *key, const char *subkey, bool lazy) noexcept
{
	if (regdb == nullptr || !korvi::registry::path_in_hive(key) || !korvi::registry::valid_subkey_name(subkey)) {
		return WERR_INVALID_PARAM;
	}
	// A look-up that ran out of memory is no missing key: the deletion
	// would answer success with the key left in place.
	WERROR werr = key_state(regdb, key);
	if (!W_ERROR_IS_OK(werr)) {
		return W_ERROR_EQUAL(werr, WERR_NOMEM) ? werr : WERR_NOT_FOUND;
	}
	frame f;
	char *path = f.ctx == nullptr ? nullptr : child_path(f.ctx, key, subkey);
	if (path == nullptr) {
		return WERR_NOMEM;
	}
	werr = key_state(regdb, path);
	if (!W_ERROR_IS_OK(werr)) {
		return W_ERROR_EQUAL(werr, WERR_NOMEM) ? werr : WERR_OK;
	}
	return trans_do_werr(regdb, [&]() {
		WERROR w = delete_key_lists(regdb, path);
		W_ERROR_NOT_OK_RETURN(w);
		if (lazy) {
			return WERR_OK;
		}
		struct regsubkey_ctr *subkeys = nullptr;
		w = regsubkey_ctr_init(f.ctx, &subkeys);
		W_ERROR_NOT_OK_RETURN(w);
		w = fetch_keys_internal(regdb, key, subkeys);
		W_ERROR_NOT_OK_RETURN(w);
		w = regsubkey_ctr_delkey(subkeys, subkey);
		W_ERROR_NOT_OK_RETURN(w);
		w = store_keys_internal2(regdb, key, subkeys);
		if (!W_ERROR_IS_OK(w)) {
			DEBUG(0, (__location__ " failed to store new subkey_list for parent key %s: %s\n", key,
			          win_errstr(w)));
		}
		return w;
	});
}

bool regdb_store_values(const char *key, struct regval_ctr *values) noexcept
{
	if (regdb == nullptr || values == nullptr || !korvi::registry::path_in_hive(key)) {
		return false;
	}
	struct state {
		const char *key;
		struct regval_ctr *values;
	} st{key, values};
	WERROR werr = trans_do(
	        regdb,
	        [](struct db_context *db, void *p) {
		        auto *s = static_cast<state *>(p);
		        return store_values_internal(db, s->key, s->values);
	        },
	        &st);
	return W_ERROR_IS_OK(werr);
}

WERROR regdb_get_secdesc(HPOOL_CTX *mem_ctx, const char *key, struct security_descriptor **psecdesc) noexcept
{
	if (regdb == nullptr || psecdesc == nullptr || !korvi::registry::path_in_hive(key)) {
		return WERR_INVALID_PARAM;
	}
	DEBUG(10, ("regdb_get_secdesc: Getting secdesc of key [%s]\n", key));
	if (!key_exists(regdb, key)) {
		return WERR_BADFILE;
	}
	frame f;
	char *recordkey = f.ctx == nullptr ? nullptr : prefixed_key(f.ctx, secdesc_prefix, key);
	if (recordkey == nullptr) {
		return WERR_NOMEM;
	}
	bool ok = true;
	KVF_DATA data = fetch_record(regdb, f.ctx, recordkey, &ok);
	if (!ok) {
		return WERR_NOMEM;
	}
	if (data.dptr == nullptr) {
		return WERR_BADFILE;
	}
	NTSTATUS status = unmarshall_sec_desc(mem_ctx, data.dptr, data.dsize, psecdesc);
	if (NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY)) {
		return WERR_NOMEM;
	}
	return NT_STATUS_IS_OK(status) ? WERR_OK : WERR_REG_CORRUPT;
}

WERROR regdb_set_secdesc(const char *key, struct security_descriptor *secdesc) noexcept
{
	if (regdb == nullptr || !korvi::registry::path_in_hive(key)) {
		return WERR_INVALID_PARAM;
	}
	if (!key_exists(regdb, key)) {
		return WERR_BADFILE;
	}
	frame f;
	char *recordkey = f.ctx == nullptr ? nullptr : prefixed_key(f.ctx, secdesc_prefix, key);
	if (recordkey == nullptr) {
		return WERR_NOMEM;
	}
	return trans_do_werr(regdb, [&]() {
		if (secdesc == nullptr) {
			return ntstatus_to_werror(dbwrap_delete_bystring(regdb, recordkey));
		}
		uint8_t *data = nullptr;
		size_t len = 0;
		NTSTATUS status = marshall_sec_desc(f.ctx, secdesc, &data, &len);
		if (NT_STATUS_IS_OK(status)) {
			status = dbwrap_store_bystring(regdb, recordkey, make_kvf_data(data, len), 0);
		}
		return ntstatus_to_werror(status);
	});
}

bool regdb_subkeys_need_update(struct regsubkey_ctr *subkeys) noexcept
{
	return regdb_get_seqnum() != regsubkey_ctr_get_seqnum(subkeys);
}

bool regdb_values_need_update(struct regval_ctr *values) noexcept
{
	return regdb_get_seqnum() != regval_ctr_get_seqnum(values);
}
