// The transport entry point of the LANMAN remote API and the reply readers
// shared by the administration calls.
#include "libsmb/clirap_internal.h"

#include <korvi/debug.h>
#include <korvi/libsmb.h>
#include <korvi/platform_charcnv.h>
#include <korvi/status.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "hpool/hpool_internal.h"
#include "hpool/sys_alloc.h"
#include "os/wrap.h"

namespace korvi::rap {

int rap_status(const char *rparam, unsigned int rprcnt)
{
	if (rparam == nullptr || rprcnt < 2)
		return -1;
	return le16(rparam);
}

const char *rap_getword(const char *p, const char *end, uint16_t *out)
{
	if (p != nullptr && end != nullptr && p < end && end - p >= 2)
		*out = le16(p);
	return p + 2;
}

const char *rap_getdword(const char *p, const char *end, uint32_t *out)
{
	if (p != nullptr && end != nullptr && p < end && end - p >= 4)
		*out = uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16;
	return p + 4;
}

size_t rap_pull_fixed_string(const char *p, char *dest, size_t width, size_t dest_size, const char *end)
{
	if (dest_size == 0)
		return width;
	dest[0] = '\0';
	if (p == nullptr || end == nullptr || p >= end)
		return width;
	size_t avail = size_t(end - p);
	size_t n = width < avail ? width : avail;
	const void *nul = memchr(p, '\0', n);
	if (nul != nullptr)
		n = size_t(static_cast<const char *>(nul) - p);
	// A field without NUL keeps room for the terminator.
	if (n >= dest_size)
		n = dest_size - 1;
	if (n == 0)
		return width;
	char tmp[1024];
	if (n >= sizeof(tmp))
		n = sizeof(tmp) - 1;
	memcpy(tmp, p, n);
	tmp[n] = '\0';
	size_t got = pull_ascii(dest, tmp, dest_size, n + 1, STR_TERMINATE);
	if (got == 0 || got == size_t(-1))
		dest[0] = '\0';
	dest[dest_size - 1] = '\0';
	return width;
}

size_t rap_pull_string(HPOOL_CTX *ctx, const char *p, char **out, const char *end)
{
	*out = nullptr;
	if (p == nullptr || end == nullptr || p >= end)
		return 0;
	size_t avail = size_t(end - p);
	const void *nul = memchr(p, '\0', avail);
	size_t len = nul != nullptr ? size_t(static_cast<const char *>(nul) - p) + 1 : avail;
	if (len == 0)
		return 0;
	pull_string_hpool(ctx, nullptr, 0, out, p, len, STR_ASCII);
	return len;
}

size_t rap_pull_string_pointer(HPOOL_CTX *ctx, const char *p, char **out, const char *start, uint16_t converter,
                               const char *end)
{
	*out = nullptr;
	uint32_t ofs = 0;
	if (p != nullptr && p >= start && p < end && end - p >= 4) {
		uint32_t v = 0;
		rap_getdword(p, end, &v);
		ofs = korvi::wrap_sub(v & 0xFFFF, uint32_t(converter));
	}
	// Unsigned arithmetic: a pointer below the converter wraps far beyond
	// the block and falls under the same test as one past its end.
	if (start == nullptr || end == nullptr || ofs >= size_t(end - start)) {
		*out = hpool_strdup(ctx, "");
		return 4;
	}
	rap_pull_string(ctx, start + ofs, out, end);
	return 4;
}

char *rap_build_header(char *p, uint16_t opcode, const char *param_desc, const char *data_desc)
{
	put16(p, opcode);
	p += 2;
	for (const char *d : {param_desc, data_desc}) {
		if (d == nullptr) {
			*p++ = '\0';
			continue;
		}
		size_t n = push_ascii(p, d, 256, STR_TERMINATE);
		if (n == 0) {
			*p++ = '\0';
			continue;
		}
		p += strnlen(p, n) + 1;
	}
	return p;
}

char *rap_put_string(char *p, const char *s, size_t limit)
{
	if (limit == 0)
		return p;
	p[0] = '\0';
	if (s != nullptr && push_ascii(p, s, limit, STR_TERMINATE) == 0)
		p[0] = '\0';
	// Past the string actually written and its NUL.
	return p + strnlen(p, limit - 1) + 1;
}

bool rap_call(struct cli_state *cli, char *param, char *p, int mprcnt, char *data, int drcnt, int mdrcnt, rap_reply &r)
{
	r.release();
	// p is within the caller's param block, a fixed array of a few dozen bytes.
	ptrdiff_t used = p - param;
	KORVI_BOUND(used >= 0 && used <= 1024);
	return cli_api(cli, param, int(used), mprcnt, data, drcnt, mdrcnt, &r.param, &r.nparam, &r.data, &r.ndata);
}

void rap_put_fixed(char *dest, const char *src, size_t width)
{
	memset(dest, 0, width);
	if (src == nullptr || width == 0)
		return;
	// The source may fill its own field without a NUL.
	char tmp[257];
	size_t n = strnlen(src, width < sizeof(tmp) ? width : sizeof(tmp) - 1);
	memcpy(tmp, src, n);
	tmp[n] = '\0';
	if (push_ascii(dest, tmp, width, STR_TERMINATE) == 0)
		memset(dest, 0, width);
	// Fixed fields carry passwords too.
	explicit_bzero(tmp, n);
}

bool rap_append_strings(char *data, size_t size, size_t *len,
                        std::initializer_list<std::pair<const char *, size_t>> strings)
{
	for (auto [s, field] : strings) {
		if (s == nullptr)
			continue;
		size_t room = size - *len;
		uint32_t at = 0;
		if (!korvi::narrow_to(*len, &at) || strlen(s) + 1 > room ||
		    push_ascii(data + *len, s, room, STR_TERMINATE) == 0)
			return false;
		put32(data + field, at);
		*len += strnlen(data + *len, room - 1) + 1;
	}
	return true;
}

int rap_change_result(bool sent, const rap_reply &r, const char *name, const rap_status_text *texts, size_t ntexts)
{
	if (!sent) {
		DEBUG(4, ("%s failed\n", name));
		return -1;
	}
	int res = r.status();
	if (res == 0)
		return 0;
	for (size_t i = 0; i < ntexts; i++) {
		if (texts[i].status == res) {
			DEBUG(1, ("%s", texts[i].text));
			return res;
		}
	}
	DEBUG(4, ("%s res=%d\n", name, res));
	return res;
}

bool rap_list_begin(struct cli_state *cli, bool sent, const rap_reply &r, bool store, const rap_list_texts &t, int *res)
{
	*res = -1;
	if (sent) {
		*res = r.status();
		if (store)
			cli->rap_error = *res;
		if (*res == WERR_MORE_DATA_RAP && t.more != nullptr)
			DEBUG(1, ("%s", t.more));
		else if (*res != 0)
			DEBUG(1, ("%s gave error %d\n", t.error, *res));
	}
	if (!sent || r.data == nullptr || r.ndata == 0) {
		DEBUG(4, ("%s no data returned\n", t.nodata));
		return false;
	}
	if (*res == 0 || *res == WERR_MORE_DATA_RAP)
		return true;
	DEBUG(4, ("%s res=%d\n", t.res, *res));
	return false;
}

} // namespace korvi::rap

bool cli_api(struct cli_state *cli, char *param, int prcnt, int mprcnt, char *data, int drcnt, int mdrcnt,
             char **rparam, unsigned int *rprcnt, char **rdata, unsigned int *rdrcnt) noexcept
{
	if (cli == nullptr || rparam == nullptr || rprcnt == nullptr || rdata == nullptr || rdrcnt == nullptr ||
	    prcnt < 0 || drcnt < 0 || mprcnt < 0 || mdrcnt < 0)
		return false;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return false;
	uint8_t *rp = nullptr, *rd = nullptr;
	uint32_t np = 0, nd = 0;
	NTSTATUS st = cli_trans(frame, cli, 0x25, "\\PIPE\\LANMAN", 0, 0, 0, nullptr, 0, 0,
	                        reinterpret_cast<uint8_t *>(param), uint32_t(prcnt), uint32_t(mprcnt),
	                        reinterpret_cast<uint8_t *>(data), uint32_t(drcnt), uint32_t(mdrcnt), nullptr, nullptr,
	                        0, nullptr, &rp, 0, &np, &rd, 0, &nd);
	if (!NT_STATUS_IS_OK(st)) {
		hpool_free(frame);
		return false;
	}
	char *p = nullptr, *d = nullptr;
	bool ok = np > 0 && (p = static_cast<char *>(korvi::sys_malloc(np))) != nullptr;
	if (ok) {
		memcpy(p, rp, np);
		if (nd > 0) {
			d = static_cast<char *>(korvi::sys_malloc(nd));
			ok = d != nullptr;
			if (ok)
				memcpy(d, rd, nd);
		}
	}
	hpool_free(frame);
	if (!ok) {
		free(p);
		*rparam = nullptr;
		*rdata = nullptr;
		*rprcnt = 0;
		*rdrcnt = 0;
		return false;
	}
	*rparam = p;
	*rprcnt = np;
	*rdata = d;
	*rdrcnt = d != nullptr ? nd : 0;
	return true;
}
