// The browser interface's one call with data and its level-selected list,
// and the audio server's and browser's calls without parameters.
#include "ndr_mgmt/mgmt_util.h"

#include <korvi/gen/ndr_audiosrv.h>
#include <korvi/gen/ndr_browser.h>

using namespace mgmt_test;

namespace {

// Runs wire vectors of BrowserrQueryOtherDomains through this fixture, which reaches a call by its
// number in the browser interface table. Good vectors are pulled and pushed back, then two of them
// are decoded again to look at single fields. Bad replies and a missing pointer must end in a
// named error code. The remaining calls of the browser table, and those of the audio server table,
// carry no data and are checked in one loop. The last test repeats the level 101 pull while
// allocations fail.
const NdrCalls browser(&ndr_table_browser);

} // namespace

TEST(BrowserCalls, QueryOtherDomainsLayouts)
{
	// The level stands twice in a row in each vector, first as the record's own member and then as
	// the union's discriminant. 64000000 is 100, 65000000 is 101 and 66000000 is 102.
	struct Vector {
		const char *what;
		int half;
		const char *hex;
	} vectors[] = {
	        {"level 100, no container", NDR_IN, "00000000 64000000 64000000 00000000"},
	        {"level 102, no arm", NDR_IN, "00000200 02000000 00000000 02000000 5300 0000 66000000 66000000"},
	        // two level-101 entries: the scalar parts, then each entry's strings
	        {"level 101 reply", NDR_OUT,
	         "65000000 65000000 00000200 02000000 04000200 02000000"
	         " f4010000 08000200 0a000000 00000000 03000000 0c000200"
	         " f4010000 10000200 05000000 01000000 00000000 00000000"
	         " 02000000 00000000 02000000 4100 0000 02000000 00000000 02000000 6100 0000"
	         " 02000000 00000000 02000000 4200 0000"
	         " 02000000 00000000"},
	        {"level 100 reply", NDR_OUT,
	         "64000000 64000000 00000200 01000000 04000200 01000000 f4010000 08000200"
	         " 02000000 00000000 02000000 4400 0000 01000000 00000000"},
	};
	for (const auto &v : vectors) {
		SCOPED_TRACE(v.what);
		browser.expect_round_trip(NDR_BROWSERRQUERYOTHERDOMAINS, v.half, nullptr, hex(v.hex));
	}

	Mem m;
	struct BrowserrQueryOtherDomains r = {};
	// The zeroed record has no storage behind its out pointers, so NDR_FLAG_REF_ALLOC is needed
	// for the pull to create it. Index 2 is the level 101 reply; reordering the table would break
	// the checks below.
	ASSERT_EQ(browser.pull(m.ctx, NDR_BROWSERRQUERYOTHERDOMAINS, NDR_OUT, hex(vectors[2].hex), &r,
	                       NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(r.out.info->level, 101u);
	struct BrowserrSrvInfo101Ctr *c = r.out.info->info.info101;
	ASSERT_NE(c, nullptr);
	ASSERT_EQ(c->entries_read, 2u);
	EXPECT_STREQ(c->entries[0].server_name, "A");
	EXPECT_STREQ(c->entries[0].comment, "a");
	EXPECT_STREQ(c->entries[1].server_name, "B");
	// The second entry ends in a zero referent id, so the reply holds three strings for two
	// entries and this comment stays NULL.
	EXPECT_EQ(c->entries[1].comment, nullptr);
	EXPECT_EQ(*r.out.total_entries, 2u);

	// the in-pull copies the in container into the out half
	struct BrowserrQueryOtherDomains q = {};
	ASSERT_EQ(browser.pull(m.ctx, NDR_BROWSERRQUERYOTHERDOMAINS, NDR_IN, hex(vectors[1].hex), &q), NDR_ERR_SUCCESS);
	EXPECT_STREQ(q.in.server_unc, "S");
	EXPECT_EQ(q.out.info->level, 102u);
	// The copy has storage of its own, so filling in the reply does not overwrite the request's
	// container.
	EXPECT_NE(q.out.info, q.in.info);
	EXPECT_EQ(*q.out.total_entries, 0u);
	// Level 102 has no arm in the union, so the print stops at the union's heading.
	EXPECT_EQ(unindent(browser.print(m.ctx, NDR_BROWSERRQUERYOTHERDOMAINS, NDR_IN, &q)),
	          "BrowserrQueryOtherDomains: struct BrowserrQueryOtherDomains\n"
	          "    in: struct BrowserrQueryOtherDomains\n"
	          "        server_unc               : *\n"
	          "            server_unc               : 'S'\n"
	          "        info                     : *\n"
	          "            info: struct BrowserrSrvInfo\n"
	          "                level                    : 0x00000066 (102)\n"
	          "                info                     : union BrowserrSrvInfoUnion(case 102)\n");
}

TEST(BrowserCalls, RefusesBadReplies)
{
	struct Bad {
		const char *what;
		const char *hex;
		enum ndr_err_code err;
	} bad[] = {
	        {"discriminant differs from level", "64000000 65000000 00000000 00000000 00000000", NDR_ERR_BAD_SWITCH},
	        {"three announced, two sent",
	         "64000000 64000000 00000200 03000000 04000200 02000000 f4010000 00000000 f4010000 00000000"
	         " 00000000 00000000",
	         NDR_ERR_ARRAY_SIZE},
	};
	// The first reply says level 100 but discriminant 101. The second gives a count of 3 to an
	// array whose own size word is 2.
	for (const Bad &b : bad) {
		SCOPED_TRACE(b.what);
		Mem m;
		struct BrowserrQueryOtherDomains r = {};
		EXPECT_EQ(
		        browser.pull(m.ctx, NDR_BROWSERRQUERYOTHERDOMAINS, NDR_OUT, hex(b.hex), &r, NDR_FLAG_REF_ALLOC),
		        b.err);
	}
	Mem m;
	struct BrowserrQueryOtherDomains r = {};
	enum ndr_err_code err;
	// A NULL server_unc is legal, as the first vector shows with its zero referent id, so the
	// pointer refused here is the missing info.
	browser.push(m.ctx, NDR_BROWSERRQUERYOTHERDOMAINS, NDR_IN, &r, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
}

// Every call without parameters of both interfaces marshals nothing, and
// prints its three lines.
TEST(BrowserCalls, CallsWithoutParameters)
{
	struct {
		const struct ndr_interface_table *t;
		uint32_t calls;
	} tables[] = {{&ndr_table_audiosrv, 15}, {&ndr_table_browser, 12}};
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	for (const auto &t : tables) {
		SCOPED_TRACE(t.t->name);
		EXPECT_EQ(ndr_table_by_syntax(&t.t->syntax_id), t.t);
		ASSERT_EQ(t.t->num_calls, t.calls);
		// The row after the last call has a NULL name, which lets a reader walk the table without
		// num_calls.
		EXPECT_EQ(t.t->calls[t.calls].name, nullptr);
		NdrCalls calls(t.t);
		for (uint32_t op = 0; op < t.calls; op++) {
			// This is the call with data; a zeroed record of it would fail on its [ref] pointers.
			if (t.t == &ndr_table_browser && op == NDR_BROWSERRQUERYOTHERDOMAINS) {
				continue;
			}
			Mem m;
			void *r = calls.record(m.ctx, op);
			enum ndr_err_code err;
			EXPECT_EQ(to_hex(calls.push(m.ctx, op, NDR_IN | NDR_OUT, r, &err)), "");
			EXPECT_EQ(err, NDR_ERR_SUCCESS);
			calls.push(m.ctx, op, 0x80, r, &err);
			EXPECT_EQ(err, NDR_ERR_FLAGS);
			EXPECT_EQ(calls.pull(m.ctx, op, NDR_IN | NDR_OUT, Bytes(), r), NDR_ERR_SUCCESS);
			std::string name = t.t->calls[op].name;
			EXPECT_EQ(call_print(calls, m.ctx, op, NDR_IN | NDR_OUT, r),
			          name + ": struct " + name + "\n    in: struct " + name + "\n    out: struct " + name +
			                  "\n");
		}
	}
	// The last calls sit at num_calls - 1, which is 11 for twelve calls and 14 for fifteen.
	EXPECT_STREQ(ndr_table_browser.calls[11].name, "BrowserrServerEnumEx");
	EXPECT_STREQ(ndr_table_audiosrv.calls[14].name, "audiosrv_GetPnpInfo");
	EXPECT_STREQ(ndr_table_browser.helpstring, "Browsing");
	EXPECT_EQ(ndr_table_browser.endpoints->count, 3u);
}

TEST(BrowserCalls, AllocationFailuresOverReplies)
{
	const char *reply = "65000000 65000000 00000200 02000000 04000200 02000000"
	                    " f4010000 08000200 0a000000 00000000 03000000 0c000200"
	                    " f4010000 10000200 05000000 01000000 00000000 00000000"
	                    " 02000000 00000000 02000000 4100 0000 02000000 00000000 02000000 6100 0000"
	                    " 02000000 00000000 02000000 4200 0000"
	                    " 02000000 00000000";
	// The request asks for level 101 with a NULL container, the same level as the reply that
	// follows it.
	Bytes req = hex("00000000 65000000 65000000 00000000");
	browser.alloc_failures(NDR_BROWSERRQUERYOTHERDOMAINS, &req, hex(reply), true);
}
