// The CLDAP client's netlogon pings and a root search against a scripted
// domain controller in the same event loop: a connected socket and an
// unconnected one, the answers' entries built from the request (message id,
// the ping's version) with the library's own response writer.
//
// Input: records of four bytes (step, action, two arguments) change the
// server's answer to that step: the message id, the result code, the
// entry's values, the response's version or command, bytes of the netlogon
// value or of the datagram, cut short, sent twice, a stray datagram or an
// answer with another id first. A clean answer always comes last, so a
// client that dropped the others takes it and no wait reaches its resend
// timer: every input takes the same path on every run. The server's own
// allocations are left out of the allocation-failure torture's count: the
// client picks each message id at random, and the length of the id's
// encoding decides how often the server's encoder grows its buffer, so
// that counted they would differ from run to run; failed, they would only
// end the run or drop a request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include <korvi/cldap.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/netlogon_response.h>
#include <korvi/tsocket.h>

#include "hpool/inject.h"
#include "ldap/ldap_internal.h"

namespace {

// Memory that runs out ends the run: the allocation-failure torture
// counts an abort after a failed allocation as clean.
template <typename T>
T *need(T *p)
{
	if (p == nullptr)
		abort();
	return p;
}

enum action : uint8_t {
	kSetId,     // the message id becomes b
	kSetResult, // the done message's result code becomes b
	kValues,    // the netlogon attribute carries b % 4 values
	kName,      // the attribute is named otherwise
	kVersion,   // the response is written as version 1 << (b % 6)
	kBlobFlip,  // byte a of the netlogon value flipped with b
	kBlobCut,   // the netlogon value cut to a bytes
	kFlip,      // byte a of the datagram flipped with b
	kCut,       // the datagram cut to a bytes
	kNoEntry,   // only the done message
	kNoDone,    // only the entry
	kTwice,     // sent twice
	kStray,     // first a datagram of b bytes of a
	kOtherId,   // first the answer with the id changed by b
	kActions
};

// While it lives, the allocations made are neither counted nor failed by
// an armed countdown (tests/torture).
struct uncounted {
	long saved = korvi::hpool::fail_countdown.exchange(0, std::memory_order_relaxed);
	~uncounted() { korvi::hpool::fail_countdown.store(saved, std::memory_order_relaxed); }
	uncounted() = default;
	uncounted(const uncounted &) = delete;
	uncounted &operator=(const uncounted &) = delete;
};

struct change {
	uint8_t step, act, a, b;
};

struct server {
	int fd = -1;
	struct sockaddr_in addr = {};
	unsigned step = 0;
	std::vector<change> changes;

	bool has(uint8_t act, const change **out = nullptr) const
	{
		for (const change &c : changes) {
			if (c.step % 4 == step && c.act == act) {
				if (out != nullptr)
					*out = &c;
				return true;
			}
		}
		return false;
	}

	// The netlogon value of the version the ping asked for.
	DATA_BLOB netlogon(HPOOL_CTX *mem, uint32_t version)
	{
		struct netlogon_samlogon_response r = {};
		const change *c = nullptr;
		if (has(kVersion, &c))
			version = 1u << (c->b % 6);
		if (version & NETLOGON_NT_VERSION_5EX) {
			r.response_version = NETLOGON_NT_VERSION_5EX;
			auto &x = r.data.nt5_ex;
			x.command = LOGON_SAM_LOGON_RESPONSE_EX;
			x.server_type = 0x3f3fd;
			x.forest = "example.org";
			x.dns_domain = "example.org";
			x.pdc_dns_name = "dc1.example.org";
			x.domain_name = "EXAMPLE";
			x.pdc_name = "DC1";
			x.user_name = "";
			x.server_site = "Default-First-Site-Name";
			x.client_site = "Default-First-Site-Name";
			x.nt_version = 5;
			x.lmnt_token = 0xffff;
			x.lm20_token = 0xffff;
			if (version & NETLOGON_NT_VERSION_5EX_WITH_IP) {
				x.sockaddr_size = 16;
				x.sockaddr.sockaddr_family = 2;
				x.sockaddr.pdc_ip = "10.0.0.1";
				x.sockaddr.remaining = data_blob_hpool(mem, nullptr, 8);
				need(x.sockaddr.remaining.data);
				memset(x.sockaddr.remaining.data, 0, 8);
			}
		} else if (version & NETLOGON_NT_VERSION_5) {
			r.response_version = NETLOGON_NT_VERSION_5;
			auto &x = r.data.nt5;
			x.command = LOGON_SAM_LOGON_RESPONSE;
			x.pdc_name = "\\\\DC1";
			x.user_name = "";
			x.domain_name = "EXAMPLE";
			x.forest = "example.org";
			x.dns_domain = "example.org";
			x.pdc_dns_name = "dc1.example.org";
			x.pdc_ip = "10.0.0.1";
			x.server_type = 0x3fd;
			x.nt_version = 3;
			x.lmnt_token = 0xffff;
			x.lm20_token = 0xffff;
		} else {
			r.response_version = NETLOGON_NT_VERSION_1;
			auto &x = r.data.nt4;
			x.command = LOGON_SAM_LOGON_RESPONSE;
			x.pdc_name = "\\\\DC1";
			x.user_name = "";
			x.domain_name = "EXAMPLE";
			x.nt_version = 1;
			x.lmnt_token = 0xffff;
			x.lm20_token = 0xffff;
		}
		DATA_BLOB blob = data_blob_null;
		if (!NT_STATUS_IS_OK(push_netlogon_samlogon_response(&blob, mem, &r)))
			abort();
		if (has(kBlobFlip, &c) && blob.length > 0)
			blob.data[c->a % blob.length] ^= (uint8_t)(c->b | 1);
		if (has(kBlobCut, &c) && blob.length > 0)
			blob.length = c->a % blob.length;
		return blob;
	}

	// The ping's NtVer, from the filter's equality on it.
	static uint32_t asked_version(const struct vrx_parse_tree *t)
	{
		if (t == nullptr)
			return 0;
		if (t->operation == VRX_OP_AND) {
			uint32_t v = 0;
			for (unsigned i = 0; i < t->u.list.num_children; i++)
				v |= asked_version(t->u.list.children[i]);
			return v;
		}
		if (t->operation == VRX_OP_EQUALITY && strcasecmp(t->u.equality.attr, "NtVer") == 0 &&
		    t->u.equality.value.length == 4) {
			const uint8_t *p = t->u.equality.value.data;
			return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
		}
		return 0;
	}

	std::vector<uint8_t> encode(HPOOL_CTX *mem, ldap_message *m)
	{
		DATA_BLOB b;
		if (!ldap_encode(m, korvi_ldap_control_handlers(), &b, mem))
			abort();
		return std::vector<uint8_t>(b.data, b.data + b.length);
	}

	std::vector<uint8_t> answer(HPOOL_CTX *mem, const ldap_message *req, bool clean)
	{
		const auto &s = req->body.SearchRequest;
		bool ping = s.num_attributes == 1 && strcasecmp(s.attributes[0], "netlogon") == 0;
		int id = req->message_id;
		const change *c = nullptr;
		if (!clean && has(kSetId, &c))
			id = c->b;
		ldap_message *e = need(new_ldap_message(mem));
		e->message_id = id;
		e->type = KORVI_LDAP_TAG_SearchResultEntry;
		auto &ent = e->body.SearchResultEntry;
		ent.dn = "";
		ent.num_attributes = 1;
		ent.attributes = need(hpool_zero(mem, struct vrx_message_element));
		ent.attributes->name = ping ? "netlogon" : "currentTime";
		if (!clean && has(kName))
			ent.attributes->name = "netlogon2";
		unsigned n = 1;
		if (!clean && has(kValues, &c))
			n = c->b % 4;
		ent.attributes->num_values = n;
		ent.attributes->values = need(hpool_zero_array(mem, struct vrx_val, n > 0 ? n : 1));
		for (unsigned i = 0; i < n; i++) {
			if (ping) {
				DATA_BLOB blob = clean ? netlogon_clean(mem, asked_version(s.filter))
				                       : netlogon(mem, asked_version(s.filter));
				ent.attributes->values[i] = {blob.data, (uint32_t)blob.length};
			} else {
				ent.attributes->values[i] = {(uint8_t *)"20270102120000.0Z", 17};
			}
		}
		ldap_message *d = need(new_ldap_message(mem));
		d->message_id = id;
		d->type = KORVI_LDAP_TAG_SearchResultDone;
		if (!clean && has(kSetResult, &c))
			d->body.SearchResultDone.result_code = c->b;
		std::vector<uint8_t> out;
		if (clean || !has(kNoEntry))
			out = encode(mem, e);
		if (clean || !has(kNoDone)) {
			std::vector<uint8_t> done = encode(mem, d);
			out.insert(out.end(), done.begin(), done.end());
		}
		if (clean)
			return out;
		if (has(kFlip, &c) && !out.empty())
			out[c->a % out.size()] ^= (uint8_t)(c->b | 1);
		if (has(kCut, &c) && !out.empty())
			out.resize(c->a % out.size());
		return out;
	}

	DATA_BLOB netlogon_clean(HPOOL_CTX *mem, uint32_t version)
	{
		unsigned saved = step;
		step = 0xffff; // no change applies
		DATA_BLOB b = netlogon(mem, version);
		step = saved;
		return b;
	}

	static void on_read(kloop_context *, kloop_fd *, uint16_t, void *p)
	{
		auto *s = static_cast<server *>(p);
		uncounted peer;
		uint8_t buf[2048];
		struct sockaddr_in from = {};
		socklen_t flen = sizeof(from);
		ssize_t n = recvfrom(s->fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
		if (n <= 0)
			return;
		HPOOL_CTX *mem = need(hpool_new(nullptr));
		ldap_message *req = need(new_ldap_message(mem));
		korvi::ldap::ber_reader r{buf, 0, (size_t)n, false, false};
		if (!NT_STATUS_IS_OK(korvi::ldap::decode_message(r, korvi_ldap_control_handlers(), req)) ||
		    req->type != KORVI_LDAP_TAG_SearchRequest) {
			hpool_free(mem);
			return;
		}
		std::vector<std::vector<uint8_t>> out;
		const change *c = nullptr;
		if (s->has(kStray, &c))
			out.push_back(std::vector<uint8_t>(c->b, c->a));
		if (s->has(kOtherId, &c)) {
			ldap_message copy = *req;
			copy.message_id = req->message_id ^ (c->b | 1);
			out.push_back(s->answer(mem, &copy, false));
		}
		std::vector<uint8_t> a = s->answer(mem, req, false);
		out.push_back(a);
		if (s->has(kTwice))
			out.push_back(a);
		out.push_back(s->answer(mem, req, true));
		for (const auto &m : out)
			(void)!sendto(s->fd, m.data(), m.size(), 0, (struct sockaddr *)&from, flen);
		hpool_free(mem);
	}
};

void quiet(void *, int, const char *) {}

struct fixture {
	HPOOL_CTX *mem = need(hpool_new(nullptr));
	kloop_context *ev = nullptr;
	server srv;
	fixture()
	{
		ev = kloop_context_init(mem);
		srv.fd = socket(AF_INET, SOCK_DGRAM, 0);
		srv.addr.sin_family = AF_INET;
		srv.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(srv.addr);
		if (ev == nullptr || srv.fd < 0 || bind(srv.fd, (struct sockaddr *)&srv.addr, sizeof(srv.addr)) != 0 ||
		    getsockname(srv.fd, (struct sockaddr *)&srv.addr, &len) != 0 ||
		    kloop_add_fd(ev, mem, srv.fd, KLOOP_FD_READ, server::on_read, &srv) == nullptr)
			abort();
	}
};

void ping(fixture &fx, HPOOL_CTX *mem, struct cldap_socket *cldap, bool connected, uint32_t version, bool map)
{
	struct cldap_netlogon io = {};
	if (!connected) {
		io.in.dest_address = "127.0.0.1";
		io.in.dest_port = ntohs(fx.srv.addr.sin_port);
	}
	io.in.realm = "example.org";
	io.in.host = "HOST1";
	io.in.user = "alice";
	io.in.domain_sid = "S-1-5-21-1-2-3";
	io.in.acct_control = 0x80;
	io.in.version = version;
	io.in.map_response = map;
	kloop_req *req = cldap_netlogon_send(mem, fx.ev, cldap, &io);
	if (req == nullptr || !kloop_req_poll(req, fx.ev))
		abort();
	(void)cldap_netlogon_recv(req, mem, &io);
	hpool_free(req);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture fx;
	debug_set_callback(nullptr, quiet);
	fx.srv.changes.clear();
	for (size_t off = 0; off + 4 <= size && fx.srv.changes.size() < 16; off += 4)
		fx.srv.changes.push_back(
		        {data[off], (uint8_t)(data[off + 1] % kActions), data[off + 2], data[off + 3]});
	HPOOL_CTX *mem = need(hpool_new(fx.mem));
	struct tsocket_address *local = nullptr, *remote = nullptr;
	if (tsocket_address_inet_from_strings(mem, "ip", "127.0.0.1", 0, &local) != 0 ||
	    tsocket_address_inet_from_strings(mem, "ip", "127.0.0.1", ntohs(fx.srv.addr.sin_port), &remote) != 0)
		abort();
	struct cldap_socket *conn = nullptr, *open = nullptr;
	if (!NT_STATUS_IS_OK(cldap_socket_init(mem, local, remote, &conn)) ||
	    !NT_STATUS_IS_OK(cldap_socket_init(mem, local, nullptr, &open)))
		abort();
	fx.srv.step = 0;
	ping(fx, mem, conn, true, NETLOGON_NT_VERSION_5EX | NETLOGON_NT_VERSION_5EX_WITH_IP, true);
	fx.srv.step = 1;
	ping(fx, mem, open, false, NETLOGON_NT_VERSION_5 | NETLOGON_NT_VERSION_1, true);
	fx.srv.step = 2;
	ping(fx, mem, conn, true, NETLOGON_NT_VERSION_1, false);
	fx.srv.step = 3;
	static const char *const attrs[] = {"currentTime", nullptr};
	struct cldap_search io = {};
	io.in.filter = "(objectClass=*)";
	io.in.attributes = attrs;
	kloop_req *req = cldap_search_send(mem, fx.ev, conn, &io);
	if (req == nullptr || !kloop_req_poll(req, fx.ev))
		abort();
	(void)cldap_search_recv(req, mem, &io);
	hpool_free(req);
	hpool_free(mem);
	return 0;
}
