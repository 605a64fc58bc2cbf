// The database context: creation and connection, settings, named opaque
// values, the error string and the debug hook; also case folding, the fixed
// attribute-name tests and option lookup that every other file shares.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>

#include "vrx/fold.h"
#include "vrx/vrx_private.h"

#ifndef KORVI_VRX_MODULES_DIR
// Creates a context in vrx_init(), which loads back-end modules before it allocates anything, and
// joins it to a database in vrx_connect(), which attaches the back-end, loads the modules and then
// reads the naming contexts from the root entry. Those DNs and the URL are kept in a linked list
// of named pointers, which the base DN getters and the destructor read back. The error string
// lives either in a buffer inside the context or in a chunk below it, and every change to it goes
// through the same drop helper. Messages pass through one debug hook, for which a stderr printer
// is chosen at the first message if none was set.
#define KORVI_VRX_MODULES_DIR "/usr/local/lib/korvi/vrx"
#endif

namespace korvi::vrx {

namespace {

// The back-ends are installed in korvi/vrx beside the shared library, so an
// install under any prefix (cmake --install --prefix P) finds its own. Only
// a library that is libkorvi.so itself counts: a program that links the
// objects statically gets the folder the build was configured for, not one
// beside wherever the program happens to lie.
const char *find_modules_dir() noexcept
{
	// The path has to outlive the call, so it is built in static storage. builtin_modules_dir()
	// calls this from the initialiser of its own static, which keeps the buffer from being written
	// twice.
	static char dir[PATH_MAX];
	Dl_info info;
	// Asking for the address of this very function tells which loaded object holds this code, and
	// under what path it was loaded.
	if (dladdr(reinterpret_cast<void *>(&find_modules_dir), &info) == 0 || info.dli_fname == nullptr)
		return KORVI_VRX_MODULES_DIR;
	const char *slash = strrchr(info.dli_fname, '/');
	// The comparison covers 11 characters, so a name with a version suffix such as libkorvi.so.1
	// counts too. A path that is not absolute is refused because its meaning would change with the
	// working directory.
	if (slash == nullptr || strncmp(slash + 1, "libkorvi.so", 11) != 0 || info.dli_fname[0] != '/')
		return KORVI_VRX_MODULES_DIR;
	static constexpr char sub[] = "/korvi/vrx";
	size_t len = static_cast<size_t>(slash - info.dli_fname);
	// sizeof sub includes the terminator, so a path that passes fits with its NUL. For
	// /opt/k/lib/libkorvi.so, len is 10 and the two copies below write 10 + 11 bytes:
	// /opt/k/lib/korvi/vrx.
	if (len > sizeof dir - sizeof sub)
		return KORVI_VRX_MODULES_DIR;
	memcpy(dir, info.dli_fname, len);
	memcpy(dir + len, sub, sizeof sub);
	return dir;
}

} // namespace

const char *builtin_modules_dir() noexcept
{
	// Found once; the static's initialisation is the only write, and the
	// language makes it safe from any thread.
	static const char *const dir = find_modules_dir();
	return dir;
}

int load_modules_path(const char *path, bool builtin) noexcept;

} // namespace korvi::vrx

using namespace korvi::vrx;

namespace {

void debug_stderr(void *, int level, const char *fmt, va_list ap) KORVI_PRINTF(3, 0);
// The printer used when tracing is off: levels above VRX_DEBUG_WARNING are dropped without a word.
void debug_stderr(void *, int level, const char *fmt, va_list ap)
{
	if (level <= VRX_DEBUG_WARNING) {
		vfprintf(stderr, fmt, ap);
		fputc('\n', stderr);
	}
}

void debug_stderr_trace(void *, int, const char *fmt, va_list ap) KORVI_PRINTF(3, 0);
// The printer for a context with tracing on. It ignores the level, since a threshold like the one
// above would swallow the trace messages that were asked for.
void debug_stderr_trace(void *, int, const char *fmt, va_list ap)
{
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
}

void kloop_bridge(void *context, enum kloop_debug_level level, const char *fmt, va_list ap) KORVI_PRINTF(3, 0);
void kloop_bridge(void *context, enum kloop_debug_level level, const char *fmt, va_list ap)
{
	// A level without a case below keeps this value, so an unfamiliar one is reported as fatal
	// instead of being lost.
	int vl = VRX_DEBUG_FATAL;
	switch (level) {
	case KLOOP_DEBUG_ERROR:
		vl = VRX_DEBUG_ERROR;
		break;
	case KLOOP_DEBUG_WARNING:
		vl = VRX_DEBUG_WARNING;
		break;
	case KLOOP_DEBUG_TRACE:
		vl = VRX_DEBUG_TRACE;
		break;
	default:
		break;
	}
	vrx_vdebug(static_cast<struct vrx_context *>(context), vl, fmt, ap);
}

// Reports a transaction left open when the context goes away; it neither commits nor cancels it.
// The URL is the copy vrx_connect() stored, so a context that was never connected prints "(null)".
int context_destructor(struct vrx_context *vrx)
{
	if (vrx->transaction_active != 0) {
		auto *url = static_cast<const char *>(vrx_get_opaque(vrx, "vrx_url"));
		vrx_debug(vrx, VRX_DEBUG_FATAL, "A transaction is still active in vrx context [%p] on %s", (void *)vrx,
		          url != nullptr ? url : "(null)");
	}
	return 0;
}

// The DN, message and packing code reach the context through these.
void hook_set_errstring(struct vrx_context *vrx, const char *text)
{
	// The error string is written only if the chunk's type name says that it is a context; for
	// another chunk the text is dropped.
	if (hpool_check_name(vrx, context_type) != nullptr)
		vrx_set_errstring(vrx, text);
}

void hook_debug(struct vrx_context *vrx, int level, const char *text)
{
	// The text goes through "%s" so that a percent sign in a DN or message is printed and not
	// taken as a conversion.
	if (hpool_check_name(vrx, context_type) != nullptr)
		vrx_debug(vrx, level, "%s", text);
}

// The variable exists for its initialiser: the comma expression installs both hooks during static
// initialisation and then yields true.
[[maybe_unused]] const bool hooks_installed = (korvi::vrx_hooks::set_errstring.install(hook_set_errstring),
                                               korvi::vrx_hooks::debug.install(hook_debug), true);

struct code_text {
	int code;
	const char *text;
};

constexpr code_text code_texts[] = {
        {VRX_SUCCESS, "Success"},
        {VRX_ERR_OPERATIONS_ERROR, "Operations error"},
        {VRX_ERR_PROTOCOL_ERROR, "Protocol error"},
        {VRX_ERR_TIME_LIMIT_EXCEEDED, "Time limit exceeded"},
        {VRX_ERR_SIZE_LIMIT_EXCEEDED, "Size limit exceeded"},
        {VRX_ERR_COMPARE_FALSE, "Compare false"},
        {VRX_ERR_COMPARE_TRUE, "Compare true"},
        {VRX_ERR_AUTH_METHOD_NOT_SUPPORTED, "Auth method not supported"},
        {VRX_ERR_STRONG_AUTH_REQUIRED, "Strong auth required"},
        {VRX_ERR_REFERRAL, "Referral error"},
        {VRX_ERR_ADMIN_LIMIT_EXCEEDED, "Admin limit exceeded"},
        {VRX_ERR_UNSUPPORTED_CRITICAL_EXTENSION, "Unsupported critical extension"},
        {VRX_ERR_CONFIDENTIALITY_REQUIRED, "Confidentiality required"},
        {VRX_ERR_SASL_BIND_IN_PROGRESS, "SASL bind in progress"},
        {VRX_ERR_NO_SUCH_ATTRIBUTE, "No such attribute"},
        {VRX_ERR_UNDEFINED_ATTRIBUTE_TYPE, "Undefined attribute type"},
        {VRX_ERR_INAPPROPRIATE_MATCHING, "Inappropriate matching"},
        {VRX_ERR_CONSTRAINT_VIOLATION, "Constraint violation"},
        {VRX_ERR_ATTRIBUTE_OR_VALUE_EXISTS, "Attribute or value exists"},
        {VRX_ERR_INVALID_ATTRIBUTE_SYNTAX, "Invalid attribute syntax"},
        {VRX_ERR_NO_SUCH_OBJECT, "No such object"},
        {VRX_ERR_ALIAS_PROBLEM, "Alias problem"},
        {VRX_ERR_INVALID_DN_SYNTAX, "Invalid DN syntax"},
        {VRX_ERR_ALIAS_DEREFERENCING_PROBLEM, "Alias dereferencing problem"},
        {VRX_ERR_INAPPROPRIATE_AUTHENTICATION, "Inappropriate authentication"},
        {VRX_ERR_INVALID_CREDENTIALS, "Invalid credentials"},
        {VRX_ERR_INSUFFICIENT_ACCESS_RIGHTS, "insufficient access rights"},
        {VRX_ERR_BUSY, "Busy"},
        {VRX_ERR_UNAVAILABLE, "Unavailable"},
        {VRX_ERR_UNWILLING_TO_PERFORM, "Unwilling to perform"},
        {VRX_ERR_LOOP_DETECT, "Loop detect"},
        {VRX_ERR_NAMING_VIOLATION, "Naming violation"},
        {VRX_ERR_OBJECT_CLASS_VIOLATION, "Object class violation"},
        {VRX_ERR_NOT_ALLOWED_ON_NON_LEAF, "Not allowed on non-leaf"},
        {VRX_ERR_NOT_ALLOWED_ON_RDN, "Not allowed on RDN"},
        {VRX_ERR_ENTRY_ALREADY_EXISTS, "Entry already exists"},
        {VRX_ERR_OBJECT_CLASS_MODS_PROHIBITED, "Object class mods prohibited"},
        {VRX_ERR_AFFECTS_MULTIPLE_DSAS, "Affects multiple DSAs"},
        {VRX_ERR_OTHER, "Other"},
};

// The texts placed by their code, made from the list at compile time: a
// search that finds nothing below a base that is not stored ends with its
// error text, and a scan of the list costs more than the rest of that
// search's error handling.
struct code_index {
	// VRX_ERR_OTHER is itself an index, hence the extra slot. A listed code above it would be an
	// out-of-range write in a constant expression and stop the compile.
	const char *text[VRX_ERR_OTHER + 1];
};

// Each slot first gets the fallback text, so codes that fall in a gap of the list read "Unknown
// error" and vrx_strerror() needs no null test.
constexpr code_index make_texts_by_code()
{
	code_index r{};
	for (auto &t : r.text)
		t = "Unknown error";
	// The first entry for a code wins, as a scan of the list finds it.
	for (size_t i = sizeof(code_texts) / sizeof(code_texts[0]); i > 0; i--)
		r.text[code_texts[i - 1].code] = code_texts[i - 1].text;
	return r;
}

constexpr code_index texts_by_code = make_texts_by_code();

// NULL-terminated: it is the attribute list of the root entry's search.
constexpr const char *naming_contexts[] = {"rootDomainNamingContext", "configurationNamingContext",
                                           "schemaNamingContext", "defaultNamingContext", nullptr};

// A name that was never set and one stored with a null value both give null here. The type is
// checked because vrx_set_opaque() accepts any pointer under these names.
struct vrx_dn *opaque_dn(struct vrx_context *vrx, const char *name)
{
	void *v = vrx_get_opaque(vrx, name);
	return v != nullptr ? hpool_get_type(v, struct vrx_dn) : nullptr;
}

} // namespace

extern "C" {

// Returns null on failure. Up to the allocation there is nothing to undo; after it, each failing
// step frees the context together with what was allocated under it.
struct vrx_context *vrx_init(void *mem_ctx, struct kloop_context *ev) noexcept
{
	// An unprivileged caller must not pick the code a setuid program runs.
	const char *path = secure_getenv("VRX_MODULES_PATH");
	// The folder from the environment replaces the built-in one for this load, and the init fails
	// if it cannot be loaded. The second argument tells whether the path is the built-in one.
	if (load_modules_path(path != nullptr ? path : builtin_modules_dir(), path == nullptr) != VRX_SUCCESS)
		return nullptr;

	auto *vrx = hpool_zero(mem_ctx, struct vrx_context);
	if (vrx == nullptr)
		return nullptr;
	// A loop made here belongs to the context, reports through its debug hook and may be run again
	// from inside a callback. A loop handed in by the caller keeps its own settings and is not
	// freed on failure.
	if (ev == nullptr) {
		ev = kloop_context_init(vrx);
		if (ev == nullptr) {
			hpool_free(vrx);
			return nullptr;
		}
		kloop_set_debug(ev, kloop_bridge, vrx);
		kloop_loop_allow_nesting(ev);
	}
	if (vrx_setup_wellknown_attributes(vrx) != VRX_SUCCESS) {
		hpool_free(vrx);
		return nullptr;
	}
	vrx_set_utf8_default(vrx);
	// Files a backend creates hold the whole database: owner only.
	vrx->create_perms = 0600;
	(void)load_modules_path(builtin_modules_dir(), true);
	vrx->ev_ctx = ev;
	if (vrx_register_extended_match_rules(vrx) != VRX_SUCCESS) {
		hpool_free(vrx);
		return nullptr;
	}
	vrx->default_timeout = 300;
	// Set as the last step, so the failure paths above free a context that has no destructor yet.
	hpool_set_destructor(vrx, context_destructor);
	return vrx;
}

// The order matters: the URL is stored first so that later messages can name it, the modules are
// loaded once the back-end is attached, and the default DNs come last because finding them takes a
// search. Flags and URL stay set when a later step fails.
int vrx_connect(struct vrx_context *vrx, const char *url, unsigned int flags, const char *options[]) noexcept
{
	if (vrx == nullptr || url == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	vrx->flags = flags;
	// The list of named values keeps the bare pointer, so the URL is copied under the context and
	// the caller may release its own string.
	char *url2 = hpool_strdup(vrx, url);
	if (url2 == nullptr)
		return VRX_OOM(vrx);
	int ret = vrx_set_opaque(vrx, "vrx_url", url2);
	if (ret != VRX_SUCCESS)
		return ret;
	ret = vrx_module_connect_backend(vrx, url, options, &vrx->modules);
	if (ret != VRX_SUCCESS)
		return ret;
	ret = vrx_load_modules(vrx, options);
	if (ret != VRX_SUCCESS) {
		// The failing step may have set no error string, and a null must not reach the "%s" below.
		const char *err = vrx_errstring(vrx);
		vrx_debug(vrx, VRX_DEBUG_FATAL, "Unable to load modules for %s: %s", url, err != nullptr ? err : "");
		return ret;
	}
	// Gives no result on purpose to be tested: a database whose root entry lacks naming contexts
	// still connects.
	vrx_set_default_dns(vrx);
	return VRX_SUCCESS;
}

int vrx_global_init(void) noexcept
{
	return 0;
}

void vrx_set_flags(struct vrx_context *vrx, unsigned int flags) noexcept
{
	if (vrx != nullptr)
		vrx->flags = flags;
}

// A null context reads as 0, the same as a context with no flags set.
unsigned int vrx_get_flags(struct vrx_context *vrx) noexcept
{
	return vrx != nullptr ? vrx->flags : 0;
}

unsigned int vrx_module_flags(struct vrx_context *vrx) noexcept
{
	return vrx_get_flags(vrx);
}

void vrx_set_create_perms(struct vrx_context *vrx, unsigned int perms) noexcept
{
	if (vrx != nullptr)
		vrx->create_perms = perms;
}

unsigned int vrx_get_create_perms(struct vrx_context *vrx) noexcept
{
	return vrx != nullptr ? vrx->create_perms : 0;
}

// Only the pointer is exchanged. A loop that vrx_init() made stays allocated under the context
// until that is freed.
void vrx_set_event_context(struct vrx_context *vrx, struct kloop_context *ev) noexcept
{
	if (vrx != nullptr)
		vrx->ev_ctx = ev;
}

struct kloop_context *vrx_get_event_context(struct vrx_context *vrx) noexcept
{
	return vrx != nullptr ? vrx->ev_ctx : nullptr;
}

// Hands out the address of the slot, not its content, so the caller can store into it; the address
// is valid as long as the context is.
void **vrx_module_popt_options(struct vrx_context *vrx) noexcept
{
	return vrx != nullptr ? &vrx->popt_options : nullptr;
}

// Neither name nor value is copied, so both must live as long as the entry. Setting a known name
// again swaps the value and keeps the first name pointer, which leaves one entry for a name.
int vrx_set_opaque(struct vrx_context *vrx, const char *name, void *value) noexcept
{
	if (vrx == nullptr || name == nullptr)
		return VRX_ERR_OTHER;
	for (auto *o = vrx->opaque; o != nullptr; o = o->next) {
		if (strcmp(o->name, name) == 0) {
			o->value = value;
			return VRX_SUCCESS;
		}
	}
	auto *o = hpool_zero(vrx, struct vrx_opaque);
	if (o == nullptr) {
		VRX_OOM(vrx);
		return VRX_ERR_OTHER;
	}
	// New entries go to the front; since names do not repeat in the list, the order has no effect
	// on a lookup.
	o->next = vrx->opaque;
	o->name = name;
	o->value = value;
	vrx->opaque = o;
	return VRX_SUCCESS;
}

// Null means either no such name or a name stored with a null value; callers cannot tell the two
// apart.
void *vrx_get_opaque(struct vrx_context *vrx, const char *name) noexcept
{
	if (vrx == nullptr || name == nullptr)
		return nullptr;
	for (auto *o = vrx->opaque; o != nullptr; o = o->next)
		if (strcmp(o->name, name) == 0)
			return o->value;
	return nullptr;
}

void vrx_set_default_dns(struct vrx_context *vrx) noexcept
{
	if (vrx == nullptr)
		return;
	// Holds the root DN and the search result, so that one free at the end releases both whichever
	// way the search went.
	void *tmp = hpool_new(vrx);
	if (tmp == nullptr)
		return;
	struct vrx_result *res = nullptr;
	struct vrx_dn *root = vrx_dn_new(tmp, vrx, nullptr);
	int ret = root == nullptr
	                  ? VRX_ERR_OPERATIONS_ERROR
	                  : vrx_search(vrx, tmp, &res, root, VRX_SCOPE_BASE, naming_contexts, "(objectClass=*)");
	// Anything but exactly one root entry leaves the named values as they were, and no error is
	// returned.
	if (ret == VRX_SUCCESS && res != nullptr && res->count == 1) {
		for (const char *const *n = naming_contexts; *n != nullptr; n++) {
			const char *name = *n;
			// A value already present wins, whether the application set it or an earlier call
			// found it.
			if (vrx_get_opaque(vrx, name) != nullptr)
				continue;
			// The DN is made under the context and not under tmp, because the list goes on
			// pointing to it after tmp is freed. An attribute that is absent stores null, which
			// counts as unset, so a later call tries again.
			struct vrx_dn *dn = vrx_msg_find_attr_as_dn(vrx, vrx, res->msgs[0], name);
			vrx_set_opaque(vrx, name, dn);
		}
	}
	hpool_free(tmp);
}

// This getter and the three below pick their name by its position in naming_contexts; reordering
// that array would make them return each other's DN.
struct vrx_dn *vrx_get_root_basedn(struct vrx_context *vrx) noexcept
{
	return opaque_dn(vrx, naming_contexts[0]);
}

struct vrx_dn *vrx_get_config_basedn(struct vrx_context *vrx) noexcept
{
	return opaque_dn(vrx, naming_contexts[1]);
}

struct vrx_dn *vrx_get_schema_basedn(struct vrx_context *vrx) noexcept
{
	return opaque_dn(vrx, naming_contexts[2]);
}

struct vrx_dn *vrx_get_default_basedn(struct vrx_context *vrx) noexcept
{
	return opaque_dn(vrx, naming_contexts[3]);
}

// The pointer is good until the error string is next set or reset, which may free the chunk or
// overwrite the buffer behind it.
const char *vrx_errstring(struct vrx_context *vrx) noexcept
{
	return vrx != nullptr ? vrx->err_string : nullptr;
}

namespace {

// Drops the error string.
void drop_errstring(struct vrx_context *vrx)
{
	// The buffer is a part of the context and not a chunk of its own, so it must never be handed
	// to hpool_free().
	if (vrx->err_string != vrx->err_buf)
		hpool_free(vrx->err_string);
	vrx->err_string = nullptr;
}

void trace_errstring(struct vrx_context *vrx)
{
	if ((vrx->flags & VRX_FLG_ENABLE_TRACING) != 0)
		vrx_debug(vrx, VRX_DEBUG_TRACE, "vrx_asprintf/set_errstring: %s", vrx->err_string);
}

// Takes text (under the context) as the error string.
void keep_errstring(struct vrx_context *vrx, char *text)
{
	// A null text comes from a failed allocation; the earlier error string is then kept.
	if (text == nullptr)
		return;
	drop_errstring(vrx);
	vrx->err_string = text;
	trace_errstring(vrx);
}

} // namespace

// A copy into the context's own buffer when it fits, not a formatting call
// nor a chunk: searches that find no entry set one each.
void vrx_set_errstring(struct vrx_context *vrx, const char *text) noexcept
{
	if (vrx == nullptr)
		return;
	if (text == nullptr)
		text = "";
	size_t len = strlen(text);
	// A text of exactly the buffer's size goes to a chunk, because the terminator needs a byte as
	// well.
	if (len >= sizeof(vrx->err_buf)) {
		keep_errstring(vrx, hpool_strdup(vrx, text));
		return;
	}
	// The text may be the current string, or lie in the buffer.
	memmove(vrx->err_buf, text, len + 1);
	// Done after the copy, since text may lie in the very chunk that is freed here.
	drop_errstring(vrx);
	vrx->err_string = vrx->err_buf;
	trace_errstring(vrx);
}

void vrx_asprintf_errstring(struct vrx_context *vrx, const char *fmt, ...) noexcept
{
	if (vrx == nullptr || fmt == nullptr)
		return;
	va_list ap;
	va_start(ap, fmt);
	// Formatted in full before the old string is dropped, so an argument may be vrx_errstring()
	// itself, as when a caller puts a prefix before the current error.
	char *text = hpool_vasprintf(vrx, fmt, ap);
	va_end(ap);
	keep_errstring(vrx, text);
}

void vrx_reset_err_string(struct vrx_context *vrx) noexcept
{
	if (vrx == nullptr)
		return;
	drop_errstring(vrx);
}

int vrx_error_at(struct vrx_context *vrx, int code, const char *text, const char *file, int line) noexcept
{
	vrx_asprintf_errstring(vrx, "%s at %s:%d", text != nullptr ? text : vrx_strerror(code),
	                       file != nullptr ? file : "", line);
	return code;
}

// The result is static text and not to be freed. Codes below 0 or above VRX_ERR_OTHER are answered
// before the table is read.
const char *vrx_strerror(int code) noexcept
{
	if (code < 0 || (size_t)code >= sizeof(texts_by_code.text) / sizeof(texts_by_code.text[0]))
		return "Unknown error";
	return texts_by_code.text[code];
}

// A null function brings the default back: vrx_vdebug() then chooses a stderr printer at the next
// message.
int vrx_set_debug(struct vrx_context *vrx, vrx_debug_fn debug, void *context) noexcept
{
	if (vrx != nullptr) {
		vrx->debug_fn = debug;
		vrx->debug_context = context;
	}
	return 0;
}

void vrx_set_debug_stderr(struct vrx_context *vrx) noexcept
{
	vrx_set_debug(vrx, debug_stderr, vrx);
}

void vrx_vdebug(struct vrx_context *vrx, int level, const char *fmt, va_list ap) noexcept
{
	if (vrx == nullptr || fmt == nullptr)
		return;
	// The choice is made once and stored, so turning tracing on or off after the first message
	// does not change the printer.
	if (vrx->debug_fn == nullptr) {
		if ((vrx->flags & VRX_FLG_ENABLE_TRACING) != 0)
			vrx_set_debug(vrx, debug_stderr_trace, vrx);
		else
			vrx_set_debug_stderr(vrx);
	}
	vrx->debug_fn(vrx->debug_context, level, fmt, ap);
}

void vrx_debug(struct vrx_context *vrx, int level, const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	vrx_vdebug(vrx, level, fmt, ap);
	va_end(ap);
}

// Collects a message in pieces, which vrx_debug_end() prints as one.
void vrx_debug_add(struct vrx_context *vrx, const char *fmt, ...) noexcept
{
	if (vrx == nullptr || fmt == nullptr)
		return;
	va_list ap;
	va_start(ap, fmt);
	if (vrx->partial_debug == nullptr) {
		vrx->partial_debug = hpool_vasprintf(vrx, fmt, ap);
	} else {
		// Appending may move the text, so the pointer is taken over from the result. On failure
		// the old pointer stays, and with it the pieces gathered so far.
		char *s = hpool_vasprintf_append(vrx->partial_debug, fmt, ap);
		if (s != nullptr)
			vrx->partial_debug = s;
	}
	va_end(ap);
}

void vrx_debug_end(struct vrx_context *vrx, int level) noexcept
{
	if (vrx == nullptr || vrx->partial_debug == nullptr)
		return;
	vrx_debug(vrx, level, "%s", vrx->partial_debug);
	hpool_free(vrx->partial_debug);
	// The next vrx_debug_add() decides by this pointer whether to start a new text; left as it
	// was, it would append to freed memory.
	vrx->partial_debug = nullptr;
}

void vrx_debug_set(struct vrx_context *vrx, int level, const char *fmt, ...) noexcept
{
	if (vrx == nullptr || fmt == nullptr)
		return;
	va_list ap;
	va_start(ap, fmt);
	// One formatted text serves both the error string and the debug hook. If it cannot be
	// allocated, neither is touched.
	char *text = hpool_vasprintf(vrx, fmt, ap);
	va_end(ap);
	if (text == nullptr)
		return;
	vrx_set_errstring(vrx, text);
	vrx_debug(vrx, level, "%s", text);
	// vrx_set_errstring() made its own copy, so this one is no longer needed.
	hpool_free(text);
}

// A null argument means "leave as is", so each half can be changed alone, and neither can be
// cleared through this call.
void vrx_set_utf8_fns(struct vrx_context *vrx, void *context, vrx_casefold_fn casefold) noexcept
{
	if (vrx == nullptr)
		return;
	if (context != nullptr)
		vrx->casefold_context = context;
	if (casefold != nullptr)
		vrx->casefold_fn = casefold;
}

void vrx_set_utf8_default(struct vrx_context *vrx) noexcept
{
	// The context pointer set earlier survives this call, which does no harm as the default
	// function ignores it.
	vrx_set_utf8_fns(vrx, nullptr, vrx_casefold_default);
}

char *vrx_casefold(struct vrx_context *vrx, void *mem_ctx, const char *s, size_t n) noexcept
{
	if (vrx == nullptr || vrx->casefold_fn == nullptr)
		return nullptr;
	return vrx->casefold_fn(vrx->casefold_context, mem_ctx, s, n);
}

char *vrx_casefold_default(void *, void *mem_ctx, const char *s, size_t n) noexcept
{
	if (s == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	// The copy ends at the first NUL or after n bytes, whichever comes first, so s need not be
	// terminated within n.
	char *r = hpool_strndup(mem_ctx, s, n);
	if (r == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	// The table is fetched once for the whole loop. One byte replaces one byte, so the length
	// stays and characters of several bytes are not folded as units.
	const int32_t *up = korvi::vrx::upper_table();
	for (char *p = r; *p != '\0'; p++)
		*p = korvi::vrx::upper_char(up, (unsigned char)*p);
	return r;
}

char *vrx_attr_casefold(void *mem_ctx, const char *s) noexcept
{
	if (s == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	return attr_casefold(mem_ctx, s);
}

int vrx_valid_attr_name(const char *s) noexcept
{
	if (s == nullptr || s[0] == '\0')
		return 0;
	// The asterisk is valid only as the whole name; "a*" fails in the loop below.
	if (strcmp(s, "*") == 0)
		return 1;
	for (size_t i = 0; s[i] != '\0'; i++) {
		auto c = (unsigned char)s[i];
		if (c > 0x7f)
			return 0;
		// The first character is a letter or '@', later ones are letters, digits or '-': "@ROOT"
		// and "a-1" pass, "1a" and "a_b" do not. Bytes above 0x7f are gone by now, so the locale's
		// letters cannot slip in through isalpha().
		bool ok = i == 0 ? (isalpha(c) != 0 || c == '@') : (isalnum(c) != 0 || c == '-');
		if (!ok)
			return 0;
	}
	return 1;
}

// Answers in the manner of strcmp(): 0 when attr is one of the two names for the DN, in any case,
// and -1 otherwise, also for null.
int vrx_attr_dn(const char *attr) noexcept
{
	if (attr == nullptr)
		return -1;
	// Asked of every equality and presence test of a search, mostly for
	// names that differ from both at the first byte already.
	const int32_t *fold = korvi::vrx::fold_table();
	auto first = (unsigned char)attr[0];
	// Both names begin with 'd', so one folded byte rules out both: "cn" leaves here, "DN" goes on
	// to the full comparison.
	if (korvi::vrx::fold_byte(fold, first) != korvi::vrx::fold_byte(fold, 'd'))
		return -1;
	if (korvi::vrx::fold_equal(fold, attr, "dn") || korvi::vrx::fold_equal(fold, attr, "distinguishedName"))
		return 0;
	return -1;
}

// The first matching option wins. The result points into the caller's own option string, so it
// lives only as long as that does.
const char *vrx_options_find(struct vrx_context *, const char *options[], const char *option_name) noexcept
{
	if (options == nullptr || option_name == nullptr)
		return nullptr;
	size_t len = strlen(option_name);
	for (size_t i = 0; options[i] != nullptr; i++) {
		if (strncmp(option_name, options[i], len) != 0)
			continue;
		// The prefix matched, so index len is at most the terminator. For "modules", "modules:a"
		// gives "a", a bare "modules" gives an empty string rather than null, and "modules2=a" is
		// passed over.
		char c = options[i][len];
		if (c == ':' || c == '=')
			return options[i] + len + 1;
		if (c == '\0')
			return options[i] + len;
	}
	return nullptr;
}

} // extern "C"
