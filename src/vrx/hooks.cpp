/*
 * Lets other code plug functions into the directory library through hook objects, and gives
 * callers wrappers that work whether or not a hook is set. Each wrapper fetches its function
 * pointer once per call and falls back to null, a plain copy or silence. The two message wrappers
 * share one formatting helper. The attribute name folding at the end uses no hook.
 */
#include "vrx/vrx_private.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <korvi/hpool.h>

#include "vrx/fold.h"

namespace korvi::vrx_hooks {
// constinit has the hooks initialised before any dynamic initialiser runs, so code in static
// constructors can use them.
constinit korvi::hook<const struct vrx_dn_extended_syntax *(struct vrx_context *, const char *)> dn_extended_syntax;
constinit korvi::hook<int(struct vrx_context *, void *, const char *, const struct vrx_val *, struct vrx_val *)>
        canonicalise;
constinit korvi::hook<void(struct vrx_context *, const char *)> set_errstring;
constinit korvi::hook<void(struct vrx_context *, int, const char *)> debug;
constinit korvi::hook<const schema_ops *(void)> schema;
} // namespace korvi::vrx_hooks

namespace korvi::vrx {

const struct vrx_dn_extended_syntax *extended_syntax(struct vrx_context *vrx, const char *name) noexcept
{
	auto *fn = vrx_hooks::dn_extended_syntax.get();
	return fn != nullptr ? fn(vrx, name) : nullptr;
}

int canonicalise(struct vrx_context *vrx, void *mem_ctx, const char *folded_name, const struct vrx_val *in,
                 struct vrx_val *out) noexcept
{
	auto *fn = vrx_hooks::canonicalise.get();
	if (fn != nullptr)
		return fn(vrx, mem_ctx, folded_name, in, out);
	*out = vrx_val_dup(mem_ctx, in);
	// Null data counts as failure only for a non-empty input; an empty value may have none.
	return (out->data == nullptr && in->length != 0) ? -1 : 0;
}

namespace {

// The text is freed once fn returns, so fn must not keep the pointer. If formatting fails, fn is
// not called.
template <typename Fn>
void call_formatted(Fn fn, const char *fmt, va_list ap)
{
	char *text = hpool_vasprintf(nullptr, fmt, ap);
	if (text != nullptr)
		fn(text);
	hpool_free(text);
}

} // namespace

void set_errstring_fmt(struct vrx_context *vrx, const char *fmt, ...) noexcept
{
	auto *fn = vrx_hooks::set_errstring.get();
	// Checked before formatting, so an unset hook costs no allocation.
	if (fn == nullptr)
		return;
	va_list ap;
	va_start(ap, fmt);
	call_formatted([&](const char *text) { fn(vrx, text); }, fmt, ap);
	va_end(ap);
}

void debug_fmt(struct vrx_context *vrx, int level, const char *fmt, ...) noexcept
{
	auto *fn = vrx_hooks::debug.get();
	if (fn == nullptr)
		return;
	va_list ap;
	va_start(ap, fmt);
	call_formatted([&](const char *text) { fn(vrx, level, text); }, fmt, ap);
	va_end(ap);
}

char *attr_casefold(void *mem_ctx, const char *name) noexcept
{
	char *r = hpool_strdup(mem_ctx, name);
	if (r == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	// Fetched once for the whole name, since the locale's table serves every byte.
	const int32_t *up = korvi::vrx::upper_table();
	for (char *p = r; *p != '\0'; p++)
		*p = korvi::vrx::upper_char(up, (unsigned char)*p);
	return r;
}

} // namespace korvi::vrx
