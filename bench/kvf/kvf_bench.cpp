// The key-value engine against LMDB and gdbm, measured in the same run:
// 1,000,000 random 16-byte keys with 100-byte values. Each case runs five
// times, the engines interleaved within each repetition, and the median is
// reported. Before any timing, the engines' fetch results are compared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gdbm.h>
#include <lmdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <korvi/kvf.h>

namespace {

constexpr size_t N = 1000000;
constexpr size_t KEY = 16, VAL = 100;
constexpr int REPS = 5;
constexpr int TX = 10000, TX_STORES = 10;
constexpr int HASH_SIZE = 1000003;

std::vector<std::string> keys, miss_keys, order_keys;
std::vector<uint32_t> order_index;
std::string value(VAL, 'v');
std::string dir;

double now()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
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
	// the order of the hits, by index into keys (the sequence floor needs
	// each hit's place in its chain)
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
	std::string path = dir + "/bench.kvf";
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
	std::string path = dir + "/bench.gdbm";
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
	std::string path = dir + "/bench.mdb";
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

std::map<std::string, std::vector<double>> results;

template <class E>
void run_case(const char *engine, const std::string &kase)
{
	E e;
	std::string name = kase + "/" + engine;
	double t = 0, t0;
	if (kase == "store") {
		e.open(true);
		t0 = now();
		for (auto &k : keys) {
			e.store(k);
		}
		e.flush();
		t = now() - t0;
		e.close();
	} else if (kase == "fetch_hit" || kase == "fetch_miss") {
		e.open(false);
		bool hit = kase == "fetch_hit";
		auto &ks = hit ? order_keys : miss_keys;
		size_t found = 0;
		t0 = now();
		for (auto &k : ks) {
			found += e.fetch(k);
		}
		e.end_reads();
		t = now() - t0;
		if (found != (hit ? N : 0)) {
			fprintf(stderr, "%s: %zu found\n", name.c_str(), found);
			abort();
		}
		e.close();
	} else if (kase == "delete") {
		// the file as the store case left it, deleted in random order
		e.open(false);
		t0 = now();
		for (auto &k : order_keys) {
			e.del(k);
		}
		e.flush();
		t = now() - t0;
		e.close();
	} else if (kase == "tx10_fsync") {
		if constexpr (std::is_same_v<E, lmdb_engine>) {
			e.sync = true;
		}
		e.open(true);
		size_t k = 0;
		t0 = now();
		for (int i = 0; i < TX; i++) {
			e.tx_begin();
			for (int j = 0; j < TX_STORES; j++) {
				e.store(keys[k++]);
			}
			e.tx_end();
		}
		t = now() - t0;
		e.close();
	}
	results[name].push_back(t);
}

void cross_check()
{
	kvf_engine k;
	gdbm_engine g;
	lmdb_engine l;
	k.open(true);
	g.open(true);
	l.open(true);
	for (size_t i = 0; i < 20000; i++) {
		k.store(keys[i]);
		g.store(keys[i]);
		l.store(keys[i]);
	}
	l.flush();
	for (size_t i = 0; i < 20000; i += 7) {
		std::string a, b, c;
		bool fa = k.fetch(keys[i], &a), fb = g.fetch(keys[i], &b), fc = l.fetch(keys[i], &c);
		if (!fa || !fb || !fc || a != b || b != c) {
			fprintf(stderr, "engines disagree on key %zu\n", i);
			abort();
		}
		if (k.fetch(miss_keys[i]) || g.fetch(miss_keys[i]) || l.fetch(miss_keys[i])) {
			fprintf(stderr, "engines disagree on a missing key\n");
			abort();
		}
	}
	l.end_reads();
	k.close();
	g.close();
	l.close();
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// What the engine's rules cost on this machine before any engine code
// runs: a record lock or unlock (fcntl), a positioned read of a chain head
// and of a record, a positioned write, and a flush. A fetch cannot take
// fewer than two lock calls and two reads (the head, then the record), a
// store than four lock calls (chain and free list), three reads (chain
// head, free-list head, free entry) and three writes (free entry, record,
// chain head), a synced transaction than two flushes. The first lock of
// each operation adds one read: the check for a commit cut short.
//
// The records of a chain can only be read one after the other from its
// newest, so each record a search passes costs a read too: a hit reads
// its own and those stored after it in its chain, a miss every record of
// its chain, a store of a new key (which must first look for it) those
// stored before it. With a million keys in a table of about as many
// chains that is about half a read more for a hit and a store and one for
// a miss; count_op_steps counts them for these very keys.
struct chain_reads {
	double hit, miss, store;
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

chain_reads average_reads(const op_steps &o)
{
	auto avg = [](const std::vector<op_step> &v) {
		double sum = 0;
		for (const op_step &s : v) {
			sum += s.reads;
		}
		return sum / (double)v.size();
	};
	return {avg(o.hit), avg(o.miss), avg(o.store)};
}

// Where the file keeps what the floors touch: the free list's lock and
// head, then a chain's lock and head one word on each.
constexpr off_t OFF_RECOVERY_HEAD = 44, FREELIST_LOCK = 164, FREELIST_HEAD = 168;
constexpr off_t chain_lock_at(uint64_t chain)
{
	return FREELIST_HEAD + 4 * (off_t)chain;
}

struct floor_costs {
	double lock, read4, read272, write176, flush;
};

// The floor of each measured kind of operation, the recovery check's read
// included, with the records read along the chains as c gives them.
struct op_floors {
	double hit, miss, store;
};

op_floors floors_of(const floor_costs &f, const chain_reads &c)
{
	return {2 * f.lock + 2 * f.read4 + c.hit * f.read272, 2 * f.lock + 2 * f.read4 + c.miss * f.read272,
	        4 * f.lock + 4 * f.read4 + c.store * f.read272 + 3 * f.write176};
}

// As if every search found its key first or met an empty chain.
constexpr chain_reads no_chains = {1, 0, 0};

floor_costs measure_floor(int rounds)
{
	std::string p = dir + "/floor.dat";
	int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0) {
		abort();
	}
	constexpr off_t SIZE = 64 << 20;
	std::vector<char> buf(1 << 16, 0x42);
	for (off_t o = 0; o < SIZE; o += (off_t)buf.size()) {
		if (pwrite(fd, buf.data(), buf.size(), o) != (ssize_t)buf.size()) {
			abort();
		}
	}
	std::mt19937 rng(1);
	constexpr int OPS = 200000;
	std::vector<double> lock, r4, r272, w176, flush;
	for (int rep = 0; rep < rounds; rep++) {
		struct flock fl;
		memset(&fl, 0, sizeof(fl));
		fl.l_whence = SEEK_SET;
		fl.l_len = 1;
		double t0 = now();
		for (int i = 0; i < OPS; i++) {
			fl.l_start = chain_lock_at(rng() % HASH_SIZE);
			fl.l_type = F_RDLCK;
			fcntl(fd, F_SETLKW, &fl);
			fl.l_type = F_UNLCK;
			fcntl(fd, F_SETLKW, &fl);
		}
		lock.push_back((now() - t0) / (2.0 * OPS));
		uint32_t sink = 0;
		t0 = now();
		for (int i = 0; i < OPS; i++) {
			uint32_t v;
			sink += (uint32_t)pread(fd, &v, 4, chain_lock_at(rng() % HASH_SIZE));
		}
		r4.push_back((now() - t0) / OPS);
		t0 = now();
		for (int i = 0; i < OPS; i++) {
			sink += (uint32_t)pread(fd, buf.data(), 272,
			                        (off_t(4) << 20) + (off_t)(rng() % (SIZE - (off_t(5) << 20))));
		}
		r272.push_back((now() - t0) / OPS);
		t0 = now();
		for (int i = 0; i < OPS; i++) {
			sink += (uint32_t)pwrite(fd, buf.data(), 176,
			                         (off_t(4) << 20) + (off_t)(rng() % (SIZE - (off_t(5) << 20))));
		}
		w176.push_back((now() - t0) / OPS);
		t0 = now();
		for (int i = 0; i < 100; i++) {
			sink += (uint32_t)pwrite(fd, buf.data(), 4096, (off_t)(i % 64) * 4096);
			if (fdatasync(fd) != 0) {
				abort();
			}
		}
		flush.push_back((now() - t0) / 100);
		benchmark::DoNotOptimize(sink);
	}
	::close(fd);
	unlink(p.c_str());
	return {median(lock), median(r4), median(r272), median(w176), median(flush)};
}

// The floor again, measured the way the operations meet it: each
// operation's own calls in the order it makes them (locks, the recovery
// check, the chain head, a read per record its search must pass, and for a
// store the free list and the three writes), one operation after the
// other, on a file as large as the one the engine fills, with the chains
// and record counts of the timed keys. Calls measured each in a loop of
// its own on a smaller file come out cheaper than the same calls made in
// this order over the engine's data (the caches and predictors a loop of
// one call keeps warm, a file whose records partly fit the last-level
// cache), which no engine can reach; both floors are printed.
constexpr size_t RECORD_SPAN = 176; // header, key, value and tailer of one record, rounded as stored
constexpr off_t DATA_START = chain_lock_at(HASH_SIZE);
constexpr off_t SEQ_FILE = DATA_START + (off_t)N * RECORD_SPAN + (8 << 20);

int make_sequence_file()
{
	std::string p = dir + "/floor-seq.dat";
	int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0) {
		abort();
	}
	unlink(p.c_str());
	std::vector<char> buf(1 << 16, 0x42);
	for (off_t o = 0; o < SEQ_FILE; o += (off_t)buf.size()) {
		if (pwrite(fd, buf.data(), buf.size(), o) != (ssize_t)buf.size()) {
			abort();
		}
	}
	return fd;
}

double sequence_floor(int fd, const std::vector<op_step> &steps, bool store, int rounds)
{
	constexpr size_t OPS = 100000;
	std::mt19937 rng(7);
	std::vector<char> buf(1 << 16, 0x42);
	// This host pages out what has not been touched for a minute, page
	// cache included, and the engine's file was just written: the whole
	// file is read once first, so that neither side waits for the disk.
	for (off_t o = 0; o < SEQ_FILE; o += (off_t)buf.size()) {
		if (pread(fd, buf.data(), buf.size(), o) != (ssize_t)buf.size()) {
			abort();
		}
	}
	struct flock fl;
	memset(&fl, 0, sizeof(fl));
	fl.l_whence = SEEK_SET;
	fl.l_len = 1;
	auto lock = [&](off_t at, short type) {
		fl.l_start = at;
		fl.l_type = type;
		fcntl(fd, F_SETLKW, &fl);
	};
	auto record_at = [&] { return DATA_START + (off_t)(rng() % (uint64_t)(SEQ_FILE - DATA_START - 4096)); };
	// a store takes its record from the end of the free space, as the
	// engine carves a large free block from its end
	const off_t free_block = DATA_START + (off_t)(N / 2) * RECORD_SPAN;
	off_t carve = SEQ_FILE - 4096;
	uint32_t v = 0, sink = 0;
	std::vector<double> t;
	size_t at = 0;
	for (int r = 0; r < rounds; r++) {
		double t0 = now();
		for (size_t i = 0; i < OPS; i++, at = (at + 1) % steps.size()) {
			const op_step &s = steps[at];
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
					carve = SEQ_FILE - 4096;
				}
				sink += (uint32_t)pwrite(fd, buf.data(), 180, carve);
				lock(FREELIST_LOCK, F_UNLCK);
				sink += (uint32_t)pwrite(fd, &v, 4, head);
			}
			lock(chain_lock, F_UNLCK);
		}
		t.push_back((now() - t0) / OPS);
	}
	benchmark::DoNotOptimize(sink);
	return median(t);
}

} // namespace

int main(int argc, char **argv)
{
	const char *d = getenv("KVF_BENCH_DIR");
	char tmpl[] = "/var/tmp/kvf-bench-XXXXXX";
	dir = d ? d : mkdtemp(tmpl);
	unsetenv("KVF_NO_FSYNC");
	make_keys();
	cross_check();
	int reps = getenv("KVF_BENCH_REPS") ? atoi(getenv("KVF_BENCH_REPS")) : REPS;
	// The floor is measured again right before each kvf case that is set
	// against it, so that drift of the machine's load (system calls on a
	// shared host vary by a third within a minute) hits both alike.
	std::vector<floor_costs> floors;
	std::map<std::string, std::vector<floor_costs>> floor_before;
	std::map<std::string, std::vector<double>> seq_before;
	const op_steps steps = count_op_steps();
	const int seq_fd = make_sequence_file();
	auto kvf_case = [&](const char *c) {
		const std::string name = std::string(c) + "/kvf";
		const std::vector<op_step> *seq = name == "store/kvf"        ? &steps.store
		                                  : name == "fetch_hit/kvf"  ? &steps.hit
		                                  : name == "fetch_miss/kvf" ? &steps.miss
		                                                             : nullptr;
		if (seq != nullptr) {
			floors.push_back(measure_floor(3));
			floor_before[name].push_back(floors.back());
			seq_before[name].push_back(sequence_floor(seq_fd, *seq, seq == &steps.store, 3));
		}
		run_case<kvf_engine>("kvf", c);
	};
	// store, then fetches and delete on what it stored; engines alternate
	// their order between repetitions.
	const char *cases[] = {"store", "fetch_hit", "fetch_miss", "delete", "tx10_fsync"};
	for (int r = 0; r < reps; r++) {
		for (const char *c : cases) {
			if (r % 2 == 0) {
				kvf_case(c);
				run_case<gdbm_engine>("gdbm", c);
				run_case<lmdb_engine>("lmdb", c);
			} else {
				run_case<lmdb_engine>("lmdb", c);
				run_case<gdbm_engine>("gdbm", c);
				kvf_case(c);
			}
		}
		fprintf(stderr, "repetition %d of %d done\n", r + 1, reps);
	}
	for (auto &[name, v] : results) {
		double m = median(v);
		benchmark::RegisterBenchmark(name.c_str(),
		                             [m](benchmark::State &s) {
			                             for (auto _ : s) {
				                             s.SetIterationTime(m);
			                             }
		                             })
		        ->UseManualTime()
		        ->Iterations(1)
		        ->Unit(benchmark::kMillisecond);
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	auto m = [&](const char *n) { return median(results[n]); };
	printf("\nratios of medians over %d interleaved repetitions (kvf time / baseline time):\n", reps);
	printf("store       kvf/gdbm %.2f  kvf/lmdb %.2f\n", m("store/kvf") / m("store/gdbm"),
	       m("store/kvf") / m("store/lmdb"));
	printf("fetch hit   kvf/lmdb %.2f  kvf/gdbm %.2f\n", m("fetch_hit/kvf") / m("fetch_hit/lmdb"),
	       m("fetch_hit/kvf") / m("fetch_hit/gdbm"));
	printf("fetch miss  kvf/lmdb %.2f  kvf/gdbm %.2f\n", m("fetch_miss/kvf") / m("fetch_miss/lmdb"),
	       m("fetch_miss/kvf") / m("fetch_miss/gdbm"));
	printf("delete      kvf/gdbm %.2f  kvf/lmdb %.2f\n", m("delete/kvf") / m("delete/gdbm"),
	       m("delete/kvf") / m("delete/lmdb"));
	printf("tx10 fsync  kvf/gdbm %.2f  kvf/lmdb %.2f\n", m("tx10_fsync/kvf") / m("tx10_fsync/gdbm"),
	       m("tx10_fsync/kvf") / m("tx10_fsync/lmdb"));
	auto component = [&](double floor_costs::*f) {
		std::vector<double> v;
		for (const floor_costs &x : floors) {
			v.push_back(x.*f);
		}
		return median(v);
	};
	floor_costs fl = {component(&floor_costs::lock), component(&floor_costs::read4),
	                  component(&floor_costs::read272), component(&floor_costs::write176),
	                  component(&floor_costs::flush)};
	// Each repetition's time against the floor measured just before it
	// (recovery check included), as floor_of gives it for repetition r:
	// median, min and max.
	auto per_rep = [&](const char *name, const std::function<double(size_t)> &floor_of, bool with_times) {
		std::vector<double> v, f;
		const size_t n = std::min(seq_before[name].size(), results[name].size());
		for (size_t r = 0; r < n; r++) {
			v.push_back(results[name][r] / N / floor_of(r));
			f.push_back(floor_of(r));
		}
		std::sort(v.begin(), v.end());
		printf("%-11s kvf / its floor per repetition: median %.2fx (min %.2f, max %.2f)", name, median(v),
		       v.front(), v.back());
		if (with_times) {
			printf("; floor %.2f us, kvf %.2f us", median(f) * 1e6, median(results[name]) / N * 1e6);
		}
		printf("\n");
	};
	const chain_reads cr = average_reads(steps);
	printf("records a search must read in its chain: %.3f a hit, %.3f a miss, %.3f a store of a new key\n", cr.hit,
	       cr.miss, cr.store);
	const char *measured[] = {"fetch_hit/kvf", "fetch_miss/kvf", "store/kvf"};
	double op_floors::*const kind[] = {&op_floors::hit, &op_floors::miss, &op_floors::store};
	printf("against the floor of each operation's calls made in its order (the target's floor):\n");
	for (const char *name : measured) {
		auto floor_of = [&, name](size_t r) { return seq_before[name][r]; };
		per_rep(name, floor_of, true);
	}
	for (const chain_reads *c : {&cr, &no_chains}) {
		// the floors this benchmark printed before: each call timed in a
		// loop of its own on a 64 MiB file, summed
		printf(c == &no_chains ? "against the sum of single calls, without the chains' reads:\n"
		                       : "against the sum of single calls, with the chains' reads:\n");
		for (size_t i = 0; i < 3; i++) {
			const char *name = measured[i];
			auto floor_of = [&, name, i, c](size_t r) {
				return floors_of(floor_before[name][r], *c).*kind[i];
			};
			per_rep(name, floor_of, false);
		}
	}
	// The lowest time the rules allow, per operation, against the baselines'
	// measured times.
	const op_floors of = floors_of(fl, cr);
	double check = fl.read4; // the recovery check on each first lock
	printf("\nfloor of this machine (medians): lock call %.2f us, read of 4 bytes %.2f us, of 272 bytes %.2f us, "
	       "write of 176 bytes %.2f us, flush after a 4 KiB write %.0f us\n",
	       fl.lock * 1e6, fl.read4 * 1e6, fl.read272 * 1e6, fl.write176 * 1e6, fl.flush * 1e6);
	printf("fetch hit   floor %.2f us (+%.2f us recovery check) = %.2fx lmdb, kvf %.2f us\n",
	       (of.hit - check) * 1e6, check * 1e6, of.hit / (m("fetch_hit/lmdb") / N), m("fetch_hit/kvf") / N * 1e6);
	printf("fetch miss  floor %.2f us (+%.2f us recovery check) = %.2fx lmdb, kvf %.2f us\n",
	       (of.miss - check) * 1e6, check * 1e6, of.miss / (m("fetch_miss/lmdb") / N),
	       m("fetch_miss/kvf") / N * 1e6);
	printf("store       floor %.2f us (+%.2f us recovery check) = %.2fx gdbm, kvf %.2f us\n",
	       (of.store - check) * 1e6, check * 1e6, of.store / (m("store/gdbm") / N), m("store/kvf") / N * 1e6);
	printf("tx10 fsync  floor %.0f us (two flushes) = %.2fx gdbm, kvf %.0f us\n", 2 * fl.flush * 1e6,
	       2 * fl.flush / (m("tx10_fsync/gdbm") / TX), m("tx10_fsync/kvf") / TX * 1e6);
	::close(seq_fd);
	if (!d) {
		for (const char *f : {"bench.kvf", "bench.gdbm", "bench.mdb"}) {
			rm(dir + "/" + f);
		}
		rmdir(dir.c_str());
	}
	return 0;
}
