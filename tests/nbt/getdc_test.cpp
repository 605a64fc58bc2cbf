// The mailslot GETDC query against a fake NetBIOS daemon: a child process
// with a pid file, the unexpected-packet server and a MSG_SEND_PACKET
// handler that answers each request datagram as the controller would (and,
// first, from another address, which must be ignored).
#include <gtest/gtest.h>

#include <korvi/kloop.h>
#include <korvi/messaging.h>
#include <korvi/nb_packet.h>
#include <korvi/nbt_getdc.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>
#include <korvi/util_pidfile.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/temp_dir.h"
#include "ndr/typed_fn.h"
#include "test_addrs.h"

namespace {

using nbt_test::v4;

struct FakeDaemon {
	struct nb_packet_server *server;
	uint32_t last_len;
};

uint32_t get32le(const uint8_t *b)
{
	return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

// A mailslot datagram from ip to mailslot carrying payload.
void reply_datagram(struct packet_struct *p, struct in_addr ip, const char *mailslot, const DATA_BLOB &payload)
{
	memset(p, 0, sizeof(*p));
	p->kind = PACKET_KIND_DGRAM;
	p->ip = ip;
	p->port = 138;
	p->timestamp = time(nullptr);
	struct dgram_packet *d = &p->packet.dgram;
	d->header.msg_type = 0x10;
	make_nmb_name(&d->source_name, "DC", 0x00);
	make_nmb_name(&d->dest_name, "CLIENT", 0x00);
	auto *b = (uint8_t *)d->data;
	memcpy(b, "\xffSMB", 4);
	b[4] = 0x25;
	b[32] = 17;
	size_t n = strlen(mailslot);
	b[59] = 3;
	b[67] = (uint8_t)(n + 1 + payload.length);
	b[68] = (uint8_t)((n + 1 + payload.length) >> 8);
	memcpy(b + 69, mailslot, n + 1);
	memcpy(b + 70 + n, payload.data, payload.length);
	d->datasize = (int)(70 + n + payload.length);
}

void on_send_packet(struct messaging_context *, void *private_data, uint32_t, struct server_id, DATA_BLOB *data)
{
	auto *fake = static_cast<FakeDaemon *>(private_data);
	fake->last_len = (uint32_t)data->length;
	if (data->length != 816 || get32le(data->data + 32) != PACKET_KIND_DGRAM) {
		return;
	}
	struct in_addr dc;
	memcpy(&dc, data->data + 12, 4);
	const uint8_t *dg = data->data + 240;
	uint32_t datasize = get32le(data->data + 236);
	size_t slot_len = strlen((const char *)dg + 69);
	DATA_BLOB payload = data_blob_const(dg + 70 + slot_len, datasize - 70 - slot_len);
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct nbt_netlogon_packet req;
	memset(&req, 0, sizeof(req));
	if (ndr_pull_struct_blob(&payload, mem, &req, korvi::ndr::pull_fn<ndr_pull_nbt_netlogon_packet>) !=
	    NDR_ERR_SUCCESS) {
		hpool_free(mem);
		return;
	}
	char ip[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &dc, ip, sizeof(ip));
	struct NETLOGON_SAM_LOGON_RESPONSE_EX ex;
	memset(&ex, 0, sizeof(ex));
	ex.command = LOGON_SAM_LOGON_RESPONSE_EX;
	ex.domain_name = strcmp(ip, "10.9.9.2") == 0 ? "OTHER" : "corp";
	ex.pdc_name = strcmp(ip, "10.9.9.3") == 0 ? "\\\\\\DC3" : "\\\\DC1";
	ex.user_name = req.req.logon.user_name;
	ex.nt_version = NETLOGON_NT_VERSION_5EX | NETLOGON_NT_VERSION_1;
	ex.lmnt_token = ex.lm20_token = 0xffff;
	DATA_BLOB resp, evil;
	(void)ndr_push_struct_blob(&resp, mem, &ex,
	                           korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags>);
	ex.domain_name = "corp";
	ex.pdc_name = "\\\\EVIL";
	(void)ndr_push_struct_blob(&evil, mem, &ex,
	                           korvi::ndr::push_fn<ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags>);
	struct packet_struct p;
	// first a stranger's answer, for the domain asked for
	struct in_addr stranger;
	inet_pton(AF_INET, "10.66.6.6", &stranger);
	reply_datagram(&p, stranger, req.req.logon.mailslot_name, evil);
	nb_packet_dispatch(fake->server, &p);
	reply_datagram(&p, dc, req.req.logon.mailslot_name, resp);
	nb_packet_dispatch(fake->server, &p);
	hpool_free(mem);
}

class GetDc : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *d : {"lock", "private", "pid"}) {
			mkdir(dir.file(d).c_str(), 0755);
		}
		EXPECT_TRUE(lp_set_cmdline("lock directory", dir.file("lock").c_str()));
		EXPECT_TRUE(lp_set_cmdline("private dir", dir.file("private").c_str()));
		EXPECT_TRUE(lp_set_cmdline("pid directory", dir.file("pid").c_str()));
		EXPECT_TRUE(lp_set_cmdline("nsvd:socket dir", dir.file("nsvd").c_str()));
		EXPECT_TRUE(lp_set_cmdline("netbios name", "CLIENT"));
	}

	void TearDown() override
	{
		if (daemon > 0) {
			kill(daemon, SIGTERM);
			waitpid(daemon, nullptr, 0);
		}
		EXPECT_TRUE(lp_set_cmdline("nsvd:socket dir", ""));
	}

	void start_daemon()
	{
		int ready[2];
		ASSERT_EQ(pipe(ready), 0);
		daemon = fork();
		ASSERT_GE(daemon, 0);
		if (daemon == 0) {
			close(ready[0]);
			HPOOL_CTX *mem = hpool_new(nullptr);
			struct kloop_context *ev = kloop_context_init(mem);
			FakeDaemon fake = {};
			if (!NT_STATUS_IS_OK(nb_packet_server_create(mem, ev, 10, &fake.server))) {
				_exit(2);
			}
			struct messaging_context *msg = messaging_init(mem, ev);
			if (msg == nullptr ||
			    !NT_STATUS_IS_OK(messaging_register(msg, &fake, MSG_SEND_PACKET, on_send_packet))) {
				_exit(3);
			}
			pidfile_create(dir.file("pid").c_str(), "nsvd");
			if (write(ready[1], "r", 1) != 1) {
				_exit(4);
			}
			for (;;) {
				kloop_loop_once(ev);
			}
		}
		close(ready[1]);
		char c;
		ASSERT_EQ(read(ready[0], &c, 1), 1);
		close(ready[0]);
	}

	korvi::test::temp_dir dir{"getdc"};
	pid_t daemon = -1;
};

TEST_F(GetDc, AnswerFromTheControllerAsked)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	struct messaging_context *msg = messaging_init(mem, ev);
	ASSERT_NE(msg, nullptr);
	struct sockaddr_storage dc = v4("10.9.9.1");

	// no daemon yet, and never for IPv6
	EXPECT_TRUE(NT_STATUS_EQUAL(nbt_getdc(msg, 2, &dc, "CORP", nullptr, 0x0b, mem, nullptr, nullptr, nullptr),
	                            NT_STATUS_NOT_SUPPORTED));
	struct sockaddr_storage v6;
	memset(&v6, 0, sizeof(v6));
	v6.ss_family = AF_INET6;
	EXPECT_TRUE(NT_STATUS_EQUAL(nbt_getdc(msg, 2, &v6, "CORP", nullptr, 0x0b, mem, nullptr, nullptr, nullptr),
	                            NT_STATUS_NOT_SUPPORTED));

	start_daemon();
	uint32_t version = 0;
	const char *name = nullptr;
	struct netlogon_samlogon_response *resp = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_getdc(msg, 5, &dc, "CORP", nullptr, 0x0b, mem, &version, &name, &resp)));
	EXPECT_STREQ(name, "DC1");
	EXPECT_EQ(version, (uint32_t)(NETLOGON_NT_VERSION_5EX | NETLOGON_NT_VERSION_1));
	ASSERT_NE(resp, nullptr);
	EXPECT_STREQ(resp->data.nt5_ex.user_name, "CLIENT$");

	// three backslashes keep the third; another domain is refused
	struct sockaddr_storage dc3 = v4("10.9.9.3");
	ASSERT_TRUE(NT_STATUS_IS_OK(nbt_getdc(msg, 5, &dc3, "corp", nullptr, 0x0b, mem, nullptr, &name, nullptr)));
	EXPECT_STREQ(name, "\\DC3");
	struct sockaddr_storage dc2 = v4("10.9.9.2");
	EXPECT_TRUE(NT_STATUS_EQUAL(nbt_getdc(msg, 5, &dc2, "CORP", nullptr, 0x0b, mem, nullptr, nullptr, nullptr),
	                            NT_STATUS_INVALID_NETWORK_RESPONSE));

	// the messaging context freed while the reader connects: the query
	// ends once, sending nothing through it
	struct messaging_context *msg2 = messaging_init(mem, ev);
	ASSERT_NE(msg2, nullptr);
	struct kloop_req *req = nbt_getdc_send(mem, ev, msg2, &dc, "CORP", nullptr, 0x0b);
	ASSERT_NE(req, nullptr);
	int ends = 0;
	kloop_req_set_callback(
	        req, [](struct kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); }, &ends);
	hpool_free(msg2);
	struct kloop_req *limit = kloop_wakeup_send(mem, ev, kloop_timeval_current_ofs(5, 0));
	while (ends == 0 && kloop_req_is_in_progress(limit) && kloop_loop_once(ev) == 0) {
	}
	EXPECT_EQ(ends, 1);
	EXPECT_TRUE(NT_STATUS_EQUAL(nbt_getdc_recv(req, mem, nullptr, nullptr, nullptr),
	                            NT_STATUS_CONNECTION_DISCONNECTED));
	hpool_free(mem);
}

} // namespace
