/*
 * send_dialects: the status each of a set of asynchronous (_send) calls of
 * <korvi/cli_file.h> and <korvi/cli_list.h> ends with on one connection, one
 * "name STATUS" line each, for the check that keeps the headers' dialect
 * notes true.
 *
 *   send_dialects PORT MAX_PROTOCOL     (share SHARE holding f.txt, user tester)
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvi/cli_file.h>
#include <korvi/cli_list.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/libsmb.h>
#include <korvi/param_kx3.h>
#include <korvi/smb_create.h>
#include <korvi/status.h>

static NTSTATUS sink(const uint8_t *buf, size_t n, void *priv)
{
	(void)buf;
	(void)n;
	(void)priv;
	return NT_STATUS_OK;
}

static NTSTATUS run(struct kloop_context *ev, struct kloop_req *req, NTSTATUS (*recv)(struct kloop_req *))
{
	if (req == NULL)
		return NT_STATUS_NO_MEMORY;
	if (!kloop_req_poll(req, ev))
		return NT_STATUS_INTERNAL_ERROR;
	NTSTATUS st = recv(req);
	hpool_free(req);
	return st;
}

static NTSTATUS getatr_recv(struct kloop_req *r) { return cli_getatr_recv(r, NULL, NULL, NULL); }
static NTSTATUS list_recv(struct kloop_req *r)
{
	struct file_info *fi = NULL;
	size_t n = 0;
	return cli_list_recv(r, (HPOOL_CTX *)r, &fi, &n);
}
static NTSTATUS basic_recv(struct kloop_req *r)
{
	struct stat_ex sb;
	uint32_t attributes;
	return cli_qpathinfo_basic_recv(r, &sb, &attributes);
}
static NTSTATUS ntcreate_recv(struct kloop_req *r) { return cli_ntcreate_recv(r, NULL, NULL); }
static NTSTATUS smb2_create_recv(struct kloop_req *r) { return cli_smb2_create_fnum_recv(r, NULL, NULL); }
static NTSTATUS pull_recv(struct kloop_req *r) { return cli_pull_recv(r, NULL); }
static NTSTATUS read_andx_recv(struct kloop_req *r)
{
	uint32_t n;
	uint8_t *b;
	return cli_read_andx_recv(r, &n, &b);
}
static NTSTATUS smb2_read_recv(struct kloop_req *r)
{
	uint32_t n;
	uint8_t *b;
	return cli_smb2_read_recv(r, &n, &b);
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: send_dialects PORT MAX_PROTOCOL\n");
		return 2;
	}
	lp_load_client("/dev/null/none");
	if (!lp_set_cmdline("client min protocol", "NT1") || !lp_set_cmdline("client max protocol", argv[2])) {
		fprintf(stderr, "send_dialects: not a protocol: %s\n", argv[2]);
		return 2;
	}
	struct cli_state *cli = NULL;
	NTSTATUS st = cli_full_connection(&cli, "DIALECTS", "127.0.0.1", NULL, atoi(argv[1]), "SHARE", "?????",
	                                  "tester", "", "secret123", 0, SMB_SIGNING_DEFAULT);
	if (!NT_STATUS_IS_OK(st)) {
		fprintf(stderr, "send_dialects: connect: %s\n", nt_errstr(st));
		return 1;
	}
	uint16_t fnum = 0;
	st = cli_ntcreate(cli, "f.txt", 0, FILE_GENERIC_READ, 0, FILE_SHARE_ALL, FILE_OPEN, 0, 0, &fnum, NULL);
	if (!NT_STATUS_IS_OK(st)) {
		fprintf(stderr, "send_dialects: open: %s\n", nt_errstr(st));
		return 1;
	}
	HPOOL_CTX *mem = hpool_new(NULL);
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	printf("cli_getatr_send %s\n", nt_errstr(run(ev, cli_getatr_send(mem, ev, cli, "f.txt"), getatr_recv)));
	printf("cli_list_send %s\n",
	       nt_errstr(run(ev, cli_list_send(mem, ev, cli, "\\*", 0x16, 0x104), list_recv)));
	printf("cli_qpathinfo_basic_send %s\n",
	       nt_errstr(run(ev, cli_qpathinfo_basic_send(mem, ev, cli, "f.txt"), basic_recv)));
	printf("cli_read_andx_send %s\n",
	       nt_errstr(run(ev, cli_read_andx_send(mem, ev, cli, fnum, 0, 4), read_andx_recv)));
	printf("cli_smb2_read_send %s\n",
	       nt_errstr(run(ev, cli_smb2_read_send(mem, ev, cli, fnum, 0, 4), smb2_read_recv)));
	printf("cli_pull_send %s\n",
	       nt_errstr(run(ev, cli_pull_send(mem, ev, cli, fnum, 0, 4, 0, sink, NULL), pull_recv)));
	printf("cli_ntcreate_send %s\n",
	       nt_errstr(run(ev, cli_ntcreate_send(mem, ev, cli, "f.txt", 0, FILE_GENERIC_READ, 0, FILE_SHARE_ALL,
	                                           FILE_OPEN, 0, 0),
	                     ntcreate_recv)));
	printf("cli_smb2_create_fnum_send %s\n",
	       nt_errstr(run(ev, cli_smb2_create_fnum_send(mem, ev, cli, "f.txt", 0, FILE_GENERIC_READ, 0,
	                                                   FILE_SHARE_ALL, FILE_OPEN, 0),
	                     smb2_create_recv)));
	printf("cli_symlink_send %s\n",
	       nt_errstr(run(ev, cli_symlink_send(mem, ev, cli, "l", "f.txt", 0), cli_symlink_recv)));
	printf("cli_rename_send %s\n",
	       nt_errstr(run(ev, cli_rename_send(mem, ev, cli, "nosuch.txt", "other.txt"), cli_rename_recv)));
	hpool_free(mem);
	cli_shutdown(cli);
	return 0;
}
