/*
 * smb_copy: copies a file from an SMB server to standard output, copies a
 * local file to the server, or lists a directory on it, through the client
 * library's context API.
 *
 *   smb_copy [-d LEVEL] smb://server/share/path/file > file
 *   smb_copy [-d LEVEL] -p LOCAL smb://server/share/path/file
 *   smb_copy [-d LEVEL] -l smb://server/share/path/
 *   smb_copy [-d LEVEL] -r smb://server/share/path/
 *
 * -r lists the whole tree below the directory, one path a line, each
 * directory after what it holds (the order a removal takes). It shows the
 * two rules of a walk: an entry from readdir lasts only until the next
 * readdir on any handle of the context, so the name is copied before the
 * walk descends; and a name goes into a URL %-encoded (smbc_urlencode),
 * or "a b%41c" and "q?x" name another file or none.
 *
 * The user name and password come from the URL (smb://user:pass@server/...)
 * or from the environment variables SMB_USER, SMB_PASSWORD and
 * SMB_WORKGROUP, which the library asks for through the authentication
 * callback below. The library reads its settings (the protocol range above
 * all: "client max protocol = SMB3") from ~/.smb/smb.conf.
 *
 * A server named by a name rather than an address is looked up in the
 * order "name resolve order" gives, by default "lmhosts wins host bcast":
 * a name no other way knows ends in a NetBIOS broadcast on the local
 * networks. "name resolve order = host" in ~/.smb/smb.conf keeps to DNS
 * and /etc/hosts.
 *
 * The library's own messages go to standard error, so that standard output
 * holds nothing but the file; -d LEVEL (0 to 10) makes them more talkative.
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
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <korvi/debug.h>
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

static int fail(const char *what, const char *name)
{
	fprintf(stderr, "smb_copy: %s %s: %s\n", what, name, strerror(errno));
	return 1;
}

/* Server to standard output. The file is read to the size the server gives
 * for it, never past its end: a client need not ask for more, and some
 * servers answer a read at the end badly. */
static int get_file(SMBCCTX *ctx, const char *url)
{
	static char buf[65536];
	struct stat st;
	off_t left;
	int status = 0;

	SMBCFILE *file = smbc_getFunctionOpen(ctx)(ctx, url, O_RDONLY, 0);
	if (file == NULL)
		return fail("cannot open", url);
	if (smbc_getFunctionFstat(ctx)(ctx, file, &st) < 0) {
		status = fail("cannot stat", url);
		left = 0;
	} else {
		left = st.st_size;
	}
	while (left > 0) {
		size_t want = left < (off_t)sizeof(buf) ? (size_t)left : sizeof(buf);
		ssize_t n = smbc_getFunctionRead(ctx)(ctx, file, buf, want);
		if (n < 0) {
			status = fail("cannot read", url);
			break;
		}
		if (n == 0) {
			fprintf(stderr, "smb_copy: %s: the file ended early\n", url);
			status = 1;
			break;
		}
		if (fwrite(buf, 1, (size_t)n, stdout) != (size_t)n) {
			status = fail("cannot write", "standard output");
			break;
		}
		left -= n;
	}
	if (smbc_getFunctionClose(ctx)(ctx, file) < 0)
		status = fail("cannot close", url);
	if (fflush(stdout) != 0)
		status = fail("cannot write", "standard output");
	return status;
}

/* A local file to the server, replacing what is there. */
static int put_file(SMBCCTX *ctx, const char *local, const char *url)
{
	static char buf[65536];
	ssize_t n;
	int status = 0;

	int fd = open(local, O_RDONLY);
	if (fd < 0)
		return fail("cannot open", local);
	SMBCFILE *file = smbc_getFunctionOpen(ctx)(ctx, url, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (file == NULL) {
		status = fail("cannot create", url);
		close(fd);
		return status;
	}
	while ((n = read(fd, buf, sizeof(buf))) != 0) {
		if (n < 0) {
			if (errno == EINTR)
				continue;
			status = fail("cannot read", local);
			break;
		}
		for (ssize_t done = 0; done < n && status == 0;) {
			ssize_t w = smbc_getFunctionWrite(ctx)(ctx, file, buf + done, (size_t)(n - done));
			if (w <= 0)
				status = fail("cannot write", url);
			else
				done += w;
		}
		if (status != 0)
			break;
	}
	/* The close can be where a server reports a full disk. */
	if (smbc_getFunctionClose(ctx)(ctx, file) < 0)
		status = fail("cannot close", url);
	close(fd);
	return status;
}

static int list_directory(SMBCCTX *ctx, const char *url)
{
	struct smbc_dir_entry *entry;
	int status = 0;

	SMBCFILE *dir = smbc_getFunctionOpendir(ctx)(ctx, url);
	if (dir == NULL)
		return fail("cannot list", url);
	errno = 0;
	while ((entry = smbc_getFunctionReaddir(ctx)(ctx, dir)) != NULL) {
		if (strcmp(entry->name, ".") != 0 && strcmp(entry->name, "..") != 0)
			printf("%s%s\n", entry->name, entry->entry_type == SMBC_DIR ? "/" : "");
		errno = 0;
	}
	if (errno != 0)
		status = fail("cannot list", url);
	if (smbc_getFunctionClosedir(ctx)(ctx, dir) < 0)
		status = fail("cannot close", url);
	if (fflush(stdout) != 0)
		status = fail("cannot write", "standard output");
	return status;
}

/* The tree below url, a directory URL ending in '/'; prefix is the path of
 * that directory in the listing ("" at the top). */
static int list_tree(SMBCCTX *ctx, const char *url, const char *prefix)
{
	struct smbc_dir_entry *entry;
	int status = 0;

	SMBCFILE *dir = smbc_getFunctionOpendir(ctx)(ctx, url);
	if (dir == NULL)
		return fail("cannot list", url);
	for (;;) {
		errno = 0;
		entry = smbc_getFunctionReaddir(ctx)(ctx, dir);
		if (entry == NULL) {
			if (errno != 0)
				status = fail("cannot list", url);
			break;
		}
		if (strcmp(entry->name, ".") == 0 || strcmp(entry->name, "..") == 0)
			continue;
		/* The entry lies in the context's buffer, which the readdir of the
		 * subdirectory below overwrites: keep a copy of what is needed. */
		int is_dir = entry->entry_type == SMBC_DIR;
		char *name = strdup(entry->name);
		if (name == NULL) {
			status = fail("cannot list", url);
			break;
		}
		char *path = malloc(strlen(prefix) + strlen(name) + 2);
		if (path == NULL) {
			free(name);
			status = fail("cannot list", url);
			break;
		}
		sprintf(path, "%s%s%s", prefix, name, is_dir ? "/" : "");
		if (is_dir) {
			/* Three bytes an escaped byte, and the NUL. */
			int room = (int)strlen(name) * 3 + 4;
			char *sub = malloc(strlen(url) + (size_t)room + 1);
			if (sub == NULL) {
				status = fail("cannot list", url);
			} else {
				size_t n = strlen(url);
				memcpy(sub, url, n);
				smbc_urlencode(sub + n, name, room);
				strcat(sub, "/");
				if (list_tree(ctx, sub, path) != 0)
					status = 1;
				free(sub);
			}
		}
		printf("%s\n", path);
		free(path);
		free(name);
	}
	if (smbc_getFunctionClosedir(ctx)(ctx, dir) < 0)
		status = fail("cannot close", url);
	return status;
}

static int list_all(SMBCCTX *ctx, const char *url)
{
	size_t n = strlen(url);
	char *top = malloc(n + 2);
	if (top == NULL)
		return fail("cannot list", url);
	memcpy(top, url, n + 1);
	if (n == 0 || url[n - 1] != '/')
		strcat(top, "/");
	int status = list_tree(ctx, top, "");
	free(top);
	if (fflush(stdout) != 0)
		status = fail("cannot write", "standard output");
	return status;
}

static int usage(void)
{
	fprintf(stderr, "usage: smb_copy [-d LEVEL] smb://server/share/file > file\n"
	                "       smb_copy [-d LEVEL] -p LOCAL smb://server/share/file\n"
	                "       smb_copy [-d LEVEL] -l smb://server/share/directory/\n"
	                "       smb_copy [-d LEVEL] -r smb://server/share/directory/\n");
	return 2;
}

int main(int argc, char **argv)
{
	int level = 0;
	char mode = 'g';
	const char *local = NULL;
	const char *url;
	SMBCCTX *ctx;
	int opt;
	int status;

	while ((opt = getopt(argc, argv, "d:p:lr")) != -1) {
		if (opt == 'd') {
			char *end;
			level = (int)strtol(optarg, &end, 10);
			if (*end != '\0' || level < 0 || level > 10)
				return usage();
		} else if (opt == 'p' && mode == 'g') {
			mode = 'p';
			local = optarg;
		} else if ((opt == 'l' || opt == 'r') && mode == 'g') {
			mode = (char)opt;
		} else {
			return usage();
		}
	}
	if (optind != argc - 1)
		return usage();
	url = argv[optind];

	/* The library logs to standard output unless told otherwise. Set before
	 * the first context, standard error also takes what the library says
	 * while it reads ~/.smb/smb.conf (a misspelt line, say). */
	setup_logging("smb_copy", DEBUG_STDERR);
	ctx = smbc_new_context();
	if (ctx == NULL)
		return fail("cannot create", "a context");
	/* The context's own switch, for a program that makes contexts later;
	 * and a new context sets the log level to 0 whatever smb.conf says. */
	smbc_setOptionDebugToStderr(ctx, 1);
	smbc_setDebug(ctx, level);
	smbc_setFunctionAuthDataWithContext(ctx, get_auth);
	if (smbc_init_context(ctx) == NULL) {
		status = fail("cannot initialise", "the context");
		smbc_free_context(ctx, 0);
		return status;
	}

	if (mode == 'p')
		status = put_file(ctx, local, url);
	else if (mode == 'l')
		status = list_directory(ctx, url);
	else if (mode == 'r')
		status = list_all(ctx, url);
	else
		status = get_file(ctx, url);

	/* 1: close whatever is still open and drop the connections. */
	smbc_free_context(ctx, 1);
	return status;
}
