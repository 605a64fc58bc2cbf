// Id mapping: one SID to a user or group id and back, a batch of SIDs to
// ids, and new ids from the daemon's ranges. The calls that would edit the
// daemon's tables are not offered.
#include "xgc/internal.h"

using namespace korvi::xgc;

namespace korvi::xgc {

xgcErr build_sid_lines(const xgcDomainSid *sids, size_t count, char **out, size_t *len) noexcept
{
	constexpr size_t per_sid = XGC_SID_STRING_BUFLEN + 1;
	if (count > 0 && sids == nullptr)
		return XGC_ERR_INVALID_PARAM;
	if (count >= (block_limit - 1) / per_sid)
		return XGC_ERR_NO_MEMORY;
	size_t size = count * per_sid + 1;
	char *buf = static_cast<char *>(heap_malloc(size));
	if (buf == nullptr)
		return XGC_ERR_NO_MEMORY;
	size_t used = 0;
	for (size_t i = 0; i < count; i++) {
		if (!sid_in_range(&sids[i])) {
			heap_free(buf);
			return XGC_ERR_INVALID_SID;
		}
		size_t room = size - used;
		KORVI_BOUND(room <= block_limit);
		int n = xgcSidToStringBuf(&sids[i], buf + used, static_cast<int>(room));
		if (n < 0 || static_cast<size_t>(n) >= room) {
			heap_free(buf);
			return XGC_ERR_UNKNOWN_FAILURE;
		}
		used += static_cast<size_t>(n);
		buf[used++] = '\n';
	}
	buf[used++] = '\0';
	*out = buf;
	*len = used;
	return XGC_ERR_SUCCESS;
}

xgcErr exchange_sid_lines(xgcContext *ctx, int cmd, const xgcDomainSid *sids, size_t count,
                          exchange_records *r) noexcept
{
	char *lines = nullptr;
	size_t len = 0;
	xgcErr st = build_sid_lines(sids, count, &lines, &len);
	if (st != XGC_ERR_SUCCESS)
		return st;
	r->req.extra_data.data = lines;
	KORVI_BOUND(len <= block_limit);
	r->req.extra_len = static_cast<uint32_t>(len);
	st = xgcRequestResponse(ctx, cmd, &r->req, &r->resp);
	heap_free(lines);
	r->req.extra_data.data = nullptr;
	return st;
}

} // namespace korvi::xgc

namespace {

xgcErr sid_to_id(xgcContext *ctx, int cmd, const xgcDomainSid *sid, uint32_t *out) noexcept
{
	if (sid == nullptr || out == nullptr)
		return XGC_ERR_INVALID_PARAM;
	if (!sid_in_range(sid))
		return XGC_ERR_INVALID_SID;
	exchange_records r;
	xgcSidToStringBuf(sid, r.req.data.sid, sizeof(r.req.data.sid));
	xgcErr st = xgcRequestResponse(ctx, cmd, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	*out = r.resp.data.id;
	return XGC_ERR_SUCCESS;
}

xgcErr id_to_sid(xgcContext *ctx, int cmd, uint32_t id, xgcDomainSid *sid) noexcept
{
	if (sid == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	r.req.data.id = id;
	xgcErr st = xgcRequestResponse(ctx, cmd, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	const char *text = get_str(r.resp.data.raw, 0, 256);
	if (text == nullptr)
		return XGC_ERR_INVALID_RESPONSE;
	return xgcStringToSid(text, sid);
}

xgcErr allocate_id(xgcContext *ctx, int cmd, uint32_t *out) noexcept
{
	if (out == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	xgcErr st = xgcRequestResponsePriv(ctx, cmd, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	*out = r.resp.data.id;
	return XGC_ERR_SUCCESS;
}

} // namespace

xgcErr xgcCtxSidToUid(xgcContext *ctx, const xgcDomainSid *sid, uid_t *puid) noexcept
{
	uint32_t id;
	xgcErr st = sid_to_id(ctx, NSSGATE_CMD_SID_TO_UID, sid, puid != nullptr ? &id : nullptr);
	if (st == XGC_ERR_SUCCESS)
		*puid = id;
	return st;
}
xgcErr xgcSidToUid(const xgcDomainSid *sid, uid_t *puid) noexcept
{
	return xgcCtxSidToUid(nullptr, sid, puid);
}

xgcErr xgcCtxSidToGid(xgcContext *ctx, const xgcDomainSid *sid, gid_t *pgid) noexcept
{
	uint32_t id;
	xgcErr st = sid_to_id(ctx, NSSGATE_CMD_SID_TO_GID, sid, pgid != nullptr ? &id : nullptr);
	if (st == XGC_ERR_SUCCESS)
		*pgid = id;
	return st;
}
xgcErr xgcSidToGid(const xgcDomainSid *sid, gid_t *pgid) noexcept
{
	return xgcCtxSidToGid(nullptr, sid, pgid);
}

xgcErr xgcCtxUidToSid(xgcContext *ctx, uid_t uid, xgcDomainSid *sid) noexcept
{
	return id_to_sid(ctx, NSSGATE_CMD_UID_TO_SID, uid, sid);
}
xgcErr xgcUidToSid(uid_t uid, xgcDomainSid *sid) noexcept
{
	return xgcCtxUidToSid(nullptr, uid, sid);
}

xgcErr xgcCtxGidToSid(xgcContext *ctx, gid_t gid, xgcDomainSid *sid) noexcept
{
	return id_to_sid(ctx, NSSGATE_CMD_GID_TO_SID, gid, sid);
}
xgcErr xgcGidToSid(gid_t gid, xgcDomainSid *sid) noexcept
{
	return xgcCtxGidToSid(nullptr, gid, sid);
}

xgcErr xgcCtxAllocateUid(xgcContext *ctx, uid_t *puid) noexcept
{
	uint32_t id;
	xgcErr st = allocate_id(ctx, NSSGATE_CMD_ALLOCATE_UID, puid != nullptr ? &id : nullptr);
	if (st == XGC_ERR_SUCCESS)
		*puid = id;
	return st;
}
xgcErr xgcAllocateUid(uid_t *puid) noexcept
{
	return xgcCtxAllocateUid(nullptr, puid);
}

xgcErr xgcCtxAllocateGid(xgcContext *ctx, gid_t *pgid) noexcept
{
	uint32_t id;
	xgcErr st = allocate_id(ctx, NSSGATE_CMD_ALLOCATE_GID, pgid != nullptr ? &id : nullptr);
	if (st == XGC_ERR_SUCCESS)
		*pgid = id;
	return st;
}
xgcErr xgcAllocateGid(gid_t *pgid) noexcept
{
	return xgcCtxAllocateGid(nullptr, pgid);
}

xgcErr xgcCtxSidsToUnixIds(xgcContext *ctx, const xgcDomainSid *sids, uint32_t num_sids, xgcUnixId *ids) noexcept
{
	if (num_sids > 0 && (sids == nullptr || ids == nullptr))
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	xgcErr st = exchange_sid_lines(ctx, NSSGATE_CMD_SIDS_TO_XIDS, sids, num_sids, &r);
	if (st != XGC_ERR_SUCCESS)
		return st;

	size_t n = extra_len(&r.resp);
	if (n < 1 || extra_text(&r.resp)[n - 1] != '\0')
		return XGC_ERR_INVALID_RESPONSE;
	cursor c(extra_text(&r.resp), n - 1);
	for (uint32_t i = 0; i < num_sids; i++) {
		char letter = c.peek();
		xgcIdType type = letter == 'U'   ? XGC_ID_TYPE_UID
		                 : letter == 'G' ? XGC_ID_TYPE_GID
		                 : letter == 'B' ? XGC_ID_TYPE_BOTH
		                                 : XGC_ID_TYPE_NOT_SPECIFIED;
		if (type == XGC_ID_TYPE_NOT_SPECIFIED) {
			if (c.take('\n') == nullptr)
				return XGC_ERR_INVALID_RESPONSE;
			ids[i].type = type;
			continue;
		}
		c.expect(letter);
		uint32_t id;
		if (!c.number(&id) || !c.expect('\n'))
			return XGC_ERR_INVALID_RESPONSE;
		ids[i].type = type;
		ids[i].id.uid = id;
	}
	return XGC_ERR_SUCCESS;
}
xgcErr xgcSidsToUnixIds(const xgcDomainSid *sids, uint32_t num_sids, xgcUnixId *ids) noexcept
{
	return xgcCtxSidsToUnixIds(nullptr, sids, num_sids, ids);
}

// The daemon's mapping tables are its own business: these are not offered.
xgcErr xgcCtxQuerySidToUid(xgcContext *, const xgcDomainSid *, uid_t *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcQuerySidToUid(const xgcDomainSid *, uid_t *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcCtxQuerySidToGid(xgcContext *, const xgcDomainSid *, gid_t *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcQuerySidToGid(const xgcDomainSid *, gid_t *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcCtxQueryUidToSid(xgcContext *, uid_t, xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcQueryUidToSid(uid_t, xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcCtxQueryGidToSid(xgcContext *, gid_t, xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcQueryGidToSid(gid_t, xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcCtxSetUidMapping(xgcContext *, uid_t, const xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcSetUidMapping(uid_t, const xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcCtxSetGidMapping(xgcContext *, gid_t, const xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcSetGidMapping(gid_t, const xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcCtxRemoveUidMapping(xgcContext *, uid_t, const xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcRemoveUidMapping(uid_t, const xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcCtxRemoveGidMapping(xgcContext *, gid_t, const xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcRemoveGidMapping(gid_t, const xgcDomainSid *) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcCtxSetUidHwm(xgcContext *, uid_t) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcSetUidHwm(uid_t) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcCtxSetGidHwm(xgcContext *, gid_t) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
xgcErr xgcSetGidHwm(gid_t) noexcept
{
	return XGC_ERR_NOT_IMPLEMENTED;
}
