// The machine secrets store: keys and byte layouts, file mode, the
// machine-password rules, protection of the domain identity, a writer
// killed inside the sync, the SAM SID by role, and an unopenable store.
#include <gtest/gtest.h>

#include <korvi/dbwrap.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/param_kx3.h>
#include <korvi/secrets.h>
#include <korvi/ntlm.h>
#include <korvi/platform_misc.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "auth/seam.h"
#include "auth/secrets_internal.h"
#include "common/alloc_fail.h"
#include "hpool/hpool_internal.h"
#include "common/hex.h"
#include "common/temp_dir.h"

namespace {

// Runs the secrets store against a real file in a temporary directory, checking records both
// through the typed calls and as raw bytes. The fixture points the configuration at a private
// directory, opens the store there and closes it afterwards. The open store, the cached SAM SID,
// the configuration and the test seams are process-wide, so tests reset or restore what they
// change. Several tests close and reopen the store themselves to see what really reached the disk.
struct Secrets : ::testing::Test {
	korvi::test::temp_dir dir{"secrets"};
	std::string priv;
	void SetUp() override
	{
		// An earlier test may have left a store open or a SAM SID cached; both would outlive the
		// change of directory below.
		secrets_shutdown();
		reset_global_sam_sid();
		priv = dir.path() + "/private";
		EXPECT_TRUE(lp_set_cmdline("private dir", priv.c_str()));
		EXPECT_TRUE(lp_set_cmdline("netbios name", "MYHOST"));
		EXPECT_TRUE(lp_set_cmdline("workgroup", "MYDOM"));
		EXPECT_TRUE(lp_set_cmdline("server role", "standalone"));
		ASSERT_TRUE(secrets_init_path(priv.c_str()));
	}
	void TearDown() override
	{
		secrets_shutdown();
		reset_global_sam_sid();
	}
	// Returns a record's bytes as hex, or "(none)" if the key is missing, so that both outcomes
	// can be compared as strings. The fetched buffer belongs to the caller and is freed here.
	std::string raw(const char *key)
	{
		size_t n = 0;
		uint8_t *v = (uint8_t *)secrets_fetch(key, &n);
		std::string h = v != nullptr ? korvi::test::hex(v, n) : "(none)";
		free(v);
		return h;
	}
};

struct dom_sid sid_of(const char *s)
{
	struct dom_sid sid = {};
	EXPECT_TRUE(string_to_sid(&sid, s));
	return sid;
}

TEST_F(Secrets, KeysAndLayouts)
{
	struct stat st;
	ASSERT_EQ(stat((priv + "/secrets.kvf").c_str(), &st), 0);
	// The mask keeps the permission bits: the file is for its owner alone, and so is the
	// directory.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	ASSERT_EQ(stat(priv.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);

	struct dom_sid sid = sid_of("S-1-5-21-1-2-3");
	ASSERT_TRUE(secrets_store_domain_sid("dom", &sid));
	struct GUID g = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a}, {0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
	ASSERT_TRUE(secrets_store_domain_guid("dom", &g));
	ASSERT_TRUE(secrets_store_machine_password("pw1", "dom", 2));
	ASSERT_TRUE(secrets_store_generic("Owner", "Key", "gen"));
	ASSERT_TRUE(secrets_store_ldap_pw("cn=Admin,dc=x", "ldappw"));

	// Expected bytes per key. The SID is revision 1, count 4, a six-byte authority of 5, then
	// little-endian sub-authorities (21 is 15000000); 88 zero digits are the 44 bytes of eleven
	// unused slots, making 8 + 16 + 44 = 68. The GUID's first three fields are little-endian too,
	// so 0x01020304 becomes 04030201. Strings are stored with their NUL, as "pw1" shows with
	// 70773100.
	struct row {
		const char *key;
		std::string hex;
	} rows[] = {
	        {"SECRETS/SID/DOM", "0104000000000005"
	                            "15000000"
	                            "01000000"
	                            "02000000"
	                            "03000000" +
	                                    std::string(88, '0')},
	        {"SECRETS/DOMGUID/DOM", "04add2268c53e27c829f76286d7d40e1"},
	        {"SECRETS/MACHINE_PASSWORD/DOM", "70773100"},
	        {"SECRETS/MACHINE_SEC_CHANNEL_TYPE/DOM", "02000000"},
	        {"SECRETS/GENERIC/Owner/Key", "67656e00"},
	        {"SECRETS/LDAP_BIND_PW/cn=Admin,dc=x", "6c64617070770"
	                                               "0"},
	        // The LDAP, generic and salting keys keep their case.
	        {"SECRETS/GENERIC/OWNER/KEY", "(none)"},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(raw(r.key), r.hex) << r.key;
	}
	struct dom_sid back = {};
	ASSERT_TRUE(secrets_fetch_domain_sid("DOM", &back));
	EXPECT_TRUE(dom_sid_equal(&back, &sid));
	// Only exactly 68 bytes count as a SID.
	for (size_t n : {67u, 69u}) {
		// One byte short and one byte long: the store takes the value, but reading it as a SID
		// must fail.
		std::string v(n, '\1');
		ASSERT_TRUE(secrets_store("SECRETS/SID/ODD", v.data(), n));
		EXPECT_FALSE(secrets_fetch_domain_sid("odd", &back));
	}
}

TEST_F(Secrets, MachinePasswordRules)
{
	// Start values that differ from the defaults, so the checks prove that a failed fetch sets the
	// time to 0 and the channel type to 2.
	time_t t = 1;
	uint32_t ch = 99;
	EXPECT_EQ(secrets_fetch_machine_password("NONE", &t, &ch), nullptr);
	EXPECT_EQ(t, 0);
	EXPECT_EQ(ch, 2u);

	ASSERT_TRUE(secrets_store_machine_password("first", "D", 2));
	// Storing a second password moves the first one to the .PREV record.
	ASSERT_TRUE(secrets_store_machine_password("second", "D", 2));
	// The lower-case name finds the record stored under "D", as domain names are folded for the
	// key.
	char *prev = secrets_fetch_prev_machine_password("d");
	ASSERT_NE(prev, nullptr);
	EXPECT_STREQ(prev, "first");
	free(prev);
	uint8_t hash[16], want[16];
	// This call hands out the MD4 hash of the current password, not its text.
	ASSERT_TRUE(secrets_fetch_trust_account_password("D", hash, nullptr, nullptr));
	E_md4hash("second", want);
	EXPECT_EQ(memcmp(hash, want, 16), 0);

	// No channel type stored: .PREV and the password go, then false.
	ASSERT_TRUE(secrets_delete("SECRETS/MACHINE_SEC_CHANNEL_TYPE/D"));
	EXPECT_FALSE(secrets_delete_machine_password_ex("D"));
	EXPECT_EQ(raw("SECRETS/MACHINE_PASSWORD/D"), "(none)");
	EXPECT_EQ(raw("SECRETS/MACHINE_PASSWORD.PREV/D"), "(none)");
}

TEST_F(Secrets, ProtectionAndSmallRecords)
{
	struct dom_sid sid = sid_of("S-1-5-21-9-9-9");
	ASSERT_TRUE(secrets_mark_domain_protected("P"));
	EXPECT_FALSE(secrets_store_domain_sid("P", &sid));
	ASSERT_TRUE(secrets_clear_domain_protection("P"));
	EXPECT_TRUE(secrets_store_domain_sid("P", &sid));

	// Room for a 4-byte count and eight 12-byte entries: 4 + 8 * 12 = 100.
	uint8_t kf[100] = {};
	// Zero entries can be stored but yield no key, nine are refused, and two are stored last so
	// that the fetch after the loop reads them.
	for (uint32_t count : {0u, 9u, 2u}) {
		// The count is big-endian, so its low byte is at index 3. The second entry starts at 4 +
		// 12 = 16, with its version number in bytes 16 to 19 and its key from 20.
		kf[3] = (uint8_t)count;
		kf[4 + 12 + 3] = 7;    // second entry's kvno
		kf[4 + 12 + 4] = 0xab; // and key
		bool stored = secrets_store_afs_keyfile("cell", kf);
		EXPECT_EQ(stored, count <= 8);
		if (count == 0) {
			uint32_t kvno;
			uint8_t key[8];
			EXPECT_FALSE(secrets_fetch_afs_key("cell", &kvno, key));
		}
	}
	uint32_t kvno = 0;
	uint8_t key[8];
	ASSERT_TRUE(secrets_fetch_afs_key("cell", &kvno, key));
	// Of the two entries, the second one is returned.
	EXPECT_EQ(kvno, 7u);
	EXPECT_EQ(key[0], 0xab);

	char *u, *d, *p;
	// With nothing stored the call still succeeds and returns allocated strings that the caller
	// must free.
	ASSERT_TRUE(secrets_fetch_ipc_userpass(&u, &d, &p));
	EXPECT_STREQ(u, "");
	free(u);
	free(d);
	free(p);
}

int g_kill_at = 0;
// Runs as the sync's step hook. SIGKILL cannot be caught, so the process dies with no cleanup, as
// in a crash at that step.
void kill_here(int step)
{
	if (step == g_kill_at) {
		raise(SIGKILL);
	}
}

// Stores one complete set, then lets a child die at each of six steps while replacing it. After
// each death the parent must read the old password, time, channel type and SID, with no mixture of
// the two sets.
TEST_F(Secrets, KilledSyncLeavesTheOldSet)
{
	struct dom_sid old_sid = sid_of("S-1-5-21-1-1-1"), new_sid = sid_of("S-1-5-21-2-2-2");
	ASSERT_TRUE(secrets_store_machine_pw_sync("oldpw", nullptr, "K", "R", "host/x@R", 0, &old_sid, 100, 2, false));
	for (int at = 1; at <= 6; at++) {
		// Closed before the fork so that the child opens the store itself and does not share the
		// parent's open handle.
		secrets_shutdown();
		pid_t pid = fork();
		if (pid == 0) {
			g_kill_at = at;
			korvi::auth::set_secrets_sync_step_hook(kill_here);
			secrets_init_path(priv.c_str());
			secrets_store_machine_pw_sync("newpw", "oldpw", "K", "R", "host/y@R", 0, &new_sid, 200, 6,
			                              false);
			// Reached if the hook never fired at this step; the normal exit then fails the
			// WIFSIGNALED check in the parent.
			_exit(0);
		}
		int st;
		waitpid(pid, &st, 0);
		ASSERT_TRUE(WIFSIGNALED(st)) << at;
		ASSERT_TRUE(secrets_init_path(priv.c_str()));
		time_t t;
		uint32_t ch;
		char *pw = secrets_fetch_machine_password("K", &t, &ch);
		ASSERT_NE(pw, nullptr) << at;
		EXPECT_STREQ(pw, "oldpw") << at;
		free(pw);
		EXPECT_EQ(t, 100) << at;
		EXPECT_EQ(ch, 2u) << at;
		// A sync that had gone through would have left a previous password here.
		EXPECT_EQ(secrets_fetch_prev_machine_password("K"), nullptr) << at;
		struct dom_sid back;
		ASSERT_TRUE(secrets_fetch_domain_sid("K", &back));
		EXPECT_TRUE(dom_sid_equal(&back, &old_sid)) << at;
	}
}

TEST_F(Secrets, SamSidByRole)
{
	auto saved = korvi::auth::seam::random_bytes;
	// Bytes 1, 2, 3 and so on make the generated SID predictable: the first four read
	// little-endian are 0x04030201 = 67305985, and the next two groups give the other two numbers.
	korvi::auth::seam::random_bytes = [](uint8_t *out, size_t n) {
		for (size_t i = 0; i < n; i++)
			out[i] = (uint8_t)(i + 1);
	};
	const char *generated = "S-1-5-21-67305985-134678021-202050057";
	// Each row gives the role, what exists beforehand, the SID expected, and whether the
	// workgroup's name must have a SID stored afterwards.
	struct row {
		const char *role;
		bool stored_domain_sid;
		bool machine_sid_file;
		const char *want;
		bool under_workgroup;
	} rows[] = {
	        {"member server", false, false, generated, false},
	        {"classic primary domain controller", false, false, generated, true},
	        {"classic primary domain controller", true, false, "S-1-5-21-5-5-5", true},
	        {"member server", false, true, "S-1-5-21-7-7-7", true},
	};
	for (const auto &r : rows) {
		// Runs the fixture's cycle by hand to drop the cached SID. The role is set after it,
		// because SetUp puts it back to standalone.
		TearDown();
		SetUp();
		EXPECT_TRUE(lp_set_cmdline("server role", r.role));
		// A fresh store for each row.
		secrets_shutdown();
		// The rows share one directory, so without this a SID stored by the previous row would be
		// found again.
		unlink((priv + "/secrets.kvf").c_str());
		ASSERT_TRUE(secrets_init_path(priv.c_str()));
		if (r.stored_domain_sid) {
			struct dom_sid s = sid_of("S-1-5-21-5-5-5");
			ASSERT_TRUE(secrets_store_domain_sid("MYDOM", &s));
		}
		if (r.machine_sid_file) {
			FILE *f = fopen((priv + "/MACHINE.SID").c_str(), "w");
			fputs("S-1-5-21-7-7-7\n", f);
			fclose(f);
		}
		const struct dom_sid *sam = get_global_sam_sid();
		ASSERT_NE(sam, nullptr) << r.role;
		struct dom_sid want = sid_of(r.want);
		EXPECT_TRUE(dom_sid_equal(sam, &want)) << r.role;
		struct dom_sid local, dom;
		// The SID must be stored under the host's name, except where the row supplied it as the
		// domain's SID.
		EXPECT_TRUE(secrets_fetch_domain_sid("MYHOST", &local) || r.stored_domain_sid) << r.role;
		EXPECT_EQ(secrets_fetch_domain_sid("MYDOM", &dom), r.under_workgroup) << r.role;
		// Holds for each row: the file was either never written or removed once its SID was
		// adopted.
		EXPECT_EQ(access((priv + "/MACHINE.SID").c_str(), F_OK), -1);
		// Cached: the same pointer, and RIDs under it belong to it.
		EXPECT_EQ(get_global_sam_sid(), sam);
		struct dom_sid user = *sam;
		// Appends the RID 1000 to a copy, which makes an account SID below the SAM SID. The SAM
		// SID itself does not count as inside.
		user.sub_auths[user.num_auths++] = 1000;
		EXPECT_TRUE(sid_check_is_in_our_sam(&user));
		EXPECT_FALSE(sid_check_is_in_our_sam(sam));
	}
	// The seam is a global and would otherwise feed fixed bytes to later tests.
	korvi::auth::seam::random_bytes = saved;
}

// The older MACHINE.SID file goes only once its SID is stored for good: a
// store that is refused (the name's identity protected) fails the call and
// keeps the file, and so does a later refused store that rolls the first
// back; the next call adopts the same SID instead of making a new one.
TEST_F(Secrets, MachineSidFileOutlivesAFailedStore)
{
	EXPECT_TRUE(lp_set_cmdline("server role", "member server"));
	const std::string file = priv + "/MACHINE.SID";
	const struct dom_sid want = sid_of("S-1-5-21-7-7-7");
	// Protecting MYHOST refuses the store under the host's own name; protecting MYDOM refuses the
	// one under the workgroup, after the host's has been written.
	for (const char *refused : {"MYHOST", "MYDOM"}) {
		SCOPED_TRACE(refused);
		// The previous pass ended with a cached SID, which would be returned without a look at the
		// file.
		reset_global_sam_sid();
		(void)secrets_delete_domain_sid("MYHOST");
		FILE *f = fopen(file.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs("S-1-5-21-7-7-7\n", f);
		fclose(f);
		ASSERT_TRUE(secrets_mark_domain_protected(refused));
		EXPECT_EQ(get_global_sam_sid(), nullptr);
		EXPECT_EQ(access(file.c_str(), F_OK), 0) << "the file went with its SID unstored";
		struct dom_sid got;
		// In the MYDOM pass this shows the rollback: the host's record must not stay behind.
		EXPECT_FALSE(secrets_fetch_domain_sid("MYHOST", &got));

		ASSERT_TRUE(secrets_clear_domain_protection(refused));
		// The failure was not cached, so the same call succeeds as soon as the protection is
		// lifted.
		const struct dom_sid *sam = get_global_sam_sid();
		ASSERT_NE(sam, nullptr);
		EXPECT_TRUE(dom_sid_equal(sam, &want));
		EXPECT_EQ(access(file.c_str(), F_OK), -1);
	}
}

// A trust's password round-trips through its marshalled record under the
// case-folded key; the stored bytes never hold the password in ASCII form
// readable by a naive scan of the key's name.
TEST_F(Secrets, TrustedDomainPasswords)
{
	struct dom_sid sid = sid_of("S-1-5-21-1-2-3");
	ASSERT_TRUE(secrets_store_trusted_domain_password("other", "trust-pw", &sid));
	// Stored as "other" and found under OTHER.
	EXPECT_NE(raw("SECRETS/$DOMTRUST.ACC/OTHER"), "(none)");
	char *pw = nullptr;
	struct dom_sid got = {};
	time_t t = 0;
	ASSERT_TRUE(secrets_fetch_trusted_domain_password("OTHER", &pw, &got, &t));
	EXPECT_STREQ(pw, "trust-pw");
	EXPECT_TRUE(dom_sid_equal(&got, &sid));
	// The record is stamped from the real clock, hence a tolerance of five seconds.
	EXPECT_NEAR((double)t, (double)time(nullptr), 5.0);
	free(pw);
	// Outs are optional.
	EXPECT_TRUE(secrets_fetch_trusted_domain_password("other", nullptr, nullptr, nullptr));
	// A domain name longer than the record holds is refused, not cut.
	EXPECT_FALSE(secrets_store_trusted_domain_password("A-DOMAIN-NAME-OF-MORE-THAN-32-CHARS", "x", &sid));
	EXPECT_TRUE(trusted_domain_password_delete("Other"));
	// A non-null start value proves that a failed fetch clears the pointer, so a caller can free
	// it without harm.
	pw = (char *)1;
	EXPECT_FALSE(secrets_fetch_trusted_domain_password("other", &pw, nullptr, nullptr));
	EXPECT_EQ(pw, nullptr);
	// A value that is not a record fails to read.
	ASSERT_TRUE(secrets_store("SECRETS/$DOMTRUST.ACC/BAD", "\x05", 1));
	EXPECT_FALSE(secrets_fetch_trusted_domain_password("bad", nullptr, nullptr, nullptr));
}

// The clock that LSA secrets see in the test below. Moving it between calls gives each change its
// own time.
NTTIME g_fake_now = 1000;
NTTIME fake_now()
{
	return g_fake_now;
}

TEST_F(Secrets, LsaSecrets)
{
	NTTIME (*saved)() = korvi::auth::seam::now;
	korvi::auth::seam::now = fake_now;
	HPOOL_CTX *mem = hpool_new(nullptr);
	DATA_BLOB cur, old;
	NTTIME tc = 0, to = 0;
	EXPECT_TRUE(NT_STATUS_EQUAL(lsa_secret_get(mem, "nope", &cur, &tc, &old, &to, nullptr),
	                            NT_STATUS_OBJECT_NAME_NOT_FOUND));
	EXPECT_TRUE(NT_STATUS_EQUAL(lsa_secret_delete("nope"), NT_STATUS_OBJECT_NAME_NOT_FOUND));

	// Twice with only a current value: the first becomes the old one with
	// its own change time.
	uint8_t one[] = {1, 2, 3}, two[] = {4, 5};
	DATA_BLOB b1 = data_blob_const(one, sizeof(one)), b2 = data_blob_const(two, sizeof(two));
	ASSERT_TRUE(NT_STATUS_IS_OK(lsa_secret_set("G$Machine", &b1, nullptr, nullptr)));
	// The name is folded to upper case for the key, which is why the mixed spellings below reach
	// one record.
	EXPECT_NE(raw("SECRETS/LSA/G$MACHINE"), "(none)");
	g_fake_now = 2000;
	ASSERT_TRUE(NT_STATUS_IS_OK(lsa_secret_set("g$machine", &b2, nullptr, nullptr)));
	// A bogus pointer, so the later check proves that the call writes null when no descriptor was
	// stored.
	struct security_descriptor *sd = (struct security_descriptor *)1;
	ASSERT_TRUE(NT_STATUS_IS_OK(lsa_secret_get(mem, "G$MACHINE", &cur, &tc, &old, &to, &sd)));
	EXPECT_EQ(korvi::test::hex(cur.data, cur.length), "0405");
	EXPECT_EQ(tc, 2000u);
	EXPECT_EQ(korvi::test::hex(old.data, old.length), "010203");
	// The old value keeps the time at which it was set, 1000, and does not take that of the
	// replacement, 2000.
	EXPECT_EQ(to, 1000u);
	EXPECT_EQ(sd, nullptr);

	// An explicit old value wins; no current value leaves it empty.
	g_fake_now = 3000;
	ASSERT_TRUE(NT_STATUS_IS_OK(lsa_secret_set("g$machine", nullptr, &b1, nullptr)));
	ASSERT_TRUE(NT_STATUS_IS_OK(lsa_secret_get(mem, "g$machine", &cur, &tc, &old, &to, nullptr)));
	EXPECT_EQ(cur.length, 0u);
	EXPECT_EQ(tc, 3000u);
	EXPECT_EQ(korvi::test::hex(old.data, old.length), "010203");
	// An old value passed in by the caller is stamped with the present time, unlike one moved over
	// from current.
	EXPECT_EQ(to, 3000u);

	// A corrupt record is reported, not read.
	ASSERT_TRUE(secrets_store("SECRETS/LSA/BROKEN", "\x01\x00", 2));
	EXPECT_FALSE(NT_STATUS_IS_OK(lsa_secret_get(mem, "broken", &cur, nullptr, nullptr, nullptr, nullptr)));
	// Setting fails as well, so a damaged record is not silently replaced.
	EXPECT_FALSE(NT_STATUS_IS_OK(lsa_secret_set("broken", &b1, nullptr, nullptr)));

	EXPECT_TRUE(NT_STATUS_IS_OK(lsa_secret_delete("G$MACHINE")));
	EXPECT_TRUE(NT_STATUS_EQUAL(lsa_secret_get(mem, "g$machine", nullptr, nullptr, nullptr, nullptr, nullptr),
	                            NT_STATUS_OBJECT_NAME_NOT_FOUND));
	hpool_free(mem);
	korvi::auth::seam::now = saved;
}

TEST_F(Secrets, LsaSecretAllocationFailures)
{
	uint8_t v[] = {7, 7, 7, 7};
	DATA_BLOB b = data_blob_const(v, sizeof(v));
	// Both values are four bytes long, so the length checks below hold whether a later set took
	// effect or not.
	ASSERT_TRUE(NT_STATUS_IS_OK(lsa_secret_set("af", &b, &b, nullptr)));
	// The callback returns false for a run stopped by an injected failure, which must show up as
	// NO_MEMORY, and true once the read completes.
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		DATA_BLOB cur, old;
		NTSTATUS st = lsa_secret_get(mem, "af", &cur, nullptr, &old, nullptr, nullptr);
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY)) << nt_errstr(st);
			return false;
		}
		EXPECT_EQ(cur.length, 4u);
		EXPECT_EQ(old.length, 4u);
		return true;
	});
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        NTSTATUS st = lsa_secret_set("af", &b, nullptr, nullptr);
		        if (!NT_STATUS_IS_OK(st)) {
			        // A store that fails is reported as a refusal; either way
			        // the stored record stays whole.
			        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
			                    NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED))
			                << nt_errstr(st);
			        // Suspends the injected failures while the record is read back, since that
			        // read allocates too and must not fail for this reason. The saved count is put
			        // back before returning.
			        long left = korvi::hpool::fail_countdown.exchange(0);
			        HPOOL_CTX *m = hpool_new(nullptr);
			        DATA_BLOB cur;
			        EXPECT_TRUE(NT_STATUS_IS_OK(
			                lsa_secret_get(m, "af", &cur, nullptr, nullptr, nullptr, nullptr)));
			        EXPECT_EQ(cur.length, 4u);
			        hpool_free(m);
			        korvi::hpool::fail_countdown.store(left);
			        return false;
		        }
		        return true;
	        },
	        nullptr, {20000, true});
}

TEST(SecretsOpen, UnopenableStoreIsAnError)
{
	secrets_shutdown();
	// A null path must be refused, not dereferenced.
	EXPECT_FALSE(secrets_init_path(nullptr));
	korvi::test::temp_dir dir("secrets_bad");
	// A regular file where the directory should be.
	std::string file = dir.path() + "/notadir";
	FILE *f = fopen(file.c_str(), "w");
	fclose(f);
	EXPECT_TRUE(lp_set_cmdline("private dir", file.c_str()));
	EXPECT_FALSE(secrets_init_path(file.c_str()));
	// After the failed open a fetch returns null, as for a missing key.
	EXPECT_EQ(secrets_fetch("SECRETS/X", nullptr), nullptr);
	secrets_shutdown();
}

// The command line's machine-account option takes the account and the
// password from this store: "%s$@%s" of netbios name and realm, the
// workgroup's machine password.
TEST_F(Secrets, CommandLineMachineAccount)
{
	EXPECT_TRUE(lp_set_cmdline("realm", "MYDOM.EXAMPLE"));
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct user_auth_info *ai = user_auth_info_init(mem);
	set_cmdline_auth_info_use_machine_account(ai);

	// The failure is reported on standard output, so that is captured to check the names in the
	// message.
	testing::internal::CaptureStdout();
	EXPECT_FALSE(set_cmdline_auth_info_machine_account_creds(ai));
	EXPECT_NE(testing::internal::GetCapturedStdout().find(
	                  "ERROR: Unable to fetch machine password for MYHOST$@MYDOM.EXAMPLE in domain MYDOM"),
	          std::string::npos);
	// The failed attempt must not mark the password as known.
	EXPECT_FALSE(get_cmdline_auth_info_got_pass(ai));

	ASSERT_TRUE(secrets_store_machine_password("machine-pw", "MYDOM", 2));
	// Succeeds on the same object once the workgroup has a password, so the earlier failure left
	// nothing behind that blocks a retry.
	EXPECT_TRUE(set_cmdline_auth_info_machine_account_creds(ai));
	EXPECT_STREQ(get_cmdline_auth_info_username(ai), "MYHOST$@MYDOM.EXAMPLE");
	EXPECT_STREQ(get_cmdline_auth_info_password(ai), "machine-pw");
	EXPECT_TRUE(get_cmdline_auth_info_got_pass(ai));
	hpool_free(mem);
}

} // namespace
