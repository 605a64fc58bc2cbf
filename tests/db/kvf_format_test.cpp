// The file format byte for byte: hashes, a new file, byte order, the hash
// choice, refused headers, and the layout as an independent reader sees it.
#include <sys/stat.h>

#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"

using namespace kvftest;

TEST(KvfHash, KnownValues)
{
	KVF_DATA abc = {(unsigned char *)"abc", 3};
	KVF_DATA empty = {(unsigned char *)"", 0};
	EXPECT_EQ(kvf_old_hash(&abc), 0xc225adf3u);
	EXPECT_EQ(kvf_old_hash(&empty), 0x3039u);
	EXPECT_EQ(kvf_jenkins_hash(&empty), 0xdeadbeefu);
	const char *fs = "Four score and seven years ago";
	KVF_DATA four = {(unsigned char *)fs, strlen(fs)};
	EXPECT_EQ(kvf_jenkins_hash(&four), 0x17770551u);
}

// The store's hash of a 16-byte key is kvf_old_hash's, bit for bit, and
// both are the hash as defined (byte i shifted by (5 i) mod 24, worked out
// here with the division): every single bit set (a wrong shift of any byte
// shows), all bits, and random keys; other lengths and the other hash go to
// the handle's function.
class KvfKeyHash : public KvfTest {};

namespace {

uint32_t defined_old_hash(const std::vector<uint8_t> &k)
{
	uint32_t v = 0x238F13AFu * (uint32_t)k.size();
	for (size_t i = 0; i < k.size(); i++) {
		v += (uint32_t)k[i] << ((5 * i) % 24);
	}
	return 1103515243u * v + 12345u;
}

} // namespace

TEST_F(KvfKeyHash, SixteenByteKeysHashAsTheGeneralLoop)
{
	kvf_context *old_db = open_db("old.kvf", 7);
	kvf_context *jenkins = open_db("jenkins.kvf", 7, KVF_INCOMPATIBLE_HASH);
	ASSERT_NE(old_db, nullptr);
	ASSERT_NE(jenkins, nullptr);
	ASSERT_TRUE(old_db->hash_fn == kvf_old_hash);
	ASSERT_TRUE(jenkins->hash_fn == kvf_jenkins_hash);
	std::vector<std::vector<uint8_t>> keys;
	for (int bit = 0; bit < 128; bit++) {
		std::vector<uint8_t> k(16, 0);
		k[bit / 8] = (uint8_t)(1u << (bit % 8));
		keys.push_back(k);
	}
	keys.push_back(std::vector<uint8_t>(16, 0xff));
	uint32_t x = 0x9e3779b9;
	for (int n = 0; n < 200; n++) {
		std::vector<uint8_t> k(n < 100 ? 16 : n % 40);
		for (auto &b : k) {
			x = x * 1103515245u + 12345u;
			b = (uint8_t)(x >> 24);
		}
		keys.push_back(k);
	}
	for (auto &k : keys) {
		KVF_DATA kd = {k.data(), k.size()};
		EXPECT_EQ(kvf_old_hash(&kd), defined_old_hash(k)) << k.size();
		EXPECT_EQ(korvi::kvf::key_hash(old_db, &kd), kvf_old_hash(&kd)) << k.size();
		EXPECT_EQ(korvi::kvf::key_hash(jenkins, &kd), kvf_jenkins_hash(&kd)) << k.size();
	}
	kvf_close(old_db);
	kvf_close(jenkins);
}

TEST(KvfHash, ConvertSwapsEachWord)
{
	uint32_t w[2] = {0x11223344, 0xaabbccdd};
	kvf_convert(w, 8);
	EXPECT_EQ(w[0], 0x44332211u);
	EXPECT_EQ(w[1], 0xddccbbaau);
}

class KvfFormat : public KvfTest {};

TEST_F(KvfFormat, NewFileIs696BytesWithItsHeader)
{
	kvf_context *db = open_db("n.kvf", 0);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(kvf_hash_size(db), 131);
	auto b = dir.read_bytes("n.kvf");
	ASSERT_EQ(b.size(), 696u);
	EXPECT_EQ(memcmp(b.data(), "KVF file\n", 10), 0);
	for (size_t i = 10; i < 32; i++) {
		EXPECT_EQ(b[i], 0) << i;
	}
	EXPECT_EQ(le32(b, 32), 0x2601196du);
	EXPECT_EQ(le32(b, 36), 131u);
	EXPECT_EQ(le32(b, 40), 0u); // plain hash
	EXPECT_EQ(le32(b, 44), 0u);
	uint32_t m1, m2;
	kvf_header_hash(db, &m1, &m2);
	EXPECT_EQ(le32(b, 52), m1);
	EXPECT_EQ(le32(b, 56), m2);
	for (size_t i = 60; i < b.size(); i++) {
		ASSERT_EQ(b[i], 0) << i;
	}
	EXPECT_TRUE(kvf_get_flags(db) & KVF_NOMMAP);
	ASSERT_EQ(store(db, "k", "v"), 0);
	kvf_close(db);
	EXPECT_GT(dir.read_bytes("n.kvf").size(), 696u);
}

TEST_F(KvfFormat, ByteSwappedFile)
{
	kvf_context *db = open_db("s.kvf", 131, KVF_BYTE_SWAPPED);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(store(db, "key", "value"), 0);
	kvf_close(db);
	auto b = dir.read_bytes("s.kvf");
	EXPECT_EQ(b[32], 0x26);
	EXPECT_EQ(b[33], 0x01);
	EXPECT_EQ(b[34], 0x19);
	EXPECT_EQ(b[35], 0x6d);
	db = open_db("s.kvf");
	ASSERT_NE(db, nullptr);
	EXPECT_TRUE(kvf_get_flags(db) & KVF_BYTE_SWAPPED);
	EXPECT_TRUE(kvf_get_flags(db) & KVF_BIG_ENDIAN_FILE);
	EXPECT_EQ(fetch(db, "key"), "value");
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	// frees, merges on both paths and a replace, all in the file's order
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(store(db, "k" + std::to_string(i), "v"), 0);
	}
	ASSERT_EQ(kvf_delete(db, KVF_DATA{(unsigned char *)"k0", 2}), 0);
	ASSERT_EQ(kvf_delete(db, KVF_DATA{(unsigned char *)"k1", 2}), 0);
	ASSERT_EQ(store(db, "k3", "vv"), 0);
	ASSERT_EQ(kvf_delete(db, KVF_DATA{(unsigned char *)"k2", 2}), 0);
	ASSERT_EQ(store(db, "key", std::string(100, 'x')), 0);
	EXPECT_EQ(fetch(db, "key"), std::string(100, 'x'));
	EXPECT_EQ(fetch(db, "k3"), "vv");
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	int entries = 0;
	EXPECT_EQ(kvf_validate_freelist(db, &entries), 0);
	kvf_close(db);
	db = open_db("native.kvf");
	kvf_close(db);
	b = dir.read_bytes("native.kvf");
	EXPECT_EQ(b[32], 0x6d);
	EXPECT_EQ(b[35], 0x26);
}

TEST_F(KvfFormat, JenkinsFileOpensWithoutNamingTheHash)
{
	kvf_context *db = open_db("j.kvf", 131, KVF_INCOMPATIBLE_HASH);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(store(db, "alpha", "1"), 0);
	kvf_close(db);
	EXPECT_EQ(le32(dir.read_bytes("j.kvf"), 40), 0x0bad1a51u);
	db = open_db("j.kvf");
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(fetch(db, "alpha"), "1");
	kvf_close(db);
}

TEST_F(KvfFormat, RefusedHeaders)
{
	struct {
		size_t off;
		uint32_t value;
		int err;
	} cases[] = {
	        {40, 0x12345678, ENOSYS},                  // unknown compat_marker
	        {40, 0x0bad1a50, ENOSYS}, {36, 0, ENOSYS}, // hash size 0
	        {32, 0x12345678, EIO},                     // version
	        {52, 0x1, EINVAL},                         // header hash
	};
	for (auto &c : cases) {
		kvf_context *db = open_db("r.kvf");
		ASSERT_NE(db, nullptr);
		kvf_close(db);
		auto b = dir.read_bytes("r.kvf");
		memcpy(&b[c.off], &c.value, 4);
		dir.write("r.kvf", b);
		errno = 0;
		EXPECT_EQ(open_db("r.kvf", 131, 0, O_RDWR), nullptr) << c.off;
		EXPECT_EQ(errno, c.err) << c.off;
		unlink(path("r.kvf").c_str());
	}
	// feature flags other than the mutex bit
	kvf_context *db = open_db("f.kvf");
	kvf_close(db);
	auto b = dir.read_bytes("f.kvf");
	uint32_t marker = 0x0bad1a52, feat = 2;
	memcpy(&b[40], &marker, 4);
	memcpy(&b[60], &feat, 4);
	dir.write("f.kvf", b);
	errno = 0;
	EXPECT_EQ(open_db("f.kvf", 131, 0, O_RDWR), nullptr);
	EXPECT_EQ(errno, ENOSYS);
}

TEST_F(KvfFormat, EmptyFileWithAndWithoutCreate)
{
	dir.write("e.kvf", std::string());
	errno = 0;
	EXPECT_EQ(open_db("e.kvf", 131, 0, O_RDWR), nullptr);
	EXPECT_EQ(errno, EIO);
	kvf_context *db = open_db("e.kvf", 131, 0, O_RDWR | O_CREAT);
	ASSERT_NE(db, nullptr);
	kvf_close(db);
	EXPECT_EQ(dir.read_bytes("e.kvf").size(), 696u);
}

// Walks the file as written, without the engine: every chain newest first,
// each record's tailer equal to its size, the left tailer of every record.
TEST_F(KvfFormat, IndependentReaderWalksTheLayout)
{
	const int hash = 7;
	kvf_context *db = open_db("w.kvf", hash);
	ASSERT_NE(db, nullptr);
	std::vector<std::string> keys;
	for (int i = 0; i < 40; i++) {
		keys.push_back("key" + std::to_string(i));
		ASSERT_EQ(store(db, keys.back(), std::string(i % 9 + 1, 'v')), 0);
	}
	ASSERT_EQ(kvf_delete(db, d("key3")), 0);
	kvf_close(db);
	auto b = dir.read_bytes("w.kvf");
	const uint32_t data_start = 172 + 4 * hash;
	// file order: headers and tailers
	std::map<uint32_t, uint32_t> magic_at;
	uint32_t prev_total = 0;
	for (uint32_t off = data_start; off + 24 <= b.size();) {
		uint32_t rec_len = le32(b, off + 4), magic = le32(b, off + 20);
		ASSERT_TRUE(magic == 0x26011999 || magic == 0xd9fee666 || magic == 0xfee1dead) << off;
		ASSERT_EQ(rec_len % 4, 0u);
		ASSERT_EQ(le32(b, off + 24 + rec_len - 4), 24 + rec_len) << off;
		if (prev_total != 0) {
			EXPECT_EQ(le32(b, off - 4), prev_total);
		}
		prev_total = 24 + rec_len;
		magic_at[off] = magic;
		off += 24 + rec_len;
	}
	// chains: records newest first, in store order within a chain
	std::map<std::string, int> order;
	for (size_t i = 0; i < keys.size(); i++) {
		order[keys[i]] = (int)i;
	}
	size_t found = 0;
	for (int h = 0; h < hash; h++) {
		int last = 1 << 30;
		for (uint32_t off = le32(b, 172 + 4 * h); off != 0; off = le32(b, off)) {
			ASSERT_EQ(magic_at[off], 0x26011999u);
			uint32_t klen = le32(b, off + 8);
			std::string k((const char *)&b[off + 24], klen);
			KVF_DATA kd = d(k);
			EXPECT_EQ(le32(b, off + 16), kvf_old_hash(&kd));
			EXPECT_EQ(kvf_old_hash(&kd) % hash, (uint32_t)h);
			EXPECT_LT(order[k], last) << "chain " << h << " not newest first";
			last = order[k];
			found++;
		}
	}
	EXPECT_EQ(found, keys.size() - 1);
}

// Dead space, as the check steps over it: filler and zero bytes up to the
// first other byte, wherever it falls in a word, or to the end of the file.
TEST_F(KvfFormat, DeadSpaceEndsAtTheFirstOtherByte)
{
	kvf_context *db = open_db("d.kvf", 7);
	ASSERT_NE(db, nullptr);
	kvf_close(db);
	const std::vector<uint8_t> base = dir.read_bytes("d.kvf");
	for (size_t live : {0, 1, 7, 8, 9, 15, 16, 31, 61, 63, 64}) {
		std::vector<uint8_t> b = base;
		for (size_t i = 0; i < 64; i++) {
			b.push_back(i == live ? 0x41 : (i % 3 == 0 ? 0 : (uint8_t)korvi::kvf::PAD_BYTE));
		}
		dir.write("d.kvf", b.data(), b.size());
		db = open_db("d.kvf", 7);
		ASSERT_NE(db, nullptr);
		const auto end = (kvf_off_t)base.size();
		EXPECT_EQ(kvf_dead_space(db, end), live) << live;
		EXPECT_EQ(kvf_dead_space(db, end + 3), live < 3 ? 61 : live - 3) << live;
		kvf_close(db);
	}
}
