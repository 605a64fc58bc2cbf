// The SMB2 request engine and reply dispatcher against a server played by
// the test on a socket pair: credits, compounds, interim replies and
// cancel, breaks and late replies, the signing and encryption verdicts.

#include "smb/harness.h"

#include <korvi/debug.h>
#include <korvi/smb2cli.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "common/alloc_fail.h"
#include "common/split_feed.h"
#include "common/time_limits.h"
#include "hpool/hpool_internal.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

using namespace korvi::smb;
using namespace korvi::smb::test;

namespace {

const uint8_t session_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

bytes derive(const char *label, size_t llen, const char *ctx, size_t clen)
{
	bytes out(16);
	smb2_key_derivation(session_key, 16, reinterpret_cast<const uint8_t *>(label), llen,
	                    reinterpret_cast<const uint8_t *>(ctx), clen, out.data());
	return out;
}

bytes signing_key_30()
{
	return derive("SMB2AESCMAC", 12, "SmbSign", 8);
}
bytes c2s_key_30()
{
	return derive("SMB2AESCCM", 11, "ServerIn ", 10);
}
bytes s2c_key_30()
{
	return derive("SMB2AESCCM", 11, "ServerOut", 10);
}

DATA_BLOB blob(bytes &b)
{
	return data_blob_const(b.data(), b.size());
}

// A session keyed at 3.0 whose final setup reply the test signed.
smbXcli_session *keyed_session(Harness &h, uint64_t sid, uint16_t flags)
{
	smbXcli_session *s = smbXcli_session_create(h.mem, h.conn);
	smb2cli_session_set_id_and_flags(s, sid, flags);
	smb2_reply r;
	r.opcode = SMB2_OP_SESSSETUP;
	r.sid = sid;
	r.body = body_of(9, 8);
	bytes pdu = smb2_build(r);
	bytes sk = signing_key_30();
	sign(pdu, blob(sk), PROTOCOL_SMB3_00);
	struct iovec iov[3] = {{pdu.data(), 64}, {pdu.data() + 64, 8}, {pdu.data() + 72, 0}};
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_session_set_session_key(s, data_blob_const(session_key, 16), iov)));
	return s;
}

// Decrypts a transform PDU sent by the client in place; returns the plain part.
bytes decrypt_request(const bytes &pdu, uint16_t cipher)
{
	bytes copy = pdu;
	bytes key = c2s_key_30();
	struct iovec iov[2] = {{copy.data(), 52}, {copy.data() + 52, copy.size() - 52}};
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2_signing_decrypt_pdu(blob(key), cipher, iov, 2)));
	return bytes(copy.begin() + 52, copy.end());
}

bytes encrypt_reply(const bytes &plain, uint64_t sid, uint16_t cipher, uint64_t nonce)
{
	bytes out(52 + plain.size(), 0);
	out[0] = 0xFD;
	out[1] = 'S';
	out[2] = 'M';
	out[3] = 'B';
	put64(out, 20, nonce);
	put64(out, 44, sid);
	memcpy(out.data() + 52, plain.data(), plain.size());
	bytes key = s2c_key_30();
	struct iovec iov[2] = {{out.data(), 52}, {out.data() + 52, plain.size()}};
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2_signing_encrypt_pdu(blob(key), cipher, iov, 2)));
	return out;
}

kloop_req *raw_send(Harness &h, uint16_t opcode, const uint8_t *body, uint16_t body_len, uint32_t max_dyn,
                    smbXcli_session *s = nullptr, smbXcli_tcon *t = nullptr)
{
	return smb2cli_req_send(h.mem, h.ev, h.conn, opcode, 0, 0, 0, t, s, body, body_len, nullptr, 0, max_dyn);
}

NTSTATUS raw_recv(kloop_req *req)
{
	return smb2cli_req_recv(req, nullptr, nullptr, nullptr, 0);
}

const uint8_t echo_body[4] = {4, 0, 0, 0};

// A C caller may pass any int where the enumeration stands; in C++ the
// value is undefined once loaded as the enumeration, so the sanitizer's
// check of that load is off here, where the test means it.
#if defined(__clang__)
__attribute__((no_sanitize("enum")))
#endif
struct smbXcli_conn *create_with_raw_setting(HPOOL_CTX *mem, int fd, int raw)
{
	enum smb_signing_setting setting;
	memcpy(&setting, &raw, sizeof(setting));
	return smbXcli_conn_create(mem, fd, "peer", setting, 0, nullptr, 0);
}

} // namespace

// A signing setting that names none of the settings makes a connection
// that does not sign, as SMB_SIGNING_OFF does.
TEST(SmbConn, SigningSettingThatNamesNoneMeansOff)
{
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	HPOOL_CTX *mem = hpool_new(nullptr);
	for (int raw : {4, 7, -3, INT32_MIN}) {
		SCOPED_TRACE(raw);
		int fd = dup(fds[0]);
		struct smbXcli_conn *conn = create_with_raw_setting(mem, fd, raw);
		ASSERT_NE(conn, nullptr);
		EXPECT_FALSE(conn->allow_signing);
		EXPECT_FALSE(conn->desire_signing);
		EXPECT_FALSE(smbXcli_conn_signing_mandatory(conn));
		EXPECT_EQ(conn->smb2.client.security_mode, SMB2_NEGOTIATE_SIGNING_ENABLED);
		hpool_free(conn);
	}
	struct smbXcli_conn *conn = smbXcli_conn_create(mem, fds[0], "peer", SMB_SIGNING_REQUIRED, 0, nullptr, 0);
	ASSERT_NE(conn, nullptr);
	EXPECT_TRUE(smbXcli_conn_signing_mandatory(conn));
	hpool_free(mem);
	close(fds[1]);
}

TEST(Smb2Credits, ChargeAndRequestTable)
{
	struct row {
		bool large_mtu;
		uint16_t max_credits;
		uint16_t credits;
		uint32_t max_dyn;
		uint16_t min_charge;
		uint16_t want_charge;
		uint16_t want_request;
	} rows[] = {
	        {true, 0, 1, 65536, 0, 1, 0}, {true, 0, 4, 65537, 0, 2, 0},  {true, 0, 4, 0, 0, 1, 0},
	        {true, 0, 4, 1, 3, 3, 0},     {false, 0, 4, 65537, 0, 1, 0}, {true, 8192, 1, 1, 0, 1, 8192},
	        {true, 5, 5, 1, 0, 1, 1},     {true, 2, 5, 1, 0, 1, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message()
		             << "max_dyn " << r.max_dyn << " max " << r.max_credits << " cur " << r.credits);
		Harness h;
		h.as_smb2(PROTOCOL_SMB2_10, r.large_mtu ? SMB2_CAP_LARGE_MTU : 0);
		h.conn->smb2.max_credits = r.max_credits;
		h.conn->smb2.cur_credits = r.credits;
		h.conn->smb2.mid = 7;
		kloop_req *req = smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_READ, 0, 0, 0, nullptr, nullptr,
		                                    echo_body, 4, nullptr, 0, r.max_dyn);
		smb2cli_req_set_credit_charge(req, r.min_charge);
		ASSERT_TRUE(NT_STATUS_IS_OK(smb2cli_req_compound_submit(&req, 1)));
		bytes pdu = h.read_pdu();
		EXPECT_EQ(mid_of(pdu), 7u);
		EXPECT_EQ(le16(pdu.data() + 6), r.large_mtu ? r.want_charge : 0);
		EXPECT_EQ(le16(pdu.data() + 14), r.want_request);
		EXPECT_EQ(h.conn->smb2.mid, 7u + r.want_charge);
		EXPECT_EQ(h.conn->smb2.cur_credits, r.credits - r.want_charge);
	}
}

TEST(Smb2Credits, NotEnoughCreditsAndReplyGrants)
{
	Harness h;
	h.as_smb2(PROTOCOL_SMB2_10, SMB2_CAP_LARGE_MTU);
	h.conn->smb2.cur_credits = 1;
	kloop_req *big = smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_READ, 0, 0, 0, nullptr, nullptr, echo_body, 4,
	                                    nullptr, 0, 65537);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_req_compound_submit(&big, 1), NT_STATUS_INTERNAL_ERROR));

	// Near 4 GiB the charge needs 65536 credits, more than a window holds:
	// refused like any request short of credits, not wrapped to a charge
	// of 0 that sends it and hands its message id out again.
	h.conn->smb2.cur_credits = UINT16_MAX;
	uint64_t next_mid = h.conn->smb2.mid;
	kloop_req *huge = smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_IOCTL, 0, 0, 0, nullptr, nullptr, echo_body,
	                                     4, nullptr, 0, UINT32_MAX);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_req_compound_submit(&huge, 1), NT_STATUS_INTERNAL_ERROR));
	EXPECT_EQ(h.conn->smb2.mid, next_mid);
	EXPECT_EQ(h.conn->smb2.cur_credits, UINT16_MAX);
	EXPECT_FALSE(h.peer_readable(0));
	hpool_free(huge);
	h.conn->smb2.cur_credits = 1;

	// A grant of 0 changes nothing; one that would pass 65535 ends the connection.
	kloop_req *req = raw_send(h, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
	bytes pdu = h.read_pdu();
	smb2_reply r;
	r.opcode = SMB2_OP_KEEPALIVE;
	r.mid = mid_of(pdu);
	r.credits = 0;
	r.body = body_of(4, 4);
	h.send_pdu(smb2_build(r));
	h.wait(req);
	EXPECT_TRUE(NT_STATUS_IS_OK(raw_recv(req)));
	EXPECT_EQ(h.conn->smb2.cur_credits, 0u);

	h.conn->smb2.cur_credits = 2;
	req = raw_send(h, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
	pdu = h.read_pdu();
	r.mid = mid_of(pdu);
	r.credits = 65535;
	h.send_pdu(smb2_build(r));
	// ... and says so at level 1, the only word a caller gets of the cause
	struct level_one {
		std::string text;
	} log;
	debug_parse_levels("1");
	debug_set_callback(&log, [](void *p, int level, const char *msg) {
		if (level <= 1)
			static_cast<level_one *>(p)->text += msg;
	});
	h.wait(req);
	debug_set_callback(nullptr, nullptr);
	debug_parse_levels("0");
	EXPECT_TRUE(NT_STATUS_EQUAL(raw_recv(req), NT_STATUS_INVALID_NETWORK_RESPONSE));
	EXPECT_FALSE(smbXcli_conn_is_connected(h.conn));
	EXPECT_NE(log.text.find("65535"), std::string::npos) << log.text;
	EXPECT_NE(log.text.find("credits"), std::string::npos) << log.text;
}

// A submit that fails after numbering its members (a later member short of
// credits, a compound past the 24-bit length, no memory for the pending set
// or the sealed copy) sends nothing and gives back the ids and credits it
// took: the next request goes out under the id the failed one had.
TEST(Smb2Credits, FailedSubmitGivesBackIdsAndCredits)
{
	struct expect_untouched {
		Harness &h;
		uint64_t mid;
		uint16_t credits;
		void check() const
		{
			EXPECT_EQ(h.conn->smb2.mid, mid);
			EXPECT_EQ(h.conn->smb2.cur_credits, credits);
			if (smbXcli_conn_is_connected(h.conn)) {
				EXPECT_EQ(h.conn->num_pending, 0u);
				EXPECT_FALSE(h.peer_readable(0));
			} else {
				// Out of memory for the read: the connection ended, silently.
				uint8_t b;
				EXPECT_EQ(read(h.peer_fd, &b, 1), 0);
			}
		}
	};
	{
		SCOPED_TRACE("second member short of credits");
		Harness h;
		h.as_smb2(PROTOCOL_SMB2_10, SMB2_CAP_LARGE_MTU);
		h.conn->smb2.cur_credits = 2;
		h.conn->smb2.mid = 9;
		kloop_req *reqs[2] = {
		        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_KEEPALIVE, 0, 0, 0, nullptr, nullptr, echo_body,
		                           4, nullptr, 0, 0),
		        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_READ, 0, 0, 0, nullptr, nullptr, echo_body, 4,
		                           nullptr, 0, 2 * 65536 + 1),
		};
		EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_req_compound_submit(reqs, 2), NT_STATUS_INTERNAL_ERROR));
		expect_untouched{h, 9, 2}.check();
		// The first member's id belongs to the next request now: cancelling
		// the failed one must not name it.
		EXPECT_FALSE(kloop_req_cancel(reqs[0]));
		EXPECT_FALSE(h.peer_readable(20));
		ASSERT_TRUE(NT_STATUS_IS_OK(smb2cli_req_compound_submit(&reqs[0], 1)));
		EXPECT_EQ(mid_of(h.read_pdu()), 9u);
		EXPECT_EQ(h.conn->smb2.cur_credits, 1u);
	}
	{
		SCOPED_TRACE("past the 24-bit length");
		Harness h;
		h.as_smb2(PROTOCOL_SMB2_10);
		h.conn->smb2.cur_credits = 3;
		h.conn->smb2.mid = 4;
		std::vector<uint8_t> big(0x1000000);
		uint8_t write_body[48] = {49};
		kloop_req *req = smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_WRITE, 0, 0, 0, nullptr, nullptr,
		                                    write_body, 48, big.data(), uint32_t(big.size()), 0);
		EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_req_compound_submit(&req, 1), NT_STATUS_INVALID_PARAMETER_MIX));
		expect_untouched{h, 4, 3}.check();
		hpool_free(req);
		EXPECT_EQ(h.conn->smb2.num_tombstones, 0u);
		raw_send(h, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
		EXPECT_EQ(mid_of(h.read_pdu()), 4u);
	}
	{
		SCOPED_TRACE("allocation failures in a sealed compound");
		bool done = false;
		for (long n = 1; n < 200 && !done; n++) {
			SCOPED_TRACE(testing::Message() << "allocation " << n);
			Harness h(SMB_SIGNING_DESIRED);
			h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION, SMB2_ENCRYPTION_AES128_CCM);
			h.conn->smb2.cur_credits = 5;
			h.conn->smb2.mid = 2;
			smbXcli_session *plain = keyed_session(h, 0x10, 0);
			smbXcli_session *sealed = keyed_session(h, 0x20, SMB2_SESSION_FLAG_ENCRYPT_DATA);
			kloop_req *reqs[2] = {
			        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, 0, 0, 0, nullptr, plain,
			                           echo_body, 4, nullptr, 0, 0),
			        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, 0, 0, 0, nullptr, sealed,
			                           echo_body, 4, nullptr, 0, 0),
			};
			korvi::hpool::test_fail_nth(n);
			NTSTATUS status = smb2cli_req_compound_submit(reqs, 2);
			bool fired = korvi::hpool::test_fail_fired();
			korvi::hpool::test_fail_nth(0);
			if (!fired) {
				ASSERT_TRUE(NT_STATUS_IS_OK(status));
				bytes pdu = decrypt_request(h.read_pdu(), SMB2_ENCRYPTION_AES128_CCM);
				EXPECT_EQ(mid_of(pdu), 2u);
				EXPECT_EQ(le64(pdu.data() + 72 + SMB2_HDR_MESSAGE_ID), 3u);
				done = true;
				continue;
			}
			if (NT_STATUS_IS_OK(status))
				continue; // the write itself fails later and ends the connection

			EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY)) << nt_errstr(status);
			expect_untouched{h, 2, 5}.check();
		}
		EXPECT_TRUE(done);
	}
}

TEST(Smb2Compound, PaddingAndNextCommand)
{
	Harness h;
	h.as_smb2(PROTOCOL_SMB2_10);
	h.conn->smb2.cur_credits = 10;
	uint8_t b24[24] = {24}, b9[9] = {9}, b16[16] = {16};
	kloop_req *reqs[3] = {
	        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_KEEPALIVE, 0, 0, 0, nullptr, nullptr, b24, 24, nullptr,
	                           0, 0),
	        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_KEEPALIVE, 0, 0, 0, nullptr, nullptr, b9, 9, nullptr, 0,
	                           0),
	        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_KEEPALIVE, 0, 0, 0, nullptr, nullptr, b16, 16, nullptr,
	                           0, 0),
	};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2cli_req_compound_submit(reqs, 3)));
	bytes pdu = h.read_pdu();
	ASSERT_EQ(pdu.size(), 88u + 80 + 80);
	EXPECT_EQ(le32(pdu.data() + 20), 88u);
	EXPECT_EQ(le32(pdu.data() + 88 + 20), 80u);
	EXPECT_EQ(le32(pdu.data() + 168 + 20), 0u);
	for (size_t i = 88 + 73; i < 168; i++)
		EXPECT_EQ(pdu[i], 0) << i;

	std::vector<bytes> parts;
	for (size_t ofs : {size_t(0), size_t(88), size_t(168)}) {
		smb2_reply r;
		r.opcode = SMB2_OP_KEEPALIVE;
		r.mid = le64(pdu.data() + ofs + 24);
		r.body = body_of(4, 4);
		parts.push_back(smb2_build(r));
	}
	h.send_pdu(compound(parts));
	for (kloop_req *r : reqs) {
		h.wait(r);
		EXPECT_TRUE(NT_STATUS_IS_OK(raw_recv(r)));
	}
	EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
}

TEST(Smb2Interim, CancelCarriesAsyncIdAndTakesNoCredit)
{
	Harness h;
	h.as_smb2(PROTOCOL_SMB2_10);
	h.conn->smb2.cur_credits = 3;
	kloop_req *req = raw_send(h, SMB2_OP_NOTIFY, echo_body, 4, 0);
	smb2cli_req_set_notify_async(req);
	bytes pdu = h.read_pdu();
	uint64_t mid = mid_of(pdu);

	smb2_reply interim;
	interim.opcode = SMB2_OP_NOTIFY;
	interim.mid = mid;
	interim.status = 0x00000103;
	interim.flags = SMB2_HDR_FLAG_REDIRECT | SMB2_HDR_FLAG_ASYNC;
	interim.async_id = 0x1234;
	interim.credits = 2;
	interim.body = body_of(9, 8);
	h.send_pdu(smb2_build(interim));
	h.spin();
	EXPECT_TRUE(kloop_req_is_in_progress(req));
	EXPECT_TRUE(NT_STATUS_EQUAL(raw_recv(req), NT_STATUS_PENDING));
	uint16_t credits = h.conn->smb2.cur_credits;
	uint64_t next_mid = h.conn->smb2.mid;

	ASSERT_TRUE(kloop_req_cancel(req));
	bytes cancel = h.read_pdu();
	EXPECT_EQ(opcode_of(cancel), SMB2_OP_CANCEL);
	EXPECT_EQ(le32(cancel.data() + 16) & SMB2_HDR_FLAG_ASYNC, SMB2_HDR_FLAG_ASYNC);
	EXPECT_EQ(mid_of(cancel), 0u);
	EXPECT_EQ(le64(cancel.data() + 32), 0x1234u);
	EXPECT_EQ(h.conn->smb2.cur_credits, credits);
	EXPECT_EQ(h.conn->smb2.mid, next_mid);

	// A second interim reply for the same request is a protocol error, so
	// the final one finishes it.
	smb2_reply fin = interim;
	fin.status = 0xC0000120; // cancelled
	fin.body = body_of(9, 8);
	h.send_pdu(smb2_build(fin));
	h.wait(req);
	EXPECT_TRUE(NT_STATUS_EQUAL(raw_recv(req), NT_STATUS_CANCELLED));
}

namespace {

struct break_log {
	int calls = 0;
	uint16_t last_body_size = 0;
};

void on_break(void *private_data, smbXcli_conn *, const struct iovec *reply)
{
	auto *log = static_cast<break_log *>(private_data);
	log->calls++;
	log->last_body_size = le16(static_cast<const uint8_t *>(reply[1].iov_base));
}

} // namespace

TEST(Smb2Dispatch, SurvivesBreaksLateRepliesAndKeepalives)
{
	for (bool hook : {false, true}) {
		SCOPED_TRACE(hook ? "break hook" : "no hook");
		Harness h;
		h.as_smb2(PROTOCOL_SMB2_10);
		h.conn->smb2.cur_credits = 5;
		break_log log;
		if (hook)
			conn_set_break_hook(h.conn, on_break, &log);
		uint8_t read_body[48] = {49};
		kloop_req *freed = raw_send(h, SMB2_OP_READ, read_body, 48, 4096);
		bytes read_pdu = h.read_pdu();
		hpool_free(freed);

		kloop_req *echo = raw_send(h, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
		bytes echo_pdu = h.read_pdu();

		h.send_raw({0x85, 0, 0, 0});
		smb2_reply lease;
		lease.opcode = SMB2_OP_BREAK;
		lease.mid = UINT64_MAX;
		lease.credits = 0;
		lease.body = body_of(44, 44);
		h.send_pdu(smb2_build(lease));
		smb2_reply oplock = lease;
		oplock.body = body_of(24, 24);
		h.send_pdu(smb2_build(oplock));
		smb2_reply late;
		late.opcode = SMB2_OP_READ;
		late.mid = mid_of(read_pdu);
		late.body = body_of(17, 16);
		h.send_pdu(smb2_build(late));
		h.send_raw({0x85, 0, 0, 0});
		smb2_reply ok;
		ok.opcode = SMB2_OP_KEEPALIVE;
		ok.mid = mid_of(echo_pdu);
		ok.body = body_of(4, 4);
		h.send_pdu(smb2_build(ok));
		h.wait(echo);
		EXPECT_TRUE(NT_STATUS_IS_OK(raw_recv(echo)));
		EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
		EXPECT_EQ(h.conn->smb2.num_tombstones, 0u);
		if (hook) {
			EXPECT_EQ(log.calls, 2);
			EXPECT_EQ(log.last_body_size, 24);
		}

		// A reply that nobody asked for, and that no tombstone explains,
		// still ends the connection.
		kloop_req *again = raw_send(h, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
		h.read_pdu();
		ok.mid = 999;
		h.send_pdu(smb2_build(ok));
		h.wait(again);
		EXPECT_TRUE(NT_STATUS_EQUAL(raw_recv(again), NT_STATUS_INVALID_NETWORK_RESPONSE));
	}
}

TEST(Smb2Dispatch, DisconnectNotifiesOnlyOnError)
{
	Harness h;
	h.as_smb2(PROTOCOL_SMB2_10);
	h.conn->smb2.cur_credits = 5;
	kloop_req *a = raw_send(h, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
	kloop_req *b = raw_send(h, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
	h.read_pdu();
	h.read_pdu();
	EXPECT_TRUE(smbXcli_conn_has_async_calls(h.conn));
	hpool_free(a);
	EXPECT_EQ(h.conn->num_pending, 1u);
	smbXcli_conn_disconnect(h.conn, NT_STATUS_LOCAL_DISCONNECT);
	// The failure is deferred: nothing finished inside the call's callbacks,
	// but the request is over.
	EXPECT_FALSE(kloop_req_is_in_progress(b));
	EXPECT_TRUE(NT_STATUS_EQUAL(raw_recv(b), NT_STATUS_LOCAL_DISCONNECT));
	EXPECT_EQ(h.conn->num_pending, 0u);

	Harness h2;
	h2.as_smb2(PROTOCOL_SMB2_10);
	kloop_req *c = raw_send(h2, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
	h2.read_pdu();
	smbXcli_conn_disconnect(h2.conn, NT_STATUS_OK);
	EXPECT_TRUE(kloop_req_is_in_progress(c));
	EXPECT_EQ(h2.conn->num_pending, 0u);
	kloop_req *d = raw_send(h2, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
	h2.wait(d);
	EXPECT_TRUE(NT_STATUS_EQUAL(raw_recv(d), NT_STATUS_CONNECTION_DISCONNECTED));
}

TEST(Smb2Dispatch, SignedAndEncryptedVerdicts)
{
	enum sig_mode {
		good,
		none,
		bad,
		zero,
		echo_req
	};
	struct row {
		const char *name;
		bool encrypting;
		uint32_t status;
		sig_mode sig;
		bool encrypt_reply;
		bool list_status; // the caller lists the reply's status
		uint32_t want;
		bool survives;
	} rows[] = {
	        {"signed ok", false, 0, good, false, true, 0, true},
	        {"unsigned ok", false, 0, none, false, true, 0xC0000022, false},
	        {"bad signature", false, 0, bad, false, true, 0xC0000022, false},
	        {"session deleted unsigned", false, 0xC0000203, none, false, false, 0xC0000022, false},
	        {"session deleted signed", false, 0xC0000203, good, false, false, 0xC0000203, true},
	        {"closed zero signature, any reply", false, 0xC0000128, zero, false, false, 0xC0000128, true},
	        {"closed echoed signature, listed", false, 0xC0000128, echo_req, false, true, 0xC0000022, true},
	        {"closed bad signature", false, 0xC0000128, bad, false, false, 0xC0000022, false},
	        {"encrypted ok", true, 0, none, true, true, 0, true},
	        {"encrypting, plain ok", true, 0, good, false, true, 0xC0000022, false},
	        {"encrypting, plain invalid parameter", true, 0xC000000D, none, false, false, 0xC000000D, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		Harness h(SMB_SIGNING_DESIRED);
		h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION, SMB2_ENCRYPTION_AES128_CCM);
		h.conn->smb2.cur_credits = 5;
		const uint64_t sid = 0x55;
		smbXcli_session *s = keyed_session(h, sid, r.encrypting ? SMB2_SESSION_FLAG_ENCRYPT_DATA : 0);
		kloop_req *req = raw_send(h, SMB2_OP_FLUSH, echo_body, 4, 0, s);
		bytes pdu = h.read_pdu();
		if (r.encrypting) {
			ASSERT_EQ(pdu[0], 0xFD);
			pdu = decrypt_request(pdu, SMB2_ENCRYPTION_AES128_CCM);
			EXPECT_EQ(le32(pdu.data() + 16) & SMB2_HDR_FLAG_SIGNED, 0u);
		} else {
			EXPECT_NE(le32(pdu.data() + 16) & SMB2_HDR_FLAG_SIGNED, 0u);
		}
		smb2_reply rep;
		rep.opcode = SMB2_OP_FLUSH;
		rep.mid = mid_of(pdu);
		rep.sid = sid;
		rep.status = r.status;
		rep.body = r.status == 0 ? body_of(4, 4) : body_of(9, 8);
		bytes out = smb2_build(rep);
		bytes sk = signing_key_30();
		switch (r.sig) {
		case good:
			sign(out, blob(sk), PROTOCOL_SMB3_00);
			break;
		case none:
			break;
		case bad:
			sign(out, blob(sk), PROTOCOL_SMB3_00);
			out[50] ^= 1;
			break;
		case zero:
			put32(out, 16, le32(out.data() + 16) | SMB2_HDR_FLAG_SIGNED);
			break;
		case echo_req:
			put32(out, 16, le32(out.data() + 16) | SMB2_HDR_FLAG_SIGNED);
			memcpy(out.data() + 48, pdu.data() + 48, 16);
			break;
		}
		if (r.encrypt_reply)
			out = encrypt_reply(out, sid, SMB2_ENCRYPTION_AES128_CCM, 1);
		h.send_pdu(out);
		h.wait(req);
		NTSTATUS status;
		if (r.list_status) {
			const struct smb2cli_expected_reply expected[] = {{NT_STATUS(r.status), 0}};
			status = smb2cli_req_recv(req, nullptr, nullptr, expected, 1);
		} else {
			status = raw_recv(req);
		}
		EXPECT_EQ(NT_STATUS_V(status), r.want);
		EXPECT_EQ(smbXcli_conn_is_connected(h.conn), r.survives);
	}
}

TEST(Smb2Encryption, MixedCompoundIsSealedWithTheEncryptingSession)
{
	Harness h(SMB_SIGNING_DESIRED);
	h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION, SMB2_ENCRYPTION_AES128_CCM);
	h.conn->smb2.cur_credits = 5;
	smbXcli_session *plain = keyed_session(h, 0x10, 0);
	smbXcli_session *sealed = keyed_session(h, 0x20, SMB2_SESSION_FLAG_ENCRYPT_DATA);
	kloop_req *reqs[2] = {
	        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, 0, 0, 0, nullptr, plain, echo_body, 4, nullptr,
	                           0, 0),
	        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, 0, 0, 0, nullptr, sealed, echo_body, 4, nullptr,
	                           0, 0),
	};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2cli_req_compound_submit(reqs, 2)));
	bytes pdu = h.read_pdu();
	ASSERT_EQ(pdu[0], 0xFD);
	EXPECT_EQ(le64(pdu.data() + 44), 0x20u);
	EXPECT_NE(le64(pdu.data() + 20), 0u);
	bytes plainpdu = decrypt_request(pdu, SMB2_ENCRYPTION_AES128_CCM);
	ASSERT_EQ(plainpdu.size(), 72u + 68);
	EXPECT_EQ(le32(plainpdu.data() + 16) & SMB2_HDR_FLAG_SIGNED, 0u);
	EXPECT_EQ(le32(plainpdu.data() + 72 + 16) & SMB2_HDR_FLAG_SIGNED, 0u);
	EXPECT_EQ(le64(plainpdu.data() + 40), 0x10u);

	std::vector<bytes> parts;
	for (size_t ofs : {size_t(0), size_t(72)}) {
		smb2_reply r;
		r.opcode = SMB2_OP_FLUSH;
		r.mid = le64(plainpdu.data() + ofs + 24);
		r.sid = le64(plainpdu.data() + ofs + 40);
		r.body = body_of(4, 4);
		parts.push_back(smb2_build(r));
	}
	h.send_pdu(encrypt_reply(compound(parts), 0x20, SMB2_ENCRYPTION_AES128_CCM, 7));
	for (kloop_req *r : reqs) {
		h.wait(r);
		EXPECT_TRUE(NT_STATUS_IS_OK(raw_recv(r)));
	}
}

// Sealed replies (a compound for two sessions, then an echo) with a
// keepalive between them give the same results however the reads cut the
// stream: whole, cut at every offset (inside a transform header too),
// message by message, a byte at a time and at random cuts.
TEST(Smb2Encryption, SealedRepliesGiveTheSameResultsHoweverTheReadsFall)
{
	size_t total = 0;
	std::vector<size_t> sizes;
	auto run = [&](const korvi::test::split_plan *plan) {
		Harness h(SMB_SIGNING_DESIRED);
		h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION, SMB2_ENCRYPTION_AES128_CCM);
		h.conn->smb2.cur_credits = 5;
		smbXcli_session *plain = keyed_session(h, 0x10, 0);
		smbXcli_session *sealed = keyed_session(h, 0x20, SMB2_SESSION_FLAG_ENCRYPT_DATA);
		std::vector<kloop_req *> reqs = {
		        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, 0, 0, 0, nullptr, plain, echo_body, 4,
		                           nullptr, 0, 0),
		        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, 0, 0, 0, nullptr, sealed, echo_body, 4,
		                           nullptr, 0, 0),
		};
		EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_req_compound_submit(reqs.data(), 2)));
		bytes plainpdu = decrypt_request(h.read_pdu(), SMB2_ENCRYPTION_AES128_CCM);
		reqs.push_back(raw_send(h, SMB2_OP_KEEPALIVE, echo_body, 4, 0, sealed));
		bytes echo = decrypt_request(h.read_pdu(), SMB2_ENCRYPTION_AES128_CCM);
		std::vector<bytes> parts;
		for (size_t ofs : {size_t(0), size_t(72)}) {
			smb2_reply r;
			r.opcode = SMB2_OP_FLUSH;
			r.mid = le64(plainpdu.data() + ofs + 24);
			r.sid = le64(plainpdu.data() + ofs + 40);
			r.body = body_of(4, 4);
			parts.push_back(smb2_build(r));
		}
		smb2_reply ok;
		ok.opcode = SMB2_OP_KEEPALIVE;
		ok.mid = mid_of(echo);
		ok.sid = 0x20;
		ok.body = body_of(4, 4);
		std::vector<bytes> stream = {frame(encrypt_reply(compound(parts), 0x20, SMB2_ENCRYPTION_AES128_CCM, 7)),
		                             {0x85, 0, 0, 0},
		                             frame(encrypt_reply(smb2_build(ok), 0x20, SMB2_ENCRYPTION_AES128_CCM, 8))};
		bytes all;
		sizes.clear();
		for (const bytes &m : stream) {
			all.insert(all.end(), m.begin(), m.end());
			sizes.push_back(m.size());
		}
		total = all.size();
		auto done = [&] {
			for (kloop_req *r : reqs)
				if (kloop_req_is_in_progress(r))
					return false;
			return true;
		};
		korvi::test::split_plan whole{"whole", {}};
		EXPECT_TRUE(korvi::test::deliver(h.peer_fd, all, plan != nullptr ? *plan : whole, [&] {
			EXPECT_TRUE(korvi::test::drain_on_loop(h.ev, h.conn->sock_fd, done, 2000));
		}));
		EXPECT_TRUE(h.run_until(done, 2000));
		std::string verdict;
		for (kloop_req *r : reqs)
			verdict += std::string(nt_errstr(raw_recv(r))) + " ";
		return verdict + (smbXcli_conn_is_connected(h.conn) ? "connected" : "dropped");
	};
	const std::string whole = run(nullptr);
	ASSERT_EQ(whole, "NT_STATUS_OK NT_STATUS_OK NT_STATUS_OK connected");
	for (const auto &plan : korvi::test::split_plans(total, korvi::test::boundaries_of(sizes), 41)) {
		SCOPED_TRACE(plan.name);
		ASSERT_EQ(run(&plan), whole);
	}
}

TEST(Smb2Encryption, SealedWritesAreTheInPlaceBytesInALentBuffer)
{
	// The payload is sealed straight from the caller's buffer: the bytes on
	// the wire must be those of sealing a joined copy in place, the
	// caller's buffer stays as it was, and once a message is sent its
	// buffer serves the next one. Sealing waits for the message's turn to
	// go out, so the buffer is lent only from then.
	for (uint16_t cipher : {SMB2_ENCRYPTION_AES128_CCM, SMB2_ENCRYPTION_AES128_GCM}) {
		SCOPED_TRACE(testing::Message() << "cipher " << cipher);
		Harness h(SMB_SIGNING_DESIRED);
		h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION | SMB2_CAP_LARGE_MTU, cipher);
		h.conn->smb2.cur_credits = 20;
		smbXcli_session *s = keyed_session(h, 0x60, SMB2_SESSION_FLAG_ENCRYPT_DATA);
		uint8_t fixed[48] = {49};
		auto spares = [&h] {
			std::set<const uint8_t *> s;
			for (const uint8_t *b : h.conn->smb2.sealed_spare)
				if (b != nullptr)
					s.insert(b);
			return s;
		};
		// Odd sizes, longer and shorter than the first: the second reuses
		// the first's buffer, the third needs a larger one.
		for (size_t len : {size_t(65537), size_t(40001), size_t(100003)}) {
			bytes payload(len);
			for (size_t i = 0; i < len; i++)
				payload[i] = uint8_t(i * 7 + len);
			const bytes before = payload;
			kloop_req *req = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_WRITE, 0, 0, 0, nullptr, s, fixed,
			                                  sizeof(fixed), payload.data(), uint32_t(len), 0);
			ASSERT_TRUE(kloop_req_is_in_progress(req));
			EXPECT_EQ(kloop_req_data(req, struct smbXcli_req_state)->smb2.sealed, nullptr);
			const std::set<const uint8_t *> before_send = spares();
			bytes pdu = h.read_pdu();
			ASSERT_EQ(pdu.size(), 52 + 64 + sizeof(fixed) + len);
			EXPECT_EQ(payload, before);
			bytes plain = decrypt_request(pdu, cipher);
			ASSERT_EQ(plain.size(), 64 + sizeof(fixed) + len);
			EXPECT_EQ(memcmp(plain.data() + 64, fixed, sizeof(fixed)), 0);
			EXPECT_TRUE(bytes(plain.begin() + 64 + sizeof(fixed), plain.end()) == payload);
			// Sealing the joined plain text in place under the same
			// transform header gives the same message.
			bytes again(pdu.begin(), pdu.begin() + 52);
			memset(again.data() + 4, 0, 16);
			again.insert(again.end(), plain.begin(), plain.end());
			bytes key = c2s_key_30();
			struct iovec iov[2] = {{again.data(), 52}, {again.data() + 52, plain.size()}};
			ASSERT_TRUE(NT_STATUS_IS_OK(smb2_signing_encrypt_pdu(blob(key), cipher, iov, 2)));
			EXPECT_TRUE(again == pdu);
			// Sent: the buffer went back to the connection.
			for (int i = 0; i < 100 && kloop_req_data(req, struct smbXcli_req_state)->smb2.sealed != nullptr; i++)
				kloop_loop_once(h.ev);
			EXPECT_EQ(kloop_req_data(req, struct smbXcli_req_state)->smb2.sealed, nullptr);
			const std::set<const uint8_t *> after_send = spares();
			EXPECT_TRUE(std::any_of(after_send.begin(), after_send.end(), [len](const uint8_t *b) {
				return hpool_get_size(b) >= 64 + sizeof(fixed) + len;
			}));
			if (len < 65537) {
				EXPECT_EQ(after_send, before_send);
			}
			hpool_free(req);
		}
		// Spares a burst of requests left (as many as were in flight at
		// once): when the connection falls idle, the two largest stay.
		for (uint8_t *&b : h.conn->smb2.sealed_spare) {
			hpool_free(b);
			b = nullptr;
		}
		for (size_t i = 0; i < 5; i++)
			h.conn->smb2.sealed_spare[i] = static_cast<uint8_t *>(hpool_size(h.conn, 1000 * (i + 1)));
		kloop_req *req = raw_send(h, SMB2_OP_FLUSH, echo_body, 4, 0, s);
		h.read_pdu();
		hpool_free(req);
		std::vector<size_t> kept;
		for (uint8_t *b : h.conn->smb2.sealed_spare)
			if (b != nullptr)
				kept.push_back(hpool_get_size(b));
		std::sort(kept.begin(), kept.end());
		EXPECT_EQ(kept, (std::vector<size_t>{4000, 5000}));
	}
}

namespace {

// Reads want bytes from the peer's end while the client's loop runs (the
// socket holds far less than a large message), or what came before the
// stream ended or the client had nothing more to write.
bytes drain(Harness &h, size_t want)
{
	bytes wire;
	for (int idle = 0; wire.size() < want && idle < 1000;) {
		uint8_t buf[65536];
		ssize_t got = recv(h.peer_fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (got > 0) {
			wire.insert(wire.end(), buf, buf + got);
			idle = 0;
			continue;
		}
		if (got == 0 || (kloop_queue_length(h.conn->outgoing) == 0 && !h.peer_readable(50)))
			break; // the end of the stream, or nothing more to come
		kloop_loop_once(h.ev);
		idle++;
	}
	return wire;
}

} // namespace

// Messages queued behind one still going out are sealed when their turn
// comes, one after another in one lent buffer: after the caller has
// changed the session's key, each still goes out whole under the key it
// was submitted with. And when no buffer can
// be had at that turn, the request fails and the connection ends with
// nothing of the message on the wire, never a message half made.
TEST(Smb2Encryption, QueuedMessagesAreSealedAtTheirTurn)
{
	constexpr uint16_t cipher = SMB2_ENCRYPTION_AES128_GCM;
	uint8_t fixed[48] = {49};
	{
		Harness h(SMB_SIGNING_DESIRED);
		h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION | SMB2_CAP_LARGE_MTU, cipher);
		h.conn->smb2.cur_credits = 500;
		smbXcli_session *s = keyed_session(h, 0x60, SMB2_SESSION_FLAG_ENCRYPT_DATA);
		std::vector<bytes> payloads;
		for (size_t len : {size_t(8) << 20, size_t(5000), size_t(70001), size_t(1)})
			payloads.emplace_back(len, uint8_t(len));
		std::vector<kloop_req *> reqs;
		for (bytes &p : payloads)
			reqs.push_back(smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_WRITE, 0, 0, 0, nullptr, s, fixed,
			                                sizeof(fixed), p.data(), uint32_t(p.size()), 0));
		// The first is on its way and fills the socket; the others wait.
		for (int i = 0; i < 100 && !h.peer_readable(); i++)
			kloop_loop_once(h.ev);
		ASSERT_TRUE(h.peer_readable());
		EXPECT_EQ(kloop_req_data(reqs[1], struct smbXcli_req_state)->smb2.sealed, nullptr);
		DATA_BLOB &key = s->smb2->encryption_key;
		memset(key.data, 0xEE, key.length);
		size_t want = 0;
		for (const bytes &p : payloads)
			want += 4 + 52 + 64 + sizeof(fixed) + p.size();
		bytes wire = drain(h, want);
		ASSERT_EQ(wire.size(), want);
		std::string last_nonce;
		size_t at = 0;
		for (const bytes &p : payloads) {
			bytes pdu(wire.begin() + at + 4, wire.begin() + at + 4 + be24(wire.data() + at + 1));
			at += 4 + pdu.size();
			ASSERT_EQ(pdu.size(), 52 + 64 + sizeof(fixed) + p.size());
			std::string nonce(reinterpret_cast<const char *>(pdu.data() + 20), 16);
			EXPECT_NE(nonce, last_nonce);
			last_nonce = nonce;
			bytes plain = decrypt_request(pdu, cipher);
			EXPECT_TRUE(bytes(plain.begin() + 64 + sizeof(fixed), plain.end()) == p);
		}
		// One buffer, lent at each turn and given back after it, served
		// them all.
		const smbXcli_req_state *last = kloop_req_data(reqs.back(), struct smbXcli_req_state);
		for (int i = 0; i < 100 && last->smb2.sealed != nullptr; i++)
			kloop_loop_once(h.ev);
		int spares = 0;
		for (const uint8_t *b : h.conn->smb2.sealed_spare)
			spares += b != nullptr;
		EXPECT_EQ(spares, 1);
	}
	int failed = 0;
	for (long n = 1; n <= 8; n++) {
		SCOPED_TRACE(testing::Message() << "allocation " << n << " after the submit fails");
		Harness h(SMB_SIGNING_DESIRED);
		h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION | SMB2_CAP_LARGE_MTU, cipher);
		h.conn->smb2.cur_credits = 20;
		smbXcli_session *s = keyed_session(h, 0x60, SMB2_SESSION_FLAG_ENCRYPT_DATA);
		bytes payload(100000, 'p');
		kloop_req *req = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_WRITE, 0, 0, 0, nullptr, s, fixed,
		                                  sizeof(fixed), payload.data(), uint32_t(payload.size()), 0);
		ASSERT_TRUE(kloop_req_is_in_progress(req));
		korvi::hpool::test_fail_nth(n);
		for (int i = 0; i < 50 && kloop_req_is_in_progress(req) && !h.peer_readable(); i++)
			kloop_loop_once(h.ev);
		korvi::hpool::test_fail_nth(0);
		if (!kloop_req_is_in_progress(req)) {
			EXPECT_FALSE(NT_STATUS_IS_OK(raw_recv(req)));
			EXPECT_FALSE(smbXcli_conn_is_connected(h.conn));
			uint8_t b;
			EXPECT_EQ(read(h.peer_fd, &b, 1), 0) << "bytes of a message that was never made";
			failed++;
			continue;
		}
		bytes pdu = h.read_pdu();
		ASSERT_EQ(pdu.size(), 52 + 64 + sizeof(fixed) + payload.size());
		bytes plain = decrypt_request(pdu, cipher);
		EXPECT_TRUE(bytes(plain.begin() + 64 + sizeof(fixed), plain.end()) == payload);
	}
	EXPECT_GT(failed, 0) << "no failure reached the message's turn";
}

TEST(Smb2Encryption, CopyAndSourceNeverShareANonce)
{
	Harness h(SMB_SIGNING_DESIRED);
	h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION, SMB2_ENCRYPTION_AES128_CCM);
	h.conn->smb2.cur_credits = 20;
	smbXcli_session *src = keyed_session(h, 0x30, SMB2_SESSION_FLAG_ENCRYPT_DATA);
	smbXcli_session *copy = smbXcli_session_copy(h.mem, src);
	ASSERT_NE(copy, nullptr);
	std::vector<std::string> nonces;
	for (int i = 0; i < 6; i++) {
		raw_send(h, SMB2_OP_FLUSH, echo_body, 4, 0, i % 2 ? copy : src);
		bytes pdu = h.read_pdu();
		ASSERT_EQ(pdu[0], 0xFD);
		std::string n(reinterpret_cast<const char *>(pdu.data() + 20), 16);
		for (const auto &seen : nonces)
			EXPECT_NE(seen, n);
		nonces.push_back(n);
	}
	hpool_free(src);
	// The copy keeps the shared counters alive and goes on counting.
	raw_send(h, SMB2_OP_FLUSH, echo_body, 4, 0, copy);
	bytes pdu = h.read_pdu();
	EXPECT_EQ(le64(pdu.data() + 20), 7u);
}

namespace {

// Whether the client has taken every byte the peer wrote so far.
bool all_read(Harness &h)
{
	int queued = 0;
	return h.conn->sock_fd != -1 && ioctl(h.conn->sock_fd, SIOCINQ, &queued) == 0 && queued == 0;
}

} // namespace

// While a sealed message comes in, its bytes count for the silence of the
// connection's requests only where the transform names a session of ours:
// one that names another (or none) fails whole at the dispatcher and said
// nothing of the server until then. It used to count while it arrived.
TEST(Smb2SealedProgress, OnlyATransformOfOurSessionCountsWhileItComes)
{
	struct row {
		const char *name;
		uint64_t sid;
		bool counts;
	};
	for (const row &r : {row{"our session", 0x20, true}, row{"another session", 0x4242, false},
	                     row{"no session", 0, false}}) {
		SCOPED_TRACE(r.name);
		Harness h(SMB_SIGNING_DESIRED);
		h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION, SMB2_ENCRYPTION_AES128_CCM);
		h.conn->smb2.cur_credits = 5;
		smbXcli_session *sealed = keyed_session(h, 0x20, SMB2_SESSION_FLAG_ENCRYPT_DATA);
		kloop_req *req = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, 0, 0, 20000, nullptr, sealed,
		                                  echo_body, 4, nullptr, 0, 0);
		ASSERT_NE(req, nullptr);
		h.read_pdu();
		// The first 100 bytes of a 4 KiB sealed message.
		bytes head(4 + 100, 0);
		put_be24(head.data() + 1, 4096);
		memcpy(head.data() + 4, SMB2_TF_MAGIC, 4);
		put64(head, 4 + SMB2_TF_SESSION_ID, r.sid);
		h.send_raw(head);
		ASSERT_TRUE(h.run_until([&] { return all_read(h); }));
		EXPECT_EQ(h.conn->sealed_ms != 0, r.counts);
		hpool_free(req);
	}
}

// A sealed message that turns out to be no reply (a break) made progress
// while it came, and that progress stands after it is handled: the
// silence of the requests waiting is measured from its last bytes. Its
// time used to be dropped before dispatch, and a trickled break followed
// by the answer ended the request at its time-out.
TEST(Smb2SealedProgress, ASealedBreakKeepsTheProgressItMadeAfterItIsHandled)
{
	Harness h(SMB_SIGNING_DESIRED);
	h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION, SMB2_ENCRYPTION_AES128_CCM);
	h.conn->smb2.cur_credits = 5;
	break_log log;
	conn_set_break_hook(h.conn, on_break, &log);
	smbXcli_session *sealed = keyed_session(h, 0x20, SMB2_SESSION_FLAG_ENCRYPT_DATA);
	kloop_req *req = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, 0, 0, 20000, nullptr, sealed,
	                                  echo_body, 4, nullptr, 0, 0);
	ASSERT_NE(req, nullptr);
	h.read_pdu();
	smb2_reply brk;
	brk.opcode = SMB2_OP_BREAK;
	brk.mid = UINT64_MAX;
	brk.credits = 0;
	brk.sid = 0x20;
	brk.body = body_of(24, 24);
	bytes msg = frame(encrypt_reply(smb2_build(brk), 0x20, SMB2_ENCRYPTION_AES128_CCM, 3));
	h.send_raw(bytes(msg.begin(), msg.begin() + 80));
	ASSERT_TRUE(h.run_until([&] { return all_read(h); }));
	ASSERT_NE(h.conn->sealed_ms, 0);
	// The rest comes in a later millisecond than any progress so far.
	int64_t before = h.conn->progress_ms;
	while (monotonic_ms() <= std::max(before, h.conn->sealed_ms))
		;
	int64_t rest_at = monotonic_ms();
	h.send_raw(bytes(msg.begin() + 80, msg.end()));
	ASSERT_TRUE(h.run_until([&] { return log.calls == 1; }));
	EXPECT_GE(h.conn->progress_ms, rest_at);
	EXPECT_TRUE(kloop_req_is_in_progress(req));
	hpool_free(req);
}

TEST(Smb2Encryption, LowNonceCounterSkipsZeroAndTheLimitStopsSending)
{
	Harness h(SMB_SIGNING_DESIRED);
	h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION, SMB2_ENCRYPTION_AES128_CCM);
	h.conn->smb2.cur_credits = 20;
	smbXcli_session *s = keyed_session(h, 0x40, SMB2_SESSION_FLAG_ENCRYPT_DATA);
	EXPECT_EQ(s->smb2->nonce->high_limit, 0xFFFFFFu);
	s->smb2->nonce->low = UINT64_MAX;
	uint64_t random_part = s->smb2->nonce->random_part;
	raw_send(h, SMB2_OP_FLUSH, echo_body, 4, 0, s);
	bytes pdu = h.read_pdu();
	EXPECT_EQ(le64(pdu.data() + 20), 1u);
	// CCM uses 11 nonce bytes: three of the high part survive.
	EXPECT_EQ(le32(pdu.data() + 28) & 0xFFFFFF, uint32_t(random_part + 1) & 0xFFFFFF);

	s->smb2->nonce->low = UINT64_MAX;
	s->smb2->nonce->high = 0xFFFFFE;
	kloop_req *req = raw_send(h, SMB2_OP_FLUSH, echo_body, 4, 0, s);
	h.wait(req);
	EXPECT_TRUE(NT_STATUS_EQUAL(raw_recv(req), NT_STATUS_ENCRYPTION_FAILED));
	EXPECT_FALSE(h.peer_readable(50));
}

TEST(Smb2Split, MalformedCompounds)
{
	auto hdr = [](uint16_t body_size, uint32_t next, size_t total) {
		smb2_reply r;
		r.body = body_of(body_size, total - 64);
		bytes b = smb2_build(r);
		put32(b, 20, next);
		return b;
	};
	struct row {
		const char *name;
		bytes pdu;
		bool ok;
		int parts;
	} rows[] = {
	        {"plain", hdr(4, 0, 68), true, 1},
	        {"odd body size rounds down", hdr(9, 0, 72), true, 1},
	        {"three bytes", bytes{0xFE, 'S', 'M'}, false, 0},
	        {"header only",
	         [&] {
		         bytes b = hdr(4, 0, 68);
		         b.resize(65);
		         return b;
	         }(),
	         false, 0},
	        {"wrong magic",
	         [&] {
		         bytes b = hdr(4, 0, 68);
		         b[0] = 0xFF;
		         return b;
	         }(),
	         false, 0},
	        {"wrong header size",
	         [&] {
		         bytes b = hdr(4, 0, 68);
		         put16(b, 4, 63);
		         return b;
	         }(),
	         false, 0},
	        {"body size below 2", hdr(1, 0, 68), false, 0},
	        {"body beyond the response", hdr(40, 0, 68), false, 0},
	        {"next command too small", hdr(4, 65, 140), false, 0},
	        {"next command past the end", hdr(4, 200, 140), false, 0},
	        {"two responses", compound({hdr(4, 0, 68), hdr(4, 0, 68)}), true, 2},
	        {"unknown transform session",
	         [] {
		         bytes b(52 + 68, 0);
		         b[0] = 0xFD, b[1] = 'S', b[2] = 'M', b[3] = 'B';
		         put32(b, 36, 68);
		         put64(b, 44, 77);
		         return b;
	         }(),
	         false, 0},
	        {"short transform", bytes{0xFD, 'S', 'M', 'B', 0, 0}, false, 0},
	};
	Harness h;
	h.as_smb2(PROTOCOL_SMB3_00);
	for (row &r : rows) {
		SCOPED_TRACE(r.name);
		struct iovec *iov = nullptr;
		int n = 0;
		NTSTATUS status = smb2cli_inbuf_parse_compound(h.conn, r.pdu.data(), r.pdu.size(), h.mem, &iov, &n);
		if (!r.ok) {
			EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_INVALID_NETWORK_RESPONSE));
			continue;
		}
		ASSERT_TRUE(NT_STATUS_IS_OK(status));
		EXPECT_EQ(n, 4 * r.parts);
		EXPECT_EQ(iov[2].iov_len % 2, 0u);
		hpool_free(iov);
	}
}

TEST(Smb2Requests, SentIovAndFreedRequestLeavesPending)
{
	Harness h;
	h.as_smb2(PROTOCOL_SMB2_10);
	h.conn->smb2.cur_credits = 4;
	kloop_req *req = raw_send(h, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
	struct iovec sent[3];
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_req_get_sent_iov(req, sent), NT_STATUS_PENDING));
	EXPECT_NE(h.conn->read_smb_req, nullptr);
	h.read_pdu();
	hpool_free(req);
	EXPECT_EQ(h.conn->num_pending, 0u);
	EXPECT_EQ(h.conn->read_smb_req, nullptr);
	EXPECT_EQ(h.conn->smb2.num_tombstones, 1u);
}

TEST(Smb2Requests, SignedFlagWithoutKeyAndRevisionMismatch)
{
	Harness h;
	h.as_smb2(PROTOCOL_SMB3_00);
	smbXcli_session *s = smbXcli_session_create(h.mem, h.conn);
	kloop_req *req = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, SMB2_HDR_FLAG_SIGNED, 0, 0, nullptr, s,
	                                  echo_body, 4, nullptr, 0, 0);
	h.wait(req);
	EXPECT_TRUE(NT_STATUS_EQUAL(raw_recv(req), NT_STATUS_NO_USER_SESSION_KEY));

	h.conn->protocol = PROTOCOL_NT1;
	req = raw_send(h, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
	h.wait(req);
	EXPECT_TRUE(NT_STATUS_EQUAL(raw_recv(req), NT_STATUS_REVISION_MISMATCH));
}

TEST(Smb2Split, AllocationFailures)
{
	Harness h;
	h.as_smb2(PROTOCOL_SMB2_10);
	smb2_reply r;
	r.body = body_of(4, 4);
	bytes pdu = compound({smb2_build(r), smb2_build(r), smb2_build(r)});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		struct iovec *iov = nullptr;
		int n = 0;
		NTSTATUS status = smb2cli_inbuf_parse_compound(h.conn, pdu.data(), pdu.size(), mem, &iov, &n);
		if (!NT_STATUS_IS_OK(status)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY));
			return false;
		}
		EXPECT_EQ(n, 12);
		return true;
	});
}

// A server that answers a large WRITE after reading only its head, plain
// and on a sealed 3.1.1 session (keyed as at 3.0: the derivation is not
// what is tried here), with a refusal and with a claimed success. The rest
// of that WRITE will never be sent, so whatever the client wrote next
// would be read as WRITE data: the connection ends, the refusal reaches
// the caller, a success is not believed, and nothing follows the cut on
// the wire.
// A later member of a compound has no write of its own: the compound goes
// out as its first member's write, reading the member's header and body
// until it is whole. A member that ends before then (freed by its caller,
// or answered by a server that guessed its message id) must not leave that
// write reading what was freed: half sent, the connection ends and what
// the peer reads is the compound's head and then the end of the stream;
// still queued, the compound never goes out and the connection stays.
TEST(Smb2HalfSent, AMemberEndingBeforeItsCompoundHasGoneOutTakesTheCompoundWithIt)
{
	enum how {
		freed_half_sent,
		answered_half_sent,
		freed_queued
	};
	struct row {
		const char *name;
		how what;
		bool sealed;
	};
	const row rows[] = {
	        {"freed while its compound is half sent", freed_half_sent, false},
	        {"answered while its compound is half sent", answered_half_sent, false},
	        {"freed while its compound waits", freed_queued, false},
	        {"freed while its sealed compound waits", freed_queued, true},
	};
	constexpr size_t len = 8u << 20;
	constexpr uint16_t cipher = SMB2_ENCRYPTION_AES128_GCM;
	uint8_t fixed[48] = {49};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		const how row = r.what;
		Harness h(r.sealed ? SMB_SIGNING_DESIRED : SMB_SIGNING_DEFAULT);
		h.as_smb2(r.sealed ? PROTOCOL_SMB3_00 : PROTOCOL_SMB2_10, SMB2_CAP_ENCRYPTION | SMB2_CAP_LARGE_MTU,
		          cipher);
		h.conn->smb2.cur_credits = 500;
		smbXcli_session *s = r.sealed ? keyed_session(h, 0x70, SMB2_SESSION_FLAG_ENCRYPT_DATA) : nullptr;
		const size_t tf = r.sealed ? 52 : 0;
		bytes payload(len, 'w');
		size_t before = 0; // what goes out ahead of the compound
		if (row == freed_queued) {
			smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_WRITE, 0, 0, 0, nullptr, s, fixed, sizeof(fixed),
			                 payload.data(), uint32_t(len), 0);
			before = 4 + tf + 64 + sizeof(fixed) + len;
		}
		kloop_req *reqs[2] = {
		        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_WRITE, 0, 0, 0, nullptr, s, fixed,
		                           sizeof(fixed), payload.data(), uint32_t(len), 0),
		        smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, 0, 0, 0, nullptr, s, echo_body, 4,
		                           nullptr, 0, 0),
		};
		ASSERT_TRUE(NT_STATUS_IS_OK(smb2cli_req_compound_submit(reqs, 2)));
		for (int i = 0; i < 100 && !h.peer_readable(); i++)
			kloop_loop_once(h.ev);
		ASSERT_TRUE(h.peer_readable());
		if (row == answered_half_sent) {
			smb2_reply rep;
			rep.opcode = SMB2_OP_FLUSH;
			rep.mid =
			        le64(kloop_req_data(reqs[1], struct smbXcli_req_state)->smb2.hdr + SMB2_HDR_MESSAGE_ID);
			rep.body = body_of(4, 4);
			h.send_pdu(smb2_build(rep));
			h.wait(reqs[1]);
			EXPECT_EQ(raw_recv(reqs[1]), NT_STATUS_INVALID_NETWORK_RESPONSE);
		}
		hpool_free(reqs[1]);
		const size_t compound = 4 + tf + 64 + sizeof(fixed) + len + 4 + 64 + 4;
		bytes wire = drain(h, before + compound);
		if (row == freed_queued) {
			EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
			EXPECT_EQ(wire.size(), before);
			EXPECT_FALSE(h.peer_readable(100)) << "the compound went out without its member";
		} else {
			EXPECT_FALSE(smbXcli_conn_is_connected(h.conn));
			EXPECT_LT(wire.size(), compound);
			uint8_t b;
			EXPECT_EQ(read(h.peer_fd, &b, 1), 0);
		}
	}
}

namespace {

// A reply the peer sends to req: sealed under cipher (nonce 1) unless
// cipher is 0.
void send_reply(Harness &h, kloop_req *req, uint16_t opcode, uint64_t sid, uint32_t status, const bytes &body,
                uint16_t cipher)
{
	smb2_reply rep;
	rep.opcode = opcode;
	rep.mid = le64(kloop_req_data(req, struct smbXcli_req_state)->smb2.hdr + SMB2_HDR_MESSAGE_ID);
	rep.sid = sid;
	rep.status = status;
	rep.body = body;
	bytes out = smb2_build(rep);
	if (cipher != 0)
		out = encrypt_reply(out, sid, cipher, 1);
	h.send_pdu(out);
}

// A case of a reply that ends the connection: plain or sealed, a refusal
// or a claimed success, and what the caller gets.
struct sealed_reply_row {
	const char *name;
	bool sealed;
	uint32_t status;
	NTSTATUS want;
};

} // namespace

TEST(Smb2HalfSent, AReplyToAWriteStillGoingOutEndsTheConnection)
{
	const sealed_reply_row rows[] = {
	        {"plain, refused", false, 0xC0000022, NT_STATUS_ACCESS_DENIED},
	        {"plain, claims success", false, 0, NT_STATUS_INVALID_NETWORK_RESPONSE},
	        {"sealed, refused", true, 0xC0000022, NT_STATUS_ACCESS_DENIED},
	        {"sealed, claims success", true, 0, NT_STATUS_INVALID_NETWORK_RESPONSE},
	};
	constexpr uint16_t cipher = SMB2_ENCRYPTION_AES128_GCM;
	constexpr uint64_t sid = 0x70;
	constexpr size_t len = 8u << 20;
	for (const sealed_reply_row &r : rows) {
		SCOPED_TRACE(r.name);
		Harness h(r.sealed ? SMB_SIGNING_DESIRED : SMB_SIGNING_DEFAULT);
		h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION | SMB2_CAP_LARGE_MTU, cipher);
		h.conn->smb2.cur_credits = 500;
		smbXcli_session *s = r.sealed ? keyed_session(h, sid, SMB2_SESSION_FLAG_ENCRYPT_DATA) : nullptr;
		h.conn->protocol = h.conn->max_protocol = PROTOCOL_SMB3_11;
		bytes payload(len, 'w');
		uint8_t fixed[48] = {49};
		kloop_req *req = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_WRITE, 0, 0, 0, nullptr, s, fixed,
		                                  sizeof(fixed), payload.data(), uint32_t(len), 0);
		ASSERT_TRUE(kloop_req_is_in_progress(req));
		for (int i = 0; i < 100 && !h.peer_readable(); i++)
			kloop_loop_once(h.ev);
		// The head only: frame, transform header when sealed, SMB2 header
		// and the WRITE's fixed part.
		size_t head = 4 + (r.sealed ? 52 : 0) + 64 + sizeof(fixed);
		bytes got(head);
		for (size_t done = 0; done < head;) {
			ASSERT_TRUE(h.peer_readable(1000));
			ssize_t n = read(h.peer_fd, got.data() + done, head - done);
			ASSERT_GT(n, 0);
			done += size_t(n);
		}
		EXPECT_EQ(be24(got.data() + 1), (r.sealed ? 52 : 0) + 64 + sizeof(fixed) + len);
		bytes body = r.status == 0 ? body_of(0x11, 16) : body_of(9, 8);
		if (r.status == 0)
			put32(body, 4, uint32_t(len));
		send_reply(h, req, SMB2_OP_WRITE, sid, r.status, body, r.sealed ? cipher : 0);
		h.wait(req);
		EXPECT_EQ(raw_recv(req), r.want);
		EXPECT_FALSE(smbXcli_conn_is_connected(h.conn));
		// The next request fails at once instead of going out inside the
		// WRITE's data.
		kloop_req *next = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, 0, 0, 500, nullptr, s, echo_body,
		                                   4, nullptr, 0, 0);
		h.wait(next);
		EXPECT_FALSE(NT_STATUS_IS_OK(raw_recv(next)));
		// What the peer reads after the head is part of the WRITE, then the
		// end of the stream.
		size_t rest = 0;
		bool eof = false;
		std::vector<uint8_t> buf(1 << 16);
		while (!eof && h.peer_readable(200)) {
			ssize_t n = read(h.peer_fd, buf.data(), buf.size());
			if (n <= 0)
				eof = true;
			else
				rest += size_t(n);
		}
		EXPECT_TRUE(eof);
		EXPECT_LT(rest, len);
	}
}

// A compound waiting behind a large WRITE is dropped when one of its
// members ends (freed, or timed out and then freed as any finished
// request): it never goes out, so no reply will come for the other
// members either. They end at once, and the connection goes on.
TEST(Smb2Compound, AQueuedMemberThatEndsEndsTheOthersAtOnce)
{
	struct row {
		const char *name;
		int member;
		bool times_out;
		bool sealed;
	};
	const row rows[] = {
	        {"the first member freed", 0, false, false},
	        {"a later member freed", 2, false, false},
	        {"a later member times out", 1, true, false},
	        {"a later member of a sealed compound freed", 1, false, true},
	        {"the first member of a sealed compound times out", 0, true, true},
	};
	constexpr size_t len = 8u << 20;
	constexpr uint16_t cipher = SMB2_ENCRYPTION_AES128_GCM;
	uint8_t fixed[48] = {49};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		Harness h(r.sealed ? SMB_SIGNING_DESIRED : SMB_SIGNING_DEFAULT);
		h.as_smb2(r.sealed ? PROTOCOL_SMB3_00 : PROTOCOL_SMB2_10, SMB2_CAP_ENCRYPTION | SMB2_CAP_LARGE_MTU,
		          cipher);
		h.conn->smb2.cur_credits = 500;
		smbXcli_session *s = r.sealed ? keyed_session(h, 0x70, SMB2_SESSION_FLAG_ENCRYPT_DATA) : nullptr;
		bytes payload(len, 'w');
		kloop_req *ahead = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_WRITE, 0, 0, 0, nullptr, s, fixed,
		                                    sizeof(fixed), payload.data(), uint32_t(len), 0);
		const size_t before = 4 + (r.sealed ? 52 : 0) + 64 + sizeof(fixed) + len;
		kloop_req *reqs[3];
		ended_at ends[3];
		for (int i = 0; i < 3; i++) {
			uint32_t timeout = r.times_out && i == r.member ? 50 : 0;
			reqs[i] = smb2cli_req_create(h.mem, h.ev, h.conn, SMB2_OP_FLUSH, 0, 0, timeout, nullptr, s,
			                             echo_body, 4, nullptr, 0, 0);
			kloop_req_set_callback(reqs[i], note_end, &ends[i]);
		}
		ASSERT_TRUE(NT_STATUS_IS_OK(smb2cli_req_compound_submit(reqs, 3)));
		ASSERT_TRUE(h.run_until([&] { return h.peer_readable(); }));
		const int m = r.member;
		auto event = std::chrono::steady_clock::now();
		if (r.times_out) {
			ASSERT_TRUE(h.run_until([&] { return ends[m].ended; }, korvi::test::runaway_bound(1000).count()));
			EXPECT_EQ(raw_recv(reqs[m]), NT_STATUS_IO_TIMEOUT);
			event = ends[m].at;
		}
		hpool_free(reqs[m]);
		for (int i = 0; i < 3; i++) {
			if (i != m)
				EXPECT_FALSE(kloop_req_is_in_progress(reqs[i])) << "member " << i;
		}
		ASSERT_TRUE(h.run_until([&] {
			for (int i = 0; i < 3; i++) {
				if (i != m && !ends[i].ended)
					return false;
			}
			return true;
		}));
		double latest = 0;
		for (int i = 0; i < 3; i++) {
			if (i == m)
				continue;
			EXPECT_EQ(raw_recv(reqs[i]), NT_STATUS_REQUEST_ABORTED) << "member " << i;
			latest = std::max(latest, ms_between(event, ends[i].at));
		}
		EXPECT_LT(latest, double(korvi::test::runaway_bound(100).count()));
		printf("[   ENDS   ] %s: the others ended %.3f ms after\n", r.name, latest);
		EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
		EXPECT_EQ(h.conn->num_pending, 1u); // the WRITE ahead
		bytes wire = drain(h, before + 1);
		EXPECT_EQ(wire.size(), before) << "the compound went out without its member";
		EXPECT_TRUE(kloop_req_is_in_progress(ahead));
	}
}

// A reply to a request of which nothing is on the wire yet (a READ queued
// behind a large WRITE) is as wrong as one to a request half sent: the
// connection ends, a refusal reaches the caller, a claimed success is not
// believed (the server's data never reaches the caller) and the READ is
// never sent.
TEST(Smb2HalfSent, AReplyToARequestNotYetSentEndsTheConnection)
{
	const sealed_reply_row rows[] = {
	        {"3.1.1 sealed, claims success", true, 0, NT_STATUS_INVALID_NETWORK_RESPONSE},
	        {"3.1.1 sealed, refused", true, 0xC0000022, NT_STATUS_ACCESS_DENIED},
	        {"2.1 plain, claims success", false, 0, NT_STATUS_INVALID_NETWORK_RESPONSE},
	        {"2.1 plain, refused", false, 0xC0000022, NT_STATUS_ACCESS_DENIED},
	};
	constexpr uint16_t cipher = SMB2_ENCRYPTION_AES128_GCM;
	constexpr uint64_t sid = 0x70;
	constexpr size_t len = 8u << 20;
	uint8_t fixed[48] = {49};
	uint8_t read_body[48] = {49};
	for (const sealed_reply_row &r : rows) {
		SCOPED_TRACE(r.name);
		Harness h(r.sealed ? SMB_SIGNING_DESIRED : SMB_SIGNING_DEFAULT);
		h.as_smb2(r.sealed ? PROTOCOL_SMB3_00 : PROTOCOL_SMB2_10, SMB2_CAP_ENCRYPTION | SMB2_CAP_LARGE_MTU,
		          cipher);
		h.conn->smb2.cur_credits = 500;
		smbXcli_session *s = r.sealed ? keyed_session(h, sid, SMB2_SESSION_FLAG_ENCRYPT_DATA) : nullptr;
		if (r.sealed)
			h.conn->protocol = h.conn->max_protocol = PROTOCOL_SMB3_11;
		bytes payload(len, 'w');
		kloop_req *ahead = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_WRITE, 0, 0, 0, nullptr, s, fixed,
		                                    sizeof(fixed), payload.data(), uint32_t(len), 0);
		kloop_req *rd = smb2cli_req_send(h.mem, h.ev, h.conn, SMB2_OP_READ, 0, 0, 0, nullptr, s, read_body,
		                                   sizeof(read_body), nullptr, 0, 4096);
		ASSERT_TRUE(kloop_req_is_in_progress(rd));
		ASSERT_TRUE(h.run_until([&] { return h.peer_readable(); }));
		bytes body;
		if (r.status == 0) {
			body = body_of(0x11, 16 + 4);
			body[2] = 64 + 16; // the data offset
			put32(body, 4, 4);
			memcpy(body.data() + 16, "data", 4);
		} else {
			body = body_of(9, 8);
		}
		send_reply(h, rd, SMB2_OP_READ, sid, r.status, body, r.sealed ? cipher : 0);
		h.wait(rd);
		struct iovec *iov = nullptr;
		EXPECT_EQ(smb2cli_req_recv(rd, h.mem, &iov, nullptr, 0), r.want);
		if (r.status == 0)
			EXPECT_EQ(iov, nullptr) << "the server's data reached the caller";
		EXPECT_FALSE(smbXcli_conn_is_connected(h.conn));
		if (!h.run_until([&] { return !kloop_req_is_in_progress(ahead); })) {
			ADD_FAILURE() << "the write ahead goes on";
			continue;
		}
		EXPECT_EQ(raw_recv(ahead), NT_STATUS_CONNECTION_ABORTED);
		// What went out is part of the WRITE and then the end of the
		// stream: never the READ.
		bytes wire = drain(h, len + 4096);
		EXPECT_LT(wire.size(), len);
		uint8_t b;
		EXPECT_EQ(read(h.peer_fd, &b, 1), 0);
	}
}

// A caller may free a session or a tree connection while a request made
// on it waits. The session's request is no longer cancelled, and its
// reply, which only the freed keys could check, ends it as aborted with
// the connection still serving; a tree connection gave the request its id
// only, so the request goes on and can still be cancelled; a tree
// connect or disconnect whose object went records nothing in it.
TEST(Smb2Requests, ARequestOutlivesItsSessionOrTreeConnection)
{
	{
		SCOPED_TRACE("session freed, signed reply comes late");
		Harness h(SMB_SIGNING_DESIRED);
		h.as_smb2(PROTOCOL_SMB3_00, SMB2_CAP_ENCRYPTION, SMB2_ENCRYPTION_AES128_CCM);
		h.conn->smb2.cur_credits = 5;
		const uint64_t sid = 0x55;
		smbXcli_session *s = keyed_session(h, sid, 0);
		kloop_req *req = raw_send(h, SMB2_OP_FLUSH, echo_body, 4, 0, s);
		bytes pdu = h.read_pdu();
		hpool_free(s);
		EXPECT_FALSE(kloop_req_cancel(req));
		smb2_reply rep;
		rep.opcode = SMB2_OP_FLUSH;
		rep.mid = mid_of(pdu);
		rep.sid = sid;
		rep.body = body_of(4, 4);
		bytes out = smb2_build(rep);
		bytes sk = signing_key_30();
		sign(out, blob(sk), PROTOCOL_SMB3_00);
		h.send_pdu(out);
		h.wait(req);
		EXPECT_EQ(raw_recv(req), NT_STATUS_REQUEST_ABORTED);
		kloop_req *echo = raw_send(h, SMB2_OP_KEEPALIVE, echo_body, 4, 0);
		bytes epdu = h.read_pdu();
		smb2_reply erep;
		erep.opcode = SMB2_OP_KEEPALIVE;
		erep.mid = mid_of(epdu);
		erep.body = body_of(4, 4);
		h.send_pdu(smb2_build(erep));
		h.wait(echo);
		EXPECT_EQ(raw_recv(echo), NT_STATUS_OK);
		EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
		hpool_free(req);
		hpool_free(echo);
	}
	{
		SCOPED_TRACE("tree connection freed, then cancelled");
		Harness h;
		h.as_smb2(PROTOCOL_SMB2_10);
		h.conn->smb2.cur_credits = 3;
		smbXcli_tcon *t = smbXcli_tcon_create(h.mem);
		smb2cli_tcon_set_values(t, nullptr, 0x77, 1, 0, 0, 0);
		kloop_req *req = raw_send(h, SMB2_OP_NOTIFY, echo_body, 4, 0, nullptr, t);
		bytes pdu = h.read_pdu();
		EXPECT_EQ(le32(pdu.data() + SMB2_HDR_TID), 0x77u);
		hpool_free(t);
		ASSERT_TRUE(kloop_req_cancel(req));
		bytes cancel = h.read_pdu();
		EXPECT_EQ(opcode_of(cancel), SMB2_OP_CANCEL);
		EXPECT_EQ(mid_of(cancel), mid_of(pdu));
		smb2_reply fin;
		fin.opcode = SMB2_OP_NOTIFY;
		fin.mid = mid_of(pdu);
		fin.status = 0xC0000120;
		fin.body = body_of(9, 8);
		h.send_pdu(smb2_build(fin));
		h.wait(req);
		EXPECT_EQ(raw_recv(req), NT_STATUS_CANCELLED);
		hpool_free(req);
	}
	{
		SCOPED_TRACE("tree connect and disconnect whose object went");
		Harness h;
		h.as_smb2(PROTOCOL_SMB3_11);
		h.conn->smb2.cur_credits = 5;
		smbXcli_session *s = smbXcli_session_create(h.mem, h.conn);
		smbXcli_tcon *t = smbXcli_tcon_create(h.mem);
		kloop_req *tc = smb2cli_tcon_send(h.mem, h.ev, h.conn, 0, s, t, 0, "\\\\srv\\share");
		ASSERT_NE(tc, nullptr);
		bytes pdu = h.read_pdu();
		hpool_free(t);
		smb2_reply rep;
		rep.opcode = SMB2_OP_TCON;
		rep.mid = mid_of(pdu);
		rep.tid = 9;
		rep.body = body_of(16, 16);
		h.send_pdu(smb2_build(rep));
		h.wait(tc);
		EXPECT_EQ(smb2cli_tcon_recv(tc), NT_STATUS_REQUEST_ABORTED);

		t = smbXcli_tcon_create(h.mem);
		smb2cli_tcon_set_values(t, s, 9, 1, 0, 0, 0);
		kloop_req *td = smb2cli_tdis_send(h.mem, h.ev, h.conn, 0, s, t);
		pdu = h.read_pdu();
		hpool_free(t);
		rep.opcode = SMB2_OP_TDIS;
		rep.mid = mid_of(pdu);
		rep.body = body_of(4, 4);
		h.send_pdu(smb2_build(rep));
		h.wait(td);
		EXPECT_EQ(smb2cli_tdis_recv(td), NT_STATUS_OK);
		EXPECT_TRUE(smbXcli_conn_is_connected(h.conn));
		hpool_free(tc);
		hpool_free(td);
		hpool_free(s);
	}
}
