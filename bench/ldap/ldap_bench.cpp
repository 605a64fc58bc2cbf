// 10,000 SearchResultEntry PDUs back to back (a DN and 10 attributes of 1
// to 3 values each) decoded by ldap_decode into messages, against a liblber
// ber_scanf walk of the same bytes that copies the same strings (the DN,
// every attribute name, every value).
#include "bench/common/pair.h"

#include <lber.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/ldap_message.h>

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;

constexpr int kEntries = 10000;
constexpr int kAttributes = 10;

const char *const kNames[kAttributes] = {
        "objectClass",     "cn",         "sn", "uid", "uidNumber", "gidNumber", "homeDirectory", "mail",
        "telephoneNumber", "description"};

// Built once, on the first call, and the same bytes are then handed to both decoders. decode_case
// asks for the size before it sets up either side, so the encoding work stays out of the timed
// runs.
const std::vector<uint8_t> &stream()
{
	static std::vector<uint8_t> bytes = [] {
		std::vector<uint8_t> out;
		void *mem = hpool_new(nullptr);
		for (int i = 0; i < kEntries; i++) {
			// A child pool for each entry keeps memory flat: its strings, arrays and encoded blob
			// go together at the end of the round.
			void *tmp = hpool_new(mem);
			ldap_message *m = new_ldap_message(tmp);
			m->message_id = 2 + i % 5;
			m->type = KORVI_LDAP_TAG_SearchResultEntry;
			auto &e = m->body.SearchResultEntry;
			e.dn = hpool_asprintf(tmp, "uid=user%05d,ou=people,dc=korvi,dc=test", i);
			e.num_attributes = kAttributes;
			e.attributes = hpool_zero_array(tmp, vrx_message_element, kAttributes);
			for (int a = 0; a < kAttributes; a++) {
				vrx_message_element &el = e.attributes[a];
				el.name = kNames[a];
				// The count cycles through 1, 2, 3. Entry 0 has 1+2+3+1+2+3+1+2+3+1 = 19 values,
				// entry 1 has 20 and entry 2 has 21, so three entries hold 60 and the whole stream
				// 199,999.
				el.num_values = 1 + static_cast<uint32_t>((i + a) % 3);
				el.values = hpool_array(tmp, vrx_val, el.num_values);
				for (uint32_t v = 0; v < el.num_values; v++) {
					char *s = hpool_asprintf(tmp, "%s value %u of entry %d", kNames[a], v, i);
					el.values[v] = vrx_val{reinterpret_cast<uint8_t *>(s),
					                       static_cast<uint32_t>(strlen(s))};
				}
			}
			DATA_BLOB b;
			if (!ldap_encode(m, nullptr, &b, tmp))
				abort();
			// The blob was allocated on tmp, so its bytes must be copied out before tmp is freed.
			out.insert(out.end(), b.data, b.data + b.length);
			hpool_free(tmp);
		}
		hpool_free(mem);
		return out;
	}();
	return bytes;
}

// What a walk found: entries, attributes, values, and every string it
// copied (the DN, each attribute name, each value) in order.
struct tally {
	size_t entries = 0, attributes = 0, values = 0;
	std::vector<std::string> strings;
	void add(const char *p, size_t n) { strings.emplace_back(p, n); }
	std::string text() const
	{
		return std::to_string(entries) + " entries, " + std::to_string(attributes) + " attributes, " +
		       std::to_string(values) + " values, " + std::to_string(strings.size()) + " strings";
	}
};

// Empty when both walks found the same strings in the same order.
std::string differ(const tally &a, const tally &b)
{
	// The sizes are compared first, so the loop below can index b.strings by a position in
	// a.strings.
	if (a.entries != b.entries || a.attributes != b.attributes || a.values != b.values ||
	    a.strings.size() != b.strings.size())
		return "ours: " + a.text() + "; liblber: " + b.text();
	for (size_t i = 0; i < a.strings.size(); i++)
		if (a.strings[i] != b.strings[i])
			return "string " + std::to_string(i) + ": ours '" + a.strings[i] + "', liblber '" + b.strings[i] + "'";
	return std::string();
}

tally ours(bool count)
{
	tally t;
	const std::vector<uint8_t> &s = stream();
	void *mem = hpool_new(nullptr);
	asn1_data *d = asn1_init(mem);
	// The decoder reads the stream in place, which holds because the static vector outlives d and
	// is not changed after it is built.
	asn1_load_nocopy(d, const_cast<uint8_t *>(s.data()), s.size());
	// The stream is loaded once; each ldap_decode carries on in d where the one before it stopped.
	for (int i = 0; i < kEntries; i++) {
		ldap_message *m = new_ldap_message(mem);
		if (!NT_STATUS_IS_OK(ldap_decode(d, nullptr, m)))
			abort();
		// The tally is for the check alone. Timed runs pass false, so building std::strings is not
		// charged to either decoder.
		if (count) {
			const auto &e = m->body.SearchResultEntry;
			t.entries++;
			t.add(e.dn, strlen(e.dn));
			for (int a = 0; a < e.num_attributes; a++) {
				t.attributes++;
				t.add(e.attributes[a].name, strlen(e.attributes[a].name));
				for (uint32_t v = 0; v < e.attributes[a].num_values; v++) {
					t.values++;
					t.add(reinterpret_cast<const char *>(e.attributes[a].values[v].data),
					      e.attributes[a].values[v].length);
				}
			}
		}
		benchmark::DoNotOptimize(m->body.SearchResultEntry.attributes);
		// Freed for each entry, so the timed work includes release, as the other walk's does with
		// ber_memfree and ber_bvarray_free.
		hpool_free(m);
	}
	hpool_free(mem);
	return t;
}

tally theirs(bool count)
{
	tally t;
	const std::vector<uint8_t> &s = stream();
	struct berval bv = {static_cast<ber_len_t>(s.size()),
	                    reinterpret_cast<char *>(const_cast<uint8_t *>(s.data()))};
	// ber_init copies the bytes into a buffer of its own, so each run of this side includes one
	// copy of the whole stream; ber_free with 1 releases that buffer.
	BerElement *ber = ber_init(&bv);
	if (ber == nullptr)
		abort();
	for (int i = 0; i < kEntries; i++) {
		ber_int_t id;
		char *dn = nullptr;
		// Opens the message, reads its id, opens the entry and allocates the DN, leaving the
		// position at the attribute list.
		if (ber_scanf(ber, "{i{a", &id, &dn) == LBER_ERROR)
			abort();
		if (count) {
			t.entries++;
			t.add(dn, strlen(dn));
		}
		ber_len_t len;
		char *last;
		// ber_first_element steps into the list and sets last to its end, where ber_next_element
		// returns LBER_DEFAULT. Nothing follows the list in these PDUs, so the next ber_scanf
		// starts on the next message.
		for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
		     tag = ber_next_element(ber, &len, last)) {
			char *type = nullptr;
			BerVarray vals = nullptr;
			// The name comes back as an allocated string and the value set as an allocated array,
			// ended by an element whose bv_val is null.
			if (ber_scanf(ber, "{a[W]}", &type, &vals) == LBER_ERROR)
				abort();
			if (count) {
				t.attributes++;
				t.add(type, strlen(type));
				for (size_t v = 0; vals != nullptr && vals[v].bv_val != nullptr; v++) {
					t.values++;
					t.add(vals[v].bv_val, vals[v].bv_len);
				}
			}
			benchmark::DoNotOptimize(vals);
			ber_memfree(type);
			ber_bvarray_free(vals);
		}
		ber_memfree(dn);
	}
	ber_free(ber, 1);
	return t;
}

pair_case decode_case()
{
	pair_case c;
	c.kind = ratio_kind::time;
	// Measures 0.40x ber_scanf here; a decoder twice as slow misses 0.6x.
	c.target = 0.6;
	c.bytes = stream().size();
	c.check = [] {
		tally a = ours(true), b = theirs(true);
		std::string d = differ(a, b);
		if (d.empty() && a.entries != kEntries)
			d = "ours: " + a.text();
		return d;
	};
	c.ours = batch("ldap_decode", [] { ours(false); });
	c.base = batch("ber_scanf", [] { theirs(false); });
	return c;
}

} // namespace

KORVI_BENCH_PAIR("ldap/decode_10000_entries", decode_case);

KORVI_BENCH_MAIN();
