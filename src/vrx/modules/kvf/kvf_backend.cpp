// The kvf backend of the directory database, a module file. Entries are
// packed records keyed by their folded DN; "@INDEX:<ATTR>:<value>" records
// list, in "@IDX", the folded DNs of the entries with that canonical value
// of an attribute named in "@INDEXLIST". Every write runs in a kvf
// transaction; "@BASEINFO" counts committed changes. This file opens a
// database and registers the backend; the record cache, the index, the
// searches and the writes with their transactions have files of their own
// (sharing kvf_internal.h).
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include <korvi/hpool.h>
#include <korvi/kvf.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "vrx/modules/kvf/kvf_internal.h"

using namespace kvf_backend;

namespace {

// Chains of a new database's hash table. A directory holds up to hundreds
// of thousands of entries and as many index records, and every lookup walks
// a whole chain; empty chains cost a traversal little, the heads being read
// in batches.
constexpr uint32_t KVF_HASH_SIZE = 1000003;

int kvf_init(struct vrx_module *m)
{
	int ret = load_settings(m);
	if (ret != VRX_SUCCESS)
		return ret;
	return vrx_next_init(m);
}

const struct vrx_module_ops kvf_ops = {
        "kvf",   kvf_init,     kvf_search, kvf_add,     kvf_modify, kvf_del,       kvf_rename,
        nullptr, kvf_extended, kvf_start,  kvf_prepare, kvf_end,    kvf_del_trans,
};

int close_kvf(struct kvf_private *p)
{
	cache_clear(&p->cache);
	// Committed transactions are on disk already; a destructor has no one
	// to tell of a failed close.
	if (p->kvf != nullptr)
		(void)kvf_close(p->kvf);
	return 0;
}

int kvf_connect(struct vrx_context *vrx, const char *url, unsigned int flags, const char *[],
                struct vrx_module **module)
{
	const char *path = strncmp(url, "kvf://", 6) == 0 ? url + 6 : url;
	struct vrx_module *m = vrx_module_new(vrx, vrx, "vrx_kvf backend", &kvf_ops);
	auto *p = m != nullptr ? hpool_zero(m, struct kvf_private) : nullptr;
	if (p == nullptr) {
		hpool_free(m);
		return oom(vrx);
	}
	int kflags = (flags & VRX_FLG_NOSYNC) != 0 ? KVF_SKIP_SYNC : KVF_DEFAULT;
	p->vrx = vrx;
	p->kvf = kvf_open(path, KVF_HASH_SIZE, kflags, O_RDWR | O_CREAT | O_CLOEXEC, vrx_get_create_perms(vrx));
	if (p->kvf == nullptr) {
		vrx_asprintf_errstring(vrx, "Unable to open kvf database '%s'", path);
		hpool_free(m);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	p->cache_budget = new_cache_budget;
	hpool_set_destructor(p, close_kvf);
	vrx_module_set_private(m, p);
	*module = m;
	return VRX_SUCCESS;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int vrx_init_module(const char *version);

int vrx_init_module(const char *version)
{
	if (version == nullptr || strcmp(version, VRX_VERSION) != 0)
		return VRX_ERR_UNAVAILABLE;
	return vrx_register_backend("kvf", kvf_connect, false);
}
