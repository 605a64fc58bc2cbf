// SID and GUID records and their text forms. Nothing here talks to the
// daemon.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/assert.h"
#include "xgc/internal.h"

using namespace korvi::xgc;

namespace {

// Appends v in decimal (or in lower-case hexadecimal with "0x") at p.
char *put_number(char *p, uint64_t v, bool hex) noexcept
{
	char digits[24];
	int n = 0;
	const unsigned base = hex ? 16 : 10;
	do {
		digits[n++] = "0123456789abcdef"[v % base];
		v /= base;
	} while (v != 0);
	if (hex) {
		*p++ = '0';
		*p++ = 'x';
	}
	while (n > 0)
		*p++ = digits[--n];
	return p;
}

} // namespace

int xgcSidToStringBuf(const xgcDomainSid *sid, char *buf, int buflen) noexcept
{
	if (buflen < 0 || (buf == nullptr && buflen > 0))
		buflen = 0;
	// The whole text is built first (at most 185 characters), then cut to
	// the buffer as snprintf cuts it.
	char text[XGC_SID_STRING_BUFLEN + 8];
	char *p = text;
	if (sid == nullptr) {
		memcpy(text, "(NULL SID)", 10);
		p += 10;
	} else {
		uint64_t ia = 0;
		for (int i = 0; i < 6; i++)
			ia = (ia << 8) | sid->id_auth[i];
		*p++ = 'S';
		*p++ = '-';
		p = put_number(p, sid->sid_rev_num, false);
		*p++ = '-';
		p = put_number(p, ia, ia >= UINT32_MAX);
		// A record claiming more than it holds is written with what it
		// holds.
		int n = sid->num_auths < XGC_MAXSUBAUTHS ? sid->num_auths : XGC_MAXSUBAUTHS;
		for (int i = 0; i < n; i++) {
			*p++ = '-';
			p = put_number(p, sid->sub_auths[i], false);
		}
	}
	ptrdiff_t written = p - text;
	KORVI_BOUND(written >= 0 && written < XGC_SID_STRING_BUFLEN);
	int len = static_cast<int>(written);
	if (buflen > 0) {
		int copy = len < buflen - 1 ? len : buflen - 1;
		KORVI_BOUND(copy >= 0);
		memcpy(buf, text, static_cast<size_t>(copy));
		buf[copy] = '\0';
	}
	return len;
}

xgcErr xgcSidToString(const xgcDomainSid *sid, char **string) noexcept
{
	if (sid == nullptr || !sid_in_range(sid))
		return XGC_ERR_INVALID_SID;
	if (string == nullptr)
		return XGC_ERR_INVALID_PARAM;
	char buf[XGC_SID_STRING_BUFLEN];
	int len = xgcSidToStringBuf(sid, buf, sizeof(buf));
	if (len < 0 || len >= static_cast<int>(sizeof(buf)))
		return XGC_ERR_INVALID_SID;
	char *copy = static_cast<char *>(xgcAllocateMemory(static_cast<size_t>(len) + 1, 1, nullptr));
	if (copy == nullptr)
		return XGC_ERR_NO_MEMORY;
	memcpy(copy, buf, static_cast<size_t>(len) + 1);
	*string = copy;
	return XGC_ERR_SUCCESS;
}

xgcErr xgcStringToSid(const char *str, xgcDomainSid *sid) noexcept
{
	if (sid == nullptr || str == nullptr || (str[0] != 'S' && str[0] != 's') || str[1] != '-')
		return XGC_ERR_INVALID_PARAM;
	char *end = nullptr;
	errno = 0;
	unsigned long rev = strtoul(str + 2, &end, 10);
	if (end == str + 2 || rev < 1 || rev > 255 || *end != '-')
		return XGC_ERR_INVALID_SID;
	sid->sid_rev_num = static_cast<uint8_t>(rev);

	const char *p = end + 1;
	unsigned long long ia = strtoull(p, &end, 0);
	if (end == p || *end != '-' || (ia >> 48) != 0)
		return XGC_ERR_INVALID_SID;
	for (int i = 0; i < 6; i++)
		sid->id_auth[i] = static_cast<uint8_t>((ia >> (8 * (5 - i))) & 0xff);

	sid->num_auths = 0;
	p = end + 1;
	while (sid->num_auths < XGC_MAXSUBAUTHS) {
		unsigned long long v = strtoull(p, &end, 10);
		if (end == p)
			break;
		if (v > UINT32_MAX)
			return XGC_ERR_INVALID_SID;
		sid->sub_auths[sid->num_auths++] = static_cast<uint32_t>(v);
		p = end;
		if (*p != '-')
			break;
		p++;
	}
	return *p == '\0' ? XGC_ERR_SUCCESS : XGC_ERR_INVALID_SID;
}

xgcErr xgcGuidToString(const xgcGuid *guid, char **guid_string) noexcept
{
	if (guid == nullptr || guid_string == nullptr)
		return XGC_ERR_INVALID_PARAM;
	char *s = static_cast<char *>(xgcAllocateMemory(37, 1, nullptr));
	if (s == nullptr)
		return XGC_ERR_NO_MEMORY;
	snprintf(s, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid->time_low, guid->time_mid,
	         guid->time_hi_and_version, guid->clock_seq[0], guid->clock_seq[1], guid->node[0], guid->node[1],
	         guid->node[2], guid->node[3], guid->node[4], guid->node[5]);
	*guid_string = s;
	return XGC_ERR_SUCCESS;
}

xgcErr xgcStringToGuid(const char *str, xgcGuid *guid) noexcept
{
	if (guid == nullptr || str == nullptr)
		return XGC_ERR_INVALID_PARAM;
	unsigned int f[11];
	if (sscanf(str, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
	           &f[6], &f[7], &f[8], &f[9], &f[10]) != 11 &&
	    sscanf(str, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
	           &f[6], &f[7], &f[8], &f[9], &f[10]) != 11)
		return XGC_ERR_UNKNOWN_FAILURE;
	guid->time_low = f[0];
	// the conversions' widths hold each field to its digits: the masks
	// only say so
	guid->time_mid = static_cast<uint16_t>(f[1] & 0xffff);
	guid->time_hi_and_version = static_cast<uint16_t>(f[2] & 0xffff);
	guid->clock_seq[0] = static_cast<uint8_t>(f[3] & 0xff);
	guid->clock_seq[1] = static_cast<uint8_t>(f[4] & 0xff);
	for (int i = 0; i < 6; i++)
		guid->node[i] = static_cast<uint8_t>(f[5 + i] & 0xff);
	return XGC_ERR_SUCCESS;
}
