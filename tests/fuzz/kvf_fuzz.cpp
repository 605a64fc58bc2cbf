// Opens an arbitrary file image as a kvf database, then fetches,
// traverses (also under the all-record lock, which reads the file in
// blocks, and for writing), iterates, checks, rescues and summarises it:
// the read paths give one verdict. Nothing may
// crash or hang: every walk of a damaged file must end. Then it writes: a
// write that succeeds must leave every record it did not write reading
// back as before, however damaged the file (lengths that claim a
// neighbour's space are to be refused, not written by).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <korvi/kvf.h>
#include "common/tmp_path.h"

namespace {

char path[4096];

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

// What fetch returns for the records a traversal reaches, a bounded number.
using snapshot = std::map<std::string, std::string>;

int key_fn(struct kvf_context *, KVF_DATA k, KVF_DATA, void *p)
{
	auto *keys = (std::vector<std::string> *)p;
	keys->emplace_back((const char *)k.dptr, k.dsize);
	return keys->size() < 200 ? 0 : 1;
}

snapshot take(struct kvf_context *db)
{
	std::vector<std::string> keys;
	kvf_traverse_read(db, key_fn, &keys);
	snapshot s;
	for (auto &k : keys) {
		KVF_DATA key = {(unsigned char *)k.data(), k.size()};
		KVF_DATA v = kvf_fetch(db, key);
		if (v.dptr != nullptr) {
			s[k] = std::string((const char *)v.dptr, v.dsize);
			free(v.dptr);
		}
	}
	return s;
}

// The loss oracle: after a write of the given keys that succeeded.
void unchanged_but(struct kvf_context *db, snapshot &s, std::initializer_list<KVF_DATA> written)
{
	for (const KVF_DATA &w : written) {
		s.erase(std::string((const char *)w.dptr, w.dsize));
	}
	for (auto &[k, v] : s) {
		KVF_DATA key = {(unsigned char *)k.data(), k.size()};
		KVF_DATA got = kvf_fetch(db, key);
		if (got.dptr == nullptr || got.dsize != v.size() || memcmp(got.dptr, v.data(), v.size()) != 0) {
			fprintf(stderr, "a successful write lost or changed the record of %zu-byte key\n", k.size());
			abort();
		}
		free(got.dptr);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > (1 << 20)) {
		return 0;
	}
	if (path[0] == '\0') {
		snprintf(path, sizeof(path), "%s/kvf_fuzz_%d.kvf", korvi::test::tmp_root().c_str(), (int)getpid());
		setenv("KVF_NO_FSYNC", "1", 1);
	}
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0 || write(fd, data, size) != (ssize_t)size) {
		abort();
	}
	close(fd);
	// The read paths on a handle that writes nothing, so that each reads
	// the image itself: the chain walk, the block scan and the key
	// iteration give one verdict, and count the same records when they
	// succeed.
	int walked = -1;
	if (struct kvf_context *rdb = kvf_open(path, 0, 0, O_RDONLY, 0600)) {
		int n = 0;
		walked = kvf_traverse_read(rdb, count_fn, &n);
		int m = 0;
		if (kvf_lockall_read(rdb) == 0) {
			int scanned = kvf_traverse_read(rdb, count_fn, &m);
			kvf_unlockall_read(rdb);
			if ((walked >= 0) != (scanned >= 0) || (walked >= 0 && walked != scanned)) {
				fprintf(stderr, "walk %d, scan %d\n", walked, scanned);
				abort();
			}
		}
		int keys = 0;
		const int limit = walked >= 0 ? walked + 1 : 100000;
		KVF_DATA k = kvf_firstkey(rdb);
		for (; k.dptr != nullptr && keys < limit; keys++) {
			KVF_DATA next = kvf_nextkey(rdb, k);
			free(k.dptr);
			k = next;
		}
		bool iterated = k.dptr == nullptr && kvf_error(rdb) == KVF_SUCCESS;
		free(k.dptr);
		if (iterated != (walked >= 0) || (iterated && keys != walked)) {
			fprintf(stderr, "walk %d, keys %d (%s)\n", walked, keys, iterated ? "ended" : "failed");
			abort();
		}
		kvf_close(rdb);
	}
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
		// The write traversal frees dead records, and may fail for a
		// write's reasons, but never passes a file the read walk fails
		// (the open may have replayed a recovery area: walked again).
		int read_walk = kvf_traverse_read(db, count_fn, &n);
		int written = kvf_traverse(db, count_fn, &n);
		if (written >= 0 && written != read_walk) {
			fprintf(stderr, "walk %d, write traversal %d\n", read_walk, written);
			abort();
		}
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
		// the image's own records are written too: a replace of the first
		// one found that may stay in place, an append, a delete
		snapshot s = take(db);
		if (!s.empty()) {
			std::string first = s.begin()->first, value = s.begin()->second;
			KVF_DATA fk = {(unsigned char *)first.data(), first.size()};
			KVF_DATA fv = {(unsigned char *)value.data(), value.size() > 1 ? value.size() - 1 : 0};
			if (kvf_store(db, fk, fv, KVF_STORE_REPLACE) == 0) {
				unchanged_but(db, s, {fk});
			}
			if (!s.empty()) {
				first = s.begin()->first;
				fk = {(unsigned char *)first.data(), first.size()};
				if (kvf_append(db, fk, key) == 0) {
					unchanged_but(db, s, {fk});
				}
			}
			if (!s.empty()) {
				first = s.begin()->first;
				fk = {(unsigned char *)first.data(), first.size()};
				if (kvf_delete(db, fk) == 0) {
					unchanged_but(db, s, {fk});
				}
			}
		}
		if (kvf_store(db, key, key, KVF_STORE_REPLACE) == 0) {
			unchanged_but(db, s, {key});
		}
		// a replace that cannot stay in place, a delete, and the same
		// inside a transaction: the free list of the image is walked,
		// split and merged
		KVF_DATA big = {(unsigned char *)"0123456789abcdef0123456789abcdef", 32};
		if (kvf_store(db, key, big, KVF_STORE_REPLACE) == 0) {
			unchanged_but(db, s, {key});
		}
		if (kvf_delete(db, key) == 0) {
			unchanged_but(db, s, {key});
		}
		if (kvf_transaction_start(db) == 0) {
			kvf_store(db, big, key, KVF_STORE_INSERT);
			kvf_store(db, key, big, KVF_STORE_REPLACE);
			kvf_delete(db, big);
			kvf_traverse(db, count_fn, &n);
			if (kvf_transaction_commit(db) == 0) {
				unchanged_but(db, s, {key, big});
			}
		}
		kvf_traverse(db, count_fn, &n);
		kvf_close(db);
	}
	unlink(path);
	unlink((std::string(path) + "_AL").c_str());
	return 0;
}
