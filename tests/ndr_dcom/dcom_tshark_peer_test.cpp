// tshark's resolver and remote activation dissectors read the requests and
// replies we push, bindings and interface pointers included. (The interface
// pointer is a standard reference: tshark reads the data of a custom one as
// activation properties.)
#include "ndr_gen/ndr_gen_util.h"

#include "common/dcerpc_capture.h"

#include <korvi/gen/ndr_oxidresolver.h>
#include <korvi/gen/ndr_remact.h>

using namespace ndrgen_test;

namespace {

struct DUALSTRINGARRAY bindings(HPOOL_CTX *m)
{
	struct STRINGBINDING *s = hpool_zero(m, struct STRINGBINDING);
	*s = {7, "exporter.korvi.test[49152]"};
	struct SECURITYBINDING *k = hpool_zero(m, struct SECURITYBINDING);
	*k = {10, 0xffff, "host/exporter"};
	struct STRINGBINDING **sl = hpool_zero_array(m, struct STRINGBINDING *, 2);
	struct SECURITYBINDING **kl = hpool_zero_array(m, struct SECURITYBINDING *, 2);
	sl[0] = s;
	kl[0] = k;
	return {sl, kl};
}

TEST(DcomTshark, ResolverCallsDissect)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_IOXIDResolver, 135);
	struct DUALSTRINGARRAY dual = bindings(mem.ctx);
	struct DUALSTRINGARRAY *pdual = &dual;
	struct GUID ipid = example_guid();
	uint32_t hint = 10;
	uint16_t towers[2] = {7, 15};
	struct ResolveOxid ro = {};
	ro.in.pOxid = 0x0102030405060708ull;
	ro.in.cRequestedProtseqs = 2;
	ro.in.arRequestedProtseqs = towers;
	ro.out.ppdsaOxidBindings = &pdual;
	ro.out.pipidRemUnknown = &ipid;
	ro.out.pAuthnHint = &hint;
	cap.call(0, &ro);

	uint64_t set = 5;
	uint16_t backoff = 2;
	struct GUID oids[1] = {ipid};
	struct ComplexPing cp = {};
	cp.in.SetId = &set;
	cp.in.cAddToSet = 1;
	cp.in.AddToSet = oids;
	cp.out.SetId = &set;
	cp.out.PingBackoffFactor = &backoff;
	cap.call(2, &cp);

	struct COMINFO info = {{5, 7}, 0};
	uint8_t reserved = 0;
	struct ServerAlive2 sa = {};
	sa.out.info = &info;
	sa.out.dualstring = &pdual;
	sa.out.pReserved = &reserved;
	cap.call(5, &sa);

	std::string out = cap.dissect();
	ASSERT_NE(out.find("IOXIDResolver"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	// (its ServerAlive2 reply reads the published form, a bare version
	// before the bindings, where ours has the version and a word)
	EXPECT_NE(out.find("PingBackoffFactor: 2"), std::string::npos) << out;
	EXPECT_NE(out.find("Operation: ResolveOxid (0)"), std::string::npos) << out;
}

TEST(DcomTshark, RemoteActivationDissects)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_IRemoteActivation, 135);
	struct GUID g = example_guid();
	uint16_t protseq = 7;
	struct ORPCTHAT that = {};
	uint64_t oxid = 0x1122334455667788ull;
	struct DUALSTRINGARRAY dual = bindings(mem.ctx);
	struct DUALSTRINGARRAY *pdual = &dual;
	uint32_t hint = 10;
	struct COMVERSION version = {5, 7};
	HRESULT hr = HRES_ERROR(0);
	struct MInterfacePointer ip = {};
	ip.size = 52;
	ip.obj.signature = 0x574f454d;
	ip.obj.flags = 1;
	ip.obj.iid = g;
	ip.obj.u_objref.u_standard.std = {0, 5, oxid, 2, g};
	ip.obj.u_objref.u_standard.saResAddr = bindings(mem.ctx);
	struct MInterfacePointer *ifaces[1] = {&ip};
	HRESULT results[1] = {HRES_ERROR(0)};

	struct RemoteActivation ra = {};
	ra.in.this_object.version = {5, 7};
	ra.in.this_object.cid = g;
	ra.in.Clsid = g;
	ra.in.pwszObjectName = "activated-object";
	ra.in.ClientImpLevel = RPC_C_IMP_LEVEL_IMPERSONATE;
	ra.in.Interfaces = 1;
	ra.in.pIIDs = &g;
	ra.in.num_protseqs = 1;
	ra.in.protseq = &protseq;
	ra.out.that = &that;
	ra.out.pOxid = &oxid;
	ra.out.pdsaOxidBindings = &pdual;
	ra.out.ipidRemUnknown = &g;
	ra.out.AuthnHint = &hint;
	ra.out.ServerVersion = &version;
	ra.out.hr = &hr;
	ra.out.ifaces = ifaces;
	ra.out.results = results;
	cap.call(0, &ra);

	std::string out = cap.dissect();
	ASSERT_NE(out.find("REMACT"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want :
	     {"activated-object", "exporter.korvi.test[49152]", "host/exporter", "OBJREF_STANDARD"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}

} // namespace
