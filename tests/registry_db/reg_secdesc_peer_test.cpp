// Stored key descriptors read by an independent parser (impacket).
#include <gtest/gtest.h>

#include <string>

#include <korvi/registry.h>
#include <korvi/security.h>

#include "common/command.h"
#include "registry_db/reg_fixture.h"

namespace {

class RegSecdescPeer : public korvi::test::RegistryFixture {};

// Sets each descriptor on one key, then compares the raw record in the file with the text the
// Python parser prints for it, so an encoding that only the library's own reader accepts would
// still fail here.
TEST_F(RegSecdescPeer, StoredDescriptorsParse)
{
	ASSERT_TRUE(W_ERROR_IS_OK(registry_init_basic()));
	struct security_token *admin = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(registry_create_admin_token(mem, &admin)));
	struct registry_key *key = nullptr;
	uint32_t action = 0;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_create_path(mem, "HKLM\\Guarded", KEY_ALL_ACCESS, admin, &action, &key)));

	// The default descriptor, stored as it is handed out, and one of our own
	// with a deny entry, an inheritance flag and an owner.
	struct security_descriptor *def = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_getkeysecurity(mem, key, &def)));
	struct security_ace aces[2];
	// The deny entry goes first and must be stored first, because access checks walk the entries
	// in order.
	init_sec_ace(&aces[0], &global_sid_World, SEC_ACE_TYPE_ACCESS_DENIED, KEY_SET_VALUE, 0);
	init_sec_ace(&aces[1], &global_sid_Builtin_Administrators, SEC_ACE_TYPE_ACCESS_ALLOWED, KEY_ALL_ACCESS,
	             SEC_ACE_FLAG_CONTAINER_INHERIT);
	struct security_acl *acl = make_sec_acl(mem, SECURITY_ACL_REVISION_NT4, 2, aces);
	size_t len = 0;
	struct security_descriptor *own = make_sec_desc(mem, SECURITY_DESCRIPTOR_REVISION_1, SEC_DESC_SELF_RELATIVE,
	                                                &global_sid_System, nullptr, nullptr, acl, &len);
	// In the expected text an entry reads type, flags, mask, SID: "ace 0 2 0x000f003f" is an allow
	// entry with container inheritance and KEY_ALL_ACCESS. Control 0x8004 is self-relative
	// (0x8000) plus DACL present (0x0004), and "-" stands for the null group.
	const struct {
		struct security_descriptor *sd;
		const char *want;
	} rows[] = {
	        {def, "revision 1\ncontrol 0x8004\nowner S-1-5-32-544\ngroup S-1-5-18\n"
	              "ace 0 0 0x00020019 S-1-1-0\nace 0 0 0x000f003f S-1-5-32-544\nace 0 0 0x000f003f S-1-5-18\n"},
	        {own, "revision 1\ncontrol 0x8004\nowner S-1-5-18\ngroup -\n"
	              "ace 1 0 0x00000002 S-1-1-0\nace 0 2 0x000f003f S-1-5-32-544\n"},
	};
	for (const auto &r : rows) {
		ASSERT_TRUE(W_ERROR_IS_OK(reg_setkeysecurity(key, r.sd)));
		// The record is read with the registry closed; regdb_open at the end of the pass lets the
		// same key take the next row.
		korvi::test::close_registry();
		std::string stored = records()["KORVI_SECDESC\\HKLM\\GUARDED"];
		ASSERT_FALSE(stored.empty());
		std::string file = dir.write("sd.bin", stored);
		EXPECT_EQ(korvi::test::python_output("tests/registry_db/sd_parse.py", file), r.want);
		ASSERT_TRUE(W_ERROR_IS_OK(regdb_open()));
	}
}

} // namespace
