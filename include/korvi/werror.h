/* WERROR: a Win32 error code (0 is WERR_OK), its constants and helpers.
 *
 * Threads: constants and tests of values, which any thread may use. */
#ifndef KORVI_WERROR_H
#define KORVI_WERROR_H

#include <stdint.h>
#include <korvi/ntstatus.h>

#ifdef KORVI_STATUS_STRUCT_TYPES
typedef struct WERROR {
	uint32_t w;
} WERROR;
#define W_ERROR(x)   (WERROR{(uint32_t)(x)})
#define W_ERROR_V(x) ((x).w)
#else
typedef uint32_t WERROR;
#define W_ERROR(x)   ((WERROR)(x))
#define W_ERROR_V(x) ((uint32_t)(x))
#endif

#include <korvi/werror_codes.h>

#define W_ERROR_IS_OK(x)    (W_ERROR_V(x) == 0)
#define W_ERROR_EQUAL(x, y) (W_ERROR_V(x) == W_ERROR_V(y))

#define W_ERROR_HAVE_NO_MEMORY(x)                      \
	do {                                           \
		if ((x) == NULL) {                     \
			return WERR_NOT_ENOUGH_MEMORY; \
		}                                      \
	} while (0)
#define W_ERROR_HAVE_NO_MEMORY_AND_FREE(x, ctx)        \
	do {                                           \
		if ((x) == NULL) {                     \
			hpool_free(ctx);               \
			return WERR_NOT_ENOUGH_MEMORY; \
		}                                      \
	} while (0)
/* The result macros below take their argument once, so a call may be passed. */
#define W_ERROR_IS_OK_RETURN(x)                   \
	do {                                      \
		WERROR korvi_werr_ = (x);         \
		if (W_ERROR_IS_OK(korvi_werr_)) { \
			return korvi_werr_;       \
		}                                 \
	} while (0)
#define W_ERROR_NOT_OK_RETURN(x)                   \
	do {                                       \
		WERROR korvi_werr_ = (x);          \
		if (!W_ERROR_IS_OK(korvi_werr_)) { \
			return korvi_werr_;        \
		}                                  \
	} while (0)
#define W_ERROR_NOT_OK_GOTO_DONE(x)      \
	do {                             \
		if (!W_ERROR_IS_OK(x)) { \
			goto done;       \
		}                        \
	} while (0)
#define W_ERROR_NOT_OK_GOTO(x, y)        \
	do {                             \
		if (!W_ERROR_IS_OK(x)) { \
			goto y;          \
		}                        \
	} while (0)

#ifdef KORVI_STATUS_STRUCT_TYPES
inline bool operator==(WERROR a, WERROR b)
{
	return a.w == b.w;
}
inline bool operator!=(WERROR a, WERROR b)
{
	return a.w != b.w;
}
#endif

#endif
