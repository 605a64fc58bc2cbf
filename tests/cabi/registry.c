/* The registry interface from C: value coding, hive names, containers and a
 * back-end record of plain function pointers. */
#include <string.h>

#include <korvi/registry.h>

/* Reports zero subkeys and leaves the container untouched; fetch_reg_keys must pass that 0 on as
   its result. */
static int fetch_none(const char *key, struct regsubkey_ctr *ctr)
{
	(void)key;
	(void)ctr;
	return 0;
}

int cabi_registry(void)
{
	HPOOL_CTX *mem = hpool_new(NULL);
	DATA_BLOB b;
	struct regval_ctr *values = NULL;
	struct registry_ops ops;
	struct registry_key_handle handle;
	struct regsubkey_ctr *subkeys = NULL;
	int ok = 1;

	if (mem == NULL) {
		return 1;
	}
	ok = ok && strcmp(str_regtype(REG_DWORD), "REG_DWORD") == 0;
	ok = ok && hive_info("HKEY_LOCAL_MACHINE\\SOFTWARE") == &HIVE_INFO_HKLM;
	/* Three characters and the terminator, at two bytes each in UTF-16, make 8 bytes. */
	ok = ok && push_reg_sz(mem, &b, "abc") && b.length == 8;
	ok = ok && W_ERROR_IS_OK(regval_ctr_init(mem, &values)) && regval_ctr_addvalue_sz(values, "n", "v") == 1;
	/* Every operation not set afterwards stays NULL. fetch_subkeys is the only one supplied, so
	   fetch_reg_values further down finds no callback and must return -1. */
	memset(&ops, 0, sizeof(ops));
	ops.fetch_subkeys = fetch_none;
	memset(&handle, 0, sizeof(handle));
	handle.name = (char *)"HKLM";
	handle.ops = &ops;
	/* The container has to be initialised before the fetch, which receives it as the place for its
	   results. */
	ok = ok && W_ERROR_IS_OK(regsubkey_ctr_init(mem, &subkeys)) && fetch_reg_keys(&handle, subkeys) == 0;
	ok = ok && fetch_reg_values(&handle, values) == -1 && (KEY_READ & KEY_QUERY_VALUE) != 0;
	hpool_free(mem);
	return ok ? 0 : 1;
}
