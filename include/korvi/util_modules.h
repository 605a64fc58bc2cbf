/* Loadable modules: shared libraries in a per-subsystem directory under
 * the modules directory, each exporting "korvi_init_module".
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_MODULES_H
#define KORVI_UTIL_MODULES_H

#include <stdbool.h>
#include <korvi/export.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

typedef NTSTATUS (*init_module_fn)(void);

/* The module's init function, or NULL; *handle (when asked) gets the
 * library handle. */
KORVI_EXPORT init_module_fn load_module(const char *path, bool is_probe, void **handle) KORVI_NOEXCEPT;
/* NULL-terminated list of the init functions of every module that loaded
 * from the subsystem's directory; NULL when it cannot be opened. */
KORVI_EXPORT init_module_fn *load_korvi_modules(void *mem_ctx, const char *subsystem) KORVI_NOEXCEPT;
/* Runs every function; true when all succeeded (NULL counts as success). */
KORVI_EXPORT bool run_init_functions(init_module_fn *fns) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb_load_module(const char *subsystem, const char *module) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb_probe_module(const char *subsystem, const char *module) KORVI_NOEXCEPT;
/* Number of modules loaded and initialised. */
KORVI_EXPORT int smb_load_modules(const char **modules) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
