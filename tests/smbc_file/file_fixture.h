// The peers of the file, stat and attribute tests, started at most once per
// test program: impacket at NT1 and at 2.0.2 (each over a live local directory)
// and one ksmbd VM that serves both 2.1 and 3.1.1. Every peer starts from the
// same seed; what the tests write is checked in the local directory
// (impacket) or through impacket's own client (ksmbd).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <korvi/crypto.h>
#include <korvi/param.h>
#include <korvi/smbc.h>

#include "smbc/smbc_fixture.h"
#include "common/tmp_path.h"

namespace korvi::smbc::test {

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
	std::vector<uint8_t> v(n);
	uint32_t x = seed;
	for (auto &b : v) {
		x = x * 1103515245 + 12345;
		b = uint8_t(x >> 16);
	}
	return v;
}

inline std::string sha256_hex(const void *data, size_t n)
{
	sha256_context c;
	korvi_SHA256_Init(&c);
	korvi_SHA256_Update(&c, data, n);
	uint8_t digest[32];
	korvi_SHA256_Final(digest, &c);
	char hex[65];
	for (int i = 0; i < 32; i++)
		snprintf(hex + 2 * i, 3, "%02x", digest[i]);
	return std::string(hex, 64);
}

constexpr size_t seed_size = 300000;
// The seed's write time, set before the peers start so that it differs
// from every time the servers make up themselves.
constexpr time_t seed_mtime = 1500000000;

// The seed every peer starts with.
inline void write_seed(const korvi::test::temp_dir &dir)
{
	dir.write("seed.bin", pattern(seed_size, 7));
	struct timeval tv[2] = {{seed_mtime, 0}, {seed_mtime, 0}};
	EXPECT_EQ(utimes(dir.file("seed.bin").c_str(), tv), 0);
	dir.write("small.txt", std::string("hello, world\n"));
	mkdir(dir.file("sub").c_str(), 0777);
	dir.write("sub/inner.txt", std::string("inner\n"));
}

// What impacket's client sees of one file.
struct truth {
	bool present = false;
	uint64_t size = 0;
	uint32_t attributes = 0;
	uint64_t mtime = 0;
	std::string sha256;
};

// Each peer is started the first time a test asks for it.
struct file_peers {
	std::unique_ptr<smbc_peer> nt1, smb2, ksmbd;

	static file_peers &get()
	{
		static file_peers peers;
		return peers;
	}

	smbc_peer &of(peer_kind k)
	{
		std::unique_ptr<smbc_peer> &p =
		        k == peer_kind::impacket_nt1 ? nt1 : (k == peer_kind::impacket_smb2 ? smb2 : ksmbd);
		if (!p) {
			p = std::make_unique<smbc_peer>(is_ksmbd(k) ? peer_kind::ksmbd_311 : k);
			write_seed(p->dir);
			EXPECT_TRUE(p->start()) << peer_name(p->kind);
		}
		return *p;
	}
};

inline std::map<std::string, truth> ksmbd_truth(const smbc_peer &peer, const std::vector<std::string> &names)
{
	// The script's own errors are kept: a look that failed must fail the
	// test for what it was, not read as a missing or empty file.
	std::string err_path_buf = korvi::test::tmp_template("peer_truth_err");
	char *err_path = err_path_buf.data();
	int err_fd = mkstemp(err_path);
	if (err_fd < 0) {
		ADD_FAILURE() << "mkstemp: " << strerror(errno);
		return {};
	}
	close(err_fd);
	std::string cmd = "/usr/bin/python3 " + std::string(KORVI_SOURCE_DIR) + "/tests/smbc_file/peer_truth.py " +
	                  std::to_string(peer.port) + " " + peer.share();
	for (const auto &n : names)
		cmd += " '" + n + "'";
	std::map<std::string, truth> got;
	FILE *p = popen((cmd + " 2>" + err_path).c_str(), "r");
	if (p == nullptr) {
		unlink(err_path);
		ADD_FAILURE() << "popen: " << strerror(errno);
		return got;
	}
	char line[1024];
	while (fgets(line, sizeof(line), p) != nullptr) {
		std::istringstream in(line);
		std::string name, size;
		in >> name >> size;
		truth t;
		if (size != "MISSING") {
			t.present = true;
			t.size = std::stoull(size);
			std::string attrs;
			in >> attrs >> t.mtime >> t.sha256;
			t.attributes = (uint32_t)std::stoul(attrs, nullptr, 16);
		}
		got[name] = t;
	}
	int status = pclose(p);
	std::ifstream err_file(err_path);
	std::stringstream err;
	err << err_file.rdbuf();
	unlink(err_path);
	if (status != 0 || got.size() != names.size())
		ADD_FAILURE() << "peer_truth.py (status " << status << ", " << got.size() << " of " << names.size()
		              << " names answered): " << err.str();
	return got;
}

// The file as the server's own storage (impacket) or an independent client
// (ksmbd) sees it; name is relative to the share, with "/".
inline truth truth_of(const smbc_peer &peer, const std::string &name)
{
	if (is_ksmbd(peer.kind))
		return ksmbd_truth(peer, {name})[name];
	truth t;
	struct stat st;
	if (stat(peer.dir.file(name).c_str(), &st) != 0)
		return t;
	t.present = true;
	t.size = (uint64_t)st.st_size;
	t.mtime = (uint64_t)st.st_mtime;
	std::ifstream f(peer.dir.file(name), std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	std::string data = ss.str();
	t.sha256 = sha256_hex(data.data(), data.size());
	return t;
}

// A context for one of the four dialects. ksmbd completes a 2.1 session
// setup only with signing required.
struct peer_ctx : smbc_ctx {
	explicit peer_ctx(peer_kind k) : smbc_ctx((set_signing(k), k)) {}
	static void set_signing(peer_kind k)
	{
		EXPECT_TRUE(lp_set_cmdline("client signing", k == peer_kind::ksmbd_21 ? "required" : "default"));
	}
};

// A context for a paced link to a peer of kind k: sealed where the peer
// seals (ksmbd), so that what a pace holds back are sealed messages too.
inline std::unique_ptr<smbc_ctx> paced_ctx(peer_kind k, int timeout_ms)
{
	auto c = std::make_unique<smbc_ctx>((peer_ctx::set_signing(k), k),
	                                    is_ksmbd(k) ? SMBC_ENCRYPTLEVEL_REQUIRE : SMBC_ENCRYPTLEVEL_NONE);
	smbc_setTimeout(*c, timeout_ms);
	return c;
}

// The URL of path on share through a proxy listening on loopback port.
inline std::string proxied_url(int port, const std::string &share, const std::string &path)
{
	return "smb://127.0.0.1:" + std::to_string(port) + "/" + share + "/" + path;
}

inline const peer_kind all_peers[] = {peer_kind::impacket_nt1, peer_kind::impacket_smb2, peer_kind::ksmbd_21,
                                      peer_kind::ksmbd_311};

inline std::string peer_param_name(const testing::TestParamInfo<peer_kind> &info)
{
	return peer_name(info.param);
}

// A file name of its own per test and dialect, so that the peers' shares
// never see two tests touch one file.
inline std::string unique_name(const char *stem, peer_kind k)
{
	const auto *info = testing::UnitTest::GetInstance()->current_test_info();
	std::string n = std::string(stem) + "_" + info->name();
	for (auto &c : n)
		if (c == '/')
			c = '_';
	return n + "_" + std::to_string((int)k);
}

} // namespace korvi::smbc::test
