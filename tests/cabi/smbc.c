/* C99 use of the client context: a C caller may put any int where an
 * enumeration goes, and an open share mode that is none is ignored. */
#include <korvi/smbc.h>

int cabi_smbc(void)
{
	SMBCCTX *c = smbc_new_context();
	int failed = 0;

	if (c == NULL)
		return 1;
	smbc_setOptionOpenShareMode(c, SMBC_SHAREMODE_DENY_WRITE);
	smbc_setOptionOpenShareMode(c, (smbc_share_mode)100);
	smbc_setOptionOpenShareMode(c, (smbc_share_mode)-1);
	smbc_setOptionOpenShareMode(c, (smbc_share_mode)8);
	if (smbc_getOptionOpenShareMode(c) != SMBC_SHAREMODE_DENY_WRITE)
		failed = 1;
	smbc_free_context(c, 1);
	return failed;
}
