// tshark's remote registry dissector reads the requests and replies we push
// for the calls impacket's rrp module does not cover or shapes otherwise:
// the openers with a server value, key creation with a security buffer,
// the hive file calls, notification, key security, the shutdown calls and
// the second multiple-value query.
#include "ndr_winreg/winreg_util.h"

#include "common/dcerpc_capture.h"

using namespace winreg_test;

namespace {

TEST(WinregTshark, CallsDissectWithoutMalformed)
{
	Mem mem;
	HPOOL_CTX *m = mem.ctx;
	korvi::test::DcerpcCapture cap(m, &ndr_table_winreg, 4447);
	struct policy_handle h = handle(0x11);
	uint16_t sys = 0x5c;
	for (uint32_t op : {0u, 1u, 3u, 27u, 28u, 32u}) {
		struct winreg_OpenHKCR o = {};
		o.in.system_name = &sys;
		o.in.access_mask = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;
		o.out.handle = &h;
		cap.call(op, &o);
	}
	// a self-relative descriptor with no owner, group or lists
	uint8_t sd[20] = {1, 0, 0, 0x80};
	struct winreg_SecBuf sb = {32, {sd, 20, 20}, 1};
	enum winreg_CreateAction act = REG_CREATED_NEW_KEY;
	struct winreg_CreateKey ck = {};
	ck.in.handle = &h;
	ck.in.name = {0, 0, "NewKeyName"};
	ck.in.keyclass = {0, 0, ""};
	ck.in.secdesc = &sb;
	ck.in.access_mask = KEY_SET_VALUE;
	ck.in.action_taken = &act;
	ck.out.new_handle = &h;
	ck.out.action_taken = &act;
	cap.call(6, &ck);

	struct winreg_DeleteValue dv = {};
	dv.in.handle = &h;
	dv.in.value = {0, 0, "OldValue"};
	cap.call(8, &dv);
	struct winreg_FlushKey fk = {};
	fk.in.handle = &h;
	cap.call(11, &fk);
	struct winreg_String file = {0, 0, "C:\\hive.dat"}, sub = {0, 0, "Mounted"}, old = {0, 0, "C:\\old.dat"};
	struct winreg_LoadKey lk = {};
	lk.in.handle = &h;
	lk.in.keyname = &sub;
	lk.in.filename = &file;
	cap.call(13, &lk);
	struct winreg_NotifyChangeKeyValue nk = {};
	nk.in.handle = &h;
	nk.in.watch_subtree = 1;
	nk.in.notify_filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
	nk.in.string1 = {0, 0, "a"};
	nk.in.string2 = {0, 0, nullptr};
	cap.call(14, &nk);
	struct winreg_ReplaceKey rk = {};
	rk.in.handle = &h;
	rk.in.subkey = &sub;
	rk.in.new_file = &file;
	rk.in.old_file = &old;
	cap.call(18, &rk);
	struct winreg_RestoreKey rs = {};
	rs.in.handle = &h;
	rs.in.filename = &file;
	rs.in.flags = REG_FORCE_RESTORE;
	cap.call(19, &rs);
	struct KeySecurityData ksd = {sd, 20, 20};
	struct winreg_SetKeySecurity sk = {};
	sk.in.handle = &h;
	sk.in.sec_info = SECINFO_DACL;
	sk.in.sd = &ksd;
	cap.call(21, &sk);
	struct winreg_UnLoadKey uk = {};
	uk.in.handle = &h;
	uk.in.subkey = &sub;
	cap.call(23, &uk);

	uint16_t host = 0x5c;
	struct lsa_StringLarge msg = {0, 0, "Going down for maintenance"};
	struct winreg_InitiateSystemShutdown is = {};
	is.in.hostname = &host;
	is.in.message = &msg;
	is.in.timeout = 60;
	is.in.do_reboot = 1;
	cap.call(24, &is);
	struct winreg_AbortSystemShutdown as = {};
	as.in.server = &host;
	cap.call(25, &as);
	struct winreg_InitiateSystemShutdownEx ix = {};
	ix.in.message = &msg;
	ix.in.timeout = 30;
	ix.in.force_apps = 1;
	ix.in.reason = 0x80020002;
	cap.call(30, &ix);

	struct KeySecurityAttribute ka = {32, {sd, 20, 20}, 0};
	struct winreg_SaveKeyEx sx = {};
	sx.in.handle = &h;
	sx.in.filename = &file;
	sx.in.sec_attrib = &ka;
	sx.in.flags = 2;
	cap.call(31, &sx);

	struct winreg_ValNameBuf n1 = {0, 8, "a"}, n2 = {0, 8, "bc"};
	struct QueryMultipleValue vals[2] = {{&n1, 4, 0, REG_DWORD}, {&n2, 2, 4, REG_SZ}};
	uint8_t buf[6] = {1, 0, 0, 0, 'x', 0};
	uint32_t offered = 6, needed = 6;
	struct winreg_QueryMultipleValues2 q2 = {};
	q2.in.key_handle = &h;
	q2.in.values_in = vals;
	q2.in.num_values = 2;
	q2.in.buffer = buf;
	q2.in.offered = &offered;
	q2.out.values_out = vals;
	q2.out.buffer = buf;
	q2.out.needed = &needed;
	cap.call(34, &q2);

	std::string out = cap.dissect();
	ASSERT_NE(out.find("WINREG"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want : {"NewKeyName", "OldValue", "Going down for maintenance", "QueryMultipleValues2",
	                         "InitiateSystemShutdownEx", "SaveKeyEx"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}

} // namespace
