// Daemon, domain and trust information: ping, interface details, one
// domain, the trusted domains, domain controllers and WINS resolution.
#include <cstring>

#include "xgc/internal.h"

using namespace korvi::xgc;

namespace {

namespace dc {
// Text fields are 256 bytes wide and the two numbers take 4, so each offset is the previous one
// plus that width: address_type at 512 puts guid at 516, and 516 + 256 puts domain at 772. The
// last field ends at 1544 + 256 = 1800, inside the 3480-byte data area.
constexpr size_t unc = 0, address = 256, address_type = 512, guid = 516, domain = 772, forest = 1028, flags = 1284,
                 dc_site = 1288, client_site = 1544;
} // namespace dc

// Releases the texts hanging off the block, not the block itself. They must come from the runtime
// heap (heap_strdup, heap_copy_field), since heap_free takes them back; a library block stored
// here would go to the wrong release call.
void interface_details_destructor(void *ptr) noexcept
{
	auto *d = static_cast<struct xgcInterfaceDetails *>(ptr);
	heap_free(d->xgc_version_string);
	heap_free(d->netbios_name);
	heap_free(d->netbios_domain);
	heap_free(d->dns_domain);
}

void domain_info_destructor(void *ptr) noexcept
{
	auto *d = static_cast<struct xgcDomainInfo *>(ptr);
	heap_free(d->short_name);
	heap_free(d->dns_name);
}

// There is no count to go by: the walk ends at the first element whose short_name is null. The
// array therefore needs one spare element at its end, and short_name has to be the first text set
// in an element, or a dns_name behind a null short_name would leak.
void domain_array_destructor(void *ptr) noexcept
{
	for (auto *d = static_cast<struct xgcDomainInfo *>(ptr); d->short_name != nullptr; d++)
		domain_info_destructor(d);
}

void dc_info_destructor(void *ptr) noexcept
{
	heap_free(static_cast<xgcDomainControllerInfo *>(ptr)->dc_name);
}

// The casts drop the const that the result structure puts on its texts. The GUID is an allocation
// of its own; it and the forest and site names stay unset when the answer left them out.
void dc_info_ex_destructor(void *ptr) noexcept
{
	auto *d = static_cast<xgcDomainControllerInfoEx *>(ptr);
	heap_free(const_cast<char *>(d->dc_unc));
	heap_free(const_cast<char *>(d->dc_address));
	heap_free(d->domain_guid);
	heap_free(const_cast<char *>(d->domain_name));
	heap_free(const_cast<char *>(d->forest_name));
	heap_free(const_cast<char *>(d->dc_site_name));
	heap_free(const_cast<char *>(d->client_site_name));
}

// One request without a request record into a reused answer record.
xgcErr ask(xgcContext *ctx, int cmd, struct nssgated_response *resp) noexcept
{
	// The old answer's extra data goes first: clearing the record before this would lose the
	// pointer and leak the data. Whatever is still needed from the previous answer must be copied
	// out before ask is called again.
	nssgated_free_response(resp);
	memset(resp, 0, sizeof(*resp));
	return xgcRequestResponse(ctx, cmd, nullptr, resp);
}

// An optional text: null when the field is empty.
xgcErr heap_copy_optional(const void *area, size_t off, const char **out) noexcept
{
	const char *text = get_str(area, off, 256);
	if (text == nullptr)
		return XGC_ERR_INVALID_RESPONSE;
	// Success without touching *out, so the caller's pointer has to be null beforehand for an
	// empty field to read as absent.
	if (text[0] == '\0')
		return XGC_ERR_SUCCESS;
	char *copy = heap_strdup(text);
	if (copy == nullptr)
		return XGC_ERR_NO_MEMORY;
	*out = copy;
	return XGC_ERR_SUCCESS;
}

// Cuts the text at the next backslash; NULL when there is none.
char *cut(char **p) noexcept
{
	// With *p at "A\B" the call returns "A" and leaves *p at "B"; the next call finds no backslash
	// and leaves *p where it is. The text is changed in place, so it has to be writable.
	char *start = *p;
	char *sep = strchr(start, '\\');
	if (sep == nullptr)
		return nullptr;
	*sep = '\0';
	*p = sep + 1;
	return start;
}

// Takes the fields by position, split by seven backslashes:
// "A\a\S-1-5-32\Forest\Yes\No\Yes\Online" gives the forest type, the transitive and outgoing flags
// and no offline flag. On an error the record keeps what was already stored, and the caller
// releases it through the array's destructor.
xgcErr parse_trust_line(char *line, struct xgcDomainInfo *d) noexcept
{
	char *p = line;
	char *field = cut(&p);
	if (field == nullptr)
		return XGC_ERR_INVALID_RESPONSE;
	if ((d->short_name = heap_strdup(field)) == nullptr)
		return XGC_ERR_NO_MEMORY;
	if ((field = cut(&p)) == nullptr)
		return XGC_ERR_INVALID_RESPONSE;
	if ((d->dns_name = heap_strdup(field)) == nullptr)
		return XGC_ERR_NO_MEMORY;
	if ((field = cut(&p)) == nullptr)
		return XGC_ERR_INVALID_RESPONSE;
	xgcErr st = xgcStringToSid(field, &d->sid);
	if (st != XGC_ERR_SUCCESS)
		return st;
	if ((field = cut(&p)) == nullptr)
		return XGC_ERR_INVALID_RESPONSE;
	// The words are compared exactly, case included. An unknown word fails the line, and with it
	// the whole list, instead of passing as no trust.
	if (strcmp(field, "None") == 0)
		d->trust_type = XGC_DOMINFO_TRUSTTYPE_NONE;
	else if (strcmp(field, "External") == 0)
		d->trust_type = XGC_DOMINFO_TRUSTTYPE_EXTERNAL;
	else if (strcmp(field, "Forest") == 0)
		d->trust_type = XGC_DOMINFO_TRUSTTYPE_FOREST;
	else if (strcmp(field, "In Forest") == 0)
		d->trust_type = XGC_DOMINFO_TRUSTTYPE_IN_FOREST;
	else
		return XGC_ERR_INVALID_RESPONSE;
	const uint32_t bits[] = {XGC_DOMINFO_TRUST_TRANSITIVE, XGC_DOMINFO_TRUST_INCOMING, XGC_DOMINFO_TRUST_OUTGOING};
	// The order of the bits is the order of the fields in the line. A missing field is an error,
	// while a text other than "Yes" merely leaves its bit clear.
	for (uint32_t bit : bits) {
		if ((field = cut(&p)) == nullptr)
			return XGC_ERR_INVALID_RESPONSE;
		if (strcmp(field, "Yes") == 0)
			d->trust_flags |= bit;
	}
	// No cut here: nothing follows the last field, so p already points at its whole text.
	if (strcmp(p, "Offline") == 0)
		d->domain_flags |= XGC_DOMINFO_DOMAIN_OFFLINE;
	return XGC_ERR_SUCCESS;
}

} // namespace

// The request carries no arguments and the answer's content is not read: the status of the
// exchange is the whole result.
xgcErr xgcCtxPing(xgcContext *ctx) noexcept
{
	exchange_records r;
	return xgcRequestResponse(ctx, NSSGATE_CMD_PING, &r.req, &r.resp);
}
// A null context stands for the default one; the other calls here without Ctx in their names work
// the same way.
xgcErr xgcPing(void) noexcept
{
	return xgcCtxPing(nullptr);
}

// Fills one record from five exchanges. A step runs only while st is still success, so the first
// failure skips the rest and reaches the single cleanup, which frees the texts gathered so far.
// *details is written on full success only.
xgcErr xgcCtxInterfaceDetails(xgcContext *ctx, struct xgcInterfaceDetails **details) noexcept
{
	if (details == nullptr)
		return XGC_ERR_INVALID_PARAM;
	auto *d = static_cast<struct xgcInterfaceDetails *>(
	        xgcAllocateMemory(1, sizeof(struct xgcInterfaceDetails), interface_details_destructor));
	if (d == nullptr)
		return XGC_ERR_NO_MEMORY;
	exchange_records r;
	xgcErr st = ask(ctx, NSSGATE_CMD_INTERFACE_VERSION, &r.resp);
	if (st == XGC_ERR_SUCCESS) {
		d->interface_version = static_cast<uint32_t>(r.resp.data.interface_version);
		st = ask(ctx, NSSGATE_CMD_INFO, &r.resp);
	}
	if (st == XGC_ERR_SUCCESS) {
		// The separator is the first byte of this answer and the version text starts right behind
		// it, hence the offset 1.
		d->xgc_separator = static_cast<char>(r.resp.data.raw[0]);
		st = heap_copy_field(r.resp.data.raw, 1, 256, &d->xgc_version_string);
	}
	if (st == XGC_ERR_SUCCESS)
		st = ask(ctx, NSSGATE_CMD_NETBIOS_NAME, &r.resp);
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_field(r.resp.data.raw, 0, 256, &d->netbios_name);
	if (st == XGC_ERR_SUCCESS)
		st = ask(ctx, NSSGATE_CMD_DOMAIN_NAME, &r.resp);
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_field(r.resp.data.raw, 0, 256, &d->netbios_domain);
	if (st == XGC_ERR_SUCCESS) {
		struct xgcDomainInfo *info = nullptr;
		// Needs netbios_domain from the step before. The call keeps its own exchange records, so r
		// is not disturbed.
		st = xgcCtxDomainInfo(ctx, d->netbios_domain, &info);
		if (st == XGC_ERR_DOMAIN_NOT_FOUND) {
			st = XGC_ERR_SUCCESS; // a daemon that does not know its own domain
		} else if (st == XGC_ERR_SUCCESS) {
			// A copy, because info owns its dns_name and is released as a whole just below, also
			// when the copy fails.
			d->dns_domain = heap_strdup(info->dns_name);
			if (d->dns_domain == nullptr)
				st = XGC_ERR_NO_MEMORY;
			xgcFreeMemory(info);
		}
	}
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(d);
		return st;
	}
	*details = d;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcInterfaceDetails(struct xgcInterfaceDetails **details) noexcept
{
	return xgcCtxInterfaceDetails(nullptr, details);
}

// The answer holds the short name at 0, the DNS name at 256, the SID text at 512 and three
// one-byte marks from 768. The record is allocated after the daemon has answered, so a failed
// request has nothing to release.
xgcErr xgcCtxDomainInfo(xgcContext *ctx, const char *domain, struct xgcDomainInfo **out) noexcept
{
	if (domain == nullptr || out == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	put_str(r.req.domain_name, 0, sizeof(r.req.domain_name), domain);
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_DOMAIN_INFO, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	auto *d = static_cast<struct xgcDomainInfo *>(
	        xgcAllocateMemory(1, sizeof(struct xgcDomainInfo), domain_info_destructor));
	if (d == nullptr)
		return XGC_ERR_NO_MEMORY;
	const uint8_t *a = r.resp.data.raw;
	st = heap_copy_field(a, 0, 256, &d->short_name);
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_field(a, 256, 256, &d->dns_name);
	if (st == XGC_ERR_SUCCESS) {
		const char *sid = get_str(a, 512, 256);
		st = sid != nullptr ? xgcStringToSid(sid, &d->sid) : XGC_ERR_INVALID_RESPONSE;
	}
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(d);
		return st;
	}
	// A non-zero byte counts as set: 1, 0, 1 at 768 to 770 gives the native and primary flags
	// without the AD one.
	if (a[768] != 0)
		d->domain_flags |= XGC_DOMINFO_DOMAIN_NATIVE;
	if (a[769] != 0)
		d->domain_flags |= XGC_DOMINFO_DOMAIN_AD;
	if (a[770] != 0)
		d->domain_flags |= XGC_DOMINFO_DOMAIN_PRIMARY;
	*out = d;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcDomainInfo(const char *domain, struct xgcDomainInfo **info) noexcept
{
	return xgcCtxDomainInfo(nullptr, domain, info);
}

// Both results are cleared once the parameters are accepted, so a later failure leaves the caller
// with null and 0 and not with stale values.
xgcErr xgcCtxListTrusts(xgcContext *ctx, struct xgcDomainInfo **domains, size_t *num_domains) noexcept
{
	if (domains == nullptr || num_domains == nullptr)
		return XGC_ERR_INVALID_PARAM;
	*domains = nullptr;
	*num_domains = 0;
	exchange_records r;
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_LIST_TRUSTS, nullptr, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	size_t len = extra_len(&r.resp);
	const char *extra = extra_text(&r.resp);
	// The length is tested first because extra is null when the answer has no extra data. An empty
	// list is reported as an error, not as success with no domains.
	if (len == 0 || extra[0] == '\0')
		return XGC_ERR_DOMAIN_NOT_FOUND;
	// This text need not end with a zero byte, so its length is bounded by len and the copy made
	// below supplies the terminator.
	size_t text_len = strnlen(extra, len);
	// The daemon's count is a ceiling: fewer lines are accepted, so the
	// array is sized by what arrived.
	size_t lines = 0;
	for (size_t i = 0; i < text_len; i++)
		if (extra[i] == '\n')
			lines++;
	// A last line without a line end counts too: "a\nb" and "a\nb\n" both give 2.
	if (text_len > 0 && extra[text_len - 1] != '\n')
		lines++;
	// A count of 5 with 2 lines gives 2; a count of 1 with 2 lines takes the first line and
	// ignores the other.
	size_t count = r.resp.data.id < lines ? r.resp.data.id : lines;
	// The extra element holds the null short_name at which domain_array_destructor stops.
	auto *arr = static_cast<struct xgcDomainInfo *>(
	        xgcAllocateMemory(count + 1, sizeof(struct xgcDomainInfo), domain_array_destructor));
	char *copy = heap_strndup(extra, text_len);
	if (arr == nullptr || copy == nullptr) {
		xgcFreeMemory(arr);
		heap_free(copy);
		return XGC_ERR_NO_MEMORY;
	}
	size_t parsed = 0;
	char *p = copy;
	while (parsed < count && *p != '\0') {
		char *nl = strchr(p, '\n');
		if (nl != nullptr)
			*nl = '\0';
		st = parse_trust_line(p, &arr[parsed]);
		// The failed element may be half filled. It lies inside the array, so freeing arr releases
		// its short_name and dns_name along with those of the earlier lines.
		if (st != XGC_ERR_SUCCESS)
			break;
		parsed++;
		// Without a line end this was the last line. Parsing left a zero byte at its first
		// backslash, strlen stops there, and the loop condition ends the walk.
		p = nl != nullptr ? nl + 1 : p + strlen(p);
	}
	heap_free(copy);
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(arr);
		return st;
	}
	*domains = arr;
	*num_domains = parsed;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcListTrusts(struct xgcDomainInfo **domains, size_t *num_domains) noexcept
{
	return xgcCtxListTrusts(nullptr, domains, num_domains);
}

// The extra data holds two lines per controller, name and then address, and data.id holds the
// number of controllers. A null domain is allowed: put_str skips it and the field stays empty.
xgcErr xgcCtxDcInfo(xgcContext *ctx, const char *domain, size_t *num_dcs, const char ***dc_names,
                    const char ***dc_ips) noexcept
{
	if (num_dcs == nullptr || dc_names == nullptr || dc_ips == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	put_str(r.req.domain_name, 0, sizeof(r.req.domain_name), domain);
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_DC_INFO, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	size_t len = extra_len(&r.resp);
	char *extra = extra_text(&r.resp);
	// With len 9 there are 8 bytes before the terminator, so at most 4 controllers pass the test
	// below.
	uint32_t n = r.resp.data.id;
	// Two line ends per controller at least: a count the data cannot hold
	// is refused before anything is allocated.
	if (len == 0 || extra[len - 1] != '\0' || n > (len - 1) / 2)
		return XGC_ERR_INVALID_RESPONSE;
	const char **names = xgcAllocateStringArray(n);
	const char **ips = xgcAllocateStringArray(n);
	if (names == nullptr || ips == nullptr) {
		xgcFreeMemory(names);
		xgcFreeMemory(ips);
		return XGC_ERR_NO_MEMORY;
	}
	// The terminator is left out, so at_end becomes true exactly behind the last line end.
	cursor c(extra, len - 1);
	for (uint32_t i = 0; i < n && st == XGC_ERR_SUCCESS; i++) {
		char *name = c.take('\n');
		char *ip = name != nullptr ? c.take('\n') : nullptr;
		if (ip == nullptr) {
			st = XGC_ERR_INVALID_RESPONSE;
			break;
		}
		names[i] = heap_strdup(name);
		// The address is copied only when the name was, so the one null test below covers both
		// copies.
		ips[i] = names[i] != nullptr ? heap_strdup(ip) : nullptr;
		if (ips[i] == nullptr)
			st = XGC_ERR_NO_MEMORY;
	}
	// Data left over means that the count and the lines disagree; the answer is refused instead of
	// being cut short.
	if (st == XGC_ERR_SUCCESS && !c.at_end())
		st = XGC_ERR_INVALID_RESPONSE;
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(names);
		xgcFreeMemory(ips);
		return st;
	}
	*num_dcs = n;
	*dc_names = names;
	*dc_ips = ips;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcDcInfo(const char *domain, size_t *num_dcs, const char ***dc_names, const char ***dc_ips) noexcept
{
	return xgcCtxDcInfo(nullptr, domain, num_dcs, dc_names, dc_ips);
}

namespace {
// Both WINS directions differ only in the command: the text goes out and comes back in the first
// 256 bytes of the data area. The result is a library block, which the caller releases with
// xgcFreeMemory.
xgcErr resolve_wins(xgcContext *ctx, int cmd, const char *in, char **out) noexcept
{
	if (in == nullptr || out == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	put_str(r.req.data.raw, 0, 256, in);
	xgcErr st = xgcRequestResponse(ctx, cmd, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	return block_copy_field(r.resp.data.raw, 0, 256, out);
}
} // namespace

xgcErr xgcCtxResolveWinsByName(xgcContext *ctx, const char *name, char **ip) noexcept
{
	return resolve_wins(ctx, NSSGATE_CMD_WINS_BY_NAME, name, ip);
}
xgcErr xgcResolveWinsByName(const char *name, char **ip) noexcept
{
	return xgcCtxResolveWinsByName(nullptr, name, ip);
}
xgcErr xgcCtxResolveWinsByIP(xgcContext *ctx, const char *ip, char **name) noexcept
{
	return resolve_wins(ctx, NSSGATE_CMD_WINS_BY_IP, ip, name);
}
xgcErr xgcResolveWinsByIP(const char *ip, char **name) noexcept
{
	return xgcCtxResolveWinsByIP(nullptr, ip, name);
}

xgcErr xgcCtxLookupDomainController(xgcContext *ctx, const char *domain, uint32_t flags,
                                    xgcDomainControllerInfo **dc_info) noexcept
{
	if (domain == nullptr || dc_info == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	put_str(r.req.data.raw, 0, 256, domain);
	r.req.flags = flags;
	// Allocated ahead of the request, so a lack of memory is reported without asking the daemon. A
	// failed request must then free the block as well.
	auto *info = static_cast<xgcDomainControllerInfo *>(
	        xgcAllocateMemory(1, sizeof(xgcDomainControllerInfo), dc_info_destructor));
	if (info == nullptr)
		return XGC_ERR_NO_MEMORY;
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_LOOKUP_DC, &r.req, &r.resp);
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_field(r.resp.data.raw, 0, 256, &info->dc_name);
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(info);
		return st;
	}
	*dc_info = info;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcLookupDomainController(const char *domain, uint32_t flags, xgcDomainControllerInfo **dc_info) noexcept
{
	return xgcCtxLookupDomainController(nullptr, domain, flags, dc_info);
}

// The request holds the domain at 0, the GUID text at 256, the site at 512 and the flags at 768.
// guid and site may be null; their fields then stay empty, as the record was cleared.
xgcErr xgcCtxLookupDomainControllerEx(xgcContext *ctx, const char *domain, xgcGuid *guid, const char *site,
                                      uint32_t flags, xgcDomainControllerInfoEx **dc_info) noexcept
{
	if (domain == nullptr || dc_info == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	put_str(r.req.data.raw, 0, 256, domain);
	put_u32(r.req.data.raw, 768, flags);
	if (site != nullptr)
		put_str(r.req.data.raw, 512, 256, site);
	if (guid != nullptr) {
		char *text = nullptr;
		xgcErr gst = xgcGuidToString(guid, &text);
		if (gst != XGC_ERR_SUCCESS)
			return gst;
		put_str(r.req.data.raw, 256, 256, text);
		xgcFreeMemory(text);
	}
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_LOOKUP_DC, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	auto *info = static_cast<xgcDomainControllerInfoEx *>(
	        xgcAllocateMemory(1, sizeof(xgcDomainControllerInfoEx), dc_info_ex_destructor));
	if (info == nullptr)
		return XGC_ERR_NO_MEMORY;
	const uint8_t *a = r.resp.data.raw;
	char *text = nullptr;
	st = heap_copy_field(a, dc::unc, 256, &text);
	info->dc_unc = text;
	if (st == XGC_ERR_SUCCESS) {
		// Reset so that a copy that fails without storing anything cannot put the previous pointer
		// into a second field, which the destructor would then free twice.
		text = nullptr;
		st = heap_copy_field(a, dc::address, 256, &text);
		info->dc_address = text;
	}
	if (st == XGC_ERR_SUCCESS) {
		info->dc_address_type = get_u32(a, dc::address_type);
		const char *gtext = get_str(a, dc::guid, 256);
		xgcGuid g;
		// Three outcomes: an unterminated field fails the call, a text that does not parse is
		// tolerated, and a parsed GUID is moved to its own heap allocation, so a null pointer can
		// tell callers that there is none.
		if (gtext == nullptr) {
			st = XGC_ERR_INVALID_RESPONSE;
		} else if (xgcStringToGuid(gtext, &g) == XGC_ERR_SUCCESS) {
			// A GUID text that does not parse leaves the GUID out.
			info->domain_guid = static_cast<xgcGuid *>(heap_malloc(sizeof(xgcGuid)));
			if (info->domain_guid == nullptr)
				st = XGC_ERR_NO_MEMORY;
			else
				*info->domain_guid = g;
		}
	}
	if (st == XGC_ERR_SUCCESS) {
		text = nullptr;
		st = heap_copy_field(a, dc::domain, 256, &text);
		info->domain_name = text;
	}
	// An empty forest or site name leaves its pointer unset, while the controller, address and
	// domain names above are stored even when empty.
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_optional(a, dc::forest, &info->forest_name);
	if (st == XGC_ERR_SUCCESS) {
		info->dc_flags = get_u32(a, dc::flags);
		st = heap_copy_optional(a, dc::dc_site, &info->dc_site_name);
	}
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_optional(a, dc::client_site, &info->client_site_name);
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(info);
		return st;
	}
	*dc_info = info;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcLookupDomainControllerEx(const char *domain, xgcGuid *guid, const char *site, uint32_t flags,
                                   xgcDomainControllerInfoEx **dc_info) noexcept
{
	return xgcCtxLookupDomainControllerEx(nullptr, domain, guid, site, flags, dc_info);
}
