// Each length checked against its word; a length that does not fit fails
// the setup before anything is sent.
#include <korvi/data_blob_type.h>

#include <cstddef>
#include <cstdint>

#include "os/narrow.h"

void vwv_put16(uint16_t *vwv, int i, uint16_t v);

bool lanman_words(uint16_t *vwv, size_t pw_len)
{
	uint16_t w = 0;
	if (!korvi::narrow_to(pw_len, &w))
		return false;
	vwv_put16(vwv, 7, w);
	return true;
}

bool plain_words(uint16_t *vwv, bool unicode, size_t passlen)
{
	uint16_t w = 0;
	if (!korvi::narrow_to(passlen, &w))
		return false;
	vwv_put16(vwv, 7, unicode ? 0 : w);
	vwv_put16(vwv, 8, unicode ? w : 0);
	return true;
}

bool nt1_words(uint16_t *vwv, DATA_BLOB lm_response, DATA_BLOB nt_response)
{
	if (lm_response.length > UINT16_MAX || nt_response.length > UINT16_MAX)
		return false;
	vwv_put16(vwv, 7, uint16_t(lm_response.length));
	vwv_put16(vwv, 8, uint16_t(nt_response.length));
	return true;
}
