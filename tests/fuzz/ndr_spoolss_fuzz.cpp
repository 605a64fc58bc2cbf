// Pulls arbitrary bytes as one of the spooler's relative-layout records,
// chosen by the first byte, at the level the second byte picks: printer,
// job, driver, form, port, monitor and print-processor unions, printer
// values, the stored print records, and the replies of the enumeration
// and buffer calls that split reply buffers. What pulls is printed and
// pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_ntprinting.h>
#include <korvi/gen/ndr_spoolss.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/ndr_spoolss.h>

#include "ndr/ndr_spoolss_int.h"
#include "ndr_fuzz_util.h"

using korvi::fuzz::arm;
using korvi::fuzz::record;

namespace {

const uint32_t kLevels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 101, 0xff};

// The reply of a call pulled over a record that holds the request's
// level and the buffer size the reply says it filled.
void reply(HPOOL_CTX *mem, uint32_t opnum, uint32_t level, const uint8_t *data, size_t size, uint32_t flags)
{
	const struct ndr_interface_call *c = &ndr_table_spoolss.calls[opnum];
	void *r = hpool_zero_size(mem, c->struct_size);
	if (r == nullptr) {
		return;
	}
	// the in half of every buffer call begins level-first after its
	// names; set level and offered where the calls of this list keep them
	switch (opnum) {
	case NDR_SPOOLSS_ENUMPRINTERS: {
		auto *e = (struct spoolss_EnumPrinters *)r;
		e->in.level = level;
		e->in.offered = size > 16 ? (uint32_t)(size - 16) : 0;
		break;
	}
	case NDR_SPOOLSS_ENUMJOBS: {
		auto *e = (struct spoolss_EnumJobs *)r;
		e->in.level = level;
		e->in.offered = size > 16 ? (uint32_t)(size - 16) : 0;
		break;
	}
	case NDR_SPOOLSS_ENUMPRINTERDRIVERS: {
		auto *e = (struct spoolss_EnumPrinterDrivers *)r;
		e->in.level = level;
		e->in.offered = size > 16 ? (uint32_t)(size - 16) : 0;
		break;
	}
	case NDR_SPOOLSS_ENUMFORMS: {
		auto *e = (struct spoolss_EnumForms *)r;
		e->in.level = level;
		e->in.offered = size > 16 ? (uint32_t)(size - 16) : 0;
		break;
	}
	case NDR_SPOOLSS_ENUMPRINTERDATAEX: {
		auto *e = (struct spoolss_EnumPrinterDataEx *)r;
		e->in.offered = size > 12 ? (uint32_t)(size - 12) : 0;
		break;
	}
	case NDR_SPOOLSS_GETPRINTER: {
		auto *e = (struct spoolss_GetPrinter *)r;
		e->in.level = level;
		e->in.offered = size > 16 ? (uint32_t)(size - 16) : 0;
		break;
	}
	case NDR_SPOOLSS_GETPRINTERDRIVER2: {
		auto *e = (struct spoolss_GetPrinterDriver2 *)r;
		e->in.level = level;
		e->in.offered = size > 24 ? (uint32_t)(size - 24) : 0;
		break;
	}
	default:
		break;
	}
	korvi::fuzz::half(mem, c, NDR_OUT, r, data, size, flags | NDR_FLAG_REF_ALLOC);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	uint8_t kind = data[0];
	uint32_t level = kLevels[data[1] % (sizeof(kLevels) / sizeof(kLevels[0]))];
	data += 2;
	size -= 2;
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr) {
		return 0;
	}
	uint32_t flags = korvi::fuzz::flags_of(kind >> 5);
	struct ndr_pull *ndr = korvi::fuzz::pull_of(mem, data, size, flags);
	if (ndr != nullptr) {
		switch (kind % 24) {
		case 0:
			arm<union spoolss_PrinterInfo, ndr_pull_spoolss_PrinterInfo, ndr_push_spoolss_PrinterInfo,
			    ndr_print_spoolss_PrinterInfo>(mem, ndr, level);
			break;
		case 1:
			arm<union spoolss_JobInfo, ndr_pull_spoolss_JobInfo, ndr_push_spoolss_JobInfo,
			    ndr_print_spoolss_JobInfo>(mem, ndr, level);
			break;
		case 2:
			arm<union spoolss_DriverInfo, ndr_pull_spoolss_DriverInfo, ndr_push_spoolss_DriverInfo,
			    ndr_print_spoolss_DriverInfo>(mem, ndr, level);
			break;
		case 3:
			arm<union spoolss_FormInfo, ndr_pull_spoolss_FormInfo, ndr_push_spoolss_FormInfo,
			    ndr_print_spoolss_FormInfo>(mem, ndr, level);
			break;
		case 4:
			arm<union spoolss_PortInfo, ndr_pull_spoolss_PortInfo, ndr_push_spoolss_PortInfo,
			    ndr_print_spoolss_PortInfo>(mem, ndr, level);
			break;
		case 5:
			arm<union spoolss_MonitorInfo, ndr_pull_spoolss_MonitorInfo, ndr_push_spoolss_MonitorInfo,
			    ndr_print_spoolss_MonitorInfo>(mem, ndr, level);
			break;
		case 6:
			arm<union spoolss_PrintProcessorInfo, ndr_pull_spoolss_PrintProcessorInfo,
			    ndr_push_spoolss_PrintProcessorInfo, ndr_print_spoolss_PrintProcessorInfo>(mem, ndr, level);
			break;
		case 7:
			arm<union spoolss_PrintProcDataTypesInfo, ndr_pull_spoolss_PrintProcDataTypesInfo,
			    ndr_push_spoolss_PrintProcDataTypesInfo, ndr_print_spoolss_PrintProcDataTypesInfo>(mem, ndr,
			                                                                                       level);
			break;
		case 8:
			record<struct spoolss_PrinterEnumValues, ndr_pull_spoolss_PrinterEnumValues,
			       ndr_push_spoolss_PrinterEnumValues, ndr_print_spoolss_PrinterEnumValues>(mem, ndr);
			break;
		case 9:
			record<struct spoolss_DeviceMode, ndr_pull_spoolss_DeviceMode, ndr_push_spoolss_DeviceMode,
			       ndr_print_spoolss_DeviceMode>(mem, ndr);
			break;
		case 10:
			record<struct spoolss_DevmodeContainer, ndr_pull_spoolss_DevmodeContainer,
			       ndr_push_spoolss_DevmodeContainer, ndr_print_spoolss_DevmodeContainer>(mem, ndr);
			break;
		case 11:
			record<struct spoolss_NotifyInfo, ndr_pull_spoolss_NotifyInfo, ndr_push_spoolss_NotifyInfo,
			       ndr_print_spoolss_NotifyInfo>(mem, ndr);
			break;
		case 12:
			record<struct spoolss_NotifyOption, ndr_pull_spoolss_NotifyOption,
			       ndr_push_spoolss_NotifyOption, ndr_print_spoolss_NotifyOption>(mem, ndr);
			break;
		case 13:
			record<struct ntprinting_printer, ndr_pull_ntprinting_printer, ndr_push_ntprinting_printer,
			       ndr_print_ntprinting_printer>(mem, ndr);
			break;
		case 14:
			record<struct ntprinting_driver, ndr_pull_ntprinting_driver, ndr_push_ntprinting_driver,
			       ndr_print_ntprinting_driver>(mem, ndr);
			break;
		case 15:
			record<struct spoolss_StringArray, ndr_pull_spoolss_StringArray, ndr_push_spoolss_StringArray,
			       ndr_print_spoolss_StringArray>(mem, ndr);
			break;
		case 16:
			reply(mem, NDR_SPOOLSS_ENUMPRINTERS, level, data, size, flags);
			break;
		case 17:
			reply(mem, NDR_SPOOLSS_ENUMJOBS, level, data, size, flags);
			break;
		case 18:
			reply(mem, NDR_SPOOLSS_ENUMPRINTERDRIVERS, level, data, size, flags);
			break;
		case 19:
			reply(mem, NDR_SPOOLSS_ENUMFORMS, level, data, size, flags);
			break;
		case 20:
			reply(mem, NDR_SPOOLSS_ENUMPRINTERDATAEX, level, data, size, flags);
			break;
		case 21:
			reply(mem, NDR_SPOOLSS_GETPRINTER, level, data, size, flags);
			break;
		case 22:
			reply(mem, NDR_SPOOLSS_GETPRINTERDRIVER2, level, data, size, flags);
			break;
		default:
			korvi::fuzz::call(mem, &ndr_table_spoolss, level % 114, data, size / 2, data + size / 2,
			                  size - size / 2, flags);
			break;
		}
	}
	hpool_free(mem);
	return 0;
}
