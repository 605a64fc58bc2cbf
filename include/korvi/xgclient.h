/* The identity-mapping client interface: SIDs, names and unix ids,
 * authentication, the user and group database and domain information, each
 * answered by the identity-mapping daemon over <korvi/nssgated.h>.
 *
 * Every daemon call has a context form (xgcCtx..., first argument an
 * xgcContext, NULL meaning the process-wide default) and a plain form
 * (xgc...) that is the context form with NULL. Results are library blocks
 * freed with xgcFreeMemory alone. No call logs or throws.
 *
 * Threads: the plain calls and the default context may be used from any
 * thread (one lock serialises their exchanges, so an enumeration on the
 * default context is shared by all threads); a context of your own belongs
 * to one thread at a time. */
#ifndef KORVI_XGCLIENT_H
#define KORVI_XGCLIENT_H

#include <grp.h>
#include <pwd.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/nssgated.h>

KORVI_BEGIN_DECLS

/* 32-bit enumerations; under C++ every 32-bit value is a valid one, so a
 * caller's out-of-range level or code is refused, not undefined. */
#ifdef __cplusplus
#define XGC_ENUM_U32 : uint32_t
#else
#define XGC_ENUM_U32
#endif

typedef enum xgcErrCode XGC_ENUM_U32 {
	XGC_ERR_SUCCESS = 0,
	XGC_ERR_NOT_IMPLEMENTED = 1,
	XGC_ERR_UNKNOWN_FAILURE = 2,
	XGC_ERR_NO_MEMORY = 3,
	XGC_ERR_INVALID_SID = 4,
	XGC_ERR_INVALID_PARAM = 5,
	XGC_ERR_NSSGATE_NOT_AVAILABLE = 6,
	XGC_ERR_DOMAIN_NOT_FOUND = 7,
	XGC_ERR_INVALID_RESPONSE = 8,
	XGC_ERR_NSS_ERROR = 9,
	XGC_ERR_AUTH_ERROR = 10,
	XGC_ERR_UNKNOWN_USER = 11,
	XGC_ERR_UNKNOWN_GROUP = 12,
	XGC_ERR_PWD_CHANGE_FAILED = 13
} xgcErr;

#define XGC_ERROR_IS_OK(e) ((e) == XGC_ERR_SUCCESS)

typedef struct xgcContext xgcContext;

#define XGC_MAXSUBAUTHS       15
#define XGC_SID_STRING_BUFLEN 190

/* A SID. Its fields are a caller's to set: num_auths may take any value, and
 * the calls that send a SID to the daemon or return its text as a result
 * (xgcSidToString) refuse one above XGC_MAXSUBAUTHS with XGC_ERR_INVALID_SID
 * before anything is sent; xgcSidToStringBuf, which cannot fail, writes at
 * most XGC_MAXSUBAUTHS of them. No call reads past sub_auths. */
typedef struct xgcDomainSid {
	uint8_t sid_rev_num;
	uint8_t num_auths;
	uint8_t id_auth[6];
	uint32_t sub_auths[XGC_MAXSUBAUTHS];
} xgcDomainSid;

typedef struct xgcGuid {
	uint32_t time_low;
	uint16_t time_mid;
	uint16_t time_hi_and_version;
	uint8_t clock_seq[2];
	uint8_t node[6];
} xgcGuid;

typedef enum xgcSidTypeCode XGC_ENUM_U32 {
	XGC_SID_NAME_USE_NONE = 0,
	XGC_SID_NAME_USER = 1,
	XGC_SID_NAME_DOM_GRP = 2,
	XGC_SID_NAME_DOMAIN = 3,
	XGC_SID_NAME_ALIAS = 4,
	XGC_SID_NAME_WKN_GRP = 5,
	XGC_SID_NAME_DELETED = 6,
	XGC_SID_NAME_INVALID = 7,
	XGC_SID_NAME_UNKNOWN = 8,
	XGC_SID_NAME_COMPUTER = 9
} xgcSidType;

typedef enum xgcIdTypeCode XGC_ENUM_U32 {
	XGC_ID_TYPE_NOT_SPECIFIED = 0,
	XGC_ID_TYPE_UID = 1,
	XGC_ID_TYPE_GID = 2,
	XGC_ID_TYPE_BOTH = 3
} xgcIdType;

typedef struct xgcUnixId {
	xgcIdType type;
	union {
		uid_t uid;
		gid_t gid;
	} id;
} xgcUnixId;

typedef struct xgcSidWithAttr {
	xgcDomainSid sid;
	uint32_t attributes;
} xgcSidWithAttr;

typedef struct xgcBlob {
	uint8_t *data;
	uint32_t length;
} xgcBlob;

typedef struct xgcNamedBlob {
	const char *name;
	uint32_t flags;
	xgcBlob blob;
} xgcNamedBlob;

struct xgcLibraryDetails {
	uint16_t major_version;
	uint16_t minor_version;
	const char *vendor_version;
};

struct xgcInterfaceDetails {
	uint32_t interface_version;
	char *xgc_version_string;
	char xgc_separator;
	char *netbios_name;
	char *netbios_domain;
	char *dns_domain;
};

#define XGC_DOMINFO_DOMAIN_NATIVE       0x00000001
#define XGC_DOMINFO_DOMAIN_AD           0x00000002
#define XGC_DOMINFO_DOMAIN_PRIMARY      0x00000004
#define XGC_DOMINFO_DOMAIN_OFFLINE      0x00000008

#define XGC_DOMINFO_TRUST_TRANSITIVE    0x00000001
#define XGC_DOMINFO_TRUST_INCOMING      0x00000002
#define XGC_DOMINFO_TRUST_OUTGOING      0x00000004

#define XGC_DOMINFO_TRUSTTYPE_NONE      0
#define XGC_DOMINFO_TRUSTTYPE_FOREST    1
#define XGC_DOMINFO_TRUSTTYPE_IN_FOREST 2
#define XGC_DOMINFO_TRUSTTYPE_EXTERNAL  3

struct xgcDomainInfo {
	char *short_name;
	char *dns_name;
	xgcDomainSid sid;
	uint32_t domain_flags;
	uint32_t trust_flags;
	uint32_t trust_type;
};

typedef struct xgcTranslatedName {
	xgcSidType type;
	char *name;
	int domain_index;
} xgcTranslatedName;

typedef struct xgcDomainControllerInfo {
	char *dc_name;
} xgcDomainControllerInfo;

typedef struct xgcDomainControllerInfoEx {
	const char *dc_unc;
	const char *dc_address;
	uint32_t dc_address_type;
	xgcGuid *domain_guid;
	const char *domain_name;
	const char *forest_name;
	uint32_t dc_flags;
	const char *dc_site_name;
	const char *client_site_name;
} xgcDomainControllerInfoEx;

typedef enum xgcAuthUserLevelCode XGC_ENUM_U32 {
	XGC_AUTH_USER_LEVEL_PLAIN = 1,
	XGC_AUTH_USER_LEVEL_HASH = 2,
	XGC_AUTH_USER_LEVEL_RESPONSE = 3,
	XGC_AUTH_USER_LEVEL_PAC = 4
} xgcAuthUserLevel;

typedef struct xgcAuthUserParams {
	const char *account_name;
	const char *domain_name;
	const char *workstation_name;
	uint32_t flags;
	uint32_t parameter_control;
	xgcAuthUserLevel level;
	union {
		const char *plaintext;
		struct {
			uint8_t challenge[8];
			uint32_t nt_length;
			uint8_t *nt_data;
			uint32_t lm_length;
			uint8_t *lm_data;
		} response;
		struct {
			uint8_t *data;
			size_t length;
		} pac;
	} password;
} xgcAuthUserParams;

typedef struct xgcAuthUserInfo {
	uint32_t user_flags;
	char *account_name;
	char *user_principal;
	char *full_name;
	char *domain_name;
	char *dns_domain_name;
	uint32_t acct_flags;
	uint8_t user_session_key[16];
	uint8_t lm_session_key[8];
	uint16_t logon_count;
	uint16_t bad_password_count;
	uint64_t logon_time;
	uint64_t logoff_time;
	uint64_t kickoff_time;
	uint64_t pass_last_set_time;
	uint64_t pass_can_change_time;
	uint64_t pass_must_change_time;
	char *logon_server;
	char *logon_script;
	char *profile_path;
	char *home_directory;
	char *home_drive;
	uint32_t num_sids;
	xgcSidWithAttr *sids;
} xgcAuthUserInfo;

typedef struct xgcAuthErrorInfo {
	uint32_t nt_status;
	char *nt_string;
	int32_t pam_error;
	char *display_string;
} xgcAuthErrorInfo;

typedef struct xgcUserPasswordPolicyInfo {
	uint32_t min_length_password;
	uint32_t password_history;
	uint32_t password_properties;
	uint64_t expire;
	uint64_t min_passwordage;
} xgcUserPasswordPolicyInfo;

typedef struct xgcLogonUserParams {
	const char *username;
	const char *password;
	size_t num_blobs;
	xgcNamedBlob *blobs;
} xgcLogonUserParams;

typedef struct xgcLogonUserInfo {
	xgcAuthUserInfo *info;
	size_t num_blobs;
	xgcNamedBlob *blobs;
} xgcLogonUserInfo;

typedef struct xgcLogoffUserParams {
	const char *username;
	size_t num_blobs;
	xgcNamedBlob *blobs;
} xgcLogoffUserParams;

typedef enum xgcChangePasswordLevelCode XGC_ENUM_U32 {
	XGC_CHANGE_PASSWORD_LEVEL_PLAIN = 1,
	XGC_CHANGE_PASSWORD_LEVEL_RESPONSE = 2
} xgcChangePasswordLevel;

typedef struct xgcChangePasswordParams {
	const char *account_name;
	const char *domain_name;
	uint32_t flags;
	xgcChangePasswordLevel level;
	union {
		const char *plaintext;
		struct {
			uint32_t old_nt_hash_enc_length;
			uint8_t *old_nt_hash_enc_data;
			uint32_t old_lm_hash_enc_length;
			uint8_t *old_lm_hash_enc_data;
		} response;
	} old_password;
	union {
		const char *plaintext;
		struct {
			uint32_t nt_length;
			uint8_t *nt_data;
			uint32_t lm_length;
			uint8_t *lm_data;
		} response;
	} new_password;
} xgcChangePasswordParams;

typedef int32_t xgcPasswordChangeRejectReason;

typedef enum xgcCredentialCacheLevelCode XGC_ENUM_U32 {
	XGC_CREDENTIAL_CACHE_LEVEL_NTLMSSP = 1
} xgcCredentialCacheLevel;

typedef struct xgcCredentialCacheParams {
	const char *account_name;
	const char *domain_name;
	xgcCredentialCacheLevel level;
	size_t num_blobs;
	xgcNamedBlob *blobs;
} xgcCredentialCacheParams;

typedef struct xgcCredentialCacheInfo {
	size_t num_blobs;
	xgcNamedBlob *blobs;
} xgcCredentialCacheInfo;

/* ---- context, memory, errors ---- */

/* A new context (free with xgcCtxFree), or NULL when memory is short. Opens
 * no socket. It belongs to one thread at a time, unlike the default context,
 * whose exchanges any thread may make. */
KORVI_EXPORT xgcContext *xgcCtxCreate(void) KORVI_NOEXCEPT;
/* Frees the context, closing its connection and buffered enumerations; NULL
 * and the default context are accepted (the default is never freed). */
KORVI_EXPORT void xgcCtxFree(xgcContext *ctx) KORVI_NOEXCEPT;
/* The process-wide default context; never NULL, never to be freed. Any
 * thread may use it: one lock serialises its exchanges. */
KORVI_EXPORT xgcContext *xgcGetGlobalCtx(void) KORVI_NOEXCEPT;
/* One exchange, its transport status mapped to an xgcErr. The caller owns
 * the answer's extra data (nssgated_free_response). */
KORVI_EXPORT xgcErr xgcRequestResponse(xgcContext *ctx, int cmd, struct nssgated_request *request,
                                       struct nssgated_response *response) KORVI_NOEXCEPT;
/* The same over the privileged socket. */
KORVI_EXPORT xgcErr xgcRequestResponsePriv(xgcContext *ctx, int cmd, struct nssgated_request *request,
                                           struct nssgated_response *response) KORVI_NOEXCEPT;
/* A static text (never freed); "unknown xgcErr value" for other codes. */
KORVI_EXPORT const char *xgcErrorString(xgcErr error) KORVI_NOEXCEPT;
/* count x size zeroed bytes in a new block (xgcFreeMemory runs destructor
 * first), or NULL: short memory, size 0, or a block of 32 MiB or more. */
KORVI_EXPORT void *xgcAllocateMemory(size_t count, size_t size, void (*destructor)(void *ptr)) KORVI_NOEXCEPT;
/* Frees a library block; NULL or a block that is not live does nothing. */
KORVI_EXPORT void xgcFreeMemory(void *ptr) KORVI_NOEXCEPT;
/* A block holding a copy of str, or NULL (short memory or NULL str). */
KORVI_EXPORT char *xgcStrDup(const char *str) KORVI_NOEXCEPT;
/* A block of count + 1 NULL text pointers whose destructor frees each heap
 * text (strdup) up to the first NULL, or NULL. */
KORVI_EXPORT const char **xgcAllocateStringArray(uint32_t count) KORVI_NOEXCEPT;
/* Stores a new block with the library's version; XGC_ERR_NO_MEMORY or
 * XGC_ERR_INVALID_PARAM (NULL argument) otherwise, *details untouched. */
KORVI_EXPORT xgcErr xgcLibraryDetails(struct xgcLibraryDetails **details) KORVI_NOEXCEPT;
/* Appends a copy of name and data to the caller's blob array (a block).
 * On failure the caller's count and array are left as they were. */
KORVI_EXPORT xgcErr xgcAddNamedBlob(size_t *num_blobs, xgcNamedBlob **blobs, const char *name, uint32_t flags,
                                    uint8_t *data, size_t length) KORVI_NOEXCEPT;

/* ---- SID and GUID text ---- */

/* Writes the SID text cut like snprintf; returns the whole text's length.
 * NULL sid writes "(NULL SID)" and returns 10. Never allocates. */
KORVI_EXPORT int xgcSidToStringBuf(const xgcDomainSid *sid, char *buf, int buflen) KORVI_NOEXCEPT;
/* Stores a new text block; XGC_ERR_INVALID_SID or XGC_ERR_NO_MEMORY. */
KORVI_EXPORT xgcErr xgcSidToString(const xgcDomainSid *sid, char **string) KORVI_NOEXCEPT;
/* Parses "S-..." text; XGC_ERR_INVALID_PARAM or XGC_ERR_INVALID_SID (the
 * record may be partly written). Never allocates. */
KORVI_EXPORT xgcErr xgcStringToSid(const char *sid_string, xgcDomainSid *sid) KORVI_NOEXCEPT;
/* Stores a new 36-character text block; XGC_ERR_INVALID_PARAM or NO_MEMORY. */
KORVI_EXPORT xgcErr xgcGuidToString(const xgcGuid *guid, char **guid_string) KORVI_NOEXCEPT;
/* Parses GUID text, braces allowed; XGC_ERR_UNKNOWN_FAILURE leaves *guid
 * untouched. Never allocates. */
KORVI_EXPORT xgcErr xgcStringToGuid(const char *guid_string, xgcGuid *guid) KORVI_NOEXCEPT;

/* ---- SID and name lookups (outputs are blocks the caller frees) ---- */

/* A constant name of the type ("Unknown type" outside the table); never allocates. */
KORVI_EXPORT const char *xgcSidTypeString(xgcSidType sid_type) KORVI_NOEXCEPT;

/* On failure no output is written. */
/* The SID and type of domain\name into the caller's records; nothing written
 * on failure. Allocates nothing the caller keeps. */
KORVI_EXPORT xgcErr xgcCtxLookupName(xgcContext *ctx, const char *dom_name, const char *name, xgcDomainSid *sid,
                                     xgcSidType *name_type) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcLookupName(const char *dom_name, const char *name, xgcDomainSid *sid,
                                  xgcSidType *name_type) KORVI_NOEXCEPT;
/* Each output may be NULL; on failure none is written. */
KORVI_EXPORT xgcErr xgcCtxLookupSid(xgcContext *ctx, const xgcDomainSid *sid, char **domain_name, char **name,
                                    xgcSidType *name_type) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcLookupSid(const xgcDomainSid *sid, char **domain_name, char **name,
                                 xgcSidType *name_type) KORVI_NOEXCEPT;
/* Two arrays (blocks with a spare zeroed element); on failure none. */
KORVI_EXPORT xgcErr xgcCtxLookupSids(xgcContext *ctx, const xgcDomainSid *sids, int num_sids,
                                     struct xgcDomainInfo **domains, int *num_domains,
                                     xgcTranslatedName **names) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcLookupSids(const xgcDomainSid *sids, int num_sids, struct xgcDomainInfo **domains,
                                  int *num_domains, xgcTranslatedName **names) KORVI_NOEXCEPT;
/* The domain name (xgcStrDup block), a string array and a type block,
 * all the caller's; XGC_ERR_INVALID_PARAM for no RIDs; nothing on failure. */
KORVI_EXPORT xgcErr xgcCtxLookupRids(xgcContext *ctx, xgcDomainSid *dom_sid, int num_rids, uint32_t *rids,
                                     const char **domain_name, const char ***names, xgcSidType **types) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcLookupRids(xgcDomainSid *dom_sid, int num_rids, uint32_t *rids, const char **domain_name,
                                  const char ***names, xgcSidType **types) KORVI_NOEXCEPT;
/* A block of the user's group SIDs (the caller frees it); nothing on
 * failure, never reads past the answer. */
KORVI_EXPORT xgcErr xgcCtxLookupUserSids(xgcContext *ctx, const xgcDomainSid *user_sid, bool domain_groups_only,
                                         uint32_t *num_sids, xgcDomainSid **sids) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcLookupUserSids(const xgcDomainSid *user_sid, bool domain_groups_only, uint32_t *num_sids,
                                      xgcDomainSid **sids) KORVI_NOEXCEPT;
/* A block of the alias RIDs the SIDs belong to (caller frees); nothing on
 * failure. */
KORVI_EXPORT xgcErr xgcCtxGetSidAliases(xgcContext *ctx, const xgcDomainSid *dom_sid, const xgcDomainSid *sids,
                                        uint32_t num_sids, uint32_t **alias_rids,
                                        uint32_t *num_alias_rids) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGetSidAliases(const xgcDomainSid *dom_sid, const xgcDomainSid *sids, uint32_t num_sids,
                                     uint32_t **alias_rids, uint32_t *num_alias_rids) KORVI_NOEXCEPT;
/* A string array of the domain's user (group) names, the caller's; the
 * count must match the names received, else XGC_ERR_INVALID_RESPONSE. */
KORVI_EXPORT xgcErr xgcCtxListUsers(xgcContext *ctx, const char *domain_name, uint32_t *num_users,
                                    const char ***users) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcListUsers(const char *domain_name, uint32_t *num_users, const char ***users) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxListGroups(xgcContext *ctx, const char *domain_name, uint32_t *num_groups,
                                     const char ***groups) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcListGroups(const char *domain_name, uint32_t *num_groups, const char ***groups) KORVI_NOEXCEPT;
/* Domain and display name blocks (a user's gecos text) and the type, the
 * caller's; nothing on failure. */
KORVI_EXPORT xgcErr xgcCtxGetDisplayName(xgcContext *ctx, const xgcDomainSid *sid, char **pdomain, char **pfullname,
                                         xgcSidType *pname_type) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGetDisplayName(const xgcDomainSid *sid, char **pdomain, char **pfullname,
                                      xgcSidType *pname_type) KORVI_NOEXCEPT;

/* ---- id mapping ---- */

/* One SID to an id and back, the caller's outputs written only on success;
 * XGC_ERR_DOMAIN_NOT_FOUND when the daemon knows no mapping. Allocate
 * nothing the caller keeps. */
KORVI_EXPORT xgcErr xgcCtxSidToUid(xgcContext *ctx, const xgcDomainSid *sid, uid_t *puid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcSidToUid(const xgcDomainSid *sid, uid_t *puid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxSidToGid(xgcContext *ctx, const xgcDomainSid *sid, gid_t *pgid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcSidToGid(const xgcDomainSid *sid, gid_t *pgid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxUidToSid(xgcContext *ctx, uid_t uid, xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcUidToSid(uid_t uid, xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxGidToSid(xgcContext *ctx, gid_t gid, xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGidToSid(gid_t gid, xgcDomainSid *sid) KORVI_NOEXCEPT;
/* A new id from the daemon over its privileged socket;
 * XGC_ERR_NSSGATE_NOT_AVAILABLE without access to it. */
KORVI_EXPORT xgcErr xgcCtxAllocateUid(xgcContext *ctx, uid_t *puid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcAllocateUid(uid_t *puid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxAllocateGid(xgcContext *ctx, gid_t *pgid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcAllocateGid(gid_t *pgid) KORVI_NOEXCEPT;
/* Fills ids[0..num_sids); ids written before a failure stay. */
KORVI_EXPORT xgcErr xgcCtxSidsToUnixIds(xgcContext *ctx, const xgcDomainSid *sids, uint32_t num_sids,
                                        xgcUnixId *ids) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcSidsToUnixIds(const xgcDomainSid *sids, uint32_t num_sids, xgcUnixId *ids) KORVI_NOEXCEPT;

/* Not offered: XGC_ERR_NOT_IMPLEMENTED at once, arguments not looked at. */
KORVI_EXPORT xgcErr xgcCtxQuerySidToUid(xgcContext *ctx, const xgcDomainSid *sid, uid_t *puid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcQuerySidToUid(const xgcDomainSid *sid, uid_t *puid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxQuerySidToGid(xgcContext *ctx, const xgcDomainSid *sid, gid_t *pgid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcQuerySidToGid(const xgcDomainSid *sid, gid_t *pgid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxQueryUidToSid(xgcContext *ctx, uid_t uid, xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcQueryUidToSid(uid_t uid, xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxQueryGidToSid(xgcContext *ctx, gid_t gid, xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcQueryGidToSid(gid_t gid, xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxSetUidMapping(xgcContext *ctx, uid_t uid, const xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcSetUidMapping(uid_t uid, const xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxSetGidMapping(xgcContext *ctx, gid_t gid, const xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcSetGidMapping(gid_t gid, const xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxRemoveUidMapping(xgcContext *ctx, uid_t uid, const xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcRemoveUidMapping(uid_t uid, const xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxRemoveGidMapping(xgcContext *ctx, gid_t gid, const xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcRemoveGidMapping(gid_t gid, const xgcDomainSid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxSetUidHwm(xgcContext *ctx, uid_t uid_hwm) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcSetUidHwm(uid_t uid_hwm) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxSetGidHwm(xgcContext *ctx, gid_t gid_hwm) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcSetGidHwm(gid_t gid_hwm) KORVI_NOEXCEPT;

/* ---- authentication, logon, logoff (secrets are wiped after use) ---- */

/* Plain-level check of a password; no outputs. Wipes the records. */
KORVI_EXPORT xgcErr xgcCtxAuthenticateUser(xgcContext *ctx, const char *username, const char *password) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcAuthenticateUser(const char *username, const char *password) KORVI_NOEXCEPT;
/* *error is set to NULL first; XGC_ERR_AUTH_ERROR with *error when the
 * daemon refused. */
KORVI_EXPORT xgcErr xgcCtxAuthenticateUserEx(xgcContext *ctx, const xgcAuthUserParams *params, xgcAuthUserInfo **info,
                                             xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcAuthenticateUserEx(const xgcAuthUserParams *params, xgcAuthUserInfo **info,
                                          xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
/* Sets the three outputs to NULL first; on success new blocks the caller
 * frees; XGC_ERR_AUTH_ERROR (with *error) when refused. */
KORVI_EXPORT xgcErr xgcCtxLogonUser(xgcContext *ctx, const xgcLogonUserParams *params, xgcLogonUserInfo **info,
                                    xgcAuthErrorInfo **error, xgcUserPasswordPolicyInfo **policy) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcLogonUser(const xgcLogonUserParams *params, xgcLogonUserInfo **info, xgcAuthErrorInfo **error,
                                 xgcUserPasswordPolicyInfo **policy) KORVI_NOEXCEPT;
/* XGC_ERR_AUTH_ERROR (with *error when asked) when the daemon refused. */
KORVI_EXPORT xgcErr xgcCtxLogoffUserEx(xgcContext *ctx, const xgcLogoffUserParams *params,
                                       xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcLogoffUserEx(const xgcLogoffUserParams *params, xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
/* The request status; the answer's NT status is not looked at. */
KORVI_EXPORT xgcErr xgcCtxLogoffUser(xgcContext *ctx, const char *name, uid_t uid,
                                     const char *ccfilename) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcLogoffUser(const char *name, uid_t uid, const char *ccfilename) KORVI_NOEXCEPT;

/* ---- user and group database ---- */

/* Single lookups: a new passwd or group block the caller frees, written
 * only on success; XGC_ERR_DOMAIN_NOT_FOUND for an unknown user or group. */
KORVI_EXPORT xgcErr xgcCtxGetpwnam(xgcContext *ctx, const char *name, struct passwd **pwd) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGetpwnam(const char *name, struct passwd **pwd) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxGetpwuid(xgcContext *ctx, uid_t uid, struct passwd **pwd) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGetpwuid(uid_t uid, struct passwd **pwd) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxGetpwsid(xgcContext *ctx, const xgcDomainSid *sid, struct passwd **pwd) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGetpwsid(const xgcDomainSid *sid, struct passwd **pwd) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxGetgrnam(xgcContext *ctx, const char *name, struct group **grp) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGetgrnam(const char *name, struct group **grp) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxGetgrgid(xgcContext *ctx, gid_t gid, struct group **grp) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGetgrgid(gid_t gid, struct group **grp) KORVI_NOEXCEPT;
/* A block of the user's group ids (caller frees); nothing on failure. */
KORVI_EXPORT xgcErr xgcCtxGetGroups(xgcContext *ctx, const char *namr, uint32_t *num_groups,
                                    gid_t **groups) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGetGroups(const char *namr, uint32_t *num_groups, gid_t **groups) KORVI_NOEXCEPT;
/* Enumeration in batches kept in the context (NULL: the default one): set
 * and end reset it; each get hands out one new block the caller frees,
 * XGC_ERR_DOMAIN_NOT_FOUND at the end. Never hands out what did not arrive. */
KORVI_EXPORT xgcErr xgcCtxSetpwent(xgcContext *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcSetpwent(void) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxEndpwent(xgcContext *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcEndpwent(void) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxGetpwent(xgcContext *ctx, struct passwd **pwd) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGetpwent(struct passwd **pwd) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxSetgrent(xgcContext *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcSetgrent(void) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxEndgrent(xgcContext *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcEndgrent(void) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxGetgrent(xgcContext *ctx, struct group **grp) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGetgrent(struct group **grp) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxGetgrlist(xgcContext *ctx, struct group **grp) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcGetgrlist(struct group **grp) KORVI_NOEXCEPT;

/* ---- daemon, domain and trust information ---- */

/* Whether the daemon answers. Allocates nothing. */
KORVI_EXPORT xgcErr xgcCtxPing(xgcContext *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcPing(void) KORVI_NOEXCEPT;
/* New blocks the caller frees, written only on success. */
KORVI_EXPORT xgcErr xgcCtxInterfaceDetails(xgcContext *ctx, struct xgcInterfaceDetails **details) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcInterfaceDetails(struct xgcInterfaceDetails **details) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxDomainInfo(xgcContext *ctx, const char *domain, struct xgcDomainInfo **info) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcDomainInfo(const char *domain, struct xgcDomainInfo **info) KORVI_NOEXCEPT;
/* *domains NULL and *num_domains 0 on every failure. */
KORVI_EXPORT xgcErr xgcCtxListTrusts(xgcContext *ctx, struct xgcDomainInfo **domains,
                                     size_t *num_domains) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcListTrusts(struct xgcDomainInfo **domains, size_t *num_domains) KORVI_NOEXCEPT;
/* Two string arrays (names and addresses), the caller's; nothing on failure. */
KORVI_EXPORT xgcErr xgcCtxDcInfo(xgcContext *ctx, const char *domain, size_t *num_dcs, const char ***dc_names,
                                 const char ***dc_ips) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcDcInfo(const char *domain, size_t *num_dcs, const char ***dc_names,
                              const char ***dc_ips) KORVI_NOEXCEPT;
/* A new text block the caller frees; nothing on failure. */
KORVI_EXPORT xgcErr xgcCtxResolveWinsByName(xgcContext *ctx, const char *name, char **ip) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcResolveWinsByName(const char *name, char **ip) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxResolveWinsByIP(xgcContext *ctx, const char *ip, char **name) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcResolveWinsByIP(const char *ip, char **name) KORVI_NOEXCEPT;
/* A new record block the caller frees; nothing on failure. */
KORVI_EXPORT xgcErr xgcCtxLookupDomainController(xgcContext *ctx, const char *domain, uint32_t flags,
                                                 xgcDomainControllerInfo **dc_info) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcLookupDomainController(const char *domain, uint32_t flags,
                                              xgcDomainControllerInfo **dc_info) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxLookupDomainControllerEx(xgcContext *ctx, const char *domain, xgcGuid *guid, const char *site,
                                                   uint32_t flags, xgcDomainControllerInfoEx **dc_info) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcLookupDomainControllerEx(const char *domain, xgcGuid *guid, const char *site, uint32_t flags,
                                                xgcDomainControllerInfoEx **dc_info) KORVI_NOEXCEPT;

/* ---- password changes, trust checks, DC ping, credential cache ---- */

/* Any failure, an unreachable daemon included, is XGC_ERR_PWD_CHANGE_FAILED. */
KORVI_EXPORT xgcErr xgcCtxChangeUserPasswordEx(xgcContext *ctx, const xgcChangePasswordParams *params,
                                               xgcAuthErrorInfo **error, xgcPasswordChangeRejectReason *reject_reason,
                                               xgcUserPasswordPolicyInfo **policy) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcChangeUserPasswordEx(const xgcChangePasswordParams *params, xgcAuthErrorInfo **error,
                                            xgcPasswordChangeRejectReason *reject_reason,
                                            xgcUserPasswordPolicyInfo **policy) KORVI_NOEXCEPT;
/* Plain-level change without outputs; wipes the records. */
KORVI_EXPORT xgcErr xgcCtxChangeUserPassword(xgcContext *ctx, const char *username, const char *oldpassword,
                                             const char *newpassword) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcChangeUserPassword(const char *username, const char *oldpassword,
                                          const char *newpassword) KORVI_NOEXCEPT;
/* *dcname (a block the caller frees) is set whatever the NT status;
 * XGC_ERR_AUTH_ERROR when the daemon reports one. */
KORVI_EXPORT xgcErr xgcCtxPingDc2(xgcContext *ctx, const char *domain, xgcAuthErrorInfo **error,
                                  char **dcname) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcPingDc2(const char *domain, xgcAuthErrorInfo **error, char **dcname) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxPingDc(xgcContext *ctx, const char *domain, xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcPingDc(const char *domain, xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
/* Over the privileged socket; XGC_ERR_AUTH_ERROR for a non-zero NT status. */
KORVI_EXPORT xgcErr xgcCtxCheckTrustCredentials(xgcContext *ctx, const char *domain,
                                                xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCheckTrustCredentials(const char *domain, xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCtxChangeTrustCredentials(xgcContext *ctx, const char *domain,
                                                 xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcChangeTrustCredentials(const char *domain, xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
/* *info (required) and *error are set to NULL first. */
KORVI_EXPORT xgcErr xgcCtxCredentialCache(xgcContext *ctx, xgcCredentialCacheParams *params,
                                          xgcCredentialCacheInfo **info, xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCredentialCache(xgcCredentialCacheParams *params, xgcCredentialCacheInfo **info,
                                       xgcAuthErrorInfo **error) KORVI_NOEXCEPT;
/* Hands a password to the daemon's cache; wipes the records. */
KORVI_EXPORT xgcErr xgcCtxCredentialSave(xgcContext *ctx, const char *user, const char *password) KORVI_NOEXCEPT;
KORVI_EXPORT xgcErr xgcCredentialSave(const char *user, const char *password) KORVI_NOEXCEPT;

struct netr_SamInfo3;
/* The identity-mapping daemon's authentication answer as a level-3
 * validation, all copies under mem_ctx (the caller owns it). Returns none on
 * allocation failure, with fewer than two SIDs, or when the primary group
 * is not in the user's domain; never adds NETLOGON_EXTRA_SIDS itself. */
KORVI_EXPORT struct netr_SamInfo3 *xgcAuthUserInfo_to_netr_SamInfo3(HPOOL_CTX *mem_ctx,
                                                                    const xgcAuthUserInfo *info) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
