// Descriptor text read from and applied to files on ksmbd (3.1.1). ksmbd
// has no LSA policy to offer, so the attribute connection here is a record
// that only carries an LSA pipe: numeric SID texts never call it, while the
// descriptors travel over the real share connection.

#include "smbc_file/file_fixture.h"

#include <fcntl.h>

#include <cstring>
#include <string>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/rpc_client.h>
#include <korvi/gen/ndr_lsa.h>

#include "smbc/internal.h"
#include "smbc/sdtext_internal.h"

using namespace korvi::smbc;
using namespace korvi::smbc::test;

namespace {

struct cacl_fixture {
	peer_ctx ctx{peer_kind::ksmbd_311};
	HPOOL_CTX *mem = hpool_init("cacl");
	cli_state *ipc = hpool_zero(mem, cli_state);
	rpc_pipe_client *pipe = hpool_zero(mem, rpc_pipe_client);
	policy_handle pol = {};
	SMBCSRV *srv = nullptr;
	smbc_peer &peer = file_peers::get().of(peer_kind::ksmbd_311);

	cacl_fixture()
	{
		pipe->abstract_syntax = ndr_table_lsarpc.syntax_id;
		ipc->pipe_list = pipe;
		char *wg = hpool_strdup(mem, "WORKGROUP"), *user = hpool_strdup(mem, "tester");
		char *pass = hpool_strdup(mem, "secret123");
		srv = SMBC_server(mem, ctx, 1, "127.0.0.1", uint16_t(peer.port), peer.share(), &wg, &user, &pass);
		EXPECT_NE(srv, nullptr) << strerror(errno);
	}
	~cacl_fixture() { hpool_free(mem); }

	std::string make_file(const char *stem)
	{
		std::string name = unique_name(stem, peer_kind::ksmbd_311) + ".txt";
		SMBCFILE *f = smbc_getFunctionCreat(ctx)(ctx, peer.url("/" + name).c_str(), 0644);
		EXPECT_NE(f, nullptr) << strerror(errno);
		if (f != nullptr) {
			EXPECT_EQ(smbc_getFunctionClose(ctx)(ctx, f), 0);
		}
		return "\\" + name;
	}
	// The text of an attribute name, through both passes.
	int get(const std::string &path, const char *name, std::string *out)
	{
		int need = cacl_get(ctx, mem, srv, ipc, &pol, path.c_str(), name, nullptr, 0);
		if (need < 0)
			return need;
		std::string buf(need, '\0');
		int n = cacl_get(ctx, mem, srv, ipc, &pol, path.c_str(), name, buf.data(), need);
		if (n >= 0)
			*out = buf.substr(0, n);
		return n;
	}
	int set(const std::string &path, const std::string &text, int mode, int flags = 0)
	{
		std::string copy = text;
		return cacl_set(ctx, mem, srv->connection, ipc, &pol, path.c_str(), copy.data(), mode, flags);
	}
};

TEST(SmbcCacl, DescriptorTextRoundTripsThroughTheServer)
{
	cacl_fixture f;
	ASSERT_NE(f.srv, nullptr);
	std::string path = f.make_file("rt");
	std::string text;
	ASSERT_GT(f.get(path, "system.nt_sec_desc.*", &text), 0) << strerror(errno);
	EXPECT_EQ(text.rfind("REVISION:1,OWNER:S-", 0), 0u) << text;

	// What get wrote sets back unchanged, the hexadecimal masks included.
	ASSERT_EQ(f.set(path, "*:" + text, cacl_set_all), 0) << strerror(errno) << " " << text;
	std::string again;
	ASSERT_GT(f.get(path, "system.nt_sec_desc.*", &again), 0);
	EXPECT_EQ(again, text);

	// The parts alone, and the exclusions.
	std::string owner, revision;
	ASSERT_GT(f.get(path, "system.nt_sec_desc.owner", &owner), 0);
	EXPECT_NE(text.find(",OWNER:" + owner + ","), std::string::npos) << text;
	ASSERT_GT(f.get(path, "system.nt_sec_desc.revision", &revision), 0);
	EXPECT_EQ(revision, "1");
	std::string no_principals;
	ASSERT_GT(f.get(path, "system.nt_sec_desc.*!nt_sec_desc.owner!nt_sec_desc.group", &no_principals), 0);
	EXPECT_EQ(no_principals.find("OWNER"), std::string::npos) << no_principals;
	EXPECT_EQ(no_principals.find("GROUP"), std::string::npos) << no_principals;
	EXPECT_EQ(no_principals.rfind("REVISION:1", 0), 0u) << no_principals;
	errno = 0;
	EXPECT_EQ(f.get(path, "system.nt_sec_desc.*!nt_sec_desc.bogus", &no_principals), -1);
	EXPECT_EQ(errno, ENOATTR);
}

// ksmbd keeps what maps onto the file's owner, group and others: the
// entries of those trustees can change, other trustees are dropped.
TEST(SmbcCacl, AddReplaceAndRemoveEntries)
{
	cacl_fixture f;
	ASSERT_NE(f.srv, nullptr);
	std::string path = f.make_file("ace");
	std::string before, mine;
	ASSERT_GT(f.get(path, "system.nt_sec_desc.acl:S-1-1-0", &before), 0) << strerror(errno);

	// The trustee has an entry: without the replace flag nothing is sent.
	errno = 0;
	EXPECT_EQ(f.set(path, "ACL:S-1-1-0:ALLOWED/0/FULL", cacl_add), -1);
	EXPECT_EQ(errno, EEXIST);
	ASSERT_GT(f.get(path, "system.nt_sec_desc.acl:S-1-1-0", &mine), 0);
	EXPECT_EQ(mine, before);
	ASSERT_EQ(f.set(path, "ACL:S-1-1-0:ALLOWED/0/FULL", cacl_add, cacl_flag_replace), 0) << strerror(errno);
	ASSERT_GT(f.get(path, "system.nt_sec_desc.acl:S-1-1-0", &mine), 0);
	// ksmbd keeps the rights that map onto the mode bits (all but delete
	// child): read, write and execute for others now.
	EXPECT_NE(mine, before);
	ASSERT_EQ(mine.rfind("0/0/0x", 0), 0u) << mine;
	EXPECT_EQ(std::stoul(mine.substr(4), nullptr, 16) & 0x23u, 0x23u) << mine;

	// With the "existing" flag a trustee without an entry is refused.
	errno = 0;
	EXPECT_EQ(f.set(path, "ACL:S-1-5-32-546:ALLOWED/0/R", cacl_add, cacl_flag_existing), -1);
	EXPECT_EQ(errno, ENOATTR);
	// Removing needs an entry equal in every field.
	errno = 0;
	EXPECT_EQ(f.set(path, "ACL:S-1-1-0:ALLOWED/0/R", cacl_remove), -1);
	EXPECT_EQ(errno, ENOATTR);
	EXPECT_EQ(f.set(path, "ACL:S-1-1-0:" + mine, cacl_remove), 0) << strerror(errno);

	errno = 0;
	EXPECT_EQ(f.set(path, "ACL:S-1-1-0:ALLOWED/0/full", cacl_add), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(cacl_set(f.ctx, f.mem, f.srv->connection, f.ipc, &f.pol, path.c_str(), nullptr, cacl_add, 0), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(f.set("\\no-such-file", "ACL:S-1-1-0:ALLOWED/0/R", cacl_add), -1);
	EXPECT_NE(errno, 0);
}

struct level_one_lines {
	std::string text;
	level_one_lines()
	{
		debug_parse_levels("1");
		debug_set_callback(this, [](void *p, int level, const char *msg) {
			if (level <= 1)
				static_cast<level_one_lines *>(p)->text += msg;
		});
	}
	~level_one_lines()
	{
		debug_set_callback(nullptr, nullptr);
		debug_parse_levels("0");
	}
};

// Through the public calls, ksmbd gives no attribute server (it has no LSA
// policy): every descriptor name says "not supported", on the first call as
// on later ones, and says why once at level 1; the DOS names still work.
TEST(SmbcCacl, WithoutAnLsaPolicyDescriptorNamesAreNotSupported)
{
	peer_ctx ctx{peer_kind::ksmbd_311};
	smbc_peer &peer = file_peers::get().of(peer_kind::ksmbd_311);
	std::string name = unique_name("nolsa", peer_kind::ksmbd_311) + ".txt";
	std::string url = peer.url("/" + name);
	SMBCFILE *f = smbc_getFunctionCreat(ctx)(ctx, url.c_str(), 0644);
	ASSERT_NE(f, nullptr) << strerror(errno);
	EXPECT_EQ(smbc_getFunctionClose(ctx)(ctx, f), 0);

	level_one_lines log;
	char buf[1024];
	const char *ace = "S-1-1-0:0/0/0x001f01ff";
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		for (const char *n : {"system.nt_sec_desc.*+", "system.nt_sec_desc.*", "system.nt_sec_desc.owner+",
		                      "system.nt_sec_desc.acl.*"}) {
			errno = 0;
			EXPECT_EQ(smbc_getFunctionGetxattr(ctx)(ctx, url.c_str(), n, buf, sizeof(buf)), -1) << n;
			EXPECT_EQ(errno, EOPNOTSUPP) << n << ": " << strerror(errno);
		}
		errno = 0;
		EXPECT_EQ(smbc_getFunctionSetxattr(ctx)(ctx, url.c_str(), "system.nt_sec_desc.acl+", ace, strlen(ace), 0),
		          -1);
		EXPECT_EQ(errno, EOPNOTSUPP) << strerror(errno);
		errno = 0;
		EXPECT_EQ(smbc_getFunctionRemovexattr(ctx)(ctx, url.c_str(), "system.nt_sec_desc.*"), -1);
		EXPECT_EQ(errno, EOPNOTSUPP) << strerror(errno);
	}
	EXPECT_NE(log.text.find("LSA"), std::string::npos) << log.text;
	int n = smbc_getFunctionGetxattr(ctx)(ctx, url.c_str(), "system.*", buf, sizeof(buf));
	ASSERT_GT(n, 0) << strerror(errno);
	EXPECT_EQ(std::string(buf, n).rfind("MODE:", 0), 0u) << std::string(buf, n);
	EXPECT_GT(smbc_getFunctionGetxattr(ctx)(ctx, url.c_str(), "system.dos_attr.mode", buf, sizeof(buf)), 0);
}

} // namespace
