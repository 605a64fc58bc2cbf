// Secret values against an independent implementation: what we encrypt
// impacket decrypts, and what pycryptodome makes we decrypt.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb_repl.h>
#include <korvi/hpool.h>
#include <korvi/util_genrand.h>

#include "common/command.h"
#include "common/temp_dir.h"
#include "dsdb_repl/repl_test_util.h"

namespace {

using repl_test::Bytes;
using repl_test::from_hex;
using repl_test::to_hex;

TEST(SecretsReference, OursDecryptWithImpacket)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	korvi::test::temp_dir dir("secrets");
	ASSERT_TRUE(dir.ok());
	std::ostringstream lines;
	std::vector<std::string> plains;
	const uint32_t rids[] = {0, 500, 1104, 0x80000001};
	for (int i = 0; i < 40; i++) {
		uint32_t rid = rids[i % 4];
		Bytes skey(i % 5 == 0 ? 8 : 16), plain(rid != 0 ? 16 * (1 + i % 3) : (size_t)(i * 3));
		generate_random_buffer(skey.data(), (int)skey.size());
		generate_random_buffer(plain.data(), (int)plain.size());
		DATA_BLOB k = {skey.data(), skey.size()}, in = {plain.data(), plain.size()}, out;
		ASSERT_TRUE(W_ERROR_IS_OK(drsuapi_encrypt_attribute_value(mem, &k, rid != 0, rid, &in, &out)));
		lines << to_hex(skey) << " " << rid << " " << to_hex(Bytes(out.data, out.data + out.length)) << "\n";
		plains.push_back(to_hex(plain));
	}
	std::string path = dir.write("values", lines.str());
	std::istringstream got(korvi::test::python_output("tests/dsdb_repl/secret_reference.py", "decrypt " + path));
	std::string hex;
	size_t n = 0;
	while (got >> hex) {
		ASSERT_LT(n, plains.size());
		EXPECT_EQ(hex, plains[n]) << n;
		n++;
	}
	EXPECT_EQ(n, plains.size());
	hpool_free(mem);
}

TEST(SecretsReference, PycryptodomeValuesDecrypt)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	std::istringstream in(korvi::test::python_output("tests/dsdb_repl/secret_reference.py", "make 5 60"));
	std::string skey_hex, plain_hex, value_hex;
	uint32_t rid;
	int n = 0;
	while (in >> skey_hex >> rid >> plain_hex >> value_hex) {
		SCOPED_TRACE(value_hex);
		Bytes skey = from_hex(skey_hex), value = from_hex(value_hex);
		DATA_BLOB k = {skey.data(), skey.size()}, v = {value.data(), value.size()}, out;
		ASSERT_TRUE(W_ERROR_IS_OK(drsuapi_decrypt_attribute_value(mem, &k, rid != 0, rid, &v, &out)));
		EXPECT_EQ(to_hex(Bytes(out.data, out.data + out.length)), plain_hex);
		n++;
	}
	EXPECT_EQ(n, 60);
	hpool_free(mem);
}

} // namespace
