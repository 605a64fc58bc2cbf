// The impacket case table of the interface marshalling tests, whose every
// row is checked both ways through the interface's script: what we push it
// unpacks to the case's values, and what it packs we pull, push again and it
// unpacks to the same values.
#pragma once

#include "ndr_fs/ndr_fs_util.h"
#include "ndr_gen/ndr_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <span>
#include <string>

namespace impacket_rpc {

using namespace ndrfs_test;

// Fills *r (zeroed, of the call's size) with the case's values.
using Fill = std::function<void(HPOOL_CTX *, void *)>;

struct Case {
	const char *name;
	uint32_t opnum;
	int half;
	Fill fill;
};

inline void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

template <typename T>
T *as(void *r)
{
	return (T *)r;
}

template <typename T>
T *one(HPOOL_CTX *m, const T &v)
{
	T *p = hpool_zero(m, T);
	*p = v;
	return p;
}

// n bytes of s copied under m, as a call's byte buffer.
inline uint8_t *bytes(HPOOL_CTX *m, const char *s, size_t n)
{
	auto *p = (uint8_t *)hpool_zero_size(m, n);
	memcpy(p, s, n);
	return p;
}

// Which halves must print the same after the pull of impacket's bytes.
enum class SameValues {
	both_halves,
	out_half
};

// The round trip of one case through the script's "check NAME HEX" and
// "encode NAME" commands.
inline void check_both_ways(const NdrCalls &calls, const char *script, const Case &c, SameValues same)
{
	Mem mem;
	void *r = calls.record(mem.ctx, c.opnum);
	c.fill(mem.ctx, r);
	enum ndr_err_code err;
	Bytes ours = calls.push(mem.ctx, c.opnum, c.half, r, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	EXPECT_EQ(script_output(script, std::string("check ") + c.name + " " + to_hex(ours)), "ok")
	        << "impacket unpacking ours";

	// impacket's bytes, pulled into a record whose in half primes the levels
	Bytes theirs = hex(script_output(script, std::string("encode ") + c.name).c_str());
	ASSERT_FALSE(theirs.empty());
	void *back = calls.record(mem.ctx, c.opnum);
	memcpy(back, r, calls.row(c.opnum)->struct_size);
	ASSERT_EQ(calls.pull(mem.ctx, c.opnum, c.half, theirs, back, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	Bytes again = calls.push(mem.ctx, c.opnum, c.half, back, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	EXPECT_EQ(script_output(script, std::string("check ") + c.name + " " + to_hex(again)), "ok")
	        << "ours pulled from impacket's";
	if (same == SameValues::both_halves || c.half == NDR_OUT) {
		// the values pulled are the ones the record was built with
		EXPECT_EQ(calls.print(mem.ctx, c.opnum, c.half, back), calls.print(mem.ctx, c.opnum, c.half, r));
	}
}

// Every case of a table through check_both_ways, each failure naming its case.
inline void check_all(const NdrCalls &calls, const char *script, std::span<const Case> cases, SameValues same)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		check_both_ways(calls, script, c, same);
	}
}

} // namespace impacket_rpc
