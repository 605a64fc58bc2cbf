// The mapping module's search: the attribute list and the filter go to the
// remote part in remote terms, every remote entry comes back in local form,
// completed with its local record when there is a local part, and is
// checked against the caller's search once more before it is returned.
#include <string.h>
#include <strings.h>

#include <korvi/hpool.h>
#include <korvi/vrx_map.h>

namespace {

// Used below as the filter attribute that stands in when a search has no local filter part.
constexpr const char IS_MAPPED[] = "isMapped";

int map_oom(struct vrx_module *module)
{
	vrx_set_errstring(vrx_module_get_ctx(module), "Out of Memory");
	return VRX_ERR_OPERATIONS_ERROR;
}

// A null list has no star. vrx_map_search replaces the caller's null list with {"*"} before it
// gets this far.
bool has_star(const char *const *attrs)
{
	for (unsigned i = 0; attrs != nullptr && attrs[i] != nullptr; i++)
		if (strcmp(attrs[i], "*") == 0)
			return true;
	return false;
}

// Appends one name (the pointer) to a list under mem_ctx.
bool push_name(void *mem_ctx, const char ***list, unsigned *n, const char *name)
{
	// Two slots beyond the count: one for the new name, one for the closing null. With 1 name in
	// the list, 3 slots are asked for, the name goes to index 1 and the null to index 2. On
	// failure *list is left as it was, so the caller can still free it.
	auto **l = hpool_realloc_array(mem_ctx, *list, const char *, (size_t)*n + 2);
	if (l == nullptr)
		return false;
	l[(*n)++] = name;
	l[*n] = nullptr;
	*list = l;
	return true;
}

// Keeps the names that have no remote counterpart. A null list gives null without an error, so a
// caller must look at its own input to tell that from a failure.
const char **map_attrs_local_part(struct vrx_module *module, void *mem_ctx, const char *const *attrs)
{
	if (attrs == nullptr)
		return nullptr;
	const struct vrx_map_context *data = map_get_context(module);
	// Starting with one slot makes an empty result a list that holds just the null, not a null
	// pointer.
	const char **out = hpool_array(mem_ctx, const char *, 1);
	unsigned n = 0;
	if (out == nullptr) {
		map_oom(module);
		return nullptr;
	}
	out[0] = nullptr;
	for (unsigned i = 0; attrs[i] != nullptr; i++) {
		// The star stays in the local list whatever the mapping table says about it, since it also
		// asks for local attributes.
		if (strcmp(attrs[i], "*") != 0 && map_attr_check_remote(data, attrs[i]))
			continue;
		const char *copy = hpool_strdup(out, attrs[i]);
		if (copy == nullptr || !push_name(mem_ctx, &out, &n, copy)) {
			hpool_free(out);
			map_oom(module);
			return nullptr;
		}
	}
	return out;
}

// Translates the wanted local names into the names to ask the remote part for. Null means failure
// only, because an empty result is still a terminated list.
const char **map_attrs_remote_part(struct vrx_module *module, void *mem_ctx, const char *const *attrs)
{
	const struct vrx_map_context *data = map_get_context(module);
	const char **names = nullptr;
	if (map_attrs_merge(module, mem_ctx, &names, attrs) != 0)
		return nullptr;
	// A star asks for the configured wildcard attributes as well; they join the list in local
	// terms and are translated below like the others.
	if (has_star(attrs) && map_attrs_merge(module, mem_ctx, &names, data->wildcard_attributes) != 0)
		return nullptr;
	const char **out = hpool_array(mem_ctx, const char *, 1);
	unsigned n = 0;
	if (out == nullptr) {
		hpool_free(names);
		map_oom(module);
		return nullptr;
	}
	out[0] = nullptr;
	bool ok = true;
	for (unsigned i = 0; ok && names != nullptr && names[i] != nullptr; i++) {
		const char *name = names[i];
		if (strcmp(name, "*") == 0) {
			ok = push_name(mem_ctx, &out, &n, name);
			continue;
		}
		// A name without a mapping exists on the local side only, so the remote part is not asked
		// for it.
		const struct vrx_map_attribute *map = map_attr_find_local(data, name);
		if (map == nullptr)
			continue;
		switch (map->type) {
		case VRX_MAP_KEEP:
			ok = push_name(mem_ctx, &out, &n, name);
			break;
		case VRX_MAP_RENAME:
		case VRX_MAP_RENAME_UNLESS_ADD:
			ok = push_name(mem_ctx, &out, &n, map->u.rename.remote_name);
			break;
		case VRX_MAP_CONVERT:
			ok = push_name(mem_ctx, &out, &n, map->u.convert.remote_name);
			break;
		case VRX_MAP_GENERATE:
			// One generated attribute may need several remote ones. The names end at the first
			// null or after VRX_MAP_MAX_REMOTE_NAMES, whichever comes first.
			for (unsigned j = 0; ok && j < VRX_MAP_MAX_REMOTE_NAMES && map->u.generate.remote_names[j]; j++)
				ok = push_name(mem_ctx, &out, &n, map->u.generate.remote_names[j]);
			break;
		default: // ignored
			break;
		}
	}
	hpool_free(names);
	if (!ok) {
		hpool_free(out);
		map_oom(module);
		return nullptr;
	}
	return out;
}

// Null stands for a node without an attribute of its own: and, or, not, or an operation not
// listed. map_tree_part treats such a leaf as local.
const char *leaf_attr(const struct vrx_parse_tree *t)
{
	switch (t->operation) {
	case VRX_OP_EQUALITY:
		return t->u.equality.attr;
	case VRX_OP_SUBSTRING:
		return t->u.substring.attr;
	case VRX_OP_GREATER:
	case VRX_OP_LESS:
	case VRX_OP_APPROX:
		return t->u.comparison.attr;
	case VRX_OP_PRESENT:
		return t->u.present.attr;
	case VRX_OP_EXTENDED:
		return t->u.extended.attr;
	default:
		return nullptr;
	}
}

// The attributes a filter names, each once, in the order met.
int map_tree_attributes(struct vrx_module *module, void *mem_ctx, const char ***attrs, unsigned *n,
                        const struct vrx_parse_tree *t, int depth)
{
	// The depth starts at 1 and grows with each nested node, so a deeply nested filter ends in an
	// error instead of exhausting the stack.
	if (depth > VRX_PARSE_TREE_MAX_DEPTH)
		return VRX_ERR_OPERATIONS_ERROR;
	switch (t->operation) {
	case VRX_OP_AND:
	case VRX_OP_OR:
		for (uint32_t i = 0; i < t->u.list.num_children; i++) {
			int ret = map_tree_attributes(module, mem_ctx, attrs, n, t->u.list.children[i], depth + 1);
			if (ret != VRX_SUCCESS)
				return ret;
		}
		return VRX_SUCCESS;
	case VRX_OP_NOT:
		return map_tree_attributes(module, mem_ctx, attrs, n, t->u.isnot.child, depth + 1);
	default: {
		const char *a = leaf_attr(t);
		if (a == nullptr)
			return VRX_SUCCESS;
		// Names are compared without regard to case: (|(cn=a)(CN=b)) adds only "cn".
		for (unsigned i = 0; i < *n; i++)
			if (strcasecmp((*attrs)[i], a) == 0)
				return VRX_SUCCESS;
		// The list takes the pointer from the filter, not a copy, so the filter must outlive the
		// list.
		return push_name(mem_ctx, attrs, n, a) ? VRX_SUCCESS : map_oom(module);
	}
	}
}

// The filter's attributes are fetched along with the requested ones because map_return_entry tests
// the original filter on the converted entry. A search for (cn=a) that asks only for mail needs cn
// too, or the test would fail; map_return_entry takes the extra attribute out again afterwards.
int map_search_attributes(struct map_context *ac, const struct vrx_parse_tree *tree, const char *const *attrs)
{
	struct vrx_module *module = ac->module;
	const char **list = nullptr;
	unsigned n = 0;
	if (tree != nullptr) {
		int ret = map_tree_attributes(module, ac, &list, &n, tree, 1);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	if (map_attrs_merge(module, ac, &list, attrs) != 0)
		return VRX_ERR_OPERATIONS_ERROR;
	ac->local_attrs = map_attrs_local_part(module, ac, list);
	ac->remote_attrs = map_attrs_remote_part(module, ac, list);
	// A null local list is an error only if there was a list to split, while the remote list must
	// exist in either case.
	if ((list != nullptr && ac->local_attrs == nullptr) || ac->remote_attrs == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	ac->all_attrs = list;
	return VRX_SUCCESS;
}

// Tells whether both parts of a filter can be applied separately. Take mail as remote and note as
// local: (&(mail=a)(note=b)) can be split, since an entry must pass both halves.
// (|(mail=a)(note=b)) can't, since its remote half would miss entries that match by note alone.
bool map_tree_splittable(const struct vrx_parse_tree *t, bool negated, int depth)
{
	if (depth > VRX_PARSE_TREE_MAX_DEPTH)
		return false;
	switch (t->operation) {
	case VRX_OP_NOT:
		return map_tree_splittable(t->u.isnot.child, !negated, depth + 1);
	case VRX_OP_AND:
		return !negated;
	case VRX_OP_OR:
		// Under a not the roles swap: (!(|(mail=a)(note=b))) means the same as
		// (&(!(mail=a))(!(note=b))), so a negated or can be split and a negated and can't.
		return negated;
	default:
		return true;
	}
}

// One part of a filter: the leaves on attributes of that part, with the
// not, and and or nodes that still hold some; *out NULL when none.
int map_tree_part(struct vrx_module *module, void *mem_ctx, const struct vrx_parse_tree *t, struct vrx_parse_tree **out,
                  bool remote, int depth)
{
	*out = nullptr;
	if (depth > VRX_PARSE_TREE_MAX_DEPTH)
		return VRX_ERR_OPERATIONS_ERROR;
	const struct vrx_map_context *data = map_get_context(module);
	switch (t->operation) {
	case VRX_OP_NOT: {
		struct vrx_parse_tree *child = nullptr;
		int ret = map_tree_part(module, mem_ctx, t->u.isnot.child, &child, remote, depth + 1);
		// Covers two outcomes: an error, or success with nothing of this part below the not. In
		// the second case the not disappears too.
		if (ret != VRX_SUCCESS || child == nullptr)
			return ret;
		auto *n = hpool_zero(mem_ctx, struct vrx_parse_tree);
		if (n == nullptr)
			return map_oom(module);
		n->operation = VRX_OP_NOT;
		// The child moves under its new parent, so freeing the not node releases the whole branch.
		n->u.isnot.child = hpool_steal(n, child);
		*out = n;
		return VRX_SUCCESS;
	}
	case VRX_OP_AND:
	case VRX_OP_OR: {
		auto *n = hpool_zero(mem_ctx, struct vrx_parse_tree);
		if (n == nullptr)
			return map_oom(module);
		n->operation = t->operation;
		// The extra slot keeps the size above zero for a node without children.
		n->u.list.children = hpool_array(n, struct vrx_parse_tree *, (size_t)t->u.list.num_children + 1);
		if (n->u.list.children == nullptr) {
			hpool_free(n);
			return map_oom(module);
		}
		for (uint32_t i = 0; i < t->u.list.num_children; i++) {
			struct vrx_parse_tree *child = nullptr;
			// Children are allocated under n, so the single free on the error path also drops the
			// ones already built.
			int ret = map_tree_part(module, n, t->u.list.children[i], &child, remote, depth + 1);
			if (ret != VRX_SUCCESS) {
				hpool_free(n);
				return ret;
			}
			// Kept children are packed without gaps: if the first and third of 3 belong to this
			// part, they land in slots 0 and 1 and the count is 2.
			if (child != nullptr)
				n->u.list.children[n->u.list.num_children++] = child;
		}
		if (n->u.list.num_children == 0) {
			hpool_free(n);
			return VRX_SUCCESS;
		}
		*out = n;
		return VRX_SUCCESS;
	}
	default:
		break;
	}
	const char *attr = leaf_attr(t);
	bool has_remote = attr != nullptr && map_attr_check_remote(data, attr);
	if (!remote) {
		// A leaf goes to exactly one side: with a remote counterpart it is left out of the local
		// part, and without one it is left out of the remote part further down.
		if (has_remote)
			return VRX_SUCCESS;
		*out = vrx_parse_tree_copy_shallow(mem_ctx, t);
		return *out != nullptr ? VRX_SUCCESS : map_oom(module);
	}
	if (!has_remote)
		return VRX_SUCCESS;
	const struct vrx_map_attribute *map = map_attr_find_local(data, attr);
	// A mapping's own converter takes precedence over the simple translation. *out was cleared at
	// the top, so a converter that succeeds without setting it drops the leaf.
	if (map->convert_operator != nullptr)
		return map->convert_operator(module, mem_ctx, out, t);
	// A generated attribute has no single remote name to translate to, so without a converter its
	// leaf is left out with a warning and the search goes on.
	if (map->type == VRX_MAP_GENERATE) {
		vrx_debug(vrx_module_get_ctx(module), VRX_DEBUG_WARNING,
		          "vrx_map: Skipping attribute '%s': 'convert_operator' not set", attr);
		return VRX_SUCCESS;
	}
	return map_subtree_collect_remote_simple(module, mem_ctx, out, t, map);
}

// ---- remote entries in local form ----

struct vrx_message_element *map_element_to_local(struct vrx_module *module, void *mem_ctx,
                                                 const struct vrx_map_attribute *map, const char *name,
                                                 const struct vrx_message_element *old)
{
	// The local name is found by going backwards through the table, which ends at an entry with a
	// null local_name. The first rename or convert mapping with this remote name wins, and the
	// comparison is case-sensitive. A name that no entry claims is kept as it is.
	const struct vrx_map_context *data = map_get_context(module);
	const char *local_name = name;
	for (const struct vrx_map_attribute *m = data->attribute_maps; m->local_name != nullptr; m++) {
		const char *r = m->type == VRX_MAP_RENAME || m->type == VRX_MAP_RENAME_UNLESS_ADD
		                        ? m->u.rename.remote_name
		                : m->type == VRX_MAP_CONVERT ? m->u.convert.remote_name
		                                             : nullptr;
		if (r != nullptr && strcmp(r, name) == 0) {
			local_name = m->local_name;
			break;
		}
	}
	auto *el = hpool_zero(mem_ctx, struct vrx_message_element);
	if (el == nullptr) {
		map_oom(module);
		return nullptr;
	}
	el->name = hpool_strdup(el, local_name);
	el->values = hpool_array(el, struct vrx_val, old->num_values ? old->num_values : 1);
	if (el->name == nullptr || el->values == nullptr) {
		hpool_free(el);
		map_oom(module);
		return nullptr;
	}
	for (uint32_t i = 0; i < old->num_values; i++) {
		el->values[i] = vrx_val_map_remote(module, el->values, map, &old->values[i]);
		// One value that can't be translated discards the whole element. map_merge_attribute then
		// treats the attribute as absent, while the wildcard pass of map_merge_all_attributes
		// fails the entry.
		if (el->values[i].data == nullptr) {
			hpool_free(el);
			return nullptr;
		}
		el->num_values++;
	}
	return el;
}

// Sets an attribute instead of adding to it: values already in msg under that name are replaced.
// The new ones are deep copies, so the caller may free el right away.
int map_msg_put_element(struct vrx_message *msg, const struct vrx_message_element *el)
{
	struct vrx_message_element *old = vrx_msg_find_element(msg, el->name);
	if (old == nullptr) {
		if (vrx_msg_add_empty(msg, el->name, 0, &old) != VRX_SUCCESS)
			return VRX_ERR_OPERATIONS_ERROR;
	}
	// Allocated only after the element was found or added, because adding one may move
	// msg->elements, the parent used here.
	auto *values = hpool_array(msg->elements, struct vrx_val, el->num_values ? el->num_values : 1);
	if (values == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	for (uint32_t i = 0; i < el->num_values; i++) {
		values[i] = vrx_val_dup(values, &el->values[i]);
		// Null data is a failed copy only if the value had a length; an empty value may have none.
		if (values[i].data == nullptr && el->values[i].length != 0) {
			hpool_free(values);
			return VRX_ERR_OPERATIONS_ERROR;
		}
	}
	// The switch comes after all values were copied, so a failure above leaves the old values in
	// place.
	old->values = values;
	old->num_values = el->num_values;
	return VRX_SUCCESS;
}

// Where both sides have an attribute, the remote values win. A local record with note and mail
// merged with a remote entry that has cn and mail gives note from the local side and cn and mail
// from the remote one.
int map_merge_into_local(struct vrx_message *local, const struct vrx_message *remote)
{
	for (uint32_t i = 0; i < remote->num_elements; i++) {
		int ret = map_msg_put_element(local, &remote->elements[i]);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	return VRX_SUCCESS;
}

// Puts one attribute, given by its local name, into the local form. VRX_ERR_NO_SUCH_ATTRIBUTE
// means the remote entry can't supply it, and both callers carry on after it; other errors end the
// conversion.
int map_merge_attribute(struct vrx_module *module, struct vrx_message *local, const struct vrx_message *remote,
                        const char *name)
{
	const struct vrx_map_attribute *map = map_attr_find_local(map_get_context(module), name);
	if (strcmp(name, "*") == 0 || map == nullptr || map->type == VRX_MAP_IGNORE)
		return VRX_SUCCESS;
	struct vrx_context *vrx = vrx_module_get_ctx(module);
	struct vrx_message_element *el = nullptr;
	switch (map->type) {
	case VRX_MAP_CONVERT:
		if (map->u.convert.convert_remote == nullptr) {
			vrx_debug(vrx, VRX_DEBUG_ERROR, "vrx_map: Skipping attribute '%s': 'convert_remote' not set",
			          name);
			return VRX_SUCCESS;
		}
		[[fallthrough]];
	case VRX_MAP_KEEP:
	case VRX_MAP_RENAME:
	case VRX_MAP_RENAME_UNLESS_ADD: {
		const char *rname = map->type == VRX_MAP_KEEP      ? name
		                    : map->type == VRX_MAP_CONVERT ? map->u.convert.remote_name
		                                                   : map->u.rename.remote_name;
		const struct vrx_message_element *old = vrx_msg_find_element(remote, rname);
		if (old == nullptr)
			return VRX_ERR_NO_SUCH_ATTRIBUTE;
		el = map_element_to_local(module, local, map, rname, old);
		if (el == nullptr)
			return VRX_ERR_NO_SUCH_ATTRIBUTE;
		break;
	}
	case VRX_MAP_GENERATE:
		if (map->u.generate.generate_local == nullptr) {
			vrx_debug(vrx, VRX_DEBUG_ERROR, "vrx_map: Skipping attribute '%s': 'generate_local' not set",
			          name);
			return VRX_SUCCESS;
		}
		// The callback sees the whole remote message, since a generated attribute may be put
		// together from several remote ones.
		el = map->u.generate.generate_local(module, local, name, remote);
		if (el == nullptr)
			return VRX_ERR_NO_SUCH_ATTRIBUTE;
		break;
	default:
		return VRX_SUCCESS;
	}
	int ret = map_msg_put_element(local, el);
	// map_msg_put_element has copied the values, so the temporary element can go whether that
	// worked or not.
	hpool_free(el);
	return ret;
}

// Two passes whose order matters. If "*" is mapped as keep, all remote elements are first taken
// over with that mapping. The table pass then replaces those with a mapping of their own, so that
// their values go through their own conversion; in reverse order the plain values would win.
int map_merge_all_attributes(struct vrx_module *module, struct vrx_message *local, const struct vrx_message *remote)
{
	const struct vrx_map_context *data = map_get_context(module);
	const struct vrx_map_attribute *wild = map_attr_find_local(data, "*");
	if (wild != nullptr && strcmp(wild->local_name, "*") == 0 && wild->type == VRX_MAP_KEEP) {
		for (uint32_t i = 0; i < remote->num_elements; i++) {
			struct vrx_message_element *el = map_element_to_local(
			        module, local, wild, remote->elements[i].name, &remote->elements[i]);
			if (el == nullptr)
				return VRX_ERR_OPERATIONS_ERROR;
			int ret = map_msg_put_element(local, el);
			hpool_free(el);
			if (ret != VRX_SUCCESS)
				return ret;
		}
	}
	for (const struct vrx_map_attribute *m = data->attribute_maps; m->local_name != nullptr; m++) {
		int ret = map_merge_attribute(module, local, remote, m->local_name);
		if (ret != VRX_SUCCESS && ret != VRX_ERR_NO_SUCH_ATTRIBUTE)
			return ret;
	}
	return VRX_SUCCESS;
}

// Builds the local form in a new message under the reply and swaps it in at the end. From then on
// ares->message has a local DN, which map_search_next_local relies on when it looks for the local
// record.
int map_convert_remote_entry(struct map_context *ac, struct vrx_reply *ares)
{
	struct vrx_module *module = ac->module;
	struct vrx_message *local = vrx_msg_new(ares);
	if (local == nullptr)
		return map_oom(module);
	if (ac->all_attrs == nullptr || has_star(ac->all_attrs)) {
		int ret = map_merge_all_attributes(module, local, ares->message);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	// Runs after the star pass too, for names listed beside the star. Doing an attribute twice is
	// harmless, because the second result replaces the first.
	for (unsigned i = 0; ac->all_attrs != nullptr && ac->all_attrs[i] != nullptr; i++) {
		int ret = map_merge_attribute(module, local, ares->message, ac->all_attrs[i]);
		if (ret != VRX_SUCCESS && ret != VRX_ERR_NO_SUCH_ATTRIBUTE)
			return ret;
	}
	local->dn = vrx_dn_map_rebase_remote(module, local, ares->message->dn);
	if (local->dn == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	ares->message = local;
	return VRX_SUCCESS;
}

// The error is passed separately because a search can fail here without any reply to blame;
// controls and response are then null.
int search_done(struct map_context *ac, struct vrx_reply *ares, int error)
{
	return vrx_module_done(ac->request, ares != nullptr ? ares->controls : nullptr,
	                       ares != nullptr ? ares->response : nullptr, error);
}

// Declared ahead because this callback and map_search_next_local refer to each other.
int map_search_local_callback(struct vrx_request *req, struct vrx_reply *ares);

// Looks up the local record for the entry at ac->reply_current. Only one such search is under way
// at a time, which is why a single pointer in ac is enough to match replies to entries.
int map_search_next_local(struct map_context *ac)
{
	if (ac->reply_current == nullptr || ac->reply_current->remote == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_request *search = map_search_base_req(ac, ac->reply_current->remote->message->dn, nullptr, nullptr,
	                                                 ac, map_search_local_callback);
	if (search == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	return vrx_next_request(ac->module, search);
}

int map_search_local_callback(struct vrx_request *req, struct vrx_reply *ares)
{
	auto *ac = static_cast<struct map_context *>(req->context);
	if (ares == nullptr)
		return search_done(ac, nullptr, VRX_ERR_OPERATIONS_ERROR);
	// A missing local record is no error: the entry lives wholly remote.
	if (ares->error == VRX_ERR_NO_SUCH_OBJECT) {
		// Turned into a successful done, the reply takes the path below on which cur->local is
		// null and the remote entry is returned alone.
		ares->error = VRX_SUCCESS;
		ares->type = VRX_REPLY_DONE;
	}
	if (ares->error != VRX_SUCCESS)
		return search_done(ac, ares, ares->error);
	struct map_reply *cur = ac->reply_current;
	switch (ares->type) {
	case VRX_REPLY_REFERRAL:
		hpool_free(ares);
		return VRX_SUCCESS;
	case VRX_REPLY_ENTRY:
		// A base search gives one entry at most, so a second one ends the whole search.
		if (cur->local != nullptr) {
			vrx_set_errstring(vrx_module_get_ctx(ac->module), "vrx_map: Too many results!");
			return search_done(ac, nullptr, VRX_ERR_OPERATIONS_ERROR);
		}
		// The record is kept under the queue item until the done arrives, as merging has to wait
		// until the lookup is complete.
		cur->local = hpool_steal(cur, ares);
		return VRX_SUCCESS;
	case VRX_REPLY_DONE:
	default:
		break;
	}
	hpool_free(ares);
	if (cur->local != nullptr) {
		if (map_merge_into_local(cur->local->message, cur->remote->message) != VRX_SUCCESS ||
		    map_return_entry(ac, cur->local) != VRX_SUCCESS)
			return search_done(ac, nullptr, VRX_ERR_OPERATIONS_ERROR);
	} else {
		int ret = map_return_entry(ac, cur->remote);
		if (ret != VRX_SUCCESS)
			return search_done(ac, nullptr, ret);
	}
	if (cur->next != nullptr) {
		// The pointer moves on before the next search is sent, since the replies to that search
		// are filed under ac->reply_current.
		ac->reply_current = cur->next;
		if (map_search_next_local(ac) != VRX_SUCCESS)
			return search_done(ac, nullptr, VRX_ERR_OPERATIONS_ERROR);
		return VRX_SUCCESS;
	}
	// The queue is used up, so the done held back by map_search_remote_callback can now end the
	// search with its own controls and response.
	return search_done(ac, ac->remote_done, ac->remote_done->error);
}

int map_search_remote_callback(struct vrx_request *req, struct vrx_reply *ares)
{
	auto *ac = static_cast<struct map_context *>(req->context);
	if (ares == nullptr)
		return search_done(ac, nullptr, VRX_ERR_OPERATIONS_ERROR);
	if (ares->error != VRX_SUCCESS)
		return search_done(ac, ares, ares->error);
	switch (ares->type) {
	case VRX_REPLY_REFERRAL:
		hpool_free(ares);
		return VRX_SUCCESS;
	case VRX_REPLY_ENTRY: {
		if (map_convert_remote_entry(ac, ares) != VRX_SUCCESS)
			return search_done(ac, nullptr, VRX_ERR_OPERATIONS_ERROR);
		// Without a local base there is nothing to add to the entry, and it goes to the caller at
		// once instead of being queued.
		if (!map_check_local_db(ac->module)) {
			int ret = map_return_entry(ac, ares);
			return ret != VRX_SUCCESS ? search_done(ac, nullptr, ret) : VRX_SUCCESS;
		}
		// map_queue_reply: at the end, in arrival order
		auto *r = hpool_zero(ac, struct map_reply);
		if (r == nullptr)
			return search_done(ac, nullptr, map_oom(ac->module));
		r->remote = hpool_steal(r, ares);
		// Walking to the end keeps the queue in arrival order, and that is the order in which the
		// entries are later returned.
		struct map_reply **tail = &ac->reply_list;
		while (*tail != nullptr)
			tail = &(*tail)->next;
		*tail = r;
		return VRX_SUCCESS;
	}
	case VRX_REPLY_DONE:
		// With no entries waiting for a local record, the remote done also ends the caller's
		// search.
		if (!map_check_local_db(ac->module) || ac->reply_list == nullptr)
			return search_done(ac, ares, VRX_SUCCESS);
		// The done is held back until the queued entries are through. Passed on now, it would
		// reach the caller before them.
		ac->remote_done = hpool_steal(ac, ares);
		ac->reply_current = ac->reply_list;
		if (map_search_next_local(ac) != VRX_SUCCESS)
			return search_done(ac, nullptr, VRX_ERR_OPERATIONS_ERROR);
		return VRX_SUCCESS;
	default:
		hpool_free(ares);
		return VRX_SUCCESS;
	}
}

} // namespace

// Takes an entry already in local form, tests it, trims it and sends it up. A record that doesn't
// match is skipped with success, so the search goes on.
int map_return_entry(struct map_context *ac, struct vrx_reply *ares) noexcept
{
	if (ac == nullptr || ares == nullptr || ares->message == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_context *vrx = vrx_module_get_ctx(ac->module);
	struct vrx_request *req = ac->request;
	bool matched = false;
	// The test uses the caller's own filter, since the one sent to the remote part may be wider:
	// it lacks the local conditions, and a filter that can't be split isn't sent at all.
	int ret = vrx_match_msg_error(vrx, ares->message, req->op.search.tree, req->op.search.base,
	                              req->op.search.scope, &matched);
	if (ret != VRX_SUCCESS)
		return ret;
	if (!matched) {
		vrx_debug(vrx, VRX_DEBUG_TRACE, "vrx_map: Skipping record '%s': doesn't match original search",
		          vrx_dn_get_linearized(ares->message->dn));
		return VRX_SUCCESS;
	}
	const char *const *attrs = req->op.search.attrs;
	// Trimming comes after the match because the filter may need attributes the caller didn't ask
	// for.
	if (attrs != nullptr && !vrx_attr_in_list(attrs, "*")) {
		// The index stays put after a removal, since the next element moves down into the gap:
		// with 4 elements, removing index 1 brings the former index 2 to index 1.
		for (uint32_t i = 0; i < ares->message->num_elements;) {
			if (!vrx_attr_in_list(attrs, ares->message->elements[i].name))
				vrx_msg_remove_element(ares->message, &ares->message->elements[i]);
			else
				i++;
		}
	}
	// The message moves under the request so that it no longer depends on the reply it came in.
	return vrx_module_send_entry(req, hpool_steal(req, ares->message), ares->controls);
}

// Starts the search and returns; the entries arrive in map_search_remote_callback. Only a special
// base, or one outside the mapped tree, is passed on unchanged when a mapping is set up. A null
// base or null DN is still handled here.
int vrx_map_search(struct vrx_module *module, struct vrx_request *req) noexcept
{
	struct vrx_dn *base = req->op.search.base;
	if (map_get_context(module) == nullptr || (base != nullptr && vrx_dn_is_special(base)) ||
	    (base != nullptr && !vrx_dn_is_null(base) && !vrx_dn_check_local(module, base)))
		return vrx_next_request(module, req);
	struct map_context *ac = map_init_context(module, req);
	if (ac == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// A caller who names no attributes wants all of them, and the star makes that explicit for the
	// code that builds the lists.
	static const char *const all[] = {"*", nullptr};
	const char *const *attrs = req->op.search.attrs != nullptr ? req->op.search.attrs : all;
	const struct vrx_parse_tree *tree = req->op.search.tree;
	if (map_search_attributes(ac, tree, attrs) != VRX_SUCCESS)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_parse_tree *local_tree = nullptr, *remote_tree = nullptr;
	if (tree != nullptr) {
		// map_tree_split: the local part, then the remote part
		if (map_tree_part(module, ac, tree, &local_tree, false, 1) != VRX_SUCCESS)
			return VRX_ERR_OPERATIONS_ERROR;
		if (map_tree_part(module, ac, tree, &remote_tree, true, 1) != VRX_SUCCESS) {
			hpool_free(local_tree);
			return VRX_ERR_OPERATIONS_ERROR;
		}
		// When both sides have conditions that can't be applied separately, both parts are
		// dropped. The remote part is then searched without them and map_return_entry does the
		// filtering. If only one part exists, nothing was divided and it is kept.
		if (local_tree != nullptr && remote_tree != nullptr && !map_tree_splittable(tree, false, 1)) {
			hpool_free(local_tree);
			hpool_free(remote_tree);
			local_tree = remote_tree = nullptr;
		}
	}
	// A presence test on "isMapped" fills the gap, so ac->local_tree is not null once the remote
	// search is sent.
	if (local_tree == nullptr) {
		local_tree = hpool_zero(ac, struct vrx_parse_tree);
		if (local_tree == nullptr)
			return map_oom(module);
		local_tree->operation = VRX_OP_PRESENT;
		local_tree->u.present.attr = IS_MAPPED;
	}
	ac->local_tree = local_tree;
	if (remote_tree == nullptr && (remote_tree = vrx_parse_tree(ac, nullptr)) == nullptr)
		return map_oom(module);
	struct vrx_request *remote = nullptr;
	if (vrx_build_search_req_ex(&remote, vrx_module_get_ctx(module), ac, base, req->op.search.scope, remote_tree,
	                            ac->remote_attrs, req->controls, ac, map_search_remote_callback,
	                            req) != VRX_SUCCESS)
		return VRX_ERR_OPERATIONS_ERROR;
	ac->remote_req = remote;
	return vrx_next_remote_request(module, remote);
}
