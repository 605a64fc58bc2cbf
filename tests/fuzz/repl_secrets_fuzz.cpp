// Decrypts arbitrary replicated secret values: a flags byte (bit 0: RID
// layer), a 4-byte RID, a 16-byte session key, then the value. Whatever
// decrypts must encrypt again and decrypt to the same plaintext.
#include <korvi/dsdb_repl.h>
#include <korvi/hpool.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 21)
		return 0;
	bool rid_crypt = (data[0] & 1) != 0;
	uint32_t rid;
	memcpy(&rid, data + 1, 4);
	DATA_BLOB skey = {(uint8_t *)data + 5, 16};
	void *mem = hpool_new(nullptr);
	// Decryption works in place, so on a copy of the input.
	DATA_BLOB in = data_blob_hpool(mem, data + 21, size - 21);
	DATA_BLOB plain, enc, again;
	if (W_ERROR_IS_OK(drsuapi_decrypt_attribute_value(mem, &skey, rid_crypt, rid, &in, &plain))) {
		if (!W_ERROR_IS_OK(drsuapi_encrypt_attribute_value(mem, &skey, rid_crypt, rid, &plain, &enc)))
			abort();
		if (!W_ERROR_IS_OK(drsuapi_decrypt_attribute_value(mem, &skey, rid_crypt, rid, &enc, &again)))
			abort();
		if (again.length != plain.length || memcmp(again.data, plain.data, plain.length) != 0)
			abort();
	}
	hpool_free(mem);
	return 0;
}
