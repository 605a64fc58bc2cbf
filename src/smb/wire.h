// Little-endian field access and the constants of the SMB1 and SMB2 headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/narrow.h"
#include "util/blob/byteorder.h"

namespace korvi::smb {

// The transport's short names for the library's one byte-order set.
inline uint16_t le16(const uint8_t *p)
{
	return load_le16(p);
}
inline uint32_t le32(const uint8_t *p)
{
	return load_le32(p);
}
inline uint64_t le64(const uint8_t *p)
{
	return load_le64(p);
}
inline void put_le16(uint8_t *p, uint16_t v)
{
	store_le16(p, v);
}
inline void put_le32(uint8_t *p, uint32_t v)
{
	store_le32(p, v);
}
inline void put_le64(uint8_t *p, uint64_t v)
{
	store_le64(p, v);
}
inline uint32_t be24(const uint8_t *p)
{
	// Most significant byte first, unlike the readers above: the bytes 01 02 03 give 0x010203.
	// Each byte is widened before the shift.
	return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
inline void put_be24(uint8_t *p, uint32_t v)
{
	// A larger value would lose its top bits without notice and produce a wrong length.
	KORVI_BOUND(v <= 0xFFFFFF);
	p[0] = uint8_t(v >> 16);
	p[1] = uint8_t((v >> 8) & 0xFF);
	p[2] = uint8_t(v & 0xFF);
}
// Frame length as SMB1 sends and reads it: bit 16 in byte 1, then 16 bits.
inline uint32_t smb_len_17(const uint8_t *frame)
{
	// Only the lowest bit of byte 1 belongs to the length; the other seven are ignored. The bytes
	// 00 01 00 10 give 0x10010, or 65552. The four bytes of the frame header are not counted.
	return uint32_t(frame[1] & 1) << 16 | uint32_t(frame[2]) << 8 | frame[3];
}
inline void put_smb_len_17(uint8_t *frame, uint32_t len)
{
	// The largest length that the 17 bits can hold, 131071. Within it, smb_len_17 reads back
	// exactly what was written.
	KORVI_BOUND(len <= 0x1FFFF);
	// Byte 0 is not part of the length. It is cleared, so whatever stood there is lost.
	frame[0] = 0;
	frame[1] = uint8_t((len >> 16) & 1);
	frame[2] = uint8_t((len >> 8) & 0xFF);
	frame[3] = uint8_t(len & 0xFF);
}

// SMB2 header (64 bytes).
constexpr size_t SMB2_HDR_BODY = 64;
constexpr size_t SMB2_HDR_PROTOCOL_ID = 0;
constexpr size_t SMB2_HDR_LENGTH = 4;
constexpr size_t SMB2_HDR_CREDIT_CHARGE = 6;
constexpr size_t SMB2_HDR_STATUS = 8;
// Shares its offset with the status: a reply carries a status there, while an SMB3 request uses
// the place for its channel sequence.
constexpr size_t SMB2_HDR_CHANNEL_SEQUENCE = 8;
constexpr size_t SMB2_HDR_OPCODE = 12;
constexpr size_t SMB2_HDR_CREDIT = 14;
constexpr size_t SMB2_HDR_FLAGS = 16;
// Distance from this header to the next one in a compound message, and zero in the last.
constexpr size_t SMB2_HDR_NEXT_COMMAND = 20;
constexpr size_t SMB2_HDR_MESSAGE_ID = 24;
constexpr size_t SMB2_HDR_PID = 32;
// Overlaps the two fields around it: the async id is eight bytes long and covers both the process
// id at 32 and the tree id at 36. SMB2_HDR_FLAG_ASYNC says which reading applies, so the tree id
// is meaningful only without that flag.
constexpr size_t SMB2_HDR_ASYNC_ID = 32;
constexpr size_t SMB2_HDR_TID = 36;
constexpr size_t SMB2_HDR_SESSION_ID = 40;
// The signature's 16 bytes run to the end of the header, 48 + 16 = 64.
constexpr size_t SMB2_HDR_SIGNATURE = 48;

// Set by the server in its replies, which is how they differ from requests.
constexpr uint32_t SMB2_HDR_FLAG_REDIRECT = 0x00000001;
constexpr uint32_t SMB2_HDR_FLAG_ASYNC = 0x00000002;
constexpr uint32_t SMB2_HDR_FLAG_CHAINED = 0x00000004;
constexpr uint32_t SMB2_HDR_FLAG_SIGNED = 0x00000008;
// A three-bit field rather than a single flag: the priority sits in bits 4 to 6 and needs shifting
// after the mask.
constexpr uint32_t SMB2_HDR_FLAG_PRIORITY_MASK = 0x00000070;
constexpr uint32_t SMB2_HDR_FLAG_DFS = 0x10000000;
constexpr uint32_t SMB2_HDR_FLAG_REPLAY_OPERATION = 0x20000000;

constexpr uint16_t SMB2_OP_NEGPROT = 0x00;
constexpr uint16_t SMB2_OP_SESSSETUP = 0x01;
constexpr uint16_t SMB2_OP_LOGOFF = 0x02;
constexpr uint16_t SMB2_OP_TCON = 0x03;
constexpr uint16_t SMB2_OP_TDIS = 0x04;
constexpr uint16_t SMB2_OP_CREATE = 0x05;
constexpr uint16_t SMB2_OP_CLOSE = 0x06;
constexpr uint16_t SMB2_OP_FLUSH = 0x07;
constexpr uint16_t SMB2_OP_READ = 0x08;
constexpr uint16_t SMB2_OP_WRITE = 0x09;
constexpr uint16_t SMB2_OP_LOCK = 0x0a;
constexpr uint16_t SMB2_OP_IOCTL = 0x0b;
constexpr uint16_t SMB2_OP_CANCEL = 0x0c;
constexpr uint16_t SMB2_OP_KEEPALIVE = 0x0d;
constexpr uint16_t SMB2_OP_QUERY_DIRECTORY = 0x0e;
constexpr uint16_t SMB2_OP_NOTIFY = 0x0f;
constexpr uint16_t SMB2_OP_GETINFO = 0x10;
constexpr uint16_t SMB2_OP_SETINFO = 0x11;
constexpr uint16_t SMB2_OP_BREAK = 0x12;

constexpr uint32_t SMB2_CAP_DFS = 0x00000001;
constexpr uint32_t SMB2_CAP_LEASING = 0x00000002;
constexpr uint32_t SMB2_CAP_LARGE_MTU = 0x00000004;
constexpr uint32_t SMB2_CAP_MULTI_CHANNEL = 0x00000008;
constexpr uint32_t SMB2_CAP_PERSISTENT_HANDLES = 0x00000010;
constexpr uint32_t SMB2_CAP_DIRECTORY_LEASING = 0x00000020;
constexpr uint32_t SMB2_CAP_ENCRYPTION = 0x00000040;

constexpr uint16_t SMB2_NEGOTIATE_SIGNING_ENABLED = 0x0001;
constexpr uint16_t SMB2_NEGOTIATE_SIGNING_REQUIRED = 0x0002;

constexpr uint16_t SMB2_SESSION_FLAG_IS_GUEST = 0x0001;
constexpr uint16_t SMB2_SESSION_FLAG_IS_NULL = 0x0002;
constexpr uint16_t SMB2_SESSION_FLAG_ENCRYPT_DATA = 0x0004;

constexpr uint32_t SMB2_SHAREFLAG_ENCRYPT_DATA = 0x00008000;
constexpr uint32_t SMB2_SHARE_CAP_DFS = 0x00000008;

// SMB3 transform header: it starts with its magic where an SMB2 header
// has 0xFE 'S' 'M' 'B'.
constexpr uint8_t SMB2_TF_MAGIC[4] = {0xFD, 'S', 'M', 'B'};
constexpr size_t SMB2_TF_PROTOCOL_ID = 0;
// Sixteen bytes, up to the nonce at 20. The nonce field is 16 bytes as well and ends where the
// message size begins.
constexpr size_t SMB2_TF_SIGNATURE = 4;
constexpr size_t SMB2_TF_NONCE = 20;
constexpr size_t SMB2_TF_MSG_SIZE = 36;
constexpr size_t SMB2_TF_FLAGS = 42;
// The last field: its eight bytes end the transform header at 52, where the encrypted data starts.
constexpr size_t SMB2_TF_SESSION_ID = 44;

// SMB1 header (32 bytes after the frame header, then the word count).
constexpr size_t HDR_COM = 4;
// This field and the next two hold a DOS-style error. With FLAGS2_32_BIT_ERROR_CODES set, the four
// bytes from offset 5 form one NTSTATUS instead.
constexpr size_t HDR_RCLS = 5;
constexpr size_t HDR_REH = 6;
constexpr size_t HDR_ERR = 7;
constexpr size_t HDR_FLG = 9;
constexpr size_t HDR_FLG2 = 10;
// Upper half of the process id; the lower half is at HDR_PID, away from it.
constexpr size_t HDR_PIDHIGH = 12;
// Eight bytes, 14 to 21. The signing code needs a message of at least 22 bytes because of this,
// and puts the sequence number in this place when it computes a MAC.
constexpr size_t HDR_SS_FIELD = 14;
constexpr size_t HDR_TID = 24;
constexpr size_t HDR_PID = 26;
constexpr size_t HDR_UID = 28;
constexpr size_t HDR_MID = 30;
constexpr size_t HDR_WCT = 32;
// The smallest message: the 32-byte header, one byte of word count and two of byte count, with
// both counts zero.
constexpr size_t MIN_SMB_SIZE = 35;

// The SMB1 header's flags (HDR_FLG) and flags2 (HDR_FLG2).
constexpr uint8_t FLAG_CASELESS_PATHNAMES = 0x08;
constexpr uint8_t FLAG_CANONICAL_PATHNAMES = 0x10;
// Marks a reply. smb_signing_sign_pdu leaves flags2 alone when it is set.
constexpr uint8_t FLAG_REPLY = 0x80;
constexpr uint16_t FLAGS2_LONG_PATH_COMPONENTS = 0x0001;
constexpr uint16_t FLAGS2_EXTENDED_ATTRIBUTES = 0x0002;
constexpr uint16_t FLAGS2_IS_LONG_NAME = 0x0040;
constexpr uint16_t FLAGS2_EXTENDED_SECURITY = 0x0800;
constexpr uint16_t FLAGS2_DFS_PATHNAMES = 0x1000;
constexpr uint16_t FLAGS2_32_BIT_ERROR_CODES = 0x4000;
constexpr uint16_t FLAGS2_UNICODE_STRINGS = 0x8000;

// The server capabilities of an SMB1 negotiate that the header flags follow.
constexpr uint32_t SMB1_CAP_UNICODE = 0x00000004;
constexpr uint32_t SMB1_CAP_STATUS32 = 0x00000040;
constexpr uint32_t SMB1_CAP_DFS = 0x00001000;
constexpr uint32_t SMB1_CAP_EXTENDED_SECURITY = 0x80000000;

} // namespace korvi::smb
