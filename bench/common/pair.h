// The one way every benchmark here measures: our side against its baseline
// in the same process, with
// - a check, once and before any timing, that both sides produce the same
//   result (bytes, records, tags); a benchmark whose sides disagree reports
//   the difference instead of a figure and the program exits nonzero;
// - repetitions interleaved (ours, baseline, baseline, ours, ...), so that
//   drift of the machine's load hits both sides alike;
// - the median of the repetitions with their spread (min and max), and a
//   ratio of the two medians.
//
// A benchmark file registers factories with KORVI_BENCH_PAIR and ends with
// KORVI_BENCH_MAIN(). The factory runs when the case is selected, so the
// buffers of cases filtered out are never built. Each case is one Google
// Benchmark entry (filters and output formats work as usual); its time is
// the total of all samples, its counters the medians and spreads in seconds
// per operation, and a summary table of all cases follows the benchmark
// output. `--reps=N` sets the number of
// repetitions per side (default 9, at least 5).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvi::bench {

// How the ratio reads: by time (ours / baseline, lower is better) or by
// throughput (baseline time / ours, higher is better).
enum class ratio_kind {
	time,
	throughput
};

struct side {
	std::string name;
	// Runs the operation n times. Sides made with batch() loop over an
	// inlined body, so the harness adds no call per operation.
	std::function<void(size_t n)> run;
	// Instead of run: one operation that measures itself and returns its
	// seconds, for work whose set-up must stay out of the figure.
	std::function<double()> timed;
};

struct pair_case {
	ratio_kind kind = ratio_kind::time;
	// Limit for the ratio: at most this for time, at least for throughput;
	// 0 when the case is only reported.
	double target = 0;
	// Bytes one operation processes; throughput cases show MiB/s.
	size_t bytes = 0;
	// Seconds one sample should last at least (several operations are
	// timed together when one is shorter).
	double min_sample = 0.05;
	// Empty when both sides produced the same result, otherwise what
	// differs.
	std::function<std::string()> check;
	side ours;
	side base;
	// Anything the sides share that must live as long as they do.
	std::shared_ptr<void> keep;
};

template <class F>
side batch(std::string name, F body)
{
	return side{std::move(name),
	            [body](size_t n) mutable {
		            for (size_t i = 0; i < n; i++)
			            body();
	            },
	            nullptr};
}

inline side self_timed(std::string name, std::function<double()> op)
{
	return side{std::move(name), nullptr, std::move(op)};
}

struct spread {
	double median = 0, min = 0, max = 0;
};

struct outcome {
	std::string name;
	std::string ours_name, base_name;
	ratio_kind kind = ratio_kind::time;
	double target = 0;
	size_t bytes = 0;
	int reps = 0;
	spread ours, base; // seconds per operation
	double ratio = 0;
	std::string mismatch;
};

inline std::vector<outcome> &outcomes()
{
	static std::vector<outcome> v;
	return v;
}

inline int &repetitions()
{
	static int reps = 9;
	return reps;
}

inline spread summarize(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	spread s;
	const size_t n = v.size();
	s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
	s.min = v.front();
	s.max = v.back();
	return s;
}

class sampler {
public:
	explicit sampler(side &s, double min_sample) : s_(s), min_sample_(min_sample) {}

	// One untimed run, then the batch size that makes a sample last
	// min_sample.
	void calibrate()
	{
		if (s_.timed) {
			(void)s_.timed();
			return;
		}
		s_.run(1);
		size_t n = 1;
		double t = time_batch(n);
		while (t < min_sample_ && n < (size_t(1) << 30)) {
			// Aim a little past the minimum; grow 2x to 100x per step.
			const double grow = t > 0 ? std::clamp(min_sample_ * 1.2 / t, 2.0, 100.0) : 100.0;
			n = size_t(std::ceil(double(n) * grow));
			t = time_batch(n);
		}
		batch_ = n;
	}

	// Seconds per operation of one sample.
	double sample()
	{
		if (s_.timed) {
			double total = 0;
			size_t ops = 0;
			do {
				total += s_.timed();
				ops++;
			} while (total < min_sample_);
			return total / double(ops);
		}
		return time_batch(batch_) / double(batch_);
	}

private:
	double time_batch(size_t n)
	{
		const auto t0 = std::chrono::steady_clock::now();
		s_.run(n);
		const auto t1 = std::chrono::steady_clock::now();
		return std::chrono::duration<double>(t1 - t0).count();
	}

	side &s_;
	double min_sample_;
	size_t batch_ = 1;
};

inline void run_case(benchmark::State &st, const std::string &name, const std::function<pair_case()> &factory)
{
	outcome out;
	out.name = name;
	for (auto _ : st) {
		pair_case c = factory();
		out.ours_name = c.ours.name;
		out.base_name = c.base.name;
		out.kind = c.kind;
		out.target = c.target;
		out.bytes = c.bytes;
		out.mismatch = c.check ? c.check() : std::string();
		if (!out.mismatch.empty()) {
			st.SkipWithError(("results differ: " + out.mismatch).c_str());
			break;
		}
		sampler ours(c.ours, c.min_sample), base(c.base, c.min_sample);
		ours.calibrate();
		base.calibrate();
		const int reps = repetitions();
		std::vector<double> a, b;
		double total = 0;
		for (int r = 0; r < reps; r++) {
			// ABBA order: a steady drift of the machine's speed cancels.
			if (r % 2 == 0) {
				a.push_back(ours.sample());
				b.push_back(base.sample());
			} else {
				b.push_back(base.sample());
				a.push_back(ours.sample());
			}
			total += a.back() + b.back();
		}
		out.reps = reps;
		out.ours = summarize(a);
		out.base = summarize(b);
		out.ratio = c.kind == ratio_kind::time ? out.ours.median / out.base.median
		                                       : out.base.median / out.ours.median;
		st.SetIterationTime(total);
		st.counters["ours"] = out.ours.median;
		st.counters["ours_min"] = out.ours.min;
		st.counters["ours_max"] = out.ours.max;
		st.counters["base"] = out.base.median;
		st.counters["base_min"] = out.base.min;
		st.counters["base_max"] = out.base.max;
		st.counters["ratio"] = out.ratio;
	}
	outcomes().push_back(out);
}

inline int register_pair(const char *name, std::function<pair_case()> factory)
{
	std::string n(name);
	benchmark::RegisterBenchmark(name, [n, factory](benchmark::State &st) { run_case(st, n, factory); })
	        ->Iterations(1)
	        ->UseManualTime()
	        ->Unit(benchmark::kMillisecond);
	return 0;
}

inline std::string fmt_time(double s)
{
	char buf[32];
	if (s >= 1)
		snprintf(buf, sizeof(buf), "%.3g s", s);
	else if (s >= 1e-3)
		snprintf(buf, sizeof(buf), "%.3g ms", s * 1e3);
	else if (s >= 1e-6)
		snprintf(buf, sizeof(buf), "%.3g us", s * 1e6);
	else
		snprintf(buf, sizeof(buf), "%.3g ns", s * 1e9);
	return buf;
}

inline std::string fmt_side(const outcome &o, const spread &s)
{
	char buf[96];
	if (o.kind == ratio_kind::throughput && o.bytes) {
		const double mib = double(o.bytes) / (1024.0 * 1024.0);
		snprintf(buf, sizeof(buf), "%.0f MiB/s [%.0f, %.0f]", mib / s.median, mib / s.max, mib / s.min);
	} else {
		snprintf(buf, sizeof(buf), "%s [%s, %s]", fmt_time(s.median).c_str(), fmt_time(s.min).c_str(),
		         fmt_time(s.max).c_str());
	}
	return buf;
}

inline bool target_met(const outcome &o)
{
	return o.kind == ratio_kind::time ? o.ratio <= o.target : o.ratio >= o.target;
}

// The table after the benchmark output, closed by one line that
// scripts/bench adds up ("targets: N met, M missed, K reported, D differ");
// returns the number of cases whose sides disagreed.
inline int print_summary()
{
	int bad = 0, met = 0, missed = 0, reported = 0;
	if (outcomes().empty())
		return 0;
	printf("\nmedian [min, max] of %d interleaved repetitions per side; ratio of the medians\n", repetitions());
	printf("%-34s %-36s %-36s %-18s %s\n", "case", "ours", "baseline", "ratio", "target");
	for (const outcome &o : outcomes()) {
		if (!o.mismatch.empty()) {
			printf("%-34s RESULTS DIFFER: %s\n", o.name.c_str(), o.mismatch.c_str());
			bad++;
			continue;
		}
		char ratio[32], target[48];
		snprintf(ratio, sizeof(ratio), "%.2fx %s", o.ratio, o.kind == ratio_kind::time ? "time" : "throughput");
		if (o.target > 0) {
			const bool ok = target_met(o);
			(ok ? met : missed)++;
			snprintf(target, sizeof(target), "%s %.2fx %s",
			         o.kind == ratio_kind::time ? "<=" : ">=", o.target, ok ? "met" : "NOT MET");
		} else {
			reported++;
			snprintf(target, sizeof(target), "(reported)");
		}
		printf("%-34s %-36s %-36s %-18s %s\n", o.name.c_str(),
		       (o.ours_name + " " + fmt_side(o, o.ours)).c_str(),
		       (o.base_name + " " + fmt_side(o, o.base)).c_str(), ratio, target);
	}
	printf("targets: %d met, %d missed, %d reported, %d differ\n", met, missed, reported, bad);
	return bad;
}

inline int main(int argc, char **argv)
{
	std::vector<char *> args;
	for (int i = 0; i < argc; i++) {
		if (strncmp(argv[i], "--reps=", 7) == 0) {
			repetitions() = std::max(5, atoi(argv[i] + 7));
			continue;
		}
		args.push_back(argv[i]);
	}
	int n = int(args.size());
	args.push_back(nullptr);
	benchmark::Initialize(&n, args.data());
	if (benchmark::ReportUnrecognizedArguments(n, args.data()))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	fflush(stdout);
	return print_summary() ? 1 : 0;
}

} // namespace korvi::bench

#define KORVI_BENCH_CAT2(a, b) a##b
#define KORVI_BENCH_CAT(a, b)  KORVI_BENCH_CAT2(a, b)
// Registers a case: KORVI_BENCH_PAIR("name", factory returning pair_case).
#define KORVI_BENCH_PAIR(name, ...) \
	static const int KORVI_BENCH_CAT(korvi_bench_reg_, __LINE__) = ::korvi::bench::register_pair(name, __VA_ARGS__)
#define KORVI_BENCH_MAIN()                               \
	int main(int argc, char **argv)                  \
	{                                                \
		return ::korvi::bench::main(argc, argv); \
	}
