// The krb5 wrapper wrote a token's 64-bit length as an int, passed as
// bounded because the length had been compared with 0: a token of 4 GiB + 5
// bytes gave a 20-byte wrapper, reported as success.
#include <cstddef>
#include <cstdint>

struct blob {
	uint8_t *data;
	size_t length;
};
bool asn1_write(void *data, const void *p, int len);

bool wrap(void *data, const blob ticket)
{
	return ticket.length == 0 || asn1_write(data, ticket.data, int(ticket.length)); // expect (i)
}
