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
 * out), received by the operation's _recv.
 *
 * The location-less macros at the end pass the caller's "file:line". */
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

typedef void (*kloop_fd_handler_t)(struct kloop_context *ev, struct kloop_fd *fde, uint16_t flags, void *private_data);
/* Runs when the event is freed; ev is NULL for a detached event. */
typedef void (*kloop_fd_close_fn_t)(struct kloop_context *ev, struct kloop_fd *fde, int fd, void *private_data);
typedef void (*kloop_timer_handler_t)(struct kloop_context *ev, struct kloop_timer *te, struct timeval current_time,
                                      void *private_data);
typedef void (*kloop_immediate_handler_t)(struct kloop_context *ev, struct kloop_immediate *im, void *private_data);
/* siginfo is a siginfo_t * for SA_SIGINFO events, NULL otherwise. */
typedef void (*kloop_signal_handler_t)(struct kloop_context *ev, struct kloop_signal *se, int signum, int count,
                                       void *siginfo, void *private_data);

KORVI_EXPORT struct kloop_fd *_kloop_add_fd(struct kloop_context *ev, HPOOL_CTX *mem_ctx, int fd, uint16_t flags,
                                            kloop_fd_handler_t handler, void *private_data, const char *handler_name,
                                            const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_fd *kloop_common_add_fd(struct kloop_context *ev, HPOOL_CTX *mem_ctx, int fd, uint16_t flags,
                                                  kloop_fd_handler_t handler, void *private_data,
                                                  const char *handler_name, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_fd_set_close_fn(struct kloop_fd *fde, kloop_fd_close_fn_t close_fn) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_common_fd_set_close_fn(struct kloop_fd *fde, kloop_fd_close_fn_t close_fn) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_fd_set_auto_close(struct kloop_fd *fde) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t kloop_fd_get_flags(struct kloop_fd *fde) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t kloop_common_fd_get_flags(struct kloop_fd *fde) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_fd_set_flags(struct kloop_fd *fde, uint16_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_common_fd_set_flags(struct kloop_fd *fde, uint16_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT int kloop_common_fd_destructor(struct kloop_fd *fde) KORVI_NOEXCEPT;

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

KORVI_EXPORT struct kloop_immediate *_kloop_create_immediate(HPOOL_CTX *mem_ctx, const char *location) KORVI_NOEXCEPT;
/* A NULL handler only cancels. */
KORVI_EXPORT void _kloop_schedule_immediate(struct kloop_immediate *im, struct kloop_context *ev,
                                            kloop_immediate_handler_t handler, void *private_data,
                                            const char *handler_name, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_common_schedule_immediate(struct kloop_immediate *im, struct kloop_context *ev,
                                                  kloop_immediate_handler_t handler, void *private_data,
                                                  const char *handler_name, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_common_loop_immediate(struct kloop_context *ev) KORVI_NOEXCEPT;

KORVI_EXPORT struct kloop_signal *_kloop_add_signal(struct kloop_context *ev, HPOOL_CTX *mem_ctx, int signum,
                                                    int sa_flags, kloop_signal_handler_t handler, void *private_data,
                                                    const char *handler_name, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_signal *kloop_common_add_signal(struct kloop_context *ev, HPOOL_CTX *mem_ctx, int signum,
                                                          int sa_flags, kloop_signal_handler_t handler,
                                                          void *private_data, const char *handler_name,
                                                          const char *location) KORVI_NOEXCEPT;
/* 1 when pending signals were found and their handlers run, else 0. */
KORVI_EXPORT int kloop_common_check_signal(struct kloop_context *ev) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_cleanup_pending_signal_handlers(struct kloop_signal *se) KORVI_NOEXCEPT;
KORVI_EXPORT size_t kloop_num_signals(void) KORVI_NOEXCEPT;
KORVI_EXPORT size_t kloop_sa_info_queue_count(void) KORVI_NOEXCEPT;

/* ---- time values ---- */

KORVI_EXPORT int kloop_timeval_compare(const struct timeval *tv1, const struct timeval *tv2) KORVI_NOEXCEPT;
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

typedef void (*kloop_debug_fn)(void *private_data, enum kloop_debug_level level, const char *fmt, va_list ap)
        KORVI_PRINTF(3, 0);
typedef void (*kloop_trace_callback_t)(enum kloop_trace_point point, void *private_data);
/* stack_ptr is the address of a pointer slot, NULL at the start of a turn and
 * shared by the begin and end calls of that turn. */
typedef int (*kloop_nesting_hook)(struct kloop_context *ev, void *private_data, uint32_t level, bool begin,
                                  void *stack_ptr, const char *location);
typedef void (*kloop_abort_fn)(const char *reason);
typedef bool (*kloop_loop_until_fn)(void *private_data);

KORVI_EXPORT bool kloop_register_backend(const char *name, const struct kloop_ops *ops) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_set_default_backend(const char *backend) KORVI_NOEXCEPT;
KORVI_EXPORT const struct kloop_ops *kloop_find_ops_byname(const char *name) KORVI_NOEXCEPT;
/* NULL-terminated array of copies of the registered names. */
KORVI_EXPORT const char **kloop_backend_list(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_set_abort_fn(kloop_abort_fn abort_fn) KORVI_NOEXCEPT;

KORVI_EXPORT struct kloop_context *kloop_context_init_ops(HPOOL_CTX *mem_ctx, const struct kloop_ops *ops,
                                                          void *additional_data) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_context *kloop_context_init_byname(HPOOL_CTX *mem_ctx, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_context *kloop_context_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Returns the context to the freshly created state (after fork). */
KORVI_EXPORT int kloop_re_initialise(struct kloop_context *ev) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_signal_support(struct kloop_context *ev) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_loop_allow_nesting(struct kloop_context *ev) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_loop_set_nesting_hook(struct kloop_context *ev, kloop_nesting_hook hook,
                                              void *private_data) KORVI_NOEXCEPT;

KORVI_EXPORT int _kloop_loop_once(struct kloop_context *ev, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT int _kloop_loop_until(struct kloop_context *ev, kloop_loop_until_fn finished, void *private_data,
                                   const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT int _kloop_loop_wait(struct kloop_context *ev, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT int kloop_common_loop_wait(struct kloop_context *ev, const char *location) KORVI_NOEXCEPT;

KORVI_EXPORT void kloop_poll_event_add_fd_internal(struct kloop_context *ev, struct kloop_fd *fde) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_poll_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_poll_mt_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_select_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_standard_init(void) KORVI_NOEXCEPT;

KORVI_EXPORT int kloop_set_debug(struct kloop_context *ev, kloop_debug_fn debug, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT int kloop_set_debug_stderr(struct kloop_context *ev) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_debug(struct kloop_context *ev, enum kloop_debug_level level, const char *fmt,
                              ...) KORVI_NOEXCEPT KORVI_PRINTF(3, 4);
KORVI_EXPORT void kloop_set_trace_callback(struct kloop_context *ev, kloop_trace_callback_t cb,
                                           void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_get_trace_callback(struct kloop_context *ev, kloop_trace_callback_t *cb,
                                           void **private_data) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_trace_point_callback(struct kloop_context *ev, enum kloop_trace_point point) KORVI_NOEXCEPT;

KORVI_EXPORT size_t ev_str_list_length(const char **list) KORVI_NOEXCEPT;
KORVI_EXPORT const char **ev_str_list_add(const char **list, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT int ev_set_blocking(int fd, bool blocking) KORVI_NOEXCEPT;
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

typedef void (*kloop_req_fn)(struct kloop_req *req);
typedef char *(*kloop_req_print_fn)(struct kloop_req *req, HPOOL_CTX *mem_ctx);
typedef bool (*kloop_req_cancel_fn)(struct kloop_req *req);
typedef void (*kloop_req_cleanup_fn)(struct kloop_req *req, enum kloop_req_state req_state);

/* pstate is the address of the caller's state pointer. */
KORVI_EXPORT struct kloop_req *_kloop_req_create(HPOOL_CTX *mem_ctx, void *pstate, size_t state_size, const char *type,
                                                 const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_req_set_callback(struct kloop_req *req, kloop_req_fn fn, void *pvt) KORVI_NOEXCEPT;
KORVI_EXPORT void *_kloop_req_callback_data(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT void *_kloop_req_data(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT void _kloop_req_done(struct kloop_req *req, const char *location) KORVI_NOEXCEPT;
/* False (and nothing happens) for error 0. */
KORVI_EXPORT bool _kloop_req_error(struct kloop_req *req, uint64_t error, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT void _kloop_req_oom(struct kloop_req *req, const char *location) KORVI_NOEXCEPT;
/* True (and the request finished with no memory) when p is NULL. */
KORVI_EXPORT bool _kloop_req_nomem(const void *p, struct kloop_req *req, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT void _kloop_req_notify_callback(struct kloop_req *req, const char *location) KORVI_NOEXCEPT;
/* Completes the request in a later turn of ev; returns req. */
KORVI_EXPORT struct kloop_req *kloop_req_post(struct kloop_req *req, struct kloop_context *ev) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_req_defer_callback(struct kloop_req *req, struct kloop_context *ev) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_req_is_in_progress(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_req_poll(struct kloop_req *req, struct kloop_context *ev) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_req_is_error(struct kloop_req *req, enum kloop_req_state *state,
                                     uint64_t *error) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_req_received(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_req_set_endtime(struct kloop_req *req, struct kloop_context *ev,
                                        struct timeval endtime) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_req_set_print_fn(struct kloop_req *req, kloop_req_print_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT char *kloop_req_print(HPOOL_CTX *mem_ctx, struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT char *kloop_req_default_print(struct kloop_req *req, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_req_set_cancel_fn(struct kloop_req *req, kloop_req_cancel_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT bool _kloop_req_cancel(struct kloop_req *req, const char *location) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_req_set_cleanup_fn(struct kloop_req *req, kloop_req_cleanup_fn fn) KORVI_NOEXCEPT;

/* NTSTATUS flavour: the user error is tagged 0x917b5acd in the high 32 bits. */
KORVI_EXPORT bool _kloop_req_nterror(struct kloop_req *req, NTSTATUS status, const char *location) KORVI_NOEXCEPT;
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
KORVI_EXPORT bool kloop_req_is_werror(struct kloop_req *req, WERROR *error) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR kloop_req_simple_recv_werror(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_req_simple_finish_werror(struct kloop_req *subreq, WERROR subreq_error) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_req_poll_werror(struct kloop_req *req, struct kloop_context *ev, WERROR *err) KORVI_NOEXCEPT;

/* ---- queues, wait, wakeup, idle events ---- */

typedef void (*kloop_queue_trigger_fn_t)(struct kloop_req *req, void *private_data);

KORVI_EXPORT struct kloop_queue *_kloop_queue_create(HPOOL_CTX *mem_ctx, const char *name,
                                                     const char *location) KORVI_NOEXCEPT;
/* A NULL trigger makes a blocker that holds its place until its request is
 * freed. An entry holds the queue until its request is freed. */
KORVI_EXPORT bool kloop_queue_add(struct kloop_queue *queue, struct kloop_context *ev, struct kloop_req *req,
                                  kloop_queue_trigger_fn_t trigger, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_queue_entry *kloop_queue_add_entry(struct kloop_queue *queue, struct kloop_context *ev,
                                                             struct kloop_req *req, kloop_queue_trigger_fn_t trigger,
                                                             void *private_data) KORVI_NOEXCEPT;
/* May call the trigger before it returns. */
KORVI_EXPORT struct kloop_queue_entry *kloop_queue_add_optimize_empty(struct kloop_queue *queue,
                                                                      struct kloop_context *ev, struct kloop_req *req,
                                                                      kloop_queue_trigger_fn_t trigger,
                                                                      void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_queue_start(struct kloop_queue *queue) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_queue_stop(struct kloop_queue *queue) KORVI_NOEXCEPT;
KORVI_EXPORT size_t kloop_queue_length(struct kloop_queue *queue) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_queue_running(struct kloop_queue *queue) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *kloop_queue_wait_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                     struct kloop_queue *queue) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_queue_wait_recv(struct kloop_req *req) KORVI_NOEXCEPT;

KORVI_EXPORT struct kloop_req *kloop_wait_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev) KORVI_NOEXCEPT;
KORVI_EXPORT void kloop_wait_done(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT int kloop_wait_recv(struct kloop_req *req) KORVI_NOEXCEPT;

KORVI_EXPORT struct kloop_req *kloop_wakeup_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                 struct timeval wakeup_time) KORVI_NOEXCEPT;
KORVI_EXPORT bool kloop_wakeup_recv(struct kloop_req *req) KORVI_NOEXCEPT;

/* handler returns true to be called again after the interval. */
typedef bool (*idle_event_handler_t)(const struct timeval *now, void *private_data);
KORVI_EXPORT struct idle_event *event_add_idle(struct kloop_context *ev, HPOOL_CTX *mem_ctx, struct timeval interval,
                                               const char *name, idle_event_handler_t handler,
                                               void *private_data) KORVI_NOEXCEPT;

/* ---- thread proxy, process-wide contexts ---- */

KORVI_EXPORT struct kloop_thread_proxy *kloop_thread_proxy_create(struct kloop_context *dest_ev) KORVI_NOEXCEPT;
/* Any thread: takes over *pp_im and, when pp_private_data is not NULL, the
 * private data it points to (both caller pointers become NULL). */
KORVI_EXPORT void kloop_thread_proxy_schedule(struct kloop_thread_proxy *tp, struct kloop_immediate **pp_im,
                                              kloop_immediate_handler_t handler, void *pp_private_data) KORVI_NOEXCEPT;

KORVI_EXPORT struct kloop_context *server_event_context(void) KORVI_NOEXCEPT;
KORVI_EXPORT void server_event_context_free(void) KORVI_NOEXCEPT;
/* The process-wide messaging context on the server event context, made on
 * first use; NULL when it cannot be made (the next call tries again). */
struct messaging_context;
KORVI_EXPORT struct messaging_context *server_messaging_context(void) KORVI_NOEXCEPT;
KORVI_EXPORT void server_messaging_context_free(void) KORVI_NOEXCEPT;

/* No address-change notification on this platform. */
enum addrchange_type {
	ADDRCHANGE_ADD,
	ADDRCHANGE_DEL
};
struct sockaddr_storage;
KORVI_EXPORT NTSTATUS addrchange_context_create(HPOOL_CTX *mem_ctx, struct addrchange_context **pctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *addrchange_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                               struct addrchange_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS addrchange_recv(struct kloop_req *req, enum addrchange_type *type,
                                      struct sockaddr_storage *addr) KORVI_NOEXCEPT;

/* ---- thread pool and asynchronous function calls ---- */

/* Results are 0 or a positive errno unless said otherwise. */
KORVI_EXPORT int pthreadpool_init(unsigned max_threads, struct pthreadpool **presult) KORVI_NOEXCEPT;
KORVI_EXPORT int pthreadpool_signal_fd(struct pthreadpool *pool) KORVI_NOEXCEPT;
KORVI_EXPORT int pthreadpool_add_job(struct pthreadpool *pool, int job_id, void (*fn)(void *private_data),
                                     void *private_data) KORVI_NOEXCEPT;
/* Number of ids read, or a negative errno. */
KORVI_EXPORT int pthreadpool_finished_jobs(struct pthreadpool *pool, int *jobids, unsigned num_jobids) KORVI_NOEXCEPT;
KORVI_EXPORT int pthreadpool_destroy(struct pthreadpool *pool) KORVI_NOEXCEPT;

KORVI_EXPORT struct fncall_context *fncall_context_init(HPOOL_CTX *mem_ctx, int max_threads) KORVI_NOEXCEPT;
/* private_data must be an hpool chunk; it lives under the request while the
 * job runs and goes back to its parent when the job's completion is seen. */
KORVI_EXPORT struct kloop_req *fncall_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct fncall_context *ctx,
                                           void (*fn)(void *private_data), void *private_data) KORVI_NOEXCEPT;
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
