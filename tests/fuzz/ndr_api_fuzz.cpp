// The engine's exported primitives as a program calls them: random
// sequences of pushes, pulls, relative pointers, sub-contexts, compressed
// sub-contexts and prints with random arguments, between which the public
// fields a caller may set (offsets, relative offsets, flags, counts, a
// lowered data size) take random values. The first byte picks an
// allocation to fail, so every path runs out of memory somewhere too (the
// torture program fails each allocation of every seed in turn).
// Every call must end with a code: a memory error, an unsigned wrap, an
// assertion or a buffer-size invariant broken stops the target.
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/ndr_compression.h>
#include <korvi/ndr_dns.h>
#include <korvi/ndr_secchan.h>

#include "api_fuzz.h"
#include "hpool/hpool_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct input : korvi::fuzz::api_input {
	// Mostly small values and the edges, so that sequences reach the
	// checks past the buffers' ends as well as the paths inside them.
	uint32_t position(uint32_t near)
	{
		switch (u8() & 7) {
		case 0:
			return u8();
		case 1:
			return u16();
		case 2:
			return near + (u8() & 31);
		case 3:
			return near > 32 ? near - (u8() & 31) : 0;
		case 4:
			return UINT32_MAX - (u8() & 15);
		case 5:
			return 0x80000000u + u8();
		default:
			return u32();
		}
	}
};

uint8_t keys[8]; // the pointers relative and full pointers are remembered for

const void *key(input &in)
{
	uint8_t k = in.u8();
	return k == 0xFF ? nullptr : &keys[k & 7];
}

size_t header_size(input &in)
{
	static const size_t sizes[] = {0, 2, 4, NDR_SUBCONTEXT_TYPE_SERIALIZATION, NDR_SUBCONTEXT_PIPE_VIEW, 3};
	return sizes[in.u8() % (sizeof(sizes) / sizeof(sizes[0]))];
}

ssize_t size_is(input &in)
{
	uint8_t b = in.u8();
	if (b & 0x80) {
		return -1;
	}
	return (b & 0x40) ? (ssize_t)in.u32() : (ssize_t)(b & 0x3F);
}

// A short text from the input, at most 40 bytes, terminated.
const char *text(input &in, char *buf)
{
	size_t n = in.u8() % 41;
	for (size_t i = 0; i < n; i++) {
		char c = (char)in.u8();
		buf[i] = c == 0 ? '.' : c;
	}
	buf[n] = 0;
	return buf;
}

struct print_args {
	uint32_t lines;
	uint32_t depth;
};

void print_lines(struct ndr_print *ndr, const char *name, const void *r)
{
	const auto *a = static_cast<const print_args *>(r);
	ndr_print_struct(ndr, name, "lines");
	ndr->depth += a->depth;
	for (uint32_t i = 0; i < a->lines; i++) {
		ndr_print_uint32(ndr, "i", i);
		ndr_print_string(ndr, "s", i % 3 ? "text" : nullptr);
	}
	ndr->depth -= a->depth;
}

void check_push(const struct ndr_push *ndr)
{
	// the engine's own growth keeps a spare byte; nothing shrinks the buffer
	if (ndr->data == nullptr || ndr->alloc_size == 0) {
		abort();
	}
}

void run(input &in, HPOOL_CTX *mem)
{
	struct ndr_push *top_push = ndr_push_init_ctx(mem);
	uint8_t data_len = in.u8();
	uint8_t data[256];
	for (unsigned i = 0; i < data_len; i++) {
		data[i] = in.u8();
	}
	DATA_BLOB blob = {data, data_len};
	struct ndr_pull *top_pull = ndr_pull_init_blob(&blob, mem);
	if (top_push == nullptr || top_pull == nullptr) {
		return;
	}
	struct ndr_push *push = top_push;
	struct ndr_pull *pull = top_pull;
	struct ndr_push *sub_push = nullptr, *comp_push = nullptr;
	struct ndr_pull *sub_pull = nullptr, *comp_pull = nullptr;
	size_t sub_push_header = 0, sub_pull_header = 0;
	ssize_t sub_push_size = -1, sub_pull_size = -1;
	int comp_alg = 3;
	ssize_t comp_len = 0;
	char buf[48];
	for (int step = 0; step < 200 && in.left > 0; step++) {
		uint8_t op = in.u8();
		uint32_t u = 0;
		uint16_t u16 = 0;
		uint64_t u64 = 0;
		const char *s = nullptr;
		DATA_BLOB b;
		switch (op % 64) {
		// the public fields
		case 0:
			push->offset = in.position(push->alloc_size);
			break;
		case 1:
			push->relative_end_offset = in.position(push->alloc_size);
			break;
		case 2:
			push->relative_base_offset = in.position(push->offset);
			break;
		case 3:
			push->flags = in.u32();
			break;
		case 4:
			pull->offset = in.position(pull->data_size);
			break;
		case 5: {
			uint32_t v = in.position(pull->data_size);
			if (v < pull->data_size) {
				pull->data_size = v;
			}
			break;
		}
		case 6:
			pull->relative_base_offset = in.position(pull->offset);
			pull->relative_highest_offset = in.position(pull->data_size);
			pull->relative_rap_convert = in.u16();
			break;
		case 7:
			pull->flags = in.u32();
			break;
		case 8:
			push->ptr_count = in.position(0);
			pull->ptr_count = in.position(0);
			break;
		case 9:
			pull->relative_highest_offset = 0;
			pull->relative_base_offset = 0;
			break;
		// pushes
		case 10:
			(void)ndr_push_uint8(push, NDR_SCALARS, in.u8());
			break;
		case 11:
			(void)ndr_push_uint16(push, NDR_SCALARS, in.u16());
			break;
		case 12:
			(void)ndr_push_uint32(push, in.u8() & 1 ? NDR_SCALARS : 0x400, in.u32());
			break;
		case 13:
			(void)ndr_push_hyper(push, NDR_SCALARS, in.u32());
			break;
		case 14: {
			uint8_t n = in.u8() & 63;
			// the buffer's own bytes at times, which growing it moves
			const uint8_t *src = (n & 1) && push->offset <= push->alloc_size && push->offset >= n
			                             ? push->data + push->offset - n
			                             : data;
			(void)ndr_push_bytes(push, src, n);
			break;
		}
		case 15:
			(void)ndr_push_zero(push, in.u16());
			break;
		case 16:
			(void)ndr_push_align(push, in.u8() % 9);
			break;
		case 17:
			(void)ndr_push_expand(push, in.position(0));
			break;
		case 18:
			(void)ndr_push_string(push, NDR_SCALARS, text(in, buf));
			break;
		case 19:
			b = data_blob_const(data, data_len % 64);
			(void)ndr_push_DATA_BLOB(push, NDR_SCALARS, b);
			break;
		case 20:
			(void)ndr_push_relative_ptr1(push, key(in));
			break;
		case 21:
			(void)ndr_push_short_relative_ptr1(push, key(in));
			break;
		case 22:
			(void)ndr_push_relative_ptr2_start(push, key(in));
			break;
		case 23:
			(void)ndr_push_relative_ptr2_end(push, key(in));
			break;
		case 24:
			(void)ndr_push_short_relative_ptr2(push, key(in));
			break;
		case 25:
			(void)ndr_push_setup_relative_base_offset1(push, key(in), in.position(push->offset));
			break;
		case 26:
			(void)ndr_push_setup_relative_base_offset2(push, key(in));
			break;
		case 27:
			if (sub_push == nullptr) {
				sub_push_header = header_size(in);
				sub_push_size = size_is(in);
				if (ndr_push_subcontext_start(top_push, &sub_push, sub_push_header, sub_push_size) ==
				    NDR_ERR_SUCCESS) {
					push = sub_push;
				}
			}
			break;
		case 28:
			if (sub_push != nullptr) {
				// at times with another size than the start's
				ssize_t size = in.u8() & 1 ? size_is(in) : sub_push_size;
				(void)ndr_push_subcontext_end(top_push, sub_push, sub_push_header, size);
				sub_push = nullptr;
				push = top_push;
			}
			break;
		case 29:
			(void)ndr_push_unique_ptr(push, key(in));
			break;
		case 30:
			(void)ndr_push_full_ptr(push, key(in));
			break;
		case 31: {
			// a reused buffer: the names' keys must not be the caller's text
			char name[48];
			(void)ndr_push_dns_string(push, NDR_SCALARS, text(in, name));
			memset(name, 'q', sizeof(name) - 1);
			break;
		}
		case 32: {
			char name[48];
			(void)ndr_push_nbt_string(push, NDR_SCALARS, text(in, name));
			memset(name, 'q', sizeof(name) - 1);
			break;
		}
		case 33: {
			DATA_BLOB out = ndr_push_blob(push);
			if (out.length > push->alloc_size || (out.length != 0 && out.data != push->data)) {
				abort();
			}
			break;
		}
		case 34:
			(void)ndr_push_charset(push, NDR_SCALARS, text(in, buf), in.u8(), 2, CHARSET_UTF16LE);
			break;
		case 35:
			(void)ndr_push_trailer_align(push, in.u8() % 9);
			(void)ndr_push_pipe_chunk_trailer(push, NDR_SCALARS, in.u32());
			break;
		case 36:
			if (comp_push == nullptr && sub_push == nullptr) {
				comp_alg = in.u8() % 4;
				if (ndr_push_compression_start(top_push, &comp_push, comp_alg, in.u16()) ==
				    NDR_ERR_SUCCESS) {
					push = comp_push;
				}
			}
			break;
		case 37:
			if (comp_push != nullptr) {
				(void)ndr_push_compression_end(top_push, comp_push, comp_alg, 0);
				comp_push = nullptr;
				push = top_push;
			}
			break;
		case 38:
			// the context the pull began with goes first; the window
			// or decompressed stream being pulled from is kept and
			// pulled from on
			if (pull != top_pull && (pull == sub_pull || pull == comp_pull)) {
				struct ndr_pull *fresh = ndr_pull_init_blob(&blob, mem);
				if (fresh != nullptr && hpool_steal(mem, pull) == pull) {
					hpool_free(top_pull);
					top_pull = fresh;
					sub_pull = comp_pull = nullptr;
				} else {
					hpool_free(fresh);
				}
			}
			break;
		// pulls
		case 40:
			(void)ndr_pull_uint8(pull, NDR_SCALARS, &keys[0]);
			break;
		case 41:
			(void)ndr_pull_uint16(pull, NDR_SCALARS, &u16);
			break;
		case 42:
			(void)ndr_pull_uint32(pull, NDR_SCALARS, &u);
			break;
		case 43:
			(void)ndr_pull_hyper(pull, NDR_SCALARS, &u64);
			break;
		case 44: {
			uint8_t dst[64];
			(void)ndr_pull_bytes(pull, dst, in.u8() & 63);
			break;
		}
		case 45:
			(void)ndr_pull_advance(pull, in.position(0));
			break;
		case 46:
			(void)ndr_pull_align(pull, in.u8() % 9);
			break;
		case 47:
			// a sub-context is a window on its parent's bytes, which
			// dropping or appending bytes would move: refused while open
			(void)ndr_pull_pop(pull);
			(void)ndr_pull_pop(top_pull);
			break;
		case 48:
			if (pull == top_pull || sub_pull != nullptr) {
				b = data_blob_const(in.u8() & 1 ? data : top_pull->data, in.u8() % (data_len + 1u));
				if (b.data == top_pull->data && b.length > top_pull->data_size) {
					b.length = top_pull->data_size;
				}
				(void)ndr_pull_append(top_pull, &b);
			}
			break;
		case 49:
			pull->flags |= NDR_FLAG_STR_NULLTERM;
			(void)ndr_pull_string(pull, NDR_SCALARS, &s);
			break;
		case 50:
			(void)ndr_pull_DATA_BLOB(pull, NDR_SCALARS, &b);
			break;
		case 51:
			(void)ndr_pull_relative_ptr1(pull, key(in), in.position(pull->data_size));
			break;
		case 52:
			(void)ndr_pull_relative_ptr2(pull, key(in));
			break;
		case 53:
			(void)ndr_pull_relative_ptr_short(pull, &u16);
			break;
		case 54: {
			const void *k = key(in);
			if (ndr_pull_array_size(pull, k) == NDR_ERR_SUCCESS &&
			    ndr_pull_array_length(pull, k) == NDR_ERR_SUCCESS) {
				uint32_t n = ndr_get_array_length(pull, k);
				if (ndr_check_string_terminator(pull, n, 2) == NDR_ERR_SUCCESS) {
					(void)ndr_pull_charset(pull, NDR_SCALARS, &s, n, 2, CHARSET_UTF16LE);
				}
			}
			break;
		}
		case 55:
			if (sub_pull == nullptr) {
				sub_pull_header = header_size(in);
				sub_pull_size = size_is(in);
				if (ndr_pull_subcontext_start(top_pull, &sub_pull, sub_pull_header, sub_pull_size) ==
				    NDR_ERR_SUCCESS) {
					pull = sub_pull;
				}
			}
			break;
		case 56:
			if (sub_pull != nullptr) {
				ssize_t size = in.u8() & 1 ? size_is(in) : sub_pull_size;
				(void)ndr_pull_subcontext_end(top_pull, sub_pull, sub_pull_header, size);
				sub_pull = nullptr;
				pull = top_pull;
			}
			break;
		case 57:
			(void)ndr_pull_generic_ptr(pull, &u);
			ndr_check_padding(pull, (size_t)1 << (in.u8() % 4));
			break;
		case 58:
			(void)ndr_pull_ipv4address(pull, NDR_SCALARS, &s);
			(void)ndr_pull_dns_string(pull, NDR_SCALARS, &s);
			break;
		case 59:
			(void)ndr_pull_nbt_string(pull, NDR_SCALARS, &s);
			break;
		case 60:
			if (comp_pull == nullptr && sub_pull == nullptr) {
				comp_alg = in.u8() % 4;
				comp_len = (ssize_t)in.u16();
				if (ndr_pull_compression_start(top_pull, &comp_pull, comp_alg, comp_len) ==
				    NDR_ERR_SUCCESS) {
					pull = comp_pull;
				}
			}
			break;
		case 61:
			if (comp_pull != nullptr) {
				(void)ndr_pull_compression_end(top_pull, comp_pull, comp_alg, comp_len);
				comp_pull = nullptr;
				pull = top_pull;
			}
			break;
		case 62: {
			print_args a = {in.u8(), in.u8() % 4u};
			char *t = ndr_print_struct_string(mem, print_lines, "r", &a);
			hpool_free(t);
			break;
		}
		default:
			(void)ndr_pull_uint3264(pull, NDR_SCALARS, &u);
			(void)ndr_pull_union_align(pull, in.u8() % 9);
			break;
		}
		check_push(push);
	}
	DATA_BLOB out = ndr_push_blob(top_push);
	if (out.length > top_push->alloc_size) {
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return korvi::fuzz::api_fuzz_entry<input>(data, size, [](input &in, HPOOL_CTX *mem) {
		run(in, mem);
	});
}
