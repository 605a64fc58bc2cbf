// What every LDAP client test sets up: a memory context, an event context
// that allows the nested loop turns a reconnect makes, a configuration, and
// connecting by URL.
#pragma once

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ldap_client.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <string>

namespace korvi::test {

struct ldap_client_test : ::testing::Test {
	void *mem = nullptr;
	kloop_context *ev = nullptr;
	loadparm_context *lp = nullptr;
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		ev = kloop_context_init(mem);
		kloop_loop_allow_nesting(ev);
		lp = loadparm_init(mem);
	}
	void TearDown() override { hpool_free(mem); }

	ldap_connection *connect(const std::string &url)
	{
		ldap_connection *conn = ldap4_new_connection(mem, lp, ev);
		EXPECT_NE(conn, nullptr);
		NTSTATUS st = ldap4_connect(conn, url.c_str());
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << url << ": " << nt_errstr(st);
		return conn;
	}
};

} // namespace korvi::test
