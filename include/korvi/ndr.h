/* NDR marshalling engine: push, pull and print contexts, the flags word,
 * alignment, error codes, scalar, string, array, pointer, relative-pointer
 * and sub-context routines, printing, and the interface-table registry.
 *
 * Every push routine takes (push context, element flags, value), every pull
 * routine (pull context, element flags, address of the value), every print
 * routine (print context, member name, value); all marshalling routines
 * return an ndr_err_code (0 = success).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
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

/* The NDR and NDR64 transfer syntaxes and the all-zero syntax id (constants). */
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
/* Contexts
 *
 * The fields are public. A caller may set the positions (offset, the relative_* offsets, ptr_count) and the
 * flags to any value between calls: every routine checks them and refuses (an NDR error, the empty blob from
 * ndr_push_blob) what lies outside the buffer, writing nothing there; ndr_push_expand grows the buffer to an
 * offset moved past it, the skipped bytes zero. data, alloc_size and data_size describe memory: they are the
 * engine's (a pull's data_size may only be lowered), as are the lists. */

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
	/* The allocation budget (see NDR_PULL_BUDGET_FACTOR): what the pull may
	 * still allocate, kept in the context that budget_owner names (the
	 * context itself when it was made from a blob, the one it was opened
	 * from for a sub-context, so all share one budget). */
	uint64_t budget_left;
	struct ndr_pull *budget_owner;
	/* What the compressed sub-contexts of the pull may still make (see
	 * NDR_PULL_COMPRESSED_CAP), kept where budget_left is and set with it;
	 * a caller may raise or lower it there before the pull. */
	uint64_t compressed_left;
};

/* The allocation budget of a pull. Whatever a pull context and the
 * sub-contexts opened from it allocate for the values they pull (records,
 * arrays, strings, blobs) may not exceed NDR_PULL_BUDGET_FACTOR times the input's length (every byte
 * given to ndr_pull_init_blob or ndr_pull_append) plus NDR_PULL_BUDGET_BASE
 * bytes, each allocation counted with NDR_PULL_BLOCK_COST bytes more for
 * the allocator's header. A sub-context's own record is paid while it is
 * open and, unless it made a memory context of its own, freed and given
 * back when it ends: what stays is what was pulled, which for the smallest
 * elements the formats hold (6-byte replication chunks of 296 bytes each)
 * stays below the factor. Past it the pull fails with NDR_ERR_ALLOC, so no
 * input of n bytes costs more than 64 x n + 1 MiB of memory, whatever its
 * counts, sizes or relative pointers say (pointers that all name the same
 * bytes decode them again, and pay for it again), apart from what its
 * compressed sub-contexts make.
 *
 * A compressed sub-context is paid by its plain bytes, not by the few
 * input bytes that carry them: its plain bytes (and the decompressor's
 * state) and everything pulled from them spend a budget of their own,
 * NDR_PULL_BUDGET_FACTOR times the announced plain length plus
 * NDR_PULL_BUDGET_BASE, as an input of that length would have, but no more
 * than the pull's compressed cap still holds (compressed_left, at first
 * NDR_PULL_COMPRESSED_CAP). The plain buffer is paid before a byte is
 * decompressed, so an announced length the cap cannot hold is refused with
 * NDR_ERR_ALLOC at once, and a decompression bomb makes at most the cap,
 * whatever its ratio; a sub-context takes what it did not spend back to
 * the cap when it ends. A compressed sub-context within a decompressed
 * one is refused. So an input of n bytes costs at most 64 x n + 1 MiB plus
 * the cap.
 *
 * Not counted: the
 * pull's own bookkeeping (a token for each pointer, size or level read and
 * not yet used, freed once used, so bounded by the input), and the out
 * storage a request's values size, which is room for the reply and bounded
 * by what one reply carries: all out arrays of a call together may ask for
 * at most 15 MiB of reply (the largest reply a pipe accepts), each element
 * counted at the fewest bytes it takes on the wire; a request asking for
 * more fails with NDR_ERR_ALLOC. */
#define NDR_PULL_BUDGET_FACTOR 64u
#define NDR_PULL_BUDGET_BASE   (1u << 20)
#define NDR_PULL_BLOCK_COST    64u
/* The memory all compressed sub-contexts of one pull may make together by
 * default: their plain bytes and what is pulled from them (128 MiB). */
#define NDR_PULL_COMPRESSED_CAP (128ull << 20)

struct ndr_print {
	uint32_t flags;
	uint32_t depth;
	struct ndr_token_list *switch_list;
	void (*print)(struct ndr_print *, const char *, ...) KORVI_PRINTF(2, 3);
	void *private_data;
	bool no_newline;
	/* members marked secret (keys, hashes, passwords) print in full
	 * instead of redacted; off unless a tool that was asked sets it */
	bool print_secrets;
};

typedef enum ndr_err_code (*ndr_push_flags_fn_t)(struct ndr_push *, int ndr_flags, const void *);
typedef enum ndr_err_code (*ndr_pull_flags_fn_t)(struct ndr_pull *, int ndr_flags, void *);
typedef void (*ndr_print_fn_t)(struct ndr_print *, const char *name, const void *);
typedef void (*ndr_print_function_t)(struct ndr_print *, const char *name, int flags, const void *);

/* ------------------------------------------------------------------ */
/* Contexts, buffers, flags, errors (whole-record routines included) */

/* A new push context owned by mem_ctx (free it or mem_ctx), with an empty 1024-byte buffer. NULL when out of
 * memory, with nothing left behind. */
KORVI_EXPORT struct ndr_push *ndr_push_init_ctx(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* The bytes pushed so far, owned by the push context (steal ndr->data to keep them); the empty blob (data NULL)
 * for an offset a caller moved past the buffer. Never copies. */
KORVI_EXPORT DATA_BLOB ndr_push_blob(struct ndr_push *ndr) KORVI_NOEXCEPT;
/* Makes room for extra_size more bytes past the offset (the buffer stays owned by the context; an offset past
 * the buffer makes it grow to there, the bytes between zero). NDR_ERR_BUFSIZE past 4 GiB, NDR_ERR_ALLOC when out
 * of memory with the old buffer kept; never moves the offset. */
KORVI_EXPORT enum ndr_err_code ndr_push_expand(struct ndr_push *ndr, uint32_t extra_size) KORVI_NOEXCEPT;
/* A new pull context owned by mem_ctx over blob's bytes (not copied: they must outlive it); values pull under
 * mem_ctx. NULL when out of memory or for a blob of 4 GiB or more. */
KORVI_EXPORT struct ndr_pull *ndr_pull_init_blob(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Moves the offset on by size. NDR_ERR_BUFSIZE past the end (the offset is then past it too); never reads the
 * bytes. */
KORVI_EXPORT enum ndr_err_code ndr_pull_advance(struct ndr_pull *ndr, uint32_t size) KORVI_NOEXCEPT;
/* Adds blob's bytes to the end of the input; the context then owns a copy of all of it. NDR_ERR_SUBCONTEXT while a
 * sub-context opened on ndr is open (it reads the input in place, which growing it would move), NDR_ERR_ALLOC
 * when out of memory, the input staying as it was after either; never keeps a pointer to blob. */
KORVI_EXPORT enum ndr_err_code ndr_pull_append(struct ndr_pull *ndr, DATA_BLOB *blob) KORVI_NOEXCEPT;
/* Drops the whole 8-byte units already read from the front of the input. NDR_ERR_SUBCONTEXT while a sub-context
 * opened on ndr is open, NDR_ERR_RELATIVE while relative state is pending, NDR_ERR_BUFSIZE for an offset past the input (a failed advance, align or set_offset leaves it there)
 * with nothing dropped, NDR_ERR_ALLOC when an owned copy cannot shrink; never changes what is still to read. */
KORVI_EXPORT enum ndr_err_code ndr_pull_pop(struct ndr_pull *ndr) KORVI_NOEXCEPT;
/* Adds new_flags to *pflags, first clearing the bits they exclude (byte order, alignment, relative order). Cannot
 * fail; never allocates. */
KORVI_EXPORT void ndr_set_flags(uint32_t *pflags, uint32_t new_flags) KORVI_NOEXCEPT;

/* Logs the formatted message at level 1 and returns code (NDR_ERR_INCOMPLETE_BUFFER for NDR_ERR_BUFSIZE under
 * INCOMPLETE_BUFFER). NDR_ERR_ALLOC when the message cannot be formatted; never changes the context. */
KORVI_EXPORT enum ndr_err_code ndr_pull_error(struct ndr_pull *ndr, enum ndr_err_code code, const char *format,
                                              ...) KORVI_NOEXCEPT KORVI_PRINTF(3, 4);
/* Logs the formatted message at level 1 and returns code. NDR_ERR_ALLOC when the message cannot be formatted;
 * never changes the context. */
KORVI_EXPORT enum ndr_err_code ndr_push_error(struct ndr_push *ndr, enum ndr_err_code code, const char *format,
                                              ...) KORVI_NOEXCEPT KORVI_PRINTF(3, 4);

/* The padding from offset to the next multiple of n (a power of two). Cannot fail; never allocates. */
KORVI_EXPORT size_t ndr_align_size(uint32_t offset, size_t n) KORVI_NOEXCEPT;
/* Writes zero bytes up to the alignment the size code asks for (none under NOALIGN). NDR_ERR_ALLOC or
 * NDR_ERR_BUFSIZE from the buffer growth; never writes anything else. */
KORVI_EXPORT enum ndr_err_code ndr_push_align(struct ndr_push *ndr, size_t size) KORVI_NOEXCEPT;
/* Moves the offset to the alignment the size code asks for, checking the padding under PAD_CHECK. NDR_ERR_BUFSIZE
 * past the end; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_align(struct ndr_pull *ndr, size_t size) KORVI_NOEXCEPT;
/* ndr_push_align under NDR64 only. Fails as ndr_push_align; never pads in NDR. */
KORVI_EXPORT enum ndr_err_code ndr_push_union_align(struct ndr_push *ndr, size_t size) KORVI_NOEXCEPT;
/* ndr_pull_align under NDR64 only. Fails as ndr_pull_align; never moves in NDR. */
KORVI_EXPORT enum ndr_err_code ndr_pull_union_align(struct ndr_pull *ndr, size_t size) KORVI_NOEXCEPT;
/* ndr_push_align under NDR64 only. Fails as ndr_push_align; never pads in NDR. */
KORVI_EXPORT enum ndr_err_code ndr_push_trailer_align(struct ndr_push *ndr, size_t size) KORVI_NOEXCEPT;
/* ndr_pull_align under NDR64 only. Fails as ndr_pull_align; never moves in NDR. */
KORVI_EXPORT enum ndr_err_code ndr_pull_trailer_align(struct ndr_pull *ndr, size_t size) KORVI_NOEXCEPT;
/* Logs (level 0) padding bytes up to the next multiple of n that are not zero. Returns nothing; never moves the
 * offset. */
KORVI_EXPORT void ndr_check_padding(struct ndr_pull *ndr, size_t n) KORVI_NOEXCEPT;

/* Pushes the record p with fn (from C, the typed NDR_PUSH_STRUCT_BLOB below needs no cast); on success *blob
 * holds bytes owned by mem_ctx. The first error of fn or
 * NDR_ERR_ALLOC, with nothing left under mem_ctx; never touches *blob on failure. */
KORVI_EXPORT enum ndr_err_code ndr_push_struct_blob(DATA_BLOB *blob, HPOOL_CTX *mem_ctx, const void *p,
                                                    ndr_push_flags_fn_t fn) KORVI_NOEXCEPT;
/* As ndr_push_struct_blob for a union with the given level. Fails as it, with nothing left under mem_ctx. */
KORVI_EXPORT enum ndr_err_code ndr_push_union_blob(DATA_BLOB *blob, HPOOL_CTX *mem_ctx, const void *p, uint32_t level,
                                                   ndr_push_flags_fn_t fn) KORVI_NOEXCEPT;
/* Pulls the record p with fn from blob (from C: NDR_PULL_STRUCT_BLOB, below); its pointers own memory under
 * mem_ctx. The first error of fn; on failure
 * what was pulled stays under mem_ctx (discard that context) and never leaves the pull context behind. */
KORVI_EXPORT enum ndr_err_code ndr_pull_struct_blob(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p,
                                                    ndr_pull_flags_fn_t fn) KORVI_NOEXCEPT;
/* As ndr_pull_struct_blob, and NDR_ERR_UNREAD_BYTES when bytes remain unread. Fails as it. */
KORVI_EXPORT enum ndr_err_code ndr_pull_struct_blob_all(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p,
                                                        ndr_pull_flags_fn_t fn) KORVI_NOEXCEPT;
/* As ndr_pull_struct_blob for a union with the given level. Fails as it. */
KORVI_EXPORT enum ndr_err_code ndr_pull_union_blob(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p, uint32_t level,
                                                   ndr_pull_flags_fn_t fn) KORVI_NOEXCEPT;
/* As ndr_pull_union_blob, and NDR_ERR_UNREAD_BYTES when bytes remain unread. Fails as it. */
KORVI_EXPORT enum ndr_err_code ndr_pull_union_blob_all(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p,
                                                       uint32_t level, ndr_pull_flags_fn_t fn) KORVI_NOEXCEPT;
/* The marshalled size of the record under flags. 0 for a NULL record, when it cannot be pushed (or under
 * NO_NDR_SIZE); never keeps memory. */
KORVI_EXPORT size_t ndr_size_struct(const void *p, uint32_t flags, ndr_push_flags_fn_t push) KORVI_NOEXCEPT;
/* The marshalled size of the union at level under flags. 0 for a NULL union or when it cannot be pushed; never
 * keeps memory. */
KORVI_EXPORT size_t ndr_size_union(const void *p, uint32_t flags, uint32_t level,
                                   ndr_push_flags_fn_t push) KORVI_NOEXCEPT;

/* The constant text of an error code ("Unknown error" for others). Never NULL; never allocates. */
KORVI_EXPORT const char *ndr_map_error2string(enum ndr_err_code ndr_err) KORVI_NOEXCEPT;
/* The NTSTATUS an error code stands for (NT_STATUS_INVALID_PARAMETER for the unmapped ones). Cannot fail; never
 * allocates. */
KORVI_EXPORT NTSTATUS ndr_map_error2ntstatus(enum ndr_err_code ndr_err) KORVI_NOEXCEPT;
/* The errno value an error code stands for (EINVAL for the unmapped ones). Cannot fail; never allocates. */
KORVI_EXPORT int ndr_map_error2errno(enum ndr_err_code ndr_err) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Scalars and basic types */

/* For each type below: ndr_push_T writes v (aligned to its width, in the context's byte order). NDR_ERR_FLAGS for
 * bad element flags, NDR_ERR_ALLOC or NDR_ERR_BUFSIZE from the buffer growth; never writes a partial value.
 * ndr_pull_T reads *v. NDR_ERR_BUFSIZE when short (*v untouched), NDR_ERR_NDR64 for a 64-bit form that does not
 * fit; never allocates. ndr_print_T writes one line. Returns nothing; never allocates beyond the line. */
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
/* Each is the integer routine of its width: it fails as that one and never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_push_enum_uint8(struct ndr_push *ndr, int ndr_flags, uint8_t v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_enum_uint8(struct ndr_pull *ndr, int ndr_flags, uint8_t *v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_enum_uint16(struct ndr_push *ndr, int ndr_flags, uint16_t v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_enum_uint16(struct ndr_pull *ndr, int ndr_flags, uint16_t *v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_enum_uint32(struct ndr_push *ndr, int ndr_flags, uint32_t v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_enum_uint32(struct ndr_pull *ndr, int ndr_flags, uint32_t *v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_push_enum_uint1632(struct ndr_push *ndr, int ndr_flags, uint16_t v) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_enum_uint1632(struct ndr_pull *ndr, int ndr_flags, uint16_t *v) KORVI_NOEXCEPT;

/* One line with the signed value. Returns nothing; never allocates beyond the line. */
KORVI_EXPORT void ndr_print_int3264(struct ndr_print *ndr, const char *name, int32_t v) KORVI_NOEXCEPT;
/* One line, "true" or "false". Returns nothing; never allocates beyond the line. */
KORVI_EXPORT void ndr_print_bool(struct ndr_print *ndr, const char *name, bool b) KORVI_NOEXCEPT;

/* Seconds as a hyper, then nanoseconds as a uint32. Fails as the scalar pushes; never changes *t. */
KORVI_EXPORT enum ndr_err_code ndr_push_timespec(struct ndr_push *ndr, int ndr_flags,
                                                 const struct timespec *t) KORVI_NOEXCEPT;
/* Reads a pushed timespec into *t. Fails as the scalar pulls (*t untouched); never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_timespec(struct ndr_pull *ndr, int ndr_flags,
                                                 struct timespec *t) KORVI_NOEXCEPT;
/* One line with the local time text and nanoseconds. Returns nothing; a text it cannot make spoils a string
 * print. */
KORVI_EXPORT void ndr_print_timespec(struct ndr_print *ndr, const char *name, const struct timespec *t) KORVI_NOEXCEPT;
/* Seconds as a hyper, then microseconds as a uint32. Fails as the scalar pushes; never changes *t. */
KORVI_EXPORT enum ndr_err_code ndr_push_timeval(struct ndr_push *ndr, int ndr_flags,
                                                const struct timeval *t) KORVI_NOEXCEPT;
/* Reads a pushed timeval into *t. Fails as the scalar pulls (*t untouched); never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_timeval(struct ndr_pull *ndr, int ndr_flags, struct timeval *t) KORVI_NOEXCEPT;
/* One line with the local time text and microseconds. Returns nothing; a text it cannot make spoils a string
 * print. */
KORVI_EXPORT void ndr_print_timeval(struct ndr_print *ndr, const char *name, const struct timeval *t) KORVI_NOEXCEPT;

/* addresses: text in memory; pulled text hangs below current_mem_ctx */
KORVI_EXPORT enum ndr_err_code ndr_push_ipv4address(struct ndr_push *ndr, int ndr_flags,
                                                    const char *address) KORVI_NOEXCEPT;
/* A uint32 as dotted text, owned by current_mem_ctx. NDR_ERR_ALLOC when out of memory (*address NULL); never
 * reads more than 4 bytes. */
KORVI_EXPORT enum ndr_err_code ndr_pull_ipv4address(struct ndr_pull *ndr, int ndr_flags,
                                                    const char **address) KORVI_NOEXCEPT;
/* One line with the text. Returns nothing; never allocates beyond the line. */
KORVI_EXPORT void ndr_print_ipv4address(struct ndr_print *ndr, const char *name, const char *address) KORVI_NOEXCEPT;
/* An address as 16 bytes. NDR_ERR_IPV6ADDRESS for any text (IPv4 only here); never writes a partial address. */
KORVI_EXPORT enum ndr_err_code ndr_push_ipv6address(struct ndr_push *ndr, int ndr_flags,
                                                    const char *address) KORVI_NOEXCEPT;
/* 16 bytes as eight hex groups, owned by current_mem_ctx. NDR_ERR_ALLOC when out of memory (*address NULL); never
 * reads more than 16 bytes. */
KORVI_EXPORT enum ndr_err_code ndr_pull_ipv6address(struct ndr_pull *ndr, int ndr_flags,
                                                    const char **address) KORVI_NOEXCEPT;
/* One line with the text. Returns nothing; never allocates beyond the line. */
KORVI_EXPORT void ndr_print_ipv6address(struct ndr_print *ndr, const char *name, const char *address) KORVI_NOEXCEPT;

/* A blob: its length and bytes, its bytes alone under REMAINING, or padding under ALIGN2/4/8. NDR_ERR_BUFSIZE
 * past 4 GiB, NDR_ERR_ALLOC; never keeps blob. */
KORVI_EXPORT enum ndr_err_code ndr_push_DATA_BLOB(struct ndr_push *ndr, int ndr_flags, DATA_BLOB blob) KORVI_NOEXCEPT;
/* A blob whose bytes are a copy owned by current_mem_ctx (the empty blob for none). NDR_ERR_BUFSIZE when short,
 * NDR_ERR_ALLOC when out of memory (*blob unset); never points into the input. */
KORVI_EXPORT enum ndr_err_code ndr_pull_DATA_BLOB(struct ndr_pull *ndr, int ndr_flags, DATA_BLOB *blob) KORVI_NOEXCEPT;
/* A length line and a hex dump. Returns nothing; never allocates beyond the lines. */
KORVI_EXPORT void ndr_print_DATA_BLOB(struct ndr_print *ndr, const char *name, DATA_BLOB r) KORVI_NOEXCEPT;
/* ret plus the blob's length (ret for NULL). Cannot fail; never allocates. */
KORVI_EXPORT uint32_t ndr_size_DATA_BLOB(int ret, const DATA_BLOB *data, uint32_t flags) KORVI_NOEXCEPT;

/* raw bytes */
KORVI_EXPORT enum ndr_err_code ndr_push_bytes(struct ndr_push *ndr, const uint8_t *data, uint32_t n) KORVI_NOEXCEPT;
/* Writes n zero bytes. NDR_ERR_ALLOC or NDR_ERR_BUFSIZE from the buffer growth; never aligns. */
KORVI_EXPORT enum ndr_err_code ndr_push_zero(struct ndr_push *ndr, uint32_t n) KORVI_NOEXCEPT;
/* Copies n bytes into the caller's data. NDR_ERR_BUFSIZE when short (data untouched); never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_bytes(struct ndr_pull *ndr, uint8_t *data, uint32_t n) KORVI_NOEXCEPT;
/* ndr_push_bytes for NDR_SCALARS, nothing for NDR_BUFFERS. NDR_ERR_FLAGS for other bits, else fails as
 * ndr_push_bytes. */
KORVI_EXPORT enum ndr_err_code ndr_push_array_uint8(struct ndr_push *ndr, int ndr_flags, const uint8_t *data,
                                                    uint32_t n) KORVI_NOEXCEPT;
/* ndr_pull_bytes for NDR_SCALARS, nothing for NDR_BUFFERS. NDR_ERR_FLAGS for other bits, else fails as
 * ndr_pull_bytes; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_array_uint8(struct ndr_pull *ndr, int ndr_flags, uint8_t *data,
                                                    uint32_t n) KORVI_NOEXCEPT;
/* The bytes, one line each (hex under PRINT_ARRAY_HEX). Returns nothing; never reads past count bytes. */
KORVI_EXPORT void ndr_print_array_uint8(struct ndr_print *ndr, const char *name, const uint8_t *data,
                                        uint32_t count) KORVI_NOEXCEPT;

/* referent ids */
KORVI_EXPORT enum ndr_err_code ndr_push_unique_ptr(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
/* The referent id of p, the same for the same p (0 for NULL). NDR_ERR_ALLOC when the id cannot be remembered;
 * never writes the target. */
KORVI_EXPORT enum ndr_err_code ndr_push_full_ptr(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
/* The fixed id of a [ref] pointer. Fails as ndr_push_uint3264; never writes the target. */
KORVI_EXPORT enum ndr_err_code ndr_push_ref_ptr(struct ndr_push *ndr) KORVI_NOEXCEPT;
/* Reads a referent id into *v, counting non-zero ones. Fails as ndr_pull_uint3264; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_generic_ptr(struct ndr_pull *ndr, uint32_t *v) KORVI_NOEXCEPT;
/* Reads a [ref] id and sets *v to 1. Fails as ndr_pull_uint3264; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_ref_ptr(struct ndr_pull *ndr, uint32_t *v) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Strings */

/* s in the layout and charset the string flags choose. NDR_ERR_CHARCNV for NULL or text that does not convert,
 * NDR_ERR_STRING for bad flags or lengths, NDR_ERR_ALLOC; never keeps s. */
KORVI_EXPORT enum ndr_err_code ndr_push_string(struct ndr_push *ndr, int ndr_flags, const char *s) KORVI_NOEXCEPT;
/* A string in the flag layout, converted to a new text owned by current_mem_ctx. NDR_ERR_STRING, NDR_ERR_BUFSIZE,
 * NDR_ERR_CHARCNV or NDR_ERR_ALLOC (*s unset); never points into the input. */
KORVI_EXPORT enum ndr_err_code ndr_pull_string(struct ndr_pull *ndr, int ndr_flags, const char **s) KORVI_NOEXCEPT;
/* The strings of the NULL-ended list a, each as ndr_push_string. Fails as it; never keeps a. */
KORVI_EXPORT enum ndr_err_code ndr_push_string_array(struct ndr_push *ndr, int ndr_flags,
                                                     const char **a) KORVI_NOEXCEPT;
/* A NULL-ended list of new strings; the list (owned by current_mem_ctx) owns them. Fails as ndr_pull_string, the
 * entries pulled so far left allocated; never returns a list without its NULL. */
KORVI_EXPORT enum ndr_err_code ndr_pull_string_array(struct ndr_pull *ndr, int ndr_flags,
                                                     const char ***a) KORVI_NOEXCEPT;
/* var converted into exactly length units of byte_mul bytes, zero-filled. NDR_ERR_CHARCNV when it does not fit or
 * convert, NDR_ERR_ALLOC, NDR_ERR_BUFSIZE; never writes past the units. */
KORVI_EXPORT enum ndr_err_code ndr_push_charset(struct ndr_push *ndr, int ndr_flags, const char *var, uint32_t length,
                                                uint8_t byte_mul, charset_t chset) KORVI_NOEXCEPT;
/* length units converted to a new text owned by current_mem_ctx. NDR_ERR_BUFSIZE, NDR_ERR_CHARCNV or
 * NDR_ERR_ALLOC (*var unset); never points into the input. */
KORVI_EXPORT enum ndr_err_code ndr_pull_charset(struct ndr_pull *ndr, int ndr_flags, const char **var, uint32_t length,
                                                uint8_t byte_mul, charset_t chset) KORVI_NOEXCEPT;
/* As ndr_pull_charset, the text ending at the first zero unit (all units are consumed). Fails as it. */
KORVI_EXPORT enum ndr_err_code ndr_pull_charset_to_null(struct ndr_pull *ndr, int ndr_flags, const char **var,
                                                        uint32_t length, uint8_t byte_mul,
                                                        charset_t chset) KORVI_NOEXCEPT;
/* Checks that unit count-1 of element_size bytes is zero, offset unchanged. NDR_ERR_ARRAY_SIZE when it is not,
 * NDR_ERR_BUFSIZE when short; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_check_string_terminator(struct ndr_pull *ndr, uint32_t count,
                                                           uint32_t element_size) KORVI_NOEXCEPT;
/* Units up to and including the first zero unit of data. Cannot fail; reads until that unit, so data must hold
 * one. */
KORVI_EXPORT uint32_t ndr_string_length(const void *data, uint32_t element_size) KORVI_NOEXCEPT;
/* Units of var in chset with its terminator (0 for NULL). Cannot fail; never allocates. */
KORVI_EXPORT uint32_t ndr_charset_length(const void *var, charset_t chset) KORVI_NOEXCEPT;
/* The count the context's string flags give s. Cannot fail; never allocates. */
KORVI_EXPORT uint32_t ndr_string_array_size(struct ndr_push *ndr, const char *s) KORVI_NOEXCEPT;
/* ret plus the bytes of *string and its terminator (ret for none). Cannot fail; never allocates. */
KORVI_EXPORT uint32_t ndr_size_string(int ret, const char *const *string, uint32_t flags) KORVI_NOEXCEPT;
/* The bytes count strings of a take under the string flags (0 for other flags). Cannot fail; never allocates. */
KORVI_EXPORT uint32_t ndr_size_string_array(const char **a, uint32_t count, uint32_t flags) KORVI_NOEXCEPT;
/* One line with the quoted text (or NULL). Returns nothing; never allocates beyond the line. */
KORVI_EXPORT void ndr_print_string(struct ndr_print *ndr, const char *name, const char *s) KORVI_NOEXCEPT;
/* A count line, then one line per string. Returns nothing; never allocates beyond the lines. */
KORVI_EXPORT void ndr_print_string_array(struct ndr_print *ndr, const char *name, const char **a) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Token lists, array sizes and lengths, union discriminants, pipe trailer */

/* Remembers value under key at the head of *list; the entry is owned by mem_ctx. NDR_ERR_ALLOC when out of memory
 * (the list unchanged); never replaces an entry of the same key. */
KORVI_EXPORT enum ndr_err_code ndr_token_store(HPOOL_CTX *mem_ctx, struct ndr_token_list **list, const void *key,
                                               uint32_t value) KORVI_NOEXCEPT;
/* The value of the newest entry matching key (by cmp_fn, else by address), removed when erase. NDR_ERR_TOKEN when
 * none; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_token_retrieve_cmp_fn(struct ndr_token_list **list, const void *key, uint32_t *v,
                                                         ndr_token_cmp_fn_t cmp_fn, bool erase) KORVI_NOEXCEPT;
/* Takes (removes) the newest value under key. NDR_ERR_TOKEN when none; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_token_retrieve(struct ndr_token_list **list, const void *key,
                                                  uint32_t *v) KORVI_NOEXCEPT;
/* The newest value under key, left in place. 0 when none; never allocates. */
KORVI_EXPORT uint32_t ndr_token_peek(struct ndr_token_list **list, const void *key) KORVI_NOEXCEPT;

/* Reads a conformant size and remembers it for p. Fails as ndr_pull_uint3264, NDR_ERR_ALLOC; never allocates the
 * array. */
KORVI_EXPORT enum ndr_err_code ndr_pull_array_size(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
/* The size remembered for p. 0 when none; never allocates. */
KORVI_EXPORT uint32_t ndr_get_array_size(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
/* Compares the size remembered for p with size. NDR_ERR_ARRAY_SIZE when they differ; never removes it. */
KORVI_EXPORT enum ndr_err_code ndr_check_array_size(struct ndr_pull *ndr, const void *p, uint32_t size) KORVI_NOEXCEPT;
/* Reads a varying offset (which must be 0) and length, and remembers the length for p. NDR_ERR_ARRAY_SIZE, the
 * pull's error, NDR_ERR_ALLOC; never allocates the array. */
KORVI_EXPORT enum ndr_err_code ndr_pull_array_length(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
/* The length remembered for p. 0 when none; never allocates. */
KORVI_EXPORT uint32_t ndr_get_array_length(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
/* Compares the length remembered for p with length. NDR_ERR_ARRAY_SIZE when they differ; never removes it. */
KORVI_EXPORT enum ndr_err_code ndr_check_array_length(struct ndr_pull *ndr, const void *p,
                                                      uint32_t length) KORVI_NOEXCEPT;

/* Remembers the union level of p for its push. NDR_ERR_ALLOC when out of memory; never writes bytes. */
KORVI_EXPORT enum ndr_err_code ndr_push_set_switch_value(struct ndr_push *ndr, const void *p,
                                                         uint32_t val) KORVI_NOEXCEPT;
/* Remembers the union level of p for its pull. NDR_ERR_ALLOC when out of memory; never reads bytes. */
KORVI_EXPORT enum ndr_err_code ndr_pull_set_switch_value(struct ndr_pull *ndr, const void *p,
                                                         uint32_t val) KORVI_NOEXCEPT;
/* Remembers the union level of p for its print. NDR_ERR_ALLOC when out of memory (a string print then returns
 * NULL); never prints. */
KORVI_EXPORT enum ndr_err_code ndr_print_set_switch_value(struct ndr_print *ndr, const void *p,
                                                          uint32_t val) KORVI_NOEXCEPT;
/* The level remembered for p. 0 when none; never allocates. */
KORVI_EXPORT uint32_t ndr_push_get_switch_value(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
/* The level remembered for p. 0 when none; never allocates. */
KORVI_EXPORT uint32_t ndr_pull_get_switch_value(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
/* The level remembered for p. 0 when none; never allocates. */
KORVI_EXPORT uint32_t ndr_print_get_switch_value(struct ndr_print *ndr, const void *p) KORVI_NOEXCEPT;

/* Under NDR64 the hyper trailer of a pipe chunk of count elements; nothing in NDR. Fails as ndr_push_hyper. */
KORVI_EXPORT enum ndr_err_code ndr_push_pipe_chunk_trailer(struct ndr_push *ndr, int ndr_flags,
                                                           uint32_t count) KORVI_NOEXCEPT;
/* Under NDR64 reads and checks a chunk's trailer; nothing in NDR. NDR_ERR_ARRAY_SIZE for a wrong one, the pull's
 * error; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_check_pipe_chunk_trailer(struct ndr_pull *ndr, int ndr_flags,
                                                            uint32_t count) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Relative pointers and sub-contexts */

/* The current relative base. Cannot fail; never allocates. */
KORVI_EXPORT uint32_t ndr_push_get_relative_base_offset(struct ndr_push *ndr) KORVI_NOEXCEPT;
/* Puts a saved relative base back. Cannot fail; never allocates. */
KORVI_EXPORT void ndr_push_restore_relative_base_offset(struct ndr_push *ndr, uint32_t offset) KORVI_NOEXCEPT;
/* Makes offset the relative base and remembers it for p. NDR_ERR_ALLOC when out of memory; never writes bytes. */
KORVI_EXPORT enum ndr_err_code ndr_push_setup_relative_base_offset1(struct ndr_push *ndr, const void *p,
                                                                    uint32_t offset) KORVI_NOEXCEPT;
/* Takes the base remembered for p back as the relative base. NDR_ERR_TOKEN when none; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_push_setup_relative_base_offset2(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
/* The current relative base. Cannot fail; never allocates. */
KORVI_EXPORT uint32_t ndr_pull_get_relative_base_offset(struct ndr_pull *ndr) KORVI_NOEXCEPT;
/* Puts a saved relative base back. Cannot fail; never allocates. */
KORVI_EXPORT void ndr_pull_restore_relative_base_offset(struct ndr_pull *ndr, uint32_t offset) KORVI_NOEXCEPT;
/* Makes offset the relative base and remembers it for p. NDR_ERR_ALLOC when out of memory; never reads bytes. */
KORVI_EXPORT enum ndr_err_code ndr_pull_setup_relative_base_offset1(struct ndr_pull *ndr, const void *p,
                                                                    uint32_t offset) KORVI_NOEXCEPT;
/* Takes the base remembered for p back as the relative base. NDR_ERR_TOKEN when none; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_setup_relative_base_offset2(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;

/* A 32-bit placeholder for p's distance (0 for NULL), remembered for ptr2. NDR_ERR_ALLOC, the push's error; never
 * writes the target. */
KORVI_EXPORT enum ndr_err_code ndr_push_relative_ptr1(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
/* A 16-bit placeholder for p's distance (0 for NULL), remembered for ptr2. NDR_ERR_ALLOC, the push's error; never
 * writes the target. */
KORVI_EXPORT enum ndr_err_code ndr_push_short_relative_ptr1(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
/* Before p's data: pads and patches the placeholder (forward layout) or notes the start (reverse).
 * NDR_ERR_BUFSIZE, NDR_ERR_RELATIVE, NDR_ERR_TOKEN, NDR_ERR_ALLOC; nothing for NULL. */
KORVI_EXPORT enum ndr_err_code ndr_push_relative_ptr2_start(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
/* After p's data: in the reverse layout moves it to the end of the area and patches the placeholder.
 * NDR_ERR_RELATIVE (a relative_end_offset past the buffer too, with nothing moved), NDR_ERR_TOKEN; nothing for
 * NULL or the forward layout. */
KORVI_EXPORT enum ndr_err_code ndr_push_relative_ptr2_end(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
/* Patches p's 16-bit placeholder with the current distance. NDR_ERR_TOKEN, NDR_ERR_BUFSIZE, NDR_ERR_RELATIVE when
 * it does not fit 16 bits; nothing for NULL. */
KORVI_EXPORT enum ndr_err_code ndr_push_short_relative_ptr2(struct ndr_push *ndr, const void *p) KORVI_NOEXCEPT;
/* Remembers where p's data is (rel_offset from the relative base). NDR_ERR_BUFSIZE past the end, NDR_ERR_ALLOC;
 * never moves the offset. */
KORVI_EXPORT enum ndr_err_code ndr_pull_relative_ptr1(struct ndr_pull *ndr, const void *p,
                                                      uint32_t rel_offset) KORVI_NOEXCEPT;
/* Moves the offset to where p's data is, forgetting it. NDR_ERR_TOKEN when none, NDR_ERR_BUFSIZE; never
 * allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_relative_ptr2(struct ndr_pull *ndr, const void *p) KORVI_NOEXCEPT;
/* Reads a 16-bit relative offset, counting non-zero ones. Fails as ndr_pull_uint16; never allocates. */
KORVI_EXPORT enum ndr_err_code ndr_pull_relative_ptr_short(struct ndr_pull *ndr, uint16_t *v) KORVI_NOEXCEPT;

/* A new push context for embedded data, owned by ndr (never NDR64). NDR_ERR_ALLOC or NDR_ERR_SUBCONTEXT, with
 * nothing left behind; never writes to ndr. */
KORVI_EXPORT enum ndr_err_code ndr_push_subcontext_start(struct ndr_push *ndr, struct ndr_push **subndr,
                                                         size_t header_size, ssize_t size_is) KORVI_NOEXCEPT;
/* Writes subndr's header and bytes into ndr (subndr stays owned by ndr). NDR_ERR_SUBCONTEXT for a bad size or
 * header or a size past subndr's buffer, the push's error; never frees subndr. */
KORVI_EXPORT enum ndr_err_code ndr_push_subcontext_end(struct ndr_push *ndr, struct ndr_push *subndr,
                                                       size_t header_size, ssize_t size_is) KORVI_NOEXCEPT;
/* Reads the header and makes a pull context, owned by ndr, over the embedded bytes (a window, not a copy).
 * NDR_ERR_SUBCONTEXT, NDR_ERR_BUFSIZE, NDR_ERR_ALLOC; never reads past the window. The window is open until
 * ndr_pull_subcontext_end succeeds or it is freed (with ndr or on its own), and while it is open ndr_pull_append
 * and ndr_pull_pop on ndr are refused. A window opened on it that outlives it (stolen to another context) stays
 * counted as open on ndr. Once the context whose bytes it reads (the one the pull began with, or a decompressed
 * stream) is freed, a window kept elsewhere has no bytes left (a pull through it fails with NDR_ERR_BUFSIZE),
 * and once the context whose budget it spends is freed, it has a budget of its own that holds nothing (what
 * allocates fails with NDR_ERR_ALLOC). Counted on the contexts the library makes (ndr_pull_init_blob,
 * sub-contexts, decompressed streams) only, through their name and destructor: a caller must not replace either. */
KORVI_EXPORT enum ndr_err_code ndr_pull_subcontext_start(struct ndr_pull *ndr, struct ndr_pull **subndr,
                                                         size_t header_size, ssize_t size_is) KORVI_NOEXCEPT;
/* Moves ndr past the embedded bytes and closes the window: subndr must not be pulled from any more (it is freed
 * when it shares ndr's memory context for values, else it stays owned by ndr). NDR_ERR_UNREAD_BYTES under
 * SUBCONTEXT_NO_UNREAD_BYTES, NDR_ERR_BUFSIZE, after which the window stays open. */
KORVI_EXPORT enum ndr_err_code ndr_pull_subcontext_end(struct ndr_pull *ndr, struct ndr_pull *subndr,
                                                       size_t header_size, ssize_t size_is) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Printing */

/* Print callback into the debug log (class all, level 1). Returns nothing; a line that cannot be formatted is
 * dropped. */
KORVI_EXPORT void ndr_print_debug_helper(struct ndr_print *ndr, const char *format, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(2, 3);
/* Print callback into the log class that private_data points to. Returns nothing; a line that cannot be formatted
 * is dropped. */
KORVI_EXPORT void ndr_print_debugc_helper(struct ndr_print *ndr, const char *format, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(2, 3);
/* Print callback onto standard output. Returns nothing; a line that cannot be formatted is dropped. */
KORVI_EXPORT void ndr_print_printf_helper(struct ndr_print *ndr, const char *format, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(2, 3);
/* Print callback appending to the string *(char **)private_data. Returns nothing; a line that cannot be added is
 * dropped and the string kept. */
KORVI_EXPORT void ndr_print_string_helper(struct ndr_print *ndr, const char *format, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(2, 3);

/* Prints ptr with fn into the debug log when class all is at level 1. Returns nothing; never keeps memory. */
KORVI_EXPORT void ndr_print_debug(ndr_print_fn_t fn, const char *name, const void *ptr) KORVI_NOEXCEPT;
/* Prints ptr with fn into the log class dbgc_class when it is at level 1. Returns nothing; never keeps memory. */
KORVI_EXPORT void ndr_print_debugc(int dbgc_class, ndr_print_fn_t fn, const char *name, const void *ptr) KORVI_NOEXCEPT;
/* As ndr_print_debug for a union at level. Returns nothing; never keeps memory. */
KORVI_EXPORT void ndr_print_union_debug(ndr_print_fn_t fn, const char *name, uint32_t level,
                                        const void *ptr) KORVI_NOEXCEPT;
/* As ndr_print_debug for a call record and its flags. Returns nothing; never keeps memory. */
KORVI_EXPORT void ndr_print_function_debug(ndr_print_function_t fn, const char *name, int flags,
                                           const void *ptr) KORVI_NOEXCEPT;
/* The print of ptr with fn as a new string owned by mem_ctx (from C: NDR_PRINT_STRUCT_STRING, below). NULL when out of memory, with nothing left behind;
 * never returns a text with lines missing. */
KORVI_EXPORT char *ndr_print_struct_string(HPOOL_CTX *mem_ctx, ndr_print_fn_t fn, const char *name,
                                           const void *ptr) KORVI_NOEXCEPT;
/* As ndr_print_struct_string for a union at level. NULL on failure; never returns a text with lines missing. */
KORVI_EXPORT char *ndr_print_union_string(HPOOL_CTX *mem_ctx, ndr_print_fn_t fn, const char *name, uint32_t level,
                                          const void *ptr) KORVI_NOEXCEPT;
/* As ndr_print_struct_string for a call record and its flags. NULL on failure; never returns a text with lines
 * missing. */
KORVI_EXPORT char *ndr_print_function_string(HPOOL_CTX *mem_ctx, ndr_print_function_t fn, const char *name, int flags,
                                             const void *ptr) KORVI_NOEXCEPT;

/* The header line of a record. Returns nothing; never allocates beyond the line. */
KORVI_EXPORT void ndr_print_struct(struct ndr_print *ndr, const char *name, const char *type) KORVI_NOEXCEPT;
/* The line of an unexpected NULL pointer. Returns nothing; never allocates beyond the line. */
KORVI_EXPORT void ndr_print_null(struct ndr_print *ndr) KORVI_NOEXCEPT;
/* The line of a pointer member (* or NULL). Returns nothing; never reads the target. */
KORVI_EXPORT void ndr_print_ptr(struct ndr_print *ndr, const char *name, const void *p) KORVI_NOEXCEPT;
/* The line of an enum: its name (or UNKNOWN_ENUM_VALUE) and value. Returns nothing; never allocates beyond the
 * line. */
KORVI_EXPORT void ndr_print_enum(struct ndr_print *ndr, const char *name, const char *type, const char *val,
                                 uint32_t value) KORVI_NOEXCEPT;
/* The header line of a union and its level. Returns nothing; never allocates beyond the line. */
KORVI_EXPORT void ndr_print_union(struct ndr_print *ndr, const char *name, int level, const char *type) KORVI_NOEXCEPT;
/* The line of a union level without an arm. Returns nothing; never allocates beyond the line. */
KORVI_EXPORT void ndr_print_bad_level(struct ndr_print *ndr, const char *name, uint16_t level) KORVI_NOEXCEPT;
/* The line of one bitmap field when its mask is not 0. Returns nothing; never allocates beyond the line. */
KORVI_EXPORT void ndr_print_bitmap_flag(struct ndr_print *ndr, size_t size, const char *flag_name, uint64_t flag,
                                        uint64_t value) KORVI_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Typed whole-record calls
 *
 * The whole-record and print entry points above take routines of the generic types ndr_push_flags_fn_t,
 * ndr_pull_flags_fn_t and ndr_print_fn_t; a generated ndr_push_NAME takes a "const struct NAME *", so a cast
 * to the generic type calls it through a pointer of another function type: undefined, and stopped by a
 * sanitizer's function check (-fsanitize=function). Instead, once at file scope:
 *
 *   NDR_TYPED_ROUTINES(srvsvc_NetShareInfo1, struct srvsvc_NetShareInfo1);
 *
 * defines, for the generated ndr_push_NAME, ndr_pull_NAME and ndr_print_NAME of TYPE, thunks of exactly the
 * generic types and these static inline calls, each as the entry point it names (same results, same
 * ownership), taking TYPE itself, so no cast is needed and a wrong record does not compile:
 *
 *   NDR_PUSH_STRUCT_BLOB(NAME, DATA_BLOB *blob, HPOOL_CTX *mem_ctx, const TYPE *r)        ndr_push_struct_blob
 *   NDR_PULL_STRUCT_BLOB(NAME, const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, TYPE *r)        ndr_pull_struct_blob
 *   NDR_PULL_STRUCT_BLOB_ALL(NAME, const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, TYPE *r)    ..._struct_blob_all
 *   NDR_PRINT_STRUCT_STRING(NAME, HPOOL_CTX *mem_ctx, const char *name, const TYPE *r)    ndr_print_struct_string
 *   NDR_PUSH_UNION_BLOB(NAME, DATA_BLOB *blob, HPOOL_CTX *mem_ctx, uint32_t level, const TYPE *r)
 *   NDR_PULL_UNION_BLOB(NAME, const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, uint32_t level, TYPE *r)
 *   NDR_PRINT_UNION_STRING(NAME, HPOOL_CTX *mem_ctx, const char *name, uint32_t level, const TYPE *r)
 *
 * (TYPE is "union NAME" for a union.) A type with a print routine only (as many of the generated ones are)
 * takes NDR_TYPED_PRINT_ROUTINES(NAME, TYPE) instead, for the two print calls. The thunks are also there to
 * pass on as routines:
 * NDR_PUSH_FN(NAME), NDR_PULL_FN(NAME), NDR_PRINT_FN(NAME). C99 and C++ alike; the macro ends in a
 * declaration, so it takes its semicolon, once per NAME and file. */
#define NDR_PUSH_FN(NAME)  ndr_typed_push_thunk_##NAME
#define NDR_PULL_FN(NAME)  ndr_typed_pull_thunk_##NAME
#define NDR_PRINT_FN(NAME) ndr_typed_print_thunk_##NAME
/* Static inline, and not warned about where a file uses only some of them. */
#if defined(__GNUC__) || defined(__clang__)
#define NDR_TYPED_FN_ static inline __attribute__((unused))
#else
#define NDR_TYPED_FN_ static inline
#endif
#define NDR_TYPED_ROUTINES(NAME, TYPE)                                                                          \
	NDR_TYPED_FN_ enum ndr_err_code ndr_typed_push_thunk_##NAME(struct ndr_push *ndr, int ndr_flags,        \
	                                                            const void *r)                              \
	{                                                                                                       \
		return ndr_push_##NAME(ndr, ndr_flags, (const TYPE *)r);                                        \
	}                                                                                                       \
	NDR_TYPED_FN_ enum ndr_err_code ndr_typed_pull_thunk_##NAME(struct ndr_pull *ndr, int ndr_flags, void *r) \
	{                                                                                                       \
		return ndr_pull_##NAME(ndr, ndr_flags, (TYPE *)r);                                              \
	}                                                                                                       \
	NDR_TYPED_FN_ enum ndr_err_code ndr_typed_push_blob_##NAME(DATA_BLOB *blob, HPOOL_CTX *mem_ctx,         \
	                                                           const TYPE *r)                               \
	{                                                                                                       \
		return ndr_push_struct_blob(blob, mem_ctx, r, ndr_typed_push_thunk_##NAME);                     \
	}                                                                                                       \
	NDR_TYPED_FN_ enum ndr_err_code ndr_typed_pull_blob_##NAME(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx,   \
	                                                           TYPE *r)                                     \
	{                                                                                                       \
		return ndr_pull_struct_blob(blob, mem_ctx, r, ndr_typed_pull_thunk_##NAME);                     \
	}                                                                                                       \
	NDR_TYPED_FN_ enum ndr_err_code ndr_typed_pull_blob_all_##NAME(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, \
	                                                               TYPE *r)                                 \
	{                                                                                                       \
		return ndr_pull_struct_blob_all(blob, mem_ctx, r, ndr_typed_pull_thunk_##NAME);                 \
	}                                                                                                       \
	NDR_TYPED_FN_ enum ndr_err_code ndr_typed_push_union_blob_##NAME(DATA_BLOB *blob, HPOOL_CTX *mem_ctx,   \
	                                                                 uint32_t level, const TYPE *r)         \
	{                                                                                                       \
		return ndr_push_union_blob(blob, mem_ctx, r, level, ndr_typed_push_thunk_##NAME);               \
	}                                                                                                       \
	NDR_TYPED_FN_ enum ndr_err_code ndr_typed_pull_union_blob_##NAME(const DATA_BLOB *blob,                 \
	                                                                 HPOOL_CTX *mem_ctx, uint32_t level,    \
	                                                                 TYPE *r)                               \
	{                                                                                                       \
		return ndr_pull_union_blob(blob, mem_ctx, r, level, ndr_typed_pull_thunk_##NAME);               \
	}                                                                                                       \
	NDR_TYPED_PRINT_ROUTINES(NAME, TYPE)
#define NDR_TYPED_PRINT_ROUTINES(NAME, TYPE)                                                                    \
	NDR_TYPED_FN_ void ndr_typed_print_thunk_##NAME(struct ndr_print *ndr, const char *name, const void *r) \
	{                                                                                                       \
		ndr_print_##NAME(ndr, name, (const TYPE *)r);                                                   \
	}                                                                                                       \
	NDR_TYPED_FN_ char *ndr_typed_print_string_##NAME(HPOOL_CTX *mem_ctx, const char *name, const TYPE *r)  \
	{                                                                                                       \
		return ndr_print_struct_string(mem_ctx, ndr_typed_print_thunk_##NAME, name, r);                 \
	}                                                                                                       \
	NDR_TYPED_FN_ char *ndr_typed_print_union_string_##NAME(HPOOL_CTX *mem_ctx, const char *name,           \
	                                                        uint32_t level, const TYPE *r)                  \
	{                                                                                                       \
		return ndr_print_union_string(mem_ctx, ndr_typed_print_thunk_##NAME, name, level, r);           \
	}                                                                                                       \
	typedef int ndr_typed_routines_##NAME##_defined_
#define NDR_PUSH_STRUCT_BLOB(NAME, blob, mem_ctx, r)     ndr_typed_push_blob_##NAME(blob, mem_ctx, r)
#define NDR_PULL_STRUCT_BLOB(NAME, blob, mem_ctx, r)     ndr_typed_pull_blob_##NAME(blob, mem_ctx, r)
#define NDR_PULL_STRUCT_BLOB_ALL(NAME, blob, mem_ctx, r) ndr_typed_pull_blob_all_##NAME(blob, mem_ctx, r)
#define NDR_PRINT_STRUCT_STRING(NAME, mem_ctx, name, r)  ndr_typed_print_string_##NAME(mem_ctx, name, r)
#define NDR_PUSH_UNION_BLOB(NAME, blob, mem_ctx, level, r) \
	ndr_typed_push_union_blob_##NAME(blob, mem_ctx, level, r)
#define NDR_PULL_UNION_BLOB(NAME, blob, mem_ctx, level, r) \
	ndr_typed_pull_union_blob_##NAME(blob, mem_ctx, level, r)
#define NDR_PRINT_UNION_STRING(NAME, mem_ctx, name, level, r) \
	ndr_typed_print_union_string_##NAME(mem_ctx, name, level, r)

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

/* Adds a table (not copied: it must stay) to the process's registry. NT_STATUS_OBJECT_NAME_COLLISION for a known
 * UUID, NT_STATUS_NO_MEMORY; never registers one twice. */
KORVI_EXPORT NTSTATUS ndr_table_register(const struct ndr_interface_table *table) KORVI_NOEXCEPT;
/* Registers the built-in tables once (a table a caller registered first under a built-in's UUID stands in for
 * it). NT_STATUS_OK once they are in; NT_STATUS_NO_MEMORY when some could not be, and the next call (or the
 * next lookup) tries those again; never registers one twice. */
KORVI_EXPORT NTSTATUS ndr_table_init(void) KORVI_NOEXCEPT;
/* Registers the built-in tables in their fixed order. A table whose UUID is registered already is left out and
 * the others still go in: NT_STATUS_OBJECT_NAME_COLLISION once all were tried when any was (as every one is when
 * called after ndr_table_init); NT_STATUS_NO_MEMORY at once when out of memory; NT_STATUS_OK when every table
 * went in. */
KORVI_EXPORT NTSTATUS ndr_table_register_builtin_tables(void) KORVI_NOEXCEPT;
/* The registered tables, owned by the registry (initialised first). NULL when there are none; never copies. */
KORVI_EXPORT const struct ndr_interface_list *ndr_table_list(void) KORVI_NOEXCEPT;
/* The table named name (any case), owned by the registry. NULL when none; never allocates. */
KORVI_EXPORT const struct ndr_interface_table *ndr_table_by_name(const char *name) KORVI_NOEXCEPT;
/* The table with the UUID, owned by the registry. NULL when none; never allocates. */
KORVI_EXPORT const struct ndr_interface_table *ndr_table_by_uuid(const struct GUID *uuid) KORVI_NOEXCEPT;
/* The table with the UUID and version, owned by the registry. NULL when none; never allocates. */
KORVI_EXPORT const struct ndr_interface_table *ndr_table_by_syntax(const struct ndr_syntax_id *syntax) KORVI_NOEXCEPT;
/* The name of the table with the UUID and version (its constant text). "UNKNOWN" when none; never NULL. */
KORVI_EXPORT const char *ndr_interface_name(const struct GUID *uuid, uint32_t if_version) KORVI_NOEXCEPT;
/* The call count of the table with the UUID and version. 0xFFFFFFFF when none; never allocates. */
KORVI_EXPORT uint32_t ndr_interface_num_calls(const struct GUID *uuid, uint32_t if_version) KORVI_NOEXCEPT;

KORVI_END_DECLS

#include <korvi/ndr_sid.h>

#endif
