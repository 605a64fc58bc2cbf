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

namespace {

// A packed list of up to 8 records, as an enumeration reply buffer holds
// them; the count comes from where a call's request would end.
void packed_list(HPOOL_CTX *mem, struct ndr_pull *ndr, uint8_t arg)
{
	uint32_t count = korvi::fuzz::split_of(arg, ndr->data_size) % 9;
	struct ENUM_SERVICE_STATUSW list[8];
	memset(list, 0, sizeof(list));
	if (ndr_pull_ENUM_SERVICE_STATUSW_array(ndr, count, list) == NDR_ERR_SUCCESS) {
		struct ndr_push *p = ndr_push_init_ctx(mem);
		if (p != nullptr) {
			(void)ndr_push_ENUM_SERVICE_STATUSW_array(p, count, list);
		}
	}
}


const korvi::fuzz::record_fn choices[] = {
        KORVI_FUZZ_RECORD(ENUM_SERVICE_STATUSW),
        KORVI_FUZZ_RECORD(ENUM_SERVICE_STATUSA),
        KORVI_FUZZ_RECORD(QUERY_SERVICE_CONFIG),
        KORVI_FUZZ_RECORD(SERVICE_FAILURE_ACTIONS),
        KORVI_FUZZ_RECORD(SERVICE_DESCRIPTION),
        KORVI_FUZZ_RECORD(preg_file),
        packed_list,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return korvi::fuzz::run(data, size, {&ndr_table_svcctl, &ndr_table_ntsvcs}, choices);
}
