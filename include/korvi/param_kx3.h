/* The process-wide (kx3) configuration: loading, services, overrides and % substitution. The records belong to
 * the library; pointers into them stay valid until the next load or until the service is freed.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PARAM_KX3_H
#define KORVI_PARAM_KX3_H

#include <stdbool.h>
#include <stdio.h>
#include <regex.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/param_smbconf.h>

#ifdef __cplusplus
extern "C" {
#endif

struct loadparm_context;
struct loadparm_service;
struct loadparm_global;
struct loadparm_kx3_helpers;
struct parm_struct;
struct smbconf_ctx;

/* Whether a configuration was loaded completely, and whether "posix locking" was set there (read them only). */
KORVI_EXPORT extern bool bLoaded;
KORVI_EXPORT extern bool posix_default_lock_was_set;

/* Load entry points: true when the whole configuration was read and every section was valid. A false result still
 * leaves a configuration to run on: each load sets the defaults and the lp_set_cmdline values first, then what the
 * file gives up to the line that failed. A file that does not exist or cannot be read gives false with the defaults
 * set, so a program without a configuration file goes on after the false; one that needs its file stops there. */
KORVI_EXPORT bool lp_load_initial_only(const char *file_name) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_load_global(const char *file_name) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_load_with_shares(const char *file_name) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_load_client(const char *file_name) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_load_global_no_reinit(const char *file_name) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_load_no_reinit(const char *file_name) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_load_client_no_reinit(const char *file_name) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_load_with_registry_shares(const char *file_name) KORVI_NOEXCEPT;

/* The kx3 section callback (userdata: a bridged context or NULL); false stops the parse. */
KORVI_EXPORT bool lp_do_section(const char *pszSectionName, void *userdata) KORVI_NOEXCEPT;
/* Sets one value on the globals (snum < 0) or a service; false when it does not convert. */
KORVI_EXPORT bool lp_do_parameter(int snum, const char *pszParmName, const char *pszParmValue) KORVI_NOEXCEPT KORVI_MUST_CHECK;
/* The kx3 "include" handler; false beyond 100 levels or for "include = registry" outside [global]. */
KORVI_EXPORT bool lp_include(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                             const char *pszParmValue, char **ptr) KORVI_NOEXCEPT KORVI_MUST_CHECK;
/* Overrides that survive every reload; false for an unknown name or a value that does not convert, or when out of memory. */
KORVI_EXPORT bool lp_set_cmdline(const char *pszParmName, const char *pszParmValue) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool store_lp_set_cmdline(const char *pszParmName, const char *pszParmValue) KORVI_NOEXCEPT KORVI_MUST_CHECK;
/* Whether a configuration source changed since it was read; reports each change once. */
KORVI_EXPORT bool lp_file_list_changed(void) KORVI_NOEXCEPT;
/* State of the last load: never fail. */
KORVI_EXPORT bool lp_config_backend_is_registry(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_config_backend_is_file(void) KORVI_NOEXCEPT;
/* Whether a load has run to its end. */
KORVI_EXPORT bool lp_loaded(void) KORVI_NOEXCEPT;
/* Dumps the kx3 configuration to f; never fails. */
KORVI_EXPORT void lp_dump(FILE *f, bool show_defaults, int maxtoprint) KORVI_NOEXCEPT;
KORVI_EXPORT void lp_dump_one(FILE *f, bool show_defaults, int snum) KORVI_NOEXCEPT;
/* Prints one value; false for an unknown name. */
KORVI_EXPORT bool dump_a_parameter(int snum, char *parm_name, FILE *f, bool isGlobal) KORVI_NOEXCEPT;
/* Stores the log file name and hands it to the logging layer. */
KORVI_EXPORT void lp_set_logfile(const char *name) KORVI_NOEXCEPT;
/* Frees every kx3 record; accessors then read empty values. */
KORVI_EXPORT void gfree_loadparm(void) KORVI_NOEXCEPT;

/* Records (owned by the library). */
KORVI_EXPORT struct loadparm_global *get_globals(void) KORVI_NOEXCEPT;
KORVI_EXPORT unsigned int *get_flags(void) KORVI_NOEXCEPT;
KORVI_EXPORT struct loadparm_service *lp_default_loadparm_service(void) KORVI_NOEXCEPT;
/* Number of service slots. */
KORVI_EXPORT int lp_numservices(void) KORVI_NOEXCEPT;
/* Address of the row's field in service or the kx3 records; NULL for a NULL row. */
KORVI_EXPORT void *lp_parm_ptr(struct loadparm_service *service, const struct parm_struct *parm) KORVI_NOEXCEPT;
/* The static callback table; callers must not change it. */
KORVI_EXPORT const struct loadparm_kx3_helpers *loadparm_kx3_helpers(void) KORVI_NOEXCEPT;
KORVI_EXPORT int get_int_param(const char *param) KORVI_NOEXCEPT;
/* Points into param; NULL without '='. */
KORVI_EXPORT char *get_string_param(const char *param) KORVI_NOEXCEPT;

/* Services. */
/* A new lower-cased copy under ctx, or NULL. */
KORVI_EXPORT char *canonicalize_servicename(HPOOL_CTX *ctx, const char *src) KORVI_NOEXCEPT;
/* Services (owned by the library): an index, -1 when out of memory or not found; NULL for invalid indexes. */
KORVI_EXPORT int lp_add_service(const char *pszService, int iDefaultService) KORVI_NOEXCEPT;
/* The hashed index of the name (copying the service into pserviceDest when given), or -1. */
KORVI_EXPORT int getservicebyname(const char *pszServiceName, struct loadparm_service *pserviceDest) KORVI_NOEXCEPT;
/* The valid service of that name or NULL. */
KORVI_EXPORT struct loadparm_service *lp_service(const char *pszServiceName) KORVI_NOEXCEPT;
KORVI_EXPORT struct loadparm_service *lp_servicebynum(int snum) KORVI_NOEXCEPT;
/* Index of the service whose substituted name matches, or -1; follows user-share files. */
KORVI_EXPORT int lp_servicenumber(const char *pszServiceName) KORVI_NOEXCEPT;
/* Whether snum is a valid, available service. */
KORVI_EXPORT bool lp_snum_ok(int iService) KORVI_NOEXCEPT;
/* Adds a home share from a valid template; false for missing arguments or when out of memory. */
KORVI_EXPORT bool lp_add_home(const char *pszHomename, int iDefaultService, const char *user,
                              const char *pszHomedir) KORVI_NOEXCEPT;
/* Adds a printer share from a valid template; false when out of memory. */
KORVI_EXPORT bool lp_add_printer(const char *pszPrintername, int iDefaultService) KORVI_NOEXCEPT;
/* Adds home shares for the users named in str that have a home directory. */
KORVI_EXPORT void load_auto_services(const char *str) KORVI_NOEXCEPT;
/* Adds a printer share from [printers] when the name is not a service yet. */
KORVI_EXPORT void lp_add_one_printer(const char *name, const char *comment) KORVI_NOEXCEPT;
/* Registry reads: false while the registry configuration is not available. */
KORVI_EXPORT bool process_registry_service(const char *service_name) KORVI_NOEXCEPT;
KORVI_EXPORT bool process_registry_shares(void) KORVI_NOEXCEPT;
/* Marks a service invalid, or frees it (lp_killservice, lp_killunused); nothing for bad indexes. */
KORVI_EXPORT void lp_remove_service(int snum) KORVI_NOEXCEPT;
KORVI_EXPORT void lp_killservice(int iServiceIn) KORVI_NOEXCEPT;
KORVI_EXPORT void lp_killunused(void *conn, bool (*snumused)(void *, int)) KORVI_NOEXCEPT;
KORVI_EXPORT void lp_kill_all_services(void) KORVI_NOEXCEPT;

/* Substitution: a %-expanded, quote-trimmed copy under ctx, or NULL. */
KORVI_EXPORT char *lp_string(HPOOL_CTX *ctx, const char *s) KORVI_NOEXCEPT;
/* The substituted service name under ctx; NULL for an invalid index or when out of memory. */
KORVI_EXPORT char *lp_servicename(HPOOL_CTX *ctx, int snum) KORVI_NOEXCEPT;
/* The service name (owned by the library); NULL for an invalid index. */
KORVI_EXPORT const char *lp_const_servicename(int snum) KORVI_NOEXCEPT;
/* Whether the service was added by the program rather than a section. */
KORVI_EXPORT bool lp_autoloaded(int snum) KORVI_NOEXCEPT;

/* Derived values. */
KORVI_EXPORT int lp_server_role(void) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_security(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_domain_master(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_preferred_master(void) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_client_max_protocol(void) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_client_ipc_min_protocol(void) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_client_ipc_max_protocol(void) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_client_ipc_signing(void) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_maxprintjobs(int snum) KORVI_NOEXCEPT;
KORVI_EXPORT const char *lp_dnsdomain(void) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_min_receive_file_size(void) KORVI_NOEXCEPT;

/* Parametric options of the kx3 configuration (values owned by it unless a copy is returned). */
KORVI_EXPORT const char *lp_parm_const_string(int snum, const char *type, const char *option,
                                              const char *def) KORVI_NOEXCEPT;
KORVI_EXPORT char *lp_parm_hpool_string(HPOOL_CTX *ctx, int snum, const char *type, const char *option,
                                        const char *def) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_parm_int(int snum, const char *type, const char *option, int def) KORVI_NOEXCEPT;
KORVI_EXPORT unsigned long lp_parm_ulong(int snum, const char *type, const char *option,
                                         unsigned long def) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_parm_bool(int snum, const char *type, const char *option, bool def) KORVI_NOEXCEPT;

struct enum_list;
/* More parametric readers: the list is owned by the option entry; -1 from lp_parm_enum for a value not in e. */
KORVI_EXPORT const char **lp_parm_string_list(int snum, const char *type, const char *option,
                                              const char **def) KORVI_NOEXCEPT;
KORVI_EXPORT unsigned long long lp_parm_ulonglong(int snum, const char *type, const char *option,
                                                  unsigned long long def) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_parm_enum(int snum, const char *type, const char *option, const struct enum_list *e,
                              int def) KORVI_NOEXCEPT;
/* 0, or the regcomp/regexec error; cb returns true to stop. */
KORVI_EXPORT int lp_wi_scan_global_parametrics(const char *regex_str, size_t max_matches,
                                               bool (*cb)(const char *string, regmatch_t matches[], void *private_data),
                                               void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_nssgate_max_domain_connections(void) KORVI_NOEXCEPT;
/* LDAP suffixes: new strings under ctx. */
KORVI_EXPORT char *lp_ldap_machine_suffix(HPOOL_CTX *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char *lp_ldap_user_suffix(HPOOL_CTX *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char *lp_ldap_group_suffix(HPOOL_CTX *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char *lp_ldap_idmap_suffix(HPOOL_CTX *ctx) KORVI_NOEXCEPT;
/* A NULL low or high is refused: false. */
KORVI_EXPORT bool lp_idmap_range(const char *domain_name, uint32_t *low, uint32_t *high) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_idmap_default_range(uint32_t *low, uint32_t *high) KORVI_NOEXCEPT;
/* Owned by the configuration; NULL when not set. */
KORVI_EXPORT const char *lp_idmap_backend(const char *domain_name) KORVI_NOEXCEPT;
KORVI_EXPORT const char *lp_idmap_default_backend(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *volume_label(HPOOL_CTX *ctx, int snum) KORVI_NOEXCEPT;
KORVI_EXPORT const char *lp_printername(HPOOL_CTX *ctx, int snum) KORVI_NOEXCEPT;
KORVI_EXPORT const char *lp_printcapname(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_widelinks(int snum) KORVI_NOEXCEPT;
KORVI_EXPORT void widelinks_warning(int snum) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t lp_default_server_announce(void) KORVI_NOEXCEPT;
KORVI_EXPORT void set_use_sendfile(int snum, bool val) KORVI_NOEXCEPT;
/* False until the SMB server side reports a negotiated protocol of NT1 or later. */
KORVI_EXPORT bool lp_use_sendfile(int snum, const void *signing_state) KORVI_NOEXCEPT;
KORVI_EXPORT void lp_set_mangling_method(const char *new_method) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_disable_spoolss(void) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t lp_get_spoolss_state(void) KORVI_NOEXCEPT;
/* A state other than 1 or 4 is refused (the state kept). */
KORVI_EXPORT void lp_set_spoolss_state(uint32_t state) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_posix_pathnames(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_set_posix_pathnames(bool newval) KORVI_NOEXCEPT;
KORVI_EXPORT void lp_set_posix_default_cifsx_readwrite_locktype(int val) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_posix_cifsu_locktype(uint32_t posix_open_flags) KORVI_NOEXCEPT;
/* Out texts are constants. */
KORVI_EXPORT bool lp_invert_boolean(const char *str, const char **inverse_str) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_canonicalize_boolean(const char *str, const char **canon_str) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_canonicalize_parameter(const char *parm_name, const char **canon_parm,
                                            bool *inverse) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_canonicalize_parameter_with_value(const char *parm_name, const char *val, const char **canon_parm,
                                                       const char **canon_val) KORVI_NOEXCEPT;
/* Prints every parameter with its type and flags to standard output. */
KORVI_EXPORT void show_parameter_list(void) KORVI_NOEXCEPT;

/* User shares. Result codes of parse_usershare_file: */
enum usershare_err {
	USERSHARE_OK = 0,
	USERSHARE_MALFORMED_FILE = 1,
	USERSHARE_BAD_VERSION = 2,
	USERSHARE_MALFORMED_PATH = 3,
	USERSHARE_MALFORMED_COMMENT_DEF = 4,
	USERSHARE_MALFORMED_ACL_DEF = 5,
	USERSHARE_ACL_ERR = 6,
	USERSHARE_PATH_NOT_ABSOLUTE = 7,
	USERSHARE_PATH_IS_DENIED = 8,
	USERSHARE_PATH_NOT_ALLOWED = 9,
	USERSHARE_PATH_NOT_DIRECTORY = 10,
	USERSHARE_POSIX_ERR = 11,
	USERSHARE_MALFORMED_SHARENAME_DEF = 12,
	USERSHARE_BAD_SHARENAME = 13
};
struct stat;
/* Outputs are allocated under ctx; the path given back is the resolved one. */
KORVI_EXPORT int parse_usershare_file(HPOOL_CTX *ctx, const struct stat *psbuf, const char *servicename, int snum,
                                      char **lines, int numlines, char **pp_sharepath, char **pp_comment,
                                      char **pp_cp_servicename, void **ppsd, bool *pallow_guest) KORVI_NOEXCEPT;
/* Service index of the share loaded from its definition file, or -1. */
KORVI_EXPORT int usershare_process_file(const char *dir_name, const char *file_name, int snum_template) KORVI_NOEXCEPT;
KORVI_EXPORT int load_usershare_service(const char *servicename) KORVI_NOEXCEPT;
/* The number of services afterwards. */
KORVI_EXPORT int load_usershare_shares(void *conn, bool (*snumused)(void *, int)) KORVI_NOEXCEPT;
/* Picks the configuration back-end for source ("registry:", "file:path", a path); the context is the caller's,
 * under mem_ctx (for a text source also when its error is returned and *conf_ctx was written). */
KORVI_EXPORT sbcErr smbconf_init(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx, const char *source) KORVI_NOEXCEPT;

/* Parameter names. */
KORVI_EXPORT bool lp_parameter_is_valid(const char *pszParmName) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_parameter_is_global(const char *pszParmName) KORVI_NOEXCEPT;

/* % substitution and the identity facts it reads. */
struct current_user_info {
	char smb_name[256];
	char unix_name[256];
	char domain[256];
};
/* The session's user names and domain, and the protocol name, that "%" substitutions read; the library's own. */
KORVI_EXPORT extern struct current_user_info current_user_info;
KORVI_EXPORT extern char remote_proto[256];
/* Identity facts: false only when out of memory; returned names are owned by the library. */
KORVI_EXPORT bool set_local_machine_name(const char *local_name, bool perm) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT const char *get_local_machine_name(void) KORVI_NOEXCEPT;
KORVI_EXPORT void free_local_machine_name(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool set_remote_machine_name(const char *remote_name, bool perm) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT const char *get_remote_machine_name(void) KORVI_NOEXCEPT;
/* Stores the sanitised SMB user name; nothing for NULL or empty. */
KORVI_EXPORT void sub_set_smb_name(const char *name) KORVI_NOEXCEPT;
/* Stores peer address and name and the socket address (cut to 45 characters). */
KORVI_EXPORT void sub_set_socket_ids(const char *peeraddr, const char *peername, const char *sockaddr) KORVI_NOEXCEPT;
/* Copies the three names (cut to 255 characters) into current_user_info. */
KORVI_EXPORT void set_current_user_info(const char *smb_name, const char *unix_name, const char *domain) KORVI_NOEXCEPT;
/* The current SMB user name (owned by the library); "" when none. */
KORVI_EXPORT const char *get_current_username(void) KORVI_NOEXCEPT;
/* Expansions: new hpool strings under mem_ctx, NULL when out of memory or a value cannot be formed. */
KORVI_EXPORT char *hpool_sub_basic(HPOOL_CTX *mem_ctx, const char *smb_name, const char *domain_name,
                                   const char *str) KORVI_NOEXCEPT;
/* In place, cut to len - 1 characters; str is unchanged when the expansion fails. */
KORVI_EXPORT void standard_sub_basic(const char *smb_name, const char *domain_name, char *str,
                                     size_t len) KORVI_NOEXCEPT;
/* Expands %U %G %D %N, then the basic set; a new string under mem_ctx or NULL. */
KORVI_EXPORT char *hpool_sub_specified(HPOOL_CTX *mem_ctx, const char *input_string, const char *username,
                                       const char *grpname, const char *domain, uid_t uid, gid_t gid) KORVI_NOEXCEPT;
KORVI_EXPORT char *hpool_sub_advanced(HPOOL_CTX *ctx, const char *servicename, const char *user,
                                      const char *connectpath, gid_t gid, const char *smb_name, const char *domain_name,
                                      const char *str) KORVI_NOEXCEPT;
/* In place, cut to len - 1 characters; str is unchanged when the expansion fails. */
KORVI_EXPORT void standard_sub_advanced(const char *servicename, const char *user, const char *connectpath, gid_t gid,
                                        const char *smb_name, const char *domain_name, char *str,
                                        size_t len) KORVI_NOEXCEPT;
/* Expands every element in place (new elements under the list); false at the first failure. */
KORVI_EXPORT bool str_list_sub_basic(char **list, const char *smb_name, const char *domain_name) KORVI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
