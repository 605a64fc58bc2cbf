// A second process for the secure-channel store tests, in the lock and
// private directories it is given:
//   lock <lockdir> <privdir>: takes the client record's lock, says
//     "locked <sequence>" and holds it until it is killed;
//   check <lockdir> <privdir> <computer> <authenticator hex>: one server
//     check, then "checked <status> <return credential hex>".
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <korvi/kloop.h>
#include <korvi/messaging.h>
#include <korvi/netlogon_creds_cli.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/schannel_state.h>

namespace {

int lock_mode(struct loadparm_context *lp)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	struct messaging_context *msg = ev != nullptr ? messaging_init(mem, ev) : nullptr;
	struct netlogon_creds_cli_context *ctx = nullptr;
	if (msg == nullptr || !NT_STATUS_IS_OK(netlogon_creds_cli_context_global(lp, msg, "WS1$", SEC_CHAN_WKSTA, "dc1",
	                                                                         "DOM", mem, &ctx))) {
		printf("failed setup\n");
		hpool_free(mem);
		return 1;
	}
	struct netlogon_creds_CredentialState *creds = nullptr;
	NTSTATUS st = netlogon_creds_cli_lock(ctx, mem, &creds);
	if (!NT_STATUS_IS_OK(st)) {
		printf("failed 0x%08x\n", NT_STATUS_V(st));
		hpool_free(mem);
		return 1;
	}
	printf("locked %u\n", creds->sequence);
	fflush(stdout);
	for (;;) {
		pause();
	}
}

int check_mode(struct loadparm_context *lp, const char *computer, const char *hex)
{
	struct netr_Authenticator a = {}, ret = {};
	uint8_t raw[12];
	for (int i = 0; i < 12; i++) {
		unsigned v;
		if (sscanf(hex + 2 * i, "%2x", &v) != 1) {
			return 2;
		}
		raw[i] = (uint8_t)v;
	}
	memcpy(a.cred.data, raw, 8);
	memcpy(&a.timestamp, raw + 8, 4);
	NTSTATUS st = schannel_check_creds_state(nullptr, lp, computer, &a, &ret, nullptr);
	printf("checked %08x ", NT_STATUS_V(st));
	for (int i = 0; i < 8; i++) {
		printf("%02x", ret.cred.data[i]);
	}
	printf("\n");
	fflush(stdout);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		return 2;
	}
	if (!lp_set_cmdline("lock directory", argv[2]) || !lp_set_cmdline("private dir", argv[3]) ||
	    !lp_set_cmdline("netbios name", "ws1"))
		return 2;
	struct loadparm_context *lp = loadparm_init_kx3(nullptr, loadparm_kx3_helpers());
	if (lp == nullptr) {
		return 1;
	}
	int rc = 2;
	if (strcmp(argv[1], "lock") == 0) {
		rc = lock_mode(lp);
	} else if (strcmp(argv[1], "check") == 0 && argc == 6) {
		rc = check_mode(lp, argv[4], argv[5]);
	}
	hpool_free(lp);
	return rc;
}
