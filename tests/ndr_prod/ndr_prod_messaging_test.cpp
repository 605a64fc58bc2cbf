// Message records: the 63/72-byte message layouts, descriptors as an
// inline counted array, batches with empty slots, and type names.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_irpc.h>

#include "common/ndr_alloc_fail.h"

using namespace ndrgen_test;

TEST(NdrProdMessaging, RecordLayoutWithAndWithoutDescriptors)
{
	Mem m;
	uint8_t payload[] = {0xAB, 0xCD};
	int64_t fds[255];
	for (int i = 0; i < 255; i++) {
		fds[i] = -i;
	}
	struct messaging_rec r = {};
	r.msg_version = 2;
	r.msg_type = MSG_DEBUG;
	r.buf = data_blob_const(payload, sizeof(payload));
	Bytes b = push(m.ctx, ndr_push_messaging_rec, &r);
	ASSERT_EQ(b.size(), 63u);
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 8)), "0200000001000000");
	EXPECT_EQ(to_hex(Bytes(b.begin() + 56, b.end())), "02000000abcd00");

	r.num_fds = 1;
	fds[0] = 7;
	r.fds = fds;
	b = push(m.ctx, ndr_push_messaging_rec, &r);
	ASSERT_EQ(b.size(), 72u);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 62, b.end())), "0100"
	                                                  "0700000000000000");

	r.num_fds = 255;
	b = push(m.ctx, ndr_push_messaging_rec, &r);
	struct messaging_rec back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_messaging_rec, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.num_fds, 255);
	EXPECT_EQ(back.fds[254], -254);
	// Fewer bytes than the count announces.
	b.resize(b.size() - 8);
	EXPECT_EQ(pull(m.ctx, ndr_pull_messaging_rec, b, &back), NDR_ERR_BUFSIZE);

	struct {
		uint32_t type;
		const char *shown;
	} names[] = {{0x0401, "MSG_NSSGATE_FINISHED"},
	             {0x0702, "MSG_IRPC"},
	             {0xF000, "MSG_TMP_BASE"},
	             {14, "UNKNOWN_ENUM_VALUE"}};
	for (const auto &n : names) {
		r.msg_type = (enum messaging_type)n.type;
		r.num_fds = 0;
		std::string text = NDRGEN_PRINT(m.ctx, messaging_rec, "r", &r);
		EXPECT_NE(text.find(n.shown), std::string::npos) << text;
	}
}

TEST(NdrProdMessaging, BatchWithAnEmptySlot)
{
	Mem m;
	struct messaging_rec a = {}, c = {};
	a.msg_type = MSG_PING;
	c.msg_type = MSG_PONG;
	struct messaging_rec *slots[3] = {&a, nullptr, &c};
	struct messaging_reclog log = {};
	log.rec_index = 9;
	log.num_recs = 3;
	log.recs = slots;
	Bytes b = push(m.ctx, ndr_push_messaging_reclog, &log);
	ASSERT_EQ(b.size(), 24u + 61 + 3 + 61); // each record 8-aligned
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 24)), "0900000000000000"
	                                                    "03000000"
	                                                    "00000200"
	                                                    "00000000"
	                                                    "04000200");
	struct messaging_reclog back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_messaging_reclog, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.num_recs, 3u);
	EXPECT_EQ(back.recs[1], nullptr);
	ASSERT_NE(back.recs[2], nullptr);
	EXPECT_EQ(back.recs[2]->msg_type, MSG_PONG);

	// A slot count far beyond the bytes is refused before allocating.
	Bytes huge = hex("0000000000000000"
	                 "ffffff7f");
	EXPECT_NE(pull(m.ctx, ndr_pull_messaging_reclog, huge, &back), NDR_ERR_SUCCESS);

	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		struct messaging_reclog r;
		return korvi::test::pull_scratch(ctx, blob, &r, ndr_pull_messaging_reclog);
	});
}
