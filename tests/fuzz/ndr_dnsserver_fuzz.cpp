// DNS server management input from a peer: the node list of a record
// enumeration, one record, a typed value at any type id and the reply
// halves of the calls through the interface table. What pulls must print,
// and what pushes back must pull again.
#include <korvi/gen/ndr_dnsserver.h>
#include <korvi/hpool.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ndr/ndr_dnsserver_int.h"
#include "ndr_fuzz_util.h"
#include "ndr/typed_fn.h"

namespace {

template <typename T, auto Pull, auto Push, auto Print>
void round_trip(HPOOL_CTX *mem, DATA_BLOB in)
{
	T r;
	memset(&r, 0, sizeof(r));
	if (korvi::fuzz::metered(mem, in.length, [&] {
		    return ndr_pull_struct_blob(&in, mem, &r, korvi::ndr::pull_fn<Pull>);
	    }) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_struct_string(mem, korvi::ndr::print_fn<Print>, "r", &r);
	DATA_BLOB out = {};
	if (ndr_push_struct_blob(&out, mem, &r, korvi::ndr::push_fn<Push>) != NDR_ERR_SUCCESS) {
		return;
	}
	T again;
	memset(&again, 0, sizeof(again));
	if (ndr_pull_struct_blob(&out, mem, &again, korvi::ndr::pull_fn<Pull>) != NDR_ERR_SUCCESS) {
		abort();
	}
}

void typed_value(HPOOL_CTX *mem, uint32_t level, DATA_BLOB in)
{
	union DNSSRV_RPC_UNION u;
	memset(&u, 0, sizeof(u));
	struct ndr_pull *pull = ndr_pull_init_blob(&in, mem);
	if (pull == nullptr || ndr_pull_set_switch_value(pull, &u, level) != NDR_ERR_SUCCESS ||
	    ndr_pull_DNSSRV_RPC_UNION(pull, NDR_SCALARS | NDR_BUFFERS, &u) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_union_string(mem, korvi::ndr::print_fn<ndr_print_DNSSRV_RPC_UNION>, "u", level, &u);
	struct ndr_push *push = ndr_push_init_ctx(mem);
	if (push == nullptr || ndr_push_set_switch_value(push, &u, level) != NDR_ERR_SUCCESS ||
	    ndr_push_DNSSRV_RPC_UNION(push, NDR_SCALARS | NDR_BUFFERS, &u) != NDR_ERR_SUCCESS) {
		return;
	}
	DATA_BLOB out = ndr_push_blob(push);
	union DNSSRV_RPC_UNION again;
	memset(&again, 0, sizeof(again));
	struct ndr_pull *pull2 = ndr_pull_init_blob(&out, mem);
	if (pull2 == nullptr || ndr_pull_set_switch_value(pull2, &again, level) != NDR_ERR_SUCCESS) {
		return;
	}
	if (ndr_pull_DNSSRV_RPC_UNION(pull2, NDR_SCALARS | NDR_BUFFERS, &again) != NDR_ERR_SUCCESS) {
		abort();
	}
}

void reply(HPOOL_CTX *mem, uint32_t opnum, DATA_BLOB in)
{
	const struct ndr_interface_call *c = &ndr_table_dnsserver.calls[opnum];
	void *r = hpool_zero_size(mem, c->struct_size);
	if (r == nullptr) {
		return;
	}
	struct ndr_pull *pull = korvi::fuzz::pull_of(mem, in.data, in.length, NDR_FLAG_REF_ALLOC);
	if (pull == nullptr || c->ndr_pull(pull, NDR_OUT, r) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_function_string(mem, c->ndr_print, c->name, NDR_OUT, r);
	struct ndr_push *push = ndr_push_init_ctx(mem);
	if (push == nullptr || c->ndr_push(push, NDR_OUT, r) != NDR_ERR_SUCCESS) {
		return;
	}
	DATA_BLOB out = ndr_push_blob(push);
	void *again = hpool_zero_size(mem, c->struct_size);
	struct ndr_pull *pull2 = korvi::fuzz::pull_of(mem, out.data, out.length, NDR_FLAG_REF_ALLOC);
	if (again == nullptr || pull2 == nullptr) {
		return;
	}
	// The record enumerations keep the buffer length as pulled while their
	// records are pushed again in the shortest form (a record's data may
	// be longer than what it holds), so the buffer is padded with zeros,
	// and the record list runs to the end of its buffer: that padding does
	// not pull back. Their replies are pulled and printed, not pulled twice.
	if (strcmp(c->name, "DnssrvEnumRecords") == 0 || strcmp(c->name, "DnssrvEnumRecords2") == 0) {
		return;
	}
	if (c->ndr_pull(pull2, NDR_OUT, again) != NDR_ERR_SUCCESS) {
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_init("ndr_dnsserver_fuzz");
	if (mem == nullptr)
		return 0;
	DATA_BLOB in = {(uint8_t *)data + 1, size - 1};
	uint8_t sel = data[0];
	switch (sel % 4) {
	case 0:
		round_trip<struct DNS_RPC_RECORDS_ARRAY, ndr_pull_DNS_RPC_RECORDS_ARRAY, ndr_push_DNS_RPC_RECORDS_ARRAY,
		           ndr_print_DNS_RPC_RECORDS_ARRAY>(mem, in);
		break;
	case 1:
		round_trip<struct DNS_RPC_RECORD, ndr_pull_DNS_RPC_RECORD, ndr_push_DNS_RPC_RECORD,
		           ndr_print_DNS_RPC_RECORD>(mem, in);
		break;
	case 2:
		typed_value(mem, (uint32_t)(sel / 4) % 46, in);
		break;
	default:
		reply(mem, (uint32_t)(sel / 4) % ndr_table_dnsserver.num_calls, in);
		break;
	}
	hpool_free(mem);
	return 0;
}
