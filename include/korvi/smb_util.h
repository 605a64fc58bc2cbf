/* Small SMB helpers: the letter form of DOS attributes, the UNIX-extensions
 * permission and file-type mappings, and the overflow-safe range check of
 * received buffers.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SMB_UTIL_H
#define KORVI_SMB_UTIL_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

/* A new string on mem_ctx (at most 15 letters); none on allocation failure. */
KORVI_EXPORT char *attrib_string(HPOOL_CTX *mem_ctx, uint32_t attrib) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t unix_perms_to_wire(mode_t perms) KORVI_NOEXCEPT;
KORVI_EXPORT mode_t wire_perms_to_unix(uint32_t perms) KORVI_NOEXCEPT;
/* The local file-type bits, or 0 for an unknown type. */
KORVI_EXPORT mode_t unix_filetype_from_wire(uint32_t wire_type) KORVI_NOEXCEPT;
/* True when [offset, offset + length) does not lie inside the buffer. */
KORVI_EXPORT bool smb_buffer_oob(uint32_t bufsize, uint32_t offset, uint32_t length) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
