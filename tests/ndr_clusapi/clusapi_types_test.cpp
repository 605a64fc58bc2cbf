// The cluster records on their own: fixed layouts, computed members, list
// size checks, the property list and the prints (with the password that
// never reaches one).
#include "ndr_clusapi/clusapi_util.h"

#include "common/ndr_alloc_fail.h"
#include "ndr/ndr_clusapi_int.h"

#include <cstring>

using namespace clusapi_test;

namespace {

// Checks the cluster records one at a time, without a whole call around them where possible. Most
// tests push a filled record, compare the bytes with a literal and pull them, or a damaged copy,
// back. Members that the marshaller computes are looked at from three sides: the push writes the
// computed value, the pull keeps what was received, and a print with NDR_SET_VALUES shows the
// computed one. The last two tests go through the interface table to follow a password through
// prints and logs and to make allocations fail.
#define PRINT(type, ptr) NDRGEN_PRINT(mem.ctx, type, #type, ptr)

TEST(ClusapiTypes, FixedLayoutsAndComputedMembers)
{
	Mem mem;
	struct CLUSTER_OPERATIONAL_VERSION_INFO v = {};
	v.dwClusterHighestVersion = 1;
	// dwSize is zero in the record, yet the first word on the wire is 0x14, or 20, the size of the
	// five 32-bit members. The push computes it and ignores the stored value.
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_CLUSTER_OPERATIONAL_VERSION_INFO, &v)),
	          "1400000001000000000000000000000000000000");
	ASSERT_EQ(pull(mem.ctx, ndr_pull_CLUSTER_OPERATIONAL_VERSION_INFO,
	               hex("07000000 01000000 02000000 03000000 04000000"), &v),
	          NDR_ERR_SUCCESS);
	// The pull does not check dwSize against 20; a received 7 is stored as it came.
	EXPECT_EQ(v.dwSize, 7u);
	// v still holds the received 7 here, so the 20 found in the text below can come only from
	// NDR_SET_VALUES. The lambda builds the record, and the print runs after it has returned.
	char *set = ndr_print_function_string(mem.ctx, row(102)->ndr_print, "v", NDR_OUT | NDR_SET_VALUES, [&] {
		auto *r = (struct clusapi_GetClusterVersion2 *)record(mem.ctx, 102);
		// These are static because the record keeps their addresses after the lambda has ended;
		// plain locals would be gone by the time the print reads them.
		static uint16_t w;
		static const char *none;
		static struct CLUSTER_OPERATIONAL_VERSION_INFO *pv;
		static WERROR st;
		pv = &v;
		r->out.lpwMajorVersion = r->out.lpwMinorVersion = r->out.lpwBuildNumber = &w;
		r->out.lpszVendorId = r->out.lpszCSDVersion = &none;
		r->out.ppClusterOpVerInfo = &pv;
		r->out.rpc_status = &st;
		return (const void *)r;
	}());
	ASSERT_NE(set, nullptr);
	EXPECT_NE(std::string(set).find("dwSize                   : 0x00000014 (20)"), std::string::npos) << set;

	struct IDL_CLUSTER_SET_PASSWORD_STATUS s = {3, 1, 0x80070005};
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_IDL_CLUSTER_SET_PASSWORD_STATUS, &s)), "030000000100000005000780");

	// 16 bits, 32 under NDR64, where a value past 16 bits is refused
	struct ndr_push *p = ndr_push_init_ctx(mem.ctx);
	ASSERT_EQ(ndr_push_IDL_CLUSTER_SET_PASSWORD_FLAGS(p, NDR_SCALARS, IDL_CLUSTER_SET_PASSWORD_IGNORE_DOWN_NODES),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(p->offset, 2u);
	enum IDL_CLUSTER_SET_PASSWORD_FLAGS f;
	// The four bytes are 0x00010000, or 65536, the first value that does not fit in 16 bits.
	struct ndr_pull *q = pull_over(mem.ctx, hex("00000100"), NDR_FLAG_NDR64);
	EXPECT_EQ(ndr_pull_IDL_CLUSTER_SET_PASSWORD_FLAGS(q, NDR_SCALARS, &f), NDR_ERR_NDR64);

	struct CLUSTER_DISKID d = {2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
	// Four bytes of type and sixteen of id make 20; the id has a fixed length, so no array size is
	// written before it.
	EXPECT_EQ(push(mem.ctx, ndr_push_CLUSTER_DISKID, &d).size(), 20u);

	// eight-aligned even in NDR32: padding after the type, and before the record
	struct NOTIFY_FILTER_AND_TYPE_RPC nf = {1, 0x100000002ULL};
	// The 64-bit value 0x100000002 comes out low half first: 02000000, then 01000000. The four
	// zero bytes before it are padding up to offset 8.
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_NOTIFY_FILTER_AND_TYPE_RPC, &nf)), "01000000000000000200000001000000");
	struct NOTIFICATION_DATA_RPC nd = {};
	nd.dwBufferSize = 12;
	p = ndr_push_init_ctx(mem.ctx);
	// The leading number moves the offset to 4, so that the record has to be padded to 8.
	ASSERT_EQ(ndr_push_uint32(p, NDR_SCALARS, 0xffffffff), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_NOTIFICATION_DATA_RPC(p, NDR_SCALARS | NDR_BUFFERS, &nd), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(Bytes(p->data, p->data + 8)), "ffffffff00000000");
}

TEST(ClusapiTypes, SecurityDescriptorAndEntries)
{
	Mem mem;
	uint8_t sd[4] = {1, 2, 3, 4};
	struct RPC_SECURITY_DESCRIPTOR r = {sd, 16, 4};
	Bytes b = push(mem.ctx, ndr_push_RPC_SECURITY_DESCRIPTOR, &r);
	// The words are the referent id, the capacity 16 and the length 4, then the array's own size
	// 16, offset 0 and length 4, and last the four data bytes. Both numbers are thus sent twice
	// and have to agree.
	EXPECT_EQ(to_hex(b), "00000200100000000400000010000000000000000400000001020304");
	struct RPC_SECURITY_DESCRIPTOR back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_RPC_SECURITY_DESCRIPTOR, b, &back), NDR_ERR_SUCCESS);
	// The buffer is allocated for the whole capacity of 16 although four bytes arrived, and the
	// rest is zero. Code that reads up to the capacity therefore stays inside the allocation.
	EXPECT_EQ(hpool_get_size(back.lpSecurityDescriptor), 16u);
	EXPECT_EQ(back.lpSecurityDescriptor[3], 4);
	EXPECT_EQ(back.lpSecurityDescriptor[4], 0);
	// a received capacity other than the count member is refused
	b[4] = 17;
	// Byte 4 is the low byte of the capacity member. It now says 17, while the array's own size
	// word still says 16.
	EXPECT_EQ(pull(mem.ctx, ndr_pull_RPC_SECURITY_DESCRIPTOR, b, &back), NDR_ERR_ARRAY_SIZE);
	r.lpSecurityDescriptor = nullptr;
	// Without a buffer the two counts are still sent as they stand, and nothing follows them.
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_RPC_SECURITY_DESCRIPTOR, &r)), "000000001000000004000000");

	struct GROUP_ENUM_ENTRY g = {};
	g.cbProperties = 5;
	b = push(mem.ctx, ndr_push_GROUP_ENUM_ENTRY, &g);
	struct GROUP_ENUM_ENTRY gb;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_GROUP_ENUM_ENTRY, b, &gb), NDR_ERR_SUCCESS);
	// A count of 5 beside a NULL pointer is legal and survives the trip, so a reader must test the
	// pointer and not the count.
	EXPECT_EQ(gb.cbProperties, 5u);
	EXPECT_EQ(gb.Properties, nullptr);

	struct ENUM_LIST empty = {};
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_ENUM_LIST, &empty)), "0000000000000000");
	// two entries on the wire, three in the count
	struct ENUM_LIST l;
	// The array size comes before the record that ends in the array: the first word, 2, is the
	// size, and the second, 3, is the entry count.
	EXPECT_EQ(pull(mem.ctx, ndr_pull_ENUM_LIST, hex("02000000 03000000 01000000 00000000 02000000 00000000"), &l),
	          NDR_ERR_ARRAY_SIZE);

	struct CLUSTER_MRR_RESPONSE m = {2, nullptr};
	b = push(mem.ctx, ndr_push_CLUSTER_MRR_RESPONSE, &m);
	EXPECT_EQ(to_hex(b), "0200000000000000");
	struct CLUSTER_MRR_RESPONSE mb;
	// The count says 2 but the array behind the pointer announces one element. A NULL array with
	// the same count, as pushed above, is accepted.
	EXPECT_EQ(pull(mem.ctx, ndr_pull_CLUSTER_MRR_RESPONSE,
	               hex("02000000 00000200 01000000 00000000 00000000 00000000 00000000"), &mb),
	          NDR_ERR_ARRAY_SIZE);

	struct NOTIFICATION_RPC n = {};
	b = push(mem.ctx, ndr_push_NOTIFICATION_RPC, &n);
	struct NOTIFICATION_RPC nb;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_NOTIFICATION_RPC, b, &nb), NDR_ERR_SUCCESS);
	EXPECT_EQ(nb.dwNotifyKey, nullptr);
}

TEST(ClusapiTypes, EnumsAndBitmapsPrintByName)
{
	Mem mem;
	// The generated push takes the enum type, so a lambda adapts it to a pointer to uint32_t. The
	// expected bytes are 0x03400086 with the low byte first.
	EXPECT_EQ(to_hex(push(
	                  mem.ctx,
	                  [](struct ndr_push *n, int fl, const uint32_t *v) {
		                  return ndr_push_clusapi_GroupControlCode(n, fl, (enum clusapi_GroupControlCode) * v);
	                  },
	                  (const uint32_t[]){CLUSCTL_GROUP_SET_PRIVATE_PROPERTIES})),
	          "86004003");
	enum clusapi_ClusterResourceState st;
	struct ndr_pull *q = pull_over(mem.ctx, hex("ffffffff"));
	ASSERT_EQ(ndr_pull_clusapi_ClusterResourceState(q, NDR_SCALARS, &st), NDR_ERR_SUCCESS);
	// All bits set must read as -1, so the state has to keep its sign when it is pulled into the
	// enum.
	EXPECT_EQ((int)st, -1);

	// fn is a plain function pointer, so the lambdas in the table cannot capture anything; the
	// value reaches them as a parameter.
	struct Case {
		void (*fn)(struct ndr_print *, const char *, uint32_t);
		uint32_t v;
		const char *want;
	};
	// An enum value without a name prints UNKNOWN_ENUM_VALUE. A bitmap prints a line for a flag
	// with 1 or 0 in front, so a clear flag can be searched for as well as a set one.
	const Case cases[] = {
	        {[](struct ndr_print *n, const char *nm, uint32_t v) {
		         ndr_print_clusapi_ClusterResourceState(n, nm, (enum clusapi_ClusterResourceState)v);
	         },
	         0, "UNKNOWN_ENUM_VALUE"},
	        {[](struct ndr_print *n, const char *nm, uint32_t v) {
		         ndr_print_clusapi_ClusterControlCode(n, nm, (enum clusapi_ClusterControlCode)v);
	         },
	         0x7000291, "CLUSCTL_CLUSTER_GET_SHARED_VOLUME_ID"},
	        {[](struct ndr_print *n, const char *nm, uint32_t v) {
		         ndr_print_clusapi_ClusterControlCode(n, nm, (enum clusapi_ClusterControlCode)v);
	         },
	         0x70000d5, "CLUSCTL_CLUSTER_IS_READY_FOR_UPGRADE"},
	        {[](struct ndr_print *n, const char *nm, uint32_t v) {
		         ndr_print_clusapi_NodeControlCode(n, nm, (enum clusapi_NodeControlCode)v);
	         },
	         0x4000065, "UNKNOWN_ENUM_VALUE"},
	        {[](struct ndr_print *n, const char *nm, uint32_t v) {
		         ndr_print_clusapi_GroupControlCode(n, nm, (enum clusapi_GroupControlCode)v);
	         },
	         0x3000065, "CLUSCTL_GROUP_GET_COMMON_PROPERTY_FMTS"},
	        {[](struct ndr_print *n, const char *nm, uint32_t v) { ndr_print_ClusterEnumType(n, nm, v); },
	         CLUSTER_ENUM_NODE | CLUSTER_ENUM_NETINTERFACE | CLUSTER_ENUM_SHARED_VOLUME_RESOURCE,
	         "1: CLUSTER_ENUM_NODE"},
	        {[](struct ndr_print *n, const char *nm, uint32_t v) { ndr_print_ClusterEnumType(n, nm, v); },
	         CLUSTER_ENUM_NODE, "0: CLUSTER_ENUM_SHARED_VOLUME_RESOURCE"},
	        {[](struct ndr_print *n, const char *nm, uint32_t v) { ndr_print_clusapi_DesiredAccessMask(n, nm, v); },
	         0x80000003, "1: CLUSAPI_GENERIC_READ"},
	};
	for (const Case &c : cases) {
		// The print callback gets its data through one untyped pointer, so the case travels inside
		// this small struct.
		struct Arg {
			const Case *c;
		} a = {&c};
		char *s = ndr_print_struct_string(
		        mem.ctx,
		        [](struct ndr_print *n, const char *nm, const void *p) {
			        const Case *cc = ((const Arg *)p)->c;
			        cc->fn(n, nm, cc->v);
		        },
		        "v", &a);
		ASSERT_NE(s, nullptr);
		EXPECT_NE(std::string(s).find(c.want), std::string::npos) << s;
	}
}

// The property list: 8, 36 and 40 bytes, value padding, computed members.
TEST(ClusapiTypes, PropertyList)
{
	Mem mem;
	struct clusapi_PROPERTY_LIST l = {};
	// An empty list is a zero count and the closing end mark, eight bytes in all.
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_clusapi_PROPERTY_LIST, &l)), "0000000000000000");

	uint8_t one[4] = {1, 0, 0, 0};
	struct clusapi_propertyValue v = {};
	v.buffer = "A";
	v.syntax_name = CLUSPROP_SYNTAX_ENDMARK; // ignored on push
	v.PropertyValues.Syntax = CLUSPROP_SYNTAX_LIST_VALUE_DWORD;
	v.PropertyValues.Size = 4;
	v.PropertyValues.Buffer = data_blob_const(one, 4);
	v.PropertyValues.Padding = data_blob_const(one, 1); // ignored on push
	l.propertyCount = 1;
	l.propertyValues = &v;
	Bytes b = push(mem.ctx, ndr_push_clusapi_PROPERTY_LIST, &l);
	// The name syntax comes out as 0x00040003 although the record says ENDMARK. The name size is
	// 4, for "A" and its terminator at two bytes each. Nine words make 36 bytes: the last two are
	// the property's end mark and the list's.
	EXPECT_EQ(to_hex(b), to_hex(hex("01000000 03000400 04000000 41000000 02000100 04000000 01000000 00000000 "
	                                "00000000")));

	uint8_t abc[3] = {0xaa, 0xbb, 0xcc};
	v.buffer = "AB";
	v.PropertyValues.Syntax = CLUSPROP_SYNTAX_LIST_VALUE_BINARY;
	v.PropertyValues.Size = 3;
	v.PropertyValues.Buffer = data_blob_const(abc, 3);
	b = push(mem.ctx, ndr_push_clusapi_PROPERTY_LIST, &l);
	// "AB" with its terminator takes 6 bytes, and the size word says 6, but two zero bytes follow
	// to reach a multiple of four. The three value bytes get one zero byte for the same reason.
	// Neither padding is counted in a size word.
	EXPECT_EQ(to_hex(b), to_hex(hex("01000000 03000400 06000000 410042000000 0000 01000100 03000000 aabbcc00 "
	                                "00000000 00000000")));
	ASSERT_EQ(b.size(), 40u);
	struct clusapi_PROPERTY_LIST back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_clusapi_PROPERTY_LIST, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.propertyCount, 1u);
	EXPECT_STREQ(back.propertyValues[0].buffer, "AB");
	EXPECT_EQ(back.propertyValues[0].PropertyValues.Buffer.length, 3u);
	// The pull hands the padding over in a blob of its own: a Size of 3 leaves one byte to the
	// next multiple of four.
	EXPECT_EQ(back.propertyValues[0].PropertyValues.Padding.length, 1u);

	// shorter than Size is zero-filled, longer refused
	v.PropertyValues.Size = 4;
	b = push(mem.ctx, ndr_push_clusapi_PROPERTY_LIST, &l);
	// The value starts at offset 28: count 4, name syntax and size 8, padded name 8, value syntax
	// and size 8. Its fourth byte is the fill for the three-byte blob.
	EXPECT_EQ(to_hex(Bytes(b.begin() + 28, b.begin() + 32)), "aabbcc00");
	v.PropertyValues.Size = 2;
	enum ndr_err_code err;
	push(mem.ctx, ndr_push_clusapi_PROPERTY_LIST, &l, 0, &err);
	// The blob still holds three bytes and Size allows two; cutting it short would lose data
	// without notice.
	EXPECT_EQ(err, NDR_ERR_SUBCONTEXT);

	// received name size, name syntax and end marks are kept; the print
	// shows the computed ones under SET_VALUES
	Bytes odd = hex("01000000 01000000 63000000 41000000 02000100 00000000 07000000 00000000");
	// The name size of 0x63, or 99, does not guide the read. The name ends at its terminator,
	// which is why the short input still pulls and the end mark 7 is found in its place.
	ASSERT_EQ(pull(mem.ctx, ndr_pull_clusapi_PROPERTY_LIST, odd, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ((uint32_t)back.propertyValues[0].syntax_name, 1u);
	EXPECT_EQ(back.propertyValues[0].size, 0x63u);
	EXPECT_EQ((uint32_t)back.propertyValues[0].end_mark, 7u);
	// a Size past the data
	EXPECT_EQ(pull(mem.ctx, ndr_pull_clusapi_PROPERTY_LIST,
	               hex("01000000 03000400 04000000 41000000 02000100 10000000 01000000"), &back),
	          NDR_ERR_BUFSIZE);
	// a count the allocator refuses fails before any property is read
	EXPECT_EQ(pull(mem.ctx, ndr_pull_clusapi_PROPERTY_LIST, hex("ffffffff 00000000"), &back), NDR_ERR_ALLOC);
}

TEST(ClusapiPrint, PasswordNeverPrinted)
{
	Mem mem;
	auto *r = (struct clusapi_SetServiceAccountPassword *)record(mem.ctx, 108);
	r->in.lpszNewPassword = "Hunter2Secret";
	r->in.dwFlags = IDL_CLUSTER_SET_PASSWORD_IGNORE_DOWN_NODES;
	r->in.ReturnStatusBufferSize = 2;
	struct IDL_CLUSTER_SET_PASSWORD_STATUS st[2] = {{1, 1, 0}, {2, 0, 5}};
	uint32_t n = 2, e = 0;
	r->out.ReturnStatusBufferPtr = st;
	r->out.SizeReturned = &n;
	r->out.ExpectedBufferSize = &e;
	std::string p = print_row(mem.ctx, 108, NDR_IN | NDR_OUT | NDR_SET_VALUES, r);
	EXPECT_EQ(p.find("Hunter"), std::string::npos) << p;
	EXPECT_EQ(p.find("Secret"), std::string::npos) << p;
	EXPECT_NE(p.find("lpszNewPassword"), std::string::npos) << p;
	// The array is printed with the two elements that SizeReturned gives.
	EXPECT_NE(p.find("ReturnStatusBufferPtr: ARRAY(2)"), std::string::npos) << p;

	// nor in what the call layer logs of a pulled request
	Bytes req = push_row(mem.ctx, 108, NDR_IN, r);
	// The capture starts before the pull, so messages from both the pull and the debug print end
	// up in its text.
	LogCapture log;
	auto *s = (struct clusapi_SetServiceAccountPassword *)record(mem.ctx, 108);
	ASSERT_EQ(pull_row(mem.ctx, 108, NDR_IN, req, s), NDR_ERR_SUCCESS);
	// The password is decoded in full; it is withheld from output and not from the record, so
	// callers still get it.
	EXPECT_STREQ(s->in.lpszNewPassword, "Hunter2Secret");
	ndr_print_function_debug(row(108)->ndr_print, "r", NDR_IN, s);
	EXPECT_EQ(log.text.find("Hunter"), std::string::npos) << log.text;
}

// Allocation failures in representative pulls end in NDR_ERR_ALLOC with
// nothing left behind.
TEST(ClusapiAllocFail, RepresentativePulls)
{
	// prime is the request and bytes the reply. Some replies are checked against sizes from the
	// request: call 108 offers room for 4 entries, and its reply must give the same 4 as the array
	// size.
	struct Case {
		uint32_t opnum;
		std::string prime, bytes;
	};
	const std::string h = H();
	const Case cases[] = {
	        {7, "04000000",
	         "00000200 01000000 01000000 04000000 04000200 02000000 00000000 02000000 52000000 00000000 00000000"},
	        {147, h,
	         "00000200 02000000 01000000 02000000 04000200 03000000 04000000 00000000 "
	         "02000000 00000000 02000000 41000000 02000000 00000000"},
	        {73, h + "01000000 00000200 02000000 aabb 0000 02000000 04000000",
	         "04000000 00000000 02000000 aabb 0000 02000000 08000000 00000000 00000000"},
	        {108, "02000000 00000000 02000000 50000000 0100 0000 04000000",
	         "04000000 00000000 01000000 07000000 01000000 05000000 01000000 03000000 00000000"},
	        {140, h, "02000000 01000000 00000200 02000000 aabb 0000 00000000 00000000"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(row(c.opnum)->name);
		Bytes prime = hex(c.prime.c_str()), bytes = hex(c.bytes.c_str());
		size_t runs = calls.alloc_failures(c.opnum, &prime, bytes);
		// More than three runs are demanded, so that a sweep that ended after its first
		// allocations would not pass.
		EXPECT_GT(runs, 3u);
	}
}

} // namespace
