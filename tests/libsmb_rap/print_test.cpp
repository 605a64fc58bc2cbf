// RAP print calls: the job listing of the connection's share, job deletion
// and the queue enumeration and query against the scripted LANMAN peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvi/cli_rap.h>
#include <korvi/libsmb.h>

#include "common/alloc_fail.h"
#include "common/log_capture.h"
#include "hpool/hpool_internal.h"
#include "libsmb_rap/rap_fixture.h"

using namespace korvi::libsmb::test;
using namespace korvi::rap;

namespace {

bytes job_rec(uint16_t id, uint16_t prio, uint32_t user, uint32_t when, uint32_t size, uint32_t doc)
{
	bytes r(28, 0);
	put16(r, 0, id);
	put16(r, 2, prio);
	put32(r, 4, user);
	put32(r, 12, when);
	put32(r, 16, size);
	put32(r, 20, 0xDEAD); // comment pointer, never read
	put32(r, 24, doc);
	return r;
}

struct job_seen {
	uint16_t id, priority;
	uint32_t size;
	std::string user, name;
	time_t t;
};

std::vector<job_seen> *plain_sink;

void collect_job(struct rap_print_job *j, void *state)
{
	static_cast<std::vector<job_seen> *>(state)->push_back({j->id, j->priority, j->size, j->user, j->name, j->t});
}

void collect_plain(struct rap_print_job *j)
{
	collect_job(j, plain_sink);
}

} // namespace

TEST(PrintJobs, ListingRequestPointersAndTimes)
{
	const uint16_t conv = 0x0100;
	bytes data;
	// Two whole records and a third cut short; the count says four.
	add(data, job_rec(7, 1, conv, 1000, 512, conv - 1)); // user at offset 0, document below the converter
	add(data, job_rec(8, 2, 0, 0, 9, conv + 28 + 8));    // no user pointer, no time
	add(data, job_rec(9, 3, 0, 0xFFFFFFFF, 1, 0));
	data.resize(data.size() - 1);
	// The document name sits in the second record's unread fields.
	memcpy(data.data() + 28 + 8, "doc", 4);
	bytes full = data;
	rap_fixture f({{rparams(0, conv, 4), full}, {rparams(0, conv, 4), full}, {rparams(2151, 0, 0), {}}});
	f.h.cli->share = hpool_strdup(f.h.cli, "LASER");
	f.h.cli->conn->smb1.server.time_zone = 3600;

	korvi::test::LogCapture log;
	std::vector<job_seen> got;
	EXPECT_EQ(cli_print_queue_state(f.h.cli, collect_job, &got), 2);
	EXPECT_TRUE(log.has("doing cli_print_queue_state for LASER"));
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].id, 7);
	EXPECT_EQ(got[0].priority, 1);
	EXPECT_EQ(got[0].size, 512u);
	// The string at offset 0 is the record's own bytes up to their first NUL.
	EXPECT_EQ(got[0].user, "\x07");
	EXPECT_EQ(got[0].name, "<ERROR>");
	EXPECT_EQ(got[0].t, 1000 + 3600);
	EXPECT_EQ(got[1].user, "");
	EXPECT_EQ(got[1].name, "doc");
	EXPECT_EQ(got[1].t, 0) << "a null time is not shifted by the zone";

	std::vector<job_seen> plain;
	plain_sink = &plain;
	EXPECT_EQ(cli_print_queue(f.h.cli, collect_plain), 2);
	EXPECT_EQ(plain.size(), 2u);
	// The message has no line end of its own: it shows once the next one is out.
	EXPECT_TRUE(log.has("bad char ptr: datap=255, converter=256 rdrcnt=" + std::to_string(full.size()) + ">"));
	EXPECT_EQ(cli_print_queue(f.h.cli, collect_plain), -1) << "non-zero status";

	ASSERT_EQ(f.seen.size(), 3u);
	bytes want = header(76, "zWrLeh", "WWzWWDDzz");
	add(want, {'L', 'A', 'S', 'E', 'R', 0, 2, 0, 0xE8, 0x03, 0});
	EXPECT_EQ(f.seen[0].param, want);
	EXPECT_EQ(f.seen[0].max_param, 1024);
	EXPECT_EQ(f.seen[0].max_data, 0xFFFF);
}

TEST(PrintJobs, ListingDirectWalk)
{
	// A 0xFFFFFFFF submit time stays the null time; short parameter blocks.
	bytes data = job_rec(1, 0, 0, 0xFFFFFFFF, 0, 0);
	bytes p = rparams(0, 0, 1);
	std::vector<job_seen> got;
	rap_reply r(reinterpret_cast<const char *>(p.data()), 6, reinterpret_cast<const char *>(data.data()), 28);
	EXPECT_EQ(rap_walk_print_jobs(r, -7200, collect_job, &got), 1);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].t, time_t(-1));
	rap_reply none(reinterpret_cast<const char *>(p.data()), 4, reinterpret_cast<const char *>(data.data()), 28);
	EXPECT_EQ(rap_walk_print_jobs(none, 0, collect_job, &got), 0) << "no count word: nothing walked";
	rap_reply bad(reinterpret_cast<const char *>(p.data()), 1, nullptr, 0);
	EXPECT_EQ(rap_walk_print_jobs(bad, 0, collect_job, &got), -1);

	char d[4] = {'a', 'b', 'c', 'd'};
	EXPECT_STREQ(fix_char_ptr(0, 5, d, 4), "");
	EXPECT_EQ(fix_char_ptr(8, 5, d, 4), d + 3);
	EXPECT_STREQ(fix_char_ptr(9, 5, d, 4), "<ERROR>");
	EXPECT_STREQ(fix_char_ptr(4, 5, d, 4), "<ERROR>");
	EXPECT_STREQ(fix_char_ptr(5, 5, d, -1), "<ERROR>");
}

TEST(PrintJobs, Delete)
{
	rap_fixture f({{rparams(2151, 0, 0), {}}, {bytes{1}, {}}});
	EXPECT_EQ(cli_printjob_del(f.h.cli, 0x1234), 2151);
	EXPECT_EQ(cli_printjob_del(f.h.cli, 1), -1) << "no status word";
	bytes want = header(81, "W", "");
	add(want, {0x34, 0x12});
	EXPECT_EQ(f.seen[0].param, want);
	EXPECT_EQ(f.seen[0].max_data, 0xFFFF);
}

namespace {

struct queue_seen {
	std::string name, sep, proc, dest, params, comment;
	uint16_t priority, start, until, status, jobs;
};
struct qjob_seen {
	uint16_t id, pos, status;
	std::string user, notify, type, params, status_text, comment;
	uint32_t when, size;
};
std::vector<queue_seen> queues;
std::vector<qjob_seen> qjobs;

void on_queue(const char *name, uint16_t prio, uint16_t start, uint16_t until, const char *sep, const char *proc,
              const char *dest, const char *params, const char *comment, uint16_t status, uint16_t jobs)
{
	queues.push_back({name, sep, proc, dest, params, comment, prio, start, until, status, jobs});
}

void on_job(uint16_t id, const char *user, const char *notify, const char *type, const char *params, uint16_t pos,
            uint16_t status, const char *status_text, uint32_t when, uint32_t size, const char *comment)
{
	qjobs.push_back({id, pos, status, user, notify, type, params, status_text, comment, when, size});
}

bytes queue_rec(const std::string &name, uint16_t prio, uint32_t str, uint16_t status, uint16_t jobs)
{
	bytes r = fixed(name, 14);
	bytes t(30, 0);
	put16(t, 0, prio);
	put16(t, 2, 60);
	put16(t, 4, 120);
	for (int i = 0; i < 5; i++)
		put32(t, 6 + 4 * i, str);
	put16(t, 26, status);
	put16(t, 28, jobs);
	add(r, t);
	return r;
}

bytes qjob_rec(uint16_t id, const std::string &user, uint32_t str, uint32_t size)
{
	bytes r(2, 0);
	put16(r, 0, id);
	add(r, fixed(user, 22));
	add(r, fixed("NOTE", 16));
	add(r, fixed("RAW", 10));
	bytes t(24, 0);
	put32(t, 0, str);
	put16(t, 4, 1);
	put16(t, 6, 2);
	put32(t, 8, str);
	put32(t, 12, 777);
	put32(t, 16, size);
	put32(t, 20, str);
	add(r, t);
	return r;
}

void reset_seen()
{
	queues.clear();
	qjobs.clear();
}

} // namespace

TEST(PrintQueues, EnumWalksQueuesAndJobsPastTheData)
{
	const uint16_t conv = 0x10;
	bytes data;
	// Queue 1 with two jobs; queue 2 announces three jobs and the data ends
	// with its record. Every pointer names the first job's notify field.
	const uint32_t str = conv + 44 + 24;
	add(data, queue_rec("LP1", 5, str, 0, 2));
	add(data, qjob_rec(11, "alice", str, 100));
	add(data, qjob_rec(12, "bob", str, 200));
	add(data, queue_rec("ABCDEFGHIJKLM", 6, str, 3, 3)); // 13 characters, no NUL
	rap_fixture f({{rparams(234, conv, 2), data}, {rparams(0, conv, 9), {}}, {bytes{0}, data}});
	reset_seen();
	EXPECT_EQ(cli_NetPrintQEnum(f.h.cli, on_queue, on_job), 234);
	EXPECT_EQ(f.h.cli->rap_error, 234);
	ASSERT_EQ(queues.size(), 2u);
	EXPECT_EQ(queues[0].name, "LP1");
	EXPECT_EQ(queues[0].priority, 5);
	EXPECT_EQ(queues[0].start, 60);
	EXPECT_EQ(queues[0].until, 120);
	EXPECT_EQ(queues[0].comment, "NOTE");
	EXPECT_EQ(queues[0].jobs, 2);
	EXPECT_EQ(queues[1].name, "ABCDEFGHIJKL") << "a 13-byte field without NUL keeps 12 characters";
	EXPECT_EQ(queues[1].status, 3);
	ASSERT_EQ(qjobs.size(), 5u);
	EXPECT_EQ(qjobs[0].id, 11);
	EXPECT_EQ(qjobs[0].user, "alice");
	EXPECT_EQ(qjobs[0].notify, "NOTE");
	EXPECT_EQ(qjobs[0].type, "RAW");
	EXPECT_EQ(qjobs[0].status_text, "NOTE");
	EXPECT_EQ(qjobs[0].pos, 1);
	EXPECT_EQ(qjobs[0].status, 2);
	EXPECT_EQ(qjobs[0].when, 777u);
	EXPECT_EQ(qjobs[1].size, 200u);
	for (size_t i = 2; i < 5; i++) {
		// Past the data: numbers zero, texts empty, pointers at offset 0.
		EXPECT_EQ(qjobs[i].id, 0);
		EXPECT_EQ(qjobs[i].size, 0u);
		EXPECT_EQ(qjobs[i].user, "");
		EXPECT_EQ(qjobs[i].params, "LP1");
		EXPECT_EQ(qjobs[i].comment, "LP1");
	}

	reset_seen();
	EXPECT_EQ(cli_NetPrintQEnum(f.h.cli, on_queue, on_job), 0) << "no data: the status";
	EXPECT_EQ(cli_NetPrintQEnum(f.h.cli, on_queue, on_job), -1) << "no status word";
	EXPECT_EQ(f.h.cli->rap_error, -1);
	EXPECT_TRUE(queues.empty());

	bytes want = header(69, "WrLeh", "B13BWWWzzzzzWN");
	add(want, {2, 0, 0xE0, 0xFF});
	const char *aux = "WB21BB16B10zWWzDDz";
	want.insert(want.end(), aux, aux + strlen(aux) + 1);
	EXPECT_EQ(want.size(), 46u);
	EXPECT_EQ(f.seen[0].param, want);
	EXPECT_EQ(f.seen[0].max_param, 1024);
	EXPECT_EQ(f.seen[0].max_data, 0xFFFF);
}

TEST(PrintQueues, GetInfoStopsAtTheBytesAvailable)
{
	const uint16_t conv = 0;
	const uint32_t str = 44 + 74 * 3;
	bytes data;
	add(data, queue_rec("LP2", 1, str, 0, 3));
	for (uint16_t id = 1; id <= 3; id++)
		add(data, qjob_rec(id, "u", str, id));
	add(data, {'s', 0});
	// The total available covers the queue and one job and a half.
	rap_fixture f({{rparams(0, conv, 44 + 74 + 30), data}, {rparams(5, 0, 0), data}});
	reset_seen();
	EXPECT_EQ(cli_NetPrintQGetInfo(f.h.cli, "ABCDEFGHIJK", on_queue, on_job), 0);
	ASSERT_EQ(queues.size(), 1u);
	EXPECT_EQ(queues[0].jobs, 3);
	ASSERT_EQ(qjobs.size(), 2u) << "the second job starts below the total";
	EXPECT_EQ(qjobs[1].id, 2);
	korvi::test::LogCapture log;
	EXPECT_EQ(cli_NetPrintQGetInfo(f.h.cli, "ABCDEFGHIJKL", on_queue, on_job), 5);
	EXPECT_TRUE(log.has("NetPrintQGetInfo gave error 5"));
	EXPECT_TRUE(log.has("NetPrintQGetInfo res=5"));
	EXPECT_EQ(queues.size(), 1u);

	const char *aux = "WB21BB16B10zWWzDDz";
	bytes want = header(70, "zWrLh", "B13BWWWzzzzzWN");
	add(want, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 0, 2, 0, 0xE0, 0xFF});
	want.insert(want.end(), aux, aux + strlen(aux) + 1);
	EXPECT_EQ(f.seen[0].param, want);
	bytes empty = header(70, "zWrLh", "B13BWWWzzzzzWN");
	add(empty, {0, 2, 0, 0xE0, 0xFF});
	empty.insert(empty.end(), aux, aux + strlen(aux) + 1);
	EXPECT_EQ(f.seen[1].param, empty) << "12 characters do not fit with the NUL";
}

TEST(PrintQueues, AllocationFailures)
{
	const uint32_t str = 44 + 74;
	bytes data;
	add(data, queue_rec("LP1", 5, str, 0, 4)); // one job inside, three past the end
	add(data, qjob_rec(11, "alice", str, 100));
	add(data, {'x', 0});
	bytes p = rparams(0, 0, 1);
	rap_reply r(reinterpret_cast<const char *>(p.data()), unsigned(p.size()),
	            reinterpret_cast<const char *>(data.data()), unsigned(data.size()));
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        reset_seen();
		        bool complete = rap_walk_print_queues(r, false, on_queue, on_job);
		        EXPECT_LE(qjobs.size(), 4u);
		        return complete && queues.size() == 1 && qjobs.size() == 4;
	        },
	        nullptr, {.success_after_failure_ok = true});
}

TEST(PrintQueues, JobsPastTheEndWithoutTheirStringsAreReadOnce)
{
	// The queue claims 65535 jobs and the data holds none. A job past the end
	// finds its strings at offset 0, the queue's name, which does not
	// convert: no job can be delivered, and the claimed count alone must not
	// make the walk read (and allocate for) each of them.
	bytes data;
	add(data, queue_rec("\xd0\xd0\xd0\xd0", 1, 0, 0, 0xFFFF));
	bytes p = rparams(0, 0, 1);
	rap_reply r(reinterpret_cast<const char *>(p.data()), unsigned(p.size()),
	            reinterpret_cast<const char *>(data.data()), unsigned(data.size()));
	const long armed = 1L << 40; // counts allocations, never reached
	reset_seen();
	korvi::hpool::test_fail_nth(armed);
	bool complete = rap_walk_print_queues(r, false, on_queue, on_job);
	long made = armed - korvi::hpool::fail_countdown.load();
	korvi::hpool::test_fail_nth(0);
	EXPECT_FALSE(complete);
	EXPECT_TRUE(queues.empty());
	EXPECT_TRUE(qjobs.empty());
	EXPECT_LT(made, 100) << "allocations for one queue record and 65535 claimed jobs";
}
