// Fixtures of the remote registry marshalling tests: records through their
// own routines, calls through ndr_table_winreg by opnum.
#pragma once

#include "ndr_fs/ndr_fs_util.h"
#include "ndr_gen/ndr_calls.h"
#include "ndr_rpc/impacket_case.h"
#include "common/ndr_alloc_fail.h"

#include <korvi/gen/ndr_winreg.h>

#include "ndr/ndr_winreg_int.h"

#include <cstring>
#include <string>

namespace winreg_test {

using namespace ndrfs_test;
using impacket_rpc::one;

inline const NdrCalls calls(&ndr_table_winreg);

inline struct policy_handle handle(uint8_t fill)
{
	struct policy_handle h = {};
	h.handle_type = fill * 0x01010101u;
	memset(&h.uuid, fill, sizeof(h.uuid));
	return h;
}

// The 20 wire bytes of handle(fill).
inline std::string handle_hex(uint8_t fill)
{
	char b[3];
	snprintf(b, sizeof(b), "%02x", fill);
	std::string s;
	for (int i = 0; i < 20; i++) {
		s += b;
	}
	return s;
}

} // namespace winreg_test
