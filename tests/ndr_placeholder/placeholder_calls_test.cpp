// The seven placeholder interfaces: their tables as the registry finds
// them, and the two kinds of call (empty, result-only) through the rows.
#include "ndr_mgmt/mgmt_util.h"

#include <korvi/gen/ndr_msgsvc.h>
#include <korvi/gen/ndr_policyagent.h>
#include <korvi/gen/ndr_scerpc.h>
#include <korvi/gen/ndr_trkwks.h>
#include <korvi/gen/ndr_w32time.h>
#include <korvi/gen/ndr_wzcsvc.h>

#include <vector>

using namespace mgmt_test;

namespace {

struct Iface {
	const struct ndr_interface_table *table;
	const char *name;
	const char *uuid;
	uint32_t if_version;
	const char *helpstring;
	const char *first_endpoint;
	uint32_t endpoints;
	bool result_only;
	std::vector<const char *> calls;
};

const Iface kIfaces[] = {
        {&ndr_table_msgsvc,
         "msgsvc",
         "17fdd703-1827-4e34-79d4-24a55c53bb37",
         0x00000001,
         "Messaging Service",
         "ncacn_np:[\\pipe\\msgsvc]",
         1,
         false,
         {"NetrMessageNameAdd", "NetrMessageNameEnum", "NetrMessageNameGetInfo", "NetrMessageNameDel"}},
        {&ndr_table_msgsvcsend,
         "msgsvcsend",
         "5a7b91f8-ff00-11d0-a9b2-00c04fb6e6fc",
         0x00000001,
         nullptr,
         "ncacn_np:[\\pipe\\msgsvcsend]",
         1,
         false,
         {"NetrSendMessage"}},
        {&ndr_table_policyagent,
         "policyagent",
         "d335b8f6-cb31-11d0-b0f9-006097ba4e54",
         0x00050001,
         "IPSec Policy Agent",
         "ncacn_np:[\\pipe\\policyagent]",
         1,
         true,
         {"policyagent_Dummy"}},
        {&ndr_table_scerpc,
         "scerpc",
         "93149ca2-973b-11d1-8c39-00c04fb984f9",
         0x00000000,
         "Security Configuration Editor",
         "ncacn_np:[\\pipe\\scerpc]",
         1,
         true,
         {"scerpc_Unknown0"}},
        {&ndr_table_trkwks,
         "trkwks",
         "300f3532-38cc-11d0-a3f0-0020af6b0add",
         0x00020001,
         "Distributed Key Tracking Service",
         "ncacn_np:[\\pipe\\trkwks]",
         1,
         true,
         {"trkwks_Unknown0"}},
        {&ndr_table_w32time,
         "w32time",
         "8fb6d884-2388-11d0-8c35-00c04fda2795",
         0x00010004,
         "Win32 Time Server",
         "ncacn_np:[\\pipe\\srvsvc]",
         5,
         true,
         {"w32time_SyncTime", "w32time_GetNetLogonServiceBits", "w32time_QueryProviderStatus"}},
        {&ndr_table_wzcsvc,
         "wzcsvc",
         "621dff68-3c39-4c6c-aae3-e68e2c6503ad",
         0x00000001,
         "Wireless Configuration Service",
         "ncacn_np:[\\pipe\\wzcsvc]",
         1,
         false,
         {"wzcsvc_EnumInterfaces", "wzcsvc_QueryInterface", "wzcsvc_SetInterface", "wzcsvc_RefreshInterface",
          "wzcsvc_QueryContext", "wzcsvc_SetContext", "wzcsvc_EapolUIResponse", "wzcsvc_EapolGetCustomAuthData",
          "wzcsvc_EapolSetCustomAuthData", "wzcsvc_EapolGetInterfaceParams", "wzcsvc_EapolSetInterfaceParams",
          "wzcsvc_EapolReAuthenticateInterface", "wzcsvc_EapolQueryInterfaceState", "wzcsvc_OpenWZCDbLogSession",
          "wzcsvc_CloseWZCDbLogSession", "wzcsvc_EnumWZCDbLogRecords", "wzcsvc_FlushWZCdbLog",
          "wzcsvc_GetWZCDbLogRecord"}},
};

} // namespace

TEST(PlaceholderTables, IdentitiesAndLookup)
{
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	Mem m;
	for (const Iface &i : kIfaces) {
		SCOPED_TRACE(i.name);
		const struct ndr_interface_table *t = i.table;
		EXPECT_EQ(ndr_table_by_name(i.name), t);
		EXPECT_EQ(ndr_table_by_syntax(&t->syntax_id), t);
		EXPECT_STREQ(GUID_string(m.ctx, &t->syntax_id.uuid), i.uuid);
		EXPECT_EQ(t->syntax_id.if_version, i.if_version);
		if (i.helpstring == nullptr) {
			EXPECT_EQ(t->helpstring, nullptr);
		} else {
			EXPECT_STREQ(t->helpstring, i.helpstring);
		}
		ASSERT_EQ(t->endpoints->count, i.endpoints);
		EXPECT_STREQ(t->endpoints->names[0], i.first_endpoint);
		ASSERT_EQ(t->authservices->count, 1u);
		EXPECT_STREQ(t->authservices->names[0], "host");
		ASSERT_EQ(t->num_calls, i.calls.size());
		for (size_t c = 0; c < i.calls.size(); c++) {
			EXPECT_STREQ(t->calls[c].name, i.calls[c]);
			EXPECT_EQ(t->calls[c].in_pipes.num_pipes, 0u);
		}
		EXPECT_EQ(t->calls[i.calls.size()].name, nullptr);
	}
	const struct ndr_interface_table *w = ndr_table_by_name("w32time");
	ASSERT_NE(w, nullptr);
	EXPECT_STREQ(w->endpoints->names[4], "ncacn_np:[\\pipe\\wkssvc]");
}

// Empty calls marshal nothing and leave a peer's stray bytes unread;
// result-only calls answer with the status alone; other flags fail.
TEST(PlaceholderCalls, EmptyAndResultOnly)
{
	for (const Iface &i : kIfaces) {
		SCOPED_TRACE(i.name);
		NdrCalls calls(i.table);
		for (uint32_t op = 0; op < i.table->num_calls; op++) {
			Mem m;
			void *r = calls.record(m.ctx, op);
			enum ndr_err_code err;
			EXPECT_EQ(to_hex(calls.push(m.ctx, op, NDR_IN, r, &err)), "");
			EXPECT_EQ(err, NDR_ERR_SUCCESS);
			Bytes out = calls.push(m.ctx, op, NDR_OUT, r, &err);
			EXPECT_EQ(err, NDR_ERR_SUCCESS);
			EXPECT_EQ(to_hex(out), i.result_only ? "00000000" : "");
			calls.push(m.ctx, op, 0x80, r, &err);
			EXPECT_EQ(err, NDR_ERR_FLAGS);

			Bytes stray = hex("05000000");
			struct ndr_pull *pull = pull_over(m.ctx, stray, 0);
			EXPECT_EQ(calls.row(op)->ndr_pull(pull, NDR_IN, r), NDR_ERR_SUCCESS);
			EXPECT_EQ(pull->offset, 0u) << "a request reads nothing";
			EXPECT_EQ(calls.row(op)->ndr_pull(pull, NDR_OUT, r), NDR_ERR_SUCCESS);
			EXPECT_EQ(pull->offset, i.result_only ? 4u : 0u);
			EXPECT_EQ(calls.row(op)->ndr_pull(pull_over(m.ctx, stray, 0), 0x80, r), NDR_ERR_FLAGS);
			if (i.result_only) {
				EXPECT_EQ(W_ERROR_V(((struct w32time_SyncTime *)r)->out.result), 5u);
				EXPECT_EQ(calls.row(op)->ndr_pull(pull_over(m.ctx, hex("0500"), 0), NDR_OUT, r),
				          NDR_ERR_BUFSIZE);
			}
		}
	}
}

TEST(PlaceholderCalls, Prints)
{
	Mem m;
	NdrCalls msgsvc(&ndr_table_msgsvc);
	EXPECT_EQ(call_print(msgsvc, m.ctx, 0, NDR_IN | NDR_OUT, msgsvc.record(m.ctx, 0)),
	          "NetrMessageNameAdd: struct NetrMessageNameAdd\n"
	          "    in: struct NetrMessageNameAdd\n"
	          "    out: struct NetrMessageNameAdd\n");
	NdrCalls w32time(&ndr_table_w32time);
	EXPECT_EQ(call_print(w32time, m.ctx, 0, NDR_IN | NDR_OUT, w32time.record(m.ctx, 0)),
	          "w32time_SyncTime: struct w32time_SyncTime\n"
	          "    in: struct w32time_SyncTime\n"
	          "    out: struct w32time_SyncTime\n"
	          "        result                   : WERR_OK\n");
}
