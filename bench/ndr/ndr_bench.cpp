// Generated marshalling against the floor of what the same work can cost:
// (a) a 16 MiB conformant byte array pushed and pulled, against memcpy of
// 16 MiB (throughput at least 0.6x and 0.7x); (b) 100,000 records {uint32,
// unique UTF-16 string of 16 characters, GUID} pulled, against a minimal
// hand-written decoder of the same bytes (bounds checks and UTF-16 to UTF-8
// only; time at most 1.5x); (c) replies whose records point at their parts
// with relative pointers (spooler job entries level 1, five texts shared by
// all entries; a PAC's buffers), 10,000 and 100,000 records pulled against
// the same number of records pulled as replies of 1,000: the time per
// record of the large reply at most 1.5x that of the small one. Both sides
// of (c) are ours: it bounds how the cost per record grows with the reply,
// not our speed against a baseline, and its table lines say so. (d) A
// record of 100,000 items printed to a string against prints of 1,000: the
// time per item at most 1.5x, ours against ours as (c).
#include "bench/common/pair.h"
#include "tests/ndr/relative_records.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_security.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_ndrgen_test.h"
#include "ndr/typed_fn.h"

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;

constexpr size_t kBlob = 16u << 20;
constexpr uint32_t kRecords = 100000;

std::vector<uint8_t> &blob_bytes()
{
	static std::vector<uint8_t> v = [] {
		std::vector<uint8_t> b(kBlob);
		for (size_t i = 0; i < kBlob; i++) {
			b[i] = (uint8_t)(i * 131);
		}
		return b;
	}();
	return v;
}

std::vector<uint8_t> pushed_blob()
{
	struct test_blob b = {(uint32_t)kBlob, blob_bytes().data()};
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	std::vector<uint8_t> out;
	if (ndr_push_test_blob(ndr, NDR_SCALARS | NDR_BUFFERS, &b) == NDR_ERR_SUCCESS)
		out.assign(ndr->data, ndr->data + ndr->offset);
	hpool_free(mem);
	return out;
}

// The array is the last kBlob bytes of the wire, after its size.
std::string check_blob_wire(const std::vector<uint8_t> &wire)
{
	if (wire.size() < kBlob + 4)
		return "push failed";
	uint32_t size;
	memcpy(&size, wire.data(), 4);
	if (size != kBlob)
		return "size on the wire";
	return memcmp(wire.data() + wire.size() - kBlob, blob_bytes().data(), kBlob) == 0 ? "" : "array bytes";
}

struct blob_state {
	std::vector<uint8_t> dst = std::vector<uint8_t>(kBlob);
	std::vector<uint8_t> wire;
};

pair_case blob_case(bool push)
{
	auto s = std::make_shared<blob_state>();
	if (!push)
		s->wire = pushed_blob();
	pair_case c;
	c.kind = ratio_kind::throughput;
	// Measured at 0.8x (push: the buffer grows, then one copy) and 1.0x
	// (pull: one copy) of memcpy; half as fast fails either.
	c.target = push ? 0.6 : 0.7;
	c.bytes = kBlob;
	c.keep = s;
	c.base = batch("memcpy", [s] {
		memcpy(s->dst.data(), blob_bytes().data(), kBlob);
		benchmark::DoNotOptimize(s->dst.data());
		benchmark::ClobberMemory();
	});
	if (push) {
		c.check = [] { return check_blob_wire(pushed_blob()); };
		c.ours = batch("ndr_push", [] {
			struct test_blob b = {(uint32_t)kBlob, blob_bytes().data()};
			HPOOL_CTX *mem = hpool_new(nullptr);
			struct ndr_push *ndr = ndr_push_init_ctx(mem);
			if (ndr_push_test_blob(ndr, NDR_SCALARS | NDR_BUFFERS, &b) != NDR_ERR_SUCCESS)
				abort();
			benchmark::DoNotOptimize(ndr->data);
			hpool_free(mem);
		});
		return c;
	}
	c.check = [s] {
		std::string e = check_blob_wire(s->wire);
		if (!e.empty())
			return e;
		DATA_BLOB blob = data_blob_const(s->wire.data(), s->wire.size());
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
		struct test_blob r;
		if (ndr_pull_test_blob(ndr, NDR_SCALARS | NDR_BUFFERS, &r) != NDR_ERR_SUCCESS)
			e = "pull failed";
		else if (r.length != kBlob || memcmp(r.data, blob_bytes().data(), kBlob) != 0)
			e = "pulled bytes";
		hpool_free(mem);
		return e;
	};
	c.ours = batch("ndr_pull", [s] {
		DATA_BLOB blob = data_blob_const(s->wire.data(), s->wire.size());
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
		struct test_blob r;
		if (ndr_pull_test_blob(ndr, NDR_SCALARS | NDR_BUFFERS, &r) != NDR_ERR_SUCCESS)
			abort();
		benchmark::DoNotOptimize(r.data);
		hpool_free(mem);
	});
	return c;
}

std::vector<uint8_t> pushed_records()
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	std::vector<struct test_entry> entries(kRecords);
	std::vector<std::string> names(kRecords);
	for (uint32_t i = 0; i < kRecords; i++) {
		char buf[32];
		snprintf(buf, sizeof(buf), "user%012u", i);
		names[i] = buf; // 16 characters
		entries[i].id = i;
		entries[i].name = names[i].c_str();
		entries[i].guid = GUID_random();
	}
	struct test_entry_list list = {kRecords, entries.data()};
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	(void)ndr_push_test_entry_list(ndr, NDR_SCALARS | NDR_BUFFERS, &list);
	std::vector<uint8_t> out(ndr->data, ndr->data + ndr->offset);
	hpool_free(mem);
	return out;
}

std::vector<uint8_t> &records_wire()
{
	static std::vector<uint8_t> v = pushed_records();
	return v;
}

// Returns the records (under mem), or NULL when the pull fails.
struct test_entry *pull_generated(HPOOL_CTX *mem, uint32_t *count)
{
	std::vector<uint8_t> &wire = records_wire();
	DATA_BLOB blob = data_blob_const(wire.data(), wire.size());
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	struct test_entry_list r;
	memset(&r, 0, sizeof(r));
	if (ndr_pull_test_entry_list(ndr, NDR_SCALARS | NDR_BUFFERS, &r) != NDR_ERR_SUCCESS)
		return nullptr;
	*count = r.count;
	return r.entries;
}

// The floor: the same bytes decoded by hand into the same records, with
// only the bounds checks and the UTF-16 to UTF-8 conversion, written here
// for the baseline alone and kept in malloc's blocks, so that nothing of
// ours (converter, allocator) is on both sides.
struct Reader {
	const uint8_t *p;
	size_t n;
	size_t off = 0;
	bool ok = true;
	void align4() { off = (off + 3) & ~(size_t)3; }
	uint32_t u32()
	{
		align4();
		if (off + 4 > n) {
			ok = false;
			return 0;
		}
		uint32_t v;
		memcpy(&v, p + off, 4);
		off += 4;
		return v;
	}
	bool bytes(void *dst, size_t len)
	{
		if (off + len > n) {
			return ok = false;
		}
		memcpy(dst, p + off, len);
		off += len;
		return true;
	}
};

// UTF-16LE code units to a NUL-terminated UTF-8 text in a malloc'd block;
// NULL for an unpaired surrogate.
char *utf16le_to_utf8(const uint8_t *in, size_t units)
{
	char *out = (char *)malloc(units * 3 + 1);
	if (out == nullptr)
		return nullptr;
	char *o = out;
	for (size_t i = 0; i < units; i++) {
		uint32_t c = (uint32_t)in[2 * i] | (uint32_t)in[2 * i + 1] << 8;
		if (c < 0x80) {
			*o++ = (char)c;
			continue;
		}
		if (c >= 0xd800 && c < 0xe000) {
			uint32_t d = i + 1 < units ? (uint32_t)in[2 * i + 2] | (uint32_t)in[2 * i + 3] << 8 : 0;
			if (c >= 0xdc00 || d < 0xdc00 || d >= 0xe000) {
				free(out);
				return nullptr;
			}
			c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
			i++;
			*o++ = (char)(0xf0 | c >> 18);
			*o++ = (char)(0x80 | ((c >> 12) & 0x3f));
		} else if (c < 0x800) {
			*o++ = (char)(0xc0 | c >> 6);
			*o++ = (char)(0x80 | (c & 0x3f));
			continue;
		} else {
			*o++ = (char)(0xe0 | c >> 12);
		}
		*o++ = (char)(0x80 | ((c >> 6) & 0x3f));
		*o++ = (char)(0x80 | (c & 0x3f));
	}
	*o = 0;
	return out;
}

// The records of the hand-written decoder, in malloc's blocks.
struct plain_records {
	struct test_entry *e = nullptr;
	uint32_t n = 0;
	plain_records() = default;
	plain_records(const plain_records &) = delete;
	plain_records &operator=(const plain_records &) = delete;
	~plain_records()
	{
		for (uint32_t i = 0; e != nullptr && i < n; i++)
			free((void *)e[i].name);
		free(e);
	}
};

bool pull_handwritten(plain_records *out)
{
	std::vector<uint8_t> &wire = records_wire();
	Reader rd{wire.data(), wire.size()};
	uint32_t n = rd.u32();
	(void)rd.u32(); // referent id
	uint32_t size = rd.u32();
	if (!rd.ok || size != n || (uint64_t)size * 24 > rd.n - rd.off)
		return false;
	struct test_entry *e = (struct test_entry *)calloc(size, sizeof(struct test_entry));
	if (e == nullptr)
		return false;
	out->e = e;
	out->n = size;
	std::vector<uint32_t> has_name(size);
	for (uint32_t i = 0; i < size && rd.ok; i++) {
		e[i].id = rd.u32();
		has_name[i] = rd.u32();
		rd.bytes(&e[i].guid, 16);
	}
	for (uint32_t i = 0; i < size && rd.ok; i++) {
		if (!has_name[i])
			continue;
		uint32_t max = rd.u32();
		uint32_t ofs = rd.u32();
		uint32_t len = rd.u32();
		if (ofs != 0 || len > max || (uint64_t)len * 2 > rd.n - rd.off) {
			rd.ok = false;
			break;
		}
		// the wire's length counts the terminating NUL
		size_t units = len;
		if (units > 0 && rd.p[rd.off + 2 * units - 2] == 0 && rd.p[rd.off + 2 * units - 1] == 0)
			units--;
		e[i].name = utf16le_to_utf8(rd.p + rd.off, units);
		if (e[i].name == nullptr) {
			rd.ok = false;
			break;
		}
		rd.off += len * 2;
	}
	return rd.ok;
}

std::string check_records()
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t na = 0, nb = 0;
	const struct test_entry *a = pull_generated(mem, &na);
	plain_records plain;
	const struct test_entry *b = pull_handwritten(&plain) ? plain.e : nullptr;
	nb = plain.n;
	std::string e;
	if (a == nullptr || b == nullptr)
		e = a == nullptr ? "generated pull failed" : "hand-written decoder failed";
	else if (na != nb || na != kRecords)
		e = "record count";
	for (uint32_t i = 0; e.empty() && i < na; i++) {
		if (a[i].id != b[i].id || memcmp(&a[i].guid, &b[i].guid, sizeof(a[i].guid)) != 0 ||
		    (a[i].name == nullptr) != (b[i].name == nullptr) ||
		    (a[i].name != nullptr && strcmp(a[i].name, b[i].name) != 0))
			e = "record " + std::to_string(i);
	}
	hpool_free(mem);
	return e;
}

pair_case records_case()
{
	records_wire();
	pair_case c;
	c.kind = ratio_kind::time;
	// Measured at 1.0-1.1x of the hand-written decoder; twice as slow fails.
	c.target = 1.5;
	c.check = check_records;
	c.ours = batch("generated", [] {
		HPOOL_CTX *mem = hpool_new(nullptr);
		uint32_t n = 0;
		struct test_entry *e = pull_generated(mem, &n);
		if (e == nullptr)
			abort();
		benchmark::DoNotOptimize(e);
		hpool_free(mem);
	});
	c.base = batch("hand-written", [] {
		plain_records r;
		if (!pull_handwritten(&r))
			abort();
		benchmark::DoNotOptimize(r.e);
	});
	return c;
}

// A reply of n relative-pointer records against n / 1,000 replies of 1,000.
struct relative_user {
	std::function<std::vector<uint8_t>(uint32_t)> wire;
	// false when the pull fails or its last record is not what was pushed
	std::function<bool(HPOOL_CTX *, const std::vector<uint8_t> &, uint32_t)> pull;
};

relative_user jobs_user()
{
	return {relative_records::enum_jobs_wire, [](HPOOL_CTX *mem, const std::vector<uint8_t> &w, uint32_t n) {
		        union spoolss_JobInfo *info = relative_records::pull_enum_jobs(mem, w, n);
		        if (info == nullptr)
			        return false;
		        std::string doc = "document " + std::to_string(n - 1);
		        return info[n - 1].info1.job_id == n - 1 && strcmp(info[n - 1].info1.document_name, doc.c_str()) == 0 &&
		               strcmp(info[n - 1].info1.printer_name, "printer") == 0;
	        }};
}

relative_user pac_user()
{
	return {relative_records::pac_wire, [](HPOOL_CTX *mem, const std::vector<uint8_t> &w, uint32_t n) {
		        struct PAC_DATA_RAW *pac = relative_records::pull_pac(mem, w);
		        if (pac == nullptr || pac->num_buffers != n)
			        return false;
		        const DATA_BLOB &b = pac->buffers[n - 1].info->remaining;
		        return b.length == 8 && b.data[0] == (uint8_t)(n - 1) && b.data[1] == (uint8_t)((n - 1) >> 8);
	        }};
}

constexpr uint32_t kSmallReply = 1000;

// What one side's timed pulls cost besides their time, per record of each
// operation: its CPU and the page faults in it, whose medians a sample the
// host stalled does not move; and the CPU in and out of the kernel summed
// over all of them, as the kernel splits a process's time between the two
// by its clock's ticks, too coarsely for one operation.
struct pull_cost {
	std::vector<double> cpu, faults;
	double user = 0, sys = 0;
};

struct cost_probe {
	pull_cost &into;
	struct rusage ru;
	explicit cost_probe(pull_cost &c) : into(c) { getrusage(RUSAGE_SELF, &ru); }
	void done(uint64_t records)
	{
		struct rusage end;
		getrusage(RUSAGE_SELF, &end);
		auto secs = [](const struct timeval &a, const struct timeval &b) {
			return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_usec - a.tv_usec) / 1e6;
		};
		const double n = (double)records, user = secs(ru.ru_utime, end.ru_utime),
		             sys = secs(ru.ru_stime, end.ru_stime);
		into.faults.push_back((double)(end.ru_minflt - ru.ru_minflt + end.ru_majflt - ru.ru_majflt) / n);
		into.cpu.push_back((user + sys) / n);
		into.user += user;
		into.sys += sys;
	}
};

pair_case per_record_case(relative_user u, uint32_t n)
{
	struct state {
		relative_user u;
		std::vector<uint8_t> big, small;
		size_t failed = 0;
		pull_cost cost[2]; // the large reply, the replies of 1,000
	};
	auto s = std::make_shared<state>();
	s->u = std::move(u);
	s->big = s->u.wire(n);
	s->small = s->u.wire(kSmallReply);
	pair_case c;
	c.kind = ratio_kind::time;
	// Measured at 1.5-1.8x for 10,000 job entries, 1.35-1.6x for 100,000
	// and 1.1-1.5x for the PAC (a host loaded 13 to 40 on 15 processors).
	// What puts the 10,000 job entries over it is no work of the pull's:
	// that reply spends 11-21% of its CPU in the kernel, 0.07 page faults
	// a record (some 2.8 MiB a pull: the allocator's chunks come from the
	// C library's heap, which grows for each pull and is trimmed after
	// it), where the replies of 1,000 reuse their memory; outside the
	// kernel a record costs 1.29-1.48x (the reply outgrows the 1 MiB L2
	// that one of 1,000 fits in; this host counts no cache misses to say
	// how much that costs). The second line under each case measures this
	// again in each run.
	c.target = 1.5;
	c.items = n;
	c.keep = s;
	auto once = [s](const std::vector<uint8_t> &w, uint32_t count) {
		HPOOL_CTX *mem = hpool_new(nullptr);
		bool ok = s->u.pull(mem, w, count);
		hpool_free(mem);
		return ok;
	};
	c.check = [s, n, once] {
		if (s->big.empty() || s->small.empty())
			return std::string("push failed");
		if (!once(s->big, n))
			return "pull of " + std::to_string(n);
		return once(s->small, kSmallReply) ? std::string() : std::string("pull of 1000");
	};
	c.ours = batch(std::to_string(n / 1000) + "k", [s, n, once] {
		cost_probe probe(s->cost[0]);
		if (!once(s->big, n))
			s->failed++;
		probe.done(n);
	});
	c.base = batch("1k", [s, n, once] {
		cost_probe probe(s->cost[1]);
		for (uint32_t r = 0; r < n / kSmallReply; r++)
			if (!once(s->small, kSmallReply))
				s->failed++;
		probe.done(n);
	});
	c.verify = [s] { return s->failed ? std::to_string(s->failed) + " pulls failed" : std::string(); };
	c.note = [s, n] {
		std::string line = "a growth bound, ours against ours: per record, one reply of " + std::to_string(n) +
		                   " against replies of " + std::to_string(kSmallReply) + ", not a ratio to a baseline";
		const pull_cost &a = s->cost[0], &b = s->cost[1];
		if (a.cpu.empty() || b.cpu.empty())
			return line;
		auto med = [](const std::vector<double> &v) { return korvi::bench::summarize(v).median; };
		auto kernel = [](const pull_cost &c) { return c.user + c.sys > 0 ? c.sys / (c.user + c.sys) : 0.0; };
		// the median CPU of a record less the kernel's share of it
		const double au = med(a.cpu) * (1 - kernel(a)), bu = med(b.cpu) * (1 - kernel(b));
		char more[300];
		snprintf(more, sizeof more,
		         "\n  per record: %uk %.0f ns CPU, %.0f%% of it in the kernel, %.3f page faults; 1k %.0f "
		         "ns, %.0f%%, %.3f faults; outside the kernel %.2fx",
		         n / 1000, med(a.cpu) * 1e9, kernel(a) * 100, med(a.faults), med(b.cpu) * 1e9, kernel(b) * 100,
		         med(b.faults), bu > 0 ? au / bu : 0.0);
		return line + more;
	};
	return c;
}

// (d) A record of n items printed to a string: an ACL of n equal ACEs, one
// print of 100,000 against prints of 1,000 as many times over, the time
// per ACE of the large one at most 1.5x. The text grows geometrically, so
// the large print costs what the small ones do per line; one that grew by
// a line at a time would copy the text once per line.
struct print_state {
	std::vector<struct security_ace> aces;
	struct security_acl big = {}, small = {};
	size_t failed = 0;
};

constexpr uint32_t kSmallPrint = 1000;

std::vector<std::string> text_lines(const char *t)
{
	std::vector<std::string> v;
	for (const char *p = t; *p;) {
		const char *e = strchr(p, '\n');
		if (e == nullptr) {
			v.emplace_back(p);
			break;
		}
		v.emplace_back(p, e);
		p = e + 1;
	}
	return v;
}

pair_case print_case(uint32_t n)
{
	auto s = std::make_shared<print_state>();
	struct security_ace ace = {};
	ace.type = SEC_ACE_TYPE_ACCESS_ALLOWED;
	ace.flags = SEC_ACE_FLAG_CONTAINER_INHERIT;
	ace.access_mask = 0x001F01FF;
	ace.size = 36;
	ace.trustee.sid_rev_num = 1;
	ace.trustee.num_auths = 5;
	ace.trustee.id_auth[5] = 5;
	for (uint32_t i = 0; i < 5; i++)
		ace.trustee.sub_auths[i] = 21 + i * 1000;
	s->aces.assign(n, ace);
	s->big = {SECURITY_ACL_REVISION_NT4, 0, n, s->aces.data()};
	s->small = {SECURITY_ACL_REVISION_NT4, 0, kSmallPrint, s->aces.data()};
	pair_case c;
	c.kind = ratio_kind::time;
	c.target = 1.5;
	c.items = n;
	c.keep = s;
	auto print = [](const struct security_acl *acl) {
		HPOOL_CTX *mem = hpool_new(nullptr);
		char *t = ndr_print_struct_string(mem, korvi::ndr::print_fn<ndr_print_security_acl>, "acl", acl);
		size_t len = t != nullptr ? strlen(t) : 0;
		hpool_free(mem);
		return len;
	};
	// the same text per ACE on both sides: the large print is the small
	// one's header and n times the lines of one ACE
	c.check = [s, n] {
		HPOOL_CTX *mem = hpool_new(nullptr);
		char *b = ndr_print_struct_string(mem, korvi::ndr::print_fn<ndr_print_security_acl>, "acl", &s->big);
		char *m = ndr_print_struct_string(mem, korvi::ndr::print_fn<ndr_print_security_acl>, "acl", &s->small);
		std::string why;
		if (b == nullptr || m == nullptr) {
			why = "print failed";
		} else {
			std::vector<std::string> lb = text_lines(b), lm = text_lines(m);
			// the header lines h: the rest is per lines for each ACE
			size_t per = 0;
			for (size_t h = 0; h < lm.size() && per == 0; h++)
				if ((lm.size() - h) % kSmallPrint == 0 && (lb.size() - h) % n == 0 &&
				    (lm.size() - h) / kSmallPrint == (lb.size() - h) / n)
					per = (lm.size() - h) / kSmallPrint;
			if (per == 0)
				why = "line counts";
			else if (!std::equal(lb.end() - (long)per, lb.end(), lm.end() - (long)per))
				why = "the lines of an ACE";
		}
		hpool_free(mem);
		return why;
	};
	c.ours = batch(std::to_string(n / 1000) + "k", [s, print] {
		if (print(&s->big) == 0)
			s->failed++;
	});
	c.base = batch("1k", [s, n, print] {
		for (uint32_t r = 0; r < n / kSmallPrint; r++)
			if (print(&s->small) == 0)
				s->failed++;
	});
	c.reps = 5;
	c.verify = [s] { return s->failed ? std::to_string(s->failed) + " prints failed" : std::string(); };
	c.note = [n] {
		return "a growth bound, ours against ours: per ACE, one print of " + std::to_string(n) +
		       " ACEs against prints of " + std::to_string(kSmallPrint) + ", not a ratio to a baseline";
	};
	return c;
}

} // namespace

KORVI_BENCH_PAIR("ndr/print_acl_per_ace_100k", [] { return print_case(100000); });
KORVI_BENCH_PAIR("ndr/enumjobs_per_record_10k", [] { return per_record_case(jobs_user(), 10000); });
KORVI_BENCH_PAIR("ndr/enumjobs_per_record_100k", [] { return per_record_case(jobs_user(), 100000); });
KORVI_BENCH_PAIR("ndr/pac_per_record_10k", [] { return per_record_case(pac_user(), 10000); });
KORVI_BENCH_PAIR("ndr/pac_per_record_100k", [] { return per_record_case(pac_user(), 100000); });
KORVI_BENCH_PAIR("ndr/push_blob_16MiB", [] { return blob_case(true); });
KORVI_BENCH_PAIR("ndr/pull_blob_16MiB", [] { return blob_case(false); });
KORVI_BENCH_PAIR("ndr/pull_100k_records", records_case);

KORVI_BENCH_MAIN();
