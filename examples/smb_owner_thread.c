/*
 * smb_owner_thread: a threaded host in which one thread owns the library.
 * The main thread (the owner) makes the event context, the thread proxy and
 * the client context, and makes every library call. Worker threads never
 * call into the library but through kloop_thread_proxy_schedule, the one
 * call that may be made from any thread: each hands the owner copy jobs
 * (put a file, copy it on the share, get the copy, remove both) and takes
 * the answers back from a mailbox of its own, then checks every byte.
 *
 *   smb_owner_thread [-n THREADS] [-r ROUNDS] [-s BYTES] smb://server/share/dir
 *
 * Each worker makes ROUNDS files of about BYTES bytes (defaults 4 threads,
 * 3 rounds, 200000 bytes), named o<worker>-r<round>.bin and its copy
 * o<worker>-r<round>.copy in the directory. Credentials come from SMB_USER,
 * SMB_PASSWORD and SMB_WORKGROUP; the settings (the protocol range above
 * all) from ~/.smb/smb.conf. Status 0 when every copy came back equal.
 *
 * Who makes and frees what:
 * - The owner makes the proxy (kloop_thread_proxy_create must run on the
 *   thread of the event context it serves) and every ticket: a job record
 *   with its immediate event as a child. A worker holds one ticket at a
 *   time; the owner hands it over through the worker's mailbox, and with it
 *   the ticket's tree: the worker may then give it to
 *   kloop_thread_proxy_schedule, which takes it over. Workers allocate
 *   nothing of the library's themselves.
 * - The proxy frees each ticket it took, after the job's handler has run on
 *   the owner: the handler copies what it needs out of the record, and the
 *   answer goes back on a fresh ticket.
 * - The owner's loop runs until every worker has said it is done (its last
 *   ticket carries a "done" job): kloop_loop_wait would never end, as the
 *   proxy's wake-up descriptor is an event of the context. The owner then
 *   joins the workers, so that none is still inside the proxy, and frees
 *   the proxy, the client context and the event context.
 *
 * Build it against an installed korvi:
 *   cc -std=c99 -pthread -o smb_owner_thread smb_owner_thread.c $(pkg-config --cflags --libs korvi)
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
#include <korvi/kloop.h>
#include <korvi/smbc.h>

enum job_kind { JOB_PUT, JOB_COPY, JOB_GET, JOB_REMOVE, JOB_DONE };

/* A ticket: an hpool chunk the owner makes, with its immediate event as a
 * child. The worker fills the request half and schedules it; the owner
 * writes the answer into the next ticket it hands back. */
struct job {
	struct kloop_immediate *im; /* the event this job rides on */
	enum job_kind kind;
	int worker;
	char name[64];  /* JOB_PUT: the file; JOB_COPY and JOB_REMOVE: the source */
	char name2[64]; /* JOB_COPY: the copy; JOB_GET, JOB_REMOVE: the copy */
	const unsigned char *data; /* JOB_PUT: the worker's bytes */
	unsigned char *out;        /* JOB_GET: the worker's buffer */
	size_t n;                  /* bytes of data, or room in out */
	/* the answer */
	int err;      /* 0, or the errno of the call that failed */
	size_t moved; /* bytes written, copied or read */
};

/* A worker's mailbox: the owner posts an answer and the next ticket. */
struct mailbox {
	pthread_mutex_t lock;
	pthread_cond_t ready;
	int posted;
	struct job *ticket; /* NULL when the owner ran out of memory */
};

struct worker {
	pthread_t thread;
	int index;
	int rounds;
	size_t size;
	struct kloop_thread_proxy *proxy;
	struct mailbox box;
	/* the worker's own figures, read by main after the join */
	unsigned long long bytes_up, bytes_copied, bytes_down;
	int files;
	int status; /* 0 when every copy came back equal */
};

/* What only the owner thread touches. */
struct owner {
	SMBCCTX *ctx;
	const char *dir_url;
	struct worker *workers;
	int nworkers;
	int done; /* workers that sent their last job */
	unsigned char *chunk; /* the owner's transfer buffer for copies */
};

static struct owner owner;

/* ---- the owner's side: every library call ---- */

static void from_env(const char *name, char *buf, int len)
{
	const char *value = getenv(name);
	if (value != NULL && len > 0) {
		strncpy(buf, value, (size_t)len - 1);
		buf[len - 1] = '\0';
	}
}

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

/* dir_url "/" name, with one slash between them whether or not the
 * directory's URL ends in one. */
static void join(char *url, size_t size, const char *name)
{
	size_t len = strlen(owner.dir_url);
	const char *sep = len > 0 && owner.dir_url[len - 1] == '/' ? "" : "/";
	snprintf(url, size, "%s%s%s", owner.dir_url, sep, name);
}

/* A ticket for worker w: NULL when out of memory. Its tree is a top-level
 * chunk, so that whichever thread holds it owns all of it. */
static struct job *new_ticket(int w)
{
	struct job *j = hpool_zero(NULL, struct job);
	if (j == NULL)
		return NULL;
	j->im = kloop_create_immediate(j);
	if (j->im == NULL) {
		hpool_free(j);
		return NULL;
	}
	j->worker = w;
	return j;
}

static void post(struct worker *w, struct job *ticket)
{
	pthread_mutex_lock(&w->box.lock);
	w->box.ticket = ticket;
	w->box.posted = 1;
	pthread_cond_signal(&w->box.ready);
	pthread_mutex_unlock(&w->box.lock);
}

static int put(const char *url, const unsigned char *data, size_t n, size_t *moved)
{
	SMBCFILE *f = smbc_getFunctionOpen(owner.ctx)(owner.ctx, url, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (f == NULL)
		return errno;
	int err = 0;
	while (*moved < n) {
		size_t want = n - *moved < 65536 ? n - *moved : 65536;
		ssize_t got = smbc_getFunctionWrite(owner.ctx)(owner.ctx, f, data + *moved, want);
		if (got <= 0) {
			err = got < 0 ? errno : EIO;
			break;
		}
		*moved += (size_t)got;
	}
	if (smbc_getFunctionClose(owner.ctx)(owner.ctx, f) < 0 && err == 0)
		err = errno;
	return err;
}

/* Reads the file to the size the server gives (not until a read returns
 * 0), into out, or through the owner's buffer into the file dst. */
static int get(const char *url, unsigned char *out, size_t room, SMBCFILE *dst, size_t *moved)
{
	struct stat st;
	SMBCFILE *f = smbc_getFunctionOpen(owner.ctx)(owner.ctx, url, O_RDONLY, 0);
	if (f == NULL)
		return errno;
	int err = 0;
	size_t size = 0;
	if (smbc_getFunctionFstat(owner.ctx)(owner.ctx, f, &st) < 0)
		err = errno;
	else if (st.st_size < 0 || (out != NULL && (unsigned long long)st.st_size > room))
		err = EFBIG;
	else
		size = (size_t)st.st_size;
	while (err == 0 && *moved < size) {
		size_t want = size - *moved < 65536 ? size - *moved : 65536;
		unsigned char *at = out != NULL ? out + *moved : owner.chunk;
		ssize_t got = smbc_getFunctionRead(owner.ctx)(owner.ctx, f, at, want);
		if (got <= 0) {
			err = got < 0 ? errno : EIO;
			break;
		}
		if (dst != NULL) {
			for (ssize_t done = 0; done < got;) {
				ssize_t w = smbc_getFunctionWrite(owner.ctx)(owner.ctx, dst, at + done, (size_t)(got - done));
				if (w <= 0) {
					err = w < 0 ? errno : EIO;
					break;
				}
				done += w;
			}
		}
		*moved += (size_t)got;
	}
	if (smbc_getFunctionClose(owner.ctx)(owner.ctx, f) < 0 && err == 0)
		err = errno;
	return err;
}

static int copy(const char *from, const char *to, size_t *moved)
{
	SMBCFILE *dst = smbc_getFunctionOpen(owner.ctx)(owner.ctx, to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (dst == NULL)
		return errno;
	int err = get(from, NULL, 0, dst, moved);
	if (smbc_getFunctionClose(owner.ctx)(owner.ctx, dst) < 0 && err == 0)
		err = errno;
	return err;
}

/* Runs on the owner, in a turn of its event context. The record and its
 * immediate belong to the proxy now, which frees them after this returns. */
static void run_job(struct kloop_context *ev, struct kloop_immediate *im, void *private_data)
{
	struct job *j = private_data;
	struct worker *w = &owner.workers[j->worker];
	char url[4096], url2[4096];
	int err = 0;
	size_t moved = 0;
	(void)ev;
	(void)im;

	if (j->kind == JOB_DONE) {
		owner.done++;
		return;
	}
	join(url, sizeof(url), j->name);
	join(url2, sizeof(url2), j->name2);
	switch (j->kind) {
	case JOB_PUT:
		err = put(url, j->data, j->n, &moved);
		break;
	case JOB_COPY:
		err = copy(url, url2, &moved);
		break;
	case JOB_GET:
		err = get(url2, j->out, j->n, NULL, &moved);
		break;
	case JOB_REMOVE:
		if (smbc_getFunctionUnlink(owner.ctx)(owner.ctx, url) < 0)
			err = errno;
		if (smbc_getFunctionUnlink(owner.ctx)(owner.ctx, url2) < 0 && err == 0)
			err = errno;
		break;
	case JOB_DONE:
		break;
	}

	struct job *reply = new_ticket(j->worker);
	if (reply == NULL) {
		/* The worker stops when it gets no ticket: it cannot say it is done. */
		owner.done++;
	} else {
		reply->err = err;
		reply->moved = moved;
	}
	post(w, reply);
}

static bool all_done(void *private_data)
{
	(void)private_data;
	return owner.done == owner.nworkers;
}

/* ---- the workers' side: no library call but the proxy's ---- */

static void fill(unsigned char *buf, size_t n, int worker, int round)
{
	uint32_t x = 0x85EBCA6Bu ^ (uint32_t)(worker * 7919 + round * 104729 + 1);
	for (size_t i = 0; i < n; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		buf[i] = (unsigned char)(x >> 24);
	}
}

/* Hands the job over and waits for the answer: the next ticket, or NULL
 * when the owner could not make one. */
static struct job *submit(struct worker *w, struct job *j)
{
	struct kloop_immediate *im = j->im;
	/* The ticket is the owner's from the moment it is scheduled: nothing
	 * of it is read afterwards. */
	int last = j->kind == JOB_DONE;
	j->im = NULL;
	pthread_mutex_lock(&w->box.lock);
	w->box.posted = 0;
	pthread_mutex_unlock(&w->box.lock);
	kloop_thread_proxy_schedule(w->proxy, &im, run_job, &j);
	if (im != NULL) {
		/* Out of memory: nothing was scheduled and no owner will answer. */
		fprintf(stderr, "smb_owner_thread: worker %d: cannot hand a job over\n", w->index);
		exit(1);
	}
	if (last)
		return NULL;
	pthread_mutex_lock(&w->box.lock);
	while (!w->box.posted)
		pthread_cond_wait(&w->box.ready, &w->box.lock);
	struct job *next = w->box.ticket;
	pthread_mutex_unlock(&w->box.lock);
	return next;
}

static int failed(struct worker *w, const char *what, const char *name, int err)
{
	fprintf(stderr, "smb_owner_thread: worker %d: %s %s: %s\n", w->index, what, name, strerror(err));
	w->status = 1;
	return -1;
}

static void *run_worker(void *arg)
{
	struct worker *w = arg;
	size_t most = w->size + (size_t)w->rounds * 4099;
	unsigned char *data = malloc(most);
	unsigned char *back = malloc(most + 1);
	struct job *t;

	/* The first ticket, posted by the owner before the thread started. */
	pthread_mutex_lock(&w->box.lock);
	t = w->box.ticket;
	pthread_mutex_unlock(&w->box.lock);

	for (int r = 0; t != NULL && r < w->rounds && w->status == 0; r++) {
		if (data == NULL || back == NULL) {
			fprintf(stderr, "smb_owner_thread: worker %d: out of memory\n", w->index);
			w->status = 1;
			break;
		}
		/* Sizes that differ per round and do not fall on a block edge. */
		size_t n = w->size + (size_t)r * 4099;
		char name[64], copy_name[64];
		snprintf(name, sizeof(name), "o%d-r%d.bin", w->index, r);
		snprintf(copy_name, sizeof(copy_name), "o%d-r%d.copy", w->index, r);
		fill(data, n, w->index, r);

		static const enum job_kind steps[] = {JOB_PUT, JOB_COPY, JOB_GET, JOB_REMOVE};
		for (size_t s = 0; t != NULL && s < sizeof(steps) / sizeof(steps[0]); s++) {
			t->kind = steps[s];
			memcpy(t->name, name, sizeof(name));
			memcpy(t->name2, copy_name, sizeof(copy_name));
			t->data = data;
			t->out = back;
			/* One byte more room than sent: a longer file shows. */
			t->n = steps[s] == JOB_GET ? n + 1 : n;
			t = submit(w, t);
			if (t == NULL) {
				failed(w, "no answer for", name, ENOMEM);
				break;
			}
			if (t->err != 0) {
				static const char *what[] = {"cannot put", "cannot copy", "cannot get", "cannot remove"};
				failed(w, what[s], name, t->err);
				break;
			}
			if (steps[s] != JOB_REMOVE && t->moved != n) {
				fprintf(stderr, "smb_owner_thread: worker %d: %s: %zu bytes moved, %zu expected\n", w->index,
				        name, t->moved, n);
				w->status = 1;
				break;
			}
			if (steps[s] == JOB_PUT)
				w->bytes_up += t->moved;
			else if (steps[s] == JOB_COPY)
				w->bytes_copied += t->moved;
			else if (steps[s] == JOB_GET)
				w->bytes_down += t->moved;
		}
		if (w->status != 0 || t == NULL)
			break;
		/* The comparison runs here, beside the owner's work for others. */
		if (memcmp(back, data, n) != 0) {
			size_t at = 0;
			while (back[at] == data[at])
				at++;
			fprintf(stderr, "smb_owner_thread: worker %d: %s differs at byte %zu\n", w->index, copy_name, at);
			w->status = 1;
			break;
		}
		w->files++;
	}
	/* The last ticket says the worker is done; without one the owner
	 * counted it already. */
	if (t != NULL) {
		t->kind = JOB_DONE;
		submit(w, t);
	}
	free(back);
	free(data);
	return NULL;
}

/* ---- main: the owner thread ---- */

static int usage(void)
{
	fprintf(stderr, "usage: smb_owner_thread [-n THREADS] [-r ROUNDS] [-s BYTES] smb://server/share/directory\n");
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
	owner.dir_url = argv[optind];
	size_t len = strlen(owner.dir_url);
	if (len == 0 || len > 3000)
		return usage();

	setup_logging("smb_owner_thread", DEBUG_STDERR);
	HPOOL_CTX *mem = hpool_new(NULL);
	struct kloop_context *ev = mem != NULL ? kloop_context_init(mem) : NULL;
	struct kloop_thread_proxy *proxy = ev != NULL ? kloop_thread_proxy_create(ev) : NULL;
	owner.chunk = malloc(65536);
	owner.workers = calloc((size_t)nthreads, sizeof(*owner.workers));
	if (proxy == NULL || owner.chunk == NULL || owner.workers == NULL) {
		fprintf(stderr, "smb_owner_thread: cannot set up the event context and its proxy\n");
		return 1;
	}
	owner.ctx = smbc_new_context();
	if (owner.ctx != NULL) {
		smbc_setOptionDebugToStderr(owner.ctx, 1);
		smbc_setFunctionAuthDataWithContext(owner.ctx, get_auth);
		if (smbc_init_context(owner.ctx) == NULL) {
			int err = errno;
			smbc_free_context(owner.ctx, 0);
			owner.ctx = NULL;
			errno = err;
		}
	}
	if (owner.ctx == NULL) {
		fprintf(stderr, "smb_owner_thread: cannot set up a client context: %s\n", strerror(errno));
		return 1;
	}

	int status = 0;
	for (long i = 0; i < nthreads; i++) {
		struct worker *w = &owner.workers[i];
		w->index = (int)i;
		w->rounds = (int)rounds;
		w->size = (size_t)size;
		w->proxy = proxy;
		pthread_mutex_init(&w->box.lock, NULL);
		pthread_cond_init(&w->box.ready, NULL);
		w->box.ticket = new_ticket((int)i);
		if (w->box.ticket == NULL) {
			fprintf(stderr, "smb_owner_thread: out of memory\n");
			status = 1;
			break;
		}
		int rc = pthread_create(&w->thread, NULL, run_worker, w);
		if (rc != 0) {
			fprintf(stderr, "smb_owner_thread: cannot start worker %ld: %s\n", i, strerror(rc));
			hpool_free(w->box.ticket);
			status = 1;
			break;
		}
		owner.nworkers++;
	}

	/* The owner's loop: the jobs run in its turns, until every worker is done. */
	if (kloop_loop_until(ev, all_done, NULL) != 0) {
		fprintf(stderr, "smb_owner_thread: the event loop failed: %s\n", strerror(errno));
		status = 1;
		/* The workers wait for answers that will not come. */
		exit(status);
	}

	unsigned long long up = 0, copied = 0, down = 0;
	int files = 0;
	for (int i = 0; i < owner.nworkers; i++) {
		struct worker *w = &owner.workers[i];
		pthread_join(w->thread, NULL);
		if (w->status != 0)
			status = 1;
		up += w->bytes_up;
		copied += w->bytes_copied;
		down += w->bytes_down;
		files += w->files;
	}
	/* No worker is inside the proxy any more: it goes first, then the rest. */
	hpool_free(proxy);
	smbc_free_context(owner.ctx, 1);
	hpool_free(mem);
	for (long i = 0; i < nthreads; i++) {
		pthread_mutex_destroy(&owner.workers[i].box.lock);
		pthread_cond_destroy(&owner.workers[i].box.ready);
	}
	free(owner.workers);
	free(owner.chunk);
	if (status == 0 && files != (int)(nthreads * rounds))
		status = 1;
	printf("smb_owner_thread: %d threads, %d files, %llu bytes sent, %llu copied on the share, %llu read back and "
	       "compared: %s\n",
	       owner.nworkers, files, up, copied, down, status == 0 ? "all equal" : "FAILED");
	return status;
}
