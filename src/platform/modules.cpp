// Loading shared-library modules and running init functions.
#include <korvi/util_modules.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/status.h>
#include <korvi/util_identity.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>

#include "hpool/hpool_internal.h"

namespace {

constexpr const char kInitSymbol[] = "korvi_init_module";

// True when a component of the relative name is "..".
bool climbs_out(const char *name)
{
	for (const char *p = name; *p != '\0';) {
		const char *end = strchr(p, '/');
		size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
		if (len == 2 && p[0] == '.' && p[1] == '.')
			return true;
		if (end == nullptr)
			break;
		p = end + 1;
	}
	return false;
}

NTSTATUS do_smb_load_module(const char *subsystem, const char *module_name, bool is_probe)
{
	if (module_name == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	DEBUG(5, ("%s module '%s'\n", is_probe ? "Probing" : "Loading", module_name));

	// A relative name given with a subsystem is looked up in that
	// subsystem's directory, so it must not climb out of it ("../x").
	// Without a subsystem the name is the caller's own path.
	if (subsystem != nullptr && module_name[0] != '/' && climbs_out(module_name)) {
		DEBUG(0, ("Module name '%s' must stay inside the module directory\n", module_name));
		return NT_STATUS_INVALID_PARAMETER;
	}

	void *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	const char *full_path = module_name;
	if (subsystem != nullptr && module_name[0] != '/') {
		// No directory at all in a tree built without the configuration:
		// the module is not found there, which is not a memory failure.
		errno = 0;
		char *dir = modules_path(frame, subsystem);
		if (dir == nullptr && errno != ENOMEM) {
			hpool_free(frame);
			return NT_STATUS_UNSUCCESSFUL;
		}
		char *path =
		        dir != nullptr ? hpool_asprintf(frame, "%s/%s.%s", dir, module_name, shlib_ext()) : nullptr;
		if (path == nullptr) {
			hpool_free(frame);
			return NT_STATUS_NO_MEMORY;
		}
		full_path = path;
		DEBUG(5, ("%s module '%s': Trying to load from %s\n", is_probe ? "Probing" : "Loading", module_name,
		          full_path));
	}

	void *handle = nullptr;
	init_module_fn init = load_module(full_path, is_probe, &handle);
	if (init == nullptr) {
		hpool_free(frame);
		return NT_STATUS_UNSUCCESSFUL;
	}
	DEBUG(2, ("Module '%s' loaded\n", module_name));
	NTSTATUS status = init();
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Module '%s' initialization failed: %s\n", module_name, get_friendly_nt_error_msg(status)));
		dlclose(handle);
	}
	hpool_free(frame);
	return status;
}

} // namespace

extern "C" {

init_module_fn load_module(const char *path, bool is_probe, void **handle_out) noexcept
{
	void *handle = dlopen(path, RTLD_NOW);
	const char *error = dlerror();
	if (handle == nullptr) {
		int level = is_probe ? 5 : 0;
		DEBUG(level, ("Error loading module '%s': %s\n", path, error != nullptr ? error : ""));
		return nullptr;
	}
	void *sym = dlsym(handle, kInitSymbol);
	if (sym == nullptr) {
		error = dlerror();
		DEBUG(0, ("Unable to find %s() in %s: %s\n", kInitSymbol, path, error != nullptr ? error : ""));
		DEBUG(1, ("Loading module '%s' failed\n", path));
		dlclose(handle);
		return nullptr;
	}
	if (handle_out != nullptr)
		*handle_out = handle;
	init_module_fn fn;
	static_assert(sizeof(fn) == sizeof(sym));
	memcpy(&fn, &sym, sizeof(fn));
	return fn;
}

init_module_fn *load_korvi_modules(void *mem_ctx, const char *subsystem) noexcept
{
	char *path = modules_path(mem_ctx, subsystem);
	if (path == nullptr)
		return nullptr;
	auto *ret = hpool_array(mem_ctx, init_module_fn, 2);
	if (ret == nullptr) {
		hpool_free(path);
		return nullptr;
	}
	ret[0] = nullptr;
	DIR *dir = opendir(path);
	if (dir == nullptr) {
		hpool_free(ret);
		hpool_free(path);
		return nullptr;
	}
	unsigned success = 0;
	struct dirent *entry;
	while ((entry = readdir(dir)) != nullptr) {
		if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
			continue;
		char *filename = hpool_asprintf(path, "%s/%s", path, entry->d_name);
		if (filename == nullptr)
			continue;
		init_module_fn fn = load_module(filename, true, nullptr);
		hpool_free(filename);
		if (fn == nullptr)
			continue;
		auto *grown = hpool_realloc_array(mem_ctx, ret, init_module_fn, size_t(success) + 2);
		if (grown == nullptr)
			break;
		ret = grown;
		ret[success++] = fn;
		ret[success] = nullptr;
	}
	closedir(dir);
	hpool_free(path);
	return ret;
}

bool run_init_functions(init_module_fn *fns) noexcept
{
	bool ret = true;
	if (fns == nullptr)
		return true;
	for (int i = 0; fns[i] != nullptr; i++)
		ret = NT_STATUS_IS_OK(fns[i]()) && ret;
	return ret;
}

NTSTATUS smb_load_module(const char *subsystem, const char *module) noexcept
{
	return do_smb_load_module(subsystem, module, false);
}

NTSTATUS smb_probe_module(const char *subsystem, const char *module) noexcept
{
	return do_smb_load_module(subsystem, module, true);
}

int smb_load_modules(const char **modules) noexcept
{
	int success = 0;
	for (int i = 0; modules[i] != nullptr; i++)
		if (NT_STATUS_IS_OK(do_smb_load_module(nullptr, modules[i], false)))
			success++;
	DEBUG(2, ("%d modules successfully loaded\n", success));
	return success;
}

} // extern "C"
