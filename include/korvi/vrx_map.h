/*
 * The mapping module of the directory database: a module that presents one
 * tree whose entries are stored in two parts, a remote part under other
 * attribute names, value forms and base DN, and a local part beside it for
 * the attributes without remote counterpart. A module using it calls
 * vrx_map_init from its initialisation.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads").
 */
#ifndef KORVI_VRX_MAP_H
#define KORVI_VRX_MAP_H

#include <stdbool.h>

#include <korvi/export.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

KORVI_BEGIN_DECLS

/* Rule types */
#define VRX_MAP_IGNORE            0
#define VRX_MAP_KEEP              1
#define VRX_MAP_RENAME            2
#define VRX_MAP_CONVERT           3
#define VRX_MAP_GENERATE          4
#define VRX_MAP_RENAME_UNLESS_ADD 5

#define VRX_MAP_MAX_REMOTE_NAMES  10

typedef int (*vrx_map_convert_operator_fn)(struct vrx_module *module, void *mem_ctx, struct vrx_parse_tree **new_node,
                                           const struct vrx_parse_tree *tree);
/* A value in the other form under mem_ctx; data NULL on failure. */
typedef struct vrx_val (*vrx_map_convert_fn)(struct vrx_module *module, void *mem_ctx, const struct vrx_val *val);
typedef struct vrx_message_element *(*vrx_map_generate_local_fn)(struct vrx_module *module, void *mem_ctx,
                                                                 const char *local_attr,
                                                                 const struct vrx_message *remote);
typedef void (*vrx_map_generate_remote_fn)(struct vrx_module *module, const char *local_attr,
                                           const struct vrx_message *old, struct vrx_message *remote,
                                           struct vrx_message *local);

/* One translation rule; a table of them ends with a NULL local_name. */
struct vrx_map_attribute {
	const char *local_name; /* "*": the wildcard rule */
	unsigned int type;
	vrx_map_convert_operator_fn convert_operator;
	union {
		struct {
			const char *remote_name;
		} rename; /* VRX_MAP_RENAME, VRX_MAP_RENAME_UNLESS_ADD */
		struct {
			const char *remote_name;
			vrx_map_convert_fn convert_local;
			vrx_map_convert_fn convert_remote;
		} convert;
		struct {
			vrx_map_generate_local_fn generate_local;
			vrx_map_generate_remote_fn generate_remote;
			const char *remote_names[VRX_MAP_MAX_REMOTE_NAMES];
		} generate;
	} u;
};

/* An object-class translation; a table ends with a NULL local (or remote)
 * name. The name lists are the using module's; this module does not read
 * them. */
struct vrx_map_class {
	const char *local_name;
	const char *remote_name;
	const char *base_classes[10];
	const char *musts[30];
	const char *mays[30];
};

struct vrx_map_context {
	struct vrx_map_attribute *attribute_maps;
	const struct vrx_map_class *class_maps;
	const char *const *wildcard_attributes;
	const char *extra_objectclass;
	struct vrx_dn *local_base;
	struct vrx_dn *remote_base;
};

/* The module's private data. */
struct map_private {
	void *owner_private; /* the using module's; never read here */
	struct vrx_map_context *context;
};

struct map_reply {
	struct map_reply *next;
	struct vrx_reply *remote;
	struct vrx_reply *local;
};

/* The state of one request, under the request. */
struct map_context {
	struct vrx_module *module;
	struct vrx_request *request;
	struct vrx_dn *local_dn;
	const struct vrx_parse_tree *local_tree;
	const char *const *local_attrs;
	const char *const *remote_attrs;
	const char *const *all_attrs;
	struct vrx_message *local_msg;
	struct vrx_request *remote_req;
	struct map_reply *reply_list;
	struct map_reply *reply_current;
	struct vrx_reply *remote_done;
};

/* Sets the module up: private data under the module, the bases from the
 * "@MAP=<name>" record (none without a name), the rule table (the caller's
 * rules, then the built-in "dn" and "objectClass" rules). The tables given
 * are referenced, not copied. A result code; on failure nothing stays
 * installed. */
KORVI_EXPORT int vrx_map_init(struct vrx_module *module, const struct vrx_map_attribute *attrs,
                              const struct vrx_map_class *ocls, const char *const *wildcard_attributes,
                              const char *add_objectclass, const char *name) KORVI_NOEXCEPT;
/* The module's map context (the module's); NULL before vrx_map_init. */
KORVI_EXPORT const struct vrx_map_context *map_get_context(struct vrx_module *module) KORVI_NOEXCEPT;
/* A zeroed state under req, or NULL with "Out of Memory" set. */
KORVI_EXPORT struct map_context *map_init_context(struct vrx_module *module, struct vrx_request *req) KORVI_NOEXCEPT;
/* Both base DNs are set. Never fails. */
KORVI_EXPORT bool map_check_local_db(struct vrx_module *module) KORVI_NOEXCEPT;
/* The rule of a local or remote attribute name (the context's), or NULL. */
KORVI_EXPORT const struct vrx_map_attribute *map_attr_find_local(const struct vrx_map_context *data,
                                                                 const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT const struct vrx_map_attribute *map_attr_find_remote(const struct vrx_map_context *data,
                                                                  const char *name) KORVI_NOEXCEPT;
/* A rule exists for the local name and does not ignore it. */
KORVI_EXPORT bool map_attr_check_remote(const struct vrx_map_context *data, const char *name) KORVI_NOEXCEPT;
/* The translated name as a new string under mem_ctx; NULL for a name the
 * rule does not translate, or on failure. */
KORVI_EXPORT const char *map_attr_map_local(void *mem_ctx, const struct vrx_map_attribute *map,
                                            const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT const char *map_attr_map_remote(void *mem_ctx, const struct vrx_map_attribute *map,
                                             const char *name) KORVI_NOEXCEPT;
/* The translated value under mem_ctx; data NULL on failure. */
KORVI_EXPORT struct vrx_val vrx_val_map_local(struct vrx_module *module, void *mem_ctx,
                                              const struct vrx_map_attribute *map,
                                              const struct vrx_val *val) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_val vrx_val_map_remote(struct vrx_module *module, void *mem_ctx,
                                               const struct vrx_map_attribute *map,
                                               const struct vrx_val *val) KORVI_NOEXCEPT;
/* The DN lies at or below the local base (true without one). */
KORVI_EXPORT bool vrx_dn_check_local(struct vrx_module *module, struct vrx_dn *dn) KORVI_NOEXCEPT;
/* A new DN under mem_ctx with every component translated (the base is not
 * changed); NULL for a NULL DN, an untranslatable component, or on
 * failure. */
KORVI_EXPORT struct vrx_dn *vrx_dn_map_local(struct vrx_module *module, void *mem_ctx,
                                             struct vrx_dn *dn) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_dn *vrx_dn_map_remote(struct vrx_module *module, void *mem_ctx,
                                              struct vrx_dn *dn) KORVI_NOEXCEPT;
/* A remote DN moved to the local base and translated to local form, under
 * mem_ctx; NULL on failure. */
KORVI_EXPORT struct vrx_dn *vrx_dn_map_rebase_remote(struct vrx_module *module, void *mem_ctx,
                                                     struct vrx_dn *dn) KORVI_NOEXCEPT;
/* Appends the names of more (the pointers) to *attrs, reallocated under
 * mem_ctx; 0, or -1 with "Out of Memory" and *attrs unchanged. */
KORVI_EXPORT int map_attrs_merge(struct vrx_module *module, void *mem_ctx, const char ***attrs,
                                 const char *const *more) KORVI_NOEXCEPT;
/* Sends the request to the next module with its DNs moved to the remote
 * base; a result code. */
KORVI_EXPORT int vrx_next_remote_request(struct vrx_module *module, struct vrx_request *request) KORVI_NOEXCEPT;
/* A base search of dn (NULL tree: every entry) under ac with the caller's
 * request as parent; NULL on failure. */
KORVI_EXPORT struct vrx_request *map_search_base_req(struct map_context *ac, struct vrx_dn *dn,
                                                     const char *const *attrs, const struct vrx_parse_tree *tree,
                                                     void *context, vrx_request_callback_t callback) KORVI_NOEXCEPT;
/* A modify of the record at olddn replacing "isMapped" by newdn's text,
 * under ac (the message belongs to the request); NULL on failure. */
KORVI_EXPORT struct vrx_request *map_build_fixup_req(struct map_context *ac, struct vrx_dn *olddn, struct vrx_dn *newdn,
                                                     void *context, vrx_request_callback_t callback) KORVI_NOEXCEPT;
/* The change operations for a module's table: each splits the entry into
 * its local part (under the local base, with "isMapped") and its remote
 * part (under the remote base) and sends them down, local first; the
 * caller's request ends with the remote result. A result code when the
 * change is refused before anything is sent (VRX_ERR_OPERATIONS_ERROR,
 * VRX_ERR_AFFECTS_MULTIPLE_DSAS for a rename across the local base). */
KORVI_EXPORT int vrx_map_add(struct vrx_module *module, struct vrx_request *req) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_map_modify(struct vrx_module *module, struct vrx_request *req) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_map_delete(struct vrx_module *module, struct vrx_request *req) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_map_rename(struct vrx_module *module, struct vrx_request *req) KORVI_NOEXCEPT;
/* The search for a module's table: the remote part is searched in remote
 * terms, each entry comes back in local form completed with its local
 * record and is checked against the caller's search before it is sent.
 * A result code when refused before anything is sent. */
KORVI_EXPORT int vrx_map_search(struct vrx_module *module, struct vrx_request *req) KORVI_NOEXCEPT;
/* Checks one converted entry against the caller's search and sends it with
 * the attributes asked for (the message moves to the caller's request); a
 * result code, VRX_SUCCESS also for an entry dropped as not matching. */
KORVI_EXPORT int map_return_entry(struct map_context *ac, struct vrx_reply *ares) KORVI_NOEXCEPT;
/* The remote form of one filter leaf under the rule, in *new_node under
 * mem_ctx (NULL: the leaf is dropped); a result code. */
KORVI_EXPORT int map_subtree_collect_remote_simple(struct vrx_module *module, void *mem_ctx,
                                                   struct vrx_parse_tree **new_node, const struct vrx_parse_tree *tree,
                                                   const struct vrx_map_attribute *map) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
