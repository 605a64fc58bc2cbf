// Workstation service calls through ndr_table_wkssvc: request and reply
// vectors, the NULL [ref] refusals, what the pulls allocate and check, the
// prints (no password in them) and the table itself.
#include "ndr_wkssvc/wkssvc_util.h"

#include "common/ndr_alloc_fail.h"

#include <functional>

using namespace wkssvc_test;

namespace {

// A call half built by fill, pushed through the table row.
struct Vector {
	const char *what;
	uint32_t opnum;
	int half;
	std::function<void(HPOOL_CTX *, void *)> fill;
	const char *wire; // hex; nullptr when err is expected
	enum ndr_err_code err;
	uint32_t ctx_flags;
};

struct wkssvc_PasswordBuffer *marked_buffer(HPOOL_CTX *mem)
{
	auto *pb = hpool_zero(mem, struct wkssvc_PasswordBuffer);
	memset(pb->data, 0xa5, sizeof(pb->data));
	return pb;
}

template <typename T>
T *as(void *r)
{
	return static_cast<T *>(r);
}

std::string repeat(const char *s, int n)
{
	std::string out;
	for (int i = 0; i < n; i++) {
		out += s;
	}
	return out;
}

const std::string kBuffer = repeat("a5", 524);

const Vector kVectors[] = {
        {"join: only the domain, flags 0x23", 16, NDR_IN,
         [](HPOOL_CTX *, void *r) {
	         as<struct wkssvc_NetrJoinDomain>(r)->in.domain_name = "X";
	         as<struct wkssvc_NetrJoinDomain>(r)->in.join_flags = 0x23;
         },
         "00000000 02000000 00000000 02000000 58000000 00000000 00000000 00000000 23000000", NDR_ERR_SUCCESS, 0},
        {"join: a NULL domain, even with a server", 16, NDR_IN,
         [](HPOOL_CTX *, void *r) { as<struct wkssvc_NetrJoinDomain>(r)->in.server_name = "S"; }, nullptr,
         NDR_ERR_INVALID_POINTER, 0},
        {"join2: the buffer right after its id, flags without padding", 22, NDR_IN,
         [](HPOOL_CTX *mem, void *r) {
	         as<struct wkssvc_NetrJoinDomain2>(r)->in.domain_name = "X";
	         as<struct wkssvc_NetrJoinDomain2>(r)->in.encrypted_password = marked_buffer(mem);
	         as<struct wkssvc_NetrJoinDomain2>(r)->in.join_flags = 0x800;
         },
         nullptr, NDR_ERR_SUCCESS, 0},
        {"validate: a two-letter name, machine type", 19, NDR_IN,
         [](HPOOL_CTX *, void *r) {
	         as<struct wkssvc_NetrValidateName>(r)->in.name = "ab";
	         as<struct wkssvc_NetrValidateName>(r)->in.name_type = NetSetupMachine;
         },
         "00000000 03000000 00000000 03000000 610062000000 0000 00000000 00000000 0100", NDR_ERR_SUCCESS, 0},
        {"validate: a name type above 16 bits is refused, not sent as its low half", 25, NDR_IN,
         [](HPOOL_CTX *, void *r) {
	         as<struct wkssvc_NetrValidateName2>(r)->in.name = "a";
	         as<struct wkssvc_NetrValidateName2>(r)->in.name_type = (enum wkssvc_NetValidateNameType)0x10001;
         },
         nullptr, NDR_ERR_RANGE, 0},
        {"validate: a NULL name", 19, NDR_IN, [](HPOOL_CTX *, void *) {}, nullptr, NDR_ERR_INVALID_POINTER, 0},
        {"rename: a NULL new name is a zero id", 18, NDR_IN,
         [](HPOOL_CTX *, void *r) { as<struct wkssvc_NetrRenameMachineInDomain>(r)->in.RenameOptions = 0x80000002; },
         "00000000 00000000 00000000 00000000 02000080", NDR_ERR_SUCCESS, 0},
        {"add alternate name: every pointer NULL", 27, NDR_IN, [](HPOOL_CTX *, void *) {},
         "00000000 00000000 00000000 00000000 00000000", NDR_ERR_SUCCESS, 0},
        {"add alternate name under NDR64", 27, NDR_IN, [](HPOOL_CTX *, void *) {},
         "0000000000000000 0000000000000000 0000000000000000 0000000000000000 00000000", NDR_ERR_SUCCESS,
         NDR_FLAG_NDR64},
        {"remove alternate name pushes the same", 28, NDR_IN, [](HPOOL_CTX *, void *) {},
         "00000000 00000000 00000000 00000000 00000000", NDR_ERR_SUCCESS, 0},
        {"join out: the result alone", 16, NDR_OUT,
         [](HPOOL_CTX *, void *r) { as<struct wkssvc_NetrJoinDomain>(r)->out.result = WERR_ACCESS_DENIED; }, "05000000",
         NDR_ERR_SUCCESS, 0},
        {"message: five bytes, padded, size again", 12, NDR_IN,
         [](HPOOL_CTX *, void *r) {
	         auto *c = as<struct wkssvc_NetrMessageBufferSend>(r);
	         static uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'};
	         c->in.message_name = "M";
	         c->in.message_buffer = msg;
	         c->in.message_size = 5;
         },
         "00000000 02000000 00000000 02000000 4d000000 00000000 05000000 68656c6c6f 000000 05000000", NDR_ERR_SUCCESS,
         0},
        {"message: size 0 still needs a buffer", 12, NDR_IN,
         [](HPOOL_CTX *, void *r) { as<struct wkssvc_NetrMessageBufferSend>(r)->in.message_name = "M"; }, nullptr,
         NDR_ERR_INVALID_POINTER, 0},
        {"logon domain: the string alone", 14, NDR_IN,
         [](HPOOL_CTX *, void *r) { as<struct wkssvc_NetrLogonDomainNameAdd>(r)->in.domain_name = "d"; },
         "02000000 00000000 02000000 64000000", NDR_ERR_SUCCESS, 0},
        {"logon domain: NULL", 15, NDR_IN, [](HPOOL_CTX *, void *) {}, nullptr, NDR_ERR_INVALID_POINTER, 0},
        {"use get info: NULL use name", 9, NDR_IN, [](HPOOL_CTX *, void *) {}, nullptr, NDR_ERR_INVALID_POINTER, 0},
        {"use del: NULL use name", 10, NDR_IN, [](HPOOL_CTX *, void *) {}, nullptr, NDR_ERR_INVALID_POINTER, 0},
        {"set info: NULL parm_error", 1, NDR_IN,
         [](HPOOL_CTX *mem, void *r) {
	         auto *c = as<struct wkssvc_NetWkstaSetInfo>(r);
	         c->in.level = 1010;
	         c->in.info = hpool_zero(mem, union wkssvc_NetWkstaInfo);
         },
         nullptr, NDR_ERR_INVALID_POINTER, 0},
        {"user set info: a NULL parm_err is a zero id", 4, NDR_IN,
         [](HPOOL_CTX *mem, void *r) {
	         auto *c = as<struct wkssvc_NetrWkstaUserSetInfo>(r);
	         c->in.level = 0;
	         c->in.info = hpool_zero(mem, union wkssvc_NetrWkstaUserInfo);
         },
         "00000000 00000000 00000000 00000000 00000000", NDR_ERR_SUCCESS, 0},
        {"transport add: any level, still the level-0 record", 6, NDR_IN,
         [](HPOOL_CTX *mem, void *r) {
	         auto *c = as<struct wkssvc_NetrWkstaTransportAdd>(r);
	         c->in.level = 77;
	         c->in.info0 = hpool_zero(mem, struct wkssvc_NetWkstaTransportInfo0);
	         c->in.info0->wan_link = 1;
         },
         "00000000 4d000000 00000000 00000000 00000000 00000000 01000000 00000000", NDR_ERR_SUCCESS, 0},
        {"use add: a level without an arm", 8, NDR_IN,
         [](HPOOL_CTX *mem, void *r) {
	         auto *c = as<struct wkssvc_NetrUseAdd>(r);
	         c->in.level = 4;
	         c->in.ctr = hpool_zero(mem, union wkssvc_NetrUseGetInfoCtr);
         },
         nullptr, NDR_ERR_BAD_SWITCH, 0},
        {"enum users: the info record, prefmaxlen, a NULL resume handle", 2, NDR_IN,
         [](HPOOL_CTX *mem, void *r) {
	         auto *c = as<struct wkssvc_NetWkstaEnumUsers>(r);
	         c->in.server_name = "S";
	         c->in.info = hpool_zero(mem, struct wkssvc_NetWkstaEnumUsersInfo);
	         c->in.info->ctr.user0 = hpool_zero(mem, struct wkssvc_NetWkstaEnumUsersCtr0);
	         c->in.prefmaxlen = 0xffffffff;
         },
         "00000200 02000000 00000000 02000000 53000000 00000000 00000000 04000200 00000000 00000000 ffffffff "
         "00000000",
         NDR_ERR_SUCCESS, 0},
        {"enum users out: NULL entries_read", 2, NDR_OUT,
         [](HPOOL_CTX *mem, void *r) {
	         as<struct wkssvc_NetWkstaEnumUsers>(r)->out.info =
	                 hpool_zero(mem, struct wkssvc_NetWkstaEnumUsersInfo);
         },
         nullptr, NDR_ERR_INVALID_POINTER, 0},
        {"get info out: NULL info", 0, NDR_OUT, [](HPOOL_CTX *, void *) {}, nullptr, NDR_ERR_INVALID_POINTER, 0},
        {"join information: a holder without a string", 20, NDR_IN,
         [](HPOOL_CTX *mem, void *r) {
	         as<struct wkssvc_NetrGetJoinInformation>(r)->in.name_buffer = hpool_zero(mem, const char *);
         },
         "00000000 00000000", NDR_ERR_SUCCESS, 0},
        {"join information: no holder", 20, NDR_IN, [](HPOOL_CTX *, void *) {}, nullptr, NDR_ERR_INVALID_POINTER, 0},
        {"joinable OUs: NULL domain", 21, NDR_IN,
         [](HPOOL_CTX *mem, void *r) {
	         auto *c = as<struct wkssvc_NetrGetJoinableOus>(r);
	         c->in.server_name = "S";
	         c->in.num_ous = hpool_zero(mem, uint32_t);
         },
         nullptr, NDR_ERR_INVALID_POINTER, 0},
        {"joinable OUs out: a NULL list of three", 21, NDR_OUT,
         [](HPOOL_CTX *mem, void *r) {
	         auto *c = as<struct wkssvc_NetrGetJoinableOus>(r);
	         c->out.num_ous = hpool_zero(mem, uint32_t);
	         *c->out.num_ous = 3;
	         c->out.ous = hpool_zero(mem, const char **);
         },
         "03000000 00000000 00000000", NDR_ERR_SUCCESS, 0},
        {"joinable OUs out: an empty list", 26, NDR_OUT,
         [](HPOOL_CTX *mem, void *r) {
	         auto *c = as<struct wkssvc_NetrGetJoinableOus2>(r);
	         c->out.num_ous = hpool_zero(mem, uint32_t);
	         c->out.ous = hpool_zero(mem, const char **);
	         *c->out.ous = hpool_zero(mem, const char *);
         },
         "00000000 00000200 00000000 00000000", NDR_ERR_SUCCESS, 0},
        {"statistics out: no record", 13, NDR_OUT,
         [](HPOOL_CTX *mem, void *r) {
	         as<struct wkssvc_NetrWorkstationStatisticsGet>(r)->out.info =
	                 hpool_zero(mem, struct wkssvc_NetrWorkstationStatistics *);
         },
         "00000000 00000000", NDR_ERR_SUCCESS, 0},
        {"computer names out: no holder", 30, NDR_OUT, [](HPOOL_CTX *, void *) {}, nullptr, NDR_ERR_INVALID_POINTER, 0},
        {"computer names out: an empty holder", 30, NDR_OUT,
         [](HPOOL_CTX *mem, void *r) {
	         as<struct wkssvc_NetrEnumerateComputerNames>(r)->out.ctr =
	                 hpool_zero(mem, struct wkssvc_ComputerNamesCtr *);
         },
         "00000000 00000000", NDR_ERR_SUCCESS, 0},
        {"computer names: name type 7 unchanged", 30, NDR_IN,
         [](HPOOL_CTX *, void *r) {
	         as<struct wkssvc_NetrEnumerateComputerNames>(r)->in.name_type = (enum wkssvc_ComputerNameType)7;
	         as<struct wkssvc_NetrEnumerateComputerNames>(r)->in.Reserved = 9;
         },
         "00000000 0700 0000 09000000", NDR_ERR_SUCCESS, 0},
};

} // namespace

TEST(WkssvcCalls, RequestAndReplyVectors)
{
	for (const Vector &v : kVectors) {
		Mem m;
		void *r = wrecord(m.ctx, v.opnum);
		v.fill(m.ctx, r);
		enum ndr_err_code err;
		LogCapture log;
		Bytes wire = wpush(m.ctx, v.opnum, v.half, r, &err, v.ctx_flags);
		ASSERT_EQ(err, v.err) << v.what;
		if (err != NDR_ERR_SUCCESS) {
			if (err == NDR_ERR_INVALID_POINTER) {
				EXPECT_TRUE(log.has("NULL [ref] pointer")) << v.what;
			}
			continue;
		}
		std::string want = v.wire ? to_hex(hex(v.wire)) : "";
		if (v.opnum == 22) {
			want = to_hex(hex("00000000 02000000 00000000 02000000 58000000 00000000 00000000 00000200")) +
			       kBuffer + "00080000";
		}
		EXPECT_EQ(to_hex(wire), want) << v.what;
		// the same bytes come back through the row's pull and push
		void *back = wrecord(m.ctx, v.opnum);
		if (v.half == NDR_OUT) {
			memcpy(back, r, wrow(v.opnum)->struct_size); // the in half steers the reply
		}
		ASSERT_EQ(wpull(m.ctx, v.opnum, v.half, wire, back, NDR_FLAG_REF_ALLOC | v.ctx_flags), NDR_ERR_SUCCESS)
		        << v.what;
		EXPECT_EQ(to_hex(wpush(m.ctx, v.opnum, v.half, back, nullptr, v.ctx_flags)), want) << v.what;
	}
}

TEST(WkssvcCalls, FlagsAndEmptyHalves)
{
	Mem m;
	struct wkssvc_NetrWkstaTransportDel r = {};
	enum ndr_err_code err;
	LogCapture log;
	wpush(m.ctx, 7, 0x80, &r, &err);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
	EXPECT_TRUE(log.has("Invalid fn push flags 0x80"));
	EXPECT_EQ(wpush(m.ctx, 7, NDR_SET_VALUES, &r, &err).size(), 0u);
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
	EXPECT_EQ(wrow(7)->ndr_pull(pull_over(m.ctx, Bytes()), 0x100, &r), NDR_ERR_FLAGS);
	// a request pull of a call without outs leaves the result alone
	r.out.result = WERR_NOT_ENOUGH_MEMORY;
	ASSERT_EQ(wpull(m.ctx, 7, NDR_IN, hex("00000000 00000000 07000000"), &r), NDR_ERR_SUCCESS);
	EXPECT_TRUE(W_ERROR_EQUAL(r.out.result, WERR_NOT_ENOUGH_MEMORY));
	EXPECT_EQ(r.in.unknown3, 7u);
	struct wkssvc_NetrJoinDomain j = {};
	j.out.result = WERR_ACCESS_DENIED;
	ASSERT_EQ(wpull(m.ctx, 16, NDR_IN,
	                hex("00000000 02000000 00000000 02000000 58000000 00000000 00000000 00000000"
	                    "23000000"),
	                &j),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(j.in.domain_name, "X");
	EXPECT_TRUE(W_ERROR_EQUAL(j.out.result, WERR_ACCESS_DENIED));
}

TEST(WkssvcCalls, RequestPullsPrepareTheOutHalf)
{
	Mem m;
	// set info: the in,out parm_error copied into a fresh out target
	auto *s = as<struct wkssvc_NetWkstaSetInfo>(wrecord(m.ctx, 1));
	ASSERT_EQ(wpull(m.ctx, 1, NDR_IN, hex("00000000 f2030000 f2030000 00000200 05000000 0b000000"), s),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(s->in.info->info1010->char_wait, 5u);
	ASSERT_NE(s->out.parm_error, nullptr);
	EXPECT_NE(s->out.parm_error, s->in.parm_error);
	EXPECT_EQ(*s->out.parm_error, 11u);

	// join information: both holders name the one string; status zero
	auto *ji = as<struct wkssvc_NetrGetJoinInformation>(wrecord(m.ctx, 20));
	ASSERT_EQ(wpull(m.ctx, 20, NDR_IN, hex("00000000 00000200 02000000 00000000 02000000 4e000000"), ji),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(ji->out.name_buffer, nullptr);
	EXPECT_EQ(*ji->out.name_buffer, *ji->in.name_buffer);
	EXPECT_STREQ(*ji->out.name_buffer, "N");
	ASSERT_NE(ji->out.name_type, nullptr);
	EXPECT_EQ(*ji->out.name_type, NET_SETUP_UNKNOWN_STATUS);

	// computer names: a holder naming no container
	auto *cn = as<struct wkssvc_NetrEnumerateComputerNames>(wrecord(m.ctx, 30));
	ASSERT_EQ(wpull(m.ctx, 30, NDR_IN, hex("00000000 0100 0000 00000000"), cn), NDR_ERR_SUCCESS);
	ASSERT_NE(cn->out.ctr, nullptr);
	EXPECT_EQ(*cn->out.ctr, nullptr);

	// joinable OUs without REF_ALLOC: the count goes into the caller's holder
	auto *ou = as<struct wkssvc_NetrGetJoinableOus>(wrecord(m.ctx, 21));
	uint32_t mine = 0;
	ou->in.num_ous = &mine;
	ASSERT_EQ(wpull(m.ctx, 21, NDR_IN,
	                hex("00000000 02000000 00000000 02000000 44000000 00000000 00000000 04000000"), ou, 0),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(ou->in.num_ous, &mine);
	EXPECT_EQ(mine, 4u);
	EXPECT_EQ(*ou->out.num_ous, 4u);
	EXPECT_EQ(*ou->out.ous, nullptr);
}

TEST(WkssvcCalls, ReplyPullsAndTheirChecks)
{
	Mem m;
	struct Case {
		const char *what;
		uint32_t opnum;
		uint32_t level;
		const char *reply;
		enum ndr_err_code err;
		const char *msg;
	} cases[] = {
	        {"get info: discriminant differs from the level", 0, 100, "65000000 00000000 00000000",
	         NDR_ERR_BAD_SWITCH, "Bad switch value 101 for r at"},
	        {"get info: a level without an arm", 0, 7, "07000000 00000000", NDR_ERR_SUCCESS, nullptr},
	        {"user get info: a level without an arm", 3, 7, "07000000 00000000", NDR_ERR_BAD_SWITCH,
	         "Bad switch value 7 at"},
	        {"use get info: discriminant differs", 9, 1, "02000000 00000000 00000000", NDR_ERR_BAD_SWITCH,
	         "Bad switch value 2 for r at"},
	        {"statistics: no record", 13, 0, "00000000 05000000", NDR_ERR_SUCCESS, nullptr},
	        {"joinable OUs: array of 2 for a count of 3, result first", 21, 0,
	         "03000000 00000200 02000000 00000000 00000000 05000000", NDR_ERR_ARRAY_SIZE,
	         "Bad array size - got 2 expected 3"},
	        {"computer names: a container array above its count", 30, 0,
	         "00000200 02000000 04000200 03000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
	         NDR_ERR_ARRAY_SIZE, "Bad array size - got 3 expected 2"},
	        {"enum users: a NULL resume handle", 2, 0,
	         "00000000 00000000 00000200 00000000 00000000 00000000 00000000 00000000", NDR_ERR_SUCCESS, nullptr},
	};
	for (const Case &c : cases) {
		void *r = wrecord(m.ctx, c.opnum);
		// every call's level is the second in member
		if (c.opnum == 0) {
			as<struct wkssvc_NetWkstaGetInfo>(r)->in.level = c.level;
		} else if (c.opnum == 3) {
			as<struct wkssvc_NetrWkstaUserGetInfo>(r)->in.level = c.level;
		} else if (c.opnum == 9) {
			as<struct wkssvc_NetrUseGetInfo>(r)->in.level = c.level;
		}
		LogCapture log;
		EXPECT_EQ(wpull(m.ctx, c.opnum, NDR_OUT, hex(c.reply), r), c.err) << c.what;
		if (c.msg) {
			EXPECT_TRUE(log.has(c.msg)) << c.what << ": " << log.text;
		}
		if (c.opnum == 13) {
			EXPECT_EQ(*as<struct wkssvc_NetrWorkstationStatisticsGet>(r)->out.info, nullptr);
			EXPECT_TRUE(W_ERROR_EQUAL(as<struct wkssvc_NetrWorkstationStatisticsGet>(r)->out.result,
			                          WERR_ACCESS_DENIED));
		} else if (c.opnum == 21) {
			EXPECT_TRUE(
			        W_ERROR_EQUAL(as<struct wkssvc_NetrGetJoinableOus>(r)->out.result, WERR_ACCESS_DENIED));
		} else if (c.opnum == 0 && c.err == NDR_ERR_SUCCESS) {
			// the empty arm leaves the new union zeroed, not garbage
			EXPECT_EQ(as<struct wkssvc_NetWkstaGetInfo>(r)->out.info->info100, nullptr);
		} else if (c.opnum == 2) {
			EXPECT_EQ(as<struct wkssvc_NetWkstaEnumUsers>(r)->out.resume_handle, nullptr);
		}
	}

	// the message buffer: the size read against message_size, after both
	auto *mb = as<struct wkssvc_NetrMessageBufferSend>(wrecord(m.ctx, 12));
	LogCapture log;
	EXPECT_EQ(
	        wpull(m.ctx, 12, NDR_IN,
	              hex("00000000 02000000 00000000 02000000 4d000000 00000000 06000000 68656c6c6f21 0000 05000000"),
	              mb),
	        NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size - got 6 expected 5")) << log.text;
	EXPECT_EQ(mb->in.message_size, 5u);
}

TEST(WkssvcCalls, PrintsShowNoPassword)
{
	Mem m;
	const char *pw = "Pa55-w0rd";
	struct Case {
		uint32_t opnum;
		std::function<void(HPOOL_CTX *, void *)> fill;
	} cases[] = {
	        {16, [&](HPOOL_CTX *, void *r) { as<struct wkssvc_NetrJoinDomain>(r)->in.password = pw; }},
	        {17, [&](HPOOL_CTX *, void *r) { as<struct wkssvc_NetrUnjoinDomain>(r)->in.password = pw; }},
	        {18, [&](HPOOL_CTX *, void *r) { as<struct wkssvc_NetrRenameMachineInDomain>(r)->in.password = pw; }},
	        {19, [&](HPOOL_CTX *, void *r) { as<struct wkssvc_NetrValidateName>(r)->in.Password = pw; }},
	        {21, [&](HPOOL_CTX *, void *r) { as<struct wkssvc_NetrGetJoinableOus>(r)->in.unknown = pw; }},
	        {22,
	         [&](HPOOL_CTX *mem, void *r) {
		         as<struct wkssvc_NetrJoinDomain2>(r)->in.encrypted_password = marked_buffer(mem);
	         }},
	        {23,
	         [&](HPOOL_CTX *mem, void *r) {
		         as<struct wkssvc_NetrUnjoinDomain2>(r)->in.encrypted_password = marked_buffer(mem);
	         }},
	        {24,
	         [&](HPOOL_CTX *mem, void *r) {
		         as<struct wkssvc_NetrRenameMachineInDomain2>(r)->in.EncryptedPassword = marked_buffer(mem);
	         }},
	        {25,
	         [&](HPOOL_CTX *mem, void *r) {
		         as<struct wkssvc_NetrValidateName2>(r)->in.EncryptedPassword = marked_buffer(mem);
	         }},
	        {26,
	         [&](HPOOL_CTX *mem, void *r) {
		         as<struct wkssvc_NetrGetJoinableOus2>(r)->in.EncryptedPassword = marked_buffer(mem);
	         }},
	        {27,
	         [&](HPOOL_CTX *mem, void *r) {
		         as<struct wkssvc_NetrAddAlternateComputerName>(r)->in.EncryptedPassword = marked_buffer(mem);
	         }},
	        {28,
	         [&](HPOOL_CTX *mem, void *r) {
		         as<struct wkssvc_NetrRemoveAlternateComputerName>(r)->in.EncryptedPassword =
		                 marked_buffer(mem);
	         }},
	        {29,
	         [&](HPOOL_CTX *mem, void *r) {
		         as<struct wkssvc_NetrSetPrimaryComputername>(r)->in.EncryptedPassword = marked_buffer(mem);
	         }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(wrow(c.opnum)->name);
		void *r = wrecord(m.ctx, c.opnum);
		c.fill(m.ctx, r);
		for (int flags : {NDR_IN, NDR_IN | NDR_SET_VALUES, NDR_IN | NDR_OUT}) {
			std::string s = wprint(m.ctx, c.opnum, flags, r);
			ASSERT_FALSE(s.empty());
			EXPECT_NE(s.find("<redacted>"), std::string::npos) << s;
			EXPECT_EQ(s.find("Pa55"), std::string::npos) << s;
			EXPECT_EQ(s.find("a5"), std::string::npos) << s;
			EXPECT_EQ(s.find("A5"), std::string::npos) << s;
			EXPECT_EQ(s.find("165"), std::string::npos) << s;
		}
	}
}

TEST(WkssvcCalls, PrintLayout)
{
	Mem m;
	struct wkssvc_NetWkstaInfo100 i100 = {PLATFORM_ID_NT, "HOST", "DOM", 10, 0};
	union wkssvc_NetWkstaInfo u;
	u.info100 = &i100;
	struct wkssvc_NetWkstaGetInfo r = {};
	r.in.level = 100;
	r.out.info = &u;
	r.out.result = WERR_OK;
	std::string s = wprint(m.ctx, 0, NDR_IN | NDR_OUT, &r);
	EXPECT_EQ(s, "    wkssvc_NetWkstaGetInfo: struct wkssvc_NetWkstaGetInfo\n"
	             "        in: struct wkssvc_NetWkstaGetInfo\n"
	             "            server_name              : NULL\n"
	             "            level                    : 0x00000064 (100)\n"
	             "        out: struct wkssvc_NetWkstaGetInfo\n"
	             "            info                     : *\n"
	             "                info                     : union wkssvc_NetWkstaInfo(case 100)\n"
	             "                info100                  : *\n"
	             "                    info100: struct wkssvc_NetWkstaInfo100\n"
	             "                        platform_id              : PLATFORM_ID_NT (500)\n"
	             "                        server_name              : *\n"
	             "                            server_name              : 'HOST'\n"
	             "                        domain_name              : *\n"
	             "                            domain_name              : 'DOM'\n"
	             "                        version_major            : 0x0000000a (10)\n"
	             "                        version_minor            : 0x00000000 (0)\n"
	             "            result                   : WERR_OK\n");
	EXPECT_EQ(wprint(m.ctx, 0, NDR_IN, nullptr), "    wkssvc_NetWkstaGetInfo: struct wkssvc_NetWkstaGetInfo\n"
	                                             "    UNEXPECTED NULL POINTER\n");
}

TEST(WkssvcCalls, Table)
{
	const struct ndr_interface_table *t = &ndr_table_wkssvc;
	EXPECT_STREQ(t->name, "wkssvc");
	ASSERT_EQ(t->num_calls, 31u);
	EXPECT_EQ(t->syntax_id.if_version, 1u);
	char *s = GUID_string(nullptr, &t->syntax_id.uuid);
	EXPECT_STREQ(s, "6bffd098-a112-3610-9833-46c3f87e345a");
	hpool_free(s);
	EXPECT_STREQ(t->helpstring, "Workstation Service");
	ASSERT_EQ(t->endpoints->count, 3u);
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_np:[\\pipe\\wkssvc]");
	EXPECT_STREQ(t->endpoints->names[1], "ncacn_ip_tcp:");
	EXPECT_STREQ(t->endpoints->names[2], "ncalrpc:");
	ASSERT_EQ(t->authservices->count, 1u);
	EXPECT_STREQ(t->authservices->names[0], "host");
	const char *names[31] = {"wkssvc_NetWkstaGetInfo",
	                         "wkssvc_NetWkstaSetInfo",
	                         "wkssvc_NetWkstaEnumUsers",
	                         "wkssvc_NetrWkstaUserGetInfo",
	                         "wkssvc_NetrWkstaUserSetInfo",
	                         "wkssvc_NetWkstaTransportEnum",
	                         "wkssvc_NetrWkstaTransportAdd",
	                         "wkssvc_NetrWkstaTransportDel",
	                         "wkssvc_NetrUseAdd",
	                         "wkssvc_NetrUseGetInfo",
	                         "wkssvc_NetrUseDel",
	                         "wkssvc_NetrUseEnum",
	                         "wkssvc_NetrMessageBufferSend",
	                         "wkssvc_NetrWorkstationStatisticsGet",
	                         "wkssvc_NetrLogonDomainNameAdd",
	                         "wkssvc_NetrLogonDomainNameDel",
	                         "wkssvc_NetrJoinDomain",
	                         "wkssvc_NetrUnjoinDomain",
	                         "wkssvc_NetrRenameMachineInDomain",
	                         "wkssvc_NetrValidateName",
	                         "wkssvc_NetrGetJoinInformation",
	                         "wkssvc_NetrGetJoinableOus",
	                         "wkssvc_NetrJoinDomain2",
	                         "wkssvc_NetrUnjoinDomain2",
	                         "wkssvc_NetrRenameMachineInDomain2",
	                         "wkssvc_NetrValidateName2",
	                         "wkssvc_NetrGetJoinableOus2",
	                         "wkssvc_NetrAddAlternateComputerName",
	                         "wkssvc_NetrRemoveAlternateComputerName",
	                         "wkssvc_NetrSetPrimaryComputername",
	                         "wkssvc_NetrEnumerateComputerNames"};
	for (uint32_t i = 0; i < 31; i++) {
		EXPECT_STREQ(t->calls[i].name, names[i]) << i;
		EXPECT_NE(t->calls[i].ndr_push, nullptr);
		EXPECT_EQ(t->calls[i].in_pipes.num_pipes, 0u);
		EXPECT_EQ(t->calls[i].out_pipes.num_pipes, 0u);
	}
	EXPECT_EQ(t->calls[20].struct_size, sizeof(struct wkssvc_NetrGetJoinInformation));
	EXPECT_EQ(t->calls[31].name, nullptr);
	EXPECT_EQ(t->calls[31].ndr_pull, nullptr);

	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	EXPECT_EQ(ndr_table_by_name("wkssvc"), t);
	EXPECT_EQ(ndr_table_by_uuid(&t->syntax_id.uuid), t);
	EXPECT_EQ(ndr_table_by_syntax(&t->syntax_id), t);
	struct ndr_syntax_id v11 = t->syntax_id;
	v11.if_version = 0x10001;
	EXPECT_EQ(ndr_table_by_syntax(&v11), nullptr);
	EXPECT_STREQ(ndr_interface_name(&v11.uuid, v11.if_version), "UNKNOWN");
	EXPECT_EQ(ndr_interface_num_calls(&t->syntax_id.uuid, 1), 31u);
}

TEST(WkssvcAllocFail, CallPulls)
{
	Mem m;
	const char *ous[3] = {"OU=a", nullptr, "OU=c"};
	const char **list = ous;
	uint32_t num = 3;
	struct wkssvc_NetrGetJoinableOus2 r = {};
	r.in.domain_name = "D";
	r.in.EncryptedPassword = marked_buffer(m.ctx);
	r.in.num_ous = &num;
	r.out.num_ous = &num;
	r.out.ous = &list;
	for (int half : {NDR_IN, NDR_OUT}) {
		Bytes wire = wpush(m.ctx, 26, half, &r);
		DATA_BLOB blob = data_blob_const(wire.data(), wire.size());
		korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
			struct wkssvc_NetrGetJoinableOus2 back = {};
			HPOOL_CTX *scratch = hpool_new(mem);
			if (scratch == nullptr) {
				return NDR_ERR_ALLOC;
			}
			struct ndr_pull *ndr = ndr_pull_init_blob(&blob, scratch);
			if (ndr == nullptr) {
				hpool_free(scratch);
				return NDR_ERR_ALLOC;
			}
			ndr->flags |= NDR_FLAG_REF_ALLOC;
			enum ndr_err_code e = ndr_pull_wkssvc_NetrGetJoinableOus2(ndr, half, &back);
			if (e != NDR_ERR_SUCCESS) {
				hpool_free(scratch);
			}
			return e;
		});
	}
}
