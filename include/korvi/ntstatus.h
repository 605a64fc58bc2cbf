/* NTSTATUS: the status code most of the library reports, its constants and
 * the helper macros for testing and returning it.
 *
 * Threads: constants and tests of values, which any thread may use. */
#ifndef KORVI_NTSTATUS_H
#define KORVI_NTSTATUS_H

#include <stddef.h>
#include <stdint.h>
#include <korvi/export.h>

/* C++ builds on the 64-bit ABIs (where a one-member struct travels exactly
 * like its member) see NTSTATUS as a struct, so that mixing it up with an
 * integer or with a WERROR does not compile; C sees the plain 32-bit value.
 * Both have the same size, layout and calling convention. */
#if defined(__cplusplus) && (defined(__x86_64__) || defined(__aarch64__)) && !defined(KORVI_STATUS_PLAIN_TYPES)
#define KORVI_STATUS_STRUCT_TYPES 1
#endif

#ifdef KORVI_STATUS_STRUCT_TYPES
typedef struct NTSTATUS {
	uint32_t v;
} NTSTATUS;
#define NT_STATUS(x)   (NTSTATUS{(uint32_t)(x)})
#define NT_STATUS_V(x) ((x).v)
#else
typedef uint32_t NTSTATUS;
#define NT_STATUS(x)   ((NTSTATUS)(x))
#define NT_STATUS_V(x) ((uint32_t)(x))
#endif

#include <korvi/ntstatus_codes.h>

#define NT_STATUS_IS_OK(x)    (NT_STATUS_V(x) == 0)
#define NT_STATUS_IS_ERR(x)   ((NT_STATUS_V(x) & 0xc0000000U) == 0xc0000000U)
#define NT_STATUS_EQUAL(x, y) (NT_STATUS_V(x) == NT_STATUS_V(y))
#define NT_STATUS_NOT_OK(x)   (NT_STATUS_V(x) != 0)

/* A DOS error (SMB1 class and code) carried as an NTSTATUS. */
#define NT_STATUS_DOS_MASK   0xff000000U
#define NT_STATUS_DOS_PREFIX 0xf1000000U
#define NT_STATUS_DOS(class, code) \
	NT_STATUS(NT_STATUS_DOS_PREFIX | (((uint32_t)(class) & 0xffU) << 16) | ((uint32_t)(code)&0xffffU))
#define NT_STATUS_IS_DOS(x)    ((NT_STATUS_V(x) & NT_STATUS_DOS_MASK) == NT_STATUS_DOS_PREFIX)
#define NT_STATUS_DOS_CLASS(x) ((NT_STATUS_V(x) >> 16) & 0xffU)
#define NT_STATUS_DOS_CODE(x)  (NT_STATUS_V(x) & 0xffffU)

/* A directory-database (LDAP) result code carried as an NTSTATUS. */
#define NT_STATUS_LDAP_PREFIX  0xf2000000U
#define NT_STATUS_LDAP(code)   NT_STATUS(NT_STATUS_LDAP_PREFIX + (uint32_t)(code))
#define NT_STATUS_IS_LDAP(x)   ((NT_STATUS_V(x) & NT_STATUS_DOS_MASK) == NT_STATUS_LDAP_PREFIX)
#define NT_STATUS_LDAP_CODE(x) (NT_STATUS_V(x) & ~NT_STATUS_DOS_MASK)

/* Early returns; statement macros for function bodies. */
#define NT_STATUS_HAVE_NO_MEMORY(x)                 \
	do {                                        \
		if ((x) == NULL) {                  \
			return NT_STATUS_NO_MEMORY; \
		}                                   \
	} while (0)
#define NT_STATUS_HAVE_NO_MEMORY_AND_FREE(x, ctx)   \
	do {                                        \
		if ((x) == NULL) {                  \
			hpool_free(ctx);            \
			return NT_STATUS_NO_MEMORY; \
		}                                   \
	} while (0)
/* The result macros below take their argument once, so a call may be passed. */
#define NT_STATUS_IS_OK_RETURN(x)                     \
	do {                                          \
		NTSTATUS korvi_status_ = (x);         \
		if (NT_STATUS_IS_OK(korvi_status_)) { \
			return korvi_status_;         \
		}                                     \
	} while (0)
#define NT_STATUS_NOT_OK_RETURN(x)                     \
	do {                                           \
		NTSTATUS korvi_status_ = (x);          \
		if (!NT_STATUS_IS_OK(korvi_status_)) { \
			return korvi_status_;          \
		}                                      \
	} while (0)
#define NT_STATUS_NOT_OK_RETURN_AND_FREE(x, ctx)         \
	do {                                             \
		NTSTATUS korvi_status_ = (x);            \
		if (!NT_STATUS_IS_OK(korvi_status_)) {   \
			hpool_free(ctx);                 \
			return korvi_status_;            \
		}                                        \
	} while (0)
#define NT_STATUS_IS_ERR_RETURN(x)                     \
	do {                                           \
		NTSTATUS korvi_status_ = (x);          \
		if (NT_STATUS_IS_ERR(korvi_status_)) { \
			return korvi_status_;          \
		}                                      \
	} while (0)
#define NT_STATUS_NOT_ERR_RETURN(x)                     \
	do {                                            \
		NTSTATUS korvi_status_ = (x);           \
		if (!NT_STATUS_IS_ERR(korvi_status_)) { \
			return korvi_status_;           \
		}                                       \
	} while (0)

#ifdef KORVI_STATUS_STRUCT_TYPES
/* Comparing two statuses is fine (and lets test frameworks compare them);
 * comparing a status with a number still does not compile. */
inline bool operator==(NTSTATUS a, NTSTATUS b)
{
	return a.v == b.v;
}
inline bool operator!=(NTSTATUS a, NTSTATUS b)
{
	return a.v != b.v;
}
#endif

#endif
