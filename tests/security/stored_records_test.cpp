// Stored records: server id, SMB2 lease, DOS attributes, EAs, the NT ACL
// and the NFSv4 ACL blob, with their documented layouts.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/gen/ndr_nfs4acl.h>
#include <korvi/gen/ndr_server_id.h>
#include <korvi/gen/ndr_xattr.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "ndr/typed_fn.h"

using korvi::test::hex;
using korvi::test::unhex;

namespace {

using sectest::Ctx;

template <typename T>
std::string push_hex(HPOOL_CTX *mem, const T *r, ndr_push_flags_fn_t fn, enum ndr_err_code want = NDR_ERR_SUCCESS)
{
	DATA_BLOB b = {};
	EXPECT_EQ(ndr_push_struct_blob(&b, mem, r, fn), want);
	return want == NDR_ERR_SUCCESS ? hex(b.data, b.length) : "";
}

TEST(StoredRecords, ServerIdAndLease)
{
	Ctx c;
	struct server_id id = {0x0000000100000002ULL, 3, 4, 5};
	EXPECT_EQ(push_hex(c.mem, &id, korvi::ndr::push_fn<ndr_push_server_id>), "0200000001000000"
	                                                                         "03000000"
	                                                                         "04000000"
	                                                                         "0500000000000000");
	struct smb2_lease l = {};
	l.lease_version = 2;
	l.lease_epoch = 7;
	l.lease_state = SMB2_LEASE_READ | SMB2_LEASE_HANDLE | SMB2_LEASE_WRITE;
	std::string h = push_hex(c.mem, &l, korvi::ndr::push_fn<ndr_push_smb2_lease>);
	ASSERT_EQ(h.size(), 52u * 2);
	EXPECT_EQ(h.substr(96, 8), "02000700");
}

TEST(StoredRecords, DosAttrib)
{
	Ctx c;
	struct xattr_DosAttrib a = {};
	struct Row {
		uint16_t version;
		size_t size;
	} rows[] = {{3, 48}, {1, 44}, {0xFFFF, 8}, {2, 57}};
	for (const auto &r : rows) {
		a.version = r.version;
		a.info.oldinfo2.name = "";
		EXPECT_EQ(push_hex(c.mem, &a, korvi::ndr::push_fn<ndr_push_xattr_DosAttrib>).size(), r.size * 2)
		        << r.version;
	}
	auto bad =
	        unhex("0300010000000000000000000000000000000000000000000000000000000000000000000000000000000000000000");
	DATA_BLOB in = {bad.data(), bad.size()};
	EXPECT_EQ(ndr_pull_struct_blob(&in, c.mem, &a, korvi::ndr::pull_fn<ndr_pull_xattr_DosAttrib>),
	          NDR_ERR_BAD_SWITCH);

	struct xattr_DOSATTRIB d = {};
	d.version = 1;
	d.info.info1.attrib = 0x20;
	std::string h = push_hex(c.mem, &d, korvi::ndr::push_fn<ndr_push_xattr_DOSATTRIB>);
	EXPECT_EQ(h.substr(0, 16), "3078323000000100"); // the u16 is 2-aligned
	d.version = 3;
	d.info.info3.valid_flags = 0;
	h = push_hex(c.mem, &d, korvi::ndr::push_fn<ndr_push_xattr_DOSATTRIB>);
	EXPECT_EQ(h.substr(0, 8), "00000300");
	d.version = 0xFFFF;
	d.info.compatinfoFFFF.attrib = 0x10;
	EXPECT_EQ(push_hex(c.mem, &d, korvi::ndr::push_fn<ndr_push_xattr_DOSATTRIB>), "3078313000");

	auto text = unhex("3078313000");
	in = {text.data(), text.size()};
	struct xattr_DOSATTRIB back = {};
	ASSERT_EQ(ndr_pull_struct_blob(&in, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_xattr_DOSATTRIB>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(back.version, 0xFFFF);
	EXPECT_EQ(back.info.compatinfoFFFF.attrib, 0x10u);
	EXPECT_STREQ(back.attrib_hex, "0x10");
	auto ffff = unhex("307831300000ffff");
	in = {ffff.data(), ffff.size()};
	EXPECT_EQ(ndr_pull_struct_blob(&in, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_xattr_DOSATTRIB>),
	          NDR_ERR_BAD_SWITCH);
}

TEST(StoredRecords, EasNtaclKvf)
{
	Ctx c;
	struct xattr_DosEAs eas = {};
	EXPECT_EQ(push_hex(c.mem, &eas, korvi::ndr::push_fn<ndr_push_xattr_DosEAs>), "0000000000000000");
	struct kvf_xattrs kx = {};
	EXPECT_EQ(push_hex(c.mem, &kx, korvi::ndr::push_fn<ndr_push_kvf_xattrs>), "00000000");
	struct xattr_NTACL acl = {};
	acl.version = 1;
	EXPECT_EQ(push_hex(c.mem, &acl, korvi::ndr::push_fn<ndr_push_xattr_NTACL>), "0100010000000000");
	acl.version = 5;
	push_hex(c.mem, &acl, korvi::ndr::push_fn<ndr_push_xattr_NTACL>, NDR_ERR_BAD_SWITCH);
}

TEST(StoredRecords, Nfs4Acl)
{
	Ctx c;
	struct nfs4ace aces[3] = {};
	aces[0].e_who = "";
	aces[1].e_who = "abc";
	aces[2].e_who = "abcd";
	uint8_t junk[3] = {1, 2, 3};
	aces[0]._pad = DATA_BLOB{junk, 3};
	struct nfs4acl acl = {};
	acl.a_count = 0;
	EXPECT_EQ(push_hex(c.mem, &acl, korvi::ndr::push_fn<ndr_push_nfs4acl>).size(), 32u);
	acl.a_count = 3;
	acl.ace = aces;
	std::string h = push_hex(c.mem, &acl, korvi::ndr::push_fn<ndr_push_nfs4acl>);
	ASSERT_EQ(h.size(), (16u + 16u + 16u + 20u) * 2);
	EXPECT_EQ(h.substr(4, 4), "0003");
	EXPECT_EQ(h.substr(32 + 24, 8), "00000000"); // zero padding whatever _pad held
	auto b = unhex(h);
	b.resize(b.size() - 3); // the last entry's padding cut off
	DATA_BLOB in = {b.data(), b.size()};
	struct nfs4acl back = {};
	ASSERT_EQ(ndr_pull_struct_blob(&in, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_nfs4acl>), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.ace[2].e_who, "abcd");
}

} // namespace
