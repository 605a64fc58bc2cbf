// The module stack: process-wide registries of backends, modules and hooks,
// the choice of backend by URL, the module list of a database, module files
// loaded from directories, the calls through which a module hands work to
// the one below, and the replies that carry results back up.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <korvi/hpool.h>

#include "os/assert.h"
#include "vrx/vrx_private.h"

namespace korvi::vrx {
int load_modules_path(const char *path, bool builtin) noexcept;
void trace_message(struct vrx_context *vrx, const struct vrx_message *msg, enum vrx_changetype changetype) noexcept;
} // namespace korvi::vrx

using namespace korvi::vrx;

namespace {

// name is the text before the colon of a URL, compared exactly. It is stored as the registrant's
// pointer, so that string must outlive the registry.
struct backend_ops {
	const char *name;
	vrx_connect_fn connect_fn;
};

struct backends_list_entry {
	struct backend_ops *ops;
	struct backends_list_entry *prev, *next;
};

// There is no prev here, so append does not fit this type; vrx_register_module pushes new entries
// at the head instead.
struct ops_list_entry {
	const struct vrx_module_ops *ops;
	struct ops_list_entry *next;
};

struct hook_entry {
	struct hook_entry *next, *prev;
	vrx_hook_fn fn;
};

// Identity of a file or directory that load_path has taken on. Inode and device name the file
// itself, so reaching it again through a symbolic link or a second hard link does not load it
// twice.
struct loaded {
	struct loaded *next, *prev;
	uint64_t ino;
	uint64_t dev;
};

// Registration belongs to start-up on one thread; like the context, these
// are not locked.
backends_list_entry *backends;
// Newest first. Names are unique in this list, so the order does not affect what find_module
// returns.
ops_list_entry *registered_modules;
// Kept in order of registration, which is the order vrx_modules_hook runs them in.
hook_entry *hooks;
// Entries stay for the life of the process, also those of files whose loading failed.
loaded *loaded_files;

// Adds e at the tail by walking the list. e must arrive with null links, as hpool_zero leaves
// them; a stale next would chain in foreign entries. The head's prev stays null here, unlike in
// the list of matching rules, where it points at the tail.
template <typename T>
void append(T *&head, T *e)
{
	if (head == nullptr) {
		head = e;
		return;
	}
	T *last = head;
	while (last->next != nullptr)
		last = last->next;
	last->next = e;
	e->prev = last;
}

const struct vrx_module_ops *find_module(const char *name)
{
	for (auto *e = registered_modules; e != nullptr; e = e->next)
		if (e->ops->name != nullptr && strcmp(e->ops->name, name) == 0)
			return e->ops;
	return nullptr;
}

bool tracing(struct vrx_context *vrx)
{
	return (vrx->flags & VRX_FLG_ENABLE_TRACING) != 0;
}

using slot_fn = int (*)(struct vrx_module *, struct vrx_request *);

// Says where a request type is handled. slot is a pointer to the member of vrx_module_ops that
// holds the handler, which lets a single loop in vrx_next_request walk the chain for whatever
// operation it is given. The two strings serve the trace and error texts.
struct op_slot {
	slot_fn vrx_module_ops::*slot;
	const char *label;
	const char *op_name;
};

op_slot slot_for(enum vrx_request_type op)
{
	switch (op) {
	case VRX_SEARCH:
		return {&vrx_module_ops::search, "search", "VRX_SEARCH"};
	case VRX_ADD:
		return {&vrx_module_ops::add, "add", "VRX_ADD"};
	case VRX_MODIFY:
		return {&vrx_module_ops::modify, "modify", "VRX_MODIFY"};
	case VRX_DELETE:
		return {&vrx_module_ops::del, "del", "VRX_DELETE"};
	case VRX_RENAME:
		return {&vrx_module_ops::rename, "rename", "VRX_RENAME"};
	case VRX_EXTENDED:
		return {&vrx_module_ops::extended, "extended", "VRX_EXTENDED"};
	// Types without a slot of their own, such as the VRX_REQ_REGISTER_CONTROL sent by
	// vrx_mod_register_control, go to the general request handler.
	default:
		return {&vrx_module_ops::request, "request", "request"};
	}
}

using trans_fn = int (*)(struct vrx_module *);

// Starts with m itself, so a caller passes the module below its own. Given its own module, it
// could find the very handler that is running and recurse without end.
struct vrx_module *find_trans(struct vrx_module *m, trans_fn vrx_module_ops::*slot)
{
	while (m != nullptr && m->ops->*slot == nullptr)
		m = m->next;
	return m;
}

// Shared body of the transaction calls. It runs the handler of the nearest module below that has
// one and no other; that handler carries the call further down with the matching vrx_next
// function. missing_ok turns the absence of a handler into success.
int next_trans(struct vrx_module *module, trans_fn vrx_module_ops::*slot, const char *label, const char *err_label,
               bool missing_ok)
{
	if (module == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_context *vrx = module->vrx;
	struct vrx_module *m = find_trans(module->next, slot);
	if (m == nullptr) {
		if (missing_ok)
			return VRX_SUCCESS;
		vrx_asprintf_errstring(vrx, "Unable to find backend operation for %s", label);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	if (tracing(vrx))
		vrx_debug(vrx, VRX_DEBUG_TRACE, "vrx_trace_next_request: (%s)->%s", m->ops->name, label);
	int ret = (m->ops->*slot)(m);
	if (ret != VRX_SUCCESS) {
		// A text set further down says more about the cause, so it is kept and the general one is
		// written only where there is none.
		if (vrx->err_string == nullptr)
			vrx_asprintf_errstring(vrx, "%s error in module %s: %s (%d)", err_label, m->ops->name,
			                       vrx_strerror(ret), ret);
		if (tracing(vrx))
			vrx_debug(vrx, VRX_DEBUG_TRACE, "vrx_next_%s error: %s", err_label, vrx->err_string);
	}
	return ret;
}

struct vrx_reply *new_reply(struct vrx_request *req)
{
	return hpool_zero(req, struct vrx_reply);
}

// vrx_next_request raises nesting around its call down. Asking for 0 traces a reply at the
// outermost level, not again at each module it passes on its way up.
bool trace_reply(struct vrx_request *req)
{
	return tracing(req->handle->vrx) && req->handle->nesting == 0;
}

// A search whose result the default callback collects takes its entries
// and its end straight into the result, unless they are traced.
bool direct_result(struct vrx_request *req)
{
	// The callers cast context to struct vrx_result on the strength of this test, so the callback
	// comparison must stay part of it. Traced replies take the longer way because the trace is
	// written where the vrx_reply is built.
	return req->callback == vrx_search_default_callback && req->context != nullptr && !trace_reply(req);
}

// Hands the reply to the request's callback, whose return value becomes the sender's. A null reply
// means its allocation failed: the callback still runs, with null, so the requester hears of it,
// and the sender gets an error whatever the callback returned.
int deliver(struct vrx_request *req, struct vrx_reply *reply)
{
	if (reply == nullptr) {
		VRX_OOM(req->handle->vrx);
		req->callback(req, nullptr);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	return req->callback(req, reply);
}

// Mode 0755 passes if the owner is root or the effective user. 0775 and 0757 fail on the group or
// other write bit, whoever owns the file.
bool owner_ok(const struct stat &st)
{
	return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_uid == 0 || st.st_uid == geteuid());
}

// Declared ahead because load_dir and load_path call each other: an entry of a directory may be a
// directory again.
int load_path(const char *path, const char *version, bool builtin);

// qsort passes the address of an array element, and the elements are char * themselves, hence the
// extra dereference.
int cmp_paths(const void *a, const void *b)
{
	return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// Takes over fd. Once fdopendir succeeds closedir closes it, so an explicit close is due only
// where fdopendir fails. The first entry that returns an error ends the loading of the directory.
int load_dir(int fd, const char *path, const char *version)
{
	DIR *dir = fdopendir(fd);
	if (dir == nullptr) {
		fprintf(stderr, "vrx: unable to open modules directory '%s' - %s\n", path, strerror(errno));
		close(fd);
		return VRX_ERR_UNAVAILABLE;
	}
	void *tmp = hpool_new(nullptr);
	char **list = tmp != nullptr ? hpool_array(tmp, char *, 0) : nullptr;
	if (list == nullptr) {
		fprintf(stderr, "vrx: unable to allocate modules list\n");
		hpool_free(tmp);
		closedir(dir);
		return VRX_ERR_UNAVAILABLE;
	}
	unsigned n = 0;
	struct dirent *de;
	while ((de = readdir(dir)) != nullptr) {
		if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
			continue;
		// A successful realloc may have moved the array, so list takes the new pointer even if the
		// path allocation after it failed. The array belongs to tmp and the paths to the array, so
		// freeing tmp releases them together on every way out.
		char **l2 = hpool_realloc_array(tmp, list, char *, (size_t)n + 1);
		char *p = l2 != nullptr ? hpool_asprintf(l2, "%s/%s", path, de->d_name) : nullptr;
		if (l2 != nullptr)
			list = l2;
		if (p == nullptr) {
			fprintf(stderr, "vrx: unable to allocate module list entry\n");
			hpool_free(tmp);
			closedir(dir);
			return VRX_ERR_UNAVAILABLE;
		}
		list[n++] = p;
	}
	closedir(dir);
	// readdir promises no order. Sorting by byte value makes the load order, and with it the order
	// in which hooks are registered, repeatable; 10_x loads before 9_y.
	qsort(list, n, sizeof(char *), cmp_paths);
	int ret = VRX_SUCCESS;
	for (unsigned i = 0; i < n; i++) {
		ret = load_path(list[i], version, false);
		if (ret != VRX_SUCCESS) {
			fprintf(stderr, "vrx: failed to initialise module %s : %s\n", list[i], vrx_strerror(ret));
			break;
		}
	}
	hpool_free(tmp);
	return ret;
}

// Loads one file or directory. The steps build on each other: the descriptor is opened first, and
// identity, owner and mode are read from it and not from the name, so all of them describe the
// same file that is loaded afterwards.
int load_path(const char *path, const char *version, bool builtin)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) != 0) {
		// errno is saved first, since close may overwrite it before it is tested and printed.
		int err = errno;
		if (fd != -1)
			close(fd);
		// The built-in directory need not exist: no modules are installed.
		if (builtin && err == ENOENT)
			return VRX_SUCCESS;
		fprintf(stderr, "vrx: unable to stat module %s : %s\n", path, strerror(err));
		return VRX_ERR_UNAVAILABLE;
	}
	// A file on the list counts as done and gives success, even if the earlier attempt at it
	// failed.
	for (auto *l = loaded_files; l != nullptr; l = l->next) {
		if (l->ino == (uint64_t)st.st_ino && l->dev == (uint64_t)st.st_dev) {
			close(fd);
			return VRX_SUCCESS;
		}
	}
	// Loading a file runs its code in this process: anyone who can change
	// the file or the directory holding it could choose that code.
	if (!owner_ok(st)) {
		fprintf(stderr, "vrx: refusing module %s : writable by others or foreign owner\n", path);
		close(fd);
		return VRX_ERR_UNAVAILABLE;
	}
	auto *rec = hpool_zero(hpool_autofree_context(), struct loaded);
	if (rec == nullptr) {
		fprintf(stderr, "vrx: unable to allocated loaded entry\n");
		close(fd);
		return VRX_ERR_UNAVAILABLE;
	}
	rec->ino = (uint64_t)st.st_ino;
	rec->dev = (uint64_t)st.st_dev;
	// The record goes in before the load. A directory with a link back to itself is then met as
	// known, and the recursion ends.
	append(loaded_files, rec);
	// load_dir owns fd from here on and closes it.
	if (S_ISDIR(st.st_mode))
		return load_dir(fd, path, version);

	// Open the file that was checked, not whatever the name points at now.
	// The descriptor stays open while the library is loaded: the loader
	// knows libraries by name, and a reused descriptor number would name
	// an earlier one.
	char fdpath[64];
	snprintf(fdpath, sizeof(fdpath), "/proc/self/fd/%d", fd);
	void *lib = dlopen(fdpath, RTLD_NOW);
	// A file the loader cannot take is reported and passed over, so a stray text file in a modules
	// directory does not keep the others from loading.
	if (lib == nullptr) {
		fprintf(stderr, "vrx: unable to dlopen %s : %s\n", path, dlerror());
		close(fd);
		return VRX_SUCCESS;
	}
	// A library without this entry point is not a module. It is unloaded again without a message,
	// and that counts as success.
	auto init = reinterpret_cast<int (*)(const char *)>(dlsym(lib, "vrx_init_module"));
	if (init == nullptr) {
		dlclose(lib);
		close(fd);
		return VRX_SUCCESS;
	}
	// The library is not closed after init has run: tables and functions that it registers are
	// kept by pointer and may lie inside the library. A name that is already registered is no
	// failure, so the first module of that name stays.
	int ret = init(version);
	return ret == VRX_ERR_ENTRY_ALREADY_EXISTS ? VRX_SUCCESS : ret;
}

// Drops spaces, tabs and newlines wherever they stand, also inside a name: "a, b c" becomes
// "a,bc". w never passes p, so compacting in place overwrites no character that is still to be
// read.
char *strdup_no_spaces(void *mem_ctx, const char *s)
{
	char *r = hpool_strdup(mem_ctx, s);
	if (r == nullptr)
		return nullptr;
	char *w = r;
	for (const char *p = r; *p != '\0'; p++)
		if (*p != ' ' && *p != '\t' && *p != '\n')
			*w++ = *p;
	*w = '\0';
	return r;
}

} // namespace

namespace korvi::vrx {

int load_modules_path(const char *path, bool builtin) noexcept
{
	// A built-in path is one file or directory that may be absent. The other kind is a
	// colon-separated list whose elements must exist.
	if (builtin)
		return load_path(path, VRX_VERSION, true);
	return vrx_modules_load(path, VRX_VERSION);
}

} // namespace korvi::vrx

extern "C" {

// Without override a prefix that is taken keeps its first connect function, and the call still
// reports success. With override the existing entry is changed in place, so its position in the
// list stays.
int vrx_register_backend(const char *url_prefix, vrx_connect_fn connect_fn, bool override) noexcept
{
	if (url_prefix == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	backends_list_entry *e = backends;
	while (e != nullptr && strcmp(e->ops->name, url_prefix) != 0)
		e = e->next;
	if (e != nullptr && !override)
		return VRX_SUCCESS;
	if (e == nullptr) {
		// Later entries are allocated under the first one, so the whole registry hangs from a
		// single parent.
		e = hpool_zero(backends != nullptr ? (void *)backends : hpool_autofree_context(), backends_list_entry);
		if (e == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		e->ops = hpool_zero(e, struct backend_ops);
		if (e->ops == nullptr) {
			hpool_free(e);
			return VRX_ERR_OPERATIONS_ERROR;
		}
		// Linked only after both allocations succeeded, because the searches read e->ops->name
		// without testing ops.
		append(backends, e);
	}
	e->ops->name = url_prefix;
	e->ops->connect_fn = connect_fn;
	return VRX_SUCCESS;
}

// The table is kept by pointer, and modules built from it point at it too, so it must stay valid
// while they exist. The name must be new; load_path treats the error for a repeated one as
// success.
int vrx_register_module(const struct vrx_module_ops *ops) noexcept
{
	if (ops == nullptr || ops->name == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	if (find_module(ops->name) != nullptr)
		return VRX_ERR_ENTRY_ALREADY_EXISTS;
	auto *e = hpool_zero(hpool_autofree_context(), ops_list_entry);
	if (e == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	e->ops = ops;
	e->next = registered_modules;
	registered_modules = e;
	return VRX_SUCCESS;
}

int vrx_register_hook(vrx_hook_fn hook) noexcept
{
	auto *e = hpool_zero(hpool_autofree_context(), hook_entry);
	if (e == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	e->fn = hook;
	append(hooks, e);
	return VRX_SUCCESS;
}

// The first hook that fails stops the rest, and its code is returned.
int vrx_modules_hook(struct vrx_context *vrx, int hook_type) noexcept
{
	for (auto *e = hooks; e != nullptr; e = e->next) {
		int ret = e->fn(vrx, hook_type);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	return VRX_SUCCESS;
}

int vrx_module_connect_backend(struct vrx_context *vrx, const char *url, const char *options[],
                               struct vrx_module **backend_module) noexcept
{
	if (vrx == nullptr || url == nullptr || backend_module == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	const char *colon = strchr(url, ':');
	char *name = colon != nullptr ? hpool_strndup(vrx, url, strcspn(url, ":")) : hpool_strdup(vrx, "kvf");
	if (name == nullptr)
		return VRX_OOM(vrx);
	backends_list_entry *e = backends;
	while (e != nullptr && strcmp(e->ops->name, name) != 0)
		e = e->next;
	if (e == nullptr || e->ops->connect_fn == nullptr) {
		vrx_debug(vrx, VRX_DEBUG_FATAL,
		          "Unable to find backend for '%s' - do you need to set VRX_MODULES_PATH?", url);
		// The log may go nowhere (a plain vrx_init logs to standard error
		// only): the caller reads why from the context.
		vrx_asprintf_errstring(vrx, "Unable to find backend for '%s' - do you need to set VRX_MODULES_PATH?",
		                       url);
		hpool_free(name);
		return VRX_ERR_OTHER;
	}
	int ret = e->ops->connect_fn(vrx, url, vrx->flags, options, backend_module);
	if (ret != VRX_SUCCESS) {
		const char *err = vrx_errstring(vrx);
		vrx_debug(vrx, VRX_DEBUG_ERROR, "Failed to connect to '%s' with backend '%s': %s", url, name,
		          err != nullptr ? err : "");
	}
	hpool_free(name);
	return ret;
}

// Stacks the database's modules on the backend and initialises them. vrx->modules must already
// hold the connected backend, since the stored list is read through it. The modules option, if
// given, replaces the stored list altogether, and a chain headed by ldap is not asked for one.
int vrx_load_modules(struct vrx_context *vrx, const char *options[]) noexcept
{
	if (vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	void *tmp = hpool_new(vrx);
	if (tmp == nullptr)
		return VRX_OOM(vrx);
	const char **list = nullptr;
	const char *opt = vrx_options_find(vrx, options, "modules");
	if (opt != nullptr) {
		list = vrx_modules_list_from_string(vrx, tmp, opt);
		if (list == nullptr) {
			hpool_free(tmp);
			return VRX_OOM(vrx);
		}
	}
	if (list == nullptr && vrx->modules != nullptr && strcmp(vrx_module_get_name(vrx->modules), "ldap") != 0) {
		static const char *const attrs[] = {"@LIST", nullptr};
		struct vrx_result *res = nullptr;
		struct vrx_dn *mods = vrx_dn_new(tmp, vrx, "@MODULES");
		if (mods == nullptr) {
			hpool_free(tmp);
			return VRX_OOM(vrx);
		}
		int ret = vrx_search(vrx, tmp, &res, mods, VRX_SCOPE_BASE, attrs, "@LIST=*");
		// No record and no result both mean a database without modules. list stays null and the
		// chain is initialised as it stands.
		if (ret == VRX_ERR_NO_SUCH_OBJECT || (ret == VRX_SUCCESS && res->count == 0)) {
			vrx_debug(vrx, VRX_DEBUG_TRACE, "no modules required by the db");
		} else if (ret != VRX_SUCCESS) {
			vrx_debug(vrx, VRX_DEBUG_FATAL, "vrx error (%s) occurred searching for modules, bailing out",
			          vrx->err_string != nullptr ? vrx->err_string : "");
			hpool_free(tmp);
			return ret;
		} else if (res->count > 1) {
			vrx_debug(vrx, VRX_DEBUG_FATAL, "Too many records found (%u), bailing out", res->count);
			hpool_free(tmp);
			return VRX_ERR_OPERATIONS_ERROR;
		} else {
			const char *text = vrx_msg_find_attr_as_string(res->msgs[0], "@LIST", nullptr);
			if (text == nullptr) {
				vrx_debug(vrx, VRX_DEBUG_TRACE, "no modules required by the db");
			} else {
				list = vrx_modules_list_from_string(vrx, tmp, text);
				if (list == nullptr) {
					hpool_free(tmp);
					return VRX_OOM(vrx);
				}
			}
		}
	}
	if (list != nullptr) {
		// list goes away with tmp below. That is fine for the new modules, which point at the
		// registered ops and carry a formatted name instead of the list's strings.
		int ret = vrx_module_load_list(vrx, list, vrx->modules, &vrx->modules);
		if (ret != VRX_SUCCESS) {
			hpool_free(tmp);
			return ret;
		}
	} else {
		vrx_debug(vrx, VRX_DEBUG_TRACE, "No modules specified for this database");
	}
	hpool_free(tmp);
	// Runs after the whole chain is linked, because an init_context handler reaches the modules
	// below it through module->next.
	return vrx_module_init_chain(vrx, vrx->modules);
}

// Returns the names in reverse: "a,b,c" gives c, b, a and a closing null. vrx_module_load_list
// then puts c on the backend, b on c and a on top, so a request meets the modules in the order
// they were written. A null or empty string gives a list with just the closing null.
const char **vrx_modules_list_from_string(struct vrx_context *vrx, void *mem_ctx, const char *string) noexcept
{
	if (string == nullptr)
		string = "";
	char *copy = strdup_no_spaces(mem_ctx, string);
	if (copy == nullptr) {
		vrx_debug(vrx, VRX_DEBUG_FATAL, "Out of Memory in vrx_modules_strdup_no_spaces()");
		return nullptr;
	}
	auto **list = hpool_array(mem_ctx, const char *, 1);
	if (list == nullptr) {
		hpool_free(copy);
		vrx_debug(vrx, VRX_DEBUG_FATAL, "Out of Memory in vrx_modules_list_from_string()");
		return nullptr;
	}
	// The names point into copy, so it is attached to list and lives and goes with it.
	hpool_steal(list, copy);
	unsigned n = 0;
	if (copy[0] != '\0') {
		char *p;
		while (true) {
			// Each round takes the text after the last comma and then cuts the string there, so
			// the next search finds the comma before it. With no comma left, the remaining text is
			// the final name.
			p = strrchr(copy, ',');
			const char *name = p != nullptr ? p + 1 : copy;
			// n names are in place; the new size adds this one and the closing null.
			auto **l2 = hpool_realloc_array(mem_ctx, list, const char *, (size_t)n + 2);
			if (l2 == nullptr) {
				hpool_free(list);
				vrx_debug(vrx, VRX_DEBUG_FATAL, "Out of Memory in vrx_modules_list_from_string()");
				return nullptr;
			}
			list = l2;
			list[n++] = name;
			if (p == nullptr)
				break;
			*p = '\0';
		}
	}
	list[n] = nullptr;
	return list;
}

// Builds the chain upwards from backend, which may be null. *out is written once all names have
// been found and allocated, so the caller's head pointer is unchanged after a failure.
int vrx_module_load_list(struct vrx_context *vrx, const char **module_list, struct vrx_module *backend,
                         struct vrx_module **out) noexcept
{
	if (vrx == nullptr || module_list == nullptr || out == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_module *top = backend;
	for (unsigned i = 0; module_list[i] != nullptr; i++) {
		const char *name = module_list[i];
		// Stray commas, as in "a,,b", leave empty names; they are skipped.
		if (name[0] == '\0')
			continue;
		const struct vrx_module_ops *ops = find_module(name);
		if (ops == nullptr) {
			vrx_debug(vrx, VRX_DEBUG_FATAL,
			          "WARNING: Module [%s] not found - do you need to set VRX_MODULES_PATH?", name);
			return VRX_ERR_OPERATIONS_ERROR;
		}
		auto *m = hpool_zero(vrx, struct vrx_module);
		if (m == nullptr)
			return VRX_OOM(vrx);
		hpool_set_name(m, "vrx_module: %s", name);
		m->vrx = vrx;
		m->ops = ops;
		// next leads down towards the backend and prev back up, so the last name in the list ends
		// up on top.
		m->next = top;
		if (top != nullptr)
			top->prev = m;
		top = m;
	}
	*out = top;
	return VRX_SUCCESS;
}

// Calls the first init_context it finds and no other. That handler has to call vrx_next_init, or
// the modules below it stay uninitialised. A chain without such a handler is a success.
int vrx_module_init_chain(struct vrx_context *vrx, struct vrx_module *module) noexcept
{
	while (module != nullptr && module->ops->init_context == nullptr)
		module = module->next;
	if (module == nullptr)
		return VRX_SUCCESS;
	int ret = module->ops->init_context(module);
	if (ret != VRX_SUCCESS)
		vrx_debug(vrx, VRX_DEBUG_FATAL, "module %s initialization failed : %s", module->ops->name,
		          vrx_strerror(ret));
	return ret;
}

// Makes a module that is not yet part of a chain: next and prev are null until the caller links
// it. mem_ctx is its memory parent and thus decides how long it lives.
struct vrx_module *vrx_module_new(void *mem_ctx, struct vrx_context *vrx, const char *module_name,
                                  const struct vrx_module_ops *ops) noexcept
{
	if (ops == nullptr)
		return nullptr;
	auto *m =
	        static_cast<struct vrx_module *>(_hpool_zero(mem_ctx, sizeof(struct vrx_module), "struct vrx_module"));
	if (m == nullptr) {
		VRX_OOM(vrx);
		return nullptr;
	}
	if (module_name != nullptr)
		hpool_set_name(m, "%s", module_name);
	m->vrx = vrx;
	m->ops = ops;
	return m;
}

const char *vrx_module_get_name(struct vrx_module *module) noexcept
{
	return module != nullptr ? module->ops->name : nullptr;
}

struct vrx_context *vrx_module_get_ctx(struct vrx_module *module) noexcept
{
	return module != nullptr ? module->vrx : nullptr;
}

const struct vrx_module_ops *vrx_module_get_ops(struct vrx_module *module) noexcept
{
	return module != nullptr ? module->ops : nullptr;
}

void *vrx_module_get_private(struct vrx_module *module) noexcept
{
	return module != nullptr ? module->private_data : nullptr;
}

void vrx_module_set_private(struct vrx_module *module, void *private_data) noexcept
{
	if (module != nullptr)
		module->private_data = private_data;
}

struct vrx_module *vrx_module_next(struct vrx_module *module) noexcept
{
	return module != nullptr ? module->next : nullptr;
}

// Sets the downward link alone; the prev of next is left as it is.
void vrx_module_set_next(struct vrx_module *module, struct vrx_module *next) noexcept
{
	if (module != nullptr)
		module->next = next;
}

// Passes a request to the nearest module below that handles its operation. On failure it also sees
// to it that the requester gets a done reply, if the handle does not show that one has been sent.
int vrx_next_request(struct vrx_module *module, struct vrx_request *request) noexcept
{
	if (module == nullptr || request == nullptr || request->handle == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_context *vrx = module->vrx;
	// Results and errors reach the requester through the callback, so a request without one is
	// refused before a module runs.
	if (request->callback == nullptr) {
		vrx_set_errstring(vrx, "Requests MUST define callbacks");
		return VRX_ERR_UNWILLING_TO_PERFORM;
	}
	// Raised before the call so that replies sent from below on this handle are seen as nested and
	// not traced. It must come down again on every way out, including the one where no handler is
	// found.
	const int depth = request->handle->nesting++;
	op_slot s = slot_for(request->operation);
	struct vrx_module *m = module->next;
	while (m != nullptr && m->ops->*s.slot == nullptr)
		m = m->next;
	if (m == nullptr) {
		request->handle->nesting--;
		vrx_asprintf_errstring(vrx, "Unable to find backend operation for %s", s.label);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	if (tracing(vrx))
		vrx_debug(vrx, VRX_DEBUG_TRACE, "vrx_trace_next_request: (%s)->%s", m->ops->name, s.label);
	int ret = (m->ops->*s.slot)(m, request);
	// the modules below passed the request on and back as often as they
	// took it: the depth the traces use is back at this module's own
	KORVI_ASSERT(request->handle->nesting == depth + 1);
	request->handle->nesting--;
	if (ret != VRX_SUCCESS) {
		if (vrx->err_string == nullptr)
			vrx_asprintf_errstring(vrx, "error in module %s: %s during %s (%d)", m->ops->name,
			                       vrx_strerror(ret), s.op_name, ret);
		// The flag keeps a failure that climbs through several calls on one handle from being
		// announced twice: the innermost call sends done, and those above just return ret. The
		// value returned here comes from delivering the reply, so a callback that answers
		// VRX_SUCCESS makes this call return success, and the error travels in the reply.
		if ((request->handle->flags & VRX_HANDLE_FLAG_DONE_CALLED) == 0)
			return vrx_module_done(request, nullptr, nullptr, ret);
	}
	return ret;
}

int vrx_next_init(struct vrx_module *module) noexcept
{
	if (module == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	return vrx_module_init_chain(module->vrx, module->next);
}

int vrx_next_start_trans(struct vrx_module *module) noexcept
{
	return next_trans(module, &vrx_module_ops::start_transaction, "start_transaction", "start_trans", false);
}

int vrx_next_end_trans(struct vrx_module *module) noexcept
{
	return next_trans(module, &vrx_module_ops::end_transaction, "end_transaction", "end_trans", false);
}

// Preparing is optional: if no module below has the handler, the result is success. The other
// transaction calls report an error then.
int vrx_next_prepare_commit(struct vrx_module *module) noexcept
{
	return next_trans(module, &vrx_module_ops::prepare_commit, "prepare_commit", "prepare_commit", true);
}

int vrx_next_del_trans(struct vrx_module *module) noexcept
{
	return next_trans(module, &vrx_module_ops::del_transaction, "del_transaction", "del_trans", false);
}

struct vrx_handle *vrx_handle_new(void *mem_ctx, struct vrx_context *vrx) noexcept
{
	auto *h = hpool_zero(mem_ctx, struct vrx_handle);
	if (h == nullptr) {
		vrx_set_errstring(vrx, "Out of Memory");
		return nullptr;
	}
	korvi::vrx::handle_init(h, vrx);
	return h;
}

// Sends one search entry up to the requester. A null message or control list is not checked for
// here, while an incomplete request is refused.
int vrx_module_send_entry(struct vrx_request *req, struct vrx_message *msg, struct vrx_control **ctrls) noexcept
{
	if (req == nullptr || req->handle == nullptr || req->callback == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// Controls need a vrx_reply to carry them, so an entry that has some takes the longer way even
	// if the result could be filled directly.
	if (ctrls == nullptr && direct_result(req))
		return korvi::vrx::search_result_entry(req, static_cast<struct vrx_result *>(req->context), msg);
	struct vrx_reply *reply = new_reply(req);
	if (reply != nullptr) {
		reply->type = VRX_REPLY_ENTRY;
		// Moves msg under the reply, so its memory now follows the reply's lifetime; the same
		// holds for ctrls.
		reply->message = hpool_steal(reply, msg);
		reply->controls = hpool_steal(reply, ctrls);
		reply->error = VRX_SUCCESS;
		if (trace_reply(req)) {
			struct vrx_context *vrx = req->handle->vrx;
			vrx_debug_add(vrx, "vrx_trace_response: ENTRY\n");
			trace_message(vrx, msg, VRX_CHANGETYPE_NONE);
			vrx_debug_add(vrx, "\n");
			vrx_debug_end(vrx, VRX_DEBUG_TRACE);
		}
	}
	return deliver(req, reply);
}

// There is no direct way into a search result here, so the callback sees every referral.
int vrx_module_send_referral(struct vrx_request *req, char *ref) noexcept
{
	if (req == nullptr || req->handle == nullptr || req->callback == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_reply *reply = new_reply(req);
	if (reply != nullptr) {
		reply->type = VRX_REPLY_REFERRAL;
		reply->referral = hpool_steal(reply, ref);
		if (trace_reply(req)) {
			struct vrx_context *vrx = req->handle->vrx;
			vrx_debug_add(vrx, "vrx_trace_response: REFERRAL\n");
			vrx_debug_add(vrx, "ref: %s\n", ref != nullptr ? ref : "");
			vrx_debug_end(vrx, VRX_DEBUG_TRACE);
		}
	}
	return deliver(req, reply);
}

int vrx_module_done(struct vrx_request *req, struct vrx_control **ctrls, struct vrx_extended *response,
                    int error) noexcept
{
	if (req == nullptr || req->handle == nullptr || req->callback == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// Controls do not force the longer way here, since search_result_done takes them; an extended
	// response does.
	if (response == nullptr && direct_result(req)) {
		// Set before the result is completed, so that an error coming back from there does not
		// make vrx_next_request send a second done.
		req->handle->flags |= VRX_HANDLE_FLAG_DONE_CALLED;
		return korvi::vrx::search_result_done(req, static_cast<struct vrx_result *>(req->context), ctrls,
		                                      error);
	}
	struct vrx_reply *reply = new_reply(req);
	if (reply != nullptr) {
		reply->type = VRX_REPLY_DONE;
		reply->controls = hpool_steal(reply, ctrls);
		reply->response = hpool_steal(reply, response);
		reply->error = error;
		// Set before the callback runs, for the same reason as on the direct way.
		req->handle->flags |= VRX_HANDLE_FLAG_DONE_CALLED;
		if (trace_reply(req)) {
			struct vrx_context *vrx = req->handle->vrx;
			vrx_debug_add(vrx, "vrx_trace_response: DONE\n");
			vrx_debug_add(vrx, "error: %d\n", error);
			if (vrx->err_string != nullptr)
				vrx_debug_add(vrx, "msg: %s\n", vrx->err_string);
			vrx_debug_end(vrx, VRX_DEBUG_TRACE);
		}
	}
	return deliver(req, reply);
}

// Runs a small request of its own and waits for its end. The request hangs under module and the
// handle under the request, so the one hpool_free at the end releases both. oid is lent to the
// request without a copy.
int vrx_mod_register_control(struct vrx_module *module, const char *oid) noexcept
{
	if (module == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_context *vrx = module->vrx;
	auto *req = hpool_zero(module, struct vrx_request);
	if (req == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	req->operation = VRX_REQ_REGISTER_CONTROL;
	req->op.reg_control.oid = oid;
	req->callback = vrx_op_default_callback;
	vrx_set_timeout(vrx, req, 0);
	req->handle = vrx_handle_new(req, vrx);
	if (req->handle == nullptr) {
		hpool_free(req);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	int ret = vrx_request(vrx, req);
	// Waiting makes sense only for a request that was accepted; the result of the wait then
	// replaces ret.
	if (ret == VRX_SUCCESS)
		ret = vrx_wait(req->handle, VRX_WAIT_ALL);
	hpool_free(req);
	return ret;
}

// Describes the chain of requests for debugging, one line each, from req up through handle->parent
// and numbered from 0. A request without a handle is still listed and ends the chain; a null req
// gives an empty string. The text belongs to mem_ctx, and null means memory ran out.
char *vrx_module_call_chain(struct vrx_request *req, void *mem_ctx) noexcept
{
	char *s = hpool_strdup(mem_ctx, "");
	unsigned i = 0;
	while (s != nullptr && req != nullptr) {
		const char *loc = req->handle != nullptr ? req->handle->location : nullptr;
		char *s2 = hpool_asprintf_append_buffer(s, "req[%u] %p  : %s\n", i++, (void *)req,
		                                        loc != nullptr ? loc : "(null)");
		// A failed append leaves the old buffer in place, so it is freed here.
		if (s2 == nullptr) {
			hpool_free(s);
			return nullptr;
		}
		s = s2;
		req = req->handle != nullptr ? req->handle->parent : nullptr;
	}
	return s;
}

// Takes a colon-separated list: /a:/b loads /a, then /b. strtok_r drops empty elements, so /a::/b
// does the same. The first failure ends the loop, and what was loaded before it stays. A null path
// is a success with nothing loaded.
int vrx_modules_load(const char *modules_path, const char *version) noexcept
{
	if (modules_path == nullptr)
		return VRX_SUCCESS;
	// strtok_r writes into the text it splits, so it works on a copy.
	char *copy = hpool_strdup(nullptr, modules_path);
	if (copy == nullptr) {
		fprintf(stderr, "vrx: failed to allocate modules_path\n");
		return VRX_ERR_UNAVAILABLE;
	}
	int ret = VRX_SUCCESS;
	char *save = nullptr;
	for (char *tok = strtok_r(copy, ":", &save); tok != nullptr; tok = strtok_r(nullptr, ":", &save)) {
		ret = load_path(tok, version, false);
		if (ret != VRX_SUCCESS)
			break;
	}
	hpool_free(copy);
	return ret;
}

void vrx_set_modules_dir(struct vrx_context *vrx, const char *path) noexcept
{
	if (path == nullptr)
		return;
	// path is one file or directory here and is not split at colons. With no return value, the
	// context's error string is how a caller learns of a failure.
	if (load_path(path, VRX_VERSION, false) != VRX_SUCCESS)
		vrx_asprintf_errstring(vrx, "Failed to load modules from: %s\n", path);
}

} // extern "C"
