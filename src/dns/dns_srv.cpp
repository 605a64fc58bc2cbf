// Finding domain controllers, global catalogs, KDCs and the PDC by the SRV
// records they register under "_msdcs", through the system resolver. The
// hosts' IPv4 addresses come from the additional section of the same
// answer. A resolver time-out or refusal is remembered for 30 seconds so
// that an unreachable DNS server is not asked again and again.
#include <korvi/debug.h>
#include <korvi/dns_client.h>
#include <korvi/status.h>
#include <korvi/util_time.h>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dns/dns_internal.h"
#include "os/narrow.h"
#include "util/blob/byteorder.h"

namespace korvi::dns {

namespace {

// Default behind resolver_query. res_query takes the name as complete and does not try the
// resolver's search domains, so callers pass the full name.
int system_res_query(const char *dname, int klass, int type, unsigned char *answer, int anslen)
{
	return res_query(dname, klass, type, answer, anslen);
}

// The fraction of a second is dropped, so an interval between two readings can be off by just
// under one second, which the 30-second memory tolerates.
int64_t system_mono_seconds()
{
	struct timespec ts;
	clock_gettime_mono(&ts);
	return ts.tv_sec;
}

// Process-wide and unlocked: lookups run in one thread at a time.
int64_t dns_last_check_time = 0;
// Result of the latest resolver call, whatever name and record type it was for. The memory has no
// key: a time-out on one name is returned for other names asked within the next 30 seconds.
NTSTATUS dns_last_status = NT_STATUS_OK;

} // namespace

// The queries below go through this pointer and read the time through mono_seconds. A replacement
// must behave like res_query: a negative return with any cause in errno, else the length of the
// whole answer, even when the buffer was too small for it.
res_query_fn resolver_query = system_res_query;
mono_seconds_fn mono_seconds = system_mono_seconds;

void reset_failure_memory() noexcept
{
	dns_last_check_time = 0;
	dns_last_status = NT_STATUS_OK;
}

namespace {
// The variable exists for its initializer, which calls install_resolve_hooks during dynamic
// initialization and yields true. The two pointers above are initialized with constant function
// addresses, so they are set before this call runs.
[[maybe_unused]] const bool hooks_installed = (install_resolve_hooks(), true);
}

} // namespace korvi::dns

namespace {

using korvi::dns::dns_last_check_time;
using korvi::dns::dns_last_status;

constexpr int failure_memory_seconds = 30;
constexpr int max_answer = 65535;

// The failures that count as DNS being unreachable. They are what dns_send_req answers from memory
// and what keeps query_with_site_fallback from trying a second name.
bool unreachable(NTSTATUS status)
{
	return NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT) || NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_REFUSED);
}

// Asks with a 512-byte buffer, then with larger ones while the reply may not have fitted. On
// success the buffer belongs to ctx and *out_len is smaller than its size; on failure the buffer
// is freed and the outputs are untouched.
NTSTATUS resolve(HPOOL_CTX *ctx, const char *name, int q_type, uint8_t **out, int *out_len)
{
	int size = 512;
	for (;;) {
		KORVI_BOUND(size > 0 && size <= max_answer);
		auto *buffer = hpool_array(ctx, uint8_t, size);
		if (buffer == nullptr) {
			DEBUG(0, ("dns_send_req: hpool() failed!\n"));
			return NT_STATUS_NO_MEMORY;
		}
		// res_query reports a missing name through h_errno and may leave errno alone. Without this
		// reset an old ETIMEDOUT could be taken for a time-out of this query and block further
		// lookups for 30 seconds.
		errno = 0;
		int len = korvi::dns::resolver_query(name, C_IN, q_type, buffer, size);
		if (len < 0) {
			// Saved at once, because the debug output and hpool_free may change errno before it is
			// examined.
			int err = errno;
			DEBUG(3, ("dns_send_req: Failed to resolve %s (%s)\n", name, strerror(err)));
			hpool_free(buffer);
			if (err == ETIMEDOUT) {
				return NT_STATUS_IO_TIMEOUT;
			}
			if (err == ECONNREFUSED) {
				return NT_STATUS_CONNECTION_REFUSED;
			}
			return NT_STATUS_UNSUCCESSFUL;
		}
		int wanted = size;
		if (len >= size) {
			// The answer may have been cut at the buffer's end.
			if (size == max_answer) {
				DEBUG(1, ("dns_send_req: DNS reply too large when resolving %s\n", name));
				hpool_free(buffer);
				return NT_STATUS_BUFFER_TOO_SMALL;
			}
			// A 700-byte reply to the 512-byte buffer leads to a 1400-byte buffer; from 32767 up
			// the step goes straight to 65535, so the bound at the top of the loop holds. As len
			// is at least size here, each retry has a larger buffer and the loop ends.
			wanted = len < max_answer / 2 ? len * 2 : max_answer;
		}
		if (wanted > size) {
			hpool_free(buffer);
			size = wanted;
			continue;
		}
		*out = buffer;
		*out_len = len;
		return NT_STATUS_OK;
	}
}

// The resolver call with the failure memory around it.
NTSTATUS dns_send_req(HPOOL_CTX *ctx, const char *name, int q_type, uint8_t **out, int *out_len)
{
	int64_t now = korvi::dns::mono_seconds();
	// A reading before the stored time would give a negative age, which passes the test for less
	// than 30 seconds and could keep an old failure alive.
	if (now < dns_last_check_time) {
		dns_last_check_time = 0;
	}
	// A time-out stored at second 100 is returned up to second 129; at 130 the age is 30 and the
	// resolver is asked again. Other results are stored too but do not stop a call.
	if (unreachable(dns_last_status) && now - dns_last_check_time < failure_memory_seconds) {
		DEBUG(10, ("dns_send_req: last dns check returning cached status (%s)\n", nt_errstr(dns_last_status)));
		return dns_last_status;
	}
	NTSTATUS status = resolve(ctx, name, q_type, out, out_len);
	// Read again instead of reusing now: the resolver may have waited for many seconds itself, and
	// the 30 seconds run from the end of that wait.
	dns_last_check_time = korvi::dns::mono_seconds();
	dns_last_status = status;
	return status;
}

// A cursor over one answer: every read is bounded by its end.
struct answer_reader {
	const uint8_t *start;
	const uint8_t *end;
	const uint8_t *p;

	// dn_expand returns the bytes the name occupies at p, not its expanded length, so a 2-byte
	// compression pointer moves p by 2 however long the name is. With out null the name is just
	// skipped, otherwise the copy belongs to ctx. False means a malformed name or no memory.
	bool name(HPOOL_CTX *ctx, char **out)
	{
		char host[256];
		int n = dn_expand(start, end, p, host, sizeof(host));
		if (n < 0) {
			return false;
		}
		p += n;
		if (out != nullptr && (*out = hpool_strdup(ctx, host)) == nullptr) {
			return false;
		}
		return true;
	}
	// Checks no bounds itself: callers first compare left() or the record's data length with the
	// size of the fields they read.
	uint16_t u16(const uint8_t *at) const { return korvi::load_be16(at); }
	size_t left() const { return (size_t)(end - p); }
};

// hostname is a copy owned by the context given to parse_rr, while rdata points into the answer
// buffer and lives only as long as that buffer.
struct parsed_rr {
	char *hostname;
	uint16_t type;
	uint16_t r_class;
	uint32_t ttl;
	uint16_t rdatalen;
	const uint8_t *rdata;
};

// A failed lookup leaves no buffer: its reader is empty rather than built
// from offsets on a null pointer.
answer_reader reader_of(const uint8_t *buffer, int resp_len)
{
	if (buffer == nullptr)
		return answer_reader{nullptr, nullptr, nullptr};
	return answer_reader{buffer, buffer + resp_len, buffer + HFIXEDSZ};
}

// A question is a name, a 2-byte type and a 2-byte class, with no TTL or data, so parse_rr does
// not fit it. The questions must be skipped before the first record is read.
bool skip_query(HPOOL_CTX *ctx, answer_reader &r)
{
	if (!r.name(ctx, nullptr) || r.left() < 4) {
		return false;
	}
	r.p += 4;
	return true;
}

// Leaves the cursor just behind the record's data, so the sections have to be read in message
// order. After the name come 10 fixed bytes: type, class, 4-byte TTL and data length. After a
// false return the cursor may stand inside the record, and callers give up the whole answer.
bool parse_rr(HPOOL_CTX *ctx, answer_reader &r, parsed_rr *rr)
{
	memset(rr, 0, sizeof(*rr));
	if (!r.name(ctx, &rr->hostname) || r.left() < 10) {
		return false;
	}
	rr->type = r.u16(r.p);
	rr->r_class = r.u16(r.p + 2);
	// Two 16-bit halves, the high one first: the bytes 00 01 51 80 give 1 * 65536 + 20864 = 86400
	// seconds.
	rr->ttl = ((uint32_t)r.u16(r.p + 4) << 16) | r.u16(r.p + 6);
	rr->rdatalen = r.u16(r.p + 8);
	r.p += 10;
	// The length is the server's claim. Once it passes, rdata up to rdata + rdatalen lies within
	// the answer, and the callers rely on that.
	if (rr->rdatalen > r.left()) {
		return false;
	}
	rr->rdata = r.p;
	r.p += rr->rdatalen;
	return true;
}

// The data is three 16-bit numbers and then the target name, hence the minimum of 6 bytes. A
// record of another type in the answer section, such as a CNAME, fails the whole lookup.
bool parse_rr_srv(HPOOL_CTX *ctx, answer_reader &r, struct dns_rr_srv *srv)
{
	parsed_rr rr;
	if (!parse_rr(ctx, r, &rr)) {
		DEBUG(1, ("ads_dns_parse_rr_srv: Failed to parse RR record\n"));
		return false;
	}
	if (rr.type != T_SRV) {
		DEBUG(1, ("ads_dns_parse_rr_srv: Bad answer type (%d)\n", rr.type));
		return false;
	}
	if (rr.rdatalen < 6) {
		return false;
	}
	srv->priority = r.u16(rr.rdata);
	srv->weight = r.u16(rr.rdata + 2);
	srv->port = r.u16(rr.rdata + 4);
	// The target is expanded within the record's own data.
	answer_reader target = {r.start, rr.rdata + rr.rdatalen, rr.rdata + 6};
	char *host = nullptr;
	if (!target.name(ctx, &host)) {
		DEBUG(1, ("ads_dns_parse_rr_srv: Failed to uncompress name!\n"));
		return false;
	}
	srv->hostname = host;
	DEBUG(10, ("ads_dns_parse_rr_srv: Parsed %s [%u, %u, %u]\n", host, srv->priority, srv->weight, srv->port));
	return true;
}

bool parse_rr_ns(HPOOL_CTX *ctx, answer_reader &r, struct dns_rr_ns *ns)
{
	parsed_rr rr;
	if (!parse_rr(ctx, r, &rr)) {
		DEBUG(1, ("ads_dns_parse_rr_ns: Failed to parse RR record\n"));
		return false;
	}
	if (rr.type != T_NS) {
		DEBUG(1, ("ads_dns_parse_rr_ns: Bad answer type (%d)\n", rr.type));
		return false;
	}
	// The data is the name alone, so it starts at the first data byte. Passing the message start
	// lets a compression pointer refer back to earlier names.
	answer_reader target = {r.start, rr.rdata + rr.rdatalen, rr.rdata};
	char *host = nullptr;
	if (!target.name(ctx, &host)) {
		DEBUG(1, ("ads_dns_parse_rr_ns: Failed to uncompress name!\n"));
		return false;
	}
	ns->hostname = host;
	return true;
}

// The four bytes are already in network order and are copied unchanged; the port stays 0. Callers
// check that the record holds exactly 4 bytes.
void ipv4_address(const uint8_t *ip, struct sockaddr_storage *ss)
{
	memset(ss, 0, sizeof(*ss));
	auto *sin = reinterpret_cast<struct sockaddr_in *>(ss);
	sin->sin_family = AF_INET;
	memcpy(&sin->sin_addr, ip, 4);
}

// Lower priority numbers come first and, within one priority, larger weights: (0,50), (10,90),
// (0,100) become (0,100), (0,50), (10,90).
int dnssrvcmp(const void *a, const void *b)
{
	const auto *x = static_cast<const struct dns_rr_srv *>(a);
	const auto *y = static_cast<const struct dns_rr_srv *>(b);
	if (x->priority != y->priority) {
		return x->priority < y->priority ? -1 : 1;
	}
	if (x->weight != y->weight) {
		return x->weight > y->weight ? -1 : 1;
	}
	return 0;
}

struct counts {
	uint16_t questions, answers, auths, additionals;
};

// The counts follow the 2-byte id and 2-byte flags. The answer must hold the full header, which
// callers check against HFIXEDSZ first.
counts read_counts(const uint8_t *answer)
{
	auto u16 = [answer](int at) { return korvi::load_be16(answer + at); };
	return {u16(4), u16(6), u16(8), u16(10)};
}

// An A record of the additional section that names a target: the first of
// the targets' group in the sorted order, and the address.
struct host_address {
	int group;
	uint8_t ip[4];
};

// The A records of the additional section go to every result whose target
// they name exactly. Results naming the same host share one address array
// (owned by dcs), so that an answer repeating one host in every record
// costs memory in proportion to its size, not to the product of its SRV
// and A records; the targets are matched through a sorted index instead of
// being compared with every record.
NTSTATUS match_addresses(HPOOL_CTX *tmp, answer_reader &r, const counts &c, struct dns_rr_srv *dcs)
{
	int n = c.answers;
	// order lists the result indexes by host name, group[k] is the sorted position of the first
	// result with the same host as position k, and num counts addresses at that position. Targets
	// b, a, b give order 1, 0, 2 or 1, 2, 0 and group 0, 1, 1.
	int *order = n != 0 ? hpool_array(tmp, int, n) : nullptr;
	int *group = n != 0 ? hpool_array(tmp, int, n) : nullptr;
	unsigned *num = n != 0 ? hpool_zero_array(tmp, unsigned, n) : nullptr;
	host_address *found = c.additionals != 0 ? hpool_array(tmp, host_address, c.additionals) : nullptr;
	if (n != 0 && (order == nullptr || group == nullptr || num == nullptr)) {
		return NT_STATUS_NO_MEMORY;
	}
	if (c.additionals != 0 && found == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	for (int i = 0; i < n; i++) {
		order[i] = i;
	}
	std::sort(order, order + n, [dcs](int a, int b) { return strcmp(dcs[a].hostname, dcs[b].hostname) < 0; });
	for (int k = 0; k < n; k++) {
		bool same = k > 0 && strcmp(dcs[order[k]].hostname, dcs[order[k - 1]].hostname) == 0;
		group[k] = same ? group[k - 1] : k;
	}
	int num_found = 0;
	for (int i = 0; i < c.additionals; i++) {
		parsed_rr rr;
		if (!parse_rr(tmp, r, &rr)) {
			DEBUG(1, ("ads_dns_lookup_srv: Failed to parse additional records section! [%d]\n", i));
			return NT_STATUS_UNSUCCESSFUL;
		}
		const char *name = rr.hostname;
		const int *at = std::lower_bound(order, order + n, name, [dcs](int x, const char *key) {
			return strcmp(dcs[x].hostname, key) < 0;
		});
		// The end test must come before *at is read: a name that sorts after the last target, or
		// an empty result list, leaves at on the end.
		bool wanted = rr.type == T_A && rr.rdatalen == 4 && at != order + n && strcmp(dcs[*at].hostname, name) == 0;
		hpool_free(rr.hostname);
		if (!wanted) {
			continue;
		}
		host_address &h = found[num_found++];
		h.group = group[at - order];
		memcpy(h.ip, rr.rdata, 4);
		num[h.group]++;
	}
	// one array per host, given to every result that names it
	for (int k = 0; k < n; k++) {
		int g = group[k];
		if (num[g] == 0) {
			continue;
		}
		struct dns_rr_srv &dc = dcs[order[k]];
		// The first of a group precedes the others in this order, so its array exists when they
		// copy the pointer. The array must not be freed through a single result.
		if (g == k) {
			dc.ss_s = hpool_array(dcs, struct sockaddr_storage, num[g]);
			if (dc.ss_s == nullptr) {
				return NT_STATUS_NO_MEMORY;
			}
		} else {
			dc.ss_s = dcs[order[g]].ss_s;
		}
	}
	for (int i = 0; i < num_found; i++) {
		// The group's first result uses its num_ips, zeroed at allocation, as the fill position;
		// it ends at num[g], the size of the array.
		struct dns_rr_srv &dc = dcs[order[found[i].group]];
		ipv4_address(found[i].ip, &dc.ss_s[dc.num_ips++]);
	}
	// Gives the rest of each group the shared count. A host without an A record ends with count 0
	// and a null ss_s.
	for (int k = 0; k < n; k++) {
		dcs[order[k]].num_ips = num[group[k]];
	}
	return NT_STATUS_OK;
}

// The list goes on ctx and the scratch data on tmp, which the caller frees. An answer without
// records is a success with a null list and count 0; on failure the outputs are untouched.
NTSTATUS lookup_srv(HPOOL_CTX *ctx, HPOOL_CTX *tmp, const char *name, struct dns_rr_srv **dclist, int *numdcs)
{
	uint8_t *buffer = nullptr;
	int resp_len = 0;
	NTSTATUS status = dns_send_req(tmp, name, T_SRV, &buffer, &resp_len);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(3, ("ads_dns_lookup_srv: Failed to send DNS query (%s)\n", nt_errstr(status)));
		return status;
	}
	if (resp_len < HFIXEDSZ) {
		return NT_STATUS_UNSUCCESSFUL;
	}
	counts c = read_counts(buffer);
	DEBUG(4, ("ads_dns_lookup_srv: %d records returned in the answer section.\n", c.answers));
	struct dns_rr_srv *dcs = nullptr;
	if (c.answers != 0) {
		dcs = hpool_zero_array(ctx, struct dns_rr_srv, c.answers);
		if (dcs == nullptr) {
			DEBUG(0, ("ads_dns_lookup_srv: hpool() failure for %d char*'s\n", c.answers));
			return NT_STATUS_NO_MEMORY;
		}
	}
	answer_reader r = reader_of(buffer, resp_len);
	for (int i = 0; i < c.questions; i++) {
		if (!skip_query(tmp, r)) {
			DEBUG(1, ("ads_dns_lookup_srv: Failed to parse query record [%d]!\n", i));
			hpool_free(dcs);
			return NT_STATUS_UNSUCCESSFUL;
		}
	}
	for (int i = 0; i < c.answers; i++) {
		if (!parse_rr_srv(dcs, r, &dcs[i])) {
			DEBUG(1, ("ads_dns_lookup_srv: Failed to parse answer recordi [%d]!\n", i));
			hpool_free(dcs);
			return NT_STATUS_UNSUCCESSFUL;
		}
	}
	// Nothing is kept from these records, but the cursor has to pass them to reach the additional
	// section.
	for (int i = 0; i < c.auths; i++) {
		parsed_rr rr;
		if (!parse_rr(tmp, r, &rr)) {
			DEBUG(1, ("ads_dns_lookup_srv: Failed to parse authority record! [%d]\n", i));
			hpool_free(dcs);
			return NT_STATUS_UNSUCCESSFUL;
		}
	}
	status = match_addresses(tmp, r, c, dcs);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(dcs);
		return status;
	}
	// Stable: records of one priority and weight stay in the server's
	// order, as the header promises.
	if (c.answers > 1) {
		std::stable_sort(dcs, dcs + c.answers, [](const dns_rr_srv &a, const dns_rr_srv &b) {
			return dnssrvcmp(&a, &b) < 0;
		});
	}
	*dclist = dcs;
	*numdcs = c.answers;
	return NT_STATUS_OK;
}

// The name table of the lookups: service, middle part, realm, with or
// without a site.
NTSTATUS query_srv(HPOOL_CTX *ctx, const char *service, const char *middle, const char *realm, const char *sitename,
                   struct dns_rr_srv **dclist, int *numdcs)
{
	if (ctx == nullptr || realm == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// For _ldap, dc, realm R and site S the name is _ldap._tcp.S._sites.dc._msdcs.R; with a null
	// or empty site it is _ldap._tcp.dc._msdcs.R.
	char *name = sitename != nullptr && *sitename != '\0'
	                     ? hpool_asprintf(ctx, "%s._tcp.%s._sites.%s._msdcs.%s", service, sitename, middle, realm)
	                     : hpool_asprintf(ctx, "%s._tcp.%s._msdcs.%s", service, middle, realm);
	if (name == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = ads_dns_lookup_srv(ctx, name, dclist, numdcs);
	hpool_free(name);
	return status;
}

// The site's records, else (when the site has none or its lookup failed
// for another reason than DNS being unreachable) the domain's.
NTSTATUS query_with_site_fallback(HPOOL_CTX *ctx, const char *service, const char *middle, const char *realm,
                                  const char *sitename, struct dns_rr_srv **dclist, int *numdcs)
{
	struct dns_rr_srv *list = nullptr;
	int count = 0;
	NTSTATUS status = query_srv(ctx, service, middle, realm, sitename, &list, &count);
	// A second query would be pointless: dns_send_req would return this same status from its
	// memory.
	if (unreachable(status)) {
		return status;
	}
	bool site = sitename != nullptr && *sitename != '\0';
	if (site && (!NT_STATUS_IS_OK(status) || count == 0)) {
		hpool_free(list);
		return query_srv(ctx, service, middle, realm, nullptr, dclist, numdcs);
	}
	if (NT_STATUS_IS_OK(status)) {
		*dclist = list;
		*numdcs = count;
	}
	return status;
}

} // namespace

NTSTATUS ads_dns_lookup_srv(HPOOL_CTX *ctx, const char *name, struct dns_rr_srv **dclist, int *numdcs) noexcept
{
	if (ctx == nullptr || name == nullptr || dclist == nullptr || numdcs == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *tmp = hpool_new(ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = lookup_srv(ctx, tmp, name, dclist, numdcs);
	hpool_free(tmp);
	return status;
}

// Carries status through the loops so that success and failure meet at one clean-up. Each server
// holds a single address: of several A records naming it the last one wins, and without one ss
// stays zeroed.
NTSTATUS ads_dns_lookup_ns(HPOOL_CTX *ctx, const char *dnsdomain, struct dns_rr_ns **nslist, int *numns) noexcept
{
	if (ctx == nullptr || dnsdomain == nullptr || nslist == nullptr || numns == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *tmp = hpool_new(ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *buffer = nullptr;
	int resp_len = 0;
	struct dns_rr_ns *nsarray = nullptr;
	NTSTATUS status = dns_send_req(tmp, dnsdomain, T_NS, &buffer, &resp_len);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(3, ("ads_dns_lookup_ns: Failed to send DNS query (%s)\n", nt_errstr(status)));
	} else if (resp_len < HFIXEDSZ) {
		status = NT_STATUS_UNSUCCESSFUL;
	}
	counts c = {};
	if (NT_STATUS_IS_OK(status)) {
		c = read_counts(buffer);
		DEBUG(4, ("ads_dns_lookup_ns: %d records returned in the answer section.\n", c.answers));
		if (c.answers != 0 && (nsarray = hpool_zero_array(ctx, struct dns_rr_ns, c.answers)) == nullptr) {
			DEBUG(0, ("ads_dns_lookup_ns: hpool() failure for %d char*'s\n", c.answers));
			status = NT_STATUS_NO_MEMORY;
		}
	}
	answer_reader r = reader_of(buffer, resp_len);
	for (int i = 0; NT_STATUS_IS_OK(status) && i < c.questions; i++) {
		if (!skip_query(tmp, r)) {
			DEBUG(1, ("ads_dns_lookup_ns:  Failed to parse query record!\n"));
			status = NT_STATUS_UNSUCCESSFUL;
		}
	}
	for (int i = 0; NT_STATUS_IS_OK(status) && i < c.answers; i++) {
		if (!parse_rr_ns(nsarray, r, &nsarray[i])) {
			DEBUG(1, ("ads_dns_lookup_ns: Failed to parse answer record!\n"));
			status = NT_STATUS_UNSUCCESSFUL;
		}
	}
	for (int i = 0; NT_STATUS_IS_OK(status) && i < c.auths; i++) {
		parsed_rr rr;
		if (!parse_rr(tmp, r, &rr)) {
			DEBUG(1, ("ads_dns_lookup_ns: Failed to parse authority record!\n"));
			status = NT_STATUS_UNSUCCESSFUL;
		}
	}
	for (int i = 0; NT_STATUS_IS_OK(status) && i < c.additionals; i++) {
		parsed_rr rr;
		if (!parse_rr(tmp, r, &rr)) {
			DEBUG(1, ("ads_dns_lookup_ns: Failed to parse additional records section!\n"));
			status = NT_STATUS_UNSUCCESSFUL;
			// Leaves before the code below uses a record that was not fully read.
			break;
		}
		if (rr.type != T_A || rr.rdatalen != 4) {
			continue;
		}
		for (int j = 0; j < c.answers; j++) {
			if (strcmp(rr.hostname, nsarray[j].hostname) == 0) {
				ipv4_address(rr.rdata, &nsarray[j].ss);
			}
		}
	}
	// The host names hang off nsarray and the addresses are stored in it, so the result does not
	// point into the answer buffer freed here.
	hpool_free(tmp);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(nsarray);
		return status;
	}
	*nslist = nsarray;
	*numns = c.answers;
	return NT_STATUS_OK;
}

NTSTATUS ads_dns_query_dcs(HPOOL_CTX *ctx, const char *realm, const char *sitename, struct dns_rr_srv **dclist,
                           int *numdcs) noexcept
{
	return query_with_site_fallback(ctx, "_ldap", "dc", realm, sitename, dclist, numdcs);
}

NTSTATUS ads_dns_query_gcs(HPOOL_CTX *ctx, const char *realm, const char *sitename, struct dns_rr_srv **dclist,
                           int *numdcs) noexcept
{
	return query_with_site_fallback(ctx, "_ldap", "gc", realm, sitename, dclist, numdcs);
}

NTSTATUS ads_dns_query_kdcs(HPOOL_CTX *ctx, const char *dns_forest_name, const char *sitename,
                            struct dns_rr_srv **dclist, int *numdcs) noexcept
{
	return query_with_site_fallback(ctx, "_kerberos", "dc", dns_forest_name, sitename, dclist, numdcs);
}

NTSTATUS ads_dns_query_pdc(HPOOL_CTX *ctx, const char *dns_domain_name, struct dns_rr_srv **dclist,
                           int *numdcs) noexcept
{
	return query_srv(ctx, "_ldap", "pdc", dns_domain_name, nullptr, dclist, numdcs);
}

NTSTATUS ads_dns_query_dcs_guid(HPOOL_CTX *ctx, const char *dns_forest_name, const char *domain_guid,
                                struct dns_rr_srv **dclist, int *numdcs) noexcept
{
	// ctx is checked here because hpool_asprintf uses it before query_srv can check it; a null
	// forest name is left to query_srv. GUID G in forest F gives _ldap._tcp.G.domains._msdcs.F.
	if (ctx == nullptr || domain_guid == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	char *middle = hpool_asprintf(ctx, "%s.domains", domain_guid);
	if (middle == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = query_srv(ctx, "_ldap", middle, dns_forest_name, nullptr, dclist, numdcs);
	hpool_free(middle);
	return status;
}
