// The suite's common command-line options.
//
// Credential files and password files are checked before they are read:
// a file others can write is refused (anyone could plant credentials in
// it), and one others can read is used with a warning.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/param_popt.h>
#include <korvi/util_string.h>
#include <korvi/platform_general.h>

#include "param/param_internal.h"
#include "param/popt_internal.h"
#include "hpool/sys_alloc.h"

using namespace korvi::param;

namespace {

bool print_version = false;
struct user_auth_info *cmdline_auth_info = nullptr;
const cmdline_auth_ops *auth_ops = nullptr;

// Wipes a buffer so that the compiler cannot drop the stores.
void burn(void *p, size_t n)
{
	volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
	for (; n > 0; n--)
		*v++ = 0;
}

void hpool_log_to_debug(const char *message)
{
	DEBUG(0, ("%s", message));
}

void hpool_abort_to_panic(const char *reason)
{
	smb_panic(reason);
}

void set_logfile(poptContext con, const char *arg)
{
	const char *pname = poptGetInvocationName(con);
	const char *p = pname != nullptr ? strrchr(pname, '/') : nullptr;
	p = p != nullptr ? p + 1 : (pname != nullptr ? pname : "");
	char *lfile = hpool_asprintf(nullptr, "%s/log.%s", arg, p);
	if (lfile == nullptr)
		return;
	lp_set_logfile(lfile);
	hpool_free(lfile);
}

// An override the command line asks for and that cannot be set is said,
// not dropped without a word; the program goes on with the value it had.
void set_cmdline_option(const char *name, const char *arg)
{
	if (!lp_set_cmdline(name, arg))
		DEBUG(0, ("Could not set %s to '%s' from the command line\n", name, arg));
}

void popt_common_callback(poptContext con, enum poptCallbackReason reason, const struct poptOption *opt,
                          const char *arg, const void *)
{
	if (reason == POPT_CALLBACK_REASON_PRE) {
		set_logfile(con, get_dyn_LOGFILEBASE());
		hpool_set_log_fn(hpool_log_to_debug);
		hpool_set_abort_fn(hpool_abort_to_panic);
		return;
	}
	if (reason == POPT_CALLBACK_REASON_POST) {
		if (print_version) {
			printf("Version %s\n", korvi_version_string());
			exit(0);
		}
		const char *env = getenv("SMB_CONF_PATH");
		if (is_default_dyn_CONFIGFILE() && env != nullptr)
			set_dyn_CONFIGFILE(env);
		return;
	}
	switch (opt->val) {
	case 'V':
		print_version = true;
		return;
	default:
		break;
	}
	if (arg == nullptr)
		return;
	switch (opt->val) {
	case 'd':
		set_cmdline_option("log level", arg);
		break;
	case 's':
		set_dyn_CONFIGFILE(arg);
		break;
	case 'l':
		set_logfile(con, arg);
		override_logfile = true;
		set_dyn_LOGFILEBASE(arg);
		break;
	case 1: {
		HPOOL_CTX *frame = hpool_new(nullptr);
		struct loadparm_context *lp_ctx = loadparm_init_kx3(frame, loadparm_kx3_helpers());
		if (lp_ctx == nullptr) {
			fprintf(stderr, "loadparm_init_kx3() failed!\n");
			exit(1);
		}
		if (!lpcfg_set_option(lp_ctx, arg)) {
			fprintf(stderr, "Error setting option '%s'\n", arg);
			exit(1);
		}
		hpool_free(frame);
		break;
	}
	case 'O':
		set_cmdline_option("socket options", arg);
		break;
	case 'n':
		set_cmdline_option("netbios name", arg);
		break;
	case 'W':
		set_cmdline_option("workgroup", arg);
		break;
	case 'i':
		set_cmdline_option("netbios scope", arg);
		break;
	default:
		break;
	}
}

struct user_auth_info *auth_info()
{
	if (cmdline_auth_info == nullptr)
		return nullptr;
	return static_cast<struct user_auth_info *>(
	        _hpool_get_type_abort(cmdline_auth_info, "struct user_auth_info", __location__));
}

void set_username(const char *v)
{
	if (auth_ops != nullptr && auth_info() != nullptr)
		auth_ops->set_username(auth_info(), v);
}

void set_password(const char *v)
{
	if (auth_ops != nullptr && auth_info() != nullptr)
		auth_ops->set_password(auth_info(), v);
}

// Refuses a file others can write; warns about one others can read.
bool check_secret_file(int fd, const char *what, const char *name)
{
	struct stat st;
	if (fstat(fd, &st) != 0) {
		fprintf(stderr, "Cannot check %s %s: %s\n", what, name, strerror(errno));
		return false;
	}
	if (st.st_mode & S_IWOTH) {
		fprintf(stderr, "Refusing %s %s: it is writable by others\n", what, name);
		return false;
	}
	if (st.st_mode & (S_IRGRP | S_IROTH))
		DEBUG(0, ("WARNING: %s %s is readable by group or others\n", what, name));
	return true;
}

void get_password_file()
{
	const char *fd_text = getenv("PASSWD_FD");
	int fd;
	char spec[300];
	bool close_it = false;
	if (fd_text != nullptr) {
		fd = atoi(fd_text);
		snprintf(spec, sizeof(spec), "descriptor %s", fd_text);
		if (fd < 0) {
			fprintf(stderr, "fd = %d, < 0\n", fd);
			exit(1);
		}
	} else {
		const char *p = getenv("PASSWD_FILE");
		fd = open(p, O_RDONLY, 0);
		snprintf(spec, sizeof(spec), "%s", p);
		if (fd < 0) {
			fprintf(stderr, "Error opening PASSWD_FILE %s: %s\n", spec, strerror(errno));
			exit(1);
		}
		close_it = true;
		if (!check_secret_file(fd, "PASSWD_FILE", spec))
			exit(1);
	}
	char pass[128];
	size_t n = 0;
	bool ended = false;
	while (n < sizeof(pass) - 1) {
		char c;
		ssize_t r = read(fd, &c, 1);
		if (r < 0) {
			fprintf(stderr, "Error reading password from file %s: %s\n", spec, strerror(errno));
			exit(1);
		}
		if (r == 0 || c == '\n' || c == '\0') {
			ended = true;
			break;
		}
		pass[n++] = c;
	}
	pass[n] = '\0';
	if (n == 0 && ended) {
		fprintf(stderr, "Error reading password from file %s: %s\n", spec, "empty password\n");
		exit(1);
	}
	set_password(pass);
	burn(pass, sizeof(pass));
	if (close_it)
		close(fd);
}

void get_credentials_file(const char *file)
{
	int fd = open(file, O_RDONLY);
	FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
	if (f == nullptr) {
		if (fd >= 0)
			close(fd);
		d_printf("ERROR: Unable to open credentials file!\n");
		exit(-1);
	}
	if (!check_secret_file(fd, "credentials file", file)) {
		fclose(f);
		exit(1);
	}
	char buf[256];
	while (fgets(buf, sizeof(buf), f) != nullptr) {
		size_t len = strlen(buf);
		if (len > 0 && buf[len - 1] == '\n')
			buf[--len] = '\0';
		if (len == 0)
			continue;
		char *eq = strchr(buf, '=');
		if (eq == nullptr)
			continue;
		*eq = '\0';
		char *val = eq + 1;
		while (*val == ' ' || *val == '\t')
			val++;
		if (strwicmp("password", buf) == 0)
			set_password(val);
		else if (strwicmp("username", buf) == 0)
			set_username(val);
		else if (strwicmp("domain", buf) == 0 && auth_ops != nullptr && auth_info() != nullptr)
			auth_ops->set_domain(auth_info(), val);
		burn(buf, sizeof(buf));
	}
	burn(buf, sizeof(buf));
	fclose(f);
}

void popt_common_credentials_callback(poptContext, enum poptCallbackReason reason, const struct poptOption *opt,
                                      const char *arg, const void *)
{
	if (reason == POPT_CALLBACK_REASON_PRE) {
		set_username("GUEST");
		if (getenv("LOGNAME") != nullptr)
			set_username(getenv("LOGNAME"));
		if (getenv("USER") != nullptr)
			set_username(getenv("USER"));
		if (getenv("PASSWD") != nullptr)
			set_password(getenv("PASSWD"));
		if (getenv("PASSWD_FD") != nullptr || getenv("PASSWD_FILE") != nullptr)
			get_password_file();
		return;
	}
	if (reason != POPT_CALLBACK_REASON_OPTION)
		return;
	struct user_auth_info *ai = auth_info();
	switch (opt->val) {
	case 'U': {
		if (arg == nullptr)
			return;
		char *lp = korvi::sys_strdup(arg);
		if (lp == nullptr)
			return;
		char *pct = strchr(lp, '%');
		if (pct != nullptr) {
			*pct = '\0';
			set_username(lp);
			set_password(pct + 1);
			burn(pct + 1, strlen(pct + 1));
		} else {
			set_username(lp);
		}
		free(lp);
		break;
	}
	case 'A':
		if (arg != nullptr)
			get_credentials_file(arg);
		break;
	case 'k':
		if (auth_ops != nullptr && ai != nullptr)
			auth_ops->set_use_kerberos(ai, true);
		break;
	case 'S':
		if (arg != nullptr && auth_ops != nullptr && ai != nullptr && !auth_ops->set_signing_state(ai, arg)) {
			fprintf(stderr, "Unknown signing option %s\n", arg);
			exit(1);
		}
		break;
	case 'P':
		if (auth_ops != nullptr && ai != nullptr)
			auth_ops->set_use_machine_account(ai);
		break;
	case 'N':
		set_password("");
		break;
	case 'e':
		if (auth_ops != nullptr && ai != nullptr)
			auth_ops->set_smb_encrypt(ai);
		break;
	case 'C':
		if (auth_ops != nullptr && ai != nullptr)
			auth_ops->set_use_ccache(ai, true);
		break;
	case 'H':
		if (auth_ops != nullptr && ai != nullptr)
			auth_ops->set_use_pw_nt_hash(ai, true);
		break;
	default:
		break;
	}
}

#define CB(fn, flags)                                                                      \
	{                                                                                  \
		nullptr, 0, POPT_ARG_CALLBACK | (flags), (void *)(fn), 0, nullptr, nullptr \
	}
#define END                                                 \
	{                                                   \
		nullptr, 0, 0, nullptr, 0, nullptr, nullptr \
	}
#define OPT_DEBUG                                                                                 \
	{                                                                                         \
		"debuglevel", 'd', POPT_ARG_STRING, nullptr, 'd', "Set debug level", "DEBUGLEVEL" \
	}
#define OPT_VERSION                                                                   \
	{                                                                             \
		"version", 'V', POPT_ARG_NONE, nullptr, 'V', "Print version", nullptr \
	}
#define OPT_OPTION                                                                                              \
	{                                                                                                       \
		"option", 0, POPT_ARG_STRING, nullptr, 1, "Set smb.conf option from command line", "name=value" \
	}

} // namespace

namespace korvi::param {

void set_cmdline_auth_ops(const cmdline_auth_ops *ops)
{
	auth_ops = ops;
}

} // namespace korvi::param

extern "C" {

KORVI_EXPORT struct poptOption popt_common_korvi[] = {
        CB(popt_common_callback, POPT_CBFLAG_PRE | POPT_CBFLAG_POST),
        OPT_DEBUG,
        {"configfile", 's', POPT_ARG_STRING, nullptr, 's', "Use alternate configuration file", "CONFIGFILE"},
        {"log-basename", 'l', POPT_ARG_STRING, nullptr, 'l', "Base name for log files", "LOGFILEBASE"},
        OPT_VERSION,
        OPT_OPTION,
        END};

KORVI_EXPORT struct poptOption popt_common_connection[] = {
        CB(popt_common_callback, 0),
        {"socket-options", 'O', POPT_ARG_STRING, nullptr, 'O', "socket options to use", "SOCKETOPTIONS"},
        {"netbiosname", 'n', POPT_ARG_STRING, nullptr, 'n', "Primary netbios name", "NETBIOSNAME"},
        {"workgroup", 'W', POPT_ARG_STRING, nullptr, 'W', "Set the workgroup name", "WORKGROUP"},
        {"scope", 'i', POPT_ARG_STRING, nullptr, 'i', "Use this Netbios scope", "SCOPE"},
        END};

KORVI_EXPORT struct poptOption popt_common_configfile[] = {
        CB(popt_common_callback, POPT_CBFLAG_PRE | POPT_CBFLAG_POST),
        {"configfile", 0, POPT_ARG_STRING, nullptr, 's', "Use alternate configuration file", "CONFIGFILE"},
        END};

KORVI_EXPORT struct poptOption popt_common_version[] = {CB(popt_common_callback, POPT_CBFLAG_POST), OPT_VERSION, END};

KORVI_EXPORT struct poptOption popt_common_debuglevel[] = {CB(popt_common_callback, 0), OPT_DEBUG, END};

KORVI_EXPORT struct poptOption popt_common_option[] = {CB(popt_common_callback, POPT_CBFLAG_POST), OPT_OPTION, END};

KORVI_EXPORT struct poptOption popt_common_credentials[] = {
        CB(popt_common_credentials_callback, POPT_CBFLAG_PRE),
        {"user", 'U', POPT_ARG_STRING, nullptr, 'U', "Set the network username", "USERNAME"},
        {"no-pass", 'N', POPT_ARG_NONE, nullptr, 'N', "Don't ask for a password", nullptr},
        {"kerberos", 'k', POPT_ARG_NONE, nullptr, 'k', "Use kerberos (active directory) authentication", nullptr},
        {"authentication-file", 'A', POPT_ARG_STRING, nullptr, 'A', "Get the credentials from a file", "FILE"},
        {"signing", 'S', POPT_ARG_STRING, nullptr, 'S', "Set the client signing state", "on|off|required"},
        {"machine-pass", 'P', POPT_ARG_NONE, nullptr, 'P', "Use stored machine account password", nullptr},
        {"encrypt", 'e', POPT_ARG_NONE, nullptr, 'e', "Encrypt SMB transport", nullptr},
        {"use-ccache", 'C', POPT_ARG_NONE, nullptr, 'C', "Use the nssgate ccache for authentication", nullptr},
        {"pw-nt-hash", 0, POPT_ARG_NONE, nullptr, 'H', "The supplied password is the NT hash", nullptr},
        END};

KORVI_EXPORT void popt_common_set_auth_info(struct user_auth_info *info) noexcept
{
	cmdline_auth_info = info;
}

KORVI_EXPORT void popt_burn_cmdline_password(int argc, char *argv[]) noexcept
{
	if (argv == nullptr)
		return;
	for (int i = 0; i < argc && argv[i] != nullptr; i++) {
		char *a = argv[i];
		if (strncmp(a, "-U", 2) == 0 || strncmp(a, "--user", 6) == 0) {
			char *p = a;
			if ((strcmp(a, "-U") == 0 || strcmp(a, "--user") == 0) && i + 1 < argc)
				p = argv[i + 1];
			char *pct = strchr(p, '%');
			if (pct != nullptr)
				burn(pct, strlen(pct));
		} else if (strcmp(a, "--password") == 0 && i + 1 < argc && argv[i + 1] != nullptr) {
			burn(argv[i + 1], strlen(argv[i + 1]));
		} else if (strncmp(a, "--password=", 11) == 0) {
			burn(a + 11, strlen(a + 11));
		}
	}
}

} // extern "C"
