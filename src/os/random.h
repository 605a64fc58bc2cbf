// os2_randget: the operating system's cryptographically secure random
// source (declared in <korvi/os.h>, which <korvi/platform_os2.h> includes).
#ifndef KORVI_OS_RANDOM_H
#define KORVI_OS_RANDOM_H

#include <korvi/os.h>

#endif
