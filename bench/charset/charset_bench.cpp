// UTF-8 to UTF-16LE and back on 1 MiB of text, against glibc iconv in the
// same run: plain ASCII, and mixed European and CJK text.

#include <benchmark/benchmark.h>

#include <korvi/charset.h>

#include "common/utf8.h"

#include <iconv.h>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kTextSize = 1 << 20;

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

void BM_Korvi_Utf8ToUtf16(benchmark::State &state)
{
	const std::string &in = text_for((int)state.range(0));
	std::vector<char> out(in.size() * 2);
	for (auto _ : state) {
		size_t size = 0;
		bool ok = convert_string(CHARSET_UTF8, CHARSET_UTF16LE, in.data(), in.size(), out.data(), out.size(),
		                         &size);
		benchmark::DoNotOptimize(ok);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void BM_Korvi_Utf16ToUtf8(benchmark::State &state)
{
	const std::string in = korvi_to_utf16(text_for((int)state.range(0)));
	std::vector<char> out(in.size() * 2);
	for (auto _ : state) {
		size_t size = 0;
		bool ok = convert_string(CHARSET_UTF16LE, CHARSET_UTF8, in.data(), in.size(), out.data(), out.size(),
		                         &size);
		benchmark::DoNotOptimize(ok);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text_for((int)state.range(0)).size());
}

void run_iconv(benchmark::State &state, const char *to, const char *from, const std::string &in, size_t utf8_size)
{
	iconv_t cd = iconv_open(to, from);
	std::vector<char> out(in.size() * 2 + 16);
	for (auto _ : state) {
		char *ip = const_cast<char *>(in.data());
		size_t il = in.size();
		char *op = out.data();
		size_t ol = out.size();
		size_t r = iconv(cd, &ip, &il, &op, &ol);
		benchmark::DoNotOptimize(r);
		benchmark::DoNotOptimize(out.data());
	}
	iconv_close(cd);
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)utf8_size);
}

void BM_Iconv_Utf8ToUtf16(benchmark::State &state)
{
	const std::string &in = text_for((int)state.range(0));
	run_iconv(state, "UTF-16LE", "UTF-8", in, in.size());
}

void BM_Iconv_Utf16ToUtf8(benchmark::State &state)
{
	const std::string &text = text_for((int)state.range(0));
	run_iconv(state, "UTF-8", "UTF-16LE", korvi_to_utf16(text), text.size());
}

// Argument 0: ASCII text; 1: mixed European and CJK text; 2: the mixed
// text with some emoji.
BENCHMARK(BM_Korvi_Utf8ToUtf16)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Iconv_Utf8ToUtf16)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Korvi_Utf16ToUtf8)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Iconv_Utf16ToUtf8)->Arg(0)->Arg(1)->Arg(2);

} // namespace

BENCHMARK_MAIN();
