// Normalising, verifying and merging received forest trust information.
#include <string>

#include <gtest/gtest.h>

#include <korvi/charset.h>
#include <korvi/dsdb_trust.h>
#include <korvi/util_time.h>

#include "common/alloc_fail.h"
#include "dsdb_trust/trust_util.h"

using namespace trust_test;

namespace {

constexpr const char *S1 = "S-1-5-21-1-1-1";
constexpr const char *S2 = "S-1-5-21-2-2-2";
constexpr const char *S3 = "S-1-5-21-3-3-3";

class Normalize : public ::testing::Test {
protected:
	void SetUp() override { mem = hpool_new(nullptr); }
	void TearDown() override { hpool_free(mem); }
	struct lsa_TrustDomainInfoInfoEx *tdo(const char *dns)
	{
		auto *t = hpool_zero(mem, struct lsa_TrustDomainInfoInfoEx);
		t->domain_name.string = dns;
		return t;
	}
	HPOOL_CTX *mem = nullptr;
};

TEST_F(Normalize, Step1)
{
	const NTSTATUS bad = NT_STATUS_INVALID_PARAMETER;
	struct {
		std::initializer_list<rec> in;
		const char *want; // or nullptr: the status
		NTSTATUS status;
	} cases[] = {
	        {{tln("example.com."), tln("example.com")}, "T:example.com:0 -", NT_STATUS_OK},
	        {{tln("example.com"), excl("Sub.Example.com."), dom("a.example.com", "A", S1)},
	         "T:example.com:0 X:Sub.Example.com:0 D:a.example.com:A:S-1-5-21-1-1-1:0",
	         NT_STATUS_OK},
	        // a domain named like the top-level name is covered by it
	        {{tln("example.com"), dom("example.com", "E", S1)},
	         "T:example.com:0 D:example.com:E:S-1-5-21-1-1-1:0",
	         NT_STATUS_OK},
	        // NetBIOS names repeat case-insensitively; a repeated SID drops too
	        {{tln("example.com"), dom("a.example.com", "AAA", S1), dom("b.example.com", "aaa", S2),
	          dom("c.example.com", "CCC", S1), dom("d.example.com", "DDD", S3)},
	         "T:example.com:0 D:a.example.com:AAA:S-1-5-21-1-1-1:0 - - D:d.example.com:DDD:S-1-5-21-3-3-3:0",
	         NT_STATUS_OK},
	        {{tln("example.com"), tln("EXAMPLE.COM")}, "T:example.com:0 -", NT_STATUS_OK},
	        {{tln(".example.com")}, nullptr, bad},
	        {{tln("a..com")}, nullptr, bad},
	        {{tln(".")}, nullptr, bad},
	        {{tln("example.com"), tln("a.example.com")}, nullptr, bad},
	        {{tln("a.example.com"), tln("example.com")}, nullptr, bad},
	        {{tln("example.com"), excl("example.com")}, nullptr, bad},
	        {{tln("example.com"), excl("other.org")}, nullptr, bad},
	        {{tln("example.com"), dom("other.org", "O", S1)}, nullptr, bad},
	        {{excl("a.example.com")}, nullptr, bad},
	        {{tln("example.com"), null_slot()}, nullptr, bad},
	        {{tln("example.com"), dom("a.example.com", "A", nullptr)}, nullptr, bad},
	        {{{3, "x"}}, nullptr, bad},
	};
	for (const auto &c : cases) {
		auto *in = make_fti(mem, c.in);
		std::string before = describe(in);
		struct lsa_ForestTrustInformation *out = nullptr;
		NTSTATUS st = dsdb_trust_normalize_forest_info_step1(mem, in, &out);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, c.status)) << before;
		if (c.want != nullptr) {
			EXPECT_EQ(describe(out), c.want) << before;
		} else {
			EXPECT_EQ(out, nullptr) << before;
		}
		EXPECT_EQ(describe(in), before); // the input stays as it was
	}
}

TEST_F(Normalize, Step2OrdersAndStamps)
{
	auto *in = make_fti(mem, {tln("a.org", 0, 5), null_slot(), dom("a.org", "A", S1), excl("x.a.org"),
	                          dom("b.a.org", "B", S2, 0, 7)});
	struct timeval tv = timeval_current();
	NTTIME before = timeval_to_nttime(&tv);
	struct lsa_ForestTrustInformation *out = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_normalize_forest_info_step2(mem, in, &out)));
	EXPECT_EQ(describe(out), "X:x.a.org:0 T:a.org:0 D:b.a.org:B:S-1-5-21-2-2-2:0 D:a.org:A:S-1-5-21-1-1-1:0");
	EXPECT_GE(out->entries[0]->time, before);
	EXPECT_EQ(out->entries[1]->time, 5u);
	EXPECT_EQ(out->entries[2]->time, 7u);
	EXPECT_EQ(out->entries[3]->time, out->entries[0]->time); // one time for the whole call

	out = nullptr;
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(dsdb_trust_normalize_forest_info_step2(mem, make_fti(mem, {tln("a"), {3, "x"}}), &out),
	                        NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(out, nullptr);
}

struct verify_case {
	const char *what;
	std::initializer_list<rec> ref, in;
	const char *want;
	const char *collisions; // "index:flags" joined by " "
};

std::string collisions(const struct lsa_ForestTrustCollisionInfo *c)
{
	std::string out;
	for (uint32_t i = 0; i < c->count; i++) {
		char buf[64];
		snprintf(buf, sizeof(buf), "%s%u:%x:%s", out.empty() ? "" : " ", c->entries[i]->index,
		         (unsigned)c->entries[i]->flags, c->entries[i]->name.string);
		out += buf;
	}
	return out;
}

TEST_F(Normalize, Verify)
{
	verify_case cases[] = {
	        {"equal top-level name", {tln("example.com")}, {tln("Example.Com")}, "T:example.com:4", "0:4:ref.org"},
	        {"reference disabled",
	         {tln("example.com", LSA_TLN_DISABLED_ADMIN)},
	         {tln("example.com")},
	         "T:example.com:0",
	         ""},
	        {"new one disabled",
	         {tln("example.com")},
	         {tln("example.com", LSA_TLN_DISABLED_NEW)},
	         "T:example.com:1",
	         ""},
	        {"reference excludes it",
	         {tln("example.com"), excl("sub.example.com")},
	         {tln("sub.example.com")},
	         "T:sub.example.com:0",
	         ""},
	        {"new one below", {tln("example.com")}, {tln("sub.example.com")}, "T:sub.example.com:4", "0:4:ref.org"},
	        {"reference below", {tln("a.example.com")}, {tln("example.com")}, "T:example.com:4", "0:4:ref.org"},
	        {"reference below, excluded by the new one",
	         {tln("a.example.com")},
	         {tln("example.com"), excl("a.example.com")},
	         "T:example.com:0 X:a.example.com:0",
	         ""},
	        {"unrelated", {tln("example.com")}, {tln("example.org")}, "T:example.org:0", ""},
	        {"same SID, related name",
	         {tln("example.com"), dom("a.example.com", "A", S1)},
	         {dom("A.example.com", "B", S1)},
	         "D:a.example.com:B:S-1-5-21-1-1-1:2",
	         "0:2:ref.org"},
	        {"same SID, unrelated name",
	         {tln("example.com"), dom("a.example.com", "A", S1)},
	         {dom("other.org", "B", S1)},
	         "D:other.org:B:S-1-5-21-1-1-1:0",
	         ""},
	        {"same NetBIOS name, related name",
	         {tln("example.com"), dom("a.example.com", "NB", S1)},
	         {dom("b.a.example.com", "nb", S2)},
	         "D:b.a.example.com:NB:S-1-5-21-2-2-2:8",
	         "0:8:ref.org"},
	        {"same NetBIOS name, unrelated name: the name is taken over only",
	         {tln("example.com"), dom("a.example.com", "NB", S1)},
	         {dom("b.example.com", "nb", S2)},
	         "D:b.example.com:NB:S-1-5-21-2-2-2:0",
	         ""},
	        {"no enabled top-level name of the reference",
	         {tln("example.com", LSA_TLN_DISABLED_ADMIN), dom("a.example.com", "A", S1)},
	         {dom("a.example.com", "A", S1)},
	         "D:a.example.com:A:S-1-5-21-1-1-1:0",
	         ""},
	        {"reference SID disabled",
	         {tln("example.com"), dom("a.example.com", "A", S1, LSA_SID_DISABLED_ADMIN)},
	         {dom("a.example.com", "A", S1)},
	         "D:a.example.com:A:S-1-5-21-1-1-1:8",
	         "0:8:ref.org"},
	        {"top-level names before domains",
	         {tln("example.com"), dom("a.example.com", "A", S1)},
	         {dom("a.example.com", "X", S1), tln("example.com")},
	         "D:a.example.com:X:S-1-5-21-1-1-1:2 T:example.com:4",
	         "1:4:ref.org 0:2:ref.org"},
	};
	for (const auto &c : cases) {
		auto *ref = make_fti(mem, c.ref);
		auto *in = make_fti(mem, c.in);
		auto *coll = hpool_zero(mem, struct lsa_ForestTrustCollisionInfo);
		EXPECT_TRUE(NT_STATUS_IS_OK(
		        dsdb_trust_verify_forest_info(tdo("ref.org"), ref, LSA_FOREST_TRUST_COLLISION_TDO, coll, in)))
		        << c.what;
		EXPECT_EQ(describe(in), c.want) << c.what;
		EXPECT_EQ(collisions(coll), c.collisions) << c.what;
		for (uint32_t i = 0; i < coll->count; i++)
			EXPECT_EQ(coll->entries[i]->type, LSA_FOREST_TRUST_COLLISION_TDO);
	}

	auto *coll = hpool_zero(mem, struct lsa_ForestTrustCollisionInfo);
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_verify_forest_info(tdo("r"), make_fti(mem, {tln("a")}),
	                                                          LSA_FOREST_TRUST_COLLISION_XREF, coll,
	                                                          make_fti(mem, {tln(nullptr)})),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_verify_forest_info(tdo("r"), make_fti(mem, {tln("a")}),
	                                                          LSA_FOREST_TRUST_COLLISION_XREF, coll,
	                                                          make_fti(mem, {dom("a", nullptr, S1)})),
	                            NT_STATUS_INVALID_PARAMETER));
}

TEST_F(Normalize, Merge)
{
	struct {
		const char *what;
		std::initializer_list<rec> stored, in;
		const char *want;
	} cases[] = {
	        {"stored flags and time stay",
	         {tln("example.com", LSA_TLN_DISABLED_ADMIN, 77)},
	         {tln("example.com", 0, 5)},
	         "T:example.com:2"},
	        {"a new name is marked new", {}, {tln("new.org", 0, 5)}, "T:new.org:1"},
	        {"the trust's own name keeps its flags",
	         {tln("trust.org", LSA_TLN_DISABLED_ADMIN)},
	         {tln("trust.org", LSA_TLN_DISABLED_CONFLICT)},
	         "T:trust.org:4"},
	        {"a covered name is passed over", {}, {tln("example.com"), tln("a.example.com")}, "T:example.com:1"},
	        {"domains take the flags of the stored NetBIOS name",
	         {dom("a.example.com", "aa", S3, LSA_NB_DISABLED_CONFLICT, 9)},
	         {tln("example.com"), dom("a.example.com", "AA", S1), dom("b.example.com", "B", S1)},
	         "T:example.com:1 D:a.example.com:AA:S-1-5-21-1-1-1:8"},
	        {"an admin-disabled stored domain stays, another goes",
	         {dom("gone.example.com", "GONE", S2, LSA_SID_DISABLED_ADMIN),
	          dom("old.example.com", "OLD", S3, LSA_SID_DISABLED_CONFLICT),
	          dom("kept.example.com", "KEPT", S1, LSA_NB_DISABLED_ADMIN)},
	         {tln("example.com"), dom("kept.example.com", "KEPT", S1)},
	         "T:example.com:1 D:kept.example.com:KEPT:S-1-5-21-1-1-1:4 D:gone.example.com:GONE:S-1-5-21-2-2-2:1"},
	        {"a stored exclusion under the only name stays",
	         {excl("sub.example.com", 0, 3)},
	         {tln("example.com"), excl("new.example.com")},
	         "T:example.com:1 X:sub.example.com:0"},
	        {"a second name keeps the exclusion out",
	         {excl("sub.example.com")},
	         {tln("example.com"), tln("example.org")},
	         "T:example.com:1 T:example.org:1"},
	        {"no names keep every exclusion", {excl("x.org")}, {}, "X:x.org:0"},
	};
	for (const auto &c : cases) {
		auto *stored = make_fti(mem, c.stored);
		auto *in = make_fti(mem, c.in);
		std::string before = describe(in);
		struct lsa_ForestTrustInformation *out = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_merge_forest_info(mem, tdo("trust.org"), stored, in, &out)))
		        << c.what;
		EXPECT_EQ(describe(out), c.want) << c.what;
		EXPECT_EQ(describe(in), before) << c.what;
		if (std::string(c.what) == "stored flags and time stay") {
			EXPECT_EQ(out->entries[0]->time, 77u);
		}
	}
	struct lsa_ForestTrustInformation *out = nullptr;
	for (auto in : {make_fti(mem, {tln("a"), null_slot()}), make_fti(mem, {tln(nullptr)}),
	                make_fti(mem, {dom("a", "A", nullptr)})}) {
		EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_merge_forest_info(mem, tdo("t"), nullptr, in, &out),
		                            NT_STATUS_INVALID_PARAMETER));
		EXPECT_EQ(out, nullptr);
	}
}

TEST_F(Normalize, AllocationFailures)
{
	auto *given = make_fti(mem, {tln("example.com."), excl("x.example.com"), dom("a.example.com", "A", S1),
	                             dom("b.example.com", "a", S2)});
	auto *stored = make_fti(mem, {tln("example.com", 2, 7), excl("y.example.com"),
	                              dom("c.example.com", "C", S3, LSA_SID_DISABLED_ADMIN)});
	auto *trust = tdo("t.org");
	// The process-wide charset handle is made on first use, outside the
	// runs: its lazy set-up has a fallback of its own.
	EXPECT_EQ(strcasecmp_m("a", "A"), 0);
	auto expect_no_memory = [](NTSTATUS st, const void *out) {
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
			EXPECT_EQ(out, nullptr);
		}
		return NT_STATUS_IS_OK(st);
	};
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct lsa_ForestTrustInformation *out = nullptr;
		return expect_no_memory(dsdb_trust_normalize_forest_info_step1(ctx, given, &out), out);
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct lsa_ForestTrustInformation *out = nullptr;
		return expect_no_memory(dsdb_trust_normalize_forest_info_step2(ctx, given, &out), out);
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct lsa_ForestTrustInformation *out = nullptr;
		return expect_no_memory(dsdb_trust_merge_forest_info(ctx, trust, stored, given, &out), out);
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		auto *coll = hpool_zero(ctx, struct lsa_ForestTrustCollisionInfo);
		if (coll == nullptr)
			return false;
		NTSTATUS st = dsdb_trust_collision_append(coll, LSA_FOREST_TRUST_COLLISION_OTHER, 3, 4, "ref.org");
		bool ok = NT_STATUS_IS_OK(st);
		if (!ok) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
			EXPECT_EQ(coll->count, 0u);
			hpool_free(coll);
		} else {
			EXPECT_STREQ(coll->entries[0]->name.string, "ref.org");
		}
		return ok;
	});
}

} // namespace
