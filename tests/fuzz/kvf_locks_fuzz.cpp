// The kvf lock calls in the orders the input picks: chain locks of any keys
// (write, read, not waiting, timed, by list), whole-database locks, the
// transaction lock and counted locks at the fixed offsets, changes under
// whatever is held, transactions, traversals and parsers whose callbacks
// go on with the sequence, key iteration, and unlocks of what is held and
// of what is not, as the unit test test_db.KvfLocks does from a fixed seed.
// Its first byte picks the file's chains and the allocation to fail (none,
// or the Nth of the sequence). Every call must give a status with a reason,
// never an abort; what the sequence leaves once it has let go passes the
// check and takes a store.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "../db/support/kvf_lock_ops.h"
#include "common/tmp_path.h"
#include "hpool/hpool_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static std::string path;
	if (path.empty()) {
		path = korvi::test::tmp_root() + "/kvf_locks_fuzz_" + std::to_string((int)getpid()) + ".kvf";
	}
	if (size < 2 || size > 512) {
		return 0;
	}
	static const int hash_sizes[] = {1, 3, 131, 1031};
	kvf_context *db = kvf_open(path.c_str(), hash_sizes[data[0] & 3], 0, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (db == nullptr) {
#if defined(LLVMFuzzerTestOneInput)
		unlink(path.c_str()); // the torture program's failing allocation
		unlink((path + "_AL").c_str());
		return 0;
#else
		abort();
#endif
	}
	kvflocks::ops o(db, data + 1, size - 1);
	// the first byte's high bits: no failure (0), or the 1st to 63rd
	// allocation. Under the torture program (which renames the entry point)
	// the countdown is its own: it fails each allocation of the seed in turn.
#if !defined(LLVMFuzzerTestOneInput)
	korvi::hpool::test_fail_nth(data[0] >> 2);
#endif
	while (o.more()) {
		o.step();
	}
#if !defined(LLVMFuzzerTestOneInput)
	korvi::hpool::test_fail_nth(0);
#endif
	bool ok = o.finish();
	kvf_close(db);
	unlink(path.c_str());
	unlink((path + "_AL").c_str());
	if (!ok) {
		fprintf(stderr, "%s\n", o.failure.c_str());
		abort();
	}
	return 0;
}
