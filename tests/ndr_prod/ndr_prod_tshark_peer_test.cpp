// tshark as the referee: change-notify entries we push, inside an SMB2
// CHANGE_NOTIFY reply, and WINS replication frames on port 42 dissect with
// the values we set.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_notify.h>
#include <korvi/gen/ndr_wrepl.h>

#include "common/command.h"
#include "common/pcap_writer.h"

using namespace ndrgen_test;
using namespace korvi::test::pcapw;

namespace {

// An SMB2 header of the given command, request or reply.
Bytes smb2_header(uint16_t command, bool reply, uint64_t msg_id)
{
	Bytes b = {0xFE, 'S', 'M', 'B'};
	put16(b, 64);
	put16(b, 1);
	put32(b, 0);
	put16(b, command);
	put16(b, 1);
	put32(b, reply ? 1 : 0);
	put32(b, 0);
	put64(b, msg_id);
	put32(b, 0xFEFF);
	put32(b, 1);
	put64(b, 0x1234);
	b.insert(b.end(), 16, 0);
	return b;
}

std::string tshark_fields(const std::string &pcap, const char *field)
{
	return korvi::test::command_output("tshark -n -r " + pcap + " -T fields -E occurrence=a -E aggregator=, -e " +
	                                   field + " 2>/dev/null");
}

std::string hex32(size_t v)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0x%08zx", v);
	return buf;
}

} // namespace

TEST(NdrProdTshark, Smb2ChangeNotifyEntries)
{
	if (system("tshark -v >/dev/null 2>&1") != 0) {
		GTEST_SKIP() << "tshark not installed";
	}
	Mem m;
	// Three entries chained by NextEntryOffset, as a server lays them out.
	struct {
		uint32_t action;
		const char *name;
	} entries[] = {{FILE_ACTION_ADDED, "a.txt"},
	               {FILE_ACTION_RENAMED_OLD_NAME, "old"},
	               {FILE_ACTION_RENAMED_NEW_NAME, "new name.doc"}};
	Bytes out;
	std::vector<size_t> starts;
	for (size_t i = 0; i < 3; i++) {
		struct FILE_NOTIFY_INFORMATION f = {};
		f.Action = (enum FILE_NOTIFY_ACTION)entries[i].action;
		f.FileName1 = entries[i].name;
		f.NextEntryOffset = i < 2 ? (uint32_t)ndr_size_FILE_NOTIFY_INFORMATION(&f, 0) : 0;
		Bytes e = push(m.ctx, ndr_push_FILE_NOTIFY_INFORMATION, &f);
		ASSERT_FALSE(e.empty());
		starts.push_back(out.size());
		out.insert(out.end(), e.begin(), e.end());
	}
	// our last entry keeps its pad; a reply carries exactly the bytes
	Bytes req = smb2_header(0x000F, false, 7);
	put16(req, 32);
	put16(req, 0);
	put32(req, 65536);
	req.insert(req.end(), 16, 0x11);
	put32(req, 0x17);
	put32(req, 0);
	Bytes rep = smb2_header(0x000F, true, 7);
	put16(rep, 9);
	put16(rep, 64 + 8);
	put32(rep, (uint32_t)out.size());
	rep.insert(rep.end(), out.begin(), out.end());
	Pcap pcap;
	pcap.add(req, 40000, false);
	pcap.add(rep, 40000, true);
	std::string path = pcap.write();

	EXPECT_EQ(tshark_fields(path, "smb2.notify.action"), "\n0x00000001,0x00000004,0x00000005\n");
	std::string next = tshark_fields(path, "smb2.notify.next_offset");
	EXPECT_EQ(next, "\n" + hex32(starts[1]) + "," + hex32(starts[2] - starts[1]) + "," + hex32(0) + "\n");
	EXPECT_EQ(tshark_fields(path, "smb2.filename.len"), "\n10,6,24\n");
	EXPECT_EQ(tshark_fields(path, "smb2.filename"), "\na.txt,old,new name.doc\n");
	std::string all = tshark_fields(path, "_ws.malformed");
	EXPECT_EQ(all.find("1"), std::string::npos) << all;
	unlink(path.c_str());
}

TEST(NdrProdTshark, WinsReplicationFrames)
{
	if (system("tshark -v >/dev/null 2>&1") != 0) {
		GTEST_SKIP() << "tshark not installed";
	}
	Mem m;
	Pcap pcap;
	auto frame = [&](const struct wrepl_wrap *w, bool reply) {
		Bytes b = push(m.ctx, ndr_push_wrepl_wrap, w);
		ASSERT_FALSE(b.empty());
		pcap.add_tcp(b, 40001, 42, reply);
	};
	struct wrepl_wrap start = {};
	start.packet.mess_type = WREPL_START_ASSOCIATION;
	start.packet.message.start = {0x1234, 2, 5};
	frame(&start, false);

	struct wrepl_wins_owner owners[1] = {{"10.0.0.7", 0x10, 0x1, 1}};
	struct wrepl_wrap table = {};
	table.packet.assoc_ctx = 0x1234;
	table.packet.mess_type = WREPL_REPLICATION;
	table.packet.message.replication.command = WREPL_REPL_TABLE_REPLY;
	table.packet.message.replication.info.table = {1, owners, "10.0.0.1"};
	frame(&table, true);

	struct wrepl_ip ips[2] = {{"10.0.0.7", "10.0.0.8"}, {"10.0.0.7", "10.0.0.9"}};
	struct wrepl_wins_name names[2] = {};
	names[0].name = {"HOST", nullptr, NBT_NAME_SERVER};
	names[0].flags = 0;
	names[0].id = 5;
	names[0].addresses.ip = "10.0.0.8";
	names[0].unknown = "0.0.0.0";
	names[1].name = {"GROUP", nullptr, NBT_NAME_USER};
	names[1].flags = 2;
	names[1].id = 6;
	names[1].addresses.addresses = {2, ips};
	names[1].unknown = "0.0.0.0";
	struct wrepl_wrap reply = {};
	reply.packet.assoc_ctx = 0x1234;
	reply.packet.mess_type = WREPL_REPLICATION;
	reply.packet.message.replication.command = WREPL_REPL_SEND_REPLY;
	reply.packet.message.replication.info.reply = {2, names};
	frame(&reply, true);

	struct wrepl_wrap stop = {};
	stop.packet.assoc_ctx = 0x1234;
	stop.packet.mess_type = WREPL_STOP_ASSOCIATION;
	stop.packet.message.stop.reason = 4;
	frame(&stop, false);
	std::string path = pcap.write();

	auto f = [&](const char *field) { return tshark_fields(path, field); };
	EXPECT_EQ(f("winsrepl.message_type"), "0\n3\n3\n2\n");
	EXPECT_EQ(f("winsrepl.size"), "20\n" + std::to_string(ndr_size_wrepl_packet(&table.packet, 0)) + "\n" +
	                                      std::to_string(ndr_size_wrepl_packet(&reply.packet, 0)) + "\n16\n");
	EXPECT_EQ(f("winsrepl.major_version"), "5\n\n\n\n");
	EXPECT_EQ(f("winsrepl.owner_address"), "\n10.0.0.7\n\n\n");
	EXPECT_EQ(f("winsrepl.num_names"), "\n\n2\n\n");
	EXPECT_EQ(f("winsrepl.num_ips"), "\n\n2\n\n");
	EXPECT_EQ(f("winsrepl.ip_address"), "\n\n10.0.0.8,10.0.0.8,10.0.0.9\n\n");
	EXPECT_EQ(f("winsrepl.reason"), "\n\n\n0x00000004\n");
	std::string all = f("_ws.malformed");
	EXPECT_EQ(all.find("1"), std::string::npos) << all;
	unlink(path.c_str());
}
