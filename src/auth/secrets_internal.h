// Shared between the secrets store and the global SAM SID.
#pragma once

#include <korvi/ndr_sid.h>

namespace korvi::auth {

// A domain SID was stored: the cached SAM SID is dropped when it differs.
void sam_sid_changed(const struct dom_sid *stored) noexcept;

// Tests stop a writer at a numbered step inside the machine-password sync.
void set_secrets_sync_step_hook(void (*fn)(int step)) noexcept;

} // namespace korvi::auth
