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
#include <sys/stat.h>

#include <mutex>
#include <new>
#include <vector>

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

} // namespace

// One open of a file for every context of the process on it: the engine
// opens a file once per process (its locks are the process's), so a second
// context shares the first one's. Its lock serialises the contexts' calls
// into the engine: held for each operation, and by a transaction from its
// start to its end (on the thread that began it). A context's operation
// while another context of the same thread has a transaction open, or a
// read lock held, on the open is refused with VRX_ERR_BUSY: the engine's
// locks cannot tell the two apart.
struct kvf_backend::shared_open {
	struct kvf_context *kvf = nullptr;
	dev_t dev = 0;
	ino_t ino = 0;
	std::recursive_mutex lock;
	std::vector<struct kvf_private *> users;
};

namespace {

std::mutex &opens_lock()
{
	static std::mutex m;
	return m;
}

// Process-wide: the files this process has open, read and changed only
// under opens_lock(), by whichever thread holds it.
std::vector<shared_open *> &opens()
{
	static std::vector<shared_open *> v;
	return v;
}

// Another context of the open is in the middle of something the engine's
// locks hold for the whole process.
bool busy_elsewhere(const struct kvf_private *p)
{
	for (const struct kvf_private *u : p->shared->users)
		if (u != p && (u->in_transaction || u->lock_held))
			return true;
	return false;
}

int refuse_busy(struct kvf_private *p)
{
	vrx_set_errstring(p->vrx, "the database file is in a transaction of another context of this process");
	return VRX_ERR_BUSY;
}

template <int (*F)(struct vrx_module *, struct vrx_request *)>
int locked_request(struct vrx_module *m, struct vrx_request *req)
{
	struct kvf_private *p = priv(m);
	std::lock_guard<std::recursive_mutex> g(p->shared->lock);
	if (busy_elsewhere(p))
		return refuse_busy(p);
	return F(m, req);
}

template <int (*F)(struct vrx_module *)>
int locked(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	std::lock_guard<std::recursive_mutex> g(p->shared->lock);
	if (busy_elsewhere(p))
		return refuse_busy(p);
	return F(m);
}

int start_locked(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	p->shared->lock.lock();
	if (busy_elsewhere(p)) {
		p->shared->lock.unlock();
		return refuse_busy(p);
	}
	int ret = kvf_start(m);
	if (ret != VRX_SUCCESS || p->holds_open) {
		p->shared->lock.unlock();
		return ret;
	}
	p->holds_open = true;
	return ret;
}

// Ends the transaction, and gives the open's lock back.
template <int (*F)(struct vrx_module *)>
int end_locked(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	int ret;
	{
		std::lock_guard<std::recursive_mutex> g(p->shared->lock);
		ret = F(m);
	}
	if (p->holds_open && !p->in_transaction) {
		p->holds_open = false;
		p->shared->lock.unlock();
	}
	return ret;
}

int init_locked(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	{
		std::lock_guard<std::recursive_mutex> g(p->shared->lock);
		if (busy_elsewhere(p))
			return refuse_busy(p);
		int ret = load_settings(m);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	return vrx_next_init(m);
}

const struct vrx_module_ops kvf_ops = {
        "kvf",
        init_locked,
        locked_request<kvf_search>,
        locked_request<kvf_add>,
        locked_request<kvf_modify>,
        locked_request<kvf_del>,
        locked_request<kvf_rename>,
        nullptr,
        locked_request<kvf_extended>,
        start_locked,
        locked<kvf_prepare>,
        end_locked<kvf_end>,
        end_locked<kvf_del_trans>,
};

// The open of path this process has, taken by p; or a new one.
struct shared_open *take_open(struct kvf_private *p, const char *path, int kflags, mode_t perms)
{
	std::lock_guard<std::mutex> g(opens_lock());
	struct stat st;
	if (stat(path, &st) == 0) {
		for (shared_open *o : opens())
			if (o->dev == st.st_dev && o->ino == st.st_ino) {
				o->users.push_back(p);
				return o;
			}
	}
	auto *o = new (std::nothrow) shared_open;
	if (o == nullptr)
		return nullptr;
	o->kvf = kvf_open(path, KVF_HASH_SIZE, kflags, O_RDWR | O_CREAT | O_CLOEXEC, perms);
	if (o->kvf == nullptr || fstat(kvf_fd(o->kvf), &st) != 0) {
		if (o->kvf != nullptr)
			(void)kvf_close(o->kvf);
		delete o;
		return nullptr;
	}
	o->dev = st.st_dev;
	o->ino = st.st_ino;
	o->users.push_back(p);
	opens().push_back(o);
	return o;
}

void give_open(struct kvf_private *p)
{
	struct shared_open *o = p->shared;
	if (p->holds_open) {
		// a context freed in its transaction: the transaction goes with it
		if (p->in_transaction)
			(void)kvf_transaction_cancel(o->kvf);
		p->in_transaction = false;
		p->holds_open = false;
		o->lock.unlock();
	}
	std::lock_guard<std::mutex> g(opens_lock());
	std::erase(o->users, p);
	if (!o->users.empty())
		return;
	std::erase(opens(), o);
	// Committed transactions are on disk already; a destructor has no one
	// to tell of a failed close.
	(void)kvf_close(o->kvf);
	delete o;
}

int close_kvf(struct kvf_private *p)
{
	cache_clear(&p->cache);
	if (p->shared != nullptr)
		give_open(p);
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
	// The first context's open sets the sync flag for every later one.
	int kflags = (flags & VRX_FLG_NOSYNC) != 0 ? KVF_SKIP_SYNC : KVF_DEFAULT;
	p->vrx = vrx;
	p->shared = take_open(p, path, kflags, vrx_get_create_perms(vrx));
	if (p->shared == nullptr) {
		vrx_asprintf_errstring(vrx, "Unable to open kvf database '%s'", path);
		hpool_free(m);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	p->kvf = p->shared->kvf;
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
