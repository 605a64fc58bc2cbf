// How a pipe over TCP finds its host: through the library's name
// resolution (the configured order: lmhosts, WINS, broadcast, the host's
// own lookup, ...), which the security layer installs from above when it is
// built into the library. Until then a host name goes to the system's
// resolver.
#pragma once

#include <sys/socket.h>

#include "util/hooks.h"

namespace korvi::rpc {

// One usable address of name (name type 0x20 for a server), IPv4 first when
// preferred; false when none is found.
extern constinit hook<bool(const char *name, struct sockaddr_storage *ss, int name_type, bool prefer_ipv4)>
        resolve_host;

} // namespace korvi::rpc
