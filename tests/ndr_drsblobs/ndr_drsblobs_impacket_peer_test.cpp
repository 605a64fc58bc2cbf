// impacket's samr structures as the independent writer and reader of the
// supplemental credentials blob and its Kerberos and digest packages: what
// we push is the bytes impacket builds from the same values, what impacket
// builds we pull and push back unchanged, and impacket reads our bytes as
// those values.
#include "ndr_fs/ndr_fs_util.h"

#include <korvi/crypto.h>
#include <korvi/gen/ndr_drsblobs.h>

#include <vector>

using namespace ndrfs_test;

namespace {

const char *script = "tests/ndr_drsblobs/impacket_drsblobs.py";

DATA_BLOB *key_bytes(HPOOL_CTX *mem, int k, size_t n)
{
	Bytes b(n);
	for (size_t j = 0; j < n; j++) {
		b[j] = (uint8_t)((k * 16 + j) & 0xFF);
	}
	DATA_BLOB *d = hpool_zero(mem, DATA_BLOB);
	*d = data_blob_hpool(mem, b.data(), b.size());
	return d;
}

const char *const kSalt = "EXAMPLE.COMuser";

// Our bytes equal impacket's; impacket's pull and push back unchanged and
// impacket reads ours as the case's values.
template <typename T, typename Push, typename Pull>
void both_ways(HPOOL_CTX *mem, const char *name, const T *r, Push push_fn, Pull pull_fn)
{
	SCOPED_TRACE(name);
	std::string theirs = script_output(script, std::string("encode ") + name);
	Bytes ours = push(mem, push_fn, r);
	ASSERT_FALSE(ours.empty());
	EXPECT_EQ(to_hex(ours), theirs);
	EXPECT_EQ(script_output(script, std::string("check ") + name + " " + to_hex(ours)), "ok");
	T back;
	ASSERT_EQ(pull(mem, pull_fn, hex(theirs.c_str()), &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(push(mem, push_fn, &back)), theirs);
}

} // namespace

TEST(NdrDrsblobsImpacket, UserProperties)
{
	Mem m;
	struct supplementalCredentialsPackage p[2] = {
	        {0, 0, 0, "Packages", "4b00650072006200650072006f007300"},
	        {0, 0, 0, "Primary:CLEARTEXT", "700061007300730077006f0072006400"}};
	struct supplementalCredentialsBlob b = {};
	b.sub.num_packages = 2;
	b.sub.packages = p;
	both_ways(m.ctx, "user_properties", &b, ndr_push_supplementalCredentialsBlob,
	          ndr_pull_supplementalCredentialsBlob);
}

TEST(NdrDrsblobsImpacket, KerberosStoredCredentials)
{
	Mem m;
	struct package_PrimaryKerberosKey3 k3[3] = {};
	const std::pair<uint32_t, size_t> v3[3] = {{3, 8}, {1, 8}, {3, 8}};
	for (int i = 0; i < 3; i++) {
		k3[i].keytype = v3[i].first;
		k3[i].value = key_bytes(m.ctx, i, v3[i].second);
	}
	struct package_PrimaryKerberosBlob b3 = {};
	b3.version = 3;
	b3.ctr.ctr3.salt.string = kSalt;
	b3.ctr.ctr3.num_keys = 2;
	b3.ctr.ctr3.keys = &k3[0];
	b3.ctr.ctr3.num_old_keys = 1;
	b3.ctr.ctr3.old_keys = &k3[2];
	both_ways(m.ctx, "kerb_v3", &b3, ndr_push_package_PrimaryKerberosBlob, ndr_pull_package_PrimaryKerberosBlob);

	struct package_PrimaryKerberosKey4 k4[4] = {};
	const std::pair<uint32_t, size_t> v4[4] = {{18, 32}, {17, 16}, {18, 32}, {23, 16}};
	for (int i = 0; i < 4; i++) {
		k4[i].iteration_count = 4096;
		k4[i].keytype = v4[i].first;
		k4[i].value = key_bytes(m.ctx, i, v4[i].second);
	}
	struct package_PrimaryKerberosBlob b4 = {};
	b4.version = 4;
	struct package_PrimaryKerberosCtr4 &c = b4.ctr.ctr4;
	c.salt.string = kSalt;
	c.default_iteration_count = 4096;
	c.num_keys = 2;
	c.keys = &k4[0];
	c.num_old_keys = 1;
	c.old_keys = &k4[2];
	c.num_older_keys = 1;
	c.older_keys = &k4[3];
	both_ways(m.ctx, "kerb_v4", &b4, ndr_push_package_PrimaryKerberosBlob, ndr_pull_package_PrimaryKerberosBlob);
}

TEST(NdrDrsblobsImpacket, WDigestCredentials)
{
	Mem m;
	std::vector<struct package_PrimaryWDigestHash> h(29);
	for (int i = 0; i < 29; i++) {
		uint8_t in = (uint8_t)i;
		md5_context ctx;
		MD5Init(&ctx);
		MD5Update(&ctx, &in, 1);
		MD5Final(h[i].hash, &ctx);
	}
	struct package_PrimaryWDigestBlob w = {0, 0, 29, 0, 0, h.data()};
	both_ways(m.ctx, "wdigest", &w, ndr_push_package_PrimaryWDigestBlob, ndr_pull_package_PrimaryWDigestBlob);
}
