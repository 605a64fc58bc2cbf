/*
 * samr_domains: lists the domains an SMB server's account manager (samr)
 * knows. samr has no generated client calls: each call is made through
 * its interface table, ndr_table_samr, with dcerpc_binding_handle_call and
 * the call's opnum (NDR_SAMR_CONNECT5, ...); the call record
 * (struct samr_Connect5, ...) carries the in and out members.
 *
 *   samr_domains [-p PORT] [-m MAX_PROTOCOL] SERVER
 *
 * Prints one domain name a line. The user name and password come from
 * SMB_USER and SMB_PASSWORD. -m sets "client max protocol" (default SMB3).
 *
 * Build it against an installed korvi:
 *   cc -std=c99 -o samr_domains samr_domains.c $(pkg-config --cflags --libs korvi)
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <korvi/dcerpc_binding_handle.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/hpool.h>
#include <korvi/libsmb.h>
#include <korvi/param_kx3.h>
#include <korvi/rpc_client.h>
#include <korvi/rpc_np.h>
#include <korvi/status.h>

/* One call through the table: the transport's status, else the call's. */
static NTSTATUS call(struct rpc_pipe_client *pipe, HPOOL_CTX *mem, uint32_t opnum, void *r, const NTSTATUS *result)
{
	NTSTATUS status = dcerpc_binding_handle_call(pipe->binding_handle, NULL, &ndr_table_samr, opnum, mem, r);
	return NT_STATUS_IS_OK(status) ? *result : status;
}

static int list_domains(struct rpc_pipe_client *pipe, HPOOL_CTX *mem, const char *server)
{
	char unc[300];
	snprintf(unc, sizeof(unc), "\\\\%s", server);

	/* Connect5 with version information in; the server's comes back. */
	union samr_ConnectInfo info_in, info_out;
	memset(&info_in, 0, sizeof(info_in));
	memset(&info_out, 0, sizeof(info_out));
	info_in.info1.client_version = SAMR_CONNECT_AFTER_W2K;
	uint32_t level_out = 0;
	struct policy_handle connect_handle;
	memset(&connect_handle, 0, sizeof(connect_handle));
	struct samr_Connect5 c5;
	memset(&c5, 0, sizeof(c5));
	c5.in.system_name = unc;
	c5.in.access_mask = SAMR_ACCESS_ENUM_DOMAINS | SAMR_ACCESS_LOOKUP_DOMAIN;
	c5.in.level_in = 1;
	c5.in.info_in = &info_in;
	c5.out.level_out = &level_out;
	c5.out.info_out = &info_out;
	c5.out.connect_handle = &connect_handle;
	NTSTATUS status = call(pipe, mem, NDR_SAMR_CONNECT5, &c5, &c5.out.result);
	if (!NT_STATUS_IS_OK(status)) {
		fprintf(stderr, "samr_domains: Connect5: %s\n", nt_errstr(status));
		return 1;
	}
	/* The pipe allocates the out members anew under mem: the handle is
	 * read from c5.out, not from connect_handle. */
	struct policy_handle *handle = c5.out.connect_handle;

	int rc = 0;
	uint32_t resume = 0;
	for (;;) {
		struct samr_SamArray *sam = NULL;
		uint32_t count = 0;
		struct samr_EnumDomains e;
		memset(&e, 0, sizeof(e));
		e.in.connect_handle = handle;
		e.in.buf_size = 0xffff;
		e.in.resume_handle = &resume;
		e.out.sam = &sam;
		e.out.num_entries = &count;
		e.out.resume_handle = &resume;
		status = call(pipe, mem, NDR_SAMR_ENUMDOMAINS, &e, &e.out.result);
		if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, STATUS_MORE_ENTRIES)) {
			fprintf(stderr, "samr_domains: EnumDomains: %s\n", nt_errstr(status));
			rc = 1;
			break;
		}
		if (*e.out.sam != NULL) {
			for (uint32_t i = 0; i < (*e.out.sam)->count; i++) {
				const char *name = (*e.out.sam)->entries[i].name.string;
				printf("%s\n", name != NULL ? name : "");
			}
		}
		resume = *e.out.resume_handle;
		if (NT_STATUS_IS_OK(status)) {
			break;
		}
	}

	struct samr_Close cl;
	memset(&cl, 0, sizeof(cl));
	cl.in.handle = handle;
	cl.out.handle = handle;
	status = call(pipe, mem, NDR_SAMR_CLOSE, &cl, &cl.out.result);
	if (!NT_STATUS_IS_OK(status)) {
		fprintf(stderr, "samr_domains: Close: %s\n", nt_errstr(status));
		rc = 1;
	}
	return rc;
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
			fprintf(stderr, "usage: samr_domains [-p PORT] [-m MAX_PROTOCOL] SERVER\n");
			return 2;
		}
	}
	if (optind + 1 != argc) {
		fprintf(stderr, "usage: samr_domains [-p PORT] [-m MAX_PROTOCOL] SERVER\n");
		return 2;
	}
	const char *server = argv[optind];
	const char *user = getenv("SMB_USER");
	const char *password = getenv("SMB_PASSWORD");

	/* The defaults (a file that does not exist still sets them), then the
	 * protocol range in code. */
	lp_load_client("/dev/null/none");
	lp_set_cmdline("client min protocol", "NT1");
	lp_set_cmdline("client max protocol", max_protocol);

	struct cli_state *cli = NULL;
	NTSTATUS status = cli_full_connection(&cli, "DOMLIST", server, NULL, port, "IPC$", "IPC",
	                                      user != NULL ? user : "", "", password != NULL ? password : "", 0,
	                                      SMB_SIGNING_DEFAULT);
	if (!NT_STATUS_IS_OK(status)) {
		fprintf(stderr, "samr_domains: connecting to %s\\IPC$: %s\n", server, nt_errstr(status));
		return 1;
	}
	struct rpc_pipe_client *pipe = NULL;
	status = cli_rpc_pipe_open_noauth(cli, &ndr_table_samr, &pipe);
	if (!NT_STATUS_IS_OK(status)) {
		fprintf(stderr, "samr_domains: opening the samr pipe: %s\n", nt_errstr(status));
		cli_shutdown(cli);
		return 1;
	}
	HPOOL_CTX *mem = hpool_new(NULL);
	int rc = list_domains(pipe, mem, server);
	hpool_free(mem);
	hpool_free(pipe);
	cli_shutdown(cli);
	return rc;
}
