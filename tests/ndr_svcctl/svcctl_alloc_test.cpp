// Allocation failures in the pulls of the service control calls and
// records: each failing run ends in NDR_ERR_ALLOC and leaves nothing
// behind.
#include "common/ndr_alloc_fail.h"
#include "ndr_svcctl/svcctl_util.h"

#include <korvi/ndr_svcctl.h>

#include <cstring>

using namespace svcctl_test;

namespace {

struct policy_handle H = handle(0x11);

TEST(SvcctlAllocFail, CallPulls)
{
	Mem m;
	uint32_t two = 2, one = 1;
	struct svcctl_ArgumentString args[2] = {{"-v"}, {"x"}};
	struct svcctl_StartServiceW st = {};
	st.in.handle = &H;
	st.in.NumArgs = 2;
	st.in.Arguments = args;

	uint8_t deps[4] = {'a', 0, 0, 0};
	struct svcctl_CreateServiceW cs = {};
	cs.in.scmanager_handle = &H;
	cs.in.ServiceName = "svc";
	cs.in.DisplayName = "Svc";
	cs.in.binary_path = "C:\\s.exe";
	cs.in.TagId = &two;
	cs.in.dependencies = deps;
	cs.in.dependencies_size = 4;
	cs.in.password = deps;
	cs.in.password_size = 4;
	cs.out.TagId = &one;
	cs.out.handle = &H;

	struct QUERY_SERVICE_CONFIG qc = {
	        0x10, SVCCTL_AUTO_START, SVCCTL_SVC_ERROR_NORMAL, "C:\\x", "grp", 1, "dep", "LocalSystem", "X"};
	struct svcctl_QueryServiceConfigW q = {};
	q.in.handle = &H;
	q.in.offered = 100;
	q.out.query = &qc;
	q.out.needed = &two;

	const char *dn = "Display", *n = "svc";
	struct svcctl_GetServiceDisplayNameW g = {};
	g.in.handle = &H;
	g.in.service_name = "svc";
	g.in.display_name_length = &two;
	g.out.display_name = &dn;
	g.out.display_name_length = &one;

	struct ENUM_SERVICE_STATUSA rec = {n, dn, {}};
	struct svcctl_EnumDependentServicesA d = {};
	d.in.service = &H;
	d.in.offered = 64;
	d.out.service_status = &rec;
	d.out.needed = &two;
	d.out.services_returned = &one;

	uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	const char *grp = "grp";
	struct EnumServicesStatusExA ea = {};
	ea.in.scmanager = &H;
	ea.in.offered = 8;
	ea.in.resume_handle = &two;
	ea.out.services = buf;
	ea.out.needed = ea.out.service_returned = &one;
	ea.out.resume_handle = &one;
	ea.out.group_name = &grp;

	struct svcctl_EnumServicesStatusW ew = {};
	ew.in.handle = &H;
	ew.in.offered = 8;
	ew.in.resume_handle = &two;
	ew.out.service = buf;
	ew.out.needed = ew.out.services_returned = &one;
	ew.out.resume_handle = &one;

	struct {
		uint32_t opnum;
		const void *r;
	} cases[] = {{19, &st}, {12, &cs}, {17, &q}, {20, &g}, {25, &d}, {41, &ea}, {14, &ew}};
	for (const auto &c : cases) {
		SCOPED_TRACE(calls.row(c.opnum)->name);
		Bytes in = calls.push(m.ctx, c.opnum, NDR_IN, c.r);
		Bytes out = calls.push(m.ctx, c.opnum, NDR_OUT, c.r);
		ASSERT_FALSE(in.empty());
		ASSERT_FALSE(out.empty());
		EXPECT_GT(calls.alloc_failures(c.opnum, &in, out, true), 2u);
	}
}

TEST(SvcctlAllocFail, Records)
{
	Mem m;
	struct SC_ACTION acts[2] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_REBOOT, 2000}};
	const char *msg = "reboot", *cmd = "cmd";
	struct SERVICE_FAILURE_ACTIONS fa = {60, msg, cmd, 2, acts};
	Bytes b = push(m.ctx, ndr_push_SERVICE_FAILURE_ACTIONS, &fa);
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem_ctx) {
		          struct SERVICE_FAILURE_ACTIONS back;
		          return korvi::test::pull_scratch(mem_ctx, blob, &back, ndr_pull_SERVICE_FAILURE_ACTIONS);
	          }),
	          2u);

	const char *n1 = "a", *d1 = "One";
	struct ENUM_SERVICE_STATUSW list[2] = {};
	list[0].service_name = n1;
	list[0].display_name = d1;
	list[1].service_name = d1;
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_ENUM_SERVICE_STATUSW_array(p, 2, list), NDR_ERR_SUCCESS);
	Bytes lb(p->data, p->data + p->offset);
	DATA_BLOB lblob = data_blob_const(lb.data(), lb.size());
	struct Two {
		struct ENUM_SERVICE_STATUSW e[2];
	};
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem_ctx) {
		          struct Two back;
		          return korvi::test::pull_scratch(
		                  mem_ctx, lblob, &back, [](struct ndr_pull *n, int, struct Two *t) {
			                  return ndr_pull_ENUM_SERVICE_STATUSW_array(n, 2, t->e);
		                  });
	          }),
	          2u);
}

} // namespace
