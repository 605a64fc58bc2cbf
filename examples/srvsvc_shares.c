/*
 * srvsvc_shares: lists the shares of an SMB server with the server
 * service's NetShareEnumAll call, made through its generated client call
 * over the srvsvc named pipe of the IPC$ share.
 *
 *   srvsvc_shares [-p PORT] [-m MAX_PROTOCOL] SERVER
 *
 * Prints one line per share: name, type, comment. The user name and
 * password come from SMB_USER and SMB_PASSWORD (none: an anonymous login).
 * -m sets "client max protocol" (default SMB3; NT1 reaches SMB1-only
 * servers), the way any program sets the protocol range in code.
 *
 * Build it against an installed korvi:
 *   cc -std=c99 -o srvsvc_shares srvsvc_shares.c $(pkg-config --cflags --libs korvi)
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <korvi/gen/ndr_srvsvc.h>
#include <korvi/hpool.h>
#include <korvi/libsmb.h>
#include <korvi/param_kx3.h>
#include <korvi/rpc_client.h>
#include <korvi/rpc_np.h>
#include <korvi/status.h>

/* The low bits give the kind; the two high bits mark temporary and hidden
 * shares. */
static const char *share_type(uint32_t type)
{
	switch (type & 0x0fffffffu) {
	case STYPE_DISKTREE:
		return "disk";
	case STYPE_PRINTQ:
		return "printer";
	case STYPE_DEVICE:
		return "device";
	case STYPE_IPC:
		return "ipc";
	}
	return "other";
}

int main(int argc, char **argv)
{
	int port = 445;
	const char *max_protocol = "SMB3";
	int opt;
	while ((opt = getopt(argc, argv, "p:m:")) != -1) {
		if (opt == 'p') {
			port = atoi(optarg);
		} else if (opt == 'm') {
			max_protocol = optarg;
		} else {
			fprintf(stderr, "usage: srvsvc_shares [-p PORT] [-m MAX_PROTOCOL] SERVER\n");
			return 2;
		}
	}
	if (optind + 1 != argc) {
		fprintf(stderr, "usage: srvsvc_shares [-p PORT] [-m MAX_PROTOCOL] SERVER\n");
		return 2;
	}
	const char *server = argv[optind];
	const char *user = getenv("SMB_USER");
	const char *password = getenv("SMB_PASSWORD");

	/* The defaults first (a file that does not exist still sets them),
	 * then the range in code, which holds over any file. */
	lp_load_client("/dev/null/none");
	lp_set_cmdline("client min protocol", "NT1");
	lp_set_cmdline("client max protocol", max_protocol);

	struct cli_state *cli = NULL;
	NTSTATUS status = cli_full_connection(&cli, "SHARELIST", server, NULL, port, "IPC$", "IPC",
	                                      user != NULL ? user : "", "", password != NULL ? password : "", 0,
	                                      SMB_SIGNING_DEFAULT);
	if (!NT_STATUS_IS_OK(status)) {
		fprintf(stderr, "srvsvc_shares: connecting to %s\\IPC$: %s\n", server, nt_errstr(status));
		return 1;
	}

	/* The pipe belongs to the connection; freeing it closes it. */
	struct rpc_pipe_client *pipe = NULL;
	status = cli_rpc_pipe_open_noauth(cli, &ndr_table_srvsvc, &pipe);
	if (!NT_STATUS_IS_OK(status)) {
		fprintf(stderr, "srvsvc_shares: opening the srvsvc pipe: %s\n", nt_errstr(status));
		cli_shutdown(cli);
		return 1;
	}

	/* Everything the reply holds is allocated under mem: one free at the end. */
	HPOOL_CTX *mem = hpool_new(NULL);
	struct srvsvc_NetShareCtr1 ctr1;
	memset(&ctr1, 0, sizeof(ctr1));
	struct srvsvc_NetShareInfoCtr ctr;
	memset(&ctr, 0, sizeof(ctr));
	ctr.level = 1;
	ctr.ctr.ctr1 = &ctr1;
	uint32_t total = 0;
	uint32_t resume = 0;
	WERROR result;
	char unc[300];
	snprintf(unc, sizeof(unc), "\\\\%s", server);
	status = dcerpc_srvsvc_NetShareEnumAll(pipe->binding_handle, mem, unc, &ctr, 0xffffffff, &total, &resume,
	                                       &result);
	int rc = 0;
	if (!NT_STATUS_IS_OK(status)) {
		fprintf(stderr, "srvsvc_shares: NetShareEnumAll: %s\n", nt_errstr(status));
		rc = 1;
	} else if (!W_ERROR_IS_OK(result)) {
		fprintf(stderr, "srvsvc_shares: NetShareEnumAll: %s\n", win_errstr(result));
		rc = 1;
	} else if (ctr.level != 1 || ctr.ctr.ctr1 == NULL) {
		fprintf(stderr, "srvsvc_shares: the server answered at level %u\n", (unsigned)ctr.level);
		rc = 1;
	} else {
		for (uint32_t i = 0; i < ctr.ctr.ctr1->count; i++) {
			const struct srvsvc_NetShareInfo1 *s = &ctr.ctr.ctr1->array[i];
			printf("%-16s %-8s %s\n", s->name != NULL ? s->name : "", share_type(s->type),
			       s->comment != NULL ? s->comment : "");
		}
	}
	hpool_free(mem);
	hpool_free(pipe);
	cli_shutdown(cli);
	return rc;
}
