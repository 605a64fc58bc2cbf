// A whole SMB2/SMB3 session against a server that turns hostile at a step
// the input picks. The client is the library's connection with its real
// negotiation, NTLMSSP session setup, signing and sealing; the server is
// played in this thread with the library's own NTLMSSP server side and a
// known password, so that the session key, the signatures and the
// encryption of its replies are those of a real peer. The session:
// negotiate (2.1, 3.0 or 3.0.2, signing required or not, encryption or
// not), two session setup legs, tree connect, create, write, read, close.
//
// Input: one configuration byte, then edits of five bytes each
// {message, operation, x, y, z}: the server message with that index
// (counted from the negotiate reply on) gets the change: a byte or a
// header field set, the credits granted, the status, the message cut, sent
// twice, dropped, held back and sent in one compound with the next, an
// interim reply sent first, the connection closed instead; operations with
// 0x80 set change the reply before it is signed and sealed, so that a
// validly protected reply carries them; with 0x40 set the reply also
// reaches the client cut in two reads, at a place x, y and z choose.
//
// The loop reads no clock for its decisions (as in the RPC session
// target): each input takes the same path every run. A session without
// edits, or with cuts alone, must complete.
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
#include <korvi/debug.h>
#include <korvi/gensec.h>
#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/smb2_signing.h>
#include <korvi/smb2cli.h>
#include <korvi/smbXcli_base.h>
#include <korvi/status.h>

#include "auth/fake_auth.h"
#include "auth/seam.h"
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


constexpr uint64_t kSid = 0x0000100000000021ull;
constexpr uint32_t kTid = 7;

const uint32_t kStatuses[8] = {
        0x00000000, 0x00000103 /* PENDING */,      0xC0000016 /* MORE_PROCESSING */, 0xC0000022 /* ACCESS_DENIED */,
        0x80000005, 0xC000035C /* NETWORK_SESSION_EXPIRED */, 0xC0000203 /* USER_SESSION_DELETED */, 0x00000104,
};

struct session : korvi::fuzz::session_loop<session> {
	HPOOL_CTX *mem;
	kloop_context *ev = nullptr;
	int sv[2] = {-1, -1};
	korvi::test::fake_auth auth;
	gensec_security *server = nullptr;
	uint8_t cfg;
	std::vector<edit> edits;
	unsigned step = 0;
	Bytes in, out;
	korvi::fuzz::split_delivery delivery;
	Bytes held;
	bool have_held = false;
	bool closed = false;
	bool keyed = false;
	bool no_seal = false;
	Bytes signing_key, enc_key, dec_key; // the server's: dec_key opens the client's
	Bytes file;
	uint64_t nonce = 1;

	session(HPOOL_CTX *m, uint8_t c) : mem(m), auth(m, "Secret-1"), cfg(c) {}

	enum protocol_types proto() const
	{
		static const enum protocol_types p[4] = {PROTOCOL_SMB2_10, PROTOCOL_SMB3_00, PROTOCOL_SMB3_02,
		                                         PROTOCOL_SMB3_00};
		return p[cfg & 3];
	}
	uint16_t dialect() const
	{
		static const uint16_t d[4] = {0x0210, 0x0300, 0x0302, 0x0300};
		return d[cfg & 3];
	}
	bool encrypting() const { return (cfg & 4) && proto() >= PROTOCOL_SMB3_00; }

	template <typename F> void each_edit(F f) { korvi::fuzz::each_edit_of(edits, step, f); }
	// The edit of this step that also cuts its message's delivery.
	const edit *cut_edit() const { return korvi::fuzz::cut_edit_of(edits, step); }

	// header and body edits, before protection (pre) or after
	void field_edit(const edit &e, Bytes &m)
	{
		size_t n = m.size();
		if (n < 64)
			return;
		static const uint8_t fields[8] = {SMB2_HDR_CREDIT, SMB2_HDR_FLAGS, SMB2_HDR_NEXT_COMMAND, 12, 6, 64, 66, 68};
		switch (e.op & 0x0f) {
		case 2:
			// the body's fields lie past the header, which an earlier cut
			// may have left bare
			if (fields[e.z % 8] + 2u <= n)
				put_le16(m.data() + fields[e.z % 8], e.xy());
			break;
		case 9:
			put_le16(m.data() + SMB2_HDR_CREDIT, e.z);
			break;
		case 10:
			put_le32(m.data() + SMB2_HDR_STATUS, kStatuses[e.z % 8]);
			break;
		case 11:
			put_le64(m.data() + SMB2_HDR_MESSAGE_ID, le64(m.data() + SMB2_HDR_MESSAGE_ID) + e.z + 1);
			break;
		case 12:
			if (n > 64)
				m[64 + e.xy() % (n - 64)] = e.z;
			break;
		case 13:
			m.resize(64 + e.xy() % (n - 64 + 1));
			break;
		case 14:
			m.insert(m.end(), e.z, e.x);
			break;
		default:
			break;
		}
	}

	void protect(Bytes &m)
	{
		if (!keyed || m.size() < 64)
			return;
		if (encrypting() && !no_seal) {
			Bytes t(52 + m.size(), 0);
			t[0] = 0xFD, t[1] = 'S', t[2] = 'M', t[3] = 'B';
			put_le64(t.data() + 20, nonce++);
			put_le32(t.data() + 36, (uint32_t)m.size());
			put_le16(t.data() + 42, 1);
			put_le64(t.data() + 44, kSid);
			memcpy(t.data() + 52, m.data(), m.size());
			struct iovec iov[2] = {{t.data(), 52}, {t.data() + 52, m.size()}};
			if (!NT_STATUS_IS_OK(smb2_signing_encrypt_pdu(data_blob_const(enc_key.data(), 16),
			                                               SMB2_ENCRYPTION_AES128_CCM, iov, 2)))
				abort();
			m = t;
			return;
		}
		put_le32(m.data() + SMB2_HDR_FLAGS, le32(m.data() + SMB2_HDR_FLAGS) | SMB2_HDR_FLAG_SIGNED);
		struct iovec iov[2] = {{m.data(), 64}, {m.data() + 64, m.size() - 64}};
		if (!NT_STATUS_IS_OK(smb2_signing_sign_pdu(data_blob_const(signing_key.data(), signing_key.size()), proto(),
		                                           iov, 2)))
			abort();
	}

	static void frame(Bytes &to, const Bytes &m)
	{
		uint8_t h[4] = {0, (uint8_t)(m.size() >> 16), (uint8_t)(m.size() >> 8), (uint8_t)m.size()};
		to.insert(to.end(), h, h + 4);
		to.insert(to.end(), m.begin(), m.end());
	}

	// A reply: edits before protection, protection, edits after, out.
	void emit(Bytes m, bool sign_it)
	{
		bool interim = false;
		each_edit([&](const edit &e) {
			if (e.op & 0x80)
				field_edit(e, m);
			if ((e.op & 0x0f) == 15 && m.size() >= 64)
				interim = true;
		});
		if (interim) {
			// an interim reply first, then the final one as an async reply
			Bytes i(m.begin(), m.begin() + 64);
			i.resize(72, 0);
			put_le32(i.data() + SMB2_HDR_STATUS, 0x00000103);
			put_le32(i.data() + SMB2_HDR_FLAGS, SMB2_HDR_FLAG_REDIRECT | SMB2_HDR_FLAG_ASYNC);
			put_le64(i.data() + SMB2_HDR_ASYNC_ID, 0x55);
			put_le16(i.data() + 64, 9);
			Bytes f;
			frame(f, i);
			out.insert(out.end(), f.begin(), f.end());
			put_le32(m.data() + SMB2_HDR_FLAGS, le32(m.data() + SMB2_HDR_FLAGS) | SMB2_HDR_FLAG_ASYNC);
			put_le64(m.data() + SMB2_HDR_ASYNC_ID, 0x55);
		}
		if (sign_it)
			protect(m);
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
		struct note_cut {
			korvi::fuzz::split_delivery &d;
			const Bytes &out;
			size_t from;
			const edit *cut;
			~note_cut()
			{
				if (cut != nullptr)
					d.cut_in(from, out.size(), *cut);
			}
		} noted{delivery, out, from, cut};
		if (have_held) {
			// the held reply and this one in one compound when both are
			// plain, else one after the other
			have_held = false;
			if (held.size() >= 64 && m.size() >= 64 && held[0] == 0xFE && m[0] == 0xFE) {
				Bytes c = held;
				while (c.size() % 8)
					c.push_back(0);
				put_le32(c.data() + SMB2_HDR_NEXT_COMMAND, (uint32_t)c.size());
				c.insert(c.end(), m.begin(), m.end());
				frame(out, c);
				if (twice)
					frame(out, c);
				return;
			}
			frame(out, held);
		}
		frame(out, m);
		if (twice)
			frame(out, m);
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
		return NT_STATUS_IS_OK(gensec_start_mech_by_oid(server, GENSEC_OID_NTLMSSP));
	}

	Bytes reply(const uint8_t *req, uint32_t status, size_t body_len)
	{
		Bytes m(64 + body_len, 0);
		m[0] = 0xFE, m[1] = 'S', m[2] = 'M', m[3] = 'B';
		put_le16(m.data() + 4, 64);
		put_le16(m.data() + SMB2_HDR_CREDIT_CHARGE, le16(req + SMB2_HDR_CREDIT_CHARGE));
		put_le32(m.data() + SMB2_HDR_STATUS, status);
		put_le16(m.data() + SMB2_HDR_OPCODE, le16(req + SMB2_HDR_OPCODE));
		// a stingy server grants what was asked for and no more
		uint16_t asked = le16(req + SMB2_HDR_CREDIT);
		put_le16(m.data() + SMB2_HDR_CREDIT, (cfg & 0x10) ? (asked > 0 ? asked : 1) : 32);
		put_le32(m.data() + SMB2_HDR_FLAGS, SMB2_HDR_FLAG_REDIRECT);
		put_le64(m.data() + SMB2_HDR_MESSAGE_ID, le64(req + SMB2_HDR_MESSAGE_ID));
		put_le32(m.data() + SMB2_HDR_TID, le32(req + SMB2_HDR_TID));
		put_le64(m.data() + SMB2_HDR_SESSION_ID, le64(req + SMB2_HDR_SESSION_ID));
		return m;
	}

	void derive_keys(const DATA_BLOB &key)
	{
		uint8_t k[16] = {};
		memcpy(k, key.data, key.length < 16 ? key.length : 16);
		auto derive = [&](const char *label, size_t ll, const char *ctx, size_t cl) {
			Bytes o(16);
			smb2_key_derivation(k, 16, reinterpret_cast<const uint8_t *>(label), ll,
			                    reinterpret_cast<const uint8_t *>(ctx), cl, o.data());
			return o;
		};
		if (proto() < PROTOCOL_SMB3_00) {
			signing_key.assign(k, k + 16);
			return;
		}
		signing_key = derive("SMB2AESCMAC", 12, "SmbSign", 8);
		enc_key = derive("SMB2AESCCM", 11, "ServerOut", 10);
		dec_key = derive("SMB2AESCCM", 11, "ServerIn ", 10);
	}

	// One SMB2 request of the client's (already opened when it was sealed).
	void serve(const uint8_t *req, size_t len)
	{
		if (len < 64 || req[0] != 0xFE) {
			closed = true;
			return;
		}
		uint16_t op = le16(req + SMB2_HDR_OPCODE);
		const uint8_t *body = req + 64;
		size_t blen = len - 64;
		switch (op) {
		case SMB2_OP_NEGPROT: {
			Bytes m = reply(req, 0, 65);
			uint8_t *b = m.data() + 64;
			put_le16(b, 65);
			put_le16(b + 2, (cfg & 8) ? 3 : 1);
			put_le16(b + 4, dialect());
			memset(b + 8, 0x5A, 16);
			uint32_t caps = SMB2_CAP_LARGE_MTU | (encrypting() ? SMB2_CAP_ENCRYPTION : 0);
			put_le32(b + 24, caps);
			put_le32(b + 28, 1 << 20);
			put_le32(b + 32, 1 << 20);
			put_le32(b + 36, 1 << 20);
			put_le64(b + 40, fixed_now());
			put_le16(b + 56, 128);
			emit(m, false);
			break;
		}
		case SMB2_OP_SESSSETUP: {
			if (blen < 24) {
				closed = true;
				return;
			}
			uint16_t off = le16(body + 12), sl = le16(body + 14);
			DATA_BLOB token = data_blob_null;
			if (off >= 64 + 24 && off + sl <= len)
				token = data_blob_const(req + off, sl);
			DATA_BLOB outtok = data_blob_null;
			NTSTATUS st = gensec_update(server, mem, token, &outtok);
			bool done = NT_STATUS_IS_OK(st);
			if (!done && !NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
				closed = true;
				return;
			}
			Bytes m = reply(req, done ? 0 : 0xC0000016, 8 + outtok.length);
			put_le64(m.data() + SMB2_HDR_SESSION_ID, kSid);
			uint8_t *b = m.data() + 64;
			put_le16(b, 9);
			put_le16(b + 2, encrypting() ? SMB2_SESSION_FLAG_ENCRYPT_DATA : 0);
			put_le16(b + 4, 72);
			put_le16(b + 6, (uint16_t)outtok.length);
			if (outtok.length > 0)
				memcpy(b + 8, outtok.data, outtok.length);
			if (done) {
				DATA_BLOB key;
				if (!NT_STATUS_IS_OK(gensec_session_key(server, mem, &key))) {
					closed = true;
					return;
				}
				derive_keys(key);
				// the final reply is signed, never sealed
				keyed = true;
				no_seal = true;
				emit(m, true);
				no_seal = false;
				return;
			}
			emit(m, false);
			break;
		}
		case SMB2_OP_TCON: {
			Bytes m = reply(req, 0, 16);
			put_le32(m.data() + SMB2_HDR_TID, kTid);
			uint8_t *b = m.data() + 64;
			put_le16(b, 16);
			b[2] = 1;
			put_le32(b + 12, 0x001f01ff);
			emit(m, true);
			break;
		}
		case SMB2_OP_CREATE: {
			Bytes m = reply(req, 0, 89);
			uint8_t *b = m.data() + 64;
			put_le16(b, 89);
			put_le32(b + 4, 2);
			put_le64(b + 48, file.size());
			put_le32(b + 56, 0x80);
			put_le64(b + 64, 0x1111);
			put_le64(b + 72, 0x2222);
			emit(m, true);
			break;
		}
		case SMB2_OP_WRITE: {
			if (blen < 48) {
				closed = true;
				return;
			}
			uint16_t off = le16(body + 2);
			uint32_t n = le32(body + 4);
			uint64_t at = le64(body + 8);
			if (off < 64 || off + (size_t)n > len || at > (1u << 20)) {
				closed = true;
				return;
			}
			if (file.size() < at + n)
				file.resize(at + n);
			memcpy(file.data() + at, req + off, n);
			Bytes m = reply(req, 0, 16);
			put_le16(m.data() + 64, 17);
			put_le32(m.data() + 68, n);
			emit(m, true);
			break;
		}
		case SMB2_OP_READ: {
			if (blen < 48) {
				closed = true;
				return;
			}
			uint32_t n = le32(body + 4);
			uint64_t at = le64(body + 8);
			size_t have = at < file.size() ? file.size() - at : 0;
			if (n > have)
				n = (uint32_t)have;
			Bytes m = reply(req, 0, 16 + n);
			uint8_t *b = m.data() + 64;
			put_le16(b, 17);
			b[2] = 80;
			put_le32(b + 4, n);
			if (n > 0)
				memcpy(b + 16, file.data() + at, n);
			emit(m, true);
			break;
		}
		case 11: {
			// the validation of the negotiation a 3.0 client makes after
			// its tree connect: what this server negotiated
			if (blen < 56) {
				closed = true;
				return;
			}
			Bytes m = reply(req, 0, 48 + 24);
			uint8_t *b = m.data() + 64;
			put_le16(b, 49);
			memcpy(b + 4, body + 4, 20); // control code and file id
			put_le32(b + 24, 112);
			put_le32(b + 32, 112);
			put_le32(b + 36, 24);
			put_le32(b + 48, SMB2_CAP_LARGE_MTU | (encrypting() ? SMB2_CAP_ENCRYPTION : 0));
			memset(b + 52, 0x5A, 16);
			put_le16(b + 68, (cfg & 8) ? 3 : 1);
			put_le16(b + 70, dialect());
			emit(m, true);
			break;
		}
		case SMB2_OP_CLOSE: {
			Bytes m = reply(req, 0, 60);
			put_le16(m.data() + 64, 60);
			emit(m, true);
			break;
		}
		default:
			closed = true;
			break;
		}
	}

	// One frame of the client's.
	void serve_frame(Bytes f)
	{
		if (f.size() >= 52 && f[0] == 0xFD) {
			if (dec_key.empty()) {
				closed = true;
				return;
			}
			struct iovec iov[2] = {{f.data(), 52}, {f.data() + 52, f.size() - 52}};
			if (!NT_STATUS_IS_OK(smb2_signing_decrypt_pdu(data_blob_const(dec_key.data(), 16),
			                                               SMB2_ENCRYPTION_AES128_CCM, iov, 2))) {
				closed = true;
				return;
			}
			f.erase(f.begin(), f.begin() + 52);
		}
		// a compound of requests: each answered in turn
		size_t pos = 0;
		while (!closed && pos + 64 <= f.size()) {
			uint32_t next = le32(f.data() + pos + SMB2_HDR_NEXT_COMMAND);
			size_t len = next != 0 && next <= f.size() - pos ? next : f.size() - pos;
			serve(f.data() + pos, len);
			if (next == 0)
				break;
			pos += next;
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
			serve_frame(std::move(f));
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

// The client's NTLMSSP context for alice.
gensec_security *client_context(HPOOL_CTX *mem)
{
	struct loadparm_context *lp = loadparm_init_global(false);
	struct gensec_settings *settings = lp != nullptr ? lpcfg_gensec_settings(mem, lp) : nullptr;
	gensec_security *g = nullptr;
	if (settings == nullptr || !NT_STATUS_IS_OK(gensec_client_start(mem, &g, settings)))
		return nullptr;
	cli_credentials *c = cli_credentials_init(mem);
	if (c == nullptr)
		return nullptr;
	cli_credentials_set_username(c, "alice", OBTAINED_SPECIFIED);
	cli_credentials_set_domain(c, "KORVI", OBTAINED_SPECIFIED);
	cli_credentials_set_password(c, "Secret-1", OBTAINED_SPECIFIED);
	cli_credentials_set_workstation(c, "CLIENT", OBTAINED_SPECIFIED);
	if (!NT_STATUS_IS_OK(gensec_set_credentials(g, c)) || !NT_STATUS_IS_OK(gensec_set_target_hostname(g, "server")) ||
	    !NT_STATUS_IS_OK(gensec_set_target_service(g, "cifs")))
		return nullptr;
	gensec_want_feature(g, GENSEC_FEATURE_SESSION_KEY);
	if (!NT_STATUS_IS_OK(gensec_start_mech_by_oid(g, GENSEC_OID_NTLMSSP)))
		return nullptr;
	return g;
}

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
		// the select backend waits to the microsecond: a turn that finds
		// nothing to do ends at its guard timer without rounding up to a
		// millisecond
		s.ev = kloop_context_init_byname(mem, "select");
		if (s.ev == nullptr || socketpair(AF_UNIX, SOCK_STREAM, 0, s.sv) != 0)
			abort();
		fcntl(s.sv[1], F_SETFL, O_NONBLOCK);
		if (!s.start_server())
			abort();
		smbXcli_conn *conn = smbXcli_conn_create(mem, s.sv[0], "server",
		                                         (cfg & 0x20) ? SMB_SIGNING_REQUIRED : SMB_SIGNING_DEFAULT, 0,
		                                         nullptr, 0);
		gensec_security *g = client_context(mem);
		if (conn == nullptr || g == nullptr)
			abort();
		bool ok = true;
		kloop_req *req = smbXcli_negprot_send(mem, s.ev, conn, 0, PROTOCOL_SMB2_02, PROTOCOL_SMB3_02);
		if (req == nullptr)
			abort();
		s.run(req);
		ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(smbXcli_negprot_recv(req));
		hpool_free(req);

		smbXcli_session *sess = ok ? smbXcli_session_create(mem, conn) : nullptr;
		if (ok && sess == nullptr)
			abort();
		DATA_BLOB token_in = data_blob_null;
		HPOOL_CTX *legs = hpool_new(mem);
		if (legs == nullptr)
			abort();
		for (int leg = 0; ok && leg < 3; leg++) {
			DATA_BLOB token = data_blob_null;
			NTSTATUS gst = gensec_update(g, legs, token_in, &token);
			if (!NT_STATUS_IS_OK(gst) && !NT_STATUS_EQUAL(gst, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
				ok = false;
				break;
			}
			req = smb2cli_session_setup_send(legs, s.ev, conn, 0, sess, 0, 0, 0, 0, &token);
			if (req == nullptr)
				abort();
			s.run(req);
			if (kloop_req_is_in_progress(req)) {
				ok = false;
				break;
			}
			struct iovec *recv_iov = nullptr;
			NTSTATUS st = smb2cli_session_setup_recv(req, legs, &recv_iov, &token_in);
			if (NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
				continue;
			if (!NT_STATUS_IS_OK(st)) {
				ok = false;
				break;
			}
			if (token_in.length > 0) {
				DATA_BLOB none;
				gensec_update(g, legs, token_in, &none);
			}
			DATA_BLOB key = data_blob_null;
			ok = NT_STATUS_IS_OK(gensec_session_key(g, legs, &key)) &&
			     NT_STATUS_IS_OK(smb2cli_session_set_session_key(sess, key, recv_iov));
			break;
		}
		hpool_free(legs);

		smbXcli_tcon *tcon = ok ? smbXcli_tcon_create(mem) : nullptr;
		if (ok && tcon == nullptr)
			abort();
		if (ok) {
			req = smb2cli_tcon_send(mem, s.ev, conn, 0, sess, tcon, 0, "\\\\server\\share");
			if (req == nullptr)
				abort();
			s.run(req);
			ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(smb2cli_tcon_recv(req));
			hpool_free(req);
		}
		uint64_t fp = 0, fv = 0;
		if (ok) {
			req = smb2cli_create_send(mem, s.ev, conn, 0, sess, tcon, "f.txt", 0, 2, 0x0012019f, 0x80, 7, 3,
			                          0x40, nullptr);
			if (req == nullptr)
				abort();
			s.run(req);
			ok = !kloop_req_is_in_progress(req) &&
			     NT_STATUS_IS_OK(smb2cli_create_recv(req, &fp, &fv, nullptr, nullptr, nullptr));
			hpool_free(req);
		}
		size_t big = (cfg & 0x40) ? 100000 : 3000;
		Bytes payload(big);
		for (size_t i = 0; i < big; i++)
			payload[i] = (uint8_t)(i * 13 + 1);
		if (ok) {
			req = smb2cli_write_send(mem, s.ev, conn, 0, sess, tcon, (uint32_t)big, 0, fp, fv, 0, 0, payload.data());
			if (req == nullptr)
				abort();
			s.run(req);
			uint32_t written = 0;
			ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(smb2cli_write_recv(req, &written));
			if (ok && clean && written != big)
				abort();
			hpool_free(req);
		}
		if (ok) {
			HPOOL_CTX *rm = hpool_new(mem);
			if (rm == nullptr)
				abort();
			req = smb2cli_read_send(rm, s.ev, conn, 0, sess, tcon, (uint32_t)big, 0, fp, fv, 0, 0);
			if (req == nullptr)
				abort();
			s.run(req);
			uint8_t *rd = nullptr;
			uint32_t rlen = 0;
			ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(smb2cli_read_recv(req, rm, &rd, &rlen));
			if (ok && clean && (rlen != big || memcmp(rd, payload.data(), big) != 0))
				abort();
			if (ok && rlen > big)
				abort(); // never more than asked for
			hpool_free(rm);
		}
		if (ok) {
			req = smb2cli_close_send(mem, s.ev, conn, 0, sess, tcon, 0, fp, fv);
			if (req == nullptr)
				abort();
			s.run(req);
			ok = !kloop_req_is_in_progress(req) && NT_STATUS_IS_OK(smb2cli_close_recv(req));
			hpool_free(req);
		}
		if (clean && !ok)
			abort(); // an untouched session must complete
		hpool_free(conn);
		if (s.sv[1] >= 0)
			close(s.sv[1]);
	}
	hpool_free(mem);
	korvi::auth::seam::random_bytes = saved_random;
	korvi::auth::seam::now = saved_now;
	return 0;
}
