// The SMB1 request engine and reply dispatcher against a server played by
// the test: MIDs, AndX chains and their split replies, DOS statuses, oplock
// breaks, signatures after activation.

#include "smb/harness.h"

#include <korvi/smb1cli.h>
#include <korvi/smb2cli.h>
#include <korvi/smb_signing.h>

#include <algorithm>
#include <cstdio>

#include "common/alloc_fail.h"
#include "common/time_limits.h"
#include "hpool/hpool_internal.h"

using namespace korvi::smb;
using namespace korvi::smb::test;

namespace {

kloop_req *echo1(Harness &h, uint16_t *vwv)
{
	return smb1cli_req_send(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 1, vwv, 0, nullptr);
}

} // namespace

TEST(Smb1Mid, NegotiateUsesZeroThenSkipsZeroAllOnesAndPendingMids)
{
	Harness h;
	uint16_t vwv[1] = {1};
	kloop_req *neg = echo1(h, vwv);
	EXPECT_EQ(mid1(h.read_pdu()), 0);
	hpool_free(neg);

	as_nt1(h);
	struct row {
		uint16_t next;
		uint16_t want;
	} rows[] = {{1, 1}, {0, 1}, {0xFFFF, 1}, {0xFFFE, 0xFFFE}};
	for (const row &r : rows) {
		h.conn->smb1.mid = r.next;
		kloop_req *req = echo1(h, vwv);
		EXPECT_EQ(mid1(h.read_pdu()), r.want) << "next " << r.next;
		hpool_free(req);
	}
	// A MID still in use by a pending request is skipped.
	h.conn->smb1.mid = 5;
	kloop_req *a = echo1(h, vwv);
	h.read_pdu();
	h.conn->smb1.mid = 5;
	kloop_req *b = echo1(h, vwv);
	EXPECT_EQ(mid1(h.read_pdu()), 6);
	hpool_free(a);
	hpool_free(b);
}

// With every MID held by a pending request the search ends after one turn
// of the counter: the request fails and nothing is sent. A MID set free is
// found again wherever the counter stands. As many pending requests as a
// server's negotiate allows are indexed in linear time: none of them is
// also kept under an SMB2 message id, where all would share id 0.
TEST(Smb1Mid, AllMidsPendingFailsWithoutSending)
{
	alarm(20 * korvi::test::kSlowdown); // an endless search ends the test run
	auto start = std::chrono::steady_clock::now();
	Harness h;
	as_nt1(h);
	h.conn->smb1.server.max_mux = UINT16_MAX;
	uint16_t vwv[1] = {1};
	std::vector<kloop_req *> held(UINT16_MAX + 1, nullptr);
	for (uint32_t mid = 1; mid < UINT16_MAX; mid++) {
		kloop_req *r = smb1cli_req_create(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 1, vwv,
		                                  0, nullptr);
		ASSERT_NE(r, nullptr);
		smb1cli_req_set_mid(r, uint16_t(mid));
		ASSERT_TRUE(smbXcli_req_set_pending(r));
		held[mid] = r;
	}
	EXPECT_EQ(h.conn->num_pending, size_t(UINT16_MAX - 1));
	EXPECT_EQ(pending_by_smb2_mid(h.conn, 0), nullptr);
	EXPECT_LT(std::chrono::steady_clock::now() - start, korvi::test::runaway_bound(5000));
	h.conn->smb1.mid = 100;
	kloop_req *req = echo1(h, vwv);
	ASSERT_NE(req, nullptr);
	h.wait(req);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_req_recv(req, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                             nullptr, nullptr, nullptr, nullptr, 0),
	                            NT_STATUS_INSUFFICIENT_RESOURCES));
	hpool_free(req);
	EXPECT_FALSE(h.peer_readable(20));
	EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));

	smb1cli_req_set_mid(held[77], 0);
	hpool_free(held[77]);
	req = echo1(h, vwv);
	EXPECT_EQ(mid1(h.read_pdu()), 77);
	hpool_free(req);
	// Newest first: each leaves a chain of its own, not the end of one
	// holding all the others.
	for (uint32_t mid = UINT16_MAX - 1; mid >= 1; mid--) {
		if (held[mid] == nullptr || mid == 77)
			continue;
		EXPECT_EQ(pending_by_smb1_mid(h.conn, uint16_t(mid)), held[mid]);
		smb1cli_req_set_mid(held[mid], 0);
		hpool_free(held[mid]);
	}
	EXPECT_EQ(h.conn->num_pending, 0u);
	EXPECT_LT(std::chrono::steady_clock::now() - start, korvi::test::runaway_bound(5000));
	alarm(0);
}

// The same for SMB2 requests, which all have SMB1 MID 0; an SMB1 negotiate
// answered in SMB2 is found by message id 0 and only once it is.
TEST(Smb1Mid, PendingIndexKeepsEachDialectApart)
{
	alarm(20 * korvi::test::kSlowdown);
	auto start = std::chrono::steady_clock::now();
	{
		Harness h;
		h.as_smb2(PROTOCOL_SMB2_10);
		static const uint8_t body[4] = {4};
		std::vector<kloop_req *> held;
		for (uint64_t id = 1; id < UINT16_MAX; id++) {
			kloop_req *r = smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_KEEPALIVE, 0, 0, 0, nullptr,
			                                  nullptr, body, 4, nullptr, 0, 0);
			ASSERT_NE(r, nullptr);
			put_le64(kloop_req_data(r, struct smbXcli_req_state)->smb2.hdr + SMB2_HDR_MESSAGE_ID, id);
			ASSERT_TRUE(smbXcli_req_set_pending(r));
			held.push_back(r);
		}
		EXPECT_EQ(pending_by_smb1_mid(h.conn, 0), nullptr);
		EXPECT_EQ(pending_by_smb2_mid(h.conn, 4242), held[4241]);
		EXPECT_EQ(pending_first(h.conn), held[0]);
		for (size_t i = held.size(); i-- > 0;)
			hpool_free(held[i]);
		EXPECT_EQ(h.conn->num_pending, 0u);
	}
	EXPECT_LT(std::chrono::steady_clock::now() - start, korvi::test::runaway_bound(5000));
	alarm(0);

	Harness h;
	uint16_t vwv[1] = {1};
	kloop_req *neg = echo1(h, vwv);
	ASSERT_EQ(h.conn->num_pending, 1u);
	EXPECT_EQ(pending_by_smb1_mid(h.conn, 0), neg);
	EXPECT_EQ(pending_by_smb2_mid(h.conn, 0), nullptr);
	pending_rekey_smb2(neg);
	EXPECT_EQ(pending_by_smb1_mid(h.conn, 0), nullptr);
	EXPECT_EQ(pending_by_smb2_mid(h.conn, 0), neg);
	hpool_free(neg);
	EXPECT_EQ(h.conn->num_pending, 0u);
}

TEST(Smb1Chain, SplitRepliesTable)
{
	auto w = [](size_t n) { return bytes(2 * n, 0); };
	struct row {
		const char *name;
		bytes pdu;
		bool ok;
		int ranges;
		size_t last_bytes;
	} rows[] = {
	        {"single", smb1_reply(0x2B, 1, 0, true, {{w(1), bytes(3)}}), true, 3, 3},
	        {"error without byte count",
	         [] {
		         bytes b = smb1_reply(0x2B, 1, 0xC0000022, true, {{bytes(), bytes()}});
		         b.resize(33);
		         return b;
	         }(),
	         true, 3, 0},
	        {"too short", bytes(20, 0), false, 0, 0},
	        {"words beyond the end",
	         [] {
		         bytes b = smb1_reply(0x2B, 1, 0, true, {{bytes(4), bytes()}});
		         b[32] = 10;
		         return b;
	         }(),
	         false, 0, 0},
	        {"andx chain of two", smb1_reply(0x2E, 1, 0, true, {{w(12), bytes(5)}, {w(12), bytes(2)}}), true, 5, 2},
	        {"andx with one word",
	         [] {
		         bytes b = smb1_reply(0x2E, 1, 0, true, {{bytes(2, 0x2E), bytes()}});
		         return b;
	         }(),
	         false, 0, 0},
	        {"data beyond the byte count",
	         [&] {
		         bytes b = smb1_reply(0x2B, 1, 0, true, {{w(1), bytes(2)}});
		         b.insert(b.end(), 10, 0x77);
		         return b;
	         }(),
	         true, 3, 12},
	        {"next offset backwards",
	         [&] {
		         bytes b = smb1_reply(0x2E, 1, 0, true, {{w(12), bytes()}, {w(12), bytes()}});
		         put16(b, 33 + 2, 10);
		         return b;
	         }(),
	         false, 0, 0},
	};
	HPOOL_CTX *mem = hpool_new(nullptr);
	for (row &r : rows) {
		SCOPED_TRACE(r.name);
		bytes f = frame(r.pdu);
		uint8_t *buf = static_cast<uint8_t *>(hpool_memdup(mem, f.data(), f.size()));
		struct iovec *iov = nullptr;
		int n = 0;
		NTSTATUS status = smb1cli_inbuf_parse_chain(buf, mem, &iov, &n);
		if (!r.ok) {
			EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_INVALID_NETWORK_RESPONSE));
			continue;
		}
		ASSERT_TRUE(NT_STATUS_IS_OK(status));
		EXPECT_EQ(n, r.ranges);
		EXPECT_EQ(iov[n - 1].iov_len, r.last_bytes);
	}
	hpool_free(mem);
}

TEST(Smb1Chain, ThreeMembersTwoResponses)
{
	Harness h;
	as_nt1(h);
	uint16_t v1[12] = {}, v2[12] = {}, v3[1] = {};
	kloop_req *reqs[3] = {
	        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2E, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 12, v1, 0, nullptr),
	        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2E, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 12, v2, 0, nullptr),
	        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 1, v3, 0, nullptr),
	};
	EXPECT_EQ(smb1cli_req_wct_ofs(reqs, 1), 60u);
	ASSERT_TRUE(NT_STATUS_IS_OK(smb1cli_req_chain_submit(reqs, 3)));
	bytes pdu = h.read_pdu();
	// The first member's AndX words point at the second's WCT, 4-aligned.
	EXPECT_EQ(pdu[33], 0x2E);
	EXPECT_EQ(le16(pdu.data() + 35), 60);
	EXPECT_EQ(pdu[60], 12);
	EXPECT_EQ(pdu[61], 0x2B);
	EXPECT_EQ(h.conn->num_pending, 1u);

	auto w = [](size_t n) { return bytes(2 * n, 0); };
	h.send_pdu(smb1_reply(0x2E, mid1(pdu), 0, true, {{w(12), bytes(4)}, {w(12), bytes(6)}}));
	for (int i = 0; i < 3; i++)
		h.wait(reqs[i]);
	uint32_t num_bytes = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(smb1cli_req_recv(reqs[0], h.mem, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                             &num_bytes, nullptr, nullptr, nullptr, nullptr, 0)));
	EXPECT_EQ(num_bytes, 4u);
	EXPECT_TRUE(NT_STATUS_IS_OK(smb1cli_req_recv(reqs[1], h.mem, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                             &num_bytes, nullptr, nullptr, nullptr, nullptr, 0)));
	EXPECT_EQ(num_bytes, 6u);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_req_recv(reqs[2], h.mem, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                             nullptr, nullptr, nullptr, nullptr, nullptr, 0),
	                            NT_STATUS_REQUEST_ABORTED));
}

// The shortest error reply (no words, no byte count) answers a chain with
// its first member alone: that member gets the error, the others
// REQUEST_ABORTED, and nothing past the reply is read for a next command.
TEST(Smb1Chain, ABareErrorReplyEndsTheChain)
{
	for (int members : {2, 3}) {
		SCOPED_TRACE(testing::Message() << members << " members");
		Harness h;
		as_nt1(h);
		uint16_t v[3][12] = {};
		std::vector<kloop_req *> reqs;
		for (int i = 0; i < members; i++)
			reqs.push_back(smb1cli_req_create(h.mem, h.ev, h.conn, 0x2E, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 12,
			                                  v[i], 0, nullptr));
		ASSERT_TRUE(NT_STATUS_IS_OK(smb1cli_req_chain_submit(reqs.data(), members)));
		bytes pdu = h.read_pdu();
		bytes rep = smb1_reply(0x2E, mid1(pdu), 0xC0000022, true, {{bytes(), bytes()}});
		rep.resize(33);
		h.send_pdu(rep);
		for (kloop_req *r : reqs)
			h.wait(r);
		for (int i = 0; i < members; i++) {
			NTSTATUS st = smb1cli_req_recv(reqs[size_t(i)], h.mem, nullptr, nullptr, nullptr, nullptr, nullptr,
			                               nullptr, nullptr, nullptr, nullptr, nullptr, 0);
			EXPECT_TRUE(NT_STATUS_EQUAL(st, i == 0 ? NT_STATUS_ACCESS_DENIED : NT_STATUS_REQUEST_ABORTED))
			        << "member " << i << ": " << nt_errstr(st);
		}
		EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
	}
}

// A reply's command byte may say anything, READ_RAW's included: that is no
// raw read, and the request gets the words and bytes the reply carries. A
// command that is no AndX ends the chain there: the first member gets the
// rest of the reply as its bytes, the others REQUEST_ABORTED.
TEST(Smb1Chain, AReplyNamingReadRawKeepsItsWordsAndBytes)
{
	for (int members : {1, 2}) {
		SCOPED_TRACE(testing::Message() << members << " members");
		Harness h;
		as_nt1(h);
		uint16_t v[2][12] = {};
		std::vector<kloop_req *> reqs;
		for (int i = 0; i < members; i++)
			reqs.push_back(smb1cli_req_create(h.mem, h.ev, h.conn, 0x2E, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 12,
			                                  v[i], 0, nullptr));
		ASSERT_TRUE(NT_STATUS_IS_OK(smb1cli_req_chain_submit(reqs.data(), members)));
		bytes pdu = h.read_pdu();
		std::vector<smb1_block> blocks;
		for (int i = 0; i < members; i++)
			blocks.push_back({bytes(24, 0), bytes(3, 0x61)});
		h.send_pdu(smb1_reply(0x1A, mid1(pdu), 0, true, blocks));
		for (kloop_req *r : reqs)
			h.wait(r);
		uint8_t *hdr = nullptr, *data = nullptr;
		uint8_t wct = 0;
		uint32_t num_bytes = 0;
		NTSTATUS st = smb1cli_req_recv(reqs[0], h.mem, nullptr, &hdr, &wct, nullptr, nullptr, &num_bytes, &data,
		                               nullptr, nullptr, nullptr, 0);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_NE(hdr, nullptr);
		EXPECT_EQ(wct, 12);
		ASSERT_EQ(num_bytes, members == 1 ? 3u : 3u + 1 + 24 + 2 + 3);
		EXPECT_EQ(data[0], 0x61);
		if (members == 2) {
			EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_req_recv(reqs[1], h.mem, nullptr, nullptr, nullptr, nullptr,
			                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
			                            NT_STATUS_REQUEST_ABORTED));
		}
	}
}

TEST(Smb1Chain, RefusedChains)
{
	Harness h;
	as_nt1(h);
	h.conn->smb1.max_xmit = 100;
	uint16_t v[12] = {};
	static uint8_t big[80];
	struct iovec iov = {big, sizeof(big)};
	kloop_req *tooLong[2] = {
	        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2E, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 12, v, 1, &iov),
	        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 1, v, 0, nullptr),
	};
	EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_req_chain_submit(tooLong, 2), NT_STATUS_INVALID_PARAMETER_MIX));
	kloop_req *notAndx[2] = {
	        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 1, v, 0, nullptr),
	        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 1, v, 0, nullptr),
	};
	EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_req_chain_submit(notAndx, 2), NT_STATUS_INVALID_PARAMETER_MIX));
	EXPECT_FALSE(h.peer_readable(20));
	struct iovec many[11];
	EXPECT_EQ(
	        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 0, nullptr, 11, many),
	        nullptr);
	// Bytes past the 16-bit byte count fit a PDU but not the count: only a
	// large WriteAndX or an NT transaction, whose words carry the lengths,
	// may send them.
	std::vector<uint8_t> wide(70000, 0x5A);
	kloop_req *echo = smb1cli_req_send(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 1, v,
	                                   uint32_t(wide.size()), wide.data());
	ASSERT_NE(echo, nullptr);
	h.wait(echo);
	NTSTATUS st = NT_STATUS_OK;
	EXPECT_TRUE(kloop_req_is_nterror(echo, &st));
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER));
	hpool_free(echo);
	EXPECT_FALSE(h.peer_readable(20));
}

TEST(Smb1Dispatch, StatusesWordCountsAndUnknownMids)
{
	struct row {
		uint32_t status;
		bool nt;
		uint8_t wct;
		uint8_t expect_wct;
		uint32_t want;
	} rows[] = {
	        {0x00020001, false, 1, 0, 0xF1010002}, // DOS class 1, code 2
	        {0, false, 1, 0, 0},
	        {0xC0000022, true, 0, 0, 0xC0000022},
	        {0, true, 13, 0x11, 0xC00000C3},
	        {0, true, 0x11, 0x11, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.status << " wct " << int(r.wct));
		Harness h;
		as_nt1(h);
		uint16_t vwv[1] = {};
		kloop_req *req = echo1(h, vwv);
		bytes pdu = h.read_pdu();
		// A reply to a MID nobody waits for is dropped.
		h.send_pdu(smb1_reply(0x2B, 4242, 0, true, {{bytes(2), bytes()}}));
		// Class in byte 5, code in bytes 7-8 for DOS errors.
		bytes rep = smb1_reply(0x2B, mid1(pdu), 0, r.nt, {{bytes(2 * r.wct), bytes()}});
		if (r.nt)
			put32(rep, 5, r.status);
		else if (r.status != 0)
			rep[5] = 0x01, rep[6] = 0, put16(rep, 7, 0x0002);
		h.send_pdu(rep);
		h.wait(req);
		const struct smb1cli_expected_reply expected[] = {
		        {NT_STATUS(r.want == 0xC00000C3 ? 0 : r.want), r.expect_wct}};
		NTSTATUS status =
		        smb1cli_req_recv(req, h.mem, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
		                         nullptr, nullptr, r.expect_wct ? expected : nullptr, r.expect_wct ? 1 : 0);
		EXPECT_EQ(NT_STATUS_V(status), r.want);
		EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
	}
}

TEST(Smb1Dispatch, OplockBreakReachesTheWaiterUnsigned)
{
	Harness h;
	as_nt1(h);
	uint16_t vwv[1] = {};
	kloop_req *waiter = smb1cli_req_create(h.mem, h.ev, h.conn, 0x24, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 0,
	                                       nullptr, 0, nullptr);
	smb1cli_req_set_mid(waiter, 0xFFFF);
	ASSERT_TRUE(smbXcli_req_set_pending(waiter));
	// A break that is flagged as a reply is not one.
	bytes words(16, 0);
	words[0] = 0xFF;
	bytes brk = smb1_reply(0x24, 0xFFFF, 0, true, {{words, bytes()}});
	brk[9] = 0x80;
	h.send_pdu(brk);
	h.spin();
	EXPECT_TRUE(kloop_req_is_in_progress(waiter));
	brk[9] = 0;
	h.send_pdu(brk);
	h.wait(waiter);
	EXPECT_TRUE(NT_STATUS_IS_OK(smb1cli_req_recv(waiter, h.mem, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                             nullptr, nullptr, nullptr, nullptr, nullptr, 0)));
	(void)vwv;
}

TEST(Smb1Dispatch, BadSignatureAfterActivationDisconnects)
{
	Harness h(SMB_SIGNING_REQUIRED);
	as_nt1(h);
	ASSERT_TRUE(smb_signing_set_negotiated(h.conn->smb1.signing, true, true));
	uint8_t key[16] = {9};
	ASSERT_TRUE(smb1cli_conn_activate_signing(h.conn, data_blob_const(key, 16), data_blob_null));
	uint16_t vwv[1] = {};
	kloop_req *good = echo1(h, vwv);
	bytes pdu = h.read_pdu();
	uint32_t seq = smb1cli_req_seqnum(good);
	EXPECT_EQ(seq, 2u);
	bytes rep = smb1_reply(0x2B, mid1(pdu), 0, true, {{bytes(2), bytes()}});
	smb_signing_sign_pdu(h.conn->smb1.signing, rep.data(), rep.size(), seq + 1);
	h.send_pdu(rep);
	h.wait(good);
	EXPECT_TRUE(NT_STATUS_IS_OK(smb1cli_req_recv(good, h.mem, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                             nullptr, nullptr, nullptr, nullptr, 0)));
	EXPECT_TRUE(smb1cli_conn_signing_is_active(h.conn));

	kloop_req *bad = echo1(h, vwv);
	pdu = h.read_pdu();
	rep = smb1_reply(0x2B, mid1(pdu), 0, true, {{bytes(2), bytes()}});
	smb_signing_sign_pdu(h.conn->smb1.signing, rep.data(), rep.size(), smb1cli_req_seqnum(bad) + 4);
	h.send_pdu(rep);
	h.wait(bad);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_req_recv(bad, h.mem, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                             nullptr, nullptr, nullptr, nullptr, 0),
	                            NT_STATUS_ACCESS_DENIED));
	EXPECT_FALSE(smbXcli_conn_is_connected(h.conn));
}

// A submit that fails after taking its signing sequence number (no memory
// for the pending set, the read or the write) gives the number back: the
// next request is signed with the number the failed one had, and the reply
// to it verifies. A failed raw read leaves no claim on the next PDU.
TEST(Smb1Signing, FailedSubmitGivesBackItsSequenceNumber)
{
	struct row {
		const char *name;
		uint8_t cmd;
		uint8_t wct;
		bool one_way;
	} rows[] = {
	        {"echo", 0x2B, 1, false},
	        {"raw read", 0x1A, 8, false},
	        {"nt cancel, one way", 0xA4, 0, true},
	};
	for (const row &r : rows) {
		bool done = false;
		for (long n = 1; n < 100 && !done; n++) {
			SCOPED_TRACE(testing::Message() << r.name << ", allocation " << n);
			Harness h(SMB_SIGNING_REQUIRED);
			as_nt1(h);
			ASSERT_TRUE(smb_signing_set_negotiated(h.conn->smb1.signing, true, true));
			uint8_t key[16] = {9};
			ASSERT_TRUE(smb1cli_conn_activate_signing(h.conn, data_blob_const(key, 16), data_blob_null));
			uint16_t vwv[8] = {1};
			kloop_req *req = smb1cli_req_create(h.mem, h.ev, h.conn, r.cmd, 0, 0, 0, 0, 0, 0, nullptr,
			                                    nullptr, r.wct, vwv, 0, nullptr);
			ASSERT_NE(req, nullptr);
			korvi::hpool::test_fail_nth(n);
			NTSTATUS status = smb1cli_req_chain_submit(&req, 1);
			bool fired = korvi::hpool::test_fail_fired();
			korvi::hpool::test_fail_nth(0);
			if (!fired) {
				ASSERT_TRUE(NT_STATUS_IS_OK(status));
				done = true;
			} else if (NT_STATUS_IS_OK(status)) {
				continue; // the write itself failed later and ended the connection
			} else {
				EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY)) << nt_errstr(status);
				EXPECT_EQ(h.conn->smb1.read_braw_req, nullptr);
				if (!smbXcli_conn_is_connected(h.conn)) {
					// No memory for the read: the connection ended, silently.
					uint8_t b;
					EXPECT_EQ(read(h.peer_fd, &b, 1), 0);
					continue;
				}
				EXPECT_EQ(h.conn->num_pending, 0u);
				EXPECT_FALSE(h.peer_readable(0));
				hpool_free(req);
				req = echo1(h, vwv);
			}
			// Signing started at 2: whatever went out first carries it.
			bytes pdu = h.read_pdu();
			EXPECT_EQ(smb1cli_req_seqnum(req), 2u);
			EXPECT_TRUE(smb_signing_check_pdu(h.conn->smb1.signing, pdu.data(), pdu.size(), 2));
			if (done && r.one_way)
				continue;
			bytes rep = smb1_reply(pdu[4], mid1(pdu), 0, true, {{bytes(2), bytes()}});
			smb_signing_sign_pdu(h.conn->smb1.signing, rep.data(), rep.size(), 3);
			if (done && r.cmd == 0x1A)
				continue; // a raw read's answer is bare data, not checked
			h.send_pdu(rep);
			h.wait(req);
			EXPECT_TRUE(NT_STATUS_IS_OK(smb1cli_req_recv(req, h.mem, nullptr, nullptr, nullptr, nullptr,
			                                             nullptr, nullptr, nullptr, nullptr, nullptr,
			                                             nullptr, 0)));
			EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
		}
		EXPECT_TRUE(done) << r.name;
	}
}

// A raw read given up after it went out leaves its bare data as the next
// PDU on the stream, which no later request may take for its reply (nor
// may it reach the freed request): the connection ends.
TEST(Smb1Requests, RawReadGivenUpEndsTheConnection)
{
	Harness h;
	as_nt1(h);
	uint16_t vwv[8] = {};
	kloop_req *raw =
	        smb1cli_req_send(h.mem, h.ev, h.conn, 0x1A, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 8, vwv, 0, nullptr);
	ASSERT_NE(raw, nullptr);
	h.read_pdu();
	hpool_free(raw);
	EXPECT_EQ(h.conn->smb1.read_braw_req, nullptr);
	EXPECT_FALSE(smbXcli_conn_is_connected(h.conn));
	kloop_req *echo = echo1(h, vwv);
	h.wait(echo);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_req_recv(echo, h.mem, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                             nullptr, nullptr, nullptr, nullptr, 0),
	                            NT_STATUS_CONNECTION_DISCONNECTED));
}

TEST(Smb1Requests, OneWayCommandsFinishWhenWritten)
{
	Harness h;
	as_nt1(h);
	kloop_req *cancel =
	        smb1cli_req_send(h.mem, h.ev, h.conn, 0xA4, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 0, nullptr, 0, nullptr);
	h.wait(cancel);
	EXPECT_EQ(h.conn->num_pending, 0u);
	EXPECT_TRUE(NT_STATUS_IS_OK(smb1cli_req_recv(cancel, h.mem, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                             nullptr, nullptr, nullptr, nullptr, nullptr, 0)));
	bytes pdu = h.read_pdu();
	EXPECT_EQ(pdu[4], 0xA4);

	h.conn->protocol = PROTOCOL_SMB2_10;
	uint16_t vwv[1] = {};
	kloop_req *late = echo1(h, vwv);
	h.wait(late);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_req_recv(late, h.mem, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                             nullptr, nullptr, nullptr, nullptr, 0),
	                            NT_STATUS_REVISION_MISMATCH));
}

TEST(Smb1Chain, SplitAllocationFailures)
{
	bytes pdu = smb1_reply(0x2E, 1, 0, true,
	                       {{bytes(24), bytes(5)},
	                        {bytes(24), bytes(2)},
	                        {bytes(24), bytes(1)},
	                        {bytes(24), bytes(1)},
	                        {bytes(24), bytes(3)}});
	bytes f = frame(pdu);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		uint8_t *buf = static_cast<uint8_t *>(hpool_memdup(mem, f.data(), f.size()));
		if (buf == nullptr)
			return false;
		struct iovec *iov = nullptr;
		int n = 0;
		NTSTATUS status = smb1cli_inbuf_parse_chain(buf, mem, &iov, &n);
		if (!NT_STATUS_IS_OK(status)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY));
			hpool_free(buf);
			return false;
		}
		EXPECT_EQ(n, 11);
		return true;
	});
}

TEST(Smb1Builders, RequestLayoutsAndReplyChecks)
{
	Harness h(SMB_SIGNING_DEFAULT);
	as_nt1(h, 0x4 | 0x8 | 0x40);
	// The name "x" over Unicode: pad, name, terminator, extra terminator.
	smb1cli_ntcreatex_send(h.mem, h.ev, h.conn, 0, 1, nullptr, nullptr, "x", 0, 0, 1, 0, 0, 7, 1, 0, 2, 0);
	bytes pdu = h.read_pdu();
	ASSERT_EQ(pdu[32], 24);
	EXPECT_EQ(le16(pdu.data() + 33 + 5), 4);
	size_t bcc_ofs = 33 + 48;
	EXPECT_EQ(le16(pdu.data() + bcc_ofs), 7);
	EXPECT_EQ(bytes(pdu.begin() + bcc_ofs + 2, pdu.end()), (bytes{0, 'x', 0, 0, 0, 0, 0}));

	// A read of 0x10000 bytes: counts 0, 0 and high 1.
	kloop_req *r = smb1cli_readx_send(h.mem, h.ev, h.conn, 0, 1, nullptr, nullptr, 3, 0, 0x10000);
	pdu = h.read_pdu();
	EXPECT_EQ(le16(pdu.data() + 33 + 10), 0);
	EXPECT_EQ(le16(pdu.data() + 33 + 12), 0);
	EXPECT_EQ(le16(pdu.data() + 33 + 14), 1);
	hpool_free(r);

	struct row {
		uint32_t size;
		uint32_t status;
		uint32_t data_len;
		uint16_t bcc;
		uint32_t want;
		uint32_t got;
	} rows[] = {
	        {200, 0x80000005, 100, 100, 0x80000005, 100},
	        {70000, 0, 70000, uint16_t(70000), 0, 70000},
	        {50, 0, 60, 60, 0xC00000E9, 0}, // unexpected I/O error
	        {200, 0, 100, 50, 0xC00000C3, 0},
	};
	for (const row &rw : rows) {
		SCOPED_TRACE(rw.size);
		kloop_req *req = smb1cli_readx_send(h.mem, h.ev, h.conn, 0, 1, nullptr, nullptr, 3, 0, rw.size);
		pdu = h.read_pdu();
		bytes words(24, 0);
		words[0] = 0xFF;
		put16(words, 10, uint16_t(rw.data_len));
		put16(words, 14, uint16_t(rw.data_len >> 16));
		put16(words, 12, 32 + 1 + 24 + 2);
		bytes rep = smb1_reply(0x2E, mid1(pdu), rw.status, true, {{words, bytes()}});
		put16(rep, 32 + 1 + 24, rw.bcc);
		rep.resize(rep.size() + rw.data_len, 0x5A);
		if (rw.bcc < rw.data_len && rw.size < 0xFFFF)
			rep.resize(32 + 1 + 24 + 2 + rw.bcc);
		h.send_pdu(rep);
		h.wait(req);
		uint32_t received = 0;
		uint8_t *buf = nullptr;
		NTSTATUS st = smb1cli_readx_recv(req, &received, &buf);
		EXPECT_EQ(NT_STATUS_V(st), rw.want);
		EXPECT_EQ(received, rw.got);
	}

	// A 100-byte write ignores the high word of the count.
	uint8_t data[100] = {};
	kloop_req *w = smb1cli_writex_send(h.mem, h.ev, h.conn, 0, 1, nullptr, nullptr, 3, 0, data, 0, 100);
	pdu = h.read_pdu();
	EXPECT_EQ(le16(pdu.data() + 33 + 22), 64);
	bytes words(12, 0);
	words[0] = 0xFF;
	put16(words, 4, 100);
	put16(words, 8, 0xFFFF);
	h.send_pdu(smb1_reply(0x2F, mid1(pdu), 0, true, {{words, bytes()}}));
	h.wait(w);
	uint32_t written = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(smb1cli_writex_recv(w, &written, nullptr)));
	EXPECT_EQ(written, 100u);

	// Three echoes: done after the third matching reply.
	uint8_t ping[4] = {'p', 'i', 'n', 'g'};
	kloop_req *e = smb1cli_echo_send(h.mem, h.ev, h.conn, 0, 3, data_blob_const(ping, 4));
	pdu = h.read_pdu();
	for (int i = 0; i < 3; i++) {
		EXPECT_TRUE(kloop_req_is_in_progress(e));
		h.send_pdu(smb1_reply(0x2B, mid1(pdu), 0, true, {{bytes(2), bytes(ping, ping + 4)}}));
		h.spin();
	}
	h.wait(e);
	EXPECT_TRUE(NT_STATUS_IS_OK(smb1cli_echo_recv(e)));

	h.conn->smb1.capabilities &= ~0x8u;
	kloop_req *far = smb1cli_readx_send(h.mem, h.ev, h.conn, 0, 1, nullptr, nullptr, 3, uint64_t(1) << 32, 10);
	h.wait(far);
	uint32_t received;
	uint8_t *buf;
	EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_readx_recv(far, &received, &buf), NT_STATUS_INVALID_PARAMETER_MIX));
}

// The SMB1 twin of the early reply: a server answers a large WRITE_ANDX
// after reading its head. The rest never follows, so the connection ends;
// the refusal reaches the caller, a claimed success does not pass.
TEST(Smb1HalfSent, AReplyToAWriteStillGoingOutEndsTheConnection)
{
	for (uint32_t status : {0xC0000022u, 0u}) {
		SCOPED_TRACE(status);
		Harness h;
		as_nt1(h);
		// A small send buffer, so that the write stops part way.
		int small = 4096;
		setsockopt(h.conn->sock_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
		bytes payload(60000, 'w');
		uint16_t vwv[14] = {0xFF};
		kloop_req *req = smb1cli_req_send(h.mem, h.ev, h.conn, 0x2F, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 14,
		                                  vwv, uint32_t(payload.size()), payload.data());
		ASSERT_TRUE(kloop_req_is_in_progress(req));
		for (int i = 0; i < 100 && !h.peer_readable(); i++)
			kloop_loop_once(h.ev);
		bytes head(64);
		for (size_t done = 0; done < head.size();) {
			ASSERT_TRUE(h.peer_readable(1000));
			ssize_t n = read(h.peer_fd, head.data() + done, head.size() - done);
			ASSERT_GT(n, 0);
			done += size_t(n);
		}
		bytes words = status != 0 ? bytes() : bytes(12, 0);
		if (!words.empty())
			words[0] = 0xFF; // no further AndX command
		h.send_pdu(smb1_reply(0x2F, mid1(bytes(head.begin() + 4, head.end())), status, true, {{words, {}}}));
		h.wait(req);
		NTSTATUS got = smb1cli_req_recv(req, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
		                                nullptr, nullptr, nullptr, nullptr, 0);
		EXPECT_EQ(NT_STATUS_V(got), status != 0 ? status : NT_STATUS_V(NT_STATUS_INVALID_NETWORK_RESPONSE));
		EXPECT_FALSE(smbXcli_conn_is_connected(h.conn));
	}
}

namespace {

// A chain of WRITE_ANDX (data bytes of payload), READ_ANDX and ECHO; the
// member at `timeout_member` ends by itself after timeout_ms.
struct smb1_chain {
	uint16_t write_vwv[14] = {};
	uint16_t read_vwv[12] = {};
	uint16_t echo_vwv[1] = {1};
	kloop_req *reqs[3] = {};
	ended_at ends[3];

	smb1_chain(Harness &h, const bytes &payload, int timeout_member = -1, uint32_t timeout_ms = 0)
	{
		auto t = [&](int i) { return i == timeout_member ? timeout_ms : 0; };
		struct iovec data = {const_cast<uint8_t *>(payload.data()), payload.size()};
		reqs[0] = smb1cli_req_create(h.mem, h.ev, h.conn, 0x2F, 0, 0, 0, 0, t(0), 0, nullptr, nullptr, 14,
		                             write_vwv, 1, &data);
		reqs[1] = smb1cli_req_create(h.mem, h.ev, h.conn, 0x2E, 0, 0, 0, 0, t(1), 0, nullptr, nullptr, 12,
		                             read_vwv, 0, nullptr);
		reqs[2] = smb1cli_req_create(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, t(2), 0, nullptr, nullptr, 1,
		                             echo_vwv, 0, nullptr);
		for (int i = 0; i < 3; i++)
			kloop_req_set_callback(reqs[i], note_end, &ends[i]);
	}
	// The chain's reply: the three members answered with success.
	bytes reply(uint16_t mid) const
	{
		auto w = [](size_t n) { return bytes(2 * n, 0); };
		bytes b = smb1_reply(0x2F, mid, 0, true, {{w(6), bytes()}, {w(12), bytes(4)}, {w(1), bytes(2)}});
		b[32 + 1 + 12 + 2 + 1] = 0x2B; // the READ_ANDX block names ECHO next
		return b;
	}
};

NTSTATUS smb1_status(kloop_req *req)
{
	return smb1cli_req_recv(req, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	                        nullptr, nullptr, 0);
}

// Everything the client writes until it has nothing more queued or the
// stream ends; eof tells which.
bytes drain1(Harness &h, bool *eof)
{
	bytes wire;
	*eof = false;
	for (int idle = 0; idle < 1000;) {
		uint8_t buf[65536];
		ssize_t got = recv(h.peer_fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (got > 0) {
			wire.insert(wire.end(), buf, buf + got);
			idle = 0;
			continue;
		}
		if (got == 0) {
			*eof = true;
			break;
		}
		if (kloop_queue_length(h.conn->outgoing) == 0 && !h.peer_readable(50))
			break;
		kloop_loop_once(h.ev);
		idle++;
	}
	return wire;
}

} // namespace

// An AndX chain is one PDU, written as its first member's write out of
// every member's words and bytes and answered by one reply to the first
// member's MID; only the first member is pending. A member that ends early
// (freed by its caller, or timed out and then freed as any finished
// request) takes the chain with it and every other member ends at once:
// still queued, the chain never goes out; half sent, the connection ends;
// and neither a later reply nor the end of the stream reaches a member
// that is gone. The connection then serves the next request.
TEST(Smb1Chain, AMemberThatEndsEarlyEndsTheChainAtOnce)
{
	enum where {
		sent,
		queued,
		half_sent
	};
	enum then {
		answers,
		closes,
		nothing
	};
	struct row {
		const char *name;
		where at;
		int member; // the one that ends
		bool times_out;
		then after;
		NTSTATUS others;
	};
	const row rows[] = {
	        {"a later member freed, then the server answers", sent, 1, false, answers, NT_STATUS_REQUEST_ABORTED},
	        {"a later member freed, then the server closes", sent, 1, false, closes, NT_STATUS_REQUEST_ABORTED},
	        {"the last member freed while the chain is queued", queued, 2, false, nothing,
	         NT_STATUS_REQUEST_ABORTED},
	        {"a later member freed while the chain is half sent", half_sent, 1, false, nothing,
	         NT_STATUS_CONNECTION_ABORTED},
	        {"a later member times out, then the server answers", sent, 2, true, answers,
	         NT_STATUS_REQUEST_ABORTED},
	        {"a later member times out while the chain is queued", queued, 1, true, nothing,
	         NT_STATUS_REQUEST_ABORTED},
	        {"the first member freed, then the server answers", sent, 0, false, answers, NT_STATUS_REQUEST_ABORTED},
	        {"the first member freed while the chain is half sent", half_sent, 0, false, nothing,
	         NT_STATUS_CONNECTION_ABORTED},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		Harness h;
		as_nt1(h);
		h.conn->smb1.max_xmit = 0xFFFF;
		if (r.at != sent) {
			// A small send buffer, so that a large PDU stops part way.
			int small = 4096;
			setsockopt(h.conn->sock_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
		}
		bytes big(60000, 'w');
		size_t before = 0; // what goes out ahead of the chain
		uint16_t ahead_vwv[14] = {0xFF};
		kloop_req *ahead = nullptr;
		if (r.at == queued) {
			ahead = smb1cli_req_send(h.mem, h.ev, h.conn, 0x2F, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 14,
			                         ahead_vwv, uint32_t(big.size()), big.data());
			before = 4 + 32 + 1 + 28 + 2 + big.size();
		}
		bytes small_payload(16, 's');
		smb1_chain c(h, r.at == half_sent ? big : small_payload, r.times_out ? r.member : -1, 50);
		ASSERT_TRUE(NT_STATUS_IS_OK(smb1cli_req_chain_submit(c.reqs, 3)));
		uint16_t mid = smb1cli_req_mid(c.reqs[0]);
		if (r.at == sent) {
			bytes pdu = h.read_pdu();
			EXPECT_EQ(mid1(pdu), mid);
		} else {
			ASSERT_TRUE(h.run_until([&] { return h.peer_readable(); }));
		}

		auto event = std::chrono::steady_clock::now();
		const int m = r.member;
		if (r.times_out) {
			ASSERT_TRUE(h.run_until([&] { return c.ends[m].ended; }, korvi::test::runaway_bound(1000).count()));
			EXPECT_EQ(smb1_status(c.reqs[m]), NT_STATUS_IO_TIMEOUT);
			event = c.ends[m].at;
		}
		hpool_free(c.reqs[m]);
		c.reqs[m] = nullptr;
		// Ended, not merely told to: only the callbacks wait for a turn.
		for (int i = 0; i < 3; i++) {
			if (i != m)
				EXPECT_FALSE(kloop_req_is_in_progress(c.reqs[i])) << "member " << i;
		}
		auto others_ended = [&] {
			for (int i = 0; i < 3; i++) {
				if (i != m && !c.ends[i].ended)
					return false;
			}
			return true;
		};
		EXPECT_TRUE(h.run_until(others_ended));
		double latest = 0;
		for (int i = 0; i < 3; i++) {
			if (i == m)
				continue;
			EXPECT_EQ(smb1_status(c.reqs[i]), r.others) << "member " << i;
			if (c.ends[i].ended)
				latest = std::max(latest, ms_between(event, c.ends[i].at));
		}
		EXPECT_LT(latest, double(korvi::test::runaway_bound(100).count()));
		printf("[   ENDS   ] %s: the others ended %.3f ms after\n", r.name, latest);

		bool eof = false;
		if (r.at == half_sent) {
			EXPECT_FALSE(smbXcli_conn_is_connected(h.conn));
			bytes rest = drain1(h, &eof);
			EXPECT_TRUE(eof);
			EXPECT_LT(rest.size(), big.size());
			continue;
		}
		EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
		if (r.at == queued) {
			// What goes out is the write ahead, and the chain never.
			bytes wire = drain1(h, &eof);
			EXPECT_EQ(wire.size(), before);
			EXPECT_FALSE(h.peer_readable(50)) << "the chain went out without its member";
			bytes words(12, 0);
			words[0] = 0xFF; // no further AndX command
			h.send_pdu(smb1_reply(0x2F, mid1(bytes(wire.begin() + 4, wire.end())), 0, true, {{words, {}}}));
			h.wait(ahead);
			EXPECT_TRUE(NT_STATUS_IS_OK(smb1_status(ahead)));
		}
		if (r.after == closes) {
			shutdown(h.peer_fd, SHUT_RDWR);
			h.run_until([&] { return !smbXcli_conn_is_connected(h.conn); }, 100);
			continue;
		}
		if (r.after == answers)
			h.send_pdu(c.reply(mid));
		// The next request is read past the chain's late reply and answered.
		uint16_t vwv[1] = {1};
		kloop_req *next = echo1(h, vwv);
		bytes pdu = h.read_pdu();
		h.send_pdu(smb1_reply(0x2B, mid1(pdu), 0, true, {{bytes(2), bytes(4)}}));
		h.wait(next);
		EXPECT_TRUE(NT_STATUS_IS_OK(smb1_status(next)));
		EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
	}
}

// A reply to a request of which nothing is on the wire yet (queued behind
// a large WRITE_ANDX) is as wrong as one to a request half sent: the
// connection ends, a refusal reaches the caller, a claimed success does
// not, and the request never goes out. The same for a queued chain, whose
// members all take the one reply.
TEST(Smb1HalfSent, AReplyToARequestNotYetSentEndsTheConnection)
{
	for (bool chain : {false, true}) {
		for (uint32_t status : {0xC0000022u, 0u}) {
			SCOPED_TRACE(testing::Message() << (chain ? "chain" : "echo") << ", status " << status);
			Harness h;
			as_nt1(h);
			h.conn->smb1.max_xmit = 0xFFFF;
			int small = 4096;
			setsockopt(h.conn->sock_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
			bytes big(60000, 'w');
			uint16_t ahead_vwv[14] = {0xFF};
			kloop_req *ahead = smb1cli_req_send(h.mem, h.ev, h.conn, 0x2F, 0, 0, 0, 0, 0, 0, nullptr, nullptr,
			                                    14, ahead_vwv, uint32_t(big.size()), big.data());
			bytes payload(16, 's');
			smb1_chain c(h, payload);
			uint16_t vwv[1] = {1};
			kloop_req *echo = nullptr;
			if (chain) {
				ASSERT_TRUE(NT_STATUS_IS_OK(smb1cli_req_chain_submit(c.reqs, 3)));
			} else {
				echo = echo1(h, vwv);
			}
			uint16_t mid = smb1cli_req_mid(chain ? c.reqs[0] : echo);
			ASSERT_TRUE(h.run_until([&] { return h.peer_readable(); }));
			bytes out = chain ? c.reply(mid) : smb1_reply(0x2B, mid, 0, true, {{bytes(2), bytes(4)}});
			if (status != 0)
				out = smb1_reply(chain ? 0x2F : 0x2B, mid, status, true, {{bytes(), bytes()}});
			h.send_pdu(out);
			std::vector<kloop_req *> answered;
			if (chain)
				answered.assign(c.reqs, c.reqs + (status != 0 ? 1 : 3));
			else
				answered.push_back(echo);
			for (kloop_req *req : answered) {
				h.wait(req);
				EXPECT_EQ(NT_STATUS_V(smb1_status(req)),
				          status != 0 ? status : NT_STATUS_V(NT_STATUS_INVALID_NETWORK_RESPONSE));
			}
			EXPECT_FALSE(smbXcli_conn_is_connected(h.conn));
			if (!h.run_until([&] { return !kloop_req_is_in_progress(ahead); })) {
				ADD_FAILURE() << "the write ahead goes on";
				continue;
			}
			EXPECT_EQ(smb1_status(ahead), NT_STATUS_CONNECTION_ABORTED);
			bool eof = false;
			bytes wire = drain1(h, &eof);
			EXPECT_TRUE(eof);
			EXPECT_LT(wire.size(), 4 + 32 + 1 + 28 + 2 + big.size()) << "more than the write ahead went out";
		}
	}
}

// The chain is one request to the server: cancelling a later member sends
// the cancel for the chain's MID, and the server's one answer ends every
// member.
TEST(Smb1Chain, CancellingALaterMemberCancelsTheChain)
{
	Harness h;
	as_nt1(h);
	h.conn->smb1.max_xmit = 0xFFFF;
	bytes payload(16, 's');
	smb1_chain c(h, payload);
	ASSERT_TRUE(NT_STATUS_IS_OK(smb1cli_req_chain_submit(c.reqs, 3)));
	bytes pdu = h.read_pdu();
	uint16_t mid = mid1(pdu);
	EXPECT_TRUE(kloop_req_cancel(c.reqs[2]));
	bytes cancel = h.read_pdu();
	EXPECT_EQ(cancel[HDR_COM], 0xA4);
	EXPECT_EQ(mid1(cancel), mid);
	h.send_pdu(smb1_reply(0x2F, mid, 0xC0000120, true, {{bytes(), bytes()}}));
	ASSERT_TRUE(h.run_until([&] { return c.ends[0].ended && c.ends[1].ended && c.ends[2].ended; }));
	EXPECT_EQ(smb1_status(c.reqs[0]), NT_STATUS_CANCELLED);
	EXPECT_EQ(smb1_status(c.reqs[1]), NT_STATUS_REQUEST_ABORTED);
	EXPECT_EQ(smb1_status(c.reqs[2]), NT_STATUS_REQUEST_ABORTED);
	EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
}

// A second negotiate while the first waits would reset the protocol and
// the dispatcher under it: it is refused before anything is sent, and the
// first one is answered as if alone.
TEST(Smb1Negotiate, ASecondNegotiateInFlightIsRefusedUnsent)
{
	Harness h;
	kloop_req *first = smbXcli_negprot_send(h.mem, h.ev, h.conn, 0, PROTOCOL_NT1, PROTOCOL_NT1);
	ASSERT_NE(first, nullptr);
	bytes sent = h.read_pdu();
	ASSERT_EQ(sent[4], 0x72);
	kloop_req *second = smbXcli_negprot_send(h.mem, h.ev, h.conn, 0, PROTOCOL_NT1, PROTOCOL_NT1);
	ASSERT_NE(second, nullptr);
	h.wait(second);
	EXPECT_TRUE(NT_STATUS_EQUAL(smbXcli_negprot_recv(second), NT_STATUS_INVALID_DEVICE_STATE));
	EXPECT_FALSE(h.peer_readable(50));
	EXPECT_TRUE(kloop_req_is_in_progress(first));

	bytes words(34, 0);
	words[2] = 0x03;        // dialect 0 (the only one offered); user security, encrypted passwords
	put16(words, 3, 1);     // max mux
	put32(words, 7, 16644); // max transmit
	words[33] = 8;          // challenge length
	h.send_pdu(smb1_reply(0x72, mid1(sent), 0, true, {{words, bytes(8)}}));
	h.wait(first);
	EXPECT_TRUE(NT_STATUS_IS_OK(smbXcli_negprot_recv(first)));
	EXPECT_EQ(h.conn->protocol, PROTOCOL_NT1);
	hpool_free(first);
	hpool_free(second);
}

// The parser and the dispatchers read the frame's length from the buffer
// and bound it by the chunk's size: a buffer too short for either, or none,
// is refused before a byte past it is read.
TEST(Smb1Chain, BuffersShorterThanTheirFrameAreRefused)
{
	Harness h;
	as_nt1(h);
	HPOOL_CTX *mem = h.mem;
	struct row {
		const char *name;
		bytes b;
	} rows[] = {
	        {"none", {}},
	        {"two bytes", {0, 0}},
	        {"header only, announcing more", {0, 0, 0, 40}},
	        {"header and part of what it announces", {0, 0, 0, 40, 0xFF, 'S', 'M', 'B'}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		uint8_t *buf = r.b.empty() ? nullptr : static_cast<uint8_t *>(hpool_memdup(mem, r.b.data(), r.b.size()));
		struct iovec *iov = nullptr;
		int n = 0;
		EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_inbuf_parse_chain(buf, mem, &iov, &n), NT_STATUS_INVALID_NETWORK_RESPONSE));
		EXPECT_TRUE(NT_STATUS_EQUAL(smb1cli_conn_dispatch_incoming(h.conn, mem, buf), NT_STATUS_INVALID_NETWORK_RESPONSE));
		EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_conn_dispatch_reply(h.conn, mem, buf), NT_STATUS_INVALID_NETWORK_RESPONSE));
		hpool_free(buf);
	}
}

// Requests may outlive their connection: freeing the connection first
// leaves them nothing of it to reach, whether they are then freed (the
// test message's cleanup) or cancelled.
TEST(SmbConn, RequestsThatOutliveTheirConnection)
{
	{
		Harness h;
		kloop_req *msg = smbXcli_conn_korvi_suicide_send(h.mem, h.ev, h.conn, 3);
		ASSERT_NE(msg, nullptr);
		hpool_free(h.conn);
		hpool_free(msg);
	}
	{
		Harness h;
		as_nt1(h);
		uint16_t vwv[1] = {1};
		kloop_req *echo = echo1(h, vwv);
		ASSERT_NE(echo, nullptr);
		h.read_pdu();
		hpool_free(h.conn);
		EXPECT_FALSE(kloop_req_cancel(echo));
		hpool_free(echo);
	}
}

// A caller may free the tree connection and the session a request was made
// on while it waits: its cancel takes their ids from the request's own
// header, and its reply, which no session key checks in SMB1, ends it as
// usual.
TEST(Smb1Requests, ARequestOutlivesItsTreeConnectionAndSession)
{
	Harness h;
	as_nt1(h);
	smbXcli_session *s = smbXcli_session_create(h.mem, h.conn);
	smb1cli_session_set_id(s, 0x66);
	smbXcli_tcon *t = smbXcli_tcon_create(h.mem);
	smb1cli_tcon_set_id(t, 0x77);
	uint16_t vwv[1] = {};
	kloop_req *req =
	        smb1cli_req_send(h.mem, h.ev, h.conn, 0x2B, 0, 0, 0, 0, 0, 0, t, s, 1, vwv, 0, nullptr);
	bytes pdu = h.read_pdu();
	hpool_free(t);
	ASSERT_TRUE(kloop_req_cancel(req));
	bytes cancel = h.read_pdu();
	EXPECT_EQ(cancel[HDR_COM], 0xA4);
	EXPECT_EQ(mid1(cancel), mid1(pdu));
	EXPECT_EQ(le16(cancel.data() + HDR_TID), 0x77);
	EXPECT_EQ(le16(cancel.data() + HDR_UID), 0x66);
	hpool_free(s);
	h.send_pdu(smb1_reply(0x2B, mid1(pdu), 0xC000035C, true, {{bytes(), bytes()}}));
	h.wait(req);
	EXPECT_EQ(smb1_status(req), NT_STATUS_NETWORK_SESSION_EXPIRED);
	EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
}
