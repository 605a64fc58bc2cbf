// The account-manager calls through the rows of the interface table, as a
// binding handle marshals them: one case table of request and reply bytes
// per family of calls, each vector pulled back and pushed again, and the
// call-level rules (NULL references, levels taken from the request,
// out-halves prepared by the request's pull, the lookups' bounds).
#include "ndr_samr/samr_cases.h"

#include "common/ndr_alloc_fail.h"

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

// Every case's request and reply pulled (with and without the reference
// flag), pushed and printed again while the nth allocation fails: a clean
// NDR_ERR_ALLOC and nothing left behind.
TEST(SamrCalls, EveryCaseFailsCleanlyWhenMemoryRunsOut)
{
	for (const auto &table : {connect_domain_cases(), creation_lookup_cases(), group_alias_user_cases(),
	                          later_revision_cases(), remaining_cases()}) {
		for (const auto &c : table) {
			SCOPED_TRACE(c.what);
			Mem mem;
			Store s;
			void *r = record(mem.ctx, c.opnum);
			c.fill(r, s);
			Bytes in = push_row(mem.ctx, c.opnum, NDR_IN, r), out = push_row(mem.ctx, c.opnum, NDR_OUT, r);
			size_t runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem_ctx) {
				HPOOL_CTX *scratch = hpool_new(mem_ctx);
				if (scratch == nullptr) {
					return NDR_ERR_ALLOC;
				}
				void *back = hpool_zero_size(scratch, row(c.opnum)->struct_size);
				enum ndr_err_code err = back ? NDR_ERR_SUCCESS : NDR_ERR_ALLOC;
				auto half = [&](const Bytes &b, int flags, uint32_t ref_alloc) {
					DATA_BLOB blob = data_blob_const(b.data(), b.size());
					struct ndr_pull *ndr = ndr_pull_init_blob(&blob, scratch);
					if (ndr == nullptr) {
						return NDR_ERR_ALLOC;
					}
					ndr->flags |= ref_alloc;
					return row(c.opnum)->ndr_pull(ndr, flags, back);
				};
				for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
					err = err ? err : half(in, NDR_IN, ref_alloc);
					err = err ? err : half(out, NDR_OUT, ref_alloc);
				}
				if (err == NDR_ERR_SUCCESS) {
					struct ndr_push *p = ndr_push_init_ctx(scratch);
					err = p ? row(c.opnum)->ndr_push(p, NDR_IN | NDR_OUT, back) : NDR_ERR_ALLOC;
				}
				if (err == NDR_ERR_SUCCESS &&
				    ndr_print_function_string(scratch, row(c.opnum)->ndr_print, "r", NDR_IN | NDR_OUT,
				                              back) == nullptr) {
					err = NDR_ERR_ALLOC;
				}
				hpool_free(scratch);
				return err;
			});
			EXPECT_GT(runs, 2u);
		}
	}
}

} // namespace
