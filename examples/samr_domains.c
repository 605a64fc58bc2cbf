/*
 * samr_domains: lists the domains an SMB server's account manager (samr)
 * knows, and with -u the users of each. samr has no generated client
 * calls: each call is made through its interface table, ndr_table_samr,
 * with dcerpc_binding_handle_call and the call's opnum (NDR_SAMR_CONNECT5,
 * ...); the call record (struct samr_Connect5, ...) carries the in and out
 * members. The call points every out member anew at what it allocated
 * under the memory context it was given and writes nothing an out member
 * pointed at before, so the program sets only the in members and reads
 * the results, a resume handle among them, through the out members.
 *
 *   samr_domains [-p PORT] [-m MAX_PROTOCOL] [-u] SERVER
 *
 * Prints one domain name a line, and with -u one "DOMAIN\user" line per
 * user after them. The user name and password come from SMB_USER and
 * SMB_PASSWORD. -m sets "client max protocol" (default SMB3).
 *
 * A pipe can end while the SMB connection under it stays up: a call whose
 * read or write on the pipe failed (the server refused the pipe's
 * transceive, the reply broke off or did not check, the time-out passed)
 * drops the pipe's transport, and every later call on that pipe returns
 * NT_STATUS_CONNECTION_DISCONNECTED at once. rpccli_is_connected tells.
 * The example then frees the pipe (its handles go with it) and opens a new
 * one on the same connection; the next domain starts afresh there. A
 * failure the server reports as the call's own result, or as a fault,
 * leaves the pipe as it was.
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

/* The connection and the pipe on it, which a failed call may replace. */
struct samr_session {
	struct cli_state *cli;
	struct rpc_pipe_client *pipe;
	HPOOL_CTX *mem;
	char unc[300];
	unsigned pipes; /* pipes opened so far: a handle is of the pipe it was opened on */
};

/* One call through the table: the transport's status, else the call's. */
static NTSTATUS call(struct samr_session *ss, uint32_t opnum, void *r, const NTSTATUS *result)
{
	NTSTATUS status = dcerpc_binding_handle_call(ss->pipe->binding_handle, NULL, &ndr_table_samr, opnum, ss->mem, r);
	return NT_STATUS_IS_OK(status) ? *result : status;
}

/* After a failed call: when it ended the pipe, a new pipe in its place (the
 * old one's handles are gone with it). 0 when there is a pipe to go on with. */
static int renew_if_ended(struct samr_session *ss, const char *what, NTSTATUS status)
{
	if (rpccli_is_connected(ss->pipe))
		return 0;
	/* Every call on it fails at once from now on; the connection stays. */
	struct policy_handle none;
	memset(&none, 0, sizeof(none));
	struct samr_Close cl;
	memset(&cl, 0, sizeof(cl));
	cl.in.handle = &none;
	NTSTATUS later = call(ss, NDR_SAMR_CLOSE, &cl, &cl.out.result);
	fprintf(stderr, "samr_domains: %s: %s ended the pipe (a call on it now: %s); opening a new one\n", what,
	        nt_errstr(status), nt_errstr(later));
	hpool_free(ss->pipe);
	ss->pipe = NULL;
	ss->pipes++;
	NTSTATUS st = cli_rpc_pipe_open_noauth(ss->cli, &ndr_table_samr, &ss->pipe);
	if (!NT_STATUS_IS_OK(st)) {
		fprintf(stderr, "samr_domains: opening a new samr pipe: %s\n", nt_errstr(st));
		return -1;
	}
	return 0;
}

/* Connect5 with version information in; the server's comes back. NULL on
 * failure, said on stderr. */
static struct policy_handle *connect5(struct samr_session *ss)
{
	union samr_ConnectInfo info_in;
	memset(&info_in, 0, sizeof(info_in));
	info_in.info1.client_version = SAMR_CONNECT_AFTER_W2K;
	struct samr_Connect5 c5;
	memset(&c5, 0, sizeof(c5));
	c5.in.system_name = ss->unc;
	c5.in.access_mask = SAMR_ACCESS_ENUM_DOMAINS | SAMR_ACCESS_LOOKUP_DOMAIN;
	c5.in.level_in = 1;
	c5.in.info_in = &info_in;
	NTSTATUS status = call(ss, NDR_SAMR_CONNECT5, &c5, &c5.out.result);
	if (!NT_STATUS_IS_OK(status)) {
		fprintf(stderr, "samr_domains: Connect5: %s\n", nt_errstr(status));
		renew_if_ended(ss, "Connect5", status);
		return NULL;
	}
	/* Allocated under mem by the call, as every out member. */
	return c5.out.connect_handle;
}

/* Closes handle, opened on the pipe numbered pipe_no, unless that pipe has
 * ended (the handle went with it). */
static int close_handle(struct samr_session *ss, unsigned pipe_no, struct policy_handle *handle)
{
	if (ss->pipes != pipe_no || !rpccli_is_connected(ss->pipe))
		return 0;
	struct samr_Close cl;
	memset(&cl, 0, sizeof(cl));
	cl.in.handle = handle;
	NTSTATUS status = call(ss, NDR_SAMR_CLOSE, &cl, &cl.out.result);
	if (!NT_STATUS_IS_OK(status)) {
		fprintf(stderr, "samr_domains: Close: %s\n", nt_errstr(status));
		return renew_if_ended(ss, "Close", status) == 0 ? 1 : -1;
	}
	return 0;
}

/* Prints the domains and keeps their names in *names (under ss->mem). */
static int list_domains(struct samr_session *ss, const char ***names, uint32_t *count)
{
	unsigned pipe_no = ss->pipes;
	struct policy_handle *handle = connect5(ss);
	if (handle == NULL)
		return 1;

	int rc = 0;
	uint32_t resume = 0;
	for (;;) {
		struct samr_EnumDomains e;
		memset(&e, 0, sizeof(e));
		e.in.connect_handle = handle;
		e.in.buf_size = 0xffff;
		e.in.resume_handle = &resume;
		NTSTATUS status = call(ss, NDR_SAMR_ENUMDOMAINS, &e, &e.out.result);
		if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, STATUS_MORE_ENTRIES)) {
			fprintf(stderr, "samr_domains: EnumDomains: %s\n", nt_errstr(status));
			renew_if_ended(ss, "EnumDomains", status);
			rc = 1;
			break;
		}
		if (*e.out.sam != NULL) {
			for (uint32_t i = 0; i < (*e.out.sam)->count; i++) {
				const char *name = (*e.out.sam)->entries[i].name.string;
				printf("%s\n", name != NULL ? name : "");
				const char **more = hpool_realloc(ss->mem, *names, const char *, *count + 1);
				if (more == NULL) {
					fprintf(stderr, "samr_domains: out of memory\n");
					return 1;
				}
				*names = more;
				(*names)[(*count)++] = name;
			}
		}
		resume = *e.out.resume_handle;
		if (NT_STATUS_IS_OK(status))
			break;
	}
	if (close_handle(ss, pipe_no, handle) != 0)
		rc = 1;
	return rc;
}

/* Prints "domain\user" for the users of one domain: LookupDomain gives its
 * SID, OpenDomain a handle, EnumDomainUsers the names. A failure that ends
 * the pipe leaves a new one for the next domain. */
static int list_users(struct samr_session *ss, const char *domain)
{
	unsigned pipe_no = ss->pipes;
	struct policy_handle *connect_handle = connect5(ss);
	if (connect_handle == NULL)
		return 1;
	int rc = 1;
	const char *what = "LookupDomain";
	struct lsa_String name;
	memset(&name, 0, sizeof(name));
	name.string = domain;
	struct samr_LookupDomain ld;
	memset(&ld, 0, sizeof(ld));
	ld.in.connect_handle = connect_handle;
	ld.in.domain_name = &name;
	NTSTATUS status = call(ss, NDR_SAMR_LOOKUPDOMAIN, &ld, &ld.out.result);
	struct policy_handle *domain_handle = NULL;
	if (NT_STATUS_IS_OK(status)) {
		what = "OpenDomain";
		struct samr_OpenDomain od;
		memset(&od, 0, sizeof(od));
		od.in.connect_handle = connect_handle;
		od.in.access_mask = SAMR_DOMAIN_ACCESS_ENUM_ACCOUNTS;
		od.in.sid = *ld.out.sid;
		status = call(ss, NDR_SAMR_OPENDOMAIN, &od, &od.out.result);
		if (NT_STATUS_IS_OK(status))
			domain_handle = od.out.domain_handle;
	}
	uint32_t resume = 0;
	while (domain_handle != NULL) {
		what = "EnumDomainUsers";
		struct samr_EnumDomainUsers eu;
		memset(&eu, 0, sizeof(eu));
		eu.in.domain_handle = domain_handle;
		eu.in.acct_flags = 0;
		eu.in.max_size = 0xffff;
		eu.in.resume_handle = &resume;
		status = call(ss, NDR_SAMR_ENUMDOMAINUSERS, &eu, &eu.out.result);
		if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, STATUS_MORE_ENTRIES))
			break;
		if (*eu.out.sam != NULL) {
			for (uint32_t i = 0; i < (*eu.out.sam)->count; i++) {
				const char *user = (*eu.out.sam)->entries[i].name.string;
				printf("%s\\%s\n", domain, user != NULL ? user : "");
			}
		}
		resume = *eu.out.resume_handle;
		if (NT_STATUS_IS_OK(status)) {
			rc = 0;
			break;
		}
	}
	if (rc != 0) {
		fprintf(stderr, "samr_domains: the users of %s: %s: %s\n", domain, what, nt_errstr(status));
		renew_if_ended(ss, what, status);
	}
	if (domain_handle != NULL && close_handle(ss, pipe_no, domain_handle) != 0)
		rc = 1;
	if (close_handle(ss, pipe_no, connect_handle) != 0)
		rc = 1;
	return rc;
}

static int usage(void)
{
	fprintf(stderr, "usage: samr_domains [-p PORT] [-m MAX_PROTOCOL] [-u] SERVER\n");
	return 2;
}

int main(int argc, char **argv)
{
	int port = 445, users = 0;
	const char *max_protocol = "SMB3";
	int opt;
	while ((opt = getopt(argc, argv, "p:m:u")) != -1) {
		if (opt == 'p') {
			port = atoi(optarg);
		} else if (opt == 'm') {
			max_protocol = optarg;
		} else if (opt == 'u') {
			users = 1;
		} else {
			return usage();
		}
	}
	if (optind + 1 != argc)
		return usage();
	const char *server = argv[optind];
	const char *user = getenv("SMB_USER");
	const char *password = getenv("SMB_PASSWORD");

	/* The defaults (a file that does not exist still sets them), then the
	 * protocol range in code. */
	lp_load_client("/dev/null/none");
	if (!lp_set_cmdline("client min protocol", "NT1") || !lp_set_cmdline("client max protocol", max_protocol)) {
		fprintf(stderr, "samr_domains: not a protocol: %s\n", max_protocol);
		return 2;
	}

	struct samr_session ss;
	memset(&ss, 0, sizeof(ss));
	snprintf(ss.unc, sizeof(ss.unc), "\\\\%s", server);
	NTSTATUS status = cli_full_connection(&ss.cli, "DOMLIST", server, NULL, port, "IPC$", "IPC",
	                                      user != NULL ? user : "", "", password != NULL ? password : "", 0,
	                                      SMB_SIGNING_DEFAULT);
	if (!NT_STATUS_IS_OK(status)) {
		fprintf(stderr, "samr_domains: connecting to %s\\IPC$: %s\n", server, nt_errstr(status));
		return 1;
	}
	status = cli_rpc_pipe_open_noauth(ss.cli, &ndr_table_samr, &ss.pipe);
	if (!NT_STATUS_IS_OK(status)) {
		fprintf(stderr, "samr_domains: opening the samr pipe: %s\n", nt_errstr(status));
		cli_shutdown(ss.cli);
		return 1;
	}
	ss.mem = hpool_new(NULL);
	const char **names = NULL;
	uint32_t count = 0;
	int rc = ss.mem != NULL ? list_domains(&ss, &names, &count) : 1;
	for (uint32_t i = 0; users && ss.pipe != NULL && i < count; i++) {
		/* A domain whose pipe ended under it gets one more try on the new
		 * pipe (ksmbd fails the first call on the next pipe of a connection
		 * whose pipe it broke off, and that pipe ends too). */
		unsigned before = ss.pipes;
		int failed = list_users(&ss, names[i]);
		if (failed && ss.pipes != before && ss.pipe != NULL)
			failed = list_users(&ss, names[i]);
		if (failed)
			rc = 1;
	}
	hpool_free(ss.mem);
	hpool_free(ss.pipe);
	cli_shutdown(ss.cli);
	return rc;
}
