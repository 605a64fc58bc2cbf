// The kx3 service table: the services by slot number, the index of their
// names, and adding, finding, dropping and re-reading them (homes,
// printers, user shares). It is apart from the loading because lookups use
// it long after a load has filled it, and because the rule between slots
// and index (every valid named slot is in the index, a freed one is not) is
// kept by the few routines here.

#include <climits>
#include <cstring>
#include <sys/stat.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_user.h>
#include <korvi/util_rbtree.h>
#include <korvi/util_string.h>

#include "param/loadparm_kx3_internal.h"
#include "param/param_internal.h"
#include "param/param_kx3_internal.h"
#include "param/usershare_internal.h"
#include "os/narrow.h"

using namespace korvi::param;
using namespace korvi::param::kx3;

namespace {

// One node of the name index. The key is the lower-case share name stored in the same allocation
// as the node, and index is the slot number in ServicePtrs.
struct service_hash_entry {
	rb_node node;
	int index;
	char key[1];
};
rb_root service_hash = RB_ROOT;
bool service_hash_made = false;

// Walks the tree by strcmp() order, so key must already be in canonical form. On a miss the
// outputs receive the empty link and its parent, which hash_store() needs to insert there; they
// are not written on a hit, and go stale as soon as the tree changes.
service_hash_entry *hash_find(const char *key, rb_node ***link_out, rb_node **parent_out)
{
	rb_node **link = &service_hash.rb_node;
	rb_node *parent = nullptr;
	while (*link != nullptr) {
		auto *e = rb_entry(*link, service_hash_entry, node);
		int c = strcmp(key, e->key);
		if (c == 0)
			return e;
		parent = *link;
		link = c < 0 ? &(*link)->rb_left : &(*link)->rb_right;
	}
	if (link_out != nullptr)
		*link_out = link;
	if (parent_out != nullptr)
		*parent_out = parent;
	return nullptr;
}

bool hash_store(const char *key, int index)
{
	rb_node **link;
	rb_node *parent;
	service_hash_entry *e = hash_find(key, &link, &parent);
	// A name has a single node: storing it again only moves it to the new slot.
	if (e != nullptr) {
		e->index = index;
		return true;
	}
	size_t n = strlen(key);
	// key[1] inside the structure already pays for the terminator, so n extra bytes are enough:
	// "homes" has n = 5 and 6 bytes are copied.
	e = static_cast<service_hash_entry *>(hpool_size(nullptr, sizeof(service_hash_entry) + n));
	if (e == nullptr)
		return false;
	memcpy(e->key, key, n + 1);
	e->index = index;
	// The node is first linked at the place found by the search and only then rebalanced;
	// rb_insert_color() expects a node that is already in the tree.
	rb_link_node(&e->node, parent, link);
	rb_insert_color(&e->node, &service_hash);
	return true;
}

void hash_delete(const char *key)
{
	service_hash_entry *e = hash_find(key, nullptr, nullptr);
	if (e == nullptr)
		return;
	rb_erase(&e->node, &service_hash);
	hpool_free(e);
}

// Empties a record without freeing the record itself, which free_service_byindex() does
// afterwards. The name is logged first because it is released here, and the final memset() leaves
// no pointer to freed memory behind.
void free_service(struct loadparm_service *pservice)
{
	if (pservice == nullptr)
		return;
	if (pservice->szService != nullptr)
		DEBUG(5, ("free_service: Freeing service %s\n", pservice->szService));
	free_parameters_of(pservice, P_LOCAL);
	lpcfg_string_free(&pservice->szService);
	hpool_free(pservice->copymap);
	pservice->copymap = nullptr;
	if (pservice->param_opt != nullptr)
		DEBUG(5, ("Freeing parametrics:\n"));
	free_param_opts(&pservice->param_opt);
	memset(pservice, 0, sizeof(*pservice));
}

bool (*usershare_sec_delete)(const char *) = nullptr;

} // namespace

namespace korvi::param::kx3 {

struct loadparm_service **ServicePtrs = nullptr;
int iNumServices = 0;

// The gate for slot numbers: it refuses negative and too large ones, empty slots and records
// marked invalid. Since it accepts any int, results of -1 can be passed to it directly.
bool valid_snum(int i)
{
	return i >= 0 && i < iNumServices && ServicePtrs != nullptr && ServicePtrs[i] != nullptr &&
	       ServicePtrs[i]->valid;
}

void free_service_byindex(int idx)
{
	if (!valid_snum(idx))
		return;
	struct loadparm_service *s = ServicePtrs[idx];
	s->valid = false;
	if (s->szService != nullptr) {
		// The index entry must go before free_service() clears the name, because the key is
		// derived from it. Otherwise the name would keep leading to an empty or reused slot.
		char *canon = canonicalize_servicename(nullptr, s->szService);
		if (canon != nullptr)
			hash_delete(canon);
		hpool_free(canon);
	}
	free_service(s);
	hpool_free(s);
	// The slot is emptied, not closed up, so the numbers of the other services stay as they are
	// and lp_add_service() can fill the gap.
	ServicePtrs[idx] = nullptr;
}

} // namespace korvi::param::kx3

namespace korvi::param {

struct loadparm_service *kx3_service_or_default(int snum)
{
	return valid_snum(snum) ? ServicePtrs[snum] : &sDefault;
}

// Reads a string field by its byte offset, which must be that of a char pointer in the service
// structure. A null field falls through to the default service and then to "", whereas an empty
// string set on the share is kept.
const char *kx3_service_string(int snum, size_t offset)
{
	const char *v = nullptr;
	if (valid_snum(snum))
		v = *(char **)((char *)ServicePtrs[snum] + offset);
	if (v == nullptr)
		v = *(char **)((char *)&sDefault + offset);
	return v != nullptr ? v : "";
}

// Unlike lp_servicebynum(), this also returns a record whose valid flag is off.
struct loadparm_service *kx3_service_slot(int snum)
{
	if (snum < 0 || snum >= iNumServices || ServicePtrs == nullptr)
		return nullptr;
	return ServicePtrs[snum];
}
void set_usershare_delete_hook(bool (*fn)(const char *))
{
	usershare_sec_delete = fn;
}

} // namespace korvi::param

extern "C" {

KORVI_EXPORT int lp_numservices(void) noexcept
{
	// This counts slots, including freed ones, so a loop up to it has to check each number for
	// validity.
	return iNumServices;
}
KORVI_EXPORT char *canonicalize_servicename(HPOOL_CTX *ctx, const char *src) noexcept
{
	if (src == nullptr) {
		DEBUG(0, ("canonicalize_servicename: NULL source name!\n"));
		return nullptr;
	}
	// This is the form used as key in the index: "Homes" and "homes" become the same key. The
	// result is made on ctx and the caller frees it; null means no name or no memory.
	char *result = strlower_hpool(ctx, src);
	return result;
}

KORVI_EXPORT int getservicebyname(const char *pszServiceName, struct loadparm_service *pserviceDest) noexcept
{
	if (!service_hash_made || pszServiceName == nullptr)
		return -1;
	char *canon = canonicalize_servicename(nullptr, pszServiceName);
	if (canon == nullptr)
		return -1;
	service_hash_entry *e = hash_find(canon, nullptr, nullptr);
	hpool_free(canon);
	if (e == nullptr)
		return -1;
	int idx = e->index;
	// The copy is made only when the caller gave a destination, and with a null map copy_service()
	// takes over all per-share rows.
	if (valid_snum(idx) && pserviceDest != nullptr)
		copy_service(pserviceDest, ServicePtrs[idx], nullptr);
	return idx;
}

KORVI_EXPORT struct loadparm_service *lp_service(const char *pszServiceName) noexcept
{
	int i = getservicebyname(pszServiceName, nullptr);
	return valid_snum(i) ? ServicePtrs[i] : nullptr;
}

KORVI_EXPORT struct loadparm_service *lp_servicebynum(int snum) noexcept
{
	return valid_snum(snum) ? ServicePtrs[snum] : nullptr;
}

KORVI_EXPORT bool lp_snum_ok(int iService) noexcept
{
	return valid_snum(iService) && ServicePtrs[iService]->available;
}

KORVI_EXPORT int lp_add_service(const char *pszService, int iDefaultService) noexcept
{
	// A negative or invalid template number means the built-in defaults.
	struct loadparm_service *tmpl = iDefaultService < 0 ? &sDefault : lp_servicebynum(iDefaultService);
	if (tmpl == nullptr)
		tmpl = &sDefault;
	if (pszService != nullptr) {
		// Adding a name that exists returns its slot with its settings unchanged, so callers
		// cannot take the result to be a fresh copy of the template.
		int i = getservicebyname(pszService, nullptr);
		if (i >= 0)
			return i;
	}
	int i;
	// The lowest empty slot is reused, and the table grows by one only if there is none. With
	// slots 0 and 2 in use and 1 freed, the new service gets 1.
	for (i = 0; i < iNumServices; i++)
		if (ServicePtrs[i] == nullptr)
			break;
	if (i == iNumServices) {
		KORVI_BOUND(iNumServices >= 0 && iNumServices < INT_MAX);
		auto **tsp = hpool_realloc_array(nullptr, ServicePtrs, struct loadparm_service *, iNumServices + 1);
		if (tsp == nullptr) {
			DEBUG(0, ("add_a_service: failed to enlarge ServicePtrs!\n"));
			return -1;
		}
		// The array may have moved, so the new pointer is stored at once. The added slot is set to
		// null before it is counted, which keeps the rule that a slot is null or a service.
		ServicePtrs = tsp;
		ServicePtrs[iNumServices] = nullptr;
		iNumServices++;
	}
	struct loadparm_service *s = hpool_zero(ServicePtrs, struct loadparm_service);
	if (s == nullptr) {
		DEBUG(0, ("add_a_service: out of memory!\n"));
		return -1;
	}
	ServicePtrs[i] = s;
	// This has to come before the name is set and before valid is turned on, since the copy fills
	// the record from the template.
	copy_service(s, tmpl, nullptr);
	s->valid = true;
	// a share that cannot hold its name is not added
	if (pszService != nullptr && !lpcfg_string_set(s, &s->szService, pszService)) {
		ServicePtrs[i] = nullptr;
		hpool_free(s);
		return -1;
	}
	DEBUG(8, ("add_a_service: Creating snum = %d for %s\n", i, pszService != nullptr ? pszService : ""));
	if (pszService != nullptr) {
		char *canon = canonicalize_servicename(nullptr, pszService);
		if (!service_hash_made)
			DEBUG(10, ("hash_a_service: creating servicehash\n"));
		service_hash_made = true;
		if (canon == nullptr || !hash_store(canon, i)) {
			hpool_free(canon);
			return -1;
		}
		DEBUG(10, ("hash_a_service: hashing index %d for service name %s\n", i, pszService));
		hpool_free(canon);
	}
	return i;
}

KORVI_EXPORT void lp_remove_service(int snum) noexcept
{
	if (snum >= 0 && snum < iNumServices && ServicePtrs[snum] != nullptr)
		ServicePtrs[snum]->valid = false;
}

KORVI_EXPORT void lp_killservice(int iServiceIn) noexcept
{
	free_service_byindex(iServiceIn);
}

KORVI_EXPORT void lp_killunused(void *conn, bool (*snumused)(void *, int)) noexcept
{
	for (int i = 0; i < iNumServices; i++) {
		if (!valid_snum(i))
			continue;
		// Autoloaded services and user shares are kept even if unused. This also holds for
		// lp_kill_all_services(), whose null callback otherwise means that no service is in use.
		if (ServicePtrs[i]->autoloaded || ServicePtrs[i]->usershare == 1)
			continue;
		if (snumused == nullptr || !snumused(conn, i))
			free_service_byindex(i);
	}
}

KORVI_EXPORT void lp_kill_all_services(void) noexcept
{
	lp_killunused(nullptr, nullptr);
}

KORVI_EXPORT bool lp_add_home(const char *pszHomename, int iDefaultService, const char *user,
                              const char *pszHomedir) noexcept
{
	if (pszHomename == nullptr || user == nullptr || pszHomedir == nullptr || pszHomedir[0] == '\0')
		return false;
	if (!valid_snum(iDefaultService))
		return false;
	int i = lp_add_service(pszHomename, iDefaultService);
	if (i < 0)
		return false;
	// Both pointers are fetched only after lp_add_service(), which may have moved the ServicePtrs
	// array.
	struct loadparm_service *s = ServicePtrs[i];
	const char *tpath = ServicePtrs[iDefaultService]->path;
	HPOOL_CTX *frame = hpool_new(nullptr);
	char *defpath = lp_path(frame, -1);
	bool ok = true;
	// The home directory is used only where the template has no path of its own: none, an empty
	// one, or the same as the default service's. Otherwise the path copied from the template
	// stays.
	if (tpath == nullptr || tpath[0] == '\0' || (defpath != nullptr && strequal(tpath, defpath)))
		ok = lpcfg_string_set(s, &s->path, pszHomedir);
	hpool_free(frame);
	if (!ok)
		return false;
	if (!set_home_comment(s, user))
		return false;
	// These two come from the global defaults, not from the template whose values were just
	// copied.
	s->browseable = sDefault.browseable;
	s->access_based_share_enum = sDefault.access_based_share_enum;
	s->autoloaded = true;
	DEBUG(3, ("adding home's share [%s] for user '%s' at '%s'\n", pszHomename, user, s->path));
	return true;
}

KORVI_EXPORT bool lp_add_printer(const char *pszPrintername, int iDefaultService) noexcept
{
	if (pszPrintername == nullptr || !valid_snum(iDefaultService))
		return false;
	int i = lp_add_service(pszPrintername, iDefaultService);
	if (i < 0)
		return false;
	struct loadparm_service *s = ServicePtrs[i];
	if (!setup_printer_share(s, pszPrintername, sDefault.browseable))
		return false;
	s->oplocks = false;
	return true;
}

KORVI_EXPORT int lp_servicenumber(const char *pszServiceName) noexcept
{
	if (pszServiceName == nullptr)
		return -1;
	// The search runs from the highest slot down, so of two names that are equal after
	// substitution the one in the higher slot wins.
	for (int i = iNumServices - 1; i >= 0; i--) {
		if (!valid_snum(i) || ServicePtrs[i]->szService == nullptr)
			continue;
		char buf[256];
		// Substitution works in a buffer, so the stored name keeps its variables. This is why the
		// index cannot be used here: it knows only the names as written.
		snprintf(buf, sizeof(buf), "%s", ServicePtrs[i]->szService);
		standard_sub_basic(get_current_username(), current_user_info.domain, buf, sizeof(buf));
		if (!strequal(buf, pszServiceName))
			continue;
		if (ServicePtrs[i]->usershare != 1)
			return i;
		// A user share follows its definition file.
		char *path = hpool_asprintf(nullptr, "%s/%s", Globals.usershare_path, ServicePtrs[i]->szService);
		struct stat st;
		bool exists = path != nullptr && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
		hpool_free(path);
		if (!exists) {
			// The hook needs the share name and so has to run before the service is freed.
			if (usershare_sec_delete != nullptr)
				usershare_sec_delete(ServicePtrs[i]->szService);
			free_service_byindex(i);
			return -1;
		}
		// Seconds and nanoseconds are both compared, so a second change within the same second is
		// noticed too.
		if (st.st_mtim.tv_sec != ServicePtrs[i]->usershare_last_mod.tv_sec ||
		    st.st_mtim.tv_nsec != ServicePtrs[i]->usershare_last_mod.tv_nsec) {
			// The name is copied first because freeing the service releases it. Reloading may
			// place the share in another slot, so the caller must use the number returned here.
			char *name = hpool_strdup(nullptr, ServicePtrs[i]->szService);
			free_service_byindex(i);
			int r = name != nullptr ? load_usershare_service(name) : -1;
			hpool_free(name);
			return r;
		}
		return i;
	}
	DEBUG(7, ("lp_servicenumber: couldn't find %s\n", pszServiceName));
	return -1;
}

KORVI_EXPORT void lp_add_one_printer(const char *name, const char *comment) noexcept
{
	int printers = lp_servicenumber("printers");
	// Without a "printers" service there is no template, and a name already in use is left as it
	// is.
	if (name == nullptr || printers < 0 || lp_servicenumber(name) >= 0)
		return;
	if (!lp_add_printer(name, printers))
		return;
	// lp_add_printer() only reports success, so the new slot is looked up by name.
	int i = lp_servicenumber(name);
	if (i < 0)
		return;
	// no way to report: a comment that cannot be copied leaves the printer's own
	settle_default(lpcfg_string_set(ServicePtrs[i], &ServicePtrs[i]->comment, comment), &ServicePtrs[i]->comment);
	ServicePtrs[i]->autoloaded = true;
}

} // extern "C"
