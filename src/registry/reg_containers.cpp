// The subkey and value containers through which keys and back-ends trade
// names and values, and the key-path utilities.
#include <string.h>

#include <korvi/debug.h>
#include <korvi/kvf_util.h>
#include <korvi/platform_string.h>
#include <korvi/registry.h>
#include <korvi/status.h>
#include <korvi/util_string.h>

#include "os/assert.h"
#include "registry/registry_internal.h"
#include "os/narrow.h"

namespace {

// Holds a key's subkey names and its values in two pool-allocated containers, and cuts and
// normalises key paths. Subkey names sit in an ordered array beside an index from the upper-cased
// name to the array position, so lookups ignore case; adding and deleting must change array and
// index together. Values have no index: they are searched in order, and adding one replaces the
// value of the same name. Names, values and index are pool children of their container and are
// freed with it. A container has to come from its init function before it is filled.
WERROR index_key(struct regsubkey_ctr *ctr, const char *keyname, uint32_t idx)
{
	NTSTATUS status = dbwrap_store_bystring_upper(ctr->subkeys_hash, keyname, make_kvf_data(&idx, sizeof(idx)),
	                                              KVF_STORE_REPLACE);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("error hashing new key '%s' in container: %s\n", keyname, nt_errstr(status)));
	}
	return ntstatus_to_werror(status);
}

// The stored position of the name: WERR_NOT_FOUND when absent,
// WERR_INVALID_DATATYPE for an entry that is no position.
WERROR key_index(struct regsubkey_ctr *ctr, const char *keyname, uint32_t *idx)
{
	KVF_DATA data = {nullptr, 0};
	NTSTATUS status = dbwrap_fetch_bystring_upper(ctr->subkeys_hash, ctr, keyname, &data);
	if (!NT_STATUS_IS_OK(status)) {
		// Apart from a lack of memory, every fetch error reads as an absent name.
		return NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY) ? WERR_NOMEM : WERR_NOT_FOUND;
	}
	WERROR werr = WERR_OK;
	// The size is checked before the copy, so a record of another length cannot overrun or half
	// fill *idx.
	if (data.dsize != sizeof(*idx)) {
		werr = WERR_INVALID_DATATYPE;
	} else {
		memcpy(idx, data.dptr, sizeof(*idx));
	}
	// The fetched copy hangs on the container and would pile up there with each lookup.
	hpool_free(data.dptr);
	return werr;
}

// Removes the slot at idx, keeping the order of the later values.
void remove_value_at(struct regval_ctr *ctr, uint32_t idx)
{
	KORVI_ASSERT(idx < ctr->num_values);
	hpool_free(ctr->values[idx]);
	ctr->num_values--;
	// The count has already dropped. Removing slot 1 of 5 leaves 4 and moves the 3 pointers behind
	// it; removing slot 4 moves nothing.
	if (idx < ctr->num_values) {
		memmove(&ctr->values[idx], &ctr->values[idx + 1], sizeof(ctr->values[0]) * (ctr->num_values - idx));
	}
}

} // namespace

WERROR regsubkey_ctr_init(HPOOL_CTX *mem_ctx, struct regsubkey_ctr **ctr) noexcept
{
	if (ctr == nullptr) {
		return WERR_INVALID_PARAM;
	}
	auto *c = hpool_zero(mem_ctx, struct regsubkey_ctr);
	if (c == nullptr) {
		return WERR_NOMEM;
	}
	// The index is a child of the container, so freeing the container releases both.
	c->subkeys_hash = db_open_rbt(c);
	if (c->subkeys_hash == nullptr) {
		hpool_free(c);
		return WERR_NOMEM;
	}
	*ctr = c;
	return WERR_OK;
}

WERROR regsubkey_ctr_reinit(struct regsubkey_ctr *ctr) noexcept
{
	if (ctr == nullptr) {
		return WERR_INVALID_PARAM;
	}
	// The new index is opened before anything is freed, so a failure leaves the container as it
	// was.
	struct db_context *fresh = db_open_rbt(ctr);
	if (fresh == nullptr) {
		return WERR_NOMEM;
	}
	hpool_free(ctr->subkeys_hash);
	ctr->subkeys_hash = fresh;
	// Each name was allocated under the array and is freed with it.
	hpool_free(ctr->subkeys);
	ctr->subkeys = nullptr;
	ctr->num_subkeys = 0;
	ctr->seqnum = 0;
	return WERR_OK;
}

WERROR regsubkey_ctr_addkey(struct regsubkey_ctr *ctr, const char *keyname) noexcept
{
	if (ctr == nullptr) {
		return WERR_INVALID_PARAM;
	}
	if (keyname == nullptr) {
		return WERR_OK;
	}
	if (ctr->num_subkeys > 0) {
		// Out of memory must not read as "absent": that would list the
		// name twice.
		uint32_t idx = 0;
		WERROR werr = key_index(ctr, keyname, &idx);
		// A name already present ends here with WERR_OK and keeps its first spelling: adding PRINT
		// after Print changes nothing. So does an index entry that holds no valid position.
		if (!W_ERROR_EQUAL(werr, WERR_NOT_FOUND)) {
			return W_ERROR_EQUAL(werr, WERR_NOMEM) ? werr : WERR_OK;
		}
	}
	// Widened before the addition, so the sum is not computed in 32 bits.
	char **grown = hpool_realloc(ctr, ctr->subkeys, char *, size_t(ctr->num_subkeys) + 1);
	if (grown == nullptr) {
		return WERR_NOMEM;
	}
	// Stored at once, because the old array may have moved. If a later step fails, the spare slot
	// does no harm, as num_subkeys does not count it.
	ctr->subkeys = grown;
	char *copy = hpool_strdup(ctr->subkeys, keyname);
	if (copy == nullptr) {
		return WERR_NOMEM;
	}
	// Indexed before the name is counted. If this fails, dropping the copy is enough to undo the
	// call.
	WERROR werr = index_key(ctr, keyname, ctr->num_subkeys);
	if (!W_ERROR_IS_OK(werr)) {
		hpool_free(copy);
		return werr;
	}
	ctr->subkeys[ctr->num_subkeys] = copy;
	ctr->num_subkeys++;
	return WERR_OK;
}

WERROR regsubkey_ctr_delkey(struct regsubkey_ctr *ctr, const char *keyname) noexcept
{
	if (ctr == nullptr || keyname == nullptr) {
		return WERR_INVALID_PARAM;
	}
	uint32_t idx = 0;
	WERROR werr = key_index(ctr, keyname, &idx);
	if (!W_ERROR_IS_OK(werr)) {
		return werr;
	}
	// The index can be stale after a deletion that failed halfway, so the position is checked
	// before it is used.
	if (idx >= ctr->num_subkeys) {
		return WERR_INVALID_DATATYPE;
	}
	// Taken out of the index first: if that fails, the array is still whole. After this block
	// keyname is no longer read, so it may be the stored string that is freed next.
	NTSTATUS status = dbwrap_delete_bystring_upper(ctr->subkeys_hash, keyname);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("error unhashing key '%s' in container: %s\n", keyname, nt_errstr(status)));
		return ntstatus_to_werror(status);
	}
	hpool_free(ctr->subkeys[idx]);
	ctr->num_subkeys--;
	// Every later name moves down one slot and gets its new position indexed. Deleting B from A,
	// B, C, D stores C at 1 and D at 2. Without the re-indexing, a later delete of C would hit the
	// wrong slot.
	for (uint32_t i = idx; i < ctr->num_subkeys; i++) {
		ctr->subkeys[i] = ctr->subkeys[i + 1];
		werr = index_key(ctr, ctr->subkeys[i], i);
		if (!W_ERROR_IS_OK(werr)) {
			// The names stay in order; only the rest of the index is stale.
			for (uint32_t j = i + 1; j < ctr->num_subkeys; j++) {
				ctr->subkeys[j] = ctr->subkeys[j + 1];
			}
			return werr;
		}
	}
	return WERR_OK;
}

namespace korvi::registry {

// Unlike regsubkey_ctr_key_exists, this reports a lack of memory. regdb_store_keys needs the
// difference, as it deletes the records of names that are not listed. The pointer has must not be
// null.
WERROR subkey_listed(struct regsubkey_ctr *ctr, const char *keyname, bool *has) noexcept
{
	*has = false;
	if (ctr == nullptr || keyname == nullptr || ctr->num_subkeys == 0) {
		return WERR_OK;
	}
	uint32_t idx = 0;
	WERROR werr = key_index(ctr, keyname, &idx);
	if (W_ERROR_EQUAL(werr, WERR_NOMEM)) {
		return werr;
	}
	*has = W_ERROR_IS_OK(werr);
	return WERR_OK;
}

} // namespace korvi::registry

// False can also mean that memory ran out during the lookup.
bool regsubkey_ctr_key_exists(struct regsubkey_ctr *ctr, const char *keyname) noexcept
{
	if (ctr == nullptr || keyname == nullptr || ctr->num_subkeys == 0) {
		return false;
	}
	uint32_t idx = 0;
	return W_ERROR_IS_OK(key_index(ctr, keyname, &idx));
}

uint32_t regsubkey_ctr_numkeys(struct regsubkey_ctr *ctr) noexcept
{
	return ctr == nullptr ? 0 : ctr->num_subkeys;
}

// The string still belongs to the container and is gone once the name is deleted or the container
// is reinitialised.
char *regsubkey_ctr_specific_key(struct regsubkey_ctr *ctr, uint32_t key_index) noexcept
{
	if (ctr == nullptr || key_index >= ctr->num_subkeys) {
		return nullptr;
	}
	return ctr->subkeys[key_index];
}

WERROR regsubkey_ctr_set_seqnum(struct regsubkey_ctr *ctr, int seqnum) noexcept
{
	if (ctr == nullptr) {
		return WERR_INVALID_PARAM;
	}
	ctr->seqnum = seqnum;
	return WERR_OK;
}

int regsubkey_ctr_get_seqnum(struct regsubkey_ctr *ctr) noexcept
{
	return ctr == nullptr ? -1 : ctr->seqnum;
}

WERROR regval_ctr_init(HPOOL_CTX *mem_ctx, struct regval_ctr **ctr) noexcept
{
	if (ctr == nullptr) {
		return WERR_INVALID_PARAM;
	}
	auto *c = hpool_zero(mem_ctx, struct regval_ctr);
	if (c == nullptr) {
		return WERR_NOMEM;
	}
	*ctr = c;
	return WERR_OK;
}

uint32_t regval_ctr_numvals(struct regval_ctr *ctr) noexcept
{
	return ctr == nullptr ? 0 : ctr->num_values;
}

struct regval_blob *regval_ctr_specific_value(struct regval_ctr *ctr, uint32_t idx) noexcept
{
	if (ctr == nullptr || idx >= ctr->num_values) {
		return nullptr;
	}
	return ctr->values[idx];
}

// Goes through the values in order and returns the container's own blob, which a later add of the
// same name frees.
struct regval_blob *regval_ctr_getvalue(struct regval_ctr *ctr, const char *name) noexcept
{
	if (ctr == nullptr || name == nullptr) {
		return nullptr;
	}
	for (uint32_t i = 0; i < ctr->num_values; i++) {
		if (korvi::registry::value_name_is(ctr->values[i], name)) {
			return ctr->values[i];
		}
	}
	return nullptr;
}

struct regval_blob *regval_ctr_value_byname(struct regval_ctr *ctr, const char *value) noexcept
{
	return regval_ctr_getvalue(ctr, value);
}

bool regval_ctr_value_exists(struct regval_ctr *ctr, const char *value) noexcept
{
	return regval_ctr_getvalue(ctr, value) != nullptr;
}

// Builds a value that owns copies of its name and data. Null stands for a negative size, a size
// without data, or a lack of memory.
struct regval_blob *regval_compose(HPOOL_CTX *mem_ctx, const char *name, uint32_t type, const uint8_t *data_p,
                                   int size) noexcept
{
	if (size < 0 || (size > 0 && data_p == nullptr)) {
		return nullptr;
	}
	auto *v = hpool_zero(mem_ctx, struct regval_blob);
	if (v == nullptr) {
		return nullptr;
	}
	if (name != nullptr) {
		// A name too long for the array is cut to leave room for the NUL.
		size_t n = strnlen(name, sizeof(v->valuename) - 1);
		memcpy(v->valuename, name, n);
		v->valuename[n] = '\0';
	}
	v->type = type;
	if (size > 0) {
		// The data is a child of the value and is freed with it.
		v->data_p = (uint8_t *)hpool_memdup(v, data_p, (size_t)size);
		if (v->data_p == nullptr) {
			hpool_free(v);
			return nullptr;
		}
	}
	v->size = (uint32_t)size;
	return v;
}

// Returns the number of values after the call. Replacing a value in a container of three deletes
// the old one, appends the new one at the end and returns 3, so a replaced value loses its place
// in the order.
int regval_ctr_addvalue(struct regval_ctr *ctr, const char *name, uint32_t type, const uint8_t *data_p,
                        int size) noexcept
{
	if (ctr == nullptr) {
		return 0;
	}
	if (name == nullptr) {
		return (int)ctr->num_values;
	}
	// A failure empties the container, so that 0 always means failure and
	// no half-changed container survives it.
	auto fail = [ctr]() {
		// The values were moved under the array, so this frees them too.
		hpool_free(ctr->values);
		ctr->values = nullptr;
		ctr->num_values = 0;
		return 0;
	};
	// The new value is made before the old one of that name goes: the name
	// and the data may be the old value's own.
	struct regval_blob *v = regval_compose(ctr, name, type, data_p, size);
	if (v == nullptr) {
		return fail();
	}
	// name is read only until the match is freed.
	regval_ctr_delvalue(ctr, name);
	struct regval_blob **grown = hpool_realloc(ctr, ctr->values, struct regval_blob *, size_t(ctr->num_values) + 1);
	if (grown == nullptr) {
		// Still a child of the container at this point, so fail() would not release it.
		hpool_free(v);
		return fail();
	}
	ctr->values = grown;
	// Moves the value from the container to the array, so that freeing the array takes it along.
	ctr->values[ctr->num_values++] = hpool_steal(ctr->values, v);
	return (int)ctr->num_values;
}

// A failed conversion gives -1 and a failed add 0, so callers have to test for a result of 0 or
// less.
int regval_ctr_addvalue_sz(struct regval_ctr *ctr, const char *name, const char *data) noexcept
{
	DATA_BLOB blob;
	if (!push_reg_sz(ctr, &blob, data)) {
		return -1;
	}
	int size = 0;
	if (!korvi::narrow_to(blob.length, &size)) {
		data_blob_free(&blob);
		return -1;
	}
	int ret = regval_ctr_addvalue(ctr, name, REG_SZ, blob.data, size);
	// The value holds its own copy of the bytes by now.
	data_blob_free(&blob);
	return ret;
}

// Same steps and same results as regval_ctr_addvalue_sz, for a list of strings.
int regval_ctr_addvalue_multi_sz(struct regval_ctr *ctr, const char *name, const char **data) noexcept
{
	DATA_BLOB blob;
	if (!push_reg_multi_sz(ctr, &blob, data)) {
		return -1;
	}
	int size = 0;
	if (!korvi::narrow_to(blob.length, &size)) {
		data_blob_free(&blob);
		return -1;
	}
	int ret = regval_ctr_addvalue(ctr, name, REG_MULTI_SZ, blob.data, size);
	data_blob_free(&blob);
	return ret;
}

int regval_ctr_copyvalue(struct regval_ctr *ctr, struct regval_blob *val) noexcept
{
	// A value past what the container takes is not copied, as one that
	// cannot be is not.
	int size = 0;
	if (val != nullptr && korvi::narrow_to(val->size, &size)) {
		// a caller's name may fill the whole array with no NUL: read it
		// within the array, as regval_compose keeps it
		char name[sizeof(val->valuename)];
		size_t n = korvi::registry::value_name_len(val);
		memcpy(name, val->valuename, n);
		name[n] = '\0';
		// The result can be ignored: a failed add empties the container, and the count returned
		// below is then 0.
		regval_ctr_addvalue(ctr, name, val->type, val->data_p, size);
	}
	return (int)regval_ctr_numvals(ctr);
}

int regval_ctr_delvalue(struct regval_ctr *ctr, const char *name) noexcept
{
	if (ctr == nullptr) {
		return 0;
	}
	if (name == nullptr) {
		return (int)ctr->num_values;
	}
	for (uint32_t i = 0; i < ctr->num_values; i++) {
		if (korvi::registry::value_name_is(ctr->values[i], name)) {
			remove_value_at(ctr, i);
			// One match is enough, since regval_ctr_addvalue removes a value before adding another
			// of its name. An absent name leaves the count unchanged.
			break;
		}
	}
	return (int)ctr->num_values;
}

WERROR regval_ctr_set_seqnum(struct regval_ctr *ctr, int seqnum) noexcept
{
	if (ctr == nullptr) {
		return WERR_INVALID_PARAM;
	}
	ctr->seqnum = seqnum;
	return WERR_OK;
}

int regval_ctr_get_seqnum(struct regval_ctr *ctr) noexcept
{
	return ctr == nullptr ? -1 : ctr->seqnum;
}

char *regval_name(struct regval_blob *val) noexcept
{
	return val == nullptr ? nullptr : val->valuename;
}

uint32_t regval_type(struct regval_blob *val) noexcept
{
	return val == nullptr ? 0 : val->type;
}

uint32_t regval_size(struct regval_blob *val) noexcept
{
	return val == nullptr ? 0 : val->size;
}

// Null for a value without data as well as for a null value. The bytes belong to the value.
uint8_t *regval_data_p(struct regval_blob *val) noexcept
{
	return val == nullptr ? nullptr : val->data_p;
}

char *normalize_reg_path(HPOOL_CTX *mem_ctx, const char *keyname) noexcept
{
	if (keyname == nullptr) {
		return nullptr;
	}
	while (*keyname == '\\') {
		keyname++;
	}
	char *copy = hpool_strdup(mem_ctx, keyname);
	if (copy == nullptr) {
		return nullptr;
	}
	size_t len = strlen(copy);
	while (len > 0 && copy[len - 1] == '\\') {
		copy[--len] = '\0';
	}
	if (!strupper_m(copy)) {
		hpool_free(copy);
		return nullptr;
	}
	return copy;
}

namespace {

// Without a cut the whole path is the base and *rest is not written; both callers have set it to
// null beforehand.
bool split_at(char *path, char *cut, char **base, char **rest)
{
	*base = path;
	if (cut != nullptr) {
		*cut = '\0';
		*rest = cut + 1;
	}
	return true;
}

} // namespace

// Splits at the first backslash: HKLM\SOFTWARE\Korvi gives HKLM and SOFTWARE\Korvi. The path is
// cut in place, so it must be writable, and both results point into it.
bool reg_split_path(char *path, char **base, char **new_path) noexcept
{
	if (base == nullptr || new_path == nullptr) {
		return false;
	}
	*base = nullptr;
	*new_path = nullptr;
	if (path == nullptr) {
		return false;
	}
	return split_at(path, strchr(path, '\\'), base, new_path);
}

// Splits at the last backslash: HKLM\SOFTWARE\Korvi gives HKLM\SOFTWARE and Korvi. For a bare HKLM
// the key stays null, which init_registry_key_internal takes as a key without a parent.
bool reg_split_key(char *path, char **base, char **key) noexcept
{
	if (base == nullptr || key == nullptr) {
		return false;
	}
	*base = nullptr;
	*key = nullptr;
	if (path == nullptr) {
		return false;
	}
	return split_at(path, strrchr(path, '\\'), base, key);
}

char *reg_remaining_path(HPOOL_CTX *mem_ctx, const char *key) noexcept
{
	if (key == nullptr || *key == '\0') {
		return nullptr;
	}
	char *copy = hpool_strdup(mem_ctx, key);
	if (copy == nullptr) {
		return nullptr;
	}
	char *p = strchr(copy, '\\');
	// With a backslash the result points into the middle of the copy, so it cannot be freed by
	// itself and lasts as long as mem_ctx. HKLM\SOFTWARE gives SOFTWARE; a bare HKLM comes back
	// whole.
	return p == nullptr ? copy : p + 1;
}
