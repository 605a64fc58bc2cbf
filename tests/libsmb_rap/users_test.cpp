// RAP user and group calls: request bytes, status texts and the list walks
// against the scripted LANMAN peer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <korvi/cli_rap.h>
#include <korvi/libsmb.h>

#include "common/alloc_fail.h"
#include "common/log_capture.h"
#include "libsmb_rap/rap_fixture.h"

using namespace korvi::libsmb::test;
using namespace korvi::rap;

namespace {

bytes with_word(bytes b, const std::string &s, uint16_t w)
{
	b.insert(b.end(), s.begin(), s.end());
	b.push_back(0);
	b.push_back(uint8_t(w));
	b.push_back(uint8_t(w >> 8));
	return b;
}

bytes with_names(bytes b, const std::string &a, const std::string &c)
{
	b.insert(b.end(), a.begin(), a.end());
	b.push_back(0);
	b.insert(b.end(), c.begin(), c.end());
	b.push_back(0);
	return b;
}

} // namespace

TEST(RapAccounts, ChangeCallsRequestsAndStatusTexts)
{
	const std::string g20(20, 'g'), g21(21, 'g');
	struct {
		std::function<int(cli_state *)> call;
		uint16_t status;
		bytes param;
		const char *log;
	} cases[] = {
	        {[&](cli_state *c) { return cli_NetGroupDelete(c, g20.c_str()); }, 2220,
	         with_word(header(49, "z", ""), g20, 0), "Group does not exist\n"},
	        {[&](cli_state *c) { return cli_NetGroupDelete(c, g21.c_str()); }, 65,
	         with_word(header(49, "z", ""), "", 0), "Access Denied\n"},
	        {[](cli_state *c) { return cli_NetUserDelete(c, "bob"); }, 2221,
	         with_word(header(55, "z", ""), "bob", 0), "User does not exist\n"},
	        {[](cli_state *c) { return cli_NetGroupAddUser(c, "staff", "bob"); }, 50,
	         with_names(header(50, "zz", ""), "staff", "bob"), "Not supported by server\n"},
	        {[](cli_state *c) { return cli_NetGroupDelUser(c, "staff", "bob"); }, 2237,
	         with_names(header(51, "zz", ""), "staff", "bob"), "User is not in group\n"},
	        {[](cli_state *c) { return cli_NetGroupAddUser(c, "staff", "bob"); }, 2237,
	         with_names(header(50, "zz", ""), "staff", "bob"), "NetGroupAddUser res=2237"},
	        {[](cli_state *c) { return cli_NetUserDelete(c, "bob"); }, 0, with_word(header(55, "z", ""), "bob", 0),
	         nullptr},
	};
	std::vector<std::pair<bytes, bytes>> replies;
	for (auto &c : cases)
		replies.push_back({rparams(c.status, 0, 0), {}});
	replies.push_back({bytes{7}, {}});
	rap_fixture f(replies);
	size_t i = 0;
	for (auto &c : cases) {
		korvi::test::LogCapture log;
		EXPECT_EQ(c.call(f.h.cli), c.status) << i;
		ASSERT_EQ(f.seen.size(), i + 1);
		EXPECT_EQ(f.seen[i].param, c.param) << i;
		EXPECT_EQ(f.seen[i].max_param, 1024);
		EXPECT_EQ(f.seen[i].max_data, 200);
		if (c.log != nullptr) {
			EXPECT_TRUE(log.has(c.log)) << i << ": " << log.text;
		}
		i++;
	}
	korvi::test::LogCapture log;
	EXPECT_EQ(cli_NetUserDelete(f.h.cli, "bob"), -1) << "no status word";
	EXPECT_TRUE(log.has("NetUserDelete res=-1"));
	EXPECT_EQ(f.h.cli->rap_error, 0) << "change calls leave the last RAP status alone";
}

TEST(RapAccounts, CreationDataBlocks)
{
	rap_fixture f(
	        {{rparams(0, 0, 0), {}}, {rparams(2223, 0, 0), {}}, {rparams(0, 0, 0), {}}, {rparams(2224, 0, 0), {}}});
	rap_group_info_1 g{};
	strcpy(g.group_name, "staff");
	std::string long_comment(2000, 'c');
	g.comment = long_comment.data();
	EXPECT_EQ(cli_NetGroupAdd(f.h.cli, &g), 0);
	g.comment = nullptr;
	EXPECT_EQ(cli_NetGroupAdd(f.h.cli, &g), 2223);

	rap_user_info_1 u{};
	strcpy(u.user_name, "bob");
	memcpy(u.passwrd, "0123456789abcdef", 16); // fills its field, no NUL
	u.priv = 1;
	u.userflags = 0x201;
	char home[] = "\\\\srv\\bob", script[] = "go.bat";
	u.home_dir = home;
	u.logon_script = script;
	EXPECT_EQ(cli_NetUserAdd(f.h.cli, &u), 0);
	u.home_dir = u.logon_script = nullptr;
	memcpy(u.passwrd, "pw\0", 3);
	EXPECT_EQ(cli_NetUserAdd(f.h.cli, &u), 2224);
	std::string huge(1000, 'h');
	u.home_dir = huge.data();
	u.comment = huge.data();
	EXPECT_EQ(cli_NetUserAdd(f.h.cli, &u), -1) << "strings beyond the block are refused";
	ASSERT_EQ(f.seen.size(), 4u) << "the refused user is not sent";

	bytes wg = header(48, "WsT", "B21Bz");
	add(wg, {1, 0, 0, 0});
	EXPECT_EQ(f.seen[0].param, wg);
	EXPECT_EQ(f.seen[0].max_data, 4);
	const bytes &d0 = f.seen[0].data;
	ASSERT_EQ(d0.size(), 2027u);
	EXPECT_EQ(bytes(d0.begin(), d0.begin() + 21), fixed("staff", 21));
	EXPECT_EQ(le16(d0.data() + 22), 26);
	EXPECT_EQ(d0[2026], 0);
	ASSERT_EQ(f.seen[1].data.size(), 26u);
	EXPECT_EQ(le16(f.seen[1].data.data() + 22), 0) << "no comment: zero offset";

	bytes wu = header(113, "WsTWW", "B21BB16DWzzWz");
	add(wu, {1, 0, 0, 0, 16, 0});
	EXPECT_EQ(f.seen[2].param, wu);
	EXPECT_EQ(f.seen[2].max_data, 1024);
	const bytes &d2 = f.seen[2].data;
	ASSERT_EQ(d2.size(), 58u + 10 + 7);
	EXPECT_EQ(bytes(d2.begin() + 22, d2.begin() + 38), bytes(16, 0)) << "a 16-character password does not fit";
	EXPECT_EQ(le16(d2.data() + 42), 1);
	EXPECT_EQ(le16(d2.data() + 44), 58);
	EXPECT_EQ(le16(d2.data() + 48), 0);
	EXPECT_EQ(le16(d2.data() + 52), 0x201);
	EXPECT_EQ(le16(d2.data() + 54), 68);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(d2.data() + 68)), "go.bat");
	bytes wu2 = header(113, "WsTWW", "B21BB16DWzzWz");
	add(wu2, {1, 0, 0, 0, 2, 0});
	EXPECT_EQ(f.seen[3].param, wu2);
	ASSERT_EQ(f.seen[3].data.size(), 58u);
	EXPECT_EQ(bytes(f.seen[3].data.begin() + 22, f.seen[3].data.begin() + 25), (bytes{'p', 'w', 0}));
}

namespace {

struct account_seen {
	std::string name, comment, home, script;
};
std::vector<account_seen> accounts;
cli_state *seen_cli;

void on_group(const char *name, const char *comment, cli_state *cli)
{
	accounts.push_back({name, comment, "", ""});
	seen_cli = cli;
}

void on_name_cli(const char *name, cli_state *cli)
{
	accounts.push_back({name, "", "", ""});
	seen_cli = cli;
}

void on_name(const char *name, void *state)
{
	static_cast<std::vector<std::string> *>(state)->push_back(name);
}

void on_user(const char *name, const char *comment, const char *home, const char *script, cli_state *cli)
{
	accounts.push_back({name, comment, home, script});
	seen_cli = cli;
}

bytes group_rec(const std::string &name, uint32_t cptr)
{
	bytes r = fixed(name, 22);
	bytes t(4, 0);
	put32(t, 0, cptr);
	add(r, t);
	return r;
}

bytes user_rec(const std::string &name, uint32_t home, uint32_t comment, uint32_t script)
{
	bytes r = fixed(name, 22);
	add(r, fixed("secret", 16));
	bytes t(20, 0);
	put32(t, 6, home);
	put32(t, 10, comment);
	put32(t, 16, script);
	add(r, t);
	return r;
}

} // namespace

TEST(RapAccounts, GroupListsWalkAndStoreTheStatus)
{
	const uint16_t conv = 0x40;
	bytes groups;
	add(groups, group_rec("admins", conv + 78));
	add(groups, group_rec("staff", conv));              // comment at offset 0: the first name
	add(groups, group_rec("ABCDEFGHIJKLMNOPQRSTU", 0)); // 21 bytes, no NUL; pointer wraps: empty
	add(groups, {'a', 'd', 'm', 0});
	bytes stop = group_rec("first", conv + 78);
	add(stop, group_rec("", conv + 78)); // an empty name ends the level-1 walk
	add(stop, group_rec("never", conv + 78));
	bytes names;
	add(names, fixed("one", 21));
	add(names, fixed("", 21));
	add(names, fixed("three", 21));
	rap_fixture f({{rparams(234, conv, 3), groups},
	               {rparams(0, conv, 3), stop},
	               {rparams(0, 0, 3), names},
	               {rparams(0, 0, 5), names},
	               {rparams(2220, 0, 0), {}}});
	korvi::test::LogCapture log;
	accounts.clear();
	char state = 0;
	EXPECT_EQ(cli_RNetGroupEnum(f.h.cli, on_group, &state), 234);
	EXPECT_TRUE(log.has("Not all group names were returned (such as those longer than 21 characters)"));
	EXPECT_EQ(f.h.cli->rap_error, 234);
	EXPECT_EQ(seen_cli, f.h.cli) << "the connection, not the state";
	ASSERT_EQ(accounts.size(), 3u);
	EXPECT_EQ(accounts[0].comment, "adm");
	EXPECT_EQ(accounts[1].comment, "admins");
	EXPECT_EQ(accounts[2].name, "ABCDEFGHIJKLMNOPQRST");
	EXPECT_EQ(accounts[2].comment, "");

	accounts.clear();
	EXPECT_EQ(cli_RNetGroupEnum(f.h.cli, on_group, nullptr), 0);
	ASSERT_EQ(accounts.size(), 1u);

	accounts.clear();
	EXPECT_EQ(cli_RNetGroupEnum0(f.h.cli, on_name_cli, nullptr), 0);
	ASSERT_EQ(accounts.size(), 2u) << "the empty name is skipped";
	EXPECT_EQ(accounts[1].name, "three");

	std::vector<std::string> members;
	const std::string g19(19, 'g'), g20(20, 'g');
	EXPECT_EQ(cli_NetGroupGetUsers(f.h.cli, g19.c_str(), on_name, &members), 0);
	EXPECT_EQ(members, (std::vector<std::string>{"one", "three"}));
	log.clear();
	EXPECT_EQ(cli_NetUserGetGroups(f.h.cli, g20.c_str(), on_name, &members), 2220);
	EXPECT_TRUE(log.has("NetUserGetGroups gave error 2220"));
	EXPECT_TRUE(log.has("NetUserGetGroups no data returned"));
	EXPECT_EQ(f.h.cli->rap_error, 2220);

	ASSERT_EQ(f.seen.size(), 5u);
	bytes w1 = header(47, "WrLeh", "B21Bz");
	add(w1, {1, 0, 0xE0, 0xFF});
	EXPECT_EQ(f.seen[0].param, w1);
	EXPECT_EQ(f.seen[0].max_param, 8);
	EXPECT_EQ(f.seen[0].max_data, 0xFFE0);
	bytes w0 = header(47, "WrLeh", "B21");
	add(w0, {0, 0, 0xE0, 0xFF});
	EXPECT_EQ(f.seen[2].param, w0);
	bytes wm = header(52, "zWrLeh", "B21");
	wm.insert(wm.end(), g19.begin(), g19.end());
	add(wm, {0, 0, 0, 0xE0, 0xFF});
	EXPECT_EQ(f.seen[3].param, wm);
	EXPECT_EQ(f.seen[3].max_param, wm.size());
	EXPECT_EQ(f.seen[3].max_data, 0xFFFF);
	bytes wg = header(59, "zWrLeh", "B21");
	add(wg, {0, 0, 0, 0xE0, 0xFF});
	EXPECT_EQ(f.seen[4].param, wg) << "20 characters do not fit with the NUL";
}

TEST(RapAccounts, UserListsWalk)
{
	const uint16_t conv = 0x1000;
	bytes users;
	const uint32_t at = conv + 58 * 2;
	add(users, user_rec("alice", at, at + 2, at + 4));
	add(users, user_rec("", at, at, at)); // no name: skipped, the walk goes on
	add(users, {'h', 0, 'c', 0, 's', 0});
	rap_fixture f({{rparams(0, conv, 2), users}, {rparams(0, 0, 2), fixed("root", 21)}, {bytes{0}, {}}});
	accounts.clear();
	EXPECT_EQ(cli_RNetUserEnum(f.h.cli, on_user, nullptr), 0);
	ASSERT_EQ(accounts.size(), 1u);
	EXPECT_EQ(accounts[0].name, "alice");
	EXPECT_EQ(accounts[0].home, "h");
	EXPECT_EQ(accounts[0].comment, "c");
	EXPECT_EQ(accounts[0].script, "s");
	accounts.clear();
	EXPECT_EQ(cli_RNetUserEnum0(f.h.cli, on_name_cli, nullptr), 0);
	ASSERT_EQ(accounts.size(), 1u);
	EXPECT_EQ(accounts[0].name, "root");
	korvi::test::LogCapture log;
	EXPECT_EQ(cli_RNetUserEnum(f.h.cli, on_user, nullptr), -1);
	EXPECT_TRUE(log.has("NetUserEnum no data returned"));
	bytes w = header(53, "WrLeh", "B21BB16DWzzWz");
	add(w, {1, 0, 0x00, 0xFF});
	EXPECT_EQ(f.seen[0].param, w);
	EXPECT_EQ(f.seen[0].max_param, 8);
	EXPECT_EQ(f.seen[0].max_data, 0xFFFF);
	bytes w0 = header(53, "WrLeh", "B21");
	add(w0, {0, 0, 0x00, 0xFF});
	EXPECT_EQ(f.seen[1].param, w0);
}

namespace {

size_t delivered;

void count_user(const char *, const char *, const char *, const char *, void *)
{
	delivered++;
}

void count_group(const char *, const char *, void *)
{
	delivered++;
}

} // namespace

TEST(RapAccounts, AllocationFailures)
{
	bytes users;
	for (int i = 0; i < 3; i++)
		add(users, user_rec("u" + std::to_string(i), 0, 58 * 3, 58 * 3 + 2));
	add(users, {'x', 0, 'y', 0});
	bytes p = rparams(0, 0, 3);
	rap_reply ru(reinterpret_cast<const char *>(p.data()), unsigned(p.size()),
	             reinterpret_cast<const char *>(users.data()), unsigned(users.size()));
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        delivered = 0;
		        rap_walk_users(ru, count_user, nullptr);
		        return delivered == 3;
	        },
	        nullptr, opts);
	bytes groups;
	for (int i = 0; i < 3; i++)
		add(groups, group_rec("g" + std::to_string(i), 78));
	add(groups, {'c', 0});
	rap_reply rg(reinterpret_cast<const char *>(p.data()), unsigned(p.size()),
	             reinterpret_cast<const char *>(groups.data()), unsigned(groups.size()));
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        delivered = 0;
		        rap_walk_groups(rg, count_group, nullptr);
		        return delivered == 3;
	        },
	        nullptr, opts);
}
