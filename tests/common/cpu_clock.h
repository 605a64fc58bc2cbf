// The calling thread's CPU time as a std::chrono clock. Tests that compare
// the cost of two ways of doing the same work time them on it: the wall
// clock also counts the time the thread waited for a CPU, which on a loaded
// machine can make one side of the comparison several times the other.
#pragma once

#include <chrono>
#include <ctime>

namespace korvi::test {

struct thread_cpu_clock {
	using duration = std::chrono::nanoseconds;
	using rep = duration::rep;
	using period = duration::period;
	using time_point = std::chrono::time_point<thread_cpu_clock>;
	static constexpr bool is_steady = true;

	static time_point now() noexcept
	{
		struct timespec ts = {};
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
		return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
	}
};

} // namespace korvi::test
