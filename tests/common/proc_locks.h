// What /proc/locks says of another process's file locks: the tests that
// must act only once a process is blocked on a lock wait for this instead
// of sleeping.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace korvi::test {

// Whether /proc/locks shows pid waiting for a lock on the file of inode.
inline bool waits_for_lock(pid_t pid, ino_t inode)
{
	std::ifstream f("/proc/locks");
	std::string line;
	while (std::getline(f, line)) {
		std::istringstream is(line);
		std::string id, arrow, kind, adv, rw, dev;
		pid_t p = 0;
		is >> id >> arrow >> kind >> adv >> rw >> p >> dev;
		size_t c = dev.rfind(':');
		if (arrow == "->" && p == pid && c != std::string::npos && std::stoull(dev.substr(c + 1)) == inode)
			return true;
	}
	return false;
}

} // namespace korvi::test
