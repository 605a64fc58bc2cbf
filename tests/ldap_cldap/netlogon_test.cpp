// What the netlogon ping reads and sends, from responses packed by hand
// field by field: SAM logon responses read by their version word, written
// back, mapped to the extended form, the mailslot envelope, the debug file
// of an unreadable from-PDC packet, and the NDR-escaped filter values.
#include <gtest/gtest.h>

#include <korvi/cldap.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/security.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/alloc_fail.h"
#include "common/temp_dir.h"
#include "ldap_cldap/cldap_util.h"

namespace {

using namespace korvi::test::cldap;

// Feeds hand-packed packets to the netlogon readers and checks the records, the bytes written back
// and the mapping to the extended form, then does the same for the mailslot envelope and the
// filter value encoders. Most tests take a pool from ctx_guard, which frees it with all parsed
// strings at the end of the scope, so a record must not be used beyond its guard. Packets go
// through pull into a record, and some go on through push and pull again. The debug file test
// changes the working directory and the global debug level, and puts both back.
struct ctx_guard {
	HPOOL_CTX *ctx = hpool_new(nullptr);
	~ctx_guard() { hpool_free(ctx); }
};

// Parses bytes into r with ctx as the memory context. Callers pass temporaries that are gone after
// the statement and read the strings later, so the record may not point into bytes. Zeroing r
// first also lets a test reuse one record for several packets.
NTSTATUS pull(HPOOL_CTX *ctx, const B &bytes, netlogon_samlogon_response *r)
{
	memset(r, 0, sizeof(*r));
	DATA_BLOB blob = data_blob_const(bytes.data(), bytes.size());
	return pull_netlogon_samlogon_response(&blob, ctx, r);
}

// Building a std::string from a null pointer is undefined, so a missing field becomes a visible
// text that simply fails the comparison.
std::string s(const char *p)
{
	return p != nullptr ? p : "<null>";
}

TEST(NetlogonResponse, VersionWordChoosesTheRecord)
{
	// The last 8 bytes decide: a 32-bit version word and two 16-bit tokens of FFFF, so 7 bytes are
	// too few. Of the low three bits the highest one set wins: 3 (1 and 2) is read as record 2,
	// and 6 (2 and 4) as record 4.
	struct row {
		const char *what;
		B bytes;
		NTSTATUS status;
		uint32_t version;
	} rows[] = {
	        {"7 bytes", B(7, 0xFF), NT_STATUS_BUFFER_TOO_SMALL, 0},
	        {"version 0", packer().tail(0).b, NT_STATUS_INVALID_NETWORK_RESPONSE, 0},
	        {"tokens not FFFF", packer().u32(1).u16(0xFFFF).u16(0xFFFE).b, NT_STATUS_INVALID_NETWORK_RESPONSE, 0},
	        {"version 1", nt4_response(), NT_STATUS_OK, 1},
	        {"version 3 is version 5", nt5_response(3), NT_STATUS_OK, 2},
	        {"version 6 is extended", ex_response(6, false, false), NT_STATUS_OK, 4},
	        {"extended with ip", ex_response(0xE, true, false), NT_STATUS_OK, 4},
	        {"extended with ip and site", ex_response(0x1E, true, true), NT_STATUS_OK, 4},
	        // the address travels although the version word does not say so
	        {"address without its bit", ex_response(0x16, true, true), NT_STATUS_OK, 4},
	        {"version 1 with trailing bytes", packer().raw(nt4_response()).raw({0}).tail(1).b,
	         NT_STATUS_INVALID_NETWORK_RESPONSE, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		ctx_guard g;
		netlogon_samlogon_response resp;
		NTSTATUS st = pull(g.ctx, r.bytes, &resp);
		// A failing row with version 0 is refused at the tail, and its status must match exactly.
		// A failing row with another version got past the tail and failed in the record itself,
		// where any error will do.
		if (r.status == NT_STATUS_OK || r.version == 0) {
			EXPECT_EQ(NT_STATUS_V(r.status), NT_STATUS_V(st));
		} else {
			EXPECT_FALSE(NT_STATUS_IS_OK(st));
		}
		if (NT_STATUS_IS_OK(st)) {
			EXPECT_EQ(r.version, resp.response_version);
		}
	}
}

TEST(NetlogonResponse, ExtendedFieldsAndNameCompression)
{
	ctx_guard g;
	netlogon_samlogon_response r;
	ASSERT_TRUE(NT_STATUS_IS_OK(pull(g.ctx, ex_response(0x1E, true, true), &r)));
	const NETLOGON_SAM_LOGON_RESPONSE_EX &ex = r.data.nt5_ex;
	EXPECT_EQ(LOGON_SAM_LOGON_RESPONSE_EX, ex.command);
	EXPECT_EQ(0x3FDu, (uint32_t)ex.server_type);
	// On the wire the GUID starts 04 03 02 01, and its first field is little-endian, hence
	// 0x01020304.
	EXPECT_EQ(0x01020304u, ex.domain_uuid.time_low);
	EXPECT_EQ("korvi.test", s(ex.forest));
	// This name travels as a two-byte pointer to offset 24, where the forest name starts: 2 + 2 +
	// 4 bytes of header and 16 of GUID come before it.
	EXPECT_EQ("korvi.test", s(ex.dns_domain));
	EXPECT_EQ("dc1.korvi.test", s(ex.pdc_dns_name));
	EXPECT_EQ("KORVI", s(ex.domain_name));
	EXPECT_EQ("DC1", s(ex.pdc_name));
	EXPECT_EQ("Default-First-Site-Name", s(ex.client_site));
	EXPECT_EQ("192.168.1.2", s(ex.sockaddr.pdc_ip));
	EXPECT_EQ("Other-Site", s(ex.next_closest_site));
	EXPECT_EQ(0x1Eu, (uint32_t)ex.nt_version);

	netlogon_samlogon_response v5;
	ASSERT_TRUE(NT_STATUS_IS_OK(pull(g.ctx, nt5_response(2), &v5)));
	EXPECT_EQ("\\\\DC1", s(v5.data.nt5.pdc_name));
	EXPECT_EQ("KORVI", s(v5.data.nt5.domain_name));
	EXPECT_EQ("dc1.korvi.test", s(v5.data.nt5.pdc_dns_name));
	// The bytes C0 A8 01 02 load as 0x0201A8C0, and printing starts from the high byte, 2.
	EXPECT_EQ("2.1.168.192", s(v5.data.nt5.pdc_ip)); // this record's address is little-endian
}

TEST(NetlogonResponse, PushWritesTheLayoutItRead)
{
	const B inputs[] = {nt4_response(), nt5_response(2), ex_response(6, false, false),
	                    ex_response(0x1E, true, true)};
	for (const B &in : inputs) {
		ctx_guard g;
		netlogon_samlogon_response r;
		ASSERT_TRUE(NT_STATUS_IS_OK(pull(g.ctx, in, &r)));
		DATA_BLOB out;
		ASSERT_TRUE(NT_STATUS_IS_OK(push_netlogon_samlogon_response(&out, g.ctx, &r)));
		netlogon_samlogon_response again;
		// The written bytes are read again instead of being compared, because a DNS name can be
		// written in full or as a pointer and both are valid.
		ASSERT_TRUE(NT_STATUS_IS_OK(pull(g.ctx, B(out.data, out.data + out.length), &again)));
		EXPECT_EQ(r.response_version, again.response_version);
		// The version 1 record holds no DNS names, so here the output must equal the input byte
		// for byte.
		if (in == nt4_response()) {
			EXPECT_EQ(in, B(out.data, out.data + out.length));
		}
	}
	ctx_guard g;
	netlogon_samlogon_response bad;
	memset(&bad, 0, sizeof(bad));
	// Records carry version 1, 2 or 4; with 8 the writer has no layout to choose and must refuse.
	bad.response_version = 8;
	DATA_BLOB out = data_blob_null;
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_INVALID_PARAMETER),
	          NT_STATUS_V(push_netlogon_samlogon_response(&out, g.ctx, &bad)));
}

TEST(NetlogonResponse, MapToExtended)
{
	ctx_guard g;
	netlogon_samlogon_response r;
	ASSERT_TRUE(NT_STATUS_IS_OK(pull(g.ctx, nt4_response(), &r)));
	// The mapping works in place. A version 1 record has no DNS names and no GUID, so those fields
	// must come out null and zero, while the server name keeps its leading backslashes.
	map_netlogon_samlogon_response(&r);
	EXPECT_EQ(4u, r.response_version);
	EXPECT_EQ("KORVI", s(r.data.nt5_ex.domain_name));
	EXPECT_EQ("\\\\DC1", s(r.data.nt5_ex.pdc_name));
	EXPECT_EQ(nullptr, r.data.nt5_ex.dns_domain);
	EXPECT_EQ(nullptr, r.data.nt5_ex.forest);
	EXPECT_TRUE(GUID_all_zero(&r.data.nt5_ex.domain_uuid));

	ASSERT_TRUE(NT_STATUS_IS_OK(pull(g.ctx, nt5_response(2), &r)));
	map_netlogon_samlogon_response(&r);
	EXPECT_EQ(4u, r.response_version);
	EXPECT_EQ("dc1.korvi.test", s(r.data.nt5_ex.pdc_dns_name));
	// The address text is carried over as it was read, reversed bytes included.
	EXPECT_EQ("2.1.168.192", s(r.data.nt5_ex.sockaddr.pdc_ip));
	EXPECT_EQ(0x01020304u, r.data.nt5_ex.domain_uuid.time_low);

	ASSERT_TRUE(NT_STATUS_IS_OK(pull(g.ctx, ex_response(0x1E, true, true), &r)));
	netlogon_samlogon_response before = r;
	map_netlogon_samlogon_response(&r);
	// A record that is already extended must stay untouched, down to the pointer values, which
	// this comparison covers too.
	EXPECT_EQ(0, memcmp(&before, &r, sizeof(r)));
}

TEST(NetlogonResponse, MailslotEnvelope)
{
	// Command 12 and the 8-bit name take 6 bytes, so the UTF-16 names start at an even offset
	// without padding. They add 8 and 12 bytes, making 26, which is rounded up to 28 before the
	// 8-byte tail, 36 in all.
	B from_pdc = packer().u16(12).raw({'D', 'C', '1', 0}).b;
	if (from_pdc.size() % 2)
		from_pdc.push_back(0);
	from_pdc = packer().raw(from_pdc).utf16z("DC1").utf16z("KORVI").b;
	// the record is not packed: its version word sits on a 4-byte boundary
	from_pdc.resize((from_pdc.size() + 3) & ~size_t{3}, 0);
	from_pdc = packer().raw(from_pdc).tail(1).b;
	struct row {
		const char *what;
		B bytes;
		NTSTATUS status;
		// Checked for failing rows too: 99 means the packet was refused before its kind was
		// settled, while the bad tail row already has type 1 when its parse fails.
		uint32_t type;
	} rows[] = {
	        {"3 bytes", {6, 0, 'A'}, NT_STATUS_INVALID_NETWORK_RESPONSE, 99},
	        {"a request", packer().u16(18).u16(0).u32(0).b, NT_STATUS_INVALID_NETWORK_RESPONSE, 99},
	        {"query 7", packer().u16(7).u16(0).u32(0).b, NT_STATUS_INVALID_NETWORK_RESPONSE, 99},
	        {"response2 with trailing bytes", packer().u16(6).raw({'D', 'C', '1', 0}).u16(0xFFFF).u32(7).b,
	         NT_STATUS_OK, 2},
	        {"from pdc", from_pdc, NT_STATUS_OK, 0},
	        {"sam logon", ex_response(6, false, false), NT_STATUS_OK, 1},
	        {"sam logon, bad tail", packer().u16(19).u32(6).u16(0).u16(0).b, NT_STATUS_INVALID_NETWORK_RESPONSE, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		ctx_guard g;
		nbt_netlogon_response resp;
		memset(&resp, 0, sizeof(resp));
		// 99 marks "not set"; copied as bytes, never loaded as an enumeration
		uint32_t unset = 99, got = 0;
		memcpy(&resp.response_type, &unset, sizeof(unset));
		DATA_BLOB blob = data_blob_const(r.bytes.data(), r.bytes.size());
		EXPECT_EQ(NT_STATUS_V(r.status), NT_STATUS_V(pull_nbt_netlogon_response(&blob, g.ctx, &resp)));
		memcpy(&got, &resp.response_type, sizeof(got));
		EXPECT_EQ(r.type, got);
		// After a failed read the record may be partly filled, so only good ones are written back.
		if (!NT_STATUS_IS_OK(r.status))
			continue;
		DATA_BLOB out;
		ASSERT_TRUE(NT_STATUS_IS_OK(push_nbt_netlogon_response(&out, g.ctx, &resp)));
		// Only the from-PDC packet has to come back byte for byte; for the other kinds it is
		// enough that writing succeeds.
		if (r.type == 0) {
			EXPECT_EQ(r.bytes, B(out.data, out.data + out.length));
		}
	}
	ctx_guard g;
	nbt_netlogon_response bad;
	memset(&bad, 0, sizeof(bad));
	// The rows above yield types 0 to 2. The writer has to check the value itself, as the
	// enumeration does not keep 3 out.
	bad.response_type = (enum nbt_netlogon_response_type)3;
	DATA_BLOB out = data_blob_null;
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_INVALID_NETWORK_RESPONSE),
	          NT_STATUS_V(push_nbt_netlogon_response(&out, g.ctx, &bad)));
}

// An unreadable from-PDC packet is saved at debug level 10, but never
// through a link planted in the current directory.
TEST(NetlogonResponse, DebugFileFollowsNoLink)
{
	korvi::test::temp_dir dir("cldap-dat");
	ASSERT_TRUE(dir.ok());
	std::string victim = dir.write("victim", "keep");
	ASSERT_EQ(0, symlink(victim.c_str(), dir.file("netlogon.dat").c_str()));
	char old_cwd[4096];
	ASSERT_NE(nullptr, getcwd(old_cwd, sizeof(old_cwd)));
	// The debug file is created under a relative name, so the working directory decides where it
	// lands and has to be the one holding the link.
	ASSERT_EQ(0, chdir(dir.path().c_str()));
	int old_level = DEBUGLEVEL_CLASS[0];
	DEBUGLEVEL_CLASS[0] = 10;
	B bad = packer().u16(12).raw({'D', 'C'}).b; // no terminator anywhere
	ctx_guard g;
	nbt_netlogon_response resp;
	DATA_BLOB blob = data_blob_const(bad.data(), bad.size());
	EXPECT_FALSE(NT_STATUS_IS_OK(pull_nbt_netlogon_response(&blob, g.ctx, &resp)));
	struct stat st;
	EXPECT_EQ(0, stat(victim.c_str(), &st));
	EXPECT_EQ(4, st.st_size);

	// With no file there, one of mode 0600 appears holding the packet.
	ASSERT_EQ(0, unlink("netlogon.dat"));
	EXPECT_FALSE(NT_STATUS_IS_OK(pull_nbt_netlogon_response(&blob, g.ctx, &resp)));
	DEBUGLEVEL_CLASS[0] = old_level;
	// lstat does not follow links, so the type check that comes next is about the entry itself and
	// not about a target.
	ASSERT_EQ(0, lstat("netlogon.dat", &st));
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(0600u, st.st_mode & 0777);
	EXPECT_EQ((off_t)bad.size(), st.st_size);
	// The working directory belongs to the whole process, so later tests with relative paths
	// depend on this step.
	ASSERT_EQ(0, chdir(old_cwd));
}

TEST(NetlogonResponse, AllocationFailures)
{
	const B inputs[] = {nt4_response(), nt5_response(2), ex_response(0x16, true, true),
	                    ex_response(0x1E, true, true)};
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		for (const B &in : inputs) {
			// One child pool for each input holds both the parsed record and the written bytes.
			// Freeing it before the status is looked at cleans up on success and failure alike.
			HPOOL_CTX *sub = hpool_new(ctx);
			if (sub == nullptr)
				return false;
			netlogon_samlogon_response r;
			NTSTATUS st = pull(sub, in, &r);
			DATA_BLOB out;
			if (NT_STATUS_IS_OK(st))
				st = push_netlogon_samlogon_response(&out, sub, &r);
			hpool_free(sub);
			if (!NT_STATUS_IS_OK(st)) {
				// The inputs are all readable, so running out of memory is the only error a run
				// may report.
				EXPECT_EQ(NT_STATUS_V(NT_STATUS_NO_MEMORY), NT_STATUS_V(st));
				return false;
			}
		}
		return true;
	});
}

TEST(FilterValues, EscapedNdrBytes)
{
	ctx_guard g;
	EXPECT_EQ("\\06\\00\\00\\00", s(ldap_encode_ndr_uint32(g.ctx, 6)));
	// Bytes 44 43 42 41 are the letters DCBA, which go into the filter as they are; only some
	// bytes are escaped.
	EXPECT_EQ("DCBA", s(ldap_encode_ndr_uint32(g.ctx, 0x41424344)));
	// The last byte, 20, is a space and is escaped although it is printable.
	EXPECT_EQ("\\16\\00\\00\\20", s(ldap_encode_ndr_uint32(g.ctx, 0x20000016)));
	struct dom_sid sid;
	ASSERT_TRUE(dom_sid_parse("S-1-5-32", &sid));
	// Revision 1, one sub-authority, the authority 5 in six big-endian bytes, then 32 as the
	// little-endian bytes 20 00 00 00.
	EXPECT_EQ("\\01\\01\\00\\00\\00\\00\\00\\05\\20\\00\\00\\00", s(ldap_encode_ndr_dom_sid(g.ctx, &sid)));
	struct GUID guid;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("01020304-0506-0708-090a-0b0c0d0e0f10", &guid)));
	// The first three GUID fields are little-endian and so appear reversed, while the last eight
	// bytes keep their order.
	EXPECT_EQ("\\04\\03\\02\\01\\06\\05\\08\\07\\09\\0A\\0B\\0C\\0D\\0E\\0F\\10",
	          s(ldap_encode_ndr_GUID(g.ctx, &guid)));
	EXPECT_EQ(nullptr, ldap_encode_ndr_GUID(g.ctx, nullptr));
}

TEST(FilterValues, DecodeGuidTakesTheValue)
{
	for (size_t len : {16u, 15u}) {
		SCOPED_TRACE(len);
		ctx_guard g;
		B bytes = guid_bytes();
		bytes.resize(len, 0);
		struct vrx_val val;
		// The value has to be a pool block of its own, because the decoder takes it over and frees
		// it; a pointer into the vector could not be released that way.
		val.data = static_cast<uint8_t *>(hpool_memdup(g.ctx, bytes.data(), bytes.size()));
		val.length = (uint32_t)len;
		size_t before = hpool_total_blocks(g.ctx);
		struct GUID guid;
		NTSTATUS st = ldap_decode_ndr_GUID(g.ctx, val, &guid);
		if (len == 16) {
			EXPECT_TRUE(NT_STATUS_IS_OK(st));
			EXPECT_EQ(0x01020304u, guid.time_low);
			EXPECT_EQ(0x0506, guid.time_mid);
		} else {
			EXPECT_EQ(NT_STATUS_V(ndr_map_error2ntstatus(NDR_ERR_BUFSIZE)), NT_STATUS_V(st));
		}
		// Exactly one block fewer for both lengths: the value is consumed even when decoding
		// fails, so callers must not touch or free val.data after the call.
		EXPECT_EQ(before - 1, hpool_total_blocks(g.ctx));
	}
}

TEST(FilterValues, AllocationFailures)
{
	struct dom_sid sid;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-500", &sid));
	struct GUID guid;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("01020304-0506-0708-090a-0b0c0d0e0f10", &guid)));
	// The three encoders run even if an earlier one fails, and each result is released on its own,
	// so a single failure must not leave anything of the others on ctx.
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		char *a = ldap_encode_ndr_uint32(ctx, 6);
		char *b = ldap_encode_ndr_dom_sid(ctx, &sid);
		char *c = ldap_encode_ndr_GUID(ctx, &guid);
		bool ok = a != nullptr && b != nullptr && c != nullptr;
		hpool_free(a);
		hpool_free(b);
		hpool_free(c);
		return ok;
	});
}

} // namespace
