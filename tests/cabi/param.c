/* The configuration from C: a context, a setting, an accessor, a parse. */
#include <stdio.h>
#include <string.h>

#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/param_smbcli.h>

int cabi_param(void)
{
	HPOOL_CTX *mem;
	struct loadparm_context *lp;
	struct smbcli_options o;
	struct smbcli_session_options so;
	int ok;

	/* The name is given in mixed case, so the lookup must ignore case; a negative index means that
	   the parameter is unknown. */
	if (num_parameters() != 469 || lpcfg_map_parameter("Netbios Name") < 0)
		return 1;
	mem = hpool_new(NULL);
	lp = loadparm_init(mem);
	/* The workgroup is stored in upper case. "2G" is 2147483648, one more than a 32-bit int can
	   hold; it must be refused and the old value kept. */
	ok = lp != NULL && lpcfg_do_global_parameter(lp, "workgroup", "cabi") &&
	     strcmp(lpcfg_workgroup(lp), "CABI") == 0 && !lpcfg_do_global_parameter(lp, "max xmit", "2G") &&
	     lpcfg_max_xmit(lp) == 16644;
	if (ok) {
		/* Starting from zero shows that the nonzero values checked below were filled in by the two
		   calls. */
		memset(&o, 0, sizeof(o));
		memset(&so, 0, sizeof(so));
		lpcfg_smbcli_options(lp, &o);
		lpcfg_smbcli_session_options(lp, &so);
		ok = o.use_oplocks && o.max_xmit == 16644 && o.request_timeout == 60 && o.max_protocol == -1 &&
		     so.ntlmv2_auth;
	}
	hpool_free(mem);
	return ok ? 0 : 1;
}
