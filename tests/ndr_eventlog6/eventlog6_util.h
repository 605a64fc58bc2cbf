// Fixtures of the event log 6 marshalling tests.
#pragma once

#include "ndr_mgmt/mgmt_util.h"

#include <korvi/gen/ndr_eventlog6.h>

#include "ndr/ndr_eventlog6_int.h"

namespace eventlog6_test {

using mgmt_test::call_print;
using mgmt_test::unindent;
using namespace ndrgen_test;

inline const NdrCalls calls(&ndr_table_eventlog6);

} // namespace eventlog6_test
