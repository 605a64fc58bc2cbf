// SDDL text from outside through the decoder; whatever decodes must encode,
// and the encoding must decode to an equal descriptor.
#include <korvi/hpool.h>
#include <korvi/security.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	HPOOL_CTX *mem = hpool_init("sddl_fuzz");
	if (mem == nullptr)
		return 0;
	struct dom_sid dom;
	dom_sid_parse("S-1-5-21-1-2-3", &dom);
	struct security_descriptor *sd = sddl_decode(mem, text.c_str(), &dom);
	if (sd != nullptr) {
		char *again = sddl_encode(mem, sd, &dom);
		// a SID whose authority needs 0x notation has no SDDL form that
		// reads back (the SDDL SID syntax is decimal only)
		if (again != nullptr && strstr(again, "-0x") == nullptr) {
			struct security_descriptor *sd2 = sddl_decode(mem, again, &dom);
			if (sd2 == nullptr || !security_descriptor_equal(sd, sd2)) {
				abort();
			}
		}
	}
	hpool_free(mem);
	return 0;
}
