// The three remote shutdown calls through their table rows: the request
// layouts both ways, the replies, the prints and allocation failures.
#include "ndr_initshutdown/initshutdown_util.h"

using namespace initshutdown_test;

namespace {

// A request of opnum `op` built from values, pushed with NDR_IN.
struct Request {
	const char *what;
	uint32_t opnum;
	const uint16_t *host;
	const char *message; // NULL: no message record
	uint32_t timeout;
	uint8_t force_apps, do_reboot;
	uint32_t reason;
	const char *hex;
};

Bytes push_request(HPOOL_CTX *mem, const Request &q)
{
	struct lsa_StringLarge msg = {0, 0, q.message};
	struct lsa_StringLarge *pmsg = q.message ? &msg : nullptr;
	uint16_t *host = const_cast<uint16_t *>(q.host);
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	Bytes b;
	if (q.opnum == NDR_INITSHUTDOWN_INIT) {
		struct initshutdown_Init r = {};
		r.in = {host, pmsg, q.timeout, q.force_apps, q.do_reboot};
		b = calls.push(mem, q.opnum, NDR_IN, &r, &err);
	} else if (q.opnum == NDR_INITSHUTDOWN_INITEX) {
		struct initshutdown_InitEx r = {};
		r.in = {host, pmsg, q.timeout, q.force_apps, q.do_reboot, q.reason};
		b = calls.push(mem, q.opnum, NDR_IN, &r, &err);
	} else {
		struct initshutdown_Abort r = {};
		r.in.server = host;
		b = calls.push(mem, q.opnum, NDR_IN, &r, &err);
	}
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
	return b;
}

const uint16_t kHost = 0x5c5c;

const Request kRequests[] = {
        {"Init, no pointers", NDR_INITSHUTDOWN_INIT, nullptr, nullptr, 30, 1, 0, 0, "00000000 00000000 1e000000 01 00"},
        {"InitEx, no pointers", NDR_INITSHUTDOWN_INITEX, nullptr, nullptr, 30, 1, 0, 5,
         "00000000 00000000 1e000000 01 00 0000 05000000"},
        {"Init, host and message", NDR_INITSHUTDOWN_INIT, &kHost, "abc", 30, 1, 0, 0,
         "00000200 5c5c 0000 04000200 0600 0800 08000200 04000000 00000000 03000000 610062006300 0000"
         " 1e000000 01 00"},
        {"Init, empty message", NDR_INITSHUTDOWN_INIT, nullptr, "", 0xffffffff, 0xff, 0x80, 0,
         "00000000 00000200 0000 0200 04000200 01000000 00000000 00000000 ffffffff ff 80"},
        {"InitEx, host", NDR_INITSHUTDOWN_INITEX, &kHost, nullptr, 0, 0, 1, 0x80020002,
         "00000200 5c5c 0000 00000000 00000000 00 01 0000 02000280"},
        {"Abort, no server", NDR_INITSHUTDOWN_ABORT, nullptr, nullptr, 0, 0, 0, 0, "00000000"},
        {"Abort, server", NDR_INITSHUTDOWN_ABORT, &kHost, nullptr, 0, 0, 0, 0, "00000200 5c5c"},
};

} // namespace

TEST(InitshutdownCalls, RequestLayoutsBothWays)
{
	for (const Request &q : kRequests) {
		SCOPED_TRACE(q.what);
		Mem m;
		EXPECT_EQ(to_hex(push_request(m.ctx, q)), to_hex(hex(q.hex)));
		calls.expect_round_trip(q.opnum, NDR_IN, nullptr, hex(q.hex));
	}

	// what a pulled request holds, and where its string hangs
	Mem m;
	struct initshutdown_Init r = {};
	ASSERT_EQ(calls.pull(m.ctx, NDR_INITSHUTDOWN_INIT, NDR_IN, hex(kRequests[2].hex), &r), NDR_ERR_SUCCESS);
	ASSERT_NE(r.in.hostname, nullptr);
	EXPECT_EQ(*r.in.hostname, kHost);
	ASSERT_NE(r.in.message, nullptr);
	EXPECT_STREQ(r.in.message->string, "abc");
	EXPECT_EQ(hpool_parent(r.in.message->string), r.in.message);
	EXPECT_EQ(r.in.timeout, 30u);
	EXPECT_EQ(r.in.force_apps, 1);

	// NDR64: ids and sizes widen to 8 bytes
	struct initshutdown_Abort a = {};
	a.in.server = const_cast<uint16_t *>(&kHost);
	EXPECT_EQ(to_hex(calls.push(m.ctx, NDR_INITSHUTDOWN_ABORT, NDR_IN, &a, nullptr, NDR_FLAG_NDR64)),
	          to_hex(hex("0000020000000000 5c5c")));
}

TEST(InitshutdownCalls, RepliesAreTheStatusAlone)
{
	for (uint32_t op = 0; op < ndr_table_initshutdown.num_calls; op++) {
		SCOPED_TRACE(op);
		calls.expect_round_trip(op, NDR_OUT, nullptr, hex("15000000"));
		Mem m;
		void *r = calls.record(m.ctx, op);
		EXPECT_EQ(calls.pull(m.ctx, op, NDR_OUT, hex("1500"), r), NDR_ERR_BUFSIZE);
		enum ndr_err_code err;
		calls.push(m.ctx, op, 0x80, r, &err);
		EXPECT_EQ(err, NDR_ERR_FLAGS);
	}
	// a string whose array length exceeds its size is refused
	Mem m;
	struct initshutdown_Init r = {};
	EXPECT_EQ(calls.pull(m.ctx, NDR_INITSHUTDOWN_INIT, NDR_IN,
	                     hex("00000000 00000200 0200 0200 04000200 01000000 00000000 02000000 61006200"
	                         " 1e000000 01 00"),
	                     &r),
	          NDR_ERR_ARRAY_SIZE);
}

TEST(InitshutdownCalls, Print)
{
	Mem m;
	uint16_t host = 0x41;
	struct lsa_StringLarge msg = {0, 0, "bye"};
	struct initshutdown_InitEx r = {};
	r.in = {&host, &msg, 30, 1, 0, 5};
	r.out.result = WERR_ACCESS_DENIED;
	EXPECT_EQ(call_print(calls, m.ctx, NDR_INITSHUTDOWN_INITEX, NDR_IN | NDR_OUT | NDR_SET_VALUES, &r),
	          "initshutdown_InitEx: struct initshutdown_InitEx\n"
	          "    in: struct initshutdown_InitEx\n"
	          "        hostname                 : *\n"
	          "            hostname                 : 0x0041 (65)\n"
	          "        message                  : *\n"
	          "            message: struct lsa_StringLarge\n"
	          "                length                   : 0x0006 (6)\n"
	          "                size                     : 0x0008 (8)\n"
	          "                string                   : *\n"
	          "                    string                   : 'bye'\n"
	          "        timeout                  : 0x0000001e (30)\n"
	          "        force_apps               : 0x01 (1)\n"
	          "        do_reboot                : 0x00 (0)\n"
	          "        reason                   : 0x00000005 (5)\n"
	          "    out: struct initshutdown_InitEx\n"
	          "        result                   : WERR_ACCESS_DENIED\n");
}

TEST(InitshutdownCalls, AllocationFailuresOverRequests)
{
	Bytes init = hex(kRequests[2].hex);
	calls.alloc_failures(NDR_INITSHUTDOWN_INIT, &init, hex("00000000"), true);
	Bytes abort = hex(kRequests[6].hex);
	calls.alloc_failures(NDR_INITSHUTDOWN_ABORT, &abort, hex("00000000"));
}
