/* Hand-written parts of the print database's stored records: the string
 * form a record's string_flags selects, and the printer record's encoder
 * and reader, whose value list runs to a zero word. The records are
 * generated (<korvi/gen/ndr_ntprinting.h>), which includes this header once
 * its types are declared.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NDR_NTPRINTING_H
#define KORVI_NDR_NTPRINTING_H

#include <korvi/export.h>
#include <korvi/ndr.h>

#include <korvi/gen/ndr_ntprinting.h>

KORVI_BEGIN_DECLS

/* The string flags of a stored record: terminated 8-bit strings in the DOS
 * charset (bit 0x4), raw (bit 0x2000) or UTF-8 (neither). Never fails. */
KORVI_EXPORT uint32_t ndr_ntprinting_string_flags(uint32_t string_flags) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
