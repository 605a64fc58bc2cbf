/* A domain controller's SAM logon answer to a netlogon ping, recognised by
 * its version word and read, written or converted to the extended form,
 * and the mailslot envelope that tells its three answer kinds apart.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NETLOGON_RESPONSE_H
#define KORVI_NETLOGON_RESPONSE_H

#include <stdint.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/gen/ndr_nbt.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

enum nbt_netlogon_response_type {
	NETLOGON_GET_PDC = 0,
	NETLOGON_SAMLOGON = 1,
	NETLOGON_RESPONSE2 = 2
};

union nbt_netlogon_response_union {
	struct nbt_netlogon_response_from_pdc get_pdc;
	struct netlogon_samlogon_response samlogon;
	struct nbt_netlogon_response2 response2;
};

struct nbt_netlogon_response {
	enum nbt_netlogon_response_type response_type;
	union nbt_netlogon_response_union data;
};

/* Reads blob by the version word at its end into *response, strings under
 * mem_ctx (the caller's). NT_STATUS_BUFFER_TOO_SMALL below 8 bytes,
 * NT_STATUS_INVALID_NETWORK_RESPONSE for wrong tokens or an unknown
 * version, the NDR error as an NTSTATUS; never keeps blob. */
KORVI_EXPORT NTSTATUS pull_netlogon_samlogon_response(DATA_BLOB *blob, void *mem_ctx,
                                                      struct netlogon_samlogon_response *response) KORVI_NOEXCEPT;
/* Writes the arm response_version names into *blob under mem_ctx;
 * NT_STATUS_INVALID_PARAMETER for an unknown version, the NDR error. */
KORVI_EXPORT NTSTATUS push_netlogon_samlogon_response(DATA_BLOB *blob, void *mem_ctx,
                                                      struct netlogon_samlogon_response *response) KORVI_NOEXCEPT;
/* Converts a version 1 or 2 response in place into the extended form,
 * sharing its strings; leaves other versions alone. Never fails. */
KORVI_EXPORT void map_netlogon_samlogon_response(struct netlogon_samlogon_response *response) KORVI_NOEXCEPT;
/* The mailslot answer by its command word; NT_STATUS_INVALID_NETWORK_RESPONSE
 * for a request or an unknown command, else as the record's reader. */
KORVI_EXPORT NTSTATUS pull_nbt_netlogon_response(DATA_BLOB *blob, void *mem_ctx,
                                                 struct nbt_netlogon_response *response) KORVI_NOEXCEPT;
/* Writes the arm response_type names; NT_STATUS_INVALID_NETWORK_RESPONSE
 * for an unknown type, else as the record's writer. */
KORVI_EXPORT NTSTATUS push_nbt_netlogon_response(DATA_BLOB *blob, void *mem_ctx,
                                                 struct nbt_netlogon_response *response) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
