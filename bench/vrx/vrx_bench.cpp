// The directory database over its kvf backend against LMDB holding the same
// packed records by folded DN, with a hand-written duplicate-sorted index
// "ATTR=value" -> DN; both without syncing. 100,000 entries
// uid=userNNNNNN,ou=people,dc=korvi,dc=test (cn, sn, uid, uidNumber, mail and
// a 100-byte description; uid and mail indexed):
//   vrx/add             100,000 adds in transactions of 1,000 (time, at most 3x)
//   vrx/search_indexed  100,000 searches (uid=...) in random order, each hit
//                       decoded into a copy and checked (time, at most 3x)
//   vrx/replace_unindexed  100,000 description replaces, transactions of 1,000
//                       (time, at most 3x)
//   vrx/replace_indexed the same for mail (time, at most 3x)
//   vrx/search_unindexed one (description=*x*) over every entry, against
//                       LMDB's full scan (time, at most 4x), with the system
//                       calls per record of our search beside it
#include "bench/common/pair.h"

#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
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

struct lmdb_db {
	std::string dir = temp_dir();
	MDB_env *env = nullptr;
	MDB_dbi entries = 0, index = 0;
	void *mem = hpool_new(nullptr);
	// packing and unpacking only need a context for their allocations
	struct vrx_context *vrx = vrx_init(mem, nullptr);
	lmdb_db()
	{
		mdb_env_create(&env);
		mdb_env_set_mapsize(env, (size_t)4 << 30);
		mdb_env_set_maxdbs(env, 4);
		if (mdb_env_open(env, (dir + "/db.mdb").c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0600) != 0) {
			abort();
		}
		MDB_txn *t = nullptr;
		mdb_txn_begin(env, nullptr, 0, &t);
		mdb_dbi_open(t, "entries", MDB_CREATE, &entries);
		mdb_dbi_open(t, "index", MDB_CREATE | MDB_DUPSORT, &index);
		mdb_txn_commit(t);
	}
	~lmdb_db()
	{
		mdb_env_close(env);
		hpool_free(mem);
		remove_dir(dir);
	}
	static MDB_val val(const std::string &s) { return MDB_val{s.size(), const_cast<char *>(s.data())}; }
	static std::string folded(int i)
	{
		std::string s = dn_of(i);
		for (auto &c : s) {
			c = (char)toupper((unsigned char)c);
		}
		return s;
	}
	static std::string ikey(const char *attr, const std::string &value)
	{
		std::string s = std::string(attr) + "=" + value;
		for (auto &c : s) {
			c = (char)toupper((unsigned char)c);
		}
		return s;
	}
	void put_packed(MDB_txn *t, const std::string &dn, const struct vrx_message *m)
	{
		struct vrx_val packed = {};
		if (vrx_pack_data(vrx, m, &packed) != 0) {
			abort();
		}
		MDB_val k = val(dn), v{packed.length, packed.data};
		if (mdb_put(t, entries, &k, &v, 0) != 0) {
			abort();
		}
		hpool_free(packed.data);
	}
	void put_index(MDB_txn *t, const std::string &key, const std::string &dn)
	{
		MDB_val k = val(key), v = val(dn);
		if (mdb_put(t, index, &k, &v, 0) != 0) {
			abort();
		}
	}
	void load(int round)
	{
		for (int i = 0; i < kEntries; i += kTxn) {
			MDB_txn *t = nullptr;
			mdb_txn_begin(env, nullptr, 0, &t);
			for (int j = i; j < i + kTxn; j++) {
				void *tmp = hpool_new(mem);
				std::string dn = folded(j);
				put_packed(t, dn, entry(tmp, vrx, j, round));
				put_index(t, ikey("uid", uid_of(j)), dn);
				put_index(t, ikey("mail", mail_of(j, round)), dn);
				hpool_free(tmp);
			}
			mdb_txn_commit(t);
		}
	}
	// The stored entry of a folded DN decoded under tmp, or NULL.
	struct vrx_message *read(MDB_txn *t, void *tmp, MDB_val *dn)
	{
		MDB_val v;
		if (mdb_get(t, entries, dn, &v) != 0) {
			return nullptr;
		}
		struct vrx_val packed {
			(uint8_t *)v.mv_data, (uint32_t)v.mv_size
		};
		struct vrx_message *m = vrx_msg_new(tmp);
		return vrx_unpack_data(vrx, &packed, m) == 0 ? m : nullptr;
	}
	std::string find_uid(const char *attr, const std::string &value)
	{
		MDB_txn *t = nullptr;
		mdb_txn_begin(env, nullptr, MDB_RDONLY, &t);
		std::string key = ikey(attr, value), out;
		MDB_val k = val(key), dn;
		if (mdb_get(t, index, &k, &dn) == 0) {
			void *tmp = hpool_new(mem);
			if (struct vrx_message *m = read(t, tmp, &dn)) {
				const char *u = vrx_msg_find_attr_as_string(m, "uid", nullptr);
				out = u != nullptr ? u : "";
			}
			hpool_free(tmp);
		}
		mdb_txn_abort(t);
		return out;
	}
	void replace(MDB_txn *t, int i, const char *attr, const std::string &value, bool indexed)
	{
		void *tmp = hpool_new(mem);
		std::string dn = folded(i);
		MDB_val k = val(dn);
		struct vrx_message *m = read(t, tmp, &k);
		if (m == nullptr) {
			abort();
		}
		if (indexed) {
			const char *old = vrx_msg_find_attr_as_string(m, attr, nullptr);
			std::string okey = ikey(attr, old != nullptr ? old : "");
			MDB_val ok = val(okey), ov = val(dn);
			mdb_del(t, index, &ok, &ov);
			put_index(t, ikey(attr, value), dn);
		}
		vrx_msg_remove_attr(m, attr);
		add(m, attr, value);
		put_packed(t, dn, m);
		hpool_free(tmp);
	}
	unsigned count_unindexed()
	{
		MDB_txn *t = nullptr;
		mdb_txn_begin(env, nullptr, MDB_RDONLY, &t);
		MDB_cursor *c = nullptr;
		mdb_cursor_open(t, entries, &c);
		MDB_val k, v;
		unsigned n = 0;
		for (int op = MDB_FIRST; mdb_cursor_get(c, &k, &v, (MDB_cursor_op)op) == 0; op = MDB_NEXT) {
			void *tmp = hpool_new(mem);
			struct vrx_val packed {
				(uint8_t *)v.mv_data, (uint32_t)v.mv_size
			};
			struct vrx_message *m = vrx_msg_new(tmp);
			if (vrx_unpack_data(vrx, &packed, m) == 0) {
				const char *d = vrx_msg_find_attr_as_string(m, "description", nullptr);
				n += d != nullptr && strchr(d, 'x') != nullptr;
			}
			hpool_free(tmp);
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
	c.target = 3;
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

pair_case replace_case(bool indexed)
{
	auto l = the_loaded();
	const char *attr = indexed ? "mail" : "description";
	pair_case c;
	c.target = 3;
	c.min_sample = 0;
	c.check = [l, indexed] {
		if (!indexed) {
			return std::string();
		}
		// after a round both find the entry by its new mail only
		int r = ++l->round;
		l->ours->replace(5, "mail", mail_of(5, r));
		MDB_txn *t = nullptr;
		mdb_txn_begin(l->base->env, nullptr, 0, &t);
		l->base->replace(t, 5, "mail", mail_of(5, r), true);
		mdb_txn_commit(t);
		return compare(l->ours->find_uid("mail", mail_of(5, r)), l->base->find_uid("mail", mail_of(5, r)),
		               "new mail") +
		       compare(l->ours->find_uid("mail", mail_of(5, 0)), l->base->find_uid("mail", mail_of(5, 0)),
		               "old mail");
	};
	c.ours = self_timed("vrx kvf", [l, attr, indexed] {
		int r = ++l->round;
		double t0 = now();
		for (int i = 0; i < kEntries; i += kTxn) {
			vrx_transaction_start(l->ours->vrx);
			for (int j = i; j < i + kTxn; j++) {
				l->ours->replace(j, attr, indexed ? mail_of(j, r) : description(j, r));
			}
			vrx_transaction_commit(l->ours->vrx);
		}
		return now() - t0;
	});
	c.base = self_timed("lmdb", [l, attr, indexed] {
		int r = ++l->round;
		double t0 = now();
		for (int i = 0; i < kEntries; i += kTxn) {
			MDB_txn *t = nullptr;
			mdb_txn_begin(l->base->env, nullptr, 0, &t);
			for (int j = i; j < i + kTxn; j++) {
				l->base->replace(t, j, attr, indexed ? mail_of(j, r) : description(j, r), indexed);
			}
			mdb_txn_commit(t);
		}
		return now() - t0;
	});
	c.keep = l;
	return c;
}

// Read and write system calls this process has made (/proc/self/io), or 0
// where the kernel does not say.
uint64_t io_calls()
{
	FILE *f = fopen("/proc/self/io", "r");
	if (f == nullptr)
		return 0;
	char line[128];
	uint64_t n = 0;
	unsigned long long v;
	while (fgets(line, sizeof line, f) != nullptr)
		if (sscanf(line, "syscr: %llu", &v) == 1 || sscanf(line, "syscw: %llu", &v) == 1)
			n += v;
	fclose(f);
	return n;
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
