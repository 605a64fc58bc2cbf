// A test-tree authentication context: one account (its NT hash), the
// challenge it hands out, and the password check of the security area.
#pragma once

#include <korvi/gen/ndr_auth.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/ntlm.h>

#include <cstring>
#include <string>

#include "auth/gensec_internal.h"

namespace korvi::test {

struct fake_auth {
	struct auth4_context *ctx = nullptr;
	uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	std::string user = "alice";
	struct samr_Password nt = {};
	struct samr_Password lm = {};
	std::string last_set_by;
	int checks = 0;

	// The context lives under mem: the security contexts hold references.
	fake_auth(HPOOL_CTX *mem, const char *password)
	{
		E_md4hash(password, nt.hash);
		E_deshash(password, lm.hash);
		ctx = hpool_zero(mem, struct auth4_context);
		if (ctx == nullptr)
			return; // the caller sees no context
		ctx->private_data = this;
		ctx->get_challenge_fn = [](struct auth4_context *a, uint8_t chal[8]) {
			memcpy(chal, self(a)->challenge, 8);
			return NT_STATUS_OK;
		};
		ctx->set_challenge_fn = [](struct auth4_context *a, const uint8_t chal[8], const char *by) {
			memcpy(self(a)->challenge, chal, 8);
			self(a)->last_set_by = by;
			return NT_STATUS_OK;
		};
		ctx->check_password_fn = [](struct auth4_context *a, HPOOL_CTX *mem,
		                            const struct auth_usersupplied_info *ui, void **info, DATA_BLOB *uk,
		                            DATA_BLOB *lk) {
			fake_auth *f = self(a);
			f->checks++;
			DATA_BLOB chal = data_blob_const(f->challenge, 8);
			NTSTATUS st =
			        ntlm_password_check(mem, true, true, ui->logon_parameters, &chal, &ui->lm_response,
			                            &ui->nt_response, f->user.c_str(), ui->client_account_name,
			                            ui->client_domain_name, &f->lm, &f->nt, uk, lk);
			*info = nullptr;
			return st;
		};
		ctx->session_info_fn = [](struct auth4_context *a, HPOOL_CTX *mem, void *, const char *, uint32_t,
		                          struct auth_session_info **out) {
			(void)a;
			*out = hpool_zero(mem, struct auth_session_info);
			return *out != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
		};
	}
	static fake_auth *self(struct auth4_context *a) { return (fake_auth *)a->private_data; }
};

} // namespace korvi::test
