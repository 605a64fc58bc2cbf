// Initial tickets, service tickets and renewal against a Heimdal KDC, with
// the KDC traffic carried by the suite's own transport.
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/krb5_context.h>
#include <korvi/krb5_wrap.h>
#include <korvi/param.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "auth_krb5/kdc_peer.h"
#include "common/temp_dir.h"

namespace {

korvi::test::kdc_peer kdc;


struct Tickets : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(kdc.start("--principal alice:pw1 --principal bob:pw2 --service cifs/srv.korvi.test"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
	}
	static void TearDownTestSuite() { kdc.stop(); }

	HPOOL_CTX *mem = nullptr;
	struct loadparm_context *lp = nullptr;
	struct smb_krb5_context *sctx = nullptr;
	struct kloop_context *ev = nullptr;
	korvi::test::temp_dir dir{"krb5-tickets"};
	std::string ccname;

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		lp = loadparm_init(mem);
		ASSERT_NE(lp, nullptr);
		ASSERT_EQ(smb_krb5_init_context(mem, lp, &sctx), 0);
		ev = korvi_kloop_context_init(mem);
		ccname = "FILE:" + dir.path() + "/cc";
	}
	void TearDown() override { hpool_free(mem); }

	krb5_context k() { return sctx->krb5_context; }

	// A context on another krb5.conf (the TCP one, or one with a dead KDC first).
	void use_config(const std::string &path)
	{
		setenv("KRB5_CONFIG", path.c_str(), 1);
		hpool_free(sctx);
		ASSERT_EQ(smb_krb5_init_context(mem, lp, &sctx), 0);
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
	}

	krb5_error_code kinit_password(const char *who, const char *pw, time_t *end = nullptr)
	{
		krb5_principal p = nullptr;
		EXPECT_EQ(smb_krb5_parse_name(k(), who, &p), 0);
		krb5_ccache cc = nullptr;
		EXPECT_EQ(krb5_cc_resolve(k(), ccname.c_str(), &cc), 0);
		struct kloop_context *prev = nullptr;
		EXPECT_EQ(smb_krb5_context_set_event_ctx(sctx, ev, &prev), 0);
		krb5_get_init_creds_opt *opt = nullptr;
		EXPECT_EQ(smb_krb5_get_init_creds_opt_alloc(k(), &opt), 0);
		time_t kdc_time = 0;
		krb5_error_code ret = kerberos_kinit_password_cc(k(), cc, p, pw, nullptr, opt, end, &kdc_time);
		smb_krb5_get_init_creds_opt_free(k(), opt);
		EXPECT_EQ(smb_krb5_context_remove_event_ctx(sctx, prev, ev), 0);
		krb5_cc_close(k(), cc);
		krb5_free_principal(k(), p);
		return ret;
	}
};

// A plain AS-REQ for who@KORVI.TEST. Heimdal's initial-credentials code
// keeps its own transport, so the exchange is driven here: what comes back
// (an AS-REP, tag 0x6b, or a KRB-ERROR, tag 0x7e) shows the KDC answered.
std::vector<uint8_t> as_req(const char *who)
{
	AS_REQ req{};
	req.pvno = 5;
	req.msg_type = krb_as_req;
	req.req_body.kdc_options.forwardable = 1;
	heim_general_string cname[] = {const_cast<char *>(who)};
	PrincipalName cn{KRB5_NT_PRINCIPAL, {1, cname}};
	heim_general_string sname[] = {const_cast<char *>("krbtgt"), const_cast<char *>("KORVI.TEST")};
	PrincipalName sn{KRB5_NT_SRV_INST, {2, sname}};
	req.req_body.cname = &cn;
	req.req_body.sname = &sn;
	req.req_body.realm = const_cast<char *>("KORVI.TEST");
	KerberosTime till = time(nullptr) + 3600;
	req.req_body.till = &till;
	req.req_body.nonce = 4711;
	ENCTYPE etypes[] = {ETYPE_AES256_CTS_HMAC_SHA1_96};
	req.req_body.etype.len = 1;
	req.req_body.etype.val = etypes;
	std::vector<uint8_t> out(length_AS_REQ(&req));
	size_t len = 0;
	EXPECT_EQ(encode_AS_REQ(out.data() + out.size() - 1, out.size(), &req, &len), 0);
	EXPECT_EQ(len, out.size());
	return out;
}

// Walks the realm's KDC list as the library does, each exchange through our
// send function; the first byte of the reply, or the error.
krb5_error_code exchange(krb5_context c, struct kloop_context *ev, uint8_t *tag)
{
	std::vector<uint8_t> req = as_req("alice");
	krb5_data out{req.size(), req.data()};
	krb5_data in{0, nullptr};
	krb5_krbhst_handle h = nullptr;
	EXPECT_EQ(krb5_krbhst_init(c, "KORVI.TEST", KRB5_KRBHST_KDC, &h), 0);
	krb5_krbhst_info *hi = nullptr;
	krb5_error_code ret = KRB5_KDC_UNREACH;
	while (ret != 0 && krb5_krbhst_next(c, h, &hi) == 0) {
		ret = smb_krb5_send_and_recv_func(c, ev, hi, 1, &out, &in);
	}
	krb5_krbhst_free(c, h);
	if (ret == 0) {
		*tag = in.length > 0 ? static_cast<uint8_t *>(in.data)[0] : 0;
		krb5_data_free(&in);
	}
	return ret;
}

TEST_F(Tickets, OurTransportOverUdpTcpAndPastADeadKdc)
{
	uint8_t tag = 0;
	ASSERT_EQ(exchange(k(), ev, &tag), 0);
	EXPECT_TRUE(tag == 0x6b || tag == 0x7e) << (int)tag;
	// Without a loop each exchange runs on a private one.
	ASSERT_EQ(exchange(k(), nullptr, &tag), 0);
	use_config(kdc.tcp_config());
	ASSERT_EQ(exchange(k(), ev, &tag), 0);

	// A first KDC that answers nothing: a UDP socket that never reads.
	int dead = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(dead, (struct sockaddr *)&sin, sizeof(sin)), 0);
	socklen_t sl = sizeof(sin);
	getsockname(dead, (struct sockaddr *)&sin, &sl);
	for (const char *proto : {"", "tcp/"}) {
		std::string conf = dir.path() + "/dead.conf";
		std::ofstream(conf) << "[libdefaults]\n\tdefault_realm = KORVI.TEST\n[realms]\n\tKORVI.TEST = {\n"
		                    << "\t\tkdc = 127.0.0.1:" << ntohs(sin.sin_port) << "\n\t\tkdc = " << proto
		                    << "127.0.0.1:" << kdc.port << "\n\t}\n";
		use_config(conf);
		time_t t0 = time(nullptr);
		EXPECT_EQ(exchange(k(), ev, &tag), 0) << proto;
		EXPECT_LE(time(nullptr) - t0, 6);
	}
	close(dead);

	// Nobody at all.
	std::string conf = dir.path() + "/none.conf";
	std::ofstream(conf) << "[libdefaults]\n\tdefault_realm = KORVI.TEST\n[realms]\n\tKORVI.TEST = {\n"
	                    << "\t\tkdc = tcp/127.0.0.1:1\n\t}\n";
	use_config(conf);
	EXPECT_EQ(exchange(k(), ev, &tag), KRB5_KDC_UNREACH);
}

TEST_F(Tickets, PasswordKinitThroughTheContext)
{
	time_t end = 0;
	ASSERT_EQ(kinit_password("alice", "pw1", &end), 0);
	EXPECT_GT(end, time(nullptr));
	use_config(kdc.tcp_config());
	ASSERT_EQ(kinit_password("alice", "pw1"), 0);
	EXPECT_EQ(kinit_password("alice", "wrong"), KRB5KDC_ERR_PREAUTH_FAILED);
	EXPECT_EQ(NT_STATUS_V(krb5_to_nt_status(KRB5KDC_ERR_PREAUTH_FAILED)), NT_STATUS_V(NT_STATUS_LOGON_FAILURE));
}

TEST_F(Tickets, Rc4KeyAndKeytabKey)
{
	krb5_principal p = nullptr;
	ASSERT_EQ(smb_krb5_parse_name(k(), "alice@KORVI.TEST", &p), 0);
	krb5_data pw{3, const_cast<char *>("pw1")};
	krb5_keyblock key{};
	ASSERT_EQ(smb_krb5_create_key_from_string(k(), p, nullptr, &pw, ENCTYPE_ARCFOUR_HMAC, &key), 0);
	krb5_ccache cc = nullptr;
	ASSERT_EQ(krb5_cc_resolve(k(), ccname.c_str(), &cc), 0);
	ASSERT_EQ(kerberos_kinit_keyblock_cc(k(), cc, p, &key, nullptr, nullptr, nullptr, nullptr), 0);
	krb5_free_keyblock_contents(k(), &key);
	krb5_free_principal(k(), p);

	// The service's own key from the peer's keytab.
	krb5_keytab kt = nullptr;
	ASSERT_EQ(smb_krb5_open_keytab(k(), kdc.keytab.c_str(), false, &kt), 0);
	ASSERT_EQ(smb_krb5_parse_name(k(), "cifs/srv.korvi.test@KORVI.TEST", &p), 0);
	krb5_keytab_entry e;
	ASSERT_EQ(krb5_kt_get_entry(k(), kt, p, 0, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &e), 0);
	ASSERT_EQ(kerberos_kinit_keyblock_cc(k(), cc, p, &e.keyblock, nullptr, nullptr, nullptr, nullptr), 0);
	smb_krb5_kt_free_entry(k(), &e);
	krb5_kt_close(k(), kt);
	krb5_free_principal(k(), p);
	krb5_cc_close(k(), cc);
}

TEST_F(Tickets, ExpiredPasswordIsPasswordExpired)
{
	ASSERT_EQ(kdc.kadmin("modify --pw-expiration-time=2001-01-01 bob"), 0);
	krb5_error_code ret = kinit_password("bob", "pw2");
	EXPECT_EQ(ret, KRB5KDC_ERR_KEY_EXPIRED);
	EXPECT_EQ(NT_STATUS_V(krb5_to_nt_status(ret)), NT_STATUS_V(NT_STATUS_PASSWORD_EXPIRED));
}

TEST_F(Tickets, ServiceTicketAndSessionKey)
{
	ASSERT_EQ(kinit_password("alice", "pw1"), 0);
	DATA_BLOB ticket{};
	DATA_BLOB skey{};
	time_t expire = 0;
	ASSERT_EQ(cli_krb5_get_ticket(mem, "cifs/srv.korvi.test@KORVI.TEST", 0, &ticket, &skey, 0, ccname.c_str(),
	                              &expire, nullptr),
	          0);
	EXPECT_GT(ticket.length, 100u);
	EXPECT_EQ(skey.length, 32u); // aes256 first in the list
	EXPECT_GT(expire, time(nullptr));

	// The AP-REQ is accepted by the service's keytab.
	krb5_context c = nullptr;
	ASSERT_EQ(krb5_init_context(&c), 0);
	krb5_keytab kt = nullptr;
	ASSERT_EQ(krb5_kt_resolve(c, kdc.keytab.c_str(), &kt), 0);
	krb5_auth_context ac = nullptr;
	krb5_data in{ticket.length, ticket.data};
	krb5_ticket *t = nullptr;
	ASSERT_EQ(krb5_rd_req(c, &ac, &in, nullptr, kt, nullptr, &t), 0);
	HPOOL_CTX *tmp = hpool_new(nullptr);
	DATA_BLOB remote{};
	ASSERT_TRUE(get_krb5_smb_session_key(tmp, c, ac, &remote, true));
	EXPECT_EQ(remote.length, skey.length);
	EXPECT_EQ(memcmp(remote.data, skey.data, skey.length), 0);
	hpool_free(tmp);
	krb5_free_ticket(c, t);
	krb5_auth_con_free(c, ac);
	krb5_kt_close(c, kt);
	krb5_free_context(c);

	EXPECT_NE(cli_krb5_get_ticket(mem, "cifs/nosuch.korvi.test@KORVI.TEST", 0, &ticket, &skey, 0, ccname.c_str(),
	                              nullptr, nullptr),
	          0);

	// a clock offset further than the library holds is left alone: the
	// clock stays the KDC's and the ticket comes (the largest time_t
	// overflowed its sum with the clock; 2^32 s and ten hours was cut to
	// ten hours ahead, which the KDC refused as skew)
	for (time_t offset :
	     {std::numeric_limits<time_t>::max(), std::numeric_limits<time_t>::min() + 1, ((time_t)1 << 32) + 36000}) {
		ASSERT_EQ(cli_krb5_get_ticket(mem, "cifs/srv.korvi.test@KORVI.TEST", offset, &ticket, &skey, 0,
		                              ccname.c_str(), nullptr, nullptr),
		          0)
		        << offset;
	}
}

TEST_F(Tickets, RenewalWithShortLifetimes)
{
	krb5_principal p = nullptr;
	ASSERT_EQ(smb_krb5_parse_name(k(), "alice", &p), 0);
	krb5_ccache cc = nullptr;
	ASSERT_EQ(krb5_cc_resolve(k(), ccname.c_str(), &cc), 0);
	krb5_get_init_creds_opt *opt = nullptr;
	ASSERT_EQ(smb_krb5_get_init_creds_opt_alloc(k(), &opt), 0);
	krb5_get_init_creds_opt_set_tkt_life(opt, 60);
	krb5_get_init_creds_opt_set_renew_life(opt, 3600);
	time_t end = 0;
	ASSERT_EQ(kerberos_kinit_password_cc(k(), cc, p, "pw1", nullptr, opt, &end, nullptr), 0);
	smb_krb5_get_init_creds_opt_free(k(), opt);
	krb5_cc_close(k(), cc);
	krb5_free_principal(k(), p);
	EXPECT_LE(end - time(nullptr), 61);

	sleep(1);
	time_t renewed = 0;
	ASSERT_EQ(smb_krb5_renew_ticket(ccname.c_str(), nullptr, nullptr, &renewed), 0);
	EXPECT_GE(renewed, end + 1);
	EXPECT_LE(renewed - time(nullptr), 61);
	EXPECT_EQ(smb_krb5_renew_ticket((ccname + "-none").c_str(), nullptr, nullptr, nullptr) != 0, true);
}

TEST_F(Tickets, PrincipalForServiceHost)
{
	char *name = kerberos_get_principal_from_service_hostname(mem, "cifs", "srv.korvi.test", "OTHER.REALM");
	EXPECT_STREQ(name, "cifs/srv.korvi.test@KORVI.TEST");
	// No dot: the realm of the default cache, else the given default.
	setenv("KRB5CCNAME", ("FILE:" + dir.path() + "/none").c_str(), 1);
	name = kerberos_get_principal_from_service_hostname(mem, "cifs", "srv", "OTHER.REALM");
	unsetenv("KRB5CCNAME");
	EXPECT_STREQ(name, "cifs/srv@OTHER.REALM");
}

TEST_F(Tickets, PacChecksumVerifiesWithTheLibrary)
{
	krb5_keyblock key{};
	uint8_t bytes[32];
	memset(bytes, 7, sizeof(bytes));
	ASSERT_EQ(krb5_keyblock_init(k(), ENCTYPE_AES256_CTS_HMAC_SHA1_96, bytes, sizeof(bytes), &key), 0);
	uint8_t pac[64];
	memset(pac, 0x42, sizeof(pac));
	DATA_BLOB data{pac, sizeof(pac)};
	uint32_t type = 0;
	DATA_BLOB sig{};
	ASSERT_EQ(smb_krb5_make_pac_checksum(mem, &data, k(), &key, &type, &sig), 0);
	EXPECT_EQ(type, (uint32_t)CKSUMTYPE_HMAC_SHA1_96_AES_256);
	EXPECT_EQ(sig.length, 12u);
	krb5_crypto crypto;
	ASSERT_EQ(krb5_crypto_init(k(), &key, ENCTYPE_NULL, &crypto), 0);
	Checksum ck;
	ck.cksumtype = (CKSUMTYPE)type;
	ck.checksum.length = sig.length;
	ck.checksum.data = sig.data;
	EXPECT_EQ(krb5_verify_checksum(k(), crypto, KRB5_KU_OTHER_CKSUM, pac, sizeof(pac), &ck), 0);
	pac[0] ^= 1;
	EXPECT_NE(krb5_verify_checksum(k(), crypto, KRB5_KU_OTHER_CKSUM, pac, sizeof(pac), &ck), 0);
	krb5_crypto_destroy(k(), crypto);
	krb5_free_keyblock_contents(k(), &key);
}

} // namespace
