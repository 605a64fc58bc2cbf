// Security descriptors of open files (NT_TRANSACT up to NT1, the SMB2 twins
// after) and NTFS-style quotas: user quotas through NT_TRANSACT on the
// volume's quota file, the volume quota through TRANS2 file-system
// information. Quotas are SMB1 only.

#include "libsmb/clilist_internal.h"
#include "hpool/hpool_internal.h"
#include "os/narrow.h"

#include <korvi/cli_file.h>
#include <korvi/fault.h>
#include <korvi/platform_sid.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <cstring>

using namespace korvi::clilist;

namespace {

constexpr uint16_t NT_TRANSACT_SET_SECURITY_DESC = 3;
constexpr uint16_t NT_TRANSACT_QUERY_SECURITY_DESC = 6;
constexpr uint16_t NT_TRANSACT_GET_USER_QUOTA = 7;
constexpr uint16_t NT_TRANSACT_SET_USER_QUOTA = 8;
constexpr uint16_t SMB_FS_QUOTA_INFORMATION = 0x03EE;
constexpr size_t QUOTA_RECORD_MIN = 40;

NTSTATUS nttrans(HPOOL_CTX *mem_ctx, cli_state *cli, uint16_t function, uint16_t *setup, uint8_t num_setup,
                 uint8_t *param, uint32_t num_param, uint32_t max_param, uint8_t *data, uint32_t num_data,
                 uint32_t max_data, uint32_t min_rparam, uint32_t min_rdata, uint8_t **rparam, uint32_t *num_rparam,
                 uint8_t **rdata, uint32_t *num_rdata)
{
	return cli_trans(mem_ctx, cli, 0xA0, nullptr, 0xFFFF, function, 0, setup, num_setup, 0, param, num_param,
	                 max_param, data, num_data, max_data, nullptr, nullptr, 0, nullptr, rparam, min_rparam,
	                 num_rparam, rdata, min_rdata, num_rdata);
}

void secdesc_param(uint8_t param[8], uint16_t fnum, uint32_t sec_info)
{
	put_le16(param, fnum);
	put_le16(param + 2, 0);
	put_le32(param + 4, sec_info);
}

// Wire record of a user quota: 0 next entry, 4 SID length S, 8 change time
// (sent as 0), 16 used space, 24 soft limit, 32 hard limit, 40 the SID.
bool put_quota_record(uint8_t *buf, size_t len, const SMB_NTQUOTA_STRUCT *pqt, size_t *used)
{
	size_t sid_len = ndr_size_dom_sid(&pqt->sid, 0);
	if (len < QUOTA_RECORD_MIN || len - QUOTA_RECORD_MIN < sid_len)
		return false;
	KORVI_BOUND(sid_len <= 8 + 4 * 127); // num_auths is a signed byte
	put_le32(buf, 0);
	put_le32(buf + 4, uint32_t(sid_len));
	put_le64(buf + 8, 0);
	put_le64(buf + 16, pqt->usedspace);
	put_le64(buf + 24, pqt->softlim);
	put_le64(buf + 32, pqt->hardlim);
	if (!sid_linearize(buf + 40, sid_len, &pqt->sid))
		return false;
	*used = QUOTA_RECORD_MIN + sid_len;
	return true;
}

// DLIST_ADD: the new element becomes the head; the head's prev is the tail.
void quota_list_add_head(SMB_NTQUOTA_LIST **list, SMB_NTQUOTA_LIST *p)
{
	if (*list == nullptr) {
		p->prev = p;
		p->next = nullptr;
	} else {
		p->prev = (*list)->prev;
		(*list)->prev = p;
		p->next = *list;
	}
	*list = p;
}

} // namespace

namespace korvi::clilist {

// Adds the records of one reply at the head of the list (whose context is
// made on first use).
walk_end walk_quota_reply(const uint8_t *rdata, uint32_t num_rdata, HPOOL_CTX **list_ctx, SMB_NTQUOTA_LIST **list)
{
	const uint8_t *cur = rdata;
	size_t left = num_rdata;
	unsigned int offset = 1;
	while (left >= 8 && offset != 0) {
		SMB_NTQUOTA_STRUCT qt = {};
		KORVI_BOUND(left <= num_rdata);
		if (!parse_quota_record(reinterpret_cast<const char *>(cur), unsigned(left), &offset, &qt)) {
			DEBUG(1, ("Failed to parse the quota record\n"));
			return walk_end::stop;
		}
		// An offset that does not get past this record, or one beyond the
		// data, would walk in place or out of the reply.
		size_t record = QUOTA_RECORD_MIN + le32(cur + 4);
		if (offset != 0 && (offset < record || offset > left))
			return walk_end::malformed;
		if (*list_ctx == nullptr) {
			*list_ctx = static_cast<HPOOL_CTX *>(hpool_init("SMB_USER_QUOTA_LIST"));
			if (*list_ctx == nullptr) {
				DEBUG(0, ("hpool_init() failed\n"));
				return walk_end::no_memory;
			}
		}
		auto *elem = hpool_zero(*list_ctx, SMB_NTQUOTA_LIST);
		auto *rec = elem != nullptr ? hpool_zero(elem, SMB_NTQUOTA_STRUCT) : nullptr;
		if (rec == nullptr) {
			DEBUG(0, ("HPOOL_ZERO() failed\n"));
			return walk_end::no_memory;
		}
		*rec = qt;
		elem->mem_ctx = *list_ctx;
		elem->quotas = rec;
		quota_list_add_head(list, elem);
		cur += offset;
		left -= offset;
	}
	return walk_end::more;
}

} // namespace korvi::clilist

// ---- security descriptors ----

NTSTATUS cli_query_security_descriptor(struct cli_state *cli, uint16_t fnum, uint32_t sec_info, HPOOL_CTX *mem_ctx,
                                       struct security_descriptor **sd) noexcept
{
	if (is_smb2(cli))
		return cli_smb2_query_security_descriptor(cli, fnum, sec_info, mem_ctx, sd);
	uint8_t param[8];
	secdesc_param(param, fnum, sec_info);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *rdata = nullptr;
	uint32_t num_rdata = 0;
	NTSTATUS status = nttrans(frame, cli, NT_TRANSACT_QUERY_SECURITY_DESC, nullptr, 0, param, 8, 4, nullptr, 0,
	                          0x10000, 0, 0, nullptr, nullptr, &rdata, &num_rdata);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("NT_TRANSACT_QUERY_SECURITY_DESC failed: %s\n", nt_errstr(status)));
	} else {
		struct security_descriptor *lsd = nullptr;
		status = unmarshall_sec_desc(mem_ctx, rdata, num_rdata, &lsd);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(10, ("unmarshall_sec_desc failed: %s\n", nt_errstr(status)));
		} else if (sd != nullptr) {
			*sd = lsd;
		} else {
			hpool_free(lsd);
		}
	}
	hpool_free(frame);
	return status;
}

NTSTATUS cli_query_secdesc(struct cli_state *cli, uint16_t fnum, HPOOL_CTX *mem_ctx,
                           struct security_descriptor **sd) noexcept
{
	return cli_query_security_descriptor(cli, fnum, 0x7, mem_ctx, sd);
}

NTSTATUS cli_set_security_descriptor(struct cli_state *cli, uint16_t fnum, uint32_t sec_info,
                                     const struct security_descriptor *sd) noexcept
{
	if (is_smb2(cli))
		return cli_smb2_set_security_descriptor(cli, fnum, sec_info, sd);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *data = nullptr;
	size_t len = 0;
	NTSTATUS status = marshall_sec_desc(frame, sd, &data, &len);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(10, ("marshall_sec_desc failed: %s\n", nt_errstr(status)));
	} else if (uint32_t len32 = 0; !korvi::narrow_to(len, &len32)) {
		status = NT_STATUS_INVALID_PARAMETER;
	} else {
		uint8_t param[8];
		secdesc_param(param, fnum, sec_info);
		status = nttrans(frame, cli, NT_TRANSACT_SET_SECURITY_DESC, nullptr, 0, param, 8, 0, data, len32, 0, 0,
		                 0, nullptr, nullptr, nullptr, nullptr);
		if (!NT_STATUS_IS_OK(status))
			DEBUG(1, ("Failed to send NT_TRANSACT_SET_SECURITY_DESC: %s\n", nt_errstr(status)));
	}
	hpool_free(frame);
	return status;
}

NTSTATUS cli_set_secdesc(struct cli_state *cli, uint16_t fnum, const struct security_descriptor *sd) noexcept
{
	uint32_t sec_info = 0;
	if (sd->dacl != nullptr || (sd->type & 0x0004))
		sec_info |= 0x4;
	if (sd->sacl != nullptr || (sd->type & 0x0010))
		sec_info |= 0x8;
	if (sd->owner_sid != nullptr)
		sec_info |= 0x1;
	if (sd->group_sid != nullptr)
		sec_info |= 0x2;
	return cli_set_security_descriptor(cli, fnum, sec_info, sd);
}

// ---- quotas ----

bool parse_quota_record(const char *rdata, unsigned int rdata_count, unsigned int *offset,
                        SMB_NTQUOTA_STRUCT *pqt) noexcept
{
	if (rdata == nullptr || offset == nullptr || pqt == nullptr)
		return false;
	if (rdata_count < QUOTA_RECORD_MIN)
		return false;
	const auto *p = reinterpret_cast<const uint8_t *>(rdata);
	*offset = le32(p);
	uint32_t sid_len = le32(p + 4);
	if (sid_len > rdata_count - QUOTA_RECORD_MIN)
		return false;
	SMB_NTQUOTA_STRUCT qt = {};
	qt.qtype = SMB_USER_QUOTA_TYPE;
	qt.usedspace = le64(p + 16);
	qt.softlim = le64(p + 24);
	qt.hardlim = le64(p + 32);
	if (!sid_parse(p + 40, sid_len, &qt.sid))
		return false;
	*pqt = qt;
	return true;
}

NTSTATUS cli_get_quota_handle(struct cli_state *cli, uint16_t *quota_fnum) noexcept
{
	return cli_ntcreate(cli, "\\$Extend\\$Quota:$Q:$INDEX_ALLOCATION", 0x16, 0x0002019F, 0, 0x3, 1, 0, 0x3,
	                    quota_fnum, nullptr);
}

NTSTATUS cli_get_user_quota(struct cli_state *cli, int quota_fnum, SMB_NTQUOTA_STRUCT *pqt) noexcept
{
	if (cli == nullptr || pqt == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	size_t sid_len = ndr_size_dom_sid(&pqt->sid, 0);
	uint16_t setup = NT_TRANSACT_GET_USER_QUOTA;
	uint8_t param[16];
	uint16_t fnum = 0;
	if (!korvi::narrow_to(quota_fnum, &fnum))
		return NT_STATUS_INVALID_HANDLE;
	put_le16(param, fnum);
	param[2] = 1; // return a single entry
	param[3] = 1; // restart the scan
	put_le32(param + 4, 36);
	put_le32(param + 8, 0);
	put_le32(param + 12, 36);
	uint8_t data[8 + 68];
	put_le32(data, 0);
	KORVI_BOUND(sid_len <= 8 + 4 * 127); // num_auths is a signed byte
	put_le32(data + 4, uint32_t(sid_len));
	if (sid_len > sizeof(data) - 8 || !sid_linearize(data + 8, sid_len, &pqt->sid))
		return NT_STATUS_INVALID_PARAMETER;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *rparam = nullptr;
	uint8_t *rdata = nullptr;
	uint32_t num_rparam = 0, num_rdata = 0;
	NTSTATUS status = nttrans(frame, cli, NT_TRANSACT_GET_USER_QUOTA, &setup, 1, param, 16, 4, data,
	                          uint32_t(sid_len + 8), 112, 4, 8, &rparam, &num_rparam, &rdata, &num_rdata);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("NT_TRANSACT_GET_USER_QUOTA failed: %s\n", nt_errstr(status)));
	} else {
		unsigned int offset = 0;
		if (!parse_quota_record(reinterpret_cast<const char *>(rdata), num_rdata, &offset, pqt)) {
			status = NT_STATUS_INVALID_NETWORK_RESPONSE;
			DEBUG(0, ("Got INVALID NT_TRANSACT_GET_USER_QUOTA reply.\n"));
		}
	}
	hpool_free(frame);
	return status;
}

NTSTATUS cli_set_user_quota(struct cli_state *cli, int quota_fnum, SMB_NTQUOTA_STRUCT *pqt) noexcept
{
	if (cli == nullptr || pqt == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	uint16_t setup = NT_TRANSACT_SET_USER_QUOTA;
	uint8_t param[2];
	uint16_t fnum = 0;
	if (!korvi::narrow_to(quota_fnum, &fnum))
		return NT_STATUS_INVALID_HANDLE;
	put_le16(param, fnum);
	uint8_t data[112] = {};
	size_t used = 0;
	if (!put_quota_record(data, sizeof(data), pqt, &used))
		return NT_STATUS_INVALID_PARAMETER;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = nttrans(frame, cli, NT_TRANSACT_SET_USER_QUOTA, &setup, 1, param, 2, 0, data, sizeof(data), 0,
	                          0, 0, nullptr, nullptr, nullptr, nullptr);
	if (!NT_STATUS_IS_OK(status))
		DEBUG(1, ("NT_TRANSACT_SET_USER_QUOTA failed: %s\n", nt_errstr(status)));
	hpool_free(frame);
	return status;
}

NTSTATUS cli_list_user_quota(struct cli_state *cli, int quota_fnum, SMB_NTQUOTA_LIST **pqt_list) noexcept
{
	if (cli == nullptr || pqt_list == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	uint16_t setup = NT_TRANSACT_GET_USER_QUOTA;
	uint8_t param[16] = {};
	uint16_t fnum = 0;
	if (!korvi::narrow_to(quota_fnum, &fnum))
		return NT_STATUS_INVALID_HANDLE;
	put_le16(param, fnum);
	param[2] = 0; // all entries
	param[3] = 1; // restart the scan
	HPOOL_CTX *list_ctx = nullptr;
	SMB_NTQUOTA_LIST *list = nullptr;
	NTSTATUS status = NT_STATUS_OK;
	while (true) {
		HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
		if (frame == nullptr) {
			hpool_free(list_ctx);
			list_ctx = nullptr;
			list = nullptr;
			status = NT_STATUS_NO_MEMORY;
			break;
		}
		uint8_t *rdata = nullptr;
		uint32_t num_rdata = 0;
		status = nttrans(frame, cli, NT_TRANSACT_GET_USER_QUOTA, &setup, 1, param, 16, 4, nullptr, 0, 2048, 0,
		                 0, nullptr, nullptr, &rdata, &num_rdata);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(1, ("NT_TRANSACT_GET_USER_QUOTA failed: %s\n", nt_errstr(status)));
			hpool_free(frame);
			break;
		}
		if (num_rdata == 0) {
			hpool_free(frame);
			break;
		}
		walk_end end = walk_quota_reply(rdata, num_rdata, &list_ctx, &list);
		hpool_free(frame);
		if (end == walk_end::no_memory || end == walk_end::malformed) {
			hpool_free(list_ctx);
			list_ctx = nullptr;
			list = nullptr;
			status = end == walk_end::no_memory ? NT_STATUS_NO_MEMORY : NT_STATUS_INVALID_NETWORK_RESPONSE;
			break;
		}
		if (end == walk_end::stop)
			break;
		param[3] = 0; // continue the scan
	}
	*pqt_list = list;
	return status;
}

void free_ntquota_list(SMB_NTQUOTA_LIST **qt_list) noexcept
{
	if (qt_list == nullptr || *qt_list == nullptr)
		return;
	hpool_free((*qt_list)->mem_ctx);
	*qt_list = nullptr;
}

NTSTATUS cli_get_fs_quota_info(struct cli_state *cli, int quota_fnum, SMB_NTQUOTA_STRUCT *pqt) noexcept
{
	(void)quota_fnum;
	if (cli == nullptr || pqt == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	uint8_t param[2];
	put_le16(param, SMB_FS_QUOTA_INFORMATION);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *rdata = nullptr;
	uint32_t num_rdata = 0;
	NTSTATUS status = trans2(frame, cli, 3, param, 2, 0, nullptr, 0, 560, 48, nullptr, nullptr, &rdata, &num_rdata);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("SMB_FS_QUOTA_INFORMATION failed: %s\n", nt_errstr(status)));
	} else {
		SMB_NTQUOTA_STRUCT qt = {};
		qt.qtype = SMB_USER_FS_QUOTA_TYPE;
		qt.softlim = le64(rdata + 24);
		qt.hardlim = le64(rdata + 32);
		qt.qflags = le16(rdata + 40);
		*pqt = qt;
	}
	hpool_free(frame);
	return status;
}

NTSTATUS cli_set_fs_quota_info(struct cli_state *cli, int quota_fnum, SMB_NTQUOTA_STRUCT *pqt) noexcept
{
	if (cli == nullptr || pqt == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	uint8_t param[8] = {};
	uint16_t fnum = 0;
	if (!korvi::narrow_to(quota_fnum, &fnum))
		return NT_STATUS_INVALID_HANDLE;
	put_le16(param, fnum);
	put_le16(param + 2, SMB_FS_QUOTA_INFORMATION);
	uint8_t data[48] = {};
	put_le64(data + 24, pqt->softlim);
	put_le64(data + 32, pqt->hardlim);
	uint16_t qflags = 0;
	if (!korvi::narrow_to(pqt->qflags, &qflags))
		return NT_STATUS_INVALID_PARAMETER;
	put_le16(data + 40, qflags);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status =
	        trans2(frame, cli, 4, param, 8, 0, data, sizeof(data), 0, 0, nullptr, nullptr, nullptr, nullptr);
	if (!NT_STATUS_IS_OK(status))
		DEBUG(1, ("SMB_FS_QUOTA_INFORMATION failed: %s\n", nt_errstr(status)));
	hpool_free(frame);
	return status;
}
