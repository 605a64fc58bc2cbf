// Pulls arbitrary bytes as a service control call or record. The first
// byte picks one of the 44 calls (past them, a record or a packed service
// list); the second picks NDR64 and NDR_FLAG_REF_ALLOC and where the
// request ends. A call's request is pulled first, then the reply into the
// same record, as a client holds it; what pulls is printed and pushed again.
// The next 65 picks are the Plug and Play calls; past them, one record
// choice in seven reads the bytes as a registry policy file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvi/gen/ndr_ntsvcs.h>
#include <korvi/gen/ndr_preg.h>
#include <korvi/gen/ndr_svcctl.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/ndr_svcctl.h>

#include "ndr_fuzz_util.h"
#include "ndr/ndr_svcctl_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = korvi::fuzz::flags_of(data[1]);
	size_t split = korvi::fuzz::split_of(data[2], size - 3);
	data += 3;
	size -= 3;
	const struct ndr_interface_call *c = nullptr;
	if (pick < ndr_table_svcctl.num_calls) {
		c = &ndr_table_svcctl.calls[pick];
	} else if (pick - ndr_table_svcctl.num_calls < ndr_table_ntsvcs.num_calls) {
		c = &ndr_table_ntsvcs.calls[pick - ndr_table_svcctl.num_calls];
	}
	if (c != nullptr) {
		korvi::fuzz::halves(mem, c, data, size, split, flags);
	} else {
		struct ndr_pull *ndr = korvi::fuzz::pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick % 7) {
			case 0:
				korvi::fuzz::record<ENUM_SERVICE_STATUSW, ndr_pull_ENUM_SERVICE_STATUSW,
				                    ndr_push_ENUM_SERVICE_STATUSW, ndr_print_ENUM_SERVICE_STATUSW>(mem,
				                                                                                   ndr);
				break;
			case 1:
				korvi::fuzz::record<ENUM_SERVICE_STATUSA, ndr_pull_ENUM_SERVICE_STATUSA,
				                    ndr_push_ENUM_SERVICE_STATUSA, ndr_print_ENUM_SERVICE_STATUSA>(mem,
				                                                                                   ndr);
				break;
			case 2:
				korvi::fuzz::record<QUERY_SERVICE_CONFIG, ndr_pull_QUERY_SERVICE_CONFIG,
				                    ndr_push_QUERY_SERVICE_CONFIG, ndr_print_QUERY_SERVICE_CONFIG>(mem,
				                                                                                   ndr);
				break;
			case 3:
				korvi::fuzz::record<SERVICE_FAILURE_ACTIONS, ndr_pull_SERVICE_FAILURE_ACTIONS,
				                    ndr_push_SERVICE_FAILURE_ACTIONS,
				                    ndr_print_SERVICE_FAILURE_ACTIONS>(mem, ndr);
				break;
			case 4:
				korvi::fuzz::record<SERVICE_DESCRIPTION, ndr_pull_SERVICE_DESCRIPTION,
				                    ndr_push_SERVICE_DESCRIPTION, ndr_print_SERVICE_DESCRIPTION>(mem,
				                                                                                 ndr);
				break;
			case 5:
				korvi::fuzz::record<preg_file, ndr_pull_preg_file, ndr_push_preg_file,
				                    ndr_print_preg_file>(mem, ndr);
				break;
			default: {
				// a packed list of up to 8 records, as an enumeration reply
				// buffer holds them
				uint32_t count = split % 9;
				struct ENUM_SERVICE_STATUSW list[8];
				memset(list, 0, sizeof(list));
				if (ndr_pull_ENUM_SERVICE_STATUSW_array(ndr, count, list) == NDR_ERR_SUCCESS) {
					struct ndr_push *p = ndr_push_init_ctx(mem);
					if (p != nullptr) {
						(void)ndr_push_ENUM_SERVICE_STATUSW_array(p, count, list);
					}
				}
				break;
			}
			}
		}
	}
	hpool_free(mem);
	return 0;
}
