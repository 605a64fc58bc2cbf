/* HRESULT: a COM result code, its constants and helpers.
 *
 * Threads: constants and tests of values, which any thread may use. */
#ifndef KORVI_HRESULT_H
#define KORVI_HRESULT_H

#include <stdint.h>
#include <korvi/ntstatus.h>

#ifdef KORVI_STATUS_STRUCT_TYPES
typedef struct HRESULT {
	uint32_t h;
} HRESULT;
#define HRES_ERROR(x)   (HRESULT{(uint32_t)(x)})
#define HRES_ERROR_V(x) ((x).h)
#else
typedef uint32_t HRESULT;
#define HRES_ERROR(x)   ((HRESULT)(x))
#define HRES_ERROR_V(x) ((uint32_t)(x))
#endif

#include <korvi/hresult_codes.h>

#define HRES_IS_OK(x)       (HRES_ERROR_V(x) == 0)
#define HRES_IS_EQUAL(x, y) (HRES_ERROR_V(x) == HRES_ERROR_V(y))
/* The failure bit of a COM result. */
#define HRES_IS_ERR(x) ((HRES_ERROR_V(x) & 0x80000000U) != 0)
/* A Win32 code wrapped in the Win32 facility (0x8007xxxx), and back. */
#define HRES_FROM_WIN32(x) HRES_ERROR((uint32_t)(x) == 0 ? 0U : (0x80070000U | ((uint32_t)(x)&0xffffU)))
#define HRES_IS_WIN32(x)   ((HRES_ERROR_V(x) & 0xffff0000U) == 0x80070000U)
#define HRES_WIN32_CODE(x) (HRES_ERROR_V(x) & 0xffffU)

#ifdef KORVI_STATUS_STRUCT_TYPES
inline bool operator==(HRESULT a, HRESULT b)
{
	return a.h == b.h;
}
inline bool operator!=(HRESULT a, HRESULT b)
{
	return a.h != b.h;
}
#endif

#endif
