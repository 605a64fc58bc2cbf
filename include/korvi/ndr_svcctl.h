/* Hand-written companions of the generated service control records
 * (<korvi/gen/ndr_svcctl.h>, which includes this header once its records
 * are declared): the two-pass marshalling of a packed service-status list
 * and the print of a socket address.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NDR_SVCCTL_H
#define KORVI_NDR_SVCCTL_H

#include <korvi/export.h>
#include <korvi/ndr.h>

#include <korvi/gen/ndr_svcctl.h>

struct sockaddr_storage;

KORVI_BEGIN_DECLS

/* Writes count records: every fixed part first, then every record's
 * strings, at offsets from the context's relative base (this sets none).
 * Returns the first record's error; the context keeps what was written.
 * Never reads past count records. */
KORVI_EXPORT enum ndr_err_code ndr_push_ENUM_SERVICE_STATUSW_array(struct ndr_push *ndr, uint32_t count,
                                                                   const struct ENUM_SERVICE_STATUSW *r) KORVI_NOEXCEPT;
/* Reads count records into the caller's r (room for count entries); their
 * strings are allocated under the pull context's memory. Returns the first
 * error, the records then partly filled; never writes past r[count-1]. */
KORVI_EXPORT enum ndr_err_code ndr_pull_ENUM_SERVICE_STATUSW_array(struct ndr_pull *ndr, uint32_t count,
                                                                   struct ENUM_SERVICE_STATUSW *r) KORVI_NOEXCEPT;
/* Prints one "name: address" line with the numeric host of ss; returns
 * nothing and allocates nothing the caller owns. */
KORVI_EXPORT void ndr_print_sockaddr_storage(struct ndr_print *ndr, const char *name,
                                             const struct sockaddr_storage *ss) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
