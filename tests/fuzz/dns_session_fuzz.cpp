// The DNS client's transactions against a scripted server: an A query over
// UDP, a service-record query over TCP, a registration probe over UDP and
// a host update over TCP, each answered from its own request (id, question,
// records) and read back as a caller would (answers, TKEY records, the
// response code).
//
// Input: records of four bytes (step, action, two arguments) change the
// server's answer to that step: bytes, the TCP length, a header count,
// the flags, cut short, sent twice, another id or a stray datagram first,
// or no answer. The answer is written before the client sends; over TCP
// the server's end is then shut down for writing, and over UDP a clean
// answer comes last (a datagram the client drops leaves it waiting for the
// next), so every wait ends on what the socket holds and never on the
// clock. The time-out itself is not reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <korvi/debug.h>
#include <korvi/dns_client.h>
#include <korvi/hpool.h>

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
	kFlip,      // byte a flipped with b
	kSet,       // byte a set to b
	kCut,       // cut to a bytes
	kOtherId,   // first an answer with the id changed by b
	kTwice,     // sent twice
	kSilent,    // no answer
	kTcpLength, // the TCP length field set to a, b
	kCount,     // header count a % 4 set to b
	kAppend,    // b bytes of a after the message
	kFlags,     // the flags set to a, b
	kStray,     // first a datagram of b bytes of a
	kActions
};

struct change {
	uint8_t step, act, a, b;
};

std::vector<change> changes;

void quiet(void *, int, const char *) {}

// The server's answer to req: the request echoed as a response, with
// records for a query.
std::vector<uint8_t> answer_for(HPOOL_CTX *mem, const struct dns_request *req, uint16_t qtype)
{
	struct dns_buffer *buf = nullptr;
	if (!ERROR_DNS_IS_OK(dns_marshall_request(mem, req, &buf)))
		abort();
	struct dns_request *ans = nullptr;
	struct dns_buffer in = {buf->data, buf->offset, 0, ERROR_DNS_SUCCESS};
	if (!ERROR_DNS_IS_OK(dns_unmarshall_request(mem, &in, &ans)))
		abort();
	ans->flags = (uint16_t)(req->flags | 0x8080); // a response, recursion available
	const char *owner = "dc1.example.org";
	if (qtype == QTYPE_A) {
		for (uint8_t i = 1; i <= 2; i++) {
			uint8_t *addr = (uint8_t *)need(hpool_memdup(mem, "\x0a\x00\x00\x01", 4));
			addr[3] = i;
			struct dns_rrec *rec = nullptr;
			if (!ERROR_DNS_IS_OK(dns_create_rrec(mem, owner, QTYPE_A, DNS_CLASS_IN, 600, 4, addr, &rec)) ||
			    !ERROR_DNS_IS_OK(dns_add_rrec(ans, rec, &ans->num_answers, &ans->answers)))
				abort();
		}
	} else if (qtype == QTYPE_SRV) {
		// priority, weight, port, then the target uncompressed
		static const uint8_t srv[] = {0,   0,   0,   100, 1,   133, 3, 'd', 'c', '1', 7, 'e',
		                              'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0};
		uint8_t *data = (uint8_t *)need(hpool_memdup(mem, srv, sizeof(srv)));
		struct dns_rrec *rec = nullptr;
		if (!ERROR_DNS_IS_OK(dns_create_rrec(mem, "ldap.tcp.example.org", QTYPE_SRV, DNS_CLASS_IN, 600,
		                                     sizeof(srv), data, &rec)) ||
		    !ERROR_DNS_IS_OK(dns_add_rrec(ans, rec, &ans->num_answers, &ans->answers)))
			abort();
		uint8_t *addr = (uint8_t *)need(hpool_memdup(mem, "\x0a\x00\x00\x01", 4));
		if (!ERROR_DNS_IS_OK(dns_create_rrec(mem, owner, QTYPE_A, DNS_CLASS_IN, 600, 4, addr, &rec)) ||
		    !ERROR_DNS_IS_OK(dns_add_rrec(ans, rec, &ans->num_additionals, &ans->additionals)))
			abort();
	}
	struct dns_buffer *out = nullptr;
	if (!ERROR_DNS_IS_OK(dns_marshall_request(mem, ans, &out)))
		abort();
	return std::vector<uint8_t>(out->data, out->data + out->offset);
}

// Writes what the server says to step, then ends the server's side.
void serve(int fd, bool tcp, unsigned step, std::vector<uint8_t> msg)
{
	const std::vector<uint8_t> clean = msg;
	std::vector<std::vector<uint8_t>> out;
	bool silent = false, twice = false;
	int tcp_len = -1;
	for (const change &c : changes) {
		if (c.step % 4 != step)
			continue;
		switch (c.act) {
		case kFlip:
			if (!msg.empty())
				msg[c.a % msg.size()] ^= (uint8_t)(c.b | 1);
			break;
		case kSet:
			if (!msg.empty())
				msg[c.a % msg.size()] = c.b;
			break;
		case kCut:
			if (!msg.empty())
				msg.resize(c.a % msg.size());
			break;
		case kOtherId: {
			std::vector<uint8_t> other = msg;
			if (other.size() >= 2)
				other[1] ^= (uint8_t)(c.b | 1);
			out.push_back(other);
			break;
		}
		case kTwice:
			twice = true;
			break;
		case kSilent:
			silent = true;
			break;
		case kTcpLength:
			tcp_len = (c.a << 8) | c.b;
			break;
		case kCount:
			if (msg.size() >= 12) {
				msg[4 + 2 * (c.a % 4)] = 0;
				msg[5 + 2 * (c.a % 4)] = c.b;
			}
			break;
		case kAppend:
			msg.insert(msg.end(), c.b, c.a);
			break;
		case kFlags:
			if (msg.size() >= 4) {
				msg[2] = c.a;
				msg[3] = c.b;
			}
			break;
		case kStray:
			out.push_back(std::vector<uint8_t>(c.b, c.a));
			break;
		default:
			break;
		}
	}
	if (!silent) {
		out.push_back(msg);
		if (twice)
			out.push_back(msg);
	}
	for (size_t i = 0; i < out.size(); i++) {
		const std::vector<uint8_t> &m = out[i];
		if (tcp) {
			size_t n = tcp_len >= 0 && i + 1 == out.size() ? (size_t)tcp_len : m.size();
			uint8_t len[2] = {(uint8_t)(n >> 8), (uint8_t)n};
			(void)!send(fd, len, 2, MSG_NOSIGNAL);
			if (!m.empty())
				(void)!send(fd, m.data(), m.size(), MSG_NOSIGNAL);
		} else {
			(void)!send(fd, m.data(), m.size(), MSG_NOSIGNAL);
		}
	}
	// UDP has no end of stream: a clean answer last, which a client that
	// dropped the others takes, keeps it from waiting for its time-out.
	if (!tcp)
		(void)!send(fd, clean.data(), clean.size(), MSG_NOSIGNAL);
}

// A connection to a scripted server: TCP over a socket pair, UDP between
// two loopback sockets (the client's connected to the server's).
struct link {
	struct dns_connection conn = {};
	int server = -1;
	bool tcp;
	explicit link(bool tcp_) : tcp(tcp_)
	{
		conn.type = tcp ? DNS_TCP : DNS_UDP;
		conn.socket = -1;
		if (tcp) {
			int fds[2];
			if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
				abort();
			conn.socket = fds[0];
			server = fds[1];
			return;
		}
		server = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sin);
		if (server < 0 || bind(server, (struct sockaddr *)&sin, sizeof(sin)) != 0 ||
		    getsockname(server, (struct sockaddr *)&sin, &len) != 0)
			abort();
		conn.socket = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in me = {};
		me.sin_family = AF_INET;
		me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t mlen = sizeof(me);
		if (conn.socket < 0 || bind(conn.socket, (struct sockaddr *)&me, sizeof(me)) != 0 ||
		    getsockname(conn.socket, (struct sockaddr *)&me, &mlen) != 0 ||
		    connect(conn.socket, (struct sockaddr *)&sin, sizeof(sin)) != 0 ||
		    connect(server, (struct sockaddr *)&me, sizeof(me)) != 0)
			abort();
		memcpy(&conn.peer, &sin, sizeof(sin));
	}
	// Nothing more comes from the server.
	void stop()
	{
		if (tcp)
			shutdown(server, SHUT_WR);
	}
	~link()
	{
		if (server >= 0)
			close(server);
		close(conn.socket);
	}
};

void use_answer(HPOOL_CTX *mem, const struct dns_request *resp)
{
	(void)dns_response_code(resp->flags);
	for (uint16_t i = 0; i < resp->num_answers; i++) {
		struct dns_tkey_record *tkey = nullptr;
		(void)dns_unmarshall_tkey_record(mem, resp->answers[i], &tkey);
	}
	struct dns_buffer *again = nullptr;
	(void)dns_marshall_request(mem, resp, &again);
}

void query(HPOOL_CTX *mem, unsigned step, bool tcp, const char *name, uint16_t qtype)
{
	struct dns_request *req = nullptr;
	if (!ERROR_DNS_IS_OK(dns_create_query(mem, name, qtype, DNS_CLASS_IN, &req)))
		abort();
	link l(tcp);
	serve(l.server, tcp, step, answer_for(mem, req, qtype));
	l.stop();
	struct dns_request *resp = nullptr;
	DNS_ERROR e = dns_transaction(mem, &l.conn, req, &resp);
	if (ERROR_DNS_IS_OK(e))
		use_answer(mem, resp);
}

void update(HPOOL_CTX *mem, unsigned step, bool tcp, struct dns_update_request *req)
{
	link l(tcp);
	serve(l.server, tcp, step, answer_for(mem, dns_update2request(req), 0));
	l.stop();
	struct dns_update_request *resp = nullptr;
	DNS_ERROR e = dns_update_transaction(mem, &l.conn, req, &resp);
	if (ERROR_DNS_IS_OK(e))
		use_answer(mem, dns_update2request(resp));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	debug_set_callback(nullptr, quiet);
	changes.clear();
	for (size_t off = 0; off + 4 <= size && changes.size() < 16; off += 4)
		changes.push_back({data[off], (uint8_t)(data[off + 1] % kActions), data[off + 2], data[off + 3]});
	HPOOL_CTX *mem = need(hpool_new(nullptr));
	if (mem == nullptr)
		return 0;
	query(mem, 0, false, "dc1.example.org", QTYPE_A);
	query(mem, 1, true, "ldap.tcp.example.org", QTYPE_SRV);
	struct sockaddr_storage ss[2] = {};
	for (int i = 0; i < 2; i++) {
		auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss[i]);
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = htonl(0x0a000010u + (uint32_t)i);
	}
	struct dns_update_request *probe = nullptr;
	if (ERROR_DNS_IS_OK(dns_create_probe(mem, "example.org", "host1.example.org", 2, ss, &probe)))
		update(mem, 2, false, probe);
	struct dns_update_request *up = nullptr;
	if (ERROR_DNS_IS_OK(dns_create_update_request(mem, "example.org", "host1.example.org", ss, 2, &up)))
		update(mem, 3, true, up);
	hpool_free(mem);
	return 0;
}
