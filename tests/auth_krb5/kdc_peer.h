// A throw-away Heimdal realm on loopback for the tests of one suite.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include <korvi/param_kx3.h>

namespace korvi::test {

struct kdc_peer {
	std::string port, pid, krb5_config, keytab, realm;

	// The peers live in ../shared beside the project (or beside the
	// worktrees' parent).
	static std::string script(const char *name)
	{
		for (const char *up : {"/../shared", "/../../shared"}) {
			std::string path = std::string(KORVI_SOURCE_DIR) + up + "/peers/heimdal-kdc/" + name;
			if (access(path.c_str(), X_OK) == 0) {
				return path;
			}
		}
		return std::string(KORVI_SOURCE_DIR) + "/../shared/peers/heimdal-kdc/" + name;
	}

	// False (and a test failure) when the realm cannot be started.
	bool start(const std::string &args)
	{
		std::string cmd = script("start") + " --lifetime 600 " + args + " 2>/dev/null";
		FILE *p = popen(cmd.c_str(), "r");
		if (p == nullptr) {
			ADD_FAILURE() << "cannot run " << cmd;
			return false;
		}
		char line[4096] = {0};
		bool got = fgets(line, sizeof(line), p) != nullptr;
		pclose(p);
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
		lp_set_cmdline("kerberos method", "dedicated keytab");
		lp_set_cmdline("dedicated keytab file", ("FILE:" + keytab).c_str());
	}

	void stop()
	{
		if (!pid.empty()) {
			std::string cmd = script("stop") + " " + pid + " >/dev/null 2>&1";
			EXPECT_EQ(system(cmd.c_str()), 0);
			pid.clear();
		}
	}
};

} // namespace korvi::test
