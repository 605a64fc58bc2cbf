// The SMB2 twins of the listing, path information, stream, file-system
// attribute and security-descriptor calls: one QUERY_DIRECTORY, QUERY_INFO
// or SET_INFO on a file opened for the purpose or named by its fnum.

#include "libsmb/clilist_internal.h"
#include "smb/wire_names.h"

#include <korvi/gen/ndr_fscc.h>
#include <korvi/charset.h>
#include <korvi/cli_file.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_smb1.h>
#include <korvi/platform_time.h>
#include <korvi/platform_wildcard.h>
#include <korvi/security.h>
#include <korvi/smb2cli.h>
#include <korvi/status.h>
#include <korvi/util_time.h>

#include <algorithm>
#include <cstring>

#include "libsmb/clifile_internal.h"
#include "hpool/hpool_internal.h"

namespace korvi::clilist {
namespace {


// Every twin refuses on an older dialect or a busy connection before doing
// anything, and records what it returns in raw_status.
bool smb2_refuse(cli_state *cli, NTSTATUS *status)
{
	if (smbXcli_conn_has_async_calls(cli->conn) || !is_smb2(cli)) {
		*status = NT_STATUS_INVALID_PARAMETER;
		return true;
	}
	return false;
}

NTSTATUS finish(cli_state *cli, NTSTATUS status)
{
	cli->raw_status = status;
	return status;
}

// An fnum's SMB2 ids for one query.
struct handle_ids {
	uint64_t persistent;
	uint64_t volatile_;
};

NTSTATUS ids_of(cli_state *cli, uint16_t fnum, handle_ids *ids)
{
	struct smb2_hnd *ph = nullptr;
	NTSTATUS status = map_fnum_to_smb2_handle(cli, fnum, &ph);
	if (NT_STATUS_IS_OK(status)) {
		ids->persistent = ph->fid_persistent;
		ids->volatile_ = ph->fid_volatile;
	}
	return status;
}

// Opens name, queries one file information class and hands the reply to
// use(out) (valid during the call); closes again whatever happened.
template <typename Use>
NTSTATUS query_path_class(cli_state *cli, const char *name, uint8_t info_class, Use use)
{
	NTSTATUS status = NT_STATUS_OK;
	if (smb2_refuse(cli, &status))
		return finish(cli, status);
	uint16_t fnum = 0xFFFF;
	status = korvi::libsmb::smb2_open_by_path(cli, name, korvi::smb::FILE_READ_ATTRIBUTES, &fnum);
	if (!NT_STATUS_IS_OK(status))
		return finish(cli, status);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		cli_smb2_close_fnum(cli, fnum);
		return finish(cli, NT_STATUS_NO_MEMORY);
	}
	DATA_BLOB out = data_blob_null;
	status = korvi::libsmb::smb2_query_info_fnum(cli, fnum, korvi::smb::SMB2_INFO_FILE, info_class, 0, frame, &out);
	if (NT_STATUS_IS_OK(status))
		status = use(frame, out);
	cli_smb2_close_fnum(cli, fnum);
	hpool_free(frame);
	return finish(cli, status);
}

// Splits at the last backslash: the text before it (possibly empty, the
// share root) and after it; without a backslash the parent is "\".
bool windows_parent_dirname(HPOOL_CTX *mem_ctx, const char *path, char **parent, char **name)
{
	const char *p = strrchr(path, '\\');
	if (p == nullptr) {
		*parent = hpool_strdup(mem_ctx, "\\");
		*name = hpool_strdup(mem_ctx, path);
	} else {
		ptrdiff_t at = p - path;
		KORVI_BOUND(at >= 0);
		*parent = hpool_strndup(mem_ctx, path, size_t(at));
		*name = hpool_strdup(mem_ctx, p + 1);
	}
	return *parent != nullptr && *name != nullptr;
}

} // namespace

// FileIdBothDirectoryInformation as read: 0 next-entry offset, 16 last
// access, 24 last write, 32 change (NTTIME), 40 end of file, 56 attributes
// (low byte kept), 60 name length, 68 short-name length (at most 24), 70
// short name (24-byte field), 104 name (both UTF-16LE).
NTSTATUS parse_finfo_id_both_directory_info(const uint8_t *dir_data, size_t dir_data_length, file_info *finfo,
                                            uint32_t *next_offset)
{
	if (dir_data_length < 4)
		return NT_STATUS_INFO_LENGTH_MISMATCH;
	*next_offset = le32(dir_data);
	if (*next_offset > dir_data_length)
		return NT_STATUS_INFO_LENGTH_MISMATCH;
	size_t len = *next_offset != 0 ? *next_offset : dir_data_length;
	if (len <= 104)
		return NT_STATUS_INFO_LENGTH_MISMATCH;
	const char *p = reinterpret_cast<const char *>(dir_data);
	finfo->atime_ts = interpret_long_date(p + 16);
	finfo->mtime_ts = interpret_long_date(p + 24);
	finfo->ctime_ts = interpret_long_date(p + 32);
	finfo->size = le64(dir_data + 40);
	finfo->mode = dir_data[56];
	uint32_t namelen = le32(dir_data + 60);
	if (namelen > len - 104)
		return NT_STATUS_INFO_LENGTH_MISMATCH;
	uint8_t slen = dir_data[68];
	if (slen > 24)
		return NT_STATUS_INFO_LENGTH_MISMATCH;
	pull_string_hpool(finfo, dir_data, KORVI_FLAGS2_UNICODE_STRINGS, &finfo->short_name, dir_data + 70, slen,
	                  STR_UNICODE | STR_NOALIGN);
	if (slen != 0 && finfo->short_name == nullptr)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	pull_string_hpool(finfo, dir_data, KORVI_FLAGS2_UNICODE_STRINGS, &finfo->name, dir_data + 104, namelen,
	                  STR_UNICODE | STR_NOALIGN);
	if (namelen != 0 && finfo->name == nullptr)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	return NT_STATUS_OK;
}

} // namespace korvi::clilist

using namespace korvi::clilist;

NTSTATUS cli_smb2_list(struct cli_state *cli, const char *pathname, uint16_t attribute, cli_list_fn fn,
                       void *private_data) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	if (smb2_refuse(cli, &status))
		return finish(cli, status);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return finish(cli, NT_STATUS_NO_MEMORY);
	}
	char *parent = nullptr;
	char *mask = nullptr;
	if (!windows_parent_dirname(frame, pathname, &parent, &mask)) {
		hpool_free(frame);
		return finish(cli, NT_STATUS_NO_MEMORY);
	}
	bool mask_has_wild = ms_has_wild(mask);
	uint16_t fnum = 0xFFFF;
	status = cli_smb2_create_fnum(
	        cli, parent, 0, korvi::smb::FILE_READ_ATTRIBUTES | korvi::smb::FILE_LIST_DIRECTORY,
	        FSCC_FILE_ATTRIBUTE_DIRECTORY, korvi::smb::FILE_SHARE_READ | korvi::smb::FILE_SHARE_WRITE,
	        korvi::smb::FILE_OPEN, korvi::smb::FILE_DIRECTORY_FILE, &fnum, nullptr);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(frame);
		return finish(cli, status);
	}
	handle_ids ids;
	status = ids_of(cli, fnum, &ids);
	bool processed = false;
	bool parse_failed = false;
	while (NT_STATUS_IS_OK(status)) {
		HPOOL_CTX *batch = hpool_new(frame);
		uint8_t *dir_data = nullptr;
		uint32_t dir_data_length = 0;
		status = batch == nullptr ? NT_STATUS_NO_MEMORY
		                          : smb2cli_query_directory(cli->conn, korvi::libsmb::cli_request_timeout(cli),
		                                                    cli->smb2.session, cli->smb2.tcon,
		                                                    korvi::smb::FILE_ID_BOTH_DIRECTORY_INFORMATION, 0,
		                                                    0, ids.persistent, ids.volatile_, mask, 0xFFFF,
		                                                    batch, &dir_data, &dir_data_length);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(batch);
			break;
		}
		const uint8_t *cur = dir_data;
		size_t left = dir_data_length;
		while (true) {
			file_info *finfo = hpool_zero(batch, struct file_info);
			if (finfo == nullptr) {
				status = NT_STATUS_NO_MEMORY;
				parse_failed = true;
				break;
			}
			uint32_t next = 0;
			status = parse_finfo_id_both_directory_info(cur, left, finfo, &next);
			if (!NT_STATUS_IS_OK(status)) {
				parse_failed = true;
				break;
			}
			if (dir_check_ftype(finfo->mode, attribute)) {
				processed = true;
				status = fn(cli->dfs_mountpoint, finfo, pathname, private_data);
				if (!NT_STATUS_IS_OK(status)) {
					hpool_free(finfo);
					break;
				}
			}
			hpool_free(finfo);
			// An offset that lands exactly on the end of the batch names no
			// further entry (servers that cut a batch short leave it set).
			if (next == 0 || next == left)
				break;
			cur += next;
			left -= next;
		}
		hpool_free(batch);
		if (parse_failed)
			break;
		// Without a wildcard the one batch is the whole answer.
		if (!mask_has_wild) {
			status = STATUS_NO_MORE_FILES;
			break;
		}
	}
	if (NT_STATUS_EQUAL(status, STATUS_NO_MORE_FILES))
		status = NT_STATUS_OK;
	if (NT_STATUS_IS_OK(status) && !processed)
		status = NT_STATUS_NO_SUCH_FILE;
	cli_smb2_close_fnum(cli, fnum);
	hpool_free(frame);
	return finish(cli, status);
}

NTSTATUS cli_smb2_qpathinfo_basic(struct cli_state *cli, const char *name, struct stat_ex *sbuf,
                                  uint32_t *attributes) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	if (smb2_refuse(cli, &status))
		return finish(cli, status);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return finish(cli, NT_STATUS_NO_MEMORY);
	}
	size_t len = strlen(name);
	const char *path = name;
	if (len > 0 && name[len - 1] == '\\') {
		path = hpool_strndup(frame, name, len - 1);
		if (path == nullptr) {
			hpool_free(frame);
			return finish(cli, NT_STATUS_NO_MEMORY);
		}
	}
	uint16_t fnum = 0xFFFF;
	struct cli_create_results cr = {};
	status = cli_smb2_create_fnum(cli, path, 0, korvi::smb::FILE_READ_ATTRIBUTES, FSCC_FILE_ATTRIBUTE_DIRECTORY,
	                              korvi::smb::FILE_SHARE_ALL, korvi::smb::FILE_OPEN,
	                              korvi::smb::FILE_DIRECTORY_FILE, &fnum, &cr);
	if (NT_STATUS_EQUAL(status, NT_STATUS_NOT_A_DIRECTORY))
		status = cli_smb2_create_fnum(cli, path, 0, korvi::smb::FILE_READ_ATTRIBUTES, 0,
		                              korvi::smb::FILE_SHARE_ALL, korvi::smb::FILE_OPEN, 0, &fnum, &cr);
	hpool_free(frame);
	if (!NT_STATUS_IS_OK(status))
		return finish(cli, status);
	cli_smb2_close_fnum(cli, fnum);
	memset(sbuf, 0, sizeof(*sbuf));
	sbuf->st_ex_atime = nt_time_to_unix_timespec(cr.last_access_time);
	sbuf->st_ex_mtime = nt_time_to_unix_timespec(cr.last_write_time);
	sbuf->st_ex_ctime = nt_time_to_unix_timespec(cr.change_time);
	sbuf->st_ex_size = int64_t(cr.end_of_file);
	if (attributes != nullptr)
		*attributes = cr.file_attributes;
	return finish(cli, NT_STATUS_OK);
}

NTSTATUS cli_smb2_qpathinfo_alt_name(struct cli_state *cli, const char *name, char alt_name[256]) noexcept
{
	return query_path_class(cli, name, korvi::smb::FILE_ALTERNATE_NAME_INFORMATION,
	                        [&](HPOOL_CTX *frame, const DATA_BLOB &out) {
		                        uint32_t namelen = out.length >= 4 ? le32(out.data) : 0;
		                        if (out.length < 4 || namelen > out.length - 4)
			                        return NT_STATUS_INVALID_NETWORK_RESPONSE;
		                        if (namelen == 0) {
			                        alt_name[0] = '\0';
			                        return NT_STATUS_OK;
		                        }
		                        char *converted = nullptr;
		                        size_t size = 0;
		                        if (!convert_string_hpool(frame, CHARSET_UTF16LE, CHARSET_UNIX, out.data + 4,
		                                                  namelen, &converted, &size))
			                        return NT_STATUS_INVALID_NETWORK_RESPONSE;
		                        size_t n = std::min<size_t>(strnlen(converted, size), 255);
		                        memcpy(alt_name, converted, n);
		                        alt_name[n] = '\0';
		                        return NT_STATUS_OK;
	                        });
}

NTSTATUS cli_smb2_qpathinfo2(struct cli_state *cli, const char *name, struct timespec *create_time,
                             struct timespec *access_time, struct timespec *write_time, struct timespec *change_time,
                             off_t *size, uint16_t *mode, uint64_t *ino) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	if (smb2_refuse(cli, &status))
		return finish(cli, status);
	uint16_t fnum = 0xFFFF;
	status = korvi::libsmb::smb2_open_by_path(cli, name, korvi::smb::FILE_READ_ATTRIBUTES, &fnum);
	if (!NT_STATUS_IS_OK(status))
		return finish(cli, status);
	status =
	        cli_smb2_qfileinfo_basic(cli, fnum, mode, size, create_time, access_time, write_time, change_time, ino);
	cli_smb2_close_fnum(cli, fnum);
	return finish(cli, status);
}

NTSTATUS cli_smb2_qpathinfo_streams(struct cli_state *cli, const char *name, HPOOL_CTX *mem_ctx,
                                    unsigned int *num_streams, struct stream_struct **streams) noexcept
{
	return query_path_class(cli, name, korvi::smb::FILE_STREAM_INFORMATION, [&](HPOOL_CTX *, const DATA_BLOB &out) {
		return parse_streams_blob(mem_ctx, out.data, out.length, num_streams, streams)
		               ? NT_STATUS_OK
		               : NT_STATUS_INVALID_NETWORK_RESPONSE;
	});
}

NTSTATUS cli_smb2_query_security_descriptor(struct cli_state *cli, uint16_t fnum, uint32_t sec_info, HPOOL_CTX *mem_ctx,
                                            struct security_descriptor **ppsd) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	if (smb2_refuse(cli, &status))
		return finish(cli, status);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return finish(cli, NT_STATUS_NO_MEMORY);
	}
	DATA_BLOB out = data_blob_null;
	status = korvi::libsmb::smb2_query_info_fnum(cli, fnum, korvi::smb::SMB2_INFO_SECURITY, 0, sec_info, frame,
	                                             &out);
	if (NT_STATUS_IS_OK(status)) {
		struct security_descriptor *sd = nullptr;
		status = unmarshall_sec_desc(mem_ctx, out.data, out.length, &sd);
		if (NT_STATUS_IS_OK(status)) {
			if (ppsd != nullptr)
				*ppsd = sd;
			else
				hpool_free(sd);
		}
	}
	hpool_free(frame);
	return finish(cli, status);
}

NTSTATUS cli_smb2_set_security_descriptor(struct cli_state *cli, uint16_t fnum, uint32_t sec_info,
                                          const struct security_descriptor *sd) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	if (smb2_refuse(cli, &status))
		return finish(cli, status);
	handle_ids ids;
	status = ids_of(cli, fnum, &ids);
	if (!NT_STATUS_IS_OK(status))
		return finish(cli, status);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return finish(cli, NT_STATUS_NO_MEMORY);
	}
	uint8_t *data = nullptr;
	size_t len = 0;
	status = marshall_sec_desc(frame, sd, &data, &len);
	if (NT_STATUS_IS_OK(status)) {
		DATA_BLOB in = data_blob_const(data, len);
		status = smb2cli_set_info(cli->conn, korvi::libsmb::cli_request_timeout(cli), cli->smb2.session,
		                          cli->smb2.tcon, korvi::smb::SMB2_INFO_SECURITY, 0, &in, sec_info,
		                          ids.persistent, ids.volatile_);
	}
	hpool_free(frame);
	return finish(cli, status);
}

NTSTATUS cli_smb2_get_fs_attr_info(struct cli_state *cli, uint32_t *fs_attr) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	if (smb2_refuse(cli, &status))
		return finish(cli, status);
	uint16_t fnum = 0xFFFF;
	status = cli_smb2_create_fnum(cli, "", 0, korvi::smb::FILE_READ_ATTRIBUTES, FSCC_FILE_ATTRIBUTE_DIRECTORY,
	                              korvi::smb::FILE_SHARE_ALL, korvi::smb::FILE_OPEN,
	                              korvi::smb::FILE_DIRECTORY_FILE, &fnum, nullptr);
	if (!NT_STATUS_IS_OK(status))
		return finish(cli, status);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		cli_smb2_close_fnum(cli, fnum);
		return finish(cli, NT_STATUS_NO_MEMORY);
	}
	DATA_BLOB out = data_blob_null;
	// FileFsAttributeInformation: attributes 32 bits at 0, then the
	// component length and the name length (12 bytes at the least).
	status = korvi::libsmb::smb2_query_info_fnum(cli, fnum, korvi::smb::SMB2_INFO_FILESYSTEM,
	                                             korvi::smb::FILE_FS_ATTRIBUTE_INFORMATION, 0, frame, &out);
	if (NT_STATUS_IS_OK(status)) {
		if (out.length < 12)
			status = NT_STATUS_INVALID_NETWORK_RESPONSE;
		else
			*fs_attr = le32(out.data);
	}
	cli_smb2_close_fnum(cli, fnum);
	hpool_free(frame);
	return finish(cli, status);
}
