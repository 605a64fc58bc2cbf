// Importing a configuration into the registry back-end: n shares of three
// parameters each, every one through smbconf_create_set_share, all in one
// transaction, as a tool importing a whole smb.conf does. A growth bound,
// ours against ours and no ratio to a baseline: one import of n shares
// against two imports of n / 2 (each into an emptied configuration), so the
// ratio is the time per share at n over that at n / 2.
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

// Measured at 0.4-0.9x from 500 to 4,000 shares (some 27-38 us a share;
// the import of 250 pays its start-up twice on the baseline's side) and
// 1.1x at 8,000, where both sides slow to 90-120 us a share and spread
// widely (37-170 us), on a host loaded 45-50 on 15 processors. Into a
// fresh registry an import of 8,000 takes some 59 us a share against 24 at
// 4,000: each share still rewrites its parent's list of every share before
// it (the stored format keeps one list record per key), 80 KB at 8,000,
// and the store pays for that record in page faults. Before the creation
// of a share stopped reading the whole list of its parent anew, the time
// per share doubled with each doubling of the shares.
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

	// Empties the configuration, then imports shares [from, to) in one
	// transaction: the seconds of the import, or -1 when a step failed.
	double import(int from, int to)
	{
		if (smbconf_drop(ctx) != SBC_ERR_OK)
			return -1;
		const char *names[3] = {"path", "comment", "read only"};
		auto t0 = std::chrono::steady_clock::now();
		if (smbconf_transaction_start(ctx) != SBC_ERR_OK)
			return -1;
		for (int s = from; s < to; s++) {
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

korvi::bench::pair_case per_share_case(int n)
{
	struct state {
		registry reg;
		size_t failed = 0;
		std::vector<double> big, halves; // seconds per share
	};
	auto s = std::make_shared<state>();
	korvi::bench::pair_case c;
	c.kind = korvi::bench::ratio_kind::time;
	c.target = import_doubling_target;
	c.items = (size_t)n;
	c.reps = 5;
	c.keep = s;
	c.check = [s, n]() -> std::string {
		if (!s->reg.ok)
			return "no registry";
		if (s->reg.import(0, n) < 0)
			return "the import of " + std::to_string(n) + " failed";
		std::vector<std::string> whole = s->reg.config(), parts;
		for (int half = 0; half < 2; half++) {
			if (s->reg.import(half * n / 2, (half + 1) * n / 2) < 0)
				return "an import of " + std::to_string(n / 2) + " failed";
			std::vector<std::string> got = s->reg.config();
			parts.insert(parts.end(), got.begin(), got.end());
		}
		std::sort(parts.begin(), parts.end());
		if (whole.size() != (size_t)n)
			return "the registry holds " + std::to_string(whole.size()) + " shares";
		return whole == parts ? std::string() : std::string("the halves' configurations differ from the whole's");
	};
	c.ours = korvi::bench::self_timed(std::to_string(n), [s, n] {
		double t = s->reg.import(0, n);
		if (t < 0) {
			s->failed++;
			return 0.0;
		}
		s->big.push_back(t / n);
		return t;
	});
	c.base = korvi::bench::self_timed("2 x " + std::to_string(n / 2), [s, n] {
		double t = 0;
		for (int half = 0; half < 2; half++) {
			double one = s->reg.import(half * n / 2, (half + 1) * n / 2);
			if (one < 0) {
				s->failed++;
				return 0.0;
			}
			t += one;
		}
		s->halves.push_back(t / n);
		return t;
	});
	c.verify = [s] { return s->failed ? std::to_string(s->failed) + " imports failed" : std::string(); };
	c.note = [s, n] {
		auto med = [](const std::vector<double> &v) { return v.empty() ? 0.0 : korvi::bench::summarize(v).median; };
		char line[200];
		snprintf(line, sizeof line,
		         "a growth bound, ours against ours: per share, %.1f us importing %d, %.1f us importing %d",
		         med(s->big) * 1e6, n, med(s->halves) * 1e6, n / 2);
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
