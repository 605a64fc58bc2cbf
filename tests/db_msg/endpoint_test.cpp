// The endpoint's files, liveness through the lock, references, the
// event-loop poll_funcs and fork.
#include <poll.h>
#include <sys/file.h>

#include <cstring>

#include <korvi/messaging_dgm.h>

#include "db_msg/msg_fixture.h"

namespace {

// Runs the datagram endpoint of one process on real socket and lock directories, then the watch
// table that ties descriptors to event loops. Messages sent to our own pid come back through the
// loop into on_dgm, which collects texts and descriptors here. Forked children play the other
// process: one holds a lock until it is killed, the other inherits references and opens its own
// endpoint. Most checks look at the files named after a pid, since their presence is what other
// processes see.
struct got_msgs {
	std::vector<std::string> texts;
	bool take_fds = false;
	std::vector<int> fds;
};

// Notes each descriptor number first, then sets the slot to -1 if this receiver takes it. The
// taker must close it, and a receiver called later finds -1 in that slot.
void on_dgm(const uint8_t *msg, size_t len, int *fds, size_t num_fds, void *p)
{
	auto *g = static_cast<got_msgs *>(p);
	g->texts.emplace_back((const char *)msg, len);
	for (size_t i = 0; i < num_fds; i++) {
		g->fds.push_back(fds[i]);
		if (g->take_fds) {
			fds[i] = -1;
		}
	}
}

class Endpoint : public msgtest::MsgFixture {
protected:
	void SetUp() override
	{
		MsgFixture::SetUp();
		mkdir(sock_dir().c_str(), 0700);
		mkdir(lock_dir().c_str(), 0755);
	}
	void TearDown() override
	{
		// Comes before the base teardown, because the endpoint was built on the fixture's loop. It
		// also runs after a test that has already ended its endpoint, so a repeated destroy must
		// be harmless.
		messaging_dgm_destroy();
		MsgFixture::TearDown();
	}
	std::string lock_file(pid_t pid) { return lock_dir() + "/" + std::to_string(pid); }
	std::string sock_file(pid_t pid) { return sock_dir() + "/" + std::to_string(pid); }
};

TEST_F(Endpoint, FilesUniqueIdAndLockFileTexts)
{
	uint64_t unique = 0;
	got_msgs g;
	ASSERT_EQ(messaging_dgm_init(ev, &unique, sock_dir().c_str(), lock_dir().c_str(), on_dgm, &g), 0);
	// A process has one endpoint: a second init is refused and leaves the first working, as the
	// message sent further down shows.
	EXPECT_EQ(messaging_dgm_init(ev, &unique, sock_dir().c_str(), lock_dir().c_str(), on_dgm, &g), EEXIST);
	EXPECT_NE(unique, UINT64_MAX);
	pid_t me = getpid();
	EXPECT_EQ(dir.read("lock/msg.lock/" + std::to_string(me)), std::to_string(unique) + "\n");
	uint64_t read_back = 0;
	EXPECT_EQ(messaging_dgm_get_unique(me, &read_back), 0);
	EXPECT_EQ(read_back, unique);

	struct row {
		const char *text;
		int err;
		uint64_t value;
	};
	// The newline is required, so digits without it are refused as incomplete.
	// 18446744073709551615 is 2^64 - 1 and still fits, while the twenty nines overflow and give
	// ERANGE, not EINVAL.
	const row rows[] = {
	        {"12345\n", 0, 12345},
	        {"12345", EINVAL, 0},
	        {"", EINVAL, 0},
	        {"abc\n", EINVAL, 0},
	        {"12a\n", EINVAL, 0},
	        {"99999999999999999999\n", ERANGE, 0},
	        {"18446744073709551615\n", 0, UINT64_MAX},
	};
	// No such process is needed: the unique id is read from the text of the lock file alone.
	const pid_t fake = 999999;
	for (const row &r : rows) {
		SCOPED_TRACE(r.text);
		dir.write("lock/msg.lock/" + std::to_string(fake), r.text);
		uint64_t v = 0;
		EXPECT_EQ(messaging_dgm_get_unique(fake, &v), r.err);
		if (r.err == 0) {
			EXPECT_EQ(v, r.value);
		}
	}
	unlink(lock_file(fake).c_str());
	uint64_t v;
	EXPECT_EQ(messaging_dgm_get_unique(fake, &v), ENOENT);

	// A message to ourselves.
	struct iovec iov = {(void *)"hello", 5};
	ASSERT_EQ(messaging_dgm_send(me, &iov, 1, nullptr, 0), 0);
	ASSERT_TRUE(pump([&] { return !g.texts.empty(); }));
	EXPECT_EQ(g.texts[0], "hello");

	// Destroy removes both files, and from then on each call reports the lack of an endpoint:
	// EBADF for the unique id, ENOTCONN for the others.
	messaging_dgm_destroy();
	EXPECT_EQ(access(lock_file(me).c_str(), F_OK), -1);
	EXPECT_EQ(access(sock_file(me).c_str(), F_OK), -1);
	EXPECT_EQ(messaging_dgm_send(me, &iov, 1, nullptr, 0), ENOTCONN);
	EXPECT_EQ(messaging_dgm_get_unique(me, &v), EBADF);
	EXPECT_EQ(messaging_dgm_cleanup(me), ENOTCONN);
	EXPECT_EQ(messaging_dgm_wipe(), ENOTCONN);
}

TEST_F(Endpoint, CleanupOnlyAfterTheLockIsFree)
{
	uint64_t unique;
	got_msgs g;
	// Cleanup and wipe need an endpoint of our own; without one they return ENOTCONN.
	ASSERT_EQ(messaging_dgm_init(ev, &unique, sock_dir().c_str(), lock_dir().c_str(), on_dgm, &g), 0);
	// A process that holds its lock file: alive.
	int sync[2];
	ASSERT_EQ(pipe(sync), 0);
	pid_t holder = fork();
	if (holder == 0) {
		int fd = open(lock_file(getpid()).c_str(), O_RDWR | O_CREAT, 0644);
		// A record lock belongs to the process and ends with it. The byte is written only once the
		// lock is held and both files exist, so the parent cannot look too early.
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fcntl(fd, F_SETLK, &fl);
		int sfd = open(sock_file(getpid()).c_str(), O_RDWR | O_CREAT, 0644);
		(void)sfd;
		(void)!write(sync[1], "x", 1);
		pause();
		_exit(0);
	}
	char c;
	ASSERT_EQ(read(sync[0], &c, 1), 1);
	int ret = messaging_dgm_cleanup(holder);
	// POSIX allows either error for a lock that another process holds.
	EXPECT_TRUE(ret == EAGAIN || ret == EACCES) << ret;
	EXPECT_EQ(messaging_dgm_wipe(), 0);
	EXPECT_EQ(access(lock_file(holder).c_str(), F_OK), 0);
	EXPECT_EQ(access(sock_file(holder).c_str(), F_OK), 0);

	// SIGKILL leaves the files behind but releases the lock. Waiting for the child makes sure it
	// is gone before the wipe tests the lock.
	kill(holder, SIGKILL);
	waitpid(holder, nullptr, 0);
	// Dead: its files go, ours stay, odd names are left alone.
	dir.write("private/msg.sock/notapid", "");
	EXPECT_EQ(messaging_dgm_wipe(), 0);
	EXPECT_EQ(access(lock_file(holder).c_str(), F_OK), -1);
	EXPECT_EQ(access(sock_file(holder).c_str(), F_OK), -1);
	EXPECT_EQ(access(lock_file(getpid()).c_str(), F_OK), 0);
	EXPECT_EQ(access(sock_file(getpid()).c_str(), F_OK), 0);
	EXPECT_EQ(access((sock_dir() + "/notapid").c_str(), F_OK), 0);
	EXPECT_EQ(messaging_dgm_cleanup(holder), ENOENT);
	close(sync[0]);
	close(sync[1]);
}

TEST_F(Endpoint, ReferencesShareOneSocketAndTheFirstTakerGetsDescriptors)
{
	got_msgs a, b;
	a.take_fds = true;
	uint64_t ua = 0, ub = 0;
	int err = 0;
	void *ra = messaging_dgm_ref(mem, ev, &ua, sock_dir().c_str(), lock_dir().c_str(), on_dgm, &a, &err);
	ASSERT_NE(ra, nullptr);
	void *rb = messaging_dgm_ref(mem, ev, &ub, sock_dir().c_str(), lock_dir().c_str(), on_dgm, &b, &err);
	ASSERT_NE(rb, nullptr);
	EXPECT_EQ(ua, ub);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	struct iovec iov = {(void *)"m", 1};
	// A single descriptor is sent, and both receivers are called with it.
	ASSERT_EQ(messaging_dgm_send(getpid(), &iov, 1, &p[0], 1), 0);
	ASSERT_TRUE(pump([&] { return !a.texts.empty() && !b.texts.empty(); }));
	// b was added last, so it is first in the list and takes nothing;
	// a takes the descriptor.
	ASSERT_EQ(a.fds.size(), 1u);
	ASSERT_EQ(b.fds.size(), 1u);
	EXPECT_NE(a.fds[0], -1);
	close(a.fds[0]);
	close(p[0]);
	close(p[1]);

	// After a fork the child's first reference is a new endpoint.
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	pid_t child = fork();
	if (child == 0) {
		uint64_t uc = 0;
		int e = 0;
		struct kloop_context *cev = kloop_context_init(nullptr);
		void *rc = messaging_dgm_ref(nullptr, cev, &uc, sock_dir().c_str(), lock_dir().c_str(), on_dgm, nullptr,
		                             &e);
		// The child must get a unique id and a lock file of its own while the parent's lock file
		// stays.
		bool ok = rc != nullptr && uc != ua && access(lock_file(getpid()).c_str(), F_OK) == 0 &&
		          access(lock_file(getppid()).c_str(), F_OK) == 0;
		hpool_free(rc);
		// Freeing the references inherited from the parent must not remove the parent's files,
		// which is checked right after.
		hpool_free(ra);
		hpool_free(rb);
		ok = ok && access(lock_file(getppid()).c_str(), F_OK) == 0 &&
		     access(sock_file(getppid()).c_str(), F_OK) == 0;
		(void)!write(out[1], ok ? "1" : "0", 1);
		// Leaves without returning into the test framework, whose teardown belongs to the parent.
		_exit(0);
	}
	char c = 0;
	ASSERT_EQ(read(out[0], &c, 1), 1);
	waitpid(child, nullptr, 0);
	EXPECT_EQ(c, '1');
	close(out[0]);
	close(out[1]);

	// The endpoint lives as long as one reference does: the lock file survives the first free and
	// goes with the second.
	hpool_free(ra);
	EXPECT_EQ(access(lock_file(getpid()).c_str(), F_OK), 0);
	hpool_free(rb);
	EXPECT_EQ(access(lock_file(getpid()).c_str(), F_OK), -1);
}

struct fired {
	int count = 0;
};

void on_watch(struct poll_watch *, int fd, short events, void *p)
{
	if (events & POLLIN) {
		// Takes the byte out of the pipe; left there, it would keep the descriptor readable and
		// the watch would fire again.
		char c;
		(void)!read(fd, &c, 1);
		static_cast<fired *>(p)->count++;
	}
}

TEST_F(Endpoint, PollFuncsServeEachWatchOncePerContext)
{
	struct poll_funcs *f = poll_funcs_init_kloop(mem);
	ASSERT_NE(f, nullptr);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	fcntl(p[0], F_SETFL, O_NONBLOCK);
	fired n;
	// Registered twice on the same loop: a byte must still count once, and freeing one handle must
	// not stop the watch.
	void *h1 = poll_funcs_kloop_register(mem, f, ev);
	void *h2 = poll_funcs_kloop_register(mem, f, ev);
	ASSERT_NE(h1, nullptr);
	ASSERT_NE(h2, nullptr);
	// Made after the registration, served at once.
	struct poll_watch *w = f->add_fd_watch(f, p[0], POLLIN, on_watch, &n);
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(f->get_watch_events(w), POLLIN);
	auto one_byte = [&] {
		int before = n.count;
		EXPECT_EQ(write(p[1], "x", 1), 1);
		// The condition never holds, so the loop runs for the full 30 ms and a second call for the
		// same byte would be counted too.
		pump([] { return false; }, 30);
		return n.count - before;
	};
	EXPECT_EQ(one_byte(), 1);
	hpool_free(h1);
	EXPECT_EQ(one_byte(), 1);
	// An empty event mask silences the watch without freeing it.
	f->set_watch_events(w, 0);
	EXPECT_EQ(one_byte(), 0);
	f->set_watch_events(w, POLLIN);
	pump([&] { return n.count > 0; }, 30);
	// With the last registration gone no loop serves the watch, although it still exists and has
	// its mask.
	hpool_free(h2);
	n.count = 0;
	EXPECT_EQ(one_byte(), 0);
	f->free_fd_watch(w);
	// Timers are not offered by this table: the call returns null.
	EXPECT_EQ(f->add_poll_timer(f, {0, 0}, nullptr, nullptr), nullptr);
	close(p[0]);
	close(p[1]);
}

} // namespace
