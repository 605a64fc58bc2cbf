// SMB1 packet, path and open-mode helpers. Offsets are from the start of
// the buffer, which begins with the 4-byte session header.
#include <korvi/platform_smb1.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/platform_string.h>
#include <korvi/util_general.h>
#include <korvi/util_string.h>

#include <cstdint>
#include <cstring>

#include "util/blob/byteorder.h"
#include "os/alias.h"
#include "os/narrow.h"

namespace {

constexpr int kCom = 8, kRcls = 9, kReh = 10, kErr = 11, kFlg = 13, kFlg2 = 14;
constexpr int kTid = 28, kPid = 30, kUid = 32, kMid = 34, kWct = 36, kVwv = 37;

constexpr uint32_t FILE_GENERIC_READ = 0x120089;
constexpr uint32_t FILE_GENERIC_WRITE = 0x120116;
constexpr uint32_t FILE_SHARE_READ = 1, FILE_SHARE_WRITE = 2, FILE_SHARE_DELETE = 4;
constexpr uint32_t FILE_OPEN = 1, FILE_CREATE = 2, FILE_OPEN_IF = 3, FILE_OVERWRITE = 4, FILE_OVERWRITE_IF = 5;
constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x40;

unsigned sval(const char *buf, int pos)
{
	return (unsigned)(uint8_t)buf[pos] | ((unsigned)(uint8_t)buf[pos + 1] << 8);
}

void ssval(char *buf, int pos, unsigned v)
{
	buf[pos] = (char)(v & 0xff);
	buf[pos + 1] = (char)((v >> 8) & 0xff);
}

unsigned smb_len(const char *buf)
{
	return (((unsigned)(uint8_t)buf[1] & 1) << 16) | ((unsigned)(uint8_t)buf[2] << 8) | (uint8_t)buf[3];
}

void smb_setlen(char *buf, unsigned len)
{
	buf[0] = 0;
	buf[1] = (char)((len >> 16) & 1);
	buf[2] = (char)((len >> 8) & 0xff);
	buf[3] = (char)(len & 0xff);
}

// Removes sep + ".." + sep sequences with the component before each, and
// the leading, trailing and single-dot forms, for one separator kind.
char *clean_with(HPOOL_CTX *ctx, const char *s, char sep)
{
	const char dbl[] = {sep, sep, '\0'};
	const char one[] = {sep, '\0'};
	const char lead[] = {'.', sep, '\0'};
	const char up[] = {sep, '.', '.', sep, '\0'};
	const char trail[] = {sep, '.', '.', '\0'};
	const char here[] = {sep, '.', sep, '\0'};

	char *str = hpool_all_string_sub(ctx, s, dbl, one);
	if (str == nullptr) {
		return nullptr;
	}
	// A leading "./" (or ".\") goes, repeatedly.
	while (strncmp(str, lead, 2) == 0) {
		trim_string(str, lead, nullptr);
	}
	if (*str == '\0') {
		hpool_free(str);
		return hpool_strdup(ctx, lead);
	}
	char *p;
	while ((p = strstr_m(str, up)) != nullptr) {
		*p = '\0';
		char *last = strrchr_m(str, sep);
		if (last != nullptr) {
			*last = '\0';
		} else {
			*str = '\0';
		}
		char *joined = hpool_asprintf(ctx, "%s%s", str, p + 3);
		hpool_free(str);
		if (joined == nullptr) {
			return nullptr;
		}
		str = joined;
	}
	trim_string(str, nullptr, trail);
	char *ret = hpool_all_string_sub(ctx, str, here, one);
	hpool_free(str);
	return ret;
}

} // namespace

KORVI_EXPORT void show_msg(const char *buf) noexcept
{
	if (buf == nullptr || !CHECK_DEBUGLVL(5)) {
		return;
	}
	DEBUG(5, ("size=%d\nsmb_com=0x%x\nsmb_rcls=%d\nsmb_reh=%d\nsmb_err=%d\nsmb_flg=%d\nsmb_flg2=%d\n",
	          (int)smb_len(buf), (int)(uint8_t)buf[kCom], (int)(uint8_t)buf[kRcls], (int)(uint8_t)buf[kReh],
	          (int)sval(buf, kErr), (int)(uint8_t)buf[kFlg], (int)sval(buf, kFlg2)));
	DEBUGADD(5, ("smb_tid=%d\nsmb_pid=%d\nsmb_uid=%d\nsmb_mid=%d\n", (int)sval(buf, kTid), (int)sval(buf, kPid),
	             (int)sval(buf, kUid), (int)sval(buf, kMid)));
	int wct = (uint8_t)buf[kWct];
	DEBUGADD(5, ("smt_wct=%d\n", wct));
	for (int i = 0; i < wct; i++) {
		unsigned v = sval(buf, kVwv + 2 * i);
		DEBUGADD(5, ("smb_vwv[%2d]=%5d (0x%X)\n", i, (int)v, v));
	}
	int bcc = (int)sval(buf, kVwv + 2 * wct);
	DEBUGADD(5, ("smb_bcc=%d\n", bcc));
	if (CHECK_DEBUGLVL(10)) {
		if (!CHECK_DEBUGLVL(50) && bcc > 512) {
			bcc = 512;
		}
		dump_data(10, (const uint8_t *)buf + kVwv + 2 * wct + 2, bcc);
	}
}

KORVI_EXPORT size_t set_message_bcc(char *buf, int num_bytes) noexcept
{
	uint8_t wct = (uint8_t)buf[kWct];
	// The frame's length field has 17 bits: a count it cannot carry, or
	// a negative one, gives 0 and leaves the message as it was.
	if (num_bytes < 0 || num_bytes > 0x1FFFF - 35 - 2 * wct) {
		return 0;
	}
	ssval(buf, kVwv + 2 * wct, (unsigned)num_bytes);
	smb_setlen(buf, (unsigned)(35 + 2 * wct + num_bytes));
	return (size_t)(39 + 2 * wct + num_bytes);
}

KORVI_EXPORT ssize_t message_push_blob(uint8_t **outbuf, DATA_BLOB blob) noexcept
{
	size_t newlen = 0;
	if (__builtin_add_overflow((size_t)smb_len((const char *)*outbuf) + 4, blob.length, &newlen) ||
	    newlen > 0x1ffff + 4) {
		DEBUG(0, ("hpool failed\n"));
		return -1;
	}
	// The frame has 17 bits, the byte count only 16: a count cut to fit
	// would tell the peer the data ends where it does not.
	uint16_t bcc = 0;
	if (!korvi::narrow_to(sval((const char *)*outbuf, kVwv + 2 * (*outbuf)[kWct]) + blob.length, &bcc)) {
		DEBUG(0, ("message_push_blob: %zu more data bytes do not fit the byte count\n", blob.length));
		return -1;
	}
	// The bytes may be the message's own, which growing it can move: take
	// them by their place in it.
	size_t src_at = 0;
	bool inside = korvi::offset_in(*outbuf, hpool_get_size(*outbuf), blob.data, &src_at);
	auto *tmp = (uint8_t *)_hpool_realloc_array(nullptr, *outbuf, 1, newlen, "uint8_t");
	if (tmp == nullptr) {
		DEBUG(0, ("hpool failed\n"));
		return -1;
	}
	*outbuf = tmp;
	memmove(tmp + newlen - blob.length, inside ? tmp + src_at : blob.data, blob.length);
	set_message_bcc((char *)tmp, bcc);
	return (ssize_t)blob.length;
}

KORVI_EXPORT char *dos_clean_name(HPOOL_CTX *ctx, const char *s) noexcept
{
	DEBUG(3, ("dos_clean_name [%s]\n", s));
	return clean_with(ctx, s, '\\');
}

KORVI_EXPORT char *unix_clean_name(HPOOL_CTX *ctx, const char *s) noexcept
{
	DEBUG(3, ("unix_clean_name [%s]\n", s));
	return clean_with(ctx, s, '/');
}

KORVI_EXPORT char *clean_name(HPOOL_CTX *ctx, const char *s) noexcept
{
	char *str = dos_clean_name(ctx, s);
	if (str == nullptr) {
		return nullptr;
	}
	char *ret = unix_clean_name(ctx, str);
	hpool_free(str);
	return ret;
}

KORVI_EXPORT char *valid_share_pathname(HPOOL_CTX *ctx, const char *dos_pathname) noexcept
{
	char *ptr = hpool_strdup(ctx, dos_pathname);
	if (ptr == nullptr) {
		return nullptr;
	}
	string_replace(ptr, '\\', '/');
	char *cleaned = unix_clean_name(ctx, ptr);
	hpool_free(ptr);
	if (cleaned == nullptr) {
		return nullptr;
	}
	const char *p = cleaned;
	if (strlen(p) > 2 && p[1] == ':' && p[0] != '/') {
		p += 2;
	}
	if (*p != '/') {
		hpool_free(cleaned);
		return nullptr;
	}
	char *ret = hpool_strdup(ctx, p);
	hpool_free(cleaned);
	return ret;
}

KORVI_EXPORT const char *strip_hostname(const char *s) noexcept
{
	if (s == nullptr || strlen_m(s) <= 2) {
		return s;
	}
	if (s[0] == '\\') {
		s++;
	}
	if (s[0] == '\\') {
		s++;
	}
	return s;
}

KORVI_EXPORT void split_domain_user(HPOOL_CTX *mem_ctx, const char *full_name, char **domain, char **user) noexcept
{
	const char *p = strchr_m(full_name, '\\');
	if (p != nullptr) {
		size_t len = 0;
		*domain = korvi::narrow_to(p - full_name, &len) ? hpool_strndup(mem_ctx, full_name, len) : nullptr;
		*user = hpool_strdup(mem_ctx, p + 1);
	} else {
		*domain = hpool_strdup(mem_ctx, "");
		*user = hpool_strdup(mem_ctx, full_name);
	}
	if (*domain == nullptr || *user == nullptr) {
		hpool_free(*domain);
		hpool_free(*user);
		*domain = nullptr;
		*user = nullptr;
	}
}

KORVI_EXPORT bool is_executable(const char *fname) noexcept
{
	const char *p = fname != nullptr ? strrchr_m(fname, '.') : nullptr;
	if (p == nullptr) {
		return false;
	}
	return strequal(p, ".com") || strequal(p, ".dll") || strequal(p, ".exe") || strequal(p, ".sym");
}

KORVI_EXPORT bool map_open_params_to_ntcreate(const char *smb_base_fname, int deny_mode, int open_func,
                                              uint32_t *paccess_mask, uint32_t *pshare_mode,
                                              uint32_t *pcreate_disposition, uint32_t *pcreate_options,
                                              uint32_t *pprivate_flags) noexcept
{
	DEBUG(10, ("map_open_params_to_ntcreate: fname = %s, deny_mode = 0x%x, open_func = 0x%x\n",
	           smb_base_fname ? smb_base_fname : "", (unsigned)deny_mode, (unsigned)open_func));
	uint32_t access_mask, share_mode = 0, create_disposition, private_flags = 0;
	const int access = deny_mode & 0xf;
	switch (access) {
	case 0: // read
	case 3: // execute
		access_mask = FILE_GENERIC_READ;
		break;
	case 1:
		access_mask = FILE_GENERIC_WRITE;
		break;
	case 2:
	case 15: // FCB
		access_mask = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
		break;
	default:
		DEBUG(10, ("map_open_params_to_ntcreate: bad open mode = 0x%x\n", (unsigned)access));
		return false;
	}
	switch (open_func) {
	case 0x01:
		create_disposition = FILE_OPEN;
		break;
	case 0x02:
		create_disposition = FILE_OVERWRITE;
		break;
	case 0x10:
		create_disposition = FILE_CREATE;
		break;
	case 0x11:
		create_disposition = FILE_OPEN_IF;
		break;
	case 0x12:
		create_disposition = FILE_OVERWRITE_IF;
		break;
	default:
		if (access == 3) {
			create_disposition = FILE_CREATE;
			break;
		}
		DEBUG(10, ("map_open_params_to_ntcreate: bad open_func 0x%x\n", (unsigned)open_func));
		return false;
	}
	switch ((deny_mode >> 4) & 7) {
	case 0: // DOS compatibility
		private_flags |= NTCREATEX_FLAG_DENY_DOS;
		if (is_executable(smb_base_fname)) {
			share_mode = FILE_SHARE_READ | FILE_SHARE_WRITE;
		} else if (access == 0) {
			share_mode = FILE_SHARE_READ;
		} else {
			share_mode = 0;
		}
		break;
	case 1:
		share_mode = 0;
		break;
	case 2:
		share_mode = FILE_SHARE_READ;
		break;
	case 3:
		share_mode = FILE_SHARE_WRITE;
		break;
	case 4:
		share_mode = FILE_SHARE_READ | FILE_SHARE_WRITE;
		break;
	case 7:
		private_flags |= NTCREATEX_FLAG_DENY_FCB;
		share_mode = 0;
		break;
	default:
		DEBUG(10, ("map_open_params_to_ntcreate: bad deny_mode 0x%x\n", (unsigned)((deny_mode >> 4) & 7)));
		return false;
	}
	DEBUG(10, ("map_open_params_to_ntcreate: file %s, access_mask = 0x%x, share_mode = 0x%x, create_disposition = "
	           "0x%x, create_options = 0x%x private_flags = 0x%x\n",
	           smb_base_fname ? smb_base_fname : "", access_mask, share_mode, create_disposition,
	           FILE_NON_DIRECTORY_FILE, private_flags));
	if (paccess_mask != nullptr) {
		*paccess_mask = access_mask;
	}
	if (pshare_mode != nullptr) {
		*pshare_mode = share_mode;
	}
	if (pcreate_disposition != nullptr) {
		*pcreate_disposition = create_disposition;
	}
	if (pcreate_options != nullptr) {
		*pcreate_options = FILE_NON_DIRECTORY_FILE;
	}
	if (pprivate_flags != nullptr) {
		*pprivate_flags = private_flags;
	}
	return true;
}

KORVI_EXPORT int map_share_mode_to_deny_mode(uint32_t share_access, uint32_t private_options) noexcept
{
	switch (share_access & ~FILE_SHARE_DELETE) {
	case 0:
		return 1;
	case FILE_SHARE_READ:
		return 2;
	case FILE_SHARE_WRITE:
		return 3;
	case FILE_SHARE_READ | FILE_SHARE_WRITE:
		return 4;
	default:
		break;
	}
	if (private_options & NTCREATEX_FLAG_DENY_DOS) {
		return 0;
	}
	if (private_options & NTCREATEX_FLAG_DENY_FCB) {
		return 7;
	}
	return -1;
}

KORVI_EXPORT bool dir_check_ftype(uint32_t mode, uint32_t dirtype) noexcept
{
	const uint32_t hidden_system_dir = 0x02 | 0x04 | 0x10;
	if (((mode & ~dirtype) & hidden_system_dir) != 0) {
		return false;
	}
	uint32_t mask = (dirtype >> 8) & 0x37;
	if (mask != 0 && (mode & mask) != mask) {
		return false;
	}
	return true;
}

namespace {

// Whether the width bytes at ptr + off all lie inside the buffer. Every sum
// is checked: an offset near SIZE_MAX must not wrap back into it, and an
// address below the buffer is outside it too.
bool range_safe(const char *buf_base, size_t buf_len, const char *ptr, size_t off, size_t width)
{
	if (buf_base == nullptr || ptr == nullptr) {
		return false;
	}
	uintptr_t base = (uintptr_t)buf_base, end = 0;
	uintptr_t p = (uintptr_t)ptr, at = 0, last = 0;
	if (__builtin_add_overflow(base, buf_len, &end) || __builtin_add_overflow(p, off, &at) ||
	    __builtin_add_overflow(at, width - 1, &last)) {
		return false;
	}
	return at >= base && last < end;
}

} // namespace

KORVI_EXPORT bool is_offset_safe(const char *buf_base, size_t buf_len, char *ptr, size_t off) noexcept
{
	return range_safe(buf_base, buf_len, ptr, off, 1);
}

KORVI_EXPORT char *get_safe_ptr(const char *buf_base, size_t buf_len, char *ptr, size_t off) noexcept
{
	return is_offset_safe(buf_base, buf_len, ptr, off) ? ptr + off : nullptr;
}

KORVI_EXPORT char *get_safe_str_ptr(const char *buf_base, size_t buf_len, char *ptr, size_t off) noexcept
{
	if (!is_offset_safe(buf_base, buf_len, ptr, off)) {
		return nullptr;
	}
	if (skip_string(buf_base, buf_len, ptr + off) == nullptr) {
		return nullptr;
	}
	return ptr + off;
}

KORVI_EXPORT int get_safe_SVAL(const char *buf_base, size_t buf_len, char *ptr, size_t off, int failval) noexcept
{
	if (!range_safe(buf_base, buf_len, ptr, off, 2)) {
		return failval;
	}
	return (int)sval(ptr + off, 0);
}

KORVI_EXPORT int get_safe_IVAL(const char *buf_base, size_t buf_len, char *ptr, size_t off, int failval) noexcept
{
	if (!range_safe(buf_base, buf_len, ptr, off, 4)) {
		return failval;
	}
	return (int)korvi::load_le32((const uint8_t *)ptr + off);
}
