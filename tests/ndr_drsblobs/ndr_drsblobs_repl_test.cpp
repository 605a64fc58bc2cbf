// Replication blobs: property meta data, up-to-dateness vectors, partner
// records and schedules, partial attribute sets, schema information,
// prefix maps and the DirSync cookie; then the decode pseudo-interface
// that names every stored blob as a call.
#include "ndr_drsblobs/drsblobs_util.h"
#include "ndr_mgmt/mgmt_util.h"

#include <korvi/gen/ndr_drsblobs.h>

#include <vector>

using namespace drsblobs_test;
using namespace mgmt_test;

namespace {

std::vector<struct drsuapi_DsReplicaCursor2> cursors2(size_t n)
{
	std::vector<struct drsuapi_DsReplicaCursor2> c(n);
	for (size_t i = 0; i < n; i++) {
		memset(&c[i].source_dsa_invocation_id, (int)(i + 1), sizeof(c[i].source_dsa_invocation_id));
		c[i].highest_usn = 100 + i;
		c[i].last_sync_success = 0x01D0000000000000ULL;
	}
	return c;
}

} // namespace

TEST(NdrDrsblobsRepl, MetaDataAndVectors)
{
	Mem m;
	struct replPropertyMetaDataBlob md = {};
	md.version = 1;
	md.reserved = 7;
	md.ctr.ctr1.reserved = 7;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_replPropertyMetaDataBlob, &md)), "01000000" + std::string(24, '0'));

	struct replPropertyMetaData1 e = {};
	e.attid = DRSUAPI_ATTID_cn;
	e.version = 2;
	e.originating_change_time = 132000000000000005ULL;
	e.originating_usn = 5;
	md.ctr.ctr1.count = 1;
	md.ctr.ctr1.array = &e;
	Bytes out = push(m.ctx, ndr_push_replPropertyMetaDataBlob, &md);
	ASSERT_EQ(out.size(), 16u + 48);
	EXPECT_EQ(le32(out, 16 + 8) | (uint64_t)le32(out, 16 + 12) << 32, 13200000000ULL);
	Bytes stored = out;
	stored[4] = 7;
	struct replPropertyMetaDataBlob back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_replPropertyMetaDataBlob, stored, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.ctr.ctr1.array[0].originating_change_time, 132000000000000000ULL);
	EXPECT_EQ(back.reserved, 7u);
	EXPECT_TRUE(has(print_of(m.ctx, ndr_print_replPropertyMetaDataBlob, &back),
	                "reserved                 : 0x00000007"));
	EXPECT_TRUE(has(print_of(m.ctx, ndr_print_replPropertyMetaDataBlob, &back, NDR_FLAG_PRINT_SET_VALUES),
	                "reserved                 : 0x00000000"));

	std::vector<struct drsuapi_DsReplicaCursor2> c2 = cursors2(3);
	std::vector<struct drsuapi_DsReplicaCursor> c1(3);
	for (int i = 0; i < 3; i++) {
		c1[i].source_dsa_invocation_id = c2[i].source_dsa_invocation_id;
		c1[i].highest_usn = c2[i].highest_usn;
	}
	struct replUpToDateVectorBlob v2 = {};
	v2.version = 2;
	v2.ctr.ctr2 = {3, 0, c2.data()};
	struct replUpToDateVectorBlob v1 = {};
	v1.version = 1;
	v1.ctr.ctr1 = {3, 0, c1.data()};
	struct Row {
		const char *what;
		struct replUpToDateVectorBlob *v;
		size_t size;
	} rows[] = {{"version 2", &v2, 112}, {"version 1", &v1, 88}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		Bytes b = push(m.ctx, ndr_push_replUpToDateVectorBlob, row.v);
		ASSERT_EQ(b.size(), row.size);
		struct replUpToDateVectorBlob vb;
		ASSERT_EQ(pull(m.ctx, ndr_pull_replUpToDateVectorBlob, b, &vb), NDR_ERR_SUCCESS);
		EXPECT_EQ(push(m.ctx, ndr_push_replUpToDateVectorBlob, &vb), b);
	}

	// versions without an arm, both ways
	enum ndr_err_code err;
	md.version = 2;
	push(m.ctx, ndr_push_replPropertyMetaDataBlob, &md, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	stored[0] = 2;
	EXPECT_EQ(pull(m.ctx, ndr_pull_replPropertyMetaDataBlob, stored, &back), NDR_ERR_BAD_SWITCH);
	v1.version = 3;
	push(m.ctx, ndr_push_replUpToDateVectorBlob, &v1, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	struct replUpToDateVectorBlob vb;
	EXPECT_EQ(pull(m.ctx, ndr_pull_replUpToDateVectorBlob, hex("03000000 00000000 00000000 00000000"), &vb),
	          NDR_ERR_BAD_SWITCH);
	// more cursors than bytes
	EXPECT_NE(pull(m.ctx, ndr_pull_replUpToDateVectorBlob, hex("01000000 00000000 ffffff00 00000000"), &vb),
	          NDR_ERR_SUCCESS);
}

TEST(NdrDrsblobsRepl, PartnerRecords)
{
	Mem m;
	struct repsFromToBlob b = {};
	b.version = 1;
	b.ctr.ctr1.blobsize = 5;
	b.ctr.ctr1.schedule[0] = 0xAB;
	Bytes out = push(m.ctx, ndr_push_repsFromToBlob, &b);
	ASSERT_EQ(out.size(), 208u);
	EXPECT_EQ(le32(out, 8), 208u);
	EXPECT_EQ(le32(out, 36), 0u);
	EXPECT_EQ(le32(out, 40), 0u);
	EXPECT_EQ(out[48], 0xAB);

	// a missing record measures 0
	EXPECT_EQ(ndr_size_repsFromTo1OtherInfo(nullptr, 0), 0u);
	EXPECT_EQ(ndr_size_repsFromTo2(nullptr, 0), 0u);

	struct repsFromTo1OtherInfo o1 = {0, "abc"};
	b.ctr.ctr1.other_info = &o1;
	out = push(m.ctx, ndr_push_repsFromToBlob, &b);
	ASSERT_EQ(out.size(), 216u);
	EXPECT_EQ(le32(out, 8), 216u);
	EXPECT_EQ(le32(out, 36), 208u);
	EXPECT_EQ(le32(out, 40), 8u);
	EXPECT_EQ(to_hex(Bytes(out.begin() + 208, out.end())), "0400000061626300");
	struct repsFromToBlob back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_repsFromToBlob, out, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.ctr.ctr1.other_info, nullptr);
	EXPECT_STREQ(back.ctr.ctr1.other_info->dns_name, "abc");
	EXPECT_EQ(push(m.ctx, ndr_push_repsFromToBlob, &back), out);

	// a stored blobsize that disagrees pulls; the print shows it or the
	// recomputed one, and the schedule as a hex dump
	Bytes odd = out;
	odd[8] = 0x99;
	ASSERT_EQ(pull(m.ctx, ndr_pull_repsFromToBlob, odd, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.ctr.ctr1.blobsize, 0x99u);
	std::string text = print_of(m.ctx, ndr_print_repsFromToBlob, &back);
	EXPECT_TRUE(has(text, "blobsize                 : 0x00000099")) << text;
	EXPECT_TRUE(has(text, "[0000] AB 00")) << text;
	EXPECT_TRUE(has(print_of(m.ctx, ndr_print_repsFromToBlob, &back, NDR_FLAG_PRINT_SET_VALUES),
	                "blobsize                 : 0x000000d8 (216)"));

	const char *n1 = "ab";
	struct repsFromTo2OtherInfo o2 = {};
	o2.dns_name1 = n1;
	struct repsFromToBlob b2 = {};
	b2.version = 2;
	b2.ctr.ctr2.other_info = &o2;
	out = push(m.ctx, ndr_push_repsFromToBlob, &b2);
	ASSERT_EQ(out.size(), 246u);
	EXPECT_EQ(le32(out, 8), 246u);
	EXPECT_EQ(le32(out, 36), 216u);
	EXPECT_EQ(le32(out, 40), 30u);
	EXPECT_EQ(le32(out, 216), 30u);
	EXPECT_EQ(le32(out, 216 + 4), 24u);
	EXPECT_EQ(le32(out, 216 + 12), 0u);
	ASSERT_EQ(pull(m.ctx, ndr_pull_repsFromToBlob, out, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.ctr.ctr2.other_info->dns_name1, "ab");
	EXPECT_EQ(back.ctr.ctr2.other_info->dns_name2, nullptr);

	Bytes far = out;
	far[36] = 0xF0;
	EXPECT_EQ(pull(m.ctx, ndr_pull_repsFromToBlob, far, &back), NDR_ERR_BUFSIZE);
	far = out;
	far[0] = 3;
	EXPECT_EQ(pull(m.ctx, ndr_pull_repsFromToBlob, far, &back), NDR_ERR_BAD_SWITCH);
	b2.version = 3;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_repsFromToBlob, &b2, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
}

TEST(NdrDrsblobsRepl, Schedule)
{
	Mem m;
	struct scheduleHeader h[2] = {{5, 20}, {0, 188}};
	struct scheduleSlots s[2];
	memset(s[0].slots, 0x11, 168);
	memset(s[1].slots, 0x22, 168);
	struct schedule sc = {188, 9, 2, h, s};
	Bytes out = push(m.ctx, ndr_push_schedule, &sc);
	ASSERT_EQ(out.size(), 188u);
	EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 20)), "bc000000"
	                                                        "00000000"
	                                                        "01000000"
	                                                        "00000000"
	                                                        "14000000");
	EXPECT_EQ(out[187], 0x11);

	Bytes two(out.begin(), out.begin() + 20);
	two[8] = 2;
	two.insert(two.end(), {0, 0, 0, 0, 0xbc, 0, 0, 0});
	two.insert(two.end(), 168, 0x11);
	two.insert(two.end(), 168, 0x22);
	ASSERT_EQ(two.size(), 364u);
	struct schedule back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_schedule, two, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.numberOfSchedules, 2u);
	EXPECT_EQ(back.headerArray[1].offset, 188u);
	EXPECT_EQ(back.dataArray[1].slots[0], 0x22);
	two[8] = 0xFF;
	EXPECT_NE(pull(m.ctx, ndr_pull_schedule, two, &back), NDR_ERR_SUCCESS);

	// A record with no schedule pulls, but has nothing to send.
	Bytes none(out.begin(), out.begin() + 12);
	none[8] = 0;
	ASSERT_EQ(pull(m.ctx, ndr_pull_schedule, none, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.numberOfSchedules, 0u);
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_NE(ndr, nullptr);
	EXPECT_EQ(ndr_push_schedule(ndr, NDR_SCALARS, &back), NDR_ERR_ARRAY_SIZE);
}

TEST(NdrDrsblobsRepl, AttributeSetsSchemaAndPrefixMaps)
{
	Mem m;
	enum drsuapi_DsAttributeId ids[3] = {DRSUAPI_ATTID_cn, DRSUAPI_ATTID_ou, DRSUAPI_ATTID_isRecycled};
	struct partialAttributeSetBlob p = {};
	p.version = 1;
	EXPECT_EQ(push(m.ctx, ndr_push_partialAttributeSetBlob, &p).size(), 12u);
	p.ctr.ctr1 = {3, ids};
	Bytes out = push(m.ctx, ndr_push_partialAttributeSetBlob, &p);
	ASSERT_EQ(out.size(), 24u);
	struct partialAttributeSetBlob pb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_partialAttributeSetBlob, out, &pb), NDR_ERR_SUCCESS);
	EXPECT_EQ(pb.ctr.ctr1.array[2], DRSUAPI_ATTID_isRecycled);

	struct schemaInfoBlob si = {};
	si.revision = 1;
	memset(&si.invocation_id, 0x5A, sizeof(si.invocation_id));
	out = push(m.ctx, ndr_push_schemaInfoBlob, &si);
	EXPECT_EQ(to_hex(out), "ff00000001"
	                       "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
	out[0] = 0;
	struct schemaInfoBlob sb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_schemaInfoBlob, out, &sb), NDR_ERR_SUCCESS);
	EXPECT_EQ(sb.marker, 0);
	EXPECT_EQ(sb.revision, 1u);
	EXPECT_TRUE(has(print_of(m.ctx, ndr_print_schemaInfoBlob, &sb), "marker                   : 0x00 (0)"));
	EXPECT_TRUE(has(print_of(m.ctx, ndr_print_schemaInfoBlob, &sb, NDR_FLAG_PRINT_SET_VALUES),
	                "marker                   : 0xff (255)"));

	uint8_t oid1[3] = {0x55, 0x04, 0x03}, oid2[4] = {0x2A, 0x86, 0x48, 0x86};
	struct drsuapi_MSPrefixMap_Entry e[2] = {{1, 3, oid1}, {2, 4, oid2}};
	struct drsuapi_MSPrefixMap_Ctr mc = {2, 99, e};
	out = push(m.ctx, ndr_push_drsuapi_MSPrefixMap_Ctr, &mc);
	EXPECT_EQ(to_hex(out), "02000000"
	                       "17000000"
	                       "0100"
	                       "0300"
	                       "550403"
	                       "0200"
	                       "0400"
	                       "2a864886");
	EXPECT_EQ(ndr_size_drsuapi_MSPrefixMap_Ctr(&mc, 0), 23u);
	out[4] = 0x40;
	struct drsuapi_MSPrefixMap_Ctr mb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_MSPrefixMap_Ctr, out, &mb), NDR_ERR_SUCCESS);
	EXPECT_EQ(mb.__ndr_size, 0x40u);
	EXPECT_EQ(mb.entries[1].binary_oid[3], 0x86);

	// an entry print: the bytes in upper-case hex and the dotted OID, with
	// an incomplete last component as its leftover bytes
	uint8_t full[6] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14};
	struct drsuapi_MSPrefixMap_Entry fe = {7, 6, full};
	std::string t = print_of(m.ctx, ndr_print_drsuapi_MSPrefixMap_Entry, &fe);
	EXPECT_TRUE(has(t, "oid                      : length=6")) << t;
	EXPECT_TRUE(has(t, "binary_oid               : 0x2A864886F714 (1.2.840.113556)")) << t;
	t = print_of(m.ctx, ndr_print_drsuapi_MSPrefixMap_Entry, &e[1]);
	EXPECT_TRUE(has(t, "0x2A864886 (1.2.840:0x86)")) << t;

	struct prefixMapBlob pm = {};
	pm.version = PREFIX_MAP_VERSION_DSDB;
	pm.reserved = 7;
	out = push(m.ctx, ndr_push_prefixMapBlob, &pm);
	EXPECT_EQ(to_hex(out), "42445344"
	                       "00000000"
	                       "00000000"
	                       "00000000");
	struct prefixMapBlob pmb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_prefixMapBlob, out, &pmb), NDR_ERR_SUCCESS);
	out[0] = 0x43;
	EXPECT_EQ(pull(m.ctx, ndr_pull_prefixMapBlob, out, &pmb), NDR_ERR_BAD_SWITCH);
}

TEST(NdrDrsblobsRepl, DirSyncCookieVersions)
{
	Mem m;
	std::vector<struct drsuapi_DsReplicaCursor2> c2 = cursors2(1);
	struct drsuapi_DsReplicaCursor c1[2] = {};
	c1[0].highest_usn = 1;
	c1[1].highest_usn = 2;
	struct Row {
		uint32_t version;
		uint32_t extra_length;
		size_t size;
	} rows[] = {{0, 0, 68}, {1, 64, 132}, {2, 48, 116}, {3, 0, 68}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.version);
		struct ldapControlDirSyncCookie c = {};
		c.msds = "XXXX"; // written as MSDS
		c.blob.u1 = 9;   // written as 3
		c.blob.time = 0x0102030405060708ULL;
		c.blob.u2 = 2;
		c.blob.u3 = 3;
		c.blob.extra_length = 77; // computed
		c.blob.highwatermark.highest_usn = 0x55;
		struct replUpToDateVectorBlob &v = c.blob.extra.uptodateness_vector;
		v.version = row.version;
		if (row.version == 1) {
			v.ctr.ctr1 = {2, 0, c1};
		} else if (row.version >= 2) {
			v.ctr.ctr2 = {1, 0, c2.data()};
		}
		Bytes out = push(m.ctx, ndr_push_ldapControlDirSyncCookie, &c);
		ASSERT_EQ(out.size(), row.size);
		EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 8)), "4d53445303000000");
		EXPECT_EQ(le32(out, 4 + 20), row.extra_length);
		struct ldapControlDirSyncCookie back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_ldapControlDirSyncCookie, out, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(back.blob.extra_length, row.extra_length);
		EXPECT_EQ(back.blob.extra.uptodateness_vector.version, row.extra_length ? row.version : 0);
		EXPECT_EQ(push(m.ctx, ndr_push_ldapControlDirSyncCookie, &back), out);
	}

	// stored other values pull as stored; set values print the fixed ones
	struct ldapControlDirSyncCookie c = {};
	c.msds = "MSDS";
	Bytes out = push(m.ctx, ndr_push_ldapControlDirSyncCookie, &c);
	out[0] = 'N';
	out[4] = 5;
	struct ldapControlDirSyncCookie back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_ldapControlDirSyncCookie, out, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.blob.u1, 5u);
	std::string text = print_of(m.ctx, ndr_print_ldapControlDirSyncCookie, &back);
	EXPECT_TRUE(has(text, "'NSDS'")) << text;
	std::string sv = print_of(m.ctx, ndr_print_ldapControlDirSyncCookie, &back, NDR_FLAG_PRINT_SET_VALUES);
	EXPECT_TRUE(has(sv, "'MSDS'")) << sv;
	EXPECT_TRUE(has(sv, "u1                       : 0x00000003 (3)")) << sv;
	// a length with no vector behind it, and a vector of a bad version
	Bytes bad = out;
	bad[4 + 20] = 16;
	EXPECT_EQ(pull(m.ctx, ndr_pull_ldapControlDirSyncCookie, bad, &back), NDR_ERR_BUFSIZE);
	bad.insert(bad.end(), {7, 0, 0, 0});
	bad.resize(bad.size() + 12, 0);
	EXPECT_EQ(pull(m.ctx, ndr_pull_ldapControlDirSyncCookie, bad, &back), NDR_ERR_BAD_SWITCH);
}

TEST(NdrDrsblobsRepl, DecodeInterface)
{
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	const struct ndr_interface_table *t = ndr_table_by_name("drsblobs");
	ASSERT_EQ(t, &ndr_table_drsblobs);
	struct GUID uuid;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("12345778-1234-abcd-0001-000000010000", &uuid)));
	EXPECT_EQ(ndr_table_by_uuid(&uuid), t);
	EXPECT_EQ(t->syntax_id.if_version, 0u);
	EXPECT_STREQ(t->helpstring, "Active Directory Replication LDAP Blobs");
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_np:[\\pipe\\drsblobs]");
	ASSERT_EQ(t->num_calls, 15u);
	EXPECT_STREQ(t->calls[0].name, "decode_replPropertyMetaData");
	EXPECT_STREQ(t->calls[13].name, "decode_ExtendedErrorInfo");
	EXPECT_STREQ(t->calls[14].name, "decode_ForestTrustInfo");
	EXPECT_EQ(t->calls[15].name, nullptr);

	NdrCalls calls(t);
	Mem m;
	// one error record without name or parameters in its serialization
	// header
	struct decode_ExtendedErrorInfo *r =
	        (struct decode_ExtendedErrorInfo *)calls.record(m.ctx, NDR_DECODE_EXTENDEDERRORINFO);
	struct ExtendedErrorInfo e = {};
	e.computer_name.present = EXTENDED_ERROR_COMPUTER_NAME_NOT_PRESENT;
	e.generating_component = 4;
	r->in.ptr.info = &e;
	Bytes b = calls.push(m.ctx, NDR_DECODE_EXTENDEDERRORINFO, NDR_IN, r);
	ASSERT_EQ(b.size(), 64u);
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 24)), "01100800cccccccc3000000000000000"
	                                                    "00000200"
	                                                    "00000000");
	EXPECT_EQ(to_hex(Bytes(b.end() - 2, b.end())), "0000");
	struct decode_ExtendedErrorInfo *back =
	        (struct decode_ExtendedErrorInfo *)calls.record(m.ctx, NDR_DECODE_EXTENDEDERRORINFO);
	{
		LogCapture pl;
		ASSERT_EQ(calls.pull(m.ctx, NDR_DECODE_EXTENDEDERRORINFO, NDR_IN, b, back), NDR_ERR_SUCCESS) << pl.text;
	}
	ASSERT_NE(back->in.ptr.info, nullptr);
	EXPECT_EQ(back->in.ptr.info->generating_component, 4u);
	std::string text = calls.print(m.ctx, NDR_DECODE_EXTENDEDERRORINFO, NDR_IN | NDR_OUT, back);
	EXPECT_TRUE(has(text, "in: struct decode_ExtendedErrorInfo")) << text;
	EXPECT_TRUE(has(text, "ptr: struct ExtendedErrorInfoPtr")) << text;
	EXPECT_TRUE(has(text, "out: struct decode_ExtendedErrorInfo")) << text;
	Bytes v2 = b;
	v2[0] = 2;
	LogCapture log;
	EXPECT_EQ(calls.pull(m.ctx, NDR_DECODE_EXTENDEDERRORINFO, NDR_IN, v2, back), NDR_ERR_SUBCONTEXT);
	EXPECT_TRUE(log.has("Common Type Header version 2 != 1")) << log.text;

	// every call: the out half is empty both ways, unknown flags fail
	for (uint32_t op = 0; op < t->num_calls; op++) {
		SCOPED_TRACE(t->calls[op].name);
		void *rec = calls.record(m.ctx, op);
		enum ndr_err_code err;
		EXPECT_EQ(to_hex(calls.push(m.ctx, op, NDR_OUT, rec, &err)), "");
		EXPECT_EQ(err, NDR_ERR_SUCCESS);
		EXPECT_EQ(calls.pull(m.ctx, op, NDR_OUT, Bytes(), rec), NDR_ERR_SUCCESS);
		calls.push(m.ctx, op, 0x80, rec, &err);
		EXPECT_EQ(err, NDR_ERR_FLAGS);
		EXPECT_EQ(calls.pull(m.ctx, op, 0x80, Bytes(), rec), NDR_ERR_FLAGS);
	}

	// a blob decoded through its call prints field by field
	struct decode_Packages *pk = (struct decode_Packages *)calls.record(m.ctx, NDR_DECODE_PACKAGES);
	ASSERT_EQ(calls.pull(m.ctx, NDR_DECODE_PACKAGES, NDR_IN, hex("4b00650072006200"), pk), NDR_ERR_SUCCESS);
	text = unindent(calls.print(m.ctx, NDR_DECODE_PACKAGES, NDR_IN, pk));
	EXPECT_TRUE(has(text, "    in: struct decode_Packages\n        blob: struct package_PackagesBlob\n")) << text;
	EXPECT_TRUE(has(text, "'Kerb'")) << text;
}

TEST(NdrDrsblobsRepl, AllocationFailures)
{
	Mem m;
	std::vector<struct drsuapi_DsReplicaCursor2> c2 = cursors2(2);
	struct ldapControlDirSyncCookie c = {};
	c.msds = "MSDS";
	c.blob.extra.uptodateness_vector.version = 2;
	c.blob.extra.uptodateness_vector.ctr.ctr2 = {2, 0, c2.data()};
	const char *n1 = "dc1.example", *n2 = "dc2";
	struct repsFromTo2OtherInfo o2 = {};
	o2.dns_name1 = n1;
	o2.dns_name2 = n2;
	struct repsFromToBlob rb = {};
	rb.version = 2;
	rb.ctr.ctr2.other_info = &o2;
	struct replPropertyMetaData1 md1[2] = {};
	struct replPropertyMetaDataBlob md = {};
	md.version = 1;
	md.ctr.ctr1 = {2, 0, md1};
	uint8_t oid[3] = {0x55, 4, 3};
	struct drsuapi_DsReplicaOIDMapping map[2] = {{1, {3, oid}}, {2, {3, oid}}};
	struct prefixMapBlob pm = {};
	pm.version = PREFIX_MAP_VERSION_DSDB;
	pm.ctr.dsdb = {2, map};

	// each pulled and printed from its bytes, in a context of its own
	auto run = [&](const char *what, auto *record, auto pushfn, auto pullfn, auto printfn, bool print = true) {
		SCOPED_TRACE(what);
		alloc_round_trip(m.ctx, record, pushfn, pullfn, printfn, print, false);
	};
	run("cookie", &c, ndr_push_ldapControlDirSyncCookie, ndr_pull_ldapControlDirSyncCookie,
	    ndr_print_ldapControlDirSyncCookie);
	run("partner", &rb, ndr_push_repsFromToBlob, ndr_pull_repsFromToBlob, ndr_print_repsFromToBlob);
	run("meta data", &md, ndr_push_replPropertyMetaDataBlob, ndr_pull_replPropertyMetaDataBlob,
	    ndr_print_replPropertyMetaDataBlob);
	// the mapping's OID print goes on without its decoding when that
	// cannot be allocated, so only the pull runs here
	run("prefix map", &pm, ndr_push_prefixMapBlob, ndr_pull_prefixMapBlob, ndr_print_prefixMapBlob, false);
}
