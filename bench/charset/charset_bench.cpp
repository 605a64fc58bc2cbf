// UTF-8 to UTF-16LE and back on 1 MiB of text, against glibc iconv in the
// same run, by throughput: plain ASCII, mixed European and CJK text, and
// the mixed text with some emoji.

#include "bench/common/pair.h"

#include <korvi/charset.h>

#include "common/utf8.h"

#include <iconv.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kTextSize = 1 << 20;

using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;
using korvi::test::append_utf8;

const std::string &ascii_text()
{
	static const std::string text = [] {
		std::string s;
		const char *words[] = {"share", "directory", "file",   "server",    "name",
		                       "path",  "attribute", "stream", "Documents", "report.txt"};
		std::mt19937 rng(7);
		while (s.size() < kTextSize) {
			s += words[rng() % 10];
			s += rng() % 5 ? ' ' : '\\';
		}
		s.resize(kTextSize);
		return s;
	}();
	return text;
}

// Words of German, French, Greek and Russian text between runs of CJK
// characters: a file listing of a multilingual share.
const std::string &mixed_text()
{
	static const std::string text = [] {
		const char *european[] = {"Gr\xC3\xBC\xC3\x9F"
		                          "e",
		                          "K\xC3\xB6ln",
		                          "\xC3\xA9t\xC3\xA9",
		                          "na\xC3\xAFve",
		                          "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7",
		                          "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
		                          "Datei",
		                          "r\xC3\xA9sum\xC3\xA9"};
		std::string s;
		std::mt19937 rng(11);
		while (s.size() < kTextSize) {
			if (rng() % 2) {
				s += european[rng() % 8];
			} else {
				for (unsigned n = 2 + rng() % 6; n > 0; n--) {
					append_utf8(s, 0x4E00 + rng() % 0x5000);
				}
			}
			s += ' ';
		}
		while (s.size() > kTextSize || (s.size() > 0 && ((unsigned char)s.back() & 0xC0) == 0x80) ||
		       (s.size() > 0 && ((unsigned char)s.back() & 0x80))) {
			s.pop_back();
		}
		return s;
	}();
	return text;
}

// The mixed text with an emoji (four bytes, a surrogate pair) after about
// one word in twenty: the vector paths hand over to the scalar code and
// back at each.
const std::string &emoji_text()
{
	static const std::string text = [] {
		const std::string &mixed = mixed_text();
		std::string s;
		std::mt19937 rng(13);
		for (char ch : mixed) {
			s += ch;
			if (ch == ' ' && rng() % 20 == 0) {
				append_utf8(s, 0x1F600 + rng() % 0x40);
			}
		}
		return s;
	}();
	return text;
}

const std::string &text_for(int which)
{
	return which == 0 ? ascii_text() : which == 1 ? mixed_text() : emoji_text();
}

std::string korvi_to_utf16(const std::string &in)
{
	std::string out(in.size() * 2, '\0');
	size_t size = 0;
	convert_string(CHARSET_UTF8, CHARSET_UTF16LE, in.data(), in.size(), out.data(), out.size(), &size);
	out.resize(size);
	return out;
}

struct conversion {
	std::string in;
	std::vector<char> out;
	iconv_t cd;
	charset_t from, to;
	conversion(std::string text, charset_t f, charset_t t, const char *iconv_from, const char *iconv_to)
	    : in(std::move(text)), out(in.size() * 2 + 16), cd(iconv_open(iconv_to, iconv_from)), from(f), to(t)
	{}
	~conversion() { iconv_close(cd); }
	conversion(const conversion &) = delete;
	conversion &operator=(const conversion &) = delete;

	// Bytes written, or -1.
	ssize_t korvi()
	{
		size_t size = 0;
		if (!convert_string(from, to, in.data(), in.size(), out.data(), out.size(), &size))
			return -1;
		return ssize_t(size);
	}
	ssize_t glibc()
	{
		char *ip = const_cast<char *>(in.data());
		size_t il = in.size();
		char *op = out.data();
		size_t ol = out.size();
		if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1))
			return -1;
		return ssize_t(out.size() - ol);
	}
};

// which: 0 ASCII, 1 mixed European and CJK, 2 the mixed text with emoji.
// Throughput counts the UTF-8 bytes in both directions.
std::function<pair_case()> convert(int which, bool to_utf16, double target)
{
	return [which, to_utf16, target] {
		const std::string &text = text_for(which);
		auto cv = to_utf16 ? std::make_shared<conversion>(text, CHARSET_UTF8, CHARSET_UTF16LE, "UTF-8",
		                                                  "UTF-16LE")
		                   : std::make_shared<conversion>(korvi_to_utf16(text), CHARSET_UTF16LE, CHARSET_UTF8,
		                                                  "UTF-16LE", "UTF-8");
		pair_case c;
		c.kind = ratio_kind::throughput;
		c.target = target;
		c.bytes = text.size();
		c.min_sample = 0.02;
		c.keep = cv;
		c.check = [cv] {
			const ssize_t a = cv->korvi();
			std::string ours(cv->out.data(), a < 0 ? 0 : size_t(a));
			const ssize_t b = cv->glibc();
			if (a < 0 || b < 0)
				return std::string(a < 0 ? "korvi" : "iconv") + " failed";
			return ours == std::string(cv->out.data(), size_t(b)) ? std::string() : std::string("output");
		};
		c.ours = batch("korvi", [cv] { benchmark::DoNotOptimize(cv->korvi()); });
		c.base = batch("iconv", [cv] { benchmark::DoNotOptimize(cv->glibc()); });
		return c;
	};
}

} // namespace

// Each bound is the ratio measured here over 1.4-1.45, so a conversion
// twice as slow misses it: ASCII measures 26x iconv to UTF-16 and, since
// all-ASCII UTF-16LE text converts on a path of its own, 25x to UTF-8 on a
// quiet host (23-27x under load; 37.5x when the bound of 26x was set);
// mixed 5.3x to UTF-16 and 7.6x to UTF-8.
KORVI_BENCH_PAIR("charset/utf8_to_utf16/ascii", convert(0, true, 18));
KORVI_BENCH_PAIR("charset/utf8_to_utf16/mixed", convert(1, true, 3.7));
KORVI_BENCH_PAIR("charset/utf8_to_utf16/emoji", convert(2, true, 0));
KORVI_BENCH_PAIR("charset/utf16_to_utf8/ascii", convert(0, false, 18));
KORVI_BENCH_PAIR("charset/utf16_to_utf8/mixed", convert(1, false, 5.3));
KORVI_BENCH_PAIR("charset/utf16_to_utf8/emoji", convert(2, false, 0));

KORVI_BENCH_MAIN();
