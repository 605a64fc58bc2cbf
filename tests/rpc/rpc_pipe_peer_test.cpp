// The pipe against impacket's DCE/RPC server (tests/rpc/rpc_peer.py):
// binds, echo calls of every fragment shape, raw wkssvc and srvsvc calls
// that impacket decodes and encodes, faults, the endpoint mapper and a
// local socket.
#include "common/capture_marker.h"
#include "common/command.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_dbgidl.h>
#include <korvi/gen/ndr_epmapper.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the Python responder as a child process and drives the client pipe against it over TCP, a
// local socket and the endpoint mapper. The peer reports its port numbers in one line on its
// standard output and lives until its standard input closes, so the object's lifetime is the
// server's lifetime. The fixture shares one peer among its tests, while the local socket and
// mapper tests start their own with extra environment settings. Most TCP tests get their pipe from
// open_bound, which connects and binds anonymously, and then make typed or raw calls on it.
struct Peer {
	pid_t pid = -1;
	int in_fd = -1;
	int wkst = 0, srvs = 0, echo = 0, epm = 0;

	// Returns true only after all four ports have been read. Each env entry has the form
	// NAME=value and reaches the child alone. If fork fails, pid stays -1, the read below meets
	// end of file, and the destructor has no process to wait for.
	bool start(const std::vector<std::string> &env = {})
	{
		int in[2], out[2];
		if (pipe(in) != 0 || pipe(out) != 0) {
			return false;
		}
		pid = fork();
		if (pid == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			// If the child kept this write end, its own standard input would never reach end of
			// file and closing in_fd would not stop it.
			close(in[1]);
			close(out[0]);
			for (const std::string &e : env) {
				// putenv keeps the pointer it is given, so each string needs storage that lasts
				// until exec.
				putenv(strdup(e.c_str()));
			}
			std::string script = std::string(KORVI_SOURCE_DIR) + "/tests/rpc/rpc_peer.py";
			execl("/usr/bin/python3", "python3", script.c_str(), (char *)nullptr);
			// Reached only if exec fails. _exit keeps the forked copy from running the test
			// program's exit handlers, and the parent then sees end of file and start returns
			// false.
			_exit(127);
		}
		close(in[0]);
		// While the parent held this write end, a child that died early would not show up as end
		// of file.
		close(out[1]);
		in_fd = in[1];
		std::string line;
		struct pollfd pfd = {out[0], POLLIN, 0};
		// The line may arrive in pieces, so reading goes on until the newline. The 30 seconds
		// apply to each wait, not to the whole loop.
		while (line.find('\n') == std::string::npos && poll(&pfd, 1, 30000) == 1) {
			char buf[256];
			ssize_t n = read(out[0], buf, sizeof buf);
			if (n <= 0) {
				break;
			}
			line.append(buf, (size_t)n);
		}
		// Nothing reads the peer's output after this, so the port line has to be all it needs to
		// print there.
		close(out[0]);
		return sscanf(line.c_str(), "WKST=%d SRVS=%d ECHO=%d EPM=%d", &wkst, &srvs, &echo, &epm) == 4;
	}

	// Gives the peer 50 waits of 100 ms, about 5 seconds, to leave by itself before it is killed.
	// Either path reaps the process, so no zombie stays behind.
	~Peer()
	{
		if (in_fd >= 0) {
			close(in_fd); // the peer exits at end of input
		}
		if (pid > 0) {
			for (int i = 0; i < 50; i++) {
				if (waitpid(pid, nullptr, WNOHANG) == pid) {
					return;
				}
				usleep(100000);
			}
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
};

// The port stays zero because the callers pass it separately or have it looked up.
struct sockaddr_storage loopback()
{
	struct sockaddr_storage ss = {};
	auto *sin = (struct sockaddr_in *)&ss;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return ss;
}

// wkssvc and srvsvc have no tables of their own yet: raw calls need only
// their syntax.
struct ndr_interface_table syntax_only(const char *name, const char *uuid, uint32_t version)
{
	// Everything but the name and syntax stays zero, so such a table describes no calls and serves
	// only binds, lookups and raw calls.
	struct ndr_interface_table r = {};
	r.name = name;
	GUID_from_string(uuid, &r.syntax_id.uuid);
	r.syntax_id.if_version = version;
	return r;
}

const struct ndr_interface_table *srvsvc_table()
{
	// The static is built on the first call and keeps its address for the whole run, so a pipe may
	// go on pointing at it.
	static struct ndr_interface_table t = syntax_only("srvsvc", "4b324fc8-1670-01d3-1278-5a47bf6ee188", 3);
	return &t;
}

const struct ndr_interface_table *wkssvc_table()
{
	static struct ndr_interface_table t = syntax_only("wkssvc", "6bffd098-a112-3610-9833-46c3f87e345a", 1);
	return &t;
}

// Returns null only if the connection fails. A failed bind still returns the pipe: with
// bind_status the caller judges the result, without it the failure is recorded here. EXPECT is
// used because ASSERT cannot return from a function that has a result.
struct rpc_pipe_client *open_bound(HPOOL_CTX *mem, int port, const struct ndr_interface_table *table,
                                   NTSTATUS *bind_status = nullptr)
{
	struct sockaddr_storage ss = loopback();
	struct rpc_pipe_client *p = nullptr;
	NTSTATUS status = rpc_pipe_open_tcp_at_port(mem, "127.0.0.1", &ss, (uint16_t)port, table, &p);
	EXPECT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
	if (!NT_STATUS_IS_OK(status)) {
		return nullptr;
	}
	struct pipe_auth_data *auth = nullptr;
	EXPECT_TRUE(NT_STATUS_IS_OK(rpccli_anon_bind_data(p, &auth)));
	status = rpc_pipe_bind(p, auth);
	if (bind_status != nullptr) {
		*bind_status = status;
	} else {
		EXPECT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
	}
	return p;
}

// The peer is started once for the suite because starting Python is slow, so tests must leave it
// able to serve the next one. The pool is new for each test and takes the pipes and replies with
// it when the fixture is destroyed.
class PipePeer : public ::testing::Test {
protected:
	static Peer *peer;
	static void SetUpTestSuite()
	{
		peer = new Peer;
		ASSERT_TRUE(peer->start()) << "the impacket peer did not start";
	}
	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	~PipePeer() override { hpool_free(mem); }
};
Peer *PipePeer::peer = nullptr;

TEST_F(PipePeer, EchoCallsOfEveryFragmentShape)
{
	struct rpc_pipe_client *p = open_bound(mem, peer->echo, &ndr_table_rpcecho);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->max_xmit_frag, 4280);
	struct echo_AddOne add = {};
	uint32_t out = 0;
	add.in.in_data = 41;
	add.out.out_data = &out;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho,
	                                                       NDR_ECHO_ADDONE, mem, &add)));
	EXPECT_EQ(*add.out.out_data, 42u);

	// A 4280-byte fragment less its 24-byte request header holds 4256 bytes of stub data. One byte
	// fits in a single fragment, the middle sizes lie around that limit, and 1 MiB takes at least
	// 247 fragments.
	for (uint32_t len : {1u, 4256u, 4257u, 1024u * 1024u}) {
		std::vector<uint8_t> in(len), back(len);
		for (uint32_t i = 0; i < len; i++) {
			// The pattern repeats every 256 bytes and 4256 is not a multiple of that, so a lost or
			// swapped fragment shows up in the comparison.
			in[i] = (uint8_t)(i * 7 + 3);
		}
		struct echo_EchoData r = {};
		r.in.len = len;
		r.in.in_data = in.data();
		r.out.out_data = back.data();
		NTSTATUS status = dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho,
		                                             NDR_ECHO_ECHODATA, mem, &r);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << len << " " << nt_errstr(status);
		EXPECT_EQ(memcmp(r.out.out_data, in.data(), len), 0) << len;
	}

	// an opnum the server does not serve: the fault's status, the pipe stays usable
	struct echo_TestSleep sleep = {};
	// Zero seconds keeps the test short even if a server does serve the call.
	sleep.in.seconds = 0;
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho,
	                                                 NDR_ECHO_TESTSLEEP, mem, &sleep)),
	          NT_STATUS_V(NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE));
	EXPECT_TRUE(rpccli_is_connected(p));
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho,
	                                                       NDR_ECHO_ADDONE, mem, &add)));
	// The setter returns the previous timeout in milliseconds, so the second call both proves the
	// first took effect and puts 10000 back.
	EXPECT_EQ(rpccli_set_timeout(p, 5000), 10000u);
	EXPECT_EQ(rpccli_set_timeout(p, 10000), 5000u);
	DATA_BLOB key;
	// An anonymous bind agrees on no key, so asking for one has to fail.
	EXPECT_EQ(NT_STATUS_V(cli_get_session_key(mem, p, &key)), NT_STATUS_V(NT_STATUS_NO_USER_SESSION_KEY));
}

TEST_F(PipePeer, RejectedInterfaceFailsTheBind)
{
	// Passing status makes the failed bind an expected outcome instead of a test failure inside
	// open_bound. The TCP connection itself succeeds, so the pipe is not null.
	NTSTATUS status;
	struct rpc_pipe_client *p = open_bound(mem, peer->wkst, &ndr_table_rpcecho, &status);
	ASSERT_NE(p, nullptr);
	// impacket drops the connection instead of answering with a rejection
	EXPECT_FALSE(NT_STATUS_IS_OK(status));
	EXPECT_FALSE(rpccli_is_connected(p));
}

TEST_F(PipePeer, RawWorkstationAndShareCalls)
{
	struct rpc_pipe_client *p = open_bound(mem, peer->wkst, wkssvc_table());
	ASSERT_NE(p, nullptr);
	// NetrWkstaGetInfo(NULL, 100)
	const uint8_t getinfo[] = {0, 0, 0, 0, 100, 0, 0, 0};
	uint8_t *out = nullptr;
	size_t out_len = 0;
	// Starts nonzero so that the zero expected below proves the call wrote it.
	uint32_t flags = 9;
	NTSTATUS st = dcerpc_binding_handle_raw_call(p->binding_handle, nullptr, 0, 0, getinfo, sizeof getinfo, mem,
	                                             &out, &out_len, &flags);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	ASSERT_GT(out_len, 8u);
	EXPECT_EQ(flags, 0u);
	EXPECT_EQ(out[0], 100) << "the info level comes back first";
	EXPECT_EQ(memcmp(out + out_len - 4, "\0\0\0\0", 4), 0) << "WERR_OK";

	// an opnum impacket does not serve: its fault code, mapped
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_handle_raw_call(p->binding_handle, nullptr, 1, 0, getinfo, sizeof getinfo,
	                                                     mem, &out, &out_len, &flags)),
	          NT_STATUS_V(dcerpc_fault_to_nt_status(0x6e4)));

	// NetrShareEnum(NULL, level 1, max length -1, no resume handle): an answer of several fragments
	struct rpc_pipe_client *s = open_bound(mem, peer->srvs, srvsvc_table());
	ASSERT_NE(s, nullptr);
	// In order, as little-endian 32-bit values: null server name, level 1, union selector 1, a
	// non-null container pointer, zero entries, null array, maximum length 0xffffffff, null resume
	// handle.
	const uint8_t shareenum[] = {0, 0, 0, 0, 1, 0, 0, 0, 1,    0,    0,    0,    0, 0, 2, 0,
	                             0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_raw_call(s->binding_handle, nullptr, 15, 0, shareenum,
	                                                           sizeof shareenum, mem, &out, &out_len, &flags)));
	EXPECT_GT(out_len, 8000u) << "joined from several fragments";
	EXPECT_EQ(memcmp(out + out_len - 4, "\0\0\0\0", 4), 0) << "WERR_OK";
	// This is "share119" in UTF-16LE, 16 bytes. The zero before a digit is written as three octal
	// digits, since a shorter escape would swallow the digit after it.
	EXPECT_NE(memmem(out, out_len, "s\0h\0a\0r\0e\0001\0001\0009\0", 16), nullptr) << "the last share";
}

TEST_F(PipePeer, LocalSocket)
{
	korvi::test::temp_dir dir("rpc");
	std::string path = dir.path() + "/echo.sock";
	// A separate peer is needed because the socket path is read from the environment given at
	// start.
	Peer local;
	ASSERT_TRUE(local.start({"RPC_PEER_UNIX=" + path}));
	struct rpc_pipe_client *p = nullptr;
	// the socket file appears at bind, a moment before the peer listens
	NTSTATUS opened = NT_STATUS_UNSUCCESSFUL;
	// The first try is immediate and the other 49 wait 20 ms each, so the loop gives up after
	// about a second.
	for (int i = 0; i < 50 && !NT_STATUS_IS_OK(opened); i++) {
		if (i > 0) {
			usleep(20000);
		}
		opened = access(path.c_str(), F_OK) == 0
		                 ? rpc_pipe_open_ncalrpc(mem, path.c_str(), &ndr_table_rpcecho, &p)
		                 : NT_STATUS_OBJECT_NAME_NOT_FOUND;
	}
	ASSERT_TRUE(NT_STATUS_IS_OK(opened)) << nt_errstr(opened);
	struct pipe_auth_data *auth = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_anon_bind_data(p, &auth)));
	ASSERT_TRUE(NT_STATUS_IS_OK(rpc_pipe_bind(p, auth)));
	struct echo_AddOne add = {};
	uint32_t out = 0;
	add.in.in_data = 7;
	add.out.out_data = &out;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho,
	                                                       NDR_ECHO_ADDONE, mem, &add)));
	EXPECT_EQ(*add.out.out_data, 8u);

	// 120 characters alone exceed the 108 bytes that Linux has for a socket path, so the open must
	// refuse the name rather than cut it.
	std::string too_long = dir.path() + "/" + std::string(120, 's');
	EXPECT_EQ(NT_STATUS_V(rpc_pipe_open_ncalrpc(mem, too_long.c_str(), &ndr_table_rpcecho, &p)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
}

// One run on the wire: dumpcap captures an echo call of several fragments
// each way, tshark reassembles and dissects it.
TEST_F(PipePeer, CapturedRunDissects)
{
	korvi::test::temp_dir dir("rpc-capture");
	std::string pcap = dir.file("run.pcapng");
	korvi::test::capture_marker marker;
	// The marker's packets have to pass the filter too, because their arrival in the file is what
	// ends the capture.
	std::string filter = "tcp port " + std::to_string(peer->echo) + " or " + marker.filter();
	int err[2];
	ASSERT_EQ(pipe(err), 0);
	pid_t cap = fork();
	if (cap == 0) {
		dup2(err[1], 2);
		close(err[0]);
		execl("/usr/bin/dumpcap", "dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", pcap.c_str(),
		      (char *)nullptr);
		_exit(127);
	}
	// Without this close, a dumpcap that fails to start would not give end of file, and the loop
	// would sit out its 10 seconds.
	close(err[1]);
	// dumpcap names its file once it captures
	std::string said;
	struct pollfd pfd = {err[0], POLLIN, 0};
	while (said.find("File:") == std::string::npos && poll(&pfd, 1, 10000) == 1) {
		char buf[256];
		ssize_t n = read(err[0], buf, sizeof buf);
		if (n <= 0) {
			break;
		}
		said.append(buf, (size_t)n);
	}
	ASSERT_NE(said.find("File:"), std::string::npos) << "dumpcap did not start: " << said;

	// The pipe is opened only once dumpcap is capturing, so that the bind is in the file as well
	// as the call.
	struct rpc_pipe_client *p = open_bound(mem, peer->echo, &ndr_table_rpcecho);
	ASSERT_NE(p, nullptr);
	std::vector<uint8_t> in(10000, 0x61), back(10000);
	struct echo_EchoData r = {};
	r.in.len = (uint32_t)in.size();
	r.in.in_data = in.data();
	r.out.out_data = back.data();
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho,
	                                                       NDR_ECHO_ECHODATA, mem, &r)));
	// The marker follows the call, so once it is in the file the earlier packets are too. Stopping
	// dumpcap sooner could lose packets still in its buffers.
	bool complete = marker.sent_and_captured(pcap);
	kill(cap, SIGINT);
	waitpid(cap, nullptr, 0);
	close(err[0]);
	// Checked only after dumpcap has been stopped and reaped, so a missing marker leaves no
	// capture running.
	ASSERT_TRUE(complete) << "the capture never held the end marker";

	// The peer's port is not a fixed one, so tshark has to be told to decode it as DCE/RPC. Its
	// error output is joined in and appears in the failure messages.
	std::string out =
	        korvi::test::command_output("tshark -r " + pcap + " -d tcp.port==" + std::to_string(peer->echo) +
	                                    ",dcerpc -o dcerpc.reassemble_dcerpc:TRUE -V 2>&1");
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	EXPECT_NE(out.find("Bind_ack"), std::string::npos);
	EXPECT_NE(out.find("Fragment"), std::string::npos) << "a reply in fragments";
	EXPECT_NE(out.find("Reassembled DCE/RPC"), std::string::npos) << out.substr(0, 4000);
}

// The mapper answers on port 135: the lookups run in a network namespace
// of their own, in a child process.
TEST(PipeMapper, LookupsThroughTheEndpointMapper)
{
	uint16_t port = 0;
	// The mapper's own port is well known, so this must succeed without any lookup, even for a
	// host name that does not resolve.
	EXPECT_TRUE(
	        NT_STATUS_IS_OK(rpc_pipe_lookup_tcp_port("no.such.host.invalid", nullptr, &ndr_table_epmapper, &port)));
	EXPECT_EQ(port, 135);

	pid_t child = fork();
	ASSERT_NE(child, -1);
	if (child == 0) {
		// The namespace has to be entered before the peer starts so that the peer inherits it. A
		// new namespace has its loopback interface down.
		if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
			_exit(10);
		}
		int code = 0;
		{
			// The inner block makes the peer's destructor run before _exit, which runs none. The
			// child reports by exit code, since its copy of the test state never reaches the
			// parent.
			Peer p;
			if (!p.start({"RPC_PEER_EPM_PORT=135"})) {
				_exit(11);
			}
			struct sockaddr_storage ss = loopback();
			uint16_t found = 0;
			// the mapper's port may open a moment after the peer reports
			// ready on a loaded machine: a real fault fails every try
			NTSTATUS looked = NT_STATUS_UNSUCCESSFUL;
			for (int i = 0; i < 50 && !NT_STATUS_IS_OK(looked); i++) {
				if (i > 0) {
					usleep(100000);
				}
				looked = rpc_pipe_lookup_tcp_port("127.0.0.1", &ss, &ndr_table_rpcecho, &found);
			}
			if (!NT_STATUS_IS_OK(looked) || found != p.echo) {
				code = 12;
			}
			HPOOL_CTX *mem = hpool_new(nullptr);
			struct rpc_pipe_client *pipe = nullptr;
			// No port is passed here, so the open has to go through the mapper itself. Later
			// checks run only while code is 0, which makes the exit code name the first failure.
			if (code == 0 &&
			    !NT_STATUS_IS_OK(rpc_pipe_open_tcp(mem, "127.0.0.1", &ss, &ndr_table_rpcecho, &pipe))) {
				code = 13;
			}
			// two towers
			if (code == 0 &&
			    !NT_STATUS_EQUAL(rpc_pipe_lookup_tcp_port("127.0.0.1", &ss, wkssvc_table(), &found),
			                     NT_STATUS_UNSUCCESSFUL)) {
				code = 14;
			}
			if (code == 0 &&
			    !NT_STATUS_EQUAL(rpc_pipe_lookup_tcp_port("127.0.0.1", &ss, srvsvc_table(), &found),
			                     NT_STATUS_UNSUCCESSFUL)) {
				code = 16;
			}
			if (code == 0 &&
			    !NT_STATUS_EQUAL(rpc_pipe_lookup_tcp_port("127.0.0.1", &ss, &ndr_table_dbgidl, &found),
			                     NT_STATUS_INVALID_NETWORK_RESPONSE)) {
				code = 15;
			}
			hpool_free(mem);
		}
		_exit(code);
	}
	int wstatus = 0;
	ASSERT_EQ(waitpid(child, &wstatus, 0), child);
	// Separates a child killed by a signal from one that reported a code.
	ASSERT_TRUE(WIFEXITED(wstatus));
	EXPECT_EQ(WEXITSTATUS(wstatus), 0)
	        << "10 namespace, 11 peer, 12 lookup, 13 open, 14 two towers, 15 ncalrpc tower, 16 result 1";
}

} // namespace
