/* The kx3 resolution helpers built so far: the closeness order of address
 * lists, the server affinity cache of the domain-controller code, the
 * NetBIOS request transaction and node status.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NBT_KX3_H
#define KORVI_NBT_KX3_H

#include <stdbool.h>
#include <sys/socket.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/nmblib.h>
#include <korvi/ntstatus.h>
#include <korvi/platform_string.h>

KORVI_BEGIN_DECLS

/* Negative when ss1 is to be tried first; cannot fail. */
KORVI_EXPORT int addr_compare(const struct sockaddr_storage *ss1, const struct sockaddr_storage *ss2) KORVI_NOEXCEPT;
/* As addr_compare, then the smaller port first. */
KORVI_EXPORT int ip_service_compare(const struct ip_service *ss1, const struct ip_service *ss2) KORVI_NOEXCEPT;
/* Sorts in place; fewer than two entries are left alone. */
KORVI_EXPORT void sort_addresses_by_closeness(struct sockaddr_storage *sslist, int count) KORVI_NOEXCEPT;
KORVI_EXPORT void sort_services_by_closeness(struct ip_service *servlist, int count) KORVI_NOEXCEPT;

/* False for an empty domain or server or a failed store ("saf:ttl",
 * default 900 s; "saf:join ttl", default 3600 s). */
KORVI_EXPORT bool saf_store(const char *domain, const char *servername) KORVI_NOEXCEPT;
KORVI_EXPORT bool saf_join_store(const char *domain, const char *servername) KORVI_NOEXCEPT;
/* Removes both entries; whether the plain one was there. */
KORVI_EXPORT bool saf_delete(const char *domain) KORVI_NOEXCEPT;
/* The join entry, else the plain one, new under mem_ctx; NULL when none. */
KORVI_EXPORT char *saf_fetch(HPOOL_CTX *mem_ctx, const char *domain) KORVI_NOEXCEPT;

struct kloop_context;
struct kloop_req;

/* The "nbt client socket address" (0.0.0.0 when unset or not IPv4), port
 * 0; cannot fail. */
KORVI_EXPORT void load_nbt_source_address(struct sockaddr_storage *addr) KORVI_NOEXCEPT;
KORVI_EXPORT struct in_addr nbt_source_ipv4(void) KORVI_NOEXCEPT;
/* A random id in 0 to 32766. */
KORVI_EXPORT int new_name_trn_id(void) KORVI_NOEXCEPT;

/* Sends buf (kept by the caller until the end) every second until an
 * answer of trn_id (-1: any) passes validator; a unicast takes answers only
 * from dst. No time limit of its own: the caller sets an end time. */
KORVI_EXPORT struct kloop_req *nb_trans_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                             const struct sockaddr_storage *my_addr,
                                             const struct sockaddr_storage *dst_addr, bool bcast, uint8_t *buf,
                                             size_t buflen, enum packet_kind type, int trn_id,
                                             bool (*validator)(struct packet_struct *p, void *private_data),
                                             void *private_data) KORVI_NOEXCEPT;
/* *packet: the caller's (free_packet). */
KORVI_EXPORT NTSTATUS nb_trans_recv(struct kloop_req *req, struct packet_struct **packet) KORVI_NOEXCEPT;

struct node_status {
	char name[16];
	unsigned char type;
	unsigned char flags;
};

struct node_status_extra {
	unsigned char mac_addr[6];
};

/* A request under mem_ctx with a 10-second limit; NULL without memory. */
KORVI_EXPORT struct kloop_req *node_status_query_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                      struct nmb_name *name,
                                                      const struct sockaddr_storage *addr) KORVI_NOEXCEPT;
/* *pnode_status: new under mem_ctx, as many entries as the answer holds;
 * NT_STATUS_NO_MEMORY for an answer without names, NT_STATUS_IO_TIMEOUT,
 * NT_STATUS_INVALID_ADDRESS for a destination not IPv4. */
KORVI_EXPORT NTSTATUS node_status_query_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                             struct node_status **pnode_status, size_t *pnum_names,
                                             struct node_status_extra *extra) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS node_status_query(HPOOL_CTX *mem_ctx, struct nmb_name *name, const struct sockaddr_storage *addr,
                                        struct node_status **pnode_status, size_t *pnum_names,
                                        struct node_status_extra *extra) KORVI_NOEXCEPT;
/* The unique name of type at to_ss into name (256 bytes), from the cache or
 * a node status; false otherwise, name untouched. */
KORVI_EXPORT bool name_status_find(const char *q_name, int q_type, int type, const struct sockaddr_storage *to_ss,
                                   char *name) KORVI_NOEXCEPT;

/* Set by a program that is itself the NetBIOS name server: WINS lookups
 * then never ask one of the host's own addresses. */
KORVI_EXPORT extern bool global_in_nsvd;

/* The lookup type of Kerberos KDCs through DNS; above 255, never cached. */
#define KDC_LOOKUP_TYPE 0xDCDC

/* ---- the resolution chain ----
 * Lists of ip_service come from the system allocator (free()). */
/* The first occurrence of each address and port stays; zero addresses go.
 * The new count. */
KORVI_EXPORT int remove_duplicate_addrs2(struct ip_service *iplist, int count) KORVI_NOEXCEPT;
/* *return_iplist: the non-zero addresses with port 0; false when none. */
KORVI_EXPORT bool convert_ss2service(struct ip_service **return_iplist, const struct sockaddr_storage *ss_list,
                                     int *pcount) KORVI_NOEXCEPT;
/* A copy of the order without lmhosts, wins and bcast, under mem_ctx. */
KORVI_EXPORT const char **drop_netbios_methods(HPOOL_CTX *mem_ctx, const char **resolve_order) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS resolve_hosts(const char *name, int name_type, HPOOL_CTX *mem_ctx,
                                    struct sockaddr_storage **return_iplist, int *return_count) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS resolve_ads(const char *name, int name_type, const char *sitename,
                                  struct ip_service **return_iplist, int *return_count) KORVI_NOEXCEPT;
/* A literal, else the name cache, else the methods of resolve_order (the
 * built-in {"host"} when NULL or empty). NT_STATUS_UNSUCCESSFUL when every
 * method failed, NT_STATUS_INVALID_PARAMETER for {"NULL"}. */
KORVI_EXPORT NTSTATUS internal_resolve_name(const char *name, int name_type, const char *sitename,
                                            struct ip_service **return_iplist, int *return_count,
                                            const char **resolve_order) KORVI_NOEXCEPT;
/* One usable address (IPv4 first when preferred); false otherwise. */
KORVI_EXPORT bool resolve_name(const char *name, struct sockaddr_storage *return_ss, int name_type,
                               bool prefer_ipv4) KORVI_NOEXCEPT;
/* Every usable address under ctx; NT_STATUS_BAD_NETWORK_NAME when none. */
KORVI_EXPORT NTSTATUS resolve_name_list(HPOOL_CTX *ctx, const char *name, int name_type,
                                        struct sockaddr_storage **return_ss_arr,
                                        unsigned int *p_num_entries) KORVI_NOEXCEPT;

/* ---- name queries ----
 * _send: a request under mem_ctx (failures posted on ev), NULL without
 * memory; _recv: the addresses (sorted by closeness) moved under mem_ctx.
 * NT_STATUS_NOT_FOUND for a negative answer or no address,
 * NT_STATUS_IO_TIMEOUT for an unanswered unicast, NT_STATUS_NOT_SUPPORTED
 * while NetBIOS is disabled, NT_STATUS_INVALID_ADDRESS for a destination
 * not IPv4. A broadcast gathers answers until its end time. */
KORVI_EXPORT struct kloop_req *name_query_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *name,
                                               int name_type, bool bcast, bool recurse,
                                               const struct sockaddr_storage *addr) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS name_query_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs,
                                      int *num_addrs, uint8_t *flags) KORVI_NOEXCEPT;
/* Blocking: 250 ms for a broadcast, 2 s otherwise. */
KORVI_EXPORT NTSTATUS name_query(const char *name, int name_type, bool bcast, bool recurse,
                                 const struct sockaddr_storage *to_ss, HPOOL_CTX *mem_ctx,
                                 struct sockaddr_storage **addrs, int *num_addrs, uint8_t *flags) KORVI_NOEXCEPT;
/* The same query to every address, wait_msec apart, each for timeout_msec;
 * the first success decides. addrs must live until the end. A negative wait
 * or time-out is refused with NT_STATUS_INVALID_PARAMETER. */
KORVI_EXPORT struct kloop_req *name_queries_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *name,
                                                 int name_type, bool bcast, bool recurse,
                                                 const struct sockaddr_storage *addrs, int num_addrs, int wait_msec,
                                                 int timeout_msec) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS name_queries_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs,
                                        int *num_addrs, uint8_t *flags, int *received_index) KORVI_NOEXCEPT;
/* Every local IPv4 broadcast address at once, one second each;
 * NT_STATUS_INVALID_PARAMETER while NetBIOS is disabled. */
KORVI_EXPORT struct kloop_req *name_resolve_bcast_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *name,
                                                       int name_type) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS name_resolve_bcast_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                              struct sockaddr_storage **addrs, int *num_addrs) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS name_resolve_bcast(const char *name, int name_type, HPOOL_CTX *mem_ctx,
                                         struct sockaddr_storage **addrs, int *num_addrs) KORVI_NOEXCEPT;
/* The servers of one tag in turn, 2 s each; a silent one is marked dead. */
KORVI_EXPORT struct kloop_req *query_wins_list_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct in_addr src_ip,
                                                    const char *name, uint8_t name_type, struct in_addr *servers,
                                                    int num_servers) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS query_wins_list_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs,
                                           int *num_addrs, uint8_t *flags) KORVI_NOEXCEPT;
/* Every tag with a live server in parallel; the first success wins.
 * NT_STATUS_INVALID_PARAMETER without WINS servers. */
KORVI_EXPORT struct kloop_req *resolve_wins_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *name,
                                                 int name_type) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS resolve_wins_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs,
                                        int *num_addrs, uint8_t *flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS resolve_wins(const char *name, int name_type, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs,
                                   int *num_addrs) KORVI_NOEXCEPT;

/* ---- domain-controller lists ---- */

enum dc_lookup_kind {
	DC_NORMAL_LOOKUP = 0,
	DC_ADS_ONLY = 1,
	DC_KDC_ONLY = 2
};

/* IPv4 entries first, each group in its order; false without memory (the
 * list unchanged). */
KORVI_EXPORT bool move_ipv4_services_first(struct ip_service *iplist, int count) KORVI_NOEXCEPT;
/* The affinity server, the "password server" list and the automatic
 * lookup, less recent connection failures; *ip_list from the system
 * allocator. NT_STATUS_NO_LOGON_SERVERS when nothing usable is left. */
KORVI_EXPORT NTSTATUS get_dc_list(const char *domain, const char *sitename, struct ip_service **ip_list, int *ret_count,
                                  enum dc_lookup_kind kind, bool *ordered) KORVI_NOEXCEPT;
/* As get_dc_list, again without the site when it finds none there; sorted
 * by closeness unless ordered. */
KORVI_EXPORT NTSTATUS get_sorted_dc_list(const char *domain, const char *sitename, struct ip_service **ip_list,
                                         int *count, bool ads_only) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS get_kdc_list(const char *realm, const char *sitename, struct ip_service **ip_list,
                                   int *count) KORVI_NOEXCEPT;
/* The closest PDC address; false (pss untouched) when none is found. */
KORVI_EXPORT bool get_pdc_ip(const char *domain, struct sockaddr_storage *pss) KORVI_NOEXCEPT;
/* The master browser (0x1d, else 0x1b); false while NetBIOS is disabled. */
KORVI_EXPORT bool find_master_ip(const char *group, struct sockaddr_storage *master_ss) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
