// The product's directory database contexts, the process-wide cache of open
// ones, and the transitive membership matching rule.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/kvf.h>
#include <korvi/param.h>
#include <korvi/util_identity.h>
#include <korvi/vrx_product.h>
#include <korvi/vrx_wrap.h>

#include "vrx/vrx_private.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_VRX

struct vrx_wrap {
	struct vrx_wrap *next, *prev;
	char *url;
	struct kloop_context *ev;
	struct loadparm_context *lp_ctx;
	struct auth_session_info *session_info;
	struct cli_credentials *credentials;
	unsigned int flags;
	struct vrx_context *vrx;
};

namespace {

// Newest entry first; one thread at a time, like the product's other
// process-wide state.
struct vrx_wrap *wrap_list = nullptr;

int wrap_destructor(struct vrx_wrap *w)
{
	if (w->prev != nullptr)
		w->prev->next = w->next;
	else if (wrap_list == w)
		wrap_list = w->next;
	if (w->next != nullptr)
		w->next->prev = w->prev;
	w->next = w->prev = nullptr;
	return 0;
}


// The transitive walk: from the message's entry along the linked
// attribute, each entry searched for it alone through the whole stack,
// depth first in the values' order. Kept on an explicit stack with a
// count of visits per DN, so that a chain of any length neither exhausts
// the call stack nor costs a scan of the visited list per value.
struct walk_frame {
	std::vector<struct vrx_dn *> values;
	size_t next = 0;
};

struct transitive_walk {
	struct vrx_context *vrx;
	void *mem;
	const char *attr;
	const char *syntax;
	const korvi::vrx_hooks::schema_ops *ops;
	struct vrx_dn *target;
	std::vector<walk_frame> stack;
	std::unordered_map<std::string, unsigned> visits;
	std::string last;

	// Searches one entry and, unless it settles the walk, pushes its
	// values. VRX_SUCCESS with *done set when the walk is over.
	int enter(struct vrx_dn *dn, bool *matched, bool *done)
	{
		// per call: walks of other contexts run on other threads at once
		const char *attrs_buf[2] = {attr, nullptr};
		struct vrx_result *res = nullptr;
		void *tmp = hpool_new(mem);
		if (tmp == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		int ret = vrx_search(vrx, tmp, &res, dn, VRX_SCOPE_BASE, attrs_buf, nullptr);
		if (ret != VRX_SUCCESS) {
			hpool_free(tmp);
			return ret;
		}
		if (res->count != 1) {
			hpool_free(tmp);
			return VRX_ERR_OPERATIONS_ERROR;
		}
		const struct vrx_message_element *el = vrx_msg_find_element(res->msgs[0], attr);
		if (el == nullptr) {
			hpool_free(tmp);
			return VRX_SUCCESS; // this branch ends here
		}
		walk_frame f;
		for (uint32_t i = 0; i < el->num_values; i++) {
			struct vrx_dn *v = ops->dn_parse(mem, vrx, &el->values[i], syntax);
			if (v == nullptr) {
				hpool_free(tmp);
				*done = true; // a value that is no DN: no match
				return VRX_ERR_INVALID_DN_SYNTAX;
			}
			if (vrx_dn_compare(v, target) == 0) {
				hpool_free(tmp);
				*matched = true;
				*done = true;
				return VRX_SUCCESS;
			}
			f.values.push_back(v);
		}
		const char *key = vrx_dn_get_casefold(dn);
		if (key == nullptr) {
			hpool_free(tmp);
			return VRX_ERR_OPERATIONS_ERROR;
		}
		last = key;
		visits[last]++;
		hpool_free(tmp);
		stack.push_back(std::move(f));
		return VRX_SUCCESS;
	}

	// Visited already, the most recently visited entry left aside.
	bool skip(struct vrx_dn *dn)
	{
		const char *key = vrx_dn_get_casefold(dn);
		if (key == nullptr)
			return false;
		auto it = visits.find(key);
		if (it == visits.end())
			return false;
		return it->second - (last == key ? 1u : 0u) > 0;
	}

	int run(struct vrx_dn *start, bool *matched)
	{
		bool done = false;
		int ret = enter(start, matched, &done);
		while (ret == VRX_SUCCESS && !done && !stack.empty()) {
			walk_frame &f = stack.back();
			if (f.next == f.values.size()) {
				stack.pop_back();
				continue;
			}
			struct vrx_dn *v = f.values[f.next++];
			if (skip(v))
				continue;
			ret = enter(v, matched, &done);
		}
		return ret;
	}
};

int transitive_eval(struct vrx_context *vrx, void *tmp, const korvi::vrx_hooks::schema_ops *ops,
                    const struct vrx_message *msg, const char *attr, const struct vrx_val *value, bool *matched)
{
	const void *schema = ops->get_schema(vrx);
	int32_t link_id = 0;
	const char *syntax = nullptr;
	if (schema == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	if (!ops->attribute(schema, attr, &link_id, &syntax))
		return VRX_ERR_NO_SUCH_ATTRIBUTE;
	struct vrx_dn *target = ops->dn_parse(tmp, vrx, value, syntax);
	if (target == nullptr)
		return VRX_SUCCESS; // an assertion that is no DN matches nothing
	struct vrx_dn *start = vrx_dn_copy(tmp, msg->dn);
	if (start == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	try {
		transitive_walk w{vrx, tmp, attr, syntax, ops, target, {}, {}, {}};
		return w.run(start, matched);
	} catch (...) {
		return VRX_ERR_OPERATIONS_ERROR;
	}
}

int korvi_comparator_trans(struct vrx_context *vrx, const char *, const struct vrx_message *msg,
                           const char *attribute_to_match, const struct vrx_val *value_to_match, bool *matched) noexcept
{
	*matched = false;
	void *tmp = hpool_new(vrx);
	if (tmp == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *get = korvi::vrx_hooks::schema.get();
	const korvi::vrx_hooks::schema_ops *ops = get != nullptr ? get() : nullptr;
	int ret;
	int32_t link_id = 0;
	const char *syntax = nullptr;
	const void *schema = ops != nullptr ? ops->get_schema(vrx) : nullptr;
	if (schema == nullptr)
		ret = VRX_ERR_OPERATIONS_ERROR;
	else if (!ops->attribute(schema, attribute_to_match, &link_id, &syntax))
		ret = VRX_ERR_NO_SUCH_ATTRIBUTE;
	else if (link_id == 0)
		ret = VRX_SUCCESS; // not a linked attribute: no match
	else
		ret = transitive_eval(vrx, tmp, ops, msg, attribute_to_match, value_to_match, matched);
	hpool_free(tmp);
	return ret;
}

} // namespace

void vrx_wrap_debug(void *, int level, const char *fmt, va_list ap) noexcept
{
	int lvl = level == VRX_DEBUG_FATAL     ? 0
	          : level == VRX_DEBUG_ERROR   ? 1
	          : level == VRX_DEBUG_WARNING ? 2
	          : level == VRX_DEBUG_TRACE   ? 10
	                                       : -1;
	if (lvl < 0 || !CHECK_DEBUGLVLC(DBGC_VRX, lvl))
		return;
	char *s = nullptr;
	if (vasprintf(&s, fmt, ap) < 0)
		return;
	DEBUGC(DBGC_VRX, lvl, ("vrx: %s\n", s));
	free(s);
}

char *wrap_casefold(void *, void *mem_ctx, const char *s, size_t n) noexcept
{
	return strupper_hpool_n(mem_ctx, s, n);
}

int vrx_register_korvi_matching_rules(struct vrx_context *vrx) noexcept
{
	auto *rule = hpool_zero(vrx, struct vrx_extended_match_rule);
	if (rule == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	rule->oid = VRX_OID_TRANSITIVE_EVAL;
	rule->callback = korvi_comparator_trans;
	int ret = vrx_register_extended_match_rule(vrx, rule);
	if (ret != VRX_SUCCESS)
		hpool_free(rule);
	return ret;
}

struct vrx_context *korvi_vrx_init(void *mem_ctx, struct kloop_context *ev, struct loadparm_context *lp_ctx,
                                   struct auth_session_info *session_info, struct cli_credentials *credentials) noexcept
{
	struct vrx_context *vrx = vrx_init(mem_ctx, ev);
	if (vrx == nullptr)
		return nullptr;
	char *dir = modules_path(vrx, "vrx");
	if (dir != nullptr)
		vrx_set_modules_dir(vrx, dir);
	hpool_free(dir);
	vrx_set_debug(vrx, vrx_wrap_debug, nullptr);
	vrx_set_utf8_fns(vrx, nullptr, wrap_casefold);
	// Modules read these from the context long after this call: it keeps
	// them alive whatever the caller frees.
	for (const void *held : {(const void *)lp_ctx, (const void *)session_info, (const void *)credentials}) {
		if (held != nullptr && hpool_reference(vrx, held) == nullptr) {
			hpool_free(vrx);
			return nullptr;
		}
	}
	if ((session_info != nullptr && vrx_set_opaque(vrx, "sessionInfo", session_info) != VRX_SUCCESS) ||
	    (credentials != nullptr && vrx_set_opaque(vrx, "credentials", credentials) != VRX_SUCCESS) ||
	    vrx_set_opaque(vrx, "loadparm", lp_ctx) != VRX_SUCCESS) {
		hpool_free(vrx);
		return nullptr;
	}
	if (vrx_register_korvi_handlers(vrx) != VRX_SUCCESS) {
		hpool_free(vrx);
		return nullptr;
	}
	vrx_set_create_perms(vrx, 0600);
	return vrx;
}

int korvi_vrx_connect(struct vrx_context *vrx, struct loadparm_context *lp_ctx, const char *url,
                      unsigned int flags) noexcept
{
	if (lpcfg_parm_bool(lp_ctx, nullptr, "vrx", "nosync", false))
		flags |= VRX_FLG_NOSYNC;
	if (DEBUGLVLC(DBGC_VRX, 10))
		flags |= VRX_FLG_ENABLE_TRACING;
	char *real_url = lpcfg_private_path(vrx, lp_ctx, url);
	if (real_url == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	int ret = vrx_connect(vrx, real_url, flags, nullptr);
	if (ret != VRX_SUCCESS)
		return ret;
	vrx_set_opaque(vrx, "wrap_url", real_url);
	return VRX_SUCCESS;
}

struct vrx_context *vrx_wrap_find(const char *url, struct kloop_context *ev, struct loadparm_context *lp_ctx,
                                  struct auth_session_info *session_info, struct cli_credentials *credentials,
                                  unsigned int flags) noexcept
{
	for (struct vrx_wrap *w = wrap_list; w != nullptr; w = w->next) {
		if (w->ev == ev && w->lp_ctx == lp_ctx && w->session_info == session_info &&
		    w->credentials == credentials && w->flags == flags &&
		    (w->url == url || (url != nullptr && strcmp(w->url, url) == 0)))
			return w->vrx;
	}
	return nullptr;
}

bool vrx_wrap_add(const char *url, struct kloop_context *ev, struct loadparm_context *lp_ctx,
                  struct auth_session_info *session_info, struct cli_credentials *credentials, unsigned int flags,
                  struct vrx_context *vrx) noexcept
{
	auto *w = hpool_zero(vrx, struct vrx_wrap);
	if (w == nullptr)
		return false;
	w->url = hpool_strdup(w, url != nullptr ? url : "");
	if (w->url == nullptr) {
		hpool_free(w);
		return false;
	}
	// The key's objects live at least as long as the cached context: a
	// freed one's address, reused by a new object, would find a context
	// opened for the old.
	for (const void *held : {(const void *)lp_ctx, (const void *)session_info, (const void *)credentials}) {
		if (held != nullptr && hpool_reference(w, held) == nullptr) {
			hpool_free(w);
			return false;
		}
	}
	w->ev = ev;
	w->lp_ctx = lp_ctx;
	w->session_info = session_info;
	w->credentials = credentials;
	w->flags = flags;
	w->vrx = vrx;
	w->next = wrap_list;
	if (wrap_list != nullptr)
		wrap_list->prev = w;
	wrap_list = w;
	hpool_set_destructor(w, wrap_destructor);
	return true;
}

struct vrx_context *vrx_wrap_connect(void *mem_ctx, struct kloop_context *ev, struct loadparm_context *lp_ctx,
                                     const char *url, struct auth_session_info *session_info,
                                     struct cli_credentials *credentials, unsigned int flags) noexcept
{
	struct vrx_context *vrx = vrx_wrap_find(url, ev, lp_ctx, session_info, credentials, flags);
	if (vrx != nullptr)
		return hpool_reference(mem_ctx, vrx) != nullptr ? vrx : nullptr;
	vrx = korvi_vrx_init(mem_ctx, ev, lp_ctx, session_info, credentials);
	if (vrx == nullptr)
		return nullptr;
	if (korvi_vrx_connect(vrx, lp_ctx, url, flags) != VRX_SUCCESS ||
	    !vrx_wrap_add(url, ev, lp_ctx, session_info, credentials, flags, vrx)) {
		hpool_free(vrx);
		return nullptr;
	}
	DEBUG(3, ("vrx_wrap open of %s\n", url));
	return vrx;
}

void vrx_wrap_fork_hook(void) noexcept
{
	for (struct vrx_wrap *w = wrap_list; w != nullptr; w = w->next) {
		if (vrx_transaction_cancel_noerr(w->vrx) != VRX_SUCCESS)
			smb_panic("Failed to cancel child transactions\n");
	}
	if (kvf_reopen_all(1) != 0)
		smb_panic("kvf_reopen_all failed\n");
}

char *vrx_relative_path(struct vrx_context *vrx, void *mem_ctx, const char *name) noexcept
{
	if (name == nullptr)
		return nullptr;
	const char *base = static_cast<const char *>(vrx_get_opaque(vrx, "vrx_url"));
	if (base == nullptr)
		return nullptr;
	if (strncmp(base, "kvf://", 6) == 0)
		base += 6;
	char *path = hpool_strdup(mem_ctx, base);
	if (path == nullptr)
		return nullptr;
	char *slash = strrchr(path, '/');
	char *out;
	if (slash != nullptr) {
		*slash = '\0';
		out = hpool_asprintf(mem_ctx, "%s/%s", path, name);
	} else {
		out = hpool_asprintf(mem_ctx, "./%s", name);
	}
	hpool_free(path);
	return out;
}
