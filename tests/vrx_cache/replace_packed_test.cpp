// Replaces applied to packed records directly against the long way
// (unpack, remove and add the values, pack again): the same bytes, the same
// view of the old elements, and a refusal wherever the long way would read
// the record otherwise or not at all.
#include "vrx/modules/kvf/replace_packed.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc_fail.h"
#include "common/vrx_fixture.h"

namespace {

using korvi::vrx_kvf::replace_packed;
using korvi::vrx_kvf::replaces_only;

// Serves both sides of a test: as part of a record it is written out as it stands, and as part of
// a change it becomes one message element. An empty values list is meaningful in both, giving a
// stored element with count 0 in the first and a replace that just removes the attribute in the
// second.
struct stored_el {
	std::string name;
	std::vector<std::string> values;
};

// Appends the low byte first whatever the host's byte order, so 70 becomes 46 00 00 00 in hex.
void put32(std::string &s, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		s += (char)(v >> (8 * i));
}

// A packed record written by hand, so that it may hold what packing never
// writes (elements without values, the DN attribute, a name twice).
std::string packed(const std::string &dn, const std::vector<stored_el> &els, uint32_t format = 0x26011967)
{
	std::string s;
	put32(s, format);
	// The count sits at bytes 4 to 7, right after the format; a test below overwrites byte 4 to
	// make it disagree with the elements that follow.
	put32(s, (uint32_t)els.size());
	s += dn;
	s += '\0';
	for (const auto &e : els) {
		s += e.name;
		s += '\0';
		put32(s, (uint32_t)e.values.size());
		for (const auto &v : e.values) {
			// The length leaves out the closing NUL, while NULs inside the value count: "a\0b" is
			// written as 03 00 00 00, then a, 00, b, and the final 00.
			put32(s, (uint32_t)v.size());
			s += v;
			s += '\0';
		}
	}
	return s;
}

class ReplacePacked : public korvi::test::vrx_test {
protected:

	// Builds the change as a message in mem, with the same flags on every element. Names are
	// passed on as spelled and in the order given, repeats included, since some cases depend on
	// that.
	struct vrx_message *mod(const char *dn, const std::vector<stored_el> &els, int flags = VRX_FLAG_MOD_REPLACE)
	{
		struct vrx_message *m = vrx_msg_new(mem);
		m->dn = vrx_dn_new(m, vrx, dn);
		for (const auto &e : els) {
			vrx_msg_add_empty(m, e.name.c_str(), flags, nullptr);
			for (const auto &v : e.values) {
				// Copies one byte more than the length, taking the NUL that std::string keeps
				// after its data, so the value stays terminated without that byte being counted.
				struct vrx_val val = {(uint8_t *)hpool_memdup(m, v.data(), v.size() + 1), (uint32_t)v.size()};
				m->elements[m->num_elements - 1].values =
				        hpool_realloc_array(m->elements, m->elements[m->num_elements - 1].values,
				                            struct vrx_val, m->elements[m->num_elements - 1].num_values + 1);
				// The element just added is the last one, hence num_elements - 1; the array was
				// grown by one slot above, and the count goes up only as that slot is filled.
				m->elements[m->num_elements - 1].values[m->elements[m->num_elements - 1].num_values++] = val;
			}
		}
		return m;
	}
	// The long way: the packed result, or "" when the record does not go
	// through it; *before gets the record as unpacked.
	std::string long_way(const std::string &rec, const struct vrx_message *m, struct vrx_message **before)
	{
		struct vrx_val in = {(uint8_t *)rec.data(), (uint32_t)rec.size()};
		*before = vrx_msg_new(mem);
		struct vrx_message *cur = vrx_msg_new(mem);
		// Unpacked twice because cur is edited below, while *before has to keep the old elements
		// for comparison with the view.
		if (vrx_unpack_data(vrx, &in, *before) != 0 || vrx_unpack_data(vrx, &in, cur) != 0)
			return "";
		// Removing first and then adding puts a replaced attribute behind the ones left alone.
		// With no values the inner loop does not run, so the attribute is only removed.
		for (uint32_t i = 0; i < m->num_elements; i++) {
			vrx_msg_remove_attr(cur, m->elements[i].name);
			for (uint32_t j = 0; j < m->elements[i].num_values; j++)
				EXPECT_EQ(vrx_msg_add_value(cur, m->elements[i].name, &m->elements[i].values[j], nullptr),
				          VRX_SUCCESS);
		}
		struct vrx_val out;
		if (vrx_pack_data(vrx, cur, &out) != 0)
			return "";
		// Built from pointer and length because the packed bytes are full of NULs, which would end
		// a plain C string copy.
		return std::string((const char *)out.data, out.length);
	}

};

// Ten bytes long, which fixed offsets further down rely on: the elements of a record with this DN
// start at 8 + 10 + 1 = 19.
const char *const kDn = "uid=a,dc=t";

TEST_F(ReplacePacked, SameBytesAsTheLongWay)
{
	// Replacing mail here should leave objectClass, uid, cn, mail in that order, so a result that
	// kept mail in its old place would differ in bytes.
	const std::vector<stored_el> entry = {
	        {"objectClass", {"person", "top"}}, {"uid", {"a"}}, {"mail", {"a@t"}}, {"cn", {"A"}}};
	// more elements than the first pass remembers, the changed ones among
	// the last
	std::vector<stored_el> wide;
	// Of a0 to a69, the change removes a66 and moves a3 and a68 to the end, leaving 69 elements.
	for (int i = 0; i < 70; i++)
		wide.push_back({"a" + std::to_string(i), {std::to_string(i)}});
	struct {
		const char *what;
		std::vector<stored_el> stored;
		std::vector<stored_el> change;
	} cases[] = {
	        {"one value, moved to the end", entry, {{"mail", {"b@t"}}}},
	        {"several values", entry, {{"mail", {"x@t", "y@t", "x@t"}}}},
	        {"an attribute not stored", entry, {{"sn", {"S"}}}},
	        {"no values removes it", entry, {{"mail", {}}}},
	        {"no values of one not stored", entry, {{"sn", {}}}},
	        {"the name as the change spells it", entry, {{"MAIL", {"b@t"}}}},
	        {"an empty value", entry, {{"cn", {""}}}},
	        {"several attributes", entry, {{"cn", {"B"}}, {"mail", {}}, {"sn", {"S"}}, {"uid", {"a"}}}},
	        {"a name stored twice", {{"mail", {"1"}}, {"cn", {"A"}}, {"Mail", {"2"}}}, {{"mail", {"3"}}}},
	        {"what packing leaves out",
	         {{"cn", {"A"}}, {"empty", {}}, {"distinguishedName", {"uid=a,dc=t"}}, {"mail", {"m"}}},
	         {{"mail", {"n"}}}},
	        {"values with NUL bytes", {{"blob", {std::string("a\0b", 3)}}}, {{"blob", {std::string("\0", 1)}}}},
	        {"no elements at all", {}, {{"cn", {"A"}}}},
	        {"many elements", wide, {{"a3", {"x"}}, {"a66", {}}, {"a68", {"y"}}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string rec = packed(kDn, c.stored);
		struct vrx_message *m = mod(kDn, c.change);
		ASSERT_TRUE(replaces_only(m));
		struct vrx_message *before = nullptr;
		std::string want = long_way(rec, m, &before);
		// An empty string means the long way refused the record, which would leave nothing to
		// compare with.
		ASSERT_FALSE(want.empty());
		struct vrx_val in = {(uint8_t *)rec.data(), (uint32_t)rec.size()}, out;
		struct vrx_message view = {};
		ASSERT_TRUE(replace_packed(mem, mem, &in, vrx_dn_get_linearized(m->dn), m, &out, &view));
		EXPECT_EQ(std::string((const char *)out.data, out.length), want);
		// Fatal on a mismatch, because the loop below indexes before->elements by the view's
		// count.
		ASSERT_EQ(view.num_elements, before->num_elements);
		for (uint32_t i = 0; i < view.num_elements; i++) {
			// Compares case as well, so the view must show names as stored, not as the change
			// spells them.
			EXPECT_STREQ(view.elements[i].name, before->elements[i].name);
			EXPECT_TRUE(vrx_msg_element_equal_ordered(&view.elements[i], &before->elements[i]));
		}
	}
}

// Records and DNs the long way reads otherwise (or refuses) are left to it.
TEST_F(ReplacePacked, LeavesTheRestToTheLongWay)
{
	std::string good = packed(kDn, {{"cn", {"A"}}, {"mail", {"m"}}});
	// The last byte of the record is the NUL after the value "m", so only that terminator changes.
	std::string bad_terminator = good;
	bad_terminator[bad_terminator.size() - 1] = 'x';
	std::string count_too_big = good;
	count_too_big[4] = 9;
	// Each case changes either the record or the DN, while the change itself stays a plain replace
	// of mail. The cut at 12 leaves the header and "uid=". The cut at 26 ends just after the value
	// count of cn, and the bytes put there claim a length of 16 with only two bytes following.
	struct {
		const char *what;
		std::string rec;
		const char *dn;
	} cases[] = {
	        {"a DN spelled otherwise", good, "UID=a,dc=t"},
	        {"a record without its DN", packed(kDn, {{"cn", {"A"}}}, 0x26011966), kDn},
	        {"another format", packed(kDn, {{"cn", {"A"}}}, 1), kDn},
	        {"cut short", good.substr(0, good.size() - 3), kDn},
	        {"cut inside the DN", good.substr(0, 12), kDn},
	        {"a value not ended by 0", bad_terminator, kDn},
	        {"bytes left over", good + "zz", kDn},
	        {"more elements counted than held", count_too_big, kDn},
	        {"a value longer than the record", packed(kDn, {{"cn", {"A"}}}).substr(0, 26) + std::string("\x10\0\0\0A\0", 6), kDn},
	        {"shorter than a header", "abc", kDn},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct vrx_message *m = mod(c.dn, {{"mail", {"n"}}});
		struct vrx_val in = {(uint8_t *)c.rec.data(), (uint32_t)c.rec.size()}, out;
		struct vrx_message view = {};
		EXPECT_FALSE(replace_packed(mem, mem, &in, vrx_dn_get_linearized(m->dn), m, &out, &view));
	}
}

TEST_F(ReplacePacked, OnlyPlainReplaces)
{
	// A replace without values still counts as plain, but a change with no elements does not. The
	// repeated name and the DN's attribute are spelled in another case on purpose, so an exact
	// comparison of names would miss them.
	struct {
		const char *what;
		std::vector<stored_el> change;
		int flags;
		bool plain;
	} cases[] = {
	        {"replaces", {{"mail", {"m"}}, {"cn", {}}}, VRX_FLAG_MOD_REPLACE, true},
	        {"an add", {{"mail", {"m"}}}, VRX_FLAG_MOD_ADD, false},
	        {"a delete", {{"mail", {"m"}}}, VRX_FLAG_MOD_DELETE, false},
	        {"one name twice", {{"mail", {"m"}}, {"MAIL", {"n"}}}, VRX_FLAG_MOD_REPLACE, false},
	        {"the DN's attribute", {{"distinguishedname", {"x"}}}, VRX_FLAG_MOD_REPLACE, false},
	        {"a name of other bytes", {{"ma\xc3\xafl", {"m"}}}, VRX_FLAG_MOD_REPLACE, false},
	        {"an option in the name", {{"cn;lang-en", {"m"}}}, VRX_FLAG_MOD_REPLACE, false},
	        {"nothing", {}, VRX_FLAG_MOD_REPLACE, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(replaces_only(mod(kDn, c.change, c.flags)), c.plain);
	}
}

TEST_F(ReplacePacked, AllocationFailures)
{
	std::string rec = packed(kDn, {{"cn", {"A"}}, {"mail", {"m", "n"}}});
	// Prepared outside the callback, as is the expected result, so the pool work repeated in there
	// is that of replace_packed alone. The result holds cn, then mail with "o", then sn.
	struct vrx_message *m = mod(kDn, {{"mail", {"o"}}, {"sn", {"S"}}});
	struct vrx_message *before = nullptr;
	std::string want = long_way(rec, m, &before);
	std::string got;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        struct vrx_val in = {(uint8_t *)rec.data(), (uint32_t)rec.size()}, out;
		        struct vrx_message view = {};
		        if (!replace_packed(ctx, ctx, &in, kDn, m, &out, &view))
			        return false;
		        // Copied out into a std::string so that the check in the second callback does not
		        // depend on memory belonging to ctx.
		        got.assign((const char *)out.data, out.length);
		        return true;
	        },
	        [&](HPOOL_CTX *) { EXPECT_EQ(got, want); });
}

} // namespace
