// smb.conf text through the line parser.
#include <cstdint>
#include <cstdio>

#include <korvi/param.h>

static bool sec(const char *, void *)
{
	return true;
}

static bool par(const char *, const char *, void *)
{
	return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
	if (f != nullptr) {
		tini_parse(f, sec, par, nullptr);
		fclose(f);
	}
	return 0;
}
