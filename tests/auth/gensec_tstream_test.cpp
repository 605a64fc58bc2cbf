// The wrapped stream over a socketpair: chunking of writes, a unit split
// across reads, partial reads, framing limits, disconnect, and NTLMSSP
// sealing end to end.
#include <gtest/gtest.h>

#include <korvi/gensec.h>
#include <korvi/kloop.h>
#include <korvi/tsocket.h>

#include <cerrno>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "auth/auth_fixture.h"
#include "common/split_feed.h"
#include "auth/fake_auth.h"

using korvi::test::gensec_env;

namespace {

// A mechanism whose wrap token is the plain bytes behind a 1-byte marker.
bool f_have(struct gensec_security *, uint32_t f)
{
	return (f & GENSEC_FEATURE_SIGN) != 0;
}
size_t f_max_input(struct gensec_security *)
{
	return 40;
}
NTSTATUS f_wrap(struct gensec_security *, HPOOL_CTX *mem, const DATA_BLOB *in, DATA_BLOB *out)
{
	*out = data_blob_hpool(mem, nullptr, in->length + 1);
	out->data[0] = 'W';
	memcpy(out->data + 1, in->data, in->length);
	return NT_STATUS_OK;
}
NTSTATUS f_unwrap(struct gensec_security *, HPOOL_CTX *mem, const DATA_BLOB *in, DATA_BLOB *out)
{
	if (in->length < 1 || in->data[0] != 'W')
		return NT_STATUS_ACCESS_DENIED;
	*out = data_blob_hpool(mem, in->data + 1, in->length - 1);
	return NT_STATUS_OK;
}
NTSTATUS f_start(struct gensec_security *)
{
	return NT_STATUS_OK;
}

struct gensec_security_ops make_ops()
{
	struct gensec_security_ops o = {};
	o.name = "f_stream";
	o.client_start = f_start;
	o.have_feature = f_have;
	o.max_input_size = f_max_input;
	o.wrap = f_wrap;
	o.unwrap = f_unwrap;
	o.enabled = true;
	return o;
}
const struct gensec_security_ops kOps = make_ops();

struct stream_fixture : ::testing::Test {
	gensec_env env;
	struct kloop_context *ev = korvi_kloop_context_init(env.mem);
	int sv[2] = {-1, -1};
	struct tstream_context *plain = nullptr, *wrapped = nullptr;
	struct gensec_security *g = nullptr;
	void SetUp() override
	{
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &g, env.settings)));
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_ops(g, &kOps)));
		reopen();
	}
	void reopen()
	{
		if (sv[1] >= 0)
			close(sv[1]);
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		ASSERT_EQ(tstream_bsd_existing_socket(env.mem, sv[0], &plain), 0);
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_create_tstream(env.mem, g, plain, &wrapped)));
	}
	void TearDown() override { close(sv[1]); }
	void raw_unit(const std::string &body)
	{
		uint8_t h[4] = {(uint8_t)(body.size() >> 24), (uint8_t)(body.size() >> 16), (uint8_t)(body.size() >> 8),
		                (uint8_t)body.size()};
		ASSERT_EQ(write(sv[1], h, 4), 4);
		ASSERT_EQ(write(sv[1], body.data(), body.size()), (ssize_t)body.size());
	}
	int read_into(uint8_t *buf, size_t n, int *err)
	{
		struct iovec v = {buf, n};
		struct kloop_req *req = tstream_readv_send(env.mem, ev, wrapped, &v, 1);
		EXPECT_TRUE(kloop_req_poll(req, ev));
		int r = tstream_readv_recv(req, err);
		hpool_free(req);
		return r;
	}
};

using WrappedStream = stream_fixture;

TEST_F(WrappedStream, WritesAreChunked)
{
	std::string a(30, 'a'), b(50, 'b'), c(20, 'c');
	struct iovec v[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
	struct kloop_req *req = tstream_writev_send(env.mem, ev, wrapped, v, 3);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	int err = 0;
	EXPECT_EQ(tstream_writev_recv(req, &err), 100);
	std::string all = a + b + c;
	size_t want[] = {40, 40, 20}, pos = 0;
	for (size_t n : want) {
		uint8_t h[4];
		ASSERT_EQ(read(sv[1], h, 4), 4);
		uint32_t len = ((uint32_t)h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
		EXPECT_EQ(len, n + 1);
		std::vector<char> body(len);
		ASSERT_EQ(read(sv[1], body.data(), len), (ssize_t)len);
		EXPECT_EQ(std::string(body.begin() + 1, body.end()), all.substr(pos, n));
		pos += n;
	}
}

TEST_F(WrappedStream, ReadsPartialAndSplitUnits)
{
	// One unit of 25 plain bytes, its header and body in separate writes.
	std::string body = "W" + std::string("0123456789abcdefghijklmno");
	uint8_t h[4] = {0, 0, 0, (uint8_t)body.size()};
	ASSERT_EQ(write(sv[1], h, 2), 2);
	uint8_t buf[32];
	struct iovec v = {buf, 10};
	struct kloop_req *req = tstream_readv_send(env.mem, ev, wrapped, &v, 1);
	kloop_loop_once(ev);
	EXPECT_TRUE(kloop_req_is_in_progress(req));
	ASSERT_EQ(write(sv[1], h + 2, 2), 2);
	ASSERT_EQ(write(sv[1], body.data(), 7), 7);
	ASSERT_EQ(write(sv[1], body.data() + 7, body.size() - 7), (ssize_t)(body.size() - 7));
	ASSERT_TRUE(kloop_req_poll(req, ev));
	int err = 0;
	EXPECT_EQ(tstream_readv_recv(req, &err), 10);
	EXPECT_EQ(std::string((char *)buf, 10), "0123456789");
	EXPECT_EQ(tstream_pending_bytes(wrapped), 15);
	EXPECT_EQ(read_into(buf, 15, &err), 15);
	EXPECT_EQ(std::string((char *)buf, 15), "abcdefghijklmno");
}

// Units of several sizes, a unit's tail coming with the next one's head,
// give the same plain bytes however the reads cut them (whole, cut at
// every offset, unit by unit, a byte at a time, random cuts), read by a
// caller that asks for 7 bytes at a time.
struct plain_reader {
	struct kloop_context *ev;
	struct tstream_context *stream;
	HPOOL_CTX *mem;
	size_t want;
	std::string got;
	int err = 0;
	uint8_t buf[7];
	struct iovec v = {};
	bool over() const { return err != 0 || got.size() >= want; }
	void next()
	{
		v = {buf, std::min(sizeof(buf), want - got.size())};
		struct kloop_req *req = tstream_readv_send(mem, ev, stream, &v, 1);
		ASSERT_NE(req, nullptr);
		kloop_req_set_callback(req, done, this);
	}
	static void done(struct kloop_req *req)
	{
		auto *r = static_cast<plain_reader *>(kloop_req_callback_data_void(req));
		int e = 0;
		int n = tstream_readv_recv(req, &e);
		hpool_free(req);
		if (n < 0) {
			r->err = e;
			return;
		}
		r->got.append((const char *)r->buf, (size_t)n);
		if (!r->over())
			r->next();
	}
};

TEST_F(WrappedStream, UnitsGiveTheSameBytesHoweverTheReadsFall)
{
	std::vector<uint8_t> stream;
	std::vector<size_t> sizes;
	std::string plain;
	for (size_t n : {25u, 1u, 40u, 3u, 30u}) {
		std::string body = "W";
		for (size_t i = 0; i < n; i++)
			body += (char)('a' + (plain.size() + i) % 26);
		plain += body.substr(1);
		stream.insert(stream.end(), {0, 0, 0, (uint8_t)body.size()});
		stream.insert(stream.end(), body.begin(), body.end());
		sizes.push_back(4 + body.size());
	}
	for (const auto &plan : korvi::test::split_plans(stream.size(), korvi::test::boundaries_of(sizes), 19)) {
		SCOPED_TRACE(plan.name);
		reopen();
		plain_reader r{ev, wrapped, env.mem, plain.size()};
		r.next();
		auto over = [&] { return r.over(); };
		ASSERT_TRUE(korvi::test::deliver(sv[1], stream, plan, [&] {
			EXPECT_TRUE(korvi::test::drain_on_loop(ev, sv[0], over, 2000));
		}));
		ASSERT_TRUE(korvi::test::drain_on_loop(ev, sv[0], over, 2000));
		for (int i = 0; i < 1000 && !r.over(); i++)
			kloop_loop_once(ev);
		ASSERT_EQ(r.err, 0);
		ASSERT_EQ(r.got, plain);
		EXPECT_EQ(tstream_pending_bytes(wrapped), 0);
	}
}

TEST_F(WrappedStream, FramingLimits)
{
	// 0 and above the framing limit.
	for (uint32_t bad : {0u, 0x10000000u, 0xFFFFFFFFu}) {
		reopen();
		uint8_t h[4] = {(uint8_t)(bad >> 24), (uint8_t)(bad >> 16), (uint8_t)(bad >> 8), (uint8_t)bad};
		ASSERT_EQ(write(sv[1], h, 4), 4);
		uint8_t buf[4];
		int err = 0;
		EXPECT_EQ(read_into(buf, 4, &err), -1) << bad;
		EXPECT_EQ(err, EMSGSIZE) << bad;
		// The error sticks.
		EXPECT_EQ(tstream_pending_bytes(wrapped), -1);
	}
	reopen();
	// A unit that does not unwrap is EIO.
	raw_unit("Xabc");
	uint8_t buf[3];
	int err = 0;
	EXPECT_EQ(read_into(buf, 3, &err), -1);
	EXPECT_EQ(err, EIO);
}

// A unit larger than the mechanism's wrapped size is taken (any length up
// to the framing limit is), and what a unit holds in memory follows the
// bytes that came, not the length announced: a unit announced at the limit
// whose sender stops after 300 KiB fails with the stream's end, within a
// limit of 1 MiB on the read's memory.
TEST_F(WrappedStream, LargeUnitsAndMemoryThatFollowsTheBytes)
{
	ASSERT_LT(gensec_max_wrapped_size(g), 0x100000u);
	std::string body = "W" + std::string(0x100000 - 1, 'z');
	for (size_t i = 1; i < body.size(); i += 4099)
		body[i] = (char)('a' + i % 26);
	std::thread writer([&] {
		uint8_t h[4] = {0x00, 0x10, 0x00, 0x00};
		(void)!send(sv[1], h, 4, MSG_NOSIGNAL);
		(void)!send(sv[1], body.data(), body.size(), MSG_NOSIGNAL);
	});
	std::string got(body.size() - 1, '\0');
	size_t have = 0;
	int err = 0;
	while (have < got.size()) {
		int n = read_into((uint8_t *)got.data() + have, got.size() - have, &err);
		if (n <= 0) {
			ADD_FAILURE() << "the unit was refused: " << err;
			shutdown(sv[0], SHUT_RDWR); // the writer stops
			break;
		}
		have += (size_t)n;
	}
	writer.join();
	EXPECT_TRUE(got == body.substr(1));

	reopen();
	HPOOL_CTX *lim = hpool_new(env.mem);
	ASSERT_EQ(hpool_set_memlimit(lim, 1u << 20), 0);
	std::thread stopper([&] {
		uint8_t h[4] = {0x0F, 0xFF, 0xFF, 0xFF};
		std::string some(300 * 1024, 'W');
		if (write(sv[1], h, 4) == 4 && write(sv[1], some.data(), some.size()) == (ssize_t)some.size())
			shutdown(sv[1], SHUT_WR);
	});
	uint8_t buf[16];
	struct iovec v = {buf, sizeof buf};
	struct kloop_req *req = tstream_readv_send(lim, ev, wrapped, &v, 1);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	EXPECT_EQ(tstream_readv_recv(req, &err), -1);
	EXPECT_NE(err, ENOMEM);
	EXPECT_NE(err, EMSGSIZE);
	stopper.join();
	hpool_free(lim);
}

TEST_F(WrappedStream, DisconnectLeavesThePlainStreamOpen)
{
	struct kloop_req *req = tstream_disconnect_send(env.mem, ev, wrapped);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	int err = 0;
	EXPECT_EQ(tstream_disconnect_recv(req, &err), 0);
	uint8_t buf[1];
	EXPECT_EQ(read_into(buf, 1, &err), -1);
	EXPECT_EQ(err, ENOTCONN);
	// The socket still carries bytes.
	ASSERT_EQ(write(sv[1], "x", 1), 1);
	EXPECT_EQ(read(sv[0], buf, 1), 1);
}

// The context or the plain stream freed while a read waits on a silent peer:
// the read ends once, from the loop, with EPIPE, and so does a write after.
TEST_F(WrappedStream, ContextOrPlainStreamFreedUnderARead)
{
	for (bool free_context : {true, false}) {
		SCOPED_TRACE(free_context ? "context" : "plain stream");
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &g, env.settings)));
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_ops(g, &kOps)));
		reopen();
		uint8_t buf[8];
		struct iovec v = {buf, sizeof(buf)};
		struct kloop_req *req = tstream_readv_send(env.mem, ev, wrapped, &v, 1);
		int ends = 0;
		kloop_req_set_callback(
		        req, [](struct kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); }, &ends);
		ASSERT_TRUE(kloop_req_is_in_progress(req));
		hpool_free(free_context ? (void *)g : (void *)plain);
		EXPECT_EQ(ends, 0);
		// at most two seconds: a read that never ends is the fault
		struct kloop_req *limit = kloop_wakeup_send(env.mem, ev, kloop_timeval_current_ofs(2, 0));
		while (ends == 0 && kloop_req_is_in_progress(limit) && kloop_loop_once(ev) == 0) {
		}
		hpool_free(limit);
		ASSERT_EQ(ends, 1);
		int err = 0;
		EXPECT_EQ(tstream_readv_recv(req, &err), -1);
		EXPECT_EQ(err, EPIPE);
		hpool_free(req);

		struct iovec w = {buf, 4};
		req = tstream_writev_send(env.mem, ev, wrapped, &w, 1);
		ASSERT_TRUE(kloop_req_poll(req, ev));
		EXPECT_EQ(tstream_writev_recv(req, &err), -1);
		EXPECT_EQ(err, EPIPE);
		hpool_free(req);
		hpool_free(wrapped);
		hpool_free(free_context ? (void *)plain : (void *)g);
	}
}

TEST(WrappedStreamNtlmssp, SealedBothWays)
{
	gensec_env env;
	korvi::test::fake_auth auth(env.mem, "Secret1");
	struct gensec_security *c = nullptr, *s = nullptr;
	gensec_client_start(env.mem, &c, env.settings);
	gensec_set_credentials(c, env.creds("alice", "KORVI", "Secret1"));
	gensec_want_feature(c, GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL);
	gensec_server_start(env.mem, env.settings, auth.ctx, &s);
	gensec_want_feature(s, GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(c, GENSEC_OID_NTLMSSP)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(s, GENSEC_OID_NTLMSSP)));
	DATA_BLOB a, b, d;
	gensec_update(c, env.mem, data_blob_null, &a);
	gensec_update(s, env.mem, a, &b);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(c, env.mem, b, &d)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(s, env.mem, d, &a)));

	struct kloop_context *ev = korvi_kloop_context_init(env.mem);
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	struct tstream_context *p0, *p1, *w0, *w1;
	ASSERT_EQ(tstream_bsd_existing_socket(env.mem, sv[0], &p0), 0);
	ASSERT_EQ(tstream_bsd_existing_socket(env.mem, sv[1], &p1), 0);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_create_tstream(env.mem, c, p0, &w0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_create_tstream(env.mem, s, p1, &w1)));
	std::string msg(5000, 'q');
	struct iovec v = {msg.data(), msg.size()};
	struct kloop_req *wr = tstream_writev_send(env.mem, ev, w0, &v, 1);
	std::vector<uint8_t> got(msg.size());
	struct iovec r = {got.data(), got.size()};
	struct kloop_req *rd = tstream_readv_send(env.mem, ev, w1, &r, 1);
	ASSERT_TRUE(kloop_req_poll(rd, ev));
	int err = 0;
	EXPECT_EQ(tstream_readv_recv(rd, &err), (int)msg.size());
	ASSERT_TRUE(kloop_req_poll(wr, ev));
	EXPECT_EQ(tstream_writev_recv(wr, &err), (int)msg.size());
	EXPECT_EQ(std::string(got.begin(), got.end()), msg);
	// A context that neither signs nor seals cannot make a stream.
	struct gensec_security *plain_ctx = nullptr;
	gensec_client_start(env.mem, &plain_ctx, env.settings);
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_create_tstream(env.mem, plain_ctx, p0, &w0), NT_STATUS_INVALID_PARAMETER));
}

} // namespace
