// Pulls arbitrary bytes as a DCOM or WMI record or call. The first byte
// picks an object reference, an interface pointer, a binding list, a call
// header, or one of the DCOM and WMI tables (the next byte then picks the
// call); the second picks NDR64 and NDR_FLAG_REF_ALLOC, the third where a
// call's request ends. A call's request is pulled first, then the reply
// into the same record; what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_dcom.h>
#include <korvi/gen/ndr_orpc.h>
#include <korvi/gen/ndr_oxidresolver.h>
#include <korvi/gen/ndr_remact.h>
#include <korvi/gen/ndr_rot.h>
#include <korvi/gen/ndr_wmi.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr_fuzz_util.h"

using korvi::fuzz::flags_of;
using korvi::fuzz::halves;
using korvi::fuzz::pull_of;
using korvi::fuzz::record;
using korvi::fuzz::split_of;

namespace {

const struct ndr_interface_table *const tables[] = {
        &ndr_table_IOXIDResolver,
        &ndr_table_IRemoteActivation,
        &ndr_table_rot,
        &ndr_table_dcom_Unknown,
        &ndr_table_IUnknown,
        &ndr_table_IClassFactory,
        &ndr_table_IRemUnknown,
        &ndr_table_IClassActivator,
        &ndr_table_ISCMLocalActivator,
        &ndr_table_IMachineLocalActivator,
        &ndr_table_ILocalObjectExporter,
        &ndr_table_ISystemActivator,
        &ndr_table_IRemUnknown2,
        &ndr_table_IDispatch,
        &ndr_table_IMarshal,
        &ndr_table_ICoffeeMachine,
        &ndr_table_IStream,
        &ndr_table_IWbemClassObject,
        &ndr_table_IWbemServices,
        &ndr_table_IEnumWbemClassObject,
        &ndr_table_IWbemContext,
        &ndr_table_IWbemLevel1Login,
        &ndr_table_IWbemWCOSmartEnum,
        &ndr_table_IWbemFetchSmartEnum,
        &ndr_table_IWbemCallResult,
        &ndr_table_IWbemObjectSink,
};
constexpr uint32_t num_tables = sizeof(tables) / sizeof(tables[0]);
constexpr uint32_t num_records = 5;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0] % (num_records + num_tables);
	uint32_t flags = flags_of(data[1]);
	uint8_t split_pick = data[2];
	uint8_t opnum_pick = data[3];
	data += 4;
	size -= 4;
	if (pick >= num_records) {
		const struct ndr_interface_table *t = tables[pick - num_records];
		halves(mem, &t->calls[opnum_pick % t->num_calls], data, size, split_of(split_pick, size), flags);
	} else {
		struct ndr_pull *ndr = pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick) {
			case 0:
				record<OBJREF, ndr_pull_OBJREF, ndr_push_OBJREF, ndr_print_OBJREF>(mem, ndr);
				break;
			case 1:
				record<MInterfacePointer, ndr_pull_MInterfacePointer, ndr_push_MInterfacePointer,
				       ndr_print_MInterfacePointer>(mem, ndr);
				break;
			case 2:
				record<DUALSTRINGARRAY, ndr_pull_DUALSTRINGARRAY, ndr_push_DUALSTRINGARRAY,
				       ndr_print_DUALSTRINGARRAY>(mem, ndr);
				break;
			case 3:
				record<STRINGARRAY, ndr_pull_STRINGARRAY, ndr_push_STRINGARRAY, ndr_print_STRINGARRAY>(
				        mem, ndr);
				break;
			default:
				record<ORPCTHIS, ndr_pull_ORPCTHIS, ndr_push_ORPCTHIS, ndr_print_ORPCTHIS>(mem, ndr);
				break;
			}
		}
	}
	hpool_free(mem);
	return 0;
}
