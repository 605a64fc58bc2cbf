// Byte-range locking: classic fcntl record locks on fixed offsets. The open,
// active and transaction locks (offsets 0, 4, 8) live on the "_AL" side
// file; everything else on the database file.
//
// The one order of the locks. A handle waits for a lock only while every
// lock it holds has a lower rank in this table (a lock taken without
// waiting can never close a cycle, so those are free); the exceptions
// follow the table. The kernel finds a cycle only at the request that closes it,
// and the process it refuses is not always the one at fault: a reader
// waiting out of order would make a committing writer fail instead, which
// is why the order binds readers too.
//
// | rank | lock                          | where                | who waits for it                                   |
// |------|-------------------------------|----------------------|----------------------------------------------------|
// | 1    | transaction lock              | side file, 8         | transaction start (write), a traversal (write, or   |
// |      |                               |                      | read without the all-record lock: under that one    |
// |      |                               |                      | no commit can happen, so a read traversal takes     |
// |      |                               |                      | nothing more)                                      |
// | 2    | all-record lock or chain lock | 168 to end, 168+4i   | a transaction (all-record read, upgradable; the    |
// |      |                               |                      | upgrade is the one wait on a lock already held),    |
// |      |                               |                      | a reader (all-record read: vrx's search sections    |
// |      |                               |                      | and its record cache, a check), fetch and store     |
// |      |                               |                      | (one chain; never a second one for writing)         |
// | 3    | record lock of a traversal    | the record's offset  | a traversal, for reading, under its chain lock     |
// | 4    | free-list lock                | 164                  | a store under its chain lock                       |
// | 5    | open lock                     | side file, 0         | open; a commit from prepare on; lock_and_recover    |
// |      |                               |                      | (holding only the whole range for writing)          |
// | 6    | active lock                   | side file, 4         | open and reopen (read); write is only ever tried    |
// | 7    | sequence-number lock          | 48                   | a store, last                                      |
//
// Exceptions: a held record lock (rank 3) lets a handle wait for a chain
// lock for reading (a pass moving on: the readers of a chain block nobody
// who waits for them), and for writing only under the transaction lock (a
// writing traversal holds it for writing, or for reading where its caller
// held it so: no other process can then hold the upgradable range); a chain held for reading lets it wait for another
// for reading (a key iteration moving to the next chain: no holder of a
// chain for writing waits for a second one). A held active lock counts for
// nothing: nobody ever waits to take it for writing. The first opener of a KVF_CLEAR_IF_FIRST
// file waits for the whole range under the open lock to wipe the file; its
// write hold on the active lock, got without waiting, says no other handle
// of that protocol has the file open. The assertion tree checks this order
// at every waiting request (check_order), against the locks the call in
// progress took itself: the order binds the engine's own paths. What a
// caller holds around a call (caller_locks in internal.h) is its order,
// not the engine's: a cycle it closes with another process is refused by
// the kernel (EDEADLK), and the call fails with KVF_ERR_LOCK.
//
// One wait stays outside the order, by the interface: a key iteration
// (first/next key) keeps its record locked between calls, and its caller
// may store or delete meanwhile, waiting for a chain for writing. Against
// another process's transaction that closes a cycle (the commit's upgrade
// waits for the record, the store for the transaction's range), which the
// kernel refuses at the upgrade: the commit fails after its tries. A
// process that writes while another may commit iterates with a traversal.
#include <limits.h>
#include <sys/select.h>

#include "db/kvf/internal.h"

using namespace korvi::kvf;

namespace korvi::kvf {

namespace {

int lock_fd(kvf_context *db, off_t off)
{
	if (off == OPEN_LOCK || off == ACTIVE_LOCK || off == TRANSACTION_LOCK) {
		return db->activelock_fd;
	}
	return db->fd;
}

} // namespace

namespace {

// The trace of a lock call, for a handle with a log: out of line, so that
// the call itself carries no frame for it.
__attribute__((noinline, cold)) void trace_lock(kvf_context *db, int fd, int rw, off_t off, off_t len, bool waitflag,
                                                int rc)
{
	int e = errno;
	KVF_LOG(db, KVF_DEBUG_TRACE, "fcntl_lock: (fd=%d) offset=%lld rw_type=%d len=%lld waitflag=%d (rc=%d) pid=%d\n",
	        fd, (long long)off, rw, (long long)len, (int)waitflag, rc, (int)getpid());
	errno = e;
}

__attribute__((noinline, cold)) void trace_unlock(kvf_context *db, int fd, int rw, off_t off, off_t len, int rc)
{
	int e = errno;
	KVF_LOG(db, KVF_DEBUG_TRACE, "fcntl_unlock: (fd=%d) offset=%lld rw_type=%d len=%lld (rc=%d) pid=%d\n", fd,
	        (long long)off, rw, (long long)len, rc, (int)getpid());
	errno = e;
}

// One fcntl call on the lock's file; type F_UNLCK releases.
__attribute__((always_inline)) inline int lock_call(kvf_context *db, int fd, int type, off_t off, off_t len, int cmd)
{
	struct flock fl;
	memset(&fl, 0, sizeof(fl));
	// kvf_brlock refused any type but a read or write lock
	KORVI_BOUND(type >= 0 && type <= SHRT_MAX);
	fl.l_type = (short)type;
	fl.l_whence = SEEK_SET;
	fl.l_start = off + (off == OPEN_LOCK || off == ACTIVE_LOCK || off == TRANSACTION_LOCK ? 0 : db->hdr_ofs);
	fl.l_len = len;
	return fcntl(fd, cmd, &fl);
}

// fcntl_lock, written into kvf_brlock.
__attribute__((always_inline)) inline int lock_traced(kvf_context *db, int rw, off_t off, off_t len, bool waitflag)
{
	int fd = lock_fd(db, off);
	int rc = lock_call(db, fd, rw, off, len, waitflag ? F_SETLKW : F_SETLK);
	if (db->log.log_fn != null_log_fn) {
		trace_lock(db, fd, rw, off, len, waitflag, rc); // spares the process-id call otherwise
	}
	return rc;
}

__attribute__((always_inline)) inline int unlock_traced(kvf_context *db, int rw, off_t off, off_t len)
{
	int fd = lock_fd(db, off);
	int rc = lock_call(db, fd, F_UNLCK, off, len, F_SETLKW);
	if (db->log.log_fn != null_log_fn) {
		trace_unlock(db, fd, rw, off, len, rc);
	}
	return rc;
}

} // namespace

int fcntl_lock(kvf_context *db, int rw, off_t off, off_t len, bool waitflag)
{
	return lock_traced(db, rw, off, len, waitflag);
}

int fcntl_unlock(kvf_context *db, int rw, off_t off, off_t len)
{
	return unlock_traced(db, rw, off, len);
}

lock_type *find_nestlock(kvf_context *db, kvf_off_t offset)
{
	for (int i = 0; i < db->num_lockrecs; i++) {
		if (db->lockrecs[i].off == offset) {
			return &db->lockrecs[i];
		}
	}
	return nullptr;
}

void hold_own(kvf_context *db, kvf_off_t offset)
{
	lock_type *l = find_nestlock(db, offset);
	if (l != nullptr) {
		l->own++;
	}
}

void drop_own(kvf_context *db, kvf_off_t offset)
{
	lock_type *l = find_nestlock(db, offset);
	if (l != nullptr && l->own != 0) {
		l->own--;
	}
}

bool have_record_locks(kvf_context *db)
{
	for (int i = 0; i < db->num_lockrecs; i++) {
		if (db->lockrecs[i].off >= FREELIST_LOCK) {
			return true;
		}
	}
	return false;
}

bool have_transaction_lock(kvf_context *db)
{
	return find_nestlock(db, TRANSACTION_LOCK) != nullptr;
}

bool holds_write_lock(kvf_context *db, kvf_off_t off)
{
	if (db->flags & KVF_NOLOCK) {
		return true;
	}
	if (off >= FREELIST_LOCK && db->allrecord_lock.count != 0) {
		return db->allrecord_lock.ltype == F_WRLCK;
	}
	const lock_type *l = find_nestlock(db, off);
	return l != nullptr && l->count != 0 && l->ltype == F_WRLCK;
}

int lock_gradual(kvf_context *db, int ltype, int flags, kvf_off_t off, kvf_off_t len)
{
	if (len <= 4) {
		return lock_range(db, ltype, off, len, flags);
	}
	if (lock_range(db, ltype, off, len, flags & ~KVF_LOCK_WAIT) == 0) {
		return 0;
	}
	if (lock_gradual(db, ltype, flags, off, len / 2) == -1) {
		return -1;
	}
	if (lock_gradual(db, ltype, flags, off + len / 2, len - len / 2) == -1) {
		kvf_brunlock(db, ltype, off, len / 2);
		return -1;
	}
	return 0;
}

// Someone died in a commit: take everything and put the old pages back.
int lock_and_recover(kvf_context *db)
{
	// Lock order: the open lock comes before any record lock.
	KORVI_ASSERT(db->allrecord_lock.count == 0 && !have_record_locks(db));
	if (lock_range(db, F_WRLCK, FREELIST_TOP, 0, KVF_LOCK_WAIT) == -1) {
		return -1;
	}
	if (lock_range(db, F_WRLCK, OPEN_LOCK, 1, KVF_LOCK_WAIT) == -1) {
		kvf_brunlock(db, F_WRLCK, FREELIST_TOP, 0);
		return -1;
	}
	int ret = kvf_transaction_recover(db);
	kvf_brunlock(db, F_WRLCK, OPEN_LOCK, 1);
	kvf_brunlock(db, F_WRLCK, FREELIST_TOP, 0);
	return ret;
}

int transaction_lock(kvf_context *db, int ltype, int flags)
{
	return lock_nest(db, TRANSACTION_LOCK, ltype, flags);
}

int transaction_unlock(kvf_context *db, int ltype)
{
	return kvf_nest_unlock(db, TRANSACTION_LOCK, ltype, false);
}

int active_lock(kvf_context *db, int rw, int flags)
{
	return lock_nest(db, ACTIVE_LOCK, rw, flags);
}

} // namespace korvi::kvf

namespace {

// kvf_brlock past a first call that failed: a wait cut by a signal is
// tried again (unless the alarm is set), anything else reported. Out of
// line, so that a lock taken at once (nearly every one) costs no loop.
__attribute__((noinline)) int brlock_failed(kvf_context *kvf, int rw_type, kvf_off_t offset, off_t len, int flags)
{
	// A writer's wait refused as a deadlock is tried again a while (the
	// upgrade, probing, counts its own tries): a writer's transaction is
	// the last thing a cycle should end; the order keeps every reader out
	// of one, and a reader refused fails its own call.
	const lock_type *tl = find_nestlock(kvf, TRANSACTION_LOCK);
	int deadlocks = tl != nullptr && tl->ltype == F_WRLCK && !(flags & KVF_LOCK_PROBE) ? 1000 : 0;
	while ((errno == EINTR && (kvf->interrupt_sig_ptr == nullptr || *kvf->interrupt_sig_ptr == 0)) ||
	       (errno == EDEADLK && deadlocks-- > 0)) {
		if (errno == EDEADLK) {
			struct timeval tv = {0, 1};
			select(0, nullptr, nullptr, nullptr, &tv);
		}
		if (fcntl_lock(kvf, rw_type, offset, len, flags & KVF_LOCK_WAIT) == 0) {
			return 0;
		}
	}
	kvf->ecode = KVF_ERR_LOCK;
	if (!(flags & KVF_LOCK_PROBE) && errno != EAGAIN) {
		KVF_LOG(kvf, KVF_DEBUG_TRACE, "kvf_brlock failed (fd=%d) at offset %u rw_type=%d flags=%d len=%lld\n",
		        kvf->fd, offset, rw_type, flags, (long long)len);
	}
	return -1;
}

// The same for kvf_brunlock.
__attribute__((noinline)) int brunlock_failed(kvf_context *kvf, int rw_type, kvf_off_t offset, off_t len)
{
	int ret = -1;
	while (ret == -1 && errno == EINTR) {
		ret = fcntl_unlock(kvf, rw_type, offset, len);
	}
	if (ret == -1) {
		KVF_LOG(kvf, KVF_DEBUG_TRACE, "kvf_brunlock failed (fd=%d) at offset %u rw_type=%u len=%lld\n", kvf->fd,
		        offset, (unsigned)rw_type, (long long)len);
	}
	return ret;
}

#if defined(KORVI_ASSERTIONS)

enum lock_rank : int {
	RANK_TRANSACTION = 1,
	RANK_RANGE = 2, // the all-record lock, a piece of it, or a chain
	RANK_RECORD = 3,
	RANK_FREELIST = 4,
	RANK_OPEN = 5,
	RANK_ACTIVE = 6,
	RANK_SEQNUM = 7,
};

int rank_of(const kvf_context *kvf, kvf_off_t offset, off_t len)
{
	switch (offset) {
	case TRANSACTION_LOCK:
		return RANK_TRANSACTION;
	case OPEN_LOCK:
		return RANK_OPEN;
	case ACTIVE_LOCK:
		return RANK_ACTIVE;
	case SEQNUM_OFS:
		return RANK_SEQNUM;
	case FREELIST_LOCK:
		return RANK_FREELIST;
	default:
		break;
	}
	return len == 1 && offset >= data_start(kvf) ? RANK_RECORD : RANK_RANGE;
}

const char *rank_name(int rank)
{
	static const char *const names[] = {"?",    "transaction", "all-record or chain", "record", "free-list",
	                                    "open", "active",      "sequence-number"};
	return rank >= 1 && rank <= RANK_SEQNUM ? names[rank] : names[0];
}

[[noreturn]] __attribute__((noinline, cold)) void order_broken(kvf_context *kvf, int wanted, int held)
{
	KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf lock order: waiting for the %s lock while holding the %s lock\n",
	        rank_name(wanted), rank_name(held));
	// The handler prints only the text it is given, so the pair goes into
	// it. Written once, by the thread that aborts the process.
	static char text[128];
	snprintf(text, sizeof(text), "kvf lock order: waiting for the %s lock while holding the %s lock",
	         rank_name(wanted), rank_name(held));
	korvi::assert_failed(text, __FILE__, __LINE__, __func__);
}

// Whether a wait for the lock at [offset, offset + len) keeps the order of
// the table at the top, given what the call in progress took itself (the
// locks held before it began are its caller's: caller_locks); aborts when
// not.
void check_order(kvf_context *kvf, int rw_type, kvf_off_t offset, off_t len)
{
	const int wanted = rank_of(kvf, offset, len);
	const lock_type *active = find_nestlock(kvf, ACTIVE_LOCK);
	if (active != nullptr && active->ltype == F_WRLCK) {
		return; // the first opener's wipe
	}
	const uint64_t floor = kvf->order_floor;
	// Held in either mode, the transaction lock keeps every other
	// process's transaction, and with it the upgradable range, out.
	const bool writer = find_nestlock(kvf, TRANSACTION_LOCK) != nullptr;
	auto check = [&](int held, int held_type, bool same) {
		if (same || held < wanted) {
			return;
		}
		if (held == RANK_RECORD && wanted == RANK_RANGE && (rw_type == F_RDLCK || writer)) {
			return;
		}
		if (held == RANK_RANGE && wanted == RANK_RANGE && held_type == F_RDLCK && rw_type == F_RDLCK) {
			return; // a key iteration's next chain
		}
		order_broken(kvf, wanted, held);
	};
	for (int i = 0; i < kvf->num_lockrecs; i++) {
		const lock_type &l = kvf->lockrecs[i];
		if (l.off == ACTIVE_LOCK || l.serial <= floor) {
			continue;
		}
		check(rank_of(kvf, l.off, 1), (int)l.ltype, l.off == offset);
	}
	if (kvf->allrecord_lock.count != 0) {
		if (kvf->allrecord_lock.serial > floor) {
			// the upgrade asks again for the range it holds
			check(RANK_RANGE, (int)kvf->allrecord_lock.ltype, offset == FREELIST_TOP && len == 0);
		}
	} else {
		// A key iteration's record (the list's head) is left out: see the
		// table's last exception.
		for (const traverse_lock *t = kvf->travlocks.next; t != nullptr; t = t->next) {
			if (t->off != 0 && t->serial > floor) {
				check(RANK_RECORD, F_RDLCK, t->off == offset && len == 1);
			}
		}
	}
}

#endif

} // namespace

#if defined(KORVI_ASSERTIONS)
korvi::kvf::caller_locks::~caller_locks()
{
	for (int i = 0; i < db_->num_lockrecs; i++) {
		if (db_->lockrecs[i].serial > db_->order_floor) {
			db_->lockrecs[i].serial = 0;
		}
	}
	if (db_->allrecord_lock.serial > db_->order_floor) {
		db_->allrecord_lock.serial = 0;
	}
	db_->order_floor = saved_;
}
#endif

namespace {
// A count added to a lock that an outer call took before this one began
// (a traversal's chain, counted again by its callback) makes the lock the
// caller's as well: the outer call's own release leaves it held past that
// call, and no call later compares a wait with it. Counts the engine adds
// to its own locks within one call keep them its own.
inline void share_with_caller([[maybe_unused]] kvf_context *kvf, [[maybe_unused]] uint64_t *serial)
{
#if defined(KORVI_ASSERTIONS)
	if (*serial <= kvf->order_floor) {
		*serial = 0;
	}
#endif
}
} // namespace

// One fcntl lock of [offset, offset + len) (len 0: to the end of the file),
// counted nowhere: the nest functions count. KVF_LOCK_WAIT waits, and a
// wait cut by a signal is tried again unless the alarm pointer
// (kvf_setalarm_sigptr) is set; KVF_LOCK_MARK_ONLY and KVF_NOLOCK take
// nothing and succeed. -1 with KVF_ERR_LOCK (errno EAGAIN for a lock held
// elsewhere when not waiting, EDEADLK for a wait the kernel refused as
// closing a cycle with another process), or KVF_ERR_RDONLY for a write
// lock on a read-only handle.
int kvf_brlock(kvf_context *kvf, int rw_type, kvf_off_t offset, size_t len, int flags) noexcept
{
	caller_locks caller(kvf);
	return lock_range(kvf, rw_type, offset, len, flags);
}

int korvi::kvf::lock_range(kvf_context *kvf, int rw_type, kvf_off_t offset, size_t len, int flags) noexcept
{
	if (kvf->flags & KVF_NOLOCK || flags & KVF_LOCK_MARK_ONLY) {
		return 0;
	}
	if (rw_type == F_WRLCK && (kvf->read_only || kvf->traverse_read)) {
		kvf->ecode = KVF_ERR_RDONLY;
		return -1;
	}
	// a length past the file offsets' range would be a negative one to
	// fcntl, which locks the bytes below the offset instead
	off_t l;
	if (!korvi::narrow_to(len, &l) || (rw_type != F_RDLCK && rw_type != F_WRLCK)) {
		kvf->ecode = KVF_ERR_EINVAL;
		errno = EINVAL;
		return -1;
	}
#if defined(KORVI_ASSERTIONS)
	if (flags & KVF_LOCK_WAIT) {
		check_order(kvf, rw_type, offset, l);
	}
#endif
	if (lock_traced(kvf, rw_type, offset, l, flags & KVF_LOCK_WAIT) == 0) {
		return 0;
	}
	return brlock_failed(kvf, rw_type, offset, l, flags);
}

int kvf_brunlock(kvf_context *kvf, int rw_type, kvf_off_t offset, size_t len) noexcept
{
	if (kvf->flags & KVF_NOLOCK) {
		return 0;
	}
	off_t l;
	if (!korvi::narrow_to(len, &l)) {
		kvf->ecode = KVF_ERR_EINVAL;
		errno = EINVAL;
		return -1;
	}
	if (unlock_traced(kvf, rw_type, offset, l) == 0) {
		return 0;
	}
	return brunlock_failed(kvf, rw_type, offset, l);
}

// The lock at offset (one byte; a fixed lock or a chain's) counted per
// handle: the first call takes it, later ones only count, whatever ltype
// they ask (a chain held for reading stays so: lock_list refuses a write
// request on it). Offsets past the chains fail with KVF_ERR_LOCK. The lock
// records may move (find_nestlock's pointers go stale).
int kvf_nest_lock(kvf_context *kvf, uint32_t offset, int ltype, int flags) noexcept
{
	caller_locks caller(kvf);
	return lock_nest(kvf, offset, ltype, flags);
}

int korvi::kvf::lock_nest(kvf_context *kvf, uint32_t offset, int ltype, int flags) noexcept
{
	if (offset >= lock_offset((int)kvf->hash_size)) {
		kvf->ecode = KVF_ERR_LOCK;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_lock: invalid offset %u for ltype=%d\n", offset, ltype);
		return -1;
	}
	if (kvf->flags & KVF_NOLOCK) {
		return 0;
	}
	lock_type *l = find_nestlock(kvf, offset);
	if (l != nullptr) {
		// A lock record lives only while it is held.
		KORVI_ASSERT(l->count != 0);
		l->count++;
		share_with_caller(kvf, &l->serial);
		return 0;
	}
	if (kvf->num_lockrecs == kvf->lockrecs_array_length) {
		lock_type *n = (lock_type *)mem_realloc(kvf->lockrecs, sizeof(lock_type) * (kvf->num_lockrecs + 1));
		if (n == nullptr) {
			errno = ENOMEM;
			kvf->ecode = KVF_ERR_OOM;
			return -1;
		}
		kvf->lockrecs = n;
		kvf->lockrecs_array_length = kvf->num_lockrecs + 1;
	}
	if (lock_range(kvf, ltype, offset, 1, flags) != 0) {
		return -1;
	}
	KORVI_ASSERT(kvf->num_lockrecs < kvf->lockrecs_array_length);
	kvf->lockrecs[kvf->num_lockrecs].off = offset;
	kvf->lockrecs[kvf->num_lockrecs].count = 1;
	kvf->lockrecs[kvf->num_lockrecs].ltype = (uint32_t)ltype;
	kvf->lockrecs[kvf->num_lockrecs].own = 0;
	kvf->lockrecs[kvf->num_lockrecs].serial = ++kvf->lock_serial;
	kvf->num_lockrecs++;
	return 0;
}

// Takes one count off the lock at offset; the last releases it (mark_lock:
// forgets it without an fcntl, for a lock marked). -1 with KVF_ERR_LOCK
// for a lock not held, for one whose counts left are all the engine's own
// (lock_type::own: nothing is taken), or when the release failed (the
// count is gone then all the same).
int kvf_nest_unlock(kvf_context *kvf, uint32_t offset, int ltype, bool mark_lock) noexcept
{
	if (kvf->flags & KVF_NOLOCK) {
		return 0;
	}
	if (offset >= lock_offset((int)kvf->hash_size)) {
		kvf->ecode = KVF_ERR_LOCK;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_unlock: offset %u invalid (%d)\n", offset, (int)kvf->hash_size);
		return -1;
	}
	lock_type *l = find_nestlock(kvf, offset);
	KORVI_ASSERT(kvf->num_lockrecs >= 0 && kvf->num_lockrecs <= kvf->lockrecs_array_length);
	KORVI_ASSERT(l == nullptr || l->count != 0);
	if (l == nullptr || l->count == 0) {
		kvf->ecode = KVF_ERR_LOCK;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_unlock: count is 0\n");
		return -1;
	}
	if (l->count <= l->own) {
		kvf->ecode = KVF_ERR_LOCK;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_unlock: the lock at %u is held by a call in progress\n", offset);
		return -1;
	}
	if (l->count > 1) {
		l->count--;
		return 0;
	}
	KORVI_ASSERT(l->count == 1 && kvf->num_lockrecs > 0);
	int ret = 0;
	if (!mark_lock) {
		ret = kvf_brunlock(kvf, ltype, offset, 1);
	}
	*l = kvf->lockrecs[kvf->num_lockrecs - 1];
	kvf->num_lockrecs--;
	if (ret != 0) {
		kvf->ecode = KVF_ERR_LOCK;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_unlock: An error occurred unlocking!\n");
	}
	return ret;
}

namespace {

// The lock of chain list (-1: the free list). Under the all-record lock
// nothing is taken (a write request under its read form fails). The first
// record lock a handle takes also checks for a commit cut short and has it
// replayed (lock_and_recover, with the chain's lock dropped first), so
// nothing is read from a file between two states.
int lock_list(kvf_context *db, int list, int ltype, int waitflag)
{
	bool check = false;
	if (db->allrecord_lock.count) {
		if (allrecord_covers(db, ltype)) {
			return 0;
		}
		db->ecode = KVF_ERR_LOCK;
		return -1;
	}
	// A write request on a chain held for reading would keep the read lock
	// while the caller believes it may write.
	lock_type *held = find_nestlock(db, lock_offset(list));
	if (held != nullptr && ltype == F_WRLCK && held->ltype == F_RDLCK && !(db->flags & KVF_NOLOCK)) {
		db->ecode = KVF_ERR_LOCK;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_lock: write lock requested on list %d held for reading\n", list);
		return -1;
	}
	for (;;) {
		check = !have_record_locks(db);
		if (lock_nest(db, lock_offset(list), ltype, waitflag) == -1) {
			return -1;
		}
		if (check && !(db->flags & KVF_NOLOCK) && kvf_needs_recovery(db)) {
			kvf_nest_unlock(db, lock_offset(list), ltype, false);
			if (lock_and_recover(db) == -1) {
				return -1;
			}
			continue;
		}
		return 0;
	}
}

} // namespace

namespace {

// kvf_lock past its test of the all-record lock, out of line so that the
// test costs no frame.
__attribute__((noinline)) int lock_waiting(kvf_context *kvf, int list, int ltype)
{
	int ret = lock_list(kvf, list, ltype, KVF_LOCK_WAIT);
	if (ret) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_lock failed on list %d ltype=%d (%s)\n", list, ltype,
		        strerror(errno));
	}
	return ret;
}

} // namespace

int korvi::kvf::lock_chain(kvf_context *kvf, int list, int ltype) noexcept
{
	if (allrecord_covers(kvf, ltype)) {
		return 0;
	}
	return lock_waiting(kvf, list, ltype);
}

int korvi::kvf::lock_chain_nonblock(kvf_context *kvf, int list, int ltype) noexcept
{
	return lock_list(kvf, list, ltype, KVF_LOCK_NOWAIT);
}

int kvf_lock(kvf_context *kvf, int list, int ltype) noexcept
{
	caller_locks caller(kvf);
	return lock_chain(kvf, list, ltype);
}

int kvf_lock_nonblock(kvf_context *kvf, int list, int ltype) noexcept
{
	caller_locks caller(kvf);
	return lock_chain_nonblock(kvf, list, ltype);
}

int kvf_unlock(kvf_context *kvf, int list, int ltype) noexcept
{
	if (kvf->allrecord_lock.count) {
		if (allrecord_covers(kvf, ltype)) {
			return 0;
		}
		kvf->ecode = KVF_ERR_LOCK;
		return -1;
	}
	return kvf_nest_unlock(kvf, lock_offset(list), ltype, false);
}

int kvf_transaction_lock(kvf_context *kvf, int ltype, int flags) noexcept
{
	caller_locks caller(kvf);
	return transaction_lock(kvf, ltype, flags);
}

int kvf_transaction_unlock(kvf_context *kvf, int ltype) noexcept
{
	return transaction_unlock(kvf, ltype);
}

// The range of every chain and record at once, counted on its own (the
// all-record lock record). Refused (KVF_ERR_LOCK) with another type already
// held, with other locks held (kvf_have_extra_locks), or on a read-only
// handle.
// upgradable (a transaction's): taken for reading in the file but counted
// as a write lock, so that the chain locks of the transaction take nothing;
// kvf_allrecord_upgrade makes it a write lock in the file at commit. Like
// the first chain lock, it replays a commit cut short before it returns.
int kvf_allrecord_lock(kvf_context *kvf, int ltype, int flags, bool upgradable) noexcept
{
	caller_locks caller(kvf);
	return lock_allrecord(kvf, ltype, flags, upgradable);
}

int korvi::kvf::lock_allrecord(kvf_context *kvf, int ltype, int flags, bool upgradable) noexcept
{
	for (;;) {
		if (kvf->read_only || kvf->traverse_read) {
			kvf->ecode = KVF_ERR_LOCK;
			return -1;
		}
		if (kvf->allrecord_lock.count && (uint32_t)ltype == kvf->allrecord_lock.ltype) {
			kvf->allrecord_lock.count++;
			share_with_caller(kvf, &kvf->allrecord_lock.serial);
			return 0;
		}
		if (kvf->allrecord_lock.count) {
			kvf->ecode = KVF_ERR_LOCK;
			return -1;
		}
		if (kvf_have_extra_locks(kvf)) {
			kvf->ecode = KVF_ERR_LOCK;
			return -1;
		}
		if (upgradable && ltype != F_RDLCK) {
			kvf->ecode = KVF_ERR_LOCK;
			return -1;
		}
		drop_lock_copies(kvf); // a copy is the file's only under the lock it was read under
		// Chains and data in one request when nobody is in the way; else
		// the chains a piece at a time, so that a waiting writer is not
		// starved, and then the data.
		if (lock_range(kvf, ltype, FREELIST_TOP, 0, flags & ~KVF_LOCK_WAIT) != 0) {
			// open checked that the file, 32-bit offsets, holds the header's table
			KORVI_BOUND(kvf->hash_size <= (UINT32_MAX - FREELIST_TOP) / 4);
			const kvf_off_t table = 4 * kvf->hash_size;
			if (lock_gradual(kvf, ltype, flags, FREELIST_TOP, table) == -1) {
				return -1;
			}
			if (lock_range(kvf, ltype, FREELIST_TOP + table, 0, flags) == -1) {
				kvf_brunlock(kvf, ltype, FREELIST_TOP, table);
				return -1;
			}
		}
		kvf->allrecord_lock.count = 1;
		kvf->allrecord_lock.ltype = upgradable ? F_WRLCK : (uint32_t)ltype;
		kvf->allrecord_lock.off = upgradable;
		kvf->allrecord_lock.own = 0;
		kvf->allrecord_lock.serial = ++kvf->lock_serial;
		if (kvf->flags & KVF_NOLOCK || !kvf_needs_recovery(kvf)) {
			return 0;
		}
		kvf_allrecord_unlock(kvf, ltype, flags & KVF_LOCK_MARK_ONLY);
		if (flags & KVF_LOCK_MARK_ONLY) {
			KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_lockall_mark cannot do recovery\n");
			kvf->ecode = KVF_ERR_LOCK;
			return -1;
		}
		if (lock_and_recover(kvf) == -1) {
			return -1;
		}
	}
}

int kvf_allrecord_unlock(kvf_context *kvf, int ltype, bool mark_lock) noexcept
{
	if (kvf->read_only || kvf->traverse_read) {
		kvf->ecode = KVF_ERR_LOCK;
		return -1;
	}
	if (kvf->allrecord_lock.count == 0) {
		kvf->ecode = KVF_ERR_LOCK;
		return -1;
	}
	if (kvf->allrecord_lock.ltype != (uint32_t)ltype && (!kvf->allrecord_lock.off || ltype != F_RDLCK)) {
		kvf->ecode = KVF_ERR_LOCK;
		return -1;
	}
	if (kvf->allrecord_lock.count <= kvf->allrecord_lock.own) {
		kvf->ecode = KVF_ERR_LOCK; // a transaction's or a check's
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_unlockall: the lock is held by a call in progress\n");
		return -1;
	}
	if (kvf->allrecord_lock.count > 1) {
		kvf->allrecord_lock.count--;
		return 0;
	}
	drop_lock_copies(kvf); // others may write from the release on
	if (!mark_lock && kvf_brunlock(kvf, ltype, FREELIST_TOP, 0)) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_unlockall failed (%s)\n", strerror(errno));
		return -1;
	}
	kvf->allrecord_lock.count = 0;
	kvf->allrecord_lock.ltype = 0;
	return 0;
}

// The transaction's upgradable read lock made a write lock in the file, in
// place, waiting for the readers; only at a count of one. A deadlock
// between two upgrades (EDEADLK) is tried again, at most 1000 times; -1
// leaves the read lock held.
int kvf_allrecord_upgrade(kvf_context *kvf) noexcept
{
	caller_locks caller(kvf);
	return upgrade_allrecord(kvf);
}

int korvi::kvf::upgrade_allrecord(kvf_context *kvf) noexcept
{
	if (kvf->allrecord_lock.count != 1) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_allrecord_upgrade failed: count %u too high\n",
		        kvf->allrecord_lock.count);
		kvf->ecode = KVF_ERR_LOCK;
		return -1;
	}
	if (kvf->allrecord_lock.off != 1) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_allrecord_upgrade failed: already upgraded?\n");
		kvf->ecode = KVF_ERR_LOCK;
		return -1;
	}
	// POSIX converts the held read lock in place: one waiting request over
	// the range, no window in which another process could get in.
	for (int count = 0; count < 1000; count++) {
		if (lock_range(kvf, F_WRLCK, FREELIST_TOP, 0, KVF_LOCK_WAIT | KVF_LOCK_PROBE) == 0) {
			kvf->allrecord_lock.ltype = F_WRLCK;
			kvf->allrecord_lock.off = 0;
			return 0;
		}
		if (errno != EDEADLK) {
			break;
		}
		struct timeval tv = {0, 1};
		select(0, nullptr, nullptr, nullptr, &tv);
	}
	KVF_LOG(kvf, KVF_DEBUG_TRACE, "kvf_allrecord_upgrade failed\n");
	return -1;
}

// Whether the handle holds a lock beyond the active lock and, inside a
// transaction, the transaction's own: the all-record lock outside one, any
// chain, free-list, open or sequence lock.
bool kvf_have_extra_locks(kvf_context *kvf) noexcept
{
	unsigned extra = (unsigned)kvf->num_lockrecs;
	if (kvf->allrecord_lock.count && !transaction_active(kvf)) {
		return true;
	}
	if (find_nestlock(kvf, ACTIVE_LOCK)) {
		extra--;
	}
	if (transaction_active(kvf) && find_nestlock(kvf, TRANSACTION_LOCK)) {
		extra--;
	}
	return extra != 0;
}

namespace {

// Every lock of the handle but the active lock released; keep_own keeps
// the engine's own counts (lock_type::own) too, and only those.
void release_locks(kvf_context *kvf, bool keep_own)
{
	int kept = 0;
	if (kvf->allrecord_lock.count != 0 && keep_own && kvf->allrecord_lock.own != 0) {
		kvf->allrecord_lock.count = kvf->allrecord_lock.own;
	} else if (kvf->allrecord_lock.count != 0) {
		kvf->allrecord_lock.own = 0;
		kvf_allrecord_unlock(kvf, (int)kvf->allrecord_lock.ltype, false);
		kvf->allrecord_lock.count = 0;
	}
	auto kept_here = [&](const lock_type *l) { return l != nullptr && keep_own && l->own != 0; };
	// The open and transaction locks a commit holds lie on the side file,
	// four bytes either side of the active lock: without that one held,
	// one unlock of the range releases both.
	const lock_type *open = find_nestlock(kvf, OPEN_LOCK), *tx = find_nestlock(kvf, TRANSACTION_LOCK);
	bool both = open != nullptr && tx != nullptr && !kept_here(open) && !kept_here(tx) &&
	            find_nestlock(kvf, ACTIVE_LOCK) == nullptr;
	if (both) {
		kvf_brunlock(kvf, F_WRLCK, OPEN_LOCK, TRANSACTION_LOCK + 1);
	}
	for (int i = 0; i < kvf->num_lockrecs; i++) {
		lock_type *lck = &kvf->lockrecs[i];
		if (lck->off == ACTIVE_LOCK) {
			kvf->lockrecs[kept++] = *lck;
		} else if (kept_here(lck)) {
			lck->count = lck->own;
			kvf->lockrecs[kept++] = *lck;
		} else if (!both || (lck->off != OPEN_LOCK && lck->off != TRANSACTION_LOCK)) {
			kvf_brunlock(kvf, (int)lck->ltype, lck->off, 1);
		}
	}
	kvf->num_lockrecs = kept;
	KORVI_ASSERT(keep_own || (kvf->num_lockrecs <= 1 && kvf->allrecord_lock.count == 0));
}

} // namespace

void korvi::kvf::release_transaction_locks(kvf_context *kvf) noexcept
{
	release_locks(kvf, false);
}

// The caller's way: what a transaction, traversal, parser or check in
// progress holds for itself stays, as for any unlock of the caller's (an
// open transaction's commit writes under its locks).
void kvf_release_transaction_locks(kvf_context *kvf) noexcept
{
	release_locks(kvf, true);
}

void kvf_setalarm_sigptr(kvf_context *kvf, volatile sig_atomic_t *ptr) noexcept
{
	kvf->interrupt_sig_ptr = ptr;
}

int kvf_lockall(kvf_context *kvf) noexcept
{
	return kvf_allrecord_lock(kvf, F_WRLCK, KVF_LOCK_WAIT, false);
}
int kvf_lockall_mark(kvf_context *kvf) noexcept
{
	return kvf_allrecord_lock(kvf, F_WRLCK, KVF_LOCK_MARK_ONLY, false);
}
int kvf_lockall_unmark(kvf_context *kvf) noexcept
{
	return kvf_allrecord_unlock(kvf, F_WRLCK, true);
}
int kvf_lockall_nonblock(kvf_context *kvf) noexcept
{
	return kvf_allrecord_lock(kvf, F_WRLCK, KVF_LOCK_NOWAIT, false);
}
int kvf_unlockall(kvf_context *kvf) noexcept
{
	return kvf_allrecord_unlock(kvf, F_WRLCK, false);
}
int kvf_lockall_read(kvf_context *kvf) noexcept
{
	return kvf_allrecord_lock(kvf, F_RDLCK, KVF_LOCK_WAIT, false);
}
int kvf_lockall_read_nonblock(kvf_context *kvf) noexcept
{
	return kvf_allrecord_lock(kvf, F_RDLCK, KVF_LOCK_NOWAIT, false);
}
int kvf_unlockall_read(kvf_context *kvf) noexcept
{
	return kvf_allrecord_unlock(kvf, F_RDLCK, false);
}

namespace {
int chain_of(kvf_context *kvf, KVF_DATA *key)
{
	return (int)bucket(kvf, kvf->hash_fn(key));
}
} // namespace

int kvf_chainlock(kvf_context *kvf, KVF_DATA key) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return -1;
	}
	return kvf_lock(kvf, chain_of(kvf, &key), F_WRLCK);
}
int kvf_chainlock_nonblock(kvf_context *kvf, KVF_DATA key) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return -1;
	}
	return kvf_lock_nonblock(kvf, chain_of(kvf, &key), F_WRLCK);
}
int kvf_chainunlock(kvf_context *kvf, KVF_DATA key) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return -1;
	}
	return kvf_unlock(kvf, chain_of(kvf, &key), F_WRLCK);
}
int kvf_chainlock_read(kvf_context *kvf, KVF_DATA key) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return -1;
	}
	return kvf_lock(kvf, chain_of(kvf, &key), F_RDLCK);
}
int kvf_chainlock_read_nonblock(kvf_context *kvf, KVF_DATA key) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return -1;
	}
	return kvf_lock_nonblock(kvf, chain_of(kvf, &key), F_RDLCK);
}
int kvf_chainunlock_read(kvf_context *kvf, KVF_DATA key) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return -1;
	}
	return kvf_unlock(kvf, chain_of(kvf, &key), F_RDLCK);
}
int kvf_chainlock_mark(kvf_context *kvf, KVF_DATA key) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return -1;
	}
	return kvf_nest_lock(kvf, lock_offset(chain_of(kvf, &key)), F_WRLCK, KVF_LOCK_MARK_ONLY);
}
int kvf_chainlock_unmark(kvf_context *kvf, KVF_DATA key) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return -1;
	}
	return kvf_nest_unlock(kvf, lock_offset(chain_of(kvf, &key)), F_WRLCK, true);
}
int kvf_transaction_write_lock_mark(kvf_context *kvf) noexcept
{
	caller_locks caller(kvf);
	return transaction_lock(kvf, F_WRLCK, KVF_LOCK_MARK_ONLY);
}
int kvf_transaction_write_lock_unmark(kvf_context *kvf) noexcept
{
	return kvf_nest_unlock(kvf, TRANSACTION_LOCK, F_WRLCK, true);
}

int korvi::kvf::lock_record(kvf_context *kvf, kvf_off_t off) noexcept
{
	if (kvf->allrecord_lock.count || off == 0) {
		return 0;
	}
	return lock_range(kvf, F_RDLCK, off, 1, KVF_LOCK_WAIT);
}

int kvf_lock_record(kvf_context *kvf, kvf_off_t off) noexcept
{
	caller_locks caller(kvf);
	return lock_record(kvf, off);
}

// A write lock on the record at off, not waiting: -1 when a traverse of this
// handle or of another process stands on it (the caller then marks it dead
// instead of freeing it).
int kvf_write_lock_record(kvf_context *kvf, kvf_off_t off) noexcept
{
	for (traverse_lock *i = &kvf->travlocks; i; i = i->next) {
		if (i->off == off) {
			return -1;
		}
	}
	if (kvf->allrecord_lock.count) {
		return kvf->allrecord_lock.ltype == F_WRLCK ? 0 : -1;
	}
	return lock_range(kvf, F_WRLCK, off, 1, KVF_LOCK_NOWAIT | KVF_LOCK_PROBE);
}

int kvf_write_unlock_record(kvf_context *kvf, kvf_off_t off) noexcept
{
	if (kvf->allrecord_lock.count) {
		return 0;
	}
	return kvf_brunlock(kvf, F_WRLCK, off, 1);
}

int kvf_unlock_record(kvf_context *kvf, kvf_off_t off) noexcept
{
	if (kvf->allrecord_lock.count || off == 0) {
		return 0;
	}
	uint32_t count = 0;
	for (traverse_lock *i = &kvf->travlocks; i; i = i->next) {
		count += (i->off == off);
	}
	return count == 1 ? kvf_brunlock(kvf, F_RDLCK, off, 1) : 0;
}

size_t kvf_mutex_size(kvf_context *) noexcept
{
	return 0;
}
bool kvf_have_mutexes(kvf_context *) noexcept
{
	return false;
}
int kvf_mutex_allrecord_lock(kvf_context *kvf, int, int) noexcept
{
	kvf->ecode = KVF_ERR_LOCK;
	return -1;
}
int kvf_mutex_allrecord_unlock(kvf_context *) noexcept
{
	return -1;
}
int kvf_mutex_allrecord_upgrade(kvf_context *kvf) noexcept
{
	kvf->ecode = KVF_ERR_LOCK;
	return -1;
}
void kvf_mutex_allrecord_downgrade(kvf_context *) noexcept {}
int kvf_mutex_mmap(kvf_context *) noexcept
{
	errno = ENOSYS;
	return -1;
}
int kvf_mutex_munmap(kvf_context *) noexcept
{
	errno = ENOSYS;
	return -1;
}
int kvf_mutex_init(kvf_context *) noexcept
{
	errno = ENOSYS;
	return -1;
}
bool kvf_runtime_check_for_robust_mutexes(void) noexcept
{
	return false;
}
