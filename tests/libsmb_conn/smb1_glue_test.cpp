// SMB1 requests through a cli_state: what the reply's status does to
// raw_status, DOS mapping, the session-setup exception, word-count checks and
// the lifetime of the reply outputs.
#include "libsmb_conn/cli_harness.h"

#include <korvi/status.h>

#include "common/alloc_fail.h"

using namespace korvi::libsmb::test;
using korvi::smb::test::mid1;
using korvi::smb::test::smb1_block;
using korvi::smb::test::smb1_reply;

namespace {

constexpr uint8_t SMBchkpth = 0x10;
constexpr uint8_t SMBsesssetupX = 0x73;

// One scripted reply and what receiving it must give. The raw and returned statuses are separate
// because DOS mapping and the word-count check change only the returned one.
struct reply_case {
	const char *what;
	uint8_t cmd;
	uint32_t wire_status; // as the header carries it
	bool nt_status;       // flags2 says NT status codes
	bool map_dos_errors;
	// The reply built below always has 2 words, so 0 passes and 3 is refused.
	uint8_t min_wct;
	NTSTATUS expect_raw;
	NTSTATUS expect_ret;
	// When false, the counts must come back as zero and the pointers as null.
	bool outputs_filled;
};

TEST(CliSmbGlue, ReplyStatusTable)
{
	const NTSTATUS more = NT_STATUS_MORE_PROCESSING_REQUIRED;
	// A DOS status carries its class in the low byte and its code in the upper 16 bits, so 1 | 2u
	// << 16 is class 1, code 2. The two "more processing" rows differ only in the command: a
	// session setup needs the reply's contents to continue, so its outputs are filled although the
	// status is no success.
	const reply_case cases[] = {
	        {"ok", SMBchkpth, 0, true, true, 0, NT_STATUS_OK, NT_STATUS_OK, true},
	        {"dos mapped", SMBchkpth, 1 | 2u << 16, false, true, 0, NT_STATUS_DOS(1, 2), dos_to_ntstatus(1, 2),
	         false},
	        {"dos kept", SMBchkpth, 1 | 2u << 16, false, false, 0, NT_STATUS_DOS(1, 2), NT_STATUS_DOS(1, 2), false},
	        {"session setup goes on", SMBsesssetupX, NT_STATUS_V(more), true, true, 0, more, more, true},
	        {"other command stops", SMBchkpth, NT_STATUS_V(more), true, true, 0, more, more, false},
	        {"buffer overflow is no error", SMBchkpth, NT_STATUS_V(STATUS_BUFFER_OVERFLOW), true, true, 0,
	         STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_OVERFLOW, true},
	        {"too few words", SMBchkpth, 0, true, true, 3, NT_STATUS_OK, NT_STATUS_INVALID_NETWORK_RESPONSE, false},
	};
	for (const reply_case &c : cases) {
		SCOPED_TRACE(c.what);
		// Each row gets its own connection, so a raw_status left by the row before cannot satisfy
		// the check.
		CliHarness h;
		h.as_nt1();
		h.cli->map_dos_errors = c.map_dos_errors;
		uint16_t vwv[1] = {0};
		const uint8_t payload[3] = {4, 'x', 0};
		kloop_req *req = cli_smb_send(h.mem, h.ev, h.cli, c.cmd, 0, 0, vwv, sizeof(payload), payload);
		ASSERT_NE(req, nullptr);
		// The request has to be read before the reply is built, because the reply must carry the
		// same mid to be matched to it.
		bytes pdu = h.read_pdu();
		EXPECT_EQ(pdu[4], c.cmd);
		// Four bytes make two 16-bit words, hence the wct of 2 expected below. The leading 0xFF
		// says that no further AndX command follows, which matters for the session-setup row.
		bytes words(4, 0);
		words[0] = 0xFF;
		h.send_pdu(smb1_reply(c.cmd, mid1(pdu), c.wire_status, c.nt_status, {{words, {'h', 'i'}}}));
		h.wait(req);

		HPOOL_CTX *out = hpool_new(nullptr);
		// The counts start at 99 so that the failing rows prove they were reset to zero, not
		// merely left alone.
		uint8_t wct = 99;
		uint16_t *rvwv = nullptr;
		uint32_t num_bytes = 99;
		uint8_t *rbytes = nullptr;
		uint8_t *inbuf = nullptr;
		NTSTATUS status = cli_smb_recv(req, out, &inbuf, c.min_wct, &wct, &rvwv, &num_bytes, &rbytes);
		EXPECT_EQ(NT_STATUS_V(status), NT_STATUS_V(c.expect_ret));
		EXPECT_EQ(NT_STATUS_V(h.cli->raw_status), NT_STATUS_V(c.expect_raw));
		// The outputs live on with the memory context, not the request.
		hpool_free(req);
		if (c.outputs_filled) {
			EXPECT_EQ(wct, 2);
			ASSERT_NE(rvwv, nullptr);
			// Looks at the first byte in memory rather than the word's value, so the check does
			// not depend on the host's byte order.
			EXPECT_EQ(reinterpret_cast<uint8_t *>(rvwv)[0], 0xFF);
			ASSERT_EQ(num_bytes, 2u);
			EXPECT_EQ(memcmp(rbytes, "hi", 2), 0);
			EXPECT_NE(inbuf, nullptr);
		} else {
			EXPECT_EQ(wct, 0);
			EXPECT_EQ(rvwv, nullptr);
			EXPECT_EQ(num_bytes, 0u);
			EXPECT_EQ(rbytes, nullptr);
			EXPECT_EQ(inbuf, nullptr);
		}
		hpool_free(out);
	}
}

// Without a memory context the outputs belong to the request.
TEST(CliSmbGlue, OutputsStayWithTheRequestWithoutContext)
{
	CliHarness h;
	h.as_nt1();
	kloop_req *req = cli_smb_send(h.mem, h.ev, h.cli, SMBchkpth, 0, 0, nullptr, 0, nullptr);
	ASSERT_NE(req, nullptr);
	bytes pdu = h.read_pdu();
	h.send_pdu(smb1_reply(SMBchkpth, mid1(pdu), 0, true, {{{}, {'o', 'k'}}}));
	h.wait(req);
	uint32_t num_bytes = 0;
	uint8_t *rbytes = nullptr;
	uint8_t *inbuf = nullptr;
	// With a null context the buffer stays a child of the request, so the bytes must be compared
	// before the request is freed.
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_smb_recv(req, nullptr, &inbuf, 0, nullptr, nullptr, &num_bytes, &rbytes)));
	ASSERT_EQ(num_bytes, 2u);
	EXPECT_EQ(memcmp(rbytes, "ok", 2), 0);
	ASSERT_NE(inbuf, nullptr);
	EXPECT_TRUE(hpool_is_parent(inbuf, req));
	hpool_free(req);
}

TEST(CliSmbGlue, RequestsOutliveTheirConnection)
{
	// The request gets a context of its own instead of h.mem, so that it can outlive the harness,
	// which is destroyed at the end of the inner block.
	HPOOL_CTX *reqs = hpool_new(nullptr);
	kloop_req *req;
	{
		CliHarness h;
		h.as_nt1();
		req = cli_smb_send(reqs, h.ev, h.cli, SMBchkpth, 0, 0, nullptr, 0, nullptr);
		ASSERT_NE(req, nullptr);
		(void)h.read_pdu();
		// No reply was sent, so the disconnect is what ends the request, with the status given
		// here. The wait must stay inside the block because it needs the harness.
		smbXcli_conn_disconnect(h.cli->conn, NT_STATUS_CONNECTION_RESET);
		h.wait(req);
	}
	// The connection is gone: receiving must not write into it.
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smb_recv(req, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
	                            NT_STATUS_CONNECTION_RESET));
	hpool_free(reqs);
}

TEST(CliSmbGlue, TransRefusesWhilePending)
{
	CliHarness h;
	h.as_nt1();
	// Left unanswered on purpose: the request must still be pending when the blocking cli_trans is
	// called on the same connection.
	kloop_req *req = cli_smb_send(h.mem, h.ev, h.cli, SMBchkpth, 0, 0, nullptr, 0, nullptr);
	ASSERT_NE(req, nullptr);
	uint16_t setup = 1;
	NTSTATUS status = cli_trans(h.mem, h.cli, 0x32, nullptr, 0, 0, 0, &setup, 1, 0, nullptr, 0, 10, nullptr, 0, 10,
	                            nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
	EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_INVALID_PARAMETER_MIX));
	// The refusal is recorded in raw_status too, just like a status that came from the server.
	EXPECT_TRUE(NT_STATUS_EQUAL(h.cli->raw_status, NT_STATUS_INVALID_PARAMETER_MIX));
	hpool_free(req);
}

TEST(CliSmbGlue, TransStatusGoesToRawStatus)
{
	CliHarness h;
	h.as_nt1();
	uint16_t setup = 1;
	kloop_req *req = cli_trans_send(h.mem, h.ev, h.cli, 0x32, nullptr, 0, 0, 0, &setup, 1, 0, nullptr, 0, 10,
	                                nullptr, 0, 10);
	ASSERT_NE(req, nullptr);
	bytes pdu = h.read_pdu();
	EXPECT_EQ(pdu[4], 0x32);
	// DOS class 1, code 5, with flags2 not announcing NT codes. The caller gets the mapped status
	// while raw_status keeps the DOS form. This test leaves map_dos_errors alone, so it relies on
	// the harness having mapping on.
	h.send_pdu(smb1_reply(0x32, mid1(pdu), 1 | 5u << 16, false, {{}}));
	h.wait(req);
	NTSTATUS status =
	        cli_trans_recv(req, h.mem, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
	EXPECT_TRUE(NT_STATUS_EQUAL(status, dos_to_ntstatus(1, 5)));
	EXPECT_TRUE(NT_STATUS_EQUAL(h.cli->raw_status, NT_STATUS_DOS(1, 5)));
	hpool_free(req);
}

TEST(CliSmbGlue, RequestCreationSurvivesAllocationFailures)
{
	CliHarness h;
	h.as_nt1();
	uint16_t vwv[2] = {1, 2};
	uint8_t payload[4] = {4, 'a', 'b', 0};
	struct iovec iov = {payload, sizeof(payload)};
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		// This only builds the request and does not submit it, so one connection can serve all the
		// runs.
		kloop_req *req = cli_smb_req_create(mem, h.ev, h.cli, SMBchkpth, 0, 2, vwv, 1, &iov);
		if (req == nullptr)
			return false;
		hpool_free(req);
		return true;
	});
	// A transaction whose first piece cannot be built comes back already
	// failed, as a submission error does.
	korvi::test::alloc_fail_options may_post;
	// The callback below tests only for null, so a request that comes back already failed counts
	// as a success even though an allocation failed in that run. Without this option such a run
	// would be reported as an error.
	may_post.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        uint16_t setup = 1;
		        kloop_req *req = cli_trans_send(mem, h.ev, h.cli, 0x32, nullptr, 0, 0, 0, &setup, 1, 0, nullptr,
		                                        0, 10, nullptr, 0, 10);
		        if (req == nullptr)
			        return false;
		        hpool_free(req);
		        return true;
	        },
	        nullptr, may_post);
}

} // namespace
