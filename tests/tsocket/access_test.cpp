// Host access lists.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/socket.h>
#include <korvi/status.h>

namespace {

using List = std::vector<const char *>;

bool allowed(List deny, List allow, const char *name, const char *addr)
{
	deny.push_back(nullptr);
	allow.push_back(nullptr);
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "access");
	bool ret = socket_allow_access(ctx, deny.size() > 1 ? deny.data() : nullptr,
	                               allow.size() > 1 ? allow.data() : nullptr, name, addr);
	hpool_free(ctx);
	return ret;
}

TEST(HostAccess, Decisions)
{
	struct Case {
		List deny, allow;
		const char *name, *addr;
		bool want;
	};
	const Case cases[] = {
	        {{}, {}, "", "127.0.0.1", true},
	        {{}, {}, "", "10.9.9.9", true},
	        {{}, {"ALL", "EXCEPT", "10.0.0.5"}, "", "10.0.0.4", true},
	        {{}, {"ALL", "EXCEPT", "10.0.0.5"}, "", "10.0.0.5", false},
	        {{"ALL"}, {"192.168.1.0/24"}, "", "192.168.1.7", true},
	        {{"ALL"}, {"192.168.1.0/24"}, "", "10.1.1.1", false},
	        {{"ALL"}, {"192.168.1.0/24"}, "", "127.0.0.1", false},
	        {{"127.0.0.1"}, {"127.0.0.1"}, "", "127.0.0.1", true},
	        {{}, {"192.168."}, "", "192.168.10.3", true},
	        {{}, {"192.168."}, "", "10.192.168.1", false},
	        {{}, {".sales.lan"}, "ws1.SALES.lan", "10.0.0.1", true},
	        {{}, {".sales.lan"}, "sales.lan", "10.0.0.1", false},
	        {{}, {"10.0.0.1/32"}, "", "10.0.0.1", true},
	        {{}, {"10.0.0.1/32"}, "", "10.0.0.2", false},
	        {{}, {"10.0.0.1/255.255.255.255"}, "", "10.0.0.1", true},
	        {{}, {"10.0.0.1/255.255.255.255"}, "", "10.0.0.2", false},
	        {{}, {"10.0.0.0/255.0.0.0"}, "", "10.200.3.4", true},
	        {{}, {"10.0.0.0/8"}, "", "10.200.3.4", true},
	        {{}, {"10.0.0.0/8"}, "", "11.0.0.1", false},
	        {{}, {"10.0.0.0/nosuchhost.invalid"}, "", "10.0.0.1", false},
	        {{}, {"10.0.0.0/40"}, "", "10.0.0.1", false}, // no such prefix length
	        {{}, {"host?.corp"}, "host1.corp", "10.0.0.1", false},
	        {{}, {"@admins"}, "", "10.0.0.1", false},
	        {{}, {"LOCAL"}, "fileserver", "10.0.0.1", true},
	        {{}, {"LOCAL"}, "", "10.0.0.1", false},
	        {{"10.0.0.0/8"}, {}, "", "10.3.3.3", false},
	        {{"10.0.0.0/8"}, {}, "", "172.16.0.1", true},
	        {{"10.0.0.0/8"}, {"10.1.1.1"}, "", "10.1.1.1", true},
	};
	for (const Case &c : cases) {
		std::string label = std::string(c.addr) + " " + c.name +
		                    " allow=" + (c.allow.empty() ? "-" : c.allow[0]) +
		                    " deny=" + (c.deny.empty() ? "-" : c.deny[0]);
		EXPECT_EQ(allowed(c.deny, c.allow, c.name, c.addr), c.want) << label;
	}
}

TEST(HostAccess, CheckConnectedSocket)
{
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "check");
	socket_context *l = nullptr, *c = nullptr, *a = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &l, 0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_listen(l, socket_address_from_strings(ctx, "ipv4", "127.0.0.1", 0), 1, 0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &c, SOCKET_FLAG_BLOCKING)));
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_connect(c, nullptr, socket_get_my_addr(l, ctx), SOCKET_FLAG_BLOCKING)));
	NTSTATUS st = STATUS_MORE_ENTRIES;
	for (int i = 0; i < 1000 && !NT_STATUS_IS_OK(st); i++)
		st = socket_accept(l, &a);
	ASSERT_TRUE(NT_STATUS_IS_OK(st));

	const char *deny_all[] = {"ALL", nullptr};
	const char *allow_lo[] = {"127.0.0.0/8", nullptr};
	const char *allow_other[] = {"192.0.2.0/24", nullptr};
	EXPECT_TRUE(socket_check_access(a, "svc", nullptr, nullptr));
	EXPECT_TRUE(socket_check_access(a, "svc", allow_lo, deny_all));
	EXPECT_FALSE(socket_check_access(a, "svc", allow_other, deny_all));
	hpool_free(a);
	hpool_free(c);
	hpool_free(l);
	hpool_free(ctx);
}

} // namespace
