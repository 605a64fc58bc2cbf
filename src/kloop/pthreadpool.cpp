// The thread pool: workers started on demand up to a limit, ending after one
// idle second; each finished job's id goes into a pipe as four bytes, which
// the owner's event loop watches. Pools are linked in a process-wide list so
// that fork handlers can freeze them and repair them in the child.

#include <korvi/kloop.h>

#include "kloop/pthreadpool_internal.h"
#include "os/pipe.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace {

struct pthreadpool_job {
	int id;
	void (*fn)(void *private_data);
	void *private_data;
};

} // namespace

struct pthreadpool {
	pthreadpool *prev, *next;
	pthread_mutex_t mutex;
	pthread_cond_t condvar;
	unsigned jobs_array_len;
	pthreadpool_job *jobs;
	unsigned head;
	unsigned num_jobs;
	int sig_pipe[2];
	bool shutdown;
	unsigned max_threads;
	unsigned num_threads;
	unsigned num_idle;
	unsigned num_exited;
	pthread_t *exited;
	unsigned forks; // this copy's; written only by the child's fork handler
};

namespace {

pthread_mutex_t pools_mutex = PTHREAD_MUTEX_INITIALIZER;
pthreadpool *pools;
pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

void must(int ret)
{
	if (ret != 0)
		abort(); // an unusable mutex or thread: nothing sane is left to do
}

void prep_fork()
{
	must(pthread_mutex_lock(&pools_mutex));
	for (pthreadpool *p = pools; p != nullptr; p = p->next)
		must(pthread_mutex_lock(&p->mutex));
}

pthreadpool *last_pool()
{
	pthreadpool *p = pools;
	while (p != nullptr && p->next != nullptr)
		p = p->next;
	return p;
}

void parent_fork()
{
	for (pthreadpool *p = last_pool(); p != nullptr; p = p->prev)
		must(pthread_mutex_unlock(&p->mutex));
	must(pthread_mutex_unlock(&pools_mutex));
}

// In the child after fork: no worker survived, so every pool starts empty
// with new wake pipes, mutex and condition variable; jobs queued in the
// parent are not run in the child.
void child_fork()
{
	for (pthreadpool *p = last_pool(); p != nullptr; p = p->prev) {
		// The new pipe takes the old one's numbers: whoever watches the
		// read end (a function-call context, a socket's send queue) keeps
		// watching this pool's, not whatever a lower free number becomes.
		int fresh[2];
		if (os2_pipe(fresh) != 0 || dup2(fresh[0], p->sig_pipe[0]) == -1 ||
		    dup2(fresh[1], p->sig_pipe[1]) == -1)
			abort();
		close(fresh[0]);
		close(fresh[1]);
		// the workers did not survive the fork; their queued jobs are gone
		p->forks++;
		p->num_threads = 0;
		p->num_idle = 0;
		p->num_exited = 0;
		free(p->exited);
		p->exited = nullptr;
		p->head = 0;
		p->num_jobs = 0;
		// The parent's waiting workers are still counted in the condition
		// variable and as users of the mutex (a waiter keeps its count),
		// which would make the child's destroy fail: release the mutex the
		// fork held, then start both afresh.
		must(pthread_mutex_unlock(&p->mutex));
		must(pthread_cond_init(&p->condvar, nullptr));
		must(pthread_mutex_init(&p->mutex, nullptr));
	}
	must(pthread_mutex_unlock(&pools_mutex));
}

void register_atfork()
{
	pthread_atfork(prep_fork, parent_fork, child_fork);
}

// Under the pool mutex.
void join_exited(pthreadpool *pool)
{
	for (unsigned i = 0; i < pool->num_exited; i++)
		must(pthread_join(pool->exited[i], nullptr));
	pool->num_exited = 0;
}

// Under the pool mutex: the thread's end, recorded for a later join.
void worker_exit(pthreadpool *pool)
{
	pool->num_threads--;
	auto *exited = static_cast<pthread_t *>(
	        korvi::sys_realloc(pool->exited, sizeof(pthread_t) * ((size_t)pool->num_exited + 1)));
	if (exited != nullptr) {
		pool->exited = exited;
		pool->exited[pool->num_exited++] = pthread_self();
	}
	if (pool->shutdown && pool->num_threads == 0)
		pthread_cond_broadcast(&pool->condvar);
	must(pthread_mutex_unlock(&pool->mutex));
}

bool take_job(pthreadpool *pool, pthreadpool_job *job)
{
	if (pool->num_jobs == 0)
		return false;
	*job = pool->jobs[pool->head];
	pool->head = (pool->head + 1) % pool->jobs_array_len;
	pool->num_jobs--;
	return true;
}

// A pool thread: runs jobs until the pool shuts down with nothing queued
// or it has idled a second. It holds the pool's mutex except while a job
// runs; each finished job's id goes down sig_pipe, with the mutex held
// again, and a write that fails ends the thread.
void *worker(void *arg)
{
	auto *pool = static_cast<pthreadpool *>(arg);
	must(pthread_mutex_lock(&pool->mutex));
	for (;;) {
		struct timespec deadline;
		clock_gettime(CLOCK_REALTIME, &deadline);
		deadline.tv_sec += 1;

		while (pool->num_jobs == 0 && !pool->shutdown) {
			pool->num_idle++;
			int ret = pthread_cond_timedwait(&pool->condvar, &pool->mutex, &deadline);
			pool->num_idle--;
			if (ret == ETIMEDOUT) {
				if (pool->num_jobs > 0)
					break;
				worker_exit(pool);
				return nullptr;
			}
			must(ret);
		}

		pthreadpool_job job;
		if (take_job(pool, &job)) {
			int sig_pipe = pool->sig_pipe[1];
			must(pthread_mutex_unlock(&pool->mutex));
			job.fn(job.private_data);
			must(pthread_mutex_lock(&pool->mutex));
			ssize_t written = write(sig_pipe, &job.id, sizeof(job.id));
			if (written != (ssize_t)sizeof(job.id)) {
				worker_exit(pool);
				return nullptr;
			}
		}
		if (pool->num_jobs == 0 && pool->shutdown) {
			worker_exit(pool);
			return nullptr;
		}
	}
}

} // namespace

int pthreadpool_init(unsigned max_threads, pthreadpool **presult) noexcept
{
	auto *pool = static_cast<pthreadpool *>(korvi::sys_calloc(1, sizeof(pthreadpool)));
	if (pool == nullptr)
		return ENOMEM;
	int ret = ENOMEM;
	pool->jobs_array_len = 4;
	pool->jobs = static_cast<pthreadpool_job *>(korvi::sys_calloc(pool->jobs_array_len, sizeof(pthreadpool_job)));
	if (pool->jobs == nullptr)
		goto fail_jobs;
	if (os2_pipe(pool->sig_pipe) != 0) {
		ret = errno;
		goto fail_pipe;
	}
	ret = pthread_mutex_init(&pool->mutex, nullptr);
	if (ret != 0)
		goto fail_mutex;
	ret = pthread_cond_init(&pool->condvar, nullptr);
	if (ret != 0)
		goto fail_cond;
	pool->max_threads = max_threads;

	ret = pthread_mutex_lock(&pools_mutex);
	if (ret != 0)
		goto fail_lock;
	pool->prev = nullptr;
	pool->next = pools;
	if (pools != nullptr)
		pools->prev = pool;
	pools = pool;
	must(pthread_mutex_unlock(&pools_mutex));

	pthread_once(&atfork_once, register_atfork);
	*presult = pool;
	return 0;

fail_lock:
	pthread_cond_destroy(&pool->condvar);
fail_cond:
	pthread_mutex_destroy(&pool->mutex);
fail_mutex:
	close(pool->sig_pipe[0]);
	close(pool->sig_pipe[1]);
fail_pipe:
	free(pool->jobs);
fail_jobs:
	free(pool);
	return ret;
}

int pthreadpool_signal_fd(pthreadpool *pool) noexcept
{
	return pool->sig_pipe[0];
}

int pthreadpool_add_job(pthreadpool *pool, int job_id, void (*fn)(void *private_data), void *private_data) noexcept
{
	int ret = pthread_mutex_lock(&pool->mutex);
	if (ret != 0)
		return ret;
	if (pool->shutdown) {
		must(pthread_mutex_unlock(&pool->mutex));
		return EINVAL;
	}
	join_exited(pool);

	if (pool->num_jobs == pool->jobs_array_len) {
		unsigned len = pool->jobs_array_len;
		auto *grown = static_cast<pthreadpool_job *>(
		        korvi::sys_realloc(pool->jobs, sizeof(pthreadpool_job) * len * 2));
		if (grown == nullptr) {
			must(pthread_mutex_unlock(&pool->mutex));
			return ENOMEM;
		}
		// the part that had wrapped round goes behind the old end, so the
		// queued jobs stay contiguous from the head
		memcpy(&grown[len], &grown[0], sizeof(pthreadpool_job) * pool->head);
		pool->jobs = grown;
		pool->jobs_array_len = len * 2;
	}
	pthreadpool_job &job = pool->jobs[(pool->head + pool->num_jobs) % pool->jobs_array_len];
	job.id = job_id;
	job.fn = fn;
	job.private_data = private_data;
	pool->num_jobs++;

	if (pool->num_idle > 0) {
		ret = pthread_cond_signal(&pool->condvar);
		must(pthread_mutex_unlock(&pool->mutex));
		return ret;
	}
	if (pool->max_threads != 0 && pool->num_threads >= pool->max_threads) {
		must(pthread_mutex_unlock(&pool->mutex));
		return 0; // a busy worker will take it
	}

	// workers must never run the process's signal handlers
	sigset_t mask, omask;
	sigfillset(&mask);
	ret = pthread_sigmask(SIG_BLOCK, &mask, &omask);
	if (ret != 0) {
		must(pthread_mutex_unlock(&pool->mutex));
		return ret;
	}
	pthread_t thread;
	ret = pthread_create(&thread, nullptr, worker, pool);
	if (ret == 0)
		pool->num_threads++;
	must(pthread_sigmask(SIG_SETMASK, &omask, nullptr));
	must(pthread_mutex_unlock(&pool->mutex));
	return ret;
}

int pthreadpool_finished_jobs(pthreadpool *pool, int *jobids, unsigned num_jobids) noexcept
{
	// the count of jobs read is an int
	unsigned max_jobs = num_jobids < INT_MAX ? num_jobids : INT_MAX;
	ssize_t nread;
	do {
		nread = read(pool->sig_pipe[0], jobids, sizeof(int) * max_jobs);
	} while (nread == -1 && errno == EINTR);
	if (nread == -1)
		return -errno;
	if (nread % sizeof(int) != 0)
		return -EINVAL;
	ssize_t jobs = nread / (ssize_t)sizeof(int);
	// read gives back at most the max_jobs asked for
	KORVI_BOUND(jobs >= 0 && jobs <= INT_MAX);
	return (int)jobs;
}

int pthreadpool_destroy(pthreadpool *pool) noexcept
{
	int ret = pthread_mutex_lock(&pool->mutex);
	if (ret != 0)
		return ret;
	if (pool->num_jobs != 0 || pool->shutdown) {
		must(pthread_mutex_unlock(&pool->mutex));
		return EBUSY;
	}
	if (pool->num_threads > 0) {
		pool->shutdown = true;
		if (pool->num_idle > 0) {
			ret = pthread_cond_broadcast(&pool->condvar);
			if (ret != 0) {
				must(pthread_mutex_unlock(&pool->mutex));
				return ret;
			}
		}
		while (pool->num_threads > 0 || pool->num_exited > 0) {
			if (pool->num_exited > 0) {
				join_exited(pool);
				continue;
			}
			ret = pthread_cond_wait(&pool->condvar, &pool->mutex);
			if (ret != 0) {
				must(pthread_mutex_unlock(&pool->mutex));
				return ret;
			}
		}
	}
	join_exited(pool);
	must(pthread_mutex_unlock(&pool->mutex));

	int r1 = pthread_mutex_destroy(&pool->mutex);
	int r2 = pthread_cond_destroy(&pool->condvar);
	if (r1 != 0)
		return r1;
	if (r2 != 0)
		return r2;

	must(pthread_mutex_lock(&pools_mutex));
	if (pool->prev != nullptr)
		pool->prev->next = pool->next;
	else
		pools = pool->next;
	if (pool->next != nullptr)
		pool->next->prev = pool->prev;
	must(pthread_mutex_unlock(&pools_mutex));

	close(pool->sig_pipe[0]);
	close(pool->sig_pipe[1]);
	free(pool->exited);
	free(pool->jobs);
	free(pool);
	return 0;
}

namespace korvi::kloop {

unsigned pthreadpool_forks(const pthreadpool *pool)
{
	return pool->forks;
}

bool pthreadpool_take_back_job(pthreadpool *pool, int job_id)
{
	must(pthread_mutex_lock(&pool->mutex));
	bool found = false;
	for (unsigned i = 0; i < pool->num_jobs; i++) {
		unsigned idx = (pool->head + i) % pool->jobs_array_len;
		if (pool->jobs[idx].id != job_id)
			continue;
		for (unsigned j = i; j + 1 < pool->num_jobs; j++) {
			pool->jobs[(pool->head + j) % pool->jobs_array_len] =
			        pool->jobs[(pool->head + j + 1) % pool->jobs_array_len];
		}
		pool->num_jobs--;
		found = true;
		break;
	}
	must(pthread_mutex_unlock(&pool->mutex));
	return found;
}

} // namespace korvi::kloop
