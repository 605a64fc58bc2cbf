// A database at the end of what a 32-bit offset holds. Files a few bytes or
// a megabyte short of 4 GiB are made sparse (a header, a recovery area, a
// free entry, the rest a hole), so that each test writes at most the
// megabyte the file grows by: stores that cannot fit are refused with the
// out-of-space error and write nothing, the file passes its check however
// often that happens, and a transaction that met such a refusal fails at
// its commit and leaves the file as before it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/proc_fields.h"
#include "common/sanitizers.h"
#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"

using namespace kvftest;

namespace {

constexpr bool sanitized = KORVI_TEST_ASAN;

constexpr uint32_t DATA_START = 696; // 131 chains
constexpr uint32_t LAST_END = 0xFFFFFFFC;

class KvfLimit : public KvfTest {
protected:
	std::string file() const { return path("l.kvf"); }
	// A file ending at end: a recovery area (magic 0) at the data start
	// unless area is false, then a free entry of free_len bytes up to the
	// end (none when 0; the area reaches the end then). False (the test
	// skipped) where the scratch filesystem cannot hold such a file sparse.
	bool make(uint32_t end, uint32_t free_len, bool area = true)
	{
		kvf_context *db = kvf_open(file().c_str(), 131, 0, O_RDWR | O_CREAT, 0600);
		if (db == nullptr) {
			ADD_FAILURE() << "create: " << strerror(errno);
			return false;
		}
		kvf_close(db);
		int fd = open(file().c_str(), O_RDWR);
		if (fd < 0) {
			ADD_FAILURE() << strerror(errno);
			return false;
		}
		const uint32_t free_at = end - free_len;
		auto word = [&](uint32_t off, uint32_t v) { EXPECT_EQ(pwrite(fd, &v, 4, off), 4); };
		auto header = [&](uint32_t off, uint32_t next, uint32_t len, uint32_t magic) {
			uint32_t h[6] = {next, len, 0, 0, 0, magic};
			EXPECT_EQ(pwrite(fd, h, sizeof(h), off), (ssize_t)sizeof(h));
		};
		if (area) {
			word(44, DATA_START);
			header(DATA_START, 0, free_at - DATA_START - 24, 0);
		}
		if (free_len != 0) {
			header(free_at, 0, free_len - 24, 0xd9fee666);
			word(end - 4, free_len);
			word(168, free_at);
		}
		struct stat st;
		bool sparse = ftruncate(fd, end) == 0 && fstat(fd, &st) == 0 && (uint64_t)st.st_blocks * 512 < (64u << 20);
		close(fd);
		if (!sparse) {
			unlink(file().c_str());
			return false;
		}
		return true;
	}
	kvf_context *open_file()
	{
		kvf_context *db = kvf_open(file().c_str(), 131, 0, O_RDWR, 0600);
		EXPECT_NE(db, nullptr) << strerror(errno);
		return db;
	}
	off_t size() const
	{
		struct stat st;
		return stat(file().c_str(), &st) == 0 ? st.st_size : -1;
	}
};

#define MAKE_OR_SKIP(...)                                                                                    \
	do {                                                                                                 \
		if (!make(__VA_ARGS__)) {                                                                    \
			if (!::testing::Test::HasFailure()) {                                                \
				GTEST_SKIP() << "the scratch filesystem holds no sparse file of 4 GiB";      \
			}                                                                                    \
			return;                                                                              \
		}                                                                                            \
	} while (0)

} // namespace

// Growth stops at the last aligned offset: the stores that fit go in, the
// rest are refused with the out-of-space error, nothing of them written,
// and the file passes its check after every refusal.
TEST_F(KvfLimit, StoresFillTheFileToItsLastOffsetThenAreRefused)
{
	const uint32_t end = LAST_END - (1u << 20) + 4; // a megabyte short, page aligned
	MAKE_OR_SKIP(end, 0);
	kvf_context *db = open_file();
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(kvf_check(db, nullptr, nullptr), 0);
	const std::string big(16 << 20, 'b');
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(store(db, "big", big), -1);
		EXPECT_EQ(kvf_error(db), KVF_ERR_OOM);
		EXPECT_EQ(size(), (off_t)end);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0) << "after refusal " << i;
	}
	int stored = 0, refused = 0;
	for (int i = 0; i < 20; i++) {
		std::string k = "v" + std::to_string(i);
		if (store(db, k, std::string(100000, (char)('a' + i))) == 0) {
			stored++;
			continue;
		}
		EXPECT_EQ(kvf_error(db), KVF_ERR_OOM) << k;
		refused++;
		ASSERT_EQ(kvf_check(db, nullptr, nullptr), 0) << "after refusing " << k;
	}
	EXPECT_EQ(size(), (off_t)LAST_END);
	EXPECT_GE(stored, 5);
	EXPECT_GE(refused, 5);
	for (int i = 0; i < stored; i++) {
		EXPECT_EQ(fetch(db, "v" + std::to_string(i)), std::string(100000, (char)('a' + i)));
	}
	printf("file at its limit: %d stores of 100,000 bytes fit, %d refused (out of space), size %lld, check %d\n",
	       stored, refused, (long long)size(), kvf_check(db, nullptr, nullptr));
	kvf_close(db);
}

// A transaction whose store was refused for want of space fails at its
// commit with the refusal's code and leaves the file as before it; one
// of stores that fit commits, the file at its last offset.
TEST_F(KvfLimit, ATransactionWithARefusedStoreFailsAtItsCommit)
{
	const uint32_t end = LAST_END - (1u << 20) + 4;
	MAKE_OR_SKIP(end, 0);
	kvf_context *db = open_file();
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	EXPECT_EQ(store(db, "small", std::string(100000, 's')), 0);
	EXPECT_EQ(store(db, "big", std::string(16 << 20, 'b')), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_OOM);
	EXPECT_EQ(kvf_transaction_commit(db), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_OOM);
	EXPECT_EQ(size(), (off_t)end);
	EXPECT_EQ(fetch(db, "small"), "<none>");
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);

	ASSERT_EQ(kvf_transaction_start(db), 0);
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(store(db, "s" + std::to_string(i), std::string(100000, (char)('a' + i))), 0);
	}
	EXPECT_EQ(kvf_transaction_commit(db), 0);
	EXPECT_EQ(size(), (off_t)LAST_END);
	EXPECT_EQ(fetch(db, "s3"), std::string(100000, 'd'));
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}

// A file whose end lies in its last page below 4 GiB: a transaction reads
// that page only up to the end (its read-ahead once wrapped past 2^32 and
// refused the store).
TEST_F(KvfLimit, ATransactionWritesTheLastPage)
{
	MAKE_OR_SKIP(LAST_END, 65536);
	kvf_context *db = open_file();
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	EXPECT_EQ(store(db, "k", "at the end"), 0);
	EXPECT_EQ(store(db, "k2", std::string(1000, 'x')), 0);
	EXPECT_EQ(kvf_transaction_commit(db), 0);
	EXPECT_EQ(fetch(db, "k"), "at the end");
	EXPECT_EQ(size(), (off_t)LAST_END);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}

// A commit whose recovery area cannot be placed below the end fails with
// the out-of-space error, the file as before it; outside a transaction the
// same store needs no area and goes in.
TEST_F(KvfLimit, ACommitWithNoRoomForItsRecoveryAreaSaysWhy)
{
	MAKE_OR_SKIP(LAST_END, LAST_END - DATA_START, false);
	kvf_context *db = open_file();
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(kvf_transaction_start(db), 0);
		EXPECT_EQ(store(db, "k", "v"), 0);
		EXPECT_EQ(kvf_transaction_commit(db), -1);
		EXPECT_EQ(kvf_error(db), KVF_ERR_OOM);
		EXPECT_EQ(fetch(db, "k"), "<none>");
		EXPECT_EQ(size(), (off_t)LAST_END);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	}
	EXPECT_EQ(store(db, "k", "v"), 0);
	EXPECT_EQ(fetch(db, "k"), "v");
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}

// A transaction that changes a few bytes near the end of a 4 GiB file costs
// what one near the start does: its pages' bookkeeping is indexed by page
// number, and once cost eight bytes an array for every page up to the one
// touched (some 10,000 page faults and 11 ms a transaction here, each
// transaction clearing them afresh past 1 GiB).
TEST_F(KvfLimit, ATransactionAtTheEndOfTheFileFaultsOnlyWhatItTouches)
{
	const uint32_t end = LAST_END - (1u << 20) + 4;
	MAKE_OR_SKIP(end, 512u << 10);
	kvf_context *db = open_file();
	ASSERT_NE(db, nullptr);
	auto one = [&](int i) {
		ASSERT_EQ(kvf_transaction_start(db), 0);
		ASSERT_EQ(store(db, "k", std::string(1000, (char)('a' + i % 26))), 0);
		ASSERT_EQ(kvf_transaction_commit(db), 0);
	};
	for (int i = 0; i < 3; i++) {
		one(i); // the handle's buffers made
	}
	constexpr int N = 20;
	struct rusage before, after;
	getrusage(RUSAGE_SELF, &before);
	for (int i = 0; i < N; i++) {
		one(i);
	}
	getrusage(RUSAGE_SELF, &after);
	const long faults = after.ru_minflt - before.ru_minflt;
	EXPECT_LT(faults, 100L * N) << faults << " page faults in " << N << " transactions";
	EXPECT_EQ(fetch(db, "k"), std::string(1000, (char)('a' + (N - 1) % 26)));
	EXPECT_EQ(size(), (off_t)end);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}

// A repack whose commit would need a recovery area past the 32-bit end
// says so before it rewrites anything: the out-of-space error, with no
// more memory taken than the walk over the records needs (the rewrite
// took three times the live records before its commit found no room),
// and the file as it was.
TEST_F(KvfLimit, ARepackThatCannotFitIsRefusedBeforeItRewrites)
{
	const uint32_t end = LAST_END - (1u << 20) + 4;
	MAKE_OR_SKIP(end, 48u << 20, false);
	kvf_context *db = open_file();
	ASSERT_NE(db, nullptr);
	std::map<std::string, std::string> model;
	for (int i = 0; i < 32; i++) {
		const std::string k = "r" + std::to_string(i);
		model[k] = std::string(1 << 20, (char)('a' + i % 26));
		ASSERT_EQ(store(db, k, model[k]), 0);
	}
	for (int i = 0; i < 32; i += 4) {
		ASSERT_EQ(kvf_delete(db, d("r" + std::to_string(i))), 0);
		model.erase("r" + std::to_string(i));
	}
	// What any transaction on a file this size takes (its per-page
	// arrays), the measure the refusal is held to.
	auto peak_growth = [](const std::function<void()> &fn) {
		int fd = open("/proc/self/clear_refs", O_WRONLY);
		const bool reset = fd >= 0 && write(fd, "5", 1) == 1;
		if (fd >= 0) {
			close(fd);
		}
		const long rss = korvi::test::proc_field("/proc/self/status", "VmRSS");
		fn();
		return reset ? (korvi::test::proc_field("/proc/self/status", "VmHWM") - rss) * 1024 : -1;
	};
	const long empty = peak_growth([&] {
		ASSERT_EQ(kvf_transaction_start(db), 0);
		ASSERT_EQ(kvf_transaction_cancel(db), 0);
	});
	std::string log;
	struct kvf_logging_context l = {keep_log, &log};
	kvf_set_logging_function(db, &l);
	const long refused = peak_growth([&] {
		EXPECT_EQ(kvf_repack(db), -1);
		EXPECT_EQ(kvf_error(db), KVF_ERR_OOM);
	});
	EXPECT_NE(log.find("32-bit end"), std::string::npos) << log;
	if (empty >= 0 && refused >= 0) {
		printf("refused repack of %zu live records of 1 MiB: peak growth %ld bytes, an empty transaction's %ld\n",
		       model.size(), refused, empty);
		// The sanitizer keeps the walk's freed buffers of the values in
		// its quarantine, up to the live records' size.
		const long live = sanitized ? (long)model.size() << 20 : 0;
		EXPECT_LT(refused, empty + live + (8l << 20));
	}
	EXPECT_EQ(size(), (off_t)end);
	EXPECT_EQ(dump(db), model);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}

// The refusal is no wider than the commit's own limit: a repack whose
// recovery area fits below the end with a little to spare goes through.
// The area's data is measured by the same repack with room to spare.
TEST_F(KvfLimit, ARepackThatFitsAtTheEndGoesThrough)
{
	auto fill = [&](kvf_context *db, std::map<std::string, std::string> *model) {
		for (int i = 0; i < 8; i++) {
			const std::string k = "r" + std::to_string(i);
			(*model)[k] = std::string(1 << 20, (char)('a' + i));
			ASSERT_EQ(store(db, k, (*model)[k]), 0);
		}
		for (int i = 0; i < 8; i += 3) {
			ASSERT_EQ(kvf_delete(db, d("r" + std::to_string(i))), 0);
			model->erase("r" + std::to_string(i));
		}
	};
	uint32_t need = 0;
	{
		MAKE_OR_SKIP(LAST_END - (64u << 20) + 4, 16u << 20, false);
		kvf_context *db = open_file();
		ASSERT_NE(db, nullptr);
		std::map<std::string, std::string> model;
		fill(db, &model);
		ASSERT_EQ(kvf_repack(db), 0) << kvf_errorstr(db);
		kvf_off_t area = 0;
		kvf_record rec;
		ASSERT_EQ(kvf_recovery_area(db, nullptr, &area, &rec), 0);
		ASSERT_NE(area, 0u);
		need = rec.data_len;
		kvf_close(db);
		unlink(file().c_str());
	}
	const uint32_t room = (24 + need + (64u << 10) + 4095) & ~4095u;
	MAKE_OR_SKIP(LAST_END - room + 4, 16u << 20, false);
	kvf_context *db = open_file();
	ASSERT_NE(db, nullptr);
	std::map<std::string, std::string> model;
	fill(db, &model);
	EXPECT_EQ(kvf_repack(db), 0) << kvf_errorstr(db) << ", room " << room << " for " << need;
	EXPECT_EQ(dump(db), model);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}
