// Utilities over the engine: the packer, transactional store, blobs, the
// shared open; and the record helpers with their error maps.
#include <limits.h>

#include <korvi/hpool.h>
#include <korvi/kvf_util.h>

#include "common/alloc_fail.h"
#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"

using namespace kvftest;

// Checks the byte layout the packer writes, what unpacking takes back from it, and the helpers
// that store, share and convert data on top of the engine. The packer, blob and error-map tests
// work on memory alone, while those on KvfUtil take a fresh database from the fixture and look at
// its transaction pointer and lock count as well as its records. Expected bytes and sizes are
// written out by hand, so a change to the packed form shows here even when packing and unpacking
// still agree with each other.
TEST(KvfPack, FormatLetters)
{
	uint8_t buf[64];
	EXPECT_EQ(kvf_pack(buf, sizeof(buf), "bwd", 1, 2, 3), 7u);
	const uint8_t want[] = {1, 2, 0, 3, 0, 0, 0};
	EXPECT_EQ(memcmp(buf, want, 7), 0);
	memset(buf, 0xaa, sizeof(buf));
	// With size 0 the call is a pure measurement: it returns 1 + 2 + 4 = 7, and the 0xaa fill
	// shows that nothing was written.
	EXPECT_EQ(kvf_pack(buf, 0, "bwd", 1, 2, 3), 7u);
	EXPECT_EQ(buf[0], 0xaa);
	// short buffers: items that do not fit are not written, the size is still reported
	memset(buf, 0xaa, sizeof(buf));
	// The b item takes offset 0 and w offsets 1 and 2; d would need offsets 3 to 6 of a 5-byte
	// buffer, so offset 3 keeps its fill.
	EXPECT_EQ(kvf_pack(buf, 5, "bwd", 1, 2, 3), 7u);
	EXPECT_EQ(buf[0], 1);
	EXPECT_EQ(buf[3], 0xaa);

	// Lengths for the text "abc": P and f count the terminating NUL (3 + 1), B puts a four-byte
	// length before its bytes (4 + 3), and a letter the packer does not know adds nothing.
	struct {
		const char *fmt;
		size_t len;
	} sizes[] = {{"p", 4}, {"P", 4}, {"f", 4}, {"B", 7}, {"x", 0}};
	for (auto &c : sizes) {
		size_t n;
		// The arguments are variadic, so each letter needs a call that passes just the types it
		// reads: B a length and then a pointer, p one pointer, x none.
		if (c.fmt[0] == 'B') {
			n = kvf_pack(buf, sizeof(buf), c.fmt, 3, "abc");
		} else if (c.fmt[0] == 'p') {
			n = kvf_pack(buf, sizeof(buf), c.fmt, (void *)buf);
		} else if (c.fmt[0] == 'x') {
			n = kvf_pack(buf, sizeof(buf), c.fmt);
		} else {
			n = kvf_pack(buf, sizeof(buf), c.fmt, "abc");
		}
		EXPECT_EQ(n, c.len) << c.fmt;
	}
	EXPECT_EQ(kvf_pack(buf, sizeof(buf), "B", 0, nullptr), 4u);
	EXPECT_EQ(le32(std::vector<uint8_t>(buf, buf + 4), 0), 0u);
}

TEST(KvfPack, UnpackRoundTripAndShortBuffers)
{
	uint8_t buf[512];
	size_t n = kvf_pack(buf, sizeof(buf), "bwdpPfB", 0x11, 0x2233, 0x44556677u, (void *)buf, "heap", "fixed", 3,
	                    "xyz");
	uint8_t b;
	uint16_t w;
	uint32_t dd, blen;
	void *p;
	char *P = nullptr;
	char f[256];
	uint8_t *B = nullptr;
	EXPECT_EQ(kvf_unpack(buf, (int)n, "bwdpPfB", &b, &w, &dd, &p, &P, f, &blen, &B), (int)n);
	EXPECT_EQ(b, 0x11);
	EXPECT_EQ(w, 0x2233);
	EXPECT_EQ(dd, 0x44556677u);
	// A packed pointer keeps only whether it was null. Any other comes back as 1, a flag that must
	// not be dereferenced.
	EXPECT_EQ(p, (void *)1);
	EXPECT_STREQ(P, "heap");
	EXPECT_STREQ(f, "fixed");
	ASSERT_EQ(blen, 3u);
	EXPECT_EQ(memcmp(B, "xyz", 3), 0);
	// Unpacking allocates for P and B, and the caller frees both; f was copied into the caller's
	// own array.
	free(P);
	free(B);
	// every item refused from a buffer one byte too short
	struct {
		// The full sizes belong to the source below: P and f need its four letters and the NUL, so
		// one byte less cuts off the terminator. For B the first four bytes are replaced by the
		// length 3, and a size of 6 leaves only two bytes for the data.
		const char *fmt;
		int full;
	} shorts[] = {{"b", 1}, {"w", 2}, {"d", 4}, {"p", 4}, {"P", 5}, {"f", 5}, {"B", 7}};
	uint8_t src[16] = {'a', 'b', 'c', 'd', 0, 0, 0, 0};
	for (auto &s : shorts) {
		uint8_t tmp[16];
		memcpy(tmp, src, sizeof(src));
		if (s.fmt[0] == 'B') {
			tmp[0] = 3;
			tmp[1] = tmp[2] = tmp[3] = 0;
		}
		int r;
		void *out[2] = {nullptr, nullptr};
		char fb[256];
		if (s.fmt[0] == 'B') {
			r = kvf_unpack(tmp, s.full - 1, s.fmt, &blen, &out[1]);
		} else if (s.fmt[0] == 'f') {
			r = kvf_unpack(tmp, s.full - 1, s.fmt, fb);
		} else {
			r = kvf_unpack(tmp, s.full - 1, s.fmt, &out[0]);
		}
		EXPECT_EQ(r, -1) << s.fmt;
	}
	// zero-length blob gives a null pointer; an f item over 255 characters fails
	uint8_t zero[4] = {0, 0, 0, 0};
	// Starts as a non-null marker, so that the null seen afterwards must have been set by the
	// call.
	B = (uint8_t *)1;
	EXPECT_EQ(kvf_unpack(zero, 4, "B", &blen, &B), 4);
	EXPECT_EQ(blen, 0u);
	EXPECT_EQ(B, nullptr);
	std::string longs(300, 'l');
	// The size includes the NUL, so the item is refused for its 300 characters and not for a
	// missing terminator.
	EXPECT_EQ(kvf_unpack((const uint8_t *)longs.c_str(), (int)longs.size() + 1, "f", f), -1);
	// a blob length that would wrap
	uint8_t huge[8] = {0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4};
	// Added in 32 bits, 4 + 0xffffffff gives 3, which would seem to fit in the 8 bytes.
	EXPECT_EQ(kvf_unpack(huge, 8, "B", &blen, &B), -1);
}

// A negative size, or no buffer, holds nothing: pack only counts, unpack
// takes nothing and fails every item that needs a byte.
TEST(KvfPack, NegativeSizesAndNoBufferHoldNothing)
{
	uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	uint32_t dd = 0;
	uint8_t b = 0;
	char *P = nullptr;
	char f[256];
	struct {
		const uint8_t *buf;
		int size;
	} cases[] = {{buf, -1}, {buf, INT_MIN}, {nullptr, 8}, {nullptr, -1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		EXPECT_EQ(kvf_unpack(c.buf, c.size, ""), 0);
		EXPECT_EQ(kvf_unpack(c.buf, c.size, "?"), 0); // an unknown letter takes nothing
		EXPECT_EQ(kvf_unpack(c.buf, c.size, "d", &dd), -1);
		EXPECT_EQ(kvf_unpack(c.buf, c.size, "b", &b), -1);
		EXPECT_EQ(kvf_unpack(c.buf, c.size, "P", &P), -1);
		EXPECT_EQ(kvf_unpack(c.buf, c.size, "f", f), -1);
	}
	EXPECT_EQ(kvf_pack(nullptr, 8, "bd", 1, 2u), 5u);
	EXPECT_EQ(kvf_pack(buf, -1, "bd", 1, 2u), 5u);
	EXPECT_EQ(buf[0], 1);
}

TEST(KvfPack, AppendUnderAllocationFailures)
{
	// The callback returns false when an append reports failure and true only when both went
	// through. The second append goes on after the first: 4 for d, 5 for "text" with its NUL, 6
	// for the length and two bytes of B.
	korvi::test::run_alloc_failures([](HPOOL_CTX *ctx) {
		uint8_t *buf = nullptr;
		size_t len = 0;
		if (!kvf_pack_append(ctx, &buf, &len, "dP", 7u, "text")) {
			EXPECT_EQ(buf, nullptr);
			return false;
		}
		if (!kvf_pack_append(ctx, &buf, &len, "B", 2, "zz")) {
			EXPECT_EQ(buf, nullptr); // the old buffer went with the failure
			return false;
		}
		return len == 4 + 5 + 6;
	});
}

TEST(KvfBlob, CompareAndPrint)
{
	KVF_DATA null = {nullptr, 0}, a = {(unsigned char *)"ab", 2}, ab = {(unsigned char *)"abc", 3};
	EXPECT_LT(kvf_data_cmp(null, a), 0);
	EXPECT_GT(kvf_data_cmp(a, null), 0);
	EXPECT_EQ(kvf_data_cmp(null, null), 0);
	EXPECT_LT(kvf_data_cmp(a, ab), 0);
	EXPECT_EQ(kvf_data_cmp(a, a), 0);
	void *ctx = hpool_init("blob");
	KVF_DATA q = {(unsigned char *)"a\"\t\xe9", 4};
	// The leading 4 counts the raw bytes, before escaping. The quote gets a backslash, the tab and
	// 0xe9 a backslash and two hex digits.
	EXPECT_STREQ(kvf_data_string(ctx, q), "4:\"a\\\"\\09\\e9\"");
	EXPECT_STREQ(kvf_data_string(ctx, null), "0:<NULL>");
	hpool_free(ctx);
}

class KvfUtil : public KvfTest {};

TEST_F(KvfUtil, TransStoreAndDeleteLeaveNoTransaction)
{
	kvf_context *db = open_db();
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(kvf_trans_store_bystring(db, "k", d("v"), KVF_STORE_REPLACE), 0);
	// The bystring form stores the key with its NUL, so the lookup has to use the two bytes 'k'
	// and 0.
	EXPECT_EQ(fetch(db, std::string("k", 2)), "v");
	EXPECT_EQ(kvf_trans_store(db, d(std::string("k", 2)), d("w"), KVF_STORE_INSERT), -1);
	// The insert failed because the key exists; the helper must still have ended the transaction
	// it started, or the handle would stay inside it.
	EXPECT_EQ(db->transaction, nullptr);
	EXPECT_EQ(kvf_trans_delete(db, d(std::string("k", 2))), 0);
	EXPECT_EQ(kvf_trans_delete(db, d(std::string("k", 2))), -1);
	EXPECT_EQ(db->transaction, nullptr);
	EXPECT_EQ(db->num_lockrecs, 0);
	kvf_close(db);
}

TEST_F(KvfUtil, WrapOpenSharesOneDatabasePerName)
{
	void *ctx = hpool_init("wrap");
	std::string p = path("w.kvf");
	struct kvf_wrap *w1 = kvf_wrap_open(ctx, p.c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
	ASSERT_NE(w1, nullptr);
	struct kvf_wrap *w2 = kvf_wrap_open(ctx, p.c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
	ASSERT_NE(w2, nullptr);
	EXPECT_EQ(w1->kvf, w2->kvf);
	ASSERT_EQ(store(w1->kvf, "x", "1"), 0);
	// Freeing one handle must not close the database while the other still uses it.
	hpool_free(w1);
	EXPECT_EQ(fetch(w2->kvf, "x"), "1");
	hpool_free(w2);
	// all handles gone: the database is closed, so it opens again directly
	kvf_context *db = kvf_open(p.c_str(), 0, 0, O_RDWR, 0600);
	ASSERT_NE(db, nullptr);
	kvf_close(db);
	errno = 0;
	EXPECT_EQ(kvf_wrap_open(ctx, nullptr, 0, 0, O_RDWR, 0600), nullptr);
	EXPECT_EQ(errno, EINVAL);
	// with no configuration installed, kvf_open_log uses the default hash size
	db = kvf_open_log(path("log.kvf").c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(kvf_hash_size(db), 131);
	kvf_close(db);
	hpool_free(ctx);
}

TEST_F(KvfUtil, RecordHelpers)
{
	EXPECT_EQ(string_term_kvf_data("").dsize, 1u);
	EXPECT_EQ(string_kvf_data("").dsize, 0u);
	EXPECT_EQ(string_kvf_data(nullptr).dsize, 0u);
	EXPECT_EQ(string_term_kvf_data(nullptr).dptr, nullptr);
	char x = 0, y = 0;
	// Two empty values are equal although their pointers differ.
	EXPECT_TRUE(kvf_data_equal(make_kvf_data(&x, 0), make_kvf_data(&y, 0)));
	EXPECT_FALSE(kvf_data_equal(make_kvf_data("ab", 2), make_kvf_data("ab", 1)));
	EXPECT_TRUE(kvf_data_is_empty(make_kvf_data(nullptr, 3)));

	kvf_context *db = open_db();
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(kvf_store_int32(db, "n", 0x01020304), 0);
	KVF_DATA raw = kvf_fetch_bystring(db, "n");
	ASSERT_EQ(raw.dsize, 4u);
	const uint8_t le[] = {4, 3, 2, 1};
	EXPECT_EQ(memcmp(raw.dptr, le, 4), 0);
	free(raw.dptr);
	ASSERT_EQ(kvf_store_bystring(db, "three", make_kvf_data("abc", 3), KVF_STORE_REPLACE), 0);
	// A record that is not four bytes long reads as -1, the same as a stored -1. The unsigned form
	// reports failure separately and leaves the output alone.
	EXPECT_EQ(kvf_fetch_int32(db, "three"), -1);
	uint32_t u = 99;
	EXPECT_FALSE(kvf_fetch_uint32(db, "three", &u));
	EXPECT_EQ(u, 99u);
	// For an absent record the incoming value is the starting point: 10 + 5 is stored and old
	// stays 10. For "seven" the stored 7 replaces that 10 in old, and 8 is stored.
	int32_t old = 10;
	EXPECT_EQ(kvf_change_int32_atomic(db, "ctr", &old, 5), 0);
	EXPECT_EQ(old, 10);
	EXPECT_EQ(kvf_fetch_int32(db, "ctr"), 15);
	ASSERT_EQ(kvf_store_int32(db, "seven", 7), 0);
	EXPECT_EQ(kvf_change_int32_atomic(db, "seven", &old, 1), 0);
	EXPECT_EQ(old, 7);
	EXPECT_EQ(kvf_fetch_int32(db, "seven"), 8);
	uint32_t uo = 0xffffffff;
	EXPECT_TRUE(kvf_store_uint32(db, "u", 0xffffffffu));
	EXPECT_TRUE(kvf_change_uint32_atomic(db, "u", &uo, 2));
	EXPECT_TRUE(kvf_fetch_uint32(db, "u", &u));
	EXPECT_EQ(u, 1u); // wraps
	EXPECT_EQ(db->num_lockrecs, 0);

	void *ctx = hpool_init("fetch");
	// The marker pointer shows that a failed fetch leaves the output untouched.
	KVF_DATA v = {(unsigned char *)1, 1};
	EXPECT_EQ(kvf_fetch_hpool(db, string_term_kvf_data("absent"), ctx, &v), ENOENT);
	EXPECT_EQ(v.dptr, (unsigned char *)1);
	ASSERT_EQ(kvf_store_bystring(db, "empty", make_kvf_data("", 0), KVF_STORE_REPLACE), 0);
	EXPECT_EQ(kvf_fetch_hpool(db, string_term_kvf_data("empty"), ctx, &v), 0);
	EXPECT_EQ(v.dsize, 0u);
	KVF_DATA c = kvf_data_hpool_copy(ctx, make_kvf_data("txt", 3));
	EXPECT_EQ(c.dsize, 3u);
	// The copy has a NUL after its data that dsize does not count, so it can be read as a C
	// string.
	EXPECT_STREQ((char *)c.dptr, "txt");
	hpool_free(ctx);

	// The traversal returns the number of records it visited: n, three, ctr, seven, u and empty.
	EXPECT_EQ(kvf_traverse(db, kvf_traverse_delete_fn, nullptr), 6);
	EXPECT_EQ(dump(db).size(), 0u);
	kvf_close(db);
}

TEST(KvfErrorMaps, Tables)
{
	// Codes are given as plain numbers, so renumbering the enumeration fails here too. Codes 3, 6
	// and 7 share one NT status but not one errno, and 42, outside the known codes, checks the
	// fallback of both maps.
	struct {
		int code;
		uint32_t nt;
		int unix_err;
	} rows[] = {{0, 0, 0},
	            {1, 0xC00000E4, EILSEQ},
	            {2, 0xC00000E9, EIO},
	            {3, 0xC0000054, EAGAIN},
	            {4, 0xC0000017, ENOMEM},
	            {5, 0xC0000035, EEXIST},
	            {6, 0xC0000054, ENOLCK},
	            {7, 0xC0000054, ENOLCK},
	            {8, 0xC0000225, ENOENT},
	            {9, 0xC000000D, EINVAL},
	            {10, 0xC0000022, EROFS},
	            {11, 0xC00000E5, EBUSY},
	            {42, 0xC00000E5, EINVAL}};
	for (auto &r : rows) {
		EXPECT_EQ(NT_STATUS_V(map_nt_error_from_kvf((KVF_ERROR)r.code)), r.nt) << r.code;
		EXPECT_EQ(map_unix_error_from_kvf((KVF_ERROR)r.code), r.unix_err) << r.code;
	}
}
