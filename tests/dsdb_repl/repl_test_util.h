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

#include <string>

#include <korvi/gen/ndr_drsuapi.h>

namespace repl_test {

inline Bytes utf16(const std::string &s)
{
	Bytes b;
	for (char c : s) {
		b.push_back((uint8_t)c);
		b.push_back(0);
	}
	return b;
}

inline Bytes u32(uint32_t v)
{
	return Bytes{(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

// One replicated attribute with its meta data.
struct rattr {
	uint32_t attid;
	std::vector<Bytes> values;
	uint32_t version = 1;
	NTTIME change_time = 129698496000000000ULL; // 2012-01-01 00:00:00 UTC
	uint8_t invocation = 0x11;                  // first byte of the invocation id; 0 makes it all zero
	uint64_t usn = 5000;
};

struct robject {
	std::string dn;
	std::vector<rattr> attrs;
	uint32_t rid = 0; // a SID S-1-5-21-1-2-3-rid when set
	uint8_t guid = 0x42;
	bool parent = false;
	bool meta = true;
};

// The replicated form of obj under mem; next_object is left NULL.
inline struct drsuapi_DsReplicaObjectListItemEx *make_object(void *mem, const robject &obj)
{
	auto *o = hpool_zero(mem, struct drsuapi_DsReplicaObjectListItemEx);
	auto *id = hpool_zero(o, struct drsuapi_DsReplicaObjectIdentifier);
	id->dn = hpool_strdup(id, obj.dn.c_str());
	id->guid.time_low = 0x01020304;
	id->guid.node[5] = obj.guid;
	if (obj.rid != 0) {
		id->sid.sid_rev_num = 1;
		id->sid.id_auth[5] = 5;
		id->sid.num_auths = 5;
		id->sid.sub_auths[0] = 21;
		id->sid.sub_auths[1] = 1;
		id->sid.sub_auths[2] = 2;
		id->sid.sub_auths[3] = 3;
		id->sid.sub_auths[4] = obj.rid;
	}
	o->object.identifier = id;
	uint32_t n = (uint32_t)obj.attrs.size();
	o->object.attribute_ctr.num_attributes = n;
	o->object.attribute_ctr.attributes = hpool_zero_array(o, struct drsuapi_DsReplicaAttribute, n + 1);
	if (obj.meta) {
		o->meta_data_ctr = hpool_zero(o, struct drsuapi_DsReplicaMetaDataCtr);
		o->meta_data_ctr->count = n;
		o->meta_data_ctr->meta_data = hpool_zero_array(o, struct drsuapi_DsReplicaMetaData, n + 1);
	}
	for (uint32_t i = 0; i < n; i++) {
		const rattr &a = obj.attrs[i];
		struct drsuapi_DsReplicaAttribute *r = &o->object.attribute_ctr.attributes[i];
		r->attid = (enum drsuapi_DsAttributeId)a.attid;
		r->value_ctr.num_values = (uint32_t)a.values.size();
		r->value_ctr.values = hpool_zero_array(o, struct drsuapi_DsAttributeValue, a.values.size() + 1);
		for (size_t j = 0; j < a.values.size(); j++) {
			auto *blob = hpool_zero(r->value_ctr.values, DATA_BLOB);
			*blob = data_blob_hpool(blob, a.values[j].data(), a.values[j].size());
			r->value_ctr.values[j].blob = blob;
			r->value_ctr.values[j].__ndr_size = (uint32_t)a.values[j].size();
		}
		if (obj.meta) {
			struct drsuapi_DsReplicaMetaData *m = &o->meta_data_ctr->meta_data[i];
			m->version = a.version;
			m->originating_change_time = a.change_time;
			m->originating_invocation_id.time_low = a.invocation;
			m->originating_usn = a.usn;
		}
	}
	if (obj.parent) {
		o->parent_object_guid = hpool_zero(o, struct GUID);
		o->parent_object_guid->time_low = 0x0A0B0C0D;
	}
	return o;
}

// Links objects in order; returns the first.
inline struct drsuapi_DsReplicaObjectListItemEx *
chain(const std::vector<struct drsuapi_DsReplicaObjectListItemEx *> &objs)
{
	for (size_t i = 0; i + 1 < objs.size(); i++)
		objs[i]->next_object = objs[i + 1];
	return objs.empty() ? nullptr : objs[0];
}

} // namespace repl_test
