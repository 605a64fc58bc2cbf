/* The configuration from C: a context, a setting, an accessor, a parse. */
#include <stdio.h>
#include <string.h>

#include <korvi/hpool.h>
#include <korvi/param.h>

int cabi_param(void)
{
	HPOOL_CTX *mem;
	struct loadparm_context *lp;
	int ok;

	if (num_parameters() != 469 || lpcfg_map_parameter("Netbios Name") < 0)
		return 1;
	mem = hpool_new(NULL);
	lp = loadparm_init(mem);
	ok = lp != NULL && lpcfg_do_global_parameter(lp, "workgroup", "cabi") &&
	     strcmp(lpcfg_workgroup(lp), "CABI") == 0 && !lpcfg_do_global_parameter(lp, "max xmit", "2G") &&
	     lpcfg_max_xmit(lp) == 16644;
	hpool_free(mem);
	return ok ? 0 : 1;
}
