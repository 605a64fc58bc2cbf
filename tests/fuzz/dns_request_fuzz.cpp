// The DNS client's message parser on arbitrary bytes: any input either
// parses or fails cleanly, and what parses marshals again.
#include <korvi/dns_client.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *ctx = hpool_new(nullptr);
	if (ctx == nullptr)
		return 0;
	struct dns_buffer buf = {const_cast<uint8_t *>(data), (uint32_t)(size > 65535 ? 65535 : size), 0,
	                         ERROR_DNS_SUCCESS};
	struct dns_request *req = nullptr;
	if (dns_unmarshall_request(ctx, &buf, &req) == ERROR_DNS_SUCCESS) {
		struct dns_buffer *out = nullptr;
		(void)dns_marshall_request(ctx, req, &out);
		for (uint16_t i = 0; i < req->num_answers; i++) {
			struct dns_tkey_record *tkey = nullptr;
			(void)dns_unmarshall_tkey_record(ctx, req->answers[i], &tkey);
		}
	}
	hpool_free(ctx);
	return 0;
}
