// The CLDAP socket's guards and the netlogon ping's filter, without a peer.
#include <gtest/gtest.h>

#include <korvi/asn1.h>
#include <korvi/cldap.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/tsocket.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/krb5/cldap_ping_hook.h"
#include "common/alloc_fail.h"
#include "common/hex.h"
#include "ldap/cldap_internal.h"

namespace {

// Checks how CLDAP sockets refuse wrong arguments and states, what filter text a netlogon ping
// gets, and how the answer decoder and reply builder behave when memory runs out. The fixture
// supplies one pool and an event loop on it, and its helpers put addresses and requests on that
// pool. Filter cases are table rows, each run on a fresh pool. The out-of-memory tests hand
// run_alloc_failures a callable that does the work on the given pool, frees its results and
// returns whether the work succeeded.
struct CldapLocal : ::testing::Test {
	HPOOL_CTX *mem = hpool_new(nullptr);
	// Members are initialised in declaration order, so mem has to stay above ev, which is built
	// from it.
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	~CldapLocal() override { hpool_free(mem); }

	// The address is allocated on mem, so callers can pass the result straight into a call and
	// leave its release to the fixture.
	struct tsocket_address *addr(const char *ip, uint16_t port)
	{
		struct tsocket_address *a = nullptr;
		EXPECT_EQ(0, _tsocket_address_inet_from_strings(mem, "ip", ip, port, &a, __location__));
		return a;
	}

	// Runs one search to its end and returns its status. The guards are seen through the request:
	// the send has to return one even for a refused search, the poll drives it to completion, and
	// the receive yields the error.
	NTSTATUS search_status(struct cldap_socket *c, const char *dest, int timeout = 0)
	{
		struct cldap_search io;
		memset(&io, 0, sizeof(io));
		io.in.dest_address = dest;
		io.in.dest_port = 9;
		// Counted in seconds: 4295 is 4,295,000,000 microseconds, 32,704 more than 2^32, which is
		// where the 33 ms named in the test below comes from.
		io.in.timeout = timeout;
		io.in.filter = "(objectClass=*)";
		struct kloop_req *req = cldap_search_send(mem, ev, c, &io);
		EXPECT_NE(nullptr, req);
		EXPECT_TRUE(kloop_req_poll(req, ev));
		NTSTATUS st = cldap_search_recv(req, mem, &io);
		hpool_free(req);
		return st;
	}
};

TEST_F(CldapLocal, SocketAndSearchGuards)
{
	struct cldap_socket *c = nullptr;
	// With neither a local nor a remote address there is nothing to bind or connect to.
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX),
	          NT_STATUS_V(cldap_socket_init(mem, nullptr, nullptr, &c)));
	struct tsocket_address *unix_addr = nullptr;
	ASSERT_EQ(0, _tsocket_address_unix_from_path(mem, "/tmp/x", &unix_addr, __location__));
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_INVALID_ADDRESS), NT_STATUS_V(cldap_socket_init(mem, nullptr, unix_addr, &c)));

	// A remote address at creation makes the socket a connected one. Its peer is then fixed, so
	// naming a destination for a search, installing an incoming handler and replying to an address
	// are each refused with the same status.
	struct cldap_socket *connected = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(cldap_socket_init(mem, nullptr, addr("127.0.0.1", 9), &connected)));
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_PIPE_CONNECTED), NT_STATUS_V(search_status(connected, "127.0.0.1")));
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_PIPE_CONNECTED),
	          NT_STATUS_V(cldap_set_incoming_handler(connected, ev, nullptr, nullptr)));
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_PIPE_CONNECTED),
	          NT_STATUS_V(cldap_empty_reply(connected, 1, addr("127.0.0.1", 9))));

	// Only a local address this time, with port 0 so that the system picks a free port. Such a
	// socket has no peer, so each search must name its destination: a null one and one that does
	// not parse give different errors.
	struct cldap_socket *open = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(cldap_socket_init(mem, addr("127.0.0.1", 0), nullptr, &open)));
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_INVALID_ADDRESS), NT_STATUS_V(search_status(open, nullptr)));
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_INVALID_PARAMETER), NT_STATUS_V(search_status(open, "not-an-address")));
	// a wait the 32-bit microsecond gap cannot hold is refused, not wrapped to 33 ms
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_INVALID_PARAMETER), NT_STATUS_V(search_status(open, "127.0.0.1", 4295)));
	// a reply needs the incoming handler's event context
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_INVALID_PIPE_STATE),
	          NT_STATUS_V(cldap_empty_reply(open, 1, addr("127.0.0.1", 9))));
	hpool_free(open);
	hpool_free(connected);
}

TEST(CldapFilter, NetlogonPingFilters)
{
	// A null string or an aac of -1 leaves that term out, while NtVer is in each filter that is
	// built. Numbers are written as their little-endian bytes, so version 0x20000016 becomes 16 00
	// 00 20.
	struct row {
		const char *user, *host, *realm, *guid, *sid;
		int aac;
		uint32_t version;
		const char *want; // NULL: the function fails
	} rows[] = {
	        {nullptr, nullptr, "R", nullptr, nullptr, -1, 6, "(&(NtVer=\\06\\00\\00\\00)(DnsDomain=R))"},
	        {nullptr, nullptr, nullptr, nullptr, nullptr, -1, 0x20000016, "(&(NtVer=\\16\\00\\00\\20))"},
	        {nullptr, nullptr, nullptr, nullptr, nullptr, 0x80, 6,
	         "(&(NtVer=\\06\\00\\00\\00)(AAC=\\80\\00\\00\\00))"},
	        // a name can add no terms to the filter
	        {"a*)(x", "h\\(", "r)", nullptr, nullptr, -1, 6,
	         "(&(NtVer=\\06\\00\\00\\00)(User=a\\2A\\29\\28x)(Host=h\\5C\\28)(DnsDomain=r\\29))"},
	        // real names, UTF-8 among them, are unchanged
	        {"M\xc3\xbcller$", "WS1", "korvi.test", nullptr, nullptr, -1, 6,
	         "(&(NtVer=\\06\\00\\00\\00)(User=M\xc3\xbcller$)(Host=WS1)(DnsDomain=korvi.test))"},
	        {nullptr, nullptr, nullptr, "01020304-0506-0708-090a-0b0c0d0e0f10", "S-1-5-32", -1, 6,
	         "(&(NtVer=\\06\\00\\00\\00)(domainSid=\\01\\01\\00\\00\\00\\00\\00\\05\\20\\00\\00\\00)"
	         "(DomainGuid=\\04\\03\\02\\01\\06\\05\\08\\07\\09\\0A\\0B\\0C\\0D\\0E\\0F\\10))"},
	        {nullptr, nullptr, nullptr, nullptr, "S-1-x", -1, 6, nullptr},
	        {nullptr, nullptr, nullptr, "not-a-guid", nullptr, -1, 6, nullptr},
	};
	for (const row &r : rows) {
		// A pool for each row keeps the block count below free of what earlier rows allocated.
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct cldap_netlogon io;
		memset(&io, 0, sizeof(io));
		io.in.user = r.user;
		io.in.host = r.host;
		io.in.realm = r.realm;
		io.in.domain_guid = r.guid;
		io.in.domain_sid = r.sid;
		io.in.acct_control = r.aac;
		io.in.version = r.version;
		char *f = cldap_netlogon_create_filter(mem, &io);
		if (r.want == nullptr) {
			EXPECT_EQ(nullptr, f);
			// The count includes the pool itself, so 1 means that the failed call left no partly
			// built filter behind.
			EXPECT_EQ(1u, hpool_total_blocks(mem));
		} else {
			EXPECT_STREQ(r.want, f);
		}
		hpool_free(mem);
	}
}

TEST(CldapFilter, AllocationFailures)
{
	// Each optional term is filled in, so that the failures also reach the escaping of names and
	// the SID and GUID encoding.
	struct cldap_netlogon io;
	memset(&io, 0, sizeof(io));
	io.in.user = "a*)(x";
	io.in.host = "WS1";
	io.in.realm = "korvi.test";
	io.in.domain_guid = "01020304-0506-0708-090a-0b0c0d0e0f10";
	io.in.domain_sid = "S-1-5-21-1-2-3";
	io.in.acct_control = 0x80;
	io.in.version = 6;
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		char *f = cldap_netlogon_create_filter(ctx, &io);
		hpool_free(f);
		return f != nullptr;
	});
}

} // namespace

namespace {

// The Kerberos configuration writer reaches the ping through its hook.
TEST(CldapHook, PingInstalledForTheKerberosWriter)
{
	// The test installs nothing itself, so the hook must already be set when it runs. The two
	// names are alike, but the left one is the global function and the right one the hook object
	// that holds its address.
	EXPECT_EQ(&cldap_multi_netlogon, korvi::auth::cldap_multi_netlogon.get());
}

} // namespace

namespace {

// An answer as a domain controller sent it: an entry with one netlogon
// value, then the done message.
const char kAnswer[] =
        "3076020210e164700400306c306a04086e65746c6f676f6e315e045c17000000fd0300000403020106050807090a0b0c0d0e"
        "0f10056b6f727669047465737400c01803646331c018054b4f525649000344433100001744656661756c742d4669727374"
        "2d536974652d4e616d6500c03906000000ffffffff300d020210e165070a010004000400";

TEST(CldapAnswer, DecoderAllocationFailures)
{
	std::vector<uint8_t> bytes = korvi::test::unhex(kAnswer);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct asn1_data *asn1 = asn1_init(ctx);
		// The message is only tried once the decoder state exists. If either is missing, st keeps
		// its initial NT_STATUS_NO_MEMORY and the run counts as an ordinary failed allocation.
		struct ldap_message *msg = asn1 != nullptr ? new_ldap_message(ctx) : nullptr;
		NTSTATUS st = NT_STATUS_NO_MEMORY;
		struct netlogon_samlogon_response *nl = nullptr;
		if (msg != nullptr) {
			// The decoder reads from bytes in place, so the vector is declared outside the
			// callable and outlives each run.
			asn1_load_nocopy(asn1, bytes.data(), bytes.size());
			struct cldap_search io;
			memset(&io, 0, sizeof(io));
			st = korvi::ldap::cldap_decode_answer(asn1, msg, &io);
			if (NT_STATUS_IS_OK(st))
				st = korvi::ldap::cldap_netlogon_value(io.out.response, ctx, true, &nl);
		}
		hpool_free(nl);
		hpool_free(msg);
		asn1_free(asn1);
		if (!NT_STATUS_IS_OK(st)) {
			// A failed allocation must be reported as such and not as a malformed answer, since
			// the input is the same good one in each run.
			EXPECT_EQ(NT_STATUS_V(NT_STATUS_NO_MEMORY), NT_STATUS_V(st));
			return false;
		}
		return true;
	});
}

// The handler is given the incoming message to keep, so it has to free it. The test below needs
// some handler installed, because that is what gives the socket the event context for replies.
void ignore_incoming(struct cldap_socket *, void *, struct cldap_incoming *in)
{
	hpool_free(in);
}

TEST(CldapAnswer, ReplyBuilderAllocationFailures)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	std::vector<uint8_t> packed = korvi::test::unhex(
	        "17000000fd0300000403020106050807090a0b0c0d0e0f10056b6f727669047465737400c01803646331c018054b4f525649"
	        "000344433100001744656661756c742d46697273742d536974652d4e616d6500c03906000000ffffffff");
	DATA_BLOB blob = data_blob_const(packed.data(), packed.size());
	struct netlogon_samlogon_response resp;
	// Parsed once on the outer pool, so the runs below fail only in building replies and not in
	// preparing their input.
	ASSERT_TRUE(NT_STATUS_IS_OK(pull_netlogon_samlogon_response(&blob, mem, &resp)));
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        struct tsocket_address *local = nullptr, *dest = nullptr;
		        struct cldap_socket *c = nullptr;
		        // The chain stops at the first failure, which leaves the later pointers null, and
		        // no reply is tried on a half-made socket.
		        bool ok = _tsocket_address_inet_from_strings(ctx, "ip", "127.0.0.1", 0, &local, __location__) ==
		                          0 &&
		                  _tsocket_address_inet_from_strings(ctx, "ip", "127.0.0.1", 9, &dest, __location__) ==
		                          0 &&
		                  NT_STATUS_IS_OK(cldap_socket_init(ctx, local, nullptr, &c)) &&
		                  NT_STATUS_IS_OK(cldap_set_incoming_handler(c, ev, ignore_incoming, nullptr));
		        if (ok) {
			        NTSTATUS st = cldap_netlogon_reply(c, 7, dest, 6, &resp);
			        if (NT_STATUS_IS_OK(st))
				        st = cldap_error_reply(c, 8, dest, 53, "busy");
			        if (!NT_STATUS_IS_OK(st)) {
				        // the encoder reports any failure alike, memory included
				        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
				                    NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER))
				                << NT_STATUS_V(st);
				        ok = false;
			        }
		        }
		        hpool_free(c);
		        hpool_free(local);
		        hpool_free(dest);
		        return ok;
	        },
	        nullptr,
	        [] {
		        // a queued send that cannot start fails on its own request, after
		        // the reply was accepted
		        korvi::test::alloc_fail_options o;
		        o.success_after_failure_ok = true;
		        return o;
	        }());
	// Released only after the last run, because the sockets made in the runs use ev and the
	// replies read resp.
	hpool_free(mem);
}

} // namespace
