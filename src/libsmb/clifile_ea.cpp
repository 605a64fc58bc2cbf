// Extended attributes over SMB1: setting one EA by path or handle through
// TRANSACTION2, and reading all EAs of a path.

#include "os/narrow.h"
#include "libsmb/clifile_internal.h"
#include "hpool/hpool_internal.h"

#include <korvi/platform_charcnv.h>

#include <cstring>

using namespace korvi::libsmb;

/* EA list as sent and read (little-endian):
 *   0   total size of the list in bytes, these 4 included
 *   4   entries back to back:
 *       +0 flags (1)  +1 name length without terminator (1)
 *       +2 value length (2)  +4 name and its zero byte  then the value */
bool korvi::libsmb::parse_ea_list(HPOOL_CTX *ctx, const uint8_t *rdata, size_t len, size_t *pnum_eas,
                                  struct ea_struct **pea_list)
{
	if (len < 4)
		return false;
	size_t ea_size = le32(rdata);
	if (ea_size > len)
		return false;
	if (ea_size == 0) {
		*pnum_eas = 0;
		if (pea_list != nullptr)
			*pea_list = nullptr;
		return true;
	}
	if (ea_size < 4)
		return false;

	size_t count = 0;
	for (size_t ofs = 4; ea_size - ofs >= 4;) {
		const uint8_t *p = rdata + ofs;
		size_t name_len = p[1];
		size_t value_len = le16(p + 2);
		if (name_len == 0)
			return false;
		size_t entry = 4 + name_len + 1 + value_len;
		if (entry > ea_size - ofs)
			return false;
		count++;
		ofs += entry;
	}
	*pnum_eas = count;
	if (pea_list != nullptr)
		*pea_list = nullptr;
	if (count == 0 || pea_list == nullptr)
		return true;

	// each entry took at least five bytes of the block in memory
	KORVI_BOUND(count < SIZE_MAX / sizeof(struct ea_struct));
	auto *eas = hpool_zero_array(ctx, struct ea_struct, count);
	if (eas == nullptr)
		return false;
	size_t ofs = 4;
	for (size_t i = 0; i < count; i++) {
		const uint8_t *p = rdata + ofs;
		size_t name_len = p[1];
		size_t value_len = le16(p + 2);
		eas[i].flags = p[0];
		char name[256] = {};
		if (pull_ascii(name, p + 4, sizeof(name), len - (ofs + 4), STR_TERMINATE) == 0 ||
		    memchr(name, 0, sizeof(name)) == nullptr)
			name[0] = '\0';
		eas[i].name = hpool_strdup(eas, name);
		// One uncounted zero byte behind the value lets a caller read a
		// textual value as a string.
		eas[i].value = data_blob_hpool_zero(eas, value_len + 1);
		if (eas[i].name == nullptr || eas[i].value.data == nullptr) {
			hpool_free(eas);
			*pnum_eas = 0;
			return false;
		}
		memcpy(eas[i].value.data, p + 4 + name_len + 1, value_len);
		eas[i].value.length = value_len;
		ofs += 4 + name_len + 1 + value_len;
	}
	*pea_list = eas;
	return true;
}

namespace {

// Sends one EA through the TRANS2 set call setup names (path or handle;
// its param block already built on frame, null when it could not be). An
// empty name with no value sends an empty list; a name past 255 bytes or a
// value past 64 KiB is refused before anything is sent.
NTSTATUS set_ea(cli_state *cli, uint16_t setup, uint8_t *param, const char *ea_name, const char *ea_val, size_t ea_len,
                HPOOL_CTX *frame)
{
	if (param == nullptr)
		return NT_STATUS_NO_MEMORY;
	if (ea_name == nullptr || (ea_len != 0 && ea_val == nullptr))
		return NT_STATUS_INVALID_PARAMETER;
	size_t name_len = strlen(ea_name);
	// The entry's one-byte and two-byte length fields cannot say more.
	if (name_len > 255 || ea_len > 0xFFFF)
		return NT_STATUS_INVALID_PARAMETER;
	size_t data_len = (name_len == 0 && ea_len == 0) ? 4 : 4 + 4 + name_len + 1 + ea_len;
	auto *data = hpool_zero_array(frame, uint8_t, data_len);
	if (data == nullptr)
		return NT_STATUS_NO_MEMORY;
	put_le32(data, uint32_t(data_len));
	if (data_len > 4) {
		data[5] = uint8_t(name_len);
		put_le16(data + 6, uint16_t(ea_len));
		memcpy(data + 8, ea_name, name_len);
		if (ea_len != 0)
			memcpy(data + 8 + name_len + 1, ea_val, ea_len);
	}
	uint16_t setup_w;
	put_le16(reinterpret_cast<uint8_t *>(&setup_w), setup);
	return cli_trans(frame, cli, 0x32, nullptr, 0, 0, 0, &setup_w, 1, 0, param, smb_bytes_len(param), 2, data,
	                 uint32_t(data_len), 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
}

} // namespace

NTSTATUS cli_set_ea_path(struct cli_state *cli, const char *path, const char *ea_name, const char *ea_val,
                         size_t ea_len) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_set_ea_path(cli, path, ea_name, ea_val, ea_len);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *param = hpool_zero_array(frame, uint8_t, 6);
	if (param != nullptr) {
		put_le16(param, 2); // SMB_INFO_SET_EA
		param = trans2_bytes_push_path(param, cli, path);
	}
	NTSTATUS status = set_ea(cli, 0x0006, param, ea_name, ea_val, ea_len, frame);
	hpool_free(frame);
	return status;
}

NTSTATUS cli_set_ea_fnum(struct cli_state *cli, uint16_t fnum, const char *ea_name, const char *ea_val,
                         size_t ea_len) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_set_ea_fnum(cli, fnum, ea_name, ea_val, ea_len);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *param = hpool_zero_array(frame, uint8_t, 6);
	if (param != nullptr) {
		put_le16(param, fnum);
		put_le16(param + 2, 2);
	}
	NTSTATUS status = set_ea(cli, 0x0008, param, ea_name, ea_val, ea_len, frame);
	hpool_free(frame);
	return status;
}

struct kloop_req *cli_get_ea_list_path_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                            const char *fname) noexcept
{
	return qpath_data_send(mem_ctx, ev, cli, "struct cli_get_ea_list_path_state", __location__, fname, 4, 4,
	                       0xFFFF); // SMB_INFO_QUERY_ALL_EAS
}

NTSTATUS cli_get_ea_list_path_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, size_t *pnum_eas,
                                   struct ea_struct **peas) noexcept
{
	auto *state = kloop_req_data(req, struct qpath_data_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	size_t num = 0;
	struct ea_struct *eas = nullptr;
	if (!parse_ea_list(mem_ctx, state->data, state->num_data, &num, peas != nullptr ? &eas : nullptr))
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	*pnum_eas = num;
	if (peas != nullptr)
		*peas = eas;
	return NT_STATUS_OK;
}

NTSTATUS cli_get_ea_list_path(struct cli_state *cli, const char *path, HPOOL_CTX *ctx, size_t *pnum_eas,
                              struct ea_struct **pea_list) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_get_ea_list_path(cli, path, ctx, pnum_eas, pea_list);
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_get_ea_list_path_send(frame, ev, cli, path); },
	        [&](kloop_req *req) { return cli_get_ea_list_path_recv(req, ctx, pnum_eas, pea_list); });
}
