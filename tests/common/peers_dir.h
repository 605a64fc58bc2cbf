// Where the shared test peers live: $KORVI_PEERS_DIR when set, else
// ../shared/peers beside the source tree (one level further up for a
// worktree beside it). Every peer helper takes its scripts from here, so
// that one variable points them all at the peers from a clone elsewhere.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvi::test {

inline std::string peers_dir(const std::string &source_dir)
{
	if (const char *env = getenv("KORVI_PEERS_DIR"); env != nullptr && *env != '\0')
		return env;
	for (const char *rel : {"/../shared/peers", "/../../shared/peers"}) {
		std::string dir = source_dir + rel;
		if (access(dir.c_str(), X_OK) == 0)
			return dir;
	}
	return source_dir + "/../shared/peers";
}

// PEERS/peer/name, e.g. peer_script(KORVI_SOURCE_DIR, "slapd", "start").
inline std::string peer_script(const std::string &source_dir, const char *peer, const char *name)
{
	return peers_dir(source_dir) + "/" + peer + "/" + name;
}

} // namespace korvi::test
