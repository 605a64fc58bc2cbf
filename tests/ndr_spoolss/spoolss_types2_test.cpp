// Driver, directory, document, form, port, monitor, notification,
// user-level, printer-value, port-monitor, bidirectional and property
// records: the worked vectors, the offset tables under NDR and NDR64,
// computed members, levels without arms and mismatched discriminants.
#include "ndr_spoolss/spoolss_util.h"

#include "common/ndr_alloc_fail.h"

#include <type_traits>

using namespace spoolss_test;

namespace {

// The match is on exact text at any position, so the column padding before the colon in the
// callers' needles counts: "version                  : 0x00000002 (2)" fails if the printer's
// field width changes.
bool has(const std::string &text, const char *needle)
{
	return text.find(needle) != std::string::npos;
}

// The add-driver records are reached through their container: its level,
// the union's copy and the referent id (12 bytes, 24 under NDR64), then
// the record.
Bytes push_add_driver(HPOOL_CTX *mem, uint32_t level, void *rec, uint32_t flags = 0, enum ndr_err_code *err = nullptr)
{
	// The union starts out null, so a null rec pushes a container that holds its two level words
	// and a zero referent.
	struct spoolss_AddDriverInfoCtr ctr = {level, {}};
	// The union's arms are pointers to the records, so storing through info1 serves whatever level
	// is given. The void pointer drops the type check: rec must point to the record type that
	// level selects, or the push reads the wrong layout.
	ctr.info.info1 = (struct spoolss_AddDriverInfo1 *)rec;
	return push(mem, ndr_push_spoolss_AddDriverInfoCtr, &ctr, flags, err);
}

// Takes bytes made by push_add_driver with the same flags. The head is three 4-byte words under
// NDR32 and three 8-byte slots under NDR64, so the wrong flags would cut in the middle of the
// record.
Bytes record_of(const Bytes &b, uint32_t flags = 0)
{
	size_t head = (flags & NDR_FLAG_NDR64) ? 24 : 12;
	// Bytes shorter than the head give an empty result, which keeps begin() + head inside the
	// vector when a push failed early. Callers then fail on their size comparison.
	return b.size() < head ? Bytes() : Bytes(b.begin() + head, b.end());
}

// How many allocation failures a pull of the level-101 driver record in b
// meets on the way, each ending in an error.
size_t driver101_alloc_failures(const Bytes &b)
{
	// The driver union carries no discriminant of its own on this wire, so its level is registered
	// for the address r before the pull, which looks it up under that same address. Swapping the
	// two calls would leave the pull without a level.
	auto pull101 = [](struct ndr_pull *ndr, int flags, union spoolss_DriverInfo *r) {
		NDR_CHECK(ndr_pull_set_switch_value(ndr, r, 101));
		return ndr_pull_spoolss_DriverInfo(ndr, flags, r);
	};
	union spoolss_DriverInfo back;
	memset(&back, 0, sizeof(back));
	DATA_BLOB wire = data_blob_const(b.data(), b.size());
	// The helper runs the lambda with a pool of its own and counts the failures. The blob and the
	// result union are captured by reference and are used again on every run, so both have to live
	// until the count is returned.
	return korvi::test::ndr_alloc_failures(
	        [&](HPOOL_CTX *mem) { return korvi::test::pull_scratch(mem, wire, &back, pull101); });
}

// The name vectors go through the add-driver container, where the string is reached by a referent
// id; DriverInfo1 further down reaches the same text by a relative offset. The two encodings of
// "ab" take 22 and 10 bytes, so sizes from one part don't carry over to the other.
TEST(SpoolssTypes2, PatternVectors)
{
	Mem m;
	const char *ab = "ab", *empty = "";
	struct Case {
		const char *what;
		const char *name;
		// For "ab" the words are the referent id, then size 3, offset 0 and length 3, counted in
		// 16-bit units with the terminator, then 6 bytes of text. An empty name still has one
		// unit, the zero, while a null name is a lone zero referent.
		const char *wire;
	} cases[] = {
	        {"a name", ab, "00000200 03000000 00000000 03000000 610062000000"},
	        {"no name", nullptr, "00000000"},
	        {"an empty name", empty, "00000200 01000000 00000000 01000000 0000"},
	};
	for (const Case &c : cases) {
		struct spoolss_AddDriverInfo1 r = {c.name};
		Bytes b = push_add_driver(m.ctx, 1, &r);
		// the record's own referent id differs from the container's
		Bytes rec = record_of(b);
		Bytes want = hex(c.wire);
		ASSERT_EQ(rec.size(), want.size()) << c.what;
		// The first four bytes are left out because the id's value depends on how many pointers
		// came before it; the next line compares just whether it is zero. For the null name the
		// record is 4 bytes long and both ranges here are empty.
		EXPECT_EQ(Bytes(rec.begin() + 4, rec.end()), Bytes(want.begin() + 4, want.end())) << c.what;
		EXPECT_EQ(le32(rec, 0) != 0, c.name != nullptr) << c.what;
		struct spoolss_AddDriverInfoCtr back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_AddDriverInfoCtr, b, &back), NDR_ERR_SUCCESS) << c.what;
		// A null name and an empty one must stay different after the round trip: "" has to come
		// back as a pointer to an empty string, not as null.
		EXPECT_EQ(back.info.info1->driver_name == nullptr, c.name == nullptr) << c.what;
		if (c.name != nullptr) {
			EXPECT_STREQ(back.info.info1->driver_name, c.name) << c.what;
		}
	}
	// a wire length above its size, and a missing terminator
	struct spoolss_AddDriverInfoCtr back;
	// The words are the level twice, the container's referent, the name's referent, then size 2,
	// offset 0 and length 3. Three units cannot lie in an array of two. The next vector has size
	// and length 2, but its two units are 'a' and 'b' with no zero behind them, and it ends in the
	// same error.
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_AddDriverInfoCtr,
	               hex("01000000 01000000 00000200 00000200 02000000 00000000 03000000 610062000000"), &back),
	          NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_AddDriverInfoCtr,
	               hex("01000000 01000000 00000200 00000200 02000000 00000000 02000000 61006200"), &back),
	          NDR_ERR_ARRAY_SIZE);
	enum ndr_err_code err;
	struct spoolss_AddDriverInfoCtr ctr = {1, {}};
	push(m.ctx, ndr_push_spoolss_AddDriverInfoCtr, &ctr, 0, &err, 0x400);
	EXPECT_EQ(err, NDR_ERR_FLAGS);

	// a relative record pushed by itself counts from its own start
	struct spoolss_DriverInfo1 d1 = {ab};
	Bytes b = push(m.ctx, ndr_push_spoolss_DriverInfo1, &d1);
	// The offset word takes bytes 0 to 3 and holds 4, so the 6 bytes of "ab" and its zero follow
	// at once and the whole is 10 bytes.
	EXPECT_EQ(b, hex("04000000 610062000000"));
	struct ndr_pull *pl = pull_over(m.ctx, b);
	struct spoolss_DriverInfo1 d1b = {};
	ASSERT_EQ(ndr_pull_spoolss_DriverInfo1(pl, NDR_SCALARS | NDR_BUFFERS, &d1b), NDR_ERR_SUCCESS);
	// The text is read out of line: the cursor returns to the end of the 4-byte scalar part, and
	// the furthest byte reached, 10, is kept in relative_highest_offset. Code that wants the end
	// of such a record has to read the latter.
	EXPECT_EQ(pl->offset, 4u);
	EXPECT_EQ(pl->relative_highest_offset, 10u);
	EXPECT_EQ(ndr_size_spoolss_DriverInfo1(&d1, 0), 10u);
	union spoolss_DriverInfo u;
	memset(&u, 0, sizeof(u));
	u.info1 = d1;
	// Measured through the union the same record needs 16 bytes, not 10, so the record's size
	// function cannot stand in for the union's when a buffer size is computed.
	EXPECT_EQ(ndr_size_spoolss_DriverInfo(&u, 1, 0), 16u);

	// values outside the tables travel unchanged
	struct spoolss_AddDriverInfo2 a2 = {};
	// The cast puts a number into the enum that has no name there. The printer shows it with its
	// value instead of failing.
	a2.version = (enum spoolss_DriverOSVersion)7;
	std::string text = NDRGEN_PRINT(m.ctx, spoolss_AddDriverInfo2, "r", &a2);
	EXPECT_TRUE(has(text, "version                  : UNKNOWN_ENUM_VALUE (7)")) << text;
	struct spoolss_DriverInfo5 d5 = {};
	d5.driver_attributes = 0x803;
	text = NDRGEN_PRINT(m.ctx, spoolss_DriverInfo5, "r", &d5);
	// The raw word is printed first and then the named bits with 1 or 0. 0x803 has the bits 0x800,
	// 0x2 and 0x1 set, so the XPS line reads 1 and the CLASS line reads 0.
	EXPECT_TRUE(has(text, "driver_attributes        : 0x00000803 (2051)")) << text;
	EXPECT_TRUE(has(text, "1: PRINTER_DRIVER_XPS")) << text;
	EXPECT_TRUE(has(text, "0: PRINTER_DRIVER_CLASS")) << text;
	// A null record pointer prints a marker text, so a dump of a half-filled structure still
	// completes.
	EXPECT_TRUE(has(NDRGEN_PRINT(m.ctx, spoolss_DriverInfo5, "r", (struct spoolss_DriverInfo5 *)nullptr),
	                "UNEXPECTED NULL POINTER"));
}

// Works from single records to the container around them: the layout of level 2, the computed list
// size of level 3, the aligned 64-bit members of levels 6 and 8, then the levels and discriminants
// the container takes or refuses. The bytes come from push_add_driver, and record_of strips the
// head where offsets within the record matter.
TEST(SpoolssTypes2, AddDriverRecords)
{
	Mem m;
	const char *ab = "ab";
	struct spoolss_AddDriverInfo2 a2 = {};
	a2.version = SPOOLSS_DRIVER_VERSION_200X;
	a2.driver_name = ab;
	Bytes r2 = record_of(push_add_driver(m.ctx, 2, &a2));
	// 4 bytes of version and five 4-byte referents make 24, the string's three count words 12 and
	// "ab" with its zero 6, which gives 42.
	ASSERT_EQ(r2.size(), 42u);
	EXPECT_EQ(le32(r2, 0), 3u);
	EXPECT_NE(le32(r2, 4), 0u);
	// The first 16 bytes are the four strings that were left null. The deferred text of
	// driver_name comes after them, since pointees follow the whole scalar part.
	EXPECT_EQ(to_hex(Bytes(r2.begin() + 8, r2.end())), "00000000000000000000000000000000"
	                                                   "03000000"
	                                                   "00000000"
	                                                   "03000000"
	                                                   "610062000000");

	// computed list sizes: units of the strings, their zeros and the
	// closing empty string; 0 for no list
	const char *five[] = {"abcde", nullptr};
	const char *none[] = {nullptr};
	// The stored size is 0 in these lists; the count on the wire has to come from the strings
	// themselves.
	struct spoolss_StringArray l5 = {0, five}, l0 = {0, none}, lnull = {0, nullptr};
	struct {
		struct spoolss_StringArray *list;
		uint32_t count;
	} lists[] = {{&l5, 7}, {&l0, 1}, {&lnull, 1}, {nullptr, 0}};
	for (auto &c : lists) {
		struct spoolss_AddDriverInfo3 a3 = {};
		// A wrong size is set on purpose: the push has to ignore it and write the computed count,
		// even 0 for the null list.
		a3._ndr_size_dependent_files = 100;
		a3.dependent_files = c.list;
		Bytes b = record_of(push_add_driver(m.ctx, 3, &a3));
		// The version and eight string referents take 36 bytes, so the list's size stands at 36
		// and the list's own referent at 40.
		EXPECT_EQ(le32(b, 36), c.count);
		EXPECT_EQ(le32(b, 40) != 0, c.list != nullptr);
	}
	// a pulled count is kept as read; set-values printing recomputes it
	struct spoolss_AddDriverInfo3 a3 = {};
	a3.dependent_files = &l5;
	Bytes b = push_add_driver(m.ctx, 3, &a3);
	// 12 bytes of container head plus 36 lead to the low byte of the count. It was 7 and the other
	// three bytes are 0, so the word now reads 100 while the array behind it still has 7 units.
	b[12 + 36] = 100;
	struct spoolss_AddDriverInfoCtr back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_AddDriverInfoCtr, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.info.info3->_ndr_size_dependent_files, 100u);
	EXPECT_STREQ(back.info.info3->dependent_files->string[0], "abcde");
	EXPECT_TRUE(has(NDRGEN_PRINT(m.ctx, spoolss_AddDriverInfo3, "r", back.info.info3),
	                "_ndr_size_dependent_files: 0x00000064 (100)"));
	// The set-values print shows what a push would write, 7, whereas the plain print just above
	// shows the member as it was pulled, 100.
	EXPECT_TRUE(has(SPOOLSS_PRINT_SET_VALUES(m.ctx, spoolss_AddDriverInfo3, back.info.info3),
	                "_ndr_size_dependent_files: 0x00000007 (7)"));

	// the offset tables of levels 6 and 8 under both syntaxes (no strings
	// or lists, so the record is its scalar part)
	struct Offsets {
		// Under NDR32 the date at 52 ends at 60, and the 8-aligned version moves up to 64. Under
		// NDR64 the date ends at 112, already a multiple of 8, so there is no gap. Four referents
		// follow the version: 64 + 8 + 16 = 88, and 112 + 8 + 32 = 152.
		uint32_t flags;
		size_t date6, version6, scalars6, date8, version8, scalars8;
	} tables[] = {{0, 52, 64, 88, 120, 128, 136}, {NDR_FLAG_NDR64, 104, 112, 152, 208, 216, 224}};
	for (const Offsets &t : tables) {
		struct spoolss_AddDriverInfo8 a8 = {};
		a8.version = SPOOLSS_DRIVER_VERSION_200X;
		// The 64-bit values have different halves so that reading 32 bits identifies both the
		// member and its low half. Little-endian order puts 0x55667788 first.
		a8.driver_date = 0x1122334455667788ull;
		a8.driver_version = 0x0102030405060708ull;
		a8.min_inbox_driver_ver_date = 0xAAAAAAAABBBBBBBBull;
		a8.min_inbox_driver_ver_version = 0xCCCCCCCCDDDDDDDDull;
		Bytes s8 = record_of(push_add_driver(m.ctx, 8, &a8, t.flags), t.flags);
		// under NDR32 the 8-aligned record starts 4 bytes after the header
		size_t pad = (t.flags & NDR_FLAG_NDR64) ? 0 : 4;
		ASSERT_EQ(s8.size(), pad + t.scalars8) << t.flags;
		EXPECT_EQ(le32(s8, pad + t.date6), 0x55667788u) << t.flags;
		EXPECT_EQ(le32(s8, pad + t.version6), 0x05060708u) << t.flags;
		EXPECT_EQ(le32(s8, pad + t.date8), 0xBBBBBBBBu) << t.flags;
		EXPECT_EQ(le32(s8, pad + t.version8), 0xDDDDDDDDu) << t.flags;
		if (pad) {
			// The date starts at 52, so date6 + 8 is 60, the first of the four filler bytes before
			// 64. They have to be written as zeros.
			EXPECT_EQ(le32(s8, pad + t.date6 + 8), 0u) << "padding before driver_version";
		}
		struct spoolss_AddDriverInfo6 a6 = {};
		a6.driver_version = 1;
		// With no strings set, level 6 ends where its scalars end, at 88 or 152; the inbox driver
		// members of level 8 lie behind that point.
		EXPECT_EQ(record_of(push_add_driver(m.ctx, 6, &a6, t.flags), t.flags).size(), pad + t.scalars6);
	}

	// the container: levels without an arm, discriminants that differ
	struct spoolss_AddDriverInfoCtr ctr = {6, {}};
	// A null record is valid at a level that has an arm: the level goes out twice and the referent
	// is 0. The pull then succeeds and leaves the arm null.
	Bytes nul = push(m.ctx, ndr_push_spoolss_AddDriverInfoCtr, &ctr);
	EXPECT_EQ(nul, hex("06000000 06000000 00000000"));
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_AddDriverInfoCtr, nul, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.info.info6, nullptr);
	EXPECT_EQ(push(m.ctx, ndr_push_spoolss_AddDriverInfoCtr, &ctr, NDR_FLAG_NDR64).size(), 24u);
	// 5 and 7 are levels of the DriverInfo union but not of the add-driver container, so the same
	// number succeeds in one union and is refused in the other.
	for (uint32_t level : {5u, 7u}) {
		ctr.level = level;
		enum ndr_err_code err;
		push(m.ctx, ndr_push_spoolss_AddDriverInfoCtr, &ctr, 0, &err);
		EXPECT_EQ(err, NDR_ERR_BAD_SWITCH) << level;
		EXPECT_TRUE(has(NDRGEN_PRINT(m.ctx, spoolss_AddDriverInfoCtr, "c", &ctr), "UNKNOWN LEVEL"));
	}
	// Both 8 and 6 have an arm here, so it is the disagreement of the two words alone that ends
	// the pull.
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_AddDriverInfoCtr, hex("08000000 06000000 00000000"), &back),
	          NDR_ERR_BAD_SWITCH);
}

// DriverInfo is the reply-side union: its strings are offsets into a buffer of known size, and it
// has no level word. Each push or pull therefore needs the level registered for the union's
// address beforehand, which push_in_buffer and pull_union take as an argument.
TEST(SpoolssTypes2, DriverRecordsAndUnion)
{
	Mem m;
	struct {
		uint32_t level;
		size_t fixed;
	} sizes[] = {{1, 4}, {2, 24}, {3, 40}, {4, 44}, {5, 36}, {6, 80}, {7, 20}, {8, 120}};
	for (auto &s : sizes) {
		union spoolss_DriverInfo u;
		memset(&u, 0, sizeof(u));
		// The buffer is exactly the fixed size, so a record that needed even one more byte would
		// not fit.
		Bytes b = push_in_buffer(m.ctx, ndr_push_spoolss_DriverInfo, &u, s.level, (int)s.fixed);
		EXPECT_EQ(b.size(), s.fixed) << s.level;
		EXPECT_EQ(ndr_size_spoolss_DriverInfo(&u, s.level, 0), s.fixed) << s.level;
	}
	// levels without an arm marshal nothing, even in both phases
	union spoolss_DriverInfo u;
	memset(&u, 0, sizeof(u));
	// This differs from the add-driver container, which returns an error for a level without an
	// arm. Here the push succeeds with its offset still at 0, and the pull succeeds on no bytes at
	// all.
	for (uint32_t level : {0u, 9u, 100u}) {
		struct ndr_push *p = ndr_push_init_ctx(m.ctx);
		ASSERT_EQ(ndr_push_set_switch_value(p, &u, level), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr_push_spoolss_DriverInfo(p, NDR_SCALARS | NDR_BUFFERS, &u), NDR_ERR_SUCCESS);
		EXPECT_EQ(p->offset, 0u);
		union spoolss_DriverInfo back;
		EXPECT_EQ(pull_union(m.ctx, ndr_pull_spoolss_DriverInfo, Bytes(), &back, level), NDR_ERR_SUCCESS);
	}
	// level 6 after a 4-byte item: the record starts 8-aligned and its
	// offsets count from there; the strings go to the end, name last
	const char *name = "drv", *arch = "x64";
	u.info6.driver_name = name;
	u.info6.architecture = arch;
	u.info6.driver_version = 0x77;
	struct ndr_push *outer = ndr_push_init_ctx(m.ctx);
	struct ndr_push *sub = nullptr;
	// The subcontext of 128 bytes supplies the end from which the strings are laid out backwards.
	// The item, the level and the union have to be pushed into sub between start and end; the
	// bytes reach outer when the subcontext is closed.
	ASSERT_EQ(ndr_push_subcontext_start(outer, &sub, 0, 128), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_uint32(sub, NDR_SCALARS, 0xEEEEEEEE), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_set_switch_value(sub, &u, 6), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_spoolss_DriverInfo(sub, NDR_SCALARS | NDR_BUFFERS, &u), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_subcontext_end(outer, sub, 0, 128), NDR_ERR_SUCCESS);
	Bytes b(outer->data, outer->data + outer->offset);
	// Bytes 4 to 7 are the filler that takes the record from 4 up to 8.
	EXPECT_EQ(le32(b, 4), 0u);
	// "drv" with its zero is 8 bytes and stands at 120 in the buffer. Offsets count from the
	// record at 8, so the word holds 112; "x64" lies at 112 and its word holds 104.
	EXPECT_EQ(le32(b, 8 + 4), 128u - 8 - 8);  // driver_name: last 8 bytes
	EXPECT_EQ(le32(b, 8 + 8), 128u - 8 - 16); // architecture below it
	EXPECT_EQ(le32(b, 8 + 56), 0x77u);
	struct ndr_pull *pl = pull_over(m.ctx, b);
	uint32_t skip;
	// The leading item has to be consumed first. The pull then begins at 4, aligns to 8 as the
	// push did, and counts the offsets from the same base.
	ASSERT_EQ(ndr_pull_uint32(pl, NDR_SCALARS, &skip), NDR_ERR_SUCCESS);
	union spoolss_DriverInfo back;
	memset(&back, 0, sizeof(back));
	ASSERT_EQ(ndr_pull_set_switch_value(pl, &back, 6), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_spoolss_DriverInfo(pl, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.info6.architecture, "x64");
	EXPECT_EQ(back.info6.driver_version, 0x77u);
}

// Covers the counted array of file records inside level 101: its layout, its absence, and a count
// that the buffer cannot back. The same record is pushed repeatedly with changes, so the order of
// the blocks matters.
TEST(SpoolssTypes2, DriverInfo101Files)
{
	Mem m;
	const char *names[3] = {"a.dll", "b.ini", "c.hlp"};
	struct spoolss_DriverFileInfo files[3] = {};
	for (int i = 0; i < 3; i++) {
		files[i].file_name = names[i];
		// The types and versions differ per entry, so a record read at the wrong stride or in the
		// wrong order gives a wrong number.
		files[i].file_type = (enum spoolss_DriverFileType)i;
		files[i].file_version = 10 + i;
	}
	const char *drv = "drv";
	const char *prev[] = {"old", nullptr};
	const char **prevp = prev;
	union spoolss_DriverInfo u;
	memset(&u, 0, sizeof(u));
	u.info101.driver_name = drv;
	u.info101.file_info = files;
	u.info101.file_count = 3;
	u.info101.previous_names = prevp;
	u.info101.driver_version = 5;
	Bytes b = push_in_buffer(m.ctx, ndr_push_spoolss_DriverInfo, &u, 101, 256);
	ASSERT_EQ(b.size(), 256u);
	// the records stand at file_info's offset with no count before them
	uint32_t at = le32(b, 12);
	EXPECT_EQ(le32(b, 16), 3u);
	// A file record is 12 bytes: name offset, type, version. The first type is thus at 4, the
	// first version at 8 and the second record's type at 12 + 4.
	EXPECT_EQ(le32(b, at + 4), 0u);
	EXPECT_EQ(le32(b, at + 8), 10u);
	EXPECT_EQ(le32(b, at + 12 + 4), 1u);
	union spoolss_DriverInfo back;
	ASSERT_EQ(pull_union(m.ctx, ndr_pull_spoolss_DriverInfo, b, &back, 101), NDR_ERR_SUCCESS);
	ASSERT_NE(back.info101.file_info, nullptr);
	EXPECT_STREQ(back.info101.file_info[2].file_name, "c.hlp");
	EXPECT_EQ(back.info101.file_info[2].file_version, 12u);
	EXPECT_STREQ(back.info101.previous_names[0], "old");
	EXPECT_EQ(back.info101.driver_version, 5u);

	// no files: a zero offset and nothing behind it
	u.info101.file_info = nullptr;
	u.info101.file_count = 0;
	b = push_in_buffer(m.ctx, ndr_push_spoolss_DriverInfo, &u, 101, 256);
	EXPECT_EQ(le32(b, 12), 0u);
	ASSERT_EQ(pull_union(m.ctx, ndr_pull_spoolss_DriverInfo, b, &back, 101), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.info101.file_info, nullptr);
	// a count the bytes left cannot hold is refused before allocating
	u.info101.file_info = files;
	u.info101.file_count = 3;
	b = push_in_buffer(m.ctx, ndr_push_spoolss_DriverInfo, &u, 101, 256);
	// Three bytes of 0xFF make the count 0x00FFFFFF. At 12 bytes a record that is about 201
	// million bytes, against a buffer of 256.
	b[16] = 0xFF;
	b[17] = 0xFF;
	b[18] = 0xFF;
	EXPECT_NE(pull_union(m.ctx, ndr_pull_spoolss_DriverInfo, b, &back, 101), NDR_ERR_SUCCESS);
	// The count goes back to 3 first, so that the blob is valid again and the failures counted
	// next come from allocation and not from the bytes.
	b[16] = 3;
	b[17] = b[18] = 0;
	EXPECT_GT(driver101_alloc_failures(b), 5u);
}

// Every member of a driver record set to a value of its own; tag makes
// the strings longer or shorter, which moves what the reverse layout puts
// behind them by two bytes.
template <typename D>
void fill_driver(HPOOL_CTX *m, D &d, const std::string &tag)
{
	// The counter is shared by the strings of one record, which gives each its own ending even
	// where the label repeats. With the tag "x" the first string is "namex0" and the next one ends
	// in 1, so two swapped members show up in a printed comparison.
	int k = 0;
	auto s = [&](const char *what) -> const char * {
		// The strings belong to the pool m, as do the lists and file records below, so the record
		// can be used only as long as that pool exists.
		return hpool_asprintf(m, "%s%s%d", what, tag.c_str(), k++);
	};
	auto l = [&](const char *what) {
		// Three zeroed slots hold two strings, and the third stays null to end the list.
		auto **arr = hpool_zero_array(m, const char *, 3);
		arr[0] = s(what);
		arr[1] = s(what);
		return arr;
	};
	d.driver_name = s("name");
	// The member tests are settled at compile time per record type, so one body serves records
	// with different members. The counter advances just for strings that are really set, and the
	// endings therefore differ between levels.
	if constexpr (requires { d.version; })
		d.version = SPOOLSS_DRIVER_VERSION_200X;
	if constexpr (requires { d.size; })
		d.size = 0x1234;
	if constexpr (requires { d.architecture; })
		d.architecture = s("arch");
	// One member stands for a group: a record that has driver_path must also have data_file and
	// config_file, or the template does not compile for it. The later groups work the same way, so
	// a new record type with part of a group needs a test of its own.
	if constexpr (requires { d.driver_path; }) {
		d.driver_path = s("path");
		d.data_file = s("data");
		d.config_file = s("config");
	}
	if constexpr (requires { d.help_file; }) {
		d.help_file = s("help");
		d.dependent_files = l("dep");
	}
	if constexpr (requires { d.monitor_name; }) {
		d.monitor_name = s("mon");
		d.default_datatype = s("type");
	}
	if constexpr (requires { d.previous_names; })
		d.previous_names = l("prev");
	if constexpr (requires { d.manufacturer_name; }) {
		d.driver_date = 0x01d0000000000001ULL;
		// Each scalar in a record also gets a value of its own, which exposes a date or version
		// read from its neighbour's place.
		d.manufacturer_name = s("mfg");
		d.manufacturer_url = s("url");
		d.hardware_id = s("hw");
		d.provider = s("prov");
	}
	if constexpr (requires { d.driver_attributes; }) {
		d.driver_attributes = 0x11;
		d.config_version = 0x22;
	}
	if constexpr (requires { d.driver_version; })
		d.driver_version = 0x33;
	if constexpr (requires { d.inf_name; }) {
		d.inf_name = s("inf");
		d.install_source_root = s("root");
	}
	if constexpr (requires { d.print_processor; }) {
		d.print_processor = s("proc");
		d.vendor_setup = s("setup");
		d.color_profiles = l("color");
		d.inf_path = s("infpath");
		d.printer_driver_attributes = 0x44;
		d.core_driver_dependencies = l("core");
		d.min_inbox_driver_ver_date = 0x01d0000000000002ULL;
		d.min_inbox_driver_ver_version = 0x55;
	}
	// The count and the array are set together. Three records are allocated and the loop runs over
	// the same three, so a change to one number has to be made in the three places.
	if constexpr (requires { d.file_info; }) {
		d.file_count = 3;
		d.file_info = hpool_zero_array(m, struct spoolss_DriverFileInfo, 3);
		for (uint32_t i = 0; i < 3; i++) {
			d.file_info[i].file_name = s("file");
			d.file_info[i].file_type = (enum spoolss_DriverFileType)(i + 1);
			d.file_info[i].file_version = 0x66 + i;
		}
	}
}

void fill_level(HPOOL_CTX *m, union spoolss_DriverInfo *u, uint32_t level, const std::string &tag)
{
	// Clearing the whole union first gives members that fill_driver doesn't know a defined zero or
	// null. A level without a case leaves a zeroed union, not an error, so a level added to the
	// test below also needs a case here.
	memset(u, 0, sizeof(*u));
	switch (level) {
	case 1:
		fill_driver(m, u->info1, tag);
		break;
	case 2:
		fill_driver(m, u->info2, tag);
		break;
	case 3:
		fill_driver(m, u->info3, tag);
		break;
	case 4:
		fill_driver(m, u->info4, tag);
		break;
	case 5:
		fill_driver(m, u->info5, tag);
		break;
	case 6:
		fill_driver(m, u->info6, tag);
		break;
	case 7:
		fill_driver(m, u->info7, tag);
		break;
	case 8:
		fill_driver(m, u->info8, tag);
		break;
	case 101:
		fill_driver(m, u->info101, tag);
		break;
	}
}

// EnumPrinterDrivers and GetPrinterDriver2 replies at every driver level
// pull back to the records pushed, wherever the buffer's size and the
// strings' lengths put the variable parts: at 0 and at 2 past a multiple
// of 4, from an even and an odd end.
TEST(SpoolssTypes2, DriverLevelsRoundTripAtEveryOffsetParity)
{
	// Nine levels, two tags and four extra sizes give 72 buffers, each with a pool of its own.
	for (uint32_t level : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 101u}) {
		for (const char *tag : {"", "x"}) {
			for (uint32_t extra = 0; extra < 4; extra++) {
				Mem m;
				union spoolss_DriverInfo di[2];
				fill_level(m.ctx, &di[0], level, tag);
				// The second entry's strings are two characters longer than the first's, so the
				// two records don't place their variable parts at the same distances.
				fill_level(m.ctx, &di[1], level, std::string(tag) + "yz");
				uint32_t offered =
				        ndr_size_spoolss_EnumPrinterDrivers_info(m.ctx, level, 2, di) + extra;
				std::string where = "level " + std::to_string(level) + " tag '" + tag + "' offered " +
				                    std::to_string(offered);
				std::vector<uint8_t> space(offered);
				DATA_BLOB buf = data_blob_const(space.data(), space.size());
				union spoolss_DriverInfo *pdi = di;
				uint32_t count = 2, needed = offered;
				struct spoolss_EnumPrinterDrivers ed = {};
				ed.in.server = "srv";
				ed.in.level = level;
				ed.in.buffer = &buf;
				ed.in.offered = offered;
				ed.out.count = &count;
				ed.out.info = &pdi;
				ed.out.needed = &needed;
				enum ndr_err_code err;
				// Just the reply half is marshalled. The level and the offered size belong to the
				// request half and are not among these bytes.
				Bytes wire = push_call(m.ctx, ndr_push_spoolss_EnumPrinterDrivers, &ed, NDR_OUT, &err);
				ASSERT_EQ(err, NDR_ERR_SUCCESS) << where;
				struct spoolss_EnumPrinterDrivers back = {};
				// The reply can't be read without the request's level and buffer size, so the
				// request half is copied over before the pull.
				back.in = ed.in;
				// The out pointers in back are null, and NDR_FLAG_REF_ALLOC has the pull allocate
				// what they refer to. Without it they would have to be set by the caller.
				ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinterDrivers, wire, &back, NDR_OUT,
				                    NDR_FLAG_REF_ALLOC),
				          NDR_ERR_SUCCESS)
				        << where;
				ASSERT_EQ(*back.out.count, 2u) << where;
				ASSERT_NE(*back.out.info, nullptr) << where;
				for (int i = 0; i < 2; i++)
					EXPECT_EQ(SPOOLSS_PRINT_UNION(m.ctx, spoolss_DriverInfo, level,
					                              &(*back.out.info)[i]),
					          SPOOLSS_PRINT_UNION(m.ctx, spoolss_DriverInfo, level, &di[i]))
					        << where << " entry " << i;

				uint32_t major = 3, minor = 0;
				needed = offered;
				struct spoolss_GetPrinterDriver2 gd = {};
				struct policy_handle h = {};
				gd.in.handle = &h;
				gd.in.architecture = "Windows x64";
				gd.in.level = level;
				gd.in.buffer = &buf;
				gd.in.offered = offered;
				// The single-record call replies with the second entry, whose longer strings are
				// the harder fit. The buffer was sized for two entries, so it has room to spare.
				gd.out.info = &di[1];
				gd.out.needed = &needed;
				gd.out.server_major_version = &major;
				gd.out.server_minor_version = &minor;
				wire = push_call(m.ctx, ndr_push_spoolss_GetPrinterDriver2, &gd, NDR_OUT, &err);
				ASSERT_EQ(err, NDR_ERR_SUCCESS) << where;
				struct spoolss_GetPrinterDriver2 gback = {};
				gback.in = gd.in;
				ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_GetPrinterDriver2, wire, &gback, NDR_OUT,
				                    NDR_FLAG_REF_ALLOC),
				          NDR_ERR_SUCCESS)
				        << where;
				ASSERT_NE(gback.out.info, nullptr) << where;
				EXPECT_EQ(SPOOLSS_PRINT_UNION(m.ctx, spoolss_DriverInfo, level, gback.out.info),
				          SPOOLSS_PRINT_UNION(m.ctx, spoolss_DriverInfo, level, &di[1]))
				        << where;
			}
		}
	}
}

// A level-101 record laid out by hand as the published format has it: the
// file records packed behind their offset, here 2 past a multiple of 4,
// each name's offset counted from the start of the record.
TEST(SpoolssTypes2, DriverInfo101FromThePublishedLayout)
{
	// The bytes are built without the push code, so an error shared by push and pull, which a
	// round trip would hide, shows up here.
	Mem m;
	// 64 bytes is the fixed part of level 101, and the names are appended behind it. The words
	// that stay 0 are null strings and lists.
	Bytes b(64, 0);
	auto put32 = [&](size_t at, uint32_t v) {
		if (b.size() < at + 4)
			b.resize(at + 4);
		// Writes the low byte first: 0x30001 becomes 01 00 03 00.
		for (int i = 0; i < 4; i++)
			b[at + i] = (uint8_t)(v >> (8 * i));
	};
	auto add = [&](const Bytes &x) {
		// The result is the position before the append. The record begins at 0, so that position
		// is also the offset to store.
		size_t at = b.size();
		b.insert(b.end(), x.begin(), x.end());
		return (uint32_t)at;
	};
	put32(0, 3);                  // version
	put32(4, add(utf16z("drv"))); // 64, 8 bytes: the array at 72 would be aligned
	b.resize(b.size() + 2);       // so the array lands at 74
	uint32_t array = (uint32_t)b.size();
	put32(12, array);
	put32(16, 2);
	// Room for two 12-byte file records is made before the names are added: the array takes 74 to
	// 97, "f0" starts at 98 and "second.hlp" at 104. Adding the names first would put them where
	// the records belong.
	b.resize(array + 24);
	put32(array + 4, 1);
	put32(array + 8, 0x30001);
	put32(array + 12 + 4, 3);
	put32(array + 12 + 8, 0x30002);
	put32(array + 0, add(utf16z("f0")));
	// The name's offset is counted from byte 0 of the driver record, not from this file record at
	// 86. A pull that used the file record as its base would look at 86 + 104 = 190, past the end.
	put32(array + 12 + 0, add(utf16z("second.hlp")));
	union spoolss_DriverInfo back;
	ASSERT_EQ(pull_union(m.ctx, ndr_pull_spoolss_DriverInfo, b, &back, 101), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.info101.file_count, 2u);
	ASSERT_NE(back.info101.file_info, nullptr);
	ASSERT_NE(back.info101.file_info[0].file_name, nullptr);
	EXPECT_STREQ(back.info101.file_info[0].file_name, "f0");
	EXPECT_EQ(back.info101.file_info[0].file_type, SPOOLSS_DRIVER_FILE_TYPE_CONFIGURATION);
	EXPECT_EQ(back.info101.file_info[0].file_version, 0x30001u);
	ASSERT_NE(back.info101.file_info[1].file_name, nullptr);
	EXPECT_STREQ(back.info101.file_info[1].file_name, "second.hlp");
	EXPECT_EQ(back.info101.file_info[1].file_type, SPOOLSS_DRIVER_FILE_TYPE_HELP);
	EXPECT_EQ(back.info101.file_info[1].file_version, 0x30002u);

	EXPECT_GT(driver101_alloc_failures(b), 3u);
}

// A series of independent blocks, one for each small record or union, sharing the pool and the
// variable err. What they have in common is a size or count that the marshalling computes, bounds
// or refuses.
TEST(SpoolssTypes2, SmallRecordsAndUnions)
{
	Mem m;
	// the OS version: computed size and platform, a 256-byte name window
	std::string s127(127, 'x'), s128(128, 'x');
	// The size is given as 0 and the platform as 5; the push has to write 276 and 2 instead.
	struct spoolss_OSVersion os = {0, 10, 0, 19041, 5, s127.c_str()};
	Bytes b = push(m.ctx, ndr_push_spoolss_OSVersion, &os);
	// Five 4-byte words and the 256-byte window make 276. The window's last unit, at 20 + 254, is
	// the terminator of the longest name that fits.
	ASSERT_EQ(b.size(), 276u);
	EXPECT_EQ(le32(b, 0), 276u);
	EXPECT_EQ(le32(b, 16), 2u);
	EXPECT_EQ(le16(b, 20 + 254), 0u);
	// The plain print shows the caller's 5, though a push writes 2. Only the set-values print that
	// follows shows computed members.
	EXPECT_TRUE(has(NDRGEN_PRINT(m.ctx, spoolss_OSVersion, "r", &os), "platform_id              : 0x00000005 (5)"));
	EXPECT_TRUE(has(SPOOLSS_PRINT_SET_VALUES(m.ctx, spoolss_OSVersion, &os),
	                "_ndr_size                : 0x00000114 (276)"));
	struct spoolss_OSVersion osb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_OSVersion, b, &osb), NDR_ERR_SUCCESS);
	EXPECT_EQ(osb.extra_string, s127);
	os.extra_string = s128.c_str();
	enum ndr_err_code err;
	push(m.ctx, ndr_push_spoolss_OSVersion, &os, 0, &err);
	// An overlong name is an error from the fixed-size subcontext; it is not cut short.
	EXPECT_EQ(err, NDR_ERR_SUBCONTEXT);
	struct spoolss_OSVersionEx ox = {};
	ox.extra_string = "";
	ox.product_type = 3;
	Bytes bx = push(m.ctx, ndr_push_spoolss_OSVersionEx, &ox);
	// The extended record adds 8 bytes to the 276. The product type is a single byte at 282.
	ASSERT_EQ(bx.size(), 284u);
	EXPECT_EQ(le32(bx, 0), 284u);
	EXPECT_EQ(bx[282], 3);

	// printer data by registry type
	union spoolss_PrinterData pd;
	memset(&pd, 0, sizeof(pd));
	uint8_t raw[3] = {1, 2, 3};
	pd.data = data_blob_const(raw, 3);
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_set_switch_value(p, &pd, REG_EXPAND_SZ), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_spoolss_PrinterData(p, NDR_SCALARS | NDR_BUFFERS, &pd), NDR_ERR_SUCCESS);
	// Expandable strings are carried as raw bytes: three bytes go out as three, with neither a
	// terminator nor padding added.
	EXPECT_EQ(Bytes(p->data, p->data + p->offset), Bytes(raw, raw + 3));
	EXPECT_EQ(ndr_size_spoolss_PrinterData(&pd, REG_EXPAND_SZ, 0), 3u);
	EXPECT_EQ(ndr_size_spoolss_PrinterData(nullptr, REG_SZ, 0), 0u);
	// The union still holds a 3-byte blob here, but the type decides: REG_NONE has no data and
	// gives 0. A null union also gives 0.
	EXPECT_EQ(ndr_size_spoolss_PrinterData(&pd, REG_NONE, 0), 0u);
	// The members share storage, so this overwrites the blob. From here on the union may be
	// measured only as a number.
	pd.value = 0x1234;
	EXPECT_EQ(ndr_size_spoolss_PrinterData(&pd, REG_DWORD, 0), 4u);

	struct {
		enum winreg_Type type;
		uint32_t flag;
	} align[] = {{REG_NONE, 0},
	             {REG_SZ, NDR_FLAG_ALIGN2},
	             {REG_BINARY, 0},
	             {REG_DWORD, NDR_FLAG_ALIGN4},
	             {REG_MULTI_SZ, NDR_FLAG_ALIGN2},
	             {REG_QWORD, NDR_FLAG_ALIGN8},
	             {(enum winreg_Type)12, 0}};
	for (auto &a : align) {
		// The result is a flag for the marshalling, not a byte count. 0 means that the type asks
		// for no alignment.
		EXPECT_EQ(ndr_spoolss_PrinterEnumValues_align(a.type), a.flag) << a.type;
	}

	// documents: only the discriminant for levels without an arm
	struct spoolss_DocumentInfoCtr dc = {2, {}};
	EXPECT_EQ(push(m.ctx, ndr_push_spoolss_DocumentInfoCtr, &dc), hex("02000000 02000000"));
	struct spoolss_DocumentInfoCtr dcb;
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_DocumentInfoCtr, hex("02000000 02000000"), &dcb), NDR_ERR_SUCCESS);
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_DocumentInfoCtr, hex("01000000 03000000 00000000"), &dcb),
	          NDR_ERR_BAD_SWITCH);
	struct spoolss_AddFormInfoCtr fc;
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_AddFormInfoCtr, hex("01000000 02000000 00000000"), &fc),
	          NDR_ERR_BAD_SWITCH);

	// users: the level twice, an error for levels without an arm
	struct spoolss_UserLevel2 ul2 = {0};
	struct spoolss_UserLevelCtr uc = {2, {}};
	uc.user_info.level2 = &ul2;
	// The two words are the level, once for the container and once for the union. Next come the
	// referent and the record it points to, whose single string is null.
	EXPECT_EQ(push(m.ctx, ndr_push_spoolss_UserLevelCtr, &uc), hex("02000000 02000000 00000200 00000000"));
	uc.level = 4;
	push(m.ctx, ndr_push_spoolss_UserLevelCtr, &uc, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	struct spoolss_UserLevelCtr ucb;
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_UserLevelCtr, hex("01000000 03000000 00000000"), &ucb),
	          NDR_ERR_BAD_SWITCH);

	// set-port container: the set-printer union, level 10 is no error
	struct spoolss_SetPortInfoContainer pc = {10, {}};
	EXPECT_EQ(push(m.ctx, ndr_push_spoolss_SetPortInfoContainer, &pc), hex("0a000000 0a000000"));
	struct spoolss_SetPortInfoContainer pcb;
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_SetPortInfoContainer, hex("02000000 01000000 00000000"), &pcb),
	          NDR_ERR_BAD_SWITCH);

	// font ids: the count bounds the array by the bytes left
	struct UNIVERSAL_FONT_ID ids[2] = {{1, 2}, {3, 4}};
	struct UNIVERSAL_FONT_ID_ctr fonts = {2, ids};
	// The 32-bit count is followed by the pairs in place, with no referent id or second count
	// between them.
	EXPECT_EQ(push(m.ctx, ndr_push_UNIVERSAL_FONT_ID_ctr, &fonts),
	          hex("02000000 01000000 02000000 03000000 04000000"));
	struct UNIVERSAL_FONT_ID_ctr fb;
	// The count reads 0x0fffffff. At 8 bytes an entry that is 0x7ffffff8 bytes, which does not
	// overflow 32 bits, so it is the 4 bytes left that make the pull fail.
	EXPECT_NE(pull(m.ctx, ndr_pull_UNIVERSAL_FONT_ID_ctr, hex("ffffff0f 01000000"), &fb), NDR_ERR_SUCCESS);

	// port monitor records: fixed sizes, the community redacted
	struct spoolss_PortData1 pd1 = {};
	pd1.portname = "IP_1";
	pd1.hostaddress = pd1.queue = pd1.ip_address = pd1.hardware_address = pd1.device_type = "";
	pd1.snmpcommunity = "public-secret";
	Bytes p1 = push(m.ctx, ndr_push_spoolss_PortData1, &pd1);
	ASSERT_EQ(p1.size(), 964u);
	EXPECT_EQ(le32(p1, 128), 1u);
	// The word at 136 is the record's own size. It was left 0 in pd1 and is computed on push.
	EXPECT_EQ(le32(p1, 136), 964u);
	EXPECT_EQ(ndr_size_spoolss_PortData1(&pd1, 0), 964u);
	// Without alignment the record is 2 bytes shorter, so 2 of the 964 are padding and a size
	// taken with one set of flags doesn't hold for the other.
	EXPECT_EQ(push(m.ctx, ndr_push_spoolss_PortData1, &pd1, NDR_FLAG_NOALIGN).size(), 962u);
	std::string t1 = NDRGEN_PRINT(m.ctx, spoolss_PortData1, "r", &pd1);
	// The community is set to a recognisable text so that its absence from the dump can be tested.
	// The push still sends the member.
	EXPECT_FALSE(has(t1, "public-secret")) << t1;
	struct spoolss_PortData2 pd2 = {};
	pd2.portname = pd2.hostaddress = pd2.snmpcommunity = pd2.queue = pd2.device_type = "";
	Bytes p2 = push(m.ctx, ndr_push_spoolss_PortData2, &pd2);
	ASSERT_EQ(p2.size(), 1068u);
	EXPECT_EQ(le32(p2, 136), 1068u);
	struct spoolss_MonitorUi ui = {""};
	EXPECT_EQ(push(m.ctx, ndr_push_spoolss_MonitorUi, &ui).size(), 2u);
	EXPECT_EQ(push(m.ctx, ndr_push_spoolss_MonitorUi, &ui, NDR_FLAG_NDR64).size(), 4u);
}

// A zeroed union pushed in both phases at a level that has no arm.
template <typename U, typename F>
enum ndr_err_code push_unarmed(struct ndr_push *p, F push_fn, uint32_t level)
{
	// U appears in no parameter and must be named by the caller, while F is deduced. The level is
	// registered for the address of this local, so the push has to happen before the function
	// returns.
	U u;
	memset(&u, 0, sizeof(u));
	NDR_CHECK(ndr_push_set_switch_value(p, &u, level));
	return push_fn(p, NDR_SCALARS | NDR_BUFFERS, &u);
}

// The reply-buffer unions treat a level without an arm as empty and succeed, where the containers
// elsewhere in these tests return NDR_ERR_BAD_SWITCH. The directory union goes further and has no
// empty level at all.
TEST(SpoolssTypes2, ReplyBufferUnionsWithEmptyLevels)
{
	Mem m;
	const char *n = "LPT1:";
	union spoolss_PortInfo pi;
	memset(&pi, 0, sizeof(pi));
	pi.infoFF.port_name = n;
	Bytes b = push_in_buffer(m.ctx, ndr_push_spoolss_PortInfo, &pi, 0xFF, 64);
	EXPECT_EQ(le32(b, 4), 0u); // an empty blob: a zero length, no bytes
	union spoolss_PortInfo pb;
	ASSERT_EQ(pull_union(m.ctx, ndr_pull_spoolss_PortInfo, b, &pb, 0xFF), NDR_ERR_SUCCESS);
	EXPECT_EQ(pb.infoFF.monitor_data.length, 0u);
	EXPECT_STREQ(pb.infoFF.port_name, "LPT1:");

	// levels without an arm: nothing written or read, both phases succeed
	struct Case {
		const char *what;
		// The five unions have different types and push functions. Wrapping each in a function of
		// the stream alone lets one table and one loop handle them.
		std::function<enum ndr_err_code(struct ndr_push *)> push;
	} cases[] = {
	        {"port 4",
	         [](struct ndr_push *p) {
		         return push_unarmed<union spoolss_PortInfo>(p, ndr_push_spoolss_PortInfo, 4);
	         }},
	        {"form 3",
	         [](struct ndr_push *p) {
		         return push_unarmed<union spoolss_FormInfo>(p, ndr_push_spoolss_FormInfo, 3);
	         }},
	        {"monitor 3",
	         [](struct ndr_push *p) {
		         return push_unarmed<union spoolss_MonitorInfo>(p, ndr_push_spoolss_MonitorInfo, 3);
	         }},
	        {"print processor 2",
	         [](struct ndr_push *p) {
		         return push_unarmed<union spoolss_PrintProcessorInfo>(p, ndr_push_spoolss_PrintProcessorInfo,
		                                                               2);
	         }},
	        {"data types 2",
	         [](struct ndr_push *p) {
		         return push_unarmed<union spoolss_PrintProcDataTypesInfo>(
		                 p, ndr_push_spoolss_PrintProcDataTypesInfo, 2);
	         }},
	};
	for (const Case &c : cases) {
		// Every case gets a fresh stream, since the test is that its offset is still 0 afterwards.
		struct ndr_push *p = ndr_push_init_ctx(m.ctx);
		EXPECT_EQ(c.push(p), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(p->offset, 0u) << c.what;
	}

	// a directory union takes every level as its one record
	union spoolss_DriverDirectoryInfo dd;
	memset(&dd, 0, sizeof(dd));
	dd.info1.directory_name = "C:\\drivers";
	// The path has 10 characters and a zero, 11 units, so 22 bytes hold it exactly. The text
	// stands in the buffer itself, with no offset word before it.
	Bytes d7 = push_in_buffer(m.ctx, ndr_push_spoolss_DriverDirectoryInfo, &dd, 7, 22);
	EXPECT_EQ(d7, utf16z("C:\\drivers"));

	// forms: the keyword in the DOS charset, the strings from the end
	union spoolss_FormInfo fi;
	memset(&fi, 0, sizeof(fi));
	const char *fname = "A4", *kw = "kw";
	fi.info2.form_name = fname;
	fi.info2.keyword = kw;
	fi.info2.size = {210000, 297000};
	Bytes f = push_in_buffer(m.ctx, ndr_push_spoolss_FormInfo, &fi, 2, 72);
	// "A4" takes 6 bytes at the end, from 66, and the keyword 3 bytes below it, from 63. An odd
	// position is fine for the keyword because its units are single bytes.
	EXPECT_EQ(le32(f, 4), 72u - 6);
	EXPECT_EQ(le32(f, 32), 72u - 6 - 3);
	EXPECT_EQ(Bytes(f.begin() + 63, f.begin() + 66), Bytes({'k', 'w', 0}));
	union spoolss_FormInfo fb;
	ASSERT_EQ(pull_union(m.ctx, ndr_pull_spoolss_FormInfo, f, &fb, 2), NDR_ERR_SUCCESS);
	EXPECT_STREQ(fb.info2.keyword, "kw");
	EXPECT_EQ(fb.info2.size.height, 297000u);
}

// A routine the public headers do not declare resolves to these instead;
// argument-dependent lookup still finds a declared one, which wins.
namespace undeclared {
// The templates below are declared without bodies. They are named only inside decltype, which
// doesn't evaluate the call, so nothing has to be linked. A real function wins because an ordinary
// function is preferred to a template when both match equally well.
struct absent {};
template <typename... A>
absent ndr_push_RPC_BIDI_DATA(A...);
template <typename... A>
absent ndr_pull_RPC_BIDI_DATA(A...);
template <typename... A>
absent ndr_push_RPC_BIDI_REQUEST_DATA(A...);
template <typename... A>
absent ndr_pull_RPC_BIDI_REQUEST_DATA(A...);
template <typename... A>
absent ndr_push_RPC_BIDI_RESPONSE_DATA(A...);
template <typename... A>
absent ndr_pull_RPC_BIDI_RESPONSE_DATA(A...);
template <typename... A>
absent ndr_push_RPC_BIDI_REQUEST_CONTAINER(A...);
template <typename... A>
absent ndr_pull_RPC_BIDI_RESPONSE_CONTAINER(A...);
} // namespace undeclared

// The records inside the bidirectional containers are marshalled only
// through them: no push or pull of theirs is public; the containers' are.
TEST(SpoolssTypes2, BidiRecordsAreMarshalledOnlyThroughTheirContainers)
{
	using namespace undeclared;
	// The typed null pointers and the literal 0 match a real routine's parameter types exactly. An
	// argument that needed a conversion would make the template the better match, and a declared
	// routine would then look absent.
	auto *push_ctx = (struct ndr_push *)nullptr;
	auto *pull_ctx = (struct ndr_pull *)nullptr;
#define KORVI_DECLARED(call) (!std::is_same_v<decltype(call), undeclared::absent>)
	EXPECT_FALSE(KORVI_DECLARED(ndr_push_RPC_BIDI_DATA(push_ctx, 0, (const struct RPC_BIDI_DATA *)nullptr)));
	EXPECT_FALSE(KORVI_DECLARED(ndr_pull_RPC_BIDI_DATA(pull_ctx, 0, (struct RPC_BIDI_DATA *)nullptr)));
	EXPECT_FALSE(KORVI_DECLARED(
	        ndr_push_RPC_BIDI_REQUEST_DATA(push_ctx, 0, (const struct RPC_BIDI_REQUEST_DATA *)nullptr)));
	EXPECT_FALSE(
	        KORVI_DECLARED(ndr_pull_RPC_BIDI_REQUEST_DATA(pull_ctx, 0, (struct RPC_BIDI_REQUEST_DATA *)nullptr)));
	EXPECT_FALSE(KORVI_DECLARED(
	        ndr_push_RPC_BIDI_RESPONSE_DATA(push_ctx, 0, (const struct RPC_BIDI_RESPONSE_DATA *)nullptr)));
	EXPECT_FALSE(
	        KORVI_DECLARED(ndr_pull_RPC_BIDI_RESPONSE_DATA(pull_ctx, 0, (struct RPC_BIDI_RESPONSE_DATA *)nullptr)));
	// These two calls guard the method itself: if lookup missed declared routines, the container's
	// would come out as absent as well and the test would fail here.
	EXPECT_TRUE(KORVI_DECLARED(
	        ndr_push_RPC_BIDI_REQUEST_CONTAINER(push_ctx, 0, (const struct RPC_BIDI_REQUEST_CONTAINER *)nullptr)));
	EXPECT_TRUE(KORVI_DECLARED(
	        ndr_pull_RPC_BIDI_RESPONSE_CONTAINER(pull_ctx, 0, (struct RPC_BIDI_RESPONSE_CONTAINER *)nullptr)));
#undef KORVI_DECLARED
}

// The blocks run through three families of records that carry a discriminant more than once, and
// then the core driver record. Several patch single bytes of a good push, so the offsets used
// depend on the layouts compared before them.
TEST(SpoolssTypes2, NotificationsBidiAndProperties)
{
	Mem m;
	struct spoolss_Notify n = {};
	n.type = JOB_NOTIFY_TYPE;
	n.field.field = JOB_NOTIFY_FIELD_STATUS;
	n.variable_type = NOTIFY_TABLE_DWORD;
	n.job_id = 7;
	n.data.integer[0] = 0x20;
	struct spoolss_NotifyInfo info = {0, 0, 1, &n};
	Bytes b = push(m.ctx, ndr_push_spoolss_NotifyInfo, &info);
	// Four header words take 16 bytes: the array's size, the version, the flags and the count. The
	// entry has type 1 and field 10 as 16-bit values, then the variable type 1, job id 7, the
	// value's discriminant 1 and two words of data.
	EXPECT_EQ(Bytes(b.begin() + 16, b.end()), hex("0100 0a00 01000000 07000000 01000000 20000000 00000000"));
	EXPECT_EQ(le32(b, 4), 2u); // version written as 2
	Bytes b64 = push(m.ctx, ndr_push_spoolss_NotifyInfo, &info, NDR_FLAG_NDR64);
	// The array's size grows to 8 bytes, the three remaining header words are padded from 12 to
	// 16, and the 24-byte entry becomes 32.
	EXPECT_EQ(b64.size(), 8u + 16u + 32u);
	struct spoolss_NotifyInfo back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_NotifyInfo, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.count, 1u);
	EXPECT_EQ(back.notifies[0].data.integer[0], 0x20u);
	std::string text = NDRGEN_PRINT(m.ctx, spoolss_NotifyInfo, "i", &back);
	// A field number gets its name from the entry's type: 10 is the status field for jobs. The
	// options test below prints 5 under a printer name in the same way.
	EXPECT_TRUE(has(text, "field                    : JOB_NOTIFY_FIELD_STATUS (10)")) << text;
	// the value's discriminant must match variable_type; 0 and 6 have no arm
	Bytes bad = b;
	// The discriminant follows the two 16-bit fields and two words, 12 bytes into the entry. Now
	// it says 2 while variable_type still says 1.
	bad[16 + 12] = 2;
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_NotifyInfo, bad, &back), NDR_ERR_BAD_SWITCH);
	// info points to n, so changing n here changes what the next push writes.
	n.variable_type = (enum spoolss_NotifyTable)6;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_spoolss_NotifyInfo, &info, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);

	// options: version 2 on push, the wire's on pull
	uint16_t fields[2] = {PRINTER_NOTIFY_FIELD_COMMENT, PRINTER_NOTIFY_FIELD_STATUS};
	// The fields are plain 16-bit numbers viewed through the union. The count of 2 must match the
	// array, as nothing else bounds the reading.
	struct spoolss_NotifyOptionType t = {PRINTER_NOTIFY_TYPE, 0, 0, 0, 2, (union spoolss_Field *)fields};
	struct spoolss_NotifyOption opt = {0, PRINTER_NOTIFY_OPTIONS_REFRESH, 1, &t};
	Bytes ob = push(m.ctx, ndr_push_spoolss_NotifyOption, &opt);
	EXPECT_EQ(le32(ob, 0), 2u);
	// Changing the version on the wire separates the two rules: the push replaces the caller's 0
	// with 2, and the pull hands on the 3 it finds.
	ob[0] = 3;
	struct spoolss_NotifyOption optb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_NotifyOption, ob, &optb), NDR_ERR_SUCCESS);
	EXPECT_EQ(optb.version, 3u);
	EXPECT_EQ(optb.types[0].fields[1].field, PRINTER_NOTIFY_FIELD_STATUS);
	text = SPOOLSS_PRINT_SET_VALUES(m.ctx, spoolss_NotifyOption, &opt);
	EXPECT_TRUE(has(text, "version                  : 0x00000002 (2)")) << text;
	EXPECT_TRUE(has(text, "field                    : PRINTER_NOTIFY_FIELD_COMMENT (5)")) << text;

	// bidi, through the request container (the records inside it have no
	// push or pull of their own): an integer level goes both ways; the
	// float level 2 and levels 8 and up have no arm and are refused both
	// ways, also when only the level words say so
	for (uint32_t level : {1u, 2u, 8u}) {
		SCOPED_TRACE(level);
		struct RPC_BIDI_REQUEST_DATA req = {7, nullptr, {level, {}}};
		req.data.u.iData = 0x3f800000;
		struct RPC_BIDI_REQUEST_DATA *entries[1] = {&req};
		struct RPC_BIDI_REQUEST_CONTAINER c = {1, 0, 1, entries};
		Bytes cb = push(m.ctx, ndr_push_RPC_BIDI_REQUEST_CONTAINER, &c, 0, &err);
		struct RPC_BIDI_REQUEST_CONTAINER cbk;
		if (level == 1) {
			ASSERT_EQ(err, NDR_ERR_SUCCESS);
			// the entry: number, schema id, the type, the union's level, the value
			EXPECT_EQ(to_hex(Bytes(cb.begin() + 20, cb.end())), "07000000000000000100000001000000" "0000803f");
			ASSERT_EQ(pull(m.ctx, ndr_pull_RPC_BIDI_REQUEST_CONTAINER, cb, &cbk), NDR_ERR_SUCCESS);
			EXPECT_EQ(cbk.aData[0]->data.u.iData, 0x3f800000u);
			continue;
		}
		EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
		// A refused level gives no complete bytes to pull, so the entry is first pushed as level 1
		// and then patched.
		req.data.dwBidiType = 1;
		Bytes patched = push(m.ctx, ndr_push_RPC_BIDI_REQUEST_CONTAINER, &c);
		ASSERT_EQ(patched.size(), 40u);
		// 8 bytes into the entry at 20 is the type, and at 32 the union's own level. Both are
		// changed together; changing one would test a mismatch and not a missing arm.
		patched[28] = patched[32] = (uint8_t)level;
		EXPECT_EQ(pull(m.ctx, ndr_pull_RPC_BIDI_REQUEST_CONTAINER, patched, &cbk), NDR_ERR_BAD_SWITCH);
	}
	// their prints stay exported
	struct RPC_BIDI_DATA d = {1, {}};
	text = SPOOLSS_PRINT_SET_VALUES(m.ctx, RPC_BIDI_DATA, &d);
	EXPECT_TRUE(has(text, "iData")) << text;

	// a core driver: GUID, date, 8-aligned version, 520 UTF-8 bytes
	struct spoolss_CorePrinterDriver cd = {};
	cd.driver_version = 3;
	cd.formname = "f\xc3\xa9";
	Bytes cb = push(m.ctx, ndr_push_spoolss_CorePrinterDriver, &cd);
	// A 16-byte GUID, the 8-byte date, the 8-byte version at 24 and the 520-byte name window from
	// 32 on add up to 552.
	ASSERT_EQ(cb.size(), 552u);
	EXPECT_EQ(le32(cb, 24), 3u);
	// The accented letter takes two bytes in UTF-8, so this name of two characters takes three
	// bytes and a zero.
	EXPECT_EQ(Bytes(cb.begin() + 32, cb.begin() + 36), Bytes({'f', 0xc3, 0xa9, 0}));
	struct spoolss_CorePrinterDriver cdb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_CorePrinterDriver, cb, &cdb), NDR_ERR_SUCCESS);
	EXPECT_STREQ(cdb.formname, "f\xc3\xa9");
}

// A job property's value starts 8-aligned after its two 16-bit type
// fields, whatever the arm's own alignment; the type travels twice and 0
// has no arm.
TEST(SpoolssTypes2, JobPropertyValuesStartEightAligned)
{
	Mem m;
	uint8_t two[2] = {0xab, 0xcd};
	struct Case {
		enum RPC_EPrintPropertyType type;
		// Each vector has the type as two 16-bit values and then 4 bytes of padding up to 8. The
		// byte arm needs no alignment itself but still starts at 8, and the push ends at 9 without
		// padding behind it.
		const char *wire;
	} cases[] = {
	        {kRpcPropertyTypeInt32, "0200 0200 00000000 07000000"},
	        {kRpcPropertyTypeByte, "0400 0400 00000000 09"},
	        {kRpcPropertyTypeInt64, "0300 0300 00000000 0800000000000000"},
	        // cbBuf and the referent id, then the conformant bytes
	        {kRpcPropertyTypeBuffer, "0500 0500 00000000 02000000 00000200 02000000 abcd"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		struct RPC_PrintPropertyValue v = {c.type, {}};
		switch (c.type) {
		case kRpcPropertyTypeInt32:
			v.value.propertyInt32 = 7;
			break;
		case kRpcPropertyTypeByte:
			v.value.propertyByte = 9;
			break;
		case kRpcPropertyTypeInt64:
			v.value.propertyInt64 = 8;
			break;
		// Buffer is the one remaining type in the table. A new case of another type would also
		// land here and be filled as a blob.
		default:
			v.value.propertyBlob = {2, two};
			break;
		}
		Bytes b = push(m.ctx, ndr_push_RPC_PrintPropertyValue, &v);
		EXPECT_EQ(to_hex(b), to_hex(hex(c.wire)));
		struct RPC_PrintPropertyValue back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_RPC_PrintPropertyValue, b, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(back.ePropertyType, c.type);
		// Pushing the pulled value again compares every arm by its bytes, including the blob's
		// contents, with no comparison per type.
		EXPECT_EQ(to_hex(push(m.ctx, ndr_push_RPC_PrintPropertyValue, &back)), to_hex(b));
	}
	// a blob without bytes ends with its scalars
	struct RPC_PrintPropertyValue nb = {kRpcPropertyTypeBuffer, {}};
	// The length stays 2 on the wire although the pointer is null; the push doesn't bring the two
	// into line.
	nb.value.propertyBlob = {2, nullptr};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_RPC_PrintPropertyValue, &nb)), to_hex(hex("0500 0500 00000000 02000000 00000000")));

	// a named property: the name's referent, the value 8-aligned, the name
	const char *name = "a";
	struct RPC_PrintNamedProperty np = {name, {kRpcPropertyTypeInt64, {}}};
	np.propertyValue.value.propertyInt64 = 0x1122334455667788ull;
	Bytes nbytes = push(m.ctx, ndr_push_RPC_PrintNamedProperty, &np);
	// The name's referent fills 0 to 3, and padding takes the value to 8. Its type words and
	// padding end at 16, and the integer runs to 24. Only then comes the name: size 2, offset 0,
	// length 2 and the text "a" with its zero.
	EXPECT_EQ(to_hex(nbytes), to_hex(hex("00000200 00000000 0300 0300 00000000 8877665544332211"
	                                     "02000000 00000000 02000000 6100 0000")));
	struct RPC_PrintNamedProperty npb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_RPC_PrintNamedProperty, nbytes, &npb), NDR_ERR_SUCCESS);
	EXPECT_STREQ(npb.propertyName, "a");
	EXPECT_EQ(npb.propertyValue.value.propertyInt64, 0x1122334455667788ull);

	// the two type fields must agree; levels 0 and 6 have no arm
	struct RPC_PrintPropertyValue vbk;
	// Types 2 and 3 are both valid, so the refusal comes from their being different.
	EXPECT_EQ(pull(m.ctx, ndr_pull_RPC_PrintPropertyValue, hex("0200 0300 00000000 09000000"), &vbk),
	          NDR_ERR_BAD_SWITCH);
	for (int level : {0, 6}) {
		struct RPC_PrintPropertyValue v = {(enum RPC_EPrintPropertyType)level, {}};
		enum ndr_err_code err;
		push(m.ctx, ndr_push_RPC_PrintPropertyValue, &v, 0, &err);
		EXPECT_EQ(err, NDR_ERR_BAD_SWITCH) << level;
	}
}

// Pushes one value behind a 4-byte word, so that the record starts at 4 and alignment within the
// buffer differs from alignment within the record. The pull then repeats the same start.
TEST(SpoolssTypes2, PrinterEnumValuesAlignData)
{
	Mem m;
	const char *name = "abc";
	uint8_t q[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	DATA_BLOB blob = data_blob_const(q, 8);
	// The two lengths are passed as 0; the push computes them from the name and the blob.
	struct spoolss_PrinterEnumValues v = {name, 0, REG_QWORD, &blob, 0};
	struct ndr_push *outer = ndr_push_init_ctx(m.ctx);
	struct ndr_push *sub = nullptr;
	ASSERT_EQ(ndr_push_subcontext_start(outer, &sub, 0, 64), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_uint32(sub, NDR_SCALARS, 0), NDR_ERR_SUCCESS);
	// The flag is set on the inner stream before the record is pushed, as it decides that the name
	// and data are laid out from the end of the 64 bytes.
	ndr_set_flags(&sub->flags, NDR_FLAG_RELATIVE_REVERSE);
	ASSERT_EQ(ndr_push_spoolss_PrinterEnumValues(sub, NDR_SCALARS | NDR_BUFFERS, &v), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_subcontext_end(outer, sub, 0, 64), NDR_ERR_SUCCESS);
	Bytes b(outer->data, outer->data + outer->offset);
	EXPECT_EQ(le32(b, 4 + 4), 8u);  // value_name_len: 2 x 4 units
	EXPECT_EQ(le32(b, 4 + 16), 8u); // data_length
	// The stored offset counts from the record at 4, and 4 is added to get the place in the
	// buffer. It is this place that must be a multiple of 8: 48 in the buffer, for example, would
	// be stored as 44, which is not one.
	uint32_t data_at = 4 + le32(b, 4 + 12);
	EXPECT_EQ(data_at % 8, 0u);
	EXPECT_EQ(Bytes(b.begin() + data_at, b.begin() + data_at + 8), Bytes(q, q + 8));
	struct ndr_pull *pl = pull_over(m.ctx, b);
	uint32_t skip;
	ASSERT_EQ(ndr_pull_uint32(pl, NDR_SCALARS, &skip), NDR_ERR_SUCCESS);
	struct spoolss_PrinterEnumValues back = {};
	ASSERT_EQ(ndr_pull_spoolss_PrinterEnumValues(pl, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.data, nullptr);
	EXPECT_EQ(back.data->length, 8u);
	EXPECT_STREQ(back.value_name, "abc");
	// a data length beyond the data left
	b[4 + 16] = 0x70;
	// The earlier pull has moved its cursor, so reading starts over on a new one, again past the
	// leading word. The result is cleared too, so nothing from the good pull remains in it.
	pl = pull_over(m.ctx, b);
	ASSERT_EQ(ndr_pull_uint32(pl, NDR_SCALARS, &skip), NDR_ERR_SUCCESS);
	back = {};
	EXPECT_EQ(ndr_pull_spoolss_PrinterEnumValues(pl, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_BUFSIZE);
}

} // namespace
