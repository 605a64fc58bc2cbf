// NDR-marshalled filter values: the escaped forms of a number, a SID and a
// GUID, and a GUID read back, also from a value too short for one.
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/ldap_ndr.h>

#include <cstring>
#include <string>

#include "common/alloc_fail.h"

namespace {

TEST(LdapNdrValues, EscapedForms)
{
	void *mem = hpool_new(nullptr);
	EXPECT_STREQ(ldap_encode_ndr_uint32(mem, 6), "\\06\\00\\00\\00");
	EXPECT_STREQ(ldap_encode_ndr_uint32(mem, 0x41424344), "DCBA");

	dom_sid builtin{};
	builtin.sid_rev_num = 1;
	builtin.num_auths = 1;
	builtin.id_auth[5] = 5;
	builtin.sub_auths[0] = 32;
	EXPECT_STREQ(ldap_encode_ndr_dom_sid(mem, &builtin), "\\01\\01\\00\\00\\00\\00\\00\\05\\20\\00\\00\\00");
	builtin.num_auths = 16;
	EXPECT_EQ(ldap_encode_ndr_dom_sid(mem, &builtin), nullptr) << "more than 15 sub-authorities";

	GUID g{0x01020304, 0x0506, 0x0708, {0x41, 0x42}, {0x43, 0x44, 0x45, 0x46, 0x47, 0x48}};
	EXPECT_STREQ(ldap_encode_ndr_GUID(mem, &g), "\\04\\03\\02\\01\\06\\05\\08\\07ABCDEFGH");

	const uint8_t wire[16] = {4, 3, 2, 1, 6, 5, 8, 7, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
	GUID back{};
	vrx_val v{static_cast<uint8_t *>(hpool_memdup(mem, wire, 16)), 16};
	ASSERT_TRUE(NT_STATUS_IS_OK(ldap_decode_ndr_GUID(mem, v, &back)));
	EXPECT_EQ(memcmp(&back, &g, sizeof(g)), 0);
	size_t blocks = hpool_total_blocks(mem);
	v = vrx_val{static_cast<uint8_t *>(hpool_memdup(mem, wire, 15)), 15};
	EXPECT_EQ(NT_STATUS_V(ldap_decode_ndr_GUID(mem, v, &back)),
	          NT_STATUS_V(ndr_map_error2ntstatus(NDR_ERR_BUFSIZE)));
	EXPECT_EQ(hpool_total_blocks(mem), blocks) << "the value is freed also on failure";
	hpool_free(mem);
}

TEST(LdapNdrValues, AllocationFailures)
{
	dom_sid sid{1, 2, {0, 0, 0, 0, 0, 5}, {21, 500}};
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		char *a = ldap_encode_ndr_dom_sid(ctx, &sid);
		char *b = ldap_encode_ndr_uint32(ctx, 7);
		if (a == nullptr || b == nullptr) {
			hpool_free(a);
			hpool_free(b);
			return false;
		}
		hpool_free(a);
		hpool_free(b);
		return true;
	});
}

} // namespace
