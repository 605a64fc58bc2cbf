// NEGOEX messages: layouts of the documented cases, arrays back to back,
// and messages whose lengths lie.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/negoex.h>

#include <vector>

#include "common/alloc_fail.h"
#include "common/hex.h"
#include "ndr/typed_fn.h"

using korvi::test::hex;

namespace {

using sectest::Ctx;

std::vector<uint8_t> push(HPOOL_CTX *mem, const struct negoex_MESSAGE *m)
{
	DATA_BLOB b = {};
	EXPECT_EQ(ndr_push_struct_blob(&b, mem, m, korvi::ndr::push_fn<ndr_push_negoex_MESSAGE>), NDR_ERR_SUCCESS);
	return std::vector<uint8_t>(b.data, b.data + b.length);
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
	return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

TEST(Negoex, Layouts)
{
	Ctx c;
	struct negoex_MESSAGE m = {};
	m.type = NEGOEX_MESSAGE_TYPE_INITIATOR_NEGO;
	auto b = push(c.mem, &m);
	ASSERT_EQ(b.size(), 96u);
	EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "NEGOEXTS");
	EXPECT_EQ(le32(b, 16), 96u);
	EXPECT_EQ(le32(b, 20), 96u);
	EXPECT_EQ(hex(b.data() + 80, 16), std::string(32, '0'));

	struct negoex_AUTH_SCHEME schemes[2] = {};
	schemes[0].guid.time_low = 1;
	schemes[1].guid.time_low = 2;
	uint8_t val[3] = {7, 8, 9};
	struct negoex_EXTENSION ext = {};
	ext.value.blob = DATA_BLOB{val, 3};
	m.p.nego.auth_schemes.array = schemes;
	m.p.nego.auth_schemes.count = 2;
	m.p.nego.extensions.array = &ext;
	m.p.nego.extensions.count = 1;
	b = push(c.mem, &m);
	ASSERT_EQ(b.size(), 143u);
	EXPECT_EQ(le32(b, 80), 96u);
	EXPECT_EQ(le32(b, 88), 128u);
	EXPECT_EQ(le32(b, 132), 140u);
	EXPECT_EQ(le32(b, 20), 143u);

	struct negoex_MESSAGE x = {};
	x.type = NEGOEX_MESSAGE_TYPE_AP_REQUEST;
	uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	x.p.exchange.exchange.blob = DATA_BLOB{ten, 10};
	auto bx = push(c.mem, &x);
	ASSERT_EQ(bx.size(), 74u);
	EXPECT_EQ(le32(bx, 56), 64u);

	// two messages back to back, the second at an odd offset
	struct negoex_MESSAGE msgs[2] = {x, m};
	struct negoex_MESSAGE_ARRAY arr = {2, msgs};
	DATA_BLOB ab = {};
	ASSERT_EQ(ndr_push_struct_blob(&ab, c.mem, &arr, korvi::ndr::push_fn<ndr_push_negoex_MESSAGE_ARRAY>),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(ab.length, 74u + 143u);
	struct negoex_MESSAGE_ARRAY back = {};
	ASSERT_EQ(ndr_pull_struct_blob_all(&ab, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_negoex_MESSAGE_ARRAY>),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(back.count, 2u);
	EXPECT_EQ(hex(back.messages[0].p.exchange.exchange.blob.data, 10), hex(ten, 10));
	ASSERT_EQ(back.messages[1].p.nego.extensions.count, 1u);
	EXPECT_EQ(hex(back.messages[1].p.nego.extensions.array[0].value.blob.data, 3), "070809");
	EXPECT_EQ(back.messages[1].p.nego.auth_schemes.array[1].guid.time_low, 2u);

	struct negoex_MESSAGE bad = {};
	bad.type = (enum negoex_MESSAGE_TYPE)8;
	DATA_BLOB bb = {};
	EXPECT_NE(ndr_push_struct_blob(&bb, c.mem, &bad, korvi::ndr::push_fn<ndr_push_negoex_MESSAGE>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_negoex_MESSAGE_header_length(&bad), 40u);

	struct negoex_ALERT_PULSE pulse = {};
	DATA_BLOB pb = {};
	ASSERT_EQ(ndr_push_struct_blob(&pb, c.mem, &pulse, korvi::ndr::push_fn<ndr_push_negoex_ALERT_PULSE>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(pb.data[0], 4);
}

TEST(Negoex, LyingLengths)
{
	Ctx c;
	struct negoex_MESSAGE x = {};
	x.type = NEGOEX_MESSAGE_TYPE_CHALLENGE;
	uint8_t ten[10] = {};
	x.p.exchange.exchange.blob = DATA_BLOB{ten, 10};
	auto b = push(c.mem, &x);
	struct Row {
		size_t at;
		uint32_t value;
	} rows[] = {
	        {20, 30},         // message length below 40
	        {20, 1000},       // message length past the data
	        {56, 70},         // vector data past the message
	        {60, 0xffffffff}, // vector length past the message
	        {20, 64},         // the message ends before its vector data
	};
	for (const auto &r : rows) {
		auto t = b;
		for (int i = 0; i < 4; i++) {
			t[r.at + i] = (uint8_t)(r.value >> (8 * i));
		}
		DATA_BLOB in = {t.data(), t.size()};
		struct negoex_MESSAGE_ARRAY arr = {};
		EXPECT_NE(ndr_pull_struct_blob(&in, c.mem, &arr, korvi::ndr::pull_fn<ndr_pull_negoex_MESSAGE_ARRAY>),
		          NDR_ERR_SUCCESS)
		        << r.at << " " << r.value;
	}
	for (size_t n = 0; n < b.size(); n++) {
		DATA_BLOB in = {b.data(), n};
		struct negoex_MESSAGE_ARRAY arr = {};
		if (n != 0) {
			EXPECT_NE(ndr_pull_struct_blob(&in, c.mem, &arr,
			                               korvi::ndr::pull_fn<ndr_pull_negoex_MESSAGE_ARRAY>),
			          NDR_ERR_SUCCESS)
			        << n;
		}
	}
	DATA_BLOB in = {b.data(), b.size()};
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		HPOOL_CTX *tmp = hpool_new(m);
		struct negoex_MESSAGE_ARRAY arr = {};
		if (tmp == nullptr ||
		    ndr_pull_struct_blob(&in, tmp, &arr, korvi::ndr::pull_fn<ndr_pull_negoex_MESSAGE_ARRAY>) !=
		            NDR_ERR_SUCCESS) {
			hpool_free(tmp);
			return false;
		}
		return true;
	});
}

} // namespace
