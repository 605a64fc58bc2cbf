// The netlogon calls through their interface table, as the call layer
// reaches them: the table's rows and lookups, request and reply vectors,
// the in-pull's out targets, the caller-storage bound of the address
// lists, the client stubs over a scripted handle, and the redaction of
// every secret parameter in the call prints.
#include "ndr_lsa/lsa_util.h"
#include "ndr_rpc/fake_handle.h"

#include "common/ndr_alloc_fail.h"

#include <korvi/dcerpc.h>
#include <korvi/gen/ndr_netlogon.h>

using namespace lsa_test;
using ndr_rpc_test::fake_ops;
using ndr_rpc_test::Handle;

namespace {

const struct ndr_interface_table *T = &ndr_table_netlogon;

Bytes req(HPOOL_CTX *mem, uint32_t opnum, const void *r, enum ndr_err_code *err = nullptr)
{
	return push_row(mem, T, opnum, NDR_IN, r, err);
}

Bytes rep(HPOOL_CTX *mem, uint32_t opnum, const void *r)
{
	enum ndr_err_code err;
	Bytes b = push_row(mem, T, opnum, NDR_OUT, r, &err);
	EXPECT_EQ(err, NDR_ERR_SUCCESS) << T->calls[opnum].name;
	return b;
}

std::string flat_hex(const std::string &text)
{
	std::string out;
	for (char c : text) {
		if (isxdigit((unsigned char)c)) {
			out += (char)tolower((unsigned char)c);
		}
	}
	return out;
}

} // namespace

TEST(NetlogonTable, RowsLookupsAndEndpoints)
{
	EXPECT_STREQ(T->name, "netlogon");
	EXPECT_EQ(T->num_calls, 49u);
	EXPECT_EQ(T->syntax_id.if_version, 1u);
	EXPECT_EQ(T->helpstring, nullptr);
	struct {
		uint32_t opnum;
		const char *name;
	} rows[] = {{0, "netr_LogonUasLogon"},
	            {2, "netr_LogonSamLogon"},
	            {4, "netr_ServerReqChallenge"},
	            {22, "netr_NETRLOGONSETSERVICEBITS"},
	            {26, "netr_ServerAuthenticate3"},
	            {33, "netr_DsRAddressToSitenamesW"},
	            {35, "netr_NETRLOGONGETTIMESERVICEPARENTDOMAIN"},
	            {39, "netr_LogonSamLogonEx"},
	            {47, "netr_Unused47"},
	            {48, "netr_DsrUpdateReadOnlyServerDnsRecords"}};
	for (auto &r : rows) {
		EXPECT_STREQ(T->calls[r.opnum].name, r.name);
	}
	uint32_t n = 0;
	while (T->calls[n].name != nullptr) {
		EXPECT_NE(T->calls[n].ndr_push, nullptr);
		EXPECT_EQ(T->calls[n].in_pipes.num_pipes, 0u);
		n++;
	}
	EXPECT_EQ(n, 49u);
	EXPECT_EQ(T->calls[49].ndr_pull, nullptr);
	EXPECT_EQ(T->calls[2].struct_size, sizeof(struct netr_LogonSamLogon));
	EXPECT_EQ(T->calls[45].struct_size, sizeof(struct netr_LogonSamLogonWithFlags));

	// the UUID's wire bytes: the first three fields little-endian
	Mem mem;
	struct ndr_push *p = ndr_push_init_ctx(mem.ctx);
	ASSERT_EQ(ndr_push_GUID(p, NDR_SCALARS, &T->syntax_id.uuid), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(Bytes(p->data, p->data + p->offset)), "785634123412cdabef0001234567cffb");
	struct ndr_syntax_id syn = T->syntax_id;
	EXPECT_EQ(ndr_table_by_syntax(&syn), T);
	syn.if_version = 0x10001;
	EXPECT_EQ(ndr_table_by_syntax(&syn), nullptr);
	EXPECT_EQ(ndr_table_by_name("netlogon"), T);
	EXPECT_EQ(ndr_interface_num_calls(&T->syntax_id.uuid, 1), 49u);
	ASSERT_EQ(T->endpoints->count, 3u);
	EXPECT_STREQ(T->endpoints->names[0], "ncacn_np:[\\pipe\\netlogon]");
	EXPECT_STREQ(T->endpoints->names[1], "ncacn_ip_tcp:");
	EXPECT_STREQ(T->authservices->names[0], "host");
	EXPECT_STREQ(dcerpc_default_transport_endpoint(mem.ctx, NCACN_NP, T), "netlogon");

	// opnum 49 is past the table: refused before anything is pushed
	Handle t(&fake_ops, T);
	struct netr_Unused47 r = {};
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_handle_call(t.h, nullptr, T, 49, t.mem.ctx, &r)), 0xC00000E5u);
	EXPECT_EQ(t.f->raw_calls, 0);
}

TEST(NetlogonCalls, RequestVectors)
{
	Mem mem;
	struct netr_Credential cred = {{1, 2, 3, 4, 5, 6, 7, 8}};
	struct netr_Authenticator auth = {cred, 0x11223344};
	struct netr_Authenticator ret = {};
	const char *pc = "PC";
	const char *pc_hex = "03000000 00000000 03000000 500043000000";

	auto *rc = hpool_zero(mem.ctx, struct netr_ServerReqChallenge);
	rc->in.computer_name = pc;
	rc->in.credentials = &cred;
	auto *tr = hpool_zero(mem.ctx, struct netr_LogonGetTrustRid);
	auto *lc = hpool_zero(mem.ctx, struct netr_LogonControl);
	lc->in.function_code = NETLOGON_CONTROL_QUERY;
	lc->in.level = 1;
	auto *dc = hpool_zero(mem.ctx, struct netr_DsRGetDCName);
	dc->in.flags = DS_RETURN_DNS_NAME;
	auto *ad = hpool_zero(mem.ctx, struct netr_AccountDeltas);
	ad->in.computername = pc;
	ad->in.credential = auth;
	ad->in.return_authenticator = &ret;
	auto *as = hpool_zero(mem.ctx, struct netr_AccountSync);
	struct netr_UAS_INFO_0 recid = {};
	as->in.computername = pc;
	as->in.return_authenticator = &ret;
	as->in.recordid = &recid;
	uint64_t seq = 5;
	uint32_t sync = 7;
	auto *dd = hpool_zero(mem.ctx, struct netr_DatabaseDeltas);
	*dd = {{pc, pc, &auth, SAM_DATABASE_DOMAIN, 0, &ret, &seq}, {}};
	auto *ds = hpool_zero(mem.ctx, struct netr_DatabaseSync);
	*ds = {{pc, pc, &auth, SAM_DATABASE_DOMAIN, 0, &ret, &sync}, {}};
	auto *ds2 = hpool_zero(mem.ctx, struct netr_DatabaseSync2);
	*ds2 = {{pc, pc, &auth, SAM_DATABASE_DOMAIN, SYNCSTATE_NORMAL_STATE, 0, &ret, &sync}, {}};
	auto *redo = hpool_zero(mem.ctx, struct netr_DatabaseRedo);
	redo->in.logon_server = pc;
	redo->in.computername = pc;
	redo->in.credential = &auth;
	redo->in.return_authenticator = &ret;
	redo->in.change_log_entry.flags = 0x13;
	redo->in.change_log_entry_size = 99; // computed on push
	auto *any = hpool_zero(mem.ctx, struct netr_GetAnyDCName);

	struct {
		uint32_t opnum;
		const void *r;
		const char *hex; // exact bytes, or NULL to check the size only
		size_t size;
	} cases[] = {
	        {NDR_NETR_SERVERREQCHALLENGE, rc, nullptr, 30},
	        {NDR_NETR_LOGONGETTRUSTRID, tr, "0000000000000000", 8},
	        {NDR_NETR_LOGONCONTROL, lc, "000000000100000001000000", 12},
	        {NDR_NETR_DSRGETDCNAME, dc, "0000000000000000000000000000000000000040", 20},
	        {NDR_NETR_ACCOUNTDELTAS, ad, nullptr, 84},
	        {NDR_NETR_ACCOUNTSYNC, as, nullptr, 84},
	        {NDR_NETR_DATABASEDELTAS, dd, nullptr, 80},
	        {NDR_NETR_DATABASESYNC, ds, nullptr, 76},
	        {NDR_NETR_DATABASESYNC2, ds2, nullptr, 80},
	        {NDR_NETR_GETANYDCNAME, any, "0000000000000000", 8},
	};
	for (auto &c : cases) {
		enum ndr_err_code err;
		Bytes b = req(mem.ctx, c.opnum, c.r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << T->calls[c.opnum].name;
		EXPECT_EQ(b.size(), c.size) << T->calls[c.opnum].name;
		if (c.hex != nullptr) {
			EXPECT_EQ(to_hex(b), to_hex(hex(c.hex))) << T->calls[c.opnum].name;
		}
	}
	Bytes b = req(mem.ctx, NDR_NETR_SERVERREQCHALLENGE, rc);
	EXPECT_EQ(to_hex(b), to_hex(hex((std::string("00000000 ") + pc_hex + "0102030405060708").c_str())));
	// the redo's change-log entry: a 4-byte length word, the 16-byte
	// entry, then its computed size
	b = req(mem.ctx, NDR_NETR_DATABASEREDO, redo);
	ASSERT_GE(b.size(), 24u);
	EXPECT_EQ(to_hex(Bytes(b.end() - 24, b.end() - 16)), "1000000000000000");
	EXPECT_EQ(to_hex(Bytes(b.end() - 4, b.end())), "10000000");

	// the only [ref] string of the locator calls
	auto *gdc = hpool_zero(mem.ctx, struct netr_GetDcName);
	enum ndr_err_code err;
	EXPECT_TRUE(req(mem.ctx, NDR_NETR_GETDCNAME, gdc, &err).empty());
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	// a logon-control reply at level 1
	struct netr_NETLOGON_INFO_1 i1 = {0x10, WERR_OK};
	union netr_CONTROL_QUERY_INFORMATION q = {};
	q.info1 = &i1;
	lc->out.query = &q;
	lc->out.result = WERR_ACCESS_DENIED;
	EXPECT_EQ(to_hex(rep(mem.ctx, NDR_NETR_LOGONCONTROL, lc)), "0100000000000200100000000000000005000000");
}

TEST(NetlogonCalls, InPullPreparesTheOutTargets)
{
	Mem mem;
	// a pulled third authenticate answers, unchanged, the client's flags,
	// a zero credential, rid 0 and success
	struct netr_Credential cred = {{9, 9, 9, 9, 9, 9, 9, 9}};
	struct netr_Credential rcred = {};
	uint32_t flags = 0x612fffff, rid = 0;
	auto *a3 = hpool_zero(mem.ctx, struct netr_ServerAuthenticate3);
	a3->in.account_name = "PC$";
	a3->in.secure_channel_type = SEC_CHAN_WKSTA;
	a3->in.computer_name = "PC";
	a3->in.credentials = &cred;
	a3->in.negotiate_flags = &flags;
	a3->out.return_credentials = &rcred;
	a3->out.negotiate_flags = &flags;
	a3->out.rid = &rid;
	Bytes b = req(mem.ctx, NDR_NETR_SERVERAUTHENTICATE3, a3);
	auto *s = hpool_zero(mem.ctx, struct netr_ServerAuthenticate3);
	ASSERT_EQ(pull_row(mem.ctx, T, NDR_NETR_SERVERAUTHENTICATE3, NDR_IN, b, s), NDR_ERR_SUCCESS);
	EXPECT_STREQ(s->in.account_name, "PC$");
	ASSERT_NE(s->out.negotiate_flags, s->in.negotiate_flags);
	EXPECT_EQ(to_hex(rep(mem.ctx, NDR_NETR_SERVERAUTHENTICATE3, s)), "0000000000000000"
	                                                                 "ffff2f61"
	                                                                 "00000000"
	                                                                 "00000000");

	// the logon's in-out flags are copied for the reply
	struct netr_PasswordInfo pw = {};
	union netr_LogonLevel logon = {};
	logon.password = &pw;
	uint32_t lflags = 0x22;
	auto *ex = hpool_zero(mem.ctx, struct netr_LogonSamLogonEx);
	ex->in.logon_level = NetlogonInteractiveInformation;
	ex->in.logon = &logon;
	ex->in.validation_level = 3;
	ex->in.flags = &lflags;
	b = req(mem.ctx, NDR_NETR_LOGONSAMLOGONEX, ex);
	auto *sx = hpool_zero(mem.ctx, struct netr_LogonSamLogonEx);
	ASSERT_EQ(pull_row(mem.ctx, T, NDR_NETR_LOGONSAMLOGONEX, NDR_IN, b, sx), NDR_ERR_SUCCESS);
	ASSERT_NE(sx->out.flags, nullptr);
	EXPECT_EQ(*sx->out.flags, 0x22u);
	ASSERT_NE(sx->out.validation, nullptr);

	// with flags a unique return authenticator: a zero id leaves it NULL
	auto *wf = hpool_zero(mem.ctx, struct netr_LogonSamLogonWithFlags);
	union netr_Validation val = {};
	uint8_t authoritative = 0;
	wf->in.validation_level = 7;
	wf->out.validation = &val;
	wf->out.authoritative = &authoritative;
	wf->out.flags = &lflags;
	Bytes r = hex("00000000 0700 0000 01 000000 22000000 00000000");
	ASSERT_EQ(pull_row(mem.ctx, T, NDR_NETR_LOGONSAMLOGONWITHFLAGS, NDR_OUT, r, wf), NDR_ERR_SUCCESS);
	EXPECT_EQ(wf->out.return_authenticator, nullptr);
	EXPECT_EQ(authoritative, 1);
}

TEST(NetlogonCalls, AddressListsNeverFillCallerStorageByTheWireCount)
{
	Mem mem;
	uint8_t a[4] = {1, 2, 3, 4};
	struct netr_DsRAddress addrs[3] = {{a, 4}, {a, 4}, {a, 4}};
	auto *w = hpool_zero(mem.ctx, struct netr_DsRAddressToSitenamesW);
	w->in.count = 3;
	w->in.addresses = addrs;
	Bytes b = req(mem.ctx, NDR_NETR_DSRADDRESSTOSITENAMESW, w);
	auto *x = hpool_zero(mem.ctx, struct netr_DsRAddressToSitenamesExW);
	x->in.count = 3;
	x->in.addresses = addrs;
	Bytes bx = req(mem.ctx, NDR_NETR_DSRADDRESSTOSITENAMESEXW, x);
	for (uint32_t opnum :
	     {(uint32_t)NDR_NETR_DSRADDRESSTOSITENAMESW, (uint32_t)NDR_NETR_DSRADDRESSTOSITENAMESEXW}) {
		const Bytes &wire = opnum == NDR_NETR_DSRADDRESSTOSITENAMESW ? b : bx;
		// a caller record with room for one address only
		struct netr_DsRAddress one[1] = {};
		auto *r = (struct netr_DsRAddressToSitenamesW *)hpool_zero_size(mem.ctx, T->calls[opnum].struct_size);
		r->in.count = 1;
		r->in.addresses = one;
		ASSERT_EQ(pull_row(mem.ctx, T, opnum, NDR_IN, wire, r), NDR_ERR_SUCCESS) << opnum;
		EXPECT_NE(r->in.addresses, one) << opnum;
		EXPECT_EQ(r->in.count, 3u);
		EXPECT_EQ(r->in.addresses[2].size, 4u);
		EXPECT_EQ(one[0].buffer, nullptr);
	}
	// the count's range: 32000 passes the check, 32001 does not
	Bytes edge = b;
	edge[4] = 0x00;
	edge[5] = 0x7D; // 32000, then too few bytes for as many addresses
	auto *re = hpool_zero(mem.ctx, struct netr_DsRAddressToSitenamesW);
	struct ndr_pull *ne = pull_over(mem.ctx, edge);
	EXPECT_NE(T->calls[NDR_NETR_DSRADDRESSTOSITENAMESW].ndr_pull(ne, NDR_IN, re), NDR_ERR_RANGE);
	Bytes big = b;
	big[4] = 0x01;
	big[5] = 0x7D; // 32001
	auto *r = hpool_zero(mem.ctx, struct netr_DsRAddressToSitenamesW);
	struct ndr_pull *ndr = pull_over(mem.ctx, big);
	EXPECT_EQ(T->calls[NDR_NETR_DSRADDRESSTOSITENAMESW].ndr_pull(ndr, NDR_IN, r), NDR_ERR_RANGE);
}

TEST(NetlogonStubs, NullOutsFailBeforeSendingAndRepliesComeBack)
{
	Handle t(&fake_ops, T);
	struct netr_Credential cred = {{1, 2, 3, 4, 5, 6, 7, 8}};
	NTSTATUS result = NT_STATUS(0x1234);
	EXPECT_FALSE(NT_STATUS_IS_OK(
	        dcerpc_netr_ServerReqChallenge(t.h, t.mem.ctx, nullptr, "PC", &cred, nullptr, &result)));
	EXPECT_EQ(t.f->raw_calls, 0);

	// the domain-information call's in-out authenticator
	struct netr_Authenticator auth = {};
	union netr_WorkstationInfo query = {};
	union netr_DomainInfo info = {};
	EXPECT_FALSE(NT_STATUS_IS_OK(dcerpc_netr_LogonGetDomainInfo(t.h, t.mem.ctx, "\\\\DC", "PC", &auth, nullptr, 1,
	                                                            &query, &info, &result)));
	EXPECT_EQ(t.f->raw_calls, 0);
	EXPECT_EQ(NT_STATUS_V(result), 0x1234u);

	// a challenge reply comes back into the caller's credential
	auto *rep_r = hpool_zero(t.mem.ctx, struct netr_ServerReqChallenge);
	struct netr_Credential srv = {{8, 7, 6, 5, 4, 3, 2, 1}};
	rep_r->out.return_credentials = &srv;
	rep_r->out.result = NT_STATUS_OK;
	t.reply = rep(t.mem.ctx, NDR_NETR_SERVERREQCHALLENGE, rep_r);
	struct netr_Credential got = {};
	ASSERT_TRUE(
	        NT_STATUS_IS_OK(dcerpc_netr_ServerReqChallenge(t.h, t.mem.ctx, nullptr, "PC", &cred, &got, &result)));
	EXPECT_EQ(t.f->last_opnum, (uint32_t)NDR_NETR_SERVERREQCHALLENGE);
	EXPECT_TRUE(NT_STATUS_IS_OK(result));
	EXPECT_EQ(memcmp(got.data, srv.data, 8), 0);
}

// A call whose transport fails leaves the caller's site name and result
// as they were, in both argument forms.
TEST(NetlogonStubs, TransportFailureLeavesTheSiteAlone)
{
	for (bool async : {false, true}) {
		Handle t(&fake_ops, T);
		t.f->reply_status = NT_STATUS_CONNECTION_DISCONNECTED;
		const char *stale = "Old-Site";
		const char *site = stale;
		WERROR result = WERR_NOT_ENOUGH_MEMORY;
		NTSTATUS st;
		if (async) {
			struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
			ASSERT_NE(ev, nullptr);
			struct kloop_req *r = dcerpc_netr_DsRGetSiteName_send(t.mem.ctx, ev, t.h, "PC", &site);
			ASSERT_NE(r, nullptr);
			ASSERT_TRUE(kloop_req_poll(r, ev));
			st = dcerpc_netr_DsRGetSiteName_recv(r, t.mem.ctx, &result);
			hpool_free(r);
		} else {
			st = dcerpc_netr_DsRGetSiteName(t.h, t.mem.ctx, "PC", &site, &result);
		}
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED)) << async;
		EXPECT_EQ(site, stale) << async;
		EXPECT_TRUE(W_ERROR_EQUAL(result, WERR_NOT_ENOUGH_MEMORY)) << async;
	}
}

// The password-set stubs take the reply authenticator between the
// request's and the new password; the request ends with those two.
TEST(NetlogonStubs, PasswordSetArgumentOrder)
{
	struct netr_Authenticator auth = {{{1, 2, 3, 4, 5, 6, 7, 8}}, 0x11223344};
	struct netr_Authenticator srv = {{{8, 7, 6, 5, 4, 3, 2, 1}}, 0x55667788};
	struct samr_Password hash;
	struct netr_CryptPassword cp = {};
	for (int i = 0; i < 16; i++) {
		hash.hash[i] = (uint8_t)(0xa0 + i);
	}
	for (int i = 0; i < 512; i++) {
		cp.data[i] = (uint8_t)i;
	}
	cp.length = 0x00c0ffee;
	const std::string auth_hex = "0102030405060708" "44332211";
	for (bool two : {false, true}) {
		Handle t(&fake_ops, T);
		std::string pw_hex;
		if (two) {
			auto *r = hpool_zero(t.mem.ctx, struct netr_ServerPasswordSet2);
			r->out.return_authenticator = &srv;
			r->out.result = NT_STATUS_OK;
			t.reply = rep(t.mem.ctx, NDR_NETR_SERVERPASSWORDSET2, r);
			pw_hex = to_hex(Bytes(cp.data, cp.data + 512)) + "eeffc000";
		} else {
			auto *r = hpool_zero(t.mem.ctx, struct netr_ServerPasswordSet);
			r->out.return_authenticator = &srv;
			r->out.result = NT_STATUS_OK;
			t.reply = rep(t.mem.ctx, NDR_NETR_SERVERPASSWORDSET, r);
			pw_hex = to_hex(Bytes(hash.hash, hash.hash + 16));
		}
		struct netr_Authenticator got = {};
		NTSTATUS result = NT_STATUS(0x1234);
		NTSTATUS st = two ? dcerpc_netr_ServerPasswordSet2(t.h, t.mem.ctx, "\\\\DC", "PC$", SEC_CHAN_WKSTA, "PC",
		                                                   &auth, &got, &cp, &result)
		                  : dcerpc_netr_ServerPasswordSet(t.h, t.mem.ctx, "\\\\DC", "PC$", SEC_CHAN_WKSTA, "PC",
		                                                  &auth, &got, &hash, &result);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << two;
		EXPECT_TRUE(NT_STATUS_IS_OK(result));
		EXPECT_EQ(memcmp(&got.cred, &srv.cred, 8), 0);
		EXPECT_EQ(got.timestamp, srv.timestamp);
		std::string tail = auth_hex + pw_hex;
		std::string sent = to_hex(t.request);
		ASSERT_GE(sent.size(), tail.size());
		EXPECT_EQ(sent.substr(sent.size() - tail.size()), tail) << two;
	}
}

TEST(NetlogonCalls, NoSecretByteInAnyCallPrint)
{
	Mem mem;
	uint8_t s16[16], s24[24];
	for (int i = 0; i < 24; i++) {
		s24[i] = (uint8_t)(0xC0 + i);
		if (i < 16) {
			s16[i] = (uint8_t)(0xA0 + i);
		}
	}
	struct samr_Password hash;
	memcpy(hash.hash, s16, 16);
	struct netr_CryptPassword cp = {};
	memcpy(cp.data, s16, 16);
	struct netr_Authenticator auth = {};
	struct netr_PasswordInfo pw = {};
	pw.lmpassword = hash;
	pw.ntpassword = hash;
	struct netr_NetworkInfo ni = {};
	ni.nt = {24, 24, s24};
	ni.lm = {24, 24, s24};
	union netr_LogonLevel lpw = {}, lnet = {};
	lpw.password = &pw;
	lnet.network = &ni;
	struct netr_SamInfo3 s3 = {};
	memcpy(s3.base.key.key, s16, 16);
	union netr_Validation v3 = {};
	v3.sam3 = &s3;
	uint8_t authoritative = 1;
	uint32_t flags = 0;

	std::vector<std::pair<uint32_t, void *>> records;
	for (union netr_LogonLevel *l : {&lpw, &lnet}) {
		auto *r = hpool_zero(mem.ctx, struct netr_LogonSamLogon);
		r->in.logon_level = l == &lpw ? NetlogonInteractiveInformation : NetlogonNetworkInformation;
		r->in.logon = l;
		r->in.validation_level = 3;
		r->out.validation = &v3;
		r->out.authoritative = &authoritative;
		records.push_back({NDR_NETR_LOGONSAMLOGON, r});
		auto *e = hpool_zero(mem.ctx, struct netr_LogonSamLogonEx);
		e->in.logon_level = r->in.logon_level;
		e->in.logon = l;
		e->in.validation_level = 3;
		e->in.flags = &flags;
		e->out.validation = &v3;
		e->out.authoritative = &authoritative;
		e->out.flags = &flags;
		records.push_back({NDR_NETR_LOGONSAMLOGONEX, e});
	}
	auto *ps = hpool_zero(mem.ctx, struct netr_ServerPasswordSet);
	ps->in.account_name = ps->in.computer_name = "PC";
	ps->in.credential = &auth;
	ps->in.new_password = &hash;
	ps->out.return_authenticator = &auth;
	records.push_back({NDR_NETR_SERVERPASSWORDSET, ps});
	auto *ps2 = hpool_zero(mem.ctx, struct netr_ServerPasswordSet2);
	ps2->in.account_name = ps2->in.computer_name = "PC";
	ps2->in.credential = &auth;
	ps2->in.new_password = &cp;
	ps2->out.return_authenticator = &auth;
	records.push_back({NDR_NETR_SERVERPASSWORDSET2, ps2});
	auto *pg = hpool_zero(mem.ctx, struct netr_ServerPasswordGet);
	pg->in.account_name = pg->in.computer_name = "PC";
	pg->in.credential = &auth;
	pg->out.return_authenticator = &auth;
	pg->out.password = &hash;
	records.push_back({NDR_NETR_SERVERPASSWORDGET, pg});
	auto *tp = hpool_zero(mem.ctx, struct netr_ServerTrustPasswordsGet);
	tp->in.account_name = tp->in.computer_name = "PC";
	tp->in.credential = &auth;
	tp->out.return_authenticator = &auth;
	tp->out.new_owf_password = tp->out.old_owf_password = &hash;
	records.push_back({NDR_NETR_SERVERTRUSTPASSWORDSGET, tp});
	struct netr_TrustInfo *ti = nullptr;
	auto *gt = hpool_zero(mem.ctx, struct netr_ServerGetTrustInfo);
	gt->in.account_name = gt->in.computer_name = "PC";
	gt->in.credential = &auth;
	gt->out.return_authenticator = &auth;
	gt->out.new_owf_password = gt->out.old_owf_password = &hash;
	gt->out.trust_info = &ti;
	records.push_back({NDR_NETR_SERVERGETTRUSTINFO, gt});

	const std::string secrets[] = {flat_hex(to_hex(Bytes(s16, s16 + 8))), flat_hex(to_hex(Bytes(s24, s24 + 8)))};
	for (auto &[opnum, r] : records) {
		for (int pf : {NDR_IN | NDR_OUT, NDR_IN | NDR_OUT | NDR_SET_VALUES}) {
			std::string text = print_row(mem.ctx, T, opnum, pf, r);
			ASSERT_FALSE(text.empty()) << T->calls[opnum].name;
			std::string flat = flat_hex(text);
			for (const std::string &s : secrets) {
				EXPECT_EQ(flat.find(s), std::string::npos) << text;
			}
			EXPECT_EQ(text.find("(160)"), std::string::npos) << text;
			EXPECT_EQ(text.find("(192)"), std::string::npos) << text;
		}
	}
}

TEST(NetlogonCalls, ReplyPullsUnderAllocationFailures)
{
	Mem mem;
	struct dom_sid dsid = sid("S-1-5-21-1-2-3");
	struct netr_SamInfo3 s3 = {};
	s3.base.account_name.string = "alice";
	s3.base.domain_sid = &dsid;
	union netr_Validation v3 = {};
	v3.sam3 = &s3;
	uint8_t authoritative = 1;
	struct netr_Authenticator auth = {};
	auto *r = hpool_zero(mem.ctx, struct netr_LogonSamLogon);
	r->in.validation_level = 3;
	r->out.return_authenticator = &auth;
	r->out.validation = &v3;
	r->out.authoritative = &authoritative;
	Bytes b = rep(mem.ctx, NDR_NETR_LOGONSAMLOGON, r);
	size_t runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		HPOOL_CTX *s = hpool_new(ctx);
		if (s == nullptr) {
			return NDR_ERR_ALLOC;
		}
		DATA_BLOB blob = {b.data(), b.size()};
		struct ndr_pull *ndr = ndr_pull_init_blob(&blob, s);
		enum ndr_err_code err = NDR_ERR_ALLOC;
		auto *c = hpool_zero(s, struct netr_LogonSamLogon);
		if (ndr != nullptr && c != nullptr) {
			ndr->flags |= NDR_FLAG_REF_ALLOC;
			c->in.validation_level = 3;
			err = ndr_pull_netr_LogonSamLogon(ndr, NDR_OUT, c);
		}
		if (err != NDR_ERR_SUCCESS) {
			hpool_free(s);
		}
		return err;
	});
	EXPECT_GT(runs, 3u);
}
