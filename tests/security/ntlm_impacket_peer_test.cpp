// NTLM against an independent implementation (python3-impacket): hashes and
// NTLMv2 responses over random, non-ASCII users, domains and passwords, and
// impacket's NTLMSSP tokens through our message records byte for byte.
#include <gtest/gtest.h>

#include <korvi/ntlm.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/hex.h"
#include "ndr/typed_fn.h"

using korvi::test::hex;
using korvi::test::unhex;

namespace {

std::string checker(const std::string &args)
{
	return korvi::test::python_output("tests/security/ntlm_check.py", args);
}

std::string text_of(const std::string &h)
{
	if (h == "-") {
		return "";
	}
	auto b = unhex(h);
	return std::string(b.begin(), b.end());
}

TEST(NtlmImpacket, RandomHashesAndV2Responses)
{
	std::istringstream lines(checker("hashes 17 200"));
	std::string user_h, dom_h, pw_h, lm_h, kr_h, chal_h, nt_h, lmr_h, key_h;
	int n = 0;
	while (lines >> user_h >> dom_h >> pw_h >> lm_h >> kr_h >> chal_h >> nt_h >> lmr_h >> key_h) {
		std::string user = text_of(user_h), dom = text_of(dom_h), pw = text_of(pw_h);
		SCOPED_TRACE(user_h + " " + dom_h + " " + pw_h);
		uint8_t nt[16], kr[16], lm[16];
		ASSERT_TRUE(E_md4hash(pw.c_str(), nt));
		if (lm_h != "-") {
			E_deshash(pw.c_str(), lm);
			EXPECT_EQ(hex(lm, 16), lm_h);
		}
		ASSERT_TRUE(ntv2_owf_gen(nt, user.c_str(), dom.c_str(), kr));
		EXPECT_EQ(hex(kr, 16), kr_h);

		auto chal = unhex(chal_h), ntr = unhex(nt_h), lmr = unhex(lmr_h);
		DATA_BLOB sc = {chal.data(), chal.size()};
		DATA_BLOB temp = {ntr.data() + 16, ntr.size() - 16};
		uint8_t proof[16], key[16], lmv2[16];
		SMBOWFencrypt_ntv2(kr, &sc, &temp, proof);
		EXPECT_EQ(hex(proof, 16), hex(ntr.data(), 16));
		SMBsesskeygen_ntv2(kr, proof, key);
		EXPECT_EQ(hex(key, 16), key_h);
		DATA_BLOB cc = {lmr.data() + 16, 8};
		SMBOWFencrypt_ntv2(kr, &sc, &cc, lmv2);
		EXPECT_EQ(hex(lmv2, 16), hex(lmr.data(), 16));

		// the whole response record reads as NTLMv2 and writes back equal
		HPOOL_CTX *mem = hpool_init("case");
		struct NTLMv2_RESPONSE r = {};
		DATA_BLOB in = {ntr.data(), ntr.size()};
		ASSERT_EQ(ndr_pull_struct_blob(&in, mem, &r, korvi::ndr::pull_fn<ndr_pull_NTLMv2_RESPONSE>),
		          NDR_ERR_SUCCESS);
		DATA_BLOB out = {};
		ASSERT_EQ(ndr_push_struct_blob(&out, mem, &r, korvi::ndr::push_fn<ndr_push_NTLMv2_RESPONSE>),
		          NDR_ERR_SUCCESS);
		// impacket appends four zero bytes after the pair list's end
		EXPECT_EQ(hex(out.data, out.length), hex(ntr.data(), ntr.size() - 4));
		hpool_free(mem);
		n++;
	}
	EXPECT_EQ(n, 200);
}

TEST(NtlmImpacket, TokensPullAndPushBackEqual)
{
	HPOOL_CTX *mem = hpool_init("tokens");
	struct AV_PAIR pairs[5] = {};
	pairs[0].AvId = MsvAvNbDomainName;
	pairs[0].Value.AvNbDomainName = "DOM";
	pairs[1].AvId = MsvAvNbComputerName;
	pairs[1].Value.AvNbComputerName = "SRV";
	pairs[2].AvId = MsvAvDnsDomainName;
	pairs[2].Value.AvDnsDomainName = "dom.test";
	pairs[3].AvId = MsvAvTimestamp;
	pairs[3].Value.AvTimestamp = 0x01d9000000000000ULL;
	pairs[4].AvId = MsvAvEOL;
	struct AV_PAIR_LIST list = {5, pairs};
	struct CHALLENGE_MESSAGE ch = {};
	ch.NegotiateFlags = NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_TARGET_INFO |
	                    NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_NEGOTIATE_128 |
	                    NTLMSSP_NEGOTIATE_KEY_EXCH | NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_VERSION;
	ch.TargetName = "DOM";
	memcpy(ch.ServerChallenge, "\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
	ch.TargetInfo = &list;
	ch.Version.version.ProductMajorVersion = NTLMSSP_WINDOWS_MAJOR_VERSION_10;
	ch.Version.version.NTLMRevisionCurrent = NTLMSSP_REVISION_W2K3;
	DATA_BLOB chb = {};
	ASSERT_EQ(ndr_push_struct_blob(&chb, mem, &ch, korvi::ndr::push_fn<ndr_push_CHALLENGE_MESSAGE>),
	          NDR_ERR_SUCCESS);

	std::istringstream lines(checker("tokens " + hex(chb.data, chb.length)));
	std::string t1_h, t3_h;
	ASSERT_TRUE(lines >> t1_h >> t3_h);

	auto t1 = unhex(t1_h);
	DATA_BLOB in1 = {t1.data(), t1.size()};
	struct NEGOTIATE_MESSAGE neg = {};
	ASSERT_EQ(ndr_pull_struct_blob(&in1, mem, &neg, korvi::ndr::pull_fn<ndr_pull_NEGOTIATE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	DATA_BLOB out1 = {};
	ASSERT_EQ(ndr_push_struct_blob(&out1, mem, &neg, korvi::ndr::push_fn<ndr_push_NEGOTIATE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(hex(out1.data, out1.length), t1_h);

	auto t3 = unhex(t3_h);
	DATA_BLOB in3 = {t3.data(), t3.size()};
	struct AUTHENTICATE_MESSAGE auth = {};
	ASSERT_EQ(ndr_pull_struct_blob(&in3, mem, &auth, korvi::ndr::pull_fn<ndr_pull_AUTHENTICATE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(auth.UserName, "user");
	EXPECT_STREQ(auth.DomainName, "DOM");
	ASSERT_NE(auth.NtChallengeResponse, nullptr);
	// the proof checks against the password we know
	uint8_t nt[16], kr[16], proof[16];
	E_md4hash("Pass\xc3\xa9", nt);
	ntv2_owf_gen(nt, "user", "DOM", kr);
	DATA_BLOB sc = {ch.ServerChallenge, 8};
	DATA_BLOB temp = {t3.data() + (t3[24] | (t3[25] << 8)) + 16, (size_t)auth.NtChallengeResponseLen - 16};
	SMBOWFencrypt_ntv2(kr, &sc, &temp, proof);
	EXPECT_EQ(hex(proof, 16), hex(auth.NtChallengeResponse->v2.Response, 16));
	DATA_BLOB out3 = {};
	ASSERT_EQ(ndr_push_struct_blob(&out3, mem, &auth, korvi::ndr::push_fn<ndr_push_AUTHENTICATE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	// impacket lays the payloads out as domain, user, workstation, LM, NT,
	// key; ours follow the message's field order. Same fixed part (apart
	// from the offsets), same bytes in every payload, same length.
	ASSERT_EQ(out3.length, t3.size());
	EXPECT_EQ(hex(out3.data, 12), hex(t3.data(), 12));
	EXPECT_EQ(hex(out3.data + 60, 4), hex(t3.data() + 60, 4));
	auto payload = [](const uint8_t *m, size_t at) {
		size_t len = m[at] | (m[at + 1] << 8);
		size_t ofs = m[at + 4] | (m[at + 5] << 8) | (m[at + 6] << 16) | ((size_t)m[at + 7] << 24);
		return hex(m + ofs, len);
	};
	for (size_t at : {12, 20, 28, 36, 44, 52}) {
		EXPECT_EQ(payload(out3.data, at), payload(t3.data(), at)) << "descriptor at " << at;
	}
	// and our own layout is a fixed point
	struct AUTHENTICATE_MESSAGE again = {};
	ASSERT_EQ(ndr_pull_struct_blob(&out3, mem, &again, korvi::ndr::pull_fn<ndr_pull_AUTHENTICATE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	DATA_BLOB out4 = {};
	ASSERT_EQ(ndr_push_struct_blob(&out4, mem, &again, korvi::ndr::push_fn<ndr_push_AUTHENTICATE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(hex(out4.data, out4.length), hex(out3.data, out3.length));
	hpool_free(mem);
}

} // namespace
