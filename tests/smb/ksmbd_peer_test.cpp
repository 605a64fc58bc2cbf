// Negotiation with the kernel's SMB server in a VM: dialect bounds, the
// pre-authentication contexts of 3.1.1 and the refusals of a server that
// speaks only newer dialects.

#include "smb/peer_util.h"

#include <korvi/smb2cli.h>
#include <korvi/status.h>
#include <korvi/gen/ndr_misc.h>

#include "smb/internal.h"
#include "smb/session_util.h"
#include "common/tmp_path.h"

using namespace korvi::smb;
using namespace korvi::smb::test;

namespace {

// Runs the SMB client against a live server VM and checks what gets negotiated, signed, encrypted,
// read and written. The KsmbdDefault tests share one VM started without options; the others boot
// their own with the options they need, and the peer's destructor stops it. The first three tests
// go no further than negotiation and an echo, while the session tests go through share_session,
// which connects, negotiates, logs on and connects the tree in that order. Client objects hang off
// a memory pool, so freeing the pool ends a table row or a session.
class KsmbdDefault : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		peer = new ksmbd_peer;
		// A failed start leaves pid at 0, and the tests of this fixture assert on that before they
		// connect.
		peer->start("");
	}
	static void TearDownTestSuite()
	{
		// The destructor calls stop, which does nothing when pid is 0.
		delete peer;
		peer = nullptr;
	}
	static ksmbd_peer *peer;

	// The connection is created on the caller's pool, so it must not be used after
	// hpool_free(mem). Each call opens a new socket with a new GUID, so rows share nothing but the
	// server.
	smbXcli_conn *connect(HPOOL_CTX *mem, enum smb_signing_setting signing = SMB_SIGNING_DEFAULT)
	{
		int fd = connect_loopback(peer->port);
		EXPECT_NE(fd, -1);
		struct GUID guid = GUID_random();
		return smbXcli_conn_create(mem, fd, "127.0.0.1", signing, 0, &guid, SMB2_CAP_LARGE_MTU | 0x40);
	}
};

ksmbd_peer *KsmbdDefault::peer = nullptr;

} // namespace

// Equal bounds pin one dialect, while the last two rows offer a range and must end at its top: NT1
// to 3.11 yields 3.11. Each row negotiates on a connection of its own.
TEST_F(KsmbdDefault, NegotiatesEachDialectWithinTheBounds)
{
	ASSERT_NE(peer->pid, 0);
	struct row {
		enum protocol_types min, max, want;
		// 2.1 has no encryption, hence 0. 3.0 and 3.0.2 know AES-128-CCM alone, while 3.1.1
		// settles the cipher in a negotiate context, here GCM.
		uint16_t cipher;
	} rows[] = {
	        {PROTOCOL_SMB2_10, PROTOCOL_SMB2_10, PROTOCOL_SMB2_10, 0},
	        {PROTOCOL_SMB3_00, PROTOCOL_SMB3_00, PROTOCOL_SMB3_00, SMB2_ENCRYPTION_AES128_CCM},
	        {PROTOCOL_SMB3_02, PROTOCOL_SMB3_02, PROTOCOL_SMB3_02, SMB2_ENCRYPTION_AES128_CCM},
	        {PROTOCOL_SMB3_11, PROTOCOL_SMB3_11, PROTOCOL_SMB3_11, SMB2_ENCRYPTION_AES128_GCM},
	        {PROTOCOL_SMB2_02, PROTOCOL_SMB3_11, PROTOCOL_SMB3_11, SMB2_ENCRYPTION_AES128_GCM},
	        {PROTOCOL_NT1, PROTOCOL_SMB3_11, PROTOCOL_SMB3_11, SMB2_ENCRYPTION_AES128_GCM},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "bounds " << r.min << ".." << r.max);
		HPOOL_CTX *mem = hpool_new(nullptr);
		smbXcli_conn *conn = connect(mem);
		ASSERT_NE(conn, nullptr);
		NTSTATUS status = smbXcli_negprot(conn, 10000, r.min, r.max);
		EXPECT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		EXPECT_EQ(smbXcli_conn_protocol(conn), r.want);
		EXPECT_EQ(conn->smb2.server.cipher, r.cipher);
		EXPECT_NE(smbXcli_conn_server_gss_blob(conn)->length, 0u);
		// Relies on the enum rising with the dialect; among these rows only those that want 3.11
		// pass. The hash over the negotiate messages exists from there on, and a value that is no
		// longer all zero shows that they were fed into it.
		if (r.want >= PROTOCOL_SMB3_10) {
			static const uint8_t zero[64] = {};
			EXPECT_NE(memcmp(conn->smb2.preauth_sha512, zero, 64), 0);
		}
		// The connection is usable after negotiation.
		EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_echo(conn, 10000)));
		hpool_free(mem);
	}
}

// The bounds 2.02 to 3.11 succeed against the same server in the test above, so what is refused is
// 2.02 offered alone. Any failing status passes.
TEST_F(KsmbdDefault, OnlySmb202OfferedIsRefused)
{
	ASSERT_NE(peer->pid, 0);
	HPOOL_CTX *mem = hpool_new(nullptr);
	smbXcli_conn *conn = connect(mem);
	NTSTATUS status = smbXcli_negprot(conn, 10000, PROTOCOL_SMB2_02, PROTOCOL_SMB2_02);
	EXPECT_FALSE(NT_STATUS_IS_OK(status));
	hpool_free(mem);
}

// The server takes 3.00 to 3.02. An offer of 2.10 to 3.11 overlaps that range and must settle on
// its top, 3.02; the offers of 2.10 alone and 3.11 alone lie below and above it and must fail.
TEST(KsmbdBounds, ServerMinimumRefusesOlderDialects)
{
	// A local peer is stopped by its destructor even when an ASSERT returns from the test early.
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start("--min-protocol SMB3_00 --max-protocol SMB3_02"));
	struct row {
		enum protocol_types min, max;
		bool ok;
		enum protocol_types want;
	} rows[] = {
	        {PROTOCOL_SMB2_10, PROTOCOL_SMB2_10, false, PROTOCOL_NONE},
	        {PROTOCOL_SMB2_10, PROTOCOL_SMB3_11, true, PROTOCOL_SMB3_02},
	        {PROTOCOL_SMB3_11, PROTOCOL_SMB3_11, false, PROTOCOL_NONE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "bounds " << r.min << ".." << r.max);
		HPOOL_CTX *mem = hpool_new(nullptr);
		int fd = connect_loopback(peer.port);
		ASSERT_NE(fd, -1);
		smbXcli_conn *conn = smbXcli_conn_create(mem, fd, "127.0.0.1", SMB_SIGNING_DEFAULT, 0, nullptr, 0);
		NTSTATUS status = smbXcli_negprot(conn, 10000, r.min, r.max);
		EXPECT_EQ(NT_STATUS_IS_OK(status), r.ok) << nt_errstr(status);
		// PROTOCOL_NONE in the refused rows merely fills the column and is never compared.
		if (r.ok) {
			EXPECT_EQ(smbXcli_conn_protocol(conn), r.want);
		}
		hpool_free(mem);
	}
}

namespace {

// Owns the pool that its connection and tree are created on, and frees it on destruction. It must
// not be copied, since both copies would free the same pool.
struct share_session {
	HPOOL_CTX *mem = hpool_new(nullptr);
	smbXcli_conn *conn = nullptr;
	smbXcli_session *session = nullptr;
	smbXcli_tcon *tcon = nullptr;
	// Both statuses start as errors so that a step which open never reached cannot read as a
	// success. After a failed logon, for instance, tree still holds NT_STATUS_INTERNAL_ERROR.
	NTSTATUS login = NT_STATUS_INTERNAL_ERROR;
	NTSTATUS tree = NT_STATUS_INTERNAL_ERROR;
	~share_session() { hpool_free(mem); }

	// Stops at the first step that fails and returns true only with the tree connected. A failed
	// negotiation also fails the test, so a caller that expects false must mean a refusal at logon
	// or tree connect.
	bool open(int port, enum smb_signing_setting signing, enum protocol_types min, enum protocol_types max,
	          const char *user = "tester", const char *password = "secret123")
	{
		int fd = connect_loopback(port);
		if (fd == -1)
			return false;
		struct GUID guid = GUID_random();
		conn = smbXcli_conn_create(mem, fd, "127.0.0.1", signing, 0, &guid, SMB2_CAP_LARGE_MTU | 0x40);
		NTSTATUS status = smbXcli_negprot(conn, 10000, min, max);
		EXPECT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		// EXPECT records the failure but does not leave the function; this return keeps the logon
		// off a connection that never negotiated.
		if (!NT_STATUS_IS_OK(status))
			return false;
		ntlm_login l = smb2_ntlm_login(mem, conn, user, password);
		session = l.session;
		login = l.status;
		if (!NT_STATUS_IS_OK(login))
			return false;
		tcon = smbXcli_tcon_create(mem);
		tree = smb2cli_tcon(conn, 10000, session, tcon, 0, "\\\\127.0.0.1\\share");
		return NT_STATUS_IS_OK(tree);
	}

	// Needs an open that returned true. The tests pass disposition 1 for the seed file, which is
	// already there, and 5 for files they write themselves.
	NTSTATUS create(const char *name, uint32_t disposition, uint64_t *fp, uint64_t *fv)
	{
		return smb2cli_create(conn, 10000, session, tcon, name, 0, 2, 0x0012019F, 0x80, 7, disposition, 0x40,
		                      nullptr, fp, fv, nullptr, nullptr, nullptr);
	}
};

// The share's file a.txt holds the seed's "hello\n".
std::string seed_dir()
{
	static std::string dir;
	// The first call makes the folder and later calls in the process return the same path, so all
	// peers started with --seed here are given one folder.
	if (dir.empty()) {
		dir = korvi::test::process_dir("korvi-smb-seed-");
		FILE *f = fopen((dir + "/a.txt").c_str(), "w");
		fputs("hello\n", f);
		// Closing flushes the text to the file before any peer is started on the folder.
		fclose(f);
	}
	return dir;
}

} // namespace

// One server serves all four dialects in turn, each with its own connection, logon and tree. With
// signing required on the client, every step from reading the seed file to the logoff has to work
// on a session that signs.
TEST(KsmbdSession, SignedFileRoundTripPerDialect)
{
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start("--seed " + seed_dir()));
	for (enum protocol_types p : {PROTOCOL_SMB3_00, PROTOCOL_SMB3_02, PROTOCOL_SMB3_11, PROTOCOL_SMB2_10}) {
		SCOPED_TRACE(testing::Message() << "protocol " << p);
		share_session s;
		ASSERT_TRUE(s.open(peer.port, SMB_SIGNING_REQUIRED, p, p))
		        << nt_errstr(s.login) << " " << nt_errstr(s.tree);
		EXPECT_FALSE(smbXcli_session_is_guest(s.session));
		EXPECT_TRUE(s.session->smb2->should_sign);
		uint64_t fp, fv;
		ASSERT_TRUE(NT_STATUS_IS_OK(s.create("a.txt", 1, &fp, &fv)));
		uint8_t *data = nullptr;
		uint32_t len = 0;
		// Asks for 6 bytes at offset 0, the whole of "hello\n".
		NTSTATUS st = smb2cli_read(s.conn, 10000, s.session, s.tcon, 6, 0, fp, fv, 0, 0, s.mem, &data, &len);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), "hello\n");
		EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_close(s.conn, 10000, s.session, s.tcon, 0, fp, fv)));

		// The dialect's enum value goes into the name, so each pass writes its own file on the
		// shared server.
		std::string name = "w" + std::to_string(p) + ".bin";
		ASSERT_TRUE(NT_STATUS_IS_OK(s.create(name.c_str(), 5, &fp, &fv)));
		// sizeof counts the terminating zero: 17 characters make a write of 18 bytes, and the
		// comparison below covers all 18.
		const char payload[] = "korvi writes this";
		uint32_t written = 0;
		st = smb2cli_write(s.conn, 10000, s.session, s.tcon, sizeof(payload), 0, fp, fv, 0, 0,
		                   reinterpret_cast<const uint8_t *>(payload), &written);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(written, sizeof(payload));
		EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_flush(s.conn, 10000, s.session, s.tcon, fp, fv)));
		st = smb2cli_read(s.conn, 10000, s.session, s.tcon, sizeof(payload), 0, fp, fv, 0, 0, s.mem, &data,
		                  &len);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(memcmp(data, payload, sizeof(payload)), 0);
		// Teardown goes from the inside out: the file handle belongs to the tree and the tree to
		// the session, so close comes before tdis and tdis before logoff.
		EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_close(s.conn, 10000, s.session, s.tcon, 0, fp, fv)));
		EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_tdis(s.conn, 10000, s.session, s.tcon)));
		// After the disconnect the tree id reads UINT32_MAX, the mark for no tree.
		EXPECT_EQ(smb2cli_tcon_current_id(s.tcon), UINT32_MAX);
		EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_logoff(s.conn, 10000, s.session)));
	}
}

TEST(KsmbdSession, GuestRuleAndMandatorySigning)
{
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start("--guest --signing mandatory"));
	{
		// A signing server: an unknown user mapped to guest cannot be
		// keyed, so with mandatory signing on our side the logon fails.
		share_session s;
		EXPECT_FALSE(s.open(peer.port, SMB_SIGNING_REQUIRED, PROTOCOL_SMB3_11, PROTOCOL_SMB3_11, "nobody-here",
		                    "x"));
		// The refusal may show at the logon or at the tree connect; either will do, as long as the
		// two did not both succeed.
		EXPECT_FALSE(NT_STATUS_IS_OK(s.login) && NT_STATUS_IS_OK(s.tree));
	}
	{
		share_session s;
		ASSERT_TRUE(s.open(peer.port, SMB_SIGNING_DEFAULT, PROTOCOL_SMB3_11, PROTOCOL_SMB3_11))
		        << nt_errstr(s.login) << " " << nt_errstr(s.tree);
		// The server requires signing: requests are signed although we only allowed it.
		EXPECT_TRUE(s.session->smb2->should_sign);
	}
}

TEST(KsmbdSession, GuestRunsUnsignedAndIsReported)
{
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start("--guest"));
	share_session s;
	ASSERT_TRUE(s.open(peer.port, SMB_SIGNING_DEFAULT, PROTOCOL_SMB2_10, PROTOCOL_SMB3_11, "nobody-here", "x"))
	        << nt_errstr(s.login) << " " << nt_errstr(s.tree);
	EXPECT_TRUE(smbXcli_session_is_guest(s.session));
	EXPECT_FALSE(s.session->smb2->should_sign);
	uint64_t fp, fv;
	// The guest session must be usable for real work, not merely logged on.
	EXPECT_TRUE(NT_STATUS_IS_OK(s.create("guest.txt", 5, &fp, &fv)));

	// A second connection beside the first, with the same bounds, user and password. Only the
	// signing setting differs, so requiring signing is what turns the accepted guest logon into a
	// failure.
	share_session m;
	EXPECT_FALSE(m.open(peer.port, SMB_SIGNING_REQUIRED, PROTOCOL_SMB2_10, PROTOCOL_SMB3_11, "nobody-here", "x"));
}

// Signing stays at its default and open is given no encryption setting, so should_encrypt follows
// from the server's mandatory option. Reading the seed file then proves that the session works
// with each of the two ciphers.
TEST(KsmbdSession, EncryptionCcmAt30AndGcmAt311)
{
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start("--encryption mandatory --min-protocol SMB3_00 --seed " + seed_dir()));
	struct row {
		enum protocol_types p;
		uint16_t cipher;
	} rows[] = {{PROTOCOL_SMB3_00, SMB2_ENCRYPTION_AES128_CCM}, {PROTOCOL_SMB3_11, SMB2_ENCRYPTION_AES128_GCM}};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "protocol " << r.p);
		share_session s;
		ASSERT_TRUE(s.open(peer.port, SMB_SIGNING_DEFAULT, r.p, r.p))
		        << nt_errstr(s.login) << " " << nt_errstr(s.tree);
		EXPECT_EQ(s.conn->smb2.server.cipher, r.cipher);
		EXPECT_TRUE(s.session->smb2->should_encrypt);
		uint64_t fp, fv;
		ASSERT_TRUE(NT_STATUS_IS_OK(s.create("a.txt", 1, &fp, &fv)));
		uint8_t *data = nullptr;
		uint32_t len = 0;
		NTSTATUS st = smb2cli_read(s.conn, 10000, s.session, s.tcon, 6, 0, fp, fv, 0, 0, s.mem, &data, &len);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), "hello\n");
		EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_close(s.conn, 10000, s.session, s.tcon, 0, fp, fv)));
	}
}

TEST(KsmbdSession, LargePipelinedReadsAndWritesWithManyCredits)
{
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start(""));
	share_session s;
	ASSERT_TRUE(s.open(peer.port, SMB_SIGNING_REQUIRED, PROTOCOL_SMB3_11, PROTOCOL_SMB3_11))
	        << nt_errstr(s.login) << " " << nt_errstr(s.tree);
	smb2cli_conn_set_max_credits(s.conn, 512);
	// Credits are granted in replies, so these small round trips give the server eight chances to
	// raise the balance before the large requests need it.
	for (int i = 0; i < 8; i++)
		ASSERT_TRUE(NT_STATUS_IS_OK(smb2cli_echo(s.conn, 10000)));
	uint64_t fp, fv;
	ASSERT_TRUE(NT_STATUS_IS_OK(s.create("big.bin", 5, &fp, &fv)));
	const uint32_t chunk = 1024 * 1024;
	const int chunks = 8;
	std::vector<uint8_t> data(size_t(chunk) * chunks);
	// The first term repeats every 256 bytes; the second adds one per 4 KiB block, so neighbouring
	// blocks differ: byte 0 is 0 and byte 4096 is 1.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = uint8_t(i * 7 + (i >> 12));
	kloop_context *ev = korvi_kloop_context_init(s.mem);
	std::vector<kloop_req *> reqs;
	for (int i = 0; i < chunks; i++) {
		uint32_t possible = 0;
		// The wait at the end of the previous turn is what makes this hold: a request must be
		// possible before the next one is queued.
		ASSERT_TRUE(smb2cli_conn_req_possible(s.conn, &possible));
		reqs.push_back(smb2cli_write_send(s.mem, ev, s.conn, 20000, s.session, s.tcon, chunk,
		                                  uint64_t(i) * chunk, fp, fv, 0, 0, data.data() + size_t(i) * chunk));
		// Credits come back with the replies; wait when they run out.
		while (s.conn->smb2.cur_credits < 16) {
			// SMB2 charges one credit per 64 KiB, so a 1 MiB chunk costs 16, the threshold of this
			// loop. With nothing in flight no reply can bring credits back, and another turn of
			// the event loop could wait for nothing, hence the way out.
			bool any = false;
			for (kloop_req *r : reqs)
				any |= kloop_req_is_in_progress(r);
			if (!any)
				break;
			kloop_loop_once(ev);
		}
	}
	// Results are collected in the order of sending; a request that finished earlier is simply
	// found done.
	for (kloop_req *r : reqs) {
		ASSERT_TRUE(kloop_req_poll(r, ev));
		uint32_t written = 0;
		NTSTATUS st = smb2cli_write_recv(r, &written);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(written, chunk);
	}
	// The read loop below finds chunk i at reqs[i], so the finished writes have to go first. This
	// drops the pointers only; the requests were made on s.mem.
	reqs.clear();
	for (int i = 0; i < chunks; i++) {
		reqs.push_back(smb2cli_read_send(s.mem, ev, s.conn, 20000, s.session, s.tcon, chunk,
		                                 uint64_t(i) * chunk, fp, fv, 0, 0));
		// The same wait as for the writes, since a read is charged by the size of the reply it
		// asks for.
		while (s.conn->smb2.cur_credits < 16) {
			bool any = false;
			for (kloop_req *r : reqs)
				any |= kloop_req_is_in_progress(r);
			if (!any)
				break;
			kloop_loop_once(ev);
		}
	}
	for (int i = 0; i < chunks; i++) {
		ASSERT_TRUE(kloop_req_poll(reqs[size_t(i)], ev));
		uint8_t *got = nullptr;
		uint32_t len = 0;
		NTSTATUS st = smb2cli_read_recv(reqs[size_t(i)], s.mem, &got, &len);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		// This must stop the test on a short reply, because the comparison below reads a full
		// chunk from got.
		ASSERT_EQ(len, chunk);
		EXPECT_EQ(memcmp(got, data.data() + size_t(i) * chunk, chunk), 0) << "chunk " << i;
	}
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_close(s.conn, 10000, s.session, s.tcon, 0, fp, fv)));
}

TEST(KsmbdSession, SignedReadPastTheEndIsRejectedCleanly)
{
	// This server signs a READ error reply over the 4-byte frame header
	// followed by the PDU instead of the PDU alone, at 2.1 (HMAC-SHA256) as
	// at 3.1.1 (AES-CMAC); other error replies are signed right. The
	// END_OF_FILE reply is refused and the connection closed, never passed
	// on. A read that only crosses the end is answered with the bytes there.
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start("--seed " + seed_dir()));
	for (enum protocol_types p : {PROTOCOL_SMB2_10, PROTOCOL_SMB3_11}) {
		SCOPED_TRACE(testing::Message() << "protocol " << p);
		// Each dialect needs a new connection, as the refused read ends with this one closed.
		share_session s;
		ASSERT_TRUE(s.open(peer.port, SMB_SIGNING_REQUIRED, p, p))
		        << nt_errstr(s.login) << " " << nt_errstr(s.tree);
		uint64_t fp, fv;
		ASSERT_TRUE(NT_STATUS_IS_OK(s.create("a.txt", 1, &fp, &fv)));
		uint8_t *data = nullptr;
		uint32_t len = 0;
		// Asks for 100 bytes where the file has 6: the read crosses the end and succeeds with the
		// 6.
		NTSTATUS st = smb2cli_read(s.conn, 10000, s.session, s.tcon, 100, 0, fp, fv, 0, 0, s.mem, &data, &len);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), "hello\n");
		// Cleared so that the checks below can show that the refused read delivered nothing.
		data = nullptr;
		len = 0;
		// Offset 6 is exactly the end of the file, so there is no byte to return and the server
		// answers with an error. The caller sees ACCESS_DENIED for the signature that did not
		// match, not END_OF_FILE.
		st = smb2cli_read(s.conn, 10000, s.session, s.tcon, 100, 6, fp, fv, 0, 0, s.mem, &data, &len);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED)) << nt_errstr(st);
		EXPECT_FALSE(smbXcli_conn_is_connected(s.conn));
		EXPECT_EQ(data, nullptr);
		EXPECT_EQ(len, 0u);
	}
}

TEST(KsmbdSession, LogonAt21WhateverTheSigningSetting)
{
	// The server signs the final 2.1 setup reply only when signing is
	// required; an unsigned one is taken unchecked unless we require
	// signing, and a session that signs checks every later reply.
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start("--seed " + seed_dir()));
	struct row {
		enum smb_signing_setting signing;
		// The peer is started without a signing option, so the client's setting decides: DEFAULT
		// stays unsigned here, though it signs in GuestRuleAndMandatorySigning, where the server
		// demands it. DESIRED is enough to sign without such a demand.
		bool should_sign;
	} rows[] = {
	        {SMB_SIGNING_OFF, false},
	        {SMB_SIGNING_DEFAULT, false},
	        {SMB_SIGNING_DESIRED, true},
	        {SMB_SIGNING_REQUIRED, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "signing " << r.signing);
		share_session s;
		ASSERT_TRUE(s.open(peer.port, r.signing, PROTOCOL_SMB2_10, PROTOCOL_SMB2_10))
		        << nt_errstr(s.login) << " " << nt_errstr(s.tree);
		EXPECT_EQ(s.session->smb2->should_sign, r.should_sign);
		EXPECT_FALSE(smbXcli_session_is_guest(s.session));
		uint64_t fp, fv;
		// Opening, reading and closing a file after the logon shows that later replies are
		// accepted too, in the rows that sign as in those that do not.
		ASSERT_TRUE(NT_STATUS_IS_OK(s.create("a.txt", 1, &fp, &fv)));
		uint8_t *data = nullptr;
		uint32_t len = 0;
		NTSTATUS st = smb2cli_read(s.conn, 10000, s.session, s.tcon, 6, 0, fp, fv, 0, 0, s.mem, &data, &len);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), "hello\n");
		EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_close(s.conn, 10000, s.session, s.tcon, 0, fp, fv)));
	}
}
