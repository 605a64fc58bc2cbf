// The product syntaxes without a directory schema, and with a small fake
// schema table standing in for the schema code: registration, the SID,
// GUID, prefix-map, number, range, security-descriptor and linked-DN forms,
// the NDR renderings and their redaction, the extended DN components and the
// filter operators.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/security.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>
#include <korvi/vrx_product.h>
#include <korvi/vrx_wrap.h>

#include "common/alloc_fail.h"
#include "ndr/typed_fn.h"
#include "vrx/vrx_private.h"

namespace {

// The NDR printer's text begins with the structure's name line.
bool printed_as(const std::string &text, const std::string &head)
{
	// Leading spaces are skipped, so an indented name line still counts. Empty or all-blank text
	// gives npos and the answer is false. The compare stops at the end of the text, so text
	// shorter than head is simply unequal.
	size_t start = text.find_first_not_of(' ');
	return start != std::string::npos && text.compare(start, head.size(), head) == 0;
}

// Copies by length, not up to a NUL, because SIDs, GUIDs and NDR blobs contain zero bytes. The
// copy also outlives the pool the value was written on.
std::string bytes(const struct vrx_val &v)
{
	return std::string(reinterpret_cast<const char *>(v.data), v.length);
}

// Takes the digits two at a time, so "0102" gives the two bytes 1 and 2. A last digit without a
// partner is dropped, and a pair that is not hex becomes a zero byte; callers pass whole, valid
// pairs.
std::string unhex(const char *h)
{
	std::string r;
	for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2)
		r += (char)strtoul(std::string(h + i, 2).c_str(), nullptr, 16);
	return r;
}

// The value borrows the string's storage and copies nothing, so the string must outlive it. The
// const_cast only fits the field's type; it gives no licence to write through the pointer.
struct vrx_val val(const std::string &s)
{
	return {reinterpret_cast<uint8_t *>(const_cast<char *>(s.data())), (uint32_t)s.size()};
}

// One revision byte, the count 02, six big-endian bytes for the authority 5, then two
// little-endian 32-bit numbers: 20000000 is 32 and 20020000 is 0x220, which is 544. That makes 16
// bytes.
const std::string sid_544 = unhex("01020000000000052000000020020000"); // S-1-5-32-544
const char *const guid_text = "01234567-89ab-cdef-0123-456789abcdef";
// The same GUID as the text above in stored order. The first three fields are little-endian, so
// 01234567 becomes 67452301, 89ab becomes ab89 and cdef becomes efcd; the last eight bytes keep
// their order.
const std::string guid_bin = unhex("67452301ab89efcd0123456789abcdef");

// ---- the fake schema ----

const char *const person_category = "CN=Person,CN=Schema,CN=Configuration,DC=korvi,DC=test";
// Filled by SetUp with S-1-5-21-1-2-3 and handed out by fake_sid. With the fake table installed,
// "DA" in SDDL resolves to this SID followed by 512.
struct dom_sid fake_domain_sid;

// Only a non-null pointer is needed to say that a schema is present. The int behind it is not read
// here, and fake_category ignores the schema argument it is given.
const void *fake_schema(struct vrx_context *)
{
	static int schema;
	return &schema;
}

const char *fake_category(const void *, const struct vrx_val *name)
{
	// The length is tested first because a value need not end in a NUL, and strncasecmp may then
	// read exactly six bytes. Case is ignored, so "Person" matches too. Any other class gives
	// null, which the "computer" checks rely on.
	return name->length == 6 && strncasecmp((const char *)name->data, "person", 6) == 0 ? person_category : nullptr;
}

// The counterpart of fake_val_rmd_flags for a DN that is already parsed. A DN without the
// component has flags 0, so it counts as live.
uint32_t fake_dn_rmd_flags(struct vrx_dn *dn)
{
	const struct vrx_val *v = vrx_dn_get_extended_component(dn, "RMD_FLAGS");
	return v != nullptr ? (uint32_t)strtoul(bytes(*v).c_str(), nullptr, 10) : 0;
}

// Read from the text, so that the fake allocates nothing.
uint32_t fake_val_rmd_flags(const struct vrx_val *v)
{
	std::string text = bytes(*v);
	size_t at = text.find("<RMD_FLAGS=");
	// The 11 is the length of "<RMD_FLAGS=". The decimal number after it ends at the '>', so
	// "<RMD_FLAGS=1>;cn=gone,dc=x" gives 1; text without the component gives 0.
	return at != std::string::npos ? (uint32_t)strtoul(text.c_str() + at + 11, nullptr, 10) : 0;
}

bool fake_deleted(const struct vrx_val *v)
{
	// Only the lowest bit marks a deleted link: flags of 1 or 3 mean deleted, 0 or 2 mean live.
	return (fake_val_rmd_flags(v) & 1) != 0;
}

const struct dom_sid *fake_sid(struct vrx_context *)
{
	return &fake_domain_sid;
}

// DN+Binary values as the schema code reads them.
bool fake_dn_binary_parse(void *mem_ctx, struct vrx_context *vrx, const struct vrx_val *value, struct vrx_dn **dn,
                          struct vrx_val *payload)
{
	// The DN and the payload handed back are parts of the parsed object, not copies. The caller
	// gets no pointer to that object, so its lifetime rests on mem_ctx.
	struct dsdb_dn *d = dsdb_dn_parse(mem_ctx, vrx, value, DSDB_SYNTAX_BINARY_DN);
	if (d == nullptr)
		return false;
	*dn = d->dn;
	*payload = {d->payload.data, (uint32_t)d->payload.length};
	return true;
}

// The table gives the same answers for a raw value and for a parsed DN, through val_rmd_flags and
// dn_rmd_flags, so both routes agree on which links are deleted. The DN+Binary entries use the
// real dsdb functions, while both SID entries share fake_sid.
const korvi::vrx_hooks::schema_ops fake_ops = {
        .get_schema = fake_schema,
        .attribute = nullptr,
        .dn_parse = nullptr,
        .class_default_category = fake_category,
        .dn_binary_canonicalise = dsdb_dn_binary_canonicalise,
        .dn_binary_comparison = dsdb_dn_binary_comparison,
        .dn_string_canonicalise = nullptr,
        .dn_string_comparison = nullptr,
        .dn_binary_parse = fake_dn_binary_parse,
        .val_rmd_flags = fake_val_rmd_flags,
        .dn_rmd_flags = fake_dn_rmd_flags,
        .is_deleted_val = fake_deleted,
        .domain_sid = fake_sid,
        .domain_sid_cache_only = fake_sid,
};

// The hook takes a function that returns the table, not the table itself. Tests install this one,
// and installing nullptr takes the schema away again.
const korvi::vrx_hooks::schema_ops *get_fake_ops()
{
	return &fake_ops;
}

// Each test gets its own pool and a context with the handlers registered, and starts without a
// schema. A test that needs one installs get_fake_ops itself, and the order matters: what a
// handler returns can change from one line to the next with the hook.
class ProductSyntax : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		ASSERT_NE(vrx, nullptr);
		// The callback drops the context's messages, since many of the inputs below are meant to
		// be refused.
		vrx_set_debug(
		        vrx, [](void *, int, const char *, va_list) {}, nullptr);
		// A fatal failure here keeps the test body from running, so the bodies may assume that the
		// registered syntaxes are in place.
		ASSERT_EQ(vrx_register_korvi_handlers(vrx), VRX_SUCCESS);
		dom_sid_parse("S-1-5-21-1-2-3", &fake_domain_sid);
	}
	void TearDown() override
	{
		// The hook belongs to the process, not to the context. Left installed, it would change the
		// tests that expect no schema, such as the first half of the object category test.
		// TearDown also runs after a failed assertion, so the reset does not depend on the test
		// passing.
		korvi::vrx_hooks::schema.install(nullptr);
		// The handlers write their results on this pool and the tests do not free them one by one,
		// so they last until here.
		hpool_free(mem);
	}
	static const struct vrx_schema_syntax *syntax(const char *name)
	{
		// The lookup is given no context. A fatal assertion cannot be used in a function that
		// returns a value, so an unknown name is only recorded as a failure; callers use the
		// pointer unchecked and must therefore pass a registered name.
		const struct vrx_schema_syntax *s = vrx_korvi_syntax_by_name(nullptr, name);
		EXPECT_NE(s, nullptr) << name;
		return s;
	}
	// Runs one handler: its code and, on success, the bytes it wrote.
	struct result {
		int code;
		std::string out;
	};
	// The output bytes are read only when the code is 0. After an error the string is empty, which
	// is why failing rows in the tables below expect "" as their output. The input is borrowed and
	// must live through the call.
	result run(vrx_attr_handler_t fn, const std::string &in)
	{
		struct vrx_val v = val(in), out = {nullptr, 0};
		int code = fn(vrx, mem, &v, &out);
		return {code, code == 0 ? bytes(out) : std::string()};
	}
	// Returns the handler's own result. Most checks look at its sign or at zero, but the number
	// and linked-DN tests expect exactly -1 or 1.
	int compare(const char *name, const std::string &a, const std::string &b)
	{
		struct vrx_val va = val(a), vb = val(b);
		return syntax(name)->comparison_fn(vrx, mem, &va, &vb);
	}
	// The setting stays on the context until the next call, so once it is on, each later write in
	// that test gives the readable rendering.
	void show_binary(bool on) { vrx_set_flags(vrx, on ? VRX_FLG_SHOW_BINARY : 0); }

	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
};

TEST_F(ProductSyntax, RegistrationInstallsEveryAttributeOnceAndFixed)
{
	const char *attrs[] = {"ntSecurityDescriptor",
	                       "oMSyntax",
	                       "objectCategory",
	                       "schemaInfo",
	                       "prefixMap",
	                       "repsFrom",
	                       "repsTo",
	                       "replPropertyMetaData",
	                       "replUpToDateVector",
	                       "msDS-RevealedUsers",
	                       "trustAuthIncoming",
	                       "trustAuthOutgoing",
	                       "msDS-TrustForestTrustInfo",
	                       "rIDAllocationPool",
	                       "rIDPreviousAllocationPool",
	                       "rIDAvailablePool",
	                       "defaultSecurityDescriptor",
	                       "mS-DS-CreatorSID",
	                       "objectSid",
	                       "sIDHistory",
	                       "syncWithSID",
	                       "attributeSecurityGUID",
	                       "objectGUID",
	                       "parentGUID",
	                       "invocationId",
	                       "msSPP-KMSIds",
	                       "dnsRecord",
	                       "dNSProperty",
	                       "supplementalCredentials",
	                       "partialAttributeSet"};
	for (const char *a : attrs) {
		// Two routes must end at the same object: the product's table of names and the context's
		// own attribute table. Pointers are compared, not names, so a second copy of a syntax
		// would fail here.
		const struct vrx_schema_syntax *s = vrx_korvi_syntax_by_lDAPDisplayName(vrx, a);
		ASSERT_NE(s, nullptr) << a;
		EXPECT_EQ(vrx_schema_attribute_by_name(vrx, a)->syntax, s) << a;
	}
	EXPECT_STREQ(vrx_korvi_syntax_by_lDAPDisplayName(vrx, "objectSid")->name, "VRX_SYNTAX_KORVI_SID");
	EXPECT_STREQ(vrx_korvi_syntax_by_lDAPDisplayName(vrx, "parentGUID")->name, "VRX_SYNTAX_KORVI_GUID");
	EXPECT_STREQ(vrx_korvi_syntax_by_name(vrx, VRX_SYNTAX_DN)->name, "1.3.6.1.4.1.1466.115.121.1.12");
	// Exact names only; the attribute table itself ignores case.
	EXPECT_EQ(vrx_korvi_syntax_by_lDAPDisplayName(vrx, "objectsid"), nullptr);
	EXPECT_EQ(vrx_korvi_syntax_by_name(vrx, "vrx_syntax_korvi_sid"), nullptr);
	// A linked attribute such as member is not among the product's names. The matcher test
	// therefore adds it by hand with the DN syntax.
	EXPECT_EQ(vrx_korvi_syntax_by_lDAPDisplayName(vrx, "member"), nullptr);
	EXPECT_EQ(vrx_schema_attribute_by_name(vrx, "OBJECTSID")->syntax, syntax("VRX_SYNTAX_KORVI_SID"));

	// Fixed: a later schema cannot replace them.
	EXPECT_EQ(vrx_schema_attribute_add(vrx, "objectSid", 0, VRX_SYNTAX_OCTET_STRING), VRX_SUCCESS);
	// The add above reports success although nothing was replaced, so a caller cannot learn from
	// the code that its syntax was ignored.
	EXPECT_EQ(vrx_schema_attribute_by_name(vrx, "objectSid")->syntax, syntax("VRX_SYNTAX_KORVI_SID"));

	const char *components[] = {
	        "SID",         "GUID",           "WKGUID",        "RMD_INVOCID",         "RMD_FLAGS",
	        "RMD_ADDTIME", "RMD_CHANGETIME", "RMD_LOCAL_USN", "RMD_ORIGINATING_USN", "RMD_VERSION"};
	for (const char *c : components)
		EXPECT_NE(vrx_dn_extended_syntax_by_name(vrx, c), nullptr) << c;

	// The list is an array of names ended by a null pointer; the counting loop below depends on
	// that end mark.
	auto *secrets = static_cast<const char *const *>(vrx_get_opaque(vrx, "VRX_SECRET_ATTRIBUTE_LIST"));
	ASSERT_NE(secrets, nullptr);
	size_t n = 0;
	while (secrets[n] != nullptr)
		n++;
	// The exact count is deliberate: adding an attribute to the secret list, or dropping one, has
	// to be reflected here.
	EXPECT_EQ(n, 15u);
	EXPECT_EQ(vrx_attr_in_list(secrets, "unicodePwd"), 1);
	EXPECT_EQ(vrx_attr_in_list(secrets, "supplementalCredentials"), 1);

	// Twice on one context: nothing more.
	uint32_t attributes = vrx->num_attributes, ext = vrx->num_dn_extended_syntax;
	EXPECT_EQ(vrx_register_korvi_handlers(vrx), VRX_SUCCESS);
	EXPECT_EQ(vrx->num_attributes, attributes);
	EXPECT_EQ(vrx->num_dn_extended_syntax, ext);
}

TEST_F(ProductSyntax, RegistrationCompletesAfterAnEarlierPartialOne)
{
	// A context where a failed registration left the component syntaxes and
	// the matching rule in place: the next call must still finish.
	struct vrx_context *v = vrx_init(mem, nullptr);
	ASSERT_EQ(vrx_register_korvi_matching_rules(v), VRX_SUCCESS);
	// The structure is copied by value from the fixture's fully registered context, so the second
	// context starts with the SID component already in place.
	const struct vrx_dn_extended_syntax sid = *vrx_dn_extended_syntax_by_name(vrx, "SID");
	ASSERT_EQ(vrx_dn_extended_add_syntax(v, 0, &sid), VRX_SUCCESS);
	EXPECT_EQ(vrx_register_korvi_handlers(v), VRX_SUCCESS);
	EXPECT_NE(vrx_get_opaque(v, "KORVI_HANDLERS_REGISTERED"), nullptr);
	// Ten is the number of components named in the test above. SID was added beforehand, so the
	// call had to add the other nine without counting SID twice or stopping at it.
	EXPECT_EQ(v->num_dn_extended_syntax, 10u);

	// The helper repeats the callback while allocations fail. The callback must report false for a
	// failure and leave nothing on ctx when it does.
	korvi::test::run_alloc_failures([](HPOOL_CTX *ctx) {
		struct vrx_context *c = vrx_init(ctx, nullptr);
		if (c == nullptr)
			return false;
		if (vrx_register_korvi_handlers(c) != VRX_SUCCESS) {
			// A failed registration leaves a half-filled context on ctx. It is freed before false
			// is returned, otherwise it would count as something left behind.
			hpool_free(c);
			return false;
		}
		return true;
	});
}

TEST_F(ProductSyntax, SidTextAndBinaryForms)
{
	// The handlers differ in strictness. Canonicalising keeps text it cannot parse, so a
	// comparison still has something to work with, while reading LDIF refuses such text and
	// nothing malformed gets stored.
	const struct vrx_schema_syntax *s = syntax("VRX_SYNTAX_KORVI_SID");
	EXPECT_EQ(run(s->canonicalise_fn, "S-1-5-32-544").out, sid_544);
	EXPECT_EQ(run(s->canonicalise_fn, sid_544).out, sid_544);
	EXPECT_EQ(run(s->canonicalise_fn, "S-1-nonsense").out, "S-1-nonsense") << "odd text is its own form";
	EXPECT_EQ(run(s->ldif_read_fn, "S-1-5-32-544").out, sid_544);
	EXPECT_EQ(run(s->ldif_read_fn, "S-1-x").code, -1);
	EXPECT_EQ(run(s->ldif_write_fn, sid_544).out, "S-1-5-32-544");
	EXPECT_EQ(run(s->ldif_write_fn, sid_544 + "x").code, -1) << "trailing bytes";
	// Ten bytes end in the middle of the first 32-bit number, although the count byte promises two
	// of them and so 16 bytes.
	EXPECT_EQ(run(s->ldif_write_fn, sid_544.substr(0, 10)).code, -1);

	// A text and a binary form are compared by value, in either order of arguments.
	EXPECT_EQ(compare("VRX_SYNTAX_KORVI_SID", "S-1-5-32-544", sid_544), 0);
	EXPECT_EQ(compare("VRX_SYNTAX_KORVI_SID", sid_544, "S-1-5-32-544"), 0);
	// Two texts compare as they are, byte by byte.
	EXPECT_LT(compare("VRX_SYNTAX_KORVI_SID", "S-1-5-32-544", "S-1-5-32-545"), 0);
	// Both texts would parse to 544, yet they differ: no conversion takes place when neither side
	// is binary.
	EXPECT_NE(compare("VRX_SYNTAX_KORVI_SID", "S-1-5-32-544", "S-1-5-32-0544"), 0);
	EXPECT_NE(compare("VRX_SYNTAX_KORVI_SID", "S-1-5-32-545", sid_544), 0);

	struct {
		const char *text;
		bool is_sid;
	} looks[] = {{"S-1", true}, {"S-", false}, {"s-1-5", false}, {"X-1-5", false}};
	// The check looks at the start of the value only and does not parse it. "S-1" alone is enough,
	// and a small 's' is not accepted.
	for (const auto &l : looks) {
		std::string text = l.text;
		struct vrx_val v = val(text);
		EXPECT_EQ(ldif_comparision_objectSid_isString(&v), l.is_sid) << l.text;
	}
}

TEST_F(ProductSyntax, GuidTextAndBinaryForms)
{
	const struct vrx_schema_syntax *s = syntax("VRX_SYNTAX_KORVI_GUID");
	std::string braces = std::string("{") + guid_text + "}";
	// Both spellings, with braces and without, lead to the same 16 stored bytes.
	EXPECT_EQ(run(s->canonicalise_fn, guid_text).out, guid_bin);
	EXPECT_EQ(run(s->canonicalise_fn, braces).out, guid_bin);
	EXPECT_EQ(run(s->ldif_write_fn, guid_bin).out, guid_text);
	// Fifteen bytes cannot be a GUID, so the write fails and does not pass the value through.
	EXPECT_EQ(run(s->ldif_write_fn, guid_bin.substr(1)).code, -1);
	EXPECT_EQ(run(s->ldif_read_fn, "not a guid").code, -1);
	EXPECT_EQ(compare("VRX_SYNTAX_KORVI_GUID", braces, guid_bin), 0);
	EXPECT_EQ(compare("VRX_SYNTAX_KORVI_GUID", guid_bin, guid_text), 0);
	EXPECT_NE(compare("VRX_SYNTAX_KORVI_GUID", guid_text, braces), 0) << "two texts compare as they are";
	// 16 bytes are always binary, even when they read as hex text.
	EXPECT_EQ(run(s->canonicalise_fn, "0123456789abcdef").out, "0123456789abcdef");
}

TEST_F(ProductSyntax, ExtendedDnComponents)
{
	const struct vrx_dn_extended_syntax *guid = vrx_dn_extended_syntax_by_name(vrx, "GUID");
	const struct vrx_dn_extended_syntax *sid = vrx_dn_extended_syntax_by_name(vrx, "SID");
	const struct vrx_dn_extended_syntax *invoc = vrx_dn_extended_syntax_by_name(vrx, "RMD_INVOCID");
	// These are the stored bytes in hex, in stored order, so the digits start with 6745 where the
	// dashed text starts with 0123.
	const std::string guid_hex = "67452301ab89efcd0123456789abcdef";
	const std::string sid_hex = "01020000000000052000000020020000";
	// Components accept either the usual text or the hex of the stored bytes, in small or capital
	// digits. The length must be exact: 32 hex digits with "00" added are refused. Braces are
	// refused as well, although the GUID attribute syntax takes them.
	struct {
		const struct vrx_dn_extended_syntax *syn;
		std::string in;
		int code;
		std::string out;
	} reads[] = {
	        {guid, guid_text, 0, guid_bin},
	        {guid, guid_hex, 0, guid_bin},
	        {guid, "ABCDEF" + guid_hex.substr(6), 0, unhex(("ABCDEF" + guid_hex.substr(6)).c_str())},
	        {guid, guid_hex + "00", -1, ""},
	        {guid, std::string("{") + guid_text + "}", -1, ""},
	        {guid, guid_hex.substr(0, 30) + "zz", -1, ""},
	        {invoc, guid_text, 0, guid_bin},
	        {sid, "S-1-5-32-544", 0, sid_544},
	        {sid, sid_hex, 0, sid_544},
	        {sid, sid_hex + "00", -1, ""},
	        {sid, "S-1-oops", -1, ""},
	};
	for (const auto &r : reads) {
		auto got = run(r.syn->read_fn, r.in);
		EXPECT_EQ(got.code, r.code) << r.syn->name << " " << r.in;
		EXPECT_EQ(got.out, r.out) << r.syn->name << " " << r.in;
	}
	EXPECT_EQ(run(guid->write_hex_fn, guid_bin).out, guid_hex);
	EXPECT_EQ(run(guid->write_clear_fn, guid_bin).out, guid_text);
	EXPECT_EQ(run(sid->write_clear_fn, sid_544).out, "S-1-5-32-544");

	// Through a DN: both spellings of the GUID give the same component.
	struct vrx_dn *a = vrx_dn_new(mem, vrx, (std::string("<GUID=") + guid_text + ">;cn=a,dc=x").c_str());
	struct vrx_dn *b = vrx_dn_new(mem, vrx, ("<GUID=" + guid_hex + ">;cn=b,dc=x").c_str());
	ASSERT_TRUE(vrx_dn_validate(a) && vrx_dn_validate(b));
	EXPECT_EQ(bytes(*vrx_dn_get_extended_component(a, "GUID")), guid_bin);
	EXPECT_EQ(bytes(*vrx_dn_get_extended_component(b, "GUID")), guid_bin);
	// The last argument picks the spelling: 1 writes the readable text and 0 the hex of the stored
	// bytes. The same DN is used for both calls, so the spelling it was created from plays no
	// part.
	EXPECT_STREQ(vrx_dn_get_extended_linearized(mem, a, 1),
	             (std::string("<GUID=") + guid_text + ">;cn=a,dc=x").c_str());
	EXPECT_STREQ(vrx_dn_get_extended_linearized(mem, a, 0), ("<GUID=" + guid_hex + ">;cn=a,dc=x").c_str());

	// In LDIF such a DN, which starts with '<', goes in base64 and reads
	// back as itself.
	struct vrx_message *m = vrx_msg_new(mem);
	m->dn = a;
	char *text = vrx_ldif_message_string(vrx, mem, VRX_CHANGETYPE_NONE, m);
	ASSERT_NE(text, nullptr);
	// In LDIF a double colon after the name announces a base64 value.
	EXPECT_EQ(std::string(text).rfind("dn:: ", 0), 0u) << text;
	// The reader gets the address of this second pointer, so text itself stays at the start for
	// the failure messages.
	const char *p = text;
	struct vrx_ldif *back = vrx_ldif_read_string(vrx, &p);
	ASSERT_NE(back, nullptr) << text;
	EXPECT_STREQ(vrx_dn_get_extended_linearized(mem, back->msg->dn, 1),
	             (std::string("<GUID=") + guid_text + ">;cn=a,dc=x").c_str());
	vrx_ldif_read_free(vrx, back);
}

TEST_F(ProductSyntax, PrefixMapTextAndBlob)
{
	const struct vrx_schema_syntax *s = syntax("VRX_SYNTAX_KORVI_PREFIX_MAP");
	// Each entry is a decimal id, a colon and an OID, and entries are parted by ';' or a newline.
	// One separator at the end does no harm, but an empty entry ends the list: "0:2.5.4;;1:2.5.6"
	// keeps only the first mapping. 4294967295 is the largest id that fits in 32 bits.
	struct {
		const char *text;
		int code;
		const char *back;
	} cases[] = {
	        {"0:2.5.4;1:2.5.6", 0, "0:2.5.4;1:2.5.6"},
	        {"0:2.5.4;1:2.5.6;", 0, "0:2.5.4;1:2.5.6"},
	        {"0:2.5.4;;1:2.5.6", 0, "0:2.5.4"},
	        {"0:2.5.4\n1:2.5.6\n", 0, "0:2.5.4;1:2.5.6"},
	        {"7:1.2.840.113556.1.2;4294967295:2.16.840.1.101.2.2.1", 0,
	         "7:1.2.840.113556.1.2;4294967295:2.16.840.1.101.2.2.1"},
	        {"", 0, ""},
	        {"0-2.5.4", -1, nullptr},
	        {"x:2.5.4", -1, nullptr},
	        {"0:2.5.4;1:", -1, nullptr},
	};
	for (const auto &c : cases) {
		auto stored = run(s->ldif_read_fn, c.text);
		ASSERT_EQ(stored.code, c.code) << c.text;
		// Refused rows have no stored blob and a null back text, so the checks below must not see
		// them.
		if (c.code != 0)
			continue;
		EXPECT_EQ(stored.out.substr(0, 4), "BDSD") << c.text;
		EXPECT_EQ(run(s->ldif_write_fn, stored.out).out, c.back) << c.text;
		// A stored blob reads as itself, and canonical forms agree.
		EXPECT_EQ(run(s->ldif_read_fn, stored.out).out, stored.out);
		// The text and its own blob must compare equal, which holds only if both sides are brought
		// to the same form first.
		EXPECT_EQ(compare("VRX_SYNTAX_KORVI_PREFIX_MAP", c.text, stored.out), 0) << c.text;
	}
	auto stored = run(s->ldif_read_fn, "0:2.5.4").out;
	// The blob must be used up entirely; a single byte left over makes the write fail, even though
	// the part before it is sound.
	EXPECT_EQ(run(s->ldif_write_fn, stored + "x").code, -1) << "trailing bytes";
	EXPECT_EQ(run(s->ldif_write_fn, "ABCD1234").code, -1) << "another version";
	// one mapping announced, and a null pointer where its array would be
	EXPECT_EQ(run(s->ldif_write_fn, std::string("BDSD\0\0\0\0\1\0\0\0\0\0\0\0", 16)).code, -1)
	        << "mappings counted but absent";
	// one mapping whose OID counts five bytes behind a null pointer
	EXPECT_EQ(run(s->ldif_write_fn, std::string("BDSD\0\0\0\0\1\0\0\0\4\0\2\0"
	                                            "\1\0\0\0\0\0\0\0\5\0\0\0\0\0\0\0",
	                                            32))
	                  .code,
	          -1)
	        << "an OID counted but absent";
	EXPECT_NE(compare("VRX_SYNTAX_KORVI_PREFIX_MAP", "0:2.5.4", "0:2.5.6"), 0);
}

TEST_F(ProductSyntax, NumbersAndRanges)
{
	const struct vrx_schema_syntax *i32 = syntax("VRX_SYNTAX_KORVI_INT32");
	const struct vrx_schema_syntax *r64 = syntax("VRX_SYNTAX_KORVI_RANGE64");
	// The pair sits on either side of a length limit. The 64-character number is refused although
	// it holds nothing but digits, and 63 digits followed by "-1" is refused as a range.
	std::string long63(63, '1'), long64 = "0" + long63;
	// Numbers take C prefixes, so 0x40 and 0100 both give 64. The whole length must be a number:
	// "12", a NUL and " 3" is an error, not 12. A range keeps its start in the low 32 bits and its
	// end in the high ones: 1599 * 4294967296 + 1100 = 6867652707404, and 4294967296 reads back as
	// 0-1.
	struct {
		const struct vrx_schema_syntax *s;
		vrx_attr_handler_t fn;
		std::string in;
		int code;
		std::string out;
	} cases[] = {
	        {i32, i32->canonicalise_fn, "0x40", 0, "64"},
	        {i32, i32->canonicalise_fn, "0100", 0, "64"},
	        {i32, i32->canonicalise_fn, "", 0, "0"},
	        {i32, i32->canonicalise_fn, "-12", 0, "-12"},
	        {i32, i32->canonicalise_fn, "4294967295", 0, "-1"}, // the low 32 bits
	        {i32, i32->canonicalise_fn, "12abc", VRX_ERR_INVALID_ATTRIBUTE_SYNTAX, ""},
	        {i32, i32->canonicalise_fn, std::string("12\0 3", 5), VRX_ERR_INVALID_ATTRIBUTE_SYNTAX, ""},
	        {i32, i32->canonicalise_fn, long64, VRX_ERR_INVALID_ATTRIBUTE_SYNTAX, ""},
	        {r64, r64->ldif_read_fn, "1100-1599", 0, "6867652707404"},
	        {r64, r64->ldif_read_fn, "6867652707404", 0, "6867652707404"},
	        {r64, r64->ldif_read_fn, "1100-", VRX_ERR_INVALID_ATTRIBUTE_SYNTAX, ""},
	        {r64, r64->ldif_read_fn, long63 + "-1", VRX_ERR_INVALID_ATTRIBUTE_SYNTAX, ""},
	        {r64, r64->ldif_write_fn, "6867652707404", 0, "1100-1599"},
	        {r64, r64->ldif_write_fn, "4294967296", 0, "0-1"},
	        {r64, r64->ldif_write_fn, "x", VRX_ERR_INVALID_ATTRIBUTE_SYNTAX, ""},
	        {r64, r64->canonicalise_fn, "0x10", 0, "16"},
	        {r64, r64->canonicalise_fn, "99999999999999999999", 0, "9223372036854775807"}, // saturates
	};
	for (const auto &c : cases) {
		auto got = run(c.fn, c.in);
		EXPECT_EQ(got.code, c.code) << c.s->name << " " << c.in;
		EXPECT_EQ(got.out, c.out) << c.s->name << " " << c.in;
	}
	EXPECT_EQ(compare("VRX_SYNTAX_KORVI_INT32", "64", "0x40"), 0);
	// The comparison is signed: as unsigned 32-bit numbers, -1 would be the larger.
	EXPECT_EQ(compare("VRX_SYNTAX_KORVI_INT32", "-1", "1"), -1);
	EXPECT_EQ(compare("VRX_SYNTAX_KORVI_INT32", "2", "junk"), 1) << "junk counts as 0";
	// The values lie on either side of the 32-bit boundary, 1 * 2^32 against 2^32 - 1.
	EXPECT_EQ(compare("VRX_SYNTAX_KORVI_RANGE64", "4294967296", "4294967295"), 1);
}

TEST_F(ProductSyntax, ObjectCategoryWithAndWithoutSchema)
{
	const struct vrx_schema_syntax *s = syntax("VRX_SYNTAX_KORVI_OBJECT_CATEGORY");
	EXPECT_EQ(run(s->canonicalise_fn, "person").out, "person");
	EXPECT_EQ(run(s->canonicalise_fn, "cn=x,dc=y").out, "cn=x,dc=y") << "no schema: kept";
	// The two checks above had to come first: from here on the same inputs are resolved through
	// the schema and give other results.
	korvi::vrx_hooks::schema.install(get_fake_ops);
	EXPECT_EQ(run(s->canonicalise_fn, "person").out, "CN=PERSON,CN=SCHEMA,CN=CONFIGURATION,DC=KORVI,DC=TEST");
	EXPECT_EQ(run(s->canonicalise_fn, "cn=x,dc=y").out, "CN=X,DC=Y");
	// fake_category returns null for this name and it is not a DN either, so the input comes back
	// unchanged and not as an error.
	EXPECT_EQ(run(s->canonicalise_fn, "computer").out, "computer") << "unknown class";
	// The short class name and the full DN of its category are equal, because both canonicalise to
	// the same upper-case DN.
	EXPECT_EQ(compare("VRX_SYNTAX_KORVI_OBJECT_CATEGORY", "Person", person_category), 0);
	EXPECT_NE(compare("VRX_SYNTAX_KORVI_OBJECT_CATEGORY", "computer", person_category), 0);
}

TEST_F(ProductSyntax, SecurityDescriptors)
{
	const struct vrx_schema_syntax *s = syntax("1.2.840.113556.1.4.907");
	const char *sddl = "O:BAG:SYD:(A;;GA;;;WD)";
	auto stored = run(s->ldif_read_fn, sddl);
	ASSERT_EQ(stored.code, 0);
	EXPECT_EQ(stored.out[0], 1) << "NDR, revision 1";
	EXPECT_EQ(run(s->ldif_read_fn, stored.out).out, stored.out) << "NDR stays NDR";
	EXPECT_EQ(run(s->ldif_write_fn, stored.out).out, sddl);
	EXPECT_EQ(run(s->ldif_read_fn, "not sddl").code, -1);

	// Domain-relative names need the database's domain SID.
	EXPECT_EQ(run(s->ldif_read_fn, "O:DA").code, -1);
	// "DA" is relative to the domain, so the same text that has just failed can be read once
	// fake_sid supplies the domain SID.
	korvi::vrx_hooks::schema.install(get_fake_ops);
	auto da = run(s->ldif_read_fn, "O:DA");
	ASSERT_EQ(da.code, 0);
	EXPECT_EQ(run(s->ldif_write_fn, da.out).out, "O:DA");
	// Only reading "DA" needs the domain SID. The stored descriptor holds the full SID, so without
	// the hook it can still be written, but spelled out as S-1-5-21-1-2-3-512.
	korvi::vrx_hooks::schema.install(nullptr);
	EXPECT_EQ(run(s->ldif_write_fn, da.out).out, "O:S-1-5-21-1-2-3-512");

	show_binary(true);
	auto text = run(s->ldif_write_fn, stored.out).out;
	EXPECT_TRUE(printed_as(text, "NDR: struct security_descriptor")) << text;
	EXPECT_EQ(run(s->ldif_write_fn, "xx").out, "<Unable to decode binary data>");
	const struct vrx_schema_syntax *d = syntax("VRX_SYNTAX_KORVI_SDDL");
	EXPECT_TRUE(printed_as(run(d->ldif_write_fn, sddl).out, "SDDL: struct security_descriptor"));
	// Text that is not SDDL comes back as it is, even with the flag on, whereas a binary
	// descriptor that cannot be decoded is replaced by the fixed message.
	EXPECT_EQ(run(d->ldif_write_fn, "junk").out, "junk");
	show_binary(false);
	EXPECT_EQ(run(d->ldif_write_fn, sddl).out, sddl);
	// Differences in case and in the number of spaces do not count.
	EXPECT_EQ(compare("VRX_SYNTAX_KORVI_SDDL", "o:ba  g:sy", "O:BA G:SY"), 0);
}

// Builds a stored supplementalCredentials value with one package whose data is the given secret.
// The structures live on the stack and only point at their strings, so they need to last just
// until the push has written the blob on mem; the returned string is a copy of its own.
std::string supplemental_blob(HPOOL_CTX *mem, const char *secret)
{
	struct supplementalCredentialsPackage pkg = {};
	pkg.name = "Primary:CLEARTEXT";
	pkg.data = secret;
	struct supplementalCredentialsBlob scb = {};
	scb.sub.prefix = "";
	scb.sub.signature = SUPPLEMENTAL_CREDENTIALS_SIGNATURE;
	scb.sub.num_packages = 1;
	scb.sub.packages = &pkg;
	DATA_BLOB b = data_blob_null;
	EXPECT_EQ(ndr_push_struct_blob(&b, mem, &scb, korvi::ndr::push_fn<ndr_push_supplementalCredentialsBlob>),
	          NDR_ERR_SUCCESS);
	return std::string(reinterpret_cast<const char *>(b.data), b.length);
}

TEST_F(ProductSyntax, NdrTextOnlyWhenAskedAndSecretsRedacted)
{
	// Five bytes followed by the 16 of a GUID. The readable form must show that GUID in its dashed
	// spelling, while the first seven bytes alone cannot be decoded.
	const std::string schema_info = unhex("ff00000005") + guid_bin;
	const struct vrx_schema_syntax *si = syntax("VRX_SYNTAX_KORVI_SCHEMAINFO");
	EXPECT_EQ(run(si->ldif_write_fn, schema_info).out, schema_info) << "stored bytes without the flag";
	show_binary(true);
	auto text = run(si->ldif_write_fn, schema_info).out;
	EXPECT_TRUE(printed_as(text, "NDR: struct schemaInfoBlob")) << text;
	EXPECT_NE(text.find(guid_text), std::string::npos) << text;
	EXPECT_EQ(run(si->ldif_write_fn, schema_info.substr(0, 7)).out, "<Unable to decode binary data>");

	// Every NDR row decodes or says it cannot; none returns garbage or fails.
	const char *rows[] = {"VRX_SYNTAX_KORVI_REPSFROMTO",          "VRX_SYNTAX_KORVI_REPLPROPERTYMETADATA",
	                      "VRX_SYNTAX_KORVI_REPLUPTODATEVECTOR",  "VRX_SYNTAX_KORVI_TRUSTAUTHINOUTBLOB",
	                      "VRX_SYNTAX_KORVI_FORESTTRUSTINFO",     "VRX_SYNTAX_KORVI_DNSRECORD",
	                      "VRX_SYNTAX_KORVI_DNSPROPERTY",         "VRX_SYNTAX_KORVI_SUPPLEMENTALCREDENTIALS",
	                      "VRX_SYNTAX_KORVI_PARTIALATTRIBUTESET", "VRX_SYNTAX_KORVI_SCHEMAINFO"};
	for (const char *r : rows) {
		// Two bytes are too short for each of these structures. The flag is still on from above,
		// and the handler must answer with code 0 and the fixed message, not with an error or the
		// raw bytes.
		auto got = run(syntax(r)->ldif_write_fn, "\x01\x02");
		EXPECT_EQ(got.code, 0) << r;
		EXPECT_EQ(got.out, "<Unable to decode binary data>") << r;
	}

	const char *secret = "4b6f7276695365637265745061737331";
	auto scb = supplemental_blob(mem, secret);
	auto shown = run(syntax("VRX_SYNTAX_KORVI_SUPPLEMENTALCREDENTIALS")->ldif_write_fn, scb).out;
	// The package name has to appear, which proves that the blob was really decoded. Without this
	// check, the missing secret below could just mean that decoding had failed.
	EXPECT_NE(shown.find("Primary:CLEARTEXT"), std::string::npos) << shown;
	EXPECT_EQ(shown.find(secret), std::string::npos) << shown;

	// The prefix map: its own blob, else the replication form, else masked.
	const struct vrx_schema_syntax *pm = syntax("VRX_SYNTAX_KORVI_PREFIX_MAP");
	show_binary(false);
	auto stored = run(pm->ldif_read_fn, "0:2.5.4").out;
	show_binary(true);
	EXPECT_TRUE(printed_as(run(pm->ldif_write_fn, stored).out, "NDR: struct prefixMapBlob"));
	EXPECT_EQ(run(pm->ldif_write_fn, "xy").out, "<Unable to decode binary data>");
}

TEST_F(ProductSyntax, LinkedDnForms)
{
	korvi::vrx_hooks::schema.install(get_fake_ops);
	const struct vrx_schema_syntax *s = syntax(VRX_SYNTAX_DN);
	EXPECT_EQ(run(s->canonicalise_fn, "cn=Foo,dc=X").out, "CN=FOO,DC=X");
	// The mark of a deleted link is part of the canonical form, written directly before the DN
	// without the ';'. Flags of 0 say nothing new and are dropped, so a live link has one form
	// whether or not it carries them.
	EXPECT_EQ(run(s->canonicalise_fn, "<RMD_FLAGS=1>;cn=Foo,dc=X").out, "<RMD_FLAGS=1>CN=FOO,DC=X");
	EXPECT_EQ(run(s->canonicalise_fn, "<RMD_FLAGS=0>;cn=Foo,dc=X").out, "CN=FOO,DC=X");
	EXPECT_EQ(run(s->canonicalise_fn, "not a dn").code, VRX_ERR_INVALID_DN_SYNTAX);
	EXPECT_EQ(compare(VRX_SYNTAX_DN, "cn=foo,dc=x", "CN=FOO, DC=X"), 0);
	// A deleted link sorts before a live one with the same name, and in the next line a valid DN
	// sorts before text that is none.
	EXPECT_EQ(compare(VRX_SYNTAX_DN, "<RMD_FLAGS=1>;cn=foo,dc=x", "cn=foo,dc=x"), -1);
	EXPECT_EQ(compare(VRX_SYNTAX_DN, "cn=foo,dc=x", "junk"), -1);
}

// Filters over one entry, through the matcher and the syntaxes' operators.
TEST_F(ProductSyntax, OperatorsThroughTheMatcher)
{
	korvi::vrx_hooks::schema.install(get_fake_ops);
	// This has to precede the filters: member gets the DN operators from this registration.
	ASSERT_EQ(vrx_schema_attribute_add_with_syntax(vrx, "member", 0, syntax(VRX_SYNTAX_DN)), VRX_SUCCESS);
	struct vrx_message *m = vrx_msg_new(mem);
	m->dn = vrx_dn_new(m, vrx, "cn=entry,dc=x");
	auto add = [&](const char *attr, const std::string &v) {
		// The message keeps the value's bytes: they must live as long.
		struct vrx_val value = {static_cast<uint8_t *>(hpool_memdup(m, v.data(), v.size())),
		                        (uint32_t)v.size()};
		// Inside the lambda a fatal failure leaves only the lambda, not the test; the filters
		// below would then run on an incomplete entry, though the test is already marked as
		// failed.
		ASSERT_EQ(vrx_msg_add_value(m, attr, &value, nullptr), VRX_SUCCESS);
	};
	add("objectSid", sid_544);
	add("oMSyntax", "64");
	add("objectGUID", guid_bin);
	add("member", std::string("<GUID=") + guid_text + ">;cn=Old Name,dc=x");
	add("member", "<RMD_FLAGS=1>;cn=gone,dc=x");
	// The matched column counts only where the code is VRX_SUCCESS. When both sides of a member
	// filter carry a GUID, the GUID decides and the name is ignored; without one in the filter,
	// the names are compared, as for "cn=old name,dc=x".
	struct {
		const char *filter;
		int code;
		bool matched;
	} cases[] = {
	        {"(objectSid=S-1-5-32-544)", VRX_SUCCESS, true},
	        {"(objectSid=S-1-5-32-545)", VRX_SUCCESS, false},
	        {"(objectSid=*)", VRX_SUCCESS, true},
	        {"(objectSid~=S-1-5-32-544)", VRX_ERR_INAPPROPRIATE_MATCHING, false},
	        {"(oMSyntax>=0x40)", VRX_SUCCESS, true},
	        {"(oMSyntax>=65)", VRX_SUCCESS, false},
	        {"(oMSyntax<=64)", VRX_SUCCESS, true},
	        {"(oMSyntax<=63)", VRX_SUCCESS, false},
	        {"(objectGUID={01234567-89AB-CDEF-0123-456789ABCDEF})", VRX_SUCCESS, true},
	        {"(objectGUID=01234567-89ab-cdef-0123-456789abcdef)", VRX_SUCCESS, true},
	        // same GUID, other name: the same entry
	        {"(member=<GUID=01234567-89ab-cdef-0123-456789abcdef>;cn=New Name,dc=x)", VRX_SUCCESS, true},
	        {"(member=<GUID=00000000-89ab-cdef-0123-456789abcdef>;cn=Old Name,dc=x)", VRX_SUCCESS, false},
	        {"(member=cn=old name,dc=x)", VRX_SUCCESS, true},
	        // a deleted link never equals a live one
	        {"(member=cn=gone,dc=x)", VRX_SUCCESS, false},
	        {"(member=<RMD_FLAGS=1>;cn=gone,dc=x)", VRX_SUCCESS, true},
	};
	for (const auto &c : cases) {
		struct vrx_parse_tree *tree = vrx_parse_tree(mem, c.filter);
		ASSERT_NE(tree, nullptr) << c.filter;
		// Starts as the opposite of the expected answer, so a matcher that reports success without
		// setting it fails the check.
		bool matched = !c.matched;
		int code = vrx_match_msg_error(vrx, m, tree, nullptr, VRX_SCOPE_SUBTREE, &matched);
		EXPECT_EQ(code, c.code) << c.filter;
		if (c.code == VRX_SUCCESS) {
			EXPECT_EQ(matched, c.matched) << c.filter;
		}
	}

	// Presence skips deleted links.
	struct vrx_message *only_deleted = vrx_msg_new(mem);
	only_deleted->dn = vrx_dn_new(only_deleted, vrx, "cn=e2,dc=x");
	static const char gone_text[] = "<RMD_FLAGS=1>;cn=gone,dc=x";
	// The length leaves out the closing NUL. The array is static because the message keeps
	// pointing at these bytes.
	struct vrx_val gone = {(uint8_t *)gone_text, sizeof(gone_text) - 1};
	ASSERT_EQ(vrx_msg_add_value(only_deleted, "member", &gone, nullptr), VRX_SUCCESS);
	bool matched = true;
	ASSERT_EQ(vrx_match_msg_error(vrx, only_deleted, vrx_parse_tree(mem, "(member=*)"), nullptr, VRX_SCOPE_SUBTREE,
	                              &matched),
	          VRX_SUCCESS);
	// The attribute exists and has a value, yet its only link is deleted, so it counts as absent.
	// That is a normal answer with a success code, and matched was set to true beforehand to make
	// it visible.
	EXPECT_FALSE(matched);
}

// Every read, write and canonicalise function under allocation failure: a
// clean error or a documented fallback, and nothing left behind.
TEST_F(ProductSyntax, AllocationFailures)
{
	// Must come before the inputs are made: "O:DA" can be read only with the domain SID from the
	// hook. All inputs are built here with memory available, so the failures hit only the handler
	// under test.
	korvi::vrx_hooks::schema.install(get_fake_ops);
	const std::string scb = supplemental_blob(mem, "41424344");
	const std::string prefix_map = run(syntax("VRX_SYNTAX_KORVI_PREFIX_MAP")->ldif_read_fn, "0:2.5.4;1:2.5.6").out;
	const std::string sd = run(syntax("1.2.840.113556.1.4.907")->ldif_read_fn, "O:DAG:SYD:(A;;GA;;;WD)").out;
	struct replPropertyMetaData1 md = {};
	md.version = 3;
	DATA_BLOB mdb = data_blob_null;
	ASSERT_EQ(ndr_push_struct_blob(&mdb, mem, &md, korvi::ndr::push_fn<ndr_push_replPropertyMetaData1>),
	          NDR_ERR_SUCCESS);
	char *mdhex = data_blob_hex_string_upper(mem, &mdb);
	// The number after "B:" counts hex characters, not bytes, so it is twice the length of the
	// encoded metadata.
	const std::string revealed =
	        "B:" + std::to_string(strlen(mdhex)) + ":" + mdhex + ":<GUID=" + guid_text + ">;cn=bob,dc=x";
	enum which {
		READ,
		WRITE,
		CANON
	};
	struct {
		const char *syntax;
		which fn;
		std::string in;
		bool binary;
	} cases[] = {
	        {"VRX_SYNTAX_KORVI_SID", READ, "S-1-5-21-1-2-3-500", false},
	        {"VRX_SYNTAX_KORVI_SID", WRITE, sid_544, false},
	        {"VRX_SYNTAX_KORVI_SID", CANON, "S-1-5-32-544", false},
	        {"1.2.840.113556.1.4.907", READ, "O:DAG:SYD:(A;;GA;;;WD)", false},
	        {"1.2.840.113556.1.4.907", READ, sd, false},
	        {"1.2.840.113556.1.4.907", WRITE, sd, false},
	        {"1.2.840.113556.1.4.907", WRITE, sd, true},
	        {"VRX_SYNTAX_KORVI_SDDL", WRITE, "O:DAG:SYD:(A;;GA;;;WD)", true},
	        {"VRX_SYNTAX_KORVI_SDDL", CANON, "o:da  g:sy", false},
	        {"VRX_SYNTAX_KORVI_GUID", READ, guid_text, false},
	        {"VRX_SYNTAX_KORVI_GUID", WRITE, guid_bin, false},
	        {"VRX_SYNTAX_KORVI_GUID", CANON, guid_text, false},
	        {"VRX_SYNTAX_KORVI_OBJECT_CATEGORY", CANON, "person", false},
	        {"VRX_SYNTAX_KORVI_OBJECT_CATEGORY", CANON, "cn=x,dc=y", false},
	        {"VRX_SYNTAX_KORVI_SCHEMAINFO", WRITE, unhex("ff00000005") + guid_bin, true},
	        {"VRX_SYNTAX_KORVI_SCHEMAINFO", WRITE, "xx", true},
	        {"VRX_SYNTAX_KORVI_PREFIX_MAP", READ, "0:2.5.4;1:2.5.6", false},
	        {"VRX_SYNTAX_KORVI_PREFIX_MAP", READ, prefix_map, false},
	        {"VRX_SYNTAX_KORVI_PREFIX_MAP", WRITE, prefix_map, false},
	        {"VRX_SYNTAX_KORVI_PREFIX_MAP", WRITE, prefix_map, true},
	        {"VRX_SYNTAX_KORVI_PREFIX_MAP", CANON, "0:2.5.4", false},
	        {"VRX_SYNTAX_KORVI_INT32", CANON, "0x40", false},
	        {"VRX_SYNTAX_KORVI_SUPPLEMENTALCREDENTIALS", WRITE, scb, true},
	        {"VRX_SYNTAX_KORVI_REVEALEDUSERS", WRITE, revealed, true},
	        {"VRX_SYNTAX_KORVI_REVEALEDUSERS", CANON, revealed, false},
	        {"1.2.840.113556.1.4.904", CANON, "S:3:abc:cn=a,dc=x", false},
	        {VRX_SYNTAX_DN, CANON, "cn=a,dc=x", false},
	        {VRX_SYNTAX_DN, CANON, "<RMD_FLAGS=1>;cn=a,dc=x", false},
	        {"VRX_SYNTAX_KORVI_RANGE64", READ, "1100-1599", false},
	        {"VRX_SYNTAX_KORVI_RANGE64", WRITE, "6867652707404", false},
	        {"VRX_SYNTAX_KORVI_RANGE64", CANON, "6867652707404", false},
	};
	korvi::test::alloc_fail_options tolerant;
	// Without this, a handler that loses an allocation and still returns 0 would be reported as a
	// failure.
	tolerant.success_after_failure_ok = true; // the fallbacks need less memory
	for (const auto &c : cases) {
		// The kind of handler appears in the trace as its number: 0 for READ, 1 for WRITE and 2
		// for CANON.
		SCOPED_TRACE(std::string(c.syntax) + " " + std::to_string(c.fn));
		const struct vrx_schema_syntax *s = syntax(c.syntax);
		vrx_attr_handler_t fn = c.fn == READ    ? s->ldif_read_fn
		                        : c.fn == WRITE ? s->ldif_write_fn
		                                        : s->canonicalise_fn;
		// Set for each case, since the flag would otherwise carry over and send a later write down
		// the other path.
		show_binary(c.binary);
		struct vrx_val in = val(c.in);
		// The handler allocates on the helper's ctx, not on the fixture's mem, so that leftovers
		// can be noticed. Only the return code is judged here; the tests above check the output
		// bytes.
		korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *ctx) {
			        struct vrx_val out = {nullptr, 0};
			        return fn(vrx, ctx, &in, &out) == 0;
		        },
		        nullptr, tolerant);
	}
	const struct vrx_dn_extended_syntax *guid = vrx_dn_extended_syntax_by_name(vrx, "GUID");
	const struct vrx_dn_extended_syntax *sid = vrx_dn_extended_syntax_by_name(vrx, "SID");
	// Both accepted spellings are read for each component because they are parsed differently, the
	// dashed or S- text and the hex of the stored bytes.
	struct {
		vrx_dn_extended_fn fn;
		std::string in;
	} ext[] = {{guid->read_fn, guid_text},
	           {guid->read_fn, "67452301ab89efcd0123456789abcdef"},
	           {sid->read_fn, "S-1-5-32-544"},
	           {sid->read_fn, "01020000000000052000000020020000"},
	           {guid->write_hex_fn, guid_bin}};
	for (const auto &e : ext) {
		// The value points into the table row, which stays in place for as many times as the
		// helper calls the function.
		struct vrx_val in = val(e.in);
		korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *ctx) {
			        struct vrx_val out = {nullptr, 0};
			        return e.fn(vrx, ctx, &in, &out) == 0;
		        },
		        nullptr, tolerant);
	}
}

} // namespace
