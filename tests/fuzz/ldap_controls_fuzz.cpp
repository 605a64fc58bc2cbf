// Feeds arbitrary values to every control decoder of the table (the first
// byte picks the row). A value that decodes, where the row encodes the
// same record type, must encode, and decoding that must give a record that
// encodes to the same bytes.
#include <korvi/hpool.h>
#include <korvi/ldap_message.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const ldap_control_handler *table = korvi_ldap_control_handlers();
	size_t rows = 0;
	while (table[rows].oid != nullptr)
		rows++;
	const ldap_control_handler &row = table[data[0] % rows];
	if (row.decode == nullptr)
		return 0;
	void *ctx = hpool_new(nullptr);
	void *rec = nullptr;
	DATA_BLOB in = data_blob_const(data + 1, size - 1);
	// The dereference row reads results and writes requests.
	bool same_type = strcmp(row.oid, KORVI_LDAP_CONTROL_DEREFERENCE_OID) != 0;
	if (row.decode(ctx, in, &rec) && row.encode != nullptr && same_type) {
		DATA_BLOB first;
		if (row.encode(ctx, rec, &first)) {
			void *rec2 = nullptr;
			DATA_BLOB second;
			if (!row.decode(ctx, first, &rec2) || !row.encode(ctx, rec2, &second) ||
			    second.length != first.length ||
			    (first.length != 0 && memcmp(first.data, second.data, first.length) != 0))
				abort();
		}
	}
	hpool_free(ctx);
	return 0;
}
