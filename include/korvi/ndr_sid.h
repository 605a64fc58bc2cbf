/* SID wire forms (dom_sid, dom_sid2, dom_sid28, dom_sid0) and the marshalled
 * sizes of SIDs and security records. Included by <korvi/ndr.h>.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NDR_SID_H
#define KORVI_NDR_SID_H

#include <korvi/ndr.h>

KORVI_BEGIN_DECLS

#ifndef KORVI_STRUCT_DOM_SID_DEFINED
#define KORVI_STRUCT_DOM_SID_DEFINED
struct dom_sid {
	uint8_t sid_rev_num;
	int8_t num_auths; /* 0 to 15 */
	uint8_t id_auth[6];
	uint32_t sub_auths[15];
};
#endif

/* A SID: revision, count, authority and the sub-authorities. NDR_ERR_RANGE for more than 15, the push's error;
 * never writes a partial count. */
KORVI_EXPORT enum ndr_err_code ndr_push_dom_sid(struct ndr_push *ndr, int ndr_flags,
                                                const struct dom_sid *r) KORVI_NOEXCEPT;
/* Reads a SID into *r. NDR_ERR_RANGE for more than 15 sub-authorities, NDR_ERR_BUFSIZE; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid(struct ndr_pull *ndr, int ndr_flags, struct dom_sid *r) KORVI_NOEXCEPT;
/* One line with the SID's text. Returns nothing; never allocates beyond the line. */
KORVI_EXPORT void ndr_print_dom_sid(struct ndr_print *ndr, const char *name, const struct dom_sid *sid) KORVI_NOEXCEPT;
/* Its marshalled size, 8 + 4 per sub-authority (0 for NULL). Cannot fail; never allocates. */
KORVI_EXPORT size_t ndr_size_dom_sid(const struct dom_sid *sid, uint32_t flags) KORVI_NOEXCEPT;

/* The sub-authority count as a uint3264, then the SID. Fails as ndr_push_dom_sid; nothing without NDR_SCALARS. */
KORVI_EXPORT enum ndr_err_code ndr_push_dom_sid2(struct ndr_push *ndr, int ndr_flags,
                                                 const struct dom_sid *sid) KORVI_NOEXCEPT;
/* Reads the count and the SID; they must agree. NDR_ERR_ARRAY_SIZE, else fails as ndr_pull_dom_sid; never
 * allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid2(struct ndr_pull *ndr, int ndr_flags,
                                                 struct dom_sid *sid) KORVI_NOEXCEPT;
/* As ndr_print_dom_sid. Returns nothing. */
KORVI_EXPORT void ndr_print_dom_sid2(struct ndr_print *ndr, const char *name, const struct dom_sid *sid) KORVI_NOEXCEPT;

/* A SID padded with zero bytes to 28. NDR_ERR_RANGE for more than 5 sub-authorities, the push's error; never
 * writes more than 28 bytes. */
KORVI_EXPORT enum ndr_err_code ndr_push_dom_sid28(struct ndr_push *ndr, int ndr_flags,
                                                  const struct dom_sid *sid) KORVI_NOEXCEPT;
/* Reads a 28-byte field into *sid; an unreadable SID inside it reads as a zeroed one. NDR_ERR_BUFSIZE when short,
 * NDR_ERR_ALLOC; never reads past the 28 bytes. */
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid28(struct ndr_pull *ndr, int ndr_flags,
                                                  struct dom_sid *sid) KORVI_NOEXCEPT;
/* As ndr_print_dom_sid. Returns nothing. */
KORVI_EXPORT void ndr_print_dom_sid28(struct ndr_print *ndr, const char *name,
                                      const struct dom_sid *sid) KORVI_NOEXCEPT;
/* The size of the SID in it, 0 for NULL or a zeroed SID. Cannot fail; never allocates. */
KORVI_EXPORT size_t ndr_size_dom_sid28(const struct dom_sid *sid, uint32_t flags) KORVI_NOEXCEPT;

/* A SID, nothing at all for NULL or a zeroed one. Fails as ndr_push_dom_sid. */
KORVI_EXPORT enum ndr_err_code ndr_push_dom_sid0(struct ndr_push *ndr, int ndr_flags,
                                                 const struct dom_sid *sid) KORVI_NOEXCEPT;
/* A SID, a zeroed one when no bytes remain. Fails as ndr_pull_dom_sid; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid0(struct ndr_pull *ndr, int ndr_flags,
                                                 struct dom_sid *sid) KORVI_NOEXCEPT;
/* As ndr_print_dom_sid. Returns nothing. */
KORVI_EXPORT void ndr_print_dom_sid0(struct ndr_print *ndr, const char *name, const struct dom_sid *sid) KORVI_NOEXCEPT;
/* The size of the SID, 0 for NULL or a zeroed one. Cannot fail; never allocates. */
KORVI_EXPORT size_t ndr_size_dom_sid0(const struct dom_sid *sid, uint32_t flags) KORVI_NOEXCEPT;

/* The security records are generated (<korvi/gen/ndr_security.h>); their
 * marshalled sizes fill the size fields of those records, so the generated
 * code needs them before the records are complete types. */
struct security_ace;
struct security_acl;
struct security_descriptor;

/* Marshalled sizes in bytes, 0 for none: an ACE is 8 + its SID (plus 4 and
 * 16 per GUID present for the object types), an ACL 8 + its ACEs, a
 * descriptor 20 + its SIDs and ACLs (alignment bytes not counted). */
/* An ACE's size (0 for NULL). Cannot fail; never allocates. */
KORVI_EXPORT size_t ndr_size_security_ace(const struct security_ace *ace, uint32_t flags) KORVI_NOEXCEPT;
/* An ACL's size (0 for NULL). Cannot fail; never allocates. */
KORVI_EXPORT size_t ndr_size_security_acl(const struct security_acl *acl, uint32_t flags) KORVI_NOEXCEPT;
/* A descriptor's size (0 for NULL). Cannot fail; never allocates. */
KORVI_EXPORT size_t ndr_size_security_descriptor(const struct security_descriptor *sd, uint32_t flags) KORVI_NOEXCEPT;

/* Reads an ACE, then skips to the end that its size field declares. Written
 * by hand in the engine; the generated header declares it as well. */
/* Reads an ACE into *r (nothing allocated). NDR_ERR_BUFSIZE when short, NDR_ERR_RANGE, NDR_ERR_BAD_SWITCH; never
 * reads past the size the ACE declares. */
KORVI_EXPORT enum ndr_err_code ndr_pull_security_ace(struct ndr_pull *ndr, int ndr_flags,
                                                     struct security_ace *r) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
