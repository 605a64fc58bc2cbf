// The netlogon chain, password buffers and the server-side response check
// against independent implementations: impacket.dcerpc.v5.nrpc and
// impacket.ntlm, python3-cryptography's RC4 and MD5.
#include <gtest/gtest.h>

#include <korvi/netlogon_creds.h>
#include <korvi/ntlm.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/hex.h"

using korvi::test::hex;
using korvi::test::unhex;

namespace {

std::string checker(const std::string &args)
{
	return korvi::test::python_output("tests/security/secprim_check.py", args);
}

struct netr_Credential cred_of(const std::string &h)
{
	struct netr_Credential r;
	auto v = unhex(h);
	memcpy(r.data, v.data(), 8);
	return r;
}

TEST(NetlogonImpacket, ChainDesStrongAes)
{
	HPOOL_CTX *mem = hpool_init("nrpc");
	struct samr_Password mp;
	E_md4hash("MachinePassw0rd", mp.hash);
	const std::string pw = hex(mp.hash, 16);
	struct Kind {
		const char *name;
		uint32_t flags;
	} kinds[] = {{"des", 0},
	             {"strong", NETLOGON_NEG_STRONG_KEYS},
	             {"aes", NETLOGON_NEG_SUPPORTS_AES | NETLOGON_NEG_STRONG_KEYS}};
	const char *challenges[][2] = {{"0102030405060708", "1112131415161718"},
	                               {"ffffffffffffffff", "0200000003000000"}};
	for (const auto &k : kinds) {
		for (const auto &ch : challenges) {
			SCOPED_TRACE(std::string(k.name) + " " + ch[0]);
			std::istringstream out(
			        checker(std::string("nrpc ") + k.name + " " + pw + " " + ch[0] + " " + ch[1] + " 40"));
			std::string sk, c0, s0;
			ASSERT_TRUE(out >> sk >> c0 >> s0);
			struct netr_Credential cc = cred_of(ch[0]), sc = cred_of(ch[1]), initial, srv;
			auto *cl = netlogon_creds_client_init(mem, "PC$", "PC", SEC_CHAN_WKSTA, &cc, &sc, &mp, &initial,
			                                      k.flags);
			ASSERT_NE(cl, nullptr);
			EXPECT_EQ(hex(cl->session_key, 16), sk);
			EXPECT_EQ(hex(initial.data, 8), c0);
			struct netr_Credential their_client = cred_of(c0);
			auto *sv = netlogon_creds_server_init(mem, "PC$", "PC", SEC_CHAN_WKSTA, &cc, &sc, &mp,
			                                      &their_client, &srv, k.flags);
			ASSERT_NE(sv, nullptr);
			EXPECT_EQ(hex(srv.data, 8), s0);
			uint64_t ts;
			std::string cred, server;
			int steps = 0;
			while (out >> ts >> cred >> server) {
				struct netr_Authenticator a = {}, ret = {};
				a.cred = cred_of(cred);
				a.timestamp = (time_t)ts;
				ASSERT_TRUE(NT_STATUS_IS_OK(netlogon_creds_server_step_check(sv, &a, &ret))) << steps;
				EXPECT_EQ(hex(ret.cred.data, 8), server) << steps;
				steps++;
			}
			EXPECT_EQ(steps, 40);
		}
	}
	hpool_free(mem);
}

TEST(NtlmCheckImpacket, ResponsesTable)
{
	HPOOL_CTX *mem = hpool_init("check");
	const std::string chal_h = "0123456789abcdef";
	auto chal_v = unhex(chal_h);
	DATA_BLOB chal = {chal_v.data(), 8};
	struct samr_Password nt, lm;
	E_md4hash("Secret", nt.hash);
	E_deshash("Secret", lm.hash);
	struct Want {
		const char *name;
		NTSTATUS status;
	} wants[] = {
	        {"v1", NT_STATUS_OK},
	        {"v1-wrong", NT_STATUS_WRONG_PASSWORD},
	        {"v2", NT_STATUS_OK},
	        {"v2-user-case", NT_STATUS_OK},
	        {"v2-upper-domain", NT_STATUS_OK},
	        {"v2-empty-domain", NT_STATUS_OK},
	        {"v2-wrong", NT_STATUS_WRONG_PASSWORD},
	        {"lmv2", NT_STATUS_OK},
	        {"lmv2-wrong", NT_STATUS_WRONG_PASSWORD},
	};
	std::istringstream out(checker("responses " + chal_h));
	std::string name, user, dom, nt_h, lm_h;
	size_t i = 0;
	while (out >> name >> user >> dom >> nt_h >> lm_h) {
		ASSERT_LT(i, sizeof(wants) / sizeof(wants[0]));
		ASSERT_EQ(name, wants[i].name);
		std::vector<uint8_t> ntv = nt_h == "-" ? std::vector<uint8_t>() : unhex(nt_h);
		std::vector<uint8_t> lmv = lm_h == "-" ? std::vector<uint8_t>() : unhex(lm_h);
		DATA_BLOB ntr = {ntv.data(), ntv.size()}, lmr = {lmv.data(), lmv.size()};
		DATA_BLOB uk = {}, lk = {};
		// LM off: an LM response only ever proves the upper-cased password
		NTSTATUS st = ntlm_password_check(mem, false, true, 0, &chal, &lmr, &ntr, "bob", user.c_str(),
		                                  dom == "-" ? "" : dom.c_str(), &lm, &nt, &uk, &lk);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(wants[i].status)) << name;
		i++;
	}
	EXPECT_EQ(i, sizeof(wants) / sizeof(wants[0]));
	// plaintext: the UTF-16 password with an all-zero challenge
	std::vector<uint8_t> zero(8, 0), pw = {'S', 0, 'e', 0, 'c', 0, 'r', 0, 'e', 0, 't', 0};
	DATA_BLOB zc = {zero.data(), 8}, pwb = {pw.data(), pw.size()}, none = {nullptr, 0}, uk = {}, lk = {};
	EXPECT_TRUE(NT_STATUS_IS_OK(
	        ntlm_password_check(mem, false, false, 2, &zc, &none, &pwb, "bob", "bob", "dom", &lm, &nt, &uk, &lk)));
	EXPECT_EQ(uk.length, 0u);
	pw[0] = 's';
	EXPECT_EQ(NT_STATUS_V(ntlm_password_check(mem, false, false, 2, &zc, &none, &pwb, "bob", "bob", "dom", &lm, &nt,
	                                          &uk, &lk)),
	          NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	hpool_free(mem);
}

TEST(PwBufferCryptography, CrossDecode)
{
	HPOOL_CTX *mem = hpool_init("pwbuf");
	const std::string key_h = "00112233445566778899aabbccddeeff";
	auto key_v = unhex(key_h);
	DATA_BLOB key = {key_v.data(), key_v.size()};
	for (const char *pw : {"Hunter2", "p\xc3\xa4ssw\xc3\xb6rd", ""}) {
		std::istringstream out(checker("pwbuf " + key_h + " '" + pw + "'"));
		std::string salted_h, join_h;
		ASSERT_TRUE(out >> salted_h >> join_h);
		auto salted = unhex(salted_h);
		ASSERT_EQ(salted.size(), 532u);
		encode_or_decode_arc4_passwd_buffer(salted.data(), &key);
		char *got = nullptr;
		size_t n = 0;
		ASSERT_TRUE(decode_pw_buffer(mem, salted.data(), &got, &n, CHARSET_UTF16LE));
		EXPECT_STREQ(got, pw);
		auto join = unhex(join_h);
		struct wkssvc_PasswordBuffer pb;
		ASSERT_EQ(join.size(), sizeof(pb.data));
		memcpy(pb.data, join.data(), sizeof(pb.data));
		ASSERT_TRUE(W_ERROR_IS_OK(decode_wkssvc_join_password_buffer(mem, &pb, &key, &got)));
		EXPECT_STREQ(got, pw);

		struct wkssvc_PasswordBuffer *ours = nullptr;
		ASSERT_TRUE(W_ERROR_IS_OK(encode_wkssvc_join_password_buffer(mem, pw, &key, &ours)));
		std::string back = checker("unpwbuf " + key_h + " " + hex(ours->data, sizeof(ours->data)));
		EXPECT_EQ(back, std::string(pw) + "\n");
	}
	struct Row {
		uint32_t len;
		bool ok;
	} rows[] = {{512, true}, {513, false}, {0x80000000u, false}, {0x80000010u, false}};
	for (const auto &r : rows) {
		auto buf = unhex(checker("lenbuf " + key_h + " " + std::to_string(r.len)));
		ASSERT_EQ(buf.size(), 532u);
		encode_or_decode_arc4_passwd_buffer(buf.data(), &key);
		DATA_BLOB raw = {};
		EXPECT_EQ(extract_pw_from_buffer(mem, buf.data(), &raw), r.ok) << r.len;
	}
	hpool_free(mem);
}

} // namespace

#include <korvi/ndr_secchan.h>
#include "ndr/typed_fn.h"

namespace {

TEST(NlAuthNrpc, RecordsBothWays)
{
	HPOOL_CTX *mem = hpool_init("nlauth");
	std::istringstream out(checker("nlauth"));
	std::string msg_h, sig_h, sha2_h;
	ASSERT_TRUE(out >> msg_h >> sig_h >> sha2_h);
	auto msg = unhex(msg_h);
	DATA_BLOB in = {msg.data(), msg.size()};
	struct NL_AUTH_MESSAGE m = {};
	ASSERT_EQ(ndr_pull_struct_blob(&in, mem, &m, korvi::ndr::pull_fn<ndr_pull_NL_AUTH_MESSAGE>), NDR_ERR_SUCCESS);
	EXPECT_STREQ(m.oem_netbios_domain.a, "KORVI");
	EXPECT_STREQ(m.oem_netbios_computer.a, "PC1");
	DATA_BLOB back = {};
	ASSERT_EQ(ndr_push_struct_blob(&back, mem, &m, korvi::ndr::push_fn<ndr_push_NL_AUTH_MESSAGE>), NDR_ERR_SUCCESS);
	// ours ends on the 4-byte trailer alignment
	EXPECT_EQ(hex(back.data, msg.size()), msg_h);

	auto sig = unhex(sig_h);
	in = {sig.data(), sig.size()};
	struct NL_AUTH_SIGNATURE s = {};
	ASSERT_EQ(ndr_pull_struct_blob_all(&in, mem, &s, korvi::ndr::pull_fn<ndr_pull_NL_AUTH_SIGNATURE>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(s.SealAlgorithm, NL_SEAL_RC4);
	ASSERT_EQ(ndr_push_struct_blob(&back, mem, &s, korvi::ndr::push_fn<ndr_push_NL_AUTH_SIGNATURE>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(hex(back.data, back.length), sig_h);
	auto sha2 = unhex(sha2_h);
	in = {sha2.data(), sha2.size()};
	struct NL_AUTH_SHA2_SIGNATURE s2 = {};
	ASSERT_EQ(ndr_pull_struct_blob_all(&in, mem, &s2, korvi::ndr::pull_fn<ndr_pull_NL_AUTH_SHA2_SIGNATURE>),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_struct_blob(&back, mem, &s2, korvi::ndr::push_fn<ndr_push_NL_AUTH_SHA2_SIGNATURE>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(hex(back.data, back.length), sha2_h);
	// a trailer we write, read by nrpc
	s.SealAlgorithm = NL_SEAL_AES128;
	s.SequenceNumber[0] = 0xEE;
	ASSERT_EQ(ndr_push_struct_blob(&back, mem, &s, korvi::ndr::push_fn<ndr_push_NL_AUTH_SIGNATURE>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(checker("nlsig " + hex(back.data, back.length)),
	          "0077 001a ffff ee01020304050607 1011121314151617 6465666768696a6b\n");
	hpool_free(mem);
}

} // namespace
