/*
 * Allocates an array with one principal per SPN, plus one for a non-empty account name.
 */
#include <cstddef>
#include <cstdint>

#include "korvi/hpool.h"

typedef void *principal;
int create(HPOOL_CTX *ctx, const char *account, uint32_t num_spns, principal **out);

int create(HPOOL_CTX *ctx, const char *account, uint32_t num_spns, principal **out)
{
	bool with_account = account != nullptr && account[0] != '\0';
	*out = hpool_zero_array(ctx, principal, (size_t)num_spns + (with_account ? 1 : 0));
	return *out == nullptr ? -1 : 0;
}

int update(HPOOL_CTX *ctx, const char *account, int num_SPNs, principal **out)
{
	// A negative count would convert to a huge unsigned one: -1 becomes 4294967295.
	if (num_SPNs < 0)
		return -1;
	return create(ctx, account, (uint32_t)num_SPNs, out);
}
