/*
 * LSA convenience calls over a binding handle (dcerpc_lsa_*: the transport
 * status returned, the call's own result through *result) or over an RPC
 * pipe (rpccli_lsa_*: one status), and the LSA string initialisers.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads").
 */
#ifndef KORVI_RPC_LSA_H
#define KORVI_RPC_LSA_H

#include <korvi/export.h>
#include <korvi/gen/ndr_lsa.h>
#include <korvi/rpc_client.h>

#include <stdbool.h>

KORVI_BEGIN_DECLS

/* Sets string to s and length and size to 2 x its UTF-16 units (the text stays the caller's). Never allocates, never
 * fails; NULL r does nothing. */
KORVI_EXPORT void init_lsa_String(struct lsa_String *r, const char *s) KORVI_NOEXCEPT;
/* Only the string pointer is set (the counts are the push's). Never allocates; NULL r does nothing. */
KORVI_EXPORT void init_lsa_StringLarge(struct lsa_StringLarge *r, const char *s) KORVI_NOEXCEPT;
/* Only the string pointer is set. Never allocates; NULL r does nothing. */
KORVI_EXPORT void init_lsa_AsciiString(struct lsa_AsciiString *r, const char *s) KORVI_NOEXCEPT;
/* Only the string pointer is set. Never allocates; NULL r does nothing. */
KORVI_EXPORT void init_lsa_AsciiStringLarge(struct lsa_AsciiStringLarge *r, const char *s) KORVI_NOEXCEPT;

/* OpenPolicy with the system name '\' and the standard object attributes (with quality of service when sec_qos).
 * The transport status; *result the call's only when it is OK. The handle is written into *pol. */
KORVI_EXPORT NTSTATUS dcerpc_lsa_open_policy(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx, bool sec_qos,
                                             uint32_t des_access, struct policy_handle *pol,
                                             NTSTATUS *result) KORVI_NOEXCEPT;
/* As dcerpc_lsa_open_policy through OpenPolicy2 with srv_name_slash as the server name (NULL allowed). */
KORVI_EXPORT NTSTATUS dcerpc_lsa_open_policy2(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx,
                                              const char *srv_name_slash, bool sec_qos, uint32_t des_access,
                                              struct policy_handle *pol, NTSTATUS *result) KORVI_NOEXCEPT;
/* dcerpc_lsa_open_policy over the pipe's binding handle: the transport status when it failed, else the call's
 * result (NT_STATUS_INVALID_PARAMETER for a NULL pipe). */
KORVI_EXPORT NTSTATUS rpccli_lsa_open_policy(struct rpc_pipe_client *cli, HPOOL_CTX *mem_ctx, bool sec_qos,
                                             uint32_t des_access, struct policy_handle *pol) KORVI_NOEXCEPT;
/* As rpccli_lsa_open_policy through OpenPolicy2 with the pipe's srv_name_slash. */
KORVI_EXPORT NTSTATUS rpccli_lsa_open_policy2(struct rpc_pipe_client *cli, HPOOL_CTX *mem_ctx, bool sec_qos,
                                              uint32_t des_access, struct policy_handle *pol) KORVI_NOEXCEPT;

/* One batch of at most 1000 SIDs: writes num_sids entries of domains (strings under domains_ctx), names (under
 * names_ctx) and types. The transport status; protocol outcomes in *result (NT_STATUS_INVALID_NETWORK_RESPONSE
 * for an answer whose indexes do not fit it). Leaves no reply memory behind. */
KORVI_EXPORT NTSTATUS dcerpc_lsa_lookup_sids_noalloc(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx,
                                                     HPOOL_CTX *domains_ctx, HPOOL_CTX *names_ctx,
                                                     struct policy_handle *pol, int num_sids,
                                                     const struct dom_sid *sids, char **domains, char **names,
                                                     enum lsa_SidType *types, bool use_lookupsids3,
                                                     NTSTATUS *result) KORVI_NOEXCEPT;
/* SIDs to names in batches of 1000 (LookupSids, or LookupSids3 without the handle): parallel arrays of num_sids
 * entries under mem_ctx (NULL for none), owned by the caller; an unmapped entry has no strings and
 * SID_NAME_UNKNOWN. *result NT_STATUS_OK, STATUS_SOME_UNMAPPED or NT_STATUS_NONE_MAPPED, or the server's error.
 * On a failed transport the arrays are freed and the status returned. */
KORVI_EXPORT NTSTATUS dcerpc_lsa_lookup_sids_generic(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx,
                                                     struct policy_handle *pol, int num_sids,
                                                     const struct dom_sid *sids, char ***pdomains, char ***pnames,
                                                     enum lsa_SidType **ptypes, bool use_lookupsids3,
                                                     NTSTATUS *result) KORVI_NOEXCEPT;
/* dcerpc_lsa_lookup_sids_generic through LookupSids. */
KORVI_EXPORT NTSTATUS dcerpc_lsa_lookup_sids(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx,
                                             struct policy_handle *pol, int num_sids, const struct dom_sid *sids,
                                             char ***pdomains, char ***pnames, enum lsa_SidType **ptypes,
                                             NTSTATUS *result) KORVI_NOEXCEPT;
/* dcerpc_lsa_lookup_sids_generic through LookupSids3 (no policy handle sent). */
KORVI_EXPORT NTSTATUS dcerpc_lsa_lookup_sids3(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx,
                                              struct policy_handle *pol, int num_sids, const struct dom_sid *sids,
                                              char ***pdomains, char ***pnames, enum lsa_SidType **ptypes,
                                              NTSTATUS *result) KORVI_NOEXCEPT;
/* dcerpc_lsa_lookup_sids over the pipe: the transport status when it failed, else the result. */
KORVI_EXPORT NTSTATUS rpccli_lsa_lookup_sids(struct rpc_pipe_client *cli, HPOOL_CTX *mem_ctx, struct policy_handle *pol,
                                             int num_sids, const struct dom_sid *sids, char ***pdomains, char ***pnames,
                                             enum lsa_SidType **ptypes) KORVI_NOEXCEPT;

/* Names to SIDs in one call (LookupNames, or LookupNames4 without the handle) at the given level: parallel arrays
 * of num_names entries under mem_ctx (dom_names optional; its strings point into the answer, also under mem_ctx).
 * An unresolved name gets a zeroed SID, SID_NAME_UNKNOWN and no domain name. The transport status; *result the
 * call's (NT_STATUS_NONE_MAPPED for nothing mapped, NT_STATUS_INVALID_NETWORK_RESPONSE for an answer that does not
 * fit, a RID that cannot be appended included). What was allocated stays on mem_ctx on failure. */
KORVI_EXPORT NTSTATUS dcerpc_lsa_lookup_names_generic(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx,
                                                      struct policy_handle *pol, int num_names, const char **names,
                                                      const char ***dom_names, int level, struct dom_sid **sids,
                                                      enum lsa_SidType **types, bool use_lookupnames4,
                                                      NTSTATUS *result) KORVI_NOEXCEPT;
/* dcerpc_lsa_lookup_names_generic through LookupNames. */
KORVI_EXPORT NTSTATUS dcerpc_lsa_lookup_names(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx,
                                              struct policy_handle *pol, int num_names, const char **names,
                                              const char ***dom_names, int level, struct dom_sid **sids,
                                              enum lsa_SidType **types, NTSTATUS *result) KORVI_NOEXCEPT;
/* dcerpc_lsa_lookup_names_generic through LookupNames4 (no policy handle sent). */
KORVI_EXPORT NTSTATUS dcerpc_lsa_lookup_names4(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx,
                                               struct policy_handle *pol, int num_names, const char **names,
                                               const char ***dom_names, int level, struct dom_sid **sids,
                                               enum lsa_SidType **types, NTSTATUS *result) KORVI_NOEXCEPT;
/* dcerpc_lsa_lookup_names over the pipe: the transport status when it failed, else the result. */
KORVI_EXPORT NTSTATUS rpccli_lsa_lookup_names(struct rpc_pipe_client *cli, HPOOL_CTX *mem_ctx,
                                              struct policy_handle *pol, int num_names, const char **names,
                                              const char ***dom_names, int level, struct dom_sid **sids,
                                              enum lsa_SidType **types) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
