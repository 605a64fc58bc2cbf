// The NetBIOS session request: the encoded names' length, summed from
// name_len's int results, went into the 17-bit length field cut. The cut of
// the field itself is a mask (`(len >> 16) & 1`, a byte taken out by its own
// value); what the check lists is the size_t length returned as an int.
#include <cstddef>
#include <cstdint>

int name_len(const unsigned char *buf, size_t buf_len)
{
	if (buf_len < 1) {
		return -1;
	}
	if ((buf[0] & 0xC0) == 0xC0) {
		return buf_len < 2 ? -1 : 2;
	}
	size_t len = 1;
	const unsigned char *s = buf;
	while (*s != 0) {
		len += (size_t)*s + 1;
		if (len > buf_len) {
			return -1;
		}
		s += *s + 1;
	}
	return (int)len; // expect (i)
}

void session_header(uint8_t nb_hdr[4], int called_len, int calling_len)
{
	uint32_t len = uint32_t(called_len + calling_len);
	nb_hdr[0] = 0x81;
	nb_hdr[1] = uint8_t((len >> 16) & 1);
	nb_hdr[2] = uint8_t(len >> 8); // expect (i)
	nb_hdr[3] = uint8_t(len); // expect (i)
}
