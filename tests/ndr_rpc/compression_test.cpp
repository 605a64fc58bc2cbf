// XPRESS blocks and compressed sub-contexts (MSZIP against Python's zlib).
#include "common/command.h"
#include "common/hex.h"
#include "common/temp_dir.h"
#include "ndr/gen_support/gen_support.h"

#include <gtest/gtest.h>

#include <korvi/lzxpress.h>
#include <korvi/ndr.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using korvi::test::hex;
using korvi::test::unhex;

// lzxpress_compress takes no output size, so the buffer must cover the worst case: every byte a
// literal, a 4-byte flag word per 32 items, and 8 more for the first and last words. 32 literals
// get 44 bytes of room and use 40.
Bytes compress(const Bytes &in)
{
	Bytes out(in.size() + 4 * (in.size() / 32) + 8);
	ssize_t n = lzxpress_compress(in.data(), (uint32_t)in.size(), out.data());
	EXPECT_GE(n, 0);
	out.resize(n < 0 ? 0 : (size_t)n);
	return out;
}

Bytes repeat(char c, size_t n)
{
	return Bytes(n, (uint8_t)c);
}

Bytes concat(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST(Xpress, CompressorChoices)
{
	// In the 14-byte row a literal is followed by a match of 13 at distance 1: code 7, then 13 -
	// 10 = 3. Long matches keep that last number in half a byte. After 12 a's and 13 b's the
	// matches are 11 and 12 long, giving 1 and 2, which share the byte 0x21; the third, of length
	// 10, starts a new byte with 0.
	struct Case {
		const char *what;
		Bytes in;
		const char *out;
	} cases[] = {
	        {"three literals", {'a', 'b', 'c'}, "00000000616263 00000000"},
	        {"14 equal bytes", repeat('A', 14), "00000040 41 0700 03 00000000"},
	        {"match of 280", repeat('a', 281), "00000040 61 0700 0f ff 1501 00000000"},
	        {"match of 279", repeat('a', 280), "00000040 61 0700 0f fe 00000000"},
	        {"match of 25", repeat('a', 26), "00000040 61 0700 0f 00 00000000"},
	        {"match of 24", repeat('a', 25), "00000040 61 0700 0e 00000000"},
	        {"two long matches share a byte", concat(repeat('a', 12), repeat('b', 13)),
	         "00000050 61 0700 21 62 0700 00000000"},
	        {"a third long match opens a new byte",
	         concat(concat(repeat('a', 12), repeat('b', 13)), repeat('c', 11)),
	         "00000054 61 0700 21 62 0700 63 0700 00 00000000"},
	};
	for (const Case &c : cases) {
		std::string want;
		// The spaces in the table only separate items for the reader and do not occur in what
		// hex() returns.
		for (const char *p = c.out; *p; p++) {
			if (*p != ' ') {
				want += *p;
			}
		}
		Bytes got = compress(c.in);
		EXPECT_EQ(hex(got), want) << c.what;
		// The buffer has exactly the original size, so the block must fill it without needing room
		// to spare.
		Bytes back(c.in.size());
		EXPECT_EQ(lzxpress_decompress(got.data(), (uint32_t)got.size(), back.data(), (uint32_t)back.size()),
		          (ssize_t)c.in.size())
		        << c.what;
		EXPECT_EQ(back, c.in) << c.what;
	}
	// 32 literals fill a flag word; the block ends with a second, empty one
	Bytes lits;
	for (int i = 0; i < 32; i++) {
		// 37 is odd, so the 32 values all differ modulo 256 and no match can be found.
		lits.push_back((uint8_t)(i * 37));
	}
	Bytes got = compress(lits);
	ASSERT_EQ(got.size(), 40u);
	EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + 4)), "00000000");
	EXPECT_EQ(hex(Bytes(got.end() - 4, got.end())), "00000000");
	// An empty input produces nothing at all, not even a flag word.
	EXPECT_EQ(lzxpress_compress(lits.data(), 0, got.data()), 0);
}

// The compressor's choices by the plain search over every distance, as a
// reference for the hash-chain search.
Bytes reference_compress(const Bytes &in)
{
	// The first four bytes are a placeholder for the first flag word, which is known only once its
	// items are.
	Bytes out(4, 0);
	if (in.empty()) {
		return {};
	}
	size_t flag_pos = 0, items = 0, pos = 0;
	uint32_t flags = 0;
	// Index of the length byte whose upper half is still free, or -1 when the next long match must
	// open a new one. It can point far back in the output, since other items may lie between the
	// two matches.
	long shared = -1;
	auto put_flags = [&](size_t at, uint32_t v) {
		for (int i = 0; i < 4; i++) {
			out[at + i] = (uint8_t)(v >> (8 * i));
		}
	};
	// Must run after an item's bytes are written and its flag is set: on the 32nd item it stores
	// the finished word and reserves the next one at the current end of the output.
	auto after = [&] {
		if (++items == 32) {
			put_flags(flag_pos, flags);
			flags = 0;
			items = 0;
			flag_pos = out.size();
			out.insert(out.end(), 4, 0);
		}
	};
	// The body runs once even for inputs of three bytes or fewer; after that, whatever is left
	// when no more than three bytes remain goes out as literals.
	do {
		// best starts at 2, so only matches of three bytes or more count, and dist stays 0 when
		// there is none. The limit also stops a match at the end of the input.
		size_t r = in.size() - pos, limit = r < 280 ? r : 280, best = 2, dist = 0;
		// 8191 is the largest distance used: (8191 - 1) << 3 is 65520, and with the 7 in the low
		// bits it still fits the 16-bit code.
		for (size_t d = 1; d <= (pos < 8191 ? pos : 8191); d++) {
			size_t n = 0;
			// n may grow beyond d, so a match can overlap the bytes it produces; this is how a run
			// of one byte becomes a match at distance 1.
			while (n < limit && in[pos + n] == in[pos - d + n]) {
				n++;
			}
			// A strict comparison keeps the nearest distance among matches of equal length; the
			// bytes would differ if a later one replaced it.
			if (n > best) {
				best = n;
				dist = d;
			}
		}
		if (dist == 0) {
			out.push_back(in[pos++]);
			after();
			continue;
		}
		// Distance above, length below: distance 5 with length 6 gives 4 << 3 | 3 = 35, written as
		// 23 00.
		uint32_t code = (uint32_t)((dist - 1) << 3);
		if (best <= 9) {
			code |= (uint32_t)(best - 3);
			out.push_back((uint8_t)code);
			out.push_back((uint8_t)(code >> 8));
		} else {
			code |= 7;
			out.push_back((uint8_t)code);
			out.push_back((uint8_t)(code >> 8));
			// Lengths 10 to 24 fit the half byte as 0 to 14; 15 announces that more length bytes
			// follow.
			uint32_t ext = best >= 25 ? 15 : (uint32_t)(best - 10);
			if (shared < 0) {
				shared = (long)out.size();
				out.push_back((uint8_t)ext);
			} else {
				out[(size_t)shared] |= (uint8_t)(ext << 4);
				shared = -1;
			}
			// Lengths 25 to 279 take one more byte, 0 to 254. 280 does not fit, so it is written
			// as 255 and then the 16-bit value 280 - 3 = 277, low byte first: 15 01.
			if (best >= 25) {
				if (best < 280) {
					out.push_back((uint8_t)(best - 25));
				} else {
					out.push_back(255);
					out.push_back((uint8_t)(best - 3));
					out.push_back((uint8_t)((best - 3) >> 8));
				}
			}
		}
		// Flags fill from the top bit down: a match as the second item sets 0x40000000, stored as
		// 00 00 00 40. A literal leaves its bit at 0.
		flags |= 1u << (31 - items);
		pos += best;
		after();
	} while (in.size() - pos > 3);
	while (pos < in.size()) {
		out.push_back(in[pos++]);
		after();
	}
	// With items at 0 the last word was just flushed and after() has already appended the empty
	// word that ends the block, so adding another here would make it four bytes too long.
	if (items > 0) {
		put_flags(flag_pos, flags);
		out.insert(out.end(), 4, 0);
	}
	return out;
}

TEST(Xpress, SameBytesAsThePlainSearch)
{
	// A fixed seed makes the inputs the same on each run, so a failing round can be repeated.
	uint32_t x = 7;
	for (int round = 0; round < 40; round++) {
		// Sizes run from 1 to at most 12000. Rounds 12, 24 and 36 combine the copying below with
		// more than 9000 bytes, and a copy from 9000 back lies beyond the 8191 limit, so the
		// search must not use it.
		size_t n = 1 + (size_t)(round * 997 % 12000);
		Bytes in(n);
		int alphabet = 2 + round % 9;
		for (size_t i = 0; i < n; i++) {
			x = x * 1103515245 + 12345;
			// runs, repeats far back and near, and noise
			in[i] = (round % 4 == 0 && i > 9000) ? in[i - 9000] : (uint8_t)((x >> 16) % alphabet);
		}
		ASSERT_EQ(hex(compress(in)), hex(reference_compress(in))) << "round " << round << " size " << n;
	}
	// words of 3 to 16 bytes with a random byte after each: best matches of
	// every length, which the longer-prefix chains take over
	const char *words[] = {"CN=", "value", "object", "DC=korvi,", "attribute", "replication ", "objectCategory"};
	for (int round = 0; round < 6; round++) {
		Bytes in;
		while (in.size() < 6000 + 3000 * (size_t)round) {
			x = x * 1103515245 + 12345;
			// The round chooses how many of the seven words are in play, from the first three up
			// to all of them in round 4.
			for (const char *w = words[(x >> 16) % (3 + round % 5)]; *w; w++) {
				in.push_back((uint8_t)*w);
			}
			// The separator comes from 2 values in round 0 and 252 in round 5, so early rounds let
			// matches run across words and later ones mostly break them.
			in.push_back((uint8_t)((x >> 24) % (2 + 50 * round)));
		}
		ASSERT_EQ(hex(compress(in)), hex(reference_compress(in))) << "word round " << round;
	}
}

TEST(Xpress, PublishedExamplesAndHostileBlocks)
{
	// the published examples: 26 literals with the unused flag bits set;
	// "abc" 100 times as three literals and one match of 297
	Bytes alpha = unhex("3f0000006162636465666768696a6b6c6d6e6f707172737475767778797a");
	Bytes out(26);
	ASSERT_EQ(lzxpress_decompress(alpha.data(), (uint32_t)alpha.size(), out.data(), 26), 26);
	EXPECT_EQ(std::string(out.begin(), out.end()), "abcdefghijklmnopqrstuvwxyz");
	// The top three flag bits are 0 for the literals. Code 0x17 is 2 << 3 | 7, distance 3 with a
	// long length; 0f and ff escape to the 16-bit 0x126, and 294 + 3 = 297.
	Bytes abc = unhex("ffffff1f616263"
	                  "1700"
	                  "0f"
	                  "ff"
	                  "2601");
	Bytes out300(300);
	ASSERT_EQ(lzxpress_decompress(abc.data(), (uint32_t)abc.size(), out300.data(), 300), 300);
	for (int i = 0; i < 300; i++) {
		ASSERT_EQ(out300[i], "abc"[i % 3]);
	}
	EXPECT_EQ(lzxpress_decompress(abc.data(), (uint32_t)abc.size(), out300.data(), 0), 0) << "no room, no output";
	// distance 1, length 10 after one literal repeats it
	Bytes rep = unhex("00000040780700"
	                  "00");
	Bytes r11(11);
	ASSERT_EQ(lzxpress_decompress(rep.data(), (uint32_t)rep.size(), r11.data(), 11), 11);
	EXPECT_EQ(r11, repeat('x', 11));

	// every read and write bounded: a literal, a match of distance 2 that
	// reaches before the start (nothing copied), a literal after it
	Bytes before = unhex("00000040"
	                     "78"
	                     "0800"
	                     "79");
	// The filler shows which bytes were written. Code 8 asks for three bytes from distance 2 when
	// only one has been produced.
	Bytes o(16, 0xEE);
	ASSERT_EQ(lzxpress_decompress(before.data(), (uint32_t)before.size(), o.data(), 16), 2) << "before the start";
	EXPECT_EQ(o[0], 'x');
	EXPECT_EQ(o[1], 'y');
	EXPECT_EQ(o[2], 0xEE) << "nothing written past what was produced";
	// a match that runs past the end is cut there
	Bytes out299(300, 0xEE);
	ASSERT_EQ(lzxpress_decompress(abc.data(), (uint32_t)abc.size(), out299.data(), 299), 299) << "past the end";
	for (int i = 0; i < 299; i++) {
		ASSERT_EQ(out299[i], "abc"[i % 3]);
	}
	EXPECT_EQ(out299[299], 0xEE);
	// Each shorter input may be refused or give partial output, but can never claim the full 300
	// bytes.
	for (size_t cut = 1; cut < abc.size(); cut++) {
		ssize_t n = lzxpress_decompress(abc.data(), (uint32_t)cut, out300.data(), 300);
		EXPECT_TRUE(n == -1 || n < 300) << cut;
	}
}

// Plain bytes go into inner, and the end call turns them into compressed chunks in sub. NDR_CHECK
// returns on the first error, so *out is set only on success. Both buffers are left to mem.
enum ndr_err_code push_compressed(HPOOL_CTX *mem, int alg, const Bytes &plain, Bytes *out)
{
	struct ndr_push *sub = ndr_push_init_ctx(mem);
	struct ndr_push *inner = nullptr;
	NDR_CHECK(ndr_push_compression_start(sub, &inner, alg, (ssize_t)plain.size()));
	NDR_CHECK(ndr_push_bytes(inner, plain.data(), (uint32_t)plain.size()));
	NDR_CHECK(ndr_push_compression_end(sub, inner, alg, (ssize_t)plain.size()));
	*out = Bytes(sub->data, sub->data + sub->offset);
	return NDR_ERR_SUCCESS;
}

// The start call does the decompressing and hands back a second pull over the plain bytes. *out is
// filled before the end call, so callers must not use it when that reports an error.
enum ndr_err_code pull_compressed(HPOOL_CTX *mem, int alg, const Bytes &stream, ssize_t len, Bytes *out)
{
	DATA_BLOB blob = {const_cast<uint8_t *>(stream.data()), stream.size()};
	struct ndr_pull *pull = ndr_pull_init_blob(&blob, mem);
	struct ndr_pull *plain = nullptr;
	NDR_CHECK(ndr_pull_compression_start(pull, &plain, alg, len));
	*out = Bytes(plain->data, plain->data + plain->data_size);
	return ndr_pull_compression_end(pull, plain, alg, len);
}

// The same n gives the same bytes each time, and a longer sample begins with the shorter one, so
// results can be compared between runs.
Bytes sample(size_t n)
{
	Bytes b(n);
	uint32_t x = 12345;
	for (size_t i = 0; i < n; i++) {
		x = x * 1103515245 + 12345;
		// words from a small alphabet so that both codecs find matches
		b[i] = (uint8_t)("the quick brown fox "[(x >> 16) % 20]);
	}
	return b;
}

TEST(Compression, ChunkEdgesBothCodecs)
{
	// A stream ends with a chunk that is not full. An input that fills its chunks exactly
	// therefore gets an extra one of size 0, and empty input is one such chunk alone. The last row
	// shows that algorithm 3 does not split at 0x8000, which is the limit for algorithm 2 only.
	struct Case {
		int alg;
		size_t n;
		std::vector<uint32_t> chunk_sizes;
	} cases[] = {
	        {2, 0, {0}},           {2, 0x8000, {0x8000, 0}},   {2, 0x8001, {0x8000, 1}},
	        {3, 0, {0}},           {3, 0x10000, {0x10000, 0}}, {3, 0x10001, {0x10000, 1}},
	        {3, 0x8001, {0x8001}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.alg << " " << c.n);
		HPOOL_CTX *mem = hpool_new(nullptr);
		Bytes plain = sample(c.n), stream, back;
		ASSERT_EQ(push_compressed(mem, c.alg, plain, &stream), NDR_ERR_SUCCESS);
		size_t pos = 0;
		for (uint32_t want : c.chunk_sizes) {
			// Each chunk starts with its plain size and its compressed size, four bytes each; both
			// must be present before they are read. memcpy is used because chunks start at any
			// offset.
			ASSERT_LE(pos + 8, stream.size());
			uint32_t size, comp;
			memcpy(&size, stream.data() + pos, 4);
			memcpy(&comp, stream.data() + pos + 4, 4);
			EXPECT_EQ(size, want);
			if (c.alg == 2) {
				EXPECT_EQ(stream[pos + 8], 'C');
			}
			pos += 8 + comp;
		}
		// The compressed sizes must lead exactly to the end, with no bytes after the last chunk.
		EXPECT_EQ(pos, stream.size());
		ASSERT_EQ(pull_compressed(mem, c.alg, stream, (ssize_t)c.n, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(back, plain);
		// a different announced length fails
		EXPECT_EQ(pull_compressed(mem, c.alg, stream, (ssize_t)c.n + 1, &back), NDR_ERR_COMPRESSION);
		// every cut of the stream fails cleanly
		for (size_t cut = 0; cut + 1 < stream.size(); cut += 1 + stream.size() / 50) {
			Bytes part(stream.begin(), stream.begin() + (long)cut);
			EXPECT_NE(pull_compressed(mem, c.alg, part, (ssize_t)c.n, &back), NDR_ERR_SUCCESS) << cut;
		}
		hpool_free(mem);
	}
}

TEST(Compression, HostileStreams)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	Bytes back;
	// MSZIP: a prefix other than CK; a plain size above 0x8000
	Bytes notck = unhex("0300000004000000"
	                    "434c0300");
	EXPECT_EQ(pull_compressed(mem, 2, notck, 3, &back), NDR_ERR_COMPRESSION);
	// The announced length agrees with the chunk's own 0x8001, so the case is not a mere mismatch
	// between the two.
	Bytes big = unhex("0180000002000000"
	                  "434b");
	EXPECT_EQ(pull_compressed(mem, 2, big, 0x8001, &back), NDR_ERR_COMPRESSION);
	// XPRESS: a plain size above 0x10000 is refused; a chunk that
	// decompresses short (7 of its 10 bytes) keeps the rest zero
	Bytes xbig = unhex("0100010000000000");
	EXPECT_EQ(pull_compressed(mem, 3, xbig, 0x10001, &back), NDR_ERR_COMPRESSION);
	// The 11 compressed bytes are a flag word and seven literals, while the header promises 10
	// plain bytes.
	Bytes xshort = unhex("0a0000000b000000"
	                     "00000000616263"
	                     "01020304");
	ASSERT_EQ(pull_compressed(mem, 3, xshort, 10, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back, unhex("61626301020304000000"));
	// a bomb: chunks of 64 KiB from a few bytes each, far past the announced length
	Bytes bomb;
	Bytes block = compress(repeat('z', 0x10000));
	// 64 chunks of 64 KiB would expand to 4 MiB against 100 announced bytes, so the total has to
	// be checked while chunks are read.
	for (int i = 0; i < 64; i++) {
		Bytes head(8);
		uint32_t plain = 0x10000, comp = (uint32_t)block.size();
		memcpy(head.data(), &plain, 4);
		memcpy(head.data() + 4, &comp, 4);
		bomb = concat(concat(bomb, head), block);
	}
	EXPECT_LT(block.size(), 2000u);
	EXPECT_EQ(pull_compressed(mem, 3, bomb, 100, &back), NDR_ERR_COMPRESSION);
	// other algorithms
	EXPECT_EQ(pull_compressed(mem, 4, xbig, 0, &back), NDR_ERR_COMPRESSION);
	Bytes out;
	EXPECT_EQ(push_compressed(mem, 1, xbig, &out), NDR_ERR_COMPRESSION);
	hpool_free(mem);
}

TEST(Compression, MszipAgainstPythonZlib)
{
	korvi::test::temp_dir dir("mszip");
	HPOOL_CTX *mem = hpool_new(nullptr);
	// The sizes cover no data, one partial chunk, one exactly full, one byte over, and three full
	// chunks with 7 bytes left.
	for (size_t n : {0u, 100u, 0x8000u, 0x8001u, 0x18000u + 7}) {
		SCOPED_TRACE(n);
		Bytes plain = sample(n);
		// the second chunk repeats the first: it compresses against it
		Bytes ours;
		ASSERT_EQ(push_compressed(mem, 2, plain, &ours), NDR_ERR_SUCCESS);
		std::string path = dir.write("ours", ours);
		// Both directions are needed: first the script unpacks our stream, then we unpack one it
		// made. A mistake shared by our own push and pull would pass a round trip but not this.
		EXPECT_EQ(korvi::test::python_output("tests/ndr_rpc/mszip_check.py", "pull " + path),
		          hex(plain) + "\n");
		std::string ppath = dir.write("plain", plain);
		Bytes theirs = unhex(korvi::test::python_output("tests/ndr_rpc/mszip_check.py", "push " + ppath));
		Bytes back;
		ASSERT_EQ(pull_compressed(mem, 2, theirs, (ssize_t)n, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(back, plain);
	}
	hpool_free(mem);
}

} // namespace
