// The SAM logon response a domain controller sends back to a netlogon
// ping, read and written by the version its tail names, its conversion to
// the extended form, and the envelope of the three mailslot answers.
#include <korvi/cldap.h>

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

#include "hpool/hpool_internal.h"
#include "ndr/typed_fn.h"

namespace {

uint16_t le16(const uint8_t *p)
{
	return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The extended form with the optional fields its version word selects.
enum ndr_err_code pull_ex_flags(const DATA_BLOB *data, HPOOL_CTX *mem_ctx, struct NETLOGON_SAM_LOGON_RESPONSE_EX *r,
                                uint32_t version, bool *unread)
{
	struct ndr_pull *ndr = ndr_pull_init_blob(data, mem_ctx);
	if (ndr == nullptr) {
		return NDR_ERR_ALLOC;
	}
	enum ndr_err_code err =
	        ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags(ndr, NDR_SCALARS | NDR_BUFFERS, r, version);
	*unread = err == NDR_ERR_SUCCESS && ndr->offset < ndr->data_size;
	hpool_free(ndr);
	return err;
}

enum ndr_err_code pull_response(DATA_BLOB *data, HPOOL_CTX *mem_ctx, struct netlogon_samlogon_response *response,
                                uint32_t version)
{
	if (version == NETLOGON_NT_VERSION_1) {
		response->response_version = NETLOGON_NT_VERSION_1;
		return ndr_pull_struct_blob_all(data, mem_ctx, &response->data.nt4,
		                                korvi::ndr::pull_fn<ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_NT40>);
	}
	if (version & NETLOGON_NT_VERSION_5EX) {
		response->response_version = NETLOGON_NT_VERSION_5EX;
		bool unread = false;
		enum ndr_err_code err = pull_ex_flags(data, mem_ctx, &response->data.nt5_ex, version, &unread);
		if (err != NDR_ERR_SUCCESS || !unread) {
			return err;
		}
		// Some servers send the address and closest site whatever the
		// version word says; the full record reads them unconditionally.
		memset(&response->data.nt5_ex, 0, sizeof(response->data.nt5_ex));
		return ndr_pull_struct_blob_all(data, mem_ctx, &response->data.nt5_ex,
		                                korvi::ndr::pull_fn<ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_EX>);
	}
	response->response_version = NETLOGON_NT_VERSION_5;
	return ndr_pull_struct_blob_all(data, mem_ctx, &response->data.nt5,
	                                korvi::ndr::pull_fn<ndr_pull_NETLOGON_SAM_LOGON_RESPONSE>);
}

// The debug copy of a from-PDC packet that could not be read or written.
// It lands in the current directory, so it never follows a link and never
// writes over a file that is not the caller's own regular file.
void save_netlogon_dat(const DATA_BLOB *data)
{
	if (!DEBUGLVL(10)) {
		return;
	}
	int fd = open("netlogon.dat", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd == -1) {
		return;
	}
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && fchmod(fd, 0600) == 0 &&
	    ftruncate(fd, 0) == 0) {
		size_t done = 0;
		while (done < data->length) {
			ssize_t n = write(fd, data->data + done, data->length - done);
			if (n <= 0) {
				break;
			}
			done += (size_t)n;
		}
	}
	close(fd);
}

} // namespace

NTSTATUS pull_netlogon_samlogon_response(DATA_BLOB *data, HPOOL_CTX *mem_ctx,
                                         struct netlogon_samlogon_response *response) noexcept
{
	if (data == nullptr || response == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (data->length < 8) {
		return NT_STATUS_BUFFER_TOO_SMALL;
	}
	const uint8_t *end = data->data + data->length;
	if (le16(end - 4) != 0xFFFF || le16(end - 2) != 0xFFFF) {
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	uint32_t version = le32(end - 8);
	if (version != NETLOGON_NT_VERSION_1 && !(version & (NETLOGON_NT_VERSION_5EX | NETLOGON_NT_VERSION_5))) {
		DEBUG(2, ("failed to parse netlogon response of type 0x%02x - unknown response type\n", version));
		dump_data(10, data->data, (int)data->length);
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	enum ndr_err_code err = pull_response(data, mem_ctx, response, version);
	if (err == NDR_ERR_ALLOC) {
		return NT_STATUS_NO_MEMORY;
	}
	if (err != NDR_ERR_SUCCESS) {
		DEBUG(2, ("failed to parse netlogon response of type 0x%02x\n", version));
		dump_data(10, data->data, (int)data->length);
		return ndr_map_error2ntstatus(err);
	}
	if (DEBUGLVL(10)) {
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_netlogon_samlogon_response>,
		                "netlogon_samlogon_response", response);
	}
	return NT_STATUS_OK;
}

NTSTATUS push_netlogon_samlogon_response(DATA_BLOB *data, HPOOL_CTX *mem_ctx,
                                         const struct netlogon_samlogon_response *response) noexcept
{
	if (data == nullptr || response == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	uint32_t v = response->response_version;
	enum ndr_err_code err;
	if (v == NETLOGON_NT_VERSION_1) {
		err = ndr_push_struct_blob(data, mem_ctx, &response->data.nt4,
		                           korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE_NT40>);
	} else if (v & NETLOGON_NT_VERSION_5EX) {
		err = ndr_push_struct_blob(data, mem_ctx, &response->data.nt5_ex,
		                           korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags>);
	} else if (v & NETLOGON_NT_VERSION_5) {
		err = ndr_push_struct_blob(data, mem_ctx, &response->data.nt5,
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
	if (response == nullptr) {
		return;
	}
	struct NETLOGON_SAM_LOGON_RESPONSE_EX ex;
	memset(&ex, 0, sizeof(ex));
	switch (response->response_version) {
	case NETLOGON_NT_VERSION_1: {
		const struct NETLOGON_SAM_LOGON_RESPONSE_NT40 *n = &response->data.nt4;
		ex.command = n->command;
		ex.pdc_name = n->pdc_name;
		ex.user_name = n->user_name;
		ex.domain_name = n->domain_name;
		ex.nt_version = n->nt_version;
		ex.lmnt_token = n->lmnt_token;
		ex.lm20_token = n->lm20_token;
		break;
	}
	case NETLOGON_NT_VERSION_5: {
		const struct NETLOGON_SAM_LOGON_RESPONSE *n = &response->data.nt5;
		ex.command = n->command;
		ex.pdc_name = n->pdc_name;
		ex.user_name = n->user_name;
		ex.domain_name = n->domain_name;
		ex.domain_uuid = n->domain_uuid;
		ex.forest = n->forest;
		ex.dns_domain = n->dns_domain;
		ex.pdc_dns_name = n->pdc_dns_name;
		ex.sockaddr.pdc_ip = n->pdc_ip;
		ex.server_type = n->server_type;
		ex.nt_version = n->nt_version;
		ex.lmnt_token = n->lmnt_token;
		ex.lm20_token = n->lm20_token;
		break;
	}
	default:
		return;
	}
	response->data.nt5_ex = ex;
	response->response_version = NETLOGON_NT_VERSION_5EX;
}

NTSTATUS pull_nbt_netlogon_response(DATA_BLOB *data, HPOOL_CTX *mem_ctx,
                                    struct nbt_netlogon_response *response) noexcept
{
	if (data == nullptr || response == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (data->length < 4) {
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	enum ndr_err_code err;
	switch (le16(data->data)) {
	case NETLOGON_RESPONSE_FROM_PDC:
		err = ndr_pull_struct_blob_all(data, mem_ctx, &response->data.from_pdc,
		                               korvi::ndr::pull_fn<ndr_pull_nbt_netlogon_response_from_pdc>);
		if (err != NDR_ERR_SUCCESS) {
			NTSTATUS status = ndr_map_error2ntstatus(err);
			DEBUG(0, ("Failed to parse netlogon packet of length %d: %s\n", (int)data->length,
			          nt_errstr(status)));
			save_netlogon_dat(data);
			return status;
		}
		response->response_type = NETLOGON_GET_PDC;
		return NT_STATUS_OK;
	case LOGON_RESPONSE2:
		err = ndr_pull_struct_blob(data, mem_ctx, &response->data.response2,
		                           korvi::ndr::pull_fn<ndr_pull_nbt_netlogon_response2>);
		if (err != NDR_ERR_SUCCESS) {
			return ndr_map_error2ntstatus(err);
		}
		response->response_type = NETLOGON_RESPONSE2;
		return NT_STATUS_OK;
	case LOGON_SAM_LOGON_RESPONSE:
	case LOGON_SAM_LOGON_PAUSE_RESPONSE:
	case LOGON_SAM_LOGON_USER_UNKNOWN:
	case LOGON_SAM_LOGON_RESPONSE_EX:
	case LOGON_SAM_LOGON_PAUSE_RESPONSE_EX:
	case LOGON_SAM_LOGON_USER_UNKNOWN_EX:
		response->response_type = NETLOGON_SAMLOGON;
		return pull_netlogon_samlogon_response(data, mem_ctx, &response->data.samlogon);
	default:
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
}

NTSTATUS push_nbt_netlogon_response(DATA_BLOB *data, HPOOL_CTX *mem_ctx,
                                    const struct nbt_netlogon_response *response) noexcept
{
	if (data == nullptr || response == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	enum ndr_err_code err;
	switch (response->response_type) {
	case NETLOGON_GET_PDC:
		err = ndr_push_struct_blob(data, mem_ctx, &response->data.from_pdc,
		                           korvi::ndr::push_fn<ndr_push_nbt_netlogon_response_from_pdc>);
		if (err != NDR_ERR_SUCCESS) {
			// The out blob is untouched by a failed push, so there is no
			// packet to report or save: only what the caller passed in.
			NTSTATUS status = ndr_map_error2ntstatus(err);
			DEBUG(0, ("Failed to parse netlogon packet of length %d: %s\n", 0, nt_errstr(status)));
			return status;
		}
		return NT_STATUS_OK;
	case NETLOGON_SAMLOGON:
		return push_netlogon_samlogon_response(data, mem_ctx, &response->data.samlogon);
	case NETLOGON_RESPONSE2:
		err = ndr_push_struct_blob(data, mem_ctx, &response->data.response2,
		                           korvi::ndr::push_fn<ndr_push_nbt_netlogon_response2>);
		return err == NDR_ERR_SUCCESS ? NT_STATUS_OK : ndr_map_error2ntstatus(err);
	default:
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
}
