// Create contexts, lease payloads and negotiate contexts: wire layouts,
// refusals, and allocation failures in the parsers and builders.

#include <gtest/gtest.h>

#include <korvi/smb2_create_blob.h>

#include <cstring>
#include <functional>
#include <vector>

#include "common/alloc_fail.h"
#include "hpool/hpool_internal.h"
#include "smb/wire.h"
#include "smb/wire_names.h"

using namespace korvi::smb;
using bytes = std::vector<uint8_t>;

namespace {

bytes to_bytes(const DATA_BLOB &b)
{
	return bytes(b.data, b.data + b.length);
}

// One create-context element with the given fields.
bytes element(uint32_t next, uint16_t name_len, uint16_t data_ofs, uint32_t data_len, size_t total,
              const char *name = "ABCD")
{
	bytes e(total, 0);
	put_le32(e.data(), next);
	put_le16(e.data() + 4, 16);
	put_le16(e.data() + 6, name_len);
	put_le16(e.data() + 10, data_ofs);
	put_le32(e.data() + 12, data_len);
	memcpy(e.data() + 16, name, strlen(name) < total - 16 ? strlen(name) : total - 16);
	return e;
}

// The hpool allocations (growing reallocations included) op makes.
size_t allocations(const std::function<void()> &op)
{
	constexpr long armed = 1L << 40;
	korvi::hpool::fail_countdown.store(armed);
	op();
	long left = korvi::hpool::fail_countdown.load();
	korvi::hpool::test_fail_nth(0);
	return size_t(armed - left);
}

} // namespace

TEST(CreateBlobs, PushLayouts)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct smb2_create_blobs b = {0, nullptr};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_add(mem, &b, SMB2_CREATE_TAG_MXAC, data_blob_null)));
	DATA_BLOB out;
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_push(mem, &out, b)));
	bytes want = element(0, 4, 24, 0, 24, SMB2_CREATE_TAG_MXAC);
	EXPECT_EQ(to_bytes(out), want);

	uint8_t data[5] = {1, 2, 3, 4, 5};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_add(mem, &b, SMB2_CREATE_TAG_QFID, data_blob_const(data, 5))));
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_push(mem, &out, b)));
	ASSERT_EQ(out.length, 24u + 29);
	EXPECT_EQ(le32(out.data), 24u);
	EXPECT_EQ(le32(out.data + 24), 0u);
	EXPECT_EQ(le16(out.data + 24 + 10), 24u);
	EXPECT_EQ(memcmp(out.data + 48, data, 5), 0);

	struct smb2_create_blobs parsed = {0, nullptr};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_parse(mem, out, &parsed)));
	ASSERT_EQ(parsed.num_blobs, 2u);
	EXPECT_STREQ(parsed.blobs[1].tag, SMB2_CREATE_TAG_QFID);
	EXPECT_EQ(parsed.blobs[1].data.length, 5u);

	// A blob followed by another whose next offset would pass 32 bits is
	// refused before anything is sized or read (its data is never touched).
	char tag[sizeof(SMB2_CREATE_TAG_QFID)];
	memcpy(tag, SMB2_CREATE_TAG_QFID, sizeof(tag));
	struct smb2_create_blob two[2] = {{tag, {data, UINT32_MAX - 16}}, {tag, data_blob_null}};
	struct smb2_create_blobs wide = {2, two};
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_create_blob_push(mem, &out, wide), NT_STATUS_INVALID_PARAMETER_MIX));

	struct smb2_create_blobs empty = {0, nullptr};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_push(mem, &out, empty)));
	EXPECT_EQ(out.length, 0u);
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_add(mem, &b, SMB2_CREATE_TAG_MXAC, data_blob_const(data, 1))));
	EXPECT_EQ(smb2_create_blob_find(&b, SMB2_CREATE_TAG_MXAC), &b.blobs[0]);
	EXPECT_EQ(smb2_create_blob_find(&b, "mxac"), nullptr);
	hpool_free(mem);
}

// The fields of a list are a caller's to set: a count beside a NULL array
// is no entries, a blob without data no bytes, a blob without a tag is
// refused by the builder, and an add to a list whose count passes its array
// fails instead of leaving unwritten entries behind it.
TEST(CreateBlobs, ListsAsTheirFieldsSay)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint8_t data[3] = {1, 2, 3};
	DATA_BLOB out;

	struct smb2_create_blobs hollow = {4, nullptr};
	EXPECT_EQ(smb2_create_blob_find(&hollow, SMB2_CREATE_TAG_MXAC), nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_push(mem, &out, hollow)));
	EXPECT_EQ(out.length, 0u);
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_add(mem, &hollow, SMB2_CREATE_TAG_MXAC, data_blob_null)));
	ASSERT_EQ(hollow.num_blobs, 1u);
	EXPECT_EQ(smb2_create_blob_find(&hollow, SMB2_CREATE_TAG_MXAC), &hollow.blobs[0]);

	char tag[sizeof(SMB2_CREATE_TAG_QFID)];
	memcpy(tag, SMB2_CREATE_TAG_QFID, sizeof(tag));
	struct smb2_create_blob no_data[1] = {{tag, {nullptr, 40}}};
	struct smb2_create_blobs nd = {1, no_data};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_push(mem, &out, nd)));
	EXPECT_EQ(out.length, 24u); // header and tag, no data
	EXPECT_EQ(le32(out.data + 12), 0u);

	struct smb2_create_blob untagged[2] = {{tag, data_blob_null}, {nullptr, {data, 3}}};
	struct smb2_create_blobs ut = {2, untagged};
	EXPECT_EQ(smb2_create_blob_find(&ut, "none"), nullptr);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_create_blob_push(mem, &out, ut), NT_STATUS_INVALID_PARAMETER_MIX));
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_create_blob_add(mem, &hollow, nullptr, data_blob_null),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_create_blob_add(mem, nullptr, tag, data_blob_null),
	                            NT_STATUS_INVALID_PARAMETER));

	struct smb2_create_blobs past = {0, nullptr};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_add(mem, &past, tag, data_blob_const(data, 3))));
	past.num_blobs = 1000;
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_create_blob_add(mem, &past, tag, data_blob_null), NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(past.num_blobs, 1000u);

	struct smb2_negotiate_contexts none = {7, nullptr};
	EXPECT_EQ(smb2_negotiate_context_find(&none, 1), nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_push(mem, &out, none)));
	EXPECT_EQ(out.length, 0u);
	struct smb2_negotiate_context nctx[1] = {{1, {nullptr, 9}}};
	struct smb2_negotiate_contexts nc = {1, nctx};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_push(mem, &out, nc)));
	EXPECT_EQ(out.length, 8u);
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_add(mem, &none, 2, data, 3)));
	ASSERT_EQ(none.num_contexts, 1u);
	EXPECT_EQ(smb2_negotiate_context_find(&none, 2), &none.contexts[0]);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_negotiate_context_add(mem, nullptr, 2, data, 3), NT_STATUS_INVALID_PARAMETER));
	hpool_free(mem);
}

TEST(CreateBlobs, ParseRefusals)
{
	struct row {
		const char *name;
		bytes wire;
		bool ok;
		size_t count;
		const char *tag;
	} rows[] = {
	        {"name with an embedded zero", element(0, 4, 24, 0, 24, "AB\0D"), true, 1, "AB"},
	        {"three-byte name", element(0, 3, 24, 0, 24), false, 0, nullptr},
	        {"next at the very end",
	         [] {
		         bytes e = element(24, 4, 24, 0, 24);
		         return e;
	         }(),
	         false, 0, nullptr},
	        {"trailing bytes after the last",
	         [] {
		         bytes e = element(0, 4, 24, 0, 24);
		         e.resize(64, 0x55);
		         return e;
	         }(),
	         true, 1, "ABCD"},
	        {"next not a multiple of 8", element(20, 4, 24, 0, 48), false, 0, nullptr},
	        {"data offset inside the name", element(0, 8, 16, 0, 32), false, 0, nullptr},
	        {"data past the end", element(0, 4, 24, 9, 32), false, 0, nullptr},
	        {"data offset zero", element(0, 4, 0, 4, 24), true, 1, "ABCD"},
	        {"short element", bytes(15, 0), false, 0, nullptr},
	};
	for (row &r : rows) {
		SCOPED_TRACE(r.name);
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct smb2_create_blobs b = {0, nullptr};
		NTSTATUS status = smb2_create_blob_parse(mem, data_blob_const(r.wire.data(), r.wire.size()), &b);
		EXPECT_EQ(NT_STATUS_IS_OK(status), r.ok);
		if (!r.ok) {
			EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_INVALID_PARAMETER));
		}
		if (r.ok) {
			ASSERT_EQ(b.num_blobs, r.count);
			EXPECT_STREQ(b.blobs[0].tag, r.tag);
		}
		hpool_free(mem);
	}
}

TEST(Leases, PullAndPushBothVersions)
{
	uint8_t v2[52];
	for (int i = 0; i < 52; i++)
		v2[i] = uint8_t(i + 1);
	struct smb2_lease l;
	memset(&l, 0xEE, sizeof(l));
	struct smb2_lease before = l;
	uint8_t forty[40] = {};
	EXPECT_EQ(smb2_lease_pull(forty, 40, &l), -1);
	EXPECT_EQ(memcmp(&l, &before, sizeof(l)), 0);

	EXPECT_EQ(smb2_lease_pull(v2, 32, &l), 32);
	EXPECT_EQ(l.lease_version, 1);
	EXPECT_EQ(l.parent_lease_key.data[0], 0u);
	EXPECT_EQ(l.parent_lease_key.data[1], 0u);
	EXPECT_EQ(l.lease_epoch, 0);
	EXPECT_EQ(l.lease_state, le32(v2 + 16));

	EXPECT_EQ(smb2_lease_pull(v2, 52, &l), 52);
	EXPECT_EQ(l.lease_version, 2);
	EXPECT_EQ(l.lease_epoch, le16(v2 + 48));
	uint8_t out[52];
	ASSERT_TRUE(smb2_lease_push(&l, out, 52));
	EXPECT_EQ(memcmp(out, v2, 50), 0);
	EXPECT_EQ(out[50], 0);
	EXPECT_EQ(out[51], 0);
	EXPECT_FALSE(smb2_lease_push(&l, out, 40));

	struct GUID g1 = {}, g2 = {};
	g2.time_low = 1;
	EXPECT_TRUE(smb2_lease_equal(&g1, &l.lease_key, &g1, &l.lease_key));
	EXPECT_FALSE(smb2_lease_equal(&g1, &l.lease_key, &g2, &l.lease_key));
}

TEST(NegotiateContexts, PushParseAndRefusals)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct smb2_negotiate_contexts c = {0, nullptr};
	uint8_t six[6] = {1, 0, 2, 0, 1, 0};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_add(mem, &c, 2, six, 6)));
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_add(mem, &c, 1, six, 6)));
	DATA_BLOB out;
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_push(mem, &out, c)));
	EXPECT_EQ(out.length, 16u + 14);

	struct smb2_negotiate_contexts p = {0, nullptr};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_parse(mem, out, &p)));
	EXPECT_EQ(p.num_contexts, 2);
	EXPECT_EQ(smb2_negotiate_context_find(&p, 1)->data.length, 6u);
	EXPECT_EQ(smb2_negotiate_context_find(&p, 3), nullptr);

	struct smb2_negotiate_contexts q = {0, nullptr};
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(smb2_negotiate_context_parse(mem, data_blob_null, &q), NT_STATUS_INVALID_PARAMETER));
	// One context of 6 data bytes without padding parses.
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_parse(mem, data_blob_const(out.data + 16, 14), &q)));
	// Padding missing between two contexts.
	bytes cut(out.data, out.data + out.length);
	ASSERT_EQ(cut.size(), 30u); // the cut below indexes into these bytes
	cut.erase(cut.begin() + 14, cut.begin() + 16);
	struct smb2_negotiate_contexts r = {0, nullptr};
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_negotiate_context_parse(mem, data_blob_const(cut.data(), 20), &r),
	                            NT_STATUS_INVALID_PARAMETER));

	struct smb2_negotiate_contexts big = {0, nullptr};
	std::vector<uint8_t> huge(65536);
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_add(mem, &big, 1, huge.data(), huge.size())));
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_negotiate_context_push(mem, &out, big), NT_STATUS_INVALID_PARAMETER_MIX));
	hpool_free(mem);
}

TEST(Contexts, AllocationFailures)
{
	bytes wire;
	{
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct smb2_create_blobs b = {0, nullptr};
		uint8_t d[9] = {7};
		smb2_create_blob_add(mem, &b, SMB2_CREATE_TAG_MXAC, data_blob_const(d, 9));
		smb2_create_blob_add(mem, &b, SMB2_CREATE_TAG_RQLS, data_blob_const(d, 3));
		DATA_BLOB out;
		smb2_create_blob_push(mem, &out, b);
		wire = to_bytes(out);
		hpool_free(mem);
	}
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		struct smb2_create_blobs b = {0, nullptr};
		if (!NT_STATUS_IS_OK(smb2_create_blob_parse(mem, data_blob_const(wire.data(), wire.size()), &b))) {
			hpool_free(b.blobs);
			return false;
		}
		DATA_BLOB out;
		if (!NT_STATUS_IS_OK(smb2_create_blob_push(mem, &out, b))) {
			hpool_free(b.blobs);
			data_blob_free(&out);
			return false;
		}
		EXPECT_EQ(to_bytes(out), wire);
		return true;
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		struct smb2_negotiate_contexts c = {0, nullptr};
		uint8_t six[6] = {1};
		DATA_BLOB out = data_blob_null;
		if (!NT_STATUS_IS_OK(smb2_negotiate_context_add(mem, &c, 1, six, 6)) ||
		    !NT_STATUS_IS_OK(smb2_negotiate_context_add(mem, &c, 2, six, 2)) ||
		    !NT_STATUS_IS_OK(smb2_negotiate_context_push(mem, &out, c))) {
			hpool_free(c.contexts);
			data_blob_free(&out);
			return false;
		}
		struct smb2_negotiate_contexts p = {0, nullptr};
		if (!NT_STATUS_IS_OK(smb2_negotiate_context_parse(mem, out, &p))) {
			hpool_free(c.contexts);
			hpool_free(p.contexts);
			data_blob_free(&out);
			return false;
		}
		return true;
	});
}

// The most contexts a message can carry: the lists grow by doubling and
// the builders size their buffer once, so building, pushing and parsing
// them costs a few allocations beyond one per element's own bytes. One
// reallocation per element (a copy of the whole list each time) took
// minutes for this under a sanitizer.
TEST(Contexts, TheLargestListsGrowGeometrically)
{
	constexpr size_t n = 65535;
	constexpr size_t slack = 64;
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint8_t d[4] = {1, 2, 3, 4};

	struct smb2_negotiate_contexts nc = {0, nullptr};
	size_t made = allocations([&] {
		for (size_t i = 0; i < n; i++)
			ASSERT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_add(mem, &nc, uint16_t(i), nullptr, 0)));
	});
	EXPECT_EQ(nc.num_contexts, n);
	EXPECT_LT(made, slack);
	// The count field is full.
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(smb2_negotiate_context_add(mem, &nc, 1, nullptr, 0), NT_STATUS_INVALID_PARAMETER_MIX));
	EXPECT_EQ(nc.num_contexts, n);
	for (size_t i = 0; i < n; i++)
		nc.contexts[i].data = data_blob_const(d, 4);
	DATA_BLOB wire;
	made = allocations([&] { ASSERT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_push(mem, &wire, nc))); });
	EXPECT_LE(made, 1u);
	EXPECT_EQ(wire.length, n * 16 - 4);
	struct smb2_negotiate_contexts np = {0, nullptr};
	made = allocations([&] { ASSERT_TRUE(NT_STATUS_IS_OK(smb2_negotiate_context_parse(mem, wire, &np))); });
	EXPECT_EQ(np.num_contexts, n);
	EXPECT_EQ(np.contexts[n - 1].type, uint16_t(n - 1));
	EXPECT_LT(made, n + slack); // each context's data, and the list

	struct smb2_create_blobs cb = {0, nullptr};
	made = allocations([&] {
		for (size_t i = 0; i < n; i++)
			ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_add(mem, &cb, "ABCD", data_blob_null)));
	});
	EXPECT_EQ(cb.num_blobs, n);
	EXPECT_LT(made, n + slack); // each tag, and the list
	made = allocations([&] { ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_push(mem, &wire, cb))); });
	EXPECT_LE(made, 1u);
	EXPECT_EQ(wire.length, n * 24);
	struct smb2_create_blobs cp = {0, nullptr};
	made = allocations([&] { ASSERT_TRUE(NT_STATUS_IS_OK(smb2_create_blob_parse(mem, wire, &cp))); });
	EXPECT_EQ(cp.num_blobs, n);
	EXPECT_STREQ(cp.blobs[n - 1].tag, "ABCD");
	EXPECT_LT(made, 3 * n + slack); // each tag twice (read, then kept), its data, and the list
	hpool_free(mem);
}
