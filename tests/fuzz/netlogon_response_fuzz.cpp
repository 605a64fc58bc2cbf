// Reads arbitrary bytes as a SAM logon response and as a mailslot answer,
// as a ping's datagram arrives from anyone; what reads must write again.
#include <korvi/hpool.h>
#include <korvi/netlogon_response.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Without a context of its own a pull's results would hang under the
	// pull and go with it.
	void *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	DATA_BLOB in = data_blob_const(data, size);
	netlogon_samlogon_response r{};
	if (NT_STATUS_IS_OK(pull_netlogon_samlogon_response(&in, mem, &r))) {
		DATA_BLOB out;
		push_netlogon_samlogon_response(&out, mem, &r);
		map_netlogon_samlogon_response(&r);
	}
	nbt_netlogon_response m{};
	if (NT_STATUS_IS_OK(pull_nbt_netlogon_response(&in, mem, &m))) {
		DATA_BLOB out;
		push_nbt_netlogon_response(&out, mem, &m);
	}
	hpool_free(mem);
	return 0;
}
