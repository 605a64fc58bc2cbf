// What the netlogon ping needs of the CLDAP socket beyond its public calls.
#pragma once

#include <korvi/cldap.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/status.h>

#include <cerrno>

#include "hpool/hpool_internal.h"
#include "kloop/blocking.h"

namespace korvi::ldap {

// The guards of a blocking call: NT_STATUS_PIPE_BUSY with a search pending,
// NT_STATUS_INVALID_PIPE_STATE with an incoming handler, else NT_STATUS_OK.
NTSTATUS cldap_blocking_guard(const struct cldap_socket *cldap);

// A blocking call: the guards, then the request run to its end on a loop of
// its own, its answer read under mem_ctx.
template <typename Io>
NTSTATUS cldap_run_blocking(struct cldap_socket *cldap, HPOOL_CTX *mem_ctx, Io *io,
                            struct kloop_req *(*send)(HPOOL_CTX *, struct kloop_context *, struct cldap_socket *,
                                                      const Io *) noexcept,
                            NTSTATUS (*recv)(struct kloop_req *, HPOOL_CTX *, Io *) noexcept)
{
	NTSTATUS status = cldap_blocking_guard(cldap);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) { return send(frame, ev, cldap, io); },
	        [&](struct kloop_req *req) { return recv(req, mem_ctx, io); });
}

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
