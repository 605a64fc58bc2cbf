// Reading and writing helpers of the LANMAN remote administration calls.
// Every reader takes the end of the block it reads and never reads at or
// beyond it.
#pragma once

#include <korvi/cli_rap.h>

#include <cstddef>
#include <cstdint>

#include "smb/wire.h"

namespace korvi::rap {

// Little-endian fields of the request and reply blocks, which the calls
// handle as char buffers.
inline uint16_t le16(const char *p)
{
	return korvi::smb::le16(reinterpret_cast<const uint8_t *>(p));
}
inline void put16(char *p, uint16_t v)
{
	korvi::smb::put_le16(reinterpret_cast<uint8_t *>(p), v);
}
inline void put32(char *p, uint32_t v)
{
	korvi::smb::put_le32(reinterpret_cast<uint8_t *>(p), v);
}

constexpr int WERR_MORE_DATA_RAP = 234;

// First reply parameter word, or -1 when the block is shorter than 2 bytes.
int rap_status(const char *rparam, unsigned int rprcnt);
// Guarded reads: the destination is left as it was when the field does not
// lie wholly inside [.., end); the cursor advances in either case.
const char *rap_getword(const char *p, const char *end, uint16_t *out);
const char *rap_getdword(const char *p, const char *end, uint32_t *out);

size_t rap_pull_fixed_string(const char *p, char *dest, size_t width, size_t dest_size, const char *end);
size_t rap_pull_string(HPOOL_CTX *ctx, const char *p, char **out, const char *end);
size_t rap_pull_string_pointer(HPOOL_CTX *ctx, const char *p, char **out, const char *start, uint16_t converter,
                               const char *end);
char *rap_build_header(char *p, uint16_t opcode, const char *param_desc, const char *data_desc);
// Writes s (the empty string when absent or unconvertible) NUL-terminated
// within limit bytes; returns the position after it.
char *rap_put_string(char *p, const char *s, size_t limit);

// One reply of the share enumeration: calls fn for each resolvable record
// and returns the count the server reported.
int rap_walk_shares(const char *param, unsigned int nparam, const char *data, unsigned int ndata,
                    void (*fn)(const char *, uint32_t, const char *, void *), void *state);
// One reply of the server enumeration: returns the records it counts (a
// repeat of last_entry excluded); *seen is the last record walked, or none.
uint32_t rap_walk_servers(const char *param, unsigned int nparam, const char *data, unsigned int ndata,
                          const char *last_entry, const char **seen,
                          void (*fn)(const char *, uint32_t, const char *, void *), void *state);

} // namespace korvi::rap
