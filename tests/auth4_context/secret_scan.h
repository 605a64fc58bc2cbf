// Looks for secrets in every block released while a scan is alive: a
// password, hash or key left behind in freed memory counts as a hit (the
// free hook of tests/common/free_watch.h; sanitizer tree only).
#pragma once

#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <string>
#include <vector>

#include "common/free_watch.h"

namespace korvi::test {

class SecretScan {
public:
	static constexpr bool available() { return free_watch::available(); }
	explicit SecretScan(const std::vector<std::string> &needles)
	{
		free_watch::install();
		free_watch::w.count = 0;
		for (const std::string &n : needles) {
			if (free_watch::w.count < 4 && !n.empty() && n.size() <= sizeof(free_watch::w.secret[0])) {
				memcpy(free_watch::w.secret[free_watch::w.count], n.data(), n.size());
				free_watch::w.len[free_watch::w.count++] = n.size();
			}
		}
		free_watch::w.apart = inside_database;
	}
	// Watching starts here, not in the constructor, so that the needles'
	// own temporaries are gone before it does.
	void start() { free_watch::start(); }
	~SecretScan()
	{
		free_watch::stop();
		free_watch::w.apart = nullptr;
	}
	// Releases outside the directory database's own record handling.
	int hits() const { return free_watch::w.hits; }
	// Releases inside it: the stored entry's values, read or rewritten.
	int database_hits() const { return free_watch::w.apart_hits; }

private:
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
};

} // namespace korvi::test
