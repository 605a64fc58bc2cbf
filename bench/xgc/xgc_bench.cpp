// xgcSidToUid against a stand-in daemon in this process, against a raw
// blocking write of the 2096-byte request and read of the 3496-byte answer
// to the same stand-in over the same kind of socket: what the transport
// adds (polls, checks, record handling) to the bare exchange.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <korvi/xgclient.h>

#include "bench/common/pair.h"

namespace korvi::xgc::detail {
void set_socket_dir(const char *dir) noexcept;
}

using namespace korvi::bench;

namespace {

constexpr int calls_per_op = 100000;
constexpr uint32_t answer_uid = 4242;

bool read_full(int fd, void *buf, size_t n)
{
	auto *p = static_cast<uint8_t *>(buf);
	while (n > 0) {
		ssize_t r = read(fd, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

bool write_full(int fd, const void *buf, size_t n)
{
	auto *p = static_cast<const uint8_t *>(buf);
	while (n > 0) {
		ssize_t r = write(fd, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

// Answers by offset: version 27 to the handshake, a refusal of the
// privileged directory, and a user id to everything else.
void serve(int fd)
{
	std::vector<uint8_t> req(2096), extra;
	std::vector<uint8_t> resp(3496);
	while (read_full(fd, req.data(), req.size())) {
		uint32_t cmd, extra_len;
		memcpy(&cmd, &req[4], 4);
		memcpy(&extra_len, &req[0x828], 4);
		extra.resize(extra_len);
		if (extra_len > 0 && !read_full(fd, extra.data(), extra_len))
			break;
		memset(resp.data(), 0, resp.size());
		uint32_t length = 3496, result = cmd == 47 ? 1 : 2, value = cmd == 0 ? 27 : answer_uid;
		memcpy(&resp[0], &length, 4);
		memcpy(&resp[4], &result, 4);
		memcpy(&resp[8], &value, 4);
		if (!write_full(fd, resp.data(), resp.size()))
			break;
	}
	close(fd);
}

struct daemon {
	std::string dir, sockdir;
	int listener = -1;
	std::thread acceptor;
	std::vector<std::thread> workers;
	std::atomic<bool> stopping{false};

	daemon()
	{
		char tmpl[] = "/tmp/korvi-xgcbench-XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			abort();
		dir = tmpl;
		sockdir = dir + "/sock";
		mkdir(sockdir.c_str(), 0755);
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/pipe", sockdir.c_str());
		listener = socket(AF_UNIX, SOCK_STREAM, 0);
		if (bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0 ||
		    listen(listener, 16) != 0)
			abort();
		acceptor = std::thread([this] {
			for (;;) {
				int c = accept(listener, nullptr, nullptr);
				if (c < 0 || stopping)
					break;
				workers.emplace_back(serve, c);
			}
		});
		korvi::xgc::detail::set_socket_dir(sockdir.c_str());
	}
	~daemon()
	{
		stopping = true;
		shutdown(listener, SHUT_RDWR);
		close(listener);
		acceptor.join();
		korvi::xgc::detail::set_socket_dir(nullptr);
		for (auto &w : workers)
			w.detach();
		std::string cmd = "rm -rf " + dir;
		(void)!system(cmd.c_str());
	}
};

struct raw_client {
	int fd = -1;
	explicit raw_client(const std::string &sockdir)
	{
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/pipe", sockdir.c_str());
		fd = socket(AF_UNIX, SOCK_STREAM, 0);
		if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0)
			abort();
	}
	~raw_client() { close(fd); }
	uint32_t exchange(const std::vector<uint8_t> &req, std::vector<uint8_t> &resp) const
	{
		if (!write_full(fd, req.data(), req.size()) || !read_full(fd, resp.data(), resp.size()))
			abort();
		uint32_t v;
		memcpy(&v, &resp[8], 4);
		return v;
	}
};

struct fixture {
	daemon d;
	raw_client raw{d.sockdir};
	xgcDomainSid sid = {};
	std::vector<uint8_t> req = std::vector<uint8_t>(2096), resp = std::vector<uint8_t>(3496);
	fixture()
	{
		xgcStringToSid("S-1-5-21-3623811015-3361044348-30300820-1013", &sid);
		uint32_t length = 2096, cmd = 25;
		memcpy(&req[0], &length, 4);
		memcpy(&req[4], &cmd, 4);
		xgcSidToStringBuf(&sid, reinterpret_cast<char *>(&req[0x118]), 256);
	}
};

uint32_t ours_once(fixture &f)
{
	uid_t uid = 0;
	if (xgcSidToUid(&f.sid, &uid) != XGC_ERR_SUCCESS)
		return 0;
	return uid;
}

pair_case sid_to_uid_case()
{
	auto f = std::make_shared<fixture>();
	pair_case c;
	c.kind = ratio_kind::time;
	c.target = 1.3;
	c.keep = f;
	c.min_sample = 0.01;
	c.check = [f] {
		uint32_t a = ours_once(*f), b = f->raw.exchange(f->req, f->resp);
		return a == answer_uid && b == answer_uid
		               ? std::string()
		               : "uid: xgcSidToUid " + std::to_string(a) + ", raw exchange " + std::to_string(b);
	};
	c.ours = batch("xgcSidToUid x100000", [f] {
		for (int i = 0; i < calls_per_op; i++)
			benchmark::DoNotOptimize(ours_once(*f));
	});
	c.base = batch("raw write+read x100000", [f] {
		for (int i = 0; i < calls_per_op; i++)
			benchmark::DoNotOptimize(f->raw.exchange(f->req, f->resp));
	});
	return c;
}

} // namespace

KORVI_BENCH_PAIR("xgc/sid_to_uid", sid_to_uid_case);

KORVI_BENCH_MAIN();
