// Requests: building, dispatch into the top of the module stack, the
// default callbacks that collect replies, waiting on the event loop, the
// synchronous calls, nested transactions and the controls of requests and
// replies.
#include <cstdarg>
#include <climits>
#include <cstring>
#include <ctime>

#include <korvi/hpool.h>
#include <korvi/kloop.h>

#include "os/assert.h"
#include "vrx/vrx_private.h"
#include "os/enum_range.h"

using namespace korvi::vrx;

namespace korvi::vrx {

// Trace text of a message: redacted LDIF, so that secret attributes never
// reach a log.
void trace_message(struct vrx_context *vrx, const struct vrx_message *msg, enum vrx_changetype changetype) noexcept
{
	if (msg == nullptr)
		return;
	// The text is allocated under the context, so it has to be freed below; otherwise each traced
	// message would stay there as long as the context does.
	char *text = vrx_ldif_message_redacted_string(vrx, vrx, changetype, msg);
	if (text != nullptr)
		vrx_debug_add(vrx, "%s", text);
	hpool_free(text);
}

// Wraps one write in a transaction: start, send, wait, then commit or cancel. Inside a caller's
// open transaction the start and the commit merely move the nesting count, so the write becomes
// final when the caller's outermost commit runs.
int autotransaction_request(struct vrx_context *vrx, struct vrx_request *req) noexcept
{
	bool outermost = vrx->transaction_active == 0;
	int ret = vrx_transaction_start(vrx);
	if (ret != VRX_SUCCESS) {
		// A failed outermost start stays counted for a caller who cancels
		// it; nobody cancels this one, and every later write would only
		// nest in it and never be committed.
		if (outermost)
			vrx->transaction_active = 0;
		return ret;
	}
	// A successful return only means that a module took the request. The outcome stands in the
	// handle, so the wait must come before anything is committed.
	ret = vrx_request(vrx, req);
	if (ret == VRX_SUCCESS)
		ret = vrx_wait(req->handle, VRX_WAIT_ALL);
	// A failed commit is returned without a cancel: vrx_transaction_commit() has by then lowered
	// the count and told the modules to drop the transaction. A cancel here would lower the count
	// a second time.
	if (ret == VRX_SUCCESS)
		return vrx_transaction_commit(vrx);
	// When nested, this just takes back the count raised above; the outer transaction stays open
	// and its owner decides about it after seeing the error.
	vrx_transaction_cancel(vrx);
	return ret;
}

// What vrx_search_default_callback() makes of an entry and of the end of a
// search, which the module calls also use without a reply in between: every
// search of the synchronous calls and the dsdb helpers collects its result
// so, and a reply made only to be taken apart cost more than the rest.
int search_result_entry(struct vrx_request *req, struct vrx_result *res, struct vrx_message *msg) noexcept
{
	// The array grows by half again when full, not by one a reply: a search
	// of many entries would copy it once an entry where the allocator
	// cannot grow it in place.
	auto **m = res->msgs;
	// The capacity is not stored anywhere but worked out from the chunk's size in bytes, so the
	// array must remain a chunk of its own. No array yet means no room.
	size_t room = m != nullptr ? hpool_get_size(m) / sizeof(*m) : 0;
	if (room < (size_t)res->count + 2) {
		// Two slots beyond the count are needed, one for the new entry and one for the closing
		// null. With count 0 that is 2, grown to 3 slots; the entry at count 1 still fits, and at
		// count 2 the need of 4 exceeds 3 and gives 6 slots.
		size_t want = (size_t)res->count + 2;
		want += want / 2;
		m = want <= UINT_MAX ? hpool_realloc_array(res, res->msgs, struct vrx_message *, want) : nullptr;
	}
	// Reached when the array could not grow or its size would pass UINT_MAX. This function owns
	// msg by now, so it is freed here, and the request ends with an error. Entries collected
	// earlier stay in the result.
	if (m == nullptr) {
		hpool_free(msg);
		return vrx_request_done(req, VRX_ERR_OPERATIONS_ERROR);
	}
	res->msgs = m;
	// The entry is hung under the array, so that freeing the result releases the array and its
	// entries together.
	m[res->count] = hpool_steal(m, msg);
	m[res->count + 1] = nullptr;
	res->count++;
	// The request is not marked done, since more entries may follow; search_result_done() or an
	// error ends it.
	return VRX_SUCCESS;
}

// Takes over ctrls in both outcomes: freed on an error, otherwise moved into the result. A caller
// must not free them afterwards.
int search_result_done(struct vrx_request *req, struct vrx_result *res, struct vrx_control **ctrls, int error) noexcept
{
	if (error != VRX_SUCCESS) {
		hpool_free(ctrls);
		return vrx_request_done(req, error);
	}
	res->controls = hpool_steal(res, ctrls);
	return vrx_request_done(req, VRX_SUCCESS);
}

} // namespace korvi::vrx

namespace {

bool tracing(struct vrx_context *vrx)
{
	return (vrx->flags & VRX_FLG_ENABLE_TRACING) != 0;
}

// Gives text for messages and never a null pointer: the linear form, else the text as given, else
// "". The text belongs to the DN, so it must not be freed or kept longer than the DN.
const char *dn_text(struct vrx_dn *dn)
{
	const char *s = dn != nullptr ? vrx_dn_get_linearized(dn) : nullptr;
	// A DN that does not parse has no linear form: show the text given.
	if (s == nullptr && dn != nullptr)
		s = dn->text;
	return s != nullptr ? s : "";
}

// The trace is put together from many vrx_debug_add() pieces and closed by the one vrx_debug_end()
// at the bottom. A new case must therefore break out of the switch and not return, or the pieces
// would stay open and tmp would not be freed.
void trace_request(struct vrx_context *vrx, struct vrx_request *req)
{
	void *tmp = hpool_new(req);
	switch (req->operation) {
	case VRX_SEARCH: {
		vrx_debug_add(vrx, "vrx_trace_request: SEARCH\n");
		struct vrx_dn *base = req->op.search.base;
		vrx_debug_add(vrx, " dn: %s\n", base == nullptr || vrx_dn_is_null(base) ? "<rootDSE>" : dn_text(base));
		const char *scope = req->op.search.scope == VRX_SCOPE_BASE       ? "base"
		                    : req->op.search.scope == VRX_SCOPE_ONELEVEL ? "one"
		                    : req->op.search.scope == VRX_SCOPE_SUBTREE  ? "sub"
		                                                                 : "UNKNOWN";
		vrx_debug_add(vrx, " scope: %s\n", scope);
		char *expr = tmp != nullptr ? vrx_filter_from_tree(tmp, req->op.search.tree) : nullptr;
		vrx_debug_add(vrx, " expr: %s\n", expr != nullptr ? expr : "");
		// A null list stands for all attributes. A list that holds nothing but its closing null is
		// something else and prints no attr line at all.
		if (req->op.search.attrs == nullptr)
			vrx_debug_add(vrx, " attr: <ALL>\n");
		else
			for (unsigned i = 0; req->op.search.attrs[i] != nullptr; i++)
				vrx_debug_add(vrx, " attr: %s\n", req->op.search.attrs[i]);
		break;
	}
	case VRX_ADD:
		vrx_debug_add(vrx, "vrx_trace_request: ADD\n");
		trace_message(vrx, req->op.add.message, VRX_CHANGETYPE_ADD);
		vrx_debug_add(vrx, "\n");
		break;
	case VRX_MODIFY:
		vrx_debug_add(vrx, "vrx_trace_request: MODIFY\n");
		trace_message(vrx, req->op.mod.message, VRX_CHANGETYPE_MODIFY);
		vrx_debug_add(vrx, "\n");
		break;
	case VRX_DELETE:
		vrx_debug_add(vrx, "vrx_trace_request: DELETE\n");
		vrx_debug_add(vrx, " dn: %s\n", dn_text(req->op.del.dn));
		break;
	case VRX_RENAME:
		vrx_debug_add(vrx, "vrx_trace_request: RENAME\n");
		vrx_debug_add(vrx, " olddn: %s\n", dn_text(req->op.rename.olddn));
		vrx_debug_add(vrx, " newdn: %s\n", dn_text(req->op.rename.newdn));
		break;
	case VRX_EXTENDED:
		vrx_debug_add(vrx, "vrx_trace_request: EXTENDED\n");
		vrx_debug_add(vrx, " oid: %s\n", req->op.extended.oid != nullptr ? req->op.extended.oid : "");
		vrx_debug_add(vrx, " data: %s\n", req->op.extended.data != nullptr ? "yes" : "no");
		break;
	case VRX_REQ_REGISTER_CONTROL:
		vrx_debug_add(vrx, "vrx_trace_request: REGISTER_CONTROL\n");
		vrx_debug_add(vrx, "%s\n", req->op.reg_control.oid != nullptr ? req->op.reg_control.oid : "");
		break;
	case VRX_REQ_REGISTER_PARTITION:
		vrx_debug_add(vrx, "vrx_trace_request: REGISTER_PARTITION\n");
		vrx_debug_add(vrx, "%s\n", dn_text(req->op.reg_partition.dn));
		break;
	default:
		vrx_debug_add(vrx, "vrx_trace_request: UNKNOWN(%u)\n", (unsigned)req->operation);
		break;
	}
	if (req->controls == nullptr) {
		vrx_debug_add(vrx, " control: <NONE>\n");
	} else {
		for (unsigned i = 0; req->controls[i] != nullptr; i++) {
			const auto *c = req->controls[i];
			// Entries without an OID are passed over, as they are in add_control() and
			// get_control().
			if (c->oid != nullptr)
				vrx_debug_add(vrx, " control: %s  crit:%u  data:%s\n", c->oid, (unsigned)c->critical,
				              c->data != nullptr ? "yes" : "no");
		}
	}
	vrx_debug_end(vrx, VRX_DEBUG_TRACE);
	hpool_free(tmp);
}

// Just the low four bits may be set in an element's flags. For example 0x3 passes, while 0x12
// leaves 0x10 after the mask and is refused. The first offending element ends the check and is
// named in the error string.
int check_element_flags(struct vrx_context *vrx, const struct vrx_message *msg)
{
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const auto &el = msg->elements[i];
		if ((el.flags & ~0xFu) != 0) {
			vrx_asprintf_errstring(vrx, "Invalid element flags 0x%08x on element %s in %s\n", el.flags,
			                       el.name != nullptr ? el.name : "", dn_text(msg->dn));
			return VRX_ERR_UNSUPPORTED_CRITICAL_EXTENSION;
		}
	}
	return VRX_SUCCESS;
}

// A new request of that operation under mem_ctx, with handle and time-out;
// nullptr (error string set) on failure.
struct vrx_request *new_request(struct vrx_context *vrx, void *mem_ctx, enum vrx_request_type op,
                                struct vrx_control **controls, void *context, vrx_request_callback_t callback,
                                struct vrx_request *parent, bool search)
{
	// The handle is the request's own bookkeeping, never a chunk of its
	// own to anyone (it is opaque): it shares the request's chunk, one
	// allocation and one release a request instead of two.
	struct with_handle {
		// The request has to stay the first member: its address is then the address of the chunk,
		// so hpool_free() on the request releases the handle too, and other memory can be hung
		// under the request.
		struct vrx_request req;
		struct vrx_handle handle;
	};
	// Zeroed memory lets every field not set below start as null or 0, among them the operands
	// that the builders fill in afterwards.
	auto *block = static_cast<struct with_handle *>(
	        _hpool_zero(mem_ctx, sizeof(struct with_handle), "struct vrx_request"));
	if (block == nullptr) {
		if (search)
			VRX_OOM(vrx);
		else
			vrx_set_errstring(vrx, "Out of Memory");
		return nullptr;
	}
	struct vrx_request *req = &block->req;
	req->operation = op;
	req->controls = controls;
	req->context = context;
	req->callback = callback;
	// With a parent the new request takes over its time-out and start time; without one it gets
	// the context's default, counted from now.
	vrx_set_timeout_from_prev_req(vrx, parent, req);
	korvi::vrx::handle_init(&block->handle, vrx);
	req->handle = &block->handle;
	// The parent's flags are copied once, at this point. A sub-request of an untrusted request is
	// thus untrusted as well, but a mark changed on the parent later does not reach requests
	// already built. The nesting is 1 however deep the parent itself lies.
	if (parent != nullptr && parent->handle != nullptr) {
		req->handle->nesting = 1;
		req->handle->parent = parent;
		req->handle->flags = parent->handle->flags;
		req->handle->custom_flags = parent->handle->custom_flags;
	}
	return req;
}

// Appends to a list that keeps no count, only a closing null, so its end is looked for each time.
// With two referrals present, four slots are asked for: the new one goes to index 2 and the null
// to index 3.
int add_referral(struct vrx_result *res, char *ref)
{
	unsigned n = 0;
	while (res->refs != nullptr && res->refs[n] != nullptr)
		n++;
	auto **r = hpool_realloc_array(res, res->refs, char *, (size_t)n + 2);
	// Neither res nor ref has been touched on this path, so ref still belongs to the reply and
	// goes when the caller frees that.
	if (r == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	r[n] = hpool_steal(r, ref);
	r[n + 1] = nullptr;
	res->refs = r;
	return VRX_SUCCESS;
}

// Returns the topmost module that fills the given slot, or nullptr if none does. Modules without
// it are skipped, so a module need not provide operations it has no interest in.
struct vrx_module *top_with(struct vrx_context *vrx, int (*vrx_module_ops::*slot)(struct vrx_module *))
{
	struct vrx_module *m = vrx->modules;
	while (m != nullptr && m->ops->*slot == nullptr)
		m = m->next;
	return m;
}

// Calls one transaction step on the topmost module that has it. It does not itself walk further
// down the stack: reaching the modules below is left to the one called.
int call_trans(struct vrx_context *vrx, int (*vrx_module_ops::*slot)(struct vrx_module *), const char *label,
               bool missing_ok)
{
	struct vrx_module *m = top_with(vrx, slot);
	if (m == nullptr) {
		if (missing_ok)
			return VRX_SUCCESS;
		vrx_asprintf_errstring(vrx, "unable to find module or backend to handle operation: %s", label);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	if (tracing(vrx))
		vrx_debug(vrx, VRX_DEBUG_TRACE, "vrx_trace_request: (%s)->%s", m->ops->name, label);
	return (m->ops->*slot)(m);
}

// Adds a control at the end of the null-terminated list, unless one with the same OID is there.
// The copy flag picks between a fresh array (requests) and growing the present one (replies).
int add_control(void *owner, struct vrx_control ***array, bool copy, const char *oid, bool critical, void *data)
{
	unsigned n = 0;
	if (*array != nullptr) {
		for (; (*array)[n] != nullptr; n++)
			if ((*array)[n]->oid != nullptr && oid != nullptr && strcmp((*array)[n]->oid, oid) == 0)
				return VRX_ERR_ATTRIBUTE_OR_VALUE_EXISTS;
	}
	struct vrx_control **ctrls;
	// A request's array may be the one its creator passed in, since new_request() keeps that
	// pointer as it is. It is therefore left alone and a new array made, which shares the control
	// objects with the old one.
	if (copy) {
		ctrls = hpool_array(owner, struct vrx_control *, (size_t)n + 2);
		if (ctrls == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		// The old array must not be freed after this: a control added earlier was allocated under
		// the array that was current then. After two adds the second array still points at a
		// control that lives under the first.
		for (unsigned i = 0; i < n; i++)
			ctrls[i] = (*array)[i];
	} else {
		ctrls = hpool_realloc_array(owner, *array, struct vrx_control *, (size_t)n + 2);
		if (ctrls == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
	}
	// Both slots are cleared before the control is allocated. If that allocation fails, the list
	// is already in place with its old entries and a proper end.
	ctrls[n] = nullptr;
	ctrls[n + 1] = nullptr;
	*array = ctrls;
	// The control and its OID's copy in one chunk: a search adds its
	// controls anew each time, and nothing frees an OID apart from its
	// control.
	size_t olen = oid != nullptr ? strlen(oid) + 1 : 0;
	// The OID follows directly behind the struct. For "1.2.3" olen is 6, the terminating zero
	// included, and c + 1 is where the text begins. Without an OID olen is 0 and c->oid stays
	// null.
	auto *c = static_cast<struct vrx_control *>(
	        _hpool_zero(ctrls, sizeof(struct vrx_control) + olen, "struct vrx_control"));
	if (c == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	char *o = oid != nullptr ? reinterpret_cast<char *>(c + 1) : nullptr;
	if (o != nullptr)
		memcpy(o, oid, olen);
	c->oid = o;
	c->critical = critical ? 1 : 0;
	// The pointer is stored as given, with no copy and no change of owner: the caller has to keep
	// the data alive as long as the control may be read.
	c->data = data;
	ctrls[n] = c;
	return VRX_SUCCESS;
}

// Finds the first control whose OID matches byte for byte. The result points into the list, so a
// change made through it is seen by everyone who shares that control.
struct vrx_control *get_control(struct vrx_control **ctrls, const char *oid)
{
	if (ctrls == nullptr || oid == nullptr)
		return nullptr;
	for (unsigned i = 0; ctrls[i] != nullptr; i++)
		if (ctrls[i]->oid != nullptr && strcmp(ctrls[i]->oid, oid) == 0)
			return ctrls[i];
	return nullptr;
}

// "vrx_request: <error text> (<code>)", put together by hand: a search that
// finds no entry below a base that is not stored ends with it, and a
// formatting call costs more than such a search.
void set_request_error(struct vrx_context *vrx, int code)
{
	const char *what = vrx_strerror(code);
	size_t wlen = what != nullptr ? strlen(what) : 0;
	// Large enough for any 32-bit int: ten digits and a sign make 11.
	char digits[12];
	size_t n = 0;
	// Negating as unsigned is well defined even for the smallest int, whose positive value does
	// not fit an int.
	unsigned v = code < 0 ? 0u - (unsigned)code : (unsigned)code;
	// The digits come out lowest first and are copied backwards further down. Code 32 is stored as
	// '2', '3' and read back as "32"; -5 is stored as '5', '-'. The do loop makes sure that 0
	// still yields one digit.
	do {
		digits[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v != 0);
	if (code < 0)
		digits[n++] = '-';
	static const char head[] = "vrx_request: ";
	// Room for the head, an error text of up to 128 bytes, " (", the digits, and ")" with the
	// closing zero. The test below on wlen is what keeps the copies within this size, so the two
	// 128s must change together.
	char buf[sizeof(head) - 1 + 128 + 2 + sizeof(digits) + 2];
	if (what == nullptr || wlen > 128) {
		vrx_asprintf_errstring(vrx, "vrx_request: %s (%d)", what, code);
		return;
	}
	char *p = buf;
	memcpy(p, head, sizeof(head) - 1);
	p += sizeof(head) - 1;
	if (wlen > 0)
		memcpy(p, what, wlen);
	p += wlen;
	*p++ = ' ';
	*p++ = '(';
	while (n > 0)
		*p++ = digits[--n];
	*p++ = ')';
	*p = '\0';
	vrx_set_errstring(vrx, buf);
}

// Sets a general text only if none is there, so that a more exact message left by a module
// survives. The callers here want just that effect and ignore the returned pointer.
const char *wait_error(struct vrx_context *vrx, int status)
{
	if (vrx->err_string == nullptr)
		vrx_asprintf_errstring(vrx, "vrx_wait: %s (%d)", vrx_strerror(status), status);
	return vrx->err_string;
}

} // namespace

extern "C" {

// Builds a search from a parsed filter. The request keeps the pointers to base, tree, attrs and
// controls without copying them, so they have to live as long as the request. On failure *ret_req
// is null, provided ret_req itself is not.
int vrx_build_search_req_ex(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *base,
                            enum vrx_scope scope, struct vrx_parse_tree *tree, const char *const *attrs,
                            struct vrx_control **controls, void *context, vrx_request_callback_t callback,
                            struct vrx_request *parent) noexcept
{
	scope = korvi::vrx::search_scope(scope);
	if (ret_req == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	*ret_req = nullptr;
	if (vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *req = new_request(vrx, mem_ctx, VRX_SEARCH, controls, context, callback, parent, true);
	if (req == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// Without a base an empty DN is made under the request and goes with it. This differs from
	// vrx_search(), which puts in the context's default base before it gets here.
	req->op.search.base = base != nullptr ? base : vrx_dn_new(req, vrx, nullptr);
	if (req->op.search.base == nullptr) {
		hpool_free(req);
		return VRX_OOM(vrx);
	}
	if (tree == nullptr) {
		vrx_set_errstring(vrx, "'tree' can't be NULL");
		// The request is not yet handed out, so it is freed here together with a base made for it
		// above.
		hpool_free(req);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	req->op.search.scope = scope;
	req->op.search.tree = tree;
	req->op.search.attrs = attrs;
	*ret_req = req;
	return VRX_SUCCESS;
}

// Parses the filter text, then builds as vrx_build_search_req_ex() does. An expression that does
// not parse ends the call before any request is allocated.
int vrx_build_search_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *base,
                         enum vrx_scope scope, const char *expression, const char *const *attrs,
                         struct vrx_control **controls, void *context, vrx_request_callback_t callback,
                         struct vrx_request *parent) noexcept
{
	scope = korvi::vrx::search_scope(scope);
	if (ret_req != nullptr)
		*ret_req = nullptr;
	struct vrx_parse_tree *tree = vrx_parse_tree(mem_ctx, expression);
	if (tree == nullptr) {
		vrx_set_errstring(vrx, "Unable to parse search expression");
		return VRX_ERR_OPERATIONS_ERROR;
	}
	int ret = vrx_build_search_req_ex(ret_req, vrx, mem_ctx, base, scope, tree, attrs, controls, context, callback,
	                                  parent);
	// The tree was allocated under mem_ctx. On success it is moved under the request, so freeing
	// the request frees it too; on failure nobody else knows of it and it has to go here.
	if (ret != VRX_SUCCESS)
		hpool_free(tree);
	else
		hpool_steal(*ret_req, tree);
	return ret;
}

// The whole body of a builder. It uses the parameters ret_req, vrx, mem_ctx, controls, context,
// callback and parent by name and returns from the function it stands in. The field argument may
// hold several assignments separated by semicolons, as the rename builder does.
#define BUILD_MSG_REQ(opname, field)                                                               \
	if (ret_req == nullptr)                                                                    \
		return VRX_ERR_OPERATIONS_ERROR;                                                   \
	*ret_req = nullptr;                                                                        \
	if (vrx == nullptr)                                                                        \
		return VRX_ERR_OPERATIONS_ERROR;                                                   \
	auto *req = new_request(vrx, mem_ctx, opname, controls, context, callback, parent, false); \
	if (req == nullptr)                                                                        \
		return VRX_ERR_OPERATIONS_ERROR;                                                   \
	field;                                                                                     \
	*ret_req = req;                                                                            \
	return VRX_SUCCESS;

// Keeps a pointer to the caller's message; vrx_request() later swaps it for a normalized one made
// for the request.
int vrx_build_add_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx,
                      const struct vrx_message *message, struct vrx_control **controls, void *context,
                      vrx_request_callback_t callback, struct vrx_request *parent) noexcept
{
	BUILD_MSG_REQ(VRX_ADD, req->op.add.message = message)
}

// Unlike an add, the message is not normalized when the request is sent: the modules get the very
// one given here, so it must stay unchanged until the request is done.
int vrx_build_mod_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx,
                      const struct vrx_message *message, struct vrx_control **controls, void *context,
                      vrx_request_callback_t callback, struct vrx_request *parent) noexcept
{
	BUILD_MSG_REQ(VRX_MODIFY, req->op.mod.message = message)
}

// The DN is neither copied nor looked at here; vrx_request() validates it.
int vrx_build_del_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn,
                      struct vrx_control **controls, void *context, vrx_request_callback_t callback,
                      struct vrx_request *parent) noexcept
{
	BUILD_MSG_REQ(VRX_DELETE, req->op.del.dn = dn)
}

int vrx_build_rename_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *olddn,
                         struct vrx_dn *newdn, struct vrx_control **controls, void *context,
                         vrx_request_callback_t callback, struct vrx_request *parent) noexcept
{
	BUILD_MSG_REQ(VRX_RENAME, req->op.rename.olddn = olddn; req->op.rename.newdn = newdn)
}

// Both oid and data are kept as given. What data points to is a matter between the caller and the
// module that serves the OID.
int vrx_build_extended_req(struct vrx_request **ret_req, struct vrx_context *vrx, void *mem_ctx, const char *oid,
                           void *data, struct vrx_control **controls, void *context, vrx_request_callback_t callback,
                           struct vrx_request *parent) noexcept
{
	BUILD_MSG_REQ(VRX_EXTENDED, req->op.extended.oid = oid; req->op.extended.data = data)
}

// Collects a search into the vrx_result that the request carries as its context. Entries and
// referrals leave the request open; an error or the DONE reply finishes it. The reply is owned
// here and freed on every path.
int vrx_search_default_callback(struct vrx_request *req, struct vrx_reply *reply) noexcept
{
	if (req == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *res = static_cast<struct vrx_result *>(req->context);
	if (reply == nullptr || res == nullptr)
		return vrx_request_done(req, VRX_ERR_OPERATIONS_ERROR);
	if (reply->error != VRX_SUCCESS) {
		// The code is read before the free, since it lies in the reply.
		int err = reply->error;
		hpool_free(reply);
		return vrx_request_done(req, err);
	}
	switch (reply->type) {
	case VRX_REPLY_ENTRY: {
		// The message belongs to the reply, so it is moved out first; freeing the reply would
		// otherwise take it along.
		auto *msg = hpool_steal(res, reply->message);
		hpool_free(reply);
		return korvi::vrx::search_result_entry(req, res, msg);
	}
	case VRX_REPLY_REFERRAL:
		if (add_referral(res, reply->referral) != VRX_SUCCESS) {
			hpool_free(reply);
			return vrx_request_done(req, VRX_ERR_OPERATIONS_ERROR);
		}
		break;
	case VRX_REPLY_DONE: {
		// The reply's controls are moved out before the reply goes, then handed on to the result.
		auto **ctrls = hpool_steal(res, reply->controls);
		hpool_free(reply);
		return korvi::vrx::search_result_done(req, res, ctrls, VRX_SUCCESS);
	}
	}
	hpool_free(reply);
	return VRX_SUCCESS;
}

// For a modify a referral is a final answer: it finishes the request, with success if it could be
// stored and with an error if there is no result to hold it. Without referrals the context may be
// null.
int vrx_modify_default_callback(struct vrx_request *req, struct vrx_reply *reply) noexcept
{
	if (req == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *res = static_cast<struct vrx_result *>(req->context);
	if (reply == nullptr)
		return vrx_request_done(req, VRX_ERR_OPERATIONS_ERROR);
	if (reply->error != VRX_SUCCESS) {
		int err = reply->error;
		hpool_free(reply);
		return vrx_request_done(req, err);
	}
	int type = reply->type;
	if (type == VRX_REPLY_REFERRAL) {
		int ret = res != nullptr ? add_referral(res, reply->referral) : VRX_ERR_OPERATIONS_ERROR;
		hpool_free(reply);
		return vrx_request_done(req, ret);
	}
	hpool_free(reply);
	if (type == VRX_REPLY_DONE)
		return vrx_request_done(req, VRX_SUCCESS);
	vrx_asprintf_errstring(req->handle->vrx, "Invalid VRX reply type %d", type);
	return vrx_request_done(req, VRX_ERR_OPERATIONS_ERROR);
}

// For requests whose outcome is a bare status. The context is not read, which is why the
// synchronous writes can pass null for it. A reply other than DONE, a referral included, counts as
// an error.
int vrx_op_default_callback(struct vrx_request *req, struct vrx_reply *reply) noexcept
{
	if (req == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	if (reply == nullptr)
		return vrx_request_done(req, VRX_ERR_OPERATIONS_ERROR);
	if (reply->error != VRX_SUCCESS) {
		int err = reply->error;
		hpool_free(reply);
		return vrx_request_done(req, err);
	}
	int type = reply->type;
	hpool_free(reply);
	if (type == VRX_REPLY_DONE)
		return vrx_request_done(req, VRX_SUCCESS);
	vrx_asprintf_errstring(req->handle->vrx, "Invalid VRX reply type %d", type);
	return vrx_request_done(req, VRX_ERR_OPERATIONS_ERROR);
}

// Keeps the response and the controls of the DONE reply in the result; any other reply type ends
// the request with an error.
int vrx_extended_default_callback(struct vrx_request *req, struct vrx_reply *reply) noexcept
{
	if (req == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *res = static_cast<struct vrx_result *>(req->context);
	if (reply == nullptr || res == nullptr)
		return vrx_request_done(req, VRX_ERR_OPERATIONS_ERROR);
	if (reply->error != VRX_SUCCESS) {
		int err = reply->error;
		hpool_free(reply);
		return vrx_request_done(req, err);
	}
	int type = reply->type;
	if (type == VRX_REPLY_DONE) {
		// Both are moved out before the reply is freed, so that they outlive it as part of the
		// result.
		res->extended = hpool_steal(res, reply->response);
		res->controls = hpool_steal(res, reply->controls);
		hpool_free(reply);
		return vrx_request_done(req, VRX_SUCCESS);
	}
	hpool_free(reply);
	vrx_asprintf_errstring(req->handle->vrx, "Invalid VRX reply type %d", type);
	return vrx_request_done(req, VRX_ERR_OPERATIONS_ERROR);
}

// Checks the request, picks the topmost module for its operation and hands it over. An error
// returned from here may come without any callback having run, so a caller has to look at this
// value first and wait only after a success.
int vrx_request(struct vrx_context *vrx, struct vrx_request *req) noexcept
{
	if (vrx == nullptr || req == nullptr || req->handle == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	if (req->callback == nullptr) {
		vrx_set_errstring(vrx, "Requests MUST define callbacks");
		return VRX_ERR_UNWILLING_TO_PERFORM;
	}
	// An old text must not linger: at the end an empty error string is the sign that no module
	// explained the failure.
	vrx_reset_err_string(vrx);
	// Refused before the trace or a module walks what the fields cannot hold.
	const struct vrx_message *given = req->operation == VRX_ADD      ? req->op.add.message
	                                  : req->operation == VRX_MODIFY ? req->op.mod.message
	                                                                 : nullptr;
	if (given != nullptr && !korvi::vrx::msg_shape_ok(given)) {
		vrx_set_errstring(vrx, "vrx message has an array without entries behind its count");
		return VRX_ERR_OPERATIONS_ERROR;
	}
	if (tracing(vrx))
		trace_request(vrx, req);

	// Set for an add or a modify only, to the message whose element flags are checked right before
	// dispatch.
	const struct vrx_message *check_flags = nullptr;
	switch (req->operation) {
	case VRX_SEARCH:
		if (!vrx_dn_validate(req->op.search.base)) {
			vrx_asprintf_errstring(vrx, "vrx_search: invalid basedn '%s'", dn_text(req->op.search.base));
			return VRX_ERR_INVALID_DN_SYNTAX;
		}
		break;
	case VRX_ADD: {
		const struct vrx_message *msg = req->op.add.message;
		if (msg == nullptr || !vrx_dn_validate(msg->dn)) {
			vrx_asprintf_errstring(vrx, "vrx_add: invalid dn '%s'", msg != nullptr ? dn_text(msg->dn) : "");
			return VRX_ERR_INVALID_DN_SYNTAX;
		}
		// The normalized message replaces the caller's in the request, so the modules see only
		// this one and the caller's own stays as it was.
		struct vrx_message *norm = nullptr;
		int ret = vrx_msg_normalize(vrx, req, msg, &norm);
		if (ret != VRX_SUCCESS) {
			VRX_OOM(vrx);
			return ret;
		}
		req->op.add.message = norm;
		check_flags = norm;
		break;
	}
	case VRX_MODIFY:
		if (req->op.mod.message == nullptr || !vrx_dn_validate(req->op.mod.message->dn)) {
			vrx_asprintf_errstring(vrx, "vrx_modify: invalid dn '%s'",
			                       req->op.mod.message != nullptr ? dn_text(req->op.mod.message->dn) : "");
			return VRX_ERR_INVALID_DN_SYNTAX;
		}
		check_flags = req->op.mod.message;
		break;
	case VRX_DELETE:
		if (!vrx_dn_validate(req->op.del.dn)) {
			vrx_asprintf_errstring(vrx, "vrx_delete: invalid dn '%s'", dn_text(req->op.del.dn));
			return VRX_ERR_INVALID_DN_SYNTAX;
		}
		break;
	case VRX_RENAME:
		if (!vrx_dn_validate(req->op.rename.olddn)) {
			vrx_asprintf_errstring(vrx, "vrx_rename: invalid olddn '%s'", dn_text(req->op.rename.olddn));
			return VRX_ERR_INVALID_DN_SYNTAX;
		}
		if (!vrx_dn_validate(req->op.rename.newdn)) {
			vrx_asprintf_errstring(vrx, "vrx_rename: invalid newdn '%s'", dn_text(req->op.rename.newdn));
			return VRX_ERR_INVALID_DN_SYNTAX;
		}
		break;
	default:
		break;
	}

	using slot_fn = int (*)(struct vrx_module *, struct vrx_request *);
	// Ties an operation's member in the ops table to the name used in traces and errors.
	struct op_slot {
		slot_fn vrx_module_ops::*slot;
		const char *label;
	};
	// Indexed by the operation; anything past the table goes to the generic slot.
	static const op_slot slots[] = {
	        {&vrx_module_ops::search, "search"}, {&vrx_module_ops::add, "add"},
	        {&vrx_module_ops::modify, "modify"}, {&vrx_module_ops::del, "del"},
	        {&vrx_module_ops::rename, "rename"}, {&vrx_module_ops::extended, "extended"},
	};
	// Pins the table to the enum: the first entry is operation 0 and the last is VRX_EXTENDED. The
	// entries in between have to follow the enum's order by hand, as the assert does not see them
	// swapped.
	static_assert(sizeof(slots) / sizeof(slots[0]) == VRX_EXTENDED + 1 && VRX_SEARCH == 0);
	static const op_slot generic = {&vrx_module_ops::request, "request"};
	// As an unsigned number a negative operation becomes a very large one and falls to the generic
	// slot, not in front of the table. The register requests traced above have no entry of their
	// own by name either.
	const auto op = (unsigned)req->operation;
	const op_slot &chosen = op < sizeof(slots) / sizeof(slots[0]) ? slots[op] : generic;
	slot_fn vrx_module_ops::*slot = chosen.slot;
	const char *label = chosen.label;
	struct vrx_module *m = vrx->modules;
	while (m != nullptr && m->ops->*slot == nullptr)
		m = m->next;
	if (m == nullptr) {
		vrx_asprintf_errstring(vrx, "unable to find module or backend to handle operation: %s", label);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	if (tracing(vrx))
		vrx_debug(vrx, VRX_DEBUG_TRACE, "vrx_trace_request: (%s)->%s", m->ops->name, label);
	// The last check before dispatch: on bad flags no module sees the request. For an add the
	// flags checked are those of the normalized message.
	if (check_flags != nullptr) {
		int ret = check_element_flags(vrx, check_flags);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	// The module may finish the request within this call or leave it for the event loop;
	// vrx_wait() handles both.
	int ret = (m->ops->*slot)(m, req);
	if (ret != VRX_SUCCESS && vrx->err_string == nullptr)
		set_request_error(vrx, ret);
	return ret;
}

// Marks the handle finished and stores the outcome. It gives the status back so that a callback
// can end with "return vrx_request_done(...)". It wakes nobody: a wait notices the new state after
// its current turn of the loop.
int vrx_request_done(struct vrx_request *req, int status) noexcept
{
	if (req != nullptr && req->handle != nullptr) {
		req->handle->state = VRX_ASYNC_DONE;
		req->handle->status = status;
	}
	return status;
}

// Drives the event loop until the request is done (VRX_WAIT_ALL) or for a single turn
// (VRX_WAIT_NONE). It returns the request's status, or an error of its own if the loop fails.
int vrx_wait(struct vrx_handle *handle, enum vrx_wait_type type) noexcept
{
	if (!korvi::enum_in(type, VRX_WAIT_ALL, VRX_WAIT_NONE)) {
		return VRX_ERR_OPERATIONS_ERROR;
	}
	if (handle == nullptr)
		return VRX_ERR_UNAVAILABLE;
	struct vrx_context *vrx = handle->vrx;
	// A request finished during dispatch is answered at once, without needing an event context.
	if (handle->state == VRX_ASYNC_DONE) {
		if (handle->status != VRX_SUCCESS)
			wait_error(vrx, handle->status);
		return handle->status;
	}
	struct kloop_context *ev = vrx_get_event_context(vrx);
	if (ev == nullptr)
		return VRX_OOM(vrx);
	switch (type) {
	case VRX_WAIT_NONE:
		if (kloop_loop_once(ev) != 0)
			return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__);
		if (handle->status != VRX_SUCCESS) {
			wait_error(vrx, handle->status);
			return handle->status;
		}
		// Success here means only that no error has shown up after one turn. The request may still
		// be running, which the handle's state tells.
		return VRX_SUCCESS;
	case VRX_WAIT_ALL:
		// Other events of the same loop are served during these turns, so code unrelated to this
		// request can run before the wait returns.
		while (handle->state != VRX_ASYNC_DONE) {
			if (kloop_loop_once(ev) != 0)
				return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__,
				                    __LINE__);
			// A status other than success ends the wait even if the state was never set to done.
			if (handle->status != VRX_SUCCESS) {
				wait_error(vrx, handle->status);
				return handle->status;
			}
		}
		return VRX_SUCCESS;
	}
	return VRX_SUCCESS;
}

// Sets the time-out and starts its clock now. A value of 0 asks for the default: that of the
// context, or 300 when there is none. Other values are stored unchanged.
int vrx_set_timeout(struct vrx_context *vrx, struct vrx_request *req, int timeout) noexcept
{
	if (req == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	req->timeout = timeout != 0 ? timeout : (vrx != nullptr ? vrx->default_timeout : 300);
	req->starttime = time(nullptr);
	return VRX_SUCCESS;
}

int vrx_set_timeout_from_prev_req(struct vrx_context *vrx, struct vrx_request *oldreq,
                                  struct vrx_request *newreq) noexcept
{
	if (newreq == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	if (oldreq == nullptr)
		return vrx_set_timeout(vrx, newreq, 0);
	// The start time is copied along with the length, so a sub-request gets no fresh period. If
	// the parent started at 1000 with 300, a child built at 1200 also holds 1000 and 300, and
	// start plus time-out remains 1300.
	newreq->timeout = oldreq->timeout;
	newreq->starttime = oldreq->starttime;
	return VRX_SUCCESS;
}

// Changes the state alone and leaves the status, unlike vrx_request_done(). Set to done this way,
// the request makes a wait return whatever status the handle already holds.
void vrx_request_set_state(struct vrx_request *req, int state) noexcept
{
	// A number that names no state is not stored: it would be read back
	// as a state the waits cannot tell from any other.
	if (state < (int)VRX_ASYNC_INIT || state > (int)VRX_ASYNC_DONE)
		return;
	if (req != nullptr && req->handle != nullptr)
		req->handle->state = (enum vrx_state)state;
}

int vrx_request_get_status(struct vrx_request *req) noexcept
{
	return req != nullptr && req->handle != nullptr ? req->handle->status : VRX_ERR_OPERATIONS_ERROR;
}

// Only the pointer is kept, so the text has to outlive the request; the calls below pass string
// literals.
void vrx_req_set_location(struct vrx_request *req, const char *location) noexcept
{
	if (req != nullptr && req->handle != nullptr)
		req->handle->location = location;
}

const char *vrx_req_location(struct vrx_request *req) noexcept
{
	return req != nullptr && req->handle != nullptr ? req->handle->location : nullptr;
}

// The mark lies in the handle and is inherited by requests built afterwards with this one as
// parent.
void vrx_req_mark_untrusted(struct vrx_request *req) noexcept
{
	if (req != nullptr && req->handle != nullptr)
		req->handle->flags |= VRX_HANDLE_FLAG_UNTRUSTED;
}

// Clears this one bit and leaves the handle's other flags as they are. Sub-requests built before
// keep their own copy of the mark.
void vrx_req_mark_trusted(struct vrx_request *req) noexcept
{
	if (req != nullptr && req->handle != nullptr)
		req->handle->flags &= ~VRX_HANDLE_FLAG_UNTRUSTED;
}

bool vrx_req_is_untrusted(struct vrx_request *req) noexcept
{
	return req != nullptr && req->handle != nullptr && (req->handle->flags & VRX_HANDLE_FLAG_UNTRUSTED) != 0;
}

// Replaces the whole word. To add a single flag, read the present value with
// vrx_req_get_custom_flags() first and combine the two.
void vrx_req_set_custom_flags(struct vrx_request *req, uint32_t flags) noexcept
{
	if (req != nullptr && req->handle != nullptr)
		req->handle->custom_flags = flags;
}

uint32_t vrx_req_get_custom_flags(struct vrx_request *req) noexcept
{
	return req != nullptr && req->handle != nullptr ? req->handle->custom_flags : 0;
}

// Searches and waits. The filter is a printf format, so a literal percent sign in it must be
// doubled. On success the result belongs to mem_ctx; on failure *result is null.
int vrx_search(struct vrx_context *vrx, void *mem_ctx, struct vrx_result **result, struct vrx_dn *base,
               enum vrx_scope scope, const char *const *attrs, const char *exp_fmt, ...) noexcept
{
	scope = korvi::vrx::search_scope(scope);
	if (result == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	*result = nullptr;
	if (vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// Allocated before the request, because it serves as the context in which the callback gathers
	// the entries.
	auto *res = hpool_zero(mem_ctx, struct vrx_result);
	if (res == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	char *expression = nullptr;
	if (exp_fmt != nullptr) {
		va_list ap;
		va_start(ap, exp_fmt);
		expression = hpool_vasprintf(mem_ctx, exp_fmt, ap);
		va_end(ap);
		if (expression == nullptr) {
			hpool_free(res);
			return VRX_ERR_OPERATIONS_ERROR;
		}
	}
	if (base == nullptr)
		base = vrx_get_default_basedn(vrx);
	struct vrx_request *req = nullptr;
	int ret = vrx_build_search_req(&req, vrx, mem_ctx, base, scope, expression, attrs, nullptr, res,
	                               vrx_search_default_callback, nullptr);
	if (ret == VRX_SUCCESS) {
		vrx_req_set_location(req, "vrx_search");
		ret = vrx_request(vrx, req);
		if (ret == VRX_SUCCESS)
			ret = vrx_wait(req->handle, VRX_WAIT_ALL);
	}
	if (ret != VRX_SUCCESS) {
		// Entries collected before the failure hang under the result and go with it, so a caller
		// never sees half a search.
		hpool_free(res);
		res = nullptr;
	}
	hpool_free(expression);
	// The parsed filter goes with the request. The entries do not, as they were moved under the
	// result when they arrived.
	hpool_free(req);
	*result = res;
	return ret;
}

// Has to stand last in its function: it declares req and ret and returns on every path. The build
// argument is an expression that fills &req. Requests are allocated under the context, hence the
// free after the transaction has ended, whether it was committed or not.
#define SYNC_WRITE(build, location)              \
	struct vrx_request *req = nullptr;       \
	int ret = build;                         \
	if (ret != VRX_SUCCESS)                  \
		return ret;                      \
	vrx_req_set_location(req, location);     \
	ret = autotransaction_request(vrx, req); \
	hpool_free(req);                         \
	return ret;

int vrx_add(struct vrx_context *vrx, const struct vrx_message *message) noexcept
{
	if (vrx == nullptr || message == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// Done before a request or a transaction exists, so a message that fails leaves nothing to
	// undo.
	int check = vrx_msg_sanity_check(vrx, message);
	if (check != VRX_SUCCESS)
		return check;
	SYNC_WRITE(vrx_build_add_req(&req, vrx, vrx, message, nullptr, nullptr, vrx_op_default_callback, nullptr),
	           "vrx_add")
}

int vrx_modify(struct vrx_context *vrx, const struct vrx_message *message) noexcept
{
	if (vrx == nullptr || message == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	int check = vrx_msg_sanity_check(vrx, message);
	if (check != VRX_SUCCESS)
		return check;
	SYNC_WRITE(vrx_build_mod_req(&req, vrx, vrx, message, nullptr, nullptr, vrx_op_default_callback, nullptr),
	           "vrx_modify")
}

int vrx_delete(struct vrx_context *vrx, struct vrx_dn *dn) noexcept
{
	// There is no check of the arguments here: the builder refuses a null context, and an invalid
	// DN is found by vrx_request(), after which the transaction just started is cancelled.
	SYNC_WRITE(vrx_build_del_req(&req, vrx, vrx, dn, nullptr, nullptr, vrx_op_default_callback, nullptr),
	           "vrx_delete")
}

int vrx_rename(struct vrx_context *vrx, struct vrx_dn *olddn, struct vrx_dn *newdn) noexcept
{
	SYNC_WRITE(
	        vrx_build_rename_req(&req, vrx, vrx, olddn, newdn, nullptr, nullptr, vrx_op_default_callback, nullptr),
	        "vrx_rename")
}

// Runs without a transaction of its own, unlike the writes above. On success the result hangs
// under the context, so the caller should free it or move it elsewhere once it is read.
int vrx_extended(struct vrx_context *vrx, const char *oid, void *data, struct vrx_result **res) noexcept
{
	if (res == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	*res = nullptr;
	if (vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *r = hpool_zero(vrx, struct vrx_result);
	if (r == nullptr)
		return VRX_OOM(vrx);
	struct vrx_request *req = nullptr;
	int ret = vrx_build_extended_req(&req, vrx, vrx, oid, data, nullptr, r, vrx_extended_default_callback, nullptr);
	if (ret == VRX_SUCCESS) {
		vrx_req_set_location(req, "vrx_extended");
		vrx_set_timeout(vrx, req, 0);
		ret = vrx_request(vrx, req);
		if (ret == VRX_SUCCESS)
			ret = vrx_wait(req->handle, VRX_WAIT_ALL);
	}
	hpool_free(req);
	if (ret != VRX_SUCCESS) {
		hpool_free(r);
		return ret;
	}
	*res = r;
	return VRX_SUCCESS;
}

// Asks for a sequence number by way of an extended operation. *seq_num is 0 unless a reply with
// data came back.
int vrx_sequence_number(struct vrx_context *vrx, int type, uint64_t *seq_num) noexcept
{
	if (seq_num == nullptr || vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	*seq_num = 0;
	void *tmp = hpool_new(vrx);
	auto *seq = tmp != nullptr ? hpool_zero(tmp, struct vrx_seqnum_request) : nullptr;
	if (seq == nullptr) {
		hpool_free(tmp);
		vrx_set_errstring(vrx, "Out of Memory");
		return VRX_ERR_OPERATIONS_ERROR;
	}
	seq->type = type;
	struct vrx_result *res = nullptr;
	int ret = vrx_extended(vrx, VRX_EXTENDED_SEQUENCE_NUMBER, seq, &res);
	if (ret == VRX_SUCCESS) {
		// Moved under tmp so that the single free at the end releases the request data and the
		// result on every path.
		hpool_steal(tmp, res);
		// The reply's data is an untyped pointer; its OID must match before it is read as a
		// vrx_seqnum_result.
		if (res->extended == nullptr || res->extended->oid == nullptr ||
		    strcmp(res->extended->oid, VRX_EXTENDED_SEQUENCE_NUMBER) != 0) {
			vrx_set_errstring(vrx, "Invalid OID in reply");
			ret = VRX_ERR_OPERATIONS_ERROR;
		} else {
			auto *r = static_cast<struct vrx_seqnum_result *>(res->extended->data);
			// A reply without data is not an error: the call succeeds and the number stays 0.
			if (r != nullptr)
				*seq_num = r->seq_num;
		}
	}
	hpool_free(tmp);
	return ret;
}

// Only the outermost start reaches the modules. A start within an open transaction raises the
// count, say from 1 to 2, and needs a commit or cancel of its own to bring it down again.
int vrx_transaction_start(struct vrx_context *vrx) noexcept
{
	if (vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	vrx_debug(vrx, VRX_DEBUG_TRACE, "start vrx transaction (nesting: %d)", vrx->transaction_active);
	if (vrx->transaction_active > 0) {
		vrx->transaction_active++;
		return VRX_SUCCESS;
	}
	// Raised before the modules are asked and not taken back if they fail, so a caller is expected
	// to cancel after a failed start too.
	vrx->transaction_active = 1;
	// Cleared for each outermost transaction; left set, the flag would make the next commit skip
	// its prepare step.
	vrx->prepare_commit_done = false;
	struct vrx_module *m = top_with(vrx, &vrx_module_ops::start_transaction);
	if (m == nullptr) {
		vrx_set_errstring(vrx, "unable to find module or backend to handle operation: start_transaction");
		return VRX_ERR_OPERATIONS_ERROR;
	}
	vrx_reset_err_string(vrx);
	if (tracing(vrx))
		vrx_debug(vrx, VRX_DEBUG_TRACE, "vrx_trace_request: (%s)->start_transaction", m->ops->name);
	int ret = m->ops->start_transaction(m);
	if (ret != VRX_SUCCESS) {
		if (vrx->err_string == nullptr)
			vrx_asprintf_errstring(vrx, "vrx transaction start: %s (%d)", vrx_strerror(ret), ret);
		if (tracing(vrx))
			vrx_debug(vrx, VRX_DEBUG_TRACE, "start vrx transaction error: %s", vrx->err_string);
	} else if (tracing(vrx)) {
		vrx_debug(vrx, VRX_DEBUG_TRACE, "start vrx transaction success");
	}
	return ret;
}

// The first half of a commit, which a caller may also run by itself. It reaches the modules at
// most once per transaction: the flag stops a second run, and a count above 1 means that an outer
// level is still open.
int vrx_transaction_prepare_commit(struct vrx_context *vrx) noexcept
{
	if (vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	if (vrx->prepare_commit_done || vrx->transaction_active > 1)
		return VRX_SUCCESS;
	vrx->prepare_commit_done = true;
	if (vrx->transaction_active < 0) {
		vrx_debug(vrx, VRX_DEBUG_FATAL, "prepare commit called but no vrx transactions are active!");
		vrx->transaction_active = 0;
		return VRX_ERR_OPERATIONS_ERROR;
	}
	struct vrx_module *m = top_with(vrx, &vrx_module_ops::prepare_commit);
	// The step is optional. With no module offering it there is nothing to prepare and the commit
	// can go on.
	if (m == nullptr)
		return VRX_SUCCESS;
	if (tracing(vrx))
		vrx_debug(vrx, VRX_DEBUG_TRACE, "vrx_trace_request: (%s)->prepare_commit", m->ops->name);
	int ret = m->ops->prepare_commit(m);
	if (ret != VRX_SUCCESS) {
		// A failed prepare ends the transaction here: the count is lowered and the modules are
		// told to drop it. A caller must not cancel afterwards.
		vrx->transaction_active--;
		struct vrx_module *d = top_with(vrx, &vrx_module_ops::del_transaction);
		if (d != nullptr)
			(void)d->ops->del_transaction(d);
		if (vrx->err_string == nullptr)
			vrx_asprintf_errstring(vrx, "vrx transaction prepare commit: %s (%d)", vrx_strerror(ret), ret);
		if (tracing(vrx))
			vrx_debug(vrx, VRX_DEBUG_TRACE, "prepare commit transaction error: %s", vrx->err_string);
	}
	return ret;
}

int vrx_transaction_commit(struct vrx_context *vrx) noexcept
{
	// Also catches a null context, which comes back as an error before vrx is read below.
	int ret = vrx_transaction_prepare_commit(vrx);
	if (ret != VRX_SUCCESS)
		return ret;
	// An inner commit goes from 2 to 1 and returns at once. The one that goes from 1 to 0 carries
	// on to the modules and makes the writes final.
	vrx->transaction_active--;
	vrx_debug(vrx, VRX_DEBUG_TRACE, "commit vrx transaction (nesting: %d)", vrx->transaction_active);
	if (vrx->transaction_active > 0)
		return VRX_SUCCESS;
	if (vrx->transaction_active < 0) {
		vrx_debug(vrx, VRX_DEBUG_FATAL, "commit called but no vrx transactions are active!");
		vrx->transaction_active = 0;
		return VRX_ERR_OPERATIONS_ERROR;
	}
	// the outermost commit always went through the prepare step first
	KORVI_ASSERT(vrx->prepare_commit_done);
	vrx_reset_err_string(vrx);
	ret = call_trans(vrx, &vrx_module_ops::end_transaction, "end_transaction", false);
	if (ret != VRX_SUCCESS) {
		if (vrx->err_string == nullptr)
			vrx_asprintf_errstring(vrx, "vrx transaction commit: %s (%d)", vrx_strerror(ret), ret);
		if (tracing(vrx))
			vrx_debug(vrx, VRX_DEBUG_TRACE, "commit vrx transaction error: %s", vrx->err_string);
		// The count is already 0, so what is left is to have the modules undo the transaction. As
		// after a failed prepare, the caller must not cancel again; the commit's error is returned
		// and that of the undo is dropped.
		struct vrx_module *d = top_with(vrx, &vrx_module_ops::del_transaction);
		if (d != nullptr)
			(void)d->ops->del_transaction(d);
	}
	return ret;
}

// An inner cancel only lowers the count and undoes nothing: the outer level can still commit, the
// inner writes included. A caller who wants those gone has to pass the error outwards until the
// outermost level cancels.
int vrx_transaction_cancel(struct vrx_context *vrx) noexcept
{
	if (vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	vrx->transaction_active--;
	vrx_debug(vrx, VRX_DEBUG_TRACE, "cancel vrx transaction (nesting: %d)", vrx->transaction_active);
	if (vrx->transaction_active > 0)
		return VRX_SUCCESS;
	if (vrx->transaction_active < 0) {
		vrx_debug(vrx, VRX_DEBUG_FATAL, "cancel called but no vrx transactions are active!");
		// Back to 0, so that one cancel too many does not upset the count of the next start.
		vrx->transaction_active = 0;
		return VRX_ERR_OPERATIONS_ERROR;
	}
	int ret = call_trans(vrx, &vrx_module_ops::del_transaction, "del_transaction", false);
	if (ret != VRX_SUCCESS) {
		if (vrx->err_string == nullptr)
			vrx_asprintf_errstring(vrx, "vrx transaction cancel: %s (%d)", vrx_strerror(ret), ret);
		if (tracing(vrx))
			vrx_debug(vrx, VRX_DEBUG_TRACE, "cancel vrx transaction error: %s", vrx->err_string);
	}
	return ret;
}

// For clean-up code that does not know whether a transaction is open: with none open it does
// nothing and reports success.
int vrx_transaction_cancel_noerr(struct vrx_context *vrx) noexcept
{
	if (vrx == nullptr || vrx->transaction_active < 1)
		return VRX_SUCCESS;
	return vrx_transaction_cancel(vrx);
}

// Gives VRX_ERR_ATTRIBUTE_OR_VALUE_EXISTS if the OID is already there. The request ends up with a
// new array, so an array passed in when it was built does not change.
int vrx_request_add_control(struct vrx_request *req, const char *oid, bool critical, void *data) noexcept
{
	if (req == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	return add_control(req, &req->controls, true, oid, critical, data);
}

// Grows the reply's own array, which may move it; a pointer to the old array must not be used
// after this call.
int vrx_reply_add_control(struct vrx_reply *ares, const char *oid, bool critical, void *data) noexcept
{
	if (ares == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	return add_control(ares, &ares->controls, false, oid, critical, data);
}

int vrx_request_replace_control(struct vrx_request *req, const char *oid, bool critical, void *data) noexcept
{
	int ret = vrx_request_add_control(req, oid, critical, data);
	if (ret != VRX_ERR_ATTRIBUTE_OR_VALUE_EXISTS)
		return ret;
	// Cannot be null: the "exists" error comes only from a match on this same OID, and a null
	// request has returned above with another error.
	struct vrx_control *c = get_control(req->controls, oid);
	// Changes the control in place. Where the control object is shared with an array the caller
	// passed in, the caller sees the new values too.
	c->critical = critical ? 1 : 0;
	c->data = data;
	return VRX_SUCCESS;
}

struct vrx_control *vrx_request_get_control(struct vrx_request *req, const char *oid) noexcept
{
	return req != nullptr ? get_control(req->controls, oid) : nullptr;
}

struct vrx_control *vrx_reply_get_control(struct vrx_reply *rep, const char *oid) noexcept
{
	return rep != nullptr ? get_control(rep->controls, oid) : nullptr;
}

// Gives the request a list without one control, for passing it on after that control was handled.
// The old array is not changed and comes back through saver, so a caller can put it back later.
// Controls are compared by address, not by OID.
bool vrx_save_controls(struct vrx_control *exclude, struct vrx_request *req, struct vrx_control ***saver) noexcept
{
	if (req == nullptr)
		return false;
	if (saver != nullptr)
		*saver = req->controls;
	if (req->controls == nullptr)
		return true;
	unsigned n = 0;
	while (req->controls[n] != nullptr)
		n++;
	auto **lcs = hpool_array(req, struct vrx_control *, (size_t)n + 1);
	if (lcs == nullptr)
		return false;
	unsigned j = 0;
	for (unsigned i = 0; i < n; i++)
		if (req->controls[i] != exclude)
			lcs[j++] = req->controls[i];
	lcs[j] = nullptr;
	// Gives back the slot left over by the excluded control. If shrinking fails the longer array
	// is just as good, as its null marks the end.
	auto **shrunk = hpool_realloc_array(req, lcs, struct vrx_control *, (size_t)j + 1);
	req->controls = shrunk != nullptr ? shrunk : lcs;
	return true;
}

// Like vrx_save_controls(), but the controls kept are moved under the new array, which then owns
// them. The old array still points at them and must not be used once the new one is freed. A null
// return may mean an empty list, nothing left after the exclusion, or no memory.
struct vrx_control **vrx_controls_except_specified(struct vrx_control **controls, void *mem_ctx,
                                                   struct vrx_control *exclude) noexcept
{
	if (controls == nullptr || controls[0] == nullptr)
		return nullptr;
	unsigned n = 0;
	while (controls[n] != nullptr)
		n++;
	auto **lcs = hpool_array(mem_ctx, struct vrx_control *, (size_t)n + 1);
	if (lcs == nullptr)
		return nullptr;
	unsigned j = 0;
	for (unsigned i = 0; i < n; i++) {
		if (controls[i] == exclude)
			continue;
		lcs[j++] = hpool_steal(lcs, controls[i]);
	}
	if (j == 0) {
		hpool_free(lcs);
		return nullptr;
	}
	lcs[j] = nullptr;
	auto **shrunk = hpool_realloc_array(mem_ctx, lcs, struct vrx_control *, (size_t)j + 1);
	return shrunk != nullptr ? shrunk : lcs;
}

// Returns 1 as soon as one control in the list is critical, otherwise 0; a null or empty list
// gives 0.
int vrx_check_critical_controls(struct vrx_control **controls) noexcept
{
	if (controls == nullptr)
		return 0;
	for (unsigned i = 0; controls[i] != nullptr; i++)
		if (controls[i]->critical != 0)
			return 1;
	return 0;
}

} // extern "C"
