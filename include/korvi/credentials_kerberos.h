/* Whether a credential uses Kerberos: the one credentials type that the
 * RPC binding code, built below the credentials themselves
 * (<korvi/credentials.h>, which includes this header), passes by value.
 *
 * Threads: a type only; see <korvi/credentials.h>. */
#ifndef KORVI_CREDENTIALS_KERBEROS_H
#define KORVI_CREDENTIALS_KERBEROS_H

/* Under C++ a fixed width, so that a caller's out-of-table value is a
 * defined one that the setters can carry and the readers refuse. */
enum credentials_use_kerberos
#ifdef __cplusplus
        : int
#endif
{
	KERBEROS_AUTO = 0,
	KERBEROS_DISABLED = 1,
	KERBEROS_REQUIRED = 2
};

#endif
