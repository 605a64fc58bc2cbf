// ACEs, ACLs and descriptors in memory and on the wire.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/security.h>

#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/hex.h"

namespace {

using sectest::Ctx;

struct dom_sid sid(const char *s)
{
	struct dom_sid r;
	EXPECT_TRUE(dom_sid_parse(s, &r)) << s;
	return r;
}

struct security_ace ace(const char *s, enum security_ace_type type, uint32_t mask, uint8_t flags)
{
	struct security_ace a = {};
	struct dom_sid t = sid(s);
	init_sec_ace(&a, &t, type, mask, flags);
	return a;
}

std::vector<uint8_t> push(HPOOL_CTX *mem, const struct security_descriptor *sd)
{
	uint8_t *data = nullptr;
	size_t len = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(marshall_sec_desc(mem, sd, &data, &len)));
	return std::vector<uint8_t>(data, data + len);
}

TEST(Ace, SizesAndEquality)
{
	EXPECT_EQ(ace("S-1-1-0", SEC_ACE_TYPE_ACCESS_ALLOWED, 1, 0).size, 20);
	EXPECT_EQ(ace("S-1-5-21-1-2-3-500", SEC_ACE_TYPE_ACCESS_ALLOWED, 1, 0).size, 36);
	auto a = ace("S-1-1-0", SEC_ACE_TYPE_ACCESS_ALLOWED, 1, 0);
	auto b = a;
	b.size = 99;
	EXPECT_TRUE(security_ace_equal(&a, &b));
	b.access_mask = 2;
	EXPECT_FALSE(security_ace_equal(&a, &b));
	EXPECT_TRUE(sec_ace_object(SEC_ACE_TYPE_ACCESS_DENIED_OBJECT));
	EXPECT_FALSE(sec_ace_object(SEC_ACE_TYPE_ALLOWED_COMPOUND));
}

TEST(Acl, MakeAndSortCanonical)
{
	Ctx c;
	struct security_acl *acl = make_sec_acl(c.mem, SECURITY_ACL_REVISION_NT4, 0, nullptr);
	ASSERT_NE(acl, nullptr);
	EXPECT_EQ(acl->size, 8);
	EXPECT_EQ(acl->aces, nullptr);

	struct security_ace list[] = {
	        ace("S-1-5-1", SEC_ACE_TYPE_ACCESS_ALLOWED, 1, SEC_ACE_FLAG_INHERITED_ACE),
	        ace("S-1-5-2", SEC_ACE_TYPE_ACCESS_ALLOWED, 1, SEC_ACE_FLAG_INHERIT_ONLY | SEC_ACE_FLAG_OBJECT_INHERIT),
	        ace("S-1-5-3", SEC_ACE_TYPE_ACCESS_DENIED, 1, 0),
	        ace("S-1-5-4", SEC_ACE_TYPE_ACCESS_ALLOWED, 1, SEC_ACE_FLAG_CONTAINER_INHERIT),
	};
	dacl_sort_into_canonical_order(list, 4);
	const char *order[] = {"S-1-5-3", "S-1-5-4", "S-1-5-2", "S-1-5-1"};
	for (int i = 0; i < 4; i++) {
		struct dom_sid e = sid(order[i]);
		EXPECT_TRUE(dom_sid_equal(&list[i].trustee, &e)) << i;
	}
	// an object deny is a deny: it may not end up behind an allow
	struct security_ace objs[] = {
	        ace("S-1-5-1", SEC_ACE_TYPE_ACCESS_ALLOWED, 1, 0),
	        ace("S-1-5-2", SEC_ACE_TYPE_ACCESS_DENIED_OBJECT, 1, 0),
	};
	dacl_sort_into_canonical_order(objs, 2);
	EXPECT_EQ(objs[0].type, SEC_ACE_TYPE_ACCESS_DENIED_OBJECT);
}

// An ACL carries its size in 16 bits: building or joining one past it fails,
// never a list whose size field names a fraction of it. 36-byte ACEs: 1820
// fill 65528 bytes with the header, 1821 do not.
TEST(Acl, SizePastSixteenBitsIsRefused)
{
	Ctx c;
	std::vector<struct security_ace> many(1821, ace("S-1-5-21-1-2-3-500", SEC_ACE_TYPE_ACCESS_ALLOWED, 1, 0));
	struct security_acl *full = make_sec_acl(c.mem, SECURITY_ACL_REVISION_NT4, 1820, many.data());
	ASSERT_NE(full, nullptr);
	EXPECT_EQ(full->size, 65528);
	EXPECT_EQ(make_sec_acl(c.mem, SECURITY_ACL_REVISION_NT4, 1821, many.data()), nullptr);

	struct security_acl *half = make_sec_acl(c.mem, SECURITY_ACL_REVISION_NT4, 909, many.data());
	ASSERT_NE(half, nullptr);
	struct security_acl *one = make_sec_acl(c.mem, SECURITY_ACL_REVISION_NT4, 1, many.data());
	struct security_acl *joined = security_acl_concatenate(c.mem, half, half);
	ASSERT_NE(joined, nullptr);
	EXPECT_EQ(joined->num_aces, 1818u);
	EXPECT_EQ(security_acl_concatenate(c.mem, full, one), nullptr);
}

TEST(Descriptor, EditAndRevision)
{
	Ctx c;
	struct security_descriptor *sd = security_descriptor_initialise(c.mem);
	ASSERT_NE(sd, nullptr);
	struct dom_sid w = sid("S-1-1-0");
	EXPECT_EQ(NT_STATUS_V(security_descriptor_dacl_del(sd, &w)), NT_STATUS_V(NT_STATUS_OBJECT_NAME_NOT_FOUND));
	auto obj = ace("S-1-5-7", SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT, 1, 0);
	ASSERT_TRUE(NT_STATUS_IS_OK(security_descriptor_dacl_add(sd, &obj)));
	EXPECT_EQ(sd->dacl->revision, SECURITY_ACL_REVISION_ADS);
	EXPECT_TRUE(sd->type & SEC_DESC_DACL_PRESENT);
	auto a = ace("S-1-1-0", SEC_ACE_TYPE_ACCESS_ALLOWED, 1, 0);
	ASSERT_TRUE(NT_STATUS_IS_OK(security_descriptor_dacl_add(sd, &a)));
	ASSERT_TRUE(NT_STATUS_IS_OK(security_descriptor_dacl_add(sd, &a)));
	struct dom_sid anon = sid("S-1-5-7");
	ASSERT_TRUE(NT_STATUS_IS_OK(security_descriptor_dacl_del(sd, &anon)));
	EXPECT_EQ(sd->dacl->revision, SECURITY_ACL_REVISION_NT4);
	ASSERT_TRUE(NT_STATUS_IS_OK(security_descriptor_dacl_del(sd, &w)));
	EXPECT_EQ(sd->dacl->num_aces, 0u);
	EXPECT_EQ(sd->dacl->aces, nullptr);
}

// The trustee to remove given as a record of the list being compacted:
// [A,B,A] with the first entry's trustee leaves [B].
TEST(Descriptor, DelOfATrusteeInTheList)
{
	for (bool sacl : {false, true}) {
		SCOPED_TRACE(sacl ? "sacl" : "dacl");
		Ctx c;
		struct security_descriptor *sd = security_descriptor_initialise(c.mem);
		ASSERT_NE(sd, nullptr);
		auto add = sacl ? security_descriptor_sacl_add : security_descriptor_dacl_add;
		auto del = sacl ? security_descriptor_sacl_del : security_descriptor_dacl_del;
		for (const char *t : {"S-1-5-21-1-2-3", "S-1-1-0", "S-1-5-21-1-2-3"}) {
			auto a = ace(t, SEC_ACE_TYPE_ACCESS_ALLOWED, 1, 0);
			ASSERT_TRUE(NT_STATUS_IS_OK(add(sd, &a)));
		}
		struct security_acl *acl = sacl ? sd->sacl : sd->dacl;
		ASSERT_TRUE(NT_STATUS_IS_OK(del(sd, &acl->aces[0].trustee)));
		ASSERT_EQ(acl->num_aces, 1u);
		struct dom_sid w = sid("S-1-1-0");
		EXPECT_TRUE(dom_sid_equal(&acl->aces[0].trustee, &w));
	}
}

TEST(Descriptor, ForClientMergeMaskEqual)
{
	Ctx c;
	struct security_descriptor *sd = security_descriptor_dacl_create(
	        c.mem, SEC_DESC_OWNER_DEFAULTED | SEC_DESC_GROUP_DEFAULTED | SEC_DESC_SACL_AUTO_INHERITED,
	        "S-1-5-32-544", "S-1-5-18", "S-1-1-0", SEC_ACE_TYPE_ACCESS_ALLOWED, 0x1u, 0, NULL);
	ASSERT_NE(sd, nullptr);
	auto audit = ace("S-1-1-0", SEC_ACE_TYPE_SYSTEM_AUDIT, 1, SEC_ACE_FLAG_FAILED_ACCESS);
	ASSERT_TRUE(NT_STATUS_IS_OK(security_descriptor_sacl_add(sd, &audit)));
	struct security_descriptor *out = nullptr;
	ASSERT_TRUE(
	        NT_STATUS_IS_OK(security_descriptor_for_client(c.mem, sd, SECINFO_DACL, SEC_STD_READ_CONTROL, &out)));
	EXPECT_EQ(out->owner_sid, nullptr);
	EXPECT_EQ(out->group_sid, nullptr);
	EXPECT_EQ(out->sacl, nullptr);
	EXPECT_EQ(out->type & (SEC_DESC_OWNER_DEFAULTED | SEC_DESC_GROUP_DEFAULTED | 0x2ab0), 0);
	EXPECT_NE(out->dacl, nullptr);
	EXPECT_EQ(NT_STATUS_V(security_descriptor_for_client(c.mem, sd, SECINFO_SACL, SEC_STD_READ_CONTROL, &out)),
	          NT_STATUS_V(NT_STATUS_ACCESS_DENIED));
	EXPECT_EQ(out, nullptr);

	struct security_descriptor *empty = security_descriptor_initialise(c.mem);
	struct security_descriptor *m = sec_desc_merge(c.mem, empty, sd);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(dom_sid_equal(m->owner_sid, sd->owner_sid));
	EXPECT_TRUE(security_acl_equal(m->dacl, sd->dacl));
	EXPECT_EQ(m->sacl, nullptr);
	EXPECT_FALSE(m->type & SEC_DESC_SACL_PRESENT);

	struct security_descriptor *cp = security_descriptor_copy(c.mem, sd);
	cp->type ^= SEC_DESC_DACL_PROTECTED;
	hpool_free(cp->sacl);
	cp->sacl = nullptr;
	EXPECT_FALSE(security_descriptor_equal(cp, sd));
	EXPECT_TRUE(security_descriptor_mask_equal(cp, sd, 0));
	cp->owner_sid->sub_auths[1] = 545;
	EXPECT_FALSE(security_descriptor_mask_equal(cp, sd, 0));
	EXPECT_EQ(get_sec_info(sd),
	          SECINFO_OWNER | SECINFO_GROUP | SECINFO_DACL | SECINFO_SACL | SECINFO_UNPROTECTED_SACL);
	EXPECT_EQ(get_sec_info(nullptr), 0u);
	EXPECT_EQ(security_descriptor_dacl_create(c.mem, 0, "S-1-x", nullptr, NULL), nullptr);
	EXPECT_EQ(security_descriptor_dacl_create(c.mem, 0, nullptr, nullptr, "bad", SEC_ACE_TYPE_ACCESS_ALLOWED, 1u, 0,
	                                          NULL),
	          nullptr);
	// The flags are a byte: a wider one is refused, not stored as its low byte.
	EXPECT_EQ(security_descriptor_dacl_create(c.mem, 0, nullptr, nullptr, "S-1-1-0", SEC_ACE_TYPE_ACCESS_ALLOWED, 1u,
	                                          0x100u, NULL),
	          nullptr);
}

TEST(DescriptorWire, GoldenLayouts)
{
	Ctx c;
	struct security_descriptor *sd = security_descriptor_dacl_create(
	        c.mem, 0, nullptr, nullptr, "S-1-1-0", SEC_ACE_TYPE_ACCESS_ALLOWED, 0x001f01ffu, 0, NULL);
	ASSERT_NE(sd, nullptr);
	EXPECT_EQ(korvi::test::hex(push(c.mem, sd)), "01000480000000000000000000000000140000000200"
	                                             "1c0001000000"
	                                             "00001400ff011f00010100000000000100000000");
	struct security_descriptor *og = security_descriptor_dacl_create(c.mem, 0, "S-1-5-32-544", "S-1-5-18", NULL);
	auto b = push(c.mem, og);
	ASSERT_EQ(b.size(), 48u);
	EXPECT_EQ(b[4], 20);
	EXPECT_EQ(b[8], 36);
	EXPECT_EQ(ndr_size_security_descriptor(og, 0), 48u);

	struct security_descriptor *back = nullptr;
	b.push_back(0xAA); // trailing bytes are allowed
	ASSERT_TRUE(NT_STATUS_IS_OK(unmarshall_sec_desc(c.mem, b.data(), b.size(), &back)));
	EXPECT_TRUE(security_descriptor_equal(back, og));
	EXPECT_EQ(NT_STATUS_V(unmarshall_sec_desc(c.mem, b.data(), 0, &back)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_FALSE(NT_STATUS_IS_OK(unmarshall_sec_desc(c.mem, b.data(), 30, &back)));
}

TEST(DescriptorWire, ObjectAcesAndDescBuf)
{
	Ctx c;
	struct security_descriptor *sd = security_descriptor_initialise(c.mem);
	struct security_ace a = ace("S-1-5-11", SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT, 0x100, 0);
	a.object.object.flags = SEC_ACE_OBJECT_TYPE_PRESENT | SEC_ACE_INHERITED_OBJECT_TYPE_PRESENT;
	a.object.object.type.type.time_low = 0x11223344;
	a.object.object.inherited_type.inherited_type.time_low = 0x55667788;
	ASSERT_TRUE(NT_STATUS_IS_OK(security_descriptor_dacl_add(sd, &a)));
	EXPECT_EQ(ndr_size_security_ace(&a, 0), 12u + 32u + 12u);
	struct sec_desc_buf *buf = make_sec_desc_buf(c.mem, ndr_size_security_descriptor(sd, 0), sd);
	ASSERT_NE(buf, nullptr);
	uint8_t *data = nullptr;
	size_t len = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(marshall_sec_desc_buf(c.mem, buf, &data, &len)));
	struct sec_desc_buf *back = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(unmarshall_sec_desc_buf(c.mem, data, len, &back)));
	EXPECT_EQ(back->sd_size, buf->sd_size);
	ASSERT_NE(back->sd, nullptr);
	EXPECT_TRUE(security_descriptor_equal(back->sd, sd));
	EXPECT_EQ(back->sd->dacl->aces[0].object.object.inherited_type.inherited_type.time_low, 0x55667788u);

	// sd_size above 0x40000 is refused; a NULL descriptor is size 0, pointer 0
	std::vector<uint8_t> big = {0x01, 0x00, 0x04, 0x00, 0, 0, 0, 0};
	EXPECT_FALSE(NT_STATUS_IS_OK(unmarshall_sec_desc_buf(c.mem, big.data(), big.size(), &back)));
	struct sec_desc_buf none = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(marshall_sec_desc_buf(c.mem, &none, &data, &len)));
	EXPECT_EQ(korvi::test::hex(data, len), "0000000000000000");
}

TEST(DescriptorAlloc, BuildersFailCleanly)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *m) {
		return security_descriptor_dacl_create(m, 0, "S-1-5-32-544", "S-1-5-18", "S-1-1-0",
		                                       SEC_ACE_TYPE_ACCESS_ALLOWED, 1u, 0, "S-1-5-11",
		                                       SEC_ACE_TYPE_ACCESS_DENIED, 2u, 0, NULL) != nullptr;
	});
	HPOOL_CTX *src = hpool_init("src");
	struct security_descriptor *sd = security_descriptor_dacl_create(src, 0, "S-1-5-32-544", "S-1-5-18", "S-1-1-0",
	                                                                 SEC_ACE_TYPE_ACCESS_ALLOWED, 1u, 0, NULL);
	uint8_t *data = nullptr;
	size_t len = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(marshall_sec_desc(src, sd, &data, &len)));
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) { return security_descriptor_copy(m, sd) != nullptr; });
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct security_descriptor *out = nullptr;
		return NT_STATUS_IS_OK(unmarshall_sec_desc(m, data, len, &out));
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct security_descriptor *out = nullptr;
		return NT_STATUS_IS_OK(security_descriptor_for_client(m, sd, SECINFO_DACL, SEC_STD_READ_CONTROL, &out));
	});
	hpool_free(src);
}

} // namespace
