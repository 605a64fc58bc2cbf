/* The wire values an SMB create carries, named: share access, create
 * disposition, create options, the file access rights of a desired access
 * and the impersonation level. cli_ntcreate and its relatives
 * (<korvi/cli_file.h>), smb2cli_create (<korvi/smb2cli.h>) and
 * smb1cli_ntcreatex_send (<korvi/smb1cli.h>) take them as plain numbers; OR the
 * bits of one kind together:
 *
 *     cli_ntcreate(cli, "dir\\file.txt", 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0,
 *                  FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, 0,
 *                  &fnum, NULL);
 *
 * The standard and generic rights of a desired access are SEC_STD_*,
 * SEC_GENERIC_* and SEC_FLAG_MAXIMUM_ALLOWED of <korvi/security.h>; file
 * attributes are the FSCC_FILE_ATTRIBUTE_* of <korvi/gen/ndr_fscc.h>.
 *
 * Enumerations, so that nothing here is a symbol of the library and no name
 * is a macro; the values are the protocol's and never change.
 *
 * Threads: constants only; any thread may use them. */
#ifndef KORVI_SMB_CREATE_H
#define KORVI_SMB_CREATE_H

/* Share access: what other opens of the file may do meanwhile. */
enum smb_share_access {
	FILE_SHARE_NONE = 0x0,
	FILE_SHARE_READ = 0x1,
	FILE_SHARE_WRITE = 0x2,
	FILE_SHARE_DELETE = 0x4,
	FILE_SHARE_ALL = 0x7
};

/* Create disposition: what happens when the file exists, and when not. */
enum smb_create_disposition {
	FILE_SUPERSEDE = 0,    /* replace it; create it */
	FILE_OPEN = 1,         /* open it; fail */
	FILE_CREATE = 2,       /* fail; create it */
	FILE_OPEN_IF = 3,      /* open it; create it */
	FILE_OVERWRITE = 4,    /* truncate it; fail */
	FILE_OVERWRITE_IF = 5  /* truncate it; create it */
};

/* Create options. */
enum smb_create_options {
	FILE_DIRECTORY_FILE = 0x00000001,
	FILE_WRITE_THROUGH = 0x00000002,
	FILE_SEQUENTIAL_ONLY = 0x00000004,
	FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008,
	FILE_SYNCHRONOUS_IO_ALERT = 0x00000010,
	FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020,
	FILE_NON_DIRECTORY_FILE = 0x00000040,
	FILE_COMPLETE_IF_OPLOCKED = 0x00000100,
	FILE_NO_EA_KNOWLEDGE = 0x00000200,
	FILE_RANDOM_ACCESS = 0x00000800,
	FILE_DELETE_ON_CLOSE = 0x00001000,
	FILE_OPEN_BY_FILE_ID = 0x00002000,
	FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000,
	FILE_NO_COMPRESSION = 0x00008000,
	FILE_OPEN_REPARSE_POINT = 0x00200000,
	FILE_OPEN_NO_RECALL = 0x00400000
};

/* The file-specific rights of a desired access (a directory's names for
 * the same bits after each pair), and the usual sets of them with the
 * standard rights they need. */
enum smb_file_access {
	FILE_READ_DATA = 0x00000001,
	FILE_LIST_DIRECTORY = 0x00000001,
	FILE_WRITE_DATA = 0x00000002,
	FILE_ADD_FILE = 0x00000002,
	FILE_APPEND_DATA = 0x00000004,
	FILE_ADD_SUBDIRECTORY = 0x00000004,
	FILE_READ_EA = 0x00000008,
	FILE_WRITE_EA = 0x00000010,
	FILE_EXECUTE = 0x00000020,
	FILE_TRAVERSE = 0x00000020,
	FILE_DELETE_CHILD = 0x00000040,
	FILE_READ_ATTRIBUTES = 0x00000080,
	FILE_WRITE_ATTRIBUTES = 0x00000100,
	/* read data, attributes and EAs, read control, synchronize */
	FILE_GENERIC_READ = 0x00120089,
	/* write and append data, write attributes and EAs, read control, synchronize */
	FILE_GENERIC_WRITE = 0x00120116,
	/* execute, read attributes, read control, synchronize */
	FILE_GENERIC_EXECUTE = 0x001200A0,
	/* every file right and every standard right */
	FILE_ALL_ACCESS = 0x001F01FF
};

/* The impersonation level of an SMB2 create (smb2cli_create). */
enum smb2_impersonation_level {
	SMB2_IMPERSONATION_ANONYMOUS = 0,
	SMB2_IMPERSONATION_IDENTIFICATION = 1,
	SMB2_IMPERSONATION_IMPERSONATION = 2,
	SMB2_IMPERSONATION_DELEGATE = 3
};

#endif
