// A throw-away Heimdal realm on loopback for the tests of one suite.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <korvi/param_kx3.h>
#include "common/peers_dir.h"

namespace korvi::test {

struct kdc_peer {
	std::string port, pid, krb5_config, keytab, realm;
	// libfaketime's shared objects made by the start of a realm with a
	// shifted clock: its first process makes them and nobody removes them.
	std::vector<std::string> faketime_shm;

	static std::set<std::string> faketime_objects()
	{
		std::set<std::string> names;
		std::error_code ec;
		for (const auto &e : std::filesystem::directory_iterator("/dev/shm", ec)) {
			std::string n = e.path().filename().string();
			if (n.rfind("faketime_shm_", 0) == 0) {
				names.insert(n.substr(sizeof("faketime_shm_") - 1));
			}
		}
		return names;
	}

	// The peers live in ../shared beside the project (or beside the
	// worktrees' parent).
	static std::string script(const char *name)
	{
		return korvi::test::peer_script(KORVI_SOURCE_DIR, "heimdal-kdc", name);
	}

	// False (and a test failure) when the realm cannot be started. With
	// clock_ahead (e.g. "+1h") the realm runs with libfaketime preloaded, its
	// clock that far ahead of ours. find keeps the true clock: the start
	// script ages other realms' run dirs with it, and under the shifted
	// clock it would take a sibling's fresh run dir for an old one.
	bool start(const std::string &args, const std::string &clock_ahead = "")
	{
		std::string env;
		std::set<std::string> shm_before;
		if (!clock_ahead.empty()) {
			shm_before = faketime_objects();
			env = "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 FAKETIME='" +
			      clock_ahead + "' FAKETIME_SKIP_CMDS=find ";
		}
		std::string cmd = env + script("start") + " --lifetime 600 " + args + " 2>/dev/null";
		FILE *p = popen(cmd.c_str(), "r");
		if (p == nullptr) {
			ADD_FAILURE() << "cannot run " << cmd;
			return false;
		}
		char line[4096] = {0};
		bool got = fgets(line, sizeof(line), p) != nullptr;
		pclose(p);
		if (!clock_ahead.empty()) {
			for (const auto &id : faketime_objects()) {
				if (shm_before.count(id) == 0) {
					faketime_shm.push_back(id);
				}
			}
		}
		if (!got) {
			ADD_FAILURE() << "heimdal-kdc peer did not start";
			return false;
		}
		std::map<std::string, std::string> kv;
		std::istringstream in(line);
		std::string tok;
		while (in >> tok) {
			auto eq = tok.find('=');
			if (eq != std::string::npos) {
				kv[tok.substr(0, eq)] = tok.substr(eq + 1);
			}
		}
		port = kv["PORT"];
		pid = kv["PID"];
		krb5_config = kv["KRB5_CONFIG"];
		keytab = kv["KEYTAB"];
		realm = kv["REALM"];
		return !pid.empty();
	}

	std::string dir() const { return krb5_config.substr(0, krb5_config.rfind('/')); }
	std::string tcp_config() const { return dir() + "/krb5-tcp.conf"; }

	int kadmin(const std::string &args) const
	{
		std::string cmd = "kadmin.heimdal -l -c '" + krb5_config + "' " + args + " >/dev/null 2>&1";
		return system(cmd.c_str());
	}

	// Fetches a ticket for principal into FILE:<dir>/cc with Heimdal's kinit
	// and makes that the default cache (KRB5CCNAME); false when kinit fails.
	bool kinit_default_cache(const std::string &dir, const char *principal, const char *password) const
	{
		std::string cc = "FILE:" + dir + "/cc";
		std::string cmd = std::string("echo ") + password + " | KRB5_CONFIG='" + krb5_config +
		                  "' KRB5CCNAME=" + cc + " kinit.heimdal --password-file=STDIN " + principal +
		                  " >/dev/null 2>&1";
		if (system(cmd.c_str()) != 0) {
			return false;
		}
		setenv("KRB5CCNAME", cc.c_str(), 1);
		return true;
	}

	// Our acceptors read the machine keys from the peer's keytab.
	void use_as_dedicated_keytab() const
	{
		EXPECT_TRUE(lp_set_cmdline("kerberos method", "dedicated keytab"));
		EXPECT_TRUE(lp_set_cmdline("dedicated keytab file", ("FILE:" + keytab).c_str()));
	}

	void stop()
	{
		if (!pid.empty()) {
			std::string cmd = script("stop") + " " + pid + " >/dev/null 2>&1";
			EXPECT_EQ(system(cmd.c_str()), 0);
			pid.clear();
		}
		// Only objects whose maker has ended; the realm is gone by now.
		std::error_code ec;
		for (const auto &id : faketime_shm) {
			if (!std::filesystem::exists("/proc/" + id, ec)) {
				std::filesystem::remove("/dev/shm/faketime_shm_" + id, ec);
				std::filesystem::remove("/dev/shm/sem.faketime_sem_" + id, ec);
			}
		}
		faketime_shm.clear();
	}
};

} // namespace korvi::test
