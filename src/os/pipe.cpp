#include "os/pipe.h"

#include <sys/socket.h>

KORVI_EXPORT int os2_pipe(int fds[2]) noexcept
{
	return socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
}
