/* Who is at the other end of a socket, what this host is called, whether
 * a name or address denotes this host, and getaddrinfo on a pool thread.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_NAMES_H
#define KORVI_PLATFORM_NAMES_H

#include <netdb.h>
#include <stdbool.h>
#include <stddef.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

struct tsocket_address;
struct kloop_context;
struct kloop_req;
struct fncall_context;
/* <netdb.h> shows its members only with POSIX in view. */
struct addrinfo;

/* addr_buf, holding the peer's numeric address or "0.0.0.0". */
KORVI_EXPORT char *get_peer_addr(int fd, char *addr_buf, size_t addr_len) KORVI_NOEXCEPT;
KORVI_EXPORT char *client_addr(int fd, char *addr_buf, size_t addr_len) KORVI_NOEXCEPT;
/* 0 with *name a new string under mem_ctx ("UNKNOWN" when the reverse
 * name does not check out), or -1. */
KORVI_EXPORT int get_remote_hostname(const struct tsocket_address *remote_address, char **name,
                                     HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Owned by the cache or the current stack frame; NULL when unknown. */
KORVI_EXPORT const char *get_mydnsfullname(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_myname_or_ipaddr(const char *s) KORVI_NOEXCEPT;
/* getaddrinfo on a thread of ctx's pool, delivered on ev. */
KORVI_EXPORT struct kloop_req *getaddrinfo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                struct fncall_context *ctx, const char *node, const char *service,
                                                const struct addrinfo *hints) KORVI_NOEXCEPT;
/* getaddrinfo's code; on 0 *res is the caller's (freeaddrinfo). */
KORVI_EXPORT int getaddrinfo_recv(struct kloop_req *req, struct addrinfo **res) KORVI_NOEXCEPT;
/* The part of get_mydnsfullname after its first dot ("" without one),
 * under ctx; NULL when the name is unknown. */
KORVI_EXPORT char *get_mydnsdomname(HPOOL_CTX *ctx) KORVI_NOEXCEPT;
/* Whether name is one of this host's NetBIOS names (first 15 characters). */
KORVI_EXPORT bool is_myname(const char *s) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
