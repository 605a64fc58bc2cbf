// os2_randget: the operating system's cryptographically secure random
// source (declared in <korvi/platform_os2.h> with the other OS/2 stand-ins).
#ifndef KORVI_OS_RANDOM_H
#define KORVI_OS_RANDOM_H

#include <korvi/platform_os2.h>

#endif
