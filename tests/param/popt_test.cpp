// The common command-line options, run in a program of their own.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/temp_dir.h"

namespace {

// status is the exit code, or -1 when the program did not exit normally. out holds standard output
// and standard error together.
struct run_result {
	int status;
	std::string out;
};

run_result run(const std::string &args, const std::string &env = "")
{
	// The shell parses the whole line, so args may use quotes. env stands before the program name,
	// where the shell accepts redirections as well as assignments, as the PASSWD_FD case uses.
	std::string cmd = env + " " KORVI_POPT_PROG " " + args + " 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	char buf[512];
	size_t n;
	// Reading to end of file before pclose keeps the program from blocking on a full pipe while
	// its parent waits for it.
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	int st = pclose(p);
	return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// The newline ties the match to the end of a line, so "password=" is found only when the password
// is empty. The start of the line is not tied.
bool has(const std::string &out, const std::string &line)
{
	return out.find(line + "\n") != std::string::npos;
}

} // namespace

TEST(ParamPopt, CommonOptionsAndBurn)
{
	korvi::test::temp_dir dir("popt");
	std::string conf = dir.write("x.conf", "[global]\n");
	auto r = run("-d 3 -s " + conf + " -l " + dir.path() + " --option='workgroup=optwg' -n mybox -U alice%s3cret",
	             "SMB_CONF_PATH=/nonexistent");
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(has(r.out, "user=alice")) << r.out;
	EXPECT_TRUE(has(r.out, "password=s3cret")) << r.out;
	EXPECT_TRUE(has(r.out, "configfile=" + conf)) << r.out;
	EXPECT_TRUE(has(r.out, "loglevel=3")) << r.out;
	EXPECT_TRUE(has(r.out, "debug=3")) << r.out;
	EXPECT_TRUE(has(r.out, "netbios=MYBOX")) << r.out;
	EXPECT_TRUE(has(r.out, "workgroup=OPTWG")) << r.out;
	EXPECT_TRUE(has(r.out, "logfile=" + dir.path() + "/log.param_popt_prog")) << r.out;
	EXPECT_TRUE(has(r.out, "override_logfile=1")) << r.out;
	EXPECT_TRUE(has(r.out, "cmdline_has_secret=0")) << r.out;
	// The search begins at the first "cmdline", past the line that prints the password on purpose.
	EXPECT_EQ(r.out.find("s3cret", r.out.find("cmdline")), std::string::npos);

	r = run("-U bob -N");
	EXPECT_TRUE(has(r.out, "user=bob")) << r.out;
	EXPECT_TRUE(has(r.out, "password=")) << r.out;
	r = run("-U bob --password s3cret");
	EXPECT_TRUE(has(r.out, "cmdline_has_secret=0")) << r.out;
	r = run("--user=carol%s3cret");
	EXPECT_TRUE(has(r.out, "cmdline_has_secret=0")) << r.out;

	// SMB_CONF_PATH applies only without -s
	r = run("", "SMB_CONF_PATH=" + conf);
	EXPECT_TRUE(has(r.out, "configfile=" + conf)) << r.out;

	r = run("--option=nonsense");
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("Error setting option 'nonsense'"), std::string::npos);
	r = run("-S sometimes");
	EXPECT_EQ(r.status, 1);
	r = run("-V -d 1");
	EXPECT_EQ(r.status, 0);
	// rfind with position 0 can match only at the start, so this tests for a prefix.
	EXPECT_EQ(r.out.rfind("Version ", 0), 0u) << r.out;
}

TEST(ParamPopt, CredentialsFiles)
{
	korvi::test::temp_dir dir("creds");
	// Names match without regard to case or blanks. The blank after "s3cret" belongs to the
	// password, while the unknown name and the line without '=' are passed over.
	std::string good =
	        dir.write("good", "User Name = alice\npassword =   s3cret \ndomain=DOM\nignored=x\nnoequals\n");
	chmod(good.c_str(), 0600);
	auto r = run("-A " + good);
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(has(r.out, "user=alice")) << r.out;
	EXPECT_TRUE(has(r.out, "password=s3cret ")) << r.out;
	EXPECT_TRUE(has(r.out, "domain=DOM")) << r.out;
	EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;

	chmod(good.c_str(), 0644);
	r = run("-A " + good);
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("readable by group or others"), std::string::npos) << r.out;
	// The first "s3cret" after the warning must be the one 9 characters into "password=s3cret", so
	// the warning itself does not quote the password.
	EXPECT_EQ(r.out.find("s3cret", r.out.find("WARNING")), r.out.find("password=s3cret") + 9) << r.out;

	// Write permission for others is fatal, unlike read permission, and the program ends before it
	// prints any user.
	chmod(good.c_str(), 0602);
	r = run("-A " + good);
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.out.find("writable by others"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("user=alice"), std::string::npos);

	r = run("-A " + dir.file("missing"));
	EXPECT_EQ(r.status, 255);

	// Only the first line is the password; "rest" is ignored.
	std::string pw = dir.write("pw", "frompwfile\nrest");
	chmod(pw.c_str(), 0600);
	r = run("", "PASSWD_FILE=" + pw);
	EXPECT_TRUE(has(r.out, "password=frompwfile")) << r.out;
	chmod(pw.c_str(), 0666);
	r = run("", "PASSWD_FILE=" + pw);
	EXPECT_EQ(r.status, 1) << r.out;
	std::string empty = dir.write("empty", "\n");
	chmod(empty.c_str(), 0600);
	r = run("", "PASSWD_FILE=" + empty);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("empty password"), std::string::npos);
	// Descriptor 0 is standard input, and /dev/null ends at once, so no password can be read.
	r = run("", "PASSWD_FD=0 </dev/null");
	EXPECT_EQ(r.status, 1);
}
