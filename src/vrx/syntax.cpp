// The attribute table of a context and the standard syntaxes: how values
// are brought to canonical form and ordered. Also the extended-component
// syntaxes the DN code asks for.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include <korvi/hpool.h>

#include "vrx/fold.h"
#include "vrx/vrx_private.h"
#include "os/narrow.h"
#include "os/wrap.h"

using namespace korvi::vrx;

namespace {

int canon_integer(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out);
int cmp_integer(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1, const struct vrx_val *v2);
int canon_dn(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out);
int cmp_dn(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1, const struct vrx_val *v2);
int canon_utc(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out);
int canon_gentime(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out);
int cmp_time(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1, const struct vrx_val *v2);
int canon_bool(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out);
int cmp_bool(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1, const struct vrx_val *v2);

const struct vrx_schema_syntax standard_syntaxes[] = {
        {VRX_SYNTAX_INTEGER, vrx_handler_copy, vrx_handler_copy, canon_integer, cmp_integer, nullptr},
        {VRX_SYNTAX_OCTET_STRING, vrx_handler_copy, vrx_handler_copy, vrx_handler_copy, vrx_comparison_binary, nullptr},
        {VRX_SYNTAX_DIRECTORY_STRING, vrx_handler_copy, vrx_handler_copy, vrx_handler_fold, vrx_comparison_fold,
         nullptr},
        {VRX_SYNTAX_DN, vrx_handler_copy, vrx_handler_copy, canon_dn, cmp_dn, nullptr},
        {VRX_SYNTAX_OBJECTCLASS, vrx_handler_copy, vrx_handler_copy, vrx_handler_fold, vrx_comparison_fold, nullptr},
        {VRX_SYNTAX_UTC_TIME, vrx_handler_copy, vrx_handler_copy, canon_utc, cmp_time, nullptr},
        {VRX_SYNTAX_GENERALIZED_TIME, vrx_handler_copy, vrx_handler_copy, canon_gentime, cmp_time, nullptr},
        {VRX_SYNTAX_BOOLEAN, vrx_handler_copy, vrx_handler_copy, canon_bool, cmp_bool, nullptr},
};

const struct vrx_schema_syntax default_syntax = {VRX_SYNTAX_OCTET_STRING, vrx_handler_copy,      vrx_handler_copy,
                                                 vrx_handler_copy,        vrx_comparison_binary, nullptr};
const struct vrx_schema_attribute default_attribute = {nullptr, 0, &default_syntax};

// Reads a signed 64-bit number; false for an invalid value, *v then holds
// what was read before the failure (0 for a value too long).
bool read_int64(const struct vrx_val *in, int64_t *v)
{
	*v = 0;
	if (in->length >= 64)
		return false;
	char buf[64];
	if (in->length > 0) // an empty value may have no bytes at all
		memcpy(buf, in->data, in->length);
	buf[in->length] = '\0';
	char *end = nullptr;
	errno = 0;
	long long n = strtoll(buf, &end, 0);
	*v = n;
	return errno == 0 && end != buf && *end == '\0';
}

int canon_integer(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	int64_t n;
	if (!read_int64(in, &n))
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	char *s = hpool_asprintf(mem_ctx, "%lld", (long long)n);
	if (s == nullptr)
		return VRX_OOM(vrx);
	out->data = reinterpret_cast<uint8_t *>(s);
	const size_t len = strlen(s);
	KORVI_BOUND(len <= 20);
	out->length = (uint32_t)len;
	return 0;
}

int cmp_integer(struct vrx_context *, void *, const struct vrx_val *v1, const struct vrx_val *v2)
{
	int64_t a, b;
	(void)read_int64(v1, &a);
	(void)read_int64(v2, &b);
	return a == b ? 0 : (a < b ? -1 : 1);
}

int canon_dn(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	void *tmp = hpool_new(mem_ctx);
	struct vrx_dn *dn = tmp != nullptr ? vrx_dn_from_vrx_val(tmp, vrx, in) : nullptr;
	if (dn == nullptr || !vrx_dn_validate(dn)) {
		hpool_free(tmp);
		return VRX_ERR_INVALID_DN_SYNTAX;
	}
	char *s = vrx_dn_alloc_casefold(mem_ctx, dn);
	hpool_free(tmp);
	if (s == nullptr)
		return -1;
	if (!korvi::narrow_to(strlen(s), &out->length))
		return -1;
	out->data = reinterpret_cast<uint8_t *>(s);
	return 0;
}

int cmp_dn(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1, const struct vrx_val *v2)
{
	void *tmp = hpool_new(mem_ctx);
	struct vrx_dn *a = tmp != nullptr ? vrx_dn_from_vrx_val(tmp, vrx, v1) : nullptr;
	struct vrx_dn *b = tmp != nullptr ? vrx_dn_from_vrx_val(tmp, vrx, v2) : nullptr;
	int ret = -1;
	if (a != nullptr && b != nullptr && vrx_dn_validate(a) && vrx_dn_validate(b))
		ret = vrx_dn_compare(a, b);
	hpool_free(tmp);
	return ret;
}

int canon_time(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out, bool utc)
{
	time_t t;
	int ret = vrx_val_to_time(in, &t);
	if (ret != VRX_SUCCESS)
		return ret;
	char *s = utc ? vrx_timestring_utc(mem_ctx, t) : vrx_timestring(mem_ctx, t);
	if (s == nullptr)
		return VRX_OOM(vrx);
	out->data = reinterpret_cast<uint8_t *>(s);
	const size_t len = strlen(s);
	KORVI_BOUND(len <= 64);
	out->length = (uint32_t)len;
	return 0;
}

int canon_utc(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	return canon_time(vrx, mem_ctx, in, out, true);
}

int canon_gentime(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	return canon_time(vrx, mem_ctx, in, out, false);
}

int cmp_time(struct vrx_context *, void *, const struct vrx_val *v1, const struct vrx_val *v2)
{
	time_t a = 0, b = 0;
	if (vrx_val_to_time(v1, &a) != VRX_SUCCESS)
		a = 0;
	if (vrx_val_to_time(v2, &b) != VRX_SUCCESS)
		b = 0;
	return a == b ? 0 : (a > b ? 1 : -1);
}

bool equal_nocase(const struct vrx_val *in, const char *word)
{
	size_t n = strlen(word);
	return in->length >= 4 && in->length == n &&
	       strncasecmp(reinterpret_cast<const char *>(in->data), word, n) == 0;
}

int canon_bool(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	const char *word = equal_nocase(in, "TRUE") ? "TRUE" : equal_nocase(in, "FALSE") ? "FALSE" : nullptr;
	if (word == nullptr)
		return -1;
	char *s = hpool_strdup(mem_ctx, word);
	if (s == nullptr)
		return -1;
	out->data = reinterpret_cast<uint8_t *>(s);
	const size_t len = strlen(s);
	KORVI_BOUND(len <= 5);
	out->length = (uint32_t)len;
	return 0;
}

int cmp_bool(struct vrx_context *, void *, const struct vrx_val *v1, const struct vrx_val *v2)
{
	if (v1->length != v2->length)
		return (v1->length > v2->length) - (v1->length < v2->length);
	if (v1->length == 0)
		return 0;
	return strncasecmp(reinterpret_cast<const char *>(v1->data), reinterpret_cast<const char *>(v2->data),
	                   v1->length);
}

int upper(uint8_t c)
{
	return toupper(c);
}

// The comparison of two folded remainders, from the first byte with the
// high bit set.
int fold_rest(struct vrx_context *vrx, void *mem_ctx, const uint8_t *s1, size_t n1, const uint8_t *s2, size_t n2)
{
	char *f1 = vrx_casefold(vrx, mem_ctx, reinterpret_cast<const char *>(s1), n1);
	char *f2 = vrx_casefold(vrx, mem_ctx, reinterpret_cast<const char *>(s2), n2);
	if (f1 == nullptr || f2 == nullptr) {
		hpool_free(f1);
		hpool_free(f2);
		size_t n = n1 < n2 ? n1 : n2;
		int r = n > 0 ? memcmp(s1, s2, n) : 0;
		if (r != 0)
			return r;
		if (n1 == n2)
			return 0;
		return n1 > n2 ? upper(s1[n]) : -upper(s2[n]);
	}
	const char *a = f1, *b = f2;
	while (*a != '\0' && *b != '\0') {
		if (*a != *b)
			break;
		if (*a == ' ') {
			while (a[0] == a[1])
				a++;
			while (b[0] == b[1])
				b++;
		}
		a++;
		b++;
	}
	if (*a == '\0' || *b == '\0') {
		while (*a == ' ')
			a++;
		while (*b == ' ')
			b++;
	}
	int r = (int)(signed char)*a - (int)(signed char)*b;
	hpool_free(f1);
	hpool_free(f2);
	return r;
}

// Moves vrx->attr_first past a name of the table put in (+1) or taken out
// (-1): the ranges of the bytes after its first folded byte start one
// later or earlier; a context starts with an empty table, all zeros.
void shift_first_bytes(struct vrx_context *vrx, const char *name, int delta)
{
	unsigned f = korvi::vrx::fold_u8(korvi::vrx::fold_table(), (unsigned char)name[0]);
	for (unsigned k = f + 1; k <= 256; k++)
		vrx->attr_first[k] = korvi::wrap_add(vrx->attr_first[k], (uint32_t)delta);
}

const struct vrx_schema_attribute *lookup(struct vrx_context *vrx, const char *name, bool use_override)
{
	if (vrx == nullptr)
		return &default_attribute;
	if (use_override && vrx->attr_override_fn != nullptr) {
		const struct vrx_schema_attribute *a = vrx->attr_override_fn(vrx, vrx->attr_override_private, name);
		if (a != nullptr)
			return a;
	}
	if (name == nullptr)
		return &default_attribute;
	const struct vrx_schema_attribute *def = &default_attribute;
	uint32_t start = 0;
	if (vrx->num_attributes > 0 && strcmp(vrx->attributes[0].name, "*") == 0) {
		def = &vrx->attributes[0];
		start = 1;
	}
	const int32_t *fold = korvi::vrx::fold_table();
	auto f = korvi::vrx::fold_u8(fold, (unsigned char)name[0]);
	uint32_t lo = vrx->attr_first[f], hi = vrx->attr_first[f + 1];
	if (lo < start)
		lo = start;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		int r = korvi::vrx::fold_cmp(fold, name, vrx->attributes[mid].name);
		if (r == 0)
			return &vrx->attributes[mid];
		if (r < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return def;
}

// The DN, message and packing code reach the table through these.
int hook_canonicalise(struct vrx_context *vrx, void *mem_ctx, const char *folded_name, const struct vrx_val *in,
                      struct vrx_val *out)
{
	if (hpool_check_name(vrx, context_type) == nullptr)
		return vrx_handler_copy(nullptr, mem_ctx, in, out);
	const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, folded_name);
	return a->syntax->canonicalise_fn(vrx, mem_ctx, in, out);
}

const struct vrx_dn_extended_syntax *hook_extended_syntax(struct vrx_context *vrx, const char *name)
{
	if (hpool_check_name(vrx, context_type) == nullptr)
		return nullptr;
	return vrx_dn_extended_syntax_by_name(vrx, name);
}

[[maybe_unused]] const bool hooks_installed =
        (korvi::vrx_hooks::canonicalise.install(hook_canonicalise),
         korvi::vrx_hooks::dn_extended_syntax.install(hook_extended_syntax), true);

} // namespace

extern "C" {

const struct vrx_schema_syntax *vrx_standard_syntax_by_name(struct vrx_context *, const char *syntax) noexcept
{
	if (syntax == nullptr)
		return nullptr;
	for (const auto &s : standard_syntaxes)
		if (strcmp(s.name, syntax) == 0)
			return &s;
	return nullptr;
}

int vrx_schema_attribute_add_with_syntax(struct vrx_context *vrx, const char *name, unsigned flags,
                                         const struct vrx_schema_syntax *syntax) noexcept
{
	if (syntax == nullptr || vrx == nullptr || name == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *a =
	        hpool_realloc_array(vrx, vrx->attributes, struct vrx_schema_attribute, (size_t)vrx->num_attributes + 1);
	if (a == nullptr) {
		VRX_OOM(vrx);
		return -1;
	}
	vrx->attributes = a;
	uint32_t i = 0;
	bool replace = false;
	for (; i < vrx->num_attributes; i++) {
		int cmp = strcasecmp(name, a[i].name);
		if (cmp == 0) {
			if ((a[i].flags & VRX_ATTR_FLAG_FIXED) != 0)
				return VRX_SUCCESS;
			replace = true;
			break;
		}
		if (cmp < 0) {
			memmove(&a[i + 1], &a[i], sizeof(a[0]) * (vrx->num_attributes - i));
			break;
		}
	}
	// The name replaced goes only once its successor is made: name may be
	// that very string.
	const char *old = replace && (a[i].flags & VRX_ATTR_FLAG_ALLOCATED) != 0 ? a[i].name : nullptr;
	const char *stored = name;
	if ((flags & VRX_ATTR_FLAG_ALLOCATED) != 0) {
		stored = hpool_strdup(a, name);
		if (stored == nullptr) {
			// Keep the table whole: undo the move; a replaced slot is as it was.
			if (!replace && i < vrx->num_attributes)
				memmove(&a[i], &a[i + 1], sizeof(a[0]) * (vrx->num_attributes - i));
			VRX_OOM(vrx);
			return -1;
		}
	} else if (old == name) {
		// The caller's name is the table's own copy: it stays where it is (a
		// chunk of the table, gone with the context), kept as the pointer
		// the caller gave.
		old = nullptr;
	}
	a[i].name = stored;
	a[i].flags = flags;
	a[i].syntax = syntax;
	hpool_free(const_cast<char *>(old));
	if (!replace) {
		vrx->num_attributes++;
		shift_first_bytes(vrx, name, 1);
	}
	return VRX_SUCCESS;
}

int vrx_schema_attribute_add(struct vrx_context *vrx, const char *name, unsigned flags, const char *syntax) noexcept
{
	return vrx_schema_attribute_add_with_syntax(vrx, name, flags, vrx_standard_syntax_by_name(vrx, syntax));
}

void vrx_schema_attribute_remove(struct vrx_context *vrx, const char *name) noexcept
{
	if (vrx == nullptr || name == nullptr)
		return;
	const struct vrx_schema_attribute *a = lookup(vrx, name, false);
	if (a == &default_attribute || (a->flags & VRX_ATTR_FLAG_FIXED) != 0)
		return;
	// The table's "*" entry answers for absent names; removing one of them
	// must not take the default away.
	if (strcasecmp(a->name, name) != 0)
		return;
	const ptrdiff_t at = a - vrx->attributes;
	// Without the override, lookup gives the default record (left above) or
	// an entry of the table: its search ranges (attr_first, kept by the add
	// and the remove alone) end at num_attributes.
	KORVI_BOUND(at >= 0);
	KORVI_BOUND(at < vrx->num_attributes);
	auto i = (uint32_t)at;
	// name may be that very string: it goes once the table no longer needs it
	char *gone = (a->flags & VRX_ATTR_FLAG_ALLOCATED) != 0 ? const_cast<char *>(a->name) : nullptr;
	size_t after = (size_t)i + 1;
	// i is below num_attributes, just asserted
	KORVI_BOUND(after <= vrx->num_attributes);
	memmove(&vrx->attributes[i], &vrx->attributes[after],
	        sizeof(vrx->attributes[0]) * (vrx->num_attributes - after));
	vrx->num_attributes--;
	shift_first_bytes(vrx, name, -1);
	hpool_free(gone);
}

const struct vrx_schema_attribute *vrx_schema_attribute_by_name(struct vrx_context *vrx, const char *name) noexcept
{
	return lookup(vrx, name, true);
}

void vrx_schema_attribute_set_override_handler(struct vrx_context *vrx, vrx_attribute_handler_override_fn_t override,
                                               void *private_data) noexcept
{
	if (vrx == nullptr)
		return;
	vrx->attr_override_fn = override;
	vrx->attr_override_private = private_data;
}

int vrx_setup_wellknown_attributes(struct vrx_context *vrx) noexcept
{
	static const struct {
		const char *name;
		const char *syntax;
	} wellknown[] = {{"dn", VRX_SYNTAX_DN},
	                 {"distinguishedName", VRX_SYNTAX_DN},
	                 {"cn", VRX_SYNTAX_DIRECTORY_STRING},
	                 {"dc", VRX_SYNTAX_DIRECTORY_STRING},
	                 {"ou", VRX_SYNTAX_DIRECTORY_STRING},
	                 {"objectClass", VRX_SYNTAX_OBJECTCLASS}};
	for (const auto &w : wellknown) {
		int ret = vrx_schema_attribute_add(vrx, w.name, 0, w.syntax);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	return VRX_SUCCESS;
}

int vrx_dn_extended_add_syntax(struct vrx_context *vrx, unsigned, const struct vrx_dn_extended_syntax *syntax) noexcept
{
	if (vrx == nullptr || syntax == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	const struct vrx_dn_extended_syntax copy = *syntax; // syntax may be one of the table's, which moves
	auto *a = hpool_realloc_array(vrx, vrx->dn_extended_syntax, struct vrx_dn_extended_syntax,
	                              (size_t)vrx->num_dn_extended_syntax + 1);
	if (a == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	a[vrx->num_dn_extended_syntax] = copy;
	vrx->dn_extended_syntax = a;
	vrx->num_dn_extended_syntax++;
	return VRX_SUCCESS;
}

const struct vrx_dn_extended_syntax *vrx_dn_extended_syntax_by_name(struct vrx_context *vrx, const char *name) noexcept
{
	if (vrx == nullptr || name == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < vrx->num_dn_extended_syntax; i++)
		if (strcasecmp(vrx->dn_extended_syntax[i].name, name) == 0)
			return &vrx->dn_extended_syntax[i];
	return nullptr;
}

int vrx_handler_copy(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	if (in == nullptr || out == nullptr)
		return -1;
	*out = vrx_val_dup(mem_ctx, in);
	if (in->length > 0 && out->data == nullptr) {
		if (vrx != nullptr)
			VRX_OOM(vrx);
		return -1;
	}
	return 0;
}

int vrx_handler_fold(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	if (in == nullptr || out == nullptr || in->data == nullptr)
		return -1;
	char *s = vrx_casefold(vrx, mem_ctx, reinterpret_cast<const char *>(in->data), in->length);
	if (s == nullptr) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "vrx_handler_fold: unable to casefold string [%.*s]", (int)in->length,
		          reinterpret_cast<const char *>(in->data));
		return -1;
	}
	size_t len = strlen(s);
	while (len > 0 && s[len - 1] == ' ')
		len--;
	s[len] = '\0';
	size_t start = 0;
	while (s[start] == ' ')
		start++;
	size_t w = 0;
	for (size_t r = start; r < len; r++) {
		if (s[r] == ' ' && w > 0 && s[w - 1] == ' ')
			continue;
		s[w++] = s[r];
	}
	s[w] = '\0';
	if (!korvi::narrow_to(w, &out->length))
		return -1;
	out->data = reinterpret_cast<uint8_t *>(s);
	return 0;
}

int vrx_comparison_binary(struct vrx_context *, void *, const struct vrx_val *v1, const struct vrx_val *v2) noexcept
{
	if (v1->length != v2->length)
		return (v1->length > v2->length) - (v1->length < v2->length);
	if (v1->length == 0)
		return 0;
	return memcmp(v1->data, v2->data, v1->length);
}

int vrx_comparison_fold(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                        const struct vrx_val *v2) noexcept
{
	const uint8_t *s1 = v1->data, *s2 = v2->data;
	size_t n1 = v1->length, n2 = v2->length;
	// toupper()'s own table, read once: a call a byte costs more than the
	// compare of the short values this mostly sees.
	const int32_t *up = korvi::vrx::upper_table();
	auto upper = [up](uint8_t c) { return korvi::vrx::upper_byte(up, c); };
	while (n1 > 0 && *s1 == ' ') {
		s1++;
		n1--;
	}
	while (n2 > 0 && *s2 == ' ') {
		s2++;
		n2--;
	}
	while (n1 > 0 && n2 > 0 && *s1 != '\0' && *s2 != '\0') {
		if ((*s1 & 0x80) != 0 || (*s2 & 0x80) != 0)
			return fold_rest(vrx, mem_ctx, s1, n1, s2, n2);
		if (upper(*s1) != upper(*s2))
			break;
		if (*s1 == ' ') {
			while (n1 > 1 && s1[0] == s1[1]) {
				s1++;
				n1--;
			}
			while (n2 > 1 && s2[0] == s2[1]) {
				s2++;
				n2--;
			}
		}
		s1++;
		s2++;
		n1--;
		n2--;
	}
	bool end1 = n1 == 0 || *s1 == '\0';
	bool end2 = n2 == 0 || *s2 == '\0';
	if (!end1 && *s1 == ' ' && end2) {
		while (n1 > 0 && *s1 == ' ') {
			s1++;
			n1--;
		}
	}
	if (!end2 && *s2 == ' ' && end1) {
		while (n2 > 0 && *s2 == ' ') {
			s2++;
			n2--;
		}
	}
	if (n1 == 0 && n2 == 0)
		return 0;
	if (n1 == 0)
		return -upper(*s2);
	if (n2 == 0)
		return upper(*s1);
	const int u1 = upper(*s1), u2 = upper(*s2);
	return (u1 > u2) - (u1 < u2);
}

int vrx_any_comparison(struct vrx_context *vrx, void *mem_ctx, vrx_attr_handler_t canonicalise_fn,
                       const struct vrx_val *v1, const struct vrx_val *v2) noexcept
{
	void *tmp = hpool_new(mem_ctx);
	struct vrx_val c1 = {nullptr, 0}, c2 = {nullptr, 0};
	int r;
	if (tmp != nullptr && canonicalise_fn(vrx, tmp, v1, &c1) == 0 && canonicalise_fn(vrx, tmp, v2, &c2) == 0)
		r = vrx_comparison_binary(vrx, tmp, &c1, &c2);
	else
		r = vrx_comparison_binary(vrx, tmp, v1, v2);
	hpool_free(tmp);
	return r;
}

} // extern "C"
