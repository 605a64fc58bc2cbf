/* The hand-written parts of the NEGOEX message marshalling; the records
 * themselves are generated (<korvi/gen/ndr_negoex.h>).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NEGOEX_H
#define KORVI_NEGOEX_H

#include <stdint.h>

#include <korvi/export.h>
#include <korvi/ndr.h>
#include <korvi/gen/ndr_negoex.h>

KORVI_BEGIN_DECLS

/* The fixed-part length of a message of its type (40 for unknown types). */
KORVI_EXPORT uint32_t ndr_negoex_MESSAGE_header_length(const struct negoex_MESSAGE *r) KORVI_NOEXCEPT;
/* The vectors' push and pull (in the generated header) are hand-written
 * too; their pulls check every offset and length against the message. */

KORVI_END_DECLS

#endif
