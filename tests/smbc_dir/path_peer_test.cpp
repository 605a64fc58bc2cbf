// Path operations against the real peers, with the share's content as the
// truth: mkdir, rmdir, unlink and rename with their errno table (a rename
// onto an existing name replaces it, and loses nothing when it cannot),
// chmod's DOS attributes and utimes' times.
#include "smbc_dir/dir_support.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

using namespace korvi::smbc::test;

class SmbcPathPeer : public ::testing::TestWithParam<peer_kind> {};

// The share's current content: the local directory for impacket, else
// the listing through the library (ksmbd works on a copy of the seed).
listing current(SMBCCTX *ctx, const smbc_peer &peer, const std::string &sub = "")
{
	if (!is_ksmbd(peer.kind))
		return local_listing(peer.dir.path() + sub);
	return smbc_listing(ctx, peer.url(sub));
}

// A call's result with the errno it left, taken at once.
struct outcome {
	int ret;
	int err;
};
outcome run(int ret)
{
	return {ret, ret == 0 ? 0 : errno};
}

// impacket neither keeps DOS attributes nor sets times (it drops the
// connection on the SMB1 time call and ignores the SMB2 one): chmod and
// utimes are checked against ksmbd.
void check_attributes_and_times(SMBCCTX *ctx, const smbc_peer &peer);

TEST_P(SmbcPathPeer, NameSpaceAttributesAndTimes)
{
	smbc_peer peer(GetParam());
	seed_share(peer.dir);
	// ksmbd keeps DOS attributes only where told to, and changes attributes
	// only of files its user owns.
	ASSERT_TRUE(peer.start("--share-opt 'store dos attributes = yes' --share-opt 'force user = root'"));
	smbc_ctx ctx(GetParam());
	ASSERT_NE(ctx.ctx, nullptr);
	auto url = [&](const char *p) { return peer.url(p); };

	ASSERT_EQ(SMBC_mkdir_ctx(ctx, url("/newdir").c_str(), 0755), 0) << strerror(errno);
	EXPECT_EQ(current(ctx, peer)["newdir"], unsigned(SMBC_DIR));

	// impacket answers every failed mkdir with access denied.
	const int mkdir_missing = is_ksmbd(peer.kind) ? ENOENT : EACCES;
	struct row {
		const char *what;
		outcome got;
		int err;
	};
	std::vector<row> rows = {
	        {"mkdir existing", run(SMBC_mkdir_ctx(ctx, url("/newdir").c_str(), 0755)), EEXIST},
	        {"mkdir below missing", run(SMBC_mkdir_ctx(ctx, url("/missing/x").c_str(), 0755)), mkdir_missing},
	        {"rmdir missing", run(SMBC_rmdir_ctx(ctx, url("/missing").c_str())), ENOENT},
	        {"unlink missing", run(SMBC_unlink_ctx(ctx, url("/missing.txt").c_str())), ENOENT},
	        {"rename missing", run(SMBC_rename_ctx(ctx, url("/missing").c_str(), ctx, url("/x").c_str())), ENOENT},
	        {"rename to another share",
	         run(SMBC_rename_ctx(ctx, url("/alpha.txt").c_str(), ctx,
	                             ("smb://127.0.0.1:" + std::to_string(peer.port) + "/OTHER/a").c_str())),
	         EXDEV},
	        {"rename to another server",
	         run(SMBC_rename_ctx(
	                 ctx, url("/alpha.txt").c_str(), ctx,
	                 ("smb://127.0.0.2:" + std::to_string(peer.port) + "/" + peer.share() + "/a").c_str())),
	         EXDEV},
	        {"null URL", run(SMBC_mkdir_ctx(ctx, nullptr, 0)), EINVAL},
	        {"unparsable URL", run(SMBC_unlink_ctx(ctx, "smb:nothing")), EINVAL},
	        {"no context", run(SMBC_rmdir_ctx(nullptr, url("/newdir").c_str())), EINVAL},
	};
	rows.push_back({"unlink empty directory", run(SMBC_unlink_ctx(ctx, url("/empty_dir").c_str())), EISDIR});
	rows.push_back({"rmdir with entries", run(SMBC_rmdir_ctx(ctx, url("/sub").c_str())), ENOTEMPTY});
	rows.push_back({"unlink directory", run(SMBC_unlink_ctx(ctx, url("/sub").c_str())), EISDIR});
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.got.ret, -1);
		EXPECT_EQ(r.got.err, r.err) << strerror(r.got.err);
	}

	EXPECT_EQ(SMBC_rmdir_ctx(ctx, url("/newdir").c_str()), 0) << strerror(errno);
	EXPECT_EQ(SMBC_unlink_ctx(ctx, url("/alpha.txt").c_str()), 0) << strerror(errno);
	EXPECT_EQ(SMBC_rename_ctx(ctx, url("/beta.bin").c_str(), ctx, url("/gamma.bin").c_str()), 0) << strerror(errno);
	listing now = current(ctx, peer);
	EXPECT_EQ(now.count("newdir"), 0u);
	EXPECT_EQ(now.count("alpha.txt"), 0u);
	EXPECT_EQ(now.count("beta.bin"), 0u);
	EXPECT_EQ(now["gamma.bin"], unsigned(SMBC_FILE));
	EXPECT_EQ(now["sub"], unsigned(SMBC_DIR));

	// Onto an existing file: it is replaced, and no aside copy is left.
	ASSERT_EQ(SMBC_rename_ctx(ctx, url("/gamma.bin").c_str(), ctx, url("/with space.txt").c_str()), 0)
	        << strerror(errno);
	listing replaced = current(ctx, peer);
	EXPECT_EQ(replaced.count("gamma.bin"), 0u);
	EXPECT_EQ(replaced["with space.txt"], unsigned(SMBC_FILE));
	EXPECT_EQ(replaced.size(), now.size() - 1);
	if (!is_ksmbd(peer.kind)) {
		EXPECT_EQ(peer.dir.read("with space.txt"), std::string(3000, 'b'));
	}

	// Onto an existing directory: refused, and both stay as they were.
	int ret = SMBC_rename_ctx(ctx, url("/with space.txt").c_str(), ctx, url("/sub").c_str());
	EXPECT_EQ(ret, -1);
	EXPECT_EQ(current(ctx, peer), replaced);
	EXPECT_EQ(current(ctx, peer, "/sub").count("inner.txt"), 1u);

	// A directory with only a dot entry is not empty.
	ASSERT_EQ(SMBC_unlink_ctx(ctx, url("/sub/inner.txt").c_str()), 0) << strerror(errno);
	EXPECT_EQ(SMBC_rename_ctx(ctx, url("/.hidden").c_str(), ctx, url("/sub/.dot").c_str()), 0) << strerror(errno);
	EXPECT_EQ(current(ctx, peer, "/sub"), (listing{{".dot", SMBC_FILE}}));
	errno = 0;
	EXPECT_EQ(SMBC_rmdir_ctx(ctx, url("/sub").c_str()), -1);
	EXPECT_EQ(errno, ENOTEMPTY);
	EXPECT_EQ(current(ctx, peer, "/sub"), (listing{{".dot", SMBC_FILE}}));
	EXPECT_EQ(current(ctx, peer)["empty_dir"], unsigned(SMBC_DIR));

	if (is_ksmbd(peer.kind))
		check_attributes_and_times(ctx, peer);
}

void check_attributes_and_times(SMBCCTX *ctx, const smbc_peer &peer)
{
	raw_share raw(peer);
	const std::string file = peer.url("/with space.txt");
	const char *path = "\\with space.txt";

	uint16_t attr = 0;
	time_t mtime = 0;
	ASSERT_EQ(SMBC_chmod_ctx(ctx, file.c_str(), 0444), 0) << strerror(errno);
	ASSERT_TRUE(raw.attributes(path, &attr, &mtime));
	EXPECT_NE(attr & 0x01, 0) << std::hex << attr;

	// Times change, the read-only bit stays.
	struct timeval tv[2] = {{1000000000, 123}, {1200000000, 456}};
	ASSERT_EQ(SMBC_utimes_ctx(ctx, file.c_str(), tv), 0) << strerror(errno);
	ASSERT_TRUE(raw.attributes(path, &attr, &mtime));
	EXPECT_EQ(mtime, 1200000000);
	EXPECT_NE(attr & 0x01, 0) << std::hex << attr;

	ASSERT_EQ(SMBC_chmod_ctx(ctx, file.c_str(), 0644), 0) << strerror(errno);
	ASSERT_TRUE(raw.attributes(path, &attr, &mtime));
	EXPECT_EQ(attr & 0x21, 0) << std::hex << attr;
	// Owner execute is the archive bit ("map archive" is on by default).
	ASSERT_EQ(SMBC_chmod_ctx(ctx, file.c_str(), 0755), 0) << strerror(errno);
	ASSERT_TRUE(raw.attributes(path, &attr, &mtime));
	EXPECT_EQ(attr & 0x27, 0x20) << std::hex << attr;

	// Without times: now.
	time_t before = time(nullptr);
	ASSERT_EQ(SMBC_utimes_ctx(ctx, file.c_str(), nullptr), 0) << strerror(errno);
	ASSERT_TRUE(raw.attributes(path, &attr, &mtime));
	EXPECT_GE(mtime, before - 2);
	EXPECT_LE(mtime, time(nullptr) + 2);

	errno = 0;
	EXPECT_EQ(SMBC_chmod_ctx(ctx, peer.url("/missing").c_str(), 0644), -1);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	EXPECT_EQ(SMBC_utimes_ctx(ctx, peer.url("/missing").c_str(), nullptr), -1);
	EXPECT_EQ(errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Peers, SmbcPathPeer,
                         ::testing::Values(peer_kind::impacket_nt1, peer_kind::impacket_smb2, peer_kind::ksmbd_21,
                                           peer_kind::ksmbd_311),
                         peer_param_name);

} // namespace
