// Wire vectors of the cluster calls, one table for all: each is pulled
// (after the request that primes a reply's sizes) and pushed again to the
// same bytes, with and without NDR_FLAG_REF_ALLOC; then the refusals.
#include "ndr_clusapi/clusapi_util.h"
#include "ndr/ndr_clusapi_int.h"

#include <cstring>

using namespace clusapi_test;

namespace {

// Holds two tables of wire bytes, good ones and refused ones, and runs each row as a test of its
// own through the interface table. A reply row first pulls its request into the same record,
// because the reply's array sizes are checked against what the request offered. Rows run twice,
// with and without NDR_FLAG_REF_ALLOC, on a fresh record each time. The tests after the tables
// call the generated functions directly for things a table cannot show: that a refused push writes
// nothing, which storage a pull fills, and how NDR64 widens the layout.
struct Vector {
	const char *what;
	uint32_t opnum;
	int half;
	std::string prime; // the request a reply answers (NDR_OUT only)
	std::string bytes;
	size_t length;
};

// The tables below join this text into their rows while they are initialised, so it has to stay
// above them: globals of one file are initialised in the order they are written. It stands for 20
// bytes, which helps when checking lengths: a handle and one flag byte make 21.
const std::string h = H();

// A row must be canonical, since the push has to give back the same bytes: padding is zero, and
// referent ids start at 0x00020000 and rise by 4 in the order the pointers are written. The length
// is counted apart from the text to catch typing slips: "SetClusterName AB" has three words of 4
// bytes and three characters of 2, so 18. For a reply, the prime must offer matching room: the
// ResourceControl request ends in 04000000, and its reply opens with the size 4.
const Vector vectors[] = {
        {"SetClusterName AB", 2, NDR_IN, "", "03000000 00000000 03000000 410042000000", 18},
        {"GetClusterName AB and NULL", 3, NDR_OUT, "",
         "00000200 03000000 00000000 03000000 410042000000 0000 00000000 00000000", 32},
        {"GetClusterVersion offsets", 4, NDR_OUT, "", "0100 0200 0300 0000 00000000 00000000 00000000", 20},
        {"CreateEnum one entry", 7, NDR_OUT, "04000000",
         "00000200 01000000 01000000 04000000 04000200 02000000 00000000 02000000 52000000 00000000 00000000", 44},
        {"CreateEnum NULL list", 7, NDR_OUT, "04000000", "00000000 00000000 00000000", 12},
        {"CreateResource", 9, NDR_IN, "",
         h + "03000000 00000000 03000000 410042000000 0000 02000000 00000000 02000000 54000000 01000000", 60},
        {"GetResourceState", 12, NDR_OUT, h,
         "02000000 00000200 02000000 00000000 02000000 4e000000 00000000 00000000 00000000", 36},
        {"CreateResEnum", 22, NDR_OUT, h + "ffffffff",
         "00000200 01000000 01000000 04000000 04000200 02000000 00000000 02000000 52000000 00000000 00000000", 44},
        {"CreateResourceType A B C", 26, NDR_IN, "",
         "02000000 00000000 02000000 41000000 02000000 00000000 02000000 42000000 "
         "02000000 00000000 02000000 43000000 01000000 02000000",
         56},
        {"GetRootKey", 28, NDR_IN, "", "09000000", 4},
        {"EnumKey", 31, NDR_OUT, h + "00000000",
         "00000200 02000000 00000000 02000000 4b000000 02000000 01000000 00000000 00000000", 36},
        {"SetValue", 32, NDR_IN, "", h + "02000000 00000000 02000000 41000000 04000000 04000000 01020304 04000000", 52},
        {"QueryValue", 34, NDR_OUT, h + "02000000 00000000 02000000 41000000 02000000",
         "03000000 02000000 aabb 0000 02000000 00000000 00000000", 24},
        {"EnumValue", 36, NDR_OUT, h + "00000000 04000000",
         "00000200 02000000 00000000 02000000 56000000 04000000 04000000 2a000000 04000000 08000000 00000000 00000000",
         48},
        {"EnumValue shorter than the capacity", 36, NDR_OUT, h + "00000000 08000000",
         "00000000 04000000 02000000 2a00 0000 02000000 08000000 00000000 00000000", 32},
        {"CloseKey reply", 37, NDR_OUT, h, h + "00000000", 24},
        {"OpenGroup request", 41, NDR_IN, "", "02000000 00000000 02000000 47000000", 16},
        {"OpenGroup reply", 41, NDR_OUT, "02000000 00000000 02000000 47000000", "00000000 00000000 " + h, 28},
        {"DeleteGroup force", 43, NDR_IN, "", h + "01", 21},
        {"SetGroupNodeList A B", 54, NDR_IN, "", h + "00000200 05000000 4100 0000 4200 0000 0000 0000 05000000", 44},
        {"SetGroupNodeList NULL 5", 54, NDR_IN, "", h + "00000000 05000000", 28},
        {"CreateNotify reply", 55, NDR_OUT, "", "00000000 00000000 " + h, 28},
        {"AddNotifyCluster", 57, NDR_IN, "", h + h + "01000000 02000000", 48},
        {"AddNotifyNode reply", 58, NDR_OUT, h + h + "01000000 02000000", "07000000 00000000 00000000", 12},
        {"AddNotifyKey", 61, NDR_IN, "", h + h + "01000000 02000000 01", 49},
        {"ReAddNotifyGroup", 63, NDR_IN, "", h + h + "01000000 02000000 03000000", 52},
        {"GetNotify A", 65, NDR_OUT, h,
         "01000000 02000000 03000000 00000200 02000000 00000000 02000000 41000000 00000000 00000000", 40},
        {"GetNotify NULL", 65, NDR_OUT, h, "01000000 02000000 03000000 00000000 00000000 00000000", 24},
        {"OpenNode empty name", 66, NDR_IN, "", "01000000 00000000 01000000 0000", 14},
        {"ResourceControl reply", 73, NDR_OUT, h + "01000000 00000000 00000000 04000000",
         "04000000 00000000 02000000 aabb 0000 02000000 08000000 00000000 00000000", 32},
        {"ResourceControl with input", 73, NDR_IN, "", h + "01000000 00000200 02000000 aabb 0000 02000000 04000000",
         44},
        {"NodeClusterControl reply empty", 105, NDR_OUT, h + h + "01000000 00000000 00000000 00000000",
         "00000000 00000000 00000000 00000000 00000000 00000000 00000000", 28},
        {"SetNetworkPriorityOrder", 87, NDR_IN, "", "05000000 05000000 00000000 03000000 410042000000", 22},
        {"GetNetInterface N1 X", 95, NDR_IN, "",
         "03000000 00000000 03000000 4e003100 0000 0000 02000000 00000000 02000000 58000000", 36},
        {"GetNetworkId 7", 86, NDR_OUT, h, "00000200 02000000 00000000 02000000 37000000 00000000 00000000", 28},
        {"SetResourceDependencyExpression A", 109, NDR_IN, "", h + "00000200 02000000 00000000 02000000 41000000", 40},
        {"SetResourceDependencyExpression NULL", 109, NDR_IN, "", h + "00000000", 24},
        {"GetClusterVersion2 NULLs", 102, NDR_OUT, "",
         "0100 0200 0300 0000 00000000 00000000 00000000 00000000 00000000", 28},
        {"GetClusterVersion2 record", 102, NDR_OUT, "",
         "0100 0200 0300 0000 00000000 00000000 00000200 14000000 01000000 02000000 03000000 04000000 "
         "00000000 00000000",
         48},
        {"SetServiceAccountPassword reply", 108, NDR_OUT, "02000000 00000000 02000000 50000000 0100 0000 04000000",
         "04000000 00000000 02000000 01000000 01000000 00000000 02000000 00000000 05000000 "
         "02000000 03000000 00000000",
         48},
        {"ExecuteBatch", 113, NDR_IN, "", h + "02000000 02000000 aabb", 30},
        {"GetBatchNotification NULL", 115, NDR_OUT, h, "00000000 00000000 00000000", 12},
        {"ExecuteReadBatch reply", 145, NDR_OUT, h + "00000000 00000000",
         "02000000 00000200 02000000 ccdd 0000 00000000 00000000", 24},
        {"OpenClusterEx request", 117, NDR_IN, "", "00000002", 4},
        {"OpenClusterEx reply", 117, NDR_OUT, "00000002", "00000000 00000000 " + h, 28},
        {"OpenNodeEx N1", 118, NDR_IN, "", "03000000 00000000 03000000 4e003100 0000 0000 01000000", 24},
        {"OpenNetInterfaceEx reply", 122, NDR_OUT, "02000000 00000000 02000000 4e000000 01000000",
         "01000000 00000000 00000000 " + h, 32},
        {"CreateGroupEx info", 129, NDR_IN, "", "02000000 00000000 02000000 47000000 00000200 01000000 02000000", 28},
        {"CreateGroupEx NULL info", 129, NDR_IN, "", "02000000 00000000 02000000 47000000 00000000", 20},
        {"PauseNodeEx", 126, NDR_IN, "", h + "01 000000 02000000", 28},
        {"PauseNodeWithDrainTarget", 127, NDR_IN, "", h + "01000000 " + h, 44},
        {"MoveGroupToNodeEx empty buffer", 133, NDR_IN, "", h + h + "01000000 00000000 00000000", 52},
        {"OnlineGroupEx 5 bytes", 130, NDR_IN, "", h + "01000000 05000000 0102030405 000000 05000000", 40},
        {"CreateEnumEx absent and empty", 125, NDR_OUT, h + "00000000 00000000",
         "00000000 00000200 00000000 00000000 00000000 00000000", 24},
        {"AddNotifyV2", 138, NDR_IN, "", h + h + "01000000 00000000 02000000 01000000 05000000 06000000 01", 65},
        {"GetNotifyV2 NULL array, 5", 139, NDR_OUT, h, "00000000 05000000 00000000", 12},
        {"GetNotifyAsync two", 147, NDR_OUT, h,
         "00000200 02000000 01000000 02000000 04000200 03000000 04000000 00000000 "
         "02000000 00000000 02000000 41000000 02000000 00000000",
         56},
        {"QueryAllValues", 140, NDR_OUT, h, "02000000 01000000 00000200 02000000 aabb 0000 00000000 00000000", 28},
        {"QueryAllValues NULL data", 140, NDR_OUT, h, "05000000 01000000 00000000 00000000 00000000", 20},
        {"StmFindDisk request, both absent", 141, NDR_IN, "", h + "00000000 00000000 00000000 10000000", 36},
        {"ClusterMrr request", 142, NDR_IN, "",
         h + "01 000000 0807060504030201 01000000 02000000 03000000 00000000 00000000", 52},
        {"ClusterMrr no response", 142, NDR_OUT,
         h + "00 000000 0000000000000000 00000000 00000000 00000000 00000000 00000000",
         "01000000 00000000 00000000 00000000", 16},
        {"CreateGroupEnum absent 12", 143, NDR_IN, "", h + "00000000 0c000000 00000200 00000000 00000000", 40},
};

// GoogleTest finds this overload by the type of its argument and shows the row's description in
// its output. It must stay in the namespace of Vector to be found.
void PrintTo(const Vector &v, std::ostream *os)
{
	*os << v.what;
}

class ClusapiVector : public ::testing::TestWithParam<Vector> {};

TEST_P(ClusapiVector, PullsAndPushesBack)
{
	const Vector &v = GetParam();
	Bytes bytes = hex(v.bytes.c_str());
	// Checked before any pull, so that a mistyped row is reported as such and not as a marshalling
	// error.
	ASSERT_EQ(bytes.size(), v.length) << v.what;
	for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
		Mem mem;
		void *r = record(mem.ctx, v.opnum);
		// The request goes into the same record r, not a second one. Its in half then holds the
		// sizes that the reply is measured against, and its out half has the storage for a pull
		// without REF_ALLOC.
		if (v.half == NDR_OUT) {
			ASSERT_EQ(pull_row(mem.ctx, v.opnum, NDR_IN, hex(v.prime.c_str()), r, ref_alloc),
			          NDR_ERR_SUCCESS);
		}
		ASSERT_EQ(pull_row(mem.ctx, v.opnum, v.half, bytes, r, ref_alloc), NDR_ERR_SUCCESS) << v.what;
		enum ndr_err_code err;
		// The push works from what the pull stored, so a member that was read wrongly or dropped
		// shows up as a difference in the bytes.
		EXPECT_EQ(to_hex(push_row(mem.ctx, v.opnum, v.half, r, &err)), to_hex(bytes)) << v.what;
		EXPECT_EQ(err, NDR_ERR_SUCCESS);
	}
}

INSTANTIATE_TEST_SUITE_P(All, ClusapiVector, ::testing::ValuesIn(vectors));

// prime has to be a request that pulls without error; err is the code expected from bytes alone.
struct Refusal {
	const char *what;
	uint32_t opnum;
	int half;
	std::string prime;
	std::string bytes;
	enum ndr_err_code err;
};

// Most rows change one number of a valid message, so that one check is responsible for the code.
// The priority count e9030000 is 1001 and the password buffer 01000100 is 65537, both past the
// range of their member. A control request for 0x10000000 output bytes is well formed, but the
// in-pull prepares that much storage and fails with NDR_ERR_ALLOC. Several replies have an array
// that is sound in itself and disagree only with the count sent after it, so those checks have to
// run late in the pull.
const Refusal refusals[] = {
        {"node list size 6, count 5", 54, NDR_IN, "", h + "00000200 06000000 4100 0000 4200 0000 0000 0000 05000000",
         NDR_ERR_ARRAY_SIZE},
        {"priority count 1001", 87, NDR_IN, "", "e9030000 01000000 00000000 01000000 0000", NDR_ERR_RANGE},
        {"priority count 4, maximum 5", 87, NDR_IN, "", "04000000 05000000 00000000 03000000 410042000000",
         NDR_ERR_ARRAY_SIZE},
        {"priority text longer than its maximum", 87, NDR_IN, "",
         "03000000 03000000 00000000 06000000 410042004300440045000000", NDR_ERR_ARRAY_SIZE},
        {"password buffer 65537", 108, NDR_IN, "", "02000000 00000000 02000000 50000000 0100 0000 01000100",
         NDR_ERR_RANGE},
        {"password reply size 4 to a request for 8", 108, NDR_OUT,
         "02000000 00000000 02000000 50000000 0100 0000 08000000",
         "04000000 00000000 02000000 01000000 01000000 00000000 02000000 00000000 05000000 "
         "02000000 03000000 00000000",
         NDR_ERR_ARRAY_SIZE},
        {"password reply length 5 above size 4", 108, NDR_OUT, "02000000 00000000 02000000 50000000 0100 0000 04000000",
         "04000000 00000000 05000000", NDR_ERR_ARRAY_SIZE},
        {"password reply length 2, count 3", 108, NDR_OUT, "02000000 00000000 02000000 50000000 0100 0000 04000000",
         "04000000 00000000 02000000 01000000 01000000 00000000 02000000 00000000 05000000 "
         "03000000 03000000 00000000",
         NDR_ERR_ARRAY_SIZE},
        {"control answer length 17 above 16", 73, NDR_OUT, h + "01000000 00000000 00000000 10000000",
         "10000000 00000000 11000000 " + std::string(34, '0') + " 0000 11000000 11000000 00000000 00000000",
         NDR_ERR_ARRAY_SIZE},
        {"control answer size 32 to 16", 73, NDR_OUT, h + "01000000 00000000 00000000 10000000",
         "20000000 00000000 04000000 01020304 04000000 04000000 00000000 00000000", NDR_ERR_ARRAY_SIZE},
        {"control answer length 4, returned 5", 73, NDR_OUT, h + "01000000 00000000 00000000 10000000",
         "10000000 00000000 04000000 01020304 05000000 04000000 00000000 00000000", NDR_ERR_ARRAY_SIZE},
        {"control answer non-zero offset", 73, NDR_OUT, h + "01000000 00000000 00000000 10000000",
         "10000000 01000000 04000000 01020304 04000000 04000000 00000000 00000000", NDR_ERR_ARRAY_SIZE},
        {"control input 8, size 6", 73, NDR_IN, "", h + "01000000 00000200 08000000 0102030405060708 06000000 00000000",
         NDR_ERR_ARRAY_SIZE},
        {"control output of 0x10000000", 73, NDR_IN, "", h + "01000000 00000000 00000000 00000010", NDR_ERR_ALLOC},
        {"query value answer size 3 to 2", 34, NDR_OUT, h + "02000000 00000000 02000000 41000000 02000000",
         "03000000 03000000 aabbcc 00 02000000 00000000 00000000", NDR_ERR_ARRAY_SIZE},
        {"enum value size 4, count 3", 36, NDR_OUT, h + "00000000 04000000",
         "00000000 04000000 04000000 2a000000 03000000 08000000 00000000 00000000", NDR_ERR_ARRAY_SIZE},
        {"notifications 3, count 2", 147, NDR_OUT, h,
         "00000200 03000000 01000000 02000000 00000000 01000000 02000000 00000000 01000000 02000000 00000000 "
         "02000000 00000000",
         NDR_ERR_ARRAY_SIZE},
        {"all values conformance 2", 140, NDR_OUT, h, "02000000 02000000 00000000 00000000 00000000 00000000",
         NDR_ERR_ARRAY_SIZE},
        {"all values 6 bytes for 5", 140, NDR_OUT, h,
         "05000000 01000000 00000200 06000000 010203040506 0000 00000000 00000000", NDR_ERR_ARRAY_SIZE},
        {"property buffer 8 for 12", 143, NDR_IN, "",
         h + "00000200 08000000 0102030405060708 0c000000 00000000 00000000", NDR_ERR_ARRAY_SIZE},
        {"unique id 8 for 16", 141, NDR_IN, "", h + "00000000 00000000 00000200 08000000 0102030405060708 10000000",
         NDR_ERR_ARRAY_SIZE},
        {"string without terminator", 2, NDR_IN, "", "02000000 00000000 02000000 41004200", NDR_ERR_ARRAY_SIZE},
        {"string length above size", 41, NDR_IN, "", "01000000 00000000 02000000 41000000", NDR_ERR_ARRAY_SIZE},
        {"short reply", 68, NDR_OUT, h, "00000000 00000000", NDR_ERR_BUFSIZE},
};

void PrintTo(const Refusal &v, std::ostream *os)
{
	*os << v.what;
}

class ClusapiRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ClusapiRefusal, FailsWithItsCode)
{
	const Refusal &v = GetParam();
	for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
		Mem mem;
		void *r = record(mem.ctx, v.opnum);
		if (v.half == NDR_OUT) {
			// ASSERT ends the test if the request fails, so its error cannot be taken for the
			// refusal of the reply.
			ASSERT_EQ(pull_row(mem.ctx, v.opnum, NDR_IN, hex(v.prime.c_str()), r, ref_alloc),
			          NDR_ERR_SUCCESS);
		}
		// The code must be the same in both modes: the size checks do not depend on who provides
		// the storage.
		EXPECT_EQ(pull_row(mem.ctx, v.opnum, v.half, hex(v.bytes.c_str()), r, ref_alloc), v.err) << v.what;
	}
}

INSTANTIATE_TEST_SUITE_P(All, ClusapiRefusal, ::testing::ValuesIn(refusals));

// Pushes of records that break what the far end's pull would accept stop
// before anything of the half is written.
TEST(ClusapiPush, RefusesWhatOurPullWouldRefuse)
{
	Mem mem;
	uint8_t buf[4] = {1, 2, 3, 4};
	// returned is one more than the four bytes that nOutBufferSize offers below.
	uint32_t returned = 5, required = 0;
	WERROR st = WERR_OK;
	struct clusapi_ResourceControl c = {};
	c.in.nOutBufferSize = 4;
	c.out.lpOutBuffer = buf;
	c.out.lpBytesReturned = &returned;
	c.out.lpcbRequired = &required;
	c.out.rpc_status = &st;
	struct ndr_push *p = ndr_push_init_ctx(mem.ctx);
	EXPECT_EQ(ndr_push_clusapi_ResourceControl(p, NDR_OUT, &c), NDR_ERR_ARRAY_SIZE);
	// An offset of zero shows that the check ran before the first write. A refused half therefore
	// leaves no partial message behind, and the same push context can be used for the next
	// attempts.
	EXPECT_EQ(p->offset, 0u);
	returned = 4;
	// returned is valid again, which leaves the missing pointer as the one reason to refuse.
	c.out.lpcbRequired = nullptr;
	EXPECT_EQ(ndr_push_clusapi_ResourceControl(p, NDR_OUT, &c), NDR_ERR_INVALID_POINTER);
	EXPECT_EQ(p->offset, 0u);

	struct IDL_CLUSTER_SET_PASSWORD_STATUS st2[2] = {};
	uint32_t size_returned = 3, expected = 0;
	struct clusapi_SetServiceAccountPassword s = {};
	s.in.ReturnStatusBufferSize = 2;
	s.out.ReturnStatusBufferPtr = st2;
	s.out.SizeReturned = &size_returned;
	s.out.ExpectedBufferSize = &expected;
	// Three entries are claimed, while the request offered room for two. The limit comes from the
	// in half, so a server has to keep the request's size in the record when it answers.
	EXPECT_EQ(ndr_push_clusapi_SetServiceAccountPassword(p, NDR_OUT, &s), NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(p->offset, 0u);
	// nothing returned and no buffer: size, offset, length, then the counts
	size_returned = 0;
	// A NULL buffer is accepted here because no entries are returned; the array then has length 0.
	s.out.ReturnStatusBufferPtr = nullptr;
	// Six words: size 2 from the request, offset 0, length 0, SizeReturned 0, ExpectedBufferSize 0
	// and the result 0.
	EXPECT_EQ(to_hex(push_call(mem.ctx, ndr_push_clusapi_SetServiceAccountPassword, &s, NDR_OUT)),
	          "020000000000000000000000000000000000000000000000");

	struct clusapi_SetNetworkPriorityOrder n = {};
	// "ABCDE" needs six characters with its terminator and the count allows three, so the text
	// must be refused and not cut.
	n.in.NetworkCount = 3;
	n.in.NetworkIdList = "ABCDE";
	enum ndr_err_code err;
	EXPECT_TRUE(push_call(mem.ctx, ndr_push_clusapi_SetNetworkPriorityOrder, &n, NDR_IN, &err).empty());
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);
	n.in.NetworkIdList = nullptr;
	push_call(mem.ctx, ndr_push_clusapi_SetNetworkPriorityOrder, &n, NDR_IN, &err);
	// With the pointer gone the error changes from the size to the pointer, although the count of
	// 3 is unchanged.
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	n.in.NetworkCount = 5;
	n.in.NetworkIdList = "AB";
	// The count 5 is written twice, as the member and as the array's maximum. The length is 3, the
	// characters in use with the terminator, so a count larger than the text is legal.
	EXPECT_EQ(to_hex(push_call(mem.ctx, ndr_push_clusapi_SetNetworkPriorityOrder, &n, NDR_IN)),
	          to_hex(hex("05000000 05000000 00000000 03000000 410042000000")));

	// a NULL string ref keeps even the handle before it off the wire
	struct clusapi_CreateResource cr = {};
	// The call has two strings, and the second one is left NULL.
	cr.in.lpszResourceName = "AB";
	EXPECT_TRUE(push_call(mem.ctx, ndr_push_clusapi_CreateResource, &cr, NDR_IN, &err).empty());
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
}

// Out storage of the in-pull, and where the reply's bytes land.
TEST(ClusapiPull, OutStorageAndRefAlloc)
{
	Mem mem;
	// the in-pull offers nOutBufferSize zero bytes; a reply without
	// REF_ALLOC lands in them, with REF_ALLOC in a buffer of its own
	Bytes req = hex((h + "01000000 00000000 00000000 04000000").c_str());
	// The reply fills two of the four offered bytes and says that 8 would be required.
	Bytes rep = hex("04000000 00000000 02000000 aabb 0000 02000000 08000000 00000000 00000000");
	for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
		// A new record for each mode keeps the buffer of the first round from being reused in the
		// second.
		struct clusapi_ResourceControl c = {};
		ASSERT_EQ(pull_call(mem.ctx, ndr_pull_clusapi_ResourceControl, req, &c, NDR_IN, ref_alloc),
		          NDR_ERR_SUCCESS);
		ASSERT_NE(c.out.lpOutBuffer, nullptr);
		EXPECT_EQ(memcmp(c.out.lpOutBuffer, "\0\0\0\0", 4), 0);
		// The address is kept before the reply is pulled, since that pull may replace the pointer.
		uint8_t *offered = c.out.lpOutBuffer;
		ASSERT_EQ(pull_call(mem.ctx, ndr_pull_clusapi_ResourceControl, rep, &c, NDR_OUT, ref_alloc),
		          NDR_ERR_SUCCESS);
		// Holds in both modes: without the flag the address is unchanged, with it the address
		// differs. Code that keeps a pointer to the offered buffer would miss the reply's bytes in
		// the second case.
		EXPECT_EQ(c.out.lpOutBuffer == offered, ref_alloc == 0);
		EXPECT_EQ(c.out.lpOutBuffer[1], 0xbb);
		// The required size may exceed the four bytes offered. It is how a server reports a buffer
		// that is too small, so it is not checked against the request.
		EXPECT_EQ(*c.out.lpcbRequired, 8u);
	}

	// the password reply gets a new array of the offered size, zero-filled
	struct clusapi_SetServiceAccountPassword s = {};
	ASSERT_EQ(pull_call(mem.ctx, ndr_pull_clusapi_SetServiceAccountPassword,
	                    hex("02000000 00000000 02000000 50000000 0100 0000 04000000"), &s, NDR_IN),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(s.in.lpszNewPassword, "P");
	// Unlike lpOutBuffer above, this array is not prepared by the in-pull. A server has to supply
	// it before it returns any entries.
	EXPECT_EQ(s.out.ReturnStatusBufferPtr, nullptr);
	// The array is created here although NDR_FLAG_REF_ALLOC is not given, as the pointer was NULL
	// after the request.
	ASSERT_EQ(pull_call(mem.ctx, ndr_pull_clusapi_SetServiceAccountPassword,
	                    hex("04000000 00000000 01000000 07000000 01000000 05000000 01000000 03000000 00000000"), &s,
	                    NDR_OUT),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(s.out.ReturnStatusBufferPtr, nullptr);
	EXPECT_EQ(s.out.ReturnStatusBufferPtr[0].NodeId, 7u);
	EXPECT_EQ(s.out.ReturnStatusBufferPtr[0].ReturnStatus, 5u);
	// One entry arrived, yet index 3 may be read: the array is sized by the 4 entries offered and
	// not by the length 1.
	EXPECT_EQ(s.out.ReturnStatusBufferPtr[3].NodeId, 0u);

	// close calls copy the in handle into storage of its own
	struct clusapi_CloseNetInterface ci = {};
	ASSERT_EQ(
	        pull_call(mem.ctx, ndr_pull_clusapi_CloseNetInterface, hex(h.c_str()), &ci, NDR_IN, NDR_FLAG_REF_ALLOC),
	        NDR_ERR_SUCCESS);
	// The pointers must differ, because a server clears or changes the out handle while the in
	// handle may still be needed.
	ASSERT_NE(ci.out.NetInterface, ci.in.NetInterface);
	EXPECT_EQ(memcmp(ci.out.NetInterface, ci.in.NetInterface, sizeof(struct policy_handle)), 0);

	// a request pulled into the caller's buffer: more bytes than it holds
	// are refused before any is stored
	uint8_t two[2] = {0x55, 0x55};
	struct clusapi_SetValue sv = {};
	// lpData and cbData are set before the pull. Without REF_ALLOC the pull writes into this
	// buffer and takes cbData as its capacity, so both have to be valid or zero beforehand. The
	// request brings four bytes for these two.
	sv.in.lpData = two;
	sv.in.cbData = 2;
	EXPECT_EQ(
	        pull_call(mem.ctx, ndr_pull_clusapi_SetValue,
	                  hex((h + "02000000 00000000 02000000 41000000 04000000 04000000 01020304 04000000").c_str()),
	                  &sv, NDR_IN),
	        NDR_ERR_ARRAY_SIZE);
	// The old content is intact, so the size was compared before the copy began.
	EXPECT_EQ(two[0], 0x55);

	// enumerations: a zero referent id leaves the list NULL
	struct clusapi_CreateEnumEx e = {};
	ASSERT_EQ(pull_call(mem.ctx, ndr_pull_clusapi_CreateEnumEx, hex((h + "3f000000 00000000").c_str()), &e, NDR_IN),
	          NDR_ERR_SUCCESS);
	// Only the request has been pulled so far. The in-pull provides the outer pointer, which is
	// why it can be dereferenced, and the list behind it is NULL.
	EXPECT_EQ(*e.out.ReturnIdEnum, nullptr);
	EXPECT_EQ(e.in.dwType, 0x3fu);
}

} // namespace

namespace {

// Under NDR64 referent ids and array counts take eight bytes, fixed
// numbers keep theirs.
TEST(ClusapiNdr64, WideCountsNarrowNumbers)
{
	Mem mem;
	struct ENUM_LIST *none = nullptr;
	WERROR st = WERR_OK;
	struct clusapi_CreateResEnum e = {};
	e.out.ReturnEnum = &none;
	e.out.rpc_status = &st;
	// The zero referent id takes 8 bytes, and rpc_status and the result take 4 each, which makes
	// 16. The same shape needs 12 bytes in NDR32, as the "CreateEnum NULL list" row shows.
	EXPECT_EQ(push_row(mem.ctx, 22, NDR_OUT, &e, nullptr, NDR_FLAG_NDR64).size(), 16u);

	uint8_t in[2] = {1, 2};
	struct clusapi_ResourceControl c = {};
	c.in.lpInBuffer = in;
	c.in.nInBufferSize = 2;
	c.in.nOutBufferSize = 0;
	Bytes b = push_row(mem.ctx, 73, NDR_IN, &c, nullptr, NDR_FLAG_NDR64);
	// handle, code, then (already 8-aligned) id and size, two bytes, the two sizes
	EXPECT_EQ(to_hex(Bytes(b.begin() + 20, b.end())),
	          to_hex(hex("00000000 00000200 00000000 02000000 00000000 0102 0000 02000000 00000000")));
	void *r = record(mem.ctx, 73);
	// The flag must be given to the pull as well; nothing in the bytes themselves tells the two
	// layouts apart.
	EXPECT_EQ(pull_row(mem.ctx, 73, NDR_IN, b, r, NDR_FLAG_NDR64), NDR_ERR_SUCCESS);
	EXPECT_EQ(push_row(mem.ctx, 73, NDR_IN, r, nullptr, NDR_FLAG_NDR64), b);
}

} // namespace
