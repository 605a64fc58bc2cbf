// The file operations on the wire against a scripted server: SMB2 file
// numbers, lock forms and the 64-bit refusal, loops that make no progress,
// READ_ANDX framing checks, copy-chunk limits, and cli_open on SMB2.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <atomic>
#include <memory>

#include <korvi/cli_list.h>
#include <korvi/smb_util.h>
#include <korvi/util_idtree.h>
#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "libsmb/clifile_internal.h"
#include "libsmb_file/scripted_server.h"

using namespace korvi::libsmb;
using namespace korvi::libsmb::test;
using korvi::smb::le16;
using korvi::smb::le32;
using korvi::smb::le64;
using korvi::smb::test::body_of;
using korvi::smb::test::smb1_block;
using korvi::smb::test::smb1_reply;

namespace {

constexpr uint16_t SMB2_OP_CREATE = 5, SMB2_OP_CLOSE = 6, SMB2_OP_IOCTL = 11;

const uint8_t *smb2_body(const bytes &pdu)
{
	return pdu.data() + 64;
}

// The UTF-16LE name of a CREATE request, as ASCII.
std::string create_name(const bytes &pdu)
{
	const uint8_t *b = smb2_body(pdu);
	uint16_t ofs = le16(b + 44), len = le16(b + 46);
	std::string s;
	for (uint16_t i = 0; i < len; i += 2)
		s.push_back(char(pdu[ofs + i]));
	return s;
}

// SMB1 request parts: command, words, bytes.
uint8_t smb1_cmd(const bytes &pdu)
{
	return pdu[4];
}
const uint8_t *smb1_words(const bytes &pdu)
{
	return pdu.data() + 33;
}
bytes smb1_bytes(const bytes &pdu)
{
	size_t wct = pdu[32];
	size_t ofs = 33 + 2 * wct;
	size_t n = le16(pdu.data() + ofs);
	return bytes(pdu.begin() + long(ofs + 2), pdu.begin() + long(ofs + 2 + n));
}

bytes smb1_answer(const bytes &req, uint32_t status, bytes words, bytes data = {})
{
	if (is_andx_req(smb1_cmd(req)) && words.size() >= 4)
		words[0] = 0xFF; // no further command in the chain
	return smb1_reply(smb1_cmd(req), le16(req.data() + 30), status, true,
	                  {smb1_block{std::move(words), std::move(data)}});
}

} // namespace

TEST(Smb2FileNumbers, LowestFreeNumberAndCloseRules)
{
	CliHarness h;
	as_smb2_share(h, PROTOCOL_SMB2_10);
	std::atomic<uint64_t> next_fid{0x10};
	std::atomic<int> fail_close{0};
	scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
		if (smb2_opcode(req) == SMB2_OP_CREATE)
			return {smb2_create_reply(req, next_fid++)};
		if (fail_close > 0) {
			fail_close--;
			return {smb2_error(req, 0xC0000022)}; // access denied
		}
		return {smb2_close_reply(req)};
	});
	struct smb2_hnd *ph = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(map_fnum_to_smb2_handle(h.cli, 1, &ph), NT_STATUS_INVALID_PARAMETER));

	uint16_t a = 0, b = 0, c = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_smb2_create_fnum(h.cli, "a", 0, 1, 0, 7, 1, 0, &a, nullptr)));
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_smb2_create_fnum(h.cli, "b", 0, 1, 0, 7, 1, 0, &b, nullptr)));
	EXPECT_EQ(a, 1);
	EXPECT_EQ(b, 2);
	ASSERT_TRUE(NT_STATUS_IS_OK(map_fnum_to_smb2_handle(h.cli, b, &ph)));
	EXPECT_EQ(ph->fid_persistent, 0x11u);
	EXPECT_EQ(ph->fid_volatile, 0x111u);
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_smb2_close_fnum(h.cli, a)));
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_smb2_create_fnum(h.cli, "c", 0, 1, 0, 7, 1, 0, &c, nullptr)));
	EXPECT_EQ(c, 1);

	// A refused close keeps the number; the next close is sent again.
	fail_close = 1;
	size_t before = srv.requests().size();
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smb2_close_fnum(h.cli, c), NT_STATUS_ACCESS_DENIED));
	EXPECT_TRUE(NT_STATUS_EQUAL(h.cli->raw_status, NT_STATUS_ACCESS_DENIED));
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_smb2_close_fnum(h.cli, c)));
	EXPECT_EQ(srv.requests().size(), before + 2);
	// Closing it once more sends nothing.
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smb2_close_fnum(h.cli, c), NT_STATUS_INVALID_HANDLE));
	EXPECT_EQ(srv.requests().size(), before + 2);
}

TEST(Smb2FileNumbers, NameRulesAndOplockLevel)
{
	CliHarness h;
	as_smb2_share(h, PROTOCOL_SMB2_10);
	scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
		if (smb2_opcode(req) == SMB2_OP_CREATE)
			return {smb2_create_reply(req, 1)};
		return {smb2_close_reply(req)};
	});
	struct row {
		const char *given;
		const char *sent;
		uint32_t create_flags;
		uint8_t oplock;
	} rows[] = {{"\\", "", 0, 0},
	            {"\\\\a\\\\", "\\a\\", 0x2, 0x08},
	            {"dir\\f", "dir\\f", 0x6, 0x09},
	            {"\\f\\", "f", 0x4, 0x09}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.given);
		uint16_t fnum = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        cli_smb2_create_fnum(h.cli, r.given, r.create_flags, 1, 0, 7, 1, 0, &fnum, nullptr)));
		bytes req = srv.requests().back();
		EXPECT_EQ(create_name(req), r.sent);
		EXPECT_EQ(smb2_body(req)[3], r.oplock);
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_smb2_close_fnum(h.cli, fnum)));
	}
	// Below SMB 2.02 every twin refuses before sending.
	h.cli->conn->protocol = PROTOCOL_NT1;
	size_t before = srv.requests().size();
	uint16_t fnum = 0;
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smb2_create_fnum(h.cli, "x", 0, 1, 0, 7, 1, 0, &fnum, nullptr),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smb2_unlink(h.cli, "x"), NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(srv.requests().size(), before);
}

TEST(CliOpenSmb2, NeverFallsBackToOpenAndX)
{
	for (uint32_t refusal : {0xC00000BBu /* not supported */, 0xC000000Du /* invalid parameter */}) {
		CliHarness h;
		as_smb2_share(h, PROTOCOL_SMB3_11);
		scripted_server srv(h.peer_fd,
		                    [&](const bytes &req) -> std::vector<bytes> { return {smb2_error(req, refusal)}; });
		uint16_t fnum = 0;
		NTSTATUS st = cli_open(h.cli, "f", O_RDWR | O_CREAT, 4, &fnum);
		EXPECT_EQ(NT_STATUS_V(st), refusal);
		// A combination the NT create cannot say is refused, not sent as SMB1.
		st = cli_open(h.cli, "f", O_RDONLY | O_EXCL, 4, &fnum);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER));
		auto reqs = srv.requests();
		ASSERT_EQ(reqs.size(), 1u);
		EXPECT_EQ(reqs[0][0], 0xFE); // SMB2 only
	}
}

// The disk's block size is blocks per unit times bytes per block, two
// 16-bit words: a product that the int it is handed out as cannot hold is
// refused, not given as a negative size.
TEST(DiskAttributes, BlockSizeThatDoesNotFitIsRefused)
{
	struct {
		uint16_t per_unit, block;
		bool ok;
		int bsize;
	} rows[] = {{8, 512, true, 4096}, {32767, 65535, true, 2147385345}, {65535, 65535, false, 0}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.per_unit);
		CliHarness h;
		h.as_nt1(0x40);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			bytes w(10, 0);
			put16(w, 0, 100);
			put16(w, 2, r.per_unit);
			put16(w, 4, r.block);
			put16(w, 6, 7);
			return {smb1_answer(req, 0, w)};
		});
		int bsize = -2, total = -2, avail = -2;
		NTSTATUS st = cli_dskattr(h.cli, &bsize, &total, &avail);
		if (!r.ok) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_NETWORK_RESPONSE)) << nt_errstr(st);
			EXPECT_EQ(bsize, -2);
			continue;
		}
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(bsize, r.bsize);
		EXPECT_EQ(total, 100);
		EXPECT_EQ(avail, 7);
	}
}

TEST(ByteRangeLocks, FormsAndTheRefusalWithoutLargeFiles)
{
	struct row {
		const char *what;
		uint32_t caps;
		uint64_t offset, len;
		int lock_type;
		bool sent;
		uint8_t locktype;
		bytes range_after_pid;
	} rows[] = {
	        {"32-bit read lock", 0x40, 10, 5, 0, true, 0x01, {10, 0, 0, 0, 5, 0, 0, 0}},
	        {"32-bit write lock", 0x40, 10, 5, 1, true, 0x00, {10, 0, 0, 0, 5, 0, 0, 0}},
	        {"offset beyond 32 bits refused", 0x40, 0x100000000, 1, 0, false, 0, {}},
	        {"range end beyond 32 bits refused", 0x40, 0xFFFFFFF0, 0x20, 0, false, 0, {}},
	        {"64-bit read lock",
	         0x48,
	         0x100000000,
	         1,
	         0,
	         true,
	         0x11,
	         {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		CliHarness h;
		h.as_nt1(r.caps);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			return {smb1_answer(req, 0, bytes(4, 0))};
		});
		h.cli->timeout = 1000;
		NTSTATUS st = cli_lock64(h.cli, 7, r.offset, r.len, 5000, r.lock_type);
		EXPECT_EQ(h.cli->timeout, 1000); // the lock's wait does not outlive it
		auto reqs = srv.requests();
		if (!r.sent) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NOT_SUPPORTED));
			EXPECT_TRUE(NT_STATUS_EQUAL(cli_unlock64(h.cli, 7, r.offset, r.len), NT_STATUS_NOT_SUPPORTED));
			EXPECT_TRUE(srv.requests().empty());
			continue;
		}
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		ASSERT_EQ(reqs.size(), 1u);
		const uint8_t *w = smb1_words(reqs[0]);
		EXPECT_EQ(smb1_cmd(reqs[0]), 0x24);
		EXPECT_EQ(le16(w + 4), 7);
		EXPECT_EQ(w[6], r.locktype);
		EXPECT_EQ(le32(w + 8), 5000u);
		EXPECT_EQ(le16(w + 12), 0);
		EXPECT_EQ(le16(w + 14), 1);
		bytes range = smb1_bytes(reqs[0]);
		EXPECT_EQ(le16(range.data()), h.cli->smb1.pid);
		EXPECT_EQ(bytes(range.begin() + 2, range.end()), r.range_after_pid);

		// The unlock of the same range: one unlock range, no timeout.
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_unlock64(h.cli, 7, r.offset, r.len)));
		bytes unlock = srv.requests().back();
		w = smb1_words(unlock);
		EXPECT_EQ(w[6], r.locktype & 0x10);
		EXPECT_EQ(le32(w + 8), 0u);
		EXPECT_EQ(le16(w + 12), 1);
		EXPECT_EQ(le16(w + 14), 0);
	}
}

// The 32-bit forms carry the low 32 bits of offset and length, a range
// whose end passes 4 GiB as it is: what cli_lock32 locked, cli_unlock
// with the same arguments releases, with the same bytes on the wire.
TEST(ByteRangeLocks, ThirtyTwoBitLockAndUnlockSendTheSameRange)
{
	struct row {
		uint64_t offset, len;
		bytes range;
	} rows[] = {
	        {10, 5, {10, 0, 0, 0, 5, 0, 0, 0}},
	        {0xFFFFFFF0, 0x20, {0xF0, 0xFF, 0xFF, 0xFF, 0x20, 0, 0, 0}},
	        {0xFFFFFFFF, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
	        {0x100000010, 0x100000001, {0x10, 0, 0, 0, 1, 0, 0, 0}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.offset);
		CliHarness h;
		h.as_nt1(0x40);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			return {smb1_answer(req, 0, bytes(4, 0))};
		});
		if (r.offset <= UINT32_MAX && r.len <= UINT32_MAX) {
			NTSTATUS st = cli_lock32(h.cli, 7, uint32_t(r.offset), uint32_t(r.len), 0, 1);
			ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			ASSERT_TRUE(NT_STATUS_IS_OK(cli_unlock(h.cli, 7, uint32_t(r.offset), uint32_t(r.len))));
		}
		kloop_req *req = cli_unlock_send(h.mem, h.ev, h.cli, 7, r.offset, r.len);
		ASSERT_NE(req, nullptr);
		h.wait(req);
		NTSTATUS st = cli_unlock_recv(req);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		std::vector<bytes> sent = srv.requests();
		for (const bytes &pdu : sent) {
			bytes range = smb1_bytes(pdu);
			EXPECT_EQ(bytes(range.begin() + 2, range.end()), r.range);
		}
		EXPECT_EQ(sent.size(), r.offset <= UINT32_MAX && r.len <= UINT32_MAX ? 3u : 1u);
	}
}

TEST(OpenAndX, AShareModePastTheAccessFieldIsRefusedUnsent)
{
	// The share mode goes into bits 4 and up of the 16-bit access field:
	// 0x1002 would be cut to a read-write open of another share mode.
	for (int share_mode : {0x1002, -1}) {
		SCOPED_TRACE(share_mode);
		CliHarness h;
		h.as_nt1(0x40);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			return {smb1_answer(req, 0, bytes(30, 0))};
		});
		kloop_req *req = cli_openx_send(h.mem, h.ev, h.cli, "f.txt", O_RDWR, share_mode);
		ASSERT_NE(req, nullptr);
		h.wait(req);
		uint16_t fnum = 0;
		EXPECT_TRUE(NT_STATUS_EQUAL(cli_openx_recv(req, &fnum), NT_STATUS_INVALID_PARAMETER));
		EXPECT_TRUE(srv.requests().empty());
	}
}

// A file number, a level or flags a caller passes as an int or a 32-bit
// word go into 16-bit fields: one that does not fit is refused before
// anything is sent, where cut it would name another file or level.
TEST(CallerValues, PastTheirSixteenBitFieldsAreRefusedUnsent)
{
	SMB_NTQUOTA_STRUCT qt = {};
	SMB_NTQUOTA_LIST *list = nullptr;
	cli_list_fn none = [](const char *, struct file_info *, const char *, void *) { return NT_STATUS_OK; };
	struct row {
		const char *what;
		std::function<NTSTATUS(cli_state *)> call;
		NTSTATUS want;
	} rows[] = {
	        {"get user quota", [&](cli_state *c) { return cli_get_user_quota(c, 0x10001, &qt); },
	         NT_STATUS_INVALID_HANDLE},
	        {"set user quota", [&](cli_state *c) { return cli_set_user_quota(c, -1, &qt); }, NT_STATUS_INVALID_HANDLE},
	        {"list user quota", [&](cli_state *c) { return cli_list_user_quota(c, 0x10000, &list); },
	         NT_STATUS_INVALID_HANDLE},
	        {"set fs quota, file", [&](cli_state *c) { return cli_set_fs_quota_info(c, 0x10001, &qt); },
	         NT_STATUS_INVALID_HANDLE},
	        {"set fs quota, flags",
	         [&](cli_state *c) {
		         SMB_NTQUOTA_STRUCT flags = {};
		         flags.qflags = 0x10001;
		         return cli_set_fs_quota_info(c, 1, &flags);
	         },
	         NT_STATUS_INVALID_PARAMETER},
	        {"list level", [&](cli_state *c) { return cli_list_trans(c, "\\*", 0x16, 0x10104, none, nullptr); },
	         NT_STATUS_INVALID_LEVEL},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		CliHarness h;
		h.as_nt1(0x40);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			return {smb1_answer(req, 0xC0000022, bytes())};
		});
		NTSTATUS st = r.call(h.cli);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, r.want)) << nt_errstr(st);
		EXPECT_TRUE(srv.requests().empty());
	}
}

TEST(NoProgress, WriteLoopsAndPushEndInsteadOfRepeating)
{
	std::vector<uint8_t> data(5000, 'x');
	for (bool smb2 : {false, true}) {
		SCOPED_TRACE(smb2 ? "SMB2" : "SMB1");
		CliHarness h;
		if (smb2)
			as_smb2_share(h, PROTOCOL_SMB3_00);
		else
			h.as_nt1(0x40 | 0x8000);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			if (req[0] == 0xFE) {
				if (smb2_opcode(req) == SMB2_OP_CREATE)
					return {smb2_create_reply(req, 1)};
				return {smb2_answer(req, 0, body_of(0x11, 16))}; // wrote 0 bytes
			}
			return {smb1_answer(req, 0, bytes(12, 0))}; // WRITE_ANDX count 0
		});
		uint16_t fnum = 3;
		if (smb2) {
			ASSERT_TRUE(
			        NT_STATUS_IS_OK(cli_smb2_create_fnum(h.cli, "f", 0, 1, 0, 7, 1, 0, &fnum, nullptr)));
		}
		size_t written = 7;
		EXPECT_TRUE(NT_STATUS_EQUAL(cli_writeall(h.cli, fnum, 0, data.data(), 0, data.size(), &written),
		                            NT_STATUS_DISK_FULL));
		size_t pos = 0;
		auto source = [](uint8_t *buf, size_t n, void *priv) -> size_t {
			size_t *p = static_cast<size_t *>(priv);
			size_t take = *p == 0 ? std::min<size_t>(n, 100) : 0;
			memset(buf, 'y', take);
			*p += take;
			return take;
		};
		EXPECT_TRUE(NT_STATUS_EQUAL(cli_push(h.cli, fnum, 0, 0, 0, source, &pos), NT_STATUS_DISK_FULL));
		// An empty write-all sends nothing and succeeds.
		size_t before = srv.requests().size();
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_writeall(h.cli, fnum, 0, data.data(), 0, 0, &written)));
		EXPECT_EQ(written, 0u);
		EXPECT_EQ(srv.requests().size(), before);
	}
}

TEST(NoProgress, ChunkSizeZeroIsRefused)
{
	CliHarness h;
	as_smb2_share(h, PROTOCOL_SMB3_11);
	h.cli->conn->smb2.server.max_read_size = 0;
	h.cli->conn->smb2.server.max_write_size = 0;
	scripted_server srv(h.peer_fd,
	                    [&](const bytes &req) -> std::vector<bytes> { return {smb2_create_reply(req, 1)}; });
	uint16_t fnum = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_smb2_create_fnum(h.cli, "f", 0, 1, 0, 7, 1, 0, &fnum, nullptr)));
	uint64_t received = 0;
	auto sink = [](const uint8_t *, size_t, void *) { return NT_STATUS_OK; };
	auto source = [](uint8_t *, size_t n, void *) { return n; };
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_pull(h.cli, fnum, 0, 100, 0, sink, nullptr, &received),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_push(h.cli, fnum, 0, 0, 0, source, nullptr), NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(srv.requests().size(), 1u);
	// A pull of nothing sends nothing and succeeds.
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_pull(h.cli, fnum, 0, 0, 0, sink, nullptr, &received)));
	EXPECT_EQ(received, 0u);
}

TEST(ReadAndX, ReplyFramingChecks)
{
	// READ_ANDX reply words (bytes): 10 count low, 12 data offset, 14 count
	// high. The data starts after the 32-byte header, the 25 word bytes,
	// the byte count and one pad byte: offset 60.
	struct row {
		const char *what;
		uint16_t count, data_offset;
		size_t data_len;
		NTSTATUS want;
	} rows[] = {
	        {"well formed", 8, 60, 9, NT_STATUS_OK},
	        {"more than asked", 200, 60, 201, NT_STATUS_UNEXPECTED_IO_ERROR},
	        {"more announced than sent", 20, 60, 9, NT_STATUS_INVALID_NETWORK_RESPONSE},
	        {"offset past the message", 8, 600, 9, NT_STATUS_INVALID_NETWORK_RESPONSE},
	        {"offset before the byte area", 8, 40, 9, NT_STATUS_INVALID_NETWORK_RESPONSE},
	        {"nothing read, offset zero", 0, 0, 1, NT_STATUS_OK},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		CliHarness h;
		h.as_nt1(0x40 | 0x8);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			bytes words(24, 0);
			words[0] = 0xFF;
			put16(words, 10, r.count);
			put16(words, 12, r.data_offset);
			bytes data(r.data_len, 0);
			for (size_t i = 1; i < data.size(); i++)
				data[i] = uint8_t('a' + i - 1);
			return {smb1_answer(req, 0, words, data)};
		});
		kloop_req *req = cli_read_andx_send(h.mem, h.ev, h.cli, 5, 0, 100);
		ASSERT_NE(req, nullptr);
		h.wait(req);
		uint32_t received = 0;
		uint8_t *buf = nullptr;
		NTSTATUS st = cli_read_andx_recv(req, &received, &buf);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, r.want)) << nt_errstr(st);
		if (NT_STATUS_IS_OK(st)) {
			ASSERT_EQ(received, r.count);
			EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), received), std::string("abcdefgh", received));
		}
		bytes sent = srv.requests().at(0);
		EXPECT_EQ(sent[32], 12); // the 12-word form with large files
	}
	// Without large files an offset of 4 GiB is refused before sending.
	CliHarness h;
	h.as_nt1(0x40);
	kloop_req *req = cli_read_andx_send(h.mem, h.ev, h.cli, 5, 0x100000000, 100);
	h.wait(req);
	uint32_t received = 0;
	uint8_t *buf = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_read_andx_recv(req, &received, &buf), NT_STATUS_INVALID_PARAMETER));
	EXPECT_FALSE(h.peer_readable(0));
}

namespace {

// The IOCTL reply with an output buffer.
bytes ioctl_reply(const bytes &req, uint32_t status, const bytes &out)
{
	bytes b = body_of(0x31, 48 + out.size());
	put32(b, 4, le32(smb2_body(req) + 4));
	put32(b, 32, 64 + 48);
	put32(b, 36, uint32_t(out.size()));
	std::copy(out.begin(), out.end(), b.begin() + 48);
	return smb2_answer(req, status, b);
}

bytes copychunk_rsp(uint32_t chunks, uint32_t chunk_bytes, uint32_t total)
{
	bytes b(12, 0);
	put32(b, 0, chunks);
	put32(b, 4, chunk_bytes);
	put32(b, 8, total);
	return b;
}

struct copy_request {
	uint32_t count;
	std::vector<std::array<uint64_t, 3>> chunks; // source, target, length
};

copy_request parse_copy(const bytes &req)
{
	const uint8_t *body = smb2_body(req);
	uint32_t in_ofs = le32(body + 24);
	const uint8_t *in = req.data() + in_ofs;
	copy_request c;
	c.count = le32(in + 24);
	for (uint32_t i = 0; i < c.count; i++) {
		const uint8_t *e = in + 32 + 24 * i;
		c.chunks.push_back({le64(e), le64(e + 8), le32(e + 16)});
	}
	return c;
}

// A copy of `size` bytes from 0 to 0x1000 between two numbers of one SMB2
// connection, with the copy-chunk answers scripted.
struct copy_fixture {
	CliHarness h;
	uint16_t src = 0, dst = 0;
	std::vector<copy_request> copies;
	std::unique_ptr<scripted_server> srv;

	explicit copy_fixture(std::function<bytes(const bytes &, const copy_request &, size_t)> answer)
	{
		as_smb2_share(h, PROTOCOL_SMB3_11);
		srv = std::make_unique<scripted_server>(h.peer_fd,
		                                        [this, answer](const bytes &req) -> std::vector<bytes> {
			                                        if (smb2_opcode(req) == SMB2_OP_CREATE)
				                                        return {smb2_create_reply(req, 0x40)};
			                                        if (smb2_opcode(req) != SMB2_OP_IOCTL)
				                                        return {smb2_error(req, 0xC0000001)};
			                                        if (le32(smb2_body(req) + 4) == 0x00140078)
				                                        return {ioctl_reply(req, 0, bytes(32, 0x5A))};
			                                        copy_request c = parse_copy(req);
			                                        copies.push_back(c);
			                                        return {answer(req, c, copies.size())};
		                                        });
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_smb2_create_fnum(h.cli, "s", 0, 1, 0, 7, 1, 0, &src, nullptr)));
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_smb2_create_fnum(h.cli, "d", 0, 1, 0, 7, 1, 0, &dst, nullptr)));
	}
	NTSTATUS copy(uint64_t size, uint64_t *written)
	{
		return cli_splice(h.cli, h.cli, src, dst, size, 0, 0x1000, written, nullptr, nullptr);
	}
};

bytes copied_all(const bytes &req, const copy_request &c)
{
	uint64_t total = 0;
	for (auto &e : c.chunks)
		total += e[2];
	return ioctl_reply(req, 0, copychunk_rsp(c.count, 0, uint32_t(total)));
}

} // namespace

TEST(ServerSideCopy, LimitsAreRenegotiatedOnceAndKeptOnTheConnection)
{
	copy_fixture f([](const bytes &req, const copy_request &c, size_t n) {
		if (n == 1) // 16 chunks, 256 KiB per chunk, 2 MiB per request
			return ioctl_reply(req, 0xC000000D, copychunk_rsp(16, 256 * 1024, 2 * 1024 * 1024));
		return copied_all(req, c);
	});
	uint64_t written = 0;
	NTSTATUS st = f.copy(4 * 1024 * 1024, &written);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(written, 4u * 1024 * 1024);
	ASSERT_EQ(f.copies.size(), 3u);
	EXPECT_EQ(f.copies[0].count, 4u); // 4 MiB in 1 MiB chunks
	// The same range again in 8 chunks of 256 KiB, then the rest behind it.
	EXPECT_EQ(f.copies[1].count, 8u);
	EXPECT_EQ(f.copies[1].chunks[0][0], 0u);
	EXPECT_EQ(f.copies[1].chunks[0][1], 0x1000u);
	EXPECT_EQ(f.copies[1].chunks[7][2], 256u * 1024);
	EXPECT_EQ(f.copies[2].chunks[0][0], 2u * 1024 * 1024);
	EXPECT_EQ(smb2cli_conn_cc_chunk_len(f.h.cli->conn), 256u * 1024);
	EXPECT_EQ(smb2cli_conn_cc_max_chunks(f.h.cli->conn), 8u);
}

TEST(ServerSideCopy, PartialCopiesContinueAndNoProgressEnds)
{
	// Half of each request copied: the next one starts right behind it.
	copy_fixture partial([](const bytes &req, const copy_request &c, size_t) {
		return ioctl_reply(req, 0, copychunk_rsp(1, 0, uint32_t(std::max<uint64_t>(1, c.chunks[0][2] / 2))));
	});
	uint64_t written = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(partial.copy(1000, &written)));
	EXPECT_EQ(written, 1000u);
	ASSERT_GE(partial.copies.size(), 2u);
	EXPECT_EQ(partial.copies[1].chunks[0][0], 500u);
	EXPECT_EQ(partial.copies[1].chunks[0][1], 0x1000u + 500);

	struct row {
		const char *what;
		bytes rsp;
		uint32_t status;
		NTSTATUS want;
	} rows[] = {
	        {"nothing copied", copychunk_rsp(0, 0, 0), 0, NT_STATUS_INVALID_NETWORK_RESPONSE},
	        {"limits of 0 bytes per chunk", copychunk_rsp(16, 0, 1024), 0xC000000D,
	         NT_STATUS_INVALID_NETWORK_RESPONSE},
	        {"limits of 0 chunks", copychunk_rsp(0, 1024, 1024), 0xC000000D, NT_STATUS_INVALID_NETWORK_RESPONSE},
	        {"limits larger than ours", copychunk_rsp(32, 4 * 1024 * 1024, 64 * 1024 * 1024), 0xC000000D,
	         NT_STATUS_INVALID_PARAMETER},
	        {"more copied than asked", copychunk_rsp(1, 0, 5000), 0, NT_STATUS_INVALID_NETWORK_RESPONSE},
	        {"undecodable reply", bytes(4, 0), 0, NT_STATUS_INVALID_NETWORK_RESPONSE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		copy_fixture f([&](const bytes &req, const copy_request &, size_t) {
			return ioctl_reply(req, r.status, r.rsp);
		});
		NTSTATUS st = f.copy(1000, &written);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, r.want)) << nt_errstr(st);
		EXPECT_EQ(f.copies.size(), 1u);
	}

	// A size of 0 fetches the key and sends no copy-chunk request.
	copy_fixture none([](const bytes &req, const copy_request &c, size_t) { return copied_all(req, c); });
	EXPECT_TRUE(NT_STATUS_IS_OK(none.copy(0, &written)));
	EXPECT_TRUE(none.copies.empty());
}

namespace {

// An NT_TRANSACT reply (18 words, no setup) carrying params and data.
bytes nttrans_reply(const bytes &req, uint32_t status, const bytes &params, const bytes &data = {})
{
	size_t start = 32 + 1 + 36 + 2;
	size_t param_ofs = (start + 3) & ~size_t(3);
	size_t data_ofs = (param_ofs + params.size() + 3) & ~size_t(3);
	bytes area(data_ofs - start + data.size(), 0);
	std::copy(params.begin(), params.end(), area.begin() + long(param_ofs - start));
	std::copy(data.begin(), data.end(), area.begin() + long(data_ofs - start));
	bytes w(36, 0);
	put32(w, 3, uint32_t(params.size()));
	put32(w, 7, uint32_t(data.size()));
	put32(w, 11, uint32_t(params.size()));
	put32(w, 15, uint32_t(param_ofs));
	put32(w, 23, uint32_t(data.size()));
	put32(w, 27, uint32_t(data_ofs));
	return smb1_answer(req, status, w, area);
}

// A TRANSACTION2 reply (10 words, no setup) carrying params and data.
bytes trans2_reply(const bytes &req, uint32_t status, const bytes &params, const bytes &data = {})
{
	size_t start = 32 + 1 + 20 + 2;
	size_t param_ofs = (start + 3) & ~size_t(3);
	size_t data_ofs = (param_ofs + params.size() + 3) & ~size_t(3);
	bytes area(data_ofs - start + data.size(), 0);
	std::copy(params.begin(), params.end(), area.begin() + long(param_ofs - start));
	std::copy(data.begin(), data.end(), area.begin() + long(data_ofs - start));
	bytes w(20, 0);
	put16(w, 0, uint16_t(params.size()));
	put16(w, 2, uint16_t(data.size()));
	put16(w, 6, uint16_t(params.size()));
	put16(w, 8, uint16_t(param_ofs));
	put16(w, 12, uint16_t(data.size()));
	put16(w, 14, uint16_t(data_ofs));
	return smb1_answer(req, status, w, area);
}

bytes ntcreate_reply(const bytes &req, uint16_t fid)
{
	bytes w(68, 0);
	put16(w, 5, fid);
	return smb1_answer(req, 0, w);
}

// A change record with an ASCII name.
void add_record(bytes &b, uint32_t next, uint32_t action, const std::string &name, size_t pad_to)
{
	size_t start = b.size();
	b.resize(start + 12, 0);
	put32(b, start, next);
	put32(b, start + 4, action);
	put32(b, start + 8, uint32_t(2 * name.size()));
	for (char c : name) {
		b.push_back(uint8_t(c));
		b.push_back(0);
	}
	if (b.size() - start < pad_to)
		b.resize(start + pad_to, 0);
}

} // namespace

TEST(ChangeNotify, RequestAndRecordsOnTheWire)
{
	bytes good, bad;
	add_record(good, 20, 1, "abc", 20);
	add_record(good, 0, 5, "dir\\x", 0);
	add_record(bad, 0, 1, "abc", 0);
	put32(bad, 8, 400); // the name runs past the block
	for (const bytes *params : {&good, &bad}) {
		CliHarness h;
		h.as_nt1(0x40 | 0x4);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			return {nttrans_reply(req, 0, *params)};
		});
		h.cli->timeout = 1234;
		HPOOL_CTX *out = hpool_new(nullptr);
		uint32_t num = 0;
		struct notify_change *changes = nullptr;
		NTSTATUS st = cli_notify(h.cli, 0x42, 1000, 0x17, true, out, &num, &changes);
		EXPECT_EQ(h.cli->timeout, 1234);
		bytes req = srv.requests().at(0);
		EXPECT_EQ(smb1_cmd(req), 0xA0);
		const uint8_t *w = smb1_words(req);
		EXPECT_EQ(req[32], 23);         // 19 words and 4 setup words
		EXPECT_EQ(le32(w + 11), 1000u); // at most buffer-size parameter bytes back
		EXPECT_EQ(le16(w + 36), 4);     // NT_TRANSACT_NOTIFY_CHANGE
		EXPECT_EQ(le32(w + 38), 0x17u);
		EXPECT_EQ(le16(w + 42), 0x42);
		EXPECT_EQ(w[44], 1);
		if (params == &good) {
			ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			ASSERT_EQ(num, 2u);
			EXPECT_EQ(changes[0].action, 1u);
			EXPECT_STREQ(changes[0].name, "abc");
			EXPECT_STREQ(changes[1].name, "dir\\x");
		} else {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_NETWORK_RESPONSE)) << nt_errstr(st);
			EXPECT_EQ(hpool_total_blocks(out), 1u); // nothing handed over
		}
		hpool_free(out);
	}
}

TEST(SymlinkRequests, SetAndReadThroughReparsePoints)
{
	struct row {
		const char *what;
		uint32_t create_status, ioctl_status;
		std::vector<uint8_t> cmds; // the requests in order
		NTSTATUS want;
	} rows[] = {
	        {"link made", 0, 0, {0xA2, 0xA0, 0x04}, NT_STATUS_OK},
	        {"name exists", 0xC0000035, 0, {0xA2}, NT_STATUS_OBJECT_NAME_COLLISION},
	        {"reparse point refused: file deleted on close",
	         0,
	         0xC0000022,
	         {0xA2, 0xA0, 0x32, 0x04},
	         NT_STATUS_ACCESS_DENIED},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		CliHarness h;
		h.as_nt1(0x40 | 0x4);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			switch (smb1_cmd(req)) {
			case 0xA2:
				if (r.create_status != 0)
					return {smb1_answer(req, r.create_status, {})};
				return {ntcreate_reply(req, 0x77)};
			case 0xA0:
				return {nttrans_reply(req, r.ioctl_status, {})};
			case 0x32:
				return {trans2_reply(req, 0, bytes(2, 0))};
			default:
				return {smb1_answer(req, 0, {})};
			}
		});
		NTSTATUS st = cli_symlink(h.cli, "link", "target\\file", 0);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, r.want)) << nt_errstr(st);
		auto reqs = srv.requests();
		std::vector<uint8_t> cmds;
		for (const bytes &q : reqs)
			cmds.push_back(smb1_cmd(q));
		EXPECT_EQ(cmds, r.cmds);
		if (cmds.size() >= 2) {
			const uint8_t *w = smb1_words(reqs[1]);
			EXPECT_EQ(le32(w + 38), 0x000900A4u); // FSCTL_SET_REPARSE_POINT
			EXPECT_EQ(le16(w + 42), 0x77);
			EXPECT_EQ(w[44], 1);
		}
		if (cmds.size() == 4) {
			bytes dispo = smb1_bytes(reqs[2]);
			EXPECT_EQ(dispo.back(), 1); // delete on close
		}
	}

	// Reading: the reparse data decodes into the names; a file without a
	// reparse point gives the server's status, after the close.
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint8_t *buf = nullptr;
	size_t len = 0;
	ASSERT_TRUE(symlink_reparse_buffer_marshall("sub\\stitute", "printed", 1, mem, &buf, &len));
	bytes reparse(buf, buf + len);
	for (uint32_t ioctl_status : {0u, 0xC0000275u}) {
		CliHarness h;
		h.as_nt1(0x40 | 0x4);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			switch (smb1_cmd(req)) {
			case 0xA2:
				return {ntcreate_reply(req, 0x78)};
			case 0xA0:
				return {nttrans_reply(req, ioctl_status, {}, ioctl_status == 0 ? reparse : bytes())};
			default:
				return {smb1_answer(req, 0, {})};
			}
		});
		char *sub = nullptr, *print = nullptr;
		uint32_t flags = 0;
		NTSTATUS st = cli_readlink(h.cli, "link", mem, &sub, &print, &flags);
		EXPECT_EQ(NT_STATUS_V(st), ioctl_status) << nt_errstr(st);
		EXPECT_EQ(srv.requests().size(), 3u); // create, ioctl, close
		if (ioctl_status == 0) {
			EXPECT_STREQ(sub, "sub\\stitute");
			EXPECT_STREQ(print, "printed");
			EXPECT_EQ(flags, 1u);
		}
	}
	hpool_free(mem);
}

TEST(UnixExtensionRequests, LevelsAndPayloads)
{
	CliHarness h;
	h.as_nt1(0x40 | 0x4);
	scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
		bytes data;
		if (le16(req.data() + 33 + 28) == 0x0006 && le16(smb1_bytes(req).data() + 3) == 0x0209) {
			data.assign(12, 0);
			put16(data, 2, 0x55); // the new file's number
		}
		return {trans2_reply(req, 0, bytes(2, 0), data)};
	});
	// TRANSACTION2 request words (bytes): 6 max data count, 28 setup word;
	// the byte area holds a pad byte and then the parameters.
	auto level = [](const bytes &req) { return le16(smb1_bytes(req).data() + 3); };
	uint16_t fnum = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_posix_mkdir(h.cli, "d", 0755)));
	bytes req = srv.requests().back();
	EXPECT_EQ(level(req), 0x0209);
	bytes area = smb1_bytes(req);
	size_t data_ofs = le16(req.data() + 33 + 24) + 4 - (33 + 2 * req[32] + 2 + 4);
	EXPECT_EQ(le32(area.data() + data_ofs + 4), 0x211u); // read-only, create, directory
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_posix_open(h.cli, "f", O_RDWR | O_CREAT | O_EXCL, 0644, &fnum)));
	EXPECT_EQ(fnum, 0x55);
	req = srv.requests().back();
	area = smb1_bytes(req);
	data_ofs = le16(req.data() + 33 + 24) + 4 - (33 + 2 * req[32] + 2 + 4);
	EXPECT_EQ(le32(area.data() + data_ofs + 4), 0x34u);

	ASSERT_TRUE(NT_STATUS_IS_OK(cli_posix_chmod(h.cli, "f", 0640)));
	req = srv.requests().back();
	EXPECT_EQ(level(req), 0x0200);
	area = smb1_bytes(req);
	data_ofs = le16(req.data() + 33 + 24) + 4 - (33 + 2 * req[32] + 2 + 4);
	const uint8_t *rec = area.data() + data_ofs;
	EXPECT_EQ(le64(rec + 0), UINT64_MAX); // size left unchanged
	EXPECT_EQ(le32(rec + 40), 0xFFFFFFFFu);
	EXPECT_EQ(le32(rec + 44), 0u);
	EXPECT_EQ(le32(rec + 48), 0xFFFFFFFFu);
	EXPECT_EQ(le32(rec + 84), unix_perms_to_wire(0640));

	// A Unicode connection asks for three times the buffer for a link.
	char target[100];
	cli_posix_readlink(h.cli, "l", target, sizeof(target));
	req = srv.requests().back();
	EXPECT_EQ(level(req), 0x0201);
	EXPECT_EQ(le16(req.data() + 33 + 6), 300);
	// Lock types other than read and write are refused before sending.
	size_t before = srv.requests().size();
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_posix_lock(h.cli, 1, 0, 1, false, 4), NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(srv.requests().size(), before);
}

TEST(Smb2FileNumbers, AFullTableRefusesTheNextNumberWithoutClosing)
{
	CliHarness h;
	as_smb2_share(h, PROTOCOL_SMB2_10);
	scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
		if (smb2_opcode(req) == SMB2_OP_CREATE)
			return {smb2_create_reply(req, 1)};
		return {smb2_close_reply(req)};
	});
	uint16_t fnum = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_smb2_create_fnum(h.cli, "a", 0, 1, 0, 7, 1, 0, &fnum, nullptr)));
	static int taken;
	int n = 1;
	while (idr_get_new_above(h.cli->smb2.open_handles, &taken, 1, 0xFFFE) != -1)
		n++;
	EXPECT_EQ(n, 65534);
	size_t before = srv.requests().size();
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smb2_create_fnum(h.cli, "b", 0, 1, 0, 7, 1, 0, &fnum, nullptr),
	                            NT_STATUS_NO_MEMORY));
	// The create went out and nothing closed the server's handle.
	EXPECT_EQ(srv.requests().size(), before + 1);
}

TEST(Smb1Requests, TimesWriteLoopAndEaLayouts)
{
	CliHarness h;
	h.as_nt1(0x40 | 0x4);
	h.cli->conn->smb1.server.time_zone = -3600;
	uint16_t write_answer = 0;
	scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
		switch (smb1_cmd(req)) {
		case 0x23: { // QUERY_INFORMATION2: 12:00:00 on 1 June 2015 as the write time
			bytes w(22, 0);
			put16(w, 8, 0x46C1);
			put16(w, 10, 0x6000);
			put32(w, 12, 77);
			return {smb1_answer(req, 0, w)};
		}
		case 0x0B: { // core WRITE: takes what it is told
			bytes w(2, 0);
			put16(w, 0, write_answer);
			return {smb1_answer(req, 0, w)};
		}
		case 0x32:
			return {trans2_reply(req, 0, bytes(2, 0))};
		default:
			return {smb1_answer(req, 0, {})};
		}
	});
	time_t mtime = 0;
	off_t size = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_getattrE(h.cli, 1, nullptr, &size, nullptr, nullptr, &mtime)));
	EXPECT_EQ(mtime, time_t(1433160000 - 3600)); // 11:00:00 UTC
	EXPECT_EQ(size, 77);

	// SET_INFORMATION: time 0 goes as 0 whatever the zone, others shifted.
	for (time_t t : {time_t(0), time_t(1433160000)}) {
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_setatr(h.cli, "f", 0x20, t)));
		bytes sent = srv.requests().back();
		const uint8_t *w = smb1_words(sent);
		EXPECT_EQ(le16(w), 0x20);
		EXPECT_EQ(le32(w + 2), t == 0 ? 0u : uint32_t(t + 3600));
	}

	// A core write that stops short: with a count the total, without it
	// NT_STATUS_DISK_FULL.
	char data[10] = "abcdefghi";
	write_answer = 0;
	size_t total = 99;
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_smbwrite(h.cli, 2, data, 0, 9, &total)));
	EXPECT_EQ(total, 0u);
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smbwrite(h.cli, 2, data, 0, 9, nullptr), NT_STATUS_DISK_FULL));
	write_answer = 9;
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_smbwrite(h.cli, 2, data, 0, 9, nullptr)));
	bytes wb = smb1_bytes(srv.requests().back());
	ASSERT_EQ(wb.size(), 12u);
	EXPECT_EQ(wb[0], 1); // data block
	EXPECT_EQ(le16(wb.data() + 1), 9);
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smbwrite(h.cli, 2, data, 0xFFFFFFFF, 9, nullptr), NT_STATUS_INVALID_PARAMETER));

	// One EA: list size 18, flags 0, name length 6, value length 3.
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_set_ea_fnum(h.cli, 3, "KORVIX", "abc", 3)));
	bytes req = srv.requests().back();
	size_t data_ofs = le16(req.data() + 33 + 24) + 4 - (33 + 2 * req[32] + 2 + 4);
	bytes area = smb1_bytes(req);
	const bytes want = {18, 0, 0, 0, 0, 6, 3, 0, 'K', 'O', 'R', 'V', 'I', 'X', 0, 'a', 'b', 'c'};
	EXPECT_EQ(bytes(area.begin() + long(data_ofs), area.begin() + long(data_ofs + 18)), want);
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_set_ea_fnum(h.cli, 3, std::string(256, 'n').c_str(), "", 0),
	                            NT_STATUS_INVALID_PARAMETER));
}

namespace {

constexpr uint16_t SMB2_OP_QUERY_INFO = 16, SMB2_OP_SET_INFO = 17;

bytes query_info_reply(const bytes &req, const bytes &out)
{
	bytes b = body_of(9, 8 + out.size());
	put16(b, 2, 64 + 8);
	put32(b, 4, uint32_t(out.size()));
	std::copy(out.begin(), out.end(), b.begin() + 8);
	return smb2_answer(req, 0, b);
}

// The payload of a SET_INFO request.
bytes set_info_payload(const bytes &req)
{
	const uint8_t *b = smb2_body(req);
	uint32_t len = le32(b + 4);
	uint16_t ofs = le16(b + 8);
	return bytes(req.begin() + ofs, req.begin() + ofs + len);
}

} // namespace

TEST(Smb2Twins, InfoLayoutsAndShortReplies)
{
	CliHarness h;
	as_smb2_share(h, PROTOCOL_SMB3_11);
	std::atomic<size_t> info_len{96};
	scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
		switch (smb2_opcode(req)) {
		case SMB2_OP_CREATE:
			return {smb2_create_reply(req, 9)};
		case SMB2_OP_CLOSE:
			return {smb2_close_reply(req)};
		case SMB2_OP_SET_INFO:
			return {smb2_answer(req, 0, body_of(2, 2))};
		case SMB2_OP_QUERY_INFO: {
			bytes out(info_len, 0);
			if (out.size() >= 96) {
				put32(out, 32, 0x121); // attributes beyond 16 bits are cut
				put64(out, 48, 4242);
				put64(out, 64, 99);
			}
			return {query_info_reply(req, out)};
		}
		default:
			return {smb2_error(req, 0xC0000001)};
		}
	});
	auto last_of = [&](uint16_t op) {
		auto reqs = srv.requests();
		for (auto it = reqs.rbegin(); it != reqs.rend(); ++it)
			if (smb2_opcode(*it) == op)
				return *it;
		return bytes();
	};

	// Attributes 0 clear all (sent as 0x80), 0x80 leaves them (sent as 0);
	// only the write time is set, the other times stay all ones.
	struct row {
		uint16_t attr, sent;
	} rows[] = {{0, 0x80}, {0x80, 0}, {0x22, 0x22}};
	for (const row &r : rows) {
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_smb2_setatr(h.cli, "f", r.attr, 1433160000)));
		bytes p = set_info_payload(last_of(SMB2_OP_SET_INFO));
		ASSERT_EQ(p.size(), 40u);
		EXPECT_EQ(le16(p.data() + 32), r.sent);
		EXPECT_EQ(le64(p.data() + 0), UINT64_MAX);
		EXPECT_EQ(le64(p.data() + 8), UINT64_MAX);
		EXPECT_EQ(le64(p.data() + 24), UINT64_MAX);
		EXPECT_NE(le64(p.data() + 16), UINT64_MAX);
	}
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_smb2_setatr(h.cli, "f", 0x80, 0)));
	EXPECT_EQ(le64(set_info_payload(last_of(SMB2_OP_SET_INFO)).data() + 16), 0u);

	// EA names up to 254 bytes and values up to 0xFFFF bytes go out.
	uint16_t fnum = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_smb2_create_fnum(h.cli, "f", 0, 1, 0, 7, 1, 0, &fnum, nullptr)));
	std::string value(0xFFFF, 'v');
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_smb2_set_ea_fnum(h.cli, fnum, std::string(254, 'n').c_str(), "x", 1)));
	bytes p = set_info_payload(last_of(SMB2_OP_SET_INFO));
	EXPECT_EQ(p[5], 254);
	EXPECT_EQ(p.size() % 4, 0u);
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_smb2_set_ea_fnum(h.cli, fnum, "n", value.data(), value.size())));
	size_t before = srv.requests().size();
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smb2_set_ea_fnum(h.cli, fnum, std::string(255, 'n').c_str(), "x", 1),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smb2_set_ea_fnum(h.cli, fnum, "n", value.data(), 0x10000),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(srv.requests().size(), before);

	// FileAllInformation: mode cut to 16 bits; 95 bytes are too few.
	uint16_t mode = 0;
	off_t size = 0;
	uint64_t ino = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(
	        cli_smb2_qfileinfo_basic(h.cli, fnum, &mode, &size, nullptr, nullptr, nullptr, nullptr, &ino)));
	EXPECT_EQ(mode, 0x121);
	EXPECT_EQ(size, 4242);
	EXPECT_EQ(ino, 99u);
	info_len = 95;
	EXPECT_TRUE(NT_STATUS_EQUAL(
	        cli_smb2_qfileinfo_basic(h.cli, fnum, &mode, &size, nullptr, nullptr, nullptr, nullptr, &ino),
	        NT_STATUS_INVALID_NETWORK_RESPONSE));
	// FileFsSizeInformation must be exactly 24 bytes.
	uint64_t bsize = 0, total = 0, avail = 0;
	info_len = 32;
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smb2_dskattr(h.cli, "", &bsize, &total, &avail),
	                            NT_STATUS_INVALID_NETWORK_RESPONSE));
	// An empty EA reply is no list.
	info_len = 0;
	HPOOL_CTX *mem = hpool_new(nullptr);
	size_t num = 5;
	struct ea_struct *eas = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_smb2_get_ea_list_path(h.cli, "f", mem, &num, &eas),
	                            NT_STATUS_INVALID_NETWORK_RESPONSE));
	EXPECT_EQ(num, 0u);
	hpool_free(mem);
}

namespace {

constexpr uint16_t SMB2_OP_QUERY_DIRECTORY = 14;

// FileNamesInformation entries, each 8-aligned, the last with next offset 0.
bytes names_info(const std::vector<std::string> &names)
{
	bytes out;
	for (size_t i = 0; i < names.size(); i++) {
		size_t start = out.size();
		size_t len = 12 + 2 * names[i].size();
		size_t padded = (len + 7) & ~size_t(7);
		out.resize(start + (i + 1 < names.size() ? padded : len), 0);
		if (i + 1 < names.size())
			put32(out, start, uint32_t(padded));
		put32(out, start + 8, uint32_t(2 * names[i].size()));
		for (size_t j = 0; j < names[i].size(); j++)
			out[start + 12 + 2 * j] = uint8_t(names[i][j]);
	}
	return out;
}

} // namespace

// Removal by path: open without delete-on-close, check what was opened,
// mark it delete-pending, close. What was sent and the status returned,
// against a server whose answers each row sets.
TEST(Smb2Twins, RemovalsCheckBeforeMarkingAndAlwaysClose)
{
	CliHarness h;
	as_smb2_share(h, PROTOCOL_SMB3_11);
	struct row {
		const char *what;
		bool rmdir;
		uint32_t create_status;
		uint32_t attributes;
		std::vector<bytes> batches; // listing replies, then no more files
		uint32_t list_status;       // in place of the first batch when set
		uint32_t set_info_status;
		const char *ops; // C create, Q listing, S set info, X close
		uint32_t want;
	};
	bytes truncated = names_info({"abc"});
	put32(truncated, 8, 40);
	const std::vector<row> rows = {
	        {"empty directory", true, 0, 0x10, {names_info({".", ".."})}, 0, 0, "CQQSX", 0},
	        {"directory with an entry", true, 0, 0x10, {names_info({".", "..", "a"})}, 0, 0, "CQX", 0xC0000101},
	        {"entry in the second batch",
	         true,
	         0,
	         0x10,
	         {names_info({"."}), names_info({"..", "b"})},
	         0,
	         0,
	         "CQQX",
	         0xC0000101},
	        {"server refuses the mark", true, 0, 0x10, {}, 0, 0xC0000101, "CQSX", 0xC0000101},
	        {"rmdir opens a file", true, 0, 0x80, {}, 0, 0, "CX", 0xC0000103},
	        {"listing refused", true, 0, 0x10, {}, 0xC0000022, 0, "CQX", 0xC0000022},
	        {"listing cut short", true, 0, 0x10, {truncated}, 0, 0, "CQX", 0xC00000C3},
	        {"rmdir create refused", true, 0xC0000034, 0, {}, 0, 0, "C", 0xC0000034},
	        {"file", false, 0, 0x20, {}, 0, 0, "CSX", 0},
	        {"unlink opens a directory", false, 0, 0x10, {}, 0, 0, "CX", 0xC00000BA},
	        {"unlink create refused", false, 0xC00000BA, 0, {}, 0, 0, "C", 0xC00000BA},
	        {"cannot delete", false, 0, 0x80, {}, 0, 0xC0000121, "CSX", 0xC0000121},
	};
	std::atomic<const row *> cur{nullptr};
	std::atomic<size_t> batch{0};
	scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
		const row &r = *cur.load();
		switch (smb2_opcode(req)) {
		case SMB2_OP_CREATE:
			if (r.create_status != 0)
				return {smb2_error(req, r.create_status)};
			return {smb2_create_reply(req, 9, r.attributes)};
		case SMB2_OP_QUERY_DIRECTORY: {
			size_t n = batch++;
			if (r.list_status != 0)
				return {smb2_error(req, r.list_status)};
			if (n >= r.batches.size())
				return {smb2_error(req, 0x80000006)};
			return {query_info_reply(req, r.batches[n])};
		}
		case SMB2_OP_SET_INFO:
			if (r.set_info_status != 0)
				return {smb2_error(req, r.set_info_status)};
			return {smb2_answer(req, 0, body_of(2, 2))};
		case SMB2_OP_CLOSE:
			return {smb2_close_reply(req)};
		default:
			return {smb2_error(req, 0xC0000001)};
		}
	});
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		cur = &r;
		batch = 0;
		size_t before = srv.requests().size();
		NTSTATUS st = r.rmdir ? cli_smb2_rmdir(h.cli, "d") : cli_smb2_unlink(h.cli, "f");
		EXPECT_EQ(NT_STATUS_V(st), r.want) << nt_errstr(st);
		auto reqs = srv.requests();
		std::string ops;
		for (size_t i = before; i < reqs.size(); i++) {
			const bytes &q = reqs[i];
			const uint8_t *b = smb2_body(q);
			switch (smb2_opcode(q)) {
			case SMB2_OP_CREATE:
				ops += 'C';
				// Never delete-on-close; directory, or non-directory file.
				EXPECT_EQ(le32(b + 40), r.rmdir ? 0x1u : 0x40u);
				EXPECT_EQ(le32(b + 24) & 0x10000, 0x10000u);
				break;
			case SMB2_OP_QUERY_DIRECTORY:
				ops += 'Q';
				break;
			case SMB2_OP_SET_INFO:
				ops += 'S';
				EXPECT_EQ(b[2], 1);  // file information
				EXPECT_EQ(b[3], 13); // disposition
				EXPECT_EQ(set_info_payload(q), bytes{1});
				break;
			case SMB2_OP_CLOSE:
				ops += 'X';
				break;
			default:
				ops += '?';
			}
		}
		EXPECT_EQ(ops, r.ops);
		// The handle is given back whatever happened after the create.
		smb2_hnd *ph = nullptr;
		EXPECT_FALSE(NT_STATUS_IS_OK(map_fnum_to_smb2_handle(h.cli, 1, &ph)));
	}
}

// The blocking helpers with each allocation failing in turn: a clean
// failure, and what a call took on the way (an open file, a longer
// connection time-out) given back. A request given up half way can leave
// its reply on the wire for the next request to trip over.
struct scripted_peer {
	CliHarness h;
	std::unique_ptr<scripted_server> srv;
	scripted_peer(bool smb2, const scripted_server::script &s)
	{
		if (smb2)
			as_smb2_share(h, PROTOCOL_SMB3_11);
		else
			h.as_nt1(0x40);
		h.cli->timeout = 1000;
		srv = std::make_unique<scripted_server>(h.peer_fd, s);
	}
};

// Whatever the outcome, a run in which an allocation failed ends with a new
// connection.
bool outcome(NTSTATUS st, std::unique_ptr<scripted_peer> &p, bool smb2, const scripted_server::script &s)
{
	// A name that cannot be converted is an invalid parameter, whatever
	// the reason.
	if (!NT_STATUS_IS_OK(st)) {
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
		            NT_STATUS_EQUAL(st, NT_STATUS_CONNECTION_DISCONNECTED) ||
		            NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER))
		        << nt_errstr(st);
	}
	if (korvi::hpool::test_fail_fired())
		p = std::make_unique<scripted_peer>(smb2, s);
	return NT_STATUS_IS_OK(st);
}

TEST(BlockingHelpers, AllocationFailures)
{
	scripted_server::script smb2 = [](const bytes &req) -> std::vector<bytes> {
		switch (smb2_opcode(req)) {
		case SMB2_OP_CREATE:
			return {smb2_create_reply(req, 9, create_name(req) == "d" ? 0x10 : 0x80)};
		case SMB2_OP_CLOSE:
			return {smb2_close_reply(req)};
		case SMB2_OP_SET_INFO:
			return {smb2_answer(req, 0, body_of(2, 2))};
		case SMB2_OP_QUERY_DIRECTORY:
			return {smb2_error(req, 0x80000006)}; // an empty directory
		case SMB2_OP_QUERY_INFO: {
			bytes out(24, 0);
			put64(out, 0, 1000);
			put64(out, 8, 10);
			put32(out, 16, 8);
			put32(out, 20, 512);
			return {query_info_reply(req, out)};
		}
		default:
			return {smb2_error(req, 0xC0000001)};
		}
	};
	// A close whose result the call does not use may fail unseen: the
	// loop below then closes the number.
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	auto p = std::make_unique<scripted_peer>(true, smb2);
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        uint64_t bsize = 0, total = 0, avail = 0;
		        NTSTATUS st = cli_smb2_dskattr(p->h.cli, "", &bsize, &total, &avail);
		        if (NT_STATUS_IS_OK(st))
			        st = cli_smb2_rename(p->h.cli, "a", "\\b\\");
		        if (NT_STATUS_IS_OK(st))
			        st = cli_smb2_rmdir(p->h.cli, "d");
		        if (NT_STATUS_IS_OK(st))
			        st = cli_smb2_unlink(p->h.cli, "f");
		        // Only a close that itself failed leaves its number behind.
		        struct smb2_hnd *ph = nullptr;
		        for (uint16_t fnum = 1; fnum < 4 && cli_state_is_connected(p->h.cli); fnum++)
			        if (NT_STATUS_IS_OK(map_fnum_to_smb2_handle(p->h.cli, fnum, &ph))) {
				        EXPECT_TRUE(NT_STATUS_IS_OK(cli_smb2_close_fnum(p->h.cli, fnum)));
			        }
		        if (NT_STATUS_IS_OK(st)) {
			        EXPECT_EQ(bsize, 4096u);
			        EXPECT_EQ(avail, 10u);
		        }
		        return outcome(st, p, true, smb2);
	        },
	        nullptr, opts);

	scripted_server::script smb1 = [](const bytes &req) -> std::vector<bytes> {
		return {smb1_answer(req, 0, bytes(4, 0))};
	};
	p = std::make_unique<scripted_peer>(false, smb1);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *) {
		NTSTATUS st = cli_lock64(p->h.cli, 7, 10, 5, 5000, 1);
		EXPECT_EQ(p->h.cli->timeout, 1000);
		return outcome(st, p, false, smb1);
	});
}
