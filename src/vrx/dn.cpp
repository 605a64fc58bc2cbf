// Distinguished names: creation, the lazy parser, text forms, comparison
// and read access. Editing lives in dn_edit.cpp.
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <korvi/hpool.h>

#include "os/assert.h"
#include "vrx/dn_internal.h"
#include "vrx/fold.h"
#include "vrx/vrx_private.h"
#include "os/narrow.h"

using namespace korvi::vrx;

struct vrx_dn *vrx_dn_from_vrx_val(void *mem_ctx, struct vrx_context *vrx, const struct vrx_val *strdn) noexcept
{
	if (vrx == nullptr || hpool_check_name(vrx, context_type) == nullptr)
		return nullptr;
	if (strdn != nullptr && strdn->data != nullptr && memchr(strdn->data, '\0', strdn->length) != nullptr)
		return nullptr;
	const char *data = strdn != nullptr && strdn->data != nullptr ? (const char *)strdn->data : nullptr;
	size_t len = data != nullptr ? strdn->length : 0;
	// A plain text is kept in the DN's own block, behind the struct: a DN
	// made for one search or one unpacked record costs one block, not two
	// (dn_free_text() leaves that text in place). The empty one (the root
	// a subtree search of everything starts at) too.
	bool inline_text = len == 0 || data[0] != '<';
	auto *dn = (struct vrx_dn *)hpool_named_const(mem_ctx, sizeof(struct vrx_dn) + (inline_text ? len + 1 : 0),
	                                              "struct vrx_dn");
	if (dn == nullptr)
		return nullptr;
	*dn = {};
	dn->context = vrx;
	if (inline_text) {
		dn->is_special = len > 0 && data[0] == '@';
		auto *t = reinterpret_cast<char *>(dn + 1);
		if (len > 0)
			memcpy(t, data, len);
		t[len] = '\0';
		dn->text = t;
	} else {
		dn->extended_text = hpool_strndup(dn, data, len);
		if (dn->extended_text == nullptr)
			goto failed;
		// The plain name is what follows the last ">;".
		const char *last = nullptr;
		for (const char *p = dn->extended_text; (p = strstr(p, ">;")) != nullptr; p += 2)
			last = p;
		dn->text = hpool_strdup(dn, last != nullptr ? last + 2 : "");
	}
	if (dn->text == nullptr)
		goto failed;
	return dn;
failed:
	hpool_free(dn);
	return nullptr;
}

struct vrx_dn *vrx_dn_new(void *mem_ctx, struct vrx_context *vrx, const char *strdn) noexcept
{
	size_t len = strdn != nullptr ? strlen(strdn) : 0;
	if (len > UINT32_MAX)
		return nullptr;
	struct vrx_val v = {(uint8_t *)strdn, (uint32_t)len};
	return vrx_dn_from_vrx_val(mem_ctx, vrx, &v);
}

struct vrx_dn *vrx_dn_new_fmt(void *mem_ctx, struct vrx_context *vrx, const char *fmt, ...) noexcept
{
	if (mem_ctx == nullptr || vrx == nullptr || fmt == nullptr)
		return nullptr;
	va_list ap;
	va_start(ap, fmt);
	char *text = hpool_vasprintf(mem_ctx, fmt, ap);
	va_end(ap);
	if (text == nullptr)
		return nullptr;
	struct vrx_dn *dn = vrx_dn_new(mem_ctx, vrx, text);
	hpool_free(text);
	return dn;
}

namespace korvi::vrx {

void dn_free_text(struct vrx_dn *dn) noexcept
{
	if (dn->text != reinterpret_cast<char *>(dn + 1))
		hpool_free(dn->text);
	dn->plain_len = 0;
}

void dn_drop_folds(struct vrx_dn *dn) noexcept
{
	for (unsigned i = 0; i < dn->component_count; i++) {
		dn_free_string(dn, dn->components[i].folded_name);
		dn_free_string(dn, dn->components[i].folded_value.data);
		dn->components[i].folded_name = nullptr;
		dn->components[i].folded_value = {nullptr, 0};
	}
	dn->casefold_valid = false;
}

void dn_drop_components(struct vrx_dn *dn) noexcept
{
	hpool_free(dn->components);
	dn->components = nullptr;
	dn->component_count = 0;
	dn->casefold_valid = false;
	hpool_free(dn->strings);
	dn->strings = nullptr;
	dn->strings_size = 0;
}

bool dn_owns_string(const struct vrx_dn *dn, const void *p) noexcept
{
	auto at = reinterpret_cast<uintptr_t>(p), start = reinterpret_cast<uintptr_t>(dn->strings);
	return dn->strings != nullptr && at >= start && at - start < dn->strings_size;
}

void dn_free_string(const struct vrx_dn *dn, void *p) noexcept
{
	if (!dn_owns_string(dn, p))
		hpool_free(p);
}

void dn_free_component(struct vrx_dn *dn, struct vrx_dn_component *c) noexcept
{
	dn_free_string(dn, c->name);
	dn_free_string(dn, c->value.data);
	dn_free_string(dn, c->folded_name);
	dn_free_string(dn, c->folded_value.data);
	*c = {};
}

void dn_drop_extended(struct vrx_dn *dn) noexcept
{
	hpool_free(dn->extended_text);
	dn->extended_text = nullptr;
	hpool_free(dn->extended_components);
	dn->extended_components = nullptr;
	dn->extended_count = 0;
}

bool dn_copy_component(void *mem_ctx, struct vrx_dn_component *dst, const struct vrx_dn_component *src) noexcept
{
	*dst = {};
	dst->name = hpool_strdup(mem_ctx, src->name);
	if (dst->name == nullptr)
		return false;
	dst->value = vrx_val_dup(mem_ctx, &src->value);
	if (dst->value.data == nullptr && src->value.data != nullptr)
		goto failed;
	if (src->folded_name != nullptr) {
		dst->folded_name = hpool_strdup(mem_ctx, src->folded_name);
		dst->folded_value = vrx_val_dup(mem_ctx, &src->folded_value);
		if (dst->folded_name == nullptr ||
		    (dst->folded_value.data == nullptr && src->folded_value.data != nullptr))
			goto failed;
	}
	return true;
failed:
	hpool_free(dst->name);
	hpool_free(dst->value.data);
	hpool_free(dst->folded_name);
	hpool_free(dst->folded_value.data);
	*dst = {};
	return false;
}

} // namespace korvi::vrx

namespace {

enum class pstate {
	extended,
	ext_name,
	ext_value,
	attribute,
	value,
	quoted
};

bool is_hex(char c)
{
	return isxdigit((unsigned char)c) != 0;
}

unsigned hex_val(char c)
{
	if (c >= '0' && c <= '9')
		return (unsigned)(c - '0');
	return (unsigned)(tolower((unsigned char)c) - 'a' + 10);
}

// Appends a component to the growing array; the array keeps a spare slot
// so that a parsed DN always has one, even with no components. Its name and
// value stay where the parse wrote them, NUL-terminated in the block that
// becomes the DN's strings.
bool push_component(struct vrx_dn *dn, unsigned &capacity, char *name, char *value, size_t vlen)
{
	if (!korvi::fits<uint32_t>(vlen))
		return false; // no value of a DN is that long
	if (dn->component_count + 1 >= capacity) {
		unsigned nc = 0;
		if (!korvi::narrow_to((size_t)capacity * 2, &nc))
			return false;
		auto *c = hpool_realloc_array(dn, dn->components, struct vrx_dn_component, nc);
		if (c == nullptr)
			return false;
		dn->components = c;
		capacity = nc;
	}
	struct vrx_dn_component *comp = &dn->components[dn->component_count];
	*comp = {};
	comp->name = name;
	comp->value.data = reinterpret_cast<uint8_t *>(value);
	comp->value.data[vlen] = 0;
	comp->value.length = (uint32_t)vlen;
	dn->component_count++;
	return true;
}

enum class ext_result {
	ok,
	invalid,
	failed
};

ext_result push_extended(struct vrx_dn *dn, const char *name, const char *raw, size_t rawlen)
{
	const struct vrx_dn_extended_syntax *syn = extended_syntax(dn->context, name);
	if (syn == nullptr || syn->read_fn == nullptr)
		return ext_result::failed;
	auto *e = hpool_realloc_array(dn, dn->extended_components, struct vrx_dn_ext_component,
	                              (size_t)dn->extended_count + 1);
	if (e == nullptr)
		return ext_result::failed;
	dn->extended_components = e;
	struct vrx_dn_ext_component *ec = &e[dn->extended_count];
	*ec = {};
	struct vrx_val in = {(uint8_t *)raw, 0};
	if (!korvi::narrow_to(rawlen, &in.length))
		return ext_result::invalid;
	if (syn->read_fn(dn->context, e, &in, &ec->value) != 0)
		return ext_result::invalid;
	ec->name = hpool_strdup(e, name);
	if (ec->name == nullptr) {
		hpool_free(ec->value.data);
		return ext_result::failed;
	}
	dn->extended_count++;
	return ext_result::ok;
}

} // namespace

namespace korvi::vrx {

// Splits dn's text (its extended form when it has one) into components
// under dn: names checked as attribute names or OIDs, values unescaped
// (\\, \XX, "quoted"), unescaped trailing spaces dropped; each leading
// <name=value>; part becomes an extended component through its syntax's
// reader. A DN is parsed once: one that has components, and a special DN
// (which gets none), return true at once. An invalid text marks the DN
// invalid for good (false from then on); out of memory returns false with
// nothing kept, and a later call tries again. "+" and "=" in a value are
// refused except in an index DN ("DN=@INDEX:...").
bool dn_parse(struct vrx_dn *dn) noexcept
{
	if (dn == nullptr || dn->is_invalid)
		return false;
	if (dn->components != nullptr)
		return true;
	const char *src = dn->extended_text != nullptr ? dn->extended_text : dn->text;
	if (src == nullptr)
		return false;
	bool is_index = strncmp(src, "DN=@INDEX:", 10) == 0;
	if (dn->is_special)
		return true;
	if (src[0] == '\0') {
		// The root: parsed, with an empty component array.
		dn->components = hpool_zero_array(dn, struct vrx_dn_component, 1);
		dn->component_count = 0;
		return dn->components != nullptr;
	}

	dn_drop_extended_components_only(dn);
	size_t len = strlen(src);
	// Room for each component's name, its folded form and its value, with
	// their NULs: see base below.
	KORVI_BOUND(len < PTRDIFF_MAX);
	size_t room = 2 * (len + 1);
	char *scratch = (char *)hpool_size(dn, room);
	// One component more than there are commas (escaped ones count too)
	// and the spare slot: the array is made once.
	size_t commas = 0;
	for (const char *c = src; (c = strchr(c, ',')) != nullptr; c++)
		commas++;
	unsigned capacity = 0;
	dn->components = korvi::narrow_to(commas + 2, &capacity)
	                         ? hpool_zero_array(dn, struct vrx_dn_component, capacity)
	                         : nullptr;
	if (scratch == nullptr || dn->components == nullptr) {
		hpool_free(scratch);
		hpool_free(dn->components);
		dn->components = nullptr;
		return false;
	}
	dn->component_count = 0;

	pstate st = pstate::extended;
	bool trim = true, escape = false, is_oid = false, name_closed = false;
	// Each component is written behind the one before: its name, the name
	// folded (which folding it later points at instead of a copy of its
	// own), its value and room for the value folded, each with its NUL.
	// The name and value take no more bytes than the component's text and
	// separator, and their folded forms no more than them again: all fit in
	// twice the text's length + 1.
	char *base = scratch;     // where the next component's strings start
	char *d = scratch;        // write position
	char *name = nullptr;     // start of the current name in scratch
	char *value = nullptr;    // start of the current value
	char *trailing = nullptr; // first of a run of unescaped trailing spaces
	char *ext_name = nullptr; // extended name, NUL-terminated in scratch
	bool invalid = false, failed = false;
	ptrdiff_t ext_len = 0; // an extended value's length, as its closing > finds it
	size_t i = 0;

	auto complete = [&]() -> bool {
		if (trailing != nullptr)
			d = trailing;
		// unescaping only shrinks: the value ends inside the scratch copy
		KORVI_ASSERT(value != nullptr && d >= value && d < scratch + room);
		*d = '\0';
		ptrdiff_t vlen = d - value;
		KORVI_BOUND(vlen >= 0);
		if (!push_component(dn, capacity, name, value, (size_t)vlen))
			return false;
		// and the room its folded value takes when it is no longer
		base = d + 1 + (d - value) + 1;
		d = base;
		trailing = nullptr;
		return true;
	};

	for (i = 0; i < len && !invalid && !failed; i++) {
		char c = src[i];
		switch (st) {
		case pstate::extended:
			if (c == '<') {
				st = pstate::ext_name;
				d = base;
				ext_name = d;
				continue;
			}
			st = pstate::attribute;
			trim = true;
			d = base;
			[[fallthrough]];
		case pstate::attribute:
			if (trim) {
				if (c == ' ')
					continue;
				trim = false;
				if (!isascii((unsigned char)c)) {
					invalid = true;
					continue;
				}
				if (isdigit((unsigned char)c))
					is_oid = true;
				else if (isalpha((unsigned char)c))
					is_oid = false;
				else {
					invalid = true;
					continue;
				}
				name_closed = false;
				d = base;
				name = d;
				*d++ = c;
				continue;
			}
			if (c == ' ') {
				name_closed = true;
				continue;
			}
			if (c == '=') {
				*d++ = '\0';
				const int32_t *up = upper_table();
				for (const char *n = name; *n != '\0'; n++)
					*d++ = upper_char(up, (unsigned char)*n);
				*d++ = '\0';
				value = d;
				st = pstate::value;
				trim = true;
				escape = false;
				trailing = nullptr;
				continue;
			}
			if (name_closed || !isascii((unsigned char)c)) {
				invalid = true;
				continue;
			}
			if (is_oid ? !(isdigit((unsigned char)c) || c == '.')
			           : !(isalnum((unsigned char)c) || c == '-')) {
				invalid = true;
				continue;
			}
			*d++ = c;
			continue;
		case pstate::ext_name:
			if (c == '=') {
				*d++ = '\0';
				value = d;
				st = pstate::ext_value;
				continue;
			}
			*d++ = c;
			continue;
		case pstate::ext_value:
			if (c != '>') {
				*d++ = c;
				continue;
			}
			*d = '\0';
			ext_len = d - value;
			KORVI_BOUND(ext_len >= 0); // d writes on from value
			switch (push_extended(dn, ext_name, value, (size_t)ext_len)) {
			case ext_result::ok:
				break;
			case ext_result::invalid:
				invalid = true;
				continue;
			case ext_result::failed:
				failed = true;
				continue;
			}
			d = base;
			if (i + 1 == len) {
				st = pstate::extended;
				continue;
			}
			if (src[i + 1] != ';') {
				invalid = true;
				continue;
			}
			i++;
			st = pstate::extended;
			continue;
		case pstate::quoted:
			if (c == '"' && src[i - 1] != '\\') {
				st = pstate::value;
				continue;
			}
			*d++ = c;
			trailing = nullptr;
			continue;
		case pstate::value:
			if (trim) {
				if (c == ' ')
					continue;
				trim = false;
				if (c == '"') {
					st = pstate::quoted;
					continue;
				}
			}
			if (escape) {
				escape = false;
				if (c == '\\') {
					*d++ = '\\';
				} else if (i + 1 < len && is_hex(c) && is_hex(src[i + 1])) {
					*d++ = (char)(unsigned char)(((hex_val(c) << 4) | hex_val(src[i + 1])) & 0xff);
					i++;
				} else {
					*d++ = c;
				}
				trailing = nullptr;
				continue;
			}
			switch (c) {
			case '\\':
				escape = true;
				continue;
			case ',':
				if (!complete()) {
					failed = true;
					continue;
				}
				st = pstate::attribute;
				trim = true;
				continue;
			case '"':
			case ';':
			case '<':
			case '>':
				invalid = true;
				continue;
			case '+':
			case '=':
				if (!is_index) {
					invalid = true;
					continue;
				}
				break;
			case ' ':
				if (trailing == nullptr)
					trailing = d;
				*d++ = c;
				continue;
			default:
				break;
			}
			*d++ = c;
			trailing = nullptr;
			continue;
		}
	}

	if (!invalid && !failed) {
		switch (st) {
		case pstate::attribute:
		case pstate::quoted:
		case pstate::ext_name:
		case pstate::ext_value:
			invalid = true;
			break;
		case pstate::value:
			if (!complete())
				failed = true;
			break;
		case pstate::extended:
			break;
		}
	}
	if (invalid || failed || dn->component_count == 0) {
		hpool_free(scratch);
	} else {
		dn->strings = scratch;
		dn->strings_size = room;
	}
	if (invalid || failed) {
		dn_drop_components(dn);
		dn_drop_extended_components_only(dn);
		if (invalid)
			dn->is_invalid = true;
		return false;
	}
	return true;
}

void dn_drop_extended_components_only(struct vrx_dn *dn) noexcept
{
	hpool_free(dn->extended_components);
	dn->extended_components = nullptr;
	dn->extended_count = 0;
}

size_t dn_escape_into(char *dst, const uint8_t *src, size_t len) noexcept
{
	static const char hex[] = "0123456789ABCDEF";
	char *d = dst;
	for (size_t i = 0; i < len; i++) {
		uint8_t c = src[i];
		switch (c) {
		case ' ':
			if (i == 0 || i == len - 1)
				*d++ = '\\';
			*d++ = ' ';
			break;
		case '"':
		case '#':
		case '+':
		case ',':
		case '<':
		case '>':
		case '?':
		case '\\':
			*d++ = '\\';
			*d++ = (char)c;
			break;
		case '\0':
		case '\n':
		case '\r':
		case ';':
		case '=':
			*d++ = '\\';
			*d++ = hex[c >> 4];
			*d++ = hex[c & 0xF];
			break;
		default:
			*d++ = (char)c;
		}
	}
	*d = '\0';
	return (size_t)(d - dst);
}

namespace {

// One component's folded forms. A component already folded keeps its forms:
// they are only ever set from its present name and value (a change of
// either drops them), so a scope check may fold just the components it
// compares and leave the rest for later.
bool fold_component(struct vrx_dn *dn, struct vrx_dn_component *c)
{
	if (c->folded_name != nullptr)
		return true;
	// A parsed name has its folded form behind it (see dn_parse).
	c->folded_name =
	        dn_owns_string(dn, c->name) ? c->name + strlen(c->name) + 1 : attr_casefold(dn->components, c->name);
	if (c->folded_name == nullptr ||
	    canonicalise(dn->context, dn->components, c->folded_name, &c->value, &c->folded_value) != 0) {
		dn_drop_folds(dn);
		return false;
	}
	// A folded value no longer than the parsed one moves into the room
	// behind it: the DN's blocks then do not grow with each component.
	if (dn_owns_string(dn, c->value.data) && c->folded_value.data != nullptr &&
	    c->folded_value.length <= c->value.length) {
		uint8_t *slot = c->value.data + c->value.length + 1;
		memcpy(slot, c->folded_value.data, c->folded_value.length);
		slot[c->folded_value.length] = 0;
		hpool_free(c->folded_value.data);
		c->folded_value.data = slot;
	}
	return true;
}

} // namespace

bool dn_fold_components(struct vrx_dn *dn) noexcept
{
	if (dn == nullptr || dn->is_invalid)
		return false;
	if (dn->casefold_valid)
		return true;
	if (dn->components == nullptr && !dn_parse(dn))
		return false;
	for (unsigned i = 0; i < dn->component_count; i++)
		if (!fold_component(dn, &dn->components[i]))
			return false;
	dn->casefold_valid = true;
	return true;
}

bool dn_fold_last_components(struct vrx_dn *dn, unsigned int count) noexcept
{
	if (dn == nullptr || dn->is_invalid)
		return false;
	if (dn->casefold_valid)
		return true;
	if (!dn_parse(dn))
		return false;
	if (count >= dn->component_count)
		return dn_fold_components(dn);
	for (unsigned i = dn->component_count - count; i < dn->component_count; i++)
		if (!fold_component(dn, &dn->components[i]))
			return false;
	return true;
}

} // namespace korvi::vrx

bool vrx_dn_validate(struct vrx_dn *dn) noexcept
{
	return dn_parse(dn);
}

bool vrx_dn_is_valid(struct vrx_dn *dn) noexcept
{
	return dn != nullptr && !dn->is_invalid;
}

bool vrx_dn_is_special(struct vrx_dn *dn) noexcept
{
	return vrx_dn_is_valid(dn) && dn->is_special;
}

bool vrx_dn_check_special(struct vrx_dn *dn, const char *check) noexcept
{
	if (!vrx_dn_is_valid(dn) || check == nullptr)
		return false;
	const char *t = vrx_dn_get_linearized(dn);
	return t != nullptr && strcmp(t, check) == 0;
}

bool vrx_dn_is_null(struct vrx_dn *dn) noexcept
{
	if (!vrx_dn_is_valid(dn) || vrx_dn_has_extended(dn))
		return false;
	return dn->text != nullptr && dn->text[0] == '\0';
}

bool vrx_dn_has_extended(struct vrx_dn *dn) noexcept
{
	if (!vrx_dn_is_valid(dn))
		return false;
	return (dn->extended_text != nullptr && dn->extended_text[0] == '<') || dn->extended_count > 0;
}

struct vrx_context *vrx_dn_get_vrx_context(struct vrx_dn *dn) noexcept
{
	return dn != nullptr ? dn->context : nullptr;
}

namespace {

// "name=escaped value" per component, joined by ","; the folded forms when
// folded is set. Allocated under dn at the exact length.
char *join_components(struct vrx_dn *dn, bool folded)
{
	size_t len = 0;
	for (unsigned i = 0; i < dn->component_count; i++) {
		const struct vrx_dn_component *c = &dn->components[i];
		len += strlen(folded ? c->folded_name : c->name) + 1 +
		       (size_t)(folded ? c->folded_value : c->value).length * 3 + 1;
	}
	// three bytes for each value byte of a dn in memory, and less for the rest
	KORVI_BOUND(len < SIZE_MAX);
	char *out = (char *)hpool_size(dn, len + 1);
	if (out == nullptr)
		return nullptr;
	char *d = out;
	for (unsigned i = 0; i < dn->component_count; i++) {
		const struct vrx_dn_component *c = &dn->components[i];
		const char *name = folded ? c->folded_name : c->name;
		const struct vrx_val *v = folded ? &c->folded_value : &c->value;
		size_t n = strlen(name);
		memcpy(d, name, n);
		d += n;
		*d++ = '=';
		d += dn_escape_into(d, v->data, v->length);
		*d++ = ',';
	}
	d[-1] = '\0';
	ptrdiff_t used = d - out;
	KORVI_BOUND(used > 0);
	char *shrunk = (char *)hpool_realloc_size(dn, out, (size_t)used);
	return shrunk != nullptr ? shrunk : out;
}

} // namespace

const char *vrx_dn_get_linearized(struct vrx_dn *dn) noexcept
{
	if (!vrx_dn_is_valid(dn))
		return nullptr;
	if (dn->text != nullptr)
		return dn->text;
	if (dn->components == nullptr) {
		dn->is_invalid = true;
		return nullptr;
	}
	if (dn->component_count == 0) {
		dn->text = hpool_strdup(dn, "");
		return dn->text;
	}
	char *out = join_components(dn, false);
	if (out == nullptr)
		return nullptr;
	dn->text = out;
	return dn->text;
}

char *vrx_dn_alloc_linearized(void *mem_ctx, struct vrx_dn *dn) noexcept
{
	const char *t = vrx_dn_get_linearized(dn);
	return t != nullptr ? hpool_strdup(mem_ctx, t) : nullptr;
}

const char *vrx_dn_get_casefold(struct vrx_dn *dn) noexcept
{
	if (!vrx_dn_is_valid(dn))
		return nullptr;
	if (dn->casefold_text != nullptr)
		return dn->casefold_text;
	if (dn->is_special) {
		dn->casefold_text = hpool_strdup(dn, dn->text);
		if (dn->casefold_text == nullptr)
			return nullptr;
		dn->casefold_valid = true;
		return dn->casefold_text;
	}
	if (!dn_fold_components(dn))
		return nullptr;
	if (dn->component_count == 0) {
		dn->casefold_text = hpool_strdup(dn, "");
		return dn->casefold_text;
	}
	char *out = join_components(dn, true);
	if (out == nullptr)
		return nullptr;
	dn->casefold_text = out;
	return out;
}

char *vrx_dn_alloc_casefold(void *mem_ctx, struct vrx_dn *dn) noexcept
{
	const char *t = vrx_dn_get_casefold(dn);
	return t != nullptr ? hpool_strdup(mem_ctx, t) : nullptr;
}

char *vrx_dn_escape_value(void *mem_ctx, struct vrx_val value) noexcept
{
	if (value.data == nullptr || value.length == 0)
		return nullptr;
	char *out = (char *)hpool_size(mem_ctx, (size_t)value.length * 3 + 1);
	if (out == nullptr)
		return nullptr;
	size_t n = dn_escape_into(out, value.data, value.length);
	KORVI_BOUND(n <= (size_t)value.length * 3);
	char *shrunk = (char *)hpool_realloc_size(mem_ctx, out, n + 1);
	return shrunk != nullptr ? shrunk : out;
}

char *vrx_dn_get_extended_linearized(void *mem_ctx, struct vrx_dn *dn, int mode) noexcept
{
	const char *lin = vrx_dn_get_linearized(dn);
	if (lin == nullptr)
		return nullptr;
	if (!vrx_dn_has_extended(dn))
		return hpool_strdup(mem_ctx, lin);
	if (!dn_parse(dn))
		return nullptr;
	if (mode != 0 && mode != 1)
		return nullptr;
	// Insertion sort: the list is short and sorting must not allocate.
	for (unsigned i = 1; i < dn->extended_count; i++) {
		struct vrx_dn_ext_component t = dn->extended_components[i];
		unsigned j = i;
		while (j > 0 && strcmp(dn->extended_components[j - 1].name, t.name) > 0) {
			dn->extended_components[j] = dn->extended_components[j - 1];
			j--;
		}
		dn->extended_components[j] = t;
	}
	char *out = hpool_strdup(mem_ctx, "");
	for (unsigned i = 0; out != nullptr && i < dn->extended_count; i++) {
		const struct vrx_dn_ext_component *ec = &dn->extended_components[i];
		const struct vrx_dn_extended_syntax *syn = extended_syntax(dn->context, ec->name);
		vrx_dn_extended_fn fn =
		        syn == nullptr ? nullptr : (mode == 1 ? syn->write_clear_fn : syn->write_hex_fn);
		struct vrx_val v = {};
		if (fn == nullptr || fn(dn->context, out, &ec->value, &v) != 0) {
			hpool_free(out);
			return nullptr;
		}
		char *grown = hpool_asprintf_append_buffer(out, i == 0 ? "<%s=%.*s>" : ";<%s=%.*s>", ec->name,
		                                           (int)v.length, (const char *)v.data);
		if (grown == nullptr) {
			hpool_free(out);
			return nullptr;
		}
		out = grown;
		hpool_free(v.data);
	}
	if (out != nullptr && dn->extended_count > 0 && lin[0] != '\0') {
		char *grown = hpool_asprintf_append_buffer(out, ";%s", lin);
		if (grown == nullptr)
			hpool_free(out);
		out = grown;
	}
	return out;
}

namespace {

char *canonical_form(void *mem_ctx, struct vrx_dn *dn, const char *sep)
{
	if (!dn_parse(dn))
		return nullptr;
	void *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return nullptr;
	char *cn = hpool_strdup(tmp, "");
	int i = (int)dn->component_count - 1;
	bool first = true;
	for (; cn != nullptr && i >= 0; i--) {
		if (strcasecmp(dn->components[i].name, "dc") != 0)
			break;
		char *ev = vrx_dn_escape_value(tmp, dn->components[i].value);
		if (ev == nullptr) {
			cn = nullptr;
			break;
		}
		cn = first ? ev : hpool_asprintf(tmp, "%s.%s", ev, cn);
		first = false;
	}
	if (cn != nullptr && i < 0) {
		cn = hpool_asprintf_append_buffer(cn, "%s", sep);
	} else if (cn != nullptr) {
		for (; cn != nullptr && i > 0; i--) {
			char *ev = vrx_dn_escape_value(tmp, dn->components[i].value);
			cn = ev != nullptr ? hpool_asprintf_append_buffer(cn, "/%s", ev) : nullptr;
		}
		if (cn != nullptr) {
			char *ev = vrx_dn_escape_value(tmp, dn->components[0].value);
			cn = ev != nullptr ? hpool_asprintf_append_buffer(cn, "%s%s", sep, ev) : nullptr;
		}
	}
	char *result = cn != nullptr ? hpool_steal(mem_ctx, cn) : nullptr;
	hpool_free(tmp);
	return result;
}

} // namespace

char *vrx_dn_canonical_string(void *mem_ctx, struct vrx_dn *dn) noexcept
{
	return canonical_form(mem_ctx, dn, "/");
}

char *vrx_dn_canonical_ex_string(void *mem_ctx, struct vrx_dn *dn) noexcept
{
	return canonical_form(mem_ctx, dn, "\n");
}

namespace {

// Folded values compare by their counted bytes: a NUL byte inside a value
// is data, not an end.
int compare_folded(const struct vrx_dn_component *a, const struct vrx_dn_component *b)
{
	KORVI_ASSERT(a->folded_name != nullptr && b->folded_name != nullptr);
	int r = strcmp(a->folded_name, b->folded_name);
	if (r != 0)
		return r;
	if (a->folded_value.length != b->folded_value.length)
		return (a->folded_value.length > b->folded_value.length) -
		       (a->folded_value.length < b->folded_value.length);
	if (a->folded_value.length == 0)
		return 0;
	return memcmp(a->folded_value.data, b->folded_value.data, a->folded_value.length);
}

} // namespace

int vrx_dn_compare(struct vrx_dn *dn0, struct vrx_dn *dn1) noexcept
{
	if (!vrx_dn_is_valid(dn0) || !vrx_dn_is_valid(dn1))
		return -1;
	if (!(dn0->casefold_valid && dn1->casefold_valid)) {
		if (dn0->text != nullptr && dn1->text != nullptr && strcmp(dn0->text, dn1->text) == 0)
			return 0;
		if (!dn_fold_components(dn0))
			return 1;
		if (!dn_fold_components(dn1))
			return -1;
	}
	KORVI_ASSERT(dn0->casefold_valid && dn1->casefold_valid);
	if (dn0->component_count != dn1->component_count)
		return (dn1->component_count > dn0->component_count) - (dn1->component_count < dn0->component_count);
	if (dn0->component_count == 0) {
		if (dn0->is_special && dn1->is_special)
			return strcmp(dn0->text != nullptr ? dn0->text : "", dn1->text != nullptr ? dn1->text : "");
		if (dn0->is_special)
			return 1;
		if (dn1->is_special)
			return -1;
		return 0;
	}
	for (unsigned i = 0; i < dn0->component_count; i++) {
		int r = compare_folded(&dn0->components[i], &dn1->components[i]);
		if (r != 0)
			return r;
	}
	return 0;
}

namespace {

// Whether [p, end) is one or more components that the parser takes exactly
// as written: a name of a letter then letters, digits and '-', '=', and a
// value of one or more bytes with no escape, quote, separator or space, so
// that nothing is unescaped, trimmed or refused and every ',' separates.
bool plain_components(const char *p, const char *end)
{
	static constexpr auto special = [] {
		std::array<bool, 256> t{};
		for (unsigned char c : std::string_view("\\\"+=;<> \0", 9))
			t[c] = true;
		return t;
	}();
	// ASCII letters, and letters, digits and '-', by table: asked of every
	// byte of every entry's name a search reads. A byte another locale
	// counts as a letter is not plain here, and its DN is parsed.
	static constexpr auto first = [] {
		std::array<bool, 256> t{};
		for (unsigned k = 0; k < 26; k++)
			t['a' + k] = t['A' + k] = true;
		return t;
	}();
	static constexpr auto rest = [] {
		std::array<bool, 256> t = first;
		for (unsigned c = '0'; c <= '9'; c++)
			t[c] = true;
		t['-'] = true;
		return t;
	}();
	while (p < end) {
		if (!first[(unsigned char)*p])
			return false;
		for (p++; p < end && rest[(unsigned char)*p]; p++) {
		}
		if (p == end || *p++ != '=')
			return false;
		const char *value = p;
		for (; p < end && *p != ','; p++)
			if (special[(unsigned char)*p])
				return false;
		if (p == value || (p < end && ++p == end))
			return false;
	}
	return true;
}

// A DN not parsed yet whose text is plain components, a ',' and then the
// base's own text, itself plain, lies under the base: its parse would end
// in the base's components byte for byte, whose folds are the base's. A
// search checks every entry it reads this way; the entry's DN is never
// parsed for it. Anything else is left to the parse.
bool plainly_under(struct vrx_dn *base, const struct vrx_dn *dn)
{
	if (dn->components != nullptr || dn->extended_text != nullptr || dn->is_special || dn->text == nullptr ||
	    base->text == nullptr || base->is_special || base->component_count == 0)
		return false;
	if (base->plain_len == 0) {
		size_t n = strlen(base->text);
		base->plain_len = n > 0 && plain_components(base->text, base->text + n) ? n : SIZE_MAX;
	}
	if (base->plain_len == SIZE_MAX)
		return false;
	size_t nb = base->plain_len, nd = strlen(dn->text);
	if (nd <= nb + 1)
		return false;
	const char *tail = dn->text + (nd - nb);
	return tail[-1] == ',' && memcmp(tail, base->text, nb) == 0 && plain_components(dn->text, tail - 1);
}

} // namespace

int vrx_dn_compare_base(struct vrx_dn *base, struct vrx_dn *dn) noexcept
{
	if (!vrx_dn_is_valid(base))
		return 1;
	if (!vrx_dn_is_valid(dn))
		return -1;
	if (!dn_fold_components(base))
		return 1;
	if (plainly_under(base, dn))
		return 0;
	// Only the components compared with the base's are folded here: a
	// search checks many entries against one base, and the entries' other
	// components are mostly never compared.
	if (!dn->casefold_valid && !dn_fold_last_components(dn, base->component_count))
		return -1;
	KORVI_ASSERT(base->casefold_valid);
	if (dn->component_count < base->component_count)
		return -1;
	if (base->component_count > 0 && dn->component_count > 0) {
		unsigned nb = base->component_count, nd = dn->component_count;
		for (unsigned k = 1; k <= nb; k++) {
			int r = compare_folded(&base->components[nb - k], &dn->components[nd - k]);
			if (r != 0)
				return r;
		}
		return 0;
	}
	if (base->is_special && dn->is_special)
		return strcmp(base->text != nullptr ? base->text : "", dn->text != nullptr ? dn->text : "");
	if (!dn->is_special)
		return base->is_special ? 1 : 0;
	return -1;
}

int vrx_dn_get_comp_num(struct vrx_dn *dn) noexcept
{
	return dn_parse(dn) ? (int)dn->component_count : -1;
}

int vrx_dn_get_extended_comp_num(struct vrx_dn *dn) noexcept
{
	return dn_parse(dn) ? (int)dn->extended_count : -1;
}

const char *vrx_dn_get_component_name(struct vrx_dn *dn, unsigned int num) noexcept
{
	if (!dn_parse(dn) || num >= dn->component_count)
		return nullptr;
	return dn->components[num].name;
}

const struct vrx_val *vrx_dn_get_component_val(struct vrx_dn *dn, unsigned int num) noexcept
{
	if (!dn_parse(dn) || num >= dn->component_count)
		return nullptr;
	return &dn->components[num].value;
}

const char *vrx_dn_get_rdn_name(struct vrx_dn *dn) noexcept
{
	return vrx_dn_get_component_name(dn, 0);
}

const struct vrx_val *vrx_dn_get_rdn_val(struct vrx_dn *dn) noexcept
{
	return vrx_dn_get_component_val(dn, 0);
}

const struct vrx_val *vrx_dn_get_extended_component(struct vrx_dn *dn, const char *name) noexcept
{
	if (!dn_parse(dn) || name == nullptr)
		return nullptr;
	for (unsigned i = 0; i < dn->extended_count; i++)
		if (strcasecmp(dn->extended_components[i].name, name) == 0)
			return &dn->extended_components[i].value;
	return nullptr;
}
