// Replicated objects into directory messages: one object with its meta
// data, a whole batch for the database's replication module, and the
// objects a client adds by replication request.

#include <cinttypes>
#include <cstring>

#include <korvi/debug.h>
#include <korvi/dsdb_repl.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/dsdb_syntax.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/status.h>
#include <korvi/util_time.h>
#include <korvi/vrx_module.h>

#include "dsdb/repl_internal.h"
#include "os/narrow.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_ALL

namespace {

const char *dn_text(const struct drsuapi_DsReplicaObjectListItemEx *in)
{
	const struct drsuapi_DsReplicaObjectIdentifier *id = in->object.identifier;
	return id != nullptr && id->dn != nullptr ? id->dn : "";
}

uint32_t identifier_rid(const struct drsuapi_DsReplicaObjectIdentifier *id)
{
	int8_t n = id->sid.num_auths;
	if (n <= 0 || n > (int8_t)(sizeof(id->sid.sub_auths) / sizeof(id->sid.sub_auths[0])))
		return 0;
	return id->sid.sub_auths[n - 1];
}

// Decrypts every value of an attribute that replication protects. A value
// that arrives although secrets were refused stays encrypted, so the object
// fails rather than store the ciphertext as the attribute's value.
WERROR decrypt_values(struct vrx_context *vrx, const struct dsdb_schema *schema,
                      const struct dsdb_schema_prefixmap *pfm_remote, const char *dn, const DATA_BLOB *gensec_skey,
                      uint32_t rid, uint32_t flags, struct drsuapi_DsReplicaAttribute *a, void *el_ctx,
                      struct vrx_message_element *el)
{
	for (uint32_t j = 0; j < a->value_ctr.num_values; j++) {
		DATA_BLOB *blob = a->value_ctr.values != nullptr ? a->value_ctr.values[j].blob : nullptr;
		WERROR werr = drsuapi_decrypt_attribute(blob, gensec_skey, rid, flags, a);
		if (W_ERROR_EQUAL(werr, WERR_TOO_MANY_SECRETS)) {
			// Only the attribute's name is wanted here: its values are
			// dropped again before anything can see them.
			WERROR name_werr =
			        dsdb_attribute_drsuapi_to_vrx(vrx, schema, pfm_remote, a, el_ctx, el, nullptr);
			if (W_ERROR_IS_OK(name_werr) && el->name != nullptr)
				DEBUG(0, ("Unxpectedly got secret value %s on %s from DRS server\n", el->name, dn));
			else
				DEBUG(0, ("Unxpectedly got secret value on %s from DRS server", dn));
			el->num_values = 0;
			el->values = nullptr;
			return werr;
		}
		if (!W_ERROR_IS_OK(werr))
			return werr;
	}
	return WERR_OK;
}

// The converter's copies of a decrypted secret are moved into buffers that
// are wiped when the message goes, and wiped themselves.
WERROR protect_secret_values(void *el_ctx, struct vrx_message_element *el)
{
	for (uint32_t j = 0; j < el->num_values; j++) {
		struct vrx_val *v = &el->values[j];
		DATA_BLOB copy = korvi::dsdb::secret_blob_new(el_ctx, v->data, v->length);
		if (copy.data == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		if (v->data != nullptr)
			explicit_bzero(v->data, v->length);
		v->data = copy.data;
	}
	return WERR_OK;
}

void fill_meta(struct replPropertyMetaData1 *m, uint32_t attid, const struct drsuapi_DsReplicaMetaData *d)
{
	m->attid = (enum drsuapi_DsAttributeId)attid;
	m->version = d->version;
	m->originating_change_time = d->originating_change_time;
	m->originating_invocation_id = d->originating_invocation_id;
	m->originating_usn = d->originating_usn;
	m->local_usn = 0;
}

// The RDN attribute gets an entry of its own, from the name attribute's
// meta data, so that a rename replicates with the name.
WERROR add_rdn_meta(const struct dsdb_schema *schema, struct vrx_message *msg,
                    const struct drsuapi_DsReplicaMetaData *name_d, struct replPropertyMetaDataCtr1 *ctr)
{
	const char *rdn_name = vrx_dn_get_rdn_name(msg->dn);
	const struct vrx_val *rdn_value = vrx_dn_get_rdn_val(msg->dn);
	const struct dsdb_attribute *rdn_sa =
	        rdn_name != nullptr ? dsdb_attribute_by_lDAPDisplayName(schema, rdn_name) : nullptr;
	if (rdn_sa == nullptr || rdn_value == nullptr)
		return WERR_GEN_FAILURE;
	struct vrx_message_element *el = vrx_msg_find_element(msg, rdn_sa->lDAPDisplayName);
	if (el == nullptr) {
		if (vrx_msg_add_value(msg, rdn_sa->lDAPDisplayName, rdn_value, nullptr) != VRX_SUCCESS)
			return WERR_GEN_FAILURE;
	} else {
		if (el->num_values != 1) {
			DEBUG(0, (__location__ ": Unexpected num_values=%u\n", el->num_values));
			return WERR_GEN_FAILURE;
		}
		if (!vrx_val_equal_exact(&el->values[0], rdn_value)) {
			DEBUG(0, (__location__ ": RDN value changed? '%*.*s' '%*.*s'\n", (int)el->values[0].length,
			          (int)el->values[0].length, (const char *)el->values[0].data, (int)rdn_value->length,
			          (int)rdn_value->length, (const char *)rdn_value->data));
			return WERR_GEN_FAILURE;
		}
	}
	fill_meta(&ctr->array[ctr->count], rdn_sa->attributeID_id, name_d);
	ctr->count++;
	return WERR_OK;
}

// A partial replica keeps the object read-only: the replicated value is
// emptied in its place and the adjusted one appended.
WERROR check_instance_type(struct vrx_message *msg, struct vrx_dn *partition_dn, uint32_t flags,
                           uint32_t instance_type_idx)
{
	struct vrx_message_element *instance_type_el = &msg->elements[instance_type_idx];
	int instance_type = vrx_msg_find_attr_as_int(msg, "instanceType", 0);
	if ((instance_type & 0x1) && partition_dn != nullptr && vrx_dn_compare(msg->dn, partition_dn) != 0) {
		DEBUG(4, ("Remote server advised us of a new partition %s while processing "
		          "%s, ignoring\n",
		          vrx_dn_get_linearized(msg->dn), vrx_dn_get_linearized(partition_dn)));
		return WERR_DS_ADD_REPLICA_INHIBITED;
	}
	if (flags & DSDB_REPL_PARTIAL_REPLICA) {
		if (!(instance_type & 0x4))
			return WERR_OK;
		struct vrx_message_element *found = vrx_msg_find_element(msg, "instanceType");
		if (found != instance_type_el) {
			DEBUG(0, ("instanceType_e[%p] changed to e[%p]\n", (void *)instance_type_el, (void *)found));
			return WERR_GEN_FAILURE;
		}
		instance_type_el->num_values = 0;
		instance_type &= ~0x4;
		struct vrx_message_element *fresh = nullptr;
		if (vrx_msg_add_empty(msg, "instanceType", 0, &fresh) != VRX_SUCCESS)
			return WERR_INTERNAL_ERROR;
		char *text = hpool_asprintf(msg, "%d", instance_type);
		const size_t text_len = text != nullptr ? strlen(text) : 0;
		KORVI_BOUND(text_len <= 11); // the text of one int
		struct vrx_val v = {(uint8_t *)text, (uint32_t)text_len};
		fresh->values = text != nullptr ? hpool_array(msg->elements, struct vrx_val, 1) : nullptr;
		if (fresh->values == nullptr) {
			hpool_free(text);
			return WERR_INTERNAL_ERROR;
		}
		fresh->values[0] = v;
		fresh->num_values = 1;
		return WERR_OK;
	}
	if (!(instance_type & 0x4)) {
		DEBUG(0, ("Refusing to replicate %s from a read-only repilca into a "
		          "read-write replica!\n",
		          vrx_dn_get_linearized(msg->dn)));
		return WERR_DS_DRA_SOURCE_IS_PARTIAL_REPLICA;
	}
	return WERR_OK;
}

WERROR guid_blob(const struct GUID *guid, void *mem_ctx, DATA_BLOB *out)
{
	NTSTATUS status = GUID_to_ndr_blob(guid, (HPOOL_CTX *)mem_ctx, out);
	return NT_STATUS_IS_OK(status) ? WERR_OK : ntstatus_to_werror(status);
}

} // namespace

extern "C" {

KORVI_EXPORT bool dsdb_attid_list_contains(const uint32_t *attid_list, uint32_t attid) noexcept
{
	if (attid_list == nullptr)
		return false;
	for (const uint32_t *p = attid_list; *p != DRSUAPI_ATTID_INVALID; p++) {
		if (*p == attid)
			return true;
	}
	return false;
}

KORVI_EXPORT WERROR dsdb_convert_object_ex(struct vrx_context *vrx, const struct dsdb_schema *schema,
                                           struct vrx_dn *partition_dn, const struct dsdb_schema_prefixmap *pfm_remote,
                                           const struct drsuapi_DsReplicaObjectListItemEx *in,
                                           const DATA_BLOB *gensec_skey, const uint32_t *ignore_attids,
                                           uint32_t dsdb_repl_flags, void *mem_ctx,
                                           struct dsdb_extended_replicated_object *out) noexcept
{
	if (in == nullptr || out == nullptr || schema == nullptr)
		return WERR_GEN_FAILURE;
	const struct drsuapi_DsReplicaObjectIdentifier *id = in->object.identifier;
	if (id == nullptr || id->dn == nullptr || id->dn[0] == '\0')
		return WERR_GEN_FAILURE;
	uint32_t num_attrs = in->object.attribute_ctr.num_attributes;
	uint32_t meta_count = in->meta_data_ctr != nullptr ? in->meta_data_ctr->count : 0;
	if (num_attrs != 0 && in->meta_data_ctr == nullptr)
		return WERR_GEN_FAILURE;
	// One slot more than the attributes is made below, so the count must
	// leave room for it.
	if (num_attrs != meta_count)
		return WERR_GEN_FAILURE;
	if (num_attrs >= UINT32_MAX)
		return WERR_GEN_FAILURE;
	if (num_attrs != 0 &&
	    (in->object.attribute_ctr.attributes == nullptr || in->meta_data_ctr->meta_data == nullptr))
		return WERR_GEN_FAILURE;
	const char *dn = id->dn;
	uint32_t rid = identifier_rid(id);

	struct vrx_message *msg = vrx_msg_new(mem_ctx);
	if (msg == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	msg->dn = vrx_dn_new(msg, vrx, dn);
	if (msg->dn == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	msg->elements = hpool_zero_array(msg, struct vrx_message_element, num_attrs + 1);
	if (msg->elements == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;

	auto *md = hpool_zero(mem_ctx, struct replPropertyMetaDataBlob);
	if (md == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	md->version = 1;
	md->reserved = 0;
	struct replPropertyMetaDataCtr1 *ctr = &md->ctr.ctr1;
	ctr->count = meta_count;
	ctr->reserved = 0;
	ctr->array = hpool_zero_array(md, struct replPropertyMetaData1, num_attrs + 1); // meta_count is num_attrs
	if (ctr->array == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;

	// An index: adding the RDN value may move the element array.
	uint32_t instance_type_idx = UINT32_MAX;
	const struct drsuapi_DsReplicaMetaData *name_d = nullptr;
	NTTIME whenChanged = 0;
	uint32_t k = 0;
	for (uint32_t i = 0; i < num_attrs; i++) {
		struct drsuapi_DsReplicaAttribute *a = &in->object.attribute_ctr.attributes[i];
		const struct drsuapi_DsReplicaMetaData *d = &in->meta_data_ctr->meta_data[i];
		struct vrx_message_element *e = &msg->elements[k];
		struct replPropertyMetaData1 *m = &ctr->array[k];

		if (dsdb_attid_list_contains(ignore_attids, a->attid))
			continue;
		if (GUID_all_zero(&d->originating_invocation_id)) {
			DEBUG(0, ("Refusing replication of object containing invalid zero "
			          "invocationID on attribute %d "
			          "of %s: %s\n",
			          (int)a->attid, dn, win_errstr(WERR_DS_SRC_GUID_MISMATCH)));
			return WERR_DS_SRC_GUID_MISMATCH;
		}
		if (a->attid == DRSUAPI_ATTID_instanceType) {
			if (instance_type_idx != UINT32_MAX)
				return WERR_GEN_FAILURE;
			instance_type_idx = k;
		}
		WERROR werr = decrypt_values(vrx, schema, pfm_remote, dn, gensec_skey, rid, dsdb_repl_flags, a,
		                             msg->elements, e);
		if (!W_ERROR_IS_OK(werr))
			return werr;
		uint32_t local_attid = 0;
		werr = dsdb_attribute_drsuapi_to_vrx(vrx, schema, pfm_remote, a, msg->elements, e, &local_attid);
		if (W_ERROR_IS_OK(werr) && korvi::dsdb::is_secret_attid(a->attid))
			werr = protect_secret_values(msg->elements, e);
		if (!W_ERROR_IS_OK(werr))
			return werr;
		fill_meta(m, local_attid, d);
		if (d->originating_change_time > whenChanged)
			whenChanged = d->originating_change_time;
		if (a->attid == DRSUAPI_ATTID_name)
			name_d = d;
		k++;
	}
	msg->num_elements = k;
	ctr->count = k;

	if (name_d != nullptr) {
		WERROR werr = add_rdn_meta(schema, msg, name_d, ctr);
		if (!W_ERROR_IS_OK(werr))
			return werr;
	}
	if (instance_type_idx == UINT32_MAX)
		return WERR_GEN_FAILURE;
	WERROR werr = check_instance_type(msg, partition_dn, dsdb_repl_flags, instance_type_idx);
	if (!W_ERROR_IS_OK(werr))
		return werr;

	char *when_changed = vrx_timestring(msg, nt_time_to_unix(whenChanged));
	if (when_changed == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	DATA_BLOB guid_value, parent_guid_value = data_blob_null;
	werr = guid_blob(&id->guid, msg, &guid_value);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	if (in->parent_object_guid != nullptr) {
		werr = guid_blob(in->parent_object_guid, msg, &parent_guid_value);
		if (!W_ERROR_IS_OK(werr))
			return werr;
	}
	out->msg = msg;
	out->guid_value = guid_value;
	out->parent_guid_value = parent_guid_value;
	out->when_changed = when_changed;
	out->meta_data = md;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_replicated_objects_convert(
        struct vrx_context *vrx, const struct dsdb_schema *schema, const char *partition_dn_str,
        const struct drsuapi_DsReplicaOIDMapping_Ctr *mapping_ctr, uint32_t object_count,
        const struct drsuapi_DsReplicaObjectListItemEx *first_object, uint32_t linked_attributes_count,
        const struct drsuapi_DsReplicaLinkedAttribute *linked_attributes, const struct repsFromTo1 *source_dsa,
        const struct drsuapi_DsReplicaCursor2CtrEx *uptodateness_vector, const DATA_BLOB *gensec_skey,
        uint32_t dsdb_repl_flags, void *mem_ctx, struct dsdb_extended_replicated_objects **objects) noexcept
{
	if (schema == nullptr || objects == nullptr)
		return WERR_INVALID_PARAMETER;
	auto *out = hpool_zero(mem_ctx, struct dsdb_extended_replicated_objects);
	if (out == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	out->version = 2;
	out->repl_flags = dsdb_repl_flags;
	// The batch's messages point into the schema's records.
	if (hpool_reference(out, schema) == nullptr) {
		hpool_free(out);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	struct vrx_dn *partition_dn = vrx_dn_new(out, vrx, partition_dn_str);
	if (partition_dn == nullptr) {
		hpool_free(out);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	struct dsdb_schema_prefixmap *pfm_remote = nullptr;
	WERROR werr = dsdb_schema_pfm_from_drsuapi_pfm(mapping_ctr, true, out, &pfm_remote, nullptr);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, (__location__ ": Failed to decode remote prefixMap: %s", win_errstr(werr)));
		hpool_free(out);
		return werr;
	}
	struct vrx_dn *schema_dn = vrx_get_schema_basedn(vrx);
	if (schema_dn == nullptr || vrx_dn_compare(partition_dn, schema_dn) != 0) {
		werr = dsdb_schema_info_cmp(schema, mapping_ctr);
		if (!W_ERROR_IS_OK(werr)) {
			DEBUG(1, ("Remote schema has changed while replicating %s\n", partition_dn_str));
			hpool_free(out);
			return werr;
		}
	}
	out->partition_dn = partition_dn;
	out->source_dsa = source_dsa;
	out->uptodateness_vector = uptodateness_vector;
	out->linked_attributes_count = linked_attributes_count;
	out->linked_attributes = linked_attributes;
	out->objects = hpool_zero_array(out, struct dsdb_extended_replicated_object, object_count);
	if (out->objects == nullptr && object_count != 0) {
		hpool_free(out);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	uint32_t i = 0;
	for (const struct drsuapi_DsReplicaObjectListItemEx *cur = first_object; cur != nullptr;
	     cur = cur->next_object) {
		if (i == object_count) {
			hpool_free(out);
			return WERR_GEN_FAILURE;
		}
		werr = dsdb_convert_object_ex(vrx, schema, out->partition_dn, pfm_remote, cur, gensec_skey, nullptr,
		                              dsdb_repl_flags, out->objects, &out->objects[out->num_objects]);
		// Another naming context's head is not ours to add; its entry
		// takes the next object.
		if (W_ERROR_EQUAL(werr, WERR_DS_ADD_REPLICA_INHIBITED)) {
			i++;
			continue;
		}
		if (!W_ERROR_IS_OK(werr)) {
			DEBUG(0, ("Failed to convert object %s: %s\n", dn_text(cur), win_errstr(werr)));
			hpool_free(out);
			return werr;
		}
		out->num_objects++;
		i++;
	}
	if (i != object_count) {
		hpool_free(out);
		return WERR_GEN_FAILURE;
	}
	if (out->num_objects != object_count) {
		auto *shrunk =
		        hpool_realloc(out, out->objects, struct dsdb_extended_replicated_object, out->num_objects);
		if (shrunk == nullptr && out->num_objects != 0) {
			hpool_free(out);
			return WERR_GEN_FAILURE;
		}
		out->objects = shrunk;
	}
	hpool_free(pfm_remote);
	*objects = out;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_origin_object_to_message(struct vrx_context *vrx, const struct dsdb_schema *schema,
                                                  const struct drsuapi_DsReplicaObjectListItem *in, void *mem_ctx,
                                                  struct vrx_message **_msg) noexcept
{
	if (in == nullptr || _msg == nullptr || schema == nullptr)
		return WERR_GEN_FAILURE;
	const struct drsuapi_DsReplicaObjectIdentifier *id = in->object.identifier;
	if (id == nullptr || id->dn == nullptr || id->dn[0] == '\0')
		return WERR_GEN_FAILURE;
	uint32_t n = in->object.attribute_ctr.num_attributes;
	if (n != 0 && in->object.attribute_ctr.attributes == nullptr)
		return WERR_GEN_FAILURE;
	struct vrx_message *msg = vrx_msg_new(mem_ctx);
	if (msg == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	msg->dn = vrx_dn_new(msg, vrx, id->dn);
	msg->elements = hpool_zero_array(msg, struct vrx_message_element, n);
	if (msg->dn == nullptr || (msg->elements == nullptr && n != 0)) {
		hpool_free(msg);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	msg->num_elements = n;
	for (uint32_t i = 0; i < n; i++) {
		WERROR werr = dsdb_attribute_drsuapi_to_vrx(vrx, schema, schema->prefixmap,
		                                            &in->object.attribute_ctr.attributes[i], msg->elements,
		                                            &msg->elements[i], nullptr);
		if (!W_ERROR_IS_OK(werr)) {
			hpool_free(msg);
			return werr;
		}
	}
	*_msg = msg;
	return WERR_OK;
}

} // extern "C"
