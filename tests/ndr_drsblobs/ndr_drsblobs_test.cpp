// Stored directory blobs: supplemental credentials and their packages,
// Kerberos keys, digests, trust passwords, forest trust records, the
// compressed chunk and extended error chains: layouts, computed members,
// hostile sizes, redaction of their secrets and allocation failures.
#include "ndr_drsblobs/drsblobs_util.h"

#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/ndr_sid.h>
#include <korvi/security.h>

#include <pthread.h>

#include <functional>
#include <vector>

using namespace drsblobs_test;

namespace {

std::string spaces_hex()
{
	std::string s;
	for (int i = 0; i < 48; i++) {
		s += "2000";
	}
	return s;
}

DATA_BLOB *blob_of(HPOOL_CTX *mem, const Bytes &b)
{
	DATA_BLOB *d = hpool_zero(mem, DATA_BLOB);
	*d = data_blob_hpool(mem, b.data(), b.size());
	return d;
}

// Runs fn on a thread with a small stack, so a walk that recursed once per
// chain record would overflow it.
void on_small_stack(const std::function<void()> &fn)
{
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 1024 * 1024);
	pthread_t t;
	auto thunk = [](void *p) -> void * {
		(*(const std::function<void()> *)p)();
		return nullptr;
	};
	ASSERT_EQ(pthread_create(&t, &attr, thunk, (void *)&fn), 0);
	pthread_join(t, nullptr);
	pthread_attr_destroy(&attr);
}

} // namespace

TEST(NdrDrsblobs, SupplementalCredentialsLayouts)
{
	Mem m;
	struct supplementalCredentialsPackage two[2] = {{0, 0, 0, "a", "xyz"}, {0, 0, 0, "b", "pq"}};
	struct supplementalCredentialsPackage one = {0, 0, 1, "ab", "0123"};
	struct Row {
		const char *what;
		uint16_t n;
		struct supplementalCredentialsPackage *p;
		std::string sub_tail; // after the prefix and the signature
	} rows[] = {
	        {"no packages", 0, nullptr, "0000"},
	        {"one package", 1, &one,
	         "0100"
	         "040004000100"
	         "61006200"
	         "30313233"},
	        // the 11-byte first package leaves one pad byte before the second
	        {"odd package", 2, two,
	         "0200"
	         "020003000000"
	         "6100"
	         "78797a"
	         "00"
	         "020002000000"
	         "6200"
	         "7071"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		struct supplementalCredentialsBlob b = {};
		b.unknown1 = b.unknown2 = 5; // written as 0 whatever is held
		b.unknown3 = 5;
		b.__ndr_size = 999;
		b.sub.num_packages = row.n;
		b.sub.packages = row.p;
		Bytes out = push(m.ctx, ndr_push_supplementalCredentialsBlob, &b);
		std::string sub = spaces_hex() + "5000" + row.sub_tail;
		uint32_t n = (uint32_t)sub.size() / 2;
		char head[32];
		snprintf(head, sizeof(head), "00000000%02x%02x000000000000", n & 0xff, n >> 8);
		EXPECT_EQ(to_hex(out), std::string(head) + sub + "00");

		struct supplementalCredentialsBlob back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_supplementalCredentialsBlob, out, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(back.__ndr_size, n);
		ASSERT_EQ(back.sub.num_packages, row.n);
		for (uint16_t i = 0; i < row.n; i++) {
			EXPECT_STREQ(back.sub.packages[i].name, row.p[i].name);
			EXPECT_STREQ(back.sub.packages[i].data, row.p[i].data);
			EXPECT_EQ(back.sub.packages[i].reserved, row.p[i].reserved);
		}
		EXPECT_EQ(push(m.ctx, ndr_push_supplementalCredentialsBlob, &back), out);
	}
	struct supplementalCredentialsBlob nothing = {};
	Bytes empty = push(m.ctx, ndr_push_supplementalCredentialsBlob, &nothing);
	EXPECT_EQ(empty.size(), 113u);
	// a package without its data text cannot be measured or written
	struct supplementalCredentialsPackage nodata = {0, 0, 0, "Primary:Kerberos", nullptr};
	struct supplementalCredentialsBlob withnull = {};
	withnull.sub.num_packages = 1;
	withnull.sub.packages = &nodata;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_supplementalCredentialsBlob, &withnull, 0, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	// a stored prefix and signature of other values pull as stored; the
	// print shows them, or the fixed ones under set values
	Bytes odd = empty;
	odd[12] = 'x';
	odd[12 + 96] = 0x51;
	struct supplementalCredentialsBlob back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_supplementalCredentialsBlob, odd, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.sub.prefix[0], 'x');
	EXPECT_EQ((int)back.sub.signature, 0x51);
	std::string text = print_of(m.ctx, ndr_print_supplementalCredentialsBlob, &back);
	EXPECT_TRUE(has(text, "'x ")) << text;
	std::string sv = print_of(m.ctx, ndr_print_supplementalCredentialsBlob, &back, NDR_FLAG_PRINT_SET_VALUES);
	EXPECT_TRUE(has(sv, "SUPPLEMENTAL_CREDENTIALS_SIGNATURE")) << sv;
	EXPECT_FALSE(has(sv, "'x ")) << sv;
}

TEST(NdrDrsblobs, SupplementalCredentialsHostileSizes)
{
	Mem m;
	struct supplementalCredentialsPackage one = {0, 0, 0, "ab", "0123"};
	struct supplementalCredentialsBlob b = {};
	b.sub.num_packages = 1;
	b.sub.packages = &one;
	Bytes good = push(m.ctx, ndr_push_supplementalCredentialsBlob, &b);
	ASSERT_EQ(good.size(), 127u);
	struct Row {
		const char *what;
		std::function<void(Bytes &)> edit;
	} rows[] = {
	        {"size past the end", [](Bytes &v) { v[4] = 0xF0; }},
	        {"size below the fixed part", [](Bytes &v) { v[4] = 99; }},
	        {"size 0", [](Bytes &v) { v[4] = 0; }},
	        {"name past the sub-blob", [](Bytes &v) { v[12 + 100] = 0x40; }},
	        {"data past the sub-blob", [](Bytes &v) { v[12 + 102] = 0x40; }},
	        {"count above the packages", [](Bytes &v) { v[12 + 98] = 0xFF; }},
	        {"no trailing byte", [](Bytes &v) { v.pop_back(); }},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		Bytes v = good;
		row.edit(v);
		struct supplementalCredentialsBlob back;
		EXPECT_EQ(pull(m.ctx, ndr_pull_supplementalCredentialsBlob, v, &back), NDR_ERR_BUFSIZE);
	}
}

TEST(NdrDrsblobs, PackageNames)
{
	Mem m;
	const char *names[] = {"a", "b", nullptr};
	struct package_PackagesBlob p = {names};
	Bytes out = push(m.ctx, ndr_push_package_PackagesBlob, &p);
	EXPECT_EQ(to_hex(out), "610000006200");
	for (const char *h : {"610000006200", "6100000062000000"}) {
		struct package_PackagesBlob back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_package_PackagesBlob, hex(h), &back), NDR_ERR_SUCCESS) << h;
		ASSERT_NE(back.names, nullptr);
		EXPECT_STREQ(back.names[0], "a");
		EXPECT_STREQ(back.names[1], "b");
		EXPECT_EQ(back.names[2], nullptr);
	}
	struct package_PackagesBlob none;
	ASSERT_EQ(pull(m.ctx, ndr_pull_package_PackagesBlob, Bytes{}, &none), NDR_ERR_SUCCESS);
	EXPECT_EQ(none.names, nullptr);
}

TEST(NdrDrsblobs, KerberosVersion3)
{
	Mem m;
	struct package_PrimaryKerberosBlob b = {};
	b.version = 3;
	b.flags = 7; // written as 0
	b.ctr.ctr3.padding3 = 7;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_package_PrimaryKerberosBlob, &b)), "0300" + std::string(68, '0'));

	struct package_PrimaryKerberosKey3 key = {};
	key.reserved1 = 7;
	key.keytype = 3;
	key.value = blob_of(m.ctx, hex("0102030405060708"));
	b.ctr.ctr3.salt.string = "ab";
	b.ctr.ctr3.num_keys = 1;
	b.ctr.ctr3.keys = &key;
	Bytes out = push(m.ctx, ndr_push_package_PrimaryKerberosBlob, &b);
	EXPECT_EQ(to_hex(out), "03000000"
	                       "01000000"
	                       "0400040038000000"
	                       "00000000000000000300000008000000"
	                       "3c000000" +
	                               std::string(40, '0') +
	                               "61006200"
	                               "0102030405060708");

	struct package_PrimaryKerberosBlob back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_package_PrimaryKerberosBlob, out, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.ctr.ctr3.num_keys, 1);
	EXPECT_STREQ(back.ctr.ctr3.salt.string, "ab");
	ASSERT_NE(back.ctr.ctr3.keys[0].value, nullptr);
	EXPECT_EQ(back.ctr.ctr3.keys[0].value->length, 8u);
	EXPECT_EQ(back.ctr.ctr3.keys[0].value->data[7], 8);

	// the data area in another order: the key bytes before the salt
	Bytes swapped = out;
	swapped[12] = 64;
	swapped[16 + 16] = 56;
	memcpy(&swapped[56], hex("0102030405060708").data(), 8);
	memcpy(&swapped[64], hex("61006200").data(), 4);
	ASSERT_EQ(pull(m.ctx, ndr_pull_package_PrimaryKerberosBlob, swapped, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.ctr.ctr3.salt.string, "ab");
	EXPECT_EQ(back.ctr.ctr3.keys[0].value->data[0], 1);

	// stored reserved words come back as stored; absent objects stay absent
	Bytes reserved = out;
	reserved[16] = 9;
	ASSERT_EQ(pull(m.ctx, ndr_pull_package_PrimaryKerberosBlob, reserved, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.ctr.ctr3.keys[0].reserved1, 9);
	key.value = nullptr;
	b.ctr.ctr3.salt.string = nullptr;
	Bytes bare = push(m.ctx, ndr_push_package_PrimaryKerberosBlob, &b);
	ASSERT_EQ(bare.size(), 56u);
	ASSERT_EQ(pull(m.ctx, ndr_pull_package_PrimaryKerberosBlob, bare, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.ctr.ctr3.keys[0].value, nullptr);
	EXPECT_EQ(back.ctr.ctr3.salt.string, nullptr);
}

TEST(NdrDrsblobs, KerberosVersion4AndFailures)
{
	Mem m;
	struct package_PrimaryKerberosKey4 k[4] = {};
	for (int i = 0; i < 4; i++) {
		k[i].iteration_count = 4096;
		k[i].keytype = 18;
		k[i].value = blob_of(m.ctx, Bytes{(uint8_t)(0x10 + i), (uint8_t)(0x20 + i)});
	}
	struct package_PrimaryKerberosBlob b = {};
	b.version = 4;
	struct package_PrimaryKerberosCtr4 &c = b.ctr.ctr4;
	c.salt.string = "ab";
	c.default_iteration_count = 4096;
	c.num_keys = c.num_old_keys = c.num_older_keys = 1;
	c.keys = &k[0];
	c.old_keys = &k[1];
	c.older_keys = &k[2];
	c.num_service_keys = 2; // never written
	c.service_keys = &k[2];
	Bytes out = push(m.ctx, ndr_push_package_PrimaryKerberosBlob, &b);
	ASSERT_EQ(out.size(), 96u + 4 + 6);
	EXPECT_EQ(out[6], 0); // service key count
	EXPECT_EQ(le32(out, 16), 96u);
	EXPECT_EQ(to_hex(Bytes(out.begin() + 96, out.end())), "61006200"
	                                                      "1020"
	                                                      "1121"
	                                                      "1222");
	EXPECT_EQ(le32(out, 24 + 20), 100u);
	EXPECT_EQ(le32(out, 48 + 20), 102u);
	EXPECT_EQ(le32(out, 72 + 20), 104u);

	struct package_PrimaryKerberosBlob back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_package_PrimaryKerberosBlob, out, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.ctr.ctr4.num_service_keys, 0);
	EXPECT_EQ(back.ctr.ctr4.older_keys[0].value->data[1], 0x22);

	// a stored service key is read: one more 24-byte key before the old ones
	c.num_service_keys = 0;
	Bytes with = push(m.ctx, ndr_push_package_PrimaryKerberosBlob, &b);
	with[6] = 1;
	with.insert(with.begin() + 48, with.begin() + 24, with.begin() + 48);
	for (size_t at : {16u, 24u + 20, 48u + 20, 72u + 20, 96u + 20}) {
		uint32_t v = le32(with, at) + 24;
		memcpy(&with[at], &v, 4);
	}
	ASSERT_EQ(pull(m.ctx, ndr_pull_package_PrimaryKerberosBlob, with, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.ctr.ctr4.num_service_keys, 1);
	EXPECT_EQ(back.ctr.ctr4.service_keys[0].value->data[0], 0x10);
	EXPECT_EQ(back.ctr.ctr4.older_keys[0].value->data[0], 0x12);

	const ByteEdit rows[] = {
	        {"version 5", 0, 5, NDR_ERR_BAD_SWITCH},
	        {"salt offset past the end", 16, 200, NDR_ERR_BUFSIZE},
	        {"key bytes past the end", 24 + 16, 100, NDR_ERR_BUFSIZE},
	        {"more keys than bytes", 4, 0xFF, NDR_ERR_BUFSIZE},
	};
	for (const ByteEdit &row : rows) {
		SCOPED_TRACE(row.what);
		Bytes v = out;
		v[row.at] = row.v;
		EXPECT_EQ(pull(m.ctx, ndr_pull_package_PrimaryKerberosBlob, v, &back), row.err);
	}
	b.version = 5;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_package_PrimaryKerberosBlob, &b, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
}

TEST(NdrDrsblobs, CleartextAndDigest)
{
	Mem m;
	struct package_PrimaryCLEARTEXTBlob c = {data_blob_const("12345", 5)};
	Bytes out = push(m.ctx, ndr_push_package_PrimaryCLEARTEXTBlob, &c);
	EXPECT_EQ(to_hex(out), "3132333435");
	struct package_PrimaryCLEARTEXTBlob cb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_package_PrimaryCLEARTEXTBlob, out, &cb), NDR_ERR_SUCCESS);
	EXPECT_EQ(cb.cleartext.length, 5u);
	ASSERT_EQ(pull(m.ctx, ndr_pull_package_PrimaryCLEARTEXTBlob, Bytes{}, &cb), NDR_ERR_SUCCESS);
	EXPECT_EQ(cb.cleartext.length, 0u);

	std::vector<struct package_PrimaryWDigestHash> h(255);
	for (size_t i = 0; i < h.size(); i++) {
		memset(h[i].hash, (int)(i + 1), 16);
	}
	struct package_PrimaryWDigestBlob d = {7, 9, 2, 5, 3, h.data()};
	out = push(m.ctx, ndr_push_package_PrimaryWDigestBlob, &d);
	EXPECT_EQ(to_hex(out), std::string("31000102"
	                                   "00000000"
	                                   "0000000000000000") +
	                               "01010101010101010101010101010101"
	                               "02020202020202020202020202020202");
	d.num_hashes = 255;
	EXPECT_EQ(push(m.ctx, ndr_push_package_PrimaryWDigestBlob, &d).size(), 4096u);

	Bytes stored = hex("07000902050000000300000000000000");
	stored.resize(16 + 32, 0xAB);
	struct package_PrimaryWDigestBlob db;
	ASSERT_EQ(pull(m.ctx, ndr_pull_package_PrimaryWDigestBlob, stored, &db), NDR_ERR_SUCCESS);
	EXPECT_EQ(db.unknown1, 7);
	EXPECT_EQ(db.unknown2, 9);
	EXPECT_EQ(db.unknown3, 5u);
	EXPECT_EQ(db.uuknown4, 3u);
	EXPECT_EQ(db.hashes[1].hash[15], 0xAB);
	std::string text = print_of(m.ctx, ndr_print_package_PrimaryWDigestBlob, &db);
	EXPECT_TRUE(has(text, "uuknown4")) << text;
	std::string sv = print_of(m.ctx, ndr_print_package_PrimaryWDigestBlob, &db, NDR_FLAG_PRINT_SET_VALUES);
	EXPECT_TRUE(has(sv, "unknown1                 : 0x0031 (49)")) << sv;
	stored.pop_back();
	EXPECT_EQ(pull(m.ctx, ndr_pull_package_PrimaryWDigestBlob, stored, &db), NDR_ERR_BUFSIZE);
}

namespace {

struct AuthenticationInformation auth_entry(enum lsa_TrustAuthType type, uint8_t *clear = nullptr,
                                            uint32_t clear_len = 0)
{
	struct AuthenticationInformation e = {};
	e.LastUpdateTime = 0x0102030405060708ULL;
	e.AuthType = type;
	switch (type) {
	case TRUST_AUTH_TYPE_NT4OWF:
		memset(e.AuthInfo.nt4owf.password.hash, 0x11, 16);
		break;
	case TRUST_AUTH_TYPE_CLEAR:
		e.AuthInfo.clear.size = clear_len;
		e.AuthInfo.clear.password = clear;
		break;
	case TRUST_AUTH_TYPE_VERSION:
		e.AuthInfo.version.version = 9;
		break;
	default:
		break;
	}
	return e;
}

} // namespace

TEST(NdrDrsblobs, TrustBlobLayouts)
{
	Mem m;
	uint8_t five[5] = {'s', 'e', 'c', 'r', 't'};
	struct AuthenticationInformation clear = auth_entry(TRUST_AUTH_TYPE_CLEAR, five, 5);
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_AuthenticationInformation, &clear)), "0807060504030201"
	                                                                           "02000000"
	                                                                           "05000000"
	                                                                           "7365637274"
	                                                                           "000000");

	struct AuthenticationInformation version = auth_entry(TRUST_AUTH_TYPE_VERSION);
	struct AuthenticationInformation none = auth_entry(TRUST_AUTH_TYPE_NONE);
	struct AuthenticationInformation owf = auth_entry(TRUST_AUTH_TYPE_NT4OWF);
	uint8_t big[24] = {};
	struct AuthenticationInformation forty = auth_entry(TRUST_AUTH_TYPE_CLEAR, big, 24);
	struct Row {
		const char *what;
		uint32_t count;
		struct AuthenticationInformation *cur;
		uint32_t ncur;
		struct AuthenticationInformation *prev;
		uint32_t nprev;
		size_t size;
		uint32_t previous_offset;
	} rows[] = {
	        {"one version entry", 1, &version, 1, nullptr, 0, 32, 32},
	        {"empty", 0, nullptr, 0, nullptr, 0, 12, 0},
	        {"previous only", 0, nullptr, 0, &none, 1, 28, 0},
	        {"40-byte current", 1, &forty, 1, &owf, 1, 12 + 40 + 32, 52},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		struct trustAuthInOutBlob t = {};
		t.count = row.count;
		t.current_offset = t.previous_offset = 77; // always computed
		t.current = {row.ncur, row.cur};
		t.previous = {row.nprev, row.prev};
		Bytes out = push(m.ctx, ndr_push_trustAuthInOutBlob, &t);
		ASSERT_EQ(out.size(), row.size);
		EXPECT_EQ(le32(out, 4), row.count ? 12u : 0u);
		EXPECT_EQ(le32(out, 8), row.previous_offset);
		EXPECT_EQ(ndr_size_trustAuthInOutBlob(&t, 0), row.size);
		struct trustAuthInOutBlob back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_trustAuthInOutBlob, out, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(back.current.count, row.ncur);
		EXPECT_EQ(back.previous.count, row.nprev);
		EXPECT_EQ(push(m.ctx, ndr_push_trustAuthInOutBlob, &back), out);
	}
	struct trustAuthInOutBlob empty = {};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_trustAuthInOutBlob, &empty)), std::string(24, '0'));

	// count 0 with current entries cannot be written
	struct trustAuthInOutBlob bad = {};
	bad.current = {1, &version};
	enum ndr_err_code err;
	push(m.ctx, ndr_push_trustAuthInOutBlob, &bad, 0, &err);
	EXPECT_EQ(err, NDR_ERR_SUBCONTEXT);
	struct AuthenticationInformation wrong = auth_entry((enum lsa_TrustAuthType)4);
	push(m.ctx, ndr_push_AuthenticationInformation, &wrong, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
}

TEST(NdrDrsblobs, TrustBlobPulls)
{
	Mem m;
	struct AuthenticationInformation v = auth_entry(TRUST_AUTH_TYPE_VERSION);
	Bytes entry = push(m.ctx, ndr_push_AuthenticationInformation, &v);
	ASSERT_EQ(entry.size(), 20u);
	auto blob = [&](uint32_t count, uint32_t cur, uint32_t prev, int entries, size_t extra) {
		Bytes b(12);
		memcpy(&b[0], &count, 4);
		memcpy(&b[4], &cur, 4);
		memcpy(&b[8], &prev, 4);
		for (int i = 0; i < entries; i++) {
			b.insert(b.end(), entry.begin(), entry.end());
		}
		b.insert(b.end(), extra, 0);
		return b;
	};
	struct Row {
		const char *what;
		Bytes b;
		enum ndr_err_code err;
		uint32_t ncur, nprev;
	} rows[] = {
	        {"ends after current", blob(1, 12, 32, 1, 0), NDR_ERR_SUCCESS, 1, 0},
	        {"15 bytes after the last entry", blob(1, 12, 32, 1, 15), NDR_ERR_SUCCESS, 1, 0},
	        {"16 bytes after: one more entry", blob(1, 12, 32, 1, 16), NDR_ERR_SUCCESS, 1, 1},
	        // the current list starts after the header whatever its offset
	        {"offsets 20 and 40", blob(1, 20, 40, 1, 0), NDR_ERR_SUCCESS, 1, 0},
	        {"negative span takes everything", blob(1, 40, 12, 2, 0), NDR_ERR_SUCCESS, 2, 0},
	        {"span past the end", blob(1, 12, 60, 1, 0), NDR_ERR_BUFSIZE, 0, 0},
	        {"entry cut short", blob(1, 12, 28, 1, 0), NDR_ERR_BUFSIZE, 0, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		struct trustAuthInOutBlob back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_trustAuthInOutBlob, row.b, &back), row.err);
		if (row.err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(back.current.count, row.ncur);
			EXPECT_EQ(back.previous.count, row.nprev);
		}
	}
	// a clear password whose size runs past its area
	uint8_t pw[4] = {1, 2, 3, 4};
	struct AuthenticationInformation c = auth_entry(TRUST_AUTH_TYPE_CLEAR, pw, 4);
	Bytes cb = push(m.ctx, ndr_push_AuthenticationInformation, &c);
	cb[12] = 0xFF;
	cb[13] = 0xFF;
	cb[14] = 0xFF;
	struct AuthenticationInformation cback;
	EXPECT_EQ(pull(m.ctx, ndr_pull_AuthenticationInformation, cb, &cback), NDR_ERR_BUFSIZE);
	// an array over 15 bytes holds nothing
	struct AuthenticationInformationArray arr;
	ASSERT_EQ(pull(m.ctx, ndr_pull_AuthenticationInformationArray, Bytes(15), &arr), NDR_ERR_SUCCESS);
	EXPECT_EQ(arr.count, 0u);
}

TEST(NdrDrsblobs, TrustDomainPasswords)
{
	Mem m;
	struct trustDomainPasswords p = {};
	for (int i = 0; i < 512; i++) {
		p.confounder[i] = (uint8_t)i;
	}
	p.outgoing_size = p.incoming_size = 1; // computed on push
	Bytes out = push(m.ctx, ndr_push_trustDomainPasswords, &p);
	ASSERT_EQ(out.size(), 544u);
	EXPECT_EQ(to_hex(Bytes(out.begin() + 512, out.end())), std::string(48, '0') + "0c0000000c000000");

	struct AuthenticationInformation v = auth_entry(TRUST_AUTH_TYPE_VERSION);
	p.incoming.count = 1;
	p.incoming.current = {1, &v};
	out = push(m.ctx, ndr_push_trustDomainPasswords, &p);
	ASSERT_EQ(out.size(), 512u + 12 + 32 + 8);
	struct trustDomainPasswords back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_trustDomainPasswords, out, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.confounder[511], 255);
	EXPECT_EQ(back.incoming_size, 32u);
	EXPECT_EQ(back.incoming.current.array[0].AuthInfo.version.version, 9u);

	// bytes between the incoming blob and the sizes: the blobs are cut
	// with the sizes at the end, and the record keeps the second pair,
	// the words right after the blobs
	Bytes extra = out;
	extra.insert(extra.end() - 8, {0xAA, 0xAA, 0xAA, 0xAA, 0xBB, 0xBB, 0xBB, 0xBB});
	ASSERT_EQ(pull(m.ctx, ndr_pull_trustDomainPasswords, extra, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.outgoing_size, 0xAAAAAAAAu);
	EXPECT_EQ(back.incoming_size, 0xBBBBBBBBu);
	EXPECT_EQ(back.incoming.count, 1u);
	EXPECT_EQ(back.incoming.current.array[0].AuthInfo.version.version, 9u);
	// the same words as at the end pull, and the record keeps them
	Bytes same = out;
	same.insert(same.end() - 8, same.end() - 8, same.end());
	ASSERT_EQ(pull(m.ctx, ndr_pull_trustDomainPasswords, same, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.incoming_size, 32u);
	EXPECT_EQ(back.incoming.count, 1u);

	LogCapture log;
	EXPECT_EQ(pull(m.ctx, ndr_pull_trustDomainPasswords, Bytes(7), &back), NDR_ERR_BUFSIZE);
	EXPECT_TRUE(log.has("Pull bytes 8")) << log.text;
	Bytes huge = out;
	huge[huge.size() - 1] = 0x7F;
	EXPECT_EQ(pull(m.ctx, ndr_pull_trustDomainPasswords, huge, &back), NDR_ERR_BUFSIZE);
}

TEST(NdrDrsblobs, ForestTrustRecords)
{
	Mem m;
	struct ForestTrustInfo none = {1, 0, nullptr};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_ForestTrustInfo, &none)), "0100000000000000");

	struct dom_sid sid;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &sid));
	uint8_t bin[3] = {7, 8, 9};
	struct ForestTrustInfoRecordArmor rec[4] = {};
	rec[0].record.type = FOREST_TRUST_TOP_LEVEL_NAME;
	rec[0].record.data.name.string = "a.b";
	rec[1].record.type = FOREST_TRUST_TOP_LEVEL_NAME_EX;
	rec[1].record.data.name.string = "\xc3\xa9";
	rec[2].record.type = FOREST_TRUST_DOMAIN_INFO;
	rec[2].record.data.info.sid = sid;
	rec[2].record.data.info.dns_name.string = "ab.c";
	rec[2].record.data.info.netbios_name.string = "AB";
	rec[3].record.type = (enum ForestTrustInfoRecordType)7;
	rec[3].record.data.data = {3, bin};
	struct Row {
		const char *what;
		int i;
		std::string bytes; // record_size and the record
	} rows[] = {
	        {"top-level name", 0,
	         "14000000"
	         "00000000"
	         "0000000000000000"
	         "00"
	         "03000000"
	         "612e62"},
	        {"two-byte name", 1,
	         "13000000"
	         "00000000"
	         "0000000000000000"
	         "01"
	         "02000000"
	         "c3a9"},
	        {"domain", 2,
	         "37000000"
	         "00000000"
	         "0000000000000000"
	         "02"
	         "18000000"
	         "010400000000000515000000010000000200000003000000"
	         "04000000"
	         "61622e63"
	         "02000000"
	         "4142"},
	        {"binary", 3,
	         "14000000"
	         "00000000"
	         "0000000000000000"
	         "07"
	         "03000000"
	         "070809"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		struct ForestTrustInfo f = {1, 1, &rec[row.i]};
		Bytes out = push(m.ctx, ndr_push_ForestTrustInfo, &f);
		EXPECT_EQ(to_hex(out), "0100000001000000" + row.bytes);
		struct ForestTrustInfo back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_ForestTrustInfo, out, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(push(m.ctx, ndr_push_ForestTrustInfo, &back), out);
	}
	EXPECT_EQ(ndr_size_ForestTrustInfoRecord(&rec[2].record, 0), 55u);

	// a stored record size that disagrees is kept and not used
	struct ForestTrustInfo two = {1, 2, rec};
	Bytes out = push(m.ctx, ndr_push_ForestTrustInfo, &two);
	out[8] = 0xE7;
	out[9] = 0x03;
	struct ForestTrustInfo back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_ForestTrustInfo, out, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.records[0].record_size, 999u);
	EXPECT_STREQ(back.records[1].record.data.name.string, "\xc3\xa9");
	EXPECT_TRUE(has(print_of(m.ctx, ndr_print_ForestTrustInfo, &back), "0x000003e7 (999)"));
	EXPECT_TRUE(
	        has(print_of(m.ctx, ndr_print_ForestTrustInfo, &back, NDR_FLAG_PRINT_SET_VALUES), "0x00000014 (20)"));

	for (size_t cut : {out.size() - 1, (size_t)20, (size_t)9}) {
		Bytes v(out.begin(), out.begin() + cut);
		EXPECT_EQ(pull(m.ctx, ndr_pull_ForestTrustInfo, v, &back), NDR_ERR_BUFSIZE) << cut;
	}
	// an all-zero SID measures 0 but takes 8 bytes
	struct ForestTrustInfoRecordArmor zero = rec[2];
	memset(&zero.record.data.info.sid, 0, sizeof(zero.record.data.info.sid));
	struct ForestTrustInfo z = {1, 1, &zero};
	LogCapture log;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_ForestTrustInfo, &z, 0, &err);
	EXPECT_EQ(err, NDR_ERR_SUBCONTEXT);
	EXPECT_TRUE(log.has("Bad subcontext (PUSH) content_size 8 is larger than size_is(0)")) << log.text;
}

TEST(NdrDrsblobs, CompressedChunkAndErrorRecord)
{
	Mem m;
	uint8_t ab[2] = {0xAA, 0xBB};
	struct DsCompressedChunk c = {1, {ab, 2}};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_DsCompressedChunk, &c)), "0100000002000000aabb");

	struct ExtendedErrorInfo e = {};
	e.computer_name.present = EXTENDED_ERROR_COMPUTER_NAME_NOT_PRESENT;
	e.pid = 0x1111;
	e.time = 0x2222;
	e.generating_component = 3;
	e.status = W_ERROR(5);
	e.detection_location = 6;
	e.flags = 7;
	Bytes out = push(m.ctx, ndr_push_ExtendedErrorInfo, &e);
	EXPECT_EQ(to_hex(out), "00000000"
	                       "00000000"
	                       "00000000"
	                       "02000200"
	                       "1111000000000000"
	                       "2222000000000000"
	                       "03000000"
	                       "05000000"
	                       "0600"
	                       "0700"
	                       "0000");

	// parameters of every type
	uint8_t bytes[2] = {1, 2};
	struct ExtendedErrorParam p[7] = {};
	p[0].type = EXTENDED_ERROR_PARAM_TYPE_ASCII_STRING;
	p[0].p.a_string = {3, "abc"};
	p[1].type = EXTENDED_ERROR_PARAM_TYPE_UNICODE_STRING;
	p[1].p.u_string = {2, "xy"};
	p[2].type = EXTENDED_ERROR_PARAM_TYPE_UINT32;
	p[2].p.uint32 = 0x12345678;
	p[3].type = EXTENDED_ERROR_PARAM_TYPE_UINT16;
	p[3].p.uint16 = 0x1234;
	p[4].type = EXTENDED_ERROR_PARAM_TYPE_UINT64;
	p[4].p.uint64 = 0x123456789ULL;
	p[5].type = EXTENDED_ERROR_PARAM_TYPE_NONE;
	p[6].type = EXTENDED_ERROR_PARAM_TYPE_BLOB;
	p[6].p.blob = {2, bytes};
	e.computer_name.present = EXTENDED_ERROR_COMPUTER_NAME_PRESENT;
	e.computer_name.n.name = {2, "hi"};
	e.num_params = 7;
	e.params = p;
	out = push(m.ctx, ndr_push_ExtendedErrorInfo, &e);
	struct ExtendedErrorInfo back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_ExtendedErrorInfo, out, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.num_params, 7);
	EXPECT_STREQ(back.params[0].p.a_string.string, "abc");
	EXPECT_STREQ(back.params[1].p.u_string.string, "xy");
	EXPECT_EQ(back.params[4].p.uint64, 0x123456789ULL);
	EXPECT_EQ(back.params[6].p.blob.data[1], 2);
	EXPECT_STREQ(back.computer_name.n.name.string, "hi");
	EXPECT_EQ(push(m.ctx, ndr_push_ExtendedErrorInfo, &back), out);

	// the NONE parameter is its two type words
	struct ExtendedErrorParam n = {};
	n.type = EXTENDED_ERROR_PARAM_TYPE_NONE;
	e.params = &n;
	e.num_params = 1;
	e.computer_name.present = EXTENDED_ERROR_COMPUTER_NAME_NOT_PRESENT;
	out = push(m.ctx, ndr_push_ExtendedErrorInfo, &e);
	ASSERT_EQ(out.size(), 52u);
	EXPECT_EQ(to_hex(Bytes(out.begin() + 48, out.end())), "06000600");
	EXPECT_EQ(out[0], 1);

	const ByteEdit rows[] = {
	        {"parameter words 3 and 4", 48, 3, NDR_ERR_BAD_SWITCH},
	        {"name words 1 and 2", 12, 1, NDR_ERR_BAD_SWITCH},
	        {"name type 3", 14, 3, NDR_ERR_BAD_SWITCH},
	        {"size 2 for one parameter", 0, 2, NDR_ERR_BUFSIZE},
	        {"size 0 for one parameter", 0, 0, NDR_ERR_ARRAY_SIZE},
	};
	for (const ByteEdit &row : rows) {
		SCOPED_TRACE(row.what);
		Bytes v = out;
		v[row.at] = row.v;
		if (row.at == 48) {
			v[50] = 4;
		}
		if (row.at == 14) {
			v[12] = 3;
		}
		EXPECT_EQ(pull(m.ctx, ndr_pull_ExtendedErrorInfo, v, &back), row.err);
	}
}

// The error record's texts are text: converted and zero-filled to their
// counts, never more units read from the caller's text than it holds.
TEST(NdrDrsblobs, ErrorTextsFilledToTheirCount)
{
	Mem m;
	struct ExtendedErrorParam p[2] = {};
	p[0].type = EXTENDED_ERROR_PARAM_TYPE_ASCII_STRING;
	p[0].p.a_string = {6, hpool_strdup(m.ctx, "ab")};
	p[1].type = EXTENDED_ERROR_PARAM_TYPE_UNICODE_STRING;
	p[1].p.u_string = {3, hpool_strdup(m.ctx, "\xc3\xa9")};
	struct ExtendedErrorInfo e = {};
	e.computer_name.present = EXTENDED_ERROR_COMPUTER_NAME_PRESENT;
	e.computer_name.n.name = {4, hpool_strdup(m.ctx, "h")};
	e.num_params = 2;
	e.params = p;
	Bytes out = push(m.ctx, ndr_push_ExtendedErrorInfo, &e);
	// the buffers end with the name, then the two parameter texts
	const std::string tail = "04000000"
	                         "6800000000000000"
	                         "06000000"
	                         "616200000000"
	                         "0000"
	                         "03000000"
	                         "e90000000000";
	ASSERT_GE(out.size(), tail.size() / 2);
	EXPECT_EQ(to_hex(Bytes(out.end() - (long)tail.size() / 2, out.end())), tail);

	struct ExtendedErrorInfo back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_ExtendedErrorInfo, out, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.params[0].p.a_string.string, "ab");
	EXPECT_STREQ(back.params[1].p.u_string.string, "\xc3\xa9");
	EXPECT_STREQ(back.computer_name.n.name.string, "h");
	EXPECT_EQ(push(m.ctx, ndr_push_ExtendedErrorInfo, &back), out);
	std::string text = print_of(m.ctx, ndr_print_ExtendedErrorInfo, &back);
	EXPECT_TRUE(has(text, "string                   : 'ab'")) << text;
	EXPECT_TRUE(has(text, "string                   : 'h'")) << text;

	// a text longer than its count does not fit in it
	struct Case {
		const char *text;
		uint16_t size;
		enum ndr_err_code want;
	};
	const Case cases[] = {{"abc", 3, NDR_ERR_SUCCESS}, {"abcd", 3, NDR_ERR_CHARCNV}, {"", 2, NDR_ERR_SUCCESS}};
	for (const Case &c : cases) {
		p[0].p.a_string = {c.size, hpool_strdup(m.ctx, c.text)};
		enum ndr_err_code err;
		push(m.ctx, ndr_push_ExtendedErrorInfo, &e, 0, &err);
		EXPECT_EQ(err, c.want) << c.text;
	}
}

TEST(NdrDrsblobs, ErrorChains)
{
	Mem m;
	struct ExtendedErrorInfo rec[3] = {};
	for (int i = 0; i < 3; i++) {
		rec[i].computer_name.present = EXTENDED_ERROR_COMPUTER_NAME_PRESENT;
		rec[i].computer_name.n.name = {1, "h"};
		rec[i].generating_component = (uint32_t)(i + 1);
		rec[i].next = i < 2 ? &rec[i + 1] : nullptr;
	}
	Bytes out = push(m.ctx, ndr_push_ExtendedErrorInfo, &rec[0]);
	// the scalars of the three records come first, their names after them
	// in reverse order
	ASSERT_GE(out.size(), 3u * 48);
	EXPECT_EQ(le32(out, 40), 1u);
	struct ExtendedErrorInfo back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_ExtendedErrorInfo, out, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.next, nullptr);
	ASSERT_NE(back.next->next, nullptr);
	EXPECT_EQ(back.next->next->next, nullptr);
	EXPECT_EQ(back.next->next->generating_component, 3u);
	EXPECT_STREQ(back.next->next->computer_name.n.name.string, "h");
	EXPECT_EQ(push(m.ctx, ndr_push_ExtendedErrorInfo, &back), out);
	std::string text = print_of(m.ctx, ndr_print_ExtendedErrorInfo, &back);
	EXPECT_TRUE(has(text, "next: struct ExtendedErrorInfo")) << text;

	// a chain of 100,000 records in a small stack
	on_small_stack([&] {
		const size_t n = 100000;
		std::vector<struct ExtendedErrorInfo> chain(n);
		for (size_t i = 0; i < n; i++) {
			chain[i].computer_name.present = EXTENDED_ERROR_COMPUTER_NAME_PRESENT;
			chain[i].computer_name.n.name = {1, "h"};
			chain[i].generating_component = (uint32_t)i;
			chain[i].next = i + 1 < n ? &chain[i + 1] : nullptr;
		}
		Mem cm;
		Bytes big = push(cm.ctx, ndr_push_ExtendedErrorInfo, &chain[0]);
		ASSERT_FALSE(big.empty());
		struct ExtendedErrorInfo *head = hpool_zero(cm.ctx, struct ExtendedErrorInfo);
		ASSERT_EQ(pull(cm.ctx, ndr_pull_ExtendedErrorInfo, big, head), NDR_ERR_SUCCESS);
		size_t count = 0;
		const struct ExtendedErrorInfo *last = nullptr;
		for (const struct ExtendedErrorInfo *e = head; e != nullptr; e = e->next) {
			last = e;
			count++;
		}
		EXPECT_EQ(count, n);
		EXPECT_EQ(last->generating_component, (uint32_t)(n - 1));
		EXPECT_STREQ(last->computer_name.n.name.string, "h");
		std::string t = print_of(cm.ctx, ndr_print_ExtendedErrorInfo, (const struct ExtendedErrorInfo *)head);
		EXPECT_TRUE(has(t, "<further records not printed>"));
	});
}

// Every secret of every blob filled with bytes of 0xE7 (or the text
// "zqxjv"): the print shows none of them unless it was asked to.
TEST(NdrDrsblobs, SecretsAreRedacted)
{
	Mem m;
	Bytes e7(16, 0xE7);
	std::vector<std::string> texts;
	struct supplementalCredentialsPackage pkg = {0, 0, 0, "Primary:CLEARTEXT", "zqxjv"};
	struct supplementalCredentialsBlob sc = {};
	sc.sub.num_packages = 1;
	sc.sub.packages = &pkg;
	struct package_PrimaryKerberosKey3 k3 = {};
	k3.value = blob_of(m.ctx, e7);
	struct package_PrimaryKerberosBlob kb3 = {};
	kb3.version = 3;
	kb3.ctr.ctr3.num_keys = 1;
	kb3.ctr.ctr3.keys = &k3;
	struct package_PrimaryKerberosKey4 k4 = {};
	k4.value = blob_of(m.ctx, e7);
	struct package_PrimaryKerberosBlob kb4 = {};
	kb4.version = 4;
	kb4.ctr.ctr4.num_keys = kb4.ctr.ctr4.num_old_keys = kb4.ctr.ctr4.num_older_keys = 1;
	kb4.ctr.ctr4.keys = kb4.ctr.ctr4.old_keys = kb4.ctr.ctr4.older_keys = &k4;
	struct package_PrimaryCLEARTEXTBlob ct = {data_blob_const(e7.data(), e7.size())};
	struct package_PrimaryWDigestHash h;
	memset(h.hash, 0xE7, 16);
	struct package_PrimaryWDigestBlob wd = {0, 0, 1, 0, 0, &h};
	struct AuthenticationInformation ai[2] = {auth_entry(TRUST_AUTH_TYPE_CLEAR, e7.data(), 16),
	                                          auth_entry(TRUST_AUTH_TYPE_NT4OWF)};
	memset(ai[1].AuthInfo.nt4owf.password.hash, 0xE7, 16);
	ai[0].LastUpdateTime = ai[1].LastUpdateTime = 0;
	struct trustDomainPasswords tp = {};
	tp.outgoing.count = 2;
	tp.outgoing.current = {2, ai};
	tp.incoming.previous = {2, ai};

	auto both = [&](const std::string &redacted, const std::string &full) {
		texts.push_back(redacted);
		for (const char *s : {"e7", "E7", "zqxjv"}) {
			EXPECT_FALSE(has(redacted, s)) << s << " in\n" << redacted;
		}
		EXPECT_TRUE(has(redacted, "<redacted>")) << redacted;
		EXPECT_TRUE(has(full, "e7") || has(full, "E7") || has(full, "zqxjv")) << full;
	};
	both(print_of(m.ctx, ndr_print_supplementalCredentialsBlob, &sc),
	     print_of(m.ctx, ndr_print_supplementalCredentialsBlob, &sc, 0, true));
	both(print_of(m.ctx, ndr_print_package_PrimaryKerberosBlob, &kb3),
	     print_of(m.ctx, ndr_print_package_PrimaryKerberosBlob, &kb3, 0, true));
	both(print_of(m.ctx, ndr_print_package_PrimaryKerberosBlob, &kb4),
	     print_of(m.ctx, ndr_print_package_PrimaryKerberosBlob, &kb4, 0, true));
	both(print_of(m.ctx, ndr_print_package_PrimaryCLEARTEXTBlob, &ct),
	     print_of(m.ctx, ndr_print_package_PrimaryCLEARTEXTBlob, &ct, 0, true));
	both(print_of(m.ctx, ndr_print_package_PrimaryWDigestBlob, &wd),
	     print_of(m.ctx, ndr_print_package_PrimaryWDigestBlob, &wd, 0, true));
	both(print_of(m.ctx, ndr_print_trustDomainPasswords, &tp),
	     print_of(m.ctx, ndr_print_trustDomainPasswords, &tp, 0, true));
	// and pulled back from their bytes, under set values too
	Bytes b = push(m.ctx, ndr_push_trustDomainPasswords, &tp);
	struct trustDomainPasswords back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_trustDomainPasswords, b, &back), NDR_ERR_SUCCESS);
	both(print_of(m.ctx, ndr_print_trustDomainPasswords, &back, NDR_FLAG_PRINT_SET_VALUES),
	     print_of(m.ctx, ndr_print_trustDomainPasswords, &back, 0, true));
}

TEST(NdrDrsblobs, AllocationFailures)
{
	Mem m;
	struct supplementalCredentialsPackage pkg[2] = {{0, 0, 0, "Packages", "4b00"}, {0, 0, 0, "x", "abc"}};
	struct supplementalCredentialsBlob sc = {};
	sc.sub.num_packages = 2;
	sc.sub.packages = pkg;
	struct package_PrimaryKerberosKey4 k4 = {};
	k4.value = blob_of(m.ctx, hex("0102"));
	struct package_PrimaryKerberosBlob kb = {};
	kb.version = 4;
	kb.ctr.ctr4.salt.string = "salt";
	kb.ctr.ctr4.num_keys = kb.ctr.ctr4.num_old_keys = 1;
	kb.ctr.ctr4.keys = kb.ctr.ctr4.old_keys = &k4;
	uint8_t pw[5] = {1, 2, 3, 4, 5};
	struct AuthenticationInformation ai[2] = {auth_entry(TRUST_AUTH_TYPE_CLEAR, pw, 5),
	                                          auth_entry(TRUST_AUTH_TYPE_VERSION)};
	struct trustDomainPasswords tp = {};
	tp.outgoing.count = 2;
	tp.outgoing.current = {2, ai};
	tp.incoming.previous = {2, ai};
	struct dom_sid sid;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &sid));
	uint8_t bin[2] = {1, 2};
	struct ForestTrustInfoRecordArmor fr[2] = {};
	fr[0].record.type = FOREST_TRUST_DOMAIN_INFO;
	fr[0].record.data.info.sid = sid;
	fr[0].record.data.info.dns_name.string = "a.b";
	fr[1].record.type = (enum ForestTrustInfoRecordType)9;
	fr[1].record.data.data = {2, bin};
	struct ForestTrustInfo fti = {1, 2, fr};
	struct ExtendedErrorParam p = {};
	p.type = EXTENDED_ERROR_PARAM_TYPE_ASCII_STRING;
	p.p.a_string = {2, "ab"};
	struct ExtendedErrorInfo ee[3] = {};
	for (int i = 0; i < 3; i++) {
		ee[i].computer_name.present = EXTENDED_ERROR_COMPUTER_NAME_NOT_PRESENT;
		ee[i].num_params = 1;
		ee[i].params = &p;
		ee[i].next = i < 2 ? &ee[i + 1] : nullptr;
	}

	auto run = [&](const char *what, auto *record, auto pushfn, auto pullfn, auto printfn) {
		SCOPED_TRACE(what);
		alloc_round_trip(m.ctx, record, pushfn, pullfn, printfn);
	};
	run("supplemental credentials", &sc, ndr_push_supplementalCredentialsBlob, ndr_pull_supplementalCredentialsBlob,
	    ndr_print_supplementalCredentialsBlob);
	run("kerberos keys", &kb, ndr_push_package_PrimaryKerberosBlob, ndr_pull_package_PrimaryKerberosBlob,
	    ndr_print_package_PrimaryKerberosBlob);
	run("trust passwords", &tp, ndr_push_trustDomainPasswords, ndr_pull_trustDomainPasswords,
	    ndr_print_trustDomainPasswords);
	run("forest trust", &fti, ndr_push_ForestTrustInfo, ndr_pull_ForestTrustInfo, ndr_print_ForestTrustInfo);
	run("error chain", &ee[0], ndr_push_ExtendedErrorInfo, ndr_pull_ExtendedErrorInfo, ndr_print_ExtendedErrorInfo);
}
