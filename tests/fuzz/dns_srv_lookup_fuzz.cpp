// The service-record and name-server lookups on an arbitrary resolver
// answer: any answer either parses or fails cleanly, and every address a
// result carries lies inside its array.
#include <korvi/dns_client.h>
#include <korvi/status.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dns/dns_internal.h"

namespace {

const uint8_t *answer_data;
size_t answer_size;

int answer_query(const char *, int, int, unsigned char *buf, int anslen)
{
	if (answer_size == 0) {
		errno = 0;
		return -1;
	}
	size_t n = answer_size < (size_t)anslen ? answer_size : (size_t)anslen;
	memcpy(buf, answer_data, n);
	return (int)answer_size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	answer_data = data;
	answer_size = size > 65535 ? 65535 : size;
	korvi::dns::resolver_query = answer_query;
	korvi::dns::reset_failure_memory();
	HPOOL_CTX *ctx = hpool_new(nullptr);
	struct dns_rr_srv *dcs = nullptr;
	int n = 0;
	if (NT_STATUS_IS_OK(ads_dns_lookup_srv(ctx, "x.korvi.test", &dcs, &n))) {
		unsigned sum = 0;
		for (int i = 0; i < n; i++) {
			for (size_t j = 0; j < dcs[i].num_ips; j++) {
				sum += dcs[i].ss_s[j].ss_family;
			}
		}
		(void)sum;
	}
	struct dns_rr_ns *ns = nullptr;
	(void)ads_dns_lookup_ns(ctx, "korvi.test", &ns, &n);
	hpool_free(ctx);
	return 0;
}
