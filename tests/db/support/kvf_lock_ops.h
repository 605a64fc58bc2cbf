// Random sequences of the kvf lock calls, the way a program may make them:
// chain locks of any keys in any order (write, read, not waiting, with a
// time-out, by list number), the whole-database locks, the transaction lock
// and counted locks at the fixed offsets, stores, fetches and deletes under
// whatever the sequence holds, transactions (started, prepared, committed,
// cancelled, each also where it is refused), traversals and record parsers
// whose callbacks run more of the sequence, and key iteration. Unlocks go
// to locks held and to locks not held alike.
//
// What every call must give: a status (0 or -1, a count or -1 for a
// traversal), never an abort; a failure leaves a reason in kvf_error. Once
// the sequence has released what it holds, the handle holds nothing, the
// file passes kvf_check and a store and fetch still work.
//
// Shared by the unit test (a seeded generator's bytes) and the fuzz target
// (the input's bytes); it uses no test framework.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <korvi/kvf.h>

#include "db/kvf/internal.h"

namespace kvflocks {

using korvi::kvf::bucket;
using korvi::kvf::lock_offset;

struct ops {
	kvf_context *db;
	const uint8_t *in;
	size_t len, pos = 0;
	std::string failure;
	std::string trail; // the calls made, for the failure's text

	struct held {
		enum kind { CHAIN, STRING, LIST, NEST, TXLOCK } k;
		int arg; // key index, list number, offset
		int type;
	};
	std::vector<held> locks;
	int lockall_w = 0, lockall_r = 0;
	int depth = 0;
	int steps = 0;

	ops(kvf_context *d, const uint8_t *data, size_t size) : db(d), in(data), len(size) {}

	bool more() const { return pos < len && failure.empty(); }
	uint8_t next() { return pos < len ? in[pos++] : 0; }

	static std::string key_of(int i) { return "k" + std::to_string(i & 15); }
	static KVF_DATA dk(const std::string &s) { return KVF_DATA{(unsigned char *)s.data(), s.size()}; }

	void note(const char *what, int arg, int rc)
	{
		char b[64];
		snprintf(b, sizeof(b), "%s(%d)=%d ", what, arg, rc);
		trail += b;
		if (getenv("KVF_LOCKS_TRACE") != nullptr) {
			fprintf(stderr, "%*s%s\n", 2 * depth, "", b);
		}
	}

	// 0 (or a count), or -1 with a reason.
	void status(const char *what, int arg, int rc, bool counts = false)
	{
		note(what, arg, rc);
		if (rc == -1) {
			if (kvf_error(db) == KVF_SUCCESS) {
				failure = std::string(what) + " failed with no reason: " + trail;
			}
		} else if (rc != 0 && !(counts && rc > 0)) {
			failure = std::string(what) + " gave " + std::to_string(rc) + ": " + trail;
		}
	}

	// The chain of key i, and of key i's text with its NUL (the by-string
	// calls' key).
	uint32_t chain_of(int i, bool with_nul = false)
	{
		std::string s = key_of(i);
		KVF_DATA k = {(unsigned char *)s.c_str(), s.size() + (with_nul ? 1 : 0)};
		return bucket(db, db->hash_fn(&k));
	}

	void clear_error() { db->ecode = KVF_SUCCESS; }

	void pop_unlock(size_t i)
	{
		held h = locks[i];
		locks.erase(locks.begin() + (long)i);
		clear_error();
		int rc;
		std::string k = key_of(h.arg);
		switch (h.k) {
		case held::CHAIN:
			rc = h.type == F_WRLCK ? kvf_chainunlock(db, dk(k)) : kvf_chainunlock_read(db, dk(k));
			break;
		case held::STRING: {
			KVF_DATA kz = {(unsigned char *)k.c_str(), k.size() + 1};
			rc = kvf_chainunlock(db, kz);
			break;
		}
		case held::LIST:
			rc = kvf_unlock(db, h.arg, h.type);
			break;
		case held::NEST:
			rc = kvf_nest_unlock(db, (uint32_t)h.arg, h.type, false);
			break;
		default:
			rc = kvf_transaction_unlock(db, h.type);
			break;
		}
		// a lock a commit or a refused call dropped meanwhile gives -1 here
		status("unlock", h.arg, rc);
	}

	int traverse_cb(int writing)
	{
		struct ctx {
			ops *o;
			int n;
		} c = {this, 0};
		auto fn = [](kvf_context *, KVF_DATA, KVF_DATA, void *p) -> int {
			auto *cx = (ctx *)p;
			// a few calls of the sequence inside the callback, then maybe stop
			if (cx->o->depth < 2 && cx->n++ < 2 && cx->o->more()) {
				cx->o->depth++;
				cx->o->step();
				cx->o->depth--;
			}
			return cx->o->more() && (cx->o->in[cx->o->pos - 1] & 0x80) != 0;
		};
		return writing ? kvf_traverse(db, fn, &c) : kvf_traverse_read(db, fn, &c);
	}

	void step()
	{
		steps++;
		uint8_t op = next();
		uint8_t a = next();
		std::string k = key_of(a);
		int type = (a & 0x40) ? F_RDLCK : F_WRLCK;
		int rc;
		clear_error();
		if (getenv("KVF_LOCKS_TRACE") != nullptr) {
			fprintf(stderr, "%*s[op %d arg %d]\n", 2 * depth, "", op % 34, a);
		}
		switch (op % 34) {
		case 0:
		case 1:
			rc = kvf_chainlock(db, dk(k));
			status("chainlock", a & 15, rc);
			if (rc == 0) {
				locks.push_back({held::CHAIN, a & 15, F_WRLCK});
			}
			break;
		case 2:
			rc = kvf_chainlock_read(db, dk(k));
			status("chainlock_read", a & 15, rc);
			if (rc == 0) {
				locks.push_back({held::CHAIN, a & 15, F_RDLCK});
			}
			break;
		case 3:
			rc = (a & 0x40) ? kvf_chainlock_read_nonblock(db, dk(k)) : kvf_chainlock_nonblock(db, dk(k));
			status("chainlock_nonblock", a & 15, rc);
			if (rc == 0) {
				locks.push_back({held::CHAIN, a & 15, type});
			}
			break;
		case 4:
			rc = kvf_chainlock_with_timeout(db, dk(k), 0);
			status("chainlock_with_timeout", a & 15, rc);
			if (rc == 0) {
				locks.push_back({held::CHAIN, a & 15, F_WRLCK});
			}
			break;
		case 5: {
			int list = (int)(a % (kvf_hash_size(db) + 1)) - 1;
			rc = kvf_lock(db, list, type);
			status("lock", list, rc);
			if (rc == 0) {
				locks.push_back({held::LIST, list, type});
			}
			break;
		}
		case 6:
		case 7:
			if (!locks.empty()) {
				pop_unlock(a % locks.size());
			}
			break;
		case 8: {
			// an unlock of a chain not held, of either type
			bool held_here = false;
			for (const held &h : locks) {
				held_here |= (h.k == held::CHAIN && chain_of(h.arg) == chain_of(a)) ||
				             (h.k == held::STRING && chain_of(h.arg, true) == chain_of(a)) ||
				             (h.k == held::LIST && h.arg == (int)chain_of(a)) ||
				             (h.k == held::NEST && h.arg == (int)lock_offset((int)chain_of(a)));
			}
			if (!held_here && lockall_w == 0 && lockall_r == 0 && db->transaction == nullptr) {
				rc = (a & 0x40) ? kvf_chainunlock_read(db, dk(k)) : kvf_chainunlock(db, dk(k));
				note("stray_unlock", a & 15, rc);
			}
			break;
		}
		case 9:
		case 10: {
			std::string v(a % 40, 'v');
			rc = kvf_store(db, dk(k), dk(v), 1 + a % 3);
			status("store", a & 15, rc);
			break;
		}
		case 11:
			rc = kvf_append(db, dk(k), dk("+"));
			status("append", a & 15, rc);
			break;
		case 12:
			rc = kvf_delete(db, dk(k));
			status("delete", a & 15, rc);
			break;
		case 13: {
			KVF_DATA v = kvf_fetch(db, dk(k));
			note("fetch", a & 15, v.dptr != nullptr);
			free(v.dptr);
			break;
		}
		case 14: {
			auto parser = [](KVF_DATA, KVF_DATA, void *p) -> int {
				auto *o = (ops *)p;
				if (o->depth < 2 && o->more()) {
					o->depth++;
					o->step();
					o->depth--;
				}
				return 0;
			};
			rc = kvf_parse_record(db, dk(k), parser, this);
			note("parse_record", a & 15, rc);
			break;
		}
		case 15:
			rc = (a & 1) ? kvf_lockall_nonblock(db) : kvf_lockall(db);
			status("lockall", a & 1, rc);
			lockall_w += rc == 0;
			break;
		case 16:
			rc = (a & 1) ? kvf_lockall_read_nonblock(db) : kvf_lockall_read(db);
			status("lockall_read", a & 1, rc);
			lockall_r += rc == 0;
			break;
		case 17:
			rc = kvf_unlockall(db);
			note("unlockall", 0, rc);
			lockall_w -= rc == 0 && lockall_w > 0;
			break;
		case 18:
			rc = kvf_unlockall_read(db);
			note("unlockall_read", 0, rc);
			lockall_r -= rc == 0 && lockall_r > 0;
			break;
		case 19:
			rc = (a & 1) ? kvf_transaction_start_nonblock(db) : kvf_transaction_start(db);
			status("transaction_start", a & 1, rc);
			break;
		case 20:
			rc = kvf_transaction_prepare_commit(db);
			status("prepare_commit", 0, rc);
			break;
		case 21:
			rc = kvf_transaction_commit(db);
			status("commit", 0, rc);
			break;
		case 22:
			rc = kvf_transaction_cancel(db);
			status("cancel", 0, rc);
			break;
		case 23:
			if (depth < 2) {
				rc = traverse_cb(1);
				status("traverse", 0, rc, true);
			}
			break;
		case 24:
			if (depth < 2) {
				rc = traverse_cb(0);
				status("traverse_read", 0, rc, true);
			}
			break;
		case 25: {
			KVF_DATA key = kvf_firstkey(db);
			note("firstkey", 0, key.dptr != nullptr);
			free(key.dptr);
			break;
		}
		case 26: {
			KVF_DATA key = kvf_nextkey(db, dk(k));
			note("nextkey", a & 15, key.dptr != nullptr);
			free(key.dptr);
			break;
		}
		case 27: {
			std::string v(a % 20, 't');
			rc = (a & 1) ? kvf_trans_delete(db, dk(k)) : kvf_trans_store(db, dk(k), dk(v), KVF_STORE_REPLACE);
			note("trans_change", a & 1, rc);
			break;
		}
		case 28:
			rc = kvf_transaction_lock(db, type, (a & 0x20) ? KVF_LOCK_NOWAIT : KVF_LOCK_WAIT);
			status("transaction_lock", type, rc);
			if (rc == 0) {
				locks.push_back({held::TXLOCK, 8, type});
			}
			break;
		case 29: {
			static const uint32_t fixed[] = {0, 8, 48, 164};
			uint32_t off = (a & 4) ? fixed[a & 3] : (uint32_t)(168 + 4 * (a % kvf_hash_size(db)));
			rc = kvf_nest_lock(db, off, type, (a & 0x20) ? KVF_LOCK_NOWAIT : KVF_LOCK_WAIT);
			status("nest_lock", (int)off, rc);
			if (rc == 0) {
				locks.push_back({held::NEST, (int)off, type});
			}
			break;
		}
		case 30:
			rc = kvf_exists(db, dk(k));
			note("exists", a & 15, rc);
			break;
		case 31:
			rc = kvf_lock_bystring_with_timeout(db, k.c_str(), 0);
			status("lock_bystring", a & 15, rc);
			if (rc == 0) {
				locks.push_back({held::STRING, a & 15, F_WRLCK});
			}
			break;
		case 32: {
			rc = kvf_chainlock_mark(db, dk(k));
			note("chainlock_mark", a & 15, rc);
			if (rc == 0) {
				rc = kvf_chainlock(db, dk(key_of(a + 1)));
				status("chainlock", (a + 1) & 15, rc);
				if (rc == 0) {
					kvf_chainunlock(db, dk(key_of(a + 1)));
				}
				kvf_chainlock_unmark(db, dk(k));
			}
			break;
		}
		default:
			if (depth == 0) {
				rc = kvf_wipe_all(db);
				status("wipe_all", 0, rc);
			}
			break;
		}
	}

	// Everything the sequence holds given back, then the promises.
	bool finish()
	{
		while (db->transaction != nullptr && kvf_transaction_cancel(db) == 0) {
		}
		while (!locks.empty()) {
			pop_unlock(locks.size() - 1);
		}
		while (lockall_w-- > 0) {
			kvf_unlockall(db);
		}
		while (lockall_r-- > 0) {
			kvf_unlockall_read(db);
		}
		// a key iteration left standing on a record
		if (db->travlocks.off != 0) {
			kvf_unlock_record(db, db->travlocks.off);
			db->travlocks.off = 0;
		}
		if (!failure.empty()) {
			return false;
		}
		if (db->transaction != nullptr || kvf_have_extra_locks(db) || db->allrecord_lock.count != 0) {
			failure = "locks left after the sequence released its own: " + trail;
			return false;
		}
		if (kvf_check(db, nullptr, nullptr) != 0) {
			failure = "kvf_check failed after: " + trail;
			return false;
		}
		if (kvf_store(db, dk("end"), dk("x"), KVF_STORE_REPLACE) != 0) {
			failure = "a store after the sequence failed: " + trail;
			return false;
		}
		KVF_DATA v = kvf_fetch(db, dk("end"));
		bool ok = v.dsize == 1 && v.dptr != nullptr && v.dptr[0] == 'x';
		free(v.dptr);
		if (!ok) {
			failure = "a fetch after the sequence failed: " + trail;
		}
		return ok;
	}

	bool run()
	{
		while (more()) {
			step();
		}
		return finish();
	}
};

} // namespace kvflocks
