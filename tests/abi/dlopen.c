/* A plugin host's view of the library: loaded with dlopen after the program
 * started (so its thread-local storage cannot be laid out with the
 * program's), then used from the main thread and from a thread of its own:
 * small blocks (the allocator's per-thread heap), a context of the client
 * library, and a copy through the per-thread transfer buffer.
 *
 *   abi_dlopen /path/to/libkorvi.so */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

typedef void *(*named_const_fn)(const void *, size_t, const char *);
typedef int (*free_fn)(void *, const char *);
typedef ssize_t (*drain_fn)(int, size_t);
typedef void *(*new_context_fn)(void);
typedef int (*free_context_fn)(void *, int);
typedef const char *(*version_fn)(void);

static named_const_fn named_const;
static free_fn hfree;
static drain_fn drain;

/* Allocates and frees blocks of every small size, and drains bytes from a
 * socket pair; NULL on success, else what failed. */
static void *exercise(void *arg)
{
	int fds[2];
	char bytes[1000];
	size_t size;
	(void)arg;
	for (size = 1; size <= 4096; size *= 2) {
		void *parent = named_const(NULL, 0, "dlopen test");
		void *child;
		if (parent == NULL)
			return "allocation";
		child = named_const(parent, size, "block");
		if (child == NULL)
			return "allocation";
		memset(child, 0x5a, size);
		if (hfree(parent, "dlopen test") != 0)
			return "free";
	}
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		return "socketpair";
	memset(bytes, 'x', sizeof(bytes));
	if (write(fds[1], bytes, sizeof(bytes)) != (ssize_t)sizeof(bytes) ||
	    drain(fds[0], sizeof(bytes)) != (ssize_t)sizeof(bytes)) {
		close(fds[0]);
		close(fds[1]);
		return "drain_socket";
	}
	close(fds[0]);
	close(fds[1]);
	return NULL;
}

static void *symbol(void *lib, const char *name)
{
	void *p = dlsym(lib, name);
	if (p == NULL)
		fprintf(stderr, "abi_dlopen: no %s: %s\n", name, dlerror());
	return p;
}

int main(int argc, char **argv)
{
	void *lib;
	void *result;
	pthread_t thread;
	new_context_fn new_context;
	free_context_fn free_context;
	version_fn version;
	void *ctx;

	if (argc != 2) {
		fprintf(stderr, "usage: abi_dlopen LIBRARY\n");
		return 2;
	}
	lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
	if (lib == NULL) {
		fprintf(stderr, "abi_dlopen: %s\n", dlerror());
		return 1;
	}
	named_const = (named_const_fn)symbol(lib, "hpool_named_const");
	hfree = (free_fn)symbol(lib, "_hpool_free");
	drain = (drain_fn)symbol(lib, "drain_socket");
	new_context = (new_context_fn)symbol(lib, "smbc_new_context");
	free_context = (free_context_fn)symbol(lib, "smbc_free_context");
	version = (version_fn)symbol(lib, "smbc_version");
	if (!named_const || !hfree || !drain || !new_context || !free_context || !version)
		return 1;

	result = exercise(NULL);
	if (result != NULL) {
		fprintf(stderr, "abi_dlopen: %s failed in the main thread\n", (const char *)result);
		return 1;
	}
	if (pthread_create(&thread, NULL, exercise, NULL) != 0 || pthread_join(thread, &result) != 0) {
		fprintf(stderr, "abi_dlopen: cannot run a thread\n");
		return 1;
	}
	if (result != NULL) {
		fprintf(stderr, "abi_dlopen: %s failed in a new thread\n", (const char *)result);
		return 1;
	}
	ctx = new_context();
	if (ctx == NULL || free_context(ctx, 1) != 0) {
		fprintf(stderr, "abi_dlopen: no client context\n");
		return 1;
	}
	printf("loaded %s, client library %s\n", argv[1], version());
	return 0;
}
