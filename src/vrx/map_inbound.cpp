// The mapping module's changes: add, modify, delete and rename split an
// entry into its local part (a record under the local base carrying
// "isMapped") and its remote part (under the remote base, with remote
// names and values), and send them down one after the other, local first.
#include <string.h>
#include <strings.h>

#include <korvi/hpool.h>
#include <korvi/vrx_map.h>

namespace {

// The module writes this attribute itself, so map_split_message drops it from the caller's
// message, while map_find_local_record looks for it to tell a mapped local record from none.
constexpr const char IS_MAPPED[] = "isMapped";

// Sets the error string and hands back the code in one step, so a failing caller can simply return
// its result.
int map_oom(struct vrx_module *module)
{
	vrx_set_errstring(vrx_module_get_ctx(module), "Out of Memory");
	return VRX_ERR_OPERATIONS_ERROR;
}

void warn(struct vrx_module *module, const char *fmt, const char *name)
{
	vrx_debug(vrx_module_get_ctx(module), VRX_DEBUG_WARNING, fmt, name);
}

// The element copied into the local part: name and values shared.
int to_local(struct vrx_message *local, const struct vrx_message_element *el)
{
	return vrx_msg_add(local, el, (int)el->flags);
}

// An element ends up local, remote or, for a generated attribute, wherever its callback puts it.
// Attributes with no mapping, or whose mapping lacks the needed callback, stay local with a
// warning, so their values are kept rather than lost. The caller stops at the first result other
// than success.
int map_split_element(struct vrx_module *module, enum vrx_request_type op, struct vrx_message *local,
                      struct vrx_message *remote, const struct vrx_message *msg, const struct vrx_message_element *old)
{
	const struct vrx_map_attribute *map = map_attr_find_local(map_get_context(module), old->name);
	if (map == nullptr) {
		warn(module, "vrx_map: Not mapping attribute '%s': no mapping found", old->name);
		return to_local(local, old);
	}
	switch (map->type) {
	case VRX_MAP_IGNORE:
		return to_local(local, old);
	case VRX_MAP_CONVERT:
		if (map->u.convert.convert_local == nullptr) {
			warn(module, "vrx_map: Not mapping attribute '%s': 'convert_local' not set", map->local_name);
			return to_local(local, old);
		}
		break;
	// Only an add keeps this kind of attribute local. A modify of the same attribute leaves the
	// switch and is sent under the remote name.
	case VRX_MAP_RENAME_UNLESS_ADD:
		if (op == VRX_ADD)
			return to_local(local, old);
		break;
	case VRX_MAP_KEEP:
	case VRX_MAP_RENAME:
		break;
	case VRX_MAP_GENERATE:
		if (map->u.generate.generate_remote == nullptr) {
			warn(module, "vrx_map: Not mapping attribute '%s': 'generate_remote' not set", map->local_name);
			return to_local(local, old);
		}
		// The callback gets the whole message and both parts, so it can derive remote attributes
		// from several local ones and write to either side. No element is built below for it,
		// hence the early return.
		map->u.generate.generate_remote(module, map->local_name, msg, remote, local);
		return VRX_SUCCESS;
	default:
		return to_local(local, old);
	}
	// The remote form: a new element of translated values, under remote.
	auto *el = hpool_zero(remote, struct vrx_message_element);
	if (el == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// In a modify the flags say what is to be done with the values, so the remote element needs
	// the same ones as the local original.
	el->flags = old->flags;
	el->name = map_attr_map_local(el, map, old->name);
	// An element may come without values, and then one slot is still allocated: 0 values give an
	// array of 1 with num_values left at 0. A null array below therefore means a failed
	// allocation, not an empty element.
	el->values = hpool_array(el, struct vrx_val, old->num_values ? old->num_values : 1);
	if (el->name == nullptr || el->values == nullptr) {
		hpool_free(el);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	for (uint32_t i = 0; i < old->num_values; i++) {
		el->values[i] = vrx_val_map_local(module, el->values, map, &old->values[i]);
		el->num_values++;
	}
	int ret = vrx_msg_add(remote, el, (int)el->flags);
	return ret;
}

// Sorts the elements in message order and gives up at the first failure, which is reported as out
// of memory whatever its cause. The two parts may then be half filled, so the caller must drop the
// change.
int map_split_message(struct vrx_module *module, enum vrx_request_type op, struct vrx_message *local,
                      struct vrx_message *remote, const struct vrx_message *msg)
{
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const struct vrx_message_element *el = &msg->elements[i];
		// The comparison ignores case, so a caller's "ISMAPPED" is skipped as well. Its value
		// would otherwise stand beside the remote DN that the module stores under this name.
		if (strcasecmp(el->name, IS_MAPPED) == 0) {
			warn(module, "vrx_map: Skipping attribute '%s'", el->name);
			continue;
		}
		if (map_split_element(module, op, local, remote, msg, el) != VRX_SUCCESS)
			return map_oom(module);
	}
	return VRX_SUCCESS;
}

// One element with a mapping other than VRX_MAP_IGNORE is enough. Only the mapping's type counts
// here, not whether its callbacks are set.
bool map_msg_has_remote(struct vrx_module *module, const struct vrx_message *msg)
{
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const struct vrx_map_attribute *map =
		        map_attr_find_local(map_get_context(module), msg->elements[i].name);
		if (map != nullptr && map->type != VRX_MAP_IGNORE)
			return true;
	}
	return false;
}

// The remote request was built, with map_remote_step_callback, before anything was sent. Whichever
// path ends here, the reply to that request finishes the change.
int send_remote(struct map_context *ac)
{
	return vrx_next_remote_request(ac->module, ac->remote_req);
}

// Whether a step's reply is a clean done (the reply is then freed); when
// not, the request is finished with what the reply says and *done holds the
// callback's result.
bool step_succeeded(struct map_context *ac, struct vrx_reply *ares, int *done)
{
	if (ares == nullptr) {
		*done = vrx_module_done(ac->request, nullptr, nullptr, VRX_ERR_OPERATIONS_ERROR);
		return false;
	}
	// The reply's controls and response go up together with its error, so the caller sees what the
	// lower module said.
	if (ares->error != VRX_SUCCESS) {
		*done = vrx_module_done(ac->request, ares->controls, ares->response, ares->error);
		return false;
	}
	if (ares->type != VRX_REPLY_DONE) {
		vrx_asprintf_errstring(vrx_module_get_ctx(ac->module), "Invalid VRX reply type %d", (int)ares->type);
		*done = vrx_module_done(ac->request, nullptr, nullptr, VRX_ERR_OPERATIONS_ERROR);
		return false;
	}
	hpool_free(ares);
	return true;
}

// A step's result once its next request is sent: a request that could not
// go finishes the whole change.
int step_sent(struct map_context *ac, int ret)
{
	// When nothing was sent, no later callback will run for this change, so the original request
	// has to be ended here or it would stay open.
	if (ret != VRX_SUCCESS)
		return vrx_module_done(ac->request, nullptr, nullptr, VRX_ERR_OPERATIONS_ERROR);
	return VRX_SUCCESS;
}

// Add, modify, delete and the fix-up of a rename all come through here once their local write is
// answered. The remote request goes out only after a clean done, so a refused local change leaves
// the remote part untouched.
int map_local_step_callback(struct vrx_request *req, struct vrx_reply *ares)
{
	auto *ac = static_cast<struct map_context *>(req->context);
	int done = 0;
	if (!step_succeeded(ac, ares, &done))
		return done;
	int ret = send_remote(ac);
	return step_sent(ac, ret);
}

// Last step of a change: the remote part's answer becomes the answer to the original request.
int map_remote_step_callback(struct vrx_request *req, struct vrx_reply *ares)
{
	auto *ac = static_cast<struct map_context *>(req->context);
	if (ares == nullptr)
		return vrx_module_done(ac->request, nullptr, nullptr, VRX_ERR_OPERATIONS_ERROR);
	// An error goes up with its own code whatever the reply's type. Only a reply that claims
	// success without being a done is turned into an operations error.
	if (ares->type != VRX_REPLY_DONE && ares->error == VRX_SUCCESS) {
		vrx_asprintf_errstring(vrx_module_get_ctx(ac->module), "Invalid VRX reply type %d", (int)ares->type);
		return vrx_module_done(ac->request, nullptr, nullptr, VRX_ERR_OPERATIONS_ERROR);
	}
	return vrx_module_done(ac->request, ares->controls, ares->response, ares->error);
}

// A rename has one local step more than the other changes: local rename, fix-up, then remote
// rename. The fix-up is built from the new local and the new remote DN and answers to
// map_local_step_callback, which sends the remote request.
int map_rename_step_callback(struct vrx_request *req, struct vrx_reply *ares)
{
	auto *ac = static_cast<struct map_context *>(req->context);
	int done = 0;
	if (!step_succeeded(ac, ares, &done))
		return done;
	struct vrx_request *fixup = map_build_fixup_req(ac, ac->request->op.rename.newdn,
	                                                ac->remote_req->op.rename.newdn, ac, map_local_step_callback);
	int ret = fixup != nullptr ? vrx_next_request(ac->module, fixup) : VRX_ERR_OPERATIONS_ERROR;
	return step_sent(ac, ret);
}

// The remote message's DN as text, under the message.
const char *remote_dn_text(struct map_context *ac)
{
	// Only add and modify may call this. For a delete or a rename the message would be read from
	// the wrong member of op.
	const struct vrx_message *remote =
	        ac->remote_req->operation == VRX_ADD ? ac->remote_req->op.add.message : ac->remote_req->op.mod.message;
	return vrx_dn_alloc_linearized(ac->local_msg, remote->dn);
}

// Runs after the search for the local record, whose outcome is ac->local_dn: set means modify that
// record, null means add one. vrx_map_modify has already made sure that local_msg holds at least
// one element.
int map_modify_local_part(struct map_context *ac)
{
	struct vrx_context *vrx = vrx_module_get_ctx(ac->module);
	struct vrx_request *local = nullptr;
	int ret;
	if (ac->local_dn != nullptr) {
		ret = vrx_build_mod_req(&local, vrx, ac, ac->local_msg, ac->request->controls, ac,
		                        map_local_step_callback, ac->request);
	} else {
		// No local record yet: this change creates it.
		const char *text = remote_dn_text(ac);
		if (text == nullptr ||
		    vrx_msg_add_empty(ac->local_msg, IS_MAPPED, VRX_FLAG_MOD_ADD, nullptr) != VRX_SUCCESS ||
		    vrx_msg_add_string(ac->local_msg, IS_MAPPED, text) != VRX_SUCCESS)
			return map_oom(ac->module);
		ret = vrx_build_add_req(&local, vrx, ac, ac->local_msg, ac->request->controls, ac,
		                        map_local_step_callback, ac->request);
	}
	if (ret != VRX_SUCCESS)
		return ret;
	return vrx_next_request(ac->module, local);
}

// Without a local record there is nothing to delete on this side, and the change goes straight to
// its remote step.
int map_delete_local_part(struct map_context *ac)
{
	if (ac->local_dn == nullptr)
		return send_remote(ac);
	struct vrx_request *local = nullptr;
	int ret = vrx_build_del_req(&local, vrx_module_get_ctx(ac->module), ac, ac->request->op.del.dn,
	                            ac->request->controls, ac, map_local_step_callback, ac->request);
	if (ret != VRX_SUCCESS)
		return ret;
	return vrx_next_request(ac->module, local);
}

// The local record is renamed with the caller's own DNs. Its reply goes to
// map_rename_step_callback, not to the shared local callback, because the fix-up has to come
// before the remote rename.
int map_rename_local_part(struct map_context *ac)
{
	if (ac->local_dn == nullptr)
		return send_remote(ac);
	struct vrx_request *local = nullptr;
	int ret = vrx_build_rename_req(&local, vrx_module_get_ctx(ac->module), ac, ac->request->op.rename.olddn,
	                               ac->request->op.rename.newdn, ac->request->controls, ac,
	                               map_rename_step_callback, ac->request);
	if (ret != VRX_SUCCESS)
		return ret;
	return vrx_next_request(ac->module, local);
}

// Called once per reply to the search of map_find_local_record. An entry only records its DN; the
// done that follows picks the next step, and ac->local_dn still being null at that point means no
// local record was found.
int map_local_record_callback(struct vrx_request *req, struct vrx_reply *ares)
{
	auto *ac = static_cast<struct map_context *>(req->context);
	if (ares == nullptr)
		return vrx_module_done(ac->request, nullptr, nullptr, VRX_ERR_OPERATIONS_ERROR);
	// A backend that answers a base search of a missing entry with an
	// error says the same as one that finds nothing: there is no local
	// record, and the change goes on without it.
	if (ares->error == VRX_ERR_NO_SUCH_OBJECT) {
		// Rewritten as a successful done, the reply passes the error check below and reaches the
		// same code as an empty result.
		ares->error = VRX_SUCCESS;
		ares->type = VRX_REPLY_DONE;
	}
	if (ares->error != VRX_SUCCESS)
		return vrx_module_done(ac->request, ares->controls, ares->response, ares->error);
	switch (ares->type) {
	case VRX_REPLY_ENTRY:
		// A base search can match one entry at most, so a second one ends the change instead of
		// replacing the first DN.
		if (ac->local_dn != nullptr) {
			vrx_set_errstring(vrx_module_get_ctx(ac->module), "Too many results!");
			return vrx_module_done(ac->request, nullptr, nullptr, VRX_ERR_OPERATIONS_ERROR);
		}
		// The DN is copied under ac because the reply that holds it is freed on the next line,
		// while the later steps still test it.
		ac->local_dn = vrx_dn_copy(ac, ares->message->dn);
		hpool_free(ares);
		if (ac->local_dn == nullptr)
			return vrx_module_done(ac->request, nullptr, nullptr, VRX_ERR_OPERATIONS_ERROR);
		return VRX_SUCCESS;
	case VRX_REPLY_REFERRAL:
		hpool_free(ares);
		return VRX_SUCCESS;
	case VRX_REPLY_DONE:
	default:
		break;
	}
	hpool_free(ares);
	int ret;
	// Add has no case here because vrx_map_add writes its local part without searching first.
	switch (ac->request->operation) {
	case VRX_MODIFY:
		ret = map_modify_local_part(ac);
		break;
	case VRX_DELETE:
		ret = map_delete_local_part(ac);
		break;
	case VRX_RENAME:
		ret = map_rename_local_part(ac);
		break;
	default:
		ret = VRX_ERR_OPERATIONS_ERROR;
		break;
	}
	return step_sent(ac, ret);
}

// Asks for the entry at dn only if it carries "isMapped". A local entry without that attribute is
// not returned and so counts as no local record.
int map_find_local_record(struct map_context *ac, struct vrx_dn *dn)
{
	// Static, so the list stays valid after this function has returned and while the search is
	// still being answered.
	static const char *const attrs[] = {IS_MAPPED, nullptr};
	struct vrx_parse_tree *tree = vrx_parse_tree(ac, "(isMapped=*)");
	struct vrx_request *search =
	        tree != nullptr ? map_search_base_req(ac, dn, attrs, tree, ac, map_local_record_callback) : nullptr;
	if (search == nullptr)
		return map_oom(ac->module);
	return vrx_next_request(ac->module, search);
}

// The checks and set-up add and modify share: VRX_SUCCESS with the state,
// the parts split and the remote request built; PASS_ON when the request
// goes on unchanged; else a result code.
constexpr int PASS_ON = -1;

// Nothing is sent from here: the remote request is only built and kept in ac, so that the local
// step can go first. PASS_ON is for the two callers alone, which must turn it into
// vrx_next_request and not return it.
int prepare_change(struct vrx_module *module, struct vrx_request *req, struct map_context **out)
{
	const struct vrx_message *msg = req->operation == VRX_ADD ? req->op.add.message : req->op.mod.message;
	if (vrx_dn_is_special(msg->dn) || !vrx_dn_check_local(module, msg->dn))
		return PASS_ON;
	// A message with nothing for the remote part is refused: a modify that touches only ignored or
	// unmapped attributes ends with an operations error.
	if (!map_msg_has_remote(module, msg))
		return VRX_ERR_OPERATIONS_ERROR;
	struct map_context *ac = map_init_context(module, req);
	if (ac == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	ac->local_msg = vrx_msg_new(ac);
	struct vrx_message *remote = vrx_msg_new(ac);
	if (ac->local_msg == nullptr || remote == nullptr)
		return map_oom(module);
	// The local part borrows the caller's DN, which has to stay valid as long as local_msg is
	// used. The remote part gets a mapped DN of its own.
	ac->local_msg->dn = msg->dn;
	remote->dn = vrx_dn_map_local(module, remote, msg->dn);
	if (remote->dn == nullptr)
		return map_oom(module);
	int ret = map_split_message(module, req->operation, ac->local_msg, remote, msg);
	if (ret != VRX_SUCCESS)
		return ret;
	struct vrx_context *vrx = vrx_module_get_ctx(module);
	ret = req->operation == VRX_ADD ? vrx_build_add_req(&ac->remote_req, vrx, ac, remote, req->controls, ac,
	                                                    map_remote_step_callback, req)
	                                : vrx_build_mod_req(&ac->remote_req, vrx, ac, remote, req->controls, ac,
	                                                    map_remote_step_callback, req);
	if (ret != VRX_SUCCESS)
		return VRX_ERR_OPERATIONS_ERROR;
	*out = ac;
	return VRX_SUCCESS;
}

} // namespace

// A new entry has no local record to look for, so the local add is sent at once and its callback
// sends the remote add.
int vrx_map_add(struct vrx_module *module, struct vrx_request *req) noexcept
{
	struct map_context *ac = nullptr;
	int ret = prepare_change(module, req, &ac);
	if (ret == PASS_ON)
		return vrx_next_request(module, req);
	if (ret != VRX_SUCCESS)
		return ret;
	// With no local attributes, or no local base to hold them, the entry lives in the remote part
	// alone.
	if (ac->local_msg->num_elements == 0 || !map_check_local_db(module))
		return send_remote(ac);
	// "isMapped" is added only after the element count was tested. Added earlier, it would make
	// the count at least 1 and give every entry a local record.
	const char *text = remote_dn_text(ac);
	if (text == nullptr || vrx_msg_add_string(ac->local_msg, IS_MAPPED, text) != VRX_SUCCESS)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_request *local = nullptr;
	ret = vrx_build_add_req(&local, vrx_module_get_ctx(module), ac, ac->local_msg, req->controls, ac,
	                        map_local_step_callback, req);
	if (ret != VRX_SUCCESS)
		return VRX_ERR_OPERATIONS_ERROR;
	return vrx_next_request(module, local);
}

// A modify can't know whether the entry has a local record, so it searches for one first, but only
// if some element belongs there.
int vrx_map_modify(struct vrx_module *module, struct vrx_request *req) noexcept
{
	struct map_context *ac = nullptr;
	int ret = prepare_change(module, req, &ac);
	if (ret == PASS_ON)
		return vrx_next_request(module, req);
	if (ret != VRX_SUCCESS)
		return ret;
	if (ac->local_msg->num_elements == 0 || !map_check_local_db(module))
		return send_remote(ac);
	return map_find_local_record(ac, req->op.mod.message->dn);
}

// Unlike a modify, a delete has no message that shows whether a local part is concerned, so it
// searches whenever there is a local base.
int vrx_map_delete(struct vrx_module *module, struct vrx_request *req) noexcept
{
	struct vrx_dn *dn = req->op.del.dn;
	if (vrx_dn_is_special(dn) || !vrx_dn_check_local(module, dn))
		return vrx_next_request(module, req);
	struct map_context *ac = map_init_context(module, req);
	if (ac == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_dn *remote = vrx_dn_map_local(module, ac, dn);
	if (remote == nullptr || vrx_build_del_req(&ac->remote_req, vrx_module_get_ctx(module), ac, remote,
	                                           req->controls, ac, map_remote_step_callback, req) != VRX_SUCCESS)
		return VRX_ERR_OPERATIONS_ERROR;
	if (!map_check_local_db(module))
		return send_remote(ac);
	return map_find_local_record(ac, dn);
}

int vrx_map_rename(struct vrx_module *module, struct vrx_request *req) noexcept
{
	struct vrx_dn *olddn = req->op.rename.olddn, *newdn = req->op.rename.newdn;
	if (vrx_dn_is_special(olddn))
		return vrx_next_request(module, req);
	bool old_local = vrx_dn_check_local(module, olddn), new_local = vrx_dn_check_local(module, newdn);
	if (!old_local && !new_local)
		return vrx_next_request(module, req);
	// A rename that would move the entry into or out of the mapped tree is refused, since the
	// steps here rename within each part and do not move an entry between them.
	if (old_local != new_local)
		return VRX_ERR_AFFECTS_MULTIPLE_DSAS;
	struct map_context *ac = map_init_context(module, req);
	if (ac == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// Both remote DNs are worked out before anything is sent. map_rename_step_callback later reads
	// the new one back from ac->remote_req for the fix-up.
	struct vrx_dn *ro = vrx_dn_map_local(module, ac, olddn), *rn = vrx_dn_map_local(module, ac, newdn);
	if (ro == nullptr || rn == nullptr ||
	    vrx_build_rename_req(&ac->remote_req, vrx_module_get_ctx(module), ac, ro, rn, req->controls, ac,
	                         map_remote_step_callback, req) != VRX_SUCCESS)
		return VRX_ERR_OPERATIONS_ERROR;
	if (!map_check_local_db(module))
		return send_remote(ac);
	// The search uses the old DN because the local record has not been renamed yet.
	return map_find_local_record(ac, olddn);
}
