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
// repetitions per side (default 9, or what the case asks for; at least 5).
// With `--strict`, a case that misses its target is measured again (three
// more interleaved rounds) and judged on all its samples pooled, the first
// measurement's and the second's: one sample of a loaded host is not a
// verdict, and neither is a second draw that alone could lift a case
// sitting on its target over it.
//
// KORVI_BENCH_SLOWDOWN=F (an integer, default 1) runs our side's operation
// F times for each one counted: at F=2 every target of time or throughput
// should miss, and the summary names those a path twice as slow would
// still meet. It leaves count cases (below) as they are: what they count
// per operation does not move with the time an operation takes.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvi::bench {

// How the ratio reads: by time (ours / baseline, lower is better), by
// throughput (baseline time / ours, higher is better), or as a count per
// operation (page faults, system calls) that our side's median must keep
// within the target itself, the baseline's shown beside it. A count case's
// sides are self_timed ones that return the count of one operation in
// place of its seconds.
enum class ratio_kind {
	time,
	throughput,
	count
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
	// What a count case counts per operation, as the table shows it.
	std::string unit;
	// Records one operation handles, for cases that compare the time per
	// record of two sizes of input; when set the table shows each side's
	// figures per record.
	size_t items = 0;
	// Seconds one sample should last at least (several operations are
	// timed together when one is shorter).
	double min_sample = 0.05;
	// Empty when both sides produced the same result, otherwise what
	// differs.
	std::function<std::string()> check;
	// Run after the timing: empty when every timed operation gave what it
	// should (sides that check their results count the failures), otherwise
	// what went wrong; a failure counts as a difference.
	std::function<std::string()> verify;
	// Run after the timing: a line the summary prints under the case (a
	// count the ratio alone does not show), or empty.
	std::function<std::string()> note;
	// Repetitions per side when --reps is not given (0: the default), for
	// cases whose one operation takes seconds.
	int reps = 0;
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
	std::string unit;
	size_t items = 0;
	int reps = 0;
	spread ours, base; // seconds per operation
	double ratio = 0;
	// a missed target measured again under --strict: the second
	// measurement alone (ours2, base2), and the ratio of the medians of
	// all samples pooled, which decides
	bool remeasured = false;
	spread ours2, base2;
	double ratio2 = 0;
	double pooled = 0;
	std::string mismatch;
	std::string note;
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

inline bool &reps_given()
{
	static bool given = false;
	return given;
}

// Our side's operations per counted one (KORVI_BENCH_SLOWDOWN, at least 1).
inline size_t slowdown()
{
	static const size_t f = [] {
		const char *v = getenv("KORVI_BENCH_SLOWDOWN");
		const long n = v != nullptr ? strtol(v, nullptr, 10) : 1;
		return n > 1 ? size_t(n) : size_t(1);
	}();
	return f;
}

inline void slow_down(side &s)
{
	const size_t f = slowdown();
	if (f == 1)
		return;
	if (s.timed) {
		s.timed = [op = std::move(s.timed), f] {
			double t = 0;
			for (size_t i = 0; i < f; i++)
				t += op();
			return t;
		};
	} else {
		s.run = [run = std::move(s.run), f](size_t n) { run(n * f); };
	}
}

inline bool &strict()
{
	static bool on = false;
	return on;
}

// Rounds taken again for a missed target under --strict.
constexpr int remeasure_rounds = 3;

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
		out.unit = c.unit;
		out.items = c.items;
		out.mismatch = c.check ? c.check() : std::string();
		if (!out.mismatch.empty()) {
			st.SkipWithError(("results differ: " + out.mismatch).c_str());
			break;
		}
		const bool counted = c.kind == ratio_kind::count;
		if (!counted)
			slow_down(c.ours);
		// a count case's operation is one of each side's samples
		const double min_sample = counted ? 0 : c.min_sample;
		sampler ours(c.ours, min_sample), base(c.base, min_sample);
		const auto started = std::chrono::steady_clock::now();
		ours.calibrate();
		base.calibrate();
		const int reps = c.reps > 0 && !reps_given() ? std::max(5, c.reps) : repetitions();
		double total = 0;
		std::vector<double> all_a, all_b; // every sample, for the pooled verdict
		auto ratio_of = [&](const spread &a, const spread &b) {
			return counted ? a.median : c.kind == ratio_kind::time ? a.median / b.median : b.median / a.median;
		};
		// ABBA order: a steady drift of the machine's speed cancels.
		auto rounds = [&](int n, spread &a_out, spread &b_out) {
			std::vector<double> a, b;
			for (int r = 0; r < n; r++) {
				if (r % 2 == 0) {
					a.push_back(ours.sample());
					b.push_back(base.sample());
				} else {
					b.push_back(base.sample());
					a.push_back(ours.sample());
				}
				total += a.back() + b.back();
			}
			all_a.insert(all_a.end(), a.begin(), a.end());
			all_b.insert(all_b.end(), b.begin(), b.end());
			a_out = summarize(a);
			b_out = summarize(b);
			return ratio_of(a_out, b_out);
		};
		out.reps = reps;
		out.ratio = rounds(reps, out.ours, out.base);
		auto meets = [&](double ratio) { return c.kind != ratio_kind::throughput ? ratio <= c.target : ratio >= c.target; };
		if (strict() && c.target > 0 && !meets(out.ratio)) {
			out.remeasured = true;
			out.ratio2 = rounds(remeasure_rounds, out.ours2, out.base2);
			out.pooled = ratio_of(summarize(all_a), summarize(all_b));
		}
		out.mismatch = c.verify ? c.verify() : std::string();
		if (!out.mismatch.empty()) {
			out.mismatch = "timed runs: " + out.mismatch;
			st.SkipWithError(out.mismatch.c_str());
			break;
		}
		out.note = c.note ? c.note() : std::string();
		if (counted)
			total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
		st.SetIterationTime(total);
		st.counters["ours"] = out.ours.median;
		st.counters["ours_min"] = out.ours.min;
		st.counters["ours_max"] = out.ours.max;
		st.counters["base"] = out.base.median;
		st.counters["base_min"] = out.base.min;
		st.counters["base_max"] = out.base.max;
		st.counters["ratio"] = out.ratio;
		if (out.remeasured) {
			st.counters["ratio_again"] = out.ratio2;
			st.counters["ratio_pooled"] = out.pooled;
		}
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
	if (o.kind == ratio_kind::count) {
		snprintf(buf, sizeof(buf), "%.1f [%.1f, %.1f] %s", s.median, s.min, s.max, o.unit.c_str());
	} else if (o.kind == ratio_kind::throughput && o.bytes) {
		const double mib = double(o.bytes) / (1024.0 * 1024.0);
		snprintf(buf, sizeof(buf), "%.0f MiB/s [%.0f, %.0f]", mib / s.median, mib / s.max, mib / s.min);
	} else if (o.items) {
		const double n = double(o.items);
		snprintf(buf, sizeof(buf), "%s [%s, %s]/rec", fmt_time(s.median / n).c_str(), fmt_time(s.min / n).c_str(),
		         fmt_time(s.max / n).c_str());
	} else {
		snprintf(buf, sizeof(buf), "%s [%s, %s]", fmt_time(s.median).c_str(), fmt_time(s.min).c_str(),
		         fmt_time(s.max).c_str());
	}
	return buf;
}

inline bool ratio_meets(const outcome &o, double ratio)
{
	return o.kind != ratio_kind::throughput ? ratio <= o.target : ratio >= o.target;
}

// A missed target measured again counts by all its samples pooled.
inline bool target_met(const outcome &o)
{
	return ratio_meets(o, o.remeasured ? o.pooled : o.ratio);
}

// The host's load when the table is printed, beside the verdict that the
// load may have moved: 1, 5 and 15 minute averages over the processors.
inline std::string host_load()
{
	double l[3] = {0, 0, 0};
	FILE *f = fopen("/proc/loadavg", "r");
	if (f != nullptr) {
		if (fscanf(f, "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3)
			l[0] = l[1] = l[2] = 0;
		fclose(f);
	}
	char buf[96];
	snprintf(buf, sizeof(buf), "%.2f %.2f %.2f on %ld processors", l[0], l[1], l[2], sysconf(_SC_NPROCESSORS_ONLN));
	return buf;
}

// The table after the benchmark output, closed by one line that
// scripts/bench adds up ("targets: N met, M missed, K reported, D differ");
// returns the number of cases whose sides disagreed.
inline int print_summary()
{
	int bad = 0, met = 0, missed = 0, reported = 0;
	std::string met_slowed; // time and throughput targets met at F > 1
	if (outcomes().empty())
		return 0;
	printf("\nmedian [min, max] of the interleaved repetitions per side (%d unless the case says otherwise); ratio of the "
	       "medians%s\n",
	       repetitions(),
	       strict() ? "; a missed target is measured again, and all its samples pooled decide" : "");
	printf("%-34s %-36s %-36s %-24s %s\n", "case", "ours", "baseline", "ratio", "target");
	for (const outcome &o : outcomes()) {
		if (!o.mismatch.empty()) {
			printf("%-34s RESULTS DIFFER: %s\n", o.name.c_str(), o.mismatch.c_str());
			bad++;
			continue;
		}
		char ratio[48], target[48];
		if (o.kind == ratio_kind::count)
			snprintf(ratio, sizeof(ratio), "%.1f %s", o.ratio, o.unit.c_str());
		else
			snprintf(ratio, sizeof(ratio), "%.2fx %s", o.ratio, o.kind == ratio_kind::time ? "time" : "throughput");
		if (o.reps != repetitions())
			snprintf(ratio + strlen(ratio), sizeof(ratio) - strlen(ratio), " (%d reps)", o.reps);
		if (o.target > 0) {
			const bool ok = target_met(o);
			(ok ? met : missed)++;
			const bool slowed = slowdown() > 1 && o.kind != ratio_kind::count;
			if (ok && slowed)
				met_slowed += (met_slowed.empty() ? "" : ", ") + o.name;
			if (o.kind == ratio_kind::count)
				snprintf(target, sizeof(target), "<= %.0f %s", o.target, ok ? "met" : "NOT MET");
			else
				snprintf(target, sizeof(target), "%s %.2fx %s",
				         o.kind == ratio_kind::time ? "<=" : ">=", o.target,
				         ok ? (slowed ? "met, slowed" : "met") : "NOT MET");
		} else {
			reported++;
			snprintf(target, sizeof(target), "(reported)");
		}
		printf("%-34s %-36s %-36s %-24s %s\n", o.name.c_str(),
		       (o.ours_name + " " + fmt_side(o, o.ours)).c_str(),
		       (o.base_name + " " + fmt_side(o, o.base)).c_str(), ratio, target);
		if (o.remeasured) {
			char again[48], pooled[48];
			const char *x = o.kind == ratio_kind::count ? "" : "x";
			snprintf(again, sizeof(again), "%.2f%s (%d more)", o.ratio2, x, remeasure_rounds);
			snprintf(pooled, sizeof(pooled), "%.2f%s pooled (%d)", o.pooled, x, o.reps + remeasure_rounds);
			printf("%-34s %-36s %-36s %-24s %s\n", "  measured again",
			       (o.ours_name + " " + fmt_side(o, o.ours2)).c_str(),
			       (o.base_name + " " + fmt_side(o, o.base2)).c_str(), again, pooled);
		}
		if (!o.note.empty())
			printf("  %s\n", o.note.c_str());
	}
	if (slowdown() > 1) {
		printf("our side slowed down %zux (KORVI_BENCH_SLOWDOWN), count cases left as they are\n", slowdown());
		printf("targets of time or throughput met slowed down: %s\n", met_slowed.empty() ? "none" : met_slowed.c_str());
	}
	printf("host load: %s\n", host_load().c_str());
	printf("targets: %d met, %d missed, %d reported, %d differ\n", met, missed, reported, bad);
	return bad;
}

inline int main(int argc, char **argv)
{
	std::vector<char *> args;
	for (int i = 0; i < argc; i++) {
		if (strncmp(argv[i], "--reps=", 7) == 0) {
			repetitions() = std::max(5, atoi(argv[i] + 7));
			reps_given() = true;
			continue;
		}
		if (strcmp(argv[i], "--strict") == 0) {
			strict() = true;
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

// Read and write system calls this process has made (/proc/self/io), or 0
// where the kernel does not say.
inline uint64_t io_calls()
{
	FILE *f = fopen("/proc/self/io", "r");
	if (f == nullptr)
		return 0;
	char line[128];
	uint64_t n = 0;
	unsigned long long v;
	while (fgets(line, sizeof line, f) != nullptr)
		if (sscanf(line, "syscr: %llu", &v) == 1 || sscanf(line, "syscw: %llu", &v) == 1)
			n += v;
	fclose(f);
	return n;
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
