// Scalars and basic types: exact bytes both ways in little- and big-endian
// NDR and NDR64, narrowing checks, referent ids, blobs and addresses.
#include "ndr_engine_util.h"

#include <functional>

using namespace ndrtest;

namespace {

// One row of the round-trip table. Push and pull are wrapped in std::function and the value
// travels as uint64_t, so rows for types of different width and sign fit in one vector and one
// loop. The wire bytes begin at start, not at offset 0: for a little-endian uint16 with start 1,
// {0, 0x22, 0x11} is one padding byte up to offset 2 followed by the value.
struct scalar_case {
	const char *what;
	uint32_t flags;
	uint32_t start; // offset before the value
	std::function<enum ndr_err_code(struct ndr_push *)> push;
	std::function<enum ndr_err_code(struct ndr_pull *, uint64_t *)> pull;
	uint64_t value;
	Bytes wire; // including padding from start
};

// Builds a row for type T, which must be named by the caller because no argument reveals it, while
// P and Q are deduced. The lambdas capture by copy because they are called long after this
// function has returned, when references to its parameters would dangle.
template <typename T, typename P, typename Q>
scalar_case make(const char *what, uint32_t flags, uint32_t start, P push, Q pull, uint64_t v, Bytes wire)
{
	return scalar_case{what,
	                   flags,
	                   start,
	                   [=](struct ndr_push *n) { return push(n, NDR_SCALARS, (T)v); },
	                   [=](struct ndr_pull *n, uint64_t *out) {
		                   // Starting from zero keeps *out defined even when the pull fails. The
		                   // cast back to uint64_t sign-extends signed types, so an int16_t of -2
		                   // compares equal to the (uint64_t)-2 in its row.
		                   T t{};
		                   enum ndr_err_code e = pull(n, NDR_SCALARS, &t);
		                   *out = (uint64_t)t;
		                   return e;
	                   },
	                   v,
	                   wire};
}

const uint32_t BE = NDR_FLAG_BIGENDIAN;
const uint32_t N64 = NDR_FLAG_NDR64;

} // namespace

// Each row is written after start zero bytes, compared with its wire bytes, read back from the
// same offset, and finally read from a buffer that lacks the last byte. A new scalar needs only a
// new row.
TEST(NdrEngineScalar, ExactBytesBothWays)
{
	// The start values are mostly chosen so that alignment shows. With start 1 a hyper pads 7
	// bytes to reach offset 8, while udlong pads only 3 to reach offset 4 and writes its low half
	// first: 5, 6, 7, 8, then 1, 2, 3, 4 in big-endian. The NTTIME_1sec value has to be an exact
	// multiple of 10000000, because the wire keeps whole seconds and any remainder would be lost
	// on the way back.
	std::vector<scalar_case> cases = {
	        make<uint8_t>("uint8", 0, 1, ndr_push_uint8, ndr_pull_uint8, 0xAB, {0xAB}),
	        make<uint16_t>("uint16 le", 0, 1, ndr_push_uint16, ndr_pull_uint16, 0x1122, {0, 0x22, 0x11}),
	        make<uint16_t>("uint16 be", BE, 1, ndr_push_uint16, ndr_pull_uint16, 0x1122, {0, 0x11, 0x22}),
	        make<uint32_t>("uint32 le", 0, 1, ndr_push_uint32, ndr_pull_uint32, 0x11223344,
	                       {0, 0, 0, 0x44, 0x33, 0x22, 0x11}),
	        make<uint32_t>("uint32 be", BE, 1, ndr_push_uint32, ndr_pull_uint32, 0x11223344,
	                       {0, 0, 0, 0x11, 0x22, 0x33, 0x44}),
	        make<uint32_t>("uint32 little overrides big", BE | NDR_FLAG_LITTLE_ENDIAN, 0, ndr_push_uint32,
	                       ndr_pull_uint32, 0x11223344, {0x44, 0x33, 0x22, 0x11}),
	        make<uint32_t>("uint32 noalign", NDR_FLAG_NOALIGN, 1, ndr_push_uint32, ndr_pull_uint32, 1,
	                       {1, 0, 0, 0}),
	        make<uint16_t>("uint1632 ndr", 0, 1, ndr_push_uint1632, ndr_pull_uint1632, 0x0102, {0, 2, 1}),
	        make<uint16_t>("uint1632 ndr64", N64, 1, ndr_push_uint1632, ndr_pull_uint1632, 0x0102,
	                       {0, 0, 0, 2, 1, 0, 0}),
	        make<uint32_t>("uint3264 ndr", 0, 0, ndr_push_uint3264, ndr_pull_uint3264, 5, {5, 0, 0, 0}),
	        make<uint32_t>("uint3264 ndr64", N64, 4, ndr_push_uint3264, ndr_pull_uint3264, 5,
	                       {0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}),
	        make<uint32_t>("uint3264 ndr64 be", N64 | BE, 0, ndr_push_uint3264, ndr_pull_uint3264, 5,
	                       {0, 0, 0, 0, 0, 0, 0, 5}),
	        make<uint64_t>("hyper be", BE, 1, ndr_push_hyper, ndr_pull_hyper, 0x0102030405060708ull,
	                       {0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}),
	        make<uint64_t>("hyper le", 0, 0, ndr_push_hyper, ndr_pull_hyper, 0x0102030405060708ull,
	                       {8, 7, 6, 5, 4, 3, 2, 1}),
	        make<uint64_t>("udlong be", BE, 1, ndr_push_udlong, ndr_pull_udlong, 0x0102030405060708ull,
	                       {0, 0, 0, 5, 6, 7, 8, 1, 2, 3, 4}),
	        make<uint64_t>("udlongr le", 0, 0, ndr_push_udlongr, ndr_pull_udlongr, 0x0102030405060708ull,
	                       {4, 3, 2, 1, 8, 7, 6, 5}),
	        make<int64_t>("dlong", 0, 0, ndr_push_dlong, ndr_pull_dlong, (uint64_t)-2,
	                      {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
	        make<int16_t>("int16", 0, 0, ndr_push_int16, ndr_pull_int16, (uint64_t)-2, {0xfe, 0xff}),
	        make<NTTIME>("NTTIME", 0, 0, ndr_push_NTTIME, ndr_pull_NTTIME, 0x0102030405060708ull,
	                     {8, 7, 6, 5, 4, 3, 2, 1}),
	        make<NTTIME>("NTTIME_1sec", 0, 0, ndr_push_NTTIME_1sec, ndr_pull_NTTIME_1sec, 10000000,
	                     {1, 0, 0, 0, 0, 0, 0, 0}),
	        make<uid_t>("uid_t", 0, 4, ndr_push_uid_t, ndr_pull_uid_t, 1000,
	                    {0, 0, 0, 0, 0xe8, 3, 0, 0, 0, 0, 0, 0}),
	        make<time_t>("time_t", 0, 0, ndr_push_time_t, ndr_pull_time_t, 0x01020304, {4, 3, 2, 1}),
	        make<uint16_t>("enum_uint1632 ndr64", N64, 0, ndr_push_enum_uint1632, ndr_pull_enum_uint1632, 7,
	                       {7, 0, 0, 0}),
	};
	Mem m;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct ndr_push *push = push_with(m.ctx, c.flags);
		// The zeros move the write offset to start, so the padding that follows is measured from
		// there.
		ASSERT_EQ(ndr_push_zero(push, c.start), NDR_ERR_SUCCESS);
		ASSERT_EQ(c.push(push), NDR_ERR_SUCCESS);
		Bytes all = pushed(push);
		// Cutting at start rather than at the value keeps the padding in the comparison, so wrong
		// alignment fails here as well as wrong byte order.
		EXPECT_EQ(Bytes(all.begin() + c.start, all.end()), c.wire);

		struct ndr_pull *pull = pull_over(m.ctx, all, c.flags);
		// The whole buffer is handed over and only the offset is moved. Alignment counts from the
		// beginning of the buffer, so a slice that began at start would be padded differently from
		// what was written.
		pull->offset = c.start;
		uint64_t back = 0;
		ASSERT_EQ(c.pull(pull, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(back, c.value);
		// Ending exactly at the end of the buffer shows that padding and value were both consumed
		// in full.
		EXPECT_EQ(pull->offset, all.size());

		// one byte short fails with the bounds error
		Bytes shorter(all.begin(), all.end() - 1);
		// The value ends the buffer, so dropping one byte cuts into the value and never just into
		// padding. For uint8 with start 1 the buffer shrinks from 2 bytes to 1 and the read begins
		// right at its end.
		struct ndr_pull *short_pull = pull_over(m.ctx, shorter, c.flags);
		short_pull->offset = c.start;
		EXPECT_EQ(c.pull(short_pull, &back), NDR_ERR_BUFSIZE);
	}
}

// Covers values that are wider on the wire than in memory. The pull reports an error when the
// upper part is not zero, yet the low part has already been stored, so callers must look at the
// return code and not at the value.
TEST(NdrEngineScalar, Ndr64Narrowing)
{
	Mem m;
	LogCapture log;
	// This is 0x0000000100000000 in little-endian order: the low 32 bits are zero and only the
	// upper half is set.
	Bytes big = {0, 0, 0, 0, 1, 0, 0, 0};
	// A start value other than 0 proves that the failing pull really overwrote the variable.
	uint32_t v32 = 77;
	struct ndr_pull *p = pull_over(m.ctx, big, NDR_FLAG_NDR64);
	EXPECT_EQ(ndr_pull_uint3264(p, NDR_SCALARS, &v32), NDR_ERR_NDR64);
	EXPECT_EQ(v32, 0u);
	EXPECT_TRUE(log.has("non-zero upper 32 bits 0x0000000100000000"));

	// Read as 32 bits this is 0x00010005. The low 16 bits, 5, are stored and the 1 above them
	// causes the error.
	Bytes b16 = {5, 0, 1, 0};
	uint16_t v16 = 0;
	p = pull_over(m.ctx, b16, NDR_FLAG_NDR64);
	EXPECT_EQ(ndr_pull_uint1632(p, NDR_SCALARS, &v16), NDR_ERR_NDR64);
	EXPECT_EQ(v16, 5u);
	EXPECT_TRUE(log.has("non-zero upper 16 bits 0x00010005"));

	uid_t u = 9;
	// No NDR64 flag here: uid_t and gid_t take 8 bytes on the wire in either form, so the same
	// check applies to plain NDR.
	p = pull_over(m.ctx, big);
	EXPECT_EQ(ndr_pull_uid_t(p, NDR_SCALARS, &u), NDR_ERR_NDR64);
	EXPECT_EQ(u, 0u);
	EXPECT_TRUE(log.has("uid_t pull doesn't fit 0x0000000100000000"));
	gid_t g = 9;
	p = pull_over(m.ctx, big);
	EXPECT_EQ(ndr_pull_gid_t(p, NDR_SCALARS, &g), NDR_ERR_NDR64);
	EXPECT_TRUE(log.has("gid_t pull doesn't fit"));
}

TEST(NdrEngineScalar, DoublesAndRawPointersUseHostBytes)
{
	Mem m;
	// The big-endian flag is set on purpose, to show that it does not affect how a double is
	// written.
	struct ndr_push *push = push_with(m.ctx, NDR_FLAG_BIGENDIAN);
	ndr_push_zero(push, 1);
	ASSERT_EQ(ndr_push_double(push, NDR_SCALARS, 1.5), NDR_ERR_SUCCESS);
	double d = 1.5;
	// The expected bytes are taken from memory instead of being spelled out, so the test follows
	// the byte order of the machine it runs on.
	Bytes host((uint8_t *)&d, (uint8_t *)&d + 8);
	Bytes all = pushed(push);
	EXPECT_EQ(Bytes(all.begin() + 8, all.end()), host);

	int x = 0;
	struct ndr_push *pp = push_with(m.ctx);
	ndr_push_zero(pp, 1);
	ASSERT_EQ(ndr_push_pointer(pp, NDR_SCALARS, &x), NDR_ERR_SUCCESS);
	// From offset 1 the pointer is aligned to 4 whatever its own size is, so with 8-byte pointers
	// the end is at 12 and not at 16.
	EXPECT_EQ(pp->offset, 4u + sizeof(void *));
	struct ndr_pull *pl = pull_over(m.ctx, pushed(pp));
	// The read has to begin at the same offset as the write, or it would take the leading zeros
	// for part of the pointer.
	pl->offset = 1;
	void *back = nullptr;
	ASSERT_EQ(ndr_pull_pointer(pl, NDR_SCALARS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back, (void *)&x);
}

TEST(NdrEngineScalar, ReferentIds)
{
	Mem m;
	struct ndr_push *push = push_with(m.ctx);
	// Only the addresses matter, as identities for the pointers. The values are never read, so
	// they need no initialisation.
	int a, b, c;
	ndr_push_unique_ptr(push, &a);
	ndr_push_unique_ptr(push, nullptr);
	ndr_push_unique_ptr(push, &b);
	ndr_push_unique_ptr(push, &c);
	ndr_push_ref_ptr(push);
	// A non-null unique pointer gets 0x20000 plus 4 for each id handed out before it, giving
	// 0x20000, 0x20004 and 0x20008. The null in between writes 0 and uses up no id. A ref pointer
	// writes the fixed marker 0xAEF1AEF1.
	Bytes expect = {0, 0, 2, 0, 0, 0, 0, 0, 4, 0, 2, 0, 8, 0, 2, 0, 0xF1, 0xAE, 0xF1, 0xAE};
	EXPECT_EQ(pushed(push), expect);

	struct ndr_push *full = push_with(m.ctx);
	ndr_push_unique_ptr(full, &a);
	ndr_push_full_ptr(full, &b);
	ndr_push_full_ptr(full, &b);
	ndr_push_full_ptr(full, nullptr);
	// Full pointers draw on the same counter as unique ones, but write the count itself: after the
	// unique pointer has taken the first id, b gets 2. The second push of b finds the remembered
	// id and repeats it, and null is 0.
	Bytes fexpect = {0, 0, 2, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(pushed(full), fexpect);

	// ids keep counting up where an or of the count would wrap back to
	// 0x20000 and repeat the first ids
	struct ndr_push *many = push_with(m.ctx);
	// 0x7FFF times 4 is 0x1FFFC, so the next id is 0x3FFFC and the one after it 0x40000. Combining
	// with an or would turn 0x20000 | 0x20000 back into 0x20000.
	many->ptr_count = 0x7FFF;
	ndr_push_unique_ptr(many, &a);
	ndr_push_unique_ptr(many, &b);
	EXPECT_EQ(pushed(many), (Bytes{0xFC, 0xFF, 3, 0, 0, 0, 4, 0}));

	Bytes ids = {0, 0, 0, 0, 4, 0, 2, 0};
	struct ndr_pull *pull = pull_over(m.ctx, ids);
	uint32_t id = 5;
	ASSERT_EQ(ndr_pull_ref_ptr(pull, &id), NDR_ERR_SUCCESS);
	// The wire holds 0, but a ref pointer cannot be null, so the pull consumes the word and
	// reports 1.
	EXPECT_EQ(id, 1u);
	ASSERT_EQ(ndr_pull_generic_ptr(pull, &id), NDR_ERR_SUCCESS);
	EXPECT_EQ(id, 0x20004u);
	// Of the two reads just one raised the count.
	EXPECT_EQ(pull->ptr_count, 1u);
}

// The flags on the stream decide what a blob is on the wire: a length followed by the bytes, the
// bare bytes up to the end, or nothing but alignment padding.
TEST(NdrEngineScalar, DataBlobForms)
{
	Mem m;
	uint8_t bytes[] = {0xAA, 0xBB, 0xCC};
	DATA_BLOB blob = data_blob_const(bytes, 3);

	struct ndr_push *counted = push_with(m.ctx);
	ASSERT_EQ(ndr_push_DATA_BLOB(counted, NDR_SCALARS, blob), NDR_ERR_SUCCESS);
	EXPECT_EQ(pushed(counted), (Bytes{3, 0, 0, 0, 0xAA, 0xBB, 0xCC}));

	struct ndr_push *rem = push_with(m.ctx, NDR_FLAG_REMAINING);
	ASSERT_EQ(ndr_push_DATA_BLOB(rem, NDR_SCALARS, blob), NDR_ERR_SUCCESS);
	EXPECT_EQ(pushed(rem), (Bytes{0xAA, 0xBB, 0xCC}));

	struct ndr_push *pad = push_with(m.ctx, NDR_FLAG_ALIGN4);
	ndr_push_bytes(pad, bytes, 3);
	// This brings the offset to 5, so ALIGN4 needs 3 bytes to reach 8. The blob passed in has 3
	// bytes too, but its content is ignored, which the check for zeros below confirms.
	ndr_push_zero(pad, 2);
	ASSERT_EQ(ndr_push_DATA_BLOB(pad, NDR_SCALARS, blob), NDR_ERR_SUCCESS);
	EXPECT_EQ(pad->offset, 8u);
	EXPECT_EQ(pad->data[5] | pad->data[6] | pad->data[7], 0);

	Bytes seven = {1, 2, 3, 4, 5, 6, 7};
	struct ndr_pull *pal = pull_over(m.ctx, seven, NDR_FLAG_ALIGN8);
	// Reaching offset 8 would take 2 bytes, but only one is left, so the padding is cut to the
	// single byte 7 instead of failing.
	pal->offset = 6;
	DATA_BLOB out;
	ASSERT_EQ(ndr_pull_DATA_BLOB(pal, NDR_SCALARS, &out), NDR_ERR_SUCCESS);
	EXPECT_EQ(out.length, 1u);
	EXPECT_EQ(out.data[0], 7);

	struct ndr_pull *prem = pull_over(m.ctx, seven, NDR_FLAG_REMAINING);
	prem->offset = 2;
	ASSERT_EQ(ndr_pull_DATA_BLOB(prem, NDR_SCALARS, &out), NDR_ERR_SUCCESS);
	EXPECT_EQ(out.length, 5u);

	// a hostile length fails before anything is allocated
	Bytes hostile = {0xff, 0xff, 0xff, 0x7f, 1, 2};
	struct ndr_pull *ph = pull_over(m.ctx, hostile);
	// The first word claims 0x7fffffff bytes while only 2 follow it.
	EXPECT_EQ(ndr_pull_DATA_BLOB(ph, NDR_SCALARS, &out), NDR_ERR_BUFSIZE);

	DATA_BLOB empty_in = data_blob_null;
	Bytes zero = {0, 0, 0, 0};
	struct ndr_pull *pz = pull_over(m.ctx, zero);
	ASSERT_EQ(ndr_pull_DATA_BLOB(pz, NDR_SCALARS, &out), NDR_ERR_SUCCESS);
	EXPECT_EQ(out.length, 0u);
	// The first argument is the size so far and the result adds the blob length to it: 4 + 3 is 7,
	// and a null blob adds nothing.
	EXPECT_EQ(ndr_size_DATA_BLOB(4, &blob, 0), 7u);
	EXPECT_EQ(ndr_size_DATA_BLOB(4, nullptr, 0), 4u);
	(void)empty_in;
}

TEST(NdrEngineScalar, Addresses)
{
	Mem m;
	struct ndr_push *push = push_with(m.ctx);
	ASSERT_EQ(ndr_push_ipv4address(push, NDR_SCALARS, "10.1.2.3"), NDR_ERR_SUCCESS);
	// The address is handled as a 32-bit number and written in the little-endian order of the
	// stream, so the octets come out reversed.
	EXPECT_EQ(pushed(push), (Bytes{3, 2, 1, 10}));
	struct ndr_pull *pull = pull_over(m.ctx, pushed(push));
	const char *text = nullptr;
	ASSERT_EQ(ndr_pull_ipv4address(pull, NDR_SCALARS, &text), NDR_ERR_SUCCESS);
	EXPECT_STREQ(text, "10.1.2.3");

	LogCapture log;
	// A dotted form with three parts, which some parsers expand, is refused here just like an
	// empty string or an IPv6 address.
	for (const char *bad : {"10.1.2", "", "fe80::1"}) {
		struct ndr_push *p = push_with(m.ctx);
		EXPECT_EQ(ndr_push_ipv4address(p, NDR_SCALARS, bad), NDR_ERR_IPV4ADDRESS) << bad;
	}
	EXPECT_TRUE(log.has("Invalid IPv4 address: '10.1.2'"));
	struct ndr_push *p6 = push_with(m.ctx);
	// Writing does not accept the shortened form with "::". Reading, as shown below, produces all
	// eight groups with four digits each.
	EXPECT_EQ(ndr_push_ipv6address(p6, NDR_SCALARS, "fe80::1"), NDR_ERR_IPV6ADDRESS);
	EXPECT_TRUE(log.has("Invalid IPv6 address: 'fe80::1'"));

	Bytes zeros(16, 0);
	struct ndr_pull *p = pull_over(m.ctx, zeros);
	ASSERT_EQ(ndr_pull_ipv6address(p, NDR_SCALARS, &text), NDR_ERR_SUCCESS);
	EXPECT_STREQ(text, "0000:0000:0000:0000:0000:0000:0000:0000");
	// Unlike IPv4, the bytes keep their order: the last two, 0xab and 0x01, print as ab01.
	Bytes v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0x01};
	p = pull_over(m.ctx, v6);
	ASSERT_EQ(ndr_pull_ipv6address(p, NDR_SCALARS, &text), NDR_ERR_SUCCESS);
	EXPECT_STREQ(text, "fe80:0000:0000:0000:0000:0000:0000:ab01");
}

TEST(NdrEngineScalar, StatusAndTimeRecords)
{
	Mem m;
	struct ndr_push *push = push_with(m.ctx);
	ASSERT_EQ(ndr_push_NTSTATUS(push, NDR_SCALARS, NT_STATUS(0xC0000022)), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_WERROR(push, NDR_SCALARS, W_ERROR(5)), NDR_ERR_SUCCESS);
	struct timespec ts = {-1, 500};
	ASSERT_EQ(ndr_push_timespec(push, NDR_SCALARS, &ts), NDR_ERR_SUCCESS);
	// Two 4-byte codes put the timespec at offset 8, so its 8-byte seconds need no padding. The -1
	// becomes eight 0xff bytes, and the nanoseconds take only 4 bytes: 500 is 0x1F4.
	Bytes expect = {0x22, 0, 0, 0xC0, 5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf4, 1, 0, 0};
	EXPECT_EQ(pushed(push), expect);
	struct ndr_pull *pull = pull_over(m.ctx, expect);
	NTSTATUS st;
	WERROR we;
	struct timespec back;
	ASSERT_EQ(ndr_pull_NTSTATUS(pull, NDR_SCALARS, &st), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_WERROR(pull, NDR_SCALARS, &we), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_timespec(pull, NDR_SCALARS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(NT_STATUS_V(st), 0xC0000022u);
	EXPECT_EQ(W_ERROR_V(we), 5u);
	EXPECT_EQ(back.tv_sec, -1);
	EXPECT_EQ(back.tv_nsec, 500);

	struct ndr_push *sec = push_with(m.ctx);
	// The division drops the remainder, so 10000009 is written as 1 second and the last 9 units
	// are gone.
	ndr_push_NTTIME_1sec(sec, NDR_SCALARS, 10000009);
	EXPECT_EQ(sec->data[0], 1);
}
