// A dictionary of allocator objects on the in-memory database: each value
// is the address of an object that hangs below the database.
#include <string.h>

#include <korvi/dbwrap.h>
#include <korvi/hpool_dict.h>
#include <korvi/kvf_util.h>

struct hpool_dict {
	struct db_context *db;
};

namespace {

KVF_DATA blob_key(DATA_BLOB key)
{
	KVF_DATA k = {key.data, key.length};
	return k;
}

// The object a record names, or NULL for a value that is not one.
void *record_object(KVF_DATA value)
{
	void *obj = nullptr;
	if (value.dsize != sizeof(obj)) {
		return nullptr;
	}
	memcpy(&obj, value.dptr, sizeof(obj));
	return obj;
}

struct traverse_state {
	hpool_dict_traverse_fn fn;
	void *private_data;
	bool stopped;
};

int traverse_fn(struct db_record *rec, void *private_data)
{
	auto *state = (struct traverse_state *)private_data;
	KVF_DATA value = dbwrap_record_get_value(rec);
	if (value.dsize != sizeof(void *)) {
		state->stopped = true;
		return -1;
	}
	KVF_DATA key = dbwrap_record_get_key(rec);
	if (state->fn(data_blob_const(key.dptr, key.dsize), record_object(value), state->private_data) != 0) {
		state->stopped = true;
		return -1;
	}
	return 0;
}

} // namespace

struct hpool_dict *hpool_dict_init(HPOOL_CTX *mem_ctx) noexcept
{
	auto *result = (struct hpool_dict *)hpool_named_const(mem_ctx, sizeof(struct hpool_dict), "struct hpool_dict");
	if (result == nullptr) {
		return nullptr;
	}
	result->db = db_open_rbt(result);
	if (result->db == nullptr) {
		hpool_free(result);
		return nullptr;
	}
	return result;
}

bool hpool_dict_set(struct hpool_dict *dict, DATA_BLOB key, void *pvalue) noexcept
{
	void **pobj = (void **)pvalue;
	void *obj = *pobj;
	// The record hangs on the dictionary until it is freed below: a stack
	// frame would end the process when memory runs out.
	struct db_record *rec = dbwrap_fetch_locked(dict->db, dict, blob_key(key));
	if (rec == nullptr) {
		return false;
	}
	NTSTATUS status = NT_STATUS_OK;
	KVF_DATA value = dbwrap_record_get_value(rec);
	void *old = nullptr;
	if (value.dsize != 0) {
		old = record_object(value);
		if (old == nullptr) {
			hpool_free(rec);
			return false;
		}
		if (old == obj) {
			// Stored again: it is already ours.
			*pobj = nullptr;
			hpool_free(rec);
			return true;
		}
	}
	// The old object is freed only once the new one is out of it and
	// stored: the new one may hang under the old, and a store that fails
	// must leave the record naming a live object.
	if (obj != nullptr) {
		void *old_parent = hpool_parent(obj);
		hpool_steal(dict->db, obj);
		status = dbwrap_record_store(rec, make_kvf_data(&obj, sizeof(obj)), 0);
		if (NT_STATUS_IS_OK(status)) {
			*pobj = nullptr;
		} else {
			// Not stored: the object goes back to its owner.
			hpool_steal(old_parent, obj);
		}
	} else if (old != nullptr) {
		status = dbwrap_record_delete(rec);
	}
	if (old != nullptr && NT_STATUS_IS_OK(status)) {
		hpool_free(old);
	}
	hpool_free(rec);
	return NT_STATUS_IS_OK(status);
}

void *hpool_dict_fetch(struct hpool_dict *dict, DATA_BLOB key, HPOOL_CTX *mem_ctx) noexcept
{
	struct db_record *rec = dbwrap_fetch_locked(dict->db, dict, blob_key(key));
	if (rec == nullptr) {
		return nullptr;
	}
	void *obj = record_object(dbwrap_record_get_value(rec));
	if (obj != nullptr && mem_ctx != nullptr) {
		if (!NT_STATUS_IS_OK(dbwrap_record_delete(rec))) {
			obj = nullptr;
		} else {
			hpool_steal(mem_ctx, obj);
		}
	}
	hpool_free(rec);
	return obj;
}

int hpool_dict_traverse(struct hpool_dict *dict, hpool_dict_traverse_fn fn, void *private_data) noexcept
{
	struct traverse_state state = {fn, private_data, false};
	int count = 0;
	NTSTATUS status = dbwrap_traverse(dict->db, traverse_fn, &state, &count);
	if (!NT_STATUS_IS_OK(status) || state.stopped) {
		return -1;
	}
	return count;
}
