// Security records: exact bytes of ACEs, ACLs and descriptors, their sizes,
// and reads of hostile input.
#include "ndr_engine_util.h"

#include <korvi/gen/ndr_security.h>

using namespace ndrtest;

namespace {

// These SIDs and GUIDs are shared by the tests below, each with its wire form spelled out by hand
// so that the expected bytes do not depend on the code under test.
const struct dom_sid world = make_sid(1, {0});
const struct dom_sid admins = make_sid(5, {32, 544});
const struct dom_sid local_system = make_sid(5, {18});
const struct dom_sid domain_user = make_sid(5, {21, 1, 2, 3, 500});

// A SID is a revision byte, a count, a 6-byte big-endian authority and then little-endian 32-bit
// sub-authorities, so it takes 8 + 4n bytes: 12 here, 16 for admins and 28 for domain_user.
const Bytes world_wire = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
const Bytes admins_wire = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
const Bytes system_wire = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const Bytes domain_user_wire = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xF4, 1, 0, 0};

// 01020304-0506-0708-090a-0b0c0d0e0f10 and its successor in every byte
const struct GUID guid1 = {0x01020304, 0x0506, 0x0708, {9, 10}, {11, 12, 13, 14, 15, 16}};
const struct GUID guid2 = {0x11121314, 0x1516, 0x1718, {0x19, 0x1a}, {0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20}};
// The first three fields are little-endian numbers and the remaining eight bytes keep their order,
// so 0x01020304 becomes 4, 3, 2, 1 while 9, 10, 11 stay as they are.
const Bytes guid1_wire = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
const Bytes guid2_wire = {0x14, 0x13, 0x12, 0x11, 0x16, 0x15, 0x18, 0x17,
                          0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20};

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts) {
		out.insert(out.end(), p.begin(), p.end());
	}
	return out;
}

// Both GUIDs are set whatever oflags says, so a GUID written without its flag would show up in the
// bytes. The comparison in expect_same_ace relies on these two exact values.
struct security_ace make_ace(enum security_ace_type type, uint8_t flags, uint32_t mask, const struct dom_sid &sid,
                             uint32_t oflags = 0)
{
	struct security_ace a;
	memset(&a, 0, sizeof(a));
	a.type = type;
	a.flags = flags;
	a.access_mask = mask;
	a.trustee = sid;
	a.object.object.flags = oflags;
	a.object.object.type.type = guid1;
	a.object.object.inherited_type.inherited_type = guid2;
	return a;
}

// Writes one record, scalars and buffers together, into a fresh stream and returns the bytes. A
// failed push is reported without ending the test, since a function with a return value cannot use
// ASSERT.
template <typename T>
Bytes push_rec(HPOOL_CTX *mem, enum ndr_err_code (*fn)(struct ndr_push *, int, const T *), const T *r,
               uint32_t flags = 0)
{
	struct ndr_push *ndr = push_with(mem, flags);
	EXPECT_EQ(fn(ndr, NDR_SCALARS | NDR_BUFFERS, r), NDR_ERR_SUCCESS);
	return pushed(ndr);
}

// Compares what an entry means and leaves out size, which callers check themselves because it may
// differ through padding.
void expect_same_ace(const struct security_ace &got, const struct security_ace &want)
{
	EXPECT_EQ(got.type, want.type);
	EXPECT_EQ(got.flags, want.flags);
	EXPECT_EQ(got.access_mask, want.access_mask);
	// The whole structure is compared, including sub-authority slots beyond num_auths, so a read
	// must leave those in the same state as make_sid does.
	EXPECT_EQ(memcmp(&got.trustee, &want.trustee, sizeof(want.trustee)), 0);
	if (got.type >= SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT) {
		// The wanted flags decide which GUIDs are looked at, since one that was not on the wire
		// has no defined value after a read.
		uint32_t of = want.object.object.flags;
		EXPECT_EQ(got.object.object.flags, of);
		if (of & SEC_ACE_OBJECT_TYPE_PRESENT) {
			EXPECT_TRUE(GUID_equal(&got.object.object.type.type, &guid1));
		}
		if (of & SEC_ACE_INHERITED_OBJECT_TYPE_PRESENT) {
			EXPECT_TRUE(GUID_equal(&got.object.object.inherited_type.inherited_type, &guid2));
		}
	}
}

} // namespace

TEST(NdrEngineSecurity, AceWireFormsAndSizes)
{
	Mem m;
	// The size at bytes 2 and 3 is 8, plus the SID, plus for object types 4 for the flags and 16
	// for each GUID present. Both GUIDs with 5 sub-authorities give 8 + 4 + 32 + 28 = 72, and the
	// inherited GUID alone with world gives 8 + 4 + 16 + 12 = 40.
	struct {
		const char *what;
		struct security_ace ace;
		Bytes wire;
	} cases[] = {
	        {"allowed, inheritable", make_ace(SEC_ACE_TYPE_ACCESS_ALLOWED, 0x03, 0x001F01FF, world),
	         cat({{0, 3, 20, 0, 0xFF, 1, 0x1F, 0}, world_wire})},
	        // the object flags in memory must not leak into a non-object ACE
	        {"audit, stray object flags", make_ace(SEC_ACE_TYPE_SYSTEM_AUDIT, 0xC0, 0x10000, admins, 3),
	         cat({{2, 0xC0, 24, 0, 0, 0, 1, 0}, admins_wire})},
	        {"object, both GUIDs, 5 sub-authorities",
	         make_ace(SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT, 0, 0x100, domain_user, 3),
	         cat({{5, 0, 72, 0, 0, 1, 0, 0, 3, 0, 0, 0}, guid1_wire, guid2_wire, domain_user_wire})},
	        {"object, inherited GUID only", make_ace(SEC_ACE_TYPE_ACCESS_DENIED_OBJECT, 0x02, 0x20, world, 2),
	         cat({{6, 2, 40, 0, 0x20, 0, 0, 0, 2, 0, 0, 0}, guid2_wire, world_wire})},
	        {"object, no GUID", make_ace(SEC_ACE_TYPE_SYSTEM_ALARM_OBJECT, 0, 0x80000000, local_system),
	         cat({{8, 0, 24, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}, system_wire})},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		c.ace.size = 0xBEEF; // stale: the written size is always computed
		EXPECT_EQ(push_rec(m.ctx, ndr_push_security_ace, &c.ace), c.wire);
		EXPECT_EQ(ndr_size_security_ace(&c.ace, 0), c.wire.size());

		struct ndr_pull *pull = pull_over(m.ctx, c.wire);
		struct security_ace back;
		// The filler makes a field that the read forgets to set stand out, where zeroed memory
		// could pass for a correct value.
		memset(&back, 0xAA, sizeof(back));
		ASSERT_EQ(ndr_pull_security_ace(pull, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(pull->offset, c.wire.size());
		// Reading stores the size from the wire, so the stale value set above is not expected
		// back.
		EXPECT_EQ(back.size, c.wire.size());
		expect_same_ace(back, c.ace);
	}
	EXPECT_EQ(ndr_size_security_ace(nullptr, 0), 0u);
}

TEST(NdrEngineSecurity, AceSizeFieldAgainstContent)
{
	Mem m;
	LogCapture log;
	const Bytes body = {0xFF, 1, 0x1F, 0}; // access mask
	// Builds an allowed entry for world whose size field can be set freely. Its real content is
	// always 4 + 4 + 12 = 20 bytes, and tail follows it.
	auto ace = [&](uint16_t size, Bytes tail) {
		return cat({{0, 0, (uint8_t)size, (uint8_t)(size >> 8)}, body, world_wire, tail});
	};
	// Sizes above 20 mean surplus bytes to skip, and sizes below 20 are an error. In the first row
	// 24 skips four bytes and stops before the 7, which belongs to whatever comes next. The
	// largest size asks for 65535 - 20 = 65515 more bytes. The last row fails because a SID holds
	// at most 15 sub-authorities.
	struct {
		const char *what;
		Bytes wire;
		uint32_t flags;
		enum ndr_err_code err;
		uint32_t offset; // after a successful read
		const char *message;
	} cases[] = {
	        {"4 surplus bytes skipped", ace(24, {9, 9, 9, 9, 7}), 0, NDR_ERR_SUCCESS, 24, nullptr},
	        {"size one short", ace(19, {}), 0, NDR_ERR_BUFSIZE, 0, "ndr_pull_security_ace: r->size 19 < size 20"},
	        {"size zero", ace(0, {0, 0, 0, 0}), 0, NDR_ERR_BUFSIZE, 0,
	         "ndr_pull_security_ace: r->size 0 < size 20"},
	        {"surplus beyond the data", ace(24, {9, 9}), 0, NDR_ERR_BUFSIZE, 0, "Pull bytes 4"},
	        {"largest size beyond the data", ace(0xFFFF, {}), 0, NDR_ERR_BUFSIZE, 0, "Pull bytes 65515"},
	        {"surplus beyond, incomplete buffer", ace(24, {9, 9}), NDR_FLAG_INCOMPLETE_BUFFER,
	         NDR_ERR_INCOMPLETE_BUFFER, 0, nullptr},
	        {"object part cut short", cat({{5, 0, 44, 0}, body, {1, 0, 0, 0}, {1, 2, 3}}), 0, NDR_ERR_BUFSIZE, 0,
	         nullptr},
	        {"trustee with 16 sub-authorities", cat({{0, 0, 20, 0}, body, {1, 16, 0, 0, 0, 0, 0, 1}}), 0,
	         NDR_ERR_RANGE, 0, "value out of range"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Without clearing, a message logged by an earlier row could satisfy the check for this
		// one.
		log.clear();
		struct ndr_pull *pull = pull_over(m.ctx, c.wire, c.flags);
		struct security_ace back;
		EXPECT_EQ(ndr_pull_security_ace(pull, NDR_SCALARS, &back), c.err);
		// After a failure the entry may be only partly filled, so it is compared only on success.
		if (c.err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(pull->offset, c.offset);
			expect_same_ace(back, make_ace(SEC_ACE_TYPE_ACCESS_ALLOWED, 0, 0x001F01FF, world));
		}
		if (c.message != nullptr) {
			EXPECT_TRUE(log.has(c.message)) << log.text;
		}
		// With this flag a short buffer is not final: the error is a different one and the field
		// tells the caller how much more to fetch. The size asks for 4 surplus bytes and 2 are
		// there, so 2 are missing.
		if (c.flags & NDR_FLAG_INCOMPLETE_BUFFER) {
			EXPECT_EQ(pull->relative_highest_offset, 2u); // bytes missing
		}
	}

	struct ndr_pull *pull = pull_over(m.ctx, ace(20, {}));
	struct security_ace back;
	// The bytes are a valid entry of 20, so the unknown bit 0x400 is the only reason for the
	// refusal.
	EXPECT_EQ(ndr_pull_security_ace(pull, NDR_SCALARS | 0x400, &back), NDR_ERR_FLAGS);
}

TEST(NdrEngineSecurity, AclBytesSizesAndLimits)
{
	Mem m;
	struct security_ace aces[2] = {
	        make_ace(SEC_ACE_TYPE_ACCESS_ALLOWED, 0, 0x001F01FF, world),
	        make_ace(SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT, 0, 0x100, domain_user, 3),
	};
	struct security_acl acl = {SECURITY_ACL_REVISION_ADS, 0, 2, aces};
	Bytes ace0 = cat({{0, 0, 20, 0, 0xFF, 1, 0x1F, 0}, world_wire});
	Bytes ace1 = cat({{5, 0, 72, 0, 0, 1, 0, 0, 3, 0, 0, 0}, guid1_wire, guid2_wire, domain_user_wire});
	// The header counts itself in the size: 8 + 20 + 72 = 100. The entry count takes 32 bits.
	Bytes wire = cat({{4, 0, 100, 0, 2, 0, 0, 0}, ace0, ace1});
	EXPECT_EQ(push_rec(m.ctx, ndr_push_security_acl, &acl), wire);
	EXPECT_EQ(ndr_size_security_acl(&acl, 0), 100u);
	// the ACL header is a fixed binary layout: NDR64 widens nothing in it
	EXPECT_EQ(push_rec(m.ctx, ndr_push_security_acl, &acl, NDR_FLAG_NDR64), wire);
	{
		struct ndr_pull *p = pull_over(m.ctx, wire, NDR_FLAG_NDR64);
		struct security_acl r = {};
		EXPECT_EQ(ndr_pull_security_acl(p, NDR_SCALARS | NDR_BUFFERS, &r), NDR_ERR_SUCCESS);
		EXPECT_EQ(r.revision, SECURITY_ACL_REVISION_ADS);
		EXPECT_EQ(r.num_aces, 2u);
		EXPECT_EQ(p->offset, wire.size());
	}
	struct security_acl empty = {SECURITY_ACL_REVISION_NT4, 0, 0, nullptr};
	// An ACL without entries is still written, as a bare header with size 8. That is different
	// from an absent ACL, which has no bytes at all.
	EXPECT_EQ(push_rec(m.ctx, ndr_push_security_acl, &empty), (Bytes{2, 0, 8, 0, 0, 0, 0, 0}));
	{
		// Reading the same 8 bytes must succeed and stop right after the header.
		struct ndr_pull *p = pull_over(m.ctx, {2, 0, 8, 0, 0, 0, 0, 0});
		struct security_acl r = {};
		EXPECT_EQ(ndr_pull_security_acl(p, NDR_SCALARS | NDR_BUFFERS, &r), NDR_ERR_SUCCESS);
		EXPECT_EQ(r.num_aces, 0u);
		EXPECT_EQ(p->offset, 8u);
	}
	EXPECT_EQ(ndr_size_security_acl(nullptr, 0), 0u);
	{
		// 8 + 3300 x 20 bytes: more than the 16-bit size field holds
		std::vector<struct security_ace> many(3300, aces[0]);
		struct security_acl big = {SECURITY_ACL_REVISION_NT4, 0, 3300, many.data()};
		EXPECT_EQ(ndr_size_security_acl(&big, 0), 66008u);
		struct ndr_push *ndr = push_with(m.ctx);
		// The push has to fail rather than truncate: cut to 16 bits, 66008 would go out as 472.
		EXPECT_EQ(ndr_push_security_acl(ndr, NDR_SCALARS | NDR_BUFFERS, &big), NDR_ERR_RANGE);
	}

	// a peer's padded first entry: the second still starts where the
	// first one's size says
	Bytes padded = cat({{4, 0, 104, 0, 2, 0, 0, 0, 0, 0, 24, 0, 0xFF, 1, 0x1F, 0},
	                    world_wire,
	                    {0xEE, 0xEE, 0xEE, 0xEE},
	                    ace1});
	// The sizes add up as 8 + 24 + 72 = 104. If the reader went by content instead of by the size
	// field, it would look for the second entry at offset 28, in the 0xEE bytes, instead of at 32.
	struct ndr_pull *pull = pull_over(m.ctx, padded);
	struct security_acl back = {};
	ASSERT_EQ(ndr_pull_security_acl(pull, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(pull->offset, padded.size());
	ASSERT_EQ(back.num_aces, 2u);
	EXPECT_EQ(back.size, 104u); // stored as read
	EXPECT_EQ(back.aces[0].size, 24u);
	expect_same_ace(back.aces[0], aces[0]);
	expect_same_ace(back.aces[1], aces[1]);
	EXPECT_EQ(ndr_size_security_acl(&back, 0), 100u); // the computed size drops the padding

	LogCapture log;
	// The limit is 2000 entries, so 0x7D1 is out of range while 0x7D0 passes that check and then
	// fails for lack of data. The last row has the count 0x10000: a reader that looked only at the
	// low 16 bits would see 0 and accept it as an empty list.
	struct {
		const char *what;
		Bytes wire;
		enum ndr_err_code err;
	} bad[] = {
	        {"2001 entries", {2, 0, 8, 0, 0xD1, 7, 0, 0}, NDR_ERR_RANGE},
	        // 2000 claimed with no bytes behind them: refused before allocating
	        {"2000 entries, no data", {2, 0, 8, 0, 0xD0, 7, 0, 0}, NDR_ERR_BUFSIZE},
	        {"count in the upper half", {2, 0, 8, 0, 0, 0, 1, 0}, NDR_ERR_RANGE},
	};
	for (const auto &c : bad) {
		SCOPED_TRACE(c.what);
		struct ndr_pull *p = pull_over(m.ctx, c.wire);
		struct security_acl r = {};
		EXPECT_EQ(ndr_pull_security_acl(p, NDR_SCALARS | NDR_BUFFERS, &r), c.err);
	}
}

// The fixed part is 20 bytes: revision, a zero byte, the control word and four offsets for owner,
// group, SACL and DACL. Writing places the parts that exist in that order, and an absent part has
// offset 0.
TEST(NdrEngineSecurity, DescriptorLayout)
{
	Mem m;
	struct security_ace allow_world = make_ace(SEC_ACE_TYPE_ACCESS_ALLOWED, 0, 0x001F01FF, world);
	struct security_acl dacl = {SECURITY_ACL_REVISION_NT4, 0, 1, &allow_world};
	struct dom_sid owner = admins, group = local_system;

	struct security_descriptor dacl_only = {
	        SECURITY_DESCRIPTOR_REVISION_1, 0x8004, nullptr, nullptr, nullptr, &dacl};
	// With nothing else present the DACL follows the fixed part directly, so its offset is 20 and
	// the other three are 0.
	Bytes dacl_wire = cat({{1, 0, 4, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0},
	                       {2, 0, 28, 0, 1, 0, 0, 0},
	                       {0, 0, 20, 0, 0xFF, 1, 0x1F, 0},
	                       world_wire});
	struct security_descriptor sids_only = {
	        SECURITY_DESCRIPTOR_REVISION_1, 0x8000, &owner, &group, nullptr, nullptr};
	// The owner is at 20 and takes 16 bytes, which puts the group at 36.
	Bytes sids_wire =
	        cat({{1, 0, 0, 0x80, 20, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, admins_wire, system_wire});
	struct security_ace audit_admins = make_ace(SEC_ACE_TYPE_SYSTEM_AUDIT, 0xC0, 0x10000, admins);
	struct security_acl sacl = {SECURITY_ACL_REVISION_NT4, 0, 1, &audit_admins};
	struct security_descriptor all = {SECURITY_DESCRIPTOR_REVISION_1, 0x8014, &owner, &group, &sacl, &dacl};
	Bytes sacl_wire = cat({{2, 0, 32, 0, 1, 0, 0, 0}, {2, 0xC0, 24, 0, 0, 0, 1, 0}, admins_wire});
	// Each offset is the previous one plus the size of that part: 20, 20 + 16 = 36, 36 + 12 = 48,
	// 48 + 32 = 80. With the 28-byte DACL the total is 108.
	Bytes all_wire = cat({{1, 0, 0x14, 0x80, 20, 0, 0, 0, 36, 0, 0, 0, 48, 0, 0, 0, 80, 0, 0, 0},
	                      admins_wire,
	                      system_wire,
	                      sacl_wire,
	                      Bytes(dacl_wire.begin() + 20, dacl_wire.end())});

	struct {
		const char *what;
		const struct security_descriptor *sd;
		const Bytes *wire;
	} cases[] = {
	        {"DACL only", &dacl_only, &dacl_wire},
	        {"owner and group only", &sids_only, &sids_wire},
	        {"all four parts", &all, &all_wire},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(push_rec(m.ctx, ndr_push_security_descriptor, c.sd), *c.wire);
		// little-endian whatever the stream around it says
		EXPECT_EQ(push_rec(m.ctx, ndr_push_security_descriptor, c.sd, NDR_FLAG_BIGENDIAN), *c.wire);
		EXPECT_EQ(ndr_size_security_descriptor(c.sd, 0), c.wire->size());

		// Each row gets its own context, so one hpool_free at the end of the loop releases the
		// pull and everything read through it.
		HPOOL_CTX *owner_ctx = hpool_new(m.ctx);
		struct ndr_pull *pull = pull_over(owner_ctx, *c.wire, NDR_FLAG_BIGENDIAN);
		struct security_descriptor *back = hpool_zero(owner_ctx, struct security_descriptor);
		// Must be set before the read: the parts are allocated under the current context, and the
		// parent check on the DACL below expects them to hang off the descriptor itself.
		pull->current_mem_ctx = back;
		ASSERT_EQ(ndr_pull_security_descriptor(pull, NDR_SCALARS | NDR_BUFFERS, back), NDR_ERR_SUCCESS);
		EXPECT_EQ(pull->offset, 20u); // back at the end of the fixed part
		// Because the offset returns to 20, the end of the data is tracked separately. This value,
		// not offset, tells how far the read went.
		EXPECT_EQ(pull->relative_highest_offset, c.wire->size());
		// Writing the structure just read must give the same bytes, which covers every field on
		// the wire without comparing them one by one.
		EXPECT_EQ(push_rec(m.ctx, ndr_push_security_descriptor, (const struct security_descriptor *)back),
		          *c.wire);
		// The row with only owner and group has no DACL to check.
		if (back->dacl != nullptr) {
			EXPECT_EQ(hpool_parent(back->dacl), back);
		}
		hpool_free(owner_ctx);
	}
	EXPECT_EQ(ndr_size_security_descriptor(nullptr, 0), 0u);
}

TEST(NdrEngineSecurity, DescriptorReadFollowsOffsets)
{
	Mem m;
	// the layout common on the wire: the DACL first, the owner after it,
	// group absent, and the owner's offset pointing past the DACL
	Bytes acl = cat({{2, 0, 28, 0, 1, 0, 0, 0}, {0, 0, 20, 0, 0xFF, 1, 0x1F, 0}, world_wire});
	// The DACL is at 20 and takes 28 bytes, so the owner is at 48 and the whole is 64 bytes. A
	// reader that expected the parts in the order of the header fields would take the ACL for the
	// owner.
	Bytes wire = cat({{1, 0, 4, 0x80, 48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0}, acl, admins_wire});
	struct ndr_pull *pull = pull_over(m.ctx, wire);
	struct security_descriptor sd = {};
	ASSERT_EQ(ndr_pull_security_descriptor(pull, NDR_SCALARS | NDR_BUFFERS, &sd), NDR_ERR_SUCCESS);
	ASSERT_NE(sd.owner_sid, nullptr);
	EXPECT_EQ(memcmp(sd.owner_sid, &admins, sizeof(admins)), 0);
	// Offset 0 means absent and must give a null pointer, not a SID read from the start of the
	// descriptor.
	EXPECT_EQ(sd.group_sid, nullptr);
	EXPECT_EQ(sd.sacl, nullptr);
	ASSERT_NE(sd.dacl, nullptr);
	ASSERT_EQ(sd.dacl->num_aces, 1u);
	expect_same_ace(sd.dacl->aces[0], make_ace(SEC_ACE_TYPE_ACCESS_ALLOWED, 0, 0x001F01FF, world));
	EXPECT_EQ(pull->relative_highest_offset, wire.size());

	// Takes the base by value, so the good descriptor stays unchanged for the next row. The patch
	// only overwrites, so at plus its length must stay within the base.
	auto with = [&](size_t at, Bytes patch, Bytes base) {
		std::copy(patch.begin(), patch.end(), base.begin() + (long)at);
		return base;
	};
	// Each row damages one place. Offset 4 holds the owner offset, and 63 leaves a single byte for
	// a SID. Cutting at 18 ends in the middle of the DACL offset. The ACL starts at 20, so its
	// count is at 24 and the size of its first entry at 30, where 0xF0 claims 240 bytes out of a
	// 64-byte buffer.
	struct {
		const char *what;
		Bytes wire;
	} bad[] = {
	        {"owner offset past the end", with(4, {0xFF, 0, 0, 0}, wire)},
	        {"owner offset at the last byte", with(4, {63, 0, 0, 0}, wire)},
	        {"header cut short", Bytes(wire.begin(), wire.begin() + 18)},
	        {"DACL claiming 2000 entries", with(24, {0xD0, 7}, wire)},
	        {"entry size past the end", with(30, {0xF0, 0}, wire)},
	};
	for (const auto &c : bad) {
		SCOPED_TRACE(c.what);
		struct ndr_pull *p = pull_over(m.ctx, c.wire);
		struct security_descriptor r = {};
		// Only the failure is required, not a particular code, because the rows fail at different
		// checks.
		EXPECT_NE(ndr_pull_security_descriptor(p, NDR_SCALARS | NDR_BUFFERS, &r), NDR_ERR_SUCCESS);
	}
}
