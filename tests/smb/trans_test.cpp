// SMB1 transactions against a server played by the test: the layouts of
// primaries and secondaries, a transaction split over three messages, and
// the checks on the reply pieces.

#include "smb/harness.h"

#include <functional>
#include <string>

#include <korvi/charset.h>
#include <korvi/status.h>

#include "hpool/hpool_internal.h"

#include "common/alloc_fail.h"

using namespace korvi::smb;
using namespace korvi::smb::test;

namespace {

// One part of a reply. The announced total stands apart from the bytes held, so a test can send a
// piece of a larger whole, or a total and displacement that contradict the bytes.
struct piece {
	uint32_t total = 0;
	bytes b;
	uint32_t disp = 0;
};

// A TRANSACTION2 (10 words) or NT_TRANSACT (18 words) reply with the
// parameter and data pieces back to back in the byte area.
bytes trans_reply(uint8_t cmd, uint16_t mid, uint32_t status, const piece &p, const piece &d)
{
	bool nt = cmd == 0xA0;
	bytes words(nt ? 36 : 20, 0);
	// Offsets count from the start of the SMB header: 32 header bytes, the word count byte, the
	// words and the two-byte byte count. With 10 words the byte area starts at 32 + 1 + 20 + 2 =
	// 55, with 18 words at 71.
	uint32_t start = 32 + 1 + uint32_t(words.size()) + 2;
	uint32_t pofs = start;
	uint32_t dofs = pofs + uint32_t(p.b.size());
	// NT_TRANSACT has 32-bit fields behind three reserved bytes, hence the odd positions. The
	// setup count after these fields stays zero in both layouts.
	if (nt) {
		put32(words, 3, p.total);
		put32(words, 7, d.total);
		put32(words, 11, uint32_t(p.b.size()));
		put32(words, 15, pofs);
		put32(words, 19, p.disp);
		put32(words, 23, uint32_t(d.b.size()));
		put32(words, 27, dofs);
		put32(words, 31, d.disp);
	} else {
		put16(words, 0, uint16_t(p.total));
		put16(words, 2, uint16_t(d.total));
		put16(words, 6, uint16_t(p.b.size()));
		put16(words, 8, uint16_t(pofs));
		put16(words, 10, uint16_t(p.disp));
		put16(words, 12, uint16_t(d.b.size()));
		put16(words, 14, uint16_t(dofs));
		put16(words, 16, uint16_t(d.disp));
	}
	bytes area = p.b;
	area.insert(area.end(), d.b.begin(), d.b.end());
	return smb1_reply(cmd, mid, status, true, {{words, area}});
}

// The step of 7 is odd, so no value repeats within 256 bytes and a piece placed a few bytes off
// shows in a comparison.
bytes seq(size_t n, uint8_t base)
{
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = uint8_t(base + i * 7);
	return b;
}

struct trans_args {
	uint8_t cmd = 0x32;
	const char *pipe = nullptr;
	std::vector<uint16_t> setup = {1};
	bytes param;
	bytes data;
	uint32_t max_param = 100;
	uint32_t max_data = 100;
	int flags = 0;
};

// mem is separate from the harness's pool so that AllocationFailures can pass its own. File id 7
// and function 3 are fixed here and looked for again in the tests. The pointers lead into the
// caller's vectors.
kloop_req *start(Harness &h, HPOOL_CTX *mem, trans_args &a)
{
	return smb1cli_trans_send(mem, h.ev, h.conn, a.cmd, 0, 0, 0, 0, 0, 1, nullptr, nullptr, a.pipe, 7, 3, a.flags,
	                          a.setup.data(), uint8_t(a.setup.size()), 0, a.param.data(), uint32_t(a.param.size()),
	                          a.max_param, a.data.data(), uint32_t(a.data.size()), a.max_data);
}

struct trans_out {
	NTSTATUS status;
	uint16_t flags2 = 0;
	bytes param, data;
};

// Frees req, so it must not be used afterwards. A failure comes back in the result instead of
// being asserted, since several tests expect one.
trans_out finish(Harness &h, kloop_req *req, uint32_t min_data = 0)
{
	h.wait(req);
	trans_out o;
	uint8_t *p = nullptr, *d = nullptr;
	uint32_t np = 0, nd = 0;
	o.status = smb1cli_trans_recv(req, h.mem, &o.flags2, nullptr, 0, nullptr, &p, 0, &np, &d, min_data, &nd);
	if (p != nullptr)
		o.param.assign(p, p + np);
	if (d != nullptr)
		o.data.assign(d, d + nd);
	EXPECT_EQ(p == nullptr, np == 0);
	EXPECT_EQ(d == nullptr, nd == 0);
	hpool_free(p);
	hpool_free(d);
	hpool_free(req);
	return o;
}

} // namespace

TEST(Smb1Trans, PrimaryLayouts)
{
	Harness h;
	as_nt1(h, 0x4);
	// The word count is 14 plus the setup words for the 16-bit layouts and 19 plus them for
	// NT_TRANSACT: 15, 16 and 23. The prefix opens the byte area; for the pipe name it is a pad
	// byte, two UTF-16 characters and their terminator, 7 bytes.
	struct row {
		uint8_t cmd;
		const char *pipe;
		size_t nsetup;
		uint8_t wct;
		bytes prefix;
		uint32_t param_offset; // after padding
	} rows[] = {
	        {0x32, nullptr, 1, 15, {0, 'D', ' '}, 68},
	        {0xA0, nullptr, 4, 23, {}, 82},
	        {0x25, "\\P", 2, 16, {0, '\\', 0, 'P', 0, 0, 0}, 35 + 7 + 32 + 2},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(int(r.cmd));
		trans_args a;
		a.cmd = r.cmd;
		a.pipe = r.pipe;
		a.setup.assign(r.nsetup, 0x1234);
		a.param = seq(5, 1);
		a.data = seq(3, 9);
		kloop_req *req = start(h, h.mem, a);
		bytes pdu = h.read_pdu();
		ASSERT_EQ(pdu[4], r.cmd);
		ASSERT_EQ(pdu[32], r.wct);
		const uint8_t *w = pdu.data() + 33;
		bool nt = r.cmd == 0xA0;
		uint32_t pofs = nt ? le32(w + 23) : le16(w + 20);
		uint32_t dofs = nt ? le32(w + 31) : le16(w + 24);
		EXPECT_EQ(pofs, r.param_offset);
		// The gap before the data is the remainder of the offset by 4. Parameters at 68 end at 73,
		// 73 % 4 = 1, so the data starts at 74; parameters at 82 end at 87, the gap is 3 and the
		// data starts at 90.
		EXPECT_EQ(dofs, pofs + 5 + (pofs + 5) % 4);
		EXPECT_EQ(le16(w + (nt ? 38 : 28) + 2 * (r.nsetup - 1)), 0x1234);
		if (nt) {
			EXPECT_EQ(le16(w + 36), 3); // function
		}
		size_t bcc_ofs = 33 + 2 * size_t(r.wct);
		EXPECT_EQ(bytes(pdu.begin() + bcc_ofs + 2, pdu.begin() + bcc_ofs + 2 + r.prefix.size()), r.prefix);
		EXPECT_EQ(bytes(pdu.begin() + pofs, pdu.begin() + pofs + 5), a.param);
		EXPECT_EQ(bytes(pdu.begin() + dofs, pdu.end()), a.data);
		EXPECT_EQ(le16(pdu.data() + bcc_ofs), pdu.size() - bcc_ofs - 2);
		// No reply is ever sent here. Freeing the unanswered request has to take it off the
		// pending list, which the count after the loop checks.
		hpool_free(req);
	}
	EXPECT_EQ(h.conn->num_pending, 0u);
}

TEST(Smb1Trans, ThreeMessagesUnderOneMidThenTwoReplies)
{
	Harness h;
	as_nt1(h);
	// With parameters at offset 68 the primary carries 956 of the 2000 bytes. A secondary has 9
	// words, so its byte area starts at 53, is padded to 54 and leaves room for 970; the last one
	// takes the remaining 74.
	h.conn->smb1.max_xmit = 1024;
	trans_args a;
	a.param = seq(2000, 3);
	kloop_req *req = start(h, h.mem, a);
	bytes primary = h.read_pdu();
	uint16_t mid = mid1(primary);
	EXPECT_EQ(le16(primary.data() + 33 + 18), 1024 - 68);
	bytes got(primary.begin() + 68, primary.end());
	EXPECT_FALSE(h.peer_readable(20)); // secondaries wait for the interim reply

	// An interim reply has neither words nor bytes; it lets the client go on to the secondaries.
	h.send_pdu(smb1_reply(0x32, mid, 0, true, {{bytes(), bytes()}}));
	struct want {
		uint16_t count, disp;
	} secondaries[] = {{1024 - 54, 1024 - 68}, {2000 - 956 - 970, 956 + 970}};
	for (const want &s : secondaries) {
		bytes pdu = h.read_pdu();
		ASSERT_EQ(pdu[4], 0x33);
		ASSERT_EQ(pdu[32], 9);
		EXPECT_EQ(mid1(pdu), mid);
		const uint8_t *w = pdu.data() + 33;
		EXPECT_EQ(le16(w + 6), 54); // 53 padded by one
		EXPECT_EQ(le16(w + 4), s.count);
		EXPECT_EQ(le16(w + 8), s.disp);
		EXPECT_EQ(le16(w + 16), 7); // file id
		got.insert(got.end(), pdu.begin() + 54, pdu.begin() + 54 + s.count);
	}
	EXPECT_EQ(got, a.param);
	EXPECT_TRUE(kloop_req_is_in_progress(req));

	// The first reply brings all 4 parameter bytes but only 6 of 10 data bytes, so the request
	// must stay open until the second adds 4 at displacement 6.
	bytes first = trans_reply(0x32, mid, 0, {4, seq(4, 1), 0}, {10, seq(6, 2), 0});
	const bytes d10 = seq(10, 2);
	bytes second = trans_reply(0x32, mid, 0, {4, {}, 0}, {10, bytes(d10.begin() + 6, d10.end()), 6});
	// Byte 10 of the header starts the flags2 field. It is set in the second reply alone, and the
	// caller is expected to get that reply's value.
	put16(second, 10, 0xC001);
	h.send_pdu(first);
	h.spin();
	EXPECT_TRUE(kloop_req_is_in_progress(req));
	h.send_pdu(second);
	trans_out o = finish(h, req);
	EXPECT_TRUE(NT_STATUS_IS_OK(o.status));
	EXPECT_EQ(o.flags2, 0xC001);
	EXPECT_EQ(o.param, seq(4, 1));
	EXPECT_EQ(o.data, seq(10, 2));
	EXPECT_EQ(h.conn->num_pending, 0u);

	// An interim reply must be empty.
	req = start(h, h.mem, a);
	mid = mid1(h.read_pdu());
	h.send_pdu(smb1_reply(0x32, mid, 0, true, {{bytes(2), bytes()}}));
	o = finish(h, req);
	EXPECT_TRUE(NT_STATUS_EQUAL(o.status, NT_STATUS_INVALID_NETWORK_RESPONSE));
	EXPECT_EQ(h.conn->num_pending, 0u);
}

namespace {

void timer_noop(kloop_context *, kloop_timer *, struct timeval, void *) {}

// One turn of the client's loop that returns within ms even when nothing
// is ready.
void bounded_turn(Harness &h, uint32_t ms)
{
	// The timer hangs off tmp, so freeing tmp also removes a timer that has not fired because
	// something else woke the loop first.
	HPOOL_CTX *tmp = hpool_new(h.mem);
	kloop_add_timer(h.ev, tmp, kloop_timeval_current_ofs(0, ms * 1000), timer_noop, nullptr);
	kloop_loop_once(h.ev);
	hpool_free(tmp);
}

} // namespace

// The error reply comes while a secondary is still being written (the
// server stopped reading): that secondary ends as written, but the failed
// transaction sends nothing more, its MID being free for others now.
TEST(Smb1Trans, ErrorWhileASecondaryIsWrittenStopsTheRest)
{
	Harness h;
	as_nt1(h);
	h.conn->smb1.max_xmit = 1024;
	// A small send buffer and a peer that does not read fill the socket before the 60000 bytes are
	// out. Unhindered, 956 bytes in the primary and 970 in each further message would take 61
	// secondaries.
	int small = 4096;
	ASSERT_EQ(setsockopt(h.conn->sock_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
	trans_args a;
	a.param = seq(60000, 3);
	kloop_req *req = start(h, h.mem, a);
	bytes primary = h.read_pdu();
	uint16_t mid = mid1(primary);
	size_t sent = le16(primary.data() + 33 + 18);
	h.send_pdu(smb1_reply(0x32, mid, 0, true, {{bytes(), bytes()}}));
	// Secondaries go out until the socket is full.
	for (int i = 0; i < 2000; i++) {
		bounded_turn(h, 5);
		// Zero from poll means the socket takes nothing more now; with a message still queued, a
		// secondary is held up.
		struct pollfd p = {h.conn->sock_fd, POLLOUT, 0};
		if (poll(&p, 1, 0) == 0 && kloop_queue_length(h.conn->outgoing) != 0)
			break;
	}
	ASSERT_EQ(kloop_queue_length(h.conn->outgoing), 1u) << "no secondary is held up";
	h.send_pdu(trans_reply(0x32, mid, 0xC0000022, {}, {}));
	h.wait(req);

	// The server reads again: whole secondaries under the MID, and not all
	// of them.
	bytes got;
	for (int i = 0; i < 10000; i++) {
		uint8_t buf[16384];
		ssize_t n = recv(h.peer_fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (n > 0) {
			got.insert(got.end(), buf, buf + n);
			continue;
		}
		// The queue is looked at before and after a longer turn. The loop leaves early only when
		// it was empty both times and nothing is left to read, so a secondary queued late is still
		// collected.
		bool idle = kloop_queue_length(h.conn->outgoing) == 0;
		bounded_turn(h, idle ? 50 : 5);
		if (idle && kloop_queue_length(h.conn->outgoing) == 0 && !h.peer_readable(0))
			break;
	}
	size_t ofs = 0;
	int secondaries = 0;
	// Each frame has a 4-byte header with the length in its last three bytes. Whole frames up to
	// the very end show that the held-up secondary was completed and the stream stayed in step.
	while (ofs + 4 <= got.size()) {
		size_t len = be24(got.data() + ofs + 1);
		ASSERT_LE(ofs + 4 + len, got.size()) << "a secondary cut short";
		const uint8_t *pdu = got.data() + ofs + 4;
		EXPECT_EQ(pdu[4], 0x33);
		EXPECT_EQ(le16(pdu + 30), mid);
		sent += le16(pdu + 33 + 4);
		secondaries++;
		ofs += 4 + len;
	}
	EXPECT_EQ(ofs, got.size());
	EXPECT_GT(secondaries, 0);
	// sent began with the primary's count, so a sum below the full size means that the rest was
	// given up.
	EXPECT_LT(sent, a.param.size());
	EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
	EXPECT_EQ(NT_STATUS_V(finish(h, req).status), 0xC0000022);
	EXPECT_EQ(h.conn->num_pending, 0u);
}

TEST(Smb1Trans, ReplyVerdicts)
{
	using replies = std::function<std::vector<bytes>(uint16_t mid)>;
	const bytes p4 = seq(4, 1), d8 = seq(8, 5);
	// The rows are built before any request exists, so each holds a function that makes its
	// replies once the MID is known.
	auto one = [](uint32_t status, piece p, piece d, uint8_t cmd = 0x32) {
		return [=](uint16_t mid) { return std::vector<bytes>{trans_reply(cmd, mid, status, p, d)}; };
	};
	// Changes one byte of an otherwise valid reply: the parameter offset (55 becomes 240 in a
	// 59-byte message), the word count (10 becomes 9) or the setup count (1, with no word left to
	// hold it).
	auto patched = [](piece p, piece d, size_t ofs, uint8_t v) {
		return [=](uint16_t mid) {
			bytes b = trans_reply(0x32, mid, 0, p, d);
			b[ofs] = v;
			return std::vector<bytes>{b};
		};
	};
	// The first reply leaves 4 data bytes open at displacement 4. The row's second reply continues
	// there, overlaps at 3, leaves a gap at 5, raises the total to 9, or lowers it to 6, where 2
	// more bytes complete the answer.
	auto halves = [&](piece p2, piece d2) {
		return [=](uint16_t mid) {
			return std::vector<bytes>{
			        trans_reply(0x32, mid, 0, {4, p4, 0}, {8, bytes(d8.begin(), d8.begin() + 4), 0}),
			        trans_reply(0x32, mid, 0, p2, d2)};
		};
	};
	const bytes tail(d8.begin() + 4, d8.end());
	// The warning 0x80000005 still hands over parameters and data, while errors and refused
	// replies hand over neither. min_data is the least data the caller accepts: 8 bytes against 9
	// fail.
	struct row {
		const char *name;
		uint8_t cmd;
		replies r;
		uint32_t want;
		bytes param, data;
		uint32_t min_data = 0;
	} rows[] = {
	        {"whole", 0x32, one(0, {4, p4, 0}, {8, d8, 0}), 0, p4, d8},
	        {"buffer overflow kept", 0x32, one(0x80000005, {4, p4, 0}, {8, d8, 0}), 0x80000005, p4, d8},
	        {"empty totals", 0x32, one(0, {}, {}), 0, {}, {}},
	        {"nt transact", 0xA0, one(0, {4, p4, 0}, {8, d8, 0}, 0xA0), 0, p4, d8},
	        {"two halves", 0x32, halves({4, {}, 0}, {8, tail, 4}), 0, p4, d8},
	        {"shrunk total", 0x32, halves({4, {}, 0}, {6, bytes(tail.begin(), tail.begin() + 2), 4}), 0, p4,
	         bytes(d8.begin(), d8.begin() + 6)},
	        {"error status", 0x32, one(0xC0000022, {}, {}), 0xC0000022, {}, {}},
	        {"total above maximum", 0x32, one(0, {101, p4, 0}, {}), 0xC00000C3, {}, {}},
	        {"beyond the total", 0x32, one(0, {4, p4, 2}, {}), 0xC00000C3, {}, {}},
	        {"offset beyond the message", 0x32, patched({4, p4, 0}, {}, 33 + 8, 0xF0), 0xC00000C3, {}, {}},
	        {"too few words", 0x32, patched({4, p4, 0}, {}, 32, 9), 0xC00000C3, {}, {}},
	        {"setup beyond the words", 0x32, patched({4, p4, 0}, {}, 33 + 18, 1), 0xC00000C3, {}, {}},
	        {"overlap", 0x32, halves({4, {}, 0}, {8, tail, 3}), 0xC00000C3, {}, {}},
	        {"gap", 0x32, halves({4, {}, 0}, {8, bytes(tail.begin() + 1, tail.end()), 5}), 0xC00000C3, {}, {}},
	        {"growing total", 0x32, halves({4, {}, 0}, {9, tail, 4}), 0xC00000C3, {}, {}},
	        {"below the minimum", 0x32, one(0, {4, p4, 0}, {8, d8, 0}), 0xC00000C3, {}, {}, 9},
	};
	// One connection serves all rows, so a refused reply may fail its own transaction but must
	// leave the connection usable for the next row.
	Harness h;
	as_nt1(h);
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		trans_args a;
		a.cmd = r.cmd;
		a.param = seq(3, 0);
		kloop_req *req = start(h, h.mem, a);
		uint16_t mid = mid1(h.read_pdu());
		for (const bytes &b : r.r(mid))
			h.send_pdu(b);
		trans_out o = finish(h, req, r.min_data);
		EXPECT_EQ(NT_STATUS_V(o.status), r.want);
		EXPECT_EQ(o.param, r.param);
		EXPECT_EQ(o.data, r.data);
		h.spin(); // a second reply to a failed transaction is dropped
		EXPECT_EQ(h.conn->num_pending, 0u);
	}
	EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
}

TEST(Smb1Trans, RefusedArguments)
{
	Harness h;
	as_nt1(h);
	// A pipe name of 65500 bytes fits the PDU but pushes the 16-bit
	// parameter and data offsets behind it past 64 KiB; flags wider than
	// their 16-bit field would be cut.
	const std::string long_pipe = "\\PIPE\\" + std::string(65500 - 6, 'p');
	// For the long name, 65 bytes up to the start of the byte area plus 65500 already give 65565,
	// above the 65535 an offset can hold. The flags are tried both one past the field's range and
	// negative.
	struct row {
		uint8_t cmd;
		size_t nsetup;
		size_t nparam;
		const char *pipe;
		int flags;
		uint32_t want;
	} rows[] = {
	        {0x32, 1, 0x10000, nullptr, 0, 0xC0000030},
	        {0x25, 14, 0, nullptr, 0, 0xC0000030},
	        {0xA0, 14, 0, nullptr, 0, 0xC0000030},
	        {0x25, 1, 4, long_pipe.c_str(), 0, 0xC000000D},
	        {0x32, 1, 4, nullptr, 0x10000, 0xC0000030},
	        {0x32, 1, 4, nullptr, -1, 0xC0000030},
	};
	for (const row &r : rows) {
		trans_args a;
		a.cmd = r.cmd;
		a.setup.assign(r.nsetup, 0);
		a.param.assign(r.nparam, 0);
		a.pipe = r.pipe;
		a.flags = r.flags;
		// The refusal comes back through a request that ends with the status, not as a null
		// request, and nothing may reach the wire.
		kloop_req *req = start(h, h.mem, a);
		EXPECT_EQ(NT_STATUS_V(finish(h, req).status), r.want);
	}
	EXPECT_FALSE(h.peer_readable(0));
	// The blocking twin refuses while a call is pending.
	trans_args a;
	kloop_req *pending = start(h, h.mem, a);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_trans(h.mem, h.conn, 0x32, 0, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr, 0,
	                                          0, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr,
	                                          0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr),
	                            NT_STATUS_INVALID_PARAMETER_MIX));
	hpool_free(pending);
}

TEST(Smb1Trans, AllocationFailures)
{
	const bytes p4 = seq(4, 1), d8 = seq(8, 5);
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        // A fresh connection each run, made with the countdown paused: a
		        // failure inside the connection may end it.
		        long left = korvi::hpool::fail_countdown.exchange(0);
		        // exchange(0) stopped the countdown and returned what was left; the store below
		        // puts it back, so the set-up's allocations are not counted.
		        Harness h;
		        as_nt1(h);
		        korvi::hpool::fail_countdown.store(left);
		        trans_args a;
		        a.pipe = "\\PIPE\\x";
		        a.cmd = 0x25;
		        a.param = seq(3, 0);
		        kloop_req *req = start(h, mem, a);
		        if (req == nullptr)
			        return false;
		        for (int i = 0; i < 100 && kloop_req_is_in_progress(req) && !h.peer_readable(); i++)
			        kloop_loop_once(h.ev);
		        // If the failed allocation ended the request or the connection, there may be no
		        // PDU to read, so the server's part is skipped.
		        if (kloop_req_is_in_progress(req) && smbXcli_conn_is_connected(h.conn)) {
			        uint16_t mid = mid1(h.read_pdu());
			        h.send_pdu(trans_reply(0x25, mid, 0, {4, p4, 0}, {8, d8, 0}));
		        }
		        left = korvi::hpool::fail_countdown.exchange(0);
		        h.wait(req);
		        korvi::hpool::fail_countdown.store(left);
		        uint8_t *p = nullptr, *d = nullptr;
		        uint32_t np = 0, nd = 0;
		        NTSTATUS st =
		                smb1cli_trans_recv(req, mem, nullptr, nullptr, 0, nullptr, &p, 0, &np, &d, 0, &nd);
		        // The request is freed before p and d are read, so the results must belong to mem
		        // and not to the request.
		        hpool_free(req);
		        if (!NT_STATUS_IS_OK(st)) {
			        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY)) << nt_errstr(st);
			        return false;
		        }
		        EXPECT_EQ(bytes(d, d + nd), d8);
		        EXPECT_EQ(bytes(p, p + np), p4);
		        return true;
	        },
	        nullptr,
	        [] {
		        // The event loop retries some of its own allocations.
		        korvi::test::alloc_fail_options o;
		        // A run may therefore succeed although an allocation failed in it.
		        o.success_after_failure_ok = true;
		        return o;
	        }());
}
