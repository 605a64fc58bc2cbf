// Helpers of the NetBIOS tests: push a record to hex, pull hex into one.
#pragma once

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/nbt.h>
#include <korvi/ndr.h>

#include "common/hex.h"
#include "common/ndr_fixture.h"

#include <cstring>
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

// The extended logon answer of the tests' controller DC1 of corp.example,
// client and controller in one site; callers set what their case is about
// (server type, user, address, version).
inline void corp_dc_response_ex(struct NETLOGON_SAM_LOGON_RESPONSE_EX *r)
{
	memset(r, 0, sizeof(*r));
	r->command = LOGON_SAM_LOGON_RESPONSE_EX;
	r->forest = "corp.example";
	r->dns_domain = "corp.example";
	r->pdc_dns_name = "dc1.corp.example";
	r->domain_name = "CORP";
	r->pdc_name = "DC1";
	r->server_site = "Default-First-Site-Name";
	r->client_site = "Default-First-Site-Name";
	r->sockaddr.sockaddr_family = 2;
	static uint8_t zeros[8] = {0};
	r->sockaddr.remaining = data_blob_const(zeros, 8);
	r->lmnt_token = 0xffff;
	r->lm20_token = 0xffff;
}

} // namespace nbt_test
