// DNS messages from a peer through the message pull; what pulls must print,
// and what pushes back must pull again. Stored DNS records likewise.
#include <korvi/gen/ndr_dns.h>
#include <korvi/gen/ndr_dnsp.h>
#include <korvi/hpool.h>

#include <cstdint>
#include <cstdlib>

#include "ndr/typed_fn.h"
#include "ndr_fuzz_util.h"

namespace {

template <typename T, auto Pull, auto Push, auto Print>
void round_trip(HPOOL_CTX *mem, DATA_BLOB in)
{
	T r = {};
	if (korvi::fuzz::metered(mem, in.length, [&] {
		    return ndr_pull_struct_blob(&in, mem, &r, korvi::ndr::pull_fn<Pull>);
	    }) != NDR_ERR_SUCCESS) {
		return;
	}
	char *text = ndr_print_struct_string(mem, korvi::ndr::print_fn<Print>, "r", &r);
	(void)text;
	DATA_BLOB out = {};
	if (ndr_push_struct_blob(&out, mem, &r, korvi::ndr::push_fn<Push>) != NDR_ERR_SUCCESS) {
		return;
	}
	T again = {};
	if (ndr_pull_struct_blob(&out, mem, &again, korvi::ndr::pull_fn<Pull>) != NDR_ERR_SUCCESS) {
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *mem = hpool_init("ndr_dns_fuzz");
	if (mem == nullptr)
		return 0;
	DATA_BLOB in = {(uint8_t *)data, size};
	round_trip<struct dns_name_packet, ndr_pull_dns_name_packet, ndr_push_dns_name_packet,
	           ndr_print_dns_name_packet>(mem, in);
	round_trip<struct dnsp_DnssrvRpcRecord, ndr_pull_dnsp_DnssrvRpcRecord, ndr_push_dnsp_DnssrvRpcRecord,
	           ndr_print_dnsp_DnssrvRpcRecord>(mem, in);
	hpool_free(mem);
	return 0;
}
