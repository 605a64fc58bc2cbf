// Helpers of the NetBIOS tests: push a record to hex, pull hex into one.
#pragma once

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/nbt.h>
#include <korvi/ndr.h>

#include "common/hex.h"
#include "common/ndr_fixture.h"

#include <string>
#include <vector>

namespace nbt_test {

using korvi::test::hex;
using korvi::test::Mem;
using korvi::test::unhex;

// The push of fn(r) as hex, or "error N".
template <typename T, typename Fn>
std::string push_hex(HPOOL_CTX *ctx, Fn fn, const T *r, uint32_t flags = 0)
{
	struct ndr_push *ndr = ndr_push_init_ctx(ctx);
	ndr->flags = flags;
	enum ndr_err_code err = fn(ndr, NDR_SCALARS | NDR_BUFFERS, r);
	std::string out = err == NDR_ERR_SUCCESS ? hex(ndr->data, ndr->offset) : "error " + std::to_string((int)err);
	hpool_free(ndr);
	return out;
}

// Pulls fn into *r from hex text (strings under ctx); *offset gets the
// offset reached.
template <typename T, typename Fn>
enum ndr_err_code pull_hex(HPOOL_CTX *ctx, Fn fn, const std::string &text, T *r, uint32_t *offset = nullptr)
{
	struct ndr_pull *ndr = korvi::test::pull_over(ctx, unhex(text));
	enum ndr_err_code err = fn(ndr, NDR_SCALARS | NDR_BUFFERS, r);
	if (offset != nullptr) {
		*offset = ndr->offset;
	}
	return err;
}

// The label form of a name without scope.
inline std::string encoded(const char *name, uint8_t type, bool star = false)
{
	uint8_t raw[16];
	size_t n = strlen(name);
	memset(raw, star ? 0 : ' ', 15);
	memcpy(raw, name, n);
	raw[15] = type;
	std::string s = "20";
	for (uint8_t b : raw) {
		char pair[2] = {(char)('A' + (b >> 4)), (char)('A' + (b & 15))};
		s += hex((const uint8_t *)pair, 2);
	}
	return s;
}

} // namespace nbt_test
