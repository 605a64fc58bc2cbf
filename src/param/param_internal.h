// Internals of the configuration area shared between its files and tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/param.h>

#include "param/param_records.h"

struct file_lists {
	struct file_lists *next;
	char *name;
	char *subfname;
	time_t modtime;
};

struct loadparm_kx3_helpers {
	void *(*lp_parm_ptr)(struct loadparm_service *service, const struct parm_struct *parm);
	struct loadparm_service *(*lp_service)(const char *service_name);
	struct loadparm_service *(*lp_servicebynum)(int snum);
	int (*getservicebyname)(const char *, struct loadparm_service *);
	int (*lp_numservices)(void);
	bool (*lp_load_no_reinit)(const char *filename);
	bool (*store_cmdline)(const char *pname, const char *pvalue);
	void (*dump)(FILE *f, bool show_defaults, int maxtoprint);
	char *(*lp_string)(HPOOL_CTX *ctx, const char *in);
	bool (*lp_include)(struct loadparm_context *, struct loadparm_service *, const char *, char **ptr);
	void (*init_ldap_debugging)(void);
	bool (*set_netbios_aliases)(const char **aliases);
	bool (*do_section)(const char *pszSectionName, void *userdata);
	struct loadparm_global *globals;
	unsigned int *flags;
};

struct loadparm_context {
	const char *szConfigFile;
	struct loadparm_global *globals;
	struct loadparm_service **services;
	struct loadparm_service *sDefault;
	struct smb_iconv_handle *iconv_handle;
	int iNumServices;
	struct loadparm_service *currentService;
	bool bInGlobalSection;
	struct file_lists *file_list;
	unsigned int *flags;
	bool loaded;
	bool refuse_free;
	bool global;
	const struct loadparm_kx3_helpers *s3_fns;
	unsigned include_depth;
	uint32_t *service_hashes; // name hash of each slot, for lookups by name
};

struct bitmap;

namespace korvi::param {

extern const int kParmTableRows;

// Deepest nesting of "include" either loader follows.
constexpr unsigned kMaxIncludeDepth = 100;

// The shared, never-freed empty string of string fields.
extern char empty_string[];

inline bool is_empty_string_ptr(const char *s)
{
	return s == empty_string;
}

// Field address of a row in a record.
inline void *field_ptr(void *record, const struct parm_struct *p)
{
	return static_cast<char *>(record) + p->offset;
}

// Accessor helpers used by the generated accessors.
const char *global_string(struct loadparm_context *lp_ctx, const char *value);
char *global_string_copy(struct loadparm_context *lp_ctx, HPOOL_CTX *ctx, const char *value);
char *share_string_copy(HPOOL_CTX *ctx, const char *svc_value, const char *def_value);

// The kx3 records.
struct loadparm_global *kx3_globals();
struct loadparm_service *kx3_default_service();
struct loadparm_service *kx3_service_or_default(int snum);
const char *kx3_service_string(int snum, size_t offset);

// Setting machinery shared by both loaders.
[[nodiscard]] bool set_variable(HPOOL_CTX *mem_ctx, struct loadparm_service *service, int parmnum, void *parm_ptr,
                  const char *pszParmName, const char *pszParmValue, struct loadparm_context *lp_ctx, bool on_globals);
void mark_neighbours(unsigned *flags, int parmnum, unsigned bit, bool set);
bool parm_equal(parm_type type, void *ptr1, void *ptr2);
bool is_default_zero(const struct parm_struct *p, void *ptr);
void free_param_opts(struct parmlist_entry **popts);
void free_parameters_of(struct loadparm_service *service, parm_class cls);
void free_one_parameter_value(void *ptr, const struct parm_struct *p);
[[nodiscard]] bool lpcfg_common_include(struct loadparm_context *lp_ctx, const char *fname, char **ptr);
// Shared by both loaders' share additions.
[[nodiscard]] bool setup_printer_share(struct loadparm_service *s, const char *printername, bool browseable);
[[nodiscard]] bool set_home_comment(struct loadparm_service *s, const char *user);
// Shared by both loaders' file lists: true when the entry's file changed
// since it was read (a new time, or expanded now to another name n2); the
// entry then takes n2 over, else n2 is freed.
bool file_entry_changed(struct file_lists *f, char *n2);

// Default-setting paths that cannot report a failed copy (void functions,
// and defaults whose results are not reported): the setter has logged the
// failure and kept the old value; a field still absent then gets the shared
// empty string, so no reader meets one the defaults left unset.
void settle_default(bool stored, char **field);
// Marks a named default whose result is not reported: the defaults are
// applied whatever one of them gives, and one that is refused or cannot be
// copied keeps the value it had.
inline void default_not_reported(bool) {}
// While one lives on this thread, values set are the loaders' own defaults:
// a deprecated option is warned about only where a file or a caller sets it.
class defaults_scope {
public:
	defaults_scope() noexcept;
	~defaults_scope();
	defaults_scope(const defaults_scope &) = delete;
	defaults_scope &operator=(const defaults_scope &) = delete;
};

// Registration: the loaders' parts of the table of installed hooks.
void install_hooks();

} // namespace korvi::param

extern "C" {
KORVI_EXPORT char *lp_string(HPOOL_CTX *ctx, const char *s) KORVI_NOEXCEPT;
}

namespace korvi::param {
// Parameter and value names compare equal ignoring case and white space.
bool parm_names_equal(const char *a, const char *b);
// The next row in the ring of rows sharing this row's field (itself when none).
int next_alias(int row);
// Hash of a name's normal form (case folded, white space removed).
uint32_t name_hash(const char *name);
} // namespace korvi::param
