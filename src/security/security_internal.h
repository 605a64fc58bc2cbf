// Shared inside the security area, and by the secure-channel stores of
// src/auth/netlogon, which keep their secrets the same way (inline only:
// nothing here is a call into the area).
#pragma once

#include <korvi/fault.h>
#include <korvi/gen/ndr_security.h>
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

// Compares secrets (responses, credentials, authenticators) without a
// data-dependent branch or early exit, so timing tells nothing about where
// they differ.
inline bool ct_equal(const void *a, const void *b, size_t n)
{
	const volatile unsigned char *x = (const volatile unsigned char *)a;
	const volatile unsigned char *y = (const volatile unsigned char *)b;
	unsigned char diff = 0;
	for (size_t i = 0; i < n; i++) {
		diff |= (unsigned char)(x[i] ^ y[i]);
	}
	return diff == 0;
}

// Whether an ACE's type, all of its word, is an object ACE's: a type past a
// byte is none, never the byte it would be cut to.
inline bool ace_type_is_object(uint32_t type)
{
	return type >= SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT && type <= SEC_ACE_TYPE_SYSTEM_ALARM_OBJECT;
}

// The ACEs of an ACL a walk may read: none behind a NULL array, whatever
// the count a caller set beside it says.
inline uint32_t ace_count(const struct security_acl *acl)
{
	return acl->aces == nullptr ? 0 : acl->num_aces;
}
