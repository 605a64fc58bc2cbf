// The model of a tree that the random-operation test and the operation
// fuzz target check the allocator against: each live chunk mapped to its
// parent (NULL for the top). No test framework here, so that the fuzz tree
// can use it too.
#pragma once

#include <map>
#include <vector>

namespace hpool_test {

struct parent_map {
	std::map<void *, void *> parent;

	std::vector<void *> children(void *p) const
	{
		std::vector<void *> v;
		for (auto &[c, par] : parent) {
			if (par == p) {
				v.push_back(c);
			}
		}
		return v;
	}
	bool in_subtree(void *p, void *top) const
	{
		while (p != nullptr) {
			if (p == top) {
				return true;
			}
			auto it = parent.find(p);
			p = it == parent.end() ? nullptr : it->second;
		}
		return false;
	}
	// top and everything below it
	std::vector<void *> subtree(void *top) const
	{
		std::vector<void *> v;
		for (auto &[c, p] : parent) {
			if (in_subtree(c, top)) {
				v.push_back(c);
			}
		}
		return v;
	}
	// A resize moved old to now: its children follow.
	void moved(void *old, void *now)
	{
		for (auto &[c, p] : parent) {
			if (p == old) {
				p = now;
			}
		}
		parent[now] = parent[old];
		parent.erase(old);
	}
};

} // namespace hpool_test
