// The slapd peer of ../shared/peers/slapd for the LDAP client tests:
// started with the sample directory and any extra options, stopped again.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include "common/peers_dir.h"

namespace korvi::test {

struct slapd_peer {
	std::string port, pid, base;

	static std::string script(const char *name)
	{
		return korvi::test::peer_script(KORVI_SOURCE_DIR, "slapd", name);
	}

	// False (and a test failure) when slapd does not start.
	bool start(const std::string &args = "")
	{
		std::string cmd = script("start") + " --lifetime 600 --ldif " + script("sample.ldif") + " " + args +
		                  " 2>/dev/null";
		FILE *p = popen(cmd.c_str(), "r");
		if (p == nullptr) {
			ADD_FAILURE() << "cannot run " << cmd;
			return false;
		}
		char line[4096] = {0};
		bool got = fgets(line, sizeof(line), p) != nullptr;
		pclose(p);
		std::map<std::string, std::string> kv;
		std::istringstream in(line);
		for (std::string tok; in >> tok;) {
			auto eq = tok.find('=');
			if (eq != std::string::npos)
				kv[tok.substr(0, eq)] = tok.substr(eq + 1);
		}
		port = kv["PORT"];
		pid = kv["PID"];
		base = kv["BASE"];
		if (!got || pid.empty()) {
			ADD_FAILURE() << "slapd peer did not start: " << cmd;
			return false;
		}
		return true;
	}

	std::string url() const { return "ldap://127.0.0.1:" + port; }

	void stop()
	{
		if (!pid.empty()) {
			EXPECT_EQ(system((script("stop") + " " + pid + " >/dev/null 2>&1").c_str()), 0);
			pid.clear();
		}
	}
};

} // namespace korvi::test
