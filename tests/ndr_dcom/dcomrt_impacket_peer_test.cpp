// impacket's dcomrt module as the independent side for the object RPC
// types and the resolver, activation and remote unknown calls: what we
// push it unpacks to the case's values, and what it packs we pull and push
// again. (Its RemAddRef reply carries the results without a referent id,
// where ours is a unique pointer, so that reply is not compared.)
#include "ndr_dcom/dcom_util.h"
#include "ndr_rpc/impacket_case.h"

#include <korvi/gen/ndr_dcom.h>
#include <korvi/gen/ndr_oxidresolver.h>
#include <korvi/gen/ndr_remact.h>

using namespace impacket_rpc;
using dcom_test::custom_mip;
using dcom_test::orpcthat;
using dcom_test::orpcthis;

namespace {

constexpr const char *script = "tests/ndr_dcom/impacket_dcomrt.py";

struct GUID iid()
{
	struct GUID g = {};
	g.node[5] = 0x46;
	return g;
}

struct STDOBJREF stdobjref()
{
	return {0x1000, 5, 0x1122334455667788ull, 2, example_guid()};
}

// tower 7 "ab" and the security binding 10/0xffff with an empty name
struct DUALSTRINGARRAY dual(HPOOL_CTX *m)
{
	struct STRINGBINDING s = {7, "ab"};
	struct SECURITYBINDING k = {10, 0xffff, ""};
	struct STRINGBINDING **sl = hpool_zero_array(m, struct STRINGBINDING *, 2);
	struct SECURITYBINDING **kl = hpool_zero_array(m, struct SECURITYBINDING *, 2);
	sl[0] = one(m, s);
	kl[0] = one(m, k);
	return {sl, kl};
}

std::string impacket(const std::string &args)
{
	return script_output(script, args);
}

// A type both ways: impacket unpacks ours to its values, and its bytes
// pull and push again to the bytes we wrote.
template <typename T, typename Push, typename Pull>
void type_both_ways(const char *name, Push push_fn, Pull pull_fn, const T &value)
{
	SCOPED_TRACE(name);
	Mem mem;
	Bytes ours = push(mem.ctx, push_fn, &value);
	ASSERT_FALSE(ours.empty());
	EXPECT_EQ(impacket(std::string("check ") + name + " " + to_hex(ours)), "ok");
	Bytes theirs = hex(impacket(std::string("encode ") + name).c_str());
	T back;
	ASSERT_EQ(pull(mem.ctx, pull_fn, theirs, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(push(mem.ctx, push_fn, &back)), to_hex(ours));
}

TEST(DcomrtImpacket, Types)
{
	Mem m;
	type_both_ways("orpcthis", ndr_push_ORPCTHIS, ndr_pull_ORPCTHIS, orpcthis());
	type_both_ways("orpcthat", ndr_push_ORPCTHAT, ndr_pull_ORPCTHAT, *orpcthat(m.ctx));
	type_both_ways("stdobjref", ndr_push_STDOBJREF, ndr_pull_STDOBJREF, stdobjref());
	type_both_ways("objref_custom", ndr_push_OBJREF, ndr_pull_OBJREF, custom_mip(m.ctx)->obj);
	type_both_ways("mip", ndr_push_MInterfacePointer, ndr_pull_MInterfacePointer, *custom_mip(m.ctx));
	// a standard reference carries the dual list with its counts
	struct OBJREF o = {};
	o.signature = 0x574f454d;
	o.flags = 1;
	o.iid = iid();
	o.u_objref.u_standard.std = stdobjref();
	o.u_objref.u_standard.saResAddr = dual(m.ctx);
	type_both_ways("objref_standard", ndr_push_OBJREF, ndr_pull_OBJREF, o);
}

void fill_act_in(HPOOL_CTX *m, struct RemoteActivation *r)
{
	r->in.this_object = orpcthis();
	r->in.Clsid = example_guid();
	r->in.ClientImpLevel = RPC_C_IMP_LEVEL_IDENTIFY;
	r->in.Interfaces = 1;
	r->in.pIIDs = one(m, iid());
	r->in.num_protseqs = 1;
	r->in.protseq = one<uint16_t>(m, 7);
}

void fill_refs(HPOOL_CTX *m, uint16_t *count, struct REMINTERFACEREF **refs)
{
	struct REMINTERFACEREF e = {example_guid(), 1, 0};
	*count = 1;
	*refs = one(m, e);
}

const Case oxid_cases[] = {
        {"resolveoxid_req", 0, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct ResolveOxid>(p);
	         r->in.pOxid = 0x0102030405060708ull;
	         r->in.cRequestedProtseqs = 2;
	         r->in.arRequestedProtseqs = hpool_zero_array(m, uint16_t, 2);
	         r->in.arRequestedProtseqs[0] = 7;
	         r->in.arRequestedProtseqs[1] = 15;
         }},
        {"resolveoxid_rep", 0, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct ResolveOxid>(p);
	         r->out.ppdsaOxidBindings = one(m, one(m, dual(m)));
	         r->out.pipidRemUnknown = one(m, example_guid());
	         r->out.pAuthnHint = one<uint32_t>(m, 10);
         }},
        {"simpleping_req", 1, NDR_IN,
         [](HPOOL_CTX *m, void *p) { as<struct SimplePing>(p)->in.SetId = one<uint64_t>(m, 0x0102030405060708ull); }},
        {"resolveoxid2_rep", 4, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct ResolveOxid2>(p);
	         r->out.pdsaOxidBindings = one(m, one(m, dual(m)));
	         r->out.ipidRemUnknown = one(m, example_guid());
	         r->out.AuthnHint = one<uint32_t>(m, 10);
	         r->out.ComVersion = one(m, COMVERSION{5, 7});
         }},
};

const Case act_cases[] = {
        {"remoteactivation_req", 0, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct RemoteActivation>(p);
	         fill_act_in(m, r);
	         r->in.pwszObjectName = "obj";
         }},
        {"remoteactivation_rep", 0, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct RemoteActivation>(p);
	         fill_act_in(m, r);
	         r->out.that = orpcthat(m);
	         r->out.pOxid = one<uint64_t>(m, 0x1122334455667788ull);
	         r->out.pdsaOxidBindings = one(m, one(m, dual(m)));
	         r->out.ipidRemUnknown = one(m, example_guid());
	         r->out.AuthnHint = one<uint32_t>(m, 10);
	         r->out.ServerVersion = one(m, COMVERSION{5, 7});
	         r->out.hr = one<HRESULT>(m, HRES_ERROR(0));
	         r->out.ifaces = hpool_zero_array(m, struct MInterfacePointer *, 1);
	         r->out.ifaces[0] = custom_mip(m);
	         r->out.results = hpool_zero_array(m, HRESULT, 1);
         }},
};

const Case remunk_cases[] = {
        {"remaddref_req", 1, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct RemAddRef>(p);
	         r->in.ORPCthis = orpcthis();
	         fill_refs(m, &r->in.cInterfaceRefs, &r->in.InterfaceRefs);
         }},
        {"remrelease_req", 2, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct RemRelease>(p);
	         r->in.ORPCthis = orpcthis();
	         fill_refs(m, &r->in.cInterfaceRefs, &r->in.InterfaceRefs);
         }},
        {"remrelease_rep", 2, NDR_OUT,
         [](HPOOL_CTX *m, void *p) { as<struct RemRelease>(p)->out.ORPCthat = orpcthat(m); }},
};

TEST(DcomrtImpacket, ResolverCalls)
{
	NdrCalls calls(&ndr_table_IOXIDResolver);
	check_all(calls, script, oxid_cases, SameValues::both_halves);
}

TEST(DcomrtImpacket, RemoteActivation)
{
	NdrCalls calls(&ndr_table_IRemoteActivation);
	check_all(calls, script, act_cases, SameValues::both_halves);
}

TEST(DcomrtImpacket, RemoteUnknownReferences)
{
	NdrCalls calls(&ndr_table_IRemUnknown);
	check_all(calls, script, remunk_cases, SameValues::both_halves);
}

} // namespace
