// A listing that is making progress goes on past the time-out: 50,000
// entries from impacket (made up as it answers, so that it answers at
// once) behind a proxy that lets its answers go 0.6 s
// apart, with a 2 s time-out, come whole; the same proxy stopping half
// way ends opendir 2 s after the stop. The call's deadline used to run
// from its start, so such a listing failed at 2 s.
#include "smbc_file/file_fixture.h"
#include "smbc_file/pacing_proxy.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <set>

namespace {

using namespace korvi::smbc::test;
using clock_type = std::chrono::steady_clock;

constexpr int timeout_ms = 2000;
constexpr int entries = 50000;

TEST(PacedListing, AListingThatIsAnsweredGoesOnAndOneThatStopsEndsAtTheTimeOut)
{
	korvi::test::temp_dir share{"smbc-listing"};
	ASSERT_EQ(mkdir((share.path() + "/many").c_str(), 0777), 0);
	korvi::smb::test::spawned_peer server;
	ASSERT_TRUE(server.start({"/usr/bin/python3", std::string(KORVI_SOURCE_DIR) + "/tests/smb/impacket_server.py",
	                          share.path(), "smb2", "listing=" + std::to_string(entries)}));
	for (bool stopping : {false, true}) {
		SCOPED_TRACE(stopping ? "stopping half way" : "answered");
		pacing_proxy::plan plan;
		plan.spacing_ms = 600;
		// The open and the first answers; about half the listing's bytes.
		if (stopping)
			plan.stop_to_client = 3u << 20;
		pacing_proxy proxy(server.port, plan);
		ASSERT_NE(proxy.port, 0);
		peer_ctx ctx(peer_kind::impacket_smb2);
		smbc_setTimeout(ctx, timeout_ms);
		std::string url = proxied_url(proxy.port, "SHARE", "many");
		auto t0 = clock_type::now();
		errno = 0;
		SMBCFILE *dir = smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
		int err = errno;
		auto end = clock_type::now();
		if (stopping) {
			EXPECT_EQ(dir, nullptr);
			EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
			ASSERT_TRUE(proxy.stopped());
			double after = std::chrono::duration<double>(end - proxy.stop_time()).count();
			EXPECT_NEAR(after, timeout_ms / 1000.0, 0.1 * timeout_ms / 1000.0);
			printf("stopped half way: ended %.2f s after the stop\n", after);
			if (dir != nullptr)
				smbc_getFunctionClosedir(ctx)(ctx, dir);
			continue;
		}
		ASSERT_NE(dir, nullptr) << strerror(err);
		std::set<std::string> names;
		while (struct smbc_dir_entry *e = smbc_getFunctionReaddir(ctx)(ctx, dir))
			names.insert(e->name);
		smbc_getFunctionClosedir(ctx)(ctx, dir);
		EXPECT_EQ(names.size(), size_t(entries));
		EXPECT_EQ(names.count("e00000") + names.count("e49999"), 2u);
		printf("%zu entries in %.1f s\n", names.size(), std::chrono::duration<double>(end - t0).count());
	}
}

} // namespace
