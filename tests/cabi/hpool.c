/* The allocator through its C interface. */
#include <korvi/hpool.h>

#include <string.h>

struct cabi_thing {
	int value;
};

static int cabi_destructor_runs;

static int cabi_thing_destructor(void *ptr)
{
	struct cabi_thing *t = (struct cabi_thing *)ptr;
	cabi_destructor_runs += t->value;
	return 0;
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
	arr = hpool_zero_array(ctx, int, 8);
	arr = hpool_realloc_array(ctx, arr, int, 16);
	if (arr == NULL || hpool_get_size(arr) != 16 * sizeof(int) || arr[7] != 0) {
		return 4;
	}
	s = hpool_steal(t, s);
	if (hpool_parent(s) != t || hpool_total_blocks(ctx) != 4) {
		return 5;
	}
	if (hpool_free(ctx) != 0 || cabi_destructor_runs != 3) {
		return 6;
	}
	return 0;
}
