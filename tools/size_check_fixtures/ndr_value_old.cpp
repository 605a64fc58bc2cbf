// A computed value() pushed into its field: a text's length cut to 16 bits
// where no other member names it as a size.
#include <cstddef>
#include <cstdint>
#include <cstring>

struct ndr_push;
int ndr_push_uint16(struct ndr_push *ndr, int flags, uint16_t v);
size_t strlen_m_term_null(const char *s);

int push_secondary(struct ndr_push *ndr, const char *secondary_address)
{
	return ndr_push_uint16(ndr, 1, (uint16_t)(strlen_m_term_null(secondary_address))); // expect (i)
}
