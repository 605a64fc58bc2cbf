// Searches and changes over the directory database with the helper flags
// turned into request controls, changes wrapped in an automatic transaction,
// and the counted-search shortcuts of the SAM code.

#include <cstdarg>
#include <cstring>
#include <strings.h>

#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/fault.h>
#include <korvi/gendb.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/security.h>
#include <korvi/vrx_module.h>

#include "os/narrow.h"

#include "dsdb/groups.h"
#include "vrx/vrx_private.h"
#include "os/enum_range.h"

namespace {

struct flag_control {
	uint32_t bit;
	const char *oid;
	bool critical;
};

// Examined in this order; a caller sees the controls in this order too.
constexpr flag_control flag_controls[] = {
        {DSDB_SEARCH_SEARCH_ALL_PARTITIONS, VRX_CONTROL_SEARCH_OPTIONS_OID, true},
        {DSDB_FLAG_PRIVATE_CONTROL_C, DSDB_CONTROL_PRIVATE_C_OID, false},
        {DSDB_SEARCH_SHOW_DELETED_OBJECTS, VRX_CONTROL_SHOW_DELETED_OID, true},
        {DSDB_SEARCH_SHOW_RECYCLED_OBJECTS, VRX_CONTROL_SHOW_RECYCLED_OID, false},
        {DSDB_FLAG_PRIVATE_CONTROL_A, DSDB_CONTROL_PRIVATE_A_OID, false},
        {DSDB_SEARCH_EXTENDED_DN, VRX_CONTROL_EXTENDED_DN_OID, true},
        {DSDB_SEARCH_REVEAL_INTERNAL, VRX_CONTROL_REVEAL_INTERNALS, false},
        {DSDB_MODIFY_WITH_RELAX, VRX_CONTROL_RELAX_OID, false},
        {DSDB_MODIFY_PERMISSIVE_MODIFY, VRX_CONTROL_PERMISSIVE_MODIFY_OID, false},
        {DSDB_FLAG_SYSTEM_OPERATION, DSDB_CONTROL_SYSTEM_OPERATION_OID, false},
        {DSDB_DELETE_WHOLE_TREE, VRX_CONTROL_TREE_DELETE_OID, false},
        {DSDB_FLAG_PROVISION_CONTROL, VRX_CONTROL_PROVISION_OID, false},
        {DSDB_FLAG_PRIVATE_CONTROL_B, DSDB_CONTROL_PRIVATE_B_OID, true},
        {DSDB_FLAG_PRIVATE_CONTROL_D, DSDB_CONTROL_PRIVATE_D_OID, false},
        {DSDB_ADD_PARTIAL_REPLICA, DSDB_CONTROL_PARTIAL_REPLICA_OID, false},
};

// The bits of flag_controls: a search with none of them set adds no control.
constexpr uint32_t control_bits()
{
	uint32_t all = 0;
	for (const auto &fc : flag_controls)
		all |= fc.bit;
	return all;
}

constexpr bool control_bits_distinct()
{
	uint32_t seen = 0;
	for (const auto &fc : flag_controls) {
		if ((seen & fc.bit) != 0 || fc.bit == 0)
			return false;
		seen |= fc.bit;
	}
	return true;
}
static_assert(control_bits_distinct(), "each flag adds its own control");

int oom(struct vrx_context *vrx)
{
	return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "vrx out of memory", __FILE__, __LINE__);
}

// The data of the control of that flag, under the request; false without
// memory.
bool control_data(struct vrx_request *req, uint32_t bit, void **data)
{
	*data = nullptr;
	if (bit == DSDB_SEARCH_SEARCH_ALL_PARTITIONS) {
		auto *opts = hpool_zero(req, struct vrx_search_options_control);
		if (opts == nullptr)
			return false;
		opts->search_options = 2;
		*data = opts;
	} else if (bit == DSDB_SEARCH_EXTENDED_DN) {
		auto *ext = hpool_zero(req, struct vrx_extended_dn_control);
		if (ext == nullptr)
			return false;
		ext->type = 1;
		*data = ext;
	}
	return true;
}

// Calls add(fc) for each control of the table whose bit is in wanted, in
// the table's order, until one returns other than VRX_SUCCESS, which is
// then the result. Most searches set one flag of the table or none: the
// walk ends at the last one set.
template <class F> int each_flag_control(uint32_t wanted, F &&add)
{
	for (const auto &fc : flag_controls) {
		if (wanted == 0)
			break;
		if ((wanted & fc.bit) == 0)
			continue;
		wanted &= ~fc.bit;
		int ret = add(fc);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	return VRX_SUCCESS;
}

// The controls of the flags in wanted for a request that has none yet, as
// adding them one at a time would leave them (an array under the request,
// each control a chunk of its own under the array, each control's data
// under the request), but with one array instead of one made and left
// behind for each control, and the OIDs of the table referenced instead of
// copied: nothing frees or changes a control's OID.
int add_first_controls(struct vrx_request *req, uint32_t wanted)
{
	size_t count = 0;
	for (uint32_t w = wanted; w != 0; w &= w - 1)
		count++;
	KORVI_BOUND(count <= 32);
	auto **ctrls = hpool_array(req, struct vrx_control *, count + 1);
	if (ctrls == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	unsigned n = 0;
	int ret = each_flag_control(wanted, [&](const flag_control &fc) {
		auto *c = hpool_zero(ctrls, struct vrx_control);
		void *data = nullptr;
		if (c == nullptr || !control_data(req, fc.bit, &data))
			return VRX_ERR_OPERATIONS_ERROR;
		c->oid = fc.oid;
		c->critical = fc.critical ? 1 : 0;
		c->data = data;
		ctrls[n++] = c;
		return VRX_SUCCESS;
	});
	if (ret != VRX_SUCCESS) {
		hpool_free(ctrls);
		return ret;
	}
	ctrls[n] = nullptr;
	req->controls = ctrls;
	return VRX_SUCCESS;
}

int run_change(struct vrx_context *vrx, int built, struct vrx_request *req, uint32_t dsdb_flags)
{
	if (built != VRX_SUCCESS)
		return built;
	int ret = dsdb_request_add_controls(req, dsdb_flags);
	if (ret == VRX_SUCCESS)
		ret = dsdb_autotransaction_request(vrx, req);
	hpool_free(req);
	return ret;
}

// The search of dsdb_search() for a filter tree into res, made with a
// request under owner, which it frees; res holds what was found even when
// the search failed, and is the caller's to free.
int run_search(struct vrx_context *vrx, void *owner, struct vrx_result *res, struct vrx_dn *basedn,
               enum vrx_scope scope, struct vrx_parse_tree *tree, const char *const *attrs, uint32_t dsdb_flags)
{
	struct vrx_request *req = nullptr;
	int ret = vrx_build_search_req_ex(&req, vrx, owner, basedn, scope, tree, attrs, nullptr, res,
	                                  vrx_search_default_callback, nullptr);
	if (ret != VRX_SUCCESS)
		return ret;
	ret = dsdb_request_add_controls(req, dsdb_flags);
	if (ret != VRX_SUCCESS) {
		vrx_reset_err_string(vrx);
		hpool_free(req);
		return ret;
	}
	ret = vrx_request(vrx, req);
	if (ret == VRX_SUCCESS)
		ret = vrx_wait(req->handle, VRX_WAIT_ALL);
	hpool_free(req);
	if (ret != VRX_SUCCESS)
		return ret;
	if (dsdb_flags & DSDB_SEARCH_EXACTLY_ONE) {
		if (res->count != 1) {
			int code = res->count == 0 ? VRX_ERR_NO_SUCH_OBJECT : VRX_ERR_CONSTRAINT_VIOLATION;
			vrx_reset_err_string(vrx);
			return code;
		}
	}
	return VRX_SUCCESS;
}

// A search of all partitions names no base: the caller's flags and base
// that say both are refused (the error set), not searched.
bool check_partitions(struct vrx_context *vrx, struct vrx_dn *basedn, uint32_t dsdb_flags)
{
	if ((dsdb_flags & DSDB_SEARCH_SEARCH_ALL_PARTITIONS) != 0 && basedn != nullptr) {
		vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "a search of all partitions takes no base DN", __FILE__,
		             __LINE__);
		return false;
	}
	return true;
}

// A context for one search and its result record; false (the error set)
// without memory.
bool search_start(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn, uint32_t dsdb_flags, HPOOL_CTX **tmp,
                  struct vrx_result **res)
{
	*tmp = nullptr;
	*res = nullptr;
	if (!check_partitions(vrx, basedn, dsdb_flags))
		return false;
	*tmp = hpool_new(mem_ctx);
	*res = *tmp != nullptr ? hpool_zero(*tmp, struct vrx_result) : nullptr;
	if (*res == nullptr) {
		hpool_free(*tmp);
		oom(vrx);
		return false;
	}
	return true;
}

int search_v(struct vrx_context *vrx, void *mem_ctx, struct vrx_result **_res, struct vrx_dn *basedn,
             enum vrx_scope scope, const char *const *attrs, uint32_t dsdb_flags, const char *exp_fmt, va_list ap)
{
	HPOOL_CTX *tmp = nullptr;
	struct vrx_result *res = nullptr;
	if (!search_start(vrx, mem_ctx, basedn, dsdb_flags, &tmp, &res))
		return VRX_ERR_OPERATIONS_ERROR;
	char *expression = nullptr;
	if (exp_fmt != nullptr) {
		expression = hpool_vasprintf(tmp, exp_fmt, ap);
		if (expression == nullptr) {
			hpool_free(tmp);
			return oom(vrx);
		}
	}
	struct vrx_parse_tree *tree = vrx_parse_tree(tmp, expression);
	if (tree == nullptr) {
		vrx_set_errstring(vrx, "Unable to parse search expression");
		hpool_free(tmp);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	int ret = run_search(vrx, tmp, res, basedn, scope, tree, attrs, dsdb_flags);
	if (ret == VRX_SUCCESS)
		*_res = hpool_steal(mem_ctx, res);
	hpool_free(tmp);
	return ret;
}

// A counted search asking for one attribute (all when attr_name is NULL).
int search_attr_v(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn, const char *attr_name,
                  struct vrx_message ***res, const char *format, va_list ap) KORVI_PRINTF(6, 0);

int search_attr_v(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn, const char *attr_name,
                  struct vrx_message ***res, const char *format, va_list ap)
{
	const char *attrs[2] = {attr_name, nullptr};
	return gendb_search_v(vrx, mem_ctx, basedn, res, attr_name != nullptr ? attrs : nullptr, format, ap);
}

// The one result of a counted search when exactly one entry matched.
struct vrx_message *single(int count, struct vrx_message **res, const char *attr, const char *format)
{
	if (count > 1)
		DEBUG(1, ("samdb: search for %s %s not single valued (count=%d)\n", attr, format ? format : "", count));
	return count == 1 ? res[0] : nullptr;
}

} // namespace

extern "C" {

KORVI_EXPORT int dsdb_request_add_controls(struct vrx_request *req, uint32_t dsdb_flags) noexcept
{
	if (req == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	uint32_t wanted = dsdb_flags & control_bits();
	if (wanted == 0)
		return VRX_SUCCESS;
	if (req->controls == nullptr)
		return add_first_controls(req, wanted);
	return each_flag_control(wanted, [req](const flag_control &fc) {
		void *data = nullptr;
		if (!control_data(req, fc.bit, &data))
			return VRX_ERR_OPERATIONS_ERROR;
		return vrx_request_add_control(req, fc.oid, fc.critical, data);
	});
}

KORVI_EXPORT int dsdb_autotransaction_request(struct vrx_context *vrx, struct vrx_request *req) noexcept
{
	return korvi::vrx::autotransaction_request(vrx, req);
}

KORVI_EXPORT int dsdb_add(struct vrx_context *vrx, const struct vrx_message *message, uint32_t dsdb_flags) noexcept
{
	struct vrx_request *req = nullptr;
	int built = vrx_build_add_req(&req, vrx, vrx, message, nullptr, nullptr, vrx_op_default_callback, nullptr);
	return run_change(vrx, built, req, dsdb_flags);
}

KORVI_EXPORT int dsdb_modify(struct vrx_context *vrx, const struct vrx_message *message, uint32_t dsdb_flags) noexcept
{
	struct vrx_request *req = nullptr;
	int built = vrx_build_mod_req(&req, vrx, vrx, message, nullptr, nullptr, vrx_op_default_callback, nullptr);
	return run_change(vrx, built, req, dsdb_flags);
}

KORVI_EXPORT int dsdb_delete(struct vrx_context *vrx, struct vrx_dn *dn, uint32_t dsdb_flags) noexcept
{
	struct vrx_request *req = nullptr;
	int built = vrx_build_del_req(&req, vrx, vrx, dn, nullptr, nullptr, vrx_op_default_callback, nullptr);
	return run_change(vrx, built, req, dsdb_flags);
}

KORVI_EXPORT int dsdb_replace(struct vrx_context *vrx, struct vrx_message *msg, uint32_t dsdb_flags) noexcept
{
	if (msg == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	for (uint32_t i = 0; i < msg->num_elements; i++)
		msg->elements[i].flags = (msg->elements[i].flags & ~uint32_t{VRX_FLAG_MOD_MASK}) | VRX_FLAG_MOD_REPLACE;
	return dsdb_modify(vrx, msg, dsdb_flags);
}

KORVI_EXPORT int dsdb_search_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_result **_result,
                                struct vrx_dn *basedn, const char *const *attrs, uint32_t dsdb_flags) noexcept
{
	auto *res = hpool_zero(mem_ctx, struct vrx_result);
	if (res == nullptr)
		return oom(vrx);
	// The filter of a search without one, "(|(objectClass=*)(distinguishedName=*))"
	// as its parse gives it: a base search by DN makes it for every lookup,
	// and the request only borrows it until the search is over.
	struct vrx_parse_tree leaves[2] = {};
	struct vrx_parse_tree *children[2] = {&leaves[0], &leaves[1]};
	leaves[0].operation = VRX_OP_PRESENT;
	leaves[0].u.present.attr = "objectClass";
	leaves[1].operation = VRX_OP_PRESENT;
	leaves[1].u.present.attr = "distinguishedName";
	struct vrx_parse_tree tree = {};
	tree.operation = VRX_OP_OR;
	tree.u.list.num_children = 2;
	tree.u.list.children = children;
	struct vrx_request *req = nullptr;
	int ret = vrx_build_search_req_ex(&req, vrx, res, basedn, VRX_SCOPE_BASE, &tree, attrs, nullptr, res,
	                                  vrx_search_default_callback, nullptr);
	if (ret == VRX_SUCCESS)
		ret = dsdb_request_add_controls(req, dsdb_flags);
	if (ret == VRX_SUCCESS)
		ret = vrx_request(vrx, req);
	if (ret == VRX_SUCCESS)
		ret = vrx_wait(req->handle, VRX_WAIT_ALL);
	hpool_free(req);
	if (ret != VRX_SUCCESS) {
		hpool_free(res);
		return ret;
	}
	*_result = res;
	return VRX_SUCCESS;
}

KORVI_EXPORT int dsdb_search_by_dn_guid(struct vrx_context *vrx, void *mem_ctx, struct vrx_result **_result,
                                        const struct GUID *guid, const char *const *attrs, uint32_t dsdb_flags) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	char *gs = tmp != nullptr && guid != nullptr ? GUID_string(tmp, guid) : nullptr;
	struct vrx_dn *dn = gs != nullptr ? vrx_dn_new_fmt(tmp, vrx, "<GUID=%s>", gs) : nullptr;
	if (dn == nullptr) {
		hpool_free(tmp);
		return oom(vrx);
	}
	int ret = dsdb_search_dn(vrx, mem_ctx, _result, dn, attrs, dsdb_flags);
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int dsdb_search(struct vrx_context *vrx, void *mem_ctx, struct vrx_result **_result, struct vrx_dn *basedn,
                             enum vrx_scope scope, const char *const *attrs, uint32_t dsdb_flags, const char *exp_fmt,
                             ...) noexcept
{
	scope = korvi::vrx::search_scope(scope);
	va_list ap;
	va_start(ap, exp_fmt);
	int ret = search_v(vrx, mem_ctx, _result, basedn, scope, attrs, dsdb_flags, exp_fmt, ap);
	va_end(ap);
	return ret;
}

KORVI_EXPORT int dsdb_search_one(struct vrx_context *vrx, void *mem_ctx, struct vrx_message **msg,
                                 struct vrx_dn *basedn, enum vrx_scope scope, const char *const *attrs,
                                 uint32_t dsdb_flags, const char *exp_fmt, ...) noexcept
{
	scope = korvi::vrx::search_scope(scope);
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_result *res = nullptr;
	va_list ap;
	va_start(ap, exp_fmt);
	int ret = search_v(vrx, tmp, &res, basedn, scope, attrs, dsdb_flags | DSDB_SEARCH_EXACTLY_ONE, exp_fmt, ap);
	va_end(ap);
	if (ret == VRX_SUCCESS)
		*msg = hpool_steal(mem_ctx, res->msgs[0]);
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT const char *samdb_search_string_v(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                               const char *attr_name, const char *format, va_list ap) noexcept
{
	struct vrx_message **res = nullptr;
	int count = search_attr_v(vrx, mem_ctx, basedn, attr_name, &res, format, ap);
	struct vrx_message *msg = single(count, res, attr_name, format);
	if (msg == nullptr) {
		hpool_free(res);
		return nullptr;
	}
	return vrx_msg_find_attr_as_string(msg, attr_name, nullptr);
}

KORVI_EXPORT const char *samdb_search_string(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                             const char *attr_name, const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	const char *s = samdb_search_string_v(vrx, mem_ctx, basedn, attr_name, format, ap);
	va_end(ap);
	return s;
}

KORVI_EXPORT struct vrx_dn *samdb_search_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                            const char *format, ...) noexcept
{
	struct vrx_message **res = nullptr;
	va_list ap;
	va_start(ap, format);
	int count = gendb_search_v(vrx, mem_ctx, basedn, &res, nullptr, format, ap);
	va_end(ap);
	struct vrx_dn *dn = count == 1 ? hpool_steal(mem_ctx, res[0]->dn) : nullptr;
	hpool_free(res);
	return dn;
}

KORVI_EXPORT struct dom_sid *samdb_search_dom_sid(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                                  const char *attr_name, const char *format, ...) noexcept
{
	struct vrx_message **res = nullptr;
	va_list ap;
	va_start(ap, format);
	int count = search_attr_v(vrx, mem_ctx, basedn, attr_name, &res, format, ap);
	va_end(ap);
	struct vrx_message *msg = single(count, res, attr_name, format);
	struct dom_sid *sid = msg != nullptr ? samdb_result_dom_sid(mem_ctx, msg, attr_name) : nullptr;
	hpool_free(res);
	return sid;
}

KORVI_EXPORT int samdb_search_count(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn, const char *format,
                                    ...) noexcept
{
	const char *attrs[] = {nullptr};
	struct vrx_message **res = nullptr;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return -1;
	va_list ap;
	va_start(ap, format);
	int count = gendb_search_v(vrx, tmp, basedn, &res, attrs, format, ap);
	va_end(ap);
	hpool_free(tmp);
	return count;
}

KORVI_EXPORT unsigned int samdb_search_uint(struct vrx_context *vrx, void *mem_ctx, unsigned int default_value,
                                            struct vrx_dn *basedn, const char *attr_name, const char *format,
                                            ...) noexcept
{
	struct vrx_message **res = nullptr;
	va_list ap;
	va_start(ap, format);
	int count = search_attr_v(vrx, mem_ctx, basedn, attr_name, &res, format, ap);
	va_end(ap);
	unsigned int v = count == 1 ? vrx_msg_find_attr_as_uint(res[0], attr_name, default_value) : default_value;
	hpool_free(res);
	return v;
}

KORVI_EXPORT int64_t samdb_search_int64(struct vrx_context *vrx, void *mem_ctx, int64_t default_value,
                                        struct vrx_dn *basedn, const char *attr_name, const char *format, ...) noexcept
{
	struct vrx_message **res = nullptr;
	va_list ap;
	va_start(ap, format);
	int count = search_attr_v(vrx, mem_ctx, basedn, attr_name, &res, format, ap);
	va_end(ap);
	int64_t v = count == 1 ? vrx_msg_find_attr_as_int64(res[0], attr_name, default_value) : default_value;
	hpool_free(res);
	return v;
}

KORVI_EXPORT int samdb_search_string_multiple(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                              const char ***strs, const char *attr_name, const char *format,
                                              ...) noexcept
{
	struct vrx_message **res = nullptr;
	va_list ap;
	va_start(ap, format);
	int count = search_attr_v(vrx, mem_ctx, basedn, attr_name, &res, format, ap);
	va_end(ap);
	if (count <= 0)
		return count;
	for (int i = 0; i < count; i++) {
		if (res[i]->num_elements != 1) {
			DEBUG(1, ("samdb: search for %s %s not single valued\n", attr_name, format ? format : ""));
			hpool_free(res);
			return -1;
		}
	}
	auto **out = hpool_array(mem_ctx, const char *, (size_t)count + 1);
	if (out == nullptr) {
		hpool_free(res);
		return -1;
	}
	for (int i = 0; i < count; i++)
		out[i] = vrx_msg_find_attr_as_string(res[i], attr_name, nullptr);
	out[count] = nullptr;
	*strs = out;
	return count;
}

KORVI_EXPORT int samdb_search_domain(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                     struct vrx_message ***res, const char *const *attrs,
                                     const struct dom_sid *domain_sid, const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	int count = gendb_search_v(vrx, mem_ctx, basedn, res, attrs, format, ap);
	va_end(ap);
	if (count < 0)
		return count;
	int i = 0;
	while (i < count) {
		struct dom_sid *sid = samdb_result_dom_sid(mem_ctx, (*res)[i], "objectSid");
		bool keep = sid != nullptr && dom_sid_in_domain(domain_sid, sid);
		hpool_free(sid);
		if (keep) {
			i++;
			continue;
		}
		(*res)[i] = (*res)[count - 1];
		count--;
	}
	return count;
}

KORVI_EXPORT NTSTATUS dsdb_vrx_err_to_ntstatus(int err) noexcept
{
	switch (err) {
	case 0:
		return NT_STATUS_OK;
	case 2:
		return NT_STATUS_DEVICE_PROTOCOL_ERROR;
	case 3:
		return NT_STATUS_IO_TIMEOUT;
	case 4:
	case 11:
		return NT_STATUS_BUFFER_TOO_SMALL;
	case 5:
	case 6:
		return NT_STATUS_REVISION_MISMATCH;
	case 7:
	case 12:
		return NT_STATUS_NOT_SUPPORTED;
	case 8:
	case 13:
	case 14:
	case 48:
	case 49:
	case 50:
	case 53:
		return NT_STATUS_ACCESS_DENIED;
	case 10:
	case 16:
		return NT_STATUS_NOT_FOUND;
	case 17:
	case 18:
	case 19:
	case 21:
	case 34:
	case 64:
	case 65:
	case 66:
	case 67:
		return NT_STATUS_INVALID_PARAMETER;
	case 20:
	case 68:
		return NT_STATUS_ERROR_DS_OBJ_STRING_NAME_EXISTS;
	case 32:
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	case 51:
		return NT_STATUS_NETWORK_BUSY;
	default:
		return NT_STATUS_UNSUCCESSFUL;
	}
}

KORVI_EXPORT bool dsdb_attr_in_parse_tree(const struct vrx_parse_tree *tree, const char *attr) noexcept
{
	if (tree == nullptr || attr == nullptr)
		return false;
	// Filters nest at most VRX_PARSE_TREE_MAX_DEPTH levels, so the walk's
	// depth is bounded by the parser.
	switch (tree->operation) {
	case VRX_OP_AND:
	case VRX_OP_OR:
		for (uint32_t i = 0; i < tree->u.list.num_children; i++)
			if (dsdb_attr_in_parse_tree(tree->u.list.children[i], attr))
				return true;
		return false;
	case VRX_OP_NOT:
		return dsdb_attr_in_parse_tree(tree->u.isnot.child, attr);
	case VRX_OP_EQUALITY:
	case VRX_OP_GREATER:
	case VRX_OP_LESS:
	case VRX_OP_APPROX:
		return strcasecmp(tree->u.equality.attr, attr) == 0;
	case VRX_OP_SUBSTRING:
		return strcasecmp(tree->u.substring.attr, attr) == 0;
	case VRX_OP_EXTENDED:
		return tree->u.extended.attr != nullptr && strcasecmp(tree->u.extended.attr, attr) == 0;
	default:
		return false;
	}
}

KORVI_EXPORT bool is_attr_in_list(const char *const *attrs, const char *attr) noexcept
{
	for (size_t i = 0; attrs != nullptr && attrs[i] != nullptr; i++)
		if (strcasecmp(attrs[i], attr) == 0)
			return true;
	return false;
}

KORVI_EXPORT int samdb_vrx_val_case_cmp(const char *s, struct vrx_val *v) noexcept
{
	size_t n = strlen(s);
	if (n > v->length)
		return 1;
	return strncasecmp(s, (const char *)v->data, v->length);
}

} // extern "C"

namespace korvi::dsdb {

int search_tree(struct vrx_context *vrx, void *mem_ctx, struct vrx_result **result, struct vrx_dn *basedn,
                enum vrx_scope scope, struct vrx_parse_tree *tree, const char *const *attrs,
                uint32_t dsdb_flags) noexcept
{
	if (!check_partitions(vrx, basedn, dsdb_flags))
		return VRX_ERR_OPERATIONS_ERROR;
	// With its filter made, the search needs no context of its own: the
	// request goes under the result, and is freed when it is done.
	auto *res = hpool_zero(mem_ctx, struct vrx_result);
	if (res == nullptr)
		return oom(vrx);
	int ret = run_search(vrx, res, res, basedn, scope, tree, attrs, dsdb_flags);
	if (ret != VRX_SUCCESS) {
		hpool_free(res);
		return ret;
	}
	*result = res;
	return VRX_SUCCESS;
}

equality_and::equality_and(const char *attr1, const char *value1, const char *attr2, const char *value2) noexcept
    : top_(), leaves_(), children_{&leaves_[0], &leaves_[1]}
{
	top_.operation = VRX_OP_AND;
	top_.u.list.num_children = 2;
	top_.u.list.children = children_;
	const char *const pairs[2][2] = {{attr1, value1}, {attr2, value2}};
	for (int i = 0; i < 2; i++) {
		leaves_[i].operation = VRX_OP_EQUALITY;
		leaves_[i].u.equality.attr = pairs[i][0];
		leaves_[i].u.equality.value = {(uint8_t *)const_cast<char *>(pairs[i][1]), 0};
		// No stored value is longer than 32 bits, so such a value matches
		// nothing: an empty OR says so, where a cut value could match another.
		if (!korvi::narrow_to(strlen(pairs[i][1]), &leaves_[i].u.equality.value.length)) {
			top_.operation = VRX_OP_OR;
			top_.u.list.num_children = 0;
		}
	}
}

} // namespace korvi::dsdb
