// Looks for secrets in every block the allocator releases while alive:
// a password, hash or key left behind in freed memory counts as a hit.
#pragma once

#include <cstdlib>
#include <execinfo.h>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/hpool.h>

namespace korvi::test {

class SecretScan {
public:
	explicit SecretScan(std::vector<std::string> needles)
	{
		needles_() = std::move(needles);
		hits_() = 0;
		database_hits_() = 0;
		setenv("HPOOL_FREE_FILL", "0x5a", 1);
		hpool_test_set_release_observer(observe);
	}
	~SecretScan()
	{
		unsetenv("HPOOL_FREE_FILL");
		hpool_test_set_release_observer(nullptr);
	}
	// Releases outside the directory database's own record handling.
	int hits() const { return hits_(); }
	// Releases inside it: the stored entry's values, read or rewritten.
	int database_hits() const { return database_hits_(); }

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
	static int &database_hits_()
	{
		static int h;
		return h;
	}
	// The directory database reads and rewrites whole records, secrets
	// included; those copies are its own and are counted apart.
	static bool inside_database()
	{
		void *bt[48];
		int n = backtrace(bt, 48);
		char **names = backtrace_symbols(bt, n);
		bool inside = false;
		for (int i = 0; names != nullptr && i < n && !inside; i++) {
			inside = strstr(names[i], "(vrx_request+") != nullptr;
		}
		free(names);
		return inside;
	}
	static void observe(const void *p, size_t n)
	{
		for (const std::string &s : needles_()) {
			if (!s.empty() && memmem(p, n, s.data(), s.size()) != nullptr) {
				if (inside_database()) {
					database_hits_()++;
				} else {
					hits_()++;
				}
			}
		}
	}
};

} // namespace korvi::test
