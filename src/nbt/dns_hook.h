// The DNS lookups of the name resolution, installed by the DNS client:
// the direct lookup of the host method's child and the service-record
// lookups of the kx3 "ads" and "kdc" methods. Until then a direct lookup
// finds nothing and a service-record lookup finds no record.
#pragma once

#include <korvi/hpool.h>

#include <korvi/ntstatus.h>
#include <korvi/platform_string.h>

#include <cstdint>

#include "util/hooks.h"

namespace korvi::nbt {

// The "addr@port/name" entries for name (A records with port, or the
// targets of its SRV records with their ports), joined by commas, new
// under mem_ctx; NULL or "" when there are none.
extern constinit hook<char *(HPOOL_CTX *mem_ctx, const char *name, uint16_t port, bool srv)> direct_dns_lookup;

// The domain controllers (0x1c), PDC (0x1b) or KDCs (0xDCDC) of name, site
// first when given: a system-allocator list of addresses with their ports.
extern constinit hook<NTSTATUS(const char *name, int name_type, const char *sitename, struct ip_service **list,
                               int *count)>
        ads_dns_lookup;

} // namespace korvi::nbt
