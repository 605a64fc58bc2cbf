// A whole authenticated RPC session against a server that turns hostile at
// a step the input picks. The client is the library's pipe with its real
// security context (NTLMSSP or SPNEGO over NTLMSSP, at connect, integrity
// or privacy, with or without extended session security and header
// signing); the server is played in this thread with the library's own
// NTLMSSP server side and a known password, so that its keys, signatures
// and sealing are those of a real peer. The session: bind (and alter
// context), two small calls and one large one (several fragments each way
// when the input asks for small fragments), the session key.
//
// Input: one configuration byte, then edits of five bytes each
// {message, operation, x, y, z}: the server message with that index (the
// bind acknowledgement is 0, fragments are counted one by one) gets the
// change: a byte, a header field or the auth trailer set, the message cut,
// the verifier cut short, sent twice, dropped, held back behind the next
// one, the connection closed instead; operations with 0x80 set change the
// header before the signature is made, and the stub operations change what
// is signed or sealed, so that a validly protected message carries them;
// with 0x40 set the message also reaches the client cut in two reads, at a
// place x, y and z choose.
//
// The loop is driven without reading the clock for decisions: the server
// answers only what it has read, and a client that waits for nothing the
// server will send sees the connection closed, so that each input takes
// the same path every run. A session without edits, or with cuts alone,
// must complete.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <korvi/credentials.h>
#include <korvi/dcerpc_binding_handle.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/gensec.h>
#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include "auth/fake_auth.h"
#include "auth/seam.h"
#include "rpc/rpc_gensec_hooks.h"
#include "fuzz/support/session_edit.h"
#include "fuzz/support/session_loop.h"

namespace korvi::auth {
const korvi::rpc::gensec_hooks *rpc_gensec_hooks() noexcept;
}

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHdr = 16;
constexpr size_t kReqHdr = 24;

uint16_t le16(const uint8_t *p)
{
	return (uint16_t)(p[0] | p[1] << 8);
}
void put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

// Random bytes and time of the security code made fixed
// (fuzz/support/session_edit.h).
using korvi::fuzz::edit;
using korvi::fuzz::fixed_now;
using korvi::fuzz::fixed_random;
using korvi::fuzz::quiet;
using korvi::fuzz::rnd_state;


struct session : korvi::fuzz::session_loop<session> {
	HPOOL_CTX *mem;
	kloop_context *ev = nullptr;
	int sv[2] = {-1, -1};
	rpc_pipe_client *pipe = nullptr;
	korvi::test::fake_auth auth;
	gensec_security *server = nullptr;
	pipe_auth_data srv_auth = {};
	uint8_t cfg;
	std::vector<edit> edits;
	unsigned step = 0;
	Bytes in, out;
	korvi::fuzz::split_delivery delivery;
	Bytes held;
	bool have_held = false;
	bool closed = false;
	bool hdr_sign = false;
	size_t frag_max;
	// a request's stub, gathered over its fragments
	Bytes req_stub;
	uint16_t req_opnum = 0;

	session(HPOOL_CTX *m, uint8_t c) : mem(m), auth(m, "Secret-1"), cfg(c)
	{
		frag_max = (cfg & 0x80) ? 1432 : 4280;
	}

	uint8_t auth_type() const { return (cfg & 1) ? DCERPC_AUTH_TYPE_SPNEGO : DCERPC_AUTH_TYPE_NTLMSSP; }
	uint8_t auth_level() const
	{
		static const uint8_t levels[4] = {DCERPC_AUTH_LEVEL_CONNECT, DCERPC_AUTH_LEVEL_INTEGRITY,
		                                  DCERPC_AUTH_LEVEL_PRIVACY, DCERPC_AUTH_LEVEL_INTEGRITY};
		return levels[(cfg >> 1) & 3];
	}

	// The edits for the message about to go out, pre: those applied before
	// the protection, else after.
	template <typename F> void each_edit(F f) { korvi::fuzz::each_edit_of(edits, step, f); }
	// The edit of this step that also cuts its message's delivery.
	const edit *cut_edit() const { return korvi::fuzz::cut_edit_of(edits, step); }

	void apply_header_pre(uint8_t *p)
	{
		each_edit([&](const edit &e) {
			if (!(e.op & 0x80))
				return;
			header_edit(e, p);
		});
	}

	static void header_edit(const edit &e, uint8_t *p)
	{
		static const uint8_t fields[4] = {8, 10, 16, 20};
		switch (e.op & 0x0f) {
		case 2:
			put16(p + fields[e.z % 4], e.xy());
			break;
		case 9:
			p[3] = e.z;
			break;
		case 10:
			p[2] = e.z;
			break;
		case 11:
			put32(p + 12, (uint32_t)(p[12] | p[13] << 8 | p[14] << 16 | (uint32_t)p[15] << 24) + e.z + 1);
			break;
		case 15:
			p[4] = e.z;
			break;
		default:
			break;
		}
	}

	void stub_edits(Bytes &stub)
	{
		each_edit([&](const edit &e) {
			if ((e.op & 0x0f) == 13 && !stub.empty())
				stub[e.xy() % stub.size()] = e.z;
			if ((e.op & 0x0f) == 14) {
				if (e.y & 0x80)
					stub.insert(stub.end(), e.z, e.x);
				else
					stub.resize(e.xy() % (stub.size() + 1));
			}
		});
	}

	// The message goes out with the edits made after its protection.
	void emit(Bytes m)
	{
		bool twice = false, drop = false, hold = false;
		each_edit([&](const edit &e) {
			if (e.op & 0x80)
				return;
			size_t n = m.size();
			switch (e.op & 0x0f) {
			case 0:
				if (n > 0)
					m[e.xy() % n] = e.z;
				break;
			case 1:
				if (n > 0)
					m[e.xy() % n] ^= (uint8_t)(e.z | 1);
				break;
			case 3:
				if (n > 0)
					m.resize(e.xy() % n);
				break;
			case 4:
				// the verifier cut to z%16 bytes, frag and auth length to match
				if (n >= kHdr && le16(m.data() + 10) > e.z % 16 && le16(m.data() + 10) <= n) {
					size_t cut = le16(m.data() + 10) - e.z % 16;
					m.resize(n - cut);
					put16(m.data() + 8, (uint16_t)m.size());
					put16(m.data() + 10, (uint16_t)(e.z % 16));
				}
				break;
			case 5:
				twice = true;
				break;
			case 6:
				drop = true;
				break;
			case 7:
				hold = true;
				break;
			case 8:
				closed = true;
				break;
			case 12:
				if (n >= kHdr) {
					size_t al = le16(m.data() + 10);
					if (al + 8 <= n)
						m[n - al - 8 + e.x % 8] = e.z;
				}
				break;
			default:
				if (n >= kHdr)
					header_edit(e, m.data());
				break;
			}
		});
		const edit *cut = cut_edit();
		step++;
		if (closed)
			return;
		if (drop)
			return;
		if (hold && !have_held) {
			held = m;
			have_held = true;
			return;
		}
		size_t from = out.size();
		out.insert(out.end(), m.begin(), m.end());
		if (twice)
			out.insert(out.end(), m.begin(), m.end());
		if (have_held) {
			out.insert(out.end(), held.begin(), held.end());
			have_held = false;
		}
		if (cut != nullptr)
			delivery.cut_in(from, out.size(), *cut);
	}

	bool start_server()
	{
		if (!NT_STATUS_IS_OK(gensec_init()))
			return false;
		struct loadparm_context *lp = loadparm_init_global(false);
		struct gensec_settings *settings = lpcfg_gensec_settings(mem, lp);
		if (settings == nullptr ||
		    !NT_STATUS_IS_OK(gensec_server_start(mem, settings, auth.ctx, &server)) ||
		    !NT_STATUS_IS_OK(gensec_start_mech_by_authtype(server, auth_type(), auth_level())))
			return false;
		srv_auth.auth_type = (enum dcerpc_AuthType)auth_type();
		srv_auth.auth_level = (enum dcerpc_AuthLevel)auth_level();
		srv_auth.auth_context_id = 1;
		srv_auth.auth_ctx = server;
		return true;
	}

	// bind or alter: the client's token through the server context, the
	// answer with the server's token
	void answer_bind(const ncacn_packet &pkt, const DATA_BLOB &auth_info)
	{
		DATA_BLOB token = data_blob_null;
		if (auth_info.length > 8)
			token = data_blob_const(auth_info.data + 8, auth_info.length - 8);
		if (pkt.ptype == DCERPC_PKT_BIND && (pkt.pfc_flags & DCERPC_PFC_FLAG_SUPPORT_HEADER_SIGN) &&
		    !(cfg & 0x40)) {
			hdr_sign = true;
			gensec_want_feature(server, GENSEC_FEATURE_SIGN_PKT_HEADER);
		}
		DATA_BLOB reply = data_blob_null;
		NTSTATUS st = gensec_update(server, mem, token, &reply);
		if (!NT_STATUS_IS_OK(st) && !NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
			closed = true;
			return;
		}
		Bytes tok(reply.data, reply.data + reply.length);
		stub_edits(tok);
		Bytes a = {auth_type(), auth_level(), 0, 0, 1, 0, 0, 0};
		a.insert(a.end(), tok.begin(), tok.end());
		struct dcerpc_ack_ctx ctx = {};
		ctx.syntax = ndr_transfer_syntax_ndr;
		union dcerpc_payload u = {};
		u.bind_ack.max_xmit_frag = (uint16_t)frag_max;
		u.bind_ack.max_recv_frag = (uint16_t)frag_max;
		u.bind_ack.assoc_group_id = 0x1234;
		u.bind_ack.num_results = 1;
		u.bind_ack.ctx_list = &ctx;
		u.bind_ack._pad1 = data_blob_null;
		u.bind_ack.auth_info = data_blob_const(a.data(), a.size());
		uint8_t flags = DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_LAST | (hdr_sign ? DCERPC_PFC_FLAG_SUPPORT_HEADER_SIGN : 0);
		enum dcerpc_pkt_type type = pkt.ptype == DCERPC_PKT_BIND ? DCERPC_PKT_BIND_ACK : DCERPC_PKT_ALTER_RESP;
		DATA_BLOB b;
		if (!NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, type, flags, (uint16_t)tok.size(), pkt.call_id, &u, &b)))
			abort();
		Bytes m(b.data, b.data + b.length);
		apply_header_pre(m.data());
		emit(m);
	}

	// One response fragment, protected at the pipe's level.
	Bytes response_fragment(uint32_t call_id, uint8_t flags, const uint8_t *stub, size_t n, uint32_t alloc_hint)
	{
		bool protect = auth_level() >= DCERPC_AUTH_LEVEL_INTEGRITY;
		size_t pad = protect ? (16 - n % 16) % 16 : 0;
		size_t sig = protect ? gensec_sig_size(server, n) : 0;
		DATA_BLOB b = data_blob_hpool(mem, nullptr, kReqHdr + n);
		if (b.data == nullptr)
			abort();
		uint8_t *p = b.data;
		memset(p, 0, kReqHdr);
		p[0] = 5, p[2] = DCERPC_PKT_RESPONSE, p[3] = flags, p[4] = 0x10;
		put16(p + 8, (uint16_t)(kReqHdr + n + (protect ? pad + 8 + sig : 0)));
		put16(p + 10, (uint16_t)sig);
		put32(p + 12, call_id);
		put32(p + 16, alloc_hint);
		if (n > 0)
			memcpy(p + kReqHdr, stub, n);
		apply_header_pre(p);
		if (protect && !NT_STATUS_IS_OK(dcerpc_add_auth_footer(&srv_auth, pad, &b))) {
			closed = true;
			return {};
		}
		return Bytes(b.data, b.data + b.length);
	}

	void answer_request(uint32_t call_id)
	{
		Bytes stub;
		if (req_opnum == NDR_ECHO_ADDONE && req_stub.size() >= 4) {
			stub.resize(4);
			put32(stub.data(), (uint32_t)(req_stub[0] | req_stub[1] << 8 | req_stub[2] << 16 |
			                              (uint32_t)req_stub[3] << 24) + 1);
		} else if (req_opnum == NDR_ECHO_ECHODATA && req_stub.size() >= 8) {
			uint32_t len = (uint32_t)(req_stub[0] | req_stub[1] << 8 | req_stub[2] << 16 | (uint32_t)req_stub[3] << 24);
			if (len > req_stub.size() - 8)
				len = (uint32_t)(req_stub.size() - 8);
			stub.resize(4);
			put32(stub.data(), len);
			stub.insert(stub.end(), req_stub.begin() + 8, req_stub.begin() + 8 + len);
		} else {
			closed = true;
			return;
		}
		// the stub edits of the first fragment act on the whole answer
		stub_edits(stub);
		size_t room = frag_max - kReqHdr - (auth_level() >= DCERPC_AUTH_LEVEL_INTEGRITY ? 8 + 16 + 15 : 0);
		room &= ~size_t{15};
		size_t off = 0;
		do {
			size_t n = stub.size() - off < room ? stub.size() - off : room;
			uint8_t flags = (off == 0 ? DCERPC_PFC_FLAG_FIRST : 0) | (off + n == stub.size() ? DCERPC_PFC_FLAG_LAST : 0);
			Bytes m = response_fragment(call_id, flags, stub.data() + off, n, (uint32_t)(stub.size() - off));
			if (closed)
				return;
			emit(m);
			off += n;
		} while (off < stub.size() && !closed);
	}

	// One PDU of the client's.
	void serve(const Bytes &pdu)
	{
		HPOOL_CTX *frame = hpool_new(mem);
		if (frame == nullptr)
			abort();
		DATA_BLOB raw = data_blob_hpool(frame, pdu.data(), pdu.size());
		ncacn_packet pkt = {};
		if (raw.data == nullptr || !NT_STATUS_IS_OK(dcerpc_pull_ncacn_packet(frame, &raw, &pkt))) {
			closed = true;
			hpool_free(frame);
			return;
		}
		switch (pkt.ptype) {
		case DCERPC_PKT_BIND:
			answer_bind(pkt, pkt.u.bind.auth_info);
			break;
		case DCERPC_PKT_ALTER:
			answer_bind(pkt, pkt.u.alter.auth_info);
			break;
		case DCERPC_PKT_AUTH3: {
			DATA_BLOB &a = pkt.u.auth3.auth_info;
			DATA_BLOB token = a.length > 8 ? data_blob_const(a.data + 8, a.length - 8) : data_blob_null;
			DATA_BLOB reply;
			if (!NT_STATUS_IS_OK(gensec_update(server, frame, token, &reply)))
				closed = true;
			break;
		}
		case DCERPC_PKT_REQUEST: {
			DATA_BLOB trailer = pkt.u.request.stub_and_verifier;
			if (!NT_STATUS_IS_OK(dcerpc_check_auth(&srv_auth, &pkt, &trailer, kReqHdr, &raw))) {
				closed = true;
				break;
			}
			if (pkt.pfc_flags & DCERPC_PFC_FLAG_FIRST) {
				req_stub.clear();
				req_opnum = pkt.u.request.opnum;
			}
			req_stub.insert(req_stub.end(), trailer.data, trailer.data + trailer.length);
			if (pkt.pfc_flags & DCERPC_PFC_FLAG_LAST)
				answer_request(pkt.call_id);
			break;
		}
		default:
			closed = true;
			break;
		}
		hpool_free(frame);
	}

	// Moves bytes both ways on the server's end; true when any moved.
	bool pump()
	{
		if (closed)
			return false;
		bool moved = false;
		uint8_t buf[8192];
		for (;;) {
			ssize_t n = read(sv[1], buf, sizeof(buf));
			if (n <= 0)
				break;
			in.insert(in.end(), buf, buf + n);
			moved = true;
		}
		while (!closed && in.size() >= kHdr) {
			size_t len = le16(in.data() + 8);
			if (len < kHdr) {
				closed = true;
				break;
			}
			if (in.size() < len)
				break;
			Bytes pdu(in.begin(), in.begin() + (ptrdiff_t)len);
			in.erase(in.begin(), in.begin() + (ptrdiff_t)len);
			serve(pdu);
		}
		if (delivery.send_out(sv[1], sv[0], out, !closed))
			moved = true;
		if (closed) {
			close(sv[1]);
			sv[1] = -1;
			moved = true;
		}
		return moved;
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 + 5 * 64)
		return 0;
	debug_set_callback(nullptr, quiet);
	auto *saved_random = korvi::auth::seam::random_bytes;
	auto *saved_now = korvi::auth::seam::now;
	korvi::auth::seam::random_bytes = fixed_random;
	korvi::auth::seam::now = fixed_now;
	rnd_state = 1;
	struct loadparm_context *lp = loadparm_init_global(false);
	if (lp == nullptr)
		abort();
	uint8_t cfg = data[0];
	// Set only when they change: a setting stored anew is an allocation,
	// and the configuration gives up the process when that fails.
	static int options = -1;
	if (options != (cfg & 0x30)) {
		if (!lpcfg_set_option(lp, (cfg & 0x10) ? "ntlmssp_client:ntlm2=no" : "ntlmssp_client:ntlm2=yes") ||
		    !lpcfg_set_option(lp, (cfg & 0x20) ? "client ntlmv2 auth=no" : "client ntlmv2 auth=yes") ||
		    !lpcfg_set_option(lp, "client lanman auth=no"))
			abort();
		options = cfg & 0x30;
	}

	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		abort();
	{
		session s(mem, cfg);
		if (s.auth.ctx == nullptr)
			abort();
		for (size_t off = 1; off + 5 <= size; off += 5)
			s.edits.push_back({data[off], data[off + 1], data[off + 2], data[off + 3], data[off + 4]});
		bool clean = korvi::fuzz::only_cuts(s.edits);
		// the select backend waits to the microsecond: a turn that finds
		// nothing to do ends at its guard timer without rounding up to a
		// millisecond
		s.ev = kloop_context_init_byname(mem, "select");
		if (s.ev == nullptr || socketpair(AF_UNIX, SOCK_STREAM, 0, s.sv) != 0)
			abort();
		fcntl(s.sv[1], F_SETFL, O_NONBLOCK);
		if (!s.start_server())
			abort();
		rpc_pipe_client *p = hpool_zero(mem, struct rpc_pipe_client);
		if (p == nullptr)
			abort();
		p->abstract_syntax = ndr_table_rpcecho.syntax_id;
		p->transfer_syntax = ndr_transfer_syntax_ndr;
		p->max_xmit_frag = RPC_MAX_PDU_FRAG_LEN;
		p->max_recv_frag = RPC_MAX_PDU_FRAG_LEN;
		if (!NT_STATUS_IS_OK(rpc_transport_sock_init(p, s.sv[0], &p->transport)))
			abort();
		p->binding_handle = rpccli_bh_create(p, nullptr, &ndr_table_rpcecho);
		pipe_auth_data *auth = hpool_zero(p, struct pipe_auth_data);
		cli_credentials *creds = cli_credentials_init(auth);
		if (p->binding_handle == nullptr || auth == nullptr || creds == nullptr)
			abort();
		cli_credentials_set_username(creds, "alice", OBTAINED_SPECIFIED);
		cli_credentials_set_domain(creds, "KORVI", OBTAINED_SPECIFIED);
		cli_credentials_set_password(creds, "Secret-1", OBTAINED_SPECIFIED);
		cli_credentials_set_workstation(creds, "CLIENT", OBTAINED_SPECIFIED);
		cli_credentials_set_kerberos_state(creds, KERBEROS_DISABLED);
		auth->auth_type = (enum dcerpc_AuthType)s.auth_type();
		auth->auth_level = (enum dcerpc_AuthLevel)s.auth_level();
		auth->auth_context_id = 1;
		if (!NT_STATUS_IS_OK(korvi::auth::rpc_gensec_hooks()->client_start(
		            auth, creds, "host", "server", s.auth_type(), s.auth_level(), &auth->auth_ctx)))
			abort();

		bool ok = true;
		kloop_req *bind = rpc_pipe_bind_send(mem, s.ev, p, auth);
		if (bind == nullptr)
			abort();
		s.run(bind);
		ok = !kloop_req_is_in_progress(bind) && NT_STATUS_IS_OK(rpc_pipe_bind_recv(bind));
		hpool_free(bind);

		size_t big = (cfg & 0x80) ? 6000 : 300;
		Bytes payload(big);
		for (size_t i = 0; i < big; i++)
			payload[i] = (uint8_t)(i * 7 + 3);
		for (int call = 0; ok && call < 3; call++) {
			HPOOL_CTX *cm = hpool_new(mem);
			if (cm == nullptr)
				abort();
			struct echo_AddOne a = {};
			struct echo_EchoData e = {};
			uint32_t one = 0;
			kloop_req *req;
			if (call == 1) {
				e.in.len = (uint32_t)big;
				e.in.in_data = payload.data();
				req = dcerpc_binding_handle_call_send(cm, s.ev, p->binding_handle, nullptr, &ndr_table_rpcecho,
				                                      NDR_ECHO_ECHODATA, cm, &e);
			} else {
				a.in.in_data = call == 0 ? 41 : 7;
				a.out.out_data = &one;
				req = dcerpc_binding_handle_call_send(cm, s.ev, p->binding_handle, nullptr, &ndr_table_rpcecho,
				                                      NDR_ECHO_ADDONE, cm, &a);
			}
			if (req == nullptr)
				abort();
			s.run(req);
			ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(dcerpc_binding_handle_call_recv(req));
			if (ok && clean) {
				bool right = call == 1 ? e.out.out_data != nullptr && memcmp(e.out.out_data, payload.data(), big) == 0
				                       : a.out.out_data != nullptr && *a.out.out_data == a.in.in_data + 1;
				if (!right)
					abort();
			}
			hpool_free(req);
			hpool_free(cm);
		}
		if (ok) {
			DATA_BLOB key;
			ok = NT_STATUS_IS_OK(cli_get_session_key(mem, p, &key));
		}
		if (clean && !ok)
			abort(); // an untouched session must complete
		hpool_free(p);
		if (s.sv[1] >= 0)
			close(s.sv[1]);
	}
	hpool_free(mem);
	korvi::auth::seam::random_bytes = saved_random;
	korvi::auth::seam::now = saved_now;
	return 0;
}
