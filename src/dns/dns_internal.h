// What the DNS client's files share, and the seams its tests use.
#pragma once

#include <korvi/dns_client.h>

#include <cstddef>
#include <cstdint>

namespace korvi::dns {

// A DNS message never exceeds 65535 bytes (TCP carries a 16-bit length).
constexpr uint32_t max_message = 65535;

// The system resolver's query and the monotonic clock in seconds, behind
// pointers so that tests can answer queries themselves and move time on
// without waiting. Both are set once by the test before any lookup.
using res_query_fn = int (*)(const char *dname, int klass, int type, unsigned char *answer, int anslen);
using mono_seconds_fn = int64_t (*)(void);
extern res_query_fn resolver_query;
extern mono_seconds_fn mono_seconds;

// Installs the name resolution's DNS hooks (dns_resolve_hooks.cpp). It
// runs when the library loads, from the lookups' file, so that every
// program linking the lookups also gets the hooks.
void install_resolve_hooks() noexcept;

// The failure memory of the service-record lookups, for tests to reset.
void reset_failure_memory() noexcept;

// The wait for one read of an answer, in milliseconds (10 s; tests
// shorten it).
extern int receive_timeout_ms;

} // namespace korvi::dns
