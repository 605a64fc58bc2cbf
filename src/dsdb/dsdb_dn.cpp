// Values of the DN+Binary and DN+String syntaxes: "B:<n>:<hex>:<dn>" and
// "S:<n>:<text>:<dn>". The count is the only thing that tells where the
// payload ends (a string payload may hold colons), so every step of the parse
// checks it against the bytes that are really there.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/hpool.h>
#include <korvi/util_general.h>
#include <korvi/vrx_module.h>

#include "os/narrow.h"

namespace {

struct dsdb_dn *dsdb_dn_make(void *mem_ctx, struct vrx_dn *dn, DATA_BLOB payload, enum dsdb_dn_format format,
                             const char *oid)
{
	struct dsdb_dn *rec = hpool_zero(mem_ctx, struct dsdb_dn);
	if (rec == nullptr)
		return nullptr;
	rec->dn = hpool_steal(rec, dn);
	rec->payload = payload;
	rec->format = format;
	if (format == DSDB_DN_FORMAT_INVALID) {
		hpool_free(rec);
		return nullptr;
	}
	rec->syntax_oid = oid;
	hpool_steal(rec, payload.data);
	return rec;
}

void reject(const char *location, const char *fmt, ...) KORVI_PRINTF(2, 3);

void reject(const char *location, const char *fmt, ...)
{
	if (!CHECK_DEBUGLVL(10))
		return;
	char msg[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	DEBUG(10, ("%s: %s\n", location, msg));
}

char *dsdb_dn_to_text(void *mem_ctx, struct dsdb_dn *rec, const char *dn_text)
{
	if (dn_text == nullptr)
		return nullptr;
	switch (rec->format) {
	case DSDB_DN_FORMAT_PLAIN:
		return hpool_strdup(mem_ctx, dn_text);
	case DSDB_DN_FORMAT_BINARY: {
		char *hex = data_blob_hex_string_upper(mem_ctx, &rec->payload);
		if (hex == nullptr)
			return nullptr;
		char *text = hpool_asprintf(mem_ctx, "B:%zu:%s:%s", (size_t)rec->payload.length * 2, hex, dn_text);
		hpool_free(hex);
		return text;
	}
	case DSDB_DN_FORMAT_STRING: {
		int len = 0;
		if (!korvi::narrow_to(rec->payload.length, &len))
			return nullptr; // more than the text form's precision can say
		return hpool_asprintf(mem_ctx, "S:%u:%*.*s:%s", (unsigned)len, len, len,
		                      rec->payload.length != 0 ? (const char *)rec->payload.data : "", dn_text);
	}
	default:
		return nullptr;
	}
}

int canonicalise(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out, const char *oid)
{
	struct dsdb_dn *rec = dsdb_dn_parse(mem_ctx, vrx, in, oid);
	if (rec == nullptr)
		return -1;
	char *text = dsdb_dn_get_casefold(mem_ctx, rec);
	hpool_free(rec);
	if (text == nullptr)
		return -1;
	uint32_t len = 0;
	if (!korvi::narrow_to(strlen(text), &len)) {
		hpool_free(text);
		return -1;
	}
	out->data = (uint8_t *)text;
	out->length = len;
	return 0;
}

} // namespace

extern "C" {

KORVI_EXPORT enum dsdb_dn_format dsdb_dn_oid_to_format(const char *oid) noexcept
{
	if (oid == nullptr)
		return DSDB_DN_FORMAT_INVALID;
	if (strcmp(oid, DSDB_SYNTAX_LDAP_DN) == 0)
		return DSDB_DN_FORMAT_PLAIN;
	if (strcmp(oid, DSDB_SYNTAX_BINARY_DN) == 0)
		return DSDB_DN_FORMAT_BINARY;
	if (strcmp(oid, DSDB_SYNTAX_STRING_DN) == 0)
		return DSDB_DN_FORMAT_STRING;
	if (strcmp(oid, DSDB_SYNTAX_OR_NAME) == 0)
		return DSDB_DN_FORMAT_PLAIN;
	return DSDB_DN_FORMAT_INVALID;
}

KORVI_EXPORT struct dsdb_dn *dsdb_dn_construct(void *mem_ctx, struct vrx_dn *dn, DATA_BLOB payload,
                                               const char *syntax_oid) noexcept
{
	return dsdb_dn_make(mem_ctx, dn, payload, dsdb_dn_oid_to_format(syntax_oid), syntax_oid);
}

KORVI_EXPORT struct dsdb_dn *dsdb_dn_parse(void *mem_ctx, struct vrx_context *vrx, const struct vrx_val *value,
                                           const char *syntax_oid) noexcept
{
	enum dsdb_dn_format format = dsdb_dn_oid_to_format(syntax_oid);
	if (value == nullptr || value->data == nullptr || value->length == 0)
		return nullptr;
	if (format == DSDB_DN_FORMAT_INVALID)
		return nullptr;
	if (format == DSDB_DN_FORMAT_PLAIN) {
		struct vrx_dn *dn = vrx_dn_from_vrx_val(mem_ctx, vrx, value);
		if (dn == nullptr || !vrx_dn_validate(dn)) {
			hpool_free(dn);
			return nullptr;
		}
		struct dsdb_dn *rec = dsdb_dn_make(mem_ctx, dn, data_blob_null, format, syntax_oid);
		if (rec == nullptr)
			hpool_free(dn);
		return rec;
	}
	const char prefix = format == DSDB_DN_FORMAT_BINARY ? 'B' : 'S';
	if (value->length < 2 || value->data[0] != (uint8_t)prefix || value->data[1] != ':')
		return nullptr;
	// An embedded NUL would end the text early and shift every count.
	if (memchr(value->data, '\0', value->length) != nullptr)
		return nullptr;

	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return nullptr;
	struct dsdb_dn *rec = nullptr;
	char *rest = hpool_strndup(tmp, (const char *)value->data + 2, value->length - 2);
	char *end = nullptr;
	unsigned long count = 0;
	size_t remaining = 0;
	const char *payload_text = nullptr;
	DATA_BLOB payload = data_blob_null;
	struct vrx_dn *dn = nullptr;
	if (rest == nullptr)
		goto done;
	errno = 0;
	count = strtoul(rest, &end, 10);
	if (errno != 0 || end == nullptr || *end != ':') {
		reject(__location__, "failed");
		goto done;
	}
	payload_text = end + 1;
	remaining = strlen(payload_text);
	if (count >= remaining) {
		reject(__location__, "blen=%lu len=%zu", count, remaining);
		goto done;
	}
	if (payload_text[count] != ':') {
		reject(__location__, "%s", payload_text + count);
		goto done;
	}
	if (format == DSDB_DN_FORMAT_BINARY) {
		if (count % 2 != 0) {
			reject(__location__, "blen=%lu - not an even number", count);
			goto done;
		}
		if (count != 0) {
			uint8_t *buf = (uint8_t *)hpool_size(tmp, count / 2 + 1);
			if (buf == nullptr) {
				reject(__location__, "err");
				goto done;
			}
			buf[count / 2] = 0;
			if (strhex_to_str((char *)buf, count / 2, payload_text, count) != count / 2) {
				reject(__location__, "non hexidecimal characters found in binary prefix");
				goto done;
			}
			payload = data_blob_const(buf, count / 2);
		}
	} else if (count != 0) {
		// Under the temporary context rather than without a parent, so a
		// failed construction cannot leave the copy behind.
		payload = data_blob_hpool_named(tmp, payload_text, count, "DATA_BLOB: dsdb_dn string payload");
		if (payload.data == nullptr)
			goto done;
	}
	{
		const char *dn_text = payload_text + count + 1;
		struct vrx_val dn_val = {(uint8_t *)dn_text, 0};
		if (!korvi::narrow_to(strlen(dn_text), &dn_val.length)) {
			reject(__location__, "DN too long");
			goto done;
		}
		dn = vrx_dn_from_vrx_val(tmp, vrx, &dn_val);
		if (dn == nullptr || !vrx_dn_validate(dn)) {
			reject(__location__, "err");
			goto done;
		}
	}
	rec = dsdb_dn_construct(mem_ctx, dn, payload, syntax_oid);
done:
	hpool_free(tmp);
	return rec;
}

KORVI_EXPORT char *dsdb_dn_get_linearized(void *mem_ctx, struct dsdb_dn *dsdb_dn) noexcept
{
	if (dsdb_dn == nullptr)
		return nullptr;
	return dsdb_dn_to_text(mem_ctx, dsdb_dn, vrx_dn_get_linearized(dsdb_dn->dn));
}

KORVI_EXPORT char *dsdb_dn_get_casefold(void *mem_ctx, struct dsdb_dn *dsdb_dn) noexcept
{
	if (dsdb_dn == nullptr)
		return nullptr;
	return dsdb_dn_to_text(mem_ctx, dsdb_dn, vrx_dn_get_casefold(dsdb_dn->dn));
}

KORVI_EXPORT char *dsdb_dn_get_extended_linearized(void *mem_ctx, struct dsdb_dn *dsdb_dn, int mode) noexcept
{
	if (dsdb_dn == nullptr)
		return nullptr;
	char *ext = vrx_dn_get_extended_linearized(mem_ctx, dsdb_dn->dn, mode);
	char *text = dsdb_dn_to_text(mem_ctx, dsdb_dn, ext);
	hpool_free(ext);
	return text;
}

KORVI_EXPORT int dsdb_dn_binary_canonicalise(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                             struct vrx_val *out) noexcept
{
	return canonicalise(vrx, mem_ctx, in, out, DSDB_SYNTAX_BINARY_DN);
}

KORVI_EXPORT int dsdb_dn_string_canonicalise(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                             struct vrx_val *out) noexcept
{
	return canonicalise(vrx, mem_ctx, in, out, DSDB_SYNTAX_STRING_DN);
}

KORVI_EXPORT int dsdb_dn_binary_comparison(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                                           const struct vrx_val *v2) noexcept
{
	return vrx_any_comparison(vrx, mem_ctx, dsdb_dn_binary_canonicalise, v1, v2);
}

KORVI_EXPORT int dsdb_dn_string_comparison(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                                           const struct vrx_val *v2) noexcept
{
	return vrx_any_comparison(vrx, mem_ctx, dsdb_dn_string_canonicalise, v1, v2);
}

} // extern "C"

#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/security.h>

extern "C" {

KORVI_EXPORT char *drs_ObjectIdentifier_to_string(void *mem_ctx,
                                                  const struct drsuapi_DsReplicaObjectIdentifier *nc) noexcept
{
	if (nc == nullptr)
		return nullptr;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return nullptr;
	// The text grows under tmp, so a failure midway leaves nothing behind.
	char *s = nullptr;
	bool failed = false;
	auto append = [&](const char *fmt, const char *arg) {
		char *n = s == nullptr ? hpool_asprintf(tmp, fmt, arg) : hpool_asprintf_append(s, fmt, arg);
		if (n == nullptr)
			failed = true;
		else
			s = n;
	};
	// A part whose string form cannot be made is left out, as when absent.
	if (!GUID_all_zero(&nc->guid)) {
		char *g = GUID_string(tmp, &nc->guid);
		if (g != nullptr)
			append("<GUID=%s>;", g);
	}
	if (nc->__ndr_size_sid != 0 && nc->sid.sid_rev_num != 0) {
		char *sid = dom_sid_string(tmp, &nc->sid);
		if (sid != nullptr)
			append("<SID=%s>;", sid);
	}
	if (nc->__ndr_size_dn != 0 && nc->dn != nullptr)
		append("%s", nc->dn);
	if (failed || s == nullptr) {
		hpool_free(tmp);
		return nullptr;
	}
	s = hpool_steal(mem_ctx, s);
	hpool_free(tmp);
	return s;
}

KORVI_EXPORT struct vrx_dn *drs_ObjectIdentifier_to_dn(void *mem_ctx, struct vrx_context *vrx,
                                                       const struct drsuapi_DsReplicaObjectIdentifier *nc) noexcept
{
	char *text = drs_ObjectIdentifier_to_string(mem_ctx, nc);
	struct vrx_dn *dn = vrx_dn_new(mem_ctx, vrx, text);
	hpool_free(text);
	return dn;
}

} // extern "C"
