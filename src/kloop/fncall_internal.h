// Records of the asynchronous function calls (shared with their tests).
#pragma once

#include <korvi/kloop.h>

struct fncall_orphan {
	int job_id;
	unsigned forks; // the pool's fork count when the job was added
	void *job_private;
};

struct fncall_state {
	fncall_context *ctx;
	int job_id;
	unsigned forks;
	bool done;
	void *private_parent;
	void *job_private;
};

struct fncall_context {
	pthreadpool *pool;
	int next_job_id;
	int sig_fd;
	kloop_req **pending;
	unsigned num_pending;
	fncall_orphan *orphaned;
	unsigned num_orphaned;
	kloop_fd *fde;
};
