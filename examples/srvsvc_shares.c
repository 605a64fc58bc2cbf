/*
 * srvsvc_shares: lists the shares of an SMB server with the server
 * service's NetShareEnumAll call, made through its generated record call
 * over the srvsvc named pipe of the IPC$ share, resuming where the
 * server's last answer ended until it has sent every share.
 *
 *   srvsvc_shares [-p PORT] [-m MAX_PROTOCOL] [-b MAX_BUFFER] [-v] SERVER
 *
 * Prints one line per share: name, type, comment; with -v each share's
 * record after it, as the library prints records. The user name and
 * password come from SMB_USER and SMB_PASSWORD (none: an anonymous login).
 * -m sets "client max protocol" (default SMB3; NT1 reaches SMB1-only
 * servers), the way any program sets the protocol range in code; a value
 * the library does not know ends the program. -b asks the server for
 * answers of at most that many bytes (default: no limit), so that a long
 * list comes in several (some servers refuse a small limit outright).
 *
 * A SERVER given by name is looked up in the order "name resolve order"
 * gives, by default "lmhosts wins host bcast": a name that no other way
 * knows ends in a NetBIOS broadcast on the local networks. A program that
 * wants none sets the order as it sets the range here:
 * lp_set_cmdline("name resolve order", "host").
 *
 * cli_full_connection waits for a silent server the connection's time-out
 * (20 s) at each step; this program takes no bound of its own.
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

/* The record's print with its own routine: NDR_TYPED_PRINT_ROUTINES makes
 * the typed NDR_PRINT_STRUCT_STRING (ndr.h), so the generated print routine
 * is never cast to the generic routine type. */
NDR_TYPED_PRINT_ROUTINES(srvsvc_NetShareInfo1, struct srvsvc_NetShareInfo1);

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
	uint32_t max_buffer = 0xffffffff;
	int verbose = 0;
	int opt;
	while ((opt = getopt(argc, argv, "p:m:b:v")) != -1) {
		if (opt == 'p') {
			port = atoi(optarg);
		} else if (opt == 'm') {
			max_protocol = optarg;
		} else if (opt == 'b') {
			max_buffer = (uint32_t)strtoul(optarg, NULL, 10);
		} else if (opt == 'v') {
			verbose = 1;
		} else {
			fprintf(stderr, "usage: srvsvc_shares [-p PORT] [-m MAX_PROTOCOL] [-b MAX_BUFFER] [-v] SERVER\n");
			return 2;
		}
	}
	if (optind + 1 != argc) {
		fprintf(stderr, "usage: srvsvc_shares [-p PORT] [-m MAX_PROTOCOL] [-b MAX_BUFFER] [-v] SERVER\n");
		return 2;
	}
	const char *server = argv[optind];
	const char *user = getenv("SMB_USER");
	const char *password = getenv("SMB_PASSWORD");

	/* The defaults first (a file that does not exist still sets them),
	 * then the range in code, which holds over any file. */
	lp_load_client("/dev/null/none");
	if (!lp_set_cmdline("client min protocol", "NT1") || !lp_set_cmdline("client max protocol", max_protocol)) {
		fprintf(stderr, "srvsvc_shares: not a protocol: %s\n", max_protocol);
		return 2;
	}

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

	/* Everything the replies hold is allocated under mem: one free at the end. */
	HPOOL_CTX *mem = hpool_new(NULL);
	char unc[300];
	snprintf(unc, sizeof(unc), "\\\\%s", server);
	struct srvsvc_NetShareCtr1 ctr1;
	memset(&ctr1, 0, sizeof(ctr1));
	struct srvsvc_NetShareInfoCtr ctr;
	memset(&ctr, 0, sizeof(ctr));
	ctr.level = 1;
	ctr.ctr.ctr1 = &ctr1;
	uint32_t resume = 0;
	int rc = 0;
	for (;;) {
		struct srvsvc_NetShareEnumAll r;
		memset(&r, 0, sizeof(r));
		r.in.server_unc = unc;
		r.in.info_ctr = &ctr;
		r.in.max_buffer = max_buffer;
		r.in.resume_handle = &resume;
		/* The record call points every r.out member at what it allocated
		 * under mem and writes nothing the members pointed at before:
		 * the answer is read through r.out, the next resume handle too. */
		status = dcerpc_srvsvc_NetShareEnumAll_r(pipe->binding_handle, mem, &r);
		if (!NT_STATUS_IS_OK(status)) {
			fprintf(stderr, "srvsvc_shares: NetShareEnumAll: %s\n", nt_errstr(status));
			rc = 1;
			break;
		}
		if (!W_ERROR_IS_OK(r.out.result) && !W_ERROR_EQUAL(r.out.result, WERR_MORE_DATA)) {
			fprintf(stderr, "srvsvc_shares: NetShareEnumAll: %s\n", win_errstr(r.out.result));
			rc = 1;
			break;
		}
		const struct srvsvc_NetShareInfoCtr *got = r.out.info_ctr;
		if (got == NULL || got->level != 1 || got->ctr.ctr1 == NULL) {
			fprintf(stderr, "srvsvc_shares: the server answered at level %u\n",
			        got != NULL ? (unsigned)got->level : 0u);
			rc = 1;
			break;
		}
		for (uint32_t i = 0; i < got->ctr.ctr1->count; i++) {
			const struct srvsvc_NetShareInfo1 *s = &got->ctr.ctr1->array[i];
			printf("%-16s %-8s %s\n", s->name != NULL ? s->name : "", share_type(s->type),
			       s->comment != NULL ? s->comment : "");
			if (verbose) {
				char *text = NDR_PRINT_STRUCT_STRING(srvsvc_NetShareInfo1, mem, "share", s);
				fputs(text != NULL ? text : "    (no memory for the print)\n", stdout);
				hpool_free(text);
			}
		}
		if (W_ERROR_IS_OK(r.out.result))
			break;
		/* More to come from where this answer ended; a server that says
		 * so without moving on, or without saying where, would loop. */
		if (r.out.resume_handle == NULL || *r.out.resume_handle == resume || got->ctr.ctr1->count == 0) {
			fprintf(stderr, "srvsvc_shares: the server asks for more without moving on\n");
			rc = 1;
			break;
		}
		resume = *r.out.resume_handle;
	}
	hpool_free(mem);
	hpool_free(pipe);
	cli_shutdown(cli);
	return rc;
}
