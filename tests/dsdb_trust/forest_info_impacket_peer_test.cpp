// The LSA form of forest trust information against impacket's lsad, byte
// for byte, and through the stored form and back.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb_trust.h>
#include <korvi/gen/ndr_drsblobs.h>

#include "dsdb_trust/trust_util.h"
#include "ndr/typed_fn.h"

using namespace trust_test;

namespace {

std::string run(const std::string &args)
{
	std::string cmd = "/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/dsdb_trust/impacket_fti.py " + args + " 2>&1";
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return "popen failed";
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	pclose(p);
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

std::string hex(const DATA_BLOB &b)
{
	std::string s;
	char h[3];
	for (size_t i = 0; i < b.length; i++) {
		snprintf(h, sizeof(h), "%02x", b.data[i]);
		s += h;
	}
	return s;
}

std::string push_lsa(HPOOL_CTX *mem, const struct lsa_ForestTrustInformation *info)
{
	DATA_BLOB b;
	EXPECT_EQ(ndr_push_struct_blob(&b, mem, info, korvi::ndr::push_fn<ndr_push_lsa_ForestTrustInformation>),
	          NDR_ERR_SUCCESS);
	return hex(b);
}

TEST(ForestInfoImpacket, LsaFormByteForByte)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct {
		const char *records;
		std::initializer_list<rec> recs;
	} cases[] = {
	        {"0,0x0,0,example.com;1,0x2,5,sub.example.com;2,0x5,130000000000000000,example.com,EXAMPLE,S-1-5-21-1-"
	         "2-3",
	         {tln("example.com"), excl("sub.example.com", 0x2, 5),
	          dom("example.com", "EXAMPLE", "S-1-5-21-1-2-3", 0x5, 130000000000000000ULL)}},
	        {"2,0x0,1,a.example.com,A,S-1-5-21-7-8-9-10;0,0x4,2,example.net",
	         {dom("a.example.com", "A", "S-1-5-21-7-8-9-10", 0, 1), tln("example.net", 0x4, 2)}},
	};
	for (const auto &c : cases) {
		auto *info = make_fti(mem, c.recs);
		std::string ours = push_lsa(mem, info);
		EXPECT_EQ(ours, run(std::string("encode '") + c.records + "'")) << c.records;
		EXPECT_EQ(run("decode " + ours), c.records);

		// stored form, its blob, and back: the same LSA bytes
		struct ForestTrustInfo *fti = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_forest_info_from_lsa(mem, info, &fti)));
		DATA_BLOB blob;
		ASSERT_EQ(ndr_push_struct_blob(&blob, mem, fti, korvi::ndr::push_fn<ndr_push_ForestTrustInfo>),
		          NDR_ERR_SUCCESS);
		struct ForestTrustInfo pulled = {};
		ASSERT_EQ(ndr_pull_struct_blob_all(&blob, mem, &pulled, korvi::ndr::pull_fn<ndr_pull_ForestTrustInfo>),
		          NDR_ERR_SUCCESS);
		struct lsa_ForestTrustInformation *back = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_forest_info_to_lsa(mem, &pulled, &back)));
		EXPECT_EQ(push_lsa(mem, back), ours);
	}
	hpool_free(mem);
}

} // namespace
