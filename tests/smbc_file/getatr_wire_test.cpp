// The attribute query's fallback chain and the attribute update's fallback
// against a scripted SMB1 server: which requests go out, and how the
// server record remembers the forms the server refused.

#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include <korvi/smbc.h>

#include "libsmb_file/scripted_server.h"
#include "smbc/internal.h"

using namespace korvi::libsmb::test;
using korvi::smb::le16;
using korvi::smb::test::smb1_block;
using korvi::smb::test::smb1_reply;

namespace {

constexpr uint8_t cmd_close = 0x04, cmd_getatr = 0x08, cmd_setatr = 0x09, cmd_setattre = 0x22, cmd_trans2 = 0x32,
                  cmd_ntcreate = 0xA2;
constexpr uint32_t access_denied = 0xC0000022;

uint8_t smb1_cmd(const bytes &pdu)
{
	// The scripted server's PDUs start at the SMB header, with no length prefix, so the command
	// byte follows the four-byte protocol mark.
	return pdu[4];
}

// Echoes the request's command and its multiplex id, which sits at offset 30 of the SMB1 header,
// so that the client can match the reply to its request.
bytes answer(const bytes &req, uint32_t status, bytes words, bytes data = {})
{
	// In an AndX reply the first word's low byte names the next chained command; 0xFF ends the
	// chain. A refusal carries no words, so the size check keeps the write in bounds.
	if (is_andx_req(smb1_cmd(req)) && words.size() >= 4)
		words[0] = 0xFF;
	return smb1_reply(smb1_cmd(req), le16(req.data() + 30), status, true,
	                  {smb1_block{std::move(words), std::move(data)}});
}

// A core getatr reply: attributes, write time, size.
bytes getatr_reply(const bytes &req, uint16_t attr, uint32_t mtime, uint32_t size)
{
	bytes w(20, 0);
	put16(w, 0, attr);
	put32(w, 2, mtime);
	put32(w, 6, size);
	return answer(req, 0, w);
}

bytes ntcreate_reply(const bytes &req, uint16_t fnum)
{
	// 34 words. The file id sits at byte 5, after the four AndX bytes and the one-byte oplock
	// level.
	bytes w(68, 0);
	put16(w, 5, fnum);
	return answer(req, 0, w);
}

// The ASCII letters of the name a core getatr carries.
std::string getatr_name(const bytes &req)
{
	size_t wct = req[32];
	// The word count is at 32, the words follow, then a two-byte byte count. With no words the
	// data starts at 35, and the loop skips its buffer-format byte to begin at 36. Dropping zero
	// bytes reduces UTF-16 ASCII to plain letters and loses the terminator.
	size_t ofs = 33 + 2 * wct + 2;
	std::string s;
	for (size_t i = ofs + 1; i < req.size(); i++) {
		if (req[i] != 0)
			s.push_back(char(req[i]));
	}
	return s;
}

struct bare_ctx {
	smbc_context ctx = {};
	smbc_context_internal internal = {};
	bare_ctx()
	{
		internal.initialized = true;
		// Points into this same object, so a copy of a bare_ctx would still refer to the
		// original's internal part.
		ctx.internal = &internal;
	}
};

// An NT1 connection without the NT SMBs capability, with a tree
// connection, serving the record the calls use.
struct nt1_share {
	CliHarness h;
	smbc_server srv = {};
	nt1_share()
	{
		h.as_nt1(0x40);
		h.cli->smb1.session = smbXcli_session_create(h.cli, h.cli->conn);
		h.cli->smb1.tcon = smbXcli_tcon_create(h.cli);
		srv.connection = h.cli;
	}
};

// Commands in arrival order from index `from` on; passing the request count taken before a call
// leaves just what that call sent.
std::vector<uint8_t> commands(scripted_server &s, size_t from)
{
	std::vector<uint8_t> c;
	auto reqs = s.requests();
	for (size_t i = from; i < reqs.size(); i++)
		c.push_back(smb1_cmd(reqs[i]));
	return c;
}

// The steps share one server record and depend on the refusals left in it by the step before, so
// their order matters.
TEST(SmbcGetatr, FallbackChainRemembersRefusals)
{
	bare_ctx c;
	nt1_share share;
	// Captured by reference, so changing it later changes how the running server answers.
	bool refuse_core = false;
	scripted_server srv(share.h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
		if (smb1_cmd(req) == cmd_getatr && !refuse_core)
			return {getatr_reply(req, 0x21, 1000000, 77)};
		return {answer(req, access_denied, {})};
	});

	uint16_t mode = 0;
	off_t size = 0;
	struct timespec times[4] = {};
	// Starts non-zero so that the zero expected below must have been written by the call.
	ino_t ino = 5;
	// The cuts are textual and do not climb to parents: two trailing \.. go, leaving \dir\f\., and
	// then the trailing \. goes, leaving \dir\f.
	ASSERT_TRUE(SMBC_getatr(&c.ctx, &share.srv, "\\dir\\f\\.\\..\\..", &mode, &size, &times[0], &times[1],
	                        &times[2], &times[3], &ino));
	EXPECT_EQ(commands(srv, 0), (std::vector<uint8_t>{cmd_trans2, cmd_trans2, cmd_getatr}));
	EXPECT_EQ(getatr_name(srv.requests().back()), "\\dir\\f") << "trailing \\.. cut, then trailing \\.";
	EXPECT_EQ(mode, 0x21);
	EXPECT_EQ(size, 77);
	EXPECT_EQ(ino, 0u);
	for (const auto &t : times) {
		// The core reply carries a single time, so all four outputs must agree.
		EXPECT_EQ(t.tv_sec, times[2].tv_sec);
		EXPECT_EQ(t.tv_nsec, 0);
	}
	EXPECT_TRUE(share.srv.query_path_info2_unsupported);
	EXPECT_TRUE(share.srv.query_path_info3_unsupported);

	// The refused forms are skipped from now on; "." is the share root.
	size_t before = srv.requests().size();
	ASSERT_TRUE(SMBC_getatr(&c.ctx, &share.srv, ".", &mode, &size, nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(commands(srv, before), (std::vector<uint8_t>{cmd_getatr}));
	EXPECT_EQ(getatr_name(srv.requests().back()), "\\");

	// Every form refused: EPERM, and the next query tries them all again.
	refuse_core = true;
	before = srv.requests().size();
	errno = 0;
	EXPECT_FALSE(SMBC_getatr(&c.ctx, &share.srv, "\\f", &mode, &size, nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(errno, EPERM);
	// Both refusals were still remembered while this call ran, so it sent the core form alone;
	// they are cleared once that fails too.
	EXPECT_EQ(commands(srv, before), (std::vector<uint8_t>{cmd_getatr}));
	EXPECT_FALSE(share.srv.query_path_info2_unsupported);
	EXPECT_FALSE(share.srv.query_path_info3_unsupported);
	refuse_core = false;
	before = srv.requests().size();
	EXPECT_TRUE(SMBC_getatr(&c.ctx, &share.srv, "\\f", &mode, &size, nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(commands(srv, before), (std::vector<uint8_t>{cmd_trans2, cmd_trans2, cmd_getatr}));

	SMBCCTX *none = nullptr;
	errno = 0;
	EXPECT_FALSE(SMBC_getatr(none, &share.srv, "\\f", &mode, &size, nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(errno, EINVAL);
}

TEST(SmbcSetatr, FallbackSetsTimesAndModeOnlyWhenAsked)
{
	bare_ctx c;
	for (uint16_t mode : {uint16_t(0xFFFF), uint16_t(0x21)}) {
		SCOPED_TRACE(mode);
		// A new share for each mode, so the set-path-information refusal is not carried over from
		// the previous pass.
		nt1_share share;
		scripted_server srv(share.h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			switch (smb1_cmd(req)) {
			case cmd_ntcreate:
				return {ntcreate_reply(req, 0x42)};
			case cmd_trans2:
				return {answer(req, access_denied, {})};
			default:
				return {answer(req, 0, {})};
			}
		});
		char path[] = "\\f";
		ASSERT_TRUE(SMBC_setatr(&c.ctx, &share.srv, path, 0, 1000, 2000, 0, mode)) << strerror(errno);
		std::vector<uint8_t> want = {cmd_trans2, cmd_ntcreate, cmd_setattre, cmd_close};
		// 0xFFFF asks for no mode change and ends at the close; 0x21 adds a setatr after it.
		if (mode != 0xFFFF)
			want.push_back(cmd_setatr);
		EXPECT_EQ(commands(srv, 0), want);
		EXPECT_TRUE(share.srv.set_path_info_unsupported);

		// Once refused, the set-path-information call is not tried again.
		size_t before = srv.requests().size();
		ASSERT_TRUE(SMBC_setatr(&c.ctx, &share.srv, path, 0, 1000, 2000, 0, mode));
		want.erase(want.begin());
		EXPECT_EQ(commands(srv, before), want);
	}
}

} // namespace
