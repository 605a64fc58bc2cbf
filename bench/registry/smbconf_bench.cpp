// Reading a whole configuration of 200 shares with 9 parameters each: from
// the registry back-end (every share key opened and its values listed)
// against the text back-end parsing the same configuration from its file.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <korvi/param_kx3.h>
#include <korvi/registry.h>
#include <korvi/smbconf.h>

#include "bench/common/pair.h"

namespace {

constexpr int kShares = 200;
const char *const kParams[9] = {"path",        "comment",     "read only",      "browseable",     "guest ok",
                                "valid users", "create mask", "directory mask", "max connections"};

struct fixture {
	std::string dir;
	struct smbconf_ctx *reg = nullptr;
	struct smbconf_ctx *txt = nullptr;
	bool ok = false;

	static std::string value(int share, int param)
	{
		switch (param) {
		case 2:
			return share % 2 ? "yes" : "no";
		case 3:
		case 4:
			return "yes";
		case 6:
		case 7:
			return "0755";
		case 8:
			return std::to_string(share + 1);
		default:
			return "/srv/share" + std::to_string(share) + "/" + std::to_string(param);
		}
	}

	fixture()
	{
		char tmpl[] = "/tmp/korvi-smbconfbench-XXXXXX";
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
		std::string shares = dir + "/shares.conf";
		f = fopen(shares.c_str(), "w");
		if (f == nullptr)
			return;
		for (int s = 0; s < kShares; s++) {
			fprintf(f, "[share%d]\n", s);
			for (int p = 0; p < 9; p++)
				fprintf(f, "\t%s = %s\n", kParams[p], value(s, p).c_str());
		}
		fclose(f);
		if (!lp_load_global(conf.c_str()) || smbconf_init_reg(nullptr, &reg, nullptr) != SBC_ERR_OK ||
		    smbconf_init_txt(nullptr, &txt, shares.c_str()) != SBC_ERR_OK ||
		    smbconf_transaction_start(reg) != SBC_ERR_OK)
			return;
		for (int s = 0; s < kShares; s++) {
			std::vector<std::string> values;
			std::vector<char *> names, vals;
			for (int p = 0; p < 9; p++)
				values.push_back(value(s, p));
			for (int p = 0; p < 9; p++) {
				names.push_back((char *)kParams[p]);
				vals.push_back((char *)values[p].c_str());
			}
			std::string name = "share" + std::to_string(s);
			struct smbconf_service svc = {(char *)name.c_str(), 9, names.data(), vals.data()};
			if (smbconf_create_set_share(reg, &svc) != SBC_ERR_OK)
				return;
		}
		ok = smbconf_transaction_commit(reg) == SBC_ERR_OK;
	}
	~fixture()
	{
		smbconf_shutdown(reg);
		smbconf_shutdown(txt);
		if (!dir.empty()) {
			std::string cmd = "rm -rf '" + dir + "'";
			(void)system(cmd.c_str());
		}
	}
};

// Every share as "name: n=v; ...", sorted, or "" when the read failed.
std::vector<std::string> config_of(struct smbconf_ctx *ctx)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t n = 0;
	struct smbconf_service **all = nullptr;
	std::vector<std::string> out;
	if (smbconf_get_config(ctx, mem, &n, &all) == SBC_ERR_OK) {
		for (uint32_t i = 0; i < n; i++) {
			std::string s = std::string(all[i]->name) + ":";
			for (uint32_t j = 0; j < all[i]->param_count; j++)
				s += std::string(" ") + all[i]->names[j] + "=" + all[i]->values[j] + ";";
			out.push_back(s);
		}
	}
	hpool_free(mem);
	std::sort(out.begin(), out.end());
	return out;
}

void read_config(struct smbconf_ctx *ctx)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t n = 0;
	struct smbconf_service **all = nullptr;
	smbconf_get_config(ctx, mem, &n, &all);
	hpool_free(mem);
}

korvi::bench::pair_case get_config()
{
	auto fx = std::make_shared<fixture>();
	korvi::bench::pair_case c;
	c.kind = korvi::bench::ratio_kind::time;
	c.target = 2.5;
	c.keep = fx;
	fixture *f = fx.get();
	c.check = [f]() -> std::string {
		if (!f->ok)
			return "the configurations could not be set up";
		std::vector<std::string> r = config_of(f->reg), t = config_of(f->txt);
		if (r.size() != (size_t)kShares)
			return "the registry holds " + std::to_string(r.size()) + " shares";
		return r == t ? std::string() : "the registry's configuration differs from the file's";
	};
	c.ours = korvi::bench::batch("registry", [f] { read_config(f->reg); });
	// Dropping the parse first makes every read parse the file again.
	c.base = korvi::bench::batch("text", [f] {
		f->txt->ops->close_conf(f->txt);
		read_config(f->txt);
	});
	return c;
}

} // namespace

KORVI_BENCH_PAIR("registry/smbconf_get_config", get_config);
