// WINS replication packets: framing, the big-endian body with its two
// little-endian places, name records with one address or a list, and the
// message and command levels without an arm.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_wrepl.h>

#include "common/ndr_alloc_fail.h"

using namespace ndrgen_test;

namespace {

struct wrepl_wrap wrap_of(enum wrepl_mess_type type)
{
	struct wrepl_wrap w = {};
	w.packet.opcode = 0x7800;
	w.packet.assoc_ctx = 0x11223344;
	w.packet.mess_type = type;
	return w;
}

} // namespace

TEST(NdrProdWrepl, FramesOfTheSmallMessages)
{
	Mem m;
	struct wrepl_wrap stop = wrap_of(WREPL_STOP_ASSOCIATION);
	stop.packet.message.stop.reason = 4;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_wrepl_wrap, &stop)), "00000010"
	                                                           "00007800"
	                                                           "11223344"
	                                                           "00000002"
	                                                           "00000004");

	struct wrepl_wrap query = wrap_of(WREPL_REPLICATION);
	query.packet.message.replication.command = WREPL_REPL_TABLE_QUERY;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_wrepl_wrap, &query)), "00000010"
	                                                            "00007800"
	                                                            "11223344"
	                                                            "00000003"
	                                                            "00000000");

	struct wrepl_wrap start = wrap_of(WREPL_START_ASSOCIATION);
	start.packet.message.start = {0x55, 2, 5};
	uint8_t pad[] = {1, 2, 3};
	start.packet.padding = data_blob_const(pad, sizeof(pad));
	Bytes b = push(m.ctx, ndr_push_wrepl_wrap, &start);
	EXPECT_EQ(to_hex(b), "00000017"
	                     "00007800"
	                     "11223344"
	                     "00000000"
	                     "00000055"
	                     "0002"
	                     "0005"
	                     "010203");
	// the padding takes everything after the message
	b.push_back(9);
	struct wrepl_wrap back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_wrepl_wrap, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.size, 0x17u);
	EXPECT_EQ(back.packet.padding.length, 4u);
	EXPECT_EQ(back.packet.message.start.major_version, 5);

	// Levels without an arm.
	for (uint32_t cmd : {6u, 7u}) {
		struct wrepl_wrap w = wrap_of(WREPL_REPLICATION);
		w.packet.message.replication.command = (enum wrepl_replication_cmd)cmd;
		enum ndr_err_code err;
		push(m.ctx, ndr_push_wrepl_wrap, &w, 0, &err);
		EXPECT_EQ(err, NDR_ERR_BAD_SWITCH) << cmd;
		Bytes raw = hex("00000010"
		                "00007800"
		                "11223344"
		                "00000003"
		                "00000006");
		raw[19] = (uint8_t)cmd;
		EXPECT_EQ(pull(m.ctx, ndr_pull_wrepl_wrap, raw, &back), NDR_ERR_BAD_SWITCH) << cmd;
	}
	struct wrepl_wrap bad = wrap_of((enum wrepl_mess_type)4);
	enum ndr_err_code err;
	push(m.ctx, ndr_push_wrepl_wrap, &bad, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	EXPECT_EQ(ndr_table_by_name("wrepl"), &ndr_table_wrepl);
}

TEST(NdrProdWrepl, NameRecords)
{
	Mem m;
	struct wrepl_ip ips[2] = {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.3"}};
	struct wrepl_wins_name names[2] = {};
	names[0].name = {"ABC", nullptr, NBT_NAME_SERVER};
	names[0].flags = 1; // a group: is_group pushed as 1 whatever it holds
	names[0].id = 0x0000000100000002ULL;
	names[0].addresses.ip = "192.168.1.2";
	names[0].unknown = "0.0.0.0";
	names[1].name = {"ABC", "xyz", NBT_NAME_SERVER};
	names[1].flags = 2;                            // record type 2 (a group) carries a list of addresses
	names[1].is_group = WREPL_GROUP_FLAG_NO_GROUP; // stale
	names[1].addresses.addresses.num_ips = 2;
	names[1].addresses.addresses.ips = ips;
	names[1].unknown = "0.0.0.0";
	struct wrepl_wrap w = wrap_of(WREPL_REPLICATION);
	w.packet.message.replication.command = WREPL_REPL_SEND_REPLY;
	w.packet.message.replication.info.reply.num_names = 2;
	w.packet.message.replication.info.reply.names = names;
	Bytes b = push(m.ctx, ndr_push_wrepl_wrap, &w);
	ASSERT_FALSE(b.empty());
	// first name: length 17, 17 bytes, 3 pad; flags; is_group 1 LE; id high first; address
	Bytes first(b.begin() + 24, b.begin() + 24 + 4 + 17 + 3 + 4 + 4 + 8 + 4 + 4);
	EXPECT_EQ(to_hex(Bytes(first.begin(), first.begin() + 4)), "00000011");
	EXPECT_EQ(to_hex(Bytes(first.begin() + 24, first.end())), "00000001"
	                                                          "01000000"
	                                                          "0000000100000002"
	                                                          "c0a80102"
	                                                          "00000000");
	// second: length 20 and four more zero bytes; the list count little-endian
	size_t s = 24 + first.size();
	EXPECT_EQ(to_hex(Bytes(b.begin() + s, b.begin() + s + 4)), "00000014");
	size_t list = s + 4 + 20 + 4 + 4 + 4 + 8;
	EXPECT_EQ(to_hex(Bytes(b.begin() + list, b.begin() + list + 12)), "02000000"
	                                                                  "0a000001"
	                                                                  "0a000002");
	EXPECT_EQ(to_hex(Bytes(b.begin() + s + 32, b.begin() + s + 36)), "01000000"); // is_group computed

	struct wrepl_wrap back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_wrepl_wrap, b, &back), NDR_ERR_SUCCESS);
	const struct wrepl_send_reply &r = back.packet.message.replication.info.reply;
	ASSERT_EQ(r.num_names, 2u);
	EXPECT_STREQ(r.names[0].name.name, "ABC");
	EXPECT_EQ(r.names[0].name.type, NBT_NAME_SERVER);
	EXPECT_STREQ(r.names[1].name.scope, "xyz");
	EXPECT_STREQ(r.names[1].addresses.addresses.ips[1].ip, "10.0.0.3");
	EXPECT_EQ(r.names[0].is_group, WREPL_GROUP_FLAG_IS_GROUP);

	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		struct wrepl_wrap p;
		return korvi::test::pull_scratch(ctx, blob, &p, ndr_pull_wrepl_wrap);
	});
}
