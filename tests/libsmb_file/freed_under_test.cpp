// The cli_state freed while a request made on it waits for the server's
// reply, for the file and listing requests over SMB1 and SMB2: each ends
// with a status from the loop (none reaches the freed connection), and its
// receipt says so.

#include <gtest/gtest.h>

#include <functional>

#include <korvi/cli_file.h>
#include <korvi/cli_list.h>
#include <korvi/libsmb.h>
#include <korvi/status.h>
#include <korvi/util_time.h>

#include "libsmb_file/scripted_server.h"

using namespace korvi::libsmb::test;

namespace {

struct call {
	const char *name;
	std::function<kloop_req *(HPOOL_CTX *, kloop_context *, cli_state *)> send;
	std::function<NTSTATUS(kloop_req *, HPOOL_CTX *)> recv;
};

// A request on an open file (fnum).
struct file_call {
	const char *name;
	std::function<kloop_req *(HPOOL_CTX *, kloop_context *, cli_state *, uint16_t)> send;
	std::function<NTSTATUS(kloop_req *, HPOOL_CTX *, bool smb2)> recv;
};

NTSTATUS sink(const uint8_t *, size_t, void *)
{
	return NT_STATUS_OK;
}

const std::vector<file_call> &file_calls()
{
	static uint8_t data[512] = {};
	static const std::vector<file_call> all = {
	        {"close",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) { return cli_close_send(m, ev, c, f); },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_close_recv(r); }},
	        {"read",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return smbXcli_conn_protocol(c->conn) >= PROTOCOL_SMB2_02 ? cli_smb2_read_send(m, ev, c, f, 0, 512)
		                                                                    : cli_read_andx_send(m, ev, c, f, 0, 512);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool smb2) {
		         uint32_t n = 0;
		         uint8_t *b = nullptr;
		         return smb2 ? cli_smb2_read_recv(r, &n, &b) : cli_read_andx_recv(r, &n, &b);
	         }},
	        {"write",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return smbXcli_conn_protocol(c->conn) >= PROTOCOL_SMB2_02
		                        ? cli_smb2_write_send(m, ev, c, f, 0, data, 0, sizeof(data))
		                        : cli_write_andx_send(m, ev, c, f, 0, data, 0, sizeof(data));
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool smb2) {
		         uint32_t n = 0;
		         return smb2 ? cli_smb2_write_recv(r, &n) : cli_write_andx_recv(r, &n);
	         }},
	        {"pull",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_pull_send(m, ev, c, f, 0, 4096, 1024, sink, nullptr);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) {
		         uint64_t n = 0;
		         return cli_pull_recv(r, &n);
	         }},
	        {"notify",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_notify_send(m, ev, c, f, 1024, 0x17, false);
	         },
	         [](kloop_req *r, HPOOL_CTX *m, bool) {
		         uint32_t n = 0;
		         struct notify_change *ch = nullptr;
		         return cli_notify_recv(r, m, &n, &ch);
	         }},
	};
	return all;
}

const std::vector<call> &calls()
{
	static const std::vector<call> all = {
	        {"ntcreate",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_ntcreate_send(m, ev, c, "a.txt", 0, 0x120089, 0, 7, 1, 0, 0);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         uint16_t f = 0;
		         return cli_ntcreate_recv(r, &f, nullptr);
	         }},
	        {"getatr", [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_getatr_send(m, ev, c, "a"); },
	         [](kloop_req *r, HPOOL_CTX *) {
		         uint16_t a = 0;
		         off_t s = 0;
		         time_t t = 0;
		         return cli_getatr_recv(r, &a, &s, &t);
	         }},
	        {"setatr",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_setatr_send(m, ev, c, "a", 0x20, 0); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_setatr_recv(r); }},
	        {"qpathinfo2",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_qpathinfo2_send(m, ev, c, "a"); },
	         [](kloop_req *r, HPOOL_CTX *) {
		         struct timespec t[4];
		         off_t s = 0;
		         uint16_t a = 0;
		         uint64_t ino = 0;
		         return cli_qpathinfo2_recv(r, &t[0], &t[1], &t[2], &t[3], &s, &a, &ino);
	         }},
	        {"rename",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_rename_send(m, ev, c, "a", "b"); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_rename_recv(r); }},
	        {"unlink", [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_unlink_send(m, ev, c, "a", 0); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_unlink_recv(r); }},
	        {"mkdir", [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_mkdir_send(m, ev, c, "d"); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_mkdir_recv(r); }},
	        {"rmdir", [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_rmdir_send(m, ev, c, "d"); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_rmdir_recv(r); }},
	        {"chkpath", [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_chkpath_send(m, ev, c, "d"); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_chkpath_recv(r); }},
	        {"readlink",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_readlink_send(m, ev, c, "l"); },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         char *s = nullptr, *p = nullptr;
		         uint32_t f = 0;
		         return cli_readlink_recv(r, m, &s, &p, &f);
	         }},
	        {"list",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_list_send(m, ev, c, "\\*", 0x16, 0x104);
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         struct file_info *fi = nullptr;
		         size_t n = 0;
		         return cli_list_recv(r, m, &fi, &n);
	         }},
	        {"echo",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         static uint8_t b[4] = {1, 2, 3, 4};
		         return cli_echo_send(m, ev, c, 1, data_blob_const(b, sizeof(b)));
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_echo_recv(r); }},
	};
	return all;
}

void wake_noop(kloop_context *, kloop_timer *, struct timeval, void *) {}

// Starts a request on h's cli_state, lets it reach the wire, frees the
// cli_state and runs the loop until the request ends: it must end, with a
// failure its receipt reports. A request the dialect does not carry ends at
// once, before anything is sent.
void free_under(CliHarness &h, const std::function<kloop_req *(HPOOL_CTX *)> &send,
                const std::function<NTSTATUS(kloop_req *, HPOOL_CTX *)> &recv)
{
	HPOOL_CTX *frame = hpool_new(nullptr);
	kloop_req *req = send(frame);
	ASSERT_NE(req, nullptr);
	// (a timer wakes each turn, so that a request that never ends fails the
	// test instead of hanging it)
	auto run_until = [&](const std::function<bool()> &done, uint32_t ms) {
		struct timeval end = timeval_current_ofs_msec(ms);
		while (!done() && !timeval_expired(&end)) {
			HPOOL_CTX *tmp = hpool_new(frame);
			kloop_add_timer(h.ev, tmp, timeval_current_ofs_msec(20), wake_noop, nullptr);
			kloop_loop_once(h.ev);
			hpool_free(tmp);
		}
	};
	// the request goes on the wire; its reply never comes
	run_until([&] { return !kloop_req_is_in_progress(req) || h.peer_readable(); }, 1000);
	EXPECT_TRUE(h.peer_readable() || !kloop_req_is_in_progress(req)) << "nothing sent";
	hpool_free(h.cli);
	h.cli = nullptr;
	run_until([&] { return !kloop_req_is_in_progress(req); }, 3000);
	ASSERT_FALSE(kloop_req_is_in_progress(req));
	EXPECT_FALSE(NT_STATUS_IS_OK(recv(req, frame)));
	hpool_free(frame);
}

void share(CliHarness &h, bool smb2)
{
	if (smb2) {
		as_smb2_share(h, PROTOCOL_SMB2_10);
		return;
	}
	h.as_nt1(0x40 | 0x10 | 0x4 | 0x8); // NT status, NT SMBs, large files, 64-bit offsets
	h.cli->smb1.session = smbXcli_session_create(h.cli, h.cli->conn);
	h.cli->smb1.tcon = smbXcli_tcon_create(h.cli);
}

} // namespace

TEST(FreedUnder, TheCliStateFreedWhileARequestWaits)
{
	for (bool smb2 : {false, true}) {
		for (const call &c : calls()) {
			SCOPED_TRACE(std::string(smb2 ? "SMB2 " : "SMB1 ") + c.name);
			CliHarness h;
			share(h, smb2);
			free_under(
			        h, [&](HPOOL_CTX *frame) { return c.send(frame, h.ev, h.cli); }, c.recv);
		}
		for (const file_call &c : file_calls()) {
			SCOPED_TRACE(std::string(smb2 ? "SMB2 " : "SMB1 ") + c.name);
			CliHarness h;
			share(h, smb2);
			// the file is opened first
			uint16_t fnum = 0x4001;
			if (smb2) {
				kloop_req *open = cli_ntcreate_send(h.mem, h.ev, h.cli, "a", 0, 0x12019F, 0, 7, 1, 0, 0);
				h.send_pdu(smb2_create_reply(h.read_pdu(), 0x77));
				h.wait(open);
				ASSERT_TRUE(NT_STATUS_IS_OK(cli_ntcreate_recv(open, &fnum, nullptr)));
				hpool_free(open);
			}
			free_under(
			        h, [&](HPOOL_CTX *frame) { return c.send(frame, h.ev, h.cli, fnum); },
			        [&](kloop_req *r, HPOOL_CTX *m) { return c.recv(r, m, smb2); });
		}
	}
}
