// Allocation-failure runs of marshalling operations (pushes, pulls,
// prints) on top of run_alloc_failures.
//
// op(mem_ctx) returns the operation's ndr_err_code. A pull leaves what it
// pulled so far under its memory context when it fails (callers discard
// that context), so ops that pull do so into a scratch context of their
// own below mem_ctx and free it on failure. Every failing run must end in
// NDR_ERR_ALLOC; blocks left on mem_ctx or on the null context (a
// message or temporary allocated with no parent and never freed) fail
// the test (null tracking is on for the runs and off again after them).
// check(mem_ctx) runs once, after the run that succeeded.
#pragma once

#include "common/alloc_fail.h"
#include "hpool/hpool_internal.h"

#include <gtest/gtest.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include <functional>

namespace korvi::test {

// Fails the nth allocation from now while alive, for operations whose
// failure is not an error code (a size that reads 0).
class AllocFailGuard {
public:
	explicit AllocFailGuard(long n) { korvi::hpool::test_fail_nth(n); }
	~AllocFailGuard() { korvi::hpool::test_fail_nth(0); }
	AllocFailGuard(const AllocFailGuard &) = delete;
	AllocFailGuard &operator=(const AllocFailGuard &) = delete;
	bool fired() const { return korvi::hpool::test_fail_fired(); }
};

inline size_t ndr_alloc_failures(const std::function<enum ndr_err_code(HPOOL_CTX *mem_ctx)> &op,
                                 const std::function<void(HPOOL_CTX *mem_ctx)> &check = nullptr)
{
	// the log's class table and a first run outside the count set up what
	// the library keeps for good (conversion handles, log buffers)
	{
		(void)debug_add_class("all");
		HPOOL_CTX *warm = hpool_new(nullptr);
		EXPECT_EQ(op(warm), NDR_ERR_SUCCESS) << "the operation fails with no allocation failing";
		hpool_free(warm);
	}
	hpool_enable_null_tracking_no_autofree();
	size_t runs = run_alloc_failures(
	        [&](HPOOL_CTX *mem_ctx) {
		        size_t outside = hpool_total_blocks(nullptr) - hpool_total_blocks(mem_ctx);
		        enum ndr_err_code err = op(mem_ctx);
		        EXPECT_EQ(hpool_total_blocks(nullptr) - hpool_total_blocks(mem_ctx), outside)
		                << "blocks left on the null context (error " << (int)err << ")";
		        if (err != NDR_ERR_SUCCESS) {
			        EXPECT_EQ(err, NDR_ERR_ALLOC) << ndr_map_error2string(err);
			        return false;
		        }
		        return true;
	        },
	        check);
	hpool_disable_null_tracking();
	return runs;
}

// A pull of fn into *r over blob (all of it must be read), into a scratch
// context below mem_ctx that goes again when the pull fails.
template <typename T, typename Fn>
enum ndr_err_code pull_scratch(HPOOL_CTX *mem_ctx, const DATA_BLOB &blob, T *r, Fn fn, uint32_t flags = 0,
                               const T &init = T{})
{
	*r = init;
	HPOOL_CTX *scratch = hpool_new(mem_ctx);
	if (scratch == nullptr) {
		return NDR_ERR_ALLOC;
	}
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, scratch);
	if (ndr == nullptr) {
		hpool_free(scratch);
		return NDR_ERR_ALLOC;
	}
	ndr->flags = flags;
	enum ndr_err_code err = fn(ndr, NDR_SCALARS | NDR_BUFFERS, r);
	uint32_t highest = ndr->offset > ndr->relative_highest_offset ? ndr->offset : ndr->relative_highest_offset;
	if (err == NDR_ERR_SUCCESS && highest < ndr->data_size) {
		err = NDR_ERR_UNREAD_BYTES;
	}
	if (err != NDR_ERR_SUCCESS) {
		hpool_free(scratch);
		return err;
	}
	hpool_free(ndr);
	return NDR_ERR_SUCCESS;
}

// A push of fn(r) with the given context flags into *out (a copy under
// mem_ctx); the push context goes in every case.
template <typename T, typename Fn>
enum ndr_err_code push_flags(HPOOL_CTX *mem_ctx, const T *r, Fn fn, uint32_t flags, DATA_BLOB *out)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem_ctx);
	if (ndr == nullptr) {
		return NDR_ERR_ALLOC;
	}
	ndr->flags = flags;
	enum ndr_err_code err = fn(ndr, NDR_SCALARS | NDR_BUFFERS, r);
	if (err == NDR_ERR_SUCCESS) {
		*out = ndr_push_blob(ndr);
		hpool_steal(mem_ctx, ndr->data);
	}
	hpool_free(ndr);
	return err;
}

} // namespace korvi::test
