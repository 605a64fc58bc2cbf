// The event log records and file: the layouts from fixed values and
// computed offsets, what pull takes without checking, the file's record
// count, and allocation failures.
#include "ndr_mgmt/mgmt_util.h"
#include "published_record.h"

#include <korvi/gen/ndr_eventlog.h>
#include <korvi/security.h>

#include "ndr/typed_fn.h"

using namespace mgmt_test;

namespace {

struct dom_sid sid_of(const char *s)
{
	struct dom_sid sid = {};
	EXPECT_TRUE(dom_sid_parse(s, &sid)) << s;
	return sid;
}

template <typename T, auto Push>
Bytes push_rec(HPOOL_CTX *mem, const T *r, enum ndr_err_code *err = nullptr)
{
	return push(mem, Push, r, 0, err);
}

template <typename T, auto Pull>
enum ndr_err_code pull_rec(HPOOL_CTX *mem, const Bytes &b, T *r)
{
	struct ndr_pull *ndr = pull_over(mem, b, 0);
	memset(r, 0, sizeof(*r));
	enum ndr_err_code e = Pull(ndr, NDR_SCALARS | NDR_BUFFERS, r);
	return e == NDR_ERR_SUCCESS && ndr->offset != ndr->data_size ? NDR_ERR_UNREAD_BYTES : e;
}

struct EVENTLOGRECORD empty_record()
{
	struct EVENTLOGRECORD r = {};
	r.Length = 68;
	r.RecordNumber = 1;
	r.SourceName = "";
	r.Computername = "";
	r.Pad = "";
	return r;
}

} // namespace

TEST(EventlogRecords, RecordLayouts)
{
	Mem m;
	struct EVENTLOGRECORD r = empty_record();
	r.StringOffset = 999; // push ignores what the computed members hold
	r.Length2 = 5;
	Bytes b = push_rec<EVENTLOGRECORD, ndr_push_EVENTLOGRECORD>(m.ctx, &r);
	EXPECT_EQ(to_hex(b), to_hex(hex("44000000 4c664c65 01000000 000000000000000000000000000000000000000000000000"
	                                " 3c000000 00000000 3c000000 00000000 3c000000 0000 0000 00 000000 44000000")));
	EXPECT_EQ(ndr_size_EVENTLOGRECORD(&r, 0), 68u);

	const char *strs[1] = {"x"};
	uint8_t data[3] = {0xde, 0xad, 0x01};
	struct EVENTLOGRECORD f = empty_record();
	f.Length = 96;
	f.SourceName = "ab";
	f.Computername = "PC";
	f.UserSid = sid_of("S-1-5-32-544");
	f.NumStrings = 1;
	f.Strings = strs;
	f.DataLength = 3;
	f.Data = data;
	b = push_rec<EVENTLOGRECORD, ndr_push_EVENTLOGRECORD>(m.ctx, &f);
	ASSERT_EQ(b.size(), 96u);
	auto u32 = [&](size_t at) {
		return (uint32_t)(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24);
	};
	EXPECT_EQ(u32(36), 84u) << "StringOffset";
	EXPECT_EQ(u32(40), 16u) << "UserSidLength";
	EXPECT_EQ(u32(44), 68u) << "UserSidOffset";
	EXPECT_EQ(u32(52), 88u) << "DataOffset";
	EXPECT_EQ(to_hex(Bytes(b.begin() + 68, b.begin() + 96)),
	          to_hex(hex("01020000000000052000000020020000 78000000 dead01 00 60000000")));
	EXPECT_EQ(ndr_size_EVENTLOGRECORD(&f, 0), 96u);

	struct EVENTLOGRECORD back;
	ASSERT_EQ((pull_rec<EVENTLOGRECORD, ndr_pull_EVENTLOGRECORD>(m.ctx, b, &back)), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.SourceName, "ab");
	EXPECT_STREQ(back.Reserved, "LfLe");
	EXPECT_TRUE(dom_sid_equal(&back.UserSid, &f.UserSid));
	EXPECT_STREQ(back.Strings[0], "x");
	EXPECT_EQ(back.Data[2], 0x01);
	EXPECT_EQ(back.Length2, 96u);

	// pull takes a wrong signature and offsets as they come, and an empty
	// SID window gives the all-zero SID
	Bytes odd = hex("44000000 58585858 01000000 000000000000000000000000000000000000000000000000"
	                " 01000000 00000000 02000000 00000000 03000000 0000 0000 00 000000 45000000");
	ASSERT_EQ((pull_rec<EVENTLOGRECORD, ndr_pull_EVENTLOGRECORD>(m.ctx, odd, &back)), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.Reserved, "XXXX");
	EXPECT_EQ(back.StringOffset, 1u);
	EXPECT_EQ(back.Length2, 0x45u);
	struct dom_sid zero = {};
	EXPECT_TRUE(dom_sid_equal(&back.UserSid, &zero));

	// NULL strings fail to push; a SID window larger than what is left fails
	struct EVENTLOGRECORD bad = empty_record();
	bad.Pad = nullptr;
	enum ndr_err_code err;
	push_rec<EVENTLOGRECORD, ndr_push_EVENTLOGRECORD>(m.ctx, &bad, &err);
	EXPECT_EQ(err, NDR_ERR_CHARCNV);
	Bytes big = odd;
	big[40] = 0xff;
	EXPECT_NE((pull_rec<EVENTLOGRECORD, ndr_pull_EVENTLOGRECORD>(m.ctx, big, &back)), NDR_ERR_SUCCESS);
}

// Records of the published layout read where their offsets put the parts:
// the SID after the gap that puts it on a 4-byte boundary, the closing
// length right after data that ends on one. Walking the parts instead read
// the SID two bytes early and took the closing length for a pad.
TEST(EventlogRecords, PartsReadWhereTheirOffsetsPutThem)
{
	const Bytes sid = hex("010500000000000515000000010000000200000003000000f4010000"); // S-1-5-21-1-2-3-500
	struct {
		const char *what;
		evt_test::published_record r;
	} cases[] = {
	        {"SID after a gap", {1, 1, 2, 1000, 1, 3, "abc", "PC", sid, {"one", "two"}, {0xca, 0xfe, 0x01}}},
	        {"data ending on a boundary", {2, 1, 2, 7, 2, 0, "ab", "PC", {}, {"x"}, {1, 2, 3, 4}}},
	        {"both", {3, 1, 2, 7, 2, 0, "a", "host", sid, {}, {1, 2, 3, 4, 5, 6, 7, 8}}},
	        {"names only", {4, 1, 2, 7, 2, 0, "a", "b", {}, {}, {}}},
	};
	Mem m;
	struct dom_sid want_sid = sid_of("S-1-5-21-1-2-3-500");
	struct dom_sid zero = {};
	std::vector<Bytes> all;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		evt_test::published_offsets o;
		Bytes b = evt_test::lay_out(c.r, &o);
		all.push_back(b);
		struct EVENTLOGRECORD back;
		ASSERT_EQ((pull_rec<EVENTLOGRECORD, ndr_pull_EVENTLOGRECORD>(m.ctx, b, &back)), NDR_ERR_SUCCESS);
		EXPECT_EQ(back.RecordNumber, c.r.number);
		EXPECT_EQ(back.EventID, c.r.event_id);
		EXPECT_STREQ(back.SourceName, c.r.source.c_str());
		EXPECT_STREQ(back.Computername, c.r.computer.c_str());
		EXPECT_TRUE(dom_sid_equal(&back.UserSid, c.r.sid.empty() ? &zero : &want_sid));
		ASSERT_EQ(back.NumStrings, c.r.strings.size());
		for (size_t i = 0; i < c.r.strings.size(); i++) {
			EXPECT_STREQ(back.Strings[i], c.r.strings[i].c_str());
		}
		EXPECT_EQ(Bytes(back.Data, back.Data + back.DataLength), c.r.data);
		EXPECT_STREQ(back.Pad, "");
		EXPECT_EQ(back.Length2, o.length);
		EXPECT_EQ(back.UserSidOffset, o.sid);
	}
	// a file of them: each record ends where its length says
	Bytes file = evt_test::published_file(all, 1);
	struct EVENTLOG_EVT_FILE f;
	ASSERT_EQ((pull_rec<EVENTLOG_EVT_FILE, ndr_pull_EVENTLOG_EVT_FILE>(m.ctx, file, &f)), NDR_ERR_SUCCESS);
	EXPECT_EQ(f.records[3].RecordNumber, 4u);
	EXPECT_STREQ(f.records[2].Computername, "host");
	EXPECT_EQ(f.eof.RecordSizeEnd, 40u);
}

// Offsets that put a part outside the record, over another part or past
// what its length allows are refused, as is a length the bytes do not
// hold; a record our push wrote reads back as it did.
TEST(EventlogRecords, PartsOutOfPlaceAreRefused)
{
	evt_test::published_record r = {
	        1, 1, 2, 1000, 1, 3, "abc", "PC", hex("01020000000000052000000020020000"), {"one"}, {1, 2, 3}};
	evt_test::published_offsets o;
	const Bytes good = evt_test::lay_out(r, &o);
	ASSERT_EQ(o.sid, 72u);
	ASSERT_EQ(o.strings, 88u);
	ASSERT_EQ(o.data, 96u);
	ASSERT_EQ(o.length, 104u);
	struct {
		const char *what;
		size_t at;
		uint32_t value;
	} cases[] = {
	        {"SID over the names", 44, 68},
	        {"SID into the fixed part", 44, 40},
	        {"SID past the end", 40, 40},
	        {"SID length beyond the record", 40, 0x7fffffff},
	        {"SID length short of the SID", 40, 8},
	        {"strings over the SID", 36, 84},
	        {"strings at the closing length", 36, 100},
	        {"data over the strings", 52, 92},
	        {"data before the strings", 52, 80},
	        {"data past the end", 48, 8},
	        {"data offset wrapping", 52, 0xfffffffe},
	        {"length short of the parts", 0, 96},
	        {"length below the fixed part", 0, 56},
	        {"length beyond the bytes", 0, 108},
	};
	Mem m;
	struct EVENTLOGRECORD back;
	ASSERT_EQ((pull_rec<EVENTLOGRECORD, ndr_pull_EVENTLOGRECORD>(m.ctx, good, &back)), NDR_ERR_SUCCESS);
	for (const auto &c : cases) {
		Bytes b = good;
		evt_test::put32(b, c.at, c.value);
		EXPECT_NE((pull_rec<EVENTLOGRECORD, ndr_pull_EVENTLOGRECORD>(m.ctx, b, &back)), NDR_ERR_SUCCESS) << c.what;
	}
}

TEST(EventlogRecords, HeaderEofAndKvf)
{
	Mem m;
	struct EVENTLOGHEADER h = {};
	h.HeaderSize = 7;
	h.StartOffset = 0x30;
	h.EndOffset = 0x58;
	h.CurrentRecordNumber = 1;
	h.OldestRecordNumber = 1;
	h.MaxSize = 0x10000;
	h.Flags = ELF_LOGFILE_HEADER_DIRTY;
	EXPECT_EQ(to_hex(push_rec<EVENTLOGHEADER, ndr_push_EVENTLOGHEADER>(m.ctx, &h)),
	          to_hex(hex("30000000 4c664c65 01000000 01000000 30000000 58000000 01000000 01000000 00000100"
	                     " 01000000 00000000 30000000")));
	struct EVENTLOGEOF e = {};
	e.BeginRecord = 0x30;
	EXPECT_EQ(to_hex(push_rec<EVENTLOGEOF, ndr_push_EVENTLOGEOF>(m.ctx, &e)),
	          to_hex(hex("28000000 11111111 22222222 33333333 44444444 30000000 00000000 00000000 00000000"
	                     " 28000000")));

	struct eventlog_Record_kvf k = {};
	k.source_name = "";
	k.computer_name = "";
	Bytes b = push_rec<eventlog_Record_kvf, ndr_push_eventlog_Record_kvf>(m.ctx, &k);
	ASSERT_EQ(b.size(), 88u);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 4, b.begin() + 8)), "654c664c");
	EXPECT_EQ(to_hex(Bytes(b.begin() + 56, b.end())),
	          to_hex(hex("02000000 0000 02000000 0000 00000000 00000000 00000000 00000000 00000000")));
	uint8_t one = 0x7f;
	k.data = data_blob_const(&one, 1);
	k.padding = 0xaabbccdd;
	b = push_rec<eventlog_Record_kvf, ndr_push_eventlog_Record_kvf>(m.ctx, &k);
	ASSERT_EQ(b.size(), 89u);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 85, b.end())), "ddccbbaa") << "padding at the odd offset 85";
	struct eventlog_Record_kvf kb;
	ASSERT_EQ((pull_rec<eventlog_Record_kvf, ndr_pull_eventlog_Record_kvf>(m.ctx, b, &kb)), NDR_ERR_SUCCESS);
	EXPECT_EQ(kb.data.length, 1u);
	EXPECT_EQ(kb.padding, 0xaabbccddu);

	// num_of_strings: 256 pulls, 257 does not
	std::vector<const char *> many(257, "");
	k.strings = many.data();
	for (uint16_t count : {256, 257}) {
		k.num_of_strings = count;
		b = push_rec<eventlog_Record_kvf, ndr_push_eventlog_Record_kvf>(m.ctx, &k);
		EXPECT_EQ((pull_rec<eventlog_Record_kvf, ndr_pull_eventlog_Record_kvf>(m.ctx, b, &kb)),
		          count == 256 ? NDR_ERR_SUCCESS : NDR_ERR_RANGE);
	}

	char *s = ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_EVENTLOGHEADER>, "h", &h);
	ASSERT_NE(s, nullptr);
	EXPECT_NE(std::string(s).find("Flags                    : ELF_LOGFILE_HEADER_DIRTY (1)"), std::string::npos)
	        << s;
	h.Flags = (enum EVENTLOG_HEADER_FLAGS)3;
	s = ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_EVENTLOGHEADER>, "h", &h);
	EXPECT_NE(std::string(s).find("UNKNOWN_ENUM_VALUE (3)"), std::string::npos) << s;
}

// The file holds current - oldest records between header and EOF; a
// current number below the oldest is refused both ways.
TEST(EventlogRecords, FileRecordCount)
{
	Mem m;
	struct EVENTLOGRECORD recs[10];
	for (auto &r : recs) {
		r = empty_record();
	}
	struct EVENTLOG_EVT_FILE f = {};
	f.hdr.CurrentRecordNumber = 11;
	f.hdr.OldestRecordNumber = 1;
	f.records = recs;
	Bytes b = push_rec<EVENTLOG_EVT_FILE, ndr_push_EVENTLOG_EVT_FILE>(m.ctx, &f);
	ASSERT_EQ(b.size(), 48u + 10 * 68 + 40);
	struct EVENTLOG_EVT_FILE back;
	ASSERT_EQ((pull_rec<EVENTLOG_EVT_FILE, ndr_pull_EVENTLOG_EVT_FILE>(m.ctx, b, &back)), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.records[9].RecordNumber, 1u);
	EXPECT_EQ(back.eof.RecordSizeEnd, 0x28u);

	f.hdr.CurrentRecordNumber = 1;
	b = push_rec<EVENTLOG_EVT_FILE, ndr_push_EVENTLOG_EVT_FILE>(m.ctx, &f);
	ASSERT_EQ(b.size(), 88u) << "no records: the EOF at 48";
	EXPECT_EQ(b[48], 0x28);

	f.hdr.OldestRecordNumber = 2;
	enum ndr_err_code err;
	push_rec<EVENTLOG_EVT_FILE, ndr_push_EVENTLOG_EVT_FILE>(m.ctx, &f, &err);
	EXPECT_EQ(err, NDR_ERR_RANGE);
	b[28] = 2; // OldestRecordNumber 2 above CurrentRecordNumber 1
	EXPECT_EQ((pull_rec<EVENTLOG_EVT_FILE, ndr_pull_EVENTLOG_EVT_FILE>(m.ctx, b, &back)), NDR_ERR_RANGE);
	// a count the bytes cannot hold fails before anything is allocated
	b[24] = 0xff;
	b[27] = 0x7f;
	EXPECT_NE((pull_rec<EVENTLOG_EVT_FILE, ndr_pull_EVENTLOG_EVT_FILE>(m.ctx, b, &back)), NDR_ERR_SUCCESS);
}

TEST(EventlogRecords, AllocationFailuresOverPulls)
{
	const char *strs[2] = {"one", "two"};
	uint8_t data[2] = {1, 2};
	struct EVENTLOGRECORD recs[2] = {empty_record(), empty_record()};
	recs[1].SourceName = "src";
	recs[1].UserSid = sid_of("S-1-5-21-1-2-3-500");
	recs[1].NumStrings = 2;
	recs[1].Strings = strs;
	recs[1].DataLength = 2;
	recs[1].Data = data;
	// a record is read by its length, which must be its size
	recs[1].Length = (uint32_t)ndr_size_EVENTLOGRECORD(&recs[1], 0);
	struct EVENTLOG_EVT_FILE f = {};
	f.hdr.CurrentRecordNumber = 3;
	f.hdr.OldestRecordNumber = 1;
	f.records = recs;
	Mem m;
	Bytes b = push_rec<EVENTLOG_EVT_FILE, ndr_push_EVENTLOG_EVT_FILE>(m.ctx, &f);
	ASSERT_FALSE(b.empty());
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		struct EVENTLOG_EVT_FILE r;
		return korvi::test::pull_scratch(mem, blob, &r, ndr_pull_EVENTLOG_EVT_FILE);
	});
	// and a record of the published layout, read by its offsets
	evt_test::published_record p = {
	        1, 1, 2, 1000, 1, 3, "abc", "PC", hex("01020000000000052000000020020000"), {"one", "two"}, {1, 2, 3, 4}};
	Bytes pb = evt_test::lay_out(p);
	DATA_BLOB pblob = data_blob_const(pb.data(), pb.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		struct EVENTLOGRECORD r;
		return korvi::test::pull_scratch(mem, pblob, &r, ndr_pull_EVENTLOGRECORD);
	});
}
