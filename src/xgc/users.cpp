// The user and group database: single lookups into the platform's passwd
// and group records, a user's group ids, and enumeration in batches kept in
// the context.
#include <cstring>

#include "xgc/internal.h"

using namespace korvi::xgc;

namespace korvi::xgc::detail {
xgcContext *resolve(xgcContext *ctx) noexcept;
uint32_t *pw_count(xgcContext *c) noexcept;
uint32_t *pw_pos(xgcContext *c) noexcept;
struct nssgated_response *pw_resp(xgcContext *c) noexcept;
uint32_t *gr_count(xgcContext *c) noexcept;
uint32_t *gr_pos(xgcContext *c) noexcept;
struct nssgated_response *gr_resp(xgcContext *c) noexcept;
} // namespace korvi::xgc::detail

namespace {

// User record on the wire (1288 bytes): name 0 (256), password 256 (256),
// uid 512, gid 516, gecos 520 (256), home 776 (256), shell 1032 (256).
// Group record (524 bytes): name 0 (256), password 256 (256), gid 512,
// member count 516, member-list offset 520 (in batches).
constexpr size_t user_record = 1288;
constexpr size_t group_record = 524;
constexpr uint32_t batch_size = 500;

void passwd_destructor(void *ptr) noexcept
{
	auto *p = static_cast<struct passwd *>(ptr);
	heap_free(p->pw_name);
	heap_free(p->pw_passwd);
	heap_free(p->pw_gecos);
	heap_free(p->pw_dir);
	heap_free(p->pw_shell);
}

void group_destructor(void *ptr) noexcept
{
	auto *g = static_cast<struct group *>(ptr);
	heap_free(g->gr_name);
	heap_free(g->gr_passwd);
	if (g->gr_mem != nullptr) {
		for (char **m = g->gr_mem; *m != nullptr; m++)
			heap_free(*m);
		heap_free(g->gr_mem);
	}
}

xgcErr copy_user(const uint8_t *rec, struct passwd **out) noexcept
{
	auto *p = static_cast<struct passwd *>(xgcAllocateMemory(1, sizeof(struct passwd), passwd_destructor));
	if (p == nullptr)
		return XGC_ERR_NO_MEMORY;
	xgcErr st = heap_copy_field(rec, 0, 256, &p->pw_name);
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_field(rec, 256, 256, &p->pw_passwd);
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_field(rec, 520, 256, &p->pw_gecos);
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_field(rec, 1032, 256, &p->pw_shell);
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_field(rec, 776, 256, &p->pw_dir);
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(p);
		return st;
	}
	p->pw_uid = get_u32(rec, 512);
	p->pw_gid = get_u32(rec, 516);
	*out = p;
	return XGC_ERR_SUCCESS;
}

// members: the member list (names separated by ","), read within len bytes
// and up to a zero byte; NULL for none.
xgcErr copy_group(const uint8_t *rec, const char *members, size_t len, struct group **out) noexcept
{
	auto *g = static_cast<struct group *>(xgcAllocateMemory(1, sizeof(struct group), group_destructor));
	if (g == nullptr)
		return XGC_ERR_NO_MEMORY;
	xgcErr st = heap_copy_field(rec, 0, 256, &g->gr_name);
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_field(rec, 256, 256, &g->gr_passwd);
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(g);
		return st;
	}
	g->gr_gid = get_u32(rec, 512);
	uint32_t wanted = get_u32(rec, 516);
	len = members != nullptr ? strnlen(members, len) : 0;
	// The array is sized by the names present, not by the count alone.
	size_t present = 0;
	if (len > 0) {
		present = 1;
		for (size_t i = 0; i < len; i++)
			present += members[i] == ',';
	}
	size_t count = wanted < present ? wanted : present;
	g->gr_mem = static_cast<char **>(heap_calloc(count + 1, sizeof(char *)));
	if (g->gr_mem == nullptr) {
		xgcFreeMemory(g);
		return XGC_ERR_NO_MEMORY;
	}
	// A name ends at a comma or at len; the next starts past it.
	size_t at = 0;
	for (size_t i = 0; i < count && at <= len; i++) {
		size_t stop = at;
		while (stop < len && members[stop] != ',')
			stop++;
		g->gr_mem[i] = heap_strndup(members + at, stop - at);
		if (g->gr_mem[i] == nullptr) {
			xgcFreeMemory(g);
			return XGC_ERR_NO_MEMORY;
		}
		at = stop + 1;
	}
	*out = g;
	return XGC_ERR_SUCCESS;
}

template <class Fill>
xgcErr get_user(xgcContext *ctx, int cmd, struct passwd **pwd, Fill fill) noexcept
{
	if (pwd == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	fill(r.req.data.raw);
	xgcErr st = xgcRequestResponse(ctx, cmd, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	return copy_user(r.resp.data.raw, pwd);
}

template <class Fill>
xgcErr get_group(xgcContext *ctx, int cmd, struct group **grp, Fill fill) noexcept
{
	if (grp == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	fill(r.req.data.raw);
	xgcErr st = xgcRequestResponse(ctx, cmd, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	return copy_group(r.resp.data.raw, extra_text(&r.resp), extra_len(&r.resp), grp);
}

void reset_state(uint32_t *count, uint32_t *pos, struct nssgated_response *resp) noexcept
{
	*count = 0;
	*pos = 0;
	nssgated_free_response(resp);
	memset(resp, 0, sizeof(*resp));
}

// Fetches the next batch into the context's buffered answer when the last
// one is used up. record: the size of one record in the batch.
xgcErr next_batch(xgcContext *ctx, int cmd, uint32_t *count, uint32_t *pos, struct nssgated_response *resp,
                  size_t record) noexcept
{
	if (*pos < *count)
		return XGC_ERR_SUCCESS;
	reset_state(count, pos, resp);
	exchange_records r;
	put_u32(r.req.data.raw, 0, batch_size);
	xgcErr st = xgcRequestResponse(ctx, cmd, &r.req, resp);
	if (st != XGC_ERR_SUCCESS) {
		*count = 0;
		return st;
	}
	uint32_t n = resp->data.id;
	if (n > extra_len(resp) / record) {
		reset_state(count, pos, resp);
		return XGC_ERR_INVALID_RESPONSE;
	}
	if (n == 0) {
		// Success without records: nothing to hand out, the end.
		reset_state(count, pos, resp);
		return XGC_ERR_DOMAIN_NOT_FOUND;
	}
	*count = n;
	return XGC_ERR_SUCCESS;
}

xgcErr set_or_end(xgcContext *ctx, int cmd, bool users) noexcept
{
	xgcContext *c = detail::resolve(ctx);
	if (users)
		reset_state(detail::pw_count(c), detail::pw_pos(c), detail::pw_resp(c));
	else
		reset_state(detail::gr_count(c), detail::gr_pos(c), detail::gr_resp(c));
	return xgcRequestResponse(ctx, cmd, nullptr, nullptr);
}

xgcErr next_group(xgcContext *ctx, int cmd, bool with_members, struct group **grp) noexcept
{
	if (grp == nullptr)
		return XGC_ERR_INVALID_PARAM;
	xgcContext *c = detail::resolve(ctx);
	uint32_t *count = detail::gr_count(c), *pos = detail::gr_pos(c);
	struct nssgated_response *resp = detail::gr_resp(c);
	xgcErr st = next_batch(ctx, cmd, count, pos, resp, group_record);
	if (st != XGC_ERR_SUCCESS)
		return st;
	const auto *extra = static_cast<const uint8_t *>(resp->extra_data.data);
	size_t len = extra_len(resp);
	const uint8_t *rec = extra + static_cast<size_t>(*pos) * group_record;
	const char *members = nullptr;
	size_t members_len = 0;
	if (with_members) {
		size_t start = static_cast<size_t>(*count) * group_record + get_u32(rec, 520);
		if (start > len)
			return XGC_ERR_INVALID_RESPONSE;
		members = reinterpret_cast<const char *>(extra) + start;
		members_len = len - start;
	}
	st = copy_group(rec, members, members_len, grp);
	if (st == XGC_ERR_SUCCESS)
		(*pos)++;
	return st;
}

} // namespace

xgcErr xgcCtxGetpwnam(xgcContext *ctx, const char *name, struct passwd **pwd) noexcept
{
	if (name == nullptr)
		return XGC_ERR_INVALID_PARAM;
	return get_user(ctx, NSSGATE_CMD_GETPWNAM, pwd, [&](uint8_t *d) { put_str(d, 0, 256, name); });
}
xgcErr xgcGetpwnam(const char *name, struct passwd **pwd) noexcept
{
	return xgcCtxGetpwnam(nullptr, name, pwd);
}

xgcErr xgcCtxGetpwuid(xgcContext *ctx, uid_t uid, struct passwd **pwd) noexcept
{
	return get_user(ctx, NSSGATE_CMD_GETPWUID, pwd, [&](uint8_t *d) { put_u32(d, 0, uid); });
}
xgcErr xgcGetpwuid(uid_t uid, struct passwd **pwd) noexcept
{
	return xgcCtxGetpwuid(nullptr, uid, pwd);
}

xgcErr xgcCtxGetpwsid(xgcContext *ctx, const xgcDomainSid *sid, struct passwd **pwd) noexcept
{
	if (sid != nullptr && !sid_in_range(sid))
		return XGC_ERR_INVALID_SID;
	return get_user(ctx, NSSGATE_CMD_GETPWSID, pwd,
	                [&](uint8_t *d) { xgcSidToStringBuf(sid, reinterpret_cast<char *>(d), 256); });
}
xgcErr xgcGetpwsid(const xgcDomainSid *sid, struct passwd **pwd) noexcept
{
	return xgcCtxGetpwsid(nullptr, sid, pwd);
}

xgcErr xgcCtxGetgrnam(xgcContext *ctx, const char *name, struct group **grp) noexcept
{
	if (name == nullptr)
		return XGC_ERR_INVALID_PARAM;
	return get_group(ctx, NSSGATE_CMD_GETGRNAM, grp, [&](uint8_t *d) { put_str(d, 0, 256, name); });
}
xgcErr xgcGetgrnam(const char *name, struct group **grp) noexcept
{
	return xgcCtxGetgrnam(nullptr, name, grp);
}

xgcErr xgcCtxGetgrgid(xgcContext *ctx, gid_t gid, struct group **grp) noexcept
{
	return get_group(ctx, NSSGATE_CMD_GETGRGID, grp, [&](uint8_t *d) { put_u32(d, 0, gid); });
}
xgcErr xgcGetgrgid(gid_t gid, struct group **grp) noexcept
{
	return xgcCtxGetgrgid(nullptr, gid, grp);
}

xgcErr xgcCtxGetGroups(xgcContext *ctx, const char *name, uint32_t *num_groups, gid_t **groups) noexcept
{
	if (name == nullptr || num_groups == nullptr || groups == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	put_str(r.req.data.raw, 0, 256, name);
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_GETGROUPS, &r.req, &r.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	uint32_t n = r.resp.data.id;
	if (n > extra_len(&r.resp) / sizeof(uint32_t))
		return XGC_ERR_INVALID_RESPONSE;
	auto *ids = static_cast<gid_t *>(xgcAllocateMemory(n, sizeof(gid_t), nullptr));
	if (ids == nullptr)
		return XGC_ERR_NO_MEMORY;
	for (size_t i = 0; i < n; i++)
		ids[i] = get_u32(r.resp.extra_data.data, i * 4);
	*num_groups = n;
	*groups = ids;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcGetGroups(const char *name, uint32_t *num_groups, gid_t **groups) noexcept
{
	return xgcCtxGetGroups(nullptr, name, num_groups, groups);
}

xgcErr xgcCtxSetpwent(xgcContext *ctx) noexcept
{
	return set_or_end(ctx, NSSGATE_CMD_SETPWENT, true);
}
xgcErr xgcSetpwent(void) noexcept
{
	return xgcCtxSetpwent(nullptr);
}
xgcErr xgcCtxEndpwent(xgcContext *ctx) noexcept
{
	return set_or_end(ctx, NSSGATE_CMD_ENDPWENT, true);
}
xgcErr xgcEndpwent(void) noexcept
{
	return xgcCtxEndpwent(nullptr);
}
xgcErr xgcCtxSetgrent(xgcContext *ctx) noexcept
{
	return set_or_end(ctx, NSSGATE_CMD_SETGRENT, false);
}
xgcErr xgcSetgrent(void) noexcept
{
	return xgcCtxSetgrent(nullptr);
}
xgcErr xgcCtxEndgrent(xgcContext *ctx) noexcept
{
	return set_or_end(ctx, NSSGATE_CMD_ENDGRENT, false);
}
xgcErr xgcEndgrent(void) noexcept
{
	return xgcCtxEndgrent(nullptr);
}

xgcErr xgcCtxGetpwent(xgcContext *ctx, struct passwd **pwd) noexcept
{
	if (pwd == nullptr)
		return XGC_ERR_INVALID_PARAM;
	xgcContext *c = detail::resolve(ctx);
	uint32_t *count = detail::pw_count(c), *pos = detail::pw_pos(c);
	struct nssgated_response *resp = detail::pw_resp(c);
	xgcErr st = next_batch(ctx, NSSGATE_CMD_GETPWENT, count, pos, resp, user_record);
	if (st != XGC_ERR_SUCCESS)
		return st;
	const auto *rec = static_cast<const uint8_t *>(resp->extra_data.data) + static_cast<size_t>(*pos) * user_record;
	st = copy_user(rec, pwd);
	if (st == XGC_ERR_SUCCESS)
		(*pos)++;
	return st;
}
xgcErr xgcGetpwent(struct passwd **pwd) noexcept
{
	return xgcCtxGetpwent(nullptr, pwd);
}

xgcErr xgcCtxGetgrent(xgcContext *ctx, struct group **grp) noexcept
{
	return next_group(ctx, NSSGATE_CMD_GETGRENT, true, grp);
}
xgcErr xgcGetgrent(struct group **grp) noexcept
{
	return xgcCtxGetgrent(nullptr, grp);
}
xgcErr xgcCtxGetgrlist(xgcContext *ctx, struct group **grp) noexcept
{
	return next_group(ctx, NSSGATE_CMD_GETGRLIST, false, grp);
}
xgcErr xgcGetgrlist(struct group **grp) noexcept
{
	return xgcCtxGetgrlist(nullptr, grp);
}
