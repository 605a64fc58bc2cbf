// Many requests in flight: replies in a shuffled order each reach their own
// request, on SMB2 and SMB1, while requests leave in the middle of the
// pending set and new ones join after it was compacted.

#include "smb/harness.h"

#include <korvi/smb2cli.h>
#include <korvi/status.h>

#include <algorithm>
#include <map>
#include <random>

using namespace korvi::smb;
using namespace korvi::smb::test;

namespace {

// The status a reply to this id carries: the request must see exactly it.
uint32_t status_for(uint64_t id)
{
	return id % 3 == 0 ? NT_STATUS_V(NT_STATUS_ACCESS_DENIED) : id % 3 == 1 ? 0 : NT_STATUS_V(NT_STATUS_NOT_FOUND);
}

// Lets the client take in whatever replies have arrived.
void drain(Harness &h)
{
	for (;;) {
		struct pollfd p = {h.conn->sock_fd, POLLIN, 0};
		if (h.conn->sock_fd == -1 || poll(&p, 1, 0) != 1)
			return;
		kloop_loop_once(h.ev);
	}
}

} // namespace

TEST(PendingIndex, Smb2ShuffledRepliesWithHolesAndCompaction)
{
	Harness h;
	h.as_smb2(PROTOCOL_SMB2_10);
	h.conn->smb2.cur_credits = 4000;
	std::map<uint64_t, kloop_req *> live;
	auto submit = [&](int n) {
		for (int i = 0; i < n; i++) {
			kloop_req *req = smb2cli_req_send(
			        h.mem, h.ev, h.conn, SMB2_OP_KEEPALIVE, 0, 0, 0, nullptr, nullptr,
			        reinterpret_cast<const uint8_t *>("\x04\x00\x00\x00"), 4, nullptr, 0, 0);
			ASSERT_NE(req, nullptr);
			uint64_t mid = 0;
			for (int spin = 0; spin < 10 && !h.peer_readable(0); spin++)
				kloop_loop_once(h.ev);
			mid = mid_of(h.read_pdu());
			live[mid] = req;
		}
	};
	submit(1000);
	ASSERT_EQ(live.size(), 1000u);
	EXPECT_EQ(live.begin()->first, 0u);
	EXPECT_EQ(live.rbegin()->first, 999u);
	// 700 leave from all over the set; their late replies are swallowed.
	std::vector<uint64_t> all_ids;
	for (auto it = live.begin(); it != live.end();) {
		all_ids.push_back(it->first);
		if (it->first % 10 >= 3) {
			hpool_free(it->second);
			it = live.erase(it);
		} else {
			++it;
		}
	}
	EXPECT_EQ(h.conn->num_pending, 300u);
	// New requests after the holes: the slot array is compacted on the way.
	size_t before = live.size();
	submit(200);
	ASSERT_EQ(live.size(), before + 200);
	for (uint64_t id = 1000; id < 1200; id++)
		all_ids.push_back(id);
	EXPECT_EQ(h.conn->num_pending, 500u);

	std::mt19937 rng(42);
	std::shuffle(all_ids.begin(), all_ids.end(), rng);
	for (uint64_t id : all_ids) {
		ASSERT_TRUE(smbXcli_conn_is_connected(h.conn)) << id;
		smb2_reply r;
		r.opcode = SMB2_OP_KEEPALIVE;
		r.mid = id;
		r.status = status_for(id);
		r.body = status_for(id) == 0 ? body_of(4, 4) : body_of(9, 9);
		h.send_pdu(smb2_build(r));
		drain(h); // keep the socket from filling up
	}
	for (auto &[id, req] : live) {
		h.wait(req);
		const struct smb2cli_expected_reply expected[] = {{NT_STATUS_OK, 4}};
		NTSTATUS st = smb2cli_req_recv(req, h.mem, nullptr, expected, 1);
		EXPECT_EQ(NT_STATUS_V(st), status_for(id)) << id;
		hpool_free(req);
	}
	h.spin();
	EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
	EXPECT_EQ(h.conn->num_pending, 0u);
}

TEST(PendingIndex, Smb1ShuffledRepliesByMid)
{
	Harness h;
	as_nt1(h);
	h.conn->smb1.server.max_mux = 2000;
	std::map<uint16_t, kloop_req *> live;
	for (int i = 0; i < 600; i++) {
		kloop_req *req = smb1cli_req_send(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, 0, 1, nullptr, nullptr, 0,
		                                  nullptr, 0, nullptr);
		ASSERT_NE(req, nullptr);
		for (int spin = 0; spin < 10 && !h.peer_readable(0); spin++)
			kloop_loop_once(h.ev);
		uint16_t mid = mid1(h.read_pdu());
		EXPECT_EQ(live.count(mid), 0u);
		live[mid] = req;
	}
	// A third leave before their replies; those replies are never sent.
	std::vector<uint16_t> ids;
	for (auto it = live.begin(); it != live.end();) {
		if (it->first % 3 == 2) {
			hpool_free(it->second);
			it = live.erase(it);
		} else {
			ids.push_back(it->first);
			++it;
		}
	}
	std::mt19937 rng(7);
	std::shuffle(ids.begin(), ids.end(), rng);
	for (uint16_t mid : ids) {
		ASSERT_TRUE(smbXcli_conn_is_connected(h.conn)) << mid;
		h.send_pdu(smb1_reply(0x2B, mid, status_for(mid), true, {{bytes(), bytes()}}));
		drain(h); // keep the socket from filling up
	}
	for (auto &[mid, req] : live) {
		h.wait(req);
		NTSTATUS st = smb1cli_req_recv(req, h.mem, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
		                               nullptr, nullptr, nullptr, nullptr, 0);
		EXPECT_EQ(NT_STATUS_V(st), status_for(mid)) << mid;
		hpool_free(req);
	}
	EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
	EXPECT_EQ(h.conn->num_pending, 0u);
}
