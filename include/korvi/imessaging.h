/* Internal messaging (tasks addressed by the task id of a server id) and
 * internal RPC over it: NDR calls carried in MSG_IRPC messages, each an
 * irpc_header (48 bytes without a token, padded to 8) and the marshalled
 * arguments. A reply counts only when it comes from the process the call
 * went to, with the call's id.
 *
 * Threads: a messaging context belongs to the thread that runs its event
 * context; handlers run there. */
#ifndef KORVI_IMESSAGING_H
#define KORVI_IMESSAGING_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/gen/ndr_irpc.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/ntstatus.h>
#include <korvi/server_id.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct loadparm_context;
struct imessaging_context;

typedef void (*msg_callback_t)(struct imessaging_context *msg, void *private_data, uint32_t msg_type,
                               struct server_id server_id, DATA_BLOB *data);

/* One incoming call, handed to the serving function. */
struct irpc_message {
	struct server_id from;
	void *private_data;
	struct irpc_header header;
	struct ndr_pull *ndr;
	bool defer_reply; /* the function answers later with irpc_send_reply */
	bool no_reply;    /* nobody is answered */
	struct imessaging_context *msg_ctx;
	struct irpc_list *irpc;
	void *data;
};

typedef NTSTATUS (*irpc_function_t)(struct irpc_message *m, void *r);


/* An hpool context under mem_ctx, or null (also for a null ev). server_id
 * gets the endpoint's unique id. auto_remove: freeing cleans up. Freeing the
 * context ends each call still outstanding on it with
 * NT_STATUS_CONNECTION_DISCONNECTED (its callback runs in a later turn of the
 * call's event context, which must still be there) and disconnects every
 * binding handle made on it; a handler may free it during dispatch, and may
 * register or deregister handlers (a deregistered one is not called again). */
KORVI_EXPORT struct imessaging_context *imessaging_init(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                        struct server_id server_id, struct kloop_context *ev,
                                                        bool auto_remove) KORVI_NOEXCEPT;
/* For a process that is no registered server: a random task id. */
KORVI_EXPORT struct imessaging_context *imessaging_client_init(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                               struct kloop_context *ev) KORVI_NOEXCEPT;
/* NT_STATUS_NO_MEMORY when out of memory; every registration runs. */
KORVI_EXPORT NTSTATUS imessaging_register(struct imessaging_context *msg, void *private_data, uint32_t msg_type,
                                          msg_callback_t fn) KORVI_NOEXCEPT;
/* The lowest free type from 0xF000; NT_STATUS_TOO_MANY_CONTEXT_IDS when none. */
KORVI_EXPORT NTSTATUS imessaging_register_tmp(struct imessaging_context *msg, void *private_data, msg_callback_t fn,
                                              uint32_t *msg_type) KORVI_NOEXCEPT;
KORVI_EXPORT void imessaging_deregister(struct imessaging_context *msg, uint32_t msg_type,
                                        void *private_data) KORVI_NOEXCEPT;
/* Another node's destination is not sent to and gives NT_STATUS_OK. */
KORVI_EXPORT NTSTATUS imessaging_send(struct imessaging_context *msg, struct server_id server, uint32_t msg_type,
                                      const DATA_BLOB *data) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS imessaging_send_ptr(struct imessaging_context *msg, struct server_id server, uint32_t msg_type,
                                          void *ptr) KORVI_NOEXCEPT;
KORVI_EXPORT struct server_id imessaging_get_server_id(struct imessaging_context *msg_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT int imessaging_cleanup(struct imessaging_context *msg) KORVI_NOEXCEPT;

/* NT_STATUS_NO_MEMORY when out of memory. */
KORVI_EXPORT NTSTATUS irpc_register(struct imessaging_context *msg_ctx, const struct ndr_interface_table *table,
                                    int callnum, irpc_function_t fn, void *private_data) KORVI_NOEXCEPT;
/* Sends the (deferred) reply and frees m, whatever the result. */
KORVI_EXPORT NTSTATUS irpc_send_reply(struct irpc_message *m, NTSTATUS status) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS irpc_add_name(struct imessaging_context *msg_ctx, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT void irpc_remove_name(struct imessaging_context *msg_ctx, const char *name) KORVI_NOEXCEPT;
/* *servers: an hpool array under mem_ctx. */
KORVI_EXPORT NTSTATUS irpc_servers_byname(struct imessaging_context *msg_ctx, HPOOL_CTX *mem_ctx, const char *name,
                                          unsigned *num_servers, struct server_id **servers) KORVI_NOEXCEPT;
/* Under mem_ctx, or null when out of memory or unreadable. */
KORVI_EXPORT struct irpc_name_records *irpc_all_servers(struct imessaging_context *msg_ctx,
                                                        HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;

struct dcerpc_binding_handle;
struct security_token;

/* A binding handle under mem_ctx whose calls go to server_id as internal RPC (time-out 10 seconds, no token).
 * msg_ctx and table are not copied; table must outlive the handle, and freeing msg_ctx first disconnects it (its
 * calls then fail with NT_STATUS_CONNECTION_DISCONNECTED). NULL when memory runs out or an argument is NULL; never
 * sends anything. */
KORVI_EXPORT struct dcerpc_binding_handle *irpc_binding_handle(HPOOL_CTX *mem_ctx, struct imessaging_context *msg_ctx,
                                                               struct server_id server_id,
                                                               const struct ndr_interface_table *table) KORVI_NOEXCEPT;
/* The same for the first server registered under dest_task. NULL with errno EADDRNOTAVAIL when nobody registered
 * it (ENOMEM, EINVAL for the other failures); never waits. */
KORVI_EXPORT struct dcerpc_binding_handle *
irpc_binding_handle_by_name(HPOOL_CTX *mem_ctx, struct imessaging_context *msg_ctx, const char *dest_task,
                            const struct ndr_interface_table *table) KORVI_NOEXCEPT;
/* Every later call of h carries token (NULL: none). The token stays the caller's and must outlive the calls; never
 * copied or freed here. */
KORVI_EXPORT void irpc_binding_handle_add_security_token(struct dcerpc_binding_handle *h,
                                                         struct security_token *token) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
