// The pre-forked pool: children accepting on a loopback port, reaping,
// the management pass (growing, retiring, allowed clients), the table that
// cannot grow, the configuration, and the Unix-domain peer check.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <korvi/kloop.h>
#include <korvi/param_kx3.h>
#include <korvi/prefork.h>
#include <korvi/tsocket.h>

#include "common/temp_dir.h"
#include "db/prefork/prefork_internal.h"

namespace {

// Runs ev until done(), or gives up after 30 s: a bound for a loaded machine,
// not a wait (each pass ends at the next event or after 20 ms).
template <typename Done>
bool loop_until(struct kloop_context *ev, Done done)
{
	struct timeval end = kloop_timeval_current_ofs(30, 0);
	while (!done()) {
		struct timeval now = kloop_timeval_current();
		if (kloop_timeval_compare(&now, &end) > 0) {
			return false;
		}
		HPOOL_CTX *t = hpool_new(nullptr);
		kloop_add_timer(
		        ev, t, kloop_timeval_current_ofs(0, 20000),
		        [](struct kloop_context *, struct kloop_timer *, struct timeval, void *) {}, nullptr);
		kloop_loop_once(ev);
		hpool_free(t);
	}
	return true;
}

// A child that answers each connection with its number until told to exit.
int serve(struct kloop_context *, struct messaging_context *, struct pf_worker_data *pf, int child_id, int n, int *fds,
          void *)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	for (;;) {
		struct kloop_req *req = prefork_listen_send(mem, ev, pf, n, fds);
		if (req == nullptr || !kloop_req_poll(req, ev)) {
			return 2;
		}
		int fd = -1;
		struct tsocket_address *srv = nullptr, *cli = nullptr;
		int err = prefork_listen_recv(req, mem, &fd, &srv, &cli);
		hpool_free(req);
		if (err == EINTR) {
			return 0;
		}
		if (err != 0) {
			continue;
		}
		std::string reply = "child " + std::to_string(child_id) + " " + tsocket_address_string(srv, mem) + "\n";
		(void)!write(fd, reply.data(), reply.size());
		close(fd);
		pfh_client_terminated(pf);
	}
}

// A child that waits to be told (by a signal) to end.
int idle(struct kloop_context *, struct messaging_context *, struct pf_worker_data *, int, int, int *, void *)
{
	pause();
	return 0;
}

int listen_loopback(uint16_t *port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	if (fd < 0 || bind(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0 || listen(fd, 16) != 0 ||
	    getsockname(fd, (struct sockaddr *)&sin, &len) != 0) {
		return -1;
	}
	*port = ntohs(sin.sin_port);
	return fd;
}

// A connection to the pool's port; -1 if it could not be made. On loopback
// connect() returns once the connection waits in the backlog, whether or not
// a child has accepted it yet.
int connect_to(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(port);
	if (fd >= 0 && connect(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
		close(fd);
		fd = -1;
	}
	return fd;
}

// What the child that took the connection wrote before closing it.
std::string read_reply(int fd)
{
	std::string r;
	char buf[128];
	ssize_t n;
	// The pool's SIGCHLD handler interrupts a blocked read (no SA_RESTART).
	while (fd >= 0 && ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))) {
		if (n > 0) {
			r.append(buf, (size_t)n);
		}
	}
	if (fd >= 0) {
		close(fd);
	}
	return r;
}

std::string ask(uint16_t port)
{
	return read_reply(connect_to(port));
}

class PreforkTest : public ::testing::Test {
protected:
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	struct prefork_pool *pool = nullptr;
	~PreforkTest() override
	{
		if (pool != nullptr) {
			prefork_send_signal_to_all(pool, SIGKILL);
			loop_until(ev, [&] { return prefork_count_children(pool, nullptr) == 0; });
		}
		hpool_free(mem);
	}
};

TEST_F(PreforkTest, ChildrenAcceptOnALoopbackPort)
{
	uint16_t port = 0;
	int lfd = listen_loopback(&port);
	ASSERT_GE(lfd, 0);
	ASSERT_TRUE(prefork_create_pool(mem, ev, nullptr, 1, &lfd, 2, 4, serve, nullptr, &pool));
	EXPECT_EQ(prefork_count_children(pool, nullptr), 2);
	EXPECT_EQ(prefork_count_allowed_connections(pool), 2);

	std::set<std::string> who;
	for (int i = 0; i < 6; i++) {
		std::string r = ask(port);
		ASSERT_EQ(r.rfind("child ", 0), 0u) << r;
		EXPECT_NE(r.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << r;
		who.insert(r.substr(0, 7));
	}
	EXPECT_LE(who.size(), 2u);
	// A child marks itself idle only after it has closed the connection whose
	// end the reply's reader saw, so the retiring below waits for both.
	ASSERT_TRUE(loop_until(ev, [&] {
		int idle = 0;
		for (int i = 0; i < pool->pool_size; i++) {
			const struct pf_worker_data &w = pool->pool[i];
			idle += (w.status == PF_WORKER_ALIVE || w.status == PF_WORKER_ACCEPTING) && w.num_clients == 0;
		}
		return idle == 2;
	}));

	// Told to exit, an idle child leaves at its next wake-up.
	int sigchld_calls = 0;
	prefork_set_sigchld_callback(
	        pool, [](struct kloop_context *, struct prefork_pool *, void *p) { ++*(int *)p; }, &sigchld_calls);
	EXPECT_EQ(prefork_retire_children(nullptr, pool, 1, time(nullptr)), 1);
	EXPECT_EQ(prefork_retire_children(nullptr, pool, 5, time(nullptr) - 3600), 0); // too young
	// Which of two children the kernel wakes for a connection is chance, so
	// the one that stays is stopped (and seen stopped) first: the pending
	// connection can then only wake the retired one, which leaves without
	// taking it; the other serves it once it runs again.
	pid_t stays = -1;
	for (int i = 0; i < pool->pool_size; i++) {
		if (pool->pool[i].status != PF_WORKER_NONE && pool->pool[i].cmds != PF_SRV_MSG_EXIT) {
			stays = pool->pool[i].pid;
		}
	}
	ASSERT_GT(stays, 0);
	int st = 0;
	ASSERT_EQ(kill(stays, SIGSTOP), 0);
	ASSERT_EQ(waitpid(stays, &st, WUNTRACED), stays);
	ASSERT_TRUE(WIFSTOPPED(st));
	int pending = connect_to(port);
	ASSERT_GE(pending, 0);
	EXPECT_TRUE(loop_until(ev, [&] { return prefork_count_children(pool, nullptr) < 2; }));
	ASSERT_EQ(kill(stays, SIGCONT), 0);
	EXPECT_EQ(read_reply(pending).rfind("child ", 0), 0u);
	EXPECT_EQ(prefork_count_children(pool, nullptr), 1);
	EXPECT_GE(sigchld_calls, 1);
	EXPECT_EQ(ask(port).rfind("child ", 0), 0u);
	// The counter dies with this body; the fixture's teardown still reaps.
	prefork_set_sigchld_callback(pool, nullptr, nullptr);
	close(lfd);
}

TEST_F(PreforkTest, ManagementPasses)
{
	ASSERT_TRUE(prefork_create_pool(mem, ev, nullptr, 0, nullptr, 2, 10, idle, nullptr, &pool));
	struct pf_daemon_config cfg = {0, 2, 10, 2, 3, 0};

	// Both children busy and no spare connection: the pass adds two.
	for (int i = 0; i < 2; i++) {
		pool->pool[i].num_clients = 1;
	}
	EXPECT_EQ(prefork_count_allowed_connections(pool), 0);
	int active = 0;
	EXPECT_EQ(prefork_count_children(pool, &active), 2);
	EXPECT_EQ(active, 2);
	pfh_manage_pool(ev, nullptr, &cfg, pool);
	EXPECT_EQ(prefork_count_children(pool, nullptr), 4);

	// Ten idle children old enough: a spawn rate of 4 retires 4 / 2 + 1.
	for (int i = 0; i < 2; i++) {
		pool->pool[i].num_clients = 0;
	}
	EXPECT_EQ(prefork_add_children(ev, nullptr, pool, 10), 6);
	EXPECT_EQ(prefork_add_children(ev, nullptr, pool, 1), 0); // the table is full
	cfg = {0, 2, 10, 4, 3, 0};
	pfh_manage_pool(ev, nullptr, &cfg, pool);
	int told = 0;
	for (int i = 0; i < pool->pool_size; i++) {
		told += pool->pool[i].cmds == PF_SRV_MSG_EXIT;
	}
	EXPECT_EQ(told, 3);

	// A full pool with too few spare connections lets each child take more.
	prefork_reset_allowed_clients(pool);
	for (int i = 0; i < pool->pool_size; i++) {
		pool->pool[i].cmds = PF_SRV_MSG_NONE;
		pool->pool[i].num_clients = 1;
	}
	cfg = {0, 2, 10, 4, 3, 3600};
	pfh_manage_pool(ev, nullptr, &cfg, pool);
	EXPECT_EQ(prefork_count_allowed_connections(pool), 10);
	EXPECT_EQ(pool->pool[0].allowed_clients, 2);
	// ... and lowers them again once they are idle, never below one.
	for (int i = 0; i < pool->pool_size; i++) {
		pool->pool[i].num_clients = 0;
	}
	pfh_manage_pool(ev, nullptr, &cfg, pool);
	EXPECT_EQ(pool->pool[0].allowed_clients, 1);
	// A child marks its slot alive as it starts; stopped (and seen stopped)
	// it cannot overwrite the state set here, however late it was to run.
	int st = 0;
	ASSERT_EQ(kill(pool->pool[0].pid, SIGSTOP), 0);
	ASSERT_EQ(waitpid(pool->pool[0].pid, &st, WUNTRACED), pool->pool[0].pid);
	ASSERT_TRUE(WIFSTOPPED(st));
	pool->pool[0].status = PF_WORKER_EXITING;
	prefork_increase_allowed_clients(pool, 5);
	EXPECT_EQ(pool->pool[0].allowed_clients, 1);
	EXPECT_EQ(pool->pool[1].allowed_clients, 2);
	pool->pool[0].status = PF_WORKER_ALIVE;
}

TEST_F(PreforkTest, TheTableCannotGrowHere)
{
	ASSERT_TRUE(prefork_create_pool(mem, ev, nullptr, 0, nullptr, 1, 3, idle, nullptr, &pool));
	EXPECT_EQ(prefork_expand_pool(pool, 3), EINVAL);
	EXPECT_EQ(prefork_expand_pool(pool, 2), EINVAL);
	EXPECT_EQ(prefork_expand_pool(pool, 4), ENOSPC);
	EXPECT_EQ(pool->pool_size, 3);

	korvi::test::temp_dir dir("prefork");
	std::string conf = dir.write("smb.conf", "[global]\n rpcd:prefork_max_children = 8\n"
	                                         " rpcd:prefork_spawn_rate = 5\n");
	ASSERT_TRUE(lp_load_global(conf.c_str()));
	struct pf_daemon_config defaults = {0, 1, 3, 1, 4, 60};
	struct pf_daemon_config cfg = defaults;
	pfh_daemon_config("rpcd", &cfg, &defaults);
	EXPECT_EQ(cfg.max_children, 8);
	EXPECT_EQ(cfg.spawn_rate, 5);
	EXPECT_EQ(cfg.min_children, 1);
	EXPECT_EQ(cfg.child_min_life, 60);
	EXPECT_EQ(cfg.prefork_status, PFH_NEW_MAX);
	pfh_manage_pool(ev, nullptr, &cfg, pool);
	EXPECT_EQ(cfg.prefork_status, PFH_ENOSPC); // tried once, then never again
	EXPECT_EQ(pool->pool_size, 3);
	pfh_daemon_config("rpcd", &cfg, &defaults);
	EXPECT_EQ(cfg.prefork_status, PFH_ENOSPC);
}

TEST(PreforkChild, AcceptStatesAndUnixPeers)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	korvi::test::temp_dir dir("prefork");
	int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	std::string path = dir.file("sock");
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
	ASSERT_EQ(bind(lfd, (struct sockaddr *)&sun, sizeof(sun)), 0);
	ASSERT_EQ(listen(lfd, 4), 0);
	chmod(path.c_str(), 0777);
	chmod(dir.path().c_str(), 0777);

	struct pf_worker_data pf = {};
	pf.status = PF_WORKER_ALIVE;
	pf.allowed_clients = 1;
	EXPECT_TRUE(pfh_child_allowed_to_accept(&pf));

	// A peer of another uid is refused; our own uid is served.
	for (uid_t uid : {(uid_t)65534, geteuid()}) {
		SCOPED_TRACE(uid);
		struct kloop_req *req = prefork_listen_send(mem, ev, &pf, 1, &lfd);
		ASSERT_NE(req, nullptr);
		EXPECT_EQ(pf.status, PF_WORKER_ACCEPTING);
		EXPECT_FALSE(pfh_child_allowed_to_accept(&pf));
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			if (uid != geteuid() && setuid(uid) != 0) {
				_exit(3);
			}
			int c = socket(AF_UNIX, SOCK_STREAM, 0);
			_exit(connect(c, (struct sockaddr *)&sun, sizeof(sun)) == 0 ? 0 : 1);
		}
		// The connection waits in the backlog once the child is gone; a
		// child that could not connect ends the test here rather than
		// leaving the accept to wait for ever.
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
		ASSERT_TRUE(kloop_req_poll(req, ev));
		int fd = -1;
		struct tsocket_address *srv = nullptr, *cli = nullptr;
		int err = prefork_listen_recv(req, mem, &fd, &srv, &cli);
		EXPECT_EQ(pf.status, PF_WORKER_ALIVE);
		if (uid == geteuid()) {
			EXPECT_EQ(err, 0);
			EXPECT_GE(fd, 0);
			EXPECT_NE(cli, nullptr);
			EXPECT_EQ(pf.num_clients, 1);
			close(fd);
		} else {
			EXPECT_EQ(err, EPERM);
			EXPECT_EQ(pf.num_clients, 0);
		}
		hpool_free(req);
	}
	EXPECT_FALSE(pfh_child_allowed_to_accept(&pf)); // one client of one allowed
	pfh_client_terminated(&pf);
	EXPECT_TRUE(pfh_child_allowed_to_accept(&pf));

	// Told to exit while idle: the next wake-up ends the wait with EINTR.
	pf.cmds = PF_SRV_MSG_EXIT;
	struct kloop_req *req = prefork_listen_send(mem, ev, &pf, 1, &lfd);
	int c = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_EQ(connect(c, (struct sockaddr *)&sun, sizeof(sun)), 0);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	int fd = -1;
	struct tsocket_address *srv = nullptr, *cli = nullptr;
	EXPECT_EQ(prefork_listen_recv(req, mem, &fd, &srv, &cli), EINTR);
	EXPECT_EQ(pf.status, PF_WORKER_EXITING);
	EXPECT_FALSE(pfh_child_allowed_to_accept(&pf));
	close(c);

	// A client count gone wrong stops the child.
	pf.status = PF_WORKER_ALIVE;
	pf.num_clients = -1;
	pfh_client_terminated(&pf);
	EXPECT_EQ(pf.status, PF_WORKER_EXITING);
	EXPECT_EQ(pf.num_clients, -1);
	close(lfd);
	hpool_free(mem);
}

} // namespace
