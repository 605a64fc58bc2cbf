// The 36 remote registry calls through their table rows: the table, the
// hive openers, what the pull of a request prepares for the reply, the
// value buffers sized by separate pointers with their early print stop,
// the arrays sized after them, the shutdown requests, and allocation
// failures.
#include "ndr_winreg/winreg_util.h"

#include <korvi/gen/ndr_initshutdown.h>

using namespace winreg_test;

namespace {

const char *const kNames[] = {
        "winreg_OpenHKCR",
        "winreg_OpenHKCU",
        "winreg_OpenHKLM",
        "winreg_OpenHKPD",
        "winreg_OpenHKU",
        "winreg_CloseKey",
        "winreg_CreateKey",
        "winreg_DeleteKey",
        "winreg_DeleteValue",
        "winreg_EnumKey",
        "winreg_EnumValue",
        "winreg_FlushKey",
        "winreg_GetKeySecurity",
        "winreg_LoadKey",
        "winreg_NotifyChangeKeyValue",
        "winreg_OpenKey",
        "winreg_QueryInfoKey",
        "winreg_QueryValue",
        "winreg_ReplaceKey",
        "winreg_RestoreKey",
        "winreg_SaveKey",
        "winreg_SetKeySecurity",
        "winreg_SetValue",
        "winreg_UnLoadKey",
        "winreg_InitiateSystemShutdown",
        "winreg_AbortSystemShutdown",
        "winreg_GetVersion",
        "winreg_OpenHKCC",
        "winreg_OpenHKDD",
        "winreg_QueryMultipleValues",
        "winreg_InitiateSystemShutdownEx",
        "winreg_SaveKeyEx",
        "winreg_OpenHKPT",
        "winreg_OpenHKPN",
        "winreg_QueryMultipleValues2",
        "winreg_DeleteKeyEx",
};

TEST(WinregCalls, Table)
{
	const struct ndr_interface_table *t = &ndr_table_winreg;
	EXPECT_STREQ(t->name, "winreg");
	EXPECT_STREQ(t->helpstring, "Remote Registry Service");
	ASSERT_EQ(t->num_calls, 36u);
	for (uint32_t i = 0; i < 36; i++) {
		EXPECT_STREQ(t->calls[i].name, kNames[i]) << i;
		EXPECT_EQ(t->calls[i].in_pipes.num_pipes, 0u);
	}
	EXPECT_EQ(t->calls[36].name, nullptr);
	EXPECT_EQ(NDR_WINREG_DELETEKEYEX, 35);
	EXPECT_EQ(t->syntax_id.if_version, 1u);
	struct GUID g;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("338cd001-2244-31f1-aaaa-900038001003", &g)));
	EXPECT_TRUE(GUID_equal(&g, &t->syntax_id.uuid));
	ASSERT_EQ(t->endpoints->count, 3u);
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_np:[\\pipe\\winreg]");
	EXPECT_STREQ(t->endpoints->names[1], "ncacn_ip_tcp:");
	EXPECT_STREQ(t->endpoints->names[2], "ncalrpc:");
	ASSERT_EQ(t->authservices->count, 1u);
	EXPECT_STREQ(t->authservices->names[0], "host");
	EXPECT_EQ(ndr_table_by_name("winreg"), t);
	EXPECT_EQ(ndr_table_by_uuid(&g), t);
}

TEST(WinregCalls, HiveOpeners)
{
	const uint32_t openers[] = {0, 1, 2, 3, 4, 27, 28, 32, 33};
	uint16_t sys = 0x5c;
	for (uint32_t op : openers) {
		SCOPED_TRACE(kNames[op]);
		Mem m;
		struct winreg_OpenHKLM r = {};
		r.in.access_mask = 0x02000000;
		std::string none = "00000000 00000002";
		EXPECT_EQ(to_hex(calls.push(m.ctx, op, NDR_IN, &r)), to_hex(hex(none.c_str())));
		r.in.system_name = &sys;
		std::string set = "00000200 5c00 0000 00000002";
		EXPECT_EQ(to_hex(calls.push(m.ctx, op, NDR_IN, &r)), to_hex(hex(set.c_str())));
		calls.expect_round_trip(op, NDR_IN, nullptr, hex(set.c_str()));

		// the request prepares a zeroed handle, also without REF_ALLOC
		struct winreg_OpenHKLM back = {};
		back.out.result = W_ERROR(5);
		ASSERT_EQ(calls.pull(m.ctx, op, NDR_IN, hex(set.c_str()), &back), NDR_ERR_SUCCESS);
		ASSERT_NE(back.out.handle, nullptr);
		struct policy_handle zero = {};
		EXPECT_EQ(memcmp(back.out.handle, &zero, sizeof(zero)), 0);
		EXPECT_TRUE(W_ERROR_IS_OK(back.out.result));

		std::string reply = handle_hex(0x11) + "00000000";
		calls.expect_round_trip(op, NDR_OUT, nullptr, hex(reply.c_str()));
		struct winreg_OpenHKLM nul = {};
		enum ndr_err_code err;
		calls.push(m.ctx, op, NDR_OUT, &nul, &err);
		EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
		std::string text = calls.print(m.ctx, op, NDR_IN, &back);
		EXPECT_EQ(text.find(std::string("struct ") + kNames[op]) != std::string::npos, true) << text;
	}
}

TEST(WinregCalls, RequestPullPreparesTheReply)
{
	Mem m;
	std::string h = handle_hex(0x22);

	// CloseKey: a copy of the handle, the result cleared
	struct winreg_CloseKey c = {};
	c.out.result = W_ERROR(7);
	ASSERT_EQ(calls.pull(m.ctx, 5, NDR_IN, hex(h.c_str()), &c), NDR_ERR_SUCCESS);
	ASSERT_NE(c.out.handle, nullptr);
	EXPECT_EQ(memcmp(c.out.handle, c.in.handle, sizeof(*c.in.handle)), 0);
	EXPECT_TRUE(W_ERROR_IS_OK(c.out.result));

	// DeleteKey: the out part is the result alone and stays as it was
	struct winreg_DeleteKey d = {};
	d.out.result = W_ERROR(7);
	ASSERT_EQ(calls.pull(m.ctx, 7, NDR_IN, hex((h + "0000 0000 00000000").c_str()), &d), NDR_ERR_SUCCESS);
	EXPECT_EQ(W_ERROR_V(d.out.result), 7u);

	// EnumKey: a copy of the name buffer, the unique in,outs not copied
	struct winreg_StringBuf name = {0, 512, ""};
	NTTIME t = 5;
	struct winreg_StringBuf kc = {0, 8, ""};
	struct winreg_EnumKey e = {};
	e.in.handle = one<struct policy_handle>(m.ctx, handle(0x22));
	e.in.enum_index = 3;
	e.in.name = &name;
	e.in.keyclass = &kc;
	e.in.last_changed_time = &t;
	Bytes req = calls.push(m.ctx, 9, NDR_IN, &e);
	ASSERT_FALSE(req.empty());
	struct winreg_EnumKey eb = {};
	ASSERT_EQ(calls.pull(m.ctx, 9, NDR_IN, req, &eb, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	EXPECT_EQ(eb.out.keyclass, nullptr);
	EXPECT_EQ(eb.out.last_changed_time, nullptr);
	ASSERT_NE(eb.out.name, nullptr);
	EXPECT_EQ(eb.out.name->size, 512);
	calls.expect_round_trip(9, NDR_IN, nullptr, req);

	// QueryInfoKey: the counters zeroed; a NULL one refuses the reply push
	struct winreg_String cls = {0, 0, "c"};
	struct winreg_QueryInfoKey q = {};
	q.in.handle = e.in.handle;
	q.in.classname = &cls;
	req = calls.push(m.ctx, 16, NDR_IN, &q);
	struct winreg_QueryInfoKey qb = {};
	ASSERT_EQ(calls.pull(m.ctx, 16, NDR_IN, req, &qb), NDR_ERR_SUCCESS);
	ASSERT_NE(qb.out.num_subkeys, nullptr);
	ASSERT_NE(qb.out.last_changed_time, nullptr);
	EXPECT_EQ(*qb.out.secdescsize, 0u);
	EXPECT_STREQ(qb.out.classname->name, "c");
	Bytes rep = calls.push(m.ctx, 16, NDR_OUT, &qb);
	EXPECT_FALSE(rep.empty());
	qb.out.max_valbufsize = nullptr;
	enum ndr_err_code err;
	calls.push(m.ctx, 16, NDR_OUT, &qb, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	// GetVersion: a zeroed version without REF_ALLOC; a NULL one refuses
	struct winreg_GetVersion g = {};
	ASSERT_EQ(calls.pull(m.ctx, 26, NDR_IN, hex(h.c_str()), &g), NDR_ERR_SUCCESS);
	ASSERT_NE(g.out.version, nullptr);
	EXPECT_EQ(*g.out.version, 0u);
	struct winreg_GetVersion gn = {};
	calls.push(m.ctx, 26, NDR_OUT, &gn, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	// NotifyChangeKeyValue: the one-byte flag and three bytes of padding
	struct winreg_NotifyChangeKeyValue n = {};
	n.in.handle = e.in.handle;
	n.in.watch_subtree = 1;
	n.in.notify_filter = REG_NOTIFY_CHANGE_NAME;
	Bytes nb = calls.push(m.ctx, 14, NDR_IN, &n);
	EXPECT_EQ(to_hex(nb), h + "01000000"
	                          "01000000"
	                          "00000000"
	                          "0000000000000000"
	                          "0000000000000000"
	                          "00000000");
}

// The value buffer of EnumValue (opnum 10) and QueryValue (opnum 17): the
// same wire form after a different prefix.
struct ValueCall {
	uint32_t opnum;
	std::string prefix; // the in section before the buffer
};

std::vector<ValueCall> value_calls()
{
	// EnumValue: handle, enum_index 2, a NULL name, a NULL type;
	// QueryValue: handle, a NULL value_name, a NULL type
	return {{10, handle_hex(0x33) + "02000000"
	                                "0000 0000 00000000"
	                                "00000000"},
	        {17, handle_hex(0x33) + "0000 0000 00000000"
	                                "00000000"}};
}

// Pushes an in section of opnum with the given buffer and counts.
Bytes push_value(HPOOL_CTX *m, uint32_t opnum, uint8_t *buf, uint32_t *size, uint32_t *length,
                 enum ndr_err_code *err = nullptr)
{
	struct policy_handle *h = one<struct policy_handle>(m, handle(0x33));
	if (opnum == 10) {
		auto *r = (struct winreg_EnumValue *)calls.record(m, 10);
		r->in.handle = h;
		r->in.enum_index = 2;
		r->in.name = one<struct winreg_ValNameBuf>(m, {0, 0, nullptr});
		r->in.value = buf;
		r->in.size = size;
		r->in.length = length;
		return calls.push(m, 10, NDR_IN, r, err);
	}
	auto *r = (struct winreg_QueryValue *)calls.record(m, 17);
	r->in.handle = h;
	r->in.value_name = one<struct winreg_String>(m, {0, 0, nullptr});
	r->in.data = buf;
	r->in.data_size = size;
	r->in.data_length = length;
	return calls.push(m, 17, NDR_IN, r, err);
}

TEST(WinregCalls, ValueBuffers)
{
	for (const ValueCall &vc : value_calls()) {
		SCOPED_TRACE(kNames[vc.opnum]);
		Mem m;
		uint8_t buf[16] = {1, 2, 3, 4};
		uint32_t size = 16, length = 4;
		std::string want =
		        vc.prefix + "00000200 10000000 00000000 04000000 01020304 04000200 10000000 08000200 04000000";
		EXPECT_EQ(to_hex(push_value(m.ctx, vc.opnum, buf, &size, &length)), to_hex(hex(want.c_str())));
		calls.expect_round_trip(vc.opnum, NDR_IN, nullptr, hex(want.c_str()));
		void *r = calls.record(m.ctx, vc.opnum);
		ASSERT_EQ(calls.pull(m.ctx, vc.opnum, NDR_IN, hex(want.c_str()), r), NDR_ERR_SUCCESS);
		const uint8_t *got = vc.opnum == 10 ? ((struct winreg_EnumValue *)r)->in.value
		                                    : ((struct winreg_QueryValue *)r)->in.data;
		ASSERT_NE(got, nullptr);
		EXPECT_EQ(hpool_get_size(got), 16u);

		// a buffer without counts sends 0 and 0, and the pull refuses it
		std::string bare = vc.prefix + "00000200 00000000 00000000 00000000 00000000 00000000";
		EXPECT_EQ(to_hex(push_value(m.ctx, vc.opnum, buf, nullptr, nullptr)), to_hex(hex(bare.c_str())));
		r = calls.record(m.ctx, vc.opnum);
		EXPECT_EQ(calls.pull(m.ctx, vc.opnum, NDR_IN, hex(bare.c_str()), r), NDR_ERR_INVALID_POINTER);
		// no buffer: no checks
		size = 200;
		std::string nobuf = vc.prefix + "00000000 00000200 c8000000 04000200 04000000";
		EXPECT_EQ(to_hex(push_value(m.ctx, vc.opnum, nullptr, &size, &length)), to_hex(hex(nobuf.c_str())));
		r = calls.record(m.ctx, vc.opnum);
		EXPECT_EQ(calls.pull(m.ctx, vc.opnum, NDR_IN, hex(nobuf.c_str()), r), NDR_ERR_SUCCESS);

		const struct {
			const char *what;
			const char *tail;
			enum ndr_err_code err;
		} bad[] = {
		        {"conformance past the range", "00000200 01000004 00000000 00000000", NDR_ERR_RANGE},
		        {"count past the range", "00000200 00000004 00000000 01000004", NDR_ERR_RANGE},
		        // at the limit the range passes; the bytes are missing
		        {"at the range", "00000200 00000004 00000000 00000004", NDR_ERR_BUFSIZE},
		        {"count above the conformance", "00000200 04000000 00000000 05000000 0102030405",
		         NDR_ERR_ARRAY_SIZE},
		        {"size member differs",
		         "00000200 10000000 00000000 04000000 01020304 04000200 20000000 08000200 04000000",
		         NDR_ERR_ARRAY_SIZE},
		        {"length member differs",
		         "00000200 10000000 00000000 04000000 01020304 04000200 10000000 08000200 03000000",
		         NDR_ERR_ARRAY_SIZE},
		        {"length pointer missing",
		         "00000200 10000000 00000000 04000000 01020304 04000200 10000000 00000000",
		         NDR_ERR_INVALID_POINTER},
		};
		for (const auto &c : bad) {
			SCOPED_TRACE(c.what);
			r = calls.record(m.ctx, vc.opnum);
			enum ndr_err_code e = calls.pull(m.ctx, vc.opnum, NDR_IN, hex((vc.prefix + c.tail).c_str()), r);
			if (c.err == NDR_ERR_BUFSIZE) {
				EXPECT_NE(e, NDR_ERR_RANGE);
				EXPECT_NE(e, NDR_ERR_SUCCESS);
			} else {
				EXPECT_EQ(e, c.err);
			}
		}
	}
}

void quiet(struct ndr_print *, const char *, ...) {}

TEST(WinregCalls, ValuePrintStopsWithoutLengthAndKeepsDepth)
{
	Mem m;
	uint8_t buf[4] = {9, 8, 7, 6};
	uint32_t size = 4, length = 2;
	struct winreg_EnumValue e = {};
	e.in.handle = one<struct policy_handle>(m.ctx, handle(0x33));
	e.in.name = one<struct winreg_ValNameBuf>(m.ctx, {0, 8, "n"});
	e.in.value = buf;
	e.in.size = &size;
	struct winreg_QueryValue q = {};
	q.in.handle = e.in.handle;
	q.in.value_name = one<struct winreg_String>(m.ctx, {0, 0, "v"});
	q.in.data = buf;
	q.in.data_size = &size;

	for (uint32_t op : {10u, 17u}) {
		SCOPED_TRACE(kNames[op]);
		const void *r = op == 10 ? (const void *)&e : (const void *)&q;
		std::string text = calls.print(m.ctx, op, NDR_IN | NDR_OUT, r);
		const char *buf_name = op == 10 ? "value" : "data";
		// the buffer's pointer line is the last line
		std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
		EXPECT_EQ(last.find(buf_name), last.find_first_not_of(' ')) << text;
		EXPECT_EQ(text.find("out: struct"), std::string::npos) << text;
		EXPECT_EQ(text.find("result"), std::string::npos) << text;

		// the depth is back where the print found it
		struct ndr_print *ndr = hpool_zero(m.ctx, struct ndr_print);
		ndr->print = quiet;
		ndr->depth = 2;
		calls.row(op)->ndr_print(ndr, "x", NDR_IN | NDR_OUT, r);
		EXPECT_EQ(ndr->depth, 2u);
	}

	// with the length the bytes print by the length, not the size
	e.in.length = &length;
	std::string text = calls.print(m.ctx, 10, NDR_IN, &e);
	EXPECT_NE(text.find("value: ARRAY(2)"), std::string::npos) << text;
	EXPECT_NE(text.find("length                   : 0x00000002 (2)"), std::string::npos) << text;
}

TEST(WinregCalls, SetValue)
{
	Mem m;
	std::string prefix = handle_hex(0x44) + "0000 0000 00000000"
	                                        "03000000";
	struct winreg_SetValue s = {};
	s.in.handle = one<struct policy_handle>(m.ctx, handle(0x44));
	s.in.type = REG_BINARY;
	uint8_t data[6] = {1, 2, 3, 4, 5, 6};
	s.in.data = data;
	s.in.size = 0;
	std::string empty = prefix + "00000000 00000000";
	EXPECT_EQ(to_hex(calls.push(m.ctx, 22, NDR_IN, &s)), to_hex(hex(empty.c_str())));
	struct winreg_SetValue back = {};
	ASSERT_EQ(calls.pull(m.ctx, 22, NDR_IN, hex(empty.c_str()), &back, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.in.size, 0u);

	s.in.size = 6;
	std::string six = prefix + "06000000 010203040506 0000 06000000";
	EXPECT_EQ(to_hex(calls.push(m.ctx, 22, NDR_IN, &s)), to_hex(hex(six.c_str())));
	calls.expect_round_trip(22, NDR_IN, nullptr, hex(six.c_str()));

	// conformance 8, size 6: refused after the size was read
	std::string eight = prefix + "08000000 0102030405060708 06000000";
	struct winreg_SetValue bad = {};
	EXPECT_EQ(calls.pull(m.ctx, 22, NDR_IN, hex(eight.c_str()), &bad, NDR_FLAG_REF_ALLOC), NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(bad.in.size, 6u);

	// without REF_ALLOC the caller's array is filled only within what it
	// holds: 8 wire bytes into 4 are refused before any byte is stored
	uint8_t mine[8] = {0xee, 0xee, 0xee, 0xee, 0xaa, 0xaa, 0xaa, 0xaa};
	struct winreg_SetValue caller = {};
	caller.in.handle = one<struct policy_handle>(m.ctx, handle(0));
	caller.in.data = mine;
	caller.in.size = 4;
	EXPECT_EQ(calls.pull(m.ctx, 22, NDR_IN, hex(eight.c_str()), &caller), NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(mine[0], 0xee);
	EXPECT_EQ(mine[4], 0xaa);
}

TEST(WinregCalls, MultipleValues)
{
	Mem m;
	std::string h = handle_hex(0x55);
	// no values: empty arrays, the buffer size carried over
	std::string req = h + "00000000 00000000 00000000"
	                      "00000000"
	                      "00000000"
	                      "40000000";
	struct winreg_QueryMultipleValues q = {};
	ASSERT_EQ(calls.pull(m.ctx, 29, NDR_IN, hex(req.c_str()), &q, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	ASSERT_NE(q.out.buffer_size, nullptr);
	EXPECT_EQ(*q.out.buffer_size, 0x40u);
	EXPECT_EQ(q.out.buffer, nullptr);
	calls.expect_round_trip(29, NDR_IN, nullptr, hex(req.c_str()));

	// two values with names, and the buffer
	struct winreg_ValNameBuf n1 = {0, 8, "a"}, n2 = {0, 8, "bc"};
	struct QueryMultipleValue vals[2] = {{&n1, 4, 0, REG_DWORD}, {&n2, 2, 4, REG_SZ}};
	uint8_t buf[6] = {1, 0, 0, 0, 'x', 0};
	uint32_t bsize = 6, needed = 6;
	struct winreg_QueryMultipleValues r = {};
	r.in.key_handle = one<struct policy_handle>(m.ctx, handle(0x55));
	r.in.values_in = vals;
	r.in.num_values = 2;
	r.in.buffer = buf;
	r.in.buffer_size = &bsize;
	r.out.values_out = vals;
	r.out.buffer = buf;
	r.out.buffer_size = &bsize;
	Bytes in = calls.push(m.ctx, 29, NDR_IN, &r);
	Bytes out = calls.push(m.ctx, 29, NDR_OUT, &r);
	calls.expect_round_trip(29, NDR_IN, nullptr, in);
	calls.expect_round_trip(29, NDR_OUT, &in, out);

	// a reply with 3 entries where the request had 2 fails at the end
	struct winreg_QueryMultipleValues one_more = r;
	one_more.in.num_values = 3;
	struct QueryMultipleValue three[3] = {vals[0], vals[1], vals[1]};
	one_more.out.values_out = three;
	Bytes out3 = calls.push(m.ctx, 29, NDR_OUT, &one_more);
	struct winreg_QueryMultipleValues back = {};
	ASSERT_EQ(calls.pull(m.ctx, 29, NDR_IN, in, &back, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	EXPECT_EQ(calls.pull(m.ctx, 29, NDR_OUT, out3, &back, NDR_FLAG_REF_ALLOC), NDR_ERR_ARRAY_SIZE);
	// without REF_ALLOC the 2-entry array of the request bounds the store
	struct winreg_QueryMultipleValues nb = {};
	ASSERT_EQ(calls.pull(m.ctx, 29, NDR_IN, in, &nb), NDR_ERR_SUCCESS);
	EXPECT_EQ(calls.pull(m.ctx, 29, NDR_OUT, out3, &nb), NDR_ERR_ARRAY_SIZE);
	// and an in-pull into caller storage of one element refuses two
	struct QueryMultipleValue only[1] = {};
	struct winreg_QueryMultipleValues small = {};
	small.in.key_handle = one<struct policy_handle>(m.ctx, handle(0));
	small.in.values_in = only;
	small.in.num_values = 1;
	small.in.buffer_size = one<uint32_t>(m.ctx, 0);
	EXPECT_EQ(calls.pull(m.ctx, 29, NDR_IN, in, &small), NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(only[0].ve_valuename, nullptr);

	// QueryMultipleValues2: the buffer sized by in.offered in both halves
	struct winreg_QueryMultipleValues2 q2 = {};
	q2.in.key_handle = r.in.key_handle;
	q2.in.values_in = vals;
	q2.in.num_values = 2;
	q2.in.offered = &bsize;
	q2.in.buffer = buf;
	q2.out.values_out = vals;
	q2.out.buffer = buf;
	q2.out.needed = &needed;
	Bytes in2 = calls.push(m.ctx, 34, NDR_IN, &q2);
	Bytes out2 = calls.push(m.ctx, 34, NDR_OUT, &q2);
	// the request ends with the buffer and then offered
	ASSERT_GE(in2.size(), 4u);
	EXPECT_EQ(to_hex(Bytes(in2.end() - 4, in2.end())), "06000000");
	calls.expect_round_trip(34, NDR_OUT, &in2, out2);
	struct winreg_QueryMultipleValues2 b2 = {};
	ASSERT_EQ(calls.pull(m.ctx, 34, NDR_IN, in2, &b2), NDR_ERR_SUCCESS);
	ASSERT_NE(b2.out.needed, nullptr);
	EXPECT_EQ(*b2.out.needed, 0u);
	*b2.in.offered = 5;
	EXPECT_EQ(calls.pull(m.ctx, 34, NDR_OUT, out2, &b2, NDR_FLAG_REF_ALLOC), NDR_ERR_ARRAY_SIZE);
	// a reply held without its request has no offered size to check by
	struct winreg_QueryMultipleValues2 alone = {};
	alone.in.num_values = 2;
	EXPECT_EQ(calls.pull(m.ctx, 34, NDR_OUT, out2, &alone, NDR_FLAG_REF_ALLOC), NDR_ERR_INVALID_POINTER);

	EXPECT_GT(calls.alloc_failures(29, &in, out, true), 4u);
	EXPECT_GT(calls.alloc_failures(34, &in2, out2, true), 4u);
}

TEST(WinregCalls, ShutdownRequestsMatchTheShutdownInterface)
{
	Mem m;
	struct winreg_InitiateSystemShutdownEx x = {};
	x.in.timeout = 30;
	x.in.force_apps = 1;
	x.in.do_reboot = 0;
	x.in.reason = 0x80020002;
	Bytes b = calls.push(m.ctx, 30, NDR_IN, &x);
	EXPECT_EQ(to_hex(b), "00000000"
	                     "00000000"
	                     "1e000000"
	                     "01"
	                     "00"
	                     "0000"
	                     "02000280");
	EXPECT_EQ(b.size(), 20u);

	uint16_t host = 0x5c5c;
	struct lsa_StringLarge msg = {0, 0, "going down"};
	const NdrCalls shut(&ndr_table_initshutdown);
	for (int with : {0, 1}) {
		struct winreg_InitiateSystemShutdown w = {};
		struct initshutdown_Init i = {};
		w.in = {with ? &host : nullptr, with ? &msg : nullptr, 60, 0, 1};
		i.in = {with ? &host : nullptr, with ? &msg : nullptr, 60, 0, 1};
		EXPECT_EQ(to_hex(calls.push(m.ctx, 24, NDR_IN, &w)),
		          to_hex(shut.push(m.ctx, NDR_INITSHUTDOWN_INIT, NDR_IN, &i)));
		struct winreg_InitiateSystemShutdownEx wx = {};
		struct initshutdown_InitEx ix = {};
		wx.in = {with ? &host : nullptr, with ? &msg : nullptr, 60, 0, 1, 7};
		ix.in = {with ? &host : nullptr, with ? &msg : nullptr, 60, 0, 1, 7};
		Bytes wb = calls.push(m.ctx, 30, NDR_IN, &wx);
		EXPECT_EQ(to_hex(wb), to_hex(shut.push(m.ctx, NDR_INITSHUTDOWN_INITEX, NDR_IN, &ix)));
		calls.expect_round_trip(30, NDR_IN, nullptr, wb);
		struct winreg_AbortSystemShutdown wa = {};
		struct initshutdown_Abort ia = {};
		wa.in.server = ia.in.server = with ? &host : nullptr;
		EXPECT_EQ(to_hex(calls.push(m.ctx, 25, NDR_IN, &wa)),
		          to_hex(shut.push(m.ctx, NDR_INITSHUTDOWN_ABORT, NDR_IN, &ia)));
	}
	struct winreg_AbortSystemShutdown a = {};
	a.in.server = &host;
	EXPECT_EQ(to_hex(calls.push(m.ctx, 25, NDR_IN, &a)), "000002005c5c");
}

TEST(WinregCalls, AllocationFailures)
{
	Mem m;
	uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	uint32_t size = 8, length = 8;
	enum winreg_Type type = REG_BINARY;
	struct winreg_ValNameBuf vn = {0, 16, "name"};
	struct winreg_EnumValue e = {};
	e.in.handle = one<struct policy_handle>(m.ctx, handle(1));
	e.in.name = &vn;
	e.in.type = &type;
	e.in.value = buf;
	e.in.size = &size;
	e.in.length = &length;
	e.out.name = &vn;
	e.out.type = &type;
	e.out.value = buf;
	e.out.size = &size;
	e.out.length = &length;

	struct winreg_String vname = {0, 0, "val"};
	struct winreg_QueryValue q = {};
	q.in.handle = e.in.handle;
	q.in.value_name = &vname;
	q.in.type = &type;
	q.in.data = buf;
	q.in.data_size = &size;
	q.in.data_length = &length;
	q.out.type = &type;
	q.out.data = buf;
	q.out.data_size = &size;
	q.out.data_length = &length;

	struct winreg_SecBuf sb = {8, {buf, 8, 8}, 0};
	enum winreg_CreateAction act = REG_CREATED_NEW_KEY;
	struct winreg_CreateKey c = {};
	c.in.handle = e.in.handle;
	c.in.name = {0, 0, "key"};
	c.in.keyclass = {0, 0, "cls"};
	c.in.secdesc = &sb;
	c.in.action_taken = &act;
	c.out.new_handle = e.in.handle;
	c.out.action_taken = &act;

	struct KeySecurityData sd = {buf, 8, 8};
	struct winreg_GetKeySecurity g = {};
	g.in.handle = e.in.handle;
	g.in.sd = &sd;
	g.out.sd = &sd;

	struct winreg_StringBuf kn = {0, 32, "subkey"};
	NTTIME t = 1;
	struct winreg_EnumKey ek = {};
	ek.in.handle = e.in.handle;
	ek.in.name = &kn;
	ek.in.keyclass = &kn;
	ek.in.last_changed_time = &t;
	ek.out.name = &kn;
	ek.out.keyclass = &kn;
	ek.out.last_changed_time = &t;

	struct KeySecurityAttribute ka = {8, {buf, 8, 8}, 1};
	struct winreg_SaveKey sk = {};
	sk.in.handle = e.in.handle;
	sk.in.filename = &vname;
	sk.in.sec_attrib = &ka;

	uint16_t host = 1;
	struct lsa_StringLarge msg = {0, 0, "bye"};
	struct winreg_InitiateSystemShutdownEx x = {};
	x.in.hostname = &host;
	x.in.message = &msg;

	struct {
		uint32_t opnum;
		const void *r;
	} cases[] = {{10, &e}, {17, &q}, {6, &c}, {12, &g}, {9, &ek}, {20, &sk}, {30, &x}};
	for (const auto &cs : cases) {
		SCOPED_TRACE(calls.row(cs.opnum)->name);
		Bytes in = calls.push(m.ctx, cs.opnum, NDR_IN, cs.r);
		Bytes out = calls.push(m.ctx, cs.opnum, NDR_OUT, cs.r);
		ASSERT_FALSE(in.empty());
		ASSERT_FALSE(out.empty());
		EXPECT_GT(calls.alloc_failures(cs.opnum, &in, out, true), 2u);
		// and the request alone
		EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem_ctx) {
			          HPOOL_CTX *scratch = hpool_new(mem_ctx);
			          void *r = scratch ? hpool_zero_size(scratch, calls.row(cs.opnum)->struct_size)
			                            : nullptr;
			          DATA_BLOB blob = data_blob_const(in.data(), in.size());
			          struct ndr_pull *ndr = r ? ndr_pull_init_blob(&blob, scratch) : nullptr;
			          enum ndr_err_code err = NDR_ERR_ALLOC;
			          if (ndr != nullptr) {
				          ndr->flags |= NDR_FLAG_REF_ALLOC;
				          err = calls.row(cs.opnum)->ndr_pull(ndr, NDR_IN, r);
			          }
			          hpool_free(scratch);
			          return err;
		          }),
		          1u);
	}
}

} // namespace
