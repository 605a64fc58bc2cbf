// Fixtures of the AT scheduler marshalling tests.
#pragma once

#include "ndr_mgmt/mgmt_util.h"

#include <korvi/gen/ndr_atsvc.h>

namespace atsvc_test {

using mgmt_test::call_print;
using mgmt_test::unindent;
using namespace ndrgen_test;

inline const NdrCalls calls(&ndr_table_atsvc);

} // namespace atsvc_test
