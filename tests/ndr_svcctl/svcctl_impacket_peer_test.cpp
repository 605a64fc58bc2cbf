// impacket's scmr module as the independent side: what we push it unpacks
// to the case's values, and what it packs we pull, push again and it
// unpacks to the same values. Only the calls whose wire form impacket
// shares are here (its security-descriptor setter sends the buffer behind
// a referent id, where ours is a [ref] array); tshark covers the others.
#include "ndr_svcctl/svcctl_util.h"

#include "ndr_rpc/impacket_case.h"

#include <cstring>

using namespace svcctl_test;
using namespace impacket_rpc;

namespace {

constexpr const char *script = "tests/ndr_svcctl/impacket_scmr.py";

#define U32(v) one<uint32_t>(m, v)
#define HND(f) one<struct policy_handle>(m, handle(f))

struct SERVICE_STATUS running()
{
	return {0x10, SVCCTL_RUNNING, SVCCTL_ACCEPT_STOP, WERR_OK, 0, 1, 2};
}

const Case cases[] = {
        {"close_req", 0, NDR_IN,
         [](HPOOL_CTX *m, void *p) { as<struct svcctl_CloseServiceHandle>(p)->in.handle = HND(0x11); }},
        {"close_rep", 0, NDR_OUT,
         [](HPOOL_CTX *m, void *p) { as<struct svcctl_CloseServiceHandle>(p)->out.handle = HND(0x11); }},
        {"control_req", 1, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_ControlService>(p);
	         r->in.handle = HND(0x11);
	         r->in.control = SVCCTL_CONTROL_STOP;
         }},
        {"control_rep", 1, NDR_OUT,
         [](HPOOL_CTX *m, void *p) { as<struct svcctl_ControlService>(p)->out.service_status = one(m, running()); }},
        {"delete_req", 2, NDR_IN,
         [](HPOOL_CTX *m, void *p) { as<struct svcctl_DeleteService>(p)->in.handle = HND(0x11); }},
        {"lock_rep", 3, NDR_OUT,
         [](HPOOL_CTX *m, void *p) { as<struct svcctl_LockServiceDatabase>(p)->out.lock = HND(0x22); }},
        {"qos_req", 4, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_QueryServiceObjectSecurity>(p);
	         r->in.handle = HND(0x11);
	         r->in.security_flags = 4;
	         r->in.offered = 5;
         }},
        {"qos_rep", 4, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_QueryServiceObjectSecurity>(p);
	         r->in.offered = 5;
	         r->out.buffer = bytes(m, "\1\2\3\4\5", 5);
	         r->out.needed = U32(5);
         }},
        {"status_rep", 6, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         as<struct svcctl_QueryServiceStatus>(p)->out.service_status = one(m, running());
         }},
        {"unlock_req", 8, NDR_IN,
         [](HPOOL_CTX *m, void *p) { as<struct svcctl_UnlockServiceDatabase>(p)->in.lock = HND(0x22); }},
        {"create_req", 12, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_CreateServiceW>(p);
	         r->in.scmanager_handle = HND(0x11);
	         r->in.ServiceName = "svc";
	         r->in.DisplayName = "Svc";
	         r->in.desired_access = 0xF01FF;
	         r->in.type = 0x10;
	         r->in.start_type = SVCCTL_DEMAND_START;
	         r->in.error_control = SVCCTL_SVC_ERROR_NORMAL;
	         r->in.binary_path = "C:\\svc.exe";
         }},
        {"create_rep", 12, NDR_OUT,
         [](HPOOL_CTX *m, void *p) { as<struct svcctl_CreateServiceW>(p)->out.handle = HND(0x22); }},
        {"deps_req", 13, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_EnumDependentServicesW>(p);
	         r->in.service = HND(0x11);
	         r->in.state = SERVICE_STATE_ALL;
	         r->in.offered = 4;
         }},
        {"deps_rep", 13, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_EnumDependentServicesW>(p);
	         r->in.offered = 4;
	         r->out.service_status = bytes(m, "\x09\x08\x07\x06", 4);
	         r->out.needed = U32(4);
	         r->out.services_returned = U32(0);
         }},
        {"enum_req", 14, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_EnumServicesStatusW>(p);
	         r->in.handle = HND(0x11);
	         r->in.type = 0x30;
	         r->in.state = SERVICE_STATE_ALL;
	         r->in.offered = 8;
	         r->in.resume_handle = U32(7);
         }},
        {"enum_rep", 14, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_EnumServicesStatusW>(p);
	         r->in.offered = 8;
	         r->out.service = bytes(m, "\1\2\3\4\5\6\7\x08", 8);
	         r->out.needed = U32(100);
	         r->out.services_returned = U32(2);
	         r->out.resume_handle = U32(9);
	         r->out.result = W_ERROR(0xEA);
         }},
        {"open_scm_req", 15, NDR_IN,
         [](HPOOL_CTX *, void *p) {
	         auto *r = as<struct svcctl_OpenSCManagerW>(p);
	         r->in.MachineName = "HOST";
	         r->in.DatabaseName = "ServicesActive";
	         r->in.access_mask = SC_RIGHT_MGR_CONNECT | SC_RIGHT_MGR_ENUMERATE_SERVICE;
         }},
        {"open_scm_rep", 15, NDR_OUT,
         [](HPOOL_CTX *m, void *p) { as<struct svcctl_OpenSCManagerW>(p)->out.handle = HND(0x11); }},
        {"open_svc_req", 16, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_OpenServiceW>(p);
	         r->in.scmanager_handle = HND(0x11);
	         r->in.ServiceName = "Spooler";
	         r->in.access_mask = SC_RIGHT_SVC_QUERY_STATUS | SC_RIGHT_SVC_START;
         }},
        {"open_svc_rep", 16, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_OpenServiceW>(p);
	         r->out.handle = HND(0x22);
	         r->out.result = WERR_ACCESS_DENIED;
         }},
        {"config_req", 17, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_QueryServiceConfigW>(p);
	         r->in.handle = HND(0x11);
	         r->in.offered = 8192;
         }},
        {"config_rep", 17, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_QueryServiceConfigW>(p);
	         r->out.query = one(m, QUERY_SERVICE_CONFIG{0x20, SVCCTL_AUTO_START, SVCCTL_SVC_ERROR_NORMAL,
	                                                    "C:\\Windows\\svchost.exe -k x", nullptr, 0, "RPCSS",
	                                                    "LocalSystem", "Print Spooler"});
	         r->out.needed = U32(300);
         }},
        {"lock_status_rep", 18, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_QueryServiceLockStatusW>(p);
	         r->out.lock_status = one(m, SERVICE_LOCK_STATUS{1, "admin", 30});
	         r->out.needed = U32(40);
         }},
        {"start_req", 19, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_StartServiceW>(p);
	         r->in.handle = HND(0x11);
	         r->in.NumArgs = 2;
	         auto *a = (struct svcctl_ArgumentString *)hpool_zero_size(m, 2 * sizeof(struct svcctl_ArgumentString));
	         a[0].string = "-v";
	         a[1].string = "x y";
	         r->in.Arguments = a;
         }},
        {"config2_req", 39, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_QueryServiceConfig2W>(p);
	         r->in.handle = HND(0x11);
	         r->in.info_level = SERVICE_CONFIG_DESCRIPTION;
	         r->in.offered = 6;
         }},
        {"config2_rep", 39, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_QueryServiceConfig2W>(p);
	         r->in.offered = 6;
	         r->out.buffer = bytes(m, "abcdef", 6);
	         r->out.needed = U32(6);
         }},
        {"statusex_req", 40, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct svcctl_QueryServiceStatusEx>(p);
	         r->in.handle = HND(0x11);
	         r->in.info_level = SVC_STATUS_PROCESS_INFO;
	         r->in.offered = 36;
         }},
        {"enumex_req", 42, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct EnumServicesStatusExW>(p);
	         r->in.scmanager = HND(0x11);
	         r->in.type = 0x30;
	         r->in.state = SERVICE_STATE_ACTIVE;
	         r->in.offered = 0x40000;
	         r->in.group_name = "grp";
         }},
};

class SvcctlImpacket : public ::testing::TestWithParam<Case> {};

TEST_P(SvcctlImpacket, BothWays)
{
	check_both_ways(calls, script, GetParam(), SameValues::both_halves);
}

INSTANTIATE_TEST_SUITE_P(All, SvcctlImpacket, ::testing::ValuesIn(cases));

} // namespace
