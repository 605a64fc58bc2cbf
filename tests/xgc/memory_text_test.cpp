// Error texts, library blocks and their helpers; SID and GUID text forms.
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <korvi/xgclient.h>

#include "common/command.h"
#include "support/standin.h"

using namespace xgc_test;

namespace {

TEST(XgcMemory, ErrorTexts)
{
	EXPECT_STREQ(xgcErrorString(XGC_ERR_SUCCESS), "XGC_ERR_SUCCESS");
	EXPECT_STREQ(xgcErrorString(XGC_ERR_NSSGATE_NOT_AVAILABLE), "XGC_ERR_NSSGATE_NOT_AVAILABLE");
	EXPECT_STREQ(xgcErrorString(XGC_ERR_PWD_CHANGE_FAILED), "XGC_ERR_PWD_CHANGE_FAILED");
	EXPECT_STREQ(xgcErrorString(static_cast<xgcErr>(14)), "unknown xgcErr value");
	EXPECT_STREQ(xgcErrorString(static_cast<xgcErr>(-1)), "unknown xgcErr value");
}

TEST(XgcMemory, BlockLimitsAndHeader)
{
	const struct {
		size_t count, size;
		bool ok;
	} cases[] = {
	        {33554431, 1, true}, {33554432, 1, false}, {8388607, 4, true},          {8388608, 4, false},
	        {1, 16777216, true}, {1, 16777217, false}, {SIZE_MAX, SIZE_MAX, false}, {1, 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
		void *p = xgcAllocateMemory(c.count, c.size, nullptr);
		EXPECT_EQ(p != nullptr, c.ok);
		xgcFreeMemory(p);
	}
	auto *b = static_cast<uint8_t *>(xgcAllocateMemory(10, 4, nullptr));
	ASSERT_NE(b, nullptr);
	uint32_t magic;
	memcpy(&magic, b - 16, 4);
	EXPECT_EQ(magic, 0x7a2b0e1eu);
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(b[i], 0);
	xgcFreeMemory(b);
	xgcFreeMemory(nullptr);
	int not_a_block[8] = {};
	xgcFreeMemory(&not_a_block[4]); // no live magic in front: nothing happens
	xgcFreeMemory(xgcGetGlobalCtx());
	xgcCtxFree(xgcGetGlobalCtx());
}

int destructor_calls;
void count_destructor(void *)
{
	destructor_calls++;
}

TEST(XgcMemory, DestructorsStringsAndArrays)
{
	destructor_calls = 0;
	xgcFreeMemory(xgcAllocateMemory(1, 8, count_destructor));
	EXPECT_EQ(destructor_calls, 1);

	char *empty = xgcStrDup("");
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty[0], '\0');
	xgcFreeMemory(empty);

	const char **none = xgcAllocateStringArray(0);
	ASSERT_NE(none, nullptr);
	EXPECT_EQ(none[0], nullptr);
	xgcFreeMemory(none);
	const char **two = xgcAllocateStringArray(2);
	two[0] = strdup("a");
	two[1] = strdup("b");
	EXPECT_EQ(two[2], nullptr);
	xgcFreeMemory(two); // frees both texts (a leak check would see them)

	struct xgcLibraryDetails *d = nullptr;
	ASSERT_EQ(xgcLibraryDetails(&d), XGC_ERR_SUCCESS);
	EXPECT_EQ(d->major_version, 0);
	EXPECT_EQ(d->minor_version, 12);
	EXPECT_STREQ(d->vendor_version, "Korvi libxgclient");
	xgcFreeMemory(d);
}

TEST(XgcMemory, NamedBlobs)
{
	size_t n = 0;
	xgcNamedBlob *blobs = nullptr;
	uint8_t data[3] = {1, 2, 3};
	EXPECT_EQ(xgcAddNamedBlob(&n, &blobs, nullptr, 0, data, 3), XGC_ERR_INVALID_PARAM);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(blobs, nullptr);
	for (const char *name : {"one", "two", "three"})
		ASSERT_EQ(xgcAddNamedBlob(&n, &blobs, name, 7, data, 3), XGC_ERR_SUCCESS);
	ASSERT_EQ(n, 3u);
	EXPECT_STREQ(blobs[0].name, "one");
	EXPECT_STREQ(blobs[2].name, "three");
	EXPECT_EQ(blobs[1].flags, 7u);
	EXPECT_EQ(blobs[1].blob.length, 3u);
	EXPECT_EQ(memcmp(blobs[1].blob.data, data, 3), 0);
	EXPECT_NE(blobs[1].blob.data, data);
	EXPECT_EQ(blobs[3].name, nullptr);
	xgcFreeMemory(blobs);
}

TEST(XgcMemory, ContextCreateAndFreeLeaveNoSocket)
{
	standin s{scenario{}};
	ASSERT_TRUE(s.ok());
	xgcContext *ctx = xgcCtxCreate();
	ASSERT_NE(ctx, nullptr);
	ASSERT_EQ(xgcCtxPing(ctx), XGC_ERR_SUCCESS);
	xgcCtxFree(ctx);
	xgcCtxFree(nullptr);
	// The stand-in sees the connection end: a second context gets a new one.
	xgcContext *other = xgcCtxCreate();
	ASSERT_EQ(xgcCtxPing(other), XGC_ERR_SUCCESS);
	auto pings = s.of(NSSGATE_CMD_PING);
	ASSERT_EQ(pings.size(), 2u);
	EXPECT_NE(pings[0].conn, pings[1].conn);
	xgcCtxFree(other);
}

struct sid_case {
	const char *text;
	xgcErr expect;
	const char *written; // the text written back, when parsed
};

TEST(XgcText, SidTexts)
{
	const std::string fifteen = "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15";
	const std::string sixteen = fifteen + "-16";
	const sid_case cases[] = {
	        {"S-1-5-21-1-2-3", XGC_ERR_SUCCESS, "S-1-5-21-1-2-3"},
	        {"s-1-5-32", XGC_ERR_SUCCESS, "S-1-5-32"},
	        {"S-0-5", XGC_ERR_INVALID_SID, nullptr},
	        {"S-256-5-1", XGC_ERR_INVALID_SID, nullptr},
	        {"T-1-5", XGC_ERR_INVALID_PARAM, nullptr},
	        {"S1-5", XGC_ERR_INVALID_PARAM, nullptr},
	        {"S-1-5", XGC_ERR_INVALID_SID, nullptr},
	        {"S-1-5-", XGC_ERR_SUCCESS, "S-1-5"},
	        {"S-1-5-21-", XGC_ERR_SUCCESS, "S-1-5-21"},
	        {"S-1-0x123456789ABC-1", XGC_ERR_SUCCESS, "S-1-0x123456789abc-1"},
	        {"S-1-0x1000000000000-1", XGC_ERR_INVALID_SID, nullptr},
	        {"S-1-010-1", XGC_ERR_SUCCESS, "S-1-8-1"},
	        {"S-1-5-4294967295", XGC_ERR_SUCCESS, "S-1-5-4294967295"},
	        {"S-1-5-4294967296", XGC_ERR_INVALID_SID, nullptr},
	        {"S-1-5--1", XGC_ERR_INVALID_SID, nullptr},
	        {fifteen.c_str(), XGC_ERR_SUCCESS, fifteen.c_str()},
	        {sixteen.c_str(), XGC_ERR_INVALID_SID, nullptr},
	        {"S-1-5-21x", XGC_ERR_INVALID_SID, nullptr},
	        {"S-1-4294967294-1", XGC_ERR_SUCCESS, "S-1-4294967294-1"},
	        {"S-1-4294967295-1", XGC_ERR_SUCCESS, "S-1-0xffffffff-1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		std::string text = c.text; // the table's temporaries die with the row
		xgcDomainSid sid = {};
		EXPECT_EQ(xgcStringToSid(text.c_str(), &sid), c.expect);
		if (c.written != nullptr) {
			char *out = nullptr;
			ASSERT_EQ(xgcSidToString(&sid, &out), XGC_ERR_SUCCESS);
			EXPECT_STREQ(out, c.written);
			xgcFreeMemory(out);
		}
	}
	xgcDomainSid sid = {};
	EXPECT_EQ(xgcStringToSid(nullptr, &sid), XGC_ERR_INVALID_PARAM);
	EXPECT_EQ(xgcStringToSid("S-1-5", nullptr), XGC_ERR_INVALID_PARAM);
	char *out = nullptr;
	EXPECT_EQ(xgcSidToString(nullptr, &out), XGC_ERR_INVALID_SID);
}

TEST(XgcText, SidToStringBufCuts)
{
	xgcDomainSid sid = make_sid("S-1-5-21-1-2-3");
	char buf[32];
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(xgcSidToStringBuf(&sid, buf, 4), 14);
	EXPECT_STREQ(buf, "S-1");
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(xgcSidToStringBuf(&sid, buf, 0), 14);
	EXPECT_EQ(buf[0], 'x');
	EXPECT_EQ(xgcSidToStringBuf(nullptr, buf, 5), 10);
	EXPECT_STREQ(buf, "(NUL");
	xgcDomainSid longest = {};
	longest.sid_rev_num = 255;
	longest.num_auths = 15;
	memset(longest.id_auth, 0xff, 6);
	for (auto &a : longest.sub_auths)
		a = 4294967295u;
	EXPECT_EQ(xgcSidToStringBuf(&longest, buf, sizeof(buf)), 185);
	char *text = nullptr;
	ASSERT_EQ(xgcSidToString(&longest, &text), XGC_ERR_SUCCESS);
	EXPECT_EQ(strlen(text), 185u);
	xgcFreeMemory(text);
}

TEST(XgcText, WriteThenParseRandomSids)
{
	std::mt19937_64 rng(20261227);
	for (int i = 0; i < 2000; i++) {
		xgcDomainSid sid = {};
		sid.sid_rev_num = static_cast<uint8_t>(1 + rng() % 255);
		// The text of a SID without sub-authorities ends at its authority,
		// which the reader refuses ("S-1-5"): the round trip needs one.
		sid.num_auths = static_cast<uint8_t>(1 + rng() % 15);
		uint64_t ia = rng() & 0xffffffffffffull;
		if (i % 3 == 0)
			ia &= 0xffff;
		for (int b = 0; b < 6; b++)
			sid.id_auth[b] = static_cast<uint8_t>(ia >> (8 * (5 - b)));
		for (int a = 0; a < sid.num_auths; a++)
			sid.sub_auths[a] = static_cast<uint32_t>(rng());
		char *text = nullptr;
		ASSERT_EQ(xgcSidToString(&sid, &text), XGC_ERR_SUCCESS);
		xgcDomainSid back = {};
		ASSERT_EQ(xgcStringToSid(text, &back), XGC_ERR_SUCCESS) << text;
		EXPECT_EQ(memcmp(&sid, &back, sizeof(sid)), 0) << text;
		xgcFreeMemory(text);
	}
}

TEST(XgcText, GuidTextsAgreeWithPython)
{
	// Python's uuid module is the independent writer and reader.
	const std::string out = korvi::test::command_output(
	        "/usr/bin/python3 - <<'EOF'\n"
	        "import uuid\n"
	        "for i in range(50):\n"
	        "    u = uuid.UUID(int=(i * 0x9e3779b97f4a7c15f39cc0605cedc834) % (1 << 128))\n"
	        "    f = u.fields\n"
	        "    print(str(u), f[0], f[1], f[2], f[3], f[4], u.node)\n"
	        "EOF\n");
	std::istringstream lines(out);
	std::string text;
	unsigned long long tl, tm, th, cs_hi, cs_lo, node;
	int seen = 0;
	while (lines >> text >> tl >> tm >> th >> cs_hi >> cs_lo >> node) {
		xgcGuid g = {};
		ASSERT_EQ(xgcStringToGuid(text.c_str(), &g), XGC_ERR_SUCCESS);
		EXPECT_EQ(g.time_low, tl);
		EXPECT_EQ(g.time_mid, tm);
		EXPECT_EQ(g.time_hi_and_version, th);
		EXPECT_EQ(g.clock_seq[0], cs_hi);
		EXPECT_EQ(g.clock_seq[1], cs_lo);
		for (int b = 0; b < 6; b++)
			EXPECT_EQ(g.node[b], (node >> (8 * (5 - b))) & 0xff);
		char *back = nullptr;
		ASSERT_EQ(xgcGuidToString(&g, &back), XGC_ERR_SUCCESS);
		EXPECT_EQ(std::string(back), text);
		xgcFreeMemory(back);
		xgcGuid braced = {};
		ASSERT_EQ(xgcStringToGuid(("{" + text + "}").c_str(), &braced), XGC_ERR_SUCCESS);
		EXPECT_EQ(memcmp(&g, &braced, sizeof(g)), 0);
		seen++;
	}
	EXPECT_EQ(seen, 50);
	xgcGuid untouched = {1, 2, 3, {4, 5}, {6, 7, 8, 9, 10, 11}};
	xgcGuid before = untouched;
	EXPECT_EQ(xgcStringToGuid("0123", &untouched), XGC_ERR_UNKNOWN_FAILURE);
	EXPECT_EQ(memcmp(&before, &untouched, sizeof(before)), 0);
	char *none = nullptr;
	EXPECT_EQ(xgcGuidToString(nullptr, &none), XGC_ERR_INVALID_PARAM);
}

} // namespace
