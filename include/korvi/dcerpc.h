/* DCE/RPC bindings, protocol towers, packet utilities and fault codes.
 *
 * A binding (struct dcerpc_binding, opaque) says how to reach an RPC
 * server: transport, host, endpoint, object UUID, flags and further
 * "name=value" options. Binding strings look like
 * "ncacn_np:host[\pipe\lsarpc,sign]" and print back to the same text.
 * Towers are the endpoint mapper's form of a binding.
 *
 * The packet utilities read and check the parts of connection-oriented
 * PDUs that generated marshalling cannot: lengths in raw bytes, the auth
 * trailer, the header checks, one whole PDU from a stream, and the security
 * verification trailer.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DCERPC_H
#define KORVI_DCERPC_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/data_blob.h>
#include <korvi/dcerpc_binding_handle.h>
#include <korvi/export.h>
#include <korvi/gen/ndr_dcerpc.h>
#include <korvi/gen/ndr_epmapper.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ndr.h>
#include <korvi/ntstatus.h>
#include <korvi/tsocket.h>

KORVI_BEGIN_DECLS

/* Under C++ a fixed width, so that a caller's out-of-table value is a
 * defined one that the lookups can refuse. */
enum dcerpc_transport_t
#ifdef __cplusplus
        : int
#endif
{
	NCA_UNKNOWN = 0,
	NCACN_NP = 1,
	NCACN_IP_TCP = 2,
	NCADG_IP_UDP = 3,
	NCACN_VNS_IPC = 4,
	NCACN_VNS_SPP = 5,
	NCACN_AT_DSP = 6,
	NCADG_AT_DDP = 7,
	NCALRPC = 8,
	NCACN_UNIX_STREAM = 9,
	NCADG_UNIX_DGRAM = 10,
	NCACN_HTTP = 11,
	NCADG_IPX = 12,
	NCACN_SPX = 13
};

/* binding flags */
#define DCERPC_DEBUG_PRINT_IN      0x1u
#define DCERPC_DEBUG_PRINT_OUT     0x2u
#define DCERPC_DEBUG_PRINT_BOTH    (DCERPC_DEBUG_PRINT_IN | DCERPC_DEBUG_PRINT_OUT)
#define DCERPC_DEBUG_VALIDATE_IN   0x4u
#define DCERPC_DEBUG_VALIDATE_OUT  0x8u
#define DCERPC_DEBUG_VALIDATE_BOTH (DCERPC_DEBUG_VALIDATE_IN | DCERPC_DEBUG_VALIDATE_OUT)
#define DCERPC_CONNECT             0x10u
#define DCERPC_SIGN                0x20u
#define DCERPC_SEAL                0x40u
#define DCERPC_PUSH_BIGENDIAN      0x80u
#define DCERPC_SCHANNEL            0x200u
#define DCERPC_DEBUG_PAD_CHECK     0x2000u
#define DCERPC_AUTH_SPNEGO         0x8000u
#define DCERPC_AUTH_KRB5           0x10000u
#define DCERPC_SMB2                0x20000u
#define DCERPC_AUTH_NTLM           0x40000u
#define DCERPC_NDR64               0x200000u

struct dcerpc_binding;

/* ---- transports ---- */

/* The transport named name (any case); NCA_UNKNOWN for none. Never allocates. */
KORVI_EXPORT enum dcerpc_transport_t dcerpc_transport_by_name(const char *name) KORVI_NOEXCEPT;
/* The transport's constant name; NULL when it is not in the table. Never allocates. */
KORVI_EXPORT const char *derpc_transport_string_by_transport(enum dcerpc_transport_t t) KORVI_NOEXCEPT;
/* The transport whose second protocol floor is prot; (enum)-1 for none. Never allocates. */
KORVI_EXPORT enum dcerpc_transport_t dcerpc_transport_by_endpoint_protocol(int prot) KORVI_NOEXCEPT;
/* The transport whose protocol floors the tower's floors 3 and on match; (enum)-1 for none. Never allocates. */
KORVI_EXPORT enum dcerpc_transport_t dcerpc_transport_by_tower(const struct epm_tower *tower) KORVI_NOEXCEPT;

/* ---- bindings ---- */

/* Parses s into a new binding under mem_ctx (*b_out). NT_STATUS_INVALID_PARAMETER_MIX for bad text,
 * NT_STATUS_NO_MEMORY; no binding on failure. */
KORVI_EXPORT NTSTATUS dcerpc_parse_binding(HPOOL_CTX *mem_ctx, const char *s,
                                           struct dcerpc_binding **b_out) KORVI_NOEXCEPT;
/* The binding's text form, owned by mem_ctx. NULL when memory runs out or the transport is unknown. */
KORVI_EXPORT char *dcerpc_binding_string(HPOOL_CTX *mem_ctx, const struct dcerpc_binding *b) KORVI_NOEXCEPT;
/* A deep copy under mem_ctx; NULL when memory runs out (nothing left behind). */
KORVI_EXPORT struct dcerpc_binding *dcerpc_binding_dup(HPOOL_CTX *mem_ctx,
                                                       const struct dcerpc_binding *b) KORVI_NOEXCEPT;

/* The object UUID (all zero for none). Never allocates. */
KORVI_EXPORT struct GUID dcerpc_binding_get_object(const struct dcerpc_binding *b) KORVI_NOEXCEPT;
/* Sets the object UUID (all zero clears it). NT_STATUS_NO_MEMORY keeps the old one. */
KORVI_EXPORT NTSTATUS dcerpc_binding_set_object(struct dcerpc_binding *b, struct GUID object) KORVI_NOEXCEPT;
/* The transport. Never allocates. */
KORVI_EXPORT enum dcerpc_transport_t dcerpc_binding_get_transport(const struct dcerpc_binding *b) KORVI_NOEXCEPT;
/* Sets the transport; a different one drops the endpoint and the association group. Never fails. */
KORVI_EXPORT NTSTATUS dcerpc_binding_set_transport(struct dcerpc_binding *b,
                                                   enum dcerpc_transport_t transport) KORVI_NOEXCEPT;
/* The association group id (0 for none). Never allocates. */
KORVI_EXPORT uint32_t dcerpc_binding_get_assoc_group_id(const struct dcerpc_binding *b) KORVI_NOEXCEPT;
/* Sets the association group id. Always NT_STATUS_OK. */
KORVI_EXPORT NTSTATUS dcerpc_binding_set_assoc_group_id(struct dcerpc_binding *b,
                                                        uint32_t assoc_group_id) KORVI_NOEXCEPT;
/* The binding flags. Never allocates. */
KORVI_EXPORT uint32_t dcerpc_binding_get_flags(const struct dcerpc_binding *b) KORVI_NOEXCEPT;
/* Clears the bits of clear, then sets those of additional. Always NT_STATUS_OK. */
KORVI_EXPORT NTSTATUS dcerpc_binding_set_flags(struct dcerpc_binding *b, uint32_t additional,
                                               uint32_t clear) KORVI_NOEXCEPT;
/* The option "abstract_syntax" parsed; ndr_syntax_id_null when absent or unparsable. Never allocates. */
KORVI_EXPORT struct ndr_syntax_id dcerpc_binding_get_abstract_syntax(const struct dcerpc_binding *b) KORVI_NOEXCEPT;
/* Sets (or, for NULL or the null syntax, deletes) the option "abstract_syntax". NT_STATUS_NO_MEMORY keeps the
 * old value. */
KORVI_EXPORT NTSTATUS dcerpc_binding_set_abstract_syntax(struct dcerpc_binding *b,
                                                         const struct ndr_syntax_id *syntax) KORVI_NOEXCEPT;
/* The auth type and level the flags ask for; either out may be NULL. Never allocates. */
KORVI_EXPORT void dcerpc_binding_get_auth_info(const struct dcerpc_binding *b, uint8_t *_auth_type,
                                               uint8_t *_auth_level) KORVI_NOEXCEPT;
/* The option's value, owned by the binding (valid until it changes); NULL when absent. Never allocates. */
KORVI_EXPORT const char *dcerpc_binding_get_string_option(const struct dcerpc_binding *b,
                                                          const char *name) KORVI_NOEXCEPT;
/* A copy of the option's value under mem_ctx; NULL with errno ENOENT (absent) or ENOMEM. */
KORVI_EXPORT char *dcerpc_binding_copy_string_option(HPOOL_CTX *mem_ctx, const struct dcerpc_binding *b,
                                                     const char *name) KORVI_NOEXCEPT;
/* Sets the option (NULL deletes it). NT_STATUS_INVALID_PARAMETER_MIX for a value the option cannot take
 * (including one with ",", "[" or "]", which would parse back differently), NT_STATUS_NO_MEMORY; on failure the
 * binding keeps its old value. */
KORVI_EXPORT NTSTATUS dcerpc_binding_set_string_option(struct dcerpc_binding *b, const char *name,
                                                       const char *value) KORVI_NOEXCEPT;

/* ---- towers ---- */

/* The interface syntax of a UUID floor. An NDR error's status or NT_STATUS_NO_MEMORY; never allocates under the
 * floor. */
KORVI_EXPORT NTSTATUS dcerpc_floor_get_lhs_data(const struct epm_floor *epm_floor,
                                                struct ndr_syntax_id *syntax) KORVI_NOEXCEPT;
/* The floor's right-hand side as text under mem_ctx; NULL for none (errno set when memory ran out). */
KORVI_EXPORT char *dcerpc_floor_get_rhs_data(HPOOL_CTX *mem_ctx, const struct epm_floor *epm_floor) KORVI_NOEXCEPT;
/* A tower for the binding under mem_ctx. NT_STATUS_UNSUCCESSFUL for an unknown transport, NT_STATUS_NO_MEMORY,
 * NT_STATUS_INVALID_PARAMETER for an endpoint that does not fit its floor. */
KORVI_EXPORT NTSTATUS dcerpc_binding_build_tower(HPOOL_CTX *mem_ctx, const struct dcerpc_binding *binding,
                                                 struct epm_tower *tower) KORVI_NOEXCEPT;
/* A new binding under mem_ctx from the tower. NT_STATUS_INVALID_PARAMETER (under 4 floors), NT_STATUS_NOT_SUPPORTED
 * (no transport matches), NT_STATUS_NO_MEMORY, a setter's status; no binding on failure. */
KORVI_EXPORT NTSTATUS dcerpc_binding_from_tower(HPOOL_CTX *mem_ctx, const struct epm_tower *tower,
                                                struct dcerpc_binding **b_out) KORVI_NOEXCEPT;
/* A text describing one floor, for logs: constant or owned by mem_ctx; NULL when memory runs out. */
KORVI_EXPORT const char *epm_floor_string(HPOOL_CTX *mem_ctx, const struct epm_floor *epm_floor) KORVI_NOEXCEPT;

/* ---- packet utilities ---- */

/* The header fields of a raw PDU of at least 16 bytes, in the byte order its drep names. Never check the size. */
KORVI_EXPORT uint16_t dcerpc_get_frag_length(const DATA_BLOB *blob) KORVI_NOEXCEPT;
KORVI_EXPORT void dcerpc_set_frag_length(DATA_BLOB *blob, uint16_t v) KORVI_NOEXCEPT;
KORVI_EXPORT void dcerpc_set_auth_length(DATA_BLOB *blob, uint16_t v) KORVI_NOEXCEPT;
KORVI_EXPORT uint8_t dcerpc_get_endian_flag(DATA_BLOB *blob) KORVI_NOEXCEPT;

/* Reads the auth trailer at the end of pkt_trailer into *auth (credentials under mem_ctx). With
 * auth_data_only the blob is a bind/alter/auth3 auth part and _auth_length must be NULL; otherwise it is stub data
 * and *_auth_length receives 8 + auth_length. NT_STATUS_INTERNAL_ERROR for bad arguments or lengths,
 * NT_STATUS_RPC_PROTOCOL_ERROR for a trailer that does not fit; *auth zeroed on failure. */
KORVI_EXPORT NTSTATUS dcerpc_pull_auth_trailer(const struct ncacn_packet *pkt, HPOOL_CTX *mem_ctx,
                                               const DATA_BLOB *pkt_trailer, struct dcerpc_auth *auth,
                                               uint32_t *_auth_length, bool auth_data_only) KORVI_NOEXCEPT;
/* Checks a received header. NT_STATUS_RPC_PROTOCOL_ERROR (or NT_STATUS_INTERNAL_ERROR for a max_auth_info above
 * 0xFFFF); never allocates. */
KORVI_EXPORT NTSTATUS dcerpc_verify_ncacn_packet_header(const struct ncacn_packet *pkt, enum dcerpc_pkt_type ptype,
                                                        size_t max_auth_info, uint8_t required_flags,
                                                        uint8_t optional_flags) KORVI_NOEXCEPT;

/* Reads one whole PDU from stream. The request is owned by mem_ctx; NULL when it cannot be made. */
KORVI_EXPORT struct kloop_req *dcerpc_read_ncacn_packet_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                             struct tstream_context *stream) KORVI_NOEXCEPT;
/* The packet (and, when buffer is not NULL, its raw bytes), moved under mem_ctx. The read's status mapped from
 * errno, an NDR error's status, NT_STATUS_RPC_PROTOCOL_ERROR for a frag_length other than the bytes read. Marks
 * the request received. */
KORVI_EXPORT NTSTATUS dcerpc_read_ncacn_packet_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                    struct ncacn_packet **pkt, DATA_BLOB *buffer) KORVI_NOEXCEPT;

/* The interface's default endpoint for transport (NCA_UNKNOWN: the first endpoint's transport), without a
 * "\pipe\" prefix for named pipes; owned by mem_ctx. NULL when none or out of memory. */
KORVI_EXPORT char *dcerpc_default_transport_endpoint(HPOOL_CTX *mem_ctx, enum dcerpc_transport_t transport,
                                                     const struct ndr_interface_table *table) KORVI_NOEXCEPT;

/* ---- security verification trailer ---- */

#define DCERPC_SEC_VT_MAGIC                                    \
	{                                                      \
		0x8a, 0xe3, 0x13, 0x71, 0x02, 0xf4, 0x36, 0x71 \
	}

/* The header2 command for a packet. Never allocates. */
KORVI_EXPORT struct dcerpc_sec_vt_header2
dcerpc_sec_vt_header2_from_ncacn_packet(const struct ncacn_packet *pkt) KORVI_NOEXCEPT;
/* Compares ptype, drep, call id, context id and opnum. */
KORVI_EXPORT bool dcerpc_sec_vt_header2_equal(const struct dcerpc_sec_vt_header2 *v1,
                                              const struct dcerpc_sec_vt_header2 *v2) KORVI_NOEXCEPT;
/* Whether the trailer is valid and each of its commands passes against the given values (NULL: not known).
 * Never allocates beyond a stack frame. */
KORVI_EXPORT bool dcerpc_sec_verification_trailer_check(const struct dcerpc_sec_verification_trailer *vt,
                                                        const uint32_t *bitmask1,
                                                        const struct dcerpc_sec_vt_pcontext *pcontext,
                                                        const struct dcerpc_sec_vt_header2 *header2) KORVI_NOEXCEPT;
/* Finds a trailer at the end of ndr's data, cuts it off and returns it under mem_ctx (an empty one when there is
 * none). NDR_ERR_ALLOC only; a malformed trailer is taken for stub data. */
KORVI_EXPORT enum ndr_err_code
ndr_pop_dcerpc_sec_verification_trailer(struct ndr_pull *ndr, HPOOL_CTX *mem_ctx,
                                        struct dcerpc_sec_verification_trailer **_r) KORVI_NOEXCEPT;

/* The bind-time feature syntax: true with the features when syntax is one. Never allocates. */
KORVI_EXPORT bool dcerpc_extract_bind_time_features(struct ndr_syntax_id syntax, uint64_t *features) KORVI_NOEXCEPT;
KORVI_EXPORT struct ndr_syntax_id dcerpc_construct_bind_time_features(uint64_t features) KORVI_NOEXCEPT;

/* ---- faults ---- */

/* The fault's name, or its WERROR name; constant or static, never NULL. */
KORVI_EXPORT const char *dcerpc_errstr(HPOOL_CTX *mem_ctx, uint32_t fault_code) KORVI_NOEXCEPT;
/* The NTSTATUS of a fault code (0: NT_STATUS_RPC_PROTOCOL_ERROR). Never allocates. */
KORVI_EXPORT NTSTATUS dcerpc_fault_to_nt_status(uint32_t fault_code) KORVI_NOEXCEPT;
/* The fault code of a status (NT_STATUS_OK: DCERPC_NCA_S_PROTO_ERROR). Never allocates. */
KORVI_EXPORT uint32_t dcerpc_fault_from_nt_status(NTSTATUS nt_status) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
