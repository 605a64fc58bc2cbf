// Power cuts and kills in every file layout, each workload of transactions
// (support/kvf_power.h): every image a disk may keep must open, pass the
// check, hold exactly a committed state (every commit that returned) and
// take one more transaction. A fixed seed, so the same tree gives the same
// run; the fuzz target kvf_power_fuzz runs other seeds and longer workloads.
#include <stdio.h>

#include <chrono>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "db/support/kvf_power.h"

namespace {

class KvfPower : public ::testing::TestWithParam<kvfpower::layout> {};

TEST_P(KvfPower, EveryImageHoldsACommittedState)
{
	const kvfpower::layout l = GetParam();
	korvi::test::temp_dir dir("kvfpower");
	ASSERT_TRUE(dir.ok());
	const std::vector<kvfpower::workload> &all = kvfpower::workloads();
	for (size_t w = 0; w < all.size(); w++) {
		const kvfpower::workload &wl = all[w];
		uint64_t seed = 0x706f776572ULL * 1000003 + (uint64_t)l.hash_size * 64 + l.swapped * 32 +
		                l.jenkins * 16 + l.keep_dead * 8 + (uint64_t)w;
		kvfpower::runner r(dir.path(), l, wl, seed, wl.rounds);
		auto t0 = std::chrono::steady_clock::now();
		kvfpower::result res = r.run();
		long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
		// one line a layout and workload: what the closing table is made from
		printf("power-table %s %s: %u commits; power %lu images (%lu distinct), %lu failures; kill %lu images "
		       "(%lu distinct), %lu failures; %ld ms\n",
		       l.name().c_str(), wl.name, res.commits, res.power.images, res.power.distinct,
		       res.power.failures, res.kill.images, res.kill.distinct, res.kill.failures, ms);
		ASSERT_FALSE(res.setup_failed) << wl.name << ": " << res.setup_error;
		EXPECT_GT(res.power.distinct, 0u);
		EXPECT_EQ(res.power.failures, 0u) << wl.name;
		EXPECT_EQ(res.kill.failures, 0u) << wl.name;
		for (const std::string &f : res.failures) {
			ADD_FAILURE() << wl.name << ": " << f;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Layouts, KvfPower, ::testing::ValuesIn(kvfpower::all_layouts()),
                         [](const ::testing::TestParamInfo<kvfpower::layout> &i) { return i.param.name(); });

} // namespace
