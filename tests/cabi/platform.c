/* C99 use of the platform headers through the shared library. */
#include <string.h>

#include <korvi/cbuf.h>
#include <korvi/hpool.h>
#include <korvi/platform_access.h>
#include <korvi/platform_errno.h>
#include <korvi/platform_misc.h>
#include <korvi/platform_sid.h>
#include <korvi/platform_string.h>
#include <korvi/platform_time.h>
#include <korvi/platform_wildcard.h>

int cabi_platform(void);

/* Runs all the checks and returns how many failed, so one bad result does not hide the later ones. */
int cabi_platform(void)
{
	char s[16] = "MiXeD";
	const char *deny[] = {"ALL", NULL};
	const char *allow[] = {"10.0.0.0/8", NULL};
	HPOOL_CTX *ctx = hpool_init("cabi platform");
	cbuf *b = cbuf_new(ctx);
	char p[24];
	struct file_id id = {1, 2, 3}, back;
	struct dom_sid sid;
	uint8_t bin[16];
	fstring sid_text;
	int failed = 0;

	if (!strlower_m(s) || strcmp(s, "mixed") != 0)
		failed++;
	if (conv_str_size("1K") != 1024)
		failed++;
	if (ms_fnmatch("*.txt", "a.txt", false, false) != 0)
		failed++;
	if (!allow_access(deny, allow, "", "10.1.2.3") || allow_access(deny, allow, "", "11.1.2.3"))
		failed++;
	if (b == NULL || cbuf_printf(b, "%d", 42) != 2 || strcmp(cbuf_gets(b, 0), "42") != 0)
		failed++;
	put_long_date(p, 0);
	if (interpret_long_date(p).tv_sec != 0)
		failed++;
	/* Three 64-bit fields fill the 24 bytes of p, which is reused here because the date is no
	   longer needed. */
	push_file_id_24(p, &id);
	pull_file_id_24(p, &back);
	if (!file_id_equal(&id, &back))
		failed++;
	if (map_errno_from_nt_status(NT_STATUS_IO_TIMEOUT) == 0)
		failed++;
	/* A SID with two sub-authorities takes 8 + 2 * 4 = 16 bytes, so bin fits exactly and a buffer
	   one byte shorter must be refused. */
	if (!dom_sid_parse("S-1-5-32-544", &sid) || !sid_linearize(bin, sizeof(bin), &sid) ||
	    sid_linearize(bin, sizeof(bin) - 1, &sid) || !non_mappable_sid(&sid) ||
	    strcmp(sid_to_fstring(sid_text, &sid), "S-1-5-32-544") != 0)
		failed++;
	hpool_free(ctx);
	return failed;
}
