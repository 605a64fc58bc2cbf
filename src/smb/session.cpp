// Sessions and channels, their keys and nonce counters; tree connections.

#include "smb/internal.h"

#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/smb_signing.h>
#include <korvi/util_genrand.h>

#include <cstring>

#include "crypto/bytes.h"
#include "os/narrow.h"

using korvi::crypto::wipe;
using namespace korvi::smb;

namespace {

// Appends s to conn's sessions, which the connection walks to detach
// them when it goes first (s->conn becomes null); the session's
// destructor unlinks it when it goes first.
void session_link(smbXcli_conn *conn, smbXcli_session *s)
{
	// The links are cleared before the empty-list return as well, so a first session starts with
	// no neighbours. Appending keeps the list in order of creation, which session_by_smb2_id
	// relies on to meet the older of two sessions with the same id first.
	s->conn = conn;
	s->prev = nullptr;
	s->next = nullptr;
	if (conn->sessions == nullptr) {
		conn->sessions = s;
		return;
	}
	smbXcli_session *last = conn->sessions;
	while (last->next != nullptr)
		last = last->next;
	KORVI_ASSERT(last->conn == conn);
	last->next = s;
	s->prev = last;
}

// Runs when a session is freed. A session the connection has already detached has a null conn, and
// its list is left alone, since the list head would be read through that pointer.
int session_destructor(smbXcli_session *s)
{
	// Comes first, while s->conn and the list links are still in place, and runs for a detached
	// session too.
	session_forget_reqs(s);
	if (s->conn == nullptr)
		return 0;
	// A session without a predecessor must be the head of the list; otherwise the unlinking below
	// would overwrite the head and drop the sessions in front of this one.
	KORVI_ASSERT(s->prev != nullptr || s->conn->sessions == s);
	if (s->prev != nullptr)
		s->prev->next = s->next;
	else
		s->conn->sessions = s->next;
	if (s->next != nullptr)
		s->next->prev = s->prev;
	s->prev = s->next = nullptr;
	s->conn = nullptr;
	return 0;
}

// The SMB2 part of a session, with its nonce counter as an object of its
// own: a channel references the whole record, a copy
// (smbXcli_session_copy) gets a record of its own that references the
// counter, so that no two of them ever seal with the same nonce.
smb2cli_session *smb2_record_create(HPOOL_CTX *mem_ctx)
{
	auto *smb2 = hpool_zero(mem_ctx, struct smb2cli_session);
	if (smb2 == nullptr)
		return nullptr;
	// Allocated under the record, so the hpool_free below and the normal end of the record need no
	// separate step for the counter.
	smb2->nonce = hpool_zero(smb2, struct smb2cli_nonce);
	if (smb2->nonce == nullptr) {
		hpool_free(smb2);
		return nullptr;
	}
	return smb2;
}

// A 16-byte key from the first up to 16 bytes of key, zero-padded.
void pad16(const DATA_BLOB &key, uint8_t out[16])
{
	// The zeroing covers the tail of a short key: 8 bytes of input give those 8 bytes followed by
	// 8 zeros. Of a 20-byte input the last 4 bytes are ignored.
	memset(out, 0, 16);
	memcpy(out, key.data, key.length < 16 ? key.length : 16);
}

// Label and context of one key derivation. The lengths are carried because the terminating NUL
// belongs to the derivation input, which strlen would leave out.
struct key_label {
	const char *label;
	size_t label_len;
	const char *context;
	size_t context_len;
};

// sizeof counts the NUL, so "SmbSign" has length 8. The arguments must be string literals: for a
// char pointer, sizeof would give the size of the pointer.
#define KL(l, c)                           \
	key_label                          \
	{                                  \
		l, sizeof(l), c, sizeof(c) \
	}

} // namespace

// Makes a session with no id and no keys, linked to conn. The caller owns it through mem_ctx; conn
// only lists it. Null comes back for a null conn or when memory runs out.
struct smbXcli_session *smbXcli_session_create(HPOOL_CTX *mem_ctx, struct smbXcli_conn *conn) noexcept
{
	if (conn == nullptr)
		return nullptr;
	auto *s = hpool_zero(mem_ctx, struct smbXcli_session);
	if (s == nullptr)
		return nullptr;
	s->smb2 = smb2_record_create(s);
	if (s->smb2 == nullptr) {
		hpool_free(s);
		return nullptr;
	}
	// Set only once the allocations have succeeded, so the failure path above frees an object that
	// was never linked and has no destructor to run.
	hpool_set_destructor(s, session_destructor);
	session_link(conn, s);
	// The session's hash goes on from the connection's negotiation hash as it stands now, so
	// negotiation must be finished before this call. smb2cli_session_update_preauth then adds the
	// session setup messages.
	memcpy(s->smb2_channel.preauth_sha512, conn->smb2.preauth_sha512, 64);
	return s;
}

// Makes a second session on the same connection with the same id, flags and SMB2 keys. Key buffers
// and nonce counter are shared, while plain values such as should_encrypt or channel_sequence are
// copied and go their own way afterwards. A source whose connection is gone cannot be copied.
struct smbXcli_session *smbXcli_session_copy(HPOOL_CTX *mem_ctx, struct smbXcli_session *src) noexcept
{
	if (src == nullptr || src->conn == nullptr)
		return nullptr;
	auto *s = hpool_zero(mem_ctx, struct smbXcli_session);
	if (s == nullptr)
		return nullptr;
	s->smb2 = hpool_zero(s, struct smb2cli_session);
	if (s->smb2 == nullptr) {
		hpool_free(s);
		return nullptr;
	}
	*s->smb2 = *src->smb2;
	// The copy keeps the shared buffers alive with references of its own.
	DATA_BLOB *blobs[] = {&s->smb2->application_key, &s->smb2->signing_key, &s->smb2->encryption_key,
	                      &s->smb2->decryption_key};
	// The struct assignment copied bare pointers, which would dangle once the source record went.
	// Null buffers are skipped because a guest session or one not yet set up has no keys.
	for (DATA_BLOB *b : blobs) {
		if (b->data != nullptr && hpool_reference(s->smb2, b->data) == nullptr) {
			hpool_free(s);
			return nullptr;
		}
	}
	// Both records hold the same keys, so they must also draw from the same counter.
	if (hpool_reference(s->smb2, s->smb2->nonce) == nullptr) {
		hpool_free(s);
		return nullptr;
	}
	// This takes over the preauth hash and the pointer to the channel signing key. That buffer
	// belongs to the source session, not to its record, so it needs a reference of its own, held
	// by s.
	s->smb2_channel = src->smb2_channel;
	if (s->smb2_channel.signing_key.data != nullptr &&
	    hpool_reference(s, s->smb2_channel.signing_key.data) == nullptr) {
		hpool_free(s);
		return nullptr;
	}
	s->disconnect_expired = src->disconnect_expired;
	hpool_set_destructor(s, session_destructor);
	session_link(src->conn, s);
	return s;
}

// Where signing is mandatory the answer is false whatever the server's flags say, because
// smb2cli_session_set_session_key then does not take its unsigned guest path and demands a signed
// reply.
bool smbXcli_session_is_guest(struct smbXcli_session *session) noexcept
{
	if (session == nullptr || session->conn == nullptr)
		return false;
	if (session->conn->mandatory_signing)
		return false;
	if (session->conn->protocol >= PROTOCOL_SMB2_02)
		return (session->smb2->session_flags & SMB2_SESSION_FLAG_IS_GUEST) != 0;
	return (session->smb1.action & 0x0001) != 0;
}

// Judges by the presence of an application key. An SMB2 guest session that runs unsigned never
// gets one and so counts as not authenticated.
bool smbXcli_session_is_authenticated(struct smbXcli_session *session) noexcept
{
	if (session == nullptr || session->conn == nullptr)
		return false;
	if (session->conn->protocol >= PROTOCOL_SMB2_02)
		return session->smb2->application_key.length != 0;
	return session->smb1.application_key.length != 0;
}

// Hands out a copy on mem_ctx that outlives the session's own key and is the caller's to clear and
// free. On failure *key is the null blob, and a detached session gives the same status as one
// without a key.
NTSTATUS smbXcli_session_application_key(struct smbXcli_session *session, HPOOL_CTX *mem_ctx, DATA_BLOB *key) noexcept
{
	*key = data_blob_null;
	if (session->conn == nullptr)
		return NT_STATUS_NO_USER_SESSION_KEY;
	const DATA_BLOB &k = session->conn->protocol >= PROTOCOL_SMB2_02 ? session->smb2->application_key
	                                                                 : session->smb1.application_key;
	if (k.length == 0)
		return NT_STATUS_NO_USER_SESSION_KEY;
	*key = data_blob_hpool_named(mem_ctx, k.data, k.length, "application_key");
	if (key->data == nullptr)
		return NT_STATUS_NO_MEMORY;
	return NT_STATUS_OK;
}

void smbXcli_session_set_disconnect_expired(struct smbXcli_session *session) noexcept
{
	session->disconnect_expired = true;
}

uint16_t smb1cli_session_current_id(struct smbXcli_session *session) noexcept
{
	return session->smb1.session_id;
}

void smb1cli_session_set_id(struct smbXcli_session *session, uint16_t session_id) noexcept
{
	session->smb1.session_id = session_id;
}

void smb1cli_session_set_action(struct smbXcli_session *session, uint16_t action) noexcept
{
	session->smb1.action = action;
}

// Replaces the SMB1 key with a 16-byte copy. An empty _session_key just removes the old key and
// succeeds.
NTSTATUS smb1cli_session_set_session_key(struct smbXcli_session *session, const DATA_BLOB _session_key) noexcept
{
	if (session->conn == nullptr)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	data_blob_clear_free(&session->smb1.application_key);
	// A new key is underived again, so the next smb1cli_session_protect_session_key must work on
	// it and not return early.
	session->smb1.protected_key = false;
	if (_session_key.length == 0)
		return NT_STATUS_OK;
	uint8_t key[16];
	pad16(_session_key, key);
	session->smb1.application_key = data_blob_hpool_named(session, key, 16, "application_key");
	wipe(key, sizeof(key));
	if (session->smb1.application_key.data == nullptr)
		return NT_STATUS_NO_MEMORY;
	session->smb1.protected_key = false;
	return NT_STATUS_OK;
}

// Replaces the key in place by one derived from it. protected_key makes repeated calls harmless:
// deriving a second time would give a different key from the one the first call left.
NTSTATUS smb1cli_session_protect_session_key(struct smbXcli_session *session) noexcept
{
	if (session->smb1.protected_key)
		return NT_STATUS_OK;
	if (session->smb1.application_key.length != 16)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	smb_key_derivation(session->smb1.application_key.data, 16, session->smb1.application_key.data);
	session->smb1.protected_key = true;
	return NT_STATUS_OK;
}

// The mode to announce for this session: signing is enabled at least, and required when the
// connection demands it or the session already signs. A detached session gives 0, without even the
// enabled bit.
uint8_t smb2cli_session_security_mode(struct smbXcli_session *session) noexcept
{
	if (session->conn == nullptr)
		return 0;
	uint8_t mode = SMB2_NEGOTIATE_SIGNING_ENABLED;
	if (session->conn->mandatory_signing || session->smb2->should_sign)
		mode |= SMB2_NEGOTIATE_SIGNING_REQUIRED;
	return mode;
}

uint64_t smb2cli_session_current_id(struct smbXcli_session *session) noexcept
{
	return session->smb2->session_id;
}

uint16_t smb2cli_session_get_flags(struct smbXcli_session *session) noexcept
{
	return session->smb2->session_flags;
}

// Must run before smb2cli_session_set_session_key, which reads the flags to tell a guest session
// and to decide on encryption.
void smb2cli_session_set_id_and_flags(struct smbXcli_session *session, uint64_t session_id,
                                      uint16_t session_flags) noexcept
{
	session->smb2->session_id = session_id;
	session->smb2->session_flags = session_flags;
}

// The counter sits in the record that channels share, so a step through one channel shows on the
// others; a copy made by smbXcli_session_copy counts for itself. After 65535 comes 0.
void smb2cli_session_increment_channel_sequence(struct smbXcli_session *session) noexcept
{
	// The channel sequence is a 16-bit wire counter that wraps.
	session->smb2->channel_sequence = korvi::low_bits<uint16_t>(session->smb2->channel_sequence + 1);
}

// Returns the value it replaces, so that a caller can set a sequence for a while and put the old
// one back.
uint16_t smb2cli_session_reset_channel_sequence(struct smbXcli_session *session, uint16_t channel_sequence) noexcept
{
	uint16_t prev = session->smb2->channel_sequence;
	session->smb2->channel_sequence = channel_sequence;
	return prev;
}

uint16_t smb2cli_session_current_channel_sequence(struct smbXcli_session *session) noexcept
{
	return session->smb2->channel_sequence;
}

// The flag is in the shared record and so holds for every channel of the session until
// smb2cli_session_stop_replay.
void smb2cli_session_start_replay(struct smbXcli_session *session) noexcept
{
	session->smb2->replay_active = true;
}

void smb2cli_session_stop_replay(struct smbXcli_session *session) noexcept
{
	session->smb2->replay_active = false;
}

// Chains the hash: the new value is SHA-512 over the old 64 bytes followed by the buffers in
// order. Messages must therefore be added exactly once and in the order they went over the wire,
// or the keys derived from the hash differ from the server's.
void korvi::smb::preauth_update(uint8_t hash[64], const struct iovec *iov, int count)
{
	sha512_context ctx;
	korvi_SHA512_Init(&ctx);
	korvi_SHA512_Update(&ctx, hash, 64);
	for (int i = 0; i < count; i++)
		korvi_SHA512_Update(&ctx, iov[i].iov_base, iov[i].iov_len);
	korvi_SHA512_Final(hash, &ctx);
}

// Adds one session setup message, given as exactly three buffers. Below 3.1.0 the hash plays no
// part in the keys and the call does nothing.
NTSTATUS smb2cli_session_update_preauth(struct smbXcli_session *session, const struct iovec *iov) noexcept
{
	if (session->conn == nullptr)
		return NT_STATUS_INTERNAL_ERROR;
	if (session->conn->protocol < PROTOCOL_SMB3_10)
		return NT_STATUS_OK;
	// Once the channel has its signing key the hash has served its purpose, and later messages
	// must not change it.
	if (session->smb2_channel.signing_key.length != 0)
		return NT_STATUS_OK;
	preauth_update(session->smb2_channel.preauth_sha512, iov, 3);
	return NT_STATUS_OK;
}

namespace {

// One session key into *out (16 bytes on mem_ctx): the session key itself
// below 2.24, derived with kl's label and context from there, with the
// channel's preauth hash as context from 3.1.0. NO_MEMORY leaves *out
// null; the caller wipes key.
NTSTATUS derive_into(HPOOL_CTX *mem_ctx, DATA_BLOB *out, const uint8_t key[16], const key_label &kl,
                     enum protocol_types protocol, const uint8_t *preauth)
{
	*out = data_blob_hpool_named(mem_ctx, key, 16, "smb2 key");
	if (out->data == nullptr)
		return NT_STATUS_NO_MEMORY;
	if (protocol < PROTOCOL_SMB2_24)
		return NT_STATUS_OK;
	const uint8_t *context = reinterpret_cast<const uint8_t *>(kl.context);
	size_t context_len = kl.context_len;
	// The fixed context in kl is ignored from here on, which is why the 3.1.0 labels carry an
	// empty one. preauth must point at 64 bytes.
	if (protocol >= PROTOCOL_SMB3_10) {
		context = preauth;
		context_len = 64;
	}
	// Derives from the caller's key and writes over the copy of it in out->data, so no trace of
	// the raw session key stays in the blob.
	smb2_key_derivation(key, 16, reinterpret_cast<const uint8_t *>(kl.label), kl.label_len, context, context_len,
	                    out->data);
	return NT_STATUS_OK;
}

// Verifies the final SESSION_SETUP reply with the channel signing key.
// Below 3.1.0 a server that does not require signing sends it unsigned
// unless the client required signing in its setup request; that reply
// goes unchecked. A signing session then checks every later reply, so an
// on-path attacker gains nothing from faking it. Where we require signing,
// and for a channel binding, an unsigned final reply is refused.
NTSTATUS check_final_reply(smbXcli_session *session, const struct iovec *recv_iov, bool always)
{
	const smbXcli_conn *conn = session->conn;
	// Both callers have checked that the first buffer is 64 bytes long, so reading the flags stays
	// inside the header.
	const auto *hdr = static_cast<const uint8_t *>(recv_iov[0].iov_base);
	bool signed_reply = (le32(hdr + SMB2_HDR_FLAGS) & SMB2_HDR_FLAG_SIGNED) != 0;
	if (!always && !conn->mandatory_signing && !signed_reply && conn->protocol < PROTOCOL_SMB3_10)
		return NT_STATUS_OK;
	if (!signed_reply)
		return NT_STATUS_ACCESS_DENIED;
	return smb2_signing_check_pdu(session->smb2_channel.signing_key, conn->protocol, recv_iov, 3);
}

// The highest value for the upper counter word. The low word fills 8 bytes of the nonce and the
// high word gets what is left: 11 bytes leave 3, so the limit is 2^24 - 1 = 16777215; 12 bytes
// leave 4, giving 4294967295. Sizes of 16 and more are handled apart because shifting a 64-bit
// value by 64 is undefined.
uint64_t nonce_high_limit(size_t nonce_size)
{
	if (nonce_size <= 8)
		return 0;
	if (nonce_size >= 16)
		return UINT64_MAX;
	return (uint64_t(1) << (8 * (nonce_size - 8))) - 1;
}

} // namespace

// Turns the authentication result into the session's keys, checks the server's final reply with
// them and only then settles signing, encryption and nonces. Id, flags and, from 3.1.0, the
// preauth hash must be complete before. recv_iov is that reply in three buffers, the first being
// the 64-byte header.
NTSTATUS smb2cli_session_set_session_key(struct smbXcli_session *session, const DATA_BLOB _session_key,
                                         const struct iovec *recv_iov) noexcept
{
	smbXcli_conn *conn = session->conn;
	if (conn == nullptr || recv_iov == nullptr || recv_iov[0].iov_len != 64)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	smb2cli_session *smb2 = session->smb2;
	if (!conn->mandatory_signing && (smb2->session_flags & SMB2_SESSION_FLAG_IS_GUEST) != 0) {
		// A guest session has no key to sign with; it runs unsigned and
		// is reported as guest so that callers can refuse it.
		DEBUG(1, ("smb2cli_session_set_session_key: guest session 0x%llx on %s runs unsigned\n",
		          (unsigned long long)smb2->session_id, conn->remote_name));
		// No key is derived on this path, so signing_key and application_key stay empty, and
		// smb2cli_session_encryption_on refuses the session because should_sign is false.
		smb2->should_sign = false;
		return NT_STATUS_OK;
	}
	// Keys are set once per record. This also turns away a channel, whose shared record already
	// has them; its key comes through smb2cli_session_set_channel_key.
	if (smb2->signing_key.length != 0)
		return NT_STATUS_INVALID_PARAMETER_MIX;

	// These strings are protocol constants, down to the trailing blank in "ServerIn ": one changed
	// byte gives keys the server does not share. In and Out are seen from the server, so ServerIn
	// is the key we encrypt with and ServerOut the one we decrypt with.
	key_label sign = KL("SMB2AESCMAC", "SmbSign");
	key_label enc = KL("SMB2AESCCM", "ServerIn ");
	key_label dec = KL("SMB2AESCCM", "ServerOut");
	key_label app = KL("SMB2APP", "SmbRpc");
	if (conn->protocol >= PROTOCOL_SMB3_10) {
		sign = KL("SMBSigningKey", "");
		enc = KL("SMBC2SCipherKey", "");
		dec = KL("SMBS2CCipherKey", "");
		app = KL("SMBAppKey", "");
	}
	uint8_t key[16];
	pad16(_session_key, key);
	const uint8_t *preauth = session->smb2_channel.preauth_sha512;
	NTSTATUS status = derive_into(smb2, &smb2->signing_key, key, sign, conn->protocol, preauth);
	if (NT_STATUS_IS_OK(status))
		status = derive_into(smb2, &smb2->encryption_key, key, enc, conn->protocol, preauth);
	if (NT_STATUS_IS_OK(status))
		status = derive_into(smb2, &smb2->decryption_key, key, dec, conn->protocol, preauth);
	if (NT_STATUS_IS_OK(status))
		status = derive_into(smb2, &smb2->application_key, key, app, conn->protocol, preauth);
	// Done before the status is looked at, so the raw key leaves the stack on failure too.
	wipe(key, sizeof(key));
	if (!NT_STATUS_IS_OK(status))
		return status;
	// The first channel signs with the session's own signing key, but holds it in a buffer of its
	// own under the session, as further channels have different keys beside the same record.
	session->smb2_channel.signing_key =
	        data_blob_hpool_named(session, smb2->signing_key.data, smb2->signing_key.length, "channel key");
	if (session->smb2_channel.signing_key.data == nullptr)
		return NT_STATUS_NO_MEMORY;

	// The reply is judged with the channel key just set. On failure the function returns before
	// should_sign, should_encrypt and the nonce counter are touched.
	status = check_final_reply(session, recv_iov, false);
	if (!NT_STATUS_IS_OK(status))
		return status;

	smb2->should_sign = conn->desire_signing || (conn->smb2.server.security_mode & SMB2_NEGOTIATE_SIGNING_REQUIRED);
	// Encryption from the start needs the server's session flag, a protocol that has it and a
	// negotiated cipher. Without the flag it can still be turned on by
	// smb2cli_session_encryption_on.
	smb2->should_encrypt = (smb2->session_flags & SMB2_SESSION_FLAG_ENCRYPT_DATA) != 0 &&
	                       conn->protocol >= PROTOCOL_SMB2_24 && conn->smb2.server.cipher != 0;
	generate_random_buffer(reinterpret_cast<uint8_t *>(&smb2->nonce->random_part), 8);
	size_t nonce_size = 0;
	if (conn->smb2.server.cipher == SMB2_ENCRYPTION_AES128_CCM)
		nonce_size = AES_CCM_128_NONCE_SIZE;
	else if (conn->smb2.server.cipher == SMB2_ENCRYPTION_AES128_GCM)
		nonce_size = AES_GCM_128_IV_SIZE;
	// With no cipher the nonce size stays 0 and so does the limit. The counters start at zero
	// here, and the signing_key check above keeps a second call on this record from rewinding them
	// under keys in use.
	smb2->nonce->high_limit = nonce_high_limit(nonce_size);
	smb2->nonce->high = 0;
	smb2->nonce->low = 0;
	return NT_STATUS_OK;
}

// Makes a further channel of session1 on conn. It has its own list entry, preauth hash and signing
// key, but the same SMB2 record, hence the same id, encryption keys and nonce counter. session1
// must have its keys already; *_session2 is written only on success.
NTSTATUS smb2cli_session_create_channel(HPOOL_CTX *mem_ctx, struct smbXcli_session *session1, struct smbXcli_conn *conn,
                                        struct smbXcli_session **_session2) noexcept
{
	if (session1->smb2->signing_key.length == 0 || conn == nullptr)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	auto *s = hpool_zero(mem_ctx, struct smbXcli_session);
	if (s == nullptr)
		return NT_STATUS_NO_MEMORY;
	s->smb2 = hpool_reference(s, session1->smb2);
	if (s->smb2 == nullptr) {
		hpool_free(s);
		return NT_STATUS_NO_MEMORY;
	}
	hpool_set_destructor(s, session_destructor);
	session_link(conn, s);
	// The hash starts from the new connection's negotiation, not from session1's, so the channel's
	// signing key is bound to the connection it runs on.
	memcpy(s->smb2_channel.preauth_sha512, conn->smb2.preauth_sha512, 64);
	*_session2 = s;
	return NT_STATUS_OK;
}

// Finishes what smb2cli_session_create_channel began, once per channel. Only a signing key is
// derived, since the encryption keys stay those of the shared record.
NTSTATUS smb2cli_session_set_channel_key(struct smbXcli_session *session, const DATA_BLOB channel_key,
                                         const struct iovec *recv_iov) noexcept
{
	smbXcli_conn *conn = session->conn;
	if (conn == nullptr || session->smb2_channel.signing_key.length != 0 || recv_iov == nullptr ||
	    recv_iov[0].iov_len != 64)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	key_label sign = KL("SMB2AESCMAC", "SmbSign");
	if (conn->protocol >= PROTOCOL_SMB3_10)
		sign = KL("SMBSigningKey", "");
	uint8_t key[16];
	pad16(channel_key, key);
	// The key belongs to this session and not to the record, and must exist before
	// check_final_reply, which verifies with it.
	NTSTATUS status = derive_into(session, &session->smb2_channel.signing_key, key, sign, conn->protocol,
	                              session->smb2_channel.preauth_sha512);
	wipe(key, sizeof(key));
	if (!NT_STATUS_IS_OK(status))
		return status;
	// Binding a channel is always signed by the server.
	return check_final_reply(session, recv_iov, true);
}

// Turns encryption on for the record, and so for all its channels. A tree connection took its own
// setting in smb2cli_tcon_set_values, so one that exists already is not changed by this.
NTSTATUS smb2cli_session_encryption_on(struct smbXcli_session *session) noexcept
{
	smb2cli_session *smb2 = session->smb2;
	if (!smb2->should_sign)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	// Asked before the connection is looked at, so a session that already encrypts gets
	// NT_STATUS_OK even when detached.
	if (smb2->should_encrypt)
		return NT_STATUS_OK;
	if (session->conn == nullptr || session->conn->protocol < PROTOCOL_SMB2_24 ||
	    session->conn->smb2.server.cipher == 0 || smb2->signing_key.length == 0)
		return NT_STATUS_NOT_SUPPORTED;
	smb2->should_encrypt = true;
	return NT_STATUS_OK;
}

// Returns the first match in order of linking, so a session is found before its copies. A session
// without an id yet has 0 and would match a search for 0.
smbXcli_session *korvi::smb::session_by_smb2_id(smbXcli_conn *conn, uint64_t session_id)
{
	for (smbXcli_session *s = conn->sessions; s != nullptr; s = s->next) {
		if (s->smb2->session_id == session_id)
			return s;
	}
	return nullptr;
}

void korvi::smb::session_increment_all_channel_sequences(smbXcli_conn *conn)
{
	for (smbXcli_session *s = conn->sessions; s != nullptr; s = s->next)
		s->smb2->channel_sequence = korvi::low_bits<uint16_t>(s->smb2->channel_sequence + 1);
}

// ---- tree connections ----

namespace {

// Lets go of the requests that refer to the tree connection before its memory is freed.
int tcon_destructor(smbXcli_tcon *tcon)
{
	tcon_forget_reqs(tcon);
	return 0;
}

} // namespace

struct smbXcli_tcon *smbXcli_tcon_create(HPOOL_CTX *mem_ctx) noexcept
{
	auto *tcon = hpool_zero(mem_ctx, struct smbXcli_tcon);
	if (tcon != nullptr)
		hpool_set_destructor(tcon, tcon_destructor);
	return tcon;
}

void smbXcli_tcon_set_fs_attributes(struct smbXcli_tcon *tcon, uint32_t fs_attributes) noexcept
{
	tcon->fs_attributes = fs_attributes;
}

uint32_t smbXcli_tcon_get_fs_attributes(struct smbXcli_tcon *tcon) noexcept
{
	return tcon->fs_attributes;
}

// is_smb1 tells which half of the tree connection is filled in; the setters of each dialect set
// it. A fresh tree connection counts as SMB2 with no capabilities and gives false, as null does.
bool smbXcli_tcon_is_dfs_share(struct smbXcli_tcon *tcon) noexcept
{
	if (tcon == nullptr)
		return false;
	if (tcon->is_smb1)
		return (tcon->smb1.optional_support & 0x0002) != 0;
	return (tcon->smb2.capabilities & SMB2_SHARE_CAP_DFS) != 0;
}

uint16_t smb1cli_tcon_current_id(struct smbXcli_tcon *tcon) noexcept
{
	return tcon->smb1.tcon_id;
}

void smb1cli_tcon_set_id(struct smbXcli_tcon *tcon, uint16_t tcon_id) noexcept
{
	tcon->is_smb1 = true;
	tcon->smb1.tcon_id = tcon_id;
}

// Fills in an SMB1 tree connection, with copies of the strings. False means memory ran out: the
// numbers are set by then, but the string that failed is null. service and fs_type must not be the
// tree connection's own current strings, which are freed before the new ones are copied.
bool smb1cli_tcon_set_values(struct smbXcli_tcon *tcon, uint16_t tcon_id, uint16_t optional_support,
                             uint32_t maximal_access, uint32_t guest_maximal_access, const char *service,
                             const char *fs_type) noexcept
{
	tcon->is_smb1 = true;
	// The attributes belong to the share connected before, so smbXcli_tcon_set_fs_attributes has
	// to come after this call.
	tcon->fs_attributes = 0;
	tcon->smb1.tcon_id = tcon_id;
	tcon->smb1.optional_support = optional_support;
	tcon->smb1.maximal_access = maximal_access;
	tcon->smb1.guest_maximal_access = guest_maximal_access;
	hpool_free(tcon->smb1.service);
	tcon->smb1.service = nullptr;
	if (service != nullptr) {
		tcon->smb1.service = hpool_strdup(tcon, service);
		if (tcon->smb1.service == nullptr)
			return false;
	}
	hpool_free(tcon->smb1.fs_type);
	tcon->smb1.fs_type = nullptr;
	if (fs_type != nullptr) {
		tcon->smb1.fs_type = hpool_strdup(tcon, fs_type);
		if (tcon->smb1.fs_type == nullptr)
			return false;
	}
	return true;
}

uint32_t smb2cli_tcon_current_id(struct smbXcli_tcon *tcon) noexcept
{
	return tcon->smb2.tcon_id;
}

uint32_t smb2cli_tcon_flags(struct smbXcli_tcon *tcon) noexcept
{
	return tcon->smb2.flags;
}

uint32_t smb2cli_tcon_capabilities(struct smbXcli_tcon *tcon) noexcept
{
	return tcon->smb2.capabilities;
}

// Signing and encryption are taken from the session as they stand now; later changes to the
// session do not follow. With a null session both start off.
void smb2cli_tcon_set_values(struct smbXcli_tcon *tcon, struct smbXcli_session *session, uint32_t tcon_id, uint8_t type,
                             uint32_t flags, uint32_t capabilities, uint32_t maximal_access) noexcept
{
	tcon->is_smb1 = false;
	tcon->fs_attributes = 0;
	tcon->smb2.tcon_id = tcon_id;
	tcon->smb2.type = type;
	tcon->smb2.flags = flags;
	tcon->smb2.capabilities = capabilities;
	tcon->smb2.maximal_access = maximal_access;
	tcon->smb2.should_sign = false;
	tcon->smb2.should_encrypt = false;
	if (session != nullptr) {
		tcon->smb2.should_sign = session->smb2->should_sign;
		tcon->smb2.should_encrypt = session->smb2->should_encrypt;
	}
	// A share that demands encryption gets it even when the session does not encrypt otherwise.
	if (flags & SMB2_SHAREFLAG_ENCRYPT_DATA)
		tcon->smb2.should_encrypt = true;
}

void smb2cli_tcon_should_sign(struct smbXcli_tcon *tcon, bool should_sign) noexcept
{
	tcon->smb2.should_sign = should_sign;
}

// Encryption counts as signing, because SMB2's ciphers authenticate each message as well as hiding
// it.
bool smb2cli_tcon_is_signing_on(struct smbXcli_tcon *tcon) noexcept
{
	return tcon->smb2.should_encrypt || tcon->smb2.should_sign;
}

void smb2cli_tcon_should_encrypt(struct smbXcli_tcon *tcon, bool should_encrypt) noexcept
{
	tcon->smb2.should_encrypt = should_encrypt;
}

bool smb2cli_tcon_is_encryption_on(struct smbXcli_tcon *tcon) noexcept
{
	return tcon->smb2.should_encrypt;
}
