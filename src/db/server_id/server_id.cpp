// Server ids and the server-id database ("names.kvf"): a registered name
// maps to a string vector of ids in the unique text form.
#include <climits>
#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/kvf_util.h>
#include <korvi/server_id.h>
#include <korvi/util_strlist.h>

#include "os/narrow.h"
#include "util/blob/byteorder.h"

using korvi::load_le32;
using korvi::load_le64;
using korvi::store_le32;
using korvi::store_le64;

namespace {

[[noreturn]] void id_assert_failed(int line)
{
	DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", "../lib/util/server_id", line, "id != NULL"));
	smb_panic("assert failed: id != NULL");
}

} // namespace

bool server_id_same_process(const struct server_id *p1, const struct server_id *p2) noexcept
{
	return p1->pid == p2->pid && p1->vnn == p2->vnn;
}

bool server_id_equal(const struct server_id *p1, const struct server_id *p2) noexcept
{
	return p1->pid == p2->pid && p1->task_id == p2->task_id && p1->vnn == p2->vnn && p1->unique_id == p2->unique_id;
}

char *server_id_str_buf(struct server_id id, struct server_id_buf *dst) noexcept
{
	if (server_id_is_disconnected(&id)) {
		snprintf(dst->buf, sizeof(dst->buf), "disconnected");
	} else if (id.vnn == NONCLUSTER_VNN && id.task_id == 0) {
		snprintf(dst->buf, sizeof(dst->buf), "%llu", (unsigned long long)id.pid);
	} else if (id.vnn == NONCLUSTER_VNN) {
		snprintf(dst->buf, sizeof(dst->buf), "%llu.%u", (unsigned long long)id.pid, (unsigned)id.task_id);
	} else if (id.task_id == 0) {
		snprintf(dst->buf, sizeof(dst->buf), "%u:%llu", (unsigned)id.vnn, (unsigned long long)id.pid);
	} else {
		snprintf(dst->buf, sizeof(dst->buf), "%u:%llu.%u", (unsigned)id.vnn, (unsigned long long)id.pid,
		         (unsigned)id.task_id);
	}
	return dst->buf;
}

size_t server_id_str_buf_unique(struct server_id id, char *buf, size_t buflen) noexcept
{
	struct server_id_buf idbuf;
	char unique_buf[21];
	server_id_str_buf(id, &idbuf);
	int ret = snprintf(unique_buf, sizeof(unique_buf), "%llu", (unsigned long long)id.unique_id);
	// Twenty digits hold any 64-bit value.
	KORVI_BOUND(ret >= 0);
	KORVI_BOUND(ret < (int)sizeof(unique_buf));
	size_t idlen = strlen(idbuf.buf);
	size_t needed = idlen + (size_t)ret + 2;
	if (buf != nullptr && buflen >= needed) {
		memcpy(buf, idbuf.buf, idlen);
		buf[idlen] = '/';
		memcpy(buf + idlen + 1, unique_buf, (size_t)ret + 1);
	}
	return needed;
}

struct server_id server_id_from_string(uint32_t local_vnn, const char *pid_string) noexcept
{
	const struct server_id templ = {UINT64_MAX, 0, NONCLUSTER_VNN, 0};
	struct server_id result;
	unsigned long long pid, unique_id;
	unsigned vnn, task_id;
	if (pid_string == nullptr) {
		return templ;
	}
	// Each form from a fresh template, so a failed attempt leaks nothing.
	result = templ;
	if (sscanf(pid_string, "%u:%llu.%u/%llu", &vnn, &pid, &task_id, &unique_id) == 4) {
		result = {pid, task_id, vnn, unique_id};
	} else if (result = templ, sscanf(pid_string, "%u:%llu.%u", &vnn, &pid, &task_id) == 3) {
		result.vnn = vnn;
		result.pid = pid;
		result.task_id = task_id;
	} else if (result = templ, sscanf(pid_string, "%u:%llu/%llu", &vnn, &pid, &unique_id) == 3) {
		result.vnn = vnn;
		result.pid = pid;
		result.unique_id = unique_id;
	} else if (result = templ, sscanf(pid_string, "%u:%llu", &vnn, &pid) == 2) {
		result.vnn = vnn;
		result.pid = pid;
	} else if (result = templ, sscanf(pid_string, "%llu.%u/%llu", &pid, &task_id, &unique_id) == 3) {
		result.vnn = local_vnn;
		result.pid = pid;
		result.task_id = task_id;
		result.unique_id = unique_id;
	} else if (result = templ, sscanf(pid_string, "%llu.%u", &pid, &task_id) == 2) {
		result.vnn = local_vnn;
		result.pid = pid;
		result.task_id = task_id;
	} else if (result = templ, sscanf(pid_string, "%llu/%llu", &pid, &unique_id) == 2) {
		result.vnn = local_vnn;
		result.pid = pid;
		result.unique_id = unique_id;
	} else if (result = templ, sscanf(pid_string, "%llu", &pid) == 1) {
		result.vnn = local_vnn;
		result.pid = pid;
	} else if (strcmp(pid_string, "disconnected") == 0) {
		server_id_set_disconnected(&result);
	} else {
		result = templ;
	}
	return result;
}

void server_id_set_disconnected(struct server_id *id) noexcept
{
	if (id == nullptr) {
		id_assert_failed(__LINE__);
	}
	id->pid = UINT64_MAX;
	id->task_id = UINT32_MAX;
	id->vnn = UINT32_MAX;
	id->unique_id = UINT64_MAX;
}

bool server_id_is_disconnected(const struct server_id *id) noexcept
{
	if (id == nullptr) {
		id_assert_failed(__LINE__);
	}
	return id->pid == UINT64_MAX && id->task_id == UINT32_MAX && id->vnn == UINT32_MAX &&
	       id->unique_id == UINT64_MAX;
}

void server_id_put(uint8_t buf[24], const struct server_id id) noexcept
{
	store_le64(buf, id.pid);
	store_le32(buf + 8, id.task_id);
	store_le32(buf + 12, id.vnn);
	store_le64(buf + 16, id.unique_id);
}

void server_id_get(struct server_id *id, const uint8_t buf[24]) noexcept
{
	id->pid = load_le64(buf);
	id->task_id = load_le32(buf + 8);
	id->vnn = load_le32(buf + 12);
	id->unique_id = load_le64(buf + 16);
}

struct server_id_db {
	struct server_id pid;
	struct kvf_wrap *kvf;
	char *names;
};

namespace {

int server_id_db_destructor(struct server_id_db *db)
{
	if (db->names != nullptr) {
		// Walk a copy: each removal shortens the list.
		char *copy = (char *)_hpool_memdup(nullptr, db->names, hpool_get_size(db->names), "names copy");
		if (copy != nullptr) {
			for (char *name = copy; name < copy + hpool_get_size(copy); name += strlen(name) + 1) {
				server_id_db_remove(db, name);
			}
			hpool_free(copy);
		}
	}
	return 0;
}

char *unique_text(void *mem_ctx, struct server_id id)
{
	size_t n = server_id_str_buf_unique(id, nullptr, 0);
	char *buf = (char *)_hpool_array(mem_ctx, 1, n, "char");
	if (buf != nullptr) {
		server_id_str_buf_unique(id, buf, n);
	}
	return buf;
}

struct server_id *parse_ids(void *mem_ctx, char *ids, unsigned *count)
{
	size_t n = std::min<size_t>(strv_count(ids), UINT_MAX);
	struct server_id *arr =
	        (struct server_id *)_hpool_array(mem_ctx, sizeof(struct server_id), n ? n : 0, "struct server_id");
	if (arr == nullptr && n != 0) {
		*count = (unsigned)n; // tells the caller the ids were lost, not absent
		return nullptr;
	}
	size_t i = 0;
	for (char *s = strv_next(ids, nullptr); s != nullptr && i < n; s = strv_next(ids, s)) {
		arr[i++] = server_id_from_string(NONCLUSTER_VNN, s);
	}
	KORVI_BOUND(i <= UINT_MAX); // i stops at n, at most UINT_MAX
	*count = (unsigned)i;
	return arr;
}

} // namespace

struct server_id_db *server_id_db_init(void *mem_ctx, struct server_id pid, const char *base_path, int hash_size,
                                       int kvf_flags) noexcept
{
	struct server_id_db *db =
	        (struct server_id_db *)_hpool_zero(mem_ctx, sizeof(struct server_id_db), "struct server_id_db");
	if (db == nullptr) {
		return nullptr;
	}
	db->pid = pid;
	char *path = hpool_asprintf(db, "%s/names.kvf", base_path);
	if (path == nullptr) {
		hpool_free(db);
		return nullptr;
	}
	db->kvf = kvf_wrap_open(db, path, hash_size, kvf_flags, O_RDWR | O_CREAT, 0660);
	hpool_free(path);
	if (db->kvf == nullptr) {
		hpool_free(db);
		return nullptr;
	}
	hpool_set_destructor(db, server_id_db_destructor);
	return db;
}

void server_id_db_reinit(struct server_id_db *db, struct server_id pid) noexcept
{
	db->pid = pid;
	hpool_free(db->names);
	db->names = nullptr;
}

struct server_id server_id_db_pid(struct server_id_db *db) noexcept
{
	return db->pid;
}

int server_id_db_add(struct server_id_db *db, const char *name) noexcept
{
	if (strv_find(db->names, name) != nullptr) {
		return EEXIST;
	}
	int ret = strv_add(db, &db->names, name);
	if (ret != 0) {
		return ret;
	}
	char *idbuf = unique_text(db, db->pid);
	if (idbuf == nullptr) {
		strv_delete(&db->names, strv_find(db->names, name));
		return ENOMEM;
	}
	kvf_context *kvf = db->kvf->kvf;
	ret = kvf_append(kvf, string_term_kvf_data(name), make_kvf_data(idbuf, strlen(idbuf) + 1));
	hpool_free(idbuf);
	if (ret != 0) {
		enum KVF_ERROR err = kvf_error(kvf);
		strv_delete(&db->names, strv_find(db->names, name));
		return map_unix_error_from_kvf(err);
	}
	return 0;
}

int server_id_db_prune_name(struct server_id_db *db, const char *name, struct server_id server) noexcept
{
	kvf_context *kvf = db->kvf->kvf;
	KVF_DATA key = string_term_kvf_data(name);
	char *idbuf = unique_text(db, server);
	if (idbuf == nullptr) {
		return ENOMEM;
	}
	if (kvf_chainlock(kvf, key) == -1) {
		hpool_free(idbuf);
		return map_unix_error_from_kvf(kvf_error(kvf));
	}
	KVF_DATA val;
	int ret = kvf_fetch_hpool(kvf, key, db, &val);
	if (ret != 0) {
		kvf_chainunlock(kvf, key);
		hpool_free(idbuf);
		return ret;
	}
	char *ids = (char *)val.dptr;
	if (val.dsize == 0) {
		hpool_free(ids);
		ids = nullptr;
	}
	char *id = strv_find(ids, idbuf);
	hpool_free(idbuf);
	if (id == nullptr) {
		kvf_chainunlock(kvf, key);
		hpool_free(ids);
		return ENOENT;
	}
	strv_delete(&ids, id);
	size_t len = ids ? hpool_get_size(ids) : 0;
	ret = kvf_store(kvf, key, make_kvf_data(ids, len), KVF_STORE_MODIFY);
	hpool_free(ids);
	kvf_chainunlock(kvf, key);
	if (ret == -1) {
		return map_unix_error_from_kvf(kvf_error(kvf));
	}
	return 0;
}

int server_id_db_remove(struct server_id_db *db, const char *name) noexcept
{
	char *n = strv_find(db->names, name);
	if (n == nullptr) {
		return ENOENT;
	}
	int ret = server_id_db_prune_name(db, name, db->pid);
	if (ret != 0) {
		return ret;
	}
	strv_delete(&db->names, strv_find(db->names, name));
	return 0;
}

int server_id_db_lookup(struct server_id_db *db, const char *name, void *mem_ctx, unsigned *pnum_servers,
                        struct server_id **pservers) noexcept
{
	KVF_DATA val;
	int ret = kvf_fetch_hpool(db->kvf->kvf, string_term_kvf_data(name), mem_ctx, &val);
	if (ret != 0) {
		return ret;
	}
	char *ids = (char *)val.dptr;
	unsigned count = 0;
	struct server_id *servers = parse_ids(mem_ctx, val.dsize ? ids : nullptr, &count);
	hpool_free(ids);
	if (servers == nullptr && count == 0) {
		// An empty array is still an array the caller can free.
		servers = (struct server_id *)hpool_named_const(mem_ctx, 0, "struct server_id");
	}
	if (servers == nullptr) {
		return ENOMEM;
	}
	*pnum_servers = count;
	*pservers = servers;
	return 0;
}

bool server_id_db_lookup_one(struct server_id_db *db, const char *name, struct server_id *server) noexcept
{
	unsigned n = 0;
	struct server_id *servers = nullptr;
	if (server_id_db_lookup(db, name, db, &n, &servers) != 0) {
		return false;
	}
	bool found = n >= 1;
	if (found) {
		*server = servers[0];
	}
	hpool_free(servers);
	return found;
}

namespace {

struct traverse_state {
	void *mem_ctx;
	int (*fn)(const char *name, unsigned num_servers, const struct server_id *servers, void *private_data);
	void *private_data;
	bool failed; // out of memory: the walk stops rather than skip names
};

int traverse_fn(kvf_context *, KVF_DATA key, KVF_DATA data, void *private_data)
{
	traverse_state *s = (traverse_state *)private_data;
	if (key.dsize == 0 || key.dptr[key.dsize - 1] != '\0') {
		return 0;
	}
	char *ids = nullptr;
	if (data.dsize != 0) {
		ids = (char *)_hpool_memdup(s->mem_ctx, data.dptr, data.dsize, "ids");
		if (ids == nullptr) {
			s->failed = true;
			return -1;
		}
	}
	unsigned count = 0;
	void *owner = ids ? (void *)ids : s->mem_ctx;
	struct server_id *servers = parse_ids(owner, ids, &count);
	if (servers == nullptr && count != 0) {
		hpool_free(ids);
		s->failed = true;
		return -1;
	}
	int ret = s->fn((const char *)key.dptr, count, servers, s->private_data);
	if (ids == nullptr) {
		hpool_free(servers);
	}
	hpool_free(ids);
	return ret;
}

} // namespace

int server_id_db_traverse_read(struct server_id_db *db,
                               int (*fn)(const char *name, unsigned num_servers, const struct server_id *servers,
                                         void *private_data),
                               void *private_data) noexcept
{
	void *tmp = hpool_named_const(db, 0, "server_id_db_traverse_read");
	if (tmp == nullptr) {
		return -1;
	}
	traverse_state s = {tmp, fn, private_data, false};
	int ret = kvf_traverse_read(db->kvf->kvf, traverse_fn, &s);
	hpool_free(tmp);
	return s.failed ? -1 : ret;
}
