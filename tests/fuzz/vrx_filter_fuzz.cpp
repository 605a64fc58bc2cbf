// Parses arbitrary text as a search filter. A filter that parses must print
// a text that parses again and prints the same.
#include <korvi/hpool.h>
#include <korvi/vrx.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	std::string text((const char *)data, size);
	void *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	struct vrx_parse_tree *t = vrx_parse_tree(mem, text.c_str());
	if (t != nullptr) {
		char *s = vrx_filter_from_tree(mem, t);
		if (s == nullptr)
			abort();
		struct vrx_parse_tree *t2 = vrx_parse_tree(mem, s);
		char *s2 = t2 != nullptr ? vrx_filter_from_tree(mem, t2) : nullptr;
		if (s2 == nullptr || strcmp(s, s2) != 0)
			abort();
		if (vrx_parse_tree_copy_shallow(mem, t) == nullptr)
			abort();
		(void)vrx_parse_tree_attr_replace(t, "cn", "x");
	}
	struct vrx_val v = vrx_binary_decode(mem, text.c_str());
	if (v.data != nullptr) {
		char *enc = vrx_binary_encode(mem, v);
		struct vrx_val back = vrx_binary_decode(mem, enc);
		if (back.data == nullptr || back.length != v.length || memcmp(back.data, v.data, v.length) != 0)
			abort();
	}
	hpool_free(mem);
	return 0;
}
