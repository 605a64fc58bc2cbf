// NetBIOS input from the network: random bytes pulled as a name-service
// packet, a label string, a datagram, a NETLOGON request and a NETLOGON
// response (the whole-response reader that picks the form by version) and
// the kx3 packet decoder,
// printed, and pushed again where the pull succeeded. The first byte picks
// the reader.
#include <korvi/gen/ndr_nbt.h>
#include <korvi/hpool.h>
#include <korvi/nbt.h>
#include <korvi/ndr.h>
#include <korvi/ndr_secchan.h>
#include <korvi/nmblib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "ndr/typed_fn.h"

namespace {

// A record in the WACK shape is written with the two bytes behind it, which
// the pull left for what follows, so its packet does not push back to the
// bytes it came from.
template <typename T>
bool exact_round_trip(const T &)
{
	return true;
}

template <>
bool exact_round_trip(const struct nbt_name_packet &p)
{
	for (const auto &[n, recs] :
	     {std::pair{p.ancount, p.answers}, std::pair{p.nscount, p.nsrecs}, std::pair{p.arcount, p.additional}}) {
		for (uint16_t i = 0; i < n; i++) {
			if (recs[i].rr_type == NBT_QTYPE_NETBIOS && recs[i].rdata.netbios.length == 2) {
				return false;
			}
		}
	}
	return true;
}

// What pushes after a pull must pull back (a pulled text need not push: a
// label may itself hold a dot, which reads as an empty label on push).
template <typename T, auto Pull, auto Push, auto Print>
void round(HPOOL_CTX *mem, const DATA_BLOB *in)
{
	T r;
	memset(&r, 0, sizeof(r));
	if (ndr_pull_struct_blob(in, mem, &r, korvi::ndr::pull_fn<Pull>) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_struct_string(mem, korvi::ndr::print_fn<Print>, "r", &r);
	DATA_BLOB out;
	if (ndr_push_struct_blob(&out, mem, &r, korvi::ndr::push_fn<Push>) != NDR_ERR_SUCCESS) {
		return;
	}
	T back;
	memset(&back, 0, sizeof(back));
	if (ndr_pull_struct_blob(&out, mem, &back, korvi::ndr::pull_fn<Pull>) != NDR_ERR_SUCCESS &&
	    exact_round_trip(r)) {
		__builtin_trap();
	}
}

void label_string(HPOOL_CTX *mem, const DATA_BLOB *in)
{
	struct ndr_pull *ndr = ndr_pull_init_blob(in, mem);
	const char *s = nullptr;
	if (ndr == nullptr || ndr_pull_nbt_string(ndr, NDR_SCALARS, &s) != NDR_ERR_SUCCESS) {
		return;
	}
	if (ndr->offset > in->length) {
		__builtin_trap();
	}
	struct ndr_push *push = ndr_push_init_ctx(mem);
	if (push != nullptr) {
		(void)ndr_push_nbt_string(push, NDR_SCALARS, s);
	}
}

void samlogon_response(HPOOL_CTX *mem, const DATA_BLOB *in)
{
	struct netlogon_samlogon_response r;
	memset(&r, 0, sizeof(r));
	struct ndr_pull *ndr = ndr_pull_init_blob(in, mem);
	if (ndr == nullptr ||
	    ndr_pull_netlogon_samlogon_response(ndr, NDR_SCALARS | NDR_BUFFERS, &r) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_struct_string(mem, korvi::ndr::print_fn<ndr_print_netlogon_samlogon_response>, "r", &r);
	struct ndr_push *push = ndr_push_init_ctx(mem);
	if (push != nullptr) {
		(void)ndr_push_netlogon_samlogon_response(push, NDR_SCALARS | NDR_BUFFERS, &r);
	}
}

// The kx3 decoder: what it accepts must encode, and a copy must free.
void kx3_packet(const DATA_BLOB *in, enum packet_kind kind)
{
	struct in_addr ip;
	ip.s_addr = 0;
	struct packet_struct *p = parse_packet((char *)in->data, (int)in->length, kind, ip, 137);
	if (p == nullptr) {
		return;
	}
	char out[2048];
	(void)build_packet(out, sizeof(out), p);
	struct packet_struct *copy = copy_packet(p);
	free_packet(copy);
	free_packet(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	DATA_BLOB in = data_blob_const(data + 1, size - 1);
	switch (data[0] % 8) {
	case 0:
		round<struct nbt_name_packet, ndr_pull_nbt_name_packet, ndr_push_nbt_name_packet,
		      ndr_print_nbt_name_packet>(mem, &in);
		break;
	case 1:
		label_string(mem, &in);
		break;
	case 2:
		round<struct nbt_dgram_packet, ndr_pull_nbt_dgram_packet, ndr_push_nbt_dgram_packet,
		      ndr_print_nbt_dgram_packet>(mem, &in);
		break;
	case 3:
		round<struct nbt_netlogon_packet, ndr_pull_nbt_netlogon_packet, ndr_push_nbt_netlogon_packet,
		      ndr_print_nbt_netlogon_packet>(mem, &in);
		break;
	case 4:
		samlogon_response(mem, &in);
		break;
	case 6:
		kx3_packet(&in, PACKET_KIND_NMB);
		break;
	case 7:
		kx3_packet(&in, PACKET_KIND_DGRAM);
		break;
	case 5:
		round<struct nbt_browse_packet, ndr_pull_nbt_browse_packet, ndr_push_nbt_browse_packet,
		      ndr_print_nbt_browse_packet>(mem, &in);
		break;
	}
	hpool_free(mem);
	return 0;
}
