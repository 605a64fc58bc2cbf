// The SMB2 command builders: request layouts on the wire and the checks of
// their replies, against a server played by the test.

#include "smb/harness.h"
#include "smb/wire_names.h"

#include <korvi/smb2cli.h>

using namespace korvi::smb;
using namespace korvi::smb::test;

namespace {

// Each instance owns its own connection. The table tests build a new one per row, so a refused
// reply or spent credits in one row cannot change the next.
struct builder_fixture {
	Harness h;
	builder_fixture()
	{
		h.as_smb2(PROTOCOL_SMB2_10);
		h.conn->smb2.cur_credits = 50;
	}
	// Answers the request just sent with status and body (dynamic part included).
	void answer(const bytes &req, uint32_t status, const bytes &body)
	{
		smb2_reply r;
		r.opcode = opcode_of(req);
		// The message id is copied from the request because replies are matched to waiting
		// requests by it.
		r.mid = mid_of(req);
		r.status = status;
		// Smb2Tcon expects this 5 back as the tree id it was given.
		r.tid = 5;
		r.body = body;
		h.send_pdu(smb2_build(r));
	}
};

// Offsets in a reply count from the start of the 64-byte SMB2 header. With 88 fixed bytes, the
// first dynamic byte is at 64 + 88 = 152, and a row's ctx_ofs is judged against that. ctx_ofs and
// ctx_len are written as given, even when they disagree with dyn.
bytes create_reply(uint32_t ctx_ofs, uint32_t ctx_len, size_t dyn)
{
	bytes b = body_of(0x59, 88 + dyn);
	put64(b, 64, 0x1111);
	put64(b, 72, 0x2222);
	put32(b, 80, ctx_ofs);
	put32(b, 84, ctx_len);
	return b;
}

// The data starts after 16 fixed bytes, at 64 + 16 = 0x50 from the header. data_len is what the
// reply claims and dyn is what it really carries, so a row can set them apart.
bytes read_reply(uint8_t data_ofs, uint32_t data_len, size_t dyn)
{
	bytes b = body_of(0x11, 16 + dyn);
	b[2] = data_ofs;
	put32(b, 4, data_len);
	for (size_t i = 16; i < b.size(); i++)
		b[i] = uint8_t(i);
	return b;
}

} // namespace

TEST(Smb2Create, RequestLayouts)
{
	// The name starts at 64 + 56 = 0x78. "abc" takes 6 bytes in UTF-16 and is padded to 8, so the
	// contexts start at 0x80; "ab" takes 4 and is expected without padding, at 0x7C. The one
	// context takes 24 bytes: a 16-byte header and the 4-byte tag padded to 8.
	struct row {
		const char *name;
		bool context;
		uint32_t ctx_ofs;
		size_t dyn_len;
	} rows[] = {{"", false, 0, 1}, {"abc", true, 0x80, 8 + 24}, {"ab", true, 0x7C, 4 + 24}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		builder_fixture f;
		struct smb2_create_blobs blobs = {0, nullptr};
		if (r.context)
			smb2_create_blob_add(f.h.mem, &blobs, SMB2_CREATE_TAG_MXAC, data_blob_null);
		smb2cli_create_send(f.h.mem, f.h.ev, f.h.conn, 0, nullptr, nullptr, r.name, 0, 2, 1, 0, 7, 1, 0,
		                    r.context ? &blobs : nullptr);
		bytes pdu = f.h.read_pdu();
		// Skips the SMB2 header, so the offsets below are those within the CREATE body.
		const uint8_t *b = pdu.data() + 64;
		EXPECT_EQ(le16(b + 44), 0x78);
		EXPECT_EQ(le16(b + 46), 2 * strlen(r.name));
		EXPECT_EQ(le32(b + 48), r.ctx_ofs);
		// An empty name still costs one byte (dyn_len 1), because the variable part may not be
		// empty on the wire.
		EXPECT_EQ(pdu.size(), 64 + 56 + r.dyn_len);
	}
}

TEST(Smb2Create, ReplyContextsChecked)
{
	// In order: a length one byte past the 24 present; a zero length, where the odd offset 77 is
	// ignored; one context that fits exactly; and an offset of 100, which points into the fixed
	// part below 152.
	struct row {
		uint32_t ofs, len;
		size_t dyn;
		uint32_t want;
		uint32_t blobs;
	} rows[] = {{152, 25, 24, 0xC00000C3, 0}, {77, 0, 0, 0, 0}, {152, 24, 24, 0, 1}, {100, 24, 24, 0xC00000C3, 0}};
	for (const row &r : rows) {
		builder_fixture f;
		kloop_req *req = smb2cli_create_send(f.h.mem, f.h.ev, f.h.conn, 0, nullptr, nullptr, "x", 0, 2, 1, 0, 7,
		                                     1, 0, nullptr);
		bytes pdu = f.h.read_pdu();
		bytes body = create_reply(r.ofs, r.len, r.dyn);
		// A well-formed context by hand: tag offset 16, tag length 4, data offset 24. Only the
		// outer offset and length can then make a row fail.
		if (r.dyn >= 24) {
			put16(body, 88 + 4, 16);
			put16(body, 88 + 6, 4);
			put16(body, 88 + 10, 24);
			memcpy(body.data() + 88 + 16, SMB2_CREATE_TAG_MXAC, 4);
		}
		f.answer(pdu, 0, body);
		f.h.wait(req);
		// Starts at 0 and must still read 0 after a refused reply, so no file id from a bad reply
		// reaches the caller.
		uint64_t fp = 0, fv = 0;
		struct smb2_create_blobs out = {0, nullptr};
		NTSTATUS st = smb2cli_create_recv(req, &fp, &fv, nullptr, f.h.mem, &out);
		EXPECT_EQ(NT_STATUS_V(st), r.want);
		if (r.want == 0) {
			EXPECT_EQ(fp, 0x1111u);
			EXPECT_EQ(fv, 0x2222u);
			EXPECT_EQ(out.num_blobs, r.blobs);
		} else {
			EXPECT_EQ(fp, 0u);
		}
	}
}

TEST(Smb2Read, ReplyChecks)
{
	// Unlike the CREATE contexts, the offset must be 0x50 even when no data comes, so {0, 0, 0} is
	// refused. Claiming 9 bytes of 8 is refused, while claiming 4 of 8 returns 4. The warning
	// status 0x80000005 still delivers its data.
	struct row {
		uint8_t ofs;
		uint32_t len;
		size_t dyn;
		uint32_t status;
		uint32_t want;
		uint32_t got;
	} rows[] = {
	        {0x50, 0, 0, 0, 0, 0},
	        {0, 0, 0, 0, 0xC00000C3, 0},
	        {0x50, 9, 8, 0, 0xC00000C3, 0},
	        {0x50, 4, 8, 0, 0, 4},
	        {0x50, 8, 8, 0x80000005, 0x80000005, 8},
	};
	for (const row &r : rows) {
		builder_fixture f;
		kloop_req *req = smb2cli_read_send(f.h.mem, f.h.ev, f.h.conn, 0, nullptr, nullptr, 100, 0, 1, 2,
		                                   uint64_t(1) << 32, 0);
		bytes pdu = f.h.read_pdu();
		// A minimum count of 2^32 spills into the Channel field.
		EXPECT_EQ(le32(pdu.data() + 64 + 36), 1u);
		f.answer(pdu, r.status, read_reply(r.ofs, r.len, r.dyn));
		f.h.wait(req);
		uint8_t *data = nullptr;
		// Not 0, so the refused rows prove that the receive call itself sets the length to 0.
		uint32_t len = 99;
		NTSTATUS st = smb2cli_read_recv(req, f.h.mem, &data, &len);
		EXPECT_EQ(NT_STATUS_V(st), r.want);
		EXPECT_EQ(len, r.got);
	}
}

TEST(Smb2Write, ZeroBytesAndCount)
{
	builder_fixture f;
	kloop_req *req = smb2cli_write_send(f.h.mem, f.h.ev, f.h.conn, 0, nullptr, nullptr, 0, 0, 1, 2, 0, 0, nullptr);
	bytes pdu = f.h.read_pdu();
	EXPECT_EQ(le32(pdu.data() + 64 + 4), 0u);
	// 0x70 is 64 + 48, the end of the fixed part. The offset is filled in even though there is no
	// data, and one padding byte follows.
	EXPECT_EQ(le16(pdu.data() + 64 + 2), 0x70);
	EXPECT_EQ(pdu.size(), 64u + 48 + 1);
	bytes body = body_of(0x11, 16);
	put32(body, 4, 0);
	f.answer(pdu, 0, body);
	f.h.wait(req);
	// The caller may pass null when it does not want the count written.
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_write_recv(req, nullptr)));
}

TEST(Smb2Ioctl, LayoutAndReplyOffsets)
{
	builder_fixture f;
	uint8_t in[5] = {1, 2, 3, 4, 5}, out[3] = {7, 8, 9};
	DATA_BLOB bin = data_blob_const(in, 5), bout = data_blob_const(out, 3);
	kloop_req *req = smb2cli_ioctl_send(f.h.mem, f.h.ev, f.h.conn, 0, nullptr, nullptr, 1, 2, 0x1234, 64, &bin, 64,
	                                    &bout, 1);
	bytes pdu = f.h.read_pdu();
	// The input starts at 64 + 56 = 0x78. Its 5 bytes are padded to 8, which puts the output at
	// 0x80 and makes the dynamic part 8 + 3 = 11 bytes.
	EXPECT_EQ(le32(pdu.data() + 64 + 24), 0x78u);
	EXPECT_EQ(le32(pdu.data() + 64 + 36), 0x80u);
	ASSERT_EQ(pdu.size(), 64u + 56 + 11);
	EXPECT_EQ(pdu[64 + 56 + 8], 7);

	// The reply's input takes 12 bytes from 0x70 and ends at 0x7C, but the output must start at
	// the next multiple of 8, 0x80. Four bytes at 0x7C would also lie inside the body, so the
	// offset alone causes the refusal.
	for (uint32_t out_ofs : {0x80u, 0x7Cu}) {
		builder_fixture g;
		kloop_req *r2 = smb2cli_ioctl_send(g.h.mem, g.h.ev, g.h.conn, 0, nullptr, nullptr, 1, 2, 0x1234, 64,
		                                   nullptr, 64, nullptr, 1);
		bytes p2 = g.h.read_pdu();
		bytes body = body_of(0x31, 48 + 16 + 4);
		put32(body, 24, 0x70);
		put32(body, 28, 12);
		put32(body, 32, out_ofs);
		put32(body, 36, 4);
		g.answer(p2, 0, body);
		g.h.wait(r2);
		DATA_BLOB oi, oo;
		NTSTATUS st = smb2cli_ioctl_recv(r2, g.h.mem, &oi, &oo);
		if (out_ofs == 0x80) {
			EXPECT_TRUE(NT_STATUS_IS_OK(st));
			EXPECT_EQ(oi.length, 12u);
			EXPECT_EQ(oo.length, 4u);
		} else {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_NETWORK_RESPONSE));
		}
	}
	// An input or output buffer past 32 bits is refused, not cut to its low
	// bits and sent short (nothing is read from it).
	for (int which = 0; which < 2; which++) {
		builder_fixture g;
		// The low 32 bits are 5, the array's real size, so a cut length would pass for a valid
		// request. The shift needs a 64-bit size_t.
		DATA_BLOB wide = data_blob_const(in, (size_t(1) << 32) + 5);
		kloop_req *r3 = smb2cli_ioctl_send(g.h.mem, g.h.ev, g.h.conn, 0, nullptr, nullptr, 1, 2, 0x1234, 64,
		                                   which == 0 ? &wide : &bin, 64, which == 1 ? &wide : &bout, 1);
		// No PDU is read here: the request ends by itself and the error comes out of the receive
		// call.
		g.h.wait(r3);
		DATA_BLOB oi, oo;
		EXPECT_TRUE(
		        NT_STATUS_EQUAL(smb2cli_ioctl_recv(r3, g.h.mem, &oi, &oo), NT_STATUS_INVALID_PARAMETER_MIX));
	}
	(void)req;
}

TEST(Smb2Info, QueryDirectoryQueryInfoSetInfo)
{
	builder_fixture f;
	kloop_req *qd =
	        smb2cli_query_directory_send(f.h.mem, f.h.ev, f.h.conn, 0, nullptr, nullptr, 37, 0, 0, 1, 2, "", 4096);
	bytes pdu = f.h.read_pdu();
	// An empty search pattern keeps its offset, 64 + 32 = 0x60, with length 0 and one padding
	// byte.
	EXPECT_EQ(le16(pdu.data() + 64 + 24), 0x60);
	EXPECT_EQ(le16(pdu.data() + 64 + 26), 0);
	EXPECT_EQ(pdu.size(), 64u + 32 + 1);
	bytes body = body_of(9, 8 + 4);
	put16(body, 2, 0x48);
	// Claims 5 bytes where the body carries 4.
	put32(body, 4, 5);
	f.answer(pdu, 0, body);
	f.h.wait(qd);
	uint8_t *data;
	uint32_t len;
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_query_directory_recv(qd, f.h.mem, &data, &len),
	                            NT_STATUS_INVALID_NETWORK_RESPONSE));

	// The caller allows 8 bytes of output and gets 8. The overflow status is passed on together
	// with the data.
	kloop_req *qi =
	        smb2cli_query_info_send(f.h.mem, f.h.ev, f.h.conn, 0, nullptr, nullptr, 1, 5, 8, nullptr, 0, 0, 1, 2);
	pdu = f.h.read_pdu();
	body = body_of(9, 8 + 8);
	put16(body, 2, 0x48);
	put32(body, 4, 8);
	f.answer(pdu, 0x80000005, body);
	f.h.wait(qi);
	DATA_BLOB outb;
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_query_info_recv(qi, f.h.mem, &outb), STATUS_BUFFER_OVERFLOW));
	EXPECT_EQ(outb.length, 8u);

	kloop_req *big =
	        smb2cli_query_info_send(f.h.mem, f.h.ev, f.h.conn, 0, nullptr, nullptr, 1, 5, 4, nullptr, 0, 0, 1, 2);
	pdu = f.h.read_pdu();
	// The same 8-byte body, consistent in itself, is now refused because this request allowed only
	// 4.
	f.answer(pdu, 0, body);
	f.h.wait(big);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_query_info_recv(big, f.h.mem, &outb), NT_STATUS_INVALID_NETWORK_RESPONSE));

	kloop_req *si = smb2cli_set_info_send(f.h.mem, f.h.ev, f.h.conn, 0, nullptr, nullptr, 1, 4, nullptr, 0, 1, 2);
	pdu = f.h.read_pdu();
	EXPECT_EQ(le32(pdu.data() + 64 + 4), 0u);
	// Without input the offset is 0 too, unlike the empty pattern of the directory query above.
	EXPECT_EQ(le16(pdu.data() + 64 + 8), 0);
	EXPECT_EQ(pdu.size(), 64u + 32 + 1);
	f.answer(pdu, 0, body_of(2, 2));
	f.h.wait(si);
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_set_info_recv(si)));

	// An input buffer past 32 bits is refused, not sent cut short.
	uint8_t few[4] = {};
	DATA_BLOB wide = data_blob_const(few, (size_t(1) << 32) + 4);
	kloop_req *wq =
	        smb2cli_query_info_send(f.h.mem, f.h.ev, f.h.conn, 0, nullptr, nullptr, 1, 5, 8, &wide, 0, 0, 1, 2);
	f.h.wait(wq);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_query_info_recv(wq, f.h.mem, &outb), NT_STATUS_INVALID_PARAMETER_MIX));
	kloop_req *ws = smb2cli_set_info_send(f.h.mem, f.h.ev, f.h.conn, 0, nullptr, nullptr, 1, 4, &wide, 0, 1, 2);
	f.h.wait(ws);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_set_info_recv(ws), NT_STATUS_INVALID_PARAMETER_MIX));
}

TEST(Smb2SessionSetup, TokenPlaceAndSessionId)
{
	// A token offset of 0 is accepted only with length 0; otherwise it must be 0x48, which is 64 +
	// 8. The last row has a good token but session id 10, while the session already holds 9. A
	// want of 0 stands for the reply's own status, 0xC0000016, handed through with the token.
	struct row {
		uint16_t ofs, len;
		uint64_t sid;
		uint32_t want;
	} rows[] = {{0, 0, 9, 0}, {0, 4, 9, 0xC00000C3}, {0x48, 0, 9, 0}, {0x48, 4, 9, 0}, {0x48, 4, 10, 0xC00000C3}};
	for (const row &r : rows) {
		builder_fixture f;
		smbXcli_session *s = smbXcli_session_create(f.h.mem, f.h.conn);
		smb2cli_session_set_id_and_flags(s, 9, 0);
		kloop_req *req = smb2cli_session_setup_send(f.h.mem, f.h.ev, f.h.conn, 0, s, 0, 0, 0, 0, nullptr);
		bytes pdu = f.h.read_pdu();
		// Built by hand because answer() sets no session id.
		smb2_reply rep;
		rep.opcode = SMB2_OP_SESSSETUP;
		rep.mid = mid_of(pdu);
		rep.sid = r.sid;
		rep.status = 0xC0000016;
		// The 4 token bytes are present in each row, so a refusal comes from the offset or the
		// session id and not from a short body.
		rep.body = body_of(9, 8 + 4);
		put16(rep.body, 4, r.ofs);
		put16(rep.body, 6, r.len);
		f.h.send_pdu(smb2_build(rep));
		f.h.wait(req);
		DATA_BLOB tok;
		NTSTATUS st = smb2cli_session_setup_recv(req, f.h.mem, nullptr, &tok);
		EXPECT_EQ(NT_STATUS_V(st), r.want ? r.want : 0xC0000016u);
		if (r.want == 0) {
			EXPECT_EQ(tok.length, r.len);
		}
	}
}

TEST(Smb2Tcon, FlagsBelow310AndDisconnectResets)
{
	builder_fixture f;
	smbXcli_tcon *t = smbXcli_tcon_create(f.h.mem);
	smbXcli_session *s = smbXcli_session_create(f.h.mem, f.h.conn);
	kloop_req *req = smb2cli_tcon_send(f.h.mem, f.h.ev, f.h.conn, 0, s, t, 0xFFFF, "\\\\srv\\share");
	bytes pdu = f.h.read_pdu();
	// The caller's 0xFFFF must not reach the wire: at 2.1 the field goes out as 0.
	EXPECT_EQ(le16(pdu.data() + 64 + 2), 0);
	EXPECT_EQ(le16(pdu.data() + 64 + 4), 0x48);
	bytes body = body_of(0x10, 16);
	put32(body, 4, SMB2_SHAREFLAG_ENCRYPT_DATA);
	f.answer(pdu, 0, body);
	f.h.wait(req);
	// No application key: no validation request follows.
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_tcon_recv(req)));
	EXPECT_EQ(smb2cli_tcon_current_id(t), 5u);
	EXPECT_TRUE(smb2cli_tcon_is_encryption_on(t));
	EXPECT_TRUE(smb2cli_tcon_is_signing_on(t));
	// Without an encryption key nothing is sent on the encrypting share.
	kloop_req *refused = smb2cli_tdis_send(f.h.mem, f.h.ev, f.h.conn, 0, s, t);
	f.h.wait(refused);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_tdis_recv(refused), NT_STATUS_INVALID_PARAMETER_MIX));
	// Lifts the encryption demand the share made, so that the same disconnect can now go out in
	// the clear.
	smb2cli_tcon_should_encrypt(t, false);

	req = smb2cli_tdis_send(f.h.mem, f.h.ev, f.h.conn, 0, s, t);
	pdu = f.h.read_pdu();
	f.answer(pdu, 0, body_of(4, 4));
	f.h.wait(req);
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_tdis_recv(req)));
	// UINT32_MAX marks a tree connection without an id; the 5 from the connect must not outlive
	// the disconnect.
	EXPECT_EQ(smb2cli_tcon_current_id(t), UINT32_MAX);
	EXPECT_FALSE(smbXcli_tcon_is_dfs_share(nullptr));
}
