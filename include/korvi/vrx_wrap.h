/*
 * The product's directory database contexts: a context that logs through
 * the product's debug log, folds case through its character-set layer,
 * carries session, credentials and configuration and creates private
 * files; connection by database name in the private directory; a
 * process-wide cache of open contexts; and the transitive membership
 * matching rule.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads").
 */
#ifndef KORVI_VRX_WRAP_H
#define KORVI_VRX_WRAP_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#include <korvi/export.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct loadparm_context;
struct auth_session_info;
struct cli_credentials;

/* The OID of the transitive membership rule. */
#define VRX_OID_TRANSITIVE_EVAL "1.2.840.113556.1.4.1941"

/* A new context under mem_ctx set up for the product; NULL on failure
 * (nothing left allocated). The context holds a reference on lp_ctx,
 * session_info and credentials (those given), not copies: the caller may
 * free its own. The event context is not held: the caller keeps ev alive
 * while the context lives. */
KORVI_EXPORT struct vrx_context *korvi_vrx_init(void *mem_ctx, struct kloop_context *ev,
                                                struct loadparm_context *lp_ctx, struct auth_session_info *session_info,
                                                struct cli_credentials *credentials) KORVI_NOEXCEPT;
/* Connects to url, a name without directory taken in the private
 * directory; a result code (VRX_ERR_OPERATIONS_ERROR when no path can be
 * made). */
KORVI_EXPORT int korvi_vrx_connect(struct vrx_context *vrx, struct loadparm_context *lp_ctx, const char *url,
                                   unsigned int flags) KORVI_NOEXCEPT;
/* The cached context of that key as a new reference under mem_ctx, or a new
 * context entered into the cache; each caller frees its own. NULL on
 * failure. */
KORVI_EXPORT struct vrx_context *vrx_wrap_connect(void *mem_ctx, struct kloop_context *ev,
                                                  struct loadparm_context *lp_ctx, const char *url,
                                                  struct auth_session_info *session_info,
                                                  struct cli_credentials *credentials,
                                                  unsigned int flags) KORVI_NOEXCEPT;
/* The cached context of the key (the cache's), or NULL. */
KORVI_EXPORT struct vrx_context *vrx_wrap_find(const char *url, struct kloop_context *ev,
                                               struct loadparm_context *lp_ctx, struct auth_session_info *session_info,
                                               struct cli_credentials *credentials, unsigned int flags) KORVI_NOEXCEPT;
/* Enters vrx into the cache under the key (the entry lives under vrx and
 * holds references on the key's lp_ctx, session_info and credentials);
 * false when it cannot be made, the cache then unchanged. */
KORVI_EXPORT bool vrx_wrap_add(const char *url, struct kloop_context *ev, struct loadparm_context *lp_ctx,
                               struct auth_session_info *session_info, struct cli_credentials *credentials,
                               unsigned int flags, struct vrx_context *vrx) KORVI_NOEXCEPT;
/* For a freshly forked child: cancels every cached context's transaction
 * and reopens the open kvf files; ends the process on failure. */
KORVI_EXPORT void vrx_wrap_fork_hook(void) KORVI_NOEXCEPT;
/* A file name beside the context's database, new under mem_ctx; NULL for
 * a NULL name, a context without URL, or on failure. */
KORVI_EXPORT char *vrx_relative_path(struct vrx_context *vrx, void *mem_ctx, const char *name) KORVI_NOEXCEPT;
/* An upper-case copy of at most n bytes of s under mem_ctx (multi-byte
 * text through the character-set layer); NULL on failure. */
KORVI_EXPORT char *wrap_casefold(void *context, void *mem_ctx, const char *s, size_t n) KORVI_NOEXCEPT;
/* Registers the transitive membership rule on the context; a result code. */
KORVI_EXPORT int vrx_register_korvi_matching_rules(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* The debug hook korvi_vrx_init installs: the message to the product's log
 * class "vrx". Never fails; a message that cannot be formatted is dropped. */
KORVI_EXPORT void vrx_wrap_debug(void *context, int level, const char *fmt, va_list ap) KORVI_NOEXCEPT
        KORVI_PRINTF(3, 0);

KORVI_END_DECLS

#endif
