// One message of every operation, with controls on the search, shared by
// the codec tests and the tests against outside decoders.
#include "ldap/ldap_util.h"

namespace korvi::test::ldap {

// Fills one vector with twenty-one messages, each made on ctx by the add lambda, which also sets
// its id and type; the body is then filled through the returned pointer. Arrays, parsed filters,
// elements and controls are allocated on the message that uses them, while plain strings are
// literals. The values are chosen to reach edge cases of the encoding, such as an attribute with
// no values, an empty DN and a zero byte inside a value.
std::vector<ldap_message *> every_operation(void *ctx)
{
	std::vector<ldap_message *> all;
	auto add = [&](ldap_request_tag type) {
		ldap_message *m = new_ldap_message(ctx);
		// The size is read before the push, so ids follow the position: the bind request gets 1
		// and the last search 21.
		m->message_id = static_cast<int>(all.size()) + 1;
		m->type = type;
		all.push_back(m);
		return m;
	};
	auto *b = add(KORVI_LDAP_TAG_BindRequest);
	b->body.BindRequest.version = 3;
	b->body.BindRequest.dn = "cn=admin";
	b->body.BindRequest.creds.password = "pw";
	add(KORVI_LDAP_TAG_BindResponse)->body.BindResponse.response.error_message = "no";
	add(KORVI_LDAP_TAG_UnbindRequest);
	auto *s = add(KORVI_LDAP_TAG_SearchRequest);
	s->body.SearchRequest.base_dn = "dc=korvi,dc=test";
	s->body.SearchRequest.scope = 2;
	s->body.SearchRequest.size_limit = 1000;
	// One filter covers and, or, not, equality, presence, greater-or-equal, approximate match and
	// a substring with all three parts: a first, b inside, c last.
	s->body.SearchRequest.filter =
	        vrx_parse_tree(s, "(&(objectClass=person)(|(cn=a*b*c)(!(uid=*)))(uidNumber>=10)(sn~=x))");
	// Static because the message keeps a pointer to this array, which must still exist after the
	// function returns.
	static const char *attrs[] = {"cn", "uid"};
	s->body.SearchRequest.attributes = attrs;
	s->body.SearchRequest.num_attributes = 2;
	// Three zeroed slots for two controls leave a null pointer after the last one.
	s->controls = hpool_zero_array(s, vrx_control *, 3);
	auto *pc = hpool_zero(s, vrx_paged_control);
	pc->size = 2;
	pc->cookie = hpool_strdup(pc, "ck");
	pc->cookie_len = 2;
	s->controls[0] = hpool_zero(s, vrx_control);
	*s->controls[0] = vrx_control{VRX_CONTROL_PAGED_RESULTS_OID, 1, pc};
	// The opposite case to the first control: 0 in place of 1, and no data.
	s->controls[1] = hpool_zero(s, vrx_control);
	*s->controls[1] = vrx_control{VRX_CONTROL_SHOW_DELETED_OID, 0, nullptr};
	auto *e = add(KORVI_LDAP_TAG_SearchResultEntry);
	e->body.SearchResultEntry.dn = "uid=a,dc=x";
	e->body.SearchResultEntry.attributes = hpool_array(e, vrx_message_element, 2);
	e->body.SearchResultEntry.attributes[0] = element(e, "cn", {"a", "b"});
	e->body.SearchResultEntry.attributes[1] = element(e, "empty", {});
	e->body.SearchResultEntry.num_attributes = 2;
	add(KORVI_LDAP_TAG_SearchResultDone)->body.SearchResultDone.result_code = 32;
	auto *mod = add(KORVI_LDAP_TAG_ModifyRequest);
	mod->body.ModifyRequest.dn = "cn=a";
	mod->body.ModifyRequest.mods = hpool_zero_array(mod, ldap_mod, 1);
	mod->body.ModifyRequest.mods[0].type = KORVI_LDAP_MODIFY_REPLACE;
	mod->body.ModifyRequest.mods[0].attrib = element(mod, "sn", {"z"});
	mod->body.ModifyRequest.num_mods = 1;
	add(KORVI_LDAP_TAG_ModifyResponse);
	auto *addr = add(KORVI_LDAP_TAG_AddRequest);
	addr->body.AddRequest.dn = "cn=b";
	addr->body.AddRequest.attributes = hpool_array(addr, vrx_message_element, 1);
	addr->body.AddRequest.attributes[0] = element(addr, "objectClass", {"top", "person"});
	addr->body.AddRequest.num_attributes = 1;
	add(KORVI_LDAP_TAG_AddResponse)->body.AddResponse.matched_dn = "dc=x";
	add(KORVI_LDAP_TAG_DelRequest)->body.DelRequest.dn = "cn=c";
	add(KORVI_LDAP_TAG_DelResponse);
	auto *mdn = add(KORVI_LDAP_TAG_ModifyDNRequest);
	mdn->body.ModifyDNRequest.dn = "cn=d";
	mdn->body.ModifyDNRequest.new_rdn = "cn=e";
	add(KORVI_LDAP_TAG_ModifyDNResponse);
	auto *cmp = add(KORVI_LDAP_TAG_CompareRequest);
	cmp->body.CompareRequest.dn = "cn=f";
	cmp->body.CompareRequest.attribute = "sn";
	// The length is given because the value starts with a zero byte, where anything using string
	// functions would see an empty value.
	cmp->body.CompareRequest.value = data_blob_const("\x00\x01", 2);
	add(KORVI_LDAP_TAG_CompareResponse)->body.CompareResponse.result_code = 6;
	// 70000 is 0x011170, so the integer takes three content bytes in BER, unlike the small ids
	// elsewhere.
	add(KORVI_LDAP_TAG_AbandonRequest)->body.AbandonRequest.message_id = 70000;
	add(KORVI_LDAP_TAG_SearchResultReference)->body.SearchResultReference.referral = "ldap://x/dc=y";
	auto *xr = add(KORVI_LDAP_TAG_ExtendedRequest);
	xr->body.ExtendedRequest.oid = "1.3.6.1.4.1.4203.1.11.3";
	auto *xs = add(KORVI_LDAP_TAG_ExtendedResponse);
	xs->body.ExtendedResponse.response.referral = "ldap://z";
	// The extensible match on its own: python3-ldap3's schema knows it only
	// at the top of a filter.
	auto *x = add(KORVI_LDAP_TAG_SearchRequest);
	x->body.SearchRequest.base_dn = "";
	x->body.SearchRequest.filter = vrx_parse_tree(x, "(cn:1.2.3:=v)");
	return all;
}


} // namespace korvi::test::ldap
