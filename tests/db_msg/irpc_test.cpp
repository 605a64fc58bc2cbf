// Internal messaging and internal RPC: handler tables, temporary types,
// addressing by task, the uptime call in one process and between two, the
// header as impacket's NDR reads it, replies from the wrong process, and
// the generated stubs over an irpc binding handle.
#include <cerrno>
#include <cstring>
#include <sys/mman.h>

#include <korvi/dcerpc_binding_handle.h>

#include <korvi/imessaging.h>
#include <korvi/util_time.h>

#include "common/alloc_fail.h"
#include "common/command.h"
#include "common/hex.h"
#include "db/msg/irpc_internal.h"
#include "db_msg/msg_fixture.h"
#include "ndr/ndr_irpc_int.h"

namespace {

// Tests messaging contexts and the calls built on them, all on the fixture's loop, with servers in
// the same process or in a helper program. A send only queues work: handlers run while pump turns
// the loop, so a test sends, pumps until its condition holds and then compares. Where something
// must not arrive, it pumps a little longer first. The calls follow the same pattern of send, pump
// and receive, and the receive step yields the final status.
class Irpc : public msgtest::MsgFixture {
protected:
	struct imessaging_context *im = nullptr;
	void SetUp() override
	{
		MsgFixture::SetUp();
		im = imessaging_client_init(mem, nullptr, ev);
		ASSERT_NE(im, nullptr);
	}

	// Calls uptime at dest through the raw call; the status, and the time.
	NTSTATUS uptime(struct server_id dest, NTTIME *t, unsigned timeout = 5,
	                const struct ndr_interface_table *table = &ndr_table_irpc)
	{
		// The request has no body. The reply is decoded only if the status is OK, so on failure *t
		// keeps its old value.
		DATA_BLOB in = {};
		struct kloop_req *req = korvi::msg::irpc_raw_call_send(mem, ev, im, dest, table, NDR_IRPC_UPTIME, &in,
		                                                       timeout, nullptr);
		EXPECT_NE(req, nullptr);
		// Pumps five seconds longer than the call's own time-out, 10000 ms by default, so the call
		// ends by itself and its status can be read.
		EXPECT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }, (int)(timeout + 5) * 1000));
		DATA_BLOB out = {};
		NTSTATUS st = korvi::msg::irpc_raw_call_recv(req, mem, &out);
		if (NT_STATUS_IS_OK(st)) {
			struct ndr_pull *pull = ndr_pull_init_blob(&out, mem);
			// r starts zeroed, so its start_time pointer is null. This flag lets the pull allocate
			// the target, from which the value is then copied out.
			pull->flags |= NDR_FLAG_REF_ALLOC;
			struct irpc_uptime r = {};
			EXPECT_EQ(ndr_pull_irpc_uptime(pull, NDR_OUT, &r), NDR_ERR_SUCCESS);
			*t = *r.out.start_time;
		}
		hpool_free(req);
		return st;
	}
};

// Each handler adds its own mark, so the string shows both who ran and in what order.
struct order {
	std::string seen;
};

void h1(struct imessaging_context *, void *p, uint32_t, struct server_id, DATA_BLOB *)
{
	static_cast<order *>(p)->seen += "1";
}

void h2(struct imessaging_context *, void *p, uint32_t, struct server_id, DATA_BLOB *)
{
	static_cast<order *>(p)->seen += "2";
}

TEST_F(Irpc, HandlersTemporaryTypesAndAddressing)
{
	order o;
	// The handler registered last runs first, so each message that is delivered adds 21.
	ASSERT_EQ(imessaging_register(im, &o, 0x7400, h1), NT_STATUS_OK);
	ASSERT_EQ(imessaging_register(im, &o, 0x7400, h2), NT_STATUS_OK);
	struct server_id me = imessaging_get_server_id(im);
	ASSERT_EQ(imessaging_send(im, me, 0x7400, nullptr), NT_STATUS_OK);
	// Another unique id still reaches us; another task id does not.
	struct server_id other_unique = me, other_task = me, other_node = me;
	// Flipping one bit gives an id that surely differs from ours.
	other_unique.unique_id ^= 1;
	other_task.task_id ^= 1;
	other_node.vnn = 3;
	ASSERT_EQ(imessaging_send(im, other_unique, 0x7400, nullptr), NT_STATUS_OK);
	ASSERT_EQ(imessaging_send(im, other_task, 0x7400, nullptr), NT_STATUS_OK);
	EXPECT_EQ(imessaging_send(im, other_node, 0x7400, nullptr), NT_STATUS_OK); // sent nowhere
	// A pid wider than a process's reaches nobody, not the process its low
	// bits name.
	struct server_id wide_pid = me;
	// The low 32 bits still equal our pid, so a pid cut to 32 bits would wrongly reach us.
	wide_pid.pid |= uint64_t(1) << 32;
	EXPECT_NE(imessaging_send(im, wide_pid, 0x7400, nullptr), NT_STATUS_OK);
	// Four marks are two deliveries: the exact address and the other unique id. The extra 50 ms
	// give the remaining sends time to show up if they were delivered.
	ASSERT_TRUE(pump([&] { return o.seen.size() >= 4; }, 2000));
	pump([] { return false; }, 50);
	EXPECT_EQ(o.seen, "2121");

	uint32_t t1, t2, t3;
	ASSERT_EQ(imessaging_register_tmp(im, &o, h1, &t1), NT_STATUS_OK);
	ASSERT_EQ(imessaging_register_tmp(im, &o, h2, &t2), NT_STATUS_OK);
	EXPECT_EQ(t1, 0xF000u);
	EXPECT_EQ(t2, 0xF001u);
	// The handler was registered with &o, yet a null pointer removes it. That frees 0xF000, and
	// the next registration takes this lowest free number, not 0xF002.
	imessaging_deregister(im, t1, nullptr);
	ASSERT_EQ(imessaging_register_tmp(im, &o, h1, &t3), NT_STATUS_OK);
	EXPECT_EQ(t3, 0xF000u);
	o.seen.clear();
	ASSERT_EQ(imessaging_send(im, me, t2, nullptr), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return !o.seen.empty(); }, 2000));
	EXPECT_EQ(o.seen, "2");

	// Names.
	ASSERT_EQ(irpc_add_name(im, "svc"), NT_STATUS_OK);
	unsigned n = 0;
	struct server_id *ids = nullptr;
	ASSERT_EQ(irpc_servers_byname(im, mem, "svc", &n, &ids), NT_STATUS_OK);
	ASSERT_EQ(n, 1u);
	EXPECT_TRUE(server_id_equal(&ids[0], &me));
	struct irpc_name_records *all = irpc_all_servers(im, mem);
	ASSERT_NE(all, nullptr);
	ASSERT_EQ(all->num_records, 1u);
	EXPECT_STREQ(all->names[0]->name, "svc");
	irpc_remove_name(im, "svc");
	// Set to a wrong value first, so the zero must have been written by the lookup.
	n = 9;
	irpc_servers_byname(im, mem, "svc", &n, &ids);
	EXPECT_EQ(n, 0u);
}

// A handler that deregisters others of its type, or frees the context,
// while the loop walks the type's list.
struct dispatch_case {
	order *o;
	struct imessaging_context *im;
	HPOOL_CTX *owner; // freed by "free" when set
};

void h_drop_b(struct imessaging_context *msg, void *p, uint32_t type, struct server_id, DATA_BLOB *)
{
	auto *c = static_cast<dispatch_case *>(p);
	c->o->seen += "a";
	// After this free msg is gone as well, so the function returns without touching it. c lives on
	// the test's stack and can still be written; its null owner is what the test waits for.
	if (c->owner != nullptr) {
		hpool_free(c->owner); // the handlers after this one go with it
		c->owner = nullptr;
		return;
	}
	imessaging_deregister(msg, type, c->o); // b, registered before a: after it in the list
}

void h_b(struct imessaging_context *, void *p, uint32_t, struct server_id, DATA_BLOB *)
{
	static_cast<order *>(p)->seen += "b";
}

void h_new(struct imessaging_context *, void *p, uint32_t, struct server_id, DATA_BLOB *)
{
	static_cast<order *>(p)->seen += "n";
}

void h_register_new(struct imessaging_context *msg, void *p, uint32_t type, struct server_id, DATA_BLOB *)
{
	auto *c = static_cast<dispatch_case *>(p);
	c->o->seen += "r";
	// Removes the handler that is running at this moment, then registers another for the same
	// type, so the list changes at both ends of the current step.
	imessaging_deregister(msg, type, c);
	EXPECT_EQ(imessaging_register(msg, c->o, type, h_new), NT_STATUS_OK);
}

TEST_F(Irpc, HandlersChangedDuringDispatch)
{
	const uint32_t type = 0x7401;
	struct server_id me = imessaging_get_server_id(im);
	{
		SCOPED_TRACE("another handler of the type deregistered");
		order o;
		dispatch_case c = {&o, im, nullptr};
		// b is registered first and so stands behind a in the list. When a removes it, the loop
		// has yet to reach it.
		ASSERT_EQ(imessaging_register(im, &o, type, h_b), NT_STATUS_OK);
		ASSERT_EQ(imessaging_register(im, &c, type, h_drop_b), NT_STATUS_OK);
		ASSERT_EQ(imessaging_send(im, me, type, nullptr), NT_STATUS_OK);
		ASSERT_TRUE(pump([&] { return !o.seen.empty(); }, 2000));
		pump([] { return false; }, 50);
		EXPECT_EQ(o.seen, "a");
		// b stays gone; a runs again.
		ASSERT_EQ(imessaging_send(im, me, type, nullptr), NT_STATUS_OK);
		ASSERT_TRUE(pump([&] { return o.seen.size() >= 2; }, 2000));
		EXPECT_EQ(o.seen, "aa");
		// c and o are locals of this block. Handlers that point to them must be gone before it
		// ends; b was already removed by a.
		imessaging_deregister(im, type, &c);
	}
	{
		SCOPED_TRACE("a handler registered meanwhile waits for the next message");
		order o;
		dispatch_case c = {&o, im, nullptr};
		ASSERT_EQ(imessaging_register(im, &c, type, h_register_new), NT_STATUS_OK);
		ASSERT_EQ(imessaging_send(im, me, type, nullptr), NT_STATUS_OK);
		ASSERT_TRUE(pump([&] { return !o.seen.empty(); }, 2000));
		ASSERT_EQ(imessaging_send(im, me, type, nullptr), NT_STATUS_OK);
		ASSERT_TRUE(pump([&] { return o.seen.size() >= 2; }, 2000));
		// The first message ran r, which replaced itself, and the second ran n.
		EXPECT_EQ(o.seen, "rn");
		imessaging_deregister(im, type, &o);
	}
	{
		SCOPED_TRACE("the context freed by a handler with others after it");
		// The context hangs below owner, so freeing owner inside the handler frees the context
		// during its own dispatch.
		HPOOL_CTX *owner = hpool_new(mem);
		struct imessaging_context *other = imessaging_client_init(owner, nullptr, ev);
		ASSERT_NE(other, nullptr);
		order o;
		dispatch_case c = {&o, other, owner};
		for (int i = 0; i < 3; i++) {
			ASSERT_EQ(imessaging_register(other, &o, type, h_b), NT_STATUS_OK);
		}
		ASSERT_EQ(imessaging_register(other, &c, type, h_drop_b), NT_STATUS_OK);
		ASSERT_EQ(imessaging_register(other, &o, type, h_b), NT_STATUS_OK); // runs first
		ASSERT_EQ(imessaging_send(other, imessaging_get_server_id(other), type, nullptr), NT_STATUS_OK);
		ASSERT_TRUE(pump([&] { return c.owner == nullptr; }, 2000));
		pump([] { return false; }, 50);
		// Only the b registered last ran, then a freed everything. The three b handlers registered
		// before a never get their turn.
		EXPECT_EQ(o.seen, "ba");
	}
}

// Never answers: the call stays outstanding.
NTSTATUS serve_never(struct irpc_message *m, void *)
{
	// Holds the reply back; the OK returned below does not end the caller's call.
	m->no_reply = true;
	return NT_STATUS_OK;
}

TEST_F(Irpc, ContextFreedWithCallsAndHandlesOutstanding)
{
	// Task id 9 keeps this server apart from the client contexts of the same process, which share
	// its pid.
	struct imessaging_context *server =
	        imessaging_init(mem, nullptr, server_id{(uint64_t)getpid(), 9, NONCLUSTER_VNN, 0}, ev, true);
	ASSERT_NE(server, nullptr);
	ASSERT_EQ(irpc_register(server, &ndr_table_irpc, NDR_IRPC_UPTIME, serve_never, nullptr), NT_STATUS_OK);
	struct server_id sid = imessaging_get_server_id(server);

	// The handle and the calls outlive the context they were made on.
	HPOOL_CTX *owner = hpool_new(mem);
	// Only the client context hangs below owner. The handle and the requests are allocated on mem,
	// so they remain valid after owner is freed and can still be asked for their status.
	struct imessaging_context *client = imessaging_client_init(owner, nullptr, ev);
	ASSERT_NE(client, nullptr);
	struct dcerpc_binding_handle *h = irpc_binding_handle(mem, client, sid, &ndr_table_irpc);
	ASSERT_NE(h, nullptr);
	dcerpc_binding_handle_set_sync_ev(h, ev);
	NTTIME t = 0;
	struct kloop_req *stub = dcerpc_irpc_uptime_send(mem, ev, h, &t);
	ASSERT_NE(stub, nullptr);
	DATA_BLOB in = {};
	// With time-out 0 this call is still waiting after the second in which the next one, with
	// time-out 1, runs out.
	struct kloop_req *raw = korvi::msg::irpc_raw_call_send(mem, ev, client, sid, &ndr_table_irpc, NDR_IRPC_UPTIME,
	                                                       &in, 0, nullptr);
	ASSERT_NE(raw, nullptr);
	// A call whose time-out has passed, not yet received.
	struct kloop_req *late = korvi::msg::irpc_raw_call_send(mem, ev, client, sid, &ndr_table_irpc,
	                                                        NDR_IRPC_UPTIME, &in, 1, nullptr);
	ASSERT_NE(late, nullptr);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(late); }, 5000));
	EXPECT_TRUE(kloop_req_is_in_progress(stub));
	EXPECT_TRUE(kloop_req_is_in_progress(raw));

	// The open calls must not finish inside the free, or their callbacks would run in the middle
	// of it. The check right after shows they are still pending.
	hpool_free(owner);
	// Each call ends with a status, in a later turn.
	EXPECT_TRUE(kloop_req_is_in_progress(stub));
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(stub) && !kloop_req_is_in_progress(raw); }, 2000));
	EXPECT_EQ(dcerpc_irpc_uptime_recv(stub, mem), NT_STATUS_CONNECTION_DISCONNECTED);
	DATA_BLOB out = {};
	EXPECT_EQ(korvi::msg::irpc_raw_call_recv(raw, mem, &out), NT_STATUS_CONNECTION_DISCONNECTED);
	// This call had already ended when the context went, so it keeps its time-out status and does
	// not turn into a disconnect.
	EXPECT_EQ(korvi::msg::irpc_raw_call_recv(late, mem, &out), NT_STATUS_IO_TIMEOUT);
	hpool_free(stub);
	hpool_free(raw);
	hpool_free(late);

	// The handle is disconnected: calls fail at once, nothing is sent.
	EXPECT_FALSE(dcerpc_binding_handle_is_connected(h));
	EXPECT_EQ(dcerpc_irpc_uptime(h, mem, &t), NT_STATUS_CONNECTION_DISCONNECTED);
	// A disconnect of a handle that has lost its context still yields a request, which finishes
	// through the loop with an error.
	struct kloop_req *req = dcerpc_binding_handle_disconnect_send(mem, ev, h);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
	EXPECT_EQ(dcerpc_binding_handle_disconnect_recv(req), NT_STATUS_CONNECTION_DISCONNECTED);
	hpool_free(req);
	hpool_free(h);

	// A handle freed before its context, and one disconnected first, leave
	// nothing behind for the context's free.
	owner = hpool_new(mem);
	client = imessaging_client_init(owner, nullptr, ev);
	ASSERT_NE(client, nullptr);
	// Made and freed at once: the context must not keep a pointer to the handle, or the free of
	// owner below would follow it.
	hpool_free(irpc_binding_handle(mem, client, sid, &ndr_table_irpc));
	h = irpc_binding_handle(mem, client, sid, &ndr_table_irpc);
	req = dcerpc_binding_handle_disconnect_send(mem, ev, h);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
	EXPECT_EQ(dcerpc_binding_handle_disconnect_recv(req), NT_STATUS_OK);
	hpool_free(req);
	// The handle is on mem and outlives its context here too, but this time it was disconnected
	// beforehand.
	hpool_free(owner);
	EXPECT_FALSE(dcerpc_binding_handle_is_connected(h));
	hpool_free(h);
}

TEST_F(Irpc, AllServersUnderAllocationFailures)
{
	// The names are added before the failures begin, so only the listing itself runs short of
	// memory.
	for (const char *name : {"one", "two", "three"}) {
		ASSERT_EQ(irpc_add_name(im, name), NT_STATUS_OK);
	}
	// The first function is the operation that is repeated under failing allocations, with null as
	// its failure; the second checks a result that succeeded. ctx counts as one block itself,
	// hence more than 1.
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) { return irpc_all_servers(im, ctx) != nullptr; },
	                                [&](HPOOL_CTX *ctx) {
		                                // The last result is the only child of ctx.
		                                EXPECT_EQ(hpool_total_blocks(ctx) > 1, true);
	                                });
}

TEST_F(Irpc, UptimeInOneProcessAndItsFailures)
{
	NTTIME before = timeval_to_nttime(&(const struct timeval &)kloop_timeval_current());
	// Nothing is registered for uptime here, yet the call is answered: a new context serves it by
	// itself, with its start time.
	struct imessaging_context *server =
	        imessaging_init(mem, nullptr, server_id{(uint64_t)getpid(), 7, NONCLUSTER_VNN, 0}, ev, true);
	ASSERT_NE(server, nullptr);
	NTTIME t = 0;
	ASSERT_EQ(uptime(imessaging_get_server_id(server), &t), NT_STATUS_OK);
	// NTTIME counts units of 100 ns, so 10000000 is one second of tolerance either way.
	EXPECT_GE(t + 10000000, before);
	EXPECT_LE(t, before + 10000000);

	// An interface version nobody serves: no answer, the time-out ends it.
	struct ndr_interface_table v2 = ndr_table_irpc;
	v2.syntax_id.if_version = 2;
	EXPECT_EQ(uptime(imessaging_get_server_id(server), &t, 1, &v2), NT_STATUS_IO_TIMEOUT);

	// A handler's failure comes back as the call's status.
	ASSERT_EQ(irpc_register(
	                  server, &ndr_table_irpc, NDR_IRPC_UPTIME,
	                  [](struct irpc_message *, void *) { return NT_STATUS_ACCESS_DENIED; }, nullptr),
	          NT_STATUS_OK);
	EXPECT_EQ(uptime(imessaging_get_server_id(server), &t), NT_STATUS_ACCESS_DENIED);

	DATA_BLOB in = {};
	// Without a messaging context the send still returns a request, and the error comes from the
	// receive step like other failures.
	struct kloop_req *req = korvi::msg::irpc_raw_call_send(mem, ev, nullptr, imessaging_get_server_id(server),
	                                                       &ndr_table_irpc, 0, &in, 1, nullptr);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
	DATA_BLOB out;
	EXPECT_EQ(korvi::msg::irpc_raw_call_recv(req, mem, &out), NT_STATUS_CONNECTION_DISCONNECTED);

	// A body past the message's 32-bit length is refused, not sent cut to
	// its low bits (pages that are never touched: nothing is read).
	const size_t big = ((size_t)1 << 32) + 16;
	void *pages = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	ASSERT_NE(pages, MAP_FAILED);
	in = data_blob_const(pages, big);
	req = korvi::msg::irpc_raw_call_send(mem, ev, im, imessaging_get_server_id(server), &ndr_table_irpc,
	                                     NDR_IRPC_UPTIME, &in, 5, nullptr);
	ASSERT_NE(req, nullptr);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
	EXPECT_EQ(korvi::msg::irpc_raw_call_recv(req, mem, &out), NT_STATUS_INVALID_PARAMETER);
	munmap(pages, big);
}

TEST_F(Irpc, HeaderAsImpacketReadsIt)
{
	struct irpc_header h = {};
	h.uuid = ndr_table_irpc.syntax_id.uuid;
	h.if_version = 1;
	h.callnum = 0;
	h.callid = 0x1234;
	h.flags = IRPC_FLAG_REPLY;
	h.status = NT_STATUS_ACCESS_DENIED;
	struct ndr_push *push = ndr_push_init_ctx(mem);
	ASSERT_EQ(ndr_push_irpc_header(push, NDR_SCALARS | NDR_BUFFERS, &h), NDR_ERR_SUCCESS);
	DATA_BLOB b = ndr_push_blob(push);
	EXPECT_EQ(b.length, 48u);
	std::string hex = korvi::test::hex(b.data, b.length);
	std::string out = korvi::test::python_output("tests/db_msg/irpc_header.py", hex);
	// The fields set above come back in order: version 1, call number 0, call id 0x1234 as 4660,
	// the reply flag, and the status 0xC0000022 as 3221225506.
	EXPECT_EQ(out, "e770c620-0b06-4b5e-8d87-a26e20f28340 1 0 4660 1 3221225506 4 0 4\n");
}

TEST_F(Irpc, UptimeBetweenProcessesAndForgedReplies)
{
	msgtest::child server;
	spawn(server, {KORVI_MSG_PEER_PROG, dir.file("lock"), dir.file("private"), "iserve"});
	std::string ready = wait_line(server, "ready ");
	ASSERT_FALSE(ready.empty());
	unsigned long long spid = 0, sunique = 0;
	// The ready line carries the pid and the unique id, the two parts of the address that cannot
	// be known beforehand.
	sscanf(ready.c_str(), "%llu %llu", &spid, &sunique);
	struct server_id sid = {spid, 0, NONCLUSTER_VNN, sunique};
	NTTIME t = 0;
	ASSERT_EQ(uptime(sid, &t), NT_STATUS_OK);
	EXPECT_NE(t, 42u);

	// A call the server leaves unanswered (call id 1 on this context: the
	// first one is done); a third process answers it: ignored.
	struct ndr_interface_table v2 = ndr_table_irpc;
	v2.syntax_id.if_version = 2;
	DATA_BLOB in = {};
	struct kloop_req *req = korvi::msg::irpc_raw_call_send(mem, ev, im, sid, &v2, 0, &in, 2, nullptr);
	ASSERT_NE(req, nullptr);
	struct server_id me = imessaging_get_server_id(im);
	msgtest::child liar;
	// Tries the ids next to 1 as well. A reply accepted from any of the three runs would end the
	// call, and the time-out checked below would not be seen.
	for (const char *callid : {"0", "1", "2"}) {
		spawn(liar, {KORVI_MSG_PEER_PROG, dir.file("lock"), dir.file("private"), "liar", std::to_string(me.pid),
		             std::to_string(me.task_id), callid});
		EXPECT_EQ(wait_line(liar, "sent "), "ok");
		EXPECT_EQ(wait_exit(liar), 0);
	}
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }, 10000));
	DATA_BLOB out;
	EXPECT_EQ(korvi::msg::irpc_raw_call_recv(req, mem, &out), NT_STATUS_IO_TIMEOUT);
}

TEST_F(Irpc, GeneratedStubThroughBindingHandleBetweenProcesses)
{
	// Cleared first, so that the value checked afterwards comes from the failed lookup.
	errno = 0;
	EXPECT_EQ(irpc_binding_handle_by_name(mem, im, "uptime_server", &ndr_table_irpc), nullptr);
	EXPECT_EQ(errno, EADDRNOTAVAIL);

	msgtest::child server;
	spawn(server, {KORVI_MSG_PEER_PROG, dir.file("lock"), dir.file("private"), "iserve"});
	// The name can be looked up only once the server has registered it, so the test waits for the
	// ready line first.
	ASSERT_FALSE(wait_line(server, "ready ").empty());
	struct dcerpc_binding_handle *h = irpc_binding_handle_by_name(mem, im, "uptime_server", &ndr_table_irpc);
	ASSERT_NE(h, nullptr);
	dcerpc_binding_handle_set_sync_ev(h, ev);
	EXPECT_TRUE(dcerpc_binding_handle_is_connected(h));
	// Setting the time-out returns the previous one, here the default of 10 seconds.
	EXPECT_EQ(dcerpc_binding_handle_set_timeout(h, 5), 10u);

	NTTIME before = timeval_to_nttime(&(const struct timeval &)kloop_timeval_current());
	NTTIME t = 0;
	ASSERT_EQ(dcerpc_irpc_uptime(h, mem, &t), NT_STATUS_OK);
	// The server was started before this reading of the clock, so its start time cannot be later;
	// the next line allows it to be up to 60 seconds earlier.
	EXPECT_LE(t, before);
	EXPECT_GE(t + 60 * 10000000ULL, before);

	// The call record form, and a token that every later call carries.
	struct security_token token = {};
	irpc_binding_handle_add_security_token(h, &token);
	struct irpc_uptime r = {};
	// The record form returns its result in r, whose pointer starts null and must be set by the
	// call. The value equals t because a running server's start time does not change.
	ASSERT_EQ(dcerpc_irpc_uptime_r(h, mem, &r), NT_STATUS_OK);
	ASSERT_NE(r.out.start_time, nullptr);
	EXPECT_EQ(*r.out.start_time, t);
	irpc_binding_handle_add_security_token(h, nullptr);

	struct kloop_req *req = dcerpc_binding_handle_disconnect_send(mem, ev, h);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
	EXPECT_EQ(dcerpc_binding_handle_disconnect_recv(req), NT_STATUS_OK);
	hpool_free(req);
	EXPECT_FALSE(dcerpc_binding_handle_is_connected(h));
	EXPECT_EQ(dcerpc_irpc_uptime(h, mem, &t), NT_STATUS_CONNECTION_DISCONNECTED);
	// Only the first disconnect succeeds. The second finds the handle closed and reports that, as
	// the uptime call before it does.
	req = dcerpc_binding_handle_disconnect_send(mem, ev, h);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
	EXPECT_EQ(dcerpc_binding_handle_disconnect_recv(req), NT_STATUS_CONNECTION_DISCONNECTED);
	hpool_free(req);
}

} // namespace
