// Credential states for the store tests: a record written straight into a
// context's database, and a client/server chain pair over one session.
#pragma once

#include <cstring>

#include <gtest/gtest.h>

#include <korvi/dbwrap.h>
#include <korvi/ndr.h>
#include <korvi/netlogon_creds.h>

#include "ndr/typed_fn.h"
#include "auth/netlogon/netlogon_creds_cli_internal.h"

namespace schantest {

inline void put_record(struct netlogon_creds_cli_context *ctx, const struct netlogon_creds_CredentialState *creds)
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	DATA_BLOB blob;
	ASSERT_EQ(ndr_push_struct_blob(&blob, tmp, creds, korvi::ndr::push_fn<ndr_push_netlogon_creds_CredentialState>),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(dbwrap_store(ctx->db.ctx, ctx->db.key_data, KVF_DATA{blob.data, blob.length}, KVF_STORE_REPLACE),
	          NT_STATUS_OK);
	hpool_free(tmp);
}

// A client and a server state that authenticated each other with flags.
struct chain {
	struct netlogon_creds_CredentialState *client = nullptr;
	struct netlogon_creds_CredentialState *server = nullptr;
	chain(HPOOL_CTX *mem, const char *computer, uint32_t flags)
	{
		struct netr_Credential cc = {{1, 2, 3, 4, 5, 6, 7, 8}}, sc = {{9, 8, 7, 6, 5, 4, 3, 2}};
		struct samr_Password pw;
		memset(pw.hash, 0x5a, sizeof(pw.hash));
		struct netr_Credential initial, out;
		client = netlogon_creds_client_init(mem, "WS1$", computer, SEC_CHAN_WKSTA, &cc, &sc, &pw, &initial,
		                                    flags);
		server = netlogon_creds_server_init(mem, "WS1$", computer, SEC_CHAN_WKSTA, &cc, &sc, &pw, &initial,
		                                    &out, flags);
		EXPECT_NE(client, nullptr);
		EXPECT_NE(server, nullptr);
	}
};

} // namespace schantest
