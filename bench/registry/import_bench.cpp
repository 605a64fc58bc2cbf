// Importing a configuration into the registry back-end: n shares of three
// parameters each, every one through smbconf_create_set_share, all in one
// transaction, as a tool importing a whole smb.conf does. A growth bound,
// ours against ours and no ratio to a baseline: each repetition imports n
// shares into a fresh registry on one side and n / 2 into another fresh one
// on the other (the two interleaved, the registries made and removed
// outside the timing), so the ratio of the medians is the time per share at
// n over that at n / 2: the cases together give the time per share at every
// size from 250 to 8,000 in one run, and each judges one doubling.
//   registry/import_per_share_N  at most 1.1x (`import_doubling_target`):
//                                an import of twice the shares takes at
//                                most 2.2x the time
// The note under each case gives the time per share of both sizes.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/param_kx3.h>
#include <korvi/registry.h>
#include <korvi/smbconf.h>

#include "bench/common/pair.h"
#include "bench/registry/smbconf_config.h"

namespace {

// Measured into fresh registries at 17-20 us a share from 250 to 8,000
// shares, 0.92-1.02x a doubling, on a host loaded 9 on 15 processors (at
// load 24: 22-80 us, the small imports paying their commit's flushes, and
// 0.69-0.90x). Before a creation inside the import's transaction held its
// parent's list in memory until the commit, each share rewrote the whole
// list of every share before it (80 KB at 8,000), and the store's copies
// of that record, with the heap grown and given back under them, made
// the time per share 1.25-1.28x here from 4,000 to 8,000 shares, and 2.2x
// (31 to 69 us) in a process that had imported nothing before. A registry that
// had seen such an import in the same process hid much of that (the heap
// kept), which a comparison of one import of n against two of n / 2 in one
// registry, as this case was before, took for a met target.
constexpr double import_doubling_target = 1.1;

struct registry {
	std::string dir;
	struct smbconf_ctx *ctx = nullptr;
	bool ok = false;

	registry()
	{
		char tmpl[] = "/tmp/korvi-importbench-XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			return;
		dir = tmpl;
		std::string state = dir + "/state";
		mkdir(state.c_str(), 0755);
		std::string conf = dir + "/smb.conf";
		FILE *f = fopen(conf.c_str(), "w");
		if (f == nullptr)
			return;
		fprintf(f, "[global]\n state directory = %s\n", state.c_str());
		fclose(f);
		ok = lp_load_global(conf.c_str()) && smbconf_init_reg(nullptr, &ctx, nullptr) == SBC_ERR_OK;
	}
	~registry()
	{
		smbconf_shutdown(ctx);
		if (!dir.empty()) {
			std::string cmd = "rm -rf '" + dir + "'";
			(void)system(cmd.c_str());
		}
	}

	// Imports shares [0, n) in one transaction: the seconds of the import,
	// or -1 when a step failed.
	double import(int n)
	{
		if (!ok) {
			return -1;
		}
		const char *names[3] = {"path", "comment", "read only"};
		auto t0 = std::chrono::steady_clock::now();
		if (smbconf_transaction_start(ctx) != SBC_ERR_OK)
			return -1;
		for (int s = 0; s < n; s++) {
			std::string name = "share" + std::to_string(s);
			std::string path = "/srv/" + name, comment = "share number " + std::to_string(s);
			char *values[3] = {path.data(), comment.data(), const_cast<char *>(s % 2 ? "yes" : "no")};
			struct smbconf_service svc = {name.data(), 3, const_cast<char **>(names), values};
			if (smbconf_create_set_share(ctx, &svc) != SBC_ERR_OK) {
				smbconf_transaction_cancel(ctx);
				return -1;
			}
		}
		if (smbconf_transaction_commit(ctx) != SBC_ERR_OK)
			return -1;
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	}

	// Every share as "name: n=v; ...", sorted; empty when the read failed.
	std::vector<std::string> config() { return korvi::bench::config_of(ctx); }
};

// The configuration an import of n shares gives, as config() reads it.
std::vector<std::string> expected_config(int n)
{
	std::vector<std::string> out;
	for (int s = 0; s < n; s++) {
		std::string name = "share" + std::to_string(s);
		out.push_back(name + ": path=/srv/" + name + "; comment=share number " + std::to_string(s) +
		              "; read only=" + (s % 2 ? "yes" : "no") + ";");
	}
	std::sort(out.begin(), out.end());
	return out;
}

// The seconds of an import of n shares into a fresh registry, or -1.
double fresh_import(int n)
{
	registry reg;
	return reg.import(n);
}

korvi::bench::pair_case per_share_case(int n)
{
	struct state {
		size_t failed = 0;
		std::vector<double> big, half; // seconds per share
	};
	auto s = std::make_shared<state>();
	korvi::bench::pair_case c;
	c.kind = korvi::bench::ratio_kind::time;
	c.target = import_doubling_target;
	c.items = (size_t)n;
	c.reps = 5;
	c.keep = s;
	c.check = [n]() -> std::string {
		for (int size : {n, n / 2}) {
			registry reg;
			if (!reg.ok)
				return "no registry";
			if (reg.import(size) < 0)
				return "the import of " + std::to_string(size) + " failed";
			if (reg.config() != expected_config(size))
				return "the import of " + std::to_string(size) + " reads back otherwise";
		}
		return std::string();
	};
	c.ours = korvi::bench::self_timed(std::to_string(n), [s, n] {
		double t = fresh_import(n);
		if (t < 0) {
			s->failed++;
			return 0.0;
		}
		s->big.push_back(t / n);
		return t;
	});
	// n / 2 shares, timed as n at their rate: the ratio is per share
	c.base = korvi::bench::self_timed(std::to_string(n / 2) + " (x 2)", [s, n] {
		double t = fresh_import(n / 2);
		if (t < 0) {
			s->failed++;
			return 0.0;
		}
		s->half.push_back(t / (n / 2));
		return t / (n / 2) * n;
	});
	c.verify = [s] { return s->failed ? std::to_string(s->failed) + " imports failed" : std::string(); };
	c.note = [s, n] {
		auto med = [](const std::vector<double> &v) { return v.empty() ? 0.0 : korvi::bench::summarize(v).median; };
		double big = med(s->big), half = med(s->half);
		char line[200];
		snprintf(line, sizeof line,
		         "a growth bound, ours against ours, fresh registries: per share %.1f us importing %d, %.1f us "
		         "importing %d; the doubling takes %.2fx the time",
		         big * 1e6, n, half * 1e6, n / 2, half > 0 ? 2 * big / half : 0.0);
		return std::string(line);
	};
	return c;
}

} // namespace

KORVI_BENCH_PAIR("registry/import_per_share_500", [] { return per_share_case(500); });
KORVI_BENCH_PAIR("registry/import_per_share_1000", [] { return per_share_case(1000); });
KORVI_BENCH_PAIR("registry/import_per_share_2000", [] { return per_share_case(2000); });
KORVI_BENCH_PAIR("registry/import_per_share_4000", [] { return per_share_case(4000); });
KORVI_BENCH_PAIR("registry/import_per_share_8000", [] { return per_share_case(8000); });
