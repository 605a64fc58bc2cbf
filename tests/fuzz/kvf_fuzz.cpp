// Opens an arbitrary file image as a kvf database, then fetches,
// traverses, iterates, checks, rescues and summarises it. Nothing may
// crash or hang: every walk of a damaged file must end.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <korvi/kvf.h>

namespace {

char path[64];

int count_fn(struct kvf_context *, KVF_DATA, KVF_DATA, void *p)
{
	++*(int *)p;
	return 0;
}

int check_fn(KVF_DATA, KVF_DATA, void *)
{
	return 0;
}

void rescue_fn(KVF_DATA, KVF_DATA, void *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > (1 << 20)) {
		return 0;
	}
	if (path[0] == '\0') {
		snprintf(path, sizeof(path), "/tmp/kvf_fuzz_%d.kvf", (int)getpid());
		setenv("KVF_NO_FSYNC", "1", 1);
	}
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0 || write(fd, data, size) != (ssize_t)size) {
		abort();
	}
	close(fd);
	struct kvf_context *db = kvf_open(path, 0, 0, O_RDWR, 0600);
	if (db != nullptr) {
		const char *keys[] = {"", "a", "key", "0123456789abcdef"};
		for (const char *k : keys) {
			KVF_DATA key = {(unsigned char *)k, strlen(k)};
			KVF_DATA v = kvf_fetch(db, key);
			free(v.dptr);
			kvf_exists(db, key);
		}
		int n = 0;
		kvf_traverse_read(db, count_fn, &n);
		KVF_DATA k = kvf_firstkey(db);
		for (int i = 0; k.dptr != nullptr && i < 10000; i++) {
			KVF_DATA next = kvf_nextkey(db, k);
			free(k.dptr);
			k = next;
		}
		free(k.dptr);
		kvf_check(db, check_fn, nullptr);
		kvf_rescue(db, rescue_fn, nullptr);
		free(kvf_summary(db));
		int entries;
		kvf_validate_freelist(db, &entries);
		KVF_DATA key = {(unsigned char *)"new", 3};
		kvf_store(db, key, key, KVF_STORE_REPLACE);
		// a replace that cannot stay in place, a delete, and the same
		// inside a transaction: the free list of the image is walked,
		// split and merged
		KVF_DATA big = {(unsigned char *)"0123456789abcdef0123456789abcdef", 32};
		kvf_store(db, key, big, KVF_STORE_REPLACE);
		kvf_delete(db, key);
		if (kvf_transaction_start(db) == 0) {
			kvf_store(db, big, key, KVF_STORE_INSERT);
			kvf_store(db, key, big, KVF_STORE_REPLACE);
			kvf_delete(db, big);
			kvf_traverse(db, count_fn, &n);
			kvf_transaction_commit(db);
		}
		kvf_traverse(db, count_fn, &n);
		kvf_close(db);
	}
	unlink(path);
	unlink((std::string(path) + "_AL").c_str());
	return 0;
}
