// impacket's WMI module as the independent side for the calls whose layout
// it shares with ours: login, enumerator, call result, object sink and the
// smart enumerator fetch. (Its strings are the counted published form and
// its challenge buffers fixed arrays, so those calls are not compared.)
#include "ndr_dcom/dcom_util.h"
#include "ndr_rpc/impacket_case.h"

#include <korvi/gen/ndr_wmi.h>

using namespace impacket_rpc;
using dcom_test::custom_mip;
using dcom_test::orpcthat;
using dcom_test::orpcthis;

namespace {

constexpr const char *script = "tests/ndr_wmi/impacket_wmi.py";

const Case login_cases[] = {
        {"establishposition_req", 0, NDR_IN,
         [](HPOOL_CTX *, void *p) { as<struct EstablishPosition>(p)->in.ORPCthis = orpcthis(); }},
        {"establishposition_rep", 0, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct EstablishPosition>(p);
	         r->out.ORPCthat = orpcthat(m);
	         r->out.reserved = one<uint32_t>(m, 1);
         }},
        {"ntlmlogin_req", 3, NDR_IN,
         [](HPOOL_CTX *, void *p) {
	         auto *r = as<struct NTLMLogin>(p);
	         r->in.ORPCthis = orpcthis();
	         r->in.wszNetworkResource = "//./root/cimv2";
         }},
        {"ntlmlogin_rep", 3, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct NTLMLogin>(p);
	         r->out.ORPCthat = orpcthat(m);
	         r->out.ppNamespace = one(m, custom_mip(m));
         }},
};

const Case enum_cases[] = {
        {"next_req", 1, NDR_IN,
         [](HPOOL_CTX *, void *p) {
	         auto *r = as<struct IEnumWbemClassObject_Next>(p);
	         r->in.ORPCthis = orpcthis();
	         r->in.lTimeout = -1;
	         r->in.uCount = 1;
         }},
        {"next_rep", 1, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct IEnumWbemClassObject_Next>(p);
	         r->in.uCount = 1;
	         r->out.ORPCthat = orpcthat(m);
	         r->out.apObjects = one(m, custom_mip(m));
	         r->out.puReturned = one<uint32_t>(m, 1);
         }},
        {"skip_req", 4, NDR_IN,
         [](HPOOL_CTX *, void *p) {
	         auto *r = as<struct Skip>(p);
	         r->in.ORPCthis = orpcthis();
	         r->in.lTimeout = -1;
	         r->in.nCount = 3;
         }},
};

TEST(WmiImpacket, Login)
{
	NdrCalls calls(&ndr_table_IWbemLevel1Login);
	check_all(calls, script, login_cases, SameValues::both_halves);
}

TEST(WmiImpacket, EnumeratorResultSinkAndFetch)
{
	NdrCalls e(&ndr_table_IEnumWbemClassObject);
	check_all(e, script, enum_cases, SameValues::both_halves);
	check_both_ways(NdrCalls(&ndr_table_IWbemCallResult), script,
	                {"getcallstatus_rep", 3, NDR_OUT,
	                 [](HPOOL_CTX *m, void *p) {
		                 auto *r = as<struct GetCallStatus>(p);
		                 r->out.ORPCthat = orpcthat(m);
		                 r->out.plStatus = one<int32_t>(m, -2);
	                 }},
	                SameValues::both_halves);
	check_both_ways(NdrCalls(&ndr_table_IWbemObjectSink), script,
	                {"indicate_req", 1, NDR_IN,
	                 [](HPOOL_CTX *m, void *p) {
		                 auto *r = as<struct Indicate>(p);
		                 r->in.ORPCthis = orpcthis();
		                 r->in.lObjectCount = 2;
		                 r->in.apObjArray = hpool_zero_array(m, struct MInterfacePointer *, 2);
		                 r->in.apObjArray[0] = custom_mip(m);
		                 r->in.apObjArray[1] = custom_mip(m);
	                 }},
	                SameValues::both_halves);
	check_both_ways(NdrCalls(&ndr_table_IWbemFetchSmartEnum), script,
	                {"fetch_rep", 0, NDR_OUT,
	                 [](HPOOL_CTX *m, void *p) {
		                 auto *r = as<struct Fetch>(p);
		                 r->out.ORPCthat = orpcthat(m);
		                 r->out.ppEnum = one(m, custom_mip(m));
	                 }},
	                SameValues::both_halves);
}

} // namespace
