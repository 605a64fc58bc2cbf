/* The types the configuration loader shares with the configuration API
 * (<korvi/smbconf.h>, which includes this header and is built above the
 * loader): the error code, the change-sequence number and a share as read.
 *
 * Threads: types only; see <korvi/smbconf.h>. */
#ifndef KORVI_PARAM_SMBCONF_H
#define KORVI_PARAM_SMBCONF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum sbcErr_enum {
	SBC_ERR_OK = 0,
	SBC_ERR_NOT_IMPLEMENTED = 1,
	SBC_ERR_NOT_SUPPORTED = 2,
	SBC_ERR_UNKNOWN_FAILURE = 3,
	SBC_ERR_NOMEM = 4,
	SBC_ERR_INVALID_PARAM = 5,
	SBC_ERR_BADFILE = 6,
	SBC_ERR_NO_SUCH_SERVICE = 7,
	SBC_ERR_IO_FAILURE = 8,
	SBC_ERR_CAN_NOT_COMPLETE = 9,
	SBC_ERR_NO_MORE_ITEMS = 10,
	SBC_ERR_FILE_EXISTS = 11,
	SBC_ERR_ACCESS_DENIED = 12
} sbcErr;

#define SBC_ERROR_IS_OK(x)    ((x) == SBC_ERR_OK)
#define SBC_ERROR_EQUAL(x, y) ((x) == (y))
#define SBC_ERROR_NOT_OK(x)   ((x) != SBC_ERR_OK)

/* A change-sequence number: the text file's modification time (seconds) or the registry's sequence number. */
struct smbconf_csn {
	uint64_t value;
};

/* One share as read. name is NULL for the unnamed share; a value may be NULL where a stored value has no text. */
struct smbconf_service {
	char *name;
	uint32_t param_count;
	char **names;
	char **values;
};

struct smbconf_ctx;

#ifdef __cplusplus
}
#endif

#endif
