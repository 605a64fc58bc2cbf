// The control codec table: for each known control OID, the BER body of its
// value and the directory database record it stands for. Decoders read a
// copy of the value through the ASN.1 reader and hang the record under the
// control; a record is handed out only when the whole body was read.
#include "os/narrow.h"
#include <korvi/ldap_message.h>

#include <korvi/charset.h>
#include <korvi/hpool.h>

#include <cstring>

namespace {

// The scratch object of one codec call: freed with the call.
struct asn1_scope {
	asn1_data *d;
	explicit asn1_scope(void *ctx) : d(asn1_init(ctx)) {}
	~asn1_scope() { asn1_free(d); }
	asn1_scope(const asn1_scope &) = delete;
	asn1_scope &operator=(const asn1_scope &) = delete;
};

bool load(asn1_scope &s, DATA_BLOB in)
{
	return s.d != nullptr && asn1_load(s.d, in);
}

// Hands the written bytes over as *out under mem_ctx.
bool finish_write(asn1_scope &s, void *mem_ctx, DATA_BLOB *out)
{
	if (s.d == nullptr || asn1_has_error(s.d))
		return false;
	DATA_BLOB b;
	if (!asn1_extract_blob(s.d, mem_ctx, &b))
		return false;
	*out = b;
	return true;
}

bool read_done(asn1_data *d)
{
	return !asn1_has_error(d) && !asn1_has_nesting(d) && d->ofs == static_cast<int64_t>(d->length);
}

// An OCTET STRING whose bytes stay under ctx (with a NUL after them), or no
// buffer when it is empty.
bool read_bytes(asn1_data *d, void *ctx, char **out, int *len)
{
	DATA_BLOB b;
	if (!asn1_read_OctetString(d, ctx, &b))
		return false;
	if (b.length > INT32_MAX) {
		data_blob_free(&b);
		asn1_set_error(d);
		return false;
	}
	*len = static_cast<int>(b.length);
	if (b.length == 0) {
		data_blob_free(&b);
		*out = nullptr;
	} else {
		*out = reinterpret_cast<char *>(b.data);
	}
	return true;
}

bool read_string(asn1_data *d, void *ctx, char **out)
{
	DATA_BLOB b;
	if (!asn1_read_OctetString(d, ctx, &b))
		return false;
	if (b.data == nullptr) {
		// asn1_read_OctetString always leaves room for the NUL; an empty
		// string still needs its own buffer.
		b.data = static_cast<uint8_t *>(_hpool_zero(ctx, 1, "char"));
		if (b.data == nullptr) {
			asn1_set_error(d);
			return false;
		}
	}
	*out = reinterpret_cast<char *>(b.data);
	return true;
}

bool write_bytes(asn1_data *d, const void *p, int len)
{
	if (len < 0 || (len > 0 && p == nullptr)) {
		asn1_set_error(d);
		return false;
	}
	return asn1_write_OctetString(d, p, static_cast<size_t>(len));
}

// The body SEQUENCE of a value being written, and its end handing the
// bytes over.
bool begin_body(asn1_scope &s)
{
	return s.d != nullptr && asn1_push_tag(s.d, KORVI_ASN1_SEQUENCE(0));
}

bool end_body(asn1_scope &s, void *mem_ctx, DATA_BLOB *out)
{
	asn1_pop_tag(s.d);
	return finish_write(s, mem_ctx, out);
}

// The end of a body being read: its SEQUENCE closed and nothing after it.
bool end_read(asn1_data *d)
{
	return asn1_end_tag(d) && read_done(d);
}

// An optional OCTET STRING context id of the list-view controls.
bool read_context_id(asn1_data *d, void *rec, int *len, uint8_t **id)
{
	if (!asn1_peek_tag(d, KORVI_ASN1_OCTET_STRING))
		return true;
	char *bytes = nullptr;
	if (!read_bytes(d, rec, &bytes, len))
		return false;
	*id = reinterpret_cast<uint8_t *>(bytes);
	return true;
}

template <typename T>
T *new_record(void *mem_ctx, const char *name)
{
	return static_cast<T *>(_hpool_zero(mem_ctx, sizeof(T), name));
}

// A value whose body SEQUENCE holds the fields of one record: fields reads
// them into a new T under mem_ctx, which is handed out only when the whole
// value was read.
template <typename T, typename F>
bool decode_body(void *mem_ctx, DATA_BLOB in, void **out, const char *name, F fields)
{
	asn1_scope s(mem_ctx);
	auto *rec = new_record<T>(mem_ctx, name);
	if (rec == nullptr || !load(s, in) || !asn1_start_tag(s.d, KORVI_ASN1_SEQUENCE(0)) || !fields(s.d, rec) ||
	    !end_read(s.d)) {
		hpool_free(rec);
		return false;
	}
	*out = rec;
	return true;
}

// The body SEQUENCE of a record's value; fields refuses a record it cannot
// write.
template <typename T, typename F>
bool encode_body(void *mem_ctx, void *in, DATA_BLOB *out, F fields)
{
	auto *rec = static_cast<T *>(in);
	if (rec == nullptr)
		return false;
	asn1_scope s(mem_ctx);
	if (!begin_body(s) || !fields(s.d, rec))
		return false;
	return end_body(s, mem_ctx, out);
}

// ---- value-less ----

bool decode_flag(void *mem_ctx, DATA_BLOB in, void **out)
{
	(void)mem_ctx;
	if (in.length != 0)
		return false;
	*out = nullptr;
	return true;
}

bool encode_flag(void *mem_ctx, void *in, DATA_BLOB *out)
{
	(void)mem_ctx;
	if (in != nullptr)
		return false;
	*out = data_blob_null;
	return true;
}

// ---- paged results ----

bool decode_paged(void *mem_ctx, DATA_BLOB in, void **out)
{
	return decode_body<vrx_paged_control>(
	        mem_ctx, in, out, "struct vrx_paged_control", [](asn1_data *d, vrx_paged_control *rec) {
		        return asn1_read_Integer(d, &rec->size) && read_bytes(d, rec, &rec->cookie, &rec->cookie_len);
	        });
}

bool encode_paged(void *mem_ctx, void *in, DATA_BLOB *out)
{
	return encode_body<vrx_paged_control>(mem_ctx, in, out, [](asn1_data *d, vrx_paged_control *rec) {
		asn1_write_Integer(d, rec->size);
		write_bytes(d, rec->cookie, rec->cookie_len);
		return true;
	});
}

// A value whose body SEQUENCE holds one INTEGER.
bool read_integer_body(void *mem_ctx, DATA_BLOB in, int *v)
{
	asn1_scope s(mem_ctx);
	return load(s, in) && asn1_start_tag(s.d, KORVI_ASN1_SEQUENCE(0)) && asn1_read_Integer(s.d, v) && end_read(s.d);
}

// ---- single integers: security descriptor flags, search options ----

template <typename T, unsigned T::*Field>
bool decode_uint(void *mem_ctx, DATA_BLOB in, void **out)
{
	int v = 0;
	if (!read_integer_body(mem_ctx, in, &v))
		return false;
	auto *rec = new_record<T>(mem_ctx, "single integer control");
	if (rec == nullptr)
		return false;
	rec->*Field = static_cast<unsigned>(v);
	*out = rec;
	return true;
}

template <typename T, unsigned T::*Field>
bool encode_uint(void *mem_ctx, void *in, DATA_BLOB *out)
{
	return encode_body<T>(mem_ctx, in, out, [](asn1_data *d, T *rec) {
		asn1_write_Integer(d, static_cast<int>(rec->*Field));
		return true;
	});
}

// ---- extended DN ----

bool decode_extended_dn(void *mem_ctx, DATA_BLOB in, void **out)
{
	if (in.length == 0) {
		*out = nullptr;
		return true;
	}
	int type = 0;
	if (!read_integer_body(mem_ctx, in, &type))
		return false;
	auto *rec = new_record<vrx_extended_dn_control>(mem_ctx, "struct vrx_extended_dn_control");
	if (rec == nullptr)
		return false;
	rec->type = type;
	*out = rec;
	return true;
}

bool encode_extended_dn(void *mem_ctx, void *in, DATA_BLOB *out)
{
	auto *rec = static_cast<vrx_extended_dn_control *>(in);
	if (rec == nullptr) {
		*out = data_blob_null;
		return true;
	}
	asn1_scope s(mem_ctx);
	if (!begin_body(s))
		return false;
	asn1_write_Integer(s.d, rec->type);
	return end_body(s, mem_ctx, out);
}

// ---- server-side sort ----

bool decode_sort_request(void *mem_ctx, DATA_BLOB in, void **out)
{
	asn1_scope s(mem_ctx);
	if (!load(s, in) || !asn1_start_tag(s.d, KORVI_ASN1_SEQUENCE(0)))
		return false;
	vrx_server_sort_control **keys = nullptr;
	size_t n = 0;
	while (asn1_peek_tag(s.d, KORVI_ASN1_SEQUENCE(0))) {
		KORVI_BOUND(n < SIZE_MAX / sizeof(void *) - 2); // keys decoded into memory
		auto *grown = static_cast<vrx_server_sort_control **>(_hpool_realloc_array(
		        mem_ctx, keys, sizeof(vrx_server_sort_control *), n + 2, "struct vrx_server_sort_control *"));
		if (grown == nullptr)
			goto fail;
		keys = grown;
		keys[n + 1] = nullptr;
		auto *key = new_record<vrx_server_sort_control>(keys, "struct vrx_server_sort_control");
		if (key == nullptr)
			goto fail;
		keys[n++] = key;
		char *name = nullptr, *rule = nullptr;
		if (!asn1_start_tag(s.d, KORVI_ASN1_SEQUENCE(0)) || !read_string(s.d, key, &name))
			goto fail;
		key->attributeName = name;
		if (asn1_peek_tag(s.d, KORVI_ASN1_OCTET_STRING)) {
			if (!read_string(s.d, key, &rule))
				goto fail;
			key->orderingRule = rule;
		}
		if (asn1_peek_tag(s.d, KORVI_ASN1_CONTEXT_SIMPLE(1))) {
			bool reverse = false;
			if (!asn1_read_BOOLEAN_context(s.d, &reverse, 1))
				goto fail;
			key->reverse = reverse ? 1 : 0;
		}
		if (!asn1_end_tag(s.d))
			goto fail;
	}
	if (!end_read(s.d))
		goto fail;
	*out = keys;
	return true;
fail:
	hpool_free(keys);
	return false;
}

bool encode_sort_request(void *mem_ctx, void *in, DATA_BLOB *out)
{
	return encode_body<vrx_server_sort_control *>(
	        mem_ctx, in, out, [](asn1_data *d, vrx_server_sort_control **keys) {
		        for (size_t i = 0; keys[i] != nullptr; i++) {
			        const vrx_server_sort_control *k = keys[i];
			        if (k->attributeName == nullptr)
				        return false;
			        asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
			        asn1_write_OctetString(d, k->attributeName, strlen(k->attributeName));
			        if (k->orderingRule != nullptr)
				        asn1_write_OctetString(d, k->orderingRule, strlen(k->orderingRule));
			        if (k->reverse)
				        asn1_write_BOOLEAN_context(d, true, 1);
			        asn1_pop_tag(d);
		        }
		        return true;
	        });
}

bool decode_sort_response(void *mem_ctx, DATA_BLOB in, void **out)
{
	return decode_body<vrx_sort_resp_control>(
	        mem_ctx, in, out, "struct vrx_sort_resp_control", [](asn1_data *d, vrx_sort_resp_control *rec) {
		        return asn1_read_enumerated(d, &rec->result) &&
		               (!asn1_peek_tag(d, KORVI_ASN1_OCTET_STRING) || read_string(d, rec, &rec->attr_desc));
	        });
}

bool encode_sort_response(void *mem_ctx, void *in, DATA_BLOB *out)
{
	return encode_body<vrx_sort_resp_control>(mem_ctx, in, out, [](asn1_data *d, vrx_sort_resp_control *rec) {
		if (rec->result < 0 || rec->result > 0xff)
			return false;
		asn1_write_enumerated(d, static_cast<uint8_t>(rec->result));
		if (rec->attr_desc != nullptr)
			asn1_write_OctetString(d, rec->attr_desc, strlen(rec->attr_desc));
		return true;
	});
}

// ---- attribute scoped query ----

bool decode_asq(void *mem_ctx, DATA_BLOB in, void **out)
{
	return decode_body<vrx_asq_control>(
	        mem_ctx, in, out, "struct vrx_asq_control", [](asn1_data *d, vrx_asq_control *rec) {
		        if (asn1_peek_tag(d, KORVI_ASN1_OCTET_STRING)) {
			        rec->request = 1;
			        return read_bytes(d, rec, &rec->source_attribute, &rec->src_attr_len);
		        }
		        if (asn1_peek_tag(d, KORVI_ASN1_ENUMERATED)) {
			        rec->request = 0;
			        return asn1_read_enumerated(d, &rec->result);
		        }
		        return false;
	        });
}

bool encode_asq(void *mem_ctx, void *in, DATA_BLOB *out)
{
	return encode_body<vrx_asq_control>(mem_ctx, in, out, [](asn1_data *d, vrx_asq_control *rec) {
		if (rec->request) {
			write_bytes(d, rec->source_attribute, rec->src_attr_len);
			return true;
		}
		if (rec->result < 0 || rec->result > 0xff)
			return false;
		asn1_write_enumerated(d, static_cast<uint8_t>(rec->result));
		return true;
	});
}

// ---- directory synchronisation ----

bool decode_dirsync(void *mem_ctx, DATA_BLOB in, void **out)
{
	return decode_body<vrx_dirsync_control>(
	        mem_ctx, in, out, "struct vrx_dirsync_control", [](asn1_data *d, vrx_dirsync_control *rec) {
		        return asn1_read_Integer(d, &rec->flags) && asn1_read_Integer(d, &rec->max_attributes) &&
		               read_bytes(d, rec, &rec->cookie, &rec->cookie_len);
	        });
}

bool encode_dirsync(void *mem_ctx, void *in, DATA_BLOB *out)
{
	return encode_body<vrx_dirsync_control>(mem_ctx, in, out, [](asn1_data *d, vrx_dirsync_control *rec) {
		asn1_write_Integer(d, rec->flags);
		asn1_write_Integer(d, rec->max_attributes);
		write_bytes(d, rec->cookie, rec->cookie_len);
		return true;
	});
}

// ---- virtual list view ----

bool decode_vlv_request(void *mem_ctx, DATA_BLOB in, void **out)
{
	return decode_body<vrx_vlv_req_control>(
	        mem_ctx, in, out, "struct vrx_vlv_req_control", [](asn1_data *d, vrx_vlv_req_control *rec) {
		        if (!asn1_read_Integer(d, &rec->beforeCount) || !asn1_read_Integer(d, &rec->afterCount))
			        return false;
		        // The target's choices are implicitly tagged: byOffset is [0] around
		        // the two INTEGERs themselves, greaterThanOrEqual a primitive [1].
		        if (asn1_peek_tag(d, KORVI_ASN1_CONTEXT(0))) {
			        rec->type = 0;
			        if (!asn1_start_tag(d, KORVI_ASN1_CONTEXT(0)) ||
			            !asn1_read_Integer(d, &rec->match.byOffset.offset) ||
			            !asn1_read_Integer(d, &rec->match.byOffset.contentCount) || !asn1_end_tag(d))
				        return false;
		        } else {
			        rec->type = 1;
			        if (!asn1_start_tag(d, KORVI_ASN1_CONTEXT_SIMPLE(1)))
				        return false;
			        int len = asn1_tag_remaining(d);
			        if (len < 0)
				        return false;
			        char *v = static_cast<char *>(_hpool_array(rec, 1, size_t(len) + 1, "char"));
			        if (v == nullptr || !asn1_read(d, v, len) || !asn1_end_tag(d)) {
				        hpool_free(v);
				        return false;
			        }
			        v[len] = '\0';
			        rec->match.gtOrEq.value = len > 0 ? v : nullptr;
			        rec->match.gtOrEq.value_len = len;
			        if (len == 0)
				        hpool_free(v);
		        }
		        return read_context_id(d, rec, &rec->ctxid_len, &rec->contextId);
	        });
}

bool encode_vlv_request(void *mem_ctx, void *in, DATA_BLOB *out)
{
	return encode_body<vrx_vlv_req_control>(mem_ctx, in, out, [](asn1_data *d, vrx_vlv_req_control *rec) {
		asn1_write_Integer(d, rec->beforeCount);
		asn1_write_Integer(d, rec->afterCount);
		if (rec->type == 0) {
			asn1_push_tag(d, KORVI_ASN1_CONTEXT(0));
			asn1_write_Integer(d, rec->match.byOffset.offset);
			asn1_write_Integer(d, rec->match.byOffset.contentCount);
			asn1_pop_tag(d);
		} else if (rec->type == 1) {
			if (rec->match.gtOrEq.value_len < 0 ||
			    (rec->match.gtOrEq.value_len > 0 && rec->match.gtOrEq.value == nullptr))
				return false;
			DATA_BLOB v = data_blob_const(rec->match.gtOrEq.value,
			                              static_cast<size_t>(rec->match.gtOrEq.value_len));
			asn1_write_ContextSimple(d, 1, &v);
		} else {
			return false;
		}
		if (rec->ctxid_len != 0)
			write_bytes(d, rec->contextId, rec->ctxid_len);
		return true;
	});
}

bool decode_vlv_response(void *mem_ctx, DATA_BLOB in, void **out)
{
	return decode_body<vrx_vlv_resp_control>(
	        mem_ctx, in, out, "struct vrx_vlv_resp_control", [](asn1_data *d, vrx_vlv_resp_control *rec) {
		        return asn1_read_Integer(d, &rec->targetPosition) && asn1_read_Integer(d, &rec->contentCount) &&
		               asn1_read_enumerated(d, &rec->vlv_result) &&
		               read_context_id(d, rec, &rec->ctxid_len, &rec->contextId);
	        });
}

bool encode_vlv_response(void *mem_ctx, void *in, DATA_BLOB *out)
{
	return encode_body<vrx_vlv_resp_control>(mem_ctx, in, out, [](asn1_data *d, vrx_vlv_resp_control *rec) {
		if (rec->vlv_result < 0 || rec->vlv_result > 0xff)
			return false;
		asn1_write_Integer(d, rec->targetPosition);
		asn1_write_Integer(d, rec->contentCount);
		asn1_write_enumerated(d, static_cast<uint8_t>(rec->vlv_result));
		if (rec->ctxid_len != 0)
			write_bytes(d, rec->contextId, rec->ctxid_len);
		return true;
	});
}

// ---- verify name ----

bool decode_verify_name(void *mem_ctx, DATA_BLOB in, void **out)
{
	asn1_scope s(mem_ctx);
	auto *rec = new_record<vrx_verify_name_control>(mem_ctx, "struct vrx_verify_name_control");
	DATA_BLOB name = data_blob_null;
	if (rec == nullptr || !load(s, in) || !asn1_start_tag(s.d, KORVI_ASN1_SEQUENCE(0)) ||
	    !asn1_read_Integer(s.d, &rec->flags) || !asn1_read_OctetString(s.d, rec, &name) || !asn1_end_tag(s.d) ||
	    !read_done(s.d))
		goto fail;
	{
		// The name ends at its first UTF-16 zero character.
		size_t units = name.length / 2;
		size_t n = 0;
		while (n < units && (name.data[2 * n] != 0 || name.data[2 * n + 1] != 0))
			n++;
		if (n > 0) {
			char *gc = nullptr;
			size_t gc_len = 0;
			if (!convert_string_hpool(rec, CHARSET_UTF16LE, CHARSET_UNIX, name.data, 2 * n, &gc, &gc_len))
				goto fail;
			rec->gc = gc;
			rec->gc_len = gc_len;
		}
	}
	data_blob_free(&name);
	*out = rec;
	return true;
fail:
	hpool_free(rec);
	return false;
}

bool encode_verify_name(void *mem_ctx, void *in, DATA_BLOB *out)
{
	auto *rec = static_cast<vrx_verify_name_control *>(in);
	if (rec == nullptr)
		return false;
	asn1_scope s(mem_ctx);
	if (s.d == nullptr)
		return false;
	void *utf16 = nullptr;
	size_t utf16_len = 0;
	if (rec->gc_len > 0) {
		if (rec->gc == nullptr ||
		    !convert_string_hpool(s.d, CHARSET_UNIX, CHARSET_UTF16LE, rec->gc, rec->gc_len, &utf16, &utf16_len))
			return false;
	}
	asn1_push_tag(s.d, KORVI_ASN1_SEQUENCE(0));
	asn1_write_Integer(s.d, rec->flags);
	asn1_write_OctetString(s.d, utf16, utf16_len);
	asn1_pop_tag(s.d);
	hpool_free(utf16);
	return finish_write(s, mem_ctx, out);
}

// ---- dereference ----

bool encode_dereference(void *mem_ctx, void *in, DATA_BLOB *out)
{
	return encode_body<dsdb_openldap_dereference_control>(
	        mem_ctx, in, out, [](asn1_data *d, dsdb_openldap_dereference_control *rec) {
		        if (rec->dereference == nullptr)
			        return false;
		        for (size_t i = 0; rec->dereference[i] != nullptr; i++) {
			        const dsdb_openldap_dereference *e = rec->dereference[i];
			        if (e->source_attribute == nullptr)
				        return false;
			        asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
			        asn1_write_OctetString(d, e->source_attribute, strlen(e->source_attribute));
			        asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
			        for (size_t j = 0;
			             e->dereference_attribute != nullptr && e->dereference_attribute[j] != nullptr; j++)
				        asn1_write_OctetString(d, e->dereference_attribute[j],
				                               strlen(e->dereference_attribute[j]));
			        asn1_pop_tag(d);
			        asn1_pop_tag(d);
		        }
		        return true;
	        });
}

bool decode_dereference(void *mem_ctx, DATA_BLOB in, void **out)
{
	return decode_body<dsdb_openldap_dereference_result_control>(
	        mem_ctx, in, out, "struct dsdb_openldap_dereference_result_control",
	        [](asn1_data *d, dsdb_openldap_dereference_result_control *rec) {
		        size_t n = 0;
		        while (asn1_tag_remaining(d) > 0) {
			        KORVI_BOUND(n < SIZE_MAX / sizeof(void *) - 2); // results decoded into memory
			        auto *grown = static_cast<dsdb_openldap_dereference_result **>(_hpool_realloc_array(
			                rec, rec->attributes, sizeof(dsdb_openldap_dereference_result *), n + 2,
			                "struct dsdb_openldap_dereference_result *"));
			        if (grown == nullptr)
				        return false;
			        rec->attributes = grown;
			        grown[n + 1] = nullptr;
			        auto *r = new_record<dsdb_openldap_dereference_result>(
			                grown, "struct dsdb_openldap_dereference_result");
			        if (r == nullptr)
				        return false;
			        grown[n++] = r;
			        char *src = nullptr, *dn = nullptr;
			        if (!asn1_start_tag(d, KORVI_ASN1_SEQUENCE(0)) || !read_string(d, r, &src) ||
			            !read_string(d, r, &dn))
				        return false;
			        r->source_attribute = src;
			        r->dereferenced_dn = dn;
			        if (asn1_peek_tag(d, KORVI_ASN1_CONTEXT(0))) {
				        if (!asn1_start_tag(d, KORVI_ASN1_CONTEXT(0)) ||
				            !ldap_decode_attribs_bare(r, d, &r->attributes, &r->num_attributes) ||
				            !asn1_end_tag(d))
					        return false;
			        }
			        if (!asn1_end_tag(d))
				        return false;
		        }
		        return true;
	        });
}

// Private controls of the directory modules, under the library's own arc:
// the first one is value-less, the rest have no codec and so only travel
// as non-critical controls, which are left out.
#define PRIVATE_CONTROL(n) VRX_PRIVATE_OID_ARC ".3." #n

const ldap_control_handler kHandlers[] = {
        {VRX_CONTROL_PAGED_RESULTS_OID, decode_paged, encode_paged},
        {VRX_CONTROL_SD_FLAGS_OID, decode_uint<vrx_sd_flags_control, &vrx_sd_flags_control::secinfo_flags>,
         encode_uint<vrx_sd_flags_control, &vrx_sd_flags_control::secinfo_flags>},
        {VRX_CONTROL_DOMAIN_SCOPE_OID, decode_flag, encode_flag},
        {VRX_CONTROL_SEARCH_OPTIONS_OID,
         decode_uint<vrx_search_options_control, &vrx_search_options_control::search_options>,
         encode_uint<vrx_search_options_control, &vrx_search_options_control::search_options>},
        {VRX_CONTROL_NOTIFICATION_OID, decode_flag, encode_flag},
        {VRX_CONTROL_TREE_DELETE_OID, decode_flag, encode_flag},
        {VRX_CONTROL_SHOW_DELETED_OID, decode_flag, encode_flag},
        {VRX_CONTROL_SHOW_RECYCLED_OID, decode_flag, encode_flag},
        {VRX_CONTROL_SHOW_DEACTIVATED_LINK_OID, decode_flag, encode_flag},
        {VRX_CONTROL_EXTENDED_DN_OID, decode_extended_dn, encode_extended_dn},
        {VRX_CONTROL_SERVER_SORT_OID, decode_sort_request, encode_sort_request},
        {VRX_CONTROL_SORT_RESP_OID, decode_sort_response, encode_sort_response},
        {VRX_CONTROL_ASQ_OID, decode_asq, encode_asq},
        {VRX_CONTROL_DIRSYNC_OID, decode_dirsync, encode_dirsync},
        {VRX_CONTROL_DIRSYNC_EX_OID, decode_dirsync, encode_dirsync},
        {VRX_CONTROL_VLV_REQ_OID, decode_vlv_request, encode_vlv_request},
        {VRX_CONTROL_VLV_RESP_OID, decode_vlv_response, encode_vlv_response},
        {VRX_CONTROL_PERMISSIVE_MODIFY_OID, decode_flag, encode_flag},
        {KORVI_LDAP_CONTROL_LAZY_COMMIT_OID, decode_flag, encode_flag},
        {VRX_CONTROL_RODC_DCPROMO_OID, decode_flag, encode_flag},
        {VRX_CONTROL_RELAX_OID, decode_flag, encode_flag},
        {KORVI_LDAP_CONTROL_DEREFERENCE_OID, decode_dereference, encode_dereference},
        {VRX_CONTROL_VERIFY_NAME_OID, decode_verify_name, encode_verify_name},
        {PRIVATE_CONTROL(1), decode_flag, encode_flag},
        {PRIVATE_CONTROL(2), nullptr, nullptr},
        {PRIVATE_CONTROL(3), nullptr, nullptr},
        {PRIVATE_CONTROL(4), nullptr, nullptr},
        {PRIVATE_CONTROL(5), nullptr, nullptr},
        {PRIVATE_CONTROL(6), nullptr, nullptr},
        {PRIVATE_CONTROL(7), nullptr, nullptr},
        {PRIVATE_CONTROL(8), nullptr, nullptr},
        {PRIVATE_CONTROL(9), nullptr, nullptr},
        {PRIVATE_CONTROL(10), nullptr, nullptr},
        {PRIVATE_CONTROL(11), nullptr, nullptr},
        {PRIVATE_CONTROL(12), nullptr, nullptr},
        {PRIVATE_CONTROL(13), nullptr, nullptr},
        {PRIVATE_CONTROL(14), nullptr, nullptr},
        {PRIVATE_CONTROL(15), nullptr, nullptr},
        {PRIVATE_CONTROL(16), nullptr, nullptr},
        {PRIVATE_CONTROL(17), nullptr, nullptr},
        {PRIVATE_CONTROL(18), nullptr, nullptr},
        {PRIVATE_CONTROL(19), nullptr, nullptr},
        {PRIVATE_CONTROL(20), nullptr, nullptr},
        {PRIVATE_CONTROL(21), nullptr, nullptr},
        {PRIVATE_CONTROL(22), nullptr, nullptr},
        {PRIVATE_CONTROL(23), nullptr, nullptr},
        {PRIVATE_CONTROL(24), nullptr, nullptr},
        {nullptr, nullptr, nullptr},
};

static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == 48, "47 rows and the end row");

} // namespace

extern "C" const struct ldap_control_handler *korvi_ldap_control_handlers(void) noexcept
{
	return kHandlers;
}
