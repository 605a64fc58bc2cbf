// What a KDC or a domain controller sends back: the e-data wrapper that
// carries an NTSTATUS, and KRB-ERROR packets.
#include <korvi/hpool.h>
#include <korvi/krb5_wrap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

krb5_context fuzz_context()
{
	static krb5_context ctx = [] {
		krb5_context c = nullptr;
		if (krb5_init_context(&c) != 0) {
			abort();
		}
		return c;
	}();
	return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	DATA_BLOB in{const_cast<uint8_t *>(data), size};
	DATA_BLOB out{};
	if (unwrap_edata_ntstatus(mem, &in, &out)) {
		// The value is a copy inside the input's bounds.
		if (out.length > size || (out.length > 0 && memmem(data, size, out.data, out.length) == nullptr)) {
			abort();
		}
	}
	hpool_free(mem);
	krb5_data packet{size, const_cast<uint8_t *>(data)};
	handle_krberror_packet(fuzz_context(), &packet);
	return 0;
}
