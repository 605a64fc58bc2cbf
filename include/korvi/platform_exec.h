/* Running outside commands (with their output in an unlinked temporary
 * file, or fed a secret on standard input), a program standing in for a
 * server connection, byte-range copies between descriptors, and a reader
 * of length-prefixed packets from a byte stream; and the identity those
 * commands run under.
 *
 * The commands are <korvi/platform_run.h>'s and the reader is
 * <korvi/tsocket_packet.h>'s, which the areas below the marshalling layer
 * include; this header adds struct current_user, which holds a generated
 * marshalling type by value and so belongs with the security code.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_EXEC_H
#define KORVI_PLATFORM_EXEC_H

#include <stdint.h>
#include <sys/types.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/platform_general.h>
#include <korvi/platform_run.h>
#include <korvi/tsocket_packet.h>
/* struct security_unix_token, held by value in struct current_user */
#include <korvi/gen/ndr_security.h>

KORVI_BEGIN_DECLS

struct connection_struct;
struct security_token;
/* The identity a host program runs users' commands under. */
struct current_user {
	struct connection_struct *conn;
	uint64_t vuid;
	struct security_unix_token ut;
	struct security_token *nt_user_token;
};
/* Zero until the host program fills it; smbrunsecret runs its command as
 * ut.uid and ut.gid. */
KORVI_EXPORT extern struct current_user current_user;

KORVI_END_DECLS

#endif
