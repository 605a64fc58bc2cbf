// The thread-pool fork test starts a worker in the forked child, which the
// thread sanitizer refuses by default; the child here only runs our own code.
extern "C" const char *__tsan_default_options();
extern "C" const char *__tsan_default_options()
{
	return "die_after_fork=0";
}
