// The server side's credential states, one record per client computer in a
// small database shared by the server processes. The store is opened per
// operation; the check of an authenticated call holds the record's lock
// from the read to the store of the stepped chain, so that two processes
// serving one client take their steps one after the other.
#include <korvi/schannel_state.h>

#include <korvi/charset.h>
#include <korvi/dbwrap.h>
#include <korvi/debug.h>
#include <korvi/kvf_util.h>
#include <korvi/ndr.h>
#include <korvi/netlogon_creds.h>
#include <korvi/status.h>
#include <korvi/param.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "ndr/typed_fn.h"
#include "security/security_internal.h"

#define SECRETS_SCHANNEL_STATE "SECRETS/SCHANNEL"

namespace {

constexpr int KVF_NOSYNC = KVF_SKIP_SYNC;

char *schannel_key(HPOOL_CTX *mem_ctx, const char *computer_name)
{
	char *upper = strupper_hpool(mem_ctx, computer_name);
	if (upper == nullptr) {
		return nullptr;
	}
	char *key = hpool_asprintf(mem_ctx, "%s/%s", SECRETS_SCHANNEL_STATE, upper);
	hpool_free(upper);
	return key;
}

int creds_destructor(struct netlogon_creds_CredentialState *creds)
{
	burn(creds->session_key, sizeof(creds->session_key));
	burn(&creds->seed, sizeof(creds->seed));
	return 0;
}

// With rec (the record locked under the same key) the value goes through
// the held lock.
NTSTATUS schannel_store_session_key_kvf(struct db_context *db_sc, HPOOL_CTX *mem_ctx,
                                        const struct netlogon_creds_CredentialState *creds,
                                        struct db_record *rec = nullptr)
{
	if (creds->computer_name == nullptr || strlen(creds->computer_name) > 15) {
		// No NetBIOS name is longer; such a key would never be looked up.
		return STATUS_BUFFER_OVERFLOW;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	char *keystr = tmp != nullptr ? schannel_key(tmp, creds->computer_name) : nullptr;
	if (keystr == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB blob = {nullptr, 0};
	enum ndr_err_code ndr_err =
	        ndr_push_struct_blob(&blob, tmp, creds, korvi::ndr::push_fn<ndr_push_netlogon_creds_CredentialState>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		hpool_free(tmp);
		return ndr_map_error2ntstatus(ndr_err);
	}
	KVF_DATA value = {blob.data, blob.length};
	NTSTATUS status = rec != nullptr ? dbwrap_record_store(rec, value, KVF_STORE_REPLACE)
	                                 : dbwrap_store_bystring(db_sc, keystr, value, KVF_STORE_REPLACE);
	burn(blob.data, blob.length);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Unable to add %s to session key db - %s\n", keystr, nt_errstr(status)));
		hpool_free(tmp);
		return status;
	}
	DEBUG(3, ("schannel_store_session_key_kvf: stored schannel info with key %s\n", keystr));
	if (CHECK_DEBUGLVL(10)) {
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_netlogon_creds_CredentialState>, "creds", creds);
	}
	hpool_free(tmp);
	return NT_STATUS_OK;
}

NTSTATUS schannel_fetch_session_key_kvf(struct db_context *db_sc, HPOOL_CTX *mem_ctx, const char *computer_name,
                                        struct netlogon_creds_CredentialState **pcreds, struct db_record *rec = nullptr)
{
	*pcreds = nullptr;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	char *keystr = tmp != nullptr ? schannel_key(tmp, computer_name) : nullptr;
	if (keystr == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	KVF_DATA value = {nullptr, 0};
	NTSTATUS status = NT_STATUS_OK;
	if (rec != nullptr) {
		value = dbwrap_record_get_value(rec);
		if (value.dptr == nullptr) {
			status = NT_STATUS_NOT_FOUND;
		}
	} else {
		status = dbwrap_fetch_bystring(db_sc, tmp, keystr, &value);
	}
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(10, ("schannel_fetch_session_key_kvf: Failed to find entry with key %s\n", keystr));
		hpool_free(tmp);
		return status;
	}
	auto *creds = hpool_zero(mem_ctx, struct netlogon_creds_CredentialState);
	if (creds == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	hpool_set_destructor(creds, creds_destructor);
	DATA_BLOB blob = {value.dptr, value.dsize};
	enum ndr_err_code ndr_err =
	        ndr_pull_struct_blob(&blob, creds, creds, korvi::ndr::pull_fn<ndr_pull_netlogon_creds_CredentialState>);
	if (rec == nullptr) {
		burn(value.dptr, value.dsize);
	}
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		hpool_free(creds);
		hpool_free(tmp);
		return ndr_map_error2ntstatus(ndr_err);
	}
	if (CHECK_DEBUGLVL(10)) {
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_netlogon_creds_CredentialState>, "creds", creds);
	}
	DEBUG(3, ("schannel_fetch_session_key_kvf: restored schannel info key %s\n", keystr));
	hpool_free(tmp);
	*pcreds = creds;
	return NT_STATUS_OK;
}

} // namespace

KORVI_EXPORT struct db_context *open_schannel_session_store(HPOOL_CTX *mem_ctx,
                                                            struct loadparm_context *lp_ctx) noexcept
{
	char *fname = lpcfg_private_db_path(mem_ctx, lp_ctx, "schannel_store");
	if (fname == nullptr) {
		return nullptr;
	}
	struct db_context *db_sc = dbwrap_local_open(mem_ctx, lp_ctx, fname, 0, KVF_CLEAR_IF_FIRST | KVF_NOSYNC,
	                                             O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_NONE, DBWRAP_FLAG_NONE);
	if (db_sc == nullptr) {
		DEBUG(0, ("open_schannel_session_store: Failed to open %s - %s\n", fname, strerror(errno)));
	}
	hpool_free(fname);
	return db_sc;
}

KORVI_EXPORT NTSTATUS schannel_get_creds_state(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                               const char *computer_name,
                                               struct netlogon_creds_CredentialState **_creds) noexcept
{
	if (computer_name == nullptr || _creds == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *tmpctx = hpool_named_const(mem_ctx, 0, "schannel_get_creds_state");
	if (tmpctx == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct db_context *db_sc = open_schannel_session_store(tmpctx, lp_ctx);
	if (db_sc == nullptr) {
		hpool_free(tmpctx);
		return NT_STATUS_ACCESS_DENIED;
	}
	struct netlogon_creds_CredentialState *creds = nullptr;
	NTSTATUS status = schannel_fetch_session_key_kvf(db_sc, tmpctx, computer_name, &creds);
	if (NT_STATUS_IS_OK(status)) {
		*_creds = hpool_steal(mem_ctx, creds);
	}
	hpool_free(tmpctx);
	return status;
}

KORVI_EXPORT NTSTATUS schannel_save_creds_state(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                const struct netlogon_creds_CredentialState *creds) noexcept
{
	if (creds == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *tmpctx = hpool_named_const(mem_ctx, 0, "schannel_save_creds_state");
	if (tmpctx == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct db_context *db_sc = open_schannel_session_store(tmpctx, lp_ctx);
	if (db_sc == nullptr) {
		hpool_free(tmpctx);
		return NT_STATUS_ACCESS_DENIED;
	}
	NTSTATUS status = schannel_store_session_key_kvf(db_sc, tmpctx, creds);
	hpool_free(tmpctx);
	return status;
}

KORVI_EXPORT NTSTATUS schannel_check_creds_state(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                 const char *computer_name,
                                                 const struct netr_Authenticator *received_authenticator,
                                                 struct netr_Authenticator *return_authenticator,
                                                 struct netlogon_creds_CredentialState **creds_out) noexcept
{
	if (creds_out != nullptr) {
		*creds_out = nullptr;
	}
	if (computer_name == nullptr || return_authenticator == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *tmpctx = hpool_named_const(mem_ctx, 0, "schannel_check_creds_state");
	if (tmpctx == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_OK;
	struct db_context *db_sc = nullptr;
	struct db_record *record = nullptr;
	struct netlogon_creds_CredentialState *creds = nullptr;
	char *keystr = schannel_key(tmpctx, computer_name);
	if (keystr == nullptr) {
		status = NT_STATUS_NO_MEMORY;
		goto done;
	}
	db_sc = open_schannel_session_store(tmpctx, lp_ctx);
	if (db_sc == nullptr) {
		status = NT_STATUS_ACCESS_DENIED;
		goto done;
	}
	// Held until tmpctx goes: a second process serving this client waits
	// here and then reads our step.
	record = dbwrap_fetch_locked(db_sc, tmpctx, string_term_kvf_data(keystr));
	if (record == nullptr) {
		status = NT_STATUS_INTERNAL_DB_ERROR;
		goto done;
	}
	status = schannel_fetch_session_key_kvf(db_sc, tmpctx, computer_name, &creds, record);
	if (!NT_STATUS_IS_OK(status)) {
		goto done;
	}
	status = netlogon_creds_server_step_check(creds, received_authenticator, return_authenticator);
	if (!NT_STATUS_IS_OK(status)) {
		goto done;
	}
	status = schannel_store_session_key_kvf(db_sc, tmpctx, creds, record);
	if (!NT_STATUS_IS_OK(status)) {
		goto done;
	}
	if (creds_out != nullptr) {
		*creds_out = hpool_steal(mem_ctx, creds);
	}
done:
	hpool_free(tmpctx);
	return status;
}
