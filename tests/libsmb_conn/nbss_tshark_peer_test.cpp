// tshark's NetBIOS session dissector reads the session request we send on
// port 139: type, length and both names, also after the retry with the
// generic name.
#include <gtest/gtest.h>

#include <korvi/libsmb.h>
#include <korvi/status.h>

#include <string>

#include "common/command.h"
#include "common/pcap_writer.h"
#include "libsmb_conn/netns.h"
#include "libsmb_conn/sock_util.h"

using namespace korvi::libsmb::test;

namespace {

// Lets smbsock_connect make its NetBIOS session requests to a small server in a private namespace,
// then has tshark decode them. The child returns the captured requests as hex text, and the parent
// turns them back into bytes and writes them into a pcap with matching replies.
TEST(NbssTshark, SessionRequestsDissect)
{
	std::vector<bytes> requests;
	std::string r = in_netns([] {
		// The two reply types are used in turn: 0x83 refuses the first request, which makes the
		// client try the generic name, and 0x82 accepts the second.
		nbss_server srv{listener("127.0.0.1", 139), {0x83, 0x82}, {}, {}};
		if (srv.lfd < 0)
			return std::string("no listener");
		srv.start();
		struct sockaddr_storage ss = addr_of("127.0.0.1");
		int fd = -1;
		uint16_t port = 0;
		NTSTATUS st = smbsock_connect(&ss, 139, "fileserver", 0x20, "client", -1, &fd, &port, 0);
		// Comes before the status check, so that the server is finished on either path and its
		// requests can be read.
		srv.join();
		if (!NT_STATUS_IS_OK(st))
			return std::string("connect: ") + nt_errstr(st);
		close(fd);
		// The child's memory goes with it: hand the bytes back as text.
		std::string out = "BYTES";
		for (const bytes &b : srv.requests) {
			out += ' ';
			for (uint8_t c : b) {
				char h[3];
				snprintf(h, sizeof(h), "%02x", c);
				out += h;
			}
		}
		return out;
	});
	if (r == "skip")
		GTEST_SKIP() << "no private network namespace here";
	ASSERT_EQ(r.rfind("BYTES", 0), 0u) << r;
	// Skips "BYTES" and one blank. Without any request the text is 5 long, the loop does not run
	// and the count below fails.
	size_t pos = 6;
	while (pos < r.size()) {
		size_t end = r.find(' ', pos);
		std::string hex = r.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
		bytes b;
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
		requests.push_back(b);
		pos = end == std::string::npos ? r.size() : end + 1;
	}
	ASSERT_EQ(requests.size(), 2u);

	korvi::test::pcapw::Pcap pcap;
	// Each attempt gets its own client port, so tshark sees two separate TCP streams.
	pcap.add_tcp(requests[0], 40001, 139, false);
	pcap.add_tcp({0x83, 0, 0, 1, 0x82}, 40001, 139, true);
	pcap.add_tcp(requests[1], 40002, 139, false);
	pcap.add_tcp({0x82, 0, 0, 0}, 40002, 139, true);
	std::string file = pcap.write();
	std::string out = korvi::test::command_output(
	        "tshark -n -r " + file +
	        " -d tcp.port==139,nbss -Y 'nbss.type == 0x81' -T fields -E separator='|' -e nbss.length "
	        "-e nbss.called_name -e nbss.calling_name -e _ws.malformed 2>/dev/null");
	unlink(file.c_str());
	// The length 68 is two encoded names of 34 bytes: a length byte, 32 characters and a zero. The
	// empty last column means that tshark found nothing malformed.
	EXPECT_EQ(out, "68|FILESERVER<20>|CLIENT<00>|\n"
	               "68|*SMBSERVER<20>|CLIENT<00>|\n");
}

} // namespace
