// The secrets of logon requests and validations under a session key: which
// fields each algorithm touches, what stays as it is, and the copy that
// keeps the caller's request unencrypted.
#include <gtest/gtest.h>

#include <korvi/netlogon_creds.h>

#include <cstring>

#include "common/alloc_fail.h"

namespace {

struct Keys : ::testing::Test {
	HPOOL_CTX *mem = hpool_new(nullptr);
	void TearDown() override { hpool_free(mem); }
	struct netlogon_creds_CredentialState *creds(uint32_t flags)
	{
		uint8_t key[16];
		for (int i = 0; i < 16; i++) {
			key[i] = (uint8_t)(0x10 + i);
		}
		auto *c = netlogon_creds_client_init_session_key(mem, key);
		c->negotiate_flags = flags;
		return c;
	}
};

TEST_F(Keys, ValidationFieldsByAlgorithm)
{
	struct tc {
		const char *name;
		uint32_t flags;
		uint16_t level;
		bool zero_user_key;
		bool user_key_changes;
		bool lm_key_changes;
	};
	const tc cases[] = {
	        {"aes level 3", NETLOGON_NEG_SUPPORTS_AES | NETLOGON_NEG_ARCFOUR, 3, false, true, true},
	        {"rc4 level 2", NETLOGON_NEG_ARCFOUR, 2, false, true, true},
	        {"des: only the LM key", 0, 3, false, false, true},
	        {"zero user key stays", NETLOGON_NEG_ARCFOUR, 2, true, false, true},
	        {"level 6 as it is", NETLOGON_NEG_SUPPORTS_AES, 6, false, false, false},
	};
	for (const tc &c : cases) {
		SCOPED_TRACE(c.name);
		struct netr_SamInfo3 info = {};
		struct netr_SamInfo6 info6 = {};
		struct netr_SamBaseInfo *base = c.level == 6 ? &info6.base : &info.base;
		memset(base->key.key, c.zero_user_key ? 0 : 0x61, 16);
		memset(base->LMSessKey.key, 0x62, 8);
		union netr_Validation v = {};
		if (c.level == 6) {
			v.sam6 = &info6;
		} else {
			v.sam3 = &info; // the level 2 and 3 arms start with the same base
		}
		struct netr_SamBaseInfo before = *base;
		auto *cr = creds(c.flags);
		netlogon_creds_encrypt_samlogon_validation(cr, c.level, &v);
		EXPECT_EQ(memcmp(base->key.key, before.key.key, 16) != 0, c.user_key_changes);
		EXPECT_EQ(memcmp(base->LMSessKey.key, before.LMSessKey.key, 8) != 0, c.lm_key_changes);
		netlogon_creds_decrypt_samlogon_validation(cr, c.level, &v);
		EXPECT_EQ(memcmp(base->key.key, before.key.key, 16), 0);
		EXPECT_EQ(memcmp(base->LMSessKey.key, before.LMSessKey.key, 8), 0);
	}
	// Missing validations and arms are left alone.
	union netr_Validation empty = {};
	netlogon_creds_encrypt_samlogon_validation(creds(0), 3, &empty);
	netlogon_creds_encrypt_samlogon_validation(creds(0), 3, nullptr);
	EXPECT_EQ(empty.sam3, nullptr);
}

TEST_F(Keys, LogonFieldsByLevel)
{
	uint8_t data[5] = {1, 2, 3, 4, 5};
	struct netr_GenericInfo gen = {};
	gen.length = sizeof(data);
	gen.data = data;
	union netr_LogonLevel g = {};
	g.generic = &gen;
	// Without a stream cipher generic data goes as it is.
	netlogon_creds_encrypt_samlogon_logon(creds(0), NetlogonGenericInformation, &g);
	EXPECT_EQ(data[0], 1);
	netlogon_creds_encrypt_samlogon_logon(creds(NETLOGON_NEG_ARCFOUR), NetlogonGenericInformation, &g);
	EXPECT_NE(memcmp(data, "\1\2\3\4\5", 5), 0);
	netlogon_creds_decrypt_samlogon_logon(creds(NETLOGON_NEG_ARCFOUR), NetlogonGenericInformation, &g);
	EXPECT_EQ(memcmp(data, "\1\2\3\4\5", 5), 0);

	// A network logon is never changed.
	struct netr_NetworkInfo net = {};
	memset(net.challenge, 9, 8);
	union netr_LogonLevel n = {};
	n.network = &net;
	netlogon_creds_encrypt_samlogon_logon(creds(NETLOGON_NEG_SUPPORTS_AES), NetlogonNetworkInformation, &n);
	EXPECT_EQ(net.challenge[7], 9);

	// Interactive and service logons: both hashes under each algorithm, an
	// all-zero one left zero.
	for (uint32_t flags : {0u, (uint32_t)NETLOGON_NEG_ARCFOUR, (uint32_t)NETLOGON_NEG_SUPPORTS_AES}) {
		SCOPED_TRACE(flags);
		struct netr_PasswordInfo pw = {};
		memset(pw.ntpassword.hash, 0x44, 16);
		union netr_LogonLevel p = {};
		p.password = &pw;
		auto *cr = creds(flags);
		netlogon_creds_encrypt_samlogon_logon(cr, NetlogonServiceTransitiveInformation, &p);
		uint8_t zero[16] = {};
		EXPECT_EQ(memcmp(pw.lmpassword.hash, zero, 16), 0);
		EXPECT_NE(pw.ntpassword.hash[0], 0x44);
		netlogon_creds_decrypt_samlogon_logon(cr, NetlogonServiceTransitiveInformation, &p);
		EXPECT_EQ(pw.ntpassword.hash[15], 0x44);
	}
}

TEST_F(Keys, ShallowCopyKeepsTheCallersRecord)
{
	struct netr_PasswordInfo pw = {};
	pw.identity_info.account_name.string = "alice";
	memset(pw.ntpassword.hash, 0x44, 16);
	union netr_LogonLevel in = {};
	in.password = &pw;
	union netr_LogonLevel *copy = netlogon_creds_shallow_copy_logon(mem, NetlogonInteractiveInformation, &in);
	ASSERT_NE(copy, nullptr);
	ASSERT_NE(copy->password, &pw);
	EXPECT_EQ(copy->password->identity_info.account_name.string, pw.identity_info.account_name.string);
	netlogon_creds_encrypt_samlogon_logon(creds(NETLOGON_NEG_SUPPORTS_AES), NetlogonInteractiveInformation, copy);
	EXPECT_EQ(pw.ntpassword.hash[0], 0x44);
	EXPECT_NE(copy->password->ntpassword.hash[0], 0x44);

	uint8_t data[3] = {7, 8, 9};
	struct netr_GenericInfo gen = {};
	gen.length = 3;
	gen.data = data;
	union netr_LogonLevel g = {};
	g.generic = &gen;
	union netr_LogonLevel n = {};
	struct netr_NetworkInfo net = {};
	n.network = &net;
	EXPECT_EQ(netlogon_creds_shallow_copy_logon(mem, NetlogonGenericInformation, nullptr), nullptr);
	union netr_LogonLevel *nc = netlogon_creds_shallow_copy_logon(mem, NetlogonNetworkInformation, &n);
	ASSERT_NE(nc, nullptr);
	EXPECT_EQ(nc->network, &net);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		union netr_LogonLevel *gc = netlogon_creds_shallow_copy_logon(m, NetlogonGenericInformation, &g);
		if (gc == nullptr) {
			return false;
		}
		bool ok = gc->generic != &gen && gc->generic->data != data && gc->generic->data[2] == 9;
		hpool_free(gc);
		return ok;
	});
}

} // namespace
