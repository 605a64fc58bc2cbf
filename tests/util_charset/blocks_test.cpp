// The vector block kernels of the UTF-8 converters against the scalar
// converters: random mixed text of every length up to several blocks, with
// a fault put at every position and the output cut at random sizes. Buffers
// are sized exactly so that the sanitizer build catches any read or write
// beyond them.

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "util/charset/charset_internal.h"

#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using korvi::test::append_utf8;

struct Outcome {
	size_t ret;
	int err;
	size_t in_used;
	Bytes out;

	bool operator==(const Outcome &o) const
	{
		return ret == o.ret && err == o.err && in_used == o.in_used && out == o.out;
	}
};

void PrintTo(const Outcome &o, std::ostream *os)
{
	*os << "ret " << (long)o.ret << " errno " << o.err << " in " << o.in_used << " out "
	    << testing::PrintToString(o.out);
}

Outcome run(charset_step_fn fn, const Bytes &in, size_t room)
{
	// Copies into exact-size heap buffers: nothing past either end is ours.
	std::unique_ptr<unsigned char[]> src(new unsigned char[in.size() + (in.empty() ? 1 : 0)]);
	std::copy(in.begin(), in.end(), src.get());
	std::unique_ptr<unsigned char[]> dst(new unsigned char[room + (room == 0 ? 1 : 0)]);
	const char *ip = reinterpret_cast<const char *>(src.get());
	size_t il = in.size();
	char *op = reinterpret_cast<char *>(dst.get());
	size_t ol = room;
	errno = 0;
	Outcome o;
	o.ret = fn(nullptr, &ip, &il, &op, &ol);
	o.err = o.ret == (size_t)-1 ? errno : 0;
	o.in_used = in.size() - il;
	EXPECT_EQ(ip, reinterpret_cast<const char *>(src.get()) + o.in_used);
	EXPECT_EQ(room - ol, (size_t)(op - reinterpret_cast<char *>(dst.get())));
	o.out.assign(dst.get(), reinterpret_cast<unsigned char *>(op));
	return o;
}

void put_unit(Bytes &s, unsigned u)
{
	s.push_back((unsigned char)u);
	s.push_back((unsigned char)(u >> 8));
}

// Code points weighted like mixed text, with the edges of each length
// class and of the surrogate gap among them.
codepoint_t random_cp(std::mt19937 &rng, bool with_four)
{
	static const codepoint_t edges[] = {0x00,   0x7F,   0x80,   0x7FF,  0x800,   0xFFF,   0x1000,
	                                    0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
	switch (rng() % (with_four ? 8 : 7)) {
	case 0:
	case 1:
		return 0x20 + rng() % 0x5F;
	case 2:
		return 0x80 + rng() % 0x780;
	case 3:
	case 4:
		return 0x4E00 + rng() % 0x5000;
	case 5: {
		codepoint_t c = 0x800 + rng() % 0xF800;
		return c >= 0xD800 && c <= 0xDFFF ? c - 0x800 : c;
	}
	case 6: {
		codepoint_t c = edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
		return c >= 0x10000 && !with_four ? 0xFFFF : c;
	}
	default:
		return 0x10000 + rng() % 0x100000;
	}
}

// Byte patterns the UTF-8 reader must stop at, each put over or in front
// of a position: strays, bad leads, cut sequences, overlong forms,
// encoded surrogates, code points beyond U+10FFFF.
const Bytes utf8_faults[] = {
        {0x80},
        {0xBF},
        {0xC0, 0x80},
        {0xC1, 0xBF},
        {0xC3},
        {0xC3, 0x41},
        {0xE4, 0xB8},
        {0xE4, 0x41, 0x80},
        {0xE0, 0x9F, 0xBF},
        {0xE0, 0x80, 0x80},
        {0xED, 0xA0, 0x80},
        {0xED, 0xBF, 0xBF},
        {0xF0, 0x8F, 0xBF, 0xBF},
        {0xF0, 0x9F, 0x98},
        {0xF4, 0x90, 0x80, 0x80},
        {0xF5, 0x80, 0x80, 0x80},
        {0xF8, 0x88, 0x80, 0x80},
        {0xFE},
        {0xFF},
};

class Blocks : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!korvi::charset::utf_blocks_available()) {
			GTEST_SKIP() << "this CPU has no SSSE3: the block kernels are never used";
		}
	}

	// With room to spare, then cut short at random sizes and at every size
	// within two blocks of the end, where the kernels must hand over.
	void compare_rooms(std::mt19937 &rng, charset_step_fn fast, charset_step_fn slow, const Bytes &in, size_t full)
	{
		size_t needed = compare(fast, slow, in, full).out.size();
		for (int i = 0; i < 3; i++) {
			compare(fast, slow, in, rng() % (needed + 1));
		}
		for (size_t room = needed > 40 ? needed - 40 : 0; room < needed; room++) {
			compare(fast, slow, in, room);
		}
	}

	Outcome compare(charset_step_fn fast, charset_step_fn slow, const Bytes &in, size_t room)
	{
		Outcome a = run(fast, in, room);
		Outcome b = run(slow, in, room);
		EXPECT_EQ(a, b) << "input " << testing::PrintToString(in) << " room " << room;
		return b;
	}
};

TEST_F(Blocks, Utf8PullMatchesScalar)
{
	using korvi::charset::utf8_to_utf16;
	using korvi::charset::utf8_to_utf16_scalar;
	std::mt19937 rng(2024);
	for (int iter = 0; iter < 1500; iter++) {
		Bytes text;
		size_t chars = iter % 60;
		bool with_four = iter % 4 == 0;
		for (size_t i = 0; i < chars; i++) {
			append_utf8(text, random_cp(rng, with_four));
		}
		size_t full = text.size() * 2 + 8;
		compare_rooms(rng, utf8_to_utf16, utf8_to_utf16_scalar, text, full);
		if (HasFailure()) {
			return;
		}
		// A fault over every position, then in front of every position.
		const Bytes &fault = utf8_faults[iter % (sizeof(utf8_faults) / sizeof(utf8_faults[0]))];
		for (size_t p = 0; p <= text.size(); p++) {
			Bytes over = text;
			for (size_t k = 0; k < fault.size() && p + k < over.size(); k++) {
				over[p + k] = fault[k];
			}
			compare(utf8_to_utf16, utf8_to_utf16_scalar, over, full);
			Bytes ins = text;
			ins.insert(ins.begin() + (long)p, fault.begin(), fault.end());
			compare(utf8_to_utf16, utf8_to_utf16_scalar, ins, full + 8);
			if (HasFailure()) {
				return;
			}
		}
	}
}

TEST_F(Blocks, Utf16PushMatchesScalar)
{
	using korvi::charset::utf16_to_utf8;
	using korvi::charset::utf16_to_utf8_scalar;
	// Lone and reversed surrogates, and an odd byte at the end.
	const std::vector<unsigned> faults[] = {{0xD800}, {0xDBFF},         {0xDC00},
	                                        {0xDFFF}, {0xDC00, 0xD800}, {0xD83D, 0x0041}};
	std::mt19937 rng(77);
	for (int iter = 0; iter < 1500; iter++) {
		Bytes text;
		size_t chars = iter % 60;
		bool with_four = iter % 4 == 0;
		for (size_t i = 0; i < chars; i++) {
			codepoint_t c = random_cp(rng, with_four);
			if (c >= 0x10000) {
				put_unit(text, 0xD800 + ((c - 0x10000) >> 10));
				put_unit(text, 0xDC00 + ((c - 0x10000) & 0x3FF));
			} else {
				put_unit(text, c);
			}
		}
		size_t full = text.size() * 2 + 8;
		compare_rooms(rng, utf16_to_utf8, utf16_to_utf8_scalar, text, full);
		Bytes odd = text;
		odd.push_back(0x41);
		compare(utf16_to_utf8, utf16_to_utf8_scalar, odd, full);
		if (HasFailure()) {
			return;
		}
		const auto &fault = faults[iter % (sizeof(faults) / sizeof(faults[0]))];
		for (size_t p = 0; p <= text.size() / 2; p++) {
			Bytes over = text;
			for (size_t k = 0; k < fault.size() && 2 * (p + k) < over.size(); k++) {
				over[2 * (p + k)] = (unsigned char)fault[k];
				over[2 * (p + k) + 1] = (unsigned char)(fault[k] >> 8);
			}
			compare(utf16_to_utf8, utf16_to_utf8_scalar, over, full);
			Bytes ins = text;
			Bytes f;
			for (unsigned u : fault) {
				put_unit(f, u);
			}
			ins.insert(ins.begin() + (long)(2 * p), f.begin(), f.end());
			compare(utf16_to_utf8, utf16_to_utf8_scalar, ins, full + 8);
			if (HasFailure()) {
				return;
			}
		}
	}
}

// The kernels must take mixed text themselves, not leave it all to the
// scalar code (which would still pass the comparisons above), and stop
// exactly in front of what they cannot take.
TEST_F(Blocks, KernelsTakeMixedTextAndStopAtFaults)
{
	Bytes text;
	for (int i = 0; i < 8; i++) {
		for (codepoint_t c : {0x41u, 0xE9u, 0x4E2Du, 0x6587u, 0x20u, 0x439u, 0x3042u}) {
			append_utf8(text, c);
		}
	}
	std::vector<unsigned char> out(text.size() * 2);
	const unsigned char *s = text.data();
	unsigned char *d = out.data();
	korvi::charset::utf8_to_utf16_blocks(&s, text.data() + text.size(), &d, out.data() + out.size());
	EXPECT_GE(s - text.data(), (long)text.size() - 18);

	// An encoded surrogate in place of a CJK character in the third block:
	// the kernel stops at the block that holds it.
	Bytes bad = text;
	bad[33] = 0xED;
	bad[34] = 0xA0;
	bad[35] = 0x80;
	s = bad.data();
	d = out.data();
	korvi::charset::utf8_to_utf16_blocks(&s, bad.data() + bad.size(), &d, out.data() + out.size());
	EXPECT_LE(s - bad.data(), 33);
	EXPECT_GT(s - bad.data(), 33 - 18);

	Bytes wide;
	for (int i = 0; i < 40; i++) {
		put_unit(wide, i % 3 == 0 ? 0x41 : i % 3 == 1 ? 0x3B1 : 0x9F8D);
	}
	std::vector<unsigned char> narrow(wide.size() * 2);
	s = wide.data();
	d = narrow.data();
	korvi::charset::utf16_to_utf8_blocks(&s, wide.data() + wide.size(), &d, narrow.data() + narrow.size());
	EXPECT_GE(s - wide.data(), (long)wide.size() - 16);
}

} // namespace
