/* The event loop and the asynchronous request object.
 *
 * A kloop_context owns descriptor events, timers, immediates and signal
 * events and runs them one per loop turn: pending signals first, else one
 * immediate, else one due timer, else one wait for descriptors followed by
 * at most one descriptor handler. Every event is an hpool chunk under a
 * memory context of the caller's choice; freeing it removes it from its
 * context, and an event whose context went away stays detached and inert.
 *
 * A kloop_req is the object behind every _send/_recv pair: created with its
 * operation's state record, finished once (done, an error, no memory, timed
 * out), received by the operation's _recv. Unless its header says it copies
 * them, a _send uses the objects it is given (the event context, the
 * connection, buffers, credentials) until its request finishes: the caller
 * keeps them alive until then or frees the request first.
 *
 * The location-less macros at the end pass the caller's "file:line".
 *
 * Threads: a context, its events and its requests belong to the thread
 * that runs it; handlers and completions run there. The exceptions are
 * marked: kloop_thread_proxy_schedule and the thread pool (pthreadpool_*). */
#ifndef KORVI_KLOOP_H
#define KORVI_KLOOP_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/werror.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_ops;
struct kloop_fd;
struct kloop_timer;
struct kloop_immediate;
struct kloop_signal;
struct kloop_req;
struct kloop_queue;
struct kloop_queue_entry;
struct kloop_thread_proxy;
struct idle_event;
struct pthreadpool;
struct fncall_context;
struct addrchange_context;

/* ---- descriptor, timer, immediate and signal events ---- */

/* Flags of a descriptor event. */
#define KLOOP_FD_READ  1
#define KLOOP_FD_WRITE 2

/* Every handler and callback of this header is called from C code: one
 * written in C++ must not let an exception out of it. */
typedef void (*kloop_fd_handler_t)(struct kloop_context *ev, struct kloop_fd *fde, uint16_t flags, void *private_data);
/* Runs when the event is freed; ev is NULL for a detached event. */
typedef void (*kloop_fd_close_fn_t)(struct kloop_context *ev, struct kloop_fd *fde, int fd, void *private_data);
typedef void (*kloop_timer_handler_t)(struct kloop_context *ev, struct kloop_timer *te, struct timeval current_time,
                                      void *private_data);
typedef void (*kloop_immediate_handler_t)(struct kloop_context *ev, struct kloop_immediate *im, void *private_data);
/* siginfo is a siginfo_t * for SA_SIGINFO events, NULL otherwise. */
typedef void (*kloop_signal_handler_t)(struct kloop_context *ev, struct kloop_signal *se, int signum, int count,
                                       void *siginfo, void *private_data);

/* A descriptor event watching fd for flags, owned by mem_ctx (the context when NULL); freeing it stops the watch and
 * runs its close function. NULL for a negative fd or no memory. The fd stays the caller's unless
 * kloop_fd_set_auto_close is called. */
KORVI_EXPORT struct kloop_fd *_kloop_add_fd(struct kloop_context *ev, HPOOL_CTX *mem_ctx, int fd, uint16_t flags,
                                            kloop_fd_handler_t handler, void *private_data, const char *handler_name,
                                            const char *location) KORVI_NOEXCEPT;
/* The backends' shared form of _kloop_add_fd: same results, without the backend's own bookkeeping. */
KORVI_EXPORT struct kloop_fd *kloop_common_add_fd(struct kloop_context *ev, HPOOL_CTX *mem_ctx, int fd, uint16_t flags,
                                                  kloop_fd_handler_t handler, void *private_data,
                                                  const char *handler_name, const char *location) KORVI_NOEXCEPT;
/* Sets the function run when the event is freed (replacing any earlier one). The _common forms below are the
 * backends' shared implementations of the calls above them. */
KORVI_EXPORT void kloop_fd_set_close_fn(struct kloop_fd *fde, kloop_fd_close_fn_t close_fn) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_common_fd_set_close_fn(struct kloop_fd *fde, kloop_fd_close_fn_t close_fn) KORVI_NOEXCEPT;
/* The descriptor is closed when the event is freed. */
KORVI_EXPORT void kloop_fd_set_auto_close(struct kloop_fd *fde) KORVI_NOEXCEPT;
/* The flags the event watches (KLOOP_FD_READ, KLOOP_FD_WRITE); 0 for NULL or a detached event. */
KORVI_EXPORT uint16_t kloop_fd_get_flags(struct kloop_fd *fde) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t kloop_common_fd_get_flags(struct kloop_fd *fde) KORVI_NOEXCEPT;
/* Changes the flags watched; 0 keeps the event but watches nothing. */
KORVI_EXPORT void kloop_fd_set_flags(struct kloop_fd *fde, uint16_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_common_fd_set_flags(struct kloop_fd *fde, uint16_t flags) KORVI_NOEXCEPT;
/* Unlinks the event and runs its close function; always 0 (never vetoes). */
KORVI_EXPORT int kloop_common_fd_destructor(struct kloop_fd *fde) KORVI_NOEXCEPT;

/* A timer run once at next_event (an absolute time of kloop_timeval_current), owned by mem_ctx (the context when
 * NULL); freeing it cancels it. NULL when out of memory. The _common forms are the backends' shared implementations
 * (_v2 keeps timers in the heap). */
KORVI_EXPORT struct kloop_timer *_kloop_add_timer(struct kloop_context *ev, HPOOL_CTX *mem_ctx,
                                                  struct timeval next_event, kloop_timer_handler_t handler,
                                                  void *private_data, const char *handler_name,
                                                  const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_timer *kloop_common_add_timer(struct kloop_context *ev, HPOOL_CTX *mem_ctx,
                                                        struct timeval next_event, kloop_timer_handler_t handler,
                                                        void *private_data, const char *handler_name,
                                                        const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_timer *kloop_common_add_timer_v2(struct kloop_context *ev, HPOOL_CTX *mem_ctx,
                                                           struct timeval next_event, kloop_timer_handler_t handler,
                                                           void *private_data, const char *handler_name,
                                                           const char *location) KORVI_NOEXCEPT;
/* Runs one due timer (result zero) or gives the time until the first one,
 * 30 seconds when there is none. */
KORVI_EXPORT struct timeval kloop_common_loop_timer_delay(struct kloop_context *ev) KORVI_NOEXCEPT;

/* An immediate event owned by mem_ctx, not yet scheduled; NULL when out of memory. */
KORVI_EXPORT struct kloop_immediate *_kloop_create_immediate(HPOOL_CTX *mem_ctx, const char *location) KORVI_NOEXCEPT;
/* A NULL handler only cancels. */
KORVI_EXPORT void _kloop_schedule_immediate(struct kloop_immediate *im, struct kloop_context *ev,
                                            kloop_immediate_handler_t handler, void *private_data,
                                            const char *handler_name, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_common_schedule_immediate(struct kloop_immediate *im, struct kloop_context *ev,
                                                  kloop_immediate_handler_t handler, void *private_data,
                                                  const char *handler_name, const char *location) KORVI_NOEXCEPT;
/* Runs one scheduled immediate; false when there was none. */
KORVI_EXPORT bool kloop_common_loop_immediate(struct kloop_context *ev) KORVI_NOEXCEPT;

/* A signal event for signum (sa_flags as for sigaction, SA_RESETHAND: run once) owned by mem_ctx; the handler runs
 * in a turn of ev with the count received since the last. NULL when out of memory or for a signal number out of range
 * (EINVAL). The _common form is the backends' shared one. */
KORVI_EXPORT struct kloop_signal *_kloop_add_signal(struct kloop_context *ev, HPOOL_CTX *mem_ctx, int signum,
                                                    int sa_flags, kloop_signal_handler_t handler, void *private_data,
                                                    const char *handler_name, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_signal *kloop_common_add_signal(struct kloop_context *ev, HPOOL_CTX *mem_ctx, int signum,
                                                          int sa_flags, kloop_signal_handler_t handler,
                                                          void *private_data, const char *handler_name,
                                                          const char *location) KORVI_NOEXCEPT;
/* 1 when pending signals were found and their handlers run, else 0. */
KORVI_EXPORT int kloop_common_check_signal(struct kloop_context *ev) KORVI_NOEXCEPT;
/* Stops delivering signum to se's handler and restores the old action once no event watches it. */
KORVI_EXPORT void kloop_cleanup_pending_signal_handlers(struct kloop_signal *se) KORVI_NOEXCEPT;
/* The number of signal numbers events can watch. */
KORVI_EXPORT size_t kloop_num_signals(void) KORVI_NOEXCEPT;
/* The number of siginfo records kept per SA_SIGINFO signal between turns. */
KORVI_EXPORT size_t kloop_sa_info_queue_count(void) KORVI_NOEXCEPT;

/* ---- time values ---- */

/* -1, 0 or 1 as tv1 is before, at or after tv2. */
KORVI_EXPORT int kloop_timeval_compare(const struct timeval *tv1, const struct timeval *tv2) KORVI_NOEXCEPT;
/* Time values: never fail, never allocate. zero is the all-zero value, current the time now, set the given value,
 * until the time from tv1 to tv2 (zero when tv2 is not later), add and current_ofs tv (or now) plus the offset,
 * saturating. */
KORVI_EXPORT struct timeval kloop_timeval_zero(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_timeval_is_zero(const struct timeval *tv) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval kloop_timeval_current(void) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval kloop_timeval_set(uint32_t secs, uint32_t usecs) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval kloop_timeval_until(const struct timeval *tv1, const struct timeval *tv2) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval kloop_timeval_add(const struct timeval *tv, uint32_t secs, uint32_t usecs) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval kloop_timeval_current_ofs(uint32_t secs, uint32_t usecs) KORVI_NOEXCEPT;

/* ---- contexts, backends, turns ---- */

/* A backend's operation table, in slot order. */
struct kloop_ops {
	int (*context_init)(struct kloop_context *ev);
	struct kloop_fd *(*add_fd)(struct kloop_context *ev, HPOOL_CTX *mem_ctx, int fd, uint16_t flags,
	                           kloop_fd_handler_t handler, void *private_data, const char *handler_name,
	                           const char *location);
	void (*set_fd_close_fn)(struct kloop_fd *fde, kloop_fd_close_fn_t close_fn);
	uint16_t (*get_fd_flags)(struct kloop_fd *fde);
	void (*set_fd_flags)(struct kloop_fd *fde, uint16_t flags);
	struct kloop_timer *(*add_timer)(struct kloop_context *ev, HPOOL_CTX *mem_ctx, struct timeval next_event,
	                                 kloop_timer_handler_t handler, void *private_data, const char *handler_name,
	                                 const char *location);
	void (*schedule_immediate)(struct kloop_immediate *im, struct kloop_context *ev,
	                           kloop_immediate_handler_t handler, void *private_data, const char *handler_name,
	                           const char *location);
	struct kloop_signal *(*add_signal)(struct kloop_context *ev, HPOOL_CTX *mem_ctx, int signum, int sa_flags,
	                                   kloop_signal_handler_t handler, void *private_data, const char *handler_name,
	                                   const char *location);
	int (*loop_once)(struct kloop_context *ev, const char *location);
	int (*loop_wait)(struct kloop_context *ev, const char *location);
};

enum kloop_debug_level {
	KLOOP_DEBUG_FATAL = 0,
	KLOOP_DEBUG_ERROR = 1,
	KLOOP_DEBUG_WARNING = 2,
	KLOOP_DEBUG_TRACE = 3
};

enum kloop_trace_point {
	KLOOP_TRACE_BEFORE_WAIT = 0,
	KLOOP_TRACE_AFTER_WAIT = 1,
	KLOOP_TRACE_BEFORE_LOOP_ONCE = 2,
	KLOOP_TRACE_AFTER_LOOP_ONCE = 3
};

/* Called from C code, as the handlers are: no exception may leave them. */
typedef void (*kloop_debug_fn)(void *private_data, enum kloop_debug_level level, const char *fmt, va_list ap)
        KORVI_PRINTF(3, 0);
typedef void (*kloop_trace_callback_t)(enum kloop_trace_point point, void *private_data);
/* stack_ptr is the address of a pointer slot, NULL at the start of a turn and
 * shared by the begin and end calls of that turn. */
typedef int (*kloop_nesting_hook)(struct kloop_context *ev, void *private_data, uint32_t level, bool begin,
                                  void *stack_ptr, const char *location);
typedef void (*kloop_abort_fn)(const char *reason);
typedef bool (*kloop_loop_until_fn)(void *private_data);

/* Adds a backend under name (neither is copied: both must outlive the process's contexts); the first registration of
 * a name stays. False when out of memory. */
KORVI_EXPORT bool kloop_register_backend(const char *name, const struct kloop_ops *ops) KORVI_NOEXCEPT;
/* The backend kloop_context_init uses; a copy of the name is kept (NULL: "standard"). */
KORVI_EXPORT void kloop_set_default_backend(const char *backend) KORVI_NOEXCEPT;
/* The backend of that name (NULL: the default), or NULL when none is registered. */
KORVI_EXPORT const struct kloop_ops *kloop_find_ops_byname(const char *name) KORVI_NOEXCEPT;
/* NULL-terminated array of copies of the registered names. */
KORVI_EXPORT const char **kloop_backend_list(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* The function called on a fatal misuse (a nested turn that was not allowed), instead of abort(); process-wide. */
KORVI_EXPORT void kloop_set_abort_fn(kloop_abort_fn abort_fn) KORVI_NOEXCEPT;

/* A new context owned by mem_ctx on the given backend; freeing it detaches every event still on it. NULL when out of
 * memory or the backend fails to start. */
KORVI_EXPORT struct kloop_context *kloop_context_init_ops(HPOOL_CTX *mem_ctx, const struct kloop_ops *ops,
                                                          void *additional_data) KORVI_NOEXCEPT;
/* As kloop_context_init_ops with the backend of that name; NULL when there is none. */
KORVI_EXPORT struct kloop_context *kloop_context_init_byname(HPOOL_CTX *mem_ctx, const char *name) KORVI_NOEXCEPT;
/* As kloop_context_init_byname with the default backend. */
KORVI_EXPORT struct kloop_context *kloop_context_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Returns the context to the freshly created state (after fork). */
KORVI_EXPORT int kloop_re_initialise(struct kloop_context *ev) KORVI_NOEXCEPT;
/* Whether the context's backend has signal events. */
KORVI_EXPORT bool kloop_signal_support(struct kloop_context *ev) KORVI_NOEXCEPT;
/* Lets handlers run turns of the same context (otherwise a nested turn calls the abort function and fails with
 * ELOOP). */
KORVI_EXPORT void kloop_loop_allow_nesting(struct kloop_context *ev) KORVI_NOEXCEPT;
/* Calls hook at the start and end of every turn; a non-zero result ends the turn with it. */
KORVI_EXPORT void kloop_loop_set_nesting_hook(struct kloop_context *ev, kloop_nesting_hook hook,
                                              void *private_data) KORVI_NOEXCEPT;

/* Runs one turn and waits for at most one event: 0, or -1 with errno (the wait failed, a forbidden nesting, the
 * nesting hook's result). */
KORVI_EXPORT int _kloop_loop_once(struct kloop_context *ev, const char *location) KORVI_NOEXCEPT;
/* Runs turns until finished(private_data) is true: 0, or the first failing turn's result. */
KORVI_EXPORT int _kloop_loop_until(struct kloop_context *ev, kloop_loop_until_fn finished, void *private_data,
                                   const char *location) KORVI_NOEXCEPT;
/* Runs turns while any event is left: 0 when none is, else the failing turn's result. */
KORVI_EXPORT int _kloop_loop_wait(struct kloop_context *ev, const char *location) KORVI_NOEXCEPT;
/* The backends' shared form of _kloop_loop_wait. */
KORVI_EXPORT int kloop_common_loop_wait(struct kloop_context *ev, const char *location) KORVI_NOEXCEPT;

/* For the "poll" backends only: places an event in the poll set (the backend's add_fd does this itself). */
KORVI_EXPORT void kloop_poll_event_add_fd_internal(struct kloop_context *ev, struct kloop_fd *fde) KORVI_NOEXCEPT;
/* Register the built-in backends ("poll", "poll_mt", "select", "standard"): false when out of memory.
 * kloop_find_ops_byname calls them itself. "poll" (and "standard", which falls back to it) asks poll() for one entry
 * per descriptor however many events watch it, so one loop serves as many descriptors as the process may open.
 * "select" refuses descriptors from FD_SETSIZE (1024 on Linux) on: its add fails with EBADF. */
KORVI_EXPORT bool kloop_poll_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_poll_mt_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_select_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_standard_init(void) KORVI_NOEXCEPT;

/* Debug output of the context goes to debug (NULL: nowhere); always 0. set_debug_stderr sends warnings and worse to
 * stderr. */
KORVI_EXPORT int kloop_set_debug(struct kloop_context *ev, kloop_debug_fn debug, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT int kloop_set_debug_stderr(struct kloop_context *ev) KORVI_NOEXCEPT;
/* Sends a message of level to the context's debug function, if any. */
KORVI_EXPORT void kloop_debug(struct kloop_context *ev, enum kloop_debug_level level, const char *fmt,
                              ...) KORVI_NOEXCEPT KORVI_PRINTF(3, 4);
/* The function called at each trace point of a turn (NULL: none); get_ reads it back, trace_point_callback calls it. */
KORVI_EXPORT void kloop_set_trace_callback(struct kloop_context *ev, kloop_trace_callback_t cb,
                                           void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_get_trace_callback(struct kloop_context *ev, kloop_trace_callback_t *cb,
                                           void **private_data) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_trace_point_callback(struct kloop_context *ev, enum kloop_trace_point point) KORVI_NOEXCEPT;

/* NULL-terminated string arrays on the NULL context: length counts; add returns a grown copy with a copy of s (the
 * old array is then gone), or NULL when out of memory with the old array kept. */
KORVI_EXPORT size_t ev_str_list_length(const char **list) KORVI_NOEXCEPT;
KORVI_EXPORT const char **ev_str_list_add(const char **list, const char *s) KORVI_NOEXCEPT;
/* Sets or clears O_NONBLOCK: 0, or -1 with errno. */
KORVI_EXPORT int ev_set_blocking(int fd, bool blocking) KORVI_NOEXCEPT;
/* Sets FD_CLOEXEC; false (errno set) when fcntl fails. */
KORVI_EXPORT bool ev_set_close_on_exec(int fd) KORVI_NOEXCEPT;

/* The product constructors: debug output routed into the logging system
 * (class "kloop"); the kx4 form also allows nested turns. */
KORVI_EXPORT struct kloop_context *korvi_kloop_context_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void korvi_kloop_set_debug(struct kloop_context *ev, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_context *kx4_event_context_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;

/* ---- asynchronous requests ---- */

enum kloop_req_state {
	KLOOP_REQ_INIT = 0,
	KLOOP_REQ_IN_PROGRESS = 1,
	KLOOP_REQ_DONE = 2,
	KLOOP_REQ_USER_ERROR = 3,
	KLOOP_REQ_TIMED_OUT = 4,
	KLOOP_REQ_NO_MEMORY = 5,
	KLOOP_REQ_RECEIVED = 6
};

/* Called from C code: no exception may leave them. */
typedef void (*kloop_req_fn)(struct kloop_req *req);
typedef char *(*kloop_req_print_fn)(struct kloop_req *req, HPOOL_CTX *mem_ctx);
typedef bool (*kloop_req_cancel_fn)(struct kloop_req *req);
typedef void (*kloop_req_cleanup_fn)(struct kloop_req *req, enum kloop_req_state req_state);

/* pstate is the address of the caller's state pointer. */
KORVI_EXPORT struct kloop_req *_kloop_req_create(HPOOL_CTX *mem_ctx, void *pstate, size_t state_size, const char *type,
                                                 const char *location) KORVI_NOEXCEPT;
/* The function called once the request has finished, with pvt as its callback data. */
KORVI_EXPORT void kloop_req_set_callback(struct kloop_req *req, kloop_req_fn fn, void *pvt) KORVI_NOEXCEPT;
/* The callback data given to kloop_req_set_callback. */
KORVI_EXPORT void *_kloop_req_callback_data(struct kloop_req *req) KORVI_NOEXCEPT;
/* The request's state record. */
KORVI_EXPORT void *_kloop_req_data(struct kloop_req *req) KORVI_NOEXCEPT;
/* Finishes the request with success and runs the callback (now, or in a later turn after kloop_req_defer_callback). */
KORVI_EXPORT void _kloop_req_done(struct kloop_req *req, const char *location) KORVI_NOEXCEPT;
/* False (and nothing happens) for error 0. */
KORVI_EXPORT bool _kloop_req_error(struct kloop_req *req, uint64_t error, const char *location) KORVI_NOEXCEPT;
/* Finishes the request as out of memory. */
KORVI_EXPORT void _kloop_req_oom(struct kloop_req *req, const char *location) KORVI_NOEXCEPT;
/* True (and the request finished with no memory) when p is NULL. */
KORVI_EXPORT bool _kloop_req_nomem(const void *p, struct kloop_req *req, const char *location) KORVI_NOEXCEPT;
/* Runs the callback of a request that was finished without one being run. */
KORVI_EXPORT void _kloop_req_notify_callback(struct kloop_req *req, const char *location) KORVI_NOEXCEPT;
/* Completes the request in a later turn of ev; returns req. */
KORVI_EXPORT struct kloop_req *kloop_req_post(struct kloop_req *req, struct kloop_context *ev) KORVI_NOEXCEPT;
/* The callback runs in a later turn of ev instead of inside the finishing call. */
KORVI_EXPORT void kloop_req_defer_callback(struct kloop_req *req, struct kloop_context *ev) KORVI_NOEXCEPT;
/* True until the request has finished. */
KORVI_EXPORT bool kloop_req_is_in_progress(struct kloop_req *req) KORVI_NOEXCEPT;
/* Runs turns of ev until the request has finished: false when a turn failed first (errno set), the request still in
 * progress. */
KORVI_EXPORT bool kloop_req_poll(struct kloop_req *req, struct kloop_context *ev) KORVI_NOEXCEPT;
/* False when the request succeeded; otherwise true with *state the way it ended and, for a user error, *error. */
KORVI_EXPORT bool kloop_req_is_error(struct kloop_req *req, enum kloop_req_state *state,
                                     uint64_t *error) KORVI_NOEXCEPT;
/* Marks the request received: its timer, trigger, state record and callbacks go; the request itself stays until
 * freed. Every _recv calls it. */
KORVI_EXPORT void kloop_req_received(struct kloop_req *req) KORVI_NOEXCEPT;
/* The request times out at endtime (an absolute time); false when out of memory, and the request has then finished
 * as out of memory. */
KORVI_EXPORT bool kloop_req_set_endtime(struct kloop_req *req, struct kloop_context *ev,
                                        struct timeval endtime) KORVI_NOEXCEPT;
/* The function kloop_req_print uses (NULL: the default). */
KORVI_EXPORT void kloop_req_set_print_fn(struct kloop_req *req, kloop_req_print_fn fn) KORVI_NOEXCEPT;
/* A text describing the request under mem_ctx; NULL when out of memory. */
KORVI_EXPORT char *kloop_req_print(HPOOL_CTX *mem_ctx, struct kloop_req *req) KORVI_NOEXCEPT;
/* The default description: type, state, error and location; NULL when out of memory. */
KORVI_EXPORT char *kloop_req_default_print(struct kloop_req *req, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* The function _kloop_req_cancel calls (NULL: the request cannot be cancelled). */
KORVI_EXPORT void kloop_req_set_cancel_fn(struct kloop_req *req, kloop_req_cancel_fn fn) KORVI_NOEXCEPT;
/* Asks the request to cancel; false when it has no cancel function or the function refused. */
KORVI_EXPORT bool _kloop_req_cancel(struct kloop_req *req, const char *location) KORVI_NOEXCEPT;
/* A function called once when the request is received or freed, with the state it reached. */
KORVI_EXPORT void kloop_req_set_cleanup_fn(struct kloop_req *req, kloop_req_cleanup_fn fn) KORVI_NOEXCEPT;

/* NTSTATUS flavour: the user error is tagged 0x917b5acd in the high 32 bits. */
KORVI_EXPORT bool _kloop_req_nterror(struct kloop_req *req, NTSTATUS status, const char *location) KORVI_NOEXCEPT;
/* True with *status when the request failed: its NTSTATUS, NT_STATUS_IO_TIMEOUT for a time-out, NT_STATUS_NO_MEMORY
 * for no memory (a user error set without _kloop_req_nterror aborts: a programming error). simple_recv returns that
 * status (or NT_STATUS_OK) and marks the request received; poll_ntstatus runs turns until it finished, false with
 * *status set when a turn failed. */
KORVI_EXPORT bool kloop_req_is_nterror(struct kloop_req *req, NTSTATUS *status) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS kloop_req_simple_recv_ntstatus(struct kloop_req *req) KORVI_NOEXCEPT;
/* A sub-request completion whose callback data is the parent request. */
KORVI_EXPORT void kloop_req_simple_finish_ntstatus(struct kloop_req *subreq, NTSTATUS status) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_req_poll_ntstatus(struct kloop_req *req, struct kloop_context *ev,
                                          NTSTATUS *status) KORVI_NOEXCEPT;

/* errno flavour: requests are failed with _kloop_req_error and the errno. */
KORVI_EXPORT bool kloop_req_is_unix_error(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;
KORVI_EXPORT int kloop_req_simple_recv_unix(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_req_poll_unix(struct kloop_req *req, struct kloop_context *ev, int *err) KORVI_NOEXCEPT;

/* WERROR flavour. */
KORVI_EXPORT bool _kloop_req_werror(struct kloop_req *req, WERROR werror, const char *location) KORVI_NOEXCEPT;
/* As the NTSTATUS forms with WERROR values. */
KORVI_EXPORT bool kloop_req_is_werror(struct kloop_req *req, WERROR *error) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR kloop_req_simple_recv_werror(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_req_simple_finish_werror(struct kloop_req *subreq, WERROR subreq_error) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_req_poll_werror(struct kloop_req *req, struct kloop_context *ev, WERROR *err) KORVI_NOEXCEPT;

/* ---- queues, wait, wakeup, idle events ---- */

/* Called from C code: no exception may leave it. */
typedef void (*kloop_queue_trigger_fn_t)(struct kloop_req *req, void *private_data);

/* A new, running queue owned by mem_ctx (name is copied); freeing it takes every entry off. NULL when out of
 * memory. */
KORVI_EXPORT struct kloop_queue *_kloop_queue_create(HPOOL_CTX *mem_ctx, const char *name,
                                                     const char *location) KORVI_NOEXCEPT;
/* A NULL trigger makes a blocker that holds its place until its request is
 * freed. An entry holds the queue until its request is freed. */
KORVI_EXPORT bool kloop_queue_add(struct kloop_queue *queue, struct kloop_context *ev, struct kloop_req *req,
                                  kloop_queue_trigger_fn_t trigger, void *private_data) KORVI_NOEXCEPT;
/* As kloop_queue_add, returning the entry (owned by req; freeing it leaves the queue); NULL when out of memory. */
KORVI_EXPORT struct kloop_queue_entry *kloop_queue_add_entry(struct kloop_queue *queue, struct kloop_context *ev,
                                                             struct kloop_req *req, kloop_queue_trigger_fn_t trigger,
                                                             void *private_data) KORVI_NOEXCEPT;
/* May call the trigger before it returns. */
KORVI_EXPORT struct kloop_queue_entry *kloop_queue_add_optimize_empty(struct kloop_queue *queue,
                                                                      struct kloop_context *ev, struct kloop_req *req,
                                                                      kloop_queue_trigger_fn_t trigger,
                                                                      void *private_data) KORVI_NOEXCEPT;
/* A stopped queue triggers no entry; start triggers the head again. New queues run. */
KORVI_EXPORT void kloop_queue_start(struct kloop_queue *queue) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_queue_stop(struct kloop_queue *queue) KORVI_NOEXCEPT;
/* The number of entries, running or waiting. */
KORVI_EXPORT size_t kloop_queue_length(struct kloop_queue *queue) KORVI_NOEXCEPT;
/* Whether the queue triggers its entries. */
KORVI_EXPORT bool kloop_queue_running(struct kloop_queue *queue) KORVI_NOEXCEPT;
/* A request that finishes once every entry queued before it has gone. NULL when out of memory. recv: false when it
 * did not get there (no memory). */
KORVI_EXPORT struct kloop_req *kloop_queue_wait_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                     struct kloop_queue *queue) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_queue_wait_recv(struct kloop_req *req) KORVI_NOEXCEPT;

/* A request that waits until kloop_wait_done is called on it (the callback then runs in a later turn of ev); NULL
 * when out of memory. recv: 0 or the errno it failed with. */
KORVI_EXPORT struct kloop_req *kloop_wait_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_wait_done(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT int kloop_wait_recv(struct kloop_req *req) KORVI_NOEXCEPT;

/* A request that times out at wakeup_time; NULL when out of memory. recv: true when it got there (timed out), false
 * when it failed otherwise. */
KORVI_EXPORT struct kloop_req *kloop_wakeup_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                 struct timeval wakeup_time) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_wakeup_recv(struct kloop_req *req) KORVI_NOEXCEPT;

/* handler returns true to be called again after the interval; no exception
 * may leave it (it is called from C code). */
typedef bool (*idle_event_handler_t)(const struct timeval *now, void *private_data);
/* Calls handler every interval on ev until it returns false; owned by mem_ctx, freeing it stops it. NULL when out of
 * memory. */
KORVI_EXPORT struct idle_event *event_add_idle(struct kloop_context *ev, HPOOL_CTX *mem_ctx, struct timeval interval,
                                               const char *name, idle_event_handler_t handler,
                                               void *private_data) KORVI_NOEXCEPT;

/* ---- thread proxy, process-wide contexts ---- */

/* A proxy owned by dest_ev through which any thread can schedule immediates to run on dest_ev's thread; call from
 * that thread. NULL when out of memory or no pipe can be made. Freeing it (on dest_ev's thread) drops what is still
 * pending. */
KORVI_EXPORT struct kloop_thread_proxy *kloop_thread_proxy_create(struct kloop_context *dest_ev) KORVI_NOEXCEPT;
/* Any thread: takes over *pp_im and, when pp_private_data is not NULL, the
 * private data it points to (both caller pointers become NULL; both must be
 * chunks of trees the calling thread owns). The handler runs on the proxy's
 * thread. When out of memory nothing is scheduled and both stay the
 * caller's; after the proxy is being freed the call does nothing. */
KORVI_EXPORT void kloop_thread_proxy_schedule(struct kloop_thread_proxy *tp, struct kloop_immediate **pp_im,
                                              kloop_immediate_handler_t handler, void *pp_private_data) KORVI_NOEXCEPT;

/* The process-wide event context, made on first use (panics when it cannot be); never freed but by
 * server_event_context_free. Both on one thread, see the Threads section of the README. */
KORVI_EXPORT struct kloop_context *server_event_context(void) KORVI_NOEXCEPT;
KORVI_EXPORT void server_event_context_free(void) KORVI_NOEXCEPT;
struct messaging_context;
/* The process-wide messaging context on the server event context, made on
 * first use; NULL when it cannot be made (the next call tries again). */
KORVI_EXPORT struct messaging_context *server_messaging_context(void) KORVI_NOEXCEPT;
KORVI_EXPORT void server_messaging_context_free(void) KORVI_NOEXCEPT;

/* No address-change notification on this platform. */
enum addrchange_type {
	ADDRCHANGE_ADD,
	ADDRCHANGE_DEL
};
struct sockaddr_storage;
/* Address-change notification is not available on this platform: create gives NT_STATUS_NOT_SUPPORTED, send NULL and
 * recv NT_STATUS_NOT_IMPLEMENTED. */
KORVI_EXPORT NTSTATUS addrchange_context_create(HPOOL_CTX *mem_ctx, struct addrchange_context **pctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *addrchange_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                               struct addrchange_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS addrchange_recv(struct kloop_req *req, enum addrchange_type *type,
                                      struct sockaddr_storage *addr) KORVI_NOEXCEPT;

/* ---- thread pool and asynchronous function calls ---- */

/* Results are 0 or a positive errno unless said otherwise. A pool of up to
 * max_threads workers (0: no limit), started as jobs come and ending after
 * an idle second; it lives on the process heap until pthreadpool_destroy.
 * add_job may be called from any thread (the pool is locked): fn runs on a
 * worker with every signal blocked and must touch nothing its caller's
 * thread uses meanwhile; job_id is written to the signal fd once it ran. */
KORVI_EXPORT int pthreadpool_init(unsigned max_threads, struct pthreadpool **presult) KORVI_NOEXCEPT;
/* The pipe end the finished job ids arrive on (four bytes each), to be watched by the owner's event loop. */
KORVI_EXPORT int pthreadpool_signal_fd(struct pthreadpool *pool) KORVI_NOEXCEPT;
KORVI_EXPORT int pthreadpool_add_job(struct pthreadpool *pool, int job_id, void (*fn)(void *private_data),
                                     void *private_data) KORVI_NOEXCEPT;
/* Number of ids read, or a negative errno. */
KORVI_EXPORT int pthreadpool_finished_jobs(struct pthreadpool *pool, int *jobids, unsigned num_jobids) KORVI_NOEXCEPT;
/* Stops the workers once idle and frees the pool: EBUSY while jobs are queued (the pool stays). Call from the thread
 * that owns the pool, never from a job. */
KORVI_CHECK_TEARDOWN KORVI_EXPORT int pthreadpool_destroy(struct pthreadpool *pool) KORVI_NOEXCEPT;

/* A pool of up to max_threads workers owned by mem_ctx for fncall_send; NULL when out of memory or the pool cannot
 * start. */
KORVI_EXPORT struct fncall_context *fncall_context_init(HPOOL_CTX *mem_ctx, int max_threads) KORVI_NOEXCEPT;
/* private_data must be an hpool chunk; it lives under the request while the
 * job runs and goes back to its parent when the job's completion is seen.
 * fn runs on a worker thread, the request completes on the thread of ev.
 * NULL when out of memory. */
KORVI_EXPORT struct kloop_req *fncall_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct fncall_context *ctx,
                                           void (*fn)(void *private_data), void *private_data) KORVI_NOEXCEPT;
/* 0 when the job ran, or -1 with *perr (ENOMEM, the pool's error). */
KORVI_EXPORT int fncall_recv(struct kloop_req *req, int *perr) KORVI_NOEXCEPT;

KORVI_END_DECLS

/* ---- convenience forms ---- */

#define kloop_add_fd(ev, mem_ctx, fd, flags, handler, private_data) \
	_kloop_add_fd((ev), (mem_ctx), (fd), (flags), (handler), (private_data), #handler, __location__)
#define kloop_add_timer(ev, mem_ctx, next_event, handler, private_data) \
	_kloop_add_timer((ev), (mem_ctx), (next_event), (handler), (private_data), #handler, __location__)
#define kloop_create_immediate(mem_ctx) _kloop_create_immediate((mem_ctx), __location__)
#define kloop_schedule_immediate(im, ev, handler, private_data) \
	_kloop_schedule_immediate((im), (ev), (handler), (private_data), #handler, __location__)
#define kloop_add_signal(ev, mem_ctx, signum, sa_flags, handler, private_data) \
	_kloop_add_signal((ev), (mem_ctx), (signum), (sa_flags), (handler), (private_data), #handler, __location__)

#define kloop_loop_once(ev)                          _kloop_loop_once((ev), __location__)
#define kloop_loop_until(ev, finished, private_data) _kloop_loop_until((ev), (finished), (private_data), __location__)
#define kloop_loop_wait(ev)                          _kloop_loop_wait((ev), __location__)

#define kloop_req_create(mem_ctx, pstate, type) \
	_kloop_req_create((mem_ctx), (pstate), sizeof(type), #type, __location__)
#define kloop_req_data(req, type)          ((type *)_kloop_req_data(req))
#define kloop_req_callback_data(req, type) hpool_get_type_abort(_kloop_req_callback_data(req), type)
#define kloop_req_callback_data_void(req)  _kloop_req_callback_data(req)
#define kloop_req_done(req)                _kloop_req_done((req), __location__)
#define kloop_req_error(req, error)        _kloop_req_error((req), (error), __location__)
#define kloop_req_oom(req)                 _kloop_req_oom((req), __location__)
#define kloop_req_nomem(p, req)            _kloop_req_nomem((p), (req), __location__)
#define kloop_req_notify_callback(req)     _kloop_req_notify_callback((req), __location__)
#define kloop_req_cancel(req)              _kloop_req_cancel((req), __location__)
#define kloop_req_nterror(req, status)     _kloop_req_nterror((req), (status), __location__)
#define kloop_req_werror(req, werror)      _kloop_req_werror((req), (werror), __location__)

#define kloop_queue_create(mem_ctx, name)  _kloop_queue_create((mem_ctx), (name), __location__)

#endif
