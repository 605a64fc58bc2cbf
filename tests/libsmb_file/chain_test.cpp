// AndX chains a caller builds out of the wrappers' unsubmitted SMB1
// sub-requests, against a server played by the test: one member going
// away ends the others, and nothing reaches the one that went.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>

#include <korvi/cli_file.h>
#include <korvi/smb1cli.h>
#include <korvi/status.h>

#include "common/time_limits.h"
#include "libsmb_conn/cli_harness.h"
#include "smb/harness.h"

using namespace korvi::libsmb::test;
using korvi::smb::test::bytes;
using korvi::smb::test::smb1_reply;

namespace {

void wake(kloop_context *, kloop_timer *, struct timeval, void *) {}

// Runs the client's loop until done() holds, at most bound_ms.
template <typename Done>
bool run_until(CliHarness &h, Done done, long bound_ms = 1000)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
	while (!done()) {
		if (std::chrono::steady_clock::now() >= end)
			return false;
		HPOOL_CTX *tmp = hpool_new(h.mem);
		kloop_add_timer(h.ev, tmp, kloop_timeval_current_ofs(0, 20 * 1000), wake, nullptr);
		kloop_loop_once(h.ev);
		hpool_free(tmp);
	}
	return true;
}

} // namespace

// OPEN_ANDX then READ_ANDX as one PDU, answered by one reply to the open's
// MID. The caller frees the READ (its sub-request goes with it) once the
// chain is on the wire: the OPEN ends at once, and neither the chain's
// late reply nor the end of the stream reaches the freed READ. After a
// late reply the connection serves the next request.
TEST(CliChain, FreeingTheReadOfAnOpenAndReadChainEndsTheOpenAtOnce)
{
	for (bool answers : {true, false}) {
		SCOPED_TRACE(answers ? "then the server answers" : "then the server closes");
		CliHarness h(0, SMB_SIGNING_DEFAULT, true); // over TCP on loopback
		h.as_nt1();
		kloop_req *open_sub = nullptr;
		kloop_req *read_sub = nullptr;
		kloop_req *open = cli_openx_create(h.mem, h.ev, h.cli, "f.txt", O_RDONLY, 2, &open_sub);
		kloop_req *rd = cli_read_andx_create(h.mem, h.ev, h.cli, 1, 0, 64, &read_sub);
		ASSERT_NE(open_sub, nullptr);
		ASSERT_NE(read_sub, nullptr);
		kloop_req *chain[2] = {open_sub, read_sub};
		ASSERT_TRUE(NT_STATUS_IS_OK(smb1cli_req_chain_submit(chain, 2)));
		bytes pdu = h.read_pdu();
		ASSERT_EQ(pdu[4], 0x2D);
		uint16_t mid = korvi::smb::le16(pdu.data() + 30);

		auto freed = std::chrono::steady_clock::now();
		hpool_free(rd);
		// Checked, not asserted: what comes next must still not reach the
		// freed READ when the OPEN was left waiting.
		if (run_until(h, [&] { return !kloop_req_is_in_progress(open); })) {
			double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - freed)
			                    .count();
			EXPECT_LT(ms, double(korvi::test::runaway_bound(100).count()));
			uint16_t fnum = 0;
			EXPECT_EQ(cli_openx_recv(open, &fnum), NT_STATUS_REQUEST_ABORTED);
		} else {
			ADD_FAILURE() << "the OPEN waits on";
		}

		if (!answers) {
			shutdown(h.peer_fd, SHUT_RDWR);
			run_until(h, [&] { return !smbXcli_conn_is_connected(h.cli->conn); }, 100);
			continue;
		}
		bytes open_words(30, 0), read_words(24, 0);
		h.send_pdu(smb1_reply(0x2D, mid, 0, true, {{open_words, bytes()}, {read_words, bytes(8)}}));
		uint8_t ping[4] = {'p', 'i', 'n', 'g'};
		kloop_req *echo = smb1cli_echo_send(h.mem, h.ev, h.cli->conn, 0, 1, data_blob_const(ping, 4));
		bytes e = h.read_pdu();
		h.send_pdu(smb1_reply(0x2B, korvi::smb::le16(e.data() + 30), 0, true,
		                      {{bytes(2), bytes(ping, ping + 4)}}));
		ASSERT_TRUE(run_until(h, [&] { return !kloop_req_is_in_progress(echo); }));
		EXPECT_EQ(smb1cli_echo_recv(echo), NT_STATUS_OK);
		EXPECT_TRUE(smbXcli_conn_is_connected(h.cli->conn));
	}
}
