// The kvf API against an in-memory model (support/kvf_model.h), in every
// layout: a fixed seed, so the same tree gives the same run. The fuzz target
// kvf_model_fuzz drives the same model from its input's bytes.
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "db/kvf/internal.h"
#include "db/support/kvf_model.h"

namespace {

// Where the handle's kept index of spans says each region's first span
// begins, against a walk of the file made afresh: the same, after every
// batch of every kind of call (its carvings, merges, growth, transactions
// committed and cancelled, repacks, wipes).
bool spans_as_walked(kvf_context *db, std::string *why)
{
	uint16_t *kept = nullptr, *fresh = nullptr;
	uint32_t n = korvi::kvf::spans_anchors(db, &kept);
	korvi::kvf::spans_drop(db);
	uint32_t m = korvi::kvf::spans_anchors(db, &fresh);
	bool same = n != 0 && n == m && memcmp(kept, fresh, n * sizeof(uint16_t)) == 0;
	for (uint32_t i = 0; !same && i < n && i < m; i++) {
		if (kept[i] != fresh[i]) {
			*why = "the span index differs from a fresh walk at region " + std::to_string(i) + ": kept " +
			       std::to_string(kept[i]) + ", walked " + std::to_string(fresh[i]);
			break;
		}
	}
	if (!same && why->empty()) {
		*why = "the span index covers " + std::to_string(n) + " regions, a fresh walk " + std::to_string(m);
	}
	free(kept);
	free(fresh);
	return same;
}

class KvfModel : public ::testing::TestWithParam<kvfmodel::layout> {};

TEST_P(KvfModel, MatchesTheModel)
{
	const kvfmodel::layout l = GetParam();
	korvi::test::temp_dir dir("kvfmodel");
	ASSERT_TRUE(dir.ok());
	// each layout its own sequence, the same in every run
	uint64_t seed = 0x6b7666ULL * 1000003 + (uint64_t)l.hash_size * 16 + l.swapped * 8 + l.jenkins * 4 +
	                l.keep_dead * 2 + l.internal;
	kvfmodel::seeded src(seed);
	kvfmodel::batch_check = spans_as_walked;
	kvfmodel::runner r(dir.file("model.kvf"), l, src);
	bool ok = r.run(25, 80);
	const kvfmodel::tally &t = r.counts();
	// one line a layout: what the closing table of a run is made from
	std::string kinds;
	for (auto &[kind, n] : t.calls) {
		kinds += " " + kind + "=" + std::to_string(n);
	}
	printf("%s: %u steps, %u calls, %u checks, %u differences, %u check failures;%s\n", l.name().c_str(), t.steps,
	       t.total(), t.checks, t.differences, t.check_failures, kinds.c_str());
	EXPECT_TRUE(ok) << r.failure();
	EXPECT_EQ(t.differences, 0u);
	EXPECT_EQ(t.check_failures, 0u);
	// the run reached every kind of call its layout allows
	for (const char *kind : {"store_insert", "store_replace", "store_modify", "delete", "append", "fetch", "exists",
	                         "traverse", "traverse_read", "firstkey_nextkey", "transaction_start",
	                         "transaction_commit", "transaction_cancel", "repack", "reopen", "lockall_read"}) {
		EXPECT_GT(t.calls.count(kind) ? t.calls.at(kind) : 0u, 0u) << kind;
	}
}

INSTANTIATE_TEST_SUITE_P(Layouts, KvfModel, ::testing::ValuesIn(kvfmodel::all_layouts()),
                         [](const ::testing::TestParamInfo<kvfmodel::layout> &i) { return i.param.name(); });

} // namespace
