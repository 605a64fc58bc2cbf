// The SMB1 session setups' password and response lengths went into their
// 16-bit words cut, while every byte followed.
#include <korvi/data_blob_type.h>

#include <cstddef>
#include <cstdint>

void vwv_put16(uint16_t *vwv, int i, uint16_t v);

void lanman_words(uint16_t *vwv, size_t pw_len)
{
	vwv_put16(vwv, 7, uint16_t(pw_len)); // expect (i)
}

void plain_words(uint16_t *vwv, bool unicode, size_t passlen)
{
	vwv_put16(vwv, 7, unicode ? 0 : uint16_t(passlen)); // expect (i)
	vwv_put16(vwv, 8, unicode ? uint16_t(passlen) : 0); // expect (i)
}

void nt1_words(uint16_t *vwv, DATA_BLOB lm_response, DATA_BLOB nt_response)
{
	vwv_put16(vwv, 7, uint16_t(lm_response.length)); // expect (i)
	vwv_put16(vwv, 8, uint16_t(nt_response.length)); // expect (i)
}
