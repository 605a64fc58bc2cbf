// The messaging and database-wrapper benchmark: every *.cpp of this folder
// registers its cases with KORVI_BENCH_PAIR; this file holds the one main.
#include "bench/common/pair.h"

KORVI_BENCH_MAIN();
