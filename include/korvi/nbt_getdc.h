/* The mailslot GETDC query to one domain controller, sent through the
 * NetBIOS daemon and answered through the unexpected-packet service.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NBT_GETDC_H
#define KORVI_NBT_GETDC_H

#include <stdint.h>
#include <sys/socket.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/nbt.h>
#include <korvi/ntstatus.h>
#include <korvi/security.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_req;
struct messaging_context;

/* A request under mem_ctx (failures posted on ev), NULL without memory;
 * never sends before the reply mailslot is registered. A reply from an
 * address other than dc_addr is ignored (logged at level 3) and the request
 * waits for the next, so a stray or forged datagram neither answers nor ends
 * it. */
KORVI_EXPORT struct kloop_req *nbt_getdc_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                              struct messaging_context *msg_ctx, const struct sockaddr_storage *dc_addr,
                                              const char *domain_name, const struct dom_sid *sid,
                                              uint32_t nt_version) KORVI_NOEXCEPT;
/* The name and record are moved under mem_ctx (each out may be NULL);
 * NT_STATUS_NOT_SUPPORTED without IPv4 or a daemon,
 * NT_STATUS_INVALID_NETWORK_RESPONSE for a bad reply. */
KORVI_EXPORT NTSTATUS nbt_getdc_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint32_t *nt_version,
                                     const char **dc_name,
                                     struct netlogon_samlogon_response **samlogon_response) KORVI_NOEXCEPT;
/* Blocking, NT_STATUS_IO_TIMEOUT after timeout_in_seconds. */
KORVI_EXPORT NTSTATUS nbt_getdc(struct messaging_context *msg_ctx, uint32_t timeout_in_seconds,
                                const struct sockaddr_storage *dc_addr, const char *domain_name,
                                const struct dom_sid *sid, uint32_t nt_version, HPOOL_CTX *mem_ctx,
                                uint32_t *pnt_version, const char **dc_name,
                                struct netlogon_samlogon_response **samlogon_response) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
