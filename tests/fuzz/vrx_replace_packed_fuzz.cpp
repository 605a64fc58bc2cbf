// Replaces applied to arbitrary bytes as a packed record: whenever the
// direct way takes the record, unpacking it must succeed and unpacking,
// replacing and packing again must give the same bytes; the first input
// byte picks the change.
#include <korvi/hpool.h>
#include <korvi/vrx.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vrx/modules/kvf/replace_packed.h"

namespace {

// Appends one replace element and gives it the strings before the null that ends the list. An
// empty list leaves an element without values, which takes the attribute away. The values point at
// the caller's strings instead of copies, so those must outlive the message.
void add(struct vrx_message *m, const char *name, const char *const *values)
{
	if (vrx_msg_add_empty(m, name, VRX_FLAG_MOD_REPLACE, nullptr) != VRX_SUCCESS)
		return;
	struct vrx_message_element *el = &m->elements[m->num_elements - 1];
	for (; *values != nullptr; values++) {
		auto *grown = hpool_realloc_array(m->elements, el->values, struct vrx_val, el->num_values + 1);
		if (grown == nullptr)
			return;
		// The count rises only once the grown array is in place, so a failed allocation leaves a
		// shorter but consistent change.
		el->values = grown;
		el->values[el->num_values++] = {(uint8_t *)*values, (uint32_t)strlen(*values)};
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 << 16)
		return 0;
	void *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	auto *vrx = (struct vrx_context *)hpool_named_const(mem, 8, "struct vrx_context");
	if (vrx == nullptr) {
		hpool_free(mem);
		return 0;
	}
	struct vrx_val in = {(uint8_t *)data + 1, (uint32_t)(size - 1)};
	// The record's own DN text, when it has one, is the change's.
	const char *dn = "cn=x";
	// The text counts as a DN only if a zero byte ends it inside the record. The length test comes
	// first because the subtraction would wrap on a shorter record.
	if (in.length > 8 && memchr(in.data + 8, 0, in.length - 8) != nullptr)
		dn = (const char *)in.data + 8;
	struct vrx_message *mod = vrx_msg_new(mem);
	if (mod == nullptr) {
		hpool_free(mem);
		return 0;
	}
	mod->dn = vrx_dn_new(mod, vrx, dn);
	static const char *const one[] = {"v", nullptr}, *const two[] = {"", "w", nullptr}, *const none[] = {nullptr};
	// For example, a first byte of 6 gives 2: cn is removed and mail becomes "v".
	switch (data[0] % 4) {
	case 0:
		add(mod, "cn", one);
		break;
	case 1:
		add(mod, "CN", two);
		break;
	case 2:
		add(mod, "cn", none);
		add(mod, "mail", one);
		break;
	default:
		add(mod, "sn", two);
		add(mod, "description", none);
		break;
	}
	const char *dn_text = mod->dn != nullptr && vrx_dn_validate(mod->dn) ? vrx_dn_get_linearized(mod->dn) : nullptr;
	struct vrx_val out;
	struct vrx_message view = {};
	if (dn_text != nullptr && korvi::vrx_kvf::replaces_only(mod) &&
	    korvi::vrx_kvf::replace_packed(mem, mem, &in, dn_text, mod, &out, &view)) {
		// The view must show the record as it was before the change, so it is compared before cur
		// is edited.
		struct vrx_message *cur = vrx_msg_new(mem);
		if (vrx_unpack_data(vrx, &in, cur) != 0 || cur->num_elements != view.num_elements)
			abort();
		for (uint32_t i = 0; i < cur->num_elements; i++)
			if (strcmp(cur->elements[i].name, view.elements[i].name) != 0 ||
			    !vrx_msg_element_equal_ordered(&cur->elements[i], &view.elements[i]))
				abort();
		// Removing first and adding afterwards sets the order of the elements, which the byte
		// comparison below also checks.
		for (uint32_t i = 0; i < mod->num_elements; i++) {
			vrx_msg_remove_attr(cur, mod->elements[i].name);
			for (uint32_t j = 0; j < mod->elements[i].num_values; j++)
				vrx_msg_add_value(cur, mod->elements[i].name, &mod->elements[i].values[j], nullptr);
		}
		struct vrx_val want;
		if (vrx_pack_data(vrx, cur, &want) != 0 || want.length != out.length ||
		    memcmp(want.data, out.data, out.length) != 0)
			abort();
	}
	hpool_free(mem);
	return 0;
}
