// RAP open-file, session, connection and service calls against the
// scripted LANMAN peer.
#include <gtest/gtest.h>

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

struct file_seen {
	std::string path, user;
	uint16_t perms, locks;
	uint32_t id;
};
std::vector<file_seen> files;

void on_file(const char *path, const char *user, uint16_t perms, uint16_t locks, uint32_t id)
{
	files.push_back({path, user, perms, locks, id});
}

bytes file_rec(uint32_t id, uint16_t perms, uint16_t locks, uint32_t path, uint32_t user)
{
	bytes r(16, 0);
	put32(r, 0, id);
	put16(r, 4, perms);
	put16(r, 6, locks);
	put32(r, 8, path);
	put32(r, 12, user);
	return r;
}

bytes str(const std::string &s)
{
	bytes b(s.begin(), s.end());
	b.push_back(0);
	return b;
}

} // namespace

TEST(RapFiles, EnumInfoAndClose)
{
	const uint16_t conv = 0x200;
	// Exactly four records (the count says ten): the strings are the ids of
	// the first two, "abc" and "abd".
	bytes data;
	for (uint32_t i = 0; i < 4; i++)
		add(data, file_rec(0x00636261 + (i << 16), 1, uint16_t(i), conv, conv + 16));
	bytes one = file_rec(7, 3, 2, 16, 21);
	add(one, str("\\x"));
	add(one, {0, 0});
	add(one, str("eve"));
	rap_fixture f({{rparams(0, conv, 10), data},
	               {rparams(0, 0, 0), one},
	               {rparams(2314, 0, 0), {}},
	               {rparams(5, 0, 0), data},
	               {rparams(0, 0, 0), {}},
	               {rparams(2, 0, 0), {}}});
	files.clear();
	EXPECT_EQ(cli_NetFileEnum(f.h.cli, "bob", "C:\\", on_file), 10) << "the count announced";
	ASSERT_EQ(files.size(), 4u);
	EXPECT_EQ(files[3].id, 0x00666261u);
	EXPECT_EQ(files[3].locks, 3);
	EXPECT_EQ(files[3].path, "abc");
	EXPECT_EQ(files[3].user, "abd");

	files.clear();
	EXPECT_EQ(cli_NetFileGetInfo(f.h.cli, 7, on_file), 0);
	ASSERT_EQ(files.size(), 1u);
	EXPECT_EQ(files[0].path, "\\x");
	EXPECT_EQ(files[0].user, "eve");
	EXPECT_EQ(files[0].perms, 3);

	korvi::test::LogCapture log;
	EXPECT_EQ(cli_NetFileClose(f.h.cli, 0xDEADBEEF), 2314);
	EXPECT_TRUE(log.has("NetFileClose2 - attempt to close non-existent file open instance"));
	EXPECT_EQ(cli_NetFileEnum(f.h.cli, "bob", "C:\\", on_file), -1) << "an error status";
	EXPECT_TRUE(log.has("NetFileEnum2 res=5"));
	files.clear();
	EXPECT_EQ(cli_NetFileGetInfo(f.h.cli, 7, on_file), 0);
	EXPECT_TRUE(files.empty()) << "no data, no record";
	EXPECT_EQ(cli_NetFileClose(f.h.cli, 1), 2);
	EXPECT_TRUE(log.has("NetFileClose2 res=2"));
	EXPECT_EQ(f.h.cli->rap_error, 0) << "the file calls do not store the status";

	bytes we = header(112, "zzWrLehb8g8", "DWWzz");
	add(we, str("C:\\"));
	add(we, str("bob"));
	add(we, {3, 0, 0x00, 0xFF});
	add(we, bytes(8, 0));
	EXPECT_EQ(f.seen[0].param, we);
	EXPECT_EQ(f.seen[0].max_param, 1024);
	EXPECT_EQ(f.seen[0].max_data, 0xFF00);
	bytes wi = header(124, "DWrLh", "DWWzz");
	add(wi, {7, 0, 0, 0, 3, 0, 0x00, 0x10});
	EXPECT_EQ(f.seen[1].param, wi);
	EXPECT_EQ(f.seen[1].max_data, 0x1000);
	bytes wc = header(125, "D", "");
	add(wc, {0xEF, 0xBE, 0xAD, 0xDE});
	EXPECT_EQ(f.seen[2].param, wc);
	EXPECT_EQ(f.seen[2].max_data, 200);
}

namespace {

struct session_seen {
	std::string ws, user, client;
	uint16_t conns, opens, users;
	uint32_t sess, idle, flags;
};
std::vector<session_seen> sessions;

void on_session(const char *ws, const char *user, uint16_t conns, uint16_t opens, uint16_t users, uint32_t sess,
                uint32_t idle, uint32_t flags, const char *client)
{
	sessions.push_back({ws, user, client, conns, opens, users, sess, idle, flags});
}

bytes session_rec(uint32_t ws, uint32_t user, uint16_t conns, uint32_t idle, uint32_t client)
{
	bytes r(30, 0);
	put32(r, 0, ws);
	put32(r, 4, user);
	put16(r, 8, conns);
	put16(r, 10, 4);
	put16(r, 12, 1);
	put32(r, 14, 3600);
	put32(r, 18, idle);
	put32(r, 22, 0x10);
	put32(r, 26, client);
	return r;
}

} // namespace

TEST(RapSessions, EnumInfoAndDelete)
{
	const uint16_t conv = 0x100;
	// Two records, then "WS1\0bob\0DOS\0".
	bytes data;
	add(data, session_rec(conv + 60, conv + 64, 2, 60, conv + 68));
	add(data, session_rec(conv + 64, conv + 60, 3, 61, conv + 68));
	add(data, str("WS1"));
	add(data, str("bob"));
	add(data, str("DOS"));
	// A record cut inside its idle time: the rest reads as absent.
	bytes cut = session_rec(conv, conv, 5, 99, conv + 8);
	cut.resize(19);
	bytes one = session_rec(30, 34, 1, 7, 30);
	add(one, {'A', 0, 0, 0, 'B', 0});
	rap_fixture f({{rparams(0, conv, 2), data},
	               {rparams(0, conv, 1), cut},
	               {rparams(0, 0, 0), {}},
	               {rparams(0, 0, 1), one},
	               {rparams(2, 0, 0), {}},
	               {rparams(2312, 0, 0), {}}});
	sessions.clear();
	EXPECT_EQ(cli_NetSessionEnum(f.h.cli, on_session), 0);
	ASSERT_EQ(sessions.size(), 2u);
	EXPECT_EQ(sessions[0].ws, "WS1");
	EXPECT_EQ(sessions[0].user, "bob");
	EXPECT_EQ(sessions[0].client, "DOS");
	EXPECT_EQ(sessions[0].conns, 2);
	EXPECT_EQ(sessions[0].opens, 4);
	EXPECT_EQ(sessions[0].users, 1);
	EXPECT_EQ(sessions[0].sess, 3600u);
	EXPECT_EQ(sessions[0].idle, 60u);
	EXPECT_EQ(sessions[0].flags, 0x10u);
	EXPECT_EQ(sessions[1].ws, "bob");
	EXPECT_EQ(sessions[1].idle, 61u);

	sessions.clear();
	EXPECT_EQ(cli_NetSessionEnum(f.h.cli, on_session), 0);
	ASSERT_EQ(sessions.size(), 1u);
	EXPECT_EQ(sessions[0].conns, 5);
	EXPECT_EQ(sessions[0].idle, 0u) << "an idle time past the data end reads as 0";
	EXPECT_EQ(sessions[0].flags, 0u);
	EXPECT_EQ(sessions[0].client, "") << "a pointer past the data end resolves to offset 0";

	korvi::test::LogCapture log;
	EXPECT_EQ(cli_NetSessionEnum(f.h.cli, on_session), 0);
	EXPECT_TRUE(log.has("NetSesssionEnum no data returned"));

	sessions.clear();
	const std::string w14(14, 'w'), w15(15, 'w');
	EXPECT_EQ(cli_NetSessionGetInfo(f.h.cli, w14.c_str(), on_session), 0);
	ASSERT_EQ(sessions.size(), 1u);
	EXPECT_EQ(sessions[0].ws, "A");
	EXPECT_EQ(sessions[0].user, "B");
	EXPECT_EQ(sessions[0].idle, 7u);
	EXPECT_EQ(cli_NetSessionGetInfo(f.h.cli, w15.c_str(), on_session), 2);
	EXPECT_TRUE(log.has("NetSessionGetInfo gave error 2"));
	EXPECT_EQ(cli_NetSessionDel(f.h.cli, "WS1"), 2312);
	EXPECT_EQ(f.h.cli->rap_error, 2312);

	bytes w = header(6, "WrLeh", "zzWWWDDDz");
	add(w, {2, 0, 0xFF, 0x00});
	EXPECT_EQ(f.seen[0].param, w);
	EXPECT_EQ(f.seen[0].max_param, 8);
	EXPECT_EQ(f.seen[0].max_data, 0xFFFF);
	bytes wi = header(7, "zWrLh", "zzWWWDDDz");
	add(wi, str(w14));
	add(wi, {2, 0, 0xFF, 0x00});
	EXPECT_EQ(f.seen[3].param, wi);
	EXPECT_EQ(f.seen[3].max_param, wi.size());
	bytes wi15 = header(7, "zWrLh", "zzWWWDDDz");
	add(wi15, {0, 2, 0, 0xFF, 0x00});
	EXPECT_EQ(f.seen[4].param, wi15) << "15 characters do not fit with the NUL";
	bytes wd = header(8, "zW", "");
	add(wd, str("WS1"));
	add(wd, {0, 0});
	EXPECT_EQ(f.seen[5].param, wd);
	EXPECT_EQ(f.seen[5].max_data, 200);
}

namespace {

struct conn_seen {
	uint16_t id, type, opens, users;
	uint32_t when;
	std::string user, net;
};
std::vector<conn_seen> conns;

void on_conn(uint16_t id, uint16_t type, uint16_t opens, uint16_t users, uint32_t when, const char *user,
             const char *net)
{
	conns.push_back({id, type, opens, users, when, user, net});
}

struct service_seen {
	std::string name, comment;
	cli_state *cli;
};
std::vector<service_seen> services;

void on_service(const char *name, const char *comment, cli_state *cli)
{
	services.push_back({name, comment, cli});
}

bytes service_rec(const std::string &name, const std::string &comment)
{
	bytes r = fixed(name, 16);
	add(r, bytes(8, 0xEE));
	add(r, fixed(comment, 64));
	return r;
}

} // namespace

TEST(RapConnections, ConnectionsAndServices)
{
	bytes c(20, 0);
	put16(c, 0, 9);
	put16(c, 2, 1);
	put16(c, 4, 3);
	put16(c, 6, 1);
	put32(c, 8, 1234);
	put32(c, 12, 40);
	put32(c, 16, 44);
	add(c, c); // the second record's pointers as well
	add(c, str("bob"));
	add(c, str("IPC$"));
	bytes svc;
	add(svc, service_rec("ABCDEFGHIJKLMNOP", "sixteen")); // 16 characters, no NUL
	add(svc, service_rec("", "skipped"));
	add(svc, service_rec("NETLOGON", "logons"));
	rap_fixture f({{rparams(0, 0, 2), c}, {rparams(234, 0x99, 3), svc}});
	conns.clear();
	EXPECT_EQ(cli_NetConnectionEnum(f.h.cli, "IPC$", on_conn), 0);
	ASSERT_EQ(conns.size(), 2u);
	EXPECT_EQ(conns[0].id, 9);
	EXPECT_EQ(conns[0].type, 1);
	EXPECT_EQ(conns[0].opens, 3);
	EXPECT_EQ(conns[0].when, 1234u);
	EXPECT_EQ(conns[1].user, "bob");
	EXPECT_EQ(conns[1].net, "IPC$");

	korvi::test::LogCapture log;
	services.clear();
	char state = 0;
	EXPECT_EQ(cli_RNetServiceEnum(f.h.cli, on_service, &state), 234);
	EXPECT_TRUE(log.has("Not all service names were returned (such as those longer than 15 characters)"));
	EXPECT_EQ(f.h.cli->rap_error, 234);
	ASSERT_EQ(services.size(), 2u);
	EXPECT_EQ(services[0].name, "ABCDEFGHIJKLMNO");
	EXPECT_EQ(services[0].comment, "sixteen");
	EXPECT_EQ(services[0].cli, f.h.cli);
	EXPECT_EQ(services[1].name, "NETLOGON");

	bytes w = header(9, "zWrLeh", "WWWWDzz");
	add(w, str("IPC$"));
	add(w, {1, 0, 0xE0, 0xFF});
	EXPECT_EQ(f.seen[0].param, w);
	EXPECT_EQ(f.seen[0].max_param, w.size());
	EXPECT_EQ(f.seen[0].max_data, 0xFFFF);
	bytes ws = header(39, "WrLeh", "B16WDWB64");
	add(ws, {2, 0, 0xE0, 0xFF});
	EXPECT_EQ(f.seen[1].param, ws);
	EXPECT_EQ(f.seen[1].max_param, 8);
	EXPECT_EQ(f.seen[1].max_data, 0xFFE0);
}

TEST(RapSessions, AllocationFailures)
{
	bytes data;
	for (int i = 0; i < 3; i++)
		add(data, session_rec(0, 0, uint16_t(i), 1, 0));
	bytes p = rparams(0, 0, 3);
	rap_reply r(reinterpret_cast<const char *>(p.data()), unsigned(p.size()),
	            reinterpret_cast<const char *>(data.data()), unsigned(data.size()));
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        sessions.clear();
		        files.clear();
		        rap_walk_sessions(r, false, on_session);
		        rap_walk_files(r, false, on_file);
		        return sessions.size() == 3 && files.size() == 3;
	        },
	        nullptr, opts);
}
