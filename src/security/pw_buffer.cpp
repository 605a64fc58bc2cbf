// The 516-byte password buffer (random fill, the password at the end, its
// length in the last 4 bytes), its salted 532-byte form, and the 524-byte
// encrypted join password (8-byte confounder, RC4-encrypted buffer).
//
//   0 .. 511-n   random     512-n .. 511  password    512 .. 515  n (LE32)
#include <korvi/ntlm.h>

#include <korvi/charset.h>
#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/util_genrand.h>

#include <cstring>

#include "os/assert.h"
#include "security/security_internal.h"
#include "util/charset/charset_internal.h"
#include "os/narrow.h"

namespace {

constexpr int STR_NOALIGN_FLAG = 0x10;

// The password is right-aligned so that it ends at offset 512, whatever its length. With n = 16,
// bytes 0 to 495 are random, 496 to 511 hold the password and buffer[512] is 16. Both callers
// refuse more than 512 bytes first, since 512 - n would wrap around for a larger n.
void place_password(uint8_t buffer[516], const uint8_t *pw, size_t n)
{
	KORVI_ASSERT(n <= 512);
	memcpy(&buffer[512 - n], pw, n);
	generate_random_buffer(buffer, (int)(512 - n));
	// The largest n, 512, is 0x200 and is stored as 00 02, so two bytes suffice and the upper two
	// stay zero.
	buffer[512] = korvi::low_bits<uint8_t>(n);
	buffer[513] = korvi::low_bits<uint8_t>(n >> 8);
	buffer[514] = 0;
	buffer[515] = 0;
}

// The result can be negative or far above 512 when the bytes are not a well-formed buffer, so a
// caller must check both ends of the range before it computes 512 - length as an offset.
int32_t stored_length(const uint8_t buffer[516])
{
	// Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or
	// more would be shifted into the sign bit.
	return (int32_t)((uint32_t)buffer[512] | ((uint32_t)buffer[513] << 8) | ((uint32_t)buffer[514] << 16) |
	                 ((uint32_t)buffer[515] << 24));
}

// Encoder and decoder both derive the RC4 key here, as MD5 over the session key and then the
// confounder. The order is part of the format: swapping the two updates gives another key.
void join_key(const DATA_BLOB *session_key, const uint8_t confounder[8], uint8_t key[16])
{
	md5_context ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, session_key->data, session_key->length);
	MD5Update(&ctx, confounder, 8);
	MD5Final(key, &ctx);
	burn(&ctx, sizeof(ctx));
}

} // namespace

bool encode_pw_buffer(uint8_t buffer[516], const char *password, int string_flags) noexcept
{
	if (buffer == nullptr || password == nullptr) {
		return false;
	}
	// a password whose converted form does not fit is refused: cutting it
	// to 512 bytes would set a password the user never chose
	size_t need = (string_flags & STR_UNICODE) ? 2 * strlen_m_ext(password, CHARSET_UNIX, CHARSET_UTF16LE)
	                                           : strlen_m_ext(password, CHARSET_UNIX, CHARSET_DOS);
	// The limit is in bytes: with STR_UNICODE, 256 UTF-16 units need exactly 512 and pass, while
	// 257 need 514 and are refused.
	if (need > 512) {
		return false;
	}
	uint8_t new_pw[512];
	string_flags |= STR_NOALIGN_FLAG;
	ssize_t n = push_string(new_pw, password, sizeof(new_pw), string_flags);
	// The conversion can still fail, and a negative n cast to size_t would become a huge length in
	// place_password.
	if (n < 0 || n > 512) {
		burn(new_pw, sizeof(new_pw));
		return false;
	}
	place_password(buffer, new_pw, (size_t)n);
	burn(new_pw, sizeof(new_pw));
	return true;
}

// Once both output pointers are known to be non-null they are cleared, so a failure after that
// leaves NULL and 0 in them.
bool decode_pw_buffer(HPOOL_CTX *ctx, const uint8_t in_buffer[516], char **pp_new_pwrd, size_t *new_pw_len,
                      charset_t string_charset) noexcept
{
	string_charset = charset_arg(string_charset);
	if (pp_new_pwrd == nullptr || new_pw_len == nullptr) {
		return false;
	}
	*pp_new_pwrd = nullptr;
	*new_pw_len = 0;
	if (in_buffer == nullptr) {
		return false;
	}
	int32_t byte_len = stored_length(in_buffer);
	// A buffer decrypted with the wrong key usually fails here, as only 513 of the 2^32 possible
	// length values are accepted.
	if (byte_len < 0 || byte_len > 512) {
		DEBUG(0, ("decode_pw_buffer: incorrect password length (%d).\n", (int)byte_len));
		DEBUG(0, ("decode_pw_buffer: check that 'encrypt passwords = yes'\n"));
		return false;
	}
	if (!convert_string_hpool(ctx, string_charset, CHARSET_UNIX, &in_buffer[512 - byte_len], (size_t)byte_len,
	                          pp_new_pwrd, new_pw_len)) {
		DEBUG(0, ("decode_pw_buffer: failed to convert incoming password\n"));
		*pp_new_pwrd = nullptr;
		*new_pw_len = 0;
		return false;
	}
	return true;
}

// Stores the bytes as given, with no charset conversion; extract_pw_from_buffer is the matching
// reader.
bool set_pw_in_buffer(uint8_t buffer[516], const DATA_BLOB *password) noexcept
{
	if (buffer == nullptr || password == nullptr || password->length > 512 ||
	    (password->data == nullptr && password->length != 0)) {
		return false;
	}
	place_password(buffer, password->data, password->length);
	return true;
}

bool extract_pw_from_buffer(HPOOL_CTX *mem_ctx, const uint8_t in_buffer[516], DATA_BLOB *new_pass) noexcept
{
	if (in_buffer == nullptr || new_pass == nullptr) {
		return false;
	}
	int32_t byte_len = stored_length(in_buffer);
	if (byte_len < 0 || byte_len > 512) {
		return false;
	}
	*new_pass = data_blob_hpool_named(mem_ctx, &in_buffer[512 - byte_len], (size_t)byte_len, "new password");
	// An empty password succeeds even if the blob has no data; null data with a nonzero length is
	// a failure.
	return new_pass->data != nullptr || byte_len == 0;
}

// RC4 XORs a key stream into the data, so the same call encrypts and decrypts, in place. The last
// 16 bytes (516 to 531) feed the key and stay unencrypted; they must be filled in before the call.
void encode_or_decode_arc4_passwd_buffer(uint8_t pw_buf[532], const DATA_BLOB *psession_key) noexcept
{
	if (pw_buf == nullptr || psession_key == nullptr) {
		return;
	}
	uint8_t key[16];
	md5_context ctx;
	MD5Init(&ctx);
	// The salt is hashed before the session key here, the reverse of the order in join_key.
	MD5Update(&ctx, &pw_buf[516], 16);
	MD5Update(&ctx, psession_key->data, psession_key->length);
	MD5Final(key, &ctx);
	arcfour_crypt(pw_buf, key, 516);
	burn(key, sizeof(key));
	burn(&ctx, sizeof(ctx));
}

WERROR encode_wkssvc_join_password_buffer(HPOOL_CTX *mem_ctx, const char *pwd, const DATA_BLOB *session_key,
                                          struct wkssvc_PasswordBuffer **out_pwd_buf) noexcept
{
	if (out_pwd_buf == nullptr || pwd == nullptr || session_key == nullptr) {
		return WERR_INVALID_PARAMETER;
	}
	auto *my_pwd_buf = hpool_zero(mem_ctx, struct wkssvc_PasswordBuffer);
	if (my_pwd_buf == nullptr) {
		return WERR_NOT_ENOUGH_MEMORY;
	}
	uint8_t buffer[516];
	// decided: a password that does not fit is an error, not a buffer of
	// random bytes the server would accept as some other password
	if (!encode_pw_buffer(buffer, pwd, STR_UNICODE)) {
		burn(buffer, sizeof(buffer));
		hpool_free(my_pwd_buf);
		return WERR_INVALID_PARAMETER;
	}
	uint8_t confounder[8], key[16];
	generate_random_buffer(confounder, sizeof(confounder));
	join_key(session_key, confounder, key);
	DATA_BLOB k = {key, sizeof(key)};
	// Encryption happens in the local buffer, so the plain password never reaches the pool
	// allocation.
	arcfour_crypt_blob(buffer, sizeof(buffer), &k);
	// The confounder travels in clear because the decoder needs it to rebuild the key; 8 + 516
	// bytes give the 524 of the structure.
	memcpy(&my_pwd_buf->data[0], confounder, 8);
	memcpy(&my_pwd_buf->data[8], buffer, 516);
	burn(buffer, sizeof(buffer));
	burn(key, sizeof(key));
	*out_pwd_buf = my_pwd_buf;
	return WERR_OK;
}

WERROR decode_wkssvc_join_password_buffer(HPOOL_CTX *mem_ctx, const struct wkssvc_PasswordBuffer *pwd_buf,
                                          const DATA_BLOB *session_key, char **pwd) noexcept
{
	if (pwd == nullptr) {
		return WERR_INVALID_PASSWORD;
	}
	*pwd = nullptr;
	if (pwd_buf == nullptr) {
		return WERR_INVALID_PASSWORD;
	}
	if (session_key == nullptr || session_key->length != 16) {
		DEBUG(10, ("invalid session key\n"));
		return WERR_INVALID_PASSWORD;
	}
	uint8_t buffer[516], key[16];
	// RC4 works in place and pwd_buf is const, so a local copy is decrypted.
	memcpy(buffer, &pwd_buf->data[8], 516);
	join_key(session_key, &pwd_buf->data[0], key);
	DATA_BLOB k = {key, sizeof(key)};
	arcfour_crypt_blob(buffer, sizeof(buffer), &k);
	size_t pwd_len = 0;
	bool ok = decode_pw_buffer(mem_ctx, buffer, pwd, &pwd_len, CHARSET_UTF16LE);
	// The result is kept in ok so that the plain text and the key are wiped on success and failure
	// alike.
	burn(buffer, sizeof(buffer));
	burn(key, sizeof(key));
	return ok ? WERR_OK : WERR_INVALID_PASSWORD;
}
