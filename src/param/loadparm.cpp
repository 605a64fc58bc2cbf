// The loadparm context: making it, setting values, handlers and parametric
// options. Loading files, shares and the dump are in loadparm_load.cpp.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <korvi/charset.h>
#include <korvi/fault.h>
#include <korvi/util_proc.h>
#include <korvi/debug.h>
#include <korvi/util_string.h>
#include <korvi/util_strlist.h>
#include <korvi/platform_general.h>

#include "param/param_internal.h"
#include "os/narrow.h"

using namespace korvi::param;

namespace korvi::param {

char empty_string[1] = "";

} // namespace korvi::param

namespace {

struct defaults_hook_data {
	const char *name;
	bool (*hook)(struct loadparm_context *);
	defaults_hook_data *prev, *next;
};

defaults_hook_data *defaults_hooks = nullptr;
struct loadparm_context *global_loadparm_context = nullptr;
int printing_parmnum = -1;
int smb_ports_parmnum = -1;

int lpcfg_destructor(struct loadparm_context *lp_ctx)
{
	if (lp_ctx->refuse_free)
		return -1;
	// The process-wide pointer must never outlive the context it names.
	if (global_loadparm_context == lp_ctx)
		global_loadparm_context = nullptr;
	// The options (also those set on the command line) go with the global
	// record, which is a child of the context.
	return 0;
}

// Blanks and letter case do not matter in boolean and enum words.
bool str_to_bool(const char *s, bool *out)
{
	static const char *const yes[] = {"yes", "true", "on", "1"};
	static const char *const no[] = {"no", "false", "off", "0"};
	for (const char *y : yes)
		if (parm_names_equal(s, y)) {
			*out = true;
			return true;
		}
	for (const char *n : no)
		if (parm_names_equal(s, n)) {
			*out = false;
			return true;
		}
	return false;
}

// Size with an optional K, M, G, T or P suffix, 0 .. INT_MAX.
bool read_size(const char *s, int *out)
{
	while (isspace((unsigned char)*s))
		s++;
	bool neg = false;
	if (*s == '+' || *s == '-') {
		neg = *s == '-';
		s++;
	}
	if (!isdigit((unsigned char)*s))
		return false;
	unsigned long long v = 0;
	while (isdigit((unsigned char)*s)) {
		v = v * 10 + (unsigned)(*s - '0');
		if (v > (unsigned long long)INT_MAX)
			return false;
		s++;
	}
	if (neg && v != 0)
		return false;
	while (isspace((unsigned char)*s))
		s++;
	int shift = 0;
	if (*s != '\0') {
		switch (toupper((unsigned char)*s)) {
		case 'K':
			shift = 10;
			break;
		case 'M':
			shift = 20;
			break;
		case 'G':
			shift = 30;
			break;
		case 'T':
			shift = 40;
			break;
		case 'P':
			shift = 50;
			break;
		default:
			return false;
		}
		s++;
		while (isspace((unsigned char)*s))
			s++;
		if (*s != '\0')
			return false;
	}
	if (shift != 0 && v != 0 && (v > ((unsigned long long)INT_MAX >> shift)))
		return false;
	v <<= shift;
	if (v > (unsigned long long)INT_MAX)
		return false;
	*out = (int)v;
	return true;
}

bool is_utf8_name(const char *s)
{
	size_t n = strlen(s);
	if (n == 4)
		return strncasecmp(s, "UTF8", 4) == 0;
	if (n == 5)
		return strncasecmp(s, "UTF-8", 5) == 0;
	return false;
}

// P_LIST: "+name" / "-name" edit an existing list.
[[nodiscard]] bool set_list(HPOOL_CTX *mem_ctx, const char ***list_field, const char *pszParmName, const char *pszParmValue)
{
	if (pszParmValue == nullptr || pszParmValue[0] == '\0')
		return true;
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr)
		return false;
	// only a non-empty text reaches here, so no list means no memory
	char **items = str_list_make_v3(frame, pszParmValue, nullptr);
	if (items == nullptr) {
		hpool_free(frame);
		return false;
	}
	bool ok = true;
	for (size_t i = 0; items[i] != nullptr; i++) {
		const char *it = items[i];
		if (*list_field != nullptr && (it[0] == '+' || it[0] == '-') && it[1] != '\0') {
			if (it[0] == '+') {
				if (!str_list_check(*list_field, it + 1)) {
					const char **n = str_list_add(*list_field, it + 1);
					if (n == nullptr) {
						ok = false;
						break;
					}
					*list_field = n;
				}
			} else {
				str_list_remove(*list_field, it + 1);
			}
			continue;
		}
		if (i == 0) {
			const char **n = str_list_make_v3_const(mem_ctx, pszParmValue, nullptr);
			if (n == nullptr) {
				ok = false;
				break;
			}
			hpool_free(*list_field);
			*list_field = n;
			break;
		}
		DEBUG(0, ("Unsupported list syntax for: %s = %s\n", pszParmName, pszParmValue));
		ok = false;
		break;
	}
	hpool_free(frame);
	return ok;
}

[[nodiscard]] bool set_variable_helper(HPOOL_CTX *mem_ctx, int parmnum, void *parm_ptr, const char *pszParmName,
                         const char *pszParmValue)
{
	const struct parm_struct *p = &parm_table[parmnum];
	switch (p->type) {
	case P_BOOL:
	case P_BOOLREV: {
		bool b;
		if (!str_to_bool(pszParmValue, &b)) {
			DEBUG(0, ("set_variable_helper(%s): value is not boolean!\n", pszParmValue));
			return false;
		}
		*(bool *)parm_ptr = p->type == P_BOOL ? b : !b;
		return true;
	}
	case P_CHAR:
		*(char *)parm_ptr = pszParmValue[0];
		return true;
	case P_INTEGER: {
		int v = lp_int(pszParmValue);
		// A port past 16 bits names no port: refused here, so that every
		// user of the setting keeps the one it had rather than failing
		// (or querying another port) when it narrows it.
		size_t n = strlen(p->label);
		if (n > 5 && strcmp(p->label + n - 5, " port") == 0 && (v < 0 || v > 65535)) {
			DEBUG(0, ("set_variable_helper(%s): %s is not a port number; the setting is kept\n", p->label,
			          pszParmValue));
			return false;
		}
		*(int *)parm_ptr = v;
		return true;
	}
	case P_OCTAL: {
		char *end;
		const char *s = pszParmValue;
		while (isspace((unsigned char)*s))
			s++;
		const char *digits = (*s == '+' || *s == '-') ? s + 1 : s;
		if (*digits < '0' || *digits > '7') {
			DEBUG(0, ("Invalid octal number %s\n", pszParmName));
			return false;
		}
		int v = 0;
		if (!korvi::narrow_to(strtol(s, &end, 8), &v)) {
			DEBUG(0, ("Octal number %s out of range\n", pszParmName));
			return false;
		}
		*(int *)parm_ptr = v;
		return true;
	}
	case P_BYTES: {
		int v;
		if (!read_size(pszParmValue, &v)) {
			DEBUG(0, ("set_variable_helper(%s): value is not a valid size specifier!\n", pszParmValue));
			return false;
		}
		*(int *)parm_ptr = v;
		return true;
	}
	case P_CMDLIST: {
		// made before the old list goes: the value may be one of its items
		auto **field = (const char ***)parm_ptr;
		const char **list = str_list_make_v3_const(mem_ctx, pszParmValue, nullptr);
		if (list == nullptr && pszParmValue[0] != '\0')
			return false; // out of memory: the old list stays
		hpool_free(*field);
		*field = list;
		return true;
	}
	case P_LIST:
		return set_list(mem_ctx, (const char ***)parm_ptr, pszParmName, pszParmValue);
	case P_STRING:
		return lpcfg_string_set(mem_ctx, (char **)parm_ptr, pszParmValue);
	case P_USTRING:
		return lpcfg_string_set_upper(mem_ctx, (char **)parm_ptr, pszParmValue);
	case P_ENUM:
		// lp_set_enum_parm says what it refused: one line per value
		return lp_set_enum_parm(p, pszParmValue, (int *)parm_ptr);
	}
	return false;
}

// The parametric-option key: leading blanks skipped, lower-cased.
char *param_key(HPOOL_CTX *ctx, const char *name)
{
	while (isspace((unsigned char)*name))
		name++;
	char *k = hpool_strdup(ctx, name);
	if (k != nullptr)
		for (char *c = k; *c != '\0'; c++)
			*c = korvi::low_bits<char>(tolower((unsigned char)*c));
	return k;
}

[[nodiscard]] bool set_parametric(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *name,
                    const char *value, unsigned priority)
{
	HPOOL_CTX *frame = hpool_new(nullptr);
	char *key = frame != nullptr ? param_key(frame, name) : nullptr;
	if (key == nullptr) {
		hpool_free(frame);
		return false;
	}
	if (service != nullptr)
		set_param_opt(service, &service->param_opt, key, value, priority);
	else
		set_param_opt(lp_ctx->s3_fns != nullptr ? nullptr : lp_ctx->globals->ctx, &lp_ctx->globals->param_opt,
		              key, value, priority);
	hpool_free(frame);
	return true;
}

} // namespace

namespace korvi::param {

void mark_neighbours(unsigned *flags, int parmnum, unsigned bit, bool set)
{
	const struct parm_struct *p = &parm_table[parmnum];
	auto apply = [&](int i) {
		if (set)
			flags[i] |= bit;
		else
			flags[i] &= ~bit;
	};
	apply(parmnum);
	for (int i = parmnum - 1; i >= 0; i--) {
		if (parm_table[i].p_class != p->p_class || parm_table[i].offset != p->offset)
			break;
		apply(i);
	}
	for (int i = parmnum + 1; parm_table[i].label != nullptr; i++) {
		if (parm_table[i].p_class != p->p_class || parm_table[i].offset != p->offset)
			break;
		apply(i);
	}
}

bool set_variable(HPOOL_CTX *mem_ctx, struct loadparm_service *service, int parmnum, void *parm_ptr,
                  const char *pszParmName, const char *pszParmValue, struct loadparm_context *lp_ctx, bool on_globals)
{
	const struct parm_struct *p = &parm_table[parmnum];
	bool ok;
	if (p->special != nullptr)
		ok = p->special(lp_ctx, service, pszParmValue, (char **)parm_ptr);
	else
		ok = set_variable_helper(mem_ctx, parmnum, parm_ptr, pszParmName, pszParmValue);
	if (!ok)
		return false;
	if (on_globals && (lp_ctx->flags[parmnum] & FLAG_AT_DEFAULT))
		mark_neighbours(lp_ctx->flags, parmnum, FLAG_AT_DEFAULT, false);
	return true;
}

void free_param_opts(struct parmlist_entry **popts)
{
	if (popts == nullptr || *popts == nullptr)
		return;
	struct parmlist_entry *opt = *popts;
	while (opt != nullptr) {
		struct parmlist_entry *next = opt->next;
		hpool_free(opt);
		opt = next;
	}
	*popts = nullptr;
}

void free_one_parameter_value(void *ptr, const struct parm_struct *p)
{
	if (p->type == P_STRING || p->type == P_USTRING) {
		lpcfg_string_free((char **)ptr);
	} else if (p->type == P_LIST || p->type == P_CMDLIST) {
		hpool_free(*(void **)ptr);
		*(void **)ptr = nullptr;
	}
}

void free_parameters_of(struct loadparm_service *service, parm_class cls)
{
	for (int i = 0; parm_table[i].label != nullptr; i++) {
		const struct parm_struct *p = &parm_table[i];
		if (p->p_class != cls || (p->flags & FLAG_SYNONYM))
			continue;
		free_one_parameter_value(field_ptr(service, p), p);
	}
}

} // namespace korvi::param

namespace {

// An empty or missing value shares the one empty string; any other is
// copied by copy under mem_ctx. The copy is made before the old value goes:
// src may be that value. A failed copy leaves the old value in place, so a
// setter that reports the failure leaves the field as it was.
template <typename Copy>
bool string_set_with(HPOOL_CTX *mem_ctx, char **dest, const char *src, Copy copy, const char *what)
{
	char *value = src == nullptr || src[0] == '\0' ? empty_string : copy(mem_ctx, src);
	if (value == nullptr) {
		DEBUG(0, ("Out of memory in %s\n", what));
		return false;
	}
	lpcfg_string_free(dest);
	*dest = value;
	return true;
}

} // namespace

extern "C" {

KORVI_EXPORT bool lpcfg_string_set(HPOOL_CTX *mem_ctx, char **dest, const char *src) noexcept
{
	return string_set_with(mem_ctx, dest, src, hpool_strdup, "string_set");
}

KORVI_EXPORT bool lpcfg_string_set_upper(HPOOL_CTX *mem_ctx, char **dest, const char *src) noexcept
{
	return string_set_with(mem_ctx, dest, src, strupper_hpool, "string_set_upper");
}

KORVI_EXPORT void lpcfg_string_free(char **s) noexcept
{
	if (s == nullptr || *s == nullptr)
		return;
	if (*s != empty_string)
		hpool_free(*s);
	*s = nullptr;
}

} // extern "C"

namespace korvi::param {

void settle_default(bool stored, char **field)
{
	if (!stored && *field == nullptr)
		*field = empty_string;
}

} // namespace korvi::param

extern "C" {

KORVI_EXPORT bool lpcfg_register_defaults_hook(const char *name, bool (*hook)(struct loadparm_context *)) noexcept
{
	auto *h = hpool_zero(hpool_autofree_context(), defaults_hook_data);
	if (h == nullptr)
		return false;
	h->name = hpool_strdup(h, name);
	h->hook = hook;
	h->next = defaults_hooks;
	if (defaults_hooks != nullptr)
		defaults_hooks->prev = h;
	defaults_hooks = h;
	return false;
}

KORVI_EXPORT struct loadparm_service *lpcfg_default_service(struct loadparm_context *lp_ctx) noexcept
{
	return lp_ctx != nullptr ? lp_ctx->sDefault : nullptr;
}

KORVI_EXPORT void *lpcfg_parm_ptr(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                  const struct parm_struct *parm) noexcept
{
	if (lp_ctx == nullptr || parm == nullptr)
		return nullptr;
	if (lp_ctx->s3_fns != nullptr)
		return lp_ctx->s3_fns->lp_parm_ptr(service, parm);
	if (service != nullptr)
		return field_ptr(service, parm);
	if (parm->p_class == P_LOCAL)
		return field_ptr(lp_ctx->sDefault, parm);
	return field_ptr(lp_ctx->globals, parm);
}

KORVI_EXPORT bool lpcfg_parm_is_cmdline(struct loadparm_context *lp_ctx, const char *name) noexcept
{
	if (lp_ctx == nullptr)
		return false;
	int parmnum = lpcfg_map_parameter(name);
	if (parmnum == -1)
		return false;
	return (lp_ctx->flags[parmnum] & FLAG_FROM_CMDLINE) != 0;
}

KORVI_EXPORT bool lp_set_enum_parm(const struct parm_struct *parm, const char *pszParmValue, int *ptr) noexcept
{
	if (parm == nullptr || parm->enum_list == nullptr || pszParmValue == nullptr)
		return false;
	for (int i = 0; parm->enum_list[i].name != nullptr; i++) {
		if (parm_names_equal(pszParmValue, parm->enum_list[i].name)) {
			*ptr = parm->enum_list[i].value;
			return true;
		}
	}
	DEBUG(0, ("WARNING: Ignoring invalid value '%s' for parameter '%s'\n", pszParmValue, parm->label));
	return false;
}

KORVI_EXPORT void set_param_opt(HPOOL_CTX *mem_ctx, struct parmlist_entry **opt_list, const char *opt_name,
                                const char *opt_value, unsigned priority) noexcept
{
	if (opt_list == nullptr || opt_name == nullptr)
		return;
	if (opt_value == nullptr)
		opt_value = "";
	for (struct parmlist_entry *opt = *opt_list; opt != nullptr; opt = opt->next) {
		if (!parm_names_equal(opt->key, opt_name))
			continue;
		if ((opt->priority & FLAG_FROM_CMDLINE) && !(priority & FLAG_FROM_CMDLINE))
			return;
		// copied before the old list goes: the value may be one of its items
		char *v = opt_value[0] != '\0' ? hpool_strdup(opt, opt_value) : empty_string;
		if (v == nullptr)
			smb_panic("OOM");
		hpool_free(opt->list);
		opt->list = nullptr;
		lpcfg_string_free(&opt->value);
		opt->value = v;
		opt->priority = priority;
		return;
	}
	size_t klen = strlen(opt_name) + 1, vlen = strlen(opt_value) + 1;
	// Each string, its terminator included, is an object in memory.
	KORVI_BOUND(klen <= PTRDIFF_MAX);
	KORVI_BOUND(vlen <= PTRDIFF_MAX);
	auto *n = (struct parmlist_entry *)hpool_pooled_object(mem_ctx, struct parmlist_entry, 2, klen + vlen);
	if (n == nullptr)
		smb_panic("OOM");
	memset(n, 0, sizeof(*n));
	n->key = hpool_strdup(n, opt_name);
	n->value = hpool_strdup(n, opt_value);
	if (n->key == nullptr || n->value == nullptr)
		smb_panic("OOM");
	n->priority = priority;
	n->next = *opt_list;
	if (*opt_list != nullptr) {
		n->prev = (*opt_list)->prev;
		(*opt_list)->prev = n;
	} else {
		n->prev = n;
	}
	*opt_list = n;
}

namespace {
thread_local unsigned defaults_depth = 0;
} // namespace

korvi::param::defaults_scope::defaults_scope() noexcept
{
	defaults_depth++;
}

korvi::param::defaults_scope::~defaults_scope()
{
	defaults_depth--;
}

// The front half of setting a parameter in the globals or in a service: parametric names go to their own list,
// unknown names are ignored, and a value fixed on the command line stays. Returns true when that already
// settled the call, with its result in *result; otherwise *parmnum is the table entry to set.
static bool resolve_parameter(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                              const char *pszParmName, const char **pszParmValue, int *parmnum, bool *result)
{
	if (*pszParmValue == nullptr)
		*pszParmValue = "";
	*parmnum = lpcfg_map_parameter(pszParmName);
	if (*parmnum < 0) {
		if (strchr(pszParmName, ':') != nullptr)
			*result = set_parametric(lp_ctx, service, pszParmName, *pszParmValue, 0);
		else {
			DEBUG(0, ("Ignoring unknown parameter \"%s\"\n", pszParmName));
			*result = true;
		}
		return true;
	}
	if (lp_ctx->flags[*parmnum] & FLAG_FROM_CMDLINE) {
		*result = true;
		return true;
	}
	if ((parm_table[*parmnum].flags & FLAG_DEPRECATED) && defaults_depth == 0)
		DEBUG(1, ("WARNING: The \"%s\" option is deprecated\n", pszParmName));
	return false;
}

KORVI_EXPORT bool lpcfg_do_global_parameter(struct loadparm_context *lp_ctx, const char *pszParmName,
                                            const char *pszParmValue) noexcept
{
	if (lp_ctx == nullptr || pszParmName == nullptr)
		return false;
	int parmnum = -1;
	bool done = false;
	if (resolve_parameter(lp_ctx, nullptr, pszParmName, &pszParmValue, &parmnum, &done))
		return done;
	void *parm_ptr = lpcfg_parm_ptr(lp_ctx, nullptr, &parm_table[parmnum]);
	return set_variable(lp_ctx->globals->ctx, nullptr, parmnum, parm_ptr, pszParmName, pszParmValue, lp_ctx, true);
}

KORVI_EXPORT bool lpcfg_do_global_parameter_var(struct loadparm_context *lp_ctx, const char *pszParmName,
                                                const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	char *s = hpool_vasprintf(nullptr, fmt, ap);
	va_end(ap);
	if (s == nullptr)
		return false;
	bool ret = lpcfg_do_global_parameter(lp_ctx, pszParmName, s);
	hpool_free(s);
	return ret;
}

KORVI_EXPORT bool lpcfg_do_service_parameter(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                             const char *pszParmName, const char *pszParmValue) noexcept
{
	if (lp_ctx == nullptr || service == nullptr || pszParmName == nullptr)
		return false;
	int parmnum = -1;
	bool done = false;
	if (resolve_parameter(lp_ctx, service, pszParmName, &pszParmValue, &parmnum, &done))
		return done;
	if (parm_table[parmnum].p_class == P_GLOBAL) {
		DEBUG(0, ("Global parameter %s found in service section!\n", pszParmName));
		return true;
	}
	if (service->copymap == nullptr)
		init_copymap(service);
	if (service->copymap != nullptr) {
		int i = parmnum;
		do {
			bitmap_clear(service->copymap, (unsigned)i);
			i = next_alias(i);
		} while (i != parmnum);
	}
	void *parm_ptr = field_ptr(service, &parm_table[parmnum]);
	return set_variable(service, service, parmnum, parm_ptr, pszParmName, pszParmValue, lp_ctx, false);
}

KORVI_EXPORT bool lpcfg_do_parameter(const char *pszParmName, const char *pszParmValue, void *userdata) noexcept
{
	auto *lp_ctx = static_cast<struct loadparm_context *>(userdata);
	if (lp_ctx == nullptr)
		return false;
	if (lp_ctx->bInGlobalSection)
		return lpcfg_do_global_parameter(lp_ctx, pszParmName, pszParmValue);
	return lpcfg_do_service_parameter(lp_ctx, lp_ctx->currentService, pszParmName, pszParmValue);
}

} // extern "C"

namespace {

bool set_cmdline_value(struct loadparm_context *lp_ctx, const char *pszParmName, const char *value)
{
	int parmnum = lpcfg_map_parameter(pszParmName);
	if (parmnum < 0 && strchr(pszParmName, ':') != nullptr) {
		bool ok = set_parametric(lp_ctx, nullptr, pszParmName, value, FLAG_FROM_CMDLINE);
		if (ok && lp_ctx->s3_fns != nullptr)
			ok = lp_ctx->s3_fns->store_cmdline(pszParmName, value);
		return ok;
	}
	if (parmnum < 0) {
		DEBUG(0, ("Unknown option '%s'\n", pszParmName));
		return false;
	}
	lp_ctx->flags[parmnum] &= ~uint32_t{FLAG_FROM_CMDLINE};
	if (!lpcfg_do_global_parameter(lp_ctx, pszParmName, value))
		return false;
	mark_neighbours(lp_ctx->flags, parmnum, FLAG_FROM_CMDLINE, true);
	if (lp_ctx->s3_fns != nullptr)
		return lp_ctx->s3_fns->store_cmdline(pszParmName, value);
	return true;
}

} // namespace

extern "C" {

KORVI_EXPORT bool lpcfg_set_cmdline(struct loadparm_context *lp_ctx, const char *pszParmName,
                                    const char *pszParmValue) noexcept
{
	if (lp_ctx == nullptr || pszParmName == nullptr)
		return false;
	if (pszParmValue == nullptr)
		pszParmValue = "";
	while (isspace((unsigned char)*pszParmValue))
		pszParmValue++;
	// The value may be the parameter's own (lp_workgroup() given back),
	// which setting it frees before the copy kept for every later load is
	// made: both are made from a copy taken first.
	char *value = hpool_strdup(nullptr, pszParmValue);
	if (value == nullptr)
		return false;
	bool ok = set_cmdline_value(lp_ctx, pszParmName, value);
	hpool_free(value);
	return ok;
}

KORVI_EXPORT bool lpcfg_set_option(struct loadparm_context *lp_ctx, const char *option) noexcept
{
	if (option == nullptr)
		return false;
	char *s = hpool_strdup(nullptr, option);
	if (s == nullptr)
		return false;
	char *p = strchr(s, '=');
	if (p == nullptr) {
		hpool_free(s);
		return false;
	}
	*p = '\0';
	bool ret = lpcfg_set_cmdline(lp_ctx, s, p + 1);
	hpool_free(s);
	return ret;
}

KORVI_EXPORT void init_printer_values(struct loadparm_context *, HPOOL_CTX *ctx,
                                      struct loadparm_service *pService) noexcept
{
	if (pService == nullptr)
		return;
	// No way to report here: a command that cannot be copied keeps its old text.
	auto set = [&](char **f, const char *v) { settle_default(lpcfg_string_set(ctx, f, v), f); };
	auto set_bsd = [&] {
		set(&pService->lpq_command, "lpq -P'%p'");
		set(&pService->lprm_command, "lprm -P'%p' %j");
		set(&pService->print_command, "lpr -r -P'%p' %s");
	};
	switch (pService->printing) {
	case 0:
	case 2:
	case 9:
	case 10:
		set_bsd();
		break;
	case 5:
	case 6:
		set_bsd();
		set(&pService->lppause_command, "lpc hold '%p' %j");
		set(&pService->lpresume_command, "lpc release '%p' %j");
		set(&pService->queuepause_command, "lpc stop '%p'");
		set(&pService->queueresume_command, "lpc start '%p'");
		break;
	case 1:
	case 3:
		set(&pService->lpq_command, "lpstat -o%p");
		set(&pService->lprm_command, "cancel %p-%j");
		set(&pService->print_command, "lp -c -d%p %s; rm %s");
		set(&pService->lppause_command, "lp -i %p-%j -H hold");
		set(&pService->lpresume_command, "lp -i %p-%j -H resume");
		set(&pService->queuepause_command, "disable %p");
		set(&pService->queueresume_command, "enable %p");
		break;
	case 4:
		set(&pService->lpq_command, "lpq -P%p");
		set(&pService->lprm_command, "lprm -P%p %j");
		set(&pService->print_command, "lp -r -P%p %s");
		break;
	default:
		break;
	}
}

// ---- special handlers ----

KORVI_EXPORT bool handle_realm(struct loadparm_context *lp_ctx, struct loadparm_service *, const char *pszParmValue,
                               char **ptr) noexcept
{
	if (lp_ctx == nullptr || pszParmValue == nullptr)
		return false;
	struct loadparm_global *g = lp_ctx->globals;
	HPOOL_CTX *owner = g->ctx;
	char *upper = strupper_hpool(owner, pszParmValue);
	char *lower = strlower_hpool(owner, pszParmValue);
	// All three are copied before any is replaced: a failure leaves the
	// realm, its written form and the DNS domain as they were, together.
	char *written = nullptr, *realm = nullptr, *dns = nullptr;
	bool ok = upper != nullptr && lower != nullptr && lpcfg_string_set(owner, &written, pszParmValue) &&
	          lpcfg_string_set(owner, &realm, upper) && lpcfg_string_set(owner, &dns, lower);
	hpool_free(upper);
	hpool_free(lower);
	if (!ok) {
		lpcfg_string_free(&written);
		lpcfg_string_free(&realm);
		lpcfg_string_free(&dns);
		return false;
	}
	lpcfg_string_free(&g->realm_as_written);
	g->realm_as_written = written;
	lpcfg_string_free(ptr);
	*ptr = realm;
	lpcfg_string_free(&g->dns_domain);
	g->dns_domain = dns;
	return true;
}

KORVI_EXPORT bool handle_include(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                 const char *pszParmValue, char **ptr) noexcept
{
	if (lp_ctx == nullptr || pszParmValue == nullptr)
		return false;
	if (lp_ctx->s3_fns != nullptr)
		return lp_ctx->s3_fns->lp_include(lp_ctx, service, pszParmValue, ptr);
	return lpcfg_common_include(lp_ctx, pszParmValue, ptr);
}

KORVI_EXPORT bool handle_debug_list(struct loadparm_context *lp_ctx, struct loadparm_service *,
                                    const char *pszParmValue, char **ptr) noexcept
{
	if (lp_ctx == nullptr)
		return false;
	// parsed from the stored copy: the value may be the one it replaced
	if (!lpcfg_string_set(lp_ctx->globals->ctx, ptr, pszParmValue))
		return false;
	return debug_parse_levels(*ptr);
}

KORVI_EXPORT bool handle_logfile(struct loadparm_context *lp_ctx, struct loadparm_service *, const char *pszParmValue,
                                 char **ptr) noexcept
{
	if (lp_ctx == nullptr)
		return false;
	// stored first, so the log only moves when the setting does; the log
	// is given the stored copy (the value may be the one it replaced)
	if (!lpcfg_string_set(lp_ctx->globals->ctx, ptr, pszParmValue))
		return false;
	if (lp_ctx->s3_fns == nullptr)
		debug_set_logfile(*ptr);
	return true;
}

KORVI_EXPORT bool handle_charset(struct loadparm_context *lp_ctx, struct loadparm_service *, const char *pszParmValue,
                                 char **ptr) noexcept
{
	if (lp_ctx == nullptr || pszParmValue == nullptr)
		return false;
	if (lp_ctx->s3_fns != nullptr && (*ptr == nullptr || strcmp(*ptr, pszParmValue) != 0))
		global_iconv_handle = smb_iconv_handle_reinit(nullptr, lpcfg_dos_charset(lp_ctx),
		                                              lpcfg_unix_charset(lp_ctx), true, global_iconv_handle);
	return lpcfg_string_set(lp_ctx->globals->ctx, ptr, pszParmValue);
}

KORVI_EXPORT bool handle_dos_charset(struct loadparm_context *lp_ctx, struct loadparm_service *,
                                     const char *pszParmValue, char **ptr) noexcept
{
	if (lp_ctx == nullptr || pszParmValue == nullptr)
		return false;
	if (lp_ctx->s3_fns != nullptr && (*ptr == nullptr || strcmp(*ptr, pszParmValue) != 0)) {
		if (is_utf8_name(pszParmValue)) {
			DEBUG(0,
			      ("ERROR: invalid DOS charset: 'dos charset' must not be UTF8, using (default value) %s "
			       "instead.\n",
			       "CP850"));
			pszParmValue = "CP850";
		}
		global_iconv_handle = smb_iconv_handle_reinit(nullptr, lpcfg_dos_charset(lp_ctx),
		                                              lpcfg_unix_charset(lp_ctx), true, global_iconv_handle);
	}
	return lpcfg_string_set(lp_ctx->globals->ctx, ptr, pszParmValue);
}

KORVI_EXPORT bool handle_printing(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                  const char *pszParmValue, char **ptr) noexcept
{
	if (lp_ctx == nullptr)
		return false;
	if (printing_parmnum < 0)
		printing_parmnum = lpcfg_map_parameter("printing");
	if (!lp_set_enum_parm(&parm_table[printing_parmnum], pszParmValue, (int *)ptr))
		return false;
	if (lp_ctx->s3_fns != nullptr) {
		if (service == nullptr)
			init_printer_values(lp_ctx, lp_ctx->globals->ctx, lp_ctx->sDefault);
		else
			init_printer_values(lp_ctx, service, service);
	}
	return true;
}

KORVI_EXPORT bool handle_ldap_debug_level(struct loadparm_context *lp_ctx, struct loadparm_service *,
                                          const char *pszParmValue, char **ptr) noexcept
{
	if (lp_ctx == nullptr)
		return false;
	*(int *)ptr = lp_int(pszParmValue);
	if (lp_ctx->s3_fns != nullptr && lp_ctx->s3_fns->init_ldap_debugging != nullptr)
		lp_ctx->s3_fns->init_ldap_debugging();
	return true;
}

KORVI_EXPORT bool handle_netbios_aliases(struct loadparm_context *lp_ctx, struct loadparm_service *,
                                         const char *pszParmValue, char **ptr) noexcept
{
	if (lp_ctx == nullptr)
		return false;
	// made before the old list goes: the value may be one of its items
	auto **list = (const char ***)ptr;
	const char **fresh = str_list_make_v3_const(lp_ctx->globals->ctx, pszParmValue, nullptr);
	if (fresh == nullptr && pszParmValue != nullptr && pszParmValue[0] != '\0')
		return false; // out of memory: the old list stays
	hpool_free(*list);
	*list = fresh;
	if (lp_ctx->s3_fns != nullptr && lp_ctx->s3_fns->set_netbios_aliases != nullptr)
		return lp_ctx->s3_fns->set_netbios_aliases(*list);
	return true;
}

[[nodiscard]] static bool idmap_star_option(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *option,
                              const char *value)
{
	if (lp_ctx->s3_fns == nullptr)
		return true;
	char name[64];
	snprintf(name, sizeof(name), "idmap config * : %s", option);
	if (service != nullptr)
		return lpcfg_do_service_parameter(lp_ctx, service, name, value);
	return lpcfg_do_global_parameter(lp_ctx, name, value);
}

KORVI_EXPORT bool handle_idmap_backend(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                       const char *pszParmValue, char **ptr) noexcept
{
	if (lp_ctx == nullptr)
		return false;
	// stored first: the value may be the option's, which setting it frees
	if (!lpcfg_string_set(lp_ctx->globals->ctx, ptr, pszParmValue))
		return false;
	return idmap_star_option(lp_ctx, service, "backend", *ptr);
}

KORVI_EXPORT bool handle_idmap_uid(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                   const char *pszParmValue, char **ptr) noexcept
{
	if (lp_ctx == nullptr)
		return false;
	// stored first: the value may be the option's, which setting it frees
	if (!lpcfg_string_set(lp_ctx->globals->ctx, ptr, pszParmValue))
		return false;
	return idmap_star_option(lp_ctx, service, "range", *ptr);
}

KORVI_EXPORT bool handle_idmap_gid(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                   const char *pszParmValue, char **ptr) noexcept
{
	return handle_idmap_uid(lp_ctx, service, pszParmValue, ptr);
}

KORVI_EXPORT bool handle_smb_ports(struct loadparm_context *lp_ctx, struct loadparm_service *, const char *pszParmValue,
                                   char **ptr) noexcept
{
	if (lp_ctx == nullptr || pszParmValue == nullptr || pszParmValue[0] == '\0')
		return false;
	if (smb_ports_parmnum < 0)
		smb_ports_parmnum = lpcfg_map_parameter("smb ports");
	if (!set_variable_helper(lp_ctx->globals->ctx, smb_ports_parmnum, ptr, "smb ports", pszParmValue))
		return false;
	auto **list = (const char ***)ptr;
	for (size_t i = 0; *list != nullptr && (*list)[i] != nullptr; i++) {
		const char *it = (*list)[i];
		char *end;
		errno = 0;
		long v = strtol(it, &end, 10);
		if (!isdigit((unsigned char)it[0]) || *end != '\0' || errno != 0 || v < 1 || v > 65535) {
			hpool_free(*list);
			*list = nullptr;
			return false;
		}
	}
	return true;
}

KORVI_EXPORT bool handle_smb2_max_credits(struct loadparm_context *, struct loadparm_service *,
                                          const char *pszParmValue, char **ptr) noexcept
{
	int v = lp_int(pszParmValue);
	*(int *)ptr = v <= 0 ? 8192 : v;
	return true;
}

} // extern "C"

// ---- making a context ----

namespace {

struct named_default {
	const char *name;
	const char *value;
};

// The named defaults, applied in this order through the ordinary setter.
const named_default kDefaults[] = {
#include "param/loadparm_defaults.inc"
};

void set_host_netbios_name(struct loadparm_context *lp_ctx)
{
	char host[256];
	if (gethostname(host, sizeof(host)) != 0) {
		default_not_reported(lpcfg_do_global_parameter(lp_ctx, "netbios name", ""));
		return;
	}
	host[sizeof(host) - 1] = '\0';
	char *dot = strchr(host, '.');
	if (dot != nullptr)
		*dot = '\0';
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "netbios name", host));
}

} // namespace

namespace korvi::param {

// Every default that is not a fixed text: directories from the path
// variables, the host name and the version.
void set_computed_defaults(struct loadparm_context *lp_ctx)
{
	set_host_netbios_name(lp_ctx);
	default_not_reported(
	        lpcfg_do_global_parameter_var(lp_ctx, "server string", "Korvi %s", korvi_version_string()));
	default_not_reported(
	        lpcfg_do_global_parameter_var(lp_ctx, "dns update command", "%s/korvi_dnsupdate", dyn_SCRIPTSBINDIR));
	default_not_reported(
	        lpcfg_do_global_parameter_var(lp_ctx, "spn update command", "%s/korvi_spnupdate", dyn_SCRIPTSBINDIR));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "cache directory", dyn_CACHEDIR));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "lock directory", dyn_LOCKDIR));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "ncalrpc dir", dyn_NCALRPCDIR));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "pid directory", dyn_PIDDIR));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "state directory", dyn_STATEDIR));
	default_not_reported(
	        lpcfg_do_global_parameter_var(lp_ctx, "usershare path", "%s/usershares", get_dyn_STATEDIR()));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "create mask", "0744"));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "directory mask", "0755"));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "ntp signd socket directory", dyn_NTP_SIGND_SOCKET_DIR));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "passwd chat",
	                                               "*new*password* %n\\n *new*password* %n\\n *changed*"));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "private dir", dyn_PRIVATE_DIR));
	default_not_reported(
	        lpcfg_do_global_parameter_var(lp_ctx, "korvi kcc command", "%s/korvi_kcc", dyn_SCRIPTSBINDIR));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "smb passwd file", get_dyn_SMB_PASSWD_FILE()));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "nssgated privileged socket directory",
	                                               dyn_NSSGATED_PRIVILEGED_SOCKET_DIR));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "nssgated socket directory", dyn_NSSGATED_SOCKET_DIR));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "nssgate separator", "\\"));
}

} // namespace korvi::param

extern "C" {

KORVI_EXPORT struct loadparm_context *loadparm_init(HPOOL_CTX *mem_ctx) noexcept
{
	auto *lp_ctx = hpool_zero(mem_ctx, struct loadparm_context);
	if (lp_ctx == nullptr)
		return nullptr;
	hpool_set_destructor(lp_ctx, lpcfg_destructor);
	lp_ctx->bInGlobalSection = true;
	lp_ctx->globals = hpool_zero(lp_ctx, struct loadparm_global);
	lp_ctx->sDefault = hpool_zero(lp_ctx, struct loadparm_service);
	const int rows = num_parameters();
	KORVI_BOUND(rows > 0);
	lp_ctx->flags = hpool_zero_array(lp_ctx, unsigned int, rows);
	if (lp_ctx->globals == nullptr || lp_ctx->sDefault == nullptr || lp_ctx->flags == nullptr) {
		hpool_free(lp_ctx);
		return nullptr;
	}
	lp_ctx->globals->ctx = lp_ctx->globals;
	struct loadparm_service *d = lp_ctx->sDefault;
	d->max_print_jobs = 1000;
	d->available = true;
	d->browseable = true;
	d->read_only = true;
	d->map_archive = true;
	d->strict_locking = 1;
	d->oplocks = true;
	d->create_mask = 0744;
	d->directory_mask = 0755;
	d->force_create_mode = 0;
	d->force_directory_mode = 0;

	DEBUG(3, ("Initialising global parameters\n"));
	korvi::param::defaults_scope defaults;
	for (int i = 0; parm_table[i].label != nullptr; i++) {
		const struct parm_struct *p = &parm_table[i];
		if ((p->type == P_STRING || p->type == P_USTRING) && !(lp_ctx->flags[i] & FLAG_FROM_CMDLINE)) {
			void *r = p->p_class == P_LOCAL ? (void *)lp_ctx->sDefault : (void *)lp_ctx->globals;
			char **f = (char **)field_ptr(r, p);
			if (*f == nullptr)
				*f = empty_string; // what setting "" stores, and it cannot fail
		}
	}
	default_not_reported(lpcfg_do_global_parameter_var(lp_ctx, "log file", "%s/log.korvi", dyn_LOGFILEBASE));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "log level", "0"));
	for (const auto &nd : kDefaults)
		default_not_reported(lpcfg_do_global_parameter(lp_ctx, nd.name, nd.value));
	set_computed_defaults(lp_ctx);
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "kccsrv:korvi_kcc", "false"));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "registry:HKEY_LOCAL_MACHINE", "hklm.vrx"));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "registry:HKEY_USERS", "hku.vrx"));
	default_not_reported(lpcfg_do_global_parameter(lp_ctx, "prefork children:smb", "4"));

	for (defaults_hook_data *h = defaults_hooks; h != nullptr; h = h->next) {
		if (!h->hook(lp_ctx)) {
			DEBUG(1, ("Defaults hook %s failed to run.", h->name));
			hpool_free(lp_ctx);
			return nullptr;
		}
	}
	for (int i = 0; i < num_parameters(); i++)
		if (!(lp_ctx->flags[i] & FLAG_FROM_CMDLINE))
			lp_ctx->flags[i] |= FLAG_AT_DEFAULT;
	for (struct parmlist_entry *p = lp_ctx->globals->param_opt; p != nullptr; p = p->next)
		if (!(p->priority & FLAG_FROM_CMDLINE))
			p->priority |= FLAG_AT_DEFAULT;
	for (struct parmlist_entry *p = lp_ctx->sDefault->param_opt; p != nullptr; p = p->next)
		if (!(p->priority & FLAG_FROM_CMDLINE))
			p->priority |= FLAG_AT_DEFAULT;
	return lp_ctx;
}

KORVI_EXPORT struct loadparm_context *loadparm_init_global(bool load_default) noexcept
{
	if (global_loadparm_context == nullptr) {
		global_loadparm_context = loadparm_init(nullptr);
		if (global_loadparm_context == nullptr)
			return nullptr;
	}
	global_loadparm_context->global = true;
	if (load_default && !global_loadparm_context->loaded)
		lpcfg_load_default(global_loadparm_context);
	global_loadparm_context->refuse_free = true;
	return global_loadparm_context;
}

KORVI_EXPORT struct loadparm_context *loadparm_init_kx3(HPOOL_CTX *mem_ctx,
                                                        const struct loadparm_kx3_helpers *kx3_fns) noexcept
{
	// The flags array is made on first use; without it every later lookup
	// of a parameter's origin would read through a null pointer.
	if (kx3_fns == nullptr || kx3_fns->flags == nullptr)
		return nullptr;
	auto *lp_ctx = hpool_zero(mem_ctx, struct loadparm_context);
	if (lp_ctx == nullptr)
		return nullptr;
	hpool_set_destructor(lp_ctx, lpcfg_destructor);
	lp_ctx->s3_fns = kx3_fns;
	lp_ctx->globals = kx3_fns->globals;
	lp_ctx->flags = kx3_fns->flags;
	return lp_ctx;
}

} // extern "C"

namespace korvi::param {

struct loadparm_context *process_context()
{
	return global_loadparm_context;
}

void set_process_context(struct loadparm_context *lp_ctx)
{
	global_loadparm_context = lp_ctx;
}

} // namespace korvi::param
