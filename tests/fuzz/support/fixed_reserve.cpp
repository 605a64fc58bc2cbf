// Linked into every fuzz target but the allocator's own: the allocator keeps
// nothing for reuse, so that which of its paths an input takes (a kept slab
// or a fresh one, a kept large block or malloc) does not hang on the clock.
// Coverage feedback from those paths made one seed try other inputs from run
// to run, and the gate's verdict change with the host's load.
#include "hpool/hpool_internal.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	korvi::hpool::test_slab_spare_time(0);
	return 0;
}
