// The key-value engine against the floor of its own system calls and
// against LMDB and gdbm, on the shared harness: 1,000,000 random 16-byte
// keys with 100-byte values (KVF_BENCH_KEYS sets another count). Each case
// is one pair, timed per operation over the whole run of keys, five
// interleaved repetitions per side by default.
//   kvf/store vs floor       a fresh file filled (time, at most 1.3x)
//   kvf/fetch_hit vs floor   every key fetched in random order (at most 1.2x)
//   kvf/fetch_miss vs floor  as many keys that are not there (at most 1.2x)
//   kvf/traverse_read scan vs walk  every record read by the block scan
//                            under the all-record read lock against the
//                            chain walk (reported, with the scan's peak
//                            memory over its start per record)
//   kvf/scan_<layout> vs before parts  the block scan against the scan
//                            as it was before it checked its chains part
//                            by part (scan_before_parts.cpp), on files whose
//                            links lead forward (250k, 1M, 4M records),
//                            backward, as one chain in file order or at
//                            random, and on the engine's own (at most 1.1x,
//                            the random chain at most 0.75x; each with both
//                            scans' memory per record)
//   kvf/scan_memory vs before parts  the scan's peak memory per record on
//                            the engine's own file at 10^4, 10^5 and 10^6
//                            records, both scans (the timing at 10^6, at
//                            most 1.1x)
//   kvf/tx10_fsync vs lmdb   transactions of 10 stores, each commit made
//                            durable (kvf: four flushes, the recovery data,
//                            its magic, the pages, the cleared magic; LMDB's
//                            synced commit: two, the data, then the meta
//                            page written O_DSYNC; reported, as the disk's
//                            flush time dominates it)
//   kvf/tx10_fsync_tmpfs vs lmdb  the same on /dev/shm, where a flush costs
//                            a system call and no disk: the engine's own
//                            work (at most 2.2x); the case fails when
//                            /dev/shm is no memory file system
// Each synced case's line says which file system it ran on.
//   kvf/tx_store_1g vs 100m  a transaction of one 100 KB store on a sparse
//                            file of 1 GiB against one of 100 MiB (unsynced;
//                            at most 1.5x)
// and the same operations, with delete, against gdbm and LMDB (reported).
// The floor is what the engine's rules cost on this machine before any
// engine code runs: each operation's own calls (locks, the recovery check,
// the chain head, a read per record its search must pass, for a store the
// free list and the writes), in the order it makes them, one operation
// after the other, on a file as large as the engine's, read through first.
// Beside the transactions' table, the system calls each engine makes per
// synced transaction (strace -c over two runs of different lengths, the
// difference divided by the transactions between them), when strace is
// installed.
//
// Before any timing the engines' fetch results are compared (hits and
// misses over 20,000 keys); every timed run checks its own outcome (every
// hit found with its value, no miss found, a stored file holding its keys, a
// deleted one none), and a run that fails fails the benchmark.
#include "bench/common/pair.h"

#include <fcntl.h>
#include <gdbm.h>
#include <lmdb.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <korvi/kvf.h>

#include "db/kvf/internal.h"
#include "db/kvf/scan.h"

namespace kvf_bench {
// the block scan before it checked its chains part by part (scan_before_parts.cpp)
int scan_before_parts(kvf_context *db, kvf_traverse_func fn, void *private_data) noexcept;
}

namespace {

using korvi::bench::pair_case;
using korvi::bench::self_timed;

size_t N = 1000000;
constexpr size_t KEY = 16, VAL = 100;
constexpr int REPS = 5;
// synced transactions per run, of TX_STORES stores each
constexpr int TX = 500, TX_STORES = 10;
constexpr int HASH_SIZE = 1000003;

std::vector<std::string> keys, miss_keys, order_keys;
std::vector<uint32_t> order_index;
std::string value(VAL, 'v');
std::string dir;
// A folder on a memory file system, where a flush costs nothing and the
// synced transaction is the engine's own work alone; empty when the
// machine has none (the case that asks for it then fails).
std::string mem_dir;

// The name of the file system path lies on ("tmpfs", "ext4", ...).
std::string fs_name(const std::string &path)
{
	struct statfs sf;
	if (path.empty() || statfs(path.c_str(), &sf) != 0) {
		return "none";
	}
	switch ((unsigned long)sf.f_type) {
	case 0x01021994UL:
		return "tmpfs";
	case 0xEF53UL:
		return "ext2/3/4";
	case 0x58465342UL:
		return "xfs";
	case 0x9123683EUL:
		return "btrfs";
	case 0x794c7630UL:
		return "overlayfs";
	default: {
		char b[32];
		snprintf(b, sizeof(b), "type 0x%lx", (unsigned long)sf.f_type);
		return b;
	}
	}
}

bool on_tmpfs(const std::string &path)
{
	return fs_name(path) == "tmpfs";
}

double now()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void make_keys()
{
	std::mt19937_64 rng(42);
	auto gen = [&](std::vector<std::string> &v) {
		v.resize(N);
		for (auto &k : v) {
			k.resize(KEY);
			for (size_t i = 0; i < KEY; i += 8) {
				uint64_t r = rng();
				memcpy(&k[i], &r, 8);
			}
		}
	};
	gen(keys);
	gen(miss_keys);
	// the order of the hits, by index into keys (the floor needs each
	// hit's place in its chain)
	order_index.resize(N);
	for (size_t i = 0; i < N; i++) {
		order_index[i] = (uint32_t)i;
	}
	std::shuffle(order_index.begin(), order_index.end(), rng);
	order_keys.resize(N);
	for (size_t i = 0; i < N; i++) {
		order_keys[i] = keys[order_index[i]];
	}
	for (size_t i = 0; i < VAL; i++) {
		value[i] = (char)('a' + i % 26);
	}
}

void rm(const std::string &p)
{
	unlink(p.c_str());
	unlink((p + "_AL").c_str());
	unlink((p + "-lock").c_str());
}

struct kvf_engine {
	std::string path;
	explicit kvf_engine(std::string p) : path(std::move(p)) {}
	kvf_context *db = nullptr;
	void open(bool fresh)
	{
		if (fresh) {
			rm(path);
		}
		// the hash named, since the floor counts the chains it makes
		db = kvf_open_ex(path.c_str(), HASH_SIZE, 0, O_RDWR | O_CREAT, 0600, nullptr, kvf_old_hash);
		if (!db) {
			abort();
		}
	}
	void close() { kvf_close(db); }
	void store(const std::string &k)
	{
		KVF_DATA kd = {(unsigned char *)k.data(), k.size()}, vd = {(unsigned char *)value.data(), value.size()};
		if (kvf_store(db, kd, vd, KVF_STORE_REPLACE) != 0) {
			abort();
		}
	}
	bool fetch(const std::string &k, std::string *out = nullptr)
	{
		KVF_DATA kd = {(unsigned char *)k.data(), k.size()};
		KVF_DATA v = kvf_fetch(db, kd);
		if (v.dptr == nullptr) {
			return false;
		}
		if (out) {
			out->assign((char *)v.dptr, v.dsize);
		}
		benchmark::DoNotOptimize(v.dptr[0]);
		free(v.dptr);
		return true;
	}
	void del(const std::string &k)
	{
		KVF_DATA kd = {(unsigned char *)k.data(), k.size()};
		if (kvf_delete(db, kd) != 0) {
			abort();
		}
	}
	void tx_begin()
	{
		if (kvf_transaction_start(db) != 0) {
			abort();
		}
	}
	void tx_end()
	{
		if (kvf_transaction_commit(db) != 0) {
			abort();
		}
	}
	void flush() {}
	void end_reads() {}
};

struct gdbm_engine {
	std::string path;
	explicit gdbm_engine(std::string p) : path(std::move(p)) {}
	GDBM_FILE db = nullptr;
	void open(bool fresh)
	{
		if (fresh) {
			rm(path);
		}
		db = gdbm_open(path.c_str(), 0, GDBM_WRCREAT, 0600, nullptr);
		if (!db) {
			abort();
		}
	}
	void close() { gdbm_close(db); }
	void store(const std::string &k)
	{
		datum kd = {(char *)k.data(), (int)k.size()}, vd = {(char *)value.data(), (int)value.size()};
		if (gdbm_store(db, kd, vd, GDBM_REPLACE) != 0) {
			abort();
		}
	}
	bool fetch(const std::string &k, std::string *out = nullptr)
	{
		datum kd = {(char *)k.data(), (int)k.size()};
		datum v = gdbm_fetch(db, kd);
		if (v.dptr == nullptr) {
			return false;
		}
		if (out) {
			out->assign(v.dptr, v.dsize);
		}
		benchmark::DoNotOptimize(v.dptr[0]);
		free(v.dptr);
		return true;
	}
	void del(const std::string &k)
	{
		datum kd = {(char *)k.data(), (int)k.size()};
		if (gdbm_delete(db, kd) != 0) {
			abort();
		}
	}
	void tx_begin() {}
	void tx_end() { gdbm_sync(db); }
	void flush() {}
	void end_reads() {}
};

struct lmdb_engine {
	std::string path;
	explicit lmdb_engine(std::string p) : path(std::move(p)) {}
	MDB_env *env = nullptr;
	MDB_dbi dbi;
	MDB_txn *txn = nullptr;
	size_t in_txn = 0;
	bool sync = false;
	void open(bool fresh)
	{
		if (fresh) {
			rm(path);
		}
		mdb_env_create(&env);
		mdb_env_set_mapsize(env, (size_t)4 << 30);
		if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | (sync ? 0 : MDB_NOSYNC), 0600) != 0) {
			abort();
		}
		MDB_txn *t;
		mdb_txn_begin(env, nullptr, 0, &t);
		mdb_dbi_open(t, nullptr, 0, &dbi);
		mdb_txn_commit(t);
	}
	void flush()
	{
		if (txn) {
			if (mdb_txn_commit(txn) != 0) {
				abort();
			}
			txn = nullptr;
			in_txn = 0;
		}
	}
	void close()
	{
		flush();
		mdb_env_close(env);
	}
	void write_txn()
	{
		if (txn == nullptr && mdb_txn_begin(env, nullptr, 0, &txn) != 0) {
			abort();
		}
	}
	void batch()
	{
		if (++in_txn == 1000) {
			flush();
		}
	}
	void store(const std::string &k)
	{
		write_txn();
		MDB_val kd = {k.size(), (void *)k.data()}, vd = {value.size(), (void *)value.data()};
		if (mdb_put(txn, dbi, &kd, &vd, 0) != 0) {
			abort();
		}
		batch();
	}
	bool fetch(const std::string &k, std::string *out = nullptr)
	{
		if (txn == nullptr && mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) {
			abort();
		}
		MDB_val kd = {k.size(), (void *)k.data()}, vd;
		bool found = mdb_get(txn, dbi, &kd, &vd) == 0;
		if (found) {
			if (out) {
				out->assign((char *)vd.mv_data, vd.mv_size);
			}
			benchmark::DoNotOptimize(((char *)vd.mv_data)[0]);
		}
		if (++in_txn == 1000) {
			end_reads();
		}
		return found;
	}
	void end_reads()
	{
		if (txn) {
			mdb_txn_abort(txn);
			txn = nullptr;
			in_txn = 0;
		}
	}
	void del(const std::string &k)
	{
		write_txn();
		MDB_val kd = {k.size(), (void *)k.data()};
		if (mdb_del(txn, dbi, &kd, nullptr) != 0) {
			abort();
		}
		batch();
	}
	void tx_begin() { write_txn(); }
	void tx_end() { flush(); }
};

// Each operation of the timed cases with its chain and the records its
// search must read there, for these very keys in the order the cases use
// them.
struct op_step {
	uint32_t chain;
	uint32_t reads;
};

struct op_steps {
	std::vector<op_step> hit, miss, store;
};

uint32_t chain_of(const std::string &k)
{
	KVF_DATA d = {(unsigned char *)k.data(), k.size()};
	return kvf_old_hash(&d) % HASH_SIZE;
}

op_steps count_op_steps()
{
	op_steps o;
	std::vector<uint32_t> in_chain(HASH_SIZE, 0);
	std::vector<uint32_t> before(N); // records stored before each key in its chain
	o.store.resize(N);
	for (size_t i = 0; i < N; i++) {
		uint32_t c = chain_of(keys[i]);
		before[i] = in_chain[c]++;
		o.store[i] = {c, before[i]};
	}
	// A hit reads its own record and those stored after it.
	o.hit.resize(N);
	for (size_t i = 0; i < N; i++) {
		uint32_t k = order_index[i];
		uint32_t c = o.store[k].chain;
		o.hit[i] = {c, in_chain[c] - before[k]};
	}
	o.miss.resize(N);
	for (size_t i = 0; i < N; i++) {
		uint32_t c = chain_of(miss_keys[i]);
		o.miss[i] = {c, in_chain[c]};
	}
	return o;
}

const op_steps &the_steps()
{
	static const op_steps o = count_op_steps();
	return o;
}


// Runs of the timed loops whose outcome was wrong, and all of them.
struct tally {
	std::atomic<int> runs{0}, failed{0};
	std::string first;
	void add(bool ok, const std::string &what)
	{
		runs++;
		if (!ok && failed++ == 0)
			first = what;
	}
	std::string verdict() const
	{
		return failed == 0 ? std::string()
		                   : std::to_string(failed.load()) + " of " + std::to_string(runs.load()) +
		                             " runs wrong, first: " + first;
	}
};

// This host pages out what has not been touched for a minute, page cache
// included: a file is read through before a run over it, so that no side
// waits for the disk.
void read_through(const std::string &path)
{
	int fd = ::open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return;
	std::vector<char> buf(1 << 16);
	while (read(fd, buf.data(), buf.size()) > 0) {
	}
	::close(fd);
}

void copy_file(const std::string &from, const std::string &to)
{
	int in = ::open(from.c_str(), O_RDONLY), out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (in < 0 || out < 0)
		abort();
	std::vector<char> buf(1 << 20);
	for (ssize_t n; (n = read(in, buf.data(), buf.size())) > 0;)
		if (write(out, buf.data(), size_t(n)) != n)
			abort();
	::close(in);
	::close(out);
}

// Some stored keys fetched back: each must be there with its value.
template <class E>
bool holds_keys(E &e, size_t upto)
{
	for (size_t i = 0; i < upto; i += 997) {
		std::string v;
		if (!e.fetch(keys[i], &v) || v != value)
			return false;
	}
	return true;
}

template <class E>
bool holds_none(E &e)
{
	for (size_t i = 0; i < N; i += 997)
		if (e.fetch(keys[i]))
			return false;
	return true;
}

// The files every read case starts from: each engine filled with every
// key once, in the order the store case stores them.
template <class E>
std::string pristine(const char *name)
{
	std::string p = dir + "/pristine." + name;
	E e(p);
	e.open(true);
	for (auto &k : keys)
		e.store(k);
	e.close();
	return p;
}

const std::string &pristine_kvf()
{
	static const std::string p = pristine<kvf_engine>("kvf");
	return p;
}

const std::string &pristine_gdbm()
{
	static const std::string p = pristine<gdbm_engine>("gdbm");
	return p;
}

const std::string &pristine_lmdb()
{
	static const std::string p = pristine<lmdb_engine>("mdb");
	return p;
}

// The engines agree on what 20,000 stored keys and as many others give.
std::string cross_check()
{
	static const std::string verdict = [] {
		kvf_engine k(dir + "/check.kvf");
		gdbm_engine g(dir + "/check.gdbm");
		lmdb_engine l(dir + "/check.mdb");
		k.open(true);
		g.open(true);
		l.open(true);
		const size_t n = std::min<size_t>(20000, N);
		for (size_t i = 0; i < n; i++) {
			k.store(keys[i]);
			g.store(keys[i]);
			l.store(keys[i]);
		}
		l.flush();
		std::string e;
		for (size_t i = 0; e.empty() && i < n; i += 7) {
			std::string a, b, c;
			bool fa = k.fetch(keys[i], &a), fb = g.fetch(keys[i], &b), fc = l.fetch(keys[i], &c);
			if (!fa || !fb || !fc || a != b || b != c)
				e = "engines disagree on key " + std::to_string(i);
			else if (k.fetch(miss_keys[i]) || g.fetch(miss_keys[i]) || l.fetch(miss_keys[i]))
				e = "engines disagree on a missing key";
		}
		l.end_reads();
		k.close();
		g.close();
		l.close();
		rm(k.path);
		rm(g.path);
		rm(l.path);
		return e;
	}();
	return verdict;
}

// The timed runs of one engine, each returning seconds per operation.
template <class E>
struct runs {
	std::string name;
	std::shared_ptr<tally> t = std::make_shared<tally>();

	// a fresh file filled with every key
	std::function<double()> store(const char *tag)
	{
		auto tl = t;
		std::string path = dir + "/store-" + name + "-" + tag;
		return [tl, path] {
			E e(path);
			e.open(true);
			double t0 = now();
			for (auto &k : keys)
				e.store(k);
			e.flush();
			double t = now() - t0;
			tl->add(holds_keys(e, N), "a stored key missing or changed");
			e.close();
			rm(path);
			return t / double(N);
		};
	}

	std::function<double()> fetch(const std::string &file, bool hit)
	{
		auto tl = t;
		return [tl, file, hit] {
			read_through(file);
			E e(file);
			e.open(false);
			auto &ks = hit ? order_keys : miss_keys;
			size_t found = 0;
			double t0 = now();
			for (auto &k : ks)
				found += e.fetch(k);
			e.end_reads();
			double t = now() - t0;
			e.close();
			tl->add(found == (hit ? N : 0), std::to_string(found) + " of " + std::to_string(N) + " found");
			return t / double(N);
		};
	}

	// the filled file, copied, then every key deleted in random order
	std::function<double()> del(const std::string &file, const char *tag)
	{
		auto tl = t;
		std::string path = dir + "/delete-" + name + "-" + tag;
		return [tl, file, path] {
			rm(path);
			copy_file(file, path);
			read_through(path);
			E e(path);
			e.open(false);
			double t0 = now();
			for (auto &k : order_keys)
				e.del(k);
			e.flush();
			double t = now() - t0;
			tl->add(holds_none(e), "a deleted key still there");
			e.close();
			rm(path);
			return t / double(N);
		};
	}

	// TX transactions of TX_STORES stores each, every commit synced, in
	// folder where (the disk's, or the memory file system's)
	std::function<double()> tx(const char *tag, const std::string &where)
	{
		auto tl = t;
		std::string path = where + "/tx-" + name + "-" + tag;
		return [tl, path] {
			E e(path);
			if constexpr (std::is_same_v<E, lmdb_engine>) {
				e.sync = true;
			}
			e.open(true);
			size_t k = 0;
			double t0 = now();
			for (int i = 0; i < TX; i++) {
				e.tx_begin();
				for (int j = 0; j < TX_STORES; j++) {
					e.store(keys[k++]);
				}
				e.tx_end();
			}
			double t = now() - t0;
			tl->add(holds_keys(e, k), "a committed key missing or changed");
			e.close();
			rm(path);
			return t / TX;
		};
	}
};

// ---- the floor ----

// Where the file keeps what the floor touches: the recovery head, the free
// list's lock and head, then a chain's lock and head one word on each.
constexpr off_t OFF_RECOVERY_HEAD = 44, FREELIST_LOCK = 164, FREELIST_HEAD = 168;
constexpr off_t chain_lock_at(uint64_t chain)
{
	return FREELIST_HEAD + 4 * (off_t)chain;
}

constexpr size_t RECORD_SPAN = 176; // header, key, value and tailer of one record, rounded as stored
constexpr off_t DATA_START = chain_lock_at(HASH_SIZE);

off_t floor_file_size()
{
	return DATA_START + (off_t)N * RECORD_SPAN + (8 << 20);
}

// A file as large as the one the engine fills, unlinked once open.
int make_floor_file(const char *tag, off_t size)
{
	std::string p = dir + "/floor-" + tag + ".dat";
	int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0) {
		abort();
	}
	unlink(p.c_str());
	std::vector<char> buf(1 << 16, 0x42);
	for (off_t o = 0; o < size; o += (off_t)buf.size()) {
		if (pwrite(fd, buf.data(), buf.size(), o) != (ssize_t)buf.size()) {
			abort();
		}
	}
	return fd;
}

void read_through(int fd, off_t size)
{
	std::vector<char> buf(1 << 16);
	for (off_t o = 0; o < size; o += (off_t)buf.size()) {
		if (pread(fd, buf.data(), buf.size(), o) != (ssize_t)buf.size()) {
			abort();
		}
	}
}

struct floor_file {
	int fd;
	off_t size;
	floor_file(const char *tag, off_t n) : fd(make_floor_file(tag, n)), size(n) {}
	~floor_file() { ::close(fd); }
};

// Each operation's own calls in the order it makes them, one operation
// after the other, with the chains and record counts of the timed keys
// (count_op_steps): a fetch takes the chain's lock, reads the recovery head
// (the check for a commit cut short), the chain head and each record its
// search passes, and unlocks; a store also locks the free list, reads its
// head and the free entry, writes the entry, the record and the chain head.
// Returns seconds per operation over every step.
double sequence_floor(const floor_file &f, const std::vector<op_step> &steps, bool store)
{
	read_through(f.fd, f.size);
	const int fd = f.fd;
	std::mt19937 rng(7);
	std::vector<char> buf(4096, 0x42);
	struct flock fl;
	memset(&fl, 0, sizeof(fl));
	fl.l_whence = SEEK_SET;
	fl.l_len = 1;
	auto lock = [&](off_t at, short type) {
		fl.l_start = at;
		fl.l_type = type;
		fcntl(fd, F_SETLKW, &fl);
	};
	auto record_at = [&] { return DATA_START + (off_t)(rng() % (uint64_t)(f.size - DATA_START - 4096)); };
	// a store takes its record from the end of the free space, as the
	// engine carves a large free block from its end
	const off_t free_block = DATA_START + (off_t)(N / 2) * RECORD_SPAN;
	off_t carve = f.size - 4096;
	uint32_t v = 0, sink = 0;
	double t0 = now();
	for (const op_step &s : steps) {
		const off_t chain_lock = chain_lock_at(s.chain), head = chain_lock + 4;
		lock(chain_lock, store ? F_WRLCK : F_RDLCK);
		sink += (uint32_t)pread(fd, &v, 4, OFF_RECOVERY_HEAD);
		sink += (uint32_t)pread(fd, &v, 4, head);
		for (uint32_t k = 0; k < s.reads; k++) {
			sink += (uint32_t)pread(fd, buf.data(), RECORD_SPAN, record_at());
		}
		if (store) {
			lock(FREELIST_LOCK, F_WRLCK);
			sink += (uint32_t)pread(fd, &v, 4, FREELIST_HEAD);
			sink += (uint32_t)pread(fd, buf.data(), 1048, free_block - 512);
			sink += (uint32_t)pwrite(fd, buf.data(), 24, free_block);
			carve -= RECORD_SPAN;
			if (carve < free_block + 4096) {
				carve = f.size - 4096;
			}
			sink += (uint32_t)pwrite(fd, buf.data(), 180, carve);
			lock(FREELIST_LOCK, F_UNLCK);
			sink += (uint32_t)pwrite(fd, &v, 4, head);
		}
		lock(chain_lock, F_UNLCK);
	}
	double t = now() - t0;
	benchmark::DoNotOptimize(sink);
	return t / double(steps.size());
}

floor_file &store_floor_file()
{
	static floor_file f("ops", floor_file_size());
	return f;
}

// ---- the cases ----

enum class op {
	store,
	hit,
	miss,
	del,
	tx,
	tx_mem
};

const char *op_name(op o)
{
	switch (o) {
	case op::store:
		return "store";
	case op::hit:
		return "fetch_hit";
	case op::miss:
		return "fetch_miss";
	case op::del:
		return "delete";
	case op::tx:
		return "tx10_fsync";
	default:
		return "tx10_fsync_tmpfs";
	}
}

template <class E>
std::function<double()> run_of(runs<E> &r, op o, const std::string &file, const char *tag)
{
	switch (o) {
	case op::store:
		return r.store(tag);
	case op::hit:
		return r.fetch(file, true);
	case op::miss:
		return r.fetch(file, false);
	case op::del:
		return r.del(file, tag);
	case op::tx:
		return r.tx(tag, dir);
	default:
		if (mem_dir.empty()) {
			return [] { return 0.0; }; // nothing to run on: the case fails
		}
		return r.tx(tag, mem_dir);
	}
}

template <class E>
const std::string &pristine_of()
{
	if constexpr (std::is_same_v<E, kvf_engine>)
		return pristine_kvf();
	else if constexpr (std::is_same_v<E, gdbm_engine>)
		return pristine_gdbm();
	else
		return pristine_lmdb();
}

std::function<std::string()> verdicts(std::shared_ptr<tally> a, std::shared_ptr<tally> b)
{
	return [a, b] {
		std::string x = a->verdict(), y = b ? b->verdict() : std::string();
		return !x.empty() ? "kvf: " + x : !y.empty() ? "baseline: " + y : std::string();
	};
}

const std::string no_file;

const std::string &file_for(op o, const std::string &pristine_path)
{
	return o == op::store || o == op::tx || o == op::tx_mem ? no_file : pristine_path;
}

// kvf against the floor of operation o.
pair_case against_floor(op o, double target)
{
	runs<kvf_engine> k{"kvf"};
	pair_case c;
	c.target = target;
	c.min_sample = 0;
	c.reps = REPS;
	c.check = cross_check;
	const std::string &file = o == op::hit || o == op::miss ? pristine_kvf() : no_file;
	c.ours = self_timed("kvf", run_of(k, o, file, "f"));
	const std::vector<op_step> &steps = o == op::store ? the_steps().store
	                                    : o == op::hit ? the_steps().hit
	                                                   : the_steps().miss;
	c.base = self_timed("floor", [&steps, o] { return sequence_floor(store_floor_file(), steps, o == op::store); });
	c.verify = verdicts(k.t, nullptr);
	return c;
}

// kvf against engine B (reported unless a target is given).
template <class B>
pair_case against(op o, const char *base_name, double target = 0)
{
	runs<kvf_engine> k{"kvf"};
	runs<B> b{base_name};
	pair_case c;
	c.min_sample = 0;
	c.reps = REPS;
	c.check = cross_check;
	const bool reads = o == op::hit || o == op::miss || o == op::del;
	c.ours = self_timed("kvf", run_of(k, o, reads ? pristine_kvf() : no_file, base_name));
	c.base = self_timed(base_name, run_of(b, o, reads ? pristine_of<B>() : no_file, "b"));
	c.verify = verdicts(k.t, b.t);
	if (target > 0) {
		c.target = target;
	}
	if (o == op::tx || o == op::tx_mem) {
		const std::string where = o == op::tx ? dir : mem_dir;
		const bool need_tmpfs = o == op::tx_mem;
		auto verify = c.verify;
		// on tmpfs or not at all: a run on the disk would judge the flushes
		c.verify = [verify, where, need_tmpfs] {
			if (need_tmpfs && !on_tmpfs(where)) {
				return "no memory file system at /dev/shm (" + fs_name(where) + ")";
			}
			return verify();
		};
		c.note = [where] { return "ran on " + fs_name(where) + " (" + where + ")"; };
	}
	return c;
}

// The system calls of n synced transactions of TX_STORES stores each on a
// fresh file, with everything around them (open, close): the work of
// --tx-calls=<engine>=<n>, run under strace by tx_calls below.
template <class E>
void run_transactions(const char *tag, int n)
{
	E e(dir + "/calls-" + tag);
	if constexpr (std::is_same_v<E, lmdb_engine>) {
		e.sync = true;
	}
	e.open(true);
	size_t k = 0;
	for (int i = 0; i < n; i++) {
		e.tx_begin();
		for (int j = 0; j < TX_STORES; j++) {
			e.store(keys[k++ % keys.size()]);
		}
		e.tx_end();
	}
	e.close();
	rm(dir + "/calls-" + tag);
}

// The calls strace -c counts for this program run with --tx-calls=engine=n;
// -1 when strace is not there or its summary cannot be read.
long strace_calls(const char *self, const char *engine, int n)
{
	std::string out = dir + "/strace-" + engine + ".txt";
	std::string cmd = std::string("strace -f -c -o ") + out + " " + self + " --tx-calls=" + engine + "=" +
	                  std::to_string(n) + " >/dev/null 2>&1";
	if (system(cmd.c_str()) != 0) {
		return -1;
	}
	FILE *f = fopen(out.c_str(), "r");
	if (f == nullptr) {
		return -1;
	}
	long calls = -1;
	char line[512];
	while (fgets(line, sizeof(line), f) != nullptr) {
		double pct, secs;
		long usecs, c;
		// "100.00    0.001234           1      5678       12 total"
		if (strstr(line, " total") != nullptr && sscanf(line, "%lf %lf %ld %ld", &pct, &secs, &usecs, &c) == 4) {
			calls = c;
		}
	}
	fclose(f);
	unlink(out.c_str());
	return calls;
}

// System calls per synced transaction of each engine, printed beside the
// benchmark's table.
void tx_calls(const char *self)
{
	if (system("strace -V >/dev/null 2>&1") != 0) {
		printf("tx10_fsync system calls per transaction: strace not installed\n");
		return;
	}
	constexpr int SHORT = 20, LONG = 220;
	double per[2];
	const char *names[2] = {"kvf", "lmdb"};
	for (int i = 0; i < 2; i++) {
		long a = strace_calls(self, names[i], SHORT), b = strace_calls(self, names[i], LONG);
		per[i] = a < 0 || b < 0 ? -1 : double(b - a) / (LONG - SHORT);
	}
	printf("tx10_fsync system calls per transaction (strace -c): kvf %.1f, lmdb %.1f\n", per[0], per[1]);
}

// Bytes of the process resident now ("VmRSS") or at most since the last
// reset ("VmHWM"), from /proc/self/status; 0 when unreadable.
long status_bytes(const char *field)
{
	FILE *f = fopen("/proc/self/status", "r");
	if (f == nullptr) {
		return 0;
	}
	char line[256];
	long kb = 0;
	size_t n = strlen(field);
	while (fgets(line, sizeof(line), f) != nullptr) {
		if (strncmp(line, field, n) == 0 && line[n] == ':') {
			kb = strtol(line + n + 1, nullptr, 10);
		}
	}
	fclose(f);
	return kb * 1024;
}

int count_record(kvf_context *, KVF_DATA k, KVF_DATA v, void *p)
{
	*(size_t *)p += k.dsize == KEY && v.dsize == VAL;
	return 0;
}

// One read traversal of the pristine file, under the all-record read lock
// or not; its seconds, and in *records what it handed out (each record with
// a key and value of the stored sizes) and in *peak the resident bytes it
// added at most, when asked for.
double read_traversal(bool lockall, size_t *records, long *peak = nullptr)
{
	kvf_context *db = kvf_open_ex(pristine_kvf().c_str(), HASH_SIZE, 0, O_RDWR, 0600, nullptr, kvf_old_hash);
	if (db == nullptr || (lockall && kvf_lockall_read(db) != 0)) {
		abort();
	}
	*records = 0;
	long before = 0;
	if (peak != nullptr) {
		// the heap's free memory is given back first, so that what the
		// traversal takes shows in the resident set however the heap was
		// used before; the high-water mark starts again from there
		malloc_trim(0);
		FILE *f = fopen("/proc/self/clear_refs", "w");
		if (f != nullptr) {
			fputs("5", f);
			fclose(f);
		}
		before = status_bytes("VmRSS");
	}
	double t0 = now();
	int n = kvf_traverse_read(db, count_record, records);
	double t = now() - t0;
	if (peak != nullptr) {
		*peak = status_bytes("VmHWM") - before;
	}
	if (n < 0 || (size_t)n != *records) {
		*records = 0;
	}
	if (lockall) {
		kvf_unlockall_read(db);
	}
	kvf_close(db);
	return t;
}

// The block scan (the read traversal under the all-record read lock)
// against the chain walk (the same traversal without it) over the pristine
// file; reported, with the scan's memory per record beside it.
pair_case scan_against_walk()
{
	auto t = std::make_shared<tally>();
	pair_case c;
	c.min_sample = 0;
	c.reps = REPS;
	c.items = N;
	c.check = [] {
		size_t a, b;
		read_traversal(true, &a);
		read_traversal(false, &b);
		return a == N && b == N ? std::string()
		                        : "scan " + std::to_string(a) + ", walk " + std::to_string(b) + " of " +
		                                  std::to_string(N) + " records";
	};
	auto side_of = [t](bool lockall) {
		return [t, lockall] {
			size_t n;
			double s = read_traversal(lockall, &n);
			t->add(n == N, lockall ? "a scan missed records" : "a walk missed records");
			return s;
		};
	};
	c.ours = self_timed("scan", side_of(true));
	c.base = self_timed("walk", side_of(false));
	c.verify = verdicts(t, nullptr);
	c.note = [] {
		size_t n;
		long peak = 0;
		double s = read_traversal(true, &n, &peak);
		char b[160];
		snprintf(b, sizeof(b), "scan of %zu records: %.3f s, %.1f MB over its start, %.1f bytes a record", n, s,
		         peak / 1e6, n ? double(peak) / double(n) : 0.0);
		return std::string(b);
	};
	return c;
}

// The block scan against the scan before it, on files laid out so that
// the chains' links lead one way or the other through the file. The files
// are written directly (the engine's own header and table, then the
// records one after the other), as no sequence of stores makes them:
//   forward   chains of about 16 records, each link to a record further on
//   backward  the same chains, each link to a record further back
//   rising    one chain of every record, in the order they lie
//   random    one chain of every record, in an order at random
//   engine    the engine's own file: the pristine one, or (reused) stores,
//             every other key deleted and half as many stored again into
//             the space freed, whose links lead both ways
enum class layout { forward, backward, rising, random_order, engine_reused };

const char *layout_name(layout l)
{
	switch (l) {
	case layout::forward:
		return "forward";
	case layout::backward:
		return "backward";
	case layout::rising:
		return "rising";
	case layout::random_order:
		return "random";
	case layout::engine_reused:
		return "engine_reused";
	}
	return "?";
}

// A layout's file of n records, made once per run.
struct layout_file {
	std::string path;
	uint32_t hash = 0;
	size_t n = 0;
};

uint32_t chains_for(layout l, size_t n)
{
	return l == layout::rising || l == layout::random_order ? 1 : (uint32_t)(n / 16) | 1;
}

// The bench's record sizes, key i of them: 16 bytes that say i.
std::string layout_key(size_t i)
{
	char b[KEY + 1];
	snprintf(b, sizeof(b), "%015zu", i);
	return std::string(b, KEY);
}

void write_layout(const layout_file &f, layout l)
{
	namespace k = korvi::kvf;
	kvf_context *db = kvf_open_ex(f.path.c_str(), (int)f.hash, 0, O_RDWR | O_CREAT | O_TRUNC, 0600, nullptr,
	                              kvf_old_hash);
	if (db == nullptr) {
		abort();
	}
	kvf_close(db);
	std::vector<uint8_t> img;
	{
		FILE *in = fopen(f.path.c_str(), "rb");
		if (in == nullptr) {
			abort();
		}
		uint8_t b[4096];
		size_t got;
		while ((got = fread(b, 1, sizeof(b), in)) > 0) {
			img.insert(img.end(), b, b + got);
		}
		fclose(in);
	}
	const size_t base = img.size();
	const uint32_t rec_len = (uint32_t)((KEY + VAL + 3) / 4 * 4 + 4);
	const uint32_t total = k::REC_SIZE + rec_len;
	img.resize(base + f.n * total);
	std::vector<uint32_t> chain(f.n);
	for (size_t i = 0; i < f.n; i++) {
		const uint32_t off = (uint32_t)(base + i * total);
		std::string key = layout_key(i);
		KVF_DATA kd{(unsigned char *)key.data(), key.size()};
		kvf_record r{0, rec_len, (uint32_t)KEY, (uint32_t)VAL, kvf_old_hash(&kd), k::MAGIC_FOOD};
		chain[i] = r.full_hash % f.hash;
		memcpy(&img[off], &r, sizeof r);
		memcpy(&img[off + k::REC_SIZE], key.data(), KEY);
		memcpy(&img[off + k::REC_SIZE + KEY], value.data(), VAL);
		memcpy(&img[off + total - 4], &total, 4);
	}
	// each chain's records in the order it leads through them
	std::vector<std::vector<uint32_t>> order(f.hash);
	for (size_t i = 0; i < f.n; i++) {
		order[chain[i]].push_back((uint32_t)(base + i * total));
	}
	std::mt19937_64 rng(7);
	for (auto &o : order) {
		if (l == layout::backward) {
			std::reverse(o.begin(), o.end());
		} else if (l == layout::random_order) {
			std::shuffle(o.begin(), o.end(), rng);
		}
		for (size_t j = 0; j + 1 < o.size(); j++) {
			memcpy(&img[o[j]], &o[j + 1], 4);
		}
	}
	for (uint32_t h = 0; h < f.hash; h++) {
		uint32_t head = order[h].empty() ? 0 : order[h].front();
		memcpy(&img[k::hash_top(h)], &head, 4);
	}
	FILE *out = fopen(f.path.c_str(), "wb");
	if (out == nullptr || fwrite(img.data(), 1, img.size(), out) != img.size() || fclose(out) != 0) {
		abort();
	}
}

// The engine's own file with space reused: n stores, every other key
// deleted, n / 2 new keys stored into the space freed.
void store_reused(const layout_file &f)
{
	kvf_context *db = kvf_open_ex(f.path.c_str(), (int)f.hash, 0, O_RDWR | O_CREAT | O_TRUNC, 0600, nullptr,
	                              kvf_old_hash);
	if (db == nullptr || kvf_lockall(db) != 0) {
		abort();
	}
	auto put = [&](size_t i) {
		std::string key = layout_key(i);
		KVF_DATA kd{(unsigned char *)key.data(), key.size()};
		KVF_DATA vd{(unsigned char *)value.data(), value.size()};
		if (kvf_store(db, kd, vd, KVF_STORE_INSERT) != 0) {
			abort();
		}
	};
	// n - n / 2 stored, every other one deleted, and the rest to make n
	// stored after them
	const size_t first = f.n - f.n / 2, deleted = (first + 1) / 2;
	for (size_t i = 0; i < first; i++) {
		put(i);
	}
	for (size_t i = 0; i < first; i += 2) {
		std::string key = layout_key(i);
		KVF_DATA kd{(unsigned char *)key.data(), key.size()};
		if (kvf_delete(db, kd) != 0) {
			abort();
		}
	}
	for (size_t i = first; i < f.n + deleted; i++) {
		put(i);
	}
	kvf_unlockall(db);
	kvf_close(db);
}

// The files the scan's rows made, removed at the end.
std::vector<std::string> scan_files;

const layout_file &layout_of(layout l, size_t n)
{
	static std::vector<std::pair<std::pair<int, size_t>, layout_file>> made;
	for (const auto &m : made) {
		if (m.first == std::make_pair((int)l, n)) {
			return m.second;
		}
	}
	layout_file f;
	f.path = dir + "/layout-" + layout_name(l) + "-" + std::to_string(n) + ".kvf";
	f.hash = chains_for(l, n);
	f.n = n;
	if (l == layout::engine_reused) {
		f.hash = (uint32_t)(n / 16) | 1;
		store_reused(f);
	} else {
		write_layout(f, l);
	}
	scan_files.push_back(f.path);
	made.push_back({{(int)l, n}, f});
	return made.back().second;
}

// What a traversal handed out: how many records, and a digest of them
// that does not depend on their order.
struct scan_result {
	size_t records = 0;
	uint64_t sum = 0, mix = 0;
	bool operator==(const scan_result &o) const { return records == o.records && sum == o.sum && mix == o.mix; }
};

int digest_record(kvf_context *, KVF_DATA k, KVF_DATA v, void *p)
{
	auto *r = (scan_result *)p;
	uint64_t h = 1469598103934665603ull;
	for (size_t i = 0; i < k.dsize; i++) {
		h = (h ^ k.dptr[i]) * 1099511628211ull;
	}
	for (size_t i = 0; i < v.dsize; i++) {
		h = (h ^ v.dptr[i]) * 1099511628211ull;
	}
	r->records++;
	r->sum += h;
	r->mix ^= h * 0x9e3779b97f4a7c15ull;
	return 0;
}

enum class scanner { now, before_parts, walk };

// One traversal of the file by the scan asked for (the chain walk: the
// traversal without the all-record lock); its seconds, what it handed out
// in *out, and in *peak the resident bytes it added at most, when asked.
double run_scan(const std::string &path, uint32_t hash, scanner s, scan_result *out, long *peak = nullptr)
{
	kvf_context *db = kvf_open_ex(path.c_str(), (int)hash, 0, O_RDWR, 0600, nullptr, kvf_old_hash);
	if (db == nullptr || (s != scanner::walk && kvf_lockall_read(db) != 0)) {
		abort();
	}
	*out = scan_result();
	long before = 0;
	if (peak != nullptr) {
		malloc_trim(0);
		FILE *f = fopen("/proc/self/clear_refs", "w");
		if (f != nullptr) {
			fputs("5", f);
			fclose(f);
		}
		before = status_bytes("VmRSS");
	}
	double t0 = now();
	int n;
	if (s == scanner::walk) {
		n = kvf_traverse_read(db, digest_record, out);
	} else {
		db->traverse_read++;
		n = s == scanner::now ? korvi::kvf::scan_traverse(db, digest_record, out)
		                      : kvf_bench::scan_before_parts(db, digest_record, out);
		db->traverse_read--;
	}
	double t = now() - t0;
	if (peak != nullptr) {
		*peak = status_bytes("VmHWM") - before;
	}
	if (n < 0 || (size_t)n != out->records) {
		out->records = 0; // the scan left the file to the walk, or failed
	}
	if (s != scanner::walk) {
		kvf_unlockall_read(db);
	}
	kvf_close(db);
	return t;
}

// The scan now against the scan before it on one layout of n records
// (the pristine file for the engine's own): at most 1.1x.
constexpr double SCAN_LAYOUT_TARGET = 1.1;
// One chain of every record in an order at random is where checking the
// chains part by part gains most: the scan before it looked each link up
// at random in its table of span starts over the whole file, the scan now
// gathers the links by the part they lead into, whose table stays in the
// cache. The scan read 0.48-0.61x the scan before its parts in three runs
// under a load of 25-31 on 15 processors, and made twice as slow
// (KORVI_BENCH_SLOWDOWN=2) 0.84-1.34x, meeting the 1.1x of the other
// layouts in two of the three: 0.75x holds what the scan reads and misses
// at twice its time.
constexpr double scan_random_target = 0.75;
pair_case scan_on_layout(layout l, size_t n, bool pristine_file)
{
	struct shared {
		std::string path;
		uint32_t hash;
		size_t n;
		tally t;
	};
	auto sh = std::make_shared<shared>();
	if (pristine_file) {
		sh->path = pristine_kvf();
		sh->hash = HASH_SIZE;
		sh->n = N;
	} else {
		const layout_file &f = layout_of(l, n);
		sh->path = f.path;
		sh->hash = f.hash;
		sh->n = f.n;
	}
	read_through(sh->path);
	pair_case c;
	c.target = l == layout::random_order ? scan_random_target : SCAN_LAYOUT_TARGET;
	c.min_sample = 0;
	c.reps = REPS;
	c.items = sh->n;
	c.check = [sh] {
		scan_result a, b, w;
		run_scan(sh->path, sh->hash, scanner::now, &a);
		run_scan(sh->path, sh->hash, scanner::before_parts, &b);
		run_scan(sh->path, sh->hash, scanner::walk, &w);
		if (a == b && a == w && a.records == sh->n) {
			return std::string();
		}
		return "scan " + std::to_string(a.records) + ", scan before parts " + std::to_string(b.records) +
		       ", walk " + std::to_string(w.records) + " of " + std::to_string(sh->n) + " records" +
		       (a == w ? "" : ", the scan's records not the walk's");
	};
	auto side_of = [sh](scanner s) {
		return [sh, s] {
			scan_result r;
			double t = run_scan(sh->path, sh->hash, s, &r);
			sh->t.add(r.records == sh->n, "a scan missed records");
			return t;
		};
	};
	c.ours = self_timed("scan", side_of(scanner::now));
	c.base = self_timed("before parts", side_of(scanner::before_parts));
	c.verify = [sh] { return sh->t.verdict(); };
	c.note = [sh] {
		scan_result r;
		long a = 0, b = 0;
		run_scan(sh->path, sh->hash, scanner::now, &r, &a);
		run_scan(sh->path, sh->hash, scanner::before_parts, &r, &b);
		char line[160];
		snprintf(line, sizeof(line), "%zu records: %.1f bytes a record over its start, before parts %.1f", sh->n,
		         double(a) / double(sh->n), double(b) / double(sh->n));
		return std::string(line);
	};
	c.keep = sh;
	return c;
}

// The scan's memory at each size: the engine's own file of 10^4, 10^5 and
// 10^6 records (a chain for about each record, as the pristine file has),
// the peak resident bytes over its start per record, the median of three,
// now and before parts. Reported as the note of a row that times the
// scan on the largest.
pair_case scan_memory()
{
	struct sized {
		std::string path;
		uint32_t hash;
		size_t n;
	};
	auto files = std::make_shared<std::vector<sized>>();
	for (size_t n : {size_t(10000), size_t(100000), size_t(1000000)}) {
		sized f{dir + "/memory-" + std::to_string(n) + ".kvf", (uint32_t)n + 3, n};
		kvf_context *db =
		        kvf_open_ex(f.path.c_str(), (int)f.hash, 0, O_RDWR | O_CREAT | O_TRUNC, 0600, nullptr, kvf_old_hash);
		if (db == nullptr || kvf_lockall(db) != 0) {
			abort();
		}
		for (size_t i = 0; i < n; i++) {
			std::string key = layout_key(i);
			KVF_DATA kd{(unsigned char *)key.data(), key.size()};
			KVF_DATA vd{(unsigned char *)value.data(), value.size()};
			if (kvf_store(db, kd, vd, KVF_STORE_INSERT) != 0) {
				abort();
			}
		}
		kvf_unlockall(db);
		kvf_close(db);
		scan_files.push_back(f.path);
		files->push_back(f);
	}
	const sized &big = files->back();
	auto t = std::make_shared<tally>();
	pair_case c;
	c.target = SCAN_LAYOUT_TARGET;
	c.min_sample = 0;
	c.reps = REPS;
	c.items = big.n;
	c.check = [files] {
		for (const sized &f : *files) {
			scan_result a, b;
			run_scan(f.path, f.hash, scanner::now, &a);
			run_scan(f.path, f.hash, scanner::before_parts, &b);
			if (!(a == b) || a.records != f.n) {
				return "at " + std::to_string(f.n) + " records: scan " + std::to_string(a.records) +
				       ", before parts " + std::to_string(b.records);
			}
		}
		return std::string();
	};
	auto side_of = [files, t](scanner s) {
		return [files, t, s] {
			scan_result r;
			double secs = run_scan(files->back().path, files->back().hash, s, &r);
			t->add(r.records == files->back().n, "a scan missed records");
			return secs;
		};
	};
	c.ours = self_timed("scan", side_of(scanner::now));
	c.base = self_timed("before parts", side_of(scanner::before_parts));
	c.verify = [t] { return t->verdict(); };
	c.note = [files] {
		std::string line = "bytes a record over the scan's start (now / before parts):";
		for (const sized &f : *files) {
			long now_peak[3], old_peak[3];
			for (int i = 0; i < 3; i++) {
				scan_result r;
				run_scan(f.path, f.hash, scanner::now, &r, &now_peak[i]);
				run_scan(f.path, f.hash, scanner::before_parts, &r, &old_peak[i]);
			}
			std::sort(now_peak, now_peak + 3);
			std::sort(old_peak, old_peak + 3);
			char b[96];
			snprintf(b, sizeof(b), " %zu: %.1f / %.1f;", f.n, double(now_peak[1]) / double(f.n),
			         double(old_peak[1]) / double(f.n));
			line += b;
		}
		return line;
	};
	c.keep = files;
	return c;
}

// A transaction of one 100 KB store on a file of 1 GiB against the same
// on a file of 100 MiB: what a transaction costs should follow what it
// changes, not the size of the file. Both files are sparse (a header and a
// free entry reaching the end, the rest a hole) and opened with
// KVF_SKIP_SYNC, so that the flushes' time, which the disk decides, stays
// out; each transaction replaces the value of one key, the file keeping
// its size. Both sides first give the same value back for the key.
namespace big_file {

constexpr uint32_t HASH = 131;
constexpr size_t STORE = 100 * 1000;
constexpr int TXS = 200;

struct side_file {
	std::string path;
	kvf_context *db = nullptr;
	~side_file()
	{
		if (db != nullptr) {
			kvf_close(db);
		}
		rm(path);
	}
};

// A file of end bytes, sparse: the header the engine writes, then one free
// entry from the records' start to the end. Null when it cannot be made.
std::shared_ptr<side_file> make(const char *name, uint32_t end)
{
	auto f = std::make_shared<side_file>();
	f->path = dir + "/" + name;
	rm(f->path);
	kvf_context *db = kvf_open(f->path.c_str(), HASH, 0, O_RDWR | O_CREAT, 0600);
	if (db == nullptr) {
		return nullptr;
	}
	kvf_close(db);
	int fd = open(f->path.c_str(), O_RDWR);
	if (fd < 0) {
		return nullptr;
	}
	const uint32_t start = 172 + 4 * HASH;
	const uint32_t h[6] = {0, end - start - 24, 0, 0, 0, 0xd9fee666};
	const uint32_t tail = end - start, head = start;
	bool ok = pwrite(fd, h, sizeof(h), start) == (ssize_t)sizeof(h) && pwrite(fd, &tail, 4, end - 4) == 4 &&
	          pwrite(fd, &head, 4, 168) == 4 && ftruncate(fd, end) == 0;
	close(fd);
	if (!ok) {
		return nullptr;
	}
	f->db = kvf_open(f->path.c_str(), HASH, KVF_SKIP_SYNC, O_RDWR, 0600);
	return f->db != nullptr ? f : nullptr;
}

int tx_store(kvf_context *db, int i)
{
	std::string v(STORE, (char)('a' + i % 26));
	KVF_DATA k = {(unsigned char *)"key", 3}, d = {(unsigned char *)v.data(), v.size()};
	if (kvf_transaction_start(db) != 0 || kvf_store(db, k, d, KVF_STORE_REPLACE) != 0) {
		return -1;
	}
	return kvf_transaction_commit(db);
}

std::string value_of(kvf_context *db)
{
	KVF_DATA k = {(unsigned char *)"key", 3};
	KVF_DATA d = kvf_fetch(db, k);
	std::string v = d.dptr != nullptr ? std::string((char *)d.dptr, d.dsize) : "<none>";
	free(d.dptr);
	return v;
}

pair_case tx_store_by_size()
{
	auto large = make("tx-1g.kvf", 1u << 30);
	auto small = make("tx-100m.kvf", 100u << 20);
	auto failed = std::make_shared<std::atomic<int>>(0);
	pair_case c;
	c.target = 1.5;
	c.min_sample = 0;
	c.keep = std::make_shared<std::pair<decltype(large), decltype(small)>>(large, small);
	c.check = [large, small] {
		if (large == nullptr || small == nullptr) {
			return std::string("the sparse files could not be made in ") + dir;
		}
		if (tx_store(large->db, 0) != 0 || tx_store(small->db, 0) != 0) {
			return std::string("a transaction failed before the timing");
		}
		const std::string a = value_of(large->db), b = value_of(small->db);
		return a == b && a == std::string(STORE, 'a') ? std::string() : std::string("the files differ");
	};
	auto timed = [failed](std::shared_ptr<side_file> f) {
		return [f, failed] {
			if (f == nullptr) {
				return 0.0;
			}
			double t0 = now();
			for (int i = 0; i < TXS; i++) {
				if (tx_store(f->db, i) != 0) {
					(*failed)++;
				}
			}
			return (now() - t0) / TXS;
		};
	};
	c.ours = self_timed("1 GiB", timed(large));
	c.base = self_timed("100 MiB", timed(small));
	c.verify = [failed] {
		return failed->load() == 0 ? std::string() : std::to_string(failed->load()) + " transactions failed";
	};
	return c;
}

} // namespace big_file

} // namespace

KORVI_BENCH_PAIR("kvf/store vs floor", [] { return against_floor(op::store, 1.3); });
KORVI_BENCH_PAIR("kvf/store vs gdbm", [] { return against<gdbm_engine>(op::store, "gdbm"); });
KORVI_BENCH_PAIR("kvf/store vs lmdb", [] { return against<lmdb_engine>(op::store, "lmdb"); });
KORVI_BENCH_PAIR("kvf/fetch_hit vs floor", [] { return against_floor(op::hit, 1.2); });
KORVI_BENCH_PAIR("kvf/fetch_hit vs lmdb", [] { return against<lmdb_engine>(op::hit, "lmdb"); });
KORVI_BENCH_PAIR("kvf/fetch_hit vs gdbm", [] { return against<gdbm_engine>(op::hit, "gdbm"); });
KORVI_BENCH_PAIR("kvf/fetch_miss vs floor", [] { return against_floor(op::miss, 1.2); });
KORVI_BENCH_PAIR("kvf/fetch_miss vs lmdb", [] { return against<lmdb_engine>(op::miss, "lmdb"); });
KORVI_BENCH_PAIR("kvf/fetch_miss vs gdbm", [] { return against<gdbm_engine>(op::miss, "gdbm"); });
KORVI_BENCH_PAIR("kvf/delete vs gdbm", [] { return against<gdbm_engine>(op::del, "gdbm"); });
KORVI_BENCH_PAIR("kvf/delete vs lmdb", [] { return against<lmdb_engine>(op::del, "lmdb"); });
KORVI_BENCH_PAIR("kvf/traverse_read scan vs walk", scan_against_walk);
KORVI_BENCH_PAIR("kvf/scan_engine vs before parts", [] { return scan_on_layout(layout::engine_reused, N, true); });
KORVI_BENCH_PAIR("kvf/scan_engine_reused vs before parts",
                 [] { return scan_on_layout(layout::engine_reused, N, false); });
KORVI_BENCH_PAIR("kvf/scan_forward_250k vs before parts", [] { return scan_on_layout(layout::forward, 250000, false); });
KORVI_BENCH_PAIR("kvf/scan_forward vs before parts", [] { return scan_on_layout(layout::forward, N, false); });
KORVI_BENCH_PAIR("kvf/scan_forward_4m vs before parts", [] { return scan_on_layout(layout::forward, 4 * N, false); });
KORVI_BENCH_PAIR("kvf/scan_backward vs before parts", [] { return scan_on_layout(layout::backward, N, false); });
KORVI_BENCH_PAIR("kvf/scan_rising vs before parts", [] { return scan_on_layout(layout::rising, N, false); });
KORVI_BENCH_PAIR("kvf/scan_random vs before parts", [] { return scan_on_layout(layout::random_order, N, false); });
KORVI_BENCH_PAIR("kvf/scan_memory vs before parts", scan_memory);
// On the disk the flushes' time dominates and varies with the moment; the
// engine is judged where a flush costs nothing.
KORVI_BENCH_PAIR("kvf/tx10_fsync vs lmdb", [] { return against<lmdb_engine>(op::tx, "lmdb"); });
// 2.2, and not for the flushes. The engine makes four a commit (fdatasync
// after the recovery data, its magic, the pages and the cleared magic,
// which a commit waits for before it returns) to LMDB's one and a meta page
// written O_DSYNC, but on tmpfs a flush costs what a trivial system call
// does (0.5-0.6 us here, as much as a getppid), and with every flush made a
// no-op for both engines (KVF_NO_FSYNC, MDB_NOSYNC) the ratio stays
// 1.7-2.1x (2.0-2.3x synced; kvf 47 us a transaction either way). The gap
// is the other system calls: 41.1 a transaction of ten stores against
// LMDB's 13.1 (strace -c, the difference between runs of 20 and 220, as
// the benchmark's first lines print it). LMDB reads its pages through its
// memory map and locks with a mutex in shared memory; kvf reads with 14.1
// calls (13.5 pread, 0.55 preadv), makes 6 fcntl calls on record locks
// (the transaction lock, the all-record lock taken for reading and raised
// for the commit, one on the lock file, and their releases), and writes
// with 15 (13.6 pwrite, 1.4 pwritev) against LMDB's 12.1 (9.1 pwrite, 1.5
// writev, 1.5 lseek); 4 fdatasync against 1, and 2 for the file's times
// (utimensat, statx).
constexpr double tx_tmpfs_target = 2.2;
KORVI_BENCH_PAIR("kvf/tx10_fsync_tmpfs vs lmdb",
                 [] { return against<lmdb_engine>(op::tx_mem, "lmdb", tx_tmpfs_target); });
KORVI_BENCH_PAIR("kvf/tx_store_1g vs 100m", big_file::tx_store_by_size);
KORVI_BENCH_PAIR("kvf/tx10_fsync vs gdbm", [] { return against<gdbm_engine>(op::tx, "gdbm"); });

int main(int argc, char **argv)
{
	const char *d = getenv("KVF_BENCH_DIR");
	char tmpl[] = "/var/tmp/kvf-bench-XXXXXX";
	dir = d ? d : mkdtemp(tmpl);
	if (const char *n = getenv("KVF_BENCH_KEYS"))
		N = std::max<size_t>(size_t(TX) * TX_STORES, strtoul(n, nullptr, 10));
	unsetenv("KVF_NO_FSYNC");
	char mem_tmpl[] = "/dev/shm/kvf-bench-XXXXXX";
	if (const char *m = mkdtemp(mem_tmpl))
		mem_dir = m;
	// no fallback to the disk: the tmpfs case then fails and says why
	printf("synced transactions: tx10_fsync on %s (%s), tx10_fsync_tmpfs on %s (%s)\n", fs_name(dir).c_str(),
	       dir.c_str(), fs_name(mem_dir).c_str(), mem_dir.empty() ? "/dev/shm unusable" : mem_dir.c_str());
	if (argc == 2 && strncmp(argv[1], "--tx-calls=", 11) == 0) {
		// a counted run of tx_calls: the transactions alone
		const char *engine = argv[1] + 11; // "kvf=N" or "lmdb=N"
		const char *eq = strchr(engine, '=');
		int n = eq != nullptr ? atoi(eq + 1) : 0;
		N = size_t(n) * TX_STORES + 1;
		make_keys();
		if (strncmp(engine, "kvf=", 4) == 0) {
			run_transactions<kvf_engine>("kvf", n);
		} else {
			run_transactions<lmdb_engine>("lmdb", n);
		}
		if (!d) {
			rmdir(dir.c_str());
		}
		if (!mem_dir.empty())
			rmdir(mem_dir.c_str());
		return 0;
	}
	make_keys();
	char self[4096];
	ssize_t sn = readlink("/proc/self/exe", self, sizeof(self) - 1);
	self[sn > 0 ? sn : 0] = 0;
	tx_calls(sn > 0 ? self : argv[0]);
	int rc = korvi::bench::main(argc, argv);
	for (const char *f : {"pristine.kvf", "pristine.gdbm", "pristine.mdb"})
		rm(dir + "/" + f);
	for (const std::string &f : scan_files)
		rm(f);
	if (!mem_dir.empty())
		rmdir(mem_dir.c_str());
	if (!d)
		rmdir(dir.c_str());
	return rc;
}
