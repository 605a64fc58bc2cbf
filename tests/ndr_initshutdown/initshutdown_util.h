// Fixtures of the remote shutdown marshalling tests.
#pragma once

#include "ndr_mgmt/mgmt_util.h"

#include <korvi/gen/ndr_initshutdown.h>

namespace initshutdown_test {

using mgmt_test::call_print;
using namespace ndrgen_test;

inline const NdrCalls calls(&ndr_table_initshutdown);

} // namespace initshutdown_test
