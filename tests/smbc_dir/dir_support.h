// Helpers of the directory peer tests: a seeded share, listings through the
// library and of the local truth, and a plain connection-layer connection
// that reads attributes behind the library's back.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <korvi/cli_file.h>
#include <korvi/cli_list.h>
#include <korvi/libsmb.h>
#include <korvi/smbc.h>
#include <korvi/status.h>

#include "smbc/internal.h"

#include "smbc/smbc_fixture.h"

namespace korvi::smbc::test {

// name -> entry type (SMBC_DIR or SMBC_FILE)
using listing = std::map<std::string, unsigned int>;

inline void seed_share(const korvi::test::temp_dir &d)
{
	d.write("alpha.txt", "alpha");
	d.write("beta.bin", std::string(3000, 'b'));
	d.write("with space.txt", "space");
	d.write(".hidden", "h");
	mkdir(d.file("sub").c_str(), 0755);
	d.write("sub/inner.txt", "inner");
	mkdir(d.file("empty_dir").c_str(), 0755);
}

// What a directory of the local tree holds.
inline listing local_listing(const std::string &path)
{
	listing out;
	for (const auto &e : std::filesystem::directory_iterator(path))
		out[e.path().filename().string()] = e.is_directory() ? SMBC_DIR : SMBC_FILE;
	return out;
}

// What readdir gives for a URL, "." and ".." left out; the errno of a
// failed opendir goes to *err.
inline listing smbc_listing(SMBCCTX *ctx, const std::string &url, int *err = nullptr)
{
	listing out;
	SMBCFILE *dir = SMBC_opendir_ctx(ctx, url.c_str());
	if (err != nullptr)
		*err = dir == nullptr ? errno : 0;
	if (dir == nullptr) {
		if (err == nullptr)
			ADD_FAILURE() << "opendir " << url << ": " << strerror(errno);
		return out;
	}
	while (struct smbc_dir_entry *e = SMBC_readdir_ctx(ctx, dir)) {
		std::string name = e->name;
		if (name != "." && name != "..")
			out[name] = e->entry_type;
	}
	EXPECT_EQ(SMBC_closedir_ctx(ctx, dir), 0);
	return out;
}

// A connection-layer session on the peer's share, for reading attributes
// the library has set.
struct raw_share {
	struct cli_state *cli = nullptr;

	explicit raw_share(const smbc_peer &peer)
	{
		NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, peer.port, peer.share(), "?????",
		                                  "tester", "WORKGROUP", "secret123", 0, SMB_SIGNING_DEFAULT);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	}
	~raw_share() { cli_shutdown(cli); }
	raw_share(const raw_share &) = delete;
	raw_share &operator=(const raw_share &) = delete;

	// DOS attributes and write time of a path ("\\name"); false when the
	// query fails.
	bool attributes(const char *path, uint16_t *attr, time_t *write_time)
	{
		struct timespec c = {}, a = {}, w = {}, ch = {};
		off_t size = 0;
		uint64_t ino = 0;
		if (cli == nullptr || !NT_STATUS_IS_OK(cli_qpathinfo2(cli, path, &c, &a, &w, &ch, &size, attr, &ino)))
			return false;
		*write_time = w.tv_sec;
		return true;
	}
};

inline std::string peer_param_name(const ::testing::TestParamInfo<peer_kind> &info)
{
	return peer_name(info.param);
}

} // namespace korvi::smbc::test
