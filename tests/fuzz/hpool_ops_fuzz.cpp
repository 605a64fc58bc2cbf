// Allocator operation sequences from arbitrary bytes: create, pool, steal,
// reference, set a limit, resize, free, free the children and set a
// destructor, against a
// model that maps each live chunk to its parent. After every step the tree
// validator must find the tree sound and, unless references took part (they
// move and keep chunks by rules the model does not restate), the tree must
// hold exactly the model's chunks under the model's parents, and exactly
// the destructors of the released chunks must have run. Freed memory
// reached again, leaks and mistyped calls are the sanitizers' to see.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include <korvi/hpool.h>

#include "hpool/hpool_internal.h"
#include "../hpool/support/parent_map.h"

namespace {

using korvi::hpool::chunk;
using korvi::hpool::REFERENCE_MARKER;
using korvi::hpool::tc_ptr;
using korvi::hpool::tc_raw;

std::set<void *> destructed;

int record_destructor(void *ptr)
{
	destructed.insert(ptr);
	return 0;
}

struct model : hpool_test::parent_map {
	std::set<void *> with_destructor;

	// After a release of these chunks (no references involved): their
	// destructors, and no others, ran.
	void released(const std::vector<void *> &v)
	{
		std::set<void *> expect;
		for (void *c : v) {
			if (with_destructor.erase(c) != 0) {
				expect.insert(c);
			}
		}
		if (expect != destructed) {
			fprintf(stderr, "destructors: %zu expected, %zu ran\n", expect.size(), destructed.size());
			abort();
		}
		destructed.clear();
	}
	void *root = nullptr;
	std::map<void *, bool> handle; // reference handles: never picked

	void add(void *c, void *p, bool is_handle = false)
	{
		parent[c] = p;
		handle[c] = is_handle;
	}
	// Whether references take part in releasing these chunks.
	bool refs_in(const std::vector<void *> &v) const
	{
		for (void *c : v) {
			if (!handle.at(c) && hpool_reference_count(c) != 0) {
				return true;
			}
		}
		return false;
	}
	void erase(const std::vector<void *> &v)
	{
		for (void *c : v) {
			parent.erase(c);
			handle.erase(c);
		}
	}
	void walk(chunk *tc)
	{
		for (chunk *c = tc->child; c != nullptr; c = c->next) {
			add(tc_ptr(c), tc_ptr(tc), c->name == REFERENCE_MARKER);
			walk(c);
		}
	}
	// After steps whose outcome references decide: read the tree anew.
	void resync()
	{
		parent.clear();
		handle.clear();
		parent[root] = nullptr;
		handle[root] = false;
		walk(tc_raw(root));
		std::set<void *> still;
		for (void *c : with_destructor) {
			if (parent.count(c) != 0) {
				still.insert(c);
			}
		}
		with_destructor = still;
		destructed.clear();
	}
	bool agrees() const
	{
		if (hpool_total_blocks(root) != parent.size()) {
			return false;
		}
		for (auto &[c, p] : parent) {
			if (c != root && hpool_parent(c) != p) {
				return false;
			}
		}
		return true;
	}
};

struct reader {
	const uint8_t *d;
	size_t n;
	uint8_t byte()
	{
		if (n == 0) {
			return 0;
		}
		n--;
		return *d++;
	}
};

void *pick(const model &m, reader &r, bool allow_root)
{
	std::vector<void *> v;
	for (auto &[c, p] : m.parent) {
		if (!m.handle.at(c) && (allow_root || c != m.root)) {
			v.push_back(c);
		}
	}
	if (v.empty()) {
		return nullptr;
	}
	return v[r.byte() % v.size()];
}

void check(const model &m)
{
	const char *why = nullptr;
	if (!korvi::hpool::validate_tree(m.root, &why)) {
		fprintf(stderr, "tree unsound: %s\n", why);
		abort();
	}
	if (!m.agrees()) {
		fprintf(stderr, "tree and model disagree\n");
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	reader r{data, size};
	model m;
	m.root = hpool_named_const(nullptr, 0, "root");
	if (m.root == nullptr) {
		return 0;
	}
	m.add(m.root, nullptr);
	destructed.clear();
	for (int step = 0; step < 200 && r.n != 0; step++) {
		uint8_t op = r.byte() % 9;
		switch (op) {
		case 0: { // create
			void *p = pick(m, r, true);
			size_t sz = r.byte();
			void *c = hpool_named_const(p, sz, "c");
			if (c != nullptr) {
				m.add(c, p);
			}
			break;
		}
		case 1: { // pool
			void *p = pick(m, r, true);
			size_t sz = 64 + 16 * (size_t)r.byte();
			void *c = hpool_pool(p, sz);
			if (c != nullptr) {
				m.add(c, p);
			}
			break;
		}
		case 2: { // steal, never under the chunk's own subtree
			void *c = pick(m, r, false);
			void *to = pick(m, r, true);
			if (c != nullptr && !m.in_subtree(to, c)) {
				hpool_steal(to, c);
				m.parent[c] = to;
			}
			break;
		}
		case 3: { // reference
			void *holder = pick(m, r, true);
			void *target = pick(m, r, false);
			if (target != nullptr && hpool_reference(holder, target) != nullptr) {
				m.add(tc_ptr(tc_raw(holder)->child), holder, true);
			}
			break;
		}
		case 4: { // limit: 0 counts and refuses nothing
			void *c = pick(m, r, true);
			size_t max = 64 * (size_t)r.byte();
			hpool_set_memlimit(c, max);
			break;
		}
		case 5: { // resize
			void *c = pick(m, r, false);
			if (c == nullptr) {
				break;
			}
			size_t sz = 1 + 8 * (size_t)r.byte();
			void *q = _hpool_realloc(nullptr, c, sz, "c");
			if (q != nullptr && q != c) {
				m.moved(c, q);
				if (m.with_destructor.erase(c) != 0) {
					m.with_destructor.insert(q);
				}
				m.handle[q] = false;
				m.handle.erase(c);
			}
			break;
		}
		case 6: { // free
			void *c = pick(m, r, false);
			if (c == nullptr) {
				break;
			}
			std::vector<void *> sub = m.subtree(c);
			bool refs = m.refs_in(sub);
			int rc = hpool_free(c);
			if (refs) {
				m.resync();
			} else if (rc != 0) {
				fprintf(stderr, "free of a chunk without references refused\n");
				abort();
			} else {
				m.erase(sub);
				m.released(sub);
			}
			break;
		}
		case 7: { // free the children
			void *c = pick(m, r, true);
			std::vector<void *> sub = m.subtree(c);
			bool refs = m.refs_in(sub);
			hpool_free_children(c);
			if (refs) {
				m.resync();
			} else {
				sub.erase(std::find(sub.begin(), sub.end(), c));
				m.erase(sub);
				m.released(sub);
			}
			break;
		}
		case 8: { // a destructor that lets the chunk go
			void *c = pick(m, r, false);
			if (c != nullptr) {
				hpool_set_destructor(c, record_destructor);
				m.with_destructor.insert(c);
			}
			break;
		}
		}
		check(m);
	}
	destructed.clear();
	if (hpool_free(m.root) != 0) {
		fprintf(stderr, "root refused to go\n");
		abort();
	}
	return 0;
}
