/* The directory database's data model: distinguished names, messages of
 * attribute elements and counted values, the packed record backends store
 * entries in, and search filters in tree and text form.
 *
 * Everything is allocated in the hpool tree: results live under the memory
 * context the caller passes (or under the object named in the comment) and
 * go away with it. No function here aborts or throws on bad input.
 *
 * A database is opened through <korvi/vrx_module.h>: vrx_init, then
 * vrx_connect with a URL ("kvf:///path/file.kvf", or a plain path); the
 * back-end module comes from korvi/vrx beside the installed libkorvi.so, or
 * from the folders VRX_MODULES_PATH lists (vrx_init says more).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_VRX_H
#define KORVI_VRX_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* Result codes, numbered like the LDAP result codes. */
#define VRX_SUCCESS                      0
#define VRX_ERR_OPERATIONS_ERROR         1
#define VRX_ERR_INVALID_ATTRIBUTE_SYNTAX 21
#define VRX_ERR_INVALID_DN_SYNTAX        34
#define VRX_ERR_OTHER                    80

/* The deepest filter tree (and, or and not nodes count a level each, the
 * root is level 1) that the parser builds and every walker accepts; the
 * BER decoder of the LDAP codec shares it. */
#define VRX_PARSE_TREE_MAX_DEPTH 128

struct vrx_context;
struct vrx_dn;

/* A counted byte string. Values this library allocates carry one NUL byte
 * after the counted bytes.
 *
 * The fields of values, elements and messages are public, and a caller may
 * set them: a count or a length says how many entries or bytes the pointer
 * beside it holds, which the library cannot check, so that much is the
 * caller's promise (lowering a count or a length always keeps it). A NULL
 * array of elements or values holds nothing whatever its count says: the
 * vrx_msg_ calls read it as empty (an add gives it its first entry), and
 * vrx_request, vrx_add, vrx_modify, vrx_msg_sanity_check, vrx_pack_data
 * and the LDIF writers refuse a message holding one. Every
 * call reads and writes within what the fields say, with one exception:
 * vrx_msg_find_attr_as_string reads the byte after a value's length (and
 * returns the value only when it is NUL), so a value a caller adds must
 * have a readable byte there. An element's flags take any value. A list of
 * values that an add grows (vrx_msg_add_value and the adds built on it) is
 * reallocated when it is the message's own (every list this library makes
 * is) and copied when another message shares it, so the values of an
 * element a caller writes into a message's array itself must be NULL or an
 * hpool allocation before such an add. */
struct vrx_val {
	uint8_t *data;
	uint32_t length;
};

#define VRX_FLAG_MOD_ADD     1
#define VRX_FLAG_MOD_REPLACE 2
#define VRX_FLAG_MOD_DELETE  3
#define VRX_FLAG_MOD_MASK    0x3

struct vrx_message_element {
	uint32_t flags;
	const char *name;
	uint32_t num_values;
	struct vrx_val *values;
};

struct vrx_message {
	struct vrx_dn *dn;
	uint32_t num_elements;
	struct vrx_message_element *elements;
};

/* One registered syntax of extended DN components ("<GUID=...>"). Each
 * function returns 0 on success and writes a new value under mem_ctx. */
typedef int (*vrx_dn_extended_fn)(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                  struct vrx_val *out);
struct vrx_dn_extended_syntax {
	const char *name;
	vrx_dn_extended_fn read_fn;
	vrx_dn_extended_fn write_clear_fn;
	vrx_dn_extended_fn write_hex_fn;
};

/* ---- distinguished names ---- */

/* A new DN under mem_ctx (the caller frees it), parsed on first use; NULL for
 * a missing context, a text holding a NUL byte, or exhausted memory. */
KORVI_EXPORT struct vrx_dn *vrx_dn_from_vrx_val(void *mem_ctx, struct vrx_context *vrx,
                                                const struct vrx_val *strdn) KORVI_NOEXCEPT;
/* As vrx_dn_from_vrx_val for a C string; NULL text makes the empty DN. */
KORVI_EXPORT struct vrx_dn *vrx_dn_new(void *mem_ctx, struct vrx_context *vrx, const char *strdn) KORVI_NOEXCEPT;
/* As vrx_dn_new for formatted text; NULL when mem_ctx or vrx is NULL. */
KORVI_EXPORT struct vrx_dn *vrx_dn_new_fmt(void *mem_ctx, struct vrx_context *vrx, const char *fmt, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(3, 4);
/* Parses when needed; false for a DN that is not valid. Never allocates on
 * the caller's context. */
KORVI_EXPORT bool vrx_dn_validate(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* Does not parse; false for NULL or a DN marked invalid. */
KORVI_EXPORT bool vrx_dn_is_valid(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* False for NULL or invalid DNs; never parses. */
KORVI_EXPORT bool vrx_dn_is_special(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* False for NULL or invalid DNs or a NULL name. */
KORVI_EXPORT bool vrx_dn_check_special(struct vrx_dn *dn, const char *check) KORVI_NOEXCEPT;
/* False for NULL or invalid DNs. */
KORVI_EXPORT bool vrx_dn_is_null(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* False for NULL or invalid DNs. */
KORVI_EXPORT bool vrx_dn_has_extended(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* The DN's context (not owned by the caller); NULL for a NULL DN. */
KORVI_EXPORT struct vrx_context *vrx_dn_get_vrx_context(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* Text owned by the DN, valid until it changes; NULL for an invalid DN. */
KORVI_EXPORT const char *vrx_dn_get_linearized(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* A copy under mem_ctx; NULL for an invalid DN or exhausted memory. */
KORVI_EXPORT char *vrx_dn_alloc_linearized(void *mem_ctx, struct vrx_dn *dn) KORVI_NOEXCEPT;
/* Text owned by the DN, valid until it changes; NULL on failure. */
KORVI_EXPORT const char *vrx_dn_get_casefold(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* A copy under mem_ctx; NULL on failure. */
KORVI_EXPORT char *vrx_dn_alloc_casefold(void *mem_ctx, struct vrx_dn *dn) KORVI_NOEXCEPT;
/* New text under mem_ctx; mode 1 string form, 0 hex form; NULL on failure. */
KORVI_EXPORT char *vrx_dn_get_extended_linearized(void *mem_ctx, struct vrx_dn *dn, int mode) KORVI_NOEXCEPT;
/* New text under mem_ctx; NULL for an empty value or exhausted memory. */
KORVI_EXPORT char *vrx_dn_escape_value(void *mem_ctx, struct vrx_val value) KORVI_NOEXCEPT;
/* New text under mem_ctx ("example.com/Users"); NULL on failure. */
KORVI_EXPORT char *vrx_dn_canonical_string(void *mem_ctx, struct vrx_dn *dn) KORVI_NOEXCEPT;
/* As vrx_dn_canonical_string with a newline before the last part. */
KORVI_EXPORT char *vrx_dn_canonical_ex_string(void *mem_ctx, struct vrx_dn *dn) KORVI_NOEXCEPT;
/* 0 when equal; -1 or 1 when a DN cannot be folded. Never allocates on a
 * caller's context (caches go into the DNs). */
KORVI_EXPORT int vrx_dn_compare(struct vrx_dn *dn0, struct vrx_dn *dn1) KORVI_NOEXCEPT;
/* 0 when dn is base or lies below it; nonzero otherwise or on failure. */
KORVI_EXPORT int vrx_dn_compare_base(struct vrx_dn *base, struct vrx_dn *dn) KORVI_NOEXCEPT;
/* -1 when the DN does not parse. */
KORVI_EXPORT int vrx_dn_get_comp_num(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* -1 when the DN does not parse. */
KORVI_EXPORT int vrx_dn_get_extended_comp_num(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* Name owned by the DN; NULL when n is out of range or the DN is invalid. */
KORVI_EXPORT const char *vrx_dn_get_component_name(struct vrx_dn *dn, unsigned int num) KORVI_NOEXCEPT;
/* Value owned by the DN; NULL when n is out of range or the DN is invalid. */
KORVI_EXPORT const struct vrx_val *vrx_dn_get_component_val(struct vrx_dn *dn, unsigned int num) KORVI_NOEXCEPT;
/* Owned by the DN; NULL when there is no component. */
KORVI_EXPORT const char *vrx_dn_get_rdn_name(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* Owned by the DN; NULL when there is no component. */
KORVI_EXPORT const struct vrx_val *vrx_dn_get_rdn_val(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* Owned by the DN; NULL when absent. */
KORVI_EXPORT const struct vrx_val *vrx_dn_get_extended_component(struct vrx_dn *dn, const char *name) KORVI_NOEXCEPT;

/* ---- editing ---- */

/* A deep copy under mem_ctx; NULL for an invalid DN or exhausted memory. */
KORVI_EXPORT struct vrx_dn *vrx_dn_copy(void *mem_ctx, struct vrx_dn *dn) KORVI_NOEXCEPT;
/* False on refusal or failure (a failure after the change began marks dn
 * invalid); base is only read. */
KORVI_EXPORT bool vrx_dn_add_base(struct vrx_dn *dn, struct vrx_dn *base) KORVI_NOEXCEPT;
/* As vrx_dn_add_base with formatted text; leaves no temporary behind. */
KORVI_EXPORT bool vrx_dn_add_base_fmt(struct vrx_dn *dn, const char *base_fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
/* False on refusal (the empty DN takes no child) or failure. */
KORVI_EXPORT bool vrx_dn_add_child(struct vrx_dn *dn, struct vrx_dn *child) KORVI_NOEXCEPT;
/* As vrx_dn_add_child with formatted text; leaves no temporary behind. */
KORVI_EXPORT bool vrx_dn_add_child_fmt(struct vrx_dn *dn, const char *child_fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
/* False (DN unchanged) when it holds fewer than num components. */
KORVI_EXPORT bool vrx_dn_remove_base_components(struct vrx_dn *dn, unsigned int num) KORVI_NOEXCEPT;
/* False (DN unchanged) when it holds fewer than num components. */
KORVI_EXPORT bool vrx_dn_remove_child_components(struct vrx_dn *dn, unsigned int num) KORVI_NOEXCEPT;
/* False when either DN does not validate or on failure; new_dn is only read. */
KORVI_EXPORT bool vrx_dn_replace_components(struct vrx_dn *dn, struct vrx_dn *new_dn) KORVI_NOEXCEPT;
/* A new DN under mem_ctx; NULL for a DN without components or on failure. */
KORVI_EXPORT struct vrx_dn *vrx_dn_get_parent(void *mem_ctx, struct vrx_dn *dn) KORVI_NOEXCEPT;
/* VRX_SUCCESS, or VRX_ERR_OTHER with dn unchanged. */
KORVI_EXPORT int vrx_dn_set_component(struct vrx_dn *dn, int num, const char *name,
                                      const struct vrx_val val) KORVI_NOEXCEPT;
/* Copies ref_dn's components into dn (ref_dn is only read); VRX_SUCCESS,
 * VRX_ERR_OTHER for an unusable argument, VRX_ERR_OPERATIONS_ERROR on
 * exhausted memory (dn then invalid). */
KORVI_EXPORT int vrx_dn_update_components(struct vrx_dn *dn, const struct vrx_dn *ref_dn) KORVI_NOEXCEPT;
/* The value is copied; NULL removes. VRX_SUCCESS, VRX_ERR_OTHER,
 * VRX_ERR_INVALID_DN_SYNTAX (unregistered name) or VRX_ERR_OPERATIONS_ERROR. */
KORVI_EXPORT int vrx_dn_set_extended_component(struct vrx_dn *dn, const char *name,
                                               const struct vrx_val *val) KORVI_NOEXCEPT;
/* Never fails. */
KORVI_EXPORT void vrx_dn_remove_extended_components(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* Never fails; names is a NULL-terminated list. */
KORVI_EXPORT void vrx_dn_extended_filter(struct vrx_dn *dn, const char *const *accept) KORVI_NOEXCEPT;
/* False when the DN does not validate or on failure (then invalid). */
KORVI_EXPORT bool vrx_dn_minimise(struct vrx_dn *dn) KORVI_NOEXCEPT;

/* ---- messages, elements and values ---- */

/* A new empty message under mem_ctx, or NULL. */
KORVI_EXPORT struct vrx_message *vrx_msg_new(void *mem_ctx) KORVI_NOEXCEPT;
/* The add functions return VRX_SUCCESS or VRX_ERR_OPERATIONS_ERROR (the
 * message then unchanged). Element pointers taken earlier are stale after
 * any add. This one appends an element without values; its name is copied. */
KORVI_EXPORT int vrx_msg_add_empty(struct vrx_message *msg, const char *attr_name, int flags,
                                   struct vrx_message_element **return_el) KORVI_NOEXCEPT;
/* Appends a record sharing el's name and its values' bytes, with the given
 * flags; the list of values is the message's own copy, so an add to either
 * element leaves the other's as it was. */
KORVI_EXPORT int vrx_msg_add(struct vrx_message *msg, const struct vrx_message_element *el, int flags) KORVI_NOEXCEPT;
/* Adds a value to the first element of that name (made when absent); the
 * data stays the caller's. */
KORVI_EXPORT int vrx_msg_add_value(struct vrx_message *msg, const char *attr_name, const struct vrx_val *val,
                                   struct vrx_message_element **return_el) KORVI_NOEXCEPT;
/* As vrx_msg_add_value, then the data moves under the message. */
KORVI_EXPORT int vrx_msg_add_steal_value(struct vrx_message *msg, const char *attr_name,
                                         struct vrx_val *val) KORVI_NOEXCEPT;
/* Shares the string; an empty one adds nothing. */
KORVI_EXPORT int vrx_msg_add_string(struct vrx_message *msg, const char *attr_name, const char *str) KORVI_NOEXCEPT;
/* The string moves under the message; an empty one adds nothing. */
KORVI_EXPORT int vrx_msg_add_steal_string(struct vrx_message *msg, const char *attr_name, char *str) KORVI_NOEXCEPT;
/* Adds a copy of the DN's text, owned by the message. */
KORVI_EXPORT int vrx_msg_add_linearized_dn(struct vrx_message *msg, const char *attr_name,
                                           struct vrx_dn *dn) KORVI_NOEXCEPT;
/* Adds formatted text owned by the message, even when empty. */
KORVI_EXPORT int vrx_msg_add_fmt(struct vrx_message *msg, const char *attr_name, const char *fmt, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(3, 4);
/* Owned by the message; NULL when absent. */
KORVI_EXPORT struct vrx_message_element *vrx_msg_find_element(const struct vrx_message *msg,
                                                              const char *attr_name) KORVI_NOEXCEPT;
/* Owned by the element; NULL when absent. */
KORVI_EXPORT struct vrx_val *vrx_msg_find_val(const struct vrx_message_element *el, struct vrx_val *val) KORVI_NOEXCEPT;
/* Owned by the message; NULL when absent. */
KORVI_EXPORT const struct vrx_val *vrx_msg_find_vrx_val(const struct vrx_message *msg,
                                                        const char *attr_name) KORVI_NOEXCEPT;
/* 1 when the first element of that name holds the string, else 0. */
KORVI_EXPORT int vrx_msg_check_string_attribute(const struct vrx_message *msg, const char *name,
                                                const char *value) KORVI_NOEXCEPT;
/* 1 for equal lengths and bytes, else 0; never allocates. */
KORVI_EXPORT int vrx_val_equal_exact(const struct vrx_val *v1, const struct vrx_val *v2) KORVI_NOEXCEPT;
/* Length difference first, then bytes; never allocates. */
KORVI_EXPORT int vrx_val_string_cmp(const struct vrx_val *v, const char *str) KORVI_NOEXCEPT;
/* A copy under mem_ctx; {NULL, 0} on exhausted memory. */
KORVI_EXPORT struct vrx_val vrx_val_dup(void *mem_ctx, const struct vrx_val *v) KORVI_NOEXCEPT;
/* The typed getters return the default for a missing or unreadable value. */
KORVI_EXPORT int vrx_msg_find_attr_as_int(const struct vrx_message *msg, const char *attr_name,
                                          int default_value) KORVI_NOEXCEPT;
/* -1 reads as 4294967295; never allocates. */
KORVI_EXPORT unsigned int vrx_msg_find_attr_as_uint(const struct vrx_message *msg, const char *attr_name,
                                                    unsigned int default_value) KORVI_NOEXCEPT;
/* The default for text out of range; never allocates. */
KORVI_EXPORT int64_t vrx_msg_find_attr_as_int64(const struct vrx_message *msg, const char *attr_name,
                                                int64_t default_value) KORVI_NOEXCEPT;
/* The default for text out of range; never allocates. */
KORVI_EXPORT uint64_t vrx_msg_find_attr_as_uint64(const struct vrx_message *msg, const char *attr_name,
                                                  uint64_t default_value) KORVI_NOEXCEPT;
/* The default for text that is not one whole number; allocates only a
 * temporary. */
KORVI_EXPORT double vrx_msg_find_attr_as_double(const struct vrx_message *msg, const char *attr_name,
                                                double default_value) KORVI_NOEXCEPT;
/* TRUE gives 1, FALSE 0 (any case), anything else the default. */
KORVI_EXPORT int vrx_msg_find_attr_as_bool(const struct vrx_message *msg, const char *attr_name,
                                           int default_value) KORVI_NOEXCEPT;
/* Owned by the message, or the default. */
KORVI_EXPORT const char *vrx_msg_find_attr_as_string(const struct vrx_message *msg, const char *attr_name,
                                                     const char *default_value) KORVI_NOEXCEPT;
/* A new DN under mem_ctx; NULL when absent or not a valid DN. */
KORVI_EXPORT struct vrx_dn *vrx_msg_find_attr_as_dn(struct vrx_context *vrx, void *mem_ctx,
                                                    const struct vrx_message *msg,
                                                    const char *attr_name) KORVI_NOEXCEPT;
/* 0 when the counts are equal and every value of el1 is in el2; never
 * allocates. */
KORVI_EXPORT int vrx_msg_element_compare(const struct vrx_message_element *el1,
                                         const struct vrx_message_element *el2) KORVI_NOEXCEPT;
/* True for the same values in the same order; never allocates. */
KORVI_EXPORT bool vrx_msg_element_equal_ordered(const struct vrx_message_element *el1,
                                                const struct vrx_message_element *el2) KORVI_NOEXCEPT;
/* Names without regard to ASCII case; never allocates. */
KORVI_EXPORT int vrx_msg_element_compare_name(const struct vrx_message_element *el1,
                                              const struct vrx_message_element *el2) KORVI_NOEXCEPT;
/* Sorts by name in place; never allocates or fails. */
KORVI_EXPORT void vrx_msg_sort_elements(struct vrx_message *msg) KORVI_NOEXCEPT;
/* New message under mem_ctx sharing names and values (an add to one of its
 * elements copies that element's list first); NULL on failure. */
KORVI_EXPORT struct vrx_message *vrx_msg_copy_shallow(void *mem_ctx, const struct vrx_message *msg) KORVI_NOEXCEPT;
/* Deep copy under mem_ctx; NULL for a message without a valid DN or on
 * exhausted memory. */
KORVI_EXPORT struct vrx_message *vrx_msg_copy(void *mem_ctx, const struct vrx_message *msg) KORVI_NOEXCEPT;
/* VRX_SUCCESS with *msg_out under mem_ctx, or VRX_ERR_OPERATIONS_ERROR. */
KORVI_EXPORT int vrx_msg_normalize(struct vrx_context *vrx, void *mem_ctx, const struct vrx_message *msg,
                                   struct vrx_message **msg_out) KORVI_NOEXCEPT;
/* Under the vrx context; NULL on failure. */
KORVI_EXPORT struct vrx_message *vrx_msg_canonicalize(struct vrx_context *vrx,
                                                      const struct vrx_message *msg) KORVI_NOEXCEPT;
/* VRX_SUCCESS with *msg_out under mem_ctx (sharing msg1's DN), or
 * VRX_ERR_OPERATIONS_ERROR. */
KORVI_EXPORT int vrx_msg_difference(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg1,
                                    struct vrx_message *msg2, struct vrx_message **msg_out) KORVI_NOEXCEPT;
/* Under the vrx context; NULL on failure. */
KORVI_EXPORT struct vrx_message *vrx_msg_diff(struct vrx_context *vrx, struct vrx_message *msg1,
                                              struct vrx_message *msg2) KORVI_NOEXCEPT;
/* Frees nothing. */
KORVI_EXPORT void vrx_msg_remove_element(struct vrx_message *msg, struct vrx_message_element *el) KORVI_NOEXCEPT;
/* Removes every element of that name; frees nothing. */
KORVI_EXPORT void vrx_msg_remove_attr(struct vrx_message *msg, const char *attr) KORVI_NOEXCEPT;
/* The first element of that name gets a copy of replace (owned by the
 * message); VRX_SUCCESS also when absent, else VRX_ERR_OPERATIONS_ERROR. */
KORVI_EXPORT int vrx_msg_rename_attr(struct vrx_message *msg, const char *attr, const char *replace) KORVI_NOEXCEPT;
/* Appends the element under its old name and renames the original; values
 * shared. VRX_SUCCESS also when absent, else VRX_ERR_OPERATIONS_ERROR. */
KORVI_EXPORT int vrx_msg_copy_attr(struct vrx_message *msg, const char *attr, const char *replace) KORVI_NOEXCEPT;
/* VRX_SUCCESS, VRX_ERR_INVALID_DN_SYNTAX or VRX_ERR_INVALID_ATTRIBUTE_SYNTAX
 * (the context's error string then says why). */
KORVI_EXPORT int vrx_msg_sanity_check(struct vrx_context *vrx, const struct vrx_message *msg) KORVI_NOEXCEPT;
/* New list under mem_ctx sharing the strings; NULL on exhausted memory. */
KORVI_EXPORT const char **vrx_attr_list_copy(void *mem_ctx, const char *const *attrs) KORVI_NOEXCEPT;
/* As vrx_attr_list_copy, with new_attr appended when absent. */
KORVI_EXPORT const char **vrx_attr_list_copy_add(void *mem_ctx, const char *const *attrs,
                                                 const char *new_attr) KORVI_NOEXCEPT;
/* 1 when present (ASCII case ignored), else 0; never allocates. */
KORVI_EXPORT int vrx_attr_in_list(const char *const *attrs, const char *attr) KORVI_NOEXCEPT;
/* New text under mem_ctx; NULL on failure. */
KORVI_EXPORT char *vrx_timestring(void *mem_ctx, time_t t) KORVI_NOEXCEPT;
/* New two-digit-year text under mem_ctx; NULL on failure. */
KORVI_EXPORT char *vrx_timestring_utc(void *mem_ctx, time_t t) KORVI_NOEXCEPT;
/* 0 for NULL or unreadable text. */
KORVI_EXPORT time_t vrx_string_to_time(const char *s) KORVI_NOEXCEPT;
/* 0 for NULL or unreadable text; years 00-49 are 20xx. */
KORVI_EXPORT time_t vrx_string_utc_to_time(const char *s) KORVI_NOEXCEPT;
/* VRX_SUCCESS or VRX_ERR_INVALID_ATTRIBUTE_SYNTAX. */
KORVI_EXPORT int vrx_val_to_time(const struct vrx_val *v, time_t *t) KORVI_NOEXCEPT;

/* ---- packed records ---- */

/* 0 with data under the vrx context (caller frees), or -1 with ENOMEM. */
KORVI_EXPORT int vrx_pack_data(struct vrx_context *vrx, const struct vrx_message *message,
                               struct vrx_val *data) KORVI_NOEXCEPT;
/* 0, or -1 with EIO (malformed) or ENOMEM; everything goes under message. */
KORVI_EXPORT int vrx_unpack_data(struct vrx_context *vrx, const struct vrx_val *data,
                                 struct vrx_message *message) KORVI_NOEXCEPT;
/* As vrx_unpack_data keeping only the names among the first list_size
 * entries of list; *nb_attributes_indb gets the stored count. */
KORVI_EXPORT int vrx_unpack_data_only_attr_list(struct vrx_context *vrx, const struct vrx_val *data,
                                                struct vrx_message *message, const char *const *list,
                                                unsigned int list_size,
                                                unsigned int *nb_attributes_indb) KORVI_NOEXCEPT;

/* ---- search filters ---- */

enum vrx_parse_op {
	VRX_OP_AND = 1,
	VRX_OP_OR = 2,
	VRX_OP_NOT = 3,
	VRX_OP_EQUALITY = 4,
	VRX_OP_SUBSTRING = 5,
	VRX_OP_GREATER = 6,
	VRX_OP_LESS = 7,
	VRX_OP_PRESENT = 8,
	VRX_OP_APPROX = 9,
	VRX_OP_EXTENDED = 10
};

struct vrx_parse_tree {
	enum vrx_parse_op operation;
	union {
		struct {
			struct vrx_parse_tree *child;
		} isnot;
		struct {
			const char *attr;
			struct vrx_val value;
		} equality;
		struct {
			const char *attr;
			int starts_with_wildcard;
			int ends_with_wildcard;
			struct vrx_val **chunks;
		} substring;
		struct {
			const char *attr;
		} present;
		struct {
			const char *attr;
			struct vrx_val value;
		} comparison;
		struct {
			const char *attr;
			int dn_attributes;
			const char *rule_oid;
			struct vrx_val value;
		} extended;
		struct {
			uint32_t num_children;
			struct vrx_parse_tree **children;
		} list;
	} u;
};

/* The tree under mem_ctx; NULL when the text does not parse (or nests
 * deeper than VRX_PARSE_TREE_MAX_DEPTH). */
KORVI_EXPORT struct vrx_parse_tree *vrx_parse_tree(void *mem_ctx, const char *s) KORVI_NOEXCEPT;
/* New text under mem_ctx; NULL for a bad or too deep tree, or on failure. */
KORVI_EXPORT char *vrx_filter_from_tree(void *mem_ctx, const struct vrx_parse_tree *tree) KORVI_NOEXCEPT;
/* New text under mem_ctx; NULL on failure. */
KORVI_EXPORT char *vrx_binary_encode(void *mem_ctx, struct vrx_val val) KORVI_NOEXCEPT;
/* As vrx_binary_encode for a C string; NULL for NULL or on failure. */
KORVI_EXPORT char *vrx_binary_encode_string(void *mem_ctx, const char *string) KORVI_NOEXCEPT;
/* Bytes under mem_ctx; {NULL, 0} for a bad escape or exhausted memory. */
KORVI_EXPORT struct vrx_val vrx_binary_decode(void *mem_ctx, const char *str) KORVI_NOEXCEPT;
/* The first nonzero callback result, else 0; -1 for a tree too deep. */
KORVI_EXPORT int vrx_parse_tree_walk(struct vrx_parse_tree *tree, int (*callback)(struct vrx_parse_tree *tree, void *),
                                     void *private_context) KORVI_NOEXCEPT;
/* Replacement pointers are stored, not copied; returns 0 (-1 too deep). */
KORVI_EXPORT int vrx_parse_tree_attr_replace(struct vrx_parse_tree *tree, const char *attr,
                                             const char *replace) KORVI_NOEXCEPT;
/* Copy of the node structure under mem_ctx sharing strings and values;
 * NULL on failure or for a tree too deep. */
KORVI_EXPORT struct vrx_parse_tree *vrx_parse_tree_copy_shallow(void *mem_ctx,
                                                                const struct vrx_parse_tree *ot) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
