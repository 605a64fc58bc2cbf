// The kvf backend linked into the test program, so that the program and the
// backend share the static library's registries and its allocation-failure
// switch.
#include "vrx/modules/kvf/kvf_backend.cpp"
#include "vrx/modules/kvf/kvf_cache.cpp"
#include "vrx/modules/kvf/kvf_index.cpp"
#include "vrx/modules/kvf/kvf_search.cpp"
#include "vrx/modules/kvf/kvf_transaction.cpp"
