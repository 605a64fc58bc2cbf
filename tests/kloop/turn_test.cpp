// One loop turn: its order, fairness between descriptors, the poll arrays,
// invalid descriptors, nesting, and the "select" and "poll_mt" backends.

#include "kloop/internal.h"
#include "kloop/support/kloop_fixture.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <thread>

using namespace kloop_test;

namespace {

void log_fd(kloop_context *, kloop_fd *fde, uint16_t, void *p)
{
	auto *log = static_cast<Log *>(p);
	char buf[16];
	ssize_t n = read(fde->fd, buf, sizeof(buf));
	(void)n;
	log->add("fd" + std::to_string(fde->fd));
}
void log_timer(kloop_context *, kloop_timer *, struct timeval, void *p)
{
	static_cast<Log *>(p)->add("timer");
}
void log_immediate(kloop_context *, kloop_immediate *, void *p)
{
	static_cast<Log *>(p)->add("immediate");
}
void log_signal(kloop_context *, kloop_signal *, int, int, void *, void *p)
{
	static_cast<Log *>(p)->add("signal");
}

enum : unsigned {
	SIG = 1,
	IMM = 2,
	TIMER = 4,
	FD = 8
};

} // namespace

// A turn serves pending signals, else one immediate, else one due timer,
// else one wait with at most one descriptor handler.
TEST(KloopTurn, OrderOfOneTurn)
{
	struct Row {
		unsigned present;
		std::vector<std::string> turns;
	} rows[] = {
	        {SIG | IMM | TIMER | FD, {"signal", "immediate", "timer", "fd"}},
	        {IMM | TIMER | FD, {"immediate", "timer", "fd"}},
	        {TIMER | FD, {"timer", "fd"}},
	        {SIG | FD, {"signal", "fd"}},
	        {IMM | FD, {"immediate", "fd"}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.present);
		Mem mem;
		Log log;
		SockPair sp;
		kloop_context *ev = kloop_context_init(mem);
		ASSERT_NE(nullptr, ev);
		if (row.present & FD) {
			ASSERT_NE(nullptr, kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_READ, log_fd, &log));
			sp.put(1);
		}
		if (row.present & TIMER) {
			ASSERT_NE(nullptr, kloop_add_timer(ev, ev, kloop_timeval_set(1, 0), log_timer, &log));
		}
		if (row.present & IMM) {
			kloop_immediate *im = kloop_create_immediate(ev);
			kloop_schedule_immediate(im, ev, log_immediate, &log);
		}
		kloop_signal *se = nullptr;
		if (row.present & SIG) {
			se = kloop_add_signal(ev, ev, SIGUSR1, 0, log_signal, &log);
			ASSERT_NE(nullptr, se);
			raise(SIGUSR1);
		}
		for (size_t i = 0; i < row.turns.size(); i++) {
			ASSERT_EQ(0, kloop_loop_once(ev));
			ASSERT_EQ(i + 1, log.seen.size());
			std::string got = log.seen.back().substr(0, 2) == "fd" ? "fd" : log.seen.back();
			EXPECT_EQ(row.turns[i], got);
		}
		hpool_free(se);
	}
}

TEST(KloopTurn, TwoReadableDescriptorsTakeTurns)
{
	Mem mem;
	Log log;
	SockPair a, b;
	kloop_context *ev = kloop_context_init(mem);
	kloop_add_fd(ev, ev, a.fd[0], KLOOP_FD_READ, log_fd, &log);
	kloop_add_fd(ev, ev, b.fd[0], KLOOP_FD_READ, log_fd, &log);
	// keep both readable across turns: the handler reads one byte at most 16
	a.put(1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
	b.put(1, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(0, kloop_loop_once(ev));
	ASSERT_EQ(4u, log.seen.size());
	EXPECT_NE(log.seen[0], log.seen[1]);
	EXPECT_EQ(log.seen[0], log.seen[2]);
	EXPECT_EQ(log.seen[1], log.seen[3]);
}

namespace {
// A descriptor of the ready-set tests: its handler reads one byte and logs
// its name (":w" when it was told of a write), and the first handler of a
// run does what act says to the other descriptor.
enum class act {
	none,
	free_other,
	disable_other,
	drain_other,
	other_writes,
	reuse_others_fd
};
struct named_fd {
	const char *name;
	SockPair *sp;
	kloop_fd *fde;
	Log *log;
	named_fd *other;
	SockPair *late; // made readable by the first handler
	act what;
	bool *acted;
	named_fd *reused; // where reuse_others_fd puts the new descriptor
};

void named_handler(kloop_context *ev, kloop_fd *, uint16_t flags, void *p)
{
	auto *n = static_cast<named_fd *>(p);
	char c;
	if (flags & KLOOP_FD_READ) {
		EXPECT_EQ(1, read(n->sp->fd[0], &c, 1));
	}
	n->log->add(std::string(n->name) + (flags & KLOOP_FD_WRITE ? ":w" : ""));
	if (n->acted == nullptr || *n->acted)
		return;
	*n->acted = true;
	if (n->late != nullptr)
		n->late->put(1, "ccccccccccccccccccccccccccccc");
	named_fd *o = n->other;
	switch (n->what) {
	case act::none:
		break;
	case act::free_other:
		hpool_free(o->fde);
		break;
	case act::disable_other:
		kloop_fd_set_flags(o->fde, 0);
		break;
	case act::drain_other: {
		char buf[256];
		while (recv(o->sp->fd[0], buf, sizeof(buf), MSG_DONTWAIT) > 0) {
		}
		break;
	}
	case act::other_writes:
		kloop_fd_set_flags(o->fde, KLOOP_FD_WRITE);
		break;
	case act::reuse_others_fd: {
		// the number goes at once to a new socket, with data on it
		int old = o->sp->fd[0];
		hpool_free(o->fde);
		int fds[2];
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
		ASSERT_EQ(old, dup2(fds[0], old));
		close(fds[0]);
		fds[0] = old;
		close(o->sp->fd[1]);
		o->sp->fd[1] = fds[1];
		o->sp->put(1, "dddddddddddddddddddddddd");
		n->reused->sp = o->sp;
		n->reused->fde = kloop_add_fd(ev, ev, fds[0], KLOOP_FD_READ, named_handler, n->reused);
		break;
	}
	}
}
} // namespace

// Descriptors found ready together are served in the turns after, one a
// turn; what the first handler does to the other one between its poll and
// its turn decides whether and how that one is served. "c" becomes
// readable only after the poll, so it goes after the ones already found
// ready but before those served since.
TEST(KloopTurn, ReadyDescriptorsChangedBeforeTheirTurn)
{
	struct Row {
		act what;
		std::vector<std::string> turns; // x: the first served, y: the other
	} rows[] = {
	        {act::none, {"x", "y", "c", "x", "y"}},
	        {act::free_other, {"x", "c", "x", "c"}},
	        {act::disable_other, {"x", "c", "x", "c"}},
	        {act::drain_other, {"x", "c", "x", "c"}},
	        {act::other_writes, {"x", "y:w", "c", "x", "y:w"}},
	        {act::reuse_others_fd, {"x", "d", "c", "x", "d"}},
	};
	for (const char *backend : {"poll", "poll_mt", "standard"}) {
		for (const Row &row : rows) {
			SCOPED_TRACE(std::string(backend) + " act " + std::to_string(int(row.what)));
			Mem mem;
			Log log;
			SockPair sa, sb, sc;
			bool acted = false;
			named_fd a{"a", &sa, nullptr, &log, nullptr, &sc, row.what, &acted, nullptr};
			named_fd b{"b", &sb, nullptr, &log, nullptr, &sc, row.what, &acted, nullptr};
			named_fd c{"c", &sc, nullptr, &log, nullptr, nullptr, act::none, nullptr, nullptr};
			named_fd d{"d", nullptr, nullptr, &log, nullptr, nullptr, act::none, nullptr, nullptr};
			a.other = &b;
			b.other = &a;
			a.reused = b.reused = &d;
			kloop_context *ev = kloop_context_init_byname(mem, backend);
			ASSERT_NE(nullptr, ev);
			for (named_fd *n : {&a, &b, &c}) {
				n->fde = kloop_add_fd(ev, ev, n->sp->fd[0], KLOOP_FD_READ, named_handler, n);
				ASSERT_NE(nullptr, n->fde);
			}
			// readable for every turn below, whatever each handler reads
			sa.put(1, "aaaaaaaaaaaaaaaa");
			sb.put(1, "bbbbbbbbbbbbbbbb");
			for (size_t i = 0; i < row.turns.size(); i++)
				ASSERT_EQ(0, kloop_loop_once(ev));
			ASSERT_EQ(row.turns.size(), log.seen.size());
			// name the first served x and the other y
			const std::string x = log.seen[0];
			for (std::string &s : log.seen) {
				if (s.substr(0, 1) == x)
					s = "x" + s.substr(1);
				else if (s.substr(0, 1) == (x == "a" ? "b" : "a"))
					s = "y" + s.substr(1);
			}
			EXPECT_EQ(row.turns, log.seen);
			if (row.what == act::disable_other) {
				// back in, it joins the next full poll
				kloop_fd_set_flags((x == "a" ? b : a).fde, KLOOP_FD_READ);
				log.seen.clear();
				for (int i = 0; i < 3; i++)
					ASSERT_EQ(0, kloop_loop_once(ev));
				EXPECT_EQ(1, std::count(log.seen.begin(), log.seen.end(), x == "a" ? "b" : "a"));
			}
		}
	}
}

TEST(KloopTurn, BackendsServeTheSameOrder)
{
	for (const char *name : {"poll", "poll_mt", "select", "standard"}) {
		SCOPED_TRACE(name);
		Mem mem;
		Log log;
		SockPair sp;
		kloop_context *ev = kloop_context_init_byname(mem, name);
		ASSERT_NE(nullptr, ev);
		kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_READ, log_fd, &log);
		kloop_add_timer(ev, ev, kloop_timeval_current_ofs(0, 20000), log_timer, &log);
		kloop_immediate *im = kloop_create_immediate(ev);
		kloop_schedule_immediate(im, ev, log_immediate, &log);
		ASSERT_EQ(0, kloop_loop_once(ev)); // immediate
		ASSERT_EQ(0, kloop_loop_once(ev)); // waits 20 ms, then the timer
		sp.put(1);
		ASSERT_EQ(0, kloop_loop_once(ev));
		ASSERT_EQ((std::vector<std::string>{"immediate", "timer", "fd" + std::to_string(sp.fd[0])}), log.seen);
	}
}

namespace {
void count_call(kloop_context *, kloop_fd *, uint16_t, void *p)
{
	++*static_cast<int *>(p);
}
} // namespace

TEST(KloopTurn, InvalidDescriptorIsDetached)
{
	Mem mem;
	int calls = 0;
	kloop_context *ev = kloop_context_init_byname(mem, "poll");
	int fds[2];
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
	close(fds[1]);
	kloop_fd *fde = kloop_add_fd(ev, ev, fds[0], KLOOP_FD_READ, count_call, &calls);
	close(fds[0]); // still registered: poll reports POLLNVAL
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(0, calls);
	EXPECT_EQ(nullptr, fde->event_ctx);
	EXPECT_EQ(0, kloop_fd_get_flags(fde));
	EXPECT_EQ(nullptr, ev->fd_events);
	hpool_free(fde); // detached: touches no list
}

TEST(KloopTurn, HangupOnWriteOnlyEventDisablesIt)
{
	Mem mem;
	int calls = 0;
	kloop_context *ev = kloop_context_init_byname(mem, "poll");
	SockPair sp;
	close(sp.fd[1]);
	sp.fd[1] = -1;
	// fill nothing: a closed peer reports POLLHUP to a write watch
	kloop_fd *fde = kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_WRITE, count_call, &calls);
	shutdown(sp.fd[0], SHUT_WR);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(0, calls);
	EXPECT_EQ(0, kloop_fd_get_flags(fde));
}

TEST(KloopTurn, PollArraysFollowTheEvents)
{
	Mem mem;
	kloop_context *ev = kloop_context_init_byname(mem, "poll");
	SockPair sp;
	std::vector<kloop_fd *> events;
	int calls = 0;
	for (int i = 0; i < 17; i++) {
		events.push_back(kloop_add_fd(ev, ev, dup(sp.fd[0]), KLOOP_FD_READ, count_call, &calls));
		kloop_fd_set_auto_close(events.back());
	}
	sp.put(1);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(1, calls);
	// a slot for each descriptor
	std::vector<uint64_t> slots;
	for (kloop_fd *e : events)
		slots.push_back(e->backend_flags);
	std::sort(slots.begin(), slots.end());
	EXPECT_EQ(17, std::unique(slots.begin(), slots.end()) - slots.begin());
	EXPECT_EQ(16u, slots.back());

	// flags 0 and back: through "disabled" and "fresh" into the arrays again
	kloop_fd_set_flags(events[3], 0);
	EXPECT_EQ(UINT64_MAX, events[3]->backend_flags);
	kloop_fd_set_flags(events[3], KLOOP_FD_READ);
	for (kloop_fd *e : events)
		if (e != events[3])
			hpool_free(e);
	calls = 0;
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(1, calls);
	EXPECT_EQ(0u, events[3]->backend_flags); // compacted into slot 0
}

// poll refuses more descriptors than the open-file limit (EINVAL): the turn,
// the wait and the blocking wrappers must report it instead of turning
// again. The limit is lowered under descriptors already open, which no
// merging of events can bring under it.
TEST(KloopTurn, PollErrorsEndTheWait)
{
	for (const char *backend : {"poll", "poll_mt", "standard"}) {
		SCOPED_TRACE(backend);
		Mem mem;
		kloop_context *ev = kloop_context_init_byname(mem, backend);
		ASSERT_NE(nullptr, ev);
		SockPair sp;
		int calls = 0;
		for (int i = 0; i < 100; i++) {
			kloop_fd *fde = kloop_add_fd(ev, ev, dup(sp.fd[0]), KLOOP_FD_WRITE, count_call, &calls);
			ASSERT_NE(nullptr, fde);
			kloop_fd_set_auto_close(fde);
		}
		struct state {
			int unused;
		} *st;
		kloop_req *req = kloop_req_create(mem, &st, struct state); // never finished
		ASSERT_NE(nullptr, req);
		struct rlimit old;
		ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
		struct rlimit low = old;
		low.rlim_cur = 64;
		ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
		errno = 0;
		int once = kloop_loop_once(ev);
		int once_err = errno;
		errno = 0;
		int wait = kloop_loop_wait(ev);
		int wait_err = errno;
		bool polled = kloop_req_poll(req, ev);
		NTSTATUS status = NT_STATUS_OK;
		bool polled_nt = kloop_req_poll_ntstatus(req, ev, &status);
		int unix_err = 0;
		bool polled_unix = kloop_req_poll_unix(req, ev, &unix_err);
		ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
		EXPECT_EQ(-1, once);
		EXPECT_EQ(EINVAL, once_err);
		EXPECT_EQ(-1, wait);
		EXPECT_EQ(EINVAL, wait_err);
		EXPECT_FALSE(polled);
		EXPECT_FALSE(polled_nt);
		EXPECT_FALSE(NT_STATUS_IS_OK(status));
		EXPECT_FALSE(polled_unix);
		EXPECT_EQ(EINVAL, unix_err);
		EXPECT_EQ(0, calls);
		hpool_free(req);
	}
}

namespace {
// One end of a connection at the descriptor limit: a reader and a writer
// event on the same socket, as a client connection has while it sends.
// The client writes its request, the server reads it and answers through
// a writer it enables only then, the client reads the answer.
struct conn_end {
	int fd = -1;
	kloop_fd *reader = nullptr;
	kloop_fd *writer = nullptr;
	bool client = false;
	bool answered = false;
	int *done = nullptr;
};

void end_read(kloop_context *, kloop_fd *, uint16_t flags, void *p)
{
	auto *c = static_cast<conn_end *>(p);
	char buf[8];
	if (flags != KLOOP_FD_READ || read(c->fd, buf, sizeof(buf)) != 4)
		_exit(3);
	kloop_fd_set_flags(c->reader, 0);
	if (c->client) {
		c->answered = true;
		++*c->done;
	} else {
		kloop_fd_set_flags(c->writer, KLOOP_FD_WRITE);
	}
}

void end_write(kloop_context *, kloop_fd *, uint16_t flags, void *p)
{
	auto *c = static_cast<conn_end *>(p);
	if (flags != KLOOP_FD_WRITE || write(c->fd, c->client ? "ping" : "pong", 4) != 4)
		_exit(4);
	kloop_fd_set_flags(c->writer, 0);
}

// Under a limit of 256 descriptors, as many connections as fit, each with
// both ends in one loop: exit 0 when every client got its answer.
[[noreturn]] void serve_at_the_limit(const char *backend)
{
	struct rlimit low = {256, 256};
	if (setrlimit(RLIMIT_NOFILE, &low) != 0)
		_exit(10);
	int open_now = 0;
	for (int fd = 0; fd < 256; fd++)
		if (fcntl(fd, F_GETFD) != -1)
			open_now++;
	// a poll_mt wake pipe and a little slack
	int pairs = (256 - open_now - 4) / 2;
	void *mem = hpool_new(nullptr);
	kloop_context *ev = kloop_context_init_byname(mem, backend);
	if (ev == nullptr)
		_exit(11);
	std::vector<conn_end> ends(2 * pairs);
	int done = 0;
	for (int i = 0; i < pairs; i++) {
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
			_exit(12);
		for (int side = 0; side < 2; side++) {
			conn_end &c = ends[2 * i + side];
			c.fd = fds[side];
			c.client = side == 0;
			c.done = &done;
			c.reader = kloop_add_fd(ev, ev, c.fd, KLOOP_FD_READ, end_read, &c);
			c.writer = kloop_add_fd(ev, ev, c.fd, c.client ? KLOOP_FD_WRITE : 0, end_write, &c);
			if (c.reader == nullptr || c.writer == nullptr)
				_exit(13);
		}
	}
	for (long turn = 0; done < pairs; turn++) {
		if (turn > 100L * pairs || kloop_loop_once(ev) != 0)
			_exit(14);
	}
	printf("%d connections (%d descriptors open) under a limit of 256\n", pairs, open_now + 2 * pairs);
	fflush(stdout);
	_exit(0);
}
} // namespace

// Each connection watches its socket twice: with an entry per event poll
// would be asked for more entries than the process may open descriptors
// and fail every turn.
TEST(KloopTurn, ConnectionsUpToTheDescriptorLimit)
{
	for (const char *backend : {"poll", "poll_mt", "standard"}) {
		SCOPED_TRACE(backend);
		pid_t pid = fork();
		ASSERT_NE(-1, pid);
		if (pid == 0)
			serve_at_the_limit(backend);
		int status = 0;
		ASSERT_EQ(pid, waitpid(pid, &status, 0));
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(0, WEXITSTATUS(status));
	}
}

namespace {
struct shared_log {
	Log *log;
	const char *name;
	int fd;
};
void shared_handler(kloop_context *, kloop_fd *, uint16_t flags, void *p)
{
	auto *s = static_cast<shared_log *>(p);
	std::string what = std::string(s->name) + ((flags & KLOOP_FD_READ) ? ":r" : "") + ((flags & KLOOP_FD_WRITE) ? ":w" : "");
	s->log->add(what);
}
} // namespace

// Events of one descriptor share its slot, each still told only of what
// it asked for, in list order, one handler a turn; a hang-up stops the
// writers that do not read and an invalid descriptor drops all its events.
TEST(KloopTurn, EventsOfOneDescriptor)
{
	for (const char *backend : {"poll", "poll_mt", "select"}) {
		SCOPED_TRACE(backend);
		{
			Mem mem;
			Log log;
			SockPair sp, other;
			kloop_context *ev = kloop_context_init_byname(mem, backend);
			shared_log r{&log, "r", sp.fd[0]}, w{&log, "w", sp.fd[0]}, rw{&log, "rw", sp.fd[0]},
			        o{&log, "o", other.fd[0]};
			kloop_fd *fr = kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_READ, shared_handler, &r);
			kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_WRITE, shared_handler, &w);
			kloop_add_fd(ev, ev, other.fd[0], KLOOP_FD_WRITE, shared_handler, &o);
			kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_READ | KLOOP_FD_WRITE, shared_handler, &rw);
			sp.put(1);
			for (int i = 0; i < 8; i++)
				ASSERT_EQ(0, kloop_loop_once(ev));
			// each ran every fourth turn with its own flags
			ASSERT_EQ(8u, log.seen.size());
			for (int i = 0; i < 4; i++)
				EXPECT_EQ(log.seen[i], log.seen[i + 4]);
			std::vector<std::string> first(log.seen.begin(), log.seen.begin() + 4);
			std::sort(first.begin(), first.end());
			EXPECT_EQ((std::vector<std::string>{"o:w", "r:r", "rw:r:w", "w:w"}), first);

			// the reader gone, the others go on without it
			hpool_free(fr);
			log.seen.clear();
			for (int i = 0; i < 6; i++)
				ASSERT_EQ(0, kloop_loop_once(ev));
			std::vector<std::string> rest = log.seen;
			std::sort(rest.begin(), rest.end());
			EXPECT_EQ((std::vector<std::string>{"o:w", "o:w", "rw:r:w", "rw:r:w", "w:w", "w:w"}), rest);
		}
		if (strcmp(backend, "select") == 0)
			continue;
		{
			Mem mem;
			Log log;
			SockPair sp;
			kloop_context *ev = kloop_context_init_byname(mem, backend);
			shared_log r{&log, "r", sp.fd[0]}, w{&log, "w", sp.fd[0]};
			kloop_fd *fw = kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_WRITE, shared_handler, &w);
			kloop_fd *fr = kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_READ, shared_handler, &r);
			close(sp.fd[1]);
			sp.fd[1] = -1;
			shutdown(sp.fd[0], SHUT_WR);
			for (int i = 0; i < 2; i++)
				ASSERT_EQ(0, kloop_loop_once(ev));
			EXPECT_EQ(0, kloop_fd_get_flags(fw));
			EXPECT_EQ(KLOOP_FD_READ, kloop_fd_get_flags(fr));
			EXPECT_EQ((std::vector<std::string>{"r:r", "r:r"}), log.seen);

			// closed while both are registered: both detached, neither runs
			kloop_fd_set_flags(fw, KLOOP_FD_WRITE);
			close(sp.fd[0]);
			sp.fd[0] = -1;
			log.seen.clear();
			ASSERT_EQ(0, kloop_loop_once(ev));
			EXPECT_TRUE(log.seen.empty());
			EXPECT_EQ(nullptr, fw->event_ctx);
			EXPECT_EQ(nullptr, fr->event_ctx);
			EXPECT_EQ(nullptr, ev->fd_events);
			hpool_free(fw);
			hpool_free(fr);
		}
	}
}

TEST(KloopTurn, SelectRefusesDescriptorsBeyondTheSet)
{
	Mem mem;
	kloop_context *ev = kloop_context_init_byname(mem, "select");
	int calls = 0;
	errno = 0;
	EXPECT_EQ(nullptr, kloop_add_fd(ev, ev, FD_SETSIZE, KLOOP_FD_READ, count_call, &calls));
	EXPECT_EQ(EBADF, errno);
	EXPECT_NE(nullptr, kloop_add_fd(ev, ev, FD_SETSIZE - 1, 0, count_call, &calls));
	EXPECT_EQ(nullptr, kloop_add_fd(ev, ev, -1, KLOOP_FD_READ, count_call, &calls));
}

namespace {
int g_aborts;
void count_abort(const char *)
{
	g_aborts++;
}
void nested_once(kloop_context *ev, kloop_immediate *, void *p)
{
	*static_cast<int *>(p) = kloop_loop_once(ev);
}
} // namespace

TEST(KloopTurn, NestedTurns)
{
	kloop_set_abort_fn(count_abort);
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	kloop_immediate *im = kloop_create_immediate(ev);
	int inner = 0;
	g_aborts = 0;
	kloop_schedule_immediate(im, ev, nested_once, &inner);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(-1, inner);
	EXPECT_EQ(1, g_aborts);
	// the level stays raised: every later turn fails the same way
	errno = 0;
	EXPECT_EQ(-1, kloop_loop_once(ev));
	EXPECT_EQ(ELOOP, errno);
	EXPECT_EQ(2, g_aborts);

	kloop_context *ev2 = kloop_context_init(mem);
	kloop_loop_allow_nesting(ev2);
	im = kloop_create_immediate(ev2);
	kloop_immediate *im2 = kloop_create_immediate(ev2);
	Log log;
	inner = -5;
	kloop_schedule_immediate(im, ev2, nested_once, &inner);
	kloop_schedule_immediate(im2, ev2, log_immediate, &log);
	ASSERT_EQ(0, kloop_loop_once(ev2));
	EXPECT_EQ(0, inner); // the nested turn ran the second immediate
	EXPECT_EQ(std::vector<std::string>{"immediate"}, log.seen);
	EXPECT_EQ(2, g_aborts);
	kloop_set_abort_fn(nullptr);
}

namespace {
// The backend takes no lock: a thread that changes a poll_mt context keeps
// out of the driving thread's turn itself. Here the driving thread holds the
// mutex except while it waits, which the trace points mark.
std::mutex g_turn_mutex;
void release_while_waiting(enum kloop_trace_point point, void *)
{
	if (point == KLOOP_TRACE_BEFORE_WAIT)
		g_turn_mutex.unlock();
	else if (point == KLOOP_TRACE_AFTER_WAIT)
		g_turn_mutex.lock();
}
} // namespace

TEST(KloopTurn, PollMtWakesAWaitFromAnotherThread)
{
	Mem mem;
	kloop_context *ev = kloop_context_init_byname(mem, "poll_mt");
	ASSERT_NE(nullptr, ev);
	kloop_set_trace_callback(ev, release_while_waiting, nullptr);
	kloop_immediate *im = kloop_create_immediate(ev);
	Log log;
	struct timeval start = kloop_timeval_current();
	g_turn_mutex.lock();
	std::thread t([&] {
		std::lock_guard<std::mutex> lock(g_turn_mutex); // only while the loop waits
		kloop_schedule_immediate(im, ev, log_immediate, &log);
	});
	ASSERT_EQ(0, kloop_loop_once(ev)); // woken by the byte, runs nothing yet
	g_turn_mutex.unlock();
	t.join();
	struct timeval end = kloop_timeval_current();
	struct timeval took = kloop_timeval_until(&start, &end);
	EXPECT_LT(took.tv_sec, 5); // not the 30-second bound of an empty context
	g_turn_mutex.lock();
	ASSERT_EQ(0, kloop_loop_once(ev));
	g_turn_mutex.unlock();
	EXPECT_EQ(std::vector<std::string>{"immediate"}, log.seen);
	kloop_set_trace_callback(ev, nullptr, nullptr);
}

TEST(KloopTurn, LoopWaitEndsWhenNoEventIsLeft)
{
	for (const char *name : {"poll", "select"}) {
		Mem mem;
		Log log;
		kloop_context *ev = kloop_context_init_byname(mem, name);
		kloop_add_timer(ev, ev, kloop_timeval_zero(), log_timer, &log);
		kloop_add_timer(ev, ev, kloop_timeval_current_ofs(0, 1000), log_timer, &log);
		EXPECT_EQ(0, kloop_loop_wait(ev));
		EXPECT_EQ(2u, log.seen.size());
	}
}
