// Unpacks arbitrary bytes as a packed record, whole and with an attribute
// list. A record that unpacks with a valid DN must pack and unpack again to
// the same elements.
#include <korvi/hpool.h>
#include <korvi/vrx.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1 << 20)
		return 0;
	void *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	auto *vrx = (struct vrx_context *)hpool_named_const(mem, 8, "struct vrx_context");
	struct vrx_val in = {(uint8_t *)data, (uint32_t)size};
	struct vrx_message *m = vrx_msg_new(mem);
	const char *list[] = {"cn", "objectClass", nullptr};
	unsigned stored;
	struct vrx_message *part = vrx_msg_new(mem);
	(void)vrx_unpack_data_only_attr_list(vrx, &in, part, list, 2, &stored);
	if (vrx_unpack_data(vrx, &in, m) == 0 && m->dn != nullptr && vrx_dn_validate(m->dn)) {
		struct vrx_val packed;
		if (vrx_pack_data(vrx, m, &packed) != 0)
			abort();
		struct vrx_message *m2 = vrx_msg_new(mem);
		if (vrx_unpack_data(vrx, &packed, m2) != 0)
			abort();
		for (uint32_t i = 0, j = 0; i < m->num_elements; i++) {
			const struct vrx_message_element *el = &m->elements[i];
			if (el->num_values == 0 || strcasecmp(el->name, "distinguishedName") == 0)
				continue;
			if (j >= m2->num_elements || !vrx_msg_element_equal_ordered(el, &m2->elements[j]))
				abort();
			j++;
		}
	}
	hpool_free(mem);
	return 0;
}
