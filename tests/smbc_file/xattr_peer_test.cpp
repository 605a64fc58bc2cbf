// The "system.dos_attr.*" attributes and the name checks of the extended
// attribute calls against impacket (NT1, 2.0.2) and ksmbd (2.1, 3.1.1),
// with the files on the server as the truth. Neither peer lets the client
// make an attribute server (no LSA policy), so the descriptor names report
// nothing and refuse changes.

#include "smbc_file/file_fixture.h"

#include <korvi/cli_file.h>
#include <korvi/status.h>

#include "smbc/internal.h"

#include <fcntl.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace korvi::smbc::test;

namespace {

class SmbcXattr : public testing::TestWithParam<peer_kind> {
protected:
	smbc_peer &peer() { return file_peers::get().of(GetParam()); }

	// The value and the size the call returned; -1 and errno on failure.
	int get(SMBCCTX *ctx, const std::string &path, const char *name, std::string *value)
	{
		std::string url = peer().url(path);
		int need = smbc_getFunctionGetxattr(ctx)(ctx, url.c_str(), name, nullptr, 0);
		if (need < 0)
			return need;
		std::vector<char> buf(need);
		int got = smbc_getFunctionGetxattr(ctx)(ctx, url.c_str(), name, buf.data(), buf.size());
		if (got >= 0) {
			EXPECT_EQ(got + 1, need) << name << ": the size asked for counts the terminator";
			EXPECT_EQ(buf[got], '\0');
			*value = std::string(buf.data(), got);
		}
		return got;
	}
	int set(SMBCCTX *ctx, const std::string &path, const char *name, const std::string &value)
	{
		return smbc_getFunctionSetxattr(ctx)(ctx, peer().url(path).c_str(), name, value.data(), value.size(),
		                                     0);
	}
	std::string make_file(SMBCCTX *ctx, const char *stem)
	{
		std::string name = unique_name(stem, GetParam()) + ".txt";
		SMBCFILE *f = smbc_getFunctionCreat(ctx)(ctx, peer().url("/" + name).c_str(), 0644);
		EXPECT_NE(f, nullptr) << strerror(errno);
		if (f != nullptr) {
			EXPECT_EQ(smbc_getFunctionWrite(ctx)(ctx, f, "abc", 3), 3);
			EXPECT_EQ(smbc_getFunctionClose(ctx)(ctx, f), 0);
		}
		return name;
	}
};

std::map<std::string, std::string> tokens(const std::string &text)
{
	std::map<std::string, std::string> m;
	size_t pos = 0;
	while (pos <= text.size()) {
		size_t comma = text.find(',', pos);
		std::string tok = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
		size_t colon = tok.find(':');
		if (colon != std::string::npos)
			m[tok.substr(0, colon)] = tok.substr(colon + 1);
		if (comma == std::string::npos)
			break;
		pos = comma + 1;
	}
	return m;
}

TEST_P(SmbcXattr, DosAttributesAsText)
{
	peer_ctx ctx(GetParam());
	std::string all;
	ASSERT_GT(get(ctx, "/seed.bin", "system.dos_attr.*", &all), 0) << strerror(errno);
	auto m = tokens(all);
	EXPECT_EQ(all.rfind("MODE:0x", 0), 0u) << all;
	EXPECT_EQ(std::stoul(m["MODE"], nullptr, 16) & 0x10, 0u) << all;
	EXPECT_EQ(m["SIZE"], std::to_string(seed_size)) << all;
	EXPECT_EQ(m["M_TIME"], std::to_string(seed_mtime)) << all;
	EXPECT_TRUE(m.count("A_TIME") && m.count("C_TIME") && m.count("INODE")) << all;
	EXPECT_EQ(m.count("CREATE_TIME"), 0u) << all;

	std::string one;
	ASSERT_GT(get(ctx, "/seed.bin", "system.dos_attr.mode", &one), 0);
	EXPECT_EQ(one, m["MODE"]);
	ASSERT_GT(get(ctx, "/seed.bin", "SYSTEM.DOS_ATTR.SIZE", &one), 0);
	EXPECT_EQ(one, m["SIZE"]);
	ASSERT_GT(get(ctx, "/seed.bin", "system.dos_attr.m_time", &one), 0);
	EXPECT_EQ(one, m["M_TIME"]);

	// Without an attribute server "system.*" is the DOS part alone.
	std::string both;
	ASSERT_GT(get(ctx, "/seed.bin", "system.*", &both), 0);
	EXPECT_EQ(both.rfind("MODE:", 0), 0u) << both;

	std::string some;
	ASSERT_GT(get(ctx, "/seed.bin", "system.dos_attr.*!dos_attr.size!dos_attr.inode!dos_attr.A_TIME", &some), 0);
	auto ms = tokens(some);
	EXPECT_EQ(ms.count("SIZE") + ms.count("INODE") + ms.count("A_TIME"), 0u) << some;
	EXPECT_EQ(ms["M_TIME"], m["M_TIME"]) << some;

	// Full time names.
	smbc_setOptionFullTimeNames(ctx, 1);
	std::string full;
	ASSERT_GT(get(ctx, "/seed.bin", "system.dos_attr.*", &full), 0);
	auto mf = tokens(full);
	EXPECT_EQ(mf["WRITE_TIME"], m["M_TIME"]) << full;
	EXPECT_TRUE(mf.count("CREATE_TIME") && mf.count("ACCESS_TIME") && mf.count("CHANGE_TIME")) << full;
	ASSERT_GT(get(ctx, "/seed.bin", "system.dos_attr.write_time", &one), 0);
	EXPECT_EQ(one, m["M_TIME"]);
	errno = 0;
	EXPECT_EQ(get(ctx, "/seed.bin", "system.dos_attr.m_time", &one), -1) << "a short name under full naming";
	EXPECT_EQ(errno, EINVAL);
}

TEST_P(SmbcXattr, BufferSizes)
{
	peer_ctx ctx(GetParam());
	std::string url = peer().url("/seed.bin");
	int need = smbc_getFunctionGetxattr(ctx)(ctx, url.c_str(), "system.dos_attr.*", nullptr, 0);
	ASSERT_GT(need, 1);
	std::vector<char> buf(need);
	errno = 0;
	EXPECT_EQ(smbc_getFunctionGetxattr(ctx)(ctx, url.c_str(), "system.dos_attr.*", buf.data(), need - 1), -1);
	EXPECT_EQ(errno, ERANGE);
	EXPECT_EQ(smbc_getFunctionGetxattr(ctx)(ctx, url.c_str(), "system.dos_attr.*", buf.data(), need), need - 1);
	EXPECT_EQ(strlen(buf.data()), (size_t)need - 1);
}

// What a second connection reads back. The read side is checked against the
// files themselves above; impacket cannot serve as the truth here, as its
// server refuses both ways of setting times over NT1 and stores the write
// time as the access time over 2.0.2.
std::map<std::string, std::string> read_back(peer_kind k, const std::string &url)
{
	peer_ctx fresh(k);
	char buf[512];
	int n = smbc_getFunctionGetxattr(fresh)(fresh, url.c_str(), "system.dos_attr.*", buf, sizeof(buf));
	EXPECT_GT(n, 0) << strerror(errno);
	return n > 0 ? tokens(std::string(buf, n)) : std::map<std::string, std::string>{};
}

TEST_P(SmbcXattr, SetTimesAndMode)
{
	if (!is_ksmbd(GetParam()))
		GTEST_SKIP() << "impacket's server does not apply time and attribute changes as sent";
	peer_ctx ctx(GetParam());
	std::string name = make_file(ctx, "x");
	std::string url = peer().url("/" + name);
	ASSERT_EQ(set(ctx, "/" + name, "system.dos_attr.m_time", "1600000000"), 0) << strerror(errno);
	EXPECT_EQ(read_back(GetParam(), url)["M_TIME"], "1600000000");

	ASSERT_EQ(set(ctx, "/" + name, "system.dos_attr.*", "M_TIME:1500000000,SIZE:1,A_TIME:1500000100"), 0)
	        << strerror(errno);
	auto m = read_back(GetParam(), url);
	EXPECT_EQ(m["M_TIME"], "1500000000");
	EXPECT_EQ(m["A_TIME"], "1500000100");
	EXPECT_EQ(m["SIZE"], "3") << "a size in the text is read, not set";
	truth t = truth_of(peer(), name);
	EXPECT_EQ(t.size, 3u);

	ASSERT_EQ(set(ctx, "/" + name, "system.dos_attr.mode", "0x21"), 0) << strerror(errno);
	EXPECT_EQ(std::stoul(read_back(GetParam(), url)["MODE"], nullptr, 16) & 0x21, 0x21u);
	ASSERT_EQ(set(ctx, "/" + name, "system.dos_attr.mode", "0"), 0) << strerror(errno);
	EXPECT_EQ(std::stoul(read_back(GetParam(), url)["MODE"], nullptr, 16) & 0x11, 0u);

	// A directory keeps its directory bit when the mode is cleared. (The
	// directory is made here: the seeded ones belong to the server's root,
	// so their times may not be set.)
	std::string dir = unique_name("d", GetParam());
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_mkdir(ctx->internal->servers->connection, ("\\" + dir).c_str())));
	EXPECT_EQ(set(ctx, "/" + dir, "system.dos_attr.mode", "0"), 0) << strerror(errno);
	EXPECT_EQ(std::stoul(read_back(GetParam(), peer().url("/" + dir))["MODE"], nullptr, 16) & 0x10, 0x10u);
}

TEST_P(SmbcXattr, NamesRefused)
{
	peer_ctx ctx(GetParam());
	std::string v;
	struct row {
		const char *name;
		int eno;
	} const gets[] = {
	        {"user.foo", EINVAL},
	        {"system.dos_attr.bogus", EINVAL},
	        {"system.nt_sec_desc.bogus", EINVAL},
	        {"system.dos_attr.mode!dos_attr.size", EINVAL},
	        {"system.dos_attr.*!nonsense", ENODATA},
	        // Without an attribute server the descriptor names are not
	        // supported (not "nothing to report").
	        {"system.nt_sec_desc.*", EOPNOTSUPP},
	        {"system.nt_sec_desc.acl", EOPNOTSUPP},
	        {"system.nt_sec_desc.owner", EOPNOTSUPP},
	};
	for (const auto &r : gets) {
		errno = 0;
		EXPECT_EQ(get(ctx, "/seed.bin", r.name, &v), -1) << r.name;
		EXPECT_EQ(errno, r.eno) << r.name << ": " << strerror(errno);
	}
	std::string name = make_file(ctx, "n");
	for (const char *n :
	     {"system.dos_attr.size", "system.dos_attr.inode", "user.x", "system.dos_attr.create_time"}) {
		errno = 0;
		EXPECT_EQ(set(ctx, "/" + name, n, "1"), -1) << n;
		EXPECT_EQ(errno, EINVAL) << n;
	}
	// Descriptor changes, and "system.*" as a whole, need the attribute
	// server: they fail and leave the file as it was.
	truth before = truth_of(peer(), name);
	for (const char *n : {"system.*", "system.nt_sec_desc.*", "system.nt_sec_desc.owner"}) {
		errno = 0;
		EXPECT_EQ(set(ctx, "/" + name, n, "M_TIME:1400000000"), -1) << n;
		EXPECT_NE(errno, 0) << n;
	}
	EXPECT_EQ(truth_of(peer(), name).mtime, before.mtime);
	errno = 0;
	EXPECT_EQ(smbc_getFunctionRemovexattr(ctx)(ctx, peer().url("/" + name).c_str(), "system.nt_sec_desc.*"), -1);
	EXPECT_NE(errno, 0);

	char list[512];
	EXPECT_EQ(smbc_getFunctionListxattr(ctx)(ctx, peer().url("/" + name).c_str(), list, sizeof(list)), 373);
	EXPECT_EQ(smbc_getFunctionGetxattr(ctx)(ctx, nullptr, "system.*", list, sizeof(list)), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(smbc_getFunctionGetxattr(ctx)(ctx, peer().url("/no-such").c_str(), "system.dos_attr.mode", list,
	                                        sizeof(list)),
	          -1);
	EXPECT_EQ(errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Peers, SmbcXattr, testing::ValuesIn(all_peers), peer_param_name);

} // namespace
