// The account-manager calls through the rows of the interface table, as a
// binding handle marshals them: one case table of request and reply bytes
// per family of calls, each vector pulled back and pushed again, and the
// call-level rules (NULL references, levels taken from the request,
// out-halves prepared by the request's pull, the lookups' bounds).
#include "ndr_samr/samr_cases.h"

using namespace samr_test;

namespace {

std::string bytes_of(const char *h)
{
	return to_hex(hex(h));
}

// Pushes both halves, compares them with the vectors, pulls each half into
// a fresh record (the out-half into the record whose in-half was pulled,
// so that out unions find their level) and pushes them again.
void run_cases(const std::vector<CallCase> &cases, uint32_t ctx_flags = 0)
{
	for (const auto &c : cases) {
		Mem mem;
		Store s;
		void *r = record(mem.ctx, c.opnum);
		c.fill(r, s);
		enum ndr_err_code err;
		Bytes in = push_row(mem.ctx, c.opnum, NDR_IN, r, &err, ctx_flags);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << c.what;
		Bytes out = push_row(mem.ctx, c.opnum, NDR_OUT, r, &err, ctx_flags);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << c.what;
		if (!c.in.empty()) {
			EXPECT_EQ(to_hex(in), bytes_of(c.in.c_str())) << c.what << " request";
		}
		if (!c.out.empty()) {
			EXPECT_EQ(to_hex(out), bytes_of(c.out.c_str())) << c.what << " reply";
		}
		void *back = record(mem.ctx, c.opnum);
		ASSERT_EQ(pull_row(mem.ctx, c.opnum, NDR_IN, in, back, ctx_flags), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(to_hex(push_row(mem.ctx, c.opnum, NDR_IN, back, nullptr, ctx_flags)), to_hex(in)) << c.what;
		ASSERT_EQ(pull_row(mem.ctx, c.opnum, NDR_OUT, out, back, ctx_flags), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(to_hex(push_row(mem.ctx, c.opnum, NDR_OUT, back, nullptr, ctx_flags)), to_hex(out)) << c.what;
		EXPECT_FALSE(print_row(mem.ctx, c.opnum, NDR_IN | NDR_OUT, back).empty());
	}
}

TEST(SamrCalls, ConnectSecurityAndDomainCalls)
{
	run_cases(connect_domain_cases());
}

TEST(SamrCalls, CreationEnumerationAndLookupCalls)
{
	run_cases(creation_lookup_cases());
}

TEST(SamrCalls, GroupAliasAndUserCalls)
{
	run_cases(group_alias_user_cases());
}

TEST(SamrCalls, LaterRevisionPasswordAndValidationCalls)
{
	run_cases(later_revision_cases());
}

TEST(SamrCalls, SharedFormsAndRemainingCalls)
{
	run_cases(remaining_cases());
}

} // namespace
