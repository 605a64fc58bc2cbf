// Binding strings, their accessors and towers.
#include "ndr/typed_fn.h"
#include "common/alloc_fail.h"
#include "common/ndr_fixture.h"

#include <gtest/gtest.h>

#include <korvi/dcerpc.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/status.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using korvi::test::Mem;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time without checking them, so the input needs an even number of digits
// and spaces only between pairs, as in "4b00 01".
Bytes hex(const char *s)
{
	Bytes out;
	// OR with 0x20 folds capitals to lower case: 'F' is 0x46, becomes 0x66 and gives 15. Digits
	// sort below the letters, so one comparison separates the two.
	auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
	while (*s) {
		if (*s == ' ') {
			s++;
			continue;
		}
		out.push_back((uint8_t)(nib(s[0]) << 4 | nib(s[1])));
		s += 2;
	}
	return out;
}

// An absent option is returned as null, from which no std::string can be built; the marker lets
// the tests compare presence and value in one step.
std::string opt(const struct dcerpc_binding *b, const char *name)
{
	const char *v = dcerpc_binding_get_string_option(b, name);
	return v != nullptr ? v : "<none>";
}

TEST(Binding, GrammarTable)
{
	// Rows that fail give only text and status. Among those that parse, printing normalises: SIGN
	// and sign=SIGN both become sign, 0x1f is padded to eight digits, and a target_hostname equal
	// to the host is dropped while a different one stays. Group ids need the 0x prefix and must
	// fit 32 bits, so 31 and the nine digits of 0x123456789 are refused.
	struct Case {
		const char *text;
		uint32_t status;
		// the rest is only read for a binding that parses
		int transport = 0;
		const char *host = nullptr;
		const char *endpoint = nullptr;
		// Flags combine by OR: sign alone is 0x20, and sign with seal is 0x60, so seal adds 0x40.
		uint32_t flags = 0;
		const char *printed = nullptr; // nullptr: prints back as the text
	} cases[] = {
	        {"ncacn_np:host[\\pipe\\lsarpc,sign,seal]", 0, NCACN_NP, "host", "\\pipe\\lsarpc", 0x60, nullptr},
	        {"ncacn_np:[,sign]", 0, NCACN_NP, nullptr, nullptr, 0x20, nullptr},
	        {"ncacn_np:[a,b]", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        {"ncacn_np:host[\\pipe\\x", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        {"ncacn_np:[,SIGN]", 0, NCACN_NP, nullptr, nullptr, 0x20, "ncacn_np:[,sign]"},
	        {"ncacn_np:[,sign=yes]", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        {"ncacn_np:[,sign=SIGN]", 0, NCACN_NP, nullptr, nullptr, 0x20, "ncacn_np:[,sign]"},
	        {"somehost", 0, 0, "somehost", nullptr, 0, nullptr},
	        {"nosuch:host", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        {"12345678-1234-1234-1234-123456789abc@ncacn_ip_tcp:10.0.0.1[135]", 0, NCACN_IP_TCP, "10.0.0.1", "135",
	         0, nullptr},
	        {"1234@ncacn_ip_tcp:h", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        {"ncacn_ip_tcp:h[,assoc_group_id=0x1f]", 0, NCACN_IP_TCP, "h", nullptr, 0,
	         "ncacn_ip_tcp:h[,assoc_group_id=0x0000001f]"},
	        {"ncacn_ip_tcp:h[,assoc_group_id=31]", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        {"ncacn_ip_tcp:h[,assoc_group_id=0x123456789]", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        {"ncacn_ip_tcp:h[,assoc_group_id=0x12g]", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        {"ncacn_ip_tcp:h[,assoc_group_id=0x]", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        // ports are decimal 0..65535
	        {"ncacn_ip_tcp:h[65535]", 0, NCACN_IP_TCP, "h", "65535", 0, nullptr},
	        {"ncacn_ip_tcp:h[65536]", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        {"ncacn_ip_tcp:h[0x87]", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        {"ncacn_ip_tcp:h[-1]", NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX)},
	        {"ncalrpc:[EPMAPPER,print]", 0, NCALRPC, nullptr, "EPMAPPER", 0x3, nullptr},
	        {"ncacn_np:h[\\pipe\\x,target_hostname=other,target_principal=p@R,foo=bar]", 0, NCACN_NP, "h",
	         "\\pipe\\x", 0, nullptr},
	        {"ncacn_np:h[\\pipe\\x,target_hostname=h]", 0, NCACN_NP, "h", "\\pipe\\x", 0, "ncacn_np:h[\\pipe\\x]"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		Mem mem;
		struct dcerpc_binding *b = nullptr;
		NTSTATUS status = dcerpc_parse_binding(mem.ctx, c.text, &b);
		ASSERT_EQ(NT_STATUS_V(status), c.status);
		// A failed parse must leave no binding behind; the remaining columns hold only defaults
		// for such a row, hence the continue.
		if (c.status != 0) {
			EXPECT_EQ(b, nullptr);
			continue;
		}
		EXPECT_EQ((int)dcerpc_binding_get_transport(b), c.transport);
		EXPECT_EQ(opt(b, "host"), c.host ? c.host : "<none>");
		EXPECT_EQ(opt(b, "endpoint"), c.endpoint ? c.endpoint : "<none>");
		EXPECT_EQ(dcerpc_binding_get_flags(b), c.flags);
		char *s = dcerpc_binding_string(mem.ctx, b);
		ASSERT_NE(s, nullptr);
		EXPECT_STREQ(s, c.printed ? c.printed : c.text);
		struct dcerpc_binding *again = nullptr;
		// Parses the printed form, not the original text, since the two differ for the normalised
		// rows; the second print must then equal the first.
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_parse_binding(mem.ctx, s, &again)));
		EXPECT_STREQ(dcerpc_binding_string(mem.ctx, again), s) << "printing is stable";
		// The copy is compared through its printed form, which covers the object id, host,
		// endpoint, flags and extra options at once.
		struct dcerpc_binding *dup = dcerpc_binding_dup(mem.ctx, b);
		ASSERT_NE(dup, nullptr);
		EXPECT_STREQ(dcerpc_binding_string(mem.ctx, dup), s);
	}
}

TEST(Binding, OptionsKeepTheirPlaceAndRefuseAmbiguousText)
{
	Mem mem;
	struct dcerpc_binding *b = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_parse_binding(mem.ctx, "ncacn_np:h[,a=1,b=2,c=3]", &b)));
	// Setting an existing option replaces its value where it stands, so b remains between a and c.
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_set_string_option(b, "b", "22")));
	EXPECT_STREQ(dcerpc_binding_string(mem.ctx, b), "ncacn_np:h[,a=1,b=22,c=3]");
	// A null value removes the option, and removing one that was never set, as below, also
	// succeeds.
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_set_string_option(b, "a", nullptr)));
	EXPECT_STREQ(dcerpc_binding_string(mem.ctx, b), "ncacn_np:h[,b=22,c=3]");
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_set_string_option(b, "nosuch", nullptr)));

	// These characters are part of the binding syntax. Stored as they are, b with the value x,y
	// would print as [,b=x,y] and parse back as b=x followed by a separate y. The endpoint is held
	// to the same rule as a free option.
	for (const char *bad : {"x,y", "x[", "x]"}) {
		EXPECT_EQ(NT_STATUS_V(dcerpc_binding_set_string_option(b, "b", bad)),
		          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX))
		        << bad;
		EXPECT_EQ(NT_STATUS_V(dcerpc_binding_set_string_option(b, "endpoint", bad)),
		          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX))
		        << bad;
	}
	// The refused calls must leave the earlier value untouched.
	EXPECT_EQ(opt(b, "b"), "22");
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_set_string_option(b, "host", "")),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX));

	// Cleared first so that ENOENT can only come from the lookup; it is how a caller tells an
	// absent option from a failed allocation, both of which give null.
	errno = 0;
	EXPECT_EQ(dcerpc_binding_copy_string_option(mem.ctx, b, "absent"), nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_STREQ(dcerpc_binding_copy_string_option(mem.ctx, b, "c"), "3");
	// The transport is not stored as text by the caller, yet it can be read through the same
	// string interface.
	EXPECT_STREQ(dcerpc_binding_get_string_option(b, "transport"), "ncacn_np");

	// an ncalrpc socket path longer than a socket address holds is refused, never cut
	struct dcerpc_binding *l = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_parse_binding(mem.ctx, "ncalrpc:", &l)));
	// On Linux the path field of a Unix socket address has 108 bytes: 107 characters and the
	// terminating null just fit, and the 108th character added below leaves no room for the null.
	std::string path(107, 'p');
	EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_set_string_option(l, "endpoint", path.c_str())));
	path += "p";
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_set_string_option(l, "endpoint", path.c_str())),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX));
}

TEST(Binding, TransportChangeDropsEndpointAndGroup)
{
	Mem mem;
	struct dcerpc_binding *b = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_parse_binding(mem.ctx, "ncacn_ip_tcp:h[135,assoc_group_id=0x5]", &b)));
	// Setting the transport the binding already has changes nothing, so endpoint and group
	// survive.
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_set_transport(b, NCACN_IP_TCP)));
	EXPECT_EQ(opt(b, "endpoint"), "135");
	EXPECT_EQ(dcerpc_binding_get_assoc_group_id(b), 5u);
	// A TCP port such as 135 means nothing as a pipe name, and the group went with the old
	// transport, so a real change clears both.
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_set_transport(b, NCACN_NP)));
	EXPECT_EQ(opt(b, "endpoint"), "<none>");
	// 0 is how the numeric getter says that no group is set; the string form must then be absent,
	// not a printed zero.
	EXPECT_EQ(dcerpc_binding_get_assoc_group_id(b), 0u);
	EXPECT_EQ(opt(b, "assoc_group_id"), "<none>");
}

TEST(Binding, AuthInfoFromFlags)
{
	// When two mechanisms are given, spnego wins over ntlm: the result is 9, not the 10 ntlm gives
	// alone. A mechanism without a level gets 5, while seal raises that to 6 and connect lowers it
	// to 2. sign on its own sets the level but leaves the type at 0.
	struct Case {
		const char *options;
		uint8_t type, level;
	} cases[] = {
	        {"", 0, 1},          {"spnego,ntlm", 9, 5},   {"krb5,seal", 16, 6},
	        {"schannel", 68, 5}, {"ntlm,connect", 10, 2}, {"sign", 0, 5},
	};
	for (const Case &c : cases) {
		Mem mem;
		struct dcerpc_binding *b = nullptr;
		// Without options the brackets are left out altogether, so the first row tests a plain
		// binding and not an empty option list.
		std::string text = c.options[0] ? std::string("ncacn_np:[,") + c.options + "]" : "ncacn_np:";
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_parse_binding(mem.ctx, text.c_str(), &b))) << text;
		// 99 occurs in no row, so an output that was not written shows up.
		uint8_t type = 99, level = 99;
		dcerpc_binding_get_auth_info(b, &type, &level);
		EXPECT_EQ(type, c.type) << text;
		EXPECT_EQ(level, c.level) << text;
	}
}

TEST(Binding, TransportLookups)
{
	// Names are matched without regard to case, and a null name gives the unknown transport.
	EXPECT_EQ(dcerpc_transport_by_name("NCACN_IP_TCP"), NCACN_IP_TCP);
	EXPECT_EQ(dcerpc_transport_by_name(nullptr), NCA_UNKNOWN);
	EXPECT_EQ(dcerpc_transport_by_endpoint_protocol(0x20), NCACN_UNIX_STREAM);
	EXPECT_EQ(dcerpc_transport_by_endpoint_protocol(0x18), NCACN_AT_DSP);
	EXPECT_EQ(dcerpc_transport_by_endpoint_protocol(0x1c), NCACN_VNS_SPP);
	// A protocol that no transport uses gives -1, compared as an int because the enum has no name
	// for it here.
	EXPECT_EQ((int)dcerpc_transport_by_endpoint_protocol(0x33), -1);
	EXPECT_STREQ(derpc_transport_string_by_transport(NCACN_SPX), "ncacn_spx");
	// A value outside the table gives null, so callers must check before they print it.
	EXPECT_EQ(derpc_transport_string_by_transport((enum dcerpc_transport_t)99), nullptr);
}

// The expected tower for epm_binding, with spaces that hex() skips. The 2-byte floor count is
// followed by five floors of 25, 25, 7, 7 and 9 bytes, which makes 2 + 73 = 75.
const char *const tower75 = "0500"
                            "1300 0d 0883afe11f5dc91191a408002b14a0fa 0300 0200 0000"
                            "1300 0d 045d888aeb1cc9119fe808002b104860 0200 0200 0000"
                            "0100 0b 0200 0000"
                            "0100 07 0200 0087"
                            "0100 09 0400 c0000201";

// Returns null on failure, so each test asserts on the result first. The binding belongs to mem,
// as does one abandoned halfway, and needs no free of its own.
struct dcerpc_binding *epm_binding(HPOOL_CTX *mem)
{
	struct dcerpc_binding *b = nullptr;
	if (!NT_STATUS_IS_OK(dcerpc_parse_binding(mem, "ncacn_ip_tcp:192.0.2.1[135]", &b))) {
		return nullptr;
	}
	struct ndr_syntax_id syntax = ndr_table_epmapper.syntax_id;
	if (!NT_STATUS_IS_OK(dcerpc_binding_set_abstract_syntax(b, &syntax))) {
		return nullptr;
	}
	return b;
}

TEST(Tower, EndpointMapperExampleIs75Bytes)
{
	Mem mem;
	struct dcerpc_binding *b = epm_binding(mem.ctx);
	ASSERT_NE(b, nullptr);
	struct epm_twr_t twr = {};
	// tower_length is left at 0 here, yet 75 is expected on the wire: the push derives the length
	// from the floors.
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_build_tower(mem.ctx, b, &twr.tower)));
	DATA_BLOB blob;
	ASSERT_EQ(ndr_push_struct_blob(&blob, mem.ctx, &twr, korvi::ndr::push_fn<ndr_push_epm_twr_t>), NDR_ERR_SUCCESS);
	// Two counts come before the tower, tower_length and the size of the sub-record, and both are
	// 0x4b, which is 75.
	Bytes want = hex("4b000000 4b000000");
	Bytes t = hex(tower75);
	want.insert(want.end(), t.begin(), t.end());
	EXPECT_EQ(Bytes(blob.data, blob.data + blob.length), want);

	struct epm_twr_t back = {};
	ASSERT_EQ(ndr_pull_struct_blob_all(&blob, mem.ctx, &back, korvi::ndr::pull_fn<ndr_pull_epm_twr_t>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(back.tower_length, 75u);
	struct dcerpc_binding *from = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_from_tower(mem.ctx, &back.tower, &from)));
	// The abstract syntax appears as an option because it was carried in the first floor; the
	// endpoint 135 and the host are rebuilt from the last two floors.
	EXPECT_STREQ(dcerpc_binding_string(mem.ctx, from),
	             "ncacn_ip_tcp:192.0.2.1[135,abstract_syntax=e1af8308-5d1f-11c9-91a4-08002b14a0fa/0x00000003]");
	EXPECT_STREQ(epm_floor_string(mem.ctx, &back.tower.floors[1]), "NDR");
	EXPECT_STREQ(epm_floor_string(mem.ctx, &back.tower.floors[3]), "TCP:135");
	EXPECT_STREQ(epm_floor_string(mem.ctx, &back.tower.floors[4]), "IP:192.0.2.1");
}

TEST(Tower, ReadingEdgeCases)
{
	Mem mem;
	struct dcerpc_binding *b = epm_binding(mem.ctx);
	ASSERT_NE(b, nullptr);
	struct epm_tower tower = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_build_tower(mem.ctx, b, &tower)));
	struct dcerpc_binding *out = nullptr;

	struct epm_tower t = tower;
	// Only the count changes. Fewer than four floors is refused as malformed, while four floors
	// that match no transport, just below, give a different status.
	t.num_floors = 3;
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_from_tower(mem.ctx, &t, &out)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));

	// four floors: no transport row has two protocols NCACN, TCP
	t.num_floors = 4;
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_from_tower(mem.ctx, &t, &out)), NT_STATUS_V(NT_STATUS_NOT_SUPPORTED));

	t = tower;
	// Port 0 means that no endpoint is known, so the option must be absent rather than read "0".
	t.floors[3].rhs.tcp.port = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_from_tower(mem.ctx, &t, &out)));
	EXPECT_EQ(opt(out, "endpoint"), "<none>");

	// an ncalrpc tower has four floors and no host
	struct dcerpc_binding *l = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_parse_binding(mem.ctx, "ncalrpc:[EPMAPPER]", &l)));
	struct epm_tower lt = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_build_tower(mem.ctx, l, &lt)));
	ASSERT_EQ(lt.num_floors, 4);
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_from_tower(mem.ctx, &lt, &out)));
	EXPECT_STREQ(dcerpc_binding_string(mem.ctx, out), "ncalrpc:[EPMAPPER]");

	// an endpoint that would parse back differently is refused
	lt.floors[3].rhs.named_pipe.path = "x,y";
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_from_tower(mem.ctx, &lt, &out)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER_MIX));

	struct dcerpc_binding *bad = nullptr;
	// A bare host parses but names no transport, so there is no set of floors to build.
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_parse_binding(mem.ctx, "h", &bad)));
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_build_tower(mem.ctx, bad, &t)), NT_STATUS_V(NT_STATUS_UNSUCCESSFUL));
}

TEST(Tower, PortPastSixteenBitsIsRefused)
{
	// a VINES floor takes its port from the binding's host, which no port
	// check sees; one past 16 bits would go out as another port
	Mem mem;
	// Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, 65536 would become 0 and -1 would
	// become 65535. The first row keeps the largest valid port working.
	struct Case {
		const char *binding;
		bool ok;
		uint16_t port;
	} cases[] = {
	        {"ncacn_vns_ssp:65535[x]", true, 65535},
	        {"ncacn_vns_ssp:70000[x]", false, 0},
	        {"ncacn_vns_ipc:65536[x]", false, 0},
	        {"ncacn_vns_ipc:-1[x]", false, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.binding);
		struct dcerpc_binding *b = nullptr;
		// Parsing succeeds even for the bad rows, because the number stands in the host position;
		// the refusal has to come from building the tower.
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_parse_binding(mem.ctx, c.binding, &b)));
		struct epm_tower t = {};
		NTSTATUS status = dcerpc_binding_build_tower(mem.ctx, b, &t);
		ASSERT_EQ(NT_STATUS_IS_OK(status), c.ok);
		// After a failure the floors may not exist, so they are read only for the accepted row.
		if (c.ok) {
			EXPECT_EQ(t.floors[4].rhs.vines_spp.port, c.port);
		}
	}
}

TEST(Tower, PullsOddFloorsAndPushesThemBack)
{
	Mem mem;
	// protocol 0x1e with 3 unknown bytes, TCP with 4 bytes (2 skipped), NETBEUI with one stray byte
	Bytes tower = hex("0300 0100 1e 0300 aabbcc 0100 07 0400 0087ffff 0100 12 0100 99");
	Bytes blob_bytes = hex("19000000 19000000");
	blob_bytes.insert(blob_bytes.end(), tower.begin(), tower.end());
	blob_bytes.push_back(0); // to the next multiple of 4
	// The appended byte is stored but not announced: 8 + 25 + 1 bytes are in the vector and the
	// blob's length is 33.
	DATA_BLOB blob = {blob_bytes.data(), blob_bytes.size() - 1};
	struct epm_twr_t twr = {};
	ASSERT_EQ(ndr_pull_struct_blob(&blob, mem.ctx, &twr, korvi::ndr::pull_fn<ndr_pull_epm_twr_t>), NDR_ERR_SUCCESS);
	ASSERT_EQ(twr.tower.num_floors, 3);
	EXPECT_EQ(twr.tower.floors[0].rhs.unknown.length, 3u);
	EXPECT_EQ(twr.tower.floors[1].rhs.tcp.port, 135);
	// The three unknown bytes are kept in the floor and survive the push below, but the printed
	// form does not show them.
	EXPECT_STREQ(epm_floor_string(mem.ctx, &twr.tower.floors[0]), "UNK(1e):");
	DATA_BLOB out;
	// Pushing writes only what the floors hold: the two surplus TCP bytes and the stray NETBEUI
	// byte are gone, so both counts drop from 25 to 22, which is 0x16.
	ASSERT_EQ(ndr_push_struct_blob(&out, mem.ctx, &twr, korvi::ndr::push_fn<ndr_push_epm_twr_t>), NDR_ERR_SUCCESS);
	EXPECT_EQ(Bytes(out.data, out.data + out.length),
	          hex("16000000 16000000 0300 0100 1e 0300 aabbcc 0100 07 0200 0087 0100 12 0000"));

	// a sub-record count other than tower_length is taken as given
	Bytes odd = hex("01000000 02000000 0000");
	DATA_BLOB ob = {odd.data(), odd.size()};
	struct epm_twr_t t2 = {};
	ASSERT_EQ(ndr_pull_struct_blob_all(&ob, mem.ctx, &t2, korvi::ndr::pull_fn<ndr_pull_epm_twr_t>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(t2.tower_length, 1u);
	EXPECT_EQ(t2.tower.num_floors, 0);
}

TEST(Tower, MapRequestIs132Bytes)
{
	Mem mem;
	struct dcerpc_binding *b = epm_binding(mem.ctx);
	ASSERT_NE(b, nullptr);
	struct epm_twr_t twr = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_build_tower(mem.ctx, b, &twr.tower)));
	struct GUID object = ndr_table_epmapper.syntax_id.uuid;
	struct policy_handle handle = {};
	struct epm_Map r = {};
	r.in.object = &object;
	r.in.map_tower = &twr;
	r.in.entry_handle = &handle;
	r.in.max_towers = 1;
	struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
	// Only the request direction is marshalled, so the out fields of r can stay unset.
	ASSERT_EQ(ndr_push_epm_Map(push, NDR_IN, &r), NDR_ERR_SUCCESS);
	// The object takes 4 bytes of pointer and 16 of GUID. At 20 come the tower pointer and its two
	// counts, at 32 the 75 tower bytes, at 107 one byte of padding. The handle fills 108 to 127
	// and max_towers ends the request at 132.
	ASSERT_EQ(push->offset, 132u);
	EXPECT_EQ(Bytes(push->data, push->data + 4), hex("01000000"));
	// The second pointer is numbered 2, after the 1 given to the object's pointer; 0x4b is again
	// the tower's 75 bytes, in both counts.
	EXPECT_EQ(Bytes(push->data + 20, push->data + 32), hex("02000000 4b000000 4b000000"));
	// The tower ends at the odd offset 107, so one zero byte brings the handle to a multiple of 4.
	EXPECT_EQ(push->data[107], 0);
	EXPECT_EQ(Bytes(push->data + 128, push->data + 132), hex("01000000"));
}

TEST(Binding, DefaultEndpoints)
{
	Mem mem;
	EXPECT_STREQ(dcerpc_default_transport_endpoint(mem.ctx, NCA_UNKNOWN, &ndr_table_epmapper), "epmapper");
	EXPECT_STREQ(dcerpc_default_transport_endpoint(mem.ctx, NCACN_NP, &ndr_table_epmapper), "epmapper");
	// The same interface answers by transport: a port number here and the local endpoint name, in
	// capitals, for ncalrpc.
	EXPECT_STREQ(dcerpc_default_transport_endpoint(mem.ctx, NCACN_IP_TCP, &ndr_table_epmapper), "135");
	EXPECT_STREQ(dcerpc_default_transport_endpoint(mem.ctx, NCALRPC, &ndr_table_epmapper), "EPMAPPER");
	// rpcecho's TCP endpoint names no port
	EXPECT_EQ(dcerpc_default_transport_endpoint(mem.ctx, NCACN_IP_TCP, &ndr_table_rpcecho), nullptr);
}

TEST(Binding, AllocationFailuresAreCleanErrors)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *mem) {
		struct dcerpc_binding *b = nullptr;
		// The text has an object id, a host, an endpoint, a flag and two free options, so that the
		// parser has many separate allocations to lose.
		NTSTATUS status = dcerpc_parse_binding(
		        mem, "12345678-1234-1234-1234-123456789abc@ncacn_np:h[\\pipe\\x,sign,a=1,b=2]", &b);
		// A failed parse hands back no binding, so this path has nothing to free.
		if (!NT_STATUS_IS_OK(status)) {
			EXPECT_EQ(NT_STATUS_V(status), NT_STATUS_V(NT_STATUS_NO_MEMORY));
			return false;
		}
		// Everything derived from the binding is put under it, so freeing b releases the string,
		// the copy and the tower in one step.
		char *s = dcerpc_binding_string(b, b);
		struct dcerpc_binding *d = dcerpc_binding_dup(b, b);
		struct epm_tower t = {};
		NTSTATUS ts = dcerpc_binding_build_tower(b, b, &t);
		// The three results are checked together: the string and the copy report failure as null,
		// the tower by its status. Each call thus also runs after an earlier one may have failed,
		// and must not depend on it.
		if (s == nullptr || d == nullptr || !NT_STATUS_IS_OK(ts)) {
			hpool_free(b);
			return false;
		}
		// On a run that reports success the text must be complete; an option lost to a swallowed
		// allocation failure would be missing here.
		EXPECT_STREQ(s, "12345678-1234-1234-1234-123456789abc@ncacn_np:h[\\pipe\\x,sign,a=1,b=2]");
		return true;
	});
}

} // namespace
