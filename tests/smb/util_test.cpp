// DOS attribute letters, UNIX-extensions mappings and the buffer range check.

#include <gtest/gtest.h>

#include <korvi/smb_util.h>

#include <sys/stat.h>

TEST(SmbUtil, AttributeLetters)
{
	// The letters do not follow the bit order: 0x31 gives D for 0x10, A for 0x20 and R for 0x01. A
	// bit without a letter, such as 0x10000, adds nothing.
	struct row {
		uint32_t attrib;
		const char *want;
	} rows[] = {{0x0031, "DAR"}, {0x10000, ""}, {0, ""}, {0x7FFF, "VDAHSNRdtsrcone"}, {0x4008, "Ve"}};
	HPOOL_CTX *mem = hpool_new(nullptr);
	for (const row &r : rows) {
		char *s = attrib_string(mem, r.attrib);
		ASSERT_NE(s, nullptr);
		EXPECT_STREQ(s, r.want);
	}
	hpool_free(mem);
}

TEST(SmbUtil, PermissionsTypesAndRanges)
{
	EXPECT_EQ(unix_perms_to_wire(S_IFDIR | 0755), 0755u);
	EXPECT_EQ(unix_perms_to_wire(07777), 07777u);
	EXPECT_EQ(wire_perms_to_unix(0xFFFFF000u | 04711u), mode_t(04711));
	EXPECT_EQ(unix_filetype_from_wire(1), mode_t(S_IFDIR));
	EXPECT_EQ(unix_filetype_from_wire(6), mode_t(S_IFSOCK));
	EXPECT_EQ(unix_filetype_from_wire(7), mode_t(0));
	// An offset equal to the size is in range for zero bytes. A sum that wraps in 32 bits must
	// still be refused: 0xFFFFFFFF + 2 would come to 1.
	struct row {
		uint32_t size, ofs, len;
		bool oob;
	} rows[] = {{10, 10, 0, false}, {10, 4, 7, true}, {10, 0xFFFFFFFF, 2, true}, {10, 0, 10, false},
	            {10, 11, 0, true},  {0, 0, 0, false}, {10, 2, 0xFFFFFFFF, true}};
	for (const row &r : rows)
		EXPECT_EQ(smb_buffer_oob(r.size, r.ofs, r.len), r.oob) << r.ofs << "+" << r.len;
}
