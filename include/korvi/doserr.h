/* DOS errors of SMB1: an error class (8 bits) and code (16 bits). The class
 * and code constants (ERRDOS, ERRbadfile, ...) are generated; a pair travels
 * as an NTSTATUS through NT_STATUS_DOS(class, code).
 *
 * Threads: constants and tests of values, which any thread may use. */
#ifndef KORVI_DOSERR_H
#define KORVI_DOSERR_H

#include <korvi/ntstatus.h>
#include <korvi/doserr_codes.h>

#endif
