// os2_randget: the operating system's cryptographically secure random
// source (declared with the other platform helpers).
#ifndef KORVI_PLATFORM_RANDOM_H
#define KORVI_PLATFORM_RANDOM_H

#include <korvi/platform_os2.h>

#endif
