// Torture runs over the parsers of outside input: each fuzz target with seed
// inputs (tests/fuzz/seeds/<name>/) takes each of its seeds again and again,
// with the 1st, 2nd, 3rd ... allocation failing (an hpool chunk or a heap
// block of the library, through the one countdown of hpool/sys_alloc.h),
// until a run sees no failure at all.
//
// A target whose runs take minutes is split into parts that run side by
// side as tests of their own (torture.cmake names them): part k of K takes
// the countdowns k, k + K, k + 2K ... of every seed, until one of its runs
// sees no failure. The runs fail the allocations 1 ... A of a seed that
// makes A, so the parts together fail each allocation the whole test
// would, every seed included however many are added, and each part's
// runs spread over the whole length of the seeds' sessions alike. Each part
// prints how many runs failed an allocation, per seed and in all: the
// parts' sums are the whole test's.
//
// Each run is a child process, so that a crash names the allocation that led
// to it. The child first runs the seed once with nothing failing (lazy
// set-ups happen then), then again with the Nth allocation failing, and
// must end normally: no crash, no failed KORVI_ASSERT (its message is looked
// for on the child's stderr), no sanitizer report in the sanitizer tree.
// Leaks are not counted here: lazily made process-wide state (log classes,
// conversion handles) first needed on a failure path looks like one, and a
// leak check at every child's exit would take minutes; the allocation-
// failure tests of each area (tests/common/alloc_fail.h) count chunks, and
// the fuzz targets run under the leak checker.
//
// A second test runs each seed 20 times side by side, nothing failing, and
// compares the counts of allocations the runs made: an input that takes
// another path in another run (a timer racing a reply, the kernel's order
// of wake-ups, a random choice whose size the allocations follow) would
// have the torture fail different allocations in different runs.
//
// A target's own consistency check (__builtin_trap or abort) that fires
// after an allocation failed is its oracle assuming that memory never runs
// out, not a fault: such runs count as clean.
//
// A child ends without its clean-ups (_exit, or a trap), so whatever files
// a target makes would stay: each child gets a scratch root of its own
// ($TMPDIR, common/tmp_path.h), removed after it ends.
#include <gtest/gtest.h>

#include <korvi/hpool.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "hpool/hpool_internal.h"
#include "common/sanitizers.h"
#include "common/tmp_path.h"
#include "torture/torture.h"

namespace {

using korvi::test::torture_target;
using korvi::test::torture_targets;

// One test: part `part` (from 1) of a target split into `parts`.
struct torture_part {
	const torture_target *target;
	int part;
	int parts;
};

// What the test's name in ctest carries after it: the same in every build,
// where the pointer gtest would print is not.
void PrintTo(const torture_part &p, std::ostream *os)
{
	*os << p.target->name;
	if (p.parts > 1)
		*os << " " << p.part << "/" << p.parts;
}

// Exit codes of a child run; anything else (a signal, a sanitizer report) is
// a fault.
enum : int {
	kNothingFailed = 0,
	kFailedCleanly = 10,
	kTrapAfterFailure = 12,
};

void trap_handler(int sig)
{
	_exit(korvi::hpool::test_fail_fired() ? kTrapAfterFailure : 128 + sig);
}

[[noreturn]] void child_run(const torture_target &t, const std::string &input, long n)
{
	signal(SIGILL, trap_handler);
	signal(SIGTRAP, trap_handler);
	signal(SIGABRT, trap_handler);
	alarm(30);
	const auto *data = reinterpret_cast<const uint8_t *>(input.data());
	t.run(data, input.size());
	korvi::hpool::test_fail_nth(n);
	t.run(data, input.size());
	bool fired = korvi::hpool::test_fail_fired();
	korvi::hpool::test_fail_nth(0);
	fflush(nullptr);
	_exit(fired ? kFailedCleanly : kNothingFailed);
}

std::string describe(int status)
{
	if (WIFSIGNALED(status))
		return "killed by signal " + std::to_string(WTERMSIG(status));
	return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The target's seeds, in name order.
std::vector<std::filesystem::path> seed_files(const torture_target &t)
{
	std::filesystem::path dir = std::filesystem::path(KORVI_SOURCE_DIR) / "tests/fuzz/seeds" / t.name;
	std::vector<std::filesystem::path> seeds;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		if (e.is_regular_file())
			seeds.push_back(e.path());
	std::sort(seeds.begin(), seeds.end());
	return seeds;
}

std::string read_file(const std::filesystem::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Torture : ::testing::TestWithParam<torture_part> {};

TEST_P(Torture, EverySeedWithEachAllocationFailing)
{
	const torture_target &t = *GetParam().target;
	const long part = GetParam().part, parts = GetParam().parts;
	std::vector<std::filesystem::path> seeds = seed_files(t);
	ASSERT_FALSE(seeds.empty()) << t.name;
	// KORVI_TORTURE_RUN=<seed file name>/<n> runs that one case in this
	// process, to be looked at under a debugger.
	const char *one = getenv("KORVI_TORTURE_RUN");
	long failed_runs = 0;
	std::string per_seed;
	for (const auto &seed : seeds) {
		std::string input = read_file(seed);
		if (one != nullptr) {
			std::string o(one), prefix = seed.filename().string() + "/";
			if (o.compare(0, prefix.size(), prefix) == 0)
				child_run(t, input, atol(o.c_str() + prefix.size()));
			continue;
		}
		long n = part, seed_failed = 0;
		for (; n <= 100000; n += parts) {
			fflush(nullptr);
			std::string scratch = korvi::test::tmp_template("korvi-torture-");
			ASSERT_NE(mkdtemp(scratch.data()), nullptr) << scratch;
			int err[2];
			ASSERT_EQ(pipe(err), 0);
			pid_t pid = fork();
			ASSERT_GE(pid, 0);
			if (pid == 0) {
				close(err[0]);
				dup2(err[1], STDERR_FILENO);
				setenv("TMPDIR", scratch.c_str(), 1);
				child_run(t, input, n);
			}
			close(err[1]);
			std::string output;
			char buf[4096];
			for (ssize_t got; (got = read(err[0], buf, sizeof(buf))) != 0;)
				if (got > 0)
					output.append(buf, size_t(got));
				else if (errno != EINTR)
					break;
			close(err[0]);
			int status = 0;
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
			std::error_code ec;
			std::filesystem::remove_all(scratch, ec);
			ASSERT_FALSE(ec) << "cannot remove " << scratch << ": " << ec.message();
			bool asserted = output.find("korvi: assertion failed") != std::string::npos;
			bool clean =
			        WIFEXITED(status) && !asserted &&
			        (WEXITSTATUS(status) == kFailedCleanly || WEXITSTATUS(status) == kTrapAfterFailure);
			if (WIFEXITED(status) && WEXITSTATUS(status) == kNothingFailed && !asserted)
				break;
			ASSERT_TRUE(clean)
			        << seed.filename() << ": allocation " << n << " failed: " << describe(status) << "\n"
			        << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
			seed_failed++;
		}
		EXPECT_LE(n, 100000) << seed.filename() << " still allocates after 100000 failing runs";
		failed_runs += seed_failed;
		per_seed += " " + seed.filename().string() + "=" + std::to_string(seed_failed);
	}
	if (one == nullptr)
		printf("%s part %ld of %ld: %ld runs failed an allocation:%s\n", t.name, part, parts, failed_runs,
		       per_seed.c_str());
}

// How many allocations one run of the seed makes, with a warm-up run
// before it as child_run has: the countdown armed far beyond any run is
// read back after it.
[[noreturn]] void count_run(const torture_target &t, const std::string &input, int out)
{
	alarm(60);
	const auto *data = reinterpret_cast<const uint8_t *>(input.data());
	t.run(data, input.size());
	constexpr long kFar = 1L << 50;
	korvi::hpool::test_fail_nth(kFar);
	t.run(data, input.size());
	long made = kFar - korvi::hpool::fail_countdown.load();
	korvi::hpool::test_fail_nth(0);
	(void)!write(out, &made, sizeof(made));
	_exit(0);
}

// One input, one path: a seed run again makes the same allocations, or the
// countdowns that the torture's parts share out would each fail a different
// allocation in different runs, and the last ones would be failed by one
// run and missed by the next. The runs of a seed go side by side, so that
// each is slowed by the others as a loaded machine would slow it.
struct seeded_target {
	const torture_target *target;
};

void PrintTo(const seeded_target &p, std::ostream *os)
{
	*os << p.target->name;
}

struct OnePath : ::testing::TestWithParam<seeded_target> {};

TEST_P(OnePath, EachSeedMakesTheSameAllocationsInEveryRun)
{
	const torture_target &t = *GetParam().target;
#if KORVI_TEST_ASAN
	// A connection with a write under way, or a read waiting for its
	// receive mark, looks how far it has got every 50 ms of the clock,
	// each look with a timer of its own: under the address sanitizer on a
	// loaded machine a request of a target over the SMB connection stays
	// in flight that long now and then (an SMB2 session run in about
	// twenty, an SMB1 one in a few hundred), and takes a look (an
	// allocation) more. The harness cannot drive that clock; the normal
	// tree's runs agree.
	static const char *const over_the_smb_connection[] = {"smb1_session_fuzz", "smb2_session_fuzz",
	                                                       "rpc_session_fuzz",  "smb_np_fuzz",
	                                                       "smb_split_fuzz",    "libsmb_sesssetup_fuzz"};
	for (const char *name : over_the_smb_connection)
		if (strcmp(t.name, name) == 0)
			GTEST_SKIP() << "the SMB connection's 50 ms progress look may take one more turn under the address "
			                "sanitizer on a loaded machine";
#endif
	constexpr int kRuns = 20;
	for (const auto &seed : seed_files(t)) {
		std::string input = read_file(seed);
		std::vector<pid_t> pids;
		std::vector<int> fds;
		std::vector<std::string> scratches;
		fflush(nullptr);
		for (int i = 0; i < kRuns; i++) {
			std::string scratch = korvi::test::tmp_template("korvi-torture-");
			ASSERT_NE(mkdtemp(scratch.data()), nullptr) << scratch;
			int p[2];
			ASSERT_EQ(pipe(p), 0);
			pid_t pid = fork();
			ASSERT_GE(pid, 0);
			if (pid == 0) {
				close(p[0]);
				setenv("TMPDIR", scratch.c_str(), 1);
				count_run(t, input, p[1]);
			}
			close(p[1]);
			pids.push_back(pid);
			fds.push_back(p[0]);
			scratches.push_back(scratch);
		}
		std::vector<long> made;
		for (int i = 0; i < kRuns; i++) {
			long n = -1;
			if (read(fds[i], &n, sizeof(n)) != sizeof(n))
				n = -1;
			close(fds[i]);
			int status = 0;
			ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
			std::error_code ec;
			std::filesystem::remove_all(scratches[i], ec);
			ASSERT_FALSE(ec) << "cannot remove " << scratches[i] << ": " << ec.message();
			ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
			        << seed.filename() << ": a run ended with " << describe(status);
			made.push_back(n);
		}
		if (*std::min_element(made.begin(), made.end()) != *std::max_element(made.begin(), made.end())) {
			std::string counts;
			for (long n : made)
				counts += " " + std::to_string(n);
			ADD_FAILURE() << seed.filename() << ": allocations in " << kRuns << " runs:" << counts;
		}
	}
}

std::vector<seeded_target> all_targets()
{
	std::vector<seeded_target> v;
	for (const torture_target *t = torture_targets; t->name != nullptr; t++)
		v.push_back({t});
	return v;
}

INSTANTIATE_TEST_SUITE_P(Seeds, OnePath, ::testing::ValuesIn(all_targets()),
                         [](const ::testing::TestParamInfo<seeded_target> &i) {
	                         return std::string(i.param.target->name);
                         });

std::vector<torture_part> all_parts()
{
	std::vector<torture_part> v;
	for (const torture_target *t = torture_targets; t->name != nullptr; t++)
		for (int k = 1; k <= t->parts; k++)
			v.push_back({t, k, t->parts});
	return v;
}

// A target in one part keeps its name; a split one's parts are
// <name>_<k>of<K>.
INSTANTIATE_TEST_SUITE_P(Seeds, Torture, ::testing::ValuesIn(all_parts()),
                         [](const ::testing::TestParamInfo<torture_part> &i) {
	                         std::string n(i.param.target->name);
	                         if (i.param.parts > 1)
		                         n += "_" + std::to_string(i.param.part) + "of" + std::to_string(i.param.parts);
	                         return n;
                         });

} // namespace
