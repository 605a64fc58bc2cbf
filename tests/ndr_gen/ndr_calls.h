// Calls of a generated interface reached through its table by opnum, as
// the call layer reaches them: a record of the call's size, the push, pull
// and print of one half, the check of a wire vector and allocation-failure
// runs over a request and its reply.
#pragma once

#include "common/ndr_alloc_fail.h"
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/ndr.h>

#include <string>

namespace ndrgen_test {

class NdrCalls {
public:
	explicit NdrCalls(const struct ndr_interface_table *table) : table_(table) {}

	const struct ndr_interface_call *row(uint32_t opnum) const { return &table_->calls[opnum]; }

	// A zeroed record of the call's own size, under mem.
	void *record(HPOOL_CTX *mem, uint32_t opnum) const { return hpool_zero_size(mem, row(opnum)->struct_size); }

	Bytes push(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r, enum ndr_err_code *err = nullptr,
	           uint32_t ctx_flags = 0) const
	{
		struct ndr_push *ndr = ndr_push_init_ctx(mem);
		ndr->flags |= ctx_flags;
		enum ndr_err_code e = row(opnum)->ndr_push(ndr, flags, r);
		if (err != nullptr) {
			*err = e;
		}
		if (e != NDR_ERR_SUCCESS) {
			return {};
		}
		return Bytes(ndr->data, ndr->data + ndr->offset);
	}

	// Pulls one half; the whole input must be consumed on success.
	enum ndr_err_code pull(HPOOL_CTX *mem, uint32_t opnum, int flags, const Bytes &b, void *r,
	                       uint32_t ctx_flags = 0) const
	{
		struct ndr_pull *ndr = pull_over(mem, b, ctx_flags);
		enum ndr_err_code e = row(opnum)->ndr_pull(ndr, flags, r);
		if (e == NDR_ERR_SUCCESS && ndr->offset != ndr->data_size) {
			ADD_FAILURE() << "opnum " << opnum << ": " << (ndr->data_size - ndr->offset) << " bytes left";
		}
		return e;
	}

	std::string print(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r) const
	{
		char *s = ndr_print_function_string(mem, row(opnum)->ndr_print, row(opnum)->name, flags, r);
		return s ? std::string(s) : std::string();
	}

	// A wire vector of one half: pulled (after the request that primes a
	// reply's levels and sizes, when given) and pushed again to the same
	// bytes, with and without NDR_FLAG_REF_ALLOC.
	void expect_round_trip(uint32_t opnum, int half, const Bytes *prime, const Bytes &bytes) const
	{
		for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
			Mem mem;
			void *r = record(mem.ctx, opnum);
			if (prime != nullptr) {
				ASSERT_EQ(pull(mem.ctx, opnum, NDR_IN, *prime, r, ref_alloc), NDR_ERR_SUCCESS)
				        << "prime";
			}
			ASSERT_EQ(pull(mem.ctx, opnum, half, bytes, r, ref_alloc), NDR_ERR_SUCCESS);
			enum ndr_err_code err;
			EXPECT_EQ(to_hex(push(mem.ctx, opnum, half, r, &err)), to_hex(bytes));
			EXPECT_EQ(err, NDR_ERR_SUCCESS);
		}
	}

	// Allocation failures in the pull of a request (when given) and its
	// reply into one record, with and without NDR_FLAG_REF_ALLOC, and in
	// pushing the reply again when push_back is set. Returns the runs.
	size_t alloc_failures(uint32_t opnum, const Bytes *prime, const Bytes &bytes, bool push_back = false) const
	{
		return korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem_ctx) {
			HPOOL_CTX *scratch = hpool_new(mem_ctx);
			if (scratch == nullptr) {
				return NDR_ERR_ALLOC;
			}
			void *r = hpool_zero_size(scratch, row(opnum)->struct_size);
			enum ndr_err_code err = r ? NDR_ERR_SUCCESS : NDR_ERR_ALLOC;
			// over the vectors themselves: a copy could fail before the pull
			auto half = [&](const Bytes &b, int flags, uint32_t ref_alloc) {
				DATA_BLOB blob = data_blob_const(b.data(), b.size());
				struct ndr_pull *ndr = ndr_pull_init_blob(&blob, scratch);
				if (ndr == nullptr) {
					return NDR_ERR_ALLOC;
				}
				ndr->flags |= ref_alloc;
				return row(opnum)->ndr_pull(ndr, flags, r);
			};
			for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
				if (prime != nullptr) {
					err = err ? err : half(*prime, NDR_IN, ref_alloc);
				}
				err = err ? err : half(bytes, NDR_OUT, ref_alloc);
			}
			if (err == NDR_ERR_SUCCESS && push_back) {
				struct ndr_push *p = ndr_push_init_ctx(scratch);
				err = p ? row(opnum)->ndr_push(p, NDR_OUT, r) : NDR_ERR_ALLOC;
			}
			hpool_free(scratch);
			return err;
		});
	}

private:
	const struct ndr_interface_table *table_;
};

} // namespace ndrgen_test
