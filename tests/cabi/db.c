/* The key-value engine from C: an internal database, a store, a fetch,
 * a packed record, a server id round trip and the error maps. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <korvi/kvf.h>
#include <korvi/kvf_util.h>
#include <korvi/server_id.h>

int cabi_db(void)
{
	struct kvf_context *db = kvf_open(NULL, 0, KVF_INTERNAL, O_RDWR | O_CREAT, 0);
	KVF_DATA v;
	uint8_t buf[24];
	struct server_id id = {42, 0, NONCLUSTER_VNN, 7}, back;
	int ok;

	if (db == NULL) {
		return 1;
	}
	if (kvf_store_bystring(db, "key", string_term_kvf_data("value"), KVF_STORE_INSERT) != 0) {
		kvf_close(db);
		return 2;
	}
	v = kvf_fetch_bystring(db, "key");
	ok = v.dptr != NULL && v.dsize == 6 && memcmp(v.dptr, "value", 6) == 0;
	free(v.dptr);
	kvf_close(db);
	if (!ok) {
		return 3;
	}
	if (kvf_pack(buf, sizeof(buf), "bwd", 1, 2, 3) != 7 || buf[3] != 3) {
		return 4;
	}
	server_id_put(buf, id);
	server_id_get(&back, buf);
	if (!server_id_equal(&id, &back)) {
		return 5;
	}
	if (map_unix_error_from_kvf(KVF_ERR_NOEXIST) == 0) {
		return 6;
	}
	return 0;
}
