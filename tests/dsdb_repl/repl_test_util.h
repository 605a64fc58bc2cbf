// Building replicated attributes for the replication tests.
#pragma once

#include <cstring>
#include <vector>

#include <korvi/dsdb_repl.h>
#include <korvi/hpool.h>

namespace repl_test {

using Bytes = std::vector<uint8_t>;

// An attribute with the given values, every buffer under mem.
inline struct drsuapi_DsReplicaAttribute *make_attr(void *mem, uint32_t attid, const std::vector<Bytes> &values)
{
	auto *a = hpool_zero(mem, struct drsuapi_DsReplicaAttribute);
	a->attid = (enum drsuapi_DsAttributeId)attid;
	a->value_ctr.num_values = (uint32_t)values.size();
	a->value_ctr.values = hpool_zero_array(a, struct drsuapi_DsAttributeValue, values.size() + 1);
	for (size_t i = 0; i < values.size(); i++) {
		auto *blob = hpool_zero(a->value_ctr.values, DATA_BLOB);
		*blob = data_blob_hpool(blob, values[i].data(), values[i].size());
		a->value_ctr.values[i].blob = blob;
		a->value_ctr.values[i].__ndr_size = (uint32_t)values[i].size();
	}
	return a;
}

inline Bytes value_bytes(const struct drsuapi_DsReplicaAttribute *a, uint32_t i = 0)
{
	const DATA_BLOB *b = a->value_ctr.values[i].blob;
	return Bytes(b->data, b->data + b->length);
}

inline Bytes from_hex(const std::string &hex)
{
	Bytes b;
	if (hex == "-")
		return b;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		b.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
	return b;
}

inline std::string to_hex(const Bytes &b)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (uint8_t c : b) {
		s += digits[c >> 4];
		s += digits[c & 15];
	}
	return s.empty() ? "-" : s;
}

} // namespace repl_test
