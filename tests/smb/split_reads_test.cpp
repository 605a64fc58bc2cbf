// The SMB reader and dispatcher give the same verdicts for the same server
// bytes however the reads cut them: keepalives, a compound reply, breaks
// between replies, an SMB1 AndX reply and an SMB1 break, each stream whole,
// cut at every offset, message by message, a byte at a time and at random
// cuts, a piece written once the client has taken the one before.

#include "smb/harness.h"

#include <korvi/smb1cli.h>
#include <korvi/smb2cli.h>

#include <functional>
#include <string>

#include "common/split_feed.h"

using namespace korvi::smb;
using namespace korvi::smb::test;

namespace {

const uint8_t echo_body[4] = {4, 0, 0, 0};

struct break_log {
	std::vector<uint16_t> body_sizes;
};

void on_break(void *private_data, smbXcli_conn *, const struct iovec *reply)
{
	auto *log = static_cast<break_log *>(private_data);
	log->body_sizes.push_back(le16(static_cast<const uint8_t *>(reply[1].iov_base)));
}

// What the client made of a stream: each request's status and the byte
// count it got, the breaks seen, whether the connection stayed up.
struct Verdict {
	std::vector<uint32_t> statuses;
	std::vector<uint32_t> sizes;
	std::vector<uint16_t> breaks;
	bool connected = false;
	bool operator==(const Verdict &o) const
	{
		return statuses == o.statuses && sizes == o.sizes && breaks == o.breaks && connected == o.connected;
	}
	std::string text() const
	{
		std::string s;
		for (size_t i = 0; i < statuses.size(); i++)
			s += nt_errstr(NT_STATUS(statuses[i])) + std::string("/") + std::to_string(sizes[i]) + " ";
		s += std::to_string(breaks.size()) + " breaks, ";
		return s + (connected ? "connected" : "dropped");
	}
};

// Sends the stream the script makes of the client's requests under plan
// and runs the loop until every request ended.
void deliver(Harness &h, const bytes &stream, const korvi::test::split_plan &plan, const std::vector<kloop_req *> &reqs)
{
	auto all_done = [&] {
		for (kloop_req *r : reqs)
			if (kloop_req_is_in_progress(r))
				return false;
		return true;
	};
	EXPECT_TRUE(korvi::test::deliver(h.peer_fd, stream, plan, [&] {
		EXPECT_TRUE(korvi::test::drain_on_loop(h.ev, h.conn->sock_fd, all_done, 2000));
	}));
	EXPECT_TRUE(h.run_until(all_done, 2000));
}

// SMB2: a read whose request was freed, an echo, then a compound of three
// echoes; the server sends a keepalive, a lease break, an oplock break,
// the late read reply, the compound's replies, another keepalive and the
// echo's reply.
struct Smb2Script {
	std::vector<size_t> sizes; // of each message of the stream
	Verdict run(const korvi::test::split_plan *plan)
	{
		Harness h;
		h.as_smb2(PROTOCOL_SMB2_10);
		h.conn->smb2.cur_credits = 10;
		break_log log;
		conn_set_break_hook(h.conn, on_break, &log);
		uint8_t read_body[48] = {49};
		kloop_req *freed = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_READ, 0, 0, 0, nullptr, nullptr,
		                                    read_body, 48, nullptr, 0, 4096);
		bytes read_pdu = h.read_pdu();
		hpool_free(freed);
		kloop_req *echo = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_KEEPALIVE, 0, 0, 0, nullptr, nullptr,
		                                   echo_body, 4, nullptr, 0, 0);
		bytes echo_pdu = h.read_pdu();
		uint8_t b24[24] = {24}, b9[9] = {9}, b16[16] = {16};
		std::vector<kloop_req *> members = {
		        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_KEEPALIVE, 0, 0, 0, nullptr, nullptr, b24, 24,
		                           nullptr, 0, 0),
		        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_KEEPALIVE, 0, 0, 0, nullptr, nullptr, b9, 9,
		                           nullptr, 0, 0),
		        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_KEEPALIVE, 0, 0, 0, nullptr, nullptr, b16, 16,
		                           nullptr, 0, 100),
		};
		EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_req_compound_submit(members.data(), 3)));
		bytes cpdu = h.read_pdu();

		std::vector<bytes> stream;
		stream.push_back({0x85, 0, 0, 0});
		smb2_reply lease;
		lease.opcode = SMB2_OP_BREAK;
		lease.mid = UINT64_MAX;
		lease.credits = 0;
		lease.body = body_of(44, 44);
		stream.push_back(frame(smb2_build(lease)));
		smb2_reply oplock = lease;
		oplock.body = body_of(24, 24);
		stream.push_back(frame(smb2_build(oplock)));
		smb2_reply late;
		late.opcode = SMB2_OP_READ;
		late.mid = mid_of(read_pdu);
		late.body = body_of(17, 16);
		stream.push_back(frame(smb2_build(late)));
		std::vector<bytes> parts;
		size_t ofs = 0;
		for (size_t i = 0; i < 3; i++) {
			smb2_reply r;
			r.opcode = SMB2_OP_KEEPALIVE;
			r.mid = le64(cpdu.data() + ofs + SMB2_HDR_MESSAGE_ID);
			r.body = i == 2 ? body_of(9, 8 + 40) : body_of(4, 4);
			parts.push_back(smb2_build(r));
			ofs += le32(cpdu.data() + ofs + SMB2_HDR_NEXT_COMMAND);
		}
		stream.push_back(frame(compound(parts)));
		stream.push_back({0x85, 0, 0, 0});
		smb2_reply ok;
		ok.opcode = SMB2_OP_KEEPALIVE;
		ok.mid = mid_of(echo_pdu);
		ok.body = body_of(4, 4);
		stream.push_back(frame(smb2_build(ok)));

		bytes all;
		sizes.clear();
		for (const bytes &m : stream) {
			all.insert(all.end(), m.begin(), m.end());
			sizes.push_back(m.size());
		}
		std::vector<kloop_req *> reqs = members;
		reqs.push_back(echo);
		korvi::test::split_plan whole{"whole", {}};
		deliver(h, all, plan != nullptr ? *plan : whole, reqs);
		Verdict v;
		for (kloop_req *r : reqs) {
			struct iovec *iov = nullptr;
			NTSTATUS status = smb2cli_req_recv(r, h.mem, &iov, nullptr, 0);
			v.statuses.push_back(NT_STATUS_V(status));
			v.sizes.push_back(iov != nullptr ? uint32_t(iov[1].iov_len + iov[2].iov_len) : 0);
		}
		v.breaks = log.body_sizes;
		v.connected = smbXcli_conn_is_connected(h.conn);
		total = all.size();
		return v;
	}
	size_t total = 0;
};

TEST(SmbSplitReads, Smb2RepliesCompoundsAndBreaks)
{
	Smb2Script script;
	const Verdict whole = script.run(nullptr);
	ASSERT_EQ(whole.statuses, std::vector<uint32_t>(4, 0)) << whole.text();
	EXPECT_EQ(whole.breaks, (std::vector<uint16_t>{44, 24}));
	EXPECT_EQ(whole.sizes[2], 48u);
	ASSERT_TRUE(whole.connected);
	for (const auto &plan : korvi::test::split_plans(script.total, korvi::test::boundaries_of(script.sizes), 3)) {
		SCOPED_TRACE(plan.name);
		Verdict got = script.run(&plan);
		ASSERT_TRUE(got == whole) << got.text() << " where whole delivery gave " << whole.text();
	}
}

// SMB1: an AndX chain of two members answered in one reply, an echo, and a
// break the server sends between them (to a waiter on MID 0xFFFF).
struct Smb1Script {
	std::vector<size_t> sizes;
	size_t total = 0;
	Verdict run(const korvi::test::split_plan *plan)
	{
		Harness h;
		as_nt1(h);
		uint16_t v1[12] = {}, v2[12] = {}, ve[1] = {};
		std::vector<kloop_req *> reqs = {
		        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2E, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 12, v1, 0,
		                           nullptr),
		        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2E, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 12, v2, 0,
		                           nullptr),
		};
		EXPECT_TRUE(NT_STATUS_IS_OK(smb1cli_req_chain_submit(reqs.data(), 2)));
		bytes chain_pdu = h.read_pdu();
		kloop_req *echo = smb1cli_req_send(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 1, ve,
		                                   0, nullptr);
		bytes echo_pdu = h.read_pdu();
		kloop_req *waiter = smb1cli_req_create(h.mem, h.ev, h.conn, 0x24, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 0,
		                                       nullptr, 0, nullptr);
		smb1cli_req_set_mid(waiter, 0xFFFF);
		EXPECT_TRUE(smbXcli_req_set_pending(waiter));
		reqs.push_back(echo);
		reqs.push_back(waiter);

		auto w = [](size_t n) { return bytes(2 * n, 0); };
		std::vector<bytes> stream;
		stream.push_back({0x85, 0, 0, 0});
		stream.push_back(frame(smb1_reply(0x2E, mid1(chain_pdu), 0, true, {{w(12), bytes(4)}, {w(12), bytes(6)}})));
		bytes words(16, 0);
		words[0] = 0xFF;
		bytes brk = smb1_reply(0x24, 0xFFFF, 0, true, {{words, bytes()}});
		brk[9] = 0;
		stream.push_back(frame(brk));
		stream.push_back(frame(smb1_reply(0x2B, mid1(echo_pdu), 0, true, {{w(1), bytes(3)}})));
		bytes all;
		sizes.clear();
		for (const bytes &m : stream) {
			all.insert(all.end(), m.begin(), m.end());
			sizes.push_back(m.size());
		}
		total = all.size();
		korvi::test::split_plan whole{"whole", {}};
		deliver(h, all, plan != nullptr ? *plan : whole, reqs);
		Verdict v;
		for (kloop_req *r : reqs) {
			uint32_t num_bytes = 0;
			NTSTATUS status = smb1cli_req_recv(r, h.mem, nullptr, nullptr, nullptr, nullptr, nullptr,
			                                   &num_bytes, nullptr, nullptr, nullptr, nullptr, 0);
			v.statuses.push_back(NT_STATUS_V(status));
			v.sizes.push_back(num_bytes);
		}
		v.connected = smbXcli_conn_is_connected(h.conn);
		return v;
	}
};

TEST(SmbSplitReads, Smb1ChainsEchoesAndBreaks)
{
	Smb1Script script;
	const Verdict whole = script.run(nullptr);
	ASSERT_EQ(whole.statuses, std::vector<uint32_t>(4, 0)) << whole.text();
	EXPECT_EQ(whole.sizes, (std::vector<uint32_t>{4, 6, 3, 0}));
	ASSERT_TRUE(whole.connected);
	for (const auto &plan : korvi::test::split_plans(script.total, korvi::test::boundaries_of(script.sizes), 5)) {
		SCOPED_TRACE(plan.name);
		Verdict got = script.run(&plan);
		ASSERT_TRUE(got == whole) << got.text() << " where whole delivery gave " << whole.text();
	}
}

} // namespace
