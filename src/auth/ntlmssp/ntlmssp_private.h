// NTLMSSP shared between client, server and packet protection: the state
// record, the message handlers and the signing state.
#pragma once

#include <korvi/crypto.h>
#include <korvi/gensec.h>
#include <korvi/ntlm.h>

#include "auth/gensec_internal.h"

enum ntlmssp_role {
	NTLMSSP_SERVER = 0,
	NTLMSSP_CLIENT = 1
};

enum ntlmssp_message_type {
	NTLMSSP_INITIAL = 0,
	NTLMSSP_NEGOTIATE = 1,
	NTLMSSP_CHALLENGE = 2,
	NTLMSSP_AUTH = 3,
	NTLMSSP_UNKNOWN = 4,
	NTLMSSP_DONE = 5
};

#define NTLMSSP_MIC_OFFSET 72
#define NTLMSSP_MIC_SIZE   16
#define NTLMSSP_SIG_SIZE   16

enum ntlmssp_direction {
	NTLMSSP_SEND,
	NTLMSSP_RECEIVE
};

struct ntlmssp_crypt_direction {
	uint32_t seq_num;
	uint8_t sign_key[16];
	arcfour_sbox seal_state;
};

union ntlmssp_crypt_state {
	struct ntlmssp_crypt_direction ntlm;
	struct {
		struct ntlmssp_crypt_direction sending;
		struct ntlmssp_crypt_direction receiving;
	} ntlm2;
};

struct ntlmssp_state {
	enum ntlmssp_role role;
	uint32_t expected_command;
	bool unicode;
	bool ntlmv2_enabled;
	bool use_credential_cache;
	bool resume_mode;
	bool send_nt_response;
	bool lm_response_allowed;
	bool allow_lm_key;
	const char *user;
	const char *domain;
	DATA_BLOB negotiate_blob;
	DATA_BLOB challenge_blob;
	bool new_spnego;
	bool force_old_spnego;
	const char *client_workstation;
	struct AV_PAIR_LIST client_av_pairs;
	bool server_standalone;
	const char *server_netbios_name;
	const char *server_netbios_domain;
	const char *server_dns_name;
	const char *server_dns_domain;
	NTTIME challenge_expiry;
	struct AV_PAIR_LIST server_av_pairs;
	DATA_BLOB internal_chal;
	DATA_BLOB lm_response;
	DATA_BLOB nt_response;
	DATA_BLOB session_key;
	uint32_t mandatory_flags;
	uint32_t neg_flags;
	bool seal_with_sign;
	union ntlmssp_crypt_state *crypt;
};

struct gensec_ntlmssp_context {
	void *password_check_info;
	struct ntlmssp_state *ntlmssp_state;
};

namespace korvi::auth::ntlmssp {

extern const struct gensec_security_ops gensec_ntlmssp_security_ops;
extern const struct gensec_security_ops gensec_ntlmssp_resume_ccache_ops;

NTSTATUS gensec_ntlmssp_start(struct gensec_security *g) noexcept;
NTSTATUS handle_neg_flags(struct ntlmssp_state *state, uint32_t flags, const char *name) noexcept;
void debug_flags(uint32_t flags) noexcept;
DATA_BLOB version_blob() noexcept;
bool blob_matches_magic(const DATA_BLOB *blob) noexcept;
bool have_feature(struct gensec_security *g, uint32_t feature) noexcept;

// Handlers reached through the update dispatch.
NTSTATUS client_initial(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in, DATA_BLOB *out) noexcept;
NTSTATUS resume_ccache(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in, DATA_BLOB *out) noexcept;
NTSTATUS client_challenge(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in, DATA_BLOB *out) noexcept;
NTSTATUS server_negotiate(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in, DATA_BLOB *out) noexcept;
NTSTATUS server_auth(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in, DATA_BLOB *out) noexcept;

NTSTATUS client_start(struct gensec_security *g) noexcept;
NTSTATUS resume_ccache_start(struct gensec_security *g) noexcept;
NTSTATUS server_start(struct gensec_security *g) noexcept;
NTSTATUS session_info(struct gensec_security *g, HPOOL_CTX *mem_ctx, struct auth_session_info **info) noexcept;

// Packet protection.
NTSTATUS sign_init(struct ntlmssp_state *state) noexcept;
NTSTATUS sign_reset(struct ntlmssp_state *state, bool full_reset) noexcept;
NTSTATUS sign_packet(struct ntlmssp_state *state, HPOOL_CTX *mem_ctx, const uint8_t *data, size_t length,
                     const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig) noexcept;
NTSTATUS check_packet(struct ntlmssp_state *state, const uint8_t *data, size_t length, const uint8_t *whole_pdu,
                      size_t pdu_length, const DATA_BLOB *sig) noexcept;
NTSTATUS seal_packet(struct ntlmssp_state *state, HPOOL_CTX *mem_ctx, uint8_t *data, size_t length,
                     const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig) noexcept;
NTSTATUS unseal_packet(struct ntlmssp_state *state, uint8_t *data, size_t length, const uint8_t *whole_pdu,
                       size_t pdu_length, const DATA_BLOB *sig) noexcept;
NTSTATUS wrap(struct ntlmssp_state *state, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out) noexcept;
NTSTATUS unwrap(struct ntlmssp_state *state, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out) noexcept;

// The identity-mapping daemon's credential cache (test fakes install one).
struct ccache_blob {
	const char *name;
	DATA_BLOB blob;
};
struct ccache_hook {
	// NT_STATUS_OK with *blobs (count *num) under mem_ctx.
	NTSTATUS (*request)
	(HPOOL_CTX *mem_ctx, const char *user, const char *domain, const DATA_BLOB *challenge,
	 const DATA_BLOB *negotiate, struct ccache_blob **blobs, size_t *num);
};
void set_ccache_hook(const ccache_hook *hook) noexcept;

inline struct ntlmssp_state *state_of(struct gensec_security *g)
{
	return ((struct gensec_ntlmssp_context *)g->private_data)->ntlmssp_state;
}

} // namespace korvi::auth::ntlmssp
