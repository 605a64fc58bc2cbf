// The one lock of the process environment: glibc's resolver reads the
// environment, so the setenv/restore pair around a group lookup must not
// run while a pool thread is inside getaddrinfo. Both hold this lock.
#ifndef KORVI_PLATFORM_ENV_LOCK_H
#define KORVI_PLATFORM_ENV_LOCK_H

namespace korvi::platform {

void lock_environment() noexcept;
void unlock_environment() noexcept;

struct environment_guard {
	environment_guard() noexcept { lock_environment(); }
	~environment_guard() { unlock_environment(); }
	environment_guard(const environment_guard &) = delete;
	environment_guard &operator=(const environment_guard &) = delete;
};

} // namespace korvi::platform

#endif
