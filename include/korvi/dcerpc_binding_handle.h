/* The binding handle: the one object through which generated client stubs
 * make the calls of an RPC interface, whatever carries them.
 *
 * The call layer marshals a call record's in-part with the interface
 * table's push routine, hands the bytes to the implementation's raw call,
 * and unmarshals the reply into the same record under the caller's result
 * memory context. The implementation (an RPC client pipe, internal RPC over
 * messaging, a test double) fills a dcerpc_binding_handle_ops table and
 * decides transport, fragmentation, authentication and time-outs.
 *
 * A handle, its requests and its event context belong to one thread.
 *
 * A handle freed (by itself or with what owns it, an RPC pipe or a
 * messaging context) while a call or raw call made on it waits ends that
 * call with NT_STATUS_CONNECTION_DISCONNECTED, its callback run from the
 * call's event context's next turn, never inside the free; the
 * implementation's raw call still in flight is abandoned (freed with the
 * call). A NULL handle fails a call with NT_STATUS_INVALID_PARAMETER.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DCERPC_BINDING_HANDLE_H
#define KORVI_DCERPC_BINDING_HANDLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ndr.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct dcerpc_binding_handle;

struct dcerpc_binding_handle_ops {
	const char *name;
	bool (*is_connected)(struct dcerpc_binding_handle *h);
	uint32_t (*set_timeout)(struct dcerpc_binding_handle *h, uint32_t timeout);
	void (*auth_info)(struct dcerpc_binding_handle *h, uint8_t *auth_type, uint8_t *auth_level);
	struct kloop_req *(*raw_call_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
	                                   struct dcerpc_binding_handle *h, const struct GUID *object, uint32_t opnum,
	                                   uint32_t in_flags, const uint8_t *in_data, size_t in_length);
	NTSTATUS(*raw_call_recv)
	(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **out_data, size_t *out_length, uint32_t *out_flags);
	struct kloop_req *(*disconnect_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
	                                     struct dcerpc_binding_handle *h);
	NTSTATUS (*disconnect_recv)(struct kloop_req *req);
	bool (*push_bigendian)(struct dcerpc_binding_handle *h);
	bool (*ref_alloc)(struct dcerpc_binding_handle *h);
	bool (*use_ndr64)(struct dcerpc_binding_handle *h);
	void (*do_ndr_print)(struct dcerpc_binding_handle *h, int ndr_flags, const void *struct_ptr,
	                     const struct ndr_interface_call *call);
	void (*ndr_push_failed)(struct dcerpc_binding_handle *h, NTSTATUS error, const void *struct_ptr,
	                        const struct ndr_interface_call *call);
	void (*ndr_pull_failed)(struct dcerpc_binding_handle *h, NTSTATUS error, const DATA_BLOB *blob,
	                        const struct ndr_interface_call *call);
	NTSTATUS(*ndr_validate_in)
	(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx, const DATA_BLOB *blob,
	 const struct ndr_interface_call *call);
	NTSTATUS(*ndr_validate_out)
	(struct dcerpc_binding_handle *h, struct ndr_pull *pull_out, const void *struct_ptr,
	 const struct ndr_interface_call *call);
};

/* A new handle under mem_ctx with a zeroed private state of psize bytes named type (stored in *ppstate); ops and
 * table are kept, not copied. NULL when memory runs out (nothing is left behind); never calls an op. */
KORVI_EXPORT struct dcerpc_binding_handle *
_dcerpc_binding_handle_create(HPOOL_CTX *mem_ctx, const struct dcerpc_binding_handle_ops *ops,
                              const struct GUID *object, const struct ndr_interface_table *table, void *ppstate,
                              size_t psize, const char *type, const char *location) KORVI_NOEXCEPT;
#define dcerpc_binding_handle_create(mem_ctx, ops, object, table, state, type, location) \
	_dcerpc_binding_handle_create(mem_ctx, ops, object, table, state, sizeof(type), #type, location)

/* The private state, owned by the handle. Never NULL for a handle; never checks its type (callers do). */
KORVI_EXPORT void *_dcerpc_binding_handle_data(struct dcerpc_binding_handle *h) KORVI_NOEXCEPT;
#define dcerpc_binding_handle_data(_h, _type) hpool_get_type_abort(_dcerpc_binding_handle_data(_h), _type)

/* Sets the event context of the synchronous calls (not owned; NULL clears it). Returns nothing; never frees. */
KORVI_EXPORT void dcerpc_binding_handle_set_sync_ev(struct dcerpc_binding_handle *h,
                                                    struct kloop_context *ev) KORVI_NOEXCEPT;
/* Whether the implementation is connected. Never blocks. */
KORVI_EXPORT bool dcerpc_binding_handle_is_connected(struct dcerpc_binding_handle *h) KORVI_NOEXCEPT;
/* Sets the time-out (the implementation's unit) and returns the previous one. Never fails. */
KORVI_EXPORT uint32_t dcerpc_binding_handle_set_timeout(struct dcerpc_binding_handle *h,
                                                        uint32_t timeout) KORVI_NOEXCEPT;
/* Writes the auth type and level (0 and 1 unless the implementation says otherwise); either may be NULL. Never
 * allocates. */
KORVI_EXPORT void dcerpc_binding_handle_auth_info(struct dcerpc_binding_handle *h, uint8_t *auth_type,
                                                  uint8_t *auth_level) KORVI_NOEXCEPT;

/* Raw call: the request bytes go out as they are, the response bytes come back under the receiver's memory
 * context. The request is owned by mem_ctx; NULL when memory runs out. A failure found before starting is
 * posted; the recv gives the status. */
KORVI_EXPORT struct kloop_req *dcerpc_binding_handle_raw_call_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                   struct dcerpc_binding_handle *h,
                                                                   const struct GUID *object, uint32_t opnum,
                                                                   uint32_t in_flags, const uint8_t *in_data,
                                                                   size_t in_length) KORVI_NOEXCEPT;
/* The response (moved under mem_ctx), its length and out flags on success; the failure status otherwise, with
 * the outs untouched. Marks the request received. */
KORVI_EXPORT NTSTATUS dcerpc_binding_handle_raw_call_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **out_data,
                                                          size_t *out_length, uint32_t *out_flags) KORVI_NOEXCEPT;
/* Synchronous raw call on the handle's sync event context (or a private one). The response is owned by mem_ctx;
 * the status of the call or NT_STATUS_NO_MEMORY; never leaves a request behind. */
KORVI_EXPORT NTSTATUS dcerpc_binding_handle_raw_call(struct dcerpc_binding_handle *h, const struct GUID *object,
                                                     uint32_t opnum, uint32_t in_flags, const uint8_t *in_data,
                                                     size_t in_length, HPOOL_CTX *mem_ctx, uint8_t **out_data,
                                                     size_t *out_length, uint32_t *out_flags) KORVI_NOEXCEPT;

/* Disconnects through the implementation. The request is owned by mem_ctx; NULL when memory runs out. */
KORVI_EXPORT struct kloop_req *dcerpc_binding_handle_disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                     struct dcerpc_binding_handle *h) KORVI_NOEXCEPT;
/* The implementation's status. Marks the request received. */
KORVI_EXPORT NTSTATUS dcerpc_binding_handle_disconnect_recv(struct kloop_req *req) KORVI_NOEXCEPT;

/* Marshals the in-part of r (the call record of opnum in table), makes the raw call and unmarshals the out-part
 * into r, allocating under r_mem. Over an RPC client pipe (whose ref_alloc is true) every out pointer is
 * allocated anew: the call replaces r.out.x with memory of its own instead of writing where the caller's
 * pointer pointed, so results are read from r.out.* after the call, never from the caller's variables. The request is owned by mem_ctx; NULL when memory runs out. An opnum outside
 * the table fails with NT_STATUS_INTERNAL_ERROR before anything is marshalled. */
KORVI_EXPORT struct kloop_req *dcerpc_binding_handle_call_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                               struct dcerpc_binding_handle *h,
                                                               const struct GUID *object,
                                                               const struct ndr_interface_table *table, uint32_t opnum,
                                                               HPOOL_CTX *r_mem, void *r) KORVI_NOEXCEPT;
/* NT_STATUS_OK or the failure status. Marks the request received. */
KORVI_EXPORT NTSTATUS dcerpc_binding_handle_call_recv(struct kloop_req *req) KORVI_NOEXCEPT;
/* The synchronous call; outs stay under r_mem, also after a failure, and are read from r.out.* (see
 * dcerpc_binding_handle_call_send). Never leaves a request behind. */
KORVI_EXPORT NTSTATUS dcerpc_binding_handle_call(struct dcerpc_binding_handle *h, const struct GUID *object,
                                                 const struct ndr_interface_table *table, uint32_t opnum,
                                                 HPOOL_CTX *r_mem, void *r) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
