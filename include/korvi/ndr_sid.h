/* SID wire forms (dom_sid, dom_sid2, dom_sid28, dom_sid0) and the marshalled
 * sizes of SIDs and security records. Included by <korvi/ndr.h>. */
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

KORVI_EXPORT enum ndr_err_code ndr_push_dom_sid(struct ndr_push *ndr, int ndr_flags,
                                                const struct dom_sid *r) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid(struct ndr_pull *ndr, int ndr_flags, struct dom_sid *r) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_dom_sid(struct ndr_print *ndr, const char *name, const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT size_t ndr_size_dom_sid(const struct dom_sid *sid, uint32_t flags) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_push_dom_sid2(struct ndr_push *ndr, int ndr_flags,
                                                 const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid2(struct ndr_pull *ndr, int ndr_flags,
                                                 struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_dom_sid2(struct ndr_print *ndr, const char *name, const struct dom_sid *sid) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_push_dom_sid28(struct ndr_push *ndr, int ndr_flags,
                                                  const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid28(struct ndr_pull *ndr, int ndr_flags,
                                                  struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_dom_sid28(struct ndr_print *ndr, const char *name,
                                      const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT size_t ndr_size_dom_sid28(const struct dom_sid *sid, uint32_t flags) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_push_dom_sid0(struct ndr_push *ndr, int ndr_flags,
                                                 const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid0(struct ndr_pull *ndr, int ndr_flags,
                                                 struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_dom_sid0(struct ndr_print *ndr, const char *name, const struct dom_sid *sid) KORVI_NOEXCEPT;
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
KORVI_EXPORT size_t ndr_size_security_ace(const struct security_ace *ace, uint32_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT size_t ndr_size_security_acl(const struct security_acl *acl, uint32_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT size_t ndr_size_security_descriptor(const struct security_descriptor *sd, uint32_t flags) KORVI_NOEXCEPT;

/* Reads an ACE, then skips to the end that its size field declares. Written
 * by hand in the engine; the generated header declares it as well. */
KORVI_EXPORT enum ndr_err_code ndr_pull_security_ace(struct ndr_pull *ndr, int ndr_flags,
                                                     struct security_ace *r) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
