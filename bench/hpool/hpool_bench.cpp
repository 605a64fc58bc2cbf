// The allocator against glibc malloc, measured in the same run.
#include <benchmark/benchmark.h>

#include <korvi/hpool.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int N = 1000000;

// (a) one million named 64-byte chunks under one parent, freed with the parent.
void BM_hpool_children(benchmark::State &state)
{
	for (auto _ : state) {
		void *parent = hpool_named_const(nullptr, 0, "parent");
		for (int i = 0; i < N; i++) {
			benchmark::DoNotOptimize(hpool_named_const(parent, 64, "chunk"));
		}
		hpool_free(parent);
	}
	state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_hpool_children)->Unit(benchmark::kMillisecond);

void BM_malloc_children(benchmark::State &state)
{
	std::vector<void *> v(N);
	for (auto _ : state) {
		for (int i = 0; i < N; i++) {
			v[i] = malloc(64);
			benchmark::DoNotOptimize(v[i]);
		}
		for (int i = 0; i < N; i++) {
			free(v[i]);
		}
	}
	state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_malloc_children)->Unit(benchmark::kMillisecond);

// (b) the same carved from one pool that holds them all.
void BM_hpool_pool_children(benchmark::State &state)
{
	// The pool is made and touched once: reusing one is what pools are for,
	// and the first touch of fresh pages would measure the kernel.
	static void *pool = hpool_pool(nullptr, (size_t)(N + 1) * 192);
	{
		void *parent = hpool_named_const(pool, 0, "parent");
		for (int i = 0; i < N; i++) {
			hpool_named_const(parent, 64, "chunk");
		}
		hpool_free(parent);
	}
	for (auto _ : state) {
		void *parent = hpool_named_const(pool, 0, "parent");
		for (int i = 0; i < N; i++) {
			benchmark::DoNotOptimize(hpool_named_const(parent, 64, "chunk"));
		}
		hpool_free(parent);
	}
	state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_hpool_pool_children)->Unit(benchmark::kMillisecond);

// (c) short strings.
const char *const words[] = {"alpha", "bravo", "charlie", "delta", "echo.example", "fox", "golf-17", "hotel"};

void BM_hpool_strdup(benchmark::State &state)
{
	void *ctx = hpool_named_const(nullptr, 0, "ctx");
	for (auto _ : state) {
		for (int i = 0; i < N; i++) {
			char *s = hpool_strdup(ctx, words[i & 7]);
			benchmark::DoNotOptimize(s);
			hpool_free(s);
		}
	}
	hpool_free(ctx);
	state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_hpool_strdup)->Unit(benchmark::kMillisecond);

void BM_strdup(benchmark::State &state)
{
	for (auto _ : state) {
		for (int i = 0; i < N; i++) {
			char *s = strdup(words[i & 7]);
			benchmark::DoNotOptimize(s);
			free(s);
		}
	}
	state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_strdup)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
