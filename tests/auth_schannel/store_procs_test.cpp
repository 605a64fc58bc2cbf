// Both stores across processes: a lock holder that is killed gives the
// client record up to the next waiter, and a server check waits for the
// record lock and leaves its step for the next process.
#include <sys/stat.h>

#include <cstdio>

#include <korvi/dbwrap.h>
#include <korvi/kvf_util.h>
#include <korvi/netlogon_creds_cli.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/schannel_state.h>

#include "db_msg/msg_fixture.h"
#include "auth_schannel/schannel_fixture.h"

namespace {

class Procs : public msgtest::MsgFixture {
protected:
	struct loadparm_context *lp = nullptr;
	void SetUp() override
	{
		MsgFixture::SetUp();
		ASSERT_TRUE(lp_set_cmdline("netbios name", "ws1"));
		lp = loadparm_init_kx3(mem, loadparm_kx3_helpers());
		ASSERT_NE(lp, nullptr);
	}
	std::vector<std::string> peer(std::vector<std::string> extra)
	{
		std::vector<std::string> args = {KORVI_SCHANNEL_PEER_PROG, extra[0], dir.file("lock"),
		                                 dir.file("private")};
		args.insert(args.end(), extra.begin() + 1, extra.end());
		return args;
	}
};

TEST_F(Procs, KilledLockHolderReleasesTheRecord)
{
	struct messaging_context *msg = messaging_init(mem, ev);
	ASSERT_NE(msg, nullptr);
	struct netlogon_creds_cli_context *ctx = nullptr;
	ASSERT_EQ(
	        netlogon_creds_cli_context_global(lp, msg, "WS1$", SEC_CHAN_WKSTA, "dc1.example.com", "dom", mem, &ctx),
	        NT_STATUS_OK);
	ASSERT_NE(ctx->db.g_ctx, nullptr);
	struct stat st;
	ASSERT_EQ(stat(dir.file("private/netlogon_creds_cli.kvf").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	auto *rec = hpool_zero(mem, struct netlogon_creds_CredentialState);
	rec->negotiate_flags = 0x610FFFFF;
	rec->sequence = 41;
	rec->computer_name = "WS1";
	rec->account_name = "WS1$";
	schantest::put_record(ctx, rec);

	msgtest::child holder;
	spawn(holder, peer({"lock"}));
	ASSERT_EQ(wait_line(holder, "locked "), "41");

	struct kloop_req *req = netlogon_creds_cli_lock_send(mem, ev, ctx);
	ASSERT_NE(req, nullptr);
	EXPECT_FALSE(pump([&] { return !kloop_req_is_in_progress(req); }, 700)) << "the lock was not exclusive";
	kill(holder.pid, SIGKILL);
	holder.wait();
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }, 30000));
	struct netlogon_creds_CredentialState *creds = nullptr;
	ASSERT_EQ(netlogon_creds_cli_lock_recv(req, mem, &creds), NT_STATUS_OK);
	hpool_free(req);
	EXPECT_EQ(creds->sequence, 41u);
	creds->sequence = 42;
	ASSERT_EQ(netlogon_creds_cli_store(ctx, &creds), NT_STATUS_OK);

	// The store ended our hold: a new holder gets the lock and sees the step.
	msgtest::child next;
	spawn(next, peer({"lock"}));
	EXPECT_EQ(wait_line(next, "locked "), "42");
}

TEST_F(Procs, ServerChecksTakeTurns)
{
	schantest::chain ch(mem, "ws1", 0x610FFFFF);
	struct db_context *keeper = open_schannel_session_store(mem, lp);
	ASSERT_NE(keeper, nullptr);
	ASSERT_EQ(schannel_save_creds_state(mem, lp, ch.server), NT_STATUS_OK);

	// Another server is in the middle of a check for this client.
	struct db_record *busy = dbwrap_fetch_locked(keeper, mem, string_term_kvf_data("SECRETS/SCHANNEL/WS1"));
	ASSERT_NE(busy, nullptr);

	struct netr_Authenticator next, ret;
	netlogon_creds_client_authenticator(ch.client, &next);
	char hex[25];
	uint8_t raw[12];
	memcpy(raw, next.cred.data, 8);
	memcpy(raw + 8, &next.timestamp, 4);
	for (int i = 0; i < 12; i++) {
		snprintf(hex + 2 * i, 3, "%02x", raw[i]);
	}
	msgtest::child other;
	spawn(other, peer({"check", "WS1", hex}));
	EXPECT_EQ(wait_line(other, "checked ", 700), "") << "the check did not wait for the record lock";
	hpool_free(busy);
	std::string line = wait_line(other, "checked ");
	ASSERT_EQ(line.substr(0, 9), "00000000 ") << line;
	struct netr_Credential server_cred;
	for (int i = 0; i < 8; i++) {
		unsigned v;
		ASSERT_EQ(sscanf(line.c_str() + 9 + 2 * i, "%2x", &v), 1);
		server_cred.data[i] = (uint8_t)v;
	}
	EXPECT_TRUE(netlogon_creds_client_check(ch.client, &server_cred));
	EXPECT_EQ(wait_exit(other), 0);

	// Our check builds on the other process's stored step.
	netlogon_creds_client_authenticator(ch.client, &next);
	ASSERT_EQ(schannel_check_creds_state(mem, lp, "ws1", &next, &ret, nullptr), NT_STATUS_OK);
	EXPECT_TRUE(netlogon_creds_client_check(ch.client, &ret.cred));
}

} // namespace
