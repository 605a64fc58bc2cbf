#include "hpool_fixture.h"

#include <stdio.h>
#include <unistd.h>

#include "hpool/hpool_internal.h"

namespace hpool_test {

std::string log_text;

void capture_log(const char *message)
{
	log_text += message;
}

void *newest_child(const void *ctx)
{
	korvi::hpool::chunk *c = korvi::hpool::tc_from_ptr(ctx)->child;
	return c != nullptr ? korvi::hpool::tc_ptr(c) : nullptr;
}

void exit_abort(const char *reason)
{
	fprintf(stderr, "%sABORT: %s\n", log_text.c_str(), reason);
	fflush(stderr);
	_exit(abort_exit_code);
}


bool leak_check_off;

} // namespace hpool_test

// Children of death tests that leak on purpose (a leak report, per-thread
// frame stacks that are never freed) switch the leak checker off.
extern "C" int __lsan_is_turned_off()
{
	return hpool_test::leak_check_off ? 1 : 0;
}

namespace hpool_test {
void disable_leak_check()
{
	leak_check_off = true;
}
} // namespace hpool_test
