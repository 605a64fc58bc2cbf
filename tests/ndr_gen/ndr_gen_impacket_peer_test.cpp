// Cross-check against an independent NDR implementation (python3-impacket):
// what we push it decodes to the same values, and what it packs we pull.
#include <cstdio>
#include <cstring>
#include <string>

#include <korvi/gen/ndr_misc.h>
#include <korvi/status.h>

#include "ndr/ndr_ndrgen_test.h"
#include "ndr_gen/ndr_gen_util.h"

using namespace ndrgen_test;

namespace {

// Runs the checker; returns its exit status and its standard output.
int run_checker(const std::string &args, std::string *out)
{
	std::string cmd = "/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/ndr_gen/impacket_check.py " + args;
	FILE *f = popen(cmd.c_str(), "r");
	if (f == nullptr) {
		return -1;
	}
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
		out->append(buf, n);
	}
	int st = pclose(f);
	while (!out->empty() && out->back() == '\n') {
		out->pop_back();
	}
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(NdrGenImpacket, ImpacketDecodesOurRecords)
{
	Mem m;
	std::string out;
	ASSERT_EQ(run_checker("pack entries", &out), 0) << "impacket checker did not run: " << out;

	struct policy_handle h = {0x11223344, example_guid()};
	out.clear();
	EXPECT_EQ(run_checker("unpack policy_handle " + to_hex(push(m.ctx, ndr_push_policy_handle, &h)), &out), 0);

	struct test_scalars inner = {1, TEST_ONE};
	uint32_t values[2] = {7, 8};
	struct test_pointers p;
	memset(&p, 0, sizeof(p));
	p.count = 2;
	p.name = "ab";
	p.inner = &inner;
	p.values = values;
	p.guid = example_guid();
	out.clear();
	EXPECT_EQ(run_checker("unpack pointers " + to_hex(push(m.ctx, ndr_push_test_pointers, &p)), &out), 0);

	struct test_entry e[3];
	const char *names[3] = {"entry0", nullptr, "entry2"};
	for (uint32_t i = 0; i < 3; i++) {
		e[i].id = 100 + i;
		e[i].name = names[i];
		e[i].guid = example_guid();
	}
	struct test_entry_list list = {3, e};
	out.clear();
	EXPECT_EQ(run_checker("unpack entries " + to_hex(push(m.ctx, ndr_push_test_entry_list, &list)), &out), 0);
}

TEST(NdrGenImpacket, WePullImpacketRecords)
{
	Mem m;
	struct GUID want = example_guid();
	std::string out;
	ASSERT_EQ(run_checker("pack pointers", &out), 0) << out;
	struct test_pointers p;
	memset(&p, 0, sizeof(p));
	ASSERT_EQ(ndr_pull_test_pointers(pull_over(m.ctx, hex(out.c_str())), NDR_SCALARS | NDR_BUFFERS, &p),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(p.count, 3u);
	EXPECT_STREQ(p.name, "impacket");
	ASSERT_NE(p.inner, nullptr);
	EXPECT_EQ(p.inner->a, 0x55u);
	EXPECT_EQ(p.inner->e, TEST_BIG);
	ASSERT_NE(p.values, nullptr);
	EXPECT_EQ(p.values[2], 30u);
	EXPECT_TRUE(GUID_equal(&p.guid, &want));

	out.clear();
	ASSERT_EQ(run_checker("pack entries", &out), 0) << out;
	struct test_entry_list l;
	memset(&l, 0, sizeof(l));
	ASSERT_EQ(ndr_pull_test_entry_list(pull_over(m.ctx, hex(out.c_str())), NDR_SCALARS | NDR_BUFFERS, &l),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(l.count, 2u);
	EXPECT_EQ(l.entries[1].id, 8u);
	EXPECT_STREQ(l.entries[0].name, "n0");
	EXPECT_EQ(l.entries[1].name, nullptr);
	EXPECT_TRUE(GUID_equal(&l.entries[1].guid, &want));
}

} // namespace
