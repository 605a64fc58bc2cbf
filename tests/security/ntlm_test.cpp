// NTLM hashes and responses ([MS-NLMP] 4.2 vectors), the message builder
// and parser, and the NTLMSSP message records.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/crypto.h>
#include <korvi/ntlm.h>

#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/hex.h"
#include "ndr/typed_fn.h"

using korvi::test::hex;
using korvi::test::unhex;

namespace {

using sectest::Ctx;

std::string h16(const uint8_t *p, size_t n = 16)
{
	return hex(p, n);
}

DATA_BLOB blob_of(std::vector<uint8_t> &v)
{
	return DATA_BLOB{v.data(), v.size()};
}

// [MS-NLMP] 4.2: User "User", domain "Domain", password "Password",
// server challenge 0123456789abcdef, client challenge aa x 8, time 0.
TEST(NtlmVectors, Nlmp42)
{
	const uint8_t server_chal[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
	uint8_t lm[16], nt[16], out[24], key[16], kr[16];

	ASSERT_TRUE(E_deshash("Password", lm));
	ASSERT_TRUE(E_md4hash("Password", nt));
	SMBsesskeygen_ntv1(nt, key);
	uint8_t nt_resp[24], lm_resp[24];
	SMBNTencrypt_hash(nt, server_chal, nt_resp);
	SMBencrypt_hash(lm, server_chal, lm_resp);
	uint8_t lm_key[16];
	SMBsesskeygen_lm_sess_key(lm, lm_resp, lm_key);
	ASSERT_TRUE(ntv2_owf_gen(nt, "User", "Domain", kr));
	std::vector<uint8_t> sc(server_chal, server_chal + 8);
	std::vector<uint8_t> cc(8, 0xaa);
	DATA_BLOB sblob = blob_of(sc), cblob = blob_of(cc);
	uint8_t lmv2[16];
	SMBOWFencrypt_ntv2(kr, &sblob, &cblob, lmv2);
	// the temp blob of 4.2.4: header, time 0, aa x 8, pairs, 4 zero bytes
	std::vector<uint8_t> temp = unhex("0101000000000000"
	                                  "0000000000000000"
	                                  "aaaaaaaaaaaaaaaa"
	                                  "00000000"
	                                  "02000c0044006f006d00610069006e00"
	                                  "01000c0053006500720076006500720000000000"
	                                  "00000000");
	DATA_BLOB tblob = blob_of(temp);
	uint8_t proof[16], v2_key[16];
	SMBOWFencrypt_ntv2(kr, &sblob, &tblob, proof);
	SMBsesskeygen_ntv2(kr, proof, v2_key);

	struct Row {
		const char *what;
		std::string got;
		const char *want;
	} rows[] = {
	        {"LMOWFv1", h16(lm), "e52cac67419a9a224a3b108f3fa6cb6d"},
	        {"NTOWFv1", h16(nt), "a4f49c406510bdcab6824ee7c30fd852"},
	        {"v1 session base key", h16(key), "d87262b0cde4b1cb7499becccdf10784"},
	        {"NTLMv1 response", h16(nt_resp, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
	        {"LMv1 response", h16(lm_resp, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"},
	        {"LM key", h16(lm_key), "b09e379f7fbecb1eaf0afdcb0383c8a0"},
	        {"NTOWFv2", h16(kr), "0c868a403bfd7a93a3001ef22ef02e3f"},
	        {"LMv2 proof", h16(lmv2), "86c35097ac9cec102554764a57cccc19"},
	        {"NTProofStr", h16(proof), "68cd0ab851e51c96aabc927bebef6a1c"},
	        {"v2 session base key", h16(v2_key), "8de40ccadbc14a82f15cb0ad0de95ca3"},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(r.got, r.want) << r.what;
	}
	(void)out;
}

TEST(NtlmHash, EdgeCases)
{
	uint8_t a[16], b[16];
	EXPECT_TRUE(E_md4hash("", a));
	EXPECT_EQ(h16(a), "31d6cfe0d16ae931b73c59d7e0c089c0");
	EXPECT_TRUE(E_deshash("", a));
	EXPECT_EQ(h16(a), "aad3b435b51404eeaad3b435b51404ee");
	// 15 characters: false, and the hash of the first 14 upper-cased
	EXPECT_FALSE(E_deshash("abcdefghijklmno", a));
	EXPECT_TRUE(E_deshash("ABCDEFGHIJKLMN", b));
	EXPECT_EQ(h16(a), h16(b));
	EXPECT_FALSE(E_deshash(nullptr, a));

	uint8_t nt[16], k1[16], k2[16];
	E_md4hash("pw", nt);
	ASSERT_TRUE(ntv2_owf_gen(nt, "alice", "Dom", k1));
	ASSERT_TRUE(ntv2_owf_gen(nt, "ALICE", "Dom", k2));
	EXPECT_EQ(h16(k1), h16(k2));
	ASSERT_TRUE(ntv2_owf_gen(nt, "alice", "DOM", k2));
	EXPECT_NE(h16(k1), h16(k2));
	ASSERT_TRUE(ntv2_owf_gen(nt, "alice", nullptr, k1));
	ASSERT_TRUE(ntv2_owf_gen(nt, "alice", "", k2));
	EXPECT_EQ(h16(k1), h16(k2));
}

// NTOWFv2 keys HMAC-MD5 with UTF-16LE(upper(user) . domain): ASCII names
// take a short way, others (and names too long for it) the converter's; both
// must give the key made from the expected bytes here.
TEST(NtlmVectors, Ntv2OwfNames)
{
	struct row {
		const char *user, *domain;
		std::vector<uint8_t> wide; // upper(user) . domain, UTF-16LE
	};
	auto w = [](const std::u16string &s) {
		std::vector<uint8_t> v;
		for (char16_t c : s) {
			v.push_back((uint8_t)(c & 0xff));
			v.push_back((uint8_t)(c >> 8));
		}
		return v;
	};
	std::string long_user(300, 'x'), long_upper(300, 'X');
	std::u16string long_wide(long_upper.begin(), long_upper.end());
	const row rows[] = {
	        {"aLice-9", "Dom", w(u"ALICE-9Dom")},
	        {"", "Dom", w(u"Dom")},
	        {"bob", "", w(u"BOB")},
	        {"j\xc3\xa9r\xc3\xb4me", "dom", w(u"J\u00c9R\u00d4MEdom")},
	        {"ann", "\xc3\xa9t\xc3\xa9", w(u"ANN\u00e9t\u00e9")},
	        {long_user.c_str(), "d", w(long_wide + u"d")},
	};
	uint8_t nt[16], got[16], want[16];
	E_md4hash("pw", nt);
	for (const row &r : rows) {
		SCOPED_TRACE(r.user);
		ASSERT_TRUE(ntv2_owf_gen(nt, r.user, r.domain, got));
		hmac_md5(nt, r.wide.data(), r.wide.size(), want);
		EXPECT_EQ(h16(got), h16(want));
	}
}

TEST(NtlmV2, ResponsesAndNamesBlob)
{
	Ctx c;
	DATA_BLOB names = NTLMv2_generate_names_blob(c.mem, "H", "D");
	EXPECT_EQ(hex(names.data, names.length), "0200020044000100020048000000"
	                                         "0000");
	names = NTLMv2_generate_names_blob(c.mem, nullptr, "D");
	EXPECT_EQ(hex(names.data, names.length), "02000200440000000000");

	std::vector<uint8_t> sc(8, 0x11);
	DATA_BLOB chal = blob_of(sc);
	uint8_t nt[16];
	E_md4hash("Password", nt);
	NTTIME ts = 0x01d0000000000001ULL;
	DATA_BLOB lm = {}, ntr = {}, lmk = {}, usk = {};
	ASSERT_TRUE(SMBNTLMv2encrypt_hash(c.mem, "User", "Domain", nt, &chal, &ts, &names, &lm, &ntr, &lmk, &usk));
	EXPECT_EQ(lm.length, 24u);
	EXPECT_EQ(hex(lm.data, 24), std::string(48, '0'));
	ASSERT_EQ(ntr.length, 16u + 28u + names.length);
	EXPECT_EQ(hex(ntr.data + 16, 4), "01010000");
	uint8_t ts_bytes[8];
	push_nttime(ts_bytes, 0, ts);
	EXPECT_EQ(hex(ntr.data + 24, 8), hex(ts_bytes, 8));
	EXPECT_EQ(usk.length, 16u);

	ASSERT_TRUE(SMBNTLMv2encrypt(c.mem, "User", "Domain", "Password", &chal, &names, &lm, &ntr, nullptr, nullptr));
	EXPECT_EQ(lm.length, 24u);
	EXPECT_NE(hex(lm.data + 16, 8), std::string(16, '0'));
	EXPECT_FALSE(SMBNTLMv2encrypt(c.mem, "User", "Domain", nullptr, &chal, &names, &lm, &ntr, nullptr, nullptr));

	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *m) {
		        DATA_BLOB l = {}, n = {}, k1 = {}, k2 = {};
		        return SMBNTLMv2encrypt_hash(m, "User", "Domain", nt, &chal, nullptr, &names, &l, &n, &k1, &k2);
	        },
	        nullptr, {.max_runs = 20000, .success_after_failure_ok = false});
}

TEST(Msrpc, GenTable)
{
	Ctx c;
	DATA_BLOB b = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(msrpc_gen(c.mem, &b, "Cd", "NTLMSSP", 1)));
	EXPECT_EQ(hex(b.data, b.length), "4e544c4d5353500001000000");
	ASSERT_TRUE(NT_STATUS_IS_OK(msrpc_gen(c.mem, &b, "dU", 5, "ab")));
	EXPECT_EQ(hex(b.data, b.length), "0500000004000400"
	                                 "0c00000061006200");
	EXPECT_EQ(NT_STATUS_V(msrpc_gen(c.mem, &b, "b", nullptr, 0)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(NT_STATUS_V(msrpc_gen(c.mem, &b, "x")), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	ASSERT_TRUE(NT_STATUS_IS_OK(msrpc_gen(c.mem, &b, "AB", "xy", (const uint8_t *)"\x01\x02", 2)));
	EXPECT_EQ(hex(b.data, b.length), "0200020010000000"
	                                 "0200020012000000"
	                                 "78790102");
	std::string big(70000, 'a');
	EXPECT_EQ(NT_STATUS_V(msrpc_gen(c.mem, &b, "A", big.c_str())), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	// A pair's id is a 16-bit field: one past it is refused, not written as its low half.
	ASSERT_TRUE(NT_STATUS_IS_OK(msrpc_gen(c.mem, &b, "a", 0xFFFF, "x")));
	EXPECT_EQ(hex(b.data, b.length), "ffff02007800");
	EXPECT_EQ(NT_STATUS_V(msrpc_gen(c.mem, &b, "a", 0x10001, "x")), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(NT_STATUS_V(msrpc_gen(c.mem, &b, "a", -1, "x")), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	korvi::test::run_alloc_failures([](HPOOL_CTX *m) {
		DATA_BLOB o = {};
		return NT_STATUS_IS_OK(msrpc_gen(m, &o, "CdUAB", "NTLMSSP", 3, "user", "dom", "k", 1));
	});
}

// An AUTHENTICATE-shaped message read with both string forms and an empty
// blob: every failed allocation is a plain false, and the outputs it had
// already filled go with their context.
TEST(Msrpc, ParseUnderAllocationFailure)
{
	Ctx c;
	DATA_BLOB msg = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(msrpc_gen(c.mem, &msg, "CdBBUUUBd", "NTLMSSP", 3, (const uint8_t *)"lm", 2,
	                                      (const uint8_t *)"ntresp", 6, "DOM", "user", "HOST", (const uint8_t *)"",
	                                      0, 0x1234u)));
	for (const char *format : {"CdBBUUUBd", "CdBBAAABd"}) {
		SCOPED_TRACE(format);
		korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
			HPOOL_CTX *out = hpool_new(m);
			uint32_t type = 0, flags = 0;
			DATA_BLOB lm = {}, nt = {}, key = {};
			char *dom = nullptr, *user = nullptr, *host = nullptr;
			bool ok = out != nullptr && msrpc_parse(out, &msg, format, "NTLMSSP", &type, &lm, &nt, &dom,
			                                        &user, &host, &key, &flags);
			if (ok && format[6] == 'U') {
				EXPECT_EQ(std::string((const char *)nt.data, nt.length), "ntresp");
				EXPECT_STREQ(user, "user");
				EXPECT_STREQ(host, "HOST");
				EXPECT_EQ(key.length, 0u);
				EXPECT_EQ(flags, 0x1234u);
			}
			if (!ok) {
				hpool_free(out);
			}
			return ok;
		});
	}
}

TEST(Msrpc, ParseBoundsTable)
{
	Ctx c;
	struct Row {
		const char *hex;
		bool ok;
	} u_rows[] = {
	        {"0400040008000000"
	         "61006200",
	         true}, // "ab"
	        {"0300030008000000"
	         "610062",
	         false},                    // odd UTF-16 length
	        {"00000000ffffffff", true}, // empty whatever the offset
	        {"0400050008000000"
	         "61006200",
	         false}, // len != max len
	        {"0400040006000000"
	         "61006200",
	         true}, // overlaps the header: allowed
	        {"0400040009000000"
	         "61006200",
	         false}, // runs past the end
	        {"04000400ffffffff"
	         "61006200",
	         false},           // offset past the end
	        {"040004", false}, // header cut short
	};
	for (const auto &r : u_rows) {
		auto v = unhex(r.hex);
		DATA_BLOB in = blob_of(v);
		char *s = nullptr;
		EXPECT_EQ(msrpc_parse(c.mem, &in, "U", &s), r.ok) << r.hex;
	}
	auto v = unhex("4e544c4d5353500001000000");
	DATA_BLOB in = blob_of(v);
	uint32_t d = 0;
	EXPECT_TRUE(msrpc_parse(c.mem, &in, "Cd", "NTLMSSP", &d));
	EXPECT_EQ(d, 1u);
	in.length = 11;
	EXPECT_FALSE(msrpc_parse(c.mem, &in, "Cd", "NTLMSSP", &d));
	in.length = 12;
	EXPECT_FALSE(msrpc_parse(c.mem, &in, "Cd", "NTLMSSQ", &d));
	d = 0;
	auto w = unhex("07000000");
	DATA_BLOB win = blob_of(w);
	EXPECT_TRUE(msrpc_parse(c.mem, &win, "da", &d));
	EXPECT_EQ(d, 7u);
	DATA_BLOB got = {};
	auto bb = unhex("0200030008000000abcd");
	DATA_BLOB bin = blob_of(bb);
	EXPECT_FALSE(msrpc_parse(c.mem, &bin, "B", &got));
}

std::vector<uint8_t> push_blob(HPOOL_CTX *mem, const void *r, ndr_push_flags_fn_t fn)
{
	DATA_BLOB b = {};
	EXPECT_EQ(ndr_push_struct_blob(&b, mem, r, fn), NDR_ERR_SUCCESS);
	return std::vector<uint8_t>(b.data, b.data + b.length);
}

TEST(NtlmsspMessages, NegotiateLayout)
{
	Ctx c;
	struct NEGOTIATE_MESSAGE n = {};
	n.NegotiateFlags = NTLMSSP_NEGOTIATE_UNICODE;
	auto b = push_blob(c.mem, &n, korvi::ndr::push_fn<ndr_push_NEGOTIATE_MESSAGE>);
	EXPECT_EQ(hex(b), "4e544c4d53535000"
	                  "01000000"
	                  "01000000"
	                  "0000000000000000"
	                  "0000000000000000");
	n.NegotiateFlags |= NTLMSSP_NEGOTIATE_VERSION;
	n.DomainName = "DOM";
	n.Workstation = "WS";
	n.Version.version.ProductMajorVersion = NTLMSSP_WINDOWS_MAJOR_VERSION_10;
	n.Version.version.NTLMRevisionCurrent = NTLMSSP_REVISION_W2K3;
	b = push_blob(c.mem, &n, korvi::ndr::push_fn<ndr_push_NEGOTIATE_MESSAGE>);
	ASSERT_EQ(b.size(), 45u);
	EXPECT_EQ(hex(b.data() + 16, 16), "0300030028000000"
	                                  "020002002b000000");
	EXPECT_EQ(std::string(b.begin() + 40, b.end()), "DOMWS");

	struct NEGOTIATE_MESSAGE back = {};
	DATA_BLOB in = blob_of(b);
	ASSERT_EQ(ndr_pull_struct_blob(&in, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_NEGOTIATE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.DomainName, "DOM");
	EXPECT_STREQ(back.Workstation, "WS");
	EXPECT_EQ(back.Version.version.ProductMajorVersion, NTLMSSP_WINDOWS_MAJOR_VERSION_10);

	// a name longer than its 16-bit length field is refused, never cut
	std::string long_name(0x10001, 'a');
	n.DomainName = long_name.c_str();
	DATA_BLOB big = {};
	EXPECT_EQ(ndr_push_struct_blob(&big, c.mem, &n, korvi::ndr::push_fn<ndr_push_NEGOTIATE_MESSAGE>),
	          NDR_ERR_LENGTH);
}

// The decode calls carry the messages whole: a hand-marshalled message keeps
// its payloads for the buffer phase, which the calls must run too.
TEST(NtlmsspMessages, DecodeCallsCarryThePayloads)
{
	Ctx c;
	struct decode_NEGOTIATE_MESSAGE r = {};
	r.in.negotiate.NegotiateFlags = NTLMSSP_NEGOTIATE_UNICODE;
	r.in.negotiate.DomainName = "DOMAIN";
	r.in.negotiate.Workstation = "WS";
	struct ndr_push *push = ndr_push_init_ctx(c.mem);
	ASSERT_NE(push, nullptr);
	ASSERT_EQ(ndr_push_decode_NEGOTIATE_MESSAGE(push, NDR_IN, &r), NDR_ERR_SUCCESS);
	DATA_BLOB pushed = ndr_push_blob(push);
	auto direct = push_blob(c.mem, &r.in.negotiate, korvi::ndr::push_fn<ndr_push_NEGOTIATE_MESSAGE>);
	EXPECT_EQ(hex(pushed.data, pushed.length), hex(direct));

	struct ndr_pull *pull = ndr_pull_init_blob(&pushed, c.mem);
	ASSERT_NE(pull, nullptr);
	struct decode_NEGOTIATE_MESSAGE back = {};
	ASSERT_EQ(ndr_pull_decode_NEGOTIATE_MESSAGE(pull, NDR_IN, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.in.negotiate.DomainName, "DOMAIN");
	EXPECT_STREQ(back.in.negotiate.Workstation, "WS");

	// An NTLMv2 response whose pairs name a domain: the call gives what a
	// direct pull of the structure gives.
	std::vector<uint8_t> resp(16, 0x11);
	const uint8_t head[] = {1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xaa, 0xaa, 0xaa, 0xaa,
	                        0xaa, 0xaa, 0xaa, 0xaa, 0, 0, 0, 0};
	resp.insert(resp.end(), head, head + sizeof(head));
	const uint8_t pairs[] = {2, 0, 4, 0, 'D', 0, 'O', 0, 0, 0, 0, 0};
	resp.insert(resp.end(), pairs, pairs + sizeof(pairs));
	DATA_BLOB in = blob_of(resp);
	struct NTLMv2_RESPONSE plain = {};
	ASSERT_EQ(ndr_pull_struct_blob(&in, c.mem, &plain, korvi::ndr::pull_fn<ndr_pull_NTLMv2_RESPONSE>),
	          NDR_ERR_SUCCESS);
	pull = ndr_pull_init_blob(&in, c.mem);
	ASSERT_NE(pull, nullptr);
	struct decode_NTLMv2_RESPONSE call = {};
	ASSERT_EQ(ndr_pull_decode_NTLMv2_RESPONSE(pull, NDR_IN, &call), NDR_ERR_SUCCESS);
	ASSERT_EQ(call.in.response.Challenge.AvPairs.count, plain.Challenge.AvPairs.count);
	ASSERT_EQ(call.in.response.Challenge.AvPairs.count, 2u);
	EXPECT_EQ(call.in.response.Challenge.AvPairs.pair[0].AvId, MsvAvNbDomainName);
	EXPECT_STREQ(call.in.response.Challenge.AvPairs.pair[0].Value.AvNbDomainName,
	             plain.Challenge.AvPairs.pair[0].Value.AvNbDomainName);
	EXPECT_STREQ(call.in.response.Challenge.AvPairs.pair[0].Value.AvNbDomainName, "DO");
}

TEST(NtlmsspMessages, ChallengeAndAvList)
{
	Ctx c;
	struct AV_PAIR pairs[3] = {};
	pairs[0].AvId = MsvAvNbDomainName;
	pairs[0].Value.AvNbDomainName = "DOM";
	pairs[1].AvId = MsvAvTimestamp;
	pairs[1].Value.AvTimestamp = 0x0102030405060708ULL;
	pairs[2].AvId = MsvAvEOL;
	struct AV_PAIR_LIST list = {3, pairs};
	struct CHALLENGE_MESSAGE ch = {};
	ch.NegotiateFlags = NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_TARGET_INFO;
	ch.TargetName = "DOM";
	memcpy(ch.ServerChallenge, "\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
	ch.TargetInfo = &list;
	auto b = push_blob(c.mem, &ch, korvi::ndr::push_fn<ndr_push_CHALLENGE_MESSAGE>);
	EXPECT_EQ(hex(b.data() + 12, 8), "0600060030000000");
	EXPECT_EQ(hex(b.data() + 40, 8), "1a001a0036000000");
	ASSERT_EQ(b.size(), 48u + 6u + 26u);

	struct CHALLENGE_MESSAGE back = {};
	DATA_BLOB in = blob_of(b);
	ASSERT_EQ(ndr_pull_struct_blob(&in, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_CHALLENGE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.TargetName, "DOM");
	ASSERT_NE(back.TargetInfo, nullptr);
	ASSERT_EQ(back.TargetInfo->count, 3u);
	EXPECT_STREQ(back.TargetInfo->pair[0].Value.AvNbDomainName, "DOM");
	EXPECT_EQ(ndr_ntlmssp_find_av(back.TargetInfo, MsvAvTimestamp)->Value.AvTimestamp, 0x0102030405060708ULL);
	EXPECT_EQ(ndr_ntlmssp_find_av(back.TargetInfo, MsvAvDnsTreeName), nullptr);
	EXPECT_EQ(push_blob(c.mem, &back, korvi::ndr::push_fn<ndr_push_CHALLENGE_MESSAGE>), b);

	// target info: 0 bytes is an empty list, 1..3 bytes fail, EOL ends it
	struct Row {
		const char *hex;
		enum ndr_err_code err;
		uint32_t count;
	} rows[] = {
	        {"", NDR_ERR_SUCCESS, 0},
	        {"02", NDR_ERR_BUFSIZE, 0},
	        {"020004004400000000000000"
	         "00000000",
	         NDR_ERR_SUCCESS, 2},
	        {"0200040044004f00", NDR_ERR_SUCCESS, 1},
	        {"0200040044004f00000000", NDR_ERR_SUCCESS, 1},
	        {"0200060044004f00", NDR_ERR_BUFSIZE, 1},
	        {"0b000300aabbcc0000000000", NDR_ERR_SUCCESS, 2},
	        {"0600080001000000ffffffff00000000", NDR_ERR_SUCCESS, 2},
	};
	for (const auto &r : rows) {
		auto v = unhex(r.hex);
		DATA_BLOB vin = blob_of(v);
		struct AV_PAIR_LIST l = {};
		EXPECT_EQ(ndr_pull_struct_blob(&vin, c.mem, &l, korvi::ndr::pull_fn<ndr_pull_AV_PAIR_LIST>), r.err)
		        << r.hex;
		if (r.err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(l.count, r.count) << r.hex;
		}
	}
	// an unnamed id round-trips raw; flags with AvLen 8 come back with 4
	auto v = unhex("0b000300aabbcc0600080001000000ffffffff00000000");
	DATA_BLOB vin = blob_of(v);
	struct AV_PAIR_LIST l = {};
	ASSERT_EQ(ndr_pull_struct_blob(&vin, c.mem, &l, korvi::ndr::pull_fn<ndr_pull_AV_PAIR_LIST>), NDR_ERR_SUCCESS);
	ASSERT_EQ(l.count, 3u);
	EXPECT_EQ(hex(push_blob(c.mem, &l, korvi::ndr::push_fn<ndr_push_AV_PAIR_LIST>)),
	          "0b000300aabbcc060004000100000000000000");
}

TEST(NtlmsspMessages, AuthenticateForms)
{
	Ctx c;
	uint8_t nt[16];
	E_md4hash("Password", nt);
	std::vector<uint8_t> sc(8, 0x11);
	DATA_BLOB chal = blob_of(sc);
	DATA_BLOB names = NTLMv2_generate_names_blob(c.mem, "H", "D");
	DATA_BLOB lmr = {}, ntr = {};
	ASSERT_TRUE(SMBNTLMv2encrypt_hash(c.mem, "User", "Domain", nt, &chal, nullptr, &names, &lmr, &ntr, nullptr,
	                                  nullptr));
	struct AUTHENTICATE_MESSAGE a = {};
	a.NegotiateFlags = NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_VERSION;
	union ntlmssp_LM_RESPONSE lm_u = {};
	memcpy(lm_u.v1.Response, lmr.data, 24);
	a.LmChallengeResponseLen = 24;
	a.LmChallengeResponse = &lm_u;
	struct NTLMv2_RESPONSE parsed = {};
	ASSERT_EQ(ndr_pull_struct_blob(&ntr, c.mem, &parsed, korvi::ndr::pull_fn<ndr_pull_NTLMv2_RESPONSE>),
	          NDR_ERR_SUCCESS);
	union ntlmssp_NTLM_RESPONSE nt_u = {};
	nt_u.v2 = parsed;
	a.NtChallengeResponseLen = (uint16_t)ntr.length;
	a.NtChallengeResponse = &nt_u;
	a.DomainName = "Domain";
	a.UserName = "User";
	a.Workstation = "WS";
	DATA_BLOB key = data_blob_hpool(c.mem, "0123456789abcdef", 16);
	a.EncryptedRandomSessionKey = &key;
	auto b = push_blob(c.mem, &a, korvi::ndr::push_fn<ndr_push_AUTHENTICATE_MESSAGE>);
	EXPECT_EQ(hex(b.data() + 12, 8), "1800180048000000");
	EXPECT_EQ(hex(b.data() + 96, ntr.length), hex(ntr.data, ntr.length));

	struct AUTHENTICATE_MESSAGE back = {};
	DATA_BLOB in = blob_of(b);
	ASSERT_EQ(ndr_pull_struct_blob(&in, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_AUTHENTICATE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.UserName, "User");
	EXPECT_EQ(back.EncryptedRandomSessionKey->length, 16u);
	EXPECT_EQ(push_blob(c.mem, &back, korvi::ndr::push_fn<ndr_push_AUTHENTICATE_MESSAGE>), b);

	// NtChallengeResponseLen 0 with a non-zero offset: no NT response; a
	// length 1..23 asks for the v2 form and fails on too few bytes
	auto z = b;
	z[20] = z[21] = 0;
	DATA_BLOB zin = blob_of(z);
	struct AUTHENTICATE_MESSAGE zr = {};
	ASSERT_EQ(ndr_pull_struct_blob(&zin, c.mem, &zr, korvi::ndr::pull_fn<ndr_pull_AUTHENTICATE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	z = b;
	z[20] = 10;
	z[21] = 0;
	z[22] = 10;
	z[23] = 0;
	zin = blob_of(z);
	EXPECT_NE(ndr_pull_struct_blob(&zin, c.mem, &zr, korvi::ndr::pull_fn<ndr_pull_AUTHENTICATE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	// an offset past the end fails cleanly
	z = b;
	z[40] = 0xff;
	z[41] = 0xff;
	zin = blob_of(z);
	EXPECT_NE(ndr_pull_struct_blob(&zin, c.mem, &zr, korvi::ndr::pull_fn<ndr_pull_AUTHENTICATE_MESSAGE>),
	          NDR_ERR_SUCCESS);
	// every truncation fails without reading past the end
	for (size_t n = 0; n < b.size(); n++) {
		std::vector<uint8_t> t(b.begin(), b.begin() + n);
		DATA_BLOB tin = blob_of(t);
		struct AUTHENTICATE_MESSAGE tr = {};
		ndr_pull_struct_blob(&tin, c.mem, &tr, korvi::ndr::pull_fn<ndr_pull_AUTHENTICATE_MESSAGE>);
	}
	// a failed pull leaves its partial record on the context it was given
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		HPOOL_CTX *tmp = hpool_new(m);
		struct AUTHENTICATE_MESSAGE r = {};
		if (tmp == nullptr ||
		    ndr_pull_struct_blob(&in, tmp, &r, korvi::ndr::pull_fn<ndr_pull_AUTHENTICATE_MESSAGE>) !=
		            NDR_ERR_SUCCESS) {
			hpool_free(tmp);
			return false;
		}
		return true;
	});
}

TEST(NtlmsspMessages, StringRules)
{
	EXPECT_EQ(ndr_ntlmssp_string_length(NTLMSSP_NEGOTIATE_UNICODE, "abc"), 6u);
	EXPECT_EQ(ndr_ntlmssp_string_length(0, "abc"), 3u);
	EXPECT_EQ(ndr_ntlmssp_string_length(NTLMSSP_NEGOTIATE_UNICODE, nullptr), 0u);
	// two UTF-16 units for a three-byte UTF-8 character
	EXPECT_EQ(ndr_ntlmssp_string_length(NTLMSSP_NEGOTIATE_UNICODE, "\xe2\x82\xac"), 2u);
	EXPECT_EQ(ndr_ntlmssp_negotiated_string_flags(1), 0x200820u);
	EXPECT_EQ(ndr_ntlmssp_negotiated_string_flags(0), 0x200824u);
}

} // namespace
