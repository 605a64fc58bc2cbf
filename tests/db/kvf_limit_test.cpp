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

namespace {

// A full file with no recovery area: a large free entry from the data start
// and a small one (small_len bytes) up to the last offset, both in the free
// list. False (the test skipped) where no sparse file of 4 GiB fits.
bool make_full(const std::string &file, uint32_t small_len)
{
	kvf_context *db = kvf_open(file.c_str(), 131, 0, O_RDWR | O_CREAT, 0600);
	if (db == nullptr) {
		ADD_FAILURE() << "create: " << strerror(errno);
		return false;
	}
	kvf_close(db);
	int fd = open(file.c_str(), O_RDWR);
	if (fd < 0) {
		ADD_FAILURE() << strerror(errno);
		return false;
	}
	const uint32_t small_at = LAST_END - small_len;
	auto word = [&](uint32_t off, uint32_t v) { EXPECT_EQ(pwrite(fd, &v, 4, off), 4); };
	auto entry = [&](uint32_t off, uint32_t next, uint32_t len) {
		uint32_t h[6] = {next, len - 24, 0, 0, 0, 0xd9fee666};
		EXPECT_EQ(pwrite(fd, h, sizeof(h), off), (ssize_t)sizeof(h));
		word(off + len - 4, len);
	};
	entry(DATA_START, small_at, small_at - DATA_START);
	entry(small_at, 0, small_len);
	word(168, DATA_START);
	struct stat st;
	bool sparse = ftruncate(fd, LAST_END) == 0 && fstat(fd, &st) == 0 && (uint64_t)st.st_blocks * 512 < (64u << 20);
	close(fd);
	if (!sparse) {
		unlink(file.c_str());
	}
	return sparse;
}

uint32_t le32_at(kvf_context *db, off_t off)
{
	uint32_t v = 0;
	EXPECT_EQ(pread(kvf_fd(db), &v, 4, off), 4);
	return v;
}

uint32_t recovery_word(kvf_context *db)
{
	return le32_at(db, 44);
}

const std::string GONE(6000, 'g'), SHRUNK(3000, 's');

// The records of the full file's tests, stored outside a transaction:
// carved from the end of the large entry, the first beside the small one,
// so that the transaction's changes lie apart from it. With hole, a record
// between two others is deleted: a free entry at the head of the free
// list, smaller than the small one.
void fill(kvf_context *db, bool hole)
{
	ASSERT_EQ(store(db, "pad", std::string(300, 'p')), 0);
	if (hole) {
		ASSERT_EQ(store(db, "hole", std::string(8000, 'h')), 0);
		ASSERT_EQ(store(db, "spacer", std::string(300, 'p')), 0);
	}
	ASSERT_EQ(store(db, "keep", "v1"), 0);
	ASSERT_EQ(store(db, "gone", GONE), 0);
	ASSERT_EQ(store(db, "shrink", SHRUNK), 0);
	if (hole) {
		ASSERT_EQ(kvf_delete(db, d("hole")), 0);
	}
}

// The transaction of those tests: a delete and a smaller replacement.
void free_some(kvf_context *db)
{
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(kvf_delete(db, d("gone")), 0);
	ASSERT_EQ(store(db, "shrink", "s"), 0);
}

} // namespace

// A file grown to its last offset without transactions has no recovery
// area and cannot grow one: a transaction that frees space commits with a
// free entry taken whole as its area (the smallest that holds its data),
// and the file takes transactions and the freed space again. The entry is
// behind another in the free list, or at its head (which the transaction's
// own frees then lead to, so that the file's list and the transaction's
// step over it from different words).
class KvfFull : public KvfLimit, public ::testing::WithParamInterface<bool> {};

TEST_P(KvfFull, ATransactionThatFreesSpaceOnAFullFileTakesAFreeEntryForItsArea)
{
	const uint32_t small_len = 64u << 10;
	if (!make_full(file(), small_len)) {
		if (!HasFailure()) {
			GTEST_SKIP() << "the scratch filesystem holds no sparse file of 4 GiB";
		}
		return;
	}
	kvf_context *db = open_file();
	ASSERT_NE(db, nullptr);
	fill(db, GetParam());
	const uint32_t head = le32_at(db, 168);
	free_some(db);
	ASSERT_EQ(kvf_transaction_commit(db), 0) << kvf_errorstr(db);
	// the smallest entry that holds the data
	const uint32_t area = GetParam() ? head : LAST_END - small_len;
	EXPECT_EQ(recovery_word(db), area);
	EXPECT_EQ(fetch(db, "gone"), "<none>");
	EXPECT_EQ(fetch(db, "shrink"), "s");
	EXPECT_EQ(fetch(db, "keep"), "v1");
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	EXPECT_EQ(size(), (off_t)LAST_END);
	// the freed space takes the record again; the area is the file's now,
	// and the next transaction reuses it
	EXPECT_EQ(store(db, "gone", GONE), 0);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	EXPECT_EQ(kvf_delete(db, d("keep")), 0);
	ASSERT_EQ(kvf_transaction_commit(db), 0) << kvf_errorstr(db);
	EXPECT_EQ(recovery_word(db), area);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
	db = open_file();
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(fetch(db, "gone"), GONE);
	EXPECT_EQ(fetch(db, "keep"), "<none>");
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}

namespace {

// The power-cut sweep's log of one transaction: writes and flushes of the
// watched descriptor (the flushes noted, not waited for).
struct logged {
	bool flush;
	off_t off;
	std::string data;
};
std::vector<logged> *sweep_log = nullptr;
int sweep_fd = -1;

void sweep_watch(int fd, korvi::kvf::sys_call call, off_t off, const struct iovec *v, int n, ssize_t done)
{
	if (sweep_log == nullptr || fd != sweep_fd) {
		return;
	}
	if (call == korvi::kvf::sys_call::write && done > 0) {
		logged o{false, off, {}};
		size_t left = (size_t)done;
		for (int i = 0; i < n && left > 0; i++) {
			size_t l = v[i].iov_len < left ? v[i].iov_len : left;
			o.data.append((const char *)v[i].iov_base, l);
			left -= l;
		}
		sweep_log->push_back(std::move(o));
	} else if (call == korvi::kvf::sys_call::sync && done == 0) {
		sweep_log->push_back({true, 0, {}});
	} else if (call == korvi::kvf::sys_call::resize) {
		ADD_FAILURE() << "the full file changed its size";
	}
}

korvi::kvf::io_verdict sweep_no_wait(int, korvi::kvf::sys_call call, size_t)
{
	korvi::kvf::io_verdict v;
	v.skip = call == korvi::kvf::sys_call::sync;
	return v;
}

// The data extents of a sparse file.
std::vector<std::pair<off_t, std::string>> extents(const std::string &file)
{
	std::vector<std::pair<off_t, std::string>> v;
	int fd = open(file.c_str(), O_RDONLY);
	off_t end = lseek(fd, 0, SEEK_END);
	for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < end;) {
		off_t hole = lseek(fd, at, SEEK_HOLE);
		std::string b((size_t)(hole - at), '\0');
		EXPECT_EQ(pread(fd, &b[0], b.size(), at), (ssize_t)b.size());
		v.emplace_back(at, std::move(b));
		at = lseek(fd, hole, SEEK_DATA);
	}
	close(fd);
	return v;
}

} // namespace

// The transaction above cut by a power cut anywhere: for every window
// between two flushes, the file as of its opening flush plus every subset
// of the window's writes (and each write torn at its first sector boundary,
// after the writes before it). Each image passes the check as it is and
// once opened (recovery run), holds the records before the transaction or
// after it, and takes one more transaction.
TEST_P(KvfFull, ATakenFreeEntrySurvivesAPowerCutAtEveryWrite)
{
	const uint32_t small_len = 64u << 10;
	if (!make_full(file(), small_len)) {
		if (!HasFailure()) {
			GTEST_SKIP() << "the scratch filesystem holds no sparse file of 4 GiB";
		}
		return;
	}
	std::map<std::string, std::string> before, after;
	std::vector<logged> log;
	{
		kvf_context *db = open_file();
		ASSERT_NE(db, nullptr);
		fill(db, GetParam());
		before = dump(db);
		kvf_close(db);
	}
	const auto base = extents(file());
	{
		const char *nf = getenv("KVF_NO_FSYNC");
		std::string saved = nf ? nf : "";
		unsetenv("KVF_NO_FSYNC");
		korvi::kvf::set_io_fault_hook(sweep_no_wait);
		kvf_context *db = open_file();
		ASSERT_NE(db, nullptr);
		sweep_fd = kvf_fd(db);
		sweep_log = &log;
		korvi::kvf::set_io_watch_hook(sweep_watch);
		free_some(db);
		EXPECT_EQ(kvf_transaction_commit(db), 0) << kvf_errorstr(db);
		korvi::kvf::set_io_watch_hook(nullptr);
		sweep_log = nullptr;
		after = dump(db);
		kvf_close(db);
		korvi::kvf::set_io_fault_hook(nullptr);
		if (nf != nullptr) {
			setenv("KVF_NO_FSYNC", saved.c_str(), 1);
		}
	}
	ASSERT_TRUE(before != after);
	const std::string img = path("img.kvf");
	unsigned images = 0, failures = 0;
	// One image: the base, the writes log[0, upto) whole, then the picks.
	auto one = [&](size_t upto, const std::vector<logged> &picks, const std::string &what) {
		unlink(img.c_str());
		int fd = open(img.c_str(), O_RDWR | O_CREAT, 0600);
		ASSERT_GE(fd, 0);
		for (const auto &e : base) {
			ASSERT_EQ(pwrite(fd, e.second.data(), e.second.size(), e.first), (ssize_t)e.second.size());
		}
		for (size_t i = 0; i < upto; i++) {
			if (!log[i].flush) {
				ASSERT_EQ(pwrite(fd, log[i].data.data(), log[i].data.size(), log[i].off),
				          (ssize_t)log[i].data.size());
			}
		}
		for (const auto &o : picks) {
			ASSERT_EQ(pwrite(fd, o.data.data(), o.data.size(), o.off), (ssize_t)o.data.size());
		}
		ASSERT_EQ(ftruncate(fd, LAST_END), 0);
		close(fd);
		images++;
		std::string bad;
		kvf_context *ro = kvf_open(img.c_str(), 131, 0, O_RDONLY, 0600);
		if (ro != nullptr) {
			if (kvf_check(ro, nullptr, nullptr) != 0) {
				bad = "check before recovery";
			}
			kvf_close(ro);
		} // (an image with a valid area opens for writing only: it is replayed)
		kvf_context *db = bad.empty() ? kvf_open(img.c_str(), 131, 0, O_RDWR, 0600) : nullptr;
		if (bad.empty() && db == nullptr) {
			bad = "open";
		}
		if (db != nullptr) {
			auto now = dump(db);
			if (kvf_check(db, nullptr, nullptr) != 0) {
				bad = "check after recovery";
			} else if (now != before && now != after) {
				bad = "neither state";
			} else if (kvf_transaction_start(db) != 0 || store(db, "keep", "v2") != 0 ||
			           kvf_transaction_commit(db) != 0) {
				bad = std::string("next transaction: ") + kvf_errorstr(db);
			} else if (kvf_check(db, nullptr, nullptr) != 0 || fetch(db, "keep") != "v2") {
				bad = "after the next transaction";
			}
			kvf_close(db);
		}
		if (!bad.empty() && ++failures <= 5) {
			ADD_FAILURE() << what << ": " << bad;
		}
	};
	size_t start = 0;
	for (size_t i = 0; i <= log.size(); i++) {
		if (i < log.size() && !log[i].flush) {
			continue;
		}
		// the window [start, i): its writes
		std::vector<size_t> w;
		for (size_t j = start; j < i; j++) {
			w.push_back(j);
		}
		const std::string where = "window at " + std::to_string(start);
		if (w.size() <= 10) {
			for (uint32_t mask = 0; mask < (1u << w.size()); mask++) {
				std::vector<logged> picks;
				for (size_t b = 0; b < w.size(); b++) {
					if (mask & (1u << b)) {
						picks.push_back(log[w[b]]);
					}
				}
				one(start, picks, where + " subset " + std::to_string(mask));
			}
		} else {
			for (size_t k = 0; k <= w.size(); k++) { // each prefix
				one(start + k, {}, where + " prefix " + std::to_string(k));
			}
			for (size_t k = 0; k < w.size(); k++) {
				std::vector<logged> alone{log[w[k]]}, others;
				for (size_t b = 0; b < w.size(); b++) {
					if (b != k) {
						others.push_back(log[w[b]]);
					}
				}
				one(start, alone, where + " alone " + std::to_string(k));
				one(start, others, where + " all but " + std::to_string(k));
			}
		}
		for (size_t k = 0; k < w.size(); k++) { // torn at the first sector boundary
			const logged &o = log[w[k]];
			size_t cut = (size_t)(512 - o.off % 512);
			if (cut >= o.data.size()) {
				continue;
			}
			one(w[k], {{false, o.off, o.data.substr(0, cut)}}, where + " head of " + std::to_string(k));
			one(w[k], {{false, (off_t)(o.off + cut), o.data.substr(cut)}},
			    where + " tail of " + std::to_string(k));
		}
		start = i + 1;
	}
	unlink(img.c_str());
	EXPECT_EQ(failures, 0u) << "of " << images << " images, " << log.size() << " logged";
	printf("taken free entry: %u images of %zu logged writes and flushes\n", images, log.size());
}

INSTANTIATE_TEST_SUITE_P(EntryPlace, KvfFull, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "AtHead" : "Behind"; });

// A process that died taking a free entry for its area leaves the recovery
// word at the entry, still in the free list or already out of it. Another
// handle's next lock finishes the area before anything may take the entry
// from the free list: its store goes elsewhere, and the file passes its
// check with the entry as an empty area.
TEST_F(KvfLimit, ALockFinishesAFreeEntryADeadCommitWasTaking)
{
	for (bool unlinked : {false, true}) {
		SCOPED_TRACE(unlinked ? "out of the free list" : "in the free list");
		unlink(file().c_str());
		kvf_context *db = kvf_open(file().c_str(), 131, 0, O_RDWR | O_CREAT, 0600);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(store(db, "a", std::string(500, 'a')), 0);
		ASSERT_EQ(store(db, "b", std::string(500, 'b')), 0);
		ASSERT_EQ(store(db, "c", std::string(500, 'c')), 0);
		ASSERT_EQ(kvf_delete(db, d("b")), 0);
		const uint32_t entry = le32_at(db, 168);
		ASSERT_NE(entry, 0u);
		uint32_t hdr[6];
		ASSERT_EQ(pread(kvf_fd(db), hdr, sizeof(hdr), entry), (ssize_t)sizeof(hdr));
		ASSERT_EQ(hdr[5], 0xd9fee666u);
		EXPECT_EQ(pwrite(kvf_fd(db), &entry, 4, 44), 4);
		if (unlinked) {
			EXPECT_EQ(pwrite(kvf_fd(db), &hdr[0], 4, 168), 4);
		}
		// a record the entry would hold
		ASSERT_EQ(store(db, "d", std::string(400, 'd')), 0);
		EXPECT_EQ(recovery_word(db), entry);
		uint32_t now[6];
		ASSERT_EQ(pread(kvf_fd(db), now, sizeof(now), entry), (ssize_t)sizeof(now));
		EXPECT_EQ(now[5], 0u);     // an empty area
		EXPECT_EQ(now[1], hdr[1]); // of the entry's length
		EXPECT_NE(le32_at(db, 168), entry);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		EXPECT_EQ(fetch(db, "d"), std::string(400, 'd'));
		EXPECT_EQ(fetch(db, "a"), std::string(500, 'a'));
		// and the next transaction has its area
		ASSERT_EQ(kvf_transaction_start(db), 0);
		EXPECT_EQ(store(db, "e", "e"), 0);
		EXPECT_EQ(kvf_transaction_commit(db), 0);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
	}
}
