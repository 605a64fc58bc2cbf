// SID and name lookups: names to SIDs and back, batches of SIDs and RIDs,
// a user's groups, aliases, the domain's user and group names, and display
// names.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "xgc/internal.h"

using namespace korvi::xgc;

namespace {

// Walks to the first null short_name, so the array needs a spare element at its end. The texts
// here are library blocks made with xgcStrDup, hence xgcFreeMemory; the domain records filled from
// heap_strdup need a different destructor.
void lookup_domains_destructor(void *ptr) noexcept
{
	for (auto *d = static_cast<struct xgcDomainInfo *>(ptr); d->short_name != nullptr; d++) {
		xgcFreeMemory(d->short_name);
		xgcFreeMemory(d->dns_name);
	}
}

// The null name of the spare last element ends the walk. An element whose type was stored but
// whose name was not ends it too, and has nothing to release.
void translated_names_destructor(void *ptr) noexcept
{
	for (auto *n = static_cast<xgcTranslatedName *>(ptr); n->name != nullptr; n++)
		xgcFreeMemory(n->name);
}

// The extra data of an answer that must end with a zero byte: a cursor
// over the bytes before it. False when there is none or it is unterminated.
bool terminated_extra(struct nssgated_response *resp, cursor *out) noexcept
{
	// The length counts the zero byte, and the cursor leaves it out, so at_end is reached right at
	// the terminator. Testing n first keeps n - 1 from wrapping around.
	size_t n = extra_len(resp);
	if (n < 1 || extra_text(resp)[n - 1] != '\0')
		return false;
	*out = cursor(extra_text(resp), n - 1);
	return true;
}

// A SID type the daemon sent, when it is one of the enumeration's: another
// value is a damaged answer, not a type to hand on.
bool sid_type_of(uint32_t v, xgcSidType *out) noexcept
{
	// The value is unsigned, so this one comparison covers the whole range. *out is left alone on
	// failure.
	if (v > XGC_SID_NAME_COMPUTER)
		return false;
	*out = static_cast<xgcSidType>(v);
	return true;
}

} // namespace

// The table is indexed by the numeric value of the type, so its order must follow the enumeration.
// The texts are static and must not be freed by the caller.
const char *xgcSidTypeString(xgcSidType sid_type) noexcept
{
	static const char *const texts[] = {"SID_NONE",    "SID_USER",      "SID_DOM_GROUP", "SID_DOMAIN",
	                                    "SID_ALIAS",   "SID_WKN_GROUP", "SID_DELETED",   "SID_INVALID",
	                                    "SID_UNKNOWN", "SID_COMPUTER"};
	auto v = static_cast<uint32_t>(sid_type);
	// The unsigned conversion turns a negative value into a large one, so one comparison catches
	// both ends: 9 gives "SID_COMPUTER", 10 gives "Unknown type".
	return v < sizeof(texts) / sizeof(texts[0]) ? texts[v] : "Unknown type";
}

// Sends the domain at 0 and the name at 256, and reads the SID text at 0 and the type at 256. SID
// and type are parsed into locals first, so the caller's variables change only when both are good.
xgcErr xgcCtxLookupName(xgcContext *ctx, const char *dom_name, const char *name, xgcDomainSid *sid,
                        xgcSidType *name_type) noexcept
{
	if (sid == nullptr || name_type == nullptr || dom_name == nullptr || name == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	put_str(r.req.data.raw, 0, 256, dom_name);
	put_str(r.req.data.raw, 256, 256, name);
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_LOOKUP_NAME, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	const char *text = get_str(r.resp.data.raw, 0, 256);
	if (text == nullptr)
		return XGC_ERR_INVALID_RESPONSE;
	xgcDomainSid parsed;
	st = xgcStringToSid(text, &parsed);
	if (st != XGC_ERR_SUCCESS)
		return st;
	xgcSidType type;
	if (!sid_type_of(get_u32(r.resp.data.raw, 256), &type))
		return XGC_ERR_INVALID_RESPONSE;
	*sid = parsed;
	*name_type = type;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcLookupName(const char *dom_name, const char *name, xgcDomainSid *sid, xgcSidType *name_type) noexcept
{
	return xgcCtxLookupName(nullptr, dom_name, name, sid, name_type);
}

// The three results are optional; a null pointer means that the caller does not want that one. The
// answer holds the domain at 0, the account name at 256 and the type at 512.
xgcErr xgcCtxLookupSid(xgcContext *ctx, const xgcDomainSid *sid, char **domain_name, char **name,
                       xgcSidType *name_type) noexcept
{
	if (sid == nullptr)
		return XGC_ERR_INVALID_PARAM;
	if (!sid_in_range(sid))
		return XGC_ERR_INVALID_SID;
	exchange_records r;
	xgcSidToStringBuf(sid, r.req.data.sid, 256);
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_LOOKUP_SID, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	// Checked before the texts are copied, so a bad type can return without releasing anything.
	xgcSidType type;
	if (!sid_type_of(get_u32(r.resp.data.raw, 512), &type))
		return XGC_ERR_INVALID_RESPONSE;
	// Both start as null because the cleanup below frees both, even when the second copy was never
	// tried.
	char *dom = nullptr, *acct = nullptr;
	st = block_copy_field(r.resp.data.raw, 0, 256, &dom);
	if (st == XGC_ERR_SUCCESS)
		st = block_copy_field(r.resp.data.raw, 256, 256, &acct);
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(dom);
		xgcFreeMemory(acct);
		return st;
	}
	// Ownership of each text is settled here: it goes to the caller, who frees it with
	// xgcFreeMemory, or it is freed at once.
	if (domain_name != nullptr)
		*domain_name = dom;
	else
		xgcFreeMemory(dom);
	if (name != nullptr)
		*name = acct;
	else
		xgcFreeMemory(acct);
	if (name_type != nullptr)
		*name_type = type;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcLookupSid(const xgcDomainSid *sid, char **domain_name, char **name, xgcSidType *name_type) noexcept
{
	return xgcCtxLookupSid(nullptr, sid, domain_name, name, name_type);
}

// Parses two counted lists, such as "1\nS-1-5-32 A\n2\n0 4 B\n0 4 C\n" for two SIDs: one domain
// line of SID and name, then two name lines of domain index, type and name. The results are handed
// over together once the whole text has matched.
xgcErr xgcCtxLookupSids(xgcContext *ctx, const xgcDomainSid *sids, int num_sids, struct xgcDomainInfo **pdomains,
                        int *pnum_domains, xgcTranslatedName **pnames) noexcept
{
	if (num_sids < 0 || pdomains == nullptr || pnum_domains == nullptr || pnames == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	xgcErr st = exchange_sid_lines(ctx, NSSGATE_CMD_LOOKUP_SIDS, sids, static_cast<size_t>(num_sids), &r);
	if (st != XGC_ERR_SUCCESS)
		return st;

	// An empty placeholder, as cursor has no default constructor; terminated_extra replaces it.
	cursor c(nullptr, 0);
	if (!terminated_extra(&r.resp, &c))
		return XGC_ERR_INVALID_RESPONSE;
	// number reads 0 when there are no digits, so it is the expected line end that rejects a stray
	// letter. With 10 bytes left, at most 5 domains pass the size test, which keeps the allocation
	// in proportion to the data received.
	uint32_t num_domains = 0;
	// A domain line takes at least a space and a line end.
	if (!c.number(&num_domains) || !c.expect('\n') || num_domains > c.left() / 2)
		return XGC_ERR_INVALID_RESPONSE;
	auto *domains = static_cast<struct xgcDomainInfo *>(
	        xgcAllocateMemory(size_t{num_domains} + 1, sizeof(struct xgcDomainInfo), lookup_domains_destructor));
	if (domains == nullptr)
		return XGC_ERR_NO_MEMORY;
	// Declared ahead of the parsing because the shared cleanup below frees it, also when the
	// domain lines fail before it is allocated.
	xgcTranslatedName *names = nullptr;
	for (uint32_t i = 0; i < num_domains && st == XGC_ERR_SUCCESS; i++) {
		// The SID ends at the first space and the name runs to the line end, so a domain name may
		// itself contain spaces.
		char *sid_text = c.take(' ');
		if (sid_text == nullptr) {
			st = XGC_ERR_INVALID_RESPONSE;
			break;
		}
		// If this fails, short_name of the element is still unset, so the destructor stops here
		// after releasing the earlier elements.
		st = xgcStringToSid(sid_text, &domains[i].sid);
		if (st != XGC_ERR_SUCCESS)
			break;
		char *dom_name = c.take('\n');
		if (dom_name == nullptr) {
			st = XGC_ERR_INVALID_RESPONSE;
			break;
		}
		domains[i].short_name = xgcStrDup(dom_name);
		if (domains[i].short_name == nullptr)
			st = XGC_ERR_NO_MEMORY;
	}
	// Stays 0 when the domain lines failed, which keeps the name loop from running. Otherwise the
	// daemon must return exactly as many names as SIDs were sent.
	uint32_t num_names = 0;
	if (st == XGC_ERR_SUCCESS &&
	    (!c.number(&num_names) || !c.expect('\n') || num_names != static_cast<uint32_t>(num_sids)))
		st = XGC_ERR_INVALID_RESPONSE;
	if (st == XGC_ERR_SUCCESS) {
		names = static_cast<xgcTranslatedName *>(xgcAllocateMemory(
		        size_t{num_names} + 1, sizeof(xgcTranslatedName), translated_names_destructor));
		if (names == nullptr)
			st = XGC_ERR_NO_MEMORY;
	}
	for (uint32_t i = 0; i < num_names && st == XGC_ERR_SUCCESS; i++) {
		uint32_t index = 0, type = 0;
		char *text = nullptr;
		// The order of the tests is the order of the fields, as each one moves the cursor. The
		// index is held below num_domains, so callers can use domain_index on the returned domains
		// without checking it again.
		if (!c.number(&index) || index >= num_domains || !c.expect(' ') || !c.number(&type) || !c.expect(' ') ||
		    (text = c.take('\n')) == nullptr || !sid_type_of(type, &names[i].type)) {
			st = XGC_ERR_INVALID_RESPONSE;
			break;
		}
		names[i].domain_index = static_cast<int>(index);
		names[i].name = xgcStrDup(text);
		if (names[i].name == nullptr)
			st = XGC_ERR_NO_MEMORY;
	}
	// Bytes after the last announced name mean a damaged answer, even though all the lines before
	// them parsed.
	if (st == XGC_ERR_SUCCESS && !c.at_end())
		st = XGC_ERR_INVALID_RESPONSE;
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(domains);
		xgcFreeMemory(names);
		return st;
	}
	*pdomains = domains;
	*pnum_domains = static_cast<int>(num_domains);
	*pnames = names;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcLookupSids(const xgcDomainSid *sids, int num_sids, struct xgcDomainInfo **domains, int *num_domains,
                     xgcTranslatedName **names) noexcept
{
	return xgcCtxLookupSids(nullptr, sids, num_sids, domains, num_domains, names);
}

// Sends the domain SID in the record and the RIDs as decimal lines in the extra data. The answer
// has the domain name in its fixed part and one "type name" line per RID, such as "1 alice", in
// the same number as was asked.
xgcErr xgcCtxLookupRids(xgcContext *ctx, xgcDomainSid *dom_sid, int num_rids, uint32_t *rids, const char **pdomain_name,
                        const char ***pnames, xgcSidType **ptypes) noexcept
{
	if (dom_sid == nullptr || num_rids <= 0 || rids == nullptr || pdomain_name == nullptr || pnames == nullptr ||
	    ptypes == nullptr)
		return XGC_ERR_INVALID_PARAM;
	auto count = static_cast<size_t>(num_rids);
	// A RID takes at most ten digits and a line end, 11 bytes. (33554432 - 1) / 11 is 3050402, so
	// that count and larger ones are refused and the list with its terminator stays within the
	// block limit.
	if (count >= (block_limit - 1) / 11)
		return XGC_ERR_NO_MEMORY;
	if (!sid_in_range(dom_sid))
		return XGC_ERR_INVALID_SID;
	exchange_records r;
	xgcSidToStringBuf(dom_sid, r.req.data.sid, 256);
	// Two RIDs of 4294967295 need 2 * 11 = 22 bytes plus the terminator, 23, which is this size
	// exactly. So snprintf never truncates, and adding up its return values is correct.
	size_t size = count * 11 + 1;
	char *list = static_cast<char *>(heap_malloc(size));
	if (list == nullptr)
		return XGC_ERR_NO_MEMORY;
	size_t used = 0;
	for (size_t i = 0; i < count; i++)
		used += static_cast<size_t>(snprintf(list + used, size - used, "%u\n", rids[i]));
	// The terminator is part of the length sent, so used is advanced past it.
	list[used++] = '\0';
	r.req.extra_data.data = list;
	KORVI_BOUND(used <= size && used <= block_limit);
	r.req.extra_len = static_cast<uint32_t>(used);
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_LOOKUP_RIDS, &r.req, &r.resp);
	// The list is needed only during the exchange. Clearing the pointer next to the free keeps the
	// record from holding a dangling address.
	heap_free(list);
	r.req.extra_data.data = nullptr;
	if (st != XGC_ERR_SUCCESS)
		return st;

	cursor c(nullptr, 0);
	// Each line takes at least a space and a line end.
	if (!terminated_extra(&r.resp, &c) || count > c.left() / 2)
		return XGC_ERR_INVALID_RESPONSE;
	// Copied before the two arrays exist, so a failure here can return directly; from there on
	// errors go through the cleanup at the end.
	char *domain_name = nullptr;
	st = block_copy_field(r.resp.data.raw, 0, 256, &domain_name);
	if (st != XGC_ERR_SUCCESS)
		return st;
	const char **names = xgcAllocateStringArray(static_cast<uint32_t>(count));
	auto *types = static_cast<xgcSidType *>(xgcAllocateMemory(count, sizeof(uint32_t), nullptr));
	if (names == nullptr || types == nullptr)
		st = XGC_ERR_NO_MEMORY;
	for (size_t i = 0; i < count && st == XGC_ERR_SUCCESS; i++) {
		uint32_t type = 0;
		char *text = nullptr;
		if (c.at_end() || !c.number(&type) || !c.expect(' ') || (text = c.take('\n')) == nullptr ||
		    !sid_type_of(type, &types[i])) {
			st = XGC_ERR_INVALID_RESPONSE;
			break;
		}
		// The array elements are runtime-heap copies, as in the other string arrays, while
		// domain_name is a library block of its own.
		names[i] = heap_strdup(text);
		if (names[i] == nullptr)
			st = XGC_ERR_NO_MEMORY;
	}
	if (st == XGC_ERR_SUCCESS && !c.at_end())
		st = XGC_ERR_INVALID_RESPONSE;
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(domain_name);
		xgcFreeMemory(names);
		xgcFreeMemory(types);
		return st;
	}
	*pdomain_name = domain_name;
	*pnames = names;
	*ptypes = types;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcLookupRids(xgcDomainSid *dom_sid, int num_rids, uint32_t *rids, const char **domain_name, const char ***names,
                     xgcSidType **types) noexcept
{
	return xgcCtxLookupRids(nullptr, dom_sid, num_rids, rids, domain_name, names, types);
}

namespace {

// The SID texts of commands 48 to 50: count entries, each ended by a line
// end (the last may end at the terminator). parse(i, sid) stores one.
template <class Store>
xgcErr walk_sid_texts(struct nssgated_response *resp, uint32_t count, Store store) noexcept
{
	// No entries is a valid answer and needs no extra data, so that case returns before the
	// terminator is demanded.
	size_t len = extra_len(resp);
	if (count == 0)
		return XGC_ERR_SUCCESS;
	// take_or_end terminates the last text only if a zero byte is already there, so this test has
	// to come before the walk.
	if (len == 0 || extra_text(resp)[len - 1] != '\0')
		return XGC_ERR_INVALID_RESPONSE;
	cursor c(extra_text(resp), len - 1);
	for (uint32_t i = 0; i < count; i++) {
		// Fewer entries than announced fail the call. The caller's array may then be partly
		// filled, and the caller frees it.
		if (c.at_end())
			return XGC_ERR_INVALID_RESPONSE;
		bool last = false;
		char *text = c.take_or_end('\n', &last);
		xgcDomainSid sid;
		xgcErr st = xgcStringToSid(text, &sid);
		// The status of store is passed on, so a callback can refuse a SID that parsed well and
		// end the walk.
		if (st == XGC_ERR_SUCCESS)
			st = store(i, sid);
		if (st != XGC_ERR_SUCCESS)
			return st;
	}
	return XGC_ERR_SUCCESS;
}

// A count that the extra data cannot hold (a separator per item) is
// refused before anything is allocated.
bool count_fits(const struct nssgated_response *resp, uint32_t count) noexcept
{
	return count == 0 || count <= extra_len(resp);
}

} // namespace

// domain_groups_only merely selects the command; both answers have the same form, with the count
// in data.id and the SID texts in the extra data. The result is one flat block without a
// destructor, as the SIDs are stored by value.
xgcErr xgcCtxLookupUserSids(xgcContext *ctx, const xgcDomainSid *user_sid, bool domain_groups_only, uint32_t *pnum_sids,
                            xgcDomainSid **psids) noexcept
{
	if (user_sid == nullptr || pnum_sids == nullptr || psids == nullptr)
		return XGC_ERR_INVALID_PARAM;
	if (!sid_in_range(user_sid))
		return XGC_ERR_INVALID_SID;
	exchange_records r;
	xgcSidToStringBuf(user_sid, r.req.data.sid, 256);
	xgcErr st = xgcRequestResponse(ctx, domain_groups_only ? NSSGATE_CMD_USER_DOMAIN_GROUPS : NSSGATE_CMD_USER_SIDS,
	                               &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	uint32_t n = r.resp.data.id;
	if (!count_fits(&r.resp, n))
		return XGC_ERR_INVALID_RESPONSE;
	auto *sids = static_cast<xgcDomainSid *>(xgcAllocateMemory(n, sizeof(xgcDomainSid), nullptr));
	if (sids == nullptr)
		return XGC_ERR_NO_MEMORY;
	st = walk_sid_texts(&r.resp, n, [&](uint32_t i, const xgcDomainSid &sid) {
		sids[i] = sid;
		return XGC_ERR_SUCCESS;
	});
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(sids);
		return st;
	}
	*pnum_sids = n;
	*psids = sids;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcLookupUserSids(const xgcDomainSid *user_sid, bool domain_groups_only, uint32_t *num_sids,
                         xgcDomainSid **sids) noexcept
{
	return xgcCtxLookupUserSids(nullptr, user_sid, domain_groups_only, num_sids, sids);
}

// Sends the SIDs as lines in the extra data and reduces the alias SIDs that come back to their
// RIDs. All range checks come before the first allocation and the request, so a bad SID anywhere
// in the list means that nothing is sent.
xgcErr xgcCtxGetSidAliases(xgcContext *ctx, const xgcDomainSid *dom_sid, const xgcDomainSid *sids, uint32_t num_sids,
                           uint32_t **palias_rids, uint32_t *pnum_alias_rids) noexcept
{
	if (dom_sid == nullptr || (num_sids > 0 && sids == nullptr) || palias_rids == nullptr ||
	    pnum_alias_rids == nullptr)
		return XGC_ERR_INVALID_PARAM;
	// The longest SID text (fifteen ten-digit sub-authorities) and its
	// line end: with the terminator the list stays below the block limit
	// whatever the SIDs, refused before anything is sent otherwise.
	constexpr size_t longest_line = XGC_SID_STRING_BUFLEN;
	if (num_sids >= (block_limit - 1) / longest_line)
		return XGC_ERR_NO_MEMORY;
	// Upper bound of the list: the longest line for each SID, plus the terminator. It caps both
	// the first allocation and the growth.
	const size_t most = static_cast<size_t>(num_sids) * longest_line + 1;
	if (!sid_in_range(dom_sid))
		return XGC_ERR_INVALID_SID;
	for (uint32_t i = 0; i < num_sids; i++)
		if (!sid_in_range(&sids[i]))
			return XGC_ERR_INVALID_SID;
	exchange_records r;
	xgcSidToStringBuf(dom_sid, r.req.data.sid, 256);
	// With no SIDs the list still holds the terminator its length counts.
	size_t size = num_sids > 0 ? std::min(static_cast<size_t>(num_sids) * 57, most) : 1;
	// Starts from 57 bytes a SID, or from the upper bound if that is smaller, and grows in the
	// loop when the texts turn out longer.
	char *list = static_cast<char *>(heap_malloc(size));
	if (list == nullptr)
		return XGC_ERR_NO_MEMORY;
	list[0] = '\0';
	size_t used = 0;
	for (uint32_t i = 0; i < num_sids; i++) {
		char text[XGC_SID_STRING_BUFLEN];
		int n = xgcSidToStringBuf(&sids[i], text, sizeof(text));
		size_t tlen = strnlen(text, sizeof(text) - 1);
		(void)n;
		// The 2 stands for the line end and the terminator. With size 57 and a first text of 60
		// characters, 62 bytes are needed, so the list grows to 114 or to the upper bound. That
		// bound is enough for any list, so the loop ends.
		while (size < used + tlen + 2) {
			// Doubled, but never past what the longest lines need.
			const size_t grow = std::min(size * 2, most);
			// Kept in a separate variable because a failed realloc leaves the old list allocated,
			// and it still has to be freed.
			char *grown = static_cast<char *>(heap_realloc(list, grow));
			if (grown == nullptr) {
				heap_free(list);
				return XGC_ERR_NO_MEMORY;
			}
			list = grown;
			size = grow;
		}
		memcpy(list + used, text, tlen);
		used += tlen;
		list[used++] = '\n';
		// Keeps the list terminated after each line; the next text overwrites this byte, as used
		// does not count it.
		list[used] = '\0';
	}
	r.req.extra_data.data = list;
	// num_sids is held below (block_limit - 1) / XGC_SID_STRING_BUFLEN
	// above, and each line (text and line end) takes at most
	// XGC_SID_STRING_BUFLEN bytes
	KORVI_BOUND(used < block_limit);
	// One more than used for the terminator: an empty list is sent as a single zero byte of length
	// 1.
	r.req.extra_len = static_cast<uint32_t>(used + 1);
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_SID_ALIASES, &r.req, &r.resp);
	heap_free(list);
	r.req.extra_data.data = nullptr;
	if (st != XGC_ERR_SUCCESS)
		return st;
	uint32_t n = r.resp.data.id;
	if (!count_fits(&r.resp, n))
		return XGC_ERR_INVALID_RESPONSE;
	auto *rids = static_cast<uint32_t *>(xgcAllocateMemory(n, sizeof(uint32_t), nullptr));
	if (rids == nullptr)
		return XGC_ERR_NO_MEMORY;
	st = walk_sid_texts(&r.resp, n, [&](uint32_t i, const xgcDomainSid &sid) {
		// A SID without sub-authorities has no RID, and the index below would wrap around.
		if (sid.num_auths == 0)
			return XGC_ERR_INVALID_RESPONSE;
		// The RID is the last sub-authority: S-1-5-32-544 gives 544.
		rids[i] = sid.sub_auths[sid.num_auths - 1];
		return XGC_ERR_SUCCESS;
	});
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(rids);
		return st;
	}
	*palias_rids = rids;
	*pnum_alias_rids = n;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcGetSidAliases(const xgcDomainSid *dom_sid, const xgcDomainSid *sids, uint32_t num_sids, uint32_t **alias_rids,
                        uint32_t *num_alias_rids) noexcept
{
	return xgcCtxGetSidAliases(nullptr, dom_sid, sids, num_sids, alias_rids, num_alias_rids);
}

namespace {
// Serves both the user and the group list: data.id holds the count and the extra data the names,
// separated by commas, so "a,b,c" goes with 3. A null domain_name leaves the request field empty.
xgcErr list_names(xgcContext *ctx, int cmd, const char *domain_name, uint32_t *pnum, const char ***pnames) noexcept
{
	if (pnum == nullptr || pnames == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	put_str(r.req.domain_name, 0, sizeof(r.req.domain_name), domain_name);
	xgcErr st = xgcRequestResponse(ctx, cmd, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	uint32_t n = r.resp.data.id;
	size_t len = extra_len(&r.resp);
	if (len > 0 && extra_text(&r.resp)[len - 1] != '\0')
		return XGC_ERR_INVALID_RESPONSE;
	// n names need n - 1 separators.
	if (n > 0 && n - 1 > len)
		return XGC_ERR_INVALID_RESPONSE;
	const char **names = xgcAllocateStringArray(n);
	if (names == nullptr)
		return XGC_ERR_NO_MEMORY;
	uint32_t taken = 0;
	if (len > 0) {
		// The cursor ends at the first zero byte, not at the end of the data, so whatever follows
		// that byte is not read as names.
		cursor c(extra_text(&r.resp), strnlen(extra_text(&r.resp), len));
		while (!c.at_end() && st == XGC_ERR_SUCCESS) {
			// Tested before storing, as the array was sized for n names; a further one would be
			// written past them.
			if (taken == n) {
				st = XGC_ERR_INVALID_RESPONSE;
				break;
			}
			bool last = false;
			// A comma at the very end adds no empty name: "a,b," yields two names, because the
			// cursor is at its end after the second.
			char *name = c.take_or_end(',', &last);
			names[taken] = heap_strdup(name);
			if (names[taken] == nullptr)
				st = XGC_ERR_NO_MEMORY;
			else
				taken++;
		}
	}
	// Too few names are refused as well, so a returned count matches the filled entries.
	if (st == XGC_ERR_SUCCESS && taken != n)
		st = XGC_ERR_INVALID_RESPONSE;
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(names);
		return st;
	}
	*pnum = n;
	*pnames = names;
	return XGC_ERR_SUCCESS;
}
} // namespace

xgcErr xgcCtxListUsers(xgcContext *ctx, const char *domain_name, uint32_t *num_users, const char ***users) noexcept
{
	return list_names(ctx, NSSGATE_CMD_LIST_USERS, domain_name, num_users, users);
}
xgcErr xgcListUsers(const char *domain_name, uint32_t *num_users, const char ***users) noexcept
{
	return xgcCtxListUsers(nullptr, domain_name, num_users, users);
}
xgcErr xgcCtxListGroups(xgcContext *ctx, const char *domain_name, uint32_t *num_groups, const char ***groups) noexcept
{
	return list_names(ctx, NSSGATE_CMD_LIST_GROUPS, domain_name, num_groups, groups);
}
xgcErr xgcListGroups(const char *domain_name, uint32_t *num_groups, const char ***groups) noexcept
{
	return xgcCtxListGroups(nullptr, domain_name, num_groups, groups);
}

// Starts from the account name of the SID. For a user it goes on from SID to uid to passwd entry
// and returns the gecos text instead; other types keep the account name. If a user's uid or entry
// cannot be found, the whole call fails and does not fall back to the account name.
xgcErr xgcCtxGetDisplayName(xgcContext *ctx, const xgcDomainSid *sid, char **pdomain, char **pfullname,
                            xgcSidType *pname_type) noexcept
{
	if (sid == nullptr || pdomain == nullptr || pfullname == nullptr || pname_type == nullptr)
		return XGC_ERR_INVALID_PARAM;
	char *domain = nullptr, *name = nullptr;
	xgcSidType type = XGC_SID_NAME_USE_NONE;
	xgcErr st = xgcCtxLookupSid(ctx, sid, &domain, &name, &type);
	if (st != XGC_ERR_SUCCESS)
		return st;
	if (type == XGC_SID_NAME_USER) {
		uid_t uid = 0;
		struct passwd *pwd = nullptr;
		st = xgcCtxSidToUid(ctx, sid, &uid);
		if (st == XGC_ERR_SUCCESS)
			st = xgcCtxGetpwuid(ctx, uid, &pwd);
		if (st == XGC_ERR_SUCCESS) {
			// The copy is made while pwd still exists, as pw_gecos belongs to it. The old name is
			// released only once the copy has succeeded, so the cleanup below finds name pointing
			// at exactly one live text.
			char *gecos = xgcStrDup(pwd->pw_gecos);
			xgcFreeMemory(pwd);
			if (gecos == nullptr) {
				st = XGC_ERR_NO_MEMORY;
			} else {
				xgcFreeMemory(name);
				name = gecos;
			}
		}
	}
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(domain);
		xgcFreeMemory(name);
		return st;
	}
	*pdomain = domain;
	*pfullname = name;
	*pname_type = type;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcGetDisplayName(const xgcDomainSid *sid, char **pdomain, char **pfullname, xgcSidType *pname_type) noexcept
{
	return xgcCtxGetDisplayName(nullptr, sid, pdomain, pfullname, pname_type);
}
