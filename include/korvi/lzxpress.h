/* The plain LZ77 XPRESS block format of compressed NDR sub-contexts. Both
 * routines work on caller buffers and allocate nothing but the
 * compressor's search tables.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_LZXPRESS_H
#define KORVI_LZXPRESS_H

#include <stdint.h>
#include <sys/types.h>

#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* Compresses input into output, which has room for input_size + 4 * (input_size / 32) + 8 bytes. The bytes
 * written; -1 when the search tables cannot be allocated. Never reads past input_size. */
KORVI_EXPORT ssize_t lzxpress_compress(const uint8_t *input, uint32_t input_size, uint8_t *output) KORVI_NOEXCEPT;
/* Decompresses one block into at most max_output_size bytes. The bytes produced (fewer when the block ends
 * first); -1 when a read would pass the input. A match that reaches before the output's start copies nothing
 * and one that runs past its end is cut there; decoding goes on after either. Never reads or writes outside the
 * buffers. */
KORVI_EXPORT ssize_t lzxpress_decompress(const uint8_t *input, uint32_t input_size, uint8_t *output,
                                         uint32_t max_output_size) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
