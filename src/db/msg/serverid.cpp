// Server ids of this node and their liveness.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <korvi/dbwrap.h>
#include <korvi/debug.h>
#include <korvi/db_open.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/platform_misc.h>
#include <korvi/status.h>
#include <korvi/messaging_dgm.h>
#include <korvi/serverid.h>
#include <korvi/util_general.h>

#include "db/msg/messaging_internal.h"
#include "param/param_kx3_internal.h"
#include "hpool/hpool_internal.h"
#include "os/narrow.h"

namespace {

// Builds and checks the server ids of this node, keeps them in a shared registry file, and routes
// cluster calls through a replaceable table of functions. The vnn below is shared state: it is
// stamped into new ids and decides which ids count as local. Registry calls get their database
// from serverid_open, which opens it on demand. The cluster calls go through ops(), which installs
// the local table when none is set, while the gkvfd functions are stubs that report no support.
uint32_t my_vnn_value = NONCLUSTER_VNN;

uint32_t vnn_for_param()
{
	return my_vnn_value;
}

// The comma expression installs the hook during static initialization; the bool exists only to
// make that happen. The hook reads the variable at each call, so a later set_my_vnn is seen.
[[maybe_unused]] const bool vnn_installed = (korvi::param::set_my_vnn_hook(vnn_for_param), true);

} // namespace

namespace korvi::msg {

uint32_t my_vnn()
{
	return my_vnn_value;
}

} // namespace korvi::msg

struct server_id pid_to_procid(pid_t pid) noexcept
{
	uint64_t unique = 0;
	int ret = messaging_dgm_get_unique(pid, &unique);
	if (ret != 0) {
		DEBUG(3, ("%s: messaging_dgm_get_unique failed: %s\n", __func__, strerror(ret)));
		// Without a unique id the result still names the pid, with 0 in that field. This differs
		// from UINT64_MAX, which makes serverid_exists skip the comparison.
		unique = 0;
	}
	return server_id{(uint64_t)pid, 0, my_vnn_value, unique};
}

pid_t procid_to_pid(const struct server_id *proc) noexcept
{
	// A pid no process of this host can have is no process: never a cut
	// one, which names some other process.
	pid_t pid = -1;
	// For example, pid 4294967297 gives -1, where keeping only its low 32 bits would give pid 1.
	return korvi::narrow_to(proc->pid, &pid) ? pid : -1;
}

bool procid_valid(const struct server_id *pid) noexcept
{
	// Only the all-ones pid is invalid; 0 passes, and nothing here asks whether the process
	// exists.
	return pid->pid != UINT64_MAX;
}

bool procid_is_local(const struct server_id *pid) noexcept
{
	return pid->vnn == my_vnn_value;
}

// Ids made earlier keep the vnn they were given, so after a change procid_is_local no longer
// accepts those with the old one.
void set_my_vnn(uint32_t vnn) noexcept
{
	DEBUG(10, ("vnn pid %d = %u\n", (int)getpid(), (unsigned)vnn));
	my_vnn_value = vnn;
}

uint32_t get_my_vnn(void) noexcept
{
	return my_vnn_value;
}

bool serverid_exists(const struct server_id *id) noexcept
{
	// An id with another vnn counts as gone without a look at its pid, so
	// server_id_db_set_exclusive prunes such an entry.
	if (!procid_is_local(id)) {
		return false; // no clustered daemon to ask
	}
	// A pid no process can have names none; cut, it would name another.
	pid_t pid = 0;
	if (!korvi::narrow_to(id->pid, &pid) || !process_exists_by_pid(pid)) {
		return false;
	}
	// This value means that no unique id is known, as in the ids local_id makes: a live pid is
	// then enough.
	if (id->unique_id == UINT64_MAX) {
		return true;
	}
	// Guards against a reused pid: if the id says pid 500 with unique 7 and the present process
	// 500 has unique 9, the process meant has ended.
	uint64_t unique;
	return messaging_dgm_get_unique(pid, &unique) == 0 && unique == id->unique_id;
}

// ---- the registry ----
//
// "serverid.kvf" record: key {i32 pid, u32 task_id, u32 vnn}, value
// {u64 unique_id, u32 msg_flags}, host byte order, no padding.

namespace {

struct db_context *serverid_db;
// The path serverid_db was opened with, compared on each open to notice a changed lock directory.
char serverid_db_path[4096];

// Opened on first use and kept; opened anew when the configured lock
// directory has changed since, so that every process meets in one file.
struct db_context *serverid_open()
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return serverid_db;
	}
	const char *path = lock_path("serverid.kvf");
	if (path != nullptr && (serverid_db == nullptr || strcmp(serverid_db_path, path) != 0)) {
		// The new file is opened before the old handle is given up, so a failed open leaves the
		// old one in use.
		struct db_context *db = db_open(nullptr, path, 0, KVF_CLEAR_IF_FIRST | KVF_INCOMPATIBLE_HASH,
		                                O_RDWR | O_CREAT, 0644, DBWRAP_LOCK_ORDER_2, DBWRAP_FLAG_NONE);
		// At most 4095 characters fit beside the terminating null; a longer path is refused here,
		// which is what keeps the strcpy below within its buffer.
		if (db != nullptr && strlen(path) < sizeof(serverid_db_path)) {
			// A change of path ends the old handle, so callers fetch the pointer anew for each
			// operation instead of keeping it.
			hpool_free(serverid_db);
			serverid_db = db;
			strcpy(serverid_db_path, path);
		} else {
			hpool_free(db);
		}
	}
	hpool_free(frame);
	return serverid_db;
}

// The unique id is not part of the key: registering the same pid, task and vnn again addresses the
// same record.
void serverid_key(const struct server_id &id, uint8_t key[12])
{
	// The key holds the 32-bit pid a process of this host has.
	int32_t pid = korvi::low_bits<int32_t>(id.pid);
	memcpy(key, &pid, 4);
	memcpy(key + 4, &id.task_id, 4);
	memcpy(key + 8, &id.vnn, 4);
}

// Both lengths are checked before anything is written, so on false the outputs are untouched. The
// fields are copied bytewise because record data need not be aligned.
bool serverid_parse(KVF_DATA key, KVF_DATA value, struct server_id *id, uint32_t *msg_flags)
{
	if (key.dsize != 12) {
		DEBUG(1, ("Found invalid key length %zu in serverid.kvf\n", key.dsize));
		return false;
	}
	if (value.dsize != 12) {
		DEBUG(1, ("Found invalid value length %zu in serverid.kvf\n", value.dsize));
		return false;
	}
	int32_t pid;
	memcpy(&pid, key.dptr, 4);
	// Sign extension restores the invalid id: pid UINT64_MAX is stored as the 32-bit value -1 and
	// comes back as UINT64_MAX, which procid_valid rejects. A plain unsigned widening would give
	// 4294967295.
	id->pid = (uint64_t)(int64_t)pid;
	memcpy(&id->task_id, key.dptr + 4, 4);
	memcpy(&id->vnn, key.dptr + 8, 4);
	memcpy(&id->unique_id, value.dptr, 8);
	memcpy(msg_flags, value.dptr + 8, 4);
	return true;
}

} // namespace

// The context argument is ignored: the handle lives in serverid_db and must outlast any caller's
// memory.
bool serverid_parent_init(HPOOL_CTX *) noexcept
{
	if (serverid_open() == nullptr) {
		DEBUG(1, ("could not open serverid.kvf: %s\n", strerror(errno)));
		return false;
	}
	return true;
}

bool serverid_register(const struct server_id id, uint32_t msg_flags) noexcept
{
	struct db_context *db = serverid_open();
	if (db == nullptr) {
		return false;
	}
	uint8_t key[12], value[12];
	serverid_key(id, key);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	struct db_record *rec = dbwrap_fetch_locked(db, frame, KVF_DATA{key, sizeof(key)});
	bool ok = false;
	if (rec == nullptr) {
		DEBUG(1, ("Could not fetch_lock serverid.kvf record\n"));
	} else {
		// This layout must match serverid_parse: unique id at offset 0, flags at offset 8.
		memcpy(value, &id.unique_id, 8);
		memcpy(value + 8, &msg_flags, 4);
		NTSTATUS status = dbwrap_record_store(rec, KVF_DATA{value, sizeof(value)}, 0);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(1, ("Storing serverid.kvf record failed: %s\n", nt_errstr(status)));
		} else {
			ok = true;
		}
	}
	hpool_free(frame);
	return ok;
}

// The record is chosen by pid, task and vnn alone; the unique id of the argument plays no part.
bool serverid_deregister(const struct server_id id) noexcept
{
	struct db_context *db = serverid_open();
	if (db == nullptr) {
		return false;
	}
	uint8_t key[12];
	serverid_key(id, key);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	struct db_record *rec = dbwrap_fetch_locked(db, frame, KVF_DATA{key, sizeof(key)});
	bool ok = false;
	if (rec == nullptr) {
		DEBUG(1, ("Could not fetch_lock serverid.kvf record\n"));
	} else {
		NTSTATUS status = dbwrap_record_delete(rec);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(1, ("Deleting serverid.kvf record failed: %s\n", nt_errstr(status)));
		} else {
			ok = true;
		}
	}
	hpool_free(frame);
	return ok;
}

namespace {

// Carries the caller's typed callback through the single pointer a traversal passes on. It lives
// on the stack of serverid_traverse_read, so it is valid only during that call.
struct walk_read {
	int (*fn)(const struct server_id *id, uint32_t msg_flags, void *private_data);
	void *private_data;
};

int walk_read_fn(struct db_record *rec, void *private_data)
{
	auto *w = static_cast<walk_read *>(private_data);
	struct server_id id;
	uint32_t flags;
	if (!serverid_parse(dbwrap_record_get_key(rec), dbwrap_record_get_value(rec), &id, &flags)) {
		// A malformed record is skipped with 0, so it does not hide the others; otherwise the
		// callback's own result goes back to the traversal.
		return 0;
	}
	return w->fn(&id, flags, w->private_data);
}

// As walk_read, but the callback also gets the record itself, so that it can act on it.
struct walk_rw {
	int (*fn)(struct db_record *rec, const struct server_id *id, uint32_t msg_flags, void *private_data);
	void *private_data;
};

int walk_rw_fn(struct db_record *rec, void *private_data)
{
	auto *w = static_cast<walk_rw *>(private_data);
	struct server_id id;
	uint32_t flags;
	if (!serverid_parse(dbwrap_record_get_key(rec), dbwrap_record_get_value(rec), &id, &flags)) {
		return 0;
	}
	return w->fn(rec, &id, flags, w->private_data);
}

} // namespace

// The result tells whether the database opened and the traversal ended with a good status, not
// whether the callback saw a record.
bool serverid_traverse_read(int (*fn)(const struct server_id *id, uint32_t msg_flags, void *private_data),
                            void *private_data) noexcept
{
	struct db_context *db = serverid_open();
	if (db == nullptr) {
		return false;
	}
	walk_read w = {fn, private_data};
	return NT_STATUS_IS_OK(dbwrap_traverse_read(db, walk_read_fn, &w, nullptr));
}

bool serverid_traverse(int (*fn)(struct db_record *rec, const struct server_id *id, uint32_t msg_flags,
                                 void *private_data),
                       void *private_data) noexcept
{
	struct db_context *db = serverid_open();
	if (db == nullptr) {
		return false;
	}
	walk_rw w = {fn, private_data};
	return NT_STATUS_IS_OK(dbwrap_traverse(db, walk_rw_fn, &w, nullptr));
}

// Adds the name first and looks for rivals afterwards. In the reverse order two callers could both
// find nobody and both claim it; this way both may instead get EEXIST.
int server_id_db_set_exclusive(struct server_id_db *db, const char *name) noexcept
{
	int ret = server_id_db_add(db, name);
	if (ret != 0) {
		return ret;
	}
	struct server_id me = server_id_db_pid(db);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		// The name is already added at this point, so each failure from here on must take it back.
		server_id_db_remove(db, name);
		return ENOMEM;
	}
	unsigned num = 0;
	struct server_id *servers = nullptr;
	ret = server_id_db_lookup(db, name, frame, &num, &servers);
	// The first error ends the loop. With entries for this process, a dead one and a live one, the
	// first is skipped, the second pruned, and the third sets EEXIST; the pruned entry stays gone.
	for (unsigned i = 0; ret == 0 && i < num; i++) {
		if (server_id_same_process(&me, &servers[i])) {
			continue;
		}
		if (serverid_exists(&servers[i])) {
			ret = EEXIST;
		} else {
			ret = server_id_db_prune_name(db, name, servers[i]);
		}
	}
	hpool_free(frame);
	if (ret != 0) {
		// The result of the removal is ignored, so the caller sees the error that caused it.
		server_id_db_remove(db, name);
	}
	return ret;
}

// ---- the cluster layer ----

namespace {

struct server_id local_id(const struct cluster_ops *, uint64_t pid, uint32_t task_id)
{
	return server_id{pid, task_id, NONCLUSTER_VNN, UINT64_MAX};
}

// The name and path live on the temporary frame, but the database is opened on mem_ctx and so
// survives the free below. A dbbase of "locks" gives the file name "locks.kvf". Null is returned
// when any step fails.
struct db_context *local_db_tmp_open(const struct cluster_ops *, HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                     const char *dbbase, int flags)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return nullptr;
	}
	char *name = hpool_asprintf(frame, "%s.kvf", dbbase);
	char *path = name != nullptr ? fsvd_tmp_path(frame, lp_ctx, name) : nullptr;
	struct db_context *db = nullptr;
	if (path != nullptr) {
		db = dbwrap_local_open(mem_ctx, lp_ctx, path, 0, flags, O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_NONE,
		                       DBWRAP_FLAG_NONE);
	}
	hpool_free(frame);
	return db;
}

void *local_backend_handle(const struct cluster_ops *)
{
	return nullptr;
}

NTSTATUS local_message_init(const struct cluster_ops *, struct imessaging_context *, struct server_id,
                            void (*)(struct imessaging_context *, DATA_BLOB))
{
	return NT_STATUS_OK; // every message is local
}

// Nothing can be sent to another node with this table, so a send is refused, although
// local_message_init succeeds.
NTSTATUS local_message_send(const struct cluster_ops *, struct server_id, DATA_BLOB *)
{
	return NT_STATUS_INVALID_DEVICE_REQUEST;
}

// The entries are positional and must follow the member order of cluster_ops.
const struct cluster_ops cluster_local_ops = {local_id,           local_db_tmp_open,  local_backend_handle,
                                              local_message_init, local_message_send, nullptr};
const struct cluster_ops *active_ops;

const struct cluster_ops *ops()
{
	if (active_ops == nullptr) {
		cluster_local_init();
	}
	return active_ops;
}

} // namespace

// Only the pointer is kept, so the table must outlive its use. Passing null makes the next ops()
// call install the local table again.
void cluster_set_ops(const struct cluster_ops *new_ops) noexcept
{
	active_ops = new_ops;
}

void cluster_local_init(void) noexcept
{
	cluster_set_ops(&cluster_local_ops);
}

// Like the wrappers below, passes the table itself as first argument, so that an implementation
// can reach its own data; the local functions ignore it.
struct server_id cluster_id(uint64_t id, uint32_t task_id) noexcept
{
	return ops()->cluster_id(ops(), id, task_id);
}

struct db_context *cluster_db_tmp_open(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, const char *dbbase,
                                       int flags) noexcept
{
	return ops()->cluster_db_tmp_open(ops(), mem_ctx, lp_ctx, dbbase, flags);
}

void *cluster_backend_handle(void) noexcept
{
	return ops()->backend_handle(ops());
}

NTSTATUS cluster_message_init(struct imessaging_context *msg, struct server_id server,
                              void (*handler)(struct imessaging_context *msg, DATA_BLOB blob)) noexcept
{
	return ops()->message_init(ops(), msg, server, handler);
}

NTSTATUS cluster_message_send(struct server_id server, DATA_BLOB *data) noexcept
{
	return ops()->message_send(ops(), server, data);
}

bool cluster_support_available(void) noexcept
{
	return false;
}

const char *cluster_support_features(void) noexcept
{
	return "Cluster support features:\n   NONE\n";
}

// Turns an unset value into an empty string, so callers need no null check.
const char *lp_gkvfd_socket(void) noexcept
{
	const char *s = lp__gkvfd_socket();
	return s != nullptr ? s : "";
}

// The stubs that return int give an errno value directly, which lets cluster_probe_ok pass it to
// strerror.
int gkvfd_probe(const char *, int) noexcept
{
	return ENOSYS;
}

int gkvfd_messaging_send_iov(struct gkvfd_connection *, uint32_t, uint64_t, const struct iovec *, int) noexcept
{
	return ENOSYS;
}

int register_with_gkvfd(struct gkvfd_connection *, uint64_t,
                        int (*)(struct kloop_context *, uint32_t, uint32_t, uint64_t, const uint8_t *, size_t, void *),
                        void *) noexcept
{
	return ENOSYS;
}

int gkvfd_register_ips(struct gkvfd_connection *, const void *, const void *,
                       int (*)(uint32_t, uint32_t, uint64_t, const uint8_t *, size_t, void *), void *) noexcept
{
	return ENOSYS;
}

// The result array is left unwritten, so a caller must not read it after false.
bool gkvf_processes_exist(struct gkvfd_connection *, const struct server_id *, int, bool *) noexcept
{
	return false;
}

bool gkvfd_process_exists(struct gkvfd_connection *, uint32_t, pid_t) noexcept
{
	return false;
}

struct db_context *db_open_gkvf(HPOOL_CTX *, const char *, int, int, int, mode_t, int, uint64_t) noexcept
{
	// A null pointer carries no reason, so it goes into errno.
	errno = ENOSYS;
	return nullptr;
}

int messaging_gkvfd_init(struct messaging_context *, HPOOL_CTX *, void **) noexcept
{
	return ENOSYS;
}

struct gkvfd_connection *messaging_gkvfd_connection(void) noexcept
{
	return nullptr;
}

// With clustering off there is nothing to probe and the answer is true. With it on, gkvfd_probe
// above returns ENOSYS, so the failure is logged and the answer is false.
bool cluster_probe_ok(void) noexcept
{
	if (!lp_clustering()) {
		return true;
	}
	int ret = gkvfd_probe(lp_gkvfd_socket(), lp_gkvf_timeout());
	DEBUG(0, ("clustering=yes but gkvfd connect failed: %s\n", strerror(ret)));
	return false;
}
