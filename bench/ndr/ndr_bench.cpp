// Generated marshalling against the floor of what the same work can cost:
// (a) a 16 MiB conformant byte array pushed and pulled, against memcpy of
// 16 MiB; (b) 100,000 records {uint32, unique UTF-16 string of 16
// characters, GUID} pulled, against a minimal hand-written decoder of the
// same bytes (bounds checks and UTF-16 to UTF-8 only).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvi/charset.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_ndrgen_test.h"

namespace {

constexpr size_t kBlob = 16u << 20;
constexpr uint32_t kRecords = 100000;

std::vector<uint8_t> &blob_bytes()
{
	static std::vector<uint8_t> v = [] {
		std::vector<uint8_t> b(kBlob);
		for (size_t i = 0; i < kBlob; i++) {
			b[i] = (uint8_t)(i * 131);
		}
		return b;
	}();
	return v;
}

void BM_memcpy_16MiB(benchmark::State &state)
{
	std::vector<uint8_t> &src = blob_bytes();
	std::vector<uint8_t> dst(kBlob);
	for (auto _ : state) {
		memcpy(dst.data(), src.data(), kBlob);
		benchmark::DoNotOptimize(dst.data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)state.iterations() * kBlob);
}
BENCHMARK(BM_memcpy_16MiB);

void BM_push_blob_16MiB(benchmark::State &state)
{
	struct test_blob b = {(uint32_t)kBlob, blob_bytes().data()};
	for (auto _ : state) {
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct ndr_push *ndr = ndr_push_init_ctx(mem);
		if (ndr_push_test_blob(ndr, NDR_SCALARS | NDR_BUFFERS, &b) != NDR_ERR_SUCCESS) {
			state.SkipWithError("push failed");
		}
		benchmark::DoNotOptimize(ndr->data);
		hpool_free(mem);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * kBlob);
}
BENCHMARK(BM_push_blob_16MiB);

std::vector<uint8_t> pushed_blob()
{
	struct test_blob b = {(uint32_t)kBlob, blob_bytes().data()};
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	(void)ndr_push_test_blob(ndr, NDR_SCALARS | NDR_BUFFERS, &b);
	std::vector<uint8_t> out(ndr->data, ndr->data + ndr->offset);
	hpool_free(mem);
	return out;
}

void BM_pull_blob_16MiB(benchmark::State &state)
{
	std::vector<uint8_t> wire = pushed_blob();
	DATA_BLOB blob = data_blob_const(wire.data(), wire.size());
	for (auto _ : state) {
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
		struct test_blob r;
		if (ndr_pull_test_blob(ndr, NDR_SCALARS | NDR_BUFFERS, &r) != NDR_ERR_SUCCESS) {
			state.SkipWithError("pull failed");
		}
		benchmark::DoNotOptimize(r.data);
		hpool_free(mem);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * kBlob);
}
BENCHMARK(BM_pull_blob_16MiB);

std::vector<uint8_t> pushed_records()
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	std::vector<struct test_entry> entries(kRecords);
	std::vector<std::string> names(kRecords);
	for (uint32_t i = 0; i < kRecords; i++) {
		char buf[32];
		snprintf(buf, sizeof(buf), "user%012u", i);
		names[i] = buf; // 16 characters
		entries[i].id = i;
		entries[i].name = names[i].c_str();
		entries[i].guid = GUID_random();
	}
	struct test_entry_list list = {kRecords, entries.data()};
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	(void)ndr_push_test_entry_list(ndr, NDR_SCALARS | NDR_BUFFERS, &list);
	std::vector<uint8_t> out(ndr->data, ndr->data + ndr->offset);
	hpool_free(mem);
	return out;
}

std::vector<uint8_t> &records_wire()
{
	static std::vector<uint8_t> v = pushed_records();
	return v;
}

void BM_pull_records_generated(benchmark::State &state)
{
	std::vector<uint8_t> &wire = records_wire();
	DATA_BLOB blob = data_blob_const(wire.data(), wire.size());
	for (auto _ : state) {
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
		struct test_entry_list r;
		memset(&r, 0, sizeof(r));
		if (ndr_pull_test_entry_list(ndr, NDR_SCALARS | NDR_BUFFERS, &r) != NDR_ERR_SUCCESS) {
			state.SkipWithError("pull failed");
		}
		benchmark::DoNotOptimize(r.entries);
		hpool_free(mem);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * kRecords);
}
BENCHMARK(BM_pull_records_generated)->Unit(benchmark::kMillisecond);

// The floor: the same bytes decoded by hand into the same records, with
// only the bounds checks and the UTF-16 to UTF-8 conversion.
struct Reader {
	const uint8_t *p;
	size_t n;
	size_t off = 0;
	bool ok = true;
	void align4() { off = (off + 3) & ~(size_t)3; }
	uint32_t u32()
	{
		align4();
		if (off + 4 > n) {
			ok = false;
			return 0;
		}
		uint32_t v;
		memcpy(&v, p + off, 4);
		off += 4;
		return v;
	}
	bool bytes(void *dst, size_t len)
	{
		if (off + len > n) {
			return ok = false;
		}
		memcpy(dst, p + off, len);
		off += len;
		return true;
	}
};

void BM_pull_records_handwritten(benchmark::State &state)
{
	std::vector<uint8_t> &wire = records_wire();
	for (auto _ : state) {
		HPOOL_CTX *mem = hpool_new(nullptr);
		Reader rd{wire.data(), wire.size()};
		uint32_t count = rd.u32();
		(void)rd.u32(); // referent id
		uint32_t size = rd.u32();
		if (size != count || (uint64_t)size * 24 > rd.n - rd.off) {
			state.SkipWithError("bad count");
		}
		struct test_entry *e = hpool_array(mem, struct test_entry, size);
		std::vector<uint32_t> has_name(size);
		for (uint32_t i = 0; i < size && rd.ok; i++) {
			e[i].id = rd.u32();
			has_name[i] = rd.u32();
			rd.bytes(&e[i].guid, 16);
		}
		for (uint32_t i = 0; i < size && rd.ok; i++) {
			if (!has_name[i]) {
				e[i].name = nullptr;
				continue;
			}
			uint32_t max = rd.u32();
			uint32_t ofs = rd.u32();
			uint32_t len = rd.u32();
			if (ofs != 0 || len > max || (uint64_t)len * 2 > rd.n - rd.off) {
				rd.ok = false;
				break;
			}
			char *out = nullptr;
			size_t converted = 0;
			if (!convert_string_hpool(mem, CHARSET_UTF16LE, CHARSET_UNIX, rd.p + rd.off, len * 2, &out,
			                          &converted)) {
				rd.ok = false;
				break;
			}
			rd.off += len * 2;
			e[i].name = out;
		}
		if (!rd.ok) {
			state.SkipWithError("decode failed");
		}
		benchmark::DoNotOptimize(e);
		hpool_free(mem);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * kRecords);
}
BENCHMARK(BM_pull_records_handwritten)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
