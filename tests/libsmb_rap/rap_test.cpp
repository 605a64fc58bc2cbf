// The LANMAN remote API: the reply readers on byte fixtures, and each call's
// request bytes and reply parsing against a scripted SMB1 server.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <korvi/cli_rap.h>
#include <korvi/libsmb.h>

#include "common/alloc_fail.h"
#include "libsmb/clirap_internal.h"
#include "libsmb_rap/rap_fixture.h"

using namespace korvi::libsmb::test;
using namespace korvi::rap;

namespace {

struct share {
	std::string name, comment;
	uint32_t type;
};

void collect_share(const char *name, uint32_t type, const char *comment, void *state)
{
	static_cast<std::vector<share> *>(state)->push_back({name, comment, type});
}

} // namespace

TEST(RapReaders, StringPointers)
{
	// The data block: "abc\0" at 0, "xy\0" at 4, then the pointer field at 7.
	struct {
		uint32_t ptr;
		uint16_t conv;
		const char *want;
	} cases[] = {
	        {0x1000, 0x1000, "abc"},    // low word equal to the converter: offset 0
	        {0xABCD1004, 0x1000, "xy"}, // high word ignored
	        {0x100B, 0x1000, ""},       // exactly at the data end
	        {0x0FFF, 0x1000, ""},       // below the converter wraps
	        {0x1006, 0x1000, ""},       // the NUL alone
	};
	HPOOL_CTX *ctx = hpool_new(nullptr);
	for (auto &c : cases) {
		bytes all{'a', 'b', 'c', 0, 'x', 'y', 0, 0, 0, 0, 0};
		put32(all, 7, c.ptr);
		const char *s = reinterpret_cast<const char *>(all.data());
		char *out = nullptr;
		EXPECT_EQ(rap_pull_string_pointer(ctx, s + 7, &out, s, c.conv, s + all.size()), 4u);
		ASSERT_NE(out, nullptr);
		EXPECT_STREQ(out, c.want) << std::hex << c.ptr;
		// A field cut by the block end reads offset 0, converter not applied.
		EXPECT_EQ(rap_pull_string_pointer(ctx, s + 8, &out, s, c.conv, s + all.size()), 4u);
		EXPECT_STREQ(out, "abc");
	}
	hpool_free(ctx);
}

TEST(RapReaders, FixedFieldsWordsAndStatus)
{
	char field[21];
	memset(field, 'A', sizeof(field));
	char dest[64];
	EXPECT_EQ(rap_pull_fixed_string(field, dest, 21, 21, field + 21), 21u);
	EXPECT_EQ(strlen(dest), 20u) << "no NUL: width - 1 characters";
	// Never past the data end, even when the field is wider.
	EXPECT_EQ(rap_pull_fixed_string(field, dest, 21, sizeof(dest), field + 5), 21u);
	EXPECT_STREQ(dest, "AAAAA");
	EXPECT_EQ(rap_pull_fixed_string(field, dest, 21, sizeof(dest), field), 21u);
	EXPECT_STREQ(dest, "");

	const char p6[6] = {1, 0, 2, 0, 3, 0};
	uint16_t w = 0xEEEE;
	EXPECT_EQ(rap_getword(p6 + 4, p6 + 6, &w), p6 + 6);
	EXPECT_EQ(w, 3) << "a word ending at the block end is read";
	w = 0xEEEE;
	rap_getword(p6 + 5, p6 + 6, &w);
	EXPECT_EQ(w, 0xEEEE);
	uint32_t d = 7;
	rap_getdword(p6 + 3, p6 + 6, &d);
	EXPECT_EQ(d, 7u);
	EXPECT_EQ(rap_status(p6, 6), 1);
	EXPECT_EQ(rap_status(p6, 1), -1);
	EXPECT_EQ(rap_status(nullptr, 0), -1);

	// rap_pull_string: up to and including the NUL, or the data end.
	HPOOL_CTX *ctx = hpool_new(nullptr);
	char *out = nullptr;
	EXPECT_EQ(rap_pull_string(ctx, "ab\0cd", &out, static_cast<const char *>("ab\0cd") + 5), 3u);
	EXPECT_STREQ(out, "ab");
	const char nonul[3] = {'x', 'y', 'z'};
	EXPECT_EQ(rap_pull_string(ctx, nonul, &out, nonul + 3), 3u);
	EXPECT_STREQ(out, "xyz");
	EXPECT_EQ(rap_pull_string(ctx, nonul, &out, nonul), 0u);
	EXPECT_EQ(out, nullptr);
	hpool_free(ctx);
}

TEST(RapWriters, HeaderAndBoundedStrings)
{
	char buf[64];
	char *p = rap_build_header(buf, 0x0168, "WrLh", nullptr);
	EXPECT_EQ(bytes(buf, p), (bytes{0x68, 0x01, 'W', 'r', 'L', 'h', 0, 0}));
	// Too long for the limit: sent as the empty string, next field moves up.
	char *q = rap_put_string(buf, "ABCDEFGHIJKLMNOP", 13);
	EXPECT_EQ(q, buf + 1);
	EXPECT_EQ(buf[0], 0);
	q = rap_put_string(buf, "SHARE", 13);
	EXPECT_EQ(q, buf + 6);
	EXPECT_STREQ(buf, "SHARE");
	q = rap_put_string(buf, nullptr, 13);
	EXPECT_EQ(q, buf + 1);
}

TEST(RapReaders, AllocationFailures)
{
	bytes all{'a', 'b', 'c', 0, 0x00, 0x10, 0, 0};
	const char *s = reinterpret_cast<const char *>(all.data());
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		char *a = nullptr, *b = nullptr;
		rap_pull_string_pointer(ctx, s + 4, &a, s, 0x1000, s + all.size());
		rap_pull_string(ctx, s, &b, s + 4);
		if (a != nullptr && b != nullptr)
			return true;
		hpool_free(a);
		hpool_free(b);
		return false;
	});
}

TEST(CliApi, EmptyDataSucceedsEmptyParamsFail)
{
	rap_fixture f({{rparams(0, 0, 0), {}}, {{}, {1, 2, 3}}});
	char param[8] = {1, 0, 'W', 0, 0};
	char *rp = nullptr, *rd = reinterpret_cast<char *>(1);
	unsigned np = 9, nd = 9;
	ASSERT_TRUE(cli_api(f.h.cli, param, 5, 8, nullptr, 0, 100, &rp, &np, &rd, &nd));
	EXPECT_EQ(np, 8u);
	EXPECT_EQ(rd, nullptr);
	EXPECT_EQ(nd, 0u);
	free(rp);
	ASSERT_EQ(f.seen.size(), 1u);
	EXPECT_EQ(f.seen[0].pipe, "\\PIPE\\LANMAN");
	EXPECT_EQ(f.seen[0].param, bytes(param, param + 5));
	EXPECT_EQ(f.seen[0].max_param, 8);
	EXPECT_EQ(f.seen[0].max_data, 100);

	rd = reinterpret_cast<char *>(1);
	rp = reinterpret_cast<char *>(1);
	EXPECT_FALSE(cli_api(f.h.cli, param, 5, 8, nullptr, 0, 100, &rp, &np, &rd, &nd));
	EXPECT_EQ(rp, nullptr);
	EXPECT_EQ(rd, nullptr);
	EXPECT_EQ(np, 0u);
	EXPECT_EQ(nd, 0u);
}

namespace {

bytes share_rec(const std::string &name, uint16_t type, uint32_t cptr)
{
	bytes r = fixed(name, 14);
	bytes t(6, 0);
	put16(t, 0, type);
	put32(t, 2, cptr);
	add(r, t);
	return r;
}

} // namespace

TEST(ShareEnum, RequestAndWalk)
{
	const uint16_t conv = 0x2000;
	bytes data;
	add(data, share_rec("IPC$", 3, conv + 60));
	add(data, share_rec("DATA", 0, conv));                // pointer equal to the converter: empty comment
	add(data, share_rec("ABCDEFGHIJKLMN", 0, conv + 60)); // 14 bytes, no NUL
	add(data, {'I', 'P', 'C', ' ', 's', 'v', 'c', 0});
	// count 5, data for 3 records (and the string area).
	rap_fixture f({{rparams(0, conv, 5), data}});
	std::vector<share> got;
	EXPECT_EQ(cli_RNetShareEnum(f.h.cli, collect_share, &got), 5);
	ASSERT_EQ(f.seen.size(), 1u);
	bytes want = header(0, "WrLeh", "B13BWz");
	add(want, {1, 0, 0xE0, 0xFF});
	EXPECT_EQ(f.seen[0].param, want);
	EXPECT_EQ(f.seen[0].max_param, 1024);
	EXPECT_EQ(f.seen[0].max_data, 0xFFE0);
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0].name, "IPC$");
	EXPECT_EQ(got[0].type, 3u);
	EXPECT_EQ(got[0].comment, "IPC svc");
	EXPECT_EQ(got[1].comment, "");
	EXPECT_EQ(got[2].name, "ABCDEFGHIJKLMN");
}

TEST(ShareEnum, BadPointerEndsWalkAndErrorsAreMinusOne)
{
	bytes data;
	add(data, share_rec("A", 0, 0x1000 + 100)); // beyond the data length
	add(data, share_rec("B", 0, 0x1000));
	{
		rap_fixture f({{rparams(0, 0x1000, 2), data}});
		std::vector<share> got;
		EXPECT_EQ(cli_RNetShareEnum(f.h.cli, collect_share, &got), 2);
		EXPECT_TRUE(got.empty());
	}
	for (auto params : {rparams(5, 0, 0), bytes{0}}) {
		rap_fixture f({{params, data}});
		std::vector<share> got;
		EXPECT_EQ(cli_RNetShareEnum(f.h.cli, collect_share, &got), -1);
		EXPECT_TRUE(got.empty());
	}
}

namespace {

bytes server_rec(const std::string &name, uint32_t type, uint32_t cptr)
{
	bytes r = fixed(name, 16);
	bytes t(10, 0);
	t[0] = 5;
	put32(t, 2, type);
	put32(t, 6, cptr);
	add(r, t);
	return r;
}

} // namespace

TEST(ServerEnum, ContinuationSkipsTheRepeatedEntry)
{
	bytes d1;
	add(d1, server_rec("ALPHA", 0x40000003, 0));
	add(d1, server_rec("BETA", 1, 0));
	bytes d2;
	add(d2, server_rec("BETA", 1, 0));
	add(d2, server_rec("GAMMA", 1, 52)); // comment at 52
	add(d2, {'g', 0});
	rap_fixture f({{rparams(234, 0, 2, 3), d1}, {rparams(0, 0, 2, 3), d2}});
	std::vector<share> got;
	char wg[] = "wg";
	EXPECT_TRUE(cli_NetServerEnum(f.h.cli, wg, 0xFFFFFFFF, collect_share, &got));
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0].name, "ALPHA");
	EXPECT_EQ(got[0].type, 3u) << "local-list-only bit cleared";
	EXPECT_EQ(got[1].name, "BETA");
	EXPECT_EQ(got[2].name, "GAMMA");
	EXPECT_EQ(got[2].comment, "g");
	ASSERT_EQ(f.seen.size(), 2u);
	bytes w1 = header(104, "WrLehDz", "B16BBDz");
	add(w1, {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'G', 0});
	EXPECT_EQ(f.seen[0].param, w1);
	EXPECT_EQ(f.seen[0].max_param, 8);
	bytes w2 = header(215, "WrLehDzz", "B16BBDz");
	add(w2, {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'G', 0, 'B', 'E', 'T', 'A', 0});
	EXPECT_EQ(f.seen[1].param, w2);
}

TEST(ServerEnum, EmptyListIsEnoent)
{
	rap_fixture f({{rparams(0, 0, 0), {}}});
	char wg[] = "WG";
	errno = 0;
	EXPECT_FALSE(cli_NetServerEnum(f.h.cli, wg, 1, collect_share, nullptr));
	EXPECT_EQ(errno, ENOENT);
}

TEST(ServerInfo, TypeNameDomainAndPdc)
{
	bytes info = server_rec("SRV1", 0x40000009, 0);
	bytes wks(22, 0);
	put32(wks, 8, 0x100 + 22); // domain pointer, converter 0x100
	add(wks, {'D', 'O', 'M', 0});
	rap_fixture f({{rparams(0, 0, 26), info},
	               {rparams(0, 0, 26), info},
	               {rparams(0, 0x100, 26), wks},
	               {rparams(0, 0, 1), bytes{'P', 'D', 'C', 0}},
	               {rparams(0, 0, 0), bytes(10, 0)}}); // short server record
	uint32_t type = 0;
	EXPECT_TRUE(cli_get_server_type(f.h.cli, &type));
	EXPECT_EQ(type, 9u);
	char *name = nullptr;
	EXPECT_TRUE(cli_get_server_name(f.h.mem, f.h.cli, &name));
	EXPECT_STREQ(name, "SRV1");
	EXPECT_TRUE(cli_get_server_domain(f.h.cli));
	EXPECT_STREQ(f.h.cli->server_domain, "DOM");
	char *pdc = nullptr;
	EXPECT_TRUE(cli_get_pdc_name(f.h.cli, "WG", &pdc));
	EXPECT_STREQ(pdc, "PDC");
	free(pdc);
	name = nullptr;
	EXPECT_FALSE(cli_get_server_name(f.h.mem, f.h.cli, &name));
	EXPECT_EQ(name, nullptr);
	ASSERT_EQ(f.seen.size(), 5u);
	bytes w = header(13, "WrLh", "B16BBDz");
	add(w, {1, 0, 0xFF, 0xFF});
	EXPECT_EQ(f.seen[0].param, w);
	bytes wd = header(63, "WrLh", "zzzBBzz");
	add(wd, {10, 0, 0xFF, 0xFF});
	EXPECT_EQ(f.seen[2].param, wd);
	bytes wp = header(104, "WrLehDz", "B16BBDz");
	add(wp, {1, 0, 0xFF, 0xFF, 8, 0, 0, 0, 'W', 'G', 0});
	EXPECT_EQ(f.seen[3].param, wp);
}

// The server's domain replaces the connection's only when all of it could
// be taken: a failed copy is a failure, and the old name stays.
TEST(ServerInfo, DomainCopyFailureKeepsTheOldName)
{
	bytes wks(22, 0);
	put32(wks, 8, 0x100 + 22);
	add(wks, {'D', 'O', 'M', 0});
	std::unique_ptr<rap_fixture> f;
	korvi::test::alloc_fail_options opts;
	// Some allocations of the exchange have a fallback: a run that succeeds
	// must have the new name all the same.
	opts.success_after_failure_ok = true;
	// A failure in the reply's path drops the connection: each run gets a
	// fresh one, with the old name in place.
	opts.before_run = [&] {
		f = std::make_unique<rap_fixture>(std::vector<std::pair<bytes, bytes>>{{rparams(0, 0x100, 26), wks}});
		hpool_free(f->h.cli->server_domain);
		f->h.cli->server_domain = hpool_strdup(f->h.cli, "OLD");
	};
	size_t failures = 0;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        if (!cli_get_server_domain(f->h.cli)) {
			        EXPECT_STREQ(f->h.cli->server_domain, "OLD");
			        failures++;
			        return false;
		        }
		        return true;
	        },
	        [&](HPOOL_CTX *) { EXPECT_STREQ(f->h.cli->server_domain, "DOM"); }, opts);
	EXPECT_GT(failures, 0u);
	f.reset();
}

TEST(ServerInfo, ListedServerCheck)
{
	bytes d;
	add(d, fixed("OTHER", 16));
	add(d, fixed("PEER", 16)); // the harness connection's remote name
	rap_fixture f({{rparams(0, 0, 2), d}, {rparams(0, 0, 1), d}});
	char wg[] = "WG";
	EXPECT_TRUE(cli_ns_check_server_type(f.h.cli, wg, 2));
	EXPECT_FALSE(cli_ns_check_server_type(f.h.cli, wg, 2)) << "only the counted records";
	bytes w = header(104, "WrLehDz", "B16");
	add(w, {0, 0, 0xFF, 0xFF, 2, 0, 0, 0, 'W', 'G', 0});
	EXPECT_EQ(f.seen[0].param, w);
}

TEST(ShareAdmin, AddDeleteRequestBytes)
{
	rap_fixture f({{rparams(0, 0, 0), {}}, {rparams(2118, 0, 0), {}}});
	rap_share_info_2 s{};
	strcpy(s.share_name, "NEW");
	s.share_type = 0;
	char comment[] = "c", path[] = "C:\\X";
	s.comment = comment;
	s.path = path;
	s.perms = 1;
	s.maximum_users = 0xFFFF;
	EXPECT_EQ(cli_NetShareAdd(f.h.cli, &s), 0);
	EXPECT_EQ(cli_NetShareDelete(f.h.cli, "NEW"), 2118);
	ASSERT_EQ(f.seen.size(), 2u);
	bytes w = header(3, "WsT", "B13BWzWWWzB9B");
	add(w, {2, 0, 0, 0});
	EXPECT_EQ(f.seen[0].param, w);
	const bytes &d = f.seen[0].data;
	ASSERT_EQ(d.size(), 40u + 2 + 5);
	EXPECT_EQ(bytes(d.begin(), d.begin() + 4), (bytes{'N', 'E', 'W', 0}));
	EXPECT_EQ(le16(d.data() + 16), 40);
	EXPECT_EQ(le16(d.data() + 26), 42);
	EXPECT_EQ(le16(d.data() + 22), 0xFFFF);
	EXPECT_EQ(d[38], 0x0A) << "password field ends with 0x0A even when empty";
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.data() + 42)), "C:\\X");
	bytes wd = header(4, "zW", "");
	add(wd, {'N', 'E', 'W', 0, 0, 0});
	EXPECT_EQ(f.seen[1].param, wd);
	EXPECT_EQ(f.seen[1].max_data, 200);
}

TEST(Workstation, LogonLogoffAndPasswordChange)
{
	rap_fixture f({{rparams(0, 0, 0), {}}, {rparams(5, 0, 0), {}}, {bytes{0, 0}, {}}, {bytes{0, 0}, {}}});
	char user[] = "bob", ws[] = "ws1";
	EXPECT_TRUE(cli_NetWkstaUserLogon(f.h.cli, user, ws));
	EXPECT_FALSE(cli_NetWkstaUserLogoff(f.h.cli, "bob", "ws1"));
	EXPECT_EQ(f.h.cli->rap_error, 5);
	std::string u254(254, 'u'), u255(255, 'u');
	EXPECT_FALSE(cli_oem_change_password(f.h.cli, u255.c_str(), "new", "old"));
	EXPECT_TRUE(cli_oem_change_password(f.h.cli, u254.c_str(), "new", "old"));
	EXPECT_TRUE(cli_oem_change_password(f.h.cli, "bob", "new", "old"));
	ASSERT_EQ(f.seen.size(), 4u) << "the over-long user name is refused before sending";

	bytes w = header(132, "OOWb54WrLh", "WB21BWDWWDDDDDDDzzzD");
	add(w, {1, 0});
	bytes blk(54, 0);
	memcpy(blk.data(), "BOB", 3);
	memcpy(blk.data() + 38, "WS1", 3);
	add(w, blk);
	add(w, {0xFF, 0xFF, 0xFF, 0xFF});
	EXPECT_EQ(f.seen[0].param, w);

	bytes wo = header(133, "zzWb38WrLh", "WDW");
	add(wo, bytes(8, 0));
	add(wo, fixed("BOB", 21));
	add(wo, {0});
	add(wo, fixed("WS1", 16));
	add(wo, {0xFF, 0xFF, 0xFF, 0xFF});
	EXPECT_EQ(f.seen[1].param, wo);

	const trans_req &pw = f.seen[3];
	bytes wp = header(214, "zsT", "B516B16");
	add(wp, {'b', 'o', 'b', 0, 0x14, 0x02});
	EXPECT_EQ(pw.param, wp);
	ASSERT_EQ(pw.data.size(), 532u);
	EXPECT_EQ(pw.max_param, 4);
	EXPECT_EQ(pw.max_data, 0);
	// The passwords never appear in the clear.
	std::string blob(pw.data.begin(), pw.data.end());
	EXPECT_EQ(blob.find("new"), std::string::npos);
	EXPECT_EQ(blob.find("NEW"), std::string::npos);
}
