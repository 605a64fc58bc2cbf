// Fixtures of the DNS server management tests: push and pull of one value
// over hex text, with a union level where the type needs one.
#pragma once

#include "common/hex.h"
#include "common/log_capture.h"
#include "common/ndr_fixture.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_dnsserver.h>

#include <string>

#include "ndr/ndr_dnsserver_int.h"

namespace dnssrv_test {

using korvi::test::hex;
using korvi::test::LogCapture;
using korvi::test::Mem;
using korvi::test::pull_over;
using korvi::test::unhex;

// hex of the push of *r, or "" with *err set when it fails
template <auto F, typename T>
std::string push_hex(HPOOL_CTX *mem, const T *r, enum ndr_err_code *err = nullptr, int64_t level = -1,
                     uint32_t flags = 0)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	ndr->flags |= flags;
	if (level >= 0) {
		EXPECT_EQ(ndr_push_set_switch_value(ndr, r, (uint32_t)level), NDR_ERR_SUCCESS);
	}
	enum ndr_err_code e = F(ndr, NDR_SCALARS | NDR_BUFFERS, r);
	if (err != nullptr) {
		*err = e;
	}
	return e == NDR_ERR_SUCCESS ? hex(ndr->data, ndr->offset) : std::string();
}

// pull of the hex text into *r; *left gets the unread byte count
template <auto F, typename T>
enum ndr_err_code pull_hex(HPOOL_CTX *mem, const std::string &text, T *r, int64_t level = -1, uint32_t *left = nullptr,
                           uint32_t flags = 0)
{
	struct ndr_pull *ndr = pull_over(mem, unhex(text), flags);
	if (level >= 0) {
		EXPECT_EQ(ndr_pull_set_switch_value(ndr, r, (uint32_t)level), NDR_ERR_SUCCESS);
	}
	enum ndr_err_code e = F(ndr, NDR_SCALARS | NDR_BUFFERS, r);
	if (left != nullptr) {
		*left = ndr->data_size - ndr->offset;
	}
	return e;
}

inline std::string zeros(size_t n)
{
	return std::string(2 * n, '0');
}

} // namespace dnssrv_test
