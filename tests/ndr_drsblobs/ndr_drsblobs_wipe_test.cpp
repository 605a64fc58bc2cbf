// Trust password records carry secrets: no block their pushes and failed
// pulls free still holds a password or hash (seen by the allocator's free
// hook in the sanitizer tree), and marking a push as carrying secrets does
// not change a byte it writes.
#include "ndr_drsblobs/drsblobs_util.h"

#include "common/free_watch.h"
#include "ndr/ndr_gen.h"
#include "ndr/typed_fn.h"

#include <korvi/gen/ndr_drsblobs.h>

#include <string>

using namespace drsblobs_test;

namespace {

// Long enough to grow every buffer past its first block; no 48-byte slice
// of it repeats, so each slice watched stands for this password only.
std::string long_password()
{
	std::string s;
	for (int i = 0; s.size() < 3000; i++)
		s += "pw" + std::to_string(i * 7919) + ";";
	return s;
}

const std::string pw = long_password(), hash(16, '\x5c');

struct AuthenticationInformation entry(HPOOL_CTX *mem, enum lsa_TrustAuthType type)
{
	struct AuthenticationInformation e = {};
	e.AuthType = type;
	if (type == TRUST_AUTH_TYPE_CLEAR) {
		e.AuthInfo.clear.size = (uint32_t)pw.size();
		e.AuthInfo.clear.password = (uint8_t *)hpool_memdup(mem, pw.data(), pw.size());
	} else if (type == TRUST_AUTH_TYPE_NT4OWF) {
		memcpy(e.AuthInfo.nt4owf.password.hash, hash.data(), 16);
	}
	return e;
}

// A pull over b's own bytes: a copy of them would be freed holding the
// secrets the test looks for.
template <typename T>
enum ndr_err_code pull_in_place(HPOOL_CTX *mem, enum ndr_err_code (*fn)(struct ndr_pull *, int, T *), const Bytes &b,
                                T *r)
{
	memset(r, 0, sizeof(*r));
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	return ndr != nullptr ? fn(ndr, NDR_SCALARS | NDR_BUFFERS, r) : NDR_ERR_ALLOC;
}

// A trust blob with the long clear text and five hashes (a pull grows its
// list past the first four), and a trust password blob with it both ways.
struct TrustRecords {
	TrustRecords()
	{
		cur[0] = entry(m.ctx, TRUST_AUTH_TYPE_CLEAR);
		cur[1] = entry(m.ctx, TRUST_AUTH_TYPE_VERSION);
		for (auto &p : prev)
			p = entry(m.ctx, TRUST_AUTH_TYPE_NT4OWF);
		blob.count = 2;
		blob.current = {2, cur};
		blob.previous = {5, prev};
		passwords.outgoing = blob;
		passwords.incoming = blob;
	}
	Mem m;
	struct AuthenticationInformation cur[2], prev[5];
	struct trustAuthInOutBlob blob = {};
	struct trustDomainPasswords passwords = {};
};

class TrustWipe : public ::testing::Test, public TrustRecords {
protected:
	void SetUp() override
	{
		if (!free_watch::available())
			GTEST_SKIP() << "needs the sanitizer tree's allocator hooks";
		ASSERT_TRUE(free_watch::install());
		free_watch::watch_for({pw.substr(0, 48), pw.substr(1500, 48), pw.substr(pw.size() - 48), hash});
	}
	void TearDown() override { free_watch::stop(); }

	// Frees work, holding what a push or pull left there, under the hook;
	// the pushed blob is the caller's to wipe, as any holder of one does.
	int hits_freeing(HPOOL_CTX *work, DATA_BLOB *pushed = nullptr)
	{
		if (pushed != nullptr)
			explicit_bzero(pushed->data, pushed->length);
		free_watch::start();
		hpool_free(work);
		return free_watch::stop();
	}
};

TEST_F(TrustWipe, PushesLeaveNoSecretInFreedBlocks)
{
	struct Row {
		const char *what;
		ndr_push_flags_fn_t fn;
		const void *r;
		size_t copies; // of the clear text
	} rows[] = {
	        {"trustAuthInOutBlob", korvi::ndr::push_fn<ndr_push_trustAuthInOutBlob>, &blob, 1},
	        {"trustDomainPasswords", korvi::ndr::push_fn<ndr_push_trustDomainPasswords>, &passwords, 2},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		HPOOL_CTX *work = hpool_new(m.ctx);
		DATA_BLOB out;
		free_watch::start();
		ASSERT_EQ(ndr_push_struct_blob(&out, work, row.r, row.fn), NDR_ERR_SUCCESS);
		EXPECT_EQ(free_watch::stop(), 0) << "blocks freed while pushing";
		ASSERT_GT(out.length, row.copies * pw.size());
		EXPECT_EQ(hits_freeing(work, &out), 0);
	}
	// a push that fails half-way frees its context with the secrets written
	// so far; the record's size, measured by a scratch push, too
	free_watch::start();
	EXPECT_GT(ndr_size_trustAuthInOutBlob(&blob, 0), pw.size());
	EXPECT_EQ(free_watch::stop(), 0);
	HPOOL_CTX *work = hpool_new(m.ctx);
	prev[4].AuthType = (enum lsa_TrustAuthType)4;
	DATA_BLOB out;
	free_watch::start();
	EXPECT_EQ(ndr_push_struct_blob(&out, work, &blob, korvi::ndr::push_fn<ndr_push_trustAuthInOutBlob>),
	          NDR_ERR_BAD_SWITCH);
	EXPECT_EQ(free_watch::stop(), 0);
	EXPECT_EQ(hits_freeing(work), 0);
}

TEST_F(TrustWipe, FailedPullsTakeBackWhatTheyRead)
{
	DATA_BLOB b;
	ASSERT_EQ(ndr_push_struct_blob(&b, m.ctx, &blob, korvi::ndr::push_fn<ndr_push_trustAuthInOutBlob>),
	          NDR_ERR_SUCCESS);
	DATA_BLOB p;
	ASSERT_EQ(ndr_push_struct_blob(&p, m.ctx, &passwords, korvi::ndr::push_fn<ndr_push_trustDomainPasswords>),
	          NDR_ERR_SUCCESS);
	Bytes whole(b.data, b.data + b.length);
	// the last previous entry cut short: the current list and four hashes
	// were read
	Bytes cut(whole.begin(), whole.end() - 8);
	// an incoming size that takes in the sizes at the end: both blobs were
	// read before the sizes after them are found missing
	Bytes both(p.data, p.data + p.length);
	both[both.size() - 4] += 8;
	{
		HPOOL_CTX *work = hpool_new(m.ctx);
		struct trustAuthInOutBlob back;
		ASSERT_EQ(pull_in_place(work, ndr_pull_trustAuthInOutBlob, whole, &back), NDR_ERR_SUCCESS);
		ASSERT_EQ(back.previous.count, 5u);
		EXPECT_EQ(std::string((const char *)back.current.array[0].AuthInfo.clear.password, pw.size()), pw);
		hpool_free(work);
	}
	struct Row {
		const char *what;
		const Bytes &b;
		bool domain;
		enum ndr_err_code err;
	} rows[] = {
	        {"trust blob cut short", cut, false, NDR_ERR_BUFSIZE},
	        {"no sizes after the blobs", both, true, NDR_ERR_BUFSIZE},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		HPOOL_CTX *work = hpool_new(m.ctx);
		struct trustAuthInOutBlob back;
		struct trustDomainPasswords pback;
		free_watch::start();
		enum ndr_err_code err = row.domain ? pull_in_place(work, ndr_pull_trustDomainPasswords, row.b, &pback)
		                                   : pull_in_place(work, ndr_pull_trustAuthInOutBlob, row.b, &back);
		EXPECT_EQ(err, row.err);
		EXPECT_EQ(free_watch::stop(), 0) << "blocks freed while pulling";
		EXPECT_EQ(hits_freeing(work), 0);
		if (row.domain) {
			EXPECT_EQ(pback.incoming.current.array, nullptr);
			EXPECT_EQ(pback.outgoing.previous.count, 0u);
		} else {
			EXPECT_EQ(back.current.array, nullptr);
			EXPECT_EQ(back.previous.count, 0u);
		}
	}
	explicit_bzero(b.data, b.length);
	explicit_bzero(p.data, p.length);
	explicit_bzero(whole.data(), whole.size());
	explicit_bzero(cut.data(), cut.size());
	explicit_bzero(both.data(), both.size());
}

// Growing by copy, in the push buffers and the pulled list, fails cleanly.
TEST(NdrDrsblobsSecretPush, AllocationFailures)
{
	TrustRecords r;
	alloc_round_trip(r.m.ctx, &r.passwords, ndr_push_trustDomainPasswords, ndr_pull_trustDomainPasswords,
	                 ndr_print_trustDomainPasswords, false);
}

// The mark rides on a bit of the flags that strings must not read as one of
// theirs, and growing by copy must keep every byte.
TEST(NdrDrsblobsSecretPush, WritesTheSameBytes)
{
	Mem m;
	std::string big(5000, 'x');
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (char)('a' + i % 26);
	const uint32_t string_flags[] = {NDR_FLAG_STR_NULLTERM, NDR_FLAG_STR_LEN4 | NDR_FLAG_STR_SIZE4,
	                                 NDR_FLAG_STR_SIZE4 | NDR_FLAG_STR_LEN4 | NDR_FLAG_STR_NOTERM,
	                                 NDR_FLAG_STR_LEN4};
	for (uint32_t f : string_flags) {
		SCOPED_TRACE(f);
		Bytes out[2];
		for (int marked = 0; marked < 2; marked++) {
			struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
			ASSERT_NE(ndr, nullptr);
			if (marked)
				korvi::ndr::push_carry_secrets(ndr);
			ndr->flags |= f;
			ASSERT_EQ(ndr_push_string(ndr, NDR_SCALARS, "secret text"), NDR_ERR_SUCCESS);
			ASSERT_EQ(ndr_push_bytes(ndr, (const uint8_t *)big.data(), (uint32_t)big.size()),
			          NDR_ERR_SUCCESS);
			out[marked] = Bytes(ndr->data, ndr->data + ndr->offset);
			hpool_free(ndr);
		}
		EXPECT_EQ(out[1], out[0]);
		EXPECT_GT(out[1].size(), big.size());
	}
}

} // namespace
