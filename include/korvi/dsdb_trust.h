/* Trusts of the local domain: forest trust information in its stored and LSA
 * forms, the descriptions of trusted domains and of the local forest, the
 * trusted domain objects, the trust routing table, and the normalising,
 * verifying and merging of forest trust information a trusted forest sends.
 *
 * Every function sets its out parameters to NULL first; they stay NULL on
 * failure. Results belong to the given parent; a failure leaves nothing
 * under it.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DSDB_TRUST_H
#define KORVI_DSDB_TRUST_H

#include <korvi/dsdb.h>
#include <korvi/gen/ndr_misc.h>

KORVI_BEGIN_DECLS

struct ForestTrustInfo;
struct samr_Password;

/* Masks over the record flags of gen/ndr_lsa.h: a name record is enabled
 * when none of LSA_TLN_DISABLED_MASK is set; a domain record's SID and
 * NetBIOS name are disabled by any bit of their mask. */
#define LSA_TLN_DISABLED_MASK 0x00000007
#define LSA_SID_DISABLED_MASK 0x00000003
#define LSA_NB_DISABLED_MASK  0x0000000C

/* ---- forest trust information ---- */

/* The stored form of LSA information, under parent. NT_STATUS_INVALID_PARAMETER
 * for a NULL slot or a domain record without SID, NT_STATUS_NOT_SUPPORTED for
 * a record type above 2, NT_STATUS_NO_MEMORY; never changes lsa_fti. */
KORVI_EXPORT NTSTATUS dsdb_trust_forest_info_from_lsa(void *parent, const struct lsa_ForestTrustInformation *lsa_fti,
                                                      struct ForestTrustInfo **_fti) KORVI_NOEXCEPT;
/* The LSA form of stored information, under parent. NT_STATUS_INVALID_PARAMETER
 * for a version other than 1; a record that does not convert gives its own
 * status (NT_STATUS_NOT_SUPPORTED for a type above 2, else
 * NT_STATUS_NO_MEMORY); never changes fti. */
KORVI_EXPORT NTSTATUS dsdb_trust_forest_info_to_lsa(void *parent, const struct ForestTrustInfo *fti,
                                                    struct lsa_ForestTrustInformation **_lsa_fti) KORVI_NOEXCEPT;
/* The "msDS-TrustForestTrustInfo" of a trusted domain object, under parent.
 * NT_STATUS_NOT_FOUND without a value, NT_STATUS_INTERNAL_DB_CORRUPTION for
 * a value that does not pull completely. */
KORVI_EXPORT NTSTATUS dsdb_trust_parse_forest_info(void *parent, const struct vrx_message *msg,
                                                   struct ForestTrustInfo **_fti) KORVI_NOEXCEPT;
/* The description of a trusted domain object, under parent.
 * NT_STATUS_INTERNAL_DB_CORRUPTION without "trustPartner", "flatName" or
 * "securityIdentifier". */
KORVI_EXPORT NTSTATUS dsdb_trust_parse_tdo_info(void *parent, const struct vrx_message *msg,
                                                struct lsa_TrustDomainInfoInfoEx **_tdo) KORVI_NOEXCEPT;
/* The local domain's description, under parent, when it is the forest root;
 * NT_STATUS_OBJECT_NAME_NOT_FOUND when it is not, NT_STATUS_INTERNAL_ERROR
 * without a default base DN, or a mapped search status. */
KORVI_EXPORT NTSTATUS dsdb_trust_xref_tdo_info(void *parent, struct vrx_context *vrx,
                                               struct lsa_TrustDomainInfoInfoEx **_tdo) KORVI_NOEXCEPT;
/* The local forest's own forest trust information, under parent; a mapped
 * search status or NT_STATUS_INTERNAL_DB_CORRUPTION for an incomplete
 * crossRef; never writes to the database. */
KORVI_EXPORT NTSTATUS dsdb_trust_xref_forest_info(void *parent, struct vrx_context *vrx,
                                                  struct lsa_ForestTrustInformation **_info) KORVI_NOEXCEPT;

/* ---- trusted domain objects and the routing table ---- */

struct dsdb_trust_routing_domain {
	struct dsdb_trust_routing_domain *prev, *next;
	const struct lsa_TrustDomainInfoInfoEx *description;
	const struct lsa_ForestTrustInformation *forest_info;
};

/* domain_list's prev names the last entry. */
struct dsdb_trust_routing_table {
	struct dsdb_trust_routing_domain *domain_list;
};

/* The one trusted domain object below "CN=System" whose "flatName" is
 * netbios or whose "trustPartner" is dns (either may be NULL, not both:
 * NT_STATUS_INVALID_PARAMETER_MIX), under parent. NT_STATUS_OBJECT_NAME_NOT_FOUND
 * when none matches, NT_STATUS_INVALID_PARAMETER when several do. The names
 * reach the filter escaped. */
KORVI_EXPORT NTSTATUS dsdb_trust_search_tdo(struct vrx_context *vrx, const char *netbios, const char *dns,
                                            const char *const *attrs, void *parent,
                                            struct vrx_message **msg) KORVI_NOEXCEPT;
/* As dsdb_trust_search_tdo for a trust account name ("NAME$" for
 * SEC_CHAN_DOMAIN, the DNS name with or without a final "." for
 * SEC_CHAN_DNS_DOMAIN); NT_STATUS_INVALID_PARAMETER for another type,
 * NT_STATUS_OBJECT_NAME_NOT_FOUND for a name that cannot be such an account. */
KORVI_EXPORT NTSTATUS dsdb_trust_search_tdo_by_type(struct vrx_context *vrx, enum netr_SchannelType type,
                                                    const char *name, const char *const *attrs, void *parent,
                                                    struct vrx_message **msg) KORVI_NOEXCEPT;
/* Every trusted domain object but the one named exclude (DNS or NetBIOS
 * name, or NULL), under parent; zero messages is success. */
KORVI_EXPORT NTSTATUS dsdb_trust_search_tdos(struct vrx_context *vrx, const char *exclude, const char *const *attrs,
                                             void *parent, struct vrx_result **res) KORVI_NOEXCEPT;
/* The current and previous incoming trust password as NT hashes, each new
 * under parent when asked for. NT_STATUS_ACCOUNT_DISABLED without
 * "trustAuthIncoming", NT_STATUS_INTERNAL_DB_CORRUPTION for a blob that does
 * not pull or has no current hash. Every working copy of a hash or password
 * is wiped before it is freed; nothing is logged. */
KORVI_EXPORT NTSTATUS dsdb_trust_get_incoming_passwords(const struct vrx_message *msg, void *parent,
                                                        struct samr_Password **_current,
                                                        struct samr_Password **_previous) KORVI_NOEXCEPT;
/* The local domain and every trusted domain with the names each answers
 * for, under parent. NT_STATUS_INTERNAL_ERROR without a default base DN, or
 * the status of the read that failed. */
KORVI_EXPORT NTSTATUS dsdb_trust_routing_table_load(struct vrx_context *vrx, void *parent,
                                                    struct dsdb_trust_routing_table **_table) KORVI_NOEXCEPT;
/* The description (owned by the table) of the domain the DNS or NetBIOS
 * name belongs to; NULL for none or a NULL name. Never allocates. */
KORVI_EXPORT const struct lsa_TrustDomainInfoInfoEx *
dsdb_trust_routing_by_name(const struct dsdb_trust_routing_table *table, const char *name) KORVI_NOEXCEPT;

/* ---- normalising, verifying and merging ---- */

/* Checked copies of the records in their slots, duplicates left NULL, under
 * parent. NT_STATUS_INVALID_PARAMETER for a NULL slot, a bad record or name,
 * nested top-level names, an exclusion or domain outside every top-level
 * name; NT_STATUS_NO_MEMORY. Never changes gfti. */
KORVI_EXPORT NTSTATUS dsdb_trust_normalize_forest_info_step1(void *parent,
                                                             const struct lsa_ForestTrustInformation *gfti,
                                                             struct lsa_ForestTrustInformation **_nfti) KORVI_NOEXCEPT;
/* The records of step 1 without gaps, name records first, each without a
 * time stamped now, under parent. NT_STATUS_INVALID_PARAMETER for a record
 * type above 2; NT_STATUS_NO_MEMORY. Never changes gfti. */
KORVI_EXPORT NTSTATUS dsdb_trust_normalize_forest_info_step2(void *parent,
                                                             const struct lsa_ForestTrustInformation *gfti,
                                                             struct lsa_ForestTrustInformation **_nfti) KORVI_NOEXCEPT;
/* Marks the records of new_info that collide with ref_info as disabled by
 * conflict and appends one collision per marked record to c_info (an hpool
 * block, which owns what is appended); names taken over from ref_info are
 * copied under the record that takes them. NT_STATUS_INVALID_PARAMETER for a record without the names it
 * needs, NT_STATUS_NO_MEMORY; what was changed before a failure stays. */
KORVI_EXPORT NTSTATUS dsdb_trust_verify_forest_info(const struct lsa_TrustDomainInfoInfoEx *ref_tdo,
                                                    const struct lsa_ForestTrustInformation *ref_info,
                                                    enum lsa_ForestTrustCollisionRecordType collision_type,
                                                    struct lsa_ForestTrustCollisionInfo *c_info,
                                                    struct lsa_ForestTrustInformation *new_info) KORVI_NOEXCEPT;
/* The new information combined with the stored one (which may be NULL),
 * under parent. NT_STATUS_INVALID_PARAMETER for a NULL slot or a new record
 * without the names it needs; NT_STATUS_NO_MEMORY. Never changes its inputs. */
KORVI_EXPORT NTSTATUS dsdb_trust_merge_forest_info(void *parent, const struct lsa_TrustDomainInfoInfoEx *tdo,
                                                   const struct lsa_ForestTrustInformation *ofti,
                                                   const struct lsa_ForestTrustInformation *nfti,
                                                   struct lsa_ForestTrustInformation **_fti) KORVI_NOEXCEPT;
/* One more collision record at the end of c_info (an hpool block, under it);
 * NT_STATUS_NO_MEMORY leaves c_info's count as it was. */
KORVI_EXPORT NTSTATUS dsdb_trust_collision_append(struct lsa_ForestTrustCollisionInfo *c_info,
                                                  enum lsa_ForestTrustCollisionRecordType type, uint32_t idx,
                                                  uint32_t flags, const char *tdo_name) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
