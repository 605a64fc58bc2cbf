// Helpers of the LDAP codec tests: hex in and out, and building the
// directory records that messages carry.
#pragma once

#include <korvi/hpool.h>
#include <korvi/ldap_message.h>

#include <cstring>
#include <string>
#include <vector>

namespace korvi::test::ldap {

inline std::vector<uint8_t> from_hex(const std::string &hex)
{
	std::vector<uint8_t> out;
	std::string digits;
	for (char c : hex) {
		if (c != ' ')
			digits += c;
	}
	for (size_t i = 0; i + 1 < digits.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
	return out;
}

inline std::string to_hex(const uint8_t *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		if (i > 0)
			s += ' ';
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

inline std::string to_hex(const DATA_BLOB &b)
{
	return to_hex(b.data, b.length);
}

inline vrx_val val(void *ctx, const char *s)
{
	size_t n = strlen(s);
	auto *p = static_cast<uint8_t *>(hpool_memdup(ctx, s, n + 1));
	return vrx_val{p, static_cast<uint32_t>(n)};
}

// An element named name with the given values, all under ctx.
inline vrx_message_element element(void *ctx, const char *name, const std::vector<const char *> &values)
{
	vrx_message_element el{};
	el.name = hpool_strdup(ctx, name);
	el.num_values = static_cast<uint32_t>(values.size());
	el.values = hpool_array(ctx, vrx_val, static_cast<unsigned>(values.size() + 1));
	for (size_t i = 0; i < values.size(); i++)
		el.values[i] = val(ctx, values[i]);
	return el;
}

// Encodes msg with the given table; the hex of the bytes, or "FAIL".
inline std::string encode_hex(ldap_message *msg, const ldap_control_handler *handlers)
{
	void *tmp = hpool_new(nullptr);
	DATA_BLOB out;
	std::string s = ldap_encode(msg, handlers, &out, tmp) ? to_hex(out) : "FAIL";
	hpool_free(tmp);
	return s;
}

// Decodes bytes into a new message under ctx.
inline NTSTATUS decode_bytes(void *ctx, const std::vector<uint8_t> &bytes, const ldap_control_handler *handlers,
                             ldap_message **out)
{
	asn1_data *d = asn1_init(ctx);
	asn1_load_nocopy(d, const_cast<uint8_t *>(bytes.data()), bytes.size());
	*out = new_ldap_message(ctx);
	NTSTATUS st = ldap_decode(d, handlers, *out);
	asn1_free(d);
	return st;
}

// One message of each operation type, all under ctx.
std::vector<ldap_message *> every_operation(void *ctx);

} // namespace korvi::test::ldap
