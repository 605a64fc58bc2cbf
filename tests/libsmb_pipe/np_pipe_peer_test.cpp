// RPC pipes over SMB named pipes against real servers: an anonymous bind and
// a raw NetrShareEnum (level 1) over \PIPE\srvsvc against impacket's
// SimpleSMBServer at NT1 and 2.0.2 and against ksmbd's IPC$ at 3.1.1, and
// a pipe transaction whose reply is longer than its first read.

#include "smb/peer_util.h"

#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/rpc_np.h>
#include <korvi/status.h>
#include <korvi/tstream_smbXcli_np.h>

#include <algorithm>
#include <functional>
#include <fstream>

#include "libsmb_pipe/client_defaults.h"
#include "libsmb_pipe/srvsvc_raw.h"
#include "common/tmp_path.h"

using namespace korvi::smb::test;
using namespace korvi::pipe_test;

namespace {

std::string temp_share()
{
	static std::string dir;
	if (dir.empty()) {
		dir = korvi::test::process_dir("korvi-pipe-share-");
		std::ofstream(dir + "/seed.txt") << "seed\n";
	}
	return dir;
}

// A logged-on cli_state with a tree connection to IPC$.
struct cli_fixture {
	cli_fixture() { load_client_defaults(); }

	HPOOL_CTX *mem = hpool_new(nullptr);
	kloop_context *ev = korvi_kloop_context_init(mem);
	cli_state *cli = nullptr;

	~cli_fixture()
	{
		cli_shutdown(cli);
		hpool_free(mem);
	}

	// A full connection (negotiation between the dialects named, NTLMSSP
	// logon, IPC$) through the connection layer.
	bool connect(int port, const char *min, const char *max)
	{
		EXPECT_TRUE(lp_set_cmdline("client min protocol", min));
		EXPECT_TRUE(lp_set_cmdline("client max protocol", max));
		struct sockaddr_storage ss = {};
		auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", &ss, port, "IPC$", "IPC", "tester", "",
		                                  "secret123", 0, SMB_SIGNING_DEFAULT);
		EXPECT_TRUE(lp_set_cmdline("client min protocol", "CORE"));
		EXPECT_TRUE(lp_set_cmdline("client max protocol", "NT1"));
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		return NT_STATUS_IS_OK(st);
	}
};

// Opens srvsvc anonymously, runs NetrShareEnum level 1 and returns the
// share names.
std::vector<std::string> enum_shares(cli_fixture &f)
{
	std::vector<std::string> names;
	struct rpc_pipe_client *pipe = nullptr;
	NTSTATUS st = cli_rpc_pipe_open_noauth(f.cli, &srvsvc_table(), &pipe);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	if (!NT_STATUS_IS_OK(st))
		return names;
	EXPECT_EQ(f.cli->pipe_list, pipe);
	EXPECT_STREQ(pipe->srv_name_slash, "\\\\127.0.0.1");
	std::vector<uint8_t> in = share_enum_level1_request("\\\\127.0.0.1");
	DATA_BLOB blob = data_blob_const(in.data(), in.size());
	kloop_req *req = rpc_api_pipe_req_send(f.mem, f.ev, pipe, 15, &blob);
	DATA_BLOB out = data_blob_null;
	st = NT_STATUS_INTERNAL_ERROR;
	if (req != nullptr && kloop_req_poll_ntstatus(req, f.ev, &st))
		st = rpc_api_pipe_req_recv(req, f.mem, &out);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	uint32_t werr = 1;
	EXPECT_TRUE(parse_share_enum_level1(out.data, out.length, &names, &werr));
	EXPECT_EQ(werr, 0u);
	// The anonymous pipe carries the SMB session's key.
	DATA_BLOB key = data_blob_null;
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_get_session_key(f.mem, pipe, &key)));
	EXPECT_EQ(key.length, 16u);
	hpool_free(pipe);
	EXPECT_EQ(f.cli->pipe_list, nullptr);
	return names;
}

struct impacket_server {
	spawned_peer peer;
	explicit impacket_server(bool smb2)
	{
		std::vector<std::string> argv = {"/usr/bin/python3",
		                                 std::string(KORVI_SOURCE_DIR) + "/tests/smb/impacket_server.py",
		                                 temp_share()};
		if (smb2)
			argv.push_back("smb2");
		peer.start(argv);
	}
};

// A bind as one pipe transaction (SMB1 TRANSACTION, SMB2 pipe transceive):
// 16 bytes are asked for, the rest of the bind_ack stays buffered in the
// stream and is read from there.
void bind_in_one_transaction(cli_fixture &f)
{
	struct rpc_cli_transport *t = nullptr;
	NTSTATUS st = rpc_transport_np_init(f.mem, f.cli, &srvsvc_table(), &t);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	ASSERT_NE(t->trans_send, nullptr);
	DATA_BLOB bind = data_blob_null, no_auth = data_blob_null;
	const struct ndr_syntax_id ndr = {
	        {0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8}, {0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2};
	ASSERT_TRUE(NT_STATUS_IS_OK(create_bind_or_alt_ctx_internal(
	        f.mem, DCERPC_PKT_BIND, 1, &srvsvc_table().syntax_id, &ndr, &no_auth, false, &bind)));
	kloop_req *req = cli_api_pipe_send(f.mem, f.ev, t, bind.data, bind.length, 16);
	uint8_t *rdata = nullptr;
	uint32_t rlen = 0;
	st = NT_STATUS_INTERNAL_ERROR;
	if (req != nullptr && kloop_req_poll_ntstatus(req, f.ev, &st))
		st = cli_api_pipe_recv(req, f.mem, &rdata, &rlen);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	ASSERT_EQ(rlen, 16u);
	EXPECT_EQ(rdata[2], DCERPC_PKT_BIND_ACK);
	uint16_t frag_len = uint16_t(rdata[8] | rdata[9] << 8);
	ASSERT_GT(frag_len, 16);
	std::vector<uint8_t> rest(frag_len - 16);
	req = rpc_read_send(f.mem, f.ev, t, rest.data(), rest.size());
	st = NT_STATUS_INTERNAL_ERROR;
	if (req != nullptr && kloop_req_poll_ntstatus(req, f.ev, &st))
		st = rpc_read_recv(req);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	hpool_free(t);
}

// Runs body on a connection to a fresh impacket server, once at NT1 and
// once at SMB 2.0.2.
void at_both_dialects(const std::function<void(cli_fixture &)> &body)
{
	for (bool smb2 : {false, true}) {
		SCOPED_TRACE(smb2 ? "SMB 2.0.2" : "NT1");
		impacket_server server(smb2);
		ASSERT_NE(server.peer.port, 0);
		cli_fixture f;
		const char *p = smb2 ? "SMB2_02" : "NT1";
		ASSERT_TRUE(f.connect(server.peer.port, p, p));
		body(f);
	}
}

} // namespace

TEST(NpPipeImpacket, SrvsvcShareEnumAtNt1And202)
{
	at_both_dialects([](cli_fixture &f) {
		std::vector<std::string> names = enum_shares(f);
		EXPECT_NE(std::find(names.begin(), names.end(), "SHARE"), names.end());
		EXPECT_NE(std::find(names.begin(), names.end(), "IPC$"), names.end());
	});
}

TEST(NpPipeImpacket, BindAckLongerThanTheFirstRead)
{
	at_both_dialects(bind_in_one_transaction);
}

TEST(NpPipeKsmbd, SrvsvcShareEnumAndTransactionAt311)
{
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start("--seed " + temp_share()));
	cli_fixture f;
	ASSERT_TRUE(f.connect(peer.port, "SMB3_11", "SMB3_11"));
	std::vector<std::string> names = enum_shares(f);
	std::vector<std::string> lower;
	for (std::string n : names) {
		std::transform(n.begin(), n.end(), n.begin(), ::tolower);
		lower.push_back(n);
	}
	EXPECT_NE(std::find(lower.begin(), lower.end(), "share"), lower.end()) << names.size();
	EXPECT_NE(std::find(lower.begin(), lower.end(), "ipc$"), lower.end());
	bind_in_one_transaction(f);
}
