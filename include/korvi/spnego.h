/* The SPNEGO token codec: negTokenInit (inside a GSS-API initial context
 * token) and negTokenTarg in DER, and the DER mechanism list over which the
 * mechListMIC is computed. The codec only converts; what goes into a token
 * is the mechanism's business.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SPNEGO_H
#define KORVI_SPNEGO_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

#define OID_SPNEGO "1.3.6.1.5.5.2"

enum spnego_message_type {
	SPNEGO_NEG_TOKEN_INIT = 0,
	SPNEGO_NEG_TOKEN_TARG = 1
};

enum spnego_negResult {
	SPNEGO_ACCEPT_COMPLETED = 0,
	SPNEGO_ACCEPT_INCOMPLETE = 1,
	SPNEGO_REJECT = 2,
	SPNEGO_REQUEST_MIC = 3,
	SPNEGO_NONE_RESULT = 256 /* the field is absent */
};

struct spnego_negTokenInit {
	const char **mechTypes; /* NULL-terminated dotted OIDs, or NULL */
	DATA_BLOB reqFlags;
	uint8_t reqFlagsUnusedBits;
	DATA_BLOB mechToken;
	DATA_BLOB mechListMIC;
	char *hintName;
};

struct spnego_negTokenTarg {
	int negResult;
	const char *supportedMech;
	DATA_BLOB responseToken;
	DATA_BLOB mechListMIC;
};

struct spnego_data {
	int type;
	struct spnego_negTokenInit negTokenInit;
	struct spnego_negTokenTarg negTokenTarg;
};

/* Decodes the token at the start of data into *token (zeroed first; its
 * parts go under mem_ctx). Returns the token's length or -1; never reads
 * past data. An absent negResult reads as SPNEGO_ACCEPT_COMPLETED (0); writing
 * SPNEGO_NONE_RESULT leaves the field out. */
KORVI_EXPORT ssize_t spnego_read_data(void *mem_ctx, DATA_BLOB data, struct spnego_data *token) KORVI_NOEXCEPT;
/* *blob: the encoding, new under mem_ctx (caller owns). Returns its length
 * or -1 (nothing handed out). */
KORVI_EXPORT ssize_t spnego_write_data(void *mem_ctx, DATA_BLOB *blob, struct spnego_data *spnego) KORVI_NOEXCEPT;
/* Frees the parts and zeroes the record; false for an unknown type. */
KORVI_EXPORT bool spnego_free_data(struct spnego_data *spnego) KORVI_NOEXCEPT;
/* *blob: the DER SEQUENCE OF OID, new under mem_ctx (empty for an empty
 * list); false on a bad OID or no memory. */
KORVI_EXPORT bool spnego_write_mech_types(void *mem_ctx, const char *const *mech_types, DATA_BLOB *blob) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
