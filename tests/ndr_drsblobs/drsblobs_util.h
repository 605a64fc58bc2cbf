// Fixtures of the stored directory blob tests.
#pragma once

#include "ndr_gen/ndr_gen_util.h"

#include "common/ndr_alloc_fail.h"

#include <string>
#include <type_traits>

namespace drsblobs_test {

using namespace ndrgen_test;

// The print of *r with the given print-context flags; secrets asks for
// the secret members in full.
template <typename T>
std::string print_of(HPOOL_CTX *mem, void (*fn)(struct ndr_print *, const char *, const T *), const T *r,
                     uint32_t flags = 0, bool secrets = false)
{
	struct Arg {
		void (*fn)(struct ndr_print *, const char *, const T *);
		const T *r;
		uint32_t flags;
		bool secrets;
	} a = {fn, r, flags, secrets};
	char *s = ndr_print_struct_string(
	        mem,
	        [](struct ndr_print *n, const char *nm, const void *p) {
		        const Arg *x = (const Arg *)p;
		        n->print_secrets = x->secrets;
		        n->flags |= x->flags;
		        x->fn(n, nm, x->r);
	        },
	        "r", &a);
	return s ? std::string(s) : std::string();
}

inline bool has(const std::string &text, const char *what)
{
	return text.find(what) != std::string::npos;
}

inline uint32_t le32(const Bytes &b, size_t at)
{
	return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// One byte of a good value changed, and the error its pull must give.
struct ByteEdit {
	const char *what;
	size_t at;
	uint8_t v;
	enum ndr_err_code err;
};

// Allocation-failure runs over *record's bytes: pulled, printed (unless
// print is false) and, when push_again, pushed again to the same length,
// all under one context of the run's own.
template <typename T>
void alloc_round_trip(HPOOL_CTX *mem, const T *record, enum ndr_err_code (*push_fn)(struct ndr_push *, int, const T *),
                      enum ndr_err_code (*pull_fn)(struct ndr_pull *, int, T *),
                      void (*print_fn)(struct ndr_print *, const char *, const T *), bool print = true,
                      bool push_again = true)
{
	Bytes b = push(mem, push_fn, record);
	ASSERT_FALSE(b.empty());
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		HPOOL_CTX *tmp = hpool_new(ctx);
		if (tmp == nullptr) {
			return NDR_ERR_ALLOC;
		}
		T back;
		enum ndr_err_code err = korvi::test::pull_scratch(tmp, blob, &back, pull_fn);
		if (err == NDR_ERR_SUCCESS && print && print_of(tmp, print_fn, (const T *)&back).empty()) {
			err = NDR_ERR_ALLOC;
		}
		DATA_BLOB out = {};
		if (err == NDR_ERR_SUCCESS && push_again) {
			err = korvi::test::push_flags(tmp, (const T *)&back, push_fn, 0, &out);
			if (err == NDR_ERR_SUCCESS && out.length != b.size()) {
				err = NDR_ERR_LENGTH;
			}
		}
		hpool_free(tmp);
		return err;
	});
}

} // namespace drsblobs_test
