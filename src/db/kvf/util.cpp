// Services on top of the engine: the little-endian record packer, store
// and delete in their own transaction, chain locks with a time-out, opening
// with the configuration's settings and the debug log, blob helpers, and one
// shared open database per name in the process.
#include <algorithm>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include "db/kvf/internal.h"
#include "db/kvf/kvf_hooks.h"
#include "os/narrow.h"
#include "util/blob/byteorder.h"

using namespace korvi::kvf;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_KVF

namespace korvi::kvf {

namespace {
config_hooks installed_hooks = {nullptr, nullptr};
} // namespace

void set_config_hooks(const config_hooks *hooks) noexcept
{
	if (hooks == nullptr) {
		installed_hooks = {nullptr, nullptr};
	} else {
		installed_hooks = *hooks;
	}
}

} // namespace korvi::kvf

size_t kvf_pack_va(uint8_t *buf, int bufsize, const char *fmt, va_list ap) noexcept
{
	const char *fmt0 = fmt;
	// a negative size, or no buffer, is room for nothing: only the size
	// is computed
	size_t remaining = bufsize < 0 || buf == nullptr ? 0 : (size_t)bufsize;
	size_t total = 0;
	while (*fmt) {
		char c = *fmt++;
		size_t len = 0;
		switch (c) {
		case 'b': {
			// the item is the low byte of its int, as the format defines it
			uint8_t v = korvi::low_bits<uint8_t>(va_arg(ap, int));
			len = 1;
			if (remaining >= len) {
				buf[0] = v;
			}
			break;
		}
		case 'w': {
			uint16_t v = korvi::low_bits<uint16_t>(va_arg(ap, int));
			len = 2;
			if (remaining >= len) {
				korvi::store_le16(buf, v);
			}
			break;
		}
		case 'd': {
			uint32_t v = va_arg(ap, uint32_t);
			len = 4;
			if (remaining >= len) {
				korvi::store_le32(buf, v);
			}
			break;
		}
		case 'p': {
			void *p = va_arg(ap, void *);
			uint32_t v = p ? 1 : 0;
			len = 4;
			if (remaining >= len) {
				korvi::store_le32(buf, v);
			}
			break;
		}
		case 'P':
		case 'f': {
			const char *s = va_arg(ap, const char *);
			if (s == nullptr) {
				s = "";
			}
			len = strlen(s) + 1;
			if (remaining >= len) {
				memcpy(buf, s, len);
			}
			break;
		}
		case 'B': {
			int n = va_arg(ap, int);
			const uint8_t *p = va_arg(ap, const uint8_t *);
			uint32_t un = n < 0 ? 0 : (uint32_t)n;
			len = 4 + (size_t)un;
			if (remaining >= len) {
				korvi::store_le32(buf, un);
				if (un) {
					memcpy(buf + 4, p, un);
				}
			}
			break;
		}
		default:
			DEBUG(0, ("Unknown kvf_pack format %c in %s\n", c, fmt));
			len = 0;
			break;
		}
		if (buf != nullptr) {
			buf += len;
		}
		remaining = remaining > len ? remaining - len : 0;
		total += len;
	}
	DEBUG(18, ("kvf_pack_va(%s, %d) -> %zu\n", fmt0, bufsize, total));
	return total;
}

size_t kvf_pack(uint8_t *buf, int bufsize, const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	size_t r = kvf_pack_va(buf, bufsize, fmt, ap);
	va_end(ap);
	return r;
}

bool kvf_pack_append(void *mem_ctx, uint8_t **buf, size_t *len, const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	size_t size = kvf_pack_va(nullptr, 0, fmt, ap);
	va_end(ap);
	if (size > INT32_MAX) {
		return false;
	}
	const size_t have = *len;
	if (have > INT32_MAX - size) {
		return false;
	}
	const size_t grown_len = have + size;
	// An item may point into *buf itself, which growing it can move or
	// free: the items are packed apart first (on the stack when short)
	// and copied in once the buffer has grown.
	uint8_t small[256];
	uint8_t *packed = small;
	if (size > sizeof(small)) {
		packed = (uint8_t *)mem_alloc(size);
		if (packed == nullptr) {
			return false;
		}
	}
	va_start(ap, fmt);
	size_t size2 = kvf_pack_va(packed, (int)size, fmt, ap);
	va_end(ap);
	bool ok = size2 == size;
	if (ok) {
		KORVI_BOUND(have <= INT32_MAX);
		KORVI_BOUND(size <= INT32_MAX);
		uint8_t *n;
		if (mem_ctx != nullptr) {
			n = (uint8_t *)_hpool_realloc(mem_ctx, *buf, grown_len, "kvf_pack_append");
		} else {
			n = (uint8_t *)mem_realloc(*buf, grown_len ? grown_len : 1);
		}
		if (n == nullptr) {
			if (mem_ctx != nullptr) {
				hpool_free(*buf);
			} else {
				free(*buf);
			}
			*buf = nullptr;
			ok = false;
		} else {
			*buf = n;
			if (size > 0) {
				memcpy(*buf + *len, packed, size);
			}
			*len += size;
		}
	}
	if (packed != small) {
		free(packed);
	}
	return ok;
}

int kvf_unpack(const uint8_t *buf, int in_bufsize, const char *fmt, ...) noexcept
{
	const char *fmt0 = fmt;
	// A negative size, or no buffer, holds nothing; what the items take is
	// checked against this, the one size every later step uses.
	const size_t size = in_bufsize < 0 || buf == nullptr ? 0 : (size_t)in_bufsize;
	size_t bufsize = size;
	const uint8_t *p = buf;
	va_list ap;
	va_start(ap, fmt);
	while (*fmt) {
		char c = *fmt++;
		size_t len = 0;
		switch (c) {
		case 'b': {
			uint8_t *v = va_arg(ap, uint8_t *);
			len = 1;
			if (bufsize < len) {
				goto no_space;
			}
			*v = p[0];
			break;
		}
		case 'w': {
			uint16_t *v = va_arg(ap, uint16_t *);
			len = 2;
			if (bufsize < len) {
				goto no_space;
			}
			*v = korvi::load_le16(p);
			break;
		}
		case 'd':
		case 'p': {
			len = 4;
			uint32_t v;
			if (c == 'd') {
				uint32_t *out = va_arg(ap, uint32_t *);
				if (bufsize < len) {
					goto no_space;
				}
				v = korvi::load_le32(p);
				*out = v;
			} else {
				void **out = va_arg(ap, void **);
				if (bufsize < len) {
					goto no_space;
				}
				v = korvi::load_le32(p);
				// A marker, never a real pointer.
				*out = v ? (void *)1 : nullptr;
			}
			break;
		}
		case 'P': {
			char **out = va_arg(ap, char **);
			if (bufsize == 0) {
				goto no_space;
			}
			const size_t slen = strnlen((const char *)p, bufsize);
			if (slen >= bufsize) {
				goto no_space;
			}
			len = slen + 1;
			*out = (char *)mem_alloc(len);
			if (*out == nullptr) {
				goto no_space;
			}
			memcpy(*out, p, len);
			break;
		}
		case 'f': {
			char *out = va_arg(ap, char *);
			if (bufsize == 0) {
				goto no_space;
			}
			const size_t slen = strnlen((const char *)p, bufsize);
			if (slen >= bufsize) {
				goto no_space;
			}
			len = slen + 1;
			if (len > 256) {
				goto no_space;
			}
			memcpy(out, p, len);
			break;
		}
		case 'B': {
			uint32_t *lenp = va_arg(ap, uint32_t *);
			uint8_t **out = va_arg(ap, uint8_t **);
			if (bufsize < 4) {
				goto no_space;
			}
			uint32_t n = korvi::load_le32(p);
			if ((uint64_t)n + 4 > bufsize) {
				goto no_space;
			}
			*lenp = n;
			len = 4 + (size_t)n;
			if (n == 0) {
				*out = nullptr;
				break;
			}
			*out = (uint8_t *)mem_alloc(n);
			if (*out == nullptr) {
				goto no_space;
			}
			memcpy(*out, p + 4, n);
			break;
		}
		default:
			DEBUG(0, ("Unknown kvf_unpack format %c in %s\n", c, fmt));
			len = 0;
			break;
		}
		KORVI_BOUND(len <= bufsize);
		p += len;
		bufsize -= len;
	}
	va_end(ap);
	DEBUG(18, ("kvf_unpack(%s, %d) -> %td\n", fmt0, in_bufsize, p - buf));
	// every item is checked against bufsize, the rest of size (an int's
	// value), before p moves: what was used fits the int it came from
	{
		int used;
		if (!korvi::narrow_to(size - bufsize, &used)) {
			return -1;
		}
		return used;
	}
no_space:
	va_end(ap);
	return -1;
}

namespace {

// One change in a transaction of its own: started, done, committed, and
// never left open when any step fails.
template <typename Change>
int in_own_transaction(kvf_context *kvf, const char *what, Change change)
{
	const bool nested = kvf->transaction != nullptr;
	int res = kvf_transaction_start(kvf);
	if (res != 0) {
		DEBUG(5, ("kvf_transaction_start failed\n"));
		return res;
	}
	res = change();
	if (res != 0) {
		DEBUG(10, ("%s failed\n", what));
		kvf_transaction_cancel(kvf);
		return res;
	}
	res = kvf_transaction_commit(kvf);
	if (res != 0) {
		DEBUG(5, ("kvf_transaction_commit failed\n"));
		// A failed final flush leaves the transaction open; none may stay.
		// A nested level's failed commit has ended that level already: the
		// one still open is the caller's.
		if (!nested && kvf->transaction != nullptr) {
			kvf_transaction_cancel(kvf);
		}
	}
	return res;
}

} // namespace

int kvf_trans_store(kvf_context *kvf, KVF_DATA key, KVF_DATA dbuf, int flag) noexcept
{
	return in_own_transaction(kvf, "kvf_store", [&] { return kvf_store(kvf, key, dbuf, flag); });
}

int kvf_trans_store_bystring(kvf_context *kvf, const char *keystr, KVF_DATA data, int flags) noexcept
{
	KVF_DATA key = {(unsigned char *)keystr, strlen(keystr) + 1};
	return kvf_trans_store(kvf, key, data, flags);
}

int kvf_trans_delete(kvf_context *kvf, KVF_DATA key) noexcept
{
	return in_own_transaction(kvf, "kvf_delete", [&] { return kvf_delete(kvf, key); });
}

int kvf_wipe_all(kvf_context *kvf) noexcept
{
	// Outside a transaction the wipe is one of its own: its writes go to
	// every chain and the free list, and a process or machine dying among
	// them would leave part of the records and a file that fails its
	// check. A caller's locks (kvf_lockall around a wipe and the stores
	// that fill the file again) allow no transaction to start: that wipe,
	// a read-only handle's and an internal database's go straight to the
	// file, as they did.
	if (kvf->transaction == nullptr && !kvf->read_only && !(kvf->flags & KVF_INTERNAL) && !kvf->traverse_read &&
	    kvf->travlocks.next == nullptr && !kvf_have_extra_locks(kvf)) {
		return in_own_transaction(kvf, "kvf_wipe_all", [&] { return wipe_records(kvf); });
	}
	return wipe_records(kvf);
}

namespace {

// The time-out signal: a real-time one, installed without SA_RESTART so the
// waiting fcntl returns EINTR. The host program's SIGALRM stays its own.
int timeout_signal()
{
	return SIGRTMAX - 1;
}

void timeout_handler(int, siginfo_t *si, void *)
{
	if (si != nullptr && si->si_code == SI_TIMER && si->si_value.sival_ptr != nullptr) {
		*(volatile sig_atomic_t *)si->si_value.sival_ptr = 1;
	}
}

pthread_once_t handler_once = PTHREAD_ONCE_INIT;
bool handler_ok = false;

void install_handler()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = timeout_handler;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	handler_ok = sigaction(timeout_signal(), &sa, nullptr) == 0;
}

int kvf_chainlock_with_timeout_internal(kvf_context *kvf, KVF_DATA key, unsigned int timeout, int rw_type)
{
	if (!caller_data_ok(kvf, key)) {
		return -1;
	}
	volatile sig_atomic_t fired = 0;
	timer_t timer;
	bool armed = false;
	if (timeout > 0) {
		pthread_once(&handler_once, install_handler);
		struct sigevent sev;
		memset(&sev, 0, sizeof(sev));
		sev.sigev_notify = SIGEV_THREAD_ID;
		sev.sigev_signo = timeout_signal();
		sev.sigev_value.sival_ptr = (void *)&fired;
		sev._sigev_un._tid = gettid();
		if (!handler_ok || timer_create(CLOCK_MONOTONIC, &sev, &timer) != 0) {
			kvf->ecode = KVF_ERR_LOCK;
			return -1;
		}
		armed = true;
		kvf_setalarm_sigptr(kvf, &fired);
		struct itimerspec its;
		memset(&its, 0, sizeof(its));
		its.it_value.tv_sec = timeout;
		timer_settime(timer, 0, &its, nullptr);
	}
	int ret = rw_type == F_RDLCK ? kvf_chainlock_read(kvf, key) : kvf_chainlock(kvf, key);
	if (armed) {
		// Block the signal, delete the timer and drain one that is already
		// pending for this thread, so no late signal reaches the flag after
		// this frame is gone.
		sigset_t set, old;
		sigemptyset(&set);
		sigaddset(&set, timeout_signal());
		pthread_sigmask(SIG_BLOCK, &set, &old);
		timer_delete(timer);
		struct timespec zero = {0, 0};
		while (sigtimedwait(&set, nullptr, &zero) > 0) {
		}
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
		kvf_setalarm_sigptr(kvf, nullptr);
		if (fired && ret == -1) {
			size_t n = strnlen((const char *)key.dptr, key.dsize);
			DEBUG(0, ("kvf_chainlock_with_timeout_internal: alarm (%u) timed out for key %.*s in kvf %s\n",
			          timeout, (int)std::min<size_t>(n, 1024), (const char *)key.dptr, kvf_name(kvf)));
			return -1;
		}
	}
	return ret == 0 ? 0 : -1;
}

} // namespace

int kvf_chainlock_with_timeout(kvf_context *kvf, KVF_DATA key, unsigned int timeout) noexcept
{
	return kvf_chainlock_with_timeout_internal(kvf, key, timeout, F_WRLCK);
}

int kvf_lock_bystring_with_timeout(kvf_context *kvf, const char *keyval, int timeout) noexcept
{
	KVF_DATA key = {(unsigned char *)keyval, strlen(keyval) + 1};
	return kvf_chainlock_with_timeout_internal(kvf, key, timeout < 0 ? 0 : (unsigned)timeout, F_WRLCK);
}

int kvf_read_lock_bystring_with_timeout(kvf_context *kvf, const char *keyval, unsigned int timeout) noexcept
{
	KVF_DATA key = {(unsigned char *)keyval, strlen(keyval) + 1};
	return kvf_chainlock_with_timeout_internal(kvf, key, timeout, F_RDLCK);
}

namespace {

void log_to_debug(kvf_context *kvf, enum kvf_debug_level level, const char *format, va_list ap, bool wrap_levels)
{
	char *msg = nullptr;
	if (vasprintf(&msg, format, ap) < 0) {
		return;
	}
	if (msg[0] != '\0') {
		int dl = (int)level;
		if (wrap_levels) {
			dl = level == KVF_DEBUG_FATAL     ? 0
			     : level == KVF_DEBUG_ERROR   ? 1
			     : level == KVF_DEBUG_WARNING ? 2
			     : level == KVF_DEBUG_TRACE   ? 5
			                                  : 0;
		} else if (dl < 0 || dl > 3) {
			dl = 0;
		}
		const char *name = kvf ? kvf_name(kvf) : nullptr;
		DEBUG(dl, ("kvf(%s): %s", name ? name : "unnamed", msg));
	}
	free(msg);
}

void kvf_log_fn_debug(kvf_context *kvf, enum kvf_debug_level level, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	log_to_debug(kvf, level, format, ap, false);
	va_end(ap);
}

void kvf_wrap_log(kvf_context *kvf, enum kvf_debug_level level, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	log_to_debug(kvf, level, format, ap, true);
	va_end(ap);
}

} // namespace

kvf_context *kvf_open_log(const char *name, int hash_size, int kvf_flags, int open_flags, mode_t mode) noexcept
{
	// Without a configuration the defaults apply: mapping allowed (files are
	// never mapped anyway) and no per-file hash size.
	if (installed_hooks.use_mmap != nullptr && !installed_hooks.use_mmap()) {
		kvf_flags |= KVF_NOMMAP;
	}
	if (hash_size == 0 && name != nullptr && installed_hooks.hashsize_option != nullptr) {
		const char *base = strrchr(name, '/');
		base = base ? base + 1 : name;
		hash_size = installed_hooks.hashsize_option(base);
	}
	struct kvf_logging_context log_ctx = {kvf_log_fn_debug, nullptr};
	return kvf_open_ex(name, hash_size, kvf_flags, open_flags, mode, &log_ctx, nullptr);
}

int kvf_data_cmp(KVF_DATA t1, KVF_DATA t2) noexcept
{
	if (t1.dptr == nullptr && t2.dptr != nullptr) {
		return -1;
	}
	if (t1.dptr != nullptr && t2.dptr == nullptr) {
		return 1;
	}
	if (t1.dptr == t2.dptr) {
		return t1.dsize < t2.dsize ? -1 : (t1.dsize > t2.dsize ? 1 : 0);
	}
	int ret = memcmp(t1.dptr, t2.dptr, t1.dsize < t2.dsize ? t1.dsize : t2.dsize);
	if (ret == 0) {
		return t1.dsize < t2.dsize ? -1 : (t1.dsize > t2.dsize ? 1 : 0);
	}
	return ret;
}

char *kvf_data_string(void *mem_ctx, KVF_DATA d) noexcept
{
	char *s = hpool_asprintf(mem_ctx, "%zu:", d.dsize);
	if (s == nullptr) {
		return nullptr;
	}
	if (d.dptr == nullptr) {
		return hpool_asprintf_append_buffer(s, "<NULL>");
	}
	// Quoted form: printable bytes as themselves, quote and backslash
	// escaped, every other byte as \xx.
	size_t cap = 2 + d.dsize * 3 + 1;
	char *q = (char *)mem_alloc(cap);
	if (q == nullptr) {
		hpool_free(s);
		return nullptr;
	}
	size_t o = 0;
	q[o++] = '"';
	for (size_t i = 0; i < d.dsize; i++) {
		unsigned char c = d.dptr[i];
		if (c == '"' || c == '\\') {
			q[o++] = '\\';
			q[o++] = (char)c;
		} else if (c < 0x80 && (c == ' ' || (c > ' ' && c < 0x7f))) {
			q[o++] = (char)c;
		} else {
			snprintf(q + o, 4, "\\%02x", c);
			o += 3;
		}
	}
	q[o++] = '"';
	q[o] = '\0';
	char *r = hpool_asprintf_append_buffer(s, "%s", q);
	free(q);
	if (r == nullptr) {
		hpool_free(s);
	}
	return r;
}

namespace {

struct kvf_wrap_private {
	kvf_context *kvf;
	char *name;
	kvf_wrap_private *next, *prev;
};

kvf_wrap_private *kvf_list = nullptr;

int wrap_private_destructor(kvf_wrap_private *w)
{
	// A destructor has no one to tell of a failed close.
	(void)kvf_close(w->kvf);
	if (w->prev) {
		w->prev->next = w->next;
	} else {
		kvf_list = w->next;
	}
	if (w->next) {
		w->next->prev = w->prev;
	}
	return 0;
}

} // namespace

struct kvf_wrap *kvf_wrap_open(void *mem_ctx, const char *name, int hash_size, int kvf_flags, int open_flags,
                               mode_t mode) noexcept
{
	if (name == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	struct kvf_wrap *result = (struct kvf_wrap *)_hpool_zero(mem_ctx, sizeof(struct kvf_wrap), "struct kvf_wrap");
	if (result == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	kvf_wrap_private *w = kvf_list;
	for (; w; w = w->next) {
		if (strcmp(name, w->name) == 0) {
			break;
		}
	}
	if (w == nullptr) {
		if (!kvf_runtime_check_for_robust_mutexes()) {
			kvf_flags &= ~KVF_MUTEX_LOCKING;
		}
		w = (kvf_wrap_private *)_hpool_zero(result, sizeof(kvf_wrap_private), "struct kvf_wrap_private");
		if (w == nullptr) {
			hpool_free(result);
			errno = ENOMEM;
			return nullptr;
		}
		w->name = hpool_strdup(w, name);
		if (w->name == nullptr) {
			hpool_free(result);
			errno = ENOMEM;
			return nullptr;
		}
		struct kvf_logging_context lctx = {kvf_wrap_log, nullptr};
		w->kvf = kvf_open_ex(name, hash_size, kvf_flags, open_flags, mode, &lctx, nullptr);
		if (w->kvf == nullptr) {
			int e = errno;
			hpool_free(result);
			errno = e;
			return nullptr;
		}
		hpool_set_destructor(w, wrap_private_destructor);
		w->next = kvf_list;
		w->prev = nullptr;
		if (kvf_list) {
			kvf_list->prev = w;
		}
		kvf_list = w;
	} else if (hpool_reference(result, w) == nullptr) {
		hpool_free(result);
		errno = ENOMEM;
		return nullptr;
	}
	result->kvf = w->kvf;
	return result;
}
