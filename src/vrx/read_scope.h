// A read scope groups the searches of one operation that reads several
// entries and wants them of one state of the database (a logon reads the
// account, its domain and its groups). While one is open a backend may
// serve every search from the records it keeps, as of the check the
// scope's first search made, instead of checking the file again for each:
// the operation then reads as if all of it happened at that check. A read
// the kept records cannot serve still checks the file, and a write still
// starts from the file's current state; a scope ends nothing but this.
#pragma once

#include <cstdint>

#include "os/assert.h"
#include "vrx/vrx_private.h"

namespace korvi::vrx {

class read_scope {
public:
	explicit read_scope(struct vrx_context *vrx) noexcept : ctx(vrx)
	{
		if (ctx != nullptr && ctx->read_scope_depth++ == 0)
			ctx->read_scope_serial++;
	}
	~read_scope()
	{
		if (ctx != nullptr) {
			// scopes close in the order they opened, each only its own
			KORVI_ASSERT(ctx->read_scope_depth > 0);
			ctx->read_scope_depth--;
		}
	}
	read_scope(const read_scope &) = delete;
	read_scope &operator=(const read_scope &) = delete;

private:
	struct vrx_context *ctx;
};

// The number of the open outermost scope, 0 when none is open.
inline uint64_t current_read_scope(const struct vrx_context *vrx) noexcept
{
	return vrx->read_scope_depth > 0 ? vrx->read_scope_serial : 0;
}

} // namespace korvi::vrx
