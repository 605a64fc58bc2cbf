// NetBIOS wire records: names, name-service packets, datagrams, NETLOGON
// requests and responses, browse messages.
#include <gtest/gtest.h>

#include <korvi/nbt.h>
#include <korvi/ndr_sid.h>
#include <korvi/ntstatus.h>
#include <korvi/security.h>

#include <cstring>
#include <vector>

#include "common/ndr_alloc_fail.h"
#include "nbt/nbt_util.h"
#include "ndr/ndr_nbt_int.h"
#include "ndr/typed_fn.h"

using namespace nbt_test;

namespace {

// Gives the ASCII codes of the letters as hex text and nothing else: the length octet in front of
// a label and the zero that ends a name are written by the caller, so a wrong length can be
// spelled out on purpose. strlen ends the text at its first zero byte.
std::string enc_hex(const char *letters)
{
	return hex((const uint8_t *)letters, strlen(letters));
}

// Borrows the name and scope pointers, so both texts must outlive the record; the tests here
// mostly pass literals. The type arrives as an int and is cast without a check, which lets a test
// build types such as 0x120 or -1 that do not fit one byte.
struct nbt_name mkname(const char *name, int type, const char *scope = nullptr)
{
	struct nbt_name n;
	n.name = name;
	n.scope = scope;
	n.type = (enum nbt_name_type)type;
	return n;
}

TEST(NbtName, EncodesTheFirstLevelFormWithScope)
{
	Mem m;
	// RFC 1001's example: FRED with scope NETBIOS.COM
	struct nbt_name fred = mkname("FRED", 0x20, "NETBIOS.COM");
	// Each byte becomes two letters, high half first, counted from A: F is 0x46, so 4 gives E and
	// 6 gives G. Spaces fill the name to 15 bytes and come out as CA. The type 0x20 is the 16th
	// byte and looks like one more space. That makes 32 letters, hence the length octet 0x20; the
	// scope labels carry their own lengths 7 and 3.
	std::string want = "20" + enc_hex("EGFCEFEECACACACACACACACACACACACA") + "07" + enc_hex("NETBIOS") + "03" +
	                   enc_hex("COM") + "00";
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_name, &fred), want);

	struct nbt_name back;
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name, want, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.name, "FRED");
	EXPECT_STREQ(back.scope, "NETBIOS.COM");
	EXPECT_EQ(back.type, 0x20);

	// The star name is filled with zero bytes, not spaces: 0x2a gives CK and the 14 zeros behind
	// it, like the type 0, give AA. The reader has to drop this fill as well and still return a
	// one-character name.
	struct nbt_name star = mkname("*", 0);
	std::string star_hex = "20" + enc_hex("CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA") + "00";
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_name, &star), star_hex);
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name, star_hex, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.name, "*");
	// With no label behind the first one the scope is a null pointer, not an empty string.
	EXPECT_EQ(back.scope, nullptr);

	// a first label of 20 letters is a 10-byte name of type 0
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name, "14" + enc_hex("EGFCEFEECACACACACACA") + "00", &back),
	          NDR_ERR_SUCCESS);
	// The ten bytes are FRED and six spaces, so the fill is trimmed here too, although the 16th
	// byte that would hold a type is not there.
	EXPECT_STREQ(back.name, "FRED");
	EXPECT_EQ(back.type, NBT_NAME_CLIENT);

	struct nbt_name scoped = mkname("HOST", 0, "corp.example");
	std::string s = push_hex(m.ctx, ndr_push_nbt_name, &scoped);
	// The first label takes one length octet and 32 letters, 33 bytes or 66 hex digits, so the
	// scope's labels begin at digit 66.
	EXPECT_EQ(s.substr(66), "04" + enc_hex("corp") + "07" + enc_hex("example") + "00");
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name, s, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.scope, "corp.example");
}

TEST(NbtName, RefusesWhatCannotBeCoded)
{
	Mem m;
	// Sixteen characters, one more than the 15 that fit in front of the type byte; the writer
	// refuses the name instead of cutting it.
	struct nbt_name longname = mkname("ABCDEFGHIJKLMNOP", 0x20);
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_name, &longname), "error " + std::to_string(NDR_ERR_STRING));
	// The two dots would give a label of length zero, which on the wire is the mark that ends the
	// name, and the b behind it would be lost.
	struct nbt_name empty_label = mkname("A", 0x20, "a..b");
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_name, &empty_label), "error " + std::to_string(NDR_ERR_STRING));
	// the type is the name's last byte: one past it is no other type
	struct nbt_name wide = mkname("A", 0x120);
	// Cut to one byte, 0x120 would go out as 0x20 and name another service, so both wire forms
	// must refuse it with a range error.
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_name, &wide), "error " + std::to_string(NDR_ERR_RANGE));
	EXPECT_EQ(push_hex(m.ctx, ndr_push_wrepl_nbt_name, &wide), "error " + std::to_string(NDR_ERR_RANGE));
	// A refused type must leave the caller's record as it was, so the name KEPT and its type 0x20
	// are checked after the call. -1 stands for the values below the range, 0x120 for those above.
	for (int type : {0x120, -1}) {
		struct nbt_name called = mkname("KEPT", 0x20);
		EXPECT_EQ(NT_STATUS_V(nbt_choose_called_name(m.ctx, &called, "HOST", type)),
		          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
		EXPECT_STREQ(called.name, "KEPT");
		EXPECT_EQ((int)called.type, 0x20);
	}

	// 0x22 letters make 17 bytes, one more than a name and its type; 0x1f letters leave half a
	// byte over; Q would be the value 16, which no half byte holds. The fourth lacks the closing
	// zero octet, and c000 is a pointer to offset 0, where it stands itself, so a reader that
	// followed it without a limit would never end.
	const struct {
		const char *what;
		std::string wire;
	} bad[] = {
	        {"34 letters", "22" + enc_hex("EGFCEFEECACACACACACACACACACACACAAA") + "00"},
	        {"odd length", "1f" + enc_hex("EGFCEFEECACACACACACACACACACACAC") + "00"},
	        {"letter past P", "20" + enc_hex("QGFCEFEECACACACACACACACACACACACA") + "00"},
	        {"no end", "20" + enc_hex("EGFCEFEECACACACACACACACACACACACA")},
	        {"pointer to itself", "c000"},
	};
	// All of these end in the string error, even the name that runs out of data, where a plain
	// buffer error might be expected.
	for (const auto &c : bad) {
		struct nbt_name n;
		EXPECT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name, c.wire, &n), NDR_ERR_STRING) << c.what;
	}
}

TEST(NbtName, CalledNamePrintableFormAndCopies)
{
	Mem m;
	// The called name is the host's first label in capitals. Where that cannot work, the general
	// name *SMBSERVER is used: for an IP address, for no host at all, and for a first label of 21
	// letters, which does not fit the 15 bytes, with or without a domain behind it.
	const struct {
		const char *in;
		const char *called;
	} cases[] = {
	        {"192.168.1.5", "*SMBSERVER"},
	        {"fileserver.corp.example", "FILESERVER"},
	        {"fs1", "FS1"},
	        {"abcdefghijklmnopqrstu.corp", "*SMBSERVER"},
	        {"abcdefghijklmnopqrstu", "*SMBSERVER"},
	        {nullptr, "*SMBSERVER"},
	};
	for (const auto &c : cases) {
		// Starts with a name, a type and a scope that are all wrong for the answer, so the checks
		// below show that the call replaces the first two and clears the scope.
		struct nbt_name n = mkname("x", 0, "scope");
		ASSERT_EQ(NT_STATUS_V(nbt_choose_called_name(m.ctx, &n, c.in, 0x20)), 0u);
		EXPECT_STREQ(n.name, c.called) << (c.in ? c.in : "NULL");
		EXPECT_EQ(n.scope, nullptr);
		EXPECT_EQ(n.type, 0x20);
	}

	struct nbt_name odd = mkname("A/B", 0x20, "x y");
	char *s = nbt_name_string(m.ctx, &odd);
	// In the printable form the slash, 0x2f, is escaped as %2f, the type stands in angle brackets
	// as two hex digits, and the scope follows a dash. The space in the scope is left as it is,
	// and so is the dollar sign in the next name.
	EXPECT_STREQ(s, "A%2fB<20>-x y");
	struct nbt_name plain = mkname("DC$", 0x1c);
	EXPECT_STREQ(nbt_name_string(m.ctx, &plain), "DC$<1c>");

	struct nbt_name copy;
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_dup(m.ctx, &odd, &copy)));
	// The pointers must differ: the copy has its own text and does not share the original's.
	EXPECT_NE(copy.name, odd.name);
	EXPECT_STREQ(copy.scope, "x y");
	DATA_BLOB blob;
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_to_blob(m.ctx, &blob, &odd)));
	struct nbt_name back;
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_name_from_blob(m.ctx, &blob, &back)));
	EXPECT_STREQ(back.name, "A/B");
	EXPECT_STREQ(back.scope, "x y");
	// The length octet announces three bytes and only two follow.
	DATA_BLOB junk = data_blob_const("\x03zz", 3);
	EXPECT_FALSE(NT_STATUS_IS_OK(nbt_name_from_blob(m.ctx, &junk, &back)));
}

TEST(NbtName, WinsReplicationForm)
{
	Mem m;
	struct nbt_name dc = mkname("DC1", 0x1b);
	// L = 17, bytes 0 and 15 exchanged, no zero word behind
	std::string want = "11000000"
	                   "1b" +
	                   enc_hex("C1            ") +
	                   "44"
	                   "00";
	// 17 is the 16 name bytes and one closing zero, written as a little-endian 32-bit length. The
	// exchange puts the type 0x1b first and the D, 0x44, where the type would stand. This form
	// holds raw characters, not letter pairs.
	EXPECT_EQ(push_hex(m.ctx, ndr_push_wrepl_nbt_name, &dc), want);
	// This reader allocates the record itself and hands back a pointer, unlike ndr_pull_nbt_name,
	// which fills the caller's struct.
	struct nbt_name *back = nullptr;
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_wrepl_nbt_name, want, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back->name, "DC1");
	EXPECT_EQ(back->type, 0x1b);
	EXPECT_EQ(back->scope, nullptr);

	struct nbt_name scoped = mkname("H", 0x00, "abc");
	std::string s = push_hex(m.ctx, ndr_push_wrepl_nbt_name, &scoped);
	// 16 name bytes, the three of the scope and a closing zero make 20, or 0x14. Behind this
	// length come four zero bytes, so the whole is 4 + 20 + 4 bytes.
	EXPECT_EQ(s.substr(0, 8), "14000000");
	EXPECT_EQ(s.size(), (4 + 20 + 4) * 2u);
	EXPECT_EQ(s.substr(s.size() - 8), "00000000");
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_wrepl_nbt_name, s, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back->name, "H");
	EXPECT_STREQ(back->scope, "abc");
	EXPECT_EQ(back->type, 0);

	// 0x12c is a length of 300, and 300 bytes do follow, so it is the length itself that is
	// refused and not missing data. A length of zero, which leaves no room for a name, ends in the
	// same error.
	EXPECT_EQ(pull_hex(m.ctx, ndr_pull_wrepl_nbt_name, "2c010000" + std::string(600, '4'), &back), NDR_ERR_ALLOC);
	EXPECT_EQ(pull_hex(m.ctx, ndr_pull_wrepl_nbt_name, "00000000", &back), NDR_ERR_ALLOC);
	// The template argument is spelled out because T cannot be deduced from nullptr.
	EXPECT_EQ(push_hex<struct nbt_name>(m.ctx, ndr_push_wrepl_nbt_name, nullptr),
	          "error " + std::to_string(NDR_ERR_INVALID_POINTER));
}

// A registration request for FRED<20> at 10.0.0.1, the additional record
// repeating the question's name.
struct Registration {
	// The packet points at its sibling members: p.questions at q, p.additional at add, and the
	// record's address list at addr. A copied Registration would still point into the one it was
	// copied from, so use it where it was built.
	struct nbt_name_question q;
	struct nbt_rdata_address addr;
	struct nbt_res_rec add;
	struct nbt_name_packet p;
	Registration()
	{
		// Clears all members before any is set, so the counts and pointers not named below are
		// zero. It must stay the first statement.
		memset(this, 0, sizeof(*this));
		q.name = mkname("FRED", 0x20);
		q.question_type = NBT_QTYPE_NETBIOS;
		q.question_class = NBT_QCLASS_IP;
		addr.nb_flags = 0;
		addr.ipaddr = "10.0.0.1";
		add.name = q.name;
		add.rr_type = NBT_QTYPE_NETBIOS;
		add.rr_class = NBT_QCLASS_IP;
		add.ttl = 300000;
		// One address entry is two bytes of flags and four of address; the length counts bytes,
		// not entries.
		add.rdata.netbios.length = 6;
		add.rdata.netbios.addresses = &addr;
		p.name_trn_id = 0x1234;
		p.operation = NBT_OPCODE_REGISTER | NBT_FLAG_RECURSION_DESIRED | NBT_FLAG_BROADCAST;
		p.qdcount = 1;
		p.questions = &q;
		p.arcount = 1;
		p.additional = &add;
	}
};

// The expected bytes of the packet built by Registration. c00c is a compression pointer to offset
// 12, where the question's name starts right behind the 12-byte header. 000493e0 is the time to
// live, 300000, and 0006 the length of the flags and address that follow.
std::string registration_hex()
{
	return "123429100001000000000001" + encoded("FRED", 0x20) + "00" + "00200001" + "c00c" + "00200001" +
	       "000493e0" + "0006" + "0000" + "0a000001";
}

TEST(NbtPacket, RegistrationRequestCompressesTheRepeatedName)
{
	Mem m;
	Registration r;
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_name_packet, &r.p), registration_hex());

	struct nbt_name_packet back;
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name_packet, registration_hex(), &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.operation, r.p.operation);
	ASSERT_EQ(back.arcount, 1);
	EXPECT_STREQ(back.additional[0].name.name, "FRED");
	EXPECT_EQ(back.additional[0].ttl, 300000u);
	ASSERT_EQ(back.additional[0].rdata.netbios.length, 6);
	EXPECT_STREQ(back.additional[0].rdata.netbios.addresses[0].ipaddr, "10.0.0.1");
	// A packet that ends with its last record has no padding; the case below adds two bytes to see
	// them kept.
	EXPECT_EQ(back.padding.length, 0u);

	// trailing bytes are padding and go back out unchanged
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name_packet, registration_hex() + "0000", &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.padding.length, 2u);
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_name_packet, &back), registration_hex() + "0000");

	// The smallest packet is the bare 12-byte header with all four counts at zero. It has to be
	// read and written back without any record array.
	struct nbt_name_packet empty;
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name_packet, "000100000000000000000000", &empty), NDR_ERR_SUCCESS);
	EXPECT_EQ(empty.qdcount + empty.ancount + empty.nscount + empty.arcount, 0);
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_name_packet, &empty), "000100000000000000000000");

	// The writer and then the reader are run through failing allocations; alloc_round further down
	// does the same for other records.
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		DATA_BLOB b;
		return ndr_push_struct_blob(&b, ctx, &r.p, korvi::ndr::push_fn<ndr_push_nbt_name_packet>);
	});
	std::vector<uint8_t> wire = unhex(registration_hex());
	DATA_BLOB blob = data_blob_const(wire.data(), wire.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		struct nbt_name_packet p;
		return korvi::test::pull_scratch(ctx, blob, &p, ndr_pull_nbt_name_packet);
	});
}

// One answer record of the given type and rdata after a 12-byte header.
std::string answer_packet(uint16_t op, const char *rr_type, const std::string &rdata)
{
	char head[32];
	// The header is the id 1234, the given operation and the four counts 0, 1, 0, 0, which is 24
	// hex digits; the substr below cuts what the format writes beyond that. rdata must begin with
	// its own two-byte length, and nothing here checks it against the bytes that follow, so the
	// malformed cases can use this helper too.
	snprintf(head, sizeof(head), "1234%04x000000010000000000", op);
	return std::string(head).substr(0, 24) + encoded("FRED", 0x20) + "00" + rr_type + "0001" + "00000000" + rdata;
}

TEST(NbtPacket, RdataArmsFollowTheRecordType)
{
	Mem m;
	struct nbt_name_packet p;
	// 14 bytes of netbios rdata: two addresses, two bytes left as padding
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name_packet,
	                   answer_packet(0x8500, "0020",
	                                 "000e"
	                                 "0000c0a80001"
	                                 "8000c0a80002"
	                                 "abcd"),
	                   &p),
	          NDR_ERR_SUCCESS);
	// 14 bytes hold two entries of six, and the odd two are not lost: they end up in the packet's
	// padding. The length keeps its wire value 14 and is not rounded down to 12.
	ASSERT_EQ(p.answers[0].rdata.netbios.length, 14);
	EXPECT_STREQ(p.answers[0].rdata.netbios.addresses[1].ipaddr, "192.168.0.2");
	EXPECT_EQ(p.answers[0].rdata.netbios.addresses[1].nb_flags, NBT_NM_GROUP);
	EXPECT_EQ(hex(p.padding.data, p.padding.length), "abcd");

	// a status record on a query answer still takes the status arm
	std::string status = "0065"
	                     "03";
	// In a status record the names are raw 15-byte fields filled with zeros, not letter pairs.
	// With the type byte and two bytes of flags each entry takes 18 bytes. FRED comes twice
	// because one host may list a name more than once.
	for (const char *n : {"FRED", "FRED", "WORKGROUP"}) {
		uint8_t field[15] = {0};
		memcpy(field, n, strlen(n));
		status += hex(field, 15) + "20" + "0400";
	}
	// 46 bytes of statistics close the record: 1 for the count, 3 * 18 for the names and these 46
	// make 101, the 0x65 at its start.
	status += std::string(92, '0');
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name_packet, answer_packet(0x8400, "0021", status), &p),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(p.answers[0].rdata.status.num_names, 3);
	EXPECT_STREQ(p.answers[0].rdata.status.names[2].name, "WORKGROUP");
	EXPECT_EQ(p.padding.length, 0u);
	// the length goes out computed: 3 names give 101 whatever the record holds
	p.answers[0].rdata.status.length = 7;
	std::string out = push_hex(m.ctx, ndr_push_nbt_name_packet, &p);
	EXPECT_EQ(out, answer_packet(0x8400, "0021", status));

	// any other type is raw data
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name_packet, answer_packet(0x8400, "000a", "0003010203"), &p),
	          NDR_ERR_SUCCESS);
	// The raw arm's length is the record's own length field, so its two bytes are not part of the
	// data.
	EXPECT_EQ(hex(p.answers[0].rdata.data.data, p.answers[0].rdata.data.length), "010203");
}

TEST(NbtPacket, WackIsWrittenBackWithItsTwoBytes)
{
	Mem m;
	std::string wack = answer_packet(0xbc00, "0020",
	                                 "0002"
	                                 "2910");
	struct nbt_name_packet p;
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name_packet, wack, &p), NDR_ERR_SUCCESS);
	// Two bytes are less than one six-byte entry, so no address is read; the length stays 2 and
	// the bytes themselves land in the padding, as with the odd bytes of a longer record.
	EXPECT_EQ(p.answers[0].rdata.netbios.length, 2);
	EXPECT_EQ(hex(p.padding.data, p.padding.length), "2910");
	// A record pushed alone needs the big-endian and no-align flags from the caller; the packet
	// writer is called without flags elsewhere and still gives big-endian output.
	std::string rec = push_hex(m.ctx, ndr_push_nbt_res_rec, &p.answers[0], NDR_FLAG_BIGENDIAN | NDR_FLAG_NOALIGN);
	// Digit 24 is where the record starts, behind the 12-byte header.
	EXPECT_EQ(rec, wack.substr(24));

	// a WACK built in memory: the raw-data arm with its two bytes
	uint8_t two[2] = {0x29, 0x10};
	p.answers[0].rdata.data.length = 2;
	p.answers[0].rdata.data.data = two;
	// Padding goes out behind the records, so what the pull left there must be dropped, or 2910
	// could appear once more after the record's own two bytes.
	p.padding = data_blob_null;
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_name_packet, &p), wack);
}

TEST(NbtPacket, MalformedPacketsFailCleanly)
{
	Mem m;
	// In each case a count or length promises more than there is, or the name cannot be followed.
	// The header has 10 of its 12 bytes. The truncated record is cut after 45 bytes, 12 of header
	// and 33 of label, just before the zero that ends the name. 0xc8 announces 200 names with room
	// for two. 0x0240 would be 96 addresses where one is present. c00c at offset 12 points to
	// itself.
	const struct {
		const char *what;
		std::string wire;
	} bad[] = {
	        {"short header", "12340000000100000000"},
	        {"two questions, one present", "123401000002000000000000" + encoded("FRED", 0x20) + "0000200001"},
	        {"rdlength 577", answer_packet(0x8400, "000a", "0241" + std::string(40, 'a'))},
	        {"truncated record", answer_packet(0x8500, "0020", "").substr(0, 90)},
	        {"name count beyond the data", answer_packet(0x8400, "0021",
	                                                     "00ff"
	                                                     "c8" + std::string(72, '4'))},
	        {"netbios rdata beyond the data", answer_packet(0x8500, "0020",
	                                                        "0240"
	                                                        "0000c0a80001")},
	        {"label pointer loop", "123400000000000100000000"
	                               "c00c"},
	};
	for (const auto &c : bad) {
		struct nbt_name_packet p;
		// Only the refusal is required; which error comes out depends on the step that fails
		// first.
		EXPECT_NE(pull_hex(m.ctx, ndr_pull_nbt_name_packet, c.wire, &p), NDR_ERR_SUCCESS) << c.what;
	}
}

TEST(NbtDgram, DatagramShapes)
{
	Mem m;
	struct nbt_dgram_packet d;
	memset(&d, 0, sizeof(d));
	d.msg_type = DGRAM_QUERY;
	d.flags = DGRAM_FLAG_FIRST;
	d.dgram_id = 1;
	d.src_addr = "10.0.0.1";
	d.src_port = 138;
	d.data.dest_name = mkname("FRED", 0x20);
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_dgram_packet, &d),
	          "140200010a000001008a" + encoded("FRED", 0x20) + "00");

	d.msg_type = DGRAM_ERROR;
	d.data.error = DGRAM_ERROR_INVALID_DEST;
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_dgram_packet, &d), "130200010a000001008a84");

	// a mailslot message: 21-letter name and 10 data bytes give byte_count 32
	uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	// The data was last used for a query's name and an error code; it is cleared so that nothing
	// of those is left in the message.
	memset(&d.data, 0, sizeof(d.data));
	d.msg_type = DGRAM_DIRECT_UNIQUE;
	struct dgram_message *msg = &d.data.msg;
	msg->source_name = mkname("CLIENT", 0);
	msg->dest_name = mkname("DOMAIN", 0x1c);
	msg->dgram_body_type = DGRAM_SMB;
	struct dgram_smb_packet *smb = &msg->body.smb;
	smb->smb_command = SMB_TRANSACTION;
	smb->flags2 = 0x0102;
	struct smb_trans_body *t = &smb->body.trans;
	t->mailslot_name = "\\MAILSLOT\\NET\\NTLOGON";
	t->data = data_blob_const(data, sizeof(data));
	// A wrong count on purpose: the writer must compute it from the name and the data.
	t->byte_count = 999;
	std::string out = push_hex(m.ctx, ndr_push_nbt_dgram_packet, &d);
	// Offset of the SMB part in hex digits: the 10-byte header, 4 more bytes, two names of 34
	// bytes each (length octet, 32 letters, zero) and the 4-byte body type, 86 bytes in all. The
	// later checks and edits of the text count from here.
	size_t smb_at = (10 + 4 + 34 + 34 + 4) * 2;
	EXPECT_EQ(out.substr(smb_at - 8, 8), "ff534d42");
	EXPECT_EQ(out.substr(smb_at + 6 * 2, 4), "0201") << "little-endian inside the big-endian datagram";
	// 0x11 is the word count, 17. It stands at byte 28 and its 17 words take 34 bytes, so the byte
	// count follows at 28 + 1 + 34 = 63. There 2000 is 32 in little-endian order: 21 letters,
	// their closing zero and 10 bytes of data.
	EXPECT_EQ(out.substr(smb_at + 28 * 2, 2), "11");
	EXPECT_EQ(out.substr(smb_at + 63 * 2, 4), "2000");

	struct nbt_dgram_packet back;
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_dgram_packet, out, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.data.msg.body.smb.body.trans.mailslot_name, "\\MAILSLOT\\NET\\NTLOGON");
	EXPECT_EQ(back.data.msg.body.smb.body.trans.data.length, 10u);
	EXPECT_STREQ(back.data.msg.dest_name.name, "DOMAIN");

	// the byte count sums the name and the data: one that does not fit its
	// 16 bits is refused, where cut it would end the message in the data
	std::vector<uint8_t> big(65536 - 22);
	// The name takes 22 bytes with its zero, so 65513 bytes of data bring the sum to 65535, the
	// largest 16-bit value. One more byte gives 65536, which cut to 16 bits would be zero.
	t->data = data_blob_const(big.data(), big.size() - 1);
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_dgram_packet, &d).substr(smb_at + 63 * 2, 4), "ffff");
	t->data = data_blob_const(big.data(), big.size());
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_dgram_packet, &d), "error " + std::to_string(NDR_ERR_RANGE));
	// Back to the ten bytes, so the error expected for the unknown body type below cannot come
	// from the byte count.
	t->data = data_blob_const(data, sizeof(data));

	// Changes the one byte of the word count from 17 to 16 and leaves the rest of the message
	// valid, so the range error can only come from it.
	std::string wct16 = out;
	wct16.replace(smb_at + 28 * 2, 2, "10");
	EXPECT_EQ(pull_hex(m.ctx, ndr_pull_nbt_dgram_packet, wct16, &back), NDR_ERR_RANGE);

	msg->dgram_body_type = 0x12345678;
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_dgram_packet, &d), "error " + std::to_string(NDR_ERR_BAD_SWITCH));
	std::string other = out;
	// The body type is the four bytes just before the SMB part. Both directions must refuse an
	// unknown one, since nothing tells what would follow it.
	other.replace(smb_at - 8, 8, "12345678");
	EXPECT_EQ(pull_hex(m.ctx, ndr_pull_nbt_dgram_packet, other, &back), NDR_ERR_BAD_SWITCH);
	EXPECT_EQ(pull_hex(m.ctx, ndr_pull_nbt_dgram_packet, "200200010a000001008a00", &back), NDR_ERR_BAD_SWITCH);
}

// The SID S-1-5-21-1-2-3. Its authority is a six-byte big-endian number, so the 5 goes into the
// last byte. On the wire it takes 8 bytes and 4 for each of the four sub-authorities, 24 in all.
struct dom_sid sid4()
{
	struct dom_sid s;
	memset(&s, 0, sizeof(s));
	s.sid_rev_num = 1;
	s.num_auths = 4;
	s.id_auth[5] = 5;
	s.sub_auths[0] = 21;
	s.sub_auths[1] = 1;
	s.sub_auths[2] = 2;
	s.sub_auths[3] = 3;
	return s;
}

TEST(NbtNetlogon, SamLogonRequestCarriesItsSidOnlyWithASize)
{
	Mem m;
	struct nbt_netlogon_packet p;
	memset(&p, 0, sizeof(p));
	p.command = LOGON_SAM_LOGON_REQUEST;
	struct NETLOGON_SAM_LOGON_REQUEST *r = &p.req.logon;
	r->computer_name = "AB";
	r->user_name = "";
	r->mailslot_name = "\\MAILSLOT\\NET\\GETDC1";
	r->nt_version = 0x0b;
	r->lmnt_token = 0xffff;
	r->lm20_token = 0xffff;
	// The zeroed SID has no sub-authorities, and the writer turns that into a size of zero with
	// neither SID nor padding behind it.
	std::string zero = push_hex(m.ctx, ndr_push_nbt_netlogon_packet, &p);
	// sid_size ends at 41, and nt_version follows it directly
	EXPECT_EQ(zero.substr(37 * 2), "00000000"
	                               "0b000000"
	                               "ffffffff");

	r->sid = sid4();
	std::string with = push_hex(m.ctx, ndr_push_nbt_netlogon_packet, &p);
	// 0x18 is the size 24 computed from the SID; sid_size is never set by this test. The size
	// field ends at offset 41, three zero bytes align the SID to 44, and there it starts with
	// revision 1 and its count of 4.
	EXPECT_EQ(with.substr(37 * 2, 8), "18000000");
	EXPECT_EQ(with.substr(41 * 2, 6), "000000");
	EXPECT_EQ(with.substr(44 * 2, 4), "0104");
	struct nbt_netlogon_packet back;
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_netlogon_packet, with, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.req.logon.sid_size, 24u);
	EXPECT_EQ(back.req.logon.sid.sub_auths[3], 3u);
	EXPECT_EQ(back.req.logon.nt_version, 0x0bu);
	EXPECT_STREQ(back.req.logon.mailslot_name, "\\MAILSLOT\\NET\\GETDC1");
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_netlogon_packet, zero, &back), NDR_ERR_SUCCESS);
	// Without a SID on the wire the reader must leave an empty one, not whatever the struct held
	// from the pull before.
	EXPECT_EQ(back.req.logon.sid.num_auths, 0);

	// a sid_size beyond the data
	std::string big = with;
	// Claims 255 bytes of SID where far fewer are left.
	big.replace(37 * 2, 8, "ff000000");
	EXPECT_NE(pull_hex(m.ctx, ndr_pull_nbt_netlogon_packet, big, &back), NDR_ERR_SUCCESS);

	p.command = LOGON_SAM_LOGON_RESPONSE;
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_netlogon_packet, &p), "error " + std::to_string(NDR_ERR_BAD_SWITCH));
	// Only the command is exchanged, for the response's 0x13, so the error comes from the choice
	// by command and not from the body. A response is not one of the forms this packet type holds.
	EXPECT_EQ(pull_hex(m.ctx, ndr_pull_nbt_netlogon_packet, "1300" + with.substr(4), &back), NDR_ERR_BAD_SWITCH);

	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		std::vector<uint8_t> w = unhex(with);
		DATA_BLOB b = data_blob_const(w.data(), w.size());
		struct nbt_netlogon_packet q;
		return korvi::test::pull_scratch(ctx, b, &q, ndr_pull_nbt_netlogon_packet);
	});
}

TEST(NbtNetlogon, OtherRequests)
{
	Mem m;
	struct nbt_netlogon_packet p;
	memset(&p, 0, sizeof(p));
	p.command = LOGON_PRIMARY_QUERY;
	p.req.pdc.computer_name = "A";
	p.req.pdc.mailslot_name = "B";
	p.req.pdc.unicode_name = "A";
	// names end at offset 6: no pad byte
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_netlogon_packet, &p).substr(0, 20), "07004100420041000000");
	// One letter more moves the end of the single-byte names from 6 to 7. The wide string behind
	// them must start at an even offset, so one zero byte goes in between.
	p.req.pdc.computer_name = "AB";
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_netlogon_packet, &p).substr(0, 24), "070041420042000041000000");

	memset(&p, 0, sizeof(p));
	p.command = NETLOGON_ANNOUNCE_UAS;
	p.req.uas.pdc_name = "P";
	p.req.uas.domain = "D";
	p.req.uas.unicode_pdc_name = "P";
	p.req.uas.unicode_domain = "D";
	std::string uas = push_hex(m.ctx, ndr_push_nbt_netlogon_packet, &p);
	struct nbt_netlogon_packet back;
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_netlogon_packet, uas, &back), NDR_ERR_SUCCESS);
	// The announcement was written without a SID, and reading it back gives size zero and an empty
	// SID, as in the logon request.
	EXPECT_EQ(back.req.uas.sid_size, 0u);
	EXPECT_EQ(back.req.uas.sid.num_auths, 0);

	EXPECT_STREQ(ndr_table_nbt.name, "nbt");
	ASSERT_EQ(ndr_table_nbt.num_calls, 1u);
	EXPECT_STREQ(ndr_table_nbt.calls[0].name, "decode_nbt_netlogon_packet");
}

// A version-5 response with the given version word.
struct Nt5 {
	struct NETLOGON_SAM_LOGON_RESPONSE r;
	explicit Nt5(uint32_t v)
	{
		memset(&r, 0, sizeof(r));
		r.command = LOGON_SAM_LOGON_RESPONSE;
		r.pdc_name = "\\\\DC1";
		r.user_name = "";
		r.domain_name = "CORP";
		r.forest = "corp.example";
		r.dns_domain = "corp.example";
		r.pdc_dns_name = "dc1.corp.example";
		r.pdc_ip = "10.1.2.3";
		r.nt_version = v;
		r.lmnt_token = 0xffff;
		r.lm20_token = 0xffff;
	}
};

struct Ex {
	struct NETLOGON_SAM_LOGON_RESPONSE_EX r;
	explicit Ex(uint32_t v)
	{
		// Clears the whole record before filling it, so it must run before the fields below are
		// set.
		corp_dc_response_ex(&r);
		r.server_type = NBT_SERVER_PDC | NBT_SERVER_LDAP;
		r.user_name = "";
		r.sockaddr.pdc_ip = "10.1.2.3";
		r.next_closest_site = "";
		r.nt_version = v;
	}
};

std::string push_ex(HPOOL_CTX *ctx, const Ex &e)
{
	// The writer decides by the record's own nt_version which optional fields go out, so the
	// version given to Ex shapes the bytes and is not only a value in them.
	return push_hex(ctx, ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags, &e.r);
}

TEST(NbtNetlogon, ResponseFormFollowsTheVersion)
{
	Mem m;
	struct netlogon_samlogon_response r;
	// Bit 4 of the version selects the extended form, otherwise bit 2 the version-5 form, and the
	// plain value 1 the oldest one. 0x10000001 has neither of those bits and is not 1 either, so
	// the reader finds no form for it.
	const struct {
		uint32_t version;
		enum ndr_err_code err;
		int form; // 4, 5 or 55 for the extended one
	} table[] = {
	        {1, NDR_ERR_SUCCESS, 4},
	        {3, NDR_ERR_SUCCESS, 5},
	        {5, NDR_ERR_SUCCESS, 55},
	        {0x10000001, NDR_ERR_BAD_SWITCH, 0},
	};
	for (const auto &c : table) {
		std::string wire;
		if (c.form == 55) {
			wire = push_ex(m.ctx, Ex(c.version));
		} else if (c.form == 4 || c.err != NDR_ERR_SUCCESS) {
			// Also used for the version that must be refused: this writer puts out any version
			// word, so the error arises in the reader under test.
			struct NETLOGON_SAM_LOGON_RESPONSE_NT40 nt4;
			memset(&nt4, 0, sizeof(nt4));
			nt4.command = LOGON_SAM_LOGON_RESPONSE;
			nt4.pdc_name = "DC1";
			nt4.user_name = "";
			nt4.domain_name = "CORP";
			nt4.nt_version = c.version;
			nt4.lmnt_token = nt4.lm20_token = 0xffff;
			wire = push_hex(m.ctx, ndr_push_NETLOGON_SAM_LOGON_RESPONSE_NT40, &nt4);
		} else {
			Nt5 n(c.version);
			wire = push_hex(m.ctx, ndr_push_NETLOGON_SAM_LOGON_RESPONSE, &n.r);
		}
		memset(&r, 0, sizeof(r));
		ASSERT_EQ(pull_hex(m.ctx, ndr_pull_netlogon_samlogon_response, wire, &r), c.err) << c.version;
		if (c.err != NDR_ERR_SUCCESS) {
			continue;
		}
		EXPECT_EQ(r.response_version, c.version);
		if (c.form == 4) {
			EXPECT_STREQ(r.data.nt4.domain_name, "CORP");
		} else if (c.form == 5) {
			EXPECT_STREQ(r.data.nt5.pdc_dns_name, "dc1.corp.example");
			EXPECT_STREQ(r.data.nt5.pdc_ip, "10.1.2.3");
		} else {
			EXPECT_STREQ(r.data.nt5_ex.client_site, "Default-First-Site-Name");
		}
		// The same bytes must come back, which shows that the general writer picks the same form
		// from response_version as the reader did from the wire.
		EXPECT_EQ(push_hex(m.ctx, ndr_push_netlogon_samlogon_response, &r), wire) << c.version;
	}

	// The version and the two tokens are the last eight bytes of a response, and the version has
	// to be known before the form can be chosen. Seven bytes are too few for that; in the next
	// case the last token is not 0xffff.
	EXPECT_EQ(pull_hex(m.ctx, ndr_pull_netlogon_samlogon_response, "13000000ffffff", &r), NDR_ERR_BUFSIZE);
	EXPECT_EQ(pull_hex(m.ctx, ndr_pull_netlogon_samlogon_response, "1300000003000000fffffffe", &r), NDR_ERR_TOKEN);
	r.response_version = 0x10000001;
	EXPECT_EQ(push_hex(m.ctx, ndr_push_netlogon_samlogon_response, &r),
	          "error " + std::to_string(NDR_ERR_BAD_SWITCH));

	// a trailing byte: refused after the extended form, taken after version 5
	std::string ex_all = push_ex(m.ctx, Ex(0xffffffff)) + "ff";
	// With all bits set the version reads the same one byte further on, so the extra byte does not
	// change the form chosen. The extended form is then read and the byte is left over.
	EXPECT_EQ(pull_hex(m.ctx, ndr_pull_netlogon_samlogon_response, ex_all, &r), NDR_ERR_UNREAD_BYTES);
	// Counted from the end with one byte more, the version is made of 02 02 02 ff. Its low byte
	// still has bit 2 and not bit 4, so the version-5 form is chosen as before and the extra byte
	// is tolerated.
	Nt5 odd(0x02020202);
	std::string nt5 = push_hex(m.ctx, ndr_push_NETLOGON_SAM_LOGON_RESPONSE, &odd.r) + "ff";
	EXPECT_EQ(pull_hex(m.ctx, ndr_pull_netlogon_samlogon_response, nt5, &r), NDR_ERR_SUCCESS);
}

TEST(NbtNetlogon, ExtendedResponseOptionalFieldsAndCompression)
{
	Mem m;
	Ex six(6);
	std::string plain = push_ex(m.ctx, six);
	// nt_version follows client_site directly, and client_site (equal to
	// server_site) is a 2-byte pointer
	EXPECT_EQ(plain.substr(plain.size() - 20, 2), "c0");
	// Version 6 lacks bit 8, so no address goes out although Ex sets one, and the empty
	// next_closest_site is not written either. The end is the version and the tokens, eight bytes.
	EXPECT_EQ(plain.substr(plain.size() - 16), "06000000ffffffff");
	// pdc_dns_name: its own first label, then a pointer to dns_domain's text
	// (the forest wrote it first, at offset 24)
	EXPECT_NE(plain.find("03" + enc_hex("dc1") + "c018"), std::string::npos);

	Ex with_ip(0x0e);
	std::string ip = push_ex(m.ctx, with_ip);
	// Bit 8 of the version brings the address in: its size 0x10, then 16 bytes, namely the family
	// 2, the address in network order and eight zeros.
	EXPECT_NE(ip.find("10"
	                  "02000000"
	                  "0a010203"
	                  "0000000000000000"),
	          std::string::npos);
	struct NETLOGON_SAM_LOGON_RESPONSE_EX back;
	uint32_t off = 0;
	ASSERT_EQ(pull_hex(
	                  m.ctx,
	                  [](struct ndr_pull *ndr, int f, struct NETLOGON_SAM_LOGON_RESPONSE_EX *r) noexcept {
		                  // The optional fields stand before nt_version on the wire, so the reader
		                  // must be told the version in advance. pull_hex passes three arguments;
		                  // this wrapper adds the fourth.
		                  return ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags(ndr, f, r, 0x0e);
	                  },
	                  ip, &back, &off),
	          NDR_ERR_SUCCESS);
	// The offset reached is the full length, so the optional fields were taken exactly as written
	// and nothing was skipped.
	EXPECT_EQ(off * 2, ip.size());
	EXPECT_EQ(back.sockaddr_size, 16);
	EXPECT_STREQ(back.sockaddr.pdc_ip, "10.1.2.3");
	EXPECT_EQ(back.next_closest_site, nullptr);

	EXPECT_EQ(pull_hex(
	                  m.ctx,
	                  [](struct ndr_pull *ndr, int f, struct NETLOGON_SAM_LOGON_RESPONSE_EX *r) noexcept {
		                  // The wire was written for version 0x0e; read under a version with one
		                  // more bit, the same bytes are refused and not taken for another layout.
		                  return ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags(ndr, f, r, 0x0100000e);
	                  },
	                  ip, &back),
	          NDR_ERR_VALIDATE);

	// the address of a version-5 response goes out octets reversed
	Nt5 three(3);
	std::string nt5 = push_hex(m.ctx, ndr_push_NETLOGON_SAM_LOGON_RESPONSE, &three.r);
	EXPECT_NE(nt5.find("0302010a"), std::string::npos);

	// the response from the PDC aligns its version to 4
	struct nbt_netlogon_response_from_pdc pdc;
	memset(&pdc, 0, sizeof(pdc));
	pdc.command = NETLOGON_RESPONSE_FROM_PDC;
	pdc.pdc_name = "ABCDE";
	pdc.unicode_pdc_name = "AB";
	pdc.domain_name = "ABCDEFG"; // ends at offset 30
	pdc.nt_version = 1;
	std::string from_pdc = push_hex(m.ctx, ndr_push_nbt_netlogon_response_from_pdc, &pdc);
	// From offset 28: the closing zero of the domain name, two bytes of padding from 30 to 32,
	// then the version. The names were chosen to end off a multiple of four; otherwise no padding
	// would show.
	EXPECT_EQ(from_pdc.substr(28 * 2, 16), "0000"
	                                       "0000"
	                                       "01000000");

	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		std::vector<uint8_t> w = unhex(ip);
		DATA_BLOB b = data_blob_const(w.data(), w.size());
		struct netlogon_samlogon_response r;
		return korvi::test::pull_scratch(ctx, b, &r, ndr_pull_netlogon_samlogon_response);
	});
}

TEST(NbtBrowse, MessageShapes)
{
	Mem m;
	struct nbt_browse_packet b;
	memset(&b, 0, sizeof(b));
	b.opcode = ResetBrowserState;
	b.payload.reset_browser_state.Command = 5;
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_browse_packet, &b), "0e05");
	b.opcode = GetBackupListReq;
	b.payload.backup_list_request.ReqCount = 4;
	b.payload.backup_list_request.Token = 0x01020304;
	// The token goes out little-endian, unlike the numbers of the name packets.
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_browse_packet, &b), "090404030201");

	memset(&b.payload, 0, sizeof(b.payload));
	b.opcode = GetBackupListResp;
	std::string empty = push_hex(m.ctx, ndr_push_nbt_browse_packet, &b);
	// An empty list is the opcode, a count of zero and the 4-byte token, with no name behind; the
	// null list pointer must not matter then.
	EXPECT_EQ(empty, "0a0000000000");
	struct nbt_browse_packet back;
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_browse_packet, empty, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.payload.backup_list_response.BackupCount, 0);

	struct nbt_name two[2] = {mkname("B1", 0x20), mkname("B1", 0x20)};
	b.payload.backup_list_response.BackupCount = 2;
	b.payload.backup_list_response.BackupServerList = two;
	// The first name stands at offset 6, behind opcode, count and token. The second is equal to it
	// and shrinks to a pointer there, c006, so compression works across the list.
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_browse_packet, &b), "0a0200000000" + encoded("B1", 0x20) +
	                                                                   "00"
	                                                                   "c006");

	memset(&b.payload, 0, sizeof(b.payload));
	b.opcode = HostAnnouncement;
	b.payload.host_annoucement.ServerName = "ABCDEFGHIJKLMNO";
	b.payload.host_annoucement.Comment = "c";
	std::string host = push_hex(m.ctx, ndr_push_nbt_browse_packet, &b);
	// The server name is a fixed field of 16 bytes at offset 6. Fifteen letters are the most that
	// leave room for the closing zero. The comment has no fixed size and starts at offset 32.
	EXPECT_EQ(host.substr(6 * 2, 32), enc_hex("ABCDEFGHIJKLMNO") + "00");
	EXPECT_EQ(host.substr(32 * 2), "6300");
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_browse_packet, host, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.payload.host_annoucement.ServerName, "ABCDEFGHIJKLMNO");

	b.opcode = (enum nbt_browse_opcode)3;
	EXPECT_EQ(push_hex(m.ctx, ndr_push_nbt_browse_packet, &b), "error " + std::to_string(NDR_ERR_BAD_SWITCH));
	EXPECT_EQ(pull_hex(m.ctx, ndr_pull_nbt_browse_packet, "0300", &back), NDR_ERR_BAD_SWITCH);
}

// Every reader and writer of these records ends a failed allocation in
// NDR_ERR_ALLOC and leaves nothing behind.
template <typename T, auto Push, auto Pull>
void alloc_round(const T *r)
{
	Mem m;
	DATA_BLOB wire;
	// One push without failures comes first: it shows that the record can be written at all, and
	// its bytes are the input of the reading half.
	ASSERT_EQ(ndr_push_struct_blob(&wire, m.ctx, r, korvi::ndr::push_fn<Push>), NDR_ERR_SUCCESS);
	{
		// The block ends this trace before the reading half begins, so a failure there is not
		// reported under push as well.
		SCOPED_TRACE("push");
		korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
			DATA_BLOB b;
			return ndr_push_struct_blob(&b, ctx, r, korvi::ndr::push_fn<Push>);
		});
	}
	SCOPED_TRACE("pull");
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		T back;
		return korvi::test::pull_scratch(ctx, wire, &back, Pull);
	});
}

TEST(NbtAllocFailures, ReadersAndWriters)
{
	struct nbt_name scoped = mkname("HOST", 0x20, "corp.example");
	SCOPED_TRACE("name");
	alloc_round<struct nbt_name, ndr_push_nbt_name, ndr_pull_nbt_name>(&scoped);

	// (a mailslot message's DOS strings fail in the engine's conversion,
	// which reports NDR_ERR_CHARCNV for its own allocations)
	struct nbt_dgram_packet d;
	memset(&d, 0, sizeof(d));
	// A query carries just a name, here with a scope, so this round stays clear of the string
	// conversion named above.
	d.msg_type = DGRAM_QUERY;
	d.src_addr = "10.0.0.1";
	d.data.dest_name = mkname("DOMAIN", 0x1c, "scope.example");
	SCOPED_TRACE("dgram");
	alloc_round<struct nbt_dgram_packet, ndr_push_nbt_dgram_packet, ndr_pull_nbt_dgram_packet>(&d);

	// Two different names, one with a scope, so neither shrinks to a mere pointer to the other and
	// both texts have to be allocated.
	struct nbt_name list[2] = {mkname("B1", 0x20), mkname("B2", 0x20, "s")};
	struct nbt_browse_packet b;
	memset(&b, 0, sizeof(b));
	b.opcode = GetBackupListResp;
	b.payload.backup_list_response.BackupCount = 2;
	b.payload.backup_list_response.BackupServerList = list;
	alloc_round<struct nbt_browse_packet, ndr_push_nbt_browse_packet, ndr_pull_nbt_browse_packet>(&b);

	Ex ex(0x0e);
	// Only the writer is run here, since the extended reader needs the version as a fourth
	// argument and does not fit alloc_round.
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		DATA_BLOB w;
		return ndr_push_struct_blob(&w, ctx, &ex.r,
		                            korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags>);
	});

	struct nbt_name dc = mkname("DC1", 0x1b, "abc");
	Mem m;
	std::string wrepl = push_hex(m.ctx, ndr_push_wrepl_nbt_name, &dc);
	std::vector<uint8_t> w = unhex(wrepl);
	DATA_BLOB wb = data_blob_const(w.data(), w.size());
	// alloc_round wants a reader and a writer for the same T, but here the writer takes a name and
	// the reader a pointer to one that it allocates. Both halves are therefore written out.
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		struct nbt_name *back = nullptr;
		return korvi::test::pull_scratch(ctx, wb, &back,
		                                 [](struct ndr_pull *ndr, int f, struct nbt_name **r) noexcept {
			                                 return ndr_pull_wrepl_nbt_name(ndr, f, r);
		                                 });
	});
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		DATA_BLOB out;
		return ndr_push_struct_blob(&out, ctx, &dc, korvi::ndr::push_fn<ndr_push_wrepl_nbt_name>);
	});
}

} // namespace
