// EXTERNAL, local RPC as the system account over AF_UNIX, HTTP Basic and
// HTTP NTLM.
#include <gtest/gtest.h>

#include <korvi/data_blob.h>
#include <korvi/gensec.h>
#include <korvi/status.h>
#include <korvi/param_dyn.h>
#include <korvi/tsocket.h>

#include <string>
#include <cstddef>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "auth/auth_fixture.h"
#include "auth/fake_auth.h"
#include "auth/gensec_internal.h"
#include "common/command.h"
#include "common/temp_dir.h"
#include "tsocket/bsd_address.h"

using korvi::test::gensec_env;

namespace {

std::string text(const DATA_BLOB &b)
{
	return std::string((const char *)b.data, b.length);
}

TEST(SmallMechs, External)
{
	gensec_env env;
	struct gensec_security *g = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &g, env.settings)));
	gensec_want_feature(g, GENSEC_FEATURE_SEAL);
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_start_mech_by_sasl_name(g, "EXTERNAL"), NT_STATUS_INVALID_PARAMETER));
	struct gensec_security *h = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &h, env.settings)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_sasl_name(h, "EXTERNAL")));
	DATA_BLOB out;
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_update(h, env.mem, data_blob_null, &out)));
	EXPECT_EQ(out.length, 0u);
}

// A client process binds its socket to `bind_path` (when given), switches
// to `as_uid`, connects to our listener; we accept and take the remote
// address with its recorded credentials.
struct tsocket_address *accepted_peer(HPOOL_CTX *mem, const std::string &listen_path, const char *bind_path,
                                      uid_t as_uid)
{
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", listen_path.c_str());
	unlink(sa.sun_path);
	EXPECT_EQ(bind(l, (struct sockaddr *)&sa, sizeof(sa)), 0);
	// Anyone may connect: the child may have given up its rights.
	chmod(sa.sun_path, 0777);
	EXPECT_EQ(listen(l, 1), 0);
	pid_t pid = fork();
	if (pid == 0) {
		int c = socket(AF_UNIX, SOCK_STREAM, 0);
		if (bind_path != nullptr) {
			struct sockaddr_un me = {};
			me.sun_family = AF_UNIX;
			snprintf(me.sun_path, sizeof(me.sun_path), "%s", bind_path);
			unlink(me.sun_path);
			if (bind(c, (struct sockaddr *)&me, sizeof(me)) != 0)
				_exit(1);
		}
		if (as_uid != geteuid() && setuid(as_uid) != 0)
			_exit(1);
		_exit(connect(c, (struct sockaddr *)&sa, sizeof(sa)) == 0 ? 0 : 1);
	}
	struct pollfd pfd = {l, POLLIN, 0};
	struct tsocket_address *remote = nullptr;
	if (poll(&pfd, 1, 5000) == 1) {
		int a = accept(l, nullptr, nullptr);
		EXPECT_EQ(korvi::tsocket::unix_peer_address(mem, a, &remote), 0);
		close(a);
	} else {
		ADD_FAILURE() << "the client did not connect";
	}
	close(l);
	int st;
	waitpid(pid, &st, 0);
	return remote;
}

NTSTATUS ncalrpc_exchange(gensec_env &env, const struct tsocket_address *remote, DATA_BLOB *reply)
{
	struct gensec_security *c = nullptr, *s = nullptr;
	gensec_client_start(env.mem, &c, env.settings);
	gensec_server_start(env.mem, env.settings, nullptr, &s);
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_authtype(c, 200, 2)));
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_authtype(s, 200, 2)));
	gensec_set_remote_address(s, remote);
	DATA_BLOB req;
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(gensec_update(c, env.mem, data_blob_null, &req), NT_STATUS_MORE_PROCESSING_REQUIRED));
	EXPECT_EQ(text(req), "NCALRPC_AUTH_TOKEN");
	NTSTATUS st = gensec_update(s, env.mem, req, reply);
	DATA_BLOB none;
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(c, env.mem, *reply, &none),
	                            NT_STATUS_IS_OK(st) ? NT_STATUS_OK : NT_STATUS_LOGON_FAILURE));
	return st;
}

bool no_peer(const struct tsocket_address *, uid_t *)
{
	return false;
}

TEST(SmallMechs, LocalRpcAsSystem)
{
	gensec_env env;
	korvi::test::temp_dir dir("ncalrpc");
	std::string saved = dyn_NCALRPCDIR;
	set_dyn_NCALRPCDIR(dir.path().c_str());
	char *system_path = korvi::auth::ncalrpc_system_path(env.mem);
	ASSERT_EQ(mkdir((dir.path() + "/.system").c_str(), 0700), 0);
	std::string listen_path = dir.path() + "/listen";
	DATA_BLOB reply;

	// Bound to the reserved path, running as us: the system account.
	struct tsocket_address *sys = accepted_peer(env.mem, listen_path, system_path, geteuid());
	ASSERT_NE(sys, nullptr);
	EXPECT_TRUE(NT_STATUS_IS_OK(ncalrpc_exchange(env, sys, &reply)));
	EXPECT_EQ(text(reply), "NCALRPC_AUTH_OK");

	// Another path.
	struct tsocket_address *other = accepted_peer(env.mem, listen_path, (dir.path() + "/other").c_str(), geteuid());
	EXPECT_TRUE(NT_STATUS_EQUAL(ncalrpc_exchange(env, other, &reply), NT_STATUS_LOGON_FAILURE));
	EXPECT_EQ(text(reply), "NCALRPC_AUTH_FAIL");

	// The reserved path, but a child that gave up its rights before connecting.
	if (geteuid() == 0) {
		chmod(dir.path().c_str(), 0755);
		struct tsocket_address *nobody = accepted_peer(env.mem, listen_path, system_path, 65534);
		ASSERT_NE(nobody, nullptr);
		uid_t uid = 0;
		ASSERT_TRUE(korvi::tsocket::address_peer_uid(nobody, &uid));
		EXPECT_EQ(uid, 65534u);
		EXPECT_TRUE(NT_STATUS_EQUAL(ncalrpc_exchange(env, nobody, &reply), NT_STATUS_LOGON_FAILURE));
		EXPECT_EQ(text(reply), "NCALRPC_AUTH_FAIL");
	}
	// An address without recorded credentials never counts.
	struct tsocket_address *bare = nullptr;
	ASSERT_EQ(tsocket_address_unix_from_path(env.mem, system_path, &bare), 0);
	EXPECT_TRUE(NT_STATUS_EQUAL(ncalrpc_exchange(env, bare, &reply), NT_STATUS_LOGON_FAILURE));
	korvi::auth::set_peer_uid_hook(no_peer);
	EXPECT_TRUE(NT_STATUS_EQUAL(ncalrpc_exchange(env, sys, &reply), NT_STATUS_LOGON_FAILURE));
	korvi::auth::set_peer_uid_hook(korvi::tsocket::address_peer_uid);
	set_dyn_NCALRPCDIR(saved.c_str());
}

TEST(SmallMechs, HttpBasicIsOffByDefault)
{
	{
		gensec_env env;
		struct gensec_security *g = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &g, env.settings)));
		EXPECT_TRUE(NT_STATUS_EQUAL(gensec_start_mech_by_name(g, "http_basic"), NT_STATUS_INVALID_PARAMETER));
	}
	gensec_env env({"gensec:http_basic = yes"});
	for (const char *pw : {"p@ss:w%rd", ""}) {
		struct gensec_security *g = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &g, env.settings)));
		gensec_set_credentials(g, env.creds("bob", "DOM", pw));
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_name(g, "http_basic")));
		DATA_BLOB out;
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(g, env.mem, data_blob_null, &out)));
		std::string want =
		        korvi::test::python_output("tests/auth/b64.py", std::string("'DOM\\bob:") + pw + "'");
		EXPECT_EQ(text(out), "Basic " + want.substr(0, want.find('\n')));
		EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(g, env.mem, data_blob_null, &out), NT_STATUS_INTERNAL_ERROR));
	}
}

TEST(SmallMechs, HttpNtlm)
{
	gensec_env env;
	korvi::test::fake_auth auth(env.mem, "Secret1");
	struct gensec_security *c = nullptr, *s = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &c, env.settings)));
	gensec_set_credentials(c, env.creds("alice", "KORVI", "Secret1"));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_name(c, "http_ntlm")));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_server_start(env.mem, env.settings, auth.ctx, &s)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(s, GENSEC_OID_NTLMSSP)));
	DATA_BLOB h1, chal, h3, none;
	ASSERT_TRUE(
	        NT_STATUS_EQUAL(gensec_update(c, env.mem, data_blob_null, &h1), NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_EQ(text(h1).substr(0, 5), "NTLM ");
	DATA_BLOB neg = base64_decode_data_blob_hpool(env.mem, text(h1).substr(5).c_str());
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(s, env.mem, neg, &chal), NT_STATUS_MORE_PROCESSING_REQUIRED));
	// The scheme word in any case; the value NUL-terminated.
	std::string header = "ntlm " + std::string(base64_encode_data_blob(env.mem, chal));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(c, env.mem, data_blob_const("Negotiate x", 12), &h3),
	                            NT_STATUS_INVALID_PARAMETER));
	ASSERT_TRUE(
	        NT_STATUS_IS_OK(gensec_update(c, env.mem, data_blob_const(header.c_str(), header.size() + 1), &h3)));
	DATA_BLOB auth3 = base64_decode_data_blob_hpool(env.mem, text(h3).substr(5).c_str());
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_update(s, env.mem, auth3, &none)));
}

} // namespace
