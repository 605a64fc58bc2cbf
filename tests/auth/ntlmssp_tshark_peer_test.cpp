// Our client's and server's NTLMSSP messages, carried in HTTP
// "Authorization: NTLM" headers of a pcap, dissected by tshark.
#include <gtest/gtest.h>

#include <korvi/data_blob.h>
#include <korvi/gensec.h>

#include <string>

#include "auth/auth_fixture.h"
#include "auth/fake_auth.h"
#include "common/command.h"
#include "common/pcap.h"
#include "common/temp_dir.h"

using korvi::test::gensec_env;

namespace {

// Drives a full NTLM handshake between a client and a server context, then replays the messages as
// a four-packet HTTP conversation for tshark to parse. The client runs the http_ntlm mechanism,
// which speaks in "NTLM " plus base64 text, while the server takes raw NTLMSSP messages, so the
// test converts at each crossing. The strings that completed the handshake are the ones written to
// the capture, so tshark sees an exchange both sides accepted.
std::string text(const DATA_BLOB &b)
{
	return std::string((const char *)b.data, b.length);
}

TEST(NtlmsspTshark, OurMessagesDissectCleanly)
{
	gensec_env env;
	korvi::test::fake_auth auth(env.mem, "Secret1");
	struct gensec_security *c = nullptr, *s = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &c, env.settings)));
	gensec_set_credentials(c, env.creds("alice", "KORVI", "Secret1"));
	gensec_set_target_hostname(c, "srv");
	gensec_want_feature(c, GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_name(c, "http_ntlm")));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_server_start(env.mem, env.settings, auth.ctx, &s)));
	gensec_want_feature(s, GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(s, GENSEC_OID_NTLMSSP)));
	DATA_BLOB h1, chal, h3, none;
	gensec_update(c, env.mem, data_blob_null, &h1);
	// The five characters dropped are the scheme and its space, "NTLM "; the rest is base64 for
	// the raw negotiate message.
	DATA_BLOB neg = base64_decode_data_blob_hpool(env.mem, text(h1).substr(5).c_str());
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(s, env.mem, neg, &chal), NT_STATUS_MORE_PROCESSING_REQUIRED));
	std::string h2 = "NTLM " + std::string(base64_encode_data_blob(env.mem, chal));
	// The length includes the string's terminating NUL, so the client is handed a complete C
	// string.
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(c, env.mem, data_blob_const(h2.c_str(), h2.size() + 1), &h3)));
	DATA_BLOB auth3 = base64_decode_data_blob_hpool(env.mem, text(h3).substr(5).c_str());
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(s, env.mem, auth3, &none)));

	korvi::test::temp_dir dir("ntlmtshark");
	korvi::test::pcap_writer w(40001, 80);
	w.add(true, "GET / HTTP/1.1\r\nHost: srv\r\nAuthorization: " + text(h1) + "\r\n\r\n");
	w.add(false, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + h2 + "\r\nContent-Length: 0\r\n\r\n");
	w.add(true, "GET / HTTP/1.1\r\nHost: srv\r\nAuthorization: " + text(h3) + "\r\n\r\n");
	w.add(false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
	std::string pcap = dir.path() + "/ntlm.pcap";
	ASSERT_TRUE(w.write(pcap));
	std::string tree =
	        korvi::test::command_output("tshark -o tcp.desegment_tcp_streams:TRUE -r " + pcap + " -V 2>/dev/null");
	// An empty output would pass this check too, so the next one requires the authenticate message
	// to be present.
	EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
	EXPECT_NE(tree.find("NTLMSSP_AUTH"), std::string::npos) << tree;
	std::string fields = korvi::test::command_output(
	        "tshark -o tcp.desegment_tcp_streams:TRUE -r " + pcap +
	        " -Y ntlmssp.auth.username -T fields -e ntlmssp.auth.username -e ntlmssp.auth.domain 2>/dev/null");
	// tshark prints one line per frame that passes the filter, with a tab between fields, so the
	// exact match also proves that a single frame names the user.
	EXPECT_EQ(fields, "alice\tKORVI\n");
}

} // namespace
