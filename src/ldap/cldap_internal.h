// What the netlogon ping needs of the CLDAP socket beyond its public calls.
#pragma once

#include <korvi/cldap.h>

namespace korvi::ldap {

// The guards of a blocking call: NT_STATUS_PIPE_BUSY with a search pending,
// NT_STATUS_INVALID_PIPE_STATE with an incoming handler, else NT_STATUS_OK.
NTSTATUS cldap_blocking_guard(const struct cldap_socket *cldap);

// Reads an answer datagram from asn1's position into msg (under which
// everything it makes hangs) and io->out: an optional entry, then the done
// message. The LDAP protocol error without the done message, 0xF2000000
// plus a non-zero result code, NT_STATUS_NO_MEMORY.
NTSTATUS cldap_decode_answer(struct asn1_data *asn1, struct ldap_message *msg, struct cldap_search *io);

// The netlogon response of an answer's entry, new under mem_ctx (mapped to
// the extended form when asked). NT_STATUS_NOT_FOUND without an entry,
// NT_STATUS_UNEXPECTED_NETWORK_ERROR unless it holds one "netlogon" value
// of 2 bytes or more, else the response reader's status.
NTSTATUS cldap_netlogon_value(const struct ldap_SearchResEntry *r, HPOOL_CTX *mem_ctx, bool map,
                              struct netlogon_samlogon_response **out);

} // namespace korvi::ldap
