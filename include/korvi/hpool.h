/* The hierarchical allocator. Every object lives in a tree of chunks: each
 * chunk is allocated under a parent context, carries a name that doubles as
 * its run-time type tag, may carry a destructor that can veto its release,
 * and freeing a chunk frees its whole subtree.
 *
 * Callers hold user pointers only; the chunk header lies in front of them.
 * The location-less macros at the end pass the caller's "file:line".
 *
 * Threads: a tree of chunks belongs to one thread at a time; a chunk may
 * be freed by another thread than the one that made it. The NULL-context
 * tracking, the log and abort hooks and the thread hooks are process-wide:
 * set them before other threads use the library. The allocator starts no
 * thread and opens no file: the memory it keeps for reuse goes back at its
 * own later calls, of any thread, once unused for a while, and all of it
 * when the library is unloaded; until then a process that stops calling
 * holds it resident (what, below).
 *
 * What a process that makes no further call keeps, for as long as it makes
 * none (no thread of the allocator's own gives it back; its later calls
 * do, of what the decay below took off): after work done once, whatever
 * its size, 524,288 bytes of emptied slabs (8 of 65,536) and nothing
 * else, the rest given back as it was freed. Once work is done again (the
 * process asks again, within 60 s of giving some back, for slabs or for
 * large chunks, each kind on its own): emptied slabs, resident, as many as
 * it held of late and at most 75,497,472 bytes; up to 16,777,216 bytes of
 * large blocks (16 at most), resident; and up to 134,217,728 bytes of
 * emptied regions of 2,097,152 bytes (as many as its slabs of late
 * filled), resident too until the reserve's decay unmaps them at a later
 * call: neither the kernel nor a memory cgroup's limit can take them
 * meanwhile (handed to the kernel lazily as they were kept, their next
 * writes walked the page tables page by page on small pages, a tree of a
 * million chunks made and freed again and again taking 1.8x mimalloc's
 * time instead of 1.1x, and on large pages a host short of memory took
 * them within seconds and the next round faulted them in again, thousands
 * of faults a round). A slab freed into a region that stays keeps its
 * pages on 2 MiB pages (the region is resident whole while any of its
 * slabs is held); on small pages it hands them back lazily (MADV_FREE:
 * shown as LazyFree, taken by the kernel or a cgroup's limit when it runs
 * short, counted until then) while the reserve keeps regions
 * (past the spares they wait until the reserve has gone unused through
 * 60 s, and a later call), at once otherwise. Once nothing draws on it,
 * the reserve decays over 60 s from what it held at the last draw: after
 * t of the 60 s unused it keeps 1 - (3t^2 - 2t^3) of what it held past
 * the 8 slabs (93% after 10 s, half after 30 s), and nothing after 60 s.
 * t is the time from call to call while calls come (the reserve looks
 * every 0.94 s at most); a pause between calls longer than 3.75 s counts
 * only once the calls after it, up to the next such pause, have drawn
 * nothing from the reserve either. So the first call after a pause gives
 * nothing back (a round of work that comes back after any pause finds
 * what its last round left), and what stays unused goes back at the call
 * after the next pause: a process that calls rarely gives it back by its
 * second call.
 * A thread that ends takes what it held at its most out of those bounds,
 * and what is kept past them goes back at its end.
 *
 * A slab that still holds live chunks hands back the pages no live chunk
 * touches (they come back when the slab has no other block to give): at
 * once for work done once (as the slab falls to an eighth of its blocks),
 * and for work that comes back (a page taken again, or such a slab filled
 * or emptied again, within 60 s of the thread's work: a pause between its
 * calls counted as the decay above counts one) once they have stayed free
 * through two looks 60 s apart at least (120 s), at its thread's later
 * calls. On a region on 2 MiB pages the region is
 * first taken off them (MADV_NOHUGEPAGE, and stays off): the resident set
 * falls by the pages at once, but the 2 MiB page stays whole in memory,
 * counted by a memory cgroup's usage, until the kernel splits it when it
 * runs short. The kept slabs and regions buy the next round of work done
 * again: a tree of a million 64-byte chunks made and freed in a loop
 * faulted 14-24 times a round on large pages and 7,168-12,288 times on
 * small ones without the kept regions and ran 1.1x mimalloc's time, where
 * it runs 1x with them (no fault); with 8 spares it faulted 555 times a
 * round at 2x.
 *
 * No call of the allocator may be made from a
 * signal handler, as for malloc: one that interrupts the allocator in the
 * same thread trips an assertion or waits for ever on a lock held below it.
 *
 * Destructors: a destructor runs while the release of its chunk is under
 * way, and the chunk goes whatever it does but veto. On the chunk whose
 * release is under way (the destructor's own, or one that a release walk
 * has taken out of the tree, such as an ancestor that is being released),
 * hpool_reference, hpool_steal, hpool_move, hpool_reparent and
 * hpool_realloc give NULL and hpool_set_memlimit gives -1, each changing
 * nothing; hpool_free gives what _hpool_free says. */
#ifndef KORVI_HPOOL_H
#define KORVI_HPOOL_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* A memory context is any user pointer of this allocator (or NULL). */
typedef void HPOOL_CTX;

/* Returns -1 to veto the release of the chunk, anything else to let it go. */
typedef int (*hpool_destructor)(void *ptr);

typedef void (*hpool_log_fn)(const char *message);
typedef void (*hpool_abort_fn)(const char *reason);

/* Per-chunk callback of hpool_report_depth_cb; is_ref is 1 when the chunk is
 * reached through a reference held by the previous level. */
typedef void (*hpool_report_fn)(const void *ptr, int depth, int max_depth, int is_ref, void *private_data);

/* ---- chunks and the ownership tree ---- */

/* Sets the allocator up (also done at load and on first use). Returns nothing, cannot fail, never allocates. */
KORVI_EXPORT void hpool_lib_init(void) KORVI_NOEXCEPT;
/* The interface version. Cannot fail; never allocates. */
KORVI_EXPORT int hpool_version_major(void) KORVI_NOEXCEPT;
/* The interface revision. Cannot fail; never allocates. */
KORVI_EXPORT int hpool_version_minor(void) KORVI_NOEXCEPT;
/* The magic in this copy's headers, for tests. Cannot fail; never allocates. */
KORVI_EXPORT unsigned int hpool_test_get_magic(void) KORVI_NOEXCEPT;

/* A new unnamed chunk owned by context (top level for NULL without null tracking). NULL when out of memory, over
 * a memory limit or past the largest size; never leaves a partial chunk. */
KORVI_EXPORT void *_hpool(const void *context, size_t size) KORVI_NOEXCEPT;
/* A new chunk named by the caller's constant text (not copied), owned by context. NULL on failure as _hpool;
 * never copies the name. */
KORVI_EXPORT void *hpool_named_const(const void *context, size_t size, const char *name) KORVI_NOEXCEPT;
/* A new chunk owned by context whose formatted name is its own child. NULL on failure, with nothing left behind;
 * never returns a chunk without its name. */
KORVI_EXPORT void *hpool_named(const void *context, size_t size, const char *fmt, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(3, 4);
/* A new top-level context with a formatted name; the caller owns it. NULL on failure, with nothing left behind. */
KORVI_EXPORT void *hpool_init(const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(1, 2);
/* As hpool_named_const, the memory zeroed. NULL on failure; never returns memory that is not zeroed. */
KORVI_EXPORT void *_hpool_zero(const void *ctx, size_t size, const char *name) KORVI_NOEXCEPT;
/* A copy of size bytes of p owned by t. NULL on failure; never reads past size bytes. */
KORVI_EXPORT void *_hpool_memdup(const void *t, const void *p, size_t size, const char *name) KORVI_NOEXCEPT;

/* Names ptr with a formatted text owned by ptr and returns it (ptr owns it). NULL on failure, leaving the old
 * name; never frees the old name. */
KORVI_EXPORT const char *hpool_set_name(const void *ptr, const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
/* Names ptr with the caller's constant text (not copied). Cannot fail; never allocates. */
KORVI_EXPORT void hpool_set_name_const(const void *ptr, const char *name) KORVI_NOEXCEPT;
/* The name of ptr, owned by ptr or the caller ("UNNAMED" for none). Never NULL; never allocates. */
KORVI_EXPORT const char *hpool_get_name(const void *ptr) KORVI_NOEXCEPT;
/* ptr when its name is name, else NULL (also for a NULL ptr). Never allocates. */
KORVI_EXPORT void *hpool_check_name(const void *ptr, const char *name) KORVI_NOEXCEPT;
/* ptr when its name is name; otherwise calls the abort hook and never returns. Never allocates. */
KORVI_EXPORT void *_hpool_get_type_abort(const void *ptr, const char *name, const char *location) KORVI_NOEXCEPT;

/* The owner of ptr (owned by its own parent), NULL for a top-level chunk or a NULL ptr. Never allocates. */
KORVI_EXPORT void *hpool_parent(const void *ptr) KORVI_NOEXCEPT;
/* The name of ptr's owner (owned by it), NULL when there is none. Never allocates. */
KORVI_EXPORT const char *hpool_parent_name(const void *ptr) KORVI_NOEXCEPT;
/* The nearest of ctx and its ancestors named name (not owned by the caller), else NULL. Never allocates. */
KORVI_EXPORT void *hpool_find_parent_byname(const void *ctx, const char *name) KORVI_NOEXCEPT;
/* 1 when context is ptr or one of its ancestors (at most 10000 up), else 0. Never allocates. */
KORVI_EXPORT int hpool_is_parent(const void *context, const void *ptr) KORVI_NOEXCEPT;
/* Writes the names of context and its ancestors to file. Returns nothing; never allocates. */
KORVI_EXPORT void hpool_show_parents(const void *context, FILE *file) KORVI_NOEXCEPT;

/* Sets the function run before ptr is released (NULL: none); -1 from it vetoes the release. Cannot fail; never
 * allocates. */
KORVI_EXPORT void _hpool_set_destructor(const void *ptr, hpool_destructor destructor) KORVI_NOEXCEPT;
/* Releases ptr and its subtree: 0. A chunk with references is not released here but in one case: a top-level chunk
 * (owned by the NULL context) with exactly one reference passes to the holder of that reference, which becomes its
 * parent, and the call returns 0 (ptr stays valid and goes with its new parent), unless that reference is held from
 * inside ptr's own subtree: then ptr is released with its subtree (0, or -1 and ptr stays when its destructor
 * vetoes). Any other chunk with references gives -1 and nothing changes. -1 also for NULL and when ptr's destructor
 * vetoes: ptr and its subtree stay. A chunk of the subtree is released with it also when it has references, if
 * every one of them is held from inside its own subtree (they go first); one referenced from outside, or whose
 * destructor vetoes, moves instead to the parent of its reference's handle or, without one, to ptr's former parent
 * (the NULL context when ptr was not its parent's newest child). The references an attempt gives up stay given up
 * whatever its end, a veto too: those held from inside the chunk's subtree, and the one from outside whose holder it
 * moves to (the chunk then stays with one reference less). A destructor run here may free any chunk: its own
 * chunk gives -1 and changes nothing (the release under way goes on), a chunk whose release is under way further
 * up gives 0 and goes with that release, a chunk whose children hpool_free_children is releasing gives -1. What
 * else a destructor may do to a chunk being released is said at the top of this file. */
KORVI_EXPORT int _hpool_free(void *ptr, const char *location) KORVI_NOEXCEPT;
/* Releases the children of ptr (not its name); children that refuse move to a new owner (the parent of their
 * reference's handle, else ptr's parent). Returns nothing; never releases ptr: while it runs, a release of ptr
 * (from a destructor) gives -1, and a release of an ancestor of ptr moves ptr as a vetoing child. */
KORVI_EXPORT void hpool_free_children(void *ptr) KORVI_NOEXCEPT;
/* Moves ptr (and its subtree) under new_ctx and returns ptr; NULL for a NULL ptr and for a chunk whose release is
 * under way (nothing moved). Never allocates; never copies. */
KORVI_EXPORT void *_hpool_steal_loc(const void *new_ctx, const void *ptr, const char *location) KORVI_NOEXCEPT;
/* pptr is the address of the pointer variable: as hpool_steal for *pptr, then clears *pptr; returns the moved
 * pointer, or NULL with *pptr left as it was when hpool_steal refuses. Never allocates. */
KORVI_EXPORT void *_hpool_move(const void *new_ctx, const void *pptr) KORVI_NOEXCEPT;
/* Moves the ownership (or the reference) that old_parent holds on ptr to new_parent and returns ptr; NULL when
 * old_parent holds neither and for a chunk whose release is under way (nothing moved). Never allocates. */
KORVI_EXPORT void *hpool_reparent(const void *old_parent, const void *new_parent, const void *ptr) KORVI_NOEXCEPT;
/* Drops the ownership or reference that context holds on ptr: 0, or -1 when it holds none. Never releases a chunk
 * that an owner outside its own subtree keeps: references held from inside it are no owners. */
KORVI_EXPORT int hpool_unlink(const void *context, void *ptr) KORVI_NOEXCEPT;

/* Makes NULL-context chunks children of a tracking context (with the autofree context). Returns nothing; if out
 * of memory, tracking stays off. */
KORVI_EXPORT void hpool_enable_null_tracking(void) KORVI_NOEXCEPT;
/* As hpool_enable_null_tracking, leaving the autofree context where it is. */
KORVI_EXPORT void hpool_enable_null_tracking_no_autofree(void) KORVI_NOEXCEPT;
/* Releases the tracking context, leaving its children at top level. Returns nothing; never releases them. */
KORVI_EXPORT void hpool_disable_null_tracking(void) KORVI_NOEXCEPT;
/* A context released at process exit, owned by the library. NULL when out of memory. */
KORVI_EXPORT void *hpool_autofree_context(void) KORVI_NOEXCEPT;

/* Sets where the allocator's messages go (NULL: nowhere). Cannot fail; never allocates. */
KORVI_EXPORT void hpool_set_log_fn(hpool_log_fn log_fn) KORVI_NOEXCEPT;
/* Sends the allocator's messages to stderr. Cannot fail; never allocates. */
KORVI_EXPORT void hpool_set_log_stderr(void) KORVI_NOEXCEPT;
/* Sets what runs on a fatal error before abort() (NULL: only abort()). Cannot fail; never allocates. */
KORVI_EXPORT void hpool_set_abort_fn(hpool_abort_fn abort_fn) KORVI_NOEXCEPT;

/* ---- references, pools, resizing, memory limits ---- */

/* Makes context an extra owner of ptr (the handle is context's child) and returns ptr. NULL for a NULL ptr, for a
 * chunk whose release is under way, or when out of memory; never changes the existing owners then. */
KORVI_EXPORT void *_hpool_reference_loc(const void *context, const void *ptr, const char *location) KORVI_NOEXCEPT;
/* A reference from the null context on ptr: 0, or -1 when out of memory. */
KORVI_EXPORT int hpool_increase_ref_count(const void *ptr) KORVI_NOEXCEPT;
/* The number of references on ptr. Never allocates. */
KORVI_EXPORT size_t hpool_reference_count(const void *ptr) KORVI_NOEXCEPT;

/* A new pool of size bytes owned by context; chunks made under it are carved from it. NULL on failure; never
 * returns a partial pool. */
KORVI_EXPORT void *hpool_pool(const void *context, size_t size) KORVI_NOEXCEPT;
/* A new object of type_size owned by ctx in its own pool with room for the sub-objects. NULL on failure or
 * overflow of the sizes. */
KORVI_EXPORT void *_hpool_pooled_object(const void *ctx, size_t type_size, const char *type_name,
                                        unsigned num_subobjects, size_t total_subobjects_size) KORVI_NOEXCEPT;

/* ptr resized to size (moved if needed, subtree kept) and named name (the caller's constant text, not copied; a
 * name set with hpool_set_name stays as a child), or a new chunk for a NULL ptr. A resize done where the chunk lies
 * keeps the old name: a shrink by 1,023 bytes or less, any shrink of a chunk carved from a pool (neither under a
 * memory limit), the same size, and a pool member whose new size fits its span or grows at the pool's end. NULL on
 * failure with ptr untouched, and for size 0 (ptr unlinked from context); never resizes a pool, a referenced chunk,
 * one whose children are being released, or one whose release is under way (NULL). */
KORVI_EXPORT void *_hpool_realloc(const void *context, void *ptr, size_t size, const char *name) KORVI_NOEXCEPT;
/* As _hpool_realloc with no name: a realloc-style function for other code. */
KORVI_EXPORT void *hpool_realloc_fn(const void *context, void *ptr, size_t size) KORVI_NOEXCEPT;
/* Caps the bytes of ctx's subtree at max_size (0: counts but refuses nothing): 0, 1 when out of memory (no limit
 * set), or -1 for a chunk whose release is under way (nothing changed). Never releases memory. What counts is memory taken from the system: a pool counts once, as its whole
 * size, under the limits above the place it is made, and the chunks carved from it count nothing. So a limit on
 * a chunk carved from a pool (or on a chunk whose subtree lives in a pool) refuses none of the chunks carved from
 * that pool under it, however many; it counts and refuses only those that come from the system (larger than the
 * pool has left, or made under a chunk that is not in the pool). */
KORVI_EXPORT int hpool_set_memlimit(const void *ctx, size_t max_size) KORVI_NOEXCEPT;

/* ---- strings, arrays, totals and reports ---- */

/* A copy of p owned by t (named by its text). NULL for a NULL p or on failure. */
KORVI_EXPORT char *hpool_strdup(const void *t, const char *p) KORVI_NOEXCEPT;
/* A copy of at most n bytes of p, terminated, owned by t. NULL for a NULL p or on failure; never reads past n
 * bytes. */
KORVI_EXPORT char *hpool_strndup(const void *t, const char *p, size_t n) KORVI_NOEXCEPT;
/* s with a appended (s may move; its owner keeps it); a copy of a for a NULL s. NULL on failure, with s intact
 * and still the caller's. */
KORVI_EXPORT char *hpool_strdup_append(char *s, const char *a) KORVI_NOEXCEPT;
/* As hpool_strdup_append, writing at the end of s's buffer (its size less 1) instead of its length. */
KORVI_EXPORT char *hpool_strdup_append_buffer(char *s, const char *a) KORVI_NOEXCEPT;
/* As hpool_strdup_append with at most n bytes of a. */
KORVI_EXPORT char *hpool_strndup_append(char *s, const char *a, size_t n) KORVI_NOEXCEPT;
/* As hpool_strdup_append_buffer with at most n bytes of a. */
KORVI_EXPORT char *hpool_strndup_append_buffer(char *s, const char *a, size_t n) KORVI_NOEXCEPT;
/* The formatted text owned by t. NULL on failure or a format error. */
KORVI_EXPORT char *hpool_vasprintf(const void *t, const char *fmt, va_list ap) KORVI_NOEXCEPT KORVI_PRINTF(2, 0);
/* As hpool_vasprintf. */
KORVI_EXPORT char *hpool_asprintf(const void *t, const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
/* s with the formatted text appended (s may move), a new text for a NULL s. NULL on failure, with s intact and
 * still the caller's. */
KORVI_EXPORT char *hpool_vasprintf_append(char *s, const char *fmt, va_list ap) KORVI_NOEXCEPT KORVI_PRINTF(2, 0);
/* As hpool_vasprintf_append, writing at the end of s's buffer. */
KORVI_EXPORT char *hpool_vasprintf_append_buffer(char *s, const char *fmt, va_list ap) KORVI_NOEXCEPT
        KORVI_PRINTF(2, 0);
/* As hpool_vasprintf_append. */
KORVI_EXPORT char *hpool_asprintf_append(char *s, const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
/* As hpool_vasprintf_append_buffer. */
KORVI_EXPORT char *hpool_asprintf_append_buffer(char *s, const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);

/* count elements of el_size owned by ctx. NULL on failure or when the size would pass the largest chunk. */
KORVI_EXPORT void *_hpool_array(const void *ctx, size_t el_size, unsigned count, const char *name) KORVI_NOEXCEPT;
/* As _hpool_array, zeroed. */
KORVI_EXPORT void *_hpool_zero_array(const void *ctx, size_t el_size, unsigned count, const char *name) KORVI_NOEXCEPT;
/* As _hpool_realloc for count elements of el_size; NULL on overflow with ptr untouched. */
KORVI_EXPORT void *_hpool_realloc_array(const void *ctx, void *ptr, size_t el_size, unsigned count,
                                        const char *name) KORVI_NOEXCEPT;

/* The user size of ctx (0 for NULL without null tracking). Never allocates. */
KORVI_EXPORT size_t hpool_get_size(const void *ctx) KORVI_NOEXCEPT;
/* The user bytes of ptr's subtree. Never allocates. */
KORVI_EXPORT size_t hpool_total_size(const void *ptr) KORVI_NOEXCEPT;
/* The number of chunks in ptr's subtree, itself included. Never allocates. */
KORVI_EXPORT size_t hpool_total_blocks(const void *ptr) KORVI_NOEXCEPT;

/* Calls callback for ptr and its subtree down to max_depth (-1: all). Returns nothing; never allocates itself. */
KORVI_EXPORT void hpool_report_depth_cb(const void *ptr, int depth, int max_depth, hpool_report_fn callback,
                                        void *private_data) KORVI_NOEXCEPT;
/* Writes the report of ptr's subtree to f. Returns nothing. */
KORVI_EXPORT void hpool_report_depth_file(const void *ptr, int depth, int max_depth, FILE *f) KORVI_NOEXCEPT;
/* Writes the whole report of ptr's subtree to f. */
KORVI_EXPORT void hpool_report_full(const void *ptr, FILE *f) KORVI_NOEXCEPT;
/* Writes the report of ptr and its children to f. */
KORVI_EXPORT void hpool_report(const void *ptr, FILE *f) KORVI_NOEXCEPT;
/* The whole report of root as text owned by mem_ctx. NULL on failure, with nothing left behind. */
KORVI_EXPORT char *hpool_report_str(const void *mem_ctx, const void *root) KORVI_NOEXCEPT;
/* At exit, reports what is left under the null context to stderr. Returns nothing. */
KORVI_EXPORT void hpool_enable_leak_report(void) KORVI_NOEXCEPT;
/* As hpool_enable_leak_report, with the full report. */
KORVI_EXPORT void hpool_enable_leak_report_full(void) KORVI_NOEXCEPT;

/* ---- stack frames and thread hooks ---- */

/* Opens a frame for temporaries, owned by the calling thread's frame stack until it is freed. Never NULL: out of
 * memory calls the abort hook. */
KORVI_EXPORT HPOOL_CTX *_hpool_stackframe(const char *location) KORVI_NOEXCEPT;
/* As _hpool_stackframe, the frame a pool of poolsize bytes. */
KORVI_EXPORT HPOOL_CTX *_hpool_stackframe_pool(const char *location, size_t poolsize) KORVI_NOEXCEPT;
/* The innermost open frame (not the caller's to free); with none it opens one and logs the leak. Never NULL: out
 * of memory calls the abort hook. */
KORVI_EXPORT HPOOL_CTX *_hpool_tos(const char *location) KORVI_NOEXCEPT;
/* Whether the calling thread has an open frame. Never allocates. */
KORVI_EXPORT bool hpool_stackframe_exists(void) KORVI_NOEXCEPT;

/* Mutex and thread-local-storage callbacks of a threaded host program. The
 * library never calls destroy_mutex or destroy_tls. lock_mutex takes
 * 1 = lock, 2 = unlock. Every int result is 0 on success. */
struct smb_thread_functions {
	int (*create_mutex)(const char *lockname, void **plock, const char *location);
	void (*destroy_mutex)(void *plock, const char *location);
	int (*lock_mutex)(void *plock, int lock_type, const char *location);
	int (*create_tls)(const char *keyname, void **ppkey, const char *location);
	void (*destroy_tls)(void **pkey, const char *location);
	int (*set_tls)(void *pkey, const void *pval, const char *location);
	void *(*get_tls)(void *pkey, const char *location);
};

/* The installed hooks and their lock array (NULL until smb_thread_set_functions); read them, never write them. */
KORVI_EXPORT extern const struct smb_thread_functions *global_tfp;
KORVI_EXPORT extern void **global_lock_array;

/* Installs a threaded host's hooks (the table stays the caller's): 0, or ENOMEM with the previous hooks left in
 * place. A failing mutex creation calls the abort hook. Call it once, before other threads use the library: the
 * hooks are read without a lock. */
KORVI_EXPORT int smb_thread_set_functions(const struct smb_thread_functions *tf) KORVI_NOEXCEPT;
/* Runs init_fn once across threads: 1 when it ran now, 0 when it had run. A failing lock calls the abort hook. */
KORVI_EXPORT int smb_thread_once(bool *ponce, void (*init_fn)(void *pdata), void *pdata) KORVI_NOEXCEPT;

KORVI_END_DECLS

/* ---- convenience forms ---- */

/* The pointer type of an expression, so that moved pointers keep their type
 * (needed for C++, where void * does not convert implicitly). */
#if defined(__GNUC__) || defined(__clang__)
#define HPOOL_TYPEOF(p)   __typeof__(p)
#define HPOOL_TYPED(p, e) ((HPOOL_TYPEOF(p))(e))
#else
#define HPOOL_TYPED(p, e) (e)
#endif

/* The entries the array and pooled-object forms go through: they take the
 * count whole, so that one the exported functions' unsigned parameter
 * cannot hold fails (NULL, nothing changed) instead of being cut to a small
 * chunk the caller then overruns. */
static inline void *hpool_array_entry_(const void *ctx, size_t el_size, size_t count, const char *name) KORVI_NOEXCEPT
{
	return (unsigned)count == count ? _hpool_array(ctx, el_size, (unsigned)count, name) : NULL;
}
static inline void *hpool_zero_array_entry_(const void *ctx, size_t el_size, size_t count,
                                            const char *name) KORVI_NOEXCEPT
{
	return (unsigned)count == count ? _hpool_zero_array(ctx, el_size, (unsigned)count, name) : NULL;
}
static inline void *hpool_realloc_array_entry_(const void *ctx, void *ptr, size_t el_size, size_t count,
                                               const char *name) KORVI_NOEXCEPT
{
	return (unsigned)count == count ? _hpool_realloc_array(ctx, ptr, el_size, (unsigned)count, name) : NULL;
}
static inline void *hpool_pooled_object_entry_(const void *ctx, size_t type_size, const char *type_name,
                                               size_t num_subobjects, size_t total_subobjects_size) KORVI_NOEXCEPT
{
	return (unsigned)num_subobjects == num_subobjects
	               ? _hpool_pooled_object(ctx, type_size, type_name, (unsigned)num_subobjects,
	                                      total_subobjects_size)
	               : NULL;
}

/* hpool_new(ctx) makes an empty context named after its creation site;
 * hpool_new(ctx, type) allocates one object named by its type. */
#define HPOOL_PICK3_(a, b, n, ...)         n
#define hpool_new(...)                     HPOOL_PICK3_(__VA_ARGS__, hpool_new_typed_, hpool_new_ctx_, 0)(__VA_ARGS__)
#define hpool_new_ctx_(ctx)                hpool_named_const((ctx), 0, "hpool_new: " __location__)
#define hpool_new_typed_(ctx, type)        ((type *)hpool_named_const((ctx), sizeof(type), #type))

#define hpool_size(ctx, size)              hpool_named_const((ctx), (size), __location__)
#define hpool_zero(ctx, type)              ((type *)_hpool_zero((ctx), sizeof(type), #type))
#define hpool_zero_size(ctx, size)         _hpool_zero((ctx), (size), __location__)
#define hpool_ptrtype(ctx, ptr)            HPOOL_TYPED(ptr, hpool_size((ctx), sizeof(*(ptr))))
#define hpool_memdup(t, p, size)           _hpool_memdup((t), (p), (size), __location__)

#define hpool_array(ctx, type, count)      ((type *)hpool_array_entry_((ctx), sizeof(type), (count), #type))
#define hpool_zero_array(ctx, type, count) ((type *)hpool_zero_array_entry_((ctx), sizeof(type), (count), #type))
#define hpool_array_size(ctx, size, count) hpool_array_entry_((ctx), (size), (count), __location__)
#define hpool_realloc_array(ctx, p, type, count) \
	((type *)hpool_realloc_array_entry_((ctx), (p), sizeof(type), (count), #type))
#define hpool_realloc(ctx, p, type, count) hpool_realloc_array(ctx, p, type, count)
#define hpool_realloc_size(ctx, ptr, size) _hpool_realloc((ctx), (ptr), (size), __location__)
#define hpool_array_length(ctx)            (hpool_get_size(ctx) / sizeof(*(ctx)))

#define hpool_pooled_object(ctx, type, num_subobjects, total_subobjects_size) \
	((type *)hpool_pooled_object_entry_((ctx), sizeof(type), #type, (num_subobjects), (total_subobjects_size)))

#define hpool_free(ctx)           _hpool_free((ctx), __location__)
#define hpool_steal(ctx, ptr)     HPOOL_TYPED(ptr, _hpool_steal_loc((ctx), (ptr), __location__))
#define hpool_move(ctx, pptr)     HPOOL_TYPED(*(pptr), _hpool_move((ctx), (void *)(pptr)))
#define hpool_reference(ctx, ptr) HPOOL_TYPED(ptr, _hpool_reference_loc((ctx), (ptr), __location__))

/* HPOOL_DESTRUCTOR(function) is the hpool_destructor that calls function.
 * From C the function takes void * (int f(void *)): the allocator calls it
 * through that type, and a function of another type would be called through
 * the wrong one. From C++17 on it may take the object's own pointer type
 * (int f(struct thing *)): a trampoline of the right type is made for each
 * such function, which must then be named (a constant, not a variable). */
#if defined(__cplusplus) && __cplusplus >= 201703L
extern "C++" {
namespace korvi_hpool_detail {
template <typename F>
struct destructor_arg;
template <typename T>
struct destructor_arg<int (*)(T *)> {
	typedef T type;
};
template <typename T>
struct destructor_arg<int (*)(T *) noexcept> {
	typedef T type;
};
template <auto F>
int destructor_trampoline(void *ptr)
{
	return F(static_cast<typename destructor_arg<decltype(F)>::type *>(ptr));
}
template <typename A, typename B>
constexpr bool same_type = false;
template <typename A>
constexpr bool same_type<A, A> = true;
template <auto F>
constexpr hpool_destructor destructor_for()
{
	if constexpr (same_type<decltype(F), decltype(nullptr)>) {
		return nullptr;
	} else if constexpr (same_type<decltype(F), hpool_destructor>) {
		return F;
	} else {
		return &destructor_trampoline<F>;
	}
}
} // namespace korvi_hpool_detail
}
#define HPOOL_DESTRUCTOR(function) (::korvi_hpool_detail::destructor_for<function>())
#else
#define HPOOL_DESTRUCTOR(function) (function)
#endif

#define hpool_set_destructor(ptr, function) _hpool_set_destructor((ptr), HPOOL_DESTRUCTOR(function))

/* Inside the library an element count of any integer type reaches the
 * array entry points whole: a count that the unsigned parameter cannot
 * hold (or a negative one) fails the allocation, where the conversion
 * would have cut it to a small chunk that the caller then overruns. */
#if defined(__cplusplus) && defined(KORVI_BUILDING_LIBRARY)
#include <climits>
#include <type_traits>
extern "C++" {
namespace korvi_hpool_detail {
template <typename T>
constexpr bool wide_count = std::is_integral_v<T> && !std::is_same_v<T, unsigned> && !std::is_same_v<T, bool>;
template <typename T>
constexpr bool count_fits(T count)
{
	if constexpr (std::is_signed_v<T>) {
		if (count < 0) {
			return false;
		}
	}
	return static_cast<unsigned long long>(count) <= UINT_MAX;
}
} // namespace korvi_hpool_detail
template <typename T, std::enable_if_t<::korvi_hpool_detail::wide_count<T>, int> = 0>
inline void *_hpool_array(const void *ctx, size_t el_size, T count, const char *name) noexcept
{
	return ::korvi_hpool_detail::count_fits(count) ? _hpool_array(ctx, el_size, static_cast<unsigned>(count), name)
	                                               : nullptr;
}
template <typename T, std::enable_if_t<::korvi_hpool_detail::wide_count<T>, int> = 0>
inline void *_hpool_zero_array(const void *ctx, size_t el_size, T count, const char *name) noexcept
{
	return ::korvi_hpool_detail::count_fits(count)
	               ? _hpool_zero_array(ctx, el_size, static_cast<unsigned>(count), name)
	               : nullptr;
}
template <typename T, std::enable_if_t<::korvi_hpool_detail::wide_count<T>, int> = 0>
inline void *_hpool_realloc_array(const void *ctx, void *ptr, size_t el_size, T count, const char *name) noexcept
{
	return ::korvi_hpool_detail::count_fits(count)
	               ? _hpool_realloc_array(ctx, ptr, el_size, static_cast<unsigned>(count), name)
	               : nullptr;
}
template <typename T, std::enable_if_t<::korvi_hpool_detail::wide_count<T>, int> = 0>
inline void *_hpool_pooled_object(const void *ctx, size_t type_size, const char *type_name, T num_subobjects,
                                  size_t total_subobjects_size) noexcept
{
	return ::korvi_hpool_detail::count_fits(num_subobjects)
	               ? _hpool_pooled_object(ctx, type_size, type_name, static_cast<unsigned>(num_subobjects),
	                                      total_subobjects_size)
	               : nullptr;
}
}
#endif

#define hpool_set_type(ptr, type)           hpool_set_name_const((ptr), #type)
#define hpool_get_type(ptr, type)           ((type *)hpool_check_name((ptr), #type))
#define hpool_get_type_abort(ptr, type)     ((type *)_hpool_get_type_abort((ptr), #type, __location__))
#define hpool_find_parent_bytype(ptr, type) ((type *)hpool_find_parent_byname((ptr), #type))

#define hpool_stackframe()                  _hpool_stackframe(__location__)
#define hpool_stackframe_pool(sz)           _hpool_stackframe_pool(__location__, (sz))
#define hpool_tos()                         _hpool_tos(__location__)

#endif
