// tshark's directory replication dissector reads the calls we synthesize:
// bind, name cracking, DC information, a change request and the
// replication information call with several of its containers.
#include "ndr_drsuapi/drsuapi_util.h"

#include "common/dcerpc_capture.h"

using namespace drs_test;

namespace {

struct policy_handle handle()
{
	struct policy_handle h = {};
	h.handle_type = 1;
	memset(&h.uuid, 0x11, sizeof(h.uuid));
	return h;
}

} // namespace

TEST(DrsTshark, CallsAndInformationContainersDissect)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_drsuapi, 3341);
	struct policy_handle h = handle();

	struct GUID g = example_guid();
	struct drsuapi_DsBindInfoCtr info = {};
	info.length = 28;
	info.__ndr_length = 28;
	info.info.info28.supported_extensions = DRSUAPI_SUPPORTED_EXTENSION_BASE;
	info.info.info28.pid = 4321;
	struct drsuapi_DsBind bind = {};
	bind.in.bind_guid = &g;
	bind.in.bind_info = &info;
	bind.out.bind_info = &info;
	bind.out.bind_handle = &h;
	cap.call(0, &bind);

	struct drsuapi_DsNameString names[1] = {{"EX\\carol"}};
	union drsuapi_DsNameRequest nreq;
	memset(&nreq, 0, sizeof(nreq));
	nreq.req1.format_offered = DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT;
	nreq.req1.format_desired = DRSUAPI_DS_NAME_FORMAT_FQDN_1779;
	nreq.req1.count = 1;
	nreq.req1.names = names;
	struct drsuapi_DsNameInfo1 item = {DRSUAPI_DS_NAME_STATUS_OK, "ex.test", "CN=carol,DC=ex,DC=test"};
	struct drsuapi_DsNameCtr1 nctr1 = {1, &item};
	union drsuapi_DsNameCtr nctr;
	nctr.ctr1 = &nctr1;
	uint32_t one = 1;
	struct drsuapi_DsCrackNames crack = {};
	crack.in.bind_handle = &h;
	crack.in.level = 1;
	crack.in.req = &nreq;
	crack.out.level_out = &one;
	crack.out.ctr = &nctr;
	cap.call(12, &crack);

	union drsuapi_DsGetDCInfoRequest dreq;
	memset(&dreq, 0, sizeof(dreq));
	dreq.req1.domain_name = "ex.test";
	dreq.req1.level = DRSUAPI_DC_INFO_CTR_2;
	struct drsuapi_DsGetDCInfo2 dc2 = {};
	dc2.netbios_name = "DCONE";
	dc2.dns_name = "dcone.ex.test";
	dc2.is_pdc = 1;
	union drsuapi_DsGetDCInfoCtr dctr;
	memset(&dctr, 0, sizeof(dctr));
	dctr.ctr2.count = 1;
	dctr.ctr2.array = &dc2;
	enum drsuapi_DsGetDCInfoCtrLevels dlevel = DRSUAPI_DC_INFO_CTR_2;
	struct drsuapi_DsGetDomainControllerInfo dci = {};
	dci.in.bind_handle = &h;
	dci.in.level = 1;
	dci.in.req = &dreq;
	dci.out.level_out = &dlevel;
	dci.out.ctr = &dctr;
	cap.call(16, &dci);

	union drsuapi_DsGetNCChangesRequest creq;
	memset(&creq, 0, sizeof(creq));
	creq.req8.naming_context = ident(mem.ctx, "DC=ex,DC=test");
	creq.req8.max_object_count = 133;
	struct drsuapi_DsGetNCChanges gc = {};
	gc.in.bind_handle = &h;
	gc.in.level = 8;
	gc.in.req = &creq;
	uint32_t six = 6;
	union drsuapi_DsGetNCChangesCtr cctr;
	memset(&cctr, 0, sizeof(cctr));
	cctr.ctr6.naming_context = creq.req8.naming_context;
	cctr.ctr6.more_data = 1;
	gc.out.level_out = &six;
	gc.out.ctr = &cctr;
	cap.call(3, &gc);

	// replication information: neighbours, cursors and meta data
	struct drsuapi_DsReplicaNeighbour nb = {};
	nb.naming_context_dn = "DC=ex,DC=test";
	nb.source_dsa_address = "partner.ex.test";
	nb.highest_usn = 4242;
	struct drsuapi_DsReplicaNeighbourCtr nbs = {1, 0, &nb};
	struct drsuapi_DsReplicaCursor cur = {g, 77};
	struct drsuapi_DsReplicaCursorCtr curs = {1, 0, &cur};
	struct drsuapi_DsReplicaObjMetaData2 md = {};
	md.attribute_name = "objectGUIDish";
	md.originating_dsa_dn = "CN=NTDS Settings,CN=DCONE";
	md.version = 3;
	struct drsuapi_DsReplicaObjMetaData2Ctr mds = {1, 0, &md};
	struct Info {
		enum drsuapi_DsReplicaInfoType type;
		void (*set)(union drsuapi_DsReplicaInfo *, void *);
		void *ctr;
	} infos[] = {
	        {DRSUAPI_DS_REPLICA_INFO_NEIGHBORS,
	         [](union drsuapi_DsReplicaInfo *u, void *c) {
		         u->neighbours = (struct drsuapi_DsReplicaNeighbourCtr *)c;
	         },
	         &nbs},
	        {DRSUAPI_DS_REPLICA_INFO_CURSORS,
	         [](union drsuapi_DsReplicaInfo *u, void *c) { u->cursors = (struct drsuapi_DsReplicaCursorCtr *)c; },
	         &curs},
	        {DRSUAPI_DS_REPLICA_INFO_OBJ_METADATA2,
	         [](union drsuapi_DsReplicaInfo *u, void *c) {
		         u->objmetadata2 = (struct drsuapi_DsReplicaObjMetaData2Ctr *)c;
	         },
	         &mds},
	};
	for (const Info &i : infos) {
		union drsuapi_DsReplicaGetInfoRequest ireq;
		memset(&ireq, 0, sizeof(ireq));
		ireq.req1.info_type = i.type;
		ireq.req1.object_dn = "DC=ex,DC=test";
		union drsuapi_DsReplicaInfo ui;
		memset(&ui, 0, sizeof(ui));
		i.set(&ui, i.ctr);
		enum drsuapi_DsReplicaInfoType t = i.type;
		struct drsuapi_DsReplicaGetInfo gi = {};
		gi.in.bind_handle = &h;
		gi.in.level = DRSUAPI_DS_REPLICA_GET_INFO;
		gi.in.req = &ireq;
		gi.out.info_type = &t;
		gi.out.info = &ui;
		cap.call(19, &gi);
	}

	std::string out = cap.dissect();
	ASSERT_NE(out.find("DRSUAPI"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want : {"DsBind", "DsCrackNames", "EX\\carol", "CN=carol,DC=ex,DC=test",
	                         "DsGetDomainControllerInfo", "dcone.ex.test", "DsGetNCChanges", "DsReplicaGetInfo",
	                         "partner.ex.test", "4242", "CN=NTDS Settings,CN=DCONE"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out.substr(0, 20000);
	}
}
