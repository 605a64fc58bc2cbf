// Server connections against the real peers: connecting at each dialect,
// reuse from the cache with one echo per time-out period, replacement of a
// dead connection, the credentials callback, the anonymous retry, the
// encryption levels, the one-share-per-server switch and the attribute
// server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <korvi/hpool.h>
#include <korvi/smbXcli_base.h>
#include <korvi/status.h>

#include "smbc/internal.h"
#include "smbc/smbc_fixture.h"
#include "smbc/support/tcp_stats.h"

namespace {

using namespace korvi::smbc::test;

// Credentials on a frame, as the library's callers hand them over.
struct call_frame {
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *wg, *user, *pass;
	call_frame(const char *w, const char *u, const char *p)
	    : wg(hpool_strdup(mem, w)), user(hpool_strdup(mem, u)), pass(hpool_strdup(mem, p))
	{}
	~call_frame() { hpool_free(mem); }
	SMBCSRV *server(SMBCCTX *c, const smbc_peer &peer, const char *share, bool connect = true)
	{
		return SMBC_server(mem, c, connect, "127.0.0.1", uint16_t(peer.port), share, &wg, &user, &pass);
	}
};

// The name the cache knows a connection to the peer by: its host and port.
std::string cache_key(const smbc_peer &peer)
{
	return "127.0.0.1:" + std::to_string(peer.port);
}

int count_servers(SMBCCTX *c)
{
	int n = 0;
	for (SMBCSRV *s = c->internal->servers; s != nullptr; s = s->next)
		n++;
	return n;
}

enum protocol_types expected_protocol(peer_kind k)
{
	switch (k) {
	case peer_kind::impacket_nt1:
		return PROTOCOL_NT1;
	case peer_kind::impacket_smb2:
		return PROTOCOL_SMB2_02;
	case peer_kind::ksmbd_21:
		return PROTOCOL_SMB2_10;
	default:
		return PROTOCOL_SMB3_11;
	}
}

class ServerPeer : public ::testing::TestWithParam<peer_kind> {};

TEST_P(ServerPeer, ConnectsAndReusesWithOneEchoPerTimeout)
{
	smbc_peer peer(GetParam());
	peer.dir.write("hello.txt", "hi\n");
	ASSERT_TRUE(peer.start());
	smbc_ctx c(GetParam());
	call_frame f("WORKGROUP", "tester", "secret123");

	SMBCSRV *srv = f.server(c, peer, peer.share());
	ASSERT_NE(srv, nullptr) << strerror(errno);
	EXPECT_EQ(smbXcli_conn_protocol(srv->connection->conn), expected_protocol(GetParam()));
	EXPECT_EQ(count_servers(c), 1);
	EXPECT_EQ(SMBC_get_cached_server(c, cache_key(peer).c_str(), peer.share(), "WORKGROUP", "tester"), srv);
	EXPECT_EQ(srv->device_number, str_checksum("127.0.0.1") ^ str_checksum(peer.share()));
	EXPECT_EQ(c.creds.calls, 0);

	int fd = socket_of(srv->connection->conn);
	ASSERT_GE(fd, 0);
	auto sent = [&] { return data_segments_out(fd); };
	ASSERT_NE(sent(), UINT32_MAX);

	// Never probed: the first reuse sends one echo.
	uint32_t before = sent();
	EXPECT_EQ(f.server(c, peer, peer.share()), srv);
	EXPECT_EQ(sent(), before + 1);
	EXPECT_NE(srv->last_echo, 0);
	// Within the time-out period: no traffic at all.
	before = sent();
	EXPECT_EQ(f.server(c, peer, peer.share()), srv);
	EXPECT_EQ(f.server(c, peer, peer.share()), srv);
	EXPECT_EQ(sent(), before);
	// Older than timeout/1000 seconds: exactly one echo again.
	srv->last_echo -= smbc_getTimeout(c) / 1000 + 1;
	before = sent();
	EXPECT_EQ(f.server(c, peer, peer.share()), srv);
	EXPECT_EQ(sent(), before + 1);
	EXPECT_EQ(count_servers(c), 1);

	// Only the cache is asked without the connect flag.
	EXPECT_EQ(f.server(c, peer, "OTHER", false), nullptr);
}

TEST_P(ServerPeer, DeadConnectionIsReplacedAndKeptWhileAHandleUsesIt)
{
	smbc_peer peer(GetParam());
	ASSERT_TRUE(peer.start());
	smbc_ctx c(GetParam());
	call_frame f("WORKGROUP", "tester", "secret123");

	SMBCSRV *first = f.server(c, peer, peer.share());
	ASSERT_NE(first, nullptr) << strerror(errno);
	smbXcli_conn_disconnect(first->connection->conn, NT_STATUS_CONNECTION_RESET);
	SMBCSRV *second = f.server(c, peer, peer.share());
	ASSERT_NE(second, nullptr) << strerror(errno);
	EXPECT_TRUE(cli_state_is_connected(second->connection));
	EXPECT_EQ(count_servers(c), 1);

	// A handle on the record: the dead one leaves the cache only.
	auto *h = static_cast<SMBCFILE *>(calloc(1, sizeof(SMBCFILE)));
	h->server = second;
	h->url = strdup("smb://held");
	korvi::smbc::list_add_front(c->internal->files, h);
	smbXcli_conn_disconnect(second->connection->conn, NT_STATUS_CONNECTION_RESET);
	SMBCSRV *third = f.server(c, peer, peer.share());
	ASSERT_NE(third, nullptr) << strerror(errno);
	EXPECT_NE(third, second);
	EXPECT_EQ(count_servers(c), 2);
	EXPECT_EQ(SMBC_get_cached_server(c, cache_key(peer).c_str(), peer.share(), "WORKGROUP", "tester"), third);
	EXPECT_EQ(smbc_getServerCacheData(c)->next, nullptr);
	// Freeing without force refuses while the handle lives.
	errno = 0;
	EXPECT_EQ(smbc_free_context(c, 0), 1);
	EXPECT_EQ(errno, EBUSY);
}

TEST_P(ServerPeer, CallbackIsAskedOnceAndItsAnswerFindsTheCachedConnection)
{
	smbc_peer peer(GetParam());
	ASSERT_TRUE(peer.start());
	smbc_ctx c(GetParam());
	{
		call_frame f("WORKGROUP", "", "");
		SMBCSRV *srv = f.server(c, peer, peer.share());
		ASSERT_NE(srv, nullptr) << strerror(errno);
		EXPECT_EQ(c.creds.calls, 1);
		EXPECT_STREQ(f.user, "tester");
	}
	{
		call_frame f("WORKGROUP", "", "");
		SMBCSRV *again = f.server(c, peer, peer.share());
		EXPECT_EQ(again, c->internal->servers);
		EXPECT_EQ(c.creds.calls, 2);
		EXPECT_EQ(count_servers(c), 1);
	}
	// The password is not part of the cache key: a wrong one for a
	// cached user still finds the connection.
	call_frame cached_user("WORKGROUP", "tester", "wrong");
	EXPECT_EQ(cached_user.server(c, peer, peer.share()), c->internal->servers);
	// A refused login with auto anonymous login off fails with EPERM.
	smbc_setOptionNoAutoAnonymousLogin(c, true);
	call_frame bad("WORKGROUP", "someone", "wrong");
	errno = 0;
	EXPECT_EQ(bad.server(c, peer, peer.share()), nullptr);
	EXPECT_EQ(errno, EPERM);
	call_frame empty("WORKGROUP", "tester", "secret123");
	errno = 0;
	EXPECT_EQ(empty.server(c, peer, "NOSUCH"), nullptr);
	EXPECT_NE(errno, 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, ServerPeer,
                         ::testing::Values(peer_kind::impacket_nt1, peer_kind::impacket_smb2, peer_kind::ksmbd_21,
                                           peer_kind::ksmbd_311),
                         [](const auto &info) { return std::string(peer_name(info.param)); });

// Two servers on one host, told apart by port only: each URL is served by
// its own server's connection, the first one's reuse included. Keyed by
// name without the port, the second URL was served over the first
// server's connection and read its file.
TEST(ServerPeerPorts, EachPortHasItsOwnConnection)
{
	smbc_peer one(peer_kind::impacket_smb2), two(peer_kind::impacket_smb2);
	one.dir.write("who.txt", "server-1");
	two.dir.write("who.txt", "server-2");
	ASSERT_TRUE(one.start());
	ASSERT_TRUE(two.start());
	smbc_ctx c(peer_kind::impacket_smb2);
	auto who = [&](const smbc_peer &p) {
		SMBCFILE *fh = smbc_getFunctionOpen(c)(c, p.url("/who.txt").c_str(), O_RDONLY, 0);
		if (fh == nullptr)
			return std::string("open: ") + strerror(errno);
		char buf[32] = {};
		ssize_t n = smbc_getFunctionRead(c)(c, fh, buf, sizeof(buf) - 1);
		smbc_getFunctionClose(c)(c, fh);
		return n < 0 ? std::string("read: ") + strerror(errno) : std::string(buf, size_t(n));
	};
	EXPECT_EQ(who(one), "server-1");
	EXPECT_EQ(who(two), "server-2");
	EXPECT_EQ(who(one), "server-1");
	EXPECT_EQ(who(two), "server-2");
	EXPECT_EQ(count_servers(c), 2);
	EXPECT_EQ(SMBC_get_cached_server(c, "127.0.0.1", one.share(), "WORKGROUP", "tester"), nullptr);
}

// The anonymous retry against a server that lets guests in.
TEST(ServerPeerGuest, AnonymousRetryUnlessForbiddenOrSigningIsDemanded)
{
	smbc_peer peer(peer_kind::ksmbd_311);
	ASSERT_TRUE(peer.start("--guest"));
	struct {
		const char *password;
		bool no_auto_anonymous;
		smbc_smb_encrypt_level level;
		bool ok;
	} rows[] = {
	        {"wrong", false, SMBC_ENCRYPTLEVEL_NONE, true},
	        {"wrong", true, SMBC_ENCRYPTLEVEL_NONE, false},
	        // a password was given and signing is required: no guest session
	        {"wrong", false, SMBC_ENCRYPTLEVEL_REQUEST, false},
	        {"wrong", false, SMBC_ENCRYPTLEVEL_REQUIRE, false},
	        // without a password the retry is allowed, but a guest session
	        // cannot be encrypted
	        {"", false, SMBC_ENCRYPTLEVEL_NONE, true},
	        {"", true, SMBC_ENCRYPTLEVEL_NONE, false},
	        {"", false, SMBC_ENCRYPTLEVEL_REQUIRE, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string(r.password) + (r.no_auto_anonymous ? " no-anon" : " anon") + " level " +
		             std::to_string(r.level));
		smbc_ctx c(peer.kind, r.level);
		smbc_setOptionNoAutoAnonymousLogin(c, r.no_auto_anonymous);
		c.creds.password = r.password; // what the callback answers
		call_frame f("WORKGROUP", "tester", r.password);
		errno = 0;
		SMBCSRV *srv = f.server(c, peer, peer.share());
		EXPECT_EQ(srv != nullptr, r.ok) << strerror(errno);
		if (!r.ok) {
			EXPECT_EQ(errno, EPERM);
		}
	}
}

// Encryption levels against the default server and one that insists.
struct encryption_row {
	const char *server_options;
	peer_kind kind;
	smbc_smb_encrypt_level level;
	bool ok;
	bool encrypted;
	int err;
};

class EncryptionPeer : public ::testing::TestWithParam<encryption_row> {};

TEST_P(EncryptionPeer, LevelDecidesBetweenPlainEncryptedAndRefused)
{
	const encryption_row &r = GetParam();
	smbc_peer peer(r.kind);
	ASSERT_TRUE(peer.start(r.server_options));
	smbc_ctx c(r.kind, r.level);
	call_frame f("WORKGROUP", "tester", "secret123");
	errno = 0;
	SMBCSRV *srv = f.server(c, peer, peer.share());
	ASSERT_EQ(srv != nullptr, r.ok) << strerror(errno);
	if (!r.ok) {
		EXPECT_EQ(errno, r.err);
		return;
	}
	EXPECT_EQ(cli_state_is_encryption_on(srv->connection), r.encrypted);
	EXPECT_EQ(reinterpret_cast<intptr_t>(smbc_option_get(c, (char *)"smb_encrypt_on")), r.encrypted ? 1 : 0);
	// Either level makes signing required.
	if (r.level != SMBC_ENCRYPTLEVEL_NONE) {
		EXPECT_TRUE(smbXcli_conn_signing_mandatory(srv->connection->conn));
	}
}

constexpr const char *insists = "--encryption mandatory --min-protocol SMB3_00";

INSTANTIATE_TEST_SUITE_P(
        Levels, EncryptionPeer,
        ::testing::Values(encryption_row{"", peer_kind::ksmbd_311, SMBC_ENCRYPTLEVEL_REQUEST, true, true, 0},
                          encryption_row{"", peer_kind::ksmbd_311, SMBC_ENCRYPTLEVEL_REQUIRE, true, true, 0},
                          encryption_row{"", peer_kind::ksmbd_21, SMBC_ENCRYPTLEVEL_REQUEST, true, false, 0},
                          encryption_row{"", peer_kind::ksmbd_21, SMBC_ENCRYPTLEVEL_REQUIRE, false, false, EPERM},
                          encryption_row{insists, peer_kind::ksmbd_311, SMBC_ENCRYPTLEVEL_NONE, true, true, 0},
                          encryption_row{insists, peer_kind::ksmbd_311, SMBC_ENCRYPTLEVEL_REQUEST, true, true, 0},
                          encryption_row{insists, peer_kind::ksmbd_311, SMBC_ENCRYPTLEVEL_REQUIRE, true, true, 0},
                          encryption_row{insists, peer_kind::ksmbd_21, SMBC_ENCRYPTLEVEL_REQUIRE, false, false,
                                         ETIMEDOUT}),
        [](const auto &info) {
	        const encryption_row &r = info.param;
	        return std::string(*r.server_options != '\0' ? "mandatory_" : "auto_") + peer_name(r.kind) + "_" +
	               (r.level == SMBC_ENCRYPTLEVEL_NONE      ? "none"
	                : r.level == SMBC_ENCRYPTLEVEL_REQUEST ? "request"
	                                                       : "require");
        });

TEST(ServerPeerShares, OneSharePerServerSwitchesAnIdleConnection)
{
	smbc_peer peer(peer_kind::ksmbd_311);
	ASSERT_EQ(mkdir(peer.dir.file("sub").c_str(), 0777), 0);
	peer.dir.write("sub/inner.txt", "x");
	korvi::test::temp_dir conf("smbc-conf");
	std::string extra = conf.write("extra.conf", "[second]\n\tpath = /share/sub\n\tread only = no\n");
	ASSERT_TRUE(peer.start("--conf " + extra));
	smbc_ctx c(peer.kind);
	smbc_setOptionOneSharePerServer(c, true);
	call_frame f("WORKGROUP", "tester", "secret123");

	SMBCSRV *srv = f.server(c, peer, "share");
	ASSERT_NE(srv, nullptr) << strerror(errno);
	int calls = c.creds.calls;
	SMBCSRV *switched = f.server(c, peer, "second");
	ASSERT_EQ(switched, srv) << strerror(errno);
	EXPECT_EQ(c.creds.calls, calls + 1);
	EXPECT_TRUE(cli_state_has_tcon(srv->connection));
	EXPECT_STREQ(smbc_getServerCacheData(c)->share_name, "second");
	smbc_setOptionOneSharePerServer(c, false);
	EXPECT_EQ(SMBC_get_cached_server(c, cache_key(peer).c_str(), "share", "WORKGROUP", "tester"), nullptr);
	smbc_setOptionOneSharePerServer(c, true);
	EXPECT_EQ(count_servers(c), 1);

	// With a handle open the connection is left alone: a new one is made.
	auto *h = static_cast<SMBCFILE *>(calloc(1, sizeof(SMBCFILE)));
	h->server = srv;
	h->url = strdup("smb://held");
	korvi::smbc::list_add_front(c->internal->files, h);
	SMBCSRV *other = f.server(c, peer, "share");
	ASSERT_NE(other, nullptr) << strerror(errno);
	EXPECT_NE(other, srv);
	EXPECT_TRUE(cli_state_has_tcon(srv->connection));
	EXPECT_EQ(count_servers(c), 2);
}

// A switch whose tree disconnect fails gives the connection up entirely;
// the caller gets a fresh one and the context can still be freed.
TEST(ServerPeerShares, FailedSwitchGivesTheConnectionUp)
{
	smbc_peer peer(peer_kind::impacket_smb2);
	ASSERT_TRUE(peer.start());
	smbc_ctx c(peer.kind);
	smbc_setOptionOneSharePerServer(c, true);
	call_frame f("WORKGROUP", "tester", "secret123");
	SMBCSRV *srv = f.server(c, peer, peer.share());
	ASSERT_NE(srv, nullptr) << strerror(errno);
	// Without a tree the disconnect of the switch fails.
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_tdis(srv->connection)));
	EXPECT_EQ(SMBC_get_cached_server(c, cache_key(peer).c_str(), "OTHER", "WORKGROUP", "tester"), nullptr);
	EXPECT_EQ(count_servers(c), 0);
	EXPECT_EQ(smbc_getServerCacheData(c), nullptr);
	SMBCSRV *fresh = f.server(c, peer, peer.share());
	ASSERT_NE(fresh, nullptr) << strerror(errno);
	EXPECT_EQ(count_servers(c), 1);
	EXPECT_EQ(smbc_free_context(c.ctx, 0), 0);
	c.ctx = nullptr;
}

// ksmbd binds the LSA pipe but drops the connection on the OpenPolicy
// call, so this server has no attribute connection: the lookup fails
// cleanly, leaves only the share connection behind, and fails alike again.
TEST(ServerPeerAttr, ServerWithoutLsaPolicyGivesNoAttributeConnection)
{
	smbc_peer peer(peer_kind::ksmbd_311);
	ASSERT_TRUE(peer.start());
	smbc_ctx c(peer.kind);
	call_frame f("WORKGROUP", "tester", "secret123");
	for (int round = 0; round < 2; round++) {
		errno = 0;
		EXPECT_EQ(SMBC_attr_server(f.mem, c, "127.0.0.1", uint16_t(peer.port), peer.share(), &f.wg, &f.user,
		                           &f.pass),
		          nullptr);
		EXPECT_NE(errno, 0);
		EXPECT_EQ(count_servers(c), 1);
		EXPECT_STREQ(smbc_getServerCacheData(c)->share_name, peer.share());
		EXPECT_EQ(smbc_getServerCacheData(c)->next, nullptr);
	}
	// A share the server does not have fails before any IPC$ work.
	errno = 0;
	EXPECT_EQ(SMBC_attr_server(f.mem, c, "127.0.0.1", uint16_t(peer.port), "nosuch", &f.wg, &f.user, &f.pass),
	          nullptr);
	EXPECT_NE(errno, 0);
	EXPECT_EQ(count_servers(c), 1);
}

} // namespace
