// The directory backup and restore interfaces: found by name, UUID and
// syntax, their calls named by number, marshalling nothing, printing their
// empty halves, and refusing flags they do not know.
#include "ndr_mgmt/mgmt_util.h"

#include <korvi/gen/ndr_dsbackup.h>

using namespace mgmt_test;

TEST(NdrDsbackup, TablesAndCalls)
{
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	struct {
		const struct ndr_interface_table *t;
		const char *name, *uuid, *help, *endpoint;
		uint32_t calls;
		const char *first, *last;
	} tables[] = {
	        {&ndr_table_ad_backup, "ad_backup", "ecec0d70-a603-11d0-96b1-00a0c91ece30",
	         "Backup support for Active Directory", "ncacn_np:[\\pipe\\ad_backup]", 9, "HrRBackupPrepare",
	         "HrRBackupPing"},
	        {&ndr_table_ad_restore, "ad_restore", "16e0cf3a-a604-11d0-96b1-00a0c91ece30",
	         "Restoring Active Directory backups", "ncacn_np:[\\pipe\\ad_restore]", 8, "HrRIsNTDSOnline",
	         "HrRRestoreCheckLogsForBackup"},
	};
	for (const auto &t : tables) {
		SCOPED_TRACE(t.name);
		EXPECT_EQ(ndr_table_by_name(t.name), t.t);
		struct ndr_syntax_id syntax = {};
		ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string(t.uuid, &syntax.uuid)));
		syntax.if_version = 1;
		EXPECT_EQ(ndr_table_by_syntax(&syntax), t.t);
		EXPECT_EQ(ndr_table_by_uuid(&syntax.uuid), t.t);
		syntax.if_version = 2;
		EXPECT_EQ(ndr_table_by_syntax(&syntax), nullptr);
		EXPECT_STREQ(t.t->helpstring, t.help);
		ASSERT_EQ(t.t->endpoints->count, 1u);
		EXPECT_STREQ(t.t->endpoints->names[0], t.endpoint);
		ASSERT_EQ(t.t->authservices->count, 1u);
		EXPECT_STREQ(t.t->authservices->names[0], "host");
		ASSERT_EQ(t.t->num_calls, t.calls);
		EXPECT_STREQ(t.t->calls[0].name, t.first);
		EXPECT_STREQ(t.t->calls[t.calls - 1].name, t.last);
		// the row after the last call is all zero: no call has that number
		EXPECT_EQ(t.t->calls[t.calls].name, nullptr);
		EXPECT_EQ(t.t->calls[t.calls].ndr_push, nullptr);

		NdrCalls calls(t.t);
		for (uint32_t op = 0; op < t.calls; op++) {
			SCOPED_TRACE(op);
			EXPECT_EQ(t.t->calls[op].struct_size, 4u);
			EXPECT_EQ(t.t->calls[op].in_pipes.num_pipes, 0u);
			Mem m;
			void *r = calls.record(m.ctx, op);
			enum ndr_err_code err;
			for (int f : {NDR_IN, NDR_OUT, NDR_IN | NDR_OUT | NDR_SET_VALUES}) {
				EXPECT_EQ(to_hex(calls.push(m.ctx, op, f, r, &err)), "");
				EXPECT_EQ(err, NDR_ERR_SUCCESS);
				EXPECT_EQ(calls.pull(m.ctx, op, f, Bytes(), r), NDR_ERR_SUCCESS);
			}
			LogCapture log;
			calls.push(m.ctx, op, 0x80, r, &err);
			EXPECT_EQ(err, NDR_ERR_FLAGS);
			EXPECT_TRUE(log.has("Invalid fn push flags 0x80"));
			EXPECT_EQ(calls.pull(m.ctx, op, NDR_IN | 0x100, Bytes(), r), NDR_ERR_FLAGS);
			std::string name = t.t->calls[op].name;
			EXPECT_EQ(call_print(calls, m.ctx, op, NDR_IN | NDR_OUT, r),
			          name + ": struct " + name + "\n    in: struct " + name + "\n    out: struct " + name +
			                  "\n");
		}
	}
}
