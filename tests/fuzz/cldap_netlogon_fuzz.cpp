// Arbitrary bytes as a domain controller's answers: a SAM logon response
// and a mailslot answer (read, mapped, written and read again to the same
// version), and a CLDAP answer datagram with its netlogon value.
#include <korvi/asn1.h>
#include <korvi/cldap.h>
#include <korvi/hpool.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ldap/cldap_internal.h"

namespace {

void round_trip(HPOOL_CTX *ctx, struct netlogon_samlogon_response *r)
{
	uint32_t version = r->response_version;
	DATA_BLOB out;
	if (!NT_STATUS_IS_OK(push_netlogon_samlogon_response(&out, ctx, r)))
		return;
	struct netlogon_samlogon_response again;
	memset(&again, 0, sizeof(again));
	// what we write, we read back in the same form
	if (!NT_STATUS_IS_OK(pull_netlogon_samlogon_response(&out, ctx, &again)) || again.response_version != version)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *ctx = hpool_new(nullptr);
	if (ctx == nullptr)
		return 0;
	DATA_BLOB blob = data_blob_const(data, size);

	struct netlogon_samlogon_response r;
	memset(&r, 0, sizeof(r));
	if (NT_STATUS_IS_OK(pull_netlogon_samlogon_response(&blob, ctx, &r))) {
		round_trip(ctx, &r);
		map_netlogon_samlogon_response(&r);
		if (r.response_version != NETLOGON_NT_VERSION_5EX)
			abort();
	}

	struct nbt_netlogon_response n;
	memset(&n, 0, sizeof(n));
	if (NT_STATUS_IS_OK(pull_nbt_netlogon_response(&blob, ctx, &n))) {
		DATA_BLOB out;
		(void)push_nbt_netlogon_response(&out, ctx, &n);
	}

	struct asn1_data *asn1 = asn1_init(ctx);
	struct ldap_message *msg = new_ldap_message(ctx);
	if (asn1 != nullptr && msg != nullptr) {
		asn1_load_nocopy(asn1, const_cast<uint8_t *>(data), size);
		struct cldap_search io;
		memset(&io, 0, sizeof(io));
		NTSTATUS st = korvi::ldap::cldap_decode_answer(asn1, msg, &io);
		if (NT_STATUS_IS_OK(st) && io.out.result == nullptr)
			abort();
		struct netlogon_samlogon_response *nl = nullptr;
		if (io.out.response != nullptr &&
		    NT_STATUS_IS_OK(korvi::ldap::cldap_netlogon_value(io.out.response, ctx, true, &nl)) &&
		    nl->response_version != NETLOGON_NT_VERSION_5EX)
			abort();
	}
	hpool_free(ctx);
	return 0;
}
