/* A kvf database from start to end, through <korvi/kvf.h> only: create a
 * file, store records in a transaction, fetch one, walk them all, delete
 * some, and let a second process read the file while this one goes on
 * writing to it.
 *
 *   cc -std=c99 -o kvf_store examples/kvf_store.c $(pkg-config --cflags --libs korvi)
 *   ./kvf_store /tmp/demo.kvf
 *
 * Errors: an open that fails gives NULL and says why in errno (there is no
 * handle yet); every other call that fails leaves the reason in
 * kvf_error(db), which is what this program prints. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <korvi/kvf.h>

#define RECORDS 1000
#define BATCHES 200
/* The number of hash chains, fixed when the file is created: a prime near
 * the number of records the file will hold keeps each chain to a record or
 * two (a lookup reads each record of its chain). The default, 131, suits a
 * few hundred records; this file holds about 1,200. */
#define HASH_SIZE 1201

static KVF_DATA text(const char *s)
{
	KVF_DATA d;
	d.dptr = (unsigned char *)s;
	d.dsize = strlen(s);
	return d;
}

static int fail(struct kvf_context *db, const char *what)
{
	fprintf(stderr, "kvf_store: %s: %s\n", what, kvf_errorstr(db));
	return 1;
}

/* Counts the records and the bytes of their values. */
struct totals {
	int records;
	size_t bytes;
};

static int count_record(struct kvf_context *db, KVF_DATA key, KVF_DATA value, void *private_data)
{
	struct totals *t = private_data;
	(void)db;
	(void)key;
	t->records++;
	t->bytes += value.dsize;
	return 0; /* non-zero stops the walk */
}

/* The second process: opens the file for reading and writing (a read-only
 * open takes no locks, which suits only a file nobody writes meanwhile),
 * tells the writer it is ready, then reads until it has seen the last
 * batch. Each look takes the read lock over the whole file, so the two
 * records it reads come from the same commit: "count" and the batch record
 * a transaction stores with it are there together or not at all. */
static int reader(const char *path, int ready_fd)
{
	struct kvf_context *db = kvf_open(path, 0, KVF_DEFAULT, O_RDWR, 0);
	if (db == NULL) {
		fprintf(stderr, "reader: cannot open %s: %s\n", path, strerror(errno));
		return 1;
	}
	if (write(ready_fd, "r", 1) != 1) {
		return 1;
	}
	close(ready_fd);
	int last = 0;
	time_t give_up = time(NULL) + 30;
	while (last < BATCHES && time(NULL) < give_up) {
		if (kvf_lockall_read(db) != 0) {
			return fail(db, "reader lock");
		}
		KVF_DATA c = kvf_fetch(db, text("count"));
		int n = 0;
		if (c.dptr != NULL) {
			/* values are stored without a NUL: copy before reading the number */
			char digits[16];
			size_t len = c.dsize < sizeof(digits) - 1 ? c.dsize : sizeof(digits) - 1;
			memcpy(digits, c.dptr, len);
			digits[len] = '\0';
			n = atoi(digits);
			free(c.dptr);
			char key[32];
			snprintf(key, sizeof(key), "batch%d", n);
			if (!kvf_exists(db, text(key))) {
				fprintf(stderr, "reader: count %d without its batch record\n", n);
				return 1;
			}
		} else if (kvf_error(db) != KVF_ERR_NOEXIST) {
			return fail(db, "reader fetch");
		}
		kvf_unlockall_read(db);
		if (n < last) {
			fprintf(stderr, "reader: count went back from %d to %d\n", last, n);
			return 1;
		}
		last = n;
	}
	kvf_close(db);
	if (last != BATCHES) {
		fprintf(stderr, "reader: saw only %d of %d batches\n", last, BATCHES);
		return 1;
	}
	printf("reader: every batch whole, the last one %d\n", last);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 4 && strcmp(argv[1], "--reader") == 0) {
		return reader(argv[2], atoi(argv[3]));
	}
	if (argc != 2) {
		fprintf(stderr, "usage: kvf_store FILE\n");
		return 2;
	}
	const char *path = argv[1];

	/* 1. create (O_TRUNC: an old file of that name starts empty) */
	struct kvf_context *db = kvf_open(path, HASH_SIZE, KVF_DEFAULT, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (db == NULL) {
		fprintf(stderr, "kvf_store: cannot open %s: %s\n", path, strerror(errno));
		return 1;
	}

	/* 2. store: one transaction, so the records reach the file together */
	if (kvf_transaction_start(db) != 0) {
		return fail(db, "transaction start");
	}
	for (int i = 0; i < RECORDS; i++) {
		char key[32], value[64];
		snprintf(key, sizeof(key), "key%04d", i);
		snprintf(value, sizeof(value), "value of record %d", i);
		if (kvf_store(db, text(key), text(value), KVF_STORE_INSERT) != 0) {
			kvf_transaction_cancel(db);
			return fail(db, "store");
		}
	}
	if (kvf_transaction_commit(db) != 0) {
		return fail(db, "commit");
	}
	printf("stored %d records\n", RECORDS);
	/* a second insert of a key fails, and kvf_error says why */
	if (kvf_store(db, text("key0001"), text("again"), KVF_STORE_INSERT) == 0 ||
	    kvf_error(db) != KVF_ERR_EXISTS) {
		fprintf(stderr, "kvf_store: a second insert did not fail as it should\n");
		return 1;
	}
	printf("insert of an existing key: %s\n", kvf_errorstr(db));

	/* 3. fetch: the value is malloc()ed, the caller frees it */
	KVF_DATA v = kvf_fetch(db, text("key0042"));
	if (v.dptr == NULL) {
		return fail(db, "fetch");
	}
	printf("key0042 = %.*s\n", (int)v.dsize, (const char *)v.dptr);
	free(v.dptr);

	/* 4. traverse */
	struct totals t = {0, 0};
	if (kvf_traverse_read(db, count_record, &t) < 0) {
		return fail(db, "traverse");
	}
	printf("traverse: %d records, %zu bytes of values\n", t.records, t.bytes);

	/* 5. delete every tenth record; a fetch of one then finds nothing */
	for (int i = 0; i < RECORDS; i += 10) {
		char key[32];
		snprintf(key, sizeof(key), "key%04d", i);
		if (kvf_delete(db, text(key)) != 0) {
			return fail(db, "delete");
		}
	}
	v = kvf_fetch(db, text("key0010"));
	if (v.dptr != NULL || kvf_error(db) != KVF_ERR_NOEXIST) {
		fprintf(stderr, "kvf_store: a deleted record is still there\n");
		return 1;
	}
	/* read right after the failure: a later call may change it */
	const char *why = kvf_errorstr(db);
	t.records = 0;
	t.bytes = 0;
	if (kvf_traverse_read(db, count_record, &t) < 0) {
		return fail(db, "traverse");
	}
	printf("after deleting every tenth: %d records; key0010: %s\n", t.records, why);

	/* 6. a second process reads while this one writes. It is a program of
	 * its own (this one again), opening the file by name; a child that
	 * used this process's handle would first call kvf_reopen. */
	int ready[2];
	if (pipe(ready) != 0) {
		perror("pipe");
		return 1;
	}
	pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		return 1;
	}
	if (pid == 0) {
		char fd_text[16];
		close(ready[0]);
		snprintf(fd_text, sizeof(fd_text), "%d", ready[1]);
		execl(argv[0], argv[0], "--reader", path, fd_text, (char *)NULL);
		perror("exec");
		_exit(127);
	}
	close(ready[1]);
	char byte;
	if (read(ready[0], &byte, 1) != 1) {
		fprintf(stderr, "kvf_store: the reader did not start\n");
		return 1;
	}
	close(ready[0]);
	for (int b = 1; b <= BATCHES; b++) {
		char key[32], count[16];
		snprintf(key, sizeof(key), "batch%d", b);
		snprintf(count, sizeof(count), "%d", b);
		if (kvf_transaction_start(db) != 0 || kvf_store(db, text(key), text("written"), KVF_STORE_INSERT) != 0 ||
		    kvf_store(db, text("count"), text(count), KVF_STORE_REPLACE) != 0) {
			kvf_transaction_cancel(db);
			return fail(db, "batch");
		}
		if (kvf_transaction_commit(db) != 0) {
			return fail(db, "batch commit");
		}
	}
	printf("writer: %d batches committed\n", BATCHES);
	fflush(stdout);
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "kvf_store: the reader failed\n");
		return 1;
	}

	/* close frees the handle whatever it returns */
	if (kvf_close(db) != 0) {
		perror("kvf_close");
		return 1;
	}
	printf("kvf_store: ok\n");
	return 0;
}
