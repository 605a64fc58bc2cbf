// DFS management and shadow-copy agent calls: request and reply bytes,
// the unions' levels and discriminants, ref pointers, prints and tables.
#include "ndr_fs/ndr_fs_util.h"

#include <korvi/gen/ndr_dfsblobs.h>
#include <korvi/gen/ndr_fsrvp.h>
#include <korvi/gen/ndr_netdfs.h>

#include "common/ndr_alloc_fail.h"
#include "ndr/ndr_netdfs_int.h"

using namespace ndrfs_test;

namespace {

// Adapts the by-value bitmap printer to the pointer that NDRGEN_PRINT is given. The _ref ending
// lets the macro form this function's name from dfs_VolumeState_ref.
void ndr_print_dfs_VolumeState_ref(struct ndr_print *ndr, const char *name, const uint32_t *v)
{
	ndr_print_dfs_VolumeState(ndr, name, *v);
}

// Linear search by exact name, bounded by num_calls, so it does not depend on the nameless entry
// behind the last call. The result points into the table itself, which lets a caller compare it
// with the address of a slot; an unknown name gives nullptr.
const struct ndr_interface_call *call_of(const struct ndr_interface_table *t, const char *name)
{
	for (uint32_t i = 0; i < t->num_calls; i++) {
		if (strcmp(t->calls[i].name, name) == 0) {
			return &t->calls[i];
		}
	}
	return nullptr;
}

} // namespace

TEST(NdrFsNetdfs, TablesAreRegistered)
{
	// Registration comes first because the lookups by name and by uuid below go through the
	// registry.
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	struct Want {
		const struct ndr_interface_table *t;
		const char *name;
		uint32_t calls;
		const char *uuid;
	} want[] = {
	        {&ndr_table_netdfs, "netdfs", 23, "4fc742e0-4a10-11cf-8273-00aa004ae673"},
	        {&ndr_table_FileServerVssAgent, "FileServerVssAgent", 13, "a8e0653c-2744-4389-a61d-7373df8b2292"},
	        {&ndr_table_dfsblobs, "dfsblobs", 1, "12345778-1234-abcd-0001-000000030000"},
	};
	for (const Want &w : want) {
		// Compares addresses: the lookup has to return this very table object, not an equal copy.
		EXPECT_EQ(ndr_table_by_name(w.name), w.t) << w.name;
		EXPECT_EQ(w.t->num_calls, w.calls);
		struct GUID g;
		ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string(w.uuid, &g)));
		EXPECT_EQ(ndr_table_by_uuid(&g), w.t) << w.name;
		// The calls array has one entry more than num_calls, with a NULL name as its end mark; for
		// netdfs that is calls[23].
		EXPECT_EQ(w.t->calls[w.calls].name, nullptr);
	}
	EXPECT_EQ(ndr_table_netdfs.syntax_id.if_version, 3u);
	EXPECT_STREQ(ndr_table_netdfs.endpoints->names[0], "ncacn_np:[\\pipe\\netdfs]");
	EXPECT_EQ(ndr_table_netdfs.endpoints->count, 3u);
	EXPECT_STREQ(ndr_table_FileServerVssAgent.endpoints->names[0], "ncacn_np:[\\pipe\\FssagentRpc]");
	// The index of a call in the table is its operation number on the wire, so the order of this
	// list matters as much as the names: dfs_Add has to be 1 and dfs_SetInfo2 22.
	const char *dfs_calls[] = {"dfs_GetManagerVersion",
	                           "dfs_Add",
	                           "dfs_Remove",
	                           "dfs_SetInfo",
	                           "dfs_GetInfo",
	                           "dfs_Enum",
	                           "dfs_Rename",
	                           "dfs_Move",
	                           "dfs_ManagerGetConfigInfo",
	                           "dfs_ManagerSendSiteInfo",
	                           "dfs_AddFtRoot",
	                           "dfs_RemoveFtRoot",
	                           "dfs_AddStdRoot",
	                           "dfs_RemoveStdRoot",
	                           "dfs_ManagerInitialize",
	                           "dfs_AddStdRootForced",
	                           "dfs_GetDcAddress",
	                           "dfs_SetDcAddress",
	                           "dfs_FlushFtTable",
	                           "dfs_Add2",
	                           "dfs_Remove2",
	                           "dfs_EnumEx",
	                           "dfs_SetInfo2"};
	for (uint32_t i = 0; i < 23; i++) {
		EXPECT_STREQ(ndr_table_netdfs.calls[i].name, dfs_calls[i]);
	}
	// Slot 12 is the last of the 13 calls.
	EXPECT_EQ(call_of(&ndr_table_FileServerVssAgent, "fss_PrepareShadowCopySet"),
	          &ndr_table_FileServerVssAgent.calls[12]);
}

// Request and reply bytes of the calls, as the layouts give them.
TEST(NdrFsNetdfs, CallBytes)
{
	Mem m;
	struct dfs_ManagerInitialize mi = {};
	mi.in.servername = "A";
	// "A" counts as 2 with its terminator: maximum 2, offset 0, actual 2, then 41 00 00 00. The
	// last four zero bytes are the flags left at 0.
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_dfs_ManagerInitialize, &mi, NDR_IN)),
	          "0200000000000000020000004100000000000000");

	struct dfs_RemoveStdRoot rs = {};
	rs.in.servername = "ab";
	rs.in.rootshare = "c";
	rs.in.flags = 5;
	// "ab" takes 6 bytes with its terminator, so two pad bytes follow to bring the next count to a
	// multiple of 4. "c" takes 4 bytes and flags follows it directly.
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_dfs_RemoveStdRoot, &rs, NDR_IN)),
	          "03000000000000000300000061006200000000000200000000000000020000006300000005000000");

	// an in-line string prints as one line, a [ref] one under its pointer line
	std::string text = print_call<ndr_print_dfs_RemoveStdRoot>(m.ctx, "rs", NDR_IN, &rs);
	EXPECT_NE(text.find("servername               : 'ab'"), std::string::npos) << text;
	EXPECT_EQ(text.find("servername               : *"), std::string::npos) << text;
	text = print_call<ndr_print_dfs_ManagerInitialize>(m.ctx, "mi", NDR_IN, &mi);
	EXPECT_NE(text.find("servername               : *"), std::string::npos) << text;

	struct dfs_Remove rm = {};
	rm.in.dfs_entry_path = "x";
	rm.in.sharename = "s";
	// servername stays NULL and goes out as a zero id. sharename gets the id 0x00020000, and its
	// string follows at once, as it does for a pointer that is itself a parameter.
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_dfs_Remove, &rm, NDR_IN)),
	          "02000000000000000200000078000000000000000000020002000000000000000200000073000000");

	const char *no_name = nullptr;
	uint8_t is_root = 1;
	uint32_t ttl = 300;
	struct dfs_GetDcAddress dc = {};
	dc.in.servername = "S";
	dc.in.server_fullname = &no_name;
	dc.in.is_root = &is_root;
	dc.in.ttl = &ttl;
	Bytes b = push_call(m.ctx, ndr_push_dfs_GetDcAddress, &dc, NDR_IN);
	// After the zero id of the missing name, is_root is the single byte 01 with three pad bytes,
	// because ttl needs 4-byte alignment; 300 is 0x12c, hence 2c010000.
	EXPECT_EQ(to_hex(b), "02000000000000000200000053000000000000000100000"
	                     "02c010000");
	struct dfs_GetDcAddress dcb;
	memset(&dcb, 0, sizeof(dcb));
	// With NDR_FLAG_REF_ALLOC the pull of a request also sets up the out side: parameters that
	// travel both ways start there with their request values, as the checks on dcb.out show.
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_dfs_GetDcAddress, b, &dcb, NDR_IN, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	EXPECT_EQ(*dcb.out.is_root, 1);
	EXPECT_EQ(*dcb.out.ttl, 300u);
	ASSERT_NE(dcb.out.server_fullname, nullptr);
	EXPECT_EQ(*dcb.out.server_fullname, *dcb.in.server_fullname);

	struct dfs_Enum en = {};
	en.in.level = 1;
	// The level, then twelve zero bytes: the rest of en is zero, and NULL pointers go out as zero
	// ids.
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_dfs_Enum, &en, NDR_IN)), "01000000000000000000000000000000");

	enum dfs_ManagerVersion v = DFS_MANAGER_VERSION_W2K3;
	struct dfs_GetManagerVersion gv = {};
	gv.out.version = &v;
	// The version belongs to the reply alone, so the request has no bytes. The reply is that one
	// 32-bit value with no result code behind it.
	EXPECT_TRUE(push_call(m.ctx, ndr_push_dfs_GetManagerVersion, &gv, NDR_IN).empty());
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_dfs_GetManagerVersion, &gv, NDR_OUT)), "04000000");

	struct dfs_Rename rn = {};
	// A call without parameters: an empty request, and a reply that is just the 4-byte result.
	EXPECT_TRUE(push_call(m.ctx, ndr_push_dfs_Rename, &rn, NDR_IN).empty());
	rn.out.result = WERR_NOT_SUPPORTED;
	EXPECT_EQ(push_call(m.ctx, ndr_push_dfs_Rename, &rn, NDR_OUT).size(), 4u);

	// NULL [ref] strings fail before anything is written; an in-line one is
	// not tested and goes out as three zero counts
	struct dfs_Add add = {};
	// server is left NULL here and is the [ref] string that fails the push; the same struct goes
	// through once server is set further down.
	add.in.path = "p";
	enum ndr_err_code err;
	push_call(m.ctx, ndr_push_dfs_Add, &add, NDR_IN, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	struct dfs_AddStdRoot asr = {};
	asr.in.servername = "s";
	asr.in.comment = "c";
	asr.in.flags = 5;
	// rootshare is the NULL in-line string: its maximum, offset and actual count are the twelve
	// zero bytes between "s" and "c".
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_dfs_AddStdRoot, &asr, NDR_IN)), "02000000"
	                                                                            "00000000"
	                                                                            "02000000"
	                                                                            "73000000"
	                                                                            "000000000000000000000000"
	                                                                            "02000000"
	                                                                            "00000000"
	                                                                            "02000000"
	                                                                            "63000000"
	                                                                            "05000000");
	add.in.server = "srv"; // a NULL share is a zero referent id
	b = push_call(m.ctx, ndr_push_dfs_Add, &add, NDR_IN);
	EXPECT_NE(to_hex(b).find("7300720076000000"
	                         "00000000"),
	          std::string::npos)
	        << to_hex(b);
	// 0x100 is neither NDR_IN nor NDR_OUT, and a push refuses direction bits it does not know.
	push_call(m.ctx, ndr_push_dfs_Add, &add, 0x100, &err);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
}

TEST(NdrFsNetdfs, UnionLevels)
{
	Mem m;
	// i0 needs no contents, since level 0 has no fields to write. Its address matters, because a
	// non-NULL arm is what produces the id 0x00020000.
	struct dfs_Info0 i0;
	union dfs_Info info;
	memset(&info, 0, sizeof(info));
	info.info0 = &i0;
	struct dfs_SetInfo si = {};
	si.in.dfs_entry_path = "e";
	si.in.level = 0;
	si.in.info = &info;
	Bytes b = push_call(m.ctx, ndr_push_dfs_SetInfo, &si, NDR_IN);
	EXPECT_EQ(to_hex(Bytes(b.end() - 8, b.end())), "0000000000000200"); // level 0, an id, no pointee
	enum ndr_err_code err;
	// A level can be valid in one union and have no arm in another: 300 is refused here but works
	// for the enumeration further down.
	for (uint32_t level : {200u, 300u}) {
		si.in.level = level;
		push_call(m.ctx, ndr_push_dfs_SetInfo, &si, NDR_IN, &err);
		EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	}

	// the reply of dfs_GetInfo at level 1 whose union says 2
	struct dfs_GetInfo gi = {};
	gi.in.dfs_entry_path = "e";
	// The level has to be set before the reply is pulled: it is a request field, and the pull
	// holds the union's own discriminant against it. The reply below is discriminant 2, a NULL id
	// and result 0.
	gi.in.level = 1;
	Bytes reply = hex("02000000"
	                  "00000000"
	                  "00000000");
	EXPECT_EQ(pull_call(m.ctx, ndr_pull_dfs_GetInfo, reply, &gi, NDR_OUT, NDR_FLAG_REF_ALLOC), NDR_ERR_BAD_SWITCH);
	gi.in.level = 300; // the request is written, the reply is refused
	EXPECT_FALSE(push_call(m.ctx, ndr_push_dfs_GetInfo, &gi, NDR_IN).empty());
	// info is set so that the error comes from the level and not from a NULL [ref] pointer.
	gi.out.info = &info;
	push_call(m.ctx, ndr_push_dfs_GetInfo, &gi, NDR_OUT, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);

	// enumeration at level 300 and a level/discriminant mismatch
	struct dfs_Info300 i300 = {DFS_VOLUME_FLAVOR_AD_BLOB, "dom"};
	struct dfs_EnumArray300 a300 = {1, &i300};
	struct dfs_EnumStruct es;
	memset(&es, 0, sizeof(es));
	// The level selects the arm that is written, so it and the member of e set next have to change
	// together.
	es.level = 300;
	es.e.info300 = &a300;
	uint32_t total = 1;
	struct dfs_EnumEx ex = {};
	ex.in.dfs_name = "d";
	ex.out.info = &es;
	ex.out.total = &total;
	b = push_call(m.ctx, ndr_push_dfs_EnumEx, &ex, NDR_OUT);
	struct dfs_EnumEx exb = {};
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_dfs_EnumEx, b, &exb, NDR_OUT), NDR_ERR_SUCCESS);
	ASSERT_NE(exb.out.info, nullptr);
	EXPECT_STREQ(exb.out.info->e.info300->s[0].dom_root, "dom");
	EXPECT_EQ(exb.out.info->e.info300->s[0].flavor, DFS_VOLUME_FLAVOR_AD_BLOB);
	// the union's own discriminant (after the id and level) says 2, level 300
	b[8] = 2;
	// 300 is 0x012c, stored as 2c 01, so both bytes have to change: with byte 8 alone set to 2 the
	// discriminant would read 0x0102, which is 258.
	b[9] = 0;
	EXPECT_EQ(pull_call(m.ctx, ndr_pull_dfs_EnumEx, b, &exb, NDR_OUT), NDR_ERR_BAD_SWITCH);

	std::string text = print_call<ndr_print_dfs_EnumEx>(m.ctx, "ex", NDR_OUT, &ex);
	EXPECT_NE(text.find("s: ARRAY(1)"), std::string::npos) << text;
	EXPECT_NE(text.find("DFS_VOLUME_FLAVOR_AD_BLOB"), std::string::npos) << text;
}

TEST(NdrFsNetdfs, InfoLayoutsAndPrints)
{
	Mem m;
	struct dfs_StorageInfo2 st[1];
	memset(st, 0, sizeof(st));
	st[0].info.server = "srv";
	// This class is -1 and shows up on the wire as the ffffffff searched for below.
	st[0].target_priority.target_priority_class = DFS_INVALID_PRIORITY_CLASS;
	struct dfs_Info6 i6;
	memset(&i6, 0, sizeof(i6));
	i6.entry_path = "e";
	i6.num_stores = 1;
	i6.stores = st;
	union dfs_Info info;
	info.info6 = &i6;
	struct dfs_SetInfo si = {};
	si.in.dfs_entry_path = "x";
	si.in.level = 6;
	si.in.info = &info;
	Bytes b = push_call(m.ctx, ndr_push_dfs_SetInfo, &si, NDR_IN);
	// the request's strings (x: 16 bytes, two NULL ids, level), then the
	// union: discriminant, id, and the 48-byte scalar part of dfs_Info6
	const size_t at = 16 + 8 + 4 + 8;
	// at is 36, so the buffer has to reach past byte 84, where the strings and stores behind the
	// scalar part begin.
	ASSERT_GT(b.size(), at + 48);
	EXPECT_EQ(b[at + 40], 1);     // num_stores, 16 bits
	EXPECT_EQ(b[at + 42], 0);     // two zero bytes
	// Ids are of the form 0x000200xx, so in little-endian order the third byte is 02 while the
	// first can be zero; that is why offset 2 is tested.
	EXPECT_NE(b[at + 44 + 2], 0); // the stores id
	EXPECT_NE(to_hex(b).find("ffffffff"), std::string::npos);

	// Value 3 sets the bits of OK and INCONSISTENT, printed as 1 each. OFFLINE covers both bits at
	// once and is printed by its value, 0x03.
	uint32_t vs = 0x3;
	std::string text = NDRGEN_PRINT(m.ctx, dfs_VolumeState_ref, "state", &vs);
	EXPECT_NE(text.find("1: DFS_VOLUME_STATE_OK"), std::string::npos) << text;
	EXPECT_NE(text.find("1: DFS_VOLUME_STATE_INCONSISTENT"), std::string::npos) << text;
	EXPECT_NE(text.find("0x03: DFS_VOLUME_STATE_OFFLINE"), std::string::npos) << text;
	struct dfs_Info105 i105;
	memset(&i105, 0, sizeof(i105));
	// property_flags prints as a plain number, without a line for each bit.
	i105.property_flags = 3;
	text = NDRGEN_PRINT(m.ctx, dfs_Info105, "i", &i105);
	EXPECT_NE(text.find("property_flags           : 0x00000003"), std::string::npos) << text;
}

TEST(NdrFsNetdfs, ShadowCopyAgent)
{
	Mem m;
	struct fssagent_share_mapping_1 sm1;
	memset(&sm1, 0, sizeof(sm1));
	sm1.ShareNameUNC = "\\\\s\\x";
	sm1.ShadowCopyShareName = "";
	union fssagent_share_mapping sm;
	sm.ShareMapping1 = &sm1;
	struct fss_GetShareMapping gm = {};
	gm.in.ShareName = "x";
	gm.in.Level = 1;
	gm.out.ShareMapping = &sm;
	gm.out.result = 0x80042301;
	Bytes b = push_call(m.ctx, ndr_push_fss_GetShareMapping, &gm, NDR_OUT);
	// Level and id take 8 bytes and the scalar part 48 more, so the counts of the first string
	// start at 56; 68 bytes reach to the end of its three counts.
	ASSERT_GE(b.size(), 68u);
	EXPECT_EQ(b[0], 1);
	EXPECT_EQ(b[56], 6); // L1 of \\s\x with its terminator
	struct fss_GetShareMapping back = {};
	// The caller supplies the level, as for dfs_GetInfo: back starts zeroed, and level 0 would not
	// match the 1 in the reply.
	back.in.Level = 1;
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_fss_GetShareMapping, b, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.out.ShareMapping->ShareMapping1->ShareNameUNC, "\\\\s\\x");
	EXPECT_STREQ(back.out.ShareMapping->ShareMapping1->ShadowCopyShareName, "");
	back.in.Level = 2; // the reply says 1
	EXPECT_EQ(pull_call(m.ctx, ndr_pull_fss_GetShareMapping, b, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_BAD_SWITCH);
	// Level 2 has no mapping but is accepted, unlike in the DFS unions: the reply is the
	// discriminant and then the result 0x80042301, with nothing of sm1. The pull after it succeeds
	// because back.in.Level is still 2.
	gm.in.Level = 2;
	b = push_call(m.ctx, ndr_push_fss_GetShareMapping, &gm, NDR_OUT);
	EXPECT_EQ(to_hex(b), "0200000001230480");
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_fss_GetShareMapping, b, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);

	// The compatibility value is signed: -1 goes out as ffffffff and has to print as -1, not as
	// 4294967295.
	int32_t compat = -1;
	uint32_t present = 0;
	struct fss_IsPathShadowCopied pc = {};
	pc.out.ShadowCopyPresent = &present;
	pc.out.ShadowCopyCompatibility = &compat;
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_fss_IsPathShadowCopied, &pc, NDR_OUT)), "00000000ffffffff00000000");
	std::string text = print_call<ndr_print_fss_IsPathShadowCopied>(m.ctx, "pc", NDR_OUT, &pc);
	EXPECT_NE(text.find(": -1"), std::string::npos) << text;

	const char *owner = nullptr;
	uint32_t sup = 1;
	struct fss_IsPathSupported ps = {};
	ps.out.SupportedByThisProvider = &sup;
	// Two levels of pointer: the outer one is set, while the name it leads to is NULL and goes out
	// as a zero id between the flag and the result.
	ps.out.OwnerMachineName = &owner;
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_fss_IsPathSupported, &ps, NDR_OUT)), "010000000000000000000000");
	struct fss_GetSupportedVersion sv = {};
	EXPECT_TRUE(push_call(m.ctx, ndr_push_fss_GetSupportedVersion, &sv, NDR_IN).empty());
}

TEST(NdrFsNetdfs, AllocationFailures)
{
	Mem m;
	struct dfs_StorageInfo st[2];
	memset(st, 0, sizeof(st));
	// Each store has one string set and the other NULL, so the pull meets both kinds of pointer in
	// both array elements.
	st[0].server = "s1";
	st[1].share = "sh";
	struct dfs_Info3 i3;
	memset(&i3, 0, sizeof(i3));
	i3.path = "p";
	i3.num_stores = 2;
	i3.stores = st;
	struct dfs_EnumArray3 a3 = {1, &i3};
	struct dfs_EnumStruct es;
	memset(&es, 0, sizeof(es));
	es.level = 3;
	es.e.info3 = &a3;
	struct dfs_Enum en = {};
	en.out.info = &es;
	Bytes b = push_call(m.ctx, ndr_push_dfs_Enum, &en, NDR_OUT);
	ASSERT_FALSE(b.empty());
	DATA_BLOB wire = data_blob_const(b.data(), b.size());
	struct dfs_Enum back;
	size_t runs = korvi::test::ndr_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        // The lambda ignores the flags it is handed and passes NDR_OUT, because the pull
		        // of a call takes a direction where the pull of a struct takes NDR_SCALARS and
		        // NDR_BUFFERS.
		        return korvi::test::pull_scratch(mem, wire, &back,
		                                         [](struct ndr_pull *ndr, int, struct dfs_Enum *r) {
			                                         return ndr_pull_dfs_Enum(ndr, NDR_OUT, r);
		                                         });
	        },
	        [&](HPOOL_CTX *) { EXPECT_STREQ(back.out.info->e.info3->s[0].stores[1].share, "sh"); });
	// A count of zero would mean that the helper had exercised nothing.
	EXPECT_GT(runs, 0u);
}
