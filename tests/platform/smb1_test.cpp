/*
 * Builds SMB1 messages by hand and checks the helpers that set their lengths, append data, clean
 * paths, map open modes and read within bounds. A message starts with a 4-byte frame length and a
 * 32-byte header; then come the word count at byte 36, the words, a 16-bit byte count and the
 * data. The word count decides where the byte count lies, so it must be set before set_message_bcc
 * is called. Two finished frames are also decoded by tshark as an independent check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/platform_smb1.h>

#include "common/command.h"
#include "common/temp_dir.h"
#include "common/tcp_pcap.h"

namespace {

// An SMB1 echo request: header, wct 1 (echo count), the data bytes.
std::vector<uint8_t> echo_request(const std::string &data)
{
	// In order: frame length, header, word count, one word, byte count, data. For "ping data" that
	// is 41 + 9 = 50 bytes.
	std::vector<uint8_t> buf(4 + 32 + 1 + 2 + 2 + data.size(), 0);
	memcpy(&buf[4], "\xffSMB", 4);
	buf[8] = 0x2b; // echo
	buf[13] = 0x18;
	buf[14] = 0x01;
	buf[15] = 0xc8;
	buf[34] = 7; // mid
	buf[36] = 1;
	buf[37] = 1; // echo count 1
	memcpy(&buf[41], data.data(), data.size());
	// Comes last because it reads the word count at byte 36 to find the byte count's place. Its
	// result is the size of the whole message, which must equal the buffer.
	size_t total = set_message_bcc((char *)buf.data(), (int)data.size());
	EXPECT_EQ(total, buf.size());
	return buf;
}

TEST(Smb1, SetMessageBccLengths)
{
	// a count the 17-bit frame length cannot carry, or a negative one,
	// gives 0 and writes nothing
	for (int bad : {-1, 0x1FFFF - 35 - 2 * 2 + 1, INT32_MAX}) {
		SCOPED_TRACE(bad);
		std::vector<uint8_t> untouched(64, 0);
		// Two words take 4 bytes. The fixed part is 35 bytes (header 32, word count 1, byte count
		// 2), so the largest count is 0x1FFFF - 35 - 4; the middle bad value is one more.
		untouched[36] = 2;
		std::vector<uint8_t> b = untouched;
		EXPECT_EQ(set_message_bcc((char *)b.data(), bad), 0u);
		EXPECT_EQ(b, untouched);
	}
	std::vector<uint8_t> edge(64, 0);
	edge[36] = 2;
	// The buffer has only 64 bytes although the count is far larger: the call fills in the length
	// fields and does not touch the data area.
	EXPECT_EQ(set_message_bcc((char *)edge.data(), 0x1FFFF - 35 - 2 * 2), 0x1FFFFu + 4);
	std::vector<uint8_t> buf(64, 0);
	buf[36] = 2;
	// 4 + 32 + 1 + 4 + 2 + 10 = 53. The frame length leaves out its own 4 bytes, giving 49, and is
	// big-endian, while the byte count at 41 is little-endian.
	EXPECT_EQ(set_message_bcc((char *)buf.data(), 10), 53u);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(buf[1], 0);
	EXPECT_EQ((buf[2] << 8) | buf[3], 49);
	EXPECT_EQ(buf[41], 10);
	EXPECT_EQ(buf[42], 0);

	// Length bit 16 lands in bit 0 of byte 1.
	buf[36] = 0;
	// 35 + 0xFFFF is 0x10022, so byte 1 holds 1 and the two bytes after it hold 0x0022.
	set_message_bcc((char *)buf.data(), 0xffff);
	EXPECT_EQ(buf[1], 1);
	EXPECT_EQ((buf[2] << 8) | buf[3], (35 + 0xffff) & 0xffff);

	show_msg((const char *)buf.data());
}

// The byte count is 16 bits inside a 17-bit frame: a push that would take
// it past 0xFFFF fails and leaves the message as it was.
TEST(Smb1, PushBlobKeepsTheByteCountWhole)
{
	struct row {
		size_t before, push;
		bool fits;
	};
	// The limit applies to the sum: 0xFFF0 + 0x0F is exactly 0xFFFF and fits, one byte more does
	// not.
	const row rows[] = {
	        {0, 0xFFFF, true},
	        {0, 0x10000, false},
	        {0, 70000, false},
	        {0xFFF0, 0x0F, true},
	        {0xFFF0, 0x10, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.before) + " + " + std::to_string(r.push));
		std::vector<uint8_t> frame(4 + 32 + 1 + 2 + r.before, 0);
		memcpy(&frame[4], "\xffSMB", 4);
		set_message_bcc((char *)frame.data(), (int)r.before);
		// The push may move the block while growing it, so the message must be an hpool allocation
		// and is passed by the address of its pointer.
		auto *msg = (uint8_t *)hpool_memdup(nullptr, frame.data(), frame.size());
		std::vector<uint8_t> blob(r.push, 'b');
		ssize_t n = message_push_blob(&msg, DATA_BLOB{blob.data(), blob.size()});
		if (r.fits) {
			EXPECT_EQ(n, (ssize_t)r.push);
			EXPECT_EQ(msg[37] | msg[38] << 8, (int)(r.before + r.push));
			EXPECT_EQ(hpool_get_size(msg), frame.size() + r.push);
		} else {
			EXPECT_EQ(n, -1);
			// After a refusal the old pointer is still good, and both size and content are
			// unchanged.
			EXPECT_EQ(std::vector<uint8_t>(msg, msg + hpool_get_size(msg)), frame);
		}
		hpool_free(msg);
	}
	// A claimed length that wraps the frame's new size (and the byte
	// count with it) back into range is refused before anything moves.
	for (size_t claimed : {SIZE_MAX, SIZE_MAX - 2, SIZE_MAX - 0x40}) {
		// The old byte count is 0x100, so adding SIZE_MAX wraps to 0xFF, which looks small enough.
		// Only one real byte stands behind the claimed length, so any copying would run past it.
		SCOPED_TRACE(claimed);
		std::vector<uint8_t> frame(4 + 32 + 1 + 2 + 0x100, 0);
		memcpy(&frame[4], "\xffSMB", 4);
		set_message_bcc((char *)frame.data(), 0x100);
		auto *msg = (uint8_t *)hpool_memdup(nullptr, frame.data(), frame.size());
		uint8_t byte = 'b';
		EXPECT_EQ(message_push_blob(&msg, DATA_BLOB{&byte, claimed}), -1);
		EXPECT_EQ(std::vector<uint8_t>(msg, msg + hpool_get_size(msg)), frame);
		hpool_free(msg);
	}
}

TEST(Smb1, FrameDecodedByTshark)
{
	if (!korvi::test::have_tshark()) {
		GTEST_SKIP() << "tshark missing";
	}
	auto frame = echo_request("ping data");
	auto *chunk = (uint8_t *)hpool_memdup(nullptr, frame.data(), frame.size());
	DATA_BLOB extra = {(uint8_t *)"+more", 5};
	// The byte count grows from 9 to 14, which is what the second frame must show in tshark's
	// output.
	ASSERT_EQ(message_push_blob(&chunk, extra), 5);
	std::vector<uint8_t> grown(chunk, chunk + hpool_get_size(chunk));
	hpool_free(chunk);

	korvi::test::temp_dir dir("smb1");
	std::string pcap = dir.file("smb.pcap");
	// Port 445 lets tshark recognise the stream as SMB.
	korvi::test::write_tcp_pcap(pcap, {frame, grown}, 40000, 445);
	std::string out = korvi::test::command_output("tshark -r " + pcap +
	                                              " -T fields -e smb.cmd -e smb.bcc -e smb.echo.data 2>&1");
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	// The last field is "ping data" in hex.
	EXPECT_NE(out.find("0x2b\t9\t70696e672064617461"), std::string::npos) << out;
	EXPECT_NE(out.find("0x2b\t14\t"), std::string::npos) << out;
	std::string verbose = korvi::test::command_output("tshark -r " + pcap + " -V 2>&1");
	EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
	EXPECT_NE(verbose.find("Echo Request"), std::string::npos);
}

TEST(Smb1, PathCleanUp)
{
	HPOOL_CTX *ctx = hpool_init("paths");
	const struct {
		const char *in, *dos, *unx;
	} rows[] = {
	        {"a\\b\\..\\c", "a\\c", "a\\b\\..\\c"},
	        {".\\", ".\\", ".\\"},
	        {".\\.\\x", "x", ".\\.\\x"},
	        {"a\\\\b\\.\\c\\..", "a\\b\\c", "a\\\\b\\.\\c\\.."},
	        {"/a/./b/../c", "/a/./b/../c", "/a/c"},
	        {"x/..", "x/..", "x"},
	        {"..\\..\\x", "\\x", "..\\..\\x"},
	};
	// One function looks only at backslashes and the other only at slashes, so each leaves the
	// other's paths alone. A ".." with no separator behind it is dropped without removing the name
	// before it: "x/.." gives "x".
	for (const auto &r : rows) {
		EXPECT_STREQ(dos_clean_name(ctx, r.in), r.dos) << r.in;
		EXPECT_STREQ(unix_clean_name(ctx, r.in), r.unx) << r.in;
	}
	// Both passes apply: the backslash one removes "b\..", the slash one removes "./".
	EXPECT_STREQ(clean_name(ctx, "a\\b\\..\\c/./d"), "a\\c/d");
	EXPECT_STREQ(valid_share_pathname(ctx, "C:\\share\\dir"), "/share/dir");
	EXPECT_STREQ(valid_share_pathname(ctx, "\\share\\..\\x"), "/x");
	// A path that does not start at a root, after any drive letter, gives null.
	EXPECT_EQ(valid_share_pathname(ctx, "share\\dir"), nullptr);
	EXPECT_STREQ(strip_hostname("\\\\server"), "server");
	// When nothing follows the backslashes, the input comes back unchanged.
	EXPECT_STREQ(strip_hostname("\\\\"), "\\\\");
	EXPECT_EQ(strip_hostname(nullptr), nullptr);
	char *dom = nullptr, *user = nullptr;
	split_domain_user(ctx, "DOM\\joe", &dom, &user);
	EXPECT_STREQ(dom, "DOM");
	EXPECT_STREQ(user, "joe");
	split_domain_user(ctx, "joe", &dom, &user);
	// Without a domain the result is an empty string, not null.
	EXPECT_STREQ(dom, "");
	EXPECT_STREQ(user, "joe");
	hpool_free(ctx);
}

TEST(Smb1, OpenModes)
{
	const struct {
		const char *name;
		int deny_mode, open_func;
		bool ok;
		uint32_t access, share, disposition, priv;
	} rows[] = {
	        {"f", 0x42, 0x11, true, 0x12019F, 3, 3, 0}, {"x.EXE", 0x03, 0, true, 0x120089, 3, 2, 1},
	        {"f", 0x00, 0x01, true, 0x120089, 1, 1, 1}, {"f", 0x01, 0x02, true, 0x120116, 0, 4, 1},
	        {"f", 0x10, 0x10, true, 0x120089, 0, 2, 0}, {"f", 0x20, 0x12, true, 0x120089, 1, 5, 0},
	        {"f", 0x31, 0x01, true, 0x120116, 2, 1, 0}, {"f", 0x7f, 0x01, true, 0x12019F, 0, 1, 2},
	        {"f", 0x04, 0x01, false, 0, 0, 0, 0},       {"f", 0x00, 0x00, false, 0, 0, 0, 0},
	        {"f", 0x50, 0x01, false, 0, 0, 0, 0},
	};
	// For 0x42 the low digit 2 gives access 0x12019F and the high digit 4 gives share 3. An
	// open_func of 0 is refused with deny_mode 0x00 but gives disposition 2 with 0x03.
	for (const auto &r : rows) {
		uint32_t access = 0, share = 0, disp = 0, opts = 0, priv = 0;
		ASSERT_EQ(map_open_params_to_ntcreate(r.name, r.deny_mode, r.open_func, &access, &share, &disp, &opts,
		                                      &priv),
		          r.ok)
		        << std::hex << r.deny_mode << " " << r.open_func;
		if (!r.ok) {
			continue;
		}
		EXPECT_EQ(access, r.access) << std::hex << r.deny_mode;
		EXPECT_EQ(share, r.share) << std::hex << r.deny_mode;
		EXPECT_EQ(disp, r.disposition) << std::hex << r.deny_mode;
		EXPECT_EQ(opts, 0x40u);
		EXPECT_EQ(priv, r.priv) << std::hex << r.deny_mode;
	}
	// Each output pointer may be null when the caller does not need that value.
	EXPECT_TRUE(map_open_params_to_ntcreate("f", 0x42, 0x11, nullptr, nullptr, nullptr, nullptr, nullptr));

	EXPECT_EQ(map_share_mode_to_deny_mode(0, 0), 1);
	EXPECT_EQ(map_share_mode_to_deny_mode(1 | 4, 0), 2);
	EXPECT_EQ(map_share_mode_to_deny_mode(2, 0), 3);
	EXPECT_EQ(map_share_mode_to_deny_mode(3, 0), 4);
	EXPECT_TRUE(is_executable("a.Dll"));
	EXPECT_FALSE(is_executable("a.txt"));
	// The name needs a real extension; "exe" without a dot does not count, while the case of the
	// letters does not matter.
	EXPECT_FALSE(is_executable("exe"));

	EXPECT_TRUE(dir_check_ftype(0x02, 0x16));
	EXPECT_FALSE(dir_check_ftype(0x02, 0));
	// The high byte names bits the file must have: 0x0216 demands 0x02, which a file with 0x01
	// lacks, while 0x0116 demands 0x01 and matches. The low byte names bits that are merely
	// allowed.
	EXPECT_FALSE(dir_check_ftype(0x01, 0x0216));
	EXPECT_TRUE(dir_check_ftype(0x01, 0x0116));
	EXPECT_TRUE(dir_check_ftype(0x20, 0));
}

TEST(Smb1, BoundsCheckedReads)
{
	char buf[8] = {1, 2, 3, 4, 'a', 'b', 0, 9};
	EXPECT_TRUE(is_offset_safe(buf, 8, buf, 7));
	// Offset 7 is the last byte of the 8; offset 8 is already outside.
	EXPECT_FALSE(is_offset_safe(buf, 8, buf, 8));
	EXPECT_FALSE(is_offset_safe(nullptr, 8, buf, 0));
	EXPECT_FALSE(is_offset_safe(buf, 8, buf, (size_t)-1));
	EXPECT_EQ(get_safe_ptr(buf, 8, buf, 3), buf + 3);
	EXPECT_EQ(get_safe_ptr(buf, 8, buf, 9), nullptr);
	EXPECT_EQ(get_safe_str_ptr(buf, 8, buf, 4), buf + 4);
	// The byte at 7 is not NUL and the buffer ends there, so no terminated string starts at it.
	// From 4 the NUL at 6 is found in time.
	EXPECT_EQ(get_safe_str_ptr(buf, 8, buf, 7), nullptr);
	EXPECT_EQ(get_safe_SVAL(buf, 8, buf, 0, -1), 0x0201);
	// A 2-byte read at 7 would need byte 8, so the caller's default comes back. Reads that fit are
	// little-endian.
	EXPECT_EQ(get_safe_SVAL(buf, 8, buf, 7, -1), -1);
	EXPECT_EQ(get_safe_IVAL(buf, 8, buf, 0, -1), 0x04030201);
	EXPECT_EQ(get_safe_IVAL(buf, 8, buf, 5, -1), -1);
	// offsets whose last byte's sum wraps back into the buffer, and
	// positions below it: every byte read must lie inside
	const char *inner = buf + 4; // the buffer is buf[4..8)
	// Adding SIZE_MAX steps back by one: the first byte would be buf[3], outside, and the second
	// buf[4], inside. Checking only the last byte would let this through.
	EXPECT_EQ(get_safe_SVAL(inner, 4, buf + 4, SIZE_MAX, -1), -1);
	EXPECT_EQ(get_safe_IVAL(inner, 4, buf + 5, SIZE_MAX - 2, -1), -1);
	EXPECT_EQ(get_safe_SVAL(inner, 4, buf, 3, -1), -1) << "its first byte lies before the buffer";
	EXPECT_EQ(get_safe_IVAL(inner, 4, buf, 2, -1), -1);
	EXPECT_FALSE(is_offset_safe(inner, 4, buf, 3));
	EXPECT_EQ(get_safe_ptr(inner, 4, buf, 3), nullptr);
	// The start pointer may lie below the buffer as long as the bytes read do not: buf[6] is 0 and
	// buf[7] is 9, giving 0x0900.
	EXPECT_EQ(get_safe_SVAL(inner, 4, buf, 6, -1), 0x0900) << "inside, reached from below";
}

} // namespace
