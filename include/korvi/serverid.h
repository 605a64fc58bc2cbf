/* Server ids of this node and the liveness of the processes they name;
 * the registry "serverid.kvf" of server processes and the broadcast
 * classes they want; and the cluster layer, which has no clustered
 * back-end: every clustered operation reports that it is unavailable. */
#ifndef KORVI_SERVERID_H
#define KORVI_SERVERID_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvi/export.h>
#include <korvi/server_id.h>

KORVI_BEGIN_DECLS

/* Never fail; the unique id is 0 when the process's lock file cannot be read. */
KORVI_EXPORT struct server_id pid_to_procid(pid_t pid) KORVI_NOEXCEPT;
KORVI_EXPORT pid_t procid_to_pid(const struct server_id *proc) KORVI_NOEXCEPT;
KORVI_EXPORT bool procid_valid(const struct server_id *pid) KORVI_NOEXCEPT;
KORVI_EXPORT bool procid_is_local(const struct server_id *pid) KORVI_NOEXCEPT;
KORVI_EXPORT void set_my_vnn(uint32_t vnn) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t get_my_vnn(void) KORVI_NOEXCEPT;

/* A process of this node with this pid lives and, unless the unique id is
 * all ones, its lock file holds the same unique id. Never true for
 * another node. */
KORVI_EXPORT bool serverid_exists(const struct server_id *id) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
