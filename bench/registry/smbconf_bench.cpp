// Reading a whole configuration of 200 shares with 9 parameters each: from
// the registry back-end (every share's subkey list and values record read
// from the store and decoded) against a program's own reader of the same configuration as a text file,
// read and parsed anew each time, as a tool that owes us nothing would
// read smb.conf (nothing of ours on its side).
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <korvi/param_kx3.h>
#include <korvi/registry.h>
#include <korvi/smbconf.h>

#include "bench/common/pair.h"
#include "bench/registry/smbconf_config.h"

namespace {

constexpr int kShares = 200;
const char *const kParams[9] = {"path",        "comment",     "read only",      "browseable",     "guest ok",
                                "valid users", "create mask", "directory mask", "max connections"};

struct fixture {
	std::string dir;
	struct smbconf_ctx *reg = nullptr;
	std::string shares_path;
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
		shares_path = shares;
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
		if (!dir.empty()) {
			std::string cmd = "rm -rf '" + dir + "'";
			(void)system(cmd.c_str());
		}
	}
};

using korvi::bench::config_of;

// One read of the whole configuration through the interface; false when the
// call failed or gave another number of shares.
bool read_config(struct smbconf_ctx *ctx)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t n = 0;
	struct smbconf_service **all = nullptr;
	bool ok = mem != nullptr && smbconf_get_config(ctx, mem, &n, &all) == SBC_ERR_OK && n == (uint32_t)kShares;
	hpool_free(mem);
	return ok;
}

// The baseline's own reader: "[name]" opens a section, "name = value" adds
// a parameter to it (both trimmed), '#' and ';' lines are comments; false
// when the file cannot be read or a line is neither.
struct text_service {
	std::string name;
	std::vector<std::pair<std::string, std::string>> params;
};

std::string trimmed(const char *b, const char *e)
{
	while (b < e && (*b == ' ' || *b == '\t'))
		b++;
	while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r'))
		e--;
	return std::string(b, e);
}

bool parse_text(const std::string &path, std::vector<text_service> *out)
{
	out->clear();
	FILE *f = fopen(path.c_str(), "rb");
	if (f == nullptr)
		return false;
	std::string text;
	char buf[65536];
	size_t got;
	while ((got = fread(buf, 1, sizeof buf, f)) > 0)
		text.append(buf, got);
	bool ok = ferror(f) == 0;
	fclose(f);
	const char *p = text.data(), *end = p + text.size();
	while (ok && p < end) {
		const char *eol = (const char *)memchr(p, '\n', (size_t)(end - p));
		if (eol == nullptr)
			eol = end;
		std::string line = trimmed(p, eol);
		p = eol + (eol < end);
		if (line.empty() || line[0] == '#' || line[0] == ';')
			continue;
		if (line[0] == '[') {
			ok = line.size() > 2 && line.back() == ']';
			if (ok)
				out->push_back({line.substr(1, line.size() - 2), {}});
			continue;
		}
		size_t eq = line.find('=');
		ok = eq != std::string::npos && !out->empty();
		if (ok)
			out->back().params.push_back(
			        {trimmed(line.data(), line.data() + eq), trimmed(line.data() + eq + 1, line.data() + line.size())});
	}
	return ok;
}

// The baseline's configuration in the form config_of gives.
std::vector<std::string> text_config_of(const std::string &path)
{
	std::vector<text_service> all;
	std::vector<std::string> out;
	if (!parse_text(path, &all))
		return out;
	for (const auto &svc : all) {
		std::string s = svc.name + ":";
		for (const auto &p : svc.params)
			s += " " + p.first + "=" + p.second + ";";
		out.push_back(s);
	}
	std::sort(out.begin(), out.end());
	return out;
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
		std::vector<std::string> r = config_of(f->reg), t = text_config_of(f->shares_path);
		if (r.size() != (size_t)kShares)
			return "the registry holds " + std::to_string(r.size()) + " shares";
		return r == t ? std::string() : "the registry's configuration differs from the file's";
	};
	// timed reads that failed, per side
	auto failed = std::make_shared<std::array<size_t, 2>>();
	c.verify = [failed] {
		return (*failed)[0] + (*failed)[1] == 0
		               ? std::string()
		               : std::to_string((*failed)[0]) + " of the registry's reads and " +
		                         std::to_string((*failed)[1]) + " of the text reader's failed";
	};
	c.ours = korvi::bench::batch("registry", [f, failed] { (*failed)[0] += !read_config(f->reg); });
	std::vector<text_service> parsed;
	c.base = korvi::bench::batch("own text reader", [f, failed, parsed]() mutable {
		(*failed)[1] += !parse_text(f->shares_path, &parsed) || parsed.size() != (size_t)kShares;
	});
	return c;
}

} // namespace

KORVI_BENCH_PAIR("registry/smbconf_get_config", get_config);
