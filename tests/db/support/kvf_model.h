// A model of the kvf API: random sequences of stores (each mode), deletes,
// appends, fetches, look-ups, traversals whose callback writes, key
// iteration, transactions (nested, prepared, committed, cancelled), repack,
// wipe, and close and re-open, run against a database and an in-memory map
// side by side. Every result and error code is compared as the call
// returns, and after each batch kvf_check must pass and see exactly the
// map's records.
//
// What a traversal may do when its callback writes is looser than a map:
// a record stored, changed or deleted while the walk runs may be visited
// once or not at all, but never twice, and when it is visited it is live
// with the value it holds at that moment; every record that no callback
// touched is visited exactly once.
//
// Shared by the unit test (a seeded generator picks) and the fuzz target
// (the input's bytes pick); it uses no test framework.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <korvi/kvf.h>

namespace kvfmodel {

// How a database is made: the choices fixed when its file is created.
struct layout {
	int hash_size;
	bool swapped;    // the other byte order than the host's
	bool jenkins;    // KVF_INCOMPATIBLE_HASH (always so for an internal one)
	bool keep_dead;  // KVF_KEEP_DEAD: max_dead 5, else 0
	bool internal;   // KVF_INTERNAL: in memory, no transactions, lost at close

	std::string name() const
	{
		char b[96];
		snprintf(b, sizeof(b), "%s_h%d_%s_%s_dead%d", internal ? "mem" : "file", hash_size,
		         swapped ? "swapped" : "host", jenkins ? "jenkins" : "old", keep_dead ? 5 : 0);
		return b;
	}
};

// Every layout: the file ones in each hash size, byte order, hash function
// and max_dead; the internal ones (which always use the Jenkins hash) in
// each hash size, byte order and max_dead.
inline std::vector<layout> all_layouts()
{
	std::vector<layout> v;
	for (int internal = 0; internal < 2; internal++) {
		for (int h : {1, 7, 131, 10007}) {
			for (int sw = 0; sw < 2; sw++) {
				for (int j = 0; j < 2; j++) {
					if (internal && !j) {
						continue;
					}
					for (int kd = 0; kd < 2; kd++) {
						v.push_back({h, sw != 0, j != 0, kd != 0, internal != 0});
					}
				}
			}
		}
	}
	return v;
}

// Where the choices come from.
class source {
public:
	virtual ~source() = default;
	// A number below n (n >= 1).
	virtual unsigned pick(unsigned n) = 0;
	// No more choices: the run ends at the next step.
	virtual bool exhausted() const { return false; }
	bool chance(unsigned percent) { return pick(100) < percent; }
};

// A fixed-seed generator (splitmix64).
class seeded : public source {
public:
	explicit seeded(uint64_t seed) : s_(seed) {}
	unsigned pick(unsigned n) override
	{
		uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
		z ^= z >> 31;
		return (unsigned)(z % n);
	}

private:
	uint64_t s_;
};

// The bytes of a fuzz input: one byte a choice of up to 256, two beyond;
// 0 once they run out.
class bytes : public source {
public:
	bytes(const uint8_t *p, size_t n) : p_(p), n_(n) {}
	unsigned pick(unsigned n) override
	{
		unsigned v = take();
		if (n > 256) {
			v = v << 8 | take();
		}
		return v % n;
	}
	bool exhausted() const override { return at_ > n_; }

private:
	unsigned take()
	{
		if (at_ >= n_) {
			at_ = n_ + 1;
			return 0;
		}
		return p_[at_++];
	}
	const uint8_t *p_;
	size_t n_;
	size_t at_ = 0;
};

// What a run did: calls made by kind, and what went wrong.
struct tally {
	std::map<std::string, unsigned> calls;
	unsigned steps = 0;
	unsigned batches = 0;
	unsigned checks = 0;
	unsigned differences = 0;
	unsigned check_failures = 0;
	unsigned total() const
	{
		unsigned n = 0;
		for (auto &c : calls) {
			n += c.second;
		}
		return n;
	}
};

// A further check after each batch's (null: none): false with *why set
// fails the run. The unit test compares what the engine keeps of the file
// with what it finds afresh.
inline bool (*batch_check)(kvf_context *db, std::string *why) = nullptr;

class runner {
public:
	// path: the file (unused by an internal layout).
	runner(std::string path, layout l, source &src) : path_(std::move(path)), l_(l), src_(src) {}
	~runner()
	{
		if (db_ != nullptr) {
			kvf_close(db_);
		}
	}
	runner(const runner &) = delete;
	runner &operator=(const runner &) = delete;

	// Runs up to `batches` batches of `steps` steps (fewer when the source
	// runs out); false at the first difference or failed check, with
	// failure() saying what and the last calls made.
	bool run(unsigned batches, unsigned steps)
	{
		if (!open_rw(true)) {
			return false;
		}
		for (unsigned b = 0; b < batches && !src_.exhausted(); b++) {
			for (unsigned s = 0; s < steps && !src_.exhausted(); s++) {
				t_.steps++;
				if (!step()) {
					return false;
				}
			}
			t_.batches++;
			if (!check()) {
				return false;
			}
		}
		// The end of a run commits or cancels what is open, and the file
		// read again from the start must hold the model's records.
		while (depth_ > 0) {
			if (!(src_.chance(50) ? commit() : cancel())) {
				return false;
			}
		}
		return check() && (l_.internal || reopen()) && check();
	}

	const tally &counts() const { return t_; }
	const std::string &failure() const { return failure_; }

private:
	using map = std::map<std::string, std::string>;

	// ---- reporting ----

	bool differ(const char *fmt, ...) KORVI_PRINTF(2, 3)
	{
		char b[512];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(b, sizeof(b), fmt, ap);
		va_end(ap);
		t_.differences++;
		fail_with(b);
		return false;
	}
	void fail_with(const char *what)
	{
		failure_ = l_.name() + ", step " + std::to_string(t_.steps) + ": " + what + "\nlast calls:\n";
		for (auto &c : trail_) {
			failure_ += "  " + c + "\n";
		}
	}
	void note(const char *fmt, ...) KORVI_PRINTF(2, 3)
	{
		char b[200];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(b, sizeof(b), fmt, ap);
		va_end(ap);
		trail_.push_back(b);
		if (trail_.size() > 40) {
			trail_.pop_front();
		}
	}
	// The engine's messages join the trail: they tell why a call failed.
	static void logged(kvf_context *db, enum kvf_debug_level level, const char *fmt, ...) KORVI_PRINTF(3, 4)
	{
		if (level > KVF_DEBUG_WARNING) {
			return;
		}
		char b[200];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(b, sizeof(b), fmt, ap);
		va_end(ap);
		size_t n = strlen(b);
		if (n > 0 && b[n - 1] == '\n') {
			b[n - 1] = '\0';
		}
		((runner *)kvf_get_logging_private(db))->note("    [kvf] %s", b);
	}
	static std::string shown(const std::string &k)
	{
		std::string r;
		for (unsigned char c : k.substr(0, 24)) {
			if (c >= 0x20 && c < 0x7f) {
				r += (char)c;
			} else {
				char b[8];
				snprintf(b, sizeof(b), "\\x%02x", c);
				r += b;
			}
		}
		if (k.size() > 24) {
			r += "...(" + std::to_string(k.size()) + ")";
		}
		return "'" + r + "'";
	}
	// A failing call's error code must be the expected one.
	bool code_is(const char *call, KVF_ERROR want)
	{
		KVF_ERROR got = kvf_error(db_);
		if (got != want) {
			return differ("%s failed with error %d, expected %d", call, (int)got, (int)want);
		}
		return true;
	}
	// A call returned r where want was expected; when both fail, the code.
	bool result_is(const char *call, int r, int want, KVF_ERROR code = KVF_SUCCESS)
	{
		if (r != want) {
			return differ("%s returned %d (error %d), expected %d", call, r, (int)kvf_error(db_), want);
		}
		return r != -1 || code == KVF_SUCCESS || code_is(call, code);
	}

	// ---- keys and values ----

	std::string key()
	{
		unsigned i = src_.pick(48);
		if (i == 0) {
			return std::string();
		}
		if (i == 1) {
			return std::string("nul\0in\0key", 10);
		}
		if (i % 12 == 11) {
			return std::string(200 + i, (char)('a' + i % 26)) + std::to_string(i);
		}
		return "k" + std::to_string(i);
	}
	// Values of every size, up to a few pages; each one made unique by a
	// serial number at its start, so a stale value never passes for a new
	// one.
	std::string value()
	{
		unsigned r = src_.pick(100);
		size_t len = r < 55 ? src_.pick(40) : r < 85 ? 40 + src_.pick(400) : r < 96 ? 400 + src_.pick(3000)
		                                                                          : 3000 + src_.pick(7000);
		std::string v = std::to_string(++serial_) + ":";
		while (v.size() < len) {
			v += (char)('A' + (v.size() * 7 + serial_) % 53);
		}
		v.resize(len);
		return v;
	}
	static KVF_DATA d(const std::string &s) { return KVF_DATA{(unsigned char *)s.data(), s.size()}; }
	static const char *mode_name(int mode)
	{
		return mode == KVF_STORE_INSERT ? "insert" : mode == KVF_STORE_MODIFY ? "modify" : "replace";
	}

	// ---- open and close ----

	int layout_flags() const
	{
		int f = 0;
		if (l_.swapped) {
			f |= KVF_BYTE_SWAPPED;
		}
		if (l_.jenkins) {
			f |= KVF_INCOMPATIBLE_HASH;
		}
		if (l_.keep_dead) {
			f |= KVF_KEEP_DEAD;
		}
		if (l_.internal) {
			f |= KVF_INTERNAL;
		}
		return f;
	}

	// Opens for reading and writing; `fresh` creates the file anew. An
	// existing file keeps its own hash size, byte order and hash function
	// whatever the open asks for, so a re-open varies what it passes.
	bool open_rw(bool fresh)
	{
		int flags = layout_flags();
		int hash = l_.hash_size;
		if (!fresh && !l_.internal) {
			if (src_.chance(30)) {
				flags &= ~(KVF_BYTE_SWAPPED | KVF_INCOMPATIBLE_HASH);
			}
			if (src_.chance(30)) {
				hash = src_.chance(50) ? 0 : 3;
			}
		}
		if (src_.chance(30)) {
			flags |= KVF_NOLOCK;
		}
		nesting_ = !src_.chance(25);
		if (!nesting_) {
			flags |= KVF_DISALLOW_NESTING;
		}
		if (fresh && !l_.internal) {
			unlink(path_.c_str());
			unlink((path_ + "_AL").c_str());
		}
		note("open(hash %d, flags 0x%x)", hash, flags);
		db_ = kvf_open_ex(l_.internal ? nullptr : path_.c_str(), hash, flags, O_RDWR | O_CREAT, 0600, &log_,
		                  nullptr);
		t_.calls["open"]++;
		if (db_ == nullptr) {
			return differ("open failed: %s", strerror(errno));
		}
		if (kvf_hash_size(db_) != l_.hash_size) {
			return differ("open: hash size %d, the file's is %d", kvf_hash_size(db_), l_.hash_size);
		}
		int got = kvf_get_flags(db_);
		if (((got & KVF_BYTE_SWAPPED) != 0) != l_.swapped) {
			return differ("open: byte order flag 0x%x does not match the file", got);
		}
		return true;
	}

	// Close (which cancels an open transaction) and open again: the file
	// must hold what the model holds. In between, read-only opens must
	// see the same records and refuse every write, and an open asking for
	// process-shared mutexes for writing is refused without touching the
	// file.
	bool reopen()
	{
		t_.calls["reopen"]++;
		note("close");
		if (depth_ > 0) {
			m_ = snapshot_;
			depth_ = 0;
			erred_ = false;
		}
		int r = kvf_close(db_);
		db_ = nullptr;
		if (r != 0) {
			return differ("close returned %d", r);
		}
		if (l_.internal) {
			m_.clear();
			return open_rw(true);
		}
		if (src_.chance(40)) {
			t_.calls["open_mutex_rw"]++;
			note("open(MUTEX_LOCKING, O_RDWR)");
			kvf_context *m = kvf_open(path_.c_str(), 0, KVF_MUTEX_LOCKING | KVF_CLEAR_IF_FIRST, O_RDWR, 0600);
			if (m != nullptr) {
				kvf_close(m);
				return differ("an open with KVF_MUTEX_LOCKING for writing succeeded");
			}
		}
		if (src_.chance(40) && !read_only_pass()) {
			return false;
		}
		return open_rw(false);
	}

	bool read_only_pass()
	{
		// KVF_MUTEX_LOCKING and KVF_CLEAR_IF_FIRST mean nothing to a
		// read-only open: they are dropped, and the file stays as it is.
		int flags = src_.chance(50) ? KVF_MUTEX_LOCKING | KVF_CLEAR_IF_FIRST : 0;
		note("open(O_RDONLY, flags 0x%x)", flags);
		t_.calls["open_rdonly"]++;
		db_ = kvf_open(path_.c_str(), 0, flags, O_RDONLY, 0600);
		if (db_ == nullptr) {
			return differ("read-only open (flags 0x%x) failed: %s", flags, strerror(errno));
		}
		bool ok = same_records("read-only traversal", traversed(true)) && check();
		if (ok) {
			std::string k = key();
			ok = result_is("read-only store", kvf_store(db_, d(k), d(k), KVF_STORE_REPLACE), -1,
			               KVF_ERR_RDONLY) &&
			     result_is("read-only transaction start", kvf_transaction_start(db_), -1, KVF_ERR_EINVAL);
			if (ok && m_.count(k) != 0) {
				ok = result_is("read-only delete", kvf_delete(db_, d(k)), -1, KVF_ERR_RDONLY);
			}
		}
		kvf_close(db_);
		db_ = nullptr;
		return ok;
	}

	// ---- whole-database comparisons ----

	map traversed(bool read)
	{
		map got;
		dup_ = false;
		auto fn = [](kvf_context *, KVF_DATA k, KVF_DATA v, void *p) {
			auto *self = (runner *)p;
			std::string ks((const char *)k.dptr, k.dsize);
			if (!self->seen_.insert(ks).second) {
				self->dup_ = true;
			}
			self->collected_[ks] = std::string((const char *)v.dptr, v.dsize);
			return 0;
		};
		seen_.clear();
		collected_.clear();
		int n = read ? kvf_traverse_read(db_, fn, this) : kvf_traverse(db_, fn, this);
		got.swap(collected_);
		if (n != (int)seen_.size()) {
			dup_ = true; // reported as a difference by same_records
		}
		return got;
	}
	bool same_records(const char *what, const map &got)
	{
		if (dup_) {
			return differ("%s: a record visited twice, or the count differs from the visits", what);
		}
		if (got == m_) {
			return true;
		}
		for (auto &[k, v] : m_) {
			auto it = got.find(k);
			if (it == got.end()) {
				return differ("%s: %s missing (%zu records, model %zu)", what, shown(k).c_str(), got.size(),
				              m_.size());
			}
			if (it->second != v) {
				return differ("%s: %s holds a %zu-byte value, model %zu bytes", what, shown(k).c_str(),
				              it->second.size(), v.size());
			}
		}
		for (auto &[k, v] : got) {
			if (m_.count(k) == 0) {
				return differ("%s: %s present, model has none", what, shown(k).c_str());
			}
		}
		return differ("%s: records differ", what);
	}

	// kvf_check must pass and hand its callback exactly the model's records.
	bool check()
	{
		t_.checks++;
		map got;
		bool twice = false;
		struct ctx {
			map *got;
			bool *twice;
		} c{&got, &twice};
		int r = kvf_check(
		        db_,
		        [](KVF_DATA k, KVF_DATA v, void *p) {
			        auto *c = (ctx *)p;
			        std::string ks((const char *)k.dptr, k.dsize);
			        if (c->got->count(ks) != 0) {
				        *c->twice = true;
			        }
			        (*c->got)[ks] = std::string((const char *)v.dptr, v.dsize);
			        return 0;
		        },
		        &c);
		note("check -> %d", r);
		if (r != 0) {
			t_.check_failures++;
			char b[96];
			snprintf(b, sizeof(b), "kvf_check failed (error %d)", (int)kvf_error(db_));
			fail_with(b);
			return false;
		}
		dup_ = twice;
		if (!same_records("check", got)) {
			return false;
		}
		std::string why;
		if (batch_check != nullptr && !batch_check(db_, &why)) {
			t_.check_failures++;
			fail_with(why.c_str());
			return false;
		}
		return true;
	}

	// ---- single-key calls, shared by steps and traversal callbacks ----

	// Where the database is when a call is made.
	enum class where { outside, walk, read_walk };

	bool do_fetch(const std::string &k)
	{
		t_.calls["fetch"]++;
		KVF_DATA v = kvf_fetch(db_, d(k));
		note("fetch %s -> %s", shown(k).c_str(), v.dptr ? "found" : "none");
		auto it = m_.find(k);
		if (it == m_.end()) {
			if (v.dptr != nullptr) {
				free(v.dptr);
				return differ("fetch %s found a value, model has none", shown(k).c_str());
			}
			return code_is("fetch of an absent key", KVF_ERR_NOEXIST);
		}
		if (v.dptr == nullptr) {
			return differ("fetch %s found nothing (error %d), model has %zu bytes", shown(k).c_str(),
			              (int)kvf_error(db_), it->second.size());
		}
		bool same = v.dsize == it->second.size() && memcmp(v.dptr, it->second.data(), v.dsize) == 0;
		free(v.dptr);
		if (!same) {
			return differ("fetch %s: %zu bytes differ from the model's %zu", shown(k).c_str(), v.dsize,
			              it->second.size());
		}
		return true;
	}

	bool do_exists(const std::string &k)
	{
		t_.calls["exists"]++;
		int r = kvf_exists(db_, d(k));
		note("exists %s -> %d", shown(k).c_str(), r);
		return result_is("exists", r, m_.count(k) ? 1 : 0);
	}

	bool do_parse(const std::string &k)
	{
		t_.calls["parse_record"]++;
		struct ctx {
			const std::string *want;
			bool same;
		} c{nullptr, false};
		auto it = m_.find(k);
		if (it != m_.end()) {
			c.want = &it->second;
		}
		int r = kvf_parse_record(
		        db_, d(k),
		        [](KVF_DATA, KVF_DATA v, void *p) {
			        auto *c = (ctx *)p;
			        c->same = c->want != nullptr && v.dsize == c->want->size() &&
			                  memcmp(v.dptr, c->want->data(), v.dsize) == 0;
			        return 7;
		        },
		        &c);
		note("parse_record %s -> %d", shown(k).c_str(), r);
		if (it == m_.end()) {
			return result_is("parse_record of an absent key", r, -1, KVF_ERR_NOEXIST);
		}
		if (!result_is("parse_record", r, 7)) {
			return false;
		}
		return c.same || differ("parse_record %s: the parser saw another value", shown(k).c_str());
	}

	// A store in any mode; false on a difference.
	bool do_store(const std::string &k, const std::string &v, int mode, where w)
	{
		t_.calls[std::string("store_") + mode_name(mode)]++;
		int r = kvf_store(db_, d(k), d(v), mode);
		note("store(%s) %s %zu bytes -> %d", mode_name(mode), shown(k).c_str(), v.size(), r);
		if (w == where::read_walk) {
			return result_is("store in a read-only traversal", r, -1, KVF_ERR_RDONLY);
		}
		bool have = m_.count(k) != 0;
		if (mode == KVF_STORE_INSERT && have) {
			return result_is("insert of an existing key", r, -1, KVF_ERR_EXISTS);
		}
		if (mode == KVF_STORE_MODIFY && !have) {
			return result_is("modify of an absent key", r, -1, KVF_ERR_NOEXIST);
		}
		if (!result_is("store", r, 0)) {
			return false;
		}
		set(k, v);
		return true;
	}

	bool do_delete(const std::string &k, where w)
	{
		t_.calls["delete"]++;
		int r = kvf_delete(db_, d(k));
		note("delete %s -> %d", shown(k).c_str(), r);
		if (w == where::read_walk) {
			return result_is("delete in a read-only traversal", r, -1, KVF_ERR_RDONLY);
		}
		if (m_.count(k) == 0) {
			return result_is("delete of an absent key", r, -1, KVF_ERR_NOEXIST);
		}
		if (!result_is("delete", r, 0)) {
			return false;
		}
		erase(k);
		return true;
	}

	bool do_append(const std::string &k, const std::string &v, where w)
	{
		t_.calls["append"]++;
		int r = kvf_append(db_, d(k), d(v));
		note("append %s %zu bytes -> %d", shown(k).c_str(), v.size(), r);
		if (w == where::read_walk) {
			return result_is("append in a read-only traversal", r, -1, KVF_ERR_RDONLY);
		}
		if (!result_is("append", r, 0)) {
			return false;
		}
		auto it = m_.find(k);
		set(k, it == m_.end() ? v : it->second + v);
		return true;
	}

	// kvf_trans_store / kvf_trans_delete: a transaction of their own, or a
	// nested level of the one open, which their failure spoils.
	bool do_trans(const std::string &k, const std::string &v, int mode, bool del, where w)
	{
		t_.calls[del ? "trans_delete" : "trans_store"]++;
		int r = del ? kvf_trans_delete(db_, d(k)) : kvf_trans_store(db_, d(k), d(v), mode);
		note("trans_%s %s -> %d", del ? "delete" : mode_name(mode), shown(k).c_str(), r);
		if (l_.internal || w == where::read_walk) {
			return result_is("transactional change", r, -1, KVF_ERR_EINVAL);
		}
		if (depth_ == 0 && w == where::walk) {
			return result_is("transactional change inside a traversal", r, -1, KVF_ERR_LOCK);
		}
		if (depth_ > 0 && !nesting_) {
			return result_is("transactional change inside a transaction", r, -1, KVF_ERR_NESTING);
		}
		bool have = m_.count(k) != 0;
		KVF_ERROR refused = KVF_SUCCESS;
		if (del && !have) {
			refused = KVF_ERR_NOEXIST;
		} else if (!del && mode == KVF_STORE_INSERT && have) {
			refused = KVF_ERR_EXISTS;
		} else if (!del && mode == KVF_STORE_MODIFY && !have) {
			refused = KVF_ERR_NOEXIST;
		}
		if (refused != KVF_SUCCESS) {
			// the change is cancelled: a nested level spoils the outer one
			if (depth_ > 0) {
				spoil(KVF_ERR_IO); // a cancelled nested level
			}
			return result_is("refused transactional change", r, -1, refused);
		}
		if (del) {
			erase(k);
		} else {
			set(k, v);
		}
		if (erred_) {
			// its nested commit meets the spoilt transaction
			return result_is("transactional change in a spoilt transaction", r, -1, spoil_code_);
		}
		return result_is("transactional change", r, 0);
	}

	void set(const std::string &k, const std::string &v)
	{
		m_[k] = v;
		if (walking_) {
			touched_.insert(k);
		}
	}
	void erase(const std::string &k)
	{
		m_.erase(k);
		if (walking_) {
			touched_.insert(k);
		}
	}

	// One call on a key, as a step does or a traversal callback.
	bool keyed_call(where w)
	{
		unsigned r = src_.pick(100);
		std::string k = w != where::outside && src_.chance(40) ? visiting_ : key();
		if (r < 30) {
			static const int modes[] = {KVF_STORE_REPLACE, KVF_STORE_INSERT, KVF_STORE_MODIFY};
			return do_store(k, value(), modes[src_.pick(3)], w);
		}
		if (r < 50) {
			return do_delete(k, w);
		}
		if (r < 60) {
			return do_append(k, value(), w);
		}
		if (r < 75) {
			return do_fetch(k);
		}
		if (r < 82) {
			return do_exists(k);
		}
		if (r < 88) {
			return do_parse(k);
		}
		if (r < 94) {
			static const int modes[] = {KVF_STORE_REPLACE, KVF_STORE_INSERT, KVF_STORE_MODIFY};
			return do_trans(k, value(), modes[src_.pick(3)], src_.chance(35), w);
		}
		if (w == where::outside) {
			return do_fetch(k);
		}
		// A traversal refuses what would take the whole database: a
		// transaction, and the repack that runs in one.
		if (depth_ == 0) {
			t_.calls["start_in_walk"]++;
			note("transaction_start in a traversal");
			if (!result_is("transaction start inside a traversal", kvf_transaction_start(db_), -1,
			               w == where::read_walk || l_.internal ? KVF_ERR_EINVAL : KVF_ERR_LOCK)) {
				return false;
			}
			t_.calls["repack_in_walk"]++;
			note("repack in a traversal");
			return result_is("repack inside a traversal", kvf_repack(db_), -1);
		}
		return do_exists(k);
	}

	// ---- traversals ----

	struct walk_state {
		runner *self;
		where w;
		unsigned visits = 0;
		unsigned stop_at = 0; // the visit whose callback returns 1, 0 = none
		bool bad = false;
	};

	static int walk_fn(kvf_context *, KVF_DATA k, KVF_DATA v, void *p)
	{
		auto *ws = (walk_state *)p;
		runner *self = ws->self;
		if (ws->bad) {
			return 1;
		}
		ws->visits++;
		std::string ks((const char *)k.dptr, k.dsize);
		std::string vs((const char *)v.dptr, v.dsize);
		self->note("  visit %s (%zu bytes)", shown(ks).c_str(), vs.size());
		auto it = self->m_.find(ks);
		if (!self->seen_.insert(ks).second) {
			ws->bad = !self->differ("traversal visited %s twice", shown(ks).c_str());
		} else if (it == self->m_.end()) {
			ws->bad = !self->differ("traversal visited %s, which the model has not", shown(ks).c_str());
		} else if (it->second != vs) {
			ws->bad = !self->differ("traversal gave %s with %zu bytes, model %zu", shown(ks).c_str(), vs.size(),
			                        it->second.size());
		}
		if (ws->bad) {
			return 1;
		}
		self->visiting_ = ks;
		if (self->src_.chance(45)) {
			for (unsigned n = 1 + self->src_.pick(2); n > 0; n--) {
				if (!self->keyed_call(ws->w)) {
					ws->bad = true;
					return 1;
				}
			}
		}
		return ws->visits == ws->stop_at ? 1 : 0;
	}

	// kvf_traverse (writable: the callback stores and deletes) or
	// kvf_traverse_read (the callback's writes are refused).
	bool traverse(bool read)
	{
		t_.calls[read ? "traverse_read" : "traverse"]++;
		walk_state ws{this, read ? where::read_walk : where::walk};
		if (src_.chance(15) && !m_.empty()) {
			ws.stop_at = 1 + src_.pick((unsigned)m_.size());
		}
		note("%s (stop at %u)", read ? "traverse_read" : "traverse", ws.stop_at);
		map before = m_;
		seen_.clear();
		touched_.clear();
		walking_ = true;
		int n = read ? kvf_traverse_read(db_, walk_fn, &ws) : kvf_traverse(db_, walk_fn, &ws);
		walking_ = false;
		note("%s -> %d", read ? "traverse_read" : "traverse", n);
		if (ws.bad) {
			return false;
		}
		if (n != (int)ws.visits) {
			return differ("traversal returned %d after %u visits", n, ws.visits);
		}
		if (ws.stop_at != 0 && ws.visits == ws.stop_at) {
			return true;
		}
		if (ws.stop_at != 0 && ws.visits > ws.stop_at) {
			return differ("traversal went on after its callback stopped it");
		}
		for (auto &[k, v] : before) {
			if (touched_.count(k) == 0 && seen_.count(k) == 0) {
				return differ("traversal never visited %s, which no callback touched", shown(k).c_str());
			}
		}
		return true;
	}

	// A traversal without a callback counts the records.
	bool count()
	{
		t_.calls["traverse_count"]++;
		bool read = src_.chance(50);
		int n = read ? kvf_traverse_read(db_, nullptr, nullptr) : kvf_traverse(db_, nullptr, nullptr);
		note("traverse%s(null) -> %d", read ? "_read" : "", n);
		return result_is("traversal without a callback", n, (int)m_.size());
	}

	// kvf_firstkey / kvf_nextkey, deleting the key it stands on or storing
	// others now and then; it runs to the end, which drops its record lock.
	bool iterate()
	{
		t_.calls["firstkey_nextkey"]++;
		map before = m_;
		std::set<std::string> got, changed;
		note("firstkey");
		KVF_DATA k = kvf_firstkey(db_);
		while (k.dptr != nullptr) {
			std::string ks((const char *)k.dptr, k.dsize);
			note("  key %s", shown(ks).c_str());
			if (!got.insert(ks).second) {
				free(k.dptr);
				return differ("key iteration gave %s twice", shown(ks).c_str());
			}
			if (m_.count(ks) == 0) {
				free(k.dptr);
				return differ("key iteration gave %s, which the model has not", shown(ks).c_str());
			}
			if (got.size() > before.size() + changed.size() + 1) {
				free(k.dptr);
				return differ("key iteration does not end");
			}
			unsigned r = src_.pick(100);
			bool ok = true;
			if (r < 20) {
				changed.insert(ks);
				ok = do_delete(ks, where::outside);
			} else if (r < 30) {
				std::string o = key();
				changed.insert(o);
				ok = do_store(o, value(), KVF_STORE_REPLACE, where::outside);
			}
			if (!ok) {
				free(k.dptr);
				return false;
			}
			KVF_DATA next = kvf_nextkey(db_, k);
			free(k.dptr);
			k = next;
		}
		for (auto &[ks, v] : before) {
			if (changed.count(ks) == 0 && got.count(ks) == 0) {
				return differ("key iteration never gave %s", shown(ks).c_str());
			}
		}
		return true;
	}

	// ---- transactions ----

	bool start()
	{
		t_.calls["transaction_start"]++;
		bool nonblock = src_.chance(30);
		int r = nonblock ? kvf_transaction_start_nonblock(db_) : kvf_transaction_start(db_);
		note("transaction_start%s (depth %d) -> %d", nonblock ? "_nonblock" : "", depth_, r);
		if (l_.internal) {
			return result_is("transaction start on an internal database", r, -1, KVF_ERR_EINVAL);
		}
		if (depth_ > 0 && !nesting_) {
			return result_is("nested transaction start", r, -1, KVF_ERR_NESTING);
		}
		if (!result_is("transaction start", r, 0)) {
			return false;
		}
		if (depth_++ == 0) {
			snapshot_ = m_;
			erred_ = false;
		}
		return true;
	}

	bool commit()
	{
		t_.calls["transaction_commit"]++;
		int r = kvf_transaction_commit(db_);
		note("transaction_commit (depth %d%s) -> %d", depth_, erred_ ? ", spoilt" : "", r);
		if (depth_ == 0) {
			return result_is("commit without a transaction", r, -1, KVF_ERR_EINVAL);
		}
		if (erred_) {
			if (--depth_ == 0) {
				m_ = snapshot_;
				erred_ = false;
			}
			return result_is("commit of a spoilt transaction", r, -1, spoil_code_);
		}
		depth_--;
		return result_is("commit", r, 0);
	}

	bool cancel()
	{
		t_.calls["transaction_cancel"]++;
		int r = kvf_transaction_cancel(db_);
		note("transaction_cancel (depth %d) -> %d", depth_, r);
		if (depth_ == 0) {
			return result_is("cancel without a transaction", r, -1, KVF_ERR_EINVAL);
		}
		if (--depth_ == 0) {
			m_ = snapshot_;
			erred_ = false;
		} else {
			spoil(KVF_ERR_IO);
		}
		return result_is("cancel", r, 0);
	}

	// An outermost transaction with a change in it, prepared: then
	// committed, cancelled, or written to, which is refused and spoils it.
	bool prepared()
	{
		t_.calls["transaction_prepare"]++;
		std::string k = "prepared-" + std::to_string(++serial_);
		if (!do_store(k, value(), KVF_STORE_INSERT, where::outside)) {
			return false;
		}
		int r = kvf_transaction_prepare_commit(db_);
		note("transaction_prepare_commit -> %d", r);
		if (!result_is("prepare", r, 0)) {
			return false;
		}
		unsigned c = src_.pick(3);
		if (c == 0) {
			return commit();
		}
		if (c == 1) {
			return cancel();
		}
		std::string late = "late-" + std::to_string(++serial_);
		r = kvf_store(db_, d(late), d(late), KVF_STORE_INSERT);
		note("store after prepare -> %d", r);
		if (!result_is("store in a prepared transaction", r, -1, KVF_ERR_EINVAL)) {
			return false;
		}
		spoil(KVF_ERR_EINVAL);
		return commit();
	}

	bool repack()
	{
		t_.calls["repack"]++;
		int r = kvf_repack(db_);
		note("repack (depth %d) -> %d", depth_, r);
		if (l_.internal) {
			return result_is("repack of an internal database", r, -1);
		}
		if (depth_ > 0 && !nesting_) {
			return result_is("repack inside a transaction", r, -1, KVF_ERR_NESTING);
		}
		if (erred_ && depth_ > 0) {
			return result_is("repack inside a spoilt transaction", r, -1, spoil_code_);
		}
		return result_is("repack", r, 0);
	}

	bool wipe()
	{
		t_.calls["wipe_all"]++;
		int r = kvf_wipe_all(db_);
		note("wipe_all -> %d", r);
		if (!result_is("wipe", r, 0)) {
			return false;
		}
		m_.clear();
		return true;
	}

	// Reads under the read lock of every record, which refuses any write
	// through the handle until it is let go; inside a transaction the lock
	// itself is refused.
	bool locked_reads()
	{
		t_.calls["lockall_read"]++;
		int r = kvf_lockall_read(db_);
		note("lockall_read (depth %d) -> %d", depth_, r);
		if (depth_ > 0) {
			return result_is("read lock of every record in a transaction", r, -1, KVF_ERR_LOCK);
		}
		if (!result_is("read lock of every record", r, 0)) {
			return false;
		}
		bool ok = true;
		for (unsigned n = 2 + src_.pick(8); ok && n > 0; n--) {
			std::string k = key();
			unsigned c = src_.pick(10);
			if (c < 5) {
				ok = do_fetch(k);
			} else if (c < 7) {
				ok = do_exists(k);
			} else if (c < 9) {
				ok = do_parse(k);
			} else {
				int w = kvf_store(db_, d(k), d(k), KVF_STORE_REPLACE);
				note("store %s under the read lock -> %d", shown(k).c_str(), w);
				ok = result_is("store under the read lock of every record", w, -1, KVF_ERR_LOCK);
			}
		}
		if (ok && src_.chance(30)) {
			ok = same_records("read traversal under the read lock", traversed(true));
		}
		int u = kvf_unlockall_read(db_);
		note("unlockall_read -> %d", u);
		return result_is("read unlock of every record", u, 0) && ok;
	}

	// Nesting may be allowed or refused on an open database.
	bool toggle_nesting()
	{
		t_.calls["set_nesting"]++;
		nesting_ = src_.chance(60);
		kvf_add_flags(db_, nesting_ ? KVF_ALLOW_NESTING : KVF_DISALLOW_NESTING);
		note("nesting %s", nesting_ ? "allowed" : "refused");
		int f = kvf_get_flags(db_);
		if (((f & KVF_ALLOW_NESTING) != 0) != nesting_ || ((f & KVF_DISALLOW_NESTING) != 0) == nesting_) {
			return differ("nesting flags 0x%x after the change", f);
		}
		return true;
	}

	bool step()
	{
		unsigned r = src_.pick(1000);
		if (r < 600) {
			return keyed_call(where::outside);
		}
		if (r < 660) {
			return traverse(false);
		}
		if (r < 690) {
			return traverse(true);
		}
		if (r < 700) {
			return count();
		}
		if (r < 720) {
			return iterate();
		}
		if (r < 790) {
			return start();
		}
		if (r < 850) {
			return commit();
		}
		if (r < 880) {
			return cancel();
		}
		if (r < 900) {
			if (depth_ == 1 && !erred_) {
				return prepared();
			}
			return start();
		}
		if (r < 920) {
			return repack();
		}
		if (r < 930) {
			return wipe();
		}
		if (r < 970) {
			return reopen();
		}
		if (r < 985) {
			return toggle_nesting();
		}
		if (r < 993) {
			return locked_reads();
		}
		return check();
	}

	std::string path_;
	layout l_;
	source &src_;
	kvf_context *db_ = nullptr;
	kvf_logging_context log_{logged, this};
	tally t_;
	std::string failure_;
	std::deque<std::string> trail_;

	map m_;                 // what the database holds, as seen by this handle
	map snapshot_;          // what it held when the outermost transaction began
	int depth_ = 0;         // open transaction levels
	bool erred_ = false;    // a nested level was cancelled or failed: the commit will fail
	KVF_ERROR spoil_code_ = KVF_ERR_IO; // with the first failure's code

	void spoil(KVF_ERROR code)
	{
		if (!erred_) {
			erred_ = true;
			spoil_code_ = code;
		}
	}
	bool nesting_ = true;   // KVF_ALLOW_NESTING in force
	unsigned serial_ = 0;

	// the running traversal
	bool walking_ = false;
	std::string visiting_;
	std::set<std::string> seen_;
	std::set<std::string> touched_;
	map collected_;
	bool dup_ = false;
};

} // namespace kvfmodel
