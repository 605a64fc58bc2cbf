/*
 * Rules on the engine's I/O calls through one hook, installed while a switch lives. arm overwrites
 * the shared armed state, decide advances it call by call, and fired and calls read it back, so
 * arming again wipes the earlier results.
 */
#include "common/io_fail.h"

#include <errno.h>
#include <unistd.h>

#include "db/kvf/internal.h"

namespace korvi::test {

namespace {

using korvi::kvf::io_verdict;
using korvi::kvf::sys_call;

struct armed_state {
	int fd = -1;
	long at = 0;
	io_fault how = io_fault::eio;
	long exit_after = 0;
	int exit_code = 77;
	long count = 0;
	bool fired = false;
	long since = 0; // calls on fd after the failure
} armed;

bool applies(io_fault how, sys_call call)
{
	switch (how) {
	case io_fault::eio:
		return true;
	case io_fault::enospc:
		return call != sys_call::read;
	case io_fault::short_io:
		return call == sys_call::read || call == sys_call::write;
	}
	return false;
}

io_verdict decide(int fd, sys_call call, size_t len)
{
	io_verdict v;
	// Set before the armed test, so flushes are skipped even while nothing is armed.
	v.skip = call == sys_call::sync;
	if (armed.fd == -1 || (fd != armed.fd && armed.fd != io_fail_switch::any_fd)) {
		return v;
	}
	if (armed.fired) {
		// The failing call itself is not counted: exit_after 1 ends the process at the next call
		// on the fd.
		if (armed.exit_after > 0 && ++armed.since == armed.exit_after) {
			_exit(armed.exit_code);
		}
		return v;
	}
	// The short circuit leaves other kinds uncounted: with enospc and at 2, the calls read, write,
	// sync fail at the sync. The count is at least 1 when compared, so at 0 matches none.
	if (!applies(armed.how, call) || ++armed.count != armed.at) {
		return v;
	}
	armed.fired = true;
	switch (armed.how) {
	case io_fault::eio:
		v.error = EIO;
		break;
	case io_fault::enospc:
		v.error = ENOSPC;
		break;
	case io_fault::short_io:
		// Rounds down: 7 bytes become 3.
		v.limit = len / 2;
		break;
	}
	return v;
}

} // namespace

const char *io_fault_name(io_fault how)
{
	switch (how) {
	case io_fault::eio:
		return "EIO";
	case io_fault::enospc:
		return "ENOSPC";
	case io_fault::short_io:
		return "short";
	}
	return "?";
}

io_fail_switch::io_fail_switch()
{
	armed = armed_state{};
	korvi::kvf::set_io_fault_hook(decide);
}

io_fail_switch::~io_fail_switch()
{
	korvi::kvf::set_io_fault_hook(nullptr);
	armed = armed_state{};
}

void io_fail_switch::arm(int fd, long at, io_fault how, long exit_after, int exit_code)
{
	armed = armed_state{};
	armed.fd = fd;
	armed.at = at;
	armed.how = how;
	armed.exit_after = exit_after;
	armed.exit_code = exit_code;
}

void io_fail_switch::disarm()
{
	armed.fd = -1;
}

bool io_fail_switch::fired() const
{
	return armed.fired;
}

long io_fail_switch::calls() const
{
	return armed.count;
}

} // namespace korvi::test
