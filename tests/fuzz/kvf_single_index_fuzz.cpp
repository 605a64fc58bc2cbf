// Arbitrary bytes as a stored index record: the search path reads the
// record that lists one DN straight from its bytes instead of unpacking it.
// Whenever that reader accepts a record, unpacking must succeed and give
// the same one DN key under the one @IDX element; and a record packing
// gives for one key and one DN is always accepted. The first input byte
// says whether the index key is taken from the record itself (so that the
// fuzzer reaches acceptance) or is a fixed one.
#include <korvi/hpool.h>
#include <korvi/vrx.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vrx/modules/kvf/kvf_internal.h"

namespace {

// The leading word of what packing gives, as a store records it.
bool pack_format(struct vrx_context *vrx, void *mem, uint8_t fmt[4])
{
	struct vrx_message *m = vrx_msg_new(mem);
	struct vrx_val v = {};
	if (m == nullptr || (m->dn = vrx_dn_new(m, vrx, "@INDEX:CN:X")) == nullptr ||
	    vrx_msg_add_string(m, kvf_backend::INDEX_NAME, "cn=x") != 0 || vrx_pack_data(vrx, m, &v) != 0 ||
	    v.length < 4)
		return false;
	memcpy(fmt, v.data, 4);
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 << 16)
		return 0;
	void *mem = hpool_new(nullptr);
	struct vrx_context *vrx = mem != nullptr ? vrx_init(mem, nullptr) : nullptr;
	uint8_t fmt[4];
	if (vrx == nullptr || !pack_format(vrx, mem, fmt)) {
		hpool_free(mem);
		return 0;
	}
	// A copy of exactly the record's bytes, so that a read past them is seen.
	size_t len = size - 1;
	auto *rec = static_cast<uint8_t *>(malloc(len != 0 ? len : 1));
	if (rec == nullptr) {
		hpool_free(mem);
		return 0;
	}
	memcpy(rec, data + 1, len);
	const char *ikey = "@INDEX:CN:X";
	char *own = nullptr;
	if ((data[0] & 1) && len > 8) {
		size_t n = strnlen((const char *)rec + 8, len - 8);
		own = hpool_strndup(mem, (const char *)rec + 8, n);
		if (own == nullptr) {
			free(rec);
			hpool_free(mem);
			return 0;
		}
		ikey = own;
	}

	uint32_t dlen = 0;
	const uint8_t *dn = kvf_backend::single_index_dn(fmt, rec, len, ikey, &dlen);
	struct vrx_message *msg = vrx_msg_new(mem);
	struct vrx_val in = {rec, (uint32_t)len};
	int unpacked = msg != nullptr ? vrx_unpack_data(vrx, &in, msg) : -1;
	if (dn != nullptr) {
		if (dn < rec || dn + dlen >= rec + len || dn[dlen] != 0)
			abort();
		if (msg == nullptr)
			goto out; // no memory: nothing to compare with
		const struct vrx_message_element *el = msg->num_elements == 1 ? &msg->elements[0] : nullptr;
		if (unpacked != 0 || msg->dn == nullptr || el == nullptr ||
		    strcmp(el->name, kvf_backend::INDEX_NAME) != 0 || el->num_values != 1 ||
		    el->values[0].length != dlen || memcmp(el->values[0].data, dn, dlen + 1) != 0)
			abort();
	} else if (unpacked == 0 && msg->dn != nullptr && msg->num_elements == 1 &&
	           strcmp(msg->elements[0].name, kvf_backend::INDEX_NAME) == 0 && msg->elements[0].num_values == 1) {
		// Declined although shaped like one: only when packing its key and
		// DN again does not give these very bytes.
		struct vrx_val v = {};
		const char *lin = vrx_dn_get_linearized(msg->dn);
		if (lin != nullptr && strcmp(lin, ikey) == 0 && vrx_pack_data(vrx, msg, &v) == 0 && v.length == len &&
		    memcmp(v.data, rec, len) == 0)
			abort();
	}
out:
	free(rec);
	hpool_free(mem);
	return 0;
}
