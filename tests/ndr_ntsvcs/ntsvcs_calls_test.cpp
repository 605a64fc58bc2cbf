// The Plug and Play calls through ndr_table_ntsvcs by opnum: the table, the
// result-only family, the wire forms of the seven calls with members, the
// caller-sized reply buffers and their late checks, the in-pull's
// preparation of the reply, the flag print and allocation failures.
#include "ndr_gen/ndr_calls.h"

#include <korvi/gen/ndr_ntsvcs.h>
#include <korvi/werror.h>

#include "ndr/ndr_ntsvcs_int.h"

#include <set>

using namespace ndrgen_test;

namespace {

const NdrCalls calls(&ndr_table_ntsvcs);
const std::set<uint32_t> kWithMembers = {2, 6, 10, 11, 13, 40, 41};

TEST(NtsvcsCalls, Table)
{
	static const char *const names[] = {"PNP_Disconnect",
	                                    "PNP_Connect",
	                                    "PNP_GetVersion",
	                                    "PNP_GetGlobalState",
	                                    "PNP_InitDetection",
	                                    "PNP_ReportLogOn",
	                                    "PNP_ValidateDeviceInstance",
	                                    "PNP_GetRootDeviceInstance",
	                                    "PNP_GetRelatedDeviceInstance",
	                                    "PNP_EnumerateSubKeys",
	                                    "PNP_GetDeviceList",
	                                    "PNP_GetDeviceListSize",
	                                    "PNP_GetDepth",
	                                    "PNP_GetDeviceRegProp",
	                                    "PNP_SetDeviceRegProp",
	                                    "PNP_GetClassInstance",
	                                    "PNP_CreateKey",
	                                    "PNP_DeleteRegistryKey",
	                                    "PNP_GetClassCount",
	                                    "PNP_GetClassName",
	                                    "PNP_DeleteClassKey",
	                                    "PNP_GetInterfaceDeviceAlias",
	                                    "PNP_GetInterfaceDeviceList",
	                                    "PNP_GetInterfaceDeviceListSize",
	                                    "PNP_RegisterDeviceClassAssociation",
	                                    "PNP_UnregisterDeviceClassAssociation",
	                                    "PNP_GetClassRegProp",
	                                    "PNP_SetClassRegProp",
	                                    "PNP_CreateDevInst",
	                                    "PNP_DeviceInstanceAction",
	                                    "PNP_GetDeviceStatus",
	                                    "PNP_SetDeviceProblem",
	                                    "PNP_DisableDevInst",
	                                    "PNP_UninstallDevInst",
	                                    "PNP_AddID",
	                                    "PNP_RegisterDriver",
	                                    "PNP_QueryRemove",
	                                    "PNP_RequestDeviceEject",
	                                    "PNP_IsDockStationPresent",
	                                    "PNP_RequestEjectPC",
	                                    "PNP_HwProfFlags",
	                                    "PNP_GetHwProfInfo",
	                                    "PNP_AddEmptyLogConf",
	                                    "PNP_FreeLogConf",
	                                    "PNP_GetFirstLogConf",
	                                    "PNP_GetNextLogConf",
	                                    "PNP_GetLogConfPriority",
	                                    "PNP_AddResDes",
	                                    "PNP_FreeResDes",
	                                    "PNP_GetNextResDes",
	                                    "PNP_GetResDesData",
	                                    "PNP_GetResDesDataSize",
	                                    "PNP_ModifyResDes",
	                                    "PNP_DetectResourceLimit",
	                                    "PNP_QueryResConfList",
	                                    "PNP_SetHwProf",
	                                    "PNP_QueryArbitratorFreeData",
	                                    "PNP_QueryArbitratorFreeSize",
	                                    "PNP_RunDetection",
	                                    "PNP_RegisterNotification",
	                                    "PNP_UnregisterNotification",
	                                    "PNP_GetCustomDevProp",
	                                    "PNP_GetVersionInternal",
	                                    "PNP_GetBlockedDriverInfo",
	                                    "PNP_GetServerSideDeviceInstallFlags"};
	const struct ndr_interface_table *t = ndr_table_by_name("ntsvcs");
	ASSERT_EQ(t, &ndr_table_ntsvcs);
	EXPECT_STREQ(t->helpstring, "Plug and Play services");
	EXPECT_EQ(t->syntax_id.if_version, 1u);
	struct GUID g;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("8d9f4e40-a03d-11ce-8f69-08003e30051b", &g)));
	EXPECT_TRUE(GUID_equal(&g, &t->syntax_id.uuid));
	ASSERT_EQ(t->endpoints->count, 2u);
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_np:[\\pipe\\ntsvcs]");
	EXPECT_STREQ(t->endpoints->names[1], "ncacn_np:[\\pipe\\plugplay]");
	ASSERT_EQ(t->num_calls, 65u);
	for (uint32_t i = 0; i < 65; i++) {
		EXPECT_STREQ(t->calls[i].name, names[i]) << i;
	}
	EXPECT_EQ(t->calls[65].name, nullptr);
}

// The 58 calls without members: nothing in, the result out.
TEST(NtsvcsCalls, ResultOnlyFamily)
{
	for (uint32_t op = 0; op < 65; op++) {
		if (kWithMembers.count(op)) {
			continue;
		}
		SCOPED_TRACE(calls.row(op)->name);
		Mem m;
		void *r = calls.record(m.ctx, op);
		ASSERT_EQ(calls.row(op)->struct_size, sizeof(WERROR));
		*(WERROR *)r = W_ERROR(0x12345678);
		enum ndr_err_code err;
		EXPECT_TRUE(calls.push(m.ctx, op, NDR_IN, r, &err).empty());
		EXPECT_EQ(err, NDR_ERR_SUCCESS);
		EXPECT_EQ(to_hex(calls.push(m.ctx, op, NDR_OUT, r)), "78563412");
		EXPECT_EQ(calls.pull(m.ctx, op, NDR_IN, {}, r), NDR_ERR_SUCCESS);
		std::string text = calls.print(m.ctx, op, NDR_IN | NDR_OUT, r);
		EXPECT_NE(text.find("out: struct " + std::string(calls.row(op)->name) + "\n            result"),
		          std::string::npos)
		        << text;
	}
}

uint16_t U16 = 7;
uint32_t U32 = 3, U0 = 0;
enum winreg_Type RT = REG_SZ;
uint16_t UNITS[3] = {'a', 'b', 0};
uint8_t BYTES[3] = {1, 2, 3};

struct WireCase {
	const char *what;
	uint32_t opnum;
	int half;
	uint32_t ctx_flags;
	void (*fill)(void *);
	const char *hex;
};

// Pushes give these bytes, and the pull of each gives them back.
TEST(NtsvcsCalls, WireForms)
{
	static const WireCase cases[] = {
	        {"GetVersion out", 2, NDR_OUT, 0, [](void *p) { ((struct PNP_GetVersion *)p)->out.version = &U16; },
	         "07000000"
	         "00000000"},
	        {"ValidateDeviceInstance in", 6, NDR_IN, 0,
	         [](void *p) {
		         auto *r = (struct PNP_ValidateDeviceInstance *)p;
		         r->in.devicepath = "R";
		         r->in.flags = 5;
	         },
	         "02000000000000000200000052000000"
	         "05000000"},
	        {"GetDeviceList in without filter", 10, NDR_IN, 0,
	         [](void *p) {
		         auto *r = (struct PNP_GetDeviceList *)p;
		         r->in.length = &U32;
		         r->in.flags = CM_GETIDLIST_FILTER_CLASS;
	         },
	         "00000000"
	         "03000000"
	         "00020000"},
	        {"GetDeviceList out of length 0", 10, NDR_OUT, 0,
	         [](void *p) {
		         auto *r = (struct PNP_GetDeviceList *)p;
		         r->out.buffer = UNITS;
		         r->out.length = &U0;
	         },
	         "000000000000000000000000"
	         "00000000"
	         "00000000"},
	        {"GetDeviceList out of length 3", 10, NDR_OUT, 0,
	         [](void *p) {
		         auto *r = (struct PNP_GetDeviceList *)p;
		         r->out.buffer = UNITS;
		         r->out.length = &U32;
		         r->out.result = WERR_INSUFFICIENT_BUFFER;
	         },
	         "030000000000000003000000"
	         "610062000000"
	         "0000"
	         "03000000"
	         "7a000000"},
	        {"GetDeviceListSize in without devicename", 11, NDR_IN, 0,
	         [](void *p) { ((struct PNP_GetDeviceListSize *)p)->in.flags = 1; },
	         "00000000"
	         "01000000"},
	        {"GetDeviceListSize in under NDR64", 11, NDR_IN, NDR_FLAG_NDR64,
	         [](void *p) { ((struct PNP_GetDeviceListSize *)p)->in.flags = 1; },
	         "0000000000000000"
	         "01000000"},
	        {"GetDeviceListSize out", 11, NDR_OUT, 0,
	         [](void *p) { ((struct PNP_GetDeviceListSize *)p)->out.size = &U32; },
	         "03000000"
	         "00000000"},
	        {"GetDeviceRegProp in", 13, NDR_IN, 0,
	         [](void *p) {
		         auto *r = (struct PNP_GetDeviceRegProp *)p;
		         r->in.devicepath = "R";
		         r->in.property = 9;
		         r->in.reg_data_type = &RT;
		         r->in.buffer_size = &U32;
		         r->in.needed = &U0;
		         r->in.flags = 1;
	         },
	         "0200000000000000020000005200000009000000"
	         "01000000"
	         "03000000"
	         "00000000"
	         "01000000"},
	        {"GetDeviceRegProp out", 13, NDR_OUT, 0,
	         [](void *p) {
		         auto *r = (struct PNP_GetDeviceRegProp *)p;
		         r->out.reg_data_type = &RT;
		         r->out.buffer = BYTES;
		         r->out.buffer_size = &U32;
		         r->out.needed = &U32;
	         },
	         "01000000"
	         "030000000000000003000000"
	         "010203"
	         "00"
	         "03000000"
	         "03000000"
	         "00000000"},
	        {"HwProfFlags out without unknown5a", 40, NDR_OUT, 0,
	         [](void *p) { ((struct PNP_HwProfFlags *)p)->out.profile_flags = &U32; },
	         "03000000"
	         "00000000"
	         "00000000"
	         "00000000"},
	        {"HwProfFlags out with an absent inner pointer", 40, NDR_OUT, 0,
	         [](void *p) {
		         static const char *inner = nullptr;
		         auto *r = (struct PNP_HwProfFlags *)p;
		         r->out.profile_flags = &U32;
		         r->out.veto_type = &U16;
		         r->out.unknown5a = &inner;
	         },
	         "03000000"
	         "00000200"
	         "07000000"
	         "04000200"
	         "00000000"
	         "00000000"},
	};
	for (const WireCase &c : cases) {
		SCOPED_TRACE(c.what);
		Mem m;
		void *r = calls.record(m.ctx, c.opnum);
		c.fill(r);
		Bytes b = calls.push(m.ctx, c.opnum, c.half, r, nullptr, c.ctx_flags);
		EXPECT_EQ(to_hex(b), c.hex);
		void *back = calls.record(m.ctx, c.opnum);
		ASSERT_EQ(calls.pull(m.ctx, c.opnum, c.half, b, back, c.ctx_flags | NDR_FLAG_REF_ALLOC),
		          NDR_ERR_SUCCESS);
		EXPECT_EQ(to_hex(calls.push(m.ctx, c.opnum, c.half, back, nullptr, c.ctx_flags)), c.hex);
	}
}

TEST(NtsvcsCalls, HwProfInfoIsAlways168Bytes)
{
	for (uint32_t ctx : {0u, (uint32_t)NDR_FLAG_NDR64}) {
		Mem m;
		struct PNP_HwProfInfo info = {};
		info.profile_handle = 1;
		info.friendly_name[0] = 'P';
		info.flags = 2;
		struct PNP_GetHwProfInfo r = {};
		r.in.info = r.out.info = &info;
		EXPECT_EQ(calls.push(m.ctx, 41, NDR_IN, &r, nullptr, ctx).size(), 180u);
		Bytes out = calls.push(m.ctx, 41, NDR_OUT, &r, nullptr, ctx);
		EXPECT_EQ(out.size(), 172u);
		// the in-pull copies the record into the out side
		struct PNP_GetHwProfInfo back = {};
		ASSERT_EQ(calls.pull(m.ctx, 41, NDR_IN, calls.push(m.ctx, 41, NDR_IN, &r, nullptr, ctx), &back, ctx),
		          NDR_ERR_SUCCESS);
		ASSERT_NE(back.out.info, nullptr);
		EXPECT_EQ(back.out.info->friendly_name[0], 'P');
		EXPECT_EQ(back.out.info->flags, 2u);
	}
}

TEST(NtsvcsCalls, InPullPreparesTheReply)
{
	Mem m;
	uint32_t pf = 0x55;
	struct PNP_HwProfFlags h = {};
	h.in.devicepath = "D";
	h.in.profile_flags = &pf;
	h.in.veto_type = &U16;
	struct PNP_HwProfFlags hb = {};
	ASSERT_EQ(calls.pull(m.ctx, 40, NDR_IN, calls.push(m.ctx, 40, NDR_IN, &h), &hb), NDR_ERR_SUCCESS);
	ASSERT_NE(hb.out.profile_flags, nullptr);
	EXPECT_EQ(*hb.out.profile_flags, 0x55u);
	EXPECT_EQ(hb.out.veto_type, nullptr) << "a unique in,out member is not carried over";
	EXPECT_EQ(hb.out.unknown5a, nullptr);

	struct PNP_GetDeviceList l = {};
	l.in.length = &U32;
	struct PNP_GetDeviceList lb = {};
	ASSERT_EQ(calls.pull(m.ctx, 10, NDR_IN, calls.push(m.ctx, 10, NDR_IN, &l), &lb), NDR_ERR_SUCCESS);
	ASSERT_NE(lb.out.buffer, nullptr);
	ASSERT_NE(lb.out.length, nullptr);
	EXPECT_EQ(*lb.out.length, 3u);

	struct PNP_GetVersion v = {};
	ASSERT_EQ(calls.pull(m.ctx, 2, NDR_IN, {}, &v), NDR_ERR_SUCCESS);
	ASSERT_NE(v.out.version, nullptr);
	EXPECT_EQ(*v.out.version, 0);
}

// GetDeviceList replies against a request for 2 units: the array's size
// and length must both equal the length that follows them, and without
// NDR_FLAG_REF_ALLOC no more units than the caller's buffer holds.
TEST(NtsvcsCalls, DeviceListReplyChecks)
{
	struct Case {
		const char *what;
		uint32_t ref_alloc;
		const char *reply;
		enum ndr_err_code err;
		const char *message;
	} cases[] = {
	        {"fewer units than asked", 0,
	         "010000000000000001000000"
	         "41000000"
	         "01000000"
	         "00000000",
	         NDR_ERR_SUCCESS, nullptr},
	        {"size above the buffer", 0,
	         "030000000000000003000000"
	         "410042004300"
	         "0000"
	         "03000000"
	         "00000000",
	         NDR_ERR_ARRAY_SIZE, "Bad array size - got 3 expected 2"},
	        {"size above the length that follows", NDR_FLAG_REF_ALLOC,
	         "020000000000000001000000"
	         "41000000"
	         "01000000"
	         "00000000",
	         NDR_ERR_ARRAY_SIZE, "Bad array size - got 2 expected 1"},
	        {"length below the size", NDR_FLAG_REF_ALLOC,
	         "020000000000000001000000"
	         "41000000"
	         "02000000"
	         "00000000",
	         NDR_ERR_ARRAY_SIZE, "Bad array length - got 1 expected 2"},
	        {"size below the length", NDR_FLAG_REF_ALLOC,
	         "010000000000000002000000"
	         "41004200"
	         "02000000"
	         "00000000",
	         NDR_ERR_ARRAY_SIZE, "should exceed array length"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Mem m;
		uint32_t two = 2;
		uint16_t held[2] = {0xffff, 0xffff};
		struct PNP_GetDeviceList r = {};
		r.out.buffer = held;
		r.out.length = &two;
		LogCapture log;
		struct ndr_pull *ndr = pull_over(m.ctx, hex(c.reply), c.ref_alloc);
		EXPECT_EQ(ndr_pull_PNP_GetDeviceList(ndr, NDR_OUT, &r), c.err);
		if (c.message != nullptr) {
			EXPECT_NE(log.text.find(c.message), std::string::npos) << log.text;
		}
		if (c.err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(held[0], 'A');
			EXPECT_EQ(held[1], 0xffff);
		}
		if (c.ref_alloc == 0) {
			EXPECT_NE(held[1], 'B') << "nothing past the buffer is stored";
		}
	}
}

TEST(NtsvcsCalls, PushRefusesAbsentRefMembers)
{
	Mem m;
	struct PNP_ValidateDeviceInstance v = {};
	struct PNP_GetDeviceRegProp g = {};
	g.in.devicepath = "D";
	g.in.reg_data_type = &RT;
	g.in.needed = &U0;
	struct PNP_HwProfFlags h = {};
	h.in.devicepath = "D";
	struct PNP_GetHwProfInfo i = {};
	struct PNP_GetVersion ver = {};
	struct {
		uint32_t opnum;
		int half;
		const void *r;
	} cases[] = {{6, NDR_IN, &v},  {13, NDR_IN, &g},  {40, NDR_IN, &h},
	             {41, NDR_IN, &i}, {41, NDR_OUT, &i}, {2, NDR_OUT, &ver}};
	for (const auto &c : cases) {
		SCOPED_TRACE(calls.row(c.opnum)->name);
		enum ndr_err_code err;
		EXPECT_TRUE(calls.push(m.ctx, c.opnum, c.half, c.r, &err).empty());
		EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	}
	enum ndr_err_code err;
	calls.push(m.ctx, 2, 0x80, &ver, &err);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
}

TEST(NtsvcsCalls, Prints)
{
	Mem m;
	struct Case {
		uint32_t value;
		const char *line;
	} cases[] = {
	        {0x40, "0x01: CM_GETIDLIST_DONOTGENERATE (1)"},
	        {0x10000040, "0x400001: CM_GETIDLIST_DONOTGENERATE (4194305)"},
	        {0x200, "1: CM_GETIDLIST_FILTER_CLASS"},
	        {0x40, "0: CM_GETIDLIST_FILTER_CLASS"},
	};
	for (const Case &c : cases) {
		struct PNP_GetDeviceListSize r = {};
		r.in.flags = c.value;
		std::string text = calls.print(m.ctx, 11, NDR_IN, &r);
		EXPECT_NE(text.find(c.line), std::string::npos) << text;
	}
	struct PNP_HwProfInfo info = {};
	info.friendly_name[79] = 0x41;
	struct PNP_GetHwProfInfo h = {};
	h.in.info = &info;
	std::string text = calls.print(m.ctx, 41, NDR_IN, &h);
	EXPECT_NE(text.find("friendly_name: ARRAY(80)"), std::string::npos) << text;
	EXPECT_NE(text.find("friendly_name            : 0x0041 (65)"), std::string::npos) << text;
	struct PNP_ValidateDeviceInstance v = {};
	v.in.devicepath = "ROOT\\X";
	text = calls.print(m.ctx, 6, NDR_IN, &v);
	EXPECT_NE(text.find("devicepath               : *\n"), std::string::npos) << text;
	EXPECT_NE(text.find("devicepath               : 'ROOT\\X'"), std::string::npos) << text;
}

TEST(NtsvcsCalls, AllocationFailures)
{
	Mem m;
	struct PNP_GetDeviceList l = {};
	l.in.filter = "F";
	l.in.length = &U32;
	l.out.buffer = UNITS;
	l.out.length = &U32;
	const Bytes lin = calls.push(m.ctx, 10, NDR_IN, &l), lout = calls.push(m.ctx, 10, NDR_OUT, &l);
	EXPECT_GT(calls.alloc_failures(10, &lin, lout, true), 2u);

	struct PNP_GetDeviceRegProp g = {};
	g.in.devicepath = "D";
	g.in.reg_data_type = g.out.reg_data_type = &RT;
	g.in.buffer_size = g.out.buffer_size = &U32;
	g.in.needed = g.out.needed = &U0;
	g.out.buffer = BYTES;
	const Bytes gin = calls.push(m.ctx, 13, NDR_IN, &g), gout = calls.push(m.ctx, 13, NDR_OUT, &g);
	EXPECT_GT(calls.alloc_failures(13, &gin, gout, true), 4u);

	const char *name = "N";
	const char **holder = &name;
	struct PNP_HwProfFlags h = {};
	h.in.devicepath = "D";
	h.in.profile_flags = h.out.profile_flags = &U32;
	h.in.veto_type = h.out.veto_type = &U16;
	h.in.unknown5 = "U";
	h.out.unknown5a = holder;
	const Bytes hin = calls.push(m.ctx, 40, NDR_IN, &h), hout = calls.push(m.ctx, 40, NDR_OUT, &h);
	EXPECT_GT(calls.alloc_failures(40, &hin, hout, true), 4u);

	struct PNP_HwProfInfo info = {};
	struct PNP_GetHwProfInfo i = {};
	i.in.info = i.out.info = &info;
	const Bytes iin = calls.push(m.ctx, 41, NDR_IN, &i), iout = calls.push(m.ctx, 41, NDR_OUT, &i);
	EXPECT_GT(calls.alloc_failures(41, &iin, iout, true), 1u);
}

} // namespace
