// Builders of the DNS client: one-question queries, dynamic updates
// (RFC 2136) with their prerequisite and update records, the TKEY and
// TSIG records of GSS-TSIG, and the host registration and probe updates.
//
// TKEY data (RFC 2930): algorithm name, inception:32, expiration:32,
//   mode:16, error:16, key size:16, key, other size:16 (0).
// TSIG data (RFC 2845): algorithm name, time signed:48 (high 16 bits 0),
//   fudge:16, MAC size:16, MAC, original id:16, error:16, other size:16 (0).
#include <korvi/dns_client.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/util_genrand.h>

#include <cstddef>
#include <cstring>

#include "dns/dns_internal.h"
#include "os/narrow.h"

namespace {

uint16_t random_id()
{
	uint8_t b[2];
	generate_random_buffer(b, sizeof(b));
	return (uint16_t)((b[0] << 8) | b[1]);
}

// The record data in buf become a record owned by the key name; buf is
// freed either way.
DNS_ERROR record_from_buffer(HPOOL_CTX *mem_ctx, const char *keyname, uint16_t type, struct dns_buffer *buf,
                             struct dns_rrec **prec)
{
	DNS_ERROR err = buf->error;
	uint16_t len = 0;
	if (ERROR_DNS_IS_OK(err) && !korvi::narrow_to(buf->offset, &len)) {
		err = ERROR_DNS_INVALID_PARAMETER;
	}
	if (ERROR_DNS_IS_OK(err)) {
		err = dns_create_rrec(mem_ctx, keyname, type, DNS_CLASS_ANY, 0, len, buf->data, prec);
	}
	hpool_free(buf);
	return err;
}

// Updates are built, written and read as general messages.
static_assert(sizeof(struct dns_request) == sizeof(struct dns_update_request) &&
              offsetof(struct dns_request, additionals) == offsetof(struct dns_update_request, additionals) &&
              offsetof(struct dns_request, questions) == offsetof(struct dns_update_request, zones));
static_assert(sizeof(struct dns_question) == sizeof(struct dns_zone) &&
              offsetof(struct dns_question, q_class) == offsetof(struct dns_zone, z_class));

// A message with one question (or zone) entry and a random id: a
// predictable id would let an off-path sender answer it.
DNS_ERROR one_entry_message(HPOOL_CTX *mem_ctx, const char *name, uint16_t type, uint16_t klass, uint16_t flags,
                            struct dns_request **preq)
{
	auto *req = hpool_zero(mem_ctx, struct dns_request);
	if (req == nullptr) {
		return ERROR_DNS_NO_MEMORY;
	}
	req->id = random_id();
	req->flags = flags;
	req->num_questions = 1;
	req->questions = hpool_zero_array(req, struct dns_question *, 1);
	struct dns_question *q = req->questions != nullptr ? hpool_zero(req->questions, struct dns_question) : nullptr;
	if (q == nullptr) {
		hpool_free(req);
		return ERROR_DNS_NO_MEMORY;
	}
	req->questions[0] = q;
	DNS_ERROR err = dns_domain_name_from_string(q, name, &q->name);
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(req);
		return err;
	}
	q->q_type = type;
	q->q_class = klass;
	*preq = req;
	return ERROR_DNS_SUCCESS;
}

} // namespace

DNS_ERROR dns_create_query(HPOOL_CTX *mem_ctx, const char *name, uint16_t q_type, uint16_t q_class,
                           struct dns_request **preq) noexcept
{
	return one_entry_message(mem_ctx, name, q_type, q_class, 0, preq);
}

DNS_ERROR dns_create_update(HPOOL_CTX *mem_ctx, const char *name, struct dns_update_request **preq) noexcept
{
	// The zone entry has the layout of a question, as the update has the
	// layout of a message.
	struct dns_request *req = nullptr;
	DNS_ERROR err = one_entry_message(mem_ctx, name, QTYPE_SOA, DNS_CLASS_IN, DNS_UPDATE_FLAGS, &req);
	if (ERROR_DNS_IS_OK(err)) {
		*preq = dns_request2update(req);
	}
	return err;
}

DNS_ERROR dns_create_rrec(HPOOL_CTX *mem_ctx, const char *name, uint16_t type, uint16_t r_class, uint32_t ttl,
                          uint16_t data_length, uint8_t *data, struct dns_rrec **prec) noexcept
{
	auto *rec = hpool_zero(mem_ctx, struct dns_rrec);
	if (rec == nullptr) {
		return ERROR_DNS_NO_MEMORY;
	}
	DNS_ERROR err = dns_domain_name_from_string(rec, name, &rec->name);
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(rec);
		return err;
	}
	rec->type = type;
	rec->r_class = r_class;
	rec->ttl = ttl;
	rec->data_length = data_length;
	rec->data = data != nullptr ? hpool_steal(rec, data) : nullptr;
	*prec = rec;
	return ERROR_DNS_SUCCESS;
}

DNS_ERROR dns_create_a_record(HPOOL_CTX *mem_ctx, const char *host, uint32_t ttl, const struct sockaddr_storage *pss,
                              struct dns_rrec **prec) noexcept
{
	if (pss == nullptr || pss->ss_family != AF_INET) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	const auto *sin = reinterpret_cast<const struct sockaddr_in *>(pss);
	auto *data = (uint8_t *)hpool_memdup(mem_ctx, &sin->sin_addr.s_addr, 4);
	if (data == nullptr) {
		return ERROR_DNS_NO_MEMORY;
	}
	DNS_ERROR err = dns_create_rrec(mem_ctx, host, QTYPE_A, DNS_CLASS_IN, ttl, 4, data, prec);
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(data);
	}
	return err;
}

DNS_ERROR dns_create_aaaa_record(HPOOL_CTX *, const char *, uint32_t, const struct sockaddr_storage *,
                                 struct dns_rrec **) noexcept
{
	return ERROR_DNS_INVALID_PARAMETER;
}

DNS_ERROR dns_create_name_in_use_record(HPOOL_CTX *mem_ctx, const char *name, const struct sockaddr_storage *ss,
                                        struct dns_rrec **prec) noexcept
{
	if (ss == nullptr) {
		return dns_create_rrec(mem_ctx, name, QTYPE_ANY, DNS_CLASS_IN, 0, 0, nullptr, prec);
	}
	return dns_create_a_record(mem_ctx, name, 0, ss, prec);
}

DNS_ERROR dns_create_name_not_in_use_record(HPOOL_CTX *mem_ctx, const char *name, uint16_t type,
                                            struct dns_rrec **prec) noexcept
{
	return dns_create_rrec(mem_ctx, name, type, DNS_CLASS_NONE, 0, 0, nullptr, prec);
}

DNS_ERROR dns_create_delete_record(HPOOL_CTX *mem_ctx, const char *name, uint16_t type, uint16_t r_class,
                                   struct dns_rrec **prec) noexcept
{
	return dns_create_rrec(mem_ctx, name, type, r_class, 0, 0, nullptr, prec);
}

namespace {

// The record data of TKEY and TSIG records, which both begin with the
// algorithm's name.
DNS_ERROR rdata_with_algorithm(HPOOL_CTX *mem_ctx, const char *algorithm_name, struct dns_buffer **pbuf)
{
	struct dns_buffer *buf = dns_create_buffer(mem_ctx);
	if (buf == nullptr) {
		return ERROR_DNS_NO_MEMORY;
	}
	struct dns_domain_name *algorithm = nullptr;
	DNS_ERROR err = dns_domain_name_from_string(buf, algorithm_name, &algorithm);
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(buf);
		return err;
	}
	dns_marshall_domain_name(buf, algorithm);
	*pbuf = buf;
	return ERROR_DNS_SUCCESS;
}

} // namespace

DNS_ERROR dns_create_tkey_record(HPOOL_CTX *mem_ctx, const char *keyname, const char *algorithm_name, time_t inception,
                                 time_t expiration, uint16_t mode, uint16_t error, uint16_t key_length,
                                 const uint8_t *key, struct dns_rrec **prec) noexcept
{
	struct dns_buffer *buf = nullptr;
	DNS_ERROR err = rdata_with_algorithm(mem_ctx, algorithm_name, &buf);
	if (!ERROR_DNS_IS_OK(err)) {
		return err;
	}
	dns_marshall_uint32(buf, korvi::low_bits<uint32_t>(inception));
	dns_marshall_uint32(buf, korvi::low_bits<uint32_t>(expiration));
	dns_marshall_uint16(buf, mode);
	dns_marshall_uint16(buf, error);
	dns_marshall_uint16(buf, key_length);
	dns_marshall_buffer(buf, key, key_length);
	dns_marshall_uint16(buf, 0);
	return record_from_buffer(mem_ctx, keyname, QTYPE_TKEY, buf, prec);
}

DNS_ERROR dns_create_tsig_record(HPOOL_CTX *mem_ctx, const char *keyname, const char *algorithm_name,
                                 time_t time_signed, uint16_t fudge, uint16_t mac_length, const uint8_t *mac,
                                 uint16_t original_id, uint16_t error, struct dns_rrec **prec) noexcept
{
	struct dns_buffer *buf = nullptr;
	DNS_ERROR err = rdata_with_algorithm(mem_ctx, algorithm_name, &buf);
	if (!ERROR_DNS_IS_OK(err)) {
		return err;
	}
	dns_marshall_uint16(buf, 0);
	dns_marshall_uint32(buf, korvi::low_bits<uint32_t>(time_signed));
	dns_marshall_uint16(buf, fudge);
	dns_marshall_uint16(buf, mac_length);
	dns_marshall_buffer(buf, mac, mac_length);
	dns_marshall_uint16(buf, original_id);
	dns_marshall_uint16(buf, error);
	dns_marshall_uint16(buf, 0);
	return record_from_buffer(mem_ctx, keyname, QTYPE_TSIG, buf, prec);
}

DNS_ERROR dns_unmarshall_tkey_record(HPOOL_CTX *mem_ctx, struct dns_rrec *rec, struct dns_tkey_record **ptkey) noexcept
{
	auto *tkey = hpool_zero(mem_ctx, struct dns_tkey_record);
	if (tkey == nullptr) {
		return ERROR_DNS_NO_MEMORY;
	}
	struct dns_buffer buf = {rec->data, rec->data_length, 0, ERROR_DNS_SUCCESS};
	dns_unmarshall_domain_name(tkey, &buf, &tkey->algorithm);
	dns_unmarshall_uint32(&buf, &tkey->inception);
	dns_unmarshall_uint32(&buf, &tkey->expiration);
	dns_unmarshall_uint16(&buf, &tkey->mode);
	dns_unmarshall_uint16(&buf, &tkey->error);
	dns_unmarshall_uint16(&buf, &tkey->key_length);
	if (ERROR_DNS_IS_OK(buf.error) && tkey->key_length != 0) {
		if (tkey->key_length > buf.size - buf.offset) {
			buf.error = ERROR_DNS_INVALID_MESSAGE;
		} else if ((tkey->key = hpool_array(tkey, uint8_t, tkey->key_length)) == nullptr) {
			buf.error = ERROR_DNS_NO_MEMORY;
		} else {
			dns_unmarshall_buffer(&buf, tkey->key, tkey->key_length);
		}
	}
	if (!ERROR_DNS_IS_OK(buf.error)) {
		hpool_free(tkey);
		return buf.error;
	}
	*ptkey = tkey;
	return ERROR_DNS_SUCCESS;
}

DNS_ERROR dns_add_rrec(HPOOL_CTX *mem_ctx, struct dns_rrec *rec, uint16_t *num_records,
                       struct dns_rrec ***records) noexcept
{
	// The count is a 16-bit header field: one more would wrap it.
	uint16_t n = *records != nullptr ? *num_records : 0; // a count beside no array holds nothing
	if (n >= UINT16_MAX) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	auto **grown = hpool_realloc_array(mem_ctx, *records, struct dns_rrec *, n + 1u);
	if (grown == nullptr) {
		return ERROR_DNS_NO_MEMORY;
	}
	grown[n] = hpool_move(grown, &rec);
	*records = grown;
	*num_records = n + 1;
	return ERROR_DNS_SUCCESS;
}

DNS_ERROR dns_create_probe(HPOOL_CTX *mem_ctx, const char *zone, const char *host, int num_ips,
                           const struct sockaddr_storage *sslist, struct dns_update_request **preq) noexcept
{
	struct dns_update_request *req = nullptr;
	DNS_ERROR err = dns_create_update(mem_ctx, zone, &req);
	if (!ERROR_DNS_IS_OK(err)) {
		return err;
	}
	struct dns_rrec *rec = nullptr;
	err = dns_create_name_not_in_use_record(req, host, QTYPE_CNAME, &rec);
	if (ERROR_DNS_IS_OK(err)) {
		err = dns_add_rrec(req, rec, &req->num_preqs, &req->preqs);
	}
	for (int i = 0; ERROR_DNS_IS_OK(err) && i < num_ips; i++) {
		err = dns_create_name_in_use_record(req, host, &sslist[i], &rec);
		if (ERROR_DNS_IS_OK(err)) {
			err = dns_add_rrec(req, rec, &req->num_preqs, &req->preqs);
		}
	}
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(req);
		return err;
	}
	*preq = req;
	return ERROR_DNS_SUCCESS;
}

DNS_ERROR dns_create_update_request(HPOOL_CTX *mem_ctx, const char *domainname, const char *hostname,
                                    const struct sockaddr_storage *ip_addrs, size_t num_addrs,
                                    struct dns_update_request **preq) noexcept
{
	struct dns_update_request *req = nullptr;
	DNS_ERROR err = dns_create_update(mem_ctx, domainname, &req);
	if (!ERROR_DNS_IS_OK(err)) {
		return err;
	}
	// The name must not be an alias, and its old A records go first.
	struct dns_rrec *rec = nullptr;
	err = dns_create_rrec(req, hostname, QTYPE_CNAME, DNS_CLASS_NONE, 0, 0, nullptr, &rec);
	if (ERROR_DNS_IS_OK(err)) {
		err = dns_add_rrec(req, rec, &req->num_preqs, &req->preqs);
	}
	if (ERROR_DNS_IS_OK(err)) {
		err = dns_create_delete_record(req, hostname, QTYPE_A, DNS_CLASS_ANY, &rec);
	}
	if (ERROR_DNS_IS_OK(err)) {
		err = dns_add_rrec(req, rec, &req->num_updates, &req->updates);
	}
	for (size_t i = 0; ERROR_DNS_IS_OK(err) && i < num_addrs; i++) {
		if (ip_addrs[i].ss_family != AF_INET) {
			continue;
		}
		err = dns_create_a_record(req, hostname, 3600, &ip_addrs[i], &rec);
		if (ERROR_DNS_IS_OK(err)) {
			err = dns_add_rrec(req, rec, &req->num_updates, &req->updates);
		}
	}
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(req);
		return err;
	}
	*preq = req;
	return ERROR_DNS_SUCCESS;
}

char *dns_generate_keyname(HPOOL_CTX *mem_ctx) noexcept
{
	struct GUID guid = GUID_random();
	return GUID_string(mem_ctx, &guid);
}
