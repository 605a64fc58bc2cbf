// Power cuts and kills in a workload of transactions (the simulator of
// tests/db/support/kvf_power.h), driven by the input: its first byte picks
// the file layout, the second the workload, the third how many rounds (up
// to two more than the unit test runs), the rest seeds the workload's
// choices. An image a disk may keep that fails to open, to pass kvf_check,
// to hold a committed state or to take one more transaction aborts with
// what went wrong. The unit test test_db.Layouts/KvfPower runs every
// layout and workload from a fixed seed.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../db/support/kvf_power.h"
#include "common/tmp_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::string &dir = korvi::test::process_dir("kvf_power_fuzz_");
	if (size < 3) {
		return 0;
	}
	static const std::vector<kvfpower::layout> layouts = kvfpower::all_layouts();
	const kvfpower::layout l = layouts[data[0] % layouts.size()];
	const std::vector<kvfpower::workload> &all = kvfpower::workloads();
	const kvfpower::workload &w = all[data[1] % all.size()];
	// each round's images cost more than the last (the file grows): a few
	// rounds more than the unit test's keep one input within the run's
	// time limit
	const int rounds = 1 + data[2] % (w.rounds + 2);
	uint64_t seed = 1469598103934665603ULL;
	for (size_t i = 3; i < size; i++) {
		seed = (seed ^ data[i]) * 1099511628211ULL;
	}
	kvfpower::runner r(dir, l, w, seed, rounds);
	kvfpower::result res = r.run();
	if (res.setup_failed || res.power.failures != 0 || res.kill.failures != 0) {
		fprintf(stderr, "%s %s, %d rounds: %s\n", l.name().c_str(), w.name, rounds,
		        res.setup_failed ? res.setup_error.c_str() : "");
		for (const std::string &f : res.failures) {
			fprintf(stderr, "  %s\n", f.c_str());
		}
		fprintf(stderr, "power: %lu of %lu distinct images failed; kill: %lu of %lu\n", res.power.failures,
		        res.power.distinct, res.kill.failures, res.kill.distinct);
		abort();
	}
	return 0;
}
