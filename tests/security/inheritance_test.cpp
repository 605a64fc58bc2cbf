// Descriptor inheritance after the [MS-DTYP] 2.5.3 rules, and the golden
// layout of the printed form.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/security.h>

#include <string>

#include "common/alloc_fail.h"

namespace {

using sectest::Ctx;

std::string text(HPOOL_CTX *mem, const struct security_descriptor *sd)
{
	char *s = sddl_encode(mem, sd, nullptr);
	return s ? s : "(null)";
}

struct security_descriptor *sd_of(HPOOL_CTX *mem, const char *sddl)
{
	struct security_descriptor *sd = sddl_decode(mem, sddl, nullptr);
	EXPECT_NE(sd, nullptr) << sddl;
	return sd;
}

struct dom_sid sid(const char *s)
{
	struct dom_sid r;
	EXPECT_TRUE(dom_sid_parse(s, &r));
	return r;
}

TEST(ChildSecdesc, FileStyleTable)
{
	Ctx c;
	struct dom_sid owner = sid("S-1-5-21-1-2-3-1000"), group = sid("S-1-5-21-1-2-3-513");
	struct Row {
		const char *parent;
		bool container;
		const char *want;
		uint16_t control;
	} rows[] = {
	        {"D:AI(A;OICIIO;0x001f01ff;;;CO)(A;OICI;0x001f01ff;;;BA)", true,
	         "D:AI(A;ID;0x001f01ff;;;S-1-5-21-1-2-3-1000)(A;OICIIOID;0x001f01ff;;;CO)(A;OICIID;0x001f01ff;;;BA)",
	         0x8404},
	        {"D:AI(A;OICIIO;0x001f01ff;;;CO)(A;OICI;0x001f01ff;;;BA)", false,
	         "D:AI(A;ID;0x001f01ff;;;S-1-5-21-1-2-3-1000)(A;ID;0x001f01ff;;;BA)", 0x8404},
	        {"D:(A;OICIIO;0x001f01ff;;;CO)(A;OICI;0x001f01ff;;;BA)", true,
	         "D:(A;;0x001f01ff;;;S-1-5-21-1-2-3-1000)(A;OICIIO;0x001f01ff;;;CO)(A;OICI;0x001f01ff;;;BA)", 0x8004},
	        {"D:AI(A;CINP;GA;;;WD)", true, "D:AI(A;ID;GA;;;WD)", 0x8404},
	        {"D:(A;OI;GA;;;WD)(A;OI;GA;;;WD)", false, "D:(A;;GA;;;WD)", 0x8004},
	        // nothing inheritable: an empty DACL, never a missing one
	        {"D:(A;;GA;;;WD)", true, "D:", 0x8004},
	        {"O:BA", true, "D:", 0x8004},
	};
	for (const auto &r : rows) {
		struct security_descriptor *parent = sd_of(c.mem, r.parent);
		struct security_descriptor *child = nullptr;
		size_t size = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        se_create_child_secdesc(c.mem, &child, &size, parent, &owner, &group, r.container)))
		        << r.parent;
		EXPECT_EQ(child->type, r.control) << r.parent;
		ASSERT_NE(child->dacl, nullptr) << r.parent;
		EXPECT_EQ(size, ndr_size_security_descriptor(child, 0));
		// the owner and group are the given ones; compare the DACL text
		child->owner_sid = nullptr;
		child->group_sid = nullptr;
		EXPECT_EQ(text(c.mem, child), r.want) << r.parent;
	}
	EXPECT_FALSE(sd_has_inheritable_components(sd_of(c.mem, "D:(A;CI;GA;;;WD)"), false));
	EXPECT_TRUE(sd_has_inheritable_components(sd_of(c.mem, "D:(A;CI;GA;;;WD)"), true));
	struct sec_desc_buf *buf = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(
	        se_create_child_secdesc_buf(c.mem, &buf, sd_of(c.mem, "O:BAG:SYD:(A;OI;GA;;;WD)"), false)));
	EXPECT_EQ(buf->sd_size, ndr_size_security_descriptor(buf->sd, 0));
	struct security_descriptor *af_parent = sd_of(c.mem, "D:AI(A;OICIIO;0x001f01ff;;;CO)(A;OICI;0x001f01ff;;;BA)");
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct security_descriptor *parent = af_parent;
		struct security_descriptor *child = nullptr;
		size_t size = 0;
		return NT_STATUS_IS_OK(se_create_child_secdesc(m, &child, &size, parent, &owner, &group, true));
	});
}

TEST(CreateSecurityDescriptor, DirectoryStyle)
{
	Ctx c;
	struct security_token tok = {};
	struct dom_sid ug[2] = {sid("S-1-5-21-1-2-3-1000"), sid("S-1-5-21-1-2-3-513")};
	tok.num_sids = 2;
	tok.sids = ug;
	struct security_descriptor *parent = sd_of(c.mem, "D:(A;OICIIO;GA;;;CO)");
	struct security_descriptor *sd = create_security_descriptor(
	        c.mem, parent, nullptr, true, nullptr, SEC_DACL_AUTO_INHERIT, &tok, nullptr, nullptr, nullptr);
	ASSERT_NE(sd, nullptr);
	EXPECT_EQ(sd->type, 0x8404);
	EXPECT_EQ(text(c.mem, sd), "O:S-1-5-21-1-2-3-1000G:S-1-5-21-1-2-3-513D:AI(A;OICIIOID;GA;;;CO)(A;ID;"
	                           "RPWPCRCCDCLCLORCWOWDSDDTSW;;;S-1-5-21-1-2-3-1000)");

	// a creator DACL with CI on a generic right: inherit-only copy, then the expanded one
	struct security_descriptor *creator = sd_of(c.mem, "D:(A;CI;GR;;;WD)");
	sd = create_security_descriptor(c.mem, nullptr, creator, true, nullptr, 0, &tok, nullptr, nullptr, nullptr);
	ASSERT_NE(sd, nullptr);
	ASSERT_EQ(sd->dacl->num_aces, 2u);
	EXPECT_EQ(sd->dacl->aces[0].flags, SEC_ACE_FLAG_CONTAINER_INHERIT | SEC_ACE_FLAG_INHERIT_ONLY);
	EXPECT_EQ(sd->dacl->aces[1].access_mask, 0x00020094u);
	EXPECT_EQ(sd->dacl->aces[1].flags, 0);
	creator = sd_of(c.mem, "D:(A;;GR;;;WD)");
	sd = create_security_descriptor(c.mem, nullptr, creator, true, nullptr, 0, &tok, nullptr, nullptr, nullptr);
	ASSERT_EQ(sd->dacl->num_aces, 1u);
	EXPECT_EQ(sd->dacl->aces[0].access_mask, 0x00020094u);

	// default descriptor: the creator's DACL is ignored, its control kept
	creator = sd_of(c.mem, "D:P(A;;GR;;;WD)");
	sd = create_security_descriptor(c.mem, parent, creator, true, nullptr,
	                                SEC_DEFAULT_DESCRIPTOR | SEC_DACL_AUTO_INHERIT, &tok, nullptr, nullptr,
	                                nullptr);
	ASSERT_NE(sd, nullptr);
	EXPECT_TRUE(sd->type & SEC_DESC_DACL_PROTECTED);

	// an object ACE for another class is inherited inherit-only
	struct GUID list[2] = {};
	list[0].time_low = 7;
	parent = sd_of(c.mem, "D:(OA;CI;RP;;bf967aba-0de6-11d0-a285-00aa003049e2;WD)");
	sd = create_security_descriptor(c.mem, parent, nullptr, true, list, SEC_DACL_AUTO_INHERIT, &tok, nullptr,
	                                nullptr, nullptr);
	ASSERT_NE(sd, nullptr);
	EXPECT_TRUE(sd->dacl->aces[0].flags & SEC_ACE_FLAG_INHERIT_ONLY);

	// one SID supplies owner and group
	tok.num_sids = 1;
	sd = create_security_descriptor(c.mem, nullptr, nullptr, false, nullptr, 0, &tok, nullptr, nullptr, nullptr);
	ASSERT_NE(sd, nullptr);
	EXPECT_TRUE(dom_sid_equal(sd->owner_sid, sd->group_sid));
	tok.num_sids = 2;
	struct security_descriptor *p = sd_of(c.mem, "D:(A;OICIIO;GA;;;CO)(A;CI;GR;;;WD)S:(AU;CIFA;GA;;;WD)");
	struct security_descriptor *cr = sd_of(c.mem, "D:(A;CI;GR;;;AU)");
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		return create_security_descriptor(m, p, cr, true, nullptr,
		                                  SEC_DACL_AUTO_INHERIT | SEC_SACL_AUTO_INHERIT, &tok, nullptr, nullptr,
		                                  nullptr) != nullptr;
	});
}

TEST(DisplaySecDesc, Golden)
{
	Ctx c;
	struct security_descriptor *built = sddl_decode(
	        c.mem, "O:BAG:SYD:(A;OICI;0x001f01ff;;;WD)(OA;;CR;1131f6aa-9c07-11d1-f79f-00c04fc2dcd2;;AU)", nullptr);
	ASSERT_NE(built, nullptr);
	// As it comes off the wire, with its ACL's size field filled in (one
	// built ACE by ACE shows no ACEs: see below).
	uint8_t *data = nullptr;
	size_t len = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(marshall_sec_desc(c.mem, built, &data, &len)));
	struct security_descriptor *sd = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(unmarshall_sec_desc(c.mem, data, len, &sd)));
	ASSERT_NE(sd->dacl->size, 0u);
	testing::internal::CaptureStdout();
	display_sec_desc(sd);
	display_sec_desc(nullptr);
	struct security_ace odd = {};
	odd.type = (enum security_ace_type)9;
	display_sec_ace(&odd);
	uint32_t m = 0x30000000;
	display_sec_access(&m);
	fflush(stdout);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(
	        out,
	        "revision: 1\n"
	        "type: 0x8004: SEC_DESC_DACL_PRESENT SEC_DESC_SELF_RELATIVE \n"
	        "DACL\n"
	        "\tACL\tNum ACEs:\t2\trevision:\t4\n"
	        "\t---\n"
	        "\tACE\n"
	        "\t\ttype: ACCESS ALLOWED (0) flags: 0x03 SEC_ACE_FLAG_OBJECT_INHERIT  SEC_ACE_FLAG_CONTAINER_INHERIT "
	        "\n"
	        "\t\tSpecific bits: 0x1ff\n"
	        "\t\tPermissions: 0x1f01ff: SYNCHRONIZE_ACCESS WRITE_OWNER_ACCESS WRITE_DAC_ACCESS READ_CONTROL_ACCESS "
	        "DELETE_ACCESS \n"
	        "\t\tSID: S-1-1-0\n\n"
	        "\tACE\n"
	        "\t\ttype: SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT (5) flags: 0x00 \n"
	        "\t\tSpecific bits: 0x100\n"
	        "\t\tPermissions: 0x100: \n"
	        "\t\tSID: S-1-5-11\n\n"
	        "Object type: SEC_ACE_OBJECT_TYPE_PRESENT\n"
	        "Object GUID: 1131f6aa-9c07-11d1-f79f-00c04fc2dcd2\n"
	        "\tOwner SID:\tS-1-5-32-544\n"
	        "\tGroup SID:\tS-1-5-18\n"
	        "NULL\n"
	        "\tACE\n"
	        "\t\ttype: ???? (9) flags: 0x00 \n"
	        "\t\tSpecific bits: 0x0\n"
	        "\t\tPermissions: 0x0: \n"
	        "\t\tSID: S-0-0\n\n"
	        "\t\tSpecific bits: 0x0\n"
	        "\t\tPermissions: 0x30000000: Generic all access Generic execute access\n");
}

// An ACL whose size field is 0 (built ACE by ACE, never pushed) shows its
// header and no ACEs, whatever its count says.
TEST(SecurityDisplay, AclOfSizeZeroShowsNoAces)
{
	Ctx c;
	struct security_descriptor *sd = sddl_decode(c.mem, "D:(A;;0x1;;;WD)(A;;0x2;;;AU)", nullptr);
	ASSERT_NE(sd, nullptr);
	ASSERT_NE(sd->dacl, nullptr);
	ASSERT_EQ(sd->dacl->num_aces, 2u);
	sd->dacl->size = 0;
	testing::internal::CaptureStdout();
	display_sec_acl(sd->dacl);
	fflush(stdout);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "\tACL\tNum ACEs:\t2\trevision:\t4\n\t---\n");
}

} // namespace
