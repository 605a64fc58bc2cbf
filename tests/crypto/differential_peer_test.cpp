// Differential test against independent implementations: one python3
// process (pycryptodome, python3-cryptography) computes a whole table of
// random cases, and the openssl command line checks digests, HMACs and the
// block and stream ciphers on files. Random keys, lengths 0..4096 and split
// points of the streaming interfaces; CCM and GCM tags are also verified by
// the references, including their rejection of a tampered tag.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/command.h"
#include "common/temp_dir.h"
#include "crypto/aes_internal.h"
#include "oneshot.h"

using namespace korvi::crypto::test;
using korvi::test::command_output;
using korvi::test::temp_dir;

namespace {

std::string field(const bytes &b)
{
	return b.empty() ? "-" : hex(b);
}

struct table {
	std::vector<std::string> lines, ours;
	void add(const std::string &alg, std::initializer_list<std::string> fields, const std::string &result)
	{
		std::string l = alg;
		for (const auto &f : fields)
			l += " " + f;
		lines.push_back(l);
		ours.push_back(result);
	}
};

std::vector<size_t> lengths(rng &r)
{
	std::vector<size_t> v = {0, 1, 15, 16, 17, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 4096};
	for (int i = 0; i < 24; i++)
		v.push_back(r.below(4097));
	return v;
}

// The whole table of cases, computed on the code path in force.
table random_cases()
{
	rng r(20240601);
	table t;
	for (size_t len : lengths(r)) {
		const bytes m = r.fill(len), k = r.fill(1 + r.below(100)), k16 = r.fill(16);
		const bytes iv = r.fill(16), aad = r.fill(r.below(80));
		const size_t split = r.below(len + 1);
		const bytes n12(iv.begin(), iv.begin() + 12), n11(iv.begin(), iv.begin() + 11);

		t.add("md4", {field(m)}, hex(md4(m)));
		t.add("md5", {field(m)}, hex(md5(m, split)));
		t.add("sha256", {field(m)}, hex(sha256(m, split)));
		t.add("sha512", {field(m)}, hex(sha512(m, split)));
		t.add("hmac_md5", {field(k), field(m)}, hex(hmac_md5_rfc(k, m, split)));
		t.add("hmac_md5_lim", {field(k), field(m)}, hex(hmac_md5_lim(k, m)));
		t.add("hmac_sha256", {field(k), field(m)}, hex(hmac_sha256(k, m, split)));
		char crc[9];
		snprintf(crc, sizeof(crc), "%08x", crc32_calc_buffer(m.data(), m.size()));
		t.add("crc32", {field(m)}, crc);
		t.add("cmac", {field(k16), field(m)}, hex(cmac(k16, m, split)));

		const bytes g = gcm_encrypt(k16, n12, aad, m, split);
		t.add("gcm", {field(k16), field(n12), field(aad), field(m)}, hex(g));
		t.add("gcm_verify", {field(k16), field(n12), field(aad), field(g)}, "okbad");
		const bytes c = ccm_encrypt(k16, n11, aad, m, split);
		t.add("ccm", {field(k16), field(n11), field(aad), field(m)}, hex(c));
		t.add("ccm_verify", {field(k16), field(n11), field(aad), field(c)}, "okbad");

		const bytes kx = r.fill(16 + 8 * r.below(3));
		t.add("cbc", {field(kx), field(iv), field(m)}, hex(aes_cbc(kx, iv, m, true)));
		const bytes m300(m.begin(), m.begin() + long(std::min<size_t>(len, 300)));
		t.add("cfb8", {field(kx), field(iv), field(m300)}, hex(aes_cfb8(kx, iv, m300, true, split % 301)));
		const bytes krc = r.fill(5 + r.below(252));
		t.add("rc4", {field(krc), field(m)}, hex(rc4(krc, m, split)));
		const bytes k7 = r.fill(7), blk = r.fill(8);
		t.add("des", {field(k7), field(blk)}, hex(des(k7, blk, true)));
		t.add("des_dec", {field(k7), field(blk)}, hex(des(k7, blk, false)));
	}
	// CCM AAD length encodings on both sides of the switch to 6 bytes.
	for (size_t alen : {65279, 65280}) {
		const bytes k16 = r.fill(16), n11 = r.fill(11), aad = r.fill(alen), m = r.fill(33);
		t.add("ccm", {field(k16), field(n11), field(aad), field(m)}, hex(ccm_encrypt(k16, n11, aad, m, 1000)));
	}
	return t;
}

TEST(Differential, PythonReferencesOverRandomCases)
{
	// Each code path the CPU has answers the same table; the references
	// compute it once.
	std::vector<table> per_level;
	for (int level : accel_levels()) {
		accel_guard g(level);
		per_level.push_back(random_cases());
	}
	const table &t = per_level.front();

	temp_dir dir("crypto");
	ASSERT_TRUE(dir.ok());
	{
		std::ofstream in(dir.path() + "/cases");
		for (const auto &l : t.lines)
			in << l << "\n";
	}
	const std::string cmd = "/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/crypto/oracle.py " + dir.path() +
	                        "/cases " + dir.path() + "/results";
	ASSERT_EQ(std::system(cmd.c_str()), 0) << "the python references did not run: " << cmd;
	std::ifstream res(dir.path() + "/results");
	std::string line;
	size_t i = 0;
	while (std::getline(res, line)) {
		ASSERT_LT(i, t.ours.size());
		for (size_t l = 0; l < per_level.size(); l++)
			EXPECT_EQ(per_level[l].ours[i], line)
			        << level_name(accel_levels()[l]) << ": " << t.lines[i].substr(0, 120);
		i++;
	}
	EXPECT_EQ(i, t.ours.size());
}

TEST(Differential, TamperedAeadTagsDoNotMatch)
{
	// Our decrypt side recomputes the tag; a flipped ciphertext or AAD bit
	// must change it.
	rng r(99);
	for (size_t len : {1, 16, 100, 4096}) {
		const bytes k = r.fill(16), n = r.fill(12), a = r.fill(20), m = r.fill(len);
		const bytes g = gcm_encrypt(k, n, a, m);
		bytes ct(g.begin(), g.end() - 16), tag;
		const bytes good(g.end() - 16, g.end());
		EXPECT_EQ(gcm_decrypt(k, n, a, ct, &tag), m);
		EXPECT_EQ(tag, good);
		ct[len / 2] ^= 0x10;
		gcm_decrypt(k, n, a, ct, &tag);
		EXPECT_NE(tag, good);
		bytes a2 = a;
		a2[3] ^= 1;
		ct[len / 2] ^= 0x10;
		gcm_decrypt(k, n, a2, ct, &tag);
		EXPECT_NE(tag, good);

		const bytes n11(n.begin(), n.begin() + 11);
		const bytes c = ccm_encrypt(k, n11, a, m);
		bytes cct(c.begin(), c.end() - 16);
		const bytes cgood(c.end() - 16, c.end());
		EXPECT_EQ(ccm_decrypt(k, n11, a, cct, &tag), m);
		EXPECT_EQ(tag, cgood);
		cct[0] ^= 0x80;
		ccm_decrypt(k, n11, a, cct, &tag);
		EXPECT_NE(tag, cgood);
	}
}

TEST(Differential, OpensslCommandLine)
{
	rng r(7);
	temp_dir dir("crypto");
	ASSERT_TRUE(dir.ok());
	const std::string legacy = " -provider legacy -provider default";
	std::vector<bytes> msgs;
	std::string files;
	for (size_t len : {0, 1, 55, 56, 63, 64, 65, 128, 1000, 4096}) {
		msgs.push_back(r.fill(len));
		files += " " + dir.write("m" + std::to_string(msgs.size() - 1), msgs.back());
	}

	// Digests: one invocation per algorithm over all files ("hash *name").
	const std::pair<std::string, bytes (*)(const bytes &)> digests[] = {
	        {"-md4" + legacy, [](const bytes &m) { return md4(m); }},
	        {"-md5", [](const bytes &m) { return md5(m); }},
	        {"-sha256", [](const bytes &m) { return sha256(m); }},
	        {"-sha512", [](const bytes &m) { return sha512(m); }},
	};
	for (const auto &[opt, fn] : digests) {
		std::istringstream out(command_output("openssl dgst -r " + opt + files));
		for (const auto &m : msgs) {
			std::string got;
			out >> got;
			out.ignore(1 << 20, '\n');
			EXPECT_EQ(got, hex(fn(m))) << opt << " " << m.size();
		}
	}

	// HMAC with keys below, at and above the block size.
	for (size_t klen : {16, 64, 65, 100}) {
		const bytes k = r.fill(klen);
		const std::string f = dir.write("h", msgs[8]);
		std::istringstream o1(
		        command_output("openssl dgst -r -sha256 -mac HMAC -macopt hexkey:" + hex(k) + " " + f));
		std::string got;
		o1 >> got;
		EXPECT_EQ(got, hex(hmac_sha256(k, msgs[8]))) << klen;
		std::istringstream o2(
		        command_output("openssl dgst -r -md5 -mac HMAC -macopt hexkey:" + hex(k) + " " + f));
		o2 >> got;
		EXPECT_EQ(got, hex(hmac_md5_rfc(k, msgs[8]))) << klen;
	}

	// Ciphers on a 4096-byte and a 65-byte message.
	for (const bytes *m : {&msgs[9], &msgs[6]}) {
		const std::string f = dir.write("p", *m);
		const std::string out = dir.path() + "/c";
		for (int kbits : {128, 192, 256}) {
			const bytes k = r.fill(size_t(kbits / 8)), iv = r.fill(16);
			bytes padded = *m;
			padded.resize((m->size() + 15) / 16 * 16);
			const std::string pf = dir.write("pp", padded);
			command_output("openssl enc -aes-" + std::to_string(kbits) + "-cbc -nopad -K " + hex(k) +
			               " -iv " + hex(iv) + " -in " + pf + " -out " + out);
			EXPECT_EQ(hex(dir.read_bytes("c")), hex(aes_cbc(k, iv, *m, true))) << kbits;
			command_output("openssl enc -aes-" + std::to_string(kbits) + "-cfb8 -K " + hex(k) + " -iv " +
			               hex(iv) + " -in " + f + " -out " + out);
			EXPECT_EQ(hex(dir.read_bytes("c")), hex(aes_cfb8(k, iv, *m, true, 17))) << kbits;
		}
		const bytes krc = r.fill(16);
		command_output("openssl enc -rc4 -K " + hex(krc) + legacy + " -in " + f + " -out " + out);
		EXPECT_EQ(hex(dir.read_bytes("c")), hex(rc4(krc, *m, 100)));
	}
	// DES-ECB: eight blocks under one key, no padding.
	const bytes k7 = r.fill(7), blocks = r.fill(64);
	uint64_t bits = 0;
	for (uint8_t b : k7)
		bits = (bits << 8) | b;
	bytes k8(8);
	for (int i = 0; i < 8; i++)
		k8[i] = uint8_t(((bits >> (49 - 7 * i)) & 0x7F) << 1);
	command_output("openssl enc -des-ecb -nopad -K " + hex(k8) + legacy + " -in " + dir.write("d", blocks) +
	               " -out " + dir.path() + "/c");
	bytes ours;
	for (int i = 0; i < 8; i++) {
		const bytes c = des(k7, bytes(blocks.begin() + 8 * i, blocks.begin() + 8 * i + 8), true);
		ours.insert(ours.end(), c.begin(), c.end());
	}
	EXPECT_EQ(hex(dir.read_bytes("c")), hex(ours));

	// Counter mode over 1 MiB and an odd tail on each path, against
	// openssl's; the counter's low word does not wrap here, where the two
	// definitions (32-bit and 128-bit counter) agree.
	const bytes big = r.fill((1u << 20) + 48 + 16 * 13);
	const std::string bf = dir.write("big", big);
	for (int kbits : {128, 256}) {
		const bytes k = r.fill(size_t(kbits / 8));
		bytes iv = r.fill(16);
		iv[12] = 0;
		command_output("openssl enc -aes-" + std::to_string(kbits) + "-ctr -K " + hex(k) + " -iv " + hex(iv) +
		               " -in " + bf + " -out " + dir.path() + "/c");
		const bytes want = dir.read_bytes("c");
		for (int level : accel_levels()) {
			accel_guard g(level);
			aes_key_schedule ks;
			korvi_AES_set_encrypt_key(k.data(), kbits, &ks);
			bytes ctr = iv, got(big.size());
			korvi::crypto::aes_ctr32_xor(&ks, ctr.data(), big.data(), got.data(), big.size() / 16);
			EXPECT_TRUE(got == want) << kbits << " bits, path " << level_name(level);
		}
	}
}

} // namespace
