// The directory-schema benchmarks: every *_bench.cpp of this folder
// registers its cases; this file only runs them.
#include "bench/common/pair.h"

KORVI_BENCH_MAIN()
