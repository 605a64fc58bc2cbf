// smbrunsecret runs its command as the exported current_user, which the
// security code holds and lends to the platform code through a hook.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include <korvi/platform_exec.h>

#include "common/temp_dir.h"

namespace {

TEST(Smbrun, SecretOnStandardInput)
{
	korvi::test::temp_dir dir("secret");
	std::string out = dir.file("got");
	current_user.ut.uid = geteuid();
	current_user.ut.gid = getegid();
	EXPECT_EQ(smbrunsecret(("cat > " + out + "; exit 7").c_str(), "s3cr3t"), 7);
	EXPECT_EQ(dir.read("got"), "s3cr3t");
	EXPECT_EQ(smbrunsecret("exit 0", ""), 0);
}

TEST(Smbrun, SecretCommandRunsAsCurrentUser)
{
	// as root the command can become another user; otherwise it stays us
	uid_t uid = geteuid() == 0 ? 65534 : geteuid();
	gid_t gid = geteuid() == 0 ? 65534 : getegid();
	current_user.ut.uid = uid;
	current_user.ut.gid = gid;
	EXPECT_EQ(smbrunsecret("cat >/dev/null; exit $(( $(id -u) % 256 ))", "s3cr3t"), (int)(uid % 256));
	current_user.ut.uid = geteuid();
	current_user.ut.gid = getegid();
}

} // namespace
