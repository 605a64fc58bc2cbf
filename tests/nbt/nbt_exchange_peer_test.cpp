// Name-service exchanges of the name socket and the name operations against
// a Python name server in a network namespace; tshark reads what the server
// received.
#include <gtest/gtest.h>

#include <korvi/composite.h>
#include <korvi/kloop.h>
#include <korvi/nbt_client.h>
#include <korvi/nbt_kx3.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_interfaces.h>
#include <korvi/wins_srv.h>
#include <korvi/socket.h>
#include <korvi/status.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "common/command.h"
#include "nbt/nbt_netns.h"
#include "nbt/nbt_util.h"
#include "nbt/udp_pcap.h"

using namespace nbt_test;

namespace {

class NbtExchange : public NbtNamespace {
protected:
	void SetUp() override
	{
		NbtNamespace::SetUp();
		if (IsSkipped() || HasFatalFailure()) {
			return;
		}
		ev = kloop_context_init(m.ctx);
		ASSERT_NE(ev, nullptr);
		sock = nbt_name_socket_init(m.ctx, ev);
		ASSERT_NE(sock, nullptr);
	}

	struct nbt_name_query query(const char *name, bool broadcast, int timeout = 1, int retries = 0)
	{
		struct nbt_name_query io;
		memset(&io, 0, sizeof(io));
		io.in.name.name = name;
		io.in.name.type = NBT_NAME_SERVER;
		io.in.dest_addr = broadcast ? "10.77.0.255" : "10.77.0.2";
		io.in.dest_port = 137;
		io.in.broadcast = broadcast;
		io.in.wins_lookup = !broadcast;
		io.in.timeout = timeout;
		io.in.retries = retries;
		return io;
	}

	// tshark's fields of what the server received, one line a packet.
	std::string tshark(const std::string &fields)
	{
		udp_pcap pcap;
		for (const auto &[t, hex] : received()) {
			pcap.add(40000, 137, unhex(hex));
		}
		std::string path = dir_.file("rx.pcap");
		EXPECT_TRUE(pcap.write(path));
		return korvi::test::command_output("tshark -r " + path + " -T fields -E separator=';' " + fields +
		                                   " 2>/dev/null");
	}

	Mem m;
	struct kloop_context *ev = nullptr;
	struct nbt_name_socket *sock = nullptr;
};

TEST_F(NbtExchange, QueryAnswers)
{
	struct nbt_name_query io = query("POSITIVE", false);
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_query(sock, m.ctx, &io)));
	EXPECT_STREQ(io.out.reply_from, "10.77.0.2");
	ASSERT_EQ(io.out.num_addrs, 1);
	EXPECT_STREQ(io.out.reply_addrs[0], "10.77.0.50");
	EXPECT_EQ(io.out.reply_addrs[1], nullptr);
	EXPECT_STREQ(io.out.name.name, "POSITIVE");

	io = query("NEGATIVE", false);
	EXPECT_TRUE(NT_STATUS_EQUAL(nbt_name_query(sock, m.ctx, &io), NT_STATUS_OBJECT_NAME_NOT_FOUND));
	EXPECT_STREQ(io.out.reply_from, "10.77.0.2");

	io = query("GROUP", true);
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_query(sock, m.ctx, &io)));
	ASSERT_EQ(io.out.num_addrs, 2);
	EXPECT_STREQ(io.out.reply_addrs[0], "10.77.0.51");
	EXPECT_STREQ(io.out.reply_addrs[1], "10.77.0.52");

	std::string f = tshark("-e nbns.name -e nbns.flags.broadcast -e nbns.flags.recdesired -e nbns.type");
	EXPECT_NE(f.find("POSITIVE<20>;0;1;32\n"), std::string::npos) << f;
	EXPECT_NE(f.find("GROUP<20>;1;0;32\n"), std::string::npos) << f;
}

TEST_F(NbtExchange, BroadcastCollectsEveryReply)
{
	struct nbt_name_packet p;
	memset(&p, 0, sizeof(p));
	struct nbt_name_question q;
	memset(&q, 0, sizeof(q));
	q.name.name = "MULTI";
	q.name.type = NBT_NAME_SERVER;
	q.question_type = NBT_QTYPE_NETBIOS;
	q.question_class = NBT_QCLASS_IP;
	p.operation = NBT_FLAG_BROADCAST;
	p.qdcount = 1;
	p.questions = &q;
	struct socket_address *dest = socket_address_from_strings(m.ctx, "ip", "10.77.0.255", 137);
	struct nbt_name_request *req = nbt_name_request_send(sock, dest, &p, 1, 0, true);
	ASSERT_NE(req, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_request_recv(req)));
	ASSERT_EQ(req->num_replies, 2u);
	EXPECT_STREQ(req->replies[0].dest->addr, "10.77.0.2");
	EXPECT_STREQ(req->replies[1].dest->addr, "10.77.0.3");
	EXPECT_STREQ(req->replies[1].packet->answers[0].rdata.netbios.addresses[0].ipaddr, "10.77.0.62");
	hpool_free(req);
}

void count_unexpected(struct nbt_name_socket *sock, struct nbt_name_packet *, struct socket_address *src)
{
	auto *seen = static_cast<std::string *>(sock->unexpected.private_data);
	*seen += src->addr;
}

TEST_F(NbtExchange, RightIdFromTheWrongAddressIsDropped)
{
	std::string unexpected;
	nbt_set_unexpected_handler(sock, count_unexpected, &unexpected);
	struct nbt_name_query io = query("WRONGADDR", false, 2);
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_query(sock, m.ctx, &io)));
	EXPECT_STREQ(io.out.reply_from, "10.77.0.2");
	EXPECT_STREQ(io.out.reply_addrs[0], "10.77.0.50");
	EXPECT_EQ(unexpected, "10.77.0.3");
}

// The asked host's answer from a port other than the one asked (or 137) is
// some other program there: it is dropped too.
TEST_F(NbtExchange, RightIdFromAnotherPortIsDropped)
{
	std::string unexpected;
	nbt_set_unexpected_handler(sock, count_unexpected, &unexpected);
	struct nbt_name_query io = query("WRONGPORT", false, 2);
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_query(sock, m.ctx, &io)));
	EXPECT_STREQ(io.out.reply_addrs[0], "10.77.0.50");
	EXPECT_EQ(unexpected, "10.77.0.2");
}

TEST_F(NbtExchange, SilentServerResendsEverySecondThenTimesOut)
{
	auto start = std::chrono::steady_clock::now();
	struct nbt_name_query io = query("SILENT", false, 1, 2);
	EXPECT_TRUE(NT_STATUS_EQUAL(nbt_name_query(sock, m.ctx, &io), NT_STATUS_IO_TIMEOUT));
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_GT(took, 2.8);
	EXPECT_LT(took, 4.0);
	// the resends went out before the call ended; the responder logs them
	// when it gets to run
	auto rx = received();
	for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	     rx.size() < 3 && std::chrono::steady_clock::now() < end; rx = received())
		usleep(10000);
	ASSERT_EQ(rx.size(), 3u);
	EXPECT_NEAR(rx[1].first - rx[0].first, 1.0, 0.3);
	EXPECT_NEAR(rx[2].first - rx[1].first, 1.0, 0.3);
	EXPECT_EQ(rx[0].second, rx[2].second) << "a resend is the same packet, id included";
}

TEST_F(NbtExchange, WackStretchesTheWait)
{
	// without the WACK the request would end after 1 s; ttls outside 9-105
	// count as 105
	for (const char *name : {"WACK10", "WACK2", "WACK200"}) {
		struct nbt_name_query io = query(name, false, 1, 0);
		ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_query(sock, m.ctx, &io))) << name;
		EXPECT_STREQ(io.out.reply_addrs[0], "10.77.0.50");
	}
}

TEST_F(NbtExchange, NodeStatus)
{
	struct nbt_name_status io;
	memset(&io, 0, sizeof(io));
	io.in.name.name = "STATUS";
	io.in.dest_addr = "10.77.0.2";
	io.in.dest_port = 137;
	io.in.timeout = 1;
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_status(sock, m.ctx, &io)));
	ASSERT_EQ(io.out.status.num_names, 2);
	EXPECT_STREQ(io.out.status.names[0].name, "FILESRV        ");
	EXPECT_EQ(io.out.status.names[1].nb_flags, 0x8400);

	// a count past the record cannot be read: the reply is dropped
	for (const char *name : {"HOSTILE", "OVERCOUNT"}) {
		io.in.name.name = name;
		EXPECT_TRUE(NT_STATUS_EQUAL(nbt_name_status(sock, m.ctx, &io), NT_STATUS_IO_TIMEOUT)) << name;
	}
	std::string f = tshark("-e nbns.name -e nbns.type");
	EXPECT_NE(f.find("STATUS<00>;33\n"), std::string::npos) << f;
}

TEST_F(NbtExchange, RegisterRefreshReleaseWithWins)
{
	struct nbt_name_register reg;
	memset(&reg, 0, sizeof(reg));
	reg.in.name.name = "HOST";
	reg.in.dest_addr = "10.77.0.2";
	reg.in.dest_port = 137;
	reg.in.address = "10.77.0.1";
	reg.in.ttl = 3600;
	reg.in.timeout = 1;
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_register(sock, m.ctx, &reg)));
	EXPECT_EQ(reg.out.rcode, 0);
	EXPECT_STREQ(reg.out.reply_addr, "10.77.0.1");
	reg.in.name.name = "CONFLICT";
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_register(sock, m.ctx, &reg)));
	EXPECT_EQ(reg.out.rcode, 6);

	struct nbt_name_refresh ref;
	memset(&ref, 0, sizeof(ref));
	ref.in.name.name = "HOST";
	ref.in.dest_addr = "10.77.0.2";
	ref.in.dest_port = 137;
	ref.in.address = "10.77.0.1";
	ref.in.ttl = 3600;
	ref.in.timeout = 1;
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_refresh(sock, m.ctx, &ref)));
	struct nbt_name_release rel;
	memset(&rel, 0, sizeof(rel));
	rel.in.name.name = "HOST";
	rel.in.dest_addr = "10.77.0.2";
	rel.in.dest_port = 137;
	rel.in.address = "10.77.0.1";
	rel.in.timeout = 1;
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_release(sock, m.ctx, &rel)));

	// a unique name with two addresses: two multi-homed registrations,
	// after a dead first server
	const char *servers[] = {"10.77.0.9", "10.77.0.2", nullptr};
	const char *addrs[] = {"10.77.0.1", "10.77.0.7", nullptr};
	struct nbt_name_register_wins w;
	memset(&w, 0, sizeof(w));
	w.in.name.name = "MHOST";
	w.in.wins_servers = servers;
	w.in.wins_port = 137;
	w.in.addresses = addrs;
	w.in.ttl = 3600;
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_register_wins(sock, m.ctx, &w)));
	EXPECT_STREQ(w.out.wins_server, "10.77.0.2");
	EXPECT_EQ(w.out.rcode, 0);

	struct nbt_name_refresh_wins rw;
	memset(&rw, 0, sizeof(rw));
	rw.in.name.name = "GHOST";
	rw.in.wins_servers = servers + 1;
	rw.in.wins_port = 137;
	rw.in.addresses = addrs;
	rw.in.nb_flags = NBT_NM_GROUP;
	EXPECT_TRUE(NT_STATUS_IS_OK(nbt_name_refresh_wins(sock, m.ctx, &rw)));
	const char *none[] = {nullptr};
	rw.in.addresses = none;
	EXPECT_TRUE(NT_STATUS_EQUAL(nbt_name_refresh_wins(sock, m.ctx, &rw), NT_STATUS_INVALID_PARAMETER));

	std::string f = tshark("-e nbns.flags.opcode -e nbns.name -e nbns.addr");
	EXPECT_NE(f.find("5;HOST<00>,HOST<00> (Workstation/Redirector);10.77.0.1\n"), std::string::npos) << f;
	EXPECT_NE(f.find("8;HOST<00>,HOST<00> (Workstation/Redirector);10.77.0.1\n"), std::string::npos) << f;
	EXPECT_NE(f.find("6;HOST<00>,HOST<00> (Workstation/Redirector);10.77.0.1\n"), std::string::npos) << f;
	EXPECT_NE(f.find("15;MHOST<00>,MHOST<00> (Workstation/Redirector);10.77.0.1\n15;MHOST<00>,MHOST<00> "
	                 "(Workstation/Redirector);10.77.0.7\n"),
	          std::string::npos)
	        << f;
	EXPECT_NE(f.find("8;GHOST<00>,GHOST<00> (Workstation/Redirector);10.77.0.7\n"), std::string::npos) << f;
}

TEST_F(NbtExchange, BroadcastRegistration)
{
	struct nbt_name_register_bcast b;
	memset(&b, 0, sizeof(b));
	b.in.name.name = "QUIET";
	b.in.dest_addr = "10.77.0.255";
	b.in.dest_port = 137;
	b.in.address = "10.77.0.1";
	b.in.ttl = 300;
	auto start = std::chrono::steady_clock::now();
	EXPECT_TRUE(NT_STATUS_IS_OK(nbt_name_register_bcast(sock, &b)));
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_NEAR(took, 4.0, 0.5);
	// any answer is a conflict, even with result code 0
	b.in.name.name = "TAKEN";
	EXPECT_TRUE(NT_STATUS_EQUAL(nbt_name_register_bcast(sock, &b), NT_STATUS_CONFLICTING_ADDRESSES));

	std::string f = tshark("-e nbns.flags.broadcast -e nbns.flags.recdesired -e nbns.name");
	EXPECT_NE(f.find("1;0;QUIET<00>,QUIET<00> (Workstation/Redirector)\n1;0;QUIET<00>,QUIET<00> "
	                 "(Workstation/Redirector)\n1;0;QUIET<00>,QUIET<00> (Workstation/Redirector)\n"
	                 "1;1;QUIET<00>,QUIET<00> (Workstation/Redirector)\n"),
	          std::string::npos)
	        << f;
}

} // namespace

namespace {

struct ContinueState {
	struct nbt_name_query io;
	HPOOL_CTX *mem;
};

void query_continued(struct nbt_name_request *req)
{
	auto *c = static_cast<struct composite_context *>(req->async.private_data);
	auto *st = static_cast<ContinueState *>(c->private_data);
	c->status = nbt_name_query_recv(req, st->mem, &st->io);
	if (!composite_is_ok(c)) {
		return;
	}
	composite_done(c);
}

TEST_F(NbtExchange, CompositeContinuesOnANameRequest)
{
	struct composite_context *c = composite_create(m.ctx, ev);
	ASSERT_NE(c, nullptr);
	ContinueState st;
	st.io = query("POSITIVE", false);
	st.mem = m.ctx;
	c->private_data = &st;
	composite_continue_nbt(c, nbt_name_query_send(sock, &st.io), query_continued, c);
	ASSERT_TRUE(NT_STATUS_IS_OK(composite_wait(c)));
	EXPECT_STREQ(st.io.out.reply_addrs[0], "10.77.0.50");
	hpool_free(c);
}

} // namespace

namespace {

struct sockaddr_storage server_addr()
{
	struct sockaddr_storage ss;
	memset(&ss, 0, sizeof(ss));
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, "10.77.0.2", &sin->sin_addr);
	return ss;
}

TEST_F(NbtExchange, Kx3NodeStatusRefusesAnOvercount)
{
	struct sockaddr_storage to = server_addr();
	struct nmb_name q;
	make_nmb_name(&q, "STATUS", 0x20);
	struct node_status *list = nullptr;
	size_t n = 0;
	struct node_status_extra extra;
	ASSERT_TRUE(NT_STATUS_IS_OK(node_status_query(m.ctx, &q, &to, &list, &n, &extra)));
	ASSERT_EQ(n, 2u);
	EXPECT_STREQ(list[0].name, "FILESRV");
	EXPECT_EQ(list[0].type, 0x20);
	EXPECT_EQ(list[1].flags, 0x84);

	// 200 names claimed with room for one, 255 claimed with two names and
	// the statistics: neither answer is taken, as nbt_name_status drops them;
	// both asked at once, so the test waits for one time-out
	struct kloop_req *reqs[2];
	const char *names[2] = {"HOSTILE", "OVERCOUNT"};
	struct nmb_name qs[2];
	for (int i = 0; i < 2; i++) {
		make_nmb_name(&qs[i], names[i], 0x20);
		reqs[i] = node_status_query_send(m.ctx, ev, &qs[i], &to);
		ASSERT_NE(reqs[i], nullptr);
	}
	for (int i = 0; i < 2; i++) {
		EXPECT_TRUE(kloop_req_poll(reqs[i], ev)) << names[i];
		EXPECT_TRUE(NT_STATUS_EQUAL(node_status_query_recv(reqs[i], m.ctx, &list, &n, nullptr),
		                            NT_STATUS_IO_TIMEOUT))
		        << names[i];
	}

	char name[256];
	EXPECT_TRUE(name_status_find("*", 0x00, 0x20, &to, name));
	EXPECT_STREQ(name, "FILESRV");
	EXPECT_FALSE(name_status_find("*", 0x00, 0x1d, &to, name)) << "no name of that type";
}

TEST_F(NbtExchange, Kx3SilentHostIsAskedEverySecond)
{
	struct sockaddr_storage to = server_addr();
	struct nmb_name q;
	make_nmb_name(&q, "SILENT", 0x20);
	struct node_status *list = nullptr;
	size_t n = 0;
	auto start = std::chrono::steady_clock::now();
	EXPECT_TRUE(NT_STATUS_EQUAL(node_status_query(m.ctx, &q, &to, &list, &n, nullptr), NT_STATUS_IO_TIMEOUT));
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_NEAR(took, 10.0, 0.5);
	auto rx = received();
	ASSERT_GE(rx.size(), 9u);
	ASSERT_LE(rx.size(), 11u);
	for (size_t i = 1; i < rx.size(); i++) {
		EXPECT_NEAR(rx[i].first - rx[i - 1].first, 1.0, 0.2);
		EXPECT_EQ(rx[i].second, rx[0].second);
	}
}

} // namespace

namespace {

std::string ip_text(const struct sockaddr_storage &ss)
{
	char buf[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_addr, buf, sizeof(buf));
	return buf;
}

std::string addr_list(const struct sockaddr_storage *a, int n)
{
	std::string out;
	for (int i = 0; i < n; i++) {
		out += (i ? "," : "") + ip_text(a[i]);
	}
	return out;
}

TEST_F(NbtExchange, Kx3NameQueries)
{
	struct sockaddr_storage to = server_addr();
	struct sockaddr_storage *addrs = nullptr;
	int n = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(name_query("POSITIVE", 0x20, false, true, &to, m.ctx, &addrs, &n, nullptr)));
	EXPECT_EQ(addr_list(addrs, n), "10.77.0.50");
	EXPECT_TRUE(NT_STATUS_EQUAL(name_query("NEGATIVE", 0x20, false, true, &to, m.ctx, &addrs, &n, nullptr),
	                            NT_STATUS_NOT_FOUND));
	// the right id from the wrong host is dropped; the asked host's answer counts
	ASSERT_TRUE(NT_STATUS_IS_OK(name_query("WRONGADDR", 0x20, false, true, &to, m.ctx, &addrs, &n, nullptr)));
	EXPECT_EQ(addr_list(addrs, n), "10.77.0.50");
	// and from the asked host's other port
	ASSERT_TRUE(NT_STATUS_IS_OK(name_query("WRONGPORT", 0x20, false, true, &to, m.ctx, &addrs, &n, nullptr)));
	EXPECT_EQ(addr_list(addrs, n), "10.77.0.50");

	// broadcasts: group answers are gathered until the end time
	struct sockaddr_storage bc = server_addr();
	inet_pton(AF_INET, "10.77.0.255", &reinterpret_cast<struct sockaddr_in *>(&bc)->sin_addr);
	ASSERT_TRUE(NT_STATUS_IS_OK(name_query("GROUP", 0x20, true, true, &bc, m.ctx, &addrs, &n, nullptr)));
	EXPECT_EQ(addr_list(addrs, n), "10.77.0.51,10.77.0.52");
	ASSERT_TRUE(load_interfaces());
	ASSERT_TRUE(NT_STATUS_IS_OK(name_resolve_bcast("MULTI", 0x20, m.ctx, &addrs, &n)));
	EXPECT_EQ(ip_text(addrs[0]).substr(0, 9), "10.77.0.6");
}

TEST_F(NbtExchange, Kx3WinsTagsAndDeadMarks)
{
	korvi::test::temp_dir conf("nbt-wins");
	EXPECT_TRUE(lp_set_cmdline("lock directory", conf.path().c_str()));
	EXPECT_TRUE(lp_set_cmdline("cache directory", conf.path().c_str()));
	struct in_addr servers[2];
	inet_pton(AF_INET, "10.77.0.9", &servers[0]);
	inet_pton(AF_INET, "10.77.0.2", &servers[1]);
	struct kloop_req *req = query_wins_list_send(m.ctx, ev, nbt_source_ipv4(), "POSITIVE", 0x20, servers, 2);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	struct sockaddr_storage *addrs = nullptr;
	int n = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(query_wins_list_recv(req, m.ctx, &addrs, &n, nullptr)));
	EXPECT_EQ(addr_list(addrs, n), "10.77.0.50");
	EXPECT_TRUE(wins_srv_is_dead(servers[0], nbt_source_ipv4())) << "the silent server is marked";
	EXPECT_FALSE(wins_srv_is_dead(servers[1], nbt_source_ipv4()));

	// two tags in parallel: the dead one is left out, the live one answers
	EXPECT_TRUE(lp_set_cmdline("wins server", "one:10.77.0.9 two:10.77.0.2"));
	auto start = std::chrono::steady_clock::now();
	ASSERT_TRUE(NT_STATUS_IS_OK(resolve_wins("POSITIVE", 0x20, m.ctx, &addrs, &n)));
	EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);
	EXPECT_EQ(addr_list(addrs, n), "10.77.0.50");
	size_t before = received().size();
	EXPECT_TRUE(lp_set_cmdline("wins server", "one:10.77.0.9"));
	EXPECT_TRUE(NT_STATUS_EQUAL(resolve_wins("POSITIVE", 0x20, m.ctx, &addrs, &n), NT_STATUS_NOT_FOUND));
	EXPECT_EQ(received().size(), before) << "nothing is sent when every server is dead";
	EXPECT_TRUE(lp_set_cmdline("wins server", ""));
}

} // namespace
