// The one main of this folder's benchmarks: every file here registers its
// cases with KORVI_BENCH_PAIR only.
#include "bench/common/pair.h"

KORVI_BENCH_MAIN();
