// The DNS client's codec: names from text and from the wire, the buffer,
// whole messages, and dnspython reading what we write and the reverse.
#include <gtest/gtest.h>

#include <korvi/dns_client.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns_msg/dns_fixtures.h"
#include "common/alloc_fail.h"
#include "common/command.h"
#include "common/hex.h"

namespace {

using korvi::dns::test::ipv4;
using korvi::dns::test::pool;
using korvi::dns::test::v4;

using korvi::test::hex;
using korvi::test::unhex;

// Takes the bytes up to offset, not size: size is the room allocated and may be larger than what
// was written.
std::string wire(const struct dns_buffer *buf)
{
	return hex(buf->data, buf->offset);
}

// A name's wire form, or the error text.
std::string name_wire(const char *text)
{
	// The pool goes when the function returns, so the result is a string of its own. Errors from
	// parsing the text and from writing the name come back the same way, which lets a table hold
	// either hex or an error name as the wanted value.
	pool p;
	struct dns_domain_name *name = nullptr;
	DNS_ERROR err = dns_domain_name_from_string(p, text, &name);
	if (!ERROR_DNS_IS_OK(err)) {
		return dns_errstr(err);
	}
	struct dns_buffer *buf = dns_create_buffer(p);
	dns_marshall_domain_name(buf, name);
	return ERROR_DNS_IS_OK(buf->error) ? wire(buf) : dns_errstr(buf->error);
}

// Reads a name from the bytes at offset; its labels joined by dots, or the
// error, and the read position after it.
std::string read_name(const std::vector<uint8_t> &bytes, uint32_t offset, uint32_t *end = nullptr)
{
	pool p;
	// The buffer borrows the vector's bytes instead of copying them. The cast is there because the
	// data field is not const; the vector must outlive the read.
	struct dns_buffer buf = {const_cast<uint8_t *>(bytes.data()), (uint32_t)bytes.size(), offset,
	                         ERROR_DNS_SUCCESS};
	struct dns_domain_name *name = nullptr;
	dns_unmarshall_domain_name(p, &buf, &name);
	if (!ERROR_DNS_IS_OK(buf.error)) {
		// The one block left is the pool's own context.
		EXPECT_EQ(hpool_total_blocks(p.ctx), 1u) << "a failed read leaves nothing";
		return dns_errstr(buf.error);
	}
	if (end != nullptr) {
		*end = buf.offset;
	}
	return korvi::dns::test::name_text(name);
}

// A name of count labels "a" and its terminator, 2 * count + 1 bytes long: three labels give 01 61
// 01 61 01 61 00.
std::vector<uint8_t> labels(int count)
{
	std::vector<uint8_t> b;
	for (int i = 0; i < count; i++) {
		b.insert(b.end(), {1, 'a'});
	}
	b.push_back(0);
	return b;
}

// count labels "a", then a pointer to a terminating zero byte after it.
std::vector<uint8_t> labels_then_pointer(int count)
{
	std::vector<uint8_t> b = labels(count);
	b.pop_back();
	// The target is the byte just after the two pointer bytes. For 127 labels there are 254 bytes
	// before the pointer, so the target is 256 and the pointer is c1 00: the top two bits mark it,
	// the other 14 hold the offset.
	size_t target = b.size() + 2;
	b.insert(b.end(), {(uint8_t)(0xc0 | (target >> 8)), (uint8_t)target, 0});
	return b;
}

// A trailing dot changes nothing on the wire, and letter case is kept. 63 is the longest label
// because the top two bits of the length byte are taken by the label form: 63 is 3f, while 64
// would be 40 and no longer read as a plain length.
TEST(DnsNames, FromText)
{
	std::string l63(63, 'x'), l64(64, 'x');
	struct {
		std::string text, want;
	} cases[] = {
	        {"korvi.test", "056b6f727669047465737400"},
	        {"korvi.test.", "056b6f727669047465737400"},
	        {"Dc-1.Korvi", "0444632d31054b6f72766900"},
	        {"a..b", "ERROR_DNS_INVALID_NAME"},
	        {"a_b.test", "ERROR_DNS_INVALID_NAME"},
	        {"a b", "ERROR_DNS_INVALID_NAME"},
	        {l63 + ".t", "3f" + hex((const uint8_t *)l63.data(), 63) + "017400"},
	        {l64 + ".t", "ERROR_DNS_INVALID_NAME"},
	        // an empty label would end the name early on the wire
	        {"", "ERROR_DNS_INVALID_NAME"},
	        {".a", "ERROR_DNS_INVALID_NAME"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(name_wire(c.text.c_str()), c.want) << c.text;
	}
}

TEST(DnsNames, FromWire)
{
	// A pointer to itself: following it never reaches a terminator, so the reader has to bound its
	// steps.
	std::vector<uint8_t> self = {0xc0, 0x00};
	EXPECT_EQ(read_name(self, 0), "ERROR_DNS_INVALID_MESSAGE");
	std::string a128;
	for (int i = 0; i < 128; i++) {
		a128 += i == 0 ? "a" : ".a";
	}
	// 128 labels and their terminator are the most that is read, 129 steps in all; one more label
	// fails. The joined text has no trailing dot.
	EXPECT_EQ(read_name(labels(128), 0), a128);
	EXPECT_EQ(read_name(labels(129), 0), "ERROR_DNS_INVALID_MESSAGE");
	// Top bits 01 and 10 are neither a label (00) nor a pointer (11), so the name itself is
	// invalid. The three reads after these two fail as a bad message instead: a label shorter than
	// its length, a pointer missing its second byte, and a target of 16 in a message of two bytes.
	EXPECT_EQ(read_name({0x40, 'a', 0}, 0), "ERROR_DNS_INVALID_NAME");
	EXPECT_EQ(read_name({0x80, 'a', 0}, 0), "ERROR_DNS_INVALID_NAME");
	EXPECT_EQ(read_name({3, 'a', 'b'}, 0), "ERROR_DNS_INVALID_MESSAGE");
	EXPECT_EQ(read_name({0xc0}, 0), "ERROR_DNS_INVALID_MESSAGE");
	EXPECT_EQ(read_name({0xc0, 0x10}, 0), "ERROR_DNS_INVALID_MESSAGE");

	// a pointer continues at its target; reading goes on after the pointer
	std::vector<uint8_t> two = {4, 't', 'e', 's', 't', 0, 2, 'd', 'c', 0xc0, 0x00, 0xff};
	uint32_t end = 0;
	// Reading starts at byte 6, takes "dc", and the pointer at bytes 9 and 10 leads back to "test"
	// at 0. The position afterwards is 11, the byte behind the pointer, and not the end of the
	// target.
	EXPECT_EQ(read_name(two, 6, &end), "dc.test");
	EXPECT_EQ(end, 11u);
	// the pointer is a step too: 127 labels, a pointer and the terminator
	// fit, 128 labels and a pointer do not
	EXPECT_EQ(read_name(labels_then_pointer(127), 0).size(), 127u * 2 - 1);
	EXPECT_EQ(read_name(labels_then_pointer(128), 0), "ERROR_DNS_INVALID_MESSAGE");
}

TEST(DnsBuffer, GrowsAndLimits)
{
	pool p;
	struct dns_buffer *buf = dns_create_buffer(p);
	ASSERT_NE(buf, nullptr);
	EXPECT_EQ(buf->size, 2u);
	uint8_t bytes[65] = {};
	dns_marshall_buffer(buf, bytes, 65);
	// The size doubles from 2 until the data fits: 64 is too small for 65 bytes, so it stops at
	// 128. The next 63 bytes then fill it exactly.
	EXPECT_EQ(buf->size, 128u);
	EXPECT_EQ(buf->offset, 65u);
	dns_marshall_buffer(buf, bytes, 63);
	EXPECT_EQ(buf->size, 128u) << "a buffer that fits is not grown";

	// Brings the offset to exactly 65535, the largest message length that the two-byte prefix of
	// DNS over TCP can state. The next single byte is refused and the offset stays put.
	std::vector<uint8_t> big(65535 - 128);
	dns_marshall_buffer(buf, big.data(), big.size());
	EXPECT_EQ(buf->offset, 65535u);
	dns_marshall_buffer(buf, bytes, 1);
	EXPECT_EQ(buf->error, ERROR_DNS_INVALID_PARAMETER);
	EXPECT_EQ(buf->offset, 65535u);
	// the first error stays: later calls do nothing
	dns_marshall_uint16(buf, 1);
	// The 7 is a marker: a take from a buffer already in error must leave the caller's variable
	// alone.
	uint16_t v = 7;
	dns_unmarshall_uint16(buf, &v);
	EXPECT_EQ(buf->error, ERROR_DNS_INVALID_PARAMETER);
	EXPECT_EQ(v, 7);

	struct dns_buffer *huge = dns_create_buffer(p);
	// The source is 65 bytes long, so the length has to be refused before anything is copied or
	// any size computed from it wraps round.
	dns_marshall_buffer(huge, bytes, SIZE_MAX);
	EXPECT_EQ(huge->error, ERROR_DNS_INVALID_PARAMETER);

	uint8_t in[6] = {0x12, 0x34, 0xde, 0xad, 0xbe, 0xef};
	struct dns_buffer rd = {in, sizeof(in), 0, ERROR_DNS_SUCCESS};
	uint32_t w = 0;
	dns_unmarshall_uint16(&rd, &v);
	dns_unmarshall_uint32(&rd, &w);
	EXPECT_EQ(v, 0x1234);
	EXPECT_EQ(w, 0xdeadbeefu);
	// All six bytes are used up by now. Reading past the end is reported as a bad message, whereas
	// writing past the limit above was a bad parameter.
	dns_unmarshall_uint16(&rd, &v);
	EXPECT_EQ(rd.error, ERROR_DNS_INVALID_MESSAGE);
}

TEST(DnsErrors, Names)
{
	EXPECT_STREQ(dns_errstr(ERROR_DNS_SUCCESS), "ERROR_DNS_SUCCESS");
	EXPECT_STREQ(dns_errstr(ERROR_DNS_INVALID_MESSAGE), "ERROR_DNS_INVALID_MESSAGE");
	EXPECT_STREQ(dns_errstr(ERROR_DNS_UPDATE_FAILED), "ERROR_DNS_UPDATE_FAILED");
	// A code without a name gives null, not a placeholder text.
	EXPECT_EQ(dns_errstr(12), nullptr);
	// The response code is the low four bits of the flags: 0x8185 & 0xf is 5.
	EXPECT_EQ(dns_response_code(0x8185), 5);
}

// The buffer lives on the stack and borrows the bytes. Callers below pass a temporary vector and
// use the request afterwards, so they depend on the parsed request holding copies and not pointers
// into the message.
DNS_ERROR parse(HPOOL_CTX *ctx, const std::vector<uint8_t> &bytes, struct dns_request **req)
{
	struct dns_buffer buf = {const_cast<uint8_t *>(bytes.data()), (uint32_t)bytes.size(), 0, ERROR_DNS_SUCCESS};
	return dns_unmarshall_request(ctx, &buf, req);
}

TEST(DnsMessage, HostileHeaders)
{
	pool p;
	struct dns_request *req = nullptr;
	// The first 12 bytes are the header: id, flags, then the question, answer, authority and
	// additional counts. In the data length row one answer follows with a root name, type 1, class
	// 1 and TTL 0; its length says 00ff, or 255 bytes, and a single byte is there.
	struct {
		const char *what, *hex;
		DNS_ERROR want;
	} cases[] = {
	        {"short header", "1234000000", ERROR_DNS_INVALID_MESSAGE},
	        {"one answer promised, none there", "123481800000000100000000", ERROR_DNS_INVALID_MESSAGE},
	        {"65535 of each promised", "12348180ffffffffffffffff", ERROR_DNS_INVALID_MESSAGE},
	        {"data length past the end", "12348180000000010000000000000100010000000000ff01",
	         ERROR_DNS_INVALID_MESSAGE},
	        {"question cut in its class", "1234818000010000000000000000010", ERROR_DNS_INVALID_MESSAGE},
	        {"reserved label form", "12348180000100000000000040000100010", ERROR_DNS_INVALID_NAME},
	        {"empty message", "", ERROR_DNS_INVALID_MESSAGE},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(parse(p, unhex(c.hex), &req), c.want) << c.what;
		// The rows share one pool, so whatever a failed parse left behind would show here as more
		// than the context's own block.
		EXPECT_EQ(hpool_total_blocks(p.ctx), 1u) << c.what;
	}
	// A bare header with four zero counts is a complete message, and a section with no entries has
	// a null array.
	EXPECT_EQ(parse(p, unhex("123481800000000000000000"), &req), ERROR_DNS_SUCCESS);
	EXPECT_EQ(req->id, 0x1234);
	EXPECT_EQ(req->flags, 0x8180);
	EXPECT_EQ(req->questions, nullptr);
}

// Builds a query for name with one answer record of 4 data bytes.
struct dns_request *query_with_answer(HPOOL_CTX *ctx, const char *name)
{
	struct dns_request *req = nullptr;
	if (!ERROR_DNS_IS_OK(dns_create_query(ctx, name, QTYPE_A, DNS_CLASS_IN, &req))) {
		return nullptr;
	}
	// The data and the record are allocated under the request, so freeing the request on failure
	// releases whatever was made up to then. The null check comes first in the condition below,
	// before the data is used.
	uint8_t *data = (uint8_t *)hpool_memdup(req, "\x0a\x00\x00\x01", 4);
	struct dns_rrec *rec = nullptr;
	if (data == nullptr || !ERROR_DNS_IS_OK(dns_create_rrec(req, name, QTYPE_A, DNS_CLASS_IN, 300, 4, data, &rec)) ||
	    !ERROR_DNS_IS_OK(dns_add_rrec(req, rec, &req->num_answers, &req->answers))) {
		hpool_free(req);
		return nullptr;
	}
	return req;
}

TEST(DnsMessage, RoundTrip)
{
	pool p;
	struct dns_request *req = query_with_answer(p, "www.korvi.test");
	ASSERT_NE(req, nullptr);
	struct dns_buffer *buf = nullptr;
	ASSERT_EQ(dns_marshall_request(p, req, &buf), ERROR_DNS_SUCCESS);
	char id[5];
	// The id is random for each query, so it is put into the expected bytes at run time. The rest
	// is fixed, and shows that the name is written out in full both times: the writer does not
	// compress. The TTL of 300 is 0000012c.
	snprintf(id, sizeof(id), "%04x", req->id);
	EXPECT_EQ(wire(buf), std::string(id) +
	                             "0000000100010000000003777777056b6f7276690474657374000001000103777777056b6f727669"
	                             "0474657374000001000100"
	                             "00012c00040a000001");
	std::vector<uint8_t> bytes(buf->data, buf->data + buf->offset);
	struct dns_request *back = nullptr;
	ASSERT_EQ(parse(p, bytes, &back), ERROR_DNS_SUCCESS);
	EXPECT_EQ(back->id, req->id);
	ASSERT_EQ(back->num_answers, 1);
	EXPECT_EQ(back->answers[0]->ttl, 300u);
	EXPECT_EQ(hex(back->answers[0]->data, back->answers[0]->data_length), "0a000001");
	EXPECT_STREQ(back->questions[0]->name->labels->next->label, "korvi");
	// a message over 65535 bytes cannot be written
	std::vector<uint8_t> big(65000);
	struct dns_rrec *rec = nullptr;
	// One record of 65000 bytes fits both its 16-bit length field and a message. Two make 130000
	// bytes, so the limit is met while writing, and the partly filled buffer must be released.
	for (int i = 0; i < 2; i++) {
		uint8_t *data = (uint8_t *)hpool_memdup(req, big.data(), big.size());
		ASSERT_EQ(dns_create_rrec(req, "big", 16, DNS_CLASS_IN, 0, (uint16_t)big.size(), data, &rec),
		          ERROR_DNS_SUCCESS);
		ASSERT_EQ(dns_add_rrec(req, rec, &req->num_additionals, &req->additionals), ERROR_DNS_SUCCESS);
	}
	size_t before = hpool_total_blocks(p.ctx);
	EXPECT_EQ(dns_marshall_request(p, req, &buf), ERROR_DNS_INVALID_PARAMETER);
	EXPECT_EQ(hpool_total_blocks(p.ctx), before);
}

TEST(DnsMessage, AllocationFailures)
{
	// The source message has a pool of its own, apart from the contexts in which allocations are
	// made to fail.
	pool src;
	struct dns_request *req = query_with_answer(src, "dc1.korvi.test");
	ASSERT_NE(req, nullptr);
	struct dns_buffer *buf = nullptr;
	ASSERT_EQ(dns_marshall_request(src, req, &buf), ERROR_DNS_SUCCESS);
	// the answer name points back into the question
	std::vector<uint8_t> bytes(buf->data, buf->data + buf->offset);
	// 12 bytes of header, 16 for dc1.korvi.test on the wire (4 + 6 + 5 + 1) and 4 for the
	// question's type and class put the answer's name at offset 32. Its 16 bytes give way to the
	// pointer c0 0c, which is offset 12, the question's name. Our own writer does not produce
	// pointers, hence the edit by hand.
	size_t answer_name = 12 + 16 + 4;
	bytes.erase(bytes.begin() + (long)answer_name, bytes.begin() + (long)answer_name + 16);
	bytes.insert(bytes.begin() + (long)answer_name, {0xc0, 0x0c});

	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct dns_request *out = nullptr;
		DNS_ERROR err = parse(ctx, bytes, &out);
		if (err == ERROR_DNS_SUCCESS) {
			return true;
		}
		EXPECT_EQ(err, ERROR_DNS_NO_MEMORY);
		return false;
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct dns_buffer *out = nullptr;
		DNS_ERROR err = dns_marshall_request(ctx, req, &out);
		if (err == ERROR_DNS_SUCCESS) {
			return true;
		}
		EXPECT_EQ(err, ERROR_DNS_NO_MEMORY);
		return false;
	});
	// Five labels, so that an allocation can also fail with part of the list already built.
	korvi::test::run_alloc_failures([](HPOOL_CTX *ctx) {
		struct dns_domain_name *name = nullptr;
		DNS_ERROR err = dns_domain_name_from_string(ctx, "a.b.c.korvi.test", &name);
		if (err == ERROR_DNS_SUCCESS) {
			return true;
		}
		EXPECT_EQ(err, ERROR_DNS_NO_MEMORY);
		return false;
	});
}

// Runs the Python script and returns what it prints. The first word of args picks the job: "parse"
// for a message in hex, "rdata" with a type for one record's data, "build" for a message that
// dnspython writes.
std::string reader(const std::string &args)
{
	return korvi::test::python_output("tests/dns_msg/dns_reader.py", args);
}

TEST(DnsMessage, DnspythonReadsOurs)
{
	pool p;
	struct sockaddr_storage addrs[2] = {};
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&addrs[0]);
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, "10.1.1.2", &sin->sin_addr);
	// The family is enough here: the builder skips IPv6 entries, so the address can stay zero.
	addrs[1].ss_family = AF_INET6;
	struct dns_update_request *up = nullptr;
	ASSERT_EQ(dns_create_update_request(p, "korvi.test", "h1.korvi.test", addrs, 2, &up), ERROR_DNS_SUCCESS);
	struct dns_buffer *buf = nullptr;
	ASSERT_EQ(dns_marshall_update_request(p, up, &buf), ERROR_DNS_SUCCESS);
	// The leading digit is the section: 0 zone or question, 1 prerequisite, 2 update, 3
	// additional. A lone dash stands for a record without data.
	EXPECT_EQ(reader("parse " + wire(buf)), "id " + std::to_string(up->id) +
	                                                " flags 2800 opcode UPDATE\n"
	                                                "0 korvi.test. IN SOA\n"
	                                                "1 h1.korvi.test. NONE CNAME 0 -\n"
	                                                "2 h1.korvi.test. ANY A 0 -\n"
	                                                "2 h1.korvi.test. IN A 3600 10.1.1.2\n");

	struct dns_request *q = nullptr;
	ASSERT_EQ(dns_create_query(p, "_ldap._tcp.dc._msdcs.korvi.test", QTYPE_SRV, DNS_CLASS_IN, &q),
	          ERROR_DNS_INVALID_NAME)
	        << "underscores are not host-name letters";
	ASSERT_EQ(dns_create_query(p, "key1.korvi.test", QTYPE_TKEY, DNS_CLASS_IN, &q), ERROR_DNS_SUCCESS);
	struct dns_rrec *rec = nullptr;
	const uint8_t key[4] = {1, 2, 3, 4};
	ASSERT_EQ(dns_create_tkey_record(q, "key1.korvi.test", DNS_TKEY_ALGORITHM_GSS, 1000, 87400, 3, 0, 4, key, &rec),
	          ERROR_DNS_SUCCESS);
	// AQIDBA== is base64 for the key bytes 01 02 03 04.
	EXPECT_EQ(reader("rdata TKEY " + hex(rec->data, rec->data_length)),
	          "gss.microsoft.com. 1000 87400 3 0 AQIDBA==\n");
	// The data was checked on its own before the add; here the same record goes through a whole
	// message, where its class shows as ANY and its TTL as 0.
	ASSERT_EQ(dns_add_rrec(q, rec, &q->num_additionals, &q->additionals), ERROR_DNS_SUCCESS);
	ASSERT_EQ(dns_marshall_request(p, q, &buf), ERROR_DNS_SUCCESS);
	EXPECT_EQ(reader("parse " + wire(buf)), "id " + std::to_string(q->id) +
	                                                " flags 0000 opcode QUERY\n"
	                                                "0 key1.korvi.test. IN TKEY\n"
	                                                "3 key1.korvi.test. ANY TKEY 0 gss.microsoft.com. 1000 "
	                                                "87400 3 0 AQIDBA==\n");

	std::vector<uint8_t> mac(28, 0xab);
	ASSERT_EQ(dns_create_tsig_record(p, "key1.korvi.test", "gsstsig1", 1700000000, 300, 28, mac.data(), 0x4242, 0,
	                                 &rec),
	          ERROR_DNS_SUCCESS);
	EXPECT_EQ(rec->data_length, 54) << "10 name, 6 time, 2 fudge, 2 size, 28 MAC, 2 id, 2 error, 2 other";
	EXPECT_EQ(rec->type, QTYPE_TSIG);
	EXPECT_EQ(rec->r_class, DNS_CLASS_ANY);
	// 16962 is 0x4242 in decimal, the original id passed in above. The time takes six bytes on the
	// wire, not four, which the length of 54 also counts.
	EXPECT_EQ(reader("rdata TSIG " + hex(rec->data, rec->data_length)),
	          "gsstsig1. 1700000000 300 28 q6urq6urq6urq6urq6urq6urq6urq6urq6urqw== 16962 NOERROR 0\n");
}

TEST(DnsMessage, OursReadsDnspython)
{
	pool p;
	struct dns_request *m = nullptr;
	// The vector of bytes is gone after this statement, so the checks that follow also rely on the
	// request owning its names and data.
	ASSERT_EQ(parse(p, unhex(reader("build answer")), &m), ERROR_DNS_SUCCESS);
	EXPECT_EQ(m->id, 0x1234);
	ASSERT_EQ(m->num_answers, 2);
	ASSERT_EQ(m->num_additionals, 2);
	EXPECT_STREQ(m->answers[1]->name->labels->label, "_ldap") << "compressed against the question";
	EXPECT_EQ(m->answers[0]->type, QTYPE_SRV);
	// dnspython keeps a record set unordered
	EXPECT_EQ(hex(m->additionals[0]->data, 4) + hex(m->additionals[1]->data, 4) == "0a0000010a000002" ||
	                  hex(m->additionals[1]->data, 4) + hex(m->additionals[0]->data, 4) == "0a0000010a000002",
	          true);

	struct dns_update_request *u = nullptr;
	std::vector<uint8_t> upd = unhex(reader("build update"));
	struct dns_buffer ubuf = {upd.data(), (uint32_t)upd.size(), 0, ERROR_DNS_SUCCESS};
	ASSERT_EQ(dns_unmarshall_update_request(p, &ubuf, &u), ERROR_DNS_SUCCESS);
	EXPECT_EQ(u->id, 0x4321);
	EXPECT_EQ(u->flags, DNS_UPDATE_FLAGS);
	EXPECT_EQ(u->num_zones, 1);
	EXPECT_EQ(u->num_preqs, 2);
	EXPECT_EQ(u->num_updates, 2);
	EXPECT_EQ(u->preqs[1]->r_class, DNS_CLASS_NONE);
	EXPECT_EQ(u->updates[0]->r_class, DNS_CLASS_ANY);
	EXPECT_STREQ(u->updates[1]->name->labels->label, "h1");

	// a signed update: the TSIG is the last additional record, its data as
	// dnspython reads them
	std::vector<uint8_t> signed_update = unhex(reader("build signed"));
	struct dns_buffer sbuf = {signed_update.data(), (uint32_t)signed_update.size(), 0, ERROR_DNS_SUCCESS};
	ASSERT_EQ(dns_unmarshall_update_request(p, &sbuf, &u), ERROR_DNS_SUCCESS);
	ASSERT_EQ(u->num_additionals, 1);
	struct dns_rrec *tsig = u->additionals[0];
	EXPECT_EQ(tsig->type, QTYPE_TSIG);
	EXPECT_EQ(tsig->r_class, DNS_CLASS_ANY);
	std::string tsig_text = reader("rdata TSIG " + hex(tsig->data, tsig->data_length));
	// rfind with position 0 can match only at the start, so this is a prefix test. The checks
	// cover the algorithm, the fudge of 300, the MAC size of 32, the original id and the error;
	// the time and the MAC itself are not compared.
	EXPECT_EQ(tsig_text.rfind("hmac-sha256. ", 0), 0u) << tsig_text;
	EXPECT_NE(tsig_text.find(" 300 32 "), std::string::npos) << tsig_text;
	EXPECT_NE(tsig_text.find(" 20817 NOERROR 0"), std::string::npos) << tsig_text;

	ASSERT_EQ(parse(p, unhex(reader("build tkey")), &m), ERROR_DNS_SUCCESS);
	ASSERT_EQ(m->num_answers, 1);
	struct dns_tkey_record *tkey = nullptr;
	ASSERT_EQ(dns_unmarshall_tkey_record(p, m->answers[0], &tkey), ERROR_DNS_SUCCESS);
	EXPECT_EQ(tkey->inception, 1000u);
	EXPECT_EQ(tkey->expiration, 87400u);
	EXPECT_EQ(tkey->mode, 3);
	EXPECT_EQ(hex(tkey->key, tkey->key_length), "01020304");
	// cut anywhere before the end of the key, the record does not parse
	for (uint16_t len = 0; len < m->answers[0]->data_length - 4; len++) {
		// A shallow copy: name and data are still those of the parsed record and just the length
		// shrinks. The missing bytes are therefore still in memory, and the parser has to stop at
		// data_length to notice the cut.
		struct dns_rrec cut = *m->answers[0];
		cut.data_length = len;
		EXPECT_EQ(dns_unmarshall_tkey_record(p, &cut, &tkey), ERROR_DNS_INVALID_MESSAGE) << len;
	}
}

} // namespace
