// tshark's account-manager dissector reads every request and reply of the
// case tables, NDR, after a bind to the interface: none is malformed, and
// each call shows under its name.
#include "ndr_samr/samr_cases.h"

#include "common/dcerpc_capture.h"

using namespace samr_test;

namespace {

struct Capture : korvi::test::DcerpcCapture {
	explicit Capture(HPOOL_CTX *mem) : DcerpcCapture(mem, &ndr_table_samr, 3344, 65000) {}
};

TEST(SamrTshark, EveryCallDissectsWithoutMalformed)
{
	Mem mem;
	Capture cap(mem.ctx);
	std::vector<bool> seen(68, false);
	size_t calls = 0;
	for (const auto &table : {connect_domain_cases(), creation_lookup_cases(), group_alias_user_cases(),
	                          later_revision_cases(), remaining_cases()}) {
		for (const auto &c : table) {
			Store s;
			void *r = record(mem.ctx, c.opnum);
			c.fill(r, s);
			cap.call(c.opnum, r);
			seen[c.opnum] = true;
			calls++;
		}
	}
	for (uint32_t op = 0; op < 68; op++) {
		EXPECT_TRUE(seen[op]) << "no case for " << row(op)->name;
	}
	std::string tree = cap.dissect("-V");
	ASSERT_TRUE(has(tree, "SAMR")) << tree.substr(0, 2000);
	EXPECT_FALSE(has(tree, "Malformed")) << tree;
	EXPECT_FALSE(has(tree, "Exception occurred")) << tree;
	// one summary line per request and per reply, each naming the call
	std::string lines = cap.dissect("-Y samr -T fields -e samr.opnum");
	size_t n = 0;
	for (size_t at = 0; at < lines.size();) {
		size_t eol = lines.find('\n', at);
		std::string line = lines.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
		n += !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
		at = eol == std::string::npos ? lines.size() : eol + 1;
	}
	EXPECT_EQ(n, 2 * calls) << lines;
	// values as tshark reads them
	for (const char *line :
	     {"System Name: abc", "Level: DomainGeneralInformation2 (11)", "Level: GROUPINFOALL2 (5)",
	      "Level: UserInternal5Information (24)", "Unknown3: 3", "System Name: 92"}) {
		EXPECT_TRUE(has(tree, line)) << line;
	}
}

} // namespace
