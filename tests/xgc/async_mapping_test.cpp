// The asynchronous record readers and writers over socket pairs, and the
// SID and unix-id mapping calls against the stand-in daemon.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/gen/ndr_idmap.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/nssgated.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include "support/standin.h"

using namespace xgc_test;

namespace {

// Each test gets a fresh pool, a loop context made from it and a connected stream socket pair. The
// reader or writer under test works on sp[0], while the test plays the other side by hand on
// sp[1]. Tests with several cases call TearDown and SetUp themselves between them, so the pair
// must stay repeatable.
class XgcAsync : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		ev = kloop_context_init(mem);
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
	}
	void TearDown() override
	{
		close(sp[0]);
		// A test that closes the peer end itself stores -1 here, so that teardown does not close a
		// descriptor number that may have been given out again.
		if (sp[1] != -1)
			close(sp[1]);
		hpool_free(mem);
	}
	void peer_write(const std::string &bytes)
	{
		// The tests write before a reader starts, so the bytes must fit the socket buffer or this
		// blocking write would not return. The largest message is 3500 bytes.
		ASSERT_EQ(write(sp[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
	}
	// A stream read may return less than was asked for, so this loops until n bytes are there. End
	// of file or an error stops it early and the caller gets a shorter string.
	std::string peer_read(size_t n)
	{
		std::string out(n, '\0');
		size_t got = 0;
		while (got < n) {
			ssize_t r = read(sp[1], &out[got], n - got);
			if (r <= 0)
				break;
			got += static_cast<size_t>(r);
		}
		out.resize(got);
		return out;
	}
	// Builds size zero bytes with length in the first four, in host byte order, and a second
	// length at extra_len_at. Offset 0 means no second length, since that place is taken. size and
	// length are separate so that a case can announce more than it supplies: record(4, 3495, 0, 0)
	// is nothing but a length word.
	static std::string record(size_t size, uint32_t length, size_t extra_len_at, uint32_t extra_len)
	{
		std::string r(size, '\0');
		memcpy(&r[0], &length, 4);
		if (extra_len_at != 0)
			memcpy(&r[extra_len_at], &extra_len, 4);
		return r;
	}
	HPOOL_CTX *mem = nullptr;
	struct kloop_context *ev = nullptr;
	int sp[2] = {-1, -1};
};

// The length word of a request covers the fixed record of 2096 bytes alone; extra data is
// announced separately at offset 0x828. The result counts both, as in 2096 + 101 = 2197. The
// refused lengths arrive without the bytes they announce and with the peer still open, so the
// reader must decide from the numbers, or the poll would wait for data that does not come.
TEST_F(XgcAsync, RequestReader)
{
	struct {
		const char *name;
		std::string bytes;
		// Largest extra data accepted, with 0 for no limit of the caller's own: 101 bytes fail
		// against 100 and pass against 0. The library's cap still holds at 0, as the 33554433 row
		// (32 MiB plus one byte) shows.
		size_t limit;
		ssize_t result;
		int err;
		size_t extra;
	} cases[] = {
	        {"length 2095 fails after four bytes", std::string("\x2f\x08\0\0", 4), 0, -1, EIO, 0},
	        {"length 2097 fails after four bytes", std::string("\x31\x08\0\0", 4), 0, -1, EIO, 0},
	        {"no extra data", record(2096, 2096, 0x828, 0), 0, 2096, 0, 0},
	        {"101 bytes over a limit of 100", record(2096, 2096, 0x828, 101), 100, -1, EIO, 0},
	        {"101 bytes without a limit", record(2096, 2096, 0x828, 101) + std::string(101, 'e'), 0, 2197, 0, 101},
	        {"beyond the library's cap", record(2096, 2096, 0x828, 33554433), 0, -1, EMSGSIZE, 0},
	        {"peer closes", std::string("\x30\x08", 2), 0, -1, EPIPE, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A refused record can leave unread bytes in the socket, and the closing case leaves no
		// peer at all, so each case starts on a new pair.
		TearDown();
		SetUp();
		peer_write(c.bytes);
		if (c.err == EPIPE) {
			// The peer goes away after two of the four length bytes, so the reader meets end of
			// file inside the length word and reports EPIPE.
			close(sp[1]);
			sp[1] = -1;
		}
		struct kloop_req *req = xg_req_read_send(mem, ev, sp[0], c.limit);
		ASSERT_NE(req, nullptr);
		// The poll returns true once the request has finished, even if it finished with an error.
		// The outcome is fetched by the recv call.
		ASSERT_TRUE(kloop_req_poll(req, ev));
		struct nssgated_request *out = nullptr;
		int err = 0;
		EXPECT_EQ(xg_req_read_recv(req, mem, &out, &err), c.result);
		if (c.result == -1) {
			EXPECT_EQ(err, c.err);
		} else {
			ASSERT_NE(out, nullptr);
			// Without extra data the pointer must be null. Otherwise the last byte is checked,
			// index 100 of 101, which shows that the data was read to its end.
			if (c.extra == 0)
				EXPECT_EQ(out->extra_data.data, nullptr);
			else
				EXPECT_EQ(static_cast<char *>(out->extra_data.data)[c.extra - 1], 'e');
		}
		hpool_free(req);
	}
}

// A response has one length for record and extra data together, so 3497 means 3496 plus one byte.
// Anything below 3496 is EIO, and an excess of 33554433 bytes is EMSGSIZE. The two failing rows
// supply just the four length bytes, so the refusal has to come before the rest is read.
TEST_F(XgcAsync, ResponseReader)
{
	struct {
		const char *name;
		std::string bytes;
		ssize_t result;
		int err;
	} cases[] = {
	        {"exactly 3496", record(3496, 3496, 0, 0), 3496, 0},
	        {"3497 with one byte", record(3496, 3497, 0, 0) + "x", 3497, 0},
	        {"3495", record(4, 3495, 0, 0), -1, EIO},
	        {"beyond the library's cap", record(4, 3496u + 33554433u, 0, 0), -1, EMSGSIZE},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		peer_write(c.bytes);
		struct kloop_req *req = xg_resp_read_send(mem, ev, sp[0]);
		ASSERT_TRUE(kloop_req_poll(req, ev));
		struct nssgated_response *out = nullptr;
		int err = 0;
		EXPECT_EQ(xg_resp_read_recv(req, mem, &out, &err), c.result);
		if (c.result == -1) {
			EXPECT_EQ(err, c.err);
		} else if (c.result == 3496) {
			EXPECT_EQ(out->extra_data.data, nullptr);
		} else {
			ASSERT_NE(out->extra_data.data, nullptr);
			EXPECT_EQ(*static_cast<char *>(out->extra_data.data), 'x');
		}
		hpool_free(req);
	}
}

// The writers send the structure as it lies in memory, followed by the extra data. They neither
// compute nor correct a length, so whoever calls them must have filled in the fields.
TEST_F(XgcAsync, WritersSendRecordAndExtraUnchanged)
{
	struct nssgated_request req = {};
	req.length = 1234; // the writer sets no field
	req.cmd = 27;
	// The array includes its terminating zero, so sizeof gives 10 and the writer reports 2096 + 10
	// = 2106.
	char extra[] = "S-1-5-32\n";
	req.extra_data.data = extra;
	req.extra_len = sizeof(extra);
	struct kloop_req *w = xg_req_write_send(mem, ev, nullptr, sp[0], &req);
	ASSERT_TRUE(kloop_req_poll(w, ev));
	int err = 0;
	EXPECT_EQ(xg_req_write_recv(w, &err), 2096 + (ssize_t)sizeof(extra));
	std::string got = peer_read(2096 + sizeof(extra));
	// The comparison covers the whole record, so the wrong length of 1234 and the extra_data
	// pointer value must both arrive as they stand in req.
	EXPECT_EQ(memcmp(got.data(), &req, 2096), 0);
	EXPECT_EQ(got.substr(2096), std::string(extra, sizeof(extra)));
	hpool_free(w);

	struct nssgated_response resp = {};
	// A response has no separate extra length. The writer takes it from length, here 3 bytes: "ab"
	// and its zero.
	resp.length = 3496 + 3;
	resp.result = 2;
	char rextra[] = "ab";
	resp.extra_data.data = rextra;
	w = xg_resp_write_send(mem, ev, nullptr, sp[0], &resp);
	ASSERT_TRUE(kloop_req_poll(w, ev));
	EXPECT_EQ(xg_resp_write_recv(w, &err), 3499);
	got = peer_read(3499);
	EXPECT_EQ(got.substr(3496), std::string(rextra, 3));
	hpool_free(w);
}

// Both halves end in EPIPE, once because the peer has already spoken and once because it is gone.
// The waiting answer is well formed (3496 + 4 = 3500), so its early arrival is the one reason for
// the first failure.
TEST_F(XgcAsync, ExchangeAndAPeerThatCloses)
{
	struct nssgated_request req = {};
	req.cmd = 35;
	std::string answer = record(3496, 3500, 0, 0) + "tail";
	peer_write(answer); // the answer waits in the socket before the request goes out
	struct kloop_req *t = xg_simple_trans_send(mem, ev, nullptr, sp[0], &req);
	ASSERT_TRUE(kloop_req_poll(t, ev));
	struct nssgated_response *resp = nullptr;
	int err = 0;
	// Readable while writing: the writer refuses a peer that speaks out of
	// turn.
	EXPECT_EQ(xg_simple_trans_recv(t, mem, &resp, &err), -1);
	EXPECT_EQ(err, EPIPE);
	hpool_free(t);

	TearDown();
	SetUp();
	close(sp[1]);
	sp[1] = -1;
	t = xg_simple_trans_send(mem, ev, nullptr, sp[0], &req);
	ASSERT_TRUE(kloop_req_poll(t, ev));
	EXPECT_EQ(xg_simple_trans_recv(t, mem, &resp, &err), -1);
	EXPECT_EQ(err, EPIPE);
	// req was zeroed and the test did not set its length. Unlike the plain writer, the exchange
	// fills it in, even when it then fails.
	EXPECT_EQ(req.length, 2096u);
	hpool_free(t);
}

// One scripted answer for a single SID, with the returned status and the type, id and mapping that
// the entry must hold after the call.
struct line_case {
	const char *name;
	answer a;
	NTSTATUS status;
	enum id_type type;
	uint32_t id;
	enum id_mapping mapping;
};

// An answer line is a type letter, a decimal number and a line end. A letter without digits gives
// id 0, and "-" gives an unmapped entry with id 4294967295. The number must fit 32 bits, so
// 4294967296 is refused and not wrapped to 0.
TEST(XgcMapping, SidsToXidsAnswerLines)
{
	const line_case cases[] = {
	        {"user", answer().with_extra("U1000\n"), NT_STATUS_OK, ID_TYPE_UID, 1000, ID_MAPPED},
	        {"group without digits", answer().with_extra("G\n"), NT_STATUS_OK, ID_TYPE_GID, 0, ID_MAPPED},
	        {"both", answer().with_extra("B7\n"), NT_STATUS_OK, ID_TYPE_BOTH, 7, ID_MAPPED},
	        {"unmapped", answer().with_extra("-\n"), NT_STATUS_OK, ID_TYPE_NOT_SPECIFIED, 4294967295u, ID_UNMAPPED},
	        {"number then junk", answer().with_extra("U1000x\n"), NT_STATUS_INTERNAL_ERROR, ID_TYPE_NOT_SPECIFIED,
	         0, ID_UNKNOWN},
	        {"no line end", answer().with_extra("U1000"), NT_STATUS_INTERNAL_ERROR, ID_TYPE_NOT_SPECIFIED, 0,
	         ID_UNKNOWN},
	        {"number of 2^32", answer().with_extra("U4294967296\n"), NT_STATUS_INTERNAL_ERROR,
	         ID_TYPE_NOT_SPECIFIED, 0, ID_UNKNOWN},
	        {"daemon refuses", answer().fail().with_extra("U1\n"), NT_STATUS_INTERNAL_ERROR, ID_TYPE_NOT_SPECIFIED,
	         0, ID_UNKNOWN},
	        {"no answer text", answer(), NT_STATUS_INTERNAL_ERROR, ID_TYPE_NOT_SPECIFIED, 0, ID_UNKNOWN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scenario sc;
		sc.on(NSSGATE_CMD_SIDS_TO_XIDS, c.a);
		standin s(sc);
		ASSERT_TRUE(s.ok());
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct kloop_context *ev = kloop_context_init(mem);
		struct dom_sid sid;
		ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1000", &sid));
		// The entry starts with the very values that the failing rows expect afterwards, so those
		// rows check that a bad answer leaves no partly parsed type or id behind.
		struct id_map ids[1] = {{&sid, {0, ID_TYPE_NOT_SPECIFIED}, ID_UNKNOWN}};
		EXPECT_EQ(NT_STATUS_V(xgc_sids_to_xids(ev, ids, 1)), NT_STATUS_V(c.status));
		EXPECT_EQ(ids[0].xid.type, c.type);
		EXPECT_EQ(ids[0].xid.id, c.id);
		EXPECT_EQ(ids[0].status, c.mapping);
		auto seen = s.of(NSSGATE_CMD_SIDS_TO_XIDS);
		ASSERT_EQ(seen.size(), 1u);
		// The request text is the SID, a line end and a zero byte: 19 + 1 + 1 = 21. The length is
		// given because the string constructor would otherwise stop at the zero.
		EXPECT_EQ(seen[0].extra_text(), std::string("S-1-5-21-1-2-3-1000\n\0", 21));
		EXPECT_TRUE(s.of(0).empty()) << "no handshake on this connection";
		hpool_free(mem);
	}
}

TEST(XgcMapping, SidsToXidsBatchEdges)
{
	scenario sc;
	sc.on(NSSGATE_CMD_SIDS_TO_XIDS, answer().with_extra(std::string("\0", 1)));
	sc.on(NSSGATE_CMD_SIDS_TO_XIDS, answer().with_extra("U1\n"));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	EXPECT_TRUE(NT_STATUS_IS_OK(xgc_sids_to_xids(ev, nullptr, 0)));
	// An empty batch still goes to the daemon, as a request whose extra data is just the
	// terminating zero.
	EXPECT_EQ(s.of(NSSGATE_CMD_SIDS_TO_XIDS)[0].extra, std::vector<uint8_t>(1, 0));
	struct dom_sid sid;
	ASSERT_TRUE(dom_sid_parse("S-1-5-32-544", &sid));
	struct id_map ids[2] = {{&sid, {}, ID_UNKNOWN}, {&sid, {}, ID_UNKNOWN}};
	EXPECT_EQ(NT_STATUS_V(xgc_sids_to_xids(ev, ids, 2)), NT_STATUS_V(NT_STATUS_INTERNAL_ERROR))
	        << "fewer lines than SIDs";
	EXPECT_EQ(ids[0].status, ID_MAPPED) << "entries before the fault keep their values";
	hpool_free(mem);
}

// Each uid or gid is a request of its own, and the answers are used in order per command: 1000 is
// mapped, 1001 refused, 1002 gets text that does not parse, 1003 is mapped. An id that cannot be
// mapped leaves its entry unmapped without failing the batch or stopping the entries after it.
TEST(XgcMapping, XidsToSids)
{
	scenario sc;
	sc.on(NSSGATE_CMD_UID_TO_SID, answer().str(0, "S-1-5-21-1-2-3-1000"));
	sc.on(NSSGATE_CMD_UID_TO_SID, answer().fail());
	sc.on(NSSGATE_CMD_UID_TO_SID, answer().str(0, "not a sid"));
	sc.on(NSSGATE_CMD_UID_TO_SID, answer().str(0, "S-1-5-21-1-2-3-1003"));
	sc.on(NSSGATE_CMD_GID_TO_SID, answer().str(0, "S-1-5-21-1-2-3-513"));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	// In this direction an empty batch sends nothing, in contrast to xgc_sids_to_xids.
	EXPECT_TRUE(NT_STATUS_IS_OK(xgc_xids_to_sids(ev, nullptr, 0)));
	EXPECT_TRUE(s.requests(true).empty());

	auto *ids = hpool_zero_array(mem, struct id_map, 7);
	const struct unixid xids[7] = {{1000, ID_TYPE_UID}, {1001, ID_TYPE_UID},        {1, ID_TYPE_BOTH},
	                               {1002, ID_TYPE_UID}, {2, ID_TYPE_NOT_SPECIFIED}, {1003, ID_TYPE_UID},
	                               {513, ID_TYPE_GID}};
	for (int i = 0; i < 7; i++)
		ids[i].xid = xids[i];
	ASSERT_TRUE(NT_STATUS_IS_OK(xgc_xids_to_sids(ev, ids, 7)));
	const enum id_mapping want[7] = {ID_MAPPED,   ID_UNMAPPED, ID_UNMAPPED, ID_UNMAPPED,
	                                 ID_UNMAPPED, ID_MAPPED,   ID_MAPPED};
	for (int i = 0; i < 7; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(ids[i].status, want[i]);
		EXPECT_EQ(ids[i].sid != nullptr, want[i] == ID_MAPPED);
	}
	// In S-1-5-21-1-2-3-513 the sub-authorities are 21, 1, 2, 3 and 513, which puts the last at
	// index 4.
	EXPECT_EQ(ids[6].sid->sub_auths[4], 513u);
	EXPECT_EQ(hpool_parent(ids[0].sid), ids) << "the SIDs live under the array";
	auto uid_requests = s.of(NSSGATE_CMD_UID_TO_SID);
	ASSERT_EQ(uid_requests.size(), 4u) << "ids of other types are not sent";
	EXPECT_EQ(uid_requests[0].u32(0), 1000u);
	EXPECT_EQ(uid_requests[0].conn, uid_requests[3].conn) << "one connection for the batch";
	hpool_free(mem);
}

// A lost connection differs from an id the daemon refuses: the call as a whole fails, the entry
// answered before the break keeps its SID mapping, and the entries from the break onwards become
// unmapped.
TEST(XgcMapping, ConnectionBrokenMidBatch)
{
	scenario sc;
	answer hangup;
	hangup.action = "close";
	sc.on(NSSGATE_CMD_UID_TO_SID, answer().str(0, "S-1-5-21-1-2-3-1000"));
	sc.on(NSSGATE_CMD_UID_TO_SID, hangup);
	standin s(sc);
	ASSERT_TRUE(s.ok());
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	auto *ids = hpool_zero_array(mem, struct id_map, 4);
	for (uint32_t i = 0; i < 4; i++) {
		ids[i].xid = {1000 + i, ID_TYPE_UID};
		// Starting from ID_MAPPED shows that the call itself writes ID_UNMAPPED into the entries
		// it did not get to.
		ids[i].status = ID_MAPPED;
	}
	NTSTATUS st = xgc_xids_to_sids(ev, ids, 4);
	EXPECT_FALSE(NT_STATUS_IS_OK(st)) << "a broken connection is not success";
	EXPECT_EQ(ids[0].status, ID_MAPPED);
	for (int i = 1; i < 4; i++) {
		EXPECT_EQ(ids[i].status, ID_UNMAPPED);
		EXPECT_EQ(ids[i].sid, nullptr);
	}
	hpool_free(mem);
}

// A daemon that falls silent, at once or part way through its answer: both
// mapping calls end as the synchronous transport would (61 waits).
TEST(XgcMapping, ASilentOrHalfAnsweringDaemonIsATimeOut)
{
	// partial is the number of answer bytes sent before the silence. Two bytes end inside the
	// four-byte length word; 100 bytes give the length but fall short of the 3496-byte record.
	struct row {
		const char *name;
		const char *action;
		int partial;
	};
	const row rows[] = {{"silent", "silent", 0}, {"two bytes", "", 2}, {"part of the record", "", 100}};
	for (const row &r : rows) {
		for (bool sids : {true, false}) {
			SCOPED_TRACE(std::string(r.name) + (sids ? " sids_to_xids" : " xids_to_sids"));
			answer a = answer().with_extra("U1000\n");
			a.action = r.action;
			a.partial = r.partial;
			scenario sc;
			sc.on(NSSGATE_CMD_SIDS_TO_XIDS, a).on(NSSGATE_CMD_UID_TO_SID, a);
			standin s(sc);
			ASSERT_TRUE(s.ok());
			// The wait is shared by the whole process. At 5 ms, 61 waits take 305 ms; at the 5000
			// ms put back after the call they would take more than five minutes.
			korvi::xgc::detail::set_wait_ms(5);
			HPOOL_CTX *mem = hpool_new(nullptr);
			struct kloop_context *ev = kloop_context_init(mem);
			auto *ids = hpool_zero_array(mem, struct id_map, 1);
			struct dom_sid sid;
			ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1000", &sid));
			ids[0].sid = &sid;
			ids[0].xid = {1000, ID_TYPE_UID};
			auto t0 = std::chrono::steady_clock::now();
			NTSTATUS st = sids ? xgc_sids_to_xids(ev, ids, 1) : xgc_xids_to_sids(ev, ids, 1);
			auto took = std::chrono::steady_clock::now() - t0;
			korvi::xgc::detail::set_wait_ms(5000);
			EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_IO_TIMEOUT)) << nt_errstr(st);
			// The lower bound of 305 ms shows that the call did not give up early. The upper one
			// leaves room for a slow machine, yet is shorter than a single wait of 5000 ms.
			EXPECT_GE(took, std::chrono::milliseconds(61 * 5));
			EXPECT_LT(took, std::chrono::seconds(3));
			hpool_free(mem);
		}
	}
}

TEST(XgcMapping, PipeSocketChecks)
{
	{
		standin s{scenario{}};
		ASSERT_TRUE(s.ok());
		int fd = nssgated_pipe_sock();
		ASSERT_GE(fd, 0);
		close(fd);
		// The same directory was accepted a moment ago, so its mode alone makes the difference.
		// One that everybody may write to is treated as if no socket were there, hence ENOENT.
		ASSERT_EQ(chmod(s.sockdir().c_str(), 0777), 0);
		errno = 0;
		EXPECT_EQ(nssgated_pipe_sock(), -1);
		EXPECT_EQ(errno, ENOENT);
	}
	{
		scenario sc;
		sc.listen_uid = 65534;
		standin s(sc);
		ASSERT_TRUE(s.ok());
		EXPECT_EQ(nssgated_pipe_sock(), -1) << "a listener that is not root";
	}
	korvi::test::temp_dir holder("xgc-long");
	// A Unix socket address on Linux has 108 bytes for the path, so a component of 110 is too long
	// wherever the temporary directory lies. The directory is really created, so that a missing
	// path cannot be the cause.
	std::string dir = holder.path() + "/" + std::string(110, 'd');
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	korvi::xgc::detail::set_socket_dir(dir.c_str());
	errno = 0;
	EXPECT_EQ(nssgated_pipe_sock(), -1);
	EXPECT_EQ(errno, ENAMETOOLONG) << "refused, not truncated";
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	// Even an empty batch needs a connection in this direction, so the refused path surfaces as an
	// error.
	EXPECT_FALSE(NT_STATUS_IS_OK(xgc_sids_to_xids(ev, nullptr, 0)));
	hpool_free(mem);
	// The directory setting outlives the test, while holder removes its directory at the end, so
	// later tests must not inherit it.
	korvi::xgc::detail::set_socket_dir(nullptr);
}

} // namespace
