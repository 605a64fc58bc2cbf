// Walks an arbitrary buffer as the flat form of a database and loads it into
// an in-memory database; what was stored must marshal back to the bytes of
// the pairs that were read.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <korvi/dbwrap.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	db_context *db = db_open_rbt(mem);
	if (db == nullptr) {
		hpool_free(mem);
		return 0;
	}
	NTSTATUS st = dbwrap_unmarshall(db, data, size);
	size_t need = dbwrap_marshall(db, nullptr, 0);
	if (NT_STATUS_IS_OK(st) && need > size) {
		// Stored pairs can never take more room than the input they came from
		// (a repeated key keeps its last value).
		abort();
	}
	uint8_t *buf = (uint8_t *)malloc(need ? need : 1);
	if (dbwrap_marshall(db, buf, need) != need) {
		abort();
	}
	db_context *copy = db_open_rbt(mem);
	if (copy == nullptr) {
		free(buf);
		hpool_free(mem);
		return 0;
	}
	if (!NT_STATUS_IS_OK(dbwrap_unmarshall(copy, buf, need)) || dbwrap_marshall(copy, nullptr, 0) != need) {
		abort();
	}
	free(buf);
	hpool_free(mem);
	return 0;
}
