/* The WINS servers that NetBIOS name resolution asks, grouped by tag (the
 * "wins server" parameter: "address" or "tag:address"; no tag is "*"), and
 * the host-wide marks of servers that stopped answering, kept in the timed
 * cache for ten minutes per source address ("WINS_SRV_DEAD/<server>,<src>").
 * When this host is a WINS server ("wins support"), the list is 127.0.0.1.
 *
 * The list is read from the configuration at every call; nothing here
 * keeps state, waits or throws.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_WINS_SRV_H
#define KORVI_WINS_SRV_H

#include <netinet/in.h>
#include <stdbool.h>

#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

/* Whether an unexpired mark exists for the pair; never fails loudly. */
KORVI_EXPORT bool wins_srv_is_dead(struct in_addr wins_ip, struct in_addr src_ip) KORVI_NOEXCEPT;
/* Marks the pair for 600 seconds unless already marked (a mark is never
 * extended) or wins_ip is 0.0.0.0; out of memory records nothing. */
KORVI_EXPORT void wins_srv_died(struct in_addr wins_ip, struct in_addr src_ip) KORVI_NOEXCEPT;
/* Removes the pair's mark, if any. */
KORVI_EXPORT void wins_srv_alive(struct in_addr wins_ip, struct in_addr src_ip) KORVI_NOEXCEPT;
/* The number of servers in the list (1 for a WINS server host). */
KORVI_EXPORT int wins_srv_count(void) KORVI_NOEXCEPT;
/* The distinct tags in order of first appearance: a malloc()ed array of
 * malloc()ed strings ending in NULL, freed with wins_srv_tags_free. NULL for
 * an empty list or out of memory. */
KORVI_EXPORT char **wins_srv_tags(void) KORVI_NOEXCEPT;
KORVI_EXPORT void wins_srv_tags_free(char **list) KORVI_NOEXCEPT;
/* The first live server of the tag for that source, the first of the tag
 * when all are dead, 0.0.0.0 when none has the tag or the list is empty. */
KORVI_EXPORT struct in_addr wins_srv_ip_tag(const char *tag, struct in_addr src_ip) KORVI_NOEXCEPT;
KORVI_EXPORT int wins_srv_count_tag(const char *tag) KORVI_NOEXCEPT;
/* Every server of the tag in list order, as a new hpool array under mem_ctx
 * (the caller's). False for an empty list or out of memory. */
KORVI_EXPORT bool wins_server_tag_ips(const char *tag, HPOOL_CTX *mem_ctx, struct in_addr **pservers,
                                      int *pnum_servers) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
