// Hand-written pushes of records that hold a count and an array: a count
// with no array behind it is refused as the generated records refuse it,
// before anything is written, never read through the NULL.
#include "ndr_engine_util.h"

#include "common/log_capture.h"

#include <korvi/gen/ndr_dcerpc.h>
#include <korvi/gen/ndr_dnsp.h>
#include <korvi/gen/ndr_dnsserver.h>
#include <korvi/gen/ndr_security.h>

#include <functional>

using namespace ndrtest;

TEST(NdrEngineNullArray, ACountWithNoArrayIsRefused)
{
	struct dnsp_string_list txt = {2, nullptr};
	struct DNS_RPC_RECORD_STRING names = {2, nullptr};
	struct DNS_RPC_RECORDS_ARRAY records = {2, nullptr};
	struct security_acl acl = {SECURITY_ACL_REVISION_NT4, 0, 2, nullptr};
	struct dcerpc_sec_verification_trailer trailer = {};
	trailer.count.count = 2;
	const struct {
		const char *name;
		std::function<enum ndr_err_code(struct ndr_push *)> push;
	} rows[] = {
	        {"dnsp_string_list", [&](struct ndr_push *n) { return ndr_push_dnsp_string_list(n, NDR_SCALARS, &txt); }},
	        {"DNS_RPC_RECORD_STRING",
	         [&](struct ndr_push *n) { return ndr_push_DNS_RPC_RECORD_STRING(n, NDR_SCALARS, &names); }},
	        {"DNS_RPC_RECORDS_ARRAY",
	         [&](struct ndr_push *n) { return ndr_push_DNS_RPC_RECORDS_ARRAY(n, NDR_SCALARS, &records); }},
	        {"security_acl",
	         [&](struct ndr_push *n) { return ndr_push_security_acl(n, NDR_SCALARS | NDR_BUFFERS, &acl); }},
	        {"dcerpc_sec_verification_trailer", [&](struct ndr_push *n) {
		         return ndr_push_dcerpc_sec_verification_trailer(n, NDR_SCALARS | NDR_BUFFERS, &trailer);
	         }},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		Mem m;
		struct ndr_push *n = push_with(m.ctx);
		ASSERT_NE(n, nullptr);
		LogCapture log;
		EXPECT_EQ(r.push(n), NDR_ERR_INVALID_POINTER);
		EXPECT_EQ(n->offset, 0u);
		EXPECT_TRUE(log.has("with 2 elements")) << log.text;
	}
}
