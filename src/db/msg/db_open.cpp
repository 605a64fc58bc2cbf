// db_open, and record watching through "dbwrap_watchers.kvf".
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <korvi/db_open.h>
#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/messaging.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_general.h>
#include <korvi/platform_misc.h>
#include <korvi/serverid.h>
#include <korvi/status.h>

#include "db/db_hooks.h"
#include "db/msg/messaging_internal.h"
#include "hpool/hpool_internal.h"
#include "kloop/req_watch.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

namespace {

// Returns a pointer into name, not a copy, so the result lives only as long as name does.
// "/var/lock/a.kvf" gives "a.kvf"; a name without a slash comes back whole.
const char *base_name(const char *name)
{
	const char *slash = strrchr(name, '/');
	return slash != nullptr ? slash + 1 : name;
}

// The per-database "gkvf" option is looked up by the bare file name, so the directory in name
// plays no part. The tests run in order: without clustering neither the socket nor the option is
// looked at.
bool clustered_name(const char *name)
{
	return lp_clustering() && socket_exist(lp_gkvfd_socket()) && lp_parm_bool(-1, "gkvf", base_name(name), true);
}

} // namespace

// Returns null with errno set when the lock order is out of range or memory runs out. With
// clustering on, a missing gkvfd socket fails the open instead of falling back to a local file;
// only a "gkvf" option set to false for this base name leads to the local open.
struct db_context *db_open(HPOOL_CTX *mem_ctx, const char *name, int hash_size, int kvf_flags, int open_flags,
                           mode_t mode, enum dbwrap_lock_order lock_order, uint64_t dbwrap_flags) noexcept
{
	if (lock_order < DBWRAP_LOCK_ORDER_1 || lock_order > DBWRAP_LOCK_ORDER_MAX) {
		errno = EINVAL;
		return nullptr;
	}
	const char *base = base_name(name);
	if (kvf_flags & KVF_CLEAR_IF_FIRST) {
		// The "*" setting is read first and its result becomes the default for the setting by
		// name, so the narrower one wins. With no hint from the caller, "*" true and this base
		// false, ro goes false, true, false and the hint bit ends up cleared.
		bool ro = lp_parm_bool(-1, "dbwrap_optimize_readonly", "*", (dbwrap_flags & DBWRAP_READONLY_HINT) != 0);
		ro = lp_parm_bool(-1, "dbwrap_optimize_readonly", base, ro);
		dbwrap_flags = ro ? (dbwrap_flags | DBWRAP_READONLY_HINT) : (dbwrap_flags & ~DBWRAP_READONLY_HINT);
		bool mutexes = lp_parm_bool(-1, "dbwrap_kvf_mutexes", "*", false);
		mutexes = lp_parm_bool(-1, "dbwrap_kvf_mutexes", base, mutexes);
		(void)mutexes; // robust mutexes are never available here
	}
	if (lp_clustering()) {
		if (!socket_exist(lp_gkvfd_socket())) {
			DEBUG(1, ("gkvf socket does not exist - is gkvf not running?\n"));
			return nullptr;
		}
		if (lp_parm_bool(-1, "gkvf", base, true)) {
			// Cleared so that a failure which sets no errno can be told from one that does. The
			// former is reported as EIO below, and the caller does not see a null result with
			// errno 0.
			errno = 0;
			struct db_context *db = db_open_gkvf(mem_ctx, base, hash_size, kvf_flags, open_flags, mode,
			                                     lock_order, dbwrap_flags);
			if (db == nullptr) {
				DEBUG(0, ("failed to attach to gkvf %s\n", base));
				if (errno == 0) {
					errno = EIO;
				}
			}
			return db;
		}
	}
	struct loadparm_context *lp_ctx = loadparm_init_kx3(mem_ctx, loadparm_kx3_helpers());
	if (lp_ctx == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	struct db_context *db = dbwrap_local_open(mem_ctx, lp_ctx, name, hash_size, kvf_flags, open_flags, mode,
	                                          lock_order, dbwrap_flags);
	// The unlink may change errno, so the value left by the open is kept across it; a caller that
	// got null reads the reason there.
	int err = errno;
	hpool_unlink(mem_ctx, lp_ctx);
	errno = err;
	return db;
}

KORVI_INSTALL_HOOK(db_open, db_open)

bool db_is_local(const char *name) noexcept
{
	return !clustered_name(name);
}

// ---- watching ----

namespace {

// Size of one packed server_id. A value in the watchers database is an array of these: 72 bytes
// are three watchers, and 70 bytes are refused as malformed by each function here that reads
// values.
constexpr size_t watcher_size = 24;

struct db_context *watchers_db;
// The path watchers_db was opened with, compared on each use to notice a changed lock directory.
// It is written only together with watchers_db.
char watchers_db_path[4096];

// Opened on first use and kept; opened anew when the configured lock
// directory has changed since, so that every process meets in one file.
struct db_context *watchers_open()
{
	// The frame collects what lock_path may allocate on the current stack frame. If no frame can
	// be had, the database opened earlier is returned, which is null before the first success.
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return watchers_db;
	}
	const char *path = lock_path("dbwrap_watchers.kvf");
	if (path != nullptr && (watchers_db == nullptr || strcmp(watchers_db_path, path) != 0)) {
		struct db_context *db = db_open(nullptr, path, 0, KVF_CLEAR_IF_FIRST | KVF_INCOMPATIBLE_HASH,
		                                O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_3, DBWRAP_FLAG_NONE);
		// The old database is given up only once the new one is open and its path fits the buffer.
		// If either fails the old handle stays in use, and as the stored path still differs, the
		// next call tries again.
		if (db != nullptr && strlen(path) < sizeof(watchers_db_path)) {
			hpool_free(watchers_db);
			watchers_db = db;
			strcpy(watchers_db_path, path);
		} else {
			hpool_free(db);
		}
	}
	hpool_free(frame);
	return watchers_db;
}

// The watchers key of a record: u32 LE id length, the id, the key.
DATA_BLOB watchers_key(HPOOL_CTX *mem_ctx, struct db_context *db, KVF_DATA key)
{
	// An id longer than this buffer gives an empty blob, as does a failed allocation; callers test
	// data for null. A 3-byte id with a 5-byte key makes 12 bytes, starting 03 00 00 00.
	uint8_t id[64];
	size_t id_len = dbwrap_db_id(db, id, sizeof(id));
	DATA_BLOB b = {};
	if (id_len > sizeof(id)) {
		return b;
	}
	size_t len = 4 + id_len + key.dsize;
	b.data = static_cast<uint8_t *>(hpool_size(mem_ctx, len > 0 ? len : 1));
	if (b.data == nullptr) {
		return b;
	}
	b.length = len;
	b.data[0] = (uint8_t)id_len;
	b.data[1] = (uint8_t)(id_len >> 8);
	b.data[2] = (uint8_t)(id_len >> 16);
	b.data[3] = (uint8_t)(id_len >> 24);
	memcpy(b.data + 4, id, id_len);
	if (key.dsize > 0) {
		memcpy(b.data + 4 + id_len, key.dptr, key.dsize);
	}
	return b;
}

// The reverse of watchers_key. The id and key handed back point into wkey and are valid only while
// its memory is. On false the output arguments are left unset.
bool parse_watchers_key(KVF_DATA wkey, const uint8_t **id, size_t *id_len, KVF_DATA *key)
{
	if (wkey.dsize < 4) {
		DEBUG(1, ("Invalid watchers key\n"));
		return false;
	}
	uint32_t n = (uint32_t)wkey.dptr[0] | (uint32_t)wkey.dptr[1] << 8 | (uint32_t)wkey.dptr[2] << 16 |
	             (uint32_t)wkey.dptr[3] << 24;
	// The four length bytes are subtracted from the size instead of being added to n, so a huge n
	// cannot wrap; the check above keeps dsize - 4 from going below zero. With dsize 12, n = 3
	// puts a 5-byte key at offset 7, while n = 9 exceeds 8 and is refused.
	if (n > wkey.dsize - 4) {
		DEBUG(1, ("Invalid watchers key, wkey.dsize=%zu, db_id_len=%u\n", wkey.dsize, (unsigned)n));
		return false;
	}
	*id = wkey.dptr + 4;
	*id_len = n;
	key->dptr = wkey.dptr + 4 + n;
	key->dsize = wkey.dsize - 4 - n;
	return true;
}

// Must be called before anything else can change errno, which is why watcher_change takes the
// status before it frees its frame. An errno of 0 becomes EIO, so that a failure is not reported
// as success.
NTSTATUS errno_status()
{
	return map_nt_error_from_unix(errno != 0 ? errno : EIO);
}

// Adds or removes one entry for id in the record at wkey. Reading, changing and storing all happen
// on the one locked record, so that processes changing the same list do not overwrite each other's
// entries. The record hangs under frame, and each way out after the fetch frees it.
NTSTATUS watcher_change(DATA_BLOB wkey, struct server_id id, bool add)
{
	struct db_context *w = watchers_open();
	if (w == nullptr) {
		return errno_status();
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_OK;
	struct db_record *rec = dbwrap_fetch_locked(w, frame, KVF_DATA{wkey.data, wkey.length});
	if (rec == nullptr) {
		status = errno_status();
		hpool_free(frame);
		return status;
	}
	KVF_DATA value = dbwrap_record_get_value(rec);
	if (value.dsize % watcher_size != 0) {
		hpool_free(frame);
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	uint8_t me[watcher_size];
	server_id_put(me, id);
	size_t n = value.dsize / watcher_size;
	// Adding does not look for an equal entry. Two watches on one record under the same id make
	// two entries, and each removal takes out just one, so the second watch still gets its message
	// after the first has ended.
	if (add) {
		// The record is in memory, no larger than the address space allows.
		KORVI_BOUND(value.dsize <= PTRDIFF_MAX);
		auto *buf = static_cast<uint8_t *>(hpool_size(frame, value.dsize + watcher_size));
		if (buf == nullptr) {
			hpool_free(frame);
			return NT_STATUS_NO_MEMORY;
		}
		if (value.dsize > 0) {
			memcpy(buf, value.dptr, value.dsize);
		}
		memcpy(buf + value.dsize, me, watcher_size);
		status = dbwrap_record_store(rec, KVF_DATA{buf, value.dsize + watcher_size}, 0);
	} else {
		auto *buf = static_cast<uint8_t *>(hpool_memdup(frame, value.dptr, value.dsize > 0 ? value.dsize : 1));
		if (buf == nullptr) {
			hpool_free(frame);
			return NT_STATUS_NO_MEMORY;
		}
		for (size_t i = 0; i < n; i++) {
			if (memcmp(buf + i * watcher_size, me, watcher_size) == 0) {
				// The order of entries carries no meaning, so the last one fills the gap: removing
				// A from A, B, C leaves C, B. If id is not found, n is unchanged and the list is
				// stored as it was.
				memcpy(buf + i * watcher_size, buf + (n - 1) * watcher_size, watcher_size);
				n--;
				break;
			}
		}
		// The last watcher's removal deletes the record, so records nobody watches do not pile up
		// as empty values.
		status = n == 0 ? dbwrap_record_delete(rec)
		                : dbwrap_record_store(rec, KVF_DATA{buf, n * watcher_size}, 0);
	}
	hpool_free(frame);
	return status;
}

struct notify_state {
	// unwatched: the argument of a walk inside one synchronous call, not a request
	struct messaging_context *msg;
	// Serves twice: as the key looked up in the watchers database and as the body of each message
	// sent.
	DATA_BLOB wkey;
};

// Runs inside dbwrap_parse_record on the value listing the watchers and sends each one the full
// watchers key, which watch_filter compares byte by byte. A failed send is logged and the loop
// goes on, so one dead process does not keep the others from hearing.
void notify_parser(KVF_DATA, KVF_DATA value, void *private_data)
{
	auto *st = static_cast<notify_state *>(private_data);
	if (value.dsize % watcher_size != 0) {
		DEBUG(1, ("Invalid data size: %zu\n", (size_t)value.dsize));
		return;
	}
	for (size_t i = 0; i < value.dsize / watcher_size; i++) {
		struct server_id id;
		server_id_get(&id, value.dptr + i * watcher_size);
		NTSTATUS status = messaging_send_buf(st->msg, id, MSG_DBWRAP_MODIFIED, st->wkey.data, st->wkey.length);
		if (!NT_STATUS_IS_OK(status)) {
			struct server_id_buf b;
			DEBUG(1, ("messaging_send to %s failed: %s\n", server_id_str_buf(id, &b), nt_errstr(status)));
		}
	}
}

// The watched database's hold on its messaging context: under the
// database, and emptied when the context goes first.
struct watch_notify {
	korvi::msg::msg_ctx_ref ref;
};

// Takes the reference off the context's list when the database is freed first; otherwise the
// context's own free would later write into freed memory.
int watch_notify_destructor(watch_notify *n)
{
	korvi::msg::msg_ctx_ref_detach(&n->ref);
	return 0;
}

// The stored callback that dbwrap_watch_db sets on a database. It builds the watchers key from the
// database's id and the record's key, the same way the watching side does, and messages whoever is
// listed under it.
void watch_notifier(struct db_context *db, struct db_record *rec, void *private_data)
{
	struct messaging_context *msg = static_cast<watch_notify *>(private_data)->ref.msg_ctx;
	if (msg == nullptr) {
		return; // the context is gone: nobody is told
	}
	struct db_context *w = watchers_open();
	if (w == nullptr) {
		return;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return;
	}
	notify_state st = {msg, watchers_key(frame, db, dbwrap_record_get_key(rec))};
	if (st.wkey.data != nullptr) {
		NTSTATUS status = dbwrap_parse_record(w, KVF_DATA{st.wkey.data, st.wkey.length}, notify_parser, &st);
		// NOT_FOUND is the ordinary case of a record nobody watches, and so is not logged.
		if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_NOT_FOUND)) {
			DEBUG(1, ("dbwrap_parse_record failed: %s\n", nt_errstr(status)));
		}
	}
	hpool_free(frame);
}

// State of one watch, from dbwrap_record_watch_send to dbwrap_record_watch_recv. Its destructor
// takes the entry out of the watchers database, so finishing, failing or dropping the request all
// clean up alike.
struct dbwrap_record_watch_state {
	struct kloop_context *ev;
	struct db_context *db;
	struct kloop_req *req;
	// The id the watcher entry holds, kept so that a request freed after
	// its messaging context takes its own entry out all the same.
	struct server_id me;
	// The watchers database key of the record. watch_filter expects it as the message body, and
	// the receive function cuts the record's own key out of it again.
	DATA_BLOB w_key;
	bool registered;
};

// The lengths are compared before the bytes, so memcmp reads no further than either buffer.
// Comparing the whole key keeps several watches in one process apart, since their messages all
// have the same type.
bool watch_filter(struct messaging_rec *rec, void *private_data)
{
	auto *state = static_cast<dbwrap_record_watch_state *>(private_data);
	return rec->msg_type == MSG_DBWRAP_MODIFIED && rec->num_fds == 0 && rec->buf.length == state->w_key.length &&
	       memcmp(rec->buf.data, state->w_key.data, rec->buf.length) == 0;
}

// The result of the removal is dropped, as a destructor has nobody to report it to.
int watch_state_destructor(dbwrap_record_watch_state *state)
{
	if (state->registered) {
		state->registered = false;
		watcher_change(state->w_key, state->me, false);
	}
	return 0;
}

// The message is only a signal; its content is not fetched. The subrequest is freed before the
// state of req is looked at, so it goes on each path.
void watch_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	int ret = messaging_filtered_read_recv(subreq, nullptr, nullptr);
	hpool_free(subreq);
	if (!kloop_req_is_in_progress(req)) {
		return; // its database went
	}
	if (ret != 0) {
		kloop_req_nterror(req, map_nt_error_from_unix(ret));
		return;
	}
	kloop_req_done(req);
}

} // namespace

void dbwrap_watch_db(struct db_context *db, struct messaging_context *msg) noexcept
{
	if (db == nullptr || msg == nullptr) {
		return;
	}
	// Allocated under db, so it goes with the database. If this allocation fails, the database
	// stays usable but its stores notify nobody.
	auto *n = hpool_zero(db, watch_notify);
	if (n == nullptr) {
		DEBUG(1, ("dbwrap_watch_db: out of memory\n"));
		return;
	}
	korvi::msg::msg_ctx_ref_attach(&n->ref, msg);
	hpool_set_destructor(n, watch_notify_destructor);
	dbwrap_set_stored_callback(db, watch_notifier, n);
}

// Starts a watch that completes on the first message for this record. Apart from a failed creation
// of the request itself, which returns null, errors are reported through a request that is already
// finished.
struct kloop_req *dbwrap_record_watch_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct db_record *rec,
                                           struct messaging_context *msg) noexcept
{
	dbwrap_record_watch_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, dbwrap_record_watch_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->db = dbwrap_record_get_db(rec);
	state->req = req;
	state->me = messaging_server_id(msg);
	// the database freed while the watch waits ends it: the receipt would
	// fetch the record from it
	if (!korvi::kloop::req_watch_held_nt(req, ev, &state->db, NT_STATUS_REQUEST_ABORTED)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	if (watchers_open() == nullptr) {
		return nterror_posted(req, ev, errno_status(), __location__);
	}
	state->w_key = watchers_key(state, state->db, dbwrap_record_get_key(rec));
	if (kloop_req_nomem(state->w_key.data, req)) {
		return kloop_req_post(req, ev);
	}
	// The reader is set up before the entry is written. The other way round, a store between the
	// two steps could send its message while nothing here was waiting for it.
	struct kloop_req *subreq = messaging_filtered_read_send(state, ev, msg, watch_filter, state);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, watch_done, req);
	NTSTATUS status = watcher_change(state->w_key, state->me, true);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	// Set only once the entry is really in the database, so a send that failed earlier has no
	// removal to do in the destructor.
	state->registered = true;
	hpool_set_destructor(state, watch_state_destructor);
	return req;
}

// With prec given, the record is fetched again, locked, under mem_ctx, so the caller sees its
// value after the change. With prec null, only the outcome of the wait is returned.
NTSTATUS dbwrap_record_watch_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct db_record **prec) noexcept
{
	auto *state = kloop_req_data(req, dbwrap_record_watch_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	status = NT_STATUS_OK;
	if (prec != nullptr) {
		const uint8_t *id;
		size_t id_len;
		KVF_DATA key;
		if (!parse_watchers_key(KVF_DATA{state->w_key.data, state->w_key.length}, &id, &id_len, &key)) {
			status = NT_STATUS_INTERNAL_DB_ERROR;
		} else {
			*prec = dbwrap_fetch_locked(state->db, mem_ctx, key);
			if (*prec == nullptr) {
				status = NT_STATUS_INTERNAL_DB_ERROR;
			}
		}
	}
	// Comes after the fetch because w_key and db are read from the request's state until then.
	kloop_req_received(req);
	return status;
}

namespace {

struct traverse_state {
	int (*fn)(const uint8_t *db_id, size_t db_id_len, const KVF_DATA rec_key, const struct server_id *watchers,
	          size_t num_watchers, void *private_data);
	void *private_data;
};

// Unpacks one watchers record for the caller's function. A malformed record, or one for which
// memory is lacking, is skipped with 0 so the walk goes on; otherwise the function's own return
// value is handed to the traverse.
int watchers_traverse_fn(struct db_record *rec, void *private_data)
{
	auto *st = static_cast<traverse_state *>(private_data);
	const uint8_t *id;
	size_t id_len;
	KVF_DATA key;
	KVF_DATA value = dbwrap_record_get_value(rec);
	if (!parse_watchers_key(dbwrap_record_get_key(rec), &id, &id_len, &key) || value.dsize % watcher_size != 0) {
		return 0;
	}
	size_t n = value.dsize / watcher_size;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return 0;
	}
	// The array lives in the frame that is freed right after the call, so a function that wants to
	// keep the ids must copy them. An empty value still gets one slot, which keeps a null result
	// meaning out of memory.
	auto *ids = hpool_array(frame, struct server_id, n > 0 ? n : 1);
	int ret = 0;
	if (ids != nullptr) {
		for (size_t i = 0; i < n; i++) {
			server_id_get(&ids[i], value.dptr + i * watcher_size);
		}
		ret = st->fn(id, id_len, key, ids, n, st->private_data);
	}
	hpool_free(frame);
	return ret;
}

struct wakeall_state {
	// unwatched: the argument of a walk inside one synchronous call, not a request
	struct messaging_context *msg;
};

// Sends the same message as a real change to each listed watcher. The entries are left in place: a
// watcher removes its own when its request goes away. Failed sends are ignored.
int wakeall_fn(struct db_record *rec, void *private_data)
{
	auto *st = static_cast<wakeall_state *>(private_data);
	KVF_DATA wkey = dbwrap_record_get_key(rec);
	KVF_DATA value = dbwrap_record_get_value(rec);
	const uint8_t *id;
	size_t id_len;
	KVF_DATA key;
	if (!parse_watchers_key(wkey, &id, &id_len, &key) || value.dsize % watcher_size != 0) {
		return 0;
	}
	// The whole watchers key: the only body a watcher accepts.
	for (size_t i = 0; i < value.dsize / watcher_size; i++) {
		struct server_id sid;
		server_id_get(&sid, value.dptr + i * watcher_size);
		messaging_send_buf(st->msg, sid, MSG_DBWRAP_MODIFIED, wkey.dptr, wkey.dsize);
	}
	return 0;
}

} // namespace

// If the watchers database cannot be opened, fn is simply not called, and the caller cannot tell
// this from an empty database.
void dbwrap_watchers_traverse_read(int (*fn)(const uint8_t *db_id, size_t db_id_len, const KVF_DATA rec_key,
                                             const struct server_id *watchers, size_t num_watchers, void *private_data),
                                   void *private_data) noexcept
{
	struct db_context *w = watchers_open();
	if (w == nullptr) {
		return;
	}
	traverse_state st = {fn, private_data};
	dbwrap_traverse_read(w, watchers_traverse_fn, &st, nullptr);
}

void dbwrap_watchers_wakeall(struct messaging_context *msg) noexcept
{
	struct db_context *w = watchers_open();
	if (w == nullptr) {
		return;
	}
	wakeall_state st = {msg};
	dbwrap_traverse_read(w, wakeall_fn, &st, nullptr);
}
