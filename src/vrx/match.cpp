// Whether an entry answers a search: the scope test, the evaluation of a
// filter tree through the attribute syntaxes, and the extended matching
// rules (the two bitwise ones are built in).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <korvi/hpool.h>

#include "vrx/vrx_private.h"
#include "os/enum_range.h"

using namespace korvi::vrx;

// One registered extended matching rule, a node in the list headed by vrx->extended_match_rules.
// next runs forward and is null at the tail, while the head's prev points at the tail, so
// registration can append without a walk. The rule is pointed to, not copied: whoever registers
// one must keep it alive as long as the context evaluates filters.
struct vrx_extended_match_entry {
	const struct vrx_extended_match_rule *rule;
	struct vrx_extended_match_entry *prev, *next;
};

namespace {

bool in_scope(struct vrx_dn *base, struct vrx_dn *dn, enum vrx_scope scope)
{
	// A null base or a null dn sets no limit, so the entry counts as in scope.
	if (base == nullptr || dn == nullptr)
		return true;
	switch (scope) {
	case VRX_SCOPE_BASE:
		return vrx_dn_compare(base, dn) == 0;
	// vrx_dn_compare_base accepts deeper descendants too, so the component counts narrow it to
	// direct children: under a base of 2 components an entry of 3 can pass, one of 2 or 4 cannot.
	case VRX_SCOPE_ONELEVEL:
		return vrx_dn_get_comp_num(dn) == vrx_dn_get_comp_num(base) + 1 && vrx_dn_compare_base(base, dn) == 0;
	default:
		return vrx_dn_compare_base(base, dn) == 0;
	}
}

// Writes *matched for attribute values only through operator_fn or on a hit, and relies on
// match_tree having cleared it. An attribute the entry lacks is a plain non-match, whereas one
// whose schema lookup fails is an error that ends the evaluation.
int match_equality(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
                   bool *matched)
{
	// The DN is held in msg->dn and not among the elements, so the filter's value is parsed as a
	// DN and compared there. Text that does not parse makes the filter itself an error, not a
	// non-match.
	if (vrx_attr_dn(tree->u.equality.attr) == 0) {
		struct vrx_dn *dn = vrx_dn_from_vrx_val(vrx, vrx, &tree->u.equality.value);
		if (dn == nullptr)
			return VRX_ERR_INVALID_DN_SYNTAX;
		*matched = vrx_dn_compare(dn, msg->dn) == 0;
		hpool_free(dn);
		return VRX_SUCCESS;
	}
	const struct vrx_message_element *el = vrx_msg_find_element(msg, tree->u.equality.attr);
	if (el == nullptr)
		return VRX_SUCCESS;
	const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, el->name);
	if (a == nullptr)
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	// One equal value is enough. A syntax with an operator_fn decides by that alone; comparison_fn
	// serves the others.
	for (uint32_t i = 0; i < el->num_values; i++) {
		if (a->syntax->operator_fn != nullptr) {
			int ret = a->syntax->operator_fn(vrx, VRX_OP_EQUALITY, a, &tree->u.equality.value,
			                                 &el->values[i], matched);
			if (ret != VRX_SUCCESS)
				return ret;
			if (*matched)
				return VRX_SUCCESS;
		} else if (a->syntax->comparison_fn(vrx, vrx, &tree->u.equality.value, &el->values[i]) == 0) {
			*matched = true;
			return VRX_SUCCESS;
		}
	}
	return VRX_SUCCESS;
}

// Serves both VRX_OP_GREATER and VRX_OP_LESS, and equality satisfies either of them. One value
// that fits is enough.
int match_comparison(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
                     bool *matched)
{
	const struct vrx_message_element *el = vrx_msg_find_element(msg, tree->u.comparison.attr);
	if (el == nullptr)
		return VRX_SUCCESS;
	const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, el->name);
	if (a == nullptr)
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	for (uint32_t i = 0; i < el->num_values; i++) {
		if (a->syntax->operator_fn != nullptr) {
			int ret = a->syntax->operator_fn(vrx, tree->operation, a, &el->values[i],
			                                 &tree->u.comparison.value, matched);
			if (ret != VRX_SUCCESS)
				return ret;
			if (*matched)
				return VRX_SUCCESS;
			// operator_fn has already judged this value, so comparison_fn is not asked.
			continue;
		}
		// The entry's value goes first, so the sign of r places it relative to the filter's value.
		// If a syntax orders 7 after 5, an entry holding 7 gives r > 0 against 5 and satisfies
		// VRX_OP_GREATER but not VRX_OP_LESS. Swapping the arguments would invert the two
		// operators.
		int r = a->syntax->comparison_fn(vrx, vrx, &el->values[i], &tree->u.comparison.value);
		if (r == 0 || (r > 0 && tree->operation == VRX_OP_GREATER) ||
		    (r < 0 && tree->operation == VRX_OP_LESS)) {
			*matched = true;
			return VRX_SUCCESS;
		}
	}
	return VRX_SUCCESS;
}

int match_present(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
                  bool *matched)
{
	// An element lookup is no test for the DN, which lives in msg->dn; it counts as present
	// without one.
	if (vrx_attr_dn(tree->u.present.attr) == 0) {
		*matched = true;
		return VRX_SUCCESS;
	}
	const struct vrx_message_element *el = vrx_msg_find_element(msg, tree->u.present.attr);
	if (el == nullptr)
		return VRX_SUCCESS;
	const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, el->name);
	if (a == nullptr)
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	// Without an operator_fn the element's existence settles the question, even if it holds no
	// values.
	if (a->syntax->operator_fn == nullptr) {
		*matched = true;
		return VRX_SUCCESS;
	}
	// A syntax with an operator_fn is asked value by value, with no second operand, and may report
	// a stored value as not present. The attribute is present once one value passes.
	for (uint32_t i = 0; i < el->num_values; i++) {
		int ret = a->syntax->operator_fn(vrx, VRX_OP_PRESENT, a, &el->values[i], nullptr, matched);
		if (ret != VRX_SUCCESS)
			return ret;
		if (*matched)
			return VRX_SUCCESS;
	}
	return VRX_SUCCESS;
}

// The canonical form of in under tmp; a syntax whose canonical form is a
// copy of the value has the value itself (tmp is then NULL): a search over
// every entry asks this of each one, and the copies were most of its cost.
int canonical(struct vrx_context *vrx, void *tmp, const struct vrx_schema_attribute *a, const struct vrx_val *in,
              struct vrx_val *out)
{
	// out then shares the bytes of in and must not outlive them.
	if (tmp == nullptr) {
		*out = *in;
		return 0;
	}
	return a->syntax->canonicalise_fn(vrx, tmp, in, out);
}

// One value against a substring pattern; a mismatch is not an error.
int substring_value(struct vrx_context *vrx, void *tmp, const struct vrx_schema_attribute *a,
                    const struct vrx_parse_tree *tree, const struct vrx_val *value, bool *matched)
{
	struct vrx_val val;
	// A stored value that cannot be canonicalised is an error, unlike a pattern chunk with the
	// same trouble below, which just fails to match.
	if (canonical(vrx, tmp, a, value, &val) != 0)
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	// p and left describe the part of the value not yet consumed. They move by the same amount
	// after a chunk is found, so chunks match in order and do not overlap.
	const uint8_t *p = val.data;
	size_t left = val.length;
	struct vrx_val **chunks = tree->u.substring.chunks;
	unsigned c = 0;
	// With no leading wildcard the first chunk must sit at the very start of the value; c then
	// becomes 1 so the loop does not look for it again. The length is tested before memcmp, which
	// would otherwise read past the end of a short value.
	if (tree->u.substring.starts_with_wildcard == 0) {
		struct vrx_val cnk;
		if (canonical(vrx, tmp, a, chunks[0], &cnk) != 0)
			return VRX_SUCCESS;
		if (cnk.length == 0 || cnk.length > left || memcmp(p, cnk.data, cnk.length) != 0)
			return VRX_SUCCESS;
		p += cnk.length;
		left -= cnk.length;
		c = 1;
	}
	// A null pointer ends the array. A chunk with others after it takes its first occurrence,
	// which leaves the most bytes for them. An empty chunk makes the pattern fail.
	for (; chunks[c] != nullptr; c++) {
		struct vrx_val cnk;
		if (canonical(vrx, tmp, a, chunks[c], &cnk) != 0 || cnk.length == 0)
			return VRX_SUCCESS;
		auto *hit = static_cast<const uint8_t *>(memmem(p, left, cnk.data, cnk.length));
		if (hit == nullptr)
			return VRX_SUCCESS;
		// Take a*bc against abcabc. The anchored a leaves bcabc, where bc is first found at offset
		// 0; stopping there would leave 3 bytes over and fail the length test at the end. The
		// search goes on from hit + 1, finds bc at offset 3, then nothing more, so used is 3 + 2 =
		// 5 and left drops to 0: a match.
		if (chunks[c + 1] == nullptr && tree->u.substring.ends_with_wildcard == 0) {
			// The final chunk must end the value: take its last occurrence.
			while (true) {
				size_t after = (size_t)(hit + 1 - p);
				if (after > left)
					break;
				auto *next = static_cast<const uint8_t *>(
				        memmem(hit + 1, left - after, cnk.data, cnk.length));
				if (next == nullptr)
					break;
				hit = next;
			}
		}
		size_t used = (size_t)(hit - p) + cnk.length;
		p += used;
		left -= used;
	}
	// By length: a value may hold NUL bytes before its end.
	if (tree->u.substring.ends_with_wildcard == 0 && left != 0)
		return VRX_SUCCESS;
	*matched = true;
	return VRX_SUCCESS;
}

int match_substring(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
                    bool *matched)
{
	const struct vrx_message_element *el = vrx_msg_find_element(msg, tree->u.substring.attr);
	if (el == nullptr)
		return VRX_SUCCESS;
	const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, tree->u.substring.attr);
	if (a == nullptr)
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	// A pattern without chunks matches nothing. This test is also what lets substring_value read
	// chunks[0] unchecked.
	if (tree->u.substring.chunks == nullptr || tree->u.substring.chunks[0] == nullptr)
		return VRX_SUCCESS;
	// The handler's address tells which syntaxes let canonical skip the copy.
	bool copied = a->syntax->canonicalise_fn == vrx_handler_copy;
	for (uint32_t i = 0; i < el->num_values; i++) {
		// A fresh context for each value releases the canonical forms of the value and the chunks
		// before the next one, so memory does not grow with the number of values.
		void *tmp = copied ? nullptr : hpool_new(vrx);
		if (!copied && tmp == nullptr)
			return VRX_OOM(vrx);
		int ret = substring_value(vrx, tmp, a, tree, &el->values[i], matched);
		hpool_free(tmp);
		if (ret != VRX_SUCCESS || *matched)
			return ret;
	}
	return VRX_SUCCESS;
}

int match_extended(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
                   bool *matched)
{
	// The flag earns a warning but does not stop the match, which goes on with the named
	// attribute.
	if (tree->u.extended.dn_attributes != 0)
		vrx_debug(vrx, VRX_DEBUG_WARNING, "vrx: dnAttributes extended match not supported yet");
	if (tree->u.extended.rule_oid == nullptr) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "vrx: no-rule extended matches not supported yet");
		return VRX_ERR_INAPPROPRIATE_MATCHING;
	}
	if (tree->u.extended.attr == nullptr) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "vrx: no-attribute extended matches not supported yet");
		return VRX_ERR_INAPPROPRIATE_MATCHING;
	}
	auto *e = static_cast<struct vrx_extended_match_entry *>(vrx->extended_match_rules);
	for (; e != nullptr; e = e->next)
		if (strcmp(e->rule->oid, tree->u.extended.rule_oid) == 0)
			break;
	// An unknown rule is logged and counts as a non-match, so a NOT around it comes out true.
	if (e == nullptr) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "vrx: unknown extended rule_id %s", tree->u.extended.rule_oid);
		return VRX_SUCCESS;
	}
	// The rule's own oid goes along so that one callback can serve several rules, as bitmask_rule
	// does.
	return e->rule->callback(vrx, e->rule->oid, msg, tree->u.extended.attr, &tree->u.extended.value, matched);
}

// Evaluates one node and recurses for AND, OR and NOT. *matched is cleared before anything else
// because the leaf functions leave it alone when nothing matches. After an error code its value
// means nothing.
int match_tree(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
               enum vrx_scope scope, bool *matched, unsigned depth)
{
	*matched = false;
	// Depth starts at 1 for the root, so VRX_PARSE_TREE_MAX_DEPTH levels are evaluated and one
	// more is an error. This bounds the stack a nested filter can use.
	if (depth > VRX_PARSE_TREE_MAX_DEPTH)
		return VRX_ERR_OPERATIONS_ERROR;
	// Special entries answer base searches only. The root node makes this test before it looks at
	// the operation, so a NOT at the top cannot turn the refusal into a match.
	if (scope != VRX_SCOPE_BASE && vrx_dn_is_special(msg->dn))
		return VRX_SUCCESS;
	switch (tree->operation) {
	case VRX_OP_AND:
		// The first child that does not match ends the list, so errors in later children go
		// unseen. With no children the loop is skipped and AND is true.
		for (uint32_t i = 0; i < tree->u.list.num_children; i++) {
			int ret = match_tree(vrx, msg, tree->u.list.children[i], scope, matched, depth + 1);
			if (ret != VRX_SUCCESS)
				return ret;
			if (!*matched)
				return VRX_SUCCESS;
		}
		*matched = true;
		return VRX_SUCCESS;
	case VRX_OP_OR:
		// The first match ends the list. With no children OR is false.
		for (uint32_t i = 0; i < tree->u.list.num_children; i++) {
			int ret = match_tree(vrx, msg, tree->u.list.children[i], scope, matched, depth + 1);
			if (ret != VRX_SUCCESS)
				return ret;
			if (*matched)
				return VRX_SUCCESS;
		}
		*matched = false;
		return VRX_SUCCESS;
	case VRX_OP_NOT: {
		int ret = match_tree(vrx, msg, tree->u.isnot.child, scope, matched, depth + 1);
		if (ret != VRX_SUCCESS)
			return ret;
		*matched = !*matched;
		return VRX_SUCCESS;
	}
	case VRX_OP_EQUALITY:
		return match_equality(vrx, msg, tree, matched);
	case VRX_OP_SUBSTRING:
		return match_substring(vrx, msg, tree, matched);
	case VRX_OP_GREATER:
	case VRX_OP_LESS:
		return match_comparison(vrx, msg, tree, matched);
	case VRX_OP_PRESENT:
		return match_present(vrx, msg, tree, matched);
	case VRX_OP_EXTENDED:
		return match_extended(vrx, msg, tree, matched);
	// An operation without a case is an error and not a non-match, which an enclosing NOT would
	// turn into a match.
	default:
		return VRX_ERR_INAPPROPRIATE_MATCHING;
	}
}

// Reads a whole value as a number. Base 0 lets the prefix choose the radix: 16 and 0x10 both give
// 16, and 010 gives 8. strtoull accepts a minus sign and wraps, so -1 becomes all 64 bits set and
// negative flag values can still be tested bit by bit.
int read_u64(const struct vrx_val *v, uint64_t *out)
{
	// At most 98 bytes are taken, which with the terminator fit in buf. The copy is needed because
	// strtoull wants a NUL and a value is delimited by its length.
	if (v->length >= 99)
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	char buf[100];
	if (v->length > 0) // an empty value may have no bytes at all
		memcpy(buf, v->data, v->length);
	buf[v->length] = '\0';
	char *end = nullptr;
	*out = strtoull(buf, &end, 0);
	// end == buf catches empty text and text without digits; a leftover character catches trailing
	// text such as 12x.
	if (end == buf || *end != '\0')
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	return VRX_SUCCESS;
}

// Serves both bitwise rules, with a from the entry and b from the filter. For a = 6, b = 2 passes
// AND since 6 & 2 is 2; b = 3 fails it, as 6 & 3 is 2, but passes OR, as 2 is not 0. With b = 0
// AND accepts any number and OR none.
int bitmask_rule(struct vrx_context *, const char *oid, const struct vrx_message *msg, const char *attr,
                 const struct vrx_val *value, bool *matched)
{
	*matched = false;
	const struct vrx_message_element *el = vrx_msg_find_element(msg, attr);
	if (el == nullptr)
		return VRX_SUCCESS;
	for (uint32_t i = 0; i < el->num_values; i++) {
		uint64_t a, b;
		int ret = read_u64(&el->values[i], &a);
		if (ret == VRX_SUCCESS)
			ret = read_u64(value, &b);
		// A value that is not a number ends the rule with an error, unless an earlier value has
		// already matched.
		if (ret != VRX_SUCCESS)
			return ret;
		if (strcmp(oid, VRX_OID_COMPARATOR_AND) == 0)
			*matched = (a & b) == b;
		else if (strcmp(oid, VRX_OID_COMPARATOR_OR) == 0)
			*matched = (a & b) != 0;
		else
			return VRX_ERR_INAPPROPRIATE_MATCHING;
		if (*matched)
			return VRX_SUCCESS;
	}
	return VRX_SUCCESS;
}

int never_rule(struct vrx_context *, const char *, const struct vrx_message *, const char *, const struct vrx_val *,
               bool *matched)
{
	*matched = false;
	return VRX_SUCCESS;
}

} // namespace

extern "C" {

int vrx_match_msg_error(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
                        struct vrx_dn *base, enum vrx_scope scope, bool *matched) noexcept
{
	scope = korvi::vrx::search_scope(scope);
	if (matched == nullptr || vrx == nullptr || msg == nullptr || tree == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	*matched = false;
	// Comparing folds the DNs: a fold that found no memory is an error, not
	// an entry out of scope (the search would succeed without it).
	errno = 0;
	// errno was cleared because a successful call need not reset it, and an old ENOMEM would turn
	// a plain out-of-scope entry into an error.
	if (!in_scope(base, msg->dn, scope))
		return errno == ENOMEM ? VRX_ERR_OPERATIONS_ERROR : VRX_SUCCESS;
	return match_tree(vrx, msg, tree, scope, matched, 1);
}

// Folds errors into 0, so a caller that must tell a failed evaluation from a non-match needs
// vrx_match_msg_error.
int vrx_match_msg(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
                  struct vrx_dn *base, enum vrx_scope scope) noexcept
{
	scope = korvi::vrx::search_scope(scope);
	bool matched = false;
	return vrx_match_msg_error(vrx, msg, tree, base, scope, &matched) == VRX_SUCCESS && matched ? 1 : 0;
}

int vrx_match_msg_objectclass(const struct vrx_message *msg, const char *objectclass) noexcept
{
	if (msg == nullptr || objectclass == nullptr)
		return 0;
	const struct vrx_message_element *el = vrx_msg_find_element(msg, "objectClass");
	if (el == nullptr)
		return 0;
	// Compares without regard to case and skips values without data. strcasecmp reads up to a NUL
	// and not by length, so the stored values must be terminated.
	for (uint32_t i = 0; i < korvi::vrx::values_held(el); i++)
		if (el->values[i].data != nullptr &&
		    strcasecmp(reinterpret_cast<const char *>(el->values[i].data), objectclass) == 0)
			return 1;
	return 0;
}

// An OID can be registered once per context; a second rule with the same one is refused and the
// first stays in force.
int vrx_register_extended_match_rule(struct vrx_context *vrx, const struct vrx_extended_match_rule *rule) noexcept
{
	if (vrx == nullptr || rule == nullptr || rule->oid == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *head = static_cast<struct vrx_extended_match_entry *>(vrx->extended_match_rules);
	for (auto *e = head; e != nullptr; e = e->next)
		if (strcmp(e->rule->oid, rule->oid) == 0)
			return VRX_ERR_ENTRY_ALREADY_EXISTS;
	auto *entry = hpool_zero(vrx, struct vrx_extended_match_entry);
	if (entry == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	entry->rule = rule;
	if (head == nullptr) {
		// A single entry is its own tail, which keeps head->prev usable for the next append.
		entry->prev = entry;
		vrx->extended_match_rules = entry;
	} else {
		// With A registered and B added, B.prev becomes A, A.next becomes B and A.prev becomes B.
		// head->prev must be overwritten last, as the two lines before it still need the old tail.
		entry->prev = head->prev;
		head->prev->next = entry;
		head->prev = entry;
	}
	return VRX_SUCCESS;
}

// The rule structures are allocated under vrx, so they live with the context whose list points at
// them. A second call on the same context fails on the first rule with
// VRX_ERR_ENTRY_ALREADY_EXISTS.
int vrx_register_extended_match_rules(struct vrx_context *vrx) noexcept
{
	static const struct {
		const char *oid;
		vrx_extended_match_fn fn;
	} builtin[] = {{VRX_OID_COMPARATOR_AND, bitmask_rule},
	               {VRX_OID_COMPARATOR_OR, bitmask_rule},
	               {VRX_OID_NEVER_MATCH, never_rule}};
	for (const auto &b : builtin) {
		auto *rule = hpool_zero(vrx, struct vrx_extended_match_rule);
		if (rule == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		rule->oid = b.oid;
		rule->callback = b.fn;
		int ret = vrx_register_extended_match_rule(vrx, rule);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	return VRX_SUCCESS;
}

} // extern "C"
