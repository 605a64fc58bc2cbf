/* LDAP messages (RFC 4511) in memory and their BER form: one record per
 * message, an encoder, a decoder and the table of control codecs that both
 * use. Every string and array of a decoded message hangs under the message
 * in the hpool tree, so freeing the message frees all of it.
 *
 * A caller fills a request's fields itself: each count says how many
 * entries the array beside it holds (the caller's promise; a negative count
 * is none), and an array left NULL holds none whatever its count says, as
 * the encoder reads it.
 *
 * The names here stay clear of the OpenLDAP client library's headers, and
 * this header never includes them.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_LDAP_MESSAGE_H
#define KORVI_LDAP_MESSAGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <korvi/asn1.h>
#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/ntstatus.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

KORVI_BEGIN_DECLS

/* The operation type of a message; the number is the application tag. */
enum ldap_request_tag {
	KORVI_LDAP_TAG_BindRequest = 0,
	KORVI_LDAP_TAG_BindResponse = 1,
	KORVI_LDAP_TAG_UnbindRequest = 2,
	KORVI_LDAP_TAG_SearchRequest = 3,
	KORVI_LDAP_TAG_SearchResultEntry = 4,
	KORVI_LDAP_TAG_SearchResultDone = 5,
	KORVI_LDAP_TAG_ModifyRequest = 6,
	KORVI_LDAP_TAG_ModifyResponse = 7,
	KORVI_LDAP_TAG_AddRequest = 8,
	KORVI_LDAP_TAG_AddResponse = 9,
	KORVI_LDAP_TAG_DelRequest = 10,
	KORVI_LDAP_TAG_DelResponse = 11,
	KORVI_LDAP_TAG_ModifyDNRequest = 12,
	KORVI_LDAP_TAG_ModifyDNResponse = 13,
	KORVI_LDAP_TAG_CompareRequest = 14,
	KORVI_LDAP_TAG_CompareResponse = 15,
	KORVI_LDAP_TAG_AbandonRequest = 16,
	KORVI_LDAP_TAG_SearchResultReference = 19,
	KORVI_LDAP_TAG_ExtendedRequest = 23,
	KORVI_LDAP_TAG_ExtendedResponse = 24
};

enum ldap_auth_mechanism {
	KORVI_LDAP_AUTH_MECH_SIMPLE = 0,
	KORVI_LDAP_AUTH_MECH_SASL = 3
};

enum ldap_modify_type {
	KORVI_LDAP_MODIFY_ADD = 0,
	KORVI_LDAP_MODIFY_DELETE = 1,
	KORVI_LDAP_MODIFY_REPLACE = 2
};

enum ldap_search_scope {
	KORVI_LDAP_SEARCH_SCOPE_BASE = 0,
	KORVI_LDAP_SEARCH_SCOPE_SINGLE = 1,
	KORVI_LDAP_SEARCH_SCOPE_SUB = 2
};

/* Largest PDU a stream reader accepts; ldap_full_packet refuses bigger ones
 * with the LDAP protocol error before anything is buffered. */
#define KORVI_LDAP_MAX_PDU_SIZE (16u * 1024u * 1024u)

struct ldap_Result {
	int result_code;
	const char *matched_dn;    /* may be NULL */
	const char *error_message; /* may be NULL */
	const char *referral;      /* may be NULL */
};

struct ldap_BindRequest {
	int version;
	const char *dn; /* may be NULL */
	enum ldap_auth_mechanism mechanism;
	union {
		const char *password;
		struct {
			const char *sasl_mechanism;
			DATA_BLOB *sasl_credentials; /* may be NULL */
		} sasl;
	} creds;
};

struct ldap_BindResponse {
	struct ldap_Result response;
	DATA_BLOB *server_sasl_credentials; /* may be NULL */
};

struct ldap_SearchRequest {
	const char *base_dn;
	int scope;
	int deref;
	uint32_t time_limit;
	uint32_t size_limit;
	bool attributes_only;
	struct vrx_parse_tree *filter;
	int num_attributes;
	const char **attributes;
};

struct ldap_SearchResEntry {
	const char *dn;
	int num_attributes;
	struct vrx_message_element *attributes;
};

struct ldap_SearchResultReference {
	const char *referral;
};

struct ldap_mod {
	enum ldap_modify_type type;
	struct vrx_message_element attrib;
};

struct ldap_ModifyRequest {
	const char *dn;
	int num_mods;
	struct ldap_mod *mods;
};

struct ldap_AddRequest {
	const char *dn;
	int num_attributes;
	struct vrx_message_element *attributes;
};

struct ldap_DelRequest {
	const char *dn;
};

struct ldap_ModifyDNRequest {
	const char *dn;
	const char *new_rdn;
	bool delete_old_rdn;
	const char *new_superior; /* may be NULL */
};

struct ldap_CompareRequest {
	const char *dn;
	const char *attribute;
	DATA_BLOB value;
};

struct ldap_AbandonRequest {
	int message_id;
};

struct ldap_ExtendedRequest {
	const char *oid;
	DATA_BLOB *value; /* may be NULL */
};

struct ldap_ExtendedResponse {
	struct ldap_Result response;
	const char *oid;  /* may be NULL */
	DATA_BLOB *value; /* may be NULL */
};

union ldap_Request {
	struct ldap_Result GeneralResult;
	struct ldap_BindRequest BindRequest;
	struct ldap_BindResponse BindResponse;
	struct ldap_SearchRequest SearchRequest;
	struct ldap_SearchResEntry SearchResultEntry;
	struct ldap_Result SearchResultDone;
	struct ldap_SearchResultReference SearchResultReference;
	struct ldap_ModifyRequest ModifyRequest;
	struct ldap_Result ModifyResponse;
	struct ldap_AddRequest AddRequest;
	struct ldap_Result AddResponse;
	struct ldap_DelRequest DelRequest;
	struct ldap_Result DelResponse;
	struct ldap_ModifyDNRequest ModifyDNRequest;
	struct ldap_Result ModifyDNResponse;
	struct ldap_CompareRequest CompareRequest;
	struct ldap_Result CompareResponse;
	struct ldap_AbandonRequest AbandonRequest;
	struct ldap_ExtendedRequest ExtendedRequest;
	struct ldap_ExtendedResponse ExtendedResponse;
};

struct ldap_message {
	int32_t message_id;
	enum ldap_request_tag type;
	union ldap_Request body;
	struct vrx_control **controls; /* NULL-terminated, or NULL for none */
	bool *controls_decoded;        /* parallel to controls; set by the decoder */
};

/* One row of the control codec table. decode makes *out under mem_ctx
 * (the control itself); encode writes the value bytes under mem_ctx. */
struct ldap_control_handler {
	const char *oid;
	bool (*decode)(void *mem_ctx, DATA_BLOB in, void **out);
	bool (*encode)(void *mem_ctx, void *in, DATA_BLOB *out);
};

/* Records of the dereference control, request and response. */
struct dsdb_openldap_dereference {
	const char *source_attribute;
	const char **dereference_attribute; /* NULL-terminated */
};
struct dsdb_openldap_dereference_control {
	struct dsdb_openldap_dereference **dereference; /* NULL-terminated */
};
struct dsdb_openldap_dereference_result {
	const char *source_attribute;
	const char *dereferenced_dn;
	int num_attributes;
	struct vrx_message_element *attributes;
};
struct dsdb_openldap_dereference_result_control {
	struct dsdb_openldap_dereference_result **attributes; /* NULL-terminated, may be NULL */
};

#define KORVI_LDAP_CONTROL_DEREFERENCE_OID "1.3.6.1.4.1.4203.666.5.16"
#define KORVI_LDAP_CONTROL_LAZY_COMMIT_OID "1.2.840.113556.1.4.619"

/* A zeroed message under mem_ctx, owned by the caller; NULL when out of
 * memory. */
KORVI_EXPORT struct ldap_message *new_ldap_message(void *mem_ctx) KORVI_NOEXCEPT;

/* Writes msg as one LDAPMessage into *result (new bytes under mem_ctx,
 * owned by the caller). false on any failure (unknown operation, filter or
 * mechanism, a control that cannot be encoded, no memory); *result is then
 * untouched and nothing of the attempt stays under mem_ctx. Never keeps msg. */
KORVI_EXPORT bool ldap_encode(struct ldap_message *msg, const struct ldap_control_handler *handlers, DATA_BLOB *result,
                              void *mem_ctx) KORVI_NOEXCEPT;

/* Reads one LDAPMessage at the object's position into msg; everything it
 * makes hangs under msg (the caller frees msg, also after a failure). The
 * LDAP protocol error (0xF2000002) for malformed input, the operations
 * error (0xF2000001) when memory runs out. Never reads past the message. */
KORVI_EXPORT NTSTATUS ldap_decode(struct asn1_data *data, const struct ldap_control_handler *handlers,
                                  struct ldap_message *msg) KORVI_NOEXCEPT;

/* Stream framing: NT_STATUS_OK and *packet_size when blob holds a whole
 * PDU, STATUS_MORE_ENTRIES while it does not (with the size once known),
 * NT_STATUS_INVALID_BUFFER_SIZE for a header that is not an LDAPMessage,
 * the LDAP protocol error for a PDU above KORVI_LDAP_MAX_PDU_SIZE.
 * Allocates nothing. */
KORVI_EXPORT NTSTATUS ldap_full_packet(void *private_data, DATA_BLOB blob, size_t *packet_size) KORVI_NOEXCEPT;

/* An OCTET STRING as a new NUL-terminated string under mem_ctx (the
 * caller's); false when the read fails or memory runs out. */
KORVI_EXPORT bool asn1_read_OctetString_hpool(void *mem_ctx, struct asn1_data *data,
                                              const char **result) KORVI_NOEXCEPT;

/* Appends every attribute SEQUENCE at the position to *attributes (grown
 * under mem_ctx) and counts them in *num_attributes; false on malformed
 * input or no memory (what was appended before stays). */
KORVI_EXPORT bool ldap_decode_attribs_bare(void *mem_ctx, struct asn1_data *data,
                                           struct vrx_message_element **attributes, int *num_attributes) KORVI_NOEXCEPT;

/* The constant table of control codecs, ended by a row of NULLs; never
 * freed by callers, never NULL. */
KORVI_EXPORT const struct ldap_control_handler *korvi_ldap_control_handlers(void) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
