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
						const struct dom_sid *r);
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid(struct ndr_pull *ndr, int ndr_flags,
						struct dom_sid *r);
KORVI_EXPORT void ndr_print_dom_sid(struct ndr_print *ndr, const char *name,
				    const struct dom_sid *sid);
KORVI_EXPORT size_t ndr_size_dom_sid(const struct dom_sid *sid, uint32_t flags);

KORVI_EXPORT enum ndr_err_code ndr_push_dom_sid2(struct ndr_push *ndr, int ndr_flags,
						 const struct dom_sid *sid);
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid2(struct ndr_pull *ndr, int ndr_flags,
						 struct dom_sid *sid);
KORVI_EXPORT void ndr_print_dom_sid2(struct ndr_print *ndr, const char *name,
				     const struct dom_sid *sid);

KORVI_EXPORT enum ndr_err_code ndr_push_dom_sid28(struct ndr_push *ndr, int ndr_flags,
						  const struct dom_sid *sid);
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid28(struct ndr_pull *ndr, int ndr_flags,
						  struct dom_sid *sid);
KORVI_EXPORT void ndr_print_dom_sid28(struct ndr_print *ndr, const char *name,
				      const struct dom_sid *sid);
KORVI_EXPORT size_t ndr_size_dom_sid28(const struct dom_sid *sid, uint32_t flags);

KORVI_EXPORT enum ndr_err_code ndr_push_dom_sid0(struct ndr_push *ndr, int ndr_flags,
						 const struct dom_sid *sid);
KORVI_EXPORT enum ndr_err_code ndr_pull_dom_sid0(struct ndr_pull *ndr, int ndr_flags,
						 struct dom_sid *sid);
KORVI_EXPORT void ndr_print_dom_sid0(struct ndr_print *ndr, const char *name,
				     const struct dom_sid *sid);
KORVI_EXPORT size_t ndr_size_dom_sid0(const struct dom_sid *sid, uint32_t flags);

KORVI_END_DECLS

#endif
