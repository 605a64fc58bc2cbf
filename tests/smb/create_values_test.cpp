// The public names of an SMB create's values (<korvi/smb_create.h>) are the
// numbers the library itself sends (smb/wire_names.h): a program that uses
// the names sends what the library would.
#include <korvi/smb_create.h>

#include "smb/wire_names.h"

#include <gtest/gtest.h>

namespace {

namespace w = korvi::smb;

static_assert(::FILE_SHARE_READ == w::FILE_SHARE_READ && ::FILE_SHARE_WRITE == w::FILE_SHARE_WRITE &&
              ::FILE_SHARE_DELETE == w::FILE_SHARE_DELETE && ::FILE_SHARE_ALL == w::FILE_SHARE_ALL);
static_assert(::FILE_SUPERSEDE == w::FILE_SUPERSEDE && ::FILE_OPEN == w::FILE_OPEN && ::FILE_CREATE == w::FILE_CREATE &&
              ::FILE_OPEN_IF == w::FILE_OPEN_IF && ::FILE_OVERWRITE == w::FILE_OVERWRITE &&
              ::FILE_OVERWRITE_IF == w::FILE_OVERWRITE_IF);
static_assert(::FILE_DIRECTORY_FILE == w::FILE_DIRECTORY_FILE &&
              ::FILE_SYNCHRONOUS_IO_NONALERT == w::FILE_SYNCHRONOUS_IO_NONALERT &&
              ::FILE_NON_DIRECTORY_FILE == w::FILE_NON_DIRECTORY_FILE &&
              ::FILE_OPEN_FOR_BACKUP_INTENT == w::FILE_OPEN_FOR_BACKUP_INTENT &&
              ::FILE_OPEN_REPARSE_POINT == w::FILE_OPEN_REPARSE_POINT);
static_assert(::FILE_READ_DATA == w::FILE_READ_DATA && ::FILE_LIST_DIRECTORY == w::FILE_LIST_DIRECTORY &&
              ::FILE_READ_EA == w::FILE_READ_EA && ::FILE_READ_ATTRIBUTES == w::FILE_READ_ATTRIBUTES &&
              ::FILE_WRITE_ATTRIBUTES == w::FILE_WRITE_ATTRIBUTES);
static_assert(::SMB2_IMPERSONATION_ANONYMOUS == w::SMB2_IMPERSONATION_ANONYMOUS &&
              ::SMB2_IMPERSONATION_IDENTIFICATION == w::SMB2_IMPERSONATION_IDENTIFICATION &&
              ::SMB2_IMPERSONATION_IMPERSONATION == w::SMB2_IMPERSONATION_IMPERSONATION &&
              ::SMB2_IMPERSONATION_DELEGATE == w::SMB2_IMPERSONATION_DELEGATE);

// The sets of rights are the sums of the rights they name, with read
// control and synchronize (SEC_STD_READ_CONTROL 0x20000, SEC_STD_SYNCHRONIZE
// 0x100000), as the servers check them.
TEST(CreateValues, GenericSetsAreTheirRights)
{
	constexpr unsigned std_rc_sync = 0x20000 | 0x100000;
	EXPECT_EQ(unsigned(FILE_GENERIC_READ), unsigned(FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES) | std_rc_sync);
	EXPECT_EQ(unsigned(FILE_GENERIC_WRITE),
	          unsigned(FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES) | std_rc_sync);
	EXPECT_EQ(unsigned(FILE_GENERIC_EXECUTE), unsigned(FILE_EXECUTE | FILE_READ_ATTRIBUTES) | std_rc_sync);
	EXPECT_EQ(unsigned(FILE_GENERIC_READ | FILE_GENERIC_WRITE), 0x12019Fu);
	EXPECT_EQ(unsigned(FILE_ALL_ACCESS), 0x1FFu | 0x1F0000u);
}

} // namespace
