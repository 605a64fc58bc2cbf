// The path tree keeps each node's children sorted case-blind, so a lookup
// can stop at the first child that sorts after the wanted key.
#include <korvi/platform_pathtree.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/util_string.h>

#include <cstring>

#include "hpool/hpool_internal.h"

namespace {

// Case-blind order of keys. strcasecmp_m tells equality case-blind but
// orders unequal keys by their raw code points, which would let the sorted
// scan of pathtree_find_child stop before a key it should find.
int key_order(const char *s1, const char *s2)
{
	while (*s1 != '\0' && *s2 != '\0') {
		size_t n1 = 0, n2 = 0;
		codepoint_t c1 = next_codepoint(s1, &n1);
		codepoint_t c2 = next_codepoint(s2, &n2);
		if (c1 == INVALID_CODEPOINT || c2 == INVALID_CODEPOINT) {
			return strcmp(s1, s2);
		}
		codepoint_t u1 = toupper_m(c1), u2 = toupper_m(c2);
		if (u1 != u2) {
			return u1 < u2 ? -1 : 1;
		}
		s1 += n1;
		s2 += n2;
	}
	return (unsigned char)*s1 - (unsigned char)*s2;
}

struct tree_node *pathtree_new_node(void *ctx)
{
	auto *node = (struct tree_node *)_hpool_zero(ctx, sizeof(struct tree_node), "struct tree_node");
	return node;
}

void print_node(struct tree_node *node, int debug, const char *path)
{
	DEBUG(debug,
	      ("%s: [%s] (%s)\n", path ? path : "NULL", node->key ? node->key : "NULL", node->data ? "data" : "NULL"));
	char *path2 = nullptr;
	if (path != nullptr) {
		path2 = hpool_asprintf(hpool_tos(), "%s%s/", path, node->key ? node->key : "NULL");
	}
	for (int i = 0; i < node->num_children; i++) {
		print_node(node->children[i], debug, path2);
	}
}

struct audit_row {
	uint32_t category;
	const char *category_str;
	const char *param_str;
	const char *description;
};

const audit_row audit_category_tab[] = {
        {1, "LSA_AUDIT_CATEGORY_LOGON", "LOGON", "Logon events"},
        {3, "LSA_AUDIT_CATEGORY_USE_OF_USER_RIGHTS", "PRIVILEGE", "Privilege Use"},
        {0, "LSA_AUDIT_CATEGORY_SYSTEM", "SYSTEM", "System Events"},
        {5, "LSA_AUDIT_CATEGORY_SECURITY_POLICY_CHANGES", "POLICY", "Policy Change"},
        {4, "LSA_AUDIT_CATEGORY_PROCCESS_TRACKING", "PROCESS", "Process Tracking"},
        {2, "LSA_AUDIT_CATEGORY_FILE_AND_OBJECT_ACCESS", "OBJECT", "Object Access"},
        {6, "LSA_AUDIT_CATEGORY_ACCOUNT_MANAGEMENT", "SAM", "Account Management"},
        {7, "LSA_AUDIT_CATEGORY_DIRECTORY_SERVICE_ACCESS", "DIRECTORY", "Directory service access"},
        {8, "LSA_AUDIT_CATEGORY_ACCOUNT_LOGON", "ACCOUNT", "Account logon events"},
};

const audit_row *find_category(uint32_t category)
{
	for (const auto &row : audit_category_tab) {
		if (row.category == category) {
			return &row;
		}
	}
	return nullptr;
}

} // namespace

KORVI_EXPORT struct sorted_tree *pathtree_init(void *data_p) noexcept
{
	auto *tree = (struct sorted_tree *)_hpool_zero(nullptr, sizeof(struct sorted_tree), "struct sorted_tree");
	if (tree == nullptr) {
		return nullptr;
	}
	tree->root = pathtree_new_node(tree);
	if (tree->root == nullptr) {
		hpool_free(tree);
		return nullptr;
	}
	tree->root->data = data_p;
	return tree;
}

KORVI_EXPORT struct tree_node *pathtree_birth_child(struct tree_node *node, char *key) noexcept
{
	// The node's count is a public member: one a caller broke gives no child.
	if (node == nullptr || node->num_children < 0) {
		return nullptr;
	}
	struct tree_node *infant = pathtree_new_node(node);
	if (infant == nullptr) {
		return nullptr;
	}
	infant->key = hpool_strdup(infant, key);
	infant->parent = node;
	// refused above, and making the child leaves the parent's count as it was
	KORVI_BOUND(node->num_children >= 0);
	auto **siblings = (struct tree_node **)_hpool_realloc_array(node, node->children, sizeof(struct tree_node *),
	                                                            size_t(node->num_children) + 1, "struct tree_node *");
	if (infant->key == nullptr || siblings == nullptr) {
		hpool_free(infant);
		return nullptr;
	}
	node->children = siblings;
	node->num_children++;
	if (node->num_children == 1) {
		DEBUG(11, ("pathtree_birth_child: First child of node [%s]! [%s]\n", node->key ? node->key : "NULL",
		           infant->key));
		node->children[0] = infant;
		return infant;
	}
	// Walk from the end, moving every child not smaller than the new key
	// one place up; the infant goes after the first smaller one.
	int i = node->num_children - 1;
	for (; i > 0; i--) {
		struct tree_node *crib = node->children[i - 1];
		DEBUG(11, ("pathtree_birth_child: Looking for crib; infant -> [%s], child -> [%s]\n", infant->key,
		           crib->key));
		if (key_order(infant->key, crib->key) > 0) {
			DEBUG(11, ("pathtree_birth_child: storing infant in i == [%d]\n", i));
			break;
		}
		node->children[i] = crib;
	}
	DEBUG(11, ("pathtree_birth_child: Exiting loop (i == [%d])\n", i));
	node->children[i] = infant;
	return infant;
}

KORVI_EXPORT struct tree_node *pathtree_find_child(struct tree_node *node, const char *key) noexcept
{
	if (node == nullptr) {
		DEBUG(0, ("pathtree_find_child: NULL node passed into function!\n"));
		return nullptr;
	}
	if (key == nullptr) {
		DEBUG(0, ("pathtree_find_child: NULL key string passed into function!\n"));
		return nullptr;
	}
	struct tree_node *next = nullptr;
	for (int i = 0; i < node->num_children; i++) {
		DEBUG(11, ("pathtree_find_child: child key => [%s]\n", node->children[i]->key));
		int result = key_order(node->children[i]->key, key);
		if (result == 0) {
			next = node->children[i];
		}
		if (result >= 0) {
			break;
		}
	}
	DEBUG(11, ("pathtree_find_child: %s [%s]\n", next ? "Found" : "Did not find", key));
	return next;
}

KORVI_EXPORT bool pathtree_add(struct sorted_tree *tree, const char *path, void *data_p) noexcept
{
	DEBUG(8, ("pathtree_add: Enter\n"));
	if (path == nullptr || *path != '\\') {
		DEBUG(0, ("pathtree_add: Attempt to add a node with a bad path [%s]\n", path ? path : "NULL"));
		return false;
	}
	if (tree == nullptr) {
		DEBUG(0, ("pathtree_add: Attempt to add a node to an uninitialized tree!\n"));
		return false;
	}
	char *path2 = hpool_strdup(nullptr, path + 1);
	if (path2 == nullptr) {
		DEBUG(0, ("pathtree_add: strdup() failed on string [%s]!?!?!\n", path));
		return false;
	}
	struct tree_node *current = tree->root;
	char *base = path2;
	bool ok = true;
	while (base != nullptr) {
		char *str = strchr(base, '\\');
		if (str != nullptr) {
			*str = '\0';
		}
		struct tree_node *next = pathtree_find_child(current, base);
		if (next == nullptr) {
			next = pathtree_birth_child(current, base);
			if (next == nullptr) {
				DEBUG(0, ("pathtree_add: Failed to create new child!\n"));
				ok = false;
				break;
			}
		}
		current = next;
		base = str != nullptr ? str + 1 : nullptr;
	}
	if (ok) {
		current->data = data_p;
		DEBUG(10, ("pathtree_add: Successfully added node [%s] to tree\n", path));
	}
	DEBUG(8, ("pathtree_add: Exit\n"));
	hpool_free(path2);
	return ok;
}

KORVI_EXPORT void *pathtree_find(struct sorted_tree *tree, char *key) noexcept
{
	DEBUG(10, ("pathtree_find: Enter [%s]\n", key ? key : "NULL"));
	if (key == nullptr) {
		DEBUG(0, ("pathtree_find: Attempt to search tree using NULL search string!\n"));
		return nullptr;
	}
	if (tree == nullptr) {
		DEBUG(0, ("pathtree_find: Attempt to search an uninitialized tree using string [%s]!\n", key));
		return nullptr;
	}
	if (tree->root == nullptr) {
		return nullptr;
	}
	char *keystr = hpool_strdup(nullptr, *key == '\\' ? key + 1 : key);
	if (keystr == nullptr) {
		DEBUG(0, ("pathtree_find: strdup() failed on string [%s]!?!?!\n", key));
		return nullptr;
	}
	struct tree_node *current = tree->root;
	void *result = tree->root->data;
	char *base = keystr;
	while (base != nullptr && current != nullptr) {
		char *str = strchr(base, '\\');
		if (str != nullptr) {
			*str = '\0';
		}
		DEBUG(11, ("pathtree_find: [loop] base => [%s], new_path => [%s]\n", base, str ? str + 1 : "NULL"));
		current = pathtree_find_child(current, base);
		if (current != nullptr && current->data != nullptr) {
			result = current->data;
		}
		base = str != nullptr ? str + 1 : nullptr;
	}
	if (result != nullptr) {
		DEBUG(11, ("pathtree_find: Found data_p!\n"));
	}
	hpool_free(keystr);
	DEBUG(10, ("pathtree_find: Exit\n"));
	return result;
}

KORVI_EXPORT void pathtree_print_keys(struct sorted_tree *tree, int debug) noexcept
{
	if (tree == nullptr || tree->root == nullptr || debug > 1000 || !CHECK_DEBUGLVL(debug)) {
		return;
	}
	struct tree_node *root = tree->root;
	if (root->key != nullptr) {
		DEBUG(debug, ("ROOT/: [%s] (%s)\n", root->key, root->data ? "data" : "NULL"));
	}
	for (int i = 0; i < root->num_children; i++) {
		HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
		if (frame == nullptr) {
			return;
		}
		print_node(root->children[i], debug, root->key ? root->key : "ROOT/");
		hpool_free(frame);
	}
}

KORVI_EXPORT const char *audit_category_str(uint32_t category) noexcept
{
	const audit_row *row = find_category(category);
	return row != nullptr ? row->category_str : nullptr;
}

KORVI_EXPORT const char *audit_param_str(uint32_t category) noexcept
{
	const audit_row *row = find_category(category);
	return row != nullptr ? row->param_str : nullptr;
}

KORVI_EXPORT const char *audit_description_str(uint32_t category) noexcept
{
	const audit_row *row = find_category(category);
	return row != nullptr ? row->description : nullptr;
}

KORVI_EXPORT bool get_audit_category_from_param(const char *param, uint32_t *audit_category) noexcept
{
	static const char *const names[] = {"SYSTEM", "LOGON", "OBJECT",    "PRIVILEGE", "PROCESS",
	                                    "POLICY", "SAM",   "DIRECTORY", "ACCOUNT"};
	*audit_category = (uint32_t)-1;
	for (uint32_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		if (param != nullptr && strequal(param, names[i])) {
			*audit_category = i;
			return true;
		}
	}
	DEBUG(0, ("unknown parameter: %s\n", param ? param : "NULL"));
	return false;
}

KORVI_EXPORT const char *audit_policy_str(HPOOL_CTX *mem_ctx, uint32_t policy) noexcept
{
	const uint32_t success = 1, failure = 2;
	if (policy == 0) {
		return hpool_strdup(mem_ctx, "None");
	}
	if ((policy & success) && (policy & failure)) {
		return hpool_asprintf(mem_ctx, "%s, %s", "Success", "Failure");
	}
	if (policy & success) {
		return hpool_strdup(mem_ctx, "Success");
	}
	if (policy & failure) {
		return hpool_strdup(mem_ctx, "Failure");
	}
	return nullptr;
}
