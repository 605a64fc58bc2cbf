/* NDR marshalling engine: push, pull and print contexts, the flags word,
 * alignment, error codes, scalar, string, array, pointer, relative-pointer
 * and sub-context routines, printing, and the interface-table registry.
 *
 * Every push routine takes (push context, element flags, value), every pull
 * routine (pull context, element flags, address of the value), every print
 * routine (print context, member name, value); all marshalling routines
 * return an ndr_err_code (0 = success). */
#ifndef KORVI_NDR_H
#define KORVI_NDR_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/charset.h>
#include <korvi/data_blob.h>
#include <korvi/ntstatus.h>
#include <korvi/werror.h>
#include <korvi/hresult.h>
#include <korvi/util_time.h>

KORVI_BEGIN_DECLS

/* ------------------------------------------------------------------ */
/* Base records the engine needs (GUID and syntax id are marshalled by
 * generated/hand-written code elsewhere; their layout lives here). */

#ifndef KORVI_STRUCT_GUID_DEFINED
#define KORVI_STRUCT_GUID_DEFINED
struct GUID {
	uint32_t time_low;
	uint16_t time_mid;
	uint16_t time_hi_and_version;
	uint8_t clock_seq[2];
	uint8_t node[6];
};
#endif

#ifndef KORVI_STRUCT_NDR_SYNTAX_ID_DEFINED
#define KORVI_STRUCT_NDR_SYNTAX_ID_DEFINED
struct ndr_syntax_id {
	struct GUID uuid;
	uint32_t if_version; /* major in the low 16 bits, minor in the high */
};
#endif

KORVI_EXPORT extern const struct ndr_syntax_id ndr_transfer_syntax_ndr;
KORVI_EXPORT extern const struct ndr_syntax_id ndr_transfer_syntax_ndr64;
KORVI_EXPORT extern const struct ndr_syntax_id ndr_syntax_id_null;

/* ------------------------------------------------------------------ */
/* Flags */

/* element flags (second argument of type routines) */
#define NDR_SCALARS 0x100
#define NDR_BUFFERS 0x200
/* call flags (second argument of call routines) */
#define NDR_IN         0x10
#define NDR_OUT        0x20
#define NDR_BOTH       (NDR_IN | NDR_OUT)
#define NDR_SET_VALUES 0x40

/* the flags word */
#define NDR_FLAG_BIGENDIAN                  0x1u
#define NDR_FLAG_NOALIGN                    0x2u
#define NDR_FLAG_STR_DOS                    0x4u
#define NDR_FLAG_STR_LEN4                   0x8u
#define NDR_FLAG_STR_SIZE4                  0x10u
#define NDR_FLAG_STR_NOTERM                 0x20u
#define NDR_FLAG_STR_NULLTERM               0x40u
#define NDR_FLAG_STR_SIZE2                  0x80u
#define NDR_FLAG_STR_BYTESIZE               0x100u
#define NDR_FLAG_STR_CONFORMANT             0x400u
#define NDR_FLAG_STR_CHARLEN                0x800u
#define NDR_FLAG_STR_UTF8                   0x1000u
#define NDR_FLAG_STR_RAW8                   0x2000u
#define NDR_FLAG_NO_COMPRESSION             0x8000u
#define NDR_FLAG_INCOMPLETE_BUFFER          0x10000u
#define NDR_FLAG_SUBCONTEXT_NO_UNREAD_BYTES 0x20000u
#define NDR_FLAG_NO_UNREAD_BYTES            NDR_FLAG_SUBCONTEXT_NO_UNREAD_BYTES
#define NDR_FLAG_NO_RELATIVE_REVERSE        0x40000u
#define NDR_FLAG_RELATIVE_REVERSE           0x80000u
#define NDR_FLAG_REF_ALLOC                  0x100000u
#define NDR_FLAG_REMAINING                  0x200000u
#define NDR_FLAG_ALIGN2                     0x400000u
#define NDR_FLAG_ALIGN4                     0x800000u
#define NDR_FLAG_ALIGN8                     0x1000000u
#define NDR_FLAG_PRINT_ARRAY_HEX            0x2000000u
#define NDR_FLAG_PRINT_HEX                  NDR_FLAG_PRINT_ARRAY_HEX
#define NDR_FLAG_PRINT_SET_VALUES           0x4000000u
#define NDR_FLAG_LITTLE_ENDIAN              0x8000000u
#define NDR_FLAG_PAD_CHECK                  0x10000000u
#define NDR_FLAG_NDR64                      0x20000000u
#define NDR_FLAG_OBJECT_PRESENT             0x40000000u
#define NDR_FLAG_NO_NDR_SIZE                0x80000000u
#define NDR_FLAG_SIZE_ONLY                  NDR_FLAG_NO_NDR_SIZE

#define NDR_STRING_FLAGS                    0x7FFCu
#define NDR_ALIGN_FLAGS                     (NDR_FLAG_NOALIGN | NDR_FLAG_REMAINING | NDR_FLAG_ALIGN2 | NDR_FLAG_ALIGN4 | NDR_FLAG_ALIGN8)

/* Sub-context header sizes beyond 0, 2 and 4. */
#define NDR_SUBCONTEXT_TYPE_SERIALIZATION ((size_t)0xFFFFFC01u)
#define NDR_SUBCONTEXT_PIPE_VIEW          ((size_t)0xFFFFFFFFu)

/* ------------------------------------------------------------------ */
/* Error codes */

enum ndr_err_code {
	NDR_ERR_SUCCESS = 0,
	NDR_ERR_ARRAY_SIZE,
	NDR_ERR_BAD_SWITCH,
	NDR_ERR_OFFSET,
	NDR_ERR_RELATIVE,
	NDR_ERR_CHARCNV,
	NDR_ERR_LENGTH,
	NDR_ERR_SUBCONTEXT,
	NDR_ERR_COMPRESSION,
	NDR_ERR_STRING,
	NDR_ERR_VALIDATE,
	NDR_ERR_BUFSIZE,
	NDR_ERR_ALLOC,
	NDR_ERR_RANGE,
	NDR_ERR_TOKEN,
	NDR_ERR_IPV4ADDRESS,
	NDR_ERR_IPV6ADDRESS,
	NDR_ERR_INVALID_POINTER,
	NDR_ERR_UNREAD_BYTES,
	NDR_ERR_NDR64,
	NDR_ERR_FLAGS,
	NDR_ERR_INCOMPLETE_BUFFER
};

#define NDR_ERR_CODE_IS_SUCCESS(x) ((x) == NDR_ERR_SUCCESS)

/* Return the error of a step at once. */
#define NDR_CHECK(call)                                         \
	do {                                                    \
		enum ndr_err_code ndr_check_err_ = (call);      \
		if (!NDR_ERR_CODE_IS_SUCCESS(ndr_check_err_)) { \
			return ndr_check_err_;                  \
		}                                               \
	} while (0)

/* ------------------------------------------------------------------ */
/* Token lists: keyed facts carried inside a context. */

struct ndr_token_list {
	struct ndr_token_list *next;
	struct ndr_token_list *prev; /* head: the tail */
	const void *key;
	uint32_t value;
};

typedef int (*ndr_token_cmp_fn_t)(const void *node_key, const void *key);

/* ------------------------------------------------------------------ */
/* Contexts */

struct ndr_push {
	uint32_t flags;
	uint8_t *data;
	uint32_t alloc_size;
	uint32_t offset;
	uint32_t relative_base_offset;
	uint32_t relative_end_offset;
	struct ndr_token_list *relative_base_list;
	struct ndr_token_list *switch_list;
	struct ndr_token_list *relative_list;
	struct ndr_token_list *relative_begin_list;
	struct ndr_token_list *nbt_string_list;
	struct ndr_token_list *dns_string_list;
	struct ndr_token_list *full_ptr_list;
	uint32_t ptr_count;
};

struct ndr_pull {
	uint32_t flags;
	const uint8_t *data;
	uint32_t data_size;
	uint32_t offset;
	uint32_t relative_highest_offset;
	uint32_t relative_base_offset;
	uint32_t relative_rap_convert;
	struct ndr_token_list *relative_base_list;
	struct ndr_token_list *relative_list;
	struct ndr_token_list *array_size_list;
	struct ndr_token_list *array_length_list;
	struct ndr_token_list *switch_list;
	HPOOL_CTX *current_mem_ctx;
	uint32_t ptr_count;
};

struct ndr_print {
	uint32_t flags;
	uint32_t depth;
	struct ndr_token_list *switch_list;
	void (*print)(struct ndr_print *, const char *, ...) KORVI_PRINTF(2, 3);
	void *private_data;
	bool no_newline;
};

typedef enum ndr_err_code (*ndr_push_flags_fn_t)(struct ndr_push *, int ndr_flags, const void *);
typedef enum ndr_err_code (*ndr_pull_flags_fn_t)(struct ndr_pull *, int ndr_flags, void *);
typedef void (*ndr_print_fn_t)(struct ndr_print *, const char *name, const void *);
typedef void (*ndr_print_function_t)(struct ndr_print *, const char *name, int flags, const void *);

/* ------------------------------------------------------------------ */
/* Contexts, buffers, flags, errors (whole-record routines included) */

KORVI_EXPORT struct ndr_push *ndr_push_init_ctx(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT DATA_BLOB ndr_push_blob(struct ndr_push *ndr) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_expand(struct ndr_push *ndr, uint32_t extra_size) KORVI_NOEXCEPT;
KORVI_EXPORT struct ndr_pull *ndr_pull_init_blob(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_advance(struct ndr_pull *ndr, uint32_t size) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_append(struct ndr_pull *ndr, DATA_BLOB *blob) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_pop(struct ndr_pull *ndr) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_set_flags(uint32_t *pflags, uint32_t new_flags) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_pull_error(struct ndr_pull *ndr, enum ndr_err_code code, const char *format,
                                              ...) KORVI_NOEXCEPT KORVI_PRINTF(3, 4);
KORVI_EXPORT enum ndr_err_code ndr_push_error(struct ndr_push *ndr, enum ndr_err_code code, const char *format,
                                              ...) KORVI_NOEXCEPT KORVI_PRINTF(3, 4);

KORVI_EXPORT size_t ndr_align_size(uint32_t offset, size_t n) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_align(struct ndr_push *ndr, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_align(struct ndr_pull *ndr, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_union_align(struct ndr_push *ndr, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_union_align(struct ndr_pull *ndr, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_trailer_align(struct ndr_push *ndr, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_trailer_align(struct ndr_pull *ndr, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_check_padding(struct ndr_pull *ndr, size_t n) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_push_struct_blob(DATA_BLOB *blob, HPOOL_CTX *mem_ctx, const void *p,
                                                    ndr_push_flags_fn_t fn) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_union_blob(DATA_BLOB *blob, HPOOL_CTX *mem_ctx, const void *p, uint32_t level,
                                                   ndr_push_flags_fn_t fn) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_struct_blob(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p,
                                                    ndr_pull_flags_fn_t fn) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_struct_blob_all(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p,
                                                        ndr_pull_flags_fn_t fn) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_union_blob(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p, uint32_t level,
                                                   ndr_pull_flags_fn_t fn) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_union_blob_all(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p,
                                                       uint32_t level, ndr_pull_flags_fn_t fn) KORVI_NOEXCEPT;
KORVI_EXPORT size_t ndr_size_struct(const void *p, uint32_t flags, ndr_push_flags_fn_t push) KORVI_NOEXCEPT;
KORVI_EXPORT size_t ndr_size_union(const void *p, uint32_t flags, uint32_t level,
                                   ndr_push_flags_fn_t push) KORVI_NOEXCEPT;

KORVI_EXPORT const char *ndr_map_error2string(enum ndr_err_code ndr_err) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS ndr_map_error2ntstatus(enum ndr_err_code ndr_err) KORVI_NOEXCEPT;
KORVI_EXPORT int ndr_map_error2errno(enum ndr_err_code ndr_err) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Scalars and basic types */

#define NDR_SCALAR_PROTO(t, type)                                                                                 \
	KORVI_EXPORT enum ndr_err_code ndr_push_##t(struct ndr_push *ndr, int ndr_flags, type v) KORVI_NOEXCEPT;  \
	KORVI_EXPORT enum ndr_err_code ndr_pull_##t(struct ndr_pull *ndr, int ndr_flags, type *v) KORVI_NOEXCEPT; \
	KORVI_EXPORT void ndr_print_##t(struct ndr_print *ndr, const char *name, type v) KORVI_NOEXCEPT;

NDR_SCALAR_PROTO(int8, int8_t)
NDR_SCALAR_PROTO(uint8, uint8_t)
NDR_SCALAR_PROTO(int16, int16_t)
NDR_SCALAR_PROTO(uint16, uint16_t)
NDR_SCALAR_PROTO(uint1632, uint16_t)
NDR_SCALAR_PROTO(int32, int32_t)
NDR_SCALAR_PROTO(uint32, uint32_t)
NDR_SCALAR_PROTO(uint3264, uint32_t)
NDR_SCALAR_PROTO(udlong, uint64_t)
NDR_SCALAR_PROTO(udlongr, uint64_t)
NDR_SCALAR_PROTO(dlong, int64_t)
NDR_SCALAR_PROTO(hyper, uint64_t)
NDR_SCALAR_PROTO(double, double)
NDR_SCALAR_PROTO(NTSTATUS, NTSTATUS)
NDR_SCALAR_PROTO(WERROR, WERROR)
NDR_SCALAR_PROTO(HRESULT, HRESULT)
NDR_SCALAR_PROTO(time_t, time_t)
NDR_SCALAR_PROTO(NTTIME, NTTIME)
NDR_SCALAR_PROTO(NTTIME_hyper, NTTIME)
NDR_SCALAR_PROTO(NTTIME_1sec, NTTIME)
NDR_SCALAR_PROTO(uid_t, uid_t)
NDR_SCALAR_PROTO(gid_t, gid_t)
NDR_SCALAR_PROTO(pointer, void *)
#undef NDR_SCALAR_PROTO

/* enumerations of each wire width (values printed by ndr_print_enum) */
KORVI_EXPORT enum ndr_err_code ndr_push_enum_uint8(struct ndr_push *ndr, int ndr_flags, uint8_t v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_enum_uint8(struct ndr_pull *ndr, int ndr_flags, uint8_t *v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_enum_uint16(struct ndr_push *ndr, int ndr_flags, uint16_t v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_enum_uint16(struct ndr_pull *ndr, int ndr_flags, uint16_t *v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_enum_uint32(struct ndr_push *ndr, int ndr_flags, uint32_t v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_enum_uint32(struct ndr_pull *ndr, int ndr_flags, uint32_t *v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_enum_uint1632(struct ndr_push *ndr, int ndr_flags, uint16_t v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_enum_uint1632(struct ndr_pull *ndr, int ndr_flags, uint16_t *v) KORVI_NOEXCEPT;

KORVI_EXPORT void ndr_print_int3264(struct ndr_print *ndr, const char *name, int32_t v) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_bool(struct ndr_print *ndr, const char *name, bool b) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_push_timespec(struct ndr_push *ndr, int ndr_flags,
                                                 const struct timespec *t) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_timespec(struct ndr_pull *ndr, int ndr_flags,
                                                 struct timespec *t) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_timespec(struct ndr_print *ndr, const char *name, const struct timespec *t) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_timeval(struct ndr_push *ndr, int ndr_flags,
                                                const struct timeval *t) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_timeval(struct ndr_pull *ndr, int ndr_flags, struct timeval *t) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_timeval(struct ndr_print *ndr, const char *name, const struct timeval *t) KORVI_NOEXCEPT;

/* addresses: text in memory; pulled text hangs below current_mem_ctx */
KORVI_EXPORT enum ndr_err_code ndr_push_ipv4address(struct ndr_push *ndr, int ndr_flags,
                                                    const char *address) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_ipv4address(struct ndr_pull *ndr, int ndr_flags,
                                                    const char **address) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_ipv4address(struct ndr_print *ndr, const char *name, const char *address) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_ipv6address(struct ndr_push *ndr, int ndr_flags,
                                                    const char *address) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_ipv6address(struct ndr_pull *ndr, int ndr_flags,
                                                    const char **address) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_ipv6address(struct ndr_print *ndr, const char *name, const char *address) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_push_DATA_BLOB(struct ndr_push *ndr, int ndr_flags, DATA_BLOB blob) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_DATA_BLOB(struct ndr_pull *ndr, int ndr_flags, DATA_BLOB *blob) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_DATA_BLOB(struct ndr_print *ndr, const char *name, DATA_BLOB r) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_size_DATA_BLOB(int ret, const DATA_BLOB *data, uint32_t flags) KORVI_NOEXCEPT;

/* raw bytes */
KORVI_EXPORT enum ndr_err_code ndr_push_bytes(struct ndr_push *ndr, const uint8_t *data, uint32_t n) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_zero(struct ndr_push *ndr, uint32_t n) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_bytes(struct ndr_pull *ndr, uint8_t *data, uint32_t n) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_array_uint8(struct ndr_push *ndr, int ndr_flags, const uint8_t *data,
                                                    uint32_t n) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_array_uint8(struct ndr_pull *ndr, int ndr_flags, uint8_t *data,
                                                    uint32_t n) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_array_uint8(struct ndr_print *ndr, const char *name, const uint8_t *data,
                                        uint32_t count) KORVI_NOEXCEPT;

/* referent ids */
KORVI_EXPORT enum ndr_err_code ndr_push_unique_ptr(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_full_ptr(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_ref_ptr(struct ndr_push *ndr) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_generic_ptr(struct ndr_pull *ndr, uint32_t *v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_ref_ptr(struct ndr_pull *ndr, uint32_t *v) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Strings */

KORVI_EXPORT enum ndr_err_code ndr_push_string(struct ndr_push *ndr, int ndr_flags, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_string(struct ndr_pull *ndr, int ndr_flags, const char **s) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_string_array(struct ndr_push *ndr, int ndr_flags,
                                                     const char **a) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_string_array(struct ndr_pull *ndr, int ndr_flags,
                                                     const char ***a) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_charset(struct ndr_push *ndr, int ndr_flags, const char *var, uint32_t length,
                                                uint8_t byte_mul, charset_t chset) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_charset(struct ndr_pull *ndr, int ndr_flags, const char **var, uint32_t length,
                                                uint8_t byte_mul, charset_t chset) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_charset_to_null(struct ndr_pull *ndr, int ndr_flags, const char **var,
                                                        uint32_t length, uint8_t byte_mul,
                                                        charset_t chset) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_check_string_terminator(struct ndr_pull *ndr, uint32_t count,
                                                           uint32_t element_size) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_string_length(const void *data, uint32_t element_size) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_charset_length(const void *var, charset_t chset) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_string_array_size(struct ndr_push *ndr, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_size_string(int ret, const char *const *string, uint32_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_size_string_array(const char **a, uint32_t count, uint32_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_string(struct ndr_print *ndr, const char *name, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_string_array(struct ndr_print *ndr, const char *name, const char **a) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Token lists, array sizes and lengths, union discriminants, pipe trailer */

KORVI_EXPORT enum ndr_err_code ndr_token_store(HPOOL_CTX *mem_ctx, struct ndr_token_list **list, const void *key,
                                               uint32_t value) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_token_retrieve_cmp_fn(struct ndr_token_list **list, const void *key, uint32_t *v,
                                                         ndr_token_cmp_fn_t cmp_fn, bool erase) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_token_retrieve(struct ndr_token_list **list, const void *key,
                                                  uint32_t *v) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_token_peek(struct ndr_token_list **list, const void *key) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_pull_array_size(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_get_array_size(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_check_array_size(struct ndr_pull *ndr, const void *p, uint32_t size) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_array_length(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_get_array_length(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_check_array_length(struct ndr_pull *ndr, const void *p,
                                                      uint32_t length) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_push_set_switch_value(struct ndr_push *ndr, const void *p,
                                                         uint32_t val) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_set_switch_value(struct ndr_pull *ndr, const void *p,
                                                         uint32_t val) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_print_set_switch_value(struct ndr_print *ndr, const void *p,
                                                          uint32_t val) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_push_get_switch_value(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_pull_get_switch_value(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_print_get_switch_value(struct ndr_print *ndr, const void *p) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_push_pipe_chunk_trailer(struct ndr_push *ndr, int ndr_flags,
                                                           uint32_t count) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_check_pipe_chunk_trailer(struct ndr_pull *ndr, int ndr_flags,
                                                            uint32_t count) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Relative pointers and sub-contexts */

KORVI_EXPORT uint32_t ndr_push_get_relative_base_offset(struct ndr_push *ndr) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_push_restore_relative_base_offset(struct ndr_push *ndr, uint32_t offset) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_setup_relative_base_offset1(struct ndr_push *ndr, const void *p,
                                                                    uint32_t offset) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_setup_relative_base_offset2(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_pull_get_relative_base_offset(struct ndr_pull *ndr) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_pull_restore_relative_base_offset(struct ndr_pull *ndr, uint32_t offset) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_setup_relative_base_offset1(struct ndr_pull *ndr, const void *p,
                                                                    uint32_t offset) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_setup_relative_base_offset2(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_push_relative_ptr1(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_short_relative_ptr1(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_relative_ptr2_start(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_relative_ptr2_end(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_short_relative_ptr2(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_relative_ptr1(struct ndr_pull *ndr, const void *p,
                                                      uint32_t rel_offset) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_relative_ptr2(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_relative_ptr_short(struct ndr_pull *ndr, uint16_t *v) KORVI_NOEXCEPT;

KORVI_EXPORT enum ndr_err_code ndr_push_subcontext_start(struct ndr_push *ndr, struct ndr_push **subndr,
                                                         size_t header_size, ssize_t size_is) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_subcontext_end(struct ndr_push *ndr, struct ndr_push *subndr,
                                                       size_t header_size, ssize_t size_is) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_subcontext_start(struct ndr_pull *ndr, struct ndr_pull **subndr,
                                                         size_t header_size, ssize_t size_is) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_subcontext_end(struct ndr_pull *ndr, struct ndr_pull *subndr,
                                                       size_t header_size, ssize_t size_is) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Printing */

KORVI_EXPORT void ndr_print_debug_helper(struct ndr_print *ndr, const char *format, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(2, 3);
KORVI_EXPORT void ndr_print_debugc_helper(struct ndr_print *ndr, const char *format, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(2, 3);
KORVI_EXPORT void ndr_print_printf_helper(struct ndr_print *ndr, const char *format, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(2, 3);
KORVI_EXPORT void ndr_print_string_helper(struct ndr_print *ndr, const char *format, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(2, 3);

KORVI_EXPORT void ndr_print_debug(ndr_print_fn_t fn, const char *name, const void *ptr) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_debugc(int dbgc_class, ndr_print_fn_t fn, const char *name, const void *ptr) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_union_debug(ndr_print_fn_t fn, const char *name, uint32_t level,
                                        const void *ptr) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_function_debug(ndr_print_function_t fn, const char *name, int flags,
                                           const void *ptr) KORVI_NOEXCEPT;
KORVI_EXPORT char *ndr_print_struct_string(HPOOL_CTX *mem_ctx, ndr_print_fn_t fn, const char *name,
                                           const void *ptr) KORVI_NOEXCEPT;
KORVI_EXPORT char *ndr_print_union_string(HPOOL_CTX *mem_ctx, ndr_print_fn_t fn, const char *name, uint32_t level,
                                          const void *ptr) KORVI_NOEXCEPT;
KORVI_EXPORT char *ndr_print_function_string(HPOOL_CTX *mem_ctx, ndr_print_function_t fn, const char *name, int flags,
                                             const void *ptr) KORVI_NOEXCEPT;

KORVI_EXPORT void ndr_print_struct(struct ndr_print *ndr, const char *name, const char *type) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_null(struct ndr_print *ndr) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_ptr(struct ndr_print *ndr, const char *name, const void *p) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_enum(struct ndr_print *ndr, const char *name, const char *type, const char *val,
                                 uint32_t value) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_union(struct ndr_print *ndr, const char *name, int level, const char *type) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_bad_level(struct ndr_print *ndr, const char *name, uint16_t level) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_bitmap_flag(struct ndr_print *ndr, size_t size, const char *flag_name, uint64_t flag,
                                        uint64_t value) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Interface tables and their registry */

struct ndr_interface_call_pipe {
	const char *name;
	const char *chunk_struct_name;
	size_t chunk_struct_size;
	ndr_push_flags_fn_t ndr_push;
	ndr_pull_flags_fn_t ndr_pull;
	ndr_print_fn_t ndr_print;
};

struct ndr_interface_call_pipes {
	uint32_t num_pipes;
	const struct ndr_interface_call_pipe *pipes;
};

struct ndr_interface_call {
	const char *name;
	size_t struct_size;
	ndr_push_flags_fn_t ndr_push;
	ndr_pull_flags_fn_t ndr_pull;
	ndr_print_function_t ndr_print;
	struct ndr_interface_call_pipes in_pipes;
	struct ndr_interface_call_pipes out_pipes;
};

struct ndr_interface_string_array {
	uint32_t count;
	const char *const *names;
};

struct ndr_interface_table {
	const char *name;
	struct ndr_syntax_id syntax_id;
	const char *helpstring;
	uint32_t num_calls;
	const struct ndr_interface_call *calls;
	const struct ndr_interface_string_array *endpoints;
	const struct ndr_interface_string_array *authservices;
};

struct ndr_interface_list {
	struct ndr_interface_list *prev, *next;
	const struct ndr_interface_table *table;
};

KORVI_EXPORT NTSTATUS ndr_table_register(const struct ndr_interface_table *table) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS ndr_table_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS ndr_table_register_builtin_tables(void) KORVI_NOEXCEPT;
KORVI_EXPORT const struct ndr_interface_list *ndr_table_list(void) KORVI_NOEXCEPT;
KORVI_EXPORT const struct ndr_interface_table *ndr_table_by_name(const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT const struct ndr_interface_table *ndr_table_by_uuid(const struct GUID *uuid) KORVI_NOEXCEPT;
KORVI_EXPORT const struct ndr_interface_table *ndr_table_by_syntax(const struct ndr_syntax_id *syntax) KORVI_NOEXCEPT;
KORVI_EXPORT const char *ndr_interface_name(const struct GUID *uuid, uint32_t if_version) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_interface_num_calls(const struct GUID *uuid, uint32_t if_version) KORVI_NOEXCEPT;

KORVI_END_DECLS

#include <korvi/ndr_sid.h>

#endif
