// The password write with every allocation failing in turn, over an
// in-process backend that answers each write as the password module does.
#include <cstring>

#include <gtest/gtest.h>

#include <korvi/dsdb_password.h>
#include <korvi/status.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"

namespace {

int answer_modify(struct vrx_module *, struct vrx_request *req)
{
	struct vrx_control **ctrls = hpool_zero_array(req, struct vrx_control *, 2);
	struct vrx_control *c = ctrls != nullptr ? hpool_zero(ctrls, struct vrx_control) : nullptr;
	auto *st = c != nullptr ? hpool_zero(c, struct dsdb_control_password_change_status) : nullptr;
	if (st == nullptr)
		return vrx_module_done(req, nullptr, nullptr, VRX_ERR_OPERATIONS_ERROR);
	st->domain_data.minPwdLength = 7;
	c->oid = DSDB_CONTROL_PASSWORD_CHANGE_STATUS_OID;
	c->data = st;
	ctrls[0] = c;
	return vrx_module_done(req, ctrls, nullptr, VRX_SUCCESS);
}

int answer_done(struct vrx_module *, struct vrx_request *req)
{
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

int transaction_ok(struct vrx_module *)
{
	return VRX_SUCCESS;
}

const struct vrx_module_ops answer_ops = {.name = "pwanswer",
                                          .init_context = nullptr,
                                          .search = answer_done,
                                          .add = nullptr,
                                          .modify = answer_modify,
                                          .del = nullptr,
                                          .rename = nullptr,
                                          .request = nullptr,
                                          .extended = nullptr,
                                          .start_transaction = transaction_ok,
                                          .prepare_commit = transaction_ok,
                                          .end_transaction = transaction_ok,
                                          .del_transaction = transaction_ok};

int answer_connect(struct vrx_context *vrx, const char *, unsigned int, const char *[], struct vrx_module **module)
{
	*module = vrx_module_new(vrx, vrx, "pwanswer", &answer_ops);
	return *module != nullptr ? VRX_SUCCESS : VRX_ERR_OPERATIONS_ERROR;
}

TEST(PasswordWrite, AllocationFailures)
{
	static bool registered = false;
	if (!registered) {
		ASSERT_EQ(vrx_register_backend("pwanswer", answer_connect, false), VRX_SUCCESS);
		registered = true;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct vrx_context *vrx = vrx_init(mem, nullptr);
	ASSERT_NE(vrx, nullptr);
	ASSERT_EQ(vrx_connect(vrx, "pwanswer://", 0, nullptr), VRX_SUCCESS);
	struct vrx_dn *user = vrx_dn_new(mem, vrx, "CN=u,DC=x");
	struct samr_Password nt, old_nt;
	memset(nt.hash, 1, 16);
	memset(old_nt.hash, 2, 16);
	size_t runs = korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct samr_DomInfo1 *info = nullptr;
		enum samPwdChangeReason reason;
		NTSTATUS st = samdb_set_password(vrx, ctx, user, nullptr, nullptr, nullptr, &nt, nullptr, &old_nt,
		                                 &reason, &info);
		if (!NT_STATUS_IS_OK(st)) {
			// the request itself may fail for lack of memory inside the
			// database, which reports it as an operations error
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
			            NT_STATUS_EQUAL(st, NT_STATUS_UNSUCCESSFUL))
			        << nt_errstr(st);
			if (NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY)) {
				EXPECT_EQ(info, nullptr);
			}
			if (info != nullptr)
				hpool_free(info);
		} else {
			EXPECT_EQ(info->min_password_length, 7);
		}
		return NT_STATUS_IS_OK(st);
	});
	EXPECT_GT(runs, 3u); // the write allocates, so it was failed on the way
	hpool_free(mem);
}

} // namespace
