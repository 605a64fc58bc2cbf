// The witness interface: the notification response's own wire form (one
// sized sub-context of messages), the address lists and the interface
// list, through the call table as the call layer reaches them.
#include "ndr_gen/ndr_calls.h"

#include <korvi/gen/ndr_witness.h>

#include <cstring>

using namespace ndrgen_test;

namespace {

const NdrCalls calls(&ndr_table_witness);

const char *kResourceAvailableA = "00000200"
                                  "01000000"
                                  "0c000000"
                                  "01000000"
                                  "04000200"
                                  "0c000000"
                                  "0c000000"
                                  "01000000"
                                  "61000000"
                                  "00000000";

const char *kOneAddress = "24000000"
                          "00000000"
                          "01000000"
                          "09000000"
                          "c0a8010a"
                          "00000000000000000000000000000000";

struct witness_AsyncNotify *notify_reply(HPOOL_CTX *mem, struct witness_notifyResponse *resp)
{
	auto *r = (struct witness_AsyncNotify *)calls.record(mem, NDR_WITNESS_ASYNCNOTIFY);
	auto **pp = hpool_zero(mem, struct witness_notifyResponse *);
	*pp = resp;
	r->out.response = pp;
	return r;
}

} // namespace

TEST(Witness, ResourceChangeReplyBytes)
{
	Mem mem;
	auto *resp = hpool_zero(mem.ctx, struct witness_notifyResponse);
	auto *msg = hpool_zero(mem.ctx, union witness_notifyResponse_message);
	resp->type = WITNESS_NOTIFY_RESOURCE_CHANGE;
	resp->num = 1;
	resp->messages = msg;
	msg->resource_change.type = WITNESS_RESOURCE_STATE_AVAILABLE;
	msg->resource_change.name = "a";
	enum ndr_err_code err;
	Bytes b = calls.push(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, notify_reply(mem.ctx, resp), &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(b), kResourceAvailableA);
	calls.expect_round_trip(NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, nullptr, hex(kResourceAvailableA));
	EXPECT_EQ(ndr_size_witness_ResourceChange(&msg->resource_change, 0), 12u);
	EXPECT_EQ(ndr_size_witness_notifyResponse(resp, 0), 32u);

	// the record's length counts what its push writes, for any name
	for (const char *name : {"", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"}) {
		struct witness_ResourceChange rc = {};
		rc.name = name;
		enum ndr_err_code e;
		Bytes one = push(mem.ctx, ndr_push_witness_ResourceChange, &rc, 0, &e);
		ASSERT_EQ(e, NDR_ERR_SUCCESS) << name;
		ASSERT_GE(one.size(), 4u);
		EXPECT_EQ(one[0] | one[1] << 8, (int)one.size()) << to_hex(one);
	}

	auto *r = (struct witness_AsyncNotify *)calls.record(mem.ctx, NDR_WITNESS_ASYNCNOTIFY);
	ASSERT_EQ(calls.pull(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, hex(kResourceAvailableA), r), NDR_ERR_SUCCESS);
	const struct witness_notifyResponse *got = *r->out.response;
	EXPECT_EQ(got->length, 12u);
	EXPECT_EQ(got->messages[0].resource_change.length, 12u);
	EXPECT_STREQ(got->messages[0].resource_change.name, "a");
	std::string text = calls.print(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, r);
	EXPECT_NE(text.find("type                     : WITNESS_NOTIFY_RESOURCE_CHANGE (0x1)"), std::string::npos)
	        << text;
	EXPECT_NE(text.find("messages: ARRAY(1)"), std::string::npos) << text;
	EXPECT_NE(text.find("name                     : 'a'"), std::string::npos) << text;
}

TEST(Witness, AddressListsPullAndPush)
{
	// one client-move message holding the example list
	std::string list = kOneAddress;
	std::string reply = std::string("00000200"
	                                "02000000"
	                                "24000000"
	                                "01000000"
	                                "04000200"
	                                "24000000") +
	                    list + "00000000";
	Mem mem;
	auto *r = (struct witness_AsyncNotify *)calls.record(mem.ctx, NDR_WITNESS_ASYNCNOTIFY);
	ASSERT_EQ(calls.pull(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, hex(reply.c_str()), r), NDR_ERR_SUCCESS);
	const struct witness_IPaddrInfoList *l = &(*r->out.response)->messages[0].client_move;
	EXPECT_EQ(l->length, 36u);
	EXPECT_EQ(l->reserved, 0u);
	ASSERT_EQ(l->num, 1u);
	EXPECT_EQ(l->addr[0].flags, (uint32_t)(WITNESS_IPADDR_V4 | WITNESS_IPADDR_ONLINE));
	EXPECT_STREQ(l->addr[0].ipv4, "192.168.1.10");
	EXPECT_STREQ(l->addr[0].ipv6, "0000:0000:0000:0000:0000:0000:0000:0000");
	// the engine refuses every IPv6 text on push, and the address members
	// are marshalled whatever the flags say: an address record never pushes
	enum ndr_err_code err;
	calls.push(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, r, &err);
	EXPECT_EQ(err, NDR_ERR_IPV6ADDRESS);

	// an empty list is its 12-byte head; stored lengths are recomputed
	auto *resp = hpool_zero(mem.ctx, struct witness_notifyResponse);
	auto *msg = hpool_zero(mem.ctx, union witness_notifyResponse_message);
	resp->type = WITNESS_NOTIFY_IP_CHANGE;
	resp->num = 1;
	resp->messages = msg;
	msg->ip_change.length = 99;
	msg->ip_change.reserved = 7;
	Bytes b = calls.push(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, notify_reply(mem.ctx, resp), &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(b), "00000200"
	                     "04000000"
	                     "0c000000"
	                     "01000000"
	                     "04000200"
	                     "0c000000"
	                     "0c000000"
	                     "00000000"
	                     "00000000"
	                     "00000000");

	// an address that is not an address text fails the push
	msg->ip_change.num = 1;
	msg->ip_change.addr = hpool_zero(mem.ctx, struct witness_IPaddrInfo);
	msg->ip_change.addr->ipv4 = "300.1.1.1";
	msg->ip_change.addr->ipv6 = "::";
	calls.push(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, notify_reply(mem.ctx, resp), &err);
	EXPECT_EQ(err, NDR_ERR_IPV4ADDRESS);
}

TEST(Witness, RawMessagesAndNullMessages)
{
	Mem mem;
	uint8_t three[] = {1, 2, 3}, five[] = {4, 5, 6, 7, 8};
	auto *resp = hpool_zero(mem.ctx, struct witness_notifyResponse);
	auto *msgs = hpool_zero_array(mem.ctx, union witness_notifyResponse_message, 2);
	resp->type = (enum witness_notifyResponse_type)9;
	resp->num = 2;
	resp->messages = msgs;
	msgs[0].data = data_blob_const(three, 3);
	msgs[1].data = data_blob_const(five, 5);
	enum ndr_err_code err;
	Bytes b = calls.push(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, notify_reply(mem.ctx, resp), &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	const char *raw = "00000200"
	                  "09000000"
	                  "08000000"
	                  "02000000"
	                  "04000200"
	                  "08000000"
	                  "0102030405060708"
	                  "00000000";
	EXPECT_EQ(to_hex(b), raw);
	auto *r = (struct witness_AsyncNotify *)calls.record(mem.ctx, NDR_WITNESS_ASYNCNOTIFY);
	ASSERT_EQ(calls.pull(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, hex(raw), r), NDR_ERR_SUCCESS);
	const struct witness_notifyResponse *got = *r->out.response;
	EXPECT_EQ(got->messages[0].data.length, 8u);
	EXPECT_EQ(got->messages[1].data.length, 0u);

	// no messages: length 0, num as stored, no sub-context
	resp->messages = NULL;
	resp->length = 5;
	b = calls.push(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, notify_reply(mem.ctx, resp), &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	const char *none = "00000200"
	                   "09000000"
	                   "00000000"
	                   "02000000"
	                   "00000000"
	                   "00000000";
	EXPECT_EQ(to_hex(b), none);
	ASSERT_EQ(calls.pull(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, hex(none), r), NDR_ERR_SUCCESS);
	EXPECT_EQ((*r->out.response)->messages, nullptr);
	EXPECT_EQ((*r->out.response)->num, 2u);
	std::string text = calls.print(mem.ctx, NDR_WITNESS_ASYNCNOTIFY, NDR_OUT, r);
	EXPECT_NE(text.find("messages: ARRAY(2)"), std::string::npos) << text;
	EXPECT_EQ(text.find("witness_notifyResponse_message"), std::string::npos) << text;
}

TEST(Witness, BadRepliesFail)
{
	struct Case {
		const char *what;
		std::string hex;
		enum ndr_err_code err;
	} cases[] = {
	        {"size header differs from length",
	         "00000200"
	         "01000000"
	         "0c000000"
	         "01000000"
	         "04000200"
	         "10000000"
	         "0c000000"
	         "01000000"
	         "61000000"
	         "00000000"
	         "00000000",
	         NDR_ERR_SUBCONTEXT},
	        {"data past the call",
	         "00000200"
	         "09000000"
	         "10000000"
	         "01000000"
	         "04000200"
	         "10000000"
	         "01020304",
	         NDR_ERR_BUFSIZE},
	        {"message past the sub-context",
	         "00000200"
	         "02000000"
	         "08000000"
	         "01000000"
	         "04000200"
	         "08000000"
	         "0c00000000000000"
	         "00000000",
	         NDR_ERR_BUFSIZE},
	        {"a million messages in no bytes",
	         "00000200"
	         "09000000"
	         "00000000"
	         "00000f00"
	         "04000200"
	         "00000000"
	         "00000000",
	         NDR_ERR_ARRAY_SIZE},
	        {"interface list size differs",
	         "00000200"
	         "01000000"
	         "04000200"
	         "00000000"
	         "00000000",
	         NDR_ERR_ARRAY_SIZE},
	};
	for (const Case &c : cases) {
		Mem mem;
		bool list = strstr(c.what, "interface") != nullptr;
		uint32_t op = list ? NDR_WITNESS_GETINTERFACELIST : NDR_WITNESS_ASYNCNOTIFY;
		void *r = calls.record(mem.ctx, op);
		struct ndr_pull *ndr = pull_over(mem.ctx, hex(c.hex.c_str()), 0);
		EXPECT_EQ(calls.row(op)->ndr_pull(ndr, NDR_OUT, r), c.err) << c.what;
	}
	Mem mem;
	struct witness_notifyResponse resp = {};
	struct ndr_push *p = ndr_push_init_ctx(mem.ctx);
	EXPECT_EQ(ndr_push_witness_notifyResponse(p, 0x1000, &resp), NDR_ERR_FLAGS);
}

TEST(Witness, InterfaceListAndRegistration)
{
	Mem mem;
	std::string name = "63006c0075007300740065007200";
	std::string reply = std::string("00000200"
	                                "01000000"
	                                "04000200"
	                                "01000000") +
	                    name + std::string(1040 - name.size(), '0') +
	                    "00000200"
	                    "01000000"
	                    "0a000001"
	                    "fe800000000000000000000000000001"
	                    "05000000"
	                    "00000000";
	Bytes b = hex(reply.c_str());
	ASSERT_EQ(b.size(), 16u + 552u + 4u);
	auto *r = (struct witness_GetInterfaceList *)calls.record(mem.ctx, NDR_WITNESS_GETINTERFACELIST);
	ASSERT_EQ(calls.pull(mem.ctx, NDR_WITNESS_GETINTERFACELIST, NDR_OUT, b, r), NDR_ERR_SUCCESS);
	const struct witness_interfaceInfo *info = (*r->out.interface_list)->interfaces;
	EXPECT_STREQ(info->group_name, "cluster");
	EXPECT_EQ(info->version, WITNESS_V2);
	EXPECT_EQ(info->state, WITNESS_STATE_AVAILABLE);
	EXPECT_STREQ(info->ipv4, "10.0.0.1");
	EXPECT_STREQ(info->ipv6, "fe80:0000:0000:0000:0000:0000:0000:0001");
	EXPECT_EQ(info->flags, (uint32_t)(WITNESS_INFO_IPv4_VALID | WITNESS_INFO_WITNESS_IF));
	EXPECT_GT(calls.alloc_failures(NDR_WITNESS_GETINTERFACELIST, nullptr, b), 0u);

	// a name of all 260 units with no terminator is taken whole
	std::string full = reply;
	for (size_t i = 32; i < 32 + 1040; i += 4) {
		full.replace(i, 4, "7800");
	}
	ASSERT_EQ(calls.pull(mem.ctx, NDR_WITNESS_GETINTERFACELIST, NDR_OUT, hex(full.c_str()), r), NDR_ERR_SUCCESS);
	EXPECT_EQ(strlen((*r->out.interface_list)->interfaces->group_name), 260u);

	struct witness_interfaceInfo mine = {};
	mine.ipv4 = "10.0.0.1";
	mine.ipv6 = "::";
	struct witness_interfaceList list = {1, &mine};
	struct witness_interfaceList *plist = &list;
	r->out.interface_list = &plist;
	enum ndr_err_code err;
	// 261 units do not fit the 260 of the field
	std::string longname(261, 'x');
	mine.group_name = longname.c_str();
	calls.push(mem.ctx, NDR_WITNESS_GETINTERFACELIST, NDR_OUT, r, &err);
	EXPECT_EQ(err, NDR_ERR_CHARCNV);

	auto *reg = (struct witness_RegisterEx *)calls.record(mem.ctx, NDR_WITNESS_REGISTEREX);
	reg->in.version = WITNESS_V2;
	reg->in.net_name = "ab";
	reg->in.flags = WITNESS_REGISTER_IP_NOTIFICATION;
	reg->in.timeout = 30;
	b = calls.push(mem.ctx, NDR_WITNESS_REGISTEREX, NDR_IN, reg, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	const char *req = "00000200"
	                  "00000200"
	                  "03000000"
	                  "00000000"
	                  "03000000"
	                  "6100620000000000"
	                  "00000000"
	                  "00000000"
	                  "00000000"
	                  "01000000"
	                  "1e000000";
	EXPECT_EQ(to_hex(b), req);
	auto *back = (struct witness_RegisterEx *)calls.record(mem.ctx, NDR_WITNESS_REGISTEREX);
	ASSERT_EQ(calls.pull(mem.ctx, NDR_WITNESS_REGISTEREX, NDR_IN, hex(req), back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back->in.net_name, "ab");
	// size smaller than length
	std::string bad = req;
	bad.replace(16, 8, "02000000");
	EXPECT_EQ(calls.pull(mem.ctx, NDR_WITNESS_REGISTEREX, NDR_IN, hex(bad.c_str()), back), NDR_ERR_ARRAY_SIZE);
}

TEST(Witness, AllocationFailuresOverNotifyReplies)
{
	std::string list_reply = std::string("00000200"
	                                     "03000000"
	                                     "24000000"
	                                     "01000000"
	                                     "04000200"
	                                     "24000000") +
	                         kOneAddress + "00000000";
	EXPECT_GT(calls.alloc_failures(NDR_WITNESS_ASYNCNOTIFY, nullptr, hex(kResourceAvailableA), true), 0u);
	EXPECT_GT(calls.alloc_failures(NDR_WITNESS_ASYNCNOTIFY, nullptr, hex(list_reply.c_str())), 0u);
}
