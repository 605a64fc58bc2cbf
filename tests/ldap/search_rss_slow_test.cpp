// Peak memory of a search at the default bound against the worst shapes a
// hostile server can send: replies far below the bound in encoded bytes
// whose decoded form is millions of tiny objects, and a search that never
// ends. Each search runs in a child process of its own so its peak resident
// size is its own; the server stays in this process. The peak stays within
// four times the bound whatever the shape, and searches of real values up
// to the bound still succeed.
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ldap_client.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/proc_fields.h"
#include "ldap/bound_server.h"

namespace {

using namespace korvi::test::ldap_bound;

struct Outcome {
	uint32_t status;
	double seconds;
	long rss_before_kib; // before the search
	long rss_peak_kib;
};

// A field of /proc/self/status in KiB: VmRSS now, VmHWM the peak of this
// process image.
long status_kib(const char *field)
{
	return korvi::test::proc_field("/proc/self/status", field);
}

// The client side, run in a fresh image of this program (see below): a
// forked child would count the pages it shares with the server's process.
void run_client(const char *url, int out_fd)
{
	Outcome o = {};
	void *mem = hpool_new(nullptr);
	kloop_context *ev = kloop_context_init(mem);
	kloop_loop_allow_nesting(ev);
	loadparm_context *lp = loadparm_init(mem);
	ldap_connection *conn = ldap4_new_connection(mem, lp, ev);
	o.rss_before_kib = status_kib("VmRSS");
	NTSTATUS st = ldap4_connect(conn, url);
	if (NT_STATUS_IS_OK(st)) {
		ldap_message **res = nullptr;
		auto start = std::chrono::steady_clock::now();
		st = ildap_search(conn, "dc=korvi,dc=test", 2, "(objectClass=*)", nullptr, false, nullptr, nullptr,
		                  &res);
		o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	}
	o.status = NT_STATUS_V(st);
	o.rss_peak_kib = status_kib("VmHWM");
	(void)!write(out_fd, &o, sizeof o);
}

// Started with KORVI_LDAP_RSS_URL and KORVI_LDAP_RSS_FD, this program is
// the client and nothing else.
[[maybe_unused]] const bool client_mode = [] {
	const char *url = getenv("KORVI_LDAP_RSS_URL");
	const char *fd = getenv("KORVI_LDAP_RSS_FD");
	if (url == nullptr || fd == nullptr) {
		return false;
	}
	run_client(url, atoi(fd));
	_exit(0);
}();

// The search in a fresh process: its status, time and peak resident size.
// The child's address space is capped, so a client without a bound fails
// there instead of taking the machine.
Outcome search_in_child(const std::string &url)
{
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		struct rlimit as = {3ul << 30, 3ul << 30};
		setrlimit(RLIMIT_AS, &as);
		setenv("KORVI_LDAP_RSS_URL", url.c_str(), 1);
		setenv("KORVI_LDAP_RSS_FD", std::to_string(fds[1]).c_str(), 1);
		execl("/proc/self/exe", "/proc/self/exe", (char *)nullptr);
		_exit(127);
	}
	close(fds[1]);
	Outcome o = {};
	bool got = read(fds[0], &o, sizeof o) == (ssize_t)sizeof o;
	close(fds[0]);
	int wst = 0;
	waitpid(pid, &wst, 0);
	EXPECT_TRUE(got) << "the child died, status " << wst;
	return o;
}

// One entry's attribute list repeated: many entries of the same shape
// back to back.
Bytes batch(const Bytes &one, size_t n)
{
	Bytes out;
	out.reserve(one.size() * n);
	for (size_t i = 0; i < n; i++) {
		out.insert(out.end(), one.begin(), one.end());
	}
	return out;
}

// One reply built once and sent again and again.
Replies same(Bytes b)
{
	auto shared = std::make_shared<Bytes>(std::move(b));
	return [shared](uint8_t, size_t) { return *shared; };
}

TEST(LdapSearchRss, WorstShapesAtTheDefaultBound)
{
	constexpr size_t kBound = KORVI_LDAP_MAX_SEARCH_SIZE;
	constexpr size_t kPdu = 15u << 20; // below the largest PDU
	// message id 1: the search is the connection's first request
	struct Case {
		const char *what;
		Replies replies;
		size_t count;
		bool succeeds;
	} cases[] = {
	        {"60 MiB of empty values", same(empty_values(1, kPdu / 2)), 4, false},
	        {"60 MiB of empty attributes", same(empty_attributes(1, kPdu / 6)), 4, false},
	        {"empty values, 64 an attribute", same(batch(empty_values(1, 64), 130000)), 4, false},
	        {"empty attributes, 64 an entry", same(batch(empty_attributes(1, 64), 40000)), 4, false},
	        {"5.7 M minimal entries", same(minimal_entries(1, 65536)), 88, false},
	        {"minimal entries past the bound", same(minimal_entries(1, 65536)), 0, false},
	        {"100k minimal entries, done", same(minimal_entries(1, 10000)), 10, true},
	        {"48 MiB of 64 KiB values", [](uint8_t id, size_t i) { return entry(id, i, 65536); }, 768, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EntryServer server(c.replies, c.count, 2u << 30);
		Outcome o = search_in_child(server.url());
		server.thread.join();
		long grown_kib = o.rss_peak_kib - o.rss_before_kib;
		printf("%-32s %-34s %6.2f s, peak RSS %5ld MiB (%+ld MiB in the search)\n", c.what,
		       nt_errstr(NT_STATUS(o.status)), o.seconds, o.rss_peak_kib / 1024, grown_kib / 1024);
		if (c.succeeds) {
			EXPECT_EQ(o.status, NT_STATUS_V(NT_STATUS_OK)) << nt_errstr(NT_STATUS(o.status));
		} else {
			EXPECT_EQ(o.status, NT_STATUS_V(NT_STATUS_INSUFFICIENT_RESOURCES)) << nt_errstr(NT_STATUS(o.status));
		}
		EXPECT_LE((size_t)grown_kib * 1024, 4 * kBound);
		EXPECT_LT(o.seconds, 20.0);
	}
}

} // namespace
