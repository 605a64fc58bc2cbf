// Life cycle of a database: open (with the first-opener wipe), the checks a
// file must pass, close, re-open after fork, error texts and flags.
#include <stdio.h>
#include <sys/stat.h>

#include "db/kvf/internal.h"
#include "os/narrow.h"

#include <cerrno>

using namespace korvi::kvf;

namespace {

// Open databases of this process, newest first.
kvf_context *kvfs = nullptr;

const struct {
	enum KVF_ERROR ecode;
	const char *estring;
} emap[] = {{KVF_SUCCESS, "Success"},
            {KVF_ERR_CORRUPT, "Corrupt database"},
            {KVF_ERR_IO, "IO Error"},
            {KVF_ERR_LOCK, "Locking error"},
            {KVF_ERR_OOM, "Out of memory"},
            {KVF_ERR_EXISTS, "Record exists"},
            {KVF_ERR_NOLOCK, "Lock exists on other keys"},
            {KVF_ERR_EINVAL, "Invalid parameter"},
            {KVF_ERR_NOEXIST, "Record does not exist"},
            {KVF_ERR_RDONLY, "write not permitted"}};

} // namespace

namespace korvi::kvf {

void null_log_fn(kvf_context *, enum kvf_debug_level, const char *, ...) noexcept {}

kvf_context *db_list() noexcept
{
	return kvfs;
}

int new_database(kvf_context *db, uint32_t hash_size)
{
	// Offsets into the image are 32 bits: a hash table that does not end
	// below 4 GiB has no offset for its last chains or for any record.
	// Counted in size_t, since in 32 bits a hash_size near 2^30 wraps the
	// image to a few bytes, which every later store then runs off.
	kvf_off_t size = 0;
	if (!korvi::narrow_to(HEADER_SIZE + ((size_t)hash_size + 1) * 4, &size)) {
		db->ecode = KVF_ERR_EINVAL;
		errno = EINVAL;
		return -1;
	}
	unsigned char *buf = (unsigned char *)mem_zalloc(size);
	if (buf == nullptr) {
		db->ecode = KVF_ERR_OOM;
		errno = ENOMEM;
		return -1;
	}
	header *newdb = (header *)buf;
	newdb->version = VERSION;
	newdb->hash_size = hash_size;
	kvf_header_hash(db, &newdb->magic1_hash, &newdb->magic2_hash);
	if (db->flags & KVF_INCOMPATIBLE_HASH) {
		newdb->rwlocks = HASH_MAGIC;
	}
	if (db->flags & KVF_MUTEX_LOCKING) {
		newdb->feature_flags |= FEATURE_FLAG_MUTEX;
	}
	if (newdb->feature_flags != 0) {
		newdb->rwlocks = FEATURE_FLAG_MAGIC;
	}
	if (db->flags & KVF_INTERNAL) {
		db->map_size = size;
		db->map_ptr = buf;
		if (doconv(db)) {
			kvf_convert(buf, HEADER_SIZE);
		}
		return 0;
	}
	int ret = -1;
	if (lseek(db->fd, 0, SEEK_SET) == -1 || sys_ftruncate(db->fd, 0) == -1) {
		goto fail;
	}
	// The mutex feature is never created here (MUTEX_LOCKING cannot be set
	// on a writable open), so the logical base stays 0.
	if (doconv(db)) {
		kvf_convert(buf, HEADER_SIZE);
	}
	memcpy(newdb->magic_food, MAGIC_TEXT, strlen(MAGIC_TEXT) + 1);
	for (size_t at = 0; at < size;) {
		ssize_t w = sys_pwrite(db->fd, buf + at, size - at, (off_t)at);
		if (w <= 0) {
			if (w == 0) {
				errno = ENOSPC;
			}
			if (w < 0 && errno == EINTR) {
				continue;
			}
			goto fail;
		}
		at += (size_t)w;
	}
	ret = 0;
fail:
	free(buf);
	return ret;
}

} // namespace korvi::kvf

namespace {

int open_check_header(kvf_context *db, header *h, int open_flags, bool *rebuilt)
{
	errno = 0;
	ssize_t n = sys_pread(db->fd, h, sizeof(*h), 0);
	if (n != (ssize_t)sizeof(*h)) {
		// A file that could not be read, or read short although it holds a
		// whole header, is not a new one: rebuilding it would wipe it.
		struct stat st;
		if (n < 0 || fstat(db->fd, &st) != 0 || st.st_size >= (off_t)sizeof(*h)) {
			if (n >= 0 || errno == 0) {
				errno = EIO;
			}
			return -1;
		}
	}
	if (n != (ssize_t)sizeof(*h) || strcmp(h->magic_food, MAGIC_TEXT) != 0) {
		if (!(open_flags & O_CREAT) || new_database(db, db->hash_size) == -1) {
			if (errno == 0) {
				errno = EIO;
			}
			return -1;
		}
		*rebuilt = true;
		n = sys_pread(db->fd, h, sizeof(*h), 0);
		if (n != (ssize_t)sizeof(*h)) {
			if (errno == 0) {
				errno = EIO;
			}
			return -1;
		}
	}
	if (h->version != VERSION && h->version != VERSION_SWAPPED) {
		errno = EIO;
		return -1;
	}
	return 0;
}

bool check_header_hash(kvf_context *db, header *h, bool default_hash, uint32_t *m1, uint32_t *m2)
{
	if (h->magic1_hash == 0 && h->magic2_hash == 0) {
		db->hash_fn = kvf_old_hash;
		return true;
	}
	kvf_header_hash(db, m1, m2);
	if (h->magic1_hash == *m1 && h->magic2_hash == *m2) {
		return true;
	}
	if (!default_hash) {
		return false;
	}
	db->hash_fn = db->hash_fn == kvf_old_hash ? kvf_jenkins_hash : kvf_old_hash;
	kvf_header_hash(db, m1, m2);
	return h->magic1_hash == *m1 && h->magic2_hash == *m2;
}

void open_fail(kvf_context *db)
{
	int save_errno = errno;
	if (db->activelock_fd != -1) {
		close(db->activelock_fd);
		db->activelock_fd = -1;
	}
	if (db->flags & KVF_INTERNAL) {
		free(db->map_ptr);
	}
	if (db->fd != -1 && close(db->fd) != 0) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_open_ex: failed to close kvf->fd on error!\n");
	}
	free(db->lockrecs);
	free(db->name);
	free(db);
	errno = save_errno;
}

} // namespace

namespace {

// Every flag bit kvf.h defines; an open with any other is refused, as a
// later library may give that bit a meaning this one would ignore.
constexpr uint32_t KNOWN_FLAGS = KVF_CLEAR_IF_FIRST | KVF_INTERNAL | KVF_NOLOCK | KVF_NOMMAP | KVF_BYTE_SWAPPED |
                                 KVF_BIG_ENDIAN_FILE | KVF_SKIP_SYNC | KVF_KEEP_SEQUENCE | KVF_KEEP_DEAD |
                                 KVF_ALLOW_NESTING | KVF_DISALLOW_NESTING | KVF_INCOMPATIBLE_HASH |
                                 KVF_MUTEX_LOCKING;

// The steps of kvf_open_ex below each return 0, or -1 with errno set (and
// their message logged); the caller then frees the context with open_fail,
// which releases whatever the steps took. None of them leaves a lock of its
// own behind but the open lock, which kvf_open_ex drops at the end.

// KVF_MUTEX_LOCKING left set after the read-only adjustment always fails
// here (no robust process-shared mutexes): true, errno set and the first
// reason that applies logged.
bool mutex_flags_refused(kvf_context *db)
{
	const char *why;
	int e = EINVAL;
	if (!(db->flags & KVF_CLEAR_IF_FIRST)) {
		why = "KVF_MUTEX_LOCKING requires KVF_CLEAR_IF_FIRST";
	} else if (db->flags & KVF_INTERNAL) {
		why = "KVF_MUTEX_LOCKING and KVF_INTERNAL are not allowed together";
	} else if (db->flags & KVF_NOMMAP) {
		why = "KVF_MUTEX_LOCKING and KVF_NOMMAP are not allowed together";
	} else if (db->read_only) {
		why = "KVF_MUTEX_LOCKING not allowed read only";
	} else {
		why = "KVF_MUTEX_LOCKING requires support for robust_mutexes";
		e = ENOSYS;
	}
	KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_open_ex: invalid flags for %s - %s\n", db->name, why);
	errno = e;
	return true;
}

// Checks the arguments and settles the flags, hash function and sizes in
// the context before anything is opened; touches no file.
int open_settle_flags(kvf_context *db, const char *name, int hash_size, int kvf_flags, int open_flags,
                      kvf_hash_func hash_fn)
{
	if ((uint32_t)kvf_flags & ~KNOWN_FLAGS) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_open_ex: unknown flags 0x%x for %s\n", (uint32_t)kvf_flags & ~KNOWN_FLAGS,
		        name != nullptr ? name : "(null)");
		errno = EINVAL;
		return -1;
	}
	if (kvf_flags & (KVF_INTERNAL | KVF_MUTEX_LOCKING)) {
		kvf_flags |= KVF_INCOMPATIBLE_HASH;
	}
	db->flags = (uint32_t)kvf_flags;
	if (name == nullptr && (kvf_flags & KVF_INTERNAL)) {
		name = "__KVF_INTERNAL__";
	}
	if (name == nullptr) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_open_ex: called with name == NULL\n");
		errno = EINVAL;
		return -1;
	}
	db->name = mem_strdup(name);
	if (db->name == nullptr) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_open_ex: can't strdup(%s)\n", name);
		errno = ENOMEM;
		return -1;
	}
	if (hash_fn != nullptr) {
		db->hash_fn = hash_fn;
	} else {
		db->hash_fn = (kvf_flags & KVF_INCOMPATIBLE_HASH) ? kvf_jenkins_hash : kvf_old_hash;
	}
	const long ps = sysconf(_SC_PAGESIZE);
	if (ps <= 0 || !korvi::narrow_to(ps, &db->page_size)) {
		db->page_size = 0x2000;
	}
	db->max_dead = (kvf_flags & KVF_KEEP_DEAD) ? 5 : 0;
	if ((open_flags & O_ACCMODE) == O_WRONLY) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_open_ex: can't open kvf %s write-only\n", name);
		errno = EINVAL;
		return -1;
	}
	if (hash_size == 0) {
		hash_size = (int)DEFAULT_HASH_SIZE;
	}
	if (hash_size < 0) {
		errno = EINVAL;
		return -1;
	}
	db->hash_size = (uint32_t)hash_size;
	if ((open_flags & O_ACCMODE) == O_RDONLY) {
		db->read_only = 1;
		db->flags |= KVF_NOLOCK;
		db->flags &= ~uint32_t{KVF_CLEAR_IF_FIRST | KVF_MUTEX_LOCKING};
	}
	if ((db->flags & KVF_ALLOW_NESTING) && (db->flags & KVF_DISALLOW_NESTING)) {
		db->ecode = KVF_ERR_NESTING;
		KVF_LOG(db, KVF_DEBUG_FATAL,
		        "kvf_open_ex: allow_nesting and disallow_nesting are not allowed together!");
		errno = EINVAL;
		return -1;
	}
	if ((db->flags & KVF_MUTEX_LOCKING) && mutex_flags_refused(db)) {
		return -1;
	}
	if (getenv("KVF_NO_FSYNC")) {
		db->flags |= KVF_SKIP_SYNC;
	}
	if (!(db->flags & KVF_DISALLOW_NESTING)) {
		db->flags |= KVF_ALLOW_NESTING;
	}
	// Files are never memory-mapped; the flag says so.
	db->flags |= KVF_NOMMAP;
	return 0;
}

// Opens the file and its active-lock side file and takes the open lock;
// the first opener of a KVF_CLEAR_IF_FIRST file wipes it here and keeps the
// active lock for writing (*active_write) until open_recover.
int open_file(kvf_context *db, bool *active_write)
{
	const char *name = db->name;
	{
		// Already open here? Decide by the path: opening and closing a
		// second descriptor would drop the locks the first one holds.
		struct stat pst;
		if (stat(name, &pst) == 0) {
			for (kvf_context *i = kvfs; i; i = i->next) {
				if (!(i->flags & KVF_INTERNAL) && i->device == pst.st_dev && i->inode == pst.st_ino) {
					KVF_LOG(db, KVF_DEBUG_ERROR,
					        "kvf_open_ex: %s (%llu,%llu) is already open in this process\n", name,
					        (unsigned long long)pst.st_dev, (unsigned long long)pst.st_ino);
					errno = EBUSY;
					return -1;
				}
			}
		}
	}
	db->fd = open(name, db->open_flags | O_CLOEXEC, db->mode);
	if (db->fd == -1) {
		int e = errno;
		KVF_LOG(db, KVF_DEBUG_WARNING, "kvf_open_ex: could not open file %s: %s\n", name, strerror(e));
		errno = e;
		return -1;
	}
	if (os2_crtActiveLock(db, name, "kvf_open_ex") != 0) {
		return -1;
	}
	if (lock_nest(db, OPEN_LOCK, F_WRLCK, KVF_LOCK_WAIT) == -1) {
		int e = errno;
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_open_ex: failed to get open lock on %s: %s\n", name, strerror(e));
		errno = e;
		return -1;
	}
	if (!(db->flags & KVF_CLEAR_IF_FIRST) || db->read_only ||
	    active_lock(db, F_WRLCK, KVF_LOCK_NOWAIT | KVF_LOCK_PROBE) != 0) {
		return 0;
	}
	*active_write = true;
	const char *what = nullptr;
	if (lock_range(db, F_WRLCK, FREELIST_TOP, 0, KVF_LOCK_WAIT) == -1) {
		what = "kvf_brlock";
	} else if (new_database(db, db->hash_size) == -1) {
		what = "kvf_new_database";
	} else if (kvf_brunlock(db, F_WRLCK, FREELIST_TOP, 0) == -1) {
		what = "kvf_unlockall";
	} else if (lseek(db->fd, 0, SEEK_SET) == -1) {
		what = "lseek";
	}
	if (what != nullptr) {
		int e = errno != 0 ? errno : EIO;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_open_ex: %s failed for %s: %s\n", what, name, strerror(e));
		errno = e;
		return -1;
	}
	return 0;
}

int open_check_header_fields(kvf_context *db, header &h, kvf_hash_func hash_fn, bool active_write);

// Reads and checks the file's header (building a new one for a create-mode
// open of an empty or unknown file) and takes the byte order, hash size,
// features and hash function from it, then the file's size.
int open_map_header(kvf_context *db, kvf_hash_func hash_fn, bool active_write)
{
	header h;
	bool rebuilt = false;
	struct stat st;
	if (open_check_header(db, &h, db->open_flags, &rebuilt) != 0) {
		return -1;
	}
	{
		const unsigned char *vb = (const unsigned char *)&h.version;
		uint32_t be = ((uint32_t)vb[0] << 24) | ((uint32_t)vb[1] << 16) | ((uint32_t)vb[2] << 8) | vb[3];
		if (be == VERSION) {
			db->flags |= KVF_BIG_ENDIAN_FILE;
		}
	}
	if (h.version == VERSION_SWAPPED) {
		db->flags |= KVF_BYTE_SWAPPED;
		kvf_convert(&h.version, HEADER_SIZE - 32);
	} else {
		db->flags &= ~uint32_t{KVF_BYTE_SWAPPED};
	}
	if (fstat(db->fd, &st) == -1) {
		return -1;
	}
	db->device = st.st_dev;
	db->inode = st.st_ino;
	return open_check_header_fields(db, h, hash_fn, active_write);
}

// Takes the hash size, features and hash function from the header h (in
// host order) and refuses what this engine cannot serve; then the file's
// size. Part of open_map_header.
int open_check_header_fields(kvf_context *db, header &h, kvf_hash_func hash_fn, bool active_write)
{
	const char *name = db->name;
	uint32_t m1 = 0, m2 = 0;
	if (h.rwlocks != 0 && h.rwlocks != HASH_MAGIC && h.rwlocks != FEATURE_FLAG_MAGIC) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_open_ex: spinlocks no longer supported\n");
		errno = ENOSYS;
		return -1;
	}
	if (h.hash_size == 0) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_open_ex: invalid database: 0 hash_size\n");
		errno = ENOSYS;
		return -1;
	}
	db->hash_size = h.hash_size;
	if (h.rwlocks == FEATURE_FLAG_MAGIC) {
		db->feature_flags = h.feature_flags;
	}
	if (db->feature_flags & ~SUPPORTED_FEATURES) {
		KVF_LOG(db, KVF_DEBUG_ERROR,
		        "kvf_open_ex: unsupported features in kvf %s: 0x%08x (supported: 0x%08x)\n", name,
		        db->feature_flags, SUPPORTED_FEATURES);
		errno = ENOSYS;
		return -1;
	}
	if (db->feature_flags & FEATURE_FLAG_MUTEX) {
		if (!(db->flags & KVF_NOLOCK)) {
			if (active_lock(db, F_WRLCK, KVF_LOCK_NOWAIT | KVF_LOCK_PROBE) == 0 && !active_write) {
				if (kvf_nest_unlock(db, ACTIVE_LOCK, F_WRLCK, false) != 0) {
					KVF_LOG(db, KVF_DEBUG_ERROR,
					        "kvf_mutex_open_ok: failed to release ACTIVE_LOCK on %s: %s\n", name,
					        strerror(errno));
				}
			}
			KVF_LOG(db, KVF_DEBUG_ERROR,
			        "kvf_mutex_open_ok[%s]: Can use mutexes only with MUTEX_LOCKING or NOLOCK\n", name);
			errno = EINVAL;
			return -1;
		}
		db->hdr_ofs = h.mutex_size;
	}
	if (!check_header_hash(db, &h, hash_fn == nullptr, &m1, &m2)) {
		KVF_LOG(db, KVF_DEBUG_FATAL,
		        "kvf_open_ex: %s was not created with %s hash function we are using\n"
		        "magic1_hash[0x%08X %s 0x%08X] magic2_hash[0x%08X %s 0x%08X]\n",
		        name, hash_fn ? "the user defined" : "either default", h.magic1_hash,
		        (h.magic1_hash == m1) ? "==" : "!=", m1, h.magic2_hash,
		        (h.magic2_hash == m2) ? "==" : "!=", m2);
		errno = EINVAL;
		return -1;
	}
	for (kvf_context *i = kvfs; i; i = i->next) {
		if (i->device == db->device && i->inode == db->inode) {
			KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_open_ex: %s (%llu,%llu) is already open in this process\n", name,
			        (unsigned long long)db->device, (unsigned long long)db->inode);
			errno = EBUSY;
			return -1;
		}
	}
	db->map_size = 0;
	if (db->methods->oob(db, 0, 1, 1) != 0) {
		errno = EIO;
		return -1;
	}
	if ((uint64_t)db->map_size < FREELIST_TOP + 4 * ((uint64_t)db->hash_size + 1)) {
		// A header without its chain heads: refuse rather than read past
		// the end on every look-up.
		errno = EIO;
		return -1;
	}
	return 0;
}

// Drops the first opener's write hold on the active lock, takes the read
// hold every KVF_CLEAR_IF_FIRST opener keeps while open, and replays a
// commit that a dead process left half done.
int open_recover(kvf_context *db, bool active_write)
{
	if (active_write && kvf_nest_unlock(db, ACTIVE_LOCK, F_WRLCK, false) == -1) {
		int e = errno;
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_open_ex: failed to release ACTIVE_LOCK on %s: %s\n", db->name,
		        strerror(e));
		errno = e;
		return -1;
	}
	if ((db->flags & KVF_CLEAR_IF_FIRST) && active_lock(db, F_RDLCK, KVF_LOCK_WAIT) == -1) {
		return -1;
	}
	if (kvf_transaction_recover(db) == -1) {
		errno = db->ecode == KVF_ERR_OOM ? ENOMEM : EIO;
		return -1;
	}
	return 0;
}

} // namespace

kvf_context *kvf_open_ex(const char *name, int hash_size, int kvf_flags, int open_flags, mode_t mode,
                         const struct kvf_logging_context *log_ctx, kvf_hash_func hash_fn) noexcept
{
	int orig_errno = errno;
	kvf_context *db = (kvf_context *)mem_zalloc(sizeof(kvf_context));
	if (db == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	kvf_io_init(db);
	db->fd = -1;
	db->activelock_fd = -1;
	db->open_flags = open_flags;
	db->mode = mode;
	if (log_ctx != nullptr) {
		db->log = *log_ctx;
	} else {
		db->log.log_fn = null_log_fn;
		db->log.log_private = nullptr;
	}
	bool active_write = false;
	if (open_settle_flags(db, name, hash_size, kvf_flags, open_flags, hash_fn) != 0) {
		goto fail;
	}
	if (db->flags & KVF_INTERNAL) {
		db->flags |= KVF_NOLOCK;
		db->flags &= ~uint32_t{KVF_CLEAR_IF_FIRST};
		if (new_database(db, db->hash_size) != 0) {
			KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_open_ex: kvf_new_database failed!");
			goto fail;
		}
	} else if (open_file(db, &active_write) != 0 || open_map_header(db, hash_fn, active_write) != 0 ||
	           open_recover(db, active_write) != 0 ||
	           kvf_nest_unlock(db, OPEN_LOCK, F_WRLCK, false) == -1) {
		goto fail;
	}
	db->next = kvfs;
	kvfs = db;
	errno = orig_errno;
	return db;

fail:
	open_fail(db);
	return nullptr;
}

kvf_context *kvf_open(const char *name, int hash_size, int kvf_flags, int open_flags, mode_t mode) noexcept
{
	return kvf_open_ex(name, hash_size, kvf_flags, open_flags, mode, nullptr, nullptr);
}

int os2_crtActiveLock(kvf_context *kvf, const char *name, const char *caller) noexcept
{
	if (name == nullptr) {
		return 0;
	}
	char path[260];
	int n = snprintf(path, sizeof(path), "%s_AL", name);
	if (n < 0 || (size_t)n >= sizeof(path)) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "os2_crtActiveLock: cannot create activeLock %s called from %s %s\n",
		        name, caller, strerror(ENAMETOOLONG));
		errno = EINVAL;
		return -1;
	}
	static const char text[] = "used for active lock\n";
	struct stat st;
	// stat by path: opening a second descriptor of the file only to look at
	// it would drop this process's locks on it when closed.
	bool write_text = stat(path, &st) != 0 || st.st_size < (off_t)(sizeof(text) - 1);
	int flags = (kvf->open_flags & ~(O_TRUNC | O_EXCL | O_ACCMODE)) | O_RDWR | O_CREAT | O_CLOEXEC;
	if (kvf->read_only) {
		flags = (flags & ~O_ACCMODE) | O_RDONLY;
		flags &= ~O_CREAT;
	}
	int fd = open(path, flags, kvf->mode ? kvf->mode : 0600);
	if (fd == -1 && kvf->read_only) {
		// Read-only users take no locks; the side file is optional for them.
		return 0;
	}
	if (fd == -1) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "os2_crtActiveLock: cannot create activeLock %s called from %s %s\n",
		        path, caller, strerror(errno));
		errno = EINVAL;
		return -1;
	}
	if (write_text && !kvf->read_only) {
		if (pwrite(fd, text, sizeof(text) - 1, 0) < 0) {
			// The text is for people looking at the directory; locks work without it.
		}
	}
	kvf->activelock_fd = fd;
	return 0;
}

int kvf_close(kvf_context *kvf) noexcept
{
	int ret = 0;
	if (kvf == nullptr) {
		return 0;
	}
	// Every level of an open transaction: a cancel inside a nested one
	// only ends that level.
	while (kvf->transaction != nullptr) {
		kvf_transaction_cancel(kvf);
	}
	drop_spare_pages(kvf);
	drop_lock_copies(kvf);
	drop_pieces(kvf);
	spans_free(kvf);
	if (kvf->flags & KVF_INTERNAL) {
		free(kvf->map_ptr);
		kvf->map_ptr = nullptr;
	}
	free(kvf->name);
	kvf->name = nullptr;
	if (kvf->fd != -1) {
		ret = close(kvf->fd);
		kvf->fd = -1;
	}
	free(kvf->lockrecs);
	kvf->lockrecs = nullptr;
	for (kvf_context **i = &kvfs; *i; i = &(*i)->next) {
		if (*i == kvf) {
			*i = kvf->next;
			break;
		}
	}
	if (kvf->activelock_fd != -1) {
		close(kvf->activelock_fd);
	}
	memset(kvf, 0, sizeof(*kvf));
	free(kvf);
	return ret;
}

namespace {

int reopen_internal(kvf_context *kvf, bool active_lock_wanted)
{
	if (kvf->flags & KVF_INTERNAL) {
		return 0;
	}
	if (kvf->num_lockrecs != 0 || kvf->allrecord_lock.count != 0) {
		bool only_allowed = kvf->allrecord_lock.count == 0;
		for (int i = 0; i < kvf->num_lockrecs && only_allowed; i++) {
			uint32_t off = kvf->lockrecs[i].off;
			if (off != ACTIVE_LOCK && !(off == TRANSACTION_LOCK && kvf->transaction)) {
				only_allowed = false;
			}
		}
		if (!only_allowed) {
			KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_reopen: reopen not allowed with locks held\n");
			goto fail;
		}
	}
	if (kvf->transaction) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_reopen: reopen not allowed inside a transaction\n");
		goto fail;
	}
	if (kvf->activelock_fd != -1) {
		close(kvf->activelock_fd);
		kvf->activelock_fd = -1;
	}
	if (os2_crtActiveLock(kvf, kvf->name, "kvf_reopen") != 0) {
		goto fail;
	}
	kvf->num_lockrecs = 0;
	if (active_lock_wanted && active_lock(kvf, F_RDLCK, KVF_LOCK_WAIT) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_reopen: failed to obtain active lock\n");
		goto fail;
	}
	return 0;
fail:
	// The reopen's failure is what the caller hears of.
	(void)kvf_close(kvf);
	return -1;
}

} // namespace

int kvf_reopen(kvf_context *kvf) noexcept
{
	return reopen_internal(kvf, (kvf->flags & KVF_CLEAR_IF_FIRST) != 0);
}

int kvf_reopen_all(int parent_longlived) noexcept
{
	for (kvf_context *k = kvfs; k;) {
		kvf_context *next = k->next;
		bool active = !parent_longlived && (k->flags & KVF_CLEAR_IF_FIRST);
		if (reopen_internal(k, active) != 0) {
			return -1;
		}
		k = next;
	}
	return 0;
}

enum KVF_ERROR kvf_error(kvf_context *kvf) noexcept
{
	return kvf->ecode;
}

const char *kvf_errorstr(kvf_context *kvf) noexcept
{
	for (const auto &e : emap) {
		if (kvf->ecode == e.ecode) {
			return e.estring;
		}
	}
	return "Invalid error code";
}

void kvf_set_logging_function(kvf_context *kvf, const struct kvf_logging_context *log_ctx) noexcept
{
	if (log_ctx == nullptr) {
		kvf->log.log_fn = null_log_fn;
		kvf->log.log_private = nullptr;
		return;
	}
	kvf->log = *log_ctx;
	if (kvf->log.log_fn == nullptr) {
		kvf->log.log_fn = null_log_fn;
	}
}

void *kvf_get_logging_private(kvf_context *kvf) noexcept
{
	return kvf->log.log_private;
}
kvf_log_func kvf_log_fn(kvf_context *kvf) noexcept
{
	return kvf->log.log_fn;
}
const char *kvf_name(kvf_context *kvf) noexcept
{
	return kvf->name;
}
int kvf_fd(kvf_context *kvf) noexcept
{
	return kvf->fd;
}
int kvf_hash_size(kvf_context *kvf) noexcept
{
	return (int)kvf->hash_size;
}
size_t kvf_map_size(kvf_context *kvf) noexcept
{
	return kvf->map_size;
}
int kvf_get_flags(kvf_context *kvf) noexcept
{
	return (int)kvf->flags;
}
void kvf_set_max_dead(kvf_context *kvf, int max_dead) noexcept
{
	kvf->max_dead = max_dead;
}
void kvf_enable_seqnum(kvf_context *kvf) noexcept
{
	kvf->flags |= KVF_KEEP_SEQUENCE;
}

namespace {

// Flags that only mean something when a database is opened (what it is, how
// its file is laid out, what the open does), and bits kvf.h does not name:
// changed later, they would make the handle describe a database it is not
// (KVF_INTERNAL on a file sends every store into a copy in memory that the
// close drops).
constexpr uint32_t OPEN_ONLY_FLAGS = KVF_CLEAR_IF_FIRST | KVF_INTERNAL | KVF_NOMMAP | KVF_BYTE_SWAPPED |
                                     KVF_BIG_ENDIAN_FILE | KVF_KEEP_DEAD | KVF_INCOMPATIBLE_HASH |
                                     KVF_MUTEX_LOCKING | ~KNOWN_FLAGS;

// True (with KVF_ERR_EINVAL set and the refusal logged) when flags hold a
// bit that cannot change on an open database.
bool open_only_refused(kvf_context *kvf, unsigned flags, const char *fn)
{
	if ((flags & OPEN_ONLY_FLAGS) == 0) {
		return false;
	}
	kvf->ecode = KVF_ERR_EINVAL;
	KVF_LOG(kvf, KVF_DEBUG_ERROR, "%s: flags 0x%x can only be given at open\n", fn, flags & OPEN_ONLY_FLAGS);
	return true;
}

} // namespace

void kvf_add_flags(kvf_context *kvf, unsigned flags) noexcept
{
	if (open_only_refused(kvf, flags, "kvf_add_flags")) {
		return;
	}
	if ((flags & KVF_ALLOW_NESTING) && (flags & KVF_DISALLOW_NESTING)) {
		kvf->ecode = KVF_ERR_NESTING;
		KVF_LOG(kvf, KVF_DEBUG_FATAL,
		        "kvf_add_flags: allow_nesting and disallow_nesting are not allowed together!");
		return;
	}
	if (flags & KVF_ALLOW_NESTING) {
		kvf->flags &= ~uint32_t{KVF_DISALLOW_NESTING};
	}
	if (flags & KVF_DISALLOW_NESTING) {
		kvf->flags &= ~uint32_t{KVF_ALLOW_NESTING};
	}
	kvf->flags |= flags;
}

void kvf_remove_flags(kvf_context *kvf, unsigned flags) noexcept
{
	if (open_only_refused(kvf, flags, "kvf_remove_flags")) {
		return;
	}
	if ((flags & KVF_ALLOW_NESTING) && (flags & KVF_DISALLOW_NESTING)) {
		kvf->ecode = KVF_ERR_NESTING;
		KVF_LOG(kvf, KVF_DEBUG_FATAL,
		        "kvf_remove_flags: allow_nesting and disallow_nesting are not allowed together!");
		return;
	}
	if ((flags & KVF_NOLOCK) && (kvf->feature_flags & FEATURE_FLAG_MUTEX) && kvf->mutexes == nullptr) {
		kvf->ecode = KVF_ERR_LOCK;
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_remove_flags: Can not remove NOLOCK flag on mutexed databases");
		return;
	}
	if (flags & KVF_ALLOW_NESTING) {
		kvf->flags |= KVF_DISALLOW_NESTING;
	}
	if (flags & KVF_DISALLOW_NESTING) {
		kvf->flags |= KVF_ALLOW_NESTING;
	}
	kvf->flags &= ~flags;
}
