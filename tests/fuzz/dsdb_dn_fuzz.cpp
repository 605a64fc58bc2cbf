// Parses arbitrary bytes as DN+Binary, DN+String and plain DN values. A value
// that parses must print a text form that parses back to the same payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <korvi/dsdb.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct vrx_context *vrx = vrx_init(mem, nullptr);
	if (vrx == nullptr) {
		hpool_free(mem);
		return 0;
	}
	auto *copy = (uint8_t *)hpool_size(mem, size + 1);
	if (copy == nullptr) {
		hpool_free(mem);
		return 0;
	}
	memcpy(copy, data, size);
	copy[size] = 0;
	struct vrx_val v = {copy, (uint32_t)size};
	const char *oids[] = {DSDB_SYNTAX_BINARY_DN, DSDB_SYNTAX_STRING_DN, DSDB_SYNTAX_LDAP_DN};
	for (const char *oid : oids) {
		struct dsdb_dn *rec = dsdb_dn_parse(mem, vrx, &v, oid);
		if (rec == nullptr)
			continue;
		char *text = dsdb_dn_get_linearized(mem, rec);
		(void)dsdb_dn_get_casefold(mem, rec);
		(void)dsdb_dn_get_extended_linearized(mem, rec, 1);
		// A string payload holding a NUL prints padded, which is not the
		// same value; everything else must round-trip.
		bool nul_payload = rec->payload.length != 0 && memchr(rec->payload.data, 0, rec->payload.length);
		if (text != nullptr && !nul_payload) {
			struct vrx_val t = {(uint8_t *)text, (uint32_t)strlen(text)};
			struct dsdb_dn *again = dsdb_dn_parse(mem, vrx, &t, oid);
			if (again == nullptr || again->payload.length != rec->payload.length ||
			    (rec->payload.length != 0 &&
			     memcmp(again->payload.data, rec->payload.data, rec->payload.length) != 0))
				abort();
		}
		struct vrx_val out = {};
		if (rec->format == DSDB_DN_FORMAT_BINARY)
			(void)dsdb_dn_binary_canonicalise(vrx, mem, &v, &out);
		else if (rec->format == DSDB_DN_FORMAT_STRING)
			(void)dsdb_dn_string_canonicalise(vrx, mem, &v, &out);
	}
	hpool_free(mem);
	return 0;
}
