// The NTP signing records: big-endian but for the key id, a trailing blob
// that takes every byte left, the version always written as 0.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_ntp_signd.h>

using namespace ndrgen_test;

TEST(NdrProdNtpSignd, RequestAndReply)
{
	Mem m;
	struct sign_request q = {};
	q.version = 9; // written as 0
	q.op = ASK_SERVER_TO_SIGN;
	q.packet_id = 0x0102;
	q.key_id = 1;
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_LITTLE_ENDIAN, (uint32_t)NDR_FLAG_NDR64}) {
		struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
		ndr->flags = flags;
		ASSERT_EQ(ndr_push_sign_request(ndr, NDR_SCALARS | NDR_BUFFERS, &q), NDR_ERR_SUCCESS);
		EXPECT_EQ(to_hex(Bytes(ndr->data, ndr->data + ndr->offset)), "00000000"
		                                                             "00000001"
		                                                             "0102"
		                                                             "0000"
		                                                             "01000000");
		EXPECT_EQ(ndr->flags, flags);
	}
	uint8_t pkt[] = {0xAA, 0xBB, 0xCC};
	struct signed_reply r = {};
	r.op = SIGNING_SUCCESS;
	r.packet_id = 7;
	r.signed_packet = data_blob_const(pkt, sizeof(pkt));
	Bytes b = push(m.ctx, ndr_push_signed_reply, &r);
	EXPECT_EQ(to_hex(b), "00000000"
	                     "00000003"
	                     "00000007"
	                     "aabbcc");

	// Every byte after the header goes into the blob; an odd version and
	// an unknown op are kept.
	Bytes in = hex("00000005"
	               "00000009"
	               "0003"
	               "0000"
	               "02000000"
	               "11223344");
	struct sign_request back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_sign_request, in, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.version, 5u);
	EXPECT_EQ((uint32_t)back.op, 9u);
	EXPECT_EQ(back.packet_id, 3);
	EXPECT_EQ(back.key_id, 2u);
	EXPECT_EQ(back.packet_to_sign.length, 4u);
	std::string text = NDRGEN_PRINT(m.ctx, sign_request, "q", &back);
	EXPECT_NE(text.find("UNKNOWN_ENUM_VALUE"), std::string::npos) << text;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_sign_request, &back)).substr(0, 8), "00000000");

	const struct ndr_interface_table *t = ndr_table_by_name("ntp_signd");
	ASSERT_EQ(t, &ndr_table_ntp_signd);
	EXPECT_STREQ(t->calls[0].name, "decode_sign_requst");
}
