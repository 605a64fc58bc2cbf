// Encryption types, keys, keytab names, keytab copies, addresses, e-data
// and the status tables, without a KDC.
#include <gtest/gtest.h>

#include <korvi/crypto.h>
#include <korvi/hpool.h>
#include <korvi/krb5_wrap.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/temp_dir.h"

namespace {

struct Krb5Wrap : ::testing::Test {
	krb5_context ctx = nullptr;
	void SetUp() override { ASSERT_EQ(krb5_init_context(&ctx), 0); }
	void TearDown() override { krb5_free_context(ctx); }

	krb5_keyblock key_from(const char *pw, krb5_enctype type, const char *principal, const krb5_data *salt)
	{
		krb5_principal p = nullptr;
		if (principal != nullptr) {
			EXPECT_EQ(krb5_parse_name(ctx, principal, &p), 0);
		}
		krb5_data pwd{strlen(pw), const_cast<char *>(pw)};
		krb5_keyblock key{};
		EXPECT_EQ(smb_krb5_create_key_from_string(ctx, p, salt, &pwd, type, &key), 0);
		if (p != nullptr) {
			krb5_free_principal(ctx, p);
		}
		return key;
	}

	void add_entry(krb5_keytab kt, const char *principal, krb5_kvno kvno, krb5_enctype type, uint8_t fill)
	{
		krb5_keytab_entry e{};
		ASSERT_EQ(krb5_parse_name(ctx, principal, &e.principal), 0);
		e.vno = kvno;
		uint8_t bytes[16];
		memset(bytes, fill, sizeof(bytes));
		ASSERT_EQ(krb5_keyblock_init(ctx, type, bytes, sizeof(bytes), &e.keyblock), 0);
		ASSERT_EQ(krb5_kt_add_entry(ctx, kt, &e), 0);
		krb5_kt_free_entry(ctx, &e);
	}

	std::vector<std::string> list(const char *name)
	{
		std::vector<std::string> out;
		krb5_keytab kt;
		EXPECT_EQ(krb5_kt_resolve(ctx, name, &kt), 0);
		krb5_kt_cursor c;
		krb5_keytab_entry e;
		if (krb5_kt_start_seq_get(ctx, kt, &c) == 0) {
			while (krb5_kt_next_entry(ctx, kt, &e, &c) == 0) {
				char *n = nullptr;
				krb5_unparse_name(ctx, e.principal, &n);
				out.push_back(std::string(n) + "/" + std::to_string(e.vno) + "/" +
				              std::to_string(e.keyblock.keytype) + "/" +
				              std::to_string(((uint8_t *)e.keyblock.keyvalue.data)[0]));
				krb5_xfree(n);
				krb5_kt_free_entry(ctx, &e);
			}
			krb5_kt_end_seq_get(ctx, kt, &c);
		}
		krb5_kt_close(ctx, kt);
		return out;
	}
};

TEST_F(Krb5Wrap, EnctypeBitmaps)
{
	const krb5_enctype *all = korvi_all_enctypes();
	EXPECT_EQ(std::vector<int>(all, all + 6), (std::vector<int>{1, 3, 17, 18, 23, 0}));
	EXPECT_EQ(kerberos_enctype_to_bitmap(ENCTYPE_AES128_CTS_HMAC_SHA1_96), 0x08u);
	EXPECT_EQ(kerberos_enctype_to_bitmap((krb5_enctype)16), 0u);
	EXPECT_EQ(ms_suptype_to_ietf_enctype(0x20), ENCTYPE_NULL);

	struct {
		uint32_t bitmap;
		std::vector<int> want;
	} cases[] = {{0, {0}}, {0x1F, {1, 3, 23, 17, 18, 0}}, {0xFFFFFFE0, {0}}, {0x18, {17, 18, 0}}};
	for (const auto &c : cases) {
		HPOOL_CTX *mem = hpool_new(nullptr);
		krb5_enctype *list = nullptr;
		ASSERT_EQ(ms_suptypes_to_ietf_enctypes(mem, c.bitmap, &list), 0);
		std::vector<int> got;
		for (size_t i = 0;; i++) {
			got.push_back(list[i]);
			if (list[i] == 0) {
				break;
			}
		}
		EXPECT_EQ(got, c.want) << std::hex << c.bitmap;
		hpool_free(mem);
	}
	korvi::test::run_alloc_failures([](HPOOL_CTX *mem) {
		krb5_enctype *list = nullptr;
		return ms_suptypes_to_ietf_enctypes(mem, 0x1F, &list) == 0;
	});
}

// A keytab's key type is an int from the file: one outside every known
// encryption type reads as none, never as an enctype the enumeration cannot
// hold (a 16-bit keytab field reaches 32767; the enumeration ends at 8191).
TEST_F(Krb5Wrap, KeytabKeyTypeOutsideTheKnownOnes)
{
	struct {
		int keytype;
		krb5_enctype want;
	} cases[] = {{ENCTYPE_AES256_CTS_HMAC_SHA1_96, ENCTYPE_AES256_CTS_HMAC_SHA1_96},
	             {KRB5_ENCTYPE_CRAM_MD5_NONE, KRB5_ENCTYPE_CRAM_MD5_NONE},
	             {20000, ENCTYPE_NULL},
	             {-20000, ENCTYPE_NULL}};
	for (const auto &c : cases) {
		krb5_keytab_entry e = {};
		e.keyblock.keytype = c.keytype;
		EXPECT_EQ((int)smb_get_enctype_from_kt_entry(&e), (int)c.want) << c.keytype;
	}
}

TEST_F(Krb5Wrap, Rc4KeyIsTheNtHashAndIgnoresTheSalt)
{
	for (const char *pw : {"pw1", ""}) {
		krb5_data salt{4, const_cast<char *>("SALT")};
		krb5_keyblock key = key_from(pw, ENCTYPE_ARCFOUR_HMAC, nullptr, &salt);
		EXPECT_EQ(key.keytype, ENCTYPE_ARCFOUR_HMAC);
		// UTF-16LE of an ASCII password: each byte followed by a zero byte.
		std::vector<uint8_t> utf16;
		for (const char *p = pw; *p != 0; p++) {
			utf16.push_back((uint8_t)*p);
			utf16.push_back(0);
		}
		uint8_t want[16];
		mdfour(want, utf16.data(), (int32_t)utf16.size());
		ASSERT_EQ(key.keyvalue.length, 16u);
		EXPECT_EQ(memcmp(key.keyvalue.data, want, 16), 0) << '"' << pw << '"';
		krb5_free_keyblock_contents(ctx, &key);
	}
	krb5_data pwd{3, const_cast<char *>("pw1")};
	krb5_keyblock key{};
	EXPECT_EQ(smb_krb5_create_key_from_string(ctx, nullptr, nullptr, &pwd, ENCTYPE_ARCFOUR_HMAC, &key), -1);
}

TEST_F(Krb5Wrap, AesKeyUsesPrincipalSaltOrTheGivenOne)
{
	// The default salt of alice@KORVI.TEST is "KORVI.TESTalice".
	krb5_keyblock by_princ = key_from("pw1", ENCTYPE_AES256_CTS_HMAC_SHA1_96, "alice@KORVI.TEST", nullptr);
	krb5_data salt{15, const_cast<char *>("KORVI.TESTalice")};
	krb5_keyblock by_salt = key_from("pw1", ENCTYPE_AES256_CTS_HMAC_SHA1_96, nullptr, &salt);
	ASSERT_EQ(by_princ.keyvalue.length, 32u);
	EXPECT_EQ(memcmp(by_princ.keyvalue.data, by_salt.keyvalue.data, 32), 0);
	krb5_free_keyblock_contents(ctx, &by_princ);
	krb5_free_keyblock_contents(ctx, &by_salt);
}

TEST_F(Krb5Wrap, PrincipalNamesRoundTrip)
{
	krb5_principal p = nullptr;
	ASSERT_EQ(smb_krb5_parse_name(ctx, "cifs/srv.korvi.test@KORVI.TEST", &p), 0);
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *name = nullptr;
	ASSERT_EQ(smb_krb5_unparse_name(mem, ctx, p, &name), 0);
	EXPECT_STREQ(name, "cifs/srv.korvi.test@KORVI.TEST");
	EXPECT_STREQ(smb_krb5_principal_get_comp_string(mem, ctx, p, 1), "srv.korvi.test");
	EXPECT_EQ(smb_krb5_principal_get_comp_string(mem, ctx, p, 2), nullptr);
	const krb5_data *c = krb5_princ_component(ctx, p, 0);
	EXPECT_EQ(std::string((const char *)c->data, c->length), "cifs");
	char *realm = smb_krb5_principal_get_realm(ctx, p);
	EXPECT_STREQ(realm, "KORVI.TEST");
	free(realm);
	krb5_free_principal(ctx, p);
	hpool_free(mem);
}

TEST_F(Krb5Wrap, KeytabNames)
{
	korvi::test::temp_dir dir("krb5");
	std::string path = dir.path() + "/kt";
	std::string long_path = "/" + std::string(1099, 'k');
	struct {
		std::string name;
		krb5_error_code want;
		std::string resolved;
	} cases[] = {
	        {"relative/kt", KRB5_KT_BADNAME, ""},    {path, 0, "FILE:" + path},
	        {"WRFILE:" + path, 0, "WRFILE:" + path}, {"FILE:" + path, 0, "FILE:" + path},
	        {long_path, 0, "FILE:" + long_path},     {long_path + "k", KRB5_CONFIG_NOTENUFSPACE, ""},
	};
	ASSERT_EQ(long_path.size(), 1100u);
	HPOOL_CTX *mem = hpool_new(nullptr);
	for (const auto &c : cases) {
		krb5_keytab kt = nullptr;
		ASSERT_EQ(smb_krb5_open_keytab(ctx, c.name.c_str(), true, &kt), c.want) << c.name.size();
		// The name read back is cut at the library's buffer of 1098.
		if (c.want == 0 && c.name.size() < 1000) {
			const char *got = nullptr;
			ASSERT_EQ(smb_krb5_keytab_name(mem, ctx, kt, &got), 0);
			// The library names a file keytab by its path alone.
			EXPECT_EQ(std::string(got), c.resolved.substr(c.resolved.find(':') + 1));
		}
		if (kt != nullptr) {
			krb5_kt_close(ctx, kt);
		}
	}
	hpool_free(mem);
}

TEST_F(Krb5Wrap, DefaultKeytabForWriting)
{
	korvi::test::temp_dir dir("krb5");
	struct {
		std::string dflt;
		krb5_error_code want;
		std::string resolved;
	} cases[] = {
	        {"ANY:FILE:" + dir.path() + "/a,FILE:" + dir.path() + "/b", 0, dir.path() + "/a"},
	        {"MEMORY:only", KRB5_KT_UNKNOWN_TYPE, ""},
	        {"FILE:relative", KRB5_KT_BADNAME, ""},
	        {"MEMORY:x," + dir.path() + "/c", 0, dir.path() + "/c"},
	};
	for (const auto &c : cases) {
		std::string conf = dir.path() + "/krb5.conf";
		FILE *f = fopen(conf.c_str(), "w");
		fprintf(f, "[libdefaults]\n\tdefault_keytab_name = %s\n", c.dflt.c_str());
		fclose(f);
		krb5_context c2 = nullptr;
		const char *files[] = {conf.c_str(), nullptr};
		ASSERT_EQ(krb5_init_context(&c2), 0);
		ASSERT_EQ(krb5_set_config_files(c2, const_cast<char **>(files)), 0);
		krb5_keytab kt = nullptr;
		ASSERT_EQ(smb_krb5_open_keytab(c2, nullptr, true, &kt), c.want) << c.dflt;
		if (kt != nullptr) {
			char name[1100];
			ASSERT_EQ(krb5_kt_get_name(c2, kt, name, sizeof(name)), 0);
			EXPECT_EQ(std::string(name), c.resolved);
			krb5_kt_close(c2, kt);
		}
		krb5_free_context(c2);
	}
}

TEST_F(Krb5Wrap, KeytabCopies)
{
	korvi::test::temp_dir dir("krb5");
	std::string src = "FILE:" + dir.path() + "/src";
	std::string dst = "FILE:" + dir.path() + "/dst";
	krb5_keytab s;
	krb5_keytab d;
	ASSERT_EQ(krb5_kt_resolve(ctx, src.c_str(), &s), 0);
	ASSERT_EQ(krb5_kt_resolve(ctx, dst.c_str(), &d), 0);
	add_entry(s, "host/a@R", 2, ENCTYPE_ARCFOUR_HMAC, 1);
	add_entry(s, "host/a@R", 2, ENCTYPE_AES128_CTS_HMAC_SHA1_96, 2);
	add_entry(s, "host/b@R", 3, ENCTYPE_ARCFOUR_HMAC, 3);
	// Already in the destination with another key: it keeps its own.
	add_entry(d, "host/b@R", 3, ENCTYPE_ARCFOUR_HMAC, 9);
	krb5_kt_close(ctx, s);
	krb5_kt_close(ctx, d);

	ASSERT_EQ(kt_copy(ctx, src.c_str(), dst.c_str()), 0);
	EXPECT_EQ(list(dst.c_str()),
	          (std::vector<std::string>{"host/b@R/3/23/9", "host/a@R/2/23/1", "host/a@R/2/17/2"}));

	std::string one = "FILE:" + dir.path() + "/one";
	const krb5_enctype none_there[] = {ENCTYPE_DES_CBC_CRC, ENCTYPE_DES_CBC_MD5, ENCTYPE_NULL};
	EXPECT_EQ(kt_copy_one_principal(ctx, src.c_str(), one.c_str(), "host/a@R", 2, none_there), KRB5_KT_NOTFOUND);
	const krb5_enctype last_missing[] = {ENCTYPE_AES128_CTS_HMAC_SHA1_96, ENCTYPE_DES_CBC_MD5, ENCTYPE_NULL};
	EXPECT_EQ(kt_copy_one_principal(ctx, src.c_str(), one.c_str(), "host/a@R", 2, last_missing), 0);
	EXPECT_EQ(list(one.c_str()), (std::vector<std::string>{"host/a@R/2/17/2"}));
	EXPECT_EQ(kt_copy(ctx, "NOSUCHTYPE:x", dst.c_str()), KRB5_KT_UNKNOWN_TYPE);
}

TEST_F(Krb5Wrap, Addresses)
{
	struct sockaddr_storage ss {};
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, "192.0.2.7", &sin->sin_addr);
	krb5_address a;
	ASSERT_TRUE(setup_kaddr(&a, &ss));
	EXPECT_EQ(a.addr_type, KRB5_ADDRESS_INET);
	ASSERT_EQ(a.address.length, 4u);
	EXPECT_EQ(memcmp(a.address.data, "\xc0\x00\x02\x07", 4), 0);
	ss.ss_family = AF_INET6;
	EXPECT_FALSE(setup_kaddr(&a, &ss));

	struct {
		const char *name;
		const char *want;
	} cases[] = {
	        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO "}, {"AB", "AB              "}, {"", "                "}};
	for (const auto &c : cases) {
		smb_krb5_address_list *l = nullptr;
		ASSERT_EQ(smb_krb5_gen_netbios_krb5_address(&l, c.name), 0);
		ASSERT_EQ(l->addrs->len, 1u);
		EXPECT_EQ(l->addrs->val[0].addr_type, KRB5_ADDRESS_NETBIOS);
		ASSERT_EQ(l->addrs->val[0].address.length, 16u);
		EXPECT_EQ(std::string((const char *)l->addrs->val[0].address.data, 16), c.want);
		EXPECT_EQ(smb_krb5_free_addresses(ctx, l), 0);
	}
	EXPECT_EQ(smb_krb5_free_addresses(ctx, nullptr), 0);
}

TEST_F(Krb5Wrap, EdataWrapper)
{
	// SEQUENCE { [1] INTEGER type, [2] OCTET STRING value }
	auto wrap = [](uint8_t type) {
		return std::vector<uint8_t>{0x30, 0x0d, 0xa1, 0x03, 0x02, 0x01, type, 0xa2,
		                            0x06, 0x04, 0x04, 0xde, 0xad, 0xbe, 0xef};
	};
	HPOOL_CTX *mem = hpool_new(nullptr);
	std::vector<uint8_t> good = wrap(3);
	DATA_BLOB in{good.data(), good.size()};
	DATA_BLOB out{};
	ASSERT_TRUE(unwrap_edata_ntstatus(mem, &in, &out));
	EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.length),
	          (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
	std::vector<uint8_t> bad = wrap(2);
	in = {bad.data(), bad.size()};
	EXPECT_FALSE(unwrap_edata_ntstatus(mem, &in, &out));
	in = {good.data(), good.size() - 2};
	EXPECT_FALSE(unwrap_edata_ntstatus(mem, &in, &out));
	in = {nullptr, 0};
	EXPECT_FALSE(unwrap_edata_ntstatus(mem, &in, &out));
	hpool_free(mem);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		DATA_BLOB i{good.data(), good.size()};
		DATA_BLOB o{};
		return unwrap_edata_ntstatus(m, &i, &o);
	});
}

TEST(Krb5Status, BothTables)
{
	struct {
		krb5_error_code k;
		NTSTATUS nt;
	} to_nt[] = {
	        {0, NT_STATUS_OK},
	        {25, NT_STATUS_PASSWORD_EXPIRED},
	        {KRB5KDC_ERR_KEY_EXPIRED, NT_STATUS_PASSWORD_EXPIRED},
	        {KRB5KDC_ERR_PREAUTH_FAILED, NT_STATUS_LOGON_FAILURE},
	        {KRB5_KDC_UNREACH, NT_STATUS_NO_LOGON_SERVERS},
	        {KRB5KRB_AP_ERR_SKEW, NT_STATUS_TIME_DIFFERENCE_AT_DC},
	        {KRB5_CC_IO, NT_STATUS_UNEXPECTED_IO_ERROR},
	        {KRB5_REALM_CANT_RESOLVE, NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND},
	        {ENOMEM, NT_STATUS_NO_MEMORY},
	        {KRB5KDC_ERR_NONE, NT_STATUS_UNSUCCESSFUL},
	        {KRB5_KT_END, NT_STATUS_UNSUCCESSFUL},
	};
	for (const auto &c : to_nt) {
		EXPECT_EQ(NT_STATUS_V(krb5_to_nt_status(c.k)), NT_STATUS_V(c.nt)) << c.k;
	}
	EXPECT_EQ(nt_status_to_krb5(NT_STATUS_OK), 0);
	EXPECT_EQ(nt_status_to_krb5(NT_STATUS_NO_LOGON_SERVERS), (krb5_error_code)0x96C73A9C);
	EXPECT_EQ(nt_status_to_krb5(NT_STATUS_LOGON_FAILURE), (krb5_error_code)0x96C73A18);
	EXPECT_EQ(nt_status_to_krb5(NT_STATUS_ACCESS_DENIED), (krb5_error_code)0x96C73A3C);
}

} // namespace
