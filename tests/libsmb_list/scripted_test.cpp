// Request sequences against a scripted SMB1 server on a socket pair: the
// core search and its closing request, messenger pieces, the oplock break
// waiter, and calls that must not send anything.
#include "libsmb_conn/cli_harness.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <poll.h>
#include <cstring>
#include <thread>

#include <korvi/cli_list.h>
#include <korvi/status.h>

#include "common/time_limits.h"
#include "libsmb_list/fixtures.h"
#include "libsmb/clilist_internal.h"

using namespace korvi::libsmb::test;
using korvi::smb::test::mid1;
using korvi::smb::test::smb1_reply;

namespace {

constexpr uint32_t NO_MORE_FILES = 0x80000006;

uint8_t cmd_of(const bytes &pdu)
{
	return pdu[4];
}
uint16_t word(const bytes &pdu, size_t i)
{
	return uint16_t(pdu[33 + 2 * i] | pdu[34 + 2 * i] << 8);
}
// The byte area of a request.
bytes byte_area(const bytes &pdu)
{
	size_t wct = pdu[32];
	size_t ofs = 33 + 2 * wct;
	size_t n = size_t(pdu[ofs] | pdu[ofs + 1] << 8);
	return bytes(pdu.begin() + long(ofs + 2), pdu.begin() + long(ofs + 2 + n));
}

bytes search_reply_data(int first_index, int count)
{
	bytes d = {5, 0, 0};
	for (int i = 0; i < count; i++) {
		bytes e(43, 0);
		e[0] = uint8_t(first_index + i); // resume key
		e[21] = 0x20;
		std::string name = "F" + std::to_string(first_index + i) + ".TXT";
		memcpy(&e[30], name.data(), name.size());
		korvi::clilist::test::append(d, e);
	}
	korvi::clilist::test::put16(d, 1, uint16_t(count * 43));
	return d;
}

TEST(CoreSearch, RequestSequence)
{
	struct scenario {
		const char *what;
		std::vector<int> counts; // entries per search reply; 0 ends
		size_t want_entries;
	};
	const scenario scenarios[] = {
	        {"nothing at all: no closing request", {0}, 0},
	        {"two batches, then the end and one close", {2, 1, 0}, 3},
	};
	for (const scenario &s : scenarios) {
		SCOPED_TRACE(s.what);
		CliHarness h;
		h.as_nt1();
		h.cli->conn->protocol = PROTOCOL_LANMAN1;
		kloop_req *req = cli_list_old_send(h.mem, h.ev, h.cli, "*.*", 0x16);
		ASSERT_NE(req, nullptr);
		int index = 0;
		uint8_t last_key = 0;
		for (size_t i = 0; i < s.counts.size(); i++) {
			bytes pdu = h.read_pdu();
			EXPECT_EQ(cmd_of(pdu), 0x81);
			EXPECT_EQ(word(pdu, 0), (4096 - 100) / 43);
			EXPECT_EQ(word(pdu, 1), 0x16);
			bytes ba = byte_area(pdu);
			if (i == 0) {
				EXPECT_EQ(ba, (bytes{4, '*', '.', '*', 0, 5, 0, 0}));
			} else {
				ASSERT_EQ(ba.size(), 1u + 1 + 1 + 23);
				EXPECT_EQ(ba[3], 21) << "search status length";
				EXPECT_EQ(ba[5], last_key) << "resume key of the last entry received";
			}
			int n = s.counts[i];
			bytes words = {uint8_t(n), 0};
			uint32_t status = n == 0 ? NO_MORE_FILES : 0;
			h.send_pdu(smb1_reply(0x81, mid1(pdu), status, true, {{words, search_reply_data(index, n)}}));
			index += n;
			if (n > 0)
				last_key = uint8_t(index - 1);
		}
		if (s.counts.size() > 1) {
			bytes pdu = h.read_pdu();
			EXPECT_EQ(cmd_of(pdu), 0x84);
			EXPECT_EQ(word(pdu, 0), 0) << "count word of the closing request";
			h.send_pdu(smb1_reply(0x84, mid1(pdu), 0, true, {{{0, 0}, {}}}));
		}
		h.wait(req);
		file_info *finfo = nullptr;
		ASSERT_EQ(cli_list_old_recv(req, h.mem, &finfo), NT_STATUS_OK);
		ASSERT_EQ(hpool_array_length(finfo), s.want_entries);
		if (s.want_entries > 0) {
			EXPECT_STREQ(finfo[2].name, "F2.TXT");
			EXPECT_STREQ(finfo[2].short_name, "F2.TXT");
		}
		EXPECT_FALSE(h.peer_readable(20)) << "nothing more was sent";
	}
}

TEST(CoreSearch, ShortReplyIsRefused)
{
	CliHarness h;
	h.as_nt1();
	h.cli->conn->protocol = PROTOCOL_LANMAN1;
	kloop_req *req = cli_list_old_send(h.mem, h.ev, h.cli, "*", 0x16);
	bytes pdu = h.read_pdu();
	bytes data = search_reply_data(0, 2);
	data.resize(data.size() - 1);
	h.send_pdu(smb1_reply(0x81, mid1(pdu), 0, true, {{{2, 0}, data}}));
	h.wait(req);
	file_info *finfo = nullptr;
	EXPECT_EQ(cli_list_old_recv(req, h.mem, &finfo), NT_STATUS_INVALID_NETWORK_RESPONSE);
	EXPECT_EQ(finfo, nullptr);
}

TEST(Messenger, Pieces)
{
	struct msg_case {
		const char *what;
		size_t length;
		std::vector<size_t> pieces;
	};
	const msg_case cases[] = {
	        {"300 bytes", 300, {127, 127, 46}},
	        {"empty", 0, {0}},
	};
	for (const msg_case &c : cases) {
		SCOPED_TRACE(c.what);
		CliHarness h;
		h.as_nt1();
		std::string text(c.length, 'm');
		kloop_req *req = cli_message_send(h.mem, h.ev, h.cli, "DEST", "me", text.c_str());
		ASSERT_NE(req, nullptr);
		bytes start = h.read_pdu();
		EXPECT_EQ(cmd_of(start), 0xD5);
		EXPECT_EQ(byte_area(start), (bytes{4, 'm', 'e', 0, 4, 'D', 'E', 'S', 'T', 0}));
		// No words in the start reply: the group id is 0.
		h.send_pdu(smb1_reply(0xD5, mid1(start), 0, true, {{{}, {}}}));
		for (size_t piece : c.pieces) {
			bytes pdu = h.read_pdu();
			EXPECT_EQ(cmd_of(pdu), 0xD7);
			EXPECT_EQ(word(pdu, 0), 0);
			bytes ba = byte_area(pdu);
			ASSERT_GE(ba.size(), 3u);
			EXPECT_EQ(ba[0], 1);
			EXPECT_EQ(size_t(ba[1] | ba[2] << 8), piece);
			EXPECT_EQ(ba.size(), 3 + piece);
			h.send_pdu(smb1_reply(0xD7, mid1(pdu), 0, true, {{{}, {}}}));
		}
		bytes end = h.read_pdu();
		EXPECT_EQ(cmd_of(end), 0xD6);
		EXPECT_EQ(end[32], 1);
		h.send_pdu(smb1_reply(0xD6, mid1(end), 0, true, {{{}, {}}}));
		h.wait(req);
		EXPECT_EQ(cli_message_recv(req), NT_STATUS_OK);
	}
}

// A text block goes whole into one request or not at all: one too long
// for the 16-bit byte count is refused before anything is sent.
TEST(Messenger, TextBlockTooLongIsRefusedUnsent)
{
	for (size_t len : {size_t(0xFFFD), size_t(0xFFFF), size_t(0x10000), size_t(200000)}) {
		SCOPED_TRACE(len);
		CliHarness h;
		h.as_nt1();
		std::string text(len, 'm');
		kloop_req *req = cli_message_text_send(h.mem, h.ev, h.cli, 7, text.c_str(), int(len));
		ASSERT_NE(req, nullptr);
		h.wait(req);
		EXPECT_EQ(kloop_req_simple_recv_ntstatus(req), NT_STATUS_INVALID_PARAMETER);
		EXPECT_FALSE(h.peer_readable(20));
	}
}

// The transport hands over only a well-formed break (8 words); the waiter
// checks the word count again for what it is given.
TEST(OplockBreak, Waiter)
{
	for (size_t wct : {8u}) {
		SCOPED_TRACE(wct);
		CliHarness h;
		h.as_nt1();
		kloop_req *req = cli_smb_oplock_break_waiter_send(h.mem, h.ev, h.cli);
		ASSERT_NE(req, nullptr);
		EXPECT_FALSE(h.peer_readable(10)) << "waiting sends nothing";
		bytes words(wct * 2, 0);
		words[0] = 0xFF;
		korvi::clilist::test::put16(words, 4, 0x4321); // fnum
		words[6] = 0x02;                               // oplock release
		words[7] = 1;                                  // new level
		bytes brk = smb1_reply(0x24, 0xFFFF, 0, true, {{words, {}}});
		brk[9] = 0; // sent by the server unasked: no reply flag
		h.send_pdu(brk);
		h.wait(req);
		uint16_t fnum = 0;
		uint8_t level = 0;
		NTSTATUS st = cli_smb_oplock_break_waiter_recv(req, &fnum, &level);
		if (wct == 8) {
			EXPECT_EQ(st, NT_STATUS_OK);
			EXPECT_EQ(fnum, 0x4321);
			EXPECT_EQ(level, 1);
		} else {
			EXPECT_EQ(st, NT_STATUS_INVALID_NETWORK_RESPONSE);
		}
	}
}

// A TRANS2 reply in one piece: parameters, then data, behind 10 words.
bytes trans2_reply(uint16_t mid, uint32_t status, const bytes &params, const bytes &data)
{
	using korvi::clilist::test::put16;
	bytes words(20, 0);
	const size_t bytes_start = 32 + 1 + 20 + 2;
	put16(words, 0, uint16_t(params.size()));
	put16(words, 2, uint16_t(data.size()));
	put16(words, 6, uint16_t(params.size()));
	put16(words, 8, uint16_t(bytes_start));
	put16(words, 12, uint16_t(data.size()));
	put16(words, 14, uint16_t(bytes_start + params.size()));
	bytes area = params;
	korvi::clilist::test::append(area, data);
	bytes pdu = smb1_reply(0x32, mid, status, true, {{words, area}});
	put16(pdu, 10, 0xC000); // NT status codes, Unicode strings
	return pdu;
}

// The TRANS2 parameter block of a request (its offset is word 10).
bytes trans2_params(const bytes &pdu)
{
	size_t count = word(pdu, 9);
	size_t ofs = word(pdu, 10);
	return bytes(pdu.begin() + long(ofs), pdu.begin() + long(ofs + count));
}

TEST(FindNext, ContinuesFromTheLastEntry)
{
	using korvi::clilist::test::dir_entry;
	using korvi::clilist::test::put16;
	CliHarness h;
	h.as_nt1(0x40 | 0x10 | 0x4);
	kloop_req *req = cli_list_send(h.mem, h.ev, h.cli, "\\*", 0x16, 0x104);
	ASSERT_NE(req, nullptr);
	bytes first = h.read_pdu();
	bytes p1 = trans2_params(first);
	ASSERT_GE(p1.size(), 12u);
	EXPECT_EQ(p1[2] | p1[3] << 8, 1366);
	EXPECT_EQ(p1[4] | p1[5] << 8, 0x0006);
	EXPECT_EQ(p1[6] | p1[7] << 8, 0x104);
	bytes rparam(10, 0);
	put16(rparam, 0, 0x0BAD); // search handle
	put16(rparam, 2, 2);
	bytes e1 = dir_entry(false, "one", "", 0x20, 1);
	bytes e2 = dir_entry(false, "two", "", 0x20, 2);
	korvi::clilist::test::put32(e2, 4, 0x77); // file index: the resume key
	h.send_pdu(trans2_reply(mid1(first), 0, rparam, korvi::clilist::test::chain({e1, e2})));

	bytes next = h.read_pdu();
	bytes p2 = trans2_params(next);
	ASSERT_GE(p2.size(), 12u);
	EXPECT_EQ(p2[0] | p2[1] << 8, 0x0BAD);
	EXPECT_EQ(p2[4] | p2[5] << 8, 0x104);
	EXPECT_EQ(uint32_t(p2[6] | p2[7] << 8 | p2[8] << 16 | p2[9] << 24), 0x77u);
	EXPECT_EQ(p2[10] | p2[11] << 8, 0x0006);
	EXPECT_EQ(bytes(p2.begin() + 12, p2.end()), (bytes{'t', 0, 'w', 0, 'o', 0, 0, 0}));
	bytes rparam2(8, 0);
	put16(rparam2, 0, 1);
	put16(rparam2, 2, 1); // end of search
	h.send_pdu(trans2_reply(mid1(next), 0, rparam2, dir_entry(false, "three", "", 0x10, 0)));
	h.wait(req);
	file_info *finfo = nullptr;
	size_t num = 0;
	ASSERT_EQ(cli_list_recv(req, h.mem, &finfo, &num), NT_STATUS_OK);
	ASSERT_EQ(num, 3u);
	EXPECT_STREQ(finfo[2].name, "three");
	EXPECT_FALSE(h.peer_readable(20)) << "the server closes the search itself";
}

// A server whose search never ends (every reply brings two new names and no
// end of search): the blocking listing hands each reply on before asking for
// the next, so a callback that stops (the bound of a caller that keeps the
// entries, as smbc's listing does) ends the search after a few requests,
// where the whole listing used to be gathered first.
TEST(FindNext, BlockingListingHandsOnEachReply)
{
	using korvi::clilist::test::dir_entry;
	using korvi::clilist::test::put16;
	CliHarness h;
	h.as_nt1(0x40 | 0x10 | 0x4);
	constexpr int kServerReplies = 400;
	int requests = 0;
	std::atomic<bool> finished{false};
	std::thread server([&] {
		for (int i = 0; i < kServerReplies && h.peer_readable(2000) && !finished; i++) {
			bytes pdu = h.read_pdu();
			bool first = requests++ == 0;
			bytes rparam(first ? 10 : 8, 0);
			size_t at = first ? 2 : 0;
			if (first)
				put16(rparam, 0, 0x0BAD);
			put16(rparam, at, 2);
			put16(rparam, at + 2, i + 1 == kServerReplies ? 1 : 0);
			std::string a = "f" + std::to_string(2 * i), b = "f" + std::to_string(2 * i + 1);
			h.send_pdu(trans2_reply(mid1(pdu), 0, rparam,
			                        korvi::clilist::test::chain({dir_entry(false, a, "", 0x20, 1),
			                                                     dir_entry(false, b, "", 0x20, 1)})));
		}
	});
	struct seen {
		int entries = 0;
	} got;
	NTSTATUS st = cli_list(
	        h.cli, "\\*", 0x16,
	        [](const char *, struct file_info *, const char *, void *p) {
		        auto *g = static_cast<seen *>(p);
		        return ++g->entries > 10 ? NT_STATUS_NO_MEMORY : NT_STATUS_OK;
	        },
	        &got);
	EXPECT_EQ(st, NT_STATUS_NO_MEMORY);
	EXPECT_EQ(got.entries, 11);
	finished = true;
	shutdown(h.peer_fd, SHUT_RDWR);
	server.join();
	EXPECT_EQ(requests, 6);
}

// The peak resident size since the last reset, in bytes (Linux's VmHWM,
// which writing 5 to clear_refs resets).
void peak_rss_reset()
{
	std::ofstream("/proc/self/clear_refs") << "5";
}
size_t peak_rss()
{
	std::ifstream st("/proc/self/status");
	std::string line;
	while (std::getline(st, line))
		if (line.rfind("VmHWM:", 0) == 0)
			return size_t(std::stoull(line.substr(6))) * 1024;
	return 0;
}

// A server whose TRANS2 search never ends, 400 new names a reply: the
// asynchronous listing, which gathers the whole listing for its caller,
// ends at its bound (that of smbc's listings) with the resources status,
// holding no more than a small multiple of it, where it used to grow until
// hpool refused a 256 MiB array (NO_MEMORY at 669 MB).
TEST(FindNext, AnEndlessSearchEndsAtTheListingBound)
{
	using korvi::clilist::test::dir_entry;
	using korvi::clilist::test::put16;
	CliHarness h;
	h.as_nt1(0x40 | 0x10 | 0x4);
	std::atomic<bool> finished{false};
	std::atomic<size_t> replies{0};
	int fd = h.peer_fd;
	std::thread server([&] {
		size_t next_name = 0;
		bytes hdr(4);
		auto read_full = [&](uint8_t *p, size_t n) {
			for (size_t done = 0; done < n;) {
				struct pollfd pfd = {fd, POLLIN, 0};
				if (finished)
					return false;
				if (poll(&pfd, 1, 100) != 1)
					continue;
				ssize_t got = read(fd, p + done, n - done);
				if (got <= 0)
					return false;
				done += size_t(got);
			}
			return !finished.load();
		};
		while (!finished) {
			if (!read_full(hdr.data(), 4))
				return;
			bytes pdu(size_t(hdr[1]) << 16 | size_t(hdr[2]) << 8 | hdr[3]);
			if (!read_full(pdu.data(), pdu.size()))
				return;
			bool first = replies == 0;
			constexpr int per_reply = 400;
			bytes rparam(first ? 10 : 8, 0);
			size_t at = first ? 2 : 0;
			if (first)
				put16(rparam, 0, 0x0BAD);
			put16(rparam, at, per_reply);
			std::vector<bytes> entries;
			for (int i = 0; i < per_reply; i++)
				entries.push_back(
				        dir_entry(false, "endless-" + std::to_string(next_name++), "", 0x20, 1));
			h.send_pdu(trans2_reply(mid1(pdu), 0, rparam, korvi::clilist::test::chain(entries)));
			replies++;
		}
	});
	peak_rss_reset();
	auto t0 = std::chrono::steady_clock::now();
	kloop_req *req = cli_list_send(h.mem, h.ev, h.cli, "\\*", 0x16, 0x104);
	ASSERT_NE(req, nullptr);
	while (kloop_req_is_in_progress(req) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
		kloop_loop_once(h.ev);
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	size_t peak = peak_rss();
	file_info *finfo = nullptr;
	size_t num = 0;
	NTSTATUS st = cli_list_recv(req, h.mem, &finfo, &num);
	hpool_free(req);
	finished = true;
	shutdown(h.peer_fd, SHUT_RDWR);
	server.join();
	EXPECT_EQ(st, NT_STATUS_INSUFFICIENT_RESOURCES) << nt_errstr(st);
	EXPECT_EQ(num, 0u);
	const size_t bound = korvi::clilist::list_keep_bound;
	// A sanitizer's quarantine and shadow memory are not the listing's.
	if (korvi::test::kSlowdown == 1) {
		EXPECT_LT(peak, 4 * bound) << "peak RSS " << (peak >> 20) << " MiB";
	}
	// It went on to the bound: the entries it held cost about that much.
	EXPECT_GT(replies * 400 * korvi::clilist::list_entry_cost(12, 0), bound / 2);
	printf("endless search: %s after %.2f s, %zu replies, peak RSS %zu MiB (bound %zu MiB)\n", nt_errstr(st), secs,
	       replies.load(), peak >> 20, bound >> 20);
}

TEST(SetPathInfoBasic, AttributeWord)
{
	struct attr_case {
		uint16_t given;
		uint32_t sent;
	};
	const attr_case cases[] = {{0, 0x80}, {0x80, 0}, {0xFFFF, 0}, {0x21, 0x21}};
	for (const attr_case &c : cases) {
		SCOPED_TRACE(c.given);
		CliHarness h;
		h.as_nt1(0x40 | 0x10 | 0x4);
		uint32_t sent = 0xDEAD;
		int64_t write_time = 0;
		std::thread server([&] {
			if (!h.peer_readable(10000))
				return;
			bytes pdu = h.read_pdu();
			size_t count = word(pdu, 11), ofs = word(pdu, 12);
			if (count == 40 && ofs + count <= pdu.size()) {
				sent = uint32_t(pdu[ofs + 32] | pdu[ofs + 33] << 8 | pdu[ofs + 34] << 16 |
				                pdu[ofs + 35] << 24);
				uint64_t nt = 0;
				for (int i = 7; i >= 0; i--)
					nt = nt << 8 | pdu[ofs + 16 + size_t(i)];
				write_time = int64_t(nt / 10000000 - 11644473600ull);
			}
			h.send_pdu(trans2_reply(mid1(pdu), 0, {0, 0}, {}));
		});
		NTSTATUS st = cli_setpathinfo_basic(h.cli, "f.txt", 0, 0, 1600000000, 0, c.given);
		server.join();
		EXPECT_EQ(st, NT_STATUS_OK);
		EXPECT_EQ(sent, c.sent);
		EXPECT_EQ(write_time, 1600000000);
	}
}

TEST(ForceEncryption, WithoutTransportEncryptionBit)
{
	CliHarness h;
	h.as_nt1(0x40 | 0x800000);
	bytes data(12, 0);
	korvi::clilist::test::put16(data, 0, 1);
	korvi::clilist::test::put32(data, 4, 0x3F); // no 0x100
	NTSTATUS st = NT_STATUS_INTERNAL_ERROR;
	std::thread server([&] {
		// Wait on the socket itself: the harness's event context belongs
		// to the thread that makes the blocking call.
		if (!h.peer_readable(10000))
			return;
		bytes pdu = h.read_pdu();
		EXPECT_EQ(cmd_of(pdu), 0x32);
		EXPECT_EQ(trans2_params(pdu), (bytes{0x00, 0x02}));
		h.send_pdu(trans2_reply(mid1(pdu), 0, {}, data));
	});
	st = cli_force_encryption(h.cli, "u", "p", "d");
	server.join();
	EXPECT_EQ(st, NT_STATUS_UNSUPPORTED_COMPRESSION);
	EXPECT_EQ(h.cli->server_posix_capabilities, 0x3Fu);
	EXPECT_FALSE(h.peer_readable(20)) << "exactly one request";
}

TEST(NoTraffic, RefusalsBeforeSending)
{
	CliHarness h;
	h.as_nt1(0x40); // no UNIX extensions
	EXPECT_EQ(cli_force_encryption(h.cli, "u", "p", "d"), NT_STATUS_NOT_SUPPORTED);
	h.cli->legacy_server = 1;
	uint16_t attr = 0;
	EXPECT_EQ(cli_qfileinfo_basic(h.cli, 1, &attr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
	          NT_STATUS_NOT_SUPPORTED);
	EXPECT_FALSE(h.peer_readable(10));

	CliHarness h2;
	h2.as_smb2(PROTOCOL_SMB2_10);
	uint64_t size = 0;
	EXPECT_EQ(cli_qpathinfo_standard(h2.cli, "x", nullptr, &size, nullptr, nullptr, nullptr),
	          NT_STATUS_NOT_IMPLEMENTED);
	EXPECT_FALSE(h2.peer_readable(10));
}

} // namespace

// A port outside 0..65535 is refused before anything is connected, rather
// than cut to another port.
TEST(CmOpen, PortBeyondSixteenBitsRefused)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	ASSERT_NE(mem, nullptr);
	user_auth_info *auth = user_auth_info_init(mem);
	ASSERT_NE(auth, nullptr);
	for (int port : {65536 + 445, -1}) {
		SCOPED_TRACE(port);
		cli_state *c = nullptr;
		NTSTATUS st = cli_cm_open(mem, nullptr, "127.0.0.1", "share", auth, false, false, 0, port, 0x20, &c);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER)) << nt_errstr(st);
		EXPECT_EQ(c, nullptr);
	}
	hpool_free(mem);
}
