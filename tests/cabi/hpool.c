/* The allocator through its C interface. */
#include <korvi/hpool.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct cabi_thing {
	int value;
};

/* Sums the values of the destroyed things instead of counting calls, so a total of 3 shows one run
   that could still read the struct. */
static int cabi_destructor_runs;

static int cabi_thing_destructor(void *ptr)
{
	struct cabi_thing *t = (struct cabi_thing *)ptr;
	cabi_destructor_runs += t->value;
	return 0;
}

/* Counts the exported functions' unsigned parameter cannot hold, and
 * sizes whose product overflows: each form fails and changes nothing. */
static int cabi_hpool_counts_that_do_not_fit(void)
{
	/* Each group of checks sets its own bit in failed, so one run reports all the forms that went
	   wrong. keep is the block that the refused reallocations must leave at 8 bytes. */
	void *ctx = hpool_new(NULL);
	char *keep;
	int failed = 0;
	if (ctx == NULL) {
		return 1;
	}
	keep = hpool_array(ctx, char, 8);
	if (keep == NULL) {
		return 2;
	}
#if SIZE_MAX > 0xFFFFFFFFu
	{
		/* Cut to 32 bits this count would be 16, a size that is easily allocated, so a NULL result
		   shows that the upper half was looked at. */
		const size_t wide = ((size_t)1 << 32) + 16;
		if (hpool_array(ctx, char, wide) != NULL || hpool_zero_array(ctx, char, wide) != NULL ||
		    hpool_array_size(ctx, 1, wide) != NULL) {
			failed |= 4;
		}
		if (hpool_realloc_array(ctx, keep, char, wide) != NULL ||
		    hpool_realloc(ctx, keep, char, wide) != NULL || hpool_get_size(keep) != 8) {
			failed |= 8;
		}
		if (hpool_pooled_object(ctx, struct cabi_thing, wide, 64) != NULL) {
			failed |= 16;
		}
	}
#endif
	/* A negative count is a huge one. */
	if (hpool_array(ctx, char, -1) != NULL || hpool_zero_array(ctx, int, -2) != NULL ||
	    hpool_realloc_array(ctx, keep, char, -1) != NULL) {
		failed |= 32;
	}
	/* Products that overflow, or pass the largest array. */
	if (hpool_array_size(ctx, SIZE_MAX / 2 + 1, 2) != NULL || hpool_array(ctx, uint64_t, SIZE_MAX / 4) != NULL ||
	    hpool_zero_array(ctx, uint32_t, 0x40000000u) != NULL ||
	    hpool_realloc_array(ctx, keep, uint64_t, 0x20000001u) != NULL || hpool_get_size(keep) != 8) {
		/* With a 64-bit size_t, SIZE_MAX / 2 + 1 times 2 wraps to 0. 0x20000001 times 8 is
		   0x100000008, which 32 bits would cut to 8, the size keep already has. */
		failed |= 64;
	}
	/* The two blocks are ctx and keep; a third would be left over from a call that reported
	   failure. */
	if (hpool_total_blocks(ctx) != 2) {
		failed |= 128;
	}
	hpool_free(ctx);
	if (failed != 0) {
		fprintf(stderr, "hpool counts that do not fit: checks 0x%x failed\n", (unsigned)failed);
	}
	return failed;
}

int cabi_hpool(void)
{
	void *ctx = hpool_new(NULL);
	struct cabi_thing *t = hpool_new(ctx, struct cabi_thing);
	char *s;
	int *arr;
	if (ctx == NULL || t == NULL) {
		return 1;
	}
	t->value = 3;
	hpool_set_destructor(t, cabi_thing_destructor);
	if (hpool_get_type_abort(t, struct cabi_thing) != t) {
		return 2;
	}
	s = hpool_asprintf(ctx, "%s-%d", "x", 1);
	s = hpool_strdup_append(s, "!");
	if (s == NULL || strcmp(s, "x-1!") != 0) {
		return 3;
	}
	/* arr[7] is the last of the eight zeroed elements, so it must still be 0 after the array grows
	   to 16. */
	arr = hpool_zero_array(ctx, int, 8);
	arr = hpool_realloc_array(ctx, arr, int, 16);
	if (arr == NULL || hpool_get_size(arr) != 16 * sizeof(int) || arr[7] != 0) {
		return 4;
	}
	/* Stealing changes the parent of s but not the total, which takes in nested blocks: ctx, t, s
	   and arr make 4. */
	s = hpool_steal(t, s);
	if (hpool_parent(s) != t || hpool_total_blocks(ctx) != 4) {
		return 5;
	}
	/* Freeing ctx also frees its child t, whose destructor adds the value 3. */
	if (hpool_free(ctx) != 0 || cabi_destructor_runs != 3) {
		return 6;
	}
	return cabi_hpool_counts_that_do_not_fit() == 0 ? 0 : 7;
}
