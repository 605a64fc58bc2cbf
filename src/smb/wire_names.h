// Names for the numbers SMB requests carry in their fields: SMB2 info
// types, file and file-system information classes, create options,
// file access rights, dispositions, share access, impersonation levels and
// create-context tags. File attributes are the FSCC_FILE_ATTRIBUTE_* of
// <korvi/gen/ndr_fscc.h>. The SMB1 TRANS2 levels are another numbering and
// stay where they are used.
#pragma once

#include <cstdint>

namespace korvi::smb {

// The info type of an SMB2 QUERY_INFO or SET_INFO.
constexpr uint8_t SMB2_INFO_FILE = 1;
constexpr uint8_t SMB2_INFO_FILESYSTEM = 2;
constexpr uint8_t SMB2_INFO_SECURITY = 3;
constexpr uint8_t SMB2_INFO_QUOTA = 4;

// File information classes (info type SMB2_INFO_FILE, and the classes of
// an SMB2 QUERY_DIRECTORY).
constexpr uint8_t FILE_BASIC_INFORMATION = 4;
constexpr uint8_t FILE_RENAME_INFORMATION = 10;
constexpr uint8_t FILE_NAMES_INFORMATION = 12;
constexpr uint8_t FILE_DISPOSITION_INFORMATION = 13;
constexpr uint8_t FILE_FULL_EA_INFORMATION = 15;
constexpr uint8_t FILE_ALL_INFORMATION = 18;
constexpr uint8_t FILE_END_OF_FILE_INFORMATION = 20;
constexpr uint8_t FILE_ALTERNATE_NAME_INFORMATION = 21;
constexpr uint8_t FILE_STREAM_INFORMATION = 22;
constexpr uint8_t FILE_ID_BOTH_DIRECTORY_INFORMATION = 37;

// File-system information classes (info type SMB2_INFO_FILESYSTEM).
constexpr uint8_t FILE_FS_SIZE_INFORMATION = 3;
constexpr uint8_t FILE_FS_ATTRIBUTE_INFORMATION = 5;

// Create options (SMB2 CREATE, SMB1 NT_CREATE_ANDX).
constexpr uint32_t FILE_DIRECTORY_FILE = 0x00000001;
constexpr uint32_t FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr uint32_t FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
constexpr uint32_t FILE_OPEN_REPARSE_POINT = 0x00200000;

// The file-specific access rights of a create's desired access (the
// standard and generic ones are SEC_STD_* and SEC_GENERIC_* of
// <korvi/security.h>).
constexpr uint32_t FILE_READ_DATA = 0x00000001;
constexpr uint32_t FILE_LIST_DIRECTORY = 0x00000001;
constexpr uint32_t FILE_READ_EA = 0x00000008;
constexpr uint32_t FILE_READ_ATTRIBUTES = 0x00000080;
constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x00000100;

// Create dispositions.
constexpr uint32_t FILE_SUPERSEDE = 0;
constexpr uint32_t FILE_OPEN = 1;
constexpr uint32_t FILE_CREATE = 2;
constexpr uint32_t FILE_OPEN_IF = 3;
constexpr uint32_t FILE_OVERWRITE = 4;
constexpr uint32_t FILE_OVERWRITE_IF = 5;

// Share access.
constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;
constexpr uint32_t FILE_SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Impersonation levels.
constexpr uint32_t SMB2_IMPERSONATION_ANONYMOUS = 0;
constexpr uint32_t SMB2_IMPERSONATION_IDENTIFICATION = 1;
constexpr uint32_t SMB2_IMPERSONATION_IMPERSONATION = 2;
constexpr uint32_t SMB2_IMPERSONATION_DELEGATE = 3;

// Create-context tags (the names of smb2_create_blob entries).
constexpr const char SMB2_CREATE_TAG_EXTA[] = "ExtA";
constexpr const char SMB2_CREATE_TAG_SECD[] = "SecD";
constexpr const char SMB2_CREATE_TAG_DHNQ[] = "DHnQ";
constexpr const char SMB2_CREATE_TAG_DHNC[] = "DHnC";
constexpr const char SMB2_CREATE_TAG_ALSI[] = "AlSi";
constexpr const char SMB2_CREATE_TAG_TWRP[] = "TWrp";
constexpr const char SMB2_CREATE_TAG_MXAC[] = "MxAc";
constexpr const char SMB2_CREATE_TAG_QFID[] = "QFid";
constexpr const char SMB2_CREATE_TAG_RQLS[] = "RqLs";
constexpr const char SMB2_CREATE_TAG_DH2Q[] = "DH2Q";
constexpr const char SMB2_CREATE_TAG_DH2C[] = "DH2C";

} // namespace korvi::smb
