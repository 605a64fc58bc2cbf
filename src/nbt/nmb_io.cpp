// Packets on the wire and in the log: reading one off a datagram socket,
// sending one (retried while the peer's port refuses), the level-4 dump, the
// mailslot match and the ordering of query replies by closeness. They are
// apart from the codec because they touch sockets, the log and process-wide
// state, while the codec is bytes in and bytes out and can be read, tested
// and fuzzed without any of them.
#include <korvi/nmblib.h>

#include <korvi/debug.h>
#include <korvi/platform_socket.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/enum_range.h"
#include "os/narrow.h"


struct packet_struct *read_packet(int fd, enum packet_kind kind) noexcept
{
	if (!korvi::enum_in(kind, PACKET_KIND_NMB, PACKET_KIND_DGRAM)) {
		return nullptr;
	}
	char buf[MAX_DGRAM_SIZE];
	struct sockaddr_storage sa;
	memset(&sa, 0, sizeof(sa));
	size_t length = read_udp_v4_socket(fd, buf, sizeof(buf), &sa);
	if (length < 12 || sa.ss_family != AF_INET) {
		return nullptr;
	}
	const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&sa);
	KORVI_BOUND(length <= sizeof(buf));
	struct packet_struct *p = parse_packet(buf, (int)length, kind, sin->sin_addr, ntohs(sin->sin_port));
	if (p == nullptr) {
		return nullptr;
	}
	p->in_fd = fd;
	p->out_fd = -1;
	char addr[INET_ADDRSTRLEN];
	DEBUG(5, ("Received a packet of len %d from (%s) port %d\n", (int)length,
	          inet_ntop(AF_INET, &p->ip, addr, sizeof(addr)), p->port));
	return p;
}

bool send_packet(struct packet_struct *p) noexcept
{
	char buf[1024];
	memset(buf, 0, sizeof(buf));
	int len = build_packet(buf, sizeof(buf), p);
	// A port past 16 bits would send the packet elsewhere.
	uint16_t port = 0;
	size_t size = 0;
	if (!korvi::narrow_to(len, &size) || size == 0 || !korvi::narrow_to(p->port, &port)) {
		return false;
	}
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr = p->ip;
	sin.sin_port = htons(port);
	char addr[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &p->ip, addr, sizeof(addr));
	DEBUG(5, ("Sending a packet of len %d to (%s) on port %d\n", len, addr, p->port));
	int err = 0;
	for (int i = 0; i < 5; i++) {
		if (sendto(p->out_fd, buf, size, 0, (struct sockaddr *)&sin, sizeof(sin)) >= 0) {
			return true;
		}
		err = errno;
		if (err != ECONNREFUSED) {
			break;
		}
	}
	DEBUG(0, ("Packet send failed to %s(%d) ERRNO=%s\n", addr, p->port, strerror(err)));
	return false;
}

namespace {

const char *opcode_name(int opcode)
{
	switch (opcode) {
	case 0:
		return "Query";
	case 5:
		return "Registration";
	case 6:
		return "Release";
	case 7:
		return "WACK";
	case 8:
		return "Refresh";
	case 9:
		return "Refresh(altcode)";
	case 15:
		return "Multi-homed Registration";
	default:
		return "<unknown opcode>";
	}
}

const char *yn(bool b)
{
	return b ? "Yes" : "No";
}

void debug_nmb_res_rec(const struct nmb_res_rec *res, const char *hdr)
{
	DEBUGADD(4, ("    %s: nmb_name=%s rr_type=%d rr_class=%d ttl=%d\n", hdr, nmb_namestr(&res->rr_name),
	             res->rr_type, res->rr_class, res->ttl));
	if (res->rdlength <= 0 || res->rdlength > MAX_DGRAM_SIZE) {
		return;
	}
	for (int i = 0; i < res->rdlength; i += 16) {
		char line[128];
		int n = snprintf(line, sizeof(line), "    %s %3x char ", hdr, i);
		for (int j = 0; j < 16 && i + j < res->rdlength && n < (int)sizeof(line) - 1; j++) {
			unsigned char x = (unsigned char)res->rdata[i + j];
			line[n++] = (x < 32 || x > 127) ? '.' : (char)x;
		}
		line[n] = '\0';
		char hex[64] = "";
		int h = 0;
		for (int j = 0; j < 16 && i + j < res->rdlength; j++) {
			h += snprintf(hex + h, sizeof(hex) - (size_t)h, "%02X", (unsigned char)res->rdata[i + j]);
		}
		DEBUGADD(4, ("%s   hex %s\n", line, hex));
	}
}

} // namespace

void debug_nmb_packet(struct packet_struct *p) noexcept
{
	if (!CHECK_DEBUGLVLC(DBGC_ALL, 4)) {
		return;
	}
	struct nmb_packet *nmb = &p->packet.nmb;
	char addr[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &p->ip, addr, sizeof(addr));
	DEBUGADD(4, ("nmb packet from %s(%d) header: id=%d opcode=%s(%d) response=%s\n", addr, p->port,
	             nmb->header.name_trn_id, opcode_name(nmb->header.opcode), nmb->header.opcode,
	             yn(nmb->header.response)));
	DEBUGADD(4, ("    header: flags: bcast=%s rec_avail=%s rec_des=%s trunc=%s auth=%s\n",
	             yn(nmb->header.nm_flags.bcast), yn(nmb->header.nm_flags.recursion_available),
	             yn(nmb->header.nm_flags.recursion_desired), yn(nmb->header.nm_flags.trunc),
	             yn(nmb->header.nm_flags.authoritative)));
	DEBUGADD(4, ("    header: rcode=%d qdcount=%d ancount=%d nscount=%d arcount=%d\n", nmb->header.rcode,
	             nmb->header.qdcount, nmb->header.ancount, nmb->header.nscount, nmb->header.arcount));
	if (nmb->header.qdcount) {
		DEBUGADD(4,
		         ("    question: q_name=%s q_type=%d q_class=%d\n", nmb_namestr(&nmb->question.question_name),
		          nmb->question.question_type, nmb->question.question_class));
	}
	if (nmb->answers && nmb->header.ancount) {
		debug_nmb_res_rec(nmb->answers, "answers");
	}
	if (nmb->nsrecs && nmb->header.nscount) {
		debug_nmb_res_rec(nmb->nsrecs, "nsrecs");
	}
	if (nmb->additional && nmb->header.arcount) {
		debug_nmb_res_rec(nmb->additional, "additional");
	}
}

bool match_mailslot_name(struct packet_struct *p, const char *mailslot_name) noexcept
{
	struct dgram_packet *dgram = &p->packet.dgram;
	const unsigned char *data = (const unsigned char *)dgram->data;
	size_t at = 35 + 2 * (size_t)data[32];
	size_t len = strlen(mailslot_name) + 1;
	if (at + len > sizeof(dgram->data)) {
		return false;
	}
	return memcmp(data + at, mailslot_name, len) == 0;
}

int matching_len_bits(const unsigned char *p1, const unsigned char *p2, size_t len) noexcept
{
	size_t i;
	int ret = 0;
	for (i = 0; i < len && p1[i] == p2[i]; i++) {
		ret += 8;
	}
	if (i == len) {
		return ret;
	}
	for (int j = 7; j >= 0 && ((p1[i] >> j) & 1) == ((p2[i] >> j) & 1); j--) {
		ret++;
	}
	return ret;
}

namespace {

unsigned char sort_ip[4];

int name_query_comp(const void *a, const void *b)
{
	int la = matching_len_bits((const unsigned char *)a + 2, sort_ip, 4);
	int lb = matching_len_bits((const unsigned char *)b + 2, sort_ip, 4);
	return (lb > la) - (lb < la);
}

} // namespace

void sort_query_replies(char *data, int n, struct in_addr ip) noexcept
{
	if (n <= 1) {
		return;
	}
	memcpy(sort_ip, &ip, 4);
	qsort(data, (size_t)n, 6, name_query_comp);
}
