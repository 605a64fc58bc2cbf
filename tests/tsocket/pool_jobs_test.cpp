// Address lookups run on pool workers while the caller's thread goes on with
// its own work: allocating beside the requests, converting names, freeing
// some requests whose jobs are still running. A job touches only what it
// was handed, so the results are right and ThreadSanitizer (the build-tsan
// tree runs this) sees no access shared with the caller's thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <korvi/charset.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/platform_names.h>

#include "common/alloc_fail.h"

namespace {

TEST(PoolJobs, LookupsRunBesideTheCallersWork)
{
	HPOOL_CTX *ctx = hpool_init("pool jobs");
	struct kloop_context *ev = kloop_context_init(ctx);
	struct fncall_context *pool = fncall_context_init(ctx, 4);
	ASSERT_NE(pool, nullptr);
	struct addrinfo hints = {};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;

	constexpr int n = 24;
	std::vector<struct kloop_req *> reqs(n);
	for (int i = 0; i < n; i++) {
		std::string host = "127.0.0." + std::to_string(i + 1);
		std::string port = std::to_string(1000 + i);
		reqs[i] = getaddrinfo_send(ctx, ev, pool, host.c_str(), port.c_str(), &hints);
		ASSERT_NE(reqs[i], nullptr);
	}
	// Meanwhile, on this thread: chunks under the requests' own parent, the
	// process-wide conversion handle, and requests freed with their jobs
	// possibly still running (their state waits for the job's end).
	for (int round = 0; round < 200; round++) {
		void *p = hpool_size(ctx, 64 + round);
		ASSERT_NE(p, nullptr);
		char *u16 = nullptr;
		size_t len = 0;
		ASSERT_TRUE(convert_string_hpool(p, CHARSET_UTF8, CHARSET_UTF16LE, "Gr\xc3\xbc\xc3\x9f", 7, &u16, &len));
		if (round % 2 == 0) {
			hpool_free(p);
		}
	}
	for (int i = 0; i < n; i += 3) {
		hpool_free(reqs[i]);
		reqs[i] = nullptr;
	}
	for (int i = 0; i < n; i++) {
		if (reqs[i] == nullptr) {
			continue;
		}
		SCOPED_TRACE(i);
		ASSERT_TRUE(kloop_req_poll(reqs[i], ev));
		struct addrinfo *res = nullptr;
		ASSERT_EQ(getaddrinfo_recv(reqs[i], &res), 0);
		ASSERT_NE(res, nullptr);
		auto *sin = (struct sockaddr_in *)res->ai_addr;
		EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x7F000000u + (uint32_t)(i + 1));
		EXPECT_EQ(ntohs(sin->sin_port), 1000 + i);
		freeaddrinfo(res);
		hpool_free(reqs[i]);
	}
	// The orphaned jobs end before the pool goes.
	hpool_free(ctx);
}

// Every allocation of a lookup failing in turn: the request ends with
// EAI_MEMORY, or the lookup still succeeds, and nothing is left behind.
TEST(PoolJobs, LookupUnderAllocationFailures)
{
	HPOOL_CTX *top = hpool_init("pool jobs");
	struct kloop_context *ev = kloop_context_init(top);
	struct fncall_context *pool = fncall_context_init(top, 1);
	ASSERT_NE(pool, nullptr);
	struct addrinfo hints = {};
	hints.ai_family = AF_INET;
	hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		struct kloop_req *req = getaddrinfo_send(mem, ev, pool, "127.0.0.9", "139", &hints);
		if (req == nullptr) {
			return false;
		}
		struct addrinfo *res = nullptr;
		int ret = kloop_req_poll(req, ev) ? getaddrinfo_recv(req, &res) : EAI_MEMORY;
		hpool_free(req);
		if (ret != 0) {
			EXPECT_EQ(ret, EAI_MEMORY);
			return false;
		}
		bool ok = ntohs(((struct sockaddr_in *)res->ai_addr)->sin_port) == 139;
		freeaddrinfo(res);
		return ok;
	});
	hpool_free(top);
}

} // namespace
