// Parses arbitrary text as a control; a control that parses must print.
#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// One context serves every input, while parsing and printing are given a pool that is made and
// freed within the call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	static struct vrx_context *vrx = vrx_init(nullptr, nullptr);
	std::string text((const char *)data, size);
	void *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	struct vrx_control *c = vrx_parse_control_from_string(vrx, mem, text.c_str());
	if (c != nullptr && vrx_control_to_string(mem, c) == nullptr)
		abort();
	// The null pointer ends the list; the fixed entry keeps a second element behind the arbitrary
	// text.
	const char *list[] = {text.c_str(), "relax:1", nullptr};
	(void)vrx_parse_control_strings(vrx, mem, list);
	hpool_free(mem);
	return 0;
}
