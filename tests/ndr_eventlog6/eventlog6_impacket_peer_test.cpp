// impacket's even6 module reads the requests we push and packs requests we
// pull, for the calls whose layout it shares with ours: RegisterLogQuery,
// QueryNext and OpenLogHandle. (Its other records differ from the
// interface: QuerySeek lacks the time-out, Close passes the handle
// without its pointer, and the replies lack the result or use varying
// arrays, so they are not compared.)
#include "ndr_eventlog6/eventlog6_util.h"

#include <map>
#include <sstream>

using namespace eventlog6_test;

namespace {

std::string impacket(const std::string &args)
{
	return mgmt_test::script_output("tests/ndr_eventlog6/impacket_even6.py", args);
}

} // namespace

TEST(Eventlog6Impacket, RequestsBothWays)
{
	Mem m;
	std::map<std::string, Bytes> packed;
	std::istringstream lines(impacket("encode"));
	std::string opnum, data;
	while (lines >> opnum >> data) {
		packed[opnum] = hex(data.c_str());
	}
	ASSERT_EQ(packed.size(), 3u) << impacket("encode");

	struct eventlog6_EvtRpcRegisterLogQuery q = {};
	ASSERT_EQ(calls.pull(m.ctx, NDR_EVENTLOG6_EVTRPCREGISTERLOGQUERY, NDR_IN, packed["5"], &q), NDR_ERR_SUCCESS);
	EXPECT_STREQ(q.in.path, "Application");
	EXPECT_STREQ(q.in.query, "*");
	EXPECT_EQ(q.in.flags, 0x101u);
	EXPECT_EQ(impacket("decode 5 " + to_hex(calls.push(m.ctx, NDR_EVENTLOG6_EVTRPCREGISTERLOGQUERY, NDR_IN, &q))),
	          "Application * 101");

	struct eventlog6_EvtRpcQueryNext n = {};
	ASSERT_EQ(calls.pull(m.ctx, NDR_EVENTLOG6_EVTRPCQUERYNEXT, NDR_IN, packed["11"], &n, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(n.in.logQuery->handle_type, 0x03020100u);
	EXPECT_EQ(n.in.numRequestedRecords, 10u);
	EXPECT_EQ(n.in.timeOutEnd, 1000u);
	n.in.numRequestedRecords = 64;
	EXPECT_EQ(impacket("decode 11 " + to_hex(calls.push(m.ctx, NDR_EVENTLOG6_EVTRPCQUERYNEXT, NDR_IN, &n))),
	          "000102030405060708090a0b0c0d0e0f10111213 64 1000 0");

	struct eventlog6_EvtRpcOpenLogHandle o = {};
	ASSERT_EQ(calls.pull(m.ctx, NDR_EVENTLOG6_EVTRPCOPENLOGHANDLE, NDR_IN, packed["17"], &o), NDR_ERR_SUCCESS);
	EXPECT_STREQ(o.in.channel, "System");
	o.in.channel = "Security";
	o.in.flags = 2;
	EXPECT_EQ(impacket("decode 17 " + to_hex(calls.push(m.ctx, NDR_EVENTLOG6_EVTRPCOPENLOGHANDLE, NDR_IN, &o))),
	          "Security 2");
}
