// The LDAP client without a server: a request on a connection that never
// connected, the result texts and the binds that cannot start.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ldap_client.h>
#include <korvi/status.h>

namespace {

TEST(LdapClientUnit, NeverConnectedAndResultTexts)
{
	void *mem = hpool_new(nullptr);
	kloop_context *ev = kloop_context_init(mem);
	EXPECT_EQ(ldap4_new_connection(mem, nullptr, nullptr), nullptr);
	ldap_connection *conn = ldap4_new_connection(mem, nullptr, ev);
	ASSERT_NE(conn, nullptr);
	EXPECT_EQ(conn->timeout, 60);
	EXPECT_EQ(conn->next_message_id, 1u);
	ldap_message *m = new_ldap_message(mem);
	m->type = KORVI_LDAP_TAG_UnbindRequest;
	ldap_request *req = ldap_request_send(conn, m);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(req->state, KORVI_LDAP_REQUEST_ERROR);
	static bool called;
	called = false;
	req->async.fn = [](ldap_request *r) {
		called = true;
		EXPECT_EQ(NT_STATUS_V(r->status), NT_STATUS_V(NT_STATUS_INVALID_CONNECTION));
	};
	EXPECT_FALSE(called);
	kloop_loop_once(ev);
	EXPECT_TRUE(called);

	ldap_Result r{32, "dc=x", nullptr, nullptr};
	EXPECT_EQ(NT_STATUS_V(ldap_check_response(conn, &r)), 0xF2000020u);
	EXPECT_STREQ(conn->last_error, "LDAP error 32 LDAP_NO_SUCH_OBJECT - dc=x <> <>");
	r = {99, nullptr, "why", "ldap://r"};
	ldap_check_response(conn, &r);
	EXPECT_STREQ(conn->last_error, "LDAP error 99 unknown - (NULL) <why> <ldap://r>");
	r.result_code = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(ldap_check_response(conn, &r)));
	EXPECT_STREQ(ldap_errstr(conn, mem, NT_STATUS_NO_MEMORY), "LDAP client internal error: NT_STATUS_NO_MEMORY");
	EXPECT_STREQ(ldap_errstr(conn, mem, NT_STATUS_LDAP(99)), conn->last_error);
	EXPECT_EQ(NT_STATUS_V(ldap_rebind(conn)), NT_STATUS_V(NT_STATUS_UNSUCCESSFUL));
	EXPECT_EQ(NT_STATUS_V(ldap_bind_sasl(conn, cli_credentials_init(mem), nullptr)),
	          NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED));
	hpool_free(mem);
}

} // namespace
