// Names and messages of NTSTATUS, WERROR, HRESULT and DOS errors.
#include <string.h>
#include <strings.h>

#include <set>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/status.h>

#include "status/tables.h"

using namespace korvi::status;

namespace {

// Checks the texts given for status codes and the way back from name to code. Compile-time checks
// keep the code types apart, the tests then look up known and unknown codes, and table walks check
// uniqueness or order. Fallback texts for unknown codes are the delicate part. The NTSTATUS,
// WERROR and HRESULT ones sit in static buffers that a later call overwrites, so the order of
// calls within a test matters, while others are allocated on an hpool context and live as long as
// it does.
static_assert(!std::is_convertible_v<int, NTSTATUS>, "NTSTATUS must not mix with integers");
static_assert(!std::is_convertible_v<NTSTATUS, WERROR>, "NTSTATUS must not mix with WERROR");
static_assert(sizeof(NTSTATUS) == 4 && sizeof(WERROR) == 4 && sizeof(HRESULT) == 4);
// The constants stay constant expressions (switch labels, static tables).
static_assert(NT_STATUS_V(NT_STATUS_ACCESS_DENIED) == 0xC0000022U);

TEST(NtNames, FirstRowOfEachCodeIsReported)
{
	// When a code has two names, the earlier row in the table is the one reported, so row order
	// matters. Code 0x80 gives NT_STATUS_ABANDONED here, although NT_STATUS_ABANDONED_WAIT_0 also
	// maps to it.
	struct {
		uint32_t code;
		const char *name;
	} cases[] = {
	        {0x00000000, "NT_STATUS_OK"},
	        {0x00000080, "NT_STATUS_ABANDONED"},
	        {0xC0220018, "NT_STATUS_FWP_TOO_MANY_BOOTTIME_FILTERS"},
	        {0xF1010002, "ERRDOS:ERRbadfile"},
	        {0xF1020041, "ERRSRV:ERRsrverror"},
	        {0xF2000020, "LDAP_NO_SUCH_OBJECT"},
	        {0x80000006, "STATUS_NO_MORE_FILES"},
	        {0x00000107, "STATUS_SOME_UNMAPPED"},
	        {0xC0000022, "NT_STATUS_ACCESS_DENIED"},
	        {0xC002001D, "NT_STATUS_RPC_PROTOCOL_ERROR"},
	        {0xC0020035, "NT_STATUS_EPT_CANT_PERFORM_OP"},
	        {0xC0002071, "NT_STATUS_ERROR_DS_OBJ_STRING_NAME_EXISTS"},
	        {0xC0002177, "NT_STATUS_ERROR_DS_INCOMPATIBLE_VERSION"},
	};
	for (const auto &c : cases) {
		EXPECT_STREQ(nt_errstr(NT_STATUS(c.code)), c.name) << std::hex << c.code;
	}
}

TEST(NtNames, UnknownCodeFallbacks)
{
	const char *s = nt_errstr(NT_STATUS(0x12345678));
	EXPECT_STREQ(s, "NT code 0x12345678");
	EXPECT_STREQ(get_friendly_nt_error_msg(NT_STATUS(0x12345678)), "NT code 0x12345678");
	// One static buffer: the next fallback overwrites the text in place.
	EXPECT_EQ(nt_errstr(NT_STATUS(0xdeadbeef)), s);
	// The pointer kept from the first call now reads as the later code, so a caller that needs two
	// such texts at once has to copy the first.
	EXPECT_STREQ(s, "NT code 0xdeadbeef");

	void *ctx = hpool_init("test");
	// Unlike nt_errstr, the fallback here is written as a C expression and allocated under ctx.
	char *c = get_nt_error_c_code(ctx, NT_STATUS(0x12345678));
	EXPECT_STREQ(c, "NT_STATUS(0x12345678)");
	EXPECT_EQ(hpool_parent(c), ctx);
	char *k = get_nt_error_c_code(ctx, NT_STATUS_ACCESS_DENIED);
	EXPECT_STREQ(k, "NT_STATUS_ACCESS_DENIED");
	EXPECT_NE(k, nt_errstr(NT_STATUS_ACCESS_DENIED)); // a copy, not the table text
	// Strings hanging on ctx go with it, so the checks that read them come first.
	hpool_free(ctx);
}

TEST(NtNames, NameToCode)
{
	EXPECT_EQ(nt_status_string_to_code("NT_STATUS_ACCESS_DENIED"), NT_STATUS_ACCESS_DENIED);
	EXPECT_EQ(NT_STATUS_V(nt_status_string_to_code("nt_status_access_denied")), 0xC0000022U);
	// A second name is accepted as input but not given back: this one yields 0x80, which nt_errstr
	// reports as NT_STATUS_ABANDONED.
	EXPECT_EQ(NT_STATUS_V(nt_status_string_to_code("NT_STATUS_ABANDONED_WAIT_0")), 0x80U);
	EXPECT_EQ(NT_STATUS_V(nt_status_string_to_code("errdos:errbadfile")), 0xF1010002U);
	// An unknown name and a null pointer both give 0xC0000001, the value of
	// NT_STATUS_UNSUCCESSFUL, so the result alone does not tell a failed look-up from that status.
	EXPECT_EQ(NT_STATUS_V(nt_status_string_to_code("NT_STATUS_NO_SUCH_THING")), 0xC0000001U);
	EXPECT_EQ(NT_STATUS_V(nt_status_string_to_code("")), 0xC0000001U);
	EXPECT_EQ(NT_STATUS_V(nt_status_string_to_code(nullptr)), 0xC0000001U);
}

TEST(NtNames, TableShape)
{
	// Every name once (ignoring case, as the name lookup does); every code
	// once apart from the two codes with a second name; every row's name
	// maps back to its code.
	std::set<std::string> names;
	std::set<uint32_t> codes;
	size_t rows = 0, second_names = 0;
	// The end is marked by a null name, not a zero code, because 0 is the code of NT_STATUS_OK.
	for (const nt_err_row *r = nt_errs; r->name != nullptr; r++, rows++) {
		std::string upper(r->name);
		for (auto &ch : upper)
			ch = (char)toupper((unsigned char)ch);
		EXPECT_TRUE(names.insert(upper).second) << r->name;
		// A failed insert means an earlier row has the same code, which makes this row's name the
		// second one.
		if (!codes.insert(NT_STATUS_V(r->code)).second) {
			second_names++;
			EXPECT_TRUE(NT_STATUS_V(r->code) == 0x80 || NT_STATUS_V(r->code) == 0xC0220018) << r->name;
		}
	}
	// The loop rejects unexpected second names; this count also notices when an expected one is
	// missing.
	EXPECT_EQ(second_names, 2u);
	EXPECT_GT(rows, 1900u);
}

TEST(NtMessages, OwnMessagesComeFirst)
{
	// The message is sought in steps: own message, published text, the code's name, and last the
	// hexadecimal text that UnknownCodeFallbacks checks.
	EXPECT_STREQ(get_friendly_nt_error_msg(NT_STATUS_OK), "Success");
	EXPECT_STREQ(get_friendly_nt_error_msg(NT_STATUS(0xC000000D)), "Unexpected information received");
	EXPECT_STREQ(get_friendly_nt_error_msg(NT_STATUS(0x80000006)), "No more files");
	EXPECT_STREQ(get_friendly_nt_error_msg(NT_STATUS(0xC0000236)), "The connection was refused");
	// published text for a code without an own message
	EXPECT_STREQ(get_friendly_nt_error_msg(NT_STATUS(0xC0000034)), "The object name is not found.");
	// placeholders are stored and returned as they are
	EXPECT_NE(strstr(get_friendly_nt_error_msg(NT_STATUS(0x0000010E)), "server %hs on"), nullptr);
	// a code with a name but no message gives the name
	EXPECT_STREQ(get_friendly_nt_error_msg(NT_STATUS(0xF1010002)), "ERRDOS:ERRbadfile");
}

TEST(WerrorNames, NamesAndFallback)
{
	EXPECT_STREQ(win_errstr(WERR_OK), "WERR_OK");
	EXPECT_STREQ(win_errstr(W_ERROR(2)), "WERR_BADFILE");
	EXPECT_STREQ(win_errstr(W_ERROR(0xEA)), "WERR_MORE_DATA");
	EXPECT_STREQ(win_errstr(W_ERROR(0x80090330)), "WERR_SEC_E_DECRYPT_FAILURE");
	// The name has three Es in a row in the table, and the comparison is exact.
	EXPECT_STREQ(win_errstr(W_ERROR(0x2022)), "WERR_DS_TIMELIMIT_EXCEEEDED");
	EXPECT_STREQ(win_errstr(W_ERROR(0x13)), "WERR_WRITE_PROTECT"); // published row
	EXPECT_STREQ(win_errstr(W_ERROR(0x836)), "WERR_NERR_NETNOTSTARTED");
	const char *s = win_errstr(W_ERROR(0x12345678));
	EXPECT_STREQ(s, "DOS code 0x12345678");
	// EXPECT_EQ on two char pointers compares addresses, not text, so this shows that both
	// fallbacks use the same buffer.
	EXPECT_EQ(win_errstr(W_ERROR(0x7fffffff)), s);
	EXPECT_STREQ(get_friendly_werror_msg(W_ERROR(0x12345678)), "DOS code 0x12345678");
}

TEST(WerrorNames, Messages)
{
	EXPECT_STREQ(get_friendly_werror_msg(W_ERROR(5)), "Access is denied");
	EXPECT_STREQ(get_friendly_werror_msg(W_ERROR(2)), "The system cannot find the file specified.");
	EXPECT_STREQ(get_friendly_werror_msg(W_ERROR(0x52B)), "The current password is incorrect");
	// The %1 placeholder is returned unfilled, so the text must not be taken as complete.
	EXPECT_STREQ(get_friendly_werror_msg(W_ERROR(0x6A)), "Insert the diskette for drive %1.");
}

TEST(HresultNames, NamesMessagesAndWin32Facility)
{
	EXPECT_STREQ(hresult_errstr(HRES_ERROR(0x80070005)), "HRES_E_ACCESSDENIED");
	EXPECT_STREQ(hresult_errstr(HRES_ERROR(0x80090302)), "HRES_SEC_E_UNSUPPORTED_FUNCTION");
	const char *s = hresult_errstr(HRES_ERROR(0x12345678));
	EXPECT_STREQ(s, "HRES code 0x12345678");
	EXPECT_STREQ(hresult_errstr(HRES_ERROR(0xffffffff)), "HRES code 0xffffffff");
	// By now s no longer holds its first text; only its address is compared.
	EXPECT_EQ(hresult_errstr(HRES_ERROR(0xfffffffe)), s);

	EXPECT_STREQ(hresult_errstr_const(HRES_ERROR(0x80070005)), "General access denied error.");
	// With 0x8007 in the upper half, the low 16 bits are taken as a WERROR: 0x80070002 gives the
	// message of 2. A row in the HRESULT table comes first, which is why 0x80070005 above has a
	// text different from that of WERROR 5.
	EXPECT_STREQ(hresult_errstr_const(HRES_ERROR(0x80070002)), get_friendly_werror_msg(W_ERROR(2)));
	EXPECT_STREQ(hresult_errstr_const(HRES_ERROR(0x8007ffff)), "DOS code 0x0000ffff");
	// No message means a null pointer here, not a fallback text, so callers have to check for it.
	EXPECT_EQ(hresult_errstr_const(HRES_ERROR(0x80041234)), nullptr);
	// The low half and facility match 0x80070005, but without the failure bit the code is not
	// treated as a Win32 error.
	EXPECT_EQ(hresult_errstr_const(HRES_ERROR(0x00070005)), nullptr);
}

TEST(HresultNames, TableSortedUnique)
{
	for (size_t i = 1; i < hresult_table_count; i++) {
		// One strict comparison of neighbours proves both order and uniqueness, since an equal
		// pair fails too.
		EXPECT_LT(HRES_ERROR_V(hresult_table[i - 1].code), HRES_ERROR_V(hresult_table[i].code));
	}
	size_t win32 = 0;
	for (size_t i = 0; i < hresult_table_count; i++) {
		ASSERT_NE(hresult_table[i].name, nullptr);
		ASSERT_NE(hresult_table[i].message, nullptr);
		// The comparison adds 0 or 1, counting the rows whose own message replaces the WERROR
		// text.
		win32 += (HRES_ERROR_V(hresult_table[i].code) >> 16) == 0x8007;
	}
	EXPECT_EQ(win32, 4u);
}

TEST(DosNames, ClassesAndCodes)
{
	// The frame has to exist before the first look-up, because fallback texts are allocated on the
	// current one.
	HPOOL_CTX *frame = _hpool_stackframe(__location__);
	EXPECT_STREQ(smb_dos_err_class(1), "ERRDOS");
	EXPECT_STREQ(smb_dos_err_class(0xFF), "ERRCMD");
	EXPECT_STREQ(smb_dos_err_class(5), "Error: Unknown class (5)");
	EXPECT_STREQ(smb_dos_err_name(1, 2), "ERRbadfile");
	EXPECT_STREQ(smb_dos_err_name(2, 250), "ERRusempx"); // this table's spelling
	EXPECT_STREQ(smb_dos_err_name(3, 35), "ERRFCBUnavail");
	// A known class with an unknown code gives the bare decimal code; an unknown class, as 9
	// below, gives a text with both numbers.
	EXPECT_STREQ(smb_dos_err_name(1, 999), "999");
	EXPECT_STREQ(smb_dos_err_name(1, 65535), "65535");
	EXPECT_STREQ(smb_dos_err_name(4, 1), "1"); // class without a code table
	EXPECT_STREQ(smb_dos_err_name(0, 7), "7");
	EXPECT_STREQ(smb_dos_err_name(9, 1), "Error: Unknown error class (9,1)");
	EXPECT_STREQ(get_dos_error_msg(5), "ERRnoaccess");
	// fallback texts hang on the caller's stack frame
	const char *t = smb_dos_err_name(9, 1);
	EXPECT_EQ(hpool_parent(t), frame);
	// This also releases t, so its parent is checked before the frame is freed.
	hpool_free(frame);
}

} // namespace
