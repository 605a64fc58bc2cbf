// Blocking, unblocking and catching signals.

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#include <korvi/util_sys.h>

namespace {

void sig_cld(int)
{
	int saved_errno = errno;
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
	errno = saved_errno;
}

void sig_cld_leave_status(int)
{
	// Leaves the exit statuses for the program's own waitpid calls.
}

} // namespace

extern "C" {

KORVI_EXPORT void BlockSignals(bool block, int signum) noexcept
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, signum);
	sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

KORVI_EXPORT void (*CatchSignal(int signum, void (*handler)(int)) noexcept)(int)
{
	struct sigaction act = {};
	struct sigaction oldact = {};
	act.sa_handler = handler;
	// An alarm must interrupt slow calls; everything else restarts them.
	if (signum != SIGALRM)
		act.sa_flags = SA_RESTART;
	sigemptyset(&act.sa_mask);
	sigaddset(&act.sa_mask, signum);
	sigaction(signum, &act, &oldact);
	return oldact.sa_handler;
}

KORVI_EXPORT void CatchChild(void) noexcept
{
	CatchSignal(SIGCHLD, sig_cld);
}

KORVI_EXPORT void CatchChildLeaveStatus(void) noexcept
{
	CatchSignal(SIGCHLD, sig_cld_leave_status);
}

} // extern "C"
