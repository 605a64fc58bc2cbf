// SMB1 signing state and MAC, and the SMB1 transport-encryption framing.

#include "os/narrow.h"
#include <korvi/smb_signing.h>

#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/gensec.h>
#include <korvi/status.h>
#include <korvi/util_general.h>

#include <cstdlib>
#include <cstring>

#include "crypto/bytes.h"
#include "smb/wire.h"
#include "hpool/sys_alloc.h"
#include "os/assert.h"

using korvi::crypto::wipe;
using namespace korvi::smb;

// Signing state of one SMB1 connection. It moves forward in steps: smb_signing_set_negotiated
// settles whether to sign, smb_signing_activate installs the key, and the first good signature
// seen by smb_signing_check_pdu sets active.
struct smb_signing_state {
	bool allowed;
	bool desired;
	bool mandatory;
	bool negotiated;
	bool active;
	// Empty until smb_signing_activate. Whether messages are really signed and checked hangs on
	// this length, not on active.
	DATA_BLOB mac_key;
	// The next number to hand out.
	uint32_t seqnum;
	// Set only together with alloc_fn. Without one, the key is allocated on the state itself.
	HPOOL_CTX *mem_ctx;
	void *(*alloc_fn)(HPOOL_CTX *, size_t);
	void (*free_fn)(HPOOL_CTX *, void *);
};

struct smb_signing_state *smb_signing_init_ex(HPOOL_CTX *mem_ctx, bool allowed, bool desired, bool mandatory,
                                              void *(*alloc_fn)(HPOOL_CTX *, size_t),
                                              void (*free_fn)(HPOOL_CTX *, void *)) noexcept
{
	smb_signing_state *si;
	if (alloc_fn != nullptr) {
		si = static_cast<smb_signing_state *>(alloc_fn(mem_ctx, sizeof(*si)));
		if (si == nullptr)
			return nullptr;
		memset(si, 0, sizeof(*si));
		si->mem_ctx = mem_ctx;
		si->alloc_fn = alloc_fn;
		si->free_fn = free_fn;
	} else {
		si = hpool_zero(mem_ctx, struct smb_signing_state);
		if (si == nullptr)
			return nullptr;
	}
	// Mandatory implies desired, and desired implies allowed. The order matters: with only
	// mandatory given, the first test sets desired and the second then sets allowed. In the other
	// order allowed would stay false.
	if (mandatory)
		desired = true;
	if (desired)
		allowed = true;
	si->allowed = allowed;
	si->desired = desired;
	si->mandatory = mandatory;
	return si;
}

struct smb_signing_state *smb_signing_init(HPOOL_CTX *mem_ctx, bool allowed, bool desired, bool mandatory) noexcept
{
	return smb_signing_init_ex(mem_ctx, allowed, desired, mandatory, nullptr, nullptr);
}

// Combines the local settings with the allowed and mandatory passed in. False means that they
// cannot be reconciled: one side insists on signing and the other does not allow it.
bool smb_signing_set_negotiated(struct smb_signing_state *si, bool allowed, bool mandatory) noexcept
{
	// Once a good signature has been seen, the outcome is fixed and later calls change nothing.
	if (si->active)
		return true;
	if (mandatory)
		allowed = true;
	if (mandatory && !si->allowed)
		return false;
	if (si->mandatory && !allowed)
		return false;
	// Signing that both sides merely allow is not negotiated; it takes a demand from either side,
	// or a local wish that the other allows. smb_signing_activate refuses to install a key without
	// this.
	si->negotiated = si->mandatory || mandatory || (si->desired && allowed);
	return true;
}

bool smb_signing_is_allowed(struct smb_signing_state *si) noexcept
{
	return si->allowed;
}
bool smb_signing_is_desired(struct smb_signing_state *si) noexcept
{
	return si->desired;
}
bool smb_signing_is_mandatory(struct smb_signing_state *si) noexcept
{
	return si->mandatory;
}
bool smb_signing_is_negotiated(struct smb_signing_state *si) noexcept
{
	return si->negotiated;
}
bool smb_signing_is_active(struct smb_signing_state *si) noexcept
{
	return si->active;
}

// A request uses the number returned and its reply the one after it, so a normal exchange takes
// two and a one-way message one. Right after activation the first call returns 2, the reply goes
// with 3, and the next request gets 4. Without a key the result is 0 and nothing advances.
uint32_t smb_signing_next_seqnum(struct smb_signing_state *si, bool oneway) noexcept
{
	if (si->mac_key.length == 0)
		return 0;
	uint32_t seqnum = si->seqnum;
	si->seqnum += oneway ? 1 : 2;
	return seqnum;
}

void smb_signing_cancel_reply(struct smb_signing_state *si, bool oneway) noexcept
{
	if (si->mac_key.length == 0)
		return;
	// Undoes the step of smb_signing_next_seqnum, so oneway must have the same value as in that
	// call. If 4 was handed out and the next is 6, taking back 2 makes 4 the next number again.
	si->seqnum -= oneway ? 1 : 2;
}

namespace {

// The 8-byte MAC of the len bytes at hdr (a whole SMB1 message, its
// signature field read as seqnum): MD5 over the MAC key, the message up to
// the field, the sequence number in the field's place and the rest. The
// callers have refused messages too short to hold the field.
void signing_md5(const smb_signing_state *si, const uint8_t *hdr, size_t len, uint32_t seqnum, uint8_t out[8])
{
	// The message must reach past the signature field, 14 + 8 = 22 bytes, or the length of the
	// tail below would wrap round.
	KORVI_ASSERT(len >= HDR_SS_FIELD + 8 && si->mac_key.length != 0);
	// The number fills the first four of the field's eight bytes; the others stay zero.
	uint8_t seq[8] = {};
	put_le32(seq, seqnum);
	DEBUG(10, ("smb_signing_md5: sequence number %u\n", seqnum));
	md5_context ctx;
	uint8_t digest[16];
	MD5Init(&ctx);
	MD5Update(&ctx, si->mac_key.data, si->mac_key.length);
	MD5Update(&ctx, hdr, HDR_SS_FIELD);
	MD5Update(&ctx, seq, sizeof(seq));
	MD5Update(&ctx, hdr + HDR_SS_FIELD + 8, len - HDR_SS_FIELD - 8);
	MD5Final(digest, &ctx);
	// Only the first half of the 16-byte digest goes on the wire.
	memcpy(out, digest, 8);
	wipe(&ctx, sizeof(ctx));
	wipe(digest, sizeof(digest));
}

// Drops the MAC key (wiped, then freed through the state's own free
// function when it has one) and the sequence: signing is off until
// smb_signing_activate gives a new key.
void signing_reset(smb_signing_state *si)
{
	si->active = false;
	si->seqnum = 0;
	if (si->mac_key.data != nullptr) {
		wipe(si->mac_key.data, si->mac_key.length);
		if (si->free_fn != nullptr)
			si->free_fn(si->mem_ctx, si->mac_key.data);
		else
			hpool_free(si->mac_key.data);
	}
	si->mac_key = data_blob_null;
}

// Constant time: the computed MAC must not leak through the comparison.
bool equal_8(const uint8_t *a, const uint8_t *b)
{
	uint8_t d = 0;
	for (int i = 0; i < 8; i++)
		d |= uint8_t(a[i] ^ b[i]);
	return d == 0;
}

} // namespace

void smb_signing_sign_pdu(struct smb_signing_state *si, uint8_t *outhdr, size_t len, uint32_t seqnum) noexcept
{
	// Signing is active only over a key: an active session never sends a
	// placeholder signature.
	KORVI_ASSERT(!si->active || si->mac_key.length != 0);
	// Without a key there are two cases. If signing was not negotiated, the message stays
	// untouched. If it was, the message gets its flags and a placeholder in the signature field.
	if (si->mac_key.length == 0 && !si->negotiated)
		return;
	// A caller's length too short to hold the signature field: nothing is
	// written, where writing the field would land past the message.
	if (len < HDR_SS_FIELD + 8) {
		DEBUG(1, ("smb_signing_sign_pdu: Can't sign a short packet! smb_len = %u\n", unsigned(len)));
		return;
	}
	// Only requests have their flags adjusted. This must come before the MAC is computed, because
	// flags2 lies ahead of the signature field and is covered by it.
	if ((outhdr[HDR_FLG] & FLAG_REPLY) == 0) {
		uint16_t flags2 = le16(outhdr + HDR_FLG2);
		if (si->negotiated && si->desired)
			flags2 |= 0x0004;
		if (si->negotiated && si->mandatory)
			flags2 |= 0x0010;
		put_le16(outhdr + HDR_FLG2, flags2);
	}
	uint8_t sig[8];
	if (si->mac_key.length != 0) {
		signing_md5(si, outhdr, len, seqnum, sig);
	} else if (outhdr[HDR_COM] == 0x73) {
		memcpy(sig, "BSRSPYL ", 8);
	} else {
		memset(sig, 0, 8);
	}
	DEBUG(10, ("smb_signing_sign_pdu: sent SMB signature of\n"));
	dump_data(10, sig, 8);
	memcpy(outhdr + HDR_SS_FIELD, sig, 8);
}

bool smb_signing_check_pdu(struct smb_signing_state *si, const uint8_t *inhdr, size_t len, uint32_t seqnum) noexcept
{
	// With no key there is nothing to check against, so every message passes, signed or not.
	if (si->mac_key.length == 0)
		return true;
	if (len < HDR_SS_FIELD + 8) {
		DEBUG(1,
		      ("smb_signing_check_pdu: Can't check signature on short packet! smb_len = %u\n", unsigned(len)));
		return false;
	}
	uint8_t calc[8];
	signing_md5(si, inhdr, len, seqnum, calc);
	const uint8_t *got = inhdr + HDR_SS_FIELD;
	bool good = equal_8(calc, got);
	if (good) {
		DEBUG(10, ("smb_signing_check_pdu: seq %u: got good SMB signature of\n", seqnum));
		dump_data(10, got, 8);
	} else {
		DEBUG(5, ("smb_signing_check_pdu: BAD SIG: wanted SMB signature of\n"));
		dump_data(5, calc, 8);
		DEBUG(5, ("smb_signing_check_pdu: BAD SIG: got SMB signature of\n"));
		dump_data(5, got, 8);
		// Purely a diagnosis: it tries the numbers from five below to four above the expected one
		// and logs a match, but the message is refused all the same. The 64-bit counter lets a
		// small number go below zero without wrapping: for seqnum 3 it starts at -2, and the
		// negative values are skipped.
		for (int64_t i = int64_t(seqnum) - 5; i < int64_t(seqnum) + 5; i++) {
			if (i < 0 || i > UINT32_MAX || i == int64_t(seqnum))
				continue;
			uint8_t alt[8];
			signing_md5(si, inhdr, len, uint32_t(i), alt);
			if (memcmp(alt, got, 8) == 0) {
				DEBUG(0,
				      ("smb_signing_check_pdu: out of seq. seq num %u matches. We were expecting seq "
				       "%u\n",
				       unsigned(i), seqnum));
				break;
			}
		}
	}
	if (good) {
		// This is the only place that sets active, so a key alone is not enough: the other side
		// must first have proved that it holds the same one.
		si->active = true;
		return true;
	}
	// Once a MAC key exists a bad signature is always refused: switching
	// signing off here would let an on-path attacker strip it.
	DEBUG(0, ("smb_signing_good: BAD SIG: seq %u\n", seqnum));
	return false;
}

bool smb_signing_activate(struct smb_signing_state *si, const DATA_BLOB user_session_key,
                          const DATA_BLOB response) noexcept
{
	// Works once per key: the session key must not be empty, signing must be negotiated, and no
	// key may be in place yet.
	if (user_session_key.length == 0 || !si->negotiated || si->active || si->mac_key.length != 0)
		return false;
	signing_reset(si);
	size_t len = 0;
	if (__builtin_add_overflow(user_session_key.length, response.length, &len))
		return false;
	uint8_t *key;
	// The key comes from the same source as the state, so that signing_reset can release it the
	// matching way.
	if (si->alloc_fn != nullptr)
		key = static_cast<uint8_t *>(si->alloc_fn(si->mem_ctx, len));
	else
		key = static_cast<uint8_t *>(hpool_size(si, len));
	if (key == nullptr)
		return false;
	// The MAC key is the session key followed directly by the response, if there is one: 16 and 24
	// bytes make a key of 40.
	memcpy(key, user_session_key.data, user_session_key.length);
	if (response.length != 0)
		memcpy(key + user_session_key.length, response.data, response.length);
	si->mac_key = data_blob_const(key, len);
	DEBUG(10, ("smb_signing_activate: user_session_key\n"));
	if (response.length != 0)
		DEBUG(10, ("smb_signing_activate: response_data\n"));
	else
		DEBUG(10, ("smb_signing_activate: NULL response_data\n"));
	// With the key in place, the first number handed out is 2. Active stays false until a
	// signature has been verified.
	si->seqnum = 2;
	return true;
}

void smb_key_derivation(const uint8_t *KI, size_t KI_len, uint8_t KO[16]) noexcept
{
	// SSKeyHash, the published constant for protecting the session key.
	static const uint8_t SSKeyHash[256] = {
	        0x53, 0x65, 0x63, 0x75, 0x72, 0x69, 0x74, 0x79, 0x20, 0x53, 0x69, 0x67, 0x6e, 0x61, 0x74, 0x75, 0x72,
	        0x65, 0x20, 0x4b, 0x65, 0x79, 0x20, 0x55, 0x70, 0x67, 0x72, 0x61, 0x64, 0x65, 0x79, 0x07, 0x6e, 0x28,
	};
	hmac_md5_context ctx;
	// A longer key is cut to its first 64 bytes rather than hashed down as plain HMAC would do: 16
	// bytes are used whole, while of 100 only 64 count. Cutting first also keeps the cast in
	// range.
	hmac_md5_init_limK_to_64(KI, int32_t(KI_len > 64 ? 64 : KI_len), &ctx);
	hmac_md5_update(SSKeyHash, sizeof(SSKeyHash), &ctx);
	hmac_md5_final(KO, &ctx);
	wipe(&ctx, sizeof(ctx));
}

// ---- transport encryption ----

NTSTATUS get_enc_ctx_num(const uint8_t *buf, uint16_t *p_enc_ctx_num) noexcept
{
	// The length is checked before the marker bytes at 4 to 7 are read.
	if (smb_len_17(buf) < 8)
		return NT_STATUS_INVALID_BUFFER_SIZE;
	// An ordinary SMB1 message, reported as having no context number. The output is written only
	// for the encrypted marker below.
	if (buf[4] == 0xFF && buf[5] == 'S' && buf[6] == 'M' && buf[7] == 'B')
		return NT_STATUS_NOT_FOUND;
	if (buf[4] == 0xFF && buf[5] == 'E') {
		*p_enc_ctx_num = le16(buf + 6);
		return NT_STATUS_OK;
	}
	return NT_STATUS_INVALID_NETWORK_RESPONSE;
}

bool common_encryption_on(struct smb_trans_enc_state *es) noexcept
{
	// A null state counts as encryption off, which lets the functions below be called before any
	// state exists.
	return es != nullptr && es->enc_on;
}

// With encryption off, the caller gets its own buffer back. Otherwise the result is a new
// allocation and the input stays unchanged. common_free_enc_buffer tells the two apart, so it can
// be called on either.
NTSTATUS common_encrypt_buffer(struct smb_trans_enc_state *es, char *buffer, char **buf_out) noexcept
{
	if (!common_encryption_on(es)) {
		*buf_out = buffer;
		return NT_STATUS_OK;
	}
	auto *buf = reinterpret_cast<uint8_t *>(buffer);
	// The frame length leaves out its own four bytes. A length of 100 gives a total of 104, of
	// which the 96 bytes from offset 8 are encrypted. A total below 8 would make that subtraction
	// wrap.
	size_t total = size_t(smb_len_17(buf)) + 4;
	if (total < 8)
		return NT_STATUS_BUFFER_TOO_SMALL;
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	DATA_BLOB in = data_blob_const(buf + 8, total - 8);
	DATA_BLOB out = data_blob_null;
	NTSTATUS status = gensec_wrap(es->gensec_security, frame, &in, &out);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("common_gensec_encrypt_buffer: gensec_wrap failed. Error %s\n", nt_errstr(status)));
		hpool_free(frame);
		return status;
	}
	// The length written below is the payload plus the four marker bytes, and it has to fit in 24
	// bits.
	if (out.length > 0xFFFFFF - 4) {
		hpool_free(frame);
		return NT_STATUS_BUFFER_TOO_SMALL;
	}
	// Allocated outside the pool, because common_free_enc_buffer releases it with free.
	auto *enc = static_cast<uint8_t *>(korvi::sys_malloc(out.length + 8));
	if (enc == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	memcpy(enc + 8, out.data, out.length);
	enc[0] = 0;
	put_be24(enc + 1, uint32_t(out.length + 4));
	enc[4] = 0xFF;
	enc[5] = 'E';
	put_le16(enc + 6, es->enc_ctx_num);
	hpool_free(frame);
	*buf_out = reinterpret_cast<char *>(enc);
	return NT_STATUS_OK;
}

// Works in place: the plain message replaces the encrypted one in the same buffer. If unwrapping
// fails, the buffer keeps its contents.
NTSTATUS common_decrypt_buffer(struct smb_trans_enc_state *es, char *buffer) noexcept
{
	if (!common_encryption_on(es))
		return NT_STATUS_OK;
	auto *buf = reinterpret_cast<uint8_t *>(buffer);
	size_t total = size_t(smb_len_17(buf)) + 4;
	if (total < 8)
		return NT_STATUS_BUFFER_TOO_SMALL;
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	DATA_BLOB in = data_blob_const(buf + 8, total - 8);
	DATA_BLOB out = data_blob_null;
	NTSTATUS status = gensec_unwrap(es->gensec_security, frame, &in, &out);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("common_gensec_decrypt_buffer: gensec_unwrap failed. Error %s\n", nt_errstr(status)));
		hpool_free(frame);
		return status;
	}
	// The result is written over the input, so it must not be longer, or the copy could run past
	// the end of the frame.
	if (out.length > in.length) {
		DEBUG(0, ("common_gensec_decrypt_buffer: gensec_unwrap size (%zu) too large (%zu) !\n", out.length,
		          in.length));
		hpool_free(frame);
		return NT_STATUS_INVALID_PARAMETER;
	}
	// Holds for every frame: the input is at most 0x1FFFF + 4 - 8 bytes and the output is no
	// longer. The sum written below therefore fits in 17 bits.
	KORVI_BOUND(out.length <= 0x1FFFF - 4);
	memcpy(buf + 8, out.data, out.length);
	put_smb_len_17(buf, uint32_t(out.length + 4));
	// Puts back the ordinary SMB1 marker in place of the encrypted one, so later parsing sees a
	// plain message.
	buf[4] = 0xFF;
	buf[5] = 'S';
	buf[6] = 'M';
	buf[7] = 'B';
	hpool_free(frame);
	return NT_STATUS_OK;
}

void common_free_enc_buffer(struct smb_trans_enc_state *es, char *buf) noexcept
{
	if (!common_encryption_on(es) || buf == nullptr)
		return;
	auto *p = reinterpret_cast<uint8_t *>(buf);
	// Only a buffer with the encrypted marker was allocated by common_encrypt_buffer. A plain one
	// belongs to the caller and is left alone.
	if (p[4] == 0xFF && p[5] == 'E')
		free(buf);
}
