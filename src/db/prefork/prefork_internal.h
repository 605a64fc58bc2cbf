// The parent's pool object, for the pool's own tests.
#pragma once

#include <korvi/prefork.h>

struct prefork_pool {
	int listen_fd_size;
	int *listen_fds;
	prefork_main_fn_t *main_fn;
	void *private_data;
	int pool_size;
	// The slot table in anonymous shared memory, unmapped by the pool's
	// destructor.
	struct pf_worker_data *pool;
	prefork_sigchld_fn_t *sigchld_fn;
	void *sigchld_data;
};
