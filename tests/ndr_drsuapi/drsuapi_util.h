// Fixtures of the directory replication marshalling tests: records with
// the members the tests vary, and byte helpers.
#pragma once

#include "ndr_fs/ndr_fs_util.h"

#include <korvi/gen/ndr_drsuapi.h>

#include "ndr/ndr_drsuapi_int.h"

namespace drs_test {

using namespace ndrfs_test;

inline uint32_t le32(const Bytes &b, size_t at)
{
	return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

inline void put32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++) {
		b.push_back((uint8_t)(v >> (8 * i)));
	}
}

inline struct dom_sid sid_with(int auths)
{
	struct dom_sid s;
	memset(&s, 0, sizeof(s));
	s.sid_rev_num = 1;
	s.num_auths = (int8_t)auths;
	s.id_auth[5] = 5;
	for (int i = 0; i < auths; i++) {
		s.sub_auths[i] = 21 + (uint32_t)i;
	}
	return s;
}

inline struct drsuapi_DsReplicaObjectIdentifier *ident(HPOOL_CTX *mem, const char *dn)
{
	auto *id = hpool_zero(mem, struct drsuapi_DsReplicaObjectIdentifier);
	id->guid = example_guid();
	id->dn = dn;
	return id;
}

// A chain of n items whose objects carry one attribute with one value.
inline struct drsuapi_DsReplicaObjectListItemEx *chain(HPOOL_CTX *mem, size_t n, bool with_data = true)
{
	struct drsuapi_DsReplicaObjectListItemEx *first = nullptr, **tail = &first;
	for (size_t i = 0; i < n; i++) {
		auto *it = hpool_zero(mem, struct drsuapi_DsReplicaObjectListItemEx);
		it->is_nc_prefix = (uint32_t)i;
		if (with_data) {
			it->object.identifier = ident(mem, "CN=x");
			it->object.identifier->guid.time_low = (uint32_t)i;
			auto *a = hpool_zero(mem, struct drsuapi_DsReplicaAttribute);
			a->attid = DRSUAPI_ATTID_cn;
			a->value_ctr.num_values = 1;
			a->value_ctr.values = hpool_zero(mem, struct drsuapi_DsAttributeValue);
			auto *blob = hpool_zero(mem, DATA_BLOB);
			static const uint8_t v[] = {'x', 0, 'y', 0};
			*blob = data_blob_hpool_named(mem, v, sizeof(v), "v");
			a->value_ctr.values->blob = blob;
			it->object.attribute_ctr.num_attributes = 1;
			it->object.attribute_ctr.attributes = a;
			it->parent_object_guid = hpool_zero(mem, struct GUID);
			it->parent_object_guid->time_low = 0x1000 + (uint32_t)i;
		}
		*tail = it;
		tail = &it->next_object;
	}
	return first;
}

inline size_t chain_length(const struct drsuapi_DsReplicaObjectListItemEx *it)
{
	size_t n = 0;
	for (; it != nullptr; it = it->next_object) {
		n++;
	}
	return n;
}

} // namespace drs_test

namespace drs_test {

// Pushes a union at a level (scalars and buffers); empty with *err on failure.
template <typename U, typename Fn>
Bytes push_level(HPOOL_CTX *mem, Fn fn, uint32_t level, const U *u, enum ndr_err_code *err = nullptr,
                 uint32_t flags = 0)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	ndr->flags = flags;
	enum ndr_err_code e = ndr_push_set_switch_value(ndr, u, level);
	if (e == NDR_ERR_SUCCESS) {
		e = fn(ndr, NDR_SCALARS | NDR_BUFFERS, u);
	}
	if (err != nullptr) {
		*err = e;
	}
	return e == NDR_ERR_SUCCESS ? Bytes(ndr->data, ndr->data + ndr->offset) : Bytes();
}

template <typename U, typename Fn>
enum ndr_err_code pull_level(HPOOL_CTX *mem, Fn fn, uint32_t level, const Bytes &b, U *u, uint32_t flags = 0)
{
	memset(u, 0, sizeof(*u));
	struct ndr_pull *ndr = pull_over(mem, b, flags);
	NDR_CHECK(ndr_pull_set_switch_value(ndr, u, level));
	return fn(ndr, NDR_SCALARS | NDR_BUFFERS, u);
}

// The print text of a union at a level.
#define DRS_PRINT_UNION(mem, type, name, level, ptr)                                                                   \
	std::string(ndr_print_union_string(                                                                            \
	        (mem),                                                                                                 \
	        [](struct ndr_print *n, const char *nm, const void *p) { ndr_print_##type(n, nm, (decltype(ptr))p); }, \
	        (name), (level), (ptr)))

} // namespace drs_test
