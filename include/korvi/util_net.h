/* Turning host names and address texts into socket addresses, comparing,
 * classifying and printing addresses, and socket queries and options.
 * IPv4 only: every other family answers false or 0.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_NET_H
#define KORVI_UTIL_NET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

struct addrinfo;

/* Parsing. The list of the first is freed with freeaddrinfo. */
KORVI_EXPORT bool interpret_string_addr_internal(struct addrinfo **ppres, const char *str, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT bool interpret_string_addr(struct sockaddr_storage *pss, const char *str, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT bool interpret_string_addr_prefer_ipv4(struct sockaddr_storage *pss, const char *str,
                                                    int flags) KORVI_NOEXCEPT;
/* Network byte order; 0 when the text does not resolve. */
KORVI_EXPORT uint32_t interpret_addr(const char *str) KORVI_NOEXCEPT;
KORVI_EXPORT struct in_addr interpret_addr2(const char *str) KORVI_NOEXCEPT;

/* Predicates. */
KORVI_EXPORT bool is_ipaddress_v4(const char *str) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_ipaddress_v6(const char *str) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_ipv6_literal(const char *str) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_ipaddress(const char *str) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_zero_ip_v4(struct in_addr ip) KORVI_NOEXCEPT;
KORVI_EXPORT bool same_net_v4(struct in_addr ip1, struct in_addr ip2, struct in_addr mask) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_broadcast_addr(const struct sockaddr *pss) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_loopback_ip_v4(struct in_addr ip) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_loopback_addr(const struct sockaddr *pss) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_zero_addr(const struct sockaddr_storage *pss) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_address_any(const struct sockaddr *psa) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_linklocal_addr(const struct sockaddr_storage *pss) KORVI_NOEXCEPT;
KORVI_EXPORT bool same_net(const struct sockaddr *ip1, const struct sockaddr *ip2,
                           const struct sockaddr *mask) KORVI_NOEXCEPT;
/* Same family and address; ports are not compared. */
KORVI_EXPORT bool sockaddr_equal(const struct sockaddr *ip1, const struct sockaddr *ip2) KORVI_NOEXCEPT;

/* Building and changing. */
KORVI_EXPORT void zero_sockaddr(struct sockaddr_storage *pss) KORVI_NOEXCEPT;
KORVI_EXPORT void zero_ip_v4(struct in_addr *ip) KORVI_NOEXCEPT;
KORVI_EXPORT struct sockaddr_storage *in_addr_to_sockaddr_storage(struct sockaddr_storage *ss,
                                                                  struct in_addr ip) KORVI_NOEXCEPT;
KORVI_EXPORT void set_sockaddr_port(struct sockaddr *psa, uint16_t port) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t get_sockaddr_port(const struct sockaddr_storage *pss) KORVI_NOEXCEPT;

/* Printing. */
KORVI_EXPORT char *print_sockaddr_len(char *dest, size_t destlen, const struct sockaddr *psa,
                                      socklen_t psalen) KORVI_NOEXCEPT;
KORVI_EXPORT char *print_sockaddr(char *dest, size_t destlen, const struct sockaddr_storage *psa) KORVI_NOEXCEPT;
KORVI_EXPORT char *print_canonical_sockaddr(void *ctx, const struct sockaddr_storage *pss) KORVI_NOEXCEPT;

/* Socket queries and options. */
KORVI_EXPORT int get_socket_port(int fd) KORVI_NOEXCEPT;
KORVI_EXPORT const char *client_socket_addr(int fd, char *addr, size_t addr_len) KORVI_NOEXCEPT;
KORVI_EXPORT void set_socket_options(int fd, const char *options) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
