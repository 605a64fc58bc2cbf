// SMB2 signing, SMB3 transforms, key derivation, the pre-authentication
// hash and the SMB1 MAC against independent implementations
// (python3-cryptography, impacket, hashlib), and the primitives' edge cases.

#include <gtest/gtest.h>

#include <korvi/smb2_signing.h>
#include <korvi/smb_signing.h>
#include <korvi/util_genrand.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/command.h"
#include "smb/internal.h"

using namespace korvi::smb;
using bytes = std::vector<uint8_t>;

namespace {

std::string hex(const uint8_t *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}
std::string hex(const bytes &b)
{
	return hex(b.data(), b.size());
}

bytes random_bytes(size_t n)
{
	bytes b(n);
	if (n)
		generate_random_buffer(b.data(), int(n));
	return b;
}

std::string oracle(const std::string &args)
{
	std::string out = korvi::test::python_output("tests/smb/crypto_oracle.py", args);
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
}

// A PDU with a random body and a non-zero session id.
bytes random_pdu(size_t body)
{
	bytes pdu = random_bytes(64 + body);
	pdu[0] = 0xFE, pdu[1] = 'S', pdu[2] = 'M', pdu[3] = 'B';
	put_le64(pdu.data() + 40, 0x1122334455667788ull);
	return pdu;
}

NTSTATUS sign(bytes &pdu, const bytes &key, enum protocol_types p)
{
	// Header, then the body split in two ranges to cover multi-range input.
	size_t half = (pdu.size() - 64) / 2;
	struct iovec iov[3] = {
	        {pdu.data(), 64}, {pdu.data() + 64, half}, {pdu.data() + 64 + half, pdu.size() - 64 - half}};
	return smb2_signing_sign_pdu(data_blob_const(key.data(), key.size()), p, iov, 3);
}

NTSTATUS check(bytes &pdu, const bytes &key, enum protocol_types p)
{
	struct iovec iov[2] = {{pdu.data(), 64}, {pdu.data() + 64, pdu.size() - 64}};
	return smb2_signing_check_pdu(data_blob_const(key.data(), key.size()), p, iov, 2);
}

} // namespace

TEST(Smb2Signing, MatchesHmacAndCmacOracles)
{
	struct row {
		enum protocol_types proto;
		size_t key_len;
		const char *op;
	} rows[] = {
	        {PROTOCOL_SMB2_10, 16, "hmac-sign"}, {PROTOCOL_SMB2_22, 20, "hmac-sign"},
	        {PROTOCOL_SMB2_02, 8, "hmac-sign"},  {PROTOCOL_SMB2_24, 16, "cmac-sign"},
	        {PROTOCOL_SMB3_11, 20, "cmac-sign"}, {PROTOCOL_SMB3_00, 8, "cmac-sign"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.op << " key " << r.key_len);
		bytes key = random_bytes(r.key_len);
		bytes pdu = random_pdu(100);
		ASSERT_TRUE(NT_STATUS_IS_OK(sign(pdu, key, r.proto)));
		EXPECT_NE(le32(pdu.data() + 16) & SMB2_HDR_FLAG_SIGNED, 0u);
		bytes zeroed = pdu;
		memset(zeroed.data() + 48, 0, 16);
		EXPECT_EQ(hex(pdu.data() + 48, 16), oracle(std::string(r.op) + " " + hex(key) + " " + hex(zeroed)));
		EXPECT_TRUE(NT_STATUS_IS_OK(check(pdu, key, r.proto)));
		// Signing twice gives the same signature.
		bytes again = pdu;
		ASSERT_TRUE(NT_STATUS_IS_OK(sign(again, key, r.proto)));
		EXPECT_EQ(again, pdu);
		pdu[70] ^= 1;
		EXPECT_TRUE(NT_STATUS_EQUAL(check(pdu, key, r.proto), NT_STATUS_ACCESS_DENIED));
	}
}

TEST(Smb2Signing, SessionIdZeroEmptyKeyAndBadVectors)
{
	bytes key = random_bytes(16);
	bytes pdu = random_pdu(10);
	put_le64(pdu.data() + 40, 0);
	bytes before = pdu;
	EXPECT_TRUE(NT_STATUS_IS_OK(sign(pdu, key, PROTOCOL_SMB3_00)));
	EXPECT_EQ(pdu, before);
	EXPECT_TRUE(NT_STATUS_IS_OK(check(pdu, key, PROTOCOL_SMB3_00)));

	bytes p2 = random_pdu(10);
	EXPECT_TRUE(NT_STATUS_EQUAL(sign(p2, bytes(), PROTOCOL_SMB3_00), NT_STATUS_ACCESS_DENIED));
	EXPECT_TRUE(NT_STATUS_IS_OK(check(p2, bytes(), PROTOCOL_SMB3_00)));

	struct iovec one = {p2.data(), 64};
	struct iovec short_hdr[2] = {{p2.data(), 63}, {p2.data() + 63, 11}};
	DATA_BLOB k = data_blob_const(key.data(), 16);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_signing_sign_pdu(k, PROTOCOL_SMB3_00, &one, 1), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_signing_check_pdu(k, PROTOCOL_SMB3_00, short_hdr, 2),
	                            NT_STATUS_INVALID_PARAMETER));
}

TEST(Smb2KeyDerivation, MatchesImpacketAndFeedsLabelsAsGiven)
{
	struct row {
		const char *label;
		size_t label_len;
		std::string context;
	} rows[] = {
	        {"SMB2AESCMAC", 12, std::string("SmbSign", 8)},
	        {"SMB2AESCCM", 11, std::string("ServerIn ", 10)},
	        {"SMBSigningKey", 14, std::string(64, '\x5a')},
	        {"SMBSigningKey", 13, std::string(64, '\x5a')},
	};
	std::vector<std::string> outs;
	for (const row &r : rows) {
		bytes key = random_bytes(16);
		uint8_t out[16];
		smb2_key_derivation(key.data(), key.size(), reinterpret_cast<const uint8_t *>(r.label), r.label_len,
		                    reinterpret_cast<const uint8_t *>(r.context.data()), r.context.size(), out);
		std::string want =
		        oracle("kdf " + hex(key) + " " + hex(reinterpret_cast<const uint8_t *>(r.label), r.label_len) +
		               " " + hex(reinterpret_cast<const uint8_t *>(r.context.data()), r.context.size()));
		EXPECT_EQ(hex(out, 16), want) << r.label;
	}
	// With and without the terminating zero in the label the keys differ.
	uint8_t k[16] = {1}, a[16], b[16];
	smb2_key_derivation(k, 16, reinterpret_cast<const uint8_t *>("SMBSigningKey"), 14, k, 16, a);
	smb2_key_derivation(k, 16, reinterpret_cast<const uint8_t *>("SMBSigningKey"), 13, k, 16, b);
	EXPECT_NE(memcmp(a, b, 16), 0);
}

TEST(Smb3Transform, CcmAndGcmMatchCryptographyAndRoundTrip)
{
	for (uint16_t cipher : {SMB2_ENCRYPTION_AES128_CCM, SMB2_ENCRYPTION_AES128_GCM}) {
		for (size_t len : {size_t(1), size_t(64), size_t(1000)}) {
			SCOPED_TRACE(testing::Message() << "cipher " << cipher << " len " << len);
			bytes key = random_bytes(16);
			bytes tf = random_bytes(52);
			tf[0] = 0xFD, tf[1] = 'S', tf[2] = 'M', tf[3] = 'B';
			bytes plain = random_bytes(len);
			bytes msg = plain;
			size_t half = len / 2;
			struct iovec iov[3] = {{tf.data(), 52}, {msg.data(), half}, {msg.data() + half, len - half}};
			ASSERT_TRUE(NT_STATUS_IS_OK(
			        smb2_signing_encrypt_pdu(data_blob_const(key.data(), 16), cipher, iov, 3)));
			size_t nonce_len = cipher == SMB2_ENCRYPTION_AES128_CCM ? 11 : 12;
			for (size_t i = 20 + nonce_len; i < 36; i++)
				EXPECT_EQ(tf[i], 0) << i;
			EXPECT_EQ(le16(tf.data() + 42), 1);
			EXPECT_EQ(le32(tf.data() + 36), len);
			std::string want = oracle(std::string(cipher == 1 ? "ccm " : "gcm ") + hex(key) + " " +
			                          hex(tf) + " " + hex(plain));
			EXPECT_EQ(hex(msg) + " " + hex(tf.data() + 4, 16), want);

			struct iovec dec[2] = {{tf.data(), 52}, {msg.data(), len}};
			ASSERT_TRUE(NT_STATUS_IS_OK(
			        smb2_signing_decrypt_pdu(data_blob_const(key.data(), 16), cipher, dec, 2)));
			EXPECT_EQ(msg, plain);
		}
	}
}

TEST(Smb3Transform, EncryptRefusesAMessagePast32Bits)
{
	// The transform's size field is 32 bits: a message of 4 GiB and more is
	// refused with the header untouched, before a byte of it is read.
	bytes key = random_bytes(16);
	bytes tf(52, 0), msg(32, 7);
	tf[0] = 0xFD;
	const bytes tf_before = tf;
	struct iovec iov[2] = {{tf.data(), 52}, {msg.data(), (size_t(1) << 32) + 32}};
	EXPECT_TRUE(NT_STATUS_EQUAL(
	        smb2_signing_encrypt_pdu(data_blob_const(key.data(), 16), SMB2_ENCRYPTION_AES128_GCM, iov, 2),
	        NT_STATUS_BUFFER_TOO_SMALL));
	EXPECT_EQ(tf, tf_before);
	EXPECT_EQ(msg, bytes(32, 7));
}

TEST(Smb3Transform, DecryptRefusals)
{
	bytes key = random_bytes(16);
	bytes tf(52, 0), msg = random_bytes(32);
	tf[0] = 0xFD;
	struct iovec iov[2] = {{tf.data(), 52}, {msg.data(), 32}};
	DATA_BLOB k = data_blob_const(key.data(), 16);
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_signing_encrypt_pdu(k, SMB2_ENCRYPTION_AES128_GCM, iov, 2)));
	bytes sealed = msg;

	put_le32(tf.data() + 36, 33);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_signing_decrypt_pdu(k, SMB2_ENCRYPTION_AES128_GCM, iov, 2),
	                            NT_STATUS_INTERNAL_ERROR));
	EXPECT_EQ(msg, sealed);
	put_le32(tf.data() + 36, 32);
	put_le16(tf.data() + 42, 0);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_signing_decrypt_pdu(k, SMB2_ENCRYPTION_AES128_GCM, iov, 2),
	                            NT_STATUS_ACCESS_DENIED));
	put_le16(tf.data() + 42, 1);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_signing_decrypt_pdu(k, 3, iov, 2), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_signing_decrypt_pdu(data_blob_null, 1, iov, 2), NT_STATUS_ACCESS_DENIED));
	tf[10] ^= 1; // the tag
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2_signing_decrypt_pdu(k, SMB2_ENCRYPTION_AES128_GCM, iov, 2),
	                            NT_STATUS_ACCESS_DENIED));
}

TEST(PreauthHash, ChainsLikeHashlib)
{
	uint8_t hash[64] = {};
	bytes m1 = random_bytes(100), m2 = random_bytes(37), m3 = random_bytes(5);
	struct iovec a[3] = {{m1.data(), 100}, {m2.data(), 37}, {m3.data(), 5}};
	preauth_update(hash, a, 3);
	preauth_update(hash, a, 1);
	bytes joined = m1;
	joined.insert(joined.end(), m2.begin(), m2.end());
	joined.insert(joined.end(), m3.begin(), m3.end());
	EXPECT_EQ(hex(hash, 64), oracle("sha512-chain " + std::string(128, '0') + " " + hex(joined) + " " + hex(m1)));
}

TEST(Smb1Signing, MacMatchesHashlibAndSequenceRules)
{
	smb_signing_state *si = smb_signing_init(nullptr, true, true, false);
	ASSERT_TRUE(smb_signing_set_negotiated(si, true, false));
	bytes req(60, 0);
	req[0] = 0xFF, req[1] = 'S', req[2] = 'M', req[3] = 'B', req[4] = 0x73;
	// Before activation: the placeholder signature and the flags2 bits.
	smb_signing_sign_pdu(si, req.data(), req.size(), 0);
	EXPECT_EQ(memcmp(req.data() + 14, "BSRSPYL ", 8), 0);
	EXPECT_EQ(le16(req.data() + 10) & 0x0004, 0x0004);
	req[4] = 0x2E;
	smb_signing_sign_pdu(si, req.data(), req.size(), 0);
	EXPECT_EQ(hex(req.data() + 14, 8), std::string(16, '0'));

	bytes key = random_bytes(16), resp = random_bytes(24);
	ASSERT_TRUE(smb_signing_activate(si, data_blob_const(key.data(), 16), data_blob_const(resp.data(), 24)));
	EXPECT_EQ(smb_signing_next_seqnum(si, false), 2u);
	EXPECT_EQ(smb_signing_next_seqnum(si, true), 4u);
	EXPECT_EQ(smb_signing_next_seqnum(si, false), 5u);
	smb_signing_cancel_reply(si, false);
	EXPECT_EQ(smb_signing_next_seqnum(si, false), 5u);

	bytes pkt = random_bytes(80);
	pkt[9] = 0x80; // a reply keeps its flags2
	uint16_t flags2 = le16(pkt.data() + 10);
	smb_signing_sign_pdu(si, pkt.data(), pkt.size(), 7);
	EXPECT_EQ(le16(pkt.data() + 10), flags2);
	bytes mac_key = key;
	mac_key.insert(mac_key.end(), resp.begin(), resp.end());
	EXPECT_EQ(hex(pkt.data() + 14, 8), oracle("smb1-mac " + hex(mac_key) + " " + hex(pkt) + " 07000000"));
	EXPECT_TRUE(smb_signing_check_pdu(si, pkt.data(), pkt.size(), 7));
	EXPECT_TRUE(smb_signing_is_active(si));
	// Once active, a signature made with another sequence number is refused,
	// and signing stays on.
	EXPECT_FALSE(smb_signing_check_pdu(si, pkt.data(), pkt.size(), 4));
	EXPECT_TRUE(smb_signing_is_active(si));
	// A length that cannot hold the signature field writes nothing (this
	// ended the process before).
	bytes short_pkt = random_bytes(40), kept = short_pkt;
	for (size_t len : {size_t(0), size_t(14), size_t(21)}) {
		smb_signing_sign_pdu(si, short_pkt.data(), len, 9);
		EXPECT_EQ(short_pkt, kept) << len;
	}
	hpool_free(si);
}

TEST(Smb1Signing, NeverTurnsItselfOff)
{
	// Desired, not mandatory, never active: a bad first signature is still
	// refused and the key stays.
	smb_signing_state *si = smb_signing_init(nullptr, true, true, false);
	ASSERT_TRUE(smb_signing_set_negotiated(si, true, false));
	bytes key = random_bytes(16);
	ASSERT_TRUE(smb_signing_activate(si, data_blob_const(key.data(), 16), data_blob_null));
	bytes pkt = random_bytes(40);
	EXPECT_FALSE(smb_signing_check_pdu(si, pkt.data(), pkt.size(), 3));
	EXPECT_NE(smb_signing_next_seqnum(si, false), 0u);
	hpool_free(si);

	smb_signing_state *off = smb_signing_init(nullptr, false, false, false);
	EXPECT_FALSE(smb_signing_set_negotiated(off, true, true));
	bytes plain = random_bytes(40), before = plain;
	smb_signing_sign_pdu(off, plain.data(), plain.size(), 0);
	EXPECT_EQ(plain, before);
	hpool_free(off);
}

TEST(Smb1Encryption, ContextNumberOfPackets)
{
	uint16_t n = 0;
	uint8_t plain[8] = {0, 0, 0, 8, 0xFF, 'S', 'M', 'B'};
	uint8_t sealed[8] = {0, 0, 0, 8, 0xFF, 'E', 0x34, 0x12};
	uint8_t smb2[8] = {0, 0, 0, 8, 0xFE, 'S', 'M', 'B'};
	uint8_t tiny[8] = {0, 0, 0, 7, 0xFF, 'E', 0, 0};
	EXPECT_TRUE(NT_STATUS_EQUAL(get_enc_ctx_num(plain, &n), NT_STATUS_NOT_FOUND));
	EXPECT_TRUE(NT_STATUS_IS_OK(get_enc_ctx_num(sealed, &n)));
	EXPECT_EQ(n, 0x1234);
	EXPECT_TRUE(NT_STATUS_EQUAL(get_enc_ctx_num(smb2, &n), NT_STATUS_INVALID_NETWORK_RESPONSE));
	EXPECT_TRUE(NT_STATUS_EQUAL(get_enc_ctx_num(tiny, &n), NT_STATUS_INVALID_BUFFER_SIZE));
}
