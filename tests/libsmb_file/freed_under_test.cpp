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
#include "smbc/internal.h"

using namespace korvi::libsmb::test;

namespace {

// Frees a cli_state, connection, session or tree while requests still depend on it, and checks how
// those requests end. Tables pair a send function with its receipt function; the tests start a
// request on a CliHarness, play the server's side of the socket, free the object and turn the loop
// until the request is done. share() prepares the harness for SMB1 or SMB2, and turn_until()
// bounds the waiting. The requests live in a pool apart from the cli_state, so they survive it and
// can still be received. The later tests do the freeing from inside callbacks, where library code
// is still running.
struct call {
	// Shown in the failure trace behind the dialect, as in "SMB2 rename".
	const char *name;
	// Starts the request in the given pool. It runs while the cli_state is alive, so it may read
	// the connection through it.
	std::function<kloop_req *(HPOOL_CTX *, kloop_context *, cli_state *)> send;
	// Takes the result once the cli_state is gone. It gets only the request and a pool for
	// outputs, and the outputs are dropped: the status is what the test looks at.
	std::function<NTSTATUS(kloop_req *, HPOOL_CTX *)> recv;
};

// A request on an open file (fnum).
struct file_call {
	const char *name;
	std::function<kloop_req *(HPOOL_CTX *, kloop_context *, cli_state *, uint16_t)> send;
	// The dialect comes in as a flag because the cli_state that could tell it has been freed by
	// the time the receipt runs.
	std::function<NTSTATUS(kloop_req *, HPOOL_CTX *, bool smb2)> recv;
};

// Accepts any piece and drops it, so a pull never stops on account of its sink.
NTSTATUS sink(const uint8_t *, size_t, void *)
{
	return NT_STATUS_OK;
}

// Fills the whole buffer each time it is asked, so a push always has data to send.
size_t source(uint8_t *buf, size_t n, void *)
{
	memset(buf, 'x', n);
	return n;
}

// The table is a function-local static: it is built on the first call, and the returned reference
// stays valid for the whole run. The test walks it once for SMB1 and once for SMB2.
const std::vector<file_call> &file_calls()
{
	// Static for two reasons: the captureless lambdas below can name it, and the bytes stay in
	// place while a write waits, long after the send lambda has returned.
	static uint8_t data[512] = {};
	static const std::vector<file_call> all = {
	        {"close",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) { return cli_close_send(m, ev, c, f); },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_close_recv(r); }},
	        {"read",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         // SMB1 and SMB2 have separate read calls, chosen here from the live connection.
		         // The receipt below must make the same choice, since it has to match the function
		         // that created the request.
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
		         // Same split as for the read: the send looks at the connection's dialect, the
		         // receipt at the smb2 flag.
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
	        {"push",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_push_send(m, ev, c, f, 0, 0, 2, source, nullptr);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_push_recv(r); }},
	        {"writeall",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         // This row runs on the SMB1 share as well, like the others. If such a request
		         // ends before anything is sent, free_under asks only that its status is a
		         // failure.
		         return cli_smb2_writeall_send(m, ev, c, f, 0, data, 0, sizeof(data));
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) {
		         uint32_t n = 0;
		         return cli_smb2_writeall_recv(r, &n);
	         }},
	        {"splice",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         // Source and destination are the same open file, so one open is enough. The
		         // ranges do not overlap: 4096 bytes from offset 0 go to offset 8192.
		         return cli_smb2_splice_send(m, ev, c, f, f, 4096, 0, 8192, nullptr, nullptr);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) {
		         uint64_t n = 0;
		         return cli_smb2_splice_recv(r, &n);
	         }},
	        {"qfileinfo",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_qfileinfo_send(m, ev, c, f, 0x3ED, 0, 65535);
	         },
	         [](kloop_req *r, HPOOL_CTX *m, bool) {
		         uint16_t fl = 0;
		         uint8_t *d = nullptr;
		         uint32_t n = 0;
		         return cli_qfileinfo_recv(r, m, &fl, &d, &n);
	         }},
	        {"getattrE",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_getattrE_send(m, ev, c, f);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) {
		         uint16_t a = 0;
		         off_t s = 0;
		         time_t t[3];
		         return cli_getattrE_recv(r, &a, &s, &t[0], &t[1], &t[2]);
	         }},
	        {"setattrE",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_setattrE_send(m, ev, c, f, 1, 2, 3);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_setattrE_recv(r); }},
	        {"ftruncate",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_ftruncate_send(m, ev, c, f, 100);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_ftruncate_recv(r); }},
	        {"flush",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) { return cli_flush_send(m, ev, c, f); },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_flush_recv(r); }},
	        {"delete_on_close",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_nt_delete_on_close_send(m, ev, c, f, true);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_nt_delete_on_close_recv(r); }},
	        {"unlock",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_unlock_send(m, ev, c, f, 0, 10);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_unlock_recv(r); }},
	        {"unlock64",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_unlock64_send(m, ev, c, f, 0, 10);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_unlock64_recv(r); }},
	        {"shadow_copy_data",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_shadow_copy_data_send(m, ev, c, f, true);
	         },
	         [](kloop_req *r, HPOOL_CTX *m, bool) {
		         char **names = nullptr;
		         int n = 0;
		         return cli_shadow_copy_data_recv(r, m, &names, &n);
	         }},
	        {"posix_lock",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_posix_lock_send(m, ev, c, f, 0, 10, false, 1);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_posix_lock_recv(r); }},
	        {"posix_unlock",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_posix_unlock_send(m, ev, c, f, 0, 10);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_posix_unlock_recv(r); }},
	        {"smb2_close_fnum",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c, uint16_t f) {
		         return cli_smb2_close_fnum_send(m, ev, c, f);
	         },
	         [](kloop_req *r, HPOOL_CTX *, bool) { return cli_smb2_close_fnum_recv(r); }},
	};
	return all;
}

// The counterpart of file_calls() for requests that need no open file: they name a path or act on
// the session, tree or connection. It too is built once and walked for both dialects.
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
	        {"unlink",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_unlink_send(m, ev, c, "a", 0); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_unlink_recv(r); }},
	        {"mkdir", [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_mkdir_send(m, ev, c, "d"); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_mkdir_recv(r); }},
	        {"rmdir", [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_rmdir_send(m, ev, c, "d"); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_rmdir_recv(r); }},
	        {"chkpath",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_chkpath_send(m, ev, c, "d"); },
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
		         // Static, so that the bytes outlive this lambda whether or not the request keeps
		         // its own copy.
		         static uint8_t b[4] = {1, 2, 3, 4};
		         return cli_echo_send(m, ev, c, 1, data_blob_const(b, sizeof(b)));
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_echo_recv(r); }},
	        {"smb2_create_fnum",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_smb2_create_fnum_send(m, ev, c, "a", 0, 0x120089, 0, 7, 1, 0);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         uint16_t f = 0;
		         return cli_smb2_create_fnum_recv(r, &f, nullptr);
	         }},
	        {"openx",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_openx_send(m, ev, c, "a", 2, 0); },
	         [](kloop_req *r, HPOOL_CTX *) {
		         uint16_t f = 0;
		         return cli_openx_recv(r, &f);
	         }},
	        {"nttrans_create",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_nttrans_create_send(m, ev, c, "a", 0, 0x120089, 0, 7, 1, 0, 0, nullptr, nullptr, 0);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         uint16_t f = 0;
		         return cli_nttrans_create_recv(r, &f, nullptr);
	         }},
	        {"ctemp", [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_ctemp_send(m, ev, c, "d"); },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         uint16_t f = 0;
		         char *out = nullptr;
		         return cli_ctemp_recv(r, m, &f, &out);
	         }},
	        {"ntrename",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_ntrename_send(m, ev, c, "a", "b"); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_ntrename_recv(r); }},
	        {"nt_hardlink",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_nt_hardlink_send(m, ev, c, "a", "b"); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_nt_hardlink_recv(r); }},
	        {"dskattr", [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_dskattr_send(m, ev, c); },
	         [](kloop_req *r, HPOOL_CTX *) {
		         int b = 0, t = 0, a = 0;
		         return cli_dskattr_recv(r, &b, &t, &a);
	         }},
	        {"setpathinfo",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         static const uint8_t d[40] = {};
		         return cli_setpathinfo_send(m, ev, c, 0x101, "a", d, sizeof(d));
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_setpathinfo_recv(r); }},
	        {"qpathinfo",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_qpathinfo_send(m, ev, c, "a", 0x3ED, 0, 65535);
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         uint8_t *d = nullptr;
		         uint32_t n = 0;
		         return cli_qpathinfo_recv(r, m, &d, &n);
	         }},
	        {"qpathinfo1",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_qpathinfo1_send(m, ev, c, "a"); },
	         [](kloop_req *r, HPOOL_CTX *) {
		         time_t t[3];
		         off_t s = 0;
		         uint16_t a = 0;
		         return cli_qpathinfo1_recv(r, &t[0], &t[1], &t[2], &s, &a);
	         }},
	        {"qpathinfo_basic",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_qpathinfo_basic_send(m, ev, c, "a"); },
	         [](kloop_req *r, HPOOL_CTX *) {
		         struct stat_ex sb;
		         uint32_t a = 0;
		         return cli_qpathinfo_basic_recv(r, &sb, &a);
	         }},
	        {"qpathinfo_streams",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_qpathinfo_streams_send(m, ev, c, "a");
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         unsigned int n = 0;
		         struct stream_struct *st = nullptr;
		         return cli_qpathinfo_streams_recv(r, m, &n, &st);
	         }},
	        {"get_ea_list_path",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_get_ea_list_path_send(m, ev, c, "a"); },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         size_t n = 0;
		         struct ea_struct *eas = nullptr;
		         return cli_get_ea_list_path_recv(r, m, &n, &eas);
	         }},
	        {"symlink",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_symlink_send(m, ev, c, "l", "t", 0); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_symlink_recv(r); }},
	        {"list_old",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_list_old_send(m, ev, c, "\\*", 0x16); },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         struct file_info *fi = nullptr;
		         return cli_list_old_recv(r, m, &fi);
	         }},
	        {"fs_attr_info",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_get_fs_attr_info_send(m, ev, c); },
	         [](kloop_req *r, HPOOL_CTX *) {
		         uint32_t a = 0;
		         return cli_get_fs_attr_info_recv(r, &a);
	         }},
	        {"unix_extensions_version",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_unix_extensions_version_send(m, ev, c);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         uint16_t ma = 0, mi = 0;
		         uint32_t lo = 0, hi = 0;
		         return cli_unix_extensions_version_recv(r, &ma, &mi, &lo, &hi);
	         }},
	        {"set_unix_extensions_capabilities",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_set_unix_extensions_capabilities_send(m, ev, c, 1, 0, 0x1, 0);
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_set_unix_extensions_capabilities_recv(r); }},
	        {"posix_stat",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_posix_stat_send(m, ev, c, "a"); },
	         [](kloop_req *r, HPOOL_CTX *) {
		         struct stat_ex sb;
		         return cli_posix_stat_recv(r, &sb);
	         }},
	        {"posix_open",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_posix_open_send(m, ev, c, "a", 0, 0644);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         uint16_t f = 0;
		         return cli_posix_open_recv(r, &f);
	         }},
	        {"posix_readlink",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_posix_readlink_send(m, ev, c, "l", 64);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         // As large as the 64 bytes the send asked for.
		         char path[64];
		         return cli_posix_readlink_recv(r, nullptr, path, sizeof(path));
	         }},
	        {"posix_getacl",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_posix_getacl_send(m, ev, c, "a"); },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         size_t n = 0;
		         char *b = nullptr;
		         return cli_posix_getacl_recv(r, m, &n, &b);
	         }},
	        {"posix_chmod",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_posix_chmod_send(m, ev, c, "a", 0600);
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_posix_chmod_recv(r); }},
	        {"posix_unlink",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_posix_unlink_send(m, ev, c, "a"); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_posix_unlink_recv(r); }},
	        {"message",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_message_send(m, ev, c, "h", "u", "hello");
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_message_recv(r); }},
	        {"trans",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         // Setup and parameters are static for the same reason as the echo's bytes: the
		         // request is still waiting after the lambda has returned.
		         static uint16_t setup[1] = {0x0003};
		         static uint8_t param[2] = {1, 0};
		         return cli_trans_send(m, ev, c, 0x32, nullptr, 0xFFFF, 0, 0, setup, 1, 0, param, 2, 2, nullptr,
		                               0, 1024);
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         // No output is wanted; the receipt must manage with null for all of them and
		         // still give the status.
		         return cli_trans_recv(r, m, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0,
		                               nullptr);
	         }},
	        {"session_setup",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         // Both password lengths include the terminating zero: six letters and one make 7.
		         return cli_session_setup_send(m, ev, c, "user", "secret", 7, "secret", 7, "DOM");
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_session_setup_recv(r); }},
	        {"session_setup_guest",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_session_setup_guest_send(m, ev, c); },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_session_setup_guest_recv(r); }},
	        {"tree_connect",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_tree_connect_send(m, ev, c, "share", "?????", "", 1);
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_tree_connect_recv(r); }},
	        {"tcon_andx",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_tcon_andx_send(m, ev, c, "share", "?????", "", 1);
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_tcon_andx_recv(r); }},
	};
	return all;
}

// Does nothing itself: its firing is what makes kloop_loop_once return when no other event comes.
void wake_noop(kloop_context *, kloop_timer *, struct timeval, void *) {}

// Turns h's loop until done or ms have passed (a timer wakes each turn, so
// that a request that never ends fails the test instead of hanging it).
void turn_until(CliHarness &h, const std::function<bool()> &done, uint32_t ms, uint32_t wake_ms = 20)
{
	// The deadline is looked at between turns, so a wait can overrun by about one wake_ms. The
	// function does not say whether done() held or time ran out, so callers test the condition
	// again afterwards.
	struct timeval end = timeval_current_ofs_msec(ms);
	while (!done() && !timeval_expired(&end)) {
		// The timer belongs to a pool of its own, freed after the turn. Without that, a turn ended
		// by socket traffic would leave its timer behind, and they would pile up over a long wait.
		HPOOL_CTX *tmp = hpool_new(nullptr);
		kloop_add_timer(h.ev, tmp, timeval_current_ofs_msec(wake_ms), wake_noop, nullptr);
		kloop_loop_once(h.ev);
		hpool_free(tmp);
	}
}

// Starts a request on h's cli_state, lets it reach the wire, frees the
// cli_state and runs the loop until the request ends: it must end, with a
// failure its receipt reports. A request the dialect does not carry ends at
// once, before anything is sent.
void free_under(CliHarness &h, const std::function<kloop_req *(HPOOL_CTX *)> &send,
                const std::function<NTSTATUS(kloop_req *, HPOOL_CTX *)> &recv)
{
	// Owns the request and whatever the receipt allocates. It must not hang below the cli_state,
	// or freeing that would take the request away as well and leave nothing to check.
	HPOOL_CTX *frame = hpool_new(nullptr);
	kloop_req *req = send(frame);
	ASSERT_NE(req, nullptr);
	auto run_until = [&](const std::function<bool()> &done, uint32_t ms, uint32_t wake_ms = 20) {
		turn_until(h, done, ms, wake_ms);
	};
	// Counts the callback's runs rather than noting that it ran, so that a request ending twice is
	// told apart from one ending once.
	int ended = 0;
	kloop_req_set_callback(
	        req, [](kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); }, &ended);
	// the request goes on the wire; its reply never comes
	run_until([&] { return !kloop_req_is_in_progress(req) || h.peer_readable(); }, 1000);
	// Recorded before the cli_state is freed: afterwards the request has ended in either case, and
	// the two cases expect different statuses.
	bool sent = h.peer_readable() && kloop_req_is_in_progress(req);
	// Fails for a request that neither reached the server nor ended within the second allowed
	// above.
	EXPECT_TRUE(sent || !kloop_req_is_in_progress(req)) << "nothing sent";
	hpool_free(h.cli);
	// The harness lives on after this function, so it must not keep a pointer to the freed
	// cli_state.
	h.cli = nullptr;
	run_until([&] { return !kloop_req_is_in_progress(req); }, 3000);
	// The receipt is only meaningful for a request that has ended, so stop here if the loop ran
	// out of time.
	ASSERT_FALSE(kloop_req_is_in_progress(req));
	// (a few more turns: a second ending would show)
	int turns = 0;
	// The condition counts its own calls: 1, 2 and 3 are false and 4 is true, which gives three
	// more turns of the loop, about a millisecond each when nothing happens.
	run_until([&] { return ++turns > 3; }, 200, 1);
	// Zero would mean that the caller was never told, two that the freed connection and another
	// path both ended the request.
	EXPECT_EQ(ended, 1);
	NTSTATUS status = recv(req, frame);
	// A request that was on the wire must report the lost connection. One that ended by itself may
	// fail for a reason of its own, so any status but success will do.
	if (sent)
		EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_DISCONNECTED)) << nt_errstr(status);
	else
		EXPECT_FALSE(NT_STATUS_IS_OK(status));
	hpool_free(frame);
}

// Puts the harness into the state of a client with a session and a tree connection, so that the
// tests can start at the request they are about.
void share(CliHarness &h, bool smb2)
{
	if (smb2) {
		as_smb2_share(h, PROTOCOL_SMB2_10);
		return;
	}
	h.as_nt1(0x40 | 0x10 | 0x4 | 0x8); // NT status, NT SMBs, large files, 64-bit offsets
	// Session and tree are allocated below the cli_state, as its children: freeing h.cli frees
	// them too, so a waiting request loses all of them at once.
	h.cli->smb1.session = smbXcli_session_create(h.cli, h.cli->conn);
	h.cli->smb1.tcon = smbXcli_tcon_create(h.cli);
}

} // namespace

TEST(FreedUnder, TheCliStateFreedWhileARequestWaits)
{
	for (bool smb2 : {false, true}) {
		for (const call &c : calls()) {
			SCOPED_TRACE(std::string(smb2 ? "SMB2 " : "SMB1 ") + c.name);
			// A new harness for each row, because free_under destroys the cli_state of the one it
			// is given.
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
			// Over SMB1 the number goes into the request as it is, so an invented one will do.
			// SMB2 names files by a 16-byte handle, which the cli_state must first learn from a
			// real open; the receipt then replaces fnum with the number that stands for it.
			if (smb2) {
				kloop_req *open = cli_ntcreate_send(h.mem, h.ev, h.cli, "a", 0, 0x12019F, 0, 7, 1, 0, 0);
				// Reading the open's request also empties the server's side of the socket.
				// free_under takes a readable peer as the sign that its own request went out, so
				// nothing may be left over here.
				h.send_pdu(smb2_create_reply(h.read_pdu(), 0x77));
				h.wait(open);
				ASSERT_TRUE(NT_STATUS_IS_OK(cli_ntcreate_recv(open, &fnum, nullptr)));
				hpool_free(open);
			}
			// The wrapper adds the dialect flag, since free_under passes a receipt only the
			// request and the pool.
			free_under(
			        h, [&](HPOOL_CTX *frame) { return c.send(frame, h.ev, h.cli, fnum); },
			        [&](kloop_req *r, HPOOL_CTX *m) { return c.recv(r, m, smb2); });
		}
	}
}

namespace {

// A TRANSACTION2 reply to request with the parameters and data.
bytes trans2_reply(const bytes &request, const bytes &params, const bytes &data)
{
	// Ten parameter words. The fields not set below, among them the displacements, stay zero: the
	// reply starts at the beginning of both areas.
	bytes words(20, 0);
	// Where the bytes after the byte count begin, counted from the SMB header: 32 header, 1 word
	// count, 20 words and 2 byte count make 55.
	const size_t area = 32 + 1 + 20 + 2;
	// The totals at 0 and 2 equal the counts at 6 and 12, which tells the client that this single
	// reply is the whole answer and it need not wait for more.
	put16(words, 0, uint16_t(params.size()));
	put16(words, 2, uint16_t(data.size()));
	put16(words, 6, uint16_t(params.size()));
	put16(words, 8, uint16_t(area));
	put16(words, 12, uint16_t(data.size()));
	// The data follows the parameters without padding: two parameter bytes put it at 57. The
	// concatenation below has to keep that order, or the offsets would point at the wrong bytes.
	put16(words, 14, uint16_t(area + params.size()));
	bytes b = params;
	b.insert(b.end(), data.begin(), data.end());
	return korvi::smb::test::smb1_reply(0x32, korvi::smb::test::mid1(request), 0, true, {{words, b}});
}

} // namespace

// The reply came and the request ended; the caller frees the cli_state
// before it takes the result: the receipt reads nothing of it.
TEST(FreedUnder, TheCliStateFreedBeforeTheReceipt)
{
	// Unlike the rows above, these carry a reply that completes the request, so the receipt has a
	// real result to hand out.
	struct receipt {
		const char *name;
		std::function<kloop_req *(HPOOL_CTX *, kloop_context *, cli_state *)> send;
		std::function<bytes(const bytes &request)> reply;
		std::function<NTSTATUS(kloop_req *, HPOOL_CTX *)> recv;
	};
	const std::vector<receipt> all = {
	        {"unix_extensions_version",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_unix_extensions_version_send(m, ev, c);
	         },
	         [](const bytes &rq) {
		         // Twelve little-endian bytes: major version 1, minor version 0, then the low
		         // capability word 0xFF and the high one 0, four bytes each.
		         return trans2_reply(rq, {}, bytes{1, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0});
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         uint16_t ma = 0, mi = 0;
		         uint32_t lo = 0, hi = 0;
		         NTSTATUS st = cli_unix_extensions_version_recv(r, &ma, &mi, &lo, &hi);
		         // The value has to come from the request's own state, because the cli_state is
		         // already gone when the receipt runs.
		         EXPECT_EQ(lo, 0xFFu);
		         return st;
	         }},
	        {"qpathinfo1",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_qpathinfo1_send(m, ev, c, "a"); },
	         [](const bytes &rq) {
		         // A 22-byte answer with zero times and attributes; the file size is the 32-bit
		         // value at offset 12, checked in the receipt.
		         bytes d(22, 0);
		         put32(d, 12, 1234);
		         return trans2_reply(rq, bytes(2, 0), d);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         time_t t[3];
		         off_t s = 0;
		         uint16_t a = 0;
		         NTSTATUS st = cli_qpathinfo1_recv(r, &t[0], &t[1], &t[2], &s, &a);
		         EXPECT_EQ(s, 1234);
		         return st;
	         }},
	        {"list_old",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_list_old_send(m, ev, c, "\\*", 0x16); },
	         [](const bytes &rq) {
		         // no entries at all: the listing ends without a close
		         return korvi::smb::test::smb1_reply(0x81, korvi::smb::test::mid1(rq), 0x80000006, true,
		                                             {{bytes(2, 0), {}}});
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         struct file_info *fi = nullptr;
		         return cli_list_old_recv(r, m, &fi);
	         }},
	};
	for (const receipt &c : all) {
		SCOPED_TRACE(c.name);
		CliHarness h;
		share(h, false);
		HPOOL_CTX *frame = hpool_new(nullptr);
		kloop_req *req = c.send(frame, h.ev, h.cli);
		ASSERT_NE(req, nullptr);
		// Reads the request first because the reply must carry its message id.
		h.send_pdu(c.reply(h.read_pdu()));
		h.wait(req);
		// The order is the point of this test: the request has ended, the cli_state goes, and only
		// then is the result taken.
		hpool_free(h.cli);
		h.cli = nullptr;
		// Success is required here, where the other tests want a failure: the answer was complete
		// before anything was freed.
		EXPECT_TRUE(NT_STATUS_IS_OK(c.recv(req, frame)));
		hpool_free(frame);
	}
}

// The session or the tree connection (not the cli_state) freed while a
// request made on it waits: its reply ends the request once, with a status
// (a request whose session went cannot check its reply: aborted), and
// nothing reads the freed object. The transport's own requests with the
// whole connection freed under them end once too.
TEST(FreedUnder, TheSessionOrTreeFreedWhileARequestWaits)
{
	// Payload for the rows that send a buffer; static so that it can be named without capture and
	// outlives the waiting requests.
	static uint8_t buf[24] = {};
	struct smb2_call {
		const char *name;
		std::function<kloop_req *(HPOOL_CTX *, kloop_context *, cli_state *)> send;
		std::function<NTSTATUS(kloop_req *, HPOOL_CTX *)> recv;
		// False lets the loop below skip the row when it is the tree that is freed, since the
		// request would not notice the loss.
		bool names_tcon; // (a session setup or logoff names none)
	};
	// Fetches the tree at the moment of sending, from the cli_state of the current harness. The
	// rows copy this lambda into their own captures.
	auto t = [](cli_state *c) { return c->smb2.tcon; };
	const std::vector<smb2_call> all = {
	        {"query_info",
	         [t](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return smb2cli_query_info_send(m, ev, c->conn, 1000, c->smb2.session, t(c), 1, 5, 1024,
		                                        nullptr, 0, 0, 1, 2);
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         DATA_BLOB out = data_blob_null;
		         return smb2cli_query_info_recv(r, m, &out);
	         },
	         true},
	        {"set_info",
	         [t](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         DATA_BLOB in = data_blob_const(buf, 8);
		         return smb2cli_set_info_send(m, ev, c->conn, 1000, c->smb2.session, t(c), 1, 20, &in, 0, 1, 2);
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return smb2cli_set_info_recv(r); }, true},
	        {"ioctl",
	         [t](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return smb2cli_ioctl_send(m, ev, c->conn, 1000, c->smb2.session, t(c), 1, 2, 0x00140078, 0,
		                                   nullptr, 32, nullptr, 1);
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         DATA_BLOB i = data_blob_null, o = data_blob_null;
		         return smb2cli_ioctl_recv(r, m, &i, &o);
	         },
	         true},
	        {"flush",
	         [t](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return smb2cli_flush_send(m, ev, c->conn, 1000, c->smb2.session, t(c), 1, 2);
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return smb2cli_flush_recv(r); }, true},
	        {"query_directory",
	         [t](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return smb2cli_query_directory_send(m, ev, c->conn, 1000, c->smb2.session, t(c), 0x25, 0, 0, 1,
		                                             2, "*", 4096);
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         uint8_t *d = nullptr;
		         uint32_t n = 0;
		         return smb2cli_query_directory_recv(r, m, &d, &n);
	         },
	         true},
	        {"tcon",
	         [t](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return smb2cli_tcon_send(m, ev, c->conn, 1000, c->smb2.session, t(c), 0, "\\\\peer\\share");
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return smb2cli_tcon_recv(r); }, true},
	        {"tdis",
	         [t](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return smb2cli_tdis_send(m, ev, c->conn, 1000, c->smb2.session, t(c));
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return smb2cli_tdis_recv(r); }, true},
	        {"logoff",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return smb2cli_logoff_send(m, ev, c->conn, 1000, c->smb2.session);
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return smb2cli_logoff_recv(r); }, false},
	        {"session_setup",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         DATA_BLOB in = data_blob_const(buf, sizeof(buf));
		         return smb2cli_session_setup_send(m, ev, c->conn, 1000, c->smb2.session, 0, 1, 0, 0, &in);
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         struct iovec *iov = nullptr;
		         DATA_BLOB out = data_blob_null;
		         return smb2cli_session_setup_recv(r, m, &iov, &out);
	         },
	         false},
	        {"validate_negotiate_info",
	         [t](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return smb2cli_validate_negotiate_info_send(m, ev, c->conn, 1000, c->smb2.session, t(c));
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return smb2cli_validate_negotiate_info_recv(r); }, true},
	        // and through the connection layer, which keeps both in cli
	        {"cli_ntcreate",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_ntcreate_send(m, ev, c, "a.txt", 0, 0x120089, 0, 7, 1, 0, 0);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         uint16_t f = 0;
		         return cli_ntcreate_recv(r, &f, nullptr);
	         },
	         true},
	        {"cli_tree_connect",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_tree_connect_send(m, ev, c, "share", "?????", "", 1);
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_tree_connect_recv(r); }, true},
	        {"cli_session_setup",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_session_setup_send(m, ev, c, "user", "secret", 7, "secret", 7, "DOM");
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_session_setup_recv(r); }, false},
	};
	enum freed {
		session,
		tree,
		connection
	};
	// The same rows run three times, each time with another object taken away. The rounds differ
	// in whether a reply can still arrive and in the status expected at the end.
	for (freed what : {session, tree, connection}) {
		for (const smb2_call &c : all) {
			if (what == tree && !c.names_tcon)
				continue;
			SCOPED_TRACE(std::string(what == tree      ? "tree "
			                         : what == session ? "session "
			                                           : "connection ") +
			             c.name);
			CliHarness h;
			share(h, true);
			HPOOL_CTX *frame = hpool_new(nullptr);
			kloop_req *req = c.send(frame, h.ev, h.cli);
			ASSERT_NE(req, nullptr);
			int ended = 0;
			kloop_req_set_callback(
			        req, [](kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); },
			        &ended);
			turn_until(
			        h, [&] { return !kloop_req_is_in_progress(req) || h.peer_readable(); }, 1000);
			// Stricter than free_under: here the request must be waiting, since the test is about
			// what the reply finds after the object has gone.
			ASSERT_TRUE(kloop_req_is_in_progress(req));
			// Taken off the wire before anything is freed, because the reply is built from it and
			// the opcode picks both the reply and the expected status.
			bytes request = h.read_pdu();
			uint16_t op = smb2_opcode(request);
			if (what == connection) {
				// (no reply can come)
				hpool_free(h.cli);
				h.cli = nullptr;
			} else {
				// Only one object is freed in this branch. The cli_state and the connection stay
				// up so that the reply can still be delivered, and the pointer in the cli_state is
				// cleared so that nothing finds the freed object through it.
				if (what == tree) {
					hpool_free(h.cli->smb2.tcon);
					h.cli->smb2.tcon = nullptr;
				} else {
					hpool_free(h.cli->smb2.session);
					h.cli->smb2.session = nullptr;
				}
				// the reply the request waited for: a tree connect's and a
				// tree disconnect's succeed, the others' fail
				if (op == 0x03)
					h.send_pdu(smb2_answer(request, 0, korvi::smb::test::body_of(0x10, 16)));
				else if (op == 0x04)
					h.send_pdu(smb2_answer(request, 0, korvi::smb::test::body_of(0x04, 4)));
				else
					h.send_pdu(smb2_error(request, 0xC0000022));
			}
			turn_until(
			        h, [&] { return !kloop_req_is_in_progress(req); }, 3000);
			ASSERT_FALSE(kloop_req_is_in_progress(req));
			// Turns the loop three more times before the count of endings is checked, as
			// free_under does.
			int turns = 0;
			turn_until(
			        h, [&] { return ++turns > 3; }, 200, 1);
			NTSTATUS status = c.recv(req, frame);
			// A lost connection is reported as such. A lost session gives an abort whatever the
			// server said, and so does a tree connect that no longer has a tree to record its
			// success in. With only the tree gone, the server's refusal must come through
			// unchanged as access denied. A tree disconnect in that round is held to no particular
			// status, only to ending once.
			if (what == connection)
				EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_DISCONNECTED))
				        << nt_errstr(status);
			else if (what == session || op == 0x03)
				EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_REQUEST_ABORTED)) << nt_errstr(status);
			else if (op != 0x04)
				EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_ACCESS_DENIED)) << nt_errstr(status);
			EXPECT_EQ(ended, 1);
			hpool_free(frame);
		}
	}
}

// Requests of several steps, freed once the first step was answered and
// the next one waits: a listing's continuation, a message's text, a
// reparse-point read after its open.
TEST(FreedUnder, TheCliStateFreedWhileALaterStepWaits)
{
	// Rows for requests that need several exchanges. The server answers the first and stays silent
	// on the second, so the free falls between the steps.
	struct stepped {
		const char *name;
		std::function<kloop_req *(HPOOL_CTX *, kloop_context *, cli_state *)> send;
		// Must succeed and leave work to do: a reply that finished the request would make the
		// assertions after it fail.
		std::function<bytes(const bytes &request)> first_reply;
		std::function<NTSTATUS(kloop_req *, HPOOL_CTX *)> recv;
	};
	const std::vector<stepped> all = {
	        {"list continuation",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_list_send(m, ev, c, "\\*", 0x16, 1); },
	         [](const bytes &rq) {
		         // Ten bytes of search results. The end-of-search word at offset 4 stays zero, and
		         // that is what makes the client ask for the next part.
		         bytes params(10, 0);
		         put16(params, 0, 1); // search handle
		         put16(params, 2, 1); // one entry, more to come
		         // One directory entry: 27 fixed bytes whose last one, at 26, is the name's length
		         // 1, followed by the name "f" and a zero byte.
		         bytes entry(27, 0);
		         entry[26] = 1;
		         entry.push_back('f');
		         entry.push_back(0);
		         return trans2_reply(rq, params, entry);
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         struct file_info *fi = nullptr;
		         size_t n = 0;
		         return cli_list_recv(r, m, &fi, &n);
	         }},
	        {"message text",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_message_send(m, ev, c, "h", "u", "hello");
	         },
	         [](const bytes &rq) {
		         return korvi::smb::test::smb1_reply(0xD5, korvi::smb::test::mid1(rq), 0, true,
		                                             {{bytes{5, 0}, {}}});
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_message_recv(r); }},
	        {"symlink after its open",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_symlink_send(m, ev, c, "l", "t", 0); },
	         [](const bytes &rq) {
		         // The reply to the open, 34 words long. 0xFF in the first byte says that no
		         // further command is chained. The file number stands at the odd offset 5, behind
		         // the four AndX bytes and a one-byte field.
		         bytes words(68, 0);
		         words[0] = 0xFF;
		         put16(words, 5, 0x4001);
		         return korvi::smb::test::smb1_reply(0xA2, korvi::smb::test::mid1(rq), 0, true, {{words, {}}});
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_symlink_recv(r); }},
	        {"readlink after its open",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_readlink_send(m, ev, c, "l"); },
	         [](const bytes &rq) {
		         // The same open reply as for the symlink: the client needs a file number before
		         // it can ask for the reparse point.
		         bytes words(68, 0);
		         words[0] = 0xFF;
		         put16(words, 5, 0x4001);
		         return korvi::smb::test::smb1_reply(0xA2, korvi::smb::test::mid1(rq), 0, true, {{words, {}}});
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         char *s = nullptr, *p = nullptr;
		         uint32_t f = 0;
		         return cli_readlink_recv(r, m, &s, &p, &f);
	         }},
	};
	for (const stepped &c : all) {
		SCOPED_TRACE(c.name);
		CliHarness h;
		share(h, false);
		HPOOL_CTX *frame = hpool_new(nullptr);
		kloop_req *req = c.send(frame, h.ev, h.cli);
		ASSERT_NE(req, nullptr);
		int ended = 0;
		kloop_req_set_callback(
		        req, [](kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); }, &ended);
		// The first request is read and answered in one step, so whatever the server's side holds
		// after this belongs to the second step.
		h.send_pdu(c.first_reply(h.read_pdu()));
		// the next step goes out; its reply never comes
		turn_until(
		        h, [&] { return !kloop_req_is_in_progress(req) || h.peer_readable(); }, 1000);
		// Both conditions are needed: still in progress shows that the first reply did not end the
		// request, and a readable peer that the next step has really been sent.
		ASSERT_TRUE(kloop_req_is_in_progress(req));
		ASSERT_TRUE(h.peer_readable());
		hpool_free(h.cli);
		h.cli = nullptr;
		turn_until(
		        h, [&] { return !kloop_req_is_in_progress(req); }, 3000);
		ASSERT_FALSE(kloop_req_is_in_progress(req));
		int turns = 0;
		turn_until(
		        h, [&] { return ++turns > 3; }, 200, 1);
		EXPECT_EQ(ended, 1);
		NTSTATUS status = c.recv(req, frame);
		// Both steps count as one request to the caller, so the loss during the second is reported
		// like a loss during the first.
		EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_DISCONNECTED)) << nt_errstr(status);
		hpool_free(frame);
	}
}

// The connection freed (with its cli_state) while its negotiate waits, in
// each of the negotiate's forms: SMB1 only, SMB1 offering SMB2, SMB2 only.
TEST(FreedUnder, TheConnectionFreedWhileItsNegotiateWaits)
{
	// Lowest and highest dialect offered; the pair decides which form the negotiate takes on the
	// wire.
	const std::pair<enum protocol_types, enum protocol_types> ranges[] = {
	        {PROTOCOL_NT1, PROTOCOL_NT1},
	        {PROTOCOL_NT1, PROTOCOL_SMB3_11},
	        {PROTOCOL_SMB2_02, PROTOCOL_SMB3_11},
	};
	for (const auto &[lo, hi] : ranges) {
		SCOPED_TRACE(int(hi));
		CliHarness h;
		HPOOL_CTX *frame = hpool_new(nullptr);
		// Made on the bare connection, without share(): no dialect, session or tree may be settled
		// before a negotiate.
		kloop_req *req = smbXcli_negprot_send(frame, h.ev, h.cli->conn, 1000, lo, hi);
		ASSERT_NE(req, nullptr);
		turn_until(
		        h, [&] { return !kloop_req_is_in_progress(req) || h.peer_readable(); }, 1000);
		// The negotiate must be waiting for its answer before the connection is freed, or the test
		// would only see an early failure.
		ASSERT_TRUE(kloop_req_is_in_progress(req));
		hpool_free(h.cli);
		h.cli = nullptr;
		turn_until(
		        h, [&] { return !kloop_req_is_in_progress(req); }, 3000);
		ASSERT_FALSE(kloop_req_is_in_progress(req));
		NTSTATUS status = smbXcli_negprot_recv(req);
		EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_DISCONNECTED)) << nt_errstr(status);
		hpool_free(frame);
	}
}

// The server-side copy's progress callback frees the cli_state: the copy
// ends there, without reaching for the freed connection or its handles.
TEST(FreedUnder, TheCliStateFreedByTheCopysCallback)
{
	CliHarness h;
	share(h, true);
	uint16_t fnum = 0;
	kloop_req *open = cli_ntcreate_send(h.mem, h.ev, h.cli, "a", 0, 0x12019F, 0, 7, 1, 0, 0);
	h.send_pdu(smb2_create_reply(h.read_pdu(), 0x77));
	h.wait(open);
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_ntcreate_recv(open, &fnum, nullptr)));
	hpool_free(open);

	// Builds an ioctl response: 48 fixed bytes and then the output. The offset at 32 counts from
	// the start of the SMB2 header, so it is 64 + 48 = 112, and the output's length goes to 36.
	auto ioctl_reply = [](const bytes &request, const bytes &out) {
		bytes body = korvi::smb::test::body_of(0x31, 48 + out.size());
		put32(body, 32, 64 + 48);
		put32(body, 36, uint32_t(out.size()));
		std::copy(out.begin(), out.end(), body.begin() + 48);
		return smb2_answer(request, 0, body);
	};
	// one request's worth and a byte more: a second request would follow
	const uint64_t per_request =
	        uint64_t(smb2cli_conn_cc_chunk_len(h.cli->conn)) * smb2cli_conn_cc_max_chunks(h.cli->conn);
	// Handed to the callback as its private pointer: the harness whose cli_state it frees, and a
	// count of its runs.
	struct freeing {
		CliHarness *h;
		int calls;
	} f = {&h, 0};
	// Copies within a single file, to a destination far behind the start of the source. The extra
	// byte leaves the copy unfinished after the first full request, so it has a reason to use the
	// connection again.
	kloop_req *req = cli_smb2_splice_send(
	        h.mem, h.ev, h.cli, fnum, fnum, per_request + 1, 0, 1 << 30,
	        [](uint64_t, void *priv) {
		        auto *f = static_cast<freeing *>(priv);
		        f->calls++;
		        // Happens while the copy is in the middle of handling its reply: everything it
		        // does after the callback returns must do without the cli_state.
		        hpool_free(f->h->cli);
		        f->h->cli = nullptr;
		        // The callback asks to continue, so the end of the copy can only come from the
		        // lost connection and not from the caller's wish.
		        return 1; // go on
	        },
	        &f);
	ASSERT_NE(req, nullptr);
	h.send_pdu(ioctl_reply(h.read_pdu(), bytes(32, 0))); // the resume key
	bytes copy = h.read_pdu();
	// Three 32-bit values: the chunks written, the length of a chunk and the total. They report
	// the whole first request as done, so only the one extra byte is left.
	bytes written(12, 0);
	// The limits are read from the connection before the reply goes out, because the callback that
	// the reply sets off frees it.
	put32(written, 0, uint32_t(smb2cli_conn_cc_max_chunks(h.cli->conn)));
	put32(written, 4, smb2cli_conn_cc_chunk_len(h.cli->conn));
	put32(written, 8, uint32_t(per_request));
	h.send_pdu(ioctl_reply(copy, written));
	turn_until(
	        h, [&] { return !kloop_req_is_in_progress(req); }, 3000);
	ASSERT_FALSE(kloop_req_is_in_progress(req));
	EXPECT_EQ(f.calls, 1);
	uint64_t done = 0;
	NTSTATUS status = cli_smb2_splice_recv(req, &done);
	EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_DISCONNECTED)) << nt_errstr(status);
	// The receipt still reports the bytes copied before the end, next to a failing status.
	EXPECT_EQ(done, per_request);
}

// Two requests on one connection, both answered in one go: the first one's
// callback waits for its turn while the second one's ends, and the caller
// frees the cli_state there. The first one then finds its reply taken but
// the connection gone: it ends with a status and reads nothing of it.
TEST(FreedUnder, TheCliStateFreedWhileAnAnsweredRequestWaitsItsTurn)
{
	// Rows whose first reply calls for another step on the connection, so that carrying on after
	// the free would need the freed cli_state.
	struct answered {
		const char *name;
		std::function<kloop_req *(HPOOL_CTX *, kloop_context *, cli_state *)> send;
		std::function<bytes(const bytes &request)> reply;
		std::function<NTSTATUS(kloop_req *, HPOOL_CTX *)> recv;
	};
	// One entry, with the end-of-search word left zero: the listing would go on to ask for more,
	// which it can no longer do.
	auto list_reply = [](const bytes &rq) {
		bytes params(10, 0);
		put16(params, 0, 1);
		put16(params, 2, 1);
		bytes entry(27, 0);
		entry[26] = 1;
		entry.push_back('f');
		entry.push_back(0);
		return trans2_reply(rq, params, entry);
	};
	const std::vector<answered> all = {
	        {"list",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) { return cli_list_send(m, ev, c, "\\*", 0x16, 1); },
	         list_reply,
	         [](kloop_req *r, HPOOL_CTX *m) {
		         struct file_info *fi = nullptr;
		         size_t n = 0;
		         return cli_list_recv(r, m, &fi, &n);
	         }},
	        {"message",
	         [](HPOOL_CTX *m, kloop_context *ev, cli_state *c) {
		         return cli_message_send(m, ev, c, "h", "u", "hello");
	         },
	         [](const bytes &rq) {
		         return korvi::smb::test::smb1_reply(0xD5, korvi::smb::test::mid1(rq), 0, true,
		                                             {{bytes{5, 0}, {}}});
	         },
	         [](kloop_req *r, HPOOL_CTX *) { return cli_message_recv(r); }},
	};
	for (const answered &c : all) {
		SCOPED_TRACE(c.name);
		CliHarness h;
		share(h, false);
		HPOOL_CTX *frame = hpool_new(nullptr);
		kloop_req *first = c.send(frame, h.ev, h.cli);
		ASSERT_NE(first, nullptr);
		// Each request is read before the next one is sent, so the two are kept apart and the
		// replies can be matched by message id.
		bytes first_pdu = h.read_pdu();
		kloop_req *second = cli_chkpath_send(frame, h.ev, h.cli, "d");
		ASSERT_NE(second, nullptr);
		bytes second_pdu = h.read_pdu();
		// Only the second request gets a callback that frees. The first one's reply has been taken
		// by then, but its own handling is still to come.
		kloop_req_set_callback(
		        second,
		        [](kloop_req *r) {
			        auto *hh = static_cast<CliHarness *>(kloop_req_callback_data_void(r));
			        hpool_free(hh->cli);
			        hh->cli = nullptr;
		        },
		        &h);
		// Both replies are framed and joined in one buffer, the first request's in front, so that
		// a single write delivers them together. Sent one by one, the first could be handled
		// completely before the second arrived.
		bytes both = korvi::smb::test::frame(c.reply(first_pdu));
		bytes second_reply = korvi::smb::test::frame(
		        korvi::smb::test::smb1_reply(0x10, korvi::smb::test::mid1(second_pdu), 0, true, {{{}, {}}}));
		both.insert(both.end(), second_reply.begin(), second_reply.end());
		ASSERT_EQ(write(h.peer_fd, both.data(), both.size()), ssize_t(both.size()));
		// Waits for two things: the first request has ended, and the second one's callback has
		// run, which shows in the cleared pointer.
		turn_until(
		        h, [&] { return !kloop_req_is_in_progress(first) && h.cli == nullptr; }, 3000);
		ASSERT_EQ(h.cli, nullptr);
		ASSERT_FALSE(kloop_req_is_in_progress(first));
		NTSTATUS status = c.recv(first, frame);
		// Any failure is accepted; what matters is that the listing or message does not claim
		// success.
		EXPECT_FALSE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		hpool_free(frame);
	}
}

// A session setup and a tree connect chained into one request, answered
// by one reply: both callbacks wait for their turn, and the caller frees
// the cli_state in the first one's. The tree connect then ends with a
// status, recording nothing in the freed connection.
TEST(FreedUnder, TheCliStateFreedBetweenTheMembersOfAnAnsweredChain)
{
	CliHarness h;
	share(h, false);
	HPOOL_CTX *frame = hpool_new(nullptr);
	kloop_req *setup_sub = nullptr, *tcon_sub = nullptr;
	// The create calls return a request for the caller and, through the last argument, the part
	// that goes on the wire. Nothing is sent until both parts are submitted together as one chain.
	kloop_req *setup = cli_session_setup_guest_create(frame, h.ev, h.cli, &setup_sub);
	kloop_req *tcon = cli_tcon_andx_create(frame, h.ev, h.cli, "share", "?????", "", 1, &tcon_sub);
	ASSERT_TRUE(setup != nullptr && tcon != nullptr && setup_sub != nullptr && tcon_sub != nullptr);
	kloop_req *chain[2] = {setup_sub, tcon_sub};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb1cli_req_chain_submit(chain, 2)));
	// The setup is the chain's first member, so its callback runs while the tree connect, answered
	// by the same reply, has yet to take its share.
	kloop_req_set_callback(
	        setup,
	        [](kloop_req *r) {
		        auto *hh = static_cast<CliHarness *>(kloop_req_callback_data_void(r));
		        hpool_free(hh->cli);
		        hh->cli = nullptr;
	        },
	        &h);
	bytes request = h.read_pdu();
	// Three parameter words for each member. The tree connect's data, "A:" with a zero, would be a
	// valid success if the cli_state were still there.
	bytes setup_words(6, 0), tcon_words(6, 0);
	bytes reply = korvi::smb::test::smb1_reply(0x73, korvi::smb::test::mid1(request), 0, true,
	                                           {{setup_words, bytes{0, 0, 0}}, {tcon_words, bytes{'A', ':', 0}}});
	// Byte 33 is the first parameter byte, after the 32-byte header and the word count.
	reply[33] = 0x75; // the chain's next command: the tree connect
	h.send_pdu(reply);
	turn_until(
	        h, [&] { return !kloop_req_is_in_progress(tcon); }, 3000);
	ASSERT_FALSE(kloop_req_is_in_progress(tcon));
	EXPECT_EQ(h.cli, nullptr) << "the setup's callback did not run";
	// The setup ended before its own callback freed the cli_state, so its success stands and can
	// still be received.
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_session_setup_guest_recv(setup)));
	NTSTATUS status = cli_tcon_andx_recv(tcon);
	// The server accepted the tree connect, but there is no cli_state left to hold the tree, so
	// the caller must hear of the lost connection.
	EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_DISCONNECTED)) << nt_errstr(status);
	hpool_free(frame);
}

// The pull's sink and the push's source free the cli_state from inside
// the transfer: it ends there, with the connection's end, reading nothing
// of it.
TEST(FreedUnder, TheCliStateFreedByATransfersCallback)
{
	// Shared by both directions through the private pointer; the count tells free_at which call it
	// is in.
	struct freeing {
		CliHarness *h;
		int calls;
	};
	for (bool pull : {true, false}) {
		SCOPED_TRACE(pull ? "pull" : "push");
		CliHarness h;
		share(h, true);
		uint16_t fnum = 0;
		kloop_req *open = cli_ntcreate_send(h.mem, h.ev, h.cli, "a", 0, 0x12019F, 0, 7, 1, 0, 0);
		h.send_pdu(smb2_create_reply(h.read_pdu(), 0x77));
		h.wait(open);
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_ntcreate_recv(open, &fnum, nullptr)));
		hpool_free(open);
		// the pull's sink frees it at its first piece, the push's source
		// when it is asked for the second
		freeing f = {&h, 0};
		// The count is compared before it is raised: at = 0 frees in the first call, at = 1 in the
		// second. Later calls no longer match, so the cli_state is freed only once.
		auto free_at = [](void *priv, int at) {
			auto *ff = static_cast<freeing *>(priv);
			if (ff->calls++ == at) {
				hpool_free(ff->h->cli);
				ff->h->cli = nullptr;
			}
		};
		// The sink and the source capture nothing and so cannot reach the local free_at. A static
		// pointer can be named without a capture.
		static void (*free_at_fn)(void *, int) = nullptr;
		free_at_fn = free_at;
		// The 200000 bytes are more than the 65536-byte window covers, so a pull that went on
		// after its first piece would need the connection again.
		kloop_req *req = pull ? cli_pull_send(
		                                h.mem, h.ev, h.cli, fnum, 0, 200000, 65536,
		                                [](const uint8_t *, size_t, void *priv) {
			                                free_at_fn(priv, 0);
			                                // Reports success, so the pull is not ended by its
			                                // sink.
			                                return NT_STATUS_OK;
		                                },
		                                &f)
		                      : cli_push_send(
		                                h.mem, h.ev, h.cli, fnum, 0, 0, 2,
		                                [](uint8_t *buf, size_t n, void *priv) {
			                                // The source still fills the buffer after freeing the
			                                // cli_state: the push then holds data but has no
			                                // connection to send it on.
			                                free_at_fn(priv, 1);
			                                memset(buf, 'x', n);
			                                return n;
		                                },
		                                &f);
		ASSERT_NE(req, nullptr);
		if (pull) {
			// every read the window holds, each with what it asked for
			turn_until(
			        h, [&] { return h.peer_readable(); }, 1000);
			while (h.peer_readable()) {
				bytes rq = h.read_pdu();
				// The requested length, little-endian at offset 4 of the read's body and so at 64
				// + 4 = 68 of the PDU.
				uint32_t len = uint32_t(rq[68] | rq[69] << 8 | rq[70] << 16 | uint32_t(rq[71]) << 24);
				bytes body = korvi::smb::test::body_of(0x11, 16 + len);
				// The data's offset from the header: 64 + 16 = 80, which is 0x50. The length
				// follows at 4 and matches the request, so no read looks short.
				body[2] = 0x50;
				put32(body, 4, len);
				h.send_pdu(smb2_answer(rq, 0, body));
			}
		} else {
			bytes rq = h.read_pdu();
			bytes body = korvi::smb::test::body_of(0x11, 16);
			// Confirms as many bytes as the write carried, read from the same offset 68. The push
			// has no remainder to repeat and turns to its source for more.
			put32(body, 4, uint32_t(rq[68] | rq[69] << 8 | rq[70] << 16 | uint32_t(rq[71]) << 24));
			h.send_pdu(smb2_answer(rq, 0, body));
		}
		turn_until(
		        h, [&] { return !kloop_req_is_in_progress(req); }, 3000);
		ASSERT_FALSE(kloop_req_is_in_progress(req));
		EXPECT_EQ(h.cli, nullptr) << "the callback did not free the connection";
		// A pull's receipt also needs a place for the byte count, so it is wrapped in a lambda
		// called on the spot to fit the conditional expression.
		NTSTATUS status = pull ? [&] {
			uint64_t n = 0;
			return cli_pull_recv(req, &n);
		}()
		                       : cli_push_recv(req);
		EXPECT_FALSE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
	}
}

// The notify watch's callback frees the cli_state (a caller freeing its
// context from inside it): the watch asks nothing more over it and ends.
TEST(FreedUnder, TheCliStateFreedByANotifyWatchsCallback)
{
	CliHarness h;
	share(h, false);
	// The harness and the call count for the callback, which can capture nothing itself.
	struct freeing {
		CliHarness *h;
		int calls;
	} f = {&h, 0};
	// An SMB1 share takes the file number as given, so the directory to watch needs no open here.
	kloop_req *req = korvi::smbc::smbc_notify_cb_send(
	        h.mem, h.ev, h.cli, 0x4001, false, 0x17, 0,
	        [](const struct smbc_notify_action *, size_t, void *priv) {
		        auto *f = static_cast<freeing *>(priv);
		        f->calls++;
		        hpool_free(f->h->cli);
		        f->h->cli = nullptr;
		        // Zero asks the watch to continue: without the free it would send the next notify
		        // request.
		        return 0; // go on watching
	        },
	        &f);
	ASSERT_NE(req, nullptr);
	turn_until(
	        h, [&] { return !kloop_req_is_in_progress(req) || h.peer_readable(); }, 1000);
	// The message prints the watch's own status if it ended before its first request was out.
	ASSERT_TRUE(kloop_req_is_in_progress(req)) << nt_errstr(korvi::smbc::smbc_notify_cb_recv(req));
	// an NT TRANSACT reply with no parameters: no change listed
	bytes words(36, 0);
	// Parameters and data both start behind the 36 bytes of words and the byte count, at 32 + 1 +
	// 36 + 2 = 71. Their counts stay zero, so the offsets point at the end of the reply and no
	// byte is read there.
	put32(words, 15, 32 + 1 + 36 + 2); // the parameters' offset
	put32(words, 27, 32 + 1 + 36 + 2); // the data's
	h.send_pdu(korvi::smb::test::smb1_reply(0xA0, korvi::smb::test::mid1(h.read_pdu()), 0, true, {{words, {}}}));
	turn_until(
	        h, [&] { return !kloop_req_is_in_progress(req); }, 3000);
	ASSERT_FALSE(kloop_req_is_in_progress(req));
	// The callback runs even for an answer that lists no change, and it must not run again after
	// it has freed the cli_state.
	EXPECT_EQ(f.calls, 1);
	NTSTATUS status = korvi::smbc::smbc_notify_cb_recv(req);
	// The status comes from the lost connection, as the callback itself did not ask to stop.
	EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_DISCONNECTED)) << nt_errstr(status);
}
