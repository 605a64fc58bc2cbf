// Replication types: bind information, object identifiers, cursors, the
// prefix map, requests and replies, the object chain and the prints that
// replace the generated ones.
#include "ndr_drsuapi/drsuapi_util.h"

#include "common/time_limits.h"
#include "common/ndr_alloc_fail.h"
#include "ndr/typed_fn.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

using namespace drs_test;

TEST(DrsTypes, BindInfoContainer)
{
	Mem m;
	struct Case {
		uint32_t length;
		uint32_t ctx_flags;
		size_t wire;
	} cases[] = {{28, 0, 36}, {28, NDR_FLAG_NDR64, 40}, {24, 0, 32}, {48, 0, 56}, {52, 0, 60}};
	for (const Case &c : cases) {
		struct drsuapi_DsBindInfoCtr ctr = {};
		ctr.length = c.length;
		ctr.__ndr_length = 99; // pushed as length whatever it holds
		ctr.info.info52.supported_extensions = DRSUAPI_SUPPORTED_EXTENSION_BASE;
		ctr.info.info52.pid = 0x1234;
		Bytes b = push(m.ctx, ndr_push_drsuapi_DsBindInfoCtr, &ctr, c.ctx_flags);
		ASSERT_EQ(b.size(), c.wire) << c.length;
		size_t at = (c.ctx_flags & NDR_FLAG_NDR64) ? 8 : 4;
		EXPECT_EQ(le32(b, at), c.length);
		EXPECT_EQ(le32(b, at + 4), 1u);
		EXPECT_EQ(le32(b, at + 4 + 20), 0x1234u);
		struct drsuapi_DsBindInfoCtr back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsBindInfoCtr, b, &back, c.ctx_flags), NDR_ERR_SUCCESS);
		EXPECT_EQ(back.length, c.length);
		EXPECT_EQ(back.info.info24.pid, 0x1234u);
	}
}

TEST(DrsTypes, BindInfoFallback)
{
	Mem m;
	// 32 bytes have no arm of their own: they come back as the fallback blob
	struct drsuapi_DsBindInfo32 i32 = {};
	i32.supported_extensions_ext = DRSUAPI_SUPPORTED_EXTENSION_RECYCLE_BIN;
	Bytes raw32 = push(m.ctx, ndr_push_drsuapi_DsBindInfo32, &i32);
	ASSERT_EQ(raw32.size(), 32u);
	Bytes wire = {32, 0, 0, 0, 32, 0, 0, 0};
	wire.insert(wire.end(), raw32.begin(), raw32.end());
	struct drsuapi_DsBindInfoCtr back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsBindInfoCtr, wire, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.info.Fallback.info.length, 32u);
	EXPECT_EQ(Bytes(back.info.Fallback.info.data, back.info.Fallback.info.data + 32), raw32);
	std::string text = NDRGEN_PRINT(m.ctx, drsuapi_DsBindInfoCtr, "ctr", &back);
	EXPECT_NE(text.find("info                     : union drsuapi_DsBindInfo(case 32)"), std::string::npos) << text;
	EXPECT_NE(text.find("Fallback: struct drsuapi_DsBindInfoFallBack"), std::string::npos) << text;

	// a 10-byte blob in a 20-byte container is padded with zeros; one longer
	// than the length cannot be written
	uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	struct drsuapi_DsBindInfoCtr ctr = {};
	ctr.length = 20;
	ctr.info.Fallback.info = data_blob_const(ten, sizeof(ten));
	Bytes b = push(m.ctx, ndr_push_drsuapi_DsBindInfoCtr, &ctr);
	ASSERT_EQ(b.size(), 28u);
	EXPECT_EQ(b[8 + 9], 10);
	EXPECT_EQ(Bytes(b.begin() + 18, b.end()), Bytes(10, 0));
	ctr.length = 8;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_drsuapi_DsBindInfoCtr, &ctr, 0, &err);
	EXPECT_EQ(err, NDR_ERR_SUBCONTEXT);
}

TEST(DrsTypes, BindInfoLengthBounds)
{
	Mem m;
	struct Case {
		uint32_t length;
		size_t have;
		enum ndr_err_code err;
	} cases[] = {{1, 1, NDR_ERR_SUCCESS},
	             {10000, 10000, NDR_ERR_SUCCESS},
	             {0, 0, NDR_ERR_RANGE},
	             {10001, 10001, NDR_ERR_RANGE},
	             {28, 20, NDR_ERR_BUFSIZE}};
	for (const Case &c : cases) {
		Bytes b;
		put32(b, c.length);
		put32(b, 7); // __ndr_length is kept as it came
		b.resize(b.size() + c.have, 0xAB);
		struct drsuapi_DsBindInfoCtr back;
		EXPECT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsBindInfoCtr, b, &back), c.err) << c.length;
		if (c.err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(back.__ndr_length, 7u);
		}
	}
}

TEST(DrsTypes, ObjectIdentifierSizes)
{
	Mem m;
	struct Case {
		const char *dn;
		int auths;
		uint32_t ctx_flags;
		size_t wire;
		uint32_t ndr_size, sid_size, dn_units;
	} cases[] = {
	        {"", 0, 0, 62, 58, 0, 0},
	        {nullptr, 0, 0, 62, 58, 0, 0}, // no name goes out as the empty one
	        {"CN=abcdefg", 4, 0, 82, 78, 24, 10},
	        {"CN=x", 5, 0, 70, 66, 28, 4},
	        {"", 0, NDR_FLAG_NDR64, 68, 64, 0, 0},
	};
	for (const Case &c : cases) {
		auto *id = ident(m.ctx, c.dn);
		id->sid = c.auths ? sid_with(c.auths) : dom_sid{};
		Bytes b = push(m.ctx, ndr_push_drsuapi_DsReplicaObjectIdentifier, id, c.ctx_flags);
		ASSERT_EQ(b.size(), c.wire) << (c.dn ? c.dn : "NULL");
		size_t at = (c.ctx_flags & NDR_FLAG_NDR64) ? 8 : 4;
		EXPECT_EQ(le32(b, 0), c.dn_units + 1);
		EXPECT_EQ(le32(b, at), c.ndr_size);
		EXPECT_EQ(le32(b, at + 4), c.sid_size);
		EXPECT_EQ(le32(b, at + 52), c.dn_units);
		EXPECT_EQ(ndr_size_drsuapi_DsReplicaObjectIdentifier(id, c.ctx_flags), c.wire);
		struct drsuapi_DsReplicaObjectIdentifier back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsReplicaObjectIdentifier, b, &back, c.ctx_flags),
		          NDR_ERR_SUCCESS);
		EXPECT_STREQ(back.dn, c.dn ? c.dn : "");
		EXPECT_EQ(back.__ndr_size, c.ndr_size);
	}
	// pushed inside its own sizing run the size reads as 0 - 4
	auto *id = ident(m.ctx, "");
	Bytes b = push(m.ctx, ndr_push_drsuapi_DsReplicaObjectIdentifier, id, NDR_FLAG_NO_NDR_SIZE);
	EXPECT_EQ(le32(b, 4), 0xFFFFFFFCu);
}

TEST(DrsTypes, ObjectIdentifierBadCounts)
{
	Mem m;
	auto *id = ident(m.ctx, "CN=");
	Bytes b = push(m.ctx, ndr_push_drsuapi_DsReplicaObjectIdentifier, id);
	struct drsuapi_DsReplicaObjectIdentifier back;
	// leading count 5 against a name count of 3: the name is read, then refused
	Bytes bad = b;
	bad[0] = 5;
	bad.resize(bad.size() + 4, 0);
	EXPECT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsReplicaObjectIdentifier, bad, &back), NDR_ERR_ARRAY_SIZE);
	// a huge leading count fails on the bytes left, not on an allocation
	bad = b;
	bad[3] = 0x7F;
	EXPECT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsReplicaObjectIdentifier, bad, &back), NDR_ERR_BUFSIZE);
}

TEST(DrsTypes, ObjectIdentifier3Forms)
{
	Mem m;
	struct drsuapi_DsReplicaObjectIdentifier3 id3 = {};
	id3.dn = "";
	Bytes b = push(m.ctx, ndr_push_drsuapi_DsReplicaObjectIdentifier3, &id3);
	ASSERT_EQ(b.size(), 58u);
	EXPECT_EQ(le32(b, 0), 58u);
	id3.dn = nullptr;
	EXPECT_EQ(push(m.ctx, ndr_push_drsuapi_DsReplicaObjectIdentifier3, &id3), b);
	id3.sid = sid_with(5);
	EXPECT_EQ(le32(push(m.ctx, ndr_push_drsuapi_DsReplicaObjectIdentifier3, &id3), 4), 28u);

	struct drsuapi_DsReplicaObjectIdentifier3Binary bin = {};
	bin.dn = "";
	b = push(m.ctx, ndr_push_drsuapi_DsReplicaObjectIdentifier3Binary, &bin);
	ASSERT_EQ(b.size(), 64u);
	EXPECT_EQ(le32(b, 0), 58u);
	EXPECT_EQ(le32(b, 60), 4u);
	// every byte after the name is the binary part
	b.insert(b.end(), {0xDE, 0xAD, 0xBE});
	struct drsuapi_DsReplicaObjectIdentifier3Binary back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsReplicaObjectIdentifier3Binary, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.binary.length, 3u);
	EXPECT_EQ(back.binary.data[2], 0xBE);
}

TEST(DrsTypes, CursorListsAndRanges)
{
	Mem m;
	struct drsuapi_DsReplicaCursorCtrEx c1 = {};
	c1.version = 9; // pushed as 1
	Bytes b = push(m.ctx, ndr_push_drsuapi_DsReplicaCursorCtrEx, &c1);
	ASSERT_EQ(b.size(), 24u);
	EXPECT_EQ(le32(b, 8), 1u);
	struct drsuapi_DsReplicaCursor2CtrEx c2 = {};
	b = push(m.ctx, ndr_push_drsuapi_DsReplicaCursor2CtrEx, &c2);
	ASSERT_EQ(b.size(), 24u);
	EXPECT_EQ(le32(b, 8), 2u);
	b[8] = 7; // a pulled version stays as read
	ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsReplicaCursor2CtrEx, b, &c2), NDR_ERR_SUCCESS);
	EXPECT_EQ(c2.version, 7u);
	EXPECT_NE(c2.cursors, nullptr);

	// counts against their bounds: a count above the bound fails with the
	// range error before anything else is read, one within it runs out of
	// bytes instead
	struct Case {
		uint32_t count;
		enum ndr_err_code err;
	} cases[] = {{0x100000, NDR_ERR_BUFSIZE}, {0x100001, NDR_ERR_RANGE}};
	for (const Case &c : cases) {
		Bytes w;
		put32(w, c.count);
		put32(w, 0);
		put32(w, 1);
		put32(w, 0);
		put32(w, c.count);
		put32(w, 0);
		EXPECT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsReplicaCursorCtrEx, w, &c1), c.err) << c.count;
	}
	// the value and attribute list bounds
	struct Bound {
		uint32_t v;
		enum ndr_err_code err;
	} values[] = {{0xA00000, NDR_ERR_SUCCESS}, {0xA00001, NDR_ERR_RANGE}};
	for (const Bound &c : values) {
		Bytes w;
		put32(w, c.v);
		put32(w, 0); // no array: nothing more is read
		struct drsuapi_DsAttributeValueCtr vc;
		EXPECT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsAttributeValueCtr, w, &vc), c.err);
	}
	Bytes w;
	put32(w, 0x1900001);
	put32(w, 0);
	struct drsuapi_DsAttributeValue v;
	EXPECT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsAttributeValue, w, &v), NDR_ERR_RANGE);
}

TEST(DrsTypes, PrefixMapAndOidPrint)
{
	Mem m;
	uint8_t oid[] = {0x55, 0x04};
	struct drsuapi_DsReplicaOIDMapping map = {};
	map.id_prefix = 0;
	map.oid.length = 2;
	map.oid.binary_oid = oid;
	struct drsuapi_DsReplicaOIDMapping_Ctr ctr = {};
	ctr.num_mappings = 1;
	ctr.mappings = &map;
	Bytes b = push(m.ctx, ndr_push_drsuapi_DsReplicaOIDMapping_Ctr, &ctr);
	EXPECT_EQ(to_hex(b), "01000000"
	                     "00000200"
	                     "01000000"
	                     "00000000"
	                     "02000000"
	                     "04000200"
	                     "02000000"
	                     "5504");
	struct drsuapi_DsReplicaOIDMapping_Ctr back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsReplicaOIDMapping_Ctr, b, &back), NDR_ERR_SUCCESS);
	std::string text = NDRGEN_PRINT(m.ctx, drsuapi_DsReplicaOIDMapping_Ctr, "ctr", &back);
	EXPECT_NE(text.find("oid                      : length=2"), std::string::npos) << text;
	EXPECT_NE(text.find("binary_oid               : 0x5504 (2.5.4)"), std::string::npos) << text;

	struct drsuapi_DsReplicaOIDMapping_Ctr empty = {};
	EXPECT_EQ(push(m.ctx, ndr_push_drsuapi_DsReplicaOIDMapping_Ctr, &empty).size(), 8u);
	// the OID length bound
	Bytes w = {1, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x27, 0, 0, 0, 0, 2, 0};
	EXPECT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsReplicaOIDMapping_Ctr, w, &back), NDR_ERR_RANGE);
}

TEST(DrsTypes, AttributeIdAndFlagPrints)
{
	Mem m;
	struct Case {
		const char *text;
		std::string (*print)(HPOOL_CTX *);
	} cases[] = {
	        {"attid                    : DRSUAPI_ATTID_INVALID (0xFFFFFFFF)",
	         [](HPOOL_CTX *c) {
		         enum drsuapi_DsAttributeId a = DRSUAPI_ATTID_INVALID;
		         return std::string(ndr_print_struct_string(
		                 c,
		                 [](struct ndr_print *n, const char *nm, const void *p) {
			                 ndr_print_drsuapi_DsAttributeId(n, nm, *(const enum drsuapi_DsAttributeId *)p);
		                 },
		                 "attid", &a));
	         }},
	        {"attid                    : UNKNOWN_ENUM_VALUE (0x123)",
	         [](HPOOL_CTX *c) {
		         enum drsuapi_DsAttributeId a = (enum drsuapi_DsAttributeId)0x123;
		         return std::string(ndr_print_struct_string(
		                 c,
		                 [](struct ndr_print *n, const char *nm, const void *p) {
			                 ndr_print_drsuapi_DsAttributeId(n, nm, *(const enum drsuapi_DsAttributeId *)p);
		                 },
		                 "attid", &a));
	         }},
	        {"1: DRSUAPI_SUPPORTED_EXTENSION_VERIFY_OBJECT",
	         [](HPOOL_CTX *c) {
		         uint32_t v = 0x08000000;
		         return std::string(ndr_print_struct_string(
		                 c,
		                 [](struct ndr_print *n, const char *nm, const void *p) {
			                 ndr_print_drsuapi_SupportedExtensions(n, nm, *(const uint32_t *)p);
		                 },
		                 "ext", &v));
	         }},
	};
	for (const Case &c : cases) {
		std::string text = c.print(m.ctx);
		EXPECT_NE(text.find(c.text), std::string::npos) << text;
	}
	uint32_t v = 2;
	std::string text = ndr_print_struct_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, const void *p) {
		        ndr_print_drsuapi_DrsOptions(n, nm, *(const uint32_t *)p);
	        },
	        "o", &v);
	EXPECT_NE(text.find("1: DRSUAPI_DRS_GETCHG_CHECK"), std::string::npos) << text;
	EXPECT_NE(text.find("1: DRSUAPI_DRS_UPDATE_NOTIFICATION"), std::string::npos) << text;
}

TEST(DrsTypes, AttributeValuePrinters)
{
	Mem m;
	uint8_t cls[] = {0x03, 0x00, 0x00, 0x00};
	uint8_t name[] = {'a', 0, 'b', 0};
	uint8_t bad[] = {0x00, 0xD8, 'x'}; // odd length, a lone surrogate
	struct Case {
		enum drsuapi_DsAttributeId attid;
		uint8_t *data;
		size_t len;
		const char *want;
	} cases[] = {
	        {DRSUAPI_ATTID_objectClass, cls, sizeof(cls), "attid                    : 0x00000003"},
	        {DRSUAPI_ATTID_cn, name, sizeof(name), "string                   : ab"},
	        {DRSUAPI_ATTID_cn, bad, sizeof(bad), "string                   : INVALID CONVERSION"},
	        {DRSUAPI_ATTID_unicodePwd, name, sizeof(name), "__ndr_size               : 0x00000004"},
	};
	for (const Case &c : cases) {
		DATA_BLOB blob = data_blob_const(c.data, c.len);
		struct drsuapi_DsAttributeValue v = {(uint32_t)c.len, &blob};
		struct drsuapi_DsReplicaAttribute a = {};
		a.attid = c.attid;
		a.value_ctr.num_values = 1;
		a.value_ctr.values = &v;
		std::string text = NDRGEN_PRINT(m.ctx, drsuapi_DsReplicaAttribute, "a", &a);
		EXPECT_NE(text.find(c.want), std::string::npos) << text;
		EXPECT_NE(text.find("values: ARRAY(1)"), std::string::npos) << text;
	}
}

TEST(DrsTypes, RequestLayouts)
{
	Mem m;
	union drsuapi_DsGetNCChangesRequest req;
	memset(&req, 0, sizeof(req));
	req.req8.naming_context = ident(m.ctx, "");
	struct drsuapi_DsPartialAttributeSet pas = {};
	enum drsuapi_DsAttributeId ids[] = {DRSUAPI_ATTID_cn};
	pas.num_attids = 1;
	pas.attids = ids;
	req.req8.partial_attribute_set = &pas;
	req.req8.partial_attribute_set_ex = &pas;
	req.req8.extended_op = (enum drsuapi_DsExtendedOperation)9;
	struct Case {
		uint32_t level;
		size_t scalars; // after the 4-byte discriminant and 4 of padding
	} cases[] = {{5, 96}, {8, 112}, {10, 116}};
	for (const Case &c : cases) {
		struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
		ASSERT_EQ(ndr_push_set_switch_value(ndr, &req, c.level), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_push_drsuapi_DsGetNCChangesRequest(ndr, NDR_SCALARS, &req), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr->offset, 8 + c.scalars) << c.level;
		ASSERT_EQ(ndr_push_drsuapi_DsGetNCChangesRequest(ndr, NDR_BUFFERS, &req), NDR_ERR_SUCCESS);
		Bytes b(ndr->data, ndr->data + ndr->offset);
		union drsuapi_DsGetNCChangesRequest back;
		memset(&back, 0, sizeof(back));
		struct ndr_pull *pl = pull_over(m.ctx, b);
		ASSERT_EQ(ndr_pull_set_switch_value(pl, &back, c.level), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_pull_drsuapi_DsGetNCChangesRequest(pl, NDR_SCALARS | NDR_BUFFERS, &back),
		          NDR_ERR_SUCCESS);
		EXPECT_EQ(pl->offset, b.size());
		EXPECT_EQ(back.req5.extended_op, 9);
	}
	// the naming context is [ref]; level 6 has no arm
	req.req5.naming_context = nullptr;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_set_switch_value(ndr, &req, 5), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_drsuapi_DsGetNCChangesRequest(ndr, NDR_SCALARS | NDR_BUFFERS, &req),
	          NDR_ERR_INVALID_POINTER);
	ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_set_switch_value(ndr, &req, 6), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_drsuapi_DsGetNCChangesRequest(ndr, NDR_SCALARS | NDR_BUFFERS, &req), NDR_ERR_BAD_SWITCH);
}

TEST(DrsTypes, EmptyRepliesAndSizes)
{
	Mem m;
	struct drsuapi_DsGetNCChangesCtr1 c1 = {};
	Bytes b = push(m.ctx, ndr_push_drsuapi_DsGetNCChangesCtr1, &c1);
	ASSERT_EQ(b.size(), 120u);
	EXPECT_EQ(le32(b, 108), 175u);
	struct drsuapi_DsGetNCChangesCtr6 c6 = {};
	b = push(m.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, &c6);
	ASSERT_EQ(b.size(), 140u);
	EXPECT_EQ(le32(b, 108), 195u);

	// level 1 sits after the discriminant and 4 bytes of padding
	union drsuapi_DsGetNCChangesCtr u;
	memset(&u, 0, sizeof(u));
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_set_switch_value(ndr, &u, 1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_drsuapi_DsGetNCChangesCtr(ndr, NDR_SCALARS | NDR_BUFFERS, &u), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset, 128u);
	for (uint32_t level : {3u, 4u, 5u}) {
		ndr = ndr_push_init_ctx(m.ctx);
		ASSERT_EQ(ndr_push_set_switch_value(ndr, &u, level), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr_push_drsuapi_DsGetNCChangesCtr(ndr, NDR_SCALARS | NDR_BUFFERS, &u), NDR_ERR_BAD_SWITCH);
	}
	// the linked value bound
	Bytes w(140, 0);
	w[128] = 0x01;
	w[130] = 0x10; // 0x100001
	struct drsuapi_DsGetNCChangesCtr6 back;
	EXPECT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsGetNCChangesCtr6, w, &back), NDR_ERR_RANGE);
	w[128] = 0x00;
	EXPECT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsGetNCChangesCtr6, w, &back), NDR_ERR_SUCCESS);
}

TEST(DrsTypes, ChainWireOrder)
{
	Mem m;
	struct drsuapi_DsGetNCChangesCtr6 c6 = {};
	c6.first_object = chain(m.ctx, 3);
	Bytes b = push(m.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, &c6);
	ASSERT_FALSE(b.empty());
	// the scalar parts of items 1, 2 and 3 follow each other (32 bytes each),
	// then item 3's identifier, item 2's, item 1's
	const size_t items = 140;
	EXPECT_EQ(le32(b, items), 0x20004u);        // item 1 -> item 2
	EXPECT_EQ(le32(b, items + 28), 0u);         // item 1 has no meta data
	EXPECT_EQ(le32(b, items + 64), 0u);         // item 3 ends the chain
	EXPECT_EQ(le32(b, items + 96 + 4 + 8), 2u); // item 3's identifier GUID
	struct drsuapi_DsGetNCChangesCtr6 back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsGetNCChangesCtr6, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(chain_length(back.first_object), 3u);
	const struct drsuapi_DsReplicaObjectListItemEx *it = back.first_object;
	for (uint32_t i = 0; i < 3; i++, it = it->next_object) {
		EXPECT_EQ(it->is_nc_prefix, i);
		EXPECT_EQ(it->object.identifier->guid.time_low, i);
		EXPECT_EQ(it->parent_object_guid->time_low, 0x1000 + i);
		EXPECT_STREQ(it->object.identifier->dn, "CN=x");
	}
	EXPECT_EQ(push(m.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, &back), b);
	// three items print as three blocks at one depth
	std::string text = NDRGEN_PRINT(m.ctx, drsuapi_DsGetNCChangesCtr6, "ctr6", &back);
	size_t first = text.find("first_object: struct drsuapi_DsReplicaObjectListItemEx");
	ASSERT_NE(first, std::string::npos) << text;
	size_t indent = first - text.rfind('\n', first);
	size_t next = text.find("next_object: struct drsuapi_DsReplicaObjectListItemEx", first);
	ASSERT_NE(next, std::string::npos);
	EXPECT_EQ(next - text.rfind('\n', next), indent);
	EXPECT_NE(text.find("next_object: struct drsuapi_DsReplicaObjectListItemEx", next + 1), std::string::npos);
}

namespace {

struct LongChain {
	HPOOL_CTX *mem;
	size_t n;
	bool ok;
};

void count_line(struct ndr_print *ndr, const char *, ...)
{
	auto *c = static_cast<std::pair<size_t, uint32_t> *>(ndr->private_data);
	c->first++;
	c->second = std::max(c->second, ndr->depth);
}

void *long_chain_run(void *arg)
{
	auto *lc = static_cast<LongChain *>(arg);
	struct drsuapi_DsGetNCChangesCtr1 c1 = {};
	c1.first_object = chain(lc->mem, lc->n, false);
	Bytes b = push(lc->mem, ndr_push_drsuapi_DsGetNCChangesCtr1, &c1);
	struct drsuapi_DsGetNCChangesCtr1 back;
	HPOOL_CTX *into = hpool_new(lc->mem);
	lc->ok = b.size() == 120 + 32 * lc->n &&
	         pull(into, ndr_pull_drsuapi_DsGetNCChangesCtr1, b, &back) == NDR_ERR_SUCCESS &&
	         chain_length(back.first_object) == lc->n;
	// printed into a line counter that also keeps the deepest indentation:
	// the chain prints flat
	std::pair<size_t, uint32_t> count = {0, 0};
	struct ndr_print pr = {};
	pr.private_data = &count;
	pr.print = count_line;
	ndr_print_drsuapi_DsGetNCChangesCtr1(&pr, "c1", &back);
	lc->ok = lc->ok && count.first > lc->n && count.second < 8;
	hpool_free(into); // a flat tree: freeing does not recurse per item
	return nullptr;
}

} // namespace

TEST(DrsTypes, LongChainInBoundedStack)
{
	Mem m;
	// The sanitizer tree copies the push buffer at every growth step, so the
	// chain there is shorter; on a 1 MiB stack it still overflows any walk
	// that recurses per item.
	LongChain lc = {m.ctx, korvi::test::kSlowdown > 1 ? 20000u : 100000u, false};
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 1024 * 1024);
	pthread_t t;
	ASSERT_EQ(pthread_create(&t, &attr, long_chain_run, &lc), 0);
	pthread_join(t, nullptr);
	pthread_attr_destroy(&attr);
	EXPECT_TRUE(lc.ok);
}

TEST(DrsTypes, ChainPullAllocationFailures)
{
	Mem m;
	struct drsuapi_DsGetNCChangesCtr6 c6 = {};
	c6.first_object = chain(m.ctx, 3);
	Bytes b = push(m.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, &c6);
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		struct drsuapi_DsGetNCChangesCtr6 back;
		return korvi::test::pull_scratch(mem, blob, &back, ndr_pull_drsuapi_DsGetNCChangesCtr6);
	});
	// the reply's own size member comes from a sizing run of its own: a
	// sizing run that finds no memory fails the push, never a wrong size
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		DATA_BLOB out = data_blob_null;
		enum ndr_err_code err =
		        ndr_push_struct_blob(&out, mem, &c6, korvi::ndr::push_fn<ndr_push_drsuapi_DsGetNCChangesCtr6>);
		EXPECT_TRUE(err == NDR_ERR_SUCCESS || err == NDR_ERR_ALLOC) << (int)err;
		if (err != NDR_ERR_SUCCESS) {
			return false;
		}
		EXPECT_EQ(Bytes(out.data, out.data + out.length), b);
		hpool_free(out.data);
		return true;
	});
}
