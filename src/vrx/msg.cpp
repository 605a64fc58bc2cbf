// Messages: a DN and a list of attribute elements of counted values.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <strings.h>

#include <korvi/hpool.h>

#include "os/assert.h"
#include "vrx/fold.h"
#include "vrx/msg_lookup.h"
#include "vrx/vrx_private.h"
#include "os/narrow.h"
#include "os/wrap.h"

using namespace korvi::vrx;

// Builds, searches, copies, compares and checks messages, and converts attribute values to
// numbers, strings, DNs and times. New elements come from add_element(), which may move the
// element array, so an element pointer taken before an add must not be used after it. Names and
// value arrays made here hang under the element array in the pool, while value bytes are often
// shared with the source, which must then outlive the message. Typed reads go from
// vrx_msg_find_element() through the first value to a val_as_ function, and a missing or unusable
// value gives the caller's default. vrx_msg_difference() builds on the rest: it normalizes the new
// message, looks its elements up in the old one and records what to add, replace or delete.
struct vrx_message *vrx_msg_new(void *mem_ctx) noexcept
{
	return hpool_zero(mem_ctx, struct vrx_message);
}

namespace {

struct vrx_message_element *add_element(struct vrx_message *msg)
{
	// The count is first set to what elements_held() reports, since it is both the new element's
	// index and the base of the new size.
	msg->num_elements = elements_held(msg);
	if (msg->num_elements == UINT32_MAX)
		return nullptr;
	// The size is computed in size_t so that adding one cannot wrap at 32 bits. On failure the
	// message keeps its old array and count.
	auto *els = hpool_realloc_array(msg, msg->elements, struct vrx_message_element, (size_t)msg->num_elements + 1);
	if (els == nullptr)
		return nullptr;
	msg->elements = els;
	struct vrx_message_element *el = &els[msg->num_elements];
	*el = {};
	// Counted only once the slot is cleared. A caller that fails afterwards takes the element back
	// by lowering the count, as the new one is the last.
	msg->num_elements++;
	return el;
}

} // namespace

// Appends without looking for an element of the same name, so a message can hold several. The
// element handed back is good until the next add moves the array.
int vrx_msg_add_empty(struct vrx_message *msg, const char *attr_name, int flags,
                      struct vrx_message_element **return_el) noexcept
{
	if (msg == nullptr || attr_name == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_message_element *el = add_element(msg);
	if (el == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// The name is the message's own copy, hung under the array that was just grown, so the
	// caller's string may go away.
	el->name = hpool_strdup(msg->elements, attr_name);
	if (el->name == nullptr) {
		// The slot stays allocated but falls outside the count, and the next add clears and reuses
		// it.
		msg->num_elements--;
		return VRX_ERR_OPERATIONS_ERROR;
	}
	el->flags = (uint32_t)flags;
	if (return_el != nullptr)
		*return_el = el;
	return VRX_SUCCESS;
}

// Appends a copy of el with the given flags in place of its own. The name pointer is shared with
// el just as the value bytes are, so both must live as long as msg uses them.
int vrx_msg_add(struct vrx_message *msg, const struct vrx_message_element *el, int flags) noexcept
{
	if (msg == nullptr || el == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_message_element copy = *el; // el may point into msg
	copy.num_values = values_held(&copy);
	// The list of values becomes the message's own (the bytes stay
	// shared): an add to either element grows only its own list, where a
	// shared one would be moved or freed under the other.
	struct vrx_val *vals = nullptr;
	if (copy.num_values > 0) {
		// Made before the element is added, so running out of memory here leaves the list of
		// elements untouched. It hangs under msg for now because add_element() may still move or
		// first create the element array.
		vals = hpool_array(msg, struct vrx_val, copy.num_values);
		if (vals == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		memcpy(vals, copy.values, sizeof(vals[0]) * copy.num_values);
	}
	struct vrx_message_element *e = add_element(msg);
	if (e == nullptr) {
		hpool_free(vals);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	// From here the values belong to the element array, which is what vrx_msg_add_value() checks
	// before it grows a list in place.
	if (vals != nullptr)
		(void)hpool_steal(msg->elements, vals);
	*e = copy;
	e->values = vals;
	e->flags = (uint32_t)flags;
	return VRX_SUCCESS;
}

// Appends val to the first element named attr_name, making that element when there is none. The
// value's bytes are not copied, and an equal value already present is not looked for.
int vrx_msg_add_value(struct vrx_message *msg, const char *attr_name, const struct vrx_val *val,
                      struct vrx_message_element **return_el) noexcept
{
	if (msg == nullptr || attr_name == nullptr || val == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	const struct vrx_val v = *val; // val may point into the array that grows
	struct vrx_message_element *el = vrx_msg_find_element(msg, attr_name);
	bool added = false;
	if (el == nullptr) {
		int ret = vrx_msg_add_empty(msg, attr_name, 0, &el);
		if (ret != VRX_SUCCESS)
			return ret;
		added = true;
	}
	// A list another message shares (vrx_msg_copy_shallow) is copied
	// rather than moved from under it.
	el->num_values = values_held(el);
	// The parent tells whose list this is. After a shallow copy the values still hang under the
	// source's element array, so the test fails and a fresh list is made below, leaving the
	// source's list as it was.
	bool own = el->values == nullptr || hpool_parent(el->values) == msg->elements;
	struct vrx_val *vals = nullptr;
	// One more value would wrap the count to 0, so this takes the same path as running out of
	// memory.
	if (el->num_values == UINT32_MAX) {
		vals = nullptr;
	} else if (own) {
		vals = hpool_realloc_array(msg->elements, el->values, struct vrx_val, (size_t)el->num_values + 1);
	} else {
		vals = hpool_array(msg->elements, struct vrx_val, (size_t)el->num_values + 1);
		if (vals != nullptr && el->num_values > 0)
			memcpy(vals, el->values, sizeof(vals[0]) * el->num_values);
	}
	if (vals == nullptr) {
		// An element made by this call is taken back, so a failed add does not leave an empty
		// attribute behind. It is the last one, so lowering the count is enough. An element that
		// was there before stays.
		if (added) {
			hpool_free((void *)el->name);
			msg->num_elements--;
		}
		return VRX_ERR_OPERATIONS_ERROR;
	}
	el->values = vals;
	el->values[el->num_values++] = v;
	if (return_el != nullptr)
		*return_el = el;
	return VRX_SUCCESS;
}

// As vrx_msg_add_value(), but the bytes then belong to the element's value array and go when it is
// freed. On failure they are still the caller's.
int vrx_msg_add_steal_value(struct vrx_message *msg, const char *attr_name, struct vrx_val *val) noexcept
{
	if (val == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// val may be one of the element's own values, whose array the add moves
	uint8_t *data = val->data;
	struct vrx_message_element *el = nullptr;
	int ret = vrx_msg_add_value(msg, attr_name, val, &el);
	// Done last, as the value array the bytes are hung under exists in its final place only after
	// the add.
	if (ret == VRX_SUCCESS && data != nullptr)
		(void)hpool_steal(el->values, data);
	return ret;
}

namespace {

// A string goes in as a value without its terminator; an empty one adds
// nothing and is no error.
template <typename Add>
int add_string_as(const char *str, Add add)
{
	if (str == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	size_t n = strlen(str);
	// The add is never called for an empty string, so nothing takes ownership of it although the
	// result is success. vrx_msg_add_linearized_dn() relies on knowing this.
	if (n == 0)
		return VRX_SUCCESS;
	if (n > UINT32_MAX)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_val v = {(uint8_t *)str, (uint32_t)n};
	return add(&v);
}

} // namespace

// The value points at str itself, so str must stay unchanged for as long as the message uses it.
int vrx_msg_add_string(struct vrx_message *msg, const char *attr_name, const char *str) noexcept
{
	return add_string_as(str, [&](struct vrx_val *v) { return vrx_msg_add_value(msg, attr_name, v, nullptr); });
}

// On success a non-empty str belongs to the message. An empty one remains the caller's to free, as
// does any str when the call fails.
int vrx_msg_add_steal_string(struct vrx_message *msg, const char *attr_name, char *str) noexcept
{
	return add_string_as(str, [&](struct vrx_val *v) { return vrx_msg_add_steal_value(msg, attr_name, v); });
}

int vrx_msg_add_linearized_dn(struct vrx_message *msg, const char *attr_name, struct vrx_dn *dn) noexcept
{
	if (msg == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	char *s = vrx_dn_alloc_linearized(msg, dn);
	if (s == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	int ret = vrx_msg_add_steal_string(msg, attr_name, s);
	// Success with an empty string means it was not taken, so it is freed here as on failure. In
	// the remaining case s hangs under the values and must not be freed.
	if (ret != VRX_SUCCESS || s[0] == '\0')
		hpool_free(s);
	return ret;
}

// Unlike vrx_msg_add_string(), a text that formats to nothing is still added, as a value of length
// 0.
int vrx_msg_add_fmt(struct vrx_message *msg, const char *attr_name, const char *fmt, ...) noexcept
{
	if (msg == nullptr || fmt == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	va_list ap;
	va_start(ap, fmt);
	char *s = hpool_vasprintf(msg, fmt, ap);
	va_end(ap);
	if (s == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	uint32_t n = 0;
	int ret = VRX_ERR_OPERATIONS_ERROR;
	// A text too long for a 32-bit length skips the add and leaves ret at the error set above, so
	// it is freed below.
	if (korvi::narrow_to(strlen(s), &n)) {
		struct vrx_val v = {(uint8_t *)s, n};
		ret = vrx_msg_add_steal_value(msg, attr_name, &v);
	}
	if (ret != VRX_SUCCESS)
		hpool_free(s);
	return ret;
}

// Gives the first element whose name matches without regard to case, or null. The result points
// into the message's array, so changes made through it change the message, and adding or removing
// elements can make it stale.
struct vrx_message_element *vrx_msg_find_element(const struct vrx_message *msg, const char *attr_name) noexcept
{
	if (msg == nullptr || attr_name == nullptr)
		return nullptr;
	const int32_t *fold = korvi::vrx::fold_table();
	// Most names differ in their first byte already.
	int first = korvi::vrx::fold_byte(fold, (unsigned char)attr_name[0]);
	for (uint32_t i = 0; i < elements_held(msg); i++) {
		const char *name = msg->elements[i].name;
		// Elements without a name are passed over. The one-byte test is cheap and spares the full
		// comparison for most of the others.
		if (name != nullptr && korvi::vrx::fold_byte(fold, (unsigned char)name[0]) == first &&
		    korvi::vrx::same_name(fold, name, attr_name))
			return &msg->elements[i];
	}
	return nullptr;
}

int vrx_val_equal_exact(const struct vrx_val *v1, const struct vrx_val *v2) noexcept
{
	if (v1->length != v2->length)
		return 0;
	// Values of length 0 are equal whatever their pointers, so an empty value with no bytes equals
	// one that has a buffer.
	if (v1->data == v2->data || v1->length == 0)
		return 1;
	// memcmp() must not be given a null pointer, so a value with a length but no bytes is unequal
	// to one that has them.
	if (v1->data == nullptr || v2->data == nullptr)
		return 0;
	return memcmp(v1->data, v2->data, v1->length) == 0 ? 1 : 0;
}

// Compares bytes exactly, so "Admin" does not find "admin" even where the attribute's syntax would
// ignore case. Returns the first match, pointing into el.
struct vrx_val *vrx_msg_find_val(const struct vrx_message_element *el, struct vrx_val *val) noexcept
{
	if (el == nullptr || val == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < values_held(el); i++)
		if (vrx_val_equal_exact(val, &el->values[i]))
			return &el->values[i];
	return nullptr;
}

// Gives the first value when there are several. Null covers a missing attribute and one without
// values alike.
const struct vrx_val *vrx_msg_find_vrx_val(const struct vrx_message *msg, const char *attr_name) noexcept
{
	const struct vrx_message_element *el = vrx_msg_find_element(msg, attr_name);
	if (el == nullptr || values_held(el) == 0)
		return nullptr;
	return &el->values[0];
}

int vrx_msg_check_string_attribute(const struct vrx_message *msg, const char *name, const char *value) noexcept
{
	struct vrx_message_element *el = vrx_msg_find_element(msg, name);
	if (el == nullptr || value == nullptr)
		return 0;
	// A value past 32 bits is none that a message holds.
	struct vrx_val v = {(uint8_t *)value, 0};
	// The length leaves out the terminator, as stored values do, so "abc" is looked for as three
	// bytes.
	if (!korvi::narrow_to(strlen(value), &v.length))
		return 0;
	return vrx_msg_find_val(el, &v) != nullptr ? 1 : 0;
}

// Zero means equal, but the sign is not alphabetical order: lengths decide first. The value "abc"
// gives -1 against "ab" and 1 against "abcd"; bytes are compared only when the lengths agree.
int vrx_val_string_cmp(const struct vrx_val *v, const char *str) noexcept
{
	size_t n = strlen(str);
	if (n != v->length)
		return n < v->length ? -1 : 1;
	// Both are empty here, and the value may have no bytes to hand to strncmp().
	if (n == 0)
		return 0;
	return strncmp((const char *)v->data, str, n);
}

// The copy gets a NUL after its bytes that the length does not count, so val_as_string() can
// return it as it is. Running out of memory gives null data and length 0.
struct vrx_val vrx_val_dup(void *mem_ctx, const struct vrx_val *v) noexcept
{
	struct vrx_val r = {nullptr, 0};
	if (v == nullptr)
		return r;
	if (v->data == nullptr) {
		// A value without bytes keeps its length, which tells it apart from a failed copy, where
		// the length is 0.
		r.length = v->length;
		return r;
	}
	r.data = (uint8_t *)hpool_named_const(mem_ctx, (size_t)v->length + 1, "uint8_t");
	if (r.data == nullptr)
		return r;
	memcpy(r.data, v->data, v->length);
	r.data[v->length] = 0;
	r.length = v->length;
	return r;
}

namespace {

// The value of the eight ASCII digits at p, read as one word (the first
// byte the lowest, as a little-endian load gives it); false when one of
// them is not a digit. The stored numbers a logon reads are mostly times
// of 18 digits, read several times each.
KORVI_MODULAR inline bool eight_digits(const uint8_t *p, uint64_t *out)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	uint64_t x;
	// Copied rather than read through a cast pointer, as p need not be aligned for a 64-bit load.
	memcpy(&x, p, 8);
	// Each byte is 0x30..0x39 exactly when its high nibble is 3 and so is
	// the high nibble of it plus 6 (a byte that carries has a high nibble
	// of F, which fails the first).
	constexpr uint64_t high = 0xF0F0F0F0F0F0F0F0;
	// For ':' (0x3A) the high nibble is 3, but adding 6 gives 0x40, whose nibble is 4, so the word
	// is refused.
	if (((x & high) | (((x + 0x0606060606060606) & high) >> 4)) != 0x3333333333333333)
		return false;
	// Turns each ASCII digit into its value, 0 to 9. "12345678" becomes the bytes 1 to 8 from the
	// lowest up, and the next step leaves 12, 34, 56 and 78 in bytes 0, 2, 4 and 6.
	x -= 0x3030303030303030;
	// Pairs of digits, then fours, then the eight.
	x = x * 10 + (x >> 8);
	constexpr uint64_t pairs = 0x000000FF000000FF;
	// The masks take 12 and 56, then 34 and 78. The upper half of the first product is 12 *
	// 1000000 + 56 * 100 = 12005600, that of the second 34 * 10000 + 78 = 340078, and their sum is
	// 12345678. The lower halves stay small enough not to carry into the upper ones.
	x = ((x & pairs) * (100 + (1000000ULL << 32)) + ((x >> 16) & pairs) * (1 + (10000ULL << 32))) >> 32;
	*out = (uint32_t)x;
	return true;
#else
	(void)p;
	(void)out;
	// Other byte orders always get false, and parse_number() then reads the digits one at a time
	// with the same result.
	return false;
#endif
}

// Base-10 parse of a short counted value; false for anything but a whole
// number that fits the buffer.
bool parse_number(const struct vrx_val *v, size_t bufsize, bool is_unsigned, uint64_t *out)
{
	// Callers pass 12 or 21, which allows 11 or 20 characters: enough for "-2147483648" and
	// "18446744073709551615". Both are below the 24 bytes of buf, so the copy further down stays
	// NUL-terminated.
	if (v->length >= bufsize)
		return false;
	// Plain decimal digits, as almost every stored number is, read here:
	// up to 18 of them cannot overflow, so strtoll() would say the same.
	uint32_t i = v->length > 0 && v->data[0] == '-' ? 1 : 0;
	if (v->length > i && v->length - i <= 18) {
		uint64_t r = 0;
		uint32_t j = i;
		// Eighteen digits take two rounds of eight, and the loop below adds the last two. The
		// bound keeps the eight-byte load inside the value. A block with a non-digit ends this
		// loop, and the next one stops at the offending byte.
		for (uint64_t e; j + 8 <= v->length && eight_digits(v->data + j, &e); j += 8)
			r = r * 100000000 + e;
		for (; j < v->length && v->data[j] >= '0' && v->data[j] <= '9'; j++)
			r = r * 10 + (uint64_t)(v->data[j] - '0');
		// Anything left over, such as a leading space or a plus sign, is not refused here but left
		// to strtoll().
		if (j == v->length) {
			*out = i == 1 ? (uint64_t)(-(int64_t)r) : r;
			return true;
		}
	}
	char buf[24] = {};
	if (v->length > 0) // an empty value may have no bytes at all
		memcpy(buf, v->data, v->length);
	char *end = nullptr;
	// strtoll() reports overflow through errno and never clears it, so an old error would look
	// like one of its own.
	errno = 0;
	long long s = strtoll(buf, &end, 10);
	uint64_t r = (uint64_t)s;
	// Numbers above the signed 64-bit maximum, such as "18446744073709551615", overflow strtoll()
	// but fit unsigned, so they are read again.
	if (errno != 0 && is_unsigned) {
		errno = 0;
		r = strtoull(buf, &end, 10);
	}
	// Text left after the number, as in "12x", makes the whole value unusable.
	if (errno != 0 || *end != '\0')
		return false;
	*out = r;
	return true;
}

} // namespace

namespace korvi::vrx {

// Takes up to 11 characters and keeps the low 32 bits of the number, so "4294967295" reads as -1.
int val_as_int(const struct vrx_val *v, int default_value) noexcept
{
	uint64_t r;
	if (v == nullptr || v->data == nullptr || !parse_number(v, 12, false, &r))
		return default_value;
	return (int)korvi::low_bits<uint32_t>(r); // an unsigned 32-bit value reads as the int of its bits
}

// The low 32 bits again, so "-1" reads as 4294967295.
unsigned int val_as_uint(const struct vrx_val *v, unsigned int default_value) noexcept
{
	uint64_t r;
	if (v == nullptr || v->data == nullptr || !parse_number(v, 12, true, &r))
		return default_value;
	return (unsigned int)korvi::low_bits<uint32_t>(r); // a negative value reads as the unsigned of its bits
}

// Takes up to 20 characters, enough for the smallest 64-bit number with its sign. One out of range
// gives the default rather than a clamped result.
int64_t val_as_int64(const struct vrx_val *v, int64_t default_value) noexcept
{
	uint64_t r;
	if (v == nullptr || v->data == nullptr || !parse_number(v, 21, false, &r))
		return default_value;
	return (int64_t)r;
}

uint64_t val_as_uint64(const struct vrx_val *v, uint64_t default_value) noexcept
{
	uint64_t r;
	if (v == nullptr || v->data == nullptr || !parse_number(v, 21, true, &r))
		return default_value;
	return r;
}

// Returns the value's own bytes, not a copy. The byte just past the counted ones is read to see
// the terminator, so it must exist, as it does for values from vrx_val_dup().
const char *val_as_string(const struct vrx_val *v, const char *default_value) noexcept
{
	if (v == nullptr || v->data == nullptr || v->data[v->length] != '\0')
		return default_value;
	return (const char *)v->data;
}

} // namespace korvi::vrx

// A missing attribute needs no test here or in the functions like it below: the lookup gives null,
// for which val_as_int() returns the default.
int vrx_msg_find_attr_as_int(const struct vrx_message *msg, const char *attr_name, int default_value) noexcept
{
	return korvi::vrx::val_as_int(vrx_msg_find_vrx_val(msg, attr_name), default_value);
}

unsigned int vrx_msg_find_attr_as_uint(const struct vrx_message *msg, const char *attr_name,
                                       unsigned int default_value) noexcept
{
	return korvi::vrx::val_as_uint(vrx_msg_find_vrx_val(msg, attr_name), default_value);
}

int64_t vrx_msg_find_attr_as_int64(const struct vrx_message *msg, const char *attr_name, int64_t default_value) noexcept
{
	return korvi::vrx::val_as_int64(vrx_msg_find_vrx_val(msg, attr_name), default_value);
}

uint64_t vrx_msg_find_attr_as_uint64(const struct vrx_message *msg, const char *attr_name,
                                     uint64_t default_value) noexcept
{
	return korvi::vrx::val_as_uint64(vrx_msg_find_vrx_val(msg, attr_name), default_value);
}

double vrx_msg_find_attr_as_double(const struct vrx_message *msg, const char *attr_name, double default_value) noexcept
{
	const struct vrx_val *v = vrx_msg_find_vrx_val(msg, attr_name);
	if (v == nullptr || v->data == nullptr)
		return default_value;
	// strtod() needs a terminated string and a value is just counted, so it works on a copy that
	// is freed before returning.
	char *buf = hpool_strndup(msg, (const char *)v->data, v->length);
	if (buf == nullptr)
		return default_value;
	char *end = nullptr;
	errno = 0;
	double d = strtod(buf, &end);
	// Trailing text and numbers outside the range of a double both give the default.
	bool bad = errno != 0 || end == nullptr || *end != '\0';
	hpool_free(buf);
	return bad ? default_value : d;
}

// Knows just the words TRUE and FALSE, in any case. Other values, "1" and "0" among them, give the
// default.
int vrx_msg_find_attr_as_bool(const struct vrx_message *msg, const char *attr_name, int default_value) noexcept
{
	const struct vrx_val *v = vrx_msg_find_vrx_val(msg, attr_name);
	if (v == nullptr || v->data == nullptr)
		return default_value;
	// The length is checked first, so the value needs no terminator and a longer word that starts
	// with FALSE does not match.
	if (v->length == 5 && strncasecmp((const char *)v->data, "FALSE", 5) == 0)
		return 0;
	if (v->length == 4 && strncasecmp((const char *)v->data, "TRUE", 4) == 0)
		return 1;
	return default_value;
}

const char *vrx_msg_find_attr_as_string(const struct vrx_message *msg, const char *attr_name,
                                        const char *default_value) noexcept
{
	return korvi::vrx::val_as_string(vrx_msg_find_vrx_val(msg, attr_name), default_value);
}

struct vrx_dn *vrx_msg_find_attr_as_dn(struct vrx_context *vrx, void *mem_ctx, const struct vrx_message *msg,
                                       const char *attr_name) noexcept
{
	const struct vrx_val *v = vrx_msg_find_vrx_val(msg, attr_name);
	if (v == nullptr)
		return nullptr;
	struct vrx_dn *dn = vrx_dn_from_vrx_val(mem_ctx, vrx, v);
	// A DN object can be made from text that is not a valid DN, so it is validated before the
	// caller sees it. The caller gets a valid DN or null.
	if (dn != nullptr && !vrx_dn_validate(dn)) {
		hpool_free(dn);
		return nullptr;
	}
	return dn;
}

// Zero means equal counts and every value of el1 found in el2, in any order; names and flags play
// no part. With equal counts a mismatch is -1 whichever way round the two are passed, so this is
// no ordering to sort by.
int vrx_msg_element_compare(const struct vrx_message_element *el1, const struct vrx_message_element *el2) noexcept
{
	const uint32_t n1 = values_held(el1), n2 = values_held(el2);
	if (n1 != n2)
		return (n1 > n2) - (n1 < n2);
	for (uint32_t i = 0; i < n1; i++)
		if (vrx_msg_find_val(el2, &el1->values[i]) == nullptr)
			return -1;
	return 0;
}

// Position matters here: {a,b} and {b,a} differ, while vrx_msg_element_compare() calls them equal.
bool vrx_msg_element_equal_ordered(const struct vrx_message_element *el1,
                                   const struct vrx_message_element *el2) noexcept
{
	if (values_held(el1) != values_held(el2))
		return false;
	for (uint32_t i = 0; i < values_held(el1); i++)
		if (!vrx_val_equal_exact(&el1->values[i], &el2->values[i]))
			return false;
	return true;
}

int vrx_msg_element_compare_name(const struct vrx_message_element *el1, const struct vrx_message_element *el2) noexcept
{
	return strcasecmp(el1->name, el2->name);
}

// Moves the elements within their array, so a pointer taken before may afterwards show another
// element. qsort() promises no order among elements of the same name.
void vrx_msg_sort_elements(struct vrx_message *msg) noexcept
{
	if (msg == nullptr || elements_held(msg) < 2)
		return;
	qsort(msg->elements, msg->num_elements, sizeof(struct vrx_message_element), [](const void *a, const void *b) {
		return vrx_msg_element_compare_name((const struct vrx_message_element *)a,
		                                    (const struct vrx_message_element *)b);
	});
}

// The copy has its own array of elements, so adding or removing in one does not show in the other.
// The DN, the names and the value lists are still those of msg, which must outlive the copy.
struct vrx_message *vrx_msg_copy_shallow(void *mem_ctx, const struct vrx_message *msg) noexcept
{
	if (msg == nullptr)
		return nullptr;
	struct vrx_message *m = vrx_msg_new(mem_ctx);
	if (m == nullptr)
		return nullptr;
	*m = *msg;
	// Cleared so that a copy without elements does not keep pointing at the array of msg.
	m->elements = nullptr;
	m->num_elements = elements_held(msg);
	if (m->num_elements > 0) {
		m->elements = hpool_array(m, struct vrx_message_element, msg->num_elements);
		if (m->elements == nullptr) {
			hpool_free(m);
			return nullptr;
		}
		memcpy(m->elements, msg->elements, sizeof(m->elements[0]) * msg->num_elements);
	}
	return m;
}

// Starts from the shallow copy, which brings the flags along, and replaces each shared pointer
// with a copy of its own. Everything is made under m, so one free undoes a copy that fails
// halfway.
struct vrx_message *vrx_msg_copy(void *mem_ctx, const struct vrx_message *msg) noexcept
{
	if (msg == nullptr || !vrx_dn_is_valid(msg->dn))
		return nullptr;
	struct vrx_message *m = vrx_msg_copy_shallow(mem_ctx, msg);
	if (m == nullptr)
		return nullptr;
	m->dn = vrx_dn_copy(m, msg->dn);
	if (m->dn == nullptr)
		goto failed;
	for (uint32_t i = 0; i < m->num_elements; i++) {
		struct vrx_message_element *el = &m->elements[i];
		const struct vrx_message_element *src = &msg->elements[i];
		el->name = hpool_strdup(m->elements, src->name);
		// Dropped before the early continue below, or an element without values would still share
		// the source's list.
		el->values = nullptr;
		el->num_values = values_held(src);
		if (el->name == nullptr)
			goto failed;
		if (el->num_values == 0)
			continue;
		el->values = hpool_array(m->elements, struct vrx_val, src->num_values);
		if (el->values == nullptr)
			goto failed;
		for (uint32_t j = 0; j < src->num_values; j++) {
			el->values[j] = vrx_val_dup(el->values, &src->values[j]);
			// vrx_val_dup() signals failure by null data alone. A source value of length 0 may
			// rightly have none, so that is let through.
			if (el->values[j].data == nullptr && src->values[j].length != 0)
				goto failed;
		}
	}
	return m;
failed:
	hpool_free(m);
	return nullptr;
}

// Works on a deep copy, sorted by name, in which elements of the same name become one. The values
// are joined as they stand, repeats included, and the merged element keeps the name and flags of
// the first. msg is not changed.
int vrx_msg_normalize(struct vrx_context *vrx, void *mem_ctx, const struct vrx_message *msg,
                      struct vrx_message **msg_out) noexcept
{
	(void)vrx;
	struct vrx_message *m = vrx_msg_copy(mem_ctx, msg);
	if (m == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	vrx_msg_sort_elements(m);
	// Sorting has put equal names side by side, so comparing neighbours is enough. After a merge i
	// stays put: with cn, CN and cn, the third moves into slot 1 and is compared with the same
	// first element.
	for (uint32_t i = 1; i < m->num_elements;) {
		struct vrx_message_element *prev = &m->elements[i - 1], *el = &m->elements[i];
		if (strcasecmp(prev->name, el->name) != 0) {
			i++;
			continue;
		}
		// Added in 64 bits, as two 32-bit counts can together exceed what num_values holds.
		uint64_t total = (uint64_t)prev->num_values + el->num_values;
		if (total > UINT32_MAX) {
			hpool_free(m);
			return VRX_ERR_OPERATIONS_ERROR;
		}
		if (total > 0) {
			auto *vals = hpool_realloc_array(m->elements, prev->values, struct vrx_val, total);
			if (vals == nullptr) {
				hpool_free(m);
				return VRX_ERR_OPERATIONS_ERROR;
			}
			if (el->num_values > 0)
				memcpy(vals + prev->num_values, el->values, sizeof(vals[0]) * el->num_values);
			// The values' bytes live under the later element's array.
			if (el->values != nullptr)
				(void)hpool_steal(vals, el->values);
			prev->values = vals;
			prev->num_values = (uint32_t)total;
		}
		hpool_free((void *)el->name);
		size_t after = (size_t)i + 1;
		KORVI_BOUND(after <= m->num_elements);
		// Closes the gap. The ranges overlap, so memcpy() would not do, and for the last element
		// the size is 0.
		memmove(el, el + 1, sizeof(*el) * (m->num_elements - after));
		m->num_elements--;
	}
	*msg_out = m;
	return VRX_SUCCESS;
}

// The result hangs under vrx itself, so it stays until the caller frees it or the context goes.
struct vrx_message *vrx_msg_canonicalize(struct vrx_context *vrx, const struct vrx_message *msg) noexcept
{
	struct vrx_message *out = nullptr;
	return vrx_msg_normalize(vrx, vrx, msg, &out) == VRX_SUCCESS ? out : nullptr;
}

namespace {

// Both ways: {a,a} against {a,b} has equal counts and every value of the
// first in the second, yet the attribute changed.
bool same_values(const struct vrx_message_element *a, const struct vrx_message_element *b)
{
	// The counts are compared in this first pass, so the second needs to look just for values of b
	// that a lacks.
	if (vrx_msg_element_compare(a, b) != 0)
		return false;
	for (uint32_t i = 0; i < values_held(b); i++)
		if (vrx_msg_find_val(a, &b->values[i]) == nullptr)
			return false;
	return true;
}

} // namespace

// Gives the changes that turn msg1 into msg2. From {cn: a, sn: b} to {cn: a, mail: c} the result
// is an add of mail with c and a delete of sn, while cn is left out. All the work hangs under tmp,
// so any failure is undone by one free.
int vrx_msg_difference(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg1, struct vrx_message *msg2,
                       struct vrx_message **msg_out) noexcept
{
	if (msg1 == nullptr || msg2 == nullptr || msg_out == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	void *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_message *mod = vrx_msg_new(tmp);
	struct vrx_message *norm = nullptr;
	if (mod == nullptr)
		goto failed;
	// Borrowed, not copied: msg1's DN must live as long as the result.
	mod->dn = msg1->dn;
	// The normalized message is made under mod because vrx_msg_add() shares its names and value
	// bytes. Under tmp alone it would be freed at the end while the result still pointed into it.
	if (vrx_msg_normalize(vrx, mod, msg2, &norm) != VRX_SUCCESS)
		goto failed;
	for (uint32_t i = 0; i < norm->num_elements; i++) {
		struct vrx_message_element *el = &norm->elements[i];
		struct vrx_message_element *old = vrx_msg_find_element(msg1, el->name);
		if (old != nullptr && same_values(old, el))
			continue;
		// An attribute that differs is replaced with its full new list of values, not changed
		// value by value.
		if (vrx_msg_add(mod, el, old != nullptr ? VRX_FLAG_MOD_REPLACE : VRX_FLAG_MOD_ADD) != VRX_SUCCESS)
			goto failed;
	}
	// What is left are attributes of msg1 that the new message lacks. They are recorded by name
	// without values.
	for (uint32_t i = 0; i < elements_held(msg1); i++) {
		if (vrx_msg_find_element(norm, msg1->elements[i].name) != nullptr)
			continue;
		if (vrx_msg_add_empty(mod, msg1->elements[i].name, VRX_FLAG_MOD_DELETE, nullptr) != VRX_SUCCESS)
			goto failed;
	}
	*msg_out = hpool_steal(mem_ctx, mod);
	// mod has been moved out to mem_ctx by now, so this frees just the empty holder.
	hpool_free(tmp);
	return VRX_SUCCESS;
failed:
	hpool_free(tmp);
	return VRX_ERR_OPERATIONS_ERROR;
}

struct vrx_message *vrx_msg_diff(struct vrx_context *vrx, struct vrx_message *msg1, struct vrx_message *msg2) noexcept
{
	struct vrx_message *out = nullptr;
	return vrx_msg_difference(vrx, vrx, msg1, msg2, &out) == VRX_SUCCESS ? out : nullptr;
}

// el must point into msg's own array; any other pointer is ignored. The element's name and values
// are not freed here, and el afterwards shows the element that followed it.
void vrx_msg_remove_element(struct vrx_message *msg, struct vrx_message_element *el) noexcept
{
	if (msg == nullptr || el == nullptr || elements_held(msg) == 0 || el < msg->elements ||
	    el >= msg->elements + msg->num_elements)
		return;
	size_t n = (size_t)(el - msg->elements);
	size_t after = n + 1;
	KORVI_BOUND(after <= msg->num_elements);
	memmove(el, el + 1, sizeof(*el) * (msg->num_elements - after));
	msg->num_elements--;
}

void vrx_msg_remove_attr(struct vrx_message *msg, const char *attr) noexcept
{
	if (msg == nullptr || attr == nullptr)
		return;
	// Kept elements move down over removed ones, in their old order. Removing a from a, b, a, c
	// leaves b, c. kept never passes i, so no element is overwritten before it is read.
	uint32_t kept = 0;
	for (uint32_t i = 0; i < elements_held(msg); i++)
		if (strcasecmp(msg->elements[i].name, attr) != 0)
			msg->elements[kept++] = msg->elements[i];
	msg->num_elements = kept;
}

// Renames the first element that matches. A message without the attribute is a success, even when
// replace is null.
int vrx_msg_rename_attr(struct vrx_message *msg, const char *attr, const char *replace) noexcept
{
	struct vrx_message_element *el = vrx_msg_find_element(msg, attr);
	if (el == nullptr)
		return VRX_SUCCESS;
	if (replace == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	char *n = hpool_strdup(msg->elements, replace);
	if (n == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// The old name is not freed, as a shallow copy of the message may still point at it.
	el->name = n;
	return VRX_SUCCESS;
}

// Leaves two elements with the same values: the existing one takes the name replace, and the copy
// at the end keeps attr, with flags 0.
int vrx_msg_copy_attr(struct vrx_message *msg, const char *attr, const char *replace) noexcept
{
	struct vrx_message_element *el = vrx_msg_find_element(msg, attr);
	if (el == nullptr)
		return VRX_SUCCESS;
	if (vrx_msg_add(msg, el, 0) != VRX_SUCCESS)
		return VRX_ERR_OPERATIONS_ERROR;
	// The add may have moved the array, so el is stale and the rename looks the name up again. It
	// finds the older element first, as the copy was appended.
	return vrx_msg_rename_attr(msg, attr, replace);
}

// True when no count is non-zero behind a null array, so loops may then use the raw counts.
bool korvi::vrx::msg_shape_ok(const struct vrx_message *m) noexcept
{
	if (m->elements == nullptr)
		return m->num_elements == 0;
	for (uint32_t i = 0; i < m->num_elements; i++)
		if (m->elements[i].values == nullptr && m->elements[i].num_values != 0)
			return false;
	return true;
}

int vrx_msg_sanity_check(struct vrx_context *vrx, const struct vrx_message *msg) noexcept
{
	if (msg == nullptr || msg->dn == nullptr) {
		set_errstring_fmt(vrx, "vrx message lacks a DN!");
		return VRX_ERR_INVALID_DN_SYNTAX;
	}
	// Has to come before the loops below, which follow the counts straight into the arrays.
	if (!msg_shape_ok(msg)) {
		set_errstring_fmt(vrx, "vrx message has an array without entries behind its count");
		return VRX_ERR_OPERATIONS_ERROR;
	}
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		for (uint32_t j = 0; j < msg->elements[i].num_values; j++) {
			// One value of length 0 refuses the message. An element with no values at all passes.
			if (msg->elements[i].values[j].length == 0) {
				const char *t = vrx_dn_get_linearized(msg->dn);
				set_errstring_fmt(vrx, "Element %s has empty attribute in vrx message (%s)!",
				                  msg->elements[i].name, t != nullptr ? t : "");
				return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
			}
		}
	}
	return VRX_SUCCESS;
}

namespace {

// The list's pointers and then extra (when given), NULL-terminated.
const char **list_copy(void *mem_ctx, const char *const *attrs, const char *extra)
{
	unsigned n = 0;
	while (attrs != nullptr && attrs[n] != nullptr)
		n++;
	// Room for the names, the terminator and, when given, extra: three names need four slots, or
	// five with one more. The strings themselves are not copied and must outlive the list.
	auto **r = hpool_array(mem_ctx, const char *, (size_t)n + (extra != nullptr ? 2 : 1));
	if (r == nullptr)
		return nullptr;
	for (unsigned i = 0; i < n; i++)
		r[i] = attrs[i];
	// Moves n past the added name, so the terminator below lands after it.
	if (extra != nullptr)
		r[n++] = extra;
	r[n] = nullptr;
	return r;
}

} // namespace

const char **vrx_attr_list_copy(void *mem_ctx, const char *const *attrs) noexcept
{
	return list_copy(mem_ctx, attrs, nullptr);
}

int vrx_attr_in_list(const char *const *attrs, const char *attr) noexcept
{
	if (attrs == nullptr || attr == nullptr)
		return 0;
	// Lists are long (a SAM account's has dozens) and asked once per stored
	// attribute: most names differ in their first letter already.
	const int32_t *fold = korvi::vrx::fold_table();
	for (unsigned i = 0; attrs[i] != nullptr; i++)
		if (korvi::vrx::fold_equal(fold, attrs[i], attr))
			return 1;
	return 0;
}

// A name already in the list, in whatever case, is not added twice. A null new_attr gives a plain
// copy.
const char **vrx_attr_list_copy_add(void *mem_ctx, const char *const *attrs, const char *new_attr) noexcept
{
	return list_copy(mem_ctx, attrs, vrx_attr_in_list(attrs, new_attr) ? nullptr : new_attr);
}

namespace {

// Generalized time is 17 characters, UTC time 13; any other count (a year
// beyond four digits) is refused.
char *format_time(void *mem_ctx, time_t t, bool generalized)
{
	struct tm tm;
	// Fails when the year does not fit the int in struct tm.
	if (gmtime_r(&t, &tm) == nullptr)
		return nullptr;
	// One more than the text, for the terminator. Time 0 gives "19700101000000.0Z" or, in the
	// short form, "700101000000Z".
	const size_t size = generalized ? 18 : 14;
	char *s = (char *)hpool_named_const(mem_ctx, size, "char");
	if (s == nullptr)
		return nullptr;
	unsigned year = (unsigned)(tm.tm_year + 1900);
	int r = snprintf(s, size, generalized ? "%04u%02u%02u%02u%02u%02u.0Z" : "%02u%02u%02u%02u%02u%02uZ",
	                 generalized ? year : year % 100, (unsigned)(tm.tm_mon + 1), (unsigned)tm.tm_mday,
	                 (unsigned)tm.tm_hour, (unsigned)tm.tm_min, (unsigned)tm.tm_sec);
	// snprintf() returns the length the full text would have. The year 10000 needs 18 characters
	// instead of 17, so the cut-off text is freed and null returned.
	if (r != (int)size - 1) {
		hpool_free(s);
		return nullptr;
	}
	return s;
}

} // namespace

char *vrx_timestring(void *mem_ctx, time_t t) noexcept
{
	return format_time(mem_ctx, t, true);
}

char *vrx_timestring_utc(void *mem_ctx, time_t t) noexcept
{
	return format_time(mem_ctx, t, false);
}

namespace {

time_t make_time(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s)
{
	struct tm tm = {};
	// struct tm counts years from 1900 and months from 0.
	tm.tm_year = (int)y - 1900;
	tm.tm_mon = (int)mo - 1;
	tm.tm_mday = (int)d;
	tm.tm_hour = (int)h;
	tm.tm_min = (int)mi;
	tm.tm_sec = (int)s;
	// Reads the fields as UTC, whatever the local zone. Fields out of range are carried over, not
	// refused: 30 February becomes a day in March.
	return timegm(&tm);
}

unsigned two_digit_year(unsigned y)
{
	// The short form covers 1950 to 2049: 49 is 2049 and 50 is 1950.
	return y <= 49 ? y + 2000 : y + 1900;
}

} // namespace

// Failure gives 0, which is also the time 1 January 1970, so a caller cannot tell the two apart
// from the result.
time_t vrx_string_to_time(const char *s) noexcept
{
	unsigned y, mo, d, h, mi, sec;
	// sscanf() counts the six numbers it stored, and fewer means the text was too short or not
	// numeric.
	if (s == nullptr || sscanf(s, "%04u%02u%02u%02u%02u%02u.0Z", &y, &mo, &d, &h, &mi, &sec) < 6)
		return 0;
	return make_time(y, mo, d, h, mi, sec);
}

time_t vrx_string_utc_to_time(const char *s) noexcept
{
	unsigned y, mo, d, h, mi, sec;
	if (s == nullptr || sscanf(s, "%02u%02u%02u%02u%02u%02uZ", &y, &mo, &d, &h, &mi, &sec) < 6)
		return 0;
	return make_time(two_digit_year(y), mo, d, h, mi, sec);
}

// Takes the 13-character form with a two-digit year or the longer form with a fraction after the
// seconds. Unlike the string functions above it reports bad input as an error, and *t is then left
// as it was.
int vrx_val_to_time(const struct vrx_val *v, time_t *t) noexcept
{
	// The length is tested before the last byte is read, so an empty value never indexes in front
	// of its data. Lengths 14 and 15 fit neither form.
	if (v == nullptr || v->data == nullptr || t == nullptr || (v->length != 13 && v->length < 16) ||
	    v->data[v->length - 1] != 'Z')
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	// Holds the 14 digits of the long form and a terminator, which sscanf() needs and the value
	// may not have.
	char buf[15] = {};
	unsigned y, mo, d, h, mi, sec;
	if (v->length == 13) {
		memcpy(buf, v->data, 12);
		if (sscanf(buf, "%02u%02u%02u%02u%02u%02u", &y, &mo, &d, &h, &mi, &sec) < 6)
			return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
		y = two_digit_year(y);
	} else {
		// Index 14 exists, as the length is at least 16 here. What stands between the point and
		// the Z is not read, so fractions of a second are dropped.
		if (v->data[14] != '.')
			return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
		memcpy(buf, v->data, 14);
		if (sscanf(buf, "%04u%02u%02u%02u%02u%02u", &y, &mo, &d, &h, &mi, &sec) < 6)
			return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	}
	*t = make_time(y, mo, d, h, mi, sec);
	return VRX_SUCCESS;
}
