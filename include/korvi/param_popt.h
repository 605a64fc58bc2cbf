/* Common command-line options of the suite's programs, as popt option tables, and the password burn of the
 * argument vector. Option processing that fails prints its message and ends the process (status 1; -1 for an
 * unreadable credentials file; 0 after printing the version). No password is ever logged.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PARAM_POPT_H
#define KORVI_PARAM_POPT_H

#include <popt.h>

#include <korvi/export.h>

#ifdef __cplusplus
extern "C" {
#endif

struct user_auth_info;

/* Option tables to include in a program's popt table (POPT_ARG_INCLUDE_TABLE): the common options (configuration
 * file, log base name, socket options, NetBIOS name, workgroup, scope), the connection options, the configuration
 * file alone, --version, the debug level, --option, and the credentials (user, no-pass, kerberos, authentication
 * file, signing, machine password, encryption, ccache, NT hash). Their callbacks write into the library's
 * settings; the credentials go into the record given to popt_common_set_auth_info. */
KORVI_EXPORT extern struct poptOption popt_common_korvi[];
KORVI_EXPORT extern struct poptOption popt_common_connection[];
KORVI_EXPORT extern struct poptOption popt_common_configfile[];
KORVI_EXPORT extern struct poptOption popt_common_version[];
KORVI_EXPORT extern struct poptOption popt_common_debuglevel[];
KORVI_EXPORT extern struct poptOption popt_common_option[];
KORVI_EXPORT extern struct poptOption popt_common_credentials[];

/* Makes auth_info (an hpool chunk of type "struct user_auth_info", owned by the caller) the target of
 * popt_common_credentials; call before parsing. */
KORVI_EXPORT void popt_common_set_auth_info(struct user_auth_info *auth_info) KORVI_NOEXCEPT;
/* Overwrites with NUL bytes every password given in argv (-U user%pass, --user=user%pass, --password). */
KORVI_EXPORT void popt_burn_cmdline_password(int argc, char *argv[]) KORVI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
