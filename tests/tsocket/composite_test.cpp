// Composite requests and the TLS layer that always declines.

#include "tsocket/support/fixture.h"

#include <cerrno>

#include <korvi/composite.h>
#include <korvi/status.h>
#include <korvi/tls.h>

using tsocket_test::LoopTest;

namespace {

int calls = 0;

void count_and_free(composite_context *c)
{
	calls++;
	hpool_free(c);
}

void count_only(composite_context *)
{
	calls++;
}

TEST_F(LoopTest, CompositeFinishedInsideSendReportsFromTheLoop)
{
	calls = 0;
	composite_context *c = composite_create(mem, ev);
	composite_error(c, NT_STATUS_ACCESS_DENIED); // before any function is set
	composite_context *outer = composite_create(mem, ev);
	composite_continue(outer, c, count_and_free, nullptr);
	EXPECT_EQ(calls, 0);
	run_until([] { return false; }, 30);
	EXPECT_EQ(calls, 1); // two triggers, but the first freed the request

	composite_context *ok = composite_create(mem, ev);
	composite_error(ok, NT_STATUS_OK);
	EXPECT_EQ(ok->state, COMPOSITE_DONE);
	EXPECT_TRUE(NT_STATUS_IS_OK(composite_wait(ok)));
	EXPECT_TRUE(NT_STATUS_EQUAL(composite_wait(nullptr), NT_STATUS_NO_MEMORY));

	calls = 0;
	composite_context *parent = composite_create(mem, ev);
	parent->async.fn = count_only;
	composite_continue(parent, nullptr, count_only, nullptr);
	EXPECT_EQ(parent->state, COMPOSITE_ERROR);
	EXPECT_TRUE(NT_STATUS_EQUAL(parent->status, NT_STATUS_NO_MEMORY));
	EXPECT_EQ(calls, 1);
}

void on_tls(kloop_req *req)
{
	auto *r = static_cast<std::pair<int, int> *>(kloop_req_callback_data_void(req));
	tstream_context *s = reinterpret_cast<tstream_context *>(0x1);
	r->first = tstream_tls_connect_recv(req, &r->second, nullptr, &s);
	EXPECT_EQ(s, reinterpret_cast<tstream_context *>(0x1));
	hpool_free(req);
}

TEST_F(LoopTest, TlsDeclines)
{
	EXPECT_STREQ(tls_verify_peer_string(TLS_VERIFY_PEER_CA_AND_NAME), "ca_and_name");
	EXPECT_STREQ(tls_verify_peer_string(static_cast<tls_verify_peer_state>(5)), "unknown tls_verify_peer_state");
	tstream_tls_params *p = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(
	        tstream_tls_params_client(mem, nullptr, nullptr, nullptr, TLS_VERIFY_PEER_NO_CHECK, nullptr, &p),
	        NT_STATUS_NOT_IMPLEMENTED));
	EXPECT_EQ(p, nullptr);
	ASSERT_TRUE(
	        NT_STATUS_IS_OK(tstream_tls_params_server(mem, "h", true, "k", "c", "ca", "crl", "dh", "prio", &p)));
	EXPECT_FALSE(tstream_tls_params_enabled(p));

	std::pair<int, int> r{0, 0};
	kloop_req *req = tstream_tls_connect_send(mem, ev, nullptr, p);
	kloop_req_set_callback(req, on_tls, &r);
	ASSERT_TRUE(run_until([&] { return r.first != 0; }));
	EXPECT_EQ(r.first, -1);
	EXPECT_EQ(r.second, ENOSYS);
	EXPECT_EQ(tls_init_server(tls_initialise(mem), nullptr, nullptr, nullptr), nullptr);
}

} // namespace
