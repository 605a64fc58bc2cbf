// Feeds arbitrary bytes to the product syntaxes, as stored values and as
// LDIF text of their attributes. The first byte picks the syntax and
// whether readable binary is asked for. Text that reads as a SID, GUID or
// prefix map must write back to text that reads to the same bytes.
#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>
#include <korvi/vrx_product.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const syntaxes[] = {
        "VRX_SYNTAX_KORVI_SID",
        "1.2.840.113556.1.4.907",
        "VRX_SYNTAX_KORVI_SDDL",
        "VRX_SYNTAX_KORVI_GUID",
        "VRX_SYNTAX_KORVI_OBJECT_CATEGORY",
        "VRX_SYNTAX_KORVI_SCHEMAINFO",
        "VRX_SYNTAX_KORVI_PREFIX_MAP",
        "VRX_SYNTAX_KORVI_INT32",
        "VRX_SYNTAX_KORVI_REPSFROMTO",
        "VRX_SYNTAX_KORVI_REPLPROPERTYMETADATA",
        "VRX_SYNTAX_KORVI_REPLUPTODATEVECTOR",
        "VRX_SYNTAX_KORVI_REVEALEDUSERS",
        "VRX_SYNTAX_KORVI_TRUSTAUTHINOUTBLOB",
        "VRX_SYNTAX_KORVI_FORESTTRUSTINFO",
        "1.2.840.113556.1.4.903",
        "1.2.840.113556.1.4.904",
        "1.3.6.1.4.1.1466.115.121.1.12",
        "VRX_SYNTAX_KORVI_RANGE64",
        "VRX_SYNTAX_KORVI_DNSRECORD",
        "VRX_SYNTAX_KORVI_DNSPROPERTY",
        "VRX_SYNTAX_KORVI_SUPPLEMENTALCREDENTIALS",
        "VRX_SYNTAX_KORVI_PARTIALATTRIBUTESET",
};
// One attribute of each syntax that has one, for the LDIF path.
const char *const attributes[] = {"objectSid",
                                  "ntSecurityDescriptor",
                                  "defaultSecurityDescriptor",
                                  "objectGUID",
                                  "objectCategory",
                                  "schemaInfo",
                                  "prefixMap",
                                  "oMSyntax",
                                  "repsFrom",
                                  "replPropertyMetaData",
                                  "replUpToDateVector",
                                  "msDS-RevealedUsers",
                                  "trustAuthIncoming",
                                  "msDS-TrustForestTrustInfo",
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  "rIDAllocationPool",
                                  "dnsRecord",
                                  "dNSProperty",
                                  "supplementalCredentials",
                                  "partialAttributeSet"};
constexpr size_t rows = sizeof(syntaxes) / sizeof(syntaxes[0]);
static_assert(sizeof(attributes) / sizeof(attributes[0]) == rows);

// Text -> stored -> text -> stored gives the same stored bytes.
void check_round_trip(struct vrx_context *vrx, void *mem, const struct vrx_schema_syntax *s, const struct vrx_val *in)
{
	struct vrx_val stored = {nullptr, 0}, text = {nullptr, 0}, again = {nullptr, 0};
	if (s->ldif_read_fn(vrx, mem, in, &stored) != 0)
		return;
	if (s->ldif_write_fn(vrx, mem, &stored, &text) != 0)
		abort();
	if (s->ldif_read_fn(vrx, mem, &text, &again) != 0 || again.length != stored.length ||
	    (stored.length > 0 && memcmp(again.data, stored.data, stored.length) != 0))
		abort();
}

void stored_value(struct vrx_context *vrx, void *mem, const struct vrx_schema_syntax *s, const struct vrx_val *in)
{
	struct vrx_val out = {nullptr, 0}, canon = {nullptr, 0};
	(void)s->ldif_read_fn(vrx, mem, in, &out);
	(void)s->ldif_write_fn(vrx, mem, in, &out);
	bool has_canon = s->canonicalise_fn(vrx, mem, in, &canon) == 0;
	if (s->comparison_fn(vrx, mem, in, in) != 0 && strcmp(s->name, "1.3.6.1.4.1.1466.115.121.1.12") != 0)
		abort(); // a value equals itself (a linked DN that is no DN compares as unequal)
	if (has_canon)
		(void)s->comparison_fn(vrx, mem, in, &canon);
	bool matched = false;
	struct vrx_schema_attribute a = {"fuzz", 0, s};
	(void)s->operator_fn(vrx, VRX_OP_EQUALITY, &a, in, in, &matched);
	(void)s->operator_fn(vrx, VRX_OP_PRESENT, &a, in, nullptr, &matched);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 16384)
		return 0;
	static struct vrx_context *vrx = [] {
		struct vrx_context *v = vrx_init(nullptr, nullptr);
		vrx_set_debug(
		        v, [](void *, int, const char *, va_list) {}, nullptr);
		if (vrx_register_korvi_handlers(v) != VRX_SUCCESS)
			abort();
		return v;
	}();
	size_t row = (data[0] & 0x7f) % rows;
	bool binary = (data[0] & 0x80) != 0;
	std::string value((const char *)data + 1, size - 1);
	struct vrx_val in = {reinterpret_cast<uint8_t *>(value.data()), (uint32_t)value.size()};
	const struct vrx_schema_syntax *s = vrx_korvi_syntax_by_name(vrx, syntaxes[row]);
	if (s == nullptr)
		abort();
	void *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;

	vrx_set_flags(vrx, binary ? VRX_FLG_SHOW_BINARY : 0);
	stored_value(vrx, mem, s, &in);
	for (const char *name : {"SID", "GUID", "RMD_INVOCID"}) {
		const struct vrx_dn_extended_syntax *e = vrx_dn_extended_syntax_by_name(vrx, name);
		struct vrx_val out = {nullptr, 0};
		if (e->read_fn(vrx, mem, &in, &out) == 0 && e->write_clear_fn(vrx, mem, &out, &out) != 0)
			abort(); // what reads as a component writes as text
	}
	vrx_set_flags(vrx, 0);
	// A stored prefix map may carry fields its text form does not.
	if (row == 0 || row == 3 || (row == 6 && value.compare(0, 4, "BDSD") != 0))
		check_round_trip(vrx, mem, s, &in);

	// The same bytes as one LDIF line of an attribute of the syntax.
	if (attributes[row] != nullptr && value.find(":<") == std::string::npos) {
		std::string text = std::string("dn: cn=fuzz\n") + attributes[row] + ": " + value + "\n";
		const char *p = text.c_str();
		struct vrx_ldif *l = vrx_ldif_read_string(vrx, &p);
		if (l != nullptr) {
			vrx_set_flags(vrx, binary ? VRX_FLG_SHOW_BINARY : 0);
			(void)vrx_ldif_write_string(vrx, mem, l);
			vrx_set_flags(vrx, 0);
			vrx_ldif_read_free(vrx, l);
		}
	}
	hpool_free(mem);
	return 0;
}
