/* Name resolution on the event loop: a resolve context is an ordered list
 * of methods (lmhosts, WINS, host lookup, broadcast) tried one after
 * another, each a composite request; the host method runs the system
 * resolver in a child process. Also the lmhosts file reader.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_RESOLVE_H
#define KORVI_RESOLVE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <korvi/composite.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/nbt.h>
#include <korvi/ntstatus.h>
#include <korvi/util_xfile.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct loadparm_context;
struct socket_address;
struct interface;
struct resolve_context;

#define RESOLVE_NBT_ONLY 0x00000001
#define RESOLVE_DNS_ONLY 0x00000002
#define RESOLVE_DNS_SRV  0x00000004

typedef struct composite_context *(*resolve_name_send_fn)(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx,
                                                          void *privdata, uint32_t flags, uint16_t port,
                                                          struct nbt_name *name);
typedef NTSTATUS (*resolve_name_recv_fn)(struct composite_context *creq, HPOOL_CTX *mem_ctx,
                                         struct socket_address ***addrs, char ***names);

/* ---- lmhosts ---- */

/* The open file (the caller's, closed with endlmhosts), or NULL when it
 * cannot be opened. */
KORVI_EXPORT XFILE *startlmhosts(const char *fname) KORVI_NOEXCEPT;
/* The next good entry: *pp_name new under ctx, *name_type -1 for "any".
 * false at the end, on a read error or without memory; bad lines are
 * logged and passed over. */
KORVI_EXPORT bool getlmhostsent(HPOOL_CTX *ctx, XFILE *fp, char **pp_name, int *name_type,
                                struct sockaddr_storage *pss) KORVI_NOEXCEPT;
KORVI_EXPORT void endlmhosts(XFILE *fp) KORVI_NOEXCEPT;
/* *return_iplist: new under mem_ctx (every match for type 0x1c, else the
 * first). NT_STATUS_NO_SUCH_FILE without the file,
 * NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND without a match, NT_STATUS_NO_MEMORY;
 * never keeps the file open. */
KORVI_EXPORT NTSTATUS resolve_lmhosts_file_as_sockaddr(const char *lmhosts_file, const char *name, int name_type,
                                                       HPOOL_CTX *mem_ctx, struct sockaddr_storage **return_iplist,
                                                       size_t *return_count) KORVI_NOEXCEPT;

/* ---- the context ---- */

/* An empty context under mem_ctx, or NULL. */
KORVI_EXPORT struct resolve_context *resolve_context_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Appends a method (privdata is not copied); false without memory. */
KORVI_EXPORT bool resolve_context_add_method(struct resolve_context *ctx, resolve_name_send_fn send_fn,
                                             resolve_name_recv_fn recv_fn, void *privdata) KORVI_NOEXCEPT;
/* A context under lp_ctx with the methods of "name resolve order"; NULL
 * without memory. */
KORVI_EXPORT struct resolve_context *lpcfg_resolve_context(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;

/* The lookup: a composite under mem_ctx (NULL without an event context or
 * memory); _recv moves the lists (ended by NULL) under mem_ctx, frees the
 * composite, and returns the last method's status when none answered. */
KORVI_EXPORT struct composite_context *resolve_name_all_send(struct resolve_context *ctx, HPOOL_CTX *mem_ctx,
                                                             uint32_t flags, uint16_t port, struct nbt_name *name,
                                                             struct kloop_context *event_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS resolve_name_all_recv(struct composite_context *c, HPOOL_CTX *mem_ctx,
                                            struct socket_address ***addrs, char ***names) KORVI_NOEXCEPT;
KORVI_EXPORT struct composite_context *resolve_name_ex_send(struct resolve_context *ctx, HPOOL_CTX *mem_ctx,
                                                            uint32_t flags, uint16_t port, struct nbt_name *name,
                                                            struct kloop_context *event_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct composite_context *resolve_name_send(struct resolve_context *ctx, HPOOL_CTX *mem_ctx,
                                                         struct nbt_name *name,
                                                         struct kloop_context *event_ctx) KORVI_NOEXCEPT;
/* *reply_addr: the first address as numeric text under mem_ctx ("127.0.0.1"
 * for "localhost"); frees the composite. */
KORVI_EXPORT NTSTATUS resolve_name_recv(struct composite_context *c, HPOOL_CTX *mem_ctx,
                                        const char **reply_addr) KORVI_NOEXCEPT;
/* *reply_addrs: every address as numeric text, ended by NULL, under mem_ctx;
 * frees the composite. */
KORVI_EXPORT NTSTATUS resolve_name_multiple_recv(struct composite_context *c, HPOOL_CTX *mem_ctx,
                                                 const char ***reply_addrs) KORVI_NOEXCEPT;
/* Blocking; NT_STATUS_NO_MEMORY without an event context. */
KORVI_EXPORT NTSTATUS resolve_name_ex(struct resolve_context *ctx, uint32_t flags, uint16_t port, struct nbt_name *name,
                                      HPOOL_CTX *mem_ctx, const char **reply_addr,
                                      struct kloop_context *ev) KORVI_NOEXCEPT;

/* Fill n with name (not copied), no scope and the type; cannot fail. */
KORVI_EXPORT void make_nbt_name(struct nbt_name *nbt, const char *name, int type) KORVI_NOEXCEPT;
KORVI_EXPORT void make_nbt_name_client(struct nbt_name *nbt, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT void make_nbt_name_server(struct nbt_name *nbt, const char *name) KORVI_NOEXCEPT;

/* ---- methods ----
 * Each adder returns false without memory. A method's _send returns NULL
 * when it cannot run at all (the walk then goes on). */
/* ifaces is not copied: the caller keeps it alive as long as ctx. */
KORVI_EXPORT bool resolve_context_add_bcast_method(struct resolve_context *ctx, struct interface *ifaces,
                                                   uint16_t nbt_port, int nbt_timeout) KORVI_NOEXCEPT;
KORVI_EXPORT bool resolve_context_add_bcast_method_lp(struct resolve_context *ctx,
                                                      struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT bool resolve_context_add_wins_method(struct resolve_context *ctx, const char **address_list,
                                                  struct interface *ifaces, uint16_t nbt_port,
                                                  int nbt_timeout) KORVI_NOEXCEPT;
KORVI_EXPORT bool resolve_context_add_wins_method_lp(struct resolve_context *ctx,
                                                     struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT bool resolve_context_add_lmhosts_method(struct resolve_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT bool resolve_context_add_host_method(struct resolve_context *ctx) KORVI_NOEXCEPT;

/* The four methods' own send and recv, as resolve_context_add_*_method registers them: userdata is the data the
 * method was added with (broadcast: the interfaces, WINS: the servers). send: a request under mem_ctx, NULL when it
 * cannot run (no memory, nothing to ask); recv: NT_STATUS_OK with *addrs and *names under mem_ctx, or the failure
 * (NT_STATUS_OBJECT_NAME_NOT_FOUND when nobody answered). */
KORVI_EXPORT struct composite_context *resolve_name_bcast_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx,
                                                               void *userdata, uint32_t flags, uint16_t port,
                                                               struct nbt_name *name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS resolve_name_bcast_recv(struct composite_context *c, HPOOL_CTX *mem_ctx,
                                              struct socket_address ***addrs, char ***names) KORVI_NOEXCEPT;
KORVI_EXPORT struct composite_context *resolve_name_wins_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx,
                                                              void *userdata, uint32_t flags, uint16_t port,
                                                              struct nbt_name *name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS resolve_name_wins_recv(struct composite_context *c, HPOOL_CTX *mem_ctx,
                                             struct socket_address ***addrs, char ***names) KORVI_NOEXCEPT;
KORVI_EXPORT struct composite_context *resolve_name_lmhosts_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx,
                                                                 void *userdata, uint32_t flags, uint16_t port,
                                                                 struct nbt_name *name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS resolve_name_lmhosts_recv(struct composite_context *c, HPOOL_CTX *mem_ctx,
                                                struct socket_address ***addrs, char ***names) KORVI_NOEXCEPT;
KORVI_EXPORT struct composite_context *resolve_name_host_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx,
                                                              void *privdata, uint32_t flags, uint16_t port,
                                                              struct nbt_name *name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS resolve_name_host_recv(struct composite_context *c, HPOOL_CTX *mem_ctx,
                                             struct socket_address ***addrs, char ***names) KORVI_NOEXCEPT;
/* Parallel queries to every address of address_list; the first to finish
 * decides. An empty list fails at once (from the loop) with
 * NT_STATUS_OBJECT_NAME_NOT_FOUND. */
KORVI_EXPORT struct composite_context *
resolve_name_nbtlist_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx, uint32_t flags, uint16_t port,
                          struct nbt_name *name, const char *const *address_list, struct interface *ifaces,
                          uint16_t nbt_port, int nbt_timeout, bool broadcast, bool wins_lookup) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS resolve_name_nbtlist_recv(struct composite_context *c, HPOOL_CTX *mem_ctx,
                                                struct socket_address ***addrs, char ***names) KORVI_NOEXCEPT;

/* The host lookup in a child process (RESOLVE_DNS_ONLY: DNS directly). The
 * composite is under mem_ctx; freeing it ends and reaps the child. */
KORVI_EXPORT struct composite_context *resolve_name_dns_ex_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx,
                                                                void *privdata, uint32_t flags, uint16_t port,
                                                                struct nbt_name *name, bool do_fallback) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS resolve_name_dns_ex_recv(struct composite_context *c, HPOOL_CTX *mem_ctx,
                                               struct socket_address ***addrs, char ***names) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
