// EXTERNAL, local RPC as the system account over AF_UNIX, HTTP Basic and
// HTTP NTLM.
#include <gtest/gtest.h>

#include <korvi/data_blob.h>
#include <korvi/gensec.h>
#include <korvi/status.h>
#include <korvi/tsocket.h>

#include <string>
#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "auth/auth_fixture.h"
#include "auth/fake_auth.h"
#include "auth/gensec_internal.h"
#include "common/command.h"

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

// The peer uid the Unix stream layer would have recorded at accept.
uid_t g_peer_uid_value;
bool peer_uid(const struct tsocket_address *, uid_t *uid)
{
	*uid = g_peer_uid_value;
	return true;
}

// The uid SO_PEERCRED reports at accept for a child that connects after
// switching to `as_uid`.
uid_t connected_child_uid(uid_t as_uid)
{
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	// An abstract name: nothing on disk, reachable after the uid change.
	snprintf(sa.sun_path + 1, sizeof(sa.sun_path) - 1, "korvi-auth-test-%d", (int)getpid());
	socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(sa.sun_path + 1));
	EXPECT_EQ(bind(l, (struct sockaddr *)&sa, len), 0);
	EXPECT_EQ(listen(l, 1), 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (as_uid != geteuid() && setuid(as_uid) != 0) {
			_exit(1);
		}
		int c = socket(AF_UNIX, SOCK_STREAM, 0);
		_exit(connect(c, (struct sockaddr *)&sa, len) == 0 ? 0 : 1);
	}
	int a = accept(l, nullptr, nullptr);
	struct ucred cr = {};
	socklen_t crlen = sizeof(cr);
	EXPECT_EQ(getsockopt(a, SOL_SOCKET, SO_PEERCRED, &cr, &crlen), 0);
	close(a);
	close(l);
	int st;
	waitpid(pid, &st, 0);
	return cr.uid;
}

NTSTATUS ncalrpc_exchange(gensec_env &env, const char *path, DATA_BLOB *reply)
{
	struct gensec_security *c = nullptr, *s = nullptr;
	gensec_client_start(env.mem, &c, env.settings);
	gensec_server_start(env.mem, env.settings, nullptr, &s);
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_authtype(c, 200, 2)));
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_authtype(s, 200, 2)));
	struct tsocket_address *remote = nullptr;
	EXPECT_EQ(tsocket_address_unix_from_path(env.mem, path, &remote), 0);
	gensec_set_remote_address(s, remote);
	DATA_BLOB req;
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(gensec_update(c, env.mem, data_blob_null, &req), NT_STATUS_MORE_PROCESSING_REQUIRED));
	EXPECT_EQ(text(req), "NCALRPC_AUTH_TOKEN");
	NTSTATUS st = gensec_update(s, env.mem, req, reply);
	if (NT_STATUS_IS_OK(st)) {
		DATA_BLOB none;
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_update(c, env.mem, *reply, &none)));
	} else {
		DATA_BLOB none;
		EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(c, env.mem, *reply, &none), NT_STATUS_LOGON_FAILURE));
	}
	return st;
}

TEST(SmallMechs, LocalRpcAsSystem)
{
	gensec_env env;
	korvi::auth::set_peer_uid_hook(peer_uid);
	char *system_path = korvi::auth::ncalrpc_system_path(env.mem);
	DATA_BLOB reply;

	g_peer_uid_value = connected_child_uid(geteuid());
	EXPECT_TRUE(NT_STATUS_IS_OK(ncalrpc_exchange(env, system_path, &reply)));
	EXPECT_EQ(text(reply), "NCALRPC_AUTH_OK");

	EXPECT_TRUE(NT_STATUS_EQUAL(ncalrpc_exchange(env, "/tmp/other/socket", &reply), NT_STATUS_LOGON_FAILURE));
	EXPECT_EQ(text(reply), "NCALRPC_AUTH_FAIL");

	if (geteuid() == 0) {
		g_peer_uid_value = connected_child_uid(65534);
		ASSERT_EQ(g_peer_uid_value, 65534u);
		EXPECT_TRUE(NT_STATUS_EQUAL(ncalrpc_exchange(env, system_path, &reply), NT_STATUS_LOGON_FAILURE));
		EXPECT_EQ(text(reply), "NCALRPC_AUTH_FAIL");
	}
	// Without a layer that reports the peer, nobody is the system.
	korvi::auth::set_peer_uid_hook(nullptr);
	EXPECT_TRUE(NT_STATUS_EQUAL(ncalrpc_exchange(env, system_path, &reply), NT_STATUS_LOGON_FAILURE));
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
