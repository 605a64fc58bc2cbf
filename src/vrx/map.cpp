// The mapping module: its state, the attribute and class rules, and the
// translation of names, values and DNs between the local view and the
// remote part, with the request builders the change and search paths share.
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <korvi/hpool.h>
#include <korvi/vrx_map.h>

#include "os/narrow.h"

#include "os/alias.h"

namespace {

constexpr const char MAP_DN_NAME[] = "@MAP";
constexpr const char IS_MAPPED[] = "isMapped";

void map_oom(struct vrx_module *module)
{
	vrx_set_errstring(vrx_module_get_ctx(module), "Out of Memory");
}

struct vrx_map_context *context_of(struct vrx_module *module)
{
	auto *p = static_cast<struct map_private *>(vrx_module_get_private(module));
	return p != nullptr ? p->context : nullptr;
}

// A rule's remote name, for the types that have one.
const char *remote_name_of(const struct vrx_map_attribute *map)
{
	switch (map->type) {
	case VRX_MAP_RENAME:
	case VRX_MAP_RENAME_UNLESS_ADD:
		return map->u.rename.remote_name;
	case VRX_MAP_CONVERT:
		return map->u.convert.remote_name;
	default:
		return nullptr;
	}
}

// The DN with the trailing components of one base replaced by another;
// the copy alone without both bases.
struct vrx_dn *move_base(struct vrx_module *module, void *mem_ctx, struct vrx_dn *dn, struct vrx_dn *from,
                         struct vrx_dn *to)
{
	struct vrx_dn *n = vrx_dn_copy(mem_ctx, dn);
	if (n == nullptr || !vrx_dn_validate(n)) {
		hpool_free(n);
		return nullptr;
	}
	if (!map_check_local_db(module))
		return n;
	int from_n = vrx_dn_get_comp_num(from);
	if (from_n < 0 || !vrx_dn_remove_base_components(n, (unsigned)from_n) || !vrx_dn_add_base(n, to)) {
		hpool_free(n);
		return nullptr;
	}
	return n;
}

struct vrx_dn *map_dn_to_remote_base(struct vrx_module *module, void *mem_ctx, struct vrx_dn *dn)
{
	const struct vrx_map_context *data = context_of(module);
	return move_base(module, mem_ctx, dn, data->local_base, data->remote_base);
}

struct vrx_dn *map_dn_to_local_base(struct vrx_module *module, void *mem_ctx, struct vrx_dn *dn)
{
	const struct vrx_map_context *data = context_of(module);
	return move_base(module, mem_ctx, dn, data->remote_base, data->local_base);
}

// A DN value translated without a change of base, as its text.
struct vrx_val map_dn_value(struct vrx_module *module, void *mem_ctx, const struct vrx_val *val, bool to_remote)
{
	struct vrx_val out = {nullptr, 0};
	struct vrx_dn *dn = vrx_dn_from_vrx_val(mem_ctx, vrx_module_get_ctx(module), val);
	if (dn == nullptr || !vrx_dn_validate(dn)) {
		hpool_free(dn);
		return out;
	}
	struct vrx_dn *n = to_remote ? vrx_dn_map_local(module, mem_ctx, dn) : vrx_dn_map_remote(module, mem_ctx, dn);
	hpool_free(dn);
	if (n == nullptr)
		return out;
	char *text = vrx_dn_alloc_linearized(mem_ctx, n);
	hpool_free(n);
	if (text != nullptr) {
		if (korvi::narrow_to(strlen(text), &out.length))
			out.data = reinterpret_cast<uint8_t *>(text);
		else
			hpool_free(text);
	}
	return out;
}

struct vrx_val map_dn_value_to_remote(struct vrx_module *module, void *mem_ctx, const struct vrx_val *val)
{
	return map_dn_value(module, mem_ctx, val, true);
}

struct vrx_val map_dn_value_to_local(struct vrx_module *module, void *mem_ctx, const struct vrx_val *val)
{
	return map_dn_value(module, mem_ctx, val, false);
}

// A class name through the class map, looked up by local (to_remote) or by
// remote name; a copy of the value without an entry.
struct vrx_val map_class_value(struct vrx_module *module, void *mem_ctx, const struct vrx_val *val, bool to_remote)
{
	const struct vrx_map_context *data = context_of(module);
	for (const struct vrx_map_class *c = data->class_maps;
	     c != nullptr && (to_remote ? c->local_name : c->remote_name) != nullptr; c++) {
		const char *from = to_remote ? c->local_name : c->remote_name;
		if (strlen(from) == val->length && strncasecmp(from, (const char *)val->data, val->length) == 0) {
			const char *to = to_remote ? c->remote_name : c->local_name;
			struct vrx_val out = {nullptr, 0};
			if (to == nullptr)
				return out;
			char *s = hpool_strdup(mem_ctx, to);
			if (s != nullptr) {
				if (korvi::narrow_to(strlen(s), &out.length))
					out.data = reinterpret_cast<uint8_t *>(s);
				else
					hpool_free(s);
			}
			return out;
		}
	}
	return vrx_val_dup(mem_ctx, val);
}

struct vrx_val map_class_value_to_remote(struct vrx_module *module, void *mem_ctx, const struct vrx_val *val)
{
	return map_class_value(module, mem_ctx, val, true);
}

struct vrx_val map_class_value_to_local(struct vrx_module *module, void *mem_ctx, const struct vrx_val *val)
{
	return map_class_value(module, mem_ctx, val, false);
}

bool value_is(const struct vrx_val *v, const char *s, bool ignore_case)
{
	size_t n = strlen(s);
	return v->length == n &&
	       (ignore_case ? strncasecmp(s, (const char *)v->data, n) == 0 : memcmp(s, v->data, n) == 0);
}

int class_oom(struct vrx_module *module)
{
	return vrx_error_at(vrx_module_get_ctx(module), VRX_ERR_OPERATIONS_ERROR, "vrx out of memory", __FILE__,
	                    __LINE__);
}

void map_class_build_remote(struct vrx_module *module, const char *local_attr, const struct vrx_message *old,
                            struct vrx_message *remote, struct vrx_message *)
{
	const struct vrx_map_context *data = context_of(module);
	const struct vrx_message_element *oc = vrx_msg_find_element(old, "objectClass");
	if (oc == nullptr)
		return;
	void *tmp = hpool_new(remote);
	struct vrx_message *m = tmp != nullptr ? vrx_msg_new(tmp) : nullptr;
	bool extra_seen = data->extra_objectclass == nullptr;
	bool ok = m != nullptr && vrx_msg_add_empty(m, local_attr, 0, nullptr) == VRX_SUCCESS;
	for (uint32_t i = 0; ok && i < oc->num_values; i++) {
		struct vrx_val v = map_class_value_to_remote(module, tmp, &oc->values[i]);
		ok = v.data != nullptr && vrx_msg_add_value(m, local_attr, &v, nullptr) == VRX_SUCCESS;
		if (ok && !extra_seen && value_is(&v, data->extra_objectclass, true))
			extra_seen = true;
	}
	if (ok && !extra_seen) {
		struct vrx_val v = {reinterpret_cast<uint8_t *>(hpool_strdup(tmp, data->extra_objectclass)), 0};
		ok = v.data != nullptr && korvi::narrow_to(strlen(data->extra_objectclass), &v.length) && vrx_msg_add_value(m, local_attr, &v, nullptr) == VRX_SUCCESS;
	}
	if (ok) {
		// The element's values live under tmp, which goes to the remote message.
		ok = vrx_msg_add(remote, &m->elements[0], 0) == VRX_SUCCESS;
	}
	if (!ok) {
		class_oom(module);
		hpool_free(tmp);
	}
}

struct vrx_message_element *map_class_build_local(struct vrx_module *module, void *mem_ctx, const char *local_attr,
                                                  const struct vrx_message *remote)
{
	const struct vrx_map_context *data = context_of(module);
	const struct vrx_message_element *oc = vrx_msg_find_element(remote, "objectClass");
	if (oc == nullptr)
		return nullptr;
	auto *el = hpool_zero(mem_ctx, struct vrx_message_element);
	if (el == nullptr) {
		class_oom(module);
		return nullptr;
	}
	el->name = hpool_strdup(el, local_attr);
	el->values = hpool_array(el, struct vrx_val, oc->num_values ? oc->num_values : 1);
	if (el->name == nullptr || el->values == nullptr) {
		hpool_free(el);
		class_oom(module);
		return nullptr;
	}
	for (uint32_t i = 0; i < oc->num_values; i++) {
		el->values[i] = map_class_value_to_local(module, el->values, &oc->values[i]);
		if (el->values[i].data == nullptr) {
			hpool_free(el);
			class_oom(module);
			return nullptr;
		}
		el->num_values++;
	}
	if (el->num_values > 0 && data->extra_objectclass != nullptr &&
	    value_is(&el->values[el->num_values - 1], data->extra_objectclass, false))
		el->num_values--;
	if (el->num_values == 0) {
		hpool_free(el);
		return nullptr;
	}
	return el;
}

int map_class_filter_to_remote(struct vrx_module *module, void *mem_ctx, struct vrx_parse_tree **new_node,
                               const struct vrx_parse_tree *tree)
{
	struct vrx_map_attribute rule = {};
	rule.local_name = "objectClass";
	rule.type = VRX_MAP_CONVERT;
	rule.u.convert.remote_name = "objectClass";
	rule.u.convert.convert_local = map_class_value_to_remote;
	rule.u.convert.convert_remote = map_class_value_to_local;
	return map_subtree_collect_remote_simple(module, mem_ctx, new_node, tree, &rule);
}

int map_load_bases(struct vrx_module *module, struct vrx_map_context *data, const char *name)
{
	if (name == nullptr)
		return VRX_SUCCESS;
	struct vrx_context *vrx = vrx_module_get_ctx(module);
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr) {
		map_oom(module);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	struct vrx_dn *dn = vrx_dn_new_fmt(tmp, vrx, "%s=%s", MAP_DN_NAME, name);
	if (dn == nullptr || !vrx_dn_validate(dn)) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "vrx_map: Failed to construct '%s' DN!", MAP_DN_NAME);
		hpool_free(tmp);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	static const char *const attrs[] = {"@FROM", "@TO", nullptr};
	struct vrx_result *res = nullptr;
	int ret = vrx_search(vrx, tmp, &res, dn, VRX_SCOPE_BASE, attrs, nullptr);
	if (ret != VRX_SUCCESS) {
		hpool_free(tmp);
		return ret;
	}
	if (res->count != 1) {
		vrx_debug(vrx, VRX_DEBUG_ERROR,
		          res->count == 0 ? "vrx_map: No results for '%s=%s'!"
		                          : "vrx_map: Too many results for '%s=%s'!",
		          MAP_DN_NAME, name);
		hpool_free(tmp);
		return VRX_ERR_CONSTRAINT_VIOLATION;
	}
	auto base = [&](const char *attr) -> struct vrx_dn *
	{
		const struct vrx_val *v = vrx_msg_find_vrx_val(res->msgs[0], attr);
		if (v == nullptr)
			return nullptr;
		struct vrx_dn *d = vrx_dn_from_vrx_val(data, vrx, v);
		if (d != nullptr && !vrx_dn_validate(d)) {
			hpool_free(d);
			d = nullptr;
		}
		return d;
	};
	data->local_base = base("@FROM");
	data->remote_base = base("@TO");
	hpool_free(tmp);
	return VRX_SUCCESS;
}

int map_build_tables(struct vrx_module *module, struct vrx_map_context *data, const struct vrx_map_attribute *attrs,
                     const struct vrx_map_class *ocls)
{
	unsigned n = 0;
	while (attrs != nullptr && attrs[n].local_name != nullptr)
		n++;
	// the caller's rules, "dn", one for "objectClass", the end marker
	data->attribute_maps = hpool_array(data, struct vrx_map_attribute, (size_t)n + 3);
	if (data->attribute_maps == nullptr) {
		map_oom(module);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	memset(data->attribute_maps, 0, sizeof(struct vrx_map_attribute) * ((size_t)n + 3));
	for (unsigned i = 0; i < n; i++)
		data->attribute_maps[i] = attrs[i];
	struct vrx_map_attribute *r = &data->attribute_maps[n];
	r->local_name = "dn";
	r->type = VRX_MAP_CONVERT;
	r->u.convert.remote_name = "dn";
	r->u.convert.convert_local = map_dn_value_to_remote;
	r->u.convert.convert_remote = map_dn_value_to_local;
	r++;
	if (data->extra_objectclass != nullptr) {
		r->local_name = "objectClass";
		r->type = VRX_MAP_GENERATE;
		r->convert_operator = map_class_filter_to_remote;
		r->u.generate.generate_local = map_class_build_local;
		r->u.generate.generate_remote = map_class_build_remote;
		r->u.generate.remote_names[0] = "objectClass";
		r++;
	} else if (ocls != nullptr) {
		r->local_name = "objectClass";
		r->type = VRX_MAP_CONVERT;
		r->u.convert.remote_name = "objectClass";
		r->u.convert.convert_local = map_class_value_to_remote;
		r->u.convert.convert_remote = map_class_value_to_local;
		r++;
	}
	data->class_maps = ocls;
	return VRX_SUCCESS;
}

// One direction of the DN translation.
struct vrx_dn *map_dn(struct vrx_module *module, void *mem_ctx, struct vrx_dn *dn, bool to_remote)
{
	if (dn == nullptr)
		return nullptr;
	struct vrx_context *vrx = vrx_module_get_ctx(module);
	const struct vrx_map_context *data = context_of(module);
	struct vrx_dn *n = vrx_dn_copy(mem_ctx, dn);
	if (n == nullptr) {
		map_oom(module);
		return nullptr;
	}
	int count = vrx_dn_get_comp_num(n);
	for (int i = 0; i < count; i++) {
		const char *name = vrx_dn_get_component_name(dn, (unsigned)i);
		const struct vrx_map_attribute *map =
		        to_remote ? map_attr_find_local(data, name) : map_attr_find_remote(data, name);
		unsigned type = map != nullptr ? map->type : VRX_MAP_KEEP;
		if (type == VRX_MAP_IGNORE || type == VRX_MAP_GENERATE || type > VRX_MAP_RENAME_UNLESS_ADD) {
			vrx_debug(vrx, VRX_DEBUG_ERROR,
			          "vrx_map: VRX_MAP_IGNORE/VRX_MAP_GENERATE attribute '%s' used in DN!", name);
			hpool_free(n);
			return nullptr;
		}
		if (type == VRX_MAP_CONVERT &&
		    (to_remote ? map->u.convert.convert_local : map->u.convert.convert_remote) == nullptr) {
			vrx_debug(vrx, VRX_DEBUG_ERROR, "vrx_map: '%s' not set for attribute '%s' used in DN!",
			          to_remote ? "convert_local" : "convert_remote", name);
			hpool_free(n);
			return nullptr;
		}
		const char *new_name = to_remote ? map_attr_map_local(n, map, name) : map_attr_map_remote(n, map, name);
		const struct vrx_val *old = vrx_dn_get_component_val(dn, (unsigned)i);
		struct vrx_val v = old == nullptr ? vrx_val{nullptr, 0}
		                   : to_remote    ? vrx_val_map_local(module, n, map, old)
		                                  : vrx_val_map_remote(module, n, map, old);
		if (new_name == nullptr || v.data == nullptr ||
		    vrx_dn_set_component(n, i, new_name, v) != VRX_SUCCESS) {
			hpool_free(n);
			return nullptr;
		}
	}
	return n;
}

} // namespace

int vrx_map_init(struct vrx_module *module, const struct vrx_map_attribute *attrs, const struct vrx_map_class *ocls,
                 const char *const *wildcard_attributes, const char *add_objectclass, const char *name) noexcept
{
	if (module == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *p = hpool_zero(module, struct map_private);
	if (p == nullptr) {
		map_oom(module);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	vrx_module_set_private(module, p);
	p->context = hpool_zero(p, struct vrx_map_context);
	if (p->context == nullptr) {
		map_oom(module);
		vrx_module_set_private(module, nullptr);
		hpool_free(p);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	struct vrx_map_context *data = p->context;
	int ret = map_load_bases(module, data, name);
	if (ret == VRX_SUCCESS) {
		data->extra_objectclass = add_objectclass;
		ret = map_build_tables(module, data, attrs, ocls);
	}
	if (ret != VRX_SUCCESS) {
		vrx_module_set_private(module, nullptr);
		hpool_free(p);
		return ret;
	}
	data->wildcard_attributes = wildcard_attributes;
	return VRX_SUCCESS;
}

const struct vrx_map_context *map_get_context(struct vrx_module *module) noexcept
{
	return module != nullptr ? context_of(module) : nullptr;
}

struct map_context *map_init_context(struct vrx_module *module, struct vrx_request *req) noexcept
{
	auto *ac = hpool_zero(req, struct map_context);
	if (ac == nullptr) {
		map_oom(module);
		return nullptr;
	}
	ac->module = module;
	ac->request = req;
	return ac;
}

bool map_check_local_db(struct vrx_module *module) noexcept
{
	const struct vrx_map_context *data = map_get_context(module);
	return data != nullptr && data->local_base != nullptr && data->remote_base != nullptr;
}

const struct vrx_map_attribute *map_attr_find_local(const struct vrx_map_context *data, const char *name) noexcept
{
	if (data == nullptr || name == nullptr)
		return nullptr;
	for (const struct vrx_map_attribute *m = data->attribute_maps; m->local_name != nullptr; m++)
		if (strcasecmp(m->local_name, name) == 0)
			return m;
	for (const struct vrx_map_attribute *m = data->attribute_maps; m->local_name != nullptr; m++)
		if (strcmp(m->local_name, "*") == 0)
			return m;
	return nullptr;
}

const struct vrx_map_attribute *map_attr_find_remote(const struct vrx_map_context *data, const char *name) noexcept
{
	if (data == nullptr || name == nullptr)
		return nullptr;
	const struct vrx_map_attribute *wildcard = nullptr;
	for (const struct vrx_map_attribute *m = data->attribute_maps; m->local_name != nullptr; m++) {
		if (strcmp(m->local_name, "*") == 0)
			wildcard = m;
		switch (m->type) {
		case VRX_MAP_KEEP:
			if (strcasecmp(m->local_name, name) == 0)
				return m;
			break;
		case VRX_MAP_RENAME:
		case VRX_MAP_RENAME_UNLESS_ADD:
		case VRX_MAP_CONVERT:
			if (remote_name_of(m) != nullptr && strcasecmp(remote_name_of(m), name) == 0)
				return m;
			break;
		case VRX_MAP_GENERATE:
			for (unsigned j = 0; j < VRX_MAP_MAX_REMOTE_NAMES && m->u.generate.remote_names[j] != nullptr;
			     j++)
				if (strcasecmp(m->u.generate.remote_names[j], name) == 0)
					return m;
			break;
		default: // ignored rules and unknown types
			break;
		}
	}
	return wildcard;
}

bool map_attr_check_remote(const struct vrx_map_context *data, const char *name) noexcept
{
	const struct vrx_map_attribute *m = map_attr_find_local(data, name);
	return m != nullptr && m->type != VRX_MAP_IGNORE;
}

const char *map_attr_map_local(void *mem_ctx, const struct vrx_map_attribute *map, const char *name) noexcept
{
	if (map == nullptr || map->type == VRX_MAP_KEEP)
		return hpool_strdup(mem_ctx, name);
	switch (map->type) {
	case VRX_MAP_RENAME:
	case VRX_MAP_RENAME_UNLESS_ADD:
	case VRX_MAP_CONVERT:
		return remote_name_of(map) != nullptr ? hpool_strdup(mem_ctx, remote_name_of(map)) : nullptr;
	default:
		return nullptr;
	}
}

const char *map_attr_map_remote(void *mem_ctx, const struct vrx_map_attribute *map, const char *name) noexcept
{
	if (map == nullptr || map->type == VRX_MAP_KEEP)
		return hpool_strdup(mem_ctx, name);
	return hpool_strdup(mem_ctx, map->local_name);
}

struct vrx_val vrx_val_map_local(struct vrx_module *module, void *mem_ctx, const struct vrx_map_attribute *map,
                                 const struct vrx_val *val) noexcept
{
	if (map != nullptr && map->type == VRX_MAP_CONVERT && map->u.convert.convert_local != nullptr)
		return map->u.convert.convert_local(module, mem_ctx, val);
	return vrx_val_dup(mem_ctx, val);
}

struct vrx_val vrx_val_map_remote(struct vrx_module *module, void *mem_ctx, const struct vrx_map_attribute *map,
                                  const struct vrx_val *val) noexcept
{
	if (map != nullptr && map->type == VRX_MAP_CONVERT && map->u.convert.convert_remote != nullptr)
		return map->u.convert.convert_remote(module, mem_ctx, val);
	return vrx_val_dup(mem_ctx, val);
}

bool vrx_dn_check_local(struct vrx_module *module, struct vrx_dn *dn) noexcept
{
	const struct vrx_map_context *data = map_get_context(module);
	if (data == nullptr || data->local_base == nullptr)
		return true;
	return vrx_dn_compare_base(data->local_base, dn) == 0;
}

struct vrx_dn *vrx_dn_map_local(struct vrx_module *module, void *mem_ctx, struct vrx_dn *dn) noexcept
{
	return map_get_context(module) != nullptr ? map_dn(module, mem_ctx, dn, true) : nullptr;
}

struct vrx_dn *vrx_dn_map_remote(struct vrx_module *module, void *mem_ctx, struct vrx_dn *dn) noexcept
{
	return map_get_context(module) != nullptr ? map_dn(module, mem_ctx, dn, false) : nullptr;
}

struct vrx_dn *vrx_dn_map_rebase_remote(struct vrx_module *module, void *mem_ctx, struct vrx_dn *dn) noexcept
{
	if (dn == nullptr || map_get_context(module) == nullptr)
		return nullptr;
	struct vrx_dn *moved = map_dn_to_local_base(module, nullptr, dn);
	if (moved == nullptr)
		return nullptr;
	struct vrx_dn *n = vrx_dn_map_remote(module, mem_ctx, moved);
	hpool_free(moved);
	return n;
}

int map_attrs_merge(struct vrx_module *module, void *mem_ctx, const char ***attrs, const char *const *more) noexcept
{
	if (more == nullptr)
		return 0;
	unsigned j = 0, k = 0;
	while (*attrs != nullptr && (*attrs)[j] != nullptr)
		j++;
	while (more[k] != nullptr)
		k++;
	// more may be *attrs (or its tail), which growing *attrs can move:
	// take it by its place there.
	size_t src_at = 0;
	bool inside = korvi::offset_in(*attrs, sizeof(char *) * (j + 1), more, &src_at);
	auto **n = hpool_realloc_array(mem_ctx, *attrs, const char *, (size_t)j + k + 1);
	if (n == nullptr) {
		map_oom(module);
		return -1;
	}
	if (inside)
		more = (const char *const *)((char *)n + src_at);
	for (unsigned i = 0; i < k; i++)
		n[j + i] = more[i];
	n[j + k] = nullptr;
	*attrs = n;
	return 0;
}

int vrx_next_remote_request(struct vrx_module *module, struct vrx_request *request) noexcept
{
	const struct vrx_map_context *data = map_get_context(module);
	if (data == nullptr || request == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	switch (request->operation) {
	case VRX_SEARCH:
		if (request->op.search.base == nullptr || vrx_dn_is_null(request->op.search.base)) {
			request->op.search.base = data->remote_base;
		} else {
			request->op.search.base = map_dn_to_remote_base(module, request, request->op.search.base);
			if (request->op.search.base == nullptr)
				return VRX_ERR_OPERATIONS_ERROR;
		}
		break;
	case VRX_ADD:
	case VRX_MODIFY: {
		const struct vrx_message *orig =
		        request->operation == VRX_ADD ? request->op.add.message : request->op.mod.message;
		struct vrx_message *msg = vrx_msg_copy_shallow(request, orig);
		if (msg == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		msg->dn = map_dn_to_remote_base(module, msg, orig->dn);
		if (msg->dn == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		if (request->operation == VRX_ADD)
			request->op.add.message = msg;
		else
			request->op.mod.message = msg;
		break;
	}
	case VRX_DELETE:
		request->op.del.dn = map_dn_to_remote_base(module, request, request->op.del.dn);
		if (request->op.del.dn == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		break;
	case VRX_RENAME:
		request->op.rename.olddn = map_dn_to_remote_base(module, request, request->op.rename.olddn);
		request->op.rename.newdn = map_dn_to_remote_base(module, request, request->op.rename.newdn);
		if (request->op.rename.olddn == nullptr || request->op.rename.newdn == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		break;
	default:
		vrx_debug(vrx_module_get_ctx(module), VRX_DEBUG_ERROR, "vrx_map: Invalid remote request!");
		return VRX_ERR_OPERATIONS_ERROR;
	}
	return vrx_next_request(module, request);
}

struct vrx_request *map_search_base_req(struct map_context *ac, struct vrx_dn *dn, const char *const *attrs,
                                        const struct vrx_parse_tree *tree, void *context,
                                        vrx_request_callback_t callback) noexcept
{
	if (ac == nullptr)
		return nullptr;
	struct vrx_context *vrx = vrx_module_get_ctx(ac->module);
	struct vrx_parse_tree *t = const_cast<struct vrx_parse_tree *>(tree);
	if (t == nullptr) {
		t = vrx_parse_tree(ac, nullptr);
		if (t == nullptr) {
			map_oom(ac->module);
			return nullptr;
		}
	}
	struct vrx_request *req = nullptr;
	if (vrx_build_search_req_ex(&req, vrx, ac, dn, VRX_SCOPE_BASE, t, attrs, nullptr, context, callback,
	                            ac->request) != VRX_SUCCESS)
		return nullptr;
	vrx_req_set_location(req, "map_search_base_req");
	return req;
}

struct vrx_request *map_build_fixup_req(struct map_context *ac, struct vrx_dn *olddn, struct vrx_dn *newdn,
                                        void *context, vrx_request_callback_t callback) noexcept
{
	if (ac == nullptr)
		return nullptr;
	struct vrx_context *vrx = vrx_module_get_ctx(ac->module);
	struct vrx_message *msg = vrx_msg_new(ac);
	if (msg == nullptr) {
		map_oom(ac->module);
		return nullptr;
	}
	msg->dn = vrx_dn_copy(msg, olddn);
	const char *text = newdn != nullptr ? vrx_dn_alloc_linearized(msg, newdn) : nullptr;
	if (msg->dn == nullptr || !vrx_dn_validate(msg->dn) || text == nullptr ||
	    vrx_msg_add_empty(msg, IS_MAPPED, VRX_FLAG_MOD_REPLACE, nullptr) != VRX_SUCCESS ||
	    vrx_msg_add_string(msg, IS_MAPPED, text) != VRX_SUCCESS) {
		hpool_free(msg);
		return nullptr;
	}
	struct vrx_request *req = nullptr;
	if (vrx_build_mod_req(&req, vrx, ac, msg, nullptr, context, callback, ac->request) != VRX_SUCCESS) {
		hpool_free(msg);
		return nullptr;
	}
	hpool_steal(req, msg);
	return req;
}

int map_subtree_collect_remote_simple(struct vrx_module *module, void *mem_ctx, struct vrx_parse_tree **new_node,
                                      const struct vrx_parse_tree *tree, const struct vrx_map_attribute *map) noexcept
{
	*new_node = vrx_parse_tree_copy_shallow(mem_ctx, tree);
	if (*new_node == nullptr) {
		map_oom(module);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	struct vrx_parse_tree *n = *new_node;
	if (map != nullptr && map->type == VRX_MAP_KEEP)
		return VRX_SUCCESS;
	const char **attr = nullptr;
	switch (n->operation) {
	case VRX_OP_EQUALITY:
		attr = &n->u.equality.attr;
		break;
	case VRX_OP_SUBSTRING:
		attr = &n->u.substring.attr;
		break;
	case VRX_OP_GREATER:
	case VRX_OP_LESS:
	case VRX_OP_APPROX:
		attr = &n->u.comparison.attr;
		break;
	case VRX_OP_PRESENT:
		attr = &n->u.present.attr;
		break;
	case VRX_OP_EXTENDED:
		attr = &n->u.extended.attr;
		break;
	default:
		hpool_free(n);
		*new_node = nullptr;
		return VRX_ERR_OPERATIONS_ERROR;
	}
	*attr = map_attr_map_local(n, map, *attr);
	if (*attr == nullptr) {
		hpool_free(n);
		*new_node = nullptr;
		return VRX_SUCCESS; // an ignored or generated attribute: the leaf goes
	}
	if (map != nullptr && (map->type == VRX_MAP_RENAME || map->type == VRX_MAP_RENAME_UNLESS_ADD))
		return VRX_SUCCESS;
	auto convert = [&](struct vrx_val *v) {
		*v = vrx_val_map_local(module, n, map, v);
		return v->data != nullptr || v->length == 0;
	};
	bool ok = true;
	switch (n->operation) {
	case VRX_OP_EQUALITY:
		ok = convert(&n->u.equality.value);
		break;
	case VRX_OP_GREATER:
	case VRX_OP_LESS:
	case VRX_OP_APPROX:
		ok = convert(&n->u.comparison.value);
		break;
	case VRX_OP_SUBSTRING: {
		unsigned count = 0;
		while (n->u.substring.chunks != nullptr && n->u.substring.chunks[count] != nullptr)
			count++;
		if (n->u.substring.chunks == nullptr)
			break;
		auto **chunks = hpool_array(n, struct vrx_val *, (size_t)count + 1);
		for (unsigned i = 0; chunks != nullptr && i < count; i++) {
			chunks[i] = hpool_zero(chunks, struct vrx_val);
			if (chunks[i] == nullptr) {
				chunks = nullptr;
				break;
			}
			*chunks[i] = vrx_val_map_local(module, chunks[i], map, n->u.substring.chunks[i]);
		}
		if (chunks == nullptr) {
			hpool_free(n);
			*new_node = nullptr;
			return VRX_SUCCESS; // no memory for the chunks: the leaf goes
		}
		chunks[count] = nullptr;
		n->u.substring.chunks = chunks;
		break;
	}
	case VRX_OP_EXTENDED:
		ok = convert(&n->u.extended.value);
		if (ok && n->u.extended.rule_oid != nullptr) {
			n->u.extended.rule_oid = hpool_strdup(n, n->u.extended.rule_oid);
			ok = n->u.extended.rule_oid != nullptr;
		}
		break;
	default:
		break;
	}
	if (!ok) {
		hpool_free(n);
		*new_node = nullptr;
		map_oom(module);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	return VRX_SUCCESS;
}
