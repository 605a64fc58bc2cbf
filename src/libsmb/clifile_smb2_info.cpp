// SMB2 twins of the attribute, disk-space and extended-attribute calls:
// each one QUERY_INFO or SET_INFO on a file number, or on a file opened for
// the purpose and closed again before returning.

#include "os/narrow.h"
#include "libsmb/clifile_internal.h"
#include "smb/wire_names.h"
#include "hpool/hpool_internal.h"

#include <korvi/security.h>
#include <korvi/gen/ndr_fscc.h>
#include <korvi/charset.h>
#include <korvi/platform_time.h>
#include <korvi/smb2cli.h>

#include <cstring>

using namespace korvi::libsmb;

namespace {

// Runs op on a file opened by path and closes it whatever op gave; the
// close's own status is not reported.
template <typename Op>
NTSTATUS with_path_open(cli_state *cli, const char *name, uint32_t access, Op op)
{
	uint16_t fnum = 0;
	NTSTATUS status = smb2_open_by_path(cli, name, access, &fnum);
	if (!NT_STATUS_IS_OK(status))
		return status;
	status = op(fnum);
	cli_smb2_close_fnum(cli, fnum);
	return status;
}

// FileBasicInformation as sent (40 bytes): creation, last access, last
// write, change time (NTTIME each), then 16 bits of attributes and 6 zero
// bytes. All ones in a time leaves it unchanged; 0 also does.
constexpr size_t BASIC_INFO_SIZE = 40;

} // namespace

/* FileAllInformation as read (at least 96 bytes): 0 creation, 8 last
 * access, 16 last write, 24 change time; 32 attributes (32 bits); 48 end of
 * file; 64 index number. */
NTSTATUS cli_smb2_qfileinfo_basic(struct cli_state *cli, uint16_t fnum, uint16_t *mode, off_t *size,
                                  struct timespec *create_time, struct timespec *access_time,
                                  struct timespec *write_time, struct timespec *change_time, uint64_t *ino) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB out = data_blob_null;
	NTSTATUS status = smb2_query_info_fnum(cli, fnum, korvi::smb::SMB2_INFO_FILE, korvi::smb::FILE_ALL_INFORMATION,
	                                       0, frame, &out);
	if (NT_STATUS_IS_OK(status) && out.length <= 95)
		status = NT_STATUS_INVALID_NETWORK_RESPONSE;
	if (NT_STATUS_IS_OK(status)) {
		const char *p = reinterpret_cast<const char *>(out.data);
		if (create_time != nullptr)
			*create_time = interpret_long_date(p + 0);
		if (access_time != nullptr)
			*access_time = interpret_long_date(p + 8);
		if (write_time != nullptr)
			*write_time = interpret_long_date(p + 16);
		if (change_time != nullptr)
			*change_time = interpret_long_date(p + 24);
		if (mode != nullptr)
			*mode = le32(out.data + 32) & 0xffff;
		if (size != nullptr)
			*size = off_t(le64(out.data + 48));
		if (ino != nullptr)
			*ino = le64(out.data + 64);
	}
	hpool_free(frame);
	return status;
}

NTSTATUS cli_smb2_getattrE(struct cli_state *cli, uint16_t fnum, uint16_t *attr, off_t *size, time_t *change_time,
                           time_t *access_time, time_t *write_time) noexcept
{
	struct timespec access_ts = {}, write_ts = {}, change_ts = {};
	NTSTATUS status =
	        cli_smb2_qfileinfo_basic(cli, fnum, attr, size, nullptr, &access_ts, &write_ts, &change_ts, nullptr);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if (change_time != nullptr)
		*change_time = change_ts.tv_sec;
	if (access_time != nullptr)
		*access_time = access_ts.tv_sec;
	if (write_time != nullptr)
		*write_time = write_ts.tv_sec;
	return NT_STATUS_OK;
}

NTSTATUS cli_smb2_getatr(struct cli_state *cli, const char *name, uint16_t *attr, off_t *size,
                         time_t *write_time) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	return with_path_open(cli, name, 0x80, [&](uint16_t fnum) {
		return cli_smb2_getattrE(cli, fnum, attr, size, nullptr, nullptr, write_time);
	});
}

NTSTATUS cli_smb2_setatr(struct cli_state *cli, const char *name, uint16_t attr, time_t mtime) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	uint8_t buf[BASIC_INFO_SIZE] = {};
	// 0 means "no attributes" to the caller but "unchanged" on the wire, and
	// FILE_ATTRIBUTE_NORMAL the other way round.
	if (attr == 0)
		attr = 0x80;
	else if (attr == 0x80)
		attr = 0;
	put_le16(buf + 32, attr);
	if (mtime != 0)
		put_long_date(reinterpret_cast<char *>(buf + 16), mtime);
	memset(buf + 0, 0xFF, 16);
	memset(buf + 24, 0xFF, 8);
	DATA_BLOB blob = data_blob_const(buf, sizeof(buf));
	return cli_smb2_setpathinfo(cli, name, 1, 4, &blob);
}

NTSTATUS cli_smb2_setattrE(struct cli_state *cli, uint16_t fnum, time_t change_time, time_t access_time,
                           time_t write_time) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	uint8_t buf[BASIC_INFO_SIZE] = {};
	memset(buf, 0xFF, 8);
	char *p = reinterpret_cast<char *>(buf);
	if (change_time != 0)
		put_long_date(p + 24, change_time);
	if (access_time != 0)
		put_long_date(p + 8, access_time);
	if (write_time != 0)
		put_long_date(p + 16, write_time);
	DATA_BLOB blob = data_blob_const(buf, sizeof(buf));
	return smb2_set_info_fnum(cli, fnum, korvi::smb::SMB2_INFO_FILE, korvi::smb::FILE_BASIC_INFORMATION, &blob, 0);
}

/* FileFsSizeInformation as read (exactly 24 bytes): 0 total allocation
 * units, 8 available units (64 bits each), 16 sectors per unit, 20 bytes
 * per sector (32 bits each). */
NTSTATUS cli_smb2_dskattr(struct cli_state *cli, const char *path, uint64_t *bsize, uint64_t *total,
                          uint64_t *avail) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	uint16_t fnum = 0;
	NTSTATUS status = cli_smb2_create_fnum(cli, path, 0, korvi::smb::FILE_READ_ATTRIBUTES,
	                                       FSCC_FILE_ATTRIBUTE_DIRECTORY, korvi::smb::FILE_SHARE_ALL,
	                                       korvi::smb::FILE_OPEN, korvi::smb::FILE_DIRECTORY_FILE, &fnum, nullptr);
	if (!NT_STATUS_IS_OK(status))
		return status;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		cli_smb2_close_fnum(cli, fnum);
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB out = data_blob_null;
	status = smb2_query_info_fnum(cli, fnum, korvi::smb::SMB2_INFO_FILESYSTEM, korvi::smb::FILE_FS_SIZE_INFORMATION,
	                              0, frame, &out);
	if (NT_STATUS_IS_OK(status) && out.length != 24)
		status = NT_STATUS_INVALID_NETWORK_RESPONSE;
	if (NT_STATUS_IS_OK(status)) {
		if (bsize != nullptr)
			*bsize = uint64_t(le32(out.data + 16)) * le32(out.data + 20);
		if (total != nullptr)
			*total = le64(out.data + 0);
		if (avail != nullptr)
			*avail = le64(out.data + 8);
	}
	hpool_free(frame);
	cli_smb2_close_fnum(cli, fnum);
	return status;
}

/* FileFullEaInformation as sent (one entry): 0 next-entry offset 0; 4
 * flags 0; 5 name length without terminator; 6 value length (16 bits); 8
 * the name in the "dos" charset with its terminator, then the value; padded
 * with zeros to a multiple of 4. */
NTSTATUS cli_smb2_set_ea_fnum(struct cli_state *cli, uint16_t fnum, const char *ea_name, const char *ea_val,
                              size_t ea_len) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	smb2_hnd *ph = nullptr;
	NTSTATUS status = map_fnum_to_smb2_handle(cli, fnum, &ph);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if (ea_len > 0xFFFF || ea_name == nullptr || (ea_len != 0 && ea_val == nullptr))
		return NT_STATUS_INVALID_PARAMETER;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	char *dos_name = nullptr;
	size_t name_len = 0;
	if (!push_ascii_hpool(frame, &dos_name, ea_name, &name_len) || name_len < 2 || name_len > 255) {
		hpool_free(frame);
		return NT_STATUS_INVALID_PARAMETER;
	}
	size_t size = (8 + name_len + ea_len + 3) & ~size_t(3);
	auto *buf = static_cast<uint8_t *>(hpool_zero_size(frame, size));
	if (buf == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	buf[5] = uint8_t(name_len - 1);
	put_le16(buf + 6, uint16_t(ea_len));
	memcpy(buf + 8, dos_name, name_len);
	if (ea_len != 0)
		memcpy(buf + 8 + name_len, ea_val, ea_len);
	DATA_BLOB blob = data_blob_const(buf, size);
	status = smb2_set_info_fnum(cli, fnum, korvi::smb::SMB2_INFO_FILE, korvi::smb::FILE_FULL_EA_INFORMATION, &blob,
	                            0);
	hpool_free(frame);
	return status;
}

NTSTATUS cli_smb2_set_ea_path(struct cli_state *cli, const char *name, const char *ea_name, const char *ea_val,
                              size_t ea_len) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	return with_path_open(cli, name, 0x10,
	                      [&](uint16_t fnum) { return cli_smb2_set_ea_fnum(cli, fnum, ea_name, ea_val, ea_len); });
}

NTSTATUS cli_smb2_get_ea_list_path(struct cli_state *cli, const char *name, HPOOL_CTX *ctx, size_t *pnum_eas,
                                   struct ea_struct **pea_list) noexcept
{
	*pnum_eas = 0;
	*pea_list = nullptr;
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	return with_path_open(cli, name, 0x08, [&](uint16_t fnum) {
		HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
		if (frame == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		DATA_BLOB out = data_blob_null;
		NTSTATUS status = smb2_query_info_fnum(cli, fnum, korvi::smb::SMB2_INFO_FILE,
		                                       korvi::smb::FILE_FULL_EA_INFORMATION, 0, frame, &out);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(frame);
			return status;
		}
		// The decoded list lives on ctx: the records' names and values
		// point into it.
		struct ea_list *list = read_nttrans_ea_list(ctx, reinterpret_cast<const char *>(out.data), out.length);
		hpool_free(frame);
		if (list == nullptr)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		size_t count = 0;
		for (struct ea_list *e = list; e != nullptr; e = e->next)
			count++;
		if (count == 0)
			return NT_STATUS_OK;
		KORVI_BOUND(count < SIZE_MAX / sizeof(struct ea_struct)); // nodes of a list in memory
		auto *eas = hpool_zero_array(ctx, struct ea_struct, count);
		if (eas == nullptr) {
			while (list != nullptr) {
				struct ea_list *next = list->next;
				hpool_free(list);
				list = next;
			}
			return NT_STATUS_NO_MEMORY;
		}
		size_t i = 0;
		for (struct ea_list *e = list; e != nullptr; e = e->next)
			eas[i++] = e->ea;
		*pnum_eas = count;
		*pea_list = eas;
		return NT_STATUS_OK;
	});
}
