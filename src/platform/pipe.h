// os2_pipe: a connected pair of local stream sockets that the event loop
// can wait on (declared with the other platform helpers).
#ifndef KORVI_PLATFORM_PIPE_H
#define KORVI_PLATFORM_PIPE_H

#include <korvi/platform_os2.h>

#endif
