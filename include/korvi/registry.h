/* The local registry: value types and their string coding, hive names and
 * registry text utilities, the subkey and value containers, the registry
 * database "registry.kvf", back-ends with their hook cache and dispatcher,
 * the registry API over open keys, and the initialisation routines.
 *
 * Key paths are backslash-separated and compared without regard to case.
 * Registry functions return WERROR; back-end fetches return a count or -1
 * and stores a bool. Nothing here takes a lock: the registry belongs to one
 * thread at a time, and the database's transactions serialise processes.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_REGISTRY_H
#define KORVI_REGISTRY_H

#include <iconv.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <korvi/cbuf.h>
#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/util_time.h>
#include <korvi/werror.h>

/* The remote registry's marshalling declares the access bits and the create
 * actions too (bits as macros, actions as enum constants): when it is there
 * it comes first and is used as it is, so the two headers mix in any order. */
#if defined(__has_include)
#if __has_include(<korvi/gen/ndr_winreg.h>)
#include <korvi/gen/ndr_winreg.h>
#define KORVI_REGISTRY_HAVE_WINREG 1
#endif
#endif

KORVI_BEGIN_DECLS

struct security_descriptor;
struct security_token;
struct regsubkey_ctr;
struct regval_ctr;

/* ---- value types and string coding ---- */

/* REG_NONE ... REG_QWORD: enum winreg_Type of <korvi/gen/ndr_misc.h>. */

/* A typed value; data's bytes belong to the record. */
struct registry_value {
	uint32_t type;
	DATA_BLOB data;
};

/* A static name; "Unknown" for a number outside the table. Never NULL. */
KORVI_EXPORT const char *str_regtype(int type) KORVI_NOEXCEPT;
/* The number of the name (any case), -1 when none matches or name is NULL. */
KORVI_EXPORT int regtype_by_string(const char *str) KORVI_NOEXCEPT;
/* *blob's bytes new under mem_ctx; false (blob untouched) when coding fails. */
KORVI_EXPORT bool push_reg_sz(HPOOL_CTX *mem_ctx, DATA_BLOB *blob, const char *s) KORVI_NOEXCEPT;
/* A NULL-terminated list; as push_reg_sz. */
KORVI_EXPORT bool push_reg_multi_sz(HPOOL_CTX *mem_ctx, DATA_BLOB *blob, const char **a) KORVI_NOEXCEPT;
/* *s new under mem_ctx; false (nothing left under mem_ctx) when the data is no REG_SZ. */
KORVI_EXPORT bool pull_reg_sz(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, const char **s) KORVI_NOEXCEPT;
/* *a a new NULL-terminated list under mem_ctx; false as pull_reg_sz. */
KORVI_EXPORT bool pull_reg_multi_sz(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, const char ***a) KORVI_NOEXCEPT;
/* New values under mem_ctx (data under the value); NULL out of memory or when coding fails. */
KORVI_EXPORT struct registry_value *registry_value_dw(HPOOL_CTX *mem_ctx, uint32_t dw) KORVI_NOEXCEPT;
KORVI_EXPORT struct registry_value *registry_value_sz(HPOOL_CTX *mem_ctx, const char *str) KORVI_NOEXCEPT;
KORVI_EXPORT struct registry_value *registry_value_multi_sz(HPOOL_CTX *mem_ctx, const char **str) KORVI_NOEXCEPT;
/* Type difference first, then the data (content, then length). Allocates nothing. */
KORVI_EXPORT int registry_value_cmp(const struct registry_value *v1, const struct registry_value *v2) KORVI_NOEXCEPT;

/* ---- hive names and registry text utilities ---- */

struct hive_info {
	uint32_t handle;
	const char *short_name;
	size_t short_name_len;
	const char *long_name;
	size_t long_name_len;
};

/* The nine predefined hives: handle value, short and long names (constants). */
KORVI_EXPORT extern const struct hive_info HIVE_INFO_HKLM;
KORVI_EXPORT extern const struct hive_info HIVE_INFO_HKCU;
KORVI_EXPORT extern const struct hive_info HIVE_INFO_HKCR;
KORVI_EXPORT extern const struct hive_info HIVE_INFO_HKU;
KORVI_EXPORT extern const struct hive_info HIVE_INFO_HKCC;
KORVI_EXPORT extern const struct hive_info HIVE_INFO_HKDD;
KORVI_EXPORT extern const struct hive_info HIVE_INFO_HKPD;
KORVI_EXPORT extern const struct hive_info HIVE_INFO_HKPT;
KORVI_EXPORT extern const struct hive_info HIVE_INFO_HKPN;
/* The nine records in table order, then NULL. */
KORVI_EXPORT extern const struct hive_info *HIVE_INFO[];

enum fmt_case {
	FMT_CASE_KEEP = 0,
	FMT_CASE_UPPER = 1,
	FMT_CASE_LOWER = 2,
	FMT_CASE_TITLE = 3
};

/* Advances *ptr past a recognised hive name; a static record in *result
 * (may be NULL). False, nothing changed, when no hive name starts there. */
KORVI_EXPORT bool srprs_hive(const char **ptr, const struct hive_info **result) KORVI_NOEXCEPT;
/* A static record, NULL when name starts with no hive name. */
KORVI_EXPORT const struct hive_info *hive_info(const char *name) KORVI_NOEXCEPT;
/* A static or configured name, never a new string. */
KORVI_EXPORT const char *get_charset(const char *c) KORVI_NOEXCEPT;
/* On success the old converter (neither 0 nor -1) is closed and replaced;
 * false leaves it in place. A missing set makes the converter (iconv_t)-1. */
KORVI_EXPORT bool set_iconv(iconv_t *t, const char *to, const char *from) KORVI_NOEXCEPT;
/* Converts srclen bytes into *pdst (a buffer of mem_ctx's tree, grown as
 * needed; a new one under mem_ctx when *pdst is NULL), two zero bytes after the
 * result; the length, or -1: then the buffer is freed and *pdst is NULL. */
KORVI_EXPORT int iconvert_hpool(const void *mem_ctx, iconv_t cd, const char *src, size_t srclen,
                                char **pdst) KORVI_NOEXCEPT;
/* One option "name[=value]" and its trailing commas; name and value new
 * under mem_ctx (each output may be NULL; *value NULL without "="). False
 * (position kept) for an empty name or out of memory. */
KORVI_EXPORT bool srprs_option(const char **ptr, const void *mem_ctx, char **name, char **value) KORVI_NOEXCEPT;
/* Reads up to four bytes at *ptr, stopping at the first byte that differs
 * from every mark: the input must hold four bytes or end in a byte that no
 * mark continues with. Static name, set number; false changes nothing. */
KORVI_EXPORT bool srprs_bom(const char **ptr, const char **name, int *ctype) KORVI_NOEXCEPT;
/* Bytes written to file (0 when the set has no mark). */
KORVI_EXPORT int write_bom(FILE *file, const char *charset, int ctype) KORVI_NOEXCEPT;
/* As cbuf_puts, then the appended bytes changed to the case. */
KORVI_EXPORT int cbuf_puts_case(cbuf *s, const char *str, size_t len, enum fmt_case fmt) KORVI_NOEXCEPT;

/* ---- containers and path utilities ---- */

/* One value of a container; name cut to 255 bytes. */
struct regval_blob {
	char valuename[256];
	uint32_t type;
	uint32_t size;
	uint8_t *data_p;
};

/* Containers are new under mem_ctx; WERR_INVALID_PARAM for a NULL output,
 * WERR_NOMEM with nothing left behind. */
KORVI_EXPORT WERROR regsubkey_ctr_init(HPOOL_CTX *mem_ctx, struct regsubkey_ctr **ctr) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR regsubkey_ctr_reinit(struct regsubkey_ctr *ctr) KORVI_NOEXCEPT;
/* A present name (any case) or NULL changes nothing and is WERR_OK. */
KORVI_EXPORT WERROR regsubkey_ctr_addkey(struct regsubkey_ctr *ctr, const char *keyname) KORVI_NOEXCEPT;
/* WERR_NOT_FOUND for an absent name; the others keep their order. */
KORVI_EXPORT WERROR regsubkey_ctr_delkey(struct regsubkey_ctr *ctr, const char *keyname) KORVI_NOEXCEPT;
KORVI_EXPORT bool regsubkey_ctr_key_exists(struct regsubkey_ctr *ctr, const char *keyname) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t regsubkey_ctr_numkeys(struct regsubkey_ctr *ctr) KORVI_NOEXCEPT;
/* The container's string, NULL at or past the count. */
KORVI_EXPORT char *regsubkey_ctr_specific_key(struct regsubkey_ctr *ctr, uint32_t key_index) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR regsubkey_ctr_set_seqnum(struct regsubkey_ctr *ctr, int seqnum) KORVI_NOEXCEPT;
/* -1 for NULL. */
KORVI_EXPORT int regsubkey_ctr_get_seqnum(struct regsubkey_ctr *ctr) KORVI_NOEXCEPT;

/* *ctr: a new empty value container under mem_ctx. WERR_INVALID_PARAM for a NULL ctr, WERR_NOMEM. */
KORVI_EXPORT WERROR regval_ctr_init(HPOOL_CTX *mem_ctx, struct regval_ctr **ctr) KORVI_NOEXCEPT;
/* The number of values in the container. */
KORVI_EXPORT uint32_t regval_ctr_numvals(struct regval_ctr *ctr) KORVI_NOEXCEPT;
/* The container's values, NULL when absent. */
KORVI_EXPORT struct regval_blob *regval_ctr_specific_value(struct regval_ctr *ctr, uint32_t idx) KORVI_NOEXCEPT;
KORVI_EXPORT bool regval_ctr_value_exists(struct regval_ctr *ctr, const char *value) KORVI_NOEXCEPT;
KORVI_EXPORT struct regval_blob *regval_ctr_getvalue(struct regval_ctr *ctr, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT struct regval_blob *regval_ctr_value_byname(struct regval_ctr *ctr, const char *value) KORVI_NOEXCEPT;
/* A new value under mem_ctx; NULL out of memory or for a negative size. */
KORVI_EXPORT struct regval_blob *regval_compose(HPOOL_CTX *mem_ctx, const char *name, uint32_t type,
                                                const uint8_t *data_p, int size) KORVI_NOEXCEPT;
/* The new count; 0 on failure, after which the container reads as empty. */
KORVI_EXPORT int regval_ctr_addvalue(struct regval_ctr *ctr, const char *name, uint32_t type, const uint8_t *data_p,
                                     int size) KORVI_NOEXCEPT;
/* As regval_ctr_addvalue; -1 when the string cannot be coded. */
KORVI_EXPORT int regval_ctr_addvalue_sz(struct regval_ctr *ctr, const char *name, const char *data) KORVI_NOEXCEPT;
KORVI_EXPORT int regval_ctr_addvalue_multi_sz(struct regval_ctr *ctr, const char *name,
                                              const char **data) KORVI_NOEXCEPT;
KORVI_EXPORT int regval_ctr_copyvalue(struct regval_ctr *ctr, struct regval_blob *val) KORVI_NOEXCEPT;
/* The count after removing the first value of that name (any case). */
KORVI_EXPORT int regval_ctr_delvalue(struct regval_ctr *ctr, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR regval_ctr_set_seqnum(struct regval_ctr *ctr, int seqnum) KORVI_NOEXCEPT;
KORVI_EXPORT int regval_ctr_get_seqnum(struct regval_ctr *ctr) KORVI_NOEXCEPT;
/* The value's fields (its own name buffer and data). */
KORVI_EXPORT char *regval_name(struct regval_blob *val) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t regval_type(struct regval_blob *val) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t regval_size(struct regval_blob *val) KORVI_NOEXCEPT;
KORVI_EXPORT uint8_t *regval_data_p(struct regval_blob *val) KORVI_NOEXCEPT;

/* Upper case, no leading, trailing or doubled-at-the-end backslashes; new
 * under mem_ctx, NULL out of memory. */
KORVI_EXPORT char *normalize_reg_path(HPOOL_CTX *mem_ctx, const char *keyname) KORVI_NOEXCEPT;
/* Cut path in place at its first (reg_split_path) or last (reg_split_key)
 * backslash; the outputs point into path. False only for a NULL path. */
KORVI_EXPORT bool reg_split_path(char *path, char **base, char **new_path) KORVI_NOEXCEPT;
KORVI_EXPORT bool reg_split_key(char *path, char **base, char **key) KORVI_NOEXCEPT;
/* Points into a new copy under mem_ctx; NULL for an empty path or out of memory. */
KORVI_EXPORT char *reg_remaining_path(HPOOL_CTX *mem_ctx, const char *key) KORVI_NOEXCEPT;

/* ---- back-ends ---- */

/* A back-end; every slot may be NULL. key is the key path as the caller
 * spelled it. */
struct registry_ops {
	int (*fetch_subkeys)(const char *key, struct regsubkey_ctr *subkey_ctr);
	int (*fetch_values)(const char *key, struct regval_ctr *val);
	bool (*store_subkeys)(const char *key, struct regsubkey_ctr *subkeys);
	WERROR (*create_subkey)(const char *key, const char *subkey);
	WERROR (*delete_subkey)(const char *key, const char *subkey, bool lazy);
	bool (*store_values)(const char *key, struct regval_ctr *val);
	bool (*reg_access_check)(const char *keyname, uint32_t requested, uint32_t *granted,
	                         const struct security_token *token);
	WERROR (*get_secdesc)(HPOOL_CTX *mem_ctx, const char *key, struct security_descriptor **psecdesc);
	WERROR (*set_secdesc)(const char *key, struct security_descriptor *sec_desc);
	bool (*subkeys_need_update)(struct regsubkey_ctr *subkeys);
	bool (*values_need_update)(struct regval_ctr *values);
};

/* An open key's identity, rights and back-end. */
struct registry_key_handle {
	uint32_t type;
	char *name;
	uint32_t access_granted;
	const struct registry_ops *ops;
};

/* An open key: freeing it drops its reference on the registry database. */
struct registry_key {
	struct registry_key_handle *key;
	struct regsubkey_ctr *subkeys;
	struct regval_ctr *values;
	struct security_token *token;
};

/* The registry database back-end, and the configuration key's: the database's operations, with access for disk
 * operators only and a security descriptor of its own. */
KORVI_EXPORT extern const struct registry_ops regdb_ops;
KORVI_EXPORT extern const struct registry_ops smbconf_reg_ops;

/* ---- registry database ---- */

/* Counted opening (creating and upgrading); WERR_CAN_NOT_COMPLETE for an
 * unknown stored version. */
KORVI_EXPORT WERROR regdb_init(void) KORVI_NOEXCEPT;
/* Counted opening of an existing file, no version check. */
KORVI_EXPORT WERROR regdb_open(void) KORVI_NOEXCEPT;
/* Always WERR_OK; harmless with nothing open. */
KORVI_EXPORT WERROR regdb_close(void) KORVI_NOEXCEPT;
/* WERR_REG_IO_FAILURE on any failure (also with nothing open). */
KORVI_EXPORT WERROR regdb_transaction_start(void) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR regdb_transaction_commit(void) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR regdb_transaction_cancel(void) KORVI_NOEXCEPT;
/* -1 with nothing open. */
KORVI_EXPORT int regdb_get_seqnum(void) KORVI_NOEXCEPT;
/* The key and every key above it exist afterwards, or nothing changed;
 * WERR_INVALID_PARAM for a path outside every hive. */
KORVI_EXPORT WERROR init_registry_key(const char *add_path) KORVI_NOEXCEPT;
/* The built-in keys and values, all in one transaction. */
KORVI_EXPORT WERROR init_registry_data(void) KORVI_NOEXCEPT;

/* The slots of regdb_ops; the database must be open. Keys outside every
 * hive are refused (-1, false, WERR_INVALID_PARAM). */
KORVI_EXPORT int regdb_fetch_keys(const char *key, struct regsubkey_ctr *ctr) KORVI_NOEXCEPT;
KORVI_EXPORT int regdb_fetch_values(const char *key, struct regval_ctr *values) KORVI_NOEXCEPT;
KORVI_EXPORT bool regdb_store_keys(const char *key, struct regsubkey_ctr *ctr) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR regdb_create_subkey(const char *key, const char *subkey) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR regdb_delete_subkey(const char *key, const char *subkey, bool lazy) KORVI_NOEXCEPT;
KORVI_EXPORT bool regdb_store_values(const char *key, struct regval_ctr *values) KORVI_NOEXCEPT;
/* *psecdesc new under mem_ctx; WERR_BADFILE without a stored descriptor. */
KORVI_EXPORT WERROR regdb_get_secdesc(HPOOL_CTX *mem_ctx, const char *key,
                                      struct security_descriptor **psecdesc) KORVI_NOEXCEPT;
/* NULL removes the stored descriptor. */
KORVI_EXPORT WERROR regdb_set_secdesc(const char *key, struct security_descriptor *secdesc) KORVI_NOEXCEPT;
KORVI_EXPORT bool regdb_subkeys_need_update(struct regsubkey_ctr *subkeys) KORVI_NOEXCEPT;
KORVI_EXPORT bool regdb_values_need_update(struct regval_ctr *values) KORVI_NOEXCEPT;

/* ---- hook cache and dispatcher ---- */

/* Makes the registry of back-ends by path, with the database back-end at the root (WERR_OK when made already);
 * WERR_NOMEM. */
KORVI_EXPORT WERROR reghook_cache_init(void) KORVI_NOEXCEPT;
/* ops must live for the rest of the process; a path registered again gets
 * the new ops. WERR_NOMEM before reghook_cache_init. */
KORVI_EXPORT WERROR reghook_cache_add(const char *keyname, const struct registry_ops *ops) KORVI_NOEXCEPT;
/* The deepest registered back-end along the path; NULL before
 * reghook_cache_init or for a NULL path. */
KORVI_EXPORT const struct registry_ops *reghook_cache_find(const char *keyname) KORVI_NOEXCEPT;
KORVI_EXPORT void reghook_dump_cache(int debuglevel) KORVI_NOEXCEPT;

/* Dispatch to the key's back-end: store the subkeys or values (false when the back-end cannot or fails), create or
 * delete a subkey (WERR_NOT_SUPPORTED without that operation, else its result), fetch the subkeys or values into the
 * container (their count, -1 when the back-end cannot or fails). */
KORVI_EXPORT bool store_reg_keys(struct registry_key_handle *key, struct regsubkey_ctr *subkeys) KORVI_NOEXCEPT;
KORVI_EXPORT bool store_reg_values(struct registry_key_handle *key, struct regval_ctr *val) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR create_reg_subkey(struct registry_key_handle *key, const char *subkey) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR delete_reg_subkey(struct registry_key_handle *key, const char *subkey, bool lazy) KORVI_NOEXCEPT;
KORVI_EXPORT int fetch_reg_keys(struct registry_key_handle *key, struct regsubkey_ctr *subkey_ctr) KORVI_NOEXCEPT;
KORVI_EXPORT int fetch_reg_values(struct registry_key_handle *key, struct regval_ctr *val) KORVI_NOEXCEPT;
/* True when the token gets requested; *granted the rights it got. */
KORVI_EXPORT bool regkey_access_check(struct registry_key_handle *key, uint32_t requested, uint32_t *granted,
                                      const struct security_token *token) KORVI_NOEXCEPT;
/* *psecdesc new under mem_ctx: the back-end's, else the default descriptor. */
KORVI_EXPORT WERROR regkey_get_secdesc(HPOOL_CTX *mem_ctx, struct registry_key_handle *key,
                                       struct security_descriptor **psecdesc) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR regkey_set_secdesc(struct registry_key_handle *key,
                                       struct security_descriptor *psecdesc) KORVI_NOEXCEPT;
KORVI_EXPORT bool reg_subkeys_need_update(struct registry_key_handle *key,
                                          struct regsubkey_ctr *subkeys) KORVI_NOEXCEPT;
KORVI_EXPORT bool reg_values_need_update(struct registry_key_handle *key, struct regval_ctr *values) KORVI_NOEXCEPT;

/* ---- registry API ---- */

/* KEY_* bits: those of the remote registry's marshalling when it is there. */
#ifndef KEY_QUERY_VALUE
#define KEY_QUERY_VALUE        (0x00001)
#define KEY_SET_VALUE          (0x00002)
#define KEY_CREATE_SUB_KEY     (0x00004)
#define KEY_ENUMERATE_SUB_KEYS (0x00008)
#define KEY_NOTIFY             (0x00010)
#define KEY_CREATE_LINK        (0x00020)
#endif
#define KEY_READ       0x20019
#define KEY_WRITE      0x20006
#define KEY_ALL_ACCESS 0xF003F

#ifndef KORVI_REGISTRY_HAVE_WINREG
#define REG_CREATED_NEW_KEY     1
#define REG_OPENED_EXISTING_KEY 2
#endif

/* Every key and value handed out is new under mem_ctx; outputs are written
 * only on success. WERR_ACCESS_DENIED when the key lacks the right. */
KORVI_EXPORT WERROR reg_openhive(HPOOL_CTX *mem_ctx, const char *hive, uint32_t desired_access,
                                 const struct security_token *token, struct registry_key **pkey) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_openkey(HPOOL_CTX *mem_ctx, struct registry_key *parent, const char *path,
                                uint32_t desired_access, struct registry_key **pkey) KORVI_NOEXCEPT;
/* last_write_time may be NULL (it is always 0). */
KORVI_EXPORT WERROR reg_enumkey(HPOOL_CTX *mem_ctx, struct registry_key *key, uint32_t idx, char **name,
                                NTTIME *last_write_time) KORVI_NOEXCEPT;
/* pname may be NULL. */
KORVI_EXPORT WERROR reg_enumvalue(HPOOL_CTX *mem_ctx, struct registry_key *key, uint32_t idx, char **pname,
                                  struct registry_value **pval) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_queryvalue(HPOOL_CTX *mem_ctx, struct registry_key *key, const char *name,
                                   struct registry_value **pval) KORVI_NOEXCEPT;
/* One slot per name, zeroed where nothing matched; with num_names 0 the
 * outputs stay untouched. */
KORVI_EXPORT WERROR reg_querymultiplevalues(HPOOL_CTX *mem_ctx, struct registry_key *key, uint32_t num_names,
                                            const char **names, uint32_t *pnum_vals,
                                            struct registry_value **pvals) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_queryinfokey(struct registry_key *key, uint32_t *num_subkeys, uint32_t *max_subkeylen,
                                     uint32_t *max_subkeysize, uint32_t *num_values, uint32_t *max_valnamelen,
                                     uint32_t *max_valbufsize, uint32_t *secdescsize,
                                     NTTIME *last_changed_time) KORVI_NOEXCEPT;
/* paction may be NULL. The whole path lands, or nothing. */
KORVI_EXPORT WERROR reg_createkey(HPOOL_CTX *ctx, struct registry_key *parent, const char *subkeypath,
                                  uint32_t desired_access, struct registry_key **pkey,
                                  uint32_t *paction) KORVI_NOEXCEPT;
/* WERR_ACCESS_DENIED for a key with subkeys. */
KORVI_EXPORT WERROR reg_deletekey(struct registry_key *parent, const char *path) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_setvalue(struct registry_key *key, const char *name,
                                 const struct registry_value *val) KORVI_NOEXCEPT;
/* WERR_BADFILE for a missing value. */
KORVI_EXPORT WERROR reg_deletevalue(struct registry_key *key, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_deleteallvalues(struct registry_key *key) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_getkeysecurity(HPOOL_CTX *mem_ctx, struct registry_key *key,
                                       struct security_descriptor **psecdesc) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_setkeysecurity(struct registry_key *key, struct security_descriptor *psecdesc) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_getversion(uint32_t *version) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_deletekey_recursive(struct registry_key *parent, const char *path) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_deletesubkeys_recursive(struct registry_key *parent, const char *path) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_open_path(HPOOL_CTX *mem_ctx, const char *orig_path, uint32_t desired_access,
                                  const struct security_token *token, struct registry_key **pkey) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR reg_create_path(HPOOL_CTX *mem_ctx, const char *orig_path, uint32_t desired_access,
                                    const struct security_token *token, uint32_t *paction,
                                    struct registry_key **pkey) KORVI_NOEXCEPT;
/* WERR_INVALID_PARAM for a hive alone. */
KORVI_EXPORT WERROR reg_delete_path(const struct security_token *token, const char *orig_path) KORVI_NOEXCEPT;

/* ---- initialisation ---- */

#define KEY_SMBCONF "HKLM\\SOFTWARE\\Korvi\\smbconf"

/* Opens the registry database, makes the back-end registry and writes the keys and values every registry has, then
 * closes the database (unless others hold it); the first failure's WERROR. */
KORVI_EXPORT WERROR registry_init_basic(void) KORVI_NOEXCEPT;
/* NULL: KEY_SMBCONF. Leaves the database closed (unless others hold it). */
KORVI_EXPORT WERROR registry_init_smbconf(const char *keyname) KORVI_NOEXCEPT;
/* *ptoken new under mem_ctx, written only on NT_STATUS_OK. */
KORVI_EXPORT NTSTATUS registry_create_admin_token(HPOOL_CTX *mem_ctx, struct security_token **ptoken) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
