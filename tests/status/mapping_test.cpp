// Conversions between NTSTATUS, DOS errors, WERROR and errno.
#include <errno.h>

#include <set>

#include <gtest/gtest.h>

#include <korvi/status.h>

#include "status/errno_map.h"
#include "status/tables.h"

using namespace korvi::status;

namespace {

// Runs the status converters against tables of literal expected values, and walks two of the
// library's own tables to check their shape. The case tables pin the special paths: carried DOS
// errors, codes that share one target, and codes without a row, whose fallback differs per
// converter. The errno test also ties each errno-to-WERROR converter to the errno-to-NTSTATUS
// converter it must agree with. Tests share no state, so they can run in any order.
struct dos_pair {
	uint8_t cls;
	uint32_t code;
};

dos_pair to_dos(uint32_t status)
{
	// These start values occur in no expected row, so an output that ntstatus_to_dos left
	// unwritten would fail the comparison. Starting from zeros would hide that for status 0, where
	// class 0 and code 0 are expected.
	dos_pair p{0xEE, 0xEEEE};
	ntstatus_to_dos(NT_STATUS(status), &p.cls, &p.code);
	return p;
}

TEST(NtToDos, Cases)
{
	// A carried DOS error holds its class in bits 16 to 23 and its code in the low 16 bits:
	// 0xF1020005 gives class 2, code 5. A status without a row becomes ERRHRD 31, so that pair
	// alone does not show which status it came from.
	struct {
		uint32_t status;
		uint8_t cls;
		uint32_t code;
	} cases[] = {
	        {0x00000000, 0, 0},         {0xF1020005, 2, 5}, // carried DOS error
	        {0xF1FFFFFF, 0xFF, 0xFFFF}, {0xC000006A, ERRSRV, 2},  {0xC0000203, ERRSRV, 91},
	        {0xC0000257, ERRSRV, 3},    {0xC0000005, ERRHRD, 31}, {0x12345678, ERRHRD, 31}, // no row
	        {0xC0000001, ERRDOS, 31},   {0xC0000008, ERRDOS, 6},  {0x80000005, ERRDOS, 234},
	        {0x80000006, ERRDOS, 18},   {0x8000001A, ERRDOS, 18}, {0xC0000023, ERRDOS, 111},
	        {0xC000005E, ERRDOS, 2215}, {0xC0000234, ERRDOS, 5},  {0xC0000192, ERRDOS, 2455},
	};
	for (const auto &c : cases) {
		dos_pair p = to_dos(c.status);
		EXPECT_EQ(p.cls, c.cls) << std::hex << c.status;
		EXPECT_EQ(p.code, c.code) << std::hex << c.status;
	}
	ntstatus_to_dos(NT_STATUS_ACCESS_DENIED, nullptr, nullptr); // outputs are optional
}

TEST(NtToDos, TableRows)
{
	// One row per status, never a carried DOS error or success; the ERRDOS
	// rows that are not special give the status's WERROR.
	std::set<uint32_t> seen;
	for (size_t i = 0; i < ntstatus_dos_table_count; i++) {
		const auto &r = ntstatus_dos_table[i];
		uint32_t s = NT_STATUS_V(r.status);
		// insert() reports false in second for a status already seen, so a repeated row fails here
		// and names its status.
		EXPECT_TRUE(seen.insert(s).second) << std::hex << s;
		EXPECT_NE(s, 0u);
		// Statuses under 0xF1 already contain their class and code, so a row for one would be a
		// second, possibly different, answer.
		EXPECT_NE(s & 0xFF000000U, 0xF1000000U);
		EXPECT_TRUE(r.dos_class >= 1 && r.dos_class <= 3);
		if (r.dos_class == ERRHRD) {
			EXPECT_EQ(r.dos_code, 31u);
		}
	}
	// The exact count means that adding or dropping a row has to be matched here.
	EXPECT_EQ(ntstatus_dos_table_count, 528u);
}

TEST(DosToNt, Cases)
{
	// Class 0 is success whatever the code, and a pair without a row gives 0xC0000001. The class
	// takes part in the match: 234 is 0x00000105 under ERRHRD but 0xC0000016 under ERRDOS. The way
	// back is not an inverse: 0x80000005 becomes ERRDOS 234, which returns as 0xC0000016.
	struct {
		uint8_t cls;
		uint32_t code;
		uint32_t status;
	} cases[] = {
	        {0, 0, 0},
	        {0, 1234, 0},
	        {ERRDOS, 2, 0xC000000F},  // NT_STATUS_NO_SUCH_FILE
	        {ERRHRD, 2, 0xC000000E},  // NT_STATUS_NO_SUCH_DEVICE
	        {ERRHRD, 39, 0xC000007F}, // NT_STATUS_DISK_FULL
	        {ERRDOS, 39, 0xC0000001}, // no such row
	        {ERRDOS, 18, 0x80000006},
	        {ERRDOS, 997, 0x00000103},
	        {ERRDOS, 275, 0xC0000050},
	        {ERRDOS, 276, 0xC0000051},
	        {ERRDOS, 278, 0xC0000051},
	        {ERRHRD, 5, 0xC000001E},
	        {ERRHRD, 12, 0xC000001E},
	        {ERRHRD, 234, 0x00000105},
	        {ERRDOS, 234, 0xC0000016},
	        {ERRSRV, 2, 0xC000006A},
	        {ERRSRV, 206, 0xC0000033},
	        {ERRSRV, 65535, 0xC0000001},
	        {9, 1, 0xC0000001},
	};
	for (const auto &c : cases) {
		// The class is a uint8_t, which a stream prints as a character, so the cast is needed to
		// show it as a number.
		EXPECT_EQ(NT_STATUS_V(dos_to_ntstatus(c.cls, c.code)), c.status) << (int)c.cls << "/" << c.code;
	}
	EXPECT_EQ(dos_ntstatus_table_count, 249u);
}

TEST(NtToWerror, Cases)
{
	// Several statuses may share one WERROR: 0x00000105, 0x80000005 and 0xC0000016 all give 0xEA.
	// A status without a row keeps only its low half, as 0x12345678 gives 0x5678.
	struct {
		uint32_t status;
		uint32_t werror;
	} cases[] = {
	        {0x00000000, 0},          {0xC0000022, 5},          {0xC000001D, 0xC000001D}, // paired with itself
	        {0xC000022B, 0xC000022B}, {0x80000001, 0x80000001}, {0x12345678, 0x5678},     // no row: low 16 bits
	        {0x00000103, 0x3E5},      {0x00000105, 0xEA},       {0x80000005, 0xEA},       {0xC0000016, 0xEA},
	        {0x00000107, 0x515},      {0xC0000001, 0x1F},       {0xC0000002, 1},          {0xC0000003, 0x57},
	        {0xC000000D, 0x57},       {0xC000000E, 2},          {0xC000000F, 2},          {0xC0000034, 2},
	        {0xC0000017, 8},          {0xC000001E, 5},          {0xC0000024, 6},          {0xC000003A, 3},
	        {0xC000006D, 0x52E},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(W_ERROR_V(ntstatus_to_werror(NT_STATUS(c.status))), c.werror) << std::hex << c.status;
	}
}

TEST(WerrorToNt, Cases)
{
	// Where several statuses share a WERROR, the first one in the table is the answer, so 0xEA
	// gives 0x00000105. Without a row the code comes back with the top two bits set: 0x12345
	// becomes 0xC0012345.
	struct {
		uint32_t werror;
		uint32_t status;
	} cases[] = {
	        {0, 0},
	        {5, 0xC0000022}, // the one-row table before the main one
	        {2, 0xC000000E}, // first status paired with 2
	        {0xEA, 0x00000105},
	        {0x52E, 0xC000006D},
	        {0x12345, 0xC0012345}, // no row
	        {0xC000001D, 0xC000001D},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(NT_STATUS_V(werror_to_ntstatus(W_ERROR(c.werror))), c.status) << std::hex << c.werror;
	}
}

TEST(NtToWerror, TableRows)
{
	std::set<uint32_t> seen;
	size_t rows = 0;
	// A zero status ends the table, so a row for success in the middle would cut this walk short.
	for (const auto *r = ntstatus_werror_table; NT_STATUS_V(r->status) != 0; r++, rows++) {
		EXPECT_TRUE(seen.insert(NT_STATUS_V(r->status)).second) << std::hex << NT_STATUS_V(r->status);
		if (rows > 0) {
			// Strictly rising statuses make the first match for a shared WERROR also the lowest
			// one. The guard above keeps r[-1] from reading before the first row.
			EXPECT_LT(NT_STATUS_V(r[-1].status), NT_STATUS_V(r->status));
		}
	}
	EXPECT_GT(rows, 400u);
}

TEST(Squash, OnlyUserAndPasswordBecomeLogonFailure)
{
	// After squashing, an unknown user and a wrong password look the same, so the result does not
	// show whether the account exists.
	EXPECT_EQ(nt_status_squash(NT_STATUS_NO_SUCH_USER), NT_STATUS_LOGON_FAILURE);
	EXPECT_EQ(nt_status_squash(NT_STATUS_WRONG_PASSWORD), NT_STATUS_LOGON_FAILURE);
	EXPECT_EQ(nt_status_squash(NT_STATUS_ACCESS_DENIED), NT_STATUS_ACCESS_DENIED);
	EXPECT_EQ(nt_status_squash(NT_STATUS_OK), NT_STATUS_OK);
	// The squashed status maps to itself, so squashing twice gives the same as squashing once.
	EXPECT_EQ(nt_status_squash(NT_STATUS_LOGON_FAILURE), NT_STATUS_LOGON_FAILURE);
}

// The two errno tables differ on purpose; the rows where they differ are
// the ones most worth pinning down.
TEST(Errno, CommonAndPlatformTables)
{
	// An errno without a row is UNSUCCESSFUL in the common table but ACCESS_DENIED in the platform
	// one, as -1 and 100000 show. Errno 0 is UNSUCCESSFUL in both, so a failure that left errno
	// unset does not turn into success.
	struct {
		int err;
		NTSTATUS common;
		NTSTATUS platform;
	} cases[] = {
	        {0, NT_STATUS_UNSUCCESSFUL, NT_STATUS_UNSUCCESSFUL},
	        {EAGAIN, STATUS_MORE_ENTRIES, NT_STATUS_NETWORK_BUSY},
	        {EWOULDBLOCK, STATUS_MORE_ENTRIES, NT_STATUS_NETWORK_BUSY},
	        {EINTR, STATUS_MORE_ENTRIES, NT_STATUS_RETRY},
	        {ENOBUFS, STATUS_MORE_ENTRIES, NT_STATUS_INSUFFICIENT_RESOURCES},
	        {EINPROGRESS, NT_STATUS_MORE_PROCESSING_REQUIRED, NT_STATUS_ACCESS_DENIED},
	        {EPERM, NT_STATUS_ACCESS_DENIED, NT_STATUS_ACCESS_DENIED},
	        {ENOENT, NT_STATUS_OBJECT_NAME_NOT_FOUND, NT_STATUS_OBJECT_NAME_NOT_FOUND},
	        {EMSGSIZE, NT_STATUS_INVALID_BUFFER_SIZE, NT_STATUS_PORT_MESSAGE_TOO_LONG},
	        {ENOSYS, NT_STATUS_INVALID_SYSTEM_SERVICE, NT_STATUS_NOT_SUPPORTED},
	        {EOPNOTSUPP, NT_STATUS_NOT_SUPPORTED, NT_STATUS_NOT_SUPPORTED},
	        {ENOTSUP, NT_STATUS_NOT_SUPPORTED, NT_STATUS_NOT_SUPPORTED},
	        {EROFS, NT_STATUS_MEDIA_WRITE_PROTECTED, NT_STATUS_ACCESS_DENIED},
	        {ENAMETOOLONG, NT_STATUS_NAME_TOO_LONG, NT_STATUS_OBJECT_NAME_INVALID},
	        {ENODEV, NT_STATUS_NO_SUCH_DEVICE, NT_STATUS_DEVICE_DOES_NOT_EXIST},
	        {EBUSY, NT_STATUS_SHARING_VIOLATION, NT_STATUS_ACCESS_DENIED},
	        {ETXTBSY, NT_STATUS_UNSUCCESSFUL, NT_STATUS_SHARING_VIOLATION},
	        {EOVERFLOW, NT_STATUS_UNSUCCESSFUL, NT_STATUS_ALLOTTED_SPACE_EXCEEDED},
	        {EADDRNOTAVAIL, NT_STATUS_ADDRESS_NOT_ASSOCIATED, NT_STATUS_ACCESS_DENIED},
	        {ECONNREFUSED, NT_STATUS_CONNECTION_REFUSED, NT_STATUS_CONNECTION_REFUSED},
	        {ETIMEDOUT, NT_STATUS_IO_TIMEOUT, NT_STATUS_IO_TIMEOUT},
	        {ECANCELED, NT_STATUS_CANCELLED, NT_STATUS_CANCELLED},
	        {EDQUOT, NT_STATUS_DISK_FULL, NT_STATUS_DISK_FULL},
	        {ELOOP, NT_STATUS_OBJECT_PATH_NOT_FOUND, NT_STATUS_OBJECT_PATH_NOT_FOUND},
	        {-1, NT_STATUS_UNSUCCESSFUL, NT_STATUS_ACCESS_DENIED},
	        {100000, NT_STATUS_UNSUCCESSFUL, NT_STATUS_ACCESS_DENIED},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(map_nt_error_from_unix_common(c.err), c.common) << c.err;
		EXPECT_EQ(map_nt_error_from_unix(c.err), c.platform) << c.err;
		// Each WERROR converter must equal its own table's status passed through
		// ntstatus_to_werror. These two lines show agreement only; the fixed values after the loop
		// anchor the result.
		EXPECT_EQ(unix_to_werror(c.err), ntstatus_to_werror(c.common)) << c.err;
		EXPECT_EQ(map_werror_from_unix(c.err), ntstatus_to_werror(c.platform)) << c.err;
	}
	EXPECT_EQ(W_ERROR_V(unix_to_werror(ENOENT)), 2u);
	EXPECT_EQ(map_werror_from_unix(EACCES), WERR_ACCESS_DENIED);
}

} // namespace
