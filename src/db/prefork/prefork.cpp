// The pre-forked process pool: the parent's slot table in anonymous shared
// memory, forking, reaping and the management pass; the children's accept
// request over all listening sockets.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/narrow.h"

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/param_kx3.h>
#include <korvi/prefork.h>
#include <korvi/server_id.h>
#include <korvi/tsocket.h>
#include <korvi/util_general.h>
#include <korvi/util_sys.h>

#include "db/db_hooks.h"
#include "db/prefork/prefork_internal.h"


namespace {

int prefork_pool_destructor(struct prefork_pool *pfp)
{
	anonymous_shared_free(pfp->pool);
	return 0;
}

// The parent event: the child looks at its slot (command, allowed count).
void send_parent_event(struct messaging_context *msg_ctx, pid_t pid)
{
	auto *send = korvi::hooks::messaging_send_buf.get();
	if (msg_ctx == nullptr || send == nullptr) {
		return;
	}
	// The child's id as its pid alone: no cluster node, any incarnation.
	struct server_id id = {(uint64_t)pid, 0, NONCLUSTER_VNN, 0};
	send(msg_ctx, id, MSG_PREFORK_PARENT_EVENT, nullptr, 0);
}

// Forks the child of slot i. The parent marks the slot alive before the
// fork, so that no count or slot search sees it free before the child runs.
bool fork_child(struct kloop_context *ev, struct messaging_context *msg_ctx, struct prefork_pool *pfp, int i,
                time_t now, bool mark_exiting)
{
	struct pf_worker_data *slot = &pfp->pool[i];
	slot->allowed_clients = 1;
	slot->started = now;
	slot->status = PF_WORKER_ALIVE;
	pid_t pid = fork();
	if (pid == -1) {
		DEBUG(1, ("Failed to prefork child n. %d !\n", i));
		memset(slot, 0, sizeof(*slot));
		return false;
	}
	if (pid == 0) {
		slot->status = PF_WORKER_ALIVE;
		int ret =
		        pfp->main_fn(ev, msg_ctx, slot, i + 1, pfp->listen_fd_size, pfp->listen_fds, pfp->private_data);
		if (mark_exiting) {
			slot->status = PF_WORKER_EXITING;
		}
		// No exit handlers: they belong to the parent's state, which
		// this process only inherited.
		_exit(ret);
	}
	slot->pid = pid;
	return true;
}

void prefork_cleanup_loop(struct prefork_pool *pfp)
{
	for (int i = 0; i < pfp->pool_size; i++) {
		struct pf_worker_data *slot = &pfp->pool[i];
		if (slot->status == PF_WORKER_NONE || slot->pid == 0) {
			continue;
		}
		int status = 0;
		pid_t pid = waitpid(slot->pid, &status, WNOHANG);
		if (pid != slot->pid) {
			continue;
		}
		if (slot->status == PF_WORKER_EXITING) {
			DEBUG(10, ("Child (%d) terminated with status: %d\n", (int)pid, status));
		} else {
			DEBUG(3, ("Child (%d) terminated abnormally: %d\n", (int)pid, status));
		}
		memset(slot, 0, sizeof(*slot));
	}
}

void prefork_sigchld_handler(struct kloop_context *ev, struct kloop_signal *, int, int, void *, void *pvt)
{
	auto *pfp = (struct prefork_pool *)pvt;
	prefork_cleanup_loop(pfp);
	if (pfp->sigchld_fn != nullptr) {
		pfp->sigchld_fn(ev, pfp, pfp->sigchld_data);
	}
}

bool counts_for_clients(const struct pf_worker_data *slot)
{
	return slot->status != PF_WORKER_NONE && slot->status != PF_WORKER_EXITING && slot->num_clients >= 0;
}

struct pf_listen_state {
	struct kloop_context *ev;
	struct pf_worker_data *pf;
	int listen_fd_size;
	int *listen_fds;
	int accept_fd;
	struct tsocket_address *srv_addr;
	struct tsocket_address *cli_addr;
	int error;
};

struct pf_listen_ctx {
	HPOOL_CTX *fde_ctx;
	struct kloop_req *req;
	int listen_fd;
};

// Unix-domain peers are the suite's own processes: the kernel's word on the
// peer decides, as for datagrams.
int check_unix_peer(int fd)
{
	struct ucred cred;
	socklen_t len = sizeof(cred);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
		return errno;
	}
	if (cred.uid != geteuid() && cred.uid != 0) {
		DEBUG(1,
		      ("prefork: refusing a connection from pid %d with uid %u\n", (int)cred.pid, (unsigned)cred.uid));
		return EPERM;
	}
	return 0;
}

void prefork_listen_accept_handler(struct kloop_context *, struct kloop_fd *, uint16_t, void *pvt)
{
	auto *ctx = (struct pf_listen_ctx *)pvt;
	struct kloop_req *req = ctx->req;
	auto *state = kloop_req_data(req, struct pf_listen_state);
	int err = 0;
	int sd = -1;

	if (state->pf->cmds == PF_SRV_MSG_EXIT && state->pf->num_clients <= 0) {
		state->pf->status = PF_WORKER_EXITING;
		state->error = EINTR;
		goto done;
	}
	{
		int soerr = 0;
		socklen_t solen = sizeof(soerr);
		if (getsockopt(ctx->listen_fd, SOL_SOCKET, SO_ERROR, &soerr, &solen) == -1) {
			state->error = EBADF;
			goto done;
		}
		if (soerr != 0) {
			state->error = soerr;
			goto done;
		}
	}
	{
		struct sockaddr_storage addr;
		memset(&addr, 0, sizeof(addr));
		socklen_t addrlen = sizeof(addr);
		sd = accept(ctx->listen_fd, (struct sockaddr *)&addr, &addrlen);
		if (sd == -1) {
			err = errno;
			DEBUG(6, ("Accept failed! (%d, %s)\n", err, strerror(err)));
			state->error = err;
			goto done;
		}
		state->accept_fd = sd;
		if (addr.ss_family == AF_UNIX) {
			err = check_unix_peer(sd);
			if (err != 0) {
				state->error = err;
				goto done;
			}
		}
		if (tsocket_address_bsd_from_sockaddr(state, (struct sockaddr *)&addr, addrlen, &state->cli_addr) !=
		    0) {
			state->error = errno;
			goto done;
		}
		memset(&addr, 0, sizeof(addr));
		addrlen = sizeof(addr);
		if (getsockname(sd, (struct sockaddr *)&addr, &addrlen) != 0 ||
		    tsocket_address_bsd_from_sockaddr(state, (struct sockaddr *)&addr, addrlen, &state->srv_addr) !=
		            0) {
			state->error = errno;
			goto done;
		}
	}
done:
	// Watching stops on every socket once one has given its outcome.
	hpool_free(ctx->fde_ctx);
	kloop_req_done(req);
}

} // namespace

bool prefork_create_pool(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct messaging_context *msg_ctx,
                         int listen_fd_size, int *listen_fds, int min_children, int max_children,
                         prefork_main_fn_t *main_fn, void *private_data, struct prefork_pool **pf_pool) noexcept
{
	if (max_children <= 0 || min_children < 0 || min_children > max_children || listen_fd_size < 0) {
		return false;
	}
	auto *pfp = (struct prefork_pool *)_hpool_zero(mem_ctx, sizeof(struct prefork_pool), "struct prefork_pool");
	if (pfp == nullptr) {
		DEBUG(1, ("Out of memory!\n"));
		return false;
	}
	pfp->listen_fd_size = listen_fd_size;
	if (listen_fd_size > 0) {
		pfp->listen_fds = (int *)_hpool_array(pfp, sizeof(int), listen_fd_size, "int");
		if (pfp->listen_fds == nullptr) {
			DEBUG(1, ("Out of memory!\n"));
			hpool_free(pfp);
			return false;
		}
	}
	for (int i = 0; i < listen_fd_size; i++) {
		pfp->listen_fds[i] = listen_fds[i];
		if (set_blocking(listen_fds[i], false) < 0) {
			DEBUG(1, ("Out of memory!\n"));
			hpool_free(pfp);
			return false;
		}
	}
	pfp->main_fn = main_fn;
	pfp->private_data = private_data;
	pfp->pool_size = max_children;
	pfp->pool = (struct pf_worker_data *)anonymous_shared_allocate(sizeof(struct pf_worker_data) *
	                                                               (size_t)max_children);
	if (pfp->pool == nullptr) {
		DEBUG(1, ("Failed to mmap memory for prefork pool!\n"));
		hpool_free(pfp);
		return false;
	}
	memset(pfp->pool, 0, sizeof(struct pf_worker_data) * (size_t)max_children);
	hpool_set_destructor(pfp, prefork_pool_destructor);

	time_t now = time(nullptr);
	for (int i = 0; i < min_children; i++) {
		fork_child(ev, msg_ctx, pfp, i, now, false);
	}

	struct kloop_signal *se = kloop_add_signal(ev, pfp, SIGCHLD, 0, prefork_sigchld_handler, pfp);
	if (se == nullptr) {
		DEBUG(0, ("Failed to setup SIGCHLD handler!\n"));
		DEBUG(1, ("Failed to setup SIGCHLD Handler!\n"));
		hpool_free(pfp);
		return false;
	}
	*pf_pool = pfp;
	return true;
}

int prefork_expand_pool(struct prefork_pool *pfp, int new_max) noexcept
{
	if (new_max <= 0 || pfp->pool_size < 0 || new_max <= pfp->pool_size) {
		return EINVAL;
	}
	auto *pool = (struct pf_worker_data *)anonymous_shared_resize(
	        pfp->pool, sizeof(struct pf_worker_data) * (size_t)new_max, false);
	if (pool == nullptr) {
		return errno;
	}
	// both refused above otherwise
	KORVI_BOUND(pfp->pool_size >= 0);
	KORVI_BOUND(new_max > pfp->pool_size);
	memset(&pool[pfp->pool_size], 0, sizeof(struct pf_worker_data) * (size_t)(new_max - pfp->pool_size));
	pfp->pool = pool;
	pfp->pool_size = new_max;
	return 0;
}

int prefork_add_children(struct kloop_context *ev, struct messaging_context *msg_ctx, struct prefork_pool *pfp,
                         int num_children) noexcept
{
	time_t now = time(nullptr);
	int j = 0;
	for (int i = 0; i < pfp->pool_size && j < num_children; i++) {
		if (pfp->pool[i].status == PF_WORKER_NONE && fork_child(ev, msg_ctx, pfp, i, now, true)) {
			j++;
		}
	}
	DEBUG(5, ("Added %d children!\n", j));
	return j;
}

int prefork_retire_children(struct messaging_context *msg_ctx, struct prefork_pool *pfp, int num_children,
                            time_t age_limit) noexcept
{
	int j = 0;
	for (int i = 0; i < pfp->pool_size && j < num_children; i++) {
		struct pf_worker_data *slot = &pfp->pool[i];
		// An idle child waits in accept most of its life: leaving out the
		// accepting ones would never shrink the pool.
		bool idle = (slot->status == PF_WORKER_ALIVE || slot->status == PF_WORKER_ACCEPTING) &&
		            slot->num_clients == 0;
		if (idle && slot->cmds != PF_SRV_MSG_EXIT && slot->started <= age_limit) {
			DEBUG(5, ("Retiring pid %u!\n", (unsigned)slot->pid));
			slot->cmds = PF_SRV_MSG_EXIT;
			send_parent_event(msg_ctx, slot->pid);
			j++;
		}
	}
	return j;
}

int prefork_count_children(struct prefork_pool *pfp, int *active) noexcept
{
	int total = 0;
	int a = 0;
	for (int i = 0; i < pfp->pool_size; i++) {
		const struct pf_worker_data *slot = &pfp->pool[i];
		if (slot->status == PF_WORKER_NONE) {
			continue;
		}
		total++;
		if (slot->status != PF_WORKER_EXITING && slot->num_clients > 0) {
			a++;
		}
	}
	if (active != nullptr) {
		*active = a;
	}
	return total;
}

int prefork_count_allowed_connections(struct prefork_pool *pfp) noexcept
{
	int c = 0;
	for (int i = 0; i < pfp->pool_size; i++) {
		if (counts_for_clients(&pfp->pool[i])) {
			c += pfp->pool[i].allowed_clients - pfp->pool[i].num_clients;
		}
	}
	return c;
}

void prefork_increase_allowed_clients(struct prefork_pool *pfp, int max) noexcept
{
	for (int i = 0; i < pfp->pool_size; i++) {
		if (counts_for_clients(&pfp->pool[i]) && pfp->pool[i].allowed_clients < max) {
			pfp->pool[i].allowed_clients++;
		}
	}
}

void prefork_decrease_allowed_clients(struct prefork_pool *pfp) noexcept
{
	for (int i = 0; i < pfp->pool_size; i++) {
		if (counts_for_clients(&pfp->pool[i]) && pfp->pool[i].allowed_clients > 1) {
			pfp->pool[i].allowed_clients--;
		}
	}
}

void prefork_reset_allowed_clients(struct prefork_pool *pfp) noexcept
{
	for (int i = 0; i < pfp->pool_size; i++) {
		pfp->pool[i].allowed_clients = 1;
	}
}

void prefork_send_signal_to_all(struct prefork_pool *pfp, int signal_num) noexcept
{
	for (int i = 0; i < pfp->pool_size; i++) {
		if (pfp->pool[i].status != PF_WORKER_NONE && pfp->pool[i].pid > 0) {
			kill(pfp->pool[i].pid, signal_num);
		}
	}
}

void prefork_warn_active_children(struct messaging_context *msg_ctx, struct prefork_pool *pfp) noexcept
{
	for (int i = 0; i < pfp->pool_size; i++) {
		if (pfp->pool[i].status != PF_WORKER_NONE && pfp->pool[i].pid > 0) {
			send_parent_event(msg_ctx, pfp->pool[i].pid);
		}
	}
}

void prefork_set_sigchld_callback(struct prefork_pool *pfp, prefork_sigchld_fn_t *sigchld_fn,
                                  void *private_data) noexcept
{
	pfp->sigchld_fn = sigchld_fn;
	pfp->sigchld_data = private_data;
}

void pfh_daemon_config(const char *daemon_name, struct pf_daemon_config *cfg,
                       struct pf_daemon_config *default_cfg) noexcept
{
	int min = lp_parm_int(-1, daemon_name, "prefork_min_children", default_cfg->min_children);
	int max = lp_parm_int(-1, daemon_name, "prefork_max_children", default_cfg->max_children);
	int rate = lp_parm_int(-1, daemon_name, "prefork_spawn_rate", default_cfg->spawn_rate);
	int allowed = lp_parm_int(-1, daemon_name, "prefork_max_allowed_clients", default_cfg->max_allowed_clients);
	int life = lp_parm_int(-1, daemon_name, "prefork_child_min_life", default_cfg->child_min_life);
	if (max > cfg->max_children && cfg->max_children != 0) {
		cfg->prefork_status |= PFH_NEW_MAX;
	}
	cfg->min_children = min;
	cfg->max_children = max;
	cfg->spawn_rate = rate;
	cfg->max_allowed_clients = allowed;
	cfg->child_min_life = life;
}

void pfh_manage_pool(struct kloop_context *ev, struct messaging_context *msg_ctx, struct pf_daemon_config *cfg,
                     struct prefork_pool *pool) noexcept
{
	time_t now = time(nullptr);
	if ((cfg->prefork_status & PFH_NEW_MAX) && !(cfg->prefork_status & PFH_ENOSPC)) {
		if (prefork_expand_pool(pool, cfg->max_children) == ENOSPC) {
			cfg->prefork_status |= PFH_ENOSPC;
		}
		cfg->prefork_status &= ~PFH_NEW_MAX;
	}

	int total = prefork_count_children(pool, nullptr);
	int avail = prefork_count_allowed_connections(pool);
	DEBUG(10, ("(Pre)Stats: children: %d, allowed connections: %d\n", total, avail));

	if (total < cfg->max_children && avail < cfg->spawn_rate) {
		int n = prefork_add_children(ev, msg_ctx, pool, cfg->spawn_rate);
		if (n < cfg->spawn_rate) {
			DEBUG(10,
			      ("Attempted to add %d children but only %d were actually added!\n", cfg->spawn_rate, n));
		}
	} else if (avail - cfg->min_children >= cfg->spawn_rate) {
		int n = cfg->spawn_rate / 2 + 1;
		if (n > cfg->spawn_rate) {
			n = cfg->spawn_rate;
		}
		if (total - n < cfg->min_children) {
			n = total - cfg->min_children;
		}
		if (n >= 0) {
			prefork_retire_children(msg_ctx, pool, n, now - cfg->child_min_life);
		}
	}

	total = prefork_count_children(pool, nullptr);
	avail = prefork_count_allowed_connections(pool);
	if (total == cfg->max_children && avail < cfg->spawn_rate) {
		int n = avail;
		while (avail < cfg->spawn_rate) {
			prefork_increase_allowed_clients(pool, cfg->max_allowed_clients);
			avail = prefork_count_allowed_connections(pool);
			if (avail == n) {
				break; // nothing more to raise
			}
			n = avail;
		}
		prefork_warn_active_children(msg_ctx, pool);
	} else if (avail > total + cfg->spawn_rate) {
		int n = avail;
		while (avail > total + cfg->spawn_rate) {
			prefork_decrease_allowed_clients(pool);
			avail = prefork_count_allowed_connections(pool);
			if (avail == n) {
				break;
			}
			n = avail;
		}
	}
	DEBUG(10, ("Stats: children: %d, allowed connections: %d\n", prefork_count_children(pool, nullptr),
	           prefork_count_allowed_connections(pool)));
}

struct kloop_req *prefork_listen_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct pf_worker_data *pf,
                                      int listen_fd_size, int *listen_fds) noexcept
{
	struct pf_listen_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct pf_listen_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->pf = pf;
	state->listen_fd_size = listen_fd_size;
	state->listen_fds = listen_fds;
	state->accept_fd = -1;
	state->error = 0;

	HPOOL_CTX *fde_ctx = hpool_new(state);
	if (kloop_req_nomem(fde_ctx, req)) {
		return kloop_req_post(req, ev);
	}
	for (int i = 0; i < listen_fd_size; i++) {
		auto *ctx = (struct pf_listen_ctx *)hpool_named_const(fde_ctx, sizeof(struct pf_listen_ctx),
		                                                      "struct pf_listen_ctx");
		if (kloop_req_nomem(ctx, req)) {
			return kloop_req_post(req, ev);
		}
		ctx->fde_ctx = fde_ctx;
		ctx->req = req;
		ctx->listen_fd = listen_fds[i];
		struct kloop_fd *fde =
		        kloop_add_fd(ev, fde_ctx, ctx->listen_fd, KLOOP_FD_READ, prefork_listen_accept_handler, ctx);
		if (kloop_req_nomem(fde, req)) {
			return kloop_req_post(req, ev);
		}
	}
	pf->status = PF_WORKER_ACCEPTING;
	return req;
}

int prefork_listen_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, int *fd, struct tsocket_address **srv_addr,
                        struct tsocket_address **cli_addr) noexcept
{
	auto *state = kloop_req_data(req, struct pf_listen_state);
	int ret = state->error;
	if (ret == 0) {
		int err = 0;
		if (kloop_req_is_unix_error(req, &err)) {
			ret = err;
		}
	}
	if (ret != 0) {
		if (state->accept_fd != -1) {
			close(state->accept_fd);
			state->accept_fd = -1;
		}
	} else {
		*srv_addr = (struct tsocket_address *)hpool_steal(mem_ctx, state->srv_addr);
		*cli_addr = (struct tsocket_address *)hpool_steal(mem_ctx, state->cli_addr);
		*fd = state->accept_fd;
		state->accept_fd = -1;
		state->pf->num_clients++;
	}
	if (state->pf->status == PF_WORKER_ACCEPTING) {
		state->pf->status = PF_WORKER_ALIVE;
	}
	kloop_req_received(req);
	return ret;
}

void pfh_client_terminated(struct pf_worker_data *pf) noexcept
{
	if (pf->num_clients >= 0) {
		pf->num_clients--;
		return;
	}
	if (pf->status != PF_WORKER_EXITING) {
		DEBUG(1, ("Invalid num clients, stopping!\n"));
	}
	pf->status = PF_WORKER_EXITING;
	pf->num_clients = -1;
}

bool pfh_child_allowed_to_accept(struct pf_worker_data *pf) noexcept
{
	if (pf->status == PF_WORKER_EXITING || pf->status == PF_WORKER_ACCEPTING) {
		return false;
	}
	return pf->num_clients < pf->allowed_clients;
}
