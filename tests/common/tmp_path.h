// Where the tests and fuzz targets make their scratch files: $TMPDIR where
// it is set, /tmp otherwise. The test command gives each run a directory
// of its own there and fails the run on whatever is left in it; the
// allocation-failure torture gives each child run one and removes it after
// the child, which ends without running its clean-ups.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace korvi::test {

inline std::string tmp_root()
{
	const char *t = getenv("TMPDIR");
	return t != nullptr && t[0] == '/' ? std::string(t) : std::string("/tmp");
}

// "<root>/<stem>XXXXXX", a template for mkdtemp and mkstemp.
inline std::string tmp_template(const std::string &stem)
{
	return tmp_root() + "/" + stem + "XXXXXX";
}

// A scratch directory "<root>/<stem>XXXXXX" made on the first call for
// that stem and removed, with what it holds, when the process exits: for
// what a whole test program shares (a peer's share, a fuzz target's
// database). A process that is killed, or ends by _exit, leaves it.
// Its table belongs to one thread at a time: the one that makes the
// program's fixtures (and, at exit, the one that ends the process).
inline const std::string &process_dir(const std::string &stem)
{
	static std::map<std::string, std::string> dirs;
	auto it = dirs.find(stem);
	if (it != dirs.end())
		return it->second;
	std::string tmpl = tmp_template(stem);
	if (mkdtemp(tmpl.data()) == nullptr)
		abort();
	if (dirs.empty())
		atexit([] {
			for (const auto &d : dirs) {
				std::error_code ec;
				std::filesystem::remove_all(d.second, ec);
			}
		});
	return dirs.emplace(stem, tmpl).first->second;
}

} // namespace korvi::test
