// Shared inside the security area only.
#pragma once

#include <korvi/fault.h>
#include <korvi/ndr.h>
#include <korvi/ntstatus.h>

#include <cstddef>
#include <cstring>

// Secrets leave the stack and scratch buffers with this: a plain memset
// before a free may be dropped by the compiler.
inline void burn(void *p, size_t n)
{
	if (p != nullptr && n != 0) {
		explicit_bzero(p, n);
	}
}
