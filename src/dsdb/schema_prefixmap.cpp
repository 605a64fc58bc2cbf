// The OID prefix map: an ATTID is a 16-bit prefix id over an encoding of the
// OID's last arc, and the prefix is kept as the BER bytes of the OID without
// that arc, so the conversion never has to parse dotted text twice.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <korvi/asn1.h>
#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/hpool.h>
#include <korvi/util_general.h>

#include "os/narrow.h"

#include "dsdb/schema_prefixmap_internal.h"

namespace {

struct initial_prefix {
	uint32_t id;
	const char *oid_prefix;
};

const initial_prefix initial_prefixes[] = {
        {0, "2.5.4"},
        {1, "2.5.6"},
        {2, "1.2.840.113556.1.2"},
        {3, "1.2.840.113556.1.3"},
        {4, "2.16.840.1.101.2.2.1"},
        {5, "2.16.840.1.101.2.2.3"},
        {6, "2.16.840.1.101.2.1.5"},
        {7, "2.16.840.1.101.2.1.4"},
        {8, "2.5.5"},
        {9, "1.2.840.113556.1.4"},
        {10, "1.2.840.113556.1.5"},
        {19, "0.9.2342.19200300.100"},
        {20, "2.16.840.1.113730.3"},
        {21, "0.9.2342.19200300.100.1"},
        {22, "2.16.840.1.113730.3.1"},
        {23, "1.2.840.113556.1.5.7000"},
        {24, "2.5.21"},
        {25, "2.5.18"},
        {26, "2.5.20"},
};

WERROR _dsdb_pfm_make_binary_oid(void *mem_ctx, const char *full_oid, DATA_BLOB *_bin_oid, uint32_t *_last_subid)
{
	const char *dot = strrchr(full_oid, '.');
	if (dot == nullptr)
		return WERR_INVALID_PARAMETER;
	// An arc past 32 bits would name another attribute's ATTID once cut.
	uint32_t last_subid = 0;
	errno = 0;
	if (!korvi::narrow_to(strtoull(dot + 1, nullptr, 10), &last_subid) || errno != 0)
		return WERR_INVALID_PARAMETER;
	DATA_BLOB bin = data_blob_null;
	if (!ber_write_OID_String(mem_ctx, &bin, full_oid)) {
		DEBUG(0, ("ber_write_OID_String() failed for %s\n", full_oid));
		return WERR_INTERNAL_ERROR;
	}
	// An arc of 16384 or more takes three or more bytes; only the last two
	// leave the prefix, which is how the ATTID encoding has always worked.
	size_t drop = last_subid <= 127 ? 1 : 2;
	if (bin.length < drop) {
		data_blob_free(&bin);
		return WERR_INVALID_PARAMETER;
	}
	bin.length -= drop;
	*_bin_oid = bin;
	if (_last_subid != nullptr)
		*_last_subid = last_subid;
	return WERR_OK;
}

WERROR dsdb_schema_pfm_make_attid_impl(struct dsdb_schema_prefixmap *pfm, const char *oid, bool can_change_pfm,
                                       uint32_t *attid)
{
	if (pfm == nullptr || oid == nullptr || attid == nullptr)
		return WERR_INVALID_PARAMETER;
	DATA_BLOB bin = data_blob_null;
	uint32_t last = 0;
	WERROR werr = _dsdb_pfm_make_binary_oid(pfm, oid, &bin, &last);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	uint32_t idx = 0;
	werr = dsdb_schema_pfm_find_binary_oid(pfm, bin, &idx);
	if (!W_ERROR_IS_OK(werr)) {
		if (!can_change_pfm) {
			data_blob_free(&bin);
			DEBUG(0, ("Unable to convert %s to an attid, and can_change_pfm=false!\n", oid));
			return WERR_NOT_FOUND;
		}
		werr = korvi::dsdb::dsdb_schema_pfm_add_prefix(pfm, bin, &idx);
		if (!W_ERROR_IS_OK(werr)) {
			data_blob_free(&bin);
			return werr;
		}
	}
	data_blob_free(&bin);
	// a map a caller filled may hold an id no ATTID can carry
	if (pfm->prefixes[idx].prefix_id > korvi::dsdb::max_prefix_id)
		return WERR_INVALID_PARAMETER;
	uint32_t lo = last & 0x3FFF;
	if (last > 0x3FFF)
		lo += 0x8000;
	*attid = (pfm->prefixes[idx].prefix_id << 16) + lo;
	return WERR_OK;
}

} // namespace

namespace korvi::dsdb {

struct dsdb_schema_prefixmap *dsdb_schema_pfm_alloc(void *mem_ctx, uint32_t count)
{
	auto *pfm = hpool_zero(mem_ctx, struct dsdb_schema_prefixmap);
	if (pfm == nullptr)
		return nullptr;
	pfm->num_prefixes = count;
	if (count == 0)
		return pfm;
	pfm->prefixes = hpool_zero_array(pfm, struct dsdb_schema_prefixmap_oid, count);
	if (pfm->prefixes == nullptr) {
		hpool_free(pfm);
		return nullptr;
	}
	return pfm;
}

WERROR dsdb_schema_pfm_add_prefix(struct dsdb_schema_prefixmap *pfm, DATA_BLOB bin_oid, uint32_t *_idx)
{
	uint32_t max_id = 0;
	for (uint32_t i = 0; i < pfm->num_prefixes; i++)
		if (pfm->prefixes[i].prefix_id > max_id)
			max_id = pfm->prefixes[i].prefix_id;
	if (max_id >= max_prefix_id) {
		DEBUG(0, ("No prefix id left for a new prefix: the largest is 0x%X\n", (unsigned)max_id));
		return WERR_NO_MORE_ITEMS;
	}
	uint8_t *bytes = (uint8_t *)hpool_memdup(pfm, bin_oid.data, bin_oid.length);
	if (bytes == nullptr && bin_oid.length != 0)
		return WERR_NOT_ENOUGH_MEMORY;
	KORVI_BOUND(pfm->num_prefixes < UINT32_MAX); // each prefix is held in memory
	auto *grown = hpool_realloc_array(pfm, pfm->prefixes, struct dsdb_schema_prefixmap_oid, pfm->num_prefixes + 1);
	if (grown == nullptr) {
		hpool_free(bytes);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	pfm->prefixes = grown;
	uint32_t idx = pfm->num_prefixes;
	pfm->prefixes[idx].prefix_id = pfm->num_prefixes == 0 ? 1 : max_id + 1;
	pfm->prefixes[idx].prefix_bytes = data_blob_const(bytes, bin_oid.length);
	pfm->num_prefixes++;
	if (_idx != nullptr)
		*_idx = idx;
	return WERR_OK;
}

} // namespace korvi::dsdb

extern "C" {

KORVI_EXPORT enum dsdb_attid_type dsdb_pfm_get_attid_type(uint32_t attid) noexcept
{
	if (attid <= 0x7FFFFFFF)
		return DSDB_ATTID_KIND_PREFIX_MAPPED;
	if (attid <= 0xBFFFFFFF)
		return DSDB_ATTID_KIND_INTID;
	if (attid <= 0xFFFEFFFF)
		return DSDB_ATTID_KIND_RESERVED;
	return DSDB_ATTID_KIND_INTERNAL;
}

KORVI_EXPORT bool dsdb_schema_info_blob_is_valid(const DATA_BLOB *blob) noexcept
{
	return blob != nullptr && blob->data != nullptr && blob->length == 21 && blob->data[0] == 0xFF;
}

KORVI_EXPORT WERROR dsdb_schema_pfm_new(void *mem_ctx, struct dsdb_schema_prefixmap **_pfm) noexcept
{
	if (_pfm == nullptr)
		return WERR_INVALID_PARAMETER;
	const uint32_t n = sizeof(initial_prefixes) / sizeof(initial_prefixes[0]);
	struct dsdb_schema_prefixmap *pfm = korvi::dsdb::dsdb_schema_pfm_alloc(mem_ctx, n);
	if (pfm == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	for (uint32_t i = 0; i < n; i++) {
		pfm->prefixes[i].prefix_id = initial_prefixes[i].id;
		if (!ber_write_partial_OID_String(pfm, &pfm->prefixes[i].prefix_bytes,
		                                  initial_prefixes[i].oid_prefix)) {
			hpool_free(pfm);
			// The encoder fails only when it runs out of memory on these
			// constant prefixes.
			return WERR_INTERNAL_ERROR;
		}
	}
	*_pfm = pfm;
	return WERR_OK;
}

KORVI_EXPORT struct dsdb_schema_prefixmap *
dsdb_schema_pfm_copy_shallow(void *mem_ctx, const struct dsdb_schema_prefixmap *pfm) noexcept
{
	if (pfm == nullptr)
		return nullptr;
	struct dsdb_schema_prefixmap *copy = korvi::dsdb::dsdb_schema_pfm_alloc(mem_ctx, pfm->num_prefixes);
	if (copy == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < pfm->num_prefixes; i++)
		copy->prefixes[i] = pfm->prefixes[i];
	return copy;
}

KORVI_EXPORT WERROR dsdb_schema_pfm_find_binary_oid(const struct dsdb_schema_prefixmap *pfm, DATA_BLOB bin_oid,
                                                    uint32_t *_idx) noexcept
{
	if (pfm == nullptr)
		return WERR_INVALID_PARAMETER;
	for (uint32_t i = 0; i < pfm->num_prefixes; i++) {
		const DATA_BLOB *p = &pfm->prefixes[i].prefix_bytes;
		if (p->length == bin_oid.length &&
		    (bin_oid.length == 0 || memcmp(p->data, bin_oid.data, bin_oid.length) == 0)) {
			if (_idx != nullptr)
				*_idx = i;
			return WERR_OK;
		}
	}
	return WERR_NOT_FOUND;
}

KORVI_EXPORT WERROR dsdb_schema_pfm_find_oid(const struct dsdb_schema_prefixmap *pfm, const char *full_oid,
                                             uint32_t *_idx) noexcept
{
	if (pfm == nullptr || full_oid == nullptr)
		return WERR_INVALID_PARAMETER;
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	DATA_BLOB bin = data_blob_null;
	WERROR werr = _dsdb_pfm_make_binary_oid(tmp, full_oid, &bin, nullptr);
	if (W_ERROR_IS_OK(werr))
		werr = dsdb_schema_pfm_find_binary_oid(pfm, bin, _idx);
	hpool_free(tmp);
	return werr;
}

KORVI_EXPORT WERROR dsdb_schema_pfm_make_attid(struct dsdb_schema_prefixmap *pfm, const char *oid,
                                               uint32_t *attid) noexcept
{
	return dsdb_schema_pfm_make_attid_impl(pfm, oid, true, attid);
}

KORVI_EXPORT WERROR dsdb_schema_pfm_attid_from_oid(struct dsdb_schema_prefixmap *pfm, const char *oid,
                                                   uint32_t *attid) noexcept
{
	return dsdb_schema_pfm_make_attid_impl(pfm, oid, false, attid);
}

KORVI_EXPORT WERROR dsdb_schema_pfm_oid_from_attid(const struct dsdb_schema_prefixmap *pfm, uint32_t attid,
                                                   void *mem_ctx, const char **_oid) noexcept
{
	if (pfm == nullptr || _oid == nullptr)
		return WERR_INVALID_PARAMETER;
	if (dsdb_pfm_get_attid_type(attid) != DSDB_ATTID_KIND_PREFIX_MAPPED)
		return WERR_INVALID_PARAMETER;
	uint32_t hi = attid >> 16;
	const struct dsdb_schema_prefixmap_oid *entry = nullptr;
	for (uint32_t i = 0; i < pfm->num_prefixes; i++) {
		if (pfm->prefixes[i].prefix_id == hi) {
			entry = &pfm->prefixes[i];
			break;
		}
	}
	if (entry == nullptr) {
		DEBUG(1, ("Failed to find prefixMap entry for ATTID = 0x%08X (%d)\n", attid, (int)attid));
		return WERR_DS_NO_ATTRIBUTE_OR_VALUE;
	}
	uint32_t lo = attid & 0xFFFF;
	size_t len = entry->prefix_bytes.length;
	if (len > SIZE_MAX - 2)
		return WERR_NOT_ENOUGH_MEMORY;
	auto *buf = (uint8_t *)hpool_size(mem_ctx, len + 2);
	if (buf == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	if (len != 0)
		memcpy(buf, entry->prefix_bytes.data, len);
	if (lo > 127) {
		if (lo > 0x7FFF)
			lo -= 0x8000;
		KORVI_BOUND(lo <= 0x7FFF);
		buf[len++] = (uint8_t)((lo >> 7) | 0x80);
		buf[len++] = (uint8_t)(lo & 0x7F);
	} else {
		buf[len++] = (uint8_t)lo;
	}
	char *oid = nullptr;
	bool ok = ber_read_OID_String(mem_ctx, data_blob_const(buf, len), &oid);
	if (!ok) {
		char *hex = hex_encode_hpool(mem_ctx, buf, len);
		DEBUG(0, ("ber_read_OID_String() failed for %s\n", hex != nullptr ? hex : ""));
		hpool_free(hex);
		hpool_free(buf);
		return WERR_INTERNAL_ERROR;
	}
	hpool_free(buf);
	*_oid = oid;
	return WERR_OK;
}

} // extern "C"
