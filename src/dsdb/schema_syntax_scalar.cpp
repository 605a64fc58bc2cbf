// Converters and validators of the scalar and string syntaxes: truth values,
// integers, times, byte strings, Unicode strings and presentation addresses,
// and the stand-in for the one syntax whose values the system does not read.

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <korvi/charset.h>
#include <korvi/dsdb_syntax.h>
#include <korvi/hpool.h>
#include <korvi/util_time.h>

#include "crypto/bytes.h"
#include "dsdb/schema_syntax_internal.h"
#include "os/narrow.h"
#include "os/wrap.h"

using korvi::crypto::load_le32;
using korvi::crypto::load_le64;
using korvi::crypto::store_le32;
using korvi::crypto::store_le64;
using korvi::dsdb::syntax::each_to_drs;
using korvi::dsdb::syntax::each_to_stored;

KORVI_EXPORT WERROR dsdb_syntax_not_implemented_drsuapi_to_vrx(const struct dsdb_syntax_ctx *,
                                                               const struct dsdb_attribute *attr,
                                                               const struct drsuapi_DsReplicaAttribute *in,
                                                               void *mem_ctx, struct vrx_message_element *out) noexcept
{
	const char *name = attr->syntax != nullptr ? attr->syntax->name : "(no syntax)";
	return each_to_stored(attr, in, mem_ctx, out, [out, name](const DATA_BLOB *blob, struct vrx_val *v) {
		if (blob == nullptr)
			return WERR_GEN_FAILURE;
		char *str = hpool_asprintf(out->values, "%s: not implemented", name);
		if (str == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		const size_t len = strlen(str);
		KORVI_BOUND(len <= UINT32_MAX); // a syntax name of the fixed table and a short text
		*v = {(uint8_t *)str, (uint32_t)len};
		return WERR_OK;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_not_implemented_vrx_to_drsuapi(const struct dsdb_syntax_ctx *,
                                                               const struct dsdb_attribute *,
                                                               const struct vrx_message_element *, void *,
                                                               struct drsuapi_DsReplicaAttribute *) noexcept
{
	return WERR_GEN_FAILURE;
}

KORVI_EXPORT WERROR dsdb_syntax_not_implemented_validate_vrx(const struct dsdb_syntax_ctx *,
                                                             const struct dsdb_attribute *,
                                                             const struct vrx_message_element *) noexcept
{
	return WERR_GEN_FAILURE;
}

namespace {

constexpr const char *no_time_text = "16010101000000.0Z";
constexpr uint64_t nttime_per_second = 10000000;

// Values reach the parsers without a promise of a terminator: each parser
// reads a bounded, terminated copy.
struct scratch_text {
	explicit scratch_text(const void *ctx, const struct vrx_val &v)
	    : str(hpool_strndup(ctx, v.data != nullptr ? (const char *)v.data : "", v.length))
	{}
	~scratch_text() { hpool_free(str); }
	scratch_text(const scratch_text &) = delete;
	scratch_text &operator=(const scratch_text &) = delete;
	char *str;
};

// A copy of the bytes with a terminator behind the counted length, so the
// stored value can be read as text as well.
bool copy_value(void *ctx, const uint8_t *data, size_t length, struct vrx_val *out)
{
	uint32_t stored_len = 0;
	if (!korvi::narrow_to(length, &stored_len))
		return false;
	auto *p = (uint8_t *)hpool_named_const(ctx, (size_t)stored_len + 1, "uint8_t");
	if (p == nullptr)
		return false;
	if (length != 0)
		memcpy(p, data, length);
	p[length] = 0;
	*out = {p, stored_len};
	return true;
}

bool set_text(void *ctx, const char *text, struct vrx_val *out)
{
	return copy_value(ctx, (const uint8_t *)text, strlen(text), out);
}

bool new_record(void *ctx, size_t length, DATA_BLOB *out)
{
	*out = data_blob_hpool(ctx, nullptr, length);
	return out->data != nullptr;
}

// The "unix" text of a value as UTF-16LE under ctx; an empty text gives no
// bytes (the converter would count its terminator).
bool to_utf16(void *ctx, const struct vrx_val &v, DATA_BLOB *out)
{
	if (v.length == 0) {
		*out = data_blob_null;
		return true;
	}
	void *dst = nullptr;
	size_t n = 0;
	if (!convert_string_hpool(ctx, CHARSET_UNIX, CHARSET_UTF16LE, v.data, v.length, &dst, &n))
		return false;
	*out = {(uint8_t *)dst, n};
	return true;
}

bool from_utf16(void *ctx, const uint8_t *data, size_t length, struct vrx_val *out)
{
	if (length == 0)
		return set_text(ctx, "", out);
	void *dst = nullptr;
	size_t n = 0;
	if (!convert_string_hpool(ctx, CHARSET_UTF16LE, CHARSET_UNIX, data, length, &dst, &n))
		return false;
	uint32_t stored_len = 0;
	if (!korvi::narrow_to(n, &stored_len)) {
		hpool_free(dst);
		return false;
	}
	*out = {(uint8_t *)dst, stored_len};
	return true;
}

// The families of this file refuse a value without a blob before their
// step sees it.
template <typename Step>
WERROR blobs_to_stored(const struct dsdb_attribute *attr, const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                       struct vrx_message_element *out, Step step)
{
	return each_to_stored(attr, in, mem_ctx, out, [&step](const DATA_BLOB *blob, struct vrx_val *v) {
		return blob != nullptr ? step(*blob, v) : WERR_GEN_FAILURE;
	});
}

template <typename Check>
WERROR each_valid(const struct dsdb_attribute *attr, const struct vrx_message_element *in, Check check)
{
	if (attr->attributeID_id == DRSUAPI_ATTID_INVALID)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	for (uint32_t i = 0; i < in->num_values; i++) {
		WERROR werr = check(in->values[i]);
		if (!W_ERROR_IS_OK(werr))
			return werr;
	}
	return WERR_OK;
}

constexpr WERROR invalid = WERR_DS_INVALID_ATTRIBUTE_SYNTAX;

// "TRUE" and "FALSE" compared over the value's own length, as the stored
// form has always been matched: a longer value with a terminator inside
// still matches.
bool is_true(const struct vrx_val &v)
{
	return v.length >= 4 && strncmp("TRUE", (const char *)v.data, v.length) == 0;
}

bool is_false(const struct vrx_val &v)
{
	return v.length >= 5 && strncmp("FALSE", (const char *)v.data, v.length) == 0;
}

// The number in a zeroed buffer one byte longer than the longest text the
// syntax allows; false when it does not parse to the end or overflows.
template <size_t Max>
bool parse_decimal(const struct vrx_val &v, int64_t lo, int64_t hi, int64_t *out)
{
	if (v.length > Max)
		return false;
	char buf[Max + 1] = {};
	if (v.length != 0)
		memcpy(buf, v.data, v.length);
	char *end = nullptr;
	errno = 0;
	long long n = strtoll(buf, &end, 10);
	if (errno != 0 || end != buf + v.length || n < lo || n > hi)
		return false;
	*out = n;
	return true;
}

uint64_t seconds_since_1601(time_t t)
{
	NTTIME nt = 0;
	unix_to_nt_time(&nt, t);
	return nt / nttime_per_second;
}

WERROR time_to_stored(void *ctx, const DATA_BLOB &blob, bool utc, struct vrx_val *out)
{
	if (blob.length != 8)
		return WERR_GEN_FAILURE;
	uint64_t seconds = load_le64(blob.data);
	if (seconds == 0)
		return set_text(ctx, no_time_text, out) ? WERR_OK : WERR_NOT_ENOUGH_MEMORY;
	// a count of seconds past what NTTIME holds turns over, as the
	// attribute's other readers take it
	time_t t = nt_time_to_unix(korvi::wrap_mul<uint64_t>(seconds, nttime_per_second));
	char *s = utc ? vrx_timestring_utc(ctx, t) : vrx_timestring(ctx, t);
	if (s == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	const size_t len = strlen(s);
	KORVI_BOUND(len <= UINT32_MAX); // a time string, a few dozen characters
	*out = {(uint8_t *)s, (uint32_t)len};
	return WERR_OK;
}

bool below(const uint32_t *lower, int64_t v, bool as_int32)
{
	return lower != nullptr && v < (as_int32 ? (int64_t)(int32_t)*lower : (int64_t)*lower);
}

bool above(const uint32_t *upper, int64_t v, bool as_int32)
{
	return upper != nullptr && v > (as_int32 ? (int64_t)(int32_t)*upper : (int64_t)*upper);
}

} // namespace

// ---- bool ----

KORVI_EXPORT WERROR dsdb_syntax_bool_drsuapi_to_vrx(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *attr,
                                                    const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                    struct vrx_message_element *out) noexcept
{
	return blobs_to_stored(attr, in, mem_ctx, out, [out](const DATA_BLOB &blob, struct vrx_val *v) {
		if (blob.length != 4)
			return WERR_GEN_FAILURE;
		return set_text(out->values, load_le32(blob.data) != 0 ? "TRUE" : "FALSE", v) ? WERR_OK
		                                                                              : WERR_NOT_ENOUGH_MEMORY;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_bool_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                    const struct dsdb_attribute *attr,
                                                    const struct vrx_message_element *in, void *mem_ctx,
                                                    struct drsuapi_DsReplicaAttribute *out) noexcept
{
	return each_to_drs(ctx, attr, in, mem_ctx, out, [](void *records, const struct vrx_val &v, DATA_BLOB *rec) {
		if (!new_record(records, 4, rec))
			return WERR_NOT_ENOUGH_MEMORY;
		if (is_true(v))
			store_le32(rec->data, 1);
		else if (is_false(v))
			store_le32(rec->data, 0);
		else
			return WERR_GEN_FAILURE;
		return WERR_OK;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_bool_validate_vrx(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *attr,
                                                  const struct vrx_message_element *in) noexcept
{
	return each_valid(attr, in, [](const struct vrx_val &v) {
		return v.length != 0 && (is_true(v) || is_false(v)) ? WERR_OK : invalid;
	});
}

// ---- int32 and int64 ----

namespace {

// Int is the replicated width; the stored text is its signed decimal.
template <typename Int>
WERROR int_to_stored(const struct dsdb_attribute *attr, const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                     struct vrx_message_element *out)
{
	return blobs_to_stored(attr, in, mem_ctx, out, [out](const DATA_BLOB &blob, struct vrx_val *v) {
		if (blob.length != sizeof(Int))
			return WERR_GEN_FAILURE;
		int64_t n = sizeof(Int) == 4 ? (int64_t)(int32_t)load_le32(blob.data) : (int64_t)load_le64(blob.data);
		char buf[24];
		snprintf(buf, sizeof(buf), "%lld", (long long)n);
		return set_text(out->values, buf, v) ? WERR_OK : WERR_NOT_ENOUGH_MEMORY;
	});
}

// What is not a number is 0, and a wider number keeps its low bits; the
// 32-bit syntax reads "0x" hex and leading-zero octal as well.
template <typename Int>
WERROR int_to_drs(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                  const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out)
{
	return each_to_drs(ctx, attr, in, mem_ctx, out, [](void *records, const struct vrx_val &v, DATA_BLOB *rec) {
		scratch_text t(records, v);
		if (t.str == nullptr || !new_record(records, sizeof(Int), rec))
			return WERR_NOT_ENOUGH_MEMORY;
		long long n = strtoll(t.str, nullptr, sizeof(Int) == 4 ? 0 : 10);
		if (sizeof(Int) == 4)
			store_le32(rec->data, korvi::low_bits<uint32_t>(n)); // a 32-bit value stores its low word, signed or not
		else
			store_le64(rec->data, (uint64_t)n);
		return WERR_OK;
	});
}

// Max is the longest text the syntax allows. The 32-bit syntax reads its
// bounds as signed numbers; the 64-bit one widens them unsigned, so a
// negative value fails any lower bound.
template <typename Int, size_t Max>
WERROR int_validate(const struct dsdb_attribute *attr, const struct vrx_message_element *in)
{
	constexpr bool narrow = sizeof(Int) == 4;
	return each_valid(attr, in, [attr](const struct vrx_val &v) {
		int64_t n = 0;
		if (!parse_decimal<Max>(v, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), &n))
			return invalid;
		if (below(attr->rangeLower, n, narrow) || above(attr->rangeUpper, n, narrow))
			return invalid;
		return WERR_OK;
	});
}

} // namespace

KORVI_EXPORT WERROR dsdb_syntax_int32_drsuapi_to_vrx(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *attr,
                                                     const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                     struct vrx_message_element *out) noexcept
{
	return int_to_stored<int32_t>(attr, in, mem_ctx, out);
}

KORVI_EXPORT WERROR dsdb_syntax_int32_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                     const struct dsdb_attribute *attr,
                                                     const struct vrx_message_element *in, void *mem_ctx,
                                                     struct drsuapi_DsReplicaAttribute *out) noexcept
{
	return int_to_drs<int32_t>(ctx, attr, in, mem_ctx, out);
}

KORVI_EXPORT WERROR dsdb_syntax_int32_validate_vrx(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *attr,
                                                   const struct vrx_message_element *in) noexcept
{
	return int_validate<int32_t, 11>(attr, in);
}

KORVI_EXPORT WERROR dsdb_syntax_int64_drsuapi_to_vrx(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *attr,
                                                     const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                     struct vrx_message_element *out) noexcept
{
	return int_to_stored<int64_t>(attr, in, mem_ctx, out);
}

KORVI_EXPORT WERROR dsdb_syntax_int64_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                     const struct dsdb_attribute *attr,
                                                     const struct vrx_message_element *in, void *mem_ctx,
                                                     struct drsuapi_DsReplicaAttribute *out) noexcept
{
	return int_to_drs<int64_t>(ctx, attr, in, mem_ctx, out);
}

KORVI_EXPORT WERROR dsdb_syntax_int64_validate_vrx(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *attr,
                                                   const struct vrx_message_element *in) noexcept
{
	return int_validate<int64_t, 20>(attr, in);
}

// ---- utc_time and gentime ----

namespace {

WERROR times_to_stored(const struct dsdb_attribute *attr, const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                       struct vrx_message_element *out, bool utc)
{
	return blobs_to_stored(attr, in, mem_ctx, out, [out, utc](const DATA_BLOB &blob, struct vrx_val *v) {
		return time_to_stored(out->values, blob, utc, v);
	});
}

// A two-digit-year text that cannot be read is time 0, which is no time; a
// generalized time text that cannot be read is refused.
WERROR times_to_drs(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                    const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out,
                    bool utc)
{
	return each_to_drs(ctx, attr, in, mem_ctx, out, [utc](void *records, const struct vrx_val &v, DATA_BLOB *rec) {
		if (!new_record(records, 8, rec))
			return WERR_NOT_ENOUGH_MEMORY;
		time_t t = 0;
		if (vrx_val_string_cmp(&v, no_time_text) == 0) {
			store_le64(rec->data, 0);
			return WERR_OK;
		}
		if (utc) {
			scratch_text text(records, v);
			if (text.str == nullptr)
				return WERR_NOT_ENOUGH_MEMORY;
			t = vrx_string_utc_to_time(text.str);
		} else if (vrx_val_to_time(&v, &t) != VRX_SUCCESS) {
			return invalid;
		}
		store_le64(rec->data, seconds_since_1601(t));
		return WERR_OK;
	});
}

} // namespace

KORVI_EXPORT WERROR dsdb_syntax_utc_time_drsuapi_to_vrx(const struct dsdb_syntax_ctx *,
                                                        const struct dsdb_attribute *attr,
                                                        const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                        struct vrx_message_element *out) noexcept
{
	return times_to_stored(attr, in, mem_ctx, out, true);
}

KORVI_EXPORT WERROR dsdb_syntax_utc_time_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                        const struct dsdb_attribute *attr,
                                                        const struct vrx_message_element *in, void *mem_ctx,
                                                        struct drsuapi_DsReplicaAttribute *out) noexcept
{
	return times_to_drs(ctx, attr, in, mem_ctx, out, true);
}

KORVI_EXPORT WERROR dsdb_syntax_utc_time_validate_vrx(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *attr,
                                                      const struct vrx_message_element *in) noexcept
{
	return each_valid(attr, in, [attr](const struct vrx_val &v) {
		if (v.length > 13)
			return invalid;
		char buf[14] = {};
		if (v.length != 0)
			memcpy(buf, v.data, v.length);
		time_t t = vrx_string_utc_to_time(buf);
		if (t == 0)
			return invalid;
		const int32_t t32 = korvi::low_bits<int32_t>(t); // compared as the 32-bit bounds are
		if (below(attr->rangeLower, t32, true) || above(attr->rangeUpper, t32, true))
			return invalid;
		return WERR_OK;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_gentime_drsuapi_to_vrx(const struct dsdb_syntax_ctx *,
                                                       const struct dsdb_attribute *attr,
                                                       const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                       struct vrx_message_element *out) noexcept
{
	return times_to_stored(attr, in, mem_ctx, out, false);
}

KORVI_EXPORT WERROR dsdb_syntax_gentime_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                       const struct dsdb_attribute *attr,
                                                       const struct vrx_message_element *in, void *mem_ctx,
                                                       struct drsuapi_DsReplicaAttribute *out) noexcept
{
	return times_to_drs(ctx, attr, in, mem_ctx, out, false);
}

KORVI_EXPORT WERROR dsdb_syntax_gentime_validate_vrx(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *attr,
                                                     const struct vrx_message_element *in) noexcept
{
	return each_valid(attr, in, [attr](const struct vrx_val &v) {
		time_t t = 0;
		if (vrx_val_to_time(&v, &t) != VRX_SUCCESS)
			return invalid;
		if (below(attr->rangeLower, t, true) || above(attr->rangeUpper, t, true))
			return invalid;
		return WERR_OK;
	});
}

// ---- blob ----

KORVI_EXPORT WERROR dsdb_syntax_blob_drsuapi_to_vrx(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *attr,
                                                    const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                    struct vrx_message_element *out) noexcept
{
	return blobs_to_stored(attr, in, mem_ctx, out, [out](const DATA_BLOB &blob, struct vrx_val *v) {
		if (blob.length == 0)
			return WERR_GEN_FAILURE;
		return copy_value(out->values, blob.data, blob.length, v) ? WERR_OK : WERR_NOT_ENOUGH_MEMORY;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_blob_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                    const struct dsdb_attribute *attr,
                                                    const struct vrx_message_element *in, void *mem_ctx,
                                                    struct drsuapi_DsReplicaAttribute *out) noexcept
{
	return each_to_drs(ctx, attr, in, mem_ctx, out, [](void *records, const struct vrx_val &v, DATA_BLOB *rec) {
		if (v.length == 0) {
			*rec = data_blob_null;
			return WERR_OK;
		}
		*rec = data_blob_hpool(records, v.data, v.length);
		return rec->data != nullptr ? WERR_OK : WERR_NOT_ENOUGH_MEMORY;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_blob_validate_one_val(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *attr,
                                                      const struct vrx_val *val) noexcept
{
	if (attr->attributeID_id == DRSUAPI_ATTID_INVALID)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	if (below(attr->rangeLower, val->length, false) || above(attr->rangeUpper, val->length, false))
		return invalid;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_syntax_blob_validate_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                  const struct vrx_message_element *in) noexcept
{
	return each_valid(attr, in, [ctx, attr](const struct vrx_val &v) {
		return v.length == 0 ? invalid : dsdb_syntax_blob_validate_one_val(ctx, attr, &v);
	});
}

// ---- unicode ----

KORVI_EXPORT WERROR dsdb_syntax_unicode_drsuapi_to_vrx(const struct dsdb_syntax_ctx *,
                                                       const struct dsdb_attribute *attr,
                                                       const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                       struct vrx_message_element *out) noexcept
{
	return blobs_to_stored(attr, in, mem_ctx, out, [out](const DATA_BLOB &blob, struct vrx_val *v) {
		if (blob.length == 0)
			return WERR_GEN_FAILURE;
		return from_utf16(out->values, blob.data, blob.length, v) ? WERR_OK : WERR_GEN_FAILURE;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_unicode_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                       const struct dsdb_attribute *attr,
                                                       const struct vrx_message_element *in, void *mem_ctx,
                                                       struct drsuapi_DsReplicaAttribute *out) noexcept
{
	return each_to_drs(ctx, attr, in, mem_ctx, out, [](void *records, const struct vrx_val &v, DATA_BLOB *rec) {
		return to_utf16(records, v, rec) ? WERR_OK : WERR_GEN_FAILURE;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_unicode_validate_one_val(const struct dsdb_syntax_ctx *ctx,
                                                         const struct dsdb_attribute *attr,
                                                         const struct vrx_val *val) noexcept
{
	if (attr->attributeID_id == DRSUAPI_ATTID_INVALID)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	DATA_BLOB utf16 = data_blob_null;
	if (!to_utf16(ctx->vrx, *val, &utf16))
		return invalid;
	size_t units = utf16.length / 2;
	data_blob_free(&utf16);
	if (below(attr->rangeLower, (int64_t)units, false) || above(attr->rangeUpper, (int64_t)units, false))
		return invalid;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_syntax_unicode_validate_vrx(const struct dsdb_syntax_ctx *ctx,
                                                     const struct dsdb_attribute *attr,
                                                     const struct vrx_message_element *in) noexcept
{
	return each_valid(attr, in, [ctx, attr](const struct vrx_val &v) {
		return v.length == 0 ? invalid : dsdb_syntax_unicode_validate_one_val(ctx, attr, &v);
	});
}

// ---- presentation_address ----

// Layout of a replicated value:
//   uint32 LE  total length, these 4 bytes included
//   UTF-16LE   the address text, no terminator

KORVI_EXPORT WERROR dsdb_syntax_presentation_address_drsuapi_to_vrx(const struct dsdb_syntax_ctx *,
                                                                    const struct dsdb_attribute *attr,
                                                                    const struct drsuapi_DsReplicaAttribute *in,
                                                                    void *mem_ctx,
                                                                    struct vrx_message_element *out) noexcept
{
	return blobs_to_stored(attr, in, mem_ctx, out, [out](const DATA_BLOB &blob, struct vrx_val *v) {
		if (blob.length < 4 || load_le32(blob.data) != blob.length)
			return WERR_GEN_FAILURE;
		if (!from_utf16(out->values, blob.data + 4, blob.length - 4, v))
			return WERR_GEN_FAILURE;
		v->length = (uint32_t)strnlen((const char *)v->data, v->length);
		return WERR_OK;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_presentation_address_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                                    const struct dsdb_attribute *attr,
                                                                    const struct vrx_message_element *in, void *mem_ctx,
                                                                    struct drsuapi_DsReplicaAttribute *out) noexcept
{
	return each_to_drs(ctx, attr, in, mem_ctx, out, [](void *records, const struct vrx_val &v, DATA_BLOB *rec) {
		DATA_BLOB utf16 = data_blob_null;
		if (!to_utf16(records, v, &utf16))
			return WERR_GEN_FAILURE;
		// The record's own length field is 32 bits: a longer text is refused.
		uint32_t rec_len = 0;
		if (!korvi::narrow_to(utf16.length + 4, &rec_len)) {
			data_blob_free(&utf16);
			return WERR_INVALID_PARAMETER;
		}
		bool ok = new_record(records, rec_len, rec);
		if (ok) {
			store_le32(rec->data, rec_len);
			if (utf16.length != 0)
				memcpy(rec->data + 4, utf16.data, utf16.length);
		}
		data_blob_free(&utf16);
		return ok ? WERR_OK : WERR_NOT_ENOUGH_MEMORY;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_presentation_address_validate_vrx(const struct dsdb_syntax_ctx *ctx,
                                                                  const struct dsdb_attribute *attr,
                                                                  const struct vrx_message_element *in) noexcept
{
	return dsdb_syntax_unicode_validate_vrx(ctx, attr, in);
}
