// Pulls random bytes through the engine: a record with unique and relative
// pointers, conformant and varying arrays, strings in several forms, a
// string array, a blob, SIDs and sub-contexts; the first byte picks flags.
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_gen.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include "ndr_fuzz_util.h"

namespace {

enum ndr_err_code pull_record(struct ndr_pull *ndr, int depth)
{
	uint32_t ptr = 0, u32 = 0;
	uint16_t u16 = 0;
	uint64_t u64 = 0;
	const char *s = nullptr;
	NDR_CHECK(ndr_pull_uint1632(ndr, NDR_SCALARS, &u16));
	NDR_CHECK(ndr_pull_hyper(ndr, NDR_SCALARS, &u64));
	NDR_CHECK(ndr_pull_generic_ptr(ndr, &ptr));

	// conformant varying UTF-16 string as generated code pulls it
	uint8_t key;
	NDR_CHECK(ndr_pull_array_size(ndr, &key));
	NDR_CHECK(ndr_pull_array_length(ndr, &key));
	uint32_t size = ndr_get_array_size(ndr, &key), length = ndr_get_array_length(ndr, &key);
	if (length > size) {
		return NDR_ERR_ARRAY_SIZE;
	}
	NDR_CHECK(ndr_check_string_terminator(ndr, length, 2));
	NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, &s, length, 2, CHARSET_UTF16LE));

	// conformant uint32 array, size checked before allocating
	uint8_t akey;
	NDR_CHECK(ndr_pull_array_size(ndr, &akey));
	uint32_t n = ndr_get_array_size(ndr, &akey);
	uint32_t *arr = nullptr;
	NDR_PULL_ARRAY_CHECK(ndr, n, sizeof(uint32_t), 4);
	NDR_PULL_ALLOC_N(ndr, arr, n);
	for (uint32_t i = 0; i < n; i++) {
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &arr[i]));
	}

	// relative pointer to a nested record
	uint32_t rel = 0;
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &rel));
	if (rel != 0 && depth < 4) {
		uint8_t target;
		NDR_CHECK(ndr_pull_relative_ptr1(ndr, &target, rel));
		uint32_t save = ndr->offset;
		NDR_CHECK(ndr_pull_relative_ptr2(ndr, &target));
		enum ndr_err_code err = pull_record(ndr, depth + 1);
		(void)err;
		ndr->offset = save;
	}

	struct dom_sid sid;
	NDR_CHECK(ndr_pull_dom_sid2(ndr, NDR_SCALARS, &sid));
	NDR_CHECK(ndr_pull_dom_sid28(ndr, NDR_SCALARS, &sid));

	DATA_BLOB blob;
	NDR_CHECK(ndr_pull_DATA_BLOB(ndr, NDR_SCALARS, &blob));

	for (size_t header : {(size_t)0, (size_t)2, (size_t)4, NDR_SUBCONTEXT_TYPE_SERIALIZATION}) {
		struct ndr_pull *sub = nullptr;
		NDR_CHECK(ndr_pull_subcontext_start(ndr, &sub, header, header == 0 ? 8 : -1));
		uint32_t saved = sub->flags;
		sub->flags |= NDR_FLAG_STR_NULLTERM;
		(void)ndr_pull_string(sub, NDR_SCALARS, &s);
		sub->flags = saved;
		NDR_CHECK(ndr_pull_subcontext_end(ndr, sub, header, header == 0 ? 8 : -1));
	}

	static const uint32_t string_forms[] = {
	        NDR_FLAG_STR_LEN4 | NDR_FLAG_STR_SIZE4,
	        NDR_FLAG_STR_SIZE2 | NDR_FLAG_STR_NOTERM | NDR_FLAG_STR_BYTESIZE | NDR_FLAG_STR_DOS,
	        NDR_FLAG_STR_SIZE4 | NDR_FLAG_STR_UTF8 | NDR_FLAG_STR_CHARLEN,
	        NDR_FLAG_STR_NULLTERM | NDR_FLAG_STR_RAW8,
	};
	uint32_t saved = ndr->flags;
	for (uint32_t f : string_forms) {
		ndr->flags = saved | f;
		enum ndr_err_code err = ndr_pull_string(ndr, NDR_SCALARS, &s);
		ndr->flags = saved;
		NDR_CHECK(err);
	}
	// the list takes the rest: DOS or UTF-16 (where a lone last byte can
	// be left) as the position happens to be even or odd
	uint32_t list_charset = (ndr->offset & 1) ? 0 : NDR_FLAG_STR_DOS;
	ndr->flags = saved | NDR_FLAG_STR_NOTERM | NDR_FLAG_REMAINING | list_charset;
	const char **list = nullptr;
	enum ndr_err_code err = ndr_pull_string_array(ndr, NDR_SCALARS, &list);
	ndr->flags = saved;
	(void)u32;
	return err;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	static const uint32_t flag_sets[] = {
	        0,
	        NDR_FLAG_BIGENDIAN,
	        NDR_FLAG_NDR64,
	        NDR_FLAG_NOALIGN | NDR_FLAG_PAD_CHECK,
	        NDR_FLAG_INCOMPLETE_BUFFER | NDR_FLAG_SUBCONTEXT_NO_UNREAD_BYTES,
	};
	HPOOL_CTX *mem = hpool_new(nullptr);
	DATA_BLOB blob = data_blob_const(data + 1, size - 1);
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	if (ndr != nullptr) {
		ndr->flags = flag_sets[data[0] % (sizeof(flag_sets) / sizeof(flag_sets[0]))];
		(void)korvi::fuzz::metered(mem, ndr->data_size, [&] { return pull_record(ndr, 0); });
	}
	hpool_free(mem);
	return 0;
}
