// Pulls arbitrary bytes as a call of the remote administration
// interfaces (management, shutdown, AT scheduler, browser, event logs,
// witness, metadata search) or a placeholder. The first byte picks the call (low five bits)
// and with the second byte's top bit the interface (its high three bits
// and that bit); the second's low bits pick NDR64 and NDR_FLAG_REF_ALLOC; the third
// where the request ends. The request is pulled first, then the reply into
// the same record, as a client holds it; what pulls is printed and pushed.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_atsvc.h>
#include <korvi/gen/ndr_browser.h>
#include <korvi/gen/ndr_eventlog.h>
#include <korvi/gen/ndr_eventlog6.h>
#include <korvi/gen/ndr_initshutdown.h>
#include <korvi/gen/ndr_mdssvc.h>
#include <korvi/gen/ndr_mgmt.h>
#include <korvi/gen/ndr_msgsvc.h>
#include <korvi/gen/ndr_w32time.h>
#include <korvi/gen/ndr_witness.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3) {
		return 0;
	}
	static const struct ndr_interface_table *const tables[] = {
	        &ndr_table_mgmt,    &ndr_table_initshutdown, &ndr_table_msgsvc,    &ndr_table_w32time,
	        &ndr_table_atsvc,   &ndr_table_browser,      &ndr_table_eventlog6, &ndr_table_eventlog,
	        &ndr_table_witness, &ndr_table_mdssvc};
	const size_t n_tables = sizeof(tables) / sizeof(tables[0]);
	const struct ndr_interface_table *t = tables[((data[0] >> 5) | ((data[1] & 0x80) >> 4)) % n_tables];
	const struct ndr_interface_call *c = &t->calls[(data[0] & 0x1f) % t->num_calls];
	uint32_t flags = korvi::fuzz::flags_of(data[1]);
	size_t split = korvi::fuzz::split_of(data[2], size - 3);
	data += 3;
	size -= 3;
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	korvi::fuzz::halves(mem, c, data, size, split, flags);
	hpool_free(mem);
	return 0;
}
