// SAM logon responses: the version word chooses the record, the extended
// record is read completely also when its optional fields are not
// announced, older versions map to the extended form, and the mailslot
// envelope refuses requests.
#include <gtest/gtest.h>

#include "nbt/getdc_hook.h"

#include <korvi/hpool.h>
#include <korvi/nbt.h>
#include <korvi/netlogon_response.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <korvi/debug.h>

#include "common/temp_dir.h"

#include "ndr/typed_fn.h"

namespace {

struct NetlogonResponse : ::testing::Test {
	void *mem = nullptr;
	void SetUp() override { mem = hpool_new(nullptr); }
	void TearDown() override { hpool_free(mem); }

	NETLOGON_SAM_LOGON_RESPONSE nt5(uint32_t version)
	{
		NETLOGON_SAM_LOGON_RESPONSE r{};
		r.command = LOGON_SAM_LOGON_RESPONSE;
		r.pdc_name = "\\\\DC1";
		r.user_name = "tester";
		r.domain_name = "KORVI";
		r.domain_uuid.time_low = 0x11223344;
		r.forest = "korvi.test";
		r.dns_domain = "korvi.test";
		r.pdc_dns_name = "dc1.korvi.test";
		r.pdc_ip = "192.0.2.1";
		r.server_type = 0x3fd;
		r.nt_version = version;
		r.lmnt_token = r.lm20_token = 0xffff;
		return r;
	}
	NETLOGON_SAM_LOGON_RESPONSE_EX ex(uint32_t version)
	{
		NETLOGON_SAM_LOGON_RESPONSE_EX r{};
		r.command = LOGON_SAM_LOGON_RESPONSE_EX;
		r.server_type = 0x3fd;
		r.forest = r.dns_domain = "korvi.test";
		r.pdc_dns_name = "dc1.korvi.test";
		r.domain_name = "KORVI";
		r.pdc_name = "DC1";
		r.user_name = "tester";
		r.server_site = r.client_site = "Default-First-Site-Name";
		r.sockaddr_size = 0x10;
		r.sockaddr.sockaddr_family = 2;
		r.sockaddr.pdc_ip = "192.0.2.1";
		static uint8_t zeros[8];
		r.sockaddr.remaining = data_blob_const(zeros, 8);
		r.next_closest_site = "";
		r.nt_version = version;
		r.lmnt_token = r.lm20_token = 0xffff;
		return r;
	}
	template <typename T>
	DATA_BLOB push(const T &r, ndr_push_flags_fn_t fn)
	{
		DATA_BLOB b{};
		EXPECT_EQ(ndr_push_struct_blob(&b, mem, &r, fn), NDR_ERR_SUCCESS);
		return b;
	}
};

TEST_F(NetlogonResponse, VersionWordChoosesTheRecord)
{
	netlogon_samlogon_response out{};
	uint8_t seven[7] = {0, 0, 0, 0, 0xff, 0xff, 0xff};
	DATA_BLOB b = data_blob_const(seven, 7);
	EXPECT_EQ(NT_STATUS_V(pull_netlogon_samlogon_response(&b, mem, &out)), NT_STATUS_V(NT_STATUS_BUFFER_TOO_SMALL));
	uint8_t eight[8] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
	b = data_blob_const(eight, 8);
	EXPECT_EQ(NT_STATUS_V(pull_netlogon_samlogon_response(&b, mem, &out)),
	          NT_STATUS_V(NT_STATUS_INVALID_NETWORK_RESPONSE));
	eight[4] = 0;
	eight[0] = 1;
	EXPECT_EQ(NT_STATUS_V(pull_netlogon_samlogon_response(&b, mem, &out)),
	          NT_STATUS_V(NT_STATUS_INVALID_NETWORK_RESPONSE))
	        << "tokens other than 0xFFFF";

	// Version 3 is a version-5 response: 1 is chosen only for exactly 1.
	b = push(nt5(3), korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE>);
	ASSERT_TRUE(NT_STATUS_IS_OK(pull_netlogon_samlogon_response(&b, mem, &out)));
	EXPECT_EQ(out.response_version, 2u);
	EXPECT_STREQ(out.data.nt5.pdc_dns_name, "dc1.korvi.test");

	// Version 6: the extended bit wins.
	NETLOGON_SAM_LOGON_RESPONSE_EX e = ex(6);
	b = push(e, korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags>);
	ASSERT_TRUE(NT_STATUS_IS_OK(pull_netlogon_samlogon_response(&b, mem, &out)));
	EXPECT_EQ(out.response_version, 4u);
	EXPECT_STREQ(out.data.nt5_ex.client_site, "Default-First-Site-Name");
	EXPECT_EQ(out.data.nt5_ex.sockaddr.pdc_ip, nullptr) << "no address announced, none read";

	// The address sent although the version word does not announce it.
	b = push(ex(NETLOGON_NT_VERSION_5EX), korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX>);
	ASSERT_TRUE(NT_STATUS_IS_OK(pull_netlogon_samlogon_response(&b, mem, &out)));
	EXPECT_STREQ(out.data.nt5_ex.sockaddr.pdc_ip, "192.0.2.1");

	// Writing gives the same bytes back.
	DATA_BLOB again{};
	b = push(ex(NETLOGON_NT_VERSION_5EX | NETLOGON_NT_VERSION_5EX_WITH_IP),
	         korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags>);
	ASSERT_TRUE(NT_STATUS_IS_OK(pull_netlogon_samlogon_response(&b, mem, &out)));
	ASSERT_TRUE(NT_STATUS_IS_OK(push_netlogon_samlogon_response(&again, mem, &out)));
	ASSERT_EQ(again.length, b.length);
	EXPECT_EQ(memcmp(again.data, b.data, b.length), 0);
	out.response_version = 8;
	EXPECT_EQ(NT_STATUS_V(push_netlogon_samlogon_response(&again, mem, &out)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));

	// A truncated extended response is the NDR error, not a crash.
	b.length -= 12;
	memcpy(b.data + b.length - 8, "\x0c\x00\x00\x00\xff\xff\xff\xff", 8);
	EXPECT_FALSE(NT_STATUS_IS_OK(pull_netlogon_samlogon_response(&b, mem, &out)));
}

TEST_F(NetlogonResponse, MapsOlderVersionsToTheExtendedForm)
{
	netlogon_samlogon_response r{};
	r.response_version = 1;
	r.data.nt4 = {LOGON_SAM_LOGON_RESPONSE, "\\\\DC1", "tester", "KORVI", 1, 0xffff, 0xffff};
	map_netlogon_samlogon_response(&r);
	EXPECT_EQ(r.response_version, 4u);
	EXPECT_STREQ(r.data.nt5_ex.pdc_name, "\\\\DC1");
	EXPECT_EQ(r.data.nt5_ex.dns_domain, nullptr);
	EXPECT_EQ(r.data.nt5_ex.domain_uuid.time_low, 0u);
	EXPECT_EQ(r.data.nt5_ex.nt_version, 1u);

	r.response_version = 2;
	r.data.nt5 = nt5(3);
	map_netlogon_samlogon_response(&r);
	EXPECT_EQ(r.response_version, 4u);
	EXPECT_STREQ(r.data.nt5_ex.sockaddr.pdc_ip, "192.0.2.1");
	EXPECT_EQ(r.data.nt5_ex.domain_uuid.time_low, 0x11223344u);
	EXPECT_EQ(r.data.nt5_ex.server_type, 0x3fdu);
	EXPECT_EQ(r.data.nt5_ex.server_site, nullptr);

	netlogon_samlogon_response before = r;
	map_netlogon_samlogon_response(&r);
	EXPECT_EQ(memcmp(&before, &r, sizeof(r)), 0) << "version 4 stays";
}

TEST_F(NetlogonResponse, MailslotEnvelope)
{
	nbt_netlogon_response out{};
	uint8_t request[6] = {18, 0, 0, 0, 0, 0};
	DATA_BLOB b = data_blob_const(request, sizeof(request));
	EXPECT_EQ(NT_STATUS_V(pull_nbt_netlogon_response(&b, mem, &out)),
	          NT_STATUS_V(NT_STATUS_INVALID_NETWORK_RESPONSE));
	b.length = 3;
	EXPECT_EQ(NT_STATUS_V(pull_nbt_netlogon_response(&b, mem, &out)),
	          NT_STATUS_V(NT_STATUS_INVALID_NETWORK_RESPONSE));

	nbt_netlogon_response in{};
	in.response_type = NETLOGON_SAMLOGON;
	in.data.samlogon.response_version = 2;
	in.data.samlogon.data.nt5 = nt5(NETLOGON_NT_VERSION_5 | NETLOGON_NT_VERSION_1);
	ASSERT_TRUE(NT_STATUS_IS_OK(push_nbt_netlogon_response(&b, mem, &in)));
	ASSERT_TRUE(NT_STATUS_IS_OK(pull_nbt_netlogon_response(&b, mem, &out)));
	EXPECT_EQ(out.response_type, NETLOGON_SAMLOGON);
	EXPECT_STREQ(out.data.samlogon.data.nt5.user_name, "tester");

	in.response_type = NETLOGON_RESPONSE2;
	in.data.response2 = {LOGON_RESPONSE2, "\\\\DC1", 0xffff};
	ASSERT_TRUE(NT_STATUS_IS_OK(push_nbt_netlogon_response(&b, mem, &in)));
	ASSERT_TRUE(NT_STATUS_IS_OK(pull_nbt_netlogon_response(&b, mem, &out)));
	EXPECT_EQ(out.response_type, NETLOGON_RESPONSE2);
	EXPECT_STREQ(out.data.response2.pdc_name, "\\\\DC1");

	int bad = 7;
	memcpy(&in.response_type, &bad, sizeof(bad));
	EXPECT_EQ(NT_STATUS_V(push_nbt_netlogon_response(&b, mem, &in)),
	          NT_STATUS_V(NT_STATUS_INVALID_NETWORK_RESPONSE));
}

} // namespace

namespace {

// A from-PDC packet that does not parse is kept as "netlogon.dat" at debug
// level 10: a file of our own, never through a link.
TEST(NetlogonDat, WrittenOnlyAsOurOwnFile)
{
	korvi::test::temp_dir dir("netlogondat");
	char old[4096];
	ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
	ASSERT_EQ(chdir(dir.path().c_str()), 0);
	int saved = DEBUGLEVEL_CLASS[DBGC_ALL];
	DEBUGLEVEL_CLASS[DBGC_ALL] = 10;
	void *mem = hpool_new(nullptr);
	uint8_t packet[6] = {12, 0, 'x', 'y', 'z', 0};
	DATA_BLOB b = data_blob_const(packet, sizeof(packet));
	nbt_netlogon_response out{};

	std::string target = dir.write("target", std::string("keep"));
	ASSERT_EQ(symlink(target.c_str(), "netlogon.dat"), 0);
	EXPECT_FALSE(NT_STATUS_IS_OK(pull_nbt_netlogon_response(&b, mem, &out)));
	std::ifstream t(target);
	std::string kept((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
	EXPECT_EQ(kept, "keep") << "the link is not followed";

	ASSERT_EQ(unlink("netlogon.dat"), 0);
	EXPECT_FALSE(NT_STATUS_IS_OK(pull_nbt_netlogon_response(&b, mem, &out)));
	struct stat st;
	ASSERT_EQ(stat("netlogon.dat", &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(packet)));

	DEBUGLEVEL_CLASS[DBGC_ALL] = saved;
	hpool_free(mem);
	ASSERT_EQ(chdir(old), 0);
}

// The name resolution's GETDC reply reads its answers with the response
// formats of this area once it is built in.
TEST(NetlogonResponseHooks, GetdcReadsThroughTheseCalls)
{
	EXPECT_EQ(korvi::nbt::samlogon_response_pull.get(), &pull_netlogon_samlogon_response);
	EXPECT_EQ(korvi::nbt::samlogon_response_map.get(), &map_netlogon_samlogon_response);
}

} // namespace
