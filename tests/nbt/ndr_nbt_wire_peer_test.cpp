// The NetBIOS records against outside readers and writers: impacket.nmb
// decodes what we build and builds what we decode; tshark's nbns, nbdgm,
// browser and netlogon-mailslot dissectors read a pcap of our packets.
#include <gtest/gtest.h>

#include <korvi/nbt.h>
#include <korvi/ndr_sid.h>
#include <korvi/security.h>

#include <cstring>

#include "common/command.h"
#include "common/temp_dir.h"
#include "nbt/nbt_util.h"
#include "nbt/udp_pcap.h"

using namespace nbt_test;
using korvi::test::command_output;
using korvi::test::python_output;

namespace {

struct nbt_name mkname(const char *name, int type, const char *scope = nullptr)
{
	struct nbt_name n;
	n.name = name;
	n.scope = scope;
	n.type = (enum nbt_name_type)type;
	return n;
}

std::string trim(std::string s)
{
	while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
		s.pop_back();
	}
	return s;
}

std::string nmb(const std::string &args)
{
	return trim(python_output("tests/nbt/nmb_check.py", args));
}

// The packets the tests send around, built once.
struct Packets {
	Mem m;
	struct nbt_name_question q;
	struct nbt_rdata_address addrs[2];
	struct nbt_res_rec rec;
	struct nbt_status_name names[2];

	std::string query()
	{
		struct nbt_name_packet p;
		memset(&p, 0, sizeof(p));
		memset(&q, 0, sizeof(q));
		q.name = mkname("FILESRV", 0x20);
		q.question_type = NBT_QTYPE_NETBIOS;
		q.question_class = NBT_QCLASS_IP;
		p.name_trn_id = 0x2345;
		p.operation = NBT_OPCODE_QUERY | NBT_FLAG_RECURSION_DESIRED | NBT_FLAG_BROADCAST;
		p.qdcount = 1;
		p.questions = &q;
		return push_hex(m.ctx, ndr_push_nbt_name_packet, &p);
	}

	std::string answer(uint16_t op, struct nbt_name_packet *p)
	{
		memset(p, 0, sizeof(*p));
		p->name_trn_id = 0x2345;
		p->operation = op;
		p->ancount = 1;
		p->answers = &rec;
		return push_hex(m.ctx, ndr_push_nbt_name_packet, p);
	}

	std::string registration()
	{
		struct nbt_name_packet p;
		memset(&p, 0, sizeof(p));
		memset(&q, 0, sizeof(q));
		q.name = mkname("HOST", 0x00, "corp.example");
		q.question_type = NBT_QTYPE_NETBIOS;
		q.question_class = NBT_QCLASS_IP;
		memset(&rec, 0, sizeof(rec));
		rec.name = q.name;
		rec.rr_type = NBT_QTYPE_NETBIOS;
		rec.rr_class = NBT_QCLASS_IP;
		rec.ttl = 3600;
		addrs[0].nb_flags = NBT_NODE_M;
		addrs[0].ipaddr = "192.168.7.9";
		rec.rdata.netbios.length = 6;
		rec.rdata.netbios.addresses = addrs;
		p.name_trn_id = 0x0102;
		p.operation = NBT_OPCODE_REGISTER | NBT_FLAG_RECURSION_DESIRED;
		p.qdcount = 1;
		p.questions = &q;
		p.arcount = 1;
		p.additional = &rec;
		return push_hex(m.ctx, ndr_push_nbt_name_packet, &p);
	}

	std::string positive()
	{
		memset(&rec, 0, sizeof(rec));
		rec.name = mkname("FILESRV", 0x20);
		rec.rr_type = NBT_QTYPE_NETBIOS;
		rec.rr_class = NBT_QCLASS_IP;
		rec.ttl = 300;
		addrs[0] = {0, "10.0.0.5"};
		addrs[1] = {NBT_NM_GROUP, "10.0.0.6"};
		rec.rdata.netbios.length = 12;
		rec.rdata.netbios.addresses = addrs;
		struct nbt_name_packet p;
		return answer(NBT_FLAG_REPLY | NBT_FLAG_AUTHORITATIVE | NBT_FLAG_RECURSION_DESIRED, &p);
	}

	std::string status()
	{
		memset(&rec, 0, sizeof(rec));
		rec.name = mkname("*", 0x00);
		rec.rr_type = NBT_QTYPE_STATUS;
		rec.rr_class = NBT_QCLASS_IP;
		names[0] = {"FILESRV", NBT_NAME_SERVER, NBT_NM_ACTIVE};
		names[1] = {"CORP", NBT_NAME_CLIENT, NBT_NM_ACTIVE | NBT_NM_GROUP};
		rec.rdata.status.num_names = 2;
		rec.rdata.status.names = names;
		static const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
		memcpy(rec.rdata.status.statistics.unit_id, mac, 6);
		struct nbt_name_packet p;
		return answer(NBT_FLAG_REPLY | NBT_FLAG_AUTHORITATIVE, &p);
	}

	std::string negative()
	{
		memset(&rec, 0, sizeof(rec));
		rec.name = mkname("NOSUCH", 0x20);
		rec.rr_type = NBT_QTYPE_NULL;
		rec.rr_class = NBT_QCLASS_IP;
		struct nbt_name_packet p;
		return answer(NBT_FLAG_REPLY | NBT_FLAG_AUTHORITATIVE | 3, &p);
	}

	std::string wack()
	{
		memset(&rec, 0, sizeof(rec));
		rec.name = mkname("HOST", 0x00);
		rec.rr_type = NBT_QTYPE_NETBIOS;
		rec.rr_class = NBT_QCLASS_IP;
		rec.ttl = 10;
		static uint8_t flags[2] = {0x29, 0x00};
		rec.rdata.data.length = 2;
		rec.rdata.data.data = flags;
		struct nbt_name_packet p;
		return answer(NBT_FLAG_REPLY | NBT_OPCODE_WACK | NBT_FLAG_AUTHORITATIVE, &p);
	}

	// A mailslot datagram to DOMAIN<1c> carrying body.
	std::string mailslot(const char *slot, const std::string &body_hex)
	{
		std::vector<uint8_t> body = unhex(body_hex);
		struct nbt_dgram_packet d;
		memset(&d, 0, sizeof(d));
		d.msg_type = DGRAM_DIRECT_GROUP;
		d.flags = DGRAM_FLAG_FIRST | DGRAM_NODE_M;
		d.dgram_id = 77;
		d.src_addr = "10.0.0.1";
		d.src_port = 138;
		struct dgram_message *msg = &d.data.msg;
		msg->source_name = mkname("CLIENT", 0x00);
		msg->dest_name = mkname("CORP", 0x1c);
		msg->dgram_body_type = DGRAM_SMB;
		struct smb_trans_body *t = &msg->body.smb.body.trans;
		msg->body.smb.smb_command = SMB_TRANSACTION;
		t->total_data_count = (uint16_t)body.size();
		t->data_count = (uint16_t)body.size();
		t->opcode = 1;
		t->priority = 1;
		t->_class = 2;
		t->mailslot_name = slot;
		// offsets from the SMB header start: 32 + 2 * 17 + 1 + 2 + name
		t->data_offset = (uint16_t)(32 + 35 + 2 + strlen(slot) + 1);
		t->data = data_blob_const(body.data(), body.size());
		std::string out = push_hex(m.ctx, ndr_push_nbt_dgram_packet, &d);
		// the datagram length counts from the source name on
		uint16_t len = (uint16_t)(out.size() / 2 - 14);
		char l[8];
		snprintf(l, sizeof(l), "%04x", len);
		return out.replace(20, 4, l);
	}

	std::string sam_logon()
	{
		struct nbt_netlogon_packet p;
		memset(&p, 0, sizeof(p));
		p.command = LOGON_SAM_LOGON_REQUEST;
		p.req.logon.request_count = 1;
		p.req.logon.computer_name = "CLIENT";
		p.req.logon.user_name = "CLIENT$";
		p.req.logon.mailslot_name = "\\MAILSLOT\\NET\\GETDC42";
		p.req.logon.acct_control = 0x80;
		dom_sid_parse("S-1-5-21-1-2-3", &p.req.logon.sid);
		p.req.logon.nt_version = NETLOGON_NT_VERSION_1;
		p.req.logon.lmnt_token = 0xffff;
		p.req.logon.lm20_token = 0xffff;
		return mailslot("\\MAILSLOT\\NET\\NTLOGON", push_hex(m.ctx, ndr_push_nbt_netlogon_packet, &p));
	}

	std::string sam_logon_response_ex()
	{
		struct NETLOGON_SAM_LOGON_RESPONSE_EX r;
		corp_dc_response_ex(&r);
		r.server_type = NBT_SERVER_PDC | NBT_SERVER_LDAP | NBT_SERVER_DS;
		r.user_name = "CLIENT$";
		r.sockaddr.pdc_ip = "10.0.0.2";
		r.nt_version = NETLOGON_NT_VERSION_1 | NETLOGON_NT_VERSION_5EX | NETLOGON_NT_VERSION_5EX_WITH_IP;
		return mailslot("\\MAILSLOT\\NET\\GETDC42",
		                push_hex(m.ctx, ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags, &r));
	}

	std::string host_announcement()
	{
		struct nbt_browse_packet b;
		memset(&b, 0, sizeof(b));
		b.opcode = HostAnnouncement;
		struct nbt_browse_host_announcement *h = &b.payload.host_annoucement;
		h->UpdateCount = 3;
		h->Periodicity = 720000;
		h->ServerName = "FILESRV";
		h->OSMajor = 6;
		h->OSMinor = 1;
		h->ServerType = 0x00011003;
		h->BroMajorVer = 15;
		h->BroMinorVer = 1;
		h->Signature = 0xaa55;
		h->Comment = "files";
		return mailslot("\\MAILSLOT\\BROWSE", push_hex(m.ctx, ndr_push_nbt_browse_packet, &b));
	}
};

TEST(NbtImpacket, ImpacketReadsWhatWeBuild)
{
	Packets k;
	EXPECT_EQ(nmb("decode query " + k.query()), "9029 272 1 FILESRV<20> 32 1");
	EXPECT_EQ(nmb("decode positive " + k.positive()), "9029 34048 1 FILESRV<20> 300 10.0.0.5,10.0.0.6");
	EXPECT_EQ(nmb("decode status " + k.status()), "1 83 2 FILESRV<20>,CORP<00> 02-11-22-33-44-55");
}

TEST(NbtImpacket, WeReadWhatImpacketBuilds)
{
	Mem m;
	struct nbt_name_packet p;
	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name_packet, nmb("build query"), &p), NDR_ERR_SUCCESS);
	EXPECT_EQ(p.name_trn_id, 0x4321);
	ASSERT_EQ(p.qdcount, 1);
	EXPECT_STREQ(p.questions[0].name.name, "SERVER");
	EXPECT_EQ(p.questions[0].name.type, 0x20);
	EXPECT_EQ(p.questions[0].question_type, NBT_QTYPE_NETBIOS);

	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name_packet, nmb("build registration"), &p), NDR_ERR_SUCCESS);
	ASSERT_EQ(p.arcount, 1);
	EXPECT_STREQ(p.questions[0].name.scope, "corp.example");
	EXPECT_STREQ(p.additional[0].name.name, "HOST");
	EXPECT_EQ(p.additional[0].ttl, 3600u);
	EXPECT_EQ(p.additional[0].rdata.netbios.addresses[0].nb_flags, NBT_NODE_M);
	EXPECT_STREQ(p.additional[0].rdata.netbios.addresses[0].ipaddr, "192.168.7.9");

	ASSERT_EQ(pull_hex(m.ctx, ndr_pull_nbt_name_packet, nmb("build status"), &p), NDR_ERR_SUCCESS);
	ASSERT_EQ(p.ancount, 1);
	const struct nbt_rdata_status &st = p.answers[0].rdata.status;
	ASSERT_EQ(st.num_names, 3);
	EXPECT_STREQ(st.names[2].name, "CORP           ");
	EXPECT_EQ(st.names[2].nb_flags, 0x8400);
	EXPECT_EQ(st.statistics.unit_id[5], 0x55);
}

TEST(NbtTshark, DissectorsReadOurPackets)
{
	Packets k;
	korvi::test::temp_dir dir("nbt-pcap");
	udp_pcap pcap;
	const std::string frames[] = {k.query(),
	                              k.positive(),
	                              k.negative(),
	                              k.wack(),
	                              k.status(),
	                              k.registration(),
	                              k.sam_logon(),
	                              k.host_announcement(),
	                              k.sam_logon_response_ex()};
	for (size_t i = 0; i < 6; i++) {
		pcap.add(137, 137, unhex(frames[i]));
	}
	pcap.add(138, 138, unhex(frames[6]));
	pcap.add(138, 138, unhex(frames[7]));
	pcap.add(138, 138, unhex(frames[8]));
	std::string path = dir.file("nbt.pcap");
	ASSERT_TRUE(pcap.write(path));

	std::string tree = command_output("tshark -r " + path + " -V 2>&1");
	EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;

	std::string f = command_output("tshark -r " + path +
	                               " -T fields -E separator=';' -e nbns.id -e nbns.flags.opcode -e nbns.name"
	                               " -e nbns.addr -e nbns.flags.rcode -e nbns.ttl -e nbns.number_of_names"
	                               " -e nbns.netbios_name -e nbns.unit_id 2>/dev/null");
	std::vector<std::string> lines;
	for (size_t at = 0, nl; (nl = f.find('\n', at)) != std::string::npos; at = nl + 1) {
		lines.push_back(f.substr(at, nl - at));
	}
	ASSERT_GE(lines.size(), 6u) << f;
	EXPECT_EQ(lines[0], "0x2345;0;FILESRV<20>;;;;;;") << f;
	EXPECT_EQ(lines[1], "0x2345;0;FILESRV<20> (Server service);10.0.0.5,10.0.0.6;0;300;;;") << f;
	EXPECT_EQ(lines[2], "0x2345;0;NOSUCH<20>;;3;0;;;") << f;
	// a WACK carries the flags of the request it answers (a registration)
	EXPECT_EQ(lines[3], "0x2345;7,5;HOST<00> (Workstation/Redirector);;0;10;;;") << f;
	EXPECT_EQ(lines[4].rfind("0x2345;0;*<00>", 0), 0u) << f;
	EXPECT_NE(lines[4].find(";2;FILESRV<00>"), std::string::npos) << f;
	EXPECT_NE(lines[4].find(",CORP<00>"), std::string::npos) << f;
	EXPECT_NE(lines[4].find(";02:11:22:33:44:55"), std::string::npos) << f;
	EXPECT_EQ(lines[5],
	          "0x0102;5;HOST<00>.corp.example,HOST<00>.corp.example (Workstation/Redirector);192.168.7.9;;3600;;;")
	        << f;

	std::string dg = command_output("tshark -r " + path +
	                                " -Y nbdgm -T fields -E separator=';' -e nbdgm.type -e nbdgm.src.ip"
	                                " -e nbdgm.source_name -e nbdgm.destination_name -e mailslot.name"
	                                " -e smb_netlogon.command -e smb_netlogon.unicode_computer_name"
	                                " -e smb_netlogon.user_name -e smb_netlogon.mailslot_name"
	                                " -e smb_netlogon.nt_version -e browser.command -e browser.server"
	                                " -e browser.comment -e browser.period 2>/dev/null");
	EXPECT_NE(dg.find("17;10.0.0.1;CLIENT<00>;CORP<1c>;\\MAILSLOT\\NET\\NTLOGON;0x12;CLIENT;CLIENT$;"
	                  "\\MAILSLOT\\NET\\GETDC42;1;;;;\n"),
	          std::string::npos)
	        << dg;
	EXPECT_NE(dg.find("17;10.0.0.1;CLIENT<00>;CORP<1c>;\\MAILSLOT\\BROWSE;;;;;;0x01;FILESRV;files;720000\n"),
	          std::string::npos)
	        << dg;

	std::string resp = command_output("tshark -r " + path +
	                                  " -Y 'smb_netlogon.command == 0x17' -T fields -E separator=';'"
	                                  " -e smb_netlogon.forest_dns_name -e smb_netlogon.domain_dns_name"
	                                  " -e smb_netlogon.server_dns_name -e smb_netlogon.domain_name"
	                                  " -e smb_netlogon.server_name -e smb_netlogon.user_name"
	                                  " -e smb_netlogon.server_site_name -e smb_netlogon.client_site_name"
	                                  " -e smb_netlogon.server_ip -e smb_netlogon.nt_version 2>/dev/null");
	EXPECT_EQ(resp, "corp.example;corp.example;dc1.corp.example;CORP;DC1;CLIENT$;Default-First-Site-Name;"
	                "Default-First-Site-Name;10.0.0.2;13\n");
}

} // namespace
