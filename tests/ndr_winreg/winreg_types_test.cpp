// The remote registry records: the names computed from their strings on
// push, the name buffers sized by the caller, the security buffers and the
// multiple-value entry, both ways, with the checks and the prints.
#include "ndr_winreg/winreg_util.h"

using namespace winreg_test;

namespace {

struct StringCase {
	const char *what;
	uint16_t stale;
	const char *name;
	const char *hex;
};

TEST(WinregTypes, StringLengthsComeFromTheText)
{
	const StringCase cases[] = {
	        {"NULL", 7, nullptr, "0000 0000 00000000"},
	        {"empty", 0, "", "0200 0200 00000200 01000000 00000000 01000000 0000"},
	        {"stale lengths ignored", 99, "ab", "0600 0600 00000200 03000000 00000000 03000000 610062000000"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Mem m;
		struct winreg_String s = {c.stale, c.stale, c.name};
		EXPECT_EQ(to_hex(push(m.ctx, ndr_push_winreg_String, &s)), to_hex(hex(c.hex)));
		struct winreg_String back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_winreg_String, hex(c.hex), &back), NDR_ERR_SUCCESS);
		if (c.name == nullptr) {
			EXPECT_EQ(back.name, nullptr);
		} else {
			EXPECT_STREQ(back.name, c.name);
		}
	}

	// 32767 units: the 16-bit members wrap to 0, the string counts keep
	// 32768; the pull stores the wire's members as they are
	Mem m;
	std::string big(32767, 'y');
	struct winreg_String s = {0, 0, big.c_str()};
	Bytes wire = push(m.ctx, ndr_push_winreg_String, &s);
	ASSERT_GE(wire.size(), 20u);
	EXPECT_EQ(to_hex(Bytes(wire.begin(), wire.begin() + 20)), "0000000000000200008000000000000000800000");
	struct winreg_String back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_winreg_String, wire, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.name_len, 0);
	EXPECT_EQ(strlen(back.name), 32767u);

	// the terminator is checked on a pull
	EXPECT_NE(pull(m.ctx, ndr_pull_winreg_String, hex("0400 0400 00000200 02000000 00000000 02000000 61006200"),
	               &back),
	          NDR_ERR_SUCCESS);
}

struct BufCase {
	const char *what;
	bool valname;
	uint16_t size;
	const char *name;
	const char *hex; // NULL: the push is refused
};

TEST(WinregTypes, NameBuffers)
{
	const BufCase cases[] = {
	        {"StringBuf empty", false, 512, "", "0000 0002 00000200 00010000 00000000 00000000"},
	        {"ValNameBuf empty", true, 512, "", "0200 0002 00000200 00010000 00000000 01000000 0000"},
	        {"StringBuf NULL", false, 8, nullptr, "0000 0800 00000000"},
	        {"ValNameBuf NULL", true, 8, nullptr, "0000 0800 00000000"},
	        {"size 7 sends 3", false, 7, "ab", "0600 0700 00000200 03000000 00000000 03000000 610062000000"},
	        {"ValNameBuf size 7", true, 7, "ab", "0600 0700 00000200 03000000 00000000 03000000 610062000000"},
	        {"longer than the buffer", false, 7, "abc", nullptr},
	        {"ValNameBuf longer", true, 5, "ab", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Mem m;
		enum ndr_err_code err;
		Bytes b;
		if (c.valname) {
			struct winreg_ValNameBuf v = {77, c.size, c.name};
			b = push(m.ctx, ndr_push_winreg_ValNameBuf, &v, 0, &err);
		} else {
			struct winreg_StringBuf v = {77, c.size, c.name};
			b = push(m.ctx, ndr_push_winreg_StringBuf, &v, 0, &err);
		}
		if (c.hex == nullptr) {
			EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);
			continue;
		}
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		EXPECT_EQ(to_hex(b), to_hex(hex(c.hex)));
		const char *name;
		if (c.valname) {
			struct winreg_ValNameBuf back;
			ASSERT_EQ(pull(m.ctx, ndr_pull_winreg_ValNameBuf, b, &back), NDR_ERR_SUCCESS);
			EXPECT_EQ(back.size, c.size);
			name = back.name;
		} else {
			struct winreg_StringBuf back;
			ASSERT_EQ(pull(m.ctx, ndr_pull_winreg_StringBuf, b, &back), NDR_ERR_SUCCESS);
			name = back.name;
		}
		if (c.name == nullptr) {
			EXPECT_EQ(name, nullptr);
		} else {
			EXPECT_STREQ(name, c.name);
		}
	}

	// pulls: the counts against the members, after the characters
	const struct {
		const char *what;
		const char *hex;
		enum ndr_err_code err;
	} pulls[] = {
	        {"length above size", "0800 0600 00000200 03000000 00000000 04000000 6100620063000000",
	         NDR_ERR_ARRAY_SIZE},
	        {"size not size/2", "0600 0800 00000200 03000000 00000000 03000000 610062000000", NDR_ERR_ARRAY_SIZE},
	        {"length not length/2", "0400 0700 00000200 03000000 00000000 03000000 610062000000",
	         NDR_ERR_ARRAY_SIZE},
	        {"no terminator needed", "0400 0400 00000200 02000000 00000000 02000000 61006200", NDR_ERR_SUCCESS},
	        {"length 0 is an empty name", "0000 0400 00000200 02000000 00000000 00000000", NDR_ERR_SUCCESS},
	};
	for (const auto &p : pulls) {
		SCOPED_TRACE(p.what);
		Mem m;
		struct winreg_StringBuf back;
		EXPECT_EQ(pull(m.ctx, ndr_pull_winreg_StringBuf, hex(p.hex), &back), p.err);
		if (p.err == NDR_ERR_SUCCESS) {
			EXPECT_STREQ(back.name, back.length ? "ab" : "");
		}
	}
}

TEST(WinregTypes, SecurityBuffers)
{
	Mem m;
	uint8_t sd[20];
	for (int i = 0; i < 20; i++) {
		sd[i] = (uint8_t)(i + 1);
	}
	struct KeySecurityData d = {sd, 100, 20};
	Bytes b = push(m.ctx, ndr_push_KeySecurityData, &d);
	EXPECT_EQ(to_hex(b), "00000200"
	                     "64000000"
	                     "14000000"
	                     "64000000"
	                     "00000000"
	                     "14000000"
	                     "0102030405060708090a0b0c0d0e0f1011121314");
	struct KeySecurityData back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_KeySecurityData, b, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.data, nullptr);
	EXPECT_EQ(hpool_get_size(back.data), 100u);
	EXPECT_EQ(memcmp(back.data, sd, 20), 0);
	EXPECT_EQ(back.data[20], 0);

	struct KeySecurityData none = {nullptr, 5, 3};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_KeySecurityData, &none)), "00000000"
	                                                                "05000000"
	                                                                "03000000");
	// a length past the size held would read past the caller's buffer
	struct KeySecurityData over = {sd, 4, 5};
	enum ndr_err_code err;
	push(m.ctx, ndr_push_KeySecurityData, &over, 0, &err);
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);

	// the wrappers: the uint32, the embedded scalars, inherit, then the bytes
	struct winreg_SecBuf sb = {12, {sd, 2, 2}, 1};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_winreg_SecBuf, &sb)), "0c000000"
	                                                            "00000200"
	                                                            "02000000"
	                                                            "02000000"
	                                                            "01000000"
	                                                            "02000000"
	                                                            "00000000"
	                                                            "02000000"
	                                                            "0102");
	struct KeySecurityAttribute ka = {12, {sd, 2, 2}, 1};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_KeySecurityAttribute, &ka)),
	          to_hex(push(m.ctx, ndr_push_winreg_SecBuf, &sb)));

	// pulls: the counts against each other and against the members
	const struct {
		const char *hex;
		enum ndr_err_code err;
	} pulls[] = {
	        {"00000200 04000000 05000000 04000000 00000000 05000000 0102030405", NDR_ERR_ARRAY_SIZE},
	        {"00000200 04000000 02000000 08000000 00000000 02000000 0102", NDR_ERR_ARRAY_SIZE},
	        {"00000200 04000000 02000000 04000000 00000000 03000000 010203", NDR_ERR_ARRAY_SIZE},
	        {"00000200 ffffff7f 02000000 ffffff7f 00000000 02000000 0102", NDR_ERR_ALLOC},
	};
	for (const auto &p : pulls) {
		SCOPED_TRACE(p.hex);
		EXPECT_EQ(pull(m.ctx, ndr_pull_KeySecurityData, hex(p.hex), &back), p.err);
	}
}

TEST(WinregTypes, MultipleValueEntry)
{
	Mem m;
	struct QueryMultipleValue none = {nullptr, 4, 8, REG_DWORD};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_QueryMultipleValue, &none)), "00000000"
	                                                                   "04000000"
	                                                                   "08000000"
	                                                                   "04000000");
	struct winreg_ValNameBuf vn = {0, 8, "v"};
	struct QueryMultipleValue e = {&vn, 4, 8, REG_SZ};
	Bytes b = push(m.ctx, ndr_push_QueryMultipleValue, &e);
	// the pointee's record and its name follow each other in the buffers
	EXPECT_EQ(to_hex(b), "00000200"
	                     "04000000"
	                     "08000000"
	                     "01000000"
	                     "0400"
	                     "0800"
	                     "04000200"
	                     "04000000"
	                     "00000000"
	                     "02000000"
	                     "76000000");
	struct QueryMultipleValue back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_QueryMultipleValue, b, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.ve_valuename, nullptr);
	EXPECT_STREQ(back.ve_valuename->name, "v");
	EXPECT_EQ(back.ve_type, REG_SZ);
}

TEST(WinregTypes, Prints)
{
	Mem m;
	char *s = ndr_print_struct_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, const void *) { ndr_print_winreg_AccessMask(n, nm, 0x20019); },
	        "mask", nullptr);
	EXPECT_STREQ(s, "    mask                     : 0x00020019 (131097)\n"
	                "           1: KEY_QUERY_VALUE          \n"
	                "           0: KEY_SET_VALUE            \n"
	                "           0: KEY_CREATE_SUB_KEY       \n"
	                "           1: KEY_ENUMERATE_SUB_KEYS   \n"
	                "           1: KEY_NOTIFY               \n"
	                "           0: KEY_CREATE_LINK          \n"
	                "           0: KEY_WOW64_64KEY          \n"
	                "           0: KEY_WOW64_32KEY          \n");
	s = ndr_print_struct_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, const void *) {
		        ndr_print_winreg_CreateAction(n, nm, (enum winreg_CreateAction)3);
	        },
	        "action", nullptr);
	EXPECT_STREQ(s, "    action                   : UNKNOWN_ENUM_VALUE (3)\n");

	EXPECT_EQ(NDRGEN_PRINT(m.ctx, KeySecurityData, "sd", (const struct KeySecurityData *)nullptr),
	          "    sd: struct KeySecurityData\n"
	          "    UNEXPECTED NULL POINTER\n");
	struct winreg_String st = {1, 1, "ab"};
	EXPECT_EQ(NDRGEN_PRINT(m.ctx, winreg_String, "s", &st), "    s: struct winreg_String\n"
	                                                        "        name_len                 : 0x0001 (1)\n"
	                                                        "        name_size                : 0x0001 (1)\n"
	                                                        "        name                     : *\n"
	                                                        "            name                     : 'ab'\n");
}

} // namespace
