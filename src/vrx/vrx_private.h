// Internals shared by the files of the directory database: the DN record
// and the hooks through which the DN, message and packing code reach the
// database context. The context itself (its schema, extended-component
// syntaxes, error string and debug hook) is built later in this area; until
// then each hook keeps the stand-in behaviour written beside it, which is
// what a context without schema does.
#pragma once

#include <cstdarg>
#include <cstdint>

#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "os/enum_range.h"
#include "util/hooks.h"

struct dom_sid;

struct vrx_dn_component {
	char *name;
	struct vrx_val value;
	char *folded_name;
	struct vrx_val folded_value;
};

struct vrx_dn_ext_component {
	const char *name;
	struct vrx_val value;
};

struct vrx_dn {
	struct vrx_context *context;
	bool is_special;
	bool is_invalid;
	bool casefold_valid;
	char *text;
	char *extended_text;
	char *casefold_text;
	unsigned int component_count;
	struct vrx_dn_component *components;
	// The names and values of the parsed components, each pointing into
	// this one block (a child of the DN) instead of a block of its own:
	// see dn_owns_string. NULL when none do.
	char *strings;
	size_t strings_size;
	unsigned int extended_count;
	struct vrx_dn_ext_component *extended_components;
	// The length of text when it is plain components (see dn.cpp), SIZE_MAX
	// when it is not, 0 while not known: a search compares every entry it
	// reads with one base, whose text this keeps it from reading each
	// time. Whatever drops the text (dn_free_text) forgets it.
	size_t plain_len;
};

namespace korvi::vrx_hooks {

// The registered extended-component syntax of that name (ASCII case
// ignored), or nullptr. Stand-in: none is registered.
extern constinit korvi::hook<const struct vrx_dn_extended_syntax *(struct vrx_context *vrx, const char *name)>
        dn_extended_syntax;
// Canonical form of a value of the attribute folded_name, under mem_ctx; 0
// on success. Stand-in: the built-in default syntax, a copy.
extern constinit korvi::hook<int(struct vrx_context *vrx, void *mem_ctx, const char *folded_name,
                                 const struct vrx_val *in, struct vrx_val *out)>
        canonicalise;
// Sets the context's error string. Stand-in: nothing is kept.
extern constinit korvi::hook<void(struct vrx_context *vrx, const char *text)> set_errstring;
// The context's debug hook at a level (0 fatal .. 3 trace). Stand-in: quiet.
extern constinit korvi::hook<void(struct vrx_context *vrx, int level, const char *text)> debug;

// The directory schema and SAM as the product syntaxes and the transitive
// membership rule read them, installed by the schema's code. Stand-in (no
// table, or a member left NULL): no schema, values of the DN+Binary and
// DN+String syntaxes kept and compared as they are, no link deleted, no
// domain SID.
struct schema_ops {
	// The context's schema, NULL when it has none.
	const void *(*get_schema)(struct vrx_context *vrx);
	// The link id and the LDAP OID of the syntax of an attribute by its
	// display name; false when the schema does not know it.
	bool (*attribute)(const void *schema, const char *name, int32_t *link_id, const char **syntax_oid);
	// The DN of a value of a DN syntax, under mem_ctx; NULL when the value
	// does not parse as one.
	struct vrx_dn *(*dn_parse)(void *mem_ctx, struct vrx_context *vrx, const struct vrx_val *value,
	                           const char *syntax_oid);
	// The defaultObjectCategory text of the class whose lDAPDisplayName is
	// the value, owned by the schema; NULL for an unknown class.
	const char *(*class_default_category)(const void *schema, const struct vrx_val *name);
	// Handlers of the DN+Binary and DN+String syntaxes.
	vrx_attr_handler_t dn_binary_canonicalise;
	vrx_attr_comparison_t dn_binary_comparison;
	vrx_attr_handler_t dn_string_canonicalise;
	vrx_attr_comparison_t dn_string_comparison;
	// The DN and the payload of a DN+Binary value, both new under mem_ctx;
	// false when the value does not parse, with nothing left behind.
	bool (*dn_binary_parse)(void *mem_ctx, struct vrx_context *vrx, const struct vrx_val *value, struct vrx_dn **dn,
	                        struct vrx_val *payload);
	// The RMD_FLAGS number of a stored linked value, of a parsed DN, and
	// whether the value is a deleted link.
	uint32_t (*val_rmd_flags)(const struct vrx_val *value);
	uint32_t (*dn_rmd_flags)(struct vrx_dn *dn);
	bool (*is_deleted_val)(const struct vrx_val *value);
	// The database's domain SID (searched for when not cached) and the
	// cached one only; NULL when there is none. Owned by the database.
	const struct dom_sid *(*domain_sid)(struct vrx_context *vrx);
	const struct dom_sid *(*domain_sid_cache_only)(struct vrx_context *vrx);
};
extern constinit korvi::hook<const schema_ops *(void)> schema;
} // namespace korvi::vrx_hooks

namespace korvi::vrx {

// What a message's or an element's array holds as its fields say: a count
// beside a NULL pointer is no entries, the one case of a caller's fields
// the library can tell from the fields alone.
inline uint32_t elements_held(const struct vrx_message *m) noexcept
{
	return m->elements != nullptr ? m->num_elements : 0;
}
inline uint32_t values_held(const struct vrx_message_element *el) noexcept
{
	return el->values != nullptr ? el->num_values : 0;
}
// Whether every array of the message holds what its count says it does,
// as far as the pointers tell (a NULL one with a count above 0 does not).
bool msg_shape_ok(const struct vrx_message *m) noexcept;

// The scope a caller passed, read without loading it as the enumeration:
// base and one level are theirs, any other value searches the subtree.
inline enum vrx_scope search_scope(const enum vrx_scope &scope) noexcept
{
	return korvi::enum_in(scope, VRX_SCOPE_BASE, VRX_SCOPE_ONELEVEL) ? scope : VRX_SCOPE_SUBTREE;
}

// The chunk name a database context carries; DNs refuse anything else.
inline constexpr const char *context_type = "struct vrx_context";

const struct vrx_dn_extended_syntax *extended_syntax(struct vrx_context *vrx, const char *name) noexcept;
int canonicalise(struct vrx_context *vrx, void *mem_ctx, const char *folded_name, const struct vrx_val *in,
                 struct vrx_val *out) noexcept;
void set_errstring_fmt(struct vrx_context *vrx, const char *fmt, ...) noexcept KORVI_PRINTF(2, 3);
void debug_fmt(struct vrx_context *vrx, int level, const char *fmt, ...) noexcept KORVI_PRINTF(3, 4);
// Upper-cases an attribute name byte by byte (names are ASCII).
char *attr_casefold(void *mem_ctx, const char *name) noexcept;

} // namespace korvi::vrx

#include <korvi/vrx_module.h>

struct vrx_opaque {
	struct vrx_opaque *next;
	const char *name;
	void *value;
};

struct vrx_context {
	struct vrx_module *modules;
	vrx_debug_fn debug_fn;
	void *debug_context;
	void *extended_match_rules;
	void *casefold_context;
	vrx_casefold_fn casefold_fn;
	struct vrx_opaque *opaque;
	void *attr_override_private;
	vrx_attribute_handler_override_fn_t attr_override_fn;
	uint32_t num_attributes;
	struct vrx_schema_attribute *attributes;
	// attributes[attr_first[f] .. attr_first[f + 1]) are the names whose
	// first byte folds to f (the table is in folded order): a lookup
	// searches only those, a dozen times in every search. Moved by every
	// name put in or taken out.
	uint32_t attr_first[257];
	uint32_t num_dn_extended_syntax;
	struct vrx_dn_extended_syntax *dn_extended_syntax;
	// The error string: err_buf for a short text set as it is, else a
	// chunk of the context.
	char *err_string;
	char err_buf[128];
	int transaction_active;
	int default_timeout;
	unsigned int flags;
	unsigned int create_perms;
	struct kloop_context *ev_ctx;
	bool prepare_commit_done;
	char *partial_debug;
	void *popt_options;
	// The open read scopes (see read_scope.h): how deeply they nest and
	// the number of the outermost one.
	unsigned int read_scope_depth;
	uint64_t read_scope_serial;
};

struct vrx_module {
	struct vrx_module *prev;
	struct vrx_module *next;
	struct vrx_context *vrx;
	void *private_data;
	const struct vrx_module_ops *ops;
};

struct vrx_handle {
	int status;
	enum vrx_state state;
	struct vrx_context *vrx;
	unsigned int flags;
	unsigned int custom_flags;
	int nesting;
	struct vrx_request *parent;
	const char *location;
};

namespace korvi::vrx {

// A new handle, zeroed by its caller: pending, of no error, of vrx. Shared by
// vrx_handle_new() and the handle a new request holds in its own block.
inline void handle_init(struct vrx_handle *h, struct vrx_context *vrx) noexcept
{
	h->status = VRX_SUCCESS;
	h->state = VRX_ASYNC_INIT;
	h->vrx = vrx;
}

// The "out of memory" report of the whole database: error string with the
// failing call's place, VRX_ERR_OPERATIONS_ERROR.
#define VRX_OOM(vrx) vrx_error_at((vrx), VRX_ERR_OPERATIONS_ERROR, "vrx out of memory", __FILE__, __LINE__)

// The built-in directory of module files (a build-time setting).
const char *builtin_modules_dir() noexcept;

// Runs req inside a transaction of its own: committed when the request and
// its wait succeed, cancelled otherwise, and the request's status returned.
int autotransaction_request(struct vrx_context *vrx, struct vrx_request *req) noexcept;

// What vrx_search_default_callback() makes of an entry and of the end of a
// search, into res (the request's context, not NULL); the module calls use
// them too, with no reply in between, for an entry without controls and an
// end without an extended response. msg becomes the result's, or is freed
// when the result cannot grow; ctrls become the result's when error is
// VRX_SUCCESS and are freed otherwise, and the request ends with error.
// Marking the handle done is the caller's.
int search_result_entry(struct vrx_request *req, struct vrx_result *res, struct vrx_message *msg) noexcept;
int search_result_done(struct vrx_request *req, struct vrx_result *res, struct vrx_control **ctrls, int error) noexcept;

} // namespace korvi::vrx
