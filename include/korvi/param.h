/* Configuration: the parameter table, loadparm contexts, the process-wide (kx3) configuration, the
 * smb.conf parser, default paths and % substitution. Every function reports failure through its result
 * (false, -1 or NULL) and never throws or aborts unless its comment says so.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PARAM_H
#define KORVI_PARAM_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/param_accessors.h>

#ifdef __cplusplus
extern "C" {
#endif

struct smb_iconv_handle;
struct loadparm_kx3_helpers;
struct file_lists;
struct smbconf_ctx;
struct bitmap;

typedef enum {
	P_BOOL = 0,
	P_BOOLREV = 1,
	P_CHAR = 2,
	P_INTEGER = 3,
	P_OCTAL = 4,
	P_LIST = 5,
	P_STRING = 6,
	P_USTRING = 7,
	P_ENUM = 8,
	P_BYTES = 9,
	P_CMDLIST = 10
} parm_type;

typedef enum {
	P_LOCAL = 0,
	P_GLOBAL = 1
} parm_class;

#define FLAG_DEPRECATED   0x1000
#define FLAG_SYNONYM      0x2000
#define FLAG_FROM_CMDLINE 0x10000
#define FLAG_AT_DEFAULT   0x20000

struct enum_list {
	int value;
	const char *name;
};

typedef bool (*parm_handler_fn)(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                const char *pszParmValue, char **ptr);

struct parm_struct {
	const char *label;
	parm_type type;
	parm_class p_class;
	uint64_t offset;
	parm_handler_fn special;
	const struct enum_list *enum_list;
	unsigned flags;
	int32_t def_zero;
};

struct parmlist_entry {
	struct parmlist_entry *prev, *next;
	char *key;
	char *value;
	char **list;
	unsigned priority;
};

/* The share-parameters record of the kx3 accessors that take one: its first field is the share index. */
struct share_params {
	int service;
};

/* The table: 468 rows and an unlabelled terminator. Owned by the library, never changes. */
KORVI_EXPORT extern const struct parm_struct parm_table[];
/* Number of rows including the terminator (469). */
KORVI_EXPORT int num_parameters(void) KORVI_NOEXCEPT;

/* ---- loadparm contexts ---- */

/* A new self-contained context under parent with every default; caller frees it. NULL when out of memory or a
 * defaults hook fails. */
KORVI_EXPORT struct loadparm_context *loadparm_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* The process-wide context (owned by the library, never freed); NULL only when it cannot be made. */
KORVI_EXPORT struct loadparm_context *loadparm_init_global(bool load_default) KORVI_NOEXCEPT;
/* A context over the kx3 records under mem_ctx; caller frees it. NULL when out of memory. */
KORVI_EXPORT struct loadparm_context *loadparm_init_kx3(HPOOL_CTX *mem_ctx,
                                                        const struct loadparm_kx3_helpers *kx3_fns) KORVI_NOEXCEPT;
/* Adds a hook run by every later loadparm_init; always returns false (the hook list keeps a copy of name). */
KORVI_EXPORT bool lpcfg_register_defaults_hook(const char *name,
                                               bool (*hook)(struct loadparm_context *)) KORVI_NOEXCEPT;
/* Row number of the parameter (case and white space ignored), or -1. Never allocates. */
KORVI_EXPORT int lpcfg_map_parameter(const char *pszParmName) KORVI_NOEXCEPT;
/* The table row of the name, or NULL. */
KORVI_EXPORT const struct parm_struct *lpcfg_parm_struct(struct loadparm_context *lp_ctx,
                                                         const char *name) KORVI_NOEXCEPT;
/* Address of the row's field (owned by the context); NULL for a bad row or context. */
KORVI_EXPORT void *lpcfg_parm_ptr(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                  const struct parm_struct *parm) KORVI_NOEXCEPT;
/* Whether the parameter was set on the command line; false for unknown names. */
KORVI_EXPORT bool lpcfg_parm_is_cmdline(struct loadparm_context *lp_ctx, const char *name) KORVI_NOEXCEPT;
/* Replace *dest by a copy of src under mem_ctx (the shared empty string for NULL or ""); false when out of memory. */
KORVI_EXPORT bool lpcfg_string_set(HPOOL_CTX *mem_ctx, char **dest, const char *src) KORVI_NOEXCEPT KORVI_MUST_CHECK;
/* As lpcfg_string_set with an upper-cased copy. */
KORVI_EXPORT bool lpcfg_string_set_upper(HPOOL_CTX *mem_ctx, char **dest, const char *src) KORVI_NOEXCEPT KORVI_MUST_CHECK;
/* Release an allocated *s and leave it NULL; the shared empty string is never freed. */
KORVI_EXPORT void lpcfg_string_free(char **s) KORVI_NOEXCEPT;
/* The default share record of the context (owned by it); NULL without a context. */
KORVI_EXPORT struct loadparm_service *lpcfg_default_service(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;

/* ---- setting values; all return false when the value does not convert ---- */
KORVI_EXPORT bool lpcfg_do_global_parameter(struct loadparm_context *lp_ctx, const char *pszParmName,
                                            const char *pszParmValue) KORVI_NOEXCEPT KORVI_MUST_CHECK;
/* As lpcfg_do_global_parameter with a formatted value; false also when out of memory. */
KORVI_EXPORT bool lpcfg_do_global_parameter_var(struct loadparm_context *lp_ctx, const char *pszParmName,
                                                const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(3, 4) KORVI_MUST_CHECK;
/* Sets a value of service (global rows are logged and ignored); false when it does not convert. */
KORVI_EXPORT bool lpcfg_do_service_parameter(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                             const char *pszParmName, const char *pszParmValue) KORVI_NOEXCEPT KORVI_MUST_CHECK;
/* The parser's parameter callback: userdata is the context; false stops the parse. */
KORVI_EXPORT bool lpcfg_do_parameter(const char *pszParmName, const char *pszParmValue, void *userdata) KORVI_NOEXCEPT KORVI_MUST_CHECK;
/* A value files cannot override; false for an unknown name or a value that does not convert. */
KORVI_EXPORT bool lpcfg_set_cmdline(struct loadparm_context *lp_ctx, const char *pszParmName,
                                    const char *pszParmValue) KORVI_NOEXCEPT KORVI_MUST_CHECK;
/* lpcfg_set_cmdline of a "name=value" text; false without "=" or when out of memory. */
KORVI_EXPORT bool lpcfg_set_option(struct loadparm_context *lp_ctx, const char *option) KORVI_NOEXCEPT KORVI_MUST_CHECK;
/* Adds or replaces an option in *opt_list; entries are allocated under mem_ctx. */
KORVI_EXPORT void set_param_opt(HPOOL_CTX *mem_ctx, struct parmlist_entry **opt_list, const char *opt_name,
                                const char *opt_value, unsigned priority) KORVI_NOEXCEPT;
/* The number of a name of the row's value list into *ptr; false (logged) for a name not in it. */
KORVI_EXPORT bool lp_set_enum_parm(const struct parm_struct *parm, const char *pszParmValue, int *ptr) KORVI_NOEXCEPT KORVI_MUST_CHECK;
/* Sets the printer commands of pService for its printing system, strings under ctx. */
KORVI_EXPORT void init_printer_values(struct loadparm_context *lp_ctx, HPOOL_CTX *ctx,
                                      struct loadparm_service *pService) KORVI_NOEXCEPT;

/* Special handlers: store the value into *ptr (owned by the context) with the row's side effects; false when the value is refused or memory runs out. */
KORVI_EXPORT bool handle_realm(struct loadparm_context *, struct loadparm_service *, const char *,
                               char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_include(struct loadparm_context *, struct loadparm_service *, const char *,
                                 char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_copy(struct loadparm_context *, struct loadparm_service *, const char *,
                              char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_debug_list(struct loadparm_context *, struct loadparm_service *, const char *,
                                    char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_logfile(struct loadparm_context *, struct loadparm_service *, const char *,
                                 char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_charset(struct loadparm_context *, struct loadparm_service *, const char *,
                                 char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_dos_charset(struct loadparm_context *, struct loadparm_service *, const char *,
                                     char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_printing(struct loadparm_context *, struct loadparm_service *, const char *,
                                  char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_ldap_debug_level(struct loadparm_context *, struct loadparm_service *, const char *,
                                          char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_netbios_aliases(struct loadparm_context *, struct loadparm_service *, const char *,
                                         char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_idmap_backend(struct loadparm_context *, struct loadparm_service *, const char *,
                                       char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_idmap_uid(struct loadparm_context *, struct loadparm_service *, const char *,
                                   char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_idmap_gid(struct loadparm_context *, struct loadparm_service *, const char *,
                                   char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_smb_ports(struct loadparm_context *, struct loadparm_service *, const char *,
                                   char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;
KORVI_EXPORT bool handle_smb2_max_credits(struct loadparm_context *, struct loadparm_service *, const char *,
                                          char **) KORVI_NOEXCEPT KORVI_MUST_CHECK;

/* ---- loading, shares and dump ---- */
KORVI_EXPORT bool lpcfg_load(struct loadparm_context *lp_ctx, const char *filename) KORVI_NOEXCEPT;
/* Loads lp_default_path(), or only applies the settings when it does not exist. */
KORVI_EXPORT bool lpcfg_load_default(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* SMB_CONF_PATH when set, else dyn_CONFIGFILE; owned by the environment or the path module. */
KORVI_EXPORT const char *lp_default_path(void) KORVI_NOEXCEPT;
/* The name last given to lpcfg_load (owned by the context), NULL before. */
KORVI_EXPORT const char *lpcfg_configfile(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* Whether a file read for the context changed since; reports each change once. */
KORVI_EXPORT bool lpcfg_file_list_changed(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* Records a file read (entries under mem_ctx); nothing on out of memory but a log line. */
KORVI_EXPORT void add_to_file_list(HPOOL_CTX *mem_ctx, struct file_lists **list, const char *fname,
                                   const char *subfname) KORVI_NOEXCEPT;
/* The share record (owned by the context) or NULL when out of memory. */
KORVI_EXPORT struct loadparm_service *lpcfg_add_service(struct loadparm_context *lp_ctx,
                                                        const struct loadparm_service *pservice,
                                                        const char *name) KORVI_NOEXCEPT;
/* Adds a home share from default_service; false when out of memory or arguments are missing. */
KORVI_EXPORT bool lpcfg_add_home(struct loadparm_context *lp_ctx, const char *pszHomename,
                                 struct loadparm_service *default_service, const char *user,
                                 const char *pszHomedir) KORVI_NOEXCEPT;
/* Adds a printer share from default_service; false when out of memory. */
KORVI_EXPORT bool lpcfg_add_printer(struct loadparm_context *lp_ctx, const char *pszPrintername,
                                    struct loadparm_service *default_service) KORVI_NOEXCEPT;
/* Copies share parameters (only those set in pcopymapDest, all without it); strings under the destination. */
KORVI_EXPORT void copy_service(struct loadparm_service *pserviceDest, struct loadparm_service *pserviceSource,
                               struct bitmap *pcopymapDest) KORVI_NOEXCEPT;
/* Gives pservice a full copy map; without one when out of memory (logged). */
KORVI_EXPORT void init_copymap(struct loadparm_service *pservice) KORVI_NOEXCEPT;
/* Checks a share and repairs what it can; false only for a share without a name. */
KORVI_EXPORT bool lpcfg_service_ok(struct loadparm_service *service) KORVI_NOEXCEPT;
/* The share of that name (owned by the context), or NULL. */
KORVI_EXPORT struct loadparm_service *lpcfg_service(struct loadparm_context *lp_ctx,
                                                    const char *service_name) KORVI_NOEXCEPT;
/* Share slot snum (owned by the context; may be NULL), or NULL out of range. */
KORVI_EXPORT struct loadparm_service *lpcfg_servicebynum(struct loadparm_context *lp_ctx, int snum) KORVI_NOEXCEPT;
/* Number of share slots; 0 without a context. */
KORVI_EXPORT int lpcfg_numservices(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* Frees every share snumused does not claim; stops the process on a context over the kx3 records. */
KORVI_EXPORT void lpcfg_killunused(struct loadparm_context *lp_ctx, void *private_data,
                                   bool (*snumused)(void *, int)) KORVI_NOEXCEPT;
/* Rebuilds the process-wide conversion handle from the process-wide context; nothing for others. */
KORVI_EXPORT void reload_charcnv(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* The context's conversion handle (owned by it), the process-wide one without a context. */
KORVI_EXPORT struct smb_iconv_handle *lpcfg_iconv_handle(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* Dumps as smb.conf text: globals, default share, the first maxtoprint shares. Never fails. */
KORVI_EXPORT void lpcfg_dump(struct loadparm_context *lp_ctx, FILE *f, bool show_defaults,
                             int maxtoprint) KORVI_NOEXCEPT;
/* Dump parts (lpcfg_dump); write nothing for NULL arguments. */
KORVI_EXPORT void lpcfg_dump_globals(struct loadparm_context *lp_ctx, FILE *f, bool show_defaults) KORVI_NOEXCEPT;
KORVI_EXPORT void lpcfg_dump_a_service(struct loadparm_service *pService, struct loadparm_service *sDefault, FILE *f,
                                       unsigned int *flags, bool show_defaults) KORVI_NOEXCEPT;
KORVI_EXPORT void lpcfg_dump_one(FILE *f, bool show_defaults, struct loadparm_service *service,
                                 struct loadparm_service *sDefault) KORVI_NOEXCEPT;
/* Prints one value; false for an unknown or misplaced name or an absent option. */
KORVI_EXPORT bool lpcfg_dump_a_parameter(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                         const char *parm_name, FILE *f) KORVI_NOEXCEPT;
/* Prints a value of the row's type to f; nothing for NULL arguments. */
KORVI_EXPORT void lpcfg_print_parameter(const struct parm_struct *p, void *ptr, FILE *f) KORVI_NOEXCEPT;
/* The parser's section callback: userdata is the context; false stops the parse. */
KORVI_EXPORT bool do_section(const char *pszSectionName, void *userdata) KORVI_NOEXCEPT;

/* ---- computed accessors and parametric options ---- */
KORVI_EXPORT bool lpcfg_autoloaded(struct loadparm_service *, struct loadparm_service *) KORVI_NOEXCEPT;
KORVI_EXPORT const char *lpcfg_dnsdomain(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT const char *lpcfg_servicename(const struct loadparm_service *service) KORVI_NOEXCEPT;
KORVI_EXPORT const char *lpcfg_volume_label(struct loadparm_service *, struct loadparm_service *) KORVI_NOEXCEPT;
KORVI_EXPORT const char *lpcfg_printername(struct loadparm_service *, struct loadparm_service *) KORVI_NOEXCEPT;
KORVI_EXPORT int lpcfg_maxprintjobs(struct loadparm_service *, struct loadparm_service *) KORVI_NOEXCEPT;
KORVI_EXPORT int lpcfg_client_max_protocol(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT int lpcfg_client_ipc_min_protocol(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT int lpcfg_client_ipc_max_protocol(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT int lpcfg_client_ipc_signing(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT bool lpcfg_server_signing_allowed(struct loadparm_context *lp_ctx, bool *mandatory) KORVI_NOEXCEPT;
/* The kvf_hashsize option of the file's last component; 0 for none. */
KORVI_EXPORT int lpcfg_kvf_hash_size(struct loadparm_context *lp_ctx, const char *name) KORVI_NOEXCEPT;
/* kvf_flags with the no-memory-map flag added when "use mmap" is off. */
KORVI_EXPORT int lpcfg_kvf_flags(struct loadparm_context *lp_ctx, int kvf_flags) KORVI_NOEXCEPT;
/* TLS file paths under the private directory: new strings under mem_ctx, NULL when out of memory. */
KORVI_EXPORT char *lpcfg_tls_keyfile(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char *lpcfg_tls_certfile(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char *lpcfg_tls_cafile(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char *lpcfg_tls_crlfile(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char *lpcfg_tls_dhpfile(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;

/* The stored text (owned by the context) or NULL. */
KORVI_EXPORT const char *lpcfg_get_parametric(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                              const char *type, const char *option) KORVI_NOEXCEPT;
/* The option entry (owned by its list), share options first; NULL when absent. */
KORVI_EXPORT struct parmlist_entry *get_parametric_helper(struct loadparm_service *service, const char *type,
                                                          const char *option,
                                                          struct parmlist_entry *global_opts) KORVI_NOEXCEPT;
/* The option text (owned by the context) or NULL. */
KORVI_EXPORT const char *lpcfg_parm_string(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                           const char *type, const char *option) KORVI_NOEXCEPT;
/* A new list under mem_ctx, NULL when absent or out of memory. */
KORVI_EXPORT const char **lpcfg_parm_string_list(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                 struct loadparm_service *service, const char *type, const char *option,
                                                 const char *separator) KORVI_NOEXCEPT;
/* Typed option readers: the converted value, or default_v when the option is absent. */
KORVI_EXPORT int lpcfg_parm_int(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *type,
                                const char *option, int default_v) KORVI_NOEXCEPT;
KORVI_EXPORT long lpcfg_parm_long(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *type,
                                  const char *option, long default_v) KORVI_NOEXCEPT;
KORVI_EXPORT unsigned long lpcfg_parm_ulong(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                            const char *type, const char *option,
                                            unsigned long default_v) KORVI_NOEXCEPT;
KORVI_EXPORT unsigned long long lpcfg_parm_ulonglong(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                                     const char *type, const char *option,
                                                     unsigned long long default_v) KORVI_NOEXCEPT;
KORVI_EXPORT double lpcfg_parm_double(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                      const char *type, const char *option, double default_v) KORVI_NOEXCEPT;
KORVI_EXPORT bool lpcfg_parm_bool(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *type,
                                  const char *option, bool default_v) KORVI_NOEXCEPT;
KORVI_EXPORT int lpcfg_parm_bytes(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *type,
                                  const char *option, int default_v) KORVI_NOEXCEPT;
/* Text-to-number conversions; a NULL or empty text gives their fixed fall-back (logged), never a crash. */
KORVI_EXPORT int lp_int(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT long lp_long(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT unsigned long lp_ulong(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT unsigned long long lp_ulonglong(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT double lp_double(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_bool(const char *s) KORVI_NOEXCEPT;

/* ---- role, security and paths ---- */
KORVI_EXPORT const char *server_role_str(uint32_t role) KORVI_NOEXCEPT;
/* Role and security derivations on plain numbers; they never fail. */
KORVI_EXPORT int lp_find_server_role(int server_role, int security, int domain_logons,
                                     int domain_master) KORVI_NOEXCEPT;
KORVI_EXPORT int lp_find_security(int server_role, int security) KORVI_NOEXCEPT;
KORVI_EXPORT bool lp_is_security_and_server_role_valid(int server_role, int security) KORVI_NOEXCEPT;
KORVI_EXPORT int lpcfg_server_role(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT int lpcfg_security(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* Name checks against workgroup, realm, netbios name and aliases; false for NULL. */
KORVI_EXPORT bool lpcfg_is_mydomain(struct loadparm_context *lp_ctx, const char *domain) KORVI_NOEXCEPT;
KORVI_EXPORT bool lpcfg_is_my_domain_or_realm(struct loadparm_context *lp_ctx, const char *domain) KORVI_NOEXCEPT;
KORVI_EXPORT bool lpcfg_is_myname(struct loadparm_context *lp_ctx, const char *name) KORVI_NOEXCEPT;
/* workgroup for a domain controller, else netbios name (owned by the context). */
KORVI_EXPORT const char *lpcfg_sam_name(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* Paths: new strings under mem_ctx; NULL when out of memory or the directory cannot be created. */
KORVI_EXPORT char *lpcfg_lock_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                   const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT char *lpcfg_state_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                    const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT char *lpcfg_cache_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                    const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT char *lpcfg_config_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                     const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT char *lpcfg_private_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                      const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT char *lpcfg_private_db_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                         const char *name) KORVI_NOEXCEPT;
/* Paths in the temporary directory under the private directory, made when missing; new strings under mem_ctx, NULL on failure. */
KORVI_EXPORT char *fsvd_tmp_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT char *lpcfg_imessaging_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* A conversion handle for the context's charsets under mem_ctx (old_ic reused); NULL when out of memory. */
KORVI_EXPORT struct smb_iconv_handle *smb_iconv_handle_reinit_lp(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                                 struct smb_iconv_handle *old_ic) KORVI_NOEXCEPT;
/* The three KDC lifetimes in seconds into the non-NULL out arguments. */
KORVI_EXPORT void lpcfg_default_kdc_policy(struct loadparm_context *lp_ctx, time_t *svc_tkt_lifetime,
                                           time_t *usr_tkt_lifetime, time_t *renewal_lifetime) KORVI_NOEXCEPT;

struct gensec_settings;
/* A new settings record under mem_ctx; NULL when out of memory or while the security mechanisms are not built.
 * A NULL lp_ctx stops the process. */
KORVI_EXPORT struct gensec_settings *lpcfg_gensec_settings(HPOOL_CTX *mem_ctx,
                                                           struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;

/* ---- smb.conf parser ---- */
KORVI_EXPORT bool pm_process(const char *fileName, bool (*sfunc)(const char *section, void *private_data),
                             bool (*pfunc)(const char *name, const char *value, void *private_data),
                             void *userdata) KORVI_NOEXCEPT;
/* Parses f to its end (f stays open); false for a malformed line, no memory, or a callback's false. */
KORVI_EXPORT bool tini_parse(FILE *f, bool (*sfunc)(const char *section, void *private_data),
                             bool (*pfunc)(const char *name, const char *value, void *private_data),
                             void *private_data) KORVI_NOEXCEPT;
struct tiniparser_dictionary;
/* A dictionary the caller releases with tiniparser_freedict; NULL on any failure. */
KORVI_EXPORT struct tiniparser_dictionary *tiniparser_load(const char *filename) KORVI_NOEXCEPT;
/* The stored value (owned by the dictionary) or default_value. */
KORVI_EXPORT const char *tiniparser_getstring(struct tiniparser_dictionary *d, const char *key,
                                              const char *default_value) KORVI_NOEXCEPT;
/* Dictionary getters: the converted value, or default_value when absent or not convertible. */
KORVI_EXPORT bool tiniparser_getboolean(struct tiniparser_dictionary *d, const char *key,
                                        bool default_value) KORVI_NOEXCEPT;
KORVI_EXPORT int tiniparser_getint(struct tiniparser_dictionary *d, const char *key, int default_value) KORVI_NOEXCEPT;
/* Releases the dictionary and everything it returned; NULL is ignored. */
KORVI_EXPORT void tiniparser_freedict(struct tiniparser_dictionary *d) KORVI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#include <korvi/param_dyn.h>
#include <korvi/param_kx3.h>

#endif
