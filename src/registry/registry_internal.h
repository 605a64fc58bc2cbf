// What the registry's files share beyond the public header: the container
// layouts and the database's internals that the API and the tests reach.
#pragma once

#include <span>

#include <string.h>

#include <korvi/dbwrap.h>
#include <korvi/registry.h>
#include <korvi/util_string.h>

#include "hpool/hpool_internal.h"

// Names in insertion order; name_index maps the upper-cased name (string key
// with its NUL) to its position, a 4-byte host-order integer.
struct regsubkey_ctr {
	uint32_t num_subkeys;
	char **subkeys;
	struct db_context *subkeys_hash;
	int seqnum;
};

// Values in insertion order, each a chunk of its own under the array.
struct regval_ctr {
	uint32_t num_values;
	struct regval_blob **values;
	int seqnum;
};

namespace korvi::registry {

// A value's name as its array holds it: a caller may write into the public
// array of a value it was handed, to its last byte with no NUL, so every
// read stays within the array (the name is cut to 255 bytes when stored).
inline size_t value_name_len(const struct regval_blob *v) noexcept
{
	return strnlen(v->valuename, sizeof(v->valuename) - 1);
}
inline bool value_name_is(const struct regval_blob *v, const char *name) noexcept
{
	char own[sizeof(v->valuename)];
	const size_t n = value_name_len(v);
	memcpy(own, v->valuename, n);
	own[n] = '\0';
	return strequal(own, name);
}

// A temporary context freed at scope end; ctx is null when memory ran out.
struct frame {
	HPOOL_CTX *ctx = korvi::hpool::try_stackframe(__location__);
	frame() = default;
	frame(const frame &) = delete;
	frame &operator=(const frame &) = delete;
	~frame() { hpool_free(ctx); }
};

// A subkey name the database can store and read back: non-empty, no
// backslash, shorter than 256 bytes with its terminator.
bool valid_subkey_name(const char *name);

// Whether ctr lists keyname (*has), as regsubkey_ctr_key_exists tells it;
// WERR_NOMEM when memory ran out before that could be told (the exported
// call answers "not listed" then).
WERROR subkey_listed(struct regsubkey_ctr *ctr, const char *keyname, bool *has) noexcept;
// The path (after any leading backslashes) starts with a hive name.
bool path_in_hive(const char *path);

// The record readers, bounded by the record: a subkey list's shape (the
// existence test of a key), its names into ctr (invalid names skipped), and
// a values record into ctr (a short record keeps the values it holds).
bool subkey_list_valid(const uint8_t *data, size_t len, const char *path);
WERROR parse_subkey_list(struct regsubkey_ctr *ctr, const uint8_t *data, size_t len, const char *key);
void unpack_values(struct regval_ctr *ctr, const uint8_t *data, size_t len, const char *key);
// The values of a values record as unpack_values takes them, in stored
// order, repeats of a name included: fn(name, type, data, size) for each
// (data NULL when size is 0); false as soon as fn returns false.
bool walk_values(const uint8_t *data, size_t len, const char *key,
                 bool (*fn)(const char *name, uint32_t type, const uint8_t *data, uint32_t size, void *private_data),
                 void *private_data);

// The keys init_registry_data() creates, in the order it creates them.
std::span<const char *const> builtin_keys();

// Every value of key, from one look at the store: reg_enumvalue() asks the
// store whether the key's values are current at each index, one read of
// the file each. Names and values (in the key's order, both arrays ending
// in NULL) under one new chunk of mem_ctx, *names; nothing set on failure.
WERROR enum_values(HPOOL_CTX *mem_ctx, struct registry_key *key, uint32_t *num, char ***names,
                   struct registry_value ***vals) noexcept;

// The names of key's subkeys from one look at the store, as enum_values
// has its values (reg_enumkey() looks at each index).
WERROR enum_keys(HPOOL_CTX *mem_ctx, struct registry_key *key, uint32_t *num, char ***names) noexcept;

// False when no hook was added for a key below keyname's, so that
// reghook_cache_find gives every key below it what it gives keyname. True
// whenever that cannot be told (no memory to form the path).
bool hooks_below(const char *keyname) noexcept;

// The names of key's subkeys as enum_keys gives them, without copies: the
// key's own cache, valid until the key or the store changes.
WERROR subkey_names(struct registry_key *key, uint32_t *num, char *const **names) noexcept;

// The process-wide handle (NULL while closed) and its reference count.
// Inside a transaction begun with regdb_transaction_start, a subkey list
// that creations grew may be held in memory until the commit: a record
// read through the handle then is the list as it was before them.
struct db_context *regdb_handle();
int regdb_refcount();

// Holds the store's read lock over every record until read_all_end, for a
// caller about to read many keys: they then come from one state of the
// store and each read takes no lock of its own. Writes fail meanwhile.
// False when nothing is held (the store is closed, already held here, a
// subkey list is held in memory by the caller's transaction, or the lock
// could not be had): the reads then lock one by one, as always.
bool read_all_begin() noexcept;
void read_all_end() noexcept;
bool read_all_held() noexcept;

// For a reader holding that lock, the two records that opening a key and
// listing its values read, looked at in place (no copy, no container).
// path is the key's normalised path (normalize_reg_path). locked_key_exists:
// WERR_OK when the key exists as regdb_fetch_keys judges it, else
// WERR_NOT_FOUND. locked_values: fn gets the key's values record, or
// (NULL, 0) when it has none or it cannot be read, as regdb_fetch_values
// takes it; the bytes live during the call only. WERR_NOMEM when memory ran
// out, WERR_INVALID_PARAM when the lock is not held.
WERROR locked_key_exists(const char *path) noexcept;
WERROR locked_values(const char *path, void (*fn)(const uint8_t *data, size_t len, void *private_data),
                     void *private_data) noexcept;

// The text of REG_SZ data as pull_reg_sz() gives it, converted without a
// marshalling context: *s NULL when the data has no text form. False only
// when memory ran out.
bool reg_sz_text(HPOOL_CTX *mem_ctx, const uint8_t *data, size_t len, char **s) noexcept;
// The same for a caller that asked unix_charset_utf8() once for many
// values: ASCII text is then copied rather than converted.
bool reg_sz_text(HPOOL_CTX *mem_ctx, const uint8_t *data, size_t len, char **s, bool unix_utf8) noexcept;
// The unix charset is UTF-8, through the handle every conversion takes.
bool unix_charset_utf8() noexcept;
// pull_reg_multi_sz(), false only when memory ran out: *a NULL when the
// data does not decode.
bool reg_multi_sz_list(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, const char ***a) noexcept;

} // namespace korvi::registry
