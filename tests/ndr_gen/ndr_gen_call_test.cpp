// Call records: the two halves, top-level [ref] parameters, reply pulls
// into caller memory or new memory, the call print, and the interface
// table in the engine's registry.
#include <cstring>

#include <korvi/gen/ndr_misc.h>
#include <korvi/status.h>

#include "ndr/ndr_ndrgen_test.h"
#include "ndr_gen/ndr_gen_util.h"

using namespace ndrgen_test;

namespace {

// Encodes the chosen half and returns its bytes as a copy that does not depend on mem. A failed
// push gives an empty result, so a caller that expects failure has to pass err to learn the
// reason. The push context is left to mem.
Bytes push_call(HPOOL_CTX *mem, const struct test_Echo *r, int flags, enum ndr_err_code *err = nullptr)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	enum ndr_err_code e = ndr_push_test_Echo(ndr, flags, r);
	if (err) {
		*err = e;
	}
	return e == NDR_ERR_SUCCESS ? Bytes(ndr->data, ndr->data + ndr->offset) : Bytes();
}

// r points into the fixture's own members, so use the fixture in place and do not copy it.
// in.maybe stays NULL from the memset, which makes the request carry an absent optional pointer.
struct EchoFixture {
	uint32_t in_out = 9;
	struct test_scalars out_only = {1, TEST_ONE};
	uint8_t buf[3] = {'x', 'y', 'z'};
	struct test_Echo r;
	EchoFixture()
	{
		memset(&r, 0, sizeof(r));
		r.in.in_only = 5;
		r.in.in_out = &in_out;
		r.in.n = 3;
		r.out.in_out = &in_out;
		r.out.out_only = &out_only;
		r.out.buf = buf;
		r.out.result = WERR_ACCESS_DENIED;
	}
};

TEST(NdrGenCall, PushHalves)
{
	Mem m;
	EchoFixture f;
	// Four words, 16 bytes: in_only 5, the value 9 behind in_out, the id 0 of the NULL maybe, and
	// n. A top-level [ref] such as in_out writes its target directly, with no id before it.
	EXPECT_EQ(to_hex(push_call(m.ctx, &f.r, NDR_IN)), "05000000"
	                                                  "09000000"
	                                                  "00000000"
	                                                  "03000000");
	// in_out is 9, then out_only is a four-byte 1 and a two-byte enum, which ends at byte 10. Two
	// bytes of padding align the array size at 12, the three characters end at 19, and one more
	// byte aligns the result, 5, at 20.
	EXPECT_EQ(to_hex(push_call(m.ctx, &f.r, NDR_OUT)), "09000000"
	                                                   "01000000"
	                                                   "0100"
	                                                   "0000"
	                                                   "03000000"
	                                                   "78797a"
	                                                   "00"
	                                                   "05000000");

	enum ndr_err_code err;
	LogCapture log;
	// 0x80 names neither half, so the push is refused; the bytes are ignored and only err and the
	// log matter.
	push_call(m.ctx, &f.r, 0x80, &err);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
	EXPECT_TRUE(log.has("Invalid fn push flags 0x80"));
	// A top-level [ref] may not be NULL, and there is no id to say so on the wire, so the out half
	// has to fail.
	f.r.out.out_only = nullptr;
	push_call(m.ctx, &f.r, NDR_OUT, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	EXPECT_TRUE(push_call(m.ctx, &f.r, NDR_IN, &err).size() == 16); // the in half needs no out pointer
}

TEST(NdrGenCall, PullRequestAndReply)
{
	Mem m;
	EchoFixture f;
	Bytes in = push_call(m.ctx, &f.r, NDR_IN);
	Bytes out = push_call(m.ctx, &f.r, NDR_OUT);

	// a server pulls the request with REF_ALLOC: new in targets, zeroed
	// out targets, the in,out one copied
	struct test_Echo srv;
	memset(&srv, 0, sizeof(srv));
	ASSERT_EQ(ndr_pull_test_Echo(pull_over(m.ctx, in, NDR_FLAG_REF_ALLOC), NDR_IN, &srv), NDR_ERR_SUCCESS);
	EXPECT_EQ(srv.in.in_only, 5u);
	ASSERT_NE(srv.in.in_out, nullptr);
	EXPECT_EQ(*srv.in.in_out, 9u);
	EXPECT_EQ(*srv.out.in_out, 9u);
	// Separate storage lets a server write its reply value without changing the request value it
	// was given.
	EXPECT_NE(srv.out.in_out, srv.in.in_out);
	ASSERT_NE(srv.out.out_only, nullptr);
	EXPECT_EQ(srv.out.out_only->a, 0u);
	ASSERT_NE(srv.out.buf, nullptr);
	// REF_ALLOC does not invent a target for an optional pointer: the id 0 on the wire leaves it
	// NULL.
	EXPECT_EQ(srv.in.maybe, nullptr);

	// a client pulls the reply into the buffers it passed
	uint32_t my_in_out = 0;
	struct test_scalars my_out;
	uint8_t my_buf[3] = {0, 0, 0};
	struct test_Echo cli;
	memset(&cli, 0, sizeof(cli));
	// n is not in the reply, so the caller has to set it: it says how many elements my_buf holds,
	// and the array size on the wire is checked against it.
	cli.in.n = 3;
	cli.out.in_out = &my_in_out;
	cli.out.out_only = &my_out;
	cli.out.buf = my_buf;
	ASSERT_EQ(ndr_pull_test_Echo(pull_over(m.ctx, out), NDR_OUT, &cli), NDR_ERR_SUCCESS);
	// The pointer itself must be unchanged: without REF_ALLOC the data goes into the caller's
	// storage.
	EXPECT_EQ(cli.out.buf, my_buf);
	EXPECT_EQ(my_in_out, 9u);
	EXPECT_EQ(my_out.e, TEST_ONE);
	EXPECT_EQ(memcmp(my_buf, "xyz", 3), 0);
	EXPECT_TRUE(W_ERROR_EQUAL(cli.out.result, WERR_ACCESS_DENIED));

	// with REF_ALLOC the reply gets new buffers
	ASSERT_EQ(ndr_pull_test_Echo(pull_over(m.ctx, out, NDR_FLAG_REF_ALLOC), NDR_OUT, &cli), NDR_ERR_SUCCESS);
	// The pull has replaced the pointer in cli, which is why buf is set back to my_buf before the
	// next case.
	EXPECT_NE(cli.out.buf, my_buf);
	EXPECT_EQ(cli.out.buf[2], 'z');

	// a reply whose array is larger than the caller's buffer is refused
	// before anything is stored into it
	cli.out.buf = my_buf;
	// my_buf still holds "xyz" from the first reply; it is cleared so that a store by the refused
	// pull would show.
	memset(my_buf, 0, 3);
	// The same reply carries three elements, one more than the capacity now claimed.
	cli.in.n = 2;
	LogCapture log;
	EXPECT_EQ(ndr_pull_test_Echo(pull_over(m.ctx, out), NDR_OUT, &cli), NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(my_buf[0], 0);
	EXPECT_EQ(ndr_pull_test_Echo(pull_over(m.ctx, out), 0x100, &cli), NDR_ERR_FLAGS);
	EXPECT_TRUE(log.has("Invalid fn pull flags 0x100"));
}

// arr's size member comes after it: the caller's storage holds count
// elements when the reply is pulled into it, and count is checked against
// the array once it has been read
TEST(NdrGenCall, ArraySizedByALaterMember)
{
	Mem m;
	// a request carries no out half: the array gets no elements yet
	struct test_Later srv;
	// Filled with junk instead of zeros, so the checks below hold only if the pull itself sets the
	// out pointers and the count.
	memset(&srv, 0x55, sizeof(srv));
	ASSERT_EQ(ndr_pull_test_Later(pull_over(m.ctx, Bytes(), NDR_FLAG_REF_ALLOC), NDR_IN, &srv), NDR_ERR_SUCCESS);
	// An array of no elements still has to be a real pointer, distinct from an absent one.
	ASSERT_NE(srv.out.arr, nullptr);
	ASSERT_NE(srv.out.count, nullptr);
	EXPECT_EQ(*srv.out.count, 0u);

	// count is what the caller's counter must hold after the pull, also after a failed one, and
	// msg is the expected log text or NULL when none is checked.
	struct Case {
		const char *what;
		const char *reply;
		enum ndr_err_code err;
		uint32_t count;
		const char *msg;
	} cases[] = {
	        {"fewer than the capacity", "02000000 1100 2200 02000000 00000000", NDR_ERR_SUCCESS, 2, nullptr},
	        {"as many as the capacity", "04000000 1100 2200 3300 4400 04000000 00000000", NDR_ERR_SUCCESS, 4,
	         nullptr},
	        {"above the capacity", "05000000 1100 2200 3300 4400 5500 0000 05000000 00000000", NDR_ERR_ARRAY_SIZE,
	         4, "Bad array size - got 5 expected 4"},
	        {"count differs from the array", "02000000 1100 2200 03000000 00000000", NDR_ERR_ARRAY_SIZE, 3,
	         "Bad array size - got 2 expected 3"},
	};
	for (const Case &c : cases) {
		uint16_t arr[4] = {0, 0, 0, 0};
		// Plays two parts: on entry it is the capacity of arr, and the pull then overwrites it
		// with the count from the reply, if it gets that far.
		uint32_t count = 4;
		struct test_Later cli;
		memset(&cli, 0, sizeof(cli));
		cli.out.arr = arr;
		cli.out.count = &count;
		LogCapture log;
		EXPECT_EQ(ndr_pull_test_Later(pull_over(m.ctx, hex(c.reply)), NDR_OUT, &cli), c.err) << c.what;
		EXPECT_EQ(cli.out.arr, arr) << c.what;
		// With five elements for a capacity of four, the pull stops before the count is read and
		// the 4 stays. In the last case the array of 2 fits and is stored, the count becomes 3,
		// and only then does the comparison fail.
		EXPECT_EQ(count, c.count) << c.what;
		// Only the case above the capacity has a count of 4 together with an error, and there arr
		// must be untouched. In the others, the last failing one included, the first element has
		// been stored as 0x11.
		EXPECT_EQ(arr[0], c.count == 4 && c.err != NDR_ERR_SUCCESS ? 0 : 0x11) << c.what;
		if (c.msg) {
			EXPECT_TRUE(log.has(c.msg)) << c.what << ": " << log.text;
		}
	}
}

TEST(NdrGenCall, SubContextBehindARefOut)
{
	Mem m;
	uint8_t bytes[2] = {0xaa, 0xbb};
	struct test_blob blob = {2, bytes};
	// out.blob points to a pointer, so bp supplies the middle level. r keeps the address of bp,
	// and changing bp later changes the record without touching r.
	struct test_blob *bp = &blob;
	// The length the sub-context is padded to. The record takes 10 bytes, 4 for the array size, 4
	// for the count and 2 of data, so two zero bytes bring it to 12.
	uint32_t len = 12;
	struct test_SubOut r;
	memset(&r, 0, sizeof(r));
	r.out.len = &len;
	r.out.blob = &bp;
	struct ndr_push *push = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_test_SubOut(push, NDR_OUT, &r), NDR_ERR_SUCCESS);
	// the length, the id, the sub-context (header, then the record padded
	// to the length), the result
	const char *wire = "0c000000 00000200 0c000000 02000000 02000000 aabb0000 00000000";
	EXPECT_EQ(to_hex(Bytes(push->data, push->data + push->offset)), to_hex(hex(wire)));

	struct test_SubOut back;
	memset(&back, 0, sizeof(back));
	ASSERT_EQ(ndr_pull_test_SubOut(pull_over(m.ctx, hex(wire), NDR_FLAG_REF_ALLOC), NDR_OUT, &back),
	          NDR_ERR_SUCCESS);
	// Reaching the pointee means following two pointers; the inner one is the optional one and is
	// checked before it is used.
	ASSERT_NE(*back.out.blob, nullptr);
	EXPECT_EQ((*back.out.blob)->data[1], 0xbb);

	// a NULL target: the id 0 and no sub-context
	bp = nullptr;
	// A new context starts again at offset 0, so the bytes compared are this push alone.
	push = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_test_SubOut(push, NDR_OUT, &r), NDR_ERR_SUCCESS);
	// The length is still sent as 12 although no sub-context follows; after it come the id 0 and
	// the result 0.
	EXPECT_EQ(to_hex(Bytes(push->data, push->data + push->offset)), "0c0000000000000000000000");
}

TEST(NdrGenCall, ListOfOptionalStrings)
{
	Mem m;
	// The NULL in the middle shows that an absent element uses up no id: "ab" gets 0x00020004 and
	// "c" gets 0x00020008, the very next one.
	const char *elems[3] = {"ab", nullptr, "c"};
	const char **list = elems;
	uint32_t num = 3;
	struct test_Names r;
	memset(&r, 0, sizeof(r));
	r.out.num = &num;
	r.out.names = &list;
	r.out.result = WERR_OK;
	// the count, the array's id and size, one id per element (0 for NULL),
	// then the strings of the set elements
	const char *wire = "03000000 00000200 03000000 04000200 00000000 08000200"
	                   "03000000 00000000 03000000 6100 6200 0000 0000"
	                   "02000000 00000000 02000000 6300 0000"
	                   "00000000";
	enum ndr_err_code err;
	struct ndr_push *push = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_test_Names(push, NDR_OUT, &r), NDR_ERR_SUCCESS);
	// Each string is preceded by its size, offset and length, the terminator included: 3, 0, 3 for
	// "ab". Its 6 bytes need two bytes of padding before the next string's size, while the 4 bytes
	// of "c" need none.
	EXPECT_EQ(to_hex(Bytes(push->data, push->data + push->offset)), to_hex(hex(wire)));

	struct test_Names back;
	memset(&back, 0, sizeof(back));
	ASSERT_EQ(ndr_pull_test_Names(pull_over(m.ctx, hex(wire), NDR_FLAG_REF_ALLOC), NDR_OUT, &back),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(*back.out.num, 3u);
	ASSERT_NE(*back.out.names, nullptr);
	EXPECT_STREQ((*back.out.names)[0], "ab");
	EXPECT_EQ((*back.out.names)[1], nullptr);
	EXPECT_STREQ((*back.out.names)[2], "c");

	// a NULL list is an id of 0 and no size; the in-pull offers none
	list = nullptr;
	push = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_test_Names(push, NDR_OUT, &r), NDR_ERR_SUCCESS);
	// The count is sent as 3 even though the list is NULL, followed by the id 0 and the result.
	EXPECT_EQ(to_hex(Bytes(push->data, push->data + push->offset)), "030000000000000000000000");
	memset(&back, 0, sizeof(back));
	// The request pull prepares the out side even with no pull flags: names points to a cell that
	// holds NULL, and the out count starts as a copy of the request's 3.
	ASSERT_EQ(ndr_pull_test_Names(pull_over(m.ctx, hex("03000000"), 0), NDR_IN, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.out.names, nullptr);
	EXPECT_EQ(*back.out.names, nullptr);
	EXPECT_EQ(*back.out.num, 3u);

	// a size other than the count fails once the result is in
	LogCapture log;
	memset(&back, 0, sizeof(back));
	// The reply says 2 for the count but 3 for the array size, followed by three zero ids and the
	// result 5. The sizes are compared only at the end, so the caller can still read the call's
	// own error from the record.
	err = ndr_pull_test_Names(pull_over(m.ctx,
	                                    hex("02000000 00000200 03000000 00000000 00000000 00000000 05000000"),
	                                    NDR_FLAG_REF_ALLOC),
	                          NDR_OUT, &back);
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(W_ERROR_EQUAL(back.out.result, WERR_ACCESS_DENIED));
	EXPECT_TRUE(log.has("Bad array size - got 3 expected 2")) << log.text;
}

TEST(NdrGenCall, Print)
{
	Mem m;
	EchoFixture f;
	std::string s = ndr_print_function_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, int fl, const void *p) {
		        ndr_print_test_Echo(n, nm, fl, (const struct test_Echo *)p);
	        },
	        "test_Echo", NDR_IN | NDR_OUT, &f.r);
	// Only the first line is compared here: the heading of the call, indented by four spaces.
	EXPECT_EQ(s.substr(0, s.find('\n')), "    test_Echo: struct test_Echo");
	// Each level adds four spaces, and a pointer prints as a star with its target one level below.
	// The block stops at the heading of out_only, so the layout of test_scalars is not fixed by
	// this test.
	EXPECT_NE(s.find("        in: struct test_Echo\n"
	                 "            in_only                  : 0x00000005 (5)\n"
	                 "            in_out                   : *\n"
	                 "                in_out                   : 0x00000009 (9)\n"
	                 "            maybe                    : NULL\n"
	                 "            n                        : 0x00000003 (3)\n"
	                 "        out: struct test_Echo\n"
	                 "            in_out                   : *\n"
	                 "                in_out                   : 0x00000009 (9)\n"
	                 "            out_only                 : *\n"
	                 "                out_only: struct test_scalars\n"),
	          std::string::npos)
	        << s;
	// The array length comes from in.n, since the out half has no count of its own.
	EXPECT_NE(s.find("            buf                      : *\n"
	                 "                buf: ARRAY(3)\n"),
	          std::string::npos)
	        << s;
	EXPECT_NE(s.find("            result                   : WERR_ACCESS_DENIED\n"), std::string::npos) << s;

	// a NULL top-level [ref] prints a null line instead of being followed
	f.r.out.out_only = nullptr;
	s = ndr_print_function_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, int fl, const void *p) {
		        ndr_print_test_Echo(n, nm, fl, (const struct test_Echo *)p);
	        },
	        "e", NDR_OUT, &f.r);
	EXPECT_NE(s.find("out_only                 : NULL\n                UNEXPECTED NULL POINTER\n"),
	          std::string::npos)
	        << s;
	// With NDR_OUT alone the in half must be absent from the text altogether.
	EXPECT_EQ(s.find("in: struct"), std::string::npos);
}

TEST(NdrGenCall, InterfaceTable)
{
	const struct ndr_interface_table *t = &ndr_table_ndrgentest;
	EXPECT_STREQ(t->name, "ndrgentest");
	EXPECT_EQ(t->syntax_id.if_version, 0x00010002u);
	EXPECT_EQ(t->syntax_id.uuid.time_low, 0x6e7a8f10u);
	EXPECT_EQ(t->syntax_id.uuid.node[5], 0xab);
	EXPECT_STREQ(t->helpstring, "generator test interface");
	// The count covers rows 0 to 12; row 13 is an end marker with NULL members, so code may walk
	// the table by count or up to the NULL name.
	ASSERT_EQ(t->num_calls, 13u);
	EXPECT_STREQ(t->calls[NDR_TEST_STRINGS].name, "test_Strings");
	EXPECT_EQ(t->calls[0].struct_size, sizeof(struct test_Echo));
	EXPECT_EQ(t->calls[13].name, nullptr);
	EXPECT_EQ(t->calls[13].ndr_push, nullptr);
	ASSERT_EQ(t->endpoints->count, 3u);
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_np:[\\pipe\\ndrgentest]");
	EXPECT_STREQ(t->authservices->names[0], "host");

	// Registration changes a registry shared by the process, and the order counts: the first call
	// must succeed, the lookups then find the table, and the same table is refused when offered
	// again.
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_register(t)));
	// The table's name is in lower case, so this also shows that the lookup ignores case. The
	// lookups return the registered pointer itself, not a copy.
	EXPECT_EQ(ndr_table_by_name("NDRGENTEST"), t);
	EXPECT_EQ(ndr_table_by_syntax(&t->syntax_id), t);
	EXPECT_EQ(ndr_interface_num_calls(&t->syntax_id.uuid, t->syntax_id.if_version), 13u);
	EXPECT_TRUE(NT_STATUS_EQUAL(ndr_table_register(t), NT_STATUS_OBJECT_NAME_COLLISION));

	// the row's routines marshal the call record they are given
	Mem m;
	const char *name = "srv";
	struct test_Strings r;
	memset(&r, 0, sizeof(r));
	r.in.name = name;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(t->calls[NDR_TEST_STRINGS].ndr_push(ndr, NDR_IN, &r), NDR_ERR_SUCCESS);
	// "srv" and its terminator make 4 characters: the size 4, the offset 0, the length 4 and 8
	// bytes of UTF-16. There is no id in front of them.
	EXPECT_EQ(to_hex(Bytes(ndr->data, ndr->data + ndr->offset)), "04000000"
	                                                             "00000000"
	                                                             "04000000"
	                                                             "7300720076000000");
	struct test_Strings back;
	memset(&back, 0, sizeof(back));
	Bytes in(ndr->data, ndr->data + ndr->offset);
	ASSERT_EQ(t->calls[NDR_TEST_STRINGS].ndr_pull(pull_over(m.ctx, in, NDR_FLAG_REF_ALLOC), NDR_IN, &back),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.in.name, "srv");
	// The request says nothing of handle; REF_ALLOC makes its target so that a server has
	// somewhere to put the reply value.
	EXPECT_NE(back.out.handle, nullptr);
}

// A record with a relative pointee as an out parameter: the pointee lies
// after the fixed part, and the parameter after it is read past it, so the
// reply reads back as it was written.
TEST(NdrGenCall, RelativeResume)
{
	Mem m;
	const char *name = "ab";
	struct test_relname rec = {name, 7};
	uint32_t after = 9;
	struct test_RelResume r;
	memset(&r, 0, sizeof(r));
	r.out.rec = &rec;
	r.out.after = &after;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_test_RelResume(ndr, NDR_OUT, &r), NDR_ERR_SUCCESS);
	Bytes out(ndr->data, ndr->data + ndr->offset);
	// The first four bytes are skipped. The offset 0x0c is 12, as that first word, the offset
	// itself and the 7 take four bytes each, so the text starts at byte 12. Its 6 bytes end at 18,
	// and two of padding bring the next parameter to 20.
	EXPECT_EQ(to_hex(out).substr(8), "0c000000"
	                                 "07000000"
	                                 "610062000000"
	                                 "0000"
	                                 "09000000"
	                                 "00000000");

	struct test_RelResume back;
	memset(&back, 0, sizeof(back));
	ASSERT_EQ(ndr_pull_test_RelResume(pull_over(m.ctx, out, NDR_FLAG_REF_ALLOC), NDR_OUT, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.out.rec, nullptr);
	ASSERT_NE(back.out.rec->name, nullptr);
	EXPECT_STREQ(back.out.rec->name, "ab");
	// A pull that went on from the end of the fixed part, at byte 12, would read the text here and
	// give 0x00620061 instead of 9.
	EXPECT_EQ(*back.out.after, 9u);
	EXPECT_EQ(back.out.result, WERR_OK);
}

// Counts behind unique pointers: a NULL count pushes 0, and a pulled
// buffer whose count pointer stayed NULL is refused, never dereferenced.
TEST(NdrGenCall, OptionalCounts)
{
	Mem m;
	uint8_t bytes[4] = {1, 2, 3, 4};
	uint32_t size = 16, length = 4;
	struct test_OptCount r;
	memset(&r, 0, sizeof(r));
	// The buffer is set while both counts stay NULL, so the push has to treat it as an array of no
	// elements.
	r.in.value = bytes;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_test_OptCount(ndr, NDR_IN, &r), NDR_ERR_SUCCESS);
	Bytes none(ndr->data, ndr->data + ndr->offset);
	// After the first four bytes, which are not compared, come the array's size, offset and
	// length, all 0, and then a zero id for each of the two NULL counts.
	EXPECT_EQ(to_hex(none).substr(8), "000000000000000000000000"
	                                  "0000000000000000");
	struct test_OptCount back;
	memset(&back, 0, sizeof(back));
	EXPECT_EQ(ndr_pull_test_OptCount(pull_over(m.ctx, none, NDR_FLAG_REF_ALLOC), NDR_IN, &back),
	          NDR_ERR_INVALID_POINTER);

	// Now only the size is known. The pull must still refuse, because the length check needs its
	// own pointer.
	r.in.size = &size;
	ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_test_OptCount(ndr, NDR_IN, &r), NDR_ERR_SUCCESS);
	Bytes no_length(ndr->data, ndr->data + ndr->offset);
	memset(&back, 0, sizeof(back));
	EXPECT_EQ(ndr_pull_test_OptCount(pull_over(m.ctx, no_length, NDR_FLAG_REF_ALLOC), NDR_IN, &back),
	          NDR_ERR_INVALID_POINTER);

	r.in.length = &length;
	ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_test_OptCount(ndr, NDR_IN, &r), NDR_ERR_SUCCESS);
	Bytes both(ndr->data, ndr->data + ndr->offset);
	// 32 hex digits are 16 bytes: the size 16, the offset 0, the length 4 and the four elements.
	// Only length elements are read from the caller's buffer, so 4 bytes of storage are enough for
	// a claimed size of 16.
	EXPECT_EQ(to_hex(both).substr(8, 32), "10000000"
	                                      "00000000"
	                                      "04000000"
	                                      "01020304");
	memset(&back, 0, sizeof(back));
	ASSERT_EQ(ndr_pull_test_OptCount(pull_over(m.ctx, both, NDR_FLAG_REF_ALLOC), NDR_IN, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(*back.in.size, 16u);
	EXPECT_EQ(back.in.value[3], 4);
}

} // namespace

namespace {

// A pipe parameter is no part of the call's own marshalling: the row lists
// it with its chunk routines, and each chunk ends with its trailer.
TEST(NdrGenCall, PipeChunksAndDescriptor)
{
	Mem m;
	uint8_t five[5] = {1, 2, 3, 4, 5};
	struct test_pipe_chunk c = {5, five};
	// In the 32-bit syntax a chunk is the count and its data, 4 + 5 = 9 bytes, with no trailer.
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_pipe_chunk, &c)), "050000000102030405");
	Bytes b64 = push(m.ctx, ndr_push_test_pipe_chunk, &c, NDR_FLAG_NDR64);
	// In NDR64 the count takes 8 bytes, the 5 bytes of data are padded to 8, and the trailer is
	// the negated count: -5 as a 64-bit little-endian number.
	EXPECT_EQ(to_hex(b64), "0500000000000000"
	                       "0102030405000000"
	                       "fbffffffffffffff");
	struct test_pipe_chunk back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_pipe_chunk, b64, &back, NDR_FLAG_NDR64), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.count, 5u);
	EXPECT_EQ(memcmp(back.array, five, 5), 0);
	// Byte 16 is the lowest byte of the trailer, after 8 bytes of count and 8 of padded data. 0xfa
	// makes it -6, which no longer matches the count of 5.
	b64[16] = 0xfa;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_pipe_chunk, b64, &back, NDR_FLAG_NDR64), NDR_ERR_ARRAY_SIZE);
	// The negation of 0 is 0, so an empty chunk is 16 zero bytes: count and trailer.
	struct test_pipe_chunk empty = {0, nullptr};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_pipe_chunk, &empty, NDR_FLAG_NDR64)),
	          "00000000000000000000000000000000");

	const struct ndr_interface_call *row = &ndr_table_ndrgentest.calls[NDR_TEST_PIPE];
	EXPECT_EQ(row->in_pipes.num_pipes, 0u);
	ASSERT_EQ(row->out_pipes.num_pipes, 1u);
	const struct ndr_interface_call_pipe *p = &row->out_pipes.pipes[0];
	EXPECT_STREQ(p->name, "out.chunks");
	EXPECT_STREQ(p->chunk_struct_name, "test_pipe_chunk");
	EXPECT_EQ(p->chunk_struct_size, sizeof(struct test_pipe_chunk));
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	// Pushes the chunk through the pointer in the descriptor, as code that knows only the table
	// would; the 9 bytes match the direct push above.
	ASSERT_EQ(p->ndr_push(ndr, NDR_SCALARS, &c), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset, 9u);

	// the call: the request's value, then only the result
	struct test_Pipe r = {};
	r.in.handle_value = 7;
	r.out.result = W_ERROR(5);
	ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(row->ndr_push(ndr, NDR_IN | NDR_OUT, &r), NDR_ERR_SUCCESS);
	// Both halves go into one buffer, so the value 7 and the result 5 follow each other with
	// nothing for the pipe between them.
	EXPECT_EQ(to_hex(Bytes(ndr->data, ndr->data + ndr->offset)), "0700000005000000");
	struct test_Pipe pr = {};
	struct ndr_pull *pl = pull_over(m.ctx, hex("07000000"), 0);
	ASSERT_EQ(row->ndr_pull(pl, NDR_IN, &pr), NDR_ERR_SUCCESS);
	// The request pull must leave the pipe member NULL: its data travels in chunks, outside the
	// call record.
	EXPECT_EQ(pr.out.chunks, nullptr);
	char *s = ndr_print_function_string(m.ctx, row->ndr_print, "p", NDR_OUT, &r);
	ASSERT_NE(s, nullptr);
	EXPECT_NE(std::string(s).find("chunks                   : NULL"), std::string::npos) << s;
}

} // namespace

namespace {

// A reply whose buffer is sized by a [ref] parameter of the request: a
// record holding the reply alone has no count, which is 0 on push and a
// refusal on pull, never a NULL dereference.
TEST(NdrGenCall, ReplySizedByTheRequestAlone)
{
	Mem m;
	const struct ndr_interface_call *row = &ndr_table_ndrgentest.calls[NDR_TEST_INSIZED];
	uint8_t b[3] = {1, 2, 3};
	uint32_t n = 3;
	struct test_InSized r = {};
	// The count lives in the request, yet the push of the reply reads it to size out.buf.
	r.in.count = &n;
	r.in.buf = b;
	r.out.buf = b;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(row->ndr_push(ndr, NDR_OUT, &r), NDR_ERR_SUCCESS);
	Bytes reply(ndr->data, ndr->data + ndr->offset);
	// The id of the buffer, then size 3, offset 0 and length 3, the three bytes with one byte of
	// padding, and the result.
	EXPECT_EQ(to_hex(reply), "00000200"
	                         "03000000"
	                         "00000000"
	                         "03000000"
	                         "010203"
	                         "00"
	                         "00000000");

	// in.count is NULL here, so the size in the reply has nothing to be checked against and the
	// pull fails with an error.
	struct test_InSized alone = {};
	struct ndr_pull *pl = pull_over(m.ctx, reply, NDR_FLAG_REF_ALLOC);
	EXPECT_EQ(row->ndr_pull(pl, NDR_OUT, &alone), NDR_ERR_INVALID_POINTER);
	// Makes sure the record has no count for the push and print below, whatever the refused pull
	// left in it.
	alone.in.count = nullptr;
	ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(row->ndr_push(ndr, NDR_OUT, &alone), NDR_ERR_SUCCESS);
	// Printing must cope with the missing count too; only a non-NULL text is asked for, not its
	// content.
	char *s = ndr_print_function_string(m.ctx, row->ndr_print, "r", NDR_OUT, &alone);
	EXPECT_NE(s, nullptr);

	struct test_InSized primed = {};
	// The same reply is accepted once the request's count is in place before the pull. A caller
	// has to keep its in parameters in the record it pulls the reply into.
	primed.in.count = &n;
	pl = pull_over(m.ctx, reply, NDR_FLAG_REF_ALLOC);
	ASSERT_EQ(row->ndr_pull(pl, NDR_OUT, &primed), NDR_ERR_SUCCESS);
	EXPECT_EQ(primed.out.buf[2], 3);
}

} // namespace
