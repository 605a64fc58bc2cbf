// The builders of queries, updates and their records.
#include <gtest/gtest.h>

#include <korvi/dns_client.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "dns_msg/dns_fixtures.h"
#include "common/alloc_fail.h"
#include "common/hex.h"

namespace {

using korvi::dns::test::ipv4;
using korvi::dns::test::pool;
using korvi::dns::test::v4;

using korvi::test::hex;

// The IPv6 counterpart of v4 from the fixtures. The storage is zeroed first, so the port and scope
// id are 0 and two calls with the same text give the same bytes.
struct sockaddr_storage v6(const char *text)
{
	struct sockaddr_storage ss = {};
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
	sin6->sin6_family = AF_INET6;
	inet_pton(AF_INET6, text, &sin6->sin6_addr);
	return ss;
}

// Puts a record on one line as name, type, class, TTL and data in hex, the numbers in decimal, so
// that one comparison checks all five fields. A record without data keeps the trailing space, as
// in "h1 255 1 0 ".
std::string rr_text(const struct dns_rrec *r)
{
	return korvi::dns::test::name_text(r->name) + " " + std::to_string(r->type) + " " + std::to_string(r->r_class) +
	       " " + std::to_string(r->ttl) + " " + hex(r->data, r->data_length);
}

TEST(DnsBuilders, HostRegistrationAndProbe)
{
	pool p;
	// The IPv6 address sits between two IPv4 ones. The update below is given a count of 2 and sees
	// the first pair; the refused probe further down is given all three.
	struct sockaddr_storage addrs[3] = {v4("10.0.0.5"), v6("fe80::1"), v4("10.0.0.6")};
	struct dns_update_request *up = nullptr;
	ASSERT_EQ(dns_create_update_request(p, "korvi.test", "h1.korvi.test", addrs, 2, &up), ERROR_DNS_SUCCESS);
	// The opcode lies in bits 11 to 14 of the flags, and UPDATE is opcode 5: 5 << 11 is 0x2800.
	EXPECT_EQ(up->flags, 0x2800);
	ASSERT_EQ(up->num_zones, 1);
	EXPECT_EQ(up->zones[0]->z_type, QTYPE_SOA);
	EXPECT_EQ(up->zones[0]->z_class, DNS_CLASS_IN);
	ASSERT_EQ(up->num_preqs, 1);
	// Type 5 is CNAME and class 254 is NONE: the update may go ahead only if the name has no
	// CNAME.
	EXPECT_EQ(rr_text(up->preqs[0]), "h1.korvi.test 5 254 0 ");
	ASSERT_EQ(up->num_updates, 2) << "the IPv6 address is skipped";
	EXPECT_EQ(rr_text(up->updates[0]), "h1.korvi.test 1 255 0 ");
	EXPECT_EQ(rr_text(up->updates[1]), "h1.korvi.test 1 1 3600 0a000005");
	EXPECT_EQ(up->num_additionals, 0);

	struct sockaddr_storage two[2] = {v4("10.0.0.5"), v4("10.0.0.6")};
	// The count comes before the addresses here, the reverse of dns_create_update_request. A probe
	// changes nothing: it carries the CNAME prerequisite and one "this A record exists"
	// prerequisite per address, so two addresses make three, and preqs[2] holds the second
	// address.
	ASSERT_EQ(dns_create_probe(p, "korvi.test", "h1.korvi.test", 2, two, &up), ERROR_DNS_SUCCESS);
	ASSERT_EQ(up->num_preqs, 3);
	EXPECT_EQ(up->num_updates, 0);
	EXPECT_EQ(rr_text(up->preqs[0]), "h1.korvi.test 5 254 0 ");
	EXPECT_EQ(rr_text(up->preqs[2]), "h1.korvi.test 1 1 0 0a000006");

	// The count is taken after the successful builds, whose requests still live in the pool, so
	// the later comparison shows just what the two failing calls leave behind.
	size_t before = hpool_total_blocks(p.ctx);
	// The same IPv6 address that the update builder skips makes the probe builder fail.
	EXPECT_EQ(dns_create_probe(p, "korvi.test", "h1.korvi.test", 3, addrs, &up), ERROR_DNS_INVALID_PARAMETER);
	EXPECT_EQ(dns_create_update_request(p, "korvi.test", "h_1", addrs, 1, &up), ERROR_DNS_INVALID_NAME);
	EXPECT_EQ(hpool_total_blocks(p.ctx), before) << "a failed builder leaves nothing";
}

TEST(DnsBuilders, Records)
{
	pool p;
	struct dns_rrec *rec = nullptr;
	struct sockaddr_storage a6 = v6("::1");
	EXPECT_EQ(dns_create_a_record(p, "h1", 60, &a6, &rec), ERROR_DNS_INVALID_PARAMETER);
	struct sockaddr_storage a4 = v4("192.0.2.1");
	EXPECT_EQ(dns_create_aaaa_record(p, "h1", 60, &a4, &rec), ERROR_DNS_INVALID_PARAMETER);
	// Without an address the record asks for any type at the name (255, class IN). With an IPv4
	// address it names that exact A record, and with an IPv6 one it is refused.
	ASSERT_EQ(dns_create_name_in_use_record(p, "h1", nullptr, &rec), ERROR_DNS_SUCCESS);
	EXPECT_EQ(rr_text(rec), "h1 255 1 0 ");
	ASSERT_EQ(dns_create_name_in_use_record(p, "h1", &a4, &rec), ERROR_DNS_SUCCESS);
	EXPECT_EQ(rr_text(rec), "h1 1 1 0 c0000201");
	EXPECT_EQ(dns_create_name_in_use_record(p, "h1", &a6, &rec), ERROR_DNS_INVALID_PARAMETER);
	ASSERT_EQ(dns_create_name_not_in_use_record(p, "h1", QTYPE_A, &rec), ERROR_DNS_SUCCESS);
	EXPECT_EQ(rr_text(rec), "h1 1 254 0 ");
	ASSERT_EQ(dns_create_delete_record(p, "h1", QTYPE_ANY, DNS_CLASS_ANY, &rec), ERROR_DNS_SUCCESS);
	EXPECT_EQ(rr_text(rec), "h1 255 255 0 ");

	// The expected data reads in order: the algorithm name as labels with its closing zero,
	// inception 10 (0000000a), expiration 20 (00000014), mode 3, error 0, key size 3, the key
	// 070809 and a zero size for the other data.
	const uint8_t key[3] = {7, 8, 9};
	ASSERT_EQ(dns_create_tkey_record(p, "k1", "gss.microsoft.com", 10, 20, 3, 0, 3, key, &rec), ERROR_DNS_SUCCESS);
	EXPECT_EQ(rr_text(rec), "k1 249 255 0 03677373096d6963726f736f667403636f6d00"
	                        "0000000a0000001400030000000307080900"
	                        "00");
	EXPECT_EQ(dns_create_tkey_record(p, "k_1", "gss.microsoft.com", 10, 20, 3, 0, 3, key, &rec),
	          ERROR_DNS_INVALID_NAME);

	// the appended record moves under the array
	uint16_t n = 0;
	// A null list with a count of 0 is a valid start: the first add creates the array.
	struct dns_rrec **list = nullptr;
	ASSERT_EQ(dns_add_rrec(p, rec, &n, &list), ERROR_DNS_SUCCESS);
	EXPECT_EQ(n, 1);
	EXPECT_EQ(list[0], rec);
	EXPECT_EQ(hpool_parent(rec), list);
	// The count is 16 bits wide, so one more record would wrap it to 0. The add is refused before
	// that can happen.
	n = UINT16_MAX;
	EXPECT_EQ(dns_add_rrec(p, rec, &n, &list), ERROR_DNS_INVALID_PARAMETER);
}

TEST(DnsBuilders, IdsAndKeyNames)
{
	pool p;
	std::set<uint16_t> ids;
	// Queries and updates put their ids into one set, 32 draws in all. Random 16-bit values may
	// repeat, so the bound below tolerates up to seven duplicates, while a constant id would leave
	// a set of one.
	for (int i = 0; i < 16; i++) {
		struct dns_request *q = nullptr;
		ASSERT_EQ(dns_create_query(p, "korvi.test", QTYPE_A, DNS_CLASS_IN, &q), ERROR_DNS_SUCCESS);
		EXPECT_EQ(q->flags, 0);
		ids.insert(q->id);
		struct dns_update_request *u = nullptr;
		ASSERT_EQ(dns_create_update(p, "korvi.test", &u), ERROR_DNS_SUCCESS);
		ids.insert(u->id);
	}
	EXPECT_GT(ids.size(), 24u) << "ids are random, not a sequence or one value";
	char *k1 = dns_generate_keyname(p);
	char *k2 = dns_generate_keyname(p);
	ASSERT_TRUE(k1 != nullptr && k2 != nullptr);
	// 36 characters is the length of a UUID in text form. The name must also pass the host-name
	// rules, which the conversion at the end checks.
	EXPECT_EQ(strlen(k1), 36u);
	EXPECT_STRNE(k1, k2);
	struct dns_domain_name *name = nullptr;
	EXPECT_EQ(dns_domain_name_from_string(p, k1, &name), ERROR_DNS_SUCCESS) << k1;
}

// The offset is the caller's to set: past the end, an append zero-fills
// the gap, a take fails and dns_send refuses the buffer, none of them
// reading or writing outside it.
TEST(DnsBuilders, OffsetPastTheEnd)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct dns_buffer *buf = dns_create_buffer(mem);
	ASSERT_NE(buf, nullptr);
	dns_marshall_uint16(buf, 0x1234);
	ASSERT_TRUE(ERROR_DNS_IS_OK(buf->error));
	// With a size of 2, for example, the offset becomes 12, the gap is bytes 2 to 11, abcd lands
	// at 12 and 13, and the offset ends at 14. The size is saved first because the append grows
	// the buffer.
	const uint32_t size = buf->size;
	buf->offset = size + 10;
	dns_marshall_uint16(buf, 0xABCD);
	ASSERT_TRUE(ERROR_DNS_IS_OK(buf->error));
	ASSERT_EQ(buf->offset, size + 12);
	EXPECT_EQ(korvi::test::hex(buf->data, 2), "1234");
	for (uint32_t i = 2; i < size + 10; i++)
		EXPECT_EQ(buf->data[i], 0) << i;
	EXPECT_EQ(korvi::test::hex(buf->data + size + 10, 2), "abcd");

	// taking from past the end
	struct dns_buffer *in = dns_create_buffer(mem);
	ASSERT_NE(in, nullptr);
	dns_marshall_uint32(in, 0);
	in->offset = in->size + 1;
	uint16_t v = 7;
	dns_unmarshall_uint16(in, &v);
	EXPECT_FALSE(ERROR_DNS_IS_OK(in->error));
	EXPECT_EQ(v, 7);
	// Errors stick to a buffer, so the old one is cleared. Otherwise the request parser could fail
	// on that alone, without looking at the offset.
	in->error = ERROR_DNS_SUCCESS;
	struct dns_request *req = nullptr;
	EXPECT_FALSE(ERROR_DNS_IS_OK(dns_unmarshall_request(mem, in, &req)));

	// sending more than the buffer holds
	int sv[2];
	// A connected pair gives dns_send a working socket, so the refusal below can be put down to
	// the buffer and not to a bad descriptor.
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	struct dns_connection conn = {};
	conn.type = DNS_TCP;
	conn.socket = sv[0];
	buf->offset = buf->size + 4096;
	EXPECT_EQ(dns_send(&conn, buf), ERROR_DNS_INVALID_PARAMETER);
	close(sv[0]);
	close(sv[1]);
	hpool_free(mem);
}

TEST(DnsBuilders, AllocationFailures)
{
	struct sockaddr_storage addrs[2] = {v4("10.0.0.5"), v4("10.0.0.6")};
	// Turns a builder's status into the callback's answer: true once it succeeds, false when it
	// ran out of memory. Any other error fails the test, since a failed allocation must not be
	// reported as, say, a bad name.
	auto expect_no_memory = [](DNS_ERROR err) {
		if (err == ERROR_DNS_SUCCESS) {
			return true;
		}
		EXPECT_EQ(err, ERROR_DNS_NO_MEMORY);
		return false;
	};
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct dns_update_request *up = nullptr;
		return expect_no_memory(dns_create_update_request(ctx, "korvi.test", "h1.korvi.test", addrs, 2, &up));
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct dns_update_request *up = nullptr;
		return expect_no_memory(dns_create_probe(ctx, "korvi.test", "h1.korvi.test", 2, addrs, &up));
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct dns_rrec *rec = nullptr;
		const uint8_t mac[16] = {};
		return expect_no_memory(
		        dns_create_tsig_record(ctx, "k1.korvi.test", "gss.microsoft.com", 5, 300, 16, mac, 9, 0, &rec));
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct dns_request *q = nullptr;
		return expect_no_memory(dns_create_query(ctx, "k1.korvi.test", QTYPE_TKEY, DNS_CLASS_IN, &q));
	});
}

} // namespace

// A caller's request whose records lack what their fields promise is
// refused with a status: a section's count without its array, an absent
// record or name, a record's data length without its data, a label list
// that loops.
TEST(DnsBuilders, RequestsMissingWhatTheirFieldsSayAreRefused)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	// Each row damages a request that has just been marshalled successfully, so the expected error
	// can come from that one change alone. The lambdas capture nothing, which lets them convert to
	// plain function pointers.
	struct {
		const char *what;
		void (*spoil)(HPOOL_CTX *, struct dns_request *);
		DNS_ERROR want;
	} rows[] = {
	        {"answers counted, no array", [](HPOOL_CTX *, struct dns_request *r) { r->num_answers = 2; },
	         ERROR_DNS_INVALID_PARAMETER},
	        {"a question's array without its entry",
	         [](HPOOL_CTX *, struct dns_request *r) { r->questions[0] = nullptr; }, ERROR_DNS_INVALID_PARAMETER},
	        {"a question without a name", [](HPOOL_CTX *, struct dns_request *r) { r->questions[0]->name = nullptr; },
	         ERROR_DNS_INVALID_NAME},
	        {"a label's length without its text",
	         [](HPOOL_CTX *, struct dns_request *r) { r->questions[0]->name->labels->label = nullptr; },
	         ERROR_DNS_INVALID_PARAMETER},
	        {"labels in a loop",
	         [](HPOOL_CTX *, struct dns_request *r) {
		         struct dns_domain_label *l = r->questions[0]->name->labels;
		         // The list now never reaches a null next pointer, so a writer that walked it to
		         // its end would not return.
		         l->next = l;
	         },
	         ERROR_DNS_INVALID_PARAMETER},
	        {"a record's data length without its data",
	         [](HPOOL_CTX *m, struct dns_request *r) {
		         // The zeroed record has a null data pointer, so a data_length of 16 promises
		         // bytes that are not there. It borrows the question's name, to keep a missing
		         // name from being the cause of the refusal.
		         auto *rec = hpool_zero(m, struct dns_rrec);
		         ASSERT_NE(rec, nullptr);
		         rec->name = r->questions[0]->name;
		         rec->data_length = 16;
		         ASSERT_EQ(dns_add_rrec(r, rec, &r->num_additionals, &r->additionals), ERROR_DNS_SUCCESS);
	         },
	         ERROR_DNS_INVALID_PARAMETER},
	};
	for (const auto &c : rows) {
		SCOPED_TRACE(c.what);
		struct dns_request *req = nullptr;
		ASSERT_EQ(dns_create_query(mem, "host.example.com", QTYPE_A, DNS_CLASS_IN, &req), ERROR_DNS_SUCCESS);
		struct dns_buffer *buf = nullptr;
		ASSERT_EQ(dns_marshall_request(mem, req, &buf), ERROR_DNS_SUCCESS);
		c.spoil(mem, req);
		// Cleared because it still points at the good message. The null check after the call then
		// shows that a failure hands nothing back.
		buf = nullptr;
		EXPECT_EQ(dns_marshall_request(mem, req, &buf), c.want);
		EXPECT_EQ(buf, nullptr);
	}

	// an add to a section counted without its array gives it its first record
	struct dns_request *req = nullptr;
	ASSERT_EQ(dns_create_query(mem, "host.example.com", QTYPE_A, DNS_CLASS_IN, &req), ERROR_DNS_SUCCESS);
	// The array is still null, so the 9 counts nothing. The add starts afresh and leaves 1, not
	// 10, and the request can be marshalled again.
	req->num_auths = 9;
	auto *rec = hpool_zero(mem, struct dns_rrec);
	ASSERT_NE(rec, nullptr);
	rec->name = req->questions[0]->name;
	ASSERT_EQ(dns_add_rrec(req, rec, &req->num_auths, &req->auths), ERROR_DNS_SUCCESS);
	EXPECT_EQ(req->num_auths, 1);
	struct dns_buffer *buf = nullptr;
	EXPECT_EQ(dns_marshall_request(mem, req, &buf), ERROR_DNS_SUCCESS);
	hpool_free(mem);
}
