// Helpers of the marshalling fuzz targets: a record pulled, printed and
// pushed again; a call's request pulled, then its reply into the same
// record, as a client holds it, each half printed and pushed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_gen.h"

namespace korvi::fuzz {

// The decoded-size meter: what a pull of n input bytes leaves allocated
// (bytes and allocator headers) stays within the budget ndr.h states,
// NDR_PULL_BUDGET_FACTOR x n + NDR_PULL_BUDGET_BASE, plus the pull's own
// bookkeeping (at most a token per 4 input bytes). Counts, sizes and
// relative pointers that make a pull decode more than that stop the target.
// A request's pull may also make the out storage its values size: room for
// a reply of at most 15 MiB on the wire (the largest a pipe accepts), each
// wire byte of an element standing for at most 16 bytes of storage.
constexpr uint64_t request_room = (uint64_t)0xF00000 * 16;

class decoded_meter {
public:
	decoded_meter(HPOOL_CTX *mem, size_t input, uint64_t extra = 0)
	        : mem_(mem), input_(input), extra_(extra), start_(used(mem))
	{
	}
	void check() const
	{
		uint64_t now = used(mem_);
		uint64_t bookkeeping = input_ / 4 * (korvi::ndr::token_max_bytes + NDR_PULL_BLOCK_COST);
		if (now > start_ &&
		    now - start_ > (uint64_t)NDR_PULL_BUDGET_FACTOR * input_ + NDR_PULL_BUDGET_BASE + bookkeeping + extra_) {
			__builtin_trap();
		}
	}

private:
	static uint64_t used(HPOOL_CTX *mem)
	{
		return hpool_total_size(mem) + (uint64_t)NDR_PULL_BLOCK_COST * hpool_total_blocks(mem);
	}
	HPOOL_CTX *mem_;
	uint64_t input_;
	uint64_t extra_;
	uint64_t start_;
};

// pull() of input bytes under the meter.
template <typename Fn>
inline enum ndr_err_code metered(HPOOL_CTX *mem, size_t input, Fn pull, uint64_t extra = 0)
{
	decoded_meter meter(mem, input, extra);
	enum ndr_err_code err = pull();
	meter.check();
	return err;
}

template <typename T, auto Pull, auto Push, auto Print>
inline void record(HPOOL_CTX *mem, struct ndr_pull *ndr)
{
	T *r = hpool_zero(mem, T);
	if (r == nullptr ||
	    metered(mem, ndr->data_size, [&] { return Pull(ndr, NDR_SCALARS | NDR_BUFFERS, r); }) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_struct_string(
	        mem, [](struct ndr_print *n, const char *nm, const void *p) { Print(n, nm, (const T *)p); }, "r", r);
	struct ndr_push *out = ndr_push_init_ctx(mem);
	if (out != nullptr) {
		(void)Push(out, NDR_SCALARS | NDR_BUFFERS, r);
	}
}

// A union record at the level the input picks, pulled, printed and pushed
// again at that level.
template <typename U, auto Pull, auto Push, auto Print>
inline void arm(HPOOL_CTX *mem, struct ndr_pull *ndr, uint32_t level)
{
	U *r = hpool_zero(mem, U);
	if (r == nullptr || ndr_pull_set_switch_value(ndr, r, level) != NDR_ERR_SUCCESS ||
	    metered(mem, ndr->data_size, [&] { return Pull(ndr, NDR_SCALARS | NDR_BUFFERS, r); }) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_union_string(
	        mem, [](struct ndr_print *n, const char *nm, const void *p) { Print(n, nm, (const U *)p); }, "r", level,
	        r);
	struct ndr_push *out = ndr_push_init_ctx(mem);
	if (out != nullptr && ndr_push_set_switch_value(out, r, level) == NDR_ERR_SUCCESS) {
		(void)Push(out, NDR_SCALARS | NDR_BUFFERS, r);
	}
}

// The pull flags an input byte picks: NDR64 and NDR_FLAG_REF_ALLOC.
inline uint32_t flags_of(uint8_t pick)
{
	return ((pick & 1) ? NDR_FLAG_NDR64 : 0) | ((pick & 2) ? NDR_FLAG_REF_ALLOC : 0);
}

inline struct ndr_pull *pull_of(HPOOL_CTX *mem, const uint8_t *data, size_t size, uint32_t flags)
{
	DATA_BLOB blob = data_blob_const(data, size);
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	if (ndr != nullptr) {
		ndr->flags |= flags;
	}
	return ndr;
}

inline void call(HPOOL_CTX *mem, const struct ndr_interface_table *table, uint32_t opnum, const uint8_t *req,
                 size_t req_len, const uint8_t *rep, size_t rep_len, uint32_t flags)
{
	const struct ndr_interface_call *c = &table->calls[opnum];
	void *r = hpool_zero_size(mem, c->struct_size);
	struct ndr_pull *in = pull_of(mem, req, req_len, flags);
	if (r == nullptr || in == nullptr ||
	    metered(
	            mem, in->data_size, [&] { return c->ndr_pull(in, NDR_IN, r); }, request_room) != NDR_ERR_SUCCESS) {
		return;
	}
	// the out half now holds what a server would offer (buffers of the
	// requested sizes): printed only once a reply has filled it
	(void)ndr_print_function_string(mem, c->ndr_print, c->name, NDR_IN, r);
	struct ndr_push *push = ndr_push_init_ctx(mem);
	if (push != nullptr) {
		(void)c->ndr_push(push, NDR_IN | NDR_OUT, r);
	}
	struct ndr_pull *out = pull_of(mem, rep, rep_len, flags);
	if (out == nullptr ||
	    metered(mem, out->data_size, [&] { return c->ndr_pull(out, NDR_OUT, r); }) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_function_string(mem, c->ndr_print, c->name, NDR_OUT, r);
	push = ndr_push_init_ctx(mem);
	if (push != nullptr) {
		(void)c->ndr_push(push, NDR_OUT, r);
	}
}

// One half of a call (NDR_IN or NDR_OUT) pulled into r, printed and pushed
// again alone.
inline void half(HPOOL_CTX *mem, const struct ndr_interface_call *c, int which, void *r, const uint8_t *data,
                 size_t size, uint32_t flags)
{
	struct ndr_pull *ndr = pull_of(mem, data, size, flags);
	if (ndr == nullptr ||
	    metered(
	            mem, ndr->data_size, [&] { return c->ndr_pull(ndr, which, r); },
	            which == NDR_IN ? request_room : 0) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_function_string(mem, c->ndr_print, c->name, which, r);
	struct ndr_push *push = ndr_push_init_ctx(mem);
	if (push != nullptr) {
		(void)c->ndr_push(push, which, r);
	}
}

// Where a call's request ends in the size bytes that follow the pick.
inline size_t split_of(uint8_t pick, size_t size)
{
	return size ? pick % (size + 1) : 0;
}

// A call's request (the first split bytes), then its reply (the rest) into
// the same zeroed record, as a client holds it. A client's reply pull needs
// its out targets: the in-pull made them, or NDR_FLAG_REF_ALLOC does.
inline void halves(HPOOL_CTX *mem, const struct ndr_interface_call *c, const uint8_t *data, size_t size, size_t split,
                   uint32_t flags)
{
	void *r = hpool_zero_size(mem, c->struct_size);
	if (r != nullptr) {
		half(mem, c, NDR_IN, r, data, split, flags);
		half(mem, c, NDR_OUT, r, data + split, size - split, flags | NDR_FLAG_REF_ALLOC);
	}
}

// One record choice of a target: pulls a record from ndr, prints it and
// pushes it again. arg is the input's third byte (a union's level).
using record_fn = void (*)(HPOOL_CTX *mem, struct ndr_pull *ndr, uint8_t arg);

template <typename T, auto Pull, auto Push, auto Print>
inline void record_at(HPOOL_CTX *mem, struct ndr_pull *ndr, uint8_t)
{
	record<T, Pull, Push, Print>(mem, ndr);
}

template <typename U, auto Pull, auto Push, auto Print>
inline void arm_at(HPOOL_CTX *mem, struct ndr_pull *ndr, uint8_t level)
{
	arm<U, Pull, Push, Print>(mem, ndr, level);
}

// The record choice of generated type T, and of union U at a level.
#define KORVI_FUZZ_RECORD(T) (&korvi::fuzz::record_at<T, ndr_pull_##T, ndr_push_##T, ndr_print_##T>)
#define KORVI_FUZZ_ARM(U)    (&korvi::fuzz::arm_at<U, ndr_pull_##U, ndr_push_##U, ndr_print_##U>)

// The bytes pulled as the record of choices that pick selects.
inline void pick_record(HPOOL_CTX *mem, const uint8_t *data, size_t size, uint32_t flags, uint32_t pick, uint8_t arg,
                        std::span<const record_fn> choices)
{
	struct ndr_pull *ndr = pull_of(mem, data, size, flags);
	if (ndr != nullptr) {
		choices[pick % choices.size()](mem, ndr, arg);
	}
}

// How a target runs the call it picks: as halves() does, or as call() does.
enum class call_style {
	halves,
	whole
};

// The input of a call-and-record target: the first byte picks a call of the
// tables, in order, or past them one of the records; the second picks the
// pull flags; the third is where a call's request ends (and a union's
// level). The rest is what is pulled.
inline int run(const uint8_t *data, size_t size, std::initializer_list<const struct ndr_interface_table *> tables,
               std::span<const record_fn> choices, call_style style = call_style::halves)
{
	if (size < 3) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = flags_of(data[1]);
	uint8_t arg = data[2];
	data += 3;
	size -= 3;
	size_t split = split_of(arg, size);
	uint32_t opnum = pick;
	const struct ndr_interface_table *table = nullptr;
	for (const struct ndr_interface_table *t : tables) {
		if (opnum < t->num_calls) {
			table = t;
			break;
		}
		opnum -= t->num_calls;
	}
	if (table == nullptr) {
		pick_record(mem, data, size, flags, pick, arg, choices);
	} else if (style == call_style::whole) {
		call(mem, table, opnum, data, split, data + split, size - split, flags);
	} else {
		halves(mem, &table->calls[opnum], data, size, split, flags);
	}
	hpool_free(mem);
	return 0;
}

// The input of a target whose first data byte says where a call's request
// ends: the first byte picks a call of table, run as call() does (request
// after that byte, reply from the split on), or past the calls one of the
// records; the second picks the pull flags.
inline int run_leading_split(const uint8_t *data, size_t size, const struct ndr_interface_table *table,
                             std::span<const record_fn> choices)
{
	if (size < 2) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = flags_of(data[1]);
	data += 2;
	size -= 2;
	if (pick < table->num_calls) {
		size_t split = size ? data[0] % size : 0;
		call(mem, table, pick, data + 1, split ? split - 1 : 0, data + split, size - split, flags);
	} else {
		pick_record(mem, data, size, flags, pick, 0, choices);
	}
	hpool_free(mem);
	return 0;
}

} // namespace korvi::fuzz
