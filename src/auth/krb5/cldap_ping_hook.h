// The netlogon ping of the KDC candidates, installed by the connectionless
// LDAP client. Until it is, only the given KDC is listed.
#pragma once

#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

#include <sys/time.h>

#include "util/hooks.h"

struct tsocket_address;
struct netlogon_samlogon_response;

namespace korvi::auth {

// cldap_multi_netlogon: *responses one slot per server under mem_ctx, NULL
// for those that did not answer; a time-out is no error.
extern constinit hook<NTSTATUS(HPOOL_CTX *mem_ctx, const struct tsocket_address *const *servers, int num_servers,
                               const char *domain, const char *hostname, unsigned ntversion, int min_servers,
                               struct timeval timeout, struct netlogon_samlogon_response ***responses) noexcept>
        cldap_multi_netlogon;

} // namespace korvi::auth
