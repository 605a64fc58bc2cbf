#include "platform/pipe.h"

#include <sys/socket.h>

int os2_pipe(int fds[2])
{
	return socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
}
