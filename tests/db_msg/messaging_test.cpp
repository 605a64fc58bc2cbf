// The messaging context in one process: the header, handlers, read
// requests and their slots, descriptors, and the sender check.
#include <algorithm>
#include <cstring>
#include <functional>

#include <korvi/messaging_dgm.h>
#include <korvi/status.h>

#include "common/log_capture.h"
#include "db/msg/messaging_internal.h"
#include "db_msg/msg_fixture.h"

namespace {

struct calls {
	std::vector<std::string> seen;
};

void handler_a(struct messaging_context *, void *p, uint32_t, struct server_id, DATA_BLOB *data)
{
	static_cast<calls *>(p)->seen.push_back("a:" + std::string((char *)data->data, data->length));
}

void handler_b(struct messaging_context *, void *p, uint32_t, struct server_id, DATA_BLOB *data)
{
	static_cast<calls *>(p)->seen.push_back("b:" + std::string((char *)data->data, data->length));
}

class Messaging : public msgtest::MsgFixture {
protected:
	struct messaging_context *msg = nullptr;
	void SetUp() override
	{
		MsgFixture::SetUp();
		msg = messaging_init(mem, ev);
		ASSERT_NE(msg, nullptr);
	}
	struct server_id me() { return messaging_server_id(msg); }

	// Raw bytes to our own endpoint, header and all.
	void send_raw(const std::vector<uint8_t> &bytes, const int *fds = nullptr, size_t num_fds = 0)
	{
		struct iovec iov = {(void *)bytes.data(), bytes.size()};
		ASSERT_EQ(messaging_dgm_send(getpid(), &iov, 1, fds, num_fds), 0);
	}
	std::vector<uint8_t> with_header(uint32_t type, struct server_id src, const std::string &payload)
	{
		std::vector<uint8_t> b(MESSAGE_HDR_LENGTH);
		korvi::msg::message_hdr_put(b.data(), type, src, me());
		b.insert(b.end(), payload.begin(), payload.end());
		return b;
	}
	void settle()
	{
		pump([] { return false; }, 50);
	}
};

TEST_F(Messaging, HeaderLayout)
{
	uint8_t b[MESSAGE_HDR_LENGTH];
	struct server_id src = {0x0102030405060708ull, 9, 10, 0x1112131415161718ull};
	struct server_id dst = {1, 2, 3, 4};
	korvi::msg::message_hdr_put(b, 0xA0B0C0D0u, src, dst);
	EXPECT_EQ(b[0], 1);
	EXPECT_EQ(b[24], 0x08);
	EXPECT_EQ(b[31], 0x01);
	EXPECT_EQ(b[32], 9);
	EXPECT_EQ(b[36], 10);
	EXPECT_EQ(b[40], 0x18);
	EXPECT_EQ(b[48], 0xD0);
	EXPECT_EQ(b[51], 0xA0);
	uint32_t type;
	struct server_id s2, d2;
	korvi::msg::message_hdr_get(&type, &s2, &d2, b);
	EXPECT_EQ(type, 0xA0B0C0D0u);
	EXPECT_TRUE(server_id_equal(&s2, &src));
	EXPECT_TRUE(server_id_equal(&d2, &dst));
}

TEST_F(Messaging, HandlersLengthsAndSenderCheck)
{
	calls c1, c2;
	const uint32_t type = 0x7001;
	ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(msg, &c1, type, handler_a)));
	ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(msg, &c2, type, handler_a)));
	// Same type and private pointer: replaces.
	ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(msg, &c2, type, handler_b)));

	send_raw(with_header(type, me(), "")); // 52 bytes: empty payload
	send_raw(std::vector<uint8_t>(51, 0)); // too short
	struct server_id liar = me();
	liar.pid += 1;
	{
		korvi::test::LogCapture log;
		send_raw(with_header(type, liar, "spoofed")); // the kernel says otherwise
		ASSERT_EQ(messaging_send_buf(msg, me(), type, (const uint8_t *)"x", 1), NT_STATUS_OK);
		ASSERT_TRUE(pump([&] { return c1.seen.size() == 2; }));
		EXPECT_TRUE(log.has("message too short: 51"));
		EXPECT_TRUE(log.has("claiming pid"));
	}
	EXPECT_EQ(c1.seen, (std::vector<std::string>{"a:", "a:x"}));
	EXPECT_EQ(c2.seen, (std::vector<std::string>{"b:", "b:x"}));

	messaging_deregister(msg, type, &c1);
	ASSERT_EQ(messaging_send_buf(msg, me(), type, (const uint8_t *)"y", 1), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return c2.seen.size() == 3; }));
	EXPECT_EQ(c1.seen.size(), 2u);
}

// A destination pid wider than a process's reaches nobody, not the process
// its low bits name.
TEST_F(Messaging, AWidePidReachesNobody)
{
	calls c1;
	const uint32_t type = 0x7004;
	ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(msg, &c1, type, handler_a)));
	struct server_id wide = me();
	wide.pid |= uint64_t(1) << 32;
	EXPECT_FALSE(NT_STATUS_IS_OK(messaging_send_buf(msg, wide, type, (const uint8_t *)"w", 1)));
	ASSERT_EQ(messaging_send_buf(msg, me(), type, (const uint8_t *)"x", 1), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return c1.seen.size() == 1; }));
	EXPECT_EQ(c1.seen, (std::vector<std::string>{"a:x"}));
}

TEST_F(Messaging, PingIsAnsweredWithTheSamePayload)
{
	struct kloop_req *req = messaging_read_send(mem, ev, msg, MSG_PONG);
	ASSERT_NE(req, nullptr);
	ASSERT_EQ(messaging_send_buf(msg, me(), MSG_PING, (const uint8_t *)"abc", 3), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
	struct messaging_rec *rec = nullptr;
	ASSERT_EQ(messaging_read_recv(req, mem, &rec), 0);
	EXPECT_EQ(std::string((char *)rec->buf.data, rec->buf.length), "abc");
	EXPECT_EQ(rec->msg_version, 2u);
	EXPECT_TRUE(server_id_equal(&rec->src, &rec->dest));
	hpool_free(req);
}

struct fd_reader {
	std::vector<int64_t> fds;
};

bool any_7002(struct messaging_rec *rec, void *)
{
	return rec->msg_type == 0x7002;
}

TEST_F(Messaging, DescriptorsGoToTheFirstFilteredReadOnly)
{
	struct kloop_req *plain = messaging_read_send(mem, ev, msg, 0x7002);
	struct kloop_req *f1 = messaging_filtered_read_send(mem, ev, msg, any_7002, nullptr);
	struct kloop_req *f2 = messaging_filtered_read_send(mem, ev, msg, any_7002, nullptr);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	struct iovec iov = {(void *)"fd", 2};
	ASSERT_EQ(messaging_send_iov(msg, me(), 0x7002, &iov, 1, &p[1], 1), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(f1) && !kloop_req_is_in_progress(f2); }));
	settle();
	EXPECT_TRUE(kloop_req_is_in_progress(plain)); // never takes a message with descriptors
	struct messaging_rec *r1, *r2;
	ASSERT_EQ(messaging_filtered_read_recv(f1, mem, &r1), 0);
	ASSERT_EQ(messaging_filtered_read_recv(f2, mem, &r2), 0);
	ASSERT_EQ(r1->num_fds, 1u);
	EXPECT_EQ(r2->num_fds, 0u);
	EXPECT_EQ(write((int)r1->fds[0], "z", 1), 1);
	char ch;
	EXPECT_EQ(read(p[0], &ch, 1), 1);
	close((int)r1->fds[0]);
	hpool_free(plain);

	// With a handler for the type, the descriptors are closed before it
	// runs, and no reader gets them either.
	calls c;
	ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(msg, &c, 0x7002, handler_a)));
	struct kloop_req *f3 = messaging_filtered_read_send(mem, ev, msg, any_7002, nullptr);
	ASSERT_EQ(messaging_send_iov(msg, me(), 0x7002, &iov, 1, &p[1], 1), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(f3); }));
	struct messaging_rec *r3;
	ASSERT_EQ(messaging_filtered_read_recv(f3, mem, &r3), 0);
	EXPECT_EQ(r3->num_fds, 0u);
	EXPECT_EQ(c.seen, (std::vector<std::string>{"a:fd"}));
	close(p[0]);
	close(p[1]);

	EXPECT_EQ(messaging_send_iov(msg, me(), 1, &iov, 1, std::vector<int>(128, 0).data(), 128),
	          map_nt_error_from_unix(EINVAL));
	struct server_id other_node = me();
	other_node.vnn = 5;
	EXPECT_EQ(messaging_send_iov_from(msg, me(), other_node, 1, &iov, 1, &p[0], 1), ENOSYS);
	struct server_id nobody = me();
	nobody.pid = 999999;
	EXPECT_EQ(messaging_send_iov_from(msg, me(), nobody, 1, &iov, 1, nullptr, 0), ENOENT);
	struct server_id disc;
	server_id_set_disconnected(&disc);
	EXPECT_EQ(messaging_send_iov_from(msg, me(), disc, 1, &iov, 1, nullptr, 0), EINVAL);
}

// A read request made by a handler during dispatch sees that message; one
// made by a filter during the walk does not.
struct nesting {
	struct messaging_context *msg;
	struct kloop_context *ev;
	HPOOL_CTX *mem;
	struct kloop_req *from_handler = nullptr;
	struct kloop_req *from_filter = nullptr;
};

void make_read(struct messaging_context *, void *p, uint32_t, struct server_id, DATA_BLOB *)
{
	auto *n = static_cast<nesting *>(p);
	if (n->from_handler == nullptr) {
		n->from_handler = messaging_read_send(n->mem, n->ev, n->msg, 0x7003);
	}
}

bool filter_makes_read(struct messaging_rec *rec, void *p)
{
	auto *n = static_cast<nesting *>(p);
	if (n->from_filter == nullptr) {
		n->from_filter = messaging_read_send(n->mem, n->ev, n->msg, 0x7003);
	}
	return rec->msg_type == 0x7003;
}

TEST_F(Messaging, ReadsCreatedDuringDispatchAndFreedSlots)
{
	nesting n{msg, ev, mem};
	ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(msg, &n, 0x7003, make_read)));
	struct kloop_req *gone = messaging_read_send(mem, ev, msg, 0x7003);
	struct kloop_req *walker = messaging_filtered_read_send(mem, ev, msg, filter_makes_read, &n);
	struct kloop_req *last = messaging_read_send(mem, ev, msg, 0x7003);
	hpool_free(gone); // an empty slot between live ones
	ASSERT_EQ(messaging_send_buf(msg, me(), 0x7003, (const uint8_t *)"1", 1), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(last); }));
	settle();
	ASSERT_NE(n.from_handler, nullptr);
	ASSERT_NE(n.from_filter, nullptr);
	EXPECT_FALSE(kloop_req_is_in_progress(walker));
	EXPECT_FALSE(kloop_req_is_in_progress(n.from_handler));
	EXPECT_TRUE(kloop_req_is_in_progress(n.from_filter));
	ASSERT_EQ(messaging_send_buf(msg, me(), 0x7003, (const uint8_t *)"2", 1), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(n.from_filter); }));
	struct messaging_rec *rec;
	ASSERT_EQ(messaging_read_recv(n.from_filter, mem, &rec), 0);
	EXPECT_EQ(std::string((char *)rec->buf.data, rec->buf.length), "2");
	messaging_deregister(msg, 0x7003, &n);
}

// A handler that logs its name and, the first time, runs its action.
struct actor {
	std::vector<std::string> *log;
	std::string name;
	std::function<void()> act;
};

void run_actor(struct messaging_context *, void *p, uint32_t, struct server_id, DATA_BLOB *)
{
	auto *a = static_cast<actor *>(p);
	a->log->push_back(a->name);
	if (a->act) {
		auto act = std::move(a->act);
		a->act = nullptr;
		act();
	}
}

TEST_F(Messaging, HandlersChangedFromInsideDispatch)
{
	const uint32_t type = 0x7006;
	std::vector<std::string> log;
	actor first{&log, "first"}, second{&log, "second"}, third{&log, "third"}, late{&log, "late"};
	// The newest registration runs first: first, second, third.
	for (actor *a : {&third, &second, &first}) {
		ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(msg, a, type, run_actor)));
	}
	// The first handler removes the one after it and itself, and adds one
	// that waits for the next message; the third still runs.
	first.act = [&] {
		messaging_deregister(msg, type, &second);
		messaging_deregister(msg, type, &first);
		ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(msg, &late, type, run_actor)));
	};
	ASSERT_EQ(messaging_send_buf(msg, me(), type, nullptr, 0), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return log.size() == 2; }));
	EXPECT_EQ(log, (std::vector<std::string>{"first", "third"}));

	// Removed from inside, then registered again before the list is swept:
	// the fresh entry is the live one.
	log.clear();
	third.act = [&] {
		messaging_deregister(msg, type, &third);
		ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(msg, &third, type, run_actor)));
	};
	ASSERT_EQ(messaging_send_buf(msg, me(), type, nullptr, 0), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return log.size() == 2; }));
	ASSERT_EQ(messaging_send_buf(msg, me(), type, nullptr, 0), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return log.size() == 4; }));
	settle();
	EXPECT_EQ(log, (std::vector<std::string>{"late", "third", "third", "late"}));
	messaging_deregister(msg, type, &late);
	messaging_deregister(msg, type, &third);
}

// A handler may free its own context, directly or with what owns it (and
// with it another context of the process), or the process's last context:
// the dispatch stops there, the freed contexts' later handlers never run,
// the others still get the message, and messaging works afterwards.
TEST_F(Messaging, HandlerFreesItsOwnContext)
{
	const uint32_t type = 0x7009;
	enum how { itself, its_owner, the_last };
	for (how h : {itself, its_owner, the_last}) {
		SCOPED_TRACE((int)h);
		std::vector<std::string> log;
		HPOOL_CTX *owner = hpool_new(mem);
		// Made first, the sibling gets each message after the victim:
		// the broadcast is then on its way to a context that goes.
		messaging_context *sibling = h == its_owner ? messaging_init(owner, ev) : nullptr;
		messaging_context *victim = messaging_init(owner, ev);
		ASSERT_NE(victim, nullptr);
		actor survivor{&log, "survivor"}, killer{&log, "killer"}, after{&log, "after"}, near{&log, "sibling"};
		if (h != the_last) {
			ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(msg, &survivor, type, run_actor)));
		}
		if (sibling != nullptr) {
			ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(sibling, &near, type, run_actor)));
		}
		// Newest first: the killer runs before after.
		ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(victim, &after, type, run_actor)));
		ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(victim, &killer, type, run_actor)));
		bool gone = false;
		killer.act = [&] {
			hpool_free(h == itself ? (void *)victim : (void *)owner);
			gone = true;
		};
		struct server_id to = messaging_server_id(victim);
		if (h == the_last) {
			hpool_free(msg);
			msg = nullptr;
		}
		ASSERT_EQ(messaging_send_buf(victim, to, type, (const uint8_t *)"x", 1), NT_STATUS_OK);
		ASSERT_TRUE(pump([&] { return gone && (h == the_last || log.size() >= 2); }));
		settle();
		std::vector<std::string> want = {"killer"};
		if (h != the_last) {
			want.push_back("survivor");
		}
		std::vector<std::string> sorted = log;
		std::sort(sorted.begin(), sorted.end());
		std::sort(want.begin(), want.end());
		EXPECT_EQ(sorted, want);
		if (h != itself) {
			owner = nullptr;
		} else {
			hpool_free(owner);
		}
		if (h == the_last) {
			msg = messaging_init(mem, ev);
			ASSERT_NE(msg, nullptr);
		} else {
			messaging_deregister(msg, type, &survivor);
		}
		// The endpoint still carries messages.
		calls c;
		ASSERT_TRUE(NT_STATUS_IS_OK(messaging_register(msg, &c, type, handler_a)));
		ASSERT_EQ(messaging_send_buf(msg, me(), type, (const uint8_t *)"y", 1), NT_STATUS_OK);
		ASSERT_TRUE(pump([&] { return c.seen.size() == 1; }));
		EXPECT_EQ(c.seen[0], "a:y");
		messaging_deregister(msg, type, &c);
	}
}

struct handler_count {
	int n = 0;
};

bool count_until_three(struct messaging_context *, struct messaging_rec **, void *p)
{
	return ++static_cast<handler_count *>(p)->n < 3;
}

TEST_F(Messaging, HandlerRequestRunsUntilItsHandlerSaysStop)
{
	handler_count hc;
	struct kloop_req *req = messaging_handler_send(mem, ev, msg, 0x7004, count_until_three, &hc);
	ASSERT_NE(req, nullptr);
	for (int i = 0; i < 5; i++) {
		ASSERT_EQ(messaging_send_buf(msg, me(), 0x7004, nullptr, 0), NT_STATUS_OK);
	}
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
	settle();
	EXPECT_EQ(hc.n, 3);
	EXPECT_EQ(messaging_handler_recv(req), 0);
}

// The context freed while a read or a handler request waits: each ends
// once, from the loop, with EPIPE; a read freed unreceived afterwards
// touches nothing of the context.
TEST_F(Messaging, ContextFreedUnderPendingRead)
{
	for (bool handler : {false, true}) {
		SCOPED_TRACE(handler ? "handler" : "read");
		if (msg == nullptr) {
			msg = messaging_init(mem, ev);
			ASSERT_NE(msg, nullptr);
		}
		struct kloop_req *req =
		        handler ? messaging_handler_send(
		                          mem, ev, msg, 0x7005,
		                          [](struct messaging_context *, struct messaging_rec **, void *) { return true; },
		                          nullptr)
		                : messaging_read_send(mem, ev, msg, 0x7005);
		ASSERT_NE(req, nullptr);
		int ends = 0;
		kloop_req_set_callback(
		        req, [](struct kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); }, &ends);
		hpool_free(msg);
		msg = nullptr;
		EXPECT_EQ(ends, 0);
		EXPECT_TRUE(pump([&] { return ends > 0; }, 2000));
		settle();
		EXPECT_EQ(ends, 1);
		EXPECT_EQ(handler ? messaging_handler_recv(req) : messaging_read_recv(req, mem, nullptr), EPIPE);
		hpool_free(req);
	}
	struct messaging_context *other = messaging_init(mem, ev);
	ASSERT_NE(other, nullptr);
	struct kloop_req *req = messaging_read_send(mem, ev, other, 0x7005);
	ASSERT_NE(req, nullptr);
	hpool_free(other);
	hpool_free(req); // must not touch the freed context
}

} // namespace

namespace {

// The process-wide context of the event-loop layer is a real one now.
TEST_F(Messaging, ServerMessagingContextIsReal)
{
	struct messaging_context *s = server_messaging_context();
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(server_messaging_context(), s);
	struct server_id id = messaging_server_id(s);
	EXPECT_EQ(id.pid, (uint64_t)getpid());
	EXPECT_EQ(id.unique_id, me().unique_id); // one endpoint per process
	server_messaging_context_free();
	server_event_context_free();
}

} // namespace
