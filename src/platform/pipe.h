// A pipe made of a connected pair of local stream sockets: the event loop
// waits on sockets, and both ends can be switched to non-blocking mode.
#ifndef KORVI_PLATFORM_PIPE_H
#define KORVI_PLATFORM_PIPE_H

#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* fds[0] is the read end, fds[1] the write end (both can be read and
 * written); both start blocking. 0, or -1 with errno from the socket pair. */
KORVI_EXPORT int os2_pipe(int fds[2]);

KORVI_END_DECLS

#endif
