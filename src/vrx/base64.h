// The base64 encoder of vrx_base64_encode(), inline for the index keys of
// binary values, which a search builds in a buffer of its own instead of an
// allocation freed again at once.
#pragma once

#include <cstddef>

namespace korvi::vrx {

inline constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The characters n bytes encode to, without the terminator.
inline size_t base64_len(size_t n) noexcept
{
	return (n + 2) / 3 * 4;
}

// Encodes the n bytes of in into out, which has room for base64_len(n) + 1
// characters, and terminates it.
inline void base64_encode_into(char *out, const unsigned char *in, size_t n) noexcept
{
	const char *alphabet = base64_alphabet;
	size_t o = 0;
	for (size_t i = 0; i < n; i += 3) {
		unsigned v = (unsigned)in[i] << 16;
		if (i + 1 < n)
			v |= (unsigned)in[i + 1] << 8;
		if (i + 2 < n)
			v |= in[i + 2];
		out[o++] = alphabet[(v >> 18) & 63];
		out[o++] = alphabet[(v >> 12) & 63];
		out[o++] = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
		out[o++] = i + 2 < n ? alphabet[v & 63] : '=';
	}
	out[o] = '\0';
}

} // namespace korvi::vrx
