// The NetBIOS name service client against a scripted name server in the
// same event loop: a name query, a node status, a registration, a refresh,
// a release and a WINS registration, each answered from its request (id,
// name, opcode) with records of the generated packet coder.
//
// Input: records of four bytes (step, action, two arguments) change the
// server's answer to that step: the result code, the counts of answers,
// addresses or status names, bytes of the packet, cut short, a wait-for-
// acknowledgement first, another id or a stray datagram first, the reply
// flag cleared, a reply from another port, sent twice. A clean answer
// always comes last, so a client that dropped the others takes it and no
// wait reaches its resend timer: every input takes the same path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <korvi/debug.h>
#include <korvi/gen/ndr_nbt.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/nbt_client.h>
#include <korvi/ndr.h>

#include "ndr/typed_fn.h"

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
	kRcode,     // the result code becomes b % 16
	kAnswers,   // the answer count becomes b % 3
	kAddresses, // the answer holds b % 5 addresses
	kNames,     // the status holds b % 5 names
	kFlip,      // byte a flipped with b
	kSet,       // byte a set to b
	kCut,       // cut to a bytes
	kWack,      // a wait-for-acknowledgement first
	kOtherId,   // first the answer with the id changed by b
	kStray,     // first a datagram of b bytes of a
	kNotReply,  // the reply flag cleared
	kOtherPort, // sent from another port
	kTwice,     // sent twice
	kActions
};

struct change {
	uint8_t step, act, a, b;
};

struct server {
	int fd = -1, other = -1;
	uint16_t port = 0;
	unsigned step = 0;
	std::vector<change> changes;

	const change *find(uint8_t act) const
	{
		for (const change &c : changes) {
			if (c.step % 6 == step && c.act == act)
				return &c;
		}
		return nullptr;
	}

	std::vector<uint8_t> reply(HPOOL_CTX *mem, const nbt_name_packet &req, bool clean, bool wack)
	{
		nbt_name_packet r = {};
		r.name_trn_id = req.name_trn_id;
		uint16_t op = req.operation & NBT_OPCODE;
		r.operation = (uint16_t)(op | NBT_FLAG_REPLY | NBT_FLAG_AUTHORITATIVE);
		const change *c = nullptr;
		if (!clean && (c = find(kRcode)) != nullptr)
			r.operation = (uint16_t)((r.operation & ~NBT_RCODE) | (c->b & NBT_RCODE));
		nbt_name name = req.qdcount > 0 ? req.questions[0].name : nbt_name{"X", nullptr, NBT_NAME_CLIENT};
		bool status = req.qdcount > 0 && req.questions[0].question_type == NBT_QTYPE_STATUS;
		r.ancount = 1;
		if (!clean && (c = find(kAnswers)) != nullptr)
			r.ancount = c->b % 3;
		r.answers = need(hpool_zero_array(mem, nbt_res_rec, r.ancount > 0 ? r.ancount : 1));
		for (unsigned i = 0; i < r.ancount; i++) {
			nbt_res_rec &rr = r.answers[i];
			rr.name = name;
			rr.rr_class = NBT_QCLASS_IP;
			rr.ttl = 300000;
			if (wack) {
				rr.rr_type = NBT_QTYPE_NULL;
				rr.rdata.data.length = 2;
				rr.rdata.data.data = (uint8_t *)need(hpool_memdup(mem, "\x28\x00", 2));
			} else if (status) {
				rr.rr_type = NBT_QTYPE_STATUS;
				unsigned n = 3;
				if (!clean && (c = find(kNames)) != nullptr)
					n = c->b % 5;
				auto &st = rr.rdata.status;
				st.num_names = (uint8_t)n;
				st.names = need(hpool_zero_array(mem, nbt_status_name, n > 0 ? n : 1));
				static const char *const names[] = {"DC1", "EXAMPLE", "DC1", "EXAMPLE", "__MSBROWSE__"};
				for (unsigned k = 0; k < n; k++) {
					st.names[k].name = names[k];
					st.names[k].type = k == 1 ? NBT_NAME_LOGON : NBT_NAME_SERVER;
					st.names[k].nb_flags = (uint16_t)(NBT_NM_ACTIVE | (k == 1 ? NBT_NM_GROUP : 0));
				}
				memcpy(st.statistics.unit_id, "\x52\x54\x00\x12\x34\x56", 6);
				st.length = (uint16_t)(1 + 18 * n + 46);
			} else {
				rr.rr_type = NBT_QTYPE_NETBIOS;
				unsigned n = 1;
				if (!clean && (c = find(kAddresses)) != nullptr)
					n = c->b % 5;
				auto &nb = rr.rdata.netbios;
				nb.length = (uint16_t)(6 * n);
				nb.addresses = need(hpool_zero_array(mem, nbt_rdata_address, n > 0 ? n : 1));
				static const char *const addrs[] = {"10.0.0.1", "10.0.0.2", "192.168.1.1", "127.0.0.1"};
				for (unsigned k = 0; k < n; k++) {
					nb.addresses[k].nb_flags = NBT_NODE_H;
					nb.addresses[k].ipaddr = addrs[k % 4];
				}
			}
		}
		if (wack)
			r.operation = (uint16_t)(NBT_OPCODE_WACK | NBT_FLAG_REPLY | NBT_FLAG_AUTHORITATIVE);
		if (!clean && find(kNotReply) != nullptr)
			r.operation &= (uint16_t)~NBT_FLAG_REPLY;
		DATA_BLOB b;
		if (ndr_push_struct_blob(&b, mem, &r, korvi::ndr::push_fn<ndr_push_nbt_name_packet>) != NDR_ERR_SUCCESS)
			abort();
		std::vector<uint8_t> out(b.data, b.data + b.length);
		if (clean)
			return out;
		if ((c = find(kFlip)) != nullptr && !out.empty())
			out[c->a % out.size()] ^= (uint8_t)(c->b | 1);
		if ((c = find(kSet)) != nullptr && !out.empty())
			out[c->a % out.size()] = c->b;
		if ((c = find(kCut)) != nullptr && !out.empty())
			out.resize(c->a % out.size());
		return out;
	}

	static void on_read(kloop_context *, kloop_fd *, uint16_t, void *p)
	{
		auto *s = static_cast<server *>(p);
		uint8_t buf[1024];
		struct sockaddr_in from = {};
		socklen_t flen = sizeof(from);
		ssize_t n = recvfrom(s->fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
		if (n <= 0)
			return;
		HPOOL_CTX *mem = need(hpool_new(nullptr));
		nbt_name_packet req = {};
		DATA_BLOB in = data_blob_const(buf, (size_t)n);
		if (ndr_pull_struct_blob(&in, mem, &req, korvi::ndr::pull_fn<ndr_pull_nbt_name_packet>) !=
		            NDR_ERR_SUCCESS ||
		    (req.operation & NBT_FLAG_REPLY)) {
			hpool_free(mem);
			return;
		}
		struct out_msg {
			std::vector<uint8_t> bytes;
			int fd;
		};
		std::vector<out_msg> out;
		const change *c = nullptr;
		if ((c = s->find(kStray)) != nullptr)
			out.push_back({std::vector<uint8_t>(c->b, c->a), s->fd});
		if (s->find(kWack) != nullptr)
			out.push_back({s->reply(mem, req, true, true), s->fd});
		if ((c = s->find(kOtherId)) != nullptr) {
			nbt_name_packet other = req;
			other.name_trn_id ^= (uint16_t)(c->b | 1);
			out.push_back({s->reply(mem, other, false, false), s->fd});
		}
		std::vector<uint8_t> a = s->reply(mem, req, false, false);
		out.push_back({a, s->find(kOtherPort) != nullptr ? s->other : s->fd});
		if (s->find(kTwice) != nullptr)
			out.push_back({a, s->fd});
		out.push_back({s->reply(mem, req, true, false), s->fd});
		for (const auto &m : out)
			(void)!sendto(m.fd, m.bytes.data(), m.bytes.size(), 0, (struct sockaddr *)&from, flen);
		hpool_free(mem);
	}
};

int loopback_udp(uint16_t *port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	if (fd < 0 || bind(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0 ||
	    getsockname(fd, (struct sockaddr *)&sin, &len) != 0)
		abort();
	if (port != nullptr)
		*port = ntohs(sin.sin_port);
	return fd;
}

void quiet(void *, int, const char *) {}

struct fixture {
	HPOOL_CTX *mem = need(hpool_new(nullptr));
	kloop_context *ev = nullptr;
	server srv;
	fixture()
	{
		ev = kloop_context_init(mem);
		srv.fd = loopback_udp(&srv.port);
		srv.other = loopback_udp(nullptr);
		if (ev == nullptr || kloop_add_fd(ev, mem, srv.fd, KLOOP_FD_READ, server::on_read, &srv) == nullptr)
			abort();
	}
};

template <typename T>
void fill(T &in, uint16_t port, const char *name, nbt_name_type type)
{
	in.name.name = name;
	in.name.scope = nullptr;
	in.name.type = type;
	in.dest_addr = "127.0.0.1";
	in.dest_port = port;
	in.timeout = 2;
	in.retries = 1;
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
	nbt_name_socket *sock = nbt_name_socket_init(mem, fx.ev);
	if (sock == nullptr)
		abort();
	uint16_t port = fx.srv.port;

	fx.srv.step = 0;
	struct nbt_name_query q = {};
	fill(q.in, port, "DC1", NBT_NAME_SERVER);
	(void)nbt_name_query(sock, mem, &q);

	fx.srv.step = 1;
	struct nbt_name_status st = {};
	fill(st.in, port, "*", NBT_NAME_CLIENT);
	(void)nbt_name_status(sock, mem, &st);

	fx.srv.step = 2;
	struct nbt_name_register reg = {};
	fill(reg.in, port, "HOST1", NBT_NAME_CLIENT);
	reg.in.address = "10.0.0.16";
	reg.in.nb_flags = NBT_NODE_H;
	reg.in.ttl = 300000;
	(void)nbt_name_register(sock, mem, &reg);

	fx.srv.step = 3;
	struct nbt_name_refresh ref = {};
	fill(ref.in, port, "HOST1", NBT_NAME_CLIENT);
	ref.in.address = "10.0.0.16";
	ref.in.nb_flags = NBT_NODE_H;
	ref.in.ttl = 300000;
	(void)nbt_name_refresh(sock, mem, &ref);

	fx.srv.step = 4;
	struct nbt_name_release rel = {};
	fill(rel.in, port, "HOST1", NBT_NAME_CLIENT);
	rel.in.address = "10.0.0.16";
	rel.in.nb_flags = NBT_NODE_H;
	(void)nbt_name_release(sock, mem, &rel);

	fx.srv.step = 5;
	static const char *wins[] = {"127.0.0.1", nullptr};
	static const char *addrs[] = {"10.0.0.16", nullptr};
	struct nbt_name_register_wins w = {};
	w.in.name = {"HOST1", nullptr, NBT_NAME_SERVER};
	w.in.wins_servers = wins;
	w.in.wins_port = port;
	w.in.addresses = addrs;
	w.in.nb_flags = NBT_NODE_H;
	w.in.ttl = 300000;
	(void)nbt_name_register_wins(sock, mem, &w);
	hpool_free(mem);
	return 0;
}
