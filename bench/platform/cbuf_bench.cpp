// The character buffer's formatted append: cbuf_printf of one piece into a
// buffer that already has the room (cleared between appends, as a caller
// building line after line does) against vsnprintf of the same piece into
// a plain array. Before timing, both must give the same text.

#include "bench/common/pair.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <korvi/cbuf.h>
#include <korvi/hpool.h>

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;

int format_into(char *out, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(out, size, fmt, ap);
	va_end(ap);
	return n;
}

struct printf_state {
	explicit printf_state(size_t len) : piece(len, 'p'), plain(len + 3)
	{
		for (size_t i = 0; i < len; i++)
			piece[i] = char('a' + i % 26);
		mem = hpool_new(nullptr);
		buf = cbuf_new(mem);
	}
	~printf_state() { hpool_free(mem); }
	std::string piece;
	std::vector<char> plain;
	HPOOL_CTX *mem;
	cbuf *buf;
};

pair_case printf_case(size_t len, double target)
{
	auto s = std::make_shared<printf_state>(len);
	pair_case c;
	c.target = target;
	c.keep = s;
	c.check = [s] {
		cbuf_clear(s->buf);
		int n = cbuf_printf(s->buf, "[%s]", s->piece.c_str());
		int m = format_into(s->plain.data(), s->plain.size(), "[%s]", s->piece.c_str());
		if (n != m)
			return std::string("lengths differ");
		return std::string(cbuf_gets(s->buf, 0)) == s->plain.data() ? std::string() : std::string("texts differ");
	};
	c.ours = batch("cbuf_printf", [s] {
		cbuf_clear(s->buf);
		benchmark::DoNotOptimize(cbuf_printf(s->buf, "[%s]", s->piece.c_str()));
	});
	c.base = batch("vsnprintf", [s] {
		benchmark::DoNotOptimize(format_into(s->plain.data(), s->plain.size(), "[%s]", s->piece.c_str()));
		benchmark::ClobberMemory();
	});
	return c;
}

// One formatting pass and one move of the piece over the terminator:
// measures 1.2-1.4x here; the three passes it replaced read 7.6x.
KORVI_BENCH_PAIR("cbuf_printf/3000 bytes", [] { return printf_case(3000, 3); });
KORVI_BENCH_PAIR("cbuf_printf/300 bytes", [] { return printf_case(300, 0); });

} // namespace

KORVI_BENCH_MAIN()
