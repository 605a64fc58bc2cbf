// NTLMSSP-style messages from a peer through the format-driven parser, with
// the formats the NTLMSSP mechanism uses.
#include <korvi/hpool.h>
#include <korvi/ntlm.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *mem = hpool_init("msrpc_parse_fuzz");
	if (mem == nullptr)
		return 0;
	DATA_BLOB in = {(uint8_t *)data, size};
	uint32_t type = 0, flags = 0, d1 = 0, d2 = 0;
	char *s1 = nullptr, *s2 = nullptr, *s3 = nullptr;
	DATA_BLOB b1 = {}, b2 = {}, b3 = {}, b4 = {};
	msrpc_parse(mem, &in, "CdBd", "NTLMSSP", &type, &b1, &flags);
	msrpc_parse(mem, &in, "CdUdbddB", "NTLMSSP", &type, &s1, &flags, &b2, 8u, &d1, &d2, &b3);
	msrpc_parse(mem, &in, "CdBBUUUBd", "NTLMSSP", &type, &b1, &b2, &s1, &s2, &s3, &b4, &flags);
	msrpc_parse(mem, &in, "CdBBAAABd", "NTLMSSP", &type, &b1, &b2, &s1, &s2, &s3, &b4, &flags);
	msrpc_parse(mem, &in, "dddd", &type, &flags, &d1, &d2);
	hpool_free(mem);
	return 0;
}
