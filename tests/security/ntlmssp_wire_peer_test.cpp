// Our NTLMSSP and SPNEGO tokens read by independent decoders: tshark's
// ntlmssp, spnego dissectors (carried in HTTP NTLM and Negotiate
// authorization headers in a pcap the test writes), openssl asn1parse and
// impacket.spnego.
#include <gtest/gtest.h>

#include <korvi/negoex.h>
#include <korvi/ntlm.h>
#include <korvi/spnego.h>

#include <string>
#include <vector>

#include "common/command.h"
#include "common/hex.h"
#include "common/pcap.h"
#include "common/temp_dir.h"
#include "ndr/typed_fn.h"

using korvi::test::hex;

namespace {

// Builds a complete NTLM exchange and a NegoEx token with fixed inputs, then has tshark, openssl
// and impacket decode them and compares what they report. Exchange owns the memory context and
// encodes the three messages; build() has to run before its tokens are wrapped or base64-encoded.
// http_pcap() places the tokens in a four-message HTTP dialogue inside a temporary directory, and
// tshark() reads that capture back. The first two tests share this path, bare and SPNEGO-wrapped,
// while the NegoEx test assembles its own single request.
const char *ntlm_oid = "1.3.6.1.4.1.311.2.2.10";

struct Exchange {
	HPOOL_CTX *mem = hpool_init("wire");
	DATA_BLOB type1 = {}, type2 = {}, type3 = {};
	std::string proof;
	// The context handed to the encoders is freed here, so tokens are to be read while the
	// Exchange is still in scope.
	~Exchange() { hpool_free(mem); }

	// Messages are made in protocol order because later ones reuse earlier values: type2 extends
	// the flags of type1, and type3 answers the challenge and target info of type2. The method
	// returns void because ASSERT_ macros leave the function with a plain return, which a
	// constructor or a value-returning method can't use.
	void build()
	{
		struct NEGOTIATE_MESSAGE neg = {};
		neg.NegotiateFlags = NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM | NTLMSSP_REQUEST_TARGET |
		                     NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
		                     NTLMSSP_NEGOTIATE_128 | NTLMSSP_NEGOTIATE_VERSION;
		neg.Version.version.ProductMajorVersion = NTLMSSP_WINDOWS_MAJOR_VERSION_10;
		neg.Version.version.NTLMRevisionCurrent = NTLMSSP_REVISION_W2K3;
		ASSERT_EQ(ndr_push_struct_blob(&type1, mem, &neg, korvi::ndr::push_fn<ndr_push_NEGOTIATE_MESSAGE>),
		          NDR_ERR_SUCCESS);

		struct AV_PAIR pairs[4] = {};
		pairs[0].AvId = MsvAvNbDomainName;
		pairs[0].Value.AvNbDomainName = "KORVI";
		pairs[1].AvId = MsvAvNbComputerName;
		pairs[1].Value.AvNbComputerName = "SRV";
		pairs[2].AvId = MsvAvTimestamp;
		pairs[2].Value.AvTimestamp = 0x01d9000000000000ULL;
		// The list count of 4 includes this terminator, which carries no value.
		pairs[3].AvId = MsvAvEOL;
		struct AV_PAIR_LIST list = {4, pairs};
		struct CHALLENGE_MESSAGE ch = {};
		ch.NegotiateFlags = neg.NegotiateFlags | NTLMSSP_NEGOTIATE_TARGET_INFO | NTLMSSP_TARGET_TYPE_DOMAIN;
		ch.TargetName = "KORVI";
		memcpy(ch.ServerChallenge, "\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
		ch.TargetInfo = &list;
		ch.Version = neg.Version;
		ASSERT_EQ(ndr_push_struct_blob(&type2, mem, &ch, korvi::ndr::push_fn<ndr_push_CHALLENGE_MESSAGE>),
		          NDR_ERR_SUCCESS);

		uint8_t nt[16];
		E_md4hash("Secret1", nt);
		DATA_BLOB info = {};
		// The response is computed over encoded target info, so the list sent inside type2 is also
		// pushed on its own. Both come from the same pairs and must stay in step.
		ASSERT_EQ(ndr_push_struct_blob(&info, mem, &list, korvi::ndr::push_fn<ndr_push_AV_PAIR_LIST>),
		          NDR_ERR_SUCCESS);
		DATA_BLOB chal = {ch.ServerChallenge, 8};
		NTTIME ts = pairs[2].Value.AvTimestamp;
		DATA_BLOB lmr = {}, ntr = {};
		ASSERT_TRUE(SMBNTLMv2encrypt_hash(mem, "alice", "KORVI", nt, &chal, &ts, &info, &lmr, &ntr, nullptr,
		                                  nullptr));
		// The first 16 bytes of an NTLMv2 response are the proof string. It is taken from the raw
		// response, before the pull below, so the value tshark later shows has also survived being
		// decoded and pushed again within type3.
		proof = hex(ntr.data, 16);
		struct NTLMv2_RESPONSE v2 = {};
		ASSERT_EQ(ndr_pull_struct_blob(&ntr, mem, &v2, korvi::ndr::pull_fn<ndr_pull_NTLMv2_RESPONSE>),
		          NDR_ERR_SUCCESS);
		union ntlmssp_LM_RESPONSE lm_u = {};
		memcpy(lm_u.v1.Response, lmr.data, 24);
		union ntlmssp_NTLM_RESPONSE nt_u = {};
		nt_u.v2 = v2;
		struct AUTHENTICATE_MESSAGE a = {};
		a.NegotiateFlags = ch.NegotiateFlags;
		a.LmChallengeResponseLen = 24;
		a.LmChallengeResponse = &lm_u;
		a.NtChallengeResponseLen = (uint16_t)ntr.length;
		a.NtChallengeResponse = &nt_u;
		a.DomainName = "KORVI";
		a.UserName = "alice";
		a.Workstation = "WS1";
		// Key exchange is not among the negotiated flags, so the session key field is present but
		// empty.
		DATA_BLOB key = data_blob_hpool(mem, nullptr, 0);
		a.EncryptedRandomSessionKey = &key;
		a.Version = neg.Version;
		ASSERT_EQ(ndr_push_struct_blob(&type3, mem, &a, korvi::ndr::push_fn<ndr_push_AUTHENTICATE_MESSAGE>),
		          NDR_ERR_SUCCESS);
	}

	std::string b64(const DATA_BLOB &b) { return base64_encode_data_blob(mem, b); }

	DATA_BLOB spnego_init(const DATA_BLOB &tok)
	{
		const char *mechs[] = {ntlm_oid, nullptr};
		struct spnego_data d = {};
		d.type = SPNEGO_NEG_TOKEN_INIT;
		d.negTokenInit.mechTypes = mechs;
		d.negTokenInit.mechToken = tok;
		DATA_BLOB out = {};
		EXPECT_GT(spnego_write_data(mem, &out, &d), 0);
		return out;
	}

	// A null mech and SPNEGO_NONE_RESULT stand for a token that names neither, as the client's
	// closing token does; the server's reply gives both.
	DATA_BLOB spnego_targ(int result, const char *mech, const DATA_BLOB &tok)
	{
		struct spnego_data d = {};
		d.type = SPNEGO_NEG_TOKEN_TARG;
		d.negTokenTarg.negResult = result;
		d.negTokenTarg.supportedMech = mech;
		d.negTokenTarg.responseToken = tok;
		DATA_BLOB out = {};
		EXPECT_GT(spnego_write_data(mem, &out, &d), 0);
		return out;
	}
};

// Writes request, challenge, request and success as one connection, with true marking the client's
// side. The scheme serves as both the header word and the file name. Port 80 lets tshark choose
// its HTTP dissector without being told.
std::string http_pcap(korvi::test::temp_dir &dir, const char *scheme, const std::string &t1, const std::string &t2,
                      const std::string &t3)
{
	korvi::test::pcap_writer w(40000, 80);
	w.add(true, std::string("GET / HTTP/1.1\r\nHost: srv\r\nAuthorization: ") + scheme + " " + t1 + "\r\n\r\n");
	// The zero Content-Length ends this response at its headers; without it a reader would take
	// the following bytes of the stream as its body.
	w.add(false, std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ") + scheme + " " + t2 +
	                     "\r\nContent-Length: 0\r\n\r\n");
	w.add(true, std::string("GET / HTTP/1.1\r\nHost: srv\r\nAuthorization: ") + scheme + " " + t3 + "\r\n\r\n");
	w.add(false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
	std::string path = dir.path() + "/" + scheme + ".pcap";
	EXPECT_TRUE(w.write(path));
	return path;
}

std::string tshark(const std::string &args)
{
	// Standard error is dropped because callers compare the field output exactly, and a stray
	// warning would break the match.
	return korvi::test::command_output("tshark -o tcp.desegment_tcp_streams:TRUE " + args + " 2>/dev/null");
}

TEST(NtlmsspWire, TsharkReadsOurThreeMessages)
{
	Exchange x;
	x.build();
	korvi::test::temp_dir dir("ntlmwire");
	std::string pcap = http_pcap(dir, "NTLM", x.b64(x.type1), x.b64(x.type2), x.b64(x.type3));
	std::string tree = tshark("-r " + pcap + " -V");
	EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
	EXPECT_NE(tree.find("NTLM Message Type: NTLMSSP_NEGOTIATE"), std::string::npos) << tree;
	EXPECT_NE(tree.find("NTLM Message Type: NTLMSSP_CHALLENGE"), std::string::npos) << tree;
	std::string fields =
	        tshark("-r " + pcap +
	               " -Y ntlmssp.auth.username -T fields -e ntlmssp.auth.username -e "
	               "ntlmssp.ntlmv2_response.ntproofstr -e ntlmssp.auth.domain -e ntlmssp.auth.hostname");
	// The display filter keeps just the frame that carries a user name, so a single tab-separated
	// line comes back, in the order of the -e options.
	EXPECT_EQ(fields, "alice\t" + x.proof + "\tKORVI\tWS1\n");
}

TEST(SpnegoWire, TsharkOpensslImpacketReadOurTokens)
{
	Exchange x;
	x.build();
	DATA_BLOB init = x.spnego_init(x.type1);
	DATA_BLOB targ1 = x.spnego_targ(SPNEGO_ACCEPT_INCOMPLETE, ntlm_oid, x.type2);
	DATA_BLOB targ2 = x.spnego_targ(SPNEGO_NONE_RESULT, nullptr, x.type3);
	korvi::test::temp_dir dir("spnegowire");
	std::string pcap = http_pcap(dir, "Negotiate", x.b64(init), x.b64(targ1), x.b64(targ2));
	std::string tree = tshark("-r " + pcap + " -V");
	EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
	EXPECT_NE(tree.find("negTokenInit"), std::string::npos) << tree;
	EXPECT_NE(tree.find("accept-incomplete"), std::string::npos) << tree;
	std::string fields = tshark("-r " + pcap + " -Y ntlmssp.auth.username -T fields -e ntlmssp.auth.username");
	EXPECT_EQ(fields, "alice\n");

	// openssl reads the bare DER from a file, with no base64 or HTTP around it.
	std::string der = dir.path() + "/init.der";
	FILE *f = fopen(der.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	fwrite(init.data, 1, init.length, f);
	fclose(f);
	std::string parsed = korvi::test::command_output("openssl asn1parse -inform DER -in " + der);
	// This is the SPNEGO mechanism's own identifier, from the outer wrapper; the next check finds
	// NTLM in the mechanism list.
	EXPECT_NE(parsed.find("OBJECT            :1.3.6.1.5.5.2"), std::string::npos) << parsed;
	EXPECT_NE(parsed.find(":1.3.6.1.4.1.311.2.2.10"), std::string::npos) << parsed;
	EXPECT_EQ(parsed.find("error"), std::string::npos) << parsed;

	// The script sits in double quotes for the shell, so its Python strings use single quotes. It
	// takes the init token and the first reply as hex arguments and prints one line; state 01 in
	// the expected text is accept-incomplete.
	std::string py = "/usr/bin/python3 -c \"import sys; from impacket import spnego; "
	                 "i = spnego.SPNEGO_NegTokenInit(bytes.fromhex(sys.argv[1])); "
	                 "r = spnego.SPNEGO_NegTokenResp(bytes.fromhex(sys.argv[2])); "
	                 "print([spnego.MechTypes.get(m, m) for m in i['MechTypes']], i['MechToken'].hex(), "
	                 "r['NegState'].hex(), r['SupportedMech'] == spnego.TypesMech['NTLMSSP - Microsoft NTLM "
	                 "Security Support Provider'], r['ResponseToken'].hex())\" ";
	std::string out =
	        korvi::test::command_output(py + hex(init.data, init.length) + " " + hex(targ1.data, targ1.length));
	EXPECT_EQ(out, "['NTLMSSP - Microsoft NTLM Security Support Provider'] " + hex(x.type1.data, x.type1.length) +
	                       " 01 True " + hex(x.type2.data, x.type2.length) + "\n");
}

TEST(NegoexWire, TsharkReadsOurMessagesInSpnego)
{
	HPOOL_CTX *mem = hpool_init("negoex_wire");
	struct negoex_AUTH_SCHEME scheme = {};
	scheme.guid.time_low = 0x0a391c1e; // any scheme id will do
	struct negoex_MESSAGE msgs[2] = {};
	msgs[0].type = NEGOEX_MESSAGE_TYPE_INITIATOR_NEGO;
	msgs[0].sequence_number = 0;
	msgs[0].conversation_id.time_low = 0x11223344;
	msgs[0].p.nego.random[0] = 0x5a;
	msgs[0].p.nego.auth_schemes.array = &scheme;
	msgs[0].p.nego.auth_schemes.count = 1;
	msgs[1].type = NEGOEX_MESSAGE_TYPE_INITIATOR_META_DATA;
	msgs[1].sequence_number = 1;
	// Both messages belong to one conversation, so the id is repeated and the sequence number goes
	// up by one.
	msgs[1].conversation_id = msgs[0].conversation_id;
	msgs[1].p.exchange.auth_scheme = scheme;
	uint8_t meta[5] = {1, 2, 3, 4, 5};
	msgs[1].p.exchange.exchange.blob = DATA_BLOB{meta, 5};
	struct negoex_MESSAGE_ARRAY arr = {2, msgs};
	DATA_BLOB tok = {};
	ASSERT_EQ(ndr_push_struct_blob(&tok, mem, &arr, korvi::ndr::push_fn<ndr_push_negoex_MESSAGE_ARRAY>),
	          NDR_ERR_SUCCESS);
	// The optimistic mechToken belongs to the first mechanism listed, so the NegoEx identifier
	// must precede NTLM for the token to be decoded as NegoEx.
	const char *mechs[] = {"1.3.6.1.4.1.311.2.2.30", ntlm_oid, nullptr};
	struct spnego_data d = {};
	d.type = SPNEGO_NEG_TOKEN_INIT;
	d.negTokenInit.mechTypes = mechs;
	d.negTokenInit.mechToken = tok;
	DATA_BLOB init = {};
	ASSERT_GT(spnego_write_data(mem, &init, &d), 0);
	korvi::test::temp_dir dir("negoexwire");
	korvi::test::pcap_writer w(40001, 80);
	w.add(true, std::string("GET / HTTP/1.1\r\nHost: srv\r\nAuthorization: Negotiate ") +
	                    base64_encode_data_blob(mem, init) + "\r\n\r\n");
	std::string path = dir.path() + "/negoex.pcap";
	ASSERT_TRUE(w.write(path));
	// Error output is merged in here because the tree doubles as the failure message for the
	// checks below.
	std::string tree = korvi::test::command_output("tshark -r " + path + " -V 2>&1");
	EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
	std::string fields = tshark("-r " + path +
	                            " -T fields -e negoex.message.type -e negoex.message.len -e "
	                            "negoex.exchange_vec_byte_count");
	// Lengths follow from the layout. The first message is a 40-byte header, 32 random bytes, an
	// 8-byte version, two 8-byte vectors and one 16-byte scheme, 112 in all. The second is the
	// 40-byte header, a 16-byte scheme, an 8-byte vector and 5 payload bytes, 69 in all. Only the
	// second has an exchange vector, hence the single 5.
	EXPECT_EQ(fields, "0x00000000,0x00000002\t112,69\t5\n") << tree;
	hpool_free(mem);
}

} // namespace
