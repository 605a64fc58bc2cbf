/* The directory database's data model from C: the filter tree union is
 * reachable by its member names, and a message packs and unpacks. */
#include <string.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>

int cabi_vrx(void)
{
	void *mem = hpool_new(NULL);
	struct vrx_context *vrx = (struct vrx_context *)hpool_named_const(mem, 8, "struct vrx_context");
	struct vrx_parse_tree *t = vrx_parse_tree(mem, "(&(cn=a*)(uid=x))");
	struct vrx_message *m = vrx_msg_new(mem), *u = vrx_msg_new(mem);
	struct vrx_val packed;
	int rc = 0;

	if (t == NULL || t->operation != VRX_OP_AND || t->u.list.num_children != 2 ||
	    t->u.list.children[0]->operation != VRX_OP_SUBSTRING) {
		rc = 1;
	} else if (strcmp(vrx_filter_from_tree(mem, t), "(&(cn=a*)(uid=x))") != 0) {
		rc = 2;
	} else if (m == NULL || (m->dn = vrx_dn_new(m, vrx, "uid=x,dc=korvi")) == NULL ||
	           vrx_msg_add_string(m, "uid", "x") != VRX_SUCCESS) {
		rc = 3;
	} else if (vrx_pack_data(vrx, m, &packed) != 0 || vrx_unpack_data(vrx, &packed, u) != 0 ||
	           vrx_msg_check_string_attribute(u, "UID", "x") != 1 || vrx_dn_compare(m->dn, u->dn) != 0) {
		rc = 4;
	}
	hpool_free(mem);
	return rc;
}
