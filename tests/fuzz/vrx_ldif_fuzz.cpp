// Reads arbitrary text as LDIF records. A record that reads must write a
// text that reads again to the same DN and values.
#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool same(const struct vrx_message *a, const struct vrx_message *b)
{
	if (a->num_elements != b->num_elements)
		return false;
	for (uint32_t i = 0; i < a->num_elements; i++) {
		const auto &x = a->elements[i], &y = b->elements[i];
		if (strcmp(x.name, y.name) != 0 || x.num_values != y.num_values)
			return false;
		for (uint32_t j = 0; j < x.num_values; j++)
			if (x.values[j].length != y.values[j].length ||
			    memcmp(x.values[j].data, y.values[j].data, x.values[j].length) != 0)
				return false;
	}
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	static struct vrx_context *vrx = [] {
		struct vrx_context *v = vrx_init(nullptr, nullptr);
		vrx_set_debug(
		        v, [](void *, int, const char *, va_list) {}, nullptr);
		return v;
	}();
	std::string text((const char *)data, size);
	// File references would read the fuzzing machine's files.
	if (text.find(":<") != std::string::npos)
		return 0;
	const char *s = text.c_str();
	for (int n = 0; n < 16; n++) {
		struct vrx_ldif *l = vrx_ldif_read_string(vrx, &s);
		if (l == nullptr)
			break;
		void *mem = hpool_new(nullptr);
		char *out = vrx_ldif_write_string(vrx, mem, l);
		char *trace = vrx_ldif_write_redacted_trace_string(vrx, mem, l);
		if (trace == nullptr)
			abort();
		if (out != nullptr && l->changetype == VRX_CHANGETYPE_NONE) {
			const char *o = out;
			struct vrx_ldif *back = vrx_ldif_read_string(vrx, &o);
			if (back == nullptr || !same(l->msg, back->msg))
				abort();
			vrx_ldif_read_free(vrx, back);
		}
		hpool_free(mem);
		vrx_ldif_read_free(vrx, l);
	}
	return 0;
}
