// Our LDAP PDUs against independent readers: python3-ldap3's RFC 4511
// schema (pyasn1 BER) decodes every operation we encode, controls
// included, and encodes it again to the same bytes; what ldap3 builds we
// decode and encode again to its bytes; tshark dissects our PDUs without
// finding anything malformed.
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/ldap_message.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/pcap_writer.h"
#include "common/temp_dir.h"
#include "ldap/ldap_util.h"

namespace {

using namespace korvi::test::ldap;

std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

std::string compact(const std::string &spaced)
{
	std::string s;
	for (char c : spaced) {
		if (c != ' ')
			s += c;
	}
	return s;
}

TEST(LdapCodecPeer, Ldap3DecodesWhatWeEncode)
{
	void *ctx = hpool_new(nullptr);
	std::vector<ldap_message *> all = every_operation(ctx);
	std::string hex;
	for (ldap_message *m : all)
		hex += compact(encode_hex(m, korvi_ldap_control_handlers())) + "\n";
	korvi::test::temp_dir dir("ldap3");
	std::string file = dir.write("pdus.hex", hex);
	std::vector<std::string> verdicts =
	        lines(korvi::test::python_output("tests/ldap/ldap3_codec.py", "decode " + file));
	ASSERT_EQ(verdicts.size(), all.size());
	ASSERT_EQ(all.size(), 21u);
	const char *ops[] = {"bindRequest",     "bindResponse",   "unbindRequest",  "searchRequest", "searchResEntry",
	                     "searchResDone",   "modifyRequest",  "modifyResponse", "addRequest",    "addResponse",
	                     "delRequest",      "delResponse",    "modDNRequest",   "modDNResponse", "compareRequest",
	                     "compareResponse", "abandonRequest", "searchResRef",   "extendedReq",   "extendedResp"};
	for (size_t i = 0; i + 1 < all.size(); i++) {
		// The schema reads the children of and, or and not with a stand-in
		// type that drops their content, so the nested filter of message 3
		// cannot come back whole; ldap3's encoder writes it, and we read
		// that back in WeDecodeWhatLdap3Encodes.
		if (i == 3)
			EXPECT_EQ(verdicts[i].rfind("searchRequest ", 0), 0u) << verdicts[i];
		else
			EXPECT_EQ(verdicts[i], std::string(ops[i]) + " same") << i;
	}
	// The extensible match carries dnAttributes FALSE, which the schema
	// defaults, so pyasn1 leaves it out when it encodes again.
	const std::string diff = "searchRequest diff ";
	ASSERT_EQ(verdicts.back().rfind(diff, 0), 0u) << verdicts.back();
	ldap_message *again;
	ASSERT_TRUE(NT_STATUS_IS_OK(decode_bytes(ctx, from_hex(verdicts.back().substr(diff.size())), nullptr, &again)));
	EXPECT_STREQ(vrx_filter_from_tree(ctx, again->body.SearchRequest.filter), "(cn:1.2.3:=v)");
	hpool_free(ctx);
}

TEST(LdapCodecPeer, WeDecodeWhatLdap3Encodes)
{
	void *ctx = hpool_new(nullptr);
	std::vector<std::string> pdus = lines(korvi::test::python_output("tests/ldap/ldap3_codec.py", "encode"));
	ASSERT_EQ(pdus.size(), 11u);
	for (const std::string &hex : pdus) {
		ldap_message *m;
		ASSERT_TRUE(NT_STATUS_IS_OK(decode_bytes(ctx, from_hex(hex), korvi_ldap_control_handlers(), &m)))
		        << hex;
		EXPECT_EQ(compact(encode_hex(m, korvi_ldap_control_handlers())), hex);
		if (m->type == KORVI_LDAP_TAG_SearchRequest) {
			ASSERT_NE(m->controls, nullptr);
			auto *paged = static_cast<vrx_paged_control *>(m->controls[0]->data);
			ASSERT_NE(paged, nullptr);
			EXPECT_EQ(paged->size, 100);
			EXPECT_EQ(m->controls[0]->critical, 1);
			char *text = vrx_filter_from_tree(m, m->body.SearchRequest.filter);
			EXPECT_STREQ(
			        text,
			        "(&(objectClass=person)(|(cn=a*b*c)(!(uid=x)))(uidNumber>=10)(sn<=z)(sn~=q)(mail=*))");
		}
	}
	hpool_free(ctx);
}

TEST(LdapCodecPeer, TsharkFindsNothingMalformed)
{
	void *ctx = hpool_new(nullptr);
	korvi::test::pcapw::Pcap pcap;
	std::vector<ldap_message *> all = every_operation(ctx);
	for (ldap_message *m : all) {
		DATA_BLOB b;
		ASSERT_TRUE(ldap_encode(m, korvi_ldap_control_handlers(), &b, ctx));
		// Requests go to the server, responses come back.
		int t = m->type;
		bool reply = t == 1 || t == 4 || t == 5 || t == 7 || t == 9 || t == 11 || t == 13 || t == 15 ||
		             t == 19 || t == 24;
		pcap.add_tcp(std::vector<uint8_t>(b.data, b.data + b.length), 40389, 389, reply);
	}
	std::string path = pcap.write();
	std::string tree = korvi::test::command_output("tshark -r " + path + " -V 2>/dev/null");
	EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
	std::string ops =
	        korvi::test::command_output("tshark -r " + path + " -T fields -e ldap.protocolOp 2>/dev/null");
	std::string expect;
	for (ldap_message *m : all)
		expect += std::to_string(static_cast<int>(m->type)) + "\n";
	EXPECT_EQ(ops, expect);
	std::string fields =
	        korvi::test::command_output("tshark -r " + path +
	                                    " -Y ldap.searchRequest_element -T fields -e ldap.baseObject -e "
	                                    "ldap.sizeLimit -e ldap.controlType 2>/dev/null");
	EXPECT_EQ(fields, "dc=korvi,dc=test\t1000\t1.2.840.113556.1.4.319,1.2.840.113556.1.4.417\n\t0\t\n");
	unlink(path.c_str());
	hpool_free(ctx);
}

} // namespace
