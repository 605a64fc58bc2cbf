// impacket's rrp module as the independent side: what we push it unpacks
// to the case's values, and what it packs we pull, push again and it
// unpacks to the same values. Its server names are strings where ours are
// one 16-bit value, so the openers send none; tshark covers the rest.
#include "ndr_winreg/winreg_util.h"

using namespace winreg_test;
using namespace impacket_rpc;

namespace {

constexpr const char *script = "tests/ndr_winreg/impacket_rrp.py";

#define U32(v) one<uint32_t>(m, v)
#define HND(f) one<struct policy_handle>(m, handle(f))

// The counted name as impacket fills it: both lengths count the terminator.
struct winreg_String str(const char *s)
{
	uint16_t n = (uint16_t)(2 * (strlen(s) + 1));
	return {n, n, s};
}

const Case cases[] = {
        {"openhklm_req", 2, NDR_IN,
         [](HPOOL_CTX *, void *p) { as<struct winreg_OpenHKLM>(p)->in.access_mask = 0x02000000; }},
        {"openhku_rep", 4, NDR_OUT,
         [](HPOOL_CTX *m, void *p) { as<struct winreg_OpenHKU>(p)->out.handle = HND(0x11); }},
        {"openhkpn_req", 33, NDR_IN,
         [](HPOOL_CTX *, void *p) { as<struct winreg_OpenHKPN>(p)->in.access_mask = 0x20019; }},
        {"close_req", 5, NDR_IN, [](HPOOL_CTX *m, void *p) { as<struct winreg_CloseKey>(p)->in.handle = HND(0x11); }},
        {"close_rep", 5, NDR_OUT, [](HPOOL_CTX *m, void *p) { as<struct winreg_CloseKey>(p)->out.handle = HND(0x11); }},
        {"create_req", 6, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_CreateKey>(p);
	         r->in.handle = HND(0x11);
	         r->in.name = str("Software\\Test");
	         r->in.keyclass = str("cls");
	         r->in.options = REG_OPTION_VOLATILE;
	         r->in.access_mask = 0x2001F;
	         r->in.action_taken = one(m, REG_OPENED_EXISTING_KEY);
         }},
        {"create_rep", 6, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_CreateKey>(p);
	         r->out.new_handle = HND(0x22);
	         r->out.action_taken = one(m, REG_CREATED_NEW_KEY);
         }},
        {"deletekey_req", 7, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_DeleteKey>(p);
	         r->in.handle = HND(0x11);
	         r->in.key = str("old");
         }},
        {"enumkey_req", 9, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_EnumKey>(p);
	         r->in.handle = HND(0x11);
	         r->in.enum_index = 3;
	         r->in.name = one(m, winreg_StringBuf{10, 10, "key1"});
         }},
        {"enumkey_rep", 9, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_EnumKey>(p);
	         r->out.name = one(m, winreg_StringBuf{8, 8, "Sub"});
	         r->out.last_changed_time = one<NTTIME>(m, 0x0506070801020304ull);
         }},
        {"enumvalue_req", 10, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_EnumValue>(p);
	         r->in.handle = HND(0x11);
	         r->in.enum_index = 1;
	         r->in.name = one(m, winreg_ValNameBuf{10, 10, "name"});
	         r->in.type = one(m, REG_NONE);
	         r->in.value = bytes(m, "\0\0\0\0", 4);
	         r->in.size = U32(4);
	         r->in.length = U32(4);
         }},
        {"enumvalue_rep", 10, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_EnumValue>(p);
	         r->out.name = one(m, winreg_ValNameBuf{8, 8, "val"});
	         r->out.type = one(m, REG_DWORD);
	         r->out.value = bytes(m, "\x2a\0\0\0", 4);
	         r->out.size = U32(4);
	         r->out.length = U32(4);
         }},
        {"getsec_req", 12, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_GetKeySecurity>(p);
	         r->in.handle = HND(0x11);
	         r->in.sec_info = SECINFO_DACL;
	         r->in.sd = one(m, KeySecurityData{bytes(m, "\0\0\0\0\0\0\0\0", 8), 8, 8});
         }},
        {"getsec_rep", 12, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         as<struct winreg_GetKeySecurity>(p)->out.sd =
	                 one(m, KeySecurityData{bytes(m, "\x01\x00\x04\x80\x14\0\0\0", 8), 8, 8});
         }},
        {"openkey_req", 15, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_OpenKey>(p);
	         r->in.parent_handle = HND(0x11);
	         r->in.keyname = str("SYSTEM\\CurrentControlSet");
	         r->in.access_mask = 0x20019;
         }},
        {"openkey_rep", 15, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_OpenKey>(p);
	         r->out.handle = HND(0x22);
	         r->out.result = WERR_FILE_NOT_FOUND;
         }},
        {"infokey_req", 16, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_QueryInfoKey>(p);
	         r->in.handle = HND(0x11);
	         r->in.classname = one(m, str("c"));
         }},
        {"infokey_rep", 16, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_QueryInfoKey>(p);
	         r->out.classname = one(m, str("cl"));
	         r->out.num_subkeys = U32(3);
	         r->out.max_subkeylen = U32(20);
	         r->out.max_classlen = U32(0);
	         r->out.num_values = U32(5);
	         r->out.max_valnamelen = U32(12);
	         r->out.max_valbufsize = U32(256);
	         r->out.secdescsize = U32(120);
	         r->out.last_changed_time = one<NTTIME>(m, 0x0000000800000007ull);
         }},
        {"queryvalue_req", 17, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_QueryValue>(p);
	         r->in.handle = HND(0x11);
	         r->in.value_name = one(m, str("ProductName"));
	         r->in.type = one(m, REG_NONE);
	         r->in.data = bytes(m, "\0\0\0\0\0\0", 6);
	         r->in.data_size = U32(6);
	         r->in.data_length = U32(6);
         }},
        {"queryvalue_rep", 17, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_QueryValue>(p);
	         r->out.type = one(m, REG_SZ);
	         r->out.data = bytes(m, "a\0b\0\0\0", 6);
	         r->out.data_size = U32(6);
	         r->out.data_length = U32(6);
         }},
        {"setvalue_req", 22, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_SetValue>(p);
	         r->in.handle = HND(0x11);
	         r->in.name = str("v");
	         r->in.type = REG_BINARY;
	         r->in.data = bytes(m, "\1\2\3", 3);
	         r->in.size = 3;
         }},
        {"savekey_req", 20, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_SaveKey>(p);
	         r->in.handle = HND(0x11);
	         r->in.filename = one(m, str("C:\\hive.dat"));
         }},
        {"version_rep", 26, NDR_OUT,
         [](HPOOL_CTX *m, void *p) { as<struct winreg_GetVersion>(p)->out.version = U32(5); }},
        {"deletekeyex_req", 35, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_DeleteKeyEx>(p);
	         r->in.handle = HND(0x11);
	         r->in.key = one(m, str("k"));
	         r->in.access_mask = KEY_WOW64_64KEY;
         }},
        {"qmv_req", 29, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct winreg_QueryMultipleValues>(p);
	         r->in.key_handle = HND(0x11);
	         auto *v = one(m, QueryMultipleValue{one(m, winreg_ValNameBuf{4, 4, "v"}), 4, 0, REG_DWORD});
	         r->in.values_in = v;
	         r->in.num_values = 1;
	         r->in.buffer = bytes(m, "\0\0\0\0", 4);
	         r->in.buffer_size = U32(4);
         }},
};

class WinregImpacket : public ::testing::TestWithParam<Case> {};

TEST_P(WinregImpacket, BothWays)
{
	check_both_ways(calls, script, GetParam(), SameValues::both_halves);
}

INSTANTIATE_TEST_SUITE_P(All, WinregImpacket, ::testing::ValuesIn(cases));

} // namespace
