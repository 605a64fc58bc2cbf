// Request and reply records of the replica, membership, name, SPN,
// domain controller, entry addition and replication information calls:
// the layouts the peers rely on, ranges, switch levels, the error chains
// and the redaction of security buffers.
#include "ndr_drsuapi/drsuapi_util.h"

#include "common/ndr_alloc_fail.h"

using namespace drs_test;

TEST(DrsRecords, ReplicaRequestLayouts)
{
	Mem m;
	union drsuapi_DsReplicaDelRequest del;
	memset(&del, 0, sizeof(del));
	del.req1.naming_context = ident(m.ctx, "");
	Bytes b = push_level(m.ctx, ndr_push_drsuapi_DsReplicaDelRequest, 1, &del);
	ASSERT_EQ(b.size(), 4u + 12 + 62);
	EXPECT_EQ(le32(b, 4), 0xAEF1AEF1u);
	EXPECT_EQ(le32(b, 8), 0u);

	// "abc" in each member's charset: size, offset, length and the units
	del.req1.source_dsa_address = "abc";
	b = push_level(m.ctx, ndr_push_drsuapi_DsReplicaDelRequest, 1, &del);
	EXPECT_EQ(to_hex(Bytes(b.end() - 16, b.end())), "04000000000000000400000061626300");
	union drsuapi_DsReplicaAddRequest add;
	memset(&add, 0, sizeof(add));
	add.req1.naming_context = ident(m.ctx, "");
	add.req1.source_dsa_address = "abc";
	add.req1.schedule[83] = 0x5A;
	add.req1.options = DRSUAPI_DRS_WRIT_REP;
	b = push_level(m.ctx, ndr_push_drsuapi_DsReplicaAddRequest, 1, &add);
	EXPECT_EQ(b[4 + 8 + 83], 0x5A); // the schedule is inline, 84 bytes
	EXPECT_EQ(le32(b, 4 + 92), (uint32_t)DRSUAPI_DRS_WRIT_REP);
	EXPECT_EQ(to_hex(Bytes(b.end() - 20, b.end())), "0400000000000000040000006100620063000000");
	union drsuapi_DsReplicaAddRequest back;
	ASSERT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsReplicaAddRequest, 1, b, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.req1.source_dsa_address, "abc");
	EXPECT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsReplicaAddRequest, 2, b, &back), NDR_ERR_BAD_SWITCH);

	// level 2: the ids run in member order and the identifiers come first
	add.req2.naming_context = ident(m.ctx, "");
	add.req2.source_dsa_dn = ident(m.ctx, "");
	add.req2.transport_dn = ident(m.ctx, "");
	add.req2.source_dsa_address = "abc";
	b = push_level(m.ctx, ndr_push_drsuapi_DsReplicaAddRequest, 2, &add);
	EXPECT_EQ(le32(b, 8), 0x20000u);
	EXPECT_EQ(le32(b, 12), 0x20004u);
	EXPECT_EQ(le32(b, 16), 0x20008u);
	EXPECT_EQ(b.size(), 4u + 104 + 3 * (62 + 2) + 20);

	struct Refused {
		uint32_t level;
		enum ndr_err_code err;
	} refused[] = {{3, NDR_ERR_BAD_SWITCH}};
	for (const Refused &c : refused) {
		enum ndr_err_code err;
		push_level(m.ctx, ndr_push_drsuapi_DsReplicaAddRequest, c.level, &add, &err);
		EXPECT_EQ(err, c.err);
	}
	union drsuapi_DsReplicaUpdateRefsRequest refs;
	memset(&refs, 0, sizeof(refs));
	refs.req1.naming_context = ident(m.ctx, "");
	enum ndr_err_code err;
	push_level(m.ctx, ndr_push_drsuapi_DsReplicaUpdateRefsRequest, 1, &refs, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER); // the DNS name is [ref]
	refs.req1.dest_dsa_dns_name = "abc";
	b = push_level(m.ctx, ndr_push_drsuapi_DsReplicaUpdateRefsRequest, 1, &refs);
	EXPECT_EQ(to_hex(Bytes(b.end() - 16, b.end())), "04000000000000000400000061626300");
}

TEST(DrsRecords, MembershipsAndChangeLog)
{
	Mem m;
	union drsuapi_DsGetMembershipsCtr ctr;
	memset(&ctr, 0, sizeof(ctr));
	Bytes b = push_level(m.ctx, ndr_push_drsuapi_DsGetMembershipsCtr, 1, &ctr);
	ASSERT_EQ(b.size(), 28u);
	b[8] = 0x11;
	b[9] = 0x27; // 10001 memberships
	EXPECT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsGetMembershipsCtr, 1, b, &ctr), NDR_ERR_RANGE);

	// two identifiers, the second absent; then the attributes
	struct drsuapi_DsReplicaObjectIdentifier *ids[2] = {ident(m.ctx, ""), nullptr};
	uint32_t attrs[2] = {7, 7};
	memset(&ctr, 0, sizeof(ctr));
	ctr.ctr1.num_memberships = 2;
	ctr.ctr1.info_array = ids;
	ctr.ctr1.group_attrs = attrs;
	b = push_level(m.ctx, ndr_push_drsuapi_DsGetMembershipsCtr, 1, &ctr);
	EXPECT_EQ(le32(b, 28), 2u);
	EXPECT_EQ(le32(b, 36), 0u);
	EXPECT_EQ(b.size(), 28u + 12 + 62 + 2 + 12);
	union drsuapi_DsGetMembershipsCtr back;
	ASSERT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsGetMembershipsCtr, 1, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.ctr1.info_array[1], nullptr);
	EXPECT_EQ(back.ctr1.group_attrs[1], 7u);

	union drsuapi_DsGetMembershipsRequest req;
	memset(&req, 0, sizeof(req));
	struct Range {
		uint32_t count, type;
		enum ndr_err_code err;
	} ranges[] = {{0, 1, NDR_ERR_RANGE}, {1, 0, NDR_ERR_RANGE}, {1, 8, NDR_ERR_RANGE}, {10000, 7, NDR_ERR_SUCCESS}};
	for (const Range &c : ranges) {
		req.req1.count = c.count;
		req.req1.type = (enum drsuapi_DsMembershipType)c.type;
		b = push_level(m.ctx, ndr_push_drsuapi_DsGetMembershipsRequest, 1, &req);
		union drsuapi_DsGetMembershipsRequest rb;
		EXPECT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsGetMembershipsRequest, 1, b, &rb), c.err) << c.count;
	}

	union drsuapi_DsGetNT4ChangeLogInfo info;
	memset(&info, 0, sizeof(info));
	info.info1.restart_length = 5; // no data: id 0, nothing compared
	info.info1.sam_serial_number = 0x1122334455667788ull;
	b = push_level(m.ctx, ndr_push_drsuapi_DsGetNT4ChangeLogInfo, 1, &info);
	ASSERT_EQ(b.size(), 8u + 68);
	EXPECT_EQ(le32(b, 4), 0u);
	EXPECT_EQ(le32(b, 16), 0x55667788u);
	union drsuapi_DsGetNT4ChangeLogInfo ib;
	ASSERT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsGetNT4ChangeLogInfo, 1, b, &ib), NDR_ERR_SUCCESS);
	EXPECT_EQ(ib.info1.restart_data, nullptr);
	b[8] = 0x01;
	b[10] = 0xA0; // 0xA00001
	EXPECT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsGetNT4ChangeLogInfo, 1, b, &ib), NDR_ERR_RANGE);
}

TEST(DrsRecords, NamesSpnsAndDcInfo)
{
	Mem m;
	struct drsuapi_DsNameString names[2] = {{"abc"}, {nullptr}};
	union drsuapi_DsNameRequest req;
	memset(&req, 0, sizeof(req));
	req.req1.format_offered = DRSUAPI_DS_NAME_FORMAT_LIST_SITES;
	req.req1.count = 2;
	req.req1.names = names;
	Bytes b = push_level(m.ctx, ndr_push_drsuapi_DsNameRequest, 1, &req);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 16, b.begin() + 20)), "ffffffff");
	EXPECT_EQ(to_hex(Bytes(b.begin() + 32, b.end())), "02000000"
	                                                  "04000200"
	                                                  "00000000"
	                                                  "04000000"
	                                                  "00000000"
	                                                  "04000000"
	                                                  "6100620063000000");
	req.req1.count = 0;
	b = push_level(m.ctx, ndr_push_drsuapi_DsNameRequest, 1, &req);
	union drsuapi_DsNameRequest rb;
	EXPECT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsNameRequest, 1, b, &rb), NDR_ERR_RANGE);

	union drsuapi_DsNameCtr ctr;
	memset(&ctr, 0, sizeof(ctr));
	EXPECT_EQ(to_hex(push_level(m.ctx, ndr_push_drsuapi_DsNameCtr, 1, &ctr)), "0100000000000000");
	std::string text = DRS_PRINT_UNION(m.ctx, drsuapi_DsNameCtr, "ctr", 1, &ctr);
	EXPECT_NE(text.find("ctr1                     : NULL"), std::string::npos) << text;

	struct drsuapi_DsNameString spn[1] = {{"abc"}};
	union drsuapi_DsWriteAccountSpnRequest sr;
	memset(&sr, 0, sizeof(sr));
	sr.req1.operation = DRSUAPI_DS_SPN_OPERATION_REPLACE;
	sr.req1.count = 1;
	sr.req1.spn_names = spn;
	b = push_level(m.ctx, ndr_push_drsuapi_DsWriteAccountSpnRequest, 1, &sr);
	EXPECT_EQ(to_hex(b), "01000000"
	                     "01000000"
	                     "00000000"
	                     "00000000"
	                     "01000000"
	                     "00000200"
	                     "01000000"
	                     "04000200"
	                     "04000000"
	                     "00000000"
	                     "04000000"
	                     "6100620063000000");

	union drsuapi_DsGetDCInfoRequest dr;
	memset(&dr, 0, sizeof(dr));
	dr.req1.domain_name = "abc";
	dr.req1.level = DRSUAPI_DC_INFO_CTR_2;
	b = push_level(m.ctx, ndr_push_drsuapi_DsGetDCInfoRequest, 1, &dr);
	EXPECT_EQ(to_hex(b), "01000000"
	                     "00000200"
	                     "02000000"
	                     "04000000"
	                     "00000000"
	                     "04000000"
	                     "6100620063000000");

	union drsuapi_DsGetDCInfoCtr dc;
	memset(&dc, 0, sizeof(dc));
	struct drsuapi_DsGetDCInfo1 two[2] = {};
	dc.ctr1.count = 2;
	dc.ctr1.array = two;
	b = push_level(m.ctx, ndr_push_drsuapi_DsGetDCInfoCtr, 1, &dc);
	EXPECT_EQ(b.size(), 4u + 68);
	struct drsuapi_DsGetDCConnection01 conn = {};
	conn.client_ip_address = "192.0.2.1";
	conn.unknown2 = 1;
	memset(&dc, 0, sizeof(dc));
	dc.ctr01.count = 1;
	dc.ctr01.array = &conn;
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_BIGENDIAN}) {
		b = push_level(m.ctx, ndr_push_drsuapi_DsGetDCInfoCtr, 0xFFFFFFFF, &dc, nullptr, flags);
		ASSERT_EQ(b.size(), 4u + 8 + 4 + 28);
		EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 4)), "ffffffff");
		EXPECT_EQ(to_hex(Bytes(b.begin() + 16, b.begin() + 20)), "c0000201") << flags;
		union drsuapi_DsGetDCInfoCtr back;
		ASSERT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsGetDCInfoCtr, 0xFFFFFFFF, b, &back, flags),
		          NDR_ERR_SUCCESS);
		EXPECT_STREQ(back.ctr01.array[0].client_ip_address, "192.0.2.1");
		EXPECT_EQ(back.ctr01.array[0].unknown2, 1u);
	}
	for (uint32_t level : {0u, 4u}) {
		enum ndr_err_code err;
		push_level(m.ctx, ndr_push_drsuapi_DsGetDCInfoCtr, level, &dc, &err);
		EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	}
}

TEST(DrsRecords, SecurityBuffersAreRedacted)
{
	Mem m;
	uint8_t secret[] = {0x01, 0x02, 0x03};
	struct drsuapi_SecBuffer buf = {3, DRSUAPI_SECBUFFER_TOKEN, secret};
	struct drsuapi_SecBufferDesc desc = {5, 1, &buf};
	Bytes b = push(m.ctx, ndr_push_drsuapi_SecBufferDesc, &desc);
	EXPECT_EQ(to_hex(b), "00000000"
	                     "01000000"
	                     "00000200"
	                     "01000000"
	                     "03000000"
	                     "02000000"
	                     "04000200"
	                     "03000000"
	                     "010203");
	struct drsuapi_SecBufferDesc back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_SecBufferDesc, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.buffers[0].buf_size, 3u);
	EXPECT_EQ(back.buffers[0].buffer[2], 3);
	// 0xAA 0xBB 0xCC would show as "aa bb cc" or "AA..." in a dump: none of it
	uint8_t marked[] = {0xAA, 0xBB, 0xCC};
	buf.buffer = marked;
	buf.buf_type = (enum drsuapi_SecBufferType)0x80000002;
	std::string text = NDRGEN_PRINT(m.ctx, drsuapi_SecBufferDesc, "creds", &desc);
	EXPECT_EQ(text.find("aa"), std::string::npos) << text;
	EXPECT_EQ(text.find("AA"), std::string::npos) << text;
	EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
	EXPECT_NE(text.find("DRSUAPI_SECBUFFER_READONLY | DRSUAPI_SECBUFFER_TOKEN"), std::string::npos) << text;
	buf.buf_type = (enum drsuapi_SecBufferType)9;
	text = NDRGEN_PRINT(m.ctx, drsuapi_SecBufferDesc, "creds", &desc);
	EXPECT_NE(text.find(": DRSUAPI_SECBUFFER_DATA (9)"), std::string::npos) << text;

	struct Range {
		size_t at;
		enum ndr_err_code err;
	} ranges[] = {{4, NDR_ERR_RANGE}, {16, NDR_ERR_RANGE}};
	for (const Range &c : ranges) {
		Bytes bad = b;
		bad[c.at] = 0x11;
		bad[c.at + 1] = 0x27; // 10001
		EXPECT_EQ(pull(m.ctx, ndr_pull_drsuapi_SecBufferDesc, bad, &back), c.err) << c.at;
	}
}

TEST(DrsRecords, EntryAdditionChains)
{
	Mem m;
	// three objects: scalars in chain order, object data last to first
	union drsuapi_DsAddEntryRequest req;
	memset(&req, 0, sizeof(req));
	struct drsuapi_DsReplicaObjectListItem items[3] = {};
	for (int i = 0; i < 3; i++) {
		items[i].object.identifier = ident(m.ctx, "");
		items[i].object.identifier->guid.time_low = (uint32_t)i;
		items[i].next_object = i < 2 ? &items[i + 1] : nullptr;
	}
	req.req3.first_object = items[0];
	Bytes b = push_level(m.ctx, ndr_push_drsuapi_DsAddEntryRequest, 3, &req);
	ASSERT_EQ(b.size(), 4u + 24 + 2 * 20 + 3 * 62 + 2 * 2);
	EXPECT_EQ(le32(b, 4 + 20), 0u); // no credentials
	const size_t data = 4 + 24 + 40;
	EXPECT_EQ(le32(b, data + 12), 2u);
	EXPECT_EQ(le32(b, data + 64 + 12), 1u);
	EXPECT_EQ(le32(b, data + 128 + 12), 0u);
	union drsuapi_DsAddEntryRequest back;
	ASSERT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsAddEntryRequest, 3, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.req3.first_object.next_object->next_object->object.identifier->guid.time_low, 2u);
	std::string text = DRS_PRINT_UNION(m.ctx, drsuapi_DsAddEntryRequest, "req", 3, &back);
	size_t first = text.find("first_object: struct drsuapi_DsReplicaObjectListItem");
	size_t second = text.find("next_object: struct drsuapi_DsReplicaObjectListItem");
	ASSERT_NE(first, std::string::npos) << text;
	ASSERT_NE(second, std::string::npos) << text;
	EXPECT_EQ(first - text.rfind('\n', first), second - text.rfind('\n', second)) << text;

	// a referral with two addresses: its target, the address scalars, the
	// strings last to first, and only then the next referral
	struct lsa_String a1 = {}, a2 = {};
	a1.string = "A";
	a2.string = "B";
	struct drsuapi_DsaAddressListItem_V1 addr2 = {nullptr, &a2};
	struct drsuapi_DsaAddressListItem_V1 addr1 = {&addr2, &a1};
	struct drsuapi_DsAddEntry_RefErrListItem_V1 ref2 = {};
	ref2.choice = DRSUAPI_SE_CHOICE_WHOLE_SUBTREE;
	union drsuapi_DsAddEntryErrorInfo info;
	memset(&info, 0, sizeof(info));
	info.referral_err.refer.rdn_alias = 7; // pushed as 0
	info.referral_err.refer.addr_list_count = 5;
	info.referral_err.refer.addr_list = &addr1;
	info.referral_err.refer.next = &ref2;
	b = push_level(m.ctx, ndr_push_drsuapi_DsAddEntryErrorInfo, 3, &info);
	ASSERT_FALSE(b.empty());
	EXPECT_EQ(to_hex(Bytes(b.begin() + 4 + 16, b.begin() + 4 + 20)), "53000000");
	EXPECT_EQ(le32(b, 4 + 20) & 0xFFFF, 0u);
	// after the 44 scalar bytes: address 1, address 2 scalars, then "B", "A"
	std::string hex = to_hex(b);
	size_t pos_b = hex.find("4200"), pos_a = hex.find("4100");
	ASSERT_NE(pos_b, std::string::npos);
	ASSERT_NE(pos_a, std::string::npos);
	EXPECT_LT(pos_b, pos_a);
	EXPECT_EQ(b[b.size() - 1], DRSUAPI_SE_CHOICE_WHOLE_SUBTREE); // the next referral comes last
	union drsuapi_DsAddEntryErrorInfo ib;
	ASSERT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsAddEntryErrorInfo, 3, b, &ib), NDR_ERR_SUCCESS);
	EXPECT_EQ(ib.referral_err.refer.addr_list_count, 5u);
	EXPECT_STREQ(ib.referral_err.refer.addr_list->next->address->string, "B");
	EXPECT_EQ(ib.referral_err.refer.next->choice, DRSUAPI_SE_CHOICE_WHOLE_SUBTREE);
	text = DRS_PRINT_UNION(m.ctx, drsuapi_DsAddEntryErrorInfo, "info", 3, &ib);
	EXPECT_NE(text.find("is_choice_set"), std::string::npos) << text;

	// attribute errors print flat, named first and next
	struct drsuapi_DsAddEntry_AttrErrListItem_V1 e2 = {};
	memset(&info, 0, sizeof(info));
	info.attr_err.first.next = &e2;
	info.attr_err.count = 5;
	b = push_level(m.ctx, ndr_push_drsuapi_DsAddEntryErrorInfo, 1, &info);
	ASSERT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsAddEntryErrorInfo, 1, b, &ib), NDR_ERR_SUCCESS);
	EXPECT_NE(ib.attr_err.first.next, nullptr);
	text = DRS_PRINT_UNION(m.ctx, drsuapi_DsAddEntryErrorInfo, "info", 1, &ib);
	size_t f = text.find("first: struct drsuapi_DsAddEntry_AttrErrListItem_V1");
	size_t n = text.find("next: struct drsuapi_DsAddEntry_AttrErrListItem_V1");
	ASSERT_NE(f, std::string::npos) << text;
	ASSERT_NE(n, std::string::npos) << text;
	EXPECT_EQ(f - text.rfind('\n', f), n - text.rfind('\n', n)) << text;
}

TEST(DrsRecords, EntryAdditionReplies)
{
	Mem m;
	struct drsuapi_DsReplicaObjectIdentifier2 one = {};
	union drsuapi_DsAddEntryCtr ctr;
	memset(&ctr, 0, sizeof(ctr));
	ctr.ctr2.dir_err = DRSUAPI_DIRERR_NAME;
	ctr.ctr2.dsid = 7;
	ctr.ctr2.problem = 1;
	ctr.ctr2.count = 1;
	ctr.ctr2.objects = &one;
	Bytes b = push_level(m.ctx, ndr_push_drsuapi_DsAddEntryCtr, 2, &ctr);
	ASSERT_EQ(b.size(), 4u + 80);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 4, b.begin() + 40)), "00000000"
	                                                        "02000000"
	                                                        "07000000"
	                                                        "00000000"
	                                                        "00000000"
	                                                        "01000000"
	                                                        "01000000"
	                                                        "00000200"
	                                                        "01000000");
	b[28] = 0x11;
	b[29] = 0x27;
	union drsuapi_DsAddEntryCtr back;
	EXPECT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsAddEntryCtr, 2, b, &back), NDR_ERR_RANGE);

	// an error block whose class has no arm, and a class that disagrees
	union drsuapi_DsAddEntryErrorInfo info;
	memset(&info, 0, sizeof(info));
	union drsuapi_DsAddEntry_ErrData ed;
	memset(&ed, 0, sizeof(ed));
	ed.v1.dir_err = DRSUAPI_DIRERR_OK;
	EXPECT_EQ(push_level(m.ctx, ndr_push_drsuapi_DsAddEntry_ErrData, 1, &ed).size(), 16u);
	ed.v1.info = &info;
	enum ndr_err_code err;
	push_level(m.ctx, ndr_push_drsuapi_DsAddEntry_ErrData, 1, &ed, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	ed.v1.dir_err = DRSUAPI_DIRERR_SERVICE;
	b = push_level(m.ctx, ndr_push_drsuapi_DsAddEntry_ErrData, 1, &ed);
	ASSERT_EQ(b.size(), 16u + 4 + 14);
	b[16] = 4;
	union drsuapi_DsAddEntry_ErrData eb;
	EXPECT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsAddEntry_ErrData, 1, b, &eb), NDR_ERR_BAD_SWITCH);

	struct drsuapi_NameResOp_V1 op = {0x41, 1, 2};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_drsuapi_NameResOp_V1, &op)), "53000000");
	ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_NameResOp_V1, hex("41010200"), &op), NDR_ERR_SUCCESS);
	EXPECT_EQ(op.name_res, 0x41);
	EXPECT_EQ(op.next_rdn, 2);
}

TEST(DrsRecords, ReplicationInformation)
{
	Mem m;
	struct drsuapi_DsReplicaObjMetaData2Ctr md = {};
	union drsuapi_DsReplicaInfo info;
	memset(&info, 0, sizeof(info));
	info.objmetadata2 = &md;
	Bytes b = push_level(m.ctx, ndr_push_drsuapi_DsReplicaInfo, 9, &info);
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 8)), "0900000000000200");
	EXPECT_EQ(b.size(), 8u + 16);
	union drsuapi_DsReplicaInfo back;
	EXPECT_EQ(pull_level(m.ctx, ndr_pull_drsuapi_DsReplicaInfo, 10, b, &back), NDR_ERR_BAD_SWITCH);
	enum ndr_err_code err;
	push_level(m.ctx, ndr_push_drsuapi_DsReplicaInfo, 0xFFFFFFFD, &info, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);

	// two elements lie 56 bytes apart, then element 0's strings, element 1's
	struct drsuapi_DsReplicaObjMetaData2 el[2] = {};
	el[0].attribute_name = "a";
	el[1].originating_dsa_dn = "b";
	md.count = 2;
	md.array = el;
	b = push(m.ctx, ndr_push_drsuapi_DsReplicaObjMetaData2Ctr, &md);
	EXPECT_EQ(le32(b, 16), 0x20000u);
	EXPECT_EQ(le32(b, 16 + 56 + 48), 0x20004u);
	EXPECT_EQ(b.size(), 16u + 56 + 52 + 2 * 16);

	struct drsuapi_DsReplicaConnection04 c4 = {};
	c4.client_ip_address = "192.0.2.1";
	c4.bind_time = 123456789ull * 10000000 + 5;
	struct drsuapi_DsReplicaConnection04Ctr c4s = {1, 9, &c4};
	b = push(m.ctx, ndr_push_drsuapi_DsReplicaConnection04Ctr, &c4s);
	ASSERT_EQ(b.size(), 16u + 48);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 56, b.begin() + 60)), "c0000201");
	struct drsuapi_DsReplicaConnection04Ctr c4b;
	ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsReplicaConnection04Ctr, b, &c4b), NDR_ERR_SUCCESS);
	EXPECT_EQ(c4b.array[0].bind_time, 123456789ull * 10000000);
	EXPECT_EQ(c4b.reserved, 9u);

	struct Bound {
		uint32_t count;
		enum ndr_err_code err;
	} bounds[] = {{256, NDR_ERR_BUFSIZE}, {257, NDR_ERR_RANGE}};
	for (const Bound &c : bounds) {
		Bytes w;
		put32(w, c.count);
		put32(w, 0);
		put32(w, c.count);
		put32(w, 0);
		struct drsuapi_DsReplica06Ctr r6;
		EXPECT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsReplica06Ctr, w, &r6), c.err) << c.count;
	}

	struct drsuapi_DsSiteCostInfo costs[2] = {};
	union drsuapi_QuerySitesByCostCtr qc;
	memset(&qc, 0, sizeof(qc));
	qc.ctr1.num_info = 2;
	qc.ctr1.info = costs;
	qc.ctr1.flags_reserved = 9; // pushed as 0
	b = push_level(m.ctx, ndr_push_drsuapi_QuerySitesByCostCtr, 1, &qc);
	ASSERT_EQ(b.size(), 4u + 12 + 4 + 16);
	EXPECT_EQ(le32(b, 12), 0u);

	// membership requests: all element ids first, then each request whole
	struct drsuapi_DsGetMembershipsRequest1 r1 = {}, r3 = {};
	r1.count = 1;
	r3.count = 1;
	struct drsuapi_DsGetMembershipsRequest1 *reqs[3] = {&r1, nullptr, &r3};
	union drsuapi_DsGetMemberships2Request m2;
	memset(&m2, 0, sizeof(m2));
	m2.req1.num_req = 3;
	m2.req1.req_array = reqs;
	b = push_level(m.ctx, ndr_push_drsuapi_DsGetMemberships2Request, 1, &m2);
	EXPECT_EQ(le32(b, 8), 0x20000u);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 12, b.begin() + 28)), "03000000"
	                                                         "04000200"
	                                                         "00000000"
	                                                         "08000200");
}

namespace {

// A union pulled at a level into a scratch context below mem that goes
// again when the pull fails.
template <typename U, typename Fn>
enum ndr_err_code pull_level_scratch(HPOOL_CTX *mem, Fn fn, uint32_t level, const Bytes &b)
{
	HPOOL_CTX *scratch = hpool_new(mem);
	if (scratch == nullptr) {
		return NDR_ERR_ALLOC;
	}
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, scratch);
	U *u = ndr != nullptr ? hpool_zero(scratch, U) : nullptr;
	enum ndr_err_code err = u == nullptr ? NDR_ERR_ALLOC : ndr_pull_set_switch_value(ndr, u, level);
	if (err == NDR_ERR_SUCCESS) {
		err = fn(ndr, NDR_SCALARS | NDR_BUFFERS, u);
	}
	if (err != NDR_ERR_SUCCESS) {
		hpool_free(scratch);
	}
	return err;
}

} // namespace

TEST(DrsRecords, PullsUnderAllocationFailures)
{
	Mem m;
	// a referral with two addresses and a second referral
	struct lsa_String a1 = {}, a2 = {};
	a1.string = "A";
	a2.string = "B";
	struct drsuapi_DsaAddressListItem_V1 addr2 = {nullptr, &a2};
	struct drsuapi_DsaAddressListItem_V1 addr1 = {&addr2, &a1};
	struct drsuapi_DsAddEntry_RefErrListItem_V1 ref2 = {};
	ref2.id_target = ident(m.ctx, "CN=t");
	union drsuapi_DsAddEntryErrorInfo info;
	memset(&info, 0, sizeof(info));
	info.referral_err.refer.addr_list = &addr1;
	info.referral_err.refer.next = &ref2;
	Bytes referral = push_level(m.ctx, ndr_push_drsuapi_DsAddEntryErrorInfo, 3, &info);
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		return pull_level_scratch<union drsuapi_DsAddEntryErrorInfo>(mem, ndr_pull_drsuapi_DsAddEntryErrorInfo,
		                                                             3, referral);
	});

	// an entry addition with two objects and credentials
	uint8_t secret[] = {7, 8, 9};
	struct drsuapi_SecBuffer buf = {3, DRSUAPI_SECBUFFER_TOKEN, secret};
	struct drsuapi_SecBufferDesc desc = {0, 1, &buf};
	struct drsuapi_DsReplicaObjectListItem second = {};
	second.object.identifier = ident(m.ctx, "CN=b");
	union drsuapi_DsAddEntryRequest req;
	memset(&req, 0, sizeof(req));
	req.req3.first_object.next_object = &second;
	req.req3.first_object.object.identifier = ident(m.ctx, "CN=a");
	req.req3.client_creds = &desc;
	Bytes add = push_level(m.ctx, ndr_push_drsuapi_DsAddEntryRequest, 3, &req);
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		return pull_level_scratch<union drsuapi_DsAddEntryRequest>(mem, ndr_pull_drsuapi_DsAddEntryRequest, 3,
		                                                           add);
	});

	// replication information: neighbours with their strings
	struct drsuapi_DsReplicaNeighbour nb = {};
	nb.naming_context_dn = "DC=x";
	nb.source_dsa_address = "y";
	struct drsuapi_DsReplicaNeighbourCtr nbs = {1, 0, &nb};
	union drsuapi_DsReplicaInfo ri;
	memset(&ri, 0, sizeof(ri));
	ri.neighbours = &nbs;
	Bytes neighbours = push_level(m.ctx, ndr_push_drsuapi_DsReplicaInfo, 0, &ri);
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		return pull_level_scratch<union drsuapi_DsReplicaInfo>(mem, ndr_pull_drsuapi_DsReplicaInfo, 0,
		                                                       neighbours);
	});
}
