// os2_pipe: a connected pair of local stream sockets that the event loop
// can wait on (declared in <korvi/os.h>, which <korvi/platform_os2.h> includes).
#ifndef KORVI_OS_PIPE_H
#define KORVI_OS_PIPE_H

#include <korvi/os.h>

#endif
