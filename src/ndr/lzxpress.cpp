// The plain LZ77 XPRESS format: groups of a 32-bit flag word and up to 32
// items (a literal byte or a 16-bit match with shared length nibbles).
//
// The compressor picks, at every position, the longest match of 3 to 280
// bytes within 8191 bytes back and the nearest among equally long ones.
// Hash chains of 3, 4, 5, 6, 7, 10 and 13-byte prefixes find the candidates,
// each walked from the nearest; a walk moves to a longer prefix's chain as
// soon as the best match makes that prefix necessary, so the output is the
// same as that of a search over every distance. The decompressor checks
// every read and write against its buffers: a match it cannot copy whole
// is cut to what lies inside the output.
#include <korvi/lzxpress.h>

#include <cstring>
#include <memory>
#include <new>
#include "util/blob/byteorder.h"
#include "os/narrow.h"
#include "os/wrap.h"

namespace {

constexpr uint32_t max_distance = 8191;
constexpr uint32_t max_match = 280;
constexpr uint32_t hash_bits = 12; // small tables stay in cache
// Chains by prefix length: a candidate that beats a match of best bytes
// shares the first best + 1 bytes, so once best + 1 reaches a longer level
// its chain holds every such candidate, and far fewer of the others.
constexpr int levels = 7;
constexpr uint32_t level_len[levels] = {3, 4, 5, 6, 7, 10, 13};

// The first 16 bytes at p as two words, zero beyond end.
void load16(const uint8_t *p, const uint8_t *end, uint64_t *a, uint64_t *b)
{
	ptrdiff_t left = end - p;
	if (left >= 16) {
		memcpy(a, p, 8);
		memcpy(b, p + 8, 8);
		return;
	}
	KORVI_BOUND(left >= 0);
	uint8_t tmp[16] = {};
	memcpy(tmp, p, (size_t)left);
	memcpy(a, tmp, 8);
	memcpy(b, tmp + 8, 8);
}

KORVI_MODULAR uint32_t hash_key(uint64_t a, uint64_t b, uint32_t len)
{
	uint64_t v;
	if (len >= 8) {
		uint64_t hi = len == 8 ? 0 : b & (~0ull >> (64 - 8 * (len - 8)));
		v = a * 0x9E3779B97F4A7C15ull ^ hi * 0xC2B2AE3D27D4EB4Full;
	} else {
		v = (a & (~0ull >> (64 - 8 * len))) * 0x9E3779B97F4A7C15ull;
	}
	return (uint32_t)(v >> (64 - hash_bits));
}

uint32_t match_len(const uint8_t *a, const uint8_t *b, uint32_t limit)
{
	uint32_t n = 0;
	while (n + 8 <= limit) {
		uint64_t x, y;
		memcpy(&x, a + n, 8);
		memcpy(&y, b + n, 8);
		if (x != y) {
			return n + (uint32_t)__builtin_ctzll(x ^ y) / 8;
		}
		n += 8;
	}
	while (n < limit && a[n] == b[n]) {
		n++;
	}
	return n;
}

void put32(uint8_t *p, uint32_t v)
{
	korvi::store_le32(p, v);
}

} // namespace

ssize_t lzxpress_compress(const uint8_t *input, uint32_t input_size, uint8_t *output) noexcept
{
	if (input_size == 0) {
		return 0;
	}
	// chains: head[l][h] is the latest position with hash h at level l, the
	// link of level l at p % window the one before p. A walk reads the link of a
	// position within max_distance only, whose slot no later position has
	// taken yet; every link is written before any walk reads it.
	constexpr uint32_t window = 8192;
	static_assert(window > max_distance);
	// prev holds the links of one position for every level side by side,
	// so that an insertion writes one cache line.
	std::unique_ptr<int32_t[]> tables(new (std::nothrow) int32_t[(size_t)levels * ((1u << hash_bits) + window)]);
	if (tables == nullptr) {
		return -1;
	}
	memset(tables.get(), 0xff, sizeof(int32_t) * ((size_t)levels << hash_bits));
	int32_t *head[levels];
	for (int l = 0; l < levels; l++) {
		head[l] = tables.get() + ((size_t)l << hash_bits);
	}
	int32_t *links = tables.get() + ((size_t)levels << hash_bits);
	auto prev_of = [&](int l, uint32_t pos) -> int32_t & { return links[(size_t)(pos % window) * levels + l]; };
	uint32_t inserted = 0; // positions below this are in the chains
	auto insert_upto = [&](uint32_t upto) {
		// every level's prefix fits before the end: no bounds per level
		uint32_t fast_end = input_size >= 16 ? input_size - 16 : 0;
		for (; inserted < upto && inserted < fast_end; inserted++) {
			uint64_t a, b;
			memcpy(&a, input + inserted, 8);
			memcpy(&b, input + inserted + 8, 8);
			int32_t *pv = links + (size_t)(inserted % window) * levels;
			for (int l = 0; l < levels; l++) {
				uint32_t h = hash_key(a, b, level_len[l]);
				pv[l] = head[l][h];
				head[l][h] = (int32_t)inserted;
			}
		}
		for (; inserted < upto; inserted++) {
			uint64_t a, b;
			load16(input + inserted, input + input_size, &a, &b);
			int32_t *pv = links + (size_t)(inserted % window) * levels;
			for (int l = 0; l < levels && inserted + level_len[l] <= input_size; l++) {
				uint32_t h = hash_key(a, b, level_len[l]);
				pv[l] = head[l][h];
				head[l][h] = (int32_t)inserted;
			}
		}
	};

	uint32_t in_pos = 0;
	uint32_t out_pos = 4; // the first flag word
	uint32_t flag_pos = 0;
	uint32_t flags = 0;
	uint32_t items = 0;
	int64_t shared = -1; // position of the pending shared length byte
	memset(output, 0, 4);

	auto after_item = [&]() {
		items++;
		if (items == 32) {
			put32(output + flag_pos, flags);
			flags = 0;
			items = 0;
			flag_pos = out_pos;
			memset(output + out_pos, 0, 4);
			out_pos += 4;
		}
	};
	auto literal = [&]() {
		output[out_pos++] = input[in_pos++];
		after_item();
	};

	do {
		uint32_t remaining = input_size - in_pos;
		uint32_t limit = remaining < max_match ? remaining : max_match;
		uint32_t best_len = 2;
		uint32_t best_dist = 0;
		insert_upto(in_pos);
		if (remaining >= 3) {
			const uint8_t *here = input + in_pos;
			int l = 0;
			uint64_t ha, hb;
			load16(here, input + input_size, &ha, &hb);
			int32_t cand = head[0][hash_key(ha, hb, level_len[0])];
			while (cand >= 0) {
				uint32_t dist = in_pos - (uint32_t)cand;
				if (dist > max_distance) {
					break; // older candidates are further still
				}
				const uint8_t *there = input + cand;
				// to win, a candidate must match one byte beyond the best so far
				if (there[best_len] == here[best_len]) {
					uint32_t n = match_len(here, there, limit);
					if (n > best_len) {
						best_len = n;
						best_dist = dist;
						if (n == limit) {
							break; // nothing longer exists; the nearest already won
						}
						if (l + 1 < levels && best_len + 1 >= level_len[l + 1]) {
							while (l + 1 < levels && best_len + 1 >= level_len[l + 1]) {
								l++;
							}
							// from the nearest again: the nearer ones in this
							// chain were all shorter
							cand = head[l][hash_key(ha, hb, level_len[l])];
							continue;
						}
					}
				}
				cand = prev_of(l, (uint32_t)cand);
			}
		}
		if (best_dist == 0) {
			literal();
			continue;
		}
		// a match is found within the window and the longest match
		KORVI_BOUND(best_dist >= 1 && best_dist <= max_distance && best_len >= 3 && best_len <= max_match);
		uint32_t code = (best_dist - 1) << 3;
		if (best_len <= 9) {
			code |= best_len - 3;
			KORVI_BOUND(code <= UINT16_MAX);
			output[out_pos++] = (uint8_t)(code & 0xFF);
			output[out_pos++] = (uint8_t)(code >> 8);
		} else {
			code |= 7;
			KORVI_BOUND(code <= UINT16_MAX);
			output[out_pos++] = (uint8_t)(code & 0xFF);
			output[out_pos++] = (uint8_t)(code >> 8);
			uint32_t ext = best_len >= 25 ? 15 : best_len - 10;
			KORVI_BOUND(ext <= 15);
			if (shared < 0) {
				shared = out_pos;
				output[out_pos++] = (uint8_t)ext;
			} else {
				output[shared] |= (uint8_t)(ext << 4);
				shared = -1;
			}
			if (best_len >= 25) {
				if (best_len < 280) {
					output[out_pos++] = (uint8_t)(best_len - 25);
				} else {
					output[out_pos++] = 255;
					uint32_t w = best_len - 3;
					KORVI_BOUND(w <= UINT16_MAX);
					output[out_pos++] = (uint8_t)(w & 0xFF);
					output[out_pos++] = (uint8_t)(w >> 8);
				}
			}
		}
		flags |= 1u << (31 - items);
		in_pos += best_len;
		after_item();
	} while (input_size - in_pos > 3);

	while (in_pos < input_size) {
		literal();
	}
	if (items > 0) {
		put32(output + flag_pos, flags);
		memset(output + out_pos, 0, 4);
		out_pos += 4;
	}
	// with no items the reserved flag word is the closing zero word
	return out_pos;
}

ssize_t lzxpress_decompress(const uint8_t *input, uint32_t input_size, uint8_t *output,
                            uint32_t max_output_size) noexcept
{
	uint32_t in = 0;
	uint32_t out = 0;
	uint32_t flags = 0;
	uint32_t bits = 0;
	int64_t shared = -1;
	while (out < max_output_size && in < input_size) {
		if (bits == 0) {
			if (input_size - in < 4) {
				return -1;
			}
			flags = korvi::load_le32(input + in);
			in += 4;
			bits = 32;
		}
		bits--;
		if (((flags >> bits) & 1) == 0) {
			if (in >= input_size) {
				return -1;
			}
			output[out++] = input[in++];
			continue;
		}
		if (input_size - in < 2) {
			return -1;
		}
		uint32_t m = korvi::load_le16(input + in);
		in += 2;
		uint32_t dist = (m >> 3) + 1;
		uint32_t len = m & 7;
		if (len == 7) {
			uint32_t ext;
			if (shared < 0) {
				if (in >= input_size) {
					return -1;
				}
				shared = in;
				ext = input[in++] & 15;
			} else {
				ext = input[shared] >> 4;
				shared = -1;
			}
			if (ext == 15) {
				if (in >= input_size) {
					return -1;
				}
				uint32_t b = input[in++];
				if (b == 255) {
					if (input_size - in < 2) {
						return -1;
					}
					len = korvi::load_le16(input + in) + 3u;
					in += 2;
				} else {
					len = b + 25;
				}
			} else {
				len = ext + 10;
			}
		} else {
			len += 3;
		}
		// A match that reaches before the start of the output copies
		// nothing, one that runs past its end stops there; decoding goes
		// on with the next item either way.
		if (dist > out) {
			continue;
		}
		if (len > max_output_size - out) {
			len = max_output_size - out;
		}
		for (uint32_t i = 0; i < len; i++, out++) {
			output[out] = output[out - dist];
		}
	}
	return out;
}
