// Client contexts against the real peers on loopback: impacket's server
// (SMB1 NT1 or 2.0.2, its share a local directory that is the truth) and the
// ksmbd VM (2.1 to 3.1.1, seeded from a local directory).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/param.h>
#include <korvi/smbc.h>

#include "common/temp_dir.h"
#include "smb/peer_util.h"

namespace korvi::smbc::test {

enum class peer_kind {
	impacket_nt1,
	impacket_smb2,
	ksmbd_21,
	ksmbd_311
};

inline const char *peer_name(peer_kind k)
{
	switch (k) {
	case peer_kind::impacket_nt1:
		return "impacket_NT1";
	case peer_kind::impacket_smb2:
		return "impacket_SMB2_02";
	case peer_kind::ksmbd_21:
		return "ksmbd_SMB2_10";
	default:
		return "ksmbd_SMB3_11";
	}
}

// The dialect the context may at most negotiate with that peer.
inline const char *max_protocol(peer_kind k)
{
	switch (k) {
	case peer_kind::impacket_nt1:
		return "NT1";
	case peer_kind::impacket_smb2:
		return "SMB2_02";
	case peer_kind::ksmbd_21:
		return "SMB2_10";
	default:
		return "SMB3_11";
	}
}

inline bool is_ksmbd(peer_kind k)
{
	return k == peer_kind::ksmbd_21 || k == peer_kind::ksmbd_311;
}

// One running peer. For impacket, dir is the live share; for ksmbd it is the
// seed copied into the VM at start (later changes stay local).
struct smbc_peer {
	peer_kind kind;
	korvi::test::temp_dir dir{"smbc-share"};
	korvi::smb::test::spawned_peer impacket;
	korvi::smb::test::ksmbd_peer ksmbd;
	int port = 0;

	explicit smbc_peer(peer_kind k) : kind(k) {}

	// Starts the peer; for ksmbd, extra options go to its start script. Call
	// after seeding dir.
	bool start(const std::string &ksmbd_options = "")
	{
		if (is_ksmbd(kind)) {
			if (!ksmbd.start("--seed " + dir.path() + " " + ksmbd_options))
				return false;
			port = ksmbd.port;
		} else {
			std::vector<std::string> argv = {
			        "/usr/bin/python3", std::string(KORVI_SOURCE_DIR) + "/tests/smb/impacket_server.py",
			        dir.path()};
			if (kind == peer_kind::impacket_smb2)
				argv.push_back("smb2");
			if (!impacket.start(argv))
				return false;
			port = impacket.port;
			// Wait until it accepts connections.
			int fd = korvi::smb::test::connect_loopback(port);
			if (fd < 0)
				return false;
			close(fd);
		}
		return true;
	}

	const char *share() const { return is_ksmbd(kind) ? "share" : "SHARE"; }

	// "smb://127.0.0.1:PORT/share" followed by path (which starts with "/"
	// or is empty); userinfo, when given, goes before the host with its "@".
	std::string url(const std::string &path = "", const std::string &userinfo = "") const
	{
		std::string u = "smb://" + userinfo;
		if (!userinfo.empty())
			u += "@";
		return u + "127.0.0.1:" + std::to_string(port) + "/" + share() + path;
	}
};

// What the authentication callback hands out, and how often it was asked.
struct smbc_creds {
	std::string workgroup = "WORKGROUP";
	std::string user = "tester";
	std::string password = "secret123";
	int calls = 0;
};

inline void fill(char *buf, int len, const std::string &s)
{
	if (len <= 0)
		return;
	size_t n = std::min(s.size(), size_t(len - 1));
	memcpy(buf, s.data(), n);
	buf[n] = '\0';
}

// The callback with context: its credentials come from the context's user
// data (an smbc_creds).
inline void auth_from_user_data(SMBCCTX *c, const char *, const char *, char *wg, int wglen, char *un, int unlen,
                                char *pw, int pwlen)
{
	auto *cr = static_cast<smbc_creds *>(smbc_getOptionUserData(c));
	if (cr == nullptr)
		return;
	cr->calls++;
	fill(wg, wglen, cr->workgroup);
	fill(un, unlen, cr->user);
	fill(pw, pwlen, cr->password);
}

// A new context with the callback above, the dialect limit of the peer and
// the given encryption level, initialised; freed by force at the end.
struct smbc_ctx {
	SMBCCTX *ctx = nullptr;
	smbc_creds creds;

	explicit smbc_ctx(peer_kind k, smbc_smb_encrypt_level level = SMBC_ENCRYPTLEVEL_NONE)
	{
		ctx = smbc_new_context();
		EXPECT_NE(ctx, nullptr) << strerror(errno);
		if (ctx == nullptr)
			return;
		// The module's configuration is loaded by smbc_new_context; the
		// command-line settings survive reloads.
		EXPECT_TRUE(lp_set_cmdline("client max protocol", max_protocol(k)));
		EXPECT_TRUE(lp_set_cmdline("client min protocol", k == peer_kind::impacket_nt1 ? "NT1" : "SMB2_02"));
		smbc_setOptionUserData(ctx, &creds);
		smbc_setFunctionAuthDataWithContext(ctx, auth_from_user_data);
		smbc_setOptionSmbEncryptionLevel(ctx, level);
		smbc_setTimeout(ctx, 20000);
		EXPECT_EQ(smbc_init_context(ctx), ctx) << strerror(errno);
	}
	~smbc_ctx()
	{
		if (ctx != nullptr) {
			EXPECT_EQ(smbc_free_context(ctx, 1), 0);
		}
	}
	smbc_ctx(const smbc_ctx &) = delete;
	smbc_ctx &operator=(const smbc_ctx &) = delete;
	SMBCCTX *operator->() const { return ctx; }
	operator SMBCCTX *() const { return ctx; }
};

} // namespace korvi::smbc::test
