// Power cuts and kills, simulated: a workload of transactions runs on a
// database while every write, size change and flush of its descriptor is
// logged (the engine's system-call test point), with a marker where each
// transaction begins and where it returns. From the log, images of the
// file are rebuilt as a disk may have kept it:
//
// - power model: for every window between two flushes, the bytes as of the
//   window's opening flush plus a subset of the window's writes and size
//   changes: none, each prefix, each alone, all but one, and each write
//   torn at its first 512-byte sector boundary (its head alone, its tail
//   alone, after the writes before it);
// - kill model: every prefix of the whole log (a killed process loses
//   nothing it wrote).
//
// Each image is opened (recovery runs), must pass kvf_check, is read whole
// and compared with the committed states: a transaction that returned
// before the window's closing flush (the kill model: before the image's
// last write) is there; one not yet begun is not; one under way is there
// whole or not at all. One more transaction must then commit.
//
// Shared by the unit test (a seeded generator) and the fuzz target (the
// input picks); it uses no test framework.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <korvi/kvf.h>

#include "db/kvf/internal.h"

namespace kvfpower {

// The file layouts transactions run in (the model test's, less the
// internal ones, which have no transactions).
struct layout {
	int hash_size;
	bool swapped;
	bool jenkins;
	bool keep_dead;

	int flags() const
	{
		return (swapped ? KVF_BYTE_SWAPPED : 0) | (jenkins ? KVF_INCOMPATIBLE_HASH : 0) |
		       (keep_dead ? KVF_KEEP_DEAD : 0) | KVF_ALLOW_NESTING;
	}
	std::string name() const
	{
		char b[64];
		snprintf(b, sizeof(b), "h%d_%s_%s_dead%d", hash_size, swapped ? "swapped" : "host",
		         jenkins ? "jenkins" : "old", keep_dead ? 5 : 0);
		return b;
	}
};

inline std::vector<layout> all_layouts()
{
	std::vector<layout> v;
	for (int h : {1, 7, 131, 10007}) {
		for (int sw = 0; sw < 2; sw++) {
			for (int j = 0; j < 2; j++) {
				for (int kd = 0; kd < 2; kd++) {
					v.push_back({h, sw != 0, j != 0, kd != 0});
				}
			}
		}
	}
	return v;
}

class runner;
using state = std::map<std::string, std::string>;

// How a round of a workload ends.
enum class ending {
	commit,  // the transaction commits
	refused, // its commit must fail (a nested level was cancelled)
	cancel,  // it is cancelled (also after a prepare)
	own,     // it ran outside a transaction, as one of its own
};

// A workload: its rounds, one transaction each, change the database and
// next (the records it must hold after the round) alike. The one list of
// them: the unit test and the fuzz target run every entry of workloads().
struct workload {
	const char *name;
	// the round runs outside a transaction (its one call is a transaction
	// of its own)
	bool outside;
	// rounds in the unit test: the large workloads' images cost the most
	int rounds;
	// false when a call failed
	bool (*round)(runner &r, kvf_context *db, state &next, ending &how);
	// records stored before the log begins (none when null), called in a
	// transaction that it may commit and begin again; false when a call
	// failed
	bool (*setup)(runner &r, kvf_context *db, state &next) = nullptr;
};

inline const std::vector<workload> &workloads();

// A small generator: the same seed, the same run.
struct rng {
	uint64_t s;
	explicit rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ULL + 1) {}
	uint64_t next()
	{
		uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
		return z ^ (z >> 31);
	}
	unsigned pick(unsigned n) { return (unsigned)(next() % n); }
};

// One entry of the log.
struct op {
	enum kind {
		write,
		resize,
		flush,
		begin,
		end
	} k;
	off_t off = 0;    // write: where; resize: the new length
	std::string data; // write: the bytes
	bool ok = false;  // end: the transaction committed (its state is the next)
};

struct counts {
	unsigned long images = 0, distinct = 0, failures = 0;
};

struct result {
	counts power, kill;
	unsigned commits = 0;
	std::vector<std::string> failures; // the first few, described
	bool setup_failed = false;
	std::string setup_error;
};

namespace detail {

// The log the engine's watch hook appends to, and the descriptor it
// watches: process-wide, as the hook is, and one runner's at a time,
// set around its own calls.
inline std::vector<op> *log_ops = nullptr;
inline int log_fd = -1;

inline void watch(int fd, korvi::kvf::sys_call call, off_t off, const struct iovec *v, int n, ssize_t done)
{
	if (log_ops == nullptr || fd != log_fd) {
		return;
	}
	switch (call) {
	case korvi::kvf::sys_call::write: {
		if (done <= 0) {
			return;
		}
		op o;
		o.k = op::write;
		o.off = off;
		size_t left = (size_t)done;
		for (int i = 0; i < n && left > 0; i++) {
			size_t l = v[i].iov_len < left ? v[i].iov_len : left;
			o.data.append((const char *)v[i].iov_base, l);
			left -= l;
		}
		log_ops->push_back(std::move(o));
		break;
	}
	case korvi::kvf::sys_call::resize:
		if (done == 0) {
			op o;
			o.k = op::resize;
			o.off = off;
			log_ops->push_back(std::move(o));
		}
		break;
	case korvi::kvf::sys_call::sync:
		if (done == 0) {
			op o;
			o.k = op::flush;
			log_ops->push_back(std::move(o));
		}
		break;
	default:
		break;
	}
}

// Flushes are noted, not waited for: the images are built from the log.
inline korvi::kvf::io_verdict no_wait(int, korvi::kvf::sys_call call, size_t)
{
	korvi::kvf::io_verdict v;
	v.skip = call == korvi::kvf::sys_call::sync;
	return v;
}

inline void apply(std::string &img, const op &o)
{
	if (o.k == op::write) {
		if (img.size() < (size_t)o.off + o.data.size()) {
			img.resize((size_t)o.off + o.data.size(), '\0');
		}
		memcpy(&img[(size_t)o.off], o.data.data(), o.data.size());
	} else if (o.k == op::resize) {
		img.resize((size_t)o.off, '\0');
	}
}

inline void quiet(kvf_context *, enum kvf_debug_level level, const char *fmt, ...)
{
	// KVF_POWER_TRACE=1 shows the engine's messages (what a failure was)
	static const bool trace = getenv("KVF_POWER_TRACE") != nullptr;
	if (trace && level <= KVF_DEBUG_WARNING) {
		va_list ap;
		va_start(ap, fmt);
		vfprintf(stderr, fmt, ap);
		va_end(ap);
	}
}

} // namespace detail

inline KVF_DATA d(const std::string &s)
{
	return KVF_DATA{(unsigned char *)s.data(), s.size()};
}

// One workload in one layout: runs it, then checks every image.
class runner {
public:
	runner(std::string dir, layout l, const workload &w, uint64_t seed, int rounds)
	    : dir_(std::move(dir)), l_(l), w_(w), rng_(seed), rounds_(rounds)
	{}

	result run()
	{
		result r;
		std::string path = dir_ + "/work.kvf";
		unlink(path.c_str());
		unlink((path + "_AL").c_str());
		const char *nf = getenv("KVF_NO_FSYNC");
		std::string saved = nf ? nf : "";
		unsetenv("KVF_NO_FSYNC"); // the flushes are what is modelled
		// flushes are noted, not waited for, here and in the images' opens
		korvi::kvf::set_io_fault_hook(detail::no_wait);
		std::vector<op> log;
		std::string base;
		std::vector<state> states;
		bool ok = record(path, log, base, states, r);
		if (nf != nullptr) {
			setenv("KVF_NO_FSYNC", saved.c_str(), 1);
		}
		unlink(path.c_str());
		unlink((path + "_AL").c_str());
		if (!ok) {
			korvi::kvf::set_io_fault_hook(nullptr);
			r.setup_failed = true;
			return r;
		}
		check_images(log, base, states, r);
		korvi::kvf::set_io_fault_hook(nullptr);
		return r;
	}

	// For the workloads' rounds.
	unsigned pick(unsigned n) { return rng_.pick(n); }
	// The round under way, from 0.
	int round() const { return round_; }
	std::string key(unsigned i) const { return "key" + std::to_string(i); }
	// A key not used before.
	std::string fresh_key() { return key(next_key_++); }
	std::string value(size_t len, char c)
	{
		std::string v(len, c);
		if (len > 0) {
			v[0] = (char)('a' + rng_.pick(26));
		}
		return v;
	}
	// A key present in s, picked at random; empty when none.
	std::string some_key(const state &s)
	{
		if (s.empty()) {
			return "";
		}
		auto it = s.begin();
		std::advance(it, rng_.pick((unsigned)s.size()));
		return it->first;
	}
	// Stores into next (and the database); false when the call failed.
	bool put(kvf_context *db, state &next, const std::string &k, const std::string &v)
	{
		if (kvf_store(db, d(k), d(v), KVF_STORE_REPLACE) != 0) {
			return false;
		}
		next[k] = v;
		return true;
	}

private:
	std::string dir_;
	layout l_;
	const workload &w_;
	rng rng_;
	int rounds_;
	unsigned next_key_ = 0;
	int round_ = 0;

	// The workload's transactions, logged; states[i] is the file's records
	// after the i-th transaction that committed (states[0]: before any).
	bool record(const std::string &path, std::vector<op> &log, std::string &base, std::vector<state> &states,
	            result &r)
	{
		kvf_logging_context lc = {detail::quiet, nullptr};
		kvf_context *db =
		        kvf_open_ex(path.c_str(), l_.hash_size, l_.flags(), O_RDWR | O_CREAT, 0600, &lc, nullptr);
		if (db == nullptr) {
			r.setup_error = std::string("open: ") + strerror(errno);
			return false;
		}
		state cur;
		// Some records to begin with, in a transaction of their own.
		if (kvf_transaction_start(db) != 0) {
			r.setup_error = "first transaction";
			kvf_close(db);
			return false;
		}
		for (unsigned i = 0; i < 12; i++) {
			std::string v = value(20 + rng_.pick(60), (char)('A' + i % 26));
			if (kvf_store(db, d(key(i)), d(v), KVF_STORE_REPLACE) != 0) {
				r.setup_error = "first stores";
				kvf_close(db);
				return false;
			}
			cur[key(i)] = v;
		}
		if (kvf_transaction_commit(db) != 0) {
			r.setup_error = "first commit";
			kvf_close(db);
			return false;
		}
		next_key_ = 12;
		round_ = 0;
		// The workload's own records to begin with, where it has them: not
		// logged, as the growth of the file for them is no part of what
		// the workload is about.
		if (w_.setup != nullptr && (kvf_transaction_start(db) != 0 || !w_.setup(*this, db, cur) ||
		                            kvf_transaction_commit(db) != 0)) {
			r.setup_error = std::string("the workload's first records: ") + kvf_errorstr(db);
			kvf_close(db);
			return false;
		}
		states.push_back(cur);
		// The durable file to begin with: what it holds now.
		{
			int fd = kvf_fd(db);
			off_t len = lseek(fd, 0, SEEK_END);
			base.resize((size_t)len);
			if (pread(fd, &base[0], (size_t)len, 0) != len) {
				r.setup_error = "reading the file";
				kvf_close(db);
				return false;
			}
		}
		detail::log_fd = kvf_fd(db);
		detail::log_ops = &log;
		korvi::kvf::set_io_watch_hook(detail::watch);
		bool fine = true;
		for (; fine && round_ < rounds_; round_++) {
			fine = one_round(db, log, cur, states, r);
		}
		korvi::kvf::set_io_watch_hook(nullptr);
		detail::log_ops = nullptr;
		detail::log_fd = -1;
		kvf_close(db);
		return fine;
	}

	void mark(std::vector<op> &log, op::kind k, bool ok = false)
	{
		op o;
		o.k = k;
		o.ok = ok;
		log.push_back(std::move(o));
	}

	bool fail(result &r, const std::string &what)
	{
		r.setup_error = what;
		return false;
	}

	// One round of the workload: its transaction, begun, run and ended as
	// the workload says.
	bool one_round(kvf_context *db, std::vector<op> &log, state &cur, std::vector<state> &states, result &r)
	{
		state next = cur;
		ending how = w_.outside ? ending::own : ending::commit;
		mark(log, op::begin);
		if (!w_.outside && kvf_transaction_start(db) != 0) {
			return fail(r, "transaction start");
		}
		if (!w_.round(*this, db, next, how)) {
			if (!w_.outside) {
				kvf_transaction_cancel(db);
			}
			return fail(r, std::string("a call of the workload failed: ") + kvf_errorstr(db));
		}
		int ret = 0;
		switch (how) {
		case ending::commit:
			ret = kvf_transaction_commit(db);
			if (ret != 0) {
				return fail(r, std::string("commit failed: ") + kvf_errorstr(db));
			}
			break;
		case ending::refused:
			if (kvf_transaction_commit(db) == 0) {
				return fail(r, "a commit after a nested cancel succeeded");
			}
			ret = -1;
			break;
		case ending::cancel:
			if (kvf_transaction_cancel(db) != 0) {
				return fail(r, std::string("cancel failed: ") + kvf_errorstr(db));
			}
			ret = -1;
			break;
		case ending::own:
			break;
		}
		mark(log, op::end, ret == 0);
		if (ret == 0) {
			cur = next;
			states.push_back(cur);
			r.commits++;
		}
		return true;
	}

	// ---- the images ----

	struct expect {
		size_t lo, hi; // the states allowed: states[lo] .. states[hi]
	};

	static int collect(kvf_context *, KVF_DATA k, KVF_DATA v, void *p)
	{
		auto *s = (state *)p;
		std::string key((const char *)k.dptr, k.dsize);
		if (s->count(key)) {
			(*s)[key + "\x01twice"] = "";
		}
		(*s)[key] = std::string((const char *)v.dptr, v.dsize);
		return 0;
	}

	// Opens the image, checks it, reads it and commits once more; empty
	// when all is well, else what went wrong.
	std::string verify(const std::string &img, const std::vector<state> &states, expect e)
	{
		std::string path = dir_ + "/image.kvf";
		// written over the last image, not made anew: a truncate to nothing
		// costs more than the whole image
		int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
		if (fd < 0 || pwrite(fd, img.data(), img.size(), 0) != (ssize_t)img.size() ||
		    ftruncate(fd, (off_t)img.size()) != 0) {
			if (fd >= 0) {
				close(fd);
			}
			return "cannot write the image";
		}
		close(fd);
		kvf_logging_context lc = {detail::quiet, nullptr};
		kvf_context *db = kvf_open_ex(path.c_str(), 0, l_.flags() & ~(KVF_BYTE_SWAPPED | KVF_INCOMPATIBLE_HASH),
		                              O_RDWR, 0600, &lc, nullptr);
		if (db == nullptr) {
			return std::string("open failed: ") + strerror(errno);
		}
		std::string why;
		state got;
		if (kvf_check(db, nullptr, nullptr) != 0) {
			why = std::string("kvf_check failed: ") + kvf_errorstr(db);
		} else if (kvf_traverse_read(db, collect, &got) < 0) {
			why = std::string("traverse failed: ") + kvf_errorstr(db);
		} else {
			size_t match = SIZE_MAX;
			for (size_t i = e.lo; i <= e.hi && i < states.size(); i++) {
				if (states[i] == got) {
					match = i;
					break;
				}
			}
			if (match == SIZE_MAX) {
				why = "records match no allowed state (" + std::to_string(got.size()) +
				      " records; allowed states " + std::to_string(e.lo) + ".." + std::to_string(e.hi) +
				      ")";
				for (size_t i = 0; i < states.size(); i++) {
					if (states[i] == got) {
						why += ", they are state " + std::to_string(i);
					}
				}
			}
		}
		if (why.empty()) {
			std::string k = "after-the-cut", v = "one more";
			if (kvf_transaction_start(db) != 0 || kvf_store(db, d(k), d(v), KVF_STORE_REPLACE) != 0 ||
			    kvf_transaction_commit(db) != 0) {
				why = std::string("the next transaction failed: ") + kvf_errorstr(db);
			} else if (kvf_check(db, nullptr, nullptr) != 0) {
				why = std::string("kvf_check after the next transaction failed: ") + kvf_errorstr(db);
			}
		}
		kvf_close(db);
		return why;
	}

	void check_images(const std::vector<op> &log, const std::string &base, const std::vector<state> &states,
	                  result &r)
	{
		// Per log position: the transactions that returned with success
		// before it, and whether one is under way there.
		std::vector<size_t> done(log.size() + 1, 0);
		std::vector<bool> busy(log.size() + 1, false);
		{
			size_t n = 0;
			bool b = false;
			for (size_t i = 0; i < log.size(); i++) {
				done[i] = n;
				busy[i] = b;
				if (log[i].k == op::begin) {
					b = true;
				} else if (log[i].k == op::end) {
					b = false;
					n += log[i].ok ? 1 : 0;
				}
			}
			done[log.size()] = n;
			busy[log.size()] = b;
		}
		// The state a transaction under way at position p would make when
		// it commits: the next one, if it does.
		auto allowed = [&](size_t p) {
			expect e{done[p], done[p]};
			if (busy[p]) {
				for (size_t i = p; i < log.size(); i++) {
					if (log[i].k == op::end) {
						if (log[i].ok) {
							e.hi = done[p] + 1;
						}
						break;
					}
				}
			}
			return e;
		};
		std::set<std::string> seen;
		auto try_image = [&](counts &c, const char *model, const std::string &img, expect e,
		                     const std::string &what) {
			c.images++;
			std::string key = std::to_string(e.lo) + ":" + std::to_string(e.hi) + ":" + model + ":";
			key += std::to_string(std::hash<std::string>()(img)) + ":" + std::to_string(img.size());
			if (!seen.insert(key).second) {
				return;
			}
			c.distinct++;
			std::string why = verify(img, states, e);
			if (!why.empty()) {
				if (const char *keep = getenv("KVF_POWER_KEEP")) {
					// the image as it was before its open, to look at
					std::string p = std::string(keep) + "/" + std::to_string(c.failures) + ".kvf";
					int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
					if (fd >= 0) {
						(void)!write(fd, img.data(), img.size());
						close(fd);
					}
				}
				c.failures++;
				if (r.failures.size() < 8) {
					r.failures.push_back(std::string(model) + " " + what + ": " + why);
				}
			}
		};
		// kill model: every prefix
		{
			std::string img = base;
			try_image(r.kill, "kill", img, allowed(0), "before any write");
			for (size_t i = 0; i < log.size(); i++) {
				if (log[i].k != op::write && log[i].k != op::resize) {
					continue;
				}
				detail::apply(img, log[i]);
				// the image holds writes up to i; a transaction that
				// returned before the next write is there
				size_t p = i + 1;
				while (p < log.size() && log[p].k != op::write && log[p].k != op::resize) {
					p++;
				}
				try_image(r.kill, "kill", img, allowed(p), "after write " + std::to_string(i));
			}
		}
		// power model: the windows between flushes
		std::string durable = base;
		size_t open_at = 0;
		while (open_at <= log.size()) {
			size_t close_at = open_at;
			while (close_at < log.size() && log[close_at].k != op::flush) {
				close_at++;
			}
			std::vector<size_t> w;
			for (size_t i = open_at; i < close_at; i++) {
				if (log[i].k == op::write || log[i].k == op::resize) {
					w.push_back(i);
				}
			}
			expect e = allowed(close_at);
			std::string where = "window " + std::to_string(open_at) + ".." + std::to_string(close_at);
			auto with = [&](const std::function<bool(size_t)> &keep) {
				std::string img = durable;
				for (size_t j = 0; j < w.size(); j++) {
					if (keep(j)) {
						detail::apply(img, log[w[j]]);
					}
				}
				return img;
			};
			try_image(r.power, "power", durable, e, where + ", none");
			for (size_t n = 1; n <= w.size(); n++) {
				try_image(r.power, "power", with([&](size_t j) { return j < n; }), e,
				          where + ", prefix " + std::to_string(n));
			}
			for (size_t n = 0; w.size() > 1 && n < w.size(); n++) {
				try_image(r.power, "power", with([&](size_t j) { return j == n; }), e,
				          where + ", only " + std::to_string(n));
				try_image(r.power, "power", with([&](size_t j) { return j != n; }), e,
				          where + ", all but " + std::to_string(n));
			}
			for (size_t n = 0; n < w.size(); n++) {
				const op &o = log[w[n]];
				if (o.k != op::write) {
					continue;
				}
				size_t cut = ((size_t)o.off / 512 + 1) * 512 - (size_t)o.off;
				if (cut >= o.data.size()) {
					continue;
				}
				std::string img = with([&](size_t j) { return j < n; });
				op head = o, tail = o;
				head.data.resize(cut);
				tail.off = o.off + (off_t)cut;
				tail.data = o.data.substr(cut);
				std::string a = img, b = img;
				detail::apply(a, head);
				detail::apply(b, tail);
				std::string at = " (" + std::to_string(o.data.size()) + " bytes at " +
				                 std::to_string(o.off) + ")";
				try_image(r.power, "power", a, e,
				          where + ", write " + std::to_string(n) + at + " torn, head kept");
				try_image(r.power, "power", b, e,
				          where + ", write " + std::to_string(n) + at + " torn, tail kept");
			}
			for (size_t i : w) {
				detail::apply(durable, log[i]);
			}
			open_at = close_at + 1;
		}
	}
};

namespace workloads_detail {

using R = runner;

inline bool growth(R &r, kvf_context *db, state &next, ending &)
{
	bool ok = true;
	for (unsigned n = 2 + r.pick(6); ok && n > 0; n--) {
		ok = r.put(db, next, r.fresh_key(), r.value(20 + r.pick(100), 'g'));
	}
	return ok;
}

inline bool same_size(R &r, kvf_context *db, state &next, ending &)
{
	bool ok = true;
	for (unsigned n = 1 + r.pick(4); ok && n > 0; n--) {
		std::string k = r.some_key(next);
		ok = r.put(db, next, k, r.value(next[k].size(), 's'));
	}
	return ok;
}

inline bool larger(R &r, kvf_context *db, state &next, ending &)
{
	bool ok = true;
	for (unsigned n = 1 + r.pick(3); ok && n > 0; n--) {
		std::string k = r.some_key(next);
		ok = r.put(db, next, k, r.value(next[k].size() + 40 + r.pick(200), 'l'));
	}
	return ok;
}

inline bool nested(R &r, kvf_context *db, state &next, ending &how)
{
	bool ok = r.put(db, next, r.fresh_key(), r.value(30, 'n'));
	// an inner level committed, then maybe one cancelled, which spoils the
	// whole transaction
	ok = ok && kvf_transaction_start(db) == 0;
	ok = ok && r.put(db, next, r.some_key(next), r.value(50, 'i'));
	ok = ok && kvf_transaction_commit(db) == 0;
	if (ok && r.pick(2) == 0) {
		ok = kvf_transaction_start(db) == 0 && r.put(db, next, r.fresh_key(), r.value(40, 'c')) &&
		     kvf_transaction_cancel(db) == 0;
		how = ending::refused;
	}
	return ok;
}

inline bool prepare_commit(R &r, kvf_context *db, state &next, ending &)
{
	bool ok = true;
	for (unsigned n = 1 + r.pick(4); ok && n > 0; n--) {
		ok = r.put(db, next, r.pick(2) ? r.fresh_key() : r.some_key(next), r.value(20 + r.pick(300), 'p'));
	}
	return ok && kvf_transaction_prepare_commit(db) == 0;
}

inline bool grown_prepare_cancel(R &r, kvf_context *db, state &next, ending &how)
{
	if (r.pick(3) == 0) {
		// now and then one that commits, so the file changes between cancels
		return r.put(db, next, r.fresh_key(), r.value(100 + r.pick(2000), 'q'));
	}
	bool ok = true;
	for (unsigned n = 1 + r.pick(3); ok && n > 0; n--) {
		ok = r.put(db, next, r.fresh_key(), r.value(2000 + r.pick(6000), 'x'));
	}
	how = ending::cancel;
	return ok && kvf_transaction_prepare_commit(db) == 0;
}

inline bool area_moves(R &r, kvf_context *db, state &next, ending &)
{
	// values larger each time: the recovery data outgrows its area
	bool ok = true;
	for (unsigned n = 1 + r.pick(2); ok && n > 0; n--) {
		std::string k = r.some_key(next);
		// (up to 96 KiB: the area has moved many times by then)
		size_t len = next[k].size() * 2 + 3000 + r.pick(3000);
		ok = r.put(db, next, k, r.value(len < 98304 ? len : 98304 - r.pick(4096), 'm'));
	}
	return ok;
}

inline bool deletes(R &r, kvf_context *db, state &next, ending &)
{
	bool ok = true;
	for (unsigned n = 1 + r.pick(3); ok && n > 0 && !next.empty(); n--) {
		std::string k = r.some_key(next);
		ok = kvf_delete(db, d(k)) == 0;
		next.erase(k);
	}
	if (ok && r.pick(2) == 0) {
		ok = r.put(db, next, r.fresh_key(), r.value(20 + r.pick(80), 'd'));
	}
	return ok;
}

// the transactional store and delete, each its own transaction
inline bool trans_store(R &r, kvf_context *db, state &next, ending &)
{
	if (r.pick(2) == 0 && !next.empty()) {
		std::string k = r.some_key(next);
		next.erase(k);
		return kvf_trans_delete(db, d(k)) == 0;
	}
	std::string k = r.pick(3) == 0 && !next.empty() ? r.some_key(next) : r.fresh_key();
	std::string v = r.value(10 + r.pick(200), 't');
	next[k] = v;
	return kvf_trans_store(db, d(k), d(v), KVF_STORE_REPLACE) == 0;
}

inline bool empty(R &r, kvf_context *db, state &next, ending &)
{
	if (r.pick(2) == 0) {
		KVF_DATA got = kvf_fetch(db, d(r.some_key(next)));
		free(got.dptr);
	}
	return true;
}

// The workloads below write recovery areas too large for one write (more
// pieces than a gathering write takes): a power cut may keep a later
// write of the area without its first.

// Records of the given size range (KiB) stored anew.
inline bool some_records(R &r, kvf_context *db, state &next, int count, unsigned lo, unsigned hi)
{
	bool ok = true;
	for (int n = 0; ok && n < count; n++) {
		ok = r.put(db, next, r.fresh_key(), r.value((lo + r.pick(hi - lo)) * 1024, 'S'));
	}
	return ok;
}

// Every record of at least min bytes (at most count of them) rewritten in
// place: a value of the same size.
inline bool rewrite(R &r, kvf_context *db, state &next, size_t min, int count)
{
	bool ok = true;
	for (auto &kv : next) {
		if (ok && count > 0 && kv.second.size() >= min) {
			ok = r.put(db, next, kv.first, r.value(kv.second.size(), 'R'));
			count--;
		}
	}
	return ok;
}

// Values of 200-700 KiB rewritten in place: at least two, and enough that
// their old bytes outgrow the recovery area as it is after their stores
// (the first commit of a large hash table makes it some 800 KiB, and a
// store may grow it): each commits on its own until they do.
inline bool large_values_setup(R &r, kvf_context *db, state &next)
{
	size_t total = 0;
	for (int n = 0;; n++) {
		kvf_off_t at = 0;
		kvf_record area;
		memset(&area, 0, sizeof(area));
		if (kvf_recovery_area(db, nullptr, &at, &area) < 0) {
			return false;
		}
		if (n >= 2 && total > (size_t)area.rec_len) {
			return true;
		}
		std::string v = r.value((200 + r.pick(500)) * 1024, 'S');
		total += v.size();
		if (!r.put(db, next, r.fresh_key(), v) || kvf_transaction_commit(db) != 0 ||
		    kvf_transaction_start(db) != 0) {
			return false;
		}
	}
}

inline bool large_values(R &r, kvf_context *db, state &next, ending &)
{
	return rewrite(r, db, next, 200 * 1024, INT_MAX);
}

// A store of 30-70 KiB and a delete, then the whole file repacked (a
// repack inside the transaction, which it nests in).
inline bool repack_setup(R &r, kvf_context *db, state &next)
{
	return some_records(r, db, next, 8, 30, 70);
}

inline bool repack(R &r, kvf_context *db, state &next, ending &)
{
	bool ok = some_records(r, db, next, 1, 30, 70);
	std::string k = r.some_key(next);
	next.erase(k);
	return ok && kvf_delete(db, d(k)) == 0 && kvf_repack(db) == 0;
}

// Every record deleted, then stored again with new values of the same
// sizes, and a new one of 30-50 KiB: the new records take the space of
// the old.
inline bool delete_all_readd_setup(R &r, kvf_context *db, state &next)
{
	return some_records(r, db, next, 8, 30, 50);
}

inline bool delete_all_readd(R &r, kvf_context *db, state &next, ending &)
{
	state old = next;
	bool ok = true;
	for (auto &kv : old) {
		ok = ok && kvf_delete(db, d(kv.first)) == 0;
	}
	next.clear();
	for (auto &kv : old) {
		ok = ok && r.put(db, next, kv.first, r.value(kv.second.size(), 'A'));
	}
	return ok && some_records(r, db, next, 1, 30, 50);
}

// A prepare of many values of 20-40 KiB, half of them over records of the
// same size, then a cancel.
inline bool prepare_cancel_many_setup(R &r, kvf_context *db, state &next)
{
	return some_records(r, db, next, 12, 20, 40);
}

inline bool prepare_cancel_many(R &r, kvf_context *db, state &next, ending &how)
{
	bool ok = true;
	for (auto &kv : next) {
		if (ok && kv.second.size() >= 20 * 1024 && r.pick(2) == 0) {
			ok = r.put(db, next, kv.first, r.value(kv.second.size(), 'C'));
		}
	}
	how = ending::cancel;
	return ok && some_records(r, db, next, 6, 20, 40) && kvf_transaction_prepare_commit(db) == 0;
}

// kvf_wipe_all outside a transaction, every other round; the rounds
// between store a record (kvf_trans_store: also a transaction of its own).
inline bool wipe(R &r, kvf_context *db, state &next, ending &)
{
	if (r.round() % 2 == 1) {
		next.clear();
		return kvf_wipe_all(db) == 0;
	}
	std::string k = r.fresh_key(), v = r.value(100 + r.pick(3000), 'w');
	next[k] = v;
	return kvf_trans_store(db, d(k), d(v), KVF_STORE_REPLACE) == 0;
}

} // namespace workloads_detail

inline const std::vector<workload> &workloads()
{
	using namespace workloads_detail;
	static const std::vector<workload> list = {
	        {"growth", false, 4, growth},
	        {"same_size", false, 4, same_size},
	        {"larger", false, 4, larger},
	        {"nested", false, 4, nested},
	        {"prepare_commit", false, 4, prepare_commit},
	        {"grown_prepare_cancel", false, 4, grown_prepare_cancel},
	        {"area_moves", false, 4, area_moves},
	        {"deletes", false, 4, deletes},
	        {"trans_store", true, 4, trans_store},
	        {"empty", false, 4, empty},
	        {"large_values", false, 1, large_values, large_values_setup},
	        {"repack", false, 1, repack, repack_setup},
	        {"delete_all_readd", false, 1, delete_all_readd, delete_all_readd_setup},
	        {"prepare_cancel_many", false, 1, prepare_cancel_many, prepare_cancel_many_setup},
	        {"wipe", true, 4, wipe},
	};
	return list;
}

} // namespace kvfpower
