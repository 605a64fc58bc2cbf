// smb_panic, the one way the library ends the process on a fatal internal
// error, with the optional panic-action command run before it dies.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/util_string.h>
#include <korvi/util_sys.h>

namespace {

smb_panic_handler_t panic_handler = nullptr;
bool fault_disabled = false;

constexpr size_t panic_action_size = 200;

void smb_panic_action()
{
	const char *cmd = panic_action;
	if (cmd == nullptr || cmd[0] == '\0')
		return;
	char cmdstring[panic_action_size];
	// A command that does not fit is not run at all: a cut one could do
	// something else entirely.
	if (strlen(cmd) >= sizeof(cmdstring))
		return;
	memcpy(cmdstring, cmd, strlen(cmd) + 1);

	char pidstr[20];
	snprintf(pidstr, sizeof(pidstr), "%d", (int)getpid());
	all_string_sub(cmdstring, "%d", pidstr, sizeof(cmdstring));

	DEBUG(0, ("smb_panic(): calling panic action [%s]\n", cmdstring));
	int result = system(cmdstring);
	if (result == -1)
		DEBUG(0, ("smb_panic(): fork failed in panic action: %s\n", strerror(errno)));
	else
		DEBUG(0, ("smb_panic(): action returned status %d\n", result >> 8));
}

} // namespace

extern "C" {

KORVI_EXPORT const char *panic_action = nullptr;

KORVI_EXPORT void fault_configure(smb_panic_handler_t handler) noexcept
{
	panic_handler = handler;
}

KORVI_EXPORT void fault_setup(void) noexcept
{
	// No signal handlers are installed on this platform.
	if (fault_disabled)
		return;
}

KORVI_EXPORT void fault_setup_disable(void) noexcept
{
	fault_disabled = true;
}

KORVI_EXPORT void smb_panic(const char *why) noexcept
{
	if (why == nullptr)
		why = "";
	if (panic_handler != nullptr) {
		panic_handler(why);
		_exit(1);
	}
	smb_panic_action();
	DEBUG(0, ("PANIC: %s\n", why));
	dbgflush();
	CatchSignal(SIGABRT, SIG_DFL);
	abort();
}

} // extern "C"
