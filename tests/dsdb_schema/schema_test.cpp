// The schema's lookups, accessor set-up, constructed class lists and
// objectClass ordering, over a small schema built in the test.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"
#include "dsdb/schema_internal.h"
#include "common/time_limits.h"

namespace {

// The row starts zeroed, so every field other than these two stays zero or null. Both callers pass
// string literals.
struct dsdb_syntax syntax_row(const char *name, const char *ldap_oid)
{
	struct dsdb_syntax row = {};
	row.name = name;
	row.ldap_oid = ldap_oid;
	return row;
}

// Attributes hold the address of this row, so it lives at namespace scope and outlasts the schemas
// that point to it.
const struct dsdb_syntax dn_syntax = syntax_row("Object(DS-DN)", DSDB_SYNTAX_LDAP_DN);
const struct dsdb_syntax str_syntax = syntax_row("String(Unicode)", "1.3.6.1.4.1.1466.115.121.1.15");

// A null list and an empty one both give an empty vector. A test that must tell them apart
// compares the pointer itself, as ConstructedClassLists does for top.
std::vector<std::string> list_of(const char *const *l)
{
	std::vector<std::string> v;
	for (size_t i = 0; l != nullptr && l[i] != nullptr; i++)
		v.emplace_back(l[i]);
	return v;
}

// Takes each value by its length, since a value need not end in NUL.
std::vector<std::string> values_of(const struct vrx_message_element &el)
{
	std::vector<std::string> v;
	for (uint32_t i = 0; i < el.num_values; i++)
		v.emplace_back((const char *)el.values[i].data, el.values[i].length);
	return v;
}

// Each test gets its own pool, context and schema. SetUp only links the records into the schema's
// lists; it builds no lookups. A test that looks something up therefore calls
// dsdb_setup_sorted_accessors first, and may add or change records before that call.
class Schema : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		schema = dsdb_new_schema(mem);
		// A fatal failure in SetUp skips the test body, so build never runs on a null schema.
		ASSERT_NE(schema, nullptr);
		EXPECT_EQ(schema->refresh_interval, 120u);
		build(schema);
	}
	// The context and the schemas the tests make are allocated under mem, so this one call is the
	// whole clean-up.
	void TearDown() override { hpool_free(mem); }

	// Puts a record at the head of the list, so the list runs in reverse order of the calls. The
	// low 16 bits of id become the last arc of the OID: 0x0001001F for member gives 31. Two ids
	// with the same low half would share an OID. The name is kept as a pointer, so the caller's
	// string must stay valid while the schema is used.
	struct dsdb_attribute *attr(struct dsdb_schema *s, const char *name, uint32_t id, uint32_t link = 0,
	                            const struct dsdb_syntax *syn = &str_syntax, uint32_t intid = 0)
	{
		auto *a = hpool_zero(s, struct dsdb_attribute);
		a->lDAPDisplayName = name;
		a->cn = name;
		a->attributeID_oid = hpool_asprintf(a, "1.2.840.113556.1.4.%u", id & 0xFFFF);
		a->attributeID_id = id;
		a->linkID = link;
		a->syntax = syn;
		a->msDS_IntId = intid;
		korvi::dsdb::list_add_head(s->attributes, a);
		return a;
	}
	// The array has one slot more than the list, and its zeroed last slot is the terminator. It
	// belongs to ctx, here the class that uses it, but the strings are only pointed to.
	static const char **names(void *ctx, std::initializer_list<const char *> l)
	{
		auto **out = hpool_zero_array(ctx, const char *, l.size() + 1);
		size_t i = 0;
		for (const char *n : l)
			out[i++] = n;
		return out;
	}
	// Works like attr: head of the list, names by pointer, low 16 bits of id in the OID, so
	// 0x000A0002 gives an OID ending in 5.2. In category, 1 is structural, 2 abstract and 3
	// auxiliary.
	struct dsdb_class *cls(struct dsdb_schema *s, const char *name, const char *super, uint32_t category,
	                       uint32_t id)
	{
		auto *c = hpool_zero(s, struct dsdb_class);
		c->lDAPDisplayName = name;
		c->cn = name;
		c->subClassOf = super;
		c->objectClassCategory = category;
		c->governsID_id = id;
		c->governsID_oid = hpool_asprintf(c, "1.2.840.113556.1.5.%u", id & 0xFFFF);
		korvi::dsdb::list_add_head(s->classes, c);
		return c;
	}
	void build(struct dsdb_schema *s)
	{
		attr(s, "cn", 0x00000003);
		// member and memberOf form a link pair, 2 forward and 3 back. manager has 42 but nothing
		// has 43, and seeAlso is a DN with no link at all. DerivedLinkFields relies on these three
		// cases.
		attr(s, "member", 0x0001001F, 2, &dn_syntax);
		attr(s, "memberOf", 0x00020066, 3, &dn_syntax);
		attr(s, "manager", 0x00020030, 42, &dn_syntax);
		attr(s, "seeAlso", 0x00000022, 0, &dn_syntax);
		attr(s, "objectCategory", 0x0009036A, 0, &dn_syntax);
		// The one attribute with an internal id beside its ordinary one, so that it can be looked
		// up by either.
		attr(s, "description", 0x0000000D, 0, &str_syntax, 0x80000005);
		cls(s, "top", "top", 2, 0x00010000);
		struct dsdb_class *a = cls(s, "classA", "top", 1, 0x000A0001);
		a->mayContain = names(a, {"description", "cn"});
		// auxX does not exist yet. Classes refer to each other by name and are resolved in the
		// set-up, so the order of creation does not matter.
		a->systemAuxiliaryClass = names(a, {"auxX"});
		struct dsdb_class *b = cls(s, "classB", "classA", 1, 0x000A0002);
		b->possSuperiors = names(b, {"classA"});
		// The spelling differs from classA's "cn" on purpose of the merge test: the full list must
		// treat the two as one attribute.
		b->mustContain = names(b, {"CN", "member"});
		struct dsdb_class *x = cls(s, "auxX", "top", 3, 0x000A0003);
		x->mayContain = names(x, {"seeAlso"});
		x->possSuperiors = names(x, {"classA"});
		struct dsdb_class *sys = cls(s, "sysOnly", "top", 1, 0x000A0004);
		sys->systemOnly = true;
		sys->systemPossSuperiors = names(sys, {"classA"});
		struct dsdb_class *d = cls(s, "defunct", "top", 1, 0x000A0005);
		// A defunct class still counts in num_classes, but objectClass ordering refuses it.
		d->isDefunct = true;
	}

	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct dsdb_schema *schema = nullptr;
};

TEST_F(Schema, LookupsIgnoreCaseAndTakeCountedNames)
{
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);
	EXPECT_EQ(schema->num_attributes, 7u);
	EXPECT_EQ(schema->num_classes, 6u);
	EXPECT_STREQ(dsdb_attribute_by_lDAPDisplayName(schema, "MEMBEROF")->lDAPDisplayName, "memberOf");
	EXPECT_STREQ(dsdb_class_by_cn(schema, "CLASSB")->lDAPDisplayName, "classB");
	EXPECT_STREQ(dsdb_class_by_governsID_oid(schema, "1.2.840.113556.1.5.2")->lDAPDisplayName, "classB");
	EXPECT_STREQ(dsdb_attribute_by_attributeID_oid(schema, "1.2.840.113556.1.4.31")->lDAPDisplayName, "member");
	EXPECT_STREQ(dsdb_attribute_by_linkID(schema, 3)->lDAPDisplayName, "memberOf");
	EXPECT_EQ(dsdb_attribute_by_lDAPDisplayName(schema, nullptr), nullptr);

	// Values are counted, not terminated. A NUL counted into the length still matches, while "c"
	// must not match as the beginning of "cn".
	struct vrx_val exact = {(uint8_t *)"cn", 2}, with_nul = {(uint8_t *)"cn\0", 3}, prefix = {(uint8_t *)"c", 1};
	EXPECT_NE(dsdb_attribute_by_lDAPDisplayName_vrx_val(schema, &exact), nullptr);
	EXPECT_NE(dsdb_attribute_by_lDAPDisplayName_vrx_val(schema, &with_nul), nullptr);
	EXPECT_EQ(dsdb_attribute_by_lDAPDisplayName_vrx_val(schema, &prefix), nullptr);

	// An internal ATTID is searched among the msDS-IntId values.
	EXPECT_STREQ(dsdb_attribute_by_attributeID_id(schema, 0x80000005)->lDAPDisplayName, "description");
	EXPECT_EQ(dsdb_attribute_by_attributeID_id(schema, 0xFFFFFFFF), nullptr);
	// Having an internal id does not hide the attribute from a search by its ordinary one.
	EXPECT_STREQ(dsdb_attribute_by_attributeID_id(schema, 0x0000000D)->lDAPDisplayName, "description");
	// The id here is a class's governsID: this lookup covers classes as well as attributes.
	EXPECT_STREQ(dsdb_lDAPDisplayName_by_id(schema, 0x000A0002), "classB");
	EXPECT_EQ(class_schemaid_guid_by_lDAPDisplayName(schema, "nothing"), nullptr);
	// Compares addresses: the result points into the schema's own record and is not a copy.
	EXPECT_EQ(attribute_schemaid_guid_by_lDAPDisplayName(schema, "cn"),
	          &dsdb_attribute_by_lDAPDisplayName(schema, "cn")->schemaIDGUID);

	const char **linked = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_linked_attribute_lDAPDisplayName_list(schema, mem, &linked)));
	// Only attributes with a nonzero linkID appear, so seeAlso and objectCategory are missing. The
	// last one created comes first.
	EXPECT_EQ(list_of(linked), (std::vector<std::string>{"manager", "memberOf", "member"}));
}

TEST_F(Schema, DerivedLinkFields)
{
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);
	// The lookup result is used without a null check, so n must name an attribute of the schema.
	auto one_way = [&](const char *n) { return dsdb_attribute_by_lDAPDisplayName(schema, n)->one_way_link; };
	EXPECT_FALSE(one_way("member"));   // forward link with its back link
	EXPECT_FALSE(one_way("memberOf")); // back link
	EXPECT_TRUE(one_way("manager"));   // forward link without back link
	EXPECT_TRUE(one_way("seeAlso"));   // DN without link
	// Its syntax and linkID are the same as seeAlso's, yet it must not be marked as a one-way
	// link.
	EXPECT_FALSE(one_way("objectCategory"));
	EXPECT_FALSE(one_way("cn")); // not a DN
	EXPECT_EQ(dsdb_attribute_by_lDAPDisplayName(schema, "member")->dn_format, DSDB_DN_FORMAT_PLAIN);
	EXPECT_EQ(dsdb_attribute_by_lDAPDisplayName(schema, "cn")->dn_format, DSDB_DN_FORMAT_INVALID);
}

TEST_F(Schema, ConstructedClassLists)
{
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);
	auto c = [&](const char *n) { return dsdb_class_by_lDAPDisplayName(schema, n); };
	// The order is the depth below top, counted from 1: top 1, classA 2, classB 3.
	EXPECT_EQ(c("top")->subClass_order, 1u);
	EXPECT_EQ(c("classA")->subClass_order, 2u);
	EXPECT_EQ(c("classB")->subClass_order, 3u);
	// An auxiliary class is never an inferior; a system-only one only in the
	// system list.
	EXPECT_EQ(list_of(c("classA")->possibleInferiors), (std::vector<std::string>{"classB"}));
	EXPECT_EQ(list_of(c("classA")->systemPossibleInferiors), (std::vector<std::string>{"classB", "sysOnly"}));
	// classB names only classA as a possible superior, but it is itself a subclass of classA, so
	// it may also stand below another classB.
	EXPECT_EQ(list_of(c("classB")->possibleInferiors), (std::vector<std::string>{"classB"}));
	// No class names top as a superior. The result is a null pointer, not an empty array.
	EXPECT_EQ(c("top")->possibleInferiors, nullptr);
	// These two lists must be null again once the set-up has ended.
	EXPECT_EQ(c("classA")->supclasses, nullptr);
	EXPECT_EQ(c("classA")->subclasses_direct, nullptr);
}

TEST_F(Schema, BrokenClassTreeFailsSetup)
{
	struct dsdb_class *orphan = cls(schema, "orphan", "nosuch", 1, 0x000A0009);
	// One unknown superclass fails the whole set-up, and afterwards even top, whose record is
	// intact, cannot be found by name.
	EXPECT_NE(dsdb_setup_sorted_accessors(vrx, schema), 0);
	EXPECT_EQ(dsdb_class_by_lDAPDisplayName(schema, "top"), nullptr);
	// The records stay in the schema's lists after a failure, so correcting the class and running
	// the set-up again is enough.
	orphan->subClassOf = "top";
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);

	struct dsdb_schema *notop = dsdb_new_schema(mem);
	// A class that is its own superclass does not serve as the root; the root must be named top.
	cls(notop, "a", "a", 1, 1);
	EXPECT_NE(dsdb_setup_sorted_accessors(vrx, notop), 0);

	// A superclass cycle below the tree ends instead of recursing forever.
	struct dsdb_schema *loop = dsdb_new_schema(mem);
	cls(loop, "top", "top", 2, 1);
	struct dsdb_class *p = cls(loop, "p", "q", 1, 2);
	cls(loop, "q", "p", 1, 3);
	// With q as a superior of p, working out inferiors has to follow the p and q superclasses,
	// which lead back to each other.
	p->possSuperiors = names(p, {"q"});
	EXPECT_EQ(dsdb_setup_sorted_accessors(vrx, loop), 0);
	// The walk down from top never reaches p, so its order keeps the initial zero.
	EXPECT_EQ(dsdb_class_by_lDAPDisplayName(loop, "p")->subClass_order, 0u);
}

TEST_F(Schema, ReplacedRecordsGoAtTheNextSetup)
{
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);
	struct dsdb_attribute *old = (struct dsdb_attribute *)dsdb_attribute_by_lDAPDisplayName(schema, "manager");
	// Listing a record here does not remove it at once. It stays visible to lookups until the next
	// set-up, which takes it out and resets the count, leaving 6 of the 7 attributes.
	schema->replaced_attributes = hpool_array(schema, struct dsdb_attribute *, 1);
	schema->replaced_attributes[0] = old;
	schema->num_replaced_attributes = 1;
	EXPECT_NE(dsdb_attribute_by_lDAPDisplayName(schema, "manager"), nullptr);
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);
	EXPECT_EQ(dsdb_attribute_by_lDAPDisplayName(schema, "manager"), nullptr);
	EXPECT_EQ(schema->num_attributes, 6u);
	EXPECT_EQ(schema->num_replaced_attributes, 0u);
}

TEST_F(Schema, NoInternalIdsGiveAnEmptyArray)
{
	struct dsdb_schema *s = dsdb_new_schema(mem);
	cls(s, "top", "top", 2, 1);
	attr(s, "cn", 3);
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, s), 0);
	EXPECT_EQ(s->num_int_id_attributes, 0u);
	// An msDS_IntId of 0 means the attribute has none. The array pointer is still set when the
	// count is 0, so null never stands for "no such attributes".
	EXPECT_NE(s->attributes_by_msDS_IntId, nullptr);
}

TEST_F(Schema, ObjectClassOrdering)
{
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);
	// classA is left out and top is in capitals. The result gains the missing superclass and uses
	// the schema's spelling.
	struct vrx_val in[] = {{(uint8_t *)"auxX", 4}, {(uint8_t *)"classB", 6}, {(uint8_t *)"TOP", 3}};
	struct vrx_message_element el = {0, "objectClass", 3, in}, out = {};
	ASSERT_EQ(dsdb_sort_objectClass_attr(vrx, schema, &el, mem, &out), 0);
	// Each round takes the lowest order, an auxiliary class before a
	// structural one of the same order.
	EXPECT_EQ(values_of(out), (std::vector<std::string>{"top", "auxX", "classA", "classB"}));
	EXPECT_STREQ(out.name, "objectClass");

	struct vrx_val bad[] = {{(uint8_t *)"nosuch", 6}};
	struct vrx_message_element el2 = {0, "objectClass", 1, bad}, out2 = {};
	EXPECT_EQ(dsdb_sort_objectClass_attr(vrx, schema, &el2, mem, &out2), 16);
	EXPECT_NE(std::string(vrx_errstring(vrx)).find("objectclass nosuch is not a valid objectClass"),
	          std::string::npos);
	// This class is in the schema, but being defunct it is refused with the same code as an
	// unknown name, and out2 receives no values.
	struct vrx_val gone[] = {{(uint8_t *)"defunct", 7}};
	struct vrx_message_element el3 = {0, "objectClass", 1, gone};
	EXPECT_EQ(dsdb_sort_objectClass_attr(vrx, schema, &el3, mem, &out2), 16);
	EXPECT_EQ(out2.num_values, 0u);
}

TEST_F(Schema, AttributeLists)
{
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);
	const struct dsdb_class *b = dsdb_class_by_lDAPDisplayName(schema, "classB");
	// Only the class's own list, in its own order and spelling: nothing is inherited from classA.
	EXPECT_EQ(list_of(dsdb_attribute_list(mem, b, ATTR_LIST_MUST)), (std::vector<std::string>{"CN", "member"}));
	// A query value the function does not handle gives null.
	EXPECT_EQ(dsdb_attribute_list(mem, b, (enum dsdb_attr_list_query)7), nullptr);
	struct vrx_val in[] = {{(uint8_t *)"classA", 6}, {(uint8_t *)"classB", 6}};
	struct vrx_message_element el = {0, "objectClass", 2, in};
	// classA brings description and cn, classB brings CN and member, and auxX brings seeAlso
	// through classA. The result is sorted without regard to case, with cn and CN merged.
	EXPECT_EQ(list_of(dsdb_full_attribute_list(mem, schema, &el, ATTR_LIST_ALL)),
	          (std::vector<std::string>{"cn", "description", "member", "seeAlso"}));
	const char **first = dsdb_attribute_list(mem, b, ATTR_LIST_MUST);
	// With nothing to add, the first list itself comes back, not a copy.
	EXPECT_EQ(merge_attr_list(mem, first, nullptr), first);
	EXPECT_EQ(merge_attr_list(mem, nullptr, nullptr), nullptr);
}

TEST_F(Schema, AuxiliaryClassesThatNameEachOtherOftenAreMergedOnce)
{
	// Forty auxiliary classes, each naming the next twice and the first once:
	// 2^40 paths down the chain and a cycle back. Every class counts once.
	struct dsdb_schema *s = dsdb_new_schema(mem);
	cls(s, "top", "top", 2, 1);
	attr(s, "cn", 3);
	std::vector<std::string> cls_names, attr_names;
	// Both vectors are filled before c_str is taken from any element. The records keep these
	// pointers, and a growing vector would move the strings.
	for (int i = 0; i < 40; i++) {
		cls_names.push_back("aux" + std::to_string(i));
		attr_names.push_back("a" + std::to_string(i));
	}
	for (int i = 0; i < 40; i++) {
		struct dsdb_class *c = cls(s, cls_names[i].c_str(), "top", 3, 0x000B0000 + i);
		c->mayContain = names(c, {attr_names[i].c_str()});
		// The index wraps, so aux39 names aux0 and the chain closes into a ring.
		const char *next = cls_names[(i + 1) % 40].c_str();
		c->auxiliaryClass = names(c, {next, next, cls_names[0].c_str()});
	}
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, s), 0);
	// Either class alone leads to all forty, so the second start adds only duplicates.
	struct vrx_val in[] = {{(uint8_t *)"aux0", 4}, {(uint8_t *)"aux7", 4}};
	struct vrx_message_element el = {0, "objectClass", 2, in};
	alarm(20 * korvi::test::kSlowdown); // a walk of every path ends the test run
	auto start = std::chrono::steady_clock::now();
	std::vector<std::string> got = list_of(dsdb_full_attribute_list(mem, s, &el, ATTR_LIST_MAY));
	// The alarm stops a walk that would not return; this bound catches one that returns, but too
	// late.
	EXPECT_LT(std::chrono::steady_clock::now() - start, korvi::test::runaway_bound(2000));
	// Cancels the pending alarm, which would otherwise end the process during a later test.
	alarm(0);
	std::vector<std::string> want = attr_names;
	// The list is ordered by strcasecmp, not by number, so a10 comes before a2.
	std::sort(want.begin(), want.end(),
	          [](const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
	EXPECT_EQ(got, want);
}

TEST_F(Schema, WorkingCopy)
{
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);
	struct dsdb_schema *copy = dsdb_schema_copy_shallow(mem, vrx, schema);
	ASSERT_NE(copy, nullptr);
	const struct dsdb_attribute *a = dsdb_attribute_by_lDAPDisplayName(copy, "member");
	ASSERT_NE(a, nullptr);
	EXPECT_NE(a, dsdb_attribute_by_lDAPDisplayName(schema, "member"));
	// The records are separate, but the name is the same pointer. The copy shares its strings with
	// the source, which must therefore outlive it.
	EXPECT_EQ(a->lDAPDisplayName, dsdb_attribute_by_lDAPDisplayName(schema, "member")->lDAPDisplayName);
	// The head's prev points to the last element. The copy's list runs the other way round, so its
	// first attribute is the source's last.
	EXPECT_STREQ(copy->attributes->lDAPDisplayName, schema->attributes->prev->lDAPDisplayName);
	EXPECT_EQ(list_of(dsdb_class_by_lDAPDisplayName(copy, "classA")->possibleInferiors),
	          (std::vector<std::string>{"classB"}));
	// The source's lists stay intact after the copy's set-up.
	EXPECT_EQ(list_of(dsdb_class_by_lDAPDisplayName(schema, "classA")->possibleInferiors),
	          (std::vector<std::string>{"classB"}));
}

TEST_F(Schema, FilteredReplica)
{
	// This record passes the check. Each case below starts again from it and changes one field, so
	// that field alone decides the result.
	struct dsdb_attribute plain = {};
	plain.lDAPDisplayName = "description";
	EXPECT_TRUE(dsdb_attribute_is_attr_in_filtered_replica(&plain));
	struct dsdb_attribute a = plain;
	a.searchFlags = 0x200;
	EXPECT_FALSE(dsdb_attribute_is_attr_in_filtered_replica(&a));
	a = plain;
	a.systemFlags = 0x1;
	EXPECT_FALSE(dsdb_attribute_is_attr_in_filtered_replica(&a));
	a = plain;
	a.schemaFlagsEx = 1;
	EXPECT_FALSE(dsdb_attribute_is_attr_in_filtered_replica(&a));
	a = plain;
	a.systemOnly = true;
	EXPECT_FALSE(dsdb_attribute_is_attr_in_filtered_replica(&a));
	// These are refused by name alone, with all flags still zero.
	for (const char *n : {"unicodePwd", "lockoutThreshold", "pwdLastSet"}) {
		a = plain;
		a.lDAPDisplayName = n;
		EXPECT_FALSE(dsdb_attribute_is_attr_in_filtered_replica(&a)) << n;
	}
}

TEST_F(Schema, AllocationFailures)
{
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);
	// The working copy runs the whole set-up, constructed lists included.
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		// The source was set up outside the callback, so only the copy and the sort meet failing
		// allocations. False reports that one of them failed; the callback returns true only when
		// both went through.
		struct dsdb_schema *copy = dsdb_schema_copy_shallow(ctx, vrx, schema);
		if (copy == nullptr)
			return false;
		struct vrx_val in[] = {{(uint8_t *)"classB", 6}};
		struct vrx_message_element el = {0, "objectClass", 1, in}, out = {};
		if (dsdb_sort_objectClass_attr(vrx, copy, &el, ctx, &out) != 0) {
			hpool_free(copy);
			return false;
		}
		return true;
	});
}

} // namespace
