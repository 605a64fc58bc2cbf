/*
 * Exercises file ids, command-line credentials, extended-attribute lists, command output, server
 * names and path handling by calling the library and comparing exact results. Memory mostly comes
 * from an hpool context that each test opens and frees itself. Settings reach the library through
 * one process-wide set of config hooks, so a test that installs hooks clears them again before it
 * ends. The hook lambdas capture nothing, which is why the data they read is static.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/platform_misc.h>

#include "common/alloc_fail.h"
#include "common/temp_dir.h"
#include "platform/hooks.h"

namespace {

TEST(FileId, FormsAndText)
{
	struct file_id id = {1, 2, 3}, back;
	char b16[16], b24[24];
	// The 16-byte form holds the first two members as little-endian 64-bit numbers and drops the
	// third; the 24-byte form below has to bring back all three.
	push_file_id_16(b16, &id);
	const uint8_t want16[16] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(b16, want16, 16), 0);
	push_file_id_24(b24, &id);
	pull_file_id_24(b24, &back);
	EXPECT_TRUE(file_id_equal(&id, &back));
	// Equality covers extid too, so two ids whose 16-byte forms match can still differ.
	back.extid = 4;
	EXPECT_FALSE(file_id_equal(&id, &back));
	HPOOL_CTX *frame = hpool_stackframe();
	struct file_id t = {0x10, 0x20, 0};
	// The text is lower-case hex without prefix or padding: 0x10, 0x20 and 0 become "10:20:0".
	EXPECT_STREQ(file_id_string_tos(&t), "10:20:0");
	struct file_id big = {UINT64_MAX, 0xabc, 1};
	EXPECT_STREQ(file_id_string(frame, &big), "ffffffffffffffff:abc:1");
	hpool_free(frame);
}

TEST(AuthInfo, SettersAndSigning)
{
	HPOOL_CTX *ctx = hpool_init("auth");
	struct user_auth_info *a = user_auth_info_init(ctx);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(get_cmdline_auth_info_signing_state(a), -1);
	EXPECT_STREQ(get_cmdline_auth_info_username(a), "");
	set_cmdline_auth_info_username(a, "joe");
	set_cmdline_auth_info_domain(a, "DOM");
	EXPECT_STREQ(get_cmdline_auth_info_username(a), "joe");
	EXPECT_STREQ(get_cmdline_auth_info_domain(a), "DOM");
	EXPECT_FALSE(get_cmdline_auth_info_got_pass(a));
	// A null password is stored as an empty string but still counts as given, so got_pass turns
	// true here and not only with a real password.
	set_cmdline_auth_info_password(a, nullptr);
	EXPECT_STREQ(get_cmdline_auth_info_password(a), "");
	EXPECT_TRUE(get_cmdline_auth_info_got_pass(a));
	set_cmdline_auth_info_password(a, "pw");
	EXPECT_STREQ(get_cmdline_auth_info_password(a), "pw");

	EXPECT_TRUE(set_cmdline_auth_info_signing_state(a, "Required"));
	EXPECT_EQ(get_cmdline_auth_info_signing_state(a), 3);
	EXPECT_TRUE(set_cmdline_auth_info_signing_state(a, "auto"));
	EXPECT_EQ(get_cmdline_auth_info_signing_state(a), 1);
	EXPECT_TRUE(set_cmdline_auth_info_signing_state(a, "NO"));
	EXPECT_EQ(get_cmdline_auth_info_signing_state(a), 0);
	// An unknown word does more than fail: it puts the state back to -1, the value a new object
	// has, and the earlier 0 is lost. Asking for encryption afterwards raises the state to 3, the
	// same as "Required".
	EXPECT_FALSE(set_cmdline_auth_info_signing_state(a, "maybe"));
	EXPECT_EQ(get_cmdline_auth_info_signing_state(a), -1);
	set_cmdline_auth_info_smb_encrypt(a);
	EXPECT_EQ(get_cmdline_auth_info_signing_state(a), 3);
	EXPECT_TRUE(get_cmdline_auth_info_smb_encrypt(a));

	struct user_auth_info *k = user_auth_info_init(ctx);
	// Choosing a ticket also marks the password as obtained. The getpass call below depends on
	// this, since otherwise the test would wait for input.
	set_cmdline_auth_info_use_krb5_ticket(k);
	EXPECT_TRUE(get_cmdline_auth_info_use_kerberos(k));
	EXPECT_TRUE(get_cmdline_auth_info_got_pass(k));
	set_cmdline_auth_info_getpass(k); // no prompt: got_pass is set
	set_cmdline_auth_info_use_ccache(k, true);
	EXPECT_TRUE(get_cmdline_auth_info_use_ccache(k));
	set_cmdline_auth_info_use_pw_nt_hash(k, true);
	EXPECT_TRUE(get_cmdline_auth_info_use_pw_nt_hash(k));
	set_cmdline_auth_info_fallback_after_kerberos(k, true);
	EXPECT_TRUE(get_cmdline_auth_info_fallback_after_kerberos(k));
	EXPECT_FALSE(set_cmdline_auth_info_machine_account_creds(k));
	set_cmdline_auth_info_use_machine_account(k);
	EXPECT_TRUE(get_cmdline_auth_info_use_machine_account(k));
	// Both calls return false, with and without the machine account flag. The captured text shows
	// that with the flag on the call gets as far as opening the secrets database.
	testing::internal::CaptureStdout();
	EXPECT_FALSE(set_cmdline_auth_info_machine_account_creds(k));
	EXPECT_NE(testing::internal::GetCapturedStdout().find("Unable to open secrets database"), std::string::npos);
	hpool_free(ctx);
}

// Builds one entry: a 4-byte little-endian offset to the next entry, a flag byte, a 1-byte name
// length, a 2-byte value length, the name, a NUL and the value. The name must stay below 256 bytes
// and the value below 65536, or their lengths are cut.
std::vector<uint8_t> ea_entry(uint32_t next, const std::string &name, const std::string &value)
{
	std::vector<uint8_t> e = {
	        (uint8_t)next, (uint8_t)(next >> 8), (uint8_t)(next >> 16), (uint8_t)(next >> 24),
	        0x80,          (uint8_t)name.size(), (uint8_t)value.size(), (uint8_t)(value.size() >> 8)};
	e.insert(e.end(), name.begin(), name.end());
	e.push_back(0);
	e.insert(e.end(), value.begin(), value.end());
	return e;
}

TEST(EaList, EntriesAndLists)
{
	HPOOL_CTX *ctx = hpool_init("ea");
	// The offset 20 is this entry's own size, 8 + 6 + 1 + 5, so the second entry starts right
	// behind it. Offset 0 in the second one ends the list.
	auto first = ea_entry(20, "user.a", "12345");
	ASSERT_EQ(first.size(), 20u);
	auto second = ea_entry(0, "B", "xy");
	std::vector<uint8_t> list(first);
	list.insert(list.end(), second.begin(), second.end());
	struct ea_list *l = read_nttrans_ea_list(ctx, (const char *)list.data(), list.size());
	ASSERT_NE(l, nullptr);
	EXPECT_STREQ(l->ea.name, "user.a");
	EXPECT_EQ(l->ea.flags, 0x80);
	EXPECT_EQ(l->ea.value.length, 5u);
	// The byte after the value must be readable and zero, though the length of 5 does not count
	// it.
	EXPECT_EQ(l->ea.value.data[5], 0);
	ASSERT_NE(l->next, nullptr);
	EXPECT_STREQ(l->next->ea.name, "B");
	EXPECT_EQ(l->next->prev, l);
	EXPECT_EQ(l->next->next, nullptr);

	size_t used = 0;
	// The single-entry reader starts after the 4-byte offset, so it sees 20 - 4 = 16 bytes and
	// reports all of them as used. With only 5 bytes the declared name and value do not fit.
	ASSERT_NE(read_ea_list_entry(ctx, (const char *)first.data() + 4, 16, &used), nullptr);
	EXPECT_EQ(used, 16u);
	EXPECT_EQ(read_ea_list_entry(ctx, (const char *)first.data() + 4, 5, &used), nullptr);
	auto bad = ea_entry(0, "nonul", "v");
	// Index 13 is the NUL behind the 5-letter name; without it the entry is refused even though
	// its lengths add up.
	bad[8 + 5] = 'X';
	EXPECT_EQ(read_ea_list_entry(ctx, (const char *)bad.data() + 4, bad.size() - 4, &used), nullptr);
	std::vector<uint8_t> with_bad(first);
	with_bad.insert(with_bad.end(), bad.begin(), bad.end());
	// The first entry is good and the second is bad, so an equal block count shows that the part
	// already built was released.
	size_t before = hpool_total_blocks(ctx);
	EXPECT_EQ(read_nttrans_ea_list(ctx, (const char *)with_bad.data(), with_bad.size()), nullptr);
	EXPECT_EQ(hpool_total_blocks(ctx), before);
	EXPECT_EQ(read_nttrans_ea_list(ctx, "abc", 3), nullptr);
	hpool_free(ctx);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		return read_nttrans_ea_list(mem, (const char *)list.data(), list.size()) != nullptr;
	});
}

TEST(Misc, LinesReallocNames)
{
	int n = 0;
	// The command holds a backslash and an n, not a line break. Whether one or two lines come back
	// depends on how it is unescaped, and the check accepts both.
	char **lines = file_lines_pload("/bin/echo -e a\\nb", &n);
	ASSERT_NE(lines, nullptr);
	EXPECT_GE(n, 1);
	hpool_free(lines);
	// A command that prints nothing gives null, not an empty array.
	EXPECT_EQ(file_lines_pload("/bin/true", &n), nullptr);

	void *p = Realloc(nullptr, 16, true);
	ASSERT_NE(p, nullptr);
	p = Realloc(p, 64, true);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(Realloc(p, 0, true), nullptr);

	korvi::platform::config_hooks hooks{};
	hooks.netbios_name = []() -> const char * { return "SRV"; };
	hooks.workgroup = []() -> const char * { return "DOMAIN"; };
	static int role = 0;
	hooks.server_role = [] { return role; };
	// "srv" equals the main name apart from case and is dropped, "Files" is upper-cased, and the
	// long alias is cut to 15 characters.
	hooks.netbios_aliases = []() -> const char ** {
		static const char *aliases[] = {"srv", "Files", "averyveryverylongname", nullptr};
		return aliases;
	};
	korvi::platform::set_config_hooks(hooks);
	ASSERT_TRUE(init_names());
	EXPECT_STREQ(my_netbios_names(0), "SRV");
	EXPECT_STREQ(my_netbios_names(1), "FILES");
	EXPECT_STREQ(my_netbios_names(2), "AVERYVERYVERYLO");
	EXPECT_EQ(my_netbios_names(3), nullptr);
	EXPECT_STREQ(get_global_sam_name(), "SRV");
	EXPECT_STREQ(my_sam_name(), "SRV");
	// The role is looked up when a name is asked for, so changing it works without another
	// init_names. Role 4 turns the global name into the workgroup; role 1 changes only
	// my_sam_name.
	role = 4;
	EXPECT_STREQ(get_global_sam_name(), "DOMAIN");
	role = 1;
	EXPECT_STREQ(get_global_sam_name(), "SRV");
	EXPECT_STREQ(my_sam_name(), "DOMAIN");
	gfree_names();
	EXPECT_EQ(my_netbios_names(0), nullptr);
	korvi::platform::set_config_hooks({});
}

TEST(Misc, DirectoryPaths)
{
	korvi::test::temp_dir dir("paths");
	static std::string lockdir;
	// The two trailing slashes must collapse into one in the result. The string is not changed
	// after this, so the pointer the hook returns stays valid.
	lockdir = dir.file("lock") + "//";
	korvi::platform::config_hooks hooks{};
	hooks.lock_directory = []() -> const char * { return lockdir.c_str(); };
	korvi::platform::set_config_hooks(hooks);
	HPOOL_CTX *frame = hpool_stackframe();
	EXPECT_EQ(std::string(lock_path("msg.lock")), dir.file("lock") + "/msg.lock");
	struct stat st;
	// The test does not create this directory itself; lock_path has to do it.
	EXPECT_EQ(stat(dir.file("lock").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	hpool_free(frame);
	korvi::platform::set_config_hooks({});
}

TEST(Misc, CanonicalizeAbsolutePath)
{
	HPOOL_CTX *ctx = hpool_init("canon");
	const struct {
		const char *in, *out;
	} rows[] = {
	        {"//a/./b/../c/", "/a/c"},
	        {"a/../..", "/"},
	        {"", "/"},
	        {"/", "/"},
	        {"/..", "/"},
	        {"a/b/c", "/a/b/c"},
	        {"./x/.", "/x"},
	        {"/a/..b/c", "/a/..b/c"},
	        {"/a/b/../../c", "/c"},
	        {"/caf\xc3\xa9/..", "/"},
	        {"/x/.hidden", "/x/.hidden"},
	};
	// The work is done on the text alone. In "//a/./b/../c/" the double slash and "." vanish, ".."
	// removes "b" and the last slash goes, leaving "/a/c". A ".." at the root stays there, and
	// names such as "..b" or ".hidden" are ordinary.
	for (const auto &r : rows) {
		EXPECT_STREQ(canonicalize_absolute_path(ctx, r.in), r.out) << r.in;
	}
	hpool_free(ctx);
}

} // namespace
