// A conversion corpus checked both ways against glibc iconv, and the ASCII
// fast paths checked against the general path on random text.

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "util/charset/charset_internal.h"

#include <korvi/hpool.h>

#include <cerrno>
#include <iconv.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// The reference: glibc iconv over the whole input; nullopt when it fails.
std::optional<Bytes> ref_iconv(const char *to, const char *from, const Bytes &in)
{
	iconv_t cd = iconv_open(to, from);
	if (cd == (iconv_t)-1) {
		// A charset that glibc lacks is a fault of the test setup, so it is reported here and not
		// mistaken for input that the reference rejects.
		ADD_FAILURE() << "glibc cannot open " << from << " -> " << to;
		return std::nullopt;
	}
	// Four output bytes for each input byte are more than any conversion used here needs, so a
	// failure points to the input and not to a lack of room.
	std::vector<char> out(in.size() * 4 + 16);
	char *ip = const_cast<char *>(in.data());
	size_t il = in.size();
	char *op = out.data();
	size_t ol = out.size();
	size_t r = iconv(cd, &ip, &il, &op, &ol);
	iconv_close(cd);
	if (r == (size_t)-1 || il != 0) {
		return std::nullopt;
	}
	return Bytes(out.data(), op);
}

std::optional<Bytes> ours(struct smb_iconv_handle *ic, charset_t from, charset_t to, const Bytes &in)
{
	// The room matches that of ref_iconv, and a refusal becomes nullopt there too, so the two
	// results can be compared directly.
	std::vector<char> out(in.size() * 4 + 16);
	size_t size = 0;
	if (!convert_string_error_handle(ic, from, to, in.data(), in.size(), out.data(), out.size(), &size)) {
		return std::nullopt;
	}
	return Bytes(out.data(), size);
}

using korvi::test::utf8_of;

std::vector<Bytes> corpus()
{
	// Some literals are split because a hex escape takes in every hex digit after it: without the
	// break, the 'e' after \x9F would become part of the escape.
	std::vector<Bytes> texts = {
	        "",
	        "plain ASCII \\share\\dir\\file.txt",
	        "Gr\xC3\xBC\xC3\x9F"
	        "e aus K\xC3\xB6ln, \xC3\xA9t\xC3\xA9, \xC3\xB1"
	        "and\xC3\xBA",
	        "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 \xD0\x9F\xD1\x80\xD0\xB8",
	        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE5\xAD\x97 \xED\x95\x9C",
	        "emoji \xF0\x9F\x98\x80 and \xF0\x9F\x8F\xB3\xEF\xB8\x8F music \xF0\x9D\x84\x9E",
	        "\xEF\xBF\xBD\xEF\xBB\xBF\xF4\x8F\xBF\xBF\xEE\x80\x80",
	};
	// Every code point class, and a long mixed text that crosses the fast
	// paths' block sizes at odd offsets.
	std::string all;
	for (codepoint_t c = 1; c < 0x800; c++) {
		all += utf8_of(c);
	}
	// The steps of 7 and 997 keep the text short while still reaching all parts of the range.
	// Surrogates are left out because they have no valid UTF-8 form.
	for (codepoint_t c = 0x800; c < 0x10000; c += 7) {
		if (c < 0xD800 || c > 0xDFFF) {
			all += utf8_of(c);
		}
	}
	for (codepoint_t c = 0x10000; c <= 0x10FFFF; c += 997) {
		all += utf8_of(c);
	}
	texts.push_back(all);
	// The fixed seed gives the same text on each run, so a failure can be repeated.
	std::mt19937 rng(1234);
	std::string mixed;
	// Runs of 0 to 39 equal ASCII letters alternate at random with characters of two, three and
	// four UTF-8 bytes, so ASCII stretches begin and end at ever different offsets.
	for (int i = 0; i < 3000; i++) {
		switch (rng() % 4) {
		case 0:
			mixed += std::string(rng() % 40, 'a' + (char)(rng() % 26));
			break;
		case 1:
			mixed += utf8_of(0xA0 + rng() % 0x160);
			break;
		case 2:
			mixed += utf8_of(0x4E00 + rng() % 0x5000);
			break;
		default:
			mixed += utf8_of(0x10000 + rng() % 0x1000);
			break;
		}
	}
	texts.push_back(mixed);
	return texts;
}

class Corpus : public ::testing::Test {
protected:
	void *ctx = nullptr;
	struct smb_iconv_handle *ic = nullptr;
	void SetUp() override
	{
		ctx = hpool_named_const(nullptr, 0, "corpus test");
		ic = get_iconv_testing_handle(ctx, "CP850", "UTF-8", true);
	}
	void TearDown() override { _hpool_free(ctx, __location__); }
};

TEST_F(Corpus, UnicodeFormsBothWays)
{
	// The byte order is spelled out in the glibc names because plain "UTF-16" makes glibc write a
	// byte order mark, which would not match.
	struct Form {
		charset_t kind;
		const char *glibc;
	} forms[] = {{CHARSET_UTF16LE, "UTF-16LE"}, {CHARSET_UTF16BE, "UTF-16BE"}};
	for (const Bytes &text : corpus()) {
		for (const Form &f : forms) {
			auto ref = ref_iconv(f.glibc, "UTF-8", text);
			ASSERT_TRUE(ref.has_value());
			auto fwd = ours(ic, CHARSET_UTF8, f.kind, text);
			ASSERT_TRUE(fwd.has_value()) << f.glibc;
			EXPECT_EQ(*fwd, *ref) << f.glibc;
			// The way back starts from the reference and not from our own output, so that an error
			// made in both directions cannot cancel itself out.
			auto back = ours(ic, f.kind, CHARSET_UTF8, *ref);
			ASSERT_TRUE(back.has_value()) << f.glibc;
			EXPECT_EQ(*back, text) << f.glibc;
		}
	}
}

TEST_F(Corpus, EightBitCharsetsBothWays)
{
	// Every byte value of ISO-8859-1 (built in) and CP850 (through glibc).
	std::string bytes;
	for (int b = 1; b < 256; b++) {
		bytes += (char)b;
	}
	struct Cs {
		const char *name;
	} sets[] = {{"ISO-8859-1"}, {"CP850"}};
	for (const Cs &cs : sets) {
		smb_iconv_t pull = smb_iconv_open_ex(ctx, "UTF-8", cs.name, true);
		smb_iconv_t push = smb_iconv_open_ex(ctx, cs.name, "UTF-8", true);
		ASSERT_NE(pull, SMB_ICONV_FAILED);
		ASSERT_NE(push, SMB_ICONV_FAILED);
		auto ref = ref_iconv("UTF-8", cs.name, bytes);
		ASSERT_TRUE(ref.has_value());
		// 255 input bytes become at most three UTF-8 bytes each, 765 in all, so 1024 is enough.
		std::vector<char> out(1024);
		const char *ip = bytes.data();
		size_t il = bytes.size();
		char *op = out.data();
		size_t ol = out.size();
		ASSERT_EQ(smb_iconv(pull, &ip, &il, &op, &ol), 0u) << cs.name;
		EXPECT_EQ(Bytes(out.data(), op), *ref) << cs.name;

		// smb_iconv moves the pointers and counts forward as it converts, so all four have to be
		// set again before the next call.
		ip = ref->data();
		il = ref->size();
		op = out.data();
		ol = out.size();
		ASSERT_EQ(smb_iconv(push, &ip, &il, &op, &ol), 0u) << cs.name;
		EXPECT_EQ(Bytes(out.data(), op), bytes) << cs.name;

		// A character the charset lacks fails like glibc does.
		std::string euro = "\xE2\x82\xAC";
		if (!ref_iconv(cs.name, "UTF-8", euro).has_value()) {
			ip = euro.data();
			il = euro.size();
			op = out.data();
			ol = out.size();
			errno = 0;
			EXPECT_EQ(smb_iconv(push, &ip, &il, &op, &ol), (size_t)-1) << cs.name;
			EXPECT_EQ(errno, EILSEQ) << cs.name;
		}
	}

	// The DOS kind of the handle is CP850: unix text to DOS and back.
	std::string text = "Gr\xC3\xBC\xC3\x9F"
	                   "e \xC3\xA9\xE2\x96\x91 caf\xC3\xA9";
	auto ref = ref_iconv("CP850", "UTF-8", text);
	ASSERT_TRUE(ref.has_value());
	// Both sides are optionals, so a refused conversion shows up as a plain mismatch and nothing
	// empty is dereferenced.
	EXPECT_EQ(ours(ic, CHARSET_UNIX, CHARSET_DOS, text), ref);
	EXPECT_EQ(ours(ic, CHARSET_DOS, CHARSET_UNIX, *ref), text);
}

TEST_F(Corpus, MalformedUtf8RejectedLikeGlibc)
{
	// Several entries sit right at a limit: C1 BF would decode to 0x7F, E0 9F BF to 0x7FF and F0
	// 8F BF BF to 0xFFFF, each the largest value that fits a shorter form. ED A0 80 and ED BF BF
	// are the first and last surrogate.
	const Bytes bad[] = {
	        "\xC0\xAF",
	        "\xC1\xBF",
	        "\xE0\x80\xAF",
	        "\xE0\x9F\xBF",
	        "\xF0\x80\x80\xAF",
	        "\xF0\x8F\xBF\xBF",
	        "\xED\xA0\x80",
	        "\xED\xBF\xBF",
	        "\xF4\x90\x80\x80",
	        "\xF7\xBF\xBF\xBF",
	        "\xF8\x88\x80\x80\x80",
	        "\x80",
	        "\xBF",
	        "\xC3",
	        "\xE2\x82",
	        "ok\xC3(",
	        "\xFE",
	        "\xFF",
	};
	for (const Bytes &b : bad) {
		// Only the refusal is compared with glibc, not the error code. Asking the reference first
		// confirms that each entry really is malformed.
		EXPECT_FALSE(ref_iconv("UTF-16LE", "UTF-8", b).has_value());
		EXPECT_FALSE(ours(ic, CHARSET_UTF8, CHARSET_UTF16LE, b).has_value()) << testing::PrintToString(b);
		EXPECT_FALSE(ours(ic, CHARSET_UTF8, CHARSET_UTF16BE, b).has_value()) << testing::PrintToString(b);
	}
}

// The fast paths of convert_string_error_handle must give what the general
// path gives: result, converted size, bytes written and errno. Sources
// carry a NUL only as their last byte (unit), where both agree by design.
TEST_F(Corpus, FastPathsMatchGeneralPath)
{
	struct Pair {
		charset_t from, to;
	} pairs[] = {
	        {CHARSET_UTF8, CHARSET_UTF16LE}, {CHARSET_UNIX, CHARSET_UTF16LE}, {CHARSET_UTF16LE, CHARSET_UTF8},
	        {CHARSET_UTF16LE, CHARSET_UNIX}, {CHARSET_UNIX, CHARSET_DOS},     {CHARSET_DOS, CHARSET_UNIX},
	        {CHARSET_UTF8, CHARSET_UNIX},    {CHARSET_UTF16LE, CHARSET_DOS},  {CHARSET_DOS, CHARSET_UTF16LE},
	};
	std::mt19937 rng(42);
	// Builds 0 to 69 characters, about seven in ten of them printable ASCII so that fast paths get
	// runs to work on, the rest Latin, Japanese and emoji. The text is UTF-8, or UTF-16LE when
	// sixteen is set.
	auto random_text = [&](bool sixteen) {
		std::string s;
		size_t n = rng() % 70;
		for (size_t i = 0; i < n; i++) {
			unsigned r = rng() % 10;
			codepoint_t c = r < 7   ? 0x20 + rng() % 0x5F
			                : r < 8 ? 0xA0 + rng() % 0x60
			                : r < 9 ? 0x3040 + rng() % 0x60
			                        : 0x1F600 + rng() % 0x40;
			if (!sixteen) {
				s += utf8_of(c);
				continue;
			}
			if (c >= 0x10000) {
				// U+1F63F gives v = 0xF63F, hence the units 0xD83D and 0xDE3F, each appended low
				// byte first.
				codepoint_t v = c - 0x10000;
				for (codepoint_t u : {0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)}) {
					s += (char)(u & 0xFF);
					s += (char)(u >> 8);
				}
			} else {
				s += (char)(c & 0xFF);
				s += (char)(c >> 8);
			}
		}
		if (rng() % 2) {
			s += std::string(sixteen ? 2 : 1, '\0');
		}
		if (rng() % 8 == 0 && !s.empty()) {
			// This overwrites a terminator if there is one. In UTF-8 it leaves a lead byte without
			// its continuation; in UTF-16 it changes just the high byte of the last unit, so 41 00
			// becomes the valid 0xC341.
			s.back() = (char)0xC3; // a broken tail
		}
		return s;
	};
	for (int iter = 0; iter < 20000; iter++) {
		const Pair &p = pairs[iter % (sizeof(pairs) / sizeof(pairs[0]))];
		bool sixteen = p.from == CHARSET_UTF16LE;
		std::string text = random_text(sixteen);
		if (p.from == CHARSET_DOS) {
			// DOS text is single bytes; make some of them high.
			for (char &ch : text) {
				// Zero bytes are spared so that a terminator added by random_text survives.
				if (ch != '\0' && rng() % 5 == 0) {
					ch = (char)(0x80 + rng() % 0x80);
				}
			}
		}
		// A source length of -1 makes the conversion look for the terminator itself, so it may be
		// used only when one is really there: one zero byte, or a whole zero unit in UTF-16. The
		// tail may have been broken above, hence the check on the finished text.
		bool terminated =
		        !text.empty() && text.back() == '\0' &&
		        (!sixteen || (text.size() >= 2 && text[text.size() - 2] == '\0' && text.size() % 2 == 0));
		size_t srclen = terminated && rng() % 2 ? (size_t)-1 : text.size();
		if (srclen == 0) {
			continue;
		}
		// About a third of the rounds get 0 to 39 bytes of room, so running out of space is
		// compared as well.
		size_t destlen = rng() % 3 == 0 ? rng() % 40 : 300;
		if (srclen == (size_t)-1 && destlen == 0) {
			continue; // documented to succeed with nothing written
		}
		std::vector<char> a(destlen + 1, 'x'), b(destlen + 1, 'x');
		// Both sizes start from the same odd value, so a size that only one of the two calls
		// writes shows up as a difference.
		size_t sa = 7777, sb = 7777;
		errno = 0;
		bool ra = convert_string_error_handle(ic, p.from, p.to, text.data(), srclen, a.data(), destlen, &sa);
		// errno is saved at once, since the second call and the trace message could change it. It
		// is compared only on failure, because success does not define it.
		int ea = errno;
		errno = 0;
		bool rb = korvi::charset::convert_string_internal(ic, p.from, p.to, text.data(), srclen, b.data(),
		                                                  destlen, &sb);
		int eb = errno;
		SCOPED_TRACE(testing::PrintToString(text) + " srclen " + std::to_string((long)srclen) + " destlen " +
		             std::to_string(destlen) + " pair " + std::to_string(p.from) + "->" + std::to_string(p.to));
		ASSERT_EQ(ra, rb);
		ASSERT_EQ(sa, sb);
		ASSERT_EQ(std::string(a.data(), sa), std::string(b.data(), sb));
		if (!ra) {
			ASSERT_EQ(ea, eb);
		}
	}
}

TEST_F(Corpus, MungedForm)
{
	// Unit 0 becomes 0x0001 and lone surrogates U+FFFD: the form that turns
	// arbitrary 16-bit data (a machine password) into valid text.
	const unsigned char raw[] = {0x41, 0x00, 0x00, 0x00, 0x00, 0xD8, 0x42,
	                             0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xDC};
	char *out = nullptr;
	size_t size = 0;
	ASSERT_TRUE(convert_string_hpool_handle(ctx, ic, CHARSET_UTF16_MUNGED, CHARSET_UTF8, raw, sizeof(raw), &out,
	                                        &size));
	// The units are 0x0041, 0x0000, 0xD800, 0x0042, the pair 0xD83D 0xDE00 and 0xDC00. 0xD800 is
	// followed by 'B' and 0xDC00 has nothing before it to pair with, so both are replaced, while
	// the real pair survives as U+1F600.
	std::string expect = "A\x01\xEF\xBF\xBD"
	                     "B\xF0\x9F\x98\x80\xEF\xBF\xBD";
	EXPECT_EQ(std::string(out, size), expect);

	// The buffer calls agree: UTF-16 data is never taken for bytes.
	std::vector<char> buf(64);
	ASSERT_TRUE(convert_string_handle(ic, CHARSET_UTF16_MUNGED, CHARSET_UTF8, raw, sizeof(raw), buf.data(),
	                                  buf.size(), &size));
	EXPECT_EQ(std::string(buf.data(), size), expect);
	ASSERT_TRUE(convert_string_handle(ic, CHARSET_UTF16_MUNGED, CHARSET_UTF16LE, raw, 4, buf.data(), buf.size(),
	                                  &size));
	// The explicit length is needed because the expected bytes contain zeros, at which a plain
	// literal would end.
	EXPECT_EQ(std::string(buf.data(), size), std::string("A\0\x01\0", 4));
	EXPECT_EQ(strlen_m_ext_handle(ic, "\xF0\x9F\x98\x80", CHARSET_UTF8, CHARSET_UTF16_MUNGED), 2u);
}

} // namespace
