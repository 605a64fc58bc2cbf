// Reads arbitrary text as LDIF records. A record that reads must write a
// text that reads again to the same DN text and values.
#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

namespace {

// The values in order with their attribute names, which compare without
// case (a value read under "Cn" after one under "cn" joins that element).
// Element boundaries and flags have no LDIF form outside modify records, so
// they are not compared.
std::string folded(const char *name)
{
	std::string r(name);
	for (char &c : r)
		if (c >= 'A' && c <= 'Z')
			c = (char)(c - 'A' + 'a');
	return r;
}

std::string flat(const struct vrx_message *m)
{
	std::string r;
	for (uint32_t i = 0; i < m->num_elements; i++)
		for (uint32_t k = 0; k < m->elements[i].num_values; k++)
			r += folded(m->elements[i].name) + '\0' +
			     std::string((const char *)m->elements[i].values[k].data, m->elements[i].values[k].length) +
			     '\0';
	return r;
}

bool same(const struct vrx_message *a, const struct vrx_message *b)
{
	return flat(a) == flat(b);
}

// The names the reader takes as structure wherever they stand.
bool structural(const char *name)
{
	return strcasecmp(name, "changetype") == 0 || strcasecmp(name, "add") == 0 ||
	       strcasecmp(name, "delete") == 0 || strcasecmp(name, "replace") == 0 || strcmp(name, "-") == 0;
}

// Records whose text form reads back: valid names that are not structure
// and no empty values (a repeated empty value is refused by design).
bool writable(const struct vrx_message *m)
{
	for (uint32_t i = 0; i < m->num_elements; i++) {
		if (vrx_valid_attr_name(m->elements[i].name) == 0 || structural(m->elements[i].name))
			return false;
		for (uint32_t k = 0; k < m->elements[i].num_values; k++)
			if (m->elements[i].values[k].length == 0)
				return false;
	}
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	static struct vrx_context *vrx = [] {
		struct vrx_context *v = vrx_init(nullptr, nullptr);
		vrx_set_debug(
		        v, [](void *, int, const char *, va_list) {}, nullptr);
		return v;
	}();
	std::string text((const char *)data, size);
	// File references would read the fuzzing machine's files.
	if (text.find(":<") != std::string::npos)
		return 0;
	const char *s = text.c_str();
	for (int n = 0; n < 16; n++) {
		struct vrx_ldif *l = vrx_ldif_read_string(vrx, &s);
		if (l == nullptr)
			break;
		void *mem = hpool_new(nullptr);
		if (mem == nullptr)
			return 0;
		char *out = vrx_ldif_write_string(vrx, mem, l);
		char *trace = vrx_ldif_write_redacted_trace_string(vrx, mem, l);
		// both refuse a name that has no LDIF form, and nothing else
		if ((trace == nullptr) != (out == nullptr) || (out == nullptr && writable(l->msg)))
			abort();
		if (out != nullptr && l->changetype == VRX_CHANGETYPE_NONE && writable(l->msg)) {
			const char *o = out;
			struct vrx_ldif *back = vrx_ldif_read_string(vrx, &o);
			if (back == nullptr || !same(l->msg, back->msg))
				abort();
			// the DN too reads back as itself
			const char *dn = vrx_dn_get_extended_linearized(mem, l->msg->dn, 1);
			const char *dn_back = vrx_dn_get_extended_linearized(mem, back->msg->dn, 1);
			if (dn == nullptr || dn_back == nullptr || strcmp(dn, dn_back) != 0)
				abort();
			vrx_ldif_read_free(vrx, back);
		}
		// Names come from peers' replies, so any text may name an
		// element: the first element renamed to its first value must be
		// refused or read back under that name, never as structure.
		if (l->changetype == VRX_CHANGETYPE_NONE && l->msg->num_elements > 0 &&
		    l->msg->elements[0].num_values > 0) {
			const struct vrx_val &v = l->msg->elements[0].values[0];
			std::string name((const char *)v.data, v.length);
			const char *saved = l->msg->elements[0].name;
			l->msg->elements[0].name = name.c_str();
			char *renamed = name.find('\0') == std::string::npos ? vrx_ldif_write_string(vrx, mem, l) : nullptr;
			if (renamed != nullptr && structural(name.c_str()))
				abort();
			if (renamed == nullptr && name.find('\0') == std::string::npos && writable(l->msg))
				abort();
			if (renamed != nullptr && writable(l->msg)) {
				const char *o = renamed;
				struct vrx_ldif *back = vrx_ldif_read_string(vrx, &o);
				if (back == nullptr || back->changetype != VRX_CHANGETYPE_NONE || !same(l->msg, back->msg))
					abort();
				vrx_ldif_read_free(vrx, back);
			}
			l->msg->elements[0].name = saved;
		}
		hpool_free(mem);
		vrx_ldif_read_free(vrx, l);
	}
	return 0;
}
