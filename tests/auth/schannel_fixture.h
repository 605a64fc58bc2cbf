// A bound schannel client and server sharing one netlogon session key.
#pragma once

#include <korvi/gen/ndr_schannel.h>
#include <korvi/gensec.h>

#include <cstring>
#include <strings.h>

#include "auth/auth_fixture.h"
#include "auth/gensec_internal.h"

namespace korvi::test {

// Sets up both ends of a schannel binding over one in-memory credential state. The constructor
// fills the state, gives it to the client through its credentials and to the server through the
// lookup hook, then starts the mechanism on both; bind_both() runs the handshake. The hook reads a
// static pointer to the newest pair's state, so bind a pair before constructing another one.
struct schannel_pair {
	static inline struct netlogon_creds_CredentialState *stored = nullptr;
	gensec_env env;
	struct netlogon_creds_CredentialState nc = {};
	struct gensec_security *client = nullptr, *server = nullptr;
	DATA_BLOB bind = data_blob_null, ack = data_blob_null;

	static NTSTATUS lookup(HPOOL_CTX *mem, struct loadparm_context *, const char *name,
	                       struct netlogon_creds_CredentialState **out)
	{
		// Computer names match without regard to case; an unknown name gives an error status and
		// leaves the output untouched.
		if (stored == nullptr || strcasecmp(name, stored->computer_name) != 0)
			return NT_STATUS_INVALID_HANDLE;
		*out = (struct netlogon_creds_CredentialState *)hpool_memdup(mem, stored, sizeof(*stored));
		return NT_STATUS_OK;
	}

	schannel_pair(bool aes, uint8_t level = 6)
	{
		nc.negotiate_flags = aes ? 0x01000000 : 0;
		// Yields the key bytes 00, 11, 22 up to ff, since 15 * 0x11 = 255.
		for (int i = 0; i < 16; i++)
			nc.session_key[i] = (uint8_t)(i * 0x11);
		nc.secure_channel_type = (enum netr_SchannelType)2;
		nc.computer_name = "WKS1";
		stored = &nc;
		korvi::auth::set_schannel_creds_hook(lookup);
		struct cli_credentials *creds = env.creds("WKS1$", lpcfg_workgroup(env.lp), "x");
		cli_credentials_set_netlogon_creds(creds, &nc);
		gensec_client_start(env.mem, &client, env.settings);
		gensec_set_credentials(client, creds);
		gensec_server_start(env.mem, env.settings, nullptr, &server);
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_authtype(client, 68, level)));
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_authtype(server, 68, level)));
	}
	bool bind_both()
	{
		// The order is client request, server reply, client acceptance, and a failing step stops
		// the rest. The last call reuses bind for its output, so the request is gone afterwards.
		return NT_STATUS_EQUAL(gensec_update(client, env.mem, data_blob_null, &bind),
		                       NT_STATUS_MORE_PROCESSING_REQUIRED) &&
		       NT_STATUS_IS_OK(gensec_update(server, env.mem, bind, &ack)) &&
		       NT_STATUS_IS_OK(gensec_update(client, env.mem, ack, &bind));
	}
};

} // namespace korvi::test
