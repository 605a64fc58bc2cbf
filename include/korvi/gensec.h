/* The generic security layer: one security context per authentication
 * exchange, a mechanism table per mechanism (NTLMSSP, SPNEGO, schannel,
 * ...), the registry that finds mechanisms by OID, SASL name, DCE/RPC
 * authentication type or name, and the dispatch of exchange steps, packet
 * protection and session keys to the started mechanism.
 *
 * No token, key or response is logged: the log gets lengths and types.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_GENSEC_H
#define KORVI_GENSEC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/util_time.h>

KORVI_BEGIN_DECLS

struct cli_credentials;
struct loadparm_context;
struct kloop_context;
struct kloop_req;
struct tsocket_address;
struct auth4_context;
struct auth_session_info;
struct gensec_security;
struct tstream_context;

#define GENSEC_FEATURE_SESSION_KEY     0x00000001
#define GENSEC_FEATURE_SIGN            0x00000002
#define GENSEC_FEATURE_SEAL            0x00000004
#define GENSEC_FEATURE_DCE_STYLE       0x00000008
#define GENSEC_FEATURE_ASYNC_REPLIES   0x00000010
#define GENSEC_FEATURE_DATAGRAM_MODE   0x00000020
#define GENSEC_FEATURE_SIGN_PKT_HEADER 0x00000040
#define GENSEC_FEATURE_NEW_SPNEGO      0x00000080
#define GENSEC_FEATURE_UNIX_TOKEN      0x00000100
#define GENSEC_FEATURE_NTLM_CCACHE     0x00000200
#define GENSEC_FEATURE_LDAP_STYLE      0x00000400

#define GENSEC_EXPIRE_TIME_INFINITY    ((NTTIME)0x8000000000000000ULL)

#define GENSEC_OID_NTLMSSP             "1.3.6.1.4.1.311.2.2.10"
#define GENSEC_OID_SPNEGO              "1.3.6.1.5.5.2"
#define GENSEC_OID_KERBEROS5           "1.2.840.113554.1.2.2"
#define GENSEC_OID_KERBEROS5_OLD       "1.2.840.48018.1.2.2"

enum gensec_role {
	GENSEC_SERVER = 0,
	GENSEC_CLIENT = 1
};

struct gensec_security_ops {
	const char *name;
	const char *sasl_name;
	uint8_t auth_type;
	const char **oid;
	NTSTATUS (*client_start)(struct gensec_security *gensec_security);
	NTSTATUS (*server_start)(struct gensec_security *gensec_security);
	NTSTATUS (*magic)(struct gensec_security *gensec_security, const DATA_BLOB *first_packet);
	NTSTATUS(*update)
	(struct gensec_security *gensec_security, HPOOL_CTX *out_mem_ctx, struct kloop_context *ev, const DATA_BLOB in,
	 DATA_BLOB *out);
	struct kloop_req *(*update_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
	                                 struct gensec_security *gensec_security, const DATA_BLOB in);
	NTSTATUS (*update_recv)(struct kloop_req *req, HPOOL_CTX *out_mem_ctx, DATA_BLOB *out);
	NTSTATUS (*may_reset_crypto)(struct gensec_security *gensec_security, bool full_reset);
	NTSTATUS(*seal_packet)
	(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx, uint8_t *data, size_t length,
	 const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig);
	NTSTATUS(*sign_packet)
	(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx, const uint8_t *data, size_t length,
	 const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig);
	size_t (*sig_size)(struct gensec_security *gensec_security, size_t data_size);
	size_t (*max_input_size)(struct gensec_security *gensec_security);
	size_t (*max_wrapped_size)(struct gensec_security *gensec_security);
	NTSTATUS(*check_packet)
	(struct gensec_security *gensec_security, const uint8_t *data, size_t length, const uint8_t *whole_pdu,
	 size_t pdu_length, const DATA_BLOB *sig);
	NTSTATUS(*unseal_packet)
	(struct gensec_security *gensec_security, uint8_t *data, size_t length, const uint8_t *whole_pdu,
	 size_t pdu_length, const DATA_BLOB *sig);
	NTSTATUS(*wrap)
	(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out);
	NTSTATUS(*unwrap)
	(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out);
	NTSTATUS (*session_key)(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx, DATA_BLOB *session_key);
	NTSTATUS(*session_info)
	(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx, struct auth_session_info **session_info);
	void (*want_feature)(struct gensec_security *gensec_security, uint32_t feature);
	bool (*have_feature)(struct gensec_security *gensec_security, uint32_t feature);
	NTTIME (*expire_time)(struct gensec_security *gensec_security);
	bool enabled;
	bool kerberos;
	int priority;
};

struct gensec_security_ops_wrapper {
	const struct gensec_security_ops *op;
	const char *oid;
};

struct gensec_settings {
	struct loadparm_context *lp_ctx;
	const char *target_hostname;
	/* NULL-terminated list used instead of the registry, in its order. */
	const struct gensec_security_ops *const *backends;
	/* Server role: the names the server announces. */
	const char *server_dns_domain;
	const char *server_dns_name;
	const char *server_netbios_domain;
	const char *server_netbios_name;
};

struct gensec_security {
	const struct gensec_security_ops *ops;
	void *private_data;
	struct cli_credentials *credentials;
	struct {
		const char *principal;
		const char *hostname;
		const char *service;
	} target;
	enum gensec_role gensec_role;
	bool subcontext;
	uint32_t want_features;
	uint32_t max_update_size;
	uint8_t dcerpc_auth_level;
	struct tsocket_address *local_addr;
	struct tsocket_address *remote_addr;
	struct gensec_settings *settings;
	struct auth4_context *auth_context;
	struct gensec_security *child_security;
};

struct gensec_critical_sizes {
	int interface_version;
	int sizeof_gensec_security_ops;
	int sizeof_gensec_security;
};


/* ---- registry ---- */

/* Registers the built-in and loadable mechanisms once; NT_STATUS_OK. */
KORVI_EXPORT NTSTATUS gensec_init(void) KORVI_NOEXCEPT;
/* Adds a table that must live as long as the process; NT_STATUS_OBJECT_NAME_COLLISION for a taken name,
 * NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS gensec_register(const struct gensec_security_ops *ops) KORVI_NOEXCEPT;
/* The NULL-terminated registry (owned by the library); never freed. */
KORVI_EXPORT const struct gensec_security_ops **gensec_security_all(void) KORVI_NOEXCEPT;
/* A constant record describing this build's layouts. */
KORVI_EXPORT const struct gensec_critical_sizes *gensec_interface_version(void) KORVI_NOEXCEPT;

/* ---- filtering and lookup (a NULL context: no configuration, no credentials) ---- */

/* Whether the mechanism may be used: the configuration's "gensec:<name>" when the context has one, else the table's
 * default. */
KORVI_EXPORT bool gensec_security_ops_enabled(const struct gensec_security_ops *ops,
                                              struct gensec_security *security) KORVI_NOEXCEPT;
/* A new NULL-terminated list under mem_ctx; NULL on no memory or an unknown Kerberos state. */
KORVI_EXPORT const struct gensec_security_ops **
gensec_use_kerberos_mechs(HPOOL_CTX *mem_ctx, const struct gensec_security_ops *const *old_gensec_list,
                          struct cli_credentials *creds) KORVI_NOEXCEPT;
/* A new NULL-terminated list under mem_ctx of the mechanisms the context may use; NULL on no memory. */
KORVI_EXPORT const struct gensec_security_ops **gensec_security_mechs(struct gensec_security *gensec_security,
                                                                      HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Lookups: a registry table (not a copy) or NULL. */
KORVI_EXPORT const struct gensec_security_ops *gensec_security_by_oid(struct gensec_security *gensec_security,
                                                                      const char *oid_string) KORVI_NOEXCEPT;
KORVI_EXPORT const struct gensec_security_ops *gensec_security_by_sasl_name(struct gensec_security *gensec_security,
                                                                            const char *sasl_name) KORVI_NOEXCEPT;
KORVI_EXPORT const struct gensec_security_ops *gensec_security_by_auth_type(struct gensec_security *gensec_security,
                                                                            uint32_t auth_type) KORVI_NOEXCEPT;
KORVI_EXPORT const struct gensec_security_ops *gensec_security_by_name(struct gensec_security *gensec_security,
                                                                       const char *name) KORVI_NOEXCEPT;
/* A new array under mem_ctx ending in a pair of NULLs; NULL on no memory. */
KORVI_EXPORT const struct gensec_security_ops_wrapper *
gensec_security_by_oid_list(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx, const char *const *oid_strings,
                            const char *skip) KORVI_NOEXCEPT;
/* New NULL-terminated OID lists under mem_ctx (the strings are the tables'); NULL on no memory. */
KORVI_EXPORT const char **gensec_security_oids(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx,
                                               const char *skip) KORVI_NOEXCEPT;
KORVI_EXPORT const char **
gensec_security_oids_from_ops_wrapped(HPOOL_CTX *mem_ctx,
                                      const struct gensec_security_ops_wrapper *wops) KORVI_NOEXCEPT;
/* The table's name (not a copy) or NULL. */
KORVI_EXPORT const char *gensec_get_name_by_authtype(struct gensec_security *gensec_security,
                                                     uint8_t authtype) KORVI_NOEXCEPT;
/* The table's name, else oid_string itself. */
KORVI_EXPORT const char *gensec_get_name_by_oid(struct gensec_security *gensec_security,
                                                const char *oid_string) KORVI_NOEXCEPT;

/* ---- contexts and starting ---- */

/* *gensec_security: new under mem_ctx (caller owns); NT_STATUS_INTERNAL_ERROR without settings.
 * The settings (from lpcfg_gensec_settings) and the authentication context are hpool chunks the
 * context holds references on; the caller keeps its own. */
KORVI_EXPORT NTSTATUS gensec_client_start(HPOOL_CTX *mem_ctx, struct gensec_security **gensec_security,
                                          struct gensec_settings *settings) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_server_start(HPOOL_CTX *mem_ctx, struct gensec_settings *settings,
                                          struct auth4_context *auth_context,
                                          struct gensec_security **gensec_security) KORVI_NOEXCEPT;
/* A child context sharing the parent's credentials and targets; must not outlive the parent. */
KORVI_EXPORT NTSTATUS gensec_subcontext_start(HPOOL_CTX *mem_ctx, struct gensec_security *parent,
                                              struct gensec_security **gensec_security) KORVI_NOEXCEPT;
/* Start a mechanism: NT_STATUS_INVALID_PARAMETER when none matches or it refuses the role. */
KORVI_EXPORT NTSTATUS gensec_start_mech_by_ops(struct gensec_security *gensec_security,
                                               const struct gensec_security_ops *ops) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_start_mech_by_oid(struct gensec_security *gensec_security,
                                               const char *mech_oid) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_start_mech_by_sasl_name(struct gensec_security *gensec_security,
                                                     const char *sasl_name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_start_mech_by_sasl_list(struct gensec_security *gensec_security,
                                                     const char **sasl_names) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_start_mech_by_name(struct gensec_security *gensec_security,
                                                const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_start_mech_by_authtype(struct gensec_security *gensec_security, uint8_t auth_type,
                                                    uint8_t auth_level) KORVI_NOEXCEPT;
/* Holds a reference on the credentials; NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS gensec_set_credentials(struct gensec_security *gensec_security,
                                             struct cli_credentials *credentials) KORVI_NOEXCEPT;
/* The parametric option "mechanism:option" of the settings' configuration, else the default. */
KORVI_EXPORT int gensec_setting_int(struct gensec_settings *settings, const char *mechanism, const char *name,
                                    int default_value) KORVI_NOEXCEPT;
KORVI_EXPORT bool gensec_setting_bool(struct gensec_settings *settings, const char *mechanism, const char *name,
                                      bool default_value) KORVI_NOEXCEPT;
/* *session_info under mem_ctx from the authentication context's PAC hook;
 * NT_STATUS_ACCESS_DENIED when a PAC is required and missing, NT_STATUS_INTERNAL_ERROR without the hook. */
KORVI_EXPORT NTSTATUS gensec_generate_session_info_pac(HPOOL_CTX *mem_ctx, struct gensec_security *gensec_security,
                                                       void *smb_krb5_context, const DATA_BLOB *pac_blob,
                                                       const char *principal_string,
                                                       const struct tsocket_address *remote_address,
                                                       struct auth_session_info **session_info) KORVI_NOEXCEPT;
/* NT_STATUS_OK when the packet is a GSS-API initial token of the Kerberos OID. */
KORVI_EXPORT NTSTATUS gensec_magic_check_krb5_oid(struct gensec_security *unused, const DATA_BLOB *blob) KORVI_NOEXCEPT;

/* ---- exchange steps ---- */

/* *out under out_mem_ctx; NT_STATUS_OK done, NT_STATUS_MORE_PROCESSING_REQUIRED: another step. */
KORVI_EXPORT NTSTATUS gensec_update_ev(struct gensec_security *gensec_security, HPOOL_CTX *out_mem_ctx,
                                       struct kloop_context *ev, const DATA_BLOB in, DATA_BLOB *out) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_update(struct gensec_security *gensec_security, HPOOL_CTX *out_mem_ctx, const DATA_BLOB in,
                                    DATA_BLOB *out) KORVI_NOEXCEPT;
/* A request under mem_ctx (NULL on no memory); in must stay valid until it completes. The context freed while it
 * waits ends it with NT_STATUS_REQUEST_ABORTED in a later turn of ev. */
KORVI_EXPORT struct kloop_req *gensec_update_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct gensec_security *gensec_security,
                                                  const DATA_BLOB in) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_update_recv(struct kloop_req *req, HPOOL_CTX *out_mem_ctx, DATA_BLOB *out) KORVI_NOEXCEPT;

/* ---- packet protection (data changed in place by seal/unseal; sig under mem_ctx) ---- */

/* sign: a signature of data (whole_pdu is what it covers for DCE/RPC) under mem_ctx; check verifies one. seal
 * encrypts data in place and gives its signature; unseal checks and decrypts in place. NT_STATUS_NOT_IMPLEMENTED
 * when the mechanism has no such step, NT_STATUS_INVALID_PARAMETER when the features were not negotiated (sealing
 * needs signing and DCE style), NT_STATUS_ACCESS_DENIED for a bad signature, NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS gensec_sign_packet(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx,
                                         const uint8_t *data, size_t length, const uint8_t *whole_pdu,
                                         size_t pdu_length, DATA_BLOB *sig) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_check_packet(struct gensec_security *gensec_security, const uint8_t *data, size_t length,
                                          const uint8_t *whole_pdu, size_t pdu_length,
                                          const DATA_BLOB *sig) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_seal_packet(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx, uint8_t *data,
                                         size_t length, const uint8_t *whole_pdu, size_t pdu_length,
                                         DATA_BLOB *sig) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_unseal_packet(struct gensec_security *gensec_security, uint8_t *data, size_t length,
                                           const uint8_t *whole_pdu, size_t pdu_length,
                                           const DATA_BLOB *sig) KORVI_NOEXCEPT;
/* The signature's length for data_size bytes (0 when the context does not sign, or seals outside DCE style); the
 * largest input one wrap takes (0x20000 less a signature unless the mechanism says); the largest wrapped unit
 * (0x20000 unless the mechanism says). */
KORVI_EXPORT size_t gensec_sig_size(struct gensec_security *gensec_security, size_t data_size) KORVI_NOEXCEPT;
KORVI_EXPORT size_t gensec_max_input_size(struct gensec_security *gensec_security) KORVI_NOEXCEPT;
KORVI_EXPORT size_t gensec_max_wrapped_size(struct gensec_security *gensec_security) KORVI_NOEXCEPT;
/* *out under mem_ctx. */
KORVI_EXPORT NTSTATUS gensec_wrap(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx, const DATA_BLOB *in,
                                  DATA_BLOB *out) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_unwrap(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx, const DATA_BLOB *in,
                                    DATA_BLOB *out) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_may_reset_crypto(struct gensec_security *gensec_security, bool full_reset) KORVI_NOEXCEPT;

/* ---- results ---- */

/* A copy of the key under mem_ctx (caller wipes and frees); NT_STATUS_NO_USER_SESSION_KEY. */
KORVI_EXPORT NTSTATUS gensec_session_key(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx,
                                         DATA_BLOB *session_key) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_session_info(struct gensec_security *gensec_security, HPOOL_CTX *mem_ctx,
                                          struct auth_session_info **session_info) KORVI_NOEXCEPT;
KORVI_EXPORT NTTIME gensec_expire_time(struct gensec_security *gensec_security) KORVI_NOEXCEPT;
KORVI_EXPORT void gensec_want_feature(struct gensec_security *gensec_security, uint32_t feature) KORVI_NOEXCEPT;
KORVI_EXPORT bool gensec_have_feature(struct gensec_security *gensec_security, uint32_t feature) KORVI_NOEXCEPT;
KORVI_EXPORT void gensec_set_max_update_size(struct gensec_security *gensec_security,
                                             uint32_t max_update_size) KORVI_NOEXCEPT;
KORVI_EXPORT size_t gensec_max_update_size(struct gensec_security *gensec_security) KORVI_NOEXCEPT;

/* ---- targets and addresses (copies owned by the context) ---- */

/* The service of the target's principal (copied under the context; "host" when unset). NT_STATUS_NO_MEMORY, also
 * for a NULL service, which is refused. The
 * getters return the context's copies (NULL when unset; the settings' host name first). */
KORVI_EXPORT NTSTATUS gensec_set_target_service(struct gensec_security *gensec_security,
                                                const char *service) KORVI_NOEXCEPT;
KORVI_EXPORT const char *gensec_get_target_service(struct gensec_security *gensec_security) KORVI_NOEXCEPT;
/* The target's host name (copied; NULL clears it). NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS gensec_set_target_hostname(struct gensec_security *gensec_security,
                                                 const char *hostname) KORVI_NOEXCEPT;
KORVI_EXPORT const char *gensec_get_target_hostname(struct gensec_security *gensec_security) KORVI_NOEXCEPT;
/* A whole principal that overrides service and host name (copied). NT_STATUS_NO_MEMORY, also for NULL. */
KORVI_EXPORT NTSTATUS gensec_set_target_principal(struct gensec_security *gensec_security,
                                                  const char *principal) KORVI_NOEXCEPT;
KORVI_EXPORT const char *gensec_get_target_principal(struct gensec_security *gensec_security) KORVI_NOEXCEPT;
/* The endpoints of the connection (copied under the context; NULL clears). NT_STATUS_NO_MEMORY. The getters return
 * the context's copies or NULL. */
KORVI_EXPORT NTSTATUS gensec_set_local_address(struct gensec_security *gensec_security,
                                               const struct tsocket_address *local) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gensec_set_remote_address(struct gensec_security *gensec_security,
                                                const struct tsocket_address *remote) KORVI_NOEXCEPT;
KORVI_EXPORT const struct tsocket_address *
gensec_get_local_address(struct gensec_security *gensec_security) KORVI_NOEXCEPT;
KORVI_EXPORT const struct tsocket_address *
gensec_get_remote_address(struct gensec_security *gensec_security) KORVI_NOEXCEPT;
/* The credentials the context was given (owned by their creator), or NULL. */
KORVI_EXPORT struct cli_credentials *gensec_get_credentials(struct gensec_security *gensec_security) KORVI_NOEXCEPT;

/* ---- wrapped stream ---- */

/* *gensec_stream: a new stream under mem_ctx (caller owns) whose units are
 * wrapped by the context; the plain stream is used, never closed. Neither
 * the context nor the plain stream is held: freeing either first ends the
 * new stream's read and write in flight (in a later turn) and fails every
 * later one, with EPIPE.
 * NT_STATUS_INVALID_PARAMETER unless the context signs or seals;
 * NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS _gensec_create_tstream(HPOOL_CTX *mem_ctx, struct gensec_security *gensec_security,
                                             struct tstream_context *plain_tstream,
                                             struct tstream_context **gensec_tstream,
                                             const char *location) KORVI_NOEXCEPT;
#define gensec_create_tstream(mem_ctx, gensec_security, plain_tstream, gensec_tstream) \
	_gensec_create_tstream((mem_ctx), (gensec_security), (plain_tstream), (gensec_tstream), __location__)

/* ---- NTLMSSP ---- */

/* The negotiated flags of the NTLMSSP context reached through child contexts; 0 when none. */
KORVI_EXPORT uint32_t gensec_ntlmssp_neg_flags(struct gensec_security *gensec_security) KORVI_NOEXCEPT;
/* The server's domain (owned by the context) after an NTLMSSP login, or NULL. */
KORVI_EXPORT const char *gensec_ntlmssp_server_domain(struct gensec_security *gensec_security) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
