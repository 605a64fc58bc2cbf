// A command-line program built on the common option tables: it prints what
// the options set and whether its own command line still holds a password.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/param_popt.h>

#include "param/popt_internal.h"

namespace {

// Values the option callbacks have stored, printed by main at the end. The password starts as
// "(unset)" so that the output tells a missing password from an empty one.
struct recorded {
	std::string user, password = "(unset)", domain;
} rec;

void set_user(struct user_auth_info *, const char *v)
{
	rec.user = v;
}
void set_domain(struct user_auth_info *, const char *v)
{
	rec.domain = v;
}
void set_password(struct user_auth_info *, const char *v)
{
	rec.password = v;
}
// Accepts three exact, case-sensitive words and records nothing; the result is its whole answer to
// the option code.
bool set_signing(struct user_auth_info *, const char *v)
{
	return strcmp(v, "on") == 0 || strcmp(v, "off") == 0 || strcmp(v, "required") == 0;
}
void set_flag(struct user_auth_info *, bool) {}
void set_plain(struct user_auth_info *) {}

const korvi::param::cmdline_auth_ops ops = {set_user,  set_domain, set_password, set_signing, set_flag,
                                            set_plain, set_plain,  set_flag,     set_flag};

} // namespace

int main(int argc, const char *argv[])
{
	// The callbacks must be in place before popt walks the command line, since the credential
	// options report through them.
	korvi::param::set_cmdline_auth_ops(&ops);
	// The callbacks ignore this pointer, so one named byte is enough. It also serves as the pool
	// context for the lp_ calls below and is freed after the last of them.
	void *info = hpool_named_const(nullptr, 1, "struct user_auth_info");
	popt_common_set_auth_info(static_cast<struct user_auth_info *>(info));
	const char *password = nullptr;
	struct poptOption table[] = {
	        POPT_AUTOHELP{"password", 0, POPT_ARG_STRING, &password, 0, "program's own password option", nullptr},
	        {nullptr, 0, POPT_ARG_INCLUDE_TABLE, popt_common_korvi, 0, "Common", nullptr},
	        {nullptr, 0, POPT_ARG_INCLUDE_TABLE, popt_common_connection, 0, "Connection", nullptr},
	        {nullptr, 0, POPT_ARG_INCLUDE_TABLE, popt_common_credentials, 0, "Credentials", nullptr},
	        POPT_TABLEEND};
	poptContext pc = poptGetContext("popt_prog", argc, argv, table, 0);
	int opt;
	// Options with a val of 0 are stored by popt without ending the call. At the end popt returns
	// -1; lower values are errors.
	while ((opt = poptGetNextOpt(pc)) > 0)
		;
	if (opt < -1) {
		fprintf(stderr, "bad option %s\n", poptBadOption(pc, 0));
		return 2;
	}
	// popt hands over an allocated copy, which is the program's to free. It replaces whatever
	// set_password recorded.
	if (password != nullptr) {
		rec.password = password;
		free(const_cast<char *>(password));
	}
	poptFreeContext(pc);
	// This has to come before the read below: /proc/self/cmdline shows the live argument memory,
	// so arguments overwritten in place appear changed there.
	popt_burn_cmdline_password(argc, const_cast<char **>(argv));

	std::ifstream in("/proc/self/cmdline");
	std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	printf("user=%s\npassword=%s\ndomain=%s\n", rec.user.c_str(), rec.password.c_str(), rec.domain.c_str());
	printf("configfile=%s\nloglevel=%s\nnetbios=%s\nworkgroup=%s\nlogfile=%s\n", dyn_CONFIGFILE, lp_log_level(info),
	       lp_netbios_name(), lp_workgroup(), lp_logfile(info));
	printf("debug=%d\n", DEBUGLEVEL_CLASS[0]);
	printf("override_logfile=%d\n", override_logfile ? 1 : 0);
	// The search is for one fixed word, so the result means something only when the password given
	// contains it.
	printf("cmdline_has_secret=%d\n", cmdline.find("s3cret") != std::string::npos ? 1 : 0);
	hpool_free(info);
	return 0;
}
