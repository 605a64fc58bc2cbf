// RAP server information against impacket's SMB server at NT1, over IPC$.
// (The peer's share enumeration handler mixes text and bytes and answers
// every request with an access-denied error, so the share walk is checked
// against the scripted server only.)
#include "libsmb_file/share_fixture.h"

#include <string>
#include <vector>

#include <korvi/cli_rap.h>

#include "common/temp_dir.h"

using namespace korvi::libsmb::test;

TEST(ImpacketRap, ServerGetInfo)
{
	korvi::test::temp_dir dir("clirap");
	impacket_share server(dir.path(), false);
	ASSERT_NE(server.peer.port, 0);
	share_conn c;
	ASSERT_TRUE(c.open(server.peer.port, PROTOCOL_NT1, "IPC$"));
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *name = nullptr;
	EXPECT_TRUE(cli_get_server_name(mem, c.cli, &name));
	ASSERT_NE(name, nullptr);
	EXPECT_GT(strlen(name), 0u);
	uint32_t type = 0;
	EXPECT_TRUE(cli_get_server_type(c.cli, &type));
	hpool_free(mem);
}

// The peer answers no user, file or print call: each one's transaction is
// refused, the call returns -1 and the connection stays usable.
TEST(ImpacketRap, UnansweredCallsFailCleanly)
{
	korvi::test::temp_dir dir("clirap");
	impacket_share server(dir.path(), false);
	ASSERT_NE(server.peer.port, 0);
	share_conn c;
	ASSERT_TRUE(c.open(server.peer.port, PROTOCOL_NT1, "IPC$"));
	EXPECT_EQ(cli_NetPrintQEnum(c.cli, nullptr, nullptr), -1);
	EXPECT_EQ(cli_print_queue(c.cli, nullptr), -1);
	EXPECT_EQ(cli_RNetUserEnum0(c.cli, nullptr, nullptr), -1);
	EXPECT_EQ(cli_NetGroupDelete(c.cli, "staff"), -1);
	EXPECT_EQ(cli_NetSessionEnum(c.cli, nullptr), -1);
	EXPECT_EQ(cli_NetFileClose(c.cli, 1), -1);
	uint32_t type = 0;
	EXPECT_TRUE(cli_get_server_type(c.cli, &type));
}
