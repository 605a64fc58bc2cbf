/* SMB2 create contexts, lease create-context payloads and SMB 3.1.1
 * negotiate contexts: lists of tagged blobs and their 8-byte aligned wire
 * chains. Lists own copies of their tags and data.
 *
 * A caller may set the fields of a list: a count says how many entries the
 * array beside it holds, which the builders and finds cannot check, so that
 * much is the caller's promise; a NULL array holds nothing whatever its
 * count says, a blob with NULL data holds no bytes, and a create context
 * without a tag is refused by smb2_create_blob_push
 * (NT_STATUS_INVALID_PARAMETER_MIX) and passed over by the find. The adds
 * grow the array in place, so it must be NULL or an hpool allocation there;
 * an add to a list whose count passes its array returns
 * NT_STATUS_INVALID_PARAMETER, as does one given no list or no tag.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SMB2_CREATE_BLOB_H
#define KORVI_SMB2_CREATE_BLOB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvi/export.h>
#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/ndr.h>
#include <korvi/gen/ndr_server_id.h>

KORVI_BEGIN_DECLS

struct smb2_create_blob {
	char *tag;
	DATA_BLOB data;
};

struct smb2_create_blobs {
	uint32_t num_blobs;
	struct smb2_create_blob *blobs;
};

struct smb2_negotiate_context {
	uint16_t type;
	DATA_BLOB data;
};

struct smb2_negotiate_contexts {
	uint16_t num_contexts;
	struct smb2_negotiate_context *contexts;
};

#define SMB2_PREAUTH_INTEGRITY_CAPABILITIES 0x0001
#define SMB2_ENCRYPTION_CAPABILITIES        0x0002
#define SMB2_PREAUTH_INTEGRITY_SHA512       0x0001

/* Appends every context of the wire chain; entries appended before a
 * failure stay (NT_STATUS_INVALID_PARAMETER for a malformed chain). */
KORVI_EXPORT NTSTATUS smb2_create_blob_parse(HPOOL_CTX *mem_ctx, const DATA_BLOB buffer,
                                             struct smb2_create_blobs *blobs) KORVI_NOEXCEPT;
/* *buffer is a new chain on mem_ctx (empty for an empty list). */
KORVI_EXPORT NTSTATUS smb2_create_blob_push(HPOOL_CTX *mem_ctx, DATA_BLOB *buffer,
                                            const struct smb2_create_blobs blobs) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2_create_blob_add(HPOOL_CTX *mem_ctx, struct smb2_create_blobs *b, const char *tag,
                                           DATA_BLOB data) KORVI_NOEXCEPT;
/* Points into the list; none when no entry has the tag. */
KORVI_EXPORT struct smb2_create_blob *smb2_create_blob_find(const struct smb2_create_blobs *b,
                                                            const char *tag) KORVI_NOEXCEPT;

/* 32 or 52 bytes consumed, -1 for any other length (lease unchanged). */
KORVI_EXPORT ssize_t smb2_lease_pull(const uint8_t *buf, size_t len, struct smb2_lease *lease) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb2_lease_push(const struct smb2_lease *lease, uint8_t *buf, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb2_lease_key_equal(const struct smb2_lease_key *k1, const struct smb2_lease_key *k2) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb2_lease_equal(const struct GUID *g1, const struct smb2_lease_key *k1, const struct GUID *g2,
                                   const struct smb2_lease_key *k2) KORVI_NOEXCEPT;

/* Reads the contexts of a NEGOTIATE into *contexts (each padded to 8 bytes but the last), copies under mem_ctx:
 * NT_STATUS_INVALID_PARAMETER for a context that runs past the buffer, NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS smb2_negotiate_context_parse(HPOOL_CTX *mem_ctx, const DATA_BLOB buffer,
                                                   struct smb2_negotiate_contexts *contexts) KORVI_NOEXCEPT;
/* *buffer: the contexts' wire form, new under mem_ctx; NT_STATUS_INVALID_PARAMETER_MIX for data over 65535 bytes,
 * NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS smb2_negotiate_context_push(HPOOL_CTX *mem_ctx, DATA_BLOB *buffer,
                                                  const struct smb2_negotiate_contexts contexts) KORVI_NOEXCEPT;
/* Appends a context with a copy of buflen bytes of buf (none for NULL) under mem_ctx; NT_STATUS_NO_MEMORY with c
 * unchanged. */
KORVI_EXPORT NTSTATUS smb2_negotiate_context_add(HPOOL_CTX *mem_ctx, struct smb2_negotiate_contexts *c, uint16_t type,
                                                 const uint8_t *buf, size_t buflen) KORVI_NOEXCEPT;
/* The first context of that type in b (owned by b), or NULL. */
KORVI_EXPORT struct smb2_negotiate_context *smb2_negotiate_context_find(const struct smb2_negotiate_contexts *b,
                                                                        uint16_t type) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
