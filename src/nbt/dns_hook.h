// The direct DNS lookup of the host method's child: the DNS client installs
// it (KORVI_INSTALL_HOOK(direct_dns_lookup, fn) in namespace korvi::nbt's
// hook); until then a direct lookup finds nothing.
#pragma once

#include <korvi/hpool.h>

#include <cstdint>

#include "util/hooks.h"

namespace korvi::nbt {

// The "addr@port/name" entries for name (A records with port, or the
// targets of its SRV records with their ports), joined by commas, new
// under mem_ctx; NULL or "" when there are none.
extern constinit hook<char *(HPOOL_CTX *mem_ctx, const char *name, uint16_t port, bool srv)> direct_dns_lookup;

} // namespace korvi::nbt
