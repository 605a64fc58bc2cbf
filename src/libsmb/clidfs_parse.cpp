// The pure parts of DFS: the referral reply parser and the path helpers.

#include "libsmb/clilist_internal.h"

#include <korvi/charset.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_errno.h>
#include <korvi/status.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvi::clilist {
namespace {

NTSTATUS os_error_or(NTSTATUS fallback)
{
	return errno != 0 ? map_nt_error_from_unix(errno) : fallback;
}

} // namespace

char *dfs_query_path_trim(HPOOL_CTX *ctx, const char *path)
{
	while (*path == '\\' || *path == '/')
		path++;
	char *copy = hpool_strdup(ctx, path);
	if (copy == nullptr)
		return nullptr;
	char *wild = strpbrk(copy, "*?");
	if (wild != nullptr) {
		*wild = '\0';
		char *sep = nullptr;
		for (char *p = copy; *p != '\0'; p++)
			if (*p == '\\' || *p == '/')
				sep = p;
		if (sep != nullptr)
			*sep = '\0';
		else
			copy[0] = '\0';
	}
	size_t len = strlen(copy);
	if (len > 0 && (copy[len - 1] == '\\' || copy[len - 1] == '/'))
		copy[len - 1] = '\0';
	return copy;
}

bool dfs_target_split(HPOOL_CTX *ctx, const char *target, char **server, char **share, char **extra)
{
	*server = *share = *extra = nullptr;
	if (target[0] != '\\')
		return false;
	const char *srv = target + 1;
	size_t srv_len = strcspn(srv, "\\");
	if (srv[srv_len] == '\0')
		return false;
	const char *shr = srv + srv_len + 1;
	size_t shr_len = strcspn(shr, "\\");
	bool has_extra = shr[shr_len] != '\0';
	char *s = hpool_strndup(ctx, srv, srv_len);
	char *h = has_extra ? hpool_strndup(ctx, shr, shr_len) : hpool_strdup(ctx, shr);
	char *e = hpool_strdup(ctx, has_extra ? shr + shr_len + 1 : "");
	if (s == nullptr || h == nullptr || e == nullptr) {
		hpool_free(s);
		hpool_free(h);
		hpool_free(e);
		return false;
	}
	*server = s;
	*share = h;
	*extra = e;
	return true;
}

// Reply as read: 0 path consumed (bytes of the UTF-16 request path), 2
// number of referrals, entries from 8. Entry: 0 version, 2 size, 8 and 10
// the two TTL halves, 16 offset (from the entry) of the target path.
//
// A reply's memory stays proportional to its length: every entry holds the
// 18 bytes read from it and lies inside the reply (so a count the reply
// cannot hold is refused before anything is allocated, and a size of 0
// cannot keep the walk on one entry), and the target paths together may
// read at most twice the reply's bytes, so entries may share a path but
// not copy one long path over and over.
constexpr size_t dfs_entry_min = 18;
NTSTATUS parse_dfs_referral_reply(HPOOL_CTX *ctx, const uint8_t *rdata, size_t rdata_len, bool unicode,
                                  const uint8_t *path_req, size_t path_req_len, bool path_ucs2,
                                  client_dfs_referral **prefs, size_t *pnum_refs, size_t *pconsumed)
{
	*prefs = nullptr;
	*pnum_refs = 0;
	if (rdata_len < 4)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	size_t path_consumed = le16(rdata);
	size_t num_referrals = le16(rdata + 2);

	// The server's count may not reach past the path we sent (without its
	// terminator).
	size_t term = path_ucs2 ? 2 : 1;
	size_t path_len = path_req_len >= term ? path_req_len - term : 0;
	path_consumed = std::min(path_consumed, path_len);
	char *consumed_path = nullptr;
	size_t consumed_size = 0;
	errno = 0;
	if (!convert_string_hpool(ctx, path_ucs2 ? CHARSET_UTF16LE : CHARSET_DOS, CHARSET_UNIX, path_req, path_consumed,
	                          &consumed_path, &consumed_size))
		return os_error_or(NT_STATUS_INVALID_NETWORK_RESPONSE);
	*pconsumed = strlen(consumed_path);
	hpool_free(consumed_path);

	if (num_referrals == 0)
		return NT_STATUS_OK;
	if (rdata_len < 8 || num_referrals > (rdata_len - 8) / dfs_entry_min)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	client_dfs_referral *refs = hpool_zero_array(ctx, struct client_dfs_referral, num_referrals);
	if (refs == nullptr)
		return NT_STATUS_NO_MEMORY;
	size_t done = 0;
	size_t pos = 8;
	size_t path_bytes_left = 2 * rdata_len;
	for (; done < num_referrals && pos < rdata_len; done++) {
		const uint8_t *p = rdata + pos;
		size_t left = rdata_len - pos;
		if (left < dfs_entry_min) {
			hpool_free(refs);
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		}
		uint16_t version = le16(p);
		uint16_t node_size = le16(p + 2);
		if (node_size < dfs_entry_min || node_size > left) {
			hpool_free(refs);
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		}
		if (version == 3) {
			refs[done].ttl_low = le16(p + 8);
			refs[done].ttl_high = le16(p + 10);
			uint16_t path_offset = le16(p + 16);
			if (path_offset >= left) {
				hpool_free(refs);
				return NT_STATUS_INVALID_NETWORK_RESPONSE;
			}
			errno = 0;
			char *target = nullptr;
			size_t read = pull_string_hpool(refs, nullptr, 0, &target, p + path_offset, left - path_offset,
			                                STR_TERMINATE | STR_NOALIGN | (unicode ? STR_UNICODE : STR_ASCII));
			if (target == nullptr) {
				hpool_free(refs);
				return os_error_or(NT_STATUS_NO_MEMORY);
			}
			if (read > path_bytes_left) {
				hpool_free(refs);
				return NT_STATUS_INVALID_NETWORK_RESPONSE;
			}
			path_bytes_left -= read;
			refs[done].target_path = target;
		}
		pos += node_size;
	}
	if (done < num_referrals) {
		hpool_free(refs);
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	*prefs = refs;
	*pnum_refs = num_referrals;
	return NT_STATUS_OK;
}

} // namespace korvi::clilist
