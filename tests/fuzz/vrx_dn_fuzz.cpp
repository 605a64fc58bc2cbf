// Parses arbitrary text as a DN and prints every form of it. A DN that
// parses must print, from its components, a text that parses to the same
// name. Text with a newline is also a base and an entry (before and after
// it): the entry read fresh must be judged under the base or not exactly as
// the same entry once parsed is.
#include <korvi/hpool.h>
#include <korvi/vrx.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vrx/vrx_private.h"

namespace {

int copy_fn(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	*out = vrx_val_dup(mem_ctx, in);
	return out->data == nullptr ? -1 : 0;
}

// Two extended-component syntaxes, so that the extended prefix is reached.
const struct vrx_dn_extended_syntax syntaxes[] = {{"GUID", copy_fn, copy_fn, copy_fn},
                                                  {"SID", copy_fn, copy_fn, copy_fn}};

const struct vrx_dn_extended_syntax *find_syntax(struct vrx_context *, const char *name)
{
	for (const auto &s : syntaxes)
		if (strcasecmp(s.name, name) == 0)
			return &s;
	return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	korvi::vrx_hooks::dn_extended_syntax.install(find_syntax);
	void *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	auto *vrx = mem != nullptr ? (struct vrx_context *)hpool_zero_size(mem, 8) : nullptr;
	if (vrx == nullptr) {
		hpool_free(mem);
		return 0;
	}
	if (const void *nl = memchr(data, '\n', size)) {
		size_t at = (size_t)((const uint8_t *)nl - data);
		char *b = hpool_strndup(mem, (const char *)data, at);
		char *e = hpool_strndup(mem, (const char *)data + at + 1, size - at - 1);
		struct vrx_dn *base = b != nullptr ? vrx_dn_new(mem, vrx, b) : nullptr;
		struct vrx_dn *fresh = e != nullptr ? vrx_dn_new(mem, vrx, e) : nullptr;
		struct vrx_dn *parsed = e != nullptr ? vrx_dn_new(mem, vrx, e) : nullptr;
		if (base != nullptr && fresh != nullptr && parsed != nullptr) {
			(void)vrx_dn_get_comp_num(parsed);
			if ((vrx_dn_compare_base(base, fresh) == 0) != (vrx_dn_compare_base(base, parsed) == 0))
				abort();
		}
	}
	struct vrx_val v = {(uint8_t *)data, (uint32_t)size};
	struct vrx_dn *dn = vrx_dn_from_vrx_val(mem, vrx, &v);
	if (dn != nullptr && vrx_dn_validate(dn)) {
		(void)vrx_dn_get_casefold(dn);
		(void)vrx_dn_canonical_string(mem, dn);
		(void)vrx_dn_get_extended_linearized(mem, dn, 1);
		struct vrx_dn *copy = vrx_dn_copy(mem, dn);
		if (copy != nullptr && vrx_dn_get_comp_num(copy) > 0 && !vrx_dn_is_special(copy) &&
		    vrx_dn_remove_base_components(copy, 0)) {
			const char *text = vrx_dn_get_linearized(copy);
			struct vrx_dn *again = vrx_dn_new(mem, vrx, text);
			if (text == nullptr || again == nullptr || !vrx_dn_validate(again) ||
			    vrx_dn_compare(again, dn) != 0)
				abort();
			struct vrx_dn *parent = vrx_dn_get_parent(mem, again);
			if (parent == nullptr || vrx_dn_compare_base(parent, dn) != 0)
				abort();
		}
	}
	hpool_free(mem);
	return 0;
}
