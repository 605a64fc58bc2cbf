// Hooks of the SMB transport into the generic security layer, installed by
// that area (KORVI_INSTALL_HOOK) when it is part of the library. Without
// them SMB1 transport encryption reports NT_STATUS_NOT_SUPPORTED.
#pragma once

#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

#include "util/hooks.h"

struct gensec_security;

namespace korvi::smb::hooks {

extern constinit korvi::hook<NTSTATUS(struct gensec_security *gensec, HPOOL_CTX *mem_ctx, const DATA_BLOB *in,
                                      DATA_BLOB *out)>
        gensec_wrap;
extern constinit korvi::hook<NTSTATUS(struct gensec_security *gensec, HPOOL_CTX *mem_ctx, const DATA_BLOB *in,
                                      DATA_BLOB *out)>
        gensec_unwrap;

} // namespace korvi::smb::hooks
