// Secret attribute values: round trips, refusals and the integrity check.
#include <gtest/gtest.h>

#include <korvi/crypto.h>
#include <korvi/dsdb_repl.h>
#include <korvi/hpool.h>

#include "common/alloc_fail.h"
#include "dsdb_repl/repl_test_util.h"

namespace {

using repl_test::Bytes;
using repl_test::make_attr;
using repl_test::value_bytes;

const uint8_t key_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const DATA_BLOB skey = {(uint8_t *)key_bytes, sizeof(key_bytes)};
const uint8_t other_bytes[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
const DATA_BLOB other_key = {(uint8_t *)other_bytes, sizeof(other_bytes)};

Bytes pattern(size_t n)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (uint8_t)(i * 7 + 3);
	return b;
}

class Secrets : public ::testing::Test {
protected:
	void SetUp() override { mem = hpool_new(nullptr); }
	void TearDown() override { hpool_free(mem); }
	HPOOL_CTX *mem = nullptr;
};

TEST_F(Secrets, AttributeRoundTripsAndRefusals)
{
	struct row {
		uint32_t attid;
		size_t len;
		uint32_t rid;
		uint32_t want; // of encryption; decryption of what we made gives the same
	} rows[] = {
	        {DRSUAPI_ATTID_unicodePwd, 16, 500, 0},
	        {DRSUAPI_ATTID_unicodePwd, 16, 0, W_ERROR_V(WERR_DS_DRA_INVALID_PARAMETER)},
	        {DRSUAPI_ATTID_ntPwdHistory, 48, 1104, 0},
	        {DRSUAPI_ATTID_ntPwdHistory, 24, 1104, W_ERROR_V(WERR_DS_DRA_INVALID_PARAMETER)},
	        {DRSUAPI_ATTID_lmPwdHistory, 0, 1104, 0},
	        {DRSUAPI_ATTID_dBCSPwd, 16, 0xFFFFFFFF, 0},
	        {DRSUAPI_ATTID_supplementalCredentials, 24, 0, 0},
	        {DRSUAPI_ATTID_trustAuthIncoming, 0, 0, 0},
	        {DRSUAPI_ATTID_initialAuthOutgoing, 1000, 7, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message()
		             << std::hex << r.attid << " len " << std::dec << r.len << " rid " << r.rid);
		Bytes plain = pattern(r.len);
		auto *a = make_attr(mem, r.attid, {plain});
		EXPECT_EQ(W_ERROR_V(drsuapi_encrypt_attribute(a->value_ctr.values[0].blob, &skey, r.rid, a)), r.want);
		if (r.want != 0) {
			EXPECT_EQ(value_bytes(a), plain);
			// The same refusal on the way in, for a sound value made
			// without the RID layer.
			DATA_BLOB p = {plain.data(), plain.size()}, enc;
			ASSERT_TRUE(W_ERROR_IS_OK(drsuapi_encrypt_attribute_value(mem, &skey, false, 0, &p, &enc)));
			auto *in = make_attr(mem, r.attid, {Bytes(enc.data, enc.data + enc.length)});
			EXPECT_EQ(W_ERROR_V(drsuapi_decrypt_attribute(in, &skey, r.rid, 0, in)), r.want);
			continue;
		}
		Bytes wire = value_bytes(a);
		ASSERT_EQ(wire.size(), r.len + 20);
		EXPECT_EQ(a->value_ctr.values[0].__ndr_size, wire.size());
		if (r.len >= 16) {
			EXPECT_NE(Bytes(wire.begin() + 20, wire.begin() + 36),
			          Bytes(plain.begin(), plain.begin() + 16));
		}
		ASSERT_TRUE(W_ERROR_IS_OK(drsuapi_decrypt_attribute(a->value_ctr.values[0].blob, &skey, r.rid, 0, a)));
		EXPECT_EQ(value_bytes(a), plain);
	}
}

TEST_F(Secrets, AttributesThatAreNotDecrypted)
{
	Bytes v = pattern(36);
	// Two values of a secret attribute are malformed.
	auto *two = make_attr(mem, DRSUAPI_ATTID_unicodePwd, {v, v});
	EXPECT_TRUE(W_ERROR_EQUAL(drsuapi_decrypt_attribute(mem, &skey, 500, 0, two), WERR_DS_DRA_INVALID_PARAMETER));
	EXPECT_TRUE(W_ERROR_EQUAL(drsuapi_encrypt_attribute(mem, &skey, 500, two), WERR_DS_DRA_INVALID_PARAMETER));
	auto *none = make_attr(mem, DRSUAPI_ATTID_unicodePwd, {});
	EXPECT_TRUE(W_ERROR_IS_OK(drsuapi_decrypt_attribute(mem, &skey, 500, DSDB_REPL_REFUSE_SECRETS, none)));
	auto *missing = make_attr(mem, DRSUAPI_ATTID_supplementalCredentials, {v});
	missing->value_ctr.values[0].blob = nullptr;
	EXPECT_TRUE(W_ERROR_EQUAL(drsuapi_decrypt_attribute(mem, &skey, 0, 0, missing), WERR_DS_DRA_INVALID_PARAMETER));
	// Not secret: untouched whatever it holds, refused secrets or not.
	for (uint32_t flags : {0u, (uint32_t)DSDB_REPL_REFUSE_SECRETS}) {
		auto *sid = make_attr(mem, DRSUAPI_ATTID_objectSid, {v});
		EXPECT_TRUE(W_ERROR_IS_OK(drsuapi_decrypt_attribute(mem, &skey, 0, flags, sid)));
		EXPECT_TRUE(W_ERROR_IS_OK(drsuapi_encrypt_attribute(mem, &skey, 0, sid)));
		EXPECT_EQ(value_bytes(sid), v);
	}
	auto *refused = make_attr(mem, DRSUAPI_ATTID_currentValue, {v});
	EXPECT_TRUE(W_ERROR_EQUAL(drsuapi_decrypt_attribute(mem, &skey, 0, DSDB_REPL_REFUSE_SECRETS, refused),
	                          WERR_TOO_MANY_SECRETS));
	EXPECT_EQ(value_bytes(refused), v);
}

TEST_F(Secrets, IntegrityCheck)
{
	Bytes plain = pattern(32);
	DATA_BLOB in = {plain.data(), plain.size()};
	DATA_BLOB enc;
	ASSERT_TRUE(W_ERROR_IS_OK(drsuapi_encrypt_attribute_value(mem, &skey, false, 0, &in, &enc)));
	Bytes good(enc.data, enc.data + enc.length);

	// A flipped byte anywhere (salt, CRC or body) or another session key
	// fails the check, and the bytes decrypted in place are wiped.
	for (size_t flip : {size_t(0), size_t(15), size_t(16), size_t(19), size_t(20), good.size() - 1}) {
		SCOPED_TRACE(flip);
		Bytes bad = good;
		bad[flip] ^= 0x01;
		DATA_BLOB b = {bad.data(), bad.size()}, out = data_blob_null;
		EXPECT_TRUE(W_ERROR_EQUAL(drsuapi_decrypt_attribute_value(mem, &skey, false, 0, &b, &out),
		                          WERR_SEC_E_DECRYPT_FAILURE));
		EXPECT_EQ(out.data, nullptr);
		EXPECT_EQ(Bytes(bad.begin() + 16, bad.end()), Bytes(bad.size() - 16, 0));
	}
	Bytes copy = good;
	DATA_BLOB b = {copy.data(), copy.size()}, out;
	EXPECT_TRUE(W_ERROR_EQUAL(drsuapi_decrypt_attribute_value(mem, &other_key, false, 0, &b, &out),
	                          WERR_SEC_E_DECRYPT_FAILURE));

	// A fresh salt each time.
	DATA_BLOB again;
	ASSERT_TRUE(W_ERROR_IS_OK(drsuapi_encrypt_attribute_value(mem, &skey, false, 0, &in, &again)));
	EXPECT_NE(memcmp(again.data, enc.data, 16), 0);

	// The shortest value carries an empty plaintext; one byte less is malformed.
	Bytes empty;
	DATA_BLOB e = {empty.data(), 0}, e_enc, e_out;
	ASSERT_TRUE(W_ERROR_IS_OK(drsuapi_encrypt_attribute_value(mem, &skey, false, 0, &e, &e_enc)));
	ASSERT_EQ(e_enc.length, 20u);
	Bytes short_value(e_enc.data, e_enc.data + 19);
	DATA_BLOB s = {short_value.data(), 19};
	EXPECT_TRUE(W_ERROR_EQUAL(drsuapi_decrypt_attribute_value(mem, &skey, false, 0, &s, &e_out),
	                          WERR_DS_DRA_INVALID_PARAMETER));
	ASSERT_TRUE(W_ERROR_IS_OK(drsuapi_decrypt_attribute_value(mem, &skey, false, 0, &e_enc, &e_out)));
	EXPECT_EQ(e_out.length, 0u);
	EXPECT_NE(e_out.data, nullptr);
}

// What a buffer held when it was released.
Bytes released_bytes;
int record_release(void *p)
{
	auto *b = (uint8_t *)p;
	released_bytes.assign(b, b + hpool_get_size(p));
	return 0;
}

TEST_F(Secrets, ReplacedValueIsWiped)
{
	Bytes plain = pattern(16);
	auto *a = make_attr(mem, DRSUAPI_ATTID_unicodePwd, {plain});
	ASSERT_TRUE(W_ERROR_IS_OK(drsuapi_encrypt_attribute(mem, &skey, 500, a)));
	// The encrypted value's bytes are decrypted in place before they go.
	released_bytes.clear();
	hpool_set_destructor(a->value_ctr.values[0].blob->data, record_release);
	ASSERT_TRUE(W_ERROR_IS_OK(drsuapi_decrypt_attribute(mem, &skey, 500, 0, a)));
	EXPECT_EQ(value_bytes(a), plain);
	EXPECT_EQ(released_bytes, Bytes(36, 0));
}

TEST_F(Secrets, AllocationFailures)
{
	Bytes plain = pattern(32);
	// Made before the failures start: one fresh attribute per run.
	std::vector<struct drsuapi_DsReplicaAttribute *> attrs;
	for (int i = 0; i < 50; i++)
		attrs.push_back(make_attr(mem, DRSUAPI_ATTID_ntPwdHistory, {plain}));
	size_t run = 0;
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		auto *a = attrs.at(run++);
		WERROR w = drsuapi_encrypt_attribute(ctx, &skey, 1000, a);
		if (!W_ERROR_IS_OK(w)) {
			EXPECT_TRUE(W_ERROR_EQUAL(w, WERR_NOT_ENOUGH_MEMORY));
			EXPECT_EQ(value_bytes(a), plain);
			return false;
		}
		w = drsuapi_decrypt_attribute(ctx, &skey, 1000, 0, a);
		if (!W_ERROR_IS_OK(w)) {
			EXPECT_TRUE(W_ERROR_EQUAL(w, WERR_NOT_ENOUGH_MEMORY));
			hpool_free(a->value_ctr.values[0].blob->data);
			return false;
		}
		EXPECT_EQ(value_bytes(a), plain);
		return true;
	});
}

} // namespace
