// A small domain in a fresh database: the four base DNs set on the context,
// and objectGUID values that compare as GUIDs whether written as bytes or
// text, as the product syntaxes make them compare.
#pragma once

#include <string>

#include <korvi/dsdb_facts.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/ndr_sid.h>
#include <korvi/security.h>

#include "dsdb_helpers/db_fixture.h"
#include "ndr/typed_fn.h"

namespace dsdb_facts_test {

// Parses the value as a GUID in whichever spelling it has and encodes it again, so the text and
// the bytes of one GUID end as the same 16 bytes, allocated on mem_ctx. A value that does not
// parse gives -1 and leaves out unwritten.
inline int guid_canon(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	struct GUID g;
	DATA_BLOB b = data_blob_const(in->data, in->length);
	if (!NT_STATUS_IS_OK(GUID_from_data_blob(&b, &g)))
		return -1;
	DATA_BLOB nb;
	if (!NT_STATUS_IS_OK(GUID_to_ndr_blob(&g, (HPOOL_CTX *)mem_ctx, &nb)))
		return -1;
	*out = {nb.data, (uint32_t)nb.length};
	return 0;
}

// Orders two values by their canonical bytes, so a text value and a byte value of one GUID compare
// equal.
inline int guid_cmp(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *a, const struct vrx_val *b)
{
	struct vrx_val ca, cb;
	// If either side is no GUID, both are compared as stored: different lengths decide by their
	// difference, and only equal lengths reach memcmp, so it never reads past the shorter value.
	if (guid_canon(vrx, mem_ctx, a, &ca) != 0 || guid_canon(vrx, mem_ctx, b, &cb) != 0)
		return a->length == b->length ? memcmp(a->data, b->data, a->length) : (int)a->length - (int)b->length;
	return memcmp(ca.data, cb.data, 16);
}

// Extended DN components as the product syntaxes keep them: GUID and SID
// values stored as bytes, read from their text forms.
inline int ext_guid_read(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	return guid_canon(vrx, mem_ctx, in, out);
}

// Expects the binary form that ext_guid_read produces. Input that GUID_from_ndr_blob refuses gives
// -1.
inline int ext_guid_write(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	struct GUID g;
	DATA_BLOB b = data_blob_const(in->data, in->length);
	if (!NT_STATUS_IS_OK(GUID_from_ndr_blob(&b, &g)))
		return -1;
	char *s = GUID_string((HPOOL_CTX *)mem_ctx, &g);
	if (s == nullptr)
		return -1;
	*out = {(uint8_t *)s, (uint32_t)strlen(s)};
	return 0;
}

// Encodes text that starts with "S-" and parses as a SID. Anything else is copied as it is, so
// bytes that are already encoded pass through, and so does "S-" text that does not parse.
inline int ext_sid_read(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	// The value is counted and dom_sid_parse takes a C string, so this copy supplies the
	// terminating null.
	std::string text((const char *)in->data, in->length);
	struct dom_sid sid;
	if (text.rfind("S-", 0) != 0 || !dom_sid_parse(text.c_str(), &sid)) {
		*out = vrx_val_dup(mem_ctx, in);
		return out->data == nullptr ? -1 : 0;
	}
	DATA_BLOB b;
	if (ndr_push_struct_blob(&b, (HPOOL_CTX *)mem_ctx, &sid, korvi::ndr::push_fn<ndr_push_dom_sid>) !=
	    NDR_ERR_SUCCESS)
		return -1;
	*out = {b.data, (uint32_t)b.length};
	return 0;
}

inline int ext_sid_write(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	struct dom_sid sid;
	DATA_BLOB b = data_blob_const(in->data, in->length);
	if (ndr_pull_struct_blob_all(&b, (HPOOL_CTX *)mem_ctx, &sid, korvi::ndr::pull_fn<ndr_pull_dom_sid>) !=
	    NDR_ERR_SUCCESS)
		return -1;
	char *s = dom_sid_string((HPOOL_CTX *)mem_ctx, &sid);
	if (s == nullptr)
		return -1;
	*out = {(uint8_t *)s, (uint32_t)strlen(s)};
	return 0;
}

// A derived fixture runs SetUp before build_forest, because the forest's GUID attributes and its
// DNs with GUID or SID components depend on the syntaxes registered here.
class Domain : public dsdb_test::DbFixture {
protected:
	void SetUp() override
	{
		DbFixture::SetUp();
		// Being static, the structure stays in place after SetUp returns, since the schema is
		// handed its address.
		static const struct vrx_schema_syntax guid_syntax = {"test-guid", guid_canon, guid_canon,
		                                                     guid_canon,  guid_cmp,   nullptr};
		for (const char *a : {"objectGUID", "invocationId"})
			ASSERT_EQ(vrx_schema_attribute_add_with_syntax(vrx, a, 0, &guid_syntax), 0);
		// Both write slots take the same function, so a component is written out as text whichever
		// of the two is used.
		const struct vrx_dn_extended_syntax guid_ext = {"GUID", ext_guid_read, ext_guid_write, ext_guid_write};
		const struct vrx_dn_extended_syntax sid_ext = {"SID", ext_sid_read, ext_sid_write, ext_sid_write};
		ASSERT_EQ(vrx_dn_extended_add_syntax(vrx, 0, &guid_ext), 0);
		ASSERT_EQ(vrx_dn_extended_add_syntax(vrx, 0, &sid_ext), 0);
		set_base("rootDomainNamingContext", "DC=x");
		set_base("defaultNamingContext", "DC=x");
		set_base("configurationNamingContext", "CN=Configuration,DC=x");
		set_base("schemaNamingContext", "CN=Schema,CN=Configuration,DC=x");
	}
	// The DN is allocated on vrx, so it lives as long as the context that refers to it. A test may
	// call this again to replace a base DN.
	void set_base(const char *name, const char *text)
	{
		ASSERT_EQ(vrx_set_opaque(vrx, name, vrx_dn_new(vrx, vrx, text)), 0);
	}
	static std::string sid_bytes(const char *text)
	{
		struct dom_sid s;
		EXPECT_TRUE(dom_sid_parse(text, &s));
		DATA_BLOB b;
		HPOOL_CTX *tmp = hpool_new(nullptr);
		EXPECT_EQ(ndr_push_struct_blob(&b, tmp, &s, korvi::ndr::push_fn<ndr_push_dom_sid>), NDR_ERR_SUCCESS);
		// Encoded SIDs contain zero bytes, so the length is passed explicitly; the copy has to
		// happen before tmp is freed.
		std::string out((const char *)b.data, b.length);
		hpool_free(tmp);
		return out;
	}
	static std::string guid_bytes(const struct GUID &g)
	{
		DATA_BLOB b;
		HPOOL_CTX *tmp = hpool_new(nullptr);
		EXPECT_TRUE(NT_STATUS_IS_OK(GUID_to_ndr_blob(&g, tmp, &b)));
		std::string out((const char *)b.data, b.length);
		hpool_free(tmp);
		return out;
	}
	// Different n give different GUIDs, and for the small n used here they sort in the order of n.
	// guid(1) reads 10203041-0001-0002-0301-050607080901.
	static struct GUID guid(uint8_t n) { return GUID{0x10203040u + n, 1, 2, {3, n}, {5, 6, 7, 8, 9, n}}; }
	static std::string guid_text(const struct GUID &g)
	{
		HPOOL_CTX *tmp = hpool_new(nullptr);
		std::string out = GUID_string(tmp, &g);
		hpool_free(tmp);
		return out;
	}
	// One site with one domain controller, DC1, whose NTDS Settings object
	// has objectGUID ntds_guid and invocation id guid(2).
	static constexpr const char *kSite = "CN=Site1,CN=Sites,CN=Configuration,DC=x";
	static constexpr const char *kServer = "CN=DC1,CN=Servers,CN=Site1,CN=Sites,CN=Configuration,DC=x";
	static constexpr const char *kNtds =
	        "CN=NTDS Settings,CN=DC1,CN=Servers,CN=Site1,CN=Sites,CN=Configuration,DC=x";
	static constexpr const char *kComputer = "CN=DC1,OU=Domain Controllers,DC=x";
	static constexpr const char *kDcSid = "S-1-5-21-1-2-3-1000";
	// Adds parents before their children. Links are written by hand in both directions:
	// serverReference on the server and serverReferenceBL on the computer.
	void build_forest()
	{
		add("DC=x", {{"objectClass", {"domain"}},
		             {"objectSid", {sid_bytes("S-1-5-21-1-2-3")}},
		             {"fSMORoleOwner", {"<GUID=" + guid_text(ntds_guid) + ">;" + kNtds}},
		             {"rIDManagerReference", {"CN=RID Manager$,CN=System,DC=x"}}});
		add("CN=Configuration,DC=x", {{"objectClass", {"configuration"}}});
		add("CN=Sites,CN=Configuration,DC=x", {{"objectClass", {"sitesContainer"}}});
		add(kSite, {{"objectClass", {"site"}}});
		add(std::string("CN=NTDS Site Settings,") + kSite,
		    {{"objectClass", {"nTDSSiteSettings"}}, {"options", {"16"}}});
		add(std::string("CN=Servers,") + kSite, {{"objectClass", {"serversContainer"}}});
		// The SID component ties the server to the computer's account; dsdb_validate_dsa_guid
		// succeeds only while it is present.
		add(kServer, {{"objectClass", {"server"}},
		              {"serverReference", {std::string("<SID=") + kDcSid + ">;" + kComputer}}});
		add(kNtds, {{"objectClass", {"nTDSDSA"}},
		            {"objectGUID", {guid_bytes(ntds_guid)}},
		            {"invocationId", {guid_bytes(guid(2))}},
		            {"options", {"1"}},
		            {"objectCategory", {"CN=NTDS-DSA,CN=Schema,CN=Configuration,DC=x"}}});
		add("OU=Domain Controllers,DC=x", {{"objectClass", {"organizationalUnit"}}});
		add(kComputer, {{"objectClass", {"computer"}},
		                {"objectSid", {sid_bytes(kDcSid)}},
		                {"serverReferenceBL", {kServer}},
		                {"rIDSetReferences", {std::string("CN=RID Set,") + kComputer}},
		                {"dNSHostName", {"dc1.x"}}});
		add("CN=System,DC=x", {{"objectClass", {"container"}}});
		// This role owner has a different GUID from the one on DC=x, so the two roles have
		// different holders.
		add("CN=RID Manager$,CN=System,DC=x",
		    {{"objectClass", {"rIDManager"}},
		     {"fSMORoleOwner", {"<GUID=" + guid_text(guid(9)) + ">;CN=Other"}}});
		// Tells the context which NTDS Settings object is its own, once that object exists.
		ASSERT_TRUE(samdb_set_ntds_settings_dn(vrx, dn(kNtds)));
	}
	// Must differ from guid(2), the invocation id, so that a mix-up of the two identifiers shows.
	const struct GUID ntds_guid = guid(1);

	static struct dom_sid parse_sid(const char *text)
	{
		struct dom_sid s;
		EXPECT_TRUE(dom_sid_parse(text, &s));
		return s;
	}
};

} // namespace dsdb_facts_test
