// The security-context steps of the RPC client pipe. The pipe itself knows
// only auth type none; the security layer installs these routines at its
// initialisation (korvi::rpc::set_gensec_hooks) and the pipe calls them
// for every other auth type. Until they are installed, a bind with another
// auth type fails with NT_STATUS_NOT_IMPLEMENTED.
//
// A context is an opaque object owned by the memory context given to
// client_start; freeing it ends the context.
#pragma once

#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

#include <cstddef>
#include <cstdint>

struct cli_credentials;

namespace korvi::rpc {

struct gensec_hooks {
	// Starts a client context for auth_type (DCERPC_AUTH_TYPE_*) at auth_level
	// for the given service and host (either may be NULL). *ctx is owned by
	// mem_ctx on success.
	NTSTATUS(*client_start)
	(HPOOL_CTX *mem_ctx, struct cli_credentials *creds, const char *target_service, const char *target_hostname,
	 uint8_t auth_type, uint8_t auth_level, void **ctx);
	// One leg: the peer's token in (empty on the first leg), ours out (under
	// out_mem; may be empty). NT_STATUS_MORE_PROCESSING_REQUIRED while more
	// legs follow, NT_STATUS_OK when the context is established.
	NTSTATUS (*update)(void *ctx, HPOOL_CTX *out_mem, const DATA_BLOB *in, DATA_BLOB *out);
	// GENSEC_FEATURE_* bits the established context offers.
	bool (*have_feature)(void *ctx, uint32_t feature);
	// The signature length for a payload of data_size bytes.
	size_t (*sig_size)(void *ctx, size_t data_size);
	// data: the bytes to sign or seal in place; whole: the PDU up to the
	// signature, which header signing covers. The signature goes under mem.
	NTSTATUS(*sign_packet)
	(void *ctx, HPOOL_CTX *mem, const uint8_t *data, size_t length, const uint8_t *whole, size_t whole_length,
	 DATA_BLOB *sig);
	NTSTATUS(*seal_packet)
	(void *ctx, HPOOL_CTX *mem, uint8_t *data, size_t length, const uint8_t *whole, size_t whole_length,
	 DATA_BLOB *sig);
	NTSTATUS(*check_packet)
	(void *ctx, const uint8_t *data, size_t length, const uint8_t *whole, size_t whole_length,
	 const DATA_BLOB *sig);
	NTSTATUS(*unseal_packet)
	(void *ctx, uint8_t *data, size_t length, const uint8_t *whole, size_t whole_length, const DATA_BLOB *sig);
	// Asks the context for a GENSEC_FEATURE_* bit (header signing once the
	// server agreed to it); may be null.
	void (*want_feature)(void *ctx, uint32_t feature);
	// A copy of the established context's session key under mem; may be null.
	NTSTATUS (*session_key)(void *ctx, HPOOL_CTX *mem, DATA_BLOB *key);
};

// Copies the table; null uninstalls. Call at library initialisation, not
// while pipes are in use.
void set_gensec_hooks(const gensec_hooks *hooks) noexcept;
// The installed table, or null.
const gensec_hooks *get_gensec_hooks() noexcept;

} // namespace korvi::rpc
