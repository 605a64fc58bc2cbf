// Directory handles against the real peers: what readdir and getdents give
// for a share directory is what the share holds (the local directory for
// impacket, the seed for ksmbd); positions come back through lseekdir; a
// server URL lists the shares; opendir's own errnos.
#include "smbc_dir/dir_support.h"

#include <cerrno>
#include <cstring>

namespace {

using namespace korvi::smbc::test;

class SmbcDirPeer : public ::testing::TestWithParam<peer_kind> {};

// The entries of one getdents call, stepped by entry_length.
void unpack_into(const char *buf, int len, listing *out)
{
	for (int at = 0; at < len;) {
		struct smbc_dir_entry e;
		memcpy(&e, buf + at, sizeof(e));
		std::string name = buf + at + offsetof(struct smbc_dir_entry, name);
		if (name != "." && name != "..")
			(*out)[name] = e.entry_type;
		ASSERT_GT(e.entry_length, 0u);
		at += int(e.entry_length);
	}
}

TEST_P(SmbcDirPeer, ListingsAreTheShareContentAndRefusalsTheirErrnos)
{
	smbc_peer peer(GetParam());
	seed_share(peer.dir);
	ASSERT_TRUE(peer.start());
	smbc_ctx ctx(GetParam());
	ASSERT_NE(ctx.ctx, nullptr);

	listing truth = local_listing(peer.dir.path());
	EXPECT_EQ(smbc_listing(ctx, peer.url()), truth);
	EXPECT_EQ(smbc_listing(ctx, peer.url("/")), truth);
	EXPECT_EQ(smbc_listing(ctx, peer.url("/sub")), local_listing(peer.dir.file("sub")));
	EXPECT_EQ(smbc_listing(ctx, peer.url("/empty_dir/")), listing{});

	// getdents in small buffers gives the same entries as readdir.
	SMBCFILE *dir = SMBC_opendir_ctx(ctx, peer.url().c_str());
	ASSERT_NE(dir, nullptr) << strerror(errno);
	listing packed;
	alignas(struct smbc_dir_entry) char buf[100];
	int calls = 0;
	for (int got;
	     (got = SMBC_getdents_ctx(ctx, dir, reinterpret_cast<struct smbc_dir_entry *>(buf), sizeof(buf))) > 0;
	     calls++)
		unpack_into(buf, got, &packed);
	EXPECT_EQ(packed, truth);
	EXPECT_GT(calls, 1);

	// telldir, three readdirs, lseekdir back: the same entry again.
	ASSERT_EQ(SMBC_lseekdir_ctx(ctx, dir, 0), 0);
	ASSERT_NE(SMBC_readdir_ctx(ctx, dir), nullptr);
	off_t pos = SMBC_telldir_ctx(ctx, dir);
	ASSERT_NE(pos, -1);
	std::string after_tell = SMBC_readdir_ctx(ctx, dir)->name;
	ASSERT_NE(SMBC_readdir_ctx(ctx, dir), nullptr);
	ASSERT_NE(SMBC_readdir_ctx(ctx, dir), nullptr);
	ASSERT_EQ(SMBC_lseekdir_ctx(ctx, dir, pos), 0);
	EXPECT_EQ(SMBC_readdir_ctx(ctx, dir)->name, after_tell);
	ASSERT_EQ(SMBC_lseekdir_ctx(ctx, dir, -1), 0);
	errno = 0;
	EXPECT_EQ(SMBC_readdir_ctx(ctx, dir), nullptr);
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(SMBC_telldir_ctx(ctx, dir), -1);

	// fstatdir fills the record stat gives for the directory's URL.
	struct stat st1 = {}, st2 = {};
	EXPECT_EQ(SMBC_fstatdir_ctx(ctx, dir, &st1), ctx->stat(ctx, peer.url().c_str(), &st2));
	EXPECT_EQ(st1.st_mode, st2.st_mode);
	EXPECT_EQ(SMBC_closedir_ctx(ctx, dir), 0);

	// The server's shares, over the server service (impacket's sends its
	// share types as text, so only ksmbd's types are checked here).
	std::string server_url = "smb://127.0.0.1:" + std::to_string(peer.port) + "/";
	listing shares = smbc_listing(ctx, server_url);
	ASSERT_EQ(shares.count(peer.share()), 1u);
	ASSERT_EQ(shares.count("IPC$"), 1u);
	if (is_ksmbd(peer.kind)) {
		EXPECT_EQ(shares[peer.share()], unsigned(SMBC_FILE_SHARE));
		EXPECT_EQ(shares["IPC$"], unsigned(SMBC_IPC_SHARE));
	}

	// Refusals. impacket drops the connection on a listing of a file or of a missing
	// directory instead of answering it: those rows only fail there.
	bool ksmbd = is_ksmbd(GetParam());
	struct {
		std::string url;
		int err;
	} rows[] = {
	        {peer.url("/alpha.txt"), ksmbd ? ENOTDIR : 0},
	        {peer.url("/no_such_dir"), ksmbd ? ENOENT : 0},
	        {peer.url("/sub?opt=1"), EINVAL + 8195},
	        {"smb:/x", EINVAL + 8194},
	        {"smb://127.0.0.1:" + std::to_string(peer.port) + "/NOSUCHSHARE", 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.url);
		int err = 0;
		listing l = smbc_listing(ctx, r.url, &err);
		if (r.err == 0)
			EXPECT_NE(err, 0);
		else
			EXPECT_EQ(err, r.err) << strerror(err);
		EXPECT_TRUE(l.empty());
	}
	errno = 0;
	EXPECT_EQ(SMBC_opendir_ctx(ctx, nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL + 8193);
	errno = 0;
	EXPECT_EQ(SMBC_opendir_ctx(nullptr, peer.url().c_str()), nullptr);
	EXPECT_EQ(errno, EINVAL + 8192);
	// Nothing of the failures stays on the handle list.
	EXPECT_EQ(ctx->internal->files, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Peers, SmbcDirPeer,
                         ::testing::Values(peer_kind::impacket_nt1, peer_kind::impacket_smb2, peer_kind::ksmbd_21,
                                           peer_kind::ksmbd_311),
                         peer_param_name);

} // namespace
