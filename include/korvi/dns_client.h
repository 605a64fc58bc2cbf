/* The DNS client: its own message codec (uncompressed names out,
 * compression pointers read), TCP and UDP transport to one server, the
 * builders of queries, dynamic updates and their records, GSS-TSIG
 * negotiation and signing, and the service-record lookups that find
 * domain controllers through the system resolver.
 *
 * Everything is allocated under the memory context the caller passes; the
 * DNS calls return a DNS_ERROR (0 is success), the lookups an NTSTATUS.
 *
 * The codec's names are host names: letters, digits, hyphens and dots
 * (dns_domain_name_from_string), so it refuses the underscore labels of
 * service records ("_ldap._tcp.example.com"). Service records (a domain's
 * DCs, GCs, KDCs) come from ads_dns_lookup_srv and the ads_dns_query_*
 * calls at the end, which ask the system resolver (/etc/resolv.conf), not a
 * server of the caller's choosing.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DNS_CLIENT_H
#define KORVI_DNS_CLIENT_H

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

#include <gssapi/gssapi.h>
#include <netinet/in.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

KORVI_BEGIN_DECLS

typedef uint32_t DNS_ERROR;

#define ERROR_DNS_SUCCESS             ((DNS_ERROR)0)
#define ERROR_DNS_RECORD_NOT_FOUND    ((DNS_ERROR)1)
#define ERROR_DNS_BAD_RESPONSE        ((DNS_ERROR)2)
#define ERROR_DNS_INVALID_PARAMETER   ((DNS_ERROR)3)
#define ERROR_DNS_NO_MEMORY           ((DNS_ERROR)4)
#define ERROR_DNS_INVALID_NAME_SERVER ((DNS_ERROR)5)
#define ERROR_DNS_CONNECTION_FAILED   ((DNS_ERROR)6)
#define ERROR_DNS_GSS_ERROR           ((DNS_ERROR)7)
#define ERROR_DNS_INVALID_NAME        ((DNS_ERROR)8)
#define ERROR_DNS_INVALID_MESSAGE     ((DNS_ERROR)9)
#define ERROR_DNS_SOCKET_ERROR        ((DNS_ERROR)10)
#define ERROR_DNS_UPDATE_FAILED       ((DNS_ERROR)11)
#define ERROR_DNS_IS_OK(x)              ((x) == ERROR_DNS_SUCCESS)

/* Record types and classes the client builds. */
#define QTYPE_A          1
#define QTYPE_NS         2
#define QTYPE_CNAME      5
#define QTYPE_SOA        6
#define QTYPE_AAAA       28
#define QTYPE_SRV        33
#define QTYPE_TKEY       249
#define QTYPE_TSIG       250
#define QTYPE_ANY        255
#define DNS_CLASS_IN     1
#define DNS_CLASS_NONE   254
#define DNS_CLASS_ANY    255

#define DNS_TCP          1
#define DNS_UDP          2

#define DNS_UPDATE_FLAGS 0x2800

/* The TKEY algorithm of the GSS-TSIG negotiation. */
#define DNS_TKEY_ALGORITHM_GSS "gss.microsoft.com"

/* A message being built or read. A caller may set offset (and error) to any
 * value between calls; data and size are the buffer's. Appending at an
 * offset past the end grows the buffer to it, the skipped bytes zero;
 * taking from there fails (ERROR_DNS_INVALID_MESSAGE); dns_send refuses
 * an offset past the size with ERROR_DNS_INVALID_PARAMETER. */
struct dns_buffer {
	uint8_t *data;
	uint32_t size;
	uint32_t offset;
	DNS_ERROR error;
};

struct dns_domain_label {
	struct dns_domain_label *next;
	char *label;
	size_t len;
};

struct dns_domain_name {
	struct dns_domain_label *labels;
};

struct dns_question {
	struct dns_domain_name *name;
	uint16_t q_type;
	uint16_t q_class;
};

struct dns_zone {
	struct dns_domain_name *name;
	uint16_t z_type;
	uint16_t z_class;
};

struct dns_rrec {
	struct dns_domain_name *name;
	uint16_t type;
	uint16_t r_class;
	uint32_t ttl;
	uint16_t data_length;
	uint8_t *data;
};

struct dns_tkey_record {
	struct dns_domain_name *algorithm;
	uint32_t inception;
	uint32_t expiration;
	uint16_t mode;
	uint16_t error;
	uint16_t key_length;
	uint8_t *key;
};

struct dns_request {
	uint16_t id;
	uint16_t flags;
	uint16_t num_questions;
	uint16_t num_answers;
	uint16_t num_auths;
	uint16_t num_additionals;
	struct dns_question **questions;
	struct dns_rrec **answers;
	struct dns_rrec **auths;
	struct dns_rrec **additionals;
};

/* The same layout under the names of dynamic update. */
struct dns_update_request {
	uint16_t id;
	uint16_t flags;
	uint16_t num_zones;
	uint16_t num_preqs;
	uint16_t num_updates;
	uint16_t num_additionals;
	struct dns_zone **zones;
	struct dns_rrec **preqs;
	struct dns_rrec **updates;
	struct dns_rrec **additionals;
};

struct dns_connection {
	int32_t type;
	int socket;
	struct sockaddr_storage peer;
};

/* A new buffer owned by mem_ctx; NULL when out of memory. */
KORVI_EXPORT struct dns_buffer *dns_create_buffer(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Appending and taking report through buf->error and do nothing once it is
 * set (the first error stays); they never write past the buffer's size or
 * grow a message beyond 65535 bytes (ERROR_DNS_INVALID_PARAMETER). Taken
 * values are left untouched on an error. */
KORVI_EXPORT void dns_marshall_buffer(struct dns_buffer *buf, const uint8_t *data, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT void dns_marshall_uint16(struct dns_buffer *buf, uint16_t val) KORVI_NOEXCEPT;
KORVI_EXPORT void dns_marshall_uint32(struct dns_buffer *buf, uint32_t val) KORVI_NOEXCEPT;
KORVI_EXPORT void dns_marshall_domain_name(struct dns_buffer *buf, const struct dns_domain_name *name) KORVI_NOEXCEPT;
KORVI_EXPORT void dns_unmarshall_buffer(struct dns_buffer *buf, uint8_t *data, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT void dns_unmarshall_uint16(struct dns_buffer *buf, uint16_t *val) KORVI_NOEXCEPT;
KORVI_EXPORT void dns_unmarshall_uint32(struct dns_buffer *buf, uint32_t *val) KORVI_NOEXCEPT;
/* *pname is owned by mem_ctx; on an error (in buf->error) nothing is left
 * allocated and *pname is untouched. Never follows more than 128 labels and
 * pointers, so a pointer loop ends. */
KORVI_EXPORT void dns_unmarshall_domain_name(HPOOL_CTX *mem_ctx, struct dns_buffer *buf,
                                             struct dns_domain_name **pname) KORVI_NOEXCEPT;

/* Whole messages. The marshalled buffer and the parsed message are owned
 * by mem_ctx; on failure the error is returned and nothing is returned or
 * left allocated. Parsing never allocates more than the input can hold.
 * A request's fields are a caller's to set, each count the promise of the
 * entries its array holds; what can be told from the fields is refused
 * with ERROR_DNS_INVALID_PARAMETER (a section counted without its array, a
 * NULL record or question, a record's or label's length without its bytes,
 * a list of labels that loops) or ERROR_DNS_INVALID_NAME (no name). */
KORVI_EXPORT DNS_ERROR dns_marshall_request(HPOOL_CTX *mem_ctx, const struct dns_request *req,
                                            struct dns_buffer **pbuf) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_unmarshall_request(HPOOL_CTX *mem_ctx, struct dns_buffer *buf,
                                              struct dns_request **preq) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_marshall_update_request(HPOOL_CTX *mem_ctx, struct dns_update_request *update,
                                                   struct dns_buffer **pbuf) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_unmarshall_update_request(HPOOL_CTX *mem_ctx, struct dns_buffer *buf,
                                                     struct dns_update_request **pupreq) KORVI_NOEXCEPT;
/* Views of the same object (the caller keeps owning it); they never copy,
 * allocate or fail. */
KORVI_EXPORT struct dns_request *dns_update2request(struct dns_update_request *update) KORVI_NOEXCEPT;
KORVI_EXPORT struct dns_update_request *dns_request2update(struct dns_request *request) KORVI_NOEXCEPT;
/* The RCODE: the low four bits of the flags word; never fails. */
KORVI_EXPORT uint16_t dns_response_code(uint16_t flags) KORVI_NOEXCEPT;
/* *presult is owned by mem_ctx; ERROR_DNS_INVALID_NAME for anything but
 * letters, digits, hyphens and single dots (no empty label), and then
 * nothing is left allocated. */
KORVI_EXPORT DNS_ERROR dns_domain_name_from_string(HPOOL_CTX *mem_ctx, const char *pszDomainName,
                                                   struct dns_domain_name **presult) KORVI_NOEXCEPT;
/* A static name, or NULL for an unknown code; never allocates. */
KORVI_EXPORT const char *dns_errstr(DNS_ERROR err) KORVI_NOEXCEPT;

/* Transport. dns_open_connection takes no port: it always connects to
 * port 53 of nameserver (a name or an address, through the system's
 * resolver), over DNS_TCP or DNS_UDP as dwType says. The connection is
 * owned by mem_ctx and freeing it closes the socket; on failure the error
 * is returned and nothing is left. A failed send or receive leaves the
 * connection open for the caller. A wait for an answer ends after 10
 * seconds of the server's silence, a bound the caller cannot change: over
 * TCP each byte of the answer starts the 10 seconds anew, so an answer
 * whose bytes keep coming is read however slowly they come; over UDP the
 * 10 seconds bound the whole wait, datagrams of other ids included. A
 * silent server gives ERROR_DNS_SOCKET_ERROR (dns_receive, dns_transaction,
 * dns_update_transaction, and so an update ends after 10 s of silence),
 * the code of a failed read or write too: the DNS error set has no code of
 * its own for a time-out. */
KORVI_EXPORT DNS_ERROR dns_open_connection(const char *nameserver, int32_t dwType, HPOOL_CTX *mem_ctx,
                                           struct dns_connection **conn) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_send(struct dns_connection *conn, const struct dns_buffer *buf) KORVI_NOEXCEPT;
/* *presult is owned by mem_ctx; nothing is returned or left on failure. */
KORVI_EXPORT DNS_ERROR dns_receive(HPOOL_CTX *mem_ctx, struct dns_connection *conn,
                                   struct dns_buffer **presult) KORVI_NOEXCEPT;
/* The answer (owned by mem_ctx; nothing on failure) must carry the
 * request's id: over TCP another id is ERROR_DNS_BAD_RESPONSE, over UDP
 * such a datagram is dropped and the wait goes on. The response code is
 * never checked here: it is the caller's. */
KORVI_EXPORT DNS_ERROR dns_transaction(HPOOL_CTX *mem_ctx, struct dns_connection *conn, const struct dns_request *req,
                                       struct dns_request **resp) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_update_transaction(HPOOL_CTX *mem_ctx, struct dns_connection *conn,
                                              struct dns_update_request *up_req,
                                              struct dns_update_request **up_resp) KORVI_NOEXCEPT;

/* Builders: the result is owned by mem_ctx; on failure the error is
 * returned, nothing through the out pointer and nothing is left allocated.
 * Message ids come from the random source, never from a sequence. */
KORVI_EXPORT DNS_ERROR dns_create_query(HPOOL_CTX *mem_ctx, const char *name, uint16_t q_type, uint16_t q_class,
                                        struct dns_request **preq) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_create_update(HPOOL_CTX *mem_ctx, const char *name,
                                         struct dns_update_request **preq) KORVI_NOEXCEPT;
/* On success the record takes over data (it becomes the record's child);
 * on failure data stays where it was. */
KORVI_EXPORT DNS_ERROR dns_create_rrec(HPOOL_CTX *mem_ctx, const char *name, uint16_t type, uint16_t r_class,
                                       uint32_t ttl, uint16_t data_length, uint8_t *data,
                                       struct dns_rrec **prec) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_create_a_record(HPOOL_CTX *mem_ctx, const char *host, uint32_t ttl,
                                           const struct sockaddr_storage *pss, struct dns_rrec **prec) KORVI_NOEXCEPT;
/* Always ERROR_DNS_INVALID_PARAMETER: IPv6 records are never built. */
KORVI_EXPORT DNS_ERROR dns_create_aaaa_record(HPOOL_CTX *mem_ctx, const char *host, uint32_t ttl,
                                              const struct sockaddr_storage *pss,
                                              struct dns_rrec **prec) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_create_name_in_use_record(HPOOL_CTX *mem_ctx, const char *name,
                                                     const struct sockaddr_storage *ss,
                                                     struct dns_rrec **prec) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_create_name_not_in_use_record(HPOOL_CTX *mem_ctx, const char *name, uint16_t type,
                                                         struct dns_rrec **prec) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_create_delete_record(HPOOL_CTX *mem_ctx, const char *name, uint16_t type, uint16_t r_class,
                                                struct dns_rrec **prec) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_create_tkey_record(HPOOL_CTX *mem_ctx, const char *keyname, const char *algorithm_name,
                                              time_t inception, time_t expiration, uint16_t mode, uint16_t error,
                                              uint16_t key_length, const uint8_t *key,
                                              struct dns_rrec **prec) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_create_tsig_record(HPOOL_CTX *mem_ctx, const char *keyname, const char *algorithm_name,
                                              time_t time_signed, uint16_t fudge, uint16_t mac_length,
                                              const uint8_t *mac, uint16_t original_id, uint16_t error,
                                              struct dns_rrec **prec) KORVI_NOEXCEPT;
/* *ptkey is owned by mem_ctx; ERROR_DNS_INVALID_MESSAGE for truncated
 * data, and then nothing is left. Never reads past the record's data. */
KORVI_EXPORT DNS_ERROR dns_unmarshall_tkey_record(HPOOL_CTX *mem_ctx, struct dns_rrec *rec,
                                                  struct dns_tkey_record **ptkey) KORVI_NOEXCEPT;
/* Moves rec under the grown array (allocated under mem_ctx) as its last
 * element (a NULL array holds none, whatever the count said); on failure
 * the array, the count and rec's owner are unchanged.
 * Never lets the 16-bit count wrap (ERROR_DNS_INVALID_PARAMETER). */
KORVI_EXPORT DNS_ERROR dns_add_rrec(HPOOL_CTX *mem_ctx, struct dns_rrec *rec, uint16_t *num_records,
                                    struct dns_rrec ***records) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_create_probe(HPOOL_CTX *mem_ctx, const char *zone, const char *host, int num_ips,
                                        const struct sockaddr_storage *sslist,
                                        struct dns_update_request **preq) KORVI_NOEXCEPT;
KORVI_EXPORT DNS_ERROR dns_create_update_request(HPOOL_CTX *mem_ctx, const char *domainname, const char *hostname,
                                                 const struct sockaddr_storage *ip_addrs, size_t num_addrs,
                                                 struct dns_update_request **preq) KORVI_NOEXCEPT;
/* A random GUID's text, owned by mem_ctx; NULL when out of memory; never
 * a predictable name. */
KORVI_EXPORT char *dns_generate_keyname(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;

/* GSS-TSIG negotiation over TCP with the server's Kerberos service
 * "dns/server@REALM". On success the caller owns *gss_ctx and deletes it;
 * after a failure a partly built context may be left there for the caller
 * to delete. Never takes an answer with another id, an error code, another
 * owner or a TKEY error (ERROR_DNS_BAD_RESPONSE), nor a context without
 * mutual authentication (ERROR_DNS_GSS_ERROR). */
KORVI_EXPORT DNS_ERROR dns_negotiate_sec_ctx(const char *target_realm, const char *servername, const char *keyname,
                                             gss_ctx_id_t *gss_ctx, int srv_type) KORVI_NOEXCEPT;
/* Appends the TSIG record (owned by req) to req's additional records; on
 * failure the error is returned and req is unchanged. Never calls GSS-API
 * with a key or algorithm name that is not a valid DNS name. */
KORVI_EXPORT DNS_ERROR dns_sign_update(struct dns_update_request *req, gss_ctx_id_t gss_ctx, const char *keyname,
                                       const char *algorithmname, time_t time_signed, uint16_t fudge) KORVI_NOEXCEPT;

/* Service records of domain controllers, through the system resolver. */
struct dns_rr_srv {
	const char *hostname;
	uint16_t priority;
	uint16_t weight;
	uint16_t port;
	size_t num_ips;
	/* The host's IPv4 addresses from the additional section, in their order; records naming the same host
	 * share one array (owned by the result array: never freed on its own). */
	struct sockaddr_storage *ss_s;
};

struct dns_rr_ns {
	const char *hostname;
	struct sockaddr_storage ss;
};

/* The arrays are owned by ctx; on failure the status is returned and
 * nothing is returned or left. A resolver time-out or refusal is replayed
 * for 30 seconds without asking again; answers are never read past their
 * end. The service records come by priority (lowest first), then weight
 * (highest first); records equal in both stay in the order the server sent
 * them. A name that does not exist fails with NT_STATUS_UNSUCCESSFUL (and
 * is asked again next time); a name without service records succeeds with
 * no records (*numdcs 0, *dclist NULL).
 *
 * The resolver's own settings bound each lookup; the caller cannot: a silent
 * server ends it with NT_STATUS_IO_TIMEOUT after the resolver's time-out
 * and attempts (10 s with the defaults: 5 s, 2 attempts), which
 * resolv.conf's options or the environment's RES_OPTIONS ("timeout:1
 * attempts:1") shorten. A server that answers REFUSED (or SERVFAIL) also
 * gives NT_STATUS_IO_TIMEOUT, at once: the resolver reports both as a
 * time-out, and the failure memory above replays either. */
KORVI_EXPORT NTSTATUS ads_dns_lookup_srv(HPOOL_CTX *ctx, const char *name, struct dns_rr_srv **dclist,
                                         int *numdcs) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS ads_dns_lookup_ns(HPOOL_CTX *ctx, const char *dnsdomain, struct dns_rr_ns **nslist,
                                        int *numns) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS ads_dns_query_dcs(HPOOL_CTX *ctx, const char *realm, const char *sitename,
                                        struct dns_rr_srv **dclist, int *numdcs) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS ads_dns_query_gcs(HPOOL_CTX *ctx, const char *realm, const char *sitename,
                                        struct dns_rr_srv **dclist, int *numdcs) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS ads_dns_query_kdcs(HPOOL_CTX *ctx, const char *dns_forest_name, const char *sitename,
                                         struct dns_rr_srv **dclist, int *numdcs) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS ads_dns_query_pdc(HPOOL_CTX *ctx, const char *dns_domain_name, struct dns_rr_srv **dclist,
                                        int *numdcs) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS ads_dns_query_dcs_guid(HPOOL_CTX *ctx, const char *dns_forest_name, const char *domain_guid,
                                             struct dns_rr_srv **dclist, int *numdcs) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
