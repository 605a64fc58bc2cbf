// Every accelerated AES-GCM and counter-mode path against the portable one,
// on messages from empty to a few MiB: GCM sealed in place through the
// streaming calls and out of place from scattered pieces, opened again with
// its tag recomputed (by the streaming calls, and in place from pieces), and counter mode in and out of place with keys of
// every size and counters about to wrap. Pieces are odd lengths and the
// out-of-place buffers sit at odd addresses, so every bulk loop meets
// partial blocks, partial passes and unaligned loads. The test names the
// paths it ran and those the CPU lacks the instructions for.
#include <gtest/gtest.h>

#include <cstdio>

#include "crypto/aead.h"
#include "crypto/aes_internal.h"
#include "oneshot.h"

using namespace korvi::crypto;
using namespace korvi::crypto::test;

namespace {

// Piece lengths summing to total: mostly odd, a few of zero, some long
// enough to cross several bulk passes.
std::vector<size_t> odd_pieces(rng &r, size_t total)
{
	std::vector<size_t> v;
	for (size_t off = 0; off < total;) {
		const size_t kind = r.below(8);
		size_t n = kind == 0 ? 0 : kind < 4 ? 1 + r.below(40) : kind < 7 ? 1 + r.below(5000) : 1 + r.below(300000);
		n = std::min(n | 1, total - off);
		v.push_back(n);
		off += n;
	}
	return v;
}

struct outcome {
	bytes sealed, sealed_tag; // in place, streaming calls
	bytes gathered, gathered_tag; // out of place, from pieces
	bytes opened, opened_tag;
	bool opened_is_plain = false;
	bytes opened_pieces_tag; // in place, from pieces
	bool opened_pieces_is_plain = false;
	bytes ctr_out, ctr_in_place, ctr_next;
};

outcome run_paths(size_t len, uint32_t seed)
{
	rng r(seed);
	outcome o;
	const bytes k = r.fill(16), iv = r.fill(12), a = r.fill(r.below(100)), p = r.fill(len);

	aes_gcm_128_state s;
	aes_gcm_128_init(&s, k.data(), iv.data());
	aes_gcm_128_updateA(&s, a.data(), a.size());
	o.sealed = p;
	size_t off = 0;
	for (size_t n : odd_pieces(r, len)) {
		aes_gcm_128_crypt(&s, o.sealed.data() + off, n);
		aes_gcm_128_updateC(&s, o.sealed.data() + off, n);
		off += n;
	}
	o.sealed_tag.resize(16);
	aes_gcm_128_digest(&s, o.sealed_tag.data());

	std::vector<struct iovec> in;
	off = 0;
	for (size_t n : odd_pieces(r, len)) {
		in.push_back({const_cast<uint8_t *>(p.data()) + off, n});
		off += n;
	}
	bytes out(len + 1);
	o.gathered_tag.resize(16);
	aes_gcm_128_seal(k.data(), iv.data(), a.data(), a.size(), in.data(), int(in.size()), out.data() + 1,
	                 o.gathered_tag.data());
	o.gathered.assign(out.begin() + 1, out.end());

	aes_gcm_128_init(&s, k.data(), iv.data());
	aes_gcm_128_updateA(&s, a.data(), a.size());
	o.opened = o.sealed;
	off = 0;
	for (size_t n : odd_pieces(r, len)) {
		aes_gcm_128_updateC(&s, o.opened.data() + off, n);
		aes_gcm_128_crypt(&s, o.opened.data() + off, n);
		off += n;
	}
	o.opened_tag.resize(16);
	aes_gcm_128_digest(&s, o.opened_tag.data());
	o.opened_is_plain = o.opened == p;

	// Opened in place from pieces in one call.
	bytes ct = o.sealed;
	std::vector<struct iovec> io;
	off = 0;
	for (size_t n : odd_pieces(r, len)) {
		io.push_back({ct.data() + off, n});
		off += n;
	}
	o.opened_pieces_tag.resize(16);
	aes_gcm_128_open(k.data(), iv.data(), a.data(), a.size(), io.data(), int(io.size()), o.opened_pieces_tag.data());
	o.opened_pieces_is_plain = ct == p;

	// Counter mode over whole blocks, the counter's low word near its wrap
	// on some seeds.
	const bytes kc = r.fill(16 + 8 * r.below(3));
	aes_key_schedule ks;
	korvi_AES_set_encrypt_key(kc.data(), int(8 * kc.size()), &ks);
	bytes ctr = r.fill(16);
	if (seed % 2)
		ctr[12] = ctr[13] = ctr[14] = 0xFF;
	const size_t nblocks = len / 16;
	bytes c_out(16 * nblocks + 3);
	o.ctr_in_place.assign(p.begin(), p.begin() + long(16 * nblocks));
	bytes ctr2 = ctr;
	for (size_t done = 0, i = 0; done < nblocks; i++) {
		// Block counts of every size a bulk loop can end on.
		const size_t n = std::min(nblocks - done, i % 3 == 0 ? 1 + r.below(31) : 1 + r.below(4000));
		aes_ctr32_xor(&ks, ctr.data(), p.data() + 16 * done, c_out.data() + 3 + 16 * done, n);
		done += n;
	}
	aes_ctr32_xor(&ks, ctr2.data(), o.ctr_in_place.data(), o.ctr_in_place.data(), nblocks);
	o.ctr_out.assign(c_out.begin() + 3, c_out.end());
	o.ctr_next = ctr;
	o.ctr_next.insert(o.ctr_next.end(), ctr2.begin(), ctr2.end());
	return o;
}

// The first differing byte, or -1.
long first_difference(const bytes &x, const bytes &y)
{
	if (x.size() != y.size())
		return long(std::min(x.size(), y.size()));
	for (size_t i = 0; i < x.size(); i++)
		if (x[i] != y[i])
			return long(i);
	return -1;
}

TEST(Equivalence, EveryPathMatchesThePortableOne)
{
	const std::vector<size_t> sizes = {0,    1,    15,   16,   17,        31,        255,         256,
	                                   257,  511,  4095, 4097, 65536 + 13, 262144 - 1, (1u << 20) + 5,
	                                   (3u << 20) + 7};
	std::string ran, skipped;
	for (int l = ACCEL_PORTABLE; l <= ACCEL_WIDE; l++) {
		std::string &list = accel_supported(l) ? ran : skipped;
		list += (list.empty() ? "" : " ") + std::string(level_name(l));
	}
	printf("crypto paths: ran %s; skipped for want of instructions: %s\n", ran.c_str(),
	       skipped.empty() ? "none" : skipped.c_str());
	fflush(stdout);

	for (size_t si = 0; si < sizes.size(); si++) {
		const uint32_t seed = uint32_t(900 + si);
		outcome ref;
		{
			accel_guard g(ACCEL_PORTABLE);
			ref = run_paths(sizes[si], seed);
		}
		// The three ways through GCM must agree with each other too.
		ASSERT_EQ(first_difference(ref.sealed, ref.gathered), -1) << sizes[si];
		ASSERT_EQ(hex(ref.sealed_tag), hex(ref.gathered_tag));
		ASSERT_EQ(hex(ref.sealed_tag), hex(ref.opened_tag));
		ASSERT_TRUE(ref.opened_is_plain);
		ASSERT_EQ(hex(ref.sealed_tag), hex(ref.opened_pieces_tag));
		ASSERT_TRUE(ref.opened_pieces_is_plain);
		ASSERT_EQ(first_difference(ref.ctr_out, ref.ctr_in_place), -1) << sizes[si];
		for (int level : accel_levels()) {
			if (level == ACCEL_PORTABLE)
				continue;
			accel_guard g(level);
			const outcome got = run_paths(sizes[si], seed);
			const std::string where = "size " + std::to_string(sizes[si]) + " path " + level_name(level);
			EXPECT_EQ(first_difference(got.sealed, ref.sealed), -1) << where;
			EXPECT_EQ(hex(got.sealed_tag), hex(ref.sealed_tag)) << where;
			EXPECT_EQ(first_difference(got.gathered, ref.gathered), -1) << where;
			EXPECT_EQ(hex(got.gathered_tag), hex(ref.gathered_tag)) << where;
			EXPECT_TRUE(got.opened_is_plain) << where;
			EXPECT_EQ(hex(got.opened_tag), hex(ref.opened_tag)) << where;
			EXPECT_TRUE(got.opened_pieces_is_plain) << where;
			EXPECT_EQ(hex(got.opened_pieces_tag), hex(ref.sealed_tag)) << where;
			EXPECT_EQ(first_difference(got.ctr_out, ref.ctr_out), -1) << where;
			EXPECT_EQ(first_difference(got.ctr_in_place, ref.ctr_in_place), -1) << where;
			EXPECT_EQ(hex(got.ctr_next), hex(ref.ctr_next)) << where;
		}
	}
}

} // namespace
