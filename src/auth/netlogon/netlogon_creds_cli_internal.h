// The client secure-channel context, shared with the calls that step the
// credential chain around each netlogon request.
#pragma once

#include "util/misc/chunk_watch.h"

#include <korvi/dbwrap.h>
#include <korvi/g_lock.h>
#include <korvi/netlogon_creds_cli.h>

// The lock token: while it lives the context holds the record (and, with a
// lock context, the cross-process lock named by the key).
struct netlogon_creds_cli_locked_state {
	// unwatched: the lock token the context records; its release clears this pointer
	struct netlogon_creds_cli_context *context;
	bool is_glocked;
	struct netlogon_creds_CredentialState *creds;
};

struct netlogon_creds_cli_context {
	struct {
		const char *computer;
		const char *account;
		uint32_t proposed_flags;
		uint32_t required_flags;
		enum netr_SchannelType type;
		uint8_t auth_level;
	} client;
	struct {
		const char *computer;
		const char *netbios_domain;
		// The stored state's flags as last read; the try_ fields say which
		// logon calls the server may still be asked and are lowered by the
		// callers when the server refuses one.
		uint32_t cached_flags;
		bool try_validation6;
		bool try_logon_ex;
		bool try_logon_with;
	} server;
	struct {
		const char *key_name;
		KVF_DATA key_data;
		struct db_context *ctx;
		struct g_lock_ctx *g_ctx;
		struct netlogon_creds_cli_locked_state *locked_state;
	} db;
};

namespace korvi::security {

// A new token under mem_ctx, recorded as the context's one lock; freeing it
// releases the cross-process lock once taken and clears the context's
// field. NULL when out of memory.
struct netlogon_creds_cli_locked_state *nl_cli_new_token(HPOOL_CTX *mem_ctx,
                                                         struct netlogon_creds_cli_context *context) noexcept;

} // namespace korvi::security

#include <korvi/kloop.h>

#include "hpool/hpool_internal.h"
#include "kloop/blocking.h"

namespace korvi::security {

// The statuses which show that the server no longer shares the session.
bool nl_cli_session_lost(NTSTATUS status) noexcept;

// After a failed chain step: statuses which show that the server no longer
// shares the session delete the record, so that the next user
// authenticates afresh; any other frees the locked state (releasing the
// lock) and leaves the record where it was. *creds is cleared; nothing
// happens without a locked state.
void nl_cli_drop_locked(struct netlogon_creds_cli_context *context, struct netlogon_creds_CredentialState **creds,
                        NTSTATUS status) noexcept;

// "\\" and the context's server computer name under mem_ctx; NULL when out
// of memory.
char *nl_cli_server_slash(HPOOL_CTX *mem_ctx, const struct netlogon_creds_cli_context *context) noexcept;

// What a chain keeps that its caller may free while the chain waits for its
// lock or a call: its binding handle (with the pipe under it) and its
// context. The watch (under holder) clears *slot then; a call in flight
// over a freed handle ends by itself with NT_STATUS_CONNECTION_DISCONNECTED,
// and a step that finds the handle gone ends the chain so, one that finds
// the context gone with NT_STATUS_INVALID_HANDLE (as the lock does). False
// for want of memory.
template <typename T>
bool nl_cli_watch(HPOOL_CTX *holder, T **slot) noexcept
{
	return korvi::util::chunk_watch_new(
	               holder, *slot, [](void *p) { *static_cast<T **>(p) = nullptr; }, slot) != nullptr;
}

// The blocking shape of a send/recv pair: a frame, a private event
// context, the request polled to its end. NT_STATUS_NO_MEMORY when the
// frame, the event context or the request cannot be made.
template <typename Send, typename Recv>
NTSTATUS nl_cli_sync(Send send, Recv recv) noexcept
{
	return korvi::kloop::run_blocking(send, recv);
}

} // namespace korvi::security
