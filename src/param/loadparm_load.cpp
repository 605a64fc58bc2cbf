// Loading files into a loadparm context, its shares, the list of files read
// and printing a configuration back as smb.conf text.

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <time.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/util_proc.h>
#include <korvi/util_string.h>
#include <korvi/util_strlist.h>

#include "param/param_internal.h"
#include "os/narrow.h"

using namespace korvi::param;

namespace korvi::param {
struct loadparm_context *process_context();
void set_process_context(struct loadparm_context *lp_ctx);
} // namespace korvi::param

namespace {

// 0 stands for a null name as well as a file that cannot be examined. Callers treat it as no known
// time, not as a change in itself.
time_t file_modtime(const char *name)
{
	struct stat st;
	if (name == nullptr || stat(name, &st) != 0)
		return 0;
	return st.st_mtime;
}

bool is_global_section_name(const char *name)
{
	return parm_names_equal(name, "global") || parm_names_equal(name, "globals");
}

bool lpcfg_after_load(struct loadparm_context *lp_ctx)
{
	HPOOL_CTX *tmp = hpool_new(lp_ctx);
	if (tmp == nullptr)
		return false;
	// A server that offers WINS itself and has no WINS server configured is pointed at the
	// loopback address. This is done for private contexts as well, before the test for the global
	// one.
	if (lp_ctx->globals->wins_server == nullptr && lp_ctx->globals->wins_support &&
	    !lpcfg_do_global_parameter(lp_ctx, "wins server", "127.0.0.1")) {
		hpool_free(tmp);
		return false;
	}
	// What follows changes state of the whole process: the panic action, character conversion,
	// logging and the environment. Only the global context may do that.
	if (!lp_ctx->global) {
		hpool_free(tmp);
		return true;
	}
	panic_action = lp_ctx->globals->panic_action;
	reload_charcnv(lp_ctx);

	struct debug_settings settings;
	memset(&settings, 0, sizeof(settings));
	settings.max_log_size = 0;
	settings.timestamp_logs = lp_ctx->globals->timestamp_logs;
	settings.debug_prefix_timestamp = lp_ctx->globals->debug_prefix_timestamp;
	settings.debug_hires_timestamp = lp_ctx->globals->debug_hires_timestamp;
	settings.debug_pid = lp_ctx->globals->debug_pid;
	settings.debug_uid = lp_ctx->globals->debug_uid;
	settings.debug_class = lp_ctx->globals->debug_class;
	debug_set_settings(&settings, lp_ctx->globals->logging, lp_ctx->globals->syslog, lp_ctx->globals->syslog_only);

	// The setting is passed on through the environment, and the variable is removed when the
	// option is off so that an earlier load does not linger.
	if (lpcfg_parm_bool(lp_ctx, nullptr, "socket", "testnonblock", false))
		setenv("SOCKET_TESTNONBLOCK", "1", 1);
	else
		unsetenv("SOCKET_TESTNONBLOCK");
	hpool_free(tmp);
	return true;
}

// The last share whose name equals name, case and white space ignored.
struct loadparm_service *find_service_by_name(struct loadparm_context *lp_ctx, const char *name)
{
	uint32_t h = name_hash(name);
	for (int i = lp_ctx->iNumServices - 1; i >= 0; i--) {
		struct loadparm_service *s = lp_ctx->services[i];
		// The hash is compared first to avoid most string comparisons. This works only while
		// service_hashes is kept in step with services, and while names that parm_names_equal()
		// accepts have equal hashes.
		if (s != nullptr && lp_ctx->service_hashes[i] == h && s->szService != nullptr &&
		    parm_names_equal(s->szService, name))
			return s;
	}
	return nullptr;
}

// A map with every row set, copied into each new copy map.
const struct bitmap *all_rows_map()
{
	// Built once, on the first call, and shared afterwards; callers copy it and must not change
	// it.
	static const struct bitmap *map = [] {
		struct bitmap *m = bitmap_hpool(hpool_autofree_context(), num_parameters());
		for (int i = 0; m != nullptr && i < num_parameters(); i++)
			bitmap_set(m, (unsigned)i);
		return m;
	}();
	return map;
}

// The per-share main rows in table order, ended by -1.
const int16_t *share_rows()
{
	// The list is built once so that copy_service() does not have to pass over the global and
	// synonym rows for every service it copies.
	static const struct rows {
		int16_t r[1024];
		rows()
		{
			int n = 0;
			for (int i = 0; parm_table[i].label != nullptr; i++) {
				// the table has fewer rows than r has room for
				KORVI_BOUND(i >= 0 && i < 1023 && n <= i);
				if (parm_table[i].p_class == P_LOCAL && !(parm_table[i].flags & FLAG_SYNONYM))
					r[n++] = (int16_t)i;
			}
			r[n] = -1;
		}
	} rows;
	return rows.r;
}

struct file_lists *find_file(struct file_lists *list, const char *name)
{
	for (; list != nullptr; list = list->next)
		if (strcmp(list->name, name) == 0)
			return list;
	return nullptr;
}

// Entries that contain a blank are quoted so that they can be read back as one: the entries "a b"
// and c, printed with a comma separator, give "a b", c. The separator is written only between
// entries, not after the last.
void print_list(const char **list, const char *sep, FILE *f)
{
	if (list == nullptr)
		return;
	for (size_t i = 0; list[i] != nullptr; i++) {
		if (strchr(list[i], ' ') != nullptr)
			fprintf(f, "\"%s\"", list[i]);
		else
			fputs(list[i], f);
		if (list[i + 1] != nullptr)
			fputs(sep, f);
	}
}

bool strings_equal_ci_empty_absent(const char *a, const char *b)
{
	if (a == nullptr)
		a = "";
	if (b == nullptr)
		b = "";
	return strwicmp(a, b) == 0;
}

} // namespace

namespace korvi::param {

// Takes over n2 in both outcomes: on a change it becomes the entry's subfname, otherwise it is
// freed. The caller must not use it afterwards.
bool file_entry_changed(struct file_lists *f, char *n2)
{
	char tbuf[64];
	DEBUG(6, ("file %s -> %s  last mod_time: %s\n", f->name, n2, ctime_r(&f->modtime, tbuf)));
	time_t mod_time = file_modtime(n2);
	// A time of 0 is not a change, so a file that has disappeared does not trigger a reload by
	// itself. A different or missing substituted name does, whatever the time is.
	if ((mod_time != 0 && mod_time != f->modtime) || f->subfname == nullptr || strcmp(n2, f->subfname) != 0) {
		DEBUG(6, ("file %s modified: %s\n", n2, ctime_r(&mod_time, tbuf)));
		// Storing the new time makes the change count once; the next check compares against this
		// state.
		f->modtime = mod_time;
		hpool_free(f->subfname);
		f->subfname = hpool_steal(f, n2);
		return true;
	}
	hpool_free(n2);
	return false;
}

// Used by both the kx3 table and the loadparm contexts. Name and comment are set first, so on
// failure the flags are still those copied from the template.
bool setup_printer_share(struct loadparm_service *s, const char *printername, bool browseable)
{
	if (!lpcfg_string_set(s, &s->printer_name, printername) || !lpcfg_string_set(s, &s->comment, "From Printcap"))
		return false;
	s->browseable = browseable;
	s->read_only = false;
	s->printable = true;
	DEBUG(3, ("adding printer service %s\n", printername));
	return true;
}

bool set_home_comment(struct loadparm_service *s, const char *user)
{
	// A comment that is already there, for instance one copied from the template, is kept. Only a
	// null or empty one is replaced.
	if (s->comment != nullptr && s->comment[0] != '\0')
		return true;
	char *c = hpool_asprintf(s, "Home directory of %s", user);
	if (c == nullptr)
		return false;
	bool ok = lpcfg_string_set(s, &s->comment, c);
	hpool_free(c);
	return ok;
}

// The pointers address the fields, not their values, and type decides how they are read; it must
// be the type of the table row the fields belong to.
bool parm_equal(parm_type type, void *ptr1, void *ptr2)
{
	switch (type) {
	case P_BOOL:
	// Reversed booleans are compared as stored. Both sides are reversed alike, so the result is
	// the same.
	case P_BOOLREV:
		return *(bool *)ptr1 == *(bool *)ptr2;
	case P_CHAR:
		return *(char *)ptr1 == *(char *)ptr2;
	case P_INTEGER:
	case P_ENUM:
	case P_OCTAL:
	case P_BYTES:
		return *(int *)ptr1 == *(int *)ptr2;
	case P_LIST:
	case P_CMDLIST:
		// Lists are compared by content, so two separately allocated copies are equal.
		return str_list_equal(*(const char ***)ptr1, *(const char ***)ptr2);
	case P_STRING:
	case P_USTRING:
		// Strings ignore case here and null equals "", so a share that differs from the default
		// only in this way is not printed by lpcfg_dump_a_service().
		return strings_equal_ci_empty_absent(*(char **)ptr1, *(char **)ptr2);
	}
	return false;
}

// Tells whether a field holds the zero of its type. For strings and lists that is null only: an
// empty string counts as a value and is still printed.
bool is_default_zero(const struct parm_struct *p, void *ptr)
{
	switch (p->type) {
	case P_BOOL:
	case P_BOOLREV:
		return !*(bool *)ptr;
	case P_LIST:
	case P_CMDLIST:
		return *(void **)ptr == nullptr;
	case P_STRING:
	case P_USTRING:
		return *(char **)ptr == nullptr;
	case P_CHAR:
		return *(char *)ptr == 0;
	default:
		return *(int *)ptr == 0;
	}
}

bool lpcfg_common_include(struct loadparm_context *lp_ctx, const char *fname, char **ptr)
{
	// The depth is kept in the context and limits nesting, not the number of includes, so a file
	// that includes itself ends with an error instead of exhausting the stack.
	if (lp_ctx->include_depth >= kMaxIncludeDepth) {
		DEBUG(0, ("Error: Maximum include depth (%u) exceeded!\n", kMaxIncludeDepth));
		return false;
	}
	char *filename = hpool_strdup(lp_ctx, fname);
	if (filename == nullptr)
		return false;
	// The name is recorded before checking that the file exists. A missing one is listed with time
	// 0, so lpcfg_file_list_changed() notices when it is created later.
	add_to_file_list(lp_ctx, &lp_ctx->file_list, fname, filename);
	if (!lpcfg_string_set(lp_ctx, ptr, filename)) {
		hpool_free(filename);
		return false;
	}
	struct stat st;
	if (stat(filename, &st) == 0) {
		lp_ctx->include_depth++;
		// The file is read with the same handlers and context, so its lines continue the section
		// in which the include stood. The result is held in ret so that the depth is lowered on
		// failure too.
		bool ret = pm_process(filename, do_section, lpcfg_do_parameter, lp_ctx);
		lp_ctx->include_depth--;
		hpool_free(filename);
		return ret;
	}
	const char *pct = strchr(filename, '%');
	// A missing file is no error if its name has a percent sign followed by a letter, as in
	// "smb.conf.%m". Only the first percent sign is looked at.
	if (pct != nullptr && isalpha((unsigned char)pct[1])) {
		DEBUG(2, ("Tried to load %s but variable substitution in filename, ignoring file.\n", filename));
		hpool_free(filename);
		return true;
	}
	DEBUG(2, ("Can't find include file %s\n", filename));
	hpool_free(filename);
	return false;
}

// Accessor helpers.
const char *global_string(struct loadparm_context *lp_ctx, const char *value)
{
	// Null means no context, while an unset value gives "", so callers can tell the two apart.
	if (lp_ctx == nullptr)
		return nullptr;
	return value != nullptr ? value : "";
}

char *global_string_copy(struct loadparm_context *lp_ctx, HPOOL_CTX *ctx, const char *value)
{
	// A value that is set goes through the kx3 lp_string() hook when there is one; in the other
	// cases it is copied as it stands.
	if (lp_ctx->s3_fns != nullptr && value != nullptr)
		return lp_ctx->s3_fns->lp_string(ctx, value);
	return hpool_strdup(ctx, value != nullptr ? value : "");
}

char *share_string_copy(HPOOL_CTX *ctx, const char *svc_value, const char *def_value)
{
	// Only a null share value falls back to the default; an empty one overrides it and gives an
	// empty copy.
	const char *v = svc_value != nullptr ? svc_value : def_value;
	return hpool_strdup(ctx, v != nullptr ? v : "");
}

} // namespace korvi::param

extern "C" {

KORVI_EXPORT const char *lp_default_path(void) noexcept
{
	const char *s = getenv("SMB_CONF_PATH");
	// The environment wins over the built-in path. lpcfg_load() sets this variable after a
	// successful load, so later calls return the file last loaded that way.
	return s != nullptr ? s : dyn_CONFIGFILE;
}

KORVI_EXPORT const char *lpcfg_configfile(struct loadparm_context *lp_ctx) noexcept
{
	return lp_ctx != nullptr ? lp_ctx->szConfigFile : nullptr;
}

// Files are listed by the name as written. Null arguments and failed allocations leave the list as
// it was, and the caller is not told.
KORVI_EXPORT void add_to_file_list(HPOOL_CTX *mem_ctx, struct file_lists **list, const char *fname,
                                   const char *subfname) noexcept
{
	if (list == nullptr || fname == nullptr || subfname == nullptr)
		return;
	struct file_lists *f = find_file(*list, fname);
	if (f != nullptr) {
		time_t t = file_modtime(subfname);
		// A known file only has its time refreshed, and a file that cannot be examined keeps the
		// old time. The stored subfname is not touched.
		if (t != 0)
			f->modtime = t;
		return;
	}
	f = hpool_zero(mem_ctx, struct file_lists);
	if (f != nullptr) {
		f->name = hpool_strdup(f, fname);
		f->subfname = hpool_strdup(f, subfname);
	}
	// One test covers all three allocations, so an entry in the list has both of its strings and
	// file_entry_changed() can use the name unchecked.
	if (f == nullptr || f->name == nullptr || f->subfname == nullptr) {
		DEBUG(0, ("Unable to add file to file list: %s\n", fname));
		hpool_free(f);
		return;
	}
	f->modtime = file_modtime(subfname);
	f->next = *list;
	*list = f;
}

KORVI_EXPORT bool lpcfg_file_list_changed(struct loadparm_context *lp_ctx) noexcept
{
	if (lp_ctx == nullptr)
		return false;
	DEBUG(6, ("lpcfg_file_list_changed()\n"));
	for (struct file_lists *f = lp_ctx->file_list; f != nullptr; f = f->next) {
		char *n2 = hpool_strdup(lp_ctx, f->name);
		// Running out of memory is reported as unchanged, so it does not cause a reload.
		if (n2 == nullptr)
			return false;
		if (korvi::param::file_entry_changed(f, n2))
			return true;
	}
	return false;
}

// A set bit in the map allows copy_service() to overwrite that row. A new map has all of them set,
// so nothing is protected yet.
KORVI_EXPORT void init_copymap(struct loadparm_service *pservice) noexcept
{
	if (pservice == nullptr)
		return;
	hpool_free(pservice->copymap);
	pservice->copymap = bitmap_hpool(pservice, num_parameters());
	if (pservice->copymap == nullptr) {
		DEBUG(0, ("Couldn't allocate copymap!! (size %d)\n", num_parameters()));
		return;
	}
	bitmap_copy(pservice->copymap, all_rows_map());
}

// Copies the per-share parameters. With a map, only rows whose bit is set are overwritten. Without
// one the destination counts as new: all rows are copied and it gets a copy map of its own. Null
// arguments do nothing.
KORVI_EXPORT void copy_service(struct loadparm_service *pserviceDest, struct loadparm_service *pserviceSource,
                               struct bitmap *pcopymapDest) noexcept
{
	if (pserviceDest == nullptr || pserviceSource == nullptr)
		return;
	bool not_added = pcopymapDest == nullptr;
	for (const int16_t *r = share_rows(); *r >= 0; r++) {
		int i = *r;
		const struct parm_struct *p = &parm_table[i];
		if (!not_added && !bitmap_query(pcopymapDest, (unsigned)i))
			continue;
		void *src = field_ptr(pserviceSource, p);
		void *dst = field_ptr(pserviceDest, p);
		switch (p->type) {
		case P_BOOL:
		case P_BOOLREV:
		// Booleans and characters are copied as a single byte. Types without a case of their own
		// are stored as int and take the default branch.
		case P_CHAR:
			*(char *)dst = *(char *)src;
			break;
		case P_LIST:
		case P_CMDLIST:
			// The old list is freed first and the new one is a copy made for the destination, so
			// the two services do not share it and can be freed independently.
			hpool_free(*(void **)dst);
			*(const char ***)dst = str_list_copy_const(pserviceDest, *(const char ***)src);
			break;
		// No way to report here: a text that cannot be copied leaves the
		// field as it was, and an absent one empty.
		case P_STRING:
			settle_default(lpcfg_string_set(pserviceDest, (char **)dst, *(char **)src), (char **)dst);
			break;
		case P_USTRING:
			settle_default(lpcfg_string_set_upper(pserviceDest, (char **)dst, *(char **)src), (char **)dst);
			break;
		default:
			*(int *)dst = *(int *)src;
			break;
		}
	}
	if (not_added) {
		// The map starts with all bits set and then takes on the source's, if it has one, so rows
		// protected in the source are protected in the new service too.
		init_copymap(pserviceDest);
		if (pserviceSource->copymap != nullptr && pserviceDest->copymap != nullptr)
			bitmap_copy(pserviceDest->copymap, pserviceSource->copymap);
	}
	// Parametric options have no table row, so the map does not filter them. They are merged one
	// by one into the destination's list with their priority.
	for (struct parmlist_entry *data = pserviceSource->param_opt; data != nullptr; data = data->next)
		set_param_opt(pserviceDest, &pserviceDest->param_opt, data->key, data->value, data->priority);
}

KORVI_EXPORT struct loadparm_service *
lpcfg_add_service(struct loadparm_context *lp_ctx, const struct loadparm_service *pservice, const char *name) noexcept
{
	if (lp_ctx == nullptr)
		return nullptr;
	if (lp_ctx->s3_fns != nullptr)
		smb_panic("Add a service should not be called on an kx3 loadparm ctx");
	// Without a template the context's own default service is copied.
	if (pservice == nullptr)
		pservice = lp_ctx->sDefault;
	uint32_t hash = name != nullptr ? name_hash(name) : 0;
	if (name != nullptr) {
		struct loadparm_service *s = find_service_by_name(lp_ctx, name);
		if (s != nullptr) {
			// A section name seen again reuses the existing share. Its parametric options are
			// dropped, but its ordinary parameters keep their values until they are set again.
			free_param_opts(&s->param_opt);
			return s;
		}
	}
	int i;
	// An empty slot left by lpcfg_killunused() is filled first, so the numbers of other shares do
	// not change.
	for (i = 0; i < lp_ctx->iNumServices; i++)
		if (lp_ctx->services[i] == nullptr)
			break;
	if (i == lp_ctx->iNumServices) {
		KORVI_BOUND(lp_ctx->iNumServices >= 0 && lp_ctx->iNumServices < INT_MAX);
		auto **tsp = hpool_realloc_array(lp_ctx, lp_ctx->services, struct loadparm_service *,
		                                 lp_ctx->iNumServices + 1);
		if (tsp == nullptr) {
			DEBUG(0, ("lpcfg_add_service: failed to enlarge services!\n"));
			return nullptr;
		}
		lp_ctx->services = tsp;
		lp_ctx->services[lp_ctx->iNumServices] = nullptr;
		uint32_t *th = hpool_realloc_array(lp_ctx, lp_ctx->service_hashes, uint32_t, lp_ctx->iNumServices + 1);
		// If only the first array could grow, the count is still the old one. The extra slot is
		// then simply not in use, and the next attempt resizes again.
		if (th == nullptr) {
			DEBUG(0, ("lpcfg_add_service: failed to enlarge services!\n"));
			return nullptr;
		}
		lp_ctx->service_hashes = th;
		// Counted only after both arrays have grown, because find_service_by_name() reads the two
		// with the same index.
		lp_ctx->iNumServices++;
	}
	struct loadparm_service *s = hpool_zero(lp_ctx->services, struct loadparm_service);
	if (s == nullptr) {
		DEBUG(0, ("lpcfg_add_service: out of memory!\n"));
		return nullptr;
	}
	lp_ctx->services[i] = s;
	lp_ctx->service_hashes[i] = hash;
	copy_service(s, const_cast<struct loadparm_service *>(pservice), nullptr);
	// a share that cannot hold its name is not added
	if (name != nullptr && !lpcfg_string_set(s, &s->szService, name)) {
		lp_ctx->services[i] = nullptr;
		hpool_free(s);
		return nullptr;
	}
	return s;
}

KORVI_EXPORT bool lpcfg_add_home(struct loadparm_context *lp_ctx, const char *pszHomename,
                                 struct loadparm_service *default_service, const char *user,
                                 const char *pszHomedir) noexcept
{
	if (lp_ctx == nullptr || pszHomename == nullptr || user == nullptr || pszHomedir == nullptr)
		return false;
	struct loadparm_service *s = lpcfg_add_service(lp_ctx, default_service, pszHomename);
	if (s == nullptr)
		return false;
	const char *tpath = default_service != nullptr ? default_service->path : nullptr;
	// Without a path of its own in the template the home directory itself becomes the path. A
	// template path equal to the default service's does not count as its own.
	if (tpath == nullptr || tpath[0] == '\0' || strequal(tpath, lp_ctx->sDefault->path)) {
		if (!lpcfg_string_set(s, &s->path, pszHomedir))
			return false;
	} else {
		char *p = hpool_strdup(s, tpath);
		// In a template path %H is replaced by the home directory: "%H/docs" with "/home/u1" gives
		// "/home/u1/docs". The work is done on copies, so the template stays usable for the next
		// user.
		char *np = p != nullptr ? string_sub_hpool(s, p, "%H", pszHomedir) : nullptr;
		bool ok = np != nullptr && lpcfg_string_set(s, &s->path, np);
		hpool_free(np);
		hpool_free(p);
		if (!ok)
			return false;
	}
	if (!set_home_comment(s, user))
		return false;
	// Both flags follow the template when there is one and the context's default service
	// otherwise, even if the share already existed with other values.
	s->available = default_service != nullptr ? default_service->available : lp_ctx->sDefault->available;
	s->browseable = default_service != nullptr ? default_service->browseable : lp_ctx->sDefault->browseable;
	DEBUG(3, ("adding home's share [%s] for user '%s' at '%s'\n", pszHomename, user, s->path));
	return true;
}

KORVI_EXPORT bool lpcfg_add_printer(struct loadparm_context *lp_ctx, const char *pszPrintername,
                                    struct loadparm_service *default_service) noexcept
{
	if (lp_ctx == nullptr || pszPrintername == nullptr)
		return false;
	struct loadparm_service *s = lpcfg_add_service(lp_ctx, default_service, pszPrintername);
	if (s == nullptr)
		return false;
	return setup_printer_share(s, pszPrintername,
	                           default_service != nullptr ? default_service->browseable
	                                                      : lp_ctx->sDefault->browseable);
}

// Checks and repairs a finished share. Only a missing name gives false, which makes the load fail;
// the other problems are corrected in the record and the result stays true.
KORVI_EXPORT bool lpcfg_service_ok(struct loadparm_service *service) noexcept
{
	if (service == nullptr)
		return false;
	bool bRetval = true;
	if (service->szService == nullptr || service->szService[0] == '\0') {
		DEBUG(0, ("The following message indicates an internal error:\n"));
		DEBUG(0, ("No service name in service entry.\n"));
		bRetval = false;
	}
	const char *name = service->szService != nullptr ? service->szService : "";
	// The printers section is made printable whatever was configured, and it is always taken out
	// of browsing.
	if (parm_names_equal(name, "printers")) {
		if (!service->printable) {
			DEBUG(0, ("WARNING: [%s] service MUST be printable!\n", name));
			service->printable = true;
		}
		service->browseable = false;
	}
	// A share without a path is made unavailable rather than refused. The homes section is exempt,
	// as is a share with an msdfs proxy.
	if ((service->path == nullptr || service->path[0] == '\0') && strwicmp(name, "homes") != 0 &&
	    (service->msdfs_proxy == nullptr || service->msdfs_proxy[0] == '\0')) {
		DEBUG(0, ("WARNING: No path in service %s - making it unavailable!\n", name));
		service->available = false;
	}
	if (!service->available)
		DEBUG(1, ("NOTE: Service %s is flagged unavailable.\n", name));
	return bRetval;
}

KORVI_EXPORT bool do_section(const char *pszSectionName, void *userdata) noexcept
{
	auto *lp_ctx = static_cast<struct loadparm_context *>(userdata);
	if (lp_ctx == nullptr || pszSectionName == nullptr)
		return false;
	// A kx3 context keeps its own services, so the section is handed over before any field of this
	// context is changed.
	if (lp_ctx->s3_fns != nullptr)
		return lp_ctx->s3_fns->do_section(pszSectionName, lp_ctx);
	bool isglobal = is_global_section_name(pszSectionName);
	lp_ctx->bInGlobalSection = isglobal;
	if (isglobal) {
		DEBUG(4, ("Processing section \"[%s]\"\n", pszSectionName));
		return true;
	}
	// A share can be checked only once all its lines have been read, which is when the next share
	// section begins. lpcfg_load() does the same for the last one.
	if (lp_ctx->currentService != nullptr && !lpcfg_service_ok(lp_ctx->currentService))
		return false;
	DEBUG(4, ("Processing section \"[%s]\"\n", pszSectionName));
	lp_ctx->currentService = lpcfg_add_service(lp_ctx, lp_ctx->sDefault, pszSectionName);
	if (lp_ctx->currentService == nullptr) {
		DEBUG(0, ("Failed to add a new service\n"));
		return false;
	}
	return true;
}

// Handles a copy setting within a share. The source must already exist, so in a file the section
// copied from has to come before the one that copies it. ptr is the field that keeps the name.
KORVI_EXPORT bool handle_copy(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                              const char *pszParmValue, char **ptr) noexcept
{
	if (lp_ctx == nullptr || pszParmValue == nullptr)
		return false;
	DEBUG(3, ("Copying service from service %s\n", pszParmValue));
	struct loadparm_service *src = nullptr;
	if (lp_ctx->s3_fns != nullptr) {
		src = lp_ctx->s3_fns->lp_service(pszParmValue);
	} else {
		src = find_service_by_name(lp_ctx, pszParmValue);
	}
	if (service == nullptr) {
		DEBUG(0, ("Unable to copy service - invalid service destination.\n"));
		return false;
	}
	if (src == nullptr) {
		DEBUG(0, ("Unable to copy service - source not found: %s\n", pszParmValue));
		return false;
	}
	// The records are compared, not the names, so a share named in different case is still
	// recognised as itself.
	if (src == service) {
		DEBUG(0, ("Can't copy service %s - unable to copy self!\n", pszParmValue));
		return false;
	}
	// The name is kept from a copy taken first: it may be the service's own
	// setting, which the copy of the other service's replaces.
	char *name = hpool_strdup(nullptr, pszParmValue);
	if (name == nullptr)
		return false;
	// The share's own map is used, so only rows whose bit is still set are overwritten. The name
	// is written afterwards, because the copy may replace that field.
	copy_service(service, src, service->copymap);
	bool ok = lpcfg_string_set(service, ptr, name);
	hpool_free(name);
	return ok;
}

KORVI_EXPORT struct loadparm_service *lpcfg_service(struct loadparm_context *lp_ctx, const char *service_name) noexcept
{
	if (lp_ctx == nullptr || service_name == nullptr)
		return nullptr;
	if (lp_ctx->s3_fns != nullptr)
		return lp_ctx->s3_fns->lp_service(service_name);
	// The search goes from the last slot down and skips empty ones. It compares whole names with
	// strcasecmp_m() and does not use the stored hashes.
	for (int i = lp_ctx->iNumServices - 1; i >= 0; i--) {
		struct loadparm_service *s = lp_ctx->services[i];
		if (s != nullptr && s->szService != nullptr && strcasecmp_m(s->szService, service_name) == 0)
			return s;
	}
	DEBUG(7, ("lpcfg_servicenumber: couldn't find %s\n", service_name));
	return nullptr;
}

KORVI_EXPORT struct loadparm_service *lpcfg_servicebynum(struct loadparm_context *lp_ctx, int snum) noexcept
{
	if (lp_ctx == nullptr)
		return nullptr;
	if (lp_ctx->s3_fns != nullptr)
		return lp_ctx->s3_fns->lp_servicebynum(snum);
	if (snum < 0 || snum >= lp_ctx->iNumServices)
		return nullptr;
	// The result is null not only out of range but also for a slot that was emptied, so callers
	// looping up to lpcfg_numservices() have to test it.
	return lp_ctx->services[snum];
}

KORVI_EXPORT int lpcfg_numservices(struct loadparm_context *lp_ctx) noexcept
{
	if (lp_ctx == nullptr)
		return 0;
	if (lp_ctx->s3_fns != nullptr)
		return lp_ctx->s3_fns->lp_numservices();
	return lp_ctx->iNumServices;
}

KORVI_EXPORT void lpcfg_killunused(struct loadparm_context *lp_ctx, void *private_data,
                                   bool (*snumused)(void *, int)) noexcept
{
	if (lp_ctx == nullptr)
		return;
	if (lp_ctx->s3_fns != nullptr)
		smb_panic("Cannot be used from an kx3 loadparm ctx");
	for (int i = 0; i < lp_ctx->iNumServices; i++) {
		if (lp_ctx->services[i] == nullptr)
			continue;
		// A null callback means that no share is in use, so all of them go. The slots stay in the
		// array as null and the count is not lowered, which allows this to run inside the loop.
		if (snumused == nullptr || !snumused(private_data, i)) {
			hpool_free(lp_ctx->services[i]);
			lp_ctx->services[i] = nullptr;
		}
	}
}

KORVI_EXPORT struct smb_iconv_handle *lpcfg_iconv_handle(struct loadparm_context *lp_ctx) noexcept
{
	if (lp_ctx == nullptr)
		return get_iconv_handle();
	return lp_ctx->iconv_handle;
}

KORVI_EXPORT void reload_charcnv(struct loadparm_context *lp_ctx) noexcept
{
	// Only the global context may replace the conversion handle of the process; for another one
	// this does nothing.
	if (lp_ctx == nullptr || !lp_ctx->global)
		return;
	// The previous handle is given to the reinit call: the context's own if it has one, else the
	// process-wide one. Afterwards both pointers name the same handle.
	struct smb_iconv_handle *old = lp_ctx->iconv_handle != nullptr ? lp_ctx->iconv_handle : global_iconv_handle;
	lp_ctx->iconv_handle = smb_iconv_handle_reinit_lp(lp_ctx, lp_ctx, old);
	global_iconv_handle = lp_ctx->iconv_handle;
}

KORVI_EXPORT bool lpcfg_load(struct loadparm_context *lp_ctx, const char *filename) noexcept
{
	if (lp_ctx == nullptr || filename == nullptr)
		return false;
	char *copy = hpool_strdup(lp_ctx, filename);
	// The copy is made before the old name is released, so a failed allocation leaves the context
	// with its previous file name.
	if (copy == nullptr)
		return false;
	hpool_free(const_cast<char *>(lp_ctx->szConfigFile));
	lp_ctx->szConfigFile = copy;
	// A kx3 context leaves the rest to its own loader, so the file list, the environment variable
	// and the loaded flag are not set here.
	if (lp_ctx->s3_fns != nullptr)
		return lp_ctx->s3_fns->lp_load_no_reinit(filename);

	// Lines before the first section header count as global. The current service is cleared below
	// so that a share from an earlier load is not checked again.
	lp_ctx->bInGlobalSection = true;
	DEBUG(2, ("lpcfg_load: refreshing parameters from %s\n", filename));
	add_to_file_list(lp_ctx, &lp_ctx->file_list, filename, filename);
	lp_ctx->currentService = nullptr;
	bool bRetval = pm_process(filename, do_section, lpcfg_do_parameter, lp_ctx);
	DEBUG(4, ("pm_process() returned %s\n", bRetval ? "Yes" : "No"));
	// No further header follows the last share, so do_section() has not checked it yet.
	if (bRetval && lp_ctx->currentService != nullptr)
		bRetval = lpcfg_service_ok(lp_ctx->currentService);
	if (bRetval)
		bRetval = lpcfg_after_load(lp_ctx);
	reload_charcnv(lp_ctx);
	if (bRetval) {
		// Only a complete success is published: the path for lp_default_path() and child
		// processes, the context for the process, and the loaded flag.
		setenv("SMB_CONF_PATH", filename, 1);
		set_process_context(lp_ctx);
		lp_ctx->loaded = true;
	}
	return bRetval;
}

KORVI_EXPORT bool lpcfg_load_default(struct loadparm_context *lp_ctx) noexcept
{
	if (lp_ctx == nullptr)
		return false;
	const char *path = lp_default_path();
	struct stat st;
	// A missing default file is not an error. The values already in the context are put into
	// effect as after a load.
	if (stat(path, &st) != 0)
		return lpcfg_after_load(lp_ctx);
	return lpcfg_load(lp_ctx, path);
}

KORVI_EXPORT void lpcfg_print_parameter(const struct parm_struct *p, void *ptr, FILE *f) noexcept
{
	if (p == nullptr || ptr == nullptr || f == nullptr)
		return;
	switch (p->type) {
	case P_ENUM:
		for (int i = 0; p->enum_list[i].name != nullptr; i++)
			if (*(int *)ptr == p->enum_list[i].value) {
				fputs(p->enum_list[i].name, f);
				break;
			}
		break;
	case P_BOOL:
		fputs(*(bool *)ptr ? "Yes" : "No", f);
		break;
	case P_BOOLREV:
		// The stored value is turned round again so that the text matches the sense of the
		// parameter's label.
		fputs(*(bool *)ptr ? "No" : "Yes", f);
		break;
	case P_INTEGER:
	case P_BYTES:
		fprintf(f, "%d", *(int *)ptr);
		break;
	case P_CHAR:
		fputc(*(char *)ptr, f);
		break;
	case P_OCTAL: {
		int val = *(int *)ptr;
		// -1 is written as such, as its bits would otherwise come out as a long octal number.
		// Other values have a leading 0 and at least three digits: mode 0755 prints "0755" and 8
		// prints "0010".
		if (val == -1)
			fputs("-1", f);
		else
			fprintf(f, "0%03o", (unsigned)val);
		break;
	}
	case P_CMDLIST:
		print_list(*(const char ***)ptr, " ", f);
		break;
	case P_LIST:
		print_list(*(const char ***)ptr, ", ", f);
		break;
	case P_STRING:
	case P_USTRING:
		if (*(char **)ptr != nullptr)
			fputs(*(char **)ptr, f);
		break;
	}
}

// Writes the global section. Without show_defaults a row is left out if it is flagged as default
// or holds the zero of its type. Synonyms are skipped, so a field is printed under its main label.
KORVI_EXPORT void lpcfg_dump_globals(struct loadparm_context *lp_ctx, FILE *f, bool show_defaults) noexcept
{
	if (lp_ctx == nullptr || f == nullptr)
		return;
	fprintf(f, "# Global parameters\n[global]\n");
	for (int i = 0; parm_table[i].label != nullptr; i++) {
		const struct parm_struct *p = &parm_table[i];
		if (p->p_class != P_GLOBAL || (p->flags & FLAG_SYNONYM))
			continue;
		void *ptr = lpcfg_parm_ptr(lp_ctx, nullptr, p);
		if (!show_defaults && ((lp_ctx->flags[i] & FLAG_AT_DEFAULT) || is_default_zero(p, ptr)))
			continue;
		fprintf(f, "\t%s = ", p->label);
		lpcfg_print_parameter(p, ptr, f);
		fprintf(f, "\n");
	}
	for (struct parmlist_entry *data = lp_ctx->globals->param_opt; data != nullptr; data = data->next) {
		// For parametric options the default flag is held in the entry's priority, since they have
		// no table row and no place in the flags array.
		if (!show_defaults && (data->priority & FLAG_AT_DEFAULT))
			continue;
		fprintf(f, "\t%s = %s\n", data->key, data->value);
	}
}

// Serves two cases. When pService is sDefault itself, no header is written, so the lines continue
// the global section, and flags is indexed by table row. Otherwise the share gets a header and
// only its differences from sDefault.
KORVI_EXPORT void lpcfg_dump_a_service(struct loadparm_service *pService, struct loadparm_service *sDefault, FILE *f,
                                       unsigned int *flags, bool show_defaults) noexcept
{
	if (pService == nullptr || f == nullptr)
		return;
	if (pService != sDefault)
		fprintf(f, "\n[%s]\n", pService->szService != nullptr ? pService->szService : "");
	for (int i = 0; parm_table[i].label != nullptr; i++) {
		const struct parm_struct *p = &parm_table[i];
		if (p->p_class != P_LOCAL || (p->flags & FLAG_SYNONYM) || p->label[0] == '-')
			continue;
		void *ptr = field_ptr(pService, p);
		if (pService == sDefault) {
			if (!show_defaults &&
			    ((flags != nullptr && (flags[i] & FLAG_AT_DEFAULT)) || is_default_zero(p, ptr)))
				continue;
		} else if (sDefault != nullptr && parm_equal(p->type, ptr, field_ptr(sDefault, p))) {
			continue;
		}
		fprintf(f, "\t%s = ", p->label);
		lpcfg_print_parameter(p, ptr, f);
		fprintf(f, "\n");
	}
	for (struct parmlist_entry *data = pService->param_opt; data != nullptr; data = data->next) {
		if (!show_defaults && (data->priority & FLAG_AT_DEFAULT))
			continue;
		fprintf(f, "\t%s = %s\n", data->key, data->value);
	}
}

KORVI_EXPORT void lpcfg_dump_one(FILE *f, bool show_defaults, struct loadparm_service *service,
                                 struct loadparm_service *sDefault) noexcept
{
	// Emptied slots and shares without a name are passed over, so lpcfg_dump() can hand in the
	// slots unchecked.
	if (service != nullptr && service->szService != nullptr && service->szService[0] != '\0')
		lpcfg_dump_a_service(service, sDefault, f, nullptr, show_defaults);
}

KORVI_EXPORT void lpcfg_dump(struct loadparm_context *lp_ctx, FILE *f, bool show_defaults, int maxtoprint) noexcept
{
	if (lp_ctx == nullptr || f == nullptr)
		return;
	if (lp_ctx->s3_fns != nullptr) {
		lp_ctx->s3_fns->dump(f, show_defaults, maxtoprint);
		return;
	}
	lpcfg_dump_globals(lp_ctx, f, show_defaults);
	// The default service follows the globals directly because its lines belong to the same
	// section of the output.
	lpcfg_dump_a_service(lp_ctx->sDefault, lp_ctx->sDefault, f, lp_ctx->flags, show_defaults);
	// The limit counts slots, not printed shares: with three slots of which one is empty, a limit
	// of 3 prints two shares. Zero or a negative limit prints none.
	if (maxtoprint > lp_ctx->iNumServices)
		maxtoprint = lp_ctx->iNumServices;
	for (int i = 0; i < maxtoprint; i++)
		lpcfg_dump_one(f, show_defaults, lp_ctx->services[i], lp_ctx->sDefault);
}

KORVI_EXPORT bool lpcfg_dump_a_parameter(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                         const char *parm_name, FILE *f) noexcept
{
	if (lp_ctx == nullptr || parm_name == nullptr || f == nullptr)
		return false;
	// A colon marks a parametric option: "a:b" is split into type "a" and option "b". Nothing
	// after the colon is refused, and an option that is not set gives false without output.
	const char *colon = strchr(parm_name, ':');
	if (colon != nullptr) {
		char *type = hpool_strndup(lp_ctx, parm_name, (size_t)(colon - parm_name));
		if (type == nullptr || colon[1] == '\0') {
			hpool_free(type);
			return false;
		}
		const char *v = lpcfg_get_parametric(lp_ctx, service, type, colon + 1);
		hpool_free(type);
		if (v == nullptr)
			return false;
		fprintf(f, "%s\n", v);
		return true;
	}
	const struct parm_struct *p = lpcfg_parm_struct(lp_ctx, parm_name);
	// A global parameter is refused when a share was given, as it is not part of that share.
	if (p == nullptr || (service != nullptr && p->p_class == P_GLOBAL))
		return false;
	lpcfg_print_parameter(p, lpcfg_parm_ptr(lp_ctx, service, p), f);
	fprintf(f, "\n");
	return true;
}

} // extern "C"
