// The kx3 NetBIOS packets: name decoding limits, packet decoding and
// encoding, copies, and the inspection routines.
#include <gtest/gtest.h>

#include <korvi/nmblib.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/alloc_fail.h"
#include "common/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes label_name(const char *name, uint8_t type)
{
	uint8_t raw[16];
	memset(raw, ' ', 15);
	memcpy(raw, name, strlen(name));
	raw[15] = type;
	Bytes b = {0x20};
	for (uint8_t c : raw) {
		b.push_back((uint8_t)('A' + (c >> 4)));
		b.push_back((uint8_t)('A' + (c & 15)));
	}
	return b;
}

Bytes header(uint16_t qd, uint16_t an = 0)
{
	return {0x12, 0x34, 0x01, 0x10, 0, (uint8_t)qd, 0, (uint8_t)an, 0, 0, 0, 0};
}

Bytes operator+(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

const Bytes kTypeClass = {0x00, 0x20, 0x00, 0x01};

struct packet_struct *parse(Bytes b, enum packet_kind kind = PACKET_KIND_NMB)
{
	struct in_addr ip;
	ip.s_addr = htonl(0x0a000001);
	return parse_packet((char *)b.data(), (int)b.size(), kind, ip, 137);
}

TEST(Nmblib, NameDecodingLimits)
{
	// a 32-letter label: 15 characters (trailing spaces gone) and the type
	struct packet_struct *p = parse(header(1) + label_name("FRED", 0x20) + Bytes{0} + kTypeClass);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p->packet.nmb.question.question_name.name, "FRED");
	EXPECT_EQ(p->packet.nmb.question.question_name.name_type, 0x20u);
	EXPECT_EQ(p->packet.nmb.question.question_type, 0x20);
	free_packet(p);
	// two letters: a one-byte name of type 0
	p = parse(header(1) + Bytes{2, 'E', 'G', 0} + kTypeClass);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p->packet.nmb.question.question_name.name, "F");
	EXPECT_EQ(p->packet.nmb.question.question_name.name_type, 0u);
	free_packet(p);

	Bytes bad_letter = label_name("FRED", 0x20);
	bad_letter[1] = 'Q';
	const struct {
		const char *what;
		Bytes wire;
	} refused[] = {
	        {"11 bytes", Bytes(11, 0)},
	        {"first label 0", header(1) + Bytes{0, 0} + kTypeClass},
	        {"first label 64", header(1) + Bytes{64} + Bytes(64, 'A') + Bytes{0} + kTypeClass},
	        {"letter past P", header(1) + bad_letter + Bytes{0} + kTypeClass},
	        {"no room for type and class", header(1) + label_name("FRED", 0x20) + Bytes{0, 0, 0x20}},
	};
	for (const auto &c : refused) {
		EXPECT_EQ(parse(c.wire), nullptr) << c.what;
	}

	// pointer chains: ten jumps are followed, an eleventh refuses
	for (int jumps : {10, 11}) {
		Bytes b = header(1);
		int first = 12 + 2 + 4; // the question's pointer and its type and class
		b = b + Bytes{0xC0, (uint8_t)first} + kTypeClass;
		for (int i = 1; i < jumps; i++) {
			int next = first + 2 * i;
			b = b + Bytes{0xC0, (uint8_t)next};
		}
		b = b + label_name("HOP", 0x20) + Bytes{0};
		p = parse(b);
		if (jumps == 10) {
			ASSERT_NE(p, nullptr);
			EXPECT_STREQ(p->packet.nmb.question.question_name.name, "HOP");
			EXPECT_EQ(p->packet.nmb.question.question_type, 0x20);
			free_packet(p);
		} else {
			EXPECT_EQ(p, nullptr);
		}
	}

	// scope: ten labels and 63 characters are taken; eleven or 64 are not
	auto scoped = [](int labels, int each) {
		Bytes b = header(1) + label_name("S", 0);
		for (int i = 0; i < labels; i++) {
			b.push_back((uint8_t)each);
			b.insert(b.end(), (size_t)each, 'x');
		}
		return b + Bytes{0} + kTypeClass;
	};
	p = parse(scoped(10, 1));
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p->packet.nmb.question.question_name.scope, "x.x.x.x.x.x.x.x.x.x");
	free_packet(p);
	EXPECT_EQ(parse(scoped(11, 1)), nullptr);
	p = parse(scoped(1, 63));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(strlen(p->packet.nmb.question.question_name.scope), 63u);
	free_packet(p);
	EXPECT_EQ(parse(scoped(2, 32)), nullptr) << "32.32 needs 65 bytes with its zero";
}

TEST(Nmblib, PacketDecoding)
{
	// qdcount 2: one question, the answer read right after it; the answer's
	// name is a pointer (2 bytes) to the question's
	Bytes rec = Bytes{0xC0, 0x0C} + kTypeClass + Bytes{0, 0, 0, 60, 0, 6, 0, 0, 10, 0, 0, 9};
	struct packet_struct *p = parse(header(2, 1) + label_name("A", 0x20) + Bytes{0} + kTypeClass + rec);
	ASSERT_NE(p, nullptr);
	ASSERT_NE(p->packet.nmb.answers, nullptr);
	EXPECT_STREQ(p->packet.nmb.answers[0].rr_name.name, "A");
	EXPECT_EQ(p->packet.nmb.answers[0].ttl, 60);
	EXPECT_EQ(p->packet.nmb.answers[0].rdlength, 6);
	EXPECT_EQ((uint8_t)p->packet.nmb.answers[0].rdata[5], 9);
	free_packet(p);

	// a name of one label and a pointer takes 35 bytes
	Bytes rec2 = label_name("B", 0x20) + Bytes{0xC0, 0x2D} + kTypeClass + Bytes{0, 0, 0, 1, 0, 0};
	p = parse(header(1, 1) + label_name("A", 0x20) + Bytes{4, 's', 'c', 'o', 'p', 0} + kTypeClass + rec2);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p->packet.nmb.answers[0].rr_name.scope, "scop");
	EXPECT_EQ(p->packet.nmb.answers[0].ttl, 1);
	free_packet(p);

	Bytes big = Bytes{0xC0, 0x0C} + kTypeClass + Bytes{0, 0, 0, 0, 0x02, 0x41} + Bytes(577, 0);
	EXPECT_EQ(parse(header(1, 1) + label_name("A", 0x20) + Bytes{0} + kTypeClass + big), nullptr);
	Bytes max = Bytes{0xC0, 0x0C} + kTypeClass + Bytes{0, 0, 0, 0, 0x02, 0x40} + Bytes(576, 0);
	p = parse(header(1, 1) + label_name("A", 0x20) + Bytes{0} + kTypeClass + max);
	ASSERT_NE(p, nullptr);
	free_packet(p);
	// a count the packet cannot hold
	EXPECT_EQ(parse(header(1, 0xFF) + label_name("A", 0x20) + Bytes{0} + kTypeClass + rec), nullptr);
}

// The decoder and the copy hold a packet in up to four heap blocks: each
// failed allocation gives NULL and frees what was taken (the sanitizer
// tree's leak check sees the rest).
TEST(Nmblib, DecodingAndCopyingUnderAllocationFailure)
{
	Bytes rec = Bytes{0xC0, 0x0C} + kTypeClass + Bytes{0, 0, 0, 60, 0, 6, 0, 0, 10, 0, 0, 9};
	Bytes head = {0x12, 0x34, 0x01, 0x10, 0, 1, 0, 2, 0, 1, 0, 1};
	Bytes nmb = head + label_name("A", 0x20) + Bytes{0} + kTypeClass + rec + rec + rec + rec;
	Bytes dgram = Bytes{0x10, 0x02, 0, 1, 10, 0, 0, 1, 0, 138, 0, 0, 0, 0} + label_name("SRC", 0) + Bytes{0} +
	              label_name("DST", 0x1c) + Bytes{0} + Bytes(8, 7);
	for (auto [bytes, kind] : {std::pair{nmb, PACKET_KIND_NMB}, std::pair{dgram, PACKET_KIND_DGRAM}}) {
		size_t runs = korvi::test::run_alloc_failures([&, &bytes = bytes, kind = kind](HPOOL_CTX *) {
			struct packet_struct *p = parse(bytes, kind);
			if (p == nullptr) {
				return false;
			}
			struct packet_struct *copy = copy_packet(p);
			free_packet(p);
			if (copy == nullptr) {
				return false;
			}
			if (kind == PACKET_KIND_NMB) {
				EXPECT_EQ(copy->packet.nmb.additional[0].ttl, 60);
			}
			free_packet(copy);
			return true;
		});
		EXPECT_GE(runs, kind == PACKET_KIND_NMB ? 8u : 2u) << "every heap block is on the failure switch";
	}
}

TEST(Nmblib, Datagrams)
{
	Bytes head = {0x10, 0x02, 0, 1, 10, 0, 0, 1, 0, 138, 0, 0, 0, 0};
	EXPECT_EQ(parse(Bytes(13, 0x10), PACKET_KIND_DGRAM), nullptr);
	// names that do not decode: the data starts at 14
	struct packet_struct *p = parse(head + Bytes{0, 1, 2, 3}, PACKET_KIND_DGRAM);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->packet.dgram.datasize, 4);
	EXPECT_EQ(p->packet.dgram.data[1], 1);
	free_packet(p);
	Bytes names = label_name("SRC", 0) + Bytes{0} + label_name("DST", 0x1c) + Bytes{0};
	p = parse(head + names + Bytes(574, 7), PACKET_KIND_DGRAM);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p->packet.dgram.dest_name.name, "DST");
	EXPECT_EQ(p->packet.dgram.datasize, 574);
	EXPECT_EQ(p->packet.dgram.data[574], 0);

	// encoding back: the length is computed and stored
	char out[1024];
	int n = build_packet(out, sizeof(out), p);
	EXPECT_EQ(n, 14 + 68 + 574);
	EXPECT_EQ(p->packet.dgram.header.dgm_length, n - 14);
	EXPECT_EQ(memcmp(out + 14, names.data(), names.size()), 0);
	EXPECT_EQ(build_packet(out, 100, p), 0);
	free_packet(p);
	EXPECT_EQ(parse(head + names + Bytes(575, 7), PACKET_KIND_DGRAM), nullptr);
}

TEST(Nmblib, EncodingAndNames)
{
	struct packet_struct p;
	memset(&p, 0, sizeof(p));
	p.kind = PACKET_KIND_NMB;
	struct nmb_packet *nmb = &p.packet.nmb;
	nmb->header.name_trn_id = 0x1234;
	nmb->header.opcode = 5;
	nmb->header.nm_flags.bcast = true;
	nmb->header.nm_flags.authoritative = true; // not written in a request
	nmb->header.qdcount = 1;
	nmb->header.arcount = 1;
	make_nmb_name(&nmb->question.question_name, "fred", 0x20);
	nmb->question.question_type = 0x20;
	nmb->question.question_class = 1;
	struct nmb_res_rec add;
	memset(&add, 0, sizeof(add));
	add.rr_name = nmb->question.question_name;
	add.rr_type = 0x20;
	add.rr_class = 1;
	add.ttl = 300000;
	add.rdlength = 6;
	memcpy(add.rdata, "\x00\x00\x0a\x00\x00\x01", 6);
	nmb->additional = &add;
	char buf[1024];
	int n = build_packet(buf, sizeof(buf), &p);
	ASSERT_EQ(n, 12 + 34 + 4 + 12 + 6);
	EXPECT_EQ((uint8_t)buf[2], 0x28);
	EXPECT_EQ((uint8_t)buf[3], 0x10);
	EXPECT_EQ((uint8_t)buf[50], 0xC0);
	EXPECT_EQ((uint8_t)buf[51], 0x0C);
	EXPECT_EQ(build_packet(nullptr, 0, &p), n);
	EXPECT_EQ(build_packet(buf, 11, &p), 0);
	EXPECT_EQ(build_packet(buf, 0, &p), 0) << "a buffer of no bytes takes none";
	EXPECT_EQ(build_packet(buf, (size_t)n - 1, &p), 0);
	nmb->header.response = true;
	EXPECT_EQ(build_packet(buf, sizeof(buf), &p), 12 + 34 + 4 + 34 + 10 + 6);
	EXPECT_EQ((uint8_t)buf[2], 0xAC) << "authoritative goes out in a response";

	struct packet_struct *back = parse(Bytes(buf, buf + 12 + 34 + 4 + 34 + 10 + 6));
	ASSERT_NE(back, nullptr);
	EXPECT_TRUE(nmb_name_equal(&back->packet.nmb.additional[0].rr_name, &add.rr_name));
	struct packet_struct *copy = copy_packet(back);
	ASSERT_NE(copy, nullptr);
	EXPECT_NE(copy->packet.nmb.additional, back->packet.nmb.additional);
	EXPECT_EQ(copy->packet.nmb.additional[0].ttl, 300000);
	EXPECT_EQ(copy->in_fd, -1);
	EXPECT_EQ(packet_trn_id(copy), 0x1234);
	back->locked = true;
	free_packet(back);
	EXPECT_EQ(back->packet.nmb.additional[0].ttl, 300000) << "a locked packet stays";
	back->locked = false;
	free_packet(back);
	free_packet(copy);

	struct nmb_name nn;
	make_nmb_name(&nn, "abcdefghijklmno", 0x20);
	EXPECT_STREQ(nn.name, "ABCDEFGHIJKLMNO");
	make_nmb_name(&nn, "abcdefghijklmnop", 0x20);
	EXPECT_STREQ(nn.name, "");
	make_nmb_name(&nn, "host", 0x1b);
	EXPECT_STREQ(nmb_namestr(&nn), "HOST<1b>");

	HPOOL_CTX *ctx = hpool_new(nullptr);
	char *m = name_mangle(ctx, "*", 0x20);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(std::string(m + 1, 32), "CK" + std::string(30, 'A'));
	EXPECT_EQ(name_len((const unsigned char *)m, 34), 34);
	char *fs = name_mangle(ctx, "fs", 0x20);
	EXPECT_EQ(std::string(fs + 1, 4), "EGFD");
	hpool_free(ctx);
	const unsigned char ptr[] = {0xC0};
	EXPECT_EQ(name_len(ptr, 1), -1);
	const unsigned char ptr2[] = {0xC0, 0x0C};
	EXPECT_EQ(name_len(ptr2, 2), 2);

	Bytes wire = header(1) + label_name("FRED", 0x1c) + Bytes{0};
	char text[256];
	EXPECT_EQ(name_extract(wire.data(), wire.size(), 12, text), 0x1c);
	EXPECT_STREQ(text, "FRED           ");
	EXPECT_EQ(name_extract(wire.data(), wire.size(), (unsigned)wire.size(), text), -1);
	EXPECT_EQ(name_extract(wire.data(), 20, 12, text), -1);
}

// A field of the caller's packet that its 16-bit (or 8-bit) place on the
// wire cannot carry fails the build, with nothing to send; cut, it would
// carry another id, type or count.
TEST(Nmblib, FieldsPastTheirWidthAreRefused)
{
	struct field {
		const char *what;
		void (*spoil)(struct packet_struct *);
	};
	static const field nmb_fields[] = {
	        {"name_trn_id", [](struct packet_struct *p) { p->packet.nmb.header.name_trn_id = 0x10000; }},
	        {"question_type", [](struct packet_struct *p) { p->packet.nmb.question.question_type = -1; }},
	        {"question_class", [](struct packet_struct *p) { p->packet.nmb.question.question_class = 0x10001; }},
	        {"rr_type", [](struct packet_struct *p) { p->packet.nmb.additional->rr_type = 0x10020; }},
	        {"rr_class", [](struct packet_struct *p) { p->packet.nmb.additional->rr_class = -2; }},
	};
	for (const field &f : nmb_fields) {
		SCOPED_TRACE(f.what);
		struct packet_struct p;
		memset(&p, 0, sizeof(p));
		p.kind = PACKET_KIND_NMB;
		struct nmb_packet *nmb = &p.packet.nmb;
		nmb->header.qdcount = 1;
		nmb->header.arcount = 1;
		make_nmb_name(&nmb->question.question_name, "fred", 0x20);
		nmb->question.question_type = 0x20;
		nmb->question.question_class = 1;
		struct nmb_res_rec add;
		memset(&add, 0, sizeof(add));
		add.rr_name = nmb->question.question_name;
		add.rr_type = 0x20;
		add.rr_class = 1;
		nmb->additional = &add;
		char buf[1024];
		ASSERT_GT(build_packet(buf, sizeof(buf), &p), 0);
		f.spoil(&p);
		EXPECT_EQ(build_packet(buf, sizeof(buf), &p), 0);
	}
	static const field dgram_fields[] = {
	        {"msg_type", [](struct packet_struct *p) { p->packet.dgram.header.msg_type = 0x111; }},
	        {"dgm_id", [](struct packet_struct *p) { p->packet.dgram.header.dgm_id = 0x10000; }},
	        {"source_port", [](struct packet_struct *p) { p->packet.dgram.header.source_port = 65536 + 138; }},
	        {"packet_offset", [](struct packet_struct *p) { p->packet.dgram.header.packet_offset = -1; }},
	};
	for (const field &f : dgram_fields) {
		SCOPED_TRACE(f.what);
		struct packet_struct p;
		memset(&p, 0, sizeof(p));
		p.kind = PACKET_KIND_DGRAM;
		p.packet.dgram.header.msg_type = 0x10;
		p.packet.dgram.header.source_port = 138;
		make_nmb_name(&p.packet.dgram.source_name, "src", 0);
		make_nmb_name(&p.packet.dgram.dest_name, "dst", 0x1c);
		p.packet.dgram.datasize = 4;
		char buf[1024];
		ASSERT_GT(build_packet(buf, sizeof(buf), &p), 0);
		f.spoil(&p);
		EXPECT_EQ(build_packet(buf, sizeof(buf), &p), 0);
	}
	// A port past 16 bits, cut, would send to the one below.
	int rx = socket(AF_INET, SOCK_DGRAM, 0);
	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_GE(rx, 0);
	ASSERT_GE(tx, 0);
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(rx, (struct sockaddr *)&sin, sizeof(sin)), 0);
	socklen_t slen = sizeof(sin);
	ASSERT_EQ(getsockname(rx, (struct sockaddr *)&sin, &slen), 0);
	struct packet_struct p;
	memset(&p, 0, sizeof(p));
	p.kind = PACKET_KIND_DGRAM;
	p.packet.dgram.header.msg_type = 0x10;
	p.packet.dgram.datasize = 4;
	p.ip = sin.sin_addr;
	p.out_fd = tx;
	p.port = ntohs(sin.sin_port);
	EXPECT_TRUE(send_packet(&p));
	char got[1024];
	EXPECT_GT(recv(rx, got, sizeof(got), 0), 0);
	p.port += 65536;
	EXPECT_FALSE(send_packet(&p));
	EXPECT_LT(recv(rx, got, sizeof(got), MSG_DONTWAIT), 0);
	close(rx);
	close(tx);
}

TEST(Nmblib, InspectionRoutines)
{
	const unsigned char a[] = {192, 168, 1, 1}, b[] = {192, 168, 1, 128};
	EXPECT_EQ(matching_len_bits(a, b, 4), 24);
	EXPECT_EQ(matching_len_bits(a, a, 4), 32);

	unsigned char entries[18] = {0, 0, 192, 168, 0, 1, 0, 0, 10, 1, 0, 1, 0, 0, 10, 0, 0, 7};
	struct in_addr ip;
	inet_pton(AF_INET, "10.0.0.5", &ip);
	sort_query_replies((char *)entries, 3, ip);
	EXPECT_EQ(entries[5], 7);
	EXPECT_EQ(entries[9], 1);
	EXPECT_EQ(entries[14], 192);

	struct packet_struct p;
	memset(&p, 0, sizeof(p));
	p.kind = PACKET_KIND_DGRAM;
	p.packet.dgram.data[32] = 17;
	strcpy(p.packet.dgram.data + 69, "\\MAILSLOT\\NET\\GETDC");
	p.packet.dgram.data[69 + 20] = 'x'; // after the zero: still a match
	EXPECT_TRUE(match_mailslot_name(&p, "\\MAILSLOT\\NET\\GETDC"));
	EXPECT_FALSE(match_mailslot_name(&p, "\\MAILSLOT\\NET\\NTLOGON"));
	p.packet.dgram.data[32] = (char)0xff;
	EXPECT_FALSE(match_mailslot_name(&p, "\\MAILSLOT\\NET\\GETDC"));

	// send and read back over loopback
	int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(rx, (struct sockaddr *)&sin, sizeof(sin)), 0);
	socklen_t sl = sizeof(sin);
	getsockname(rx, (struct sockaddr *)&sin, &sl);
	struct packet_struct q;
	memset(&q, 0, sizeof(q));
	q.kind = PACKET_KIND_NMB;
	q.packet.nmb.header.name_trn_id = 77;
	q.packet.nmb.header.qdcount = 1;
	make_nmb_name(&q.packet.nmb.question.question_name, "peer", 0x20);
	q.packet.nmb.question.question_type = 0x20;
	q.packet.nmb.question.question_class = 1;
	q.ip = sin.sin_addr;
	q.port = ntohs(sin.sin_port);
	q.out_fd = tx;
	ASSERT_TRUE(send_packet(&q));
	struct packet_struct *got = read_packet(rx, PACKET_KIND_NMB);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(got->in_fd, rx);
	EXPECT_EQ(got->out_fd, -1);
	EXPECT_EQ(got->packet.nmb.header.name_trn_id, 77);
	EXPECT_STREQ(got->packet.nmb.question.question_name.name, "PEER");

	// the log: two data rows for 20 bytes of rdata, nothing below level 4
	struct nmb_res_rec rr;
	memset(&rr, 0, sizeof(rr));
	rr.rdlength = 20;
	got->packet.nmb.answers = (struct nmb_res_rec *)malloc(sizeof(rr));
	*got->packet.nmb.answers = rr;
	got->packet.nmb.header.ancount = 1;
	{
		korvi::test::LogCapture log;
		debug_nmb_packet(got);
		EXPECT_NE(log.text.find("nmb packet from 127.0.0.1"), std::string::npos) << log.text;
		EXPECT_NE(log.text.find("    answers  10 char ....   hex 00000000\n"), std::string::npos) << log.text;
	}
	free_packet(got);
	close(rx);
	close(tx);
}

} // namespace
