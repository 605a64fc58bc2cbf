/*
 * smb_copy: copies a file from an SMB server to standard output, or lists
 * a directory on it, through the client library's context API.
 *
 *   smb_copy smb://server/share/path/file > file
 *   smb_copy -l smb://server/share/path/
 *
 * The user name and password come from the URL (smb://user:pass@server/...)
 * or from the environment variables SMB_USER, SMB_PASSWORD and
 * SMB_WORKGROUP, which the library asks for through the authentication
 * callback below.
 *
 * Build it against an installed korvi:
 *   cc -std=c99 -o smb_copy smb_copy.c $(pkg-config --cflags --libs korvi)
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <korvi/smbc.h>

/* Copies an environment variable into one of the callback's buffers,
 * leaving the buffer as it is when the variable is not set. */
static void from_env(const char *name, char *buf, int len)
{
	const char *value = getenv(name);
	if (value != NULL && len > 0) {
		strncpy(buf, value, (size_t)len - 1);
		buf[len - 1] = '\0';
	}
}

/* Called by the library when it needs credentials for server/share. */
static void get_auth(SMBCCTX *ctx, const char *server, const char *share, char *workgroup, int workgroup_len,
                     char *user, int user_len, char *password, int password_len)
{
	(void)ctx;
	(void)server;
	(void)share;
	from_env("SMB_WORKGROUP", workgroup, workgroup_len);
	from_env("SMB_USER", user, user_len);
	from_env("SMB_PASSWORD", password, password_len);
}

static int copy_file(SMBCCTX *ctx, const char *url)
{
	smbc_open_fn open_fn = smbc_getFunctionOpen(ctx);
	smbc_read_fn read_fn = smbc_getFunctionRead(ctx);
	smbc_close_fn close_fn = smbc_getFunctionClose(ctx);
	char buf[65536];
	ssize_t n;
	int status = 0;

	SMBCFILE *file = open_fn(ctx, url, O_RDONLY, 0);
	if (file == NULL) {
		fprintf(stderr, "smb_copy: cannot open %s: %s\n", url, strerror(errno));
		return 1;
	}
	while ((n = read_fn(ctx, file, buf, sizeof(buf))) > 0) {
		if (fwrite(buf, 1, (size_t)n, stdout) != (size_t)n) {
			fprintf(stderr, "smb_copy: cannot write: %s\n", strerror(errno));
			status = 1;
			break;
		}
	}
	if (n < 0) {
		fprintf(stderr, "smb_copy: cannot read %s: %s\n", url, strerror(errno));
		status = 1;
	}
	if (close_fn(ctx, file) < 0) {
		fprintf(stderr, "smb_copy: cannot close %s: %s\n", url, strerror(errno));
		status = 1;
	}
	return status;
}

static int list_directory(SMBCCTX *ctx, const char *url)
{
	smbc_opendir_fn opendir_fn = smbc_getFunctionOpendir(ctx);
	smbc_readdir_fn readdir_fn = smbc_getFunctionReaddir(ctx);
	smbc_closedir_fn closedir_fn = smbc_getFunctionClosedir(ctx);
	struct smbc_dir_entry *entry;

	SMBCFILE *dir = opendir_fn(ctx, url);
	if (dir == NULL) {
		fprintf(stderr, "smb_copy: cannot list %s: %s\n", url, strerror(errno));
		return 1;
	}
	while ((entry = readdir_fn(ctx, dir)) != NULL) {
		if (strcmp(entry->name, ".") == 0 || strcmp(entry->name, "..") == 0)
			continue;
		printf("%s%s\n", entry->name, entry->entry_type == SMBC_DIR ? "/" : "");
	}
	closedir_fn(ctx, dir);
	return 0;
}

int main(int argc, char **argv)
{
	int list = 0;
	const char *url;
	SMBCCTX *ctx;
	int status;

	if (argc == 3 && strcmp(argv[1], "-l") == 0) {
		list = 1;
		url = argv[2];
	} else if (argc == 2) {
		url = argv[1];
	} else {
		fprintf(stderr, "usage: smb_copy smb://server/share/file\n"
		                "       smb_copy -l smb://server/share/directory/\n");
		return 2;
	}

	ctx = smbc_new_context();
	if (ctx == NULL) {
		fprintf(stderr, "smb_copy: cannot create a context: %s\n", strerror(errno));
		return 1;
	}
	smbc_setFunctionAuthDataWithContext(ctx, get_auth);
	if (smbc_init_context(ctx) == NULL) {
		fprintf(stderr, "smb_copy: cannot initialise the context: %s\n", strerror(errno));
		smbc_free_context(ctx, 0);
		return 1;
	}

	status = list ? list_directory(ctx, url) : copy_file(ctx, url);

	/* 1: close whatever is still open and drop the connections. */
	smbc_free_context(ctx, 1);
	return status;
}
