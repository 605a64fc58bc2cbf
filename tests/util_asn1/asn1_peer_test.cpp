// The coder against two independent BER implementations: openssl's
// asn1parse and python3-pyasn1 decode what we write, and we decode what
// pyasn1 writes.
#include <gtest/gtest.h>

#include <korvi/asn1.h>
#include <korvi/hpool.h>

#include "common/command.h"
#include "common/hex.h"
#include "common/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using korvi::test::hex;
using korvi::test::unhex;

using korvi::test::command_output;

// Gives each test a pool context and a temporary directory. Coder objects and decoded strings hang
// on ctx, so the tests leave them to TearDown instead of freeing them one by one.
class Asn1PeerTest : public ::testing::Test {
protected:
	void *ctx = nullptr;
	korvi::test::temp_dir tmp{"asn1"};
	std::string dir;

	void SetUp() override
	{
		ctx = hpool_named_const(nullptr, 0, "asn1 peer test");
		// A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
		// dir.
		ASSERT_TRUE(tmp.ok());
		dir = tmp.path();
	}
	void TearDown() override { hpool_free(ctx); }

	std::string write_file(const std::string &name, const void *data, size_t len)
	{
		return tmp.write(name, data, len);
	}
};

// The values our side writes, in order, as lines the Python dump prints.
struct Message {
	// One line in expect for each primitive element in der, in encoding order. The sequences and
	// the set get no line of their own.
	Bytes der;
	std::vector<std::string> expect;
};

std::string random_oid(std::mt19937 &rng)
{
	uint32_t first = rng() % 3;
	// BER packs the first two arcs into one number, 40 * first + second, so under 0 and 1 the
	// second arc must stay below 40. Under 2 it may be large: 2.999 becomes 80 + 999 = 1079, which
	// takes two bytes.
	uint32_t second = first < 2 ? rng() % 40 : rng() % 100000;
	std::string s = std::to_string(first) + "." + std::to_string(second);
	// At least one more arc, because the writer refuses an OID of just two.
	int more = 1 + static_cast<int>(rng() % 8);
	for (int i = 0; i < more; i++) {
		// Picks the width first, so short arcs turn up as often as full 32-bit ones: 8 bits shifts
		// by 24 and leaves 0 to 255. Width 0 is handled apart, since shifting a 32-bit value by 32
		// is undefined.
		int bits = static_cast<int>(rng() % 33);
		uint32_t arc = bits == 0 ? 0 : static_cast<uint32_t>(rng()) >> (32 - bits);
		s += "." + std::to_string(arc);
	}
	return s;
}

// The same seed gives the same message, so a failure can be repeated. The results of the single
// writes are not looked at: an error sticks to the object, and the checks at the end catch it.
Message build_message(void *ctx, unsigned seed)
{
	std::mt19937 rng(seed);
	Message m;
	asn1_data *d = asn1_init(ctx);
	asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));

	// Both sides of the points where the encoding grows: 127 and -128 still fit one content byte,
	// while 128 and -129 need two.
	std::vector<int> ints = {0, 1, -1, 127, 128, -128, -129, 255, 256, 0x7FFFFFFF, INT32_MIN};
	// The shift by 0 to 31 spreads the values over the encoded sizes; unshifted ones would nearly
	// all take four bytes.
	for (int i = 0; i < 200; i++)
		ints.push_back(static_cast<int>(rng()) >> (rng() % 32));
	asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
	for (int v : ints) {
		asn1_write_Integer(d, v);
		m.expect.push_back("INTEGER " + std::to_string(v));
	}
	asn1_pop_tag(d);

	// 2.48.1 has the smallest first sub-identifier that needs two bytes (80 + 48 = 128), and
	// 4294967295 is the largest arc that fits 32 bits.
	std::vector<std::string> oids = {
	        "1.3.6.1.5.5.2", "1.2.840.113554.1.2.2", "1.2.840.48018.1.2.2", "1.3.6.1.4.1.311.2.2.10", "2.999.3",
	        "2.48.1",        "1.2.4294967295"};
	for (int i = 0; i < 100; i++)
		oids.push_back(random_oid(rng));
	asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
	for (const auto &o : oids) {
		asn1_write_OID(d, o.c_str());
		m.expect.push_back("OID " + o);
	}
	asn1_pop_tag(d);

	// The edges of the length forms: up to 127 the length is a single byte, 128 to 255 add one
	// byte after the 0x81 marker, 256 to 65535 add two, and 65536 upwards add three.
	std::vector<size_t> lengths = {0, 1, 127, 128, 255, 256, 65535, 65536, 70000};
	for (int i = 0; i < 20; i++)
		lengths.push_back(rng() % 2000);
	asn1_push_tag(d, KORVI_ASN1_SET);
	for (size_t len : lengths) {
		Bytes content(len);
		for (auto &c : content)
			c = static_cast<uint8_t>(rng());
		asn1_write_OctetString(d, content.data(), content.size());
		m.expect.push_back("OCTETS " + hex(content.data(), content.size()));
	}
	asn1_pop_tag(d);

	asn1_write_BOOLEAN(d, true);
	m.expect.push_back("BOOLEAN True");
	asn1_write_BOOLEAN(d, false);
	m.expect.push_back("BOOLEAN False");
	asn1_write_enumerated(d, 10);
	m.expect.push_back("ENUMERATED 10");
	asn1_write_GeneralString(d, "KORVI.TEST");
	m.expect.push_back("GENERALSTRING KORVI.TEST");
	// Four of the 16 bits are unused, so A5 F0 reads as the 12 bits 1010 0101 1111.
	const uint8_t bits[] = {0xA5, 0xF0};
	asn1_write_BitString(d, bits, sizeof(bits), 4);
	m.expect.push_back("BITS 101001011111");

	asn1_pop_tag(d);
	DATA_BLOB b;
	// EXPECT and not ASSERT, because the gtest ASSERT macros return without a value and so cannot
	// be used in a function that returns a Message.
	EXPECT_TRUE(asn1_blob(d, &b));
	EXPECT_FALSE(asn1_has_error(d));
	// Copies the bytes out, so the message does not depend on the pool or on later use of d.
	m.der.assign(b.data, b.data + b.length);
	return m;
}

// Walks the decoded value depth first and prints one line per primitive. The order of the type
// tests matters: in pyasn1 Boolean and Enumerated derive from Integer, and GeneralString from
// OctetString, so the derived types must be asked for first.
const char kDumpScript[] = R"PY(
import sys
from pyasn1.codec.ber import decoder
from pyasn1.type import univ, char

data = open(sys.argv[1], 'rb').read()
value, rest = decoder.decode(data)
assert rest == b'', 'trailing bytes'

def dump(v):
    if isinstance(v, (univ.SequenceOf, univ.SetOf, univ.Sequence, univ.Set)):
        for c in v:
            dump(c if not isinstance(v, (univ.Sequence, univ.Set)) else v[c])
        return
    if isinstance(v, univ.Boolean):
        print('BOOLEAN', bool(v))
    elif isinstance(v, univ.Enumerated) or v.tagSet == univ.Enumerated.tagSet:
        print('ENUMERATED', int(v))
    elif isinstance(v, univ.Integer):
        print('INTEGER', int(v))
    elif isinstance(v, univ.ObjectIdentifier):
        print('OID', '.'.join(str(x) for x in v))
    elif isinstance(v, char.GeneralString):
        print('GENERALSTRING', bytes(v).decode())
    elif isinstance(v, univ.OctetString):
        print('OCTETS', bytes(v).hex())
    elif isinstance(v, univ.BitString):
        print('BITS', ''.join(str(x) for x in v))
    else:
        print('UNKNOWN', type(v).__name__)
dump(value)
)PY";

TEST_F(Asn1PeerTest, PyAsn1DecodesOurEncoding)
{
	for (unsigned seed : {1u, 2u, 3u}) {
		Message m = build_message(ctx, seed);
		std::string der = write_file("ours.der", m.der.data(), m.der.size());
		std::string script = dir + "/dump.py";
		// The unnamed stream is destroyed at the end of the statement, which flushes and closes
		// the script before Python opens it.
		std::ofstream(script) << kDumpScript;
		std::string out = command_output("/usr/bin/python3 '" + script + "' '" + der + "'");
		std::istringstream lines(out);
		std::string line;
		size_t i = 0;
		while (std::getline(lines, line)) {
			// Guards the index on the next line. A script that dies early prints too few lines
			// instead, which the count after the loop catches.
			ASSERT_LT(i, m.expect.size()) << line;
			ASSERT_EQ(line, m.expect[i]) << "item " << i;
			i++;
		}
		EXPECT_EQ(i, m.expect.size());
	}
}

TEST_F(Asn1PeerTest, OpensslParsesOurEncoding)
{
	Message m = build_message(ctx, 7);
	std::string der = write_file("ours.der", m.der.data(), m.der.size());
	// Standard error is merged in, so that a parse error reported there is found by the search for
	// "Error".
	std::string out = command_output("openssl asn1parse -inform DER -in '" + der + "' 2>&1");
	EXPECT_EQ(out.find("Error"), std::string::npos) << out.substr(0, 2000);

	// One line per element: count types and check every integer's value,
	// which openssl prints in hex.
	std::istringstream lines(out);
	std::string line;
	std::vector<std::string> ints;
	size_t oids = 0, octets = 0, seqs = 0;
	while (std::getline(lines, line)) {
		// Matches on the type name as openssl prints it. The value follows the last colon of the
		// line, hence rfind.
		if (line.find("prim: INTEGER") != std::string::npos)
			ints.push_back(line.substr(line.rfind(':') + 1));
		else if (line.find("prim: OBJECT") != std::string::npos)
			oids++;
		else if (line.find("prim: OCTET STRING") != std::string::npos)
			octets++;
		else if (line.find("cons: SEQUENCE") != std::string::npos ||
		         line.find("cons: SET") != std::string::npos)
			seqs++;
	}
	size_t expect_ints = 0, expect_oids = 0, expect_octets = 0;
	std::vector<std::string> expect_int_hex;
	for (const auto &e : m.expect) {
		if (e.rfind("INTEGER ", 0) == 0) {
			expect_ints++;
			// Held as long long so that INT32_MIN can be negated. openssl prints sign and
			// magnitude, not two's complement: -129 is expected as -81, and 256 gives 100, padded
			// to 0100.
			long long v = std::stoll(e.substr(8));
			char buf[32];
			snprintf(buf, sizeof(buf), "%llX", v < 0 ? -v : v);
			std::string digits = buf;
			if (digits.size() % 2 != 0)
				digits = "0" + digits; // openssl prints whole bytes
			expect_int_hex.push_back((v < 0 ? "-" : "") + digits);
		}
		if (e.rfind("OID ", 0) == 0)
			expect_oids++;
		if (e.rfind("OCTETS ", 0) == 0)
			expect_octets++;
	}
	EXPECT_EQ(ints.size(), expect_ints);
	EXPECT_EQ(ints, expect_int_hex);
	EXPECT_EQ(oids, expect_oids);
	EXPECT_EQ(octets, expect_octets);
	// The outer sequence, the sequences of integers and of OIDs, and the set of octet strings.
	EXPECT_EQ(seqs, 4u);

	// The OIDs openssl has no name for it prints dotted: ours must agree.
	std::string one = write_file("oid.der", "\x06\x03\x88\x37\x03", 5);
	std::string o = command_output("openssl asn1parse -inform DER -in '" + one + "' 2>&1");
	EXPECT_NE(o.find(":2.999.3"), std::string::npos) << o;
}

// Prints the whole message as hex on the first line, then one line per element in the same order.
// The elements are encoded one at a time and wrapped by hand in a sequence header; a body of 300
// bytes would get the length 82 01 2C.
const char kEncodeScript[] = R"PY(
import random, sys
from pyasn1.codec.der import encoder
from pyasn1.type import univ, char, tag, namedtype

rng = random.Random(int(sys.argv[1]))
items = []
seq = univ.SequenceOf(componentType=univ.Any())
out = []
def add(v, line):
    out.append(encoder.encode(v))
    items.append(line)

for v in [0, 1, -1, 127, 128, -128, -129, 2**31 - 1, -2**31] + [rng.randint(-2**31, 2**31 - 1) >> rng.randint(0, 31) for _ in range(200)]:
    add(univ.Integer(v), 'INTEGER %d' % v)
for _ in range(100):
    first = rng.randint(0, 2)
    second = rng.randint(0, 39) if first < 2 else rng.randint(0, 100000)
    arcs = [first, second] + [rng.getrandbits(rng.randint(0, 32)) for _ in range(rng.randint(1, 8))]
    add(univ.ObjectIdentifier(arcs), 'OID ' + '.'.join(map(str, arcs)))
for n in [0, 1, 127, 128, 255, 256, 65535, 65536, 70000] + [rng.randint(0, 2000) for _ in range(20)]:
    b = bytes(rng.getrandbits(8) for _ in range(n))
    add(univ.OctetString(b), 'OCTETS ' + b.hex())
add(univ.Boolean(True), 'BOOLEAN 1')
add(univ.Boolean(False), 'BOOLEAN 0')
add(univ.Enumerated(200), 'ENUMERATED 200')
add(char.GeneralString(b'KORVI.TEST'), 'GENERALSTRING KORVI.TEST')
ctx3 = univ.OctetString(b'ctx').subtype(implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatSimple, 3))
add(ctx3, 'CONTEXT3 637478')
exp0 = univ.Integer(5).subtype(explicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, 0))
add(exp0, 'EXPLICIT0 5')

body = b''.join(out)
def length(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([0x80 | len(b)]) + b
print((b'\x30' + length(len(body)) + body).hex())
for line in items:
    print(line)
)PY";

TEST_F(Asn1PeerTest, WeDecodePyAsn1Encoding)
{
	std::string script = dir + "/encode.py";
	std::ofstream(script) << kEncodeScript;
	for (unsigned seed : {11u, 12u}) {
		std::string out = command_output("/usr/bin/python3 '" + script + "' " + std::to_string(seed));
		std::istringstream lines(out);
		std::string hexline;
		// No first line means the script printed nothing, and there is nothing to decode.
		ASSERT_TRUE(std::getline(lines, hexline));
		Bytes der = unhex(hexline);
		asn1_data *r = asn1_init(ctx);
		ASSERT_TRUE(asn1_load(r, data_blob_const(der.data(), der.size())));
		ASSERT_TRUE(asn1_start_tag(r, KORVI_ASN1_SEQUENCE(0)));
		std::string line;
		size_t count = 0;
		while (std::getline(lines, line)) {
			SCOPED_TRACE(line);
			count++;
			std::string kind = line.substr(0, line.find(' '));
			// An empty octet string is listed as "OCTETS " with nothing after the space, so want
			// is then the empty string.
			std::string want = line.substr(line.find(' ') + 1);
			if (kind == "INTEGER") {
				int v;
				// The reads are asserted, not just expected: after a failed one the reader no
				// longer lines up with the list, and the value would be unset.
				ASSERT_TRUE(asn1_read_Integer(r, &v));
				EXPECT_EQ(std::to_string(v), want);
			} else if (kind == "OID") {
				char *oid = nullptr;
				ASSERT_TRUE(asn1_read_OID(r, ctx, &oid));
				EXPECT_EQ(std::string(oid), want);
			} else if (kind == "OCTETS") {
				DATA_BLOB b;
				ASSERT_TRUE(asn1_read_OctetString(r, ctx, &b));
				EXPECT_EQ(hex(b.data, b.length), want);
			} else if (kind == "BOOLEAN") {
				bool v;
				ASSERT_TRUE(asn1_read_BOOLEAN(r, &v));
				EXPECT_EQ(v ? "1" : "0", want);
			} else if (kind == "ENUMERATED") {
				int v;
				ASSERT_TRUE(asn1_read_enumerated(r, &v));
				EXPECT_EQ(std::to_string(v), want);
			} else if (kind == "GENERALSTRING") {
				char *s = nullptr;
				ASSERT_TRUE(asn1_read_GeneralString(r, ctx, &s));
				EXPECT_EQ(std::string(s), want);
			} else if (kind == "CONTEXT3") {
				DATA_BLOB b;
				ASSERT_TRUE(asn1_read_ContextSimple(r, 3, &b));
				EXPECT_EQ(hex(b.data, b.length), want);
				// This blob does not hang on ctx, so TearDown would not release it.
				data_blob_free(&b);
			} else if (kind == "EXPLICIT0") {
				int v;
				// Explicit tagging wraps a complete integer, A0 03 02 01 05, so the outer tag is
				// opened and closed around an ordinary read.
				ASSERT_TRUE(asn1_start_tag(r, KORVI_ASN1_CONTEXT(0)));
				ASSERT_TRUE(asn1_read_Integer(r, &v));
				ASSERT_TRUE(asn1_end_tag(r));
				EXPECT_EQ(std::to_string(v), want);
			} else {
				FAIL() << "unknown kind";
			}
		}
		// Succeeds only if the list has used up the sequence to its last byte.
		ASSERT_TRUE(asn1_end_tag(r));
		EXPECT_FALSE(asn1_has_error(r));
		EXPECT_EQ(asn1_current_ofs(r), static_cast<int64_t>(der.size()));
		// The script lists 209 integers, 100 OIDs, 29 octet strings and 6 others, 344 in all; the
		// floor catches a list that was cut short.
		EXPECT_GT(count, 300u);
	}
}

} // namespace
