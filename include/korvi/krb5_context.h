/* The suite's Kerberos context: Heimdal's context set up from the suite's
 * configuration (its own krb5.conf first, the realm, DNS canonicalisation),
 * the library's log routed to the debug log, and KDC traffic run as
 * non-blocking socket work on an event loop.
 *
 * Every function returns 0 or a Kerberos/errno code; none throws.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_KRB5_CONTEXT_H
#define KORVI_KRB5_CONTEXT_H

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/krb5_wrap.h>

KORVI_BEGIN_DECLS

struct loadparm_context;
struct kloop_context;

struct smb_krb5_context {
	/* The library's krb5_context, spelt out: the member takes the type's name. */
	struct krb5_context_data *krb5_context;
	krb5_log_facility *pvt_log_data;
	struct kloop_context *current_ev;
};

/* A bare library context with the suite's configuration; *_krb5_context
 * belongs to the caller (krb5_free_context). */
KORVI_EXPORT krb5_error_code smb_krb5_init_context_basic(HPOOL_CTX *tmp_ctx, struct loadparm_context *lp_ctx,
                                                         krb5_context *_krb5_context) KORVI_NOEXCEPT;
/* A new context under parent_ctx; freeing it frees the library context.
 * ENOMEM when it cannot be allocated; *smb_krb5_context is set only on success. */
KORVI_EXPORT krb5_error_code smb_krb5_init_context(void *parent_ctx, struct loadparm_context *lp_ctx,
                                                   struct smb_krb5_context **smb_krb5_context) KORVI_NOEXCEPT;
/* Attaches ev (referenced, not taken over) for KDC traffic; EINVAL without a
 * context or a loop. *previous_ev gets the loop attached before, for
 * smb_krb5_context_remove_event_ctx; previous_ev may be NULL when the caller
 * does not want it. */
KORVI_EXPORT krb5_error_code smb_krb5_context_set_event_ctx(struct smb_krb5_context *smb_krb5_context,
                                                            struct kloop_context *ev,
                                                            struct kloop_context **previous_ev) KORVI_NOEXCEPT;
/* Drops the reference to ev and re-attaches previous_ev (which may be NULL). */
KORVI_EXPORT krb5_error_code smb_krb5_context_remove_event_ctx(struct smb_krb5_context *smb_krb5_context,
                                                               struct kloop_context *previous_ev,
                                                               struct kloop_context *ev) KORVI_NOEXCEPT;
/* The installed send function: data is the attached loop or NULL (a private
 * loop per exchange). timeout (seconds) bounds each address's silence: over
 * TCP each piece of the reply starts it anew, so a reply that trickles in
 * is read. KRB5_KDC_UNREACH when no address answered; EINVAL for HTTP or a
 * non-IPv4 address. *recv_buf belongs to the caller. */
KORVI_EXPORT krb5_error_code smb_krb5_send_and_recv_func(krb5_context context, void *data, krb5_krbhst_info *hi,
                                                         time_t timeout, const krb5_data *send_buf,
                                                         krb5_data *recv_buf) KORVI_NOEXCEPT;
/* The same against the fixed address list given as data (a struct addrinfo *). */
KORVI_EXPORT krb5_error_code smb_krb5_send_and_recv_func_forced(krb5_context context, void *data, krb5_krbhst_info *hi,
                                                                time_t timeout, const krb5_data *send_buf,
                                                                krb5_data *recv_buf) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
