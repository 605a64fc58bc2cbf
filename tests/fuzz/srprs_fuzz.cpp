// The srprs_ steps over arbitrary text, as the registry text import feeds
// them: quoted strings (with and without continuation), hex values, lines.
#include <korvi/cbuf.h>
#include <korvi/hpool.h>

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	HPOOL_CTX *ctx = hpool_init("fuzz");
	if (ctx == nullptr)
		return 0;
	cbuf *b = cbuf_new(ctx);
	if (b == nullptr) {
		hpool_free(ctx);
		return 0;
	}
	const char *p = text.c_str();
	bool cont = false;
	while (!srprs_eos(&p)) {
		const char *before = p;
		unsigned v;
		srprs_skipws(&p);
		if (srprs_quoted(&p, b) || srprs_quoted_string(&p, b, &cont) || srprs_hex(&p, 8, &v) ||
		    srprs_nl(&p, b)) {
			continue;
		}
		srprs_line(&p, b);
		if (p == before && !srprs_charsetinv(&p, "", b)) {
			p++;
		}
		cbuf_print_quoted(b, before, (size_t)(p - before));
		if (cbuf_getpos(b) > 1 << 16) {
			cbuf_clear(b);
		}
	}
	hpool_free(ctx);
	return 0;
}
