// PACs: both views of the blob (decoded and raw), the two signatures over
// the received layout, the logon name and time against the ticket, and
// signing of new PACs.
#include "ndr/typed_fn.h"
#include <korvi/krb5_pac.h>

#include <korvi/auth_sam_reply.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/status.h>
#include <korvi/util_time.h>

#include <cerrno>
#include <cstring>

#include "auth/krb5/krb5_internal.h"

namespace {

// Signs one checksum buffer's shape: its type and a signature of the
// length the key makes, so that the pre-signature push has the final layout.
krb5_error_code size_signature(HPOOL_CTX *mem_ctx, krb5_context context, const krb5_keyblock *key,
                               struct PAC_SIGNATURE_DATA *sig)
{
	uint8_t dummy = 0;
	DATA_BLOB empty{&dummy, 0};
	return smb_krb5_make_pac_checksum(mem_ctx, &empty, context, key, &sig->type, &sig->signature);
}

} // namespace

krb5_error_code check_pac_checksum(DATA_BLOB pac_data, struct PAC_SIGNATURE_DATA *sig, krb5_context context,
                                   const krb5_keyblock *keyblock) noexcept
{
	// The checksum type is taken from the known ones, never cast from the peer's word.
	krb5_cksumtype cksumtype;
	switch ((int32_t)sig->type) {
	case CKSUMTYPE_HMAC_MD5:
		cksumtype = CKSUMTYPE_HMAC_MD5;
		break;
	case CKSUMTYPE_HMAC_SHA1_96_AES_128:
		if (keyblock->keytype != ENCTYPE_AES128_CTS_HMAC_SHA1_96) {
			return EINVAL;
		}
		cksumtype = CKSUMTYPE_HMAC_SHA1_96_AES_128;
		break;
	case CKSUMTYPE_HMAC_SHA1_96_AES_256:
		if (keyblock->keytype != ENCTYPE_AES256_CTS_HMAC_SHA1_96) {
			return EINVAL;
		}
		cksumtype = CKSUMTYPE_HMAC_SHA1_96_AES_256;
		break;
	default:
		DEBUG(2, ("check_pac_checksum: Checksum Type %d is not supported\n", (int)sig->type));
		return EINVAL;
	}
	krb5_checksum cksum;
	cksum.cksumtype = cksumtype;
	cksum.checksum.length = sig->signature.length;
	cksum.checksum.data = sig->signature.data;
	krb5_data input{pac_data.length, pac_data.data};
	krb5_boolean valid = FALSE;
	krb5_error_code ret = krb5_c_verify_checksum(context, keyblock, KRB5_KU_OTHER_CKSUM, &input, &cksum, &valid);
	if (ret == 0 && !valid) {
		ret = KRB5KRB_AP_ERR_BAD_INTEGRITY;
	}
	if (ret != 0) {
		DEBUG(2, ("check_pac_checksum: PAC Verification failed: %s (%d)\n", korvi::krb5::error_text(ret), ret));
	}
	return ret;
}

NTSTATUS kerberos_decode_pac(HPOOL_CTX *mem_ctx, DATA_BLOB pac_data_blob, krb5_context context,
                             const krb5_keyblock *krbtgt_keyblock, const krb5_keyblock *service_keyblock,
                             krb5_const_principal client_principal, time_t tgs_authtime,
                             struct PAC_DATA **pac_data_out) noexcept
{
	if (pac_data_out != nullptr) {
		*pac_data_out = nullptr;
	}
	HPOOL_CTX *tmp_ctx = hpool_new(mem_ctx);
	if (tmp_ctx == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_INVALID_PARAMETER;
	enum ndr_err_code ndr_err;
	auto *pac_data = hpool_zero(tmp_ctx, struct PAC_DATA);
	auto *pac_data_raw = hpool_zero(tmp_ctx, struct PAC_DATA_RAW);
	auto *kdc_sig_wipe = hpool_zero(tmp_ctx, struct PAC_SIGNATURE_DATA);
	auto *srv_sig_wipe = hpool_zero(tmp_ctx, struct PAC_SIGNATURE_DATA);
	struct PAC_SIGNATURE_DATA *srv_sig_ptr = nullptr;
	struct PAC_SIGNATURE_DATA *kdc_sig_ptr = nullptr;
	struct PAC_LOGON_NAME *logon_name = nullptr;
	struct PAC_LOGON_INFO *logon_info = nullptr;
	DATA_BLOB *srv_sig_blob = nullptr;
	DATA_BLOB *kdc_sig_blob = nullptr;
	DATA_BLOB modified_pac_blob{};
	if (pac_data == nullptr || pac_data_raw == nullptr || kdc_sig_wipe == nullptr || srv_sig_wipe == nullptr) {
		hpool_free(tmp_ctx);
		return NT_STATUS_NO_MEMORY;
	}

	ndr_err = ndr_pull_struct_blob(&pac_data_blob, pac_data, pac_data, korvi::ndr::pull_fn<ndr_pull_PAC_DATA>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		status = ndr_map_error2ntstatus(ndr_err);
		DEBUG(0, ("can't parse the PAC: %s\n", nt_errstr(status)));
		goto out;
	}
	if (pac_data->num_buffers < 4) {
		DEBUG(0, ("less than 4 PAC buffers\n"));
		goto out;
	}
	ndr_err = ndr_pull_struct_blob(&pac_data_blob, pac_data_raw, pac_data_raw,
	                               korvi::ndr::pull_fn<ndr_pull_PAC_DATA_RAW>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		status = ndr_map_error2ntstatus(ndr_err);
		DEBUG(0, ("can't parse the PAC: %s\n", nt_errstr(status)));
		goto out;
	}
	if (pac_data_raw->num_buffers < 4) {
		DEBUG(0, ("less than 4 PAC buffers\n"));
		goto out;
	}
	if (pac_data->num_buffers != pac_data_raw->num_buffers) {
		DEBUG(0, ("misparse! PAC_DATA has %d buffers while PAC_DATA_RAW has %d\n", (int)pac_data->num_buffers,
		          (int)pac_data_raw->num_buffers));
		goto out;
	}
	for (uint32_t i = 0; i < pac_data->num_buffers; i++) {
		struct PAC_BUFFER *data_buf = &pac_data->buffers[i];
		struct PAC_BUFFER_RAW *raw_buf = &pac_data_raw->buffers[i];
		if (data_buf->type != raw_buf->type) {
			DEBUG(0, ("misparse! PAC_DATA buffer %d has type %d while PAC_DATA_RAW has %d\n", (int)i,
			          (int)data_buf->type, (int)raw_buf->type));
			goto out;
		}
		if (data_buf->info == nullptr || raw_buf->info == nullptr) {
			continue;
		}
		switch (data_buf->type) {
		case PAC_TYPE_LOGON_INFO:
			if (data_buf->info->logon_info.info != nullptr) {
				logon_info = data_buf->info->logon_info.info;
			}
			break;
		case PAC_TYPE_SRV_CHECKSUM:
			srv_sig_ptr = &data_buf->info->srv_cksum;
			srv_sig_blob = &raw_buf->info->remaining;
			break;
		case PAC_TYPE_KDC_CHECKSUM:
			kdc_sig_ptr = &data_buf->info->kdc_cksum;
			kdc_sig_blob = &raw_buf->info->remaining;
			break;
		case PAC_TYPE_LOGON_NAME:
			logon_name = &data_buf->info->logon_name;
			break;
		default:
			break;
		}
	}
	if (logon_info == nullptr) {
		DEBUG(0, ("PAC no logon_info\n"));
		goto out;
	}
	if (logon_name == nullptr) {
		DEBUG(0, ("PAC no logon_name\n"));
		goto out;
	}
	if (srv_sig_ptr == nullptr || srv_sig_blob == nullptr) {
		DEBUG(0, ("PAC no srv_key\n"));
		goto out;
	}
	if (kdc_sig_ptr == nullptr || kdc_sig_blob == nullptr) {
		DEBUG(0, ("PAC no kdc_key\n"));
		goto out;
	}

	// Zero both signatures in the raw view and re-encode: that is the
	// layout the server signature was made over.
	ndr_err = ndr_pull_struct_blob(kdc_sig_blob, kdc_sig_wipe, kdc_sig_wipe,
	                               korvi::ndr::pull_fn<ndr_pull_PAC_SIGNATURE_DATA>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		status = ndr_map_error2ntstatus(ndr_err);
		DEBUG(0, ("can't parse the KDC signature: %s\n", nt_errstr(status)));
		goto out;
	}
	ndr_err = ndr_pull_struct_blob(srv_sig_blob, srv_sig_wipe, srv_sig_wipe,
	                               korvi::ndr::pull_fn<ndr_pull_PAC_SIGNATURE_DATA>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		status = ndr_map_error2ntstatus(ndr_err);
		DEBUG(0, ("can't parse the SRV signature: %s\n", nt_errstr(status)));
		goto out;
	}
	memset(kdc_sig_wipe->signature.data, 0, kdc_sig_wipe->signature.length);
	memset(srv_sig_wipe->signature.data, 0, srv_sig_wipe->signature.length);
	ndr_err = ndr_push_struct_blob(kdc_sig_blob, pac_data_raw, kdc_sig_wipe,
	                               korvi::ndr::push_fn<ndr_push_PAC_SIGNATURE_DATA>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		status = ndr_map_error2ntstatus(ndr_err);
		DEBUG(0, ("can't repack the KDC signature: %s\n", nt_errstr(status)));
		goto out;
	}
	ndr_err = ndr_push_struct_blob(srv_sig_blob, pac_data_raw, srv_sig_wipe,
	                               korvi::ndr::push_fn<ndr_push_PAC_SIGNATURE_DATA>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		status = ndr_map_error2ntstatus(ndr_err);
		DEBUG(0, ("can't repack the SRV signature: %s\n", nt_errstr(status)));
		goto out;
	}
	ndr_err = ndr_push_struct_blob(&modified_pac_blob, pac_data_raw, pac_data_raw,
	                               korvi::ndr::push_fn<ndr_push_PAC_DATA_RAW>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		status = ndr_map_error2ntstatus(ndr_err);
		DEBUG(0, ("can't repack the RAW PAC: %s\n", nt_errstr(status)));
		goto out;
	}

	if (service_keyblock != nullptr) {
		krb5_error_code ret = check_pac_checksum(modified_pac_blob, srv_sig_ptr, context, service_keyblock);
		if (ret != 0) {
			DEBUG(5, ("PAC Decode: Failed to verify the service signature: %s\n",
			          korvi::krb5::error_text(ret)));
			status = NT_STATUS_ACCESS_DENIED;
			goto out;
		}
		if (krbtgt_keyblock != nullptr) {
			ret = check_pac_checksum(srv_sig_ptr->signature, kdc_sig_ptr, context, krbtgt_keyblock);
			if (ret != 0) {
				DEBUG(1, ("PAC Decode: Failed to verify the KDC signature: %s\n",
				          korvi::krb5::error_text(ret)));
				status = NT_STATUS_ACCESS_DENIED;
				goto out;
			}
		}
	}

	if (tgs_authtime != 0) {
		NTTIME tgs_authtime_nttime;
		unix_to_nt_time(&tgs_authtime_nttime, tgs_authtime);
		if (tgs_authtime_nttime != logon_name->logon_time) {
			DEBUG(2, ("PAC Decode: Logon time mismatch between ticket and PAC!\n"));
			DEBUG(2, ("PAC Decode: PAC: %s\n", nt_time_string(tmp_ctx, logon_name->logon_time)));
			DEBUG(2, ("PAC Decode: Ticket: %s\n", nt_time_string(tmp_ctx, tgs_authtime_nttime)));
			status = NT_STATUS_ACCESS_DENIED;
			goto out;
		}
	}

	if (client_principal != nullptr) {
		char *client_principal_string = nullptr;
		krb5_error_code ret = krb5_unparse_name_flags(
		        context, client_principal, KRB5_PRINCIPAL_UNPARSE_NO_REALM | KRB5_PRINCIPAL_UNPARSE_DISPLAY,
		        &client_principal_string);
		if (ret != 0) {
			DEBUG(2, ("Could not unparse name from ticket to match with name from PAC: [%s]:%s\n",
			          logon_name->account_name != nullptr ? logon_name->account_name : "",
			          korvi::krb5::error_text(ret)));
			goto out;
		}
		bool match = logon_name->account_name != nullptr &&
		             strcmp(client_principal_string, logon_name->account_name) == 0;
		if (!match) {
			DEBUG(2, ("Name in PAC [%s] does not match principal name in ticket [%s]\n",
			          logon_name->account_name != nullptr ? logon_name->account_name : "",
			          client_principal_string));
			krb5_xfree(client_principal_string);
			status = NT_STATUS_ACCESS_DENIED;
			goto out;
		}
		krb5_xfree(client_principal_string);
	}

	DEBUG(3,
	      ("Found account name from PAC: %s [%s]\n",
	       logon_info->info3.base.account_name.string != nullptr ? logon_info->info3.base.account_name.string : "",
	       logon_info->info3.base.full_name.string != nullptr ? logon_info->info3.base.full_name.string : ""));
	DEBUG(10, ("Successfully validated Kerberos PAC\n"));
	if (CHECK_DEBUGLVL(10)) {
		char *s = ndr_print_struct_string(tmp_ctx, korvi::ndr::print_fn<ndr_print_PAC_DATA>, "pac_data",
		                                  pac_data);
		DEBUG(10, ("%s\n", s != nullptr ? s : ""));
	}
	if (pac_data_out != nullptr) {
		*pac_data_out = hpool_steal(mem_ctx, pac_data);
	}
	status = NT_STATUS_OK;
out:
	hpool_free(tmp_ctx);
	return status;
}

NTSTATUS kerberos_pac_logon_info(HPOOL_CTX *mem_ctx, DATA_BLOB blob, krb5_context context,
                                 const krb5_keyblock *krbtgt_keyblock, const krb5_keyblock *service_keyblock,
                                 krb5_const_principal client_principal, time_t tgs_authtime,
                                 struct PAC_LOGON_INFO **logon_info) noexcept
{
	struct PAC_DATA *pac_data = nullptr;
	*logon_info = nullptr;
	NTSTATUS nt_status = kerberos_decode_pac(mem_ctx, blob, context, krbtgt_keyblock, service_keyblock,
	                                         client_principal, tgs_authtime, &pac_data);
	if (!NT_STATUS_IS_OK(nt_status)) {
		return nt_status;
	}
	struct PAC_LOGON_INFO *found = nullptr;
	for (uint32_t i = 0; i < pac_data->num_buffers; i++) {
		if (pac_data->buffers[i].type == PAC_TYPE_LOGON_INFO && pac_data->buffers[i].info != nullptr &&
		    pac_data->buffers[i].info->logon_info.info != nullptr) {
			found = pac_data->buffers[i].info->logon_info.info;
		}
	}
	if (found == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	*logon_info = found;
	return NT_STATUS_OK;
}

krb5_error_code kerberos_encode_pac(HPOOL_CTX *mem_ctx, struct PAC_DATA *pac_data, krb5_context context,
                                    const krb5_keyblock *krbtgt_keyblock, const krb5_keyblock *service_keyblock,
                                    DATA_BLOB *pac) noexcept
{
	krb5_error_code ret;
	struct PAC_SIGNATURE_DATA *kdc_checksum = nullptr;
	struct PAC_SIGNATURE_DATA *srv_checksum = nullptr;
	enum ndr_err_code ndr_err;
	DATA_BLOB zero_blob{};
	for (uint32_t i = 0; i < pac_data->num_buffers; i++) {
		if (pac_data->buffers[i].type != PAC_TYPE_KDC_CHECKSUM || pac_data->buffers[i].info == nullptr) {
			continue;
		}
		kdc_checksum = &pac_data->buffers[i].info->kdc_cksum;
		ret = size_signature(mem_ctx, context, krbtgt_keyblock, kdc_checksum);
		if (ret != 0) {
			DEBUG(2, ("making krbtgt PAC checksum failed: %s\n", korvi::krb5::error_text(ret)));
			return ret;
		}
	}
	for (uint32_t i = 0; i < pac_data->num_buffers; i++) {
		if (pac_data->buffers[i].type != PAC_TYPE_SRV_CHECKSUM || pac_data->buffers[i].info == nullptr) {
			continue;
		}
		srv_checksum = &pac_data->buffers[i].info->srv_cksum;
		ret = size_signature(mem_ctx, context, service_keyblock, srv_checksum);
		if (ret != 0) {
			DEBUG(2, ("making service PAC checksum failed: %s\n", korvi::krb5::error_text(ret)));
			return ret;
		}
	}
	if (kdc_checksum == nullptr) {
		DEBUG(2, ("Invalid PAC constructed for signing, no KDC checksum present!"));
		return EINVAL;
	}
	if (srv_checksum == nullptr) {
		DEBUG(2, ("Invalid PAC constructed for signing, no SRV checksum present!"));
		return EINVAL;
	}
	memset(kdc_checksum->signature.data, 0, kdc_checksum->signature.length);
	memset(srv_checksum->signature.data, 0, srv_checksum->signature.length);
	ndr_err = ndr_push_struct_blob(&zero_blob, mem_ctx, pac_data, korvi::ndr::push_fn<ndr_push_PAC_DATA>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		DEBUG(1, ("PAC (presig) push failed: %s\n", nt_errstr(ndr_map_error2ntstatus(ndr_err))));
		return EINVAL;
	}
	ret = smb_krb5_make_pac_checksum(mem_ctx, &zero_blob, context, service_keyblock, &srv_checksum->type,
	                                 &srv_checksum->signature);
	data_blob_free(&zero_blob);
	if (ret != 0) {
		DEBUG(2, ("making service PAC checksum failed: %s\n", korvi::krb5::error_text(ret)));
		return ret;
	}
	ret = smb_krb5_make_pac_checksum(mem_ctx, &srv_checksum->signature, context, krbtgt_keyblock,
	                                 &kdc_checksum->type, &kdc_checksum->signature);
	if (ret != 0) {
		DEBUG(2, ("making krbtgt PAC checksum failed: %s\n", korvi::krb5::error_text(ret)));
		return ret;
	}
	ndr_err = ndr_push_struct_blob(pac, mem_ctx, pac_data, korvi::ndr::push_fn<ndr_push_PAC_DATA>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		DEBUG(1, ("PAC (final) push failed: %s\n", nt_errstr(ndr_map_error2ntstatus(ndr_err))));
		return EINVAL;
	}
	return 0;
}

krb5_error_code kerberos_create_pac(HPOOL_CTX *mem_ctx, struct auth_user_info_dc *user_info_dc, krb5_context context,
                                    const krb5_keyblock *krbtgt_keyblock, const krb5_keyblock *service_keyblock,
                                    krb5_principal client_principal, time_t tgs_authtime, DATA_BLOB *pac) noexcept
{
	auto *pac_data = hpool_zero(mem_ctx, struct PAC_DATA);
	if (pac_data == nullptr) {
		return ENOMEM;
	}
	pac_data->num_buffers = 4;
	pac_data->version = 0;
	pac_data->buffers = hpool_zero_array(pac_data, struct PAC_BUFFER, 4);
	if (pac_data->buffers == nullptr) {
		hpool_free(pac_data);
		return ENOMEM;
	}
	const PAC_TYPE types[4] = {PAC_TYPE_LOGON_INFO, PAC_TYPE_LOGON_NAME, PAC_TYPE_SRV_CHECKSUM,
	                           PAC_TYPE_KDC_CHECKSUM};
	for (int i = 0; i < 4; i++) {
		pac_data->buffers[i].type = types[i];
		pac_data->buffers[i].info = hpool_zero(pac_data->buffers, union PAC_INFO);
		if (pac_data->buffers[i].info == nullptr) {
			hpool_free(pac_data);
			return ENOMEM;
		}
	}
	auto *logon_info = hpool_zero(pac_data->buffers[0].info, struct PAC_LOGON_INFO);
	if (logon_info == nullptr) {
		hpool_free(pac_data);
		return ENOMEM;
	}
	pac_data->buffers[0].info->logon_info.info = logon_info;
	struct netr_SamInfo3 *sam3 = nullptr;
	NTSTATUS nt_status = auth_convert_user_info_dc_saminfo3(logon_info, user_info_dc, &sam3);
	if (!NT_STATUS_IS_OK(nt_status)) {
		DEBUG(1, ("Getting Korvi info failed: %s\n", nt_errstr(nt_status)));
		hpool_free(pac_data);
		return EINVAL;
	}
	logon_info->info3 = *sam3;

	char *name = nullptr;
	krb5_error_code ret = krb5_unparse_name_flags(
	        context, client_principal, KRB5_PRINCIPAL_UNPARSE_NO_REALM | KRB5_PRINCIPAL_UNPARSE_DISPLAY, &name);
	if (ret != 0) {
		hpool_free(pac_data);
		return ret;
	}
	struct PAC_LOGON_NAME *logon_name = &pac_data->buffers[1].info->logon_name;
	logon_name->account_name = hpool_strdup(pac_data, name);
	krb5_xfree(name);
	if (logon_name->account_name == nullptr) {
		hpool_free(pac_data);
		return ENOMEM;
	}
	unix_to_nt_time(&logon_name->logon_time, tgs_authtime);

	ret = kerberos_encode_pac(mem_ctx, pac_data, context, krbtgt_keyblock, service_keyblock, pac);
	hpool_free(pac_data);
	return ret;
}

krb5_error_code kerberos_pac_to_user_info_dc(HPOOL_CTX *mem_ctx, krb5_pac pac, krb5_context context,
                                             struct auth_user_info_dc **user_info_dc,
                                             struct PAC_SIGNATURE_DATA *pac_srv_sig,
                                             struct PAC_SIGNATURE_DATA *pac_kdc_sig) noexcept
{
	HPOOL_CTX *tmp_ctx = hpool_new(mem_ctx);
	if (tmp_ctx == nullptr) {
		return ENOMEM;
	}
	krb5_data pac_logon_info_in;
	krb5_error_code ret = krb5_pac_get_buffer(context, pac, PAC_TYPE_LOGON_INFO, &pac_logon_info_in);
	if (ret != 0) {
		hpool_free(tmp_ctx);
		return EINVAL;
	}
	DATA_BLOB pac_logon_info_in_blob{(uint8_t *)pac_logon_info_in.data, pac_logon_info_in.length};
	union PAC_INFO info;
	memset(&info, 0, sizeof(info));
	enum ndr_err_code ndr_err = ndr_pull_union_blob(&pac_logon_info_in_blob, tmp_ctx, &info, PAC_TYPE_LOGON_INFO,
	                                                korvi::ndr::pull_fn<ndr_pull_PAC_INFO>);
	krb5_data_free(&pac_logon_info_in);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err) || info.logon_info.info == nullptr) {
		DEBUG(0, ("can't parse the PAC LOGON_INFO: %s\n", nt_errstr(ndr_map_error2ntstatus(ndr_err))));
		hpool_free(tmp_ctx);
		return EINVAL;
	}
	struct auth_user_info_dc *dc = nullptr;
	NTSTATUS nt_status = make_user_info_dc_pac(mem_ctx, info.logon_info.info, &dc);
	if (!NT_STATUS_IS_OK(nt_status)) {
		hpool_free(tmp_ctx);
		return EINVAL;
	}
	struct {
		struct PAC_SIGNATURE_DATA *out;
		uint32_t type;
		const char *what;
	} sigs[2] = {{pac_srv_sig, PAC_TYPE_SRV_CHECKSUM, "can't parse the server signature: %s\n"},
	             {pac_kdc_sig, PAC_TYPE_KDC_CHECKSUM, "can't parse the KDC signature: %s\n"}};
	for (auto &s : sigs) {
		if (s.out == nullptr) {
			continue;
		}
		krb5_data in;
		ret = krb5_pac_get_buffer(context, pac, s.type, &in);
		if (ret != 0) {
			hpool_free(dc);
			hpool_free(tmp_ctx);
			return ret;
		}
		DATA_BLOB blob{(uint8_t *)in.data, in.length};
		ndr_err = ndr_pull_struct_blob(&blob, mem_ctx, s.out, korvi::ndr::pull_fn<ndr_pull_PAC_SIGNATURE_DATA>);
		krb5_data_free(&in);
		if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
			DEBUG(0, (s.what, nt_errstr(ndr_map_error2ntstatus(ndr_err))));
			hpool_free(dc);
			hpool_free(tmp_ctx);
			return EINVAL;
		}
	}
	*user_info_dc = dc;
	hpool_free(tmp_ctx);
	return 0;
}

NTSTATUS kerberos_pac_blob_to_user_info_dc(HPOOL_CTX *mem_ctx, DATA_BLOB pac_blob, krb5_context context,
                                           struct auth_user_info_dc **user_info_dc,
                                           struct PAC_SIGNATURE_DATA *pac_srv_sig,
                                           struct PAC_SIGNATURE_DATA *pac_kdc_sig) noexcept
{
	krb5_pac pac = nullptr;
	krb5_error_code ret = krb5_pac_parse(context, pac_blob.data, pac_blob.length, &pac);
	if (ret != 0) {
		return map_nt_error_from_unix_common(ret);
	}
	ret = kerberos_pac_to_user_info_dc(mem_ctx, pac, context, user_info_dc, pac_srv_sig, pac_kdc_sig);
	krb5_pac_free(context, pac);
	if (ret != 0) {
		return map_nt_error_from_unix_common(ret);
	}
	return NT_STATUS_OK;
}
