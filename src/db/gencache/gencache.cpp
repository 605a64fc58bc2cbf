// The timed cache over two kvf files: "gencache_notrans.kvf" takes every
// write without transaction or flush, "gencache.kvf" receives them in one
// transaction per stabilize run. The process memory cache (type 1) sits in
// front, revalidated through the sequence number of the first file.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvi/gencache.h>
#include <korvi/kvf_util.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_misc.h>
#include <korvi/util_memcache.h>
#include <korvi/util_time.h>

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_KVF
#include <korvi/debug.h>

#include "db/gencache/gencache_internal.h"
#include "hpool/hpool_internal.h"

namespace {

// Stored value (both files):
//
//   "%12u/"   the expiry in seconds since the epoch, space-padded to 12
//             digits, then '/' (13 bytes for every 32-bit time)
//   data      the caller's bytes (a string keeps its NUL), no terminator
//
// A deleted entry is expiry 0 with the data of the empty string.
constexpr const char last_stabilized_key[] = "@LAST_STABILIZED";
constexpr memcache_type gencache_ram = 1;

struct kvf_wrap *cache;
struct kvf_wrap *cache_notrans;
int cache_notrans_seqnum;
int gencache_writes;

bool is_reserved(const char *keystr)
{
	return strcmp(keystr, last_stabilized_key) == 0;
}

// The bookkeeping record lives among the entries of the fast file; every
// walk over entries skips it.
bool is_reserved_key(KVF_DATA key)
{
	return key.dsize == sizeof(last_stabilized_key) && memcmp(key.dptr, last_stabilized_key, key.dsize) == 0;
}

// Opens both files once per process into the process-wide handles, which
// no lock guards: a first use must not race another thread's. True when
// both are open.
// A persistent file that fails its check is emptied (when no other
// process holds it) rather than used; without write access it is opened
// read-only. False with nothing open when either file cannot be opened.
bool gencache_init()
{
	if (cache != nullptr) {
		return true;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	int open_flags = O_RDWR | O_CREAT;
	const char *cache_fname = cache_path("gencache.kvf");
	const char *notrans_fname = lock_path("gencache_notrans.kvf");
	if (cache_fname == nullptr || notrans_fname == nullptr) {
		hpool_free(frame);
		return false;
	}
	DEBUG(5, ("Opening cache file at %s\n", cache_fname));
	cache = kvf_wrap_open(nullptr, cache_fname, 0, KVF_INCOMPATIBLE_HASH, open_flags, 0644);
	if (cache != nullptr) {
		if (kvf_check(cache->kvf, nullptr, nullptr) != 0) {
			// A damaged file is emptied when no other process has it
			// open; a cache loses nothing that matters.
			hpool_free(cache);
			cache = kvf_wrap_open(nullptr, cache_fname, 0, KVF_INCOMPATIBLE_HASH | KVF_CLEAR_IF_FIRST,
			                      open_flags, 0644);
		}
	}
	if (cache == nullptr && errno == EACCES) {
		open_flags = O_RDONLY;
		cache = kvf_wrap_open(nullptr, cache_fname, 0, KVF_INCOMPATIBLE_HASH, open_flags, 0644);
		if (cache != nullptr) {
			DEBUG(5, ("gencache_init: Opening cache file %s read-only.\n", cache_fname));
		}
	}
	if (cache == nullptr) {
		DEBUG(5, ("Attempt to open gencache.kvf has failed.\n"));
		hpool_free(frame);
		return false;
	}
	DEBUG(5, ("Opening cache file at %s\n", notrans_fname));
	cache_notrans = kvf_wrap_open(nullptr, notrans_fname, 0,
	                              KVF_CLEAR_IF_FIRST | KVF_INCOMPATIBLE_HASH | KVF_KEEP_SEQUENCE | KVF_SKIP_SYNC |
	                                      KVF_MUTEX_LOCKING,
	                              open_flags, 0644);
	if (cache_notrans == nullptr) {
		DEBUG(5, ("Opening %s failed: %s\n", notrans_fname, strerror(errno)));
		hpool_free(cache);
		cache = nullptr;
		hpool_free(frame);
		return false;
	}
	hpool_free(frame);
	return true;
}

// The expiry of a stored value and where its data starts; false for a value
// whose leading decimal number is not followed by '/'.
bool gencache_pull_timeout(const uint8_t *val, size_t len, time_t *pres, size_t *data_ofs)
{
	size_t i = 0;
	while (i < len && val[i] == ' ') {
		i++;
	}
	size_t digits = i;
	unsigned long long res = 0;
	while (i < len && val[i] >= '0' && val[i] <= '9') {
		if (__builtin_mul_overflow(res, 10ULL, &res) || __builtin_add_overflow(res, val[i] - '0', &res)) {
			return false;
		}
		i++;
	}
	if (i == digits || i >= len || val[i] != '/' || res > (unsigned long long)INT64_MAX) {
		return false;
	}
	*pres = (time_t)res;
	*data_ofs = i + 1;
	return true;
}

void log_invalid_format(const uint8_t *val, size_t len)
{
	DEBUG(2, ("Invalid gencache data format: %.*s\n", (int)(len > 64 ? 64 : len), (const char *)val));
}

struct gencache_parse_state {
	gencache_parser_fn parser;
	void *private_data;
	bool is_memcache;
	KVF_DATA key;
};

// Runs under the file's parse (the bytes are valid only inside it): the
// parser sees the expiry and the caller's data, and a value read from a
// file is remembered in the process's memory cache. -1 for a value not
// in the stored format, which the lookup then treats as absent.
int gencache_parse_fn(KVF_DATA key, KVF_DATA data, void *private_data)
{
	auto *state = (struct gencache_parse_state *)private_data;
	if (data.dptr == nullptr) {
		return -1;
	}
	time_t t;
	size_t ofs;
	if (!gencache_pull_timeout(data.dptr, data.dsize, &t, &ofs)) {
		log_invalid_format(data.dptr, data.dsize);
		return -1;
	}
	DATA_BLOB blob = data_blob_const(data.dptr + ofs, data.dsize - ofs);
	state->parser(t, blob, state->private_data);
	if (!state->is_memcache) {
		memcache_add(nullptr, gencache_ram, data_blob_const(key.dptr, key.dsize),
		             data_blob_const(data.dptr, data.dsize));
	}
	return 0;
}

struct gencache_get_data_blob_state {
	HPOOL_CTX *mem_ctx;
	DATA_BLOB *blob;
	time_t timeout;
	bool result;
};

// An entry of expiry 0 is a deletion and reads as absent; the copy goes
// under the caller's context.
void gencache_get_data_blob_parser(time_t timeout, DATA_BLOB blob, void *private_data)
{
	auto *state = (struct gencache_get_data_blob_state *)private_data;
	if (timeout == 0) {
		state->result = false;
		return;
	}
	state->timeout = timeout;
	if (state->blob == nullptr) {
		state->result = true;
		return;
	}
	*state->blob = data_blob_hpool_named(state->mem_ctx, blob.data, blob.length, "gencache value");
	// An empty value needs no memory; only a failed copy is "no entry".
	state->result = blob.length == 0 || state->blob->data != nullptr;
}

struct stabilize_state {
	bool written;
	bool error;
	time_t now;
};

// Inside the persistent file's transaction, with the fast file locked:
// moves one entry across, an expired one (or a deletion) becoming a
// delete. Malformed entries are skipped, not copied; a failed write ends
// the walk so the caller cancels the whole transaction.
int stabilize_fn(struct kvf_context *, KVF_DATA key, KVF_DATA val, void *priv)
{
	auto *state = (struct stabilize_state *)priv;
	if (is_reserved_key(key)) {
		return 0;
	}
	time_t timeout;
	size_t ofs;
	if (!gencache_pull_timeout(val.dptr, val.dsize, &timeout, &ofs)) {
		DEBUG(10, ("Ignoring invalid entry\n"));
		return 0;
	}
	int res;
	if (timeout < state->now || val.dsize == 0) {
		res = kvf_delete(cache->kvf, key);
		if (res == 0) {
			state->written = true;
		} else if (kvf_error(cache->kvf) == KVF_ERR_NOEXIST) {
			res = 0;
		}
	} else {
		res = kvf_store(cache->kvf, key, val, 0);
		if (res == 0) {
			state->written = true;
		}
	}
	if (res != 0) {
		DEBUG(10, ("Transfer to gencache.kvf failed: %s\n", kvf_errorstr(cache->kvf)));
		state->error = true;
		return -1;
	}
	return 0;
}

// After the commit: empties the fast file of what was moved. A failure
// ends the walk; the entries left are moved again, harmlessly, next time.
int wipe_fn(struct kvf_context *, KVF_DATA key, KVF_DATA value, void *private_data)
{
	auto *error = (bool *)private_data;
	if (is_reserved_key(key)) {
		return 0;
	}
	time_t timeout;
	size_t ofs;
	if (!gencache_pull_timeout(value.dptr, value.dsize, &timeout, &ofs)) {
		DEBUG(10, ("Ignoring invalid entry\n"));
		return 0;
	}
	if (kvf_delete(cache_notrans->kvf, key) != 0) {
		DEBUG(10, ("kvf_delete from gencache_notrans.kvf failed: %s\n", kvf_errorstr(cache_notrans->kvf)));
		*error = true;
		return -1;
	}
	return 0;
}

// The time of the last successful stabilize of any process; 0 for none.
time_t last_stabilized()
{
	KVF_DATA val = kvf_fetch(cache_notrans->kvf, string_term_kvf_data(last_stabilized_key));
	time_t last = 0;
	if (val.dptr != nullptr && val.dsize != 0 && val.dptr[val.dsize - 1] == '\0') {
		last = (time_t)strtoll((const char *)val.dptr, nullptr, 10);
	}
	free(val.dptr);
	return last;
}

// Whether the last stabilize plus the configured interval lies before now.
// The time comes from the shared file, which any process (or a damaged
// file) may have left near either end of time_t: a sum past the top is
// never due, one below the bottom always.
bool stabilize_due(time_t now)
{
	const int interval = lp_parm_int(-1, "gencache", "stabilize_interval", 300);
	time_t due;
	if (__builtin_add_overflow(last_stabilized(), interval, &due)) {
		return interval < 0;
	}
	return due < now;
}

struct gencache_iterate_blobs_state {
	gencache_iterate_blobs_fn fn;
	void *private_data;
	const char *pattern;
	bool in_persistent;
};

// One entry of either file to the caller's function when its key matches
// the pattern; a persistent entry that the fast file shadows is skipped
// (that walk comes first). The key and blob are valid only during the
// call. An entry whose key cannot be copied is skipped, never the walk.
int gencache_iterate_blobs_fn_internal(struct kvf_context *, KVF_DATA key, KVF_DATA data, void *priv)
{
	auto *state = (struct gencache_iterate_blobs_state *)priv;
	if (is_reserved_key(key)) {
		return 0;
	}
	if (state->in_persistent && kvf_exists(cache_notrans->kvf, key)) {
		return 0;
	}
	char *keystr = nullptr;
	if (key.dsize > 0 && key.dptr[key.dsize - 1] == '\0') {
		keystr = (char *)key.dptr;
	} else {
		keystr = hpool_strndup(nullptr, (const char *)key.dptr, key.dsize);
		if (keystr == nullptr) {
			return 0;
		}
	}
	time_t timeout;
	size_t ofs;
	if (gencache_pull_timeout(data.dptr, data.dsize, &timeout, &ofs) && fnmatch(state->pattern, keystr, 0) == 0) {
		// Without memory for the message the entry is still passed on.
		if (HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__)) {
			DEBUG(10, ("Calling function with arguments (key=[%s], timeout=[%s])\n", keystr,
			           timestring(frame, timeout)));
			hpool_free(frame);
		}
		state->fn(keystr, data_blob_const(data.dptr + ofs, data.dsize - ofs), timeout, state->private_data);
	}
	if (keystr != (char *)key.dptr) {
		hpool_free(keystr);
	}
	return 0;
}

struct gencache_iterate_state {
	gencache_iterate_fn fn;
	void *private_data;
};

// The string form: a value without its NUL gets a terminated copy, and
// an entry without memory for it is skipped.
void gencache_iterate_fn_internal(const char *key, DATA_BLOB value, time_t timeout, void *private_data)
{
	auto *state = (struct gencache_iterate_state *)private_data;
	char *valstr = nullptr;
	if (value.length == 0 || value.data[value.length - 1] != '\0') {
		valstr = hpool_strndup(nullptr, (const char *)value.data, value.length);
		if (valstr == nullptr) {
			return;
		}
	} else {
		valstr = (char *)value.data;
	}
	if (HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__)) {
		DEBUG(10, ("Calling function with arguments (key=[%s], value=[%s], timeout=[%s])\n", key, valstr,
		           timestring(frame, timeout)));
		hpool_free(frame);
	}
	state->fn(key, valstr, timeout, state->private_data);
	if (valstr != (char *)value.data) {
		hpool_free(valstr);
	}
}

// Skips a rewrite that changes nothing but pushes the expiry out by at most
// a tenth of the time left: frequent refreshes then cost no writes.
struct dup_check_state {
	const DATA_BLOB *blob;
	time_t new_timeout;
	time_t now;
	bool skip;
};

void dup_check_parser(time_t old_timeout, DATA_BLOB old_blob, void *private_data)
{
	auto *s = (struct dup_check_state *)private_data;
	// a caller's timeout may be as far from now as time_t goes: a time left
	// that does not fit is none the refresh rule can weigh, and writes
	long long old_left = 0, new_left = 0;
	if (__builtin_sub_overflow((long long)old_timeout, (long long)s->now, &old_left) ||
	    __builtin_sub_overflow((long long)s->new_timeout, (long long)s->now, &new_left)) {
		return;
	}
	if (old_left <= 0 || new_left <= 0 || new_left < old_left) {
		return;
	}
	long long ten_times;
	if (__builtin_mul_overflow(new_left - old_left, 10LL, &ten_times) || ten_times > old_left) {
		return;
	}
	if (old_blob.length != s->blob->length ||
	    (old_blob.length != 0 && memcmp(old_blob.data, s->blob->data, old_blob.length) != 0)) {
		return;
	}
	s->skip = true;
}

} // namespace

namespace korvi::gencache {

void close_files() noexcept
{
	hpool_free(cache);
	cache = nullptr;
	hpool_free(cache_notrans);
	cache_notrans = nullptr;
	cache_notrans_seqnum = 0;
	gencache_writes = 0;
}

} // namespace korvi::gencache

bool gencache_set_data_blob(const char *keystr, const DATA_BLOB *blob, time_t timeout) noexcept
{
	if (keystr == nullptr || blob == nullptr) {
		return false;
	}
	if (is_reserved(keystr)) {
		DEBUG(10, ("Can't store %s as a key\n", keystr));
		return false;
	}
	if (!gencache_init()) {
		return false;
	}
	time_t now = time(nullptr);
	struct dup_check_state dup = {blob, timeout, now, false};
	if (gencache_parse(keystr, dup_check_parser, &dup) && dup.skip) {
		DEBUG(10, ("Did not store value for %s, we already got it\n", keystr));
		return true;
	}

	// An expiry before the epoch is long past: store it as 0, which every
	// reader takes as expired, rather than as a huge unsigned number.
	unsigned long long expiry = timeout < 0 ? 0ULL : (unsigned long long)timeout;
	char hdr[32];
	int hdr_len = snprintf(hdr, sizeof(hdr), "%12llu/", expiry);
	if (hdr_len <= 0 || (size_t)hdr_len >= sizeof(hdr)) {
		return false;
	}
	size_t val_len;
	if (__builtin_add_overflow((size_t)hdr_len, blob->length, &val_len)) {
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	auto *val = (uint8_t *)hpool_size(frame, val_len);
	if (val == nullptr) {
		hpool_free(frame);
		return false;
	}
	memcpy(val, hdr, (size_t)hdr_len);
	if (blob->length != 0) {
		memcpy(val + hdr_len, blob->data, blob->length);
	}
	DEBUG(10, ("Adding cache entry with key=[%s] and timeout=[%s] (%.0f seconds %s)\n", keystr,
	           timestring(frame, timeout), (double)timeout - (double)now, timeout > now ? "ahead" : "in the past"));
	int ret = kvf_store_bystring(cache_notrans->kvf, keystr, make_kvf_data(val, val_len), 0);
	hpool_free(frame);
	if (ret != 0) {
		return false;
	}

	gencache_writes++;
	if (gencache_writes > lp_parm_int(-1, "gencache", "stabilize_count", 100)) {
		gencache_stabilize();
		gencache_writes = 0;
	} else if (stabilize_due(now)) {
		gencache_stabilize();
	}
	return true;
}

bool gencache_set(const char *keystr, const char *value, time_t timeout) noexcept
{
	if (value == nullptr) {
		return false;
	}
	DATA_BLOB blob = data_blob_const(value, strlen(value) + 1);
	return gencache_set_data_blob(keystr, &blob, timeout);
}

bool gencache_parse(const char *keystr, gencache_parser_fn parser, void *private_data) noexcept
{
	if (keystr == nullptr || parser == nullptr) {
		return false;
	}
	if (is_reserved(keystr)) {
		return false;
	}
	if (!gencache_init()) {
		return false;
	}
	KVF_DATA key = string_term_kvf_data(keystr);
	struct gencache_parse_state state = {parser, private_data, false, key};

	DATA_BLOB memcache_val;
	if (memcache_lookup(nullptr, gencache_ram, data_blob_const(key.dptr, key.dsize), &memcache_val)) {
		int current_seqnum = kvf_get_seqnum(cache_notrans->kvf);
		if (current_seqnum == cache_notrans_seqnum) {
			state.is_memcache = true;
			// Copied out first: the parser may change the cache. Without
			// memory for the copy the files below answer instead.
			HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
			void *copy = frame != nullptr && memcache_val.length
			                     ? hpool_memdup(frame, memcache_val.data, memcache_val.length)
			                     : nullptr;
			bool ok = frame != nullptr && (memcache_val.length == 0 || copy != nullptr) &&
			          gencache_parse_fn(key, make_kvf_data(copy, memcache_val.length), &state) == 0;
			hpool_free(frame);
			if (ok) {
				return true;
			}
			state.is_memcache = false;
		} else {
			memcache_flush(nullptr, gencache_ram);
			cache_notrans_seqnum = current_seqnum;
		}
	}
	if (kvf_parse_record(cache_notrans->kvf, key, gencache_parse_fn, &state) == 0) {
		return true;
	}
	return kvf_parse_record(cache->kvf, key, gencache_parse_fn, &state) == 0;
}

bool gencache_get_data_blob(const char *keystr, HPOOL_CTX *mem_ctx, DATA_BLOB *blob, time_t *timeout,
                            bool *was_expired) noexcept
{
	struct gencache_get_data_blob_state state = {mem_ctx, blob, 0, false};
	bool expired = false;
	if (blob != nullptr) {
		*blob = data_blob_null;
	}
	if (!gencache_parse(keystr, gencache_get_data_blob_parser, &state) || !state.result) {
		goto fail;
	}
	if (state.timeout <= time(nullptr)) {
		// Written as a deleted entry, so that stabilize drops it from
		// the persistent file too.
		gencache_set(keystr, "", 0);
		expired = true;
		goto fail;
	}
	if (timeout != nullptr) {
		*timeout = state.timeout;
	}
	return true;
fail:
	if (was_expired != nullptr) {
		*was_expired = expired;
	}
	if (blob != nullptr) {
		data_blob_free(blob);
	}
	return false;
}

bool gencache_get(const char *keystr, HPOOL_CTX *mem_ctx, char **value, time_t *ptimeout) noexcept
{
	DATA_BLOB blob;
	if (!gencache_get_data_blob(keystr, mem_ctx, &blob, ptimeout, nullptr)) {
		return false;
	}
	if (blob.data == nullptr || blob.length == 0 || blob.data[blob.length - 1] != '\0') {
		data_blob_free(&blob);
		return false;
	}
	if (value != nullptr) {
		*value = (char *)blob.data;
	} else {
		data_blob_free(&blob);
	}
	return true;
}

bool gencache_del(const char *keystr) noexcept
{
	if (keystr == nullptr || !gencache_init()) {
		return false;
	}
	DEBUG(10, ("Deleting cache entry (key=[%s])\n", keystr));
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	DATA_BLOB value;
	bool was_expired = false;
	bool exists = gencache_get_data_blob(keystr, frame, &value, nullptr, &was_expired);
	hpool_free(frame);
	if (!exists && was_expired) {
		// The lookup found it expired and already wrote it deleted.
		return true;
	}
	if (!exists) {
		return false;
	}
	return gencache_set(keystr, "", 0);
}

bool gencache_stabilize(void) noexcept
{
	if (!gencache_init()) {
		return false;
	}
	if (kvf_transaction_start_nonblock(cache->kvf) != 0) {
		if (kvf_error(cache->kvf) == KVF_ERR_NOLOCK) {
			// Someone else is already stabilizing.
			return true;
		}
		DEBUG(10, ("Could not start transaction on gencache.kvf: %s\n", kvf_errorstr(cache->kvf)));
		return false;
	}
	if (kvf_lockall_nonblock(cache_notrans->kvf) != 0) {
		kvf_transaction_cancel(cache->kvf);
		DEBUG(10,
		      ("Could not get allrecord lock on gencache_notrans.kvf: %s\n", kvf_errorstr(cache_notrans->kvf)));
		return false;
	}
	struct stabilize_state state = {false, false, time(nullptr)};
	int res = kvf_traverse(cache_notrans->kvf, stabilize_fn, &state);
	if (res < 0 || state.error) {
		kvf_unlockall(cache_notrans->kvf);
		kvf_transaction_cancel(cache->kvf);
		return false;
	}
	if (!state.written) {
		kvf_unlockall(cache_notrans->kvf);
		kvf_transaction_cancel(cache->kvf);
		return true;
	}
	if (kvf_transaction_commit(cache->kvf) != 0) {
		DEBUG(10, ("kvf_transaction_commit on gencache.kvf failed: %s\n", kvf_errorstr(cache->kvf)));
		kvf_unlockall(cache_notrans->kvf);
		return false;
	}
	bool wipe_error = false;
	res = kvf_traverse(cache_notrans->kvf, wipe_fn, &wipe_error);
	if (res < 0 || wipe_error) {
		DEBUG(10, ("kvf_traverse with wipe_fn on gencache_notrans.kvf failed: %s\n",
		           kvf_errorstr(cache_notrans->kvf)));
		kvf_unlockall(cache_notrans->kvf);
		return false;
	}
	if (kvf_unlockall(cache_notrans->kvf) != 0) {
		DEBUG(10, ("kvf_unlockall on gencache.kvf failed: %s\n", kvf_errorstr(cache->kvf)));
		return false;
	}
	char now_str[32];
	snprintf(now_str, sizeof(now_str), "%lld", (long long)time(nullptr));
	kvf_store(cache_notrans->kvf, string_term_kvf_data(last_stabilized_key), string_term_kvf_data(now_str), 0);
	return true;
}

void gencache_iterate_blobs(gencache_iterate_blobs_fn fn, void *private_data, const char *pattern) noexcept
{
	if (fn == nullptr || pattern == nullptr || !gencache_init()) {
		return;
	}
	DEBUG(5, ("Searching cache keys with pattern %s\n", pattern));
	struct gencache_iterate_blobs_state state = {fn, private_data, pattern, false};
	kvf_traverse(cache_notrans->kvf, gencache_iterate_blobs_fn_internal, &state);
	state.in_persistent = true;
	kvf_traverse(cache->kvf, gencache_iterate_blobs_fn_internal, &state);
}

void gencache_iterate(gencache_iterate_fn fn, void *private_data, const char *pattern) noexcept
{
	if (fn == nullptr) {
		return;
	}
	struct gencache_iterate_state state = {fn, private_data};
	gencache_iterate_blobs(gencache_iterate_fn_internal, &state, pattern);
}
