/* The directory database context, its module stack and its requests.
 *
 * A context (vrx_init) is the handle of one open database; vrx_connect puts
 * a backend under it and stacks modules on top. Requests enter at the top of
 * the stack and travel down; replies travel back to the request's callback.
 * Everything hangs in the hpool tree under the memory context named in each
 * comment. No function here aborts or throws on bad input.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_VRX_MODULE_H
#define KORVI_VRX_MODULE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/vrx.h>

KORVI_BEGIN_DECLS

struct kloop_context;

#define VRX_ERR_PROTOCOL_ERROR                 2
#define VRX_ERR_TIME_LIMIT_EXCEEDED            3
#define VRX_ERR_SIZE_LIMIT_EXCEEDED            4
#define VRX_ERR_COMPARE_FALSE                  5
#define VRX_ERR_COMPARE_TRUE                   6
#define VRX_ERR_AUTH_METHOD_NOT_SUPPORTED      7
#define VRX_ERR_STRONG_AUTH_REQUIRED           8
#define VRX_ERR_REFERRAL                       10
#define VRX_ERR_ADMIN_LIMIT_EXCEEDED           11
#define VRX_ERR_UNSUPPORTED_CRITICAL_EXTENSION 12
#define VRX_ERR_CONFIDENTIALITY_REQUIRED       13
#define VRX_ERR_SASL_BIND_IN_PROGRESS          14
#define VRX_ERR_NO_SUCH_ATTRIBUTE              16
#define VRX_ERR_UNDEFINED_ATTRIBUTE_TYPE       17
#define VRX_ERR_INAPPROPRIATE_MATCHING         18
#define VRX_ERR_CONSTRAINT_VIOLATION           19
#define VRX_ERR_ATTRIBUTE_OR_VALUE_EXISTS      20
#define VRX_ERR_NO_SUCH_OBJECT                 32
#define VRX_ERR_ALIAS_PROBLEM                  33
#define VRX_ERR_ALIAS_DEREFERENCING_PROBLEM    36
#define VRX_ERR_INAPPROPRIATE_AUTHENTICATION   48
#define VRX_ERR_INVALID_CREDENTIALS            49
#define VRX_ERR_INSUFFICIENT_ACCESS_RIGHTS     50
#define VRX_ERR_BUSY                           51
#define VRX_ERR_UNAVAILABLE                    52
#define VRX_ERR_UNWILLING_TO_PERFORM           53
#define VRX_ERR_LOOP_DETECT                    54
#define VRX_ERR_NAMING_VIOLATION               64
#define VRX_ERR_OBJECT_CLASS_VIOLATION         65
#define VRX_ERR_NOT_ALLOWED_ON_NON_LEAF        66
#define VRX_ERR_NOT_ALLOWED_ON_RDN             67
#define VRX_ERR_ENTRY_ALREADY_EXISTS           68
#define VRX_ERR_OBJECT_CLASS_MODS_PROHIBITED   69
#define VRX_ERR_AFFECTS_MULTIPLE_DSAS          71

#define VRX_DEBUG_FATAL                        0
#define VRX_DEBUG_ERROR                        1
#define VRX_DEBUG_WARNING                      2
#define VRX_DEBUG_TRACE                        3

#define VRX_FLG_NOSYNC                         0x2
#define VRX_FLG_SHOW_BINARY                    0x10
#define VRX_FLG_ENABLE_TRACING                 0x20

#define VRX_VERSION                            "1.1.26"

enum vrx_request_type {
	VRX_SEARCH = 0,
	VRX_ADD = 1,
	VRX_MODIFY = 2,
	VRX_DELETE = 3,
	VRX_RENAME = 4,
	VRX_EXTENDED = 5,
	VRX_REQ_REGISTER_CONTROL = 6,
	VRX_REQ_REGISTER_PARTITION = 7
};

enum vrx_scope {
	VRX_SCOPE_BASE = 0,
	VRX_SCOPE_ONELEVEL = 1,
	VRX_SCOPE_SUBTREE = 2
};
enum vrx_state {
	VRX_ASYNC_INIT = 0,
	VRX_ASYNC_PENDING = 1,
	VRX_ASYNC_DONE = 2
};
enum vrx_reply_type {
	VRX_REPLY_ENTRY = 0,
	VRX_REPLY_REFERRAL = 1,
	VRX_REPLY_DONE = 2
};
enum vrx_wait_type {
	VRX_WAIT_ALL = 0,
	VRX_WAIT_NONE = 1
};

#define VRX_HANDLE_FLAG_DONE_CALLED 0x1
#define VRX_HANDLE_FLAG_UNTRUSTED   0x2

/* The library's own OIDs lie under this UUID-derived arc (2.25, X.667). */
#define VRX_PRIVATE_OID_ARC "2.25.220081956515882233022376834159529941298"
/* The sequence-number extended operation. */
#define VRX_EXTENDED_SEQUENCE_NUMBER VRX_PRIVATE_OID_ARC ".4.3"

struct vrx_module;
struct vrx_handle;
struct vrx_request;
struct vrx_reply;

struct vrx_control {
	const char *oid;
	int critical;
	void *data;
};

struct vrx_extended {
	const char *oid;
	void *data;
};

struct vrx_result {
	uint32_t count;
	struct vrx_message **msgs;
	struct vrx_extended *extended;
	struct vrx_control **controls;
	char **refs;
};

struct vrx_reply {
	int error;
	enum vrx_reply_type type;
	struct vrx_message *message;
	struct vrx_extended *response;
	struct vrx_control **controls;
	char *referral;
};

struct vrx_seqnum_request {
	int type;
};

struct vrx_seqnum_result {
	uint64_t seq_num;
	uint32_t flags;
};

typedef int (*vrx_request_callback_t)(struct vrx_request *req, struct vrx_reply *reply);

struct vrx_request {
	enum vrx_request_type operation;
	union {
		struct {
			struct vrx_dn *base;
			enum vrx_scope scope;
			struct vrx_parse_tree *tree;
			const char *const *attrs;
		} search;
		struct {
			const struct vrx_message *message;
		} add;
		struct {
			const struct vrx_message *message;
		} mod;
		struct {
			struct vrx_dn *dn;
		} del;
		struct {
			struct vrx_dn *olddn;
			struct vrx_dn *newdn;
		} rename;
		struct {
			const char *oid;
			void *data;
		} extended;
		struct {
			const char *oid;
		} reg_control;
		struct {
			struct vrx_dn *dn;
		} reg_partition;
	} op;
	struct vrx_control **controls;
	void *context;
	vrx_request_callback_t callback;
	int timeout;
	time_t starttime;
	struct vrx_handle *handle;
};

/* Each slot returns a result code; a NULL slot hands the operation on to the
 * module below. */
struct vrx_module_ops {
	const char *name;
	int (*init_context)(struct vrx_module *module);
	int (*search)(struct vrx_module *module, struct vrx_request *req);
	int (*add)(struct vrx_module *module, struct vrx_request *req);
	int (*modify)(struct vrx_module *module, struct vrx_request *req);
	int (*del)(struct vrx_module *module, struct vrx_request *req);
	int (*rename)(struct vrx_module *module, struct vrx_request *req);
	int (*request)(struct vrx_module *module, struct vrx_request *req);
	int (*extended)(struct vrx_module *module, struct vrx_request *req);
	int (*start_transaction)(struct vrx_module *module);
	int (*prepare_commit)(struct vrx_module *module);
	int (*end_transaction)(struct vrx_module *module);
	int (*del_transaction)(struct vrx_module *module);
};

typedef int (*vrx_connect_fn)(struct vrx_context *vrx, const char *url, unsigned int flags, const char *options[],
                              struct vrx_module **module);
typedef int (*vrx_hook_fn)(struct vrx_context *vrx, int hook_type);
typedef void (*vrx_debug_fn)(void *context, int level, const char *fmt, va_list ap) KORVI_PRINTF(3, 0);
typedef char *(*vrx_casefold_fn)(void *context, void *mem_ctx, const char *s, size_t n);

/* ---- context ---- */

/* A new context under mem_ctx (the caller frees it); ev may be NULL (the
 * context then owns a loop). NULL when the module path does not load or
 * memory runs out.
 *
 * The back-ends (the kvf back-end is one) are module files, loaded here:
 * first from the colon-separated list of module files and folders that
 * VRX_MODULES_PATH names, when the environment sets it (ignored in a setuid
 * or setgid program), then from the folder korvi/vrx beside the installed
 * libkorvi.so (LIBDIR/korvi/vrx, where `cmake --install` puts them, whatever
 * the prefix; a missing folder is no error). A module file or folder that
 * its group or others may write, or that belongs to another user than root
 * or the caller, is refused. */
KORVI_EXPORT struct vrx_context *vrx_init(void *mem_ctx, struct kloop_context *ev) KORVI_NOEXCEPT;
/* A result code; on failure the context stays allocated for the caller to
 * free and its error string says why (vrx_errstring).
 *
 * The URL's text up to its first ':' names the back-end: "kvf:///var/db/x.kvf"
 * (or "kvf://x.kvf", relative to the working folder) opens a kvf file, made
 * when missing with the context's create mode (0600 unless set); a URL with
 * no ':' at all, "/var/db/x.kvf", is a kvf file too. A path that holds a ':'
 * needs the "kvf://" form. No back-end of that name loaded:
 * VRX_ERR_OTHER, "Unable to find backend for '...' - do you need to set
 * VRX_MODULES_PATH?". */
KORVI_EXPORT int vrx_connect(struct vrx_context *vrx, const char *url, unsigned int flags,
                             const char *options[]) KORVI_NOEXCEPT;
/* Always 0. */
KORVI_EXPORT int vrx_global_init(void) KORVI_NOEXCEPT;
/* Setters store, getters return the stored value; none allocates. */
KORVI_EXPORT void vrx_set_flags(struct vrx_context *vrx, unsigned int flags) KORVI_NOEXCEPT;
KORVI_EXPORT unsigned int vrx_get_flags(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT unsigned int vrx_module_flags(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_set_create_perms(struct vrx_context *vrx, unsigned int perms) KORVI_NOEXCEPT;
KORVI_EXPORT unsigned int vrx_get_create_perms(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_set_event_context(struct vrx_context *vrx, struct kloop_context *ev) KORVI_NOEXCEPT;
/* Not owned by the caller. */
KORVI_EXPORT struct kloop_context *vrx_get_event_context(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* The address of the context's option-table slot. */
KORVI_EXPORT void **vrx_module_popt_options(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* VRX_SUCCESS, or VRX_ERR_OTHER when no node can be allocated. The name
 * pointer is stored, not copied: it must outlive the context. So is value,
 * unread by the context: what it points to stays the caller's to keep. */
KORVI_EXPORT int vrx_set_opaque(struct vrx_context *vrx, const char *name, void *value) KORVI_NOEXCEPT;
/* The stored value (not owned by the caller) or NULL. */
KORVI_EXPORT void *vrx_get_opaque(struct vrx_context *vrx, const char *name) KORVI_NOEXCEPT;
/* Fills the unset naming-context opaques from the root entry; never fails. */
KORVI_EXPORT void vrx_set_default_dns(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* Owned by the context; NULL when unset or not a DN. */
KORVI_EXPORT struct vrx_dn *vrx_get_root_basedn(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_dn *vrx_get_config_basedn(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_dn *vrx_get_schema_basedn(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_dn *vrx_get_default_basedn(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* Owned by the context, valid until the next change; NULL when unset. */
KORVI_EXPORT const char *vrx_errstring(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* Keep the old text when memory runs out. */
KORVI_EXPORT void vrx_set_errstring(struct vrx_context *vrx, const char *text) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_asprintf_errstring(struct vrx_context *vrx, const char *fmt, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(2, 3);
KORVI_EXPORT void vrx_reset_err_string(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* Sets "text at file:line" and returns code. */
KORVI_EXPORT int vrx_error_at(struct vrx_context *vrx, int code, const char *text, const char *file,
                              int line) KORVI_NOEXCEPT;
/* A constant text; "Unknown error" for codes not in the table. */
KORVI_EXPORT const char *vrx_strerror(int code) KORVI_NOEXCEPT;
/* Always 0. */
KORVI_EXPORT int vrx_set_debug(struct vrx_context *vrx, vrx_debug_fn debug, void *context) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_set_debug_stderr(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_debug(struct vrx_context *vrx, int level, const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(3, 4);
KORVI_EXPORT void vrx_vdebug(struct vrx_context *vrx, int level, const char *fmt, va_list ap) KORVI_NOEXCEPT
        KORVI_PRINTF(3, 0);
/* Gathers text (owned by the context) until vrx_debug_end emits it. */
KORVI_EXPORT void vrx_debug_add(struct vrx_context *vrx, const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
KORVI_EXPORT void vrx_debug_end(struct vrx_context *vrx, int level) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_debug_set(struct vrx_context *vrx, int level, const char *fmt, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(3, 4);

/* ---- case folding, attribute names, options ---- */

/* A NULL argument keeps that setting. */
KORVI_EXPORT void vrx_set_utf8_fns(struct vrx_context *vrx, void *context, vrx_casefold_fn casefold) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_set_utf8_default(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* New text under mem_ctx from the installed function; NULL on its failure. */
KORVI_EXPORT char *vrx_casefold(struct vrx_context *vrx, void *mem_ctx, const char *s, size_t n) KORVI_NOEXCEPT;
/* New text under mem_ctx; NULL with errno ENOMEM for NULL text or no memory. */
KORVI_EXPORT char *vrx_casefold_default(void *context, void *mem_ctx, const char *s, size_t n) KORVI_NOEXCEPT;
/* New text under mem_ctx; NULL with errno ENOMEM. */
KORVI_EXPORT char *vrx_attr_casefold(void *mem_ctx, const char *s) KORVI_NOEXCEPT;
/* 1 or 0; never allocates. */
KORVI_EXPORT int vrx_valid_attr_name(const char *s) KORVI_NOEXCEPT;
/* 0 for "dn" or "distinguishedName" (ASCII case ignored), else -1. */
KORVI_EXPORT int vrx_attr_dn(const char *attr) KORVI_NOEXCEPT;
/* A pointer into the caller's option string, or NULL; never allocates. */
KORVI_EXPORT const char *vrx_options_find(struct vrx_context *vrx, const char *options[],
                                          const char *option_name) KORVI_NOEXCEPT;

/* ---- module stack ---- */

/* The prefix pointer is stored, not copied. A result code. */
KORVI_EXPORT int vrx_register_backend(const char *url_prefix, vrx_connect_fn connect_fn, bool override) KORVI_NOEXCEPT;
/* ops is stored, not copied. VRX_SUCCESS, VRX_ERR_ENTRY_ALREADY_EXISTS or
 * VRX_ERR_OPERATIONS_ERROR. */
KORVI_EXPORT int vrx_register_module(const struct vrx_module_ops *ops) KORVI_NOEXCEPT;
/* VRX_SUCCESS or VRX_ERR_OPERATIONS_ERROR. */
KORVI_EXPORT int vrx_register_hook(vrx_hook_fn hook) KORVI_NOEXCEPT;
/* The first nonzero hook result, else VRX_SUCCESS. */
KORVI_EXPORT int vrx_modules_hook(struct vrx_context *vrx, int hook_type) KORVI_NOEXCEPT;
/* A result code; the backend module goes through *backend_module. */
KORVI_EXPORT int vrx_module_connect_backend(struct vrx_context *vrx, const char *url, const char *options[],
                                            struct vrx_module **backend_module) KORVI_NOEXCEPT;
/* A result code. */
KORVI_EXPORT int vrx_load_modules(struct vrx_context *vrx, const char *options[]) KORVI_NOEXCEPT;
/* A list under mem_ctx, last name first; NULL on exhausted memory. */
KORVI_EXPORT const char **vrx_modules_list_from_string(struct vrx_context *vrx, void *mem_ctx,
                                                       const char *string) KORVI_NOEXCEPT;
/* A result code; the new top goes through *out. */
KORVI_EXPORT int vrx_module_load_list(struct vrx_context *vrx, const char **module_list, struct vrx_module *backend,
                                      struct vrx_module **out) KORVI_NOEXCEPT;
/* A result code. */
KORVI_EXPORT int vrx_module_init_chain(struct vrx_context *vrx, struct vrx_module *module) KORVI_NOEXCEPT;
/* A module under mem_ctx; NULL on exhausted memory. */
KORVI_EXPORT struct vrx_module *vrx_module_new(void *mem_ctx, struct vrx_context *vrx, const char *module_name,
                                               const struct vrx_module_ops *ops) KORVI_NOEXCEPT;
/* Accessors; nothing returned is owned by the caller. */
KORVI_EXPORT const char *vrx_module_get_name(struct vrx_module *module) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_context *vrx_module_get_ctx(struct vrx_module *module) KORVI_NOEXCEPT;
KORVI_EXPORT const struct vrx_module_ops *vrx_module_get_ops(struct vrx_module *module) KORVI_NOEXCEPT;
KORVI_EXPORT void *vrx_module_get_private(struct vrx_module *module) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_module_set_private(struct vrx_module *module, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_module *vrx_module_next(struct vrx_module *module) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_module_set_next(struct vrx_module *module, struct vrx_module *next) KORVI_NOEXCEPT;
/* Result codes of the module below (or of a DONE reply sent for it). */
KORVI_EXPORT int vrx_next_request(struct vrx_module *module, struct vrx_request *request) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_next_init(struct vrx_module *module) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_next_start_trans(struct vrx_module *module) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_next_end_trans(struct vrx_module *module) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_next_prepare_commit(struct vrx_module *module) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_next_del_trans(struct vrx_module *module) KORVI_NOEXCEPT;
/* A handle under mem_ctx; NULL on exhausted memory. */
KORVI_EXPORT struct vrx_handle *vrx_handle_new(void *mem_ctx, struct vrx_context *vrx) KORVI_NOEXCEPT;
/* The message, controls and texts move under the reply. The callback's
 * result, or VRX_ERR_OPERATIONS_ERROR when no reply can be allocated. */
KORVI_EXPORT int vrx_module_send_entry(struct vrx_request *req, struct vrx_message *msg,
                                       struct vrx_control **ctrls) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_module_send_referral(struct vrx_request *req, char *ref) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_module_done(struct vrx_request *req, struct vrx_control **ctrls, struct vrx_extended *response,
                                 int error) KORVI_NOEXCEPT;
/* A result code. */
KORVI_EXPORT int vrx_mod_register_control(struct vrx_module *module, const char *oid) KORVI_NOEXCEPT;
/* New text under mem_ctx; NULL on exhausted memory. */
KORVI_EXPORT char *vrx_module_call_chain(struct vrx_request *req, void *mem_ctx) KORVI_NOEXCEPT;
/* A result code; problems go to standard error (no context exists yet). */
KORVI_EXPORT int vrx_modules_load(const char *modules_path, const char *version) KORVI_NOEXCEPT;
/* Sets the error string when the path does not load. */
KORVI_EXPORT void vrx_set_modules_dir(struct vrx_context *vrx, const char *path) KORVI_NOEXCEPT;

/* ---- requests ---- */

/* Each builder stores the request (under mem_ctx) through *ret_req, NULL on
 * failure, and returns a result code. Arguments are referenced, not copied. */
KORVI_EXPORT int vrx_build_search_req_ex(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx,
                                         struct vrx_dn *base, enum vrx_scope scope, struct vrx_parse_tree *tree,
                                         const char *const *attrs, struct vrx_control **controls, void *context,
                                         vrx_request_callback_t callback, struct vrx_request *parent) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_build_search_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx,
                                      struct vrx_dn *base, enum vrx_scope scope, const char *expression,
                                      const char *const *attrs, struct vrx_control **controls, void *context,
                                      vrx_request_callback_t callback, struct vrx_request *parent) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_build_add_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx,
                                   const struct vrx_message *message, struct vrx_control **controls, void *context,
                                   vrx_request_callback_t callback, struct vrx_request *parent) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_build_mod_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx,
                                   const struct vrx_message *message, struct vrx_control **controls, void *context,
                                   vrx_request_callback_t callback, struct vrx_request *parent) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_build_del_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx,
                                   struct vrx_dn *dn, struct vrx_control **controls, void *context,
                                   vrx_request_callback_t callback, struct vrx_request *parent) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_build_rename_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx,
                                      struct vrx_dn *olddn, struct vrx_dn *newdn, struct vrx_control **controls,
                                      void *context, vrx_request_callback_t callback,
                                      struct vrx_request *parent) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_build_extended_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx,
                                        const char *oid, void *data, struct vrx_control **controls, void *context,
                                        vrx_request_callback_t callback, struct vrx_request *parent) KORVI_NOEXCEPT;
/* Default callbacks: a result code; they finish the request on DONE. */
KORVI_EXPORT int vrx_search_default_callback(struct vrx_request *req, struct vrx_reply *reply) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_modify_default_callback(struct vrx_request *req, struct vrx_reply *reply) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_op_default_callback(struct vrx_request *req, struct vrx_reply *reply) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_extended_default_callback(struct vrx_request *req, struct vrx_reply *reply) KORVI_NOEXCEPT;
/* A result code. */
KORVI_EXPORT int vrx_request(struct vrx_context *vrx, struct vrx_request *req) KORVI_NOEXCEPT;
/* Returns status. */
KORVI_EXPORT int vrx_request_done(struct vrx_request *req, int status) KORVI_NOEXCEPT;
/* VRX_ERR_UNAVAILABLE for a NULL handle; else the request's result. */
KORVI_EXPORT int vrx_wait(struct vrx_handle *handle, enum vrx_wait_type type) KORVI_NOEXCEPT;
/* VRX_ERR_OPERATIONS_ERROR for a NULL request, else VRX_SUCCESS. */
KORVI_EXPORT int vrx_set_timeout(struct vrx_context *vrx, struct vrx_request *req, int timeout) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_set_timeout_from_prev_req(struct vrx_context *vrx, struct vrx_request *oldreq,
                                               struct vrx_request *newreq) KORVI_NOEXCEPT;
/* Handle accessors; harmless on a NULL request or handle. */
KORVI_EXPORT void vrx_request_set_state(struct vrx_request *req, int state) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_request_get_status(struct vrx_request *req) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_req_set_location(struct vrx_request *req, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT const char *vrx_req_location(struct vrx_request *req) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_req_mark_untrusted(struct vrx_request *req) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_req_mark_trusted(struct vrx_request *req) KORVI_NOEXCEPT;
KORVI_EXPORT bool vrx_req_is_untrusted(struct vrx_request *req) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_req_set_custom_flags(struct vrx_request *req, uint32_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t vrx_req_get_custom_flags(struct vrx_request *req) KORVI_NOEXCEPT;
/* *result goes under mem_ctx, NULL on failure. A result code. */
KORVI_EXPORT int vrx_search(struct vrx_context *vrx, void *mem_ctx, struct vrx_result **result, struct vrx_dn *base,
                            enum vrx_scope scope, const char *const *attrs, const char *exp_fmt, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(7, 8);
/* Result codes; each runs in its own (nested) transaction. */
KORVI_EXPORT int vrx_add(struct vrx_context *vrx, const struct vrx_message *message) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_modify(struct vrx_context *vrx, const struct vrx_message *message) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_delete(struct vrx_context *vrx, struct vrx_dn *dn) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_rename(struct vrx_context *vrx, struct vrx_dn *olddn, struct vrx_dn *newdn) KORVI_NOEXCEPT;
/* *res goes under the vrx context, NULL on failure. A result code. */
KORVI_EXPORT int vrx_extended(struct vrx_context *vrx, const char *oid, void *data,
                              struct vrx_result **res) KORVI_NOEXCEPT;
/* A result code; *seq_num is 0 on failure. */
KORVI_EXPORT int vrx_sequence_number(struct vrx_context *vrx, int type, uint64_t *seq_num) KORVI_NOEXCEPT;
/* Result codes. */
KORVI_EXPORT int vrx_transaction_start(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_transaction_prepare_commit(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_transaction_commit(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_transaction_cancel(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_transaction_cancel_noerr(struct vrx_context *vrx) KORVI_NOEXCEPT;

/* ---- controls ---- */

/* The data pointer is stored, not copied. A result code. */
KORVI_EXPORT int vrx_request_add_control(struct vrx_request *req, const char *oid, bool critical,
                                         void *data) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_reply_add_control(struct vrx_reply *ares, const char *oid, bool critical,
                                       void *data) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_request_replace_control(struct vrx_request *req, const char *oid, bool critical,
                                             void *data) KORVI_NOEXCEPT;
/* Owned by the request or reply; NULL when absent. */
KORVI_EXPORT struct vrx_control *vrx_request_get_control(struct vrx_request *req, const char *oid) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_control *vrx_reply_get_control(struct vrx_reply *rep, const char *oid) KORVI_NOEXCEPT;
/* False only on exhausted memory. */
KORVI_EXPORT bool vrx_save_controls(struct vrx_control *exclude, struct vrx_request *req,
                                    struct vrx_control ***saver) KORVI_NOEXCEPT;
/* A new array under mem_ctx, or NULL when no control remains or on failure. */
KORVI_EXPORT struct vrx_control **vrx_controls_except_specified(struct vrx_control **controls, void *mem_ctx,
                                                                struct vrx_control *exclude) KORVI_NOEXCEPT;
/* 1 when any control is critical, else 0. */
KORVI_EXPORT int vrx_check_critical_controls(struct vrx_control **controls) KORVI_NOEXCEPT;

/* ---- attribute schema and syntaxes ---- */

#define VRX_ATTR_FLAG_ALLOCATED 0x2
#define VRX_ATTR_FLAG_FIXED     0x4
/* Values of the attribute are always written to LDIF in base64. */
#define VRX_ATTR_FLAG_LDIF_BASE64   0x100

#define VRX_SYNTAX_INTEGER          "1.3.6.1.4.1.1466.115.121.1.27"
#define VRX_SYNTAX_OCTET_STRING     "1.3.6.1.4.1.1466.115.121.1.40"
#define VRX_SYNTAX_DIRECTORY_STRING "1.3.6.1.4.1.1466.115.121.1.15"
#define VRX_SYNTAX_DN               "1.3.6.1.4.1.1466.115.121.1.12"
#define VRX_SYNTAX_OBJECTCLASS      "VRX_SYNTAX_OBJECTCLASS"
#define VRX_SYNTAX_UTC_TIME         "1.3.6.1.4.1.1466.115.121.1.53"
#define VRX_SYNTAX_GENERALIZED_TIME "1.3.6.1.4.1.1466.115.121.1.24"
#define VRX_SYNTAX_BOOLEAN          "1.3.6.1.4.1.1466.115.121.1.7"

struct vrx_schema_attribute;

/* Value functions write out under mem_ctx and return 0 on success. */
typedef int (*vrx_attr_handler_t)(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                  struct vrx_val *out);
/* Negative, 0 or positive. */
typedef int (*vrx_attr_comparison_t)(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                                     const struct vrx_val *v2);
/* A result code; *matched says whether the operation holds. */
typedef int (*vrx_attr_operator_t)(struct vrx_context *vrx, enum vrx_parse_op operation,
                                   const struct vrx_schema_attribute *a, const struct vrx_val *v1,
                                   const struct vrx_val *v2, bool *matched);

struct vrx_schema_syntax {
	const char *name;
	vrx_attr_handler_t ldif_read_fn;
	vrx_attr_handler_t ldif_write_fn;
	vrx_attr_handler_t canonicalise_fn;
	vrx_attr_comparison_t comparison_fn;
	vrx_attr_operator_t operator_fn;
};

struct vrx_schema_attribute {
	const char *name;
	unsigned flags;
	const struct vrx_schema_syntax *syntax;
};

typedef const struct vrx_schema_attribute *(*vrx_attribute_handler_override_fn_t)(struct vrx_context *vrx,
                                                                                  void *private_data, const char *name);

/* Static record, or NULL for a name that is not a standard syntax. */
KORVI_EXPORT const struct vrx_schema_syntax *vrx_standard_syntax_by_name(struct vrx_context *vrx,
                                                                         const char *syntax) KORVI_NOEXCEPT;
/* VRX_SUCCESS, VRX_ERR_OPERATIONS_ERROR for a NULL syntax, -1 on exhausted
 * memory. The syntax is referenced, not copied. */
KORVI_EXPORT int vrx_schema_attribute_add_with_syntax(struct vrx_context *vrx, const char *name, unsigned flags,
                                                      const struct vrx_schema_syntax *syntax) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_schema_attribute_add(struct vrx_context *vrx, const char *name, unsigned flags,
                                          const char *syntax) KORVI_NOEXCEPT;
/* Fixed entries stay; never frees anything the caller owns. */
KORVI_EXPORT void vrx_schema_attribute_remove(struct vrx_context *vrx, const char *name) KORVI_NOEXCEPT;
/* Owned by the context (or static); never NULL for a context. */
KORVI_EXPORT const struct vrx_schema_attribute *vrx_schema_attribute_by_name(struct vrx_context *vrx,
                                                                             const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_schema_attribute_set_override_handler(struct vrx_context *vrx,
                                                            vrx_attribute_handler_override_fn_t override,
                                                            void *private_data) KORVI_NOEXCEPT;
/* The first failing add's result, or VRX_SUCCESS. */
KORVI_EXPORT int vrx_setup_wellknown_attributes(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* The record is copied. VRX_SUCCESS or VRX_ERR_OPERATIONS_ERROR. */
KORVI_EXPORT int vrx_dn_extended_add_syntax(struct vrx_context *vrx, unsigned flags,
                                            const struct vrx_dn_extended_syntax *syntax) KORVI_NOEXCEPT;
/* Owned by the context, or NULL. */
KORVI_EXPORT const struct vrx_dn_extended_syntax *vrx_dn_extended_syntax_by_name(struct vrx_context *vrx,
                                                                                 const char *name) KORVI_NOEXCEPT;
/* Value functions shared with other syntaxes: 0 (or a comparison result);
 * outputs go under mem_ctx. */
KORVI_EXPORT int vrx_handler_copy(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                  struct vrx_val *out) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_handler_fold(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                  struct vrx_val *out) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_comparison_binary(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                                       const struct vrx_val *v2) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_comparison_fold(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                                     const struct vrx_val *v2) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_any_comparison(struct vrx_context *vrx, void *mem_ctx, vrx_attr_handler_t canonicalise_fn,
                                    const struct vrx_val *v1, const struct vrx_val *v2) KORVI_NOEXCEPT;


/* ---- filter matching ---- */

#define VRX_OID_COMPARATOR_AND "1.2.840.113556.1.4.803"
#define VRX_OID_COMPARATOR_OR  "1.2.840.113556.1.4.804"
/* The rule that never matches. */
#define VRX_OID_NEVER_MATCH VRX_PRIVATE_OID_ARC ".5.1"

typedef int (*vrx_extended_match_fn)(struct vrx_context *vrx, const char *oid, const struct vrx_message *msg,
                                     const char *attribute_to_match, const struct vrx_val *value_to_match,
                                     bool *matched);

struct vrx_extended_match_rule {
	const char *oid;
	vrx_extended_match_fn callback;
};

/* 1 when in scope and matching, else 0 (errors count as no match). */
KORVI_EXPORT int vrx_match_msg(struct vrx_context *vrx, const struct vrx_message *msg,
                               const struct vrx_parse_tree *tree, struct vrx_dn *base,
                               enum vrx_scope scope) KORVI_NOEXCEPT;
/* A result code; *matched is meaningful on VRX_SUCCESS. Refuses trees
 * deeper than VRX_PARSE_TREE_MAX_DEPTH. */
KORVI_EXPORT int vrx_match_msg_error(struct vrx_context *vrx, const struct vrx_message *msg,
                                     const struct vrx_parse_tree *tree, struct vrx_dn *base, enum vrx_scope scope,
                                     bool *matched) KORVI_NOEXCEPT;
/* 1 or 0; never allocates. */
KORVI_EXPORT int vrx_match_msg_objectclass(const struct vrx_message *msg, const char *objectclass) KORVI_NOEXCEPT;
/* The rule is referenced, not copied. VRX_SUCCESS,
 * VRX_ERR_ENTRY_ALREADY_EXISTS or VRX_ERR_OPERATIONS_ERROR. */
KORVI_EXPORT int vrx_register_extended_match_rule(struct vrx_context *vrx,
                                                  const struct vrx_extended_match_rule *rule) KORVI_NOEXCEPT;
/* A result code. */
KORVI_EXPORT int vrx_register_extended_match_rules(struct vrx_context *vrx) KORVI_NOEXCEPT;

/* ---- base64 ---- */

/* New text under mem_ctx; NULL on exhausted memory. */
KORVI_EXPORT char *vrx_base64_encode(void *mem_ctx, const char *buf, int len) KORVI_NOEXCEPT;
/* Decodes in place; the byte count, or -1 for text that is not base64. */
KORVI_EXPORT int vrx_base64_decode(char *s) KORVI_NOEXCEPT;

/* ---- controls in text form ---- */

struct vrx_paged_control {
	int size;
	int cookie_len;
	char *cookie;
};
struct vrx_server_sort_control {
	const char *attributeName;
	const char *orderingRule;
	int reverse;
};
struct vrx_sort_resp_control {
	int result;
	char *attr_desc;
};
struct vrx_vlv_req_control {
	int beforeCount;
	int afterCount;
	int type;
	union {
		struct {
			int offset;
			int contentCount;
		} byOffset;
		struct {
			int value_len;
			char *value;
		} gtOrEq;
	} match;
	int ctxid_len;
	uint8_t *contextId;
};
struct vrx_vlv_resp_control {
	int targetPosition;
	int contentCount;
	int vlv_result;
	int ctxid_len;
	uint8_t *contextId;
};
struct vrx_asq_control {
	int request;
	char *source_attribute;
	int src_attr_len;
	int result;
};
struct vrx_dirsync_control {
	int flags;
	int max_attributes;
	int cookie_len;
	char *cookie;
};
struct vrx_extended_dn_control {
	int type;
};
struct vrx_sd_flags_control {
	unsigned secinfo_flags;
};
struct vrx_search_options_control {
	unsigned search_options;
};
struct vrx_verify_name_control {
	int flags;
	size_t gc_len;
	char *gc;
};

#define VRX_CONTROL_PAGED_RESULTS_OID         "1.2.840.113556.1.4.319"
#define VRX_CONTROL_VLV_REQ_OID               "2.16.840.1.113730.3.4.9"
#define VRX_CONTROL_VLV_RESP_OID              "2.16.840.1.113730.3.4.10"
#define VRX_CONTROL_SERVER_SORT_OID           "1.2.840.113556.1.4.473"
#define VRX_CONTROL_SORT_RESP_OID             "1.2.840.113556.1.4.474"
#define VRX_CONTROL_ASQ_OID                   "1.2.840.113556.1.4.1504"
#define VRX_CONTROL_DIRSYNC_OID               "1.2.840.113556.1.4.841"
#define VRX_CONTROL_DIRSYNC_EX_OID            "1.2.840.113556.1.4.2090"
#define VRX_CONTROL_EXTENDED_DN_OID           "1.2.840.113556.1.4.529"
#define VRX_CONTROL_SD_FLAGS_OID              "1.2.840.113556.1.4.801"
#define VRX_CONTROL_SEARCH_OPTIONS_OID        "1.2.840.113556.1.4.1340"
#define VRX_CONTROL_BYPASS_OPERATIONAL_OID    VRX_PRIVATE_OID_ARC ".3.13"
#define VRX_CONTROL_RELAX_OID                 "1.3.6.1.4.1.4203.666.5.12"
#define VRX_CONTROL_RECALCULATE_SD_OID        VRX_PRIVATE_OID_ARC ".3.5"
#define VRX_CONTROL_DOMAIN_SCOPE_OID          "1.2.840.113556.1.4.1339"
#define VRX_CONTROL_NOTIFICATION_OID          "1.2.840.113556.1.4.528"
#define VRX_CONTROL_TREE_DELETE_OID           "1.2.840.113556.1.4.805"
#define VRX_CONTROL_SHOW_DELETED_OID          "1.2.840.113556.1.4.417"
#define VRX_CONTROL_SHOW_DEACTIVATED_LINK_OID "1.2.840.113556.1.4.2065"
#define VRX_CONTROL_SHOW_RECYCLED_OID         "1.2.840.113556.1.4.2064"
#define VRX_CONTROL_PERMISSIVE_MODIFY_OID     "1.2.840.113556.1.4.1413"
#define VRX_CONTROL_REVEAL_INTERNALS          VRX_PRIVATE_OID_ARC ".3.6"
#define VRX_CONTROL_RODC_DCPROMO_OID          "1.2.840.113556.1.4.1341"
#define VRX_CONTROL_PROVISION_OID             VRX_PRIVATE_OID_ARC ".3.16"
#define VRX_CONTROL_VERIFY_NAME_OID           "1.2.840.113556.1.4.1338"

/* A control under mem_ctx, or NULL (the error string says why, unless the
 * name is unknown). */
KORVI_EXPORT struct vrx_control *vrx_parse_control_from_string(struct vrx_context *vrx, void *mem_ctx,
                                                               const char *control_strings) KORVI_NOEXCEPT;
/* A NULL-terminated array under mem_ctx, or NULL. */
KORVI_EXPORT struct vrx_control **vrx_parse_control_strings(struct vrx_context *vrx, void *mem_ctx,
                                                            const char **control_strings) KORVI_NOEXCEPT;
/* New text under mem_ctx, or NULL. */
KORVI_EXPORT char *vrx_control_to_string(void *mem_ctx, const struct vrx_control *control) KORVI_NOEXCEPT;

/* ---- LDIF ---- */

enum vrx_changetype {
	VRX_CHANGETYPE_NONE = 0,
	VRX_CHANGETYPE_ADD = 1,
	VRX_CHANGETYPE_DELETE = 2,
	VRX_CHANGETYPE_MODIFY = 3,
	VRX_CHANGETYPE_MODRDN = 4
};

struct vrx_ldif {
	enum vrx_changetype changetype;
	struct vrx_message *msg;
};

struct vrx_ldif_file_state {
	FILE *f;
	size_t line_count;
};

typedef int (*vrx_ldif_fgetc_fn)(void *private_data);
typedef int (*vrx_ldif_printf_fn)(void *private_data, const char *fmt, ...) KORVI_PRINTF(2, 3);

/* A record under the vrx context (free with vrx_ldif_read_free), or NULL at
 * the end of input or on an error (logged, naming the attribute only).
 * Lines may end in CRLF; a leading "version: 1" line is skipped.
 *
 * errno tells the two NULLs apart, also when the bad record is the last one
 * and the file is at its end: 0 at the end of the input; EINVAL for a record
 * that cannot be read (a line without ':', a bad base64 value or file
 * reference, a first line that is not a dn, a dn that does not parse), whose
 * reason is also in vrx_errstring; ENOMEM when memory runs out; EIO when
 * the FILE reports a read error (the file forms). A caller that reads on
 * after an EINVAL reads the next record. */
KORVI_EXPORT struct vrx_ldif *vrx_ldif_read(struct vrx_context *vrx, vrx_ldif_fgetc_fn fgetc_fn,
                                            void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT void vrx_ldif_read_free(struct vrx_context *vrx, struct vrx_ldif *msg) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_ldif *vrx_ldif_read_file_state(struct vrx_context *vrx,
                                                       struct vrx_ldif_file_state *state) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_ldif *vrx_ldif_read_file(struct vrx_context *vrx, FILE *f) KORVI_NOEXCEPT;
/* Moves *s past the characters read. */
KORVI_EXPORT struct vrx_ldif *vrx_ldif_read_string(struct vrx_context *vrx, const char **s) KORVI_NOEXCEPT;
/* A result code; outputs (each may be NULL) go under mem_ctx. */
KORVI_EXPORT int vrx_ldif_parse_modrdn(struct vrx_context *vrx, const struct vrx_ldif *ldif, void *mem_ctx,
                                       struct vrx_dn **olddn, struct vrx_dn **newrdn, bool *deleteoldrdn,
                                       struct vrx_dn **newsuperior, struct vrx_dn **newdn) KORVI_NOEXCEPT;
/* Characters written, or a negative value. Values are written as they are:
 * for export, never for logs. A DN goes in base64 where a plain "dn:" line
 * would not read back as the same DN. */
KORVI_EXPORT int vrx_ldif_write(struct vrx_context *vrx, vrx_ldif_printf_fn printf_fn, void *private_data,
                                const struct vrx_ldif *ldif) KORVI_NOEXCEPT;
KORVI_EXPORT int vrx_ldif_write_file(struct vrx_context *vrx, FILE *f, const struct vrx_ldif *ldif) KORVI_NOEXCEPT;
/* Each message of result as "# record N\n" (N from 1) and its LDIF record
 * with no change type, written as vrx_ldif_write_file writes it (values as
 * they are). A NULL result or stream writes nothing. */
KORVI_EXPORT void vrx_dump_results(struct vrx_context *vrx, struct vrx_result *result, FILE *f) KORVI_NOEXCEPT;
/* New text under mem_ctx, or NULL. */
KORVI_EXPORT char *vrx_ldif_write_string(struct vrx_context *vrx, void *mem_ctx,
                                         const struct vrx_ldif *ldif) KORVI_NOEXCEPT;
/* As vrx_ldif_write_string with the secret attributes left out: the form
 * for logs and traces. */
KORVI_EXPORT char *vrx_ldif_write_redacted_trace_string(struct vrx_context *vrx, void *mem_ctx,
                                                        const struct vrx_ldif *ldif) KORVI_NOEXCEPT;
KORVI_EXPORT char *vrx_ldif_message_string(struct vrx_context *vrx, void *mem_ctx, enum vrx_changetype changetype,
                                           const struct vrx_message *msg) KORVI_NOEXCEPT;
/* As vrx_ldif_message_string with the secret attributes left out. */
KORVI_EXPORT char *vrx_ldif_message_redacted_string(struct vrx_context *vrx, void *mem_ctx,
                                                    enum vrx_changetype changetype,
                                                    const struct vrx_message *msg) KORVI_NOEXCEPT;
/* 1 when the writer must use base64 for the value, else 0. */
KORVI_EXPORT int vrx_should_b64_encode(struct vrx_context *vrx, const struct vrx_val *val) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
