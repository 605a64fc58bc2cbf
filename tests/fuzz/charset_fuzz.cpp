// The UTF-8 and UTF-16 converters three ways on the same input: the
// dispatching converter (with the vector block kernels where the CPU has
// them), the scalar reference, and glibc iconv. The first two must agree to
// the byte, the errno and the position for every input and output room; the
// block kernels alone must only take whole well-formed characters, as the
// reference converts them; glibc must accept and reject the same text and
// stop at the same place with the same bytes written. The allocating
// conversion from UTF-16LE (with its shortcut for all-ASCII text) must
// give the reference's verdict and bytes.
#include "util/charset/charset_internal.h"

#include <korvi/charset.h>
#include <korvi/hpool.h>

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using korvi::charset::utf_blocks_available;

struct Result {
	size_t ret;
	int err;
	size_t consumed;
	std::vector<uint8_t> out;
};

Result run(charset_step_fn fn, const uint8_t *in, size_t len, size_t room)
{
	std::vector<uint8_t> buf(room + 1);
	const char *ip = reinterpret_cast<const char *>(in);
	size_t il = len;
	char *op = reinterpret_cast<char *>(buf.data());
	size_t ol = room;
	errno = 0;
	size_t ret = fn(nullptr, &ip, &il, &op, &ol);
	Result r{ret, ret == (size_t)-1 ? errno : 0, len - il, {}};
	r.out.assign(buf.begin(), buf.begin() + (room - ol));
	return r;
}

Result run_glibc(const char *to, const char *from, const uint8_t *in, size_t len)
{
	static iconv_t cds[2] = {iconv_open("UTF-16LE", "UTF-8"), iconv_open("UTF-8", "UTF-16LE")};
	iconv_t cd = strcmp(from, "UTF-8") == 0 ? cds[0] : cds[1];
	if (cd == (iconv_t)-1)
		abort();
	iconv(cd, nullptr, nullptr, nullptr, nullptr);
	size_t room = len * 4 + 4;
	std::vector<uint8_t> buf(room);
	char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
	size_t il = len;
	char *op = reinterpret_cast<char *>(buf.data());
	size_t ol = room;
	errno = 0;
	size_t ret = iconv(cd, &ip, &il, &op, &ol);
	Result r{ret, ret == (size_t)-1 ? errno : 0, len - il, {}};
	r.out.assign(buf.begin(), buf.begin() + (room - ol));
	(void)to;
	return r;
}

void same(const Result &a, const Result &b)
{
	if (a.ret != b.ret || a.err != b.err || a.consumed != b.consumed || a.out != b.out)
		abort();
}

// Ours and glibc's agree on where the text stops being convertible and on
// what it converts to up to there. (The error codes may differ for text cut
// short at the end, which glibc calls incomplete.)
void same_as_glibc(const Result &ours, const Result &glibc)
{
	if ((ours.ret == 0) != (glibc.ret == 0) || ours.consumed != glibc.consumed || ours.out != glibc.out)
		abort();
	if (glibc.err == EILSEQ && ours.err != EILSEQ && ours.err != EINVAL)
		abort();
}

void check_blocks_utf8(const uint8_t *in, size_t len)
{
	std::vector<uint8_t> out(len * 2 + 2);
	const unsigned char *s = in;
	unsigned char *d = out.data();
	korvi::charset::utf8_to_utf16_blocks(&s, in + len, &d, out.data() + out.size());
	size_t took = (size_t)(s - in);
	if (took > len)
		abort();
	Result ref = run(korvi::charset::utf8_to_utf16_scalar, in, took, took * 2);
	if (ref.ret != 0 || ref.consumed != took || ref.out.size() != (size_t)(d - out.data()) ||
	    (!ref.out.empty() && memcmp(ref.out.data(), out.data(), ref.out.size()) != 0))
		abort();
	// units outside the surrogates only: every character of one to three
	// bytes gives exactly one unit
	for (size_t i = 0; i + 1 < ref.out.size(); i += 2) {
		unsigned u = ref.out[i] | (ref.out[i + 1] << 8);
		if (u >= 0xD800 && u <= 0xDFFF)
			abort();
	}
}

void check_blocks_utf16(const uint8_t *in, size_t len)
{
	std::vector<uint8_t> out(len * 2 + 4);
	const unsigned char *s = in;
	unsigned char *d = out.data();
	korvi::charset::utf16_to_utf8_blocks(&s, in + (len & ~(size_t)1), &d, out.data() + out.size());
	size_t took = (size_t)(s - in);
	if (took > len || took % 2 != 0)
		abort();
	Result ref = run(korvi::charset::utf16_to_utf8_scalar, in, took, took * 2);
	if (ref.ret != 0 || ref.consumed != took || ref.out.size() != (size_t)(d - out.data()) ||
	    (!ref.out.empty() && memcmp(ref.out.data(), out.data(), ref.out.size()) != 0))
		abort();
}

void check_allocating_utf16(const uint8_t *in, size_t len, const Result &ref)
{
	char *out = nullptr;
	size_t n = 0;
	bool ok = convert_string_hpool_handle(nullptr, get_iconv_handle(), CHARSET_UTF16LE, CHARSET_UNIX, in, len, &out,
	                                      &n);
	if (ok != (ref.ret == 0) || (ok && (n != ref.out.size() || memcmp(out, ref.out.data(), n) != 0)))
		abort();
	if (ok && (out[n] != 0 || out[n + 1] != 0))
		abort();
	hpool_free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	// The first byte picks the output room, relative to what the text
	// needs at most, so that every boundary of a full buffer is reached.
	unsigned room_pick = data[0];
	const uint8_t *in = data + 1;
	size_t len = size - 1;
	size_t full8 = len * 2 + 2, full16 = len * 2 + 4;
	size_t room8 = room_pick < 200 ? room_pick % (full8 + 1) : full8;
	size_t room16 = room_pick < 200 ? room_pick % (full16 + 1) : full16;

	Result a = run(korvi::charset::utf8_to_utf16, in, len, room8);
	Result b = run(korvi::charset::utf8_to_utf16_scalar, in, len, room8);
	same(a, b);
	Result c = run(korvi::charset::utf16_to_utf8, in, len, room16);
	Result e = run(korvi::charset::utf16_to_utf8_scalar, in, len, room16);
	same(c, e);

	if (room_pick >= 200) {
		same_as_glibc(a, run_glibc("UTF-16LE", "UTF-8", in, len));
		same_as_glibc(c, run_glibc("UTF-8", "UTF-16LE", in, len));
		check_allocating_utf16(in, len, e);
	}
	if (utf_blocks_available()) {
		check_blocks_utf8(in, len);
		check_blocks_utf16(in, len);
	}
	return 0;
}
