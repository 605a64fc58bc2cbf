// The named-pipe stream against a server played by the test: how writes and
// reads are cut into requests, transact mode in both orders, continuation
// after STATUS_BUFFER_OVERFLOW, the error statuses, detaching, teardown and
// allocation failures; an RPC exchange over it whose answer trickles in.

#include "smb/harness.h"

#include <korvi/charset.h>
#include <korvi/dcerpc.h>
#include <korvi/dcerpc_binding_handle.h>
#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/rpc_client.h>
#include <korvi/smb1cli.h>
#include <korvi/smb2cli.h>
#include <korvi/status.h>
#include <korvi/tstream_smbXcli_np.h>

#include <sys/time.h>

#include <cerrno>
#include <numeric>

#include "common/alloc_fail.h"
#include "common/split_feed.h"
#include "hpool/hpool_internal.h"

using namespace korvi::smb;
using namespace korvi::smb::test;

namespace {

constexpr uint64_t FID_P = 0x1111, FID_V = 0x2222;

bytes pattern(size_t n, uint8_t seed)
{
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = uint8_t(seed + i * 7);
	return b;
}

struct np_fixture {
	Harness h;
	smbXcli_session *session = nullptr;
	smbXcli_tcon *tcon = nullptr;
	tstream_context *stream = nullptr;

	explicit np_fixture(bool smb1 = false)
	{
		if (smb1) {
			as_nt1(h);
		} else {
			h.as_smb2(PROTOCOL_SMB2_10);
			h.conn->smb2.cur_credits = 50;
		}
		session = smbXcli_session_create(h.mem, h.conn);
		tcon = smbXcli_tcon_create(h.mem);
	}

	~np_fixture()
	{
		// The test server never answers the close of the stream's teardown.
		if (stream != nullptr)
			tstream_smbXcli_np_set_timeout(stream, 1);
	}

	// The next PDU the client sends; replies may finish requests through
	// deferred callbacks, so the loop runs until the client has written.
	bytes next_pdu()
	{
		for (int i = 0; i < 20 && !h.peer_readable(0); i++)
			kloop_loop_once(h.ev);
		return h.read_pdu();
	}

	void answer2(const bytes &req, uint32_t status, const bytes &body)
	{
		smb2_reply r;
		r.opcode = opcode_of(req);
		r.mid = mid_of(req);
		r.status = status;
		r.credits = 10;
		r.body = body;
		h.send_pdu(smb2_build(r));
	}

	// Opens "srvsvc" over SMB2 and returns the CREATE request seen.
	bytes open2()
	{
		kloop_req *req = tstream_smbXcli_np_open_send(h.mem, h.ev, h.conn, session, tcon, 0, 5000, "srvsvc");
		bytes pdu = next_pdu();
		bytes body = body_of(0x59, 88);
		put64(body, 64, FID_P);
		put64(body, 72, FID_V);
		answer2(pdu, 0, body);
		h.wait(req);
		EXPECT_TRUE(NT_STATUS_IS_OK(tstream_smbXcli_np_open_recv(req, h.mem, &stream)));
		hpool_free(req);
		return pdu;
	}

	void answer_write(const bytes &req, uint32_t count)
	{
		bytes body = body_of(0x11, 16);
		put32(body, 4, count);
		answer2(req, 0, body);
	}
	void answer_read(const bytes &req, uint32_t status, const bytes &data)
	{
		bytes body = body_of(0x11, 16 + data.size());
		body[2] = 0x50;
		put32(body, 4, uint32_t(data.size()));
		std::copy(data.begin(), data.end(), body.begin() + 16);
		answer2(req, status, body);
	}
	void answer_ioctl(const bytes &req, uint32_t status, const bytes &out)
	{
		bytes body = body_of(0x31, 48 + out.size());
		put32(body, 4, 0x0011C017);
		put32(body, 32, 0x70);
		put32(body, 36, uint32_t(out.size()));
		std::copy(out.begin(), out.end(), body.begin() + 48);
		answer2(req, status, body);
	}
	void answer_close(const bytes &req) { answer2(req, 0, body_of(0x3C, 60)); }

	kloop_req *write(const bytes &data)
	{
		struct iovec v = {const_cast<uint8_t *>(data.data()), data.size()};
		return tstream_writev_send(h.mem, h.ev, stream, &v, 1);
	}
	kloop_req *read(uint8_t *buf, size_t n)
	{
		struct iovec v = {buf, n};
		return tstream_readv_send(h.mem, h.ev, stream, &v, 1);
	}
	int finish_write(kloop_req *req, int *err)
	{
		h.wait(req);
		int ret = tstream_writev_recv(req, err);
		hpool_free(req);
		return ret;
	}
	int finish_read(kloop_req *req, int *err)
	{
		h.wait(req);
		int ret = tstream_readv_recv(req, err);
		hpool_free(req);
		return ret;
	}
};

uint32_t write_len(const bytes &pdu)
{
	return le32(pdu.data() + 64 + 4);
}

} // namespace

TEST(NpStream, OpenRequestAndIdentity)
{
	np_fixture f;
	bytes create = f.open2();
	EXPECT_EQ(opcode_of(create), SMB2_OP_CREATE);
	const uint8_t *b = create.data() + 64;
	EXPECT_EQ(b[3], 0);                   // no oplock
	EXPECT_EQ(le32(b + 4), 2u);           // impersonation
	EXPECT_EQ(le32(b + 24), 0x0002019Fu); // desired access
	EXPECT_EQ(le32(b + 28), 0u);          // attributes
	EXPECT_EQ(le32(b + 32), 3u);          // share access
	EXPECT_EQ(le32(b + 36), 1u);          // open existing
	EXPECT_EQ(le32(b + 40), 0u);          // create options
	EXPECT_EQ(le16(b + 46), 12u);         // "srvsvc" in UTF-16
	ASSERT_NE(f.stream, nullptr);
	EXPECT_TRUE(tstream_is_smbXcli_np(f.stream));
	EXPECT_EQ(tstream_pending_bytes(f.stream), 0);
	EXPECT_EQ(tstream_smbXcli_np_set_timeout(f.stream, 7000), 5000u);
	EXPECT_EQ(tstream_smbXcli_np_set_timeout(f.stream, 5000), 7000u);

	HPOOL_CTX *mem = hpool_new(nullptr);
	tstream_context *a = nullptr, *b2 = nullptr;
	ASSERT_EQ(tstream_unix_socketpair(mem, &a, mem, &b2), 0);
	EXPECT_FALSE(tstream_is_smbXcli_np(a));
	EXPECT_TRUE(NT_STATUS_EQUAL(tstream_smbXcli_np_use_trans(a), NT_STATUS_INVALID_PARAMETER));
	hpool_free(mem);
}

TEST(NpStream, OpenFailureGivesTheCreateStatus)
{
	np_fixture f;
	kloop_req *req = tstream_smbXcli_np_open_send(f.h.mem, f.h.ev, f.h.conn, f.session, f.tcon, 0, 5000, "nope");
	bytes pdu = f.next_pdu();
	f.answer2(pdu, NT_STATUS_V(NT_STATUS_PIPE_NOT_AVAILABLE), body_of(9, 9));
	f.h.wait(req);
	tstream_context *s = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(tstream_smbXcli_np_open_recv(req, f.h.mem, &s), NT_STATUS_PIPE_NOT_AVAILABLE));
	EXPECT_EQ(s, nullptr);
}

TEST(NpStream, WriteIsCutInto4280BytePieces)
{
	np_fixture f;
	f.open2();
	bytes data = pattern(10000, 1);
	kloop_req *w = f.write(data);
	std::vector<uint32_t> lens;
	bytes seen;
	for (int i = 0; i < 3; i++) {
		bytes pdu = f.next_pdu();
		ASSERT_EQ(opcode_of(pdu), SMB2_OP_WRITE);
		EXPECT_EQ(le64(pdu.data() + 64 + 8), 0u); // offset 0
		EXPECT_EQ(le64(pdu.data() + 64 + 16), FID_P);
		lens.push_back(write_len(pdu));
		seen.insert(seen.end(), pdu.begin() + 64 + 48, pdu.end());
		f.answer_write(pdu, write_len(pdu));
	}
	int err = 0;
	EXPECT_EQ(f.finish_write(w, &err), 10000);
	EXPECT_EQ(lens, (std::vector<uint32_t>{4280, 4280, 1440}));
	EXPECT_EQ(seen, data);
}

TEST(NpStream, TransactWriteThenRead)
{
	np_fixture f;
	f.open2();
	ASSERT_TRUE(NT_STATUS_IS_OK(tstream_smbXcli_np_use_trans(f.stream)));
	EXPECT_TRUE(NT_STATUS_EQUAL(tstream_smbXcli_np_use_trans(f.stream), NT_STATUS_PIPE_BUSY));
	bytes data = pattern(100, 3);
	kloop_req *w = f.write(data);
	// The write waits for its read; nothing went out yet.
	EXPECT_FALSE(f.h.peer_readable(0));
	EXPECT_TRUE(kloop_req_is_in_progress(w));
	EXPECT_TRUE(NT_STATUS_EQUAL(tstream_smbXcli_np_use_trans(f.stream), NT_STATUS_PIPE_BUSY));

	uint8_t buf[16];
	kloop_req *r = f.read(buf, sizeof(buf));
	bytes pdu = f.next_pdu();
	ASSERT_EQ(opcode_of(pdu), SMB2_OP_IOCTL);
	const uint8_t *b = pdu.data() + 64;
	EXPECT_EQ(le32(b + 4), 0x0011C017u);
	EXPECT_EQ(le32(b + 28), 100u); // input count
	EXPECT_EQ(le32(b + 32), 0u);   // max input
	EXPECT_EQ(le32(b + 44), 4280u);
	EXPECT_EQ(le32(b + 48), 1u);
	EXPECT_EQ(bytes(pdu.begin() + 64 + 56, pdu.end()), data);
	bytes reply = pattern(40, 9);
	f.answer_ioctl(pdu, 0, reply);

	// The write finishes first; the read on a later turn.
	while (kloop_req_is_in_progress(w))
		kloop_loop_once(f.h.ev);
	EXPECT_TRUE(kloop_req_is_in_progress(r));
	int err = 0;
	EXPECT_EQ(f.finish_write(w, &err), 100);
	EXPECT_EQ(f.finish_read(r, &err), 16);
	EXPECT_EQ(bytes(buf, buf + 16), bytes(reply.begin(), reply.begin() + 16));
	// The rest is served without a request.
	EXPECT_EQ(tstream_pending_bytes(f.stream), 24);
	uint8_t rest[24];
	EXPECT_EQ(f.finish_read(f.read(rest, sizeof(rest)), &err), 24);
	EXPECT_EQ(bytes(rest, rest + 24), bytes(reply.begin() + 16, reply.end()));
	EXPECT_FALSE(f.h.peer_readable(0));
	EXPECT_TRUE(NT_STATUS_IS_OK(tstream_smbXcli_np_use_trans(f.stream)));
}

TEST(NpStream, TransactReadFirstAndLongWrite)
{
	np_fixture f;
	f.open2();
	ASSERT_TRUE(NT_STATUS_IS_OK(tstream_smbXcli_np_use_trans(f.stream)));
	uint8_t buf[8];
	kloop_req *r = f.read(buf, sizeof(buf));
	EXPECT_FALSE(f.h.peer_readable(0));
	// 5000 bytes: 4280 go as an ordinary write, 720 in the transaction.
	bytes data = pattern(5000, 5);
	kloop_req *w = f.write(data);
	bytes pdu = f.next_pdu();
	ASSERT_EQ(opcode_of(pdu), SMB2_OP_WRITE);
	EXPECT_EQ(write_len(pdu), 4280u);
	f.answer_write(pdu, 4280);
	pdu = f.next_pdu();
	ASSERT_EQ(opcode_of(pdu), SMB2_OP_IOCTL);
	EXPECT_EQ(bytes(pdu.begin() + 64 + 56, pdu.end()), bytes(data.begin() + 4280, data.end()));
	bytes reply = pattern(8, 2);
	f.answer_ioctl(pdu, 0, reply);
	int err = 0;
	EXPECT_EQ(f.finish_write(w, &err), 5000);
	EXPECT_EQ(f.finish_read(r, &err), 8);
	EXPECT_EQ(bytes(buf, buf + 8), reply);
}

TEST(NpStream, BufferOverflowReplyContinuesWithReads)
{
	np_fixture f;
	f.open2();
	ASSERT_TRUE(NT_STATUS_IS_OK(tstream_smbXcli_np_use_trans(f.stream)));
	bytes req = pattern(24, 1);
	kloop_req *w = f.write(req);
	bytes message = pattern(4280 + 1000, 4);
	std::vector<uint8_t> got(message.size());
	kloop_req *r = f.read(got.data(), got.size());
	bytes pdu = f.next_pdu();
	ASSERT_EQ(opcode_of(pdu), SMB2_OP_IOCTL);
	f.answer_ioctl(pdu, NT_STATUS_V(STATUS_BUFFER_OVERFLOW), bytes(message.begin(), message.begin() + 4280));
	pdu = f.next_pdu();
	ASSERT_EQ(opcode_of(pdu), SMB2_OP_READ);
	EXPECT_EQ(le32(pdu.data() + 64 + 4), 4280u); // length
	EXPECT_EQ(le64(pdu.data() + 64 + 8), 0u);    // offset
	f.answer_read(pdu, 0, bytes(message.begin() + 4280, message.end()));
	int err = 0;
	EXPECT_EQ(f.finish_write(w, &err), 24);
	EXPECT_EQ(f.finish_read(r, &err), int(message.size()));
	EXPECT_EQ(got, message);
}

// Two RPC packets the server hands out in pipe reads cut anywhere (the
// whole in one read, cut at every offset, packet by packet, a byte a read,
// random cuts) are read by the RPC packet reader the same: surplus bytes
// of a read serve the next packet, and a short read makes a new request.
struct packet_reader {
	HPOOL_CTX *mem;
	kloop_context *ev;
	tstream_context *stream;
	std::vector<bytes> packets;
	uint32_t status = 0;
	bool over() const { return status != 0 || packets.size() >= 2; }
	void next()
	{
		kloop_req *req = dcerpc_read_ncacn_packet_send(mem, ev, stream);
		ASSERT_NE(req, nullptr);
		kloop_req_set_callback(req, done, this);
	}
	static void done(kloop_req *req)
	{
		auto *r = static_cast<packet_reader *>(kloop_req_callback_data_void(req));
		struct ncacn_packet *pkt = nullptr;
		DATA_BLOB blob = data_blob_null;
		NTSTATUS st = dcerpc_read_ncacn_packet_recv(req, r->mem, &pkt, &blob);
		hpool_free(req);
		if (!NT_STATUS_IS_OK(st)) {
			r->status = NT_STATUS_V(st);
			return;
		}
		r->packets.emplace_back(blob.data, blob.data + blob.length);
		hpool_free(pkt);
		data_blob_free(&blob);
		if (!r->over())
			r->next();
	}
};

bytes rpc_response(uint32_t call_id, size_t stub_len)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	bytes stub = pattern(stub_len, uint8_t(call_id));
	union dcerpc_payload u = {};
	u.response.alloc_hint = uint32_t(stub_len);
	u.response.stub_and_verifier = data_blob_const(stub.data(), stub.size());
	DATA_BLOB b = data_blob_null;
	EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_RESPONSE, 3, 0, call_id, &u, &b)));
	bytes out(b.data, b.data + b.length);
	hpool_free(mem);
	return out;
}

TEST(NpStream, PipeReadsCutAnywhereGiveTheSamePackets)
{
	const bytes first = rpc_response(1, 40), second = rpc_response(2, 100);
	bytes all = first;
	all.insert(all.end(), second.begin(), second.end());
	for (const auto &plan : korvi::test::split_plans(all.size(), {first.size()}, 31)) {
		SCOPED_TRACE(plan.name);
		np_fixture f;
		f.open2();
		packet_reader r{f.h.mem, f.h.ev, f.stream};
		r.next();
		std::vector<size_t> ends = plan.cuts;
		ends.push_back(all.size());
		size_t from = 0;
		for (size_t to : ends) {
			ASSERT_FALSE(r.over()) << "over before the piece at " << from;
			bytes pdu = f.next_pdu();
			ASSERT_EQ(opcode_of(pdu), SMB2_OP_READ);
			f.answer_read(pdu, 0, bytes(all.begin() + long(from), all.begin() + long(to)));
			from = to;
			// Until the piece is taken, or the reader asks for more.
			ASSERT_TRUE(f.h.run_until([&] { return r.over() || f.h.peer_readable(0); }, 2000));
		}
		ASSERT_EQ(r.status, 0u) << nt_errstr(NT_STATUS(r.status));
		ASSERT_EQ(r.packets.size(), 2u);
		EXPECT_TRUE(r.packets[0] == first);
		EXPECT_TRUE(r.packets[1] == second);
		EXPECT_FALSE(f.h.peer_readable(0)); // no read asked past the packets
	}
}

// An RPC call over the pipe whose answer (two fragments, with a fragment
// of the next call's answer behind them) the server hands out cut
// anywhere, the first piece in the transaction's reply (more to come
// marked by BUFFER_OVERFLOW) and the rest in reads: the call ends with the
// same data under every plan.
bytes echo_fragment(uint32_t call_id, const bytes &stub, size_t off, size_t n, uint8_t flags)
{
	bytes f(24, 0);
	f[0] = 5;
	f[2] = DCERPC_PKT_RESPONSE;
	f[3] = flags;
	f[4] = DCERPC_DREP_LE;
	put16(f, 8, uint16_t(24 + n));
	put32(f, 12, call_id);
	put32(f, 16, uint32_t(stub.size() - off));
	f.insert(f.end(), stub.begin() + long(off), stub.begin() + long(off + n));
	return f;
}

TEST(NpStream, RpcAnswerCutAnywhereGivesTheSameCall)
{
	const uint32_t len = 60;
	bytes stub(4 + len);
	put32(stub, 0, len);
	for (uint32_t i = 0; i < len; i++)
		stub[4 + i] = uint8_t(i * 7 + 3);
	{
		const bytes probe = echo_fragment(1, stub, 0, 30, DCERPC_PFC_FLAG_FIRST);
		// two fragments (30 and 34 stub bytes) and 20 bytes of the next answer
		const size_t total = probe.size() + 24 + 34 + 20;
		for (const auto &plan : korvi::test::split_plans(total, {probe.size(), probe.size() + 24 + 34}, 37)) {
			SCOPED_TRACE(plan.name);
			np_fixture f;
			f.open2();
			tstream_context *stream = f.stream;
			struct rpc_cli_transport *transport = nullptr;
			ASSERT_TRUE(NT_STATUS_IS_OK(rpc_transport_tstream_init(f.h.mem, &stream, &transport)));
			f.stream = nullptr; // the transport's now
			auto *p = hpool_zero(f.h.mem, struct rpc_pipe_client);
			p->abstract_syntax = ndr_table_rpcecho.syntax_id;
			p->transfer_syntax = ndr_transfer_syntax_ndr;
			p->desthost = hpool_strdup(p, "scripted");
			p->max_xmit_frag = RPC_MAX_PDU_FRAG_LEN;
			p->max_recv_frag = RPC_MAX_PDU_FRAG_LEN;
			p->transport = transport;
			hpool_steal(p, transport);
			p->binding_handle = rpccli_bh_create(p, nullptr, &ndr_table_rpcecho);
			uint8_t unused = 0;
			struct echo_SourceData r = {};
			r.in.len = len;
			r.out.data = &unused;
			kloop_req *call = dcerpc_binding_handle_call_send(f.h.mem, f.h.ev, p->binding_handle, nullptr,
			                                                  &ndr_table_rpcecho, NDR_ECHO_SOURCEDATA, f.h.mem,
			                                                  &r);
			ASSERT_NE(call, nullptr);
			bytes q = f.next_pdu();
			uint32_t call_id = 0;
			if (opcode_of(q) == SMB2_OP_WRITE) {
				call_id = le32(q.data() + 64 + 48 + 12);
				f.answer_write(q, write_len(q));
				q = f.next_pdu();
			} else {
				call_id = le32(q.data() + 64 + 56 + 12);
			}
			bytes all = echo_fragment(call_id, stub, 0, 30, DCERPC_PFC_FLAG_FIRST);
			bytes second = echo_fragment(call_id, stub, 30, 34, DCERPC_PFC_FLAG_LAST);
			all.insert(all.end(), second.begin(), second.end());
			bytes next = echo_fragment(call_id + 1, stub, 0, 30, DCERPC_PFC_FLAG_FIRST);
			all.insert(all.end(), next.begin(), next.begin() + 20);
			ASSERT_EQ(all.size(), total);
			std::vector<size_t> ends = plan.cuts;
			ends.push_back(all.size());
			size_t from = 0;
			auto ended = [&] { return !kloop_req_is_in_progress(call); };
			for (size_t i = 0; i < ends.size() && !ended(); i++) {
				if (i > 0) {
					ASSERT_TRUE(f.h.run_until([&] { return ended() || f.h.peer_readable(0); }, 2000));
					if (ended())
						break;
					q = f.h.read_pdu();
				}
				bytes piece(all.begin() + long(from), all.begin() + long(ends[i]));
				from = ends[i];
				bool more = i + 1 < ends.size();
				if (opcode_of(q) == SMB2_OP_IOCTL)
					f.answer_ioctl(q, more ? NT_STATUS_V(STATUS_BUFFER_OVERFLOW) : 0, piece);
				else if (opcode_of(q) == SMB2_OP_READ)
					f.answer_read(q, 0, piece);
				else
					FAIL() << "opcode " << opcode_of(q);
			}
			ASSERT_TRUE(f.h.run_until(ended, 2000));
			NTSTATUS st = dcerpc_binding_handle_call_recv(call);
			ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			EXPECT_TRUE(bytes(r.out.data, r.out.data + len) == bytes(stub.begin() + 4, stub.end()));
			transport->set_timeout(transport->priv, 1); // the close of the teardown is never answered
		}
	}
}

TEST(NpStream, FailuresCloseThePipe)
{
	struct row {
		const char *what;
		bool is_read;
		uint32_t status;
		size_t len; // bytes the reply carries (read) or claims written (write)
		int want_errno;
	} rows[] = {
	        {"read error status", true, NT_STATUS_V(NT_STATUS_PIPE_BROKEN), 0, EPIPE},
	        {"empty read", true, 0, 0, EPIPE},
	        {"oversized read", true, 0, 4281, EIO},
	        {"short write", false, 0, 10, EIO},
	        {"write error status", false, NT_STATUS_V(NT_STATUS_PIPE_DISCONNECTED), 0, EPIPE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		np_fixture f;
		f.open2();
		uint8_t buf[8000];
		bytes data = pattern(20, 1);
		kloop_req *req = r.is_read ? f.read(buf, sizeof(buf)) : f.write(data);
		bytes pdu = f.next_pdu();
		if (r.is_read) {
			if (r.status != 0) {
				f.answer2(pdu, r.status, body_of(9, 9));
			} else {
				f.answer_read(pdu, 0, pattern(r.len, 0));
			}
		} else if (r.status != 0) {
			f.answer2(pdu, r.status, body_of(9, 9));
		} else {
			f.answer_write(pdu, uint32_t(r.len));
		}
		bytes close = f.next_pdu();
		ASSERT_EQ(opcode_of(close), SMB2_OP_CLOSE);
		EXPECT_EQ(le64(close.data() + 64 + 8), FID_P);
		f.answer_close(close);
		int err = 0;
		int ret = r.is_read ? f.finish_read(req, &err) : f.finish_write(req, &err);
		EXPECT_EQ(ret, -1);
		EXPECT_EQ(err, r.want_errno);
		// Closed: no connection any more, and freeing sends nothing.
		EXPECT_EQ(tstream_pending_bytes(f.stream), -1);
		hpool_free(f.stream);
		f.stream = nullptr;
		EXPECT_FALSE(f.h.peer_readable(20));
	}
}

TEST(NpStream, FailedTransactionFailsTheWaitingWriteToo)
{
	np_fixture f;
	f.open2();
	ASSERT_TRUE(NT_STATUS_IS_OK(tstream_smbXcli_np_use_trans(f.stream)));
	bytes data = pattern(30, 1);
	kloop_req *w = f.write(data);
	uint8_t buf[16];
	kloop_req *r = f.read(buf, sizeof(buf));
	bytes pdu = f.next_pdu();
	f.answer2(pdu, NT_STATUS_V(NT_STATUS_PIPE_BROKEN), body_of(9, 9));
	f.answer_close(f.next_pdu());
	int err = 0;
	EXPECT_EQ(f.finish_write(w, &err), -1);
	EXPECT_EQ(err, EPIPE);
	EXPECT_EQ(f.finish_read(r, &err), -1);
	EXPECT_EQ(err, EPIPE);
}

TEST(NpStream, ServerClosingMidReadEndsTheRead)
{
	np_fixture f;
	f.open2();
	uint8_t buf[16];
	kloop_req *r = f.read(buf, sizeof(buf));
	f.next_pdu();
	shutdown(f.h.peer_fd, SHUT_RDWR);
	int err = 0;
	EXPECT_EQ(f.finish_read(r, &err), -1);
	EXPECT_EQ(err, EPIPE);
	EXPECT_EQ(tstream_pending_bytes(f.stream), -1);
	EXPECT_EQ(f.finish_read(f.read(buf, sizeof(buf)), &err), -1);
	EXPECT_EQ(err, ENOTCONN);
}

TEST(NpStream, FreeingTheTreeConnectionDetaches)
{
	np_fixture f;
	f.open2();
	hpool_free(f.tcon);
	f.tcon = nullptr;
	EXPECT_EQ(tstream_pending_bytes(f.stream), -1);
	uint8_t buf[4];
	int err = 0;
	EXPECT_EQ(f.finish_read(f.read(buf, sizeof(buf)), &err), -1);
	EXPECT_EQ(err, ENOTCONN);
	// Detached: freeing the stream sends no close.
	hpool_free(f.stream);
	f.stream = nullptr;
	EXPECT_FALSE(f.h.peer_readable(20));
}

TEST(NpStream, DisconnectSendsCloseAndFreeingClosesWithin1000ms)
{
	{
		np_fixture f;
		f.open2();
		kloop_req *d = tstream_disconnect_send(f.h.mem, f.h.ev, f.stream);
		bytes close = f.next_pdu();
		ASSERT_EQ(opcode_of(close), SMB2_OP_CLOSE);
		f.answer_close(close);
		f.h.wait(d);
		int err = 0;
		EXPECT_EQ(tstream_disconnect_recv(d, &err), 0);
		EXPECT_EQ(tstream_pending_bytes(f.stream), -1);
		d = tstream_disconnect_send(f.h.mem, f.h.ev, f.stream);
		f.h.wait(d);
		EXPECT_EQ(tstream_disconnect_recv(d, &err), -1);
		EXPECT_EQ(err, ENOTCONN);
	}
	// A long time-out and none at all (0) both give way to the teardown's limit.
	for (unsigned int timeout : {20000u, 0u}) {
		SCOPED_TRACE(timeout);
		np_fixture f;
		f.open2();
		tstream_smbXcli_np_set_timeout(f.stream, timeout);
		struct timeval t0, t1;
		gettimeofday(&t0, nullptr);
		hpool_free(f.stream); // the server never answers the close
		f.stream = nullptr;
		gettimeofday(&t1, nullptr);
		double ms = (t1.tv_sec - t0.tv_sec) * 1000.0 + (t1.tv_usec - t0.tv_usec) / 1000.0;
		EXPECT_GE(ms, 900);
		EXPECT_LT(ms, 5000);
		ASSERT_TRUE(f.h.peer_readable(0));
		EXPECT_EQ(opcode_of(f.next_pdu()), SMB2_OP_CLOSE);
	}
}

// The stream freed while its disconnect's close waits for the reply: the
// reply (or the connection's end) finishes the disconnect, which reads
// nothing of the freed stream.
TEST(NpStream, FreeingTheStreamUnderItsDisconnect)
{
	for (bool reply : {true, false}) {
		SCOPED_TRACE(reply ? "the close answered" : "the connection gone");
		np_fixture f;
		f.open2();
		kloop_req *d = tstream_disconnect_send(f.h.mem, f.h.ev, f.stream);
		bytes close = f.next_pdu();
		ASSERT_EQ(opcode_of(close), SMB2_OP_CLOSE);
		hpool_free(f.stream);
		f.stream = nullptr;
		if (reply) {
			f.answer_close(close);
		} else {
			hpool_free(f.h.conn);
			f.h.conn = nullptr;
		}
		f.h.wait(d);
		int err = 0;
		EXPECT_EQ(tstream_disconnect_recv(d, &err), reply ? 0 : -1);
		hpool_free(d);
	}
}

TEST(NpStream, Smb1OpenTransactionAndClose)
{
	np_fixture f(true);
	kloop_req *req = tstream_smbXcli_np_open_send(f.h.mem, f.h.ev, f.h.conn, f.session, f.tcon, 77, 5000, "srvsvc");
	bytes pdu = f.next_pdu();
	ASSERT_EQ(pdu[4], 0xA2); // NT_CREATE_ANDX
	EXPECT_EQ(le16(pdu.data() + 26), 77u);
	const uint8_t *w = pdu.data() + 33;
	EXPECT_EQ(le32(w + 15), 0x0002019Fu);
	EXPECT_EQ(le32(w + 31), 3u);
	EXPECT_EQ(le32(w + 35), 1u);
	EXPECT_EQ(le32(w + 43), 2u);
	bytes words(68, 0);
	words[0] = 0xFF;
	put16(words, 5, 0x4711); // fnum
	f.h.send_pdu(smb1_reply(0xA2, mid1(pdu), 0, true, {{words, bytes()}}));
	f.h.wait(req);
	ASSERT_TRUE(NT_STATUS_IS_OK(tstream_smbXcli_np_open_recv(req, f.h.mem, &f.stream)));

	ASSERT_TRUE(NT_STATUS_IS_OK(tstream_smbXcli_np_use_trans(f.stream)));
	bytes data = pattern(50, 1);
	kloop_req *wr = f.write(data);
	uint8_t buf[10];
	kloop_req *r = f.read(buf, sizeof(buf));
	pdu = f.next_pdu();
	ASSERT_EQ(pdu[4], 0x25); // TRANSACTION
	uint8_t wct = pdu[32];
	ASSERT_EQ(wct, 16);
	const uint8_t *v = pdu.data() + 33;
	EXPECT_EQ(le16(v + 2), 50u);   // total data
	EXPECT_EQ(le16(v + 6), 4280u); // max data
	EXPECT_EQ(v[8], 0);            // max setup
	EXPECT_EQ(v[26], 2);           // setup count
	EXPECT_EQ(le16(v + 28), 0x0026);
	EXPECT_EQ(le16(v + 30), 0x4711);
	const uint8_t *bytes_area = v + 32 + 2;
	EXPECT_EQ(memcmp(bytes_area, "\\PIPE\\", 7), 0);
	EXPECT_EQ(bytes(pdu.begin() + le16(v + 24), pdu.begin() + le16(v + 24) + 50), data);

	// TRANSACTION reply: 10 words, data at an offset after the byte count.
	bytes reply = pattern(10, 6);
	bytes rw(20, 0);
	put16(rw, 2, uint16_t(reply.size())); // total data
	uint16_t data_ofs = 32 + 1 + 20 + 2 + 1;
	put16(rw, 12, uint16_t(reply.size())); // data count
	put16(rw, 14, data_ofs);
	bytes rdata(1, 0);
	rdata.insert(rdata.end(), reply.begin(), reply.end());
	f.h.send_pdu(smb1_reply(0x25, mid1(pdu), 0, true, {{rw, rdata}}));
	int err = 0;
	EXPECT_EQ(f.finish_write(wr, &err), 50);
	EXPECT_EQ(f.finish_read(r, &err), 10);
	EXPECT_EQ(bytes(buf, buf + 10), reply);

	kloop_req *d = tstream_disconnect_send(f.h.mem, f.h.ev, f.stream);
	pdu = f.next_pdu();
	ASSERT_EQ(pdu[4], 0x04); // CLOSE
	EXPECT_EQ(le16(pdu.data() + 33), 0x4711);
	EXPECT_EQ(le32(pdu.data() + 35), 0xFFFFFFFFu);
	f.h.send_pdu(smb1_reply(0x04, mid1(pdu), 0, true, {{bytes(), bytes()}}));
	f.h.wait(d);
	EXPECT_EQ(tstream_disconnect_recv(d, &err), 0);
}

namespace {

// Runs the loop until req ends, answering each PDU the client writes with
// the next reply of the script: a server answers only what it has read (a
// reply to a request still queued ends the connection).
bool poll_answering(np_fixture &f, kloop_req *req, const std::vector<bytes> &script, size_t *next)
{
	for (int turns = 0; kloop_req_is_in_progress(req) && turns < 10000; turns++) {
		uint8_t b;
		// Readable at the end of the stream too: the client gave up.
		if (*next < script.size() && f.h.peer_readable(0) &&
		    recv(f.h.peer_fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
			f.h.read_pdu();
			f.h.send_raw(script[(*next)++]);
			continue;
		}
		if (kloop_loop_once(f.h.ev) != 0)
			return false;
	}
	return !kloop_req_is_in_progress(req);
}

} // namespace

// Open and one read with the Nth allocation failing: a clean
// status or errno each time, nothing left behind. The connection is made
// with the countdown paused; the server answers each request with the
// same scripted reply in every run, so that every run sees the same
// conversation.
TEST(NpStream, AllocationFailuresOverOpenAndRead)
{
	// The character-set handles are made once per process, outside the runs.
	HPOOL_CTX *warm_mem = hpool_new(nullptr);
	char *warm = nullptr;
	size_t warm_len = 0;
	ASSERT_TRUE(convert_string_hpool(warm_mem, CHARSET_UNIX, CHARSET_UTF16LE, "x", 2, &warm, &warm_len));
	hpool_free(warm_mem);

	std::vector<bytes> script;
	{
		bytes body = body_of(0x59, 88);
		put64(body, 64, FID_P);
		put64(body, 72, FID_V);
		smb2_reply cr;
		cr.opcode = SMB2_OP_CREATE;
		cr.credits = 10;
		cr.body = body;
		bytes rb = body_of(0x11, 16 + 5);
		rb[2] = 0x50;
		put32(rb, 4, 5);
		smb2_reply rd;
		rd.opcode = SMB2_OP_READ;
		rd.mid = 1;
		rd.body = rb;
		script = {frame(smb2_build(cr)), frame(smb2_build(rd))};
	}
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true; // the event loop retries some of its own allocations
	size_t runs = korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        long left = korvi::hpool::fail_countdown.exchange(0);
		        np_fixture f;
		        f.h.conn->smb2.cur_credits = 1;
		        size_t next = 0;
		        korvi::hpool::fail_countdown.store(left);
		        kloop_req *req = tstream_smbXcli_np_open_send(mem, f.h.ev, f.h.conn, f.session, f.tcon, 0, 200,
		                                                      "srvsvc");
		        NTSTATUS st = NT_STATUS_NO_MEMORY;
		        if (req != nullptr && poll_answering(f, req, script, &next))
			        st = tstream_smbXcli_np_open_recv(req, mem, &f.stream);
		        hpool_free(req);
		        if (!NT_STATUS_IS_OK(st)) {
			        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
			                    NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT))
			                << nt_errstr(st);
			        return false;
		        }
		        uint8_t buf[5];
		        struct iovec v = {buf, sizeof(buf)};
		        kloop_req *r = tstream_readv_send(mem, f.h.ev, f.stream, &v, 1);
		        int err = 0;
		        bool ok = r != nullptr && poll_answering(f, r, script, &next) && tstream_readv_recv(r, &err) == 5;
		        if (!ok && r != nullptr) {
			        EXPECT_TRUE(err == ENOMEM || err == EPIPE || err == ENOTCONN) << err;
		        }
		        hpool_free(r);
		        // The teardown's blocking close needs a stack frame, which
		        // aborts rather than fail: it runs with the countdown paused.
		        left = korvi::hpool::fail_countdown.exchange(0);
		        if (f.stream != nullptr)
			        tstream_smbXcli_np_set_timeout(f.stream, 1); // the close is never answered
		        hpool_free(f.stream);
		        f.stream = nullptr;
		        korvi::hpool::fail_countdown.store(left);
		        return ok;
	        },
	        nullptr, opts);
	EXPECT_GT(runs, 10u);
}

// An RPC exchange over the pipe (one transaction) under a 300 ms time-out
// whose server sends the first 20 bytes of its answer a byte each 100 ms
// and then the rest: the exchange waits while the bytes come and ends with
// the answer. The transport gave every operation over a pipe an end time of
// its own, fixed at its start, so the exchange ended at 300 ms while the
// pipe's request was still being answered.
TEST(NpStream, RpcExchangeWaitsForATrickledAnswer)
{
	np_fixture f;
	f.open2();
	tstream_context *stream = f.stream;
	struct rpc_cli_transport *transport = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(rpc_transport_tstream_init(f.h.mem, &stream, &transport)));
	ASSERT_NE(transport->trans_send, nullptr);
	transport->set_timeout(transport->priv, 300);
	bytes data = pattern(100, 3);
	kloop_req *req = transport->trans_send(f.h.mem, f.h.ev, data.data(), data.size(), 40, transport->priv);
	ASSERT_NE(req, nullptr);
	bytes pdu = f.next_pdu();
	ASSERT_EQ(opcode_of(pdu), SMB2_OP_IOCTL);
	bytes out = pattern(40, 9);
	bytes body = body_of(0x31, 48 + out.size());
	put32(body, 4, 0x0011C017);
	put32(body, 32, 0x70);
	put32(body, 36, uint32_t(out.size()));
	std::copy(out.begin(), out.end(), body.begin() + 48);
	smb2_reply r;
	r.opcode = opcode_of(pdu);
	r.mid = mid_of(pdu);
	r.credits = 10;
	r.body = body;
	bytes answer = frame(smb2_build(r));
	auto ended = [&] { return !kloop_req_is_in_progress(req); };
	for (size_t i = 0; i < 20; i++) {
		ASSERT_FALSE(f.h.run_until(ended, 100)) << "ended after " << i << " bytes, a byte each 100 ms";
		f.h.send_raw(bytes(answer.begin() + long(i), answer.begin() + long(i) + 1));
	}
	f.h.send_raw(bytes(answer.begin() + 20, answer.end()));
	ASSERT_TRUE(f.h.run_until(ended, 5000));
	uint8_t *rdata = nullptr;
	uint32_t rlen = 0;
	NTSTATUS st = transport->trans_recv(req, f.h.mem, &rdata, &rlen);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(bytes(rdata, rdata + rlen), out);
	hpool_free(req);
	transport->set_timeout(transport->priv, 1); // the close of the teardown is never answered
	f.stream = nullptr;                         // the transport's now
	hpool_free(transport);
}
