// The base64 coder of LDIF values and control texts.
#include <cstring>

#include <korvi/hpool.h>

#include "vrx/base64.h"
#include "vrx/vrx_private.h"
#include "os/narrow.h"

namespace {
// Turns bytes into a pool-allocated base64 string and base64 text back into bytes within the
// caller's own buffer, both over the same alphabet.
constexpr const char *alphabet = korvi::vrx::base64_alphabet;
} // namespace

extern "C" {

char *vrx_base64_encode(void *mem_ctx, const char *buf, int len) noexcept
{
	if (len < 0 || (buf == nullptr && len > 0))
		return nullptr;
	size_t n = (size_t)len;
	const size_t encoded = korvi::vrx::base64_len(n);
	// the encoding of at most INT_MAX bytes
	KORVI_BOUND(encoded <= ((size_t)INT_MAX + 2) / 3 * 4);
	char *out = static_cast<char *>(_hpool_array(mem_ctx, 1, encoded + 1, "char"));
	if (out == nullptr)
		return nullptr;
	korvi::vrx::base64_encode_into(out, reinterpret_cast<const unsigned char *>(buf), n);
	return out;
}

int vrx_base64_decode(char *s) noexcept
{
	if (s == nullptr)
		return -1;
	size_t r = 0, w = 0;
	unsigned acc = 0;
	int bits = 0;
	auto *d = reinterpret_cast<unsigned char *>(s);
	for (; s[r] != '\0'; r++) {
		const char *p = strchr(alphabet, s[r]);
		if (p == nullptr)
			break;
		ptrdiff_t digit = p - alphabet;
		KORVI_BOUND(digit >= 0 && digit < 64); // strchr found it among the 64
		// Older digits stay in the high bits and are masked off on output. "TQ==" gives 19 and 16,
		// so acc is 1232 with 12 bits; 1232 >> 4 is 77, 'M', and the 4 left over are dropped.
		acc = (acc << 6) | (unsigned)digit;
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			// Four digits yield three bytes, so w stays behind r and unread text is not
			// overwritten.
			d[w++] = (unsigned char)((acc >> bits) & 0xff);
		}
	}
	if (s[r] != '\0' && s[r] != '=')
		return -1;
	d[w] = '\0';
	int n = -1;
	return korvi::narrow_to(w, &n) ? n : -1;
}

} // extern "C"
