/*
 * smb_threads: a threaded host that follows the library's thread rule.
 * Several worker threads, each with a client context of its own, copy files
 * up to a share and back down, and check every byte that comes back.
 *
 *   smb_threads [-n THREADS] [-r ROUNDS] [-s BYTES] smb://server/share/dir
 *
 * Each worker writes ROUNDS files of about BYTES bytes (defaults 4 threads,
 * 3 rounds, 200000 bytes) named t<worker>-r<round>.bin in the directory,
 * reads each back, compares it with what it sent, finds it in a listing of
 * the directory and removes it. Credentials come from SMB_USER,
 * SMB_PASSWORD and SMB_WORKGROUP; the settings (the protocol range above all)
 * from ~/.smb/smb.conf. Status 0 when every file came back equal.
 *
 * The rule: calls that may touch the library's process-wide state (every
 * connect, login, name conversion, configuration read and log line) must not
 * run at the same time in two threads. So every call into the library below
 * is made with library_lock held: the workers take turns inside the library
 * and run side by side only outside it (here, making and checking their
 * data). The lock is taken around each call rather than around a whole
 * copy, so that the workers' transfers interleave.
 *
 * Build it against an installed korvi:
 *   cc -std=c99 -pthread -o smb_threads smb_threads.c $(pkg-config --cflags --libs korvi)
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/smbc.h>

/* The host's own lock, held around every call into the library. */
static pthread_mutex_t library_lock = PTHREAD_MUTEX_INITIALIZER;

#define LIB_BEGIN() pthread_mutex_lock(&library_lock)
#define LIB_END() pthread_mutex_unlock(&library_lock)

/* ---- the thread hooks: POSIX mutexes and thread-specific data ----
 *
 * With them each thread has its own stack of the library's temporary
 * frames. They do not make any call safe to run beside another: that is
 * library_lock's job. */

static int hook_create_mutex(const char *name, void **plock, const char *location)
{
	pthread_mutex_t *m = malloc(sizeof(*m));
	(void)name;
	(void)location;
	if (m == NULL || pthread_mutex_init(m, NULL) != 0) {
		free(m);
		return -1;
	}
	*plock = m;
	return 0;
}

static void hook_destroy_mutex(void *plock, const char *location)
{
	(void)location;
	pthread_mutex_destroy(plock);
	free(plock);
}

static int hook_lock_mutex(void *plock, int lock_type, const char *location)
{
	(void)location;
	if (lock_type == 1)
		return pthread_mutex_lock(plock);
	if (lock_type == 2)
		return pthread_mutex_unlock(plock);
	return -1;
}

static int hook_create_tls(const char *name, void **ppkey, const char *location)
{
	pthread_key_t *k = malloc(sizeof(*k));
	(void)name;
	(void)location;
	if (k == NULL || pthread_key_create(k, NULL) != 0) {
		free(k);
		return -1;
	}
	*ppkey = k;
	return 0;
}

static void hook_destroy_tls(void **pkey, const char *location)
{
	(void)location;
	pthread_key_delete(*(pthread_key_t *)*pkey);
	free(*pkey);
	*pkey = NULL;
}

static int hook_set_tls(void *pkey, const void *pval, const char *location)
{
	(void)location;
	return pthread_setspecific(*(pthread_key_t *)pkey, pval);
}

static void *hook_get_tls(void *pkey, const char *location)
{
	(void)location;
	return pthread_getspecific(*(pthread_key_t *)pkey);
}

static const struct smb_thread_functions thread_hooks = {
        hook_create_mutex, hook_destroy_mutex, hook_lock_mutex, hook_create_tls,
        hook_destroy_tls,  hook_set_tls,       hook_get_tls,
};

/* ---- one worker ---- */

struct worker {
	pthread_t thread;
	int index;
	int rounds;
	size_t size;
	const char *dir_url;
	const char *sep; /* between dir_url and a name: "" when the URL ends in '/' */
	unsigned long long bytes_up;
	unsigned long long bytes_down;
	int files;
	int status; /* 0 when every file came back equal */
};

static void from_env(const char *name, char *buf, int len)
{
	const char *value = getenv(name);
	if (value != NULL && len > 0) {
		strncpy(buf, value, (size_t)len - 1);
		buf[len - 1] = '\0';
	}
}

/* Runs inside the library call that needs credentials: library_lock is
 * already held by this thread, so it must not be taken here. */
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

/* The bytes of one file: a sequence that differs per worker and round, so
 * that a file landing in another's place shows. */
static void fill(unsigned char *buf, size_t n, int worker, int round)
{
	uint32_t x = 0x9E3779B9u ^ (uint32_t)(worker * 7919 + round * 104729 + 1);
	for (size_t i = 0; i < n; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		buf[i] = (unsigned char)(x >> 24);
	}
}

static int fail(struct worker *w, const char *what, const char *url, int err)
{
	fprintf(stderr, "smb_threads: worker %d: %s %s: %s\n", w->index, what, url, strerror(err));
	w->status = 1;
	return -1;
}

static int put_file(struct worker *w, SMBCCTX *ctx, const char *url, const unsigned char *data, size_t n)
{
	int err;
	LIB_BEGIN();
	SMBCFILE *f = smbc_getFunctionOpen(ctx)(ctx, url, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	err = errno;
	LIB_END();
	if (f == NULL)
		return fail(w, "cannot create", url, err);
	size_t done = 0;
	while (done < n) {
		size_t want = n - done < 65536 ? n - done : 65536;
		LIB_BEGIN();
		ssize_t got = smbc_getFunctionWrite(ctx)(ctx, f, data + done, want);
		err = errno;
		LIB_END();
		if (got <= 0) {
			fail(w, "cannot write", url, got < 0 ? err : EIO);
			break;
		}
		done += (size_t)got;
	}
	LIB_BEGIN();
	int rc = smbc_getFunctionClose(ctx)(ctx, f);
	err = errno;
	LIB_END();
	if (rc < 0)
		return fail(w, "cannot close", url, err);
	w->bytes_up += done;
	return done == n ? 0 : -1;
}

/* Reads the file back to the size the server gives and compares every byte
 * with what was sent. */
static int check_file(struct worker *w, SMBCCTX *ctx, const char *url, const unsigned char *data, size_t n,
                      unsigned char *buf)
{
	struct stat st;
	int err;
	LIB_BEGIN();
	SMBCFILE *f = smbc_getFunctionOpen(ctx)(ctx, url, O_RDONLY, 0);
	err = errno;
	LIB_END();
	if (f == NULL)
		return fail(w, "cannot open", url, err);
	LIB_BEGIN();
	int rc = smbc_getFunctionFstat(ctx)(ctx, f, &st);
	err = errno;
	LIB_END();
	int status = 0;
	if (rc < 0) {
		status = fail(w, "cannot stat", url, err);
	} else if ((unsigned long long)st.st_size != (unsigned long long)n) {
		fprintf(stderr, "smb_threads: worker %d: %s has %lld bytes, %zu were sent\n", w->index, url,
		        (long long)st.st_size, n);
		status = w->status = -1;
	}
	size_t done = 0;
	while (status == 0 && done < n) {
		size_t want = n - done < 65536 ? n - done : 65536;
		LIB_BEGIN();
		ssize_t got = smbc_getFunctionRead(ctx)(ctx, f, buf, want);
		err = errno;
		LIB_END();
		if (got <= 0) {
			status = fail(w, "cannot read", url, got < 0 ? err : EIO);
			break;
		}
		/* The comparison runs outside the lock, beside the other workers. */
		if (memcmp(buf, data + done, (size_t)got) != 0) {
			size_t at = 0;
			while (buf[at] == data[done + at])
				at++;
			fprintf(stderr, "smb_threads: worker %d: %s differs at byte %zu\n", w->index, url, done + at);
			status = w->status = -1;
			break;
		}
		done += (size_t)got;
	}
	LIB_BEGIN();
	rc = smbc_getFunctionClose(ctx)(ctx, f);
	err = errno;
	LIB_END();
	if (rc < 0)
		return fail(w, "cannot close", url, err);
	if (status == 0) {
		w->bytes_down += done;
		w->files++;
	}
	return status;
}

/* Whether the directory lists name, as a file. */
static int listed(struct worker *w, SMBCCTX *ctx, const char *name)
{
	int found = 0, err;
	struct smbc_dir_entry *e;
	LIB_BEGIN();
	SMBCFILE *dir = smbc_getFunctionOpendir(ctx)(ctx, w->dir_url);
	err = errno;
	if (dir != NULL) {
		while ((e = smbc_getFunctionReaddir(ctx)(ctx, dir)) != NULL) {
			if (e->entry_type == SMBC_FILE && strcmp(e->name, name) == 0)
				found = 1;
		}
		smbc_getFunctionClosedir(ctx)(ctx, dir);
	}
	LIB_END();
	if (dir == NULL)
		return fail(w, "cannot list", w->dir_url, err);
	if (!found) {
		fprintf(stderr, "smb_threads: worker %d: %s is not listed in %s\n", w->index, name, w->dir_url);
		w->status = 1;
		return -1;
	}
	return 0;
}

static void *run_worker(void *arg)
{
	struct worker *w = arg;
	size_t most = w->size + (size_t)w->rounds * 4099;
	unsigned char *data = malloc(most);
	unsigned char *buf = malloc(65536);
	char name[64], url[4096];
	SMBCCTX *ctx = NULL;
	int err;

	if (data == NULL || buf == NULL) {
		fprintf(stderr, "smb_threads: worker %d: out of memory\n", w->index);
		w->status = 1;
		goto out;
	}
	LIB_BEGIN();
	ctx = smbc_new_context();
	err = errno;
	if (ctx != NULL) {
		smbc_setOptionDebugToStderr(ctx, 1);
		smbc_setFunctionAuthDataWithContext(ctx, get_auth);
		if (smbc_init_context(ctx) == NULL) {
			err = errno;
			smbc_free_context(ctx, 0);
			ctx = NULL;
		}
	}
	LIB_END();
	if (ctx == NULL) {
		fail(w, "cannot set up", "a context", err);
		goto out;
	}

	for (int r = 0; r < w->rounds && w->status == 0; r++) {
		/* Sizes that differ per round and do not fall on a block edge. */
		size_t n = w->size + (size_t)r * 4099;
		snprintf(name, sizeof(name), "t%d-r%d.bin", w->index, r);
		snprintf(url, sizeof(url), "%s%s%s", w->dir_url, w->sep, name);
		fill(data, n, w->index, r);
		if (put_file(w, ctx, url, data, n) != 0)
			break;
		if (check_file(w, ctx, url, data, n, buf) != 0)
			break;
		if (listed(w, ctx, name) != 0)
			break;
		LIB_BEGIN();
		int rc = smbc_getFunctionUnlink(ctx)(ctx, url);
		err = errno;
		LIB_END();
		if (rc < 0)
			fail(w, "cannot remove", url, err);
	}

	LIB_BEGIN();
	smbc_free_context(ctx, 1);
	LIB_END();
out:
	free(buf);
	free(data);
	return NULL;
}

static int usage(void)
{
	fprintf(stderr, "usage: smb_threads [-n THREADS] [-r ROUNDS] [-s BYTES] smb://server/share/directory\n");
	return 2;
}

static int number(const char *s, long lo, long hi, long *out)
{
	char *end;
	errno = 0;
	long v = strtol(s, &end, 10);
	if (errno != 0 || *end != '\0' || v < lo || v > hi)
		return -1;
	*out = v;
	return 0;
}

int main(int argc, char **argv)
{
	long nthreads = 4, rounds = 3, size = 200000;
	int opt;

	while ((opt = getopt(argc, argv, "n:r:s:")) != -1) {
		if (opt == 'n' && number(optarg, 1, 64, &nthreads) == 0)
			continue;
		if (opt == 'r' && number(optarg, 1, 1000, &rounds) == 0)
			continue;
		if (opt == 's' && number(optarg, 1, 64L << 20, &size) == 0)
			continue;
		return usage();
	}
	if (optind != argc - 1)
		return usage();
	const char *dir_url = argv[optind];
	size_t len = strlen(dir_url);
	if (len == 0 || len > 3000)
		return usage();

	/* Before any thread uses the library: the hooks are read unlocked. */
	if (smb_thread_set_functions(&thread_hooks) != 0) {
		fprintf(stderr, "smb_threads: cannot install the thread hooks\n");
		return 1;
	}
	/* Messages to standard error, also those of the configuration load
	 * that the first context makes. Under the lock like every call, though
	 * no worker runs yet. */
	LIB_BEGIN();
	setup_logging("smb_threads", DEBUG_STDERR);
	LIB_END();

	struct worker *workers = calloc((size_t)nthreads, sizeof(*workers));
	if (workers == NULL) {
		fprintf(stderr, "smb_threads: out of memory\n");
		return 1;
	}
	int started = 0, status = 0;
	for (long i = 0; i < nthreads; i++) {
		struct worker *w = &workers[i];
		w->index = (int)i;
		w->rounds = (int)rounds;
		w->size = (size_t)size;
		w->dir_url = dir_url;
		w->sep = dir_url[len - 1] == '/' ? "" : "/";
		int rc = pthread_create(&w->thread, NULL, run_worker, w);
		if (rc != 0) {
			fprintf(stderr, "smb_threads: cannot start worker %ld: %s\n", i, strerror(rc));
			status = 1;
			break;
		}
		started++;
	}
	unsigned long long up = 0, down = 0;
	int files = 0;
	for (int i = 0; i < started; i++) {
		pthread_join(workers[i].thread, NULL);
		if (workers[i].status != 0)
			status = 1;
		up += workers[i].bytes_up;
		down += workers[i].bytes_down;
		files += workers[i].files;
	}
	free(workers);
	if (status == 0 && files != (int)(nthreads * rounds))
		status = 1;
	printf("smb_threads: %d threads, %d files, %llu bytes sent, %llu bytes read back and compared: %s\n",
	       started, files, up, down, status == 0 ? "all equal" : "FAILED");
	return status;
}
