// Random bytes: 64 bytes of the operating system's source are condensed
// into 16 output bytes through MD4, so that no output byte exposes the raw
// source. The string generators draw from generate_random_buffer.
#include <korvi/util_genrand.h>

#include <korvi/charset.h>
#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>

#include "os/random.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

constexpr const char kStrAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_-#.,";
constexpr const char kPasswordAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_-#.,"
                                           "@$%&!?:;<=>()[]~";
constexpr const char kUniqueAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789+_-#.,";
constexpr const char kSpecials[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
constexpr size_t kMinQualityLength = 7;

// Keeps regenerating until the quality rule holds for strings long enough
// to hold three categories.
char *random_quality_str(void *mem_ctx, size_t len, const char *alphabet)
{
	while (true) {
		char *s = generate_random_str_list(mem_ctx, len, alphabet);
		if (s == nullptr)
			return nullptr;
		if (len < kMinQualityLength || check_password_quality(s))
			return s;
		hpool_free(s);
	}
}

} // namespace

extern "C" {

void generate_random_buffer(uint8_t *out, int len) noexcept
{
	uint8_t source[64];
	uint8_t digest[16];
	while (len > 0) {
		os2_randget(source, sizeof(source));
		mdfour(digest, source, sizeof(source));
		int n = len < 16 ? len : 16;
		memcpy(out, digest, static_cast<size_t>(n));
		out += n;
		len -= n;
	}
	// Nothing of the source or the digest stays on the stack.
	explicit_bzero(source, sizeof(source));
	explicit_bzero(digest, sizeof(digest));
}

void generate_secret_buffer(uint8_t *out, int len) noexcept
{
	generate_random_buffer(out, len);
}

uint32_t generate_random(void) noexcept
{
	uint8_t v[4];
	generate_random_buffer(v, 4);
	uint32_t r;
	memcpy(&r, v, sizeof(r));
	return r;
}

bool check_password_quality(const char *pwd) noexcept
{
	if (pwd == nullptr)
		return false;
	size_t num_digits = 0, num_upper = 0, num_lower = 0, num_special = 0, num_other = 0;
	const char *s = pwd;
	while (*s != '\0') {
		size_t size = 0;
		codepoint_t c = next_codepoint(s, &size);
		if (c == INVALID_CODEPOINT || size == 0)
			return false;
		if (size == 1) {
			int ch = static_cast<unsigned char>(*s);
			if (isdigit(ch))
				num_digits++;
			else if (isupper(ch))
				num_upper++;
			else if (islower(ch))
				num_lower++;
			else if (ch != 0 && strchr(kSpecials, ch) != nullptr)
				num_special++;
		} else if (isupper_m(c)) {
			num_upper++;
		} else if (islower_m(c)) {
			num_lower++;
		} else {
			num_other++;
		}
		s += size;
	}
	int categories = (num_digits > 0) + (num_upper > 0) + (num_lower > 0) + (num_special > 0) + (num_other > 0);
	return categories >= 3;
}

char *generate_random_str_list(void *mem_ctx, size_t len, const char *list) noexcept
{
	size_t list_len = strlen(list);
	if (list_len == 0 || len > 0x7FFFFFFE)
		return nullptr;
	auto *s = static_cast<char *>(_hpool_array(mem_ctx, 1, len + 1, "char"));
	if (s == nullptr)
		return nullptr;
	generate_random_buffer(reinterpret_cast<uint8_t *>(s), static_cast<int>(len));
	for (size_t i = 0; i < len; i++) {
		// The byte is read as a signed 8-bit value widened and then taken
		// unsigned; keeps the distribution of earlier releases.
		auto v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(s[i])));
		s[i] = list[v % list_len];
	}
	s[len] = '\0';
	return s;
}

char *generate_random_str(void *mem_ctx, size_t len) noexcept
{
	return random_quality_str(mem_ctx, len, kStrAlphabet);
}

char *generate_random_password(void *mem_ctx, size_t min, size_t max) noexcept
{
	if (min > max) {
		errno = EINVAL;
		return nullptr;
	}
	size_t len = max;
	if (max > min) {
		uint32_t r = generate_random();
		len = min + r % (max - min);
	}
	return random_quality_str(mem_ctx, len, kPasswordAlphabet);
}

char **generate_unique_strs(void *mem_ctx, size_t len, uint32_t num) noexcept
{
	if (num == 0 || len == 0)
		return nullptr;
	const size_t base = strlen(kUniqueAlphabet);
	// count < base^len, computed without overflow.
	size_t combinations = 1;
	bool enough = false;
	for (size_t i = 0; i < len && !enough; i++) {
		combinations *= base;
		if (combinations >= num)
			enough = true;
	}
	if (!enough) {
		DEBUG(0, ("%s: Too many combinations %u for length %zu\n", __location__, num, len));
		return nullptr;
	}
	// each string takes its terminator too
	if (len > SIZE_MAX - 1)
		return nullptr;
	auto **strs = hpool_array(mem_ctx, char *, num);
	if (strs == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < num; i++) {
		char *s = static_cast<char *>(_hpool_array(strs, 1, len + 1, "char"));
		if (s == nullptr) {
			hpool_free(strs);
			return nullptr;
		}
		uint32_t rem = i;
		for (size_t j = 0; j < len; j++) {
			s[j] = kUniqueAlphabet[rem % base];
			rem /= static_cast<uint32_t>(base);
		}
		s[len] = '\0';
		strs[i] = s;
	}
	return strs;
}

} // extern "C"
