// Counted searches over a directory database.
#include <cstdarg>

#include <korvi/debug.h>
#include <korvi/gendb.h>
#include <korvi/hpool.h>

#include "vrx/vrx_private.h"

extern "C" {

// Returns the number of matches or -1. A format gives a filtered subtree search; a null one reads
// just the base object. A null msgs asks for the count alone.
int gendb_search_v(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn, struct vrx_message ***msgs,
                   const char *const *attrs, const char *format, va_list ap) noexcept
{
	if (vrx == nullptr)
		return -1;
	char *expr = nullptr;
	if (format != nullptr) {
		expr = hpool_vasprintf(mem_ctx, format, ap);
		if (expr == nullptr)
			return -1;
	}
	enum vrx_scope scope = expr != nullptr ? VRX_SCOPE_SUBTREE : VRX_SCOPE_BASE;
	struct vrx_result *res = nullptr;
	// The finished filter goes through "%s", so a percent sign in it is not expanded a second
	// time.
	int ret = expr != nullptr ? vrx_search(vrx, mem_ctx, &res, basedn, scope, attrs, "%s", expr)
	                          : vrx_search(vrx, mem_ctx, &res, basedn, scope, attrs, nullptr);
	int count;
	if (ret == VRX_SUCCESS) {
		const char *b = basedn != nullptr ? vrx_dn_get_linearized(basedn) : nullptr;
		DEBUG(6, ("gendb_search_v: %s %s -> %d\n", b != nullptr ? b : "NULL", expr != nullptr ? expr : "NULL",
		          (int)res->count));
		count = (int)res->count;
		// Moved to mem_ctx before res is freed below, so the messages outlive the result that held
		// them.
		if (msgs != nullptr)
			*msgs = hpool_steal(mem_ctx, res->msgs);
	} else {
		// A missing object is an empty answer to a base read, but a missing base of a subtree
		// search is an error, -1.
		if (ret == VRX_ERR_NO_SUCH_OBJECT && scope == VRX_SCOPE_BASE) {
			count = 0;
		} else {
			const char *err = vrx_errstring(vrx);
			DEBUG(4, ("gendb_search_v: search failed: %s\n", err != nullptr ? err : ""));
			count = -1;
		}
		// The caller's pointer is cleared for a count of 0 here as well as for -1.
		if (msgs != nullptr)
			*msgs = nullptr;
	}
	hpool_free(res);
	hpool_free(expr);
	return count;
}

int gendb_search(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn, struct vrx_message ***res,
                 const char *const *attrs, const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	int count = gendb_search_v(vrx, mem_ctx, basedn, res, attrs, format, ap);
	va_end(ap);
	return count;
}

int gendb_search_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn, struct vrx_message ***res,
                    const char *const *attrs) noexcept
{
	// The null format selects the base read, so a dn that does not exist gives 0.
	return gendb_search(vrx, mem_ctx, dn, res, attrs, nullptr);
}

} // extern "C"
