// Looks for secrets in every block the allocator releases while alive:
// a password, hash or key left behind in freed memory counts as a hit.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hpool/hpool_internal.h"

namespace korvi::test {

class SecretScan {
public:
	explicit SecretScan(std::vector<std::string> needles)
	{
		needles_() = std::move(needles);
		hits_() = 0;
		setenv("HPOOL_FREE_FILL", "0x5a", 1);
		korvi::hpool::reset_free_fill_lookup();
		korvi::hpool::release_observer = observe;
	}
	~SecretScan()
	{
		korvi::hpool::release_observer = nullptr;
		unsetenv("HPOOL_FREE_FILL");
		korvi::hpool::reset_free_fill_lookup();
	}
	int hits() const { return hits_(); }

private:
	static std::vector<std::string> &needles_()
	{
		static std::vector<std::string> n;
		return n;
	}
	static int &hits_()
	{
		static int h;
		return h;
	}
	static void observe(const void *p, size_t n)
	{
		for (const std::string &s : needles_()) {
			if (!s.empty() && memmem(p, n, s.data(), s.size()) != nullptr) {
				hits_()++;
			}
		}
	}
};

} // namespace korvi::test
