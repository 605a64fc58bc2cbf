/* Stack frames for temporary memory, and the host program's thread hooks.
 *
 * Fatal conditions go through the allocator's abort hook (which the system
 * points at its panic routine) and messages through its log hook, so this
 * file needs nothing from the logging code. */
#include "hpool/hpool_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" {
const struct smb_thread_functions *global_tfp;
void **global_lock_array;
}

namespace korvi::hpool {
namespace {

struct frame_stack {
	int count;
	int slots;
	HPOOL_CTX **array;
};

frame_stack *global_stack; /* without thread hooks */
void *stack_key;
bool stack_key_once;
void *once_mutex;

void create_stack_key(void *)
{
	if (global_tfp->create_tls("hpool_stackframe", &stack_key, __location__) != 0) {
		abort_msg("hpool_stackframe_init create_tls failed");
	}
}

// The calling thread's frame stack (the process's one while no thread
// hooks are installed); with create, made on first use. Out of memory or a
// failing thread-local store aborts: nothing can go on without a stack.
frame_stack *get_stack(bool create)
{
	frame_stack *fs;
	// The flag is read without the "once" lock (a thread's first frame may
	// come while another thread creates the key): an acquire load, paired
	// with the release store in smb_thread_once, so that the key is seen
	// once the flag is.
	if (global_tfp != nullptr && __atomic_load_n(&stack_key_once, __ATOMIC_ACQUIRE)) {
		fs = (frame_stack *)global_tfp->get_tls(stack_key, __location__);
	} else if (global_tfp != nullptr) {
		fs = nullptr;
	} else {
		fs = global_stack;
	}
	if (fs != nullptr || !create) {
		return fs;
	}
	fs = (frame_stack *)calloc(1, sizeof(*fs));
	if (fs == nullptr) {
		abort_msg("hpool_stackframe_init malloc failed");
	}
	if (global_tfp == nullptr) {
		/* The key's flag is left alone here: hooks installed later must
		 * still create the key before its first use. */
		global_stack = fs;
		return fs;
	}
	if (!__atomic_load_n(&stack_key_once, __ATOMIC_ACQUIRE)) {
		smb_thread_once(&stack_key_once, create_stack_key, nullptr);
	}
	if (global_tfp->set_tls(stack_key, fs, __location__) != 0) {
		abort_msg("hpool_stackframe_init set_tls failed");
	}
	return fs;
}

// A frame's destructor: the frames opened after it and not yet freed go
// first (logged, since frames are meant to be freed innermost first), then
// it leaves the stack.
int frame_pop(void *frame)
{
	frame_stack *fs = get_stack(true);
	if (fs->count > 0 && fs->array[fs->count - 1] != frame) {
		log_msg("Freed frame %s, expected %s.\n", hpool_get_name(frame),
		        hpool_get_name(fs->array[fs->count - 1]));
	}
	int i;
	for (i = fs->count - 1; i > 0; i--) {
		if (fs->array[i] == frame) {
			break;
		}
		void *above = fs->array[i];
		_hpool_free(above, __location__);
		/* The inner pop has already shortened the stack. */
		if (i < fs->count) {
			fs->array[i] = nullptr;
		}
		if (i > fs->count) {
			i = fs->count;
		}
	}
	if (i < 0) {
		i = 0;
	}
	if (fs->array != nullptr && fs->slots > 0) {
		fs->array[i] = nullptr;
	}
	fs->count = i;
	return 0;
}

// Pushes a frame on the calling thread's stack: a pool of poolsize bytes,
// or a plain context under the frame below. Out of memory aborts, unless
// soft, which returns null instead (try_stackframe).
HPOOL_CTX *open_frame(const char *location, size_t poolsize, bool pool, bool soft = false)
{
	frame_stack *fs = get_stack(true);
	if (fs->count == fs->slots) {
		KORVI_BOUND(fs->count >= 0 && fs->count < INT_MAX);
		HPOOL_CTX **a = (HPOOL_CTX **)_hpool_realloc_array(nullptr, fs->array, sizeof(HPOOL_CTX *),
		                                                   fs->count + 1, "HPOOL_CTX *");
		if (a == nullptr) {
			if (soft) {
				return nullptr;
			}
			abort_msg("hpool_stackframe failed");
		}
		fs->array = a;
		fs->slots = fs->count + 1;
	}
	void *frame;
	if (pool) {
		frame = hpool_pool(fs->array, poolsize);
	} else {
		const void *parent = fs->count > 0 ? fs->array[fs->count - 1] : fs->array;
		frame = hpool_named_const(parent, 0, nullptr);
	}
	if (frame == nullptr) {
		if (soft) {
			return nullptr;
		}
		abort_msg("hpool_stackframe failed");
	}
	hpool_set_name_const(frame, location);
	_hpool_set_destructor(frame, frame_pop);
	fs->array[fs->count] = frame;
	fs->count++;
	return frame;
}

} // namespace

HPOOL_CTX *try_stackframe(const char *location) noexcept
{
	return open_frame(location, 0, false, true);
}

} // namespace korvi::hpool

using namespace korvi::hpool;

extern "C" {

HPOOL_CTX *_hpool_stackframe(const char *location) noexcept
{
	return open_frame(location, 0, false);
}

HPOOL_CTX *_hpool_stackframe_pool(const char *location, size_t poolsize) noexcept
{
	return open_frame(location, poolsize, true);
}

HPOOL_CTX *_hpool_tos(const char *location) noexcept
{
	frame_stack *fs = get_stack(false);
	if (fs == nullptr || fs->count == 0) {
		open_frame(location, 0, false);
		fs = get_stack(true);
		log_msg("no hpool stackframe at %s, leaking memory\n", location);
	}
	return fs->array[fs->count - 1];
}

bool hpool_stackframe_exists(void) noexcept
{
	frame_stack *fs = get_stack(false);
	return fs != nullptr && fs->count > 0;
}

int smb_thread_set_functions(const struct smb_thread_functions *tf) noexcept
{
	/* The hooks count as installed only with their lock array: a failure
	 * here leaves the previous state. */
	void **locks = inject_failure() ? nullptr : (void **)calloc(1, sizeof(void *));
	if (locks == nullptr) {
		return ENOMEM;
	}
	char *name = nullptr;
	if (asprintf(&name, "global_lock_%d", 0) < 0) {
		free(locks);
		return ENOMEM;
	}
	global_tfp = tf;
	global_lock_array = locks;
	if (tf->create_mutex(name, &global_lock_array[0], __location__) != 0) {
		abort_msg("smb_thread_set_functions: create mutexes failed");
	}
	free(name);
	if (tf->create_mutex("smb_once", &once_mutex, __location__) != 0) {
		abort_msg("smb_thread_set_functions: failed to create 'once' mutex");
	}
	return 0;
}

int smb_thread_once(bool *ponce, void (*init_fn)(void *pdata), void *pdata) noexcept
{
	if (global_tfp != nullptr && global_tfp->lock_mutex(once_mutex, 1, __location__) != 0) {
		abort_msg("error locking 'once'");
	}
	int ret = 0;
	if (!*ponce) {
		init_fn(pdata);
		__atomic_store_n(ponce, true, __ATOMIC_RELEASE);
		ret = 1;
	}
	if (global_tfp != nullptr && global_tfp->lock_mutex(once_mutex, 2, __location__) != 0) {
		abort_msg("error unlocking 'once'");
	}
	return ret;
}

} // extern "C"
