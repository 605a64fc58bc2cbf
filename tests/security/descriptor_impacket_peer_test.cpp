// Descriptors with object ACEs both ways through an independent reader and
// writer: impacket.ldap.ldaptypes.SR_SECURITY_DESCRIPTOR.
#include <gtest/gtest.h>

#include <korvi/security.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/hex.h"

using korvi::test::hex;
using korvi::test::unhex;

namespace {

std::string checker(const std::string &args)
{
	return korvi::test::python_output("tests/security/sd_check.py", args);
}

TEST(DescriptorImpacket, OursReadByImpacket)
{
	HPOOL_CTX *mem = hpool_init("sd");
	struct security_descriptor *sd =
	        sddl_decode(mem,
	                    "O:BAG:SYD:(A;CI;0x001f01ff;;;WD)(OA;OICI;CR;1131f6aa-9c07-11d1-f79f-00c04fc2dcd2;bf967aba-"
	                    "0de6-11d0-a285-"
	                    "00aa003049e2;AU)(OD;;RPWP;;bf967aba-0de6-11d0-a285-00aa003049e2;S-1-5-21-1-2-3-1000)",
	                    nullptr);
	ASSERT_NE(sd, nullptr);
	uint8_t *data = nullptr;
	size_t len = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(marshall_sec_desc(mem, sd, &data, &len)));
	std::istringstream out(checker("read " + hex(data, len)));
	std::string line;
	std::getline(out, line);
	EXPECT_EQ(line, "S-1-5-32-544 S-1-5-18");
	std::getline(out, line);
	EXPECT_EQ(line, "0 0x001f01ff 2 - - S-1-1-0");
	std::getline(out, line);
	EXPECT_EQ(line,
	          "5 0x00000100 3 1131f6aa-9c07-11d1-f79f-00c04fc2dcd2 bf967aba-0de6-11d0-a285-00aa003049e2 S-1-5-11");
	std::getline(out, line);
	EXPECT_EQ(line, "6 0x00000030 0 - bf967aba-0de6-11d0-a285-00aa003049e2 S-1-5-21-1-2-3-1000");
	std::string rewritten;
	std::getline(out, rewritten);
	// what impacket writes back reads as the same descriptor
	auto v = unhex(rewritten);
	struct security_descriptor *back = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(unmarshall_sec_desc(mem, v.data(), v.size(), &back)));
	EXPECT_TRUE(security_descriptor_equal(back, sd));
	hpool_free(mem);
}

TEST(DescriptorImpacket, ImpacketsReadByUs)
{
	HPOOL_CTX *mem = hpool_init("sd");
	std::string h = checker("make");
	while (!h.empty() && h.back() == '\n') {
		h.pop_back();
	}
	auto v = unhex(h);
	struct security_descriptor *sd = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(unmarshall_sec_desc(mem, v.data(), v.size(), &sd)));
	char *text = sddl_encode(mem, sd, nullptr);
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text,
	             "O:BAG:SYD:(OA;CI;CR;1131f6aa-9c07-11d1-f79f-00c04fc2dcd2;bf967aba-0de6-11d0-a285-00aa003049e2;AU)"
	             "(OD;CI;CR;1131f6aa-9c07-11d1-f79f-00c04fc2dcd2;;AU)");
	hpool_free(mem);
}

} // namespace
