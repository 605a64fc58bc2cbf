// SAM logon responses of a netlogon ping: the version word at the end of
// the blob chooses the record; older versions convert to the extended one.
// A response comes over UDP from anyone, so every read is bounded by the
// blob and checked to consume it.
#include <korvi/netlogon_response.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/nbt.h>
#include <korvi/ndr.h>
#include <korvi/status.h>
#include <korvi/util_general.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "nbt/getdc_hook.h"
#include "ndr/typed_fn.h"
#include "util/blob/byteorder.h"

using korvi::load_le16;
using korvi::load_le32;

namespace {

void dump_blob(int level, const DATA_BLOB *blob)
{
	if (blob->length <= INT32_MAX)
		dump_data(level, blob->data, static_cast<int>(blob->length));
}

// The debugging copy of a packet that did not parse. The file is only
// ever one of ours: no link is followed, nothing but a regular file of the
// running user is written, and it is readable by that user alone.
void save_netlogon_dat(const DATA_BLOB *blob)
{
	if (!CHECK_DEBUGLVL(10) || blob->length == 0)
		return;
	int fd = open("netlogon.dat", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd == -1)
		return;
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && ftruncate(fd, 0) == 0) {
		size_t done = 0;
		while (done < blob->length) {
			ssize_t n = write(fd, blob->data + done, blob->length - done);
			if (n <= 0)
				break;
			done += static_cast<size_t>(n);
		}
	}
	close(fd);
}

NTSTATUS pull_ex(DATA_BLOB *blob, void *mem_ctx, NETLOGON_SAM_LOGON_RESPONSE_EX *r, uint32_t version)
{
	ndr_pull *ndr = ndr_pull_init_blob(blob, mem_ctx);
	if (ndr == nullptr)
		return NT_STATUS_NO_MEMORY;
	enum ndr_err_code err =
	        ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags(ndr, NDR_SCALARS | NDR_BUFFERS, r, version);
	// The flag-aware reader checks the version word where it expects it, so
	// fields the word does not announce show as a mismatch or as bytes
	// left over.
	bool again = err == NDR_ERR_VALIDATE || (err == NDR_ERR_SUCCESS && ndr->offset < ndr->data_size);
	hpool_free(ndr);
	if (again) {
		// Some servers send the address and closest site whatever the
		// version word says: read the full record, which must fit exactly.
		memset(r, 0, sizeof(*r));
		err = ndr_pull_struct_blob_all(blob, mem_ctx, r,
		                               korvi::ndr::pull_fn<ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_EX>);
	}
	if (err != NDR_ERR_SUCCESS) {
		DEBUG(2, ("failed to parse netlogon response of type 0x%02x\n", version));
		dump_blob(10, blob);
		return ndr_map_error2ntstatus(err);
	}
	return NT_STATUS_OK;
}

// The fields every version has.
template <typename T>
void copy_common(NETLOGON_SAM_LOGON_RESPONSE_EX *ex, const T &o)
{
	ex->command = o.command;
	ex->pdc_name = o.pdc_name;
	ex->user_name = o.user_name;
	ex->domain_name = o.domain_name;
	ex->nt_version = o.nt_version;
	ex->lmnt_token = o.lmnt_token;
	ex->lm20_token = o.lm20_token;
}

} // namespace

extern "C" {

NTSTATUS pull_netlogon_samlogon_response(DATA_BLOB *blob, void *mem_ctx,
                                         struct netlogon_samlogon_response *response) noexcept
{
	if (blob == nullptr || response == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	if (blob->length < 8)
		return NT_STATUS_BUFFER_TOO_SMALL;
	const uint8_t *end = blob->data + blob->length;
	if (load_le16(end - 4) != 0xffff || load_le16(end - 2) != 0xffff)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	uint32_t version = load_le32(end - 8);
	enum ndr_err_code err;
	if (version == 1) {
		err = ndr_pull_struct_blob_all(blob, mem_ctx, &response->data.nt4,
		                               korvi::ndr::pull_fn<ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_NT40>);
		response->response_version = NETLOGON_NT_VERSION_1;
	} else if (version & NETLOGON_NT_VERSION_5EX) {
		response->response_version = NETLOGON_NT_VERSION_5EX;
		NTSTATUS status = pull_ex(blob, mem_ctx, &response->data.nt5_ex, version);
		if (NT_STATUS_IS_OK(status) && DEBUGLVL(10))
			ndr_print_debug(korvi::ndr::print_fn<ndr_print_NETLOGON_SAM_LOGON_RESPONSE_EX>, "response",
			                &response->data.nt5_ex);
		return status;
	} else if (version & NETLOGON_NT_VERSION_5) {
		err = ndr_pull_struct_blob_all(blob, mem_ctx, &response->data.nt5,
		                               korvi::ndr::pull_fn<ndr_pull_NETLOGON_SAM_LOGON_RESPONSE>);
		response->response_version = NETLOGON_NT_VERSION_5;
	} else {
		DEBUG(2, ("failed to parse netlogon response of type 0x%02x - unknown response type\n", version));
		dump_blob(10, blob);
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	if (err != NDR_ERR_SUCCESS) {
		DEBUG(2, ("failed to parse netlogon response of type 0x%02x\n", version));
		dump_blob(10, blob);
		return ndr_map_error2ntstatus(err);
	}
	if (DEBUGLVL(10))
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_netlogon_samlogon_response>, "response", response);
	return NT_STATUS_OK;
}

NTSTATUS push_netlogon_samlogon_response(DATA_BLOB *blob, void *mem_ctx,
                                         struct netlogon_samlogon_response *response) noexcept
{
	if (blob == nullptr || response == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	uint32_t v = response->response_version;
	enum ndr_err_code err;
	if (v == 1) {
		err = ndr_push_struct_blob(blob, mem_ctx, &response->data.nt4,
		                           korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE_NT40>);
	} else if (v & NETLOGON_NT_VERSION_5EX) {
		err = ndr_push_struct_blob(blob, mem_ctx, &response->data.nt5_ex,
		                           korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags>);
	} else if (v & NETLOGON_NT_VERSION_5) {
		err = ndr_push_struct_blob(blob, mem_ctx, &response->data.nt5,
		                           korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE>);
	} else {
		DEBUG(0, ("Asked to push unknown netlogon response type 0x%02x\n", v));
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (err != NDR_ERR_SUCCESS) {
		DEBUG(2, ("failed to push netlogon response of type 0x%02x\n", v));
		return ndr_map_error2ntstatus(err);
	}
	return NT_STATUS_OK;
}

void map_netlogon_samlogon_response(struct netlogon_samlogon_response *response) noexcept
{
	if (response == nullptr)
		return;
	NETLOGON_SAM_LOGON_RESPONSE_EX ex;
	memset(&ex, 0, sizeof(ex));
	switch (response->response_version) {
	case NETLOGON_NT_VERSION_1:
		copy_common(&ex, response->data.nt4);
		break;
	case NETLOGON_NT_VERSION_5: {
		const NETLOGON_SAM_LOGON_RESPONSE &o = response->data.nt5;
		copy_common(&ex, o);
		ex.domain_uuid = o.domain_uuid;
		ex.forest = o.forest;
		ex.dns_domain = o.dns_domain;
		ex.pdc_dns_name = o.pdc_dns_name;
		ex.sockaddr.pdc_ip = o.pdc_ip;
		ex.server_type = o.server_type;
		break;
	}
	default:
		return;
	}
	response->data.nt5_ex = ex;
	response->response_version = NETLOGON_NT_VERSION_5EX;
}

NTSTATUS pull_nbt_netlogon_response(DATA_BLOB *blob, void *mem_ctx, struct nbt_netlogon_response *response) noexcept
{
	if (blob == nullptr || response == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	if (blob->length < 4)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	switch (load_le16(blob->data)) {
	case NETLOGON_RESPONSE_FROM_PDC: {
		enum ndr_err_code err =
		        ndr_pull_struct_blob_all(blob, mem_ctx, &response->data.get_pdc,
		                                 korvi::ndr::pull_fn<ndr_pull_nbt_netlogon_response_from_pdc>);
		if (err != NDR_ERR_SUCCESS) {
			NTSTATUS status = ndr_map_error2ntstatus(err);
			DEBUG(0,
			      ("Failed to parse netlogon packet of length %zu: %s\n", blob->length, nt_errstr(status)));
			save_netlogon_dat(blob);
			return status;
		}
		response->response_type = NETLOGON_GET_PDC;
		return NT_STATUS_OK;
	}
	case LOGON_RESPONSE2: {
		enum ndr_err_code err = ndr_pull_struct_blob(blob, mem_ctx, &response->data.response2,
		                                             korvi::ndr::pull_fn<ndr_pull_nbt_netlogon_response2>);
		if (err != NDR_ERR_SUCCESS)
			return ndr_map_error2ntstatus(err);
		response->response_type = NETLOGON_RESPONSE2;
		return NT_STATUS_OK;
	}
	case LOGON_SAM_LOGON_RESPONSE:
	case LOGON_SAM_LOGON_PAUSE_RESPONSE:
	case LOGON_SAM_LOGON_USER_UNKNOWN:
	case LOGON_SAM_LOGON_RESPONSE_EX:
	case LOGON_SAM_LOGON_PAUSE_RESPONSE_EX:
	case LOGON_SAM_LOGON_USER_UNKNOWN_EX:
		response->response_type = NETLOGON_SAMLOGON;
		return pull_netlogon_samlogon_response(blob, mem_ctx, &response->data.samlogon);
	default:
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
}

NTSTATUS push_nbt_netlogon_response(DATA_BLOB *blob, void *mem_ctx, struct nbt_netlogon_response *response) noexcept
{
	if (blob == nullptr || response == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	// A failed push leaves nothing behind, so the copy below holds no stale
	// pointer of the caller's.
	*blob = data_blob_null;
	enum ndr_err_code err;
	int type;
	static_assert(sizeof(type) == sizeof(response->response_type));
	memcpy(&type, &response->response_type, sizeof(type));
	switch (type) {
	case NETLOGON_GET_PDC:
		err = ndr_push_struct_blob(blob, mem_ctx, &response->data.get_pdc,
		                           korvi::ndr::push_fn<ndr_push_nbt_netlogon_response_from_pdc>);
		if (err != NDR_ERR_SUCCESS) {
			NTSTATUS status = ndr_map_error2ntstatus(err);
			DEBUG(0,
			      ("Failed to parse netlogon packet of length %zu: %s\n", blob->length, nt_errstr(status)));
			save_netlogon_dat(blob);
			return status;
		}
		return NT_STATUS_OK;
	case NETLOGON_SAMLOGON:
		return push_netlogon_samlogon_response(blob, mem_ctx, &response->data.samlogon);
	case NETLOGON_RESPONSE2:
		err = ndr_push_struct_blob(blob, mem_ctx, &response->data.response2,
		                           korvi::ndr::push_fn<ndr_push_nbt_netlogon_response2>);
		return ndr_map_error2ntstatus(err);
	}
	return NT_STATUS_INVALID_NETWORK_RESPONSE;
}

} // extern "C"

// The GETDC reply of the name resolution reads its answers with these.
[[maybe_unused]] static const bool getdc_hooks_installed =
        (korvi::nbt::samlogon_response_pull.install(pull_netlogon_samlogon_response),
         korvi::nbt::samlogon_response_map.install(map_netlogon_samlogon_response), true);
