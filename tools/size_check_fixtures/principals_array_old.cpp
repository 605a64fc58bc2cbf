// The principal count was the SPN count plus one for the account, in 32
// bits: UINT32_MAX SPNs made a 0-element array that the loop then wrote
// past; the keytab update handed an int count of -1 on as that count.
#include <cstddef>
#include <cstdint>

#include "korvi/hpool.h"

typedef void *principal;
int create(HPOOL_CTX *ctx, const char *account, uint32_t num_spns, principal **out);

int create(HPOOL_CTX *ctx, const char *account, uint32_t num_spns, principal **out)
{
	uint32_t num_principals = num_spns;
	if (account != nullptr && account[0] != '\0') {
		num_principals++;
	}
	*out = hpool_zero_array(ctx, principal, num_principals); // expect (vi)
	return *out == nullptr ? -1 : 0;
}

int update(HPOOL_CTX *ctx, const char *account, int num_SPNs, principal **out)
{
	return create(ctx, account, (uint32_t)num_SPNs, out); // expect (v)
}
