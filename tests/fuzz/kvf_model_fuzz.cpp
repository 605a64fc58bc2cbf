// The kvf API against an in-memory model, driven by the input: its first
// bytes choose the layout (hash size, byte order, hash function, max_dead,
// file or memory), the rest the calls (stores in each mode, deletes,
// appends, traversals whose callback writes, key iteration, transactions,
// repack, wipe, re-open), as the unit test test_db.KvfModel does from a
// fixed seed. A difference from the model, or a kvf_check that fails,
// aborts with the calls that led to it.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "../db/support/kvf_model.h"
#include "common/tmp_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static std::string path;
	if (path.empty()) {
		path = korvi::test::tmp_root() + "/kvf_model_fuzz_" + std::to_string((int)getpid()) + ".kvf";
	}
	if (size < 2) {
		return 0;
	}
	static const int hash_sizes[] = {1, 7, 131, 10007};
	kvfmodel::layout l;
	l.hash_size = hash_sizes[data[0] & 3];
	l.swapped = (data[0] & 4) != 0;
	l.jenkins = (data[0] & 8) != 0;
	l.keep_dead = (data[0] & 16) != 0;
	l.internal = (data[0] & 0xe0) == 0xe0;
	if (l.internal) {
		l.jenkins = true;
	}
	kvfmodel::bytes src(data + 1, size - 1);
	bool ok;
	std::string failure;
	{
		kvfmodel::runner r(path, l, src);
		ok = r.run(1u << 30, 50);
		failure = r.failure();
	}
	unlink(path.c_str());
	unlink((path + "_AL").c_str());
	if (!ok) {
		fprintf(stderr, "%s", failure.c_str());
		abort();
	}
	return 0;
}
