// Generated records under allocation failure: every push, pull and print
// of a record that holds each construct (strings, conformant, varying and
// fixed arrays, unions, sub-contexts, relative and full pointers, nested
// conformance) and of the call halves, with the 1st, 2nd, ... allocation
// failing. A failing run must end in NDR_ERR_ALLOC (or NULL for prints)
// with nothing left behind; the run that succeeds must give the bytes or
// text of a run with no failure at all.
#include <cstring>
#include <string>

#include "common/ndr_alloc_fail.h"
#include "ndr/ndr_ndrgen_test.h"
#include "ndr_gen/ndr_gen_util.h"
#include "ndr/typed_fn.h"

using namespace ndrgen_test;
using korvi::test::ndr_alloc_failures;
using korvi::test::pull_scratch;
using korvi::test::push_flags;

namespace {

// One test_fuzz value with every member set, built under mem.
struct FuzzValue {
	// The members from here to rel_name are backing storage that r points into, so a FuzzValue has
	// to stay alive and in place while r is used; a copy would still point at the first one's
	// members. rel and rel_name are not put into r: RelativeRecord takes them from here.
	struct test_scalars s1 = {7, TEST_ONE}, s2 = {8, TEST_BIG}, rel = {9, TEST_ZERO}, sub = {10, TEST_ONE};
	struct test_entry entries[3];
	uint32_t values[2] = {0x11, 0x22};
	uint16_t varying[4] = {1, 2, 3, 4};
	uint16_t trailing[3] = {5, 6, 7};
	struct test_pointers ptrs;
	// n2 is declared before n1 because n1's initializer takes its address; the chain runs 1, 2,
	// NULL.
	struct test_full_node n2 = {2, nullptr}, n1 = {1, &n2};
	struct test_nested_conformant nested;
	const char *rel_name = "relative";
	struct test_fuzz r;

	// Zeroes each generated struct before filling it, so a member not named below is 0 or NULL.
	FuzzValue()
	{
		memset(&r, 0, sizeof(r));
		memset(entries, 0, sizeof(entries));
		// The second name holds a two-byte UTF-8 character, so conversion is exercised beyond
		// ASCII, and the NULL gives the third entry an absent string.
		const char *names[3] = {"first", "zweite \xc3\xbc", nullptr};
		for (int i = 0; i < 3; i++) {
			entries[i].id = (uint32_t)i + 1;
			entries[i].name = names[i];
			entries[i].guid = example_guid();
		}
		memset(&ptrs, 0, sizeof(ptrs));
		ptrs.count = 2;
		ptrs.name = "pointers";
		ptrs.inner = &s1;
		ptrs.values = values;
		ptrs.full1 = &s2;
		ptrs.full2 = &s2; // one target, two full pointers
		ptrs.guid = example_guid();
		r.count = 3;
		r.entries = entries;
		r.ptrs = &ptrs;
		// length stays below size, so the two counts of the array differ on the wire: three of
		// four elements here, and two of three in r.varying below, which reads the same storage.
		r.arrays.size = 4;
		r.arrays.length = 3;
		r.arrays.varying = varying;
		r.arrays.fixed[0] = 1;
		r.arrays.fixed[2] = 3;
		// A struct copy that takes the pointers as they are now, so ptrs must be complete by this
		// point. s2 is then reached by four full pointers: two through r.ptrs and two through
		// recs[0].
		r.arrays.recs[0] = ptrs;
		r.arrays.recs[1].name = "second";
		// Each discriminant is set along with the arm it selects: flags 2 with u.two, and level 5
		// with v.five.
		r.unions.flags = 2;
		r.unions.u.two = "arm two";
		r.unions.level = 5;
		r.unions.v.five = s1;
		// relative targets are read where their offsets point and the
		// buffers go on from before them, so a record that has more
		// buffers after them is pulled on its own (RelativeRecord)
		r.relative.tag = 0x55;
		r.sub.before = 1;
		r.sub.sub = sub;
		r.sub.after = 2;
		r.full = &n1;
		r.varying.size = 3;
		r.varying.length = 2;
		r.varying.varying = varying;
		memset(&nested, 0, sizeof(nested));
		nested.tag = 3;
		nested.inner.count = 3;
		nested.inner.trailing = trailing;
		r.nested = &nested;
	}
};

std::string blob_hex(const DATA_BLOB &b)
{
	return to_hex(Bytes(b.data, b.data + b.length));
}

// Turns a NULL print into an empty string, since a std::string cannot be built from NULL. Callers
// read the empty string as an allocation failure.
std::string print_fuzz(HPOOL_CTX *mem, const struct test_fuzz *r)
{
	char *s = ndr_print_struct_string(mem, korvi::ndr::print_fn<ndr_print_test_fuzz>, "r", r);
	return s ? s : "";
}

// Both halves of call record r under failure: the push, then the pull
// with new memory for every [ref] target (a server's request, a client's
// reply) into a record that starts as init; the pulled half pushes back
// to the same bytes.
template <typename T, typename Push, typename Pull>
void call_halves(const T &r, const T &init, Push push_fn, Pull pull_fn)
{
	Mem m;
	for (int half : {NDR_IN, NDR_OUT}) {
		SCOPED_TRACE(half);
		// Encodes one half in a push context under mem and copies the bytes out. The copy is
		// needed because the encoded data goes away with the context, which is freed before
		// returning on success and failure alike, so that only the blob remains in mem.
		auto push = [&](HPOOL_CTX *mem, const T *rec, DATA_BLOB *out) {
			struct ndr_push *ndr = ndr_push_init_ctx(mem);
			if (ndr == nullptr) {
				return NDR_ERR_ALLOC;
			}
			enum ndr_err_code err = push_fn(ndr, half, rec);
			if (err == NDR_ERR_SUCCESS) {
				*out = data_blob_hpool(mem, ndr->data, ndr->offset);
				// The copy is itself an allocation that can fail after a good push; a NULL data
				// pointer is turned into the error code the failure runs expect.
				if (out->data == nullptr) {
					err = NDR_ERR_ALLOC;
				}
			}
			hpool_free(ndr);
			return err;
		};
		DATA_BLOB wire = data_blob_null;
		// A failed ASSERT here returns from call_halves only; the test that called it goes on with
		// its next record.
		ASSERT_EQ(push(m.ctx, &r, &wire), NDR_ERR_SUCCESS);
		const std::string want = blob_hex(wire);
		// An error may come back from any failing run, but a run that claims success must have
		// produced exactly the baseline bytes.
		ndr_alloc_failures([&](HPOOL_CTX *mem) {
			DATA_BLOB out = data_blob_null;
			enum ndr_err_code err = push(mem, &r, &out);
			if (err == NDR_ERR_SUCCESS) {
				EXPECT_EQ(blob_hex(out), want);
			}
			return err;
		});
		// Declared outside both lambdas because the first pulls into it and the second checks what
		// was pulled, while the memory its pointers lead to belongs to mem.
		T back;
		ndr_alloc_failures(
		        [&](HPOOL_CTX *mem) {
			        return pull_scratch(
			                mem, wire, &back,
			                [&](struct ndr_pull *ndr, int, T *p) { return pull_fn(ndr, half, p); },
			                NDR_FLAG_REF_ALLOC, init);
		        },
		        [&](HPOOL_CTX *mem) {
			        // A shallow copy is enough: only the in or out part is replaced, and the
			        // pointers still lead to the pulled targets.
			        T copy = back;
			        if (half == NDR_IN) {
				        // the reply fields the request does not carry
				        copy.out = r.out;
			        } else {
				        // A reply does not carry the in fields, yet pushing it can depend on them,
				        // as with test_Echo, whose out.buf is sized by in.n.
				        copy.in = r.in;
			        }
			        DATA_BLOB again = data_blob_null;
			        ASSERT_EQ(push(mem, &copy, &again), NDR_ERR_SUCCESS);
			        EXPECT_EQ(blob_hex(again), want);
		        });
	}
}

// The parameter is the flags word handed to push and pull alike, so the bytes are always read in
// the syntax they were written in.
class NdrGenAllocFailRecord : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NdrGenAllocFailRecord, RecordPushPullPrint)
{
	const uint32_t flags = GetParam();
	Mem m;
	FuzzValue v;
	DATA_BLOB wire = data_blob_null;
	ASSERT_EQ(push_flags(m.ctx, &v.r, ndr_push_test_fuzz, flags, &wire), NDR_ERR_SUCCESS);
	const std::string want = blob_hex(wire);
	const std::string text = print_fuzz(m.ctx, &v.r);
	// An empty baseline would make the print check below meaningless, because there an empty
	// string stands for a failed allocation.
	ASSERT_NE(text, "");

	size_t runs = ndr_alloc_failures([&](HPOOL_CTX *mem) {
		DATA_BLOB out = data_blob_null;
		enum ndr_err_code err = push_flags(mem, &v.r, ndr_push_test_fuzz, flags, &out);
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(blob_hex(out), want);
		}
		return err;
	});
	EXPECT_GT(runs, 0u);

	struct test_fuzz back;
	runs = ndr_alloc_failures(
	        [&](HPOOL_CTX *mem) { return pull_scratch(mem, wire, &back, ndr_pull_test_fuzz, flags); },
	        [&](HPOOL_CTX *mem) {
		        // complete: the same bytes and the same text again
		        DATA_BLOB again = data_blob_null;
		        // Pushing the pulled record again compares the whole tree of pointers without
		        // naming each member; the print after it compares the same tree as text.
		        ASSERT_EQ(push_flags(mem, &back, ndr_push_test_fuzz, flags, &again), NDR_ERR_SUCCESS);
		        EXPECT_EQ(blob_hex(again), want);
		        EXPECT_EQ(print_fuzz(mem, &back), text);
	        });
	EXPECT_GT(runs, 10u);

	runs = ndr_alloc_failures([&](HPOOL_CTX *mem) {
		std::string s = print_fuzz(mem, &v.r);
		// print_fuzz has no error code to pass on, so its empty string is mapped to the code that
		// the failure runs look for.
		if (s.empty()) {
			return NDR_ERR_ALLOC;
		}
		EXPECT_EQ(s, text);
		return NDR_ERR_SUCCESS;
	});
	EXPECT_GT(runs, 0u);
}

// Runs the record test twice, once with no flags and once with the NDR64 syntax.
INSTANTIATE_TEST_SUITE_P(Syntaxes, NdrGenAllocFailRecord, ::testing::Values(0u, (uint32_t)NDR_FLAG_NDR64));

TEST(NdrGenAllocFail, CallHalves)
{
	Mem m;
	uint32_t in_out = 9;
	struct test_scalars out_only = {1, TEST_ONE}, maybe = {4, TEST_BIG};
	uint8_t buf[3] = {'x', 'y', 'z'};
	struct test_Echo r;
	memset(&r, 0, sizeof(r));
	r.in.in_only = 5;
	// One variable serves as the target of both the in and the out pointer, so the value 9 is
	// carried by both halves.
	r.in.in_out = &in_out;
	// With maybe set, the request holds an optional pointee, which the pull has to allocate as
	// well.
	r.in.maybe = &maybe;
	r.in.n = 3;
	r.out.in_out = &in_out;
	r.out.out_only = &out_only;
	r.out.buf = buf;
	r.out.result = WERR_ACCESS_DENIED;

	struct test_Echo init;
	memset(&init, 0, sizeof(init));
	init.in.n = r.in.n; // the reply's array is sized by the request
	call_halves(r, init, ndr_push_test_Echo, ndr_pull_test_Echo);
	std::string text;
	{
		// The printer receives the record as const void, so the lambda casts it back to the call's
		// own type.
		char *s = ndr_print_function_string(
		        m.ctx,
		        [](struct ndr_print *p, const char *n, int f, const void *v) {
			        ndr_print_test_Echo(p, n, f, (const struct test_Echo *)v);
		        },
		        "echo", NDR_IN | NDR_OUT, &r);
		ASSERT_NE(s, nullptr);
		text = s;
	}
	ndr_alloc_failures([&](HPOOL_CTX *mem) {
		char *s = ndr_print_function_string(
		        mem,
		        [](struct ndr_print *p, const char *n, int f, const void *v) {
			        ndr_print_test_Echo(p, n, f, (const struct test_Echo *)v);
		        },
		        "echo", NDR_IN | NDR_OUT, &r);
		if (s == nullptr) {
			return NDR_ERR_ALLOC;
		}
		EXPECT_EQ(std::string(s), text);
		return NDR_ERR_SUCCESS;
	});
}

TEST(NdrGenAllocFail, CallPointerChainsAndStrings)
{
	struct test_scalars in_target = {5, TEST_ONE}, ru_target = {7, TEST_ZERO};
	struct test_scalars *in_ptr = &in_target, *ru_ptr = &ru_target;
	// The counts below must agree with the storage: num is 2 for list_elems and len is 3 for
	// bytes, as the push reads that many elements.
	struct test_scalars list_elems[2] = {{1, TEST_ONE}, {2, TEST_ZERO}};
	struct test_scalars *list_ptr = list_elems;
	uint32_t num = 2, len = 3;
	uint8_t bytes[3] = {'a', 'b', 'c'};
	// out.data is a pointer to a pointer, so the byte buffer is wrapped in an array of one element
	// that supplies the middle level.
	uint8_t *data_elem[1] = {bytes};
	struct test_Chains c;
	memset(&c, 0, sizeof(c));
	c.in.uu = &in_ptr;
	c.out.ru = &ru_ptr;
	c.out.list = &list_ptr;
	c.out.num = &num;
	c.out.len = &len;
	c.out.data = data_elem;
	c.out.result = WERR_OK;
	struct test_Chains c_init;
	// Unlike test_Echo, nothing has to be primed for the reply: num and len are out parameters and
	// arrive with the arrays they size.
	memset(&c_init, 0, sizeof(c_init));
	call_halves(c, c_init, ndr_push_test_Chains, ndr_pull_test_Chains);

	struct policy_handle handle;
	memset(&handle, 0, sizeof(handle));
	handle.handle_type = 3;
	handle.uuid = example_guid();
	struct test_Strings s;
	memset(&s, 0, sizeof(s));
	s.in.name = "server \xc3\xa9";
	s.out.handle = &handle;
	s.out.result = NT_STATUS_OK;
	struct test_Strings s_init;
	memset(&s_init, 0, sizeof(s_init));
	call_halves(s, s_init, ndr_push_test_Strings, ndr_pull_test_Strings);

	const char *names[2] = {"n\xc3\xa9", nullptr};
	const char **names_ptr = names;
	uint32_t names_num = 2;
	struct test_Names n;
	memset(&n, 0, sizeof(n));
	// The request and the reply share one count, which matches the two entries of names, the NULL
	// one included.
	n.in.num = &names_num;
	n.out.num = &names_num;
	n.out.names = &names_ptr;
	struct test_Names n_init;
	memset(&n_init, 0, sizeof(n_init));
	call_halves(n, n_init, ndr_push_test_Names, ndr_pull_test_Names);
}

TEST(NdrGenAllocFail, RelativeRecord)
{
	Mem m;
	FuzzValue v;
	struct test_relative rel;
	memset(&rel, 0, sizeof(rel));
	rel.tag = 0x55;
	rel.rel = &v.rel;
	rel.rel_name = v.rel_name;
	// A failed ASSERT directly in this loop ends the test, so the second syntax is then not tried.
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_NDR64}) {
		DATA_BLOB wire = data_blob_null;
		ASSERT_EQ(push_flags(m.ctx, &rel, ndr_push_test_relative, flags, &wire), NDR_ERR_SUCCESS);
		const std::string want = blob_hex(wire);
		ndr_alloc_failures([&](HPOOL_CTX *mem) {
			DATA_BLOB out = data_blob_null;
			enum ndr_err_code err = push_flags(mem, &rel, ndr_push_test_relative, flags, &out);
			if (err == NDR_ERR_SUCCESS) {
				EXPECT_EQ(blob_hex(out), want);
			}
			return err;
		});
		struct test_relative back;
		ndr_alloc_failures(
		        [&](HPOOL_CTX *mem) { return pull_scratch(mem, wire, &back, ndr_pull_test_relative, flags); },
		        [&](HPOOL_CTX *mem) {
			        DATA_BLOB again = data_blob_null;
			        ASSERT_EQ(push_flags(mem, &back, ndr_push_test_relative, flags, &again),
			                  NDR_ERR_SUCCESS);
			        EXPECT_EQ(blob_hex(again), want);
			        // Equal bytes do not show the text in readable form, so the pulled name is
			        // also compared as a string.
			        ASSERT_NE(back.rel_name, nullptr);
			        EXPECT_STREQ(back.rel_name, "relative");
		        });
	}
}

TEST(NdrGenAllocFail, LongFullPointerChain)
{
	// more targets than the full-pointer tables start with, so they grow
	// (and may fail to) in the middle of a push and a pull
	constexpr uint32_t kNodes = 40;
	struct test_full_node nodes[kNodes];
	for (uint32_t i = 0; i < kNodes; i++) {
		nodes[i].v = i * 3;
		// Links each node to the next and ends at node 39 with NULL; the values run 0, 3, 6 up to
		// 117, so a node's value also tells its place in the chain.
		nodes[i].next = i + 1 < kNodes ? &nodes[i + 1] : nullptr;
	}
	// The first pointer is NULL and the chain hangs from the second, which the check below reads
	// as back.n.
	struct test_full_mixed r = {nullptr, &nodes[0]};
	Mem m;
	DATA_BLOB wire = data_blob_null;
	ASSERT_EQ(push_flags(m.ctx, &r, ndr_push_test_full_mixed, 0, &wire), NDR_ERR_SUCCESS);
	const std::string want = blob_hex(wire);
	ndr_alloc_failures([&](HPOOL_CTX *mem) {
		DATA_BLOB out = data_blob_null;
		enum ndr_err_code err = push_flags(mem, &r, ndr_push_test_full_mixed, 0, &out);
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(blob_hex(out), want);
		}
		return err;
	});
	struct test_full_mixed back;
	size_t runs = ndr_alloc_failures(
	        [&](HPOOL_CTX *mem) { return pull_scratch(mem, wire, &back, ndr_pull_test_full_mixed); },
	        [&](HPOOL_CTX *) {
		        uint32_t n = 0;
		        // n counts nodes and predicts values together: the node at step n must hold n * 3.
		        // The total is checked afterwards, since a chain cut short would pass every value
		        // check.
		        for (const struct test_full_node *p = back.n; p != nullptr; p = p->next, n++) {
			        EXPECT_EQ(p->v, n * 3);
		        }
		        EXPECT_EQ(n, kNodes);
	        });
	// Each of the 40 nodes is a target of its own to be allocated on the pull, so the count must
	// exceed the number of nodes.
	EXPECT_GT(runs, kNodes);
}

TEST(NdrGenAllocFail, AttributesAndSizes)
{
	Mem m;
	struct test_scalars secret = {3, TEST_ONE};
	struct test_attrs a;
	memset(&a, 0, sizeof(a));
	a.name = "attribute name";
	// The length in bytes of the UTF-16 text without a terminator: "attribute name" has 14
	// characters, and 14 * 2 is 28.
	a.name_len = 28;
	a.limited = 4;
	a.key[0] = 0xAA;
	a.secret_ptr = &secret;
	a.big = 0x01020304;
	a.fixed_name = "fixed";
	DATA_BLOB wire = data_blob_null;
	ASSERT_EQ(push_flags(m.ctx, &a, ndr_push_test_attrs, 0, &wire), NDR_ERR_SUCCESS);
	struct test_attrs back;
	// Only the pull runs under failure here, and the result is checked member by member instead of
	// being pushed again.
	ndr_alloc_failures([&](HPOOL_CTX *mem) { return pull_scratch(mem, wire, &back, ndr_pull_test_attrs); },
	                   [&](HPOOL_CTX *) {
		                   EXPECT_STREQ(back.name, a.name);
		                   EXPECT_STREQ(back.fixed_name, a.fixed_name);
		                   ASSERT_NE(back.secret_ptr, nullptr);
		                   EXPECT_EQ(back.secret_ptr->a, 3u);
	                   });

	// a size that cannot be measured for want of memory is 0, never a
	// short count
	FuzzValue v;
	size_t want = ndr_size_test_pointers(&v.ptrs, 0);
	// 0 is also the answer for a failed measurement, so the true size must be non-zero for the
	// loop to tell them apart.
	ASSERT_GT(want, 0u);
	// n is the allocation that fails, counting from 1. The loop ends at the first n beyond what
	// one measurement allocates, where the guard does not fire and the size must be exact; 200
	// only bounds it.
	for (long n = 1; n < 200; n++) {
		korvi::test::AllocFailGuard guard(n);
		size_t got = ndr_size_test_pointers(&v.ptrs, 0);
		// Read before the checks, so that it speaks of the measurement alone.
		bool fired = guard.fired();
		if (!fired) {
			EXPECT_EQ(got, want);
			break;
		}
		// A failure that was hit may still leave the full size, so both values pass; anything
		// between them would be a short count.
		EXPECT_TRUE(got == 0 || got == want) << n;
	}
}

} // namespace
