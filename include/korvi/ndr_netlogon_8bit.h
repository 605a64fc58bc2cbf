/* Hand-written one-byte forms of two 32-bit netlogon enumerations, as the
 * change-log entry carries them. The entry itself is generated
 * (<korvi/gen/ndr_netlogon.h>), which includes this header once its
 * enumerations are declared.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NDR_NETLOGON_8BIT_H
#define KORVI_NDR_NETLOGON_8BIT_H

#include <korvi/export.h>
#include <korvi/ndr.h>

#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_netlogon.h>

KORVI_BEGIN_DECLS

/* Writes v as one byte. NDR_ERR_BUFSIZE for v above 255, writing nothing;
 * never reads the element flags. */
KORVI_EXPORT enum ndr_err_code ndr_push_netr_SamDatabaseID8Bit(struct ndr_push *ndr, int ndr_flags,
                                                               enum netr_SamDatabaseID v) KORVI_NOEXCEPT;
/* Reads one byte into *v (caller's storage); allocates nothing. The
 * engine's error when the data ends; *v untouched then. */
KORVI_EXPORT enum ndr_err_code ndr_pull_netr_SamDatabaseID8Bit(struct ndr_pull *ndr, int ndr_flags,
                                                               enum netr_SamDatabaseID *v) KORVI_NOEXCEPT;
/* Prints v as the 32-bit enumeration does; returns nothing, allocates
 * nothing the caller owns. */
KORVI_EXPORT void ndr_print_netr_SamDatabaseID8Bit(struct ndr_print *ndr, const char *name,
                                                   enum netr_SamDatabaseID v) KORVI_NOEXCEPT;

/* Writes v as one byte. NDR_ERR_BUFSIZE for v above 255, writing nothing;
 * never reads the element flags. */
KORVI_EXPORT enum ndr_err_code ndr_push_netr_DeltaEnum8Bit(struct ndr_push *ndr, int ndr_flags,
                                                           enum netr_DeltaEnum v) KORVI_NOEXCEPT;
/* Reads one byte into *v (caller's storage); allocates nothing. The
 * engine's error when the data ends; *v untouched then. */
KORVI_EXPORT enum ndr_err_code ndr_pull_netr_DeltaEnum8Bit(struct ndr_pull *ndr, int ndr_flags,
                                                           enum netr_DeltaEnum *v) KORVI_NOEXCEPT;
/* Prints v as the 32-bit enumeration does; returns nothing, allocates
 * nothing the caller owns. */
KORVI_EXPORT void ndr_print_netr_DeltaEnum8Bit(struct ndr_print *ndr, const char *name,
                                               enum netr_DeltaEnum v) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
