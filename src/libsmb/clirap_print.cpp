// RAP print queues and jobs: the job listing and deletion of the
// connection's print share, and the queue enumeration and query.
#include "libsmb/clirap_internal.h"

#include <korvi/debug.h>
#include <korvi/libsmb.h>
#include <korvi/platform_time.h>
#include <korvi/smbXcli_base.h>

#include <cstdint>
#include <cstring>

#include "hpool/hpool_internal.h"
#include "os/wrap.h"

using namespace korvi::rap;

namespace {

constexpr const char *PRINTJOB_AUX_DESC = "WB21BB16B10zWWzDDz";

// The job listing's pointer rule. *room is the most bytes the string may
// span: the rest of the data for a string inside it.
const char *job_string(unsigned int datap, unsigned int converter, const char *data, size_t n, size_t *room)
{
	*room = SIZE_MAX;
	if (datap == 0)
		return "";
	uint32_t ofs = korvi::wrap_sub(uint32_t(datap), uint32_t(converter));
	if (data != nullptr && ofs < n) {
		*room = n - ofs;
		return data + ofs;
	}
	DEBUG(1, ("bad char ptr: datap=%u, converter=%u rdrcnt=%zu>", datap, converter, n));
	return "<ERROR>";
}

void copy_job_text(char (&dst)[256], unsigned int datap, unsigned int converter, const rap_reply &r)
{
	size_t room = 0;
	const char *s = job_string(datap, converter, r.data, r.ndata, &room);
	size_t n = strnlen(s, room < sizeof(dst) - 1 ? room : sizeof(dst) - 1);
	memcpy(dst, s, n);
	dst[n] = '\0';
}

struct plain_queue_fn {
	void (*fn)(struct rap_print_job *);
};

void call_plain(struct rap_print_job *job, void *state)
{
	static_cast<plain_queue_fn *>(state)->fn(job);
}

int print_queue(struct cli_state *cli, const char *label, void (*fn)(struct rap_print_job *, void *), void *state)
{
	char param[1024];
	memset(param, 0, sizeof(param));
	char *p = rap_build_header(param, 76, "zWrLeh", "WWzWWDDzz");
	const char *share = cli->share != nullptr ? cli->share : "";
	// Room for the level, the receive size and the closing empty string.
	p = rap_put_string(p, share, size_t(param + sizeof(param) - p) - 5);
	put16(p, 2);
	put16(p + 2, 1000);
	p += 4;
	*p++ = '\0';
	DEBUG(4, ("doing %s for %s\n", label, share));
	rap_reply r;
	if (!rap_call(cli, param, p, 1024, nullptr, 0, 0xFFFF, r))
		return -1;
	int zone = cli->conn != nullptr ? smb1cli_conn_server_time_zone(cli->conn) : 0;
	return rap_walk_print_jobs(r, zone, fn, state);
}

// The fields of a job record of the queue calls; strings of the record's
// own frame.
struct queue_job {
	uint16_t id = 0, pos = 0, status = 0;
	uint32_t submitted = 0, size = 0;
	char user[21], notify[16], type[10];
	char *params = nullptr, *status_text = nullptr, *comment = nullptr;

	void read(rap_cursor &c, HPOOL_CTX *frame, uint16_t converter)
	{
		id = c.word();
		c.fixed(user, 21, sizeof(user));
		c.skip(1);
		c.fixed(notify, 16, sizeof(notify));
		c.fixed(type, 10, sizeof(type));
		params = c.pointer(frame, converter);
		pos = c.word();
		status = c.word();
		status_text = c.pointer(frame, converter);
		submitted = c.dword();
		size = c.dword();
		comment = c.pointer(frame, converter);
	}
	void deliver(rap_printjob_fn jfn) const
	{
		if (jfn != nullptr && params != nullptr && status_text != nullptr && comment != nullptr)
			jfn(id, user, notify, type, params, pos, status, status_text, submitted, size, comment);
	}
};

} // namespace

namespace korvi::rap {

int rap_walk_print_jobs(const rap_reply &r, int zone_offset, void (*fn)(struct rap_print_job *, void *), void *state)
{
	if (r.status() != 0)
		return -1;
	uint16_t converter = r.pword(2), count = r.pword(4);
	struct rap_print_job job;
	int walked = 0;
	for (size_t at = 0; walked < count && r.data != nullptr && r.ndata >= 28 && at <= r.ndata - 28; at += 28) {
		const char *rec = r.data + at;
		memset(&job, 0, sizeof(job));
		job.id = le16(rec);
		job.priority = le16(rec + 2);
		copy_job_text(job.user, le16(rec + 4), converter, r);
		job.t = make_unix_date3(rec + 12, zone_offset);
		rap_getdword(rec + 16, r.dend(), &job.size);
		copy_job_text(job.name, le16(rec + 24), converter, r);
		if (fn != nullptr)
			fn(&job, state);
		walked++;
	}
	return walked;
}

bool rap_walk_print_queues(const rap_reply &r, bool single, rap_printq_fn qfn, rap_printjob_fn jfn)
{
	uint16_t converter = r.pword(2), count = r.pword(4);
	// cli_NetPrintQGetInfo: the word is the total of data bytes available.
	size_t avail = count;
	unsigned queues = single ? 1 : count;
	rap_cursor c(r.data, r.ndata);
	// Jobs wholly past the data end all read alike (a count alone bounds
	// their walk): the first one is read and kept for the others.
	HPOOL_CTX *tail_frame = nullptr;
	queue_job tail;
	// Strings go missing only when memory runs out; the walk goes on
	// without the records that lack them.
	bool complete = true, stop = false;
	for (unsigned i = 0; i < queues && c.inside() && !stop; i++) {
		HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
		if (frame == nullptr) {
			complete = false;
			break;
		}
		char name[13];
		c.fixed(name, 13, sizeof(name));
		c.skip(1);
		uint16_t priority = c.word(), start = c.word(), until = c.word();
		char *sep = c.pointer(frame, converter);
		char *proc = c.pointer(frame, converter);
		char *dest = c.pointer(frame, converter);
		char *params = c.pointer(frame, converter);
		char *comment = c.pointer(frame, converter);
		uint16_t status = c.word(), jobs = c.word();
		bool strings =
		        sep != nullptr && proc != nullptr && dest != nullptr && params != nullptr && comment != nullptr;
		if (strings && qfn != nullptr)
			qfn(name, priority, start, until, sep, proc, dest, params, comment, status, jobs);
		hpool_free(frame);
		complete = complete && strings;
		for (unsigned j = 0; j < jobs; j++) {
			if (single && !(c.at < avail && c.inside()))
				break;
			if (!c.inside() && tail_frame != nullptr) {
				tail.deliver(jfn);
				continue;
			}
			frame = korvi::hpool::try_stackframe(__location__);
			if (frame == nullptr) {
				complete = false;
				stop = true;
				break;
			}
			bool past_end = !c.inside();
			queue_job job;
			job.read(c, frame, converter);
			job.deliver(jfn);
			bool whole = job.params != nullptr && job.status_text != nullptr && job.comment != nullptr;
			complete = complete && whole;
			if (past_end && whole) {
				tail = job;
				tail_frame = frame;
				continue;
			}
			hpool_free(frame);
			// Every later job reads the same nothing past the end and
			// lacks the same strings, so none would be delivered: a
			// count alone must not make the walk convert them again.
			if (past_end)
				break;
		}
	}
	if (tail_frame != nullptr)
		hpool_free(tail_frame);
	return complete;
}

} // namespace korvi::rap

const char *fix_char_ptr(unsigned int datap, unsigned int converter, char *rdata, int rdrcnt) noexcept
{
	size_t room = 0;
	return job_string(datap, converter, rdata, rdrcnt > 0 ? size_t(rdrcnt) : 0, &room);
}

int cli_print_queue(struct cli_state *cli, void (*fn)(struct rap_print_job *)) noexcept
{
	if (cli == nullptr)
		return -1;
	plain_queue_fn holder{fn};
	return print_queue(cli, "cli_print_queue", fn != nullptr ? call_plain : nullptr, &holder);
}

int cli_print_queue_state(struct cli_state *cli, void (*fn)(struct rap_print_job *, void *), void *state) noexcept
{
	if (cli == nullptr)
		return -1;
	return print_queue(cli, "cli_print_queue_state", fn, state);
}

int cli_printjob_del(struct cli_state *cli, uint16_t job) noexcept
{
	if (cli == nullptr)
		return -1;
	char param[1024];
	memset(param, 0, sizeof(param));
	char *p = rap_build_header(param, 81, "W", "");
	put16(p, job);
	p += 2;
	rap_reply r;
	if (!rap_call(cli, param, p, 1024, nullptr, 0, 0xFFFF, r))
		return -1;
	return r.status();
}

namespace {

int print_queues(struct cli_state *cli, char *param, char *p, const char *pend, bool single, const char *name,
                 rap_printq_fn qfn, rap_printjob_fn jfn)
{
	put16(p, 2);
	put16(p + 2, 0xFFE0);
	p += 4;
	size_t room = size_t(pend - p);
	p = rap_put_string(p, PRINTJOB_AUX_DESC, room < 256 ? room : 256);
	rap_reply r;
	bool sent = rap_call(cli, param, p, 1024, nullptr, 0, 0xFFFF, r);
	int res = -1;
	if (rap_list_begin(cli, sent, r, true, {name, nullptr, name, name}, &res))
		rap_walk_print_queues(r, single, qfn, jfn);
	return res;
}

} // namespace

int cli_NetPrintQEnum(struct cli_state *cli, rap_printq_fn qfn, rap_printjob_fn jfn) noexcept
{
	if (cli == nullptr)
		return -1;
	char param[2 + 6 + 15 + 4 + 19];
	char *p = rap_build_header(param, 69, "WrLeh", "B13BWWWzzzzzWN");
	return print_queues(cli, param, p, param + sizeof(param), false, "NetPrintQEnum", qfn, jfn);
}

int cli_NetPrintQGetInfo(struct cli_state *cli, const char *printer, rap_printq_fn qfn, rap_printjob_fn jfn) noexcept
{
	if (cli == nullptr)
		return -1;
	char param[2 + 6 + 15 + 13 + 4 + 19];
	char *p = rap_build_header(param, 70, "zWrLh", "B13BWWWzzzzzWN");
	p = rap_put_string(p, printer, 12);
	return print_queues(cli, param, p, param + sizeof(param), true, "NetPrintQGetInfo", qfn, jfn);
}
