// The DNS lookups of the name resolution, installed into its hooks when the
// library loads: the service-record lookups of the "ads" and "kdc" methods,
// and the direct DNS lookup of the host method's child process.
#include <korvi/debug.h>
#include <korvi/dns_client.h>
#include <korvi/nbt_kx3.h>
#include <korvi/status.h>
#include <korvi/util_net.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "dns/dns_internal.h"
#include "nbt/dns_hook.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

namespace {

// Marks the records whose addresses and port an earlier record already gave:
// records naming one host share its address array, and an answer naming one
// host in every record would otherwise list each address once per record.
// NULL when out of memory.
bool *repeated_records(HPOOL_CTX *ctx, const struct dns_rr_srv *dcs, int numdcs)
{
	KORVI_BOUND(numdcs > 0);
	int *order = hpool_array(ctx, int, numdcs);
	bool *repeated = hpool_zero_array(ctx, bool, numdcs);
	if (order == nullptr || repeated == nullptr) {
		return nullptr;
	}
	for (int i = 0; i < numdcs; i++) {
		order[i] = i;
	}
	auto key = [dcs](int i) { return std::make_tuple((uintptr_t)dcs[i].ss_s, dcs[i].port, i); };
	std::sort(order, order + numdcs, [&key](int a, int b) { return key(a) < key(b); });
	for (int k = 1; k < numdcs; k++) {
		const struct dns_rr_srv &a = dcs[order[k - 1]];
		const struct dns_rr_srv &b = dcs[order[k]];
		repeated[order[k]] = b.num_ips != 0 && a.ss_s == b.ss_s && a.port == b.port;
	}
	hpool_free(order);
	return repeated;
}

// The records' addresses, each with its record's port; a record without
// addresses is resolved by its host name, and one that repeats an earlier
// record's host and port adds nothing (its entries would be the same
// addresses and port again). The list is the system allocator's, as the
// name resolution chain hands it on.
NTSTATUS ads_lookup(const char *name, int name_type, const char *sitename, struct ip_service **return_iplist,
                    int *return_count)
{
	*return_iplist = nullptr;
	*return_count = 0;
	HPOOL_CTX *ctx = hpool_init("resolve_ads");
	if (ctx == nullptr) {
		DEBUG(0, ("resolve_ads: hpool_init() failed!\n"));
		return NT_STATUS_NO_MEMORY;
	}
	struct dns_rr_srv *dcs = nullptr;
	int numdcs = 0;
	NTSTATUS status;
	if (name_type == 0x1b) {
		status = ads_dns_query_pdc(ctx, name, &dcs, &numdcs);
	} else if (name_type == 0x1c) {
		status = ads_dns_query_dcs(ctx, name, sitename, &dcs, &numdcs);
	} else {
		status = ads_dns_query_kdcs(ctx, name, sitename, &dcs, &numdcs);
	}
	if (!NT_STATUS_IS_OK(status) || numdcs == 0) {
		hpool_free(ctx);
		return status;
	}
	bool *repeated = repeated_records(ctx, dcs, numdcs);
	if (repeated == nullptr) {
		hpool_free(ctx);
		return NT_STATUS_NO_MEMORY;
	}
	size_t capacity = 0;
	for (int i = 0; i < numdcs; i++) {
		capacity += repeated[i] ? 0 : dcs[i].num_ips != 0 ? dcs[i].num_ips : 1;
	}
	// one entry per address of records in memory
	KORVI_BOUND(capacity < SIZE_MAX / (2 * sizeof(struct ip_service)));
	auto *list = (struct ip_service *)korvi::sys_calloc(capacity, sizeof(struct ip_service));
	if (list == nullptr) {
		DEBUG(0, ("resolve_ads: malloc failed for %zu entries\n", capacity));
		hpool_free(ctx);
		return NT_STATUS_NO_MEMORY;
	}
	size_t count = 0;
	for (int i = 0; i < numdcs && count < capacity; i++) {
		if (repeated[i]) {
			continue;
		}
		if (dcs[i].num_ips != 0) {
			for (size_t j = 0; j < dcs[i].num_ips && count < capacity; j++) {
				list[count].ss = dcs[i].ss_s[j];
				list[count].port = dcs[i].port;
				if (!is_zero_addr(&list[count].ss)) {
					count++;
				}
			}
			continue;
		}
		struct addrinfo *res = nullptr;
		if (!interpret_string_addr_internal(&res, dcs[i].hostname, 0)) {
			continue;
		}
		size_t found = 0;
		for (struct addrinfo *a = res; a != nullptr; a = a->ai_next) {
			struct sockaddr_storage ss = {};
			memcpy(&ss, a->ai_addr, a->ai_addrlen < sizeof(ss) ? a->ai_addrlen : sizeof(ss));
			found += is_zero_addr(&ss) ? 0 : 1;
		}
		if (found > 1) {
			KORVI_BOUND(capacity < SIZE_MAX / (4 * sizeof(*list)) && found < SIZE_MAX / (4 * sizeof(*list)));
			auto *grown =
			        (struct ip_service *)korvi::sys_realloc(list, (capacity + found - 1) * sizeof(*list));
			if (grown == nullptr) {
				freeaddrinfo(res);
				free(list);
				hpool_free(ctx);
				return NT_STATUS_NO_MEMORY;
			}
			list = grown;
			memset(list + capacity, 0, (found - 1) * sizeof(*list));
			capacity += found - 1;
		}
		for (struct addrinfo *a = res; a != nullptr && count < capacity; a = a->ai_next) {
			struct sockaddr_storage ss = {};
			memcpy(&ss, a->ai_addr, a->ai_addrlen < sizeof(ss) ? a->ai_addrlen : sizeof(ss));
			if (is_zero_addr(&ss)) {
				continue;
			}
			list[count].ss = ss;
			list[count].port = dcs[i].port;
			count++;
		}
		freeaddrinfo(res);
	}
	int n = 0;
	if (!korvi::narrow_to(count, &n)) {
		free(list);
		hpool_free(ctx);
		return NT_STATUS_INVALID_PARAMETER;
	}
	hpool_free(ctx);
	*return_iplist = list;
	*return_count = n;
	return NT_STATUS_OK;
}

// One query of the direct lookup, parsed by the client's own codec.
struct dns_request *query(HPOOL_CTX *ctx, const char *name, int type)
{
	int size = 1500;
	bool retried = false;
	for (;;) {
		KORVI_BOUND(size > 0 && size <= int(korvi::dns::max_message));
		auto *answer = hpool_array(ctx, uint8_t, size);
		if (answer == nullptr) {
			return nullptr;
		}
		int len = korvi::dns::resolver_query(name, DNS_CLASS_IN, type, answer, size);
		if (len < 0) {
			hpool_free(answer);
			if (retried) {
				return nullptr;
			}
			retried = true;
			size = 65535;
			continue;
		}
		if (len > size) {
			hpool_free(answer);
			// No DNS message is longer: a resolver claiming so is broken,
			// and its figure must not size the next buffer.
			if (len > int(korvi::dns::max_message)) {
				return nullptr;
			}
			size = len;
			continue;
		}
		struct dns_buffer buf = {answer, (uint32_t)len, 0, ERROR_DNS_SUCCESS};
		struct dns_request *reply = nullptr;
		DNS_ERROR err = dns_unmarshall_request(ctx, &buf, &reply);
		hpool_free(answer);
		return ERROR_DNS_IS_OK(err) ? reply : nullptr;
	}
}

// "addr@port/label" entries for the A records of an answer; adds the
// number of them to *a_count.
char *entries_of(HPOOL_CTX *ctx, char *text, const struct dns_request *reply, uint16_t port, int *a_count)
{
	for (uint16_t i = 0; text != nullptr && i < reply->num_answers; i++) {
		const struct dns_rrec *rr = reply->answers[i];
		if (rr->r_class != DNS_CLASS_IN) {
			continue;
		}
		if (rr->type == QTYPE_NS) {
			break;
		}
		if (rr->data_length == 0 || rr->type != QTYPE_A || rr->data_length != 4) {
			continue;
		}
		char addr[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, rr->data, addr, sizeof(addr));
		const char *owner = rr->name->labels != nullptr ? rr->name->labels->label : "";
		text = hpool_asprintf_append_buffer(text, "%s%s@%u/%s", *text != '\0' ? "," : "", addr, (unsigned)port,
		                                    owner);
		(*a_count)++;
	}
	(void)ctx;
	return text;
}

// The AAAA answer first, then the A answer when the first gave no A entry.
char *address_lookup(HPOOL_CTX *ctx, const char *name, uint16_t port)
{
	char *text = hpool_strdup(ctx, "");
	if (text == nullptr) {
		return nullptr;
	}
	bool was_aaaa = true;
	struct dns_request *reply = query(ctx, name, QTYPE_AAAA);
	if (reply == nullptr) {
		was_aaaa = false;
		reply = query(ctx, name, QTYPE_A);
		if (reply == nullptr) {
			return text;
		}
	}
	int a_count = 0;
	text = entries_of(ctx, text, reply, port, &a_count);
	if (text != nullptr && was_aaaa && a_count == 0) {
		struct dns_request *a_reply = query(ctx, name, QTYPE_A);
		if (a_reply == nullptr) {
			*text = '\0';
			return text;
		}
		text = entries_of(ctx, text, a_reply, port, &a_count);
	}
	return text;
}

char *srv_lookup(HPOOL_CTX *ctx, const char *name)
{
	struct dns_rr_srv *dcs = nullptr;
	int numdcs = 0;
	char *first = hpool_strdup(ctx, "");
	char *later = hpool_strdup(ctx, "");
	if (first == nullptr || later == nullptr || !NT_STATUS_IS_OK(ads_dns_lookup_srv(ctx, name, &dcs, &numdcs))) {
		return first;
	}
	for (int i = 0; i < numdcs && first != nullptr && later != nullptr; i++) {
		const char *host = dcs[i].hostname;
		size_t len = strlen(host);
		bool dot = strchr(host, '.') != nullptr && host[len - 1] != '.';
		char *target = hpool_asprintf(ctx, "%s%s", host, dot ? "." : "");
		char *found = target != nullptr ? address_lookup(ctx, target, dcs[i].port) : nullptr;
		if (found == nullptr) {
			return nullptr;
		}
		if (*found == '\0') {
			continue;
		}
		if (*first == '\0') {
			first = hpool_strdup_append_buffer(first, found);
		} else {
			// Later targets go in front of the ones after the first.
			later = hpool_asprintf(ctx, "%s%s%s", found, *later != '\0' ? "," : "", later);
		}
	}
	if (first == nullptr || later == nullptr) {
		return nullptr;
	}
	if (*later != '\0') {
		first = hpool_asprintf_append_buffer(first, ",%s", later);
	}
	return first;
}

char *direct_lookup(HPOOL_CTX *mem_ctx, const char *name, uint16_t port, bool srv)
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return nullptr;
	}
	char *text = srv ? srv_lookup(tmp, name) : address_lookup(tmp, name, port);
	char *result = text != nullptr && *text != '\0' ? hpool_strdup(mem_ctx, text) : nullptr;
	hpool_free(tmp);
	return result;
}

} // namespace

void korvi::dns::install_resolve_hooks() noexcept
{
	korvi::nbt::ads_dns_lookup.install(ads_lookup);
	korvi::nbt::direct_dns_lookup.install(direct_lookup);
}
