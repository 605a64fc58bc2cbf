// The allocator in a process of its own, fresh from exec, for what a test
// program that has used the allocator for long cannot show: a process that
// has only ever made large chunks, one that must stay single-threaded, one
// whose sandbox forbids opening files.
//
//     hpool_process_helper large-fork | threads | no-open
//
// Exits 0 when the allocator behaved, nonzero (with a line on stderr)
// when it did not.
#include <korvi/hpool.h>

#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t MIB = size_t(1) << 20;

// One large chunk made, written and freed.
void large_round()
{
	void *p = hpool_size(nullptr, MIB);
	if (p == nullptr) {
		_exit(9);
	}
	memset(p, 1, 4096);
	hpool_free(p);
}

// Waits for a child for up to the time-out, which only a hang reaches;
// true when it exited 0. A hung child is killed and reaped.
bool child_ok(pid_t pid, int timeout_s)
{
	const time_t until = time(nullptr) + timeout_s;
	for (;;) {
		int status = 0;
		const pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid) {
			return WIFEXITED(status) && WEXITSTATUS(status) == 0;
		}
		if (r < 0 || time(nullptr) > until) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return false;
		}
		struct timespec ts = {0, 1000000};
		nanosleep(&ts, nullptr);
	}
}

// Forks from two threads while two others make and free large chunks; no
// small chunk is ever made. Each child makes and frees large chunks and
// ends: none may hang on a lock that a thread it does not have held. The
// first that does ends the forking.
int large_fork()
{
	std::atomic<bool> stop{false};
	std::vector<std::thread> churn;
	for (int i = 0; i < 2; i++) {
		churn.emplace_back([&] {
			while (!stop.load()) {
				large_round();
			}
		});
	}
	std::atomic<int> bad{0};
	std::vector<std::thread> forkers;
	for (int i = 0; i < 2; i++) {
		forkers.emplace_back([&] {
			for (int k = 0; k < 40 && bad == 0; k++) {
				const pid_t pid = fork();
				if (pid < 0) {
					bad++;
					return;
				}
				if (pid == 0) {
					for (int j = 0; j < 4; j++) {
						large_round();
					}
					_exit(0);
				}
				if (!child_ok(pid, 30)) {
					bad++;
				}
			}
		});
	}
	for (auto &t : forkers) {
		t.join();
	}
	stop = true;
	for (auto &t : churn) {
		t.join();
	}
	if (bad != 0) {
		fprintf(stderr, "%d forked children hung or failed\n", bad.load());
		return 1;
	}
	return 0;
}

int task_count()
{
	DIR *d = opendir("/proc/self/task");
	if (d == nullptr) {
		return -1;
	}
	int n = 0;
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		n += e->d_name[0] != '.';
	}
	closedir(d);
	return n;
}

// A burst of small and large chunks made and freed: the process still has
// its one thread afterwards.
int threads()
{
	void *top = hpool_named_const(nullptr, 0, "burst");
	for (int i = 0; i < 200000; i++) {
		if (hpool_named_const(top, 16 + i % 240, "c") == nullptr) {
			return 9;
		}
	}
	hpool_free(top);
	for (int i = 0; i < 40; i++) {
		large_round();
	}
	const int n = task_count();
	if (n != 1) {
		fprintf(stderr, "%d threads after the burst\n", n);
		return 1;
	}
	return 0;
}

// A filter that ends the process at any attempt to open a file, then
// allocations that map new regions and reuse large blocks.
int no_open()
{
	struct sock_filter filter[] = {
	        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
	        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
	        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
	        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 1, 0),
	        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
	};
	struct sock_fprog prog = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
		perror("seccomp");
		return 8;
	}
	// the first small chunk maps the first region; 40,000 of up to 256
	// bytes span several more
	void *top = hpool_named_const(nullptr, 0, "sandboxed");
	for (int i = 0; i < 40000; i++) {
		if (hpool_named_const(top, 16 + i % 240, "c") == nullptr) {
			return 9;
		}
	}
	hpool_free(top);
	for (int i = 0; i < 4; i++) {
		large_round();
	}
	// what runs at exit is not the allocator's, and may open files (the
	// leak checker of the sanitizer trees reads /proc)
	_exit(0);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		return 2;
	}
	if (strcmp(argv[1], "large-fork") == 0) {
		return large_fork();
	}
	if (strcmp(argv[1], "threads") == 0) {
		return threads();
	}
	if (strcmp(argv[1], "no-open") == 0) {
		return no_open();
	}
	return 2;
}
