// The directory database's message calls as a program makes them: random
// sequences of adds, finds, typed getters, comparisons, copies, sorts,
// renames and removals on two messages, between which the fields a caller
// may set take random values (an element's flags, a lowered element or
// value count, a lowered value length). The values' bytes
// are the caller's, each an allocation of its length and the one byte after
// it that <korvi/vrx.h> asks of a value (a zero one or not), so a call that
// reads further reads past an allocation. The first byte picks an
// allocation to fail (the torture program fails each allocation of every
// seed in turn).
#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "api_fuzz.h"
#include "hpool/hpool_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

using input = korvi::fuzz::api_input;

const char *name(input &in)
{
	static const char *const names[] = {"cn", "CN", "objectClass", "uSNChanged", "whenCreated", "flag", "x", ""};
	return names[in.u8() % (sizeof(names) / sizeof(names[0]))];
}

// A value's bytes: a few words the typed getters read, or random bytes.
struct vrx_val value(input &in, void *mem)
{
	static const char *const words[] = {"12",    "-1",       "4294967295", "TRUE", "false", "1.5",
	                                    "abc",   "20240101000000.0Z",     "99999999999999999999", "0x10"};
	uint8_t pick = in.u8();
	size_t n = 0;
	const char *w = nullptr;
	if (pick < 160) {
		w = words[pick % (sizeof(words) / sizeof(words[0]))];
		n = strlen(w);
	} else {
		n = in.u8() % 24;
	}
	// the bytes and the one after them, a terminator or not
	auto *data = (uint8_t *)hpool_size(mem, n + 1);
	if (data == nullptr) {
		return {nullptr, 0};
	}
	for (size_t i = 0; i < n; i++) {
		data[i] = w != nullptr ? (uint8_t)w[i] : in.u8();
	}
	data[n] = in.u8() & 1 ? 0 : 'z';
	return {data, (uint32_t)n};
}

struct vrx_message_element *element_at(struct vrx_message *m, input &in)
{
	if (m->num_elements == 0 || m->elements == nullptr) {
		return nullptr;
	}
	return &m->elements[in.u8() % m->num_elements];
}

void run(input &in, void *mem, struct vrx_context *vrx)
{
	struct vrx_message *msgs[2] = {vrx_msg_new(mem), vrx_msg_new(mem)};
	if (msgs[0] == nullptr || msgs[1] == nullptr) {
		return;
	}
	msgs[0]->dn = vrx_dn_new(msgs[0], vrx, "cn=a,dc=x");
	for (int step = 0; step < 150 && in.left > 0; step++) {
		uint8_t op = in.u8();
		struct vrx_message *m = msgs[in.u8() & 1];
		struct vrx_message *o = msgs[(m == msgs[0]) ? 1 : 0];
		struct vrx_val v = {};
		struct vrx_message *out = nullptr;
		time_t t = 0;
		switch (op % 36) {
		// the public fields
		case 0: {
			struct vrx_message_element *el = element_at(m, in);
			if (el != nullptr) {
				el->flags = in.u32();
			}
			break;
		}
		case 1: {
			// a count lowered, or the array dropped with its count kept
			const uint8_t b = in.u8();
			m->num_elements = m->num_elements == 0 ? 0 : b % (m->num_elements + 1);
			if ((b & 0xC0) == 0xC0) {
				m->elements = nullptr;
			}
			break;
		}
		case 2: {
			struct vrx_message_element *el = element_at(m, in);
			if (el != nullptr) {
				const uint8_t b = in.u8();
				el->num_values = el->num_values == 0 ? 0 : b % (el->num_values + 1);
				if ((b & 0xC0) == 0xC0) {
					el->values = nullptr;
				}
			}
			break;
		}
		case 3: {
			struct vrx_message_element *el = element_at(m, in);
			if (el != nullptr && el->num_values > 0 && el->values != nullptr) {
				struct vrx_val *val = &el->values[in.u8() % el->num_values];
				val->length = val->length == 0 ? 0 : in.u8() % (val->length + 1);
			}
			break;
		}
		// adds
		case 4:
			(void)vrx_msg_add_empty(m, name(in), (int)(in.u8() & 3), nullptr);
			break;
		case 5:
			v = value(in, mem);
			if (v.data != nullptr) {
				(void)vrx_msg_add_value(m, name(in), &v, nullptr);
			}
			break;
		case 6: {
			v = value(in, m);
			if (v.data != nullptr) {
				(void)vrx_msg_add_steal_value(m, name(in), &v);
			}
			break;
		}
		case 7:
			(void)vrx_msg_add_string(m, name(in), in.u8() & 1 ? "text" : "");
			(void)vrx_msg_add_fmt(m, name(in), "%u", in.u32());
			break;
		case 8: {
			struct vrx_message_element *el = element_at(o, in);
			if (el != nullptr) {
				(void)vrx_msg_add(m, el, (int)(in.u8() & 3));
			}
			break;
		}
		case 9:
			if (msgs[0]->dn != nullptr) {
				(void)vrx_msg_add_linearized_dn(m, name(in), msgs[0]->dn);
			}
			break;
		// finds and getters
		case 10:
			(void)vrx_msg_find_element(m, name(in));
			(void)vrx_msg_find_vrx_val(m, name(in));
			break;
		case 11: {
			struct vrx_message_element *el = element_at(m, in);
			v = value(in, mem);
			if (el != nullptr && v.data != nullptr) {
				(void)vrx_msg_find_val(el, &v);
			}
			break;
		}
		case 12:
			(void)vrx_msg_check_string_attribute(m, name(in), in.u8() & 1 ? "12" : "abc");
			break;
		case 13:
			(void)vrx_msg_find_attr_as_int(m, name(in), 7);
			(void)vrx_msg_find_attr_as_uint(m, name(in), 7);
			break;
		case 14:
			(void)vrx_msg_find_attr_as_int64(m, name(in), 7);
			(void)vrx_msg_find_attr_as_uint64(m, name(in), 7);
			break;
		case 15:
			(void)vrx_msg_find_attr_as_double(m, name(in), 7.0);
			(void)vrx_msg_find_attr_as_bool(m, name(in), 7);
			break;
		case 16:
			(void)vrx_msg_find_attr_as_string(m, name(in), "default");
			break;
		case 17:
			hpool_free(vrx_msg_find_attr_as_dn(vrx, mem, m, name(in)));
			break;
		case 18: {
			const struct vrx_val *found = vrx_msg_find_vrx_val(m, name(in));
			if (found != nullptr) {
				(void)vrx_val_to_time(found, &t);
				(void)vrx_val_string_cmp(found, "12");
				struct vrx_val copy = vrx_val_dup(mem, found);
				hpool_free(copy.data);
				hpool_free(vrx_binary_encode(mem, *found));
				hpool_free(vrx_dn_escape_value(mem, *found));
				hpool_free(vrx_dn_from_vrx_val(mem, vrx, found));
			}
			break;
		}
		// comparisons
		case 19: {
			struct vrx_message_element *a = element_at(m, in), *b = element_at(o, in);
			if (a != nullptr && b != nullptr) {
				(void)vrx_msg_element_compare(a, b);
				(void)vrx_msg_element_equal_ordered(a, b);
				(void)vrx_msg_element_compare_name(a, b);
			}
			break;
		}
		case 20: {
			const struct vrx_val *a = vrx_msg_find_vrx_val(m, name(in));
			const struct vrx_val *b = vrx_msg_find_vrx_val(o, name(in));
			if (a != nullptr && b != nullptr) {
				(void)vrx_val_equal_exact(a, b);
			}
			break;
		}
		// whole messages
		case 21:
			vrx_msg_sort_elements(m);
			break;
		case 22:
			hpool_free(vrx_msg_copy_shallow(mem, m));
			break;
		case 23:
			hpool_free(vrx_msg_copy(mem, m));
			break;
		case 24:
			if (vrx_msg_normalize(vrx, mem, m, &out) == VRX_SUCCESS) {
				hpool_free(out);
			}
			break;
		case 25:
			hpool_free(vrx_msg_canonicalize(vrx, m));
			break;
		case 26:
			if (vrx_msg_difference(vrx, mem, m, o, &out) == VRX_SUCCESS) {
				hpool_free(out);
			}
			break;
		case 27:
			hpool_free(vrx_msg_diff(vrx, m, o));
			break;
		case 28:
			(void)vrx_msg_sanity_check(vrx, m);
			break;
		// edits
		case 29: {
			struct vrx_message_element *el = element_at(m, in);
			if (el != nullptr) {
				vrx_msg_remove_element(m, el);
			}
			break;
		}
		case 30:
			vrx_msg_remove_attr(m, name(in));
			break;
		case 31:
			(void)vrx_msg_rename_attr(m, name(in), name(in));
			break;
		case 32:
			(void)vrx_msg_copy_attr(m, name(in), name(in));
			break;
		case 33: {
			char *ldif = vrx_ldif_message_redacted_string(vrx, mem, VRX_CHANGETYPE_NONE, m);
			hpool_free(ldif);
			break;
		}
		default: {
			struct vrx_val packed = {};
			if (vrx_pack_data(vrx, m, &packed) == 0) {
				struct vrx_message *back = vrx_msg_new(mem);
				if (back != nullptr) {
					(void)vrx_unpack_data(vrx, &packed, back);
				}
				hpool_free(back);
				hpool_free(packed.data);
			}
			break;
		}
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 4096) {
		return 0;
	}
	input in = {data + 1, size - 1};
	void *mem = hpool_new(nullptr);
	if (mem == nullptr) {
		return 0;
	}
	struct vrx_context *vrx = vrx_init(mem, nullptr);
	if (vrx == nullptr) {
		hpool_free(mem);
		return 0;
	}
	// 0: nothing fails; n: the nth allocation from here fails. Under the
	// torture program (which renames the entry point) the countdown is its
	// own: it fails each allocation of the seed in turn.
#if !defined(LLVMFuzzerTestOneInput)
	korvi::hpool::test_fail_nth(data[0] & 0x3F);
#endif
	run(in, mem, vrx);
#if !defined(LLVMFuzzerTestOneInput)
	korvi::hpool::test_fail_nth(0);
#endif
	hpool_free(mem);
	return 0;
}
