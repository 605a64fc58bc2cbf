// A long link on this machine: two network namespaces made for the caller,
// each with one TUN device, joined by the delay relay (delay_relay.c), which
// holds every packet half the round trip each way. The devices carry
// loopback-range addresses (route_localnet) and each namespace's loopback
// device 127.0.0.1 alone, so nothing leaves the machine and nothing reaches
// the host's own loopback. Everything goes when the object does.
//
// Header-only, with no test framework in it: the tests and bench/smb share
// it. One thread at a time: in_client() moves the calling thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace korvi::test {

class delayed_path {
public:
	static constexpr const char *client_addr = "127.77.0.1";
	static constexpr const char *server_addr = "127.77.0.2";

	// Makes the namespaces and starts the relay with the given round trip;
	// on failure error() says why (no root, no ip(8), no TUN device) and
	// nothing is left behind.
	delayed_path(const std::string &relay_bin, unsigned rtt_ms)
	{
		static int serial;
		const std::string stem = "korvi-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
		client_ns_ = stem + "-c";
		server_ns_ = stem + "-s";
		if (!make(relay_bin, rtt_ms))
			teardown();
	}
	~delayed_path() { teardown(); }
	delayed_path(const delayed_path &) = delete;
	delayed_path &operator=(const delayed_path &) = delete;

	bool ok() const { return error_.empty(); }
	const std::string &error() const { return error_; }
	const std::string &client_ns() const { return client_ns_; }
	const std::string &server_ns() const { return server_ns_; }

	// A command line run inside the server's namespace.
	std::vector<std::string> server_argv(std::vector<std::string> argv) const
	{
		std::vector<std::string> v = {ip_bin(), "netns", "exec", server_ns_};
		v.insert(v.end(), argv.begin(), argv.end());
		return v;
	}
	std::vector<std::string> client_argv(std::vector<std::string> argv) const
	{
		std::vector<std::string> v = {ip_bin(), "netns", "exec", client_ns_};
		v.insert(v.end(), argv.begin(), argv.end());
		return v;
	}

	// Runs fn with the calling thread in the client's namespace (sockets it
	// makes stay there), then moves the thread back.
	template <class F>
	auto in_client(F fn)
	{
		struct back {
			int home;
			~back()
			{
				if (home >= 0) {
					if (setns(home, CLONE_NEWNET) != 0)
						abort(); // a thread left in the wrong namespace would talk to the wrong hosts
					close(home);
				}
			}
		} b{open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)};
		int ns = open(("/run/netns/" + client_ns_).c_str(), O_RDONLY | O_CLOEXEC);
		if (b.home < 0 || ns < 0 || setns(ns, CLONE_NEWNET) != 0)
			abort();
		close(ns);
		return fn();
	}

	// Changes the round trip for the packets that arrive from now on; false
	// when the relay did not confirm it.
	bool set_rtt(unsigned rtt_ms)
	{
		if (relay_in_ < 0)
			return false;
		std::string cmd = "delay " + std::to_string(rtt_ms * 500u) + "\n";
		if (write(relay_in_, cmd.data(), cmd.size()) != ssize_t(cmd.size()))
			return false;
		return read_line(5000) == "OK";
	}

private:
	std::string client_ns_, server_ns_;
	std::string error_;
	pid_t relay_ = -1;
	int relay_in_ = -1, relay_out_ = -1;
	bool made_c_ = false, made_s_ = false;

	static std::string ip_bin()
	{
		for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
			if (access(p, X_OK) == 0)
				return p;
		return "ip";
	}

	// Runs argv quietly; true when it exited 0.
	static bool run(const std::vector<std::string> &argv)
	{
		pid_t pid = fork();
		if (pid < 0)
			return false;
		if (pid == 0) {
			int null = open("/dev/null", O_RDWR);
			dup2(null, 0);
			dup2(null, 1);
			dup2(null, 2);
			std::vector<char *> args;
			for (const auto &a : argv)
				args.push_back(const_cast<char *>(a.c_str()));
			args.push_back(nullptr);
			execvp(args[0], args.data());
			_exit(127);
		}
		int st = 0;
		while (waitpid(pid, &st, 0) < 0)
			if (errno != EINTR)
				return false;
		return WIFEXITED(st) && WEXITSTATUS(st) == 0;
	}

	// One line from the relay, waiting at most ms milliseconds.
	std::string read_line(int ms)
	{
		std::string line;
		for (;;) {
			struct pollfd p = {relay_out_, POLLIN, 0};
			if (poll(&p, 1, ms) <= 0)
				return "";
			char c;
			if (read(relay_out_, &c, 1) != 1)
				return "";
			if (c == '\n')
				return line;
			line += c;
		}
	}

	bool make(const std::string &relay_bin, unsigned rtt_ms)
	{
		if (geteuid() != 0)
			return (error_ = "network namespaces need root"), false;
		if (access("/dev/net/tun", R_OK | W_OK) != 0)
			return (error_ = "no /dev/net/tun"), false;
		if (access(relay_bin.c_str(), X_OK) != 0)
			return (error_ = "no relay program at " + relay_bin), false;
		const std::string ip = ip_bin();
		if (!(made_c_ = run({ip, "netns", "add", client_ns_})) ||
		    !(made_s_ = run({ip, "netns", "add", server_ns_})))
			return (error_ = "cannot make network namespaces (ip netns add failed)"), false;
		int in[2], out[2];
		if (pipe2(in, O_CLOEXEC) != 0)
			return (error_ = "pipe failed"), false;
		if (pipe2(out, O_CLOEXEC) != 0) {
			close(in[0]);
			close(in[1]);
			return (error_ = "pipe failed"), false;
		}
		relay_ = fork();
		if (relay_ == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			std::string delay = std::to_string(rtt_ms * 500u);
			std::string a = "/run/netns/" + client_ns_, b = "/run/netns/" + server_ns_;
			execl(relay_bin.c_str(), relay_bin.c_str(), a.c_str(), "tun0", b.c_str(), "tun0", delay.c_str(),
			      static_cast<char *>(nullptr));
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		relay_in_ = in[1];
		relay_out_ = out[0];
		if (relay_ < 0 || read_line(10000) != "READY")
			return (error_ = "the delay relay did not start"), false;
		const std::pair<const std::string *, const char *> ends[] = {{&client_ns_, client_addr},
		                                                             {&server_ns_, server_addr}};
		for (const auto &[ns, addr] : ends) {
			// 127/8 on a device other than lo is dropped as martian unless
			// route_localnet allows it.
			if (!run({ip, "netns", "exec", *ns, "sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1",
			          "net.ipv4.conf.tun0.route_localnet=1"}) ||
			    !run({ip, "-n", *ns, "addr", "add", std::string(addr) + "/24", "dev", "tun0"}) ||
			    !run({ip, "-n", *ns, "link", "set", "tun0", "up"}) ||
			    // Servers may bind 127.0.0.1 for helpers of their own: the
			    // namespace's loopback carries that address alone, so that
			    // the rest of 127/8 goes over the link.
			    !run({ip, "-n", *ns, "link", "set", "lo", "up"}) ||
			    !run({ip, "-n", *ns, "addr", "del", "127.0.0.1/8", "dev", "lo"}) ||
			    !run({ip, "-n", *ns, "addr", "add", "127.0.0.1/32", "dev", "lo"}))
				return (error_ = "cannot set up the TUN devices in " + *ns), false;
		}
		return true;
	}

	void teardown()
	{
		if (relay_in_ >= 0)
			close(relay_in_);
		relay_in_ = -1;
		if (relay_ > 0) {
			kill(relay_, SIGTERM);
			waitpid(relay_, nullptr, 0);
			relay_ = -1;
		}
		if (relay_out_ >= 0)
			close(relay_out_);
		relay_out_ = -1;
		const std::string ip = ip_bin();
		if (made_c_)
			run({ip, "netns", "del", client_ns_});
		if (made_s_)
			run({ip, "netns", "del", server_ns_});
		made_c_ = made_s_ = false;
	}
};

} // namespace korvi::test
