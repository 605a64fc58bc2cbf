// The call-level rules of the account-manager calls and the interface
// table: flags, NULL references, the out-half a request's pull prepares,
// union levels taken from the request, the lookups' bounds, the range
// limits of the lists, NDR64 widths, calls that share a wire form, the
// full user record and the prints that never show a secret.
#include "ndr_samr/samr_util.h"

#include "common/ndr_alloc_fail.h"
#include "ndr/ndr_samr_int.h"
#include "ndr_rpc/fake_handle.h"

#include <korvi/dcerpc.h>

#include <cstring>

using namespace samr_test;

namespace {

// There is no range check: an opnum may go up to 68, whose row is the empty one that ends the
// table.
const struct ndr_interface_call *row(uint32_t opnum)
{
	return &ndr_table_samr.calls[opnum];
}

// The record starts as zeros, so each reference a test does not set is NULL. It lives as long as
// the pool does.
template <typename T>
T *rec(HPOOL_CTX *mem)
{
	return (T *)hpool_zero_size(mem, sizeof(T));
}

// Runs a call's push through the table, as a client or server would. A failure gives an empty
// result, and so does a push that writes nothing; callers that must tell the two apart pass err.
Bytes push_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r, enum ndr_err_code *err = nullptr,
               uint32_t ctx_flags = 0)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	// The context flags are added to those the stream starts with; NDR_FLAG_NDR64 is passed this
	// way.
	ndr->flags |= ctx_flags;
	enum ndr_err_code e = row(opnum)->ndr_push(ndr, flags, r);
	if (err != nullptr) {
		*err = e;
	}
	if (e != NDR_ERR_SUCCESS) {
		return {};
	}
	return Bytes(ndr->data, ndr->data + ndr->offset);
}

// The bytes a push left in the stream, failed or not.
Bytes push_left(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r, enum ndr_err_code *err)
{
	// Unlike push_row this keeps the bytes of a failed push, which is how a test can prove that a
	// refusal came before the first write.
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	*err = row(opnum)->ndr_push(ndr, flags, r);
	return Bytes(ndr->data, ndr->data + ndr->offset);
}

// The record is filled in place, so values set in r before the call, such as a level in the
// request half, are there for the pull to use.
enum ndr_err_code pull_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const Bytes &b, void *r, uint32_t ctx_flags = 0)
{
	struct ndr_pull *ndr = pull_over(mem, b, ctx_flags);
	return row(opnum)->ndr_pull(ndr, flags, r);
}

std::string print_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r)
{
	// The printer may return a null pointer, from which a std::string must not be built; that case
	// becomes an empty text.
	char *s = ndr_print_function_string(mem, row(opnum)->ndr_print, row(opnum)->name, flags, r);
	return s ? std::string(s) : std::string();
}

// A type word of 1 and 16 equal bytes, 20 on the wire. With 0x11 it matches the text that H gives.
struct policy_handle handle(uint8_t b)
{
	struct policy_handle h = {};
	h.handle_type = 1;
	memset(&h.uuid, b, sizeof(h.uuid));
	return h;
}

// The trailing space lets callers append further words directly. Its 20 bytes are the base of the
// offsets and sizes in the tests below.
std::string H()
{
	return "01000000 11111111111111111111111111111111 ";
}

// Pins the table's contents and then finds the interface by name, by identifier and by identifier
// with version.
TEST(SamrTable, RowsLookupsEndpointsAndRegistration)
{
	EXPECT_STREQ(ndr_table_samr.name, "samr");
	EXPECT_EQ(ndr_table_samr.num_calls, 68u);
	EXPECT_EQ(ndr_table_samr.syntax_id.if_version, 1u);
	EXPECT_EQ(ndr_table_samr.helpstring, nullptr);
	// The row after the last call is empty. The counting loop below stops on its NULL name.
	EXPECT_EQ(row(68)->name, nullptr);
	EXPECT_EQ(row(68)->ndr_push, nullptr);
	const char *names[] = {"samr_Connect",         "samr_Close",        "samr_SetSecurity", "samr_QuerySecurity",
	                       "samr_Shutdown",        "samr_LookupDomain", "samr_EnumDomains", "samr_OpenDomain",
	                       "samr_QueryDomainInfo", "samr_SetDomainInfo"};
	for (uint32_t i = 0; i < 10; i++) {
		EXPECT_STREQ(row(i)->name, names[i]);
	}
	EXPECT_STREQ(row(17)->name, "samr_LookupNames");
	EXPECT_STREQ(row(33)->name, "samr_GetMembersInAlias");
	EXPECT_STREQ(row(45)->name, "samr_RemoveMemberFromForeignDomain");
	EXPECT_STREQ(row(53)->name, "samr_RemoveMultipleMembersFromAlias");
	EXPECT_STREQ(row(67)->name, "samr_ValidatePassword");
	// Counting the rows up to the empty one checks num_calls against the table itself, and on the
	// way that no call has pipes.
	uint32_t counted = 0;
	while (row(counted)->name != nullptr) {
		EXPECT_EQ(row(counted)->in_pipes.num_pipes, 0u);
		EXPECT_EQ(row(counted)->out_pipes.num_pipes, 0u);
		counted++;
	}
	EXPECT_EQ(counted, 68u);
	// Other tests allocate records from struct_size alone, so a wrong size here would make them
	// write past the record.
	EXPECT_EQ(row(64)->struct_size, sizeof(struct samr_Connect5));
	EXPECT_EQ(row(21)->struct_size, sizeof(struct samr_SetGroupInfo));
	ASSERT_EQ(ndr_table_samr.endpoints->count, 3u);
	EXPECT_STREQ(ndr_table_samr.endpoints->names[0], "ncacn_np:[\\pipe\\samr]");
	EXPECT_STREQ(ndr_table_samr.endpoints->names[2], "ncalrpc:");
	ASSERT_EQ(ndr_table_samr.authservices->count, 1u);
	EXPECT_STREQ(ndr_table_samr.authservices->names[0], "host");

	struct GUID uuid;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("12345778-1234-abcd-ef00-0123456789ac", &uuid)));
	EXPECT_TRUE(GUID_equal(&uuid, &ndr_table_samr.syntax_id.uuid));
	EXPECT_EQ(ndr_table_by_name("samr"), &ndr_table_samr);
	EXPECT_EQ(ndr_table_by_uuid(&uuid), &ndr_table_samr);
	struct ndr_syntax_id syn = {uuid, 1};
	EXPECT_EQ(ndr_table_by_syntax(&syn), &ndr_table_samr);
	// The identifier alone is not enough for this lookup: version 0 with the right identifier
	// finds nothing.
	syn.if_version = 0;
	EXPECT_EQ(ndr_table_by_syntax(&syn), nullptr);
	EXPECT_STREQ(ndr_interface_name(&uuid, 1), "samr");
	EXPECT_STREQ(ndr_interface_name(&uuid, 0), "UNKNOWN");
	EXPECT_EQ(ndr_interface_num_calls(&uuid, 1), 68u);
	// An unknown version gives all bits set as the count, which a caller must test before using it
	// as a limit.
	EXPECT_EQ(ndr_interface_num_calls(&uuid, 0), (uint32_t)-1);
	// The table is already registered, so a second attempt collides, and the lookup after it must
	// still return the first entry.
	EXPECT_TRUE(NT_STATUS_EQUAL(ndr_table_register(&ndr_table_samr), NT_STATUS_OBJECT_NAME_COLLISION));
	EXPECT_EQ(ndr_table_by_name("samr"), &ndr_table_samr);

	Mem mem;
	char *ep = dcerpc_default_transport_endpoint(mem.ctx, NCACN_NP, &ndr_table_samr);
	EXPECT_STREQ(ep, "samr");
	ep = dcerpc_default_transport_endpoint(mem.ctx, NCA_UNKNOWN, &ndr_table_samr);
	EXPECT_STREQ(ep, "samr");
	// No default is given for TCP, so a caller has to handle NULL.
	EXPECT_EQ(dcerpc_default_transport_endpoint(mem.ctx, NCACN_IP_TCP, &ndr_table_samr), nullptr);
}

// Drives the table through a binding handle with fake operations, which record the raw call and
// hand back a prepared reply.
TEST(SamrTable, BindingHandleReachesRowsByOpnum)
{
	ndr_rpc_test::Handle t(&ndr_rpc_test::fake_ops, &ndr_table_samr);
	struct samr_ValidatePassword r = {};
	// The last valid opnum is 67. Opnum 68 equals the number of calls and is refused before any
	// raw call, as the counter shows.
	EXPECT_TRUE(NT_STATUS_EQUAL(dcerpc_binding_handle_call(t.h, nullptr, &ndr_table_samr, 68, t.mem.ctx, &r),
	                            NT_STATUS_INTERNAL_ERROR));
	EXPECT_EQ(t.f->raw_calls, 0);

	// opnum 67 pushes the validation request and pulls its reply into the
	// same record, whose level picks the reply's arm
	union samr_ValidatePasswordReq req = {};
	union samr_ValidatePasswordRep *rep = nullptr;
	req.req1.password_matched = 1;
	r.in.level = NetValidateAuthentication;
	r.in.req = &req;
	// out.rep points at the caller's own pointer, which starts as NULL and is set by the pull.
	r.out.rep = &rep;
	// After the pointer comes the 16-bit discriminant 1 with its padding, then an empty
	// information record, the 16-bit status 4 with padding, and a result of zero.
	t.reply = hex("00000200 0100 0000 00000000 00000000 0000000000000000 0000000000000000 0000000000000000 "
	              "00000000 00000000 00000000 0400 0000 00000000");
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_call(t.h, nullptr, &ndr_table_samr, 67, t.mem.ctx, &r)));
	EXPECT_EQ(t.f->raw_calls, 1);
	EXPECT_EQ(t.f->last_opnum, 67u);
	ASSERT_NE(rep, nullptr);
	EXPECT_EQ(rep->ctr1.status, SAMR_VALIDATION_STATUS_BAD_PASSWORD);
}

// Two kinds of argument checks, both of which must act before the stream is touched.
TEST(SamrRules, FlagsAndNullReferences)
{
	Mem mem;
	struct policy_handle h = handle(0x11);
	auto *close = rec<samr_Close>(mem.ctx);
	close->in.handle = &h;
	close->out.handle = &h;
	enum ndr_err_code err;
	for (uint32_t op : {0u, 1u, 17u, 36u, 67u}) {
		// The record belongs to samr_Close while most of these opnums expect another type. That
		// works only because the unknown bit 0x80 is refused before any member is read.
		push_row(mem.ctx, op, 0x80, close, &err);
		EXPECT_EQ(err, NDR_ERR_FLAGS) << op;
		// The bad bit is refused even beside the valid NDR_IN. One input byte is too short for any
		// handle, so a pull that had begun would report the buffer size instead.
		EXPECT_EQ(pull_row(mem.ctx, op, 0x80 | NDR_IN, hex("00"), close), NDR_ERR_FLAGS) << op;
	}
	// NDR_SET_VALUES is an accepted flag but selects neither half, so the push succeeds and writes
	// nothing.
	EXPECT_TRUE(push_row(mem.ctx, 1, NDR_SET_VALUES, close, &err).empty());
	EXPECT_EQ(err, NDR_ERR_SUCCESS);

	// a NULL reference fails the half before its first byte
	struct {
		uint32_t opnum;
		int half;
		// Sets the references that are meant to be valid and leaves at least one NULL. An empty
		// function leaves them all NULL.
		std::function<void(void *)> fill;
	} nulls[] = {
	        {9, NDR_IN, [&](void *p) { ((samr_SetDomainInfo *)p)->in.domain_handle = &h; }},
	        {2, NDR_IN, [&](void *p) { ((samr_SetSecurity *)p)->in.handle = &h; }},
	        {16, NDR_IN, [&](void *p) { ((samr_GetAliasMembership *)p)->in.domain_handle = &h; }},
	        {21, NDR_IN, [&](void *p) { ((samr_SetGroupInfo *)p)->in.group_handle = &h; }},
	        {31, NDR_IN, [&](void *p) { ((samr_AddAliasMember *)p)->in.alias_handle = &h; }},
	        {41, NDR_IN, [&](void *p) { ((samr_GetDisplayEnumerationIndex *)p)->in.domain_handle = &h; }},
	        {58, NDR_IN, [&](void *p) { ((samr_SetUserInfo2 *)p)->in.user_handle = &h; }},
	        {64, NDR_IN, [&](void *) {}},
	        {67, NDR_IN, [&](void *) {}},
	        {19, NDR_OUT, [&](void *) {}},
	        {40, NDR_OUT,
	         [&](void *p) {
		         // Static because the record keeps the address after this function has returned.
		         static uint32_t total = 1;
		         ((samr_QueryDisplayInfo *)p)->out.total_size = &total;
	         }},
	        {50, NDR_OUT,
	         [&](void *p) {
		         // Handle and access mask are valid here, so the refusal must come from the
		         // reference that is still NULL.
		         static uint32_t granted = 1;
		         ((samr_CreateUser2 *)p)->out.user_handle = &h;
		         ((samr_CreateUser2 *)p)->out.access_granted = &granted;
	         }},
	        {63, NDR_OUT, [&](void *) {}},
	};
	for (const auto &c : nulls) {
		void *r = hpool_zero_size(mem.ctx, row(c.opnum)->struct_size);
		c.fill(r);
		LogCapture log;
		// push_row would drop the bytes of a failed push and hide a partial write, so the stream
		// is read directly.
		Bytes left = push_left(mem.ctx, c.opnum, c.half, r, &err);
		EXPECT_EQ(err, NDR_ERR_INVALID_POINTER) << row(c.opnum)->name;
		// In most rows the handle is valid and comes first. A check made only on reaching the NULL
		// member would already have left its 20 bytes here.
		EXPECT_TRUE(left.empty()) << row(c.opnum)->name;
		EXPECT_TRUE(log.has("NULL [ref] pointer")) << log.text;
	}
	// NULL in-half references do not matter to the out-half
	auto *od = rec<samr_OpenDomain>(mem.ctx);
	od->out.domain_handle = &h;
	// The whole in-half of this record is NULL, yet the reply goes out: 20 bytes of handle and 4
	// of result.
	EXPECT_EQ(to_hex(push_row(mem.ctx, 7, NDR_OUT, od)), to_hex(hex((H() + "00000000").c_str())));
}

// A server fills the reply in the same record that the request was pulled into. These checks show
// that the pull leaves allocated outputs there, either zeroed or copied from the request.
TEST(SamrRules, RequestPullPreparesTheReply)
{
	Mem mem;
	Bytes h = hex(H().c_str());
	auto *close = rec<samr_Close>(mem.ctx);
	ASSERT_EQ(pull_row(mem.ctx, 1, NDR_IN, h, close), NDR_ERR_SUCCESS);
	ASSERT_NE(close->out.handle, nullptr);
	// The reply gets a copy of the handle in memory of its own, so changing the one does not alter
	// the other.
	EXPECT_NE(close->out.handle, close->in.handle);
	EXPECT_EQ(memcmp(close->out.handle, close->in.handle, sizeof(*close->in.handle)), 0);

	auto *en = rec<samr_EnumDomains>(mem.ctx);
	// Set to an error first, so the later success proves that the pull cleared it.
	en->out.result = NT_STATUS_ACCESS_DENIED;
	ASSERT_EQ(pull_row(mem.ctx, 6, NDR_IN, hex((H() + "05000000 00100000").c_str()), en), NDR_ERR_SUCCESS);
	// The resume handle travels both ways and starts from the request's value, while the pure
	// outputs start at zero.
	EXPECT_EQ(*en->out.resume_handle, 5u);
	EXPECT_EQ(*en->out.num_entries, 0u);
	// The outer pointer exists and the inner one is NULL, so a server can store its page there
	// without allocating the slot.
	EXPECT_EQ(*en->out.sam, nullptr);
	EXPECT_TRUE(NT_STATUS_IS_OK(en->out.result));
	// the absent page prints as the inner pointer's NULL line
	std::string p = print_row(mem.ctx, 6, NDR_OUT, en);
	EXPECT_TRUE(has(p, "sam                      : NULL")) << p;

	auto *qd = rec<samr_QueryDisplayInfo>(mem.ctx);
	qd->out.result = NT_STATUS_ACCESS_DENIED;
	// The 16-bit level 1 is padded to 4 bytes and followed by three words.
	ASSERT_EQ(pull_row(mem.ctx, 40, NDR_IN, hex((H() + "0100 0000 00000000 10000000 00100000").c_str()), qd),
	          NDR_ERR_SUCCESS);
	EXPECT_TRUE(NT_STATUS_IS_OK(qd->out.result));
	ASSERT_NE(qd->out.total_size, nullptr);
	EXPECT_EQ(*qd->out.total_size, 0u);
	EXPECT_EQ(*qd->out.returned_size, 0u);
	// The reply's union is allocated and zeroed as well, so a server that returns early sends an
	// empty list.
	EXPECT_EQ(qd->out.info->info1.count, 0u);

	auto *cu = rec<samr_CreateUser2>(mem.ctx);
	ASSERT_EQ(pull_row(mem.ctx, 50, NDR_IN,
	                   hex((H() + "0200 0200 00000200 01000000 00000000 01000000 6100 0000 80000000 10000000")
	                               .c_str()),
	                   cu),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(cu->in.account_name->string, "a");
	// The new user's handle is a pure output. It starts empty and takes nothing from the domain
	// handle in the request.
	EXPECT_TRUE(ndr_policy_handle_empty(cu->out.user_handle));
	EXPECT_EQ(*cu->out.rid, 0u);
	EXPECT_EQ(*cu->out.access_granted, 0u);

	auto *ln = rec<samr_LookupNames>(mem.ctx);
	// A count of 0 still needs the fixed array size of 1000 (0x3e8), with offset 0 and length 0.
	ASSERT_EQ(pull_row(mem.ctx, 17, NDR_IN, hex((H() + "00000000 e8030000 00000000 00000000").c_str()), ln),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(ln->out.rids->count, 0u);
	EXPECT_EQ(ln->out.types->ids, nullptr);

	// calls whose reply is the result alone keep the result a caller set
	struct {
		uint32_t opnum;
		std::string in;
	} keep[] = {
	        {38, H() + "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"},
	        {22, H() + "e8030000 07000000"},
	        {52, H() + "00000000 00000000"},
	        {59, H() + "01000000 02000000 03000000"},
	};
	for (const auto &c : keep) {
		void *r = hpool_zero_size(mem.ctx, row(c.opnum)->struct_size);
		// the result is the record's last member in each of these calls
		NTSTATUS *result = (NTSTATUS *)((char *)r + row(c.opnum)->struct_size - sizeof(NTSTATUS));
		*result = NT_STATUS_WRONG_PASSWORD;
		ASSERT_EQ(pull_row(mem.ctx, c.opnum, NDR_IN, hex(c.in.c_str()), r), NDR_ERR_SUCCESS)
		        << row(c.opnum)->name;
		EXPECT_TRUE(NT_STATUS_EQUAL(*result, NT_STATUS_WRONG_PASSWORD)) << row(c.opnum)->name;
	}

	// with the reference flag, the reply's pull allocates fresh targets
	auto *od = rec<samr_OpenDomain>(mem.ctx);
	struct policy_handle mine = {};
	od->out.domain_handle = &mine;
	// Without the flag the pull writes through the pointer already in the record, so the caller's
	// own handle receives the value and the pointer must be valid.
	ASSERT_EQ(pull_row(mem.ctx, 7, NDR_OUT, hex((H() + "00000000").c_str()), od), NDR_ERR_SUCCESS);
	EXPECT_EQ(od->out.domain_handle, &mine);
	EXPECT_EQ(mine.handle_type, 1u);
	// The same bytes again, but now the pointer is replaced, so a caller must read the result
	// through the record and not through its old variable.
	ASSERT_EQ(pull_row(mem.ctx, 7, NDR_OUT, hex((H() + "00000000").c_str()), od, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	EXPECT_NE(od->out.domain_handle, &mine);
}

// A reply's union carries its own discriminant, but the arm is chosen by the level known
// beforehand. A difference between the two is an error, not a change of arm.
TEST(SamrRules, UnionLevelsComeFromTheRequest)
{
	Mem mem;
	// a well-formed reply for level 1 pulled into a level-2 request
	auto *q = rec<samr_QueryDomainInfo>(mem.ctx);
	// The level is set by hand because only the reply is pulled; in a real exchange it is left
	// over from the request.
	q->in.level = DomainGeneralInformation;
	LogCapture log;
	EXPECT_EQ(pull_row(mem.ctx, 8, NDR_OUT,
	                   hex("00000200 0100 0000 0700 1800 01000000 ffffffff ffffffff 00000000 00000000 00000000"),
	                   q),
	          NDR_ERR_BAD_SWITCH);
	EXPECT_TRUE(log.has("Bad switch value 1 for r at")) << log.text;

	auto *u = rec<samr_QueryUserInfo2>(mem.ctx);
	// Level 23 is asked for and the reply claims 0x18, which is 24.
	u->in.level = UserInternal4Information;
	LogCapture log2;
	// No body follows the discriminant. The error is still the bad switch, so the discriminant is
	// compared before any member is read.
	EXPECT_EQ(pull_row(mem.ctx, 47, NDR_OUT, hex("00000200 1800 0000"), u), NDR_ERR_BAD_SWITCH);
	EXPECT_TRUE(log2.has("Bad switch value 24 for r at")) << log2.text;

	// levels without an arm are refused on push and on pull, and printed
	struct policy_handle h = handle(0x11);
	// The unions are zeroed but present, so the NULL reference check passes and the level alone
	// decides.
	union samr_UserInfo ui = {};
	union samr_DomainInfo di = {};
	union samr_GroupInfo gi = {};
	union samr_AliasInfo ai = {};
	union samr_DispInfo disp = {};
	union samr_ConnectInfo ci = {};
	union samr_ValidatePasswordReq vr = {};
	uint32_t total = 0, ret = 0, lvl = 1;
	struct {
		uint32_t opnum;
		// The values lie just outside the known levels and, for users, also in the gaps at 15, 19
		// and 22.
		std::vector<uint32_t> levels;
		std::function<void(void *, uint32_t)> fill;
	} cases[] = {
	        {37,
	         {0, 15, 19, 22, 27},
	         [&](void *p, uint32_t l) {
		         auto *r = (samr_SetUserInfo *)p;
		         r->in.user_handle = &h;
		         r->in.level = (enum samr_UserInfoLevel)l;
		         r->in.info = &ui;
	         }},
	        {9,
	         {0, 10, 14},
	         [&](void *p, uint32_t l) {
		         auto *r = (samr_SetDomainInfo *)p;
		         r->in.domain_handle = &h;
		         r->in.level = (enum samr_DomainInfoClass)l;
		         r->in.info = &di;
	         }},
	        {21,
	         {0, 6},
	         [&](void *p, uint32_t l) {
		         auto *r = (samr_SetGroupInfo *)p;
		         r->in.group_handle = &h;
		         r->in.level = (enum samr_GroupInfoEnum)l;
		         r->in.info = &gi;
	         }},
	        {29,
	         {0, 4},
	         [&](void *p, uint32_t l) {
		         auto *r = (samr_SetAliasInfo *)p;
		         r->in.alias_handle = &h;
		         r->in.level = (enum samr_AliasInfoEnum)l;
		         r->in.info = &ai;
	         }},
	        {64,
	         {0, 2},
	         [&](void *p, uint32_t l) {
		         auto *r = (samr_Connect5 *)p;
		         r->in.level_in = l;
		         r->in.info_in = &ci;
	         }},
	        {67,
	         {0, 4},
	         [&](void *p, uint32_t l) {
		         auto *r = (samr_ValidatePassword *)p;
		         r->in.level = (enum samr_ValidatePasswordLevel)l;
		         r->in.req = &vr;
	         }},
	};
	for (const auto &c : cases) {
		for (uint32_t l : c.levels) {
			void *r = hpool_zero_size(mem.ctx, row(c.opnum)->struct_size);
			c.fill(r, l);
			LogCapture l3;
			enum ndr_err_code err;
			push_row(mem.ctx, c.opnum, NDR_IN, r, &err);
			EXPECT_EQ(err, NDR_ERR_BAD_SWITCH) << row(c.opnum)->name << " " << l;
			// The push message goes straight to "at" after the value, whereas the pull messages
			// above name the union in between.
			EXPECT_TRUE(l3.has("Bad switch value " + std::to_string(l) + " at")) << l3.text;
			std::string p = print_row(mem.ctx, c.opnum, NDR_IN, r);
			// A print cannot return an error, so it writes the unknown level as text and goes on.
			EXPECT_TRUE(has(p, "UNKNOWN LEVEL " + std::to_string(l))) << p;
		}
	}
	// the display union: level 6 in a reply
	auto *qd = rec<samr_QueryDisplayInfo>(mem.ctx);
	// The display levels end at 5. The other reply members are set so that no NULL reference can
	// fail first.
	qd->in.level = 6;
	qd->out.total_size = &total;
	qd->out.returned_size = &ret;
	qd->out.info = &disp;
	enum ndr_err_code err;
	push_row(mem.ctx, 40, NDR_OUT, qd, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	(void)lvl;

	// Connect5's reply arm follows the level pulled just before it
	auto *c5 = rec<samr_Connect5>(mem.ctx);
	// Here the level in the reply agrees with the discriminant, but 2 has no arm. The request half
	// is zero and plays no part.
	EXPECT_EQ(
	        pull_row(mem.ctx, 64, NDR_OUT, hex((std::string("02000000 02000000 ") + H() + "00000000").c_str()), c5),
	        NDR_ERR_BAD_SWITCH);
	auto *c5b = rec<samr_Connect5>(mem.ctx);
	// Level 1 and discriminant 1 are followed by version 2 and the value 7. The request's level_in
	// is still 0, so success shows that the level from the reply picked the arm.
	ASSERT_EQ(pull_row(mem.ctx, 64, NDR_OUT,
	                   hex((std::string("01000000 01000000 02000000 07000000 ") + H() + "00000000").c_str()), c5b),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(c5b->out.info_out->info1.unknown2, 7u);
}

// Both lookups send a count and an array with its own size, offset and length. The rows break one
// relation at a time to show which check answers.
TEST(SamrRules, LookupBoundsAtEachLimit)
{
	Mem mem;
	// count, size, offset, length as a request writes them
	struct {
		// A valid request has a size of 1000 whatever the count, an offset of 0, and a length
		// equal to the count, which may be at most 1000.
		uint32_t count, size, offset, length;
		// The order of checks shows in the last two rows. A count of 1001 gives a range error
		// although its length is also above the size. A size of 0x7fffffff fails in the
		// allocation, before it is compared with 1000.
		enum ndr_err_code want;
		const char *message;
	} cases[] = {
	        {0, 1000, 0, 0, NDR_ERR_SUCCESS, nullptr},
	        {0, 0, 0, 0, NDR_ERR_ARRAY_SIZE, "Bad array size - got 0 expected 1000"},
	        {3, 999, 0, 3, NDR_ERR_ARRAY_SIZE, "Bad array size - got 999 expected 1000"},
	        {4, 1000, 0, 3, NDR_ERR_ARRAY_SIZE, "Bad array length - got 3 expected 4"},
	        {1000, 1000, 0, 1001, NDR_ERR_ARRAY_SIZE, "Bad array size 1000 should exceed array length 1001"},
	        {3, 1000, 1, 3, NDR_ERR_ARRAY_SIZE, "non-zero array offset"},
	        {1000, 1000, 0, 1000, NDR_ERR_SUCCESS, nullptr},
	        {1001, 1000, 0, 1001, NDR_ERR_RANGE, "value out of range"},
	        {3, 0x7fffffff, 0, 3, NDR_ERR_ALLOC, nullptr},
	};
	for (uint32_t op : {17u, 18u}) {
		for (const auto &c : cases) {
			Bytes b = hex(H().c_str());
			for (uint32_t v : {c.count, c.size, c.offset, c.length}) {
				for (int i = 0; i < 4; i++) {
					// Low byte first: 1000 becomes e8 03 00 00.
					b.push_back((uint8_t)(v >> (8 * i)));
				}
			}
			// the elements (empty strings, or RIDs)
			for (uint32_t i = 0; i < std::min(c.length, 1001u); i++) {
				// An empty string is two 16-bit lengths and a null pointer, 8 bytes; a RID is 4.
				// Enough elements are supplied that the buffer's end does not hide the check under
				// test.
				for (int k = 0; k < (op == 17 ? 8 : 4); k++) {
					b.push_back(0);
				}
			}
			void *r = hpool_zero_size(mem.ctx, row(op)->struct_size);
			LogCapture log;
			EXPECT_EQ(pull_row(mem.ctx, op, NDR_IN, b, r), c.want) << op << " " << c.count << "/" << c.size;
			if (c.message != nullptr) {
				EXPECT_TRUE(log.has(c.message)) << log.text;
			}
		}
	}
	// a count above 1000 never reaches the wire, and is never read past
	struct policy_handle h = handle(0x11);
	// The array really has 1001 entries, so the refusal below must come from the count.
	uint32_t rids[1001] = {};
	auto *lr = rec<samr_LookupRids>(mem.ctx);
	lr->in.domain_handle = &h;
	lr->in.rids = rids;
	lr->in.num_rids = 1000;
	enum ndr_err_code err;
	// The handle is 20 bytes, the count and the three array words 16, and 1000 RIDs take 4000.
	EXPECT_EQ(push_row(mem.ctx, 18, NDR_IN, lr, &err).size(), 20u + 16u + 4000u);
	lr->in.num_rids = 1001;
	// Not even the handle is written: the count is checked ahead of the first member.
	Bytes left = push_left(mem.ctx, 18, NDR_IN, lr, &err);
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(left.empty());

	// the reply lists: 1024 ids pass, 1025 do not; 20480 SIDs pass, 20481 do not
	for (uint32_t n : {1024u, 1025u}) {
		Bytes b = hex("");
		// Count, pointer and array size, with the size equal to the count so that only the range
		// can fail.
		for (uint32_t v : {n, 0x00020000u, n}) {
			for (int i = 0; i < 4; i++) {
				b.push_back((uint8_t)(v >> (8 * i)));
			}
		}
		// Four zero bytes for each id and four more for the result that closes the reply.
		b.resize(b.size() + 4 * n + 4, 0);
		auto *gm = rec<samr_GetAliasMembership>(mem.ctx);
		EXPECT_EQ(pull_row(mem.ctx, 16, NDR_OUT, b, gm), n == 1024 ? NDR_ERR_SUCCESS : NDR_ERR_RANGE) << n;
	}
	for (uint32_t n : {20480u, 20481u}) {
		Bytes b;
		// Appends one 32-bit word, low byte first.
		auto put = [&](uint32_t v) {
			for (int i = 0; i < 4; i++) {
				b.push_back((uint8_t)(v >> (8 * i)));
			}
		};
		put(n);
		put(0x00020000);
		put(n);
		for (uint32_t i = 0; i < n; i++) {
			// One pointer for each SID, all different and none zero. They start at 0x00020004
			// because the array itself uses 0x00020000.
			put(0x00020004 + 4 * i);
		}
		// The bodies follow after all the pointers, 12 bytes each: a leading count of 0, then
		// revision 1, no sub-authorities and an authority of 5. The two words are the bytes 01 00
		// 00 00 and 00 00 00 05.
		for (uint32_t i = 0; i < n; i++) {
			put(0);
			put(0x00000001);
			put(0x05000000);
		}
		put(0);
		auto *gm = rec<samr_GetMembersInAlias>(mem.ctx);
		EXPECT_EQ(pull_row(mem.ctx, 33, NDR_OUT, b, gm), n == 20480 ? NDR_ERR_SUCCESS : NDR_ERR_RANGE) << n;
	}
	// a SID with more than 15 sub-authorities is refused on push
	struct dom_sid bad = {};
	bad.sid_rev_num = 1;
	// One above the limit of 15. The test sets the count only, since the push refuses it by its
	// value.
	bad.num_auths = 16;
	auto *am = rec<samr_AddAliasMember>(mem.ctx);
	am->in.alias_handle = &h;
	am->in.sid = &bad;
	push_row(mem.ctx, 31, NDR_IN, am, &err);
	EXPECT_EQ(err, NDR_ERR_RANGE);
	// a leading count that differs from the SID's own
	EXPECT_EQ(pull_row(mem.ctx, 31, NDR_IN,
	                   hex((H() + "05000000 01 04 000000000005 15000000 01000000 02000000 03000000").c_str()), am),
	          NDR_ERR_ARRAY_SIZE);
}

// First the places where NDR64 is wider, then pairs of calls that must give identical bytes, and
// last the exact offsets of the password change requests.
TEST(SamrRules, Ndr64WidthsAndSharedWireForms)
{
	Mem mem;
	struct policy_handle h = handle(0x11);
	auto *qg = rec<samr_QueryGroupInfo>(mem.ctx);
	qg->in.group_handle = &h;
	qg->in.level = GROUPINFONAME;
	// 20 bytes of handle and a 16-bit level.
	EXPECT_EQ(push_row(mem.ctx, 20, NDR_IN, qg).size(), 22u);
	// Under NDR64 the enumeration grows to 32 bits, which adds 2 bytes.
	EXPECT_EQ(push_row(mem.ctx, 20, NDR_IN, qg, nullptr, NDR_FLAG_NDR64).size(), 24u);
	auto *qu = rec<samr_QueryUserInfo>(mem.ctx);
	qu->in.user_handle = &h;
	qu->in.level = UserAllInformation;
	EXPECT_EQ(push_row(mem.ctx, 36, NDR_IN, qu).size(), 22u);
	EXPECT_EQ(push_row(mem.ctx, 36, NDR_IN, qu, nullptr, NDR_FLAG_NDR64).size(), 24u);
	// NDR64: the level is 32 bits, the discriminant of the user union stays 16
	union samr_UserInfo ui = {};
	ui.info16.acct_flags = 0x10;
	auto *su = rec<samr_SetUserInfo>(mem.ctx);
	su->in.user_handle = &h;
	su->in.level = UserControlInformation;
	su->in.info = &ui;
	// The level takes 4 bytes and ends at 24. The discriminant takes 2 more, and six zero bytes
	// bring the union's arm to offset 32, a multiple of 8.
	EXPECT_EQ(to_hex(push_row(mem.ctx, 37, NDR_IN, su, nullptr, NDR_FLAG_NDR64)),
	          to_hex(hex((H() + "10000000 1000 000000000000 10000000").c_str())));
	// an upper half on a 1632 enumeration is refused under NDR64
	auto *back = rec<samr_SetUserInfo>(mem.ctx);
	// The level word is 0x00010010. Its lower half alone would be the valid level 16, so the value
	// must be refused and not cut to 16 bits.
	EXPECT_EQ(pull_row(mem.ctx, 37, NDR_IN, hex((H() + "10000100 1000 000000000000 10000000").c_str()), back,
	                   NDR_FLAG_NDR64),
	          NDR_ERR_NDR64);

	// SetUserInfo2 and SetUserInfo; the three display queries; the two
	// multiple-member calls: same values, same bytes
	auto *su2 = rec<samr_SetUserInfo2>(mem.ctx);
	// Copying the whole in-half works only while both records declare it alike; a member added to
	// one alone would break this line before the comparison.
	memcpy(&su2->in, &su->in, sizeof(su->in));
	EXPECT_EQ(push_row(mem.ctx, 58, NDR_IN, su2), push_row(mem.ctx, 37, NDR_IN, su));
	struct samr_DispEntryFull e = {1, 1000, ACB_NORMAL, {0, 0, "n"}, {0, 0, nullptr}};
	union samr_DispInfo di = {};
	di.info2 = {1, &e};
	uint32_t total = 9, ret = 8;
	auto *q1 = rec<samr_QueryDisplayInfo>(mem.ctx);
	q1->in.domain_handle = &h;
	q1->in.level = 2;
	q1->in.max_entries = 10;
	q1->out.total_size = &total;
	q1->out.returned_size = &ret;
	q1->out.info = &di;
	// The loop below copies sizeof(*q1) bytes into a record of the other call, which must
	// therefore not be smaller.
	static_assert(sizeof(samr_QueryDisplayInfo) == sizeof(samr_QueryDisplayInfo2), "");
	for (uint32_t op : {48u, 51u}) {
		void *q = hpool_zero_size(mem.ctx, row(op)->struct_size);
		memcpy(q, q1, sizeof(*q1));
		EXPECT_EQ(push_row(mem.ctx, op, NDR_IN, q), push_row(mem.ctx, 40, NDR_IN, q1)) << op;
		// Comparing the reply half as well shows that the union is driven by the level in the
		// request in each of these calls.
		EXPECT_EQ(push_row(mem.ctx, op, NDR_OUT, q), push_row(mem.ctx, 40, NDR_OUT, q1)) << op;
	}
	// Revision 1, one sub-authority, authority 5 and the value 32, which is S-1-5-32.
	struct dom_sid s = {1, 1, {0, 0, 0, 0, 0, 5}, {32}};
	struct lsa_SidPtr p = {&s};
	struct lsa_SidArray sa = {1, &p};
	auto *add = rec<samr_AddMultipleMembersToAlias>(mem.ctx);
	add->in.alias_handle = &h;
	add->in.sids = &sa;
	auto *rem = rec<samr_RemoveMultipleMembersFromAlias>(mem.ctx);
	memcpy(&rem->in, &add->in, sizeof(add->in));
	EXPECT_EQ(push_row(mem.ctx, 52, NDR_IN, add), push_row(mem.ctx, 53, NDR_IN, rem));

	// ChangePasswordUser3 is ChangePasswordUser2 and one more buffer
	struct lsa_String acct = {0, 0, "u"};
	struct samr_CryptPassword cp;
	memset(cp.data, 0x61, sizeof(cp.data));
	struct samr_Password v;
	memset(v.hash, 0x62, sizeof(v.hash));
	auto *c2 = rec<samr_ChangePasswordUser2>(mem.ctx);
	c2->in.account = &acct;
	c2->in.nt_password = &cp;
	c2->in.nt_verifier = &v;
	c2->in.lm_change = 1;
	auto *c3 = rec<samr_ChangePasswordUser3>(mem.ctx);
	c3->in.account = &acct;
	c3->in.nt_password = &cp;
	c3->in.nt_verifier = &v;
	c3->in.lm_change = 1;
	c3->in.password3 = &cp;
	Bytes b2 = push_row(mem.ctx, 55, NDR_IN, c2), b3 = push_row(mem.ctx, 63, NDR_IN, c3);
	// The added part is a 4-byte pointer and the 516-byte buffer behind it.
	ASSERT_EQ(b3.size(), b2.size() + 4 + 516);
	// The older request must be an exact prefix of the newer one, so the new member may only stand
	// at the end.
	EXPECT_EQ(Bytes(b3.begin(), b3.begin() + (long)b2.size()), b2);
	// lm_change, then three zero bytes before the next referent
	size_t at = b2.size() - 8 - 4;
	// Neither LM member is set, so the request ends in lm_change with its padding and two null
	// pointers, 12 bytes in all. The 8 bytes compared are the flag, the padding and the first of
	// those pointers.
	EXPECT_EQ(to_hex(Bytes(b2.begin() + (long)at, b2.begin() + (long)at + 8)), "0100000000000000");

	// ChangePasswordUser: all six 156 bytes, none 60, one 76
	struct samr_Password hs[6];
	for (int i = 0; i < 6; i++) {
		// Each hash has a byte of its own, 0x10 to 0x60, so one byte at an offset tells which hash
		// lies there.
		memset(hs[i].hash, 0x10 * (i + 1), 16);
	}
	auto *cpu = rec<samr_ChangePasswordUser>(mem.ctx);
	cpu->in.user_handle = &h;
	// 20 bytes of handle, four flags padded to 4 bytes each, and six null pointers: 20 + 16 + 24 =
	// 60.
	EXPECT_EQ(push_row(mem.ctx, 38, NDR_IN, cpu).size(), 60u);
	cpu->in.new_nt_crypted = &hs[3];
	Bytes one = push_row(mem.ctx, 38, NDR_IN, cpu);
	ASSERT_EQ(one.size(), 76u);
	// A hash follows its own pointer directly and does not wait for the end of the request. The
	// pointer of new_nt_crypted is at 40, so its hash starts at 44 and moves the rest by 16.
	EXPECT_EQ(one[44], 0x40);
	cpu->in.old_lm_crypted = &hs[0];
	cpu->in.new_lm_crypted = &hs[1];
	cpu->in.old_nt_crypted = &hs[2];
	cpu->in.nt_cross = &hs[4];
	cpu->in.lm_cross = &hs[5];
	cpu->in.lm_present = cpu->in.nt_present = cpu->in.cross1_present = cpu->in.cross2_present = 1;
	Bytes all = push_row(mem.ctx, 38, NDR_IN, cpu);
	// The 60 bytes of the empty form and six hashes of 16.
	ASSERT_EQ(all.size(), 156u);
	for (auto [offset, v8] : std::vector<std::pair<size_t, uint8_t>>{{20, 1},
	                                                                 {28, 0x10},
	                                                                 {48, 0x20},
	                                                                 {64, 1},
	                                                                 {72, 0x30},
	                                                                 {92, 0x40},
	                                                                 {108, 1},
	                                                                 {116, 0x50},
	                                                                 {132, 1},
	                                                                 {140, 0x60}}) {
		// The first flag is at 20, its pointer at 24 and the hash at 28. The next pointer is at 44
		// and its hash at 48, and the second flag is at 64. The later offsets follow in the same
		// way, up to the last hash at 140, which ends at 156.
		EXPECT_EQ(all[offset], v8) << offset;
	}
}

// The full record mixes strings, a counted buffer and the logon hours, and their deferred parts
// must keep that order.
TEST(SamrRules, FullUserRecordAndItsBuffer)
{
	Mem mem;
	struct policy_handle h = handle(0x11);
	uint8_t buf[4] = {9, 8, 7, 6};
	uint8_t bits[21];
	memset(bits, 0xee, sizeof(bits));
	union samr_UserInfo ui;
	memset(&ui, 0, sizeof(ui));
	ui.info21.account_name.string = "z";
	ui.info21.buf_count = 4;
	ui.info21.buffer = buf;
	ui.info21.logon_hours = {168, bits};
	ui.info21.fields_present = SAMR_FIELD_ACCOUNT_NAME;
	// out.info is a pointer to a pointer, so the union needs a named pointer that outlives the
	// pushes below.
	union samr_UserInfo *pui = &ui;
	auto *q = rec<samr_QueryUserInfo>(mem.ctx);
	q->in.user_handle = &h;
	q->in.level = UserAllInformation;
	q->out.info = &pui;
	std::string out = to_hex(push_row(mem.ctx, 36, NDR_OUT, q));
	// the buffer after the strings, before the logon hours
	size_t text = out.find("0100000000000000010000007a00");
	// The array size 4 and then the four bytes of buf.
	size_t b = out.find("0400000009080706");
	size_t hours = out.find("ec0400000000000015000000");
	ASSERT_NE(text, std::string::npos) << out;
	ASSERT_NE(b, std::string::npos) << out;
	ASSERT_NE(hours, std::string::npos) << out;
	EXPECT_LT(text, b);
	EXPECT_LT(b, hours);
	auto *back = rec<samr_QueryUserInfo>(mem.ctx);
	// Only the reply is pulled, so the level that picks the union's arm must be set here by hand.
	back->in.level = UserAllInformation;
	ASSERT_EQ(pull_row(mem.ctx, 36, NDR_OUT, hex(out.c_str()), back), NDR_ERR_SUCCESS);
	EXPECT_EQ((*back->out.info)->info21.buffer[3], 6);
	EXPECT_EQ((*back->out.info)->info21.logon_hours.bits[20], 0xee);

	// a count without a buffer travels as it stands
	ui.info21.buf_count = 5;
	ui.info21.buffer = nullptr;
	out = to_hex(push_row(mem.ctx, 36, NDR_OUT, q));
	auto *back2 = rec<samr_QueryUserInfo>(mem.ctx);
	back2->in.level = UserAllInformation;
	ASSERT_EQ(pull_row(mem.ctx, 36, NDR_OUT, hex(out.c_str()), back2), NDR_ERR_SUCCESS);
	EXPECT_EQ((*back2->out.info)->info21.buf_count, 5u);
	EXPECT_EQ((*back2->out.info)->info21.buffer, nullptr);

	// a wire size other than buf_count is refused after the logon hours
	ui.info21.buf_count = 4;
	ui.info21.buffer = buf;
	out = to_hex(push_row(mem.ctx, 36, NDR_OUT, q));
	size_t at = out.find("0400000009080706");
	// The positions count hex digits, two for each byte, so 8 digits are the 4-byte array size,
	// changed from 4 to 3.
	out.replace(at, 8, "03000000");
	// Eight digits are replaced by six, which drops the last byte of the buffer and leaves the
	// text two digits short until the next insert.
	out.replace(at + 8, 8, "090807");
	// The inserted byte becomes padding after the third element. The logon hours stay at their old
	// offset and can still be read before the size is compared.
	out.insert(at + 14, "00"); // keep the alignment the size no longer gives
	auto *back3 = rec<samr_QueryUserInfo>(mem.ctx);
	back3->in.level = UserAllInformation;
	LogCapture log;
	EXPECT_EQ(pull_row(mem.ctx, 36, NDR_OUT, hex(out.c_str()), back3), NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size - got 3 expected 4")) << log.text;

	// level 23 is the full record then the password buffer, then the deferred part
	union samr_UserInfo u23;
	memset(&u23, 0, sizeof(u23));
	memset(u23.info23.password.data, 0x77, 516);
	auto *s = rec<samr_SetUserInfo>(mem.ctx);
	s->in.user_handle = &h;
	s->in.level = UserInternal4Information;
	s->in.info = &u23;
	Bytes in = push_row(mem.ctx, 37, NDR_IN, s);
	ASSERT_GE(in.size(), 24u + 516u);
	// Level 23 is 0x17 and appears twice: first as the call's own 16-bit level, then as the
	// discriminant of the union.
	EXPECT_EQ(to_hex(Bytes(in.begin() + 20, in.begin() + 24)), "17001700");
	// The record's strings and arrays are all null, so no deferred data follows and the last byte
	// belongs to the password buffer.
	EXPECT_EQ(in[in.size() - 1], 0x77);
}

// Small layouts checked one by one, among them the enumerations of both widths and values without
// a name.
TEST(SamrRules, SmallRecordsOfThePasswordAndValidationCalls)
{
	Mem mem;
	struct samr_PwInfo pw = {7, 1};
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_samr_PwInfo, &pw)), "0700000001000000");
	union samr_ConnectInfo ci = {};
	ci.info1 = {SAMR_CONNECT_W2K, 5};
	struct ndr_push *p = ndr_push_init_ctx(mem.ctx);
	// This union has no level of its own in memory; the push takes it from the stream's context,
	// where it is stored by address.
	ASSERT_EQ(ndr_push_set_switch_value(p, &ci, 1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_samr_ConnectInfo(p, NDR_SCALARS | NDR_BUFFERS, &ci), NDR_ERR_SUCCESS);
	// The discriminant is a full 32-bit word here, followed by the version 2 and the value 5.
	EXPECT_EQ(to_hex(Bytes(p->data, p->data + p->offset)), "010000000200000005000000");

	struct samr_ValidationBlob blob = {5, nullptr};
	Bytes b = push(mem.ctx, ndr_push_samr_ValidationBlob, &blob);
	EXPECT_EQ(to_hex(b), "0500000000000000");
	struct samr_ValidationBlob back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_samr_ValidationBlob, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.length, 5u);
	// The length says 5 while the array announces and holds 4 bytes.
	EXPECT_EQ(pull(mem.ctx, ndr_pull_samr_ValidationBlob, hex("05000000 00000200 04000000 01020304"), &back),
	          NDR_ERR_ARRAY_SIZE);

	uint8_t d1[16], d2[16];
	memset(d1, 1, 16);
	memset(d2, 2, 16);
	struct samr_ValidationBlob hist[2] = {{16, d1}, {16, d2}};
	struct samr_ValidatePasswordInfo info;
	memset(&info, 0, sizeof(info));
	info.pwd_history_len = 2;
	info.pwd_history = hist;
	std::string h = to_hex(push(mem.ctx, ndr_push_samr_ValidatePasswordInfo, &info));
	EXPECT_EQ(h.substr(0, 16), "0000000000000000");
	// 72 digits are the 36 bytes before the history. Then come the count 2, the pointer and the
	// array size 2, the length and pointer of both blobs, and only after those the size and 16
	// bytes of each.
	EXPECT_EQ(h.substr(72),
	          to_hex(hex("02000000 00000200 02000000 10000000 04000200 10000000 08000200 "
	                     "10000000 01010101010101010101010101010101 10000000 02020202020202020202020202020202")));

	// 2 bytes under NDR, 4 under NDR64; the 32-bit enumerations 4 in both
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_NDR64}) {
		p = ndr_push_init_ctx(mem.ctx);
		p->flags = flags;
		ASSERT_EQ(ndr_push_samr_ValidatePasswordLevel(p, NDR_SCALARS, NetValidatePasswordChange),
		          NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_push_samr_ValidationStatus(p, NDR_SCALARS, SAMR_VALIDATION_STATUS_PWD_TOO_LONG),
		          NDR_ERR_SUCCESS);
		// Two 16-bit enumerations take 4 bytes under NDR and 8 under NDR64.
		EXPECT_EQ(p->offset, flags ? 8u : 4u);
		p = ndr_push_init_ctx(mem.ctx);
		p->flags = flags;
		ASSERT_EQ(ndr_push_samr_ConnectVersion(p, NDR_SCALARS, SAMR_CONNECT_W2K), NDR_ERR_SUCCESS);
		// 9 has no name in this enumeration. The push sends it all the same, and the print below
		// marks it as unknown.
		ASSERT_EQ(ndr_push_samPwdChangeReason(p, NDR_SCALARS, (enum samPwdChangeReason)9), NDR_ERR_SUCCESS);
		EXPECT_EQ(p->offset, 8u);
	}
	enum samPwdChangeReason reason = (enum samPwdChangeReason)9;
	std::string s = ndr_print_struct_string(
	        mem.ctx,
	        [](struct ndr_print *n, const char *nm, const void *v) {
		        ndr_print_samPwdChangeReason(n, nm, *(const enum samPwdChangeReason *)v);
	        },
	        "reason", &reason);
	EXPECT_TRUE(has(s, "UNKNOWN_ENUM_VALUE")) << s;
	enum samr_Role role = (enum samr_Role)7;
	s = ndr_print_struct_string(
	        mem.ctx,
	        [](struct ndr_print *n, const char *nm, const void *v) {
		        ndr_print_samr_Role(n, nm, *(const enum samr_Role *)v);
	        },
	        "role", &role);
	EXPECT_TRUE(has(s, "UNKNOWN_ENUM_VALUE")) << s;

	// the enumeration lists: ids at the range bound, and an empty array
	struct samr_Ids ids;
	Bytes many = hex("00040000 00000200 00040000");
	// 1024 ids of 4 bytes are 4096 bytes, which meets the limit exactly.
	many.resize(many.size() + 4096, 0);
	EXPECT_EQ(pull(mem.ctx, ndr_pull_samr_Ids, many, &ids), NDR_ERR_SUCCESS);
	// 1025 is refused even though the list is absent, so the range belongs to the count and not to
	// the array.
	EXPECT_EQ(pull(mem.ctx, ndr_pull_samr_Ids, hex("01040000 00000000"), &ids), NDR_ERR_RANGE);
	EXPECT_EQ(pull(mem.ctx, ndr_pull_samr_Ids, hex("00000000 00000200 00000000"), &ids), NDR_ERR_SUCCESS);
	// An empty list that was present comes back as a non-null pointer, which keeps it apart from a
	// missing list.
	EXPECT_NE(ids.ids, nullptr);
}

// Every call that carries a password, a hash or an encrypted buffer, filled
// with marker bytes and printed in both halves: no marker reaches the text.
TEST(SamrRules, PrintsNeverShowSecrets)
{
	Mem mem;
	struct policy_handle h = handle(0x11);
	struct samr_Password hs[6];
	for (int i = 0; i < 6; i++) {
		// Six hashes with bytes 0xa1 to 0xa6, so a marker found in the text names the hash that
		// leaked.
		memset(hs[i].hash, 0xa1 + i, 16);
	}
	struct samr_CryptPassword cp[3];
	for (int i = 0; i < 3; i++) {
		memset(cp[i].data, 0xb1 + i, 516);
	}
	struct lsa_String acct = {0, 0, "acct"};
	std::string text;
	// Collects the texts of both halves in one string, so the search at the end covers each print
	// made through it.
	auto print = [&](uint32_t op, void *r) { text += print_row(mem.ctx, op, NDR_IN | NDR_OUT, r); };

	auto *c1 = rec<samr_ChangePasswordUser>(mem.ctx);
	c1->in.user_handle = &h;
	c1->in.old_lm_crypted = &hs[0];
	c1->in.new_lm_crypted = &hs[1];
	c1->in.old_nt_crypted = &hs[2];
	c1->in.new_nt_crypted = &hs[3];
	c1->in.nt_cross = &hs[4];
	c1->in.lm_cross = &hs[5];
	print(38, c1);
	struct lsa_AsciiString oacct = {0, 0, "acct"};
	auto *c54 = rec<samr_OemChangePasswordUser2>(mem.ctx);
	c54->in.account = &oacct;
	c54->in.password = &cp[0];
	c54->in.hash = &hs[0];
	print(54, c54);
	auto *c55 = rec<samr_ChangePasswordUser2>(mem.ctx);
	c55->in.account = &acct;
	c55->in.nt_password = &cp[0];
	c55->in.nt_verifier = &hs[1];
	c55->in.lm_password = &cp[1];
	c55->in.lm_verifier = &hs[2];
	print(55, c55);
	// The reply's references must point at something, while the records behind them may be
	// missing; so these inner pointers stay NULL.
	struct samr_DomInfo1 *dom = nullptr;
	struct userPwdChangeFailureInformation *rej = nullptr;
	auto *c63 = rec<samr_ChangePasswordUser3>(mem.ctx);
	c63->in.account = &acct;
	c63->in.nt_password = &cp[0];
	c63->in.nt_verifier = &hs[3];
	c63->in.lm_password = &cp[1];
	c63->in.lm_verifier = &hs[4];
	c63->in.password3 = &cp[2];
	c63->out.dominfo = &dom;
	c63->out.reject = &rej;
	print(63, c63);
	auto *c66 = rec<samr_SetDsrmPassword>(mem.ctx);
	c66->in.name = &acct;
	c66->in.hash = &hs[5];
	print(66, c66);

	// the user levels that carry hashes and buffers
	uint16_t owf[8];
	// Filled by bytes, so each 16-bit element reads 0xc1c1.
	memset(owf, 0xc1, sizeof(owf));
	union samr_UserInfo levels[5];
	memset(levels, 0, sizeof(levels));
	levels[0].info18.nt_pwd = hs[0];
	levels[0].info18.lm_pwd = hs[1];
	// Both lengths count bytes, and 16 bytes are the eight elements of owf.
	levels[1].info21.lm_owf_password = {16, 16, owf};
	levels[1].info21.nt_owf_password = {16, 16, owf};
	levels[2].info23.info.nt_owf_password = {16, 16, owf};
	levels[2].info23.password = cp[0];
	levels[3].info24.password = cp[1];
	memset(levels[4].info26.password.data, 0xd1, 532);
	uint16_t lv[5] = {18, 21, 23, 24, 26};
	for (int i = 0; i < 5; i++) {
		for (uint32_t op : {37u, 58u}) {
			// The record of opnum 58 is handled through the type of opnum 37, which relies on both
			// having the same in-half.
			auto *s = (samr_SetUserInfo *)hpool_zero_size(mem.ctx, row(op)->struct_size);
			s->in.user_handle = &h;
			s->in.level = (enum samr_UserInfoLevel)lv[i];
			s->in.info = &levels[i];
			print(op, s);
		}
		// The query prints its union through a second pointer, so the hiding is checked on the
		// reply's path as well as on the request's.
		union samr_UserInfo *pl = &levels[i];
		auto *q = rec<samr_QueryUserInfo>(mem.ctx);
		q->in.user_handle = &h;
		q->in.level = (enum samr_UserInfoLevel)lv[i];
		q->out.info = &pl;
		print(36, q);
	}
	union samr_UserInfo l25;
	memset(&l25, 0, sizeof(l25));
	// Level 25 gets a byte of its own, so a leak here is not confused with one from level 26.
	memset(l25.info25.password.data, 0xd2, 532);
	auto *s25 = rec<samr_SetUserInfo>(mem.ctx);
	s25->in.user_handle = &h;
	s25->in.level = UserInternal4InformationNew;
	s25->in.info = &l25;
	print(37, s25);

	// the validation requests' passwords and hashes
	uint8_t vh[16];
	memset(vh, 0xe1, sizeof(vh));
	// Levels 2 and 3 keep the password and the hash in different arms, and each arm needs its own
	// hiding.
	for (uint16_t level : {2, 3}) {
		union samr_ValidatePasswordReq req;
		memset(&req, 0, sizeof(req));
		if (level == 2) {
			req.req2.password = {0, 0, "Sekr1tPassw0rd"};
			req.req2.hash = {16, vh};
		} else {
			req.req3.password = {0, 0, "Sekr1tPassw0rd"};
			req.req3.hash = {16, vh};
		}
		union samr_ValidatePasswordRep *rep = nullptr;
		auto *v = rec<samr_ValidatePassword>(mem.ctx);
		v->in.level = (enum samr_ValidatePasswordLevel)level;
		v->in.req = &req;
		v->out.rep = &rep;
		print(67, v);
	}

	// The searches below also succeed on an empty text. This line and the next show that the
	// records were printed and that the hidden members were reached.
	ASSERT_TRUE(has(text, "<redacted>")) << text;
	EXPECT_TRUE(has(text, "acct")) << "the names still print";
	std::vector<std::string> markers = {"Sekr1t"};
	for (uint8_t m : {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xb1, 0xb2, 0xb3, 0xc1, 0xd1, 0xd2, 0xe1}) {
		char two[8];
		// The joined form of a doubled byte, such as a1a1, matches a plain hexadecimal dump.
		snprintf(two, sizeof(two), "%02x%02x", m, m);
		markers.push_back(two);
		// The same two bytes with a space between them, as in a dump by columns. The 5 characters
		// and the end mark fit the buffer of 8.
		snprintf(two, sizeof(two), "%02x %02x", m, m);
		markers.push_back(two);
		snprintf(two, sizeof(two), "(%u)", m);
		markers.push_back(std::string("0x") + two + "");
	}
	for (const auto &m : markers) {
		EXPECT_FALSE(has(text, m)) << m;
	}
	// the bare values a number line would show
	EXPECT_FALSE(has(text, ": 0xa1 (161)")) << text;
	// A hash held as 16-bit elements would print word by word: 0xc1c1 is 193 * 257 = 49601.
	EXPECT_FALSE(has(text, ": 0xc1c1 (49601)")) << text;
}

} // namespace
