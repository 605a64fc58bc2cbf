/* The DATA_BLOB type alone, for the headers of areas below the one that
 * makes and frees blobs (<korvi/data_blob.h>, which includes this one): a
 * counted byte buffer, passed by value.
 *
 * Threads: a type only; see <korvi/data_blob.h>. */
#ifndef KORVI_DATA_BLOB_TYPE_H
#define KORVI_DATA_BLOB_TYPE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* length bytes at data, which the library cannot check: that they are
 * there is the caller's promise (<korvi/data_blob.h> says what its calls do
 * with a blob without data). */
typedef struct datablob {
	uint8_t *data;
	size_t length;
} DATA_BLOB;

#ifdef __cplusplus
}
#endif

#endif
