// What the trust code shares inside the library: the DNS name comparison,
// the top-level name lookups, the checked append of a forest trust record
// and the description of the local domain from its crossRef.
#pragma once

#include <korvi/dsdb_trust.h>

// How name a stands to name b: 0 equal, -2 a lies below b, 2 b lies below a,
// -1 / 1 unrelated with a / b sorting first. A NULL name has no labels.
int dsdb_trust_dns_name_cmp(const char *a, const char *b) noexcept;

// The first record of that type, with none of disable_mask set, that the
// name equals or lies below; -1 for none.
int dsdb_trust_tln_match_index(const struct lsa_ForestTrustInformation *info, enum lsa_ForestTrustRecordType type,
                               uint32_t disable_mask, const char *tln) noexcept;
bool dsdb_trust_has_enabled_tln(const struct lsa_ForestTrustInformation *info, const char *tln) noexcept;
bool dsdb_trust_has_tln_exclusion(const struct lsa_ForestTrustInformation *info, const char *tln) noexcept;

// A checked copy of ftr at the end of info (an hpool block, which owns the
// copy). On failure count stays; a grown array keeps its extra slot NULL.
NTSTATUS dsdb_trust_forest_info_append(struct lsa_ForestTrustInformation *info,
                                       const struct lsa_ForestTrustRecord *ftr) noexcept;

// The local domain's description from its crossRef (extra_filter may be
// NULL), and when asked for those of its root trust and trust parent (left
// NULL when the crossRef names none). Results under parent.
NTSTATUS dsdb_trust_crossref_tdo_info(void *parent, struct vrx_context *vrx, const char *extra_filter,
                                      struct lsa_TrustDomainInfoInfoEx **_tdo,
                                      struct lsa_TrustDomainInfoInfoEx **_root_trust_tdo,
                                      struct lsa_TrustDomainInfoInfoEx **_trust_parent_tdo) noexcept;

// The name a record is known by: the top-level name, the exclusion, or the
// DNS name of a domain record; NULL for other types.
const char *dsdb_trust_record_name(const struct lsa_ForestTrustRecord *r) noexcept;

// "CN=Partitions" below the configuration base DN, new under mem_ctx; NULL
// without a configuration base DN or memory.
struct vrx_dn *dsdb_trust_partitions_dn(struct vrx_context *vrx, void *mem_ctx) noexcept;

struct AuthenticationInformationArray;

// Overwrites the hashes and clear-text passwords an array holds.
void dsdb_trust_wipe_auth_array(struct AuthenticationInformationArray *a) noexcept;
