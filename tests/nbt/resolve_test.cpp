// The lmhosts file and the resolve context: the walk over its methods,
// literals, the lmhosts method and the context made from the configuration.
#include <gtest/gtest.h>

#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/param_dyn.h>
#include <korvi/resolve.h>
#include <korvi/socket.h>
#include <korvi/status.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "nbt/nbt_util.h"

using namespace nbt_test;

namespace {

// The address is read as IPv4 whatever its family says, so this fits IPv4 results alone.
std::string ip_of(const struct sockaddr_storage &ss)
{
	char buf[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_addr, buf, sizeof(buf));
	return buf;
}

// The addresses a lookup in file finds, comma-separated, or the status.
std::string lookup(const std::string &file, const char *name, int type)
{
	// The list is allocated on m.ctx. The addresses are copied into out as text, so the returned
	// string needs nothing from m.
	Mem m;
	struct sockaddr_storage *list = nullptr;
	size_t n = 0;
	NTSTATUS st = resolve_lmhosts_file_as_sockaddr(file.c_str(), name, type, m.ctx, &list, &n);
	if (!NT_STATUS_IS_OK(st)) {
		return nt_errstr(st);
	}
	std::string out;
	for (size_t i = 0; i < n; i++) {
		out += (i ? "," : "") + ip_of(list[i]);
	}
	return out;
}

TEST(Lmhosts, LookupTable)
{
	korvi::test::temp_dir dir("lmhosts");
	// Each bad or special line has its own name, so one query tests one rule. LONG#100000020 would
	// become 0x20 if its type were cut to 32 bits, and would then match wrongly. The backslash
	// before the newline joins "JOI" and "NED" into one entry.
	std::string file = dir.write("lmhosts", "# a comment\n"
	                                        "   # also a comment\n"
	                                        "192.168.1.10 FILESRV\n"
	                                        "192.168.1.11 TYPED#20\n"
	                                        "192.168.1.12 BAD1#\n"
	                                        "192.168.1.13 BAD2#zz\n"
	                                        "192.168.1.14 PDC#1bz\n"
	                                        "192.168.1.15 LONG#100000020\n"
	                                        "10.0.0.1 DOM#1c\n"
	                                        "10.0.0.2 DOM#1c\n"
	                                        "10.0.0.3 TWICE\n"
	                                        "10.0.0.4 TWICE\n"
	                                        "10.0.0.5 PRE #PRE\n"
	                                        "10.0.0.6 SALES #DOM:SALES\n"
	                                        "10.0.0.7 OLD #PRE #DOM:X\n"
	                                        "not-an-address NOADDR\n"
	                                        "10.0.0.8\n"
	                                        "\t# TABBED\n"
	                                        "10.0.0.9 JOI\\\nNED\n"
	                                        "0.0.0.0 ZERO\n"
	                                        "10.0.0.10 ZERO\n");
	// An entry without a type matches whatever type is asked, as FILESRV does for 0x20 and 0x00,
	// while TYPED#20 answers 0x20 and not 0x00. Type 0x1c collects every matching line, but TWICE
	// stops at its first. ZERO shows that a zero address is passed over and the search goes on to
	// the next line.
	const struct {
		const char *name;
		int type;
		const char *want;
	} cases[] = {
	        {"filesrv", 0x20, "192.168.1.10"},
	        {"FILESRV", 0x00, "192.168.1.10"},
	        {"TYPED", 0x20, "192.168.1.11"},
	        {"TYPED", 0x00, "NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND"},
	        {"BAD1", 0x00, "NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND"},
	        {"BAD2", 0x00, "NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND"},
	        {"PDC", 0x1b, "192.168.1.14"},
	        {"LONG", 0x20, "NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND"}, // a type wider than a byte, not cut
	        {"DOM", 0x1c, "10.0.0.1,10.0.0.2"},
	        {"TWICE", 0x20, "10.0.0.3"},
	        {"PRE", 0x20, "10.0.0.5"},
	        {"SALES", 0x20, "NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND"},
	        {"OLD", 0x20, "NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND"},
	        {"NOADDR", 0x20, "NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND"},
	        {"JOINED", 0x20, "10.0.0.9"},
	        {"ZERO", 0x20, "10.0.0.10"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(lookup(file, c.name, c.type), c.want) << c.name;
	}
	// A missing file has a status of its own, distinct from a name the file does not hold.
	EXPECT_EQ(lookup(dir.file("missing"), "X", 0), "NT_STATUS_NO_SUCH_FILE");

	// the bad lines are logged as they are passed over
	korvi::test::LogCapture log;
	(void)lookup(file, "NOSUCH", 0x20);
	for (const char *msg :
	     {"invalid name BAD1# containing '#'", "group flag in lmhosts ignored", "too many columns in lmhosts file",
	      "invalid address not-an-address", "Ill formed hosts line [10.0.0.8]"}) {
		EXPECT_NE(log.text.find(msg), std::string::npos) << msg << "\n" << log.text;
	}
}

// A resolve context with its memory and event loop. The members are initialised in the order they
// are declared, and ev and ctx use m.ctx, so m must stay first. A test may point ctx at another
// context before calling run.
struct Walk {
	Mem m;
	struct kloop_context *ev = kloop_context_init(m.ctx);
	struct resolve_context *ctx = resolve_context_init(m.ctx);

	// The addresses (with ports) the lookup gives, or the status.
	std::string run(const char *name, int type = 0x20, uint16_t port = 445, uint32_t flags = 0)
	{
		struct nbt_name n;
		make_nbt_name(&n, name, type);
		struct composite_context *c = resolve_name_all_send(ctx, m.ctx, flags, port, &n, ev);
		struct socket_address **addrs = nullptr;
		char **names = nullptr;
		NTSTATUS st = resolve_name_all_recv(c, m.ctx, &addrs, &names);
		if (!NT_STATUS_IS_OK(st)) {
			return nt_errstr(st);
		}
		std::string out;
		for (int i = 0; addrs[i] != nullptr; i++) {
			std::string addr = addrs[i]->addr != nullptr ? addrs[i]->addr : "";
			int p = addrs[i]->port;
			if (addrs[i]->sockaddr != nullptr) {
				auto *sin = reinterpret_cast<const struct sockaddr_in *>(addrs[i]->sockaddr);
				char buf[INET_ADDRSTRLEN];
				addr = inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
				p = ntohs(sin->sin_port);
			}
			out += std::string(i ? "," : "") + addr + ":" + std::to_string(p) + "/" + names[i];
		}
		return out;
	}
};

// A method that counts its calls and answers with one address or fails.
struct Fake {
	int calls = 0;
	// Null makes the method fail with NT_STATUS_IO_TIMEOUT. The pointer is kept, not the text, so
	// the string must outlive the lookups.
	const char *answer = nullptr;
};

// What fake_send leaves in private_data for fake_recv to hand over.
struct FakeResult {
	struct socket_address **addrs;
	char **names;
};

// The request is already finished when this returns, and a failure travels inside it too, so
// fake_recv treats both outcomes alike. priv must point to a Fake that outlives the context's use
// of it.
struct composite_context *fake_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, void *priv, uint32_t, uint16_t port,
                                    struct nbt_name *name) noexcept
{
	auto *f = static_cast<Fake *>(priv);
	// Counted before the outcome is chosen, so failed calls count as well.
	f->calls++;
	struct composite_context *c = composite_create(mem_ctx, ev);
	if (f->answer == nullptr) {
		composite_error(c, NT_STATUS_IO_TIMEOUT);
		return c;
	}
	// The result hangs off c and the arrays off the result, so freeing c releases whatever the
	// receiver has not taken.
	auto *r = hpool_zero(c, struct FakeResult);
	// Two zeroed slots for one answer: the second stays null and ends the array.
	r->addrs = hpool_zero_array(r, struct socket_address *, 2);
	r->names = hpool_zero_array(r, char *, 2);
	r->addrs[0] = socket_address_from_strings(r->addrs, "ip", f->answer, port);
	r->names[0] = hpool_strdup(r->names, name->name);
	// The result must be in place before the request is marked done, since whoever waits for it
	// may then read it.
	c->private_data = r;
	composite_done(c);
	return c;
}

NTSTATUS fake_recv(struct composite_context *c, HPOOL_CTX *mem_ctx, struct socket_address ***addrs,
                   char ***names) noexcept
{
	NTSTATUS st = composite_wait(c);
	if (NT_STATUS_IS_OK(st)) {
		// private_data is set on the success path alone, so it is read only after the status
		// check. Stealing moves the arrays to the caller's context, and the address and name
		// allocated under them go along.
		auto *r = static_cast<FakeResult *>(c->private_data);
		*addrs = hpool_steal(mem_ctx, r->addrs);
		if (names != nullptr) {
			*names = hpool_steal(mem_ctx, r->names);
		}
	}
	// The request is freed on success and on failure, so the caller must not use it afterwards.
	// Names that were not asked for go with it.
	hpool_free(c);
	return st;
}

TEST(ResolveContext, LiteralsAndTheWalk)
{
	Walk w;
	// With no method added the status is NT_STATUS_BAD_NETWORK_NAME, which differs from that of a
	// method that found nothing.
	EXPECT_EQ(w.run("anything"), "NT_STATUS_BAD_NETWORK_NAME");
	// literals need no method, and take no port
	EXPECT_EQ(w.run("10.1.2.3"), "10.1.2.3:0/10.1.2.3");
	EXPECT_EQ(w.run("LOCALHOST"), "LOCALHOST:0/LOCALHOST");

	Fake silent, answers;
	answers.answer = "10.9.9.9";
	// Methods are tried in the order they are added. The failing one goes first, so an answer
	// proves that the walk went past its failure.
	ASSERT_TRUE(resolve_context_add_method(w.ctx, fake_send, fake_recv, &silent));
	ASSERT_TRUE(resolve_context_add_method(w.ctx, fake_send, fake_recv, &answers));
	struct nbt_name n;
	make_nbt_name_server(&n, "host");
	struct composite_context *c = resolve_name_all_send(w.ctx, w.m.ctx, 0, 445, &n, w.ev);
	struct socket_address **addrs = nullptr;
	// Passing null for names takes the branch in fake_recv that leaves them to be freed with the
	// request.
	ASSERT_TRUE(NT_STATUS_IS_OK(resolve_name_all_recv(c, w.m.ctx, &addrs, nullptr)));
	EXPECT_STREQ(addrs[0]->addr, "10.9.9.9");
	EXPECT_EQ(addrs[0]->port, 445);
	EXPECT_EQ(silent.calls, 1);
	EXPECT_EQ(answers.calls, 1);

	const char *one = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(resolve_name_ex(w.ctx, 0, 0, &n, w.m.ctx, &one, w.ev)));
	EXPECT_STREQ(one, "10.9.9.9");
	make_nbt_name_server(&n, "localhost");
	ASSERT_TRUE(NT_STATUS_IS_OK(resolve_name_recv(resolve_name_send(w.ctx, w.m.ctx, &n, w.ev), w.m.ctx, &one)));
	// This call gives an IP address as text, where the address list above carried the host name
	// itself.
	EXPECT_STREQ(one, "127.0.0.1");
	const char **all = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(
	        resolve_name_multiple_recv(resolve_name_send(w.ctx, w.m.ctx, &n, w.ev), w.m.ctx, &all)));
	EXPECT_STREQ(all[0], "127.0.0.1");
	EXPECT_EQ(all[1], nullptr);
	// One call came from the first lookup and one from resolve_name_ex. The two localhost lookups
	// added none.
	EXPECT_EQ(answers.calls, 2) << "localhost needs no method";
}

TEST(ResolveContext, NetbiosListWithoutDestinationsEndsAtOnce)
{
	Walk w;
	struct nbt_name n;
	make_nbt_name_server(&n, "HOST");
	const char *none[] = {nullptr};
	bool done = false;
	struct composite_context *c =
	        resolve_name_nbtlist_send(w.m.ctx, w.ev, 0, 445, &n, none, nullptr, 137, 1, true, false);
	ASSERT_NE(c, nullptr);
	// The callback is attached after the send call returns, so an end reported inside that call
	// would find no callback and be lost. The lambda captures nothing, since async.fn takes a
	// plain function, and reaches done through private_data.
	c->async.fn = [](struct composite_context *cc) { *static_cast<bool *>(cc->async.private_data) = true; };
	c->async.private_data = &done;
	EXPECT_FALSE(done) << "the end comes from the loop, not inside the call";
	ASSERT_EQ(kloop_loop_once(w.ev), 0);
	EXPECT_TRUE(done);
	EXPECT_TRUE(NT_STATUS_EQUAL(resolve_name_nbtlist_recv(c, w.m.ctx, nullptr, nullptr),
	                            NT_STATUS_OBJECT_NAME_NOT_FOUND));

	// a 16-character name is never sent; nor is any with DNS only
	const char *one[] = {"127.0.0.1", nullptr};
	// A NetBIOS name has 15 characters and a type byte. These 16 letters do not fit, so the lookup
	// ends as not found although a destination is given.
	make_nbt_name_server(&n, "ABCDEFGHIJKLMNOP");
	c = resolve_name_nbtlist_send(w.m.ctx, w.ev, 0, 445, &n, one, nullptr, 137, 1, true, false);
	EXPECT_TRUE(NT_STATUS_EQUAL(resolve_name_nbtlist_recv(c, w.m.ctx, nullptr, nullptr),
	                            NT_STATUS_OBJECT_NAME_NOT_FOUND));
	make_nbt_name_server(&n, "HOST");
	// The name and destination are usable this time, so the flag alone stops the query.
	c = resolve_name_nbtlist_send(w.m.ctx, w.ev, RESOLVE_DNS_ONLY, 445, &n, one, nullptr, 137, 1, true, false);
	EXPECT_TRUE(NT_STATUS_EQUAL(resolve_name_nbtlist_recv(c, w.m.ctx, nullptr, nullptr),
	                            NT_STATUS_OBJECT_NAME_NOT_FOUND));

	// a WINS method without a server list is passed over
	Fake after;
	after.answer = "10.3.3.3";
	ASSERT_TRUE(resolve_context_add_wins_method(w.ctx, nullptr, nullptr, 137, 1));
	ASSERT_TRUE(resolve_context_add_method(w.ctx, fake_send, fake_recv, &after));
	EXPECT_EQ(w.run("HOST").substr(0, 13), "10.3.3.3:445/");
}

TEST(ResolveContext, LmhostsMethodAndTheConfiguredOrder)
{
	korvi::test::temp_dir dir("resolve");
	std::string file = dir.write("lmhosts", "10.0.0.1 DOM#1c\n10.0.0.2 DOM#1c\n10.0.0.3 DOM#1c\n"
	                                        "10.0.0.9 FILESRV\n");
	// The lmhosts path is global to the process. It is copied into a string, because the pointer
	// may not stay valid once the path is set, and put back at the end for the tests that follow.
	const char *saved = get_dyn_LMHOSTSFILE();
	std::string saved_path = saved != nullptr ? saved : "";
	set_dyn_LMHOSTSFILE(file.c_str());

	Mem m;
	struct loadparm_context *lp = loadparm_init(m.ctx);
	ASSERT_NE(lp, nullptr);
	// Method names are matched by exact case here: "WINS" is unknown while "wins" is known. With
	// NetBIOS disabled, "bcast" and "wins" add nothing, which leaves lmhosts.
	ASSERT_TRUE(lpcfg_set_cmdline(lp, "name resolve order", "lmhosts hosts WINS bcast wins"));
	ASSERT_TRUE(lpcfg_set_cmdline(lp, "disable netbios", "yes"));
	// The capture starts before the context is built, because the unknown names are logged during
	// the build.
	korvi::test::LogCapture log;
	struct resolve_context *ctx = lpcfg_resolve_context(lp);
	ASSERT_NE(ctx, nullptr);
	EXPECT_NE(log.text.find("Unknown resolve method 'hosts'"), std::string::npos) << log.text;
	EXPECT_NE(log.text.find("Unknown resolve method 'WINS'"), std::string::npos) << log.text;

	Walk w;
	w.ctx = ctx;
	// The file holds no ports, so 389 comes from the caller, and all three 0x1c entries are
	// returned in file order.
	EXPECT_EQ(w.run("DOM", 0x1c, 389), "10.0.0.1:389/DOM,10.0.0.2:389/DOM,10.0.0.3:389/DOM");
	// The name comes back as the caller spelled it, not as the file has it.
	EXPECT_EQ(w.run("filesrv", 0x20, 445), "10.0.0.9:445/filesrv");
	// only lmhosts was added: a name not in the file is not found
	EXPECT_EQ(w.run("OTHER"), "NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND");

	// An "nbt port" past 16 bits is refused where it is set: the NetBIOS
	// methods keep the port there was and the context keeps every method.
	EXPECT_FALSE(lpcfg_set_cmdline(lp, "nbt port", "70000"));
	// Cut to 16 bits, 70000 would have become 4464. The value is still 137, so the refused setting
	// changed nothing.
	EXPECT_EQ(lpcfg_nbt_port(lp), 137);
	ASSERT_TRUE(lpcfg_set_cmdline(lp, "disable netbios", "no"));
	ASSERT_TRUE(lpcfg_set_cmdline(lp, "name resolve order", "wins lmhosts")); // no WINS server: nothing sent
	Walk again;
	// A second context is built after the settings have changed, so that it takes up the new order
	// with NetBIOS enabled.
	again.ctx = lpcfg_resolve_context(lp);
	ASSERT_NE(again.ctx, nullptr);
	EXPECT_EQ(again.run("filesrv", 0x20, 445), "10.0.0.9:445/filesrv");
	set_dyn_LMHOSTSFILE(saved_path.c_str());
}

} // namespace
