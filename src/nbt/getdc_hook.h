// The SAM logon response calls of the GETDC reply, installed by the LDAP
// area, which owns the response formats. Until then the reply is read with
// the plain generated pull and mapped to its extended form here.
#pragma once

#include <korvi/data_blob.h>
#include <korvi/ntstatus.h>

#include "util/hooks.h"

struct netlogon_samlogon_response;

namespace korvi::nbt {

// Reads blob by its version word into *r, strings under mem_ctx.
extern constinit hook<NTSTATUS(DATA_BLOB *blob, void *mem_ctx, struct netlogon_samlogon_response *r)>
        samlogon_response_pull;
// Converts a version 1 or 2 response in place into the extended form.
extern constinit hook<void(struct netlogon_samlogon_response *r)> samlogon_response_map;

} // namespace korvi::nbt
