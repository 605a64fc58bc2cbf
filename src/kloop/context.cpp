// Event contexts: creation, destruction, re-initialisation, the backend
// registry, debug and trace output, nesting control and the turn entries.

#include "kloop/internal.h"

#include "hpool/thread_rule.h"
#include "os/enum_range.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include "os/narrow.h"

using namespace korvi::kloop;

namespace {

// One registered backend. The name is held by pointer, not copied, so it must outlive the
// registry.
struct kloop_ops_list {
	kloop_ops_list *prev, *next;
	const char *name;
	const kloop_ops *ops;
};

// Process-wide and unlocked: set up before threads create contexts.
kloop_ops_list *g_backends;
// Owned copy of the chosen name; while it is null, kloop_find_ops_byname falls back to "standard".
char *g_default_backend;
kloop_abort_fn g_abort_fn;
bool g_builtin_registered;
[[maybe_unused]] korvi::registry_guard g_backends_guard;
#define BACKENDS "the event-loop backend registry"

void register_builtin_backends()
{
	if (g_builtin_registered)
		return;
	KORVI_REGISTRY_WRITE(g_backends_guard, BACKENDS);
	// A registration that ran out of memory is tried again on the next use;
	// marking them done first left the process without its default loop.
	bool ok = kloop_select_init();
	// The call stands left of && so that it runs even after an earlier failure: if select fails,
	// the other three are still registered, and ok stays false for a retry. On that retry, names
	// already present simply return true.
	ok = kloop_poll_init() && ok;
	ok = kloop_poll_mt_init() && ok;
	ok = kloop_standard_init() && ok;
	g_builtin_registered = ok;
}

// Detaching comes first because timers still in the heap would keep a slot in the array that
// timer_heap_release frees.
int context_destructor(kloop_context *ev)
{
	kloop_context_detach_all(ev);
	timer_heap_release(ev);
	return 0;
}

void stderr_debug(void *, enum kloop_debug_level level, const char *fmt, va_list ap) KORVI_PRINTF(3, 0);
void stderr_debug(void *, enum kloop_debug_level level, const char *fmt, va_list ap)
{
	if (level <= KLOOP_DEBUG_WARNING)
		vfprintf(stderr, fmt, ap);
}

} // namespace

namespace korvi::kloop {

// An installed abort function may return, so code after a call to this must still leave the
// context in a usable state and report failure.
void kloop_abort(kloop_context *ev, const char *reason)
{
	kloop_debug(ev, KLOOP_DEBUG_FATAL, "abort: %s\n", reason);
	if (g_abort_fn == nullptr)
		abort();
	g_abort_fn(reason);
}

// The first half of a free or re-initialisation: every event is detached,
// none is freed (they belong to their own memory contexts).
void kloop_context_detach_all(kloop_context *ev)
{
	// The pipe's event is freed while the context is still attached and both descriptors are open;
	// only then are the descriptors closed.
	if (ev->sig_pipe_fde != nullptr) {
		hpool_free(ev->sig_pipe_fde);
		close(ev->sig_pipe_fds[0]);
		close(ev->sig_pipe_fds[1]);
		ev->sig_pipe_fde = nullptr;
	}
	while (ev->fd_events != nullptr) {
		kloop_fd *fde = ev->fd_events;
		// A null event_ctx tells the event's destructor that it is on no list, so its owner can
		// free it later without touching this context.
		fde->event_ctx = nullptr;
		list_remove(ev->fd_events, fde);
	}
	timers_detach_all(ev);
	while (ev->immediate_events != nullptr) {
		kloop_immediate *im = ev->immediate_events;
		im->event_ctx = nullptr;
		// The backend's cancel hook is dropped too, since the record it would clean up belongs to
		// the state being torn down.
		im->cancel_fn = nullptr;
		list_remove(ev->immediate_events, im);
	}
	while (ev->signal_events != nullptr) {
		kloop_signal *se = ev->signal_events;
		se->event_ctx = nullptr;
		list_remove(ev->signal_events, se);
		kloop_cleanup_pending_signal_handlers(se);
	}
	// Nesting starts afresh, but nesting_allowed and the debug and trace callbacks are kept, so
	// they survive kloop_re_initialise.
	ev->nesting_level = 0;
	ev->nesting_hook = nullptr;
	ev->nesting_hook_private = nullptr;
}

int set_nonblocking(int fd)
{
	return ev_set_blocking(fd, false);
}

} // namespace korvi::kloop

/* ---- registry ---- */

bool kloop_register_backend(const char *name, const kloop_ops *ops) noexcept
{
	KORVI_REGISTRY_WRITE(g_backends_guard, BACKENDS);
	for (kloop_ops_list *e = g_backends; e != nullptr; e = e->next) {
		if (strcmp(e->name, name) == 0)
			return true; // the first registration stays in force
	}
	// Allocated without a parent because entries belong to the process, not to a context.
	auto *e = hpool_zero(nullptr, struct kloop_ops_list);
	if (e == nullptr)
		return false;
	hpool_set_name_const(e, "struct kloop_ops_list");
	e->name = name;
	e->ops = ops;
	list_add(g_backends, e);
	return true;
}

void kloop_set_default_backend(const char *backend) noexcept
{
	KORVI_REGISTRY_WRITE(g_backends_guard, BACKENDS);
	hpool_free(g_default_backend);
	// If the copy fails the default becomes null, which means a return to "standard", not to the
	// previous choice.
	g_default_backend = hpool_strdup(nullptr, backend);
}

const kloop_ops *kloop_find_ops_byname(const char *name) noexcept
{
	register_builtin_backends();
	KORVI_REGISTRY_READ(g_backends_guard, BACKENDS);
	// An explicit name wins, then the configured default, then "standard". An unknown name gives
	// null; there is no fallback to another backend.
	if (name == nullptr)
		name = g_default_backend;
	if (name == nullptr)
		name = "standard";
	for (kloop_ops_list *e = g_backends; e != nullptr; e = e->next) {
		if (strcmp(e->name, name) == 0)
			return e->ops;
	}
	return nullptr;
}

const char **kloop_backend_list(HPOOL_CTX *mem_ctx) noexcept
{
	register_builtin_backends();
	KORVI_REGISTRY_READ(g_backends_guard, BACKENDS);
	const char **list = nullptr;
	for (kloop_ops_list *e = g_backends; e != nullptr; e = e->next) {
		const char **grown = ev_str_list_add(list, e->name);
		if (grown == nullptr) {
			// A failed ev_str_list_add leaves the old list intact and still ours, so it has to be
			// freed here.
			hpool_free(list);
			return nullptr;
		}
		list = grown;
	}
	if (list == nullptr)
		return nullptr;
	// The list is built without a parent and handed to mem_ctx only when complete. Its strings are
	// children of the array and move with it.
	return hpool_steal(mem_ctx, list);
}

void kloop_set_abort_fn(kloop_abort_fn abort_fn) noexcept
{
	g_abort_fn = abort_fn;
}

/* ---- contexts ---- */

kloop_context *kloop_context_init_ops(HPOOL_CTX *mem_ctx, const kloop_ops *ops, void *additional_data) noexcept
{
	auto *ev = hpool_zero(mem_ctx, struct kloop_context);
	if (ev == nullptr)
		return nullptr;
	hpool_set_name_const(ev, "struct kloop_context");
	// Set before the backend's init, so that freeing the context after a failed init also detaches
	// events and releases the timer heap.
	hpool_set_destructor(ev, context_destructor);
	ev->ops = ops;
	ev->backend_data = additional_data;
	// The zeroed memory would otherwise read as descriptor 0, which is a valid one.
	ev->sig_pipe_fds[0] = -1;
	ev->sig_pipe_fds[1] = -1;
	if (ops->context_init(ev) != 0) {
		hpool_free(ev);
		return nullptr;
	}
	return ev;
}

kloop_context *kloop_context_init_byname(HPOOL_CTX *mem_ctx, const char *name) noexcept
{
	const kloop_ops *ops = kloop_find_ops_byname(name);
	if (ops == nullptr)
		return nullptr;
	return kloop_context_init_ops(mem_ctx, ops, nullptr);
}

kloop_context *kloop_context_init(HPOOL_CTX *mem_ctx) noexcept
{
	return kloop_context_init_byname(mem_ctx, nullptr);
}

// Events attached before the call are detached and not added back; their owners must register them
// again. If the backend's init fails, its result is returned and the context stays allocated.
int kloop_re_initialise(kloop_context *ev) noexcept
{
	kloop_context_detach_all(ev);
	return ev->ops->context_init(ev);
}

bool kloop_signal_support(kloop_context *ev) noexcept
{
	// _kloop_add_signal calls this table entry without testing it, so callers that may run on any
	// backend should ask here first.
	return ev->ops->add_signal != nullptr;
}

void kloop_loop_allow_nesting(kloop_context *ev) noexcept
{
	ev->nesting_allowed = true;
}

void kloop_loop_set_nesting_hook(kloop_context *ev, kloop_nesting_hook hook, void *private_data) noexcept
{
	// Setting the same hook with the same private data again is accepted; any other change,
	// including to null, aborts.
	if (ev->nesting_hook != nullptr && (ev->nesting_hook != hook || ev->nesting_hook_private != private_data)) {
		// replacing or removing a hook once set is a programming error
		kloop_abort(ev, "kloop: Violation of nesting hook rules\n");
	}
	ev->nesting_hook = hook;
	ev->nesting_hook_private = private_data;
}

/* ---- turn entries ---- */

namespace {

// Raises the nesting level; false when the turn must not run because it
// would nest in a context that does not allow it.
bool enter_turn(kloop_context *ev, const char *location)
{
	ev->nesting_level++;
	// The outermost turn has level 1 and always passes. A handler that enters the loop again makes
	// it 2, which aborts unless nesting was allowed.
	if (ev->nesting_level > 1 && !ev->nesting_allowed) [[unlikely]] {
		char *reason = hpool_asprintf(nullptr, "kloop_loop_once() nesting at %s", location);
		kloop_abort(ev, reason ? reason : "kloop_loop_once() nesting");
		hpool_free(reason);
		// Reached only when the abort function returned; errno is set after it so that nothing it
		// did can overwrite the value the caller sees.
		errno = ELOOP;
		return false; // the level stays raised: the context is marked nested
	}
	return true;
}

inline void trace(kloop_context *ev, enum kloop_trace_point p)
{
	if (ev->trace_fn != nullptr) [[unlikely]]
		ev->trace_fn(p, ev->trace_private);
}

inline int backend_once(kloop_context *ev, const char *location)
{
	trace(ev, KLOOP_TRACE_BEFORE_LOOP_ONCE);
	int ret = ev->ops->loop_once(ev, location);
	trace(ev, KLOOP_TRACE_AFTER_LOOP_ONCE);
	return ret;
}

// Runs body() as one entry into the loop, inside the nesting hook's begin
// and end calls; an error of the end call wins over body's result.
template <class Body>
inline int run_turn(kloop_context *ev, const char *location, Body body)
{
	if (!enter_turn(ev, location))
		return -1;
	int ret = 0;
	void *stack_ptr = nullptr;
	if (ev->nesting_hook != nullptr) [[unlikely]] {
		// The begin and end calls share stack_ptr, so the hook can store a value at the begin and
		// find it again at the end. A begin that fails skips both the body and the end call, but
		// the level is still lowered.
		ret = ev->nesting_hook(ev, ev->nesting_hook_private, ev->nesting_level, true, &stack_ptr, location);
		if (ret != 0)
			goto done;
	}
	ret = body();
	if (ev->nesting_hook != nullptr) [[unlikely]] {
		int r = ev->nesting_hook(ev, ev->nesting_hook_private, ev->nesting_level, false, &stack_ptr, location);
		// With body at 0 and the end call at -1 the turn returns -1; with body at -1 and the end
		// call at 0, body's -1 stands.
		if (r != 0)
			ret = r;
	}
done:
	ev->nesting_level--;
	return ret;
}

} // namespace

int _kloop_loop_once(kloop_context *ev, const char *location) noexcept
{
	return run_turn(ev, location, [=] { return backend_once(ev, location); });
}

int _kloop_loop_until(kloop_context *ev, kloop_loop_until_fn finished, void *private_data,
                      const char *location) noexcept
{
	// The whole wait is one entry: the level rises once and the hook brackets all turns together.
	// finished is asked before the first turn, so a condition already met returns 0 without
	// running the backend.
	return run_turn(ev, location, [=] {
		int ret = 0;
		while (!finished(private_data)) {
			ret = backend_once(ev, location);
			if (ret != 0)
				break;
		}
		return ret;
	});
}

int _kloop_loop_wait(kloop_context *ev, const char *location) noexcept
{
	// Takes no nesting level itself; a backend that waits through kloop_common_loop_wait enters
	// and leaves one for each turn.
	return ev->ops->loop_wait(ev, location);
}

namespace korvi::kloop {

bool common_loop_has_events(const kloop_context *ev)
{
	return ev->fd_events != nullptr || timers_pending(ev) || ev->immediate_events != nullptr ||
	       ev->signal_events != nullptr;
}


// Runs turns until more says no, which is the normal end and returns 0. Each turn is a separate
// entry through _kloop_loop_once, so the nesting rules and hook apply every time.
int loop_wait_while(kloop_context *ev, const char *location, bool (*more)(kloop_context *ev), const char *name)
{
	while (more(ev)) {
		int ret = _kloop_loop_once(ev, location);
		if (ret != 0) {
			kloop_debug(ev, KLOOP_DEBUG_FATAL, "_kloop_loop_once() failed: %d - %s\n", ret,
			            strerror(errno));
			return ret;
		}
	}
	kloop_debug(ev, KLOOP_DEBUG_WARNING, "%s() out of events\n", name);
	return 0;
}

} // namespace korvi::kloop

int kloop_common_loop_wait(kloop_context *ev, const char *location) noexcept
{
	return korvi::kloop::loop_wait_while(
	        ev, location, [](kloop_context *e) { return korvi::kloop::common_loop_has_events(e); },
	        "kloop_common_loop_wait");
}

/* ---- debug and trace ---- */

int kloop_set_debug(kloop_context *ev, kloop_debug_fn debug, void *private_data) noexcept
{
	ev->debug_fn = debug;
	ev->debug_private = private_data;
	return 0;
}

int kloop_set_debug_stderr(kloop_context *ev) noexcept
{
	return kloop_set_debug(ev, stderr_debug, ev);
}

void kloop_debug(kloop_context *ev, enum kloop_debug_level level, const char *fmt, ...) noexcept
{
	// a level outside the four is no message of the loop
	if (!korvi::enum_in(level, KLOOP_DEBUG_FATAL, KLOOP_DEBUG_TRACE)) {
		return;
	}
	// A null context or an unset callback drops the message, so callers need not test either.
	if (ev == nullptr || ev->debug_fn == nullptr)
		return;
	va_list ap;
	va_start(ap, fmt);
	ev->debug_fn(ev->debug_private, level, fmt, ap);
	va_end(ap);
}

void kloop_set_trace_callback(kloop_context *ev, kloop_trace_callback_t cb, void *private_data) noexcept
{
	ev->trace_fn = cb;
	ev->trace_private = private_data;
}

void kloop_get_trace_callback(kloop_context *ev, kloop_trace_callback_t *cb, void **private_data) noexcept
{
	*cb = ev->trace_fn;
	*private_data = ev->trace_private;
}

// Lets code outside this file report a trace point; values outside the known range are dropped
// before the callback sees them.
void kloop_trace_point_callback(kloop_context *ev, enum kloop_trace_point point) noexcept
{
	if (!korvi::enum_in(point, KLOOP_TRACE_BEFORE_WAIT, KLOOP_TRACE_AFTER_LOOP_ONCE)) {
		return;
	}
	if (ev->trace_fn != nullptr)
		ev->trace_fn(point, ev->trace_private);
}

/* ---- utilities ---- */

size_t ev_str_list_length(const char **list) noexcept
{
	// A null list counts as empty, which lets ev_str_list_add start a new list from null.
	size_t n = 0;
	while (list != nullptr && list[n] != nullptr)
		n++;
	return n;
}

const char **ev_str_list_add(const char **list, const char *s) noexcept
{
	size_t n = ev_str_list_length(list);
	// the entries of an array in memory
	KORVI_BOUND(n < SIZE_MAX / sizeof(char *));
	// The copy is made first: once the array has moved, a failure could
	// leave the caller neither its old list nor the new one.
	char *copy = hpool_strdup(nullptr, s);
	if (copy == nullptr)
		return nullptr;
	auto **grown =
	        static_cast<const char **>(_hpool_realloc_array(nullptr, list, sizeof(char *), n + 2, "const char *"));
	if (grown == nullptr) {
		hpool_free(copy);
		return nullptr;
	}
	// The array becomes the string's parent, so freeing the list frees its entries. After success
	// only the returned pointer is valid, as the array may have moved.
	grown[n] = hpool_steal(grown, copy);
	grown[n + 1] = nullptr;
	return grown;
}

int ev_set_blocking(int fd, bool blocking) noexcept
{
	// The current flags are read first so that only O_NONBLOCK changes and the descriptor's other
	// status flags are kept.
	int flags = fcntl(fd, F_GETFL);
	if (flags == -1)
		return -1;
	if (blocking)
		flags &= ~O_NONBLOCK;
	else
		flags |= O_NONBLOCK;
	return fcntl(fd, F_SETFL, flags) == -1 ? -1 : 0;
}

bool ev_set_close_on_exec(int fd) noexcept
{
	int flags = fcntl(fd, F_GETFD);
	if (flags == -1)
		return false;
	return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != -1;
}
