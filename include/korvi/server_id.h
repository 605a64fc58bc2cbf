/* Server ids: one process of the suite (possibly on another cluster node)
 * and one incarnation of it; their text and 24-byte wire forms; and the
 * server-id database "names.kvf" mapping registered names to the ids of the
 * processes serving them.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SERVER_ID_H
#define KORVI_SERVER_ID_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <korvi/export.h>
/* struct server_id is the marshalled record, with its wire routines. */
#include <korvi/gen/ndr_server_id.h>

KORVI_BEGIN_DECLS

#define SERVER_ID_BUF_LENGTH 48
struct server_id_buf {
	char buf[SERVER_ID_BUF_LENGTH];
};

#define NONCLUSTER_VNN 0xFFFFFFFFU

/* Pure functions on ids; none fails or allocates. */
KORVI_EXPORT bool server_id_same_process(const struct server_id *p1, const struct server_id *p2) KORVI_NOEXCEPT;
KORVI_EXPORT bool server_id_equal(const struct server_id *p1, const struct server_id *p2) KORVI_NOEXCEPT;
/* Writes the short form into dst and returns dst->buf. */
KORVI_EXPORT char *server_id_str_buf(struct server_id id, struct server_id_buf *dst) KORVI_NOEXCEPT;
/* The size the unique form needs with its NUL; writes only when buflen is enough. */
KORVI_EXPORT size_t server_id_str_buf_unique(struct server_id id, char *buf, size_t buflen) KORVI_NOEXCEPT;
/* Never fails: unparsable text gives pid all ones, vnn 0xFFFFFFFF. */
KORVI_EXPORT struct server_id server_id_from_string(uint32_t local_vnn, const char *pid_string) KORVI_NOEXCEPT;
/* A null id is a programming error: the process panics. */
KORVI_EXPORT void server_id_set_disconnected(struct server_id *id) KORVI_NOEXCEPT;
KORVI_EXPORT bool server_id_is_disconnected(const struct server_id *id) KORVI_NOEXCEPT;
#define SERVER_ID_BUF_WIRE 24
/* The 24-byte wire form of a server id (pid 64, task id 32, vnn 32, unique id 64 bits, little-endian) and back;
 * never fail. */
KORVI_EXPORT void server_id_put(uint8_t buf[24], const struct server_id id) KORVI_NOEXCEPT;
KORVI_EXPORT void server_id_get(struct server_id *id, const uint8_t buf[24]) KORVI_NOEXCEPT;

struct server_id_db;

/* An hpool handle under mem_ctx (freeing it unregisters its names); null
 * when out of memory or the file cannot be opened. */
KORVI_EXPORT struct server_id_db *server_id_db_init(void *mem_ctx, struct server_id pid, const char *base_path,
                                                    int hash_size, int kvf_flags) KORVI_NOEXCEPT;
KORVI_EXPORT void server_id_db_reinit(struct server_id_db *db, struct server_id pid) KORVI_NOEXCEPT;
KORVI_EXPORT struct server_id server_id_db_pid(struct server_id_db *db) KORVI_NOEXCEPT;
/* These return 0 or an errno value. */
KORVI_EXPORT int server_id_db_add(struct server_id_db *db, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT int server_id_db_remove(struct server_id_db *db, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT int server_id_db_prune_name(struct server_id_db *db, const char *name,
                                         struct server_id server) KORVI_NOEXCEPT;
/* *pservers: an hpool array under mem_ctx. */
KORVI_EXPORT int server_id_db_lookup(struct server_id_db *db, const char *name, void *mem_ctx, unsigned *num_servers,
                                     struct server_id **servers) KORVI_NOEXCEPT;
KORVI_EXPORT bool server_id_db_lookup_one(struct server_id_db *db, const char *name,
                                          struct server_id *server) KORVI_NOEXCEPT;
/* The ids passed to fn live only during the call. The number of records
 * visited, or -1. */
KORVI_EXPORT int server_id_db_traverse_read(struct server_id_db *db,
                                            int (*fn)(const char *name, unsigned num_servers,
                                                      const struct server_id *servers, void *private_data),
                                            void *private_data) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
