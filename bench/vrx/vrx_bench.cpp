// The directory database over its kvf backend against LMDB holding the same
// entries by folded DN, in a record form of the baseline's own that it packs
// and decodes itself, with a hand-written duplicate-sorted index
// "ATTR=value" -> DN; both without syncing. 100,000 entries
// uid=userNNNNNN,ou=people,dc=korvi,dc=test (cn, sn, uid, uidNumber, mail and
// a 100-byte description; uid and mail indexed):
//   vrx/add             100,000 adds in transactions of 1,000 (time, at most 3x)
//   vrx/search_indexed  100,000 searches (uid=...) in random order, each hit
//                       decoded into a copy and checked (time, at most 1.7x)
//   vrx/replace_unindexed  100,000 description replaces, transactions of 1,000
//                       (time, at most 3x)
//   vrx/replace_indexed the same for mail (time, at most 3x), each replace
//                       with its system calls and CPU in and out of the
//                       kernel beside it
//   vrx/search_unindexed one (description=*x*) over every entry, against
//                       LMDB's full scan (time, at most 4x), with the system
//                       calls per record of our search beside it
#include "bench/common/pair.h"

#include <lmdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

namespace {

using korvi::bench::pair_case;
using korvi::bench::ratio_kind;
using korvi::bench::self_timed;
using korvi::bench::io_calls;

constexpr int kEntries = 100000;
constexpr int kTxn = 1000;

std::string uid_of(int i)
{
	char b[32];
	snprintf(b, sizeof b, "user%06d", i);
	return b;
}

std::string dn_of(int i)
{
	return "uid=" + uid_of(i) + ",ou=people,dc=korvi,dc=test";
}

std::string description(int i, int round)
{
	char b[128];
	snprintf(b, sizeof b, "entry %06d round %04d ", i, round);
	std::string s = b;
	while (s.size() < 100) {
		s += (char)('a' + (s.size() * 7 + (size_t)i) % 26);
	}
	return s;
}

std::string mail_of(int i, int round)
{
	return uid_of(i) + "." + std::to_string(round) + "@korvi.test";
}

std::string temp_dir()
{
	char tmpl[] = "/tmp/korvi-vrxbench-XXXXXX";
	return mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
}

void remove_dir(const std::string &d)
{
	std::string cmd = "rm -rf '" + d + "'";
	if (system(cmd.c_str()) != 0) {
		fprintf(stderr, "cannot remove %s\n", d.c_str());
	}
}

double now()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The message shares the strings it is given: each gets a copy under it.
void add(struct vrx_message *m, const char *attr, const std::string &v)
{
	vrx_msg_add_string(m, attr, hpool_strdup(m, v.c_str()));
}

struct vrx_message *entry(void *mem, struct vrx_context *vrx, int i, int round)
{
	struct vrx_message *m = vrx_msg_new(mem);
	m->dn = vrx_dn_new(m, vrx, dn_of(i).c_str());
	std::string uid = uid_of(i);
	add(m, "objectClass", "person");
	add(m, "cn", ("User " + std::to_string(i)));
	add(m, "sn", ("Surname" + std::to_string(i % 977)));
	add(m, "uid", uid);
	add(m, "uidNumber", std::to_string(10000 + i));
	add(m, "mail", mail_of(i, round));
	add(m, "description", description(i, round));
	return m;
}

// ---- ours ----

struct ours_db {
	std::string dir = temp_dir();
	void *mem = hpool_new(nullptr);
	struct vrx_context *vrx = nullptr;
	ours_db()
	{
		vrx = vrx_init(mem, nullptr);
		vrx_set_debug(
		        vrx, [](void *, int, const char *, va_list) {}, nullptr);
		std::string url = dir + "/db.kvf";
		if (vrx_connect(vrx, url.c_str(), VRX_FLG_NOSYNC, nullptr) != VRX_SUCCESS) {
			fprintf(stderr, "connect: %s\n", vrx_errstring(vrx));
			abort();
		}
		void *tmp = hpool_new(mem);
		struct vrx_message *idx = vrx_msg_new(tmp);
		idx->dn = vrx_dn_new(idx, vrx, "@INDEXLIST");
		vrx_msg_add_string(idx, "@IDXATTR", "uid");
		vrx_msg_add_string(idx, "@IDXATTR", "mail");
		if (vrx_add(vrx, idx) != VRX_SUCCESS) {
			fprintf(stderr, "index list: %s\n", vrx_errstring(vrx));
			abort();
		}
		hpool_free(tmp);
	}
	~ours_db()
	{
		hpool_free(mem);
		remove_dir(dir);
	}
	void load(int round)
	{
		for (int i = 0; i < kEntries; i += kTxn) {
			vrx_transaction_start(vrx);
			for (int j = i; j < i + kTxn; j++) {
				void *tmp = hpool_new(mem);
				if (vrx_add(vrx, entry(tmp, vrx, j, round)) != VRX_SUCCESS) {
					fprintf(stderr, "add %d: %s\n", j, vrx_errstring(vrx));
					abort();
				}
				hpool_free(tmp);
			}
			vrx_transaction_commit(vrx);
		}
	}
	// The found entry's uid, or "" when none matched.
	std::string find_uid(const char *attr, const std::string &value)
	{
		void *tmp = hpool_new(mem);
		struct vrx_result *res = nullptr;
		struct vrx_dn *base = vrx_dn_new(tmp, vrx, "dc=korvi,dc=test");
		std::string out;
		if (vrx_search(vrx, tmp, &res, base, VRX_SCOPE_SUBTREE, nullptr, "(%s=%s)", attr, value.c_str()) ==
		            VRX_SUCCESS &&
		    res->count == 1) {
			const char *u = vrx_msg_find_attr_as_string(res->msgs[0], "uid", nullptr);
			out = u != nullptr ? u : "";
		}
		hpool_free(tmp);
		return out;
	}
	void replace(int i, const char *attr, const std::string &value)
	{
		void *tmp = hpool_new(mem);
		struct vrx_message *m = vrx_msg_new(tmp);
		m->dn = vrx_dn_new(m, vrx, dn_of(i).c_str());
		vrx_msg_add_empty(m, attr, VRX_FLAG_MOD_REPLACE, nullptr);
		add(m, attr, value);
		if (vrx_modify(vrx, m) != VRX_SUCCESS) {
			fprintf(stderr, "modify %d: %s\n", i, vrx_errstring(vrx));
			abort();
		}
		hpool_free(tmp);
	}
	unsigned count_unindexed()
	{
		void *tmp = hpool_new(mem);
		struct vrx_result *res = nullptr;
		struct vrx_dn *base = vrx_dn_new(tmp, vrx, "dc=korvi,dc=test");
		unsigned n =
		        vrx_search(vrx, tmp, &res, base, VRX_SCOPE_SUBTREE, nullptr, "(description=*x*)") == VRX_SUCCESS
		                ? res->count
		                : 0;
		hpool_free(tmp);
		return n;
	}
};

// ---- LMDB ----

// The baseline's entries in a record form of its own, as a program storing
// directory entries in LMDB would write it, so that nothing of ours is on
// its side: the DN, then each attribute's name and values, every length a
// 32-bit little-endian count before its bytes.
struct base_entry {
	std::string dn;
	std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
	// The first value of an attribute (names compare without case), or null.
	const std::string *find(const char *name) const
	{
		for (const auto &a : attrs) {
			if (strcasecmp(a.first.c_str(), name) == 0 && !a.second.empty()) {
				return &a.second[0];
			}
		}
		return nullptr;
	}
	void set(const char *name, const std::string &value)
	{
		for (auto &a : attrs) {
			if (strcasecmp(a.first.c_str(), name) == 0) {
				a.second.assign(1, value);
				return;
			}
		}
		attrs.push_back({name, {value}});
	}
};

base_entry base_entry_of(int i, int round)
{
	base_entry e;
	e.dn = dn_of(i);
	e.attrs = {{"objectClass", {"person"}},
	           {"cn", {"User " + std::to_string(i)}},
	           {"sn", {"Surname" + std::to_string(i % 977)}},
	           {"uid", {uid_of(i)}},
	           {"uidNumber", {std::to_string(10000 + i)}},
	           {"mail", {mail_of(i, round)}},
	           {"description", {description(i, round)}}};
	return e;
}

void put_len(std::string *out, size_t n)
{
	uint8_t b[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
	out->append((const char *)b, 4);
}

void put_str(std::string *out, const std::string &s)
{
	put_len(out, s.size());
	out->append(s);
}

std::string encode(const base_entry &e)
{
	std::string out;
	put_str(&out, e.dn);
	put_len(&out, e.attrs.size());
	for (const auto &a : e.attrs) {
		put_str(&out, a.first);
		put_len(&out, a.second.size());
		for (const auto &v : a.second) {
			put_str(&out, v);
		}
	}
	return out;
}

// Decodes a stored record; false when it is cut short or runs over.
struct reader {
	const uint8_t *p, *end;
	bool len(size_t *n)
	{
		if (end - p < 4) {
			return false;
		}
		*n = (size_t)p[0] | (size_t)p[1] << 8 | (size_t)p[2] << 16 | (size_t)p[3] << 24;
		p += 4;
		return true;
	}
	bool str(std::string *s)
	{
		size_t n;
		if (!len(&n) || (size_t)(end - p) < n) {
			return false;
		}
		s->assign((const char *)p, n);
		p += n;
		return true;
	}
};

bool decode(const MDB_val &v, base_entry *e)
{
	reader r{(const uint8_t *)v.mv_data, (const uint8_t *)v.mv_data + v.mv_size};
	size_t na;
	if (!r.str(&e->dn) || !r.len(&na) || na > v.mv_size / 8) {
		return false;
	}
	e->attrs.resize(na);
	for (auto &a : e->attrs) {
		size_t nv;
		if (!r.str(&a.first) || !r.len(&nv) || nv > v.mv_size / 4) {
			return false;
		}
		a.second.resize(nv);
		for (auto &val : a.second) {
			if (!r.str(&val)) {
				return false;
			}
		}
	}
	return r.p == r.end;
}

// Every LMDB call's status is checked: a failure ends the run, so that no
// timed side gets faster by failing.
void must(int rc, const char *what)
{
	if (rc != 0) {
		fprintf(stderr, "lmdb %s: %s\n", what, mdb_strerror(rc));
		abort();
	}
}

struct lmdb_db {
	std::string dir = temp_dir();
	MDB_env *env = nullptr;
	MDB_dbi entries = 0, index = 0;
	lmdb_db()
	{
		must(mdb_env_create(&env), "create");
		must(mdb_env_set_mapsize(env, (size_t)4 << 30), "mapsize");
		must(mdb_env_set_maxdbs(env, 4), "maxdbs");
		must(mdb_env_open(env, (dir + "/db.mdb").c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0600), "open");
		MDB_txn *t = begin(0);
		must(mdb_dbi_open(t, "entries", MDB_CREATE, &entries), "dbi entries");
		must(mdb_dbi_open(t, "index", MDB_CREATE | MDB_DUPSORT, &index), "dbi index");
		must(mdb_txn_commit(t), "commit");
	}
	~lmdb_db()
	{
		mdb_env_close(env);
		remove_dir(dir);
	}
	MDB_txn *begin(unsigned flags)
	{
		MDB_txn *t = nullptr;
		must(mdb_txn_begin(env, nullptr, flags, &t), "begin");
		return t;
	}
	static MDB_val val(const std::string &s) { return MDB_val{s.size(), const_cast<char *>(s.data())}; }
	static std::string upper(std::string s)
	{
		for (auto &c : s) {
			c = (char)toupper((unsigned char)c);
		}
		return s;
	}
	static std::string ikey(const char *attr, const std::string &value)
	{
		return upper(std::string(attr) + "=" + value);
	}
	void put_entry(MDB_txn *t, const std::string &key, const base_entry &e)
	{
		std::string bytes = encode(e);
		MDB_val k = val(key), v = val(bytes);
		must(mdb_put(t, entries, &k, &v, 0), "put");
	}
	void put_index(MDB_txn *t, const std::string &key, const std::string &dn)
	{
		MDB_val k = val(key), v = val(dn);
		must(mdb_put(t, index, &k, &v, 0), "put index");
	}
	void load(int round)
	{
		for (int i = 0; i < kEntries; i += kTxn) {
			MDB_txn *t = begin(0);
			for (int j = i; j < i + kTxn; j++) {
				std::string key = upper(dn_of(j));
				put_entry(t, key, base_entry_of(j, round));
				put_index(t, ikey("uid", uid_of(j)), key);
				put_index(t, ikey("mail", mail_of(j, round)), key);
			}
			must(mdb_txn_commit(t), "commit");
		}
	}
	// The stored entry of a folded DN decoded into e; false when there is
	// none (a record that does not decode ends the run).
	bool read(MDB_txn *t, MDB_val *dn, base_entry *e)
	{
		MDB_val v;
		int rc = mdb_get(t, entries, dn, &v);
		if (rc == MDB_NOTFOUND) {
			return false;
		}
		must(rc, "get");
		if (!decode(v, e)) {
			fprintf(stderr, "lmdb: a stored entry does not decode\n");
			abort();
		}
		return true;
	}
	std::string find_uid(const char *attr, const std::string &value)
	{
		MDB_txn *t = begin(MDB_RDONLY);
		std::string key = ikey(attr, value), out;
		MDB_val k = val(key), dn;
		int rc = mdb_get(t, index, &k, &dn);
		if (rc != MDB_NOTFOUND) {
			must(rc, "get index");
			base_entry e;
			if (read(t, &dn, &e)) {
				const std::string *u = e.find("uid");
				out = u != nullptr ? *u : "";
			}
		}
		mdb_txn_abort(t);
		return out;
	}
	void replace(MDB_txn *t, int i, const char *attr, const std::string &value, bool indexed)
	{
		std::string key = upper(dn_of(i));
		MDB_val k = val(key);
		base_entry e;
		if (!read(t, &k, &e)) {
			abort();
		}
		if (indexed) {
			const std::string *old = e.find(attr);
			std::string okey = ikey(attr, old != nullptr ? *old : "");
			MDB_val ok = val(okey), ov = val(key);
			must(mdb_del(t, index, &ok, &ov), "del index");
			put_index(t, ikey(attr, value), key);
		}
		e.set(attr, value);
		put_entry(t, key, e);
	}
	unsigned count_unindexed()
	{
		MDB_txn *t = begin(MDB_RDONLY);
		MDB_cursor *c = nullptr;
		must(mdb_cursor_open(t, entries, &c), "cursor");
		MDB_val k, v;
		unsigned n = 0;
		base_entry e;
		int rc;
		for (int op = MDB_FIRST; (rc = mdb_cursor_get(c, &k, &v, (MDB_cursor_op)op)) == 0; op = MDB_NEXT) {
			if (!decode(v, &e)) {
				fprintf(stderr, "lmdb: a stored entry does not decode\n");
				abort();
			}
			const std::string *d = e.find("description");
			n += d != nullptr && d->find('x') != std::string::npos;
		}
		if (rc != MDB_NOTFOUND) {
			must(rc, "cursor get");
		}
		mdb_cursor_close(c);
		mdb_txn_abort(t);
		return n;
	}
};

struct loaded {
	std::unique_ptr<ours_db> ours = std::make_unique<ours_db>();
	std::unique_ptr<lmdb_db> base = std::make_unique<lmdb_db>();
	std::vector<int> order;
	int round = 0;
	loaded()
	{
		ours->load(0);
		base->load(0);
		order.resize(kEntries);
		for (int i = 0; i < kEntries; i++) {
			order[i] = i;
		}
		std::shuffle(order.begin(), order.end(), std::mt19937(7));
	}
};

std::shared_ptr<loaded> the_loaded()
{
	static std::shared_ptr<loaded> l = std::make_shared<loaded>();
	return l;
}

std::string compare(const std::string &a, const std::string &b, const char *what)
{
	return a == b ? std::string() : std::string(what) + ": ours '" + a + "', LMDB '" + b + "'";
}

pair_case add_case()
{
	pair_case c;
	c.target = 3;
	c.min_sample = 0;
	c.check = [] {
		ours_db o;
		lmdb_db l;
		o.load(0);
		l.load(0);
		return compare(o.find_uid("uid", uid_of(4242)), l.find_uid("uid", uid_of(4242)), "uid lookup");
	};
	c.ours = self_timed("vrx kvf", [] {
		ours_db o;
		double t0 = now();
		o.load(0);
		return now() - t0;
	});
	c.base = self_timed("lmdb", [] {
		lmdb_db l;
		double t0 = now();
		l.load(0);
		return now() - t0;
	});
	return c;
}

pair_case search_case()
{
	auto l = the_loaded();
	pair_case c;
	// Measured at 1.1-1.35x, and 2.0x made twice as slow.
	c.target = 1.7;
	c.min_sample = 0;
	c.check = [l] {
		for (int i : {0, 777, kEntries - 1}) {
			std::string e = uid_of(i);
			std::string d = compare(l->ours->find_uid("uid", e), e, "ours") +
			                compare(l->base->find_uid("uid", e), e, "LMDB");
			if (!d.empty()) {
				return d;
			}
		}
		return std::string();
	};
	c.ours = self_timed("vrx kvf", [l] {
		double t0 = now();
		for (int i : l->order) {
			if (l->ours->find_uid("uid", uid_of(i)).empty()) {
				abort();
			}
		}
		return now() - t0;
	});
	c.base = self_timed("lmdb", [l] {
		double t0 = now();
		for (int i : l->order) {
			if (l->base->find_uid("uid", uid_of(i)).empty()) {
				abort();
			}
		}
		return now() - t0;
	});
	c.keep = l;
	return c;
}

// What one side's timed runs cost beside their time: read and write
// system calls, and the CPU in the kernel and outside it (getrusage).
struct side_cost {
	uint64_t ops = 0, calls = 0;
	double wall = 0, user = 0, sys = 0;
};

struct cost_probe {
	side_cost &into;
	uint64_t calls;
	struct rusage ru;
	double t0;
	explicit cost_probe(side_cost &c) : into(c), calls(io_calls())
	{
		getrusage(RUSAGE_SELF, &ru);
		t0 = now();
	}
	// Ends the probe over ops operations; returns the seconds.
	double done(uint64_t ops)
	{
		double t = now() - t0;
		struct rusage end;
		getrusage(RUSAGE_SELF, &end);
		auto secs = [](const struct timeval &a, const struct timeval &b) {
			return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_usec - a.tv_usec) / 1e6;
		};
		uint64_t c = io_calls() - calls;
		// less the two reads of /proc/self/io itself
		into.calls += c > 2 ? c - 2 : 0;
		into.ops += ops;
		into.wall += t;
		into.user += secs(ru.ru_utime, end.ru_utime);
		into.sys += secs(ru.ru_stime, end.ru_stime);
		return t;
	}
};

// The line under a case: per operation, each side's system calls and its
// time in and out of the kernel.
std::string cost_note(const side_cost &o, const side_cost &b, const char *op)
{
	if (o.ops == 0 || b.ops == 0)
		return std::string();
	auto per = [](double v, uint64_t n) { return v / (double)n * 1e6; };
	char out[400];
	snprintf(out, sizeof out,
	         "per %s: read and write system calls ours %.2f, LMDB %.4f; CPU ours %.2f us user + %.2f us system "
	         "(of %.2f us), LMDB %.2f + %.2f (of %.2f); ours in user space against LMDB's whole: %.2fx",
	         op, (double)o.calls / (double)o.ops, (double)b.calls / (double)b.ops, per(o.user, o.ops),
	         per(o.sys, o.ops), per(o.wall, o.ops), per(b.user, b.ops), per(b.sys, b.ops), per(b.wall, b.ops),
	         o.user / (double)o.ops / (b.wall / (double)b.ops));
	return out;
}

pair_case replace_case(bool indexed)
{
	auto l = the_loaded();
	const char *attr = indexed ? "mail" : "description";
	pair_case c;
	// Measured at 2.1-2.7x unindexed and 2.6-3.4x indexed (a host loaded
	// 5 to 55 on 15 processors; 3.2x when it was quiet). The design sets a
	// floor under the indexed one: kvf reads its file through pread, never
	// mapping it, and a replace reads the entry's chain and two index
	// keys' (0.9 read and write calls a replace against LMDB's 0.08),
	// 1.65-2.1 us of its 5.4-7.6 us in the kernel against LMDB's 0.14-0.18
	// us; in user space alone ours is 1.6-2.3x LMDB's whole replace. The
	// line under each case measures these again in each run.
	c.target = 3;
	c.min_sample = 0;
	c.check = [l, indexed] {
		if (!indexed) {
			return std::string();
		}
		// after a round both find the entry by its new mail only
		int r = ++l->round;
		l->ours->replace(5, "mail", mail_of(5, r));
		MDB_txn *t = l->base->begin(0);
		l->base->replace(t, 5, "mail", mail_of(5, r), true);
		must(mdb_txn_commit(t), "commit");
		return compare(l->ours->find_uid("mail", mail_of(5, r)), l->base->find_uid("mail", mail_of(5, r)),
		               "new mail") +
		       compare(l->ours->find_uid("mail", mail_of(5, 0)), l->base->find_uid("mail", mail_of(5, 0)),
		               "old mail");
	};
	auto costs = std::make_shared<std::array<side_cost, 2>>();
	c.ours = self_timed("vrx kvf", [l, attr, indexed, costs] {
		int r = ++l->round;
		cost_probe probe((*costs)[0]);
		for (int i = 0; i < kEntries; i += kTxn) {
			vrx_transaction_start(l->ours->vrx);
			for (int j = i; j < i + kTxn; j++) {
				l->ours->replace(j, attr, indexed ? mail_of(j, r) : description(j, r));
			}
			vrx_transaction_commit(l->ours->vrx);
		}
		return probe.done(kEntries);
	});
	c.base = self_timed("lmdb", [l, attr, indexed, costs] {
		int r = ++l->round;
		cost_probe probe((*costs)[1]);
		for (int i = 0; i < kEntries; i += kTxn) {
			MDB_txn *t = l->base->begin(0);
			for (int j = i; j < i + kTxn; j++) {
				l->base->replace(t, j, attr, indexed ? mail_of(j, r) : description(j, r), indexed);
			}
			must(mdb_txn_commit(t), "commit");
		}
		return probe.done(kEntries);
	});
	c.note = [costs] { return cost_note((*costs)[0], (*costs)[1], "replace"); };
	c.keep = l;
	return c;
}

pair_case unindexed_case()
{
	auto l = the_loaded();
	// the matches the check agreed on, and the timed searches per side
	// that found another count
	struct counts {
		unsigned expected = 0;
		unsigned wrong[2] = {0, 0};
		// read and write calls of our timed searches, and the searches
		uint64_t calls = 0, searches = 0;
	};
	auto n = std::make_shared<counts>();
	pair_case c;
	c.target = 4;
	c.min_sample = 0;
	c.check = [l, n] {
		unsigned a = l->ours->count_unindexed(), b = l->base->count_unindexed();
		n->expected = a;
		return a == b && a != 0 ? std::string()
		                        : "matches: ours " + std::to_string(a) + ", LMDB " + std::to_string(b);
	};
	c.verify = [n] {
		return n->wrong[0] + n->wrong[1] == 0
		               ? std::string()
		               : std::to_string(n->wrong[0]) + " of our searches and " + std::to_string(n->wrong[1]) +
		                         " of LMDB's found another count than " + std::to_string(n->expected);
	};
	c.ours = self_timed("vrx kvf", [l, n] {
		uint64_t calls = io_calls();
		double t0 = now();
		unsigned got = l->ours->count_unindexed();
		double t = now() - t0;
		// less the reads of /proc/self/io itself (open, read, read, close)
		calls = io_calls() - calls;
		n->calls += calls > 2 ? calls - 2 : 0;
		n->searches++;
		n->wrong[0] += got != n->expected;
		return t;
	});
	c.note = [n] {
		char b[160];
		snprintf(b, sizeof b, "our search: %.3f read and write system calls per entry (%.0f per search of %d)",
		         n->searches ? (double)n->calls / (double)n->searches / kEntries : 0.0,
		         n->searches ? (double)n->calls / (double)n->searches : 0.0, kEntries);
		return std::string(b);
	};
	c.base = self_timed("lmdb", [l, n] {
		double t0 = now();
		unsigned got = l->base->count_unindexed();
		double t = now() - t0;
		n->wrong[1] += got != n->expected;
		return t;
	});
	c.keep = l;
	return c;
}

} // namespace

// The backend is a module file found through this variable.
[[maybe_unused]] const bool modules_found = (setenv("VRX_MODULES_PATH", VRX_MODULE_DIR, 1), true);

KORVI_BENCH_PAIR("vrx/add", add_case);
KORVI_BENCH_PAIR("vrx/search_indexed", search_case);
KORVI_BENCH_PAIR("vrx/replace_unindexed", [] { return replace_case(false); });
KORVI_BENCH_PAIR("vrx/replace_indexed", [] { return replace_case(true); });
KORVI_BENCH_PAIR("vrx/search_unindexed", unindexed_case);
KORVI_BENCH_MAIN()
