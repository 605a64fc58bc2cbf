// Security descriptors cross-checked with an independent reader
// (python3-impacket): what we write it reads back as we meant it, and we
// read a descriptor laid out the way Windows peers lay it out.
#include "ndr_engine_util.h"

#include <korvi/gen/ndr_security.h>

#include "common/command.h"
#include "common/hex.h"

#include <cinttypes>
#include <cstdio>

using namespace ndrtest;

namespace {

// The checker's output without its final newline.
std::string checker(const std::string &args)
{
	std::string out = korvi::test::python_output("tests/ndr/security_check.py", args);
	// The text built by describe puts a newline before each further line and none at the end, so a
	// trailing one here would make equal descriptions differ.
	while (!out.empty() && out.back() == '\n') {
		out.pop_back();
	}
	return out;
}

// Only the last of the six authority bytes is printed, which is enough for authorities below 256
// such as the 1 and 5 used here. A SID with authority 5 and sub-authorities 32 and 544 gives
// S-1-5-32-544.
std::string sid_text(const struct dom_sid &s)
{
	std::string out = "S-" + std::to_string(s.sid_rev_num) + "-" + std::to_string(s.id_auth[5]);
	for (int i = 0; i < s.num_auths; i++) {
		out += "-" + std::to_string(s.sub_auths[i]);
	}
	return out;
}

std::string guid_text(const struct GUID &g)
{
	// The text has 32 digits and 4 dashes, so 37 bytes with the terminator fit.
	char buf[40];
	snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.time_low, g.time_mid,
	         g.time_hi_and_version, g.clock_seq[0], g.clock_seq[1], g.node[0], g.node[1], g.node[2], g.node[3],
	         g.node[4], g.node[5]);
	return buf;
}

// The checker's text for a descriptor; sizes as stored or as computed.
std::string describe(const struct security_descriptor &sd, bool computed_sizes)
{
	// The lambda below reuses this buffer by reference, so each formatted piece must be appended
	// to out before the next snprintf.
	char buf[128];
	snprintf(buf, sizeof(buf), "sd rev=%d control=0x%04x", (int)sd.revision, sd.type);
	std::string out = buf;
	if (sd.owner_sid) {
		out += "\nowner " + sid_text(*sd.owner_sid);
	}
	if (sd.group_sid) {
		out += "\ngroup " + sid_text(*sd.group_sid);
	}
	auto acl = [&](const char *name, const struct security_acl *a) {
		// An absent list yields no line at all, whereas an empty one still yields its header line
		// with count=0.
		if (a == nullptr) {
			return;
		}
		snprintf(buf, sizeof(buf), "\n%s rev=%d count=%" PRIu32, name, (int)a->revision, a->num_aces);
		out += buf;
		for (uint32_t i = 0; i < a->num_aces; i++) {
			const struct security_ace &e = a->aces[i];
			// Entries built by make_ace have size 0, and entries read from a peer may have a size
			// that includes padding. The computed size is therefore the one to expect for bytes we
			// wrote, the stored one for bytes we read.
			size_t size = computed_sizes ? ndr_size_security_ace(&e, 0) : e.size;
			snprintf(buf, sizeof(buf), "\nace type=%d flags=0x%02x size=%zu mask=0x%08" PRIx32, (int)e.type,
			         e.flags, size, e.access_mask);
			out += buf;
			// Object flags and GUIDs mean something only for the object types. For other entries,
			// memory may still hold values there that never reach the wire.
			if (e.type >= SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT) {
				const struct security_ace_object &o = e.object.object;
				out += " oflags=" + std::to_string(o.flags);
				if (o.flags & SEC_ACE_OBJECT_TYPE_PRESENT) {
					out += " otype=" + guid_text(o.type.type);
				}
				if (o.flags & SEC_ACE_INHERITED_OBJECT_TYPE_PRESENT) {
					out += " itype=" + guid_text(o.inherited_type.inherited_type);
				}
			}
			out += " sid=" + sid_text(e.trustee);
		}
	};
	// The result is compared as one string, so this order has to match the checker's.
	acl("sacl", sd.sacl);
	acl("dacl", sd.dacl);
	return out;
}

// Both GUIDs are filled in for every entry and oflags alone selects which are written: 1 the
// object type, 2 the inherited type, 3 both.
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
	a.object.object.type.type = {0xbf967a9c, 0x0de6, 0x11d0, {0xa2, 0x85}, {0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
	a.object.object.inherited_type.inherited_type = {
	        0x19195a5a, 0x6da0, 0x11d0, {0xaf, 0xd3}, {0x00, 0xc0, 0x4f, 0xd9, 0x30, 0xc9}};
	return a;
}

Bytes push_sd(HPOOL_CTX *mem, const struct security_descriptor *sd)
{
	struct ndr_push *ndr = push_with(mem);
	// An ASSERT would not compile in a function that returns a value, so a failed push is recorded
	// and the test goes on with whatever was written.
	EXPECT_EQ(ndr_push_security_descriptor(ndr, NDR_SCALARS | NDR_BUFFERS, sd), NDR_ERR_SUCCESS);
	return pushed(ndr);
}

} // namespace

TEST(NdrEngineSecurityPeer, ImpacketReadsOurDescriptor)
{
	Mem m;
	struct dom_sid owner = make_sid(5, {32, 544}), group = make_sid(5, {18});
	struct security_ace sacl_aces[] = {
	        make_ace(SEC_ACE_TYPE_SYSTEM_AUDIT, 0xC0, 0x10000, make_sid(1, {0})),
	        make_ace(SEC_ACE_TYPE_SYSTEM_AUDIT_OBJECT, 0x40, 0x20, make_sid(5, {11}), 1),
	};
	struct security_ace dacl_aces[] = {
	        make_ace(SEC_ACE_TYPE_ACCESS_ALLOWED, 0x03, 0x001F01FF, make_sid(1, {0})),
	        make_ace(SEC_ACE_TYPE_ACCESS_DENIED_OBJECT, 0x02, 0x130, make_sid(5, {21, 1, 2, 3, 1104}), 3),
	        make_ace(SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT, 0x0A, 0x10, make_sid(5, {9}), 2),
	        make_ace(SEC_ACE_TYPE_ACCESS_DENIED, 0x10, 0x40000, make_sid(5, {32, 545})),
	};
	// The ACL sizes are left at 0 because writing computes them.
	struct security_acl sacl = {SECURITY_ACL_REVISION_ADS, 0, 2, sacl_aces};
	struct security_acl dacl = {SECURITY_ACL_REVISION_ADS, 0, 4, dacl_aces};
	struct security_descriptor sd = {SECURITY_DESCRIPTOR_REVISION_1, 0x8414, &owner, &group, &sacl, &dacl};

	Bytes wire = push_sd(m.ctx, &sd);
	EXPECT_EQ(ndr_size_security_descriptor(&sd, 0), wire.size());
	EXPECT_EQ(checker("describe " + korvi::test::hex(wire)), describe(sd, true));
}

TEST(NdrEngineSecurityPeer, WeReadAPeerLayout)
{
	Mem m;
	std::string out = checker("build");
	size_t nl = out.find('\n');
	// Without this stop, npos + 1 would wrap to 0 and the whole output would be taken for the
	// description.
	ASSERT_NE(nl, std::string::npos) << out;
	// The first line is the descriptor in hex and the rest is the checker's own description of it.
	Bytes wire = korvi::test::unhex(out.substr(0, nl));
	std::string theirs = out.substr(nl + 1);

	struct ndr_pull *pull = pull_over(m.ctx, wire);
	struct security_descriptor sd = {};
	ASSERT_EQ(ndr_pull_security_descriptor(pull, NDR_SCALARS | NDR_BUFFERS, &sd), NDR_ERR_SUCCESS);
	// The highest offset reached equals the buffer size, so nothing at the end was left unread.
	EXPECT_EQ(pull->relative_highest_offset, wire.size());
	EXPECT_EQ(describe(sd, false), theirs);

	// written again in our order, with the padding dropped
	Bytes again = push_sd(m.ctx, &sd);
	EXPECT_EQ(again.size(), wire.size() - 4);
	// The structure still holds the peer's entry sizes, but the new bytes hold ours, hence
	// computed sizes this time.
	EXPECT_EQ(checker("describe " + korvi::test::hex(again)), describe(sd, true));
}
