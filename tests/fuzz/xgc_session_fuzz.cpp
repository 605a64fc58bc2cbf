// The identity-mapping client's transport against a scripted daemon on its
// two unix sockets: the version handshake and the privileged socket of each
// new connection, then a ping, an id mapping, a name lookup, an
// authentication and the interface details, through the default
// connection as programs use it.
//
// Input: records of four bytes (answer number, action, two arguments)
// change the daemon's answers, counted over the session: the length field,
// the result, a data byte, extra data, cut short, or the connection closed
// instead. The daemon runs in a thread in lock step with the client: it
// reads a whole request before it answers, and it closes a connection only
// where the client waits to read, so the client's path never depends on
// which thread runs first.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <korvi/nssgated.h>
#include <korvi/xgclient.h>

#include "common/tmp_path.h"

namespace korvi::xgc::detail {
void set_socket_dir(const char *dir) noexcept;
void reset_default_connection() noexcept;
} // namespace korvi::xgc::detail

namespace {

enum action : uint8_t {
	kLength, // the length field set to 3496 + a * 256 + b - 32768
	kResult, // the result set to b % 4
	kData,   // data byte a * 8 + b % 8 flipped
	kExtra,  // b bytes of extra data of a
	kCut,    // only a * 16 bytes sent, then closed
	kClose,  // closed instead of answering
	kActions
};

struct change {
	uint8_t answer, act, a, b;
};

int listener(const std::string &dir)
{
	std::string path = dir + "/pipe";
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	if (fd < 0 || path.size() >= sizeof(sa.sun_path))
		abort();
	memcpy(sa.sun_path, path.c_str(), path.size());
	if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd, 8) != 0)
		abort();
	return fd;
}

bool read_full(int fd, uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t r = read(fd, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= (size_t)r;
	}
	return true;
}

void write_full(int fd, const uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
		if (w <= 0)
			return;
		p += w;
		n -= (size_t)w;
	}
}

void put32(uint8_t *p, uint32_t v)
{
	memcpy(p, &v, 4);
}

uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

struct scripted_daemon {
	std::string dir, priv_dir;
	int main_fd = -1, priv_fd = -1;
	std::mutex mu;
	std::vector<change> changes;
	unsigned answers = 0;
	std::vector<uint8_t> unread; // sent on this connection, not yet read

	// Answers one request on c; false once c is closed.
	bool serve(int c)
	{
		uint8_t req[NSSGATE_REQUEST_SIZE];
		if (!read_full(c, req, sizeof(req)))
			return false;
		uint32_t extra_len = get32(req + 0x828);
		std::vector<uint8_t> extra(extra_len);
		if (extra_len > 0 && !read_full(c, extra.data(), extra_len))
			return false;
		uint32_t cmd = get32(req + 4);
		std::vector<uint8_t> resp(NSSGATE_RESPONSE_SIZE, 0);
		std::vector<uint8_t> more;
		put32(resp.data() + 4, NSSGATE_RESULT_OK);
		if (cmd == NSSGATE_CMD_INTERFACE_VERSION) {
			put32(resp.data() + 8, NSSGATE_INTERFACE_VERSION);
		} else if (cmd == NSSGATE_CMD_PRIV_PIPE_DIR) {
			more.assign(priv_dir.begin(), priv_dir.end());
			more.push_back(0);
		} else {
			// a mapped id, a SID and a name for whoever asks
			put32(resp.data() + 8, 1000);
			static const uint8_t sid[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 1, 0,
			                              0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xe8, 3, 0, 0};
			memcpy(resp.data() + 16, sid, sizeof(sid));
			memcpy(resp.data() + 1024, "alice", 6);
		}
		bool close_now = false;
		size_t cut = SIZE_MAX;
		long length = -1;
		std::vector<change> mine;
		{
			std::lock_guard<std::mutex> g(mu);
			for (const change &ch : changes) {
				if (ch.answer == (answers & 0xff))
					mine.push_back(ch);
			}
			answers++;
		}
		for (const change &ch : mine) {
			switch (ch.act) {
			case kLength:
				length = NSSGATE_RESPONSE_SIZE + ch.a * 256L + ch.b - 32768L;
				break;
			case kResult:
				put32(resp.data() + 4, ch.b % 4);
				break;
			case kData:
				resp[8 + (ch.a * 8 + ch.b % 8) % (NSSGATE_RESPONSE_SIZE - 16)] ^= 0x5a;
				break;
			case kExtra:
				more.insert(more.end(), ch.b, ch.a);
				break;
			case kCut:
				cut = (size_t)ch.a * 16;
				break;
			case kClose:
				close_now = true;
				break;
			default:
				break;
			}
		}
		if (close_now)
			return false;
		size_t real = NSSGATE_RESPONSE_SIZE + more.size();
		put32(resp.data(), (uint32_t)(length >= 0 ? (size_t)length : real));
		resp.insert(resp.end(), more.begin(), more.end());
		size_t sent = resp.size() < cut ? resp.size() : cut;
		write_full(c, resp.data(), sent);
		// What the client reads: a record, and the extra data its length
		// announces (up to the bound past which it hangs up itself), from
		// what an earlier answer left unread and then this one. A client
		// left waiting for bytes that never come is hung up on.
		unread.insert(unread.end(), resp.begin(), resp.begin() + (long)sent);
		if (unread.size() < NSSGATE_RESPONSE_SIZE)
			return false;
		uint32_t announced = get32(unread.data());
		size_t wants = NSSGATE_RESPONSE_SIZE;
		if (announced > NSSGATE_RESPONSE_SIZE && announced <= NSSGATE_RESPONSE_SIZE + 32u * 1024 * 1024)
			wants = announced;
		if (unread.size() < wants)
			return false;
		unread.erase(unread.begin(), unread.begin() + (long)wants);
		return true;
	}

	void run()
	{
		int conn = -1;
		for (;;) {
			struct pollfd p[3] = {{main_fd, POLLIN, 0}, {priv_fd, POLLIN, 0}, {conn, POLLIN, 0}};
			if (poll(p, conn >= 0 ? 3 : 2, -1) < 0)
				continue;
			for (int i = 0; i < 2; i++) {
				if (p[i].revents & POLLIN) {
					int c = accept(p[i].fd, nullptr, nullptr);
					if (c >= 0) {
						if (conn >= 0)
							close(conn);
						conn = c;
						unread.clear();
					}
				}
			}
			if (conn >= 0 && (p[2].revents & (POLLIN | POLLHUP)) && !serve(conn)) {
				close(conn);
				conn = -1;
			}
		}
	}
};

scripted_daemon *start()
{
	auto *d = new scripted_daemon;
	const std::string &root = korvi::test::process_dir("korvi-xgc-session-fuzz-");
	d->dir = root + "/main";
	d->priv_dir = root + "/priv";
	if (mkdir(d->dir.c_str(), 0755) != 0 || mkdir(d->priv_dir.c_str(), 0750) != 0)
		abort();
	d->main_fd = listener(d->dir);
	d->priv_fd = listener(d->priv_dir);
	std::thread([d] { d->run(); }).detach();
	korvi::xgc::detail::set_socket_dir(d->dir.c_str());
	return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static scripted_daemon *d = start();
	{
		std::lock_guard<std::mutex> g(d->mu);
		d->changes.clear();
		for (size_t off = 0; off + 4 <= size && d->changes.size() < 16; off += 4)
			d->changes.push_back(
			        {data[off], (uint8_t)(data[off + 1] % kActions), data[off + 2], data[off + 3]});
		d->answers = 0;
	}
	// Every input starts on a new connection.
	korvi::xgc::detail::reset_default_connection();
	(void)xgcPing();
	xgcDomainSid sid = {1, 5, {0, 0, 0, 0, 0, 5}, {21, 1, 2, 3, 1000}};
	uid_t uid = 0;
	(void)xgcSidToUid(&sid, &uid);
	xgcDomainSid found = {};
	xgcSidType type;
	(void)xgcLookupName("EXAMPLE", "alice", &found, &type);
	(void)xgcAuthenticateUser("alice", "Secret1");
	struct xgcInterfaceDetails *details = nullptr;
	if (xgcInterfaceDetails(&details) == XGC_ERR_SUCCESS)
		xgcFreeMemory(details);
	(void)xgcPing();
	korvi::xgc::detail::reset_default_connection();
	return 0;
}
