// The prefix map in its replication form, which carries the schemaInfo
// value as an extra last mapping with prefix id 0.

#include <cstring>

#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/hpool.h>
#include <korvi/util_general.h>

#include "os/narrow.h"

#include "dsdb/schema_prefixmap_internal.h"

namespace {

WERROR dsdb_drsuapi_pfm_verify(const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr, bool have_schema_info)
{
	if (ctr == nullptr || ctr->mappings == nullptr)
		return WERR_INVALID_PARAMETER;
	uint32_t n = ctr->num_mappings;
	if (have_schema_info) {
		if (n < 2)
			return WERR_INVALID_PARAMETER;
		const struct drsuapi_DsReplicaOIDMapping *last = &ctr->mappings[n - 1];
		DATA_BLOB info = data_blob_const(last->oid.binary_oid, last->oid.length);
		if (last->id_prefix != 0 || !dsdb_schema_info_blob_is_valid(&info))
			return WERR_INVALID_PARAMETER;
		n--;
	}
	for (uint32_t i = 0; i < n; i++) {
		const struct drsuapi_DsReplicaOID *oid = &ctr->mappings[i].oid;
		if (oid->length == 0 || oid->binary_oid == nullptr || oid->binary_oid[0] == 0xFF)
			return WERR_INVALID_PARAMETER;
	}
	return WERR_OK;
}

} // namespace

extern "C" {

KORVI_EXPORT WERROR dsdb_schema_pfm_from_drsuapi_pfm(const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr,
                                                     bool have_schema_info, void *mem_ctx,
                                                     struct dsdb_schema_prefixmap **_pfm,
                                                     const char **_schema_info) noexcept
{
	if (_pfm == nullptr || (_schema_info != nullptr && !have_schema_info))
		return WERR_INVALID_PARAMETER;
	WERROR werr = dsdb_drsuapi_pfm_verify(ctr, have_schema_info);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	uint32_t n = have_schema_info ? ctr->num_mappings - 1 : ctr->num_mappings;
	// An id past what an ATTID carries would give two OIDs one ATTID.
	for (uint32_t i = 0; i < n; i++)
		if (ctr->mappings[i].id_prefix > korvi::dsdb::max_prefix_id) {
			DEBUG(1, ("prefix map entry %u has the id 0x%X, which no ATTID carries\n", (unsigned)i,
			          (unsigned)ctr->mappings[i].id_prefix));
			return WERR_INVALID_PARAMETER;
		}
	struct dsdb_schema_prefixmap *pfm = korvi::dsdb::dsdb_schema_pfm_alloc(mem_ctx, n);
	if (pfm == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	for (uint32_t i = 0; i < n; i++) {
		const struct drsuapi_DsReplicaOID *oid = &ctr->mappings[i].oid;
		auto *bytes = (uint8_t *)hpool_memdup(pfm, oid->binary_oid, oid->length);
		if (bytes == nullptr) {
			hpool_free(pfm);
			return WERR_NOT_ENOUGH_MEMORY;
		}
		pfm->prefixes[i].prefix_id = ctr->mappings[i].id_prefix;
		pfm->prefixes[i].prefix_bytes = data_blob_const(bytes, oid->length);
	}
	if (_schema_info != nullptr) {
		const struct drsuapi_DsReplicaOID *last = &ctr->mappings[ctr->num_mappings - 1].oid;
		char *hex = hex_encode_hpool(mem_ctx, last->binary_oid, last->length);
		if (hex == nullptr) {
			hpool_free(pfm);
			return WERR_NOT_ENOUGH_MEMORY;
		}
		*_schema_info = hex;
	}
	*_pfm = pfm;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_drsuapi_pfm_from_schema_pfm(const struct dsdb_schema_prefixmap *pfm, const char *schema_info,
                                                     void *mem_ctx,
                                                     struct drsuapi_DsReplicaOIDMapping_Ctr **_ctr) noexcept
{
	if (_ctr == nullptr || pfm == nullptr || pfm->num_prefixes == 0)
		return WERR_INVALID_PARAMETER;
	// the mappings' count is 32 bits, and holds the schemaInfo entry too
	if (pfm->num_prefixes >= UINT32_MAX)
		return WERR_INVALID_PARAMETER;
	auto *ctr = hpool_zero(mem_ctx, struct drsuapi_DsReplicaOIDMapping_Ctr);
	if (ctr == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	uint32_t n = pfm->num_prefixes + (schema_info != nullptr ? 1 : 0);
	ctr->mappings = hpool_zero_array(ctr, struct drsuapi_DsReplicaOIDMapping, n);
	if (ctr->mappings == nullptr) {
		hpool_free(ctr);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	for (uint32_t i = 0; i < pfm->num_prefixes; i++) {
		const DATA_BLOB *p = &pfm->prefixes[i].prefix_bytes;
		uint32_t len;
		if (!korvi::narrow_to(p->length, &len)) {
			hpool_free(ctr);
			return WERR_INVALID_PARAMETER;
		}
		auto *bytes = (uint8_t *)hpool_memdup(ctr, p->data, p->length);
		if (bytes == nullptr && p->length != 0) {
			hpool_free(ctr);
			return WERR_NOT_ENOUGH_MEMORY;
		}
		ctr->mappings[i].id_prefix = pfm->prefixes[i].prefix_id;
		ctr->mappings[i].oid.length = len;
		ctr->mappings[i].oid.binary_oid = bytes;
	}
	if (schema_info != nullptr) {
		DATA_BLOB info = strhex_to_data_blob(ctr, schema_info);
		if (info.data == nullptr) {
			hpool_free(ctr);
			return WERR_NOT_ENOUGH_MEMORY;
		}
		ctr->mappings[n - 1].id_prefix = 0;
		if (!korvi::narrow_to(info.length, &ctr->mappings[n - 1].oid.length)) {
			hpool_free(ctr);
			return WERR_INVALID_PARAMETER;
		}
		ctr->mappings[n - 1].oid.binary_oid = info.data;
	}
	ctr->num_mappings = n;
	*_ctr = ctr;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_schema_pfm_contains_drsuapi_pfm(const struct dsdb_schema_prefixmap *pfm,
                                                         const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr) noexcept
{
	WERROR werr = dsdb_drsuapi_pfm_verify(ctr, true);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	for (uint32_t i = 0; i + 1 < ctr->num_mappings; i++) {
		const struct drsuapi_DsReplicaOID *oid = &ctr->mappings[i].oid;
		if (!W_ERROR_IS_OK(dsdb_schema_pfm_find_binary_oid(pfm, data_blob_const(oid->binary_oid, oid->length),
		                                                   nullptr)))
			return WERR_DS_DRA_SCHEMA_MISMATCH;
	}
	return WERR_OK;
}

} // extern "C"
