// Signal events. The platform-level handler only counts the signal, keeps
// its information when asked to, and writes one byte to the signal pipe of
// each context concerned; the handlers of the events run from a loop turn.
//
// The process-wide record is not locked: the lists are changed only on the
// loop's thread with the signal blocked, and the asynchronous handler
// touches only the atomic counters, the ring slots past the pending ones
// and the pipes.

#include "kloop/internal.h"
#include "os/pipe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

using namespace korvi::kloop;

namespace {

constexpr int num_signals = 66; // signal numbers 0 to 65 can be watched
constexpr int sig_slots = 67;   // arrays sized one larger, as laid out
constexpr unsigned sa_info_ring = 256;

struct sig_counter {
	uint32_t count; // raised by the platform-level handler
	uint32_t seen;  // raised by the check on the loop's thread
};

struct kloop_common_signal_list {
	kloop_common_signal_list *prev, *next;
	kloop_signal *se;
};

struct kloop_sig_state {
	kloop_common_signal_list *watchers[sig_slots];
	struct sigaction *saved_action[sig_slots];
	sig_counter received[sig_slots];
	sig_counter any_received;
	siginfo_t *info_ring[sig_slots];
	sig_counter blocked[sig_slots];
};

kloop_sig_state *sig_state;

inline uint32_t load(const uint32_t *p)
{
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline void increment(uint32_t *p)
{
	__atomic_fetch_add(p, 1, __ATOMIC_ACQ_REL);
}
inline uint32_t pending(const sig_counter &c)
{
	return load(&c.count) - c.seen;
}

// Runs in signal context: only counts the signal (atomically) and writes a
// byte to the pipe of each context that watches it, so that the loops
// serve it from their next wait; errno is kept.
void signal_handler(int signum)
{
	int saved_errno = errno;
	increment(&sig_state->received[signum].count);
	increment(&sig_state->any_received.count);
	kloop_context *last = nullptr;
	for (kloop_common_signal_list *sl = sig_state->watchers[signum]; sl != nullptr; sl = sl->next) {
		kloop_context *ev = sl->se->event_ctx;
		if (ev != nullptr && ev != last && ev->sig_pipe_fde != nullptr) {
			char c = 0;
			ssize_t r = write(ev->sig_pipe_fds[1], &c, 1);
			(void)r;
			last = ev;
		}
	}
	errno = saved_errno;
}

// As signal_handler, keeping each occurrence's siginfo in the signal's
// ring; with the ring full the signal is blocked, so that the kernel holds
// further occurrences until the loop has served the ring.
void signal_handler_info(int signum, siginfo_t *info, void *)
{
	sig_counter &rc = sig_state->received[signum];
	uint32_t n = load(&rc.count) - rc.seen;
	sig_state->info_ring[signum][(rc.seen + n) % sa_info_ring] = *info;
	signal_handler(signum);
	if (n == sa_info_ring - 1) {
		// the ring is full: hold further occurrences in the kernel
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, signum);
		sigprocmask(SIG_BLOCK, &set, nullptr);
		increment(&sig_state->blocked[signum].count);
	}
}

void signal_pipe_handler(kloop_context *, kloop_fd *, uint16_t, void *private_data)
{
	auto *ev = static_cast<kloop_context *>(private_data);
	char c[16];
	ssize_t r = read(ev->sig_pipe_fds[0], c, sizeof(c));
	(void)r;
}

void release_signal_pipe(kloop_context *ev)
{
	if (ev->signal_events == nullptr && ev->sig_pipe_fde != nullptr) {
		hpool_free(ev->sig_pipe_fde);
		close(ev->sig_pipe_fds[0]);
		close(ev->sig_pipe_fds[1]);
		ev->sig_pipe_fds[0] = ev->sig_pipe_fds[1] = -1;
		ev->sig_pipe_fde = nullptr;
	}
}

void restore_saved_action(int signum)
{
	if (sig_state->watchers[signum] != nullptr)
		return;
	if (sig_state->saved_action[signum] != nullptr) {
		sigaction(signum, sig_state->saved_action[signum], nullptr);
		hpool_free(sig_state->saved_action[signum]);
		sig_state->saved_action[signum] = nullptr;
	}
}

int signal_list_destructor(kloop_common_signal_list *sl)
{
	if (sl->se != nullptr && sl->se->backend_data == sl) {
		int signum = sl->se->signum;
		sigset_t set, old;
		sigemptyset(&set);
		sigaddset(&set, signum);
		sigprocmask(SIG_BLOCK, &set, &old);
		list_remove(sig_state->watchers[signum], sl);
		sl->se->backend_data = nullptr;
		sigprocmask(SIG_SETMASK, &old, nullptr);
	}
	return 0;
}

// The last watcher of a signal gone, the action saved when the first was
// installed comes back, and the siginfo ring goes.
int signal_event_destructor(kloop_signal *se)
{
	if (se->event_ctx != nullptr) {
		kloop_context *ev = se->event_ctx;
		list_remove(ev->signal_events, se);
		se->event_ctx = nullptr;
		release_signal_pipe(ev);
	}
	if (se->backend_data != nullptr)
		hpool_free(se->backend_data); // unlinks the watcher node
	if (sig_state->watchers[se->signum] == nullptr) {
		restore_saved_action(se->signum);
		if ((se->sa_flags & SA_SIGINFO) && sig_state->info_ring[se->signum] != nullptr) {
			hpool_free(sig_state->info_ring[se->signum]);
			sig_state->info_ring[se->signum] = nullptr;
		}
	}
	return 0;
}

int marker_destructor(kloop_signal ***marker)
{
	**marker = nullptr; // tells the check that the handler freed its event
	return 0;
}

} // namespace

size_t kloop_num_signals(void) noexcept
{
	return num_signals;
}

size_t kloop_sa_info_queue_count(void) noexcept
{
	return sa_info_ring;
}

kloop_signal *kloop_common_add_signal(kloop_context *ev, HPOOL_CTX *mem_ctx, int signum, int sa_flags,
                                      kloop_signal_handler_t handler, void *private_data, const char *handler_name,
                                      const char *location) noexcept
{
	if (signum < 0 || signum >= num_signals) {
		errno = EINVAL;
		return nullptr;
	}
	if (sig_state == nullptr) {
		sig_state = hpool_zero(nullptr, struct kloop_sig_state);
		if (sig_state == nullptr)
			return nullptr;
	}

	auto *se = hpool_zero(mem_ctx ? mem_ctx : ev, struct kloop_signal);
	if (se == nullptr)
		return nullptr;
	se->event_ctx = nullptr; // set once the handler is installed, below
	se->signum = signum;
	se->sa_flags = sa_flags;
	se->handler = handler;
	se->private_data = private_data;
	se->handler_name = handler_name;
	se->location = location;
	auto *sl = hpool_zero(se, struct kloop_common_signal_list);
	if (sl == nullptr) {
		hpool_free(se);
		return nullptr;
	}
	sl->se = se;
	if (hpool_reference(se, sig_state) == nullptr) {
		hpool_free(se);
		return nullptr;
	}

	if (ev->sig_pipe_fde == nullptr) {
		int fds[2];
		if (os2_pipe(fds) != 0) {
			hpool_free(se);
			return nullptr;
		}
		set_nonblocking(fds[0]);
		set_nonblocking(fds[1]);
		ev->sig_pipe_fds[0] = fds[0];
		ev->sig_pipe_fds[1] = fds[1];
		ev->sig_pipe_fde = _kloop_add_fd(ev, ev, fds[0], KLOOP_FD_READ, signal_pipe_handler, ev,
		                                 "signal_pipe_handler", location);
		if (ev->sig_pipe_fde == nullptr) {
			close(fds[0]);
			close(fds[1]);
			ev->sig_pipe_fds[0] = ev->sig_pipe_fds[1] = -1;
			hpool_free(se);
			return nullptr;
		}
	}

	if (sig_state->watchers[signum] == nullptr) {
		struct sigaction act;
		memset(&act, 0, sizeof(act));
		act.sa_flags = sa_flags;
		if (sa_flags & SA_SIGINFO) {
			act.sa_sigaction = signal_handler_info;
			if (sig_state->info_ring[signum] == nullptr) {
				sig_state->info_ring[signum] = static_cast<siginfo_t *>(
				        _hpool_zero_array(sig_state, sizeof(siginfo_t), sa_info_ring, "siginfo_t"));
				if (sig_state->info_ring[signum] == nullptr) {
					hpool_free(se);
					release_signal_pipe(ev);
					return nullptr;
				}
			}
		} else {
			act.sa_handler = signal_handler;
		}
		sig_state->saved_action[signum] = hpool_zero(sig_state, struct sigaction);
		if (sig_state->saved_action[signum] == nullptr ||
		    sigaction(signum, &act, sig_state->saved_action[signum]) != 0) {
			hpool_free(sig_state->saved_action[signum]);
			sig_state->saved_action[signum] = nullptr;
			hpool_free(se);
			release_signal_pipe(ev);
			return nullptr;
		}
	}

	se->event_ctx = ev;
	list_add(ev->signal_events, se);

	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, signum);
	sigprocmask(SIG_BLOCK, &set, &old);
	list_add(sig_state->watchers[signum], sl);
	se->backend_data = sl;
	sigprocmask(SIG_SETMASK, &old, nullptr);

	hpool_set_destructor(se, signal_event_destructor);
	hpool_set_destructor(sl, signal_list_destructor);
	return se;
}

int kloop_common_check_signal(kloop_context *ev) noexcept
{
	if (sig_state == nullptr || pending(sig_state->any_received) == 0)
		return 0;

	for (int i = 0; i < sig_slots; i++) {
		sig_counter &rc = sig_state->received[i];
		uint32_t count = pending(rc);
		if (count == 0)
			continue;
		bool ring_consumed = false;
		kloop_common_signal_list *next = nullptr;
		for (kloop_common_signal_list *sl = sig_state->watchers[i]; sl != nullptr; sl = next) {
			next = sl->next;
			kloop_signal *se = sl->se;
			kloop_signal *exists = se;
			auto *marker = static_cast<kloop_signal ***>(
			        hpool_named_const(se, sizeof(kloop_signal **), "struct kloop_se_exists"));
			if (marker == nullptr)
				continue;
			*marker = &exists;
			hpool_set_destructor(marker, marker_destructor);

			if (se->sa_flags & SA_SIGINFO) {
				siginfo_t *ring = sig_state->info_ring[i];
				for (uint32_t j = 0; j < count && exists != nullptr; j++) {
					void *info = ring ? &ring[(rc.seen + j) % sa_info_ring] : nullptr;
					se->handler(ev, se, i, 1, info, se->private_data);
				}
				ring_consumed = true;
			} else {
				se->handler(ev, se, i, (int)count, nullptr, se->private_data);
			}
			if (exists != nullptr) {
				if ((unsigned)se->sa_flags & SA_RESETHAND) {
					// the marker goes with the event
					hpool_free(se);
					// next may have been freed by nobody; it stays valid
					continue;
				}
				_hpool_set_destructor(marker, nullptr);
				hpool_free(marker);
			}
		}
		if (ring_consumed && sig_state->info_ring[i] != nullptr) {
			for (uint32_t j = 0; j < count; j++)
				memset(&sig_state->info_ring[i][(rc.seen + j) % sa_info_ring], 0, sizeof(siginfo_t));
		}
		rc.seen += count;
		sig_state->any_received.seen += count;
		sig_counter &bc = sig_state->blocked[i];
		if (load(&bc.count) != bc.seen) {
			bc.seen = load(&bc.count);
			sigset_t set;
			sigemptyset(&set);
			sigaddset(&set, i);
			sigprocmask(SIG_UNBLOCK, &set, nullptr);
		}
	}
	return 1;
}

void kloop_cleanup_pending_signal_handlers(kloop_signal *se) noexcept
{
	auto *sl = static_cast<kloop_common_signal_list *>(se->backend_data);
	if (sl != nullptr) {
		sigset_t set, old;
		sigemptyset(&set);
		sigaddset(&set, se->signum);
		sigprocmask(SIG_BLOCK, &set, &old);
		list_remove(sig_state->watchers[se->signum], sl);
		se->backend_data = nullptr;
		sl->se = nullptr;
		sigprocmask(SIG_SETMASK, &old, nullptr);
	}
	restore_saved_action(se->signum);
}
