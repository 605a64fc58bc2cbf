// SAM attribute readers and change-message builders.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/ds_flags.h>
#include <korvi/dsdb.h>
#include <korvi/param.h>
#include <korvi/security.h>

#include "dsdb_helpers/db_fixture.h"

namespace {

// These tests feed hand-made user messages to the SAM attribute readers, and check the builders by
// reading their messages back. Two domain records are stored in the database, because the password
// times combine a user's pwdLastSet with the age limits of a domain; the user messages themselves
// are never added. The value below is the largest signed 64-bit time, which the readers return
// where a time has no end. Many cases use missing, short, overlong or odd-sized values, to fix
// what a reader gives when the stored data is absent or damaged.
constexpr NTTIME never = 0x7FFFFFFFFFFFFFFFULL;

class SamdbResult : public dsdb_test::DbFixture {
protected:
	void SetUp() override
	{
		DbFixture::SetUp();
		// Ages are stored as negative spans, so taking one away moves a time forward: 5000 -
		// (-1000) = 6000.
		add("DC=dom", {{"objectClass", {"domain"}}, {"minPwdAge", {"-100"}}, {"maxPwdAge", {"-1000"}}});
		// The smallest signed 64-bit value stands for no maximum age. It has no positive
		// counterpart, so it must be recognised before any arithmetic.
		add("DC=nomax", {{"objectClass", {"domain"}}, {"maxPwdAge", {"-9223372036854775808"}}});
	}
	struct vrx_message *user(const dsdb_test::attrs_t &attrs) { return msg("CN=u,DC=dom", attrs); }
};

TEST_F(SamdbResult, PasswordChangeTimes)
{
	// A pwdLastSet of 0 means the password must change now and -1 that it never has to. 66048 is
	// 65536 + 512, the no-expiry bit on a normal account. A domain that can't be found also gives
	// never.
	const struct {
		const char *pwd_last_set;
		const char *uac;
		const char *domain;
		NTTIME must_change;
	} cases[] = {
	        {"0", "512", "DC=dom", 0},           {"-1", "512", "DC=dom", never},
	        {"5000", "4096", "DC=dom", never},  // workstation trust
	        {"5000", "66048", "DC=dom", never}, // password never expires
	        {"5000", "512", "DC=dom", 6000},     {"5000", "512", "DC=nomax", never},
	        {"5000", "512", "DC=absent", never},
	};
	for (const auto &c : cases) {
		// Names the failing row, since each row runs through the same assertion.
		SCOPED_TRACE(c.pwd_last_set + std::string(" ") + c.uac + " " + c.domain);
		struct vrx_message *m = user({{"pwdLastSet", {c.pwd_last_set}}, {"userAccountControl", {c.uac}}});
		EXPECT_EQ(samdb_result_force_password_change(vrx, mem, dn(c.domain), m), c.must_change);
	}
	struct vrx_message *m = user({{"pwdLastSet", {"5000"}}});
	// The minimum age of 100 is added to the time of the last change: 5000 + 100.
	EXPECT_EQ(samdb_result_allow_password_change(vrx, mem, dn("DC=dom"), m, "pwdLastSet"), 5100u);
	// Without a pwdLastSet there is nothing to wait for, so the time is 0.
	EXPECT_EQ(samdb_result_allow_password_change(vrx, mem, dn("DC=dom"), user({}), "pwdLastSet"), 0u);
	// A stored 0 means no logoff time was set and reads as never; a missing accountExpires, next,
	// does the same.
	EXPECT_EQ(samdb_result_last_logoff(user({{"lastLogoff", {"0"}}})), never);
	EXPECT_EQ(samdb_result_account_expires(user({})), never);
	// The text is above the signed range and must be kept whole as unsigned, instead of falling
	// back to the default 3.
	EXPECT_EQ(samdb_result_nttime(user({{"x", {"18446744073709551615"}}}), "x", 3), UINT64_MAX);
}

TEST_F(SamdbResult, Hashes)
{
	struct loadparm_context *lp = loadparm_init(mem);
	ASSERT_NE(lp, nullptr);
	struct samr_Password *lm = nullptr, *nt = nullptr;
	// 32 bytes make two whole hashes, and an attribute meant for one password can't hold two.
	EXPECT_TRUE(NT_STATUS_EQUAL(
	        samdb_result_passwords_no_lockout(mem, lp, user({{"unicodePwd", {std::string(32, 'a')}}}), &lm, &nt),
	        NT_STATUS_INTERNAL_DB_CORRUPTION));
	// 20 bytes hold one whole hash of 16; the four left over are ignored.
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_result_passwords_no_lockout(
	        mem, lp, user({{"unicodePwd", {std::string(16, 'n') + "xxxx"}}}), &lm, &nt)));
	ASSERT_NE(nt, nullptr);
	EXPECT_EQ(nt->hash[15], 'n');
	// The message has no dBCSPwd, so the LM output stays NULL while the call still succeeds.
	EXPECT_EQ(lm, nullptr);
	// Five bytes are less than one hash, so nothing is returned.
	EXPECT_EQ(samdb_result_hash(mem, user({{"dBCSPwd", {"short"}}}), "dBCSPwd"), nullptr);

	// A locked account never hands out its hashes.
	nt = nullptr;
	// 0x10 is the lockout bit in the computed flags. nt was reset just before, so a NULL
	// afterwards shows that no hash was handed out.
	EXPECT_TRUE(NT_STATUS_EQUAL(
	        samdb_result_passwords(mem, lp,
	                               user({{"unicodePwd", {std::string(16, 'n')}},
	                                     {"msDS-User-Account-Control-Computed", {std::to_string(0x10)}}}),
	                               &lm, &nt),
	        NT_STATUS_ACCOUNT_LOCKED_OUT));
	EXPECT_EQ(nt, nullptr);

	const struct samr_Password *h_lm = nullptr, *h_nt = nullptr;
	// Two hashes stand end to end; index 1 starts at byte 16, where the '2' characters begin.
	struct vrx_message *hist = user({{"ntPwdHistory", {std::string(16, '1') + std::string(16, '2')}}});
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_result_passwords_from_history(mem, lp, hist, 1, &h_lm, &h_nt)));
	ASSERT_NE(h_nt, nullptr);
	EXPECT_EQ(h_nt->hash[0], '2');
	// An index past the end is a success without a hash. h_nt still pointed to the earlier one, so
	// the call has to clear it.
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_result_passwords_from_history(mem, lp, hist, 2, &h_lm, &h_nt)));
	EXPECT_EQ(h_nt, nullptr);
}

TEST_F(SamdbResult, FlagsHoursAndParameters)
{
	// The computed attribute is asked for but missing from the message, and the account is then
	// reported as disabled as well as normal.
	uint32_t acb =
	        samdb_result_acct_flags(user({{"userAccountControl", {"512"}}}), "msDS-User-Account-Control-Computed");
	EXPECT_TRUE(acb & ACB_DISABLED);
	EXPECT_TRUE(acb & ACB_NORMAL);
	// With no attribute name given, userAccountControl decides alone: 512 is a normal account and
	// nothing else.
	EXPECT_EQ(samdb_result_acct_flags(user({{"userAccountControl", {"512"}}}), nullptr), (uint32_t)ACB_NORMAL);

	struct samr_LogonHours absent = samdb_result_logon_hours(mem, user({}), "logonHours");
	// 168 is 7 * 24, one bit for each hour of a week, in 21 bytes. An absent attribute allows them
	// all.
	EXPECT_EQ(absent.units_per_week, 168);
	for (int i = 0; i < 21; i++)
		EXPECT_EQ(absent.bits[i], 0xFF);
	std::string stored(21, '\x0f');
	struct samr_LogonHours set = samdb_result_logon_hours(mem, user({{"logonHours", {stored}}}), "logonHours");
	EXPECT_EQ(set.units_per_week, 168);
	EXPECT_EQ(set.bits[20], 0x0f);
	// a damaged value longer than 16 bits of units can count keeps the
	// most whole bytes they can, not the low bits of its length (8 units)
	std::string longer(8193, '\x0f');
	struct samr_LogonHours cut = samdb_result_logon_hours(mem, user({{"logonHours", {longer}}}), "logonHours");
	// 8193 * 8 is 65544, which would wrap to 8 in 16 bits. 0xFFF8 is 65528, or 8191 whole bytes,
	// so 8190 is the last index.
	EXPECT_EQ(cut.units_per_week, 0xFFF8);
	EXPECT_EQ(cut.bits[8190], 0x0f);

	struct lsa_BinaryString p;
	// Three bytes can't be split into 16-bit units, so the value counts as corrupt.
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(samdb_result_parameters(mem, user({{"userParameters", {"abc"}}}), "userParameters", &p),
	                        NT_STATUS_INTERNAL_DB_CORRUPTION));
	// The length is given because the value has a NUL inside that would end a plain string.
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_result_parameters(
	        mem, user({{"userParameters", {std::string("a\0b\x01", 4)}}}), "userParameters", &p)));
	EXPECT_EQ(p.length, 4);
	// Units are read low byte first: 'b' is 0x62 and the next byte 0x01, which makes 0x0162. The
	// length above counts bytes, not units.
	EXPECT_EQ(p.array[1], 0x0162);
	struct vrx_message *out = vrx_msg_new(mem);
	ASSERT_EQ(samdb_msg_add_parameters(vrx, mem, out, "userParameters", &p), 0);
	EXPECT_EQ(std::string((const char *)out->elements[0].values[0].data, 4), std::string("a\0b\x01", 4));
	p.length = 3;
	// An odd length is refused on writing too, with 21, invalid attribute syntax.
	EXPECT_EQ(samdb_msg_add_parameters(vrx, mem, out, "userParameters", &p), 21);

	// a value that is not there (or holds no bytes it counts) adds nothing
	uint32_t before = out->num_elements;
	// Claims four bytes but points to none, so the length must not be trusted without the pointer.
	struct lsa_BinaryString no_array = {4, 4, nullptr};
	struct samr_LogonHours no_bits = {168, nullptr};
	EXPECT_NE(samdb_msg_add_parameters(vrx, mem, out, "userParameters", nullptr), 0);
	EXPECT_NE(samdb_msg_add_parameters(vrx, mem, out, "userParameters", &no_array), 0);
	EXPECT_NE(samdb_msg_add_logon_hours(vrx, mem, out, "logonHours", nullptr), 0);
	EXPECT_NE(samdb_msg_add_logon_hours(vrx, mem, out, "logonHours", &no_bits), 0);
	EXPECT_NE(samdb_msg_add_hash(vrx, mem, out, "unicodePwd", nullptr), 0);
	// A refused call must not leave an empty element behind, which would later be sent as a
	// change.
	EXPECT_EQ(out->num_elements, before);
}

TEST_F(SamdbResult, Builders)
{
	struct vrx_message *m = vrx_msg_new(mem);
	// Integers are stored as signed 32-bit text, so a value with the top bit set is written as a
	// negative number.
	ASSERT_EQ(samdb_msg_add_uint(vrx, mem, m, "n", 0x80000000u), 0);
	EXPECT_EQ(std::string((const char *)m->elements[0].values[0].data, m->elements[0].values[0].length),
	          "-2147483648");
	ASSERT_EQ(samdb_msg_add_uint64(vrx, mem, m, "big", UINT64_MAX), 0);
	// The 64-bit builder follows the same rule: all bits set is written as -1.
	EXPECT_STREQ(vrx_msg_find_attr_as_string(m, "big", nullptr), "-1");
	ASSERT_EQ(samdb_msg_add_addval(vrx, mem, m, "member", "CN=a"), 0);
	ASSERT_EQ(samdb_msg_add_addval(vrx, mem, m, "member", "CN=b"), 0);
	ASSERT_EQ(samdb_msg_add_delval(vrx, mem, m, "member", "CN=c"), 0);
	// An empty value is accepted but adds nothing, which is why the count of adds stays at 2.
	ASSERT_EQ(samdb_msg_add_addval(vrx, mem, m, "member", ""), 0);
	unsigned adds = 0, dels = 0;
	// One attribute can have separate elements for adding and deleting, so all elements are walked
	// instead of looking up the name once.
	for (uint32_t i = 0; i < m->num_elements; i++) {
		if (strcmp(m->elements[i].name, "member") != 0)
			continue;
		// The low two bits hold the kind of change; other flag bits are masked off.
		if ((m->elements[i].flags & 3) == VRX_FLAG_MOD_ADD)
			adds += m->elements[i].num_values;
		if ((m->elements[i].flags & 3) == VRX_FLAG_MOD_DELETE)
			dels += m->elements[i].num_values;
	}
	EXPECT_EQ(adds, 2u);
	EXPECT_EQ(dels, 1u);
	ASSERT_EQ(samdb_msg_set_uint(vrx, mem, m, "n", 5), 0);
	// The set variant takes the place of the earlier value, where an add would leave two.
	EXPECT_EQ(vrx_msg_find_element(m, "n")->num_values, 1u);
	EXPECT_STREQ(vrx_msg_find_attr_as_string(m, "n", nullptr), "5");

	struct dom_sid sid;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1104", &sid));
	ASSERT_EQ(samdb_msg_add_dom_sid(vrx, mem, m, "objectSid", &sid), 0);
	EXPECT_EQ(samdb_result_rid_from_sid(mem, m, "objectSid", 0), 1104u);
	struct dom_sid *prefix = samdb_result_sid_prefix(mem, m, "objectSid");
	ASSERT_NE(prefix, nullptr);
	// The SID has five sub-authorities; without the relative id 1104 four are left: 21, 1, 2 and
	// 3.
	EXPECT_EQ(prefix->num_auths, 4);
	EXPECT_EQ(samdb_result_rid_from_sid(mem, m, "missing", 77), 77u);

	// Two different fill bytes show that the order of the hashes survives the round trip.
	struct samr_Password hashes[2];
	memset(hashes[0].hash, 1, 16);
	memset(hashes[1].hash, 2, 16);
	ASSERT_EQ(samdb_msg_add_hashes(vrx, mem, m, "ntPwdHistory", hashes, 2), 0);
	struct samr_Password *back = nullptr;
	EXPECT_EQ(samdb_result_hashes(mem, m, "ntPwdHistory", &back), 2u);
	EXPECT_EQ(back[1].hash[0], 2);
	EXPECT_EQ(samdb_find_or_add_attribute(vrx, m, "objectClass", "user"), 0);
	// The attribute is already there, so this call succeeds without adding its value; the later
	// lookup of group finds nothing.
	EXPECT_EQ(samdb_find_or_add_attribute(vrx, m, "objectClass", "group"), 0);
	// Both the attribute name and the value are matched without regard to case.
	EXPECT_NE(samdb_find_attribute(vrx, m, "OBJECTCLASS", "USER"), nullptr);
	EXPECT_EQ(samdb_find_attribute(vrx, m, "objectClass", "group"), nullptr);
	EXPECT_EQ(vrx_msg_find_element(m, "objectClass")->flags, (unsigned)VRX_FLAG_MOD_ADD);
}

} // namespace
