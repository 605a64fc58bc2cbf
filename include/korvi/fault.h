/* The one way the library ends the process on a fatal internal error.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_FAULT_H
#define KORVI_FAULT_H

#include <korvi/export.h>

KORVI_BEGIN_DECLS

typedef void (*smb_panic_handler_t)(const char *why);

/* Command run by smb_panic when no handler is installed; every "%d" in it
 * is replaced by the process id. Commands of 200 or more characters are not
 * run. */
KORVI_EXPORT extern const char *panic_action;

/* The function smb_panic calls before it aborts (NULL: none). fault_setup installs no signal handlers on this
 * platform (nothing to do); fault_setup_disable makes later fault_setup calls do nothing. */
KORVI_EXPORT void fault_configure(smb_panic_handler_t panic_handler) KORVI_NOEXCEPT;
KORVI_EXPORT void fault_setup(void) KORVI_NOEXCEPT;
KORVI_EXPORT void fault_setup_disable(void) KORVI_NOEXCEPT;

/* With a handler installed: calls it and exits with status 1. Otherwise
 * runs the panic action, logs "PANIC: <why>" and aborts. */
KORVI_EXPORT KORVI_NORETURN void smb_panic(const char *why) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
