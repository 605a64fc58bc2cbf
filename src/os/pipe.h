// os2_pipe: a connected pair of local stream sockets that the event loop
// can wait on (declared in <korvi/platform_os2.h> with the other OS/2 stand-ins).
#ifndef KORVI_OS_PIPE_H
#define KORVI_OS_PIPE_H

#include <korvi/platform_os2.h>

#endif
