// Registry policy files: the header and entries through their own
// routines, whole files through the file routines and the pseudo-interface
// table, allocation failures, and a corpus built by an independent writer.
#include "common/ndr_alloc_fail.h"
#include "common/temp_dir.h"
#include "ndr_fs/ndr_fs_util.h"

#include <korvi/gen/ndr_preg.h>

#include "ndr/ndr_preg_int.h"

#include <sstream>

using namespace ndrfs_test;

namespace {

const Bytes kHeader = hex("50526567 01000000");

// An entry record by the members it holds (the brackets and separators are
// written by the push, whatever the record has).
struct preg_entry entry(const char *key, const char *value, enum winreg_Type type = REG_NONE, uint32_t size = 0,
                        uint8_t *data = nullptr)
{
	struct preg_entry e = {};
	e.keyname = key;
	e.valuename = value;
	e.type = type;
	e.size = size;
	e.data = data;
	return e;
}

// One entry's bytes inside a file (no padding).
Bytes entry_bytes(const char *key, const char *value, uint32_t type, const Bytes &data)
{
	Bytes b;
	auto mark = [&](char c) {
		b.push_back((uint8_t)c);
		b.push_back(0);
	};
	auto name = [&](const char *s) {
		for (; *s; s++) {
			mark(*s);
		}
		mark(0);
	};
	auto u32 = [&](uint32_t v) {
		for (int i = 0; i < 4; i++) {
			b.push_back((uint8_t)(v >> (8 * i)));
		}
	};
	mark('[');
	name(key);
	mark(';');
	name(value);
	mark(';');
	u32(type);
	mark(';');
	u32((uint32_t)data.size());
	mark(';');
	b.insert(b.end(), data.begin(), data.end());
	mark(']');
	return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts) {
		out.insert(out.end(), p.begin(), p.end());
	}
	return out;
}

enum ndr_err_code pull_file(HPOOL_CTX *mem, const Bytes &b, struct preg_file *f, uint32_t *offset = nullptr)
{
	memset(f, 0, sizeof(*f));
	struct ndr_pull *ndr = pull_over(mem, b);
	enum ndr_err_code err = ndr_pull_preg_file(ndr, NDR_SCALARS, f);
	if (offset != nullptr) {
		*offset = ndr->offset;
	}
	return err;
}

Bytes push_file(HPOOL_CTX *mem, const struct preg_file *f, enum ndr_err_code *err = nullptr)
{
	return push(mem, ndr_push_preg_file, f, 0, err, NDR_SCALARS);
}

TEST(PregFile, PullCases)
{
	const Bytes smallest = hex("5b00 0000 3b00 0000 3b00 04000000 3b00 00000000 3b00 5d00");
	const Bytes one = entry_bytes("Software\\P", "Val", REG_DWORD, hex("01000000"));
	const Bytes odd_marks = hex("2800 4b00 0000 2c00 0000 2c00 0b000000 2c00 00000000 2c00 2900");
	struct Case {
		const char *what;
		Bytes file;
		enum ndr_err_code err;
		uint32_t entries; // read whole, also on failure
		uint32_t offset;  // where a successful pull stops
	} cases[] = {
	        {"header only", kHeader, NDR_ERR_SUCCESS, 0, 8},
	        {"shorter than a header", hex("50526567 010000"), NDR_ERR_BUFSIZE, 0, 0},
	        {"smallest entry", cat({kHeader, smallest}), NDR_ERR_SUCCESS, 1, 32},
	        {"two entries and 5 stray bytes", cat({kHeader, one, smallest, hex("0102030405")}), NDR_ERR_SUCCESS, 2,
	         (uint32_t)(8 + one.size() + 24)},
	        {"11 stray bytes", cat({kHeader, one, Bytes(11, 0xee)}), NDR_ERR_SUCCESS, 1,
	         (uint32_t)(8 + one.size())},
	        {"12 stray bytes", cat({kHeader, one, Bytes(12, 0)}), NDR_ERR_BUFSIZE, 1, 0},
	        {"23 stray bytes", cat({kHeader, Bytes(smallest.begin(), smallest.end() - 1)}), NDR_ERR_BUFSIZE, 0, 0},
	        {"other marks", cat({kHeader, odd_marks}), NDR_ERR_SUCCESS, 1, 8 + 26},
	        {"name without its zero unit", cat({kHeader, hex("5b00 4100 4200 4300 4400 4500 4600")}),
	         NDR_ERR_BUFSIZE, 0, 0},
	        {"size beyond the data",
	         cat({kHeader, hex("5b00 0000 3b00 0000 3b00 03000000 3b00 04000000 3b00 0102 5d00")}), NDR_ERR_BUFSIZE,
	         0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Mem m;
		struct preg_file f;
		uint32_t offset = 0;
		EXPECT_EQ(pull_file(m.ctx, c.file, &f, &offset), c.err);
		EXPECT_EQ(f.num_entries, c.entries);
		if (c.err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(offset, c.offset);
			EXPECT_STREQ(f.header.signature, "PReg");
			EXPECT_EQ(f.header.version, 1u);
		}
	}
}

TEST(PregFile, ReadsWhatItFindsAndWritesTheStandardForm)
{
	Mem m;
	const Bytes odd =
	        cat({hex("58585858 07000000"), hex("2800 4b00 0000 2c00 0000 2c00 0b000000 2c00 00000000 2c00 2900")});
	struct preg_file f;
	ASSERT_EQ(pull_file(m.ctx, odd, &f), NDR_ERR_SUCCESS);
	EXPECT_STREQ(f.header.signature, "XXXX");
	EXPECT_EQ(f.header.version, 7u);
	ASSERT_EQ(f.num_entries, 1u);
	const struct preg_entry &e = f.entries[0];
	EXPECT_STREQ(e._opening_bracket, "(");
	EXPECT_STREQ(e._sep4, ",");
	EXPECT_STREQ(e._closing_bracket, ")");
	EXPECT_STREQ(e.keyname, "K");
	EXPECT_STREQ(e.valuename, "");
	EXPECT_EQ((uint32_t)e.type, 11u);
	EXPECT_EQ(e.size, 0u);
	EXPECT_NE(e.data, nullptr) << "an empty data array, not an absent one";

	EXPECT_EQ(to_hex(push_file(m.ctx, &f)), to_hex(cat({kHeader, entry_bytes("K", "", 11, {})})));

	struct preg_file none = {};
	none.header.signature = "nope";
	none.header.version = 9;
	EXPECT_EQ(to_hex(push_file(m.ctx, &none)), "5052656701000000");
}

TEST(PregFile, EntryAloneIsPaddedInsideAFileItIsNot)
{
	Mem m;
	uint8_t data[] = {0xaa};
	struct preg_entry e = {};
	e.keyname = "A";
	e.valuename = "";
	e.type = REG_BINARY;
	e.size = 1;
	e.data = data;
	// type starts at 12, size would start at 18: 2 bytes of padding
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_preg_entry, &e)),
	          "5b0041000000" /* "[" "A" */ "3b000000" /* ";" "" */ "3b00"
	          "03000000"
	          "3b00"
	          "0000"
	          "01000000"
	          "3b00aa5d00");
	struct preg_file f = {};
	f.num_entries = 1;
	f.entries = &e;
	EXPECT_EQ(to_hex(push_file(m.ctx, &f)), to_hex(cat({kHeader, entry_bytes("A", "", 3, {0xaa})})));
}

TEST(PregFile, PushRefusesAbsentMembers)
{
	Mem m;
	struct preg_entry good = {};
	good.keyname = "k";
	good.valuename = "v";
	struct Case {
		const char *what;
		struct preg_entry e;
		uint32_t num_entries;
		bool null_entries;
		enum ndr_err_code err;
	} cases[] = {
	        {"entries absent", good, 2, true, NDR_ERR_INVALID_POINTER},
	        {"data absent with a size",
	         entry("k", "v", REG_BINARY, 4),
	         1,
	         false,
	         NDR_ERR_INVALID_POINTER},
	        {"keyname absent", entry(nullptr, "v"), 1, false, NDR_ERR_CHARCNV},
	        {"valuename absent", entry("k", nullptr), 1, false, NDR_ERR_CHARCNV},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct preg_file f = {};
		f.num_entries = c.num_entries;
		f.entries = c.null_entries ? nullptr : const_cast<struct preg_entry *>(&c.e);
		enum ndr_err_code err = NDR_ERR_SUCCESS;
		EXPECT_TRUE(push_file(m.ctx, &f, &err).empty());
		EXPECT_EQ(err, c.err);
	}
	// wrong element flags reach the header and entry routines
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	EXPECT_EQ(ndr_push_preg_entry(p, 0x10, &good), NDR_ERR_FLAGS);
	struct preg_header h = {};
	EXPECT_EQ(ndr_push_preg_header(p, 0x10, &h), NDR_ERR_FLAGS);
}

TEST(PregFile, ManyEntriesRoundTrip)
{
	Mem m;
	Bytes file = kHeader;
	for (int i = 0; i < 5000; i++) {
		std::string key = "Software\\K" + std::to_string(i);
		Bytes e = entry_bytes(key.c_str(), i % 2 ? "v" : "", (uint32_t)i, Bytes((size_t)(i % 7), (uint8_t)i));
		file.insert(file.end(), e.begin(), e.end());
	}
	struct preg_file f;
	ASSERT_EQ(pull_file(m.ctx, file, &f), NDR_ERR_SUCCESS);
	ASSERT_EQ(f.num_entries, 5000u);
	EXPECT_STREQ(f.entries[4999].keyname, "Software\\K4999");
	EXPECT_EQ(f.entries[4999].size, 4999u % 7);
	EXPECT_EQ(push_file(m.ctx, &f), file);
}

TEST(PregFile, Prints)
{
	Mem m;
	Bytes d32(32, 0xab), d33(33, 0xcd);
	struct preg_entry e[2] = {};
	e[0] = entry("K", "V", REG_DWORD, 32, d32.data());
	e[1] = entry("K", "W", (enum winreg_Type)0x1234, 33, d33.data());
	struct preg_file f = {{"XXXX", 7}, 2, e};
	std::string text = NDRGEN_PRINT(m.ctx, preg_file, "f", &f);
	EXPECT_NE(text.find("f: struct preg_file\n"), std::string::npos) << text;
	EXPECT_NE(text.find("signature                : 'XXXX'"), std::string::npos) << text;
	EXPECT_NE(text.find("num_entries              : 0x00000002 (2)"), std::string::npos) << text;
	EXPECT_NE(text.find("entries: ARRAY(2)"), std::string::npos) << text;
	EXPECT_NE(text.find("type                     : REG_DWORD (0x4)"), std::string::npos) << text;
	EXPECT_NE(text.find("data                     : " + to_hex(d32) + "\n"), std::string::npos) << text;
	EXPECT_NE(text.find("[0000] CD CD CD CD CD CD CD CD"), std::string::npos) << text;
	EXPECT_EQ(text.find("_sep"), std::string::npos) << "marks are not printed";

	// the call's print shows the standard header values with NDR_SET_VALUES
	struct decode_preg_file call = {};
	call.in.file = f;
	std::string in = print_call<ndr_print_decode_preg_file>(m.ctx, "c", NDR_IN | NDR_SET_VALUES, &call);
	EXPECT_NE(in.find("signature                : 'PReg'"), std::string::npos) << in;
	std::string out = print_call<ndr_print_decode_preg_file>(m.ctx, "c", NDR_OUT, &call);
	EXPECT_NE(out.find("out: struct decode_preg_file"), std::string::npos) << out;
}

TEST(PregFile, PseudoInterfaceTable)
{
	const struct ndr_interface_table *t = ndr_table_by_name("preg");
	ASSERT_EQ(t, &ndr_table_preg);
	EXPECT_STREQ(t->helpstring, "PReg structure");
	ASSERT_EQ(t->num_calls, 1u);
	EXPECT_STREQ(t->calls[0].name, "decode_preg_file");
	EXPECT_EQ(memcmp(&t->syntax_id.uuid, "PReg", 4), 0) << "first four UUID bytes in memory order";
	EXPECT_EQ(t->syntax_id.if_version, 0u);
	ASSERT_EQ(t->endpoints->count, 1u);
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_np:[\\pipe\\preg]");

	Mem m;
	const Bytes file = cat({kHeader, entry_bytes("K", "V", REG_SZ, hex("41000000"))});
	struct decode_preg_file r = {};
	struct ndr_pull *pull = pull_over(m.ctx, file);
	ASSERT_EQ(t->calls[0].ndr_pull(pull, NDR_IN, &r), NDR_ERR_SUCCESS);
	EXPECT_EQ(r.in.file.num_entries, 1u);
	EXPECT_EQ(t->calls[0].ndr_pull(pull, NDR_OUT, &r), NDR_ERR_SUCCESS);
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(t->calls[0].ndr_push(p, NDR_IN | NDR_OUT, &r), NDR_ERR_SUCCESS);
	EXPECT_EQ(Bytes(p->data, p->data + p->offset), file);
}

TEST(PregFile, AllocationFailures)
{
	Bytes file = kHeader;
	for (int i = 0; i < 9; i++) { // past the first growth of the array
		Bytes e = entry_bytes("Key", "Val", REG_BINARY, Bytes((size_t)i, 1));
		file.insert(file.end(), e.begin(), e.end());
	}
	const DATA_BLOB blob = data_blob_const(file.data(), file.size());
	size_t runs = korvi::test::ndr_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        struct preg_file f;
		        return korvi::test::pull_scratch(mem, blob, &f, ndr_pull_preg_file);
	        },
	        [&](HPOOL_CTX *mem) {
		        struct preg_file f;
		        ASSERT_EQ(korvi::test::pull_scratch(mem, blob, &f, ndr_pull_preg_file), NDR_ERR_SUCCESS);
		        EXPECT_EQ(f.num_entries, 9u);
	        });
	EXPECT_GT(runs, 9u);
}

// The corpus comes from a writer that knows only the file layout; each
// file reads and writes back byte for byte, less a tail under 12 bytes.
TEST(PregFile, IndependentCorpusRoundTrips)
{
	korvi::test::temp_dir dir("preg");
	ASSERT_TRUE(dir.ok());
	std::string names =
	        run_command("/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/ndr_preg/make_pol.py " + dir.path() + " 2>&1");
	std::istringstream in(names);
	std::string name;
	int seen = 0;
	while (in >> name) {
		SCOPED_TRACE(name);
		seen++;
		Mem m;
		Bytes file = dir.read_bytes(name + ".pol");
		ASSERT_GE(file.size(), 8u);
		struct preg_file f;
		enum ndr_err_code err = pull_file(m.ctx, file, &f);
		if (name.ends_with("-tail12")) {
			EXPECT_EQ(err, NDR_ERR_BUFSIZE);
			continue;
		}
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		if (name.ends_with("-tail11")) {
			file.resize(file.size() - 11);
		}
		EXPECT_EQ(to_hex(push_file(m.ctx, &f)), to_hex(file));
		if (name.starts_with("many")) {
			EXPECT_EQ(f.num_entries, 300u);
		}
	}
	EXPECT_EQ(seen, 7) << names;
}

} // namespace
