// The client secure-channel context, shared with the calls that step the
// credential chain around each netlogon request.
#pragma once

#include <korvi/dbwrap.h>
#include <korvi/g_lock.h>
#include <korvi/netlogon_creds_cli.h>

struct netlogon_creds_cli_locked_state;

struct netlogon_creds_cli_context {
	struct {
		const char *computer;
		const char *account;
		uint32_t proposed_flags;
		uint32_t required_flags;
		enum netr_SchannelType type;
		uint8_t auth_level;
	} client;
	struct {
		const char *computer;
		const char *netbios_domain;
		// The stored state's flags as last read; the try_ fields say which
		// logon calls the server may still be asked and are lowered by the
		// callers when the server refuses one.
		uint32_t cached_flags;
		bool try_validation6;
		bool try_logon_ex;
		bool try_logon_with;
	} server;
	struct {
		const char *key_name;
		KVF_DATA key_data;
		struct db_context *ctx;
		struct g_lock_ctx *g_ctx;
		struct netlogon_creds_cli_locked_state *locked_state;
	} db;
};
