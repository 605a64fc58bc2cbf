// Timed-cache tests run under a frozen fake clock: each test re-runs itself
// (this executable, filtered to the one test) with libfaketime preloaded,
// reading the time from a file the test rewrites. The cache files live in
// a scratch lock and cache directory of a configuration loaded for the test.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <korvi/gencache.h>
#include <korvi/kvf.h>
#include <korvi/param_kx3.h>
#include <korvi/util_memcache.h>

#include "common/sanitizers.h"
#include "common/temp_dir.h"
#include "db/gencache/gencache_internal.h"

extern char **environ;

namespace gctest {

constexpr const char faketime_lib[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr time_t start_time = 1900000000; // 2030-03-17, a ten-digit time

class GencacheTest : public ::testing::Test {
protected:
	korvi::test::temp_dir dir{"gencache"};
	std::string clock_file;

	void SetUp() override
	{
#if KORVI_TEST_ASAN
		GTEST_SKIP() << "libfaketime cannot be preloaded into a sanitized process";
#endif
	}

	// False in the parent run, which has checked the child's result; the
	// test body then ends. True in the child, which runs the body.
	bool under_faketime()
	{
		const char *f = getenv("KORVI_FAKETIME_FILE");
		if (f != nullptr) {
			clock_file = f;
			setup_config();
			set_now(start_time);
			return true;
		}
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
		std::string file = dir.file("clock");
		write_clock(file, start_time);
		std::string env_file = "KORVI_FAKETIME_FILE=" + file;
		std::string env_stamp = "FAKETIME_TIMESTAMP_FILE=" + file;
		std::string env_preload = std::string("LD_PRELOAD=") + faketime_lib;
		std::vector<std::string> env_strs = {
		        env_file,    env_stamp,
		        env_preload, "FAKETIME_NO_CACHE=1",
		        "TZ=UTC",    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
		for (char **e = environ; *e; e++) {
			std::string s = *e;
			if (s.rfind("LD_PRELOAD=", 0) != 0 && s.rfind("ASAN_OPTIONS=", 0) != 0 &&
			    s.rfind("TZ=", 0) != 0) {
				env_strs.push_back(s);
			}
		}
		std::vector<char *> envp;
		for (auto &s : env_strs) {
			envp.push_back(s.data());
		}
		envp.push_back(nullptr);
		std::string self = "/proc/self/exe";
		char *argv[] = {self.data(), filter.data(), nullptr};
		EXPECT_EQ(access(faketime_lib, R_OK), 0) << "libfaketime is missing (package faketime)";
		pid_t pid;
		int rc = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data());
		EXPECT_EQ(rc, 0);
		if (rc == 0) {
			int status = 0;
			waitpid(pid, &status, 0);
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run under faketime failed";
		}
		return false;
	}

	static void write_clock(const std::string &file, time_t t)
	{
		struct tm tm;
		gmtime_r(&t, &tm);
		char buf[64];
		strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
		std::ofstream(file + ".new") << buf << "\n";
		rename((file + ".new").c_str(), file.c_str());
	}

	void set_now(time_t t)
	{
		write_clock(clock_file, t);
		ASSERT_EQ(time(nullptr), t) << "the fake clock does not follow its file";
	}

	void setup_config(const std::string &extra = "")
	{
		std::string conf =
		        dir.write("smb.conf", "[global]\n lock directory = " + dir.file("lock") +
		                                      "\n cache directory = " + dir.file("cache") + "\n" + extra);
		ASSERT_TRUE(lp_load_global(conf.c_str()));
		korvi::gencache::close_files();
	}

	void TearDown() override
	{
		korvi::gencache::close_files();
	}

	// A handle on one of the two cache files, shared with the cache's own.
	struct kvf_context *file(const char *which)
	{
		// Any lookup opens both files first.
		gencache_parse(
		        "open", [](time_t, DATA_BLOB, void *) {}, nullptr);
		std::string path = std::string(which) == "gencache.kvf" ? dir.file("cache/gencache.kvf")
		                                                        : dir.file("lock/gencache_notrans.kvf");
		struct kvf_wrap *w = kvf_wrap_open(handles, path.c_str(), 0, 0, O_RDWR, 0);
		EXPECT_NE(w, nullptr) << path;
		return w ? w->kvf : nullptr;
	}
	HPOOL_CTX *handles = hpool_new(nullptr);
	~GencacheTest() override
	{
		hpool_free(handles);
	}

	static std::map<std::string, std::string> contents(struct kvf_context *kvf)
	{
		std::map<std::string, std::string> m;
		kvf_traverse_read(
		        kvf,
		        [](struct kvf_context *, KVF_DATA k, KVF_DATA v, void *p) {
			        (*(std::map<std::string, std::string> *)p)[std::string((char *)k.dptr, k.dsize)] =
			                std::string((char *)v.dptr, v.dsize);
			        return 0;
		        },
		        &m);
		return m;
	}

	static std::string get(const char *key)
	{
		HPOOL_CTX *mem = hpool_new(nullptr);
		char *v = nullptr;
		std::string r = gencache_get(key, mem, &v, nullptr) ? std::string(v) : std::string("<none>");
		hpool_free(mem);
		return r;
	}
};

} // namespace gctest
