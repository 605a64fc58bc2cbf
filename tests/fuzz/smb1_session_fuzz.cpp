// A whole SMB1 session against a server that turns hostile at a step the
// input picks. The client is the library's connection state with its real
// NT LM 0.12 negotiation, its SPNEGO/NTLMSSP session setup with extended
// security and its MD5 signing; the server is played in this thread with
// the library's own SPNEGO server side and a known password, so that the
// session key and the signatures of its replies are those of a real peer.
// The session: negotiate, session setup legs, tree connect, NT create,
// write, read, close.
//
// Input: one configuration byte, then edits of five bytes each
// {message, operation, x, y, z}: the server message with that index
// (counted from the negotiate reply on) gets the change: a byte or a
// header field set, the status, the MID, the message cut, sent twice,
// dropped, held back and sent after the next one, the connection closed
// instead; operations with 0x80 set change the reply before it is signed,
// so that a validly signed reply carries them; with 0x40 set the reply also
// reaches the client cut in two reads, at a place x, y and z choose.
//
// The loop reads no clock for its decisions: each input takes the same
// path every run. A session without edits, or with cuts alone, must
// complete.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/debug.h>
#include <korvi/gensec.h>
#include <korvi/kloop.h>
#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/smb1cli.h>
#include <korvi/smbXcli_base.h>
#include <korvi/smb_signing.h>
#include <korvi/status.h>

#include "auth/fake_auth.h"
#include "auth/seam.h"
#include "common/tmp_path.h"
#include "smb/internal.h"
#include "fuzz/support/session_edit.h"
#include "fuzz/support/session_loop.h"

using namespace korvi::smb;

namespace {

using Bytes = std::vector<uint8_t>;

using korvi::fuzz::edit;
using korvi::fuzz::fixed_now;
using korvi::fuzz::fixed_random;
using korvi::fuzz::quiet;
using korvi::fuzz::rnd_state;


constexpr uint16_t kUid = 0x64;
constexpr uint16_t kTid = 7;
constexpr uint16_t kFid = 0x4001;
constexpr size_t kHdr = 32;

const uint32_t kStatuses[8] = {
        0x00000000,
        0x00000103 /* PENDING */,
        0xC0000016 /* MORE_PROCESSING */,
        0xC0000022 /* ACCESS_DENIED */,
        0x80000005,
        0xC000035C /* NETWORK_SESSION_EXPIRED */,
        0xC0000203 /* USER_SESSION_DELETED */,
        0x00020001,
};

struct session : korvi::fuzz::session_loop<session> {
	HPOOL_CTX *mem;
	kloop_context *ev = nullptr;
	int sv[2] = {-1, -1};
	korvi::test::fake_auth auth;
	gensec_security *server = nullptr;
	smb_signing_state *signer = nullptr;
	uint8_t cfg;
	std::vector<edit> edits;
	unsigned step = 0;
	Bytes in, out;
	korvi::fuzz::split_delivery delivery;
	Bytes held;
	bool have_held = false;
	bool closed = false;
	uint32_t seq = 0; // the sequence number of the client's next signed request
	Bytes file;

	session(HPOOL_CTX *m, uint8_t c) : mem(m), auth(m, "Secret-1"), cfg(c) {}

	// 0: no signing; 1: the client desires it; 2: the server requires it;
	// 3: the client requires it
	bool signing() const { return (cfg & 3) != 0; }
	uint8_t security_mode() const
	{
		static const uint8_t m[4] = {0x03, 0x07, 0x0F, 0x07};
		return m[cfg & 3];
	}
	int client_signing() const
	{
		static const int s[4] = {SMB_SIGNING_IF_REQUIRED, SMB_SIGNING_DESIRED, SMB_SIGNING_IF_REQUIRED,
		                         SMB_SIGNING_REQUIRED};
		return s[cfg & 3];
	}
	uint32_t capabilities() const
	{
		// extended security, NT SMBs, NT status, Unicode, large files,
		// level II oplocks, NT find, RPC APIs; large read and write unless
		// the configuration leaves them out
		uint32_t c = 0x80000000u | 0x10 | 0x40 | 0x04 | 0x08 | 0x80 | 0x200 | 0x20;
		if (!(cfg & 8))
			c |= 0x4000 | 0x8000;
		return c;
	}

	template <typename F> void each_edit(F f) { korvi::fuzz::each_edit_of(edits, step, f); }
	// The edit of this step that also cuts its message's delivery.
	const edit *cut_edit() const { return korvi::fuzz::cut_edit_of(edits, step); }

	void field_edit(const edit &e, Bytes &m)
	{
		size_t n = m.size();
		if (n < kHdr + 3)
			return;
		static const uint8_t fields[8] = {HDR_FLG2, HDR_TID, HDR_PID, HDR_UID, HDR_MID, kHdr + 1, kHdr + 3, 4};
		switch (e.op & 0x0f) {
		case 2:
			// a reply without words has no room for the fields after its count
			if (fields[e.z % 8] + 2u <= n)
				put_le16(m.data() + fields[e.z % 8], e.xy());
			break;
		case 9:
			put_le32(m.data() + HDR_RCLS, kStatuses[e.z % 8]);
			break;
		case 10:
			put_le16(m.data() + HDR_MID, (uint16_t)(le16(m.data() + HDR_MID) + e.z + 1));
			break;
		case 11:
			m[kHdr + e.xy() % (n - kHdr)] = e.z;
			break;
		case 12:
			m.resize(kHdr + e.xy() % (n - kHdr + 1));
			break;
		case 13:
			m.insert(m.end(), e.z, e.x);
			break;
		case 14:
			// the word count, which moves every field after it
			m[kHdr] = e.z;
			break;
		case 15:
			m[HDR_FLG] = e.z;
			break;
		default:
			break;
		}
	}

	static void frame(Bytes &to, const Bytes &m)
	{
		uint8_t h[4] = {0, (uint8_t)(m.size() >> 16), (uint8_t)(m.size() >> 8), (uint8_t)m.size()};
		to.insert(to.end(), h, h + 4);
		to.insert(to.end(), m.begin(), m.end());
	}

	// A reply: edits before signing, the signature, edits after, out.
	void emit(Bytes m, bool sign_it, uint32_t seqnum)
	{
		each_edit([&](const edit &e) {
			if (e.op & 0x80)
				field_edit(e, m);
		});
		if (sign_it && m.size() >= kHdr)
			smb_signing_sign_pdu(signer, m.data(), m.size(), seqnum);
		korvi::fuzz::message_fate fate;
		each_edit([&](const edit &e) {
			if (!(e.op & 0x80))
				korvi::fuzz::framed_edit(e, m, fate, [&](const edit &f, Bytes &b) { field_edit(f, b); });
		});
		closed = closed || fate.closed;
		bool twice = fate.twice, drop = fate.drop, hold = fate.hold;
		const edit *cut = cut_edit();
		step++;
		if (closed || drop)
			return;
		if (hold && !have_held) {
			held = m;
			have_held = true;
			return;
		}
		size_t from = out.size();
		frame(out, m);
		if (twice)
			frame(out, m);
		if (have_held) {
			// the held reply comes after the one that followed it
			have_held = false;
			frame(out, held);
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
		if (settings == nullptr || !NT_STATUS_IS_OK(gensec_server_start(mem, settings, auth.ctx, &server)))
			return false;
		gensec_want_feature(server, GENSEC_FEATURE_SESSION_KEY);
		if (!NT_STATUS_IS_OK(gensec_start_mech_by_oid(server, GENSEC_OID_SPNEGO)))
			return false;
		signer = smb_signing_init(mem, true, signing(), (cfg & 3) == 2);
		return signer != nullptr && smb_signing_set_negotiated(signer, true, signing()) &&
		       smb_signing_is_negotiated(signer) == signing();
	}

	// A reply to req with wct words and the bytes, its header the
	// request's own with the reply flag and status.
	Bytes reply(const uint8_t *req, uint32_t status, uint8_t wct, const Bytes &bytes)
	{
		Bytes m(kHdr + 1 + 2 * (size_t)wct + 2, 0);
		memcpy(m.data(), req, kHdr);
		put_le32(m.data() + HDR_RCLS, status);
		m[HDR_FLG] = 0x88;
		put_le16(m.data() + HDR_FLG2, (uint16_t)((le16(req + HDR_FLG2) & 0xC801) | (signing() ? 0x0004 : 0)));
		memset(m.data() + HDR_SS_FIELD, 0, 8);
		m[kHdr] = wct;
		put_le16(m.data() + kHdr + 1 + 2 * wct, (uint16_t)bytes.size());
		m.insert(m.end(), bytes.begin(), bytes.end());
		return m;
	}
	static uint8_t *vwv(Bytes &m) { return m.data() + kHdr + 1; }
	static void andx_none(uint8_t *w) { w[0] = 0xFF; }

	// The signed reply to a request after the session is up.
	void emit_signed(Bytes m)
	{
		uint32_t s = seq + 1;
		seq += 2;
		emit(std::move(m), signing(), s);
	}

	void serve(const uint8_t *req, size_t len)
	{
		if (len < kHdr + 3 || memcmp(req, "\xffSMB", 4) != 0) {
			closed = true;
			return;
		}
		uint8_t cmd = req[HDR_COM];
		uint8_t wct = req[kHdr];
		const uint8_t *w = req + kHdr + 1;
		if (kHdr + 1 + 2 * (size_t)wct + 2 > len) {
			closed = true;
			return;
		}
		uint16_t bcc = le16(w + 2 * wct);
		const uint8_t *bytes = w + 2 * wct + 2;
		size_t blen = len - (size_t)(bytes - req);
		if (bcc < blen)
			blen = bcc;
		switch (cmd) {
		case 0x72: { // negotiate
			int idx = -1, i = 0;
			for (size_t p = 0; p < blen; i++) {
				if (bytes[p] != 0x02)
					break;
				const char *name = reinterpret_cast<const char *>(bytes + p + 1);
				size_t l = strnlen(name, blen - p - 1);
				if (l == blen - p - 1)
					break;
				if (l == 10 && memcmp(name, "NT LM 0.12", 10) == 0)
					idx = i;
				p += l + 2;
			}
			if (idx < 0) {
				closed = true;
				return;
			}
			// the server's SPNEGO hint, from a context of its own
			Bytes b(16, 0x5A);
			{
				HPOOL_CTX *t = hpool_new(mem);
				struct loadparm_context *lp = loadparm_init_global(false);
				struct gensec_settings *settings = lpcfg_gensec_settings(t, lp);
				gensec_security *hint = nullptr;
				DATA_BLOB init = data_blob_null;
				if (settings == nullptr ||
				    !NT_STATUS_IS_OK(gensec_server_start(t, settings, auth.ctx, &hint)) ||
				    !NT_STATUS_IS_OK(gensec_start_mech_by_oid(hint, GENSEC_OID_SPNEGO)))
					abort();
				gensec_update(hint, t, data_blob_null, &init);
				b.insert(b.end(), init.data, init.data + init.length);
				hpool_free(t);
			}
			Bytes m = reply(req, 0, 17, b);
			uint8_t *v = vwv(m);
			put_le16(v, (uint16_t)idx);
			v[2] = security_mode();
			put_le16(v + 3, 50);
			put_le16(v + 5, 1);
			put_le32(v + 7, 16644);
			put_le32(v + 11, 65536);
			put_le32(v + 15, 0x12345678);
			put_le32(v + 19, capabilities());
			put_le64(v + 23, fixed_now());
			put_le16(v + 31, 0);
			v[33] = 0;
			emit(m, false, 0);
			break;
		}
		case 0x73: { // session setup, extended security
			if (wct != 12) {
				closed = true;
				return;
			}
			uint16_t sl = le16(w + 14);
			DATA_BLOB token = data_blob_const(bytes, sl <= blen ? sl : 0);
			DATA_BLOB outtok = data_blob_null;
			NTSTATUS st = gensec_update(server, mem, token, &outtok);
			bool done = NT_STATUS_IS_OK(st);
			if (!done && !NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
				closed = true;
				return;
			}
			Bytes b(outtok.data, outtok.data + outtok.length);
			// native OS and LAN manager, Unicode after a pad to an even offset
			if ((kHdr + 1 + 8 + 2 + b.size()) % 2)
				b.push_back(0);
			static const uint8_t names[] = {'K', 0, 0, 0, 'K', 0, 0, 0};
			b.insert(b.end(), names, names + sizeof(names));
			Bytes m = reply(req, done ? 0 : 0xC0000016, 4, b);
			put_le16(m.data() + HDR_UID, kUid);
			uint8_t *v = vwv(m);
			andx_none(v);
			put_le16(v + 6, (uint16_t)outtok.length);
			if (!done) {
				emit(m, false, 0);
				break;
			}
			DATA_BLOB key;
			if (!NT_STATUS_IS_OK(gensec_session_key(server, mem, &key))) {
				closed = true;
				return;
			}
			if (signing() && !smb_signing_activate(signer, key, data_blob_null))
				abort();
			// the setup's own reply is the first signed one
			seq = 2;
			emit(m, signing(), 1);
			break;
		}
		case 0x75: { // tree connect
			static const uint8_t b[] = {'A', ':', 0, 'N', 0, 'T', 0, 'F', 0, 'S', 0, 0, 0};
			Bytes m = reply(req, 0, 3, Bytes(b, b + sizeof(b)));
			put_le16(m.data() + HDR_TID, kTid);
			uint8_t *v = vwv(m);
			andx_none(v);
			put_le16(v + 4, 0x0001);
			emit_signed(m);
			break;
		}
		case 0xA2: { // NT create
			Bytes m = reply(req, 0, 34, Bytes());
			uint8_t *v = vwv(m);
			andx_none(v);
			put_le16(v + 5, kFid);
			put_le32(v + 7, 2);
			put_le64(v + 11, fixed_now());
			put_le64(v + 19, fixed_now());
			put_le64(v + 27, fixed_now());
			put_le64(v + 35, fixed_now());
			put_le32(v + 43, 0x80);
			put_le64(v + 47, file.size());
			put_le64(v + 55, file.size());
			emit_signed(m);
			break;
		}
		case 0x2F: { // write
			if (wct != 12 && wct != 14) {
				closed = true;
				return;
			}
			uint32_t n = (uint32_t)le16(w + 18) << 16 | le16(w + 20);
			uint16_t off = le16(w + 22);
			uint64_t at = le32(w + 6);
			if (wct == 14)
				at |= (uint64_t)le32(w + 24) << 32;
			if (off + (size_t)n > len || at > (1u << 20)) {
				closed = true;
				return;
			}
			if (file.size() < at + n)
				file.resize(at + n);
			memcpy(file.data() + at, req + off, n);
			Bytes m = reply(req, 0, 6, Bytes());
			uint8_t *v = vwv(m);
			andx_none(v);
			put_le16(v + 4, (uint16_t)n);
			put_le16(v + 8, (uint16_t)(n >> 16));
			emit_signed(m);
			break;
		}
		case 0x2E: { // read
			if (wct != 10 && wct != 12) {
				closed = true;
				return;
			}
			uint32_t n = le16(w + 10) | (uint32_t)(le16(w + 14)) << 16;
			uint64_t at = le32(w + 6);
			if (wct == 12)
				at |= (uint64_t)le32(w + 20) << 32;
			size_t have = at < file.size() ? file.size() - at : 0;
			if (n > have)
				n = (uint32_t)have;
			// a pad byte, then the data
			Bytes b(1 + (size_t)n, 0);
			if (n > 0)
				memcpy(b.data() + 1, file.data() + at, n);
			Bytes m = reply(req, 0, 12, b);
			uint8_t *v = vwv(m);
			andx_none(v);
			put_le16(v + 4, 0xFFFF);
			put_le16(v + 10, (uint16_t)n);
			put_le16(v + 12, (uint16_t)(kHdr + 1 + 24 + 2 + 1));
			put_le16(v + 14, (uint16_t)(n >> 16));
			emit_signed(m);
			break;
		}
		case 0x04: { // close
			emit_signed(reply(req, 0, 0, Bytes()));
			break;
		}
		default:
			closed = true;
			break;
		}
	}

	bool pump()
	{
		if (closed)
			return false;
		bool moved = false;
		uint8_t buf[16384];
		for (;;) {
			ssize_t n = read(sv[1], buf, sizeof(buf));
			if (n <= 0)
				break;
			in.insert(in.end(), buf, buf + n);
			moved = true;
		}
		while (!closed && in.size() >= 4) {
			size_t len = (size_t)in[1] << 16 | (size_t)in[2] << 8 | in[3];
			if (in.size() < 4 + len)
				break;
			Bytes f(in.begin() + 4, in.begin() + 4 + (ptrdiff_t)len);
			in.erase(in.begin(), in.begin() + 4 + (ptrdiff_t)len);
			serve(f.data(), f.size());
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

// A write the client makes to a server that has gone must fail its
// request; a SIGPIPE would end the caller's process without a word, and
// libFuzzer keeps no input for it: made an abort, it is kept.
void on_sigpipe(int)
{
	abort();
}

// The process configuration, empty: every default.
void load_defaults()
{
	static bool loaded = false;
	if (loaded)
		return;
	loaded = true;
	signal(SIGPIPE, on_sigpipe);
	std::string path_buf = korvi::test::tmp_template("korvi-smb1-session-fuzz-");
	char *path = path_buf.data();
	int fd = mkstemp(path);
	if (fd < 0)
		abort();
	close(fd);
	lp_load_client(path);
	unlink(path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 + 5 * 64)
		return 0;
	load_defaults();
	debug_set_callback(nullptr, quiet);
	auto *saved_random = korvi::auth::seam::random_bytes;
	auto *saved_now = korvi::auth::seam::now;
	korvi::auth::seam::random_bytes = fixed_random;
	korvi::auth::seam::now = fixed_now;
	rnd_state = 1;
	uint8_t cfg = data[0];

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
		s.ev = kloop_context_init_byname(mem, "select");
		if (s.ev == nullptr || socketpair(AF_UNIX, SOCK_STREAM, 0, s.sv) != 0)
			abort();
		fcntl(s.sv[1], F_SETFL, O_NONBLOCK);
		if (!s.start_server())
			abort();
		cli_state *cli = cli_state_create(mem, s.sv[0], "server", nullptr, s.client_signing(), 0);
		if (cli == nullptr)
			abort();
		int stage = 0;
		kloop_req *req = smbXcli_negprot_send(mem, s.ev, cli->conn, 0, PROTOCOL_NT1, PROTOCOL_NT1);
		if (req == nullptr)
			abort();
		s.run(req);
		bool ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(smbXcli_negprot_recv(req));
		hpool_free(req);
		if (ok) {
			stage++;
			req = cli_session_setup_send(mem, s.ev, cli, "alice", "Secret-1", 9, "Secret-1", 9, "KORVI");
			if (req == nullptr)
				abort();
			s.run(req);
			ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(cli_session_setup_recv(req));
			hpool_free(req);
			if (ok && clean && s.signing() != smb1cli_conn_signing_is_active(cli->conn))
				abort();
		}
		if (ok) {
			stage++;
			req = cli_tree_connect_send(mem, s.ev, cli, "\\\\server\\share", "?????", "", 0);
			if (req == nullptr)
				abort();
			s.run(req);
			ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(cli_tree_connect_recv(req));
			hpool_free(req);
		}
		uint16_t fnum = 0;
		if (ok) {
			stage++;
			req = smb1cli_ntcreatex_send(mem, s.ev, cli->conn, 0, cli->smb1.pid, cli->smb1.tcon,
			                             cli->smb1.session, "f.txt", 0, 0, 0x0012019f, 0, 0x80, 7, 3, 0x40,
			                             2, 0);
			if (req == nullptr)
				abort();
			s.run(req);
			ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(smb1cli_ntcreatex_recv(req, &fnum));
			if (ok && clean && fnum != kFid)
				abort();
			hpool_free(req);
		}
		size_t big = (cfg & 0x40) && !(cfg & 8) ? 60000 : 3000;
		Bytes payload(big);
		for (size_t i = 0; i < big; i++)
			payload[i] = (uint8_t)(i * 13 + 1);
		if (ok) {
			stage++;
			req = smb1cli_writex_send(mem, s.ev, cli->conn, 0, cli->smb1.pid, cli->smb1.tcon,
			                          cli->smb1.session, fnum, 0, payload.data(), 0, (uint32_t)big);
			if (req == nullptr)
				abort();
			s.run(req);
			uint32_t written = 0, vwv2 = 0;
			ok = !kloop_req_is_in_progress(req) &&
			     NT_STATUS_IS_OK(smb1cli_writex_recv(req, &written, &vwv2));
			if (ok && clean && written != big)
				abort();
			hpool_free(req);
		}
		if (ok) {
			stage++;
			HPOOL_CTX *rm = hpool_new(mem);
			if (rm == nullptr)
				abort();
			req = smb1cli_readx_send(rm, s.ev, cli->conn, 0, cli->smb1.pid, cli->smb1.tcon,
			                         cli->smb1.session, fnum, 0, (uint32_t)big);
			if (req == nullptr)
				abort();
			s.run(req);
			uint8_t *rd = nullptr;
			uint32_t rlen = 0;
			ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(smb1cli_readx_recv(req, &rlen, &rd));
			if (ok && clean && (rlen != big || memcmp(rd, payload.data(), big) != 0))
				abort();
			if (ok && rlen > big)
				abort(); // never more than asked for
			hpool_free(rm);
		}
		if (ok) {
			stage++;
			req = smb1cli_close_send(mem, s.ev, cli->conn, 0, cli->smb1.pid, cli->smb1.tcon,
			                         cli->smb1.session, fnum, 0);
			if (req == nullptr)
				abort();
			s.run(req);
			ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(smb1cli_close_recv(req));
			hpool_free(req);
		}
		if (clean && !ok) {
			fprintf(stderr, "clean session failed at stage %d\n", stage);
			abort(); // an untouched session must complete
		}
		// the server gone first: the teardown's own tree disconnect and
		// logoff end at once instead of waiting out their time-out
		if (s.sv[1] >= 0)
			close(s.sv[1]);
		cli_shutdown(cli);
	}
	hpool_free(mem);
	korvi::auth::seam::random_bytes = saved_random;
	korvi::auth::seam::now = saved_now;
	return 0;
}
