// Runs this program again in a fresh process, so that one allocator's state
// (its kept memory, its threads, the pages it touched) never reaches the
// next measurement.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace korvi::bench {

// What the program printed when run with args; *ok is false unless it
// exited with status 0. Aborts when the process cannot be started.
inline std::string run_self(const std::vector<std::string> &args, bool *ok)
{
	int fds[2];
	if (pipe(fds) != 0)
		abort();
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
	posix_spawn_file_actions_addclose(&fa, fds[0]);
	char exe[] = "/proc/self/exe";
	std::vector<std::string> copies(args);
	std::vector<char *> argv{exe};
	for (std::string &a : copies)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid;
	if (posix_spawn(&pid, exe, &fa, nullptr, argv.data(), environ) != 0)
		abort();
	posix_spawn_file_actions_destroy(&fa);
	close(fds[1]);
	std::string out;
	char buf[256];
	for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
		out.append(buf, size_t(n));
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	*ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	return out;
}

} // namespace korvi::bench
