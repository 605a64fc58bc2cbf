/*
 * errors_probe: what a user sees for the failures of the README's error
 * table, for the error-table check.
 *
 *   errors_probe read URL            opens URL through smbc and reads it until a
 *                                    read returns 0; prints "ok" or strerror(errno)
 *                                    (PROBE_TIMEOUT_MS, when set, is the context's
 *                                    time-out)
 *   errors_probe range MIN MAX URL  as read, with the protocol range set in code
 *                                    (lp_set_cmdline) before the first context
 *   errors_probe connect HOST PORT MIN MAX
 *                                    cli_full_connection to IPC$ with that protocol
 *                                    range; prints nt_errstr of the status
 *
 * The user and password come from SMB_USER and SMB_PASSWORD; the smbc form
 * reads the protocol range from $HOME/.smb/smb.conf.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvi/libsmb.h>
#include <korvi/param_kx3.h>
#include <korvi/smbc.h>
#include <korvi/status.h>

static void get_auth(SMBCCTX *ctx, const char *srv, const char *shr, char *wg, int wglen, char *un, int unlen,
                     char *pw, int pwlen)
{
	(void)ctx;
	(void)srv;
	(void)shr;
	(void)wg;
	(void)wglen;
	const char *u = getenv("SMB_USER");
	const char *p = getenv("SMB_PASSWORD");
	if (u != NULL)
		snprintf(un, (size_t)unlen, "%s", u);
	if (p != NULL)
		snprintf(pw, (size_t)pwlen, "%s", p);
}

static int read_all(const char *url)
{
	SMBCCTX *ctx = smbc_new_context();
	if (ctx == NULL)
		return 1;
	smbc_setOptionDebugToStderr(ctx, 1);
	smbc_setFunctionAuthDataWithContext(ctx, get_auth);
	const char *timeout = getenv("PROBE_TIMEOUT_MS");
	if (timeout != NULL)
		smbc_setTimeout(ctx, atoi(timeout));
	if (smbc_init_context(ctx) == NULL) {
		printf("%s\n", strerror(errno));
		return 1;
	}
	int rc = 0;
	SMBCFILE *f = smbc_getFunctionOpen(ctx)(ctx, url, O_RDONLY, 0);
	if (f == NULL) {
		printf("%s\n", strerror(errno));
		rc = 1;
	} else {
		char buf[65536];
		ssize_t n;
		while ((n = smbc_getFunctionRead(ctx)(ctx, f, buf, sizeof(buf))) > 0) {
		}
		if (n < 0) {
			printf("%s\n", strerror(errno));
			rc = 1;
		} else {
			printf("ok\n");
		}
		smbc_getFunctionClose(ctx)(ctx, f);
	}
	smbc_free_context(ctx, 1);
	return rc;
}

static int connect_to(const char *host, int port, const char *min, const char *max)
{
	lp_load_client("/dev/null/none");
	if (!lp_set_cmdline("client min protocol", min) || !lp_set_cmdline("client max protocol", max)) {
		fprintf(stderr, "errors_probe: not a protocol range: %s %s\n", min, max);
		return 2;
	}
	const char *u = getenv("SMB_USER");
	const char *p = getenv("SMB_PASSWORD");
	struct cli_state *cli = NULL;
	NTSTATUS st = cli_full_connection(&cli, "PROBE", host, NULL, port, "IPC$", "IPC", u != NULL ? u : "", "",
	                                  p != NULL ? p : "", 0, SMB_SIGNING_DEFAULT);
	printf("%s\n", nt_errstr(st));
	if (NT_STATUS_IS_OK(st))
		cli_shutdown(cli);
	return NT_STATUS_IS_OK(st) ? 0 : 1;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "read") == 0)
		return read_all(argv[2]);
	if (argc == 5 && strcmp(argv[1], "range") == 0) {
		/* The two lines smbc.h and the README give. */
		if (!lp_set_cmdline("client min protocol", argv[2]) || !lp_set_cmdline("client max protocol", argv[3])) {
			fprintf(stderr, "errors_probe: not a protocol range: %s %s\n", argv[2], argv[3]);
			return 2;
		}
		return read_all(argv[4]);
	}
	if (argc == 6 && strcmp(argv[1], "connect") == 0)
		return connect_to(argv[2], atoi(argv[3]), argv[4], argv[5]);
	fprintf(stderr, "usage: errors_probe read URL | errors_probe range MIN MAX URL | errors_probe connect HOST PORT MIN MAX\n");
	return 2;
}
