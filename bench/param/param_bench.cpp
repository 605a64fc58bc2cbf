// Configuration: (a) loading a 2,000-line smb.conf (context set-up, load
// and the final free) against a minimal fgets/split parser into
// per-section hash maps, (b) looking every share parameter up by label
// against std::unordered_map::find of the normalised keys, (c) accessor
// calls against reading a field through a function pointer (reported
// only). Before timing, the values our side holds for every share
// parameter must equal what the baseline parser read, each compared in the
// parameter's type (a yes/no, a number, a list or a string).

#include "bench/common/pair.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <korvi/debug.h>
#include <korvi/param.h>

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;

const char *const kShareParams[9][2] = {
        {"path", "/srv/share%d"}, {"comment", "Share number %d"},  {"read only", "no"},     {"browseable", "yes"},
        {"guest ok", "no"},       {"valid users", "user%d admin"}, {"create mask", "0644"}, {"directory mask", "0755"},
        {"veto files", "/*.tmp/"}};

// The file lives as long as the program and is removed when it ends,
// however many cases used it.
struct conf_file {
	std::string path;
	~conf_file()
	{
		if (!path.empty())
			unlink(path.c_str());
	}
};

std::string conf_path()
{
	static const conf_file file{[] {
		char tmpl[] = "/tmp/korvi-bench-conf-XXXXXX";
		int fd = mkstemp(tmpl);
		FILE *f = fdopen(fd, "w");
		fprintf(f, "[global]\n\tworkgroup = BENCH\n\tnetbios name = benchhost\n\tserver string = bench\n"
		           "\tlog level = 0\n\tmax xmit = 64K\n\tname resolve order = host bcast\n"
		           "\tsecurity = user\n\tserver max protocol = SMB3\n\tkdc:option = 1\n");
		for (int s = 0; s < 200; s++) {
			fprintf(f, "[share%d]\n", s);
			for (int p = 0; p < 9; p++) {
				fprintf(f, "\t%s = ", kShareParams[p][0]);
				fprintf(f, kShareParams[p][1], s);
				fputc('\n', f);
			}
		}
		fclose(f);
		return std::string(tmpl);
	}()};
	return file.path;
}

std::string trim(const char *b, const char *e)
{
	while (b < e && isspace((unsigned char)*b))
		b++;
	while (e > b && isspace((unsigned char)e[-1]))
		e--;
	return std::string(b, e);
}

using section_map = std::unordered_map<std::string, std::string>;
using config_map = std::unordered_map<std::string, section_map>;

config_map baseline_load(const std::string &path)
{
	config_map sections;
	section_map *cur = &sections["global"];
	FILE *f = fopen(path.c_str(), "r");
	char line[1024];
	while (fgets(line, sizeof(line), f) != nullptr) {
		const char *e = line + strlen(line);
		std::string t = trim(line, e);
		if (t.empty() || t[0] == '#' || t[0] == ';')
			continue;
		if (t[0] == '[') {
			cur = &sections[t.substr(1, t.find(']') - 1)];
			continue;
		}
		size_t eq = t.find('=');
		if (eq == std::string::npos)
			continue;
		(*cur)[trim(t.data(), t.data() + eq)] = trim(t.data() + eq + 1, t.data() + t.size());
	}
	fclose(f);
	return sections;
}

// Labels as people write them: as listed, capitalised, and without blanks.
std::vector<std::string> lookup_labels()
{
	std::vector<std::string> v;
	for (auto &p : kShareParams) {
		std::string l = p[0];
		v.push_back(l);
		std::string cap = l;
		for (size_t i = 0; i < cap.size(); i++)
			if (i == 0 || cap[i - 1] == ' ')
				cap[i] = (char)toupper((unsigned char)cap[i]);
		v.push_back(cap);
		std::string noblank;
		for (char c : cap)
			if (c != ' ')
				noblank += c;
		v.push_back(noblank);
	}
	return v;
}

std::string normalise(const std::string &s)
{
	std::string n;
	for (char c : s)
		if (!isspace((unsigned char)c))
			n += (char)toupper((unsigned char)c);
	return n;
}

// A parameter's value in one comparable form: a yes/no as 0 or 1, a
// number in decimal, a list as its words joined by one blank.
std::string canonical_text(parm_type type, const std::string &text)
{
	switch (type) {
	case P_BOOL: {
		std::string l;
		for (char c : text)
			l += (char)tolower((unsigned char)c);
		return l == "yes" || l == "true" || l == "1" || l == "on" ? "1" : "0";
	}
	case P_OCTAL:
	case P_INTEGER:
		return std::to_string(strtol(text.c_str(), nullptr, type == P_OCTAL ? 8 : 10));
	case P_LIST:
	case P_CMDLIST: {
		std::string out, word;
		for (char c : text + " ") {
			if (isspace((unsigned char)c) || c == ',') {
				if (!word.empty())
					out += (out.empty() ? "" : " ") + word;
				word.clear();
			} else {
				word += c;
			}
		}
		return out;
	}
	default:
		return text;
	}
}

std::string canonical_value(const struct parm_struct *parm, const void *ptr)
{
	switch (parm->type) {
	case P_BOOL:
		return *(const bool *)ptr ? "1" : "0";
	case P_OCTAL:
	case P_INTEGER:
		return std::to_string(*(const int *)ptr);
	case P_LIST:
	case P_CMDLIST: {
		std::string out;
		for (const char *const *l = *(const char *const *const *)ptr; l != nullptr && *l != nullptr; l++)
			out += (out.empty() ? "" : " ") + std::string(*l);
		return out;
	}
	case P_STRING:
	case P_USTRING: {
		const char *s = *(const char *const *)ptr;
		return s != nullptr ? s : "";
	}
	default:
		return "(type not compared)";
	}
}

// Empty when every share parameter our context holds equals the
// baseline's reading of the same file.
std::string compare_shares(struct loadparm_context *lp, const config_map &base)
{
	int shares = 0;
	for (int i = 0; i < lpcfg_numservices(lp); i++) {
		struct loadparm_service *s = lpcfg_servicebynum(lp, i);
		if (s == nullptr)
			continue;
		auto sec = base.find(lpcfg_servicename(s));
		if (sec == base.end())
			return std::string("share ") + lpcfg_servicename(s) + " unknown to the baseline";
		shares++;
		for (const auto &kv : sec->second) {
			const struct parm_struct *parm = lpcfg_parm_struct(lp, kv.first.c_str());
			if (parm == nullptr)
				return "no parameter " + kv.first;
			const void *ptr = lpcfg_parm_ptr(lp, s, parm);
			if (ptr == nullptr)
				return "no value of " + kv.first;
			const std::string ours = canonical_value(parm, ptr), theirs = canonical_text(parm->type, kv.second);
			if (ours != theirs)
				return sec->first + ":" + kv.first + " is '" + ours + "', the baseline read '" + theirs + "'";
		}
	}
	return shares == 200 ? std::string() : std::to_string(shares) + " shares loaded, 200 written";
}

KORVI_BENCH_PAIR("load/2000 lines", [] {
	std::string path = conf_path();
	pair_case c;
	// Against a minimal fgets-and-map reader of the same file: measures
	// 1.21x here; a load twice as slow misses 1.7x.
	c.target = 1.7;
	c.check = [path] {
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct loadparm_context *lp = loadparm_init(mem);
		std::string d = lp != nullptr && lpcfg_load(lp, path.c_str()) ? compare_shares(lp, baseline_load(path))
		                                                              : std::string("korvi failed to load");
		hpool_free(mem);
		return d;
	};
	// Our side's whole life of a configuration: the context, the load and
	// the free; the baseline's maps are built and dropped alike.
	c.ours = batch("korvi", [path] {
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct loadparm_context *lp = loadparm_init(mem);
		bool ok = lpcfg_load(lp, path.c_str());
		benchmark::DoNotOptimize(ok);
		hpool_free(mem);
	});
	c.base = batch("fgets+unordered_map", [path] {
		config_map m = baseline_load(path);
		benchmark::DoNotOptimize(m);
	});
	return c;
});

// Set from what the lookup does: 3.08x unordered_map::find on a quiet host
// (2.4-3.1x under load). The baseline finds keys normalised once, ahead of
// the timing; each lookup of ours folds and hashes its label first, as a
// caller's name arrives, then reads the share's field. A lookup twice as
// slow (6x) misses it.
constexpr double lookup_target = 4.0;

struct lookup_state {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(mem);
	std::vector<struct loadparm_service *> shares;
	std::vector<std::string> labels = lookup_labels(), keys;
	std::vector<section_map> base;

	lookup_state()
	{
		lpcfg_load(lp, conf_path().c_str());
		for (int i = 0; i < lpcfg_numservices(lp); i++)
			shares.push_back(lpcfg_servicebynum(lp, i));
		config_map read = baseline_load(conf_path());
		for (auto *s : shares) {
			section_map m;
			for (auto &kv : read[lpcfg_servicename(s)])
				m[normalise(kv.first)] = kv.second;
			base.push_back(std::move(m));
		}
		for (const auto &l : labels)
			keys.push_back(normalise(l));
	}
	~lookup_state() { hpool_free(mem); }
};

KORVI_BENCH_PAIR("lookup/200 shares x 27 labels", [] {
	auto s = std::make_shared<lookup_state>();
	pair_case c;
	c.target = lookup_target;
	c.keep = s;
	c.check = [s] {
		for (size_t i = 0; i < s->shares.size(); i++)
			for (size_t k = 0; k < s->labels.size(); k++) {
				int row = lpcfg_map_parameter(s->labels[k].c_str());
				auto it = s->base[i].find(s->keys[k]);
				if (row < 0 || it == s->base[i].end())
					return "label " + s->labels[k] + " not found";
				const void *ptr = lpcfg_parm_ptr(s->lp, s->shares[i], &parm_table[row]);
				if (ptr == nullptr ||
				    canonical_value(&parm_table[row], ptr) != canonical_text(parm_table[row].type, it->second))
					return "label " + s->labels[k] + " finds another value";
			}
		return std::string();
	};
	c.ours = batch("korvi", [s] {
		for (auto *sv : s->shares)
			for (const auto &l : s->labels) {
				int row = lpcfg_map_parameter(l.c_str());
				benchmark::DoNotOptimize(lpcfg_parm_ptr(s->lp, sv, &parm_table[row]));
			}
	});
	c.base = batch("unordered_map::find", [s] {
		for (auto &m : s->base)
			for (const auto &k : s->keys)
				benchmark::DoNotOptimize(m.find(k));
	});
	return c;
});

struct plain_record {
	int fields[40];
};
plain_record plain_rec = {};
int read_field(const plain_record *r, int i)
{
	return r->fields[i];
}
int (*volatile field_reader)(const plain_record *, int) = read_field;

KORVI_BENCH_PAIR("accessors/40 reads", [] {
	lp_load_with_shares(conf_path().c_str());
	pair_case c;
	c.check = [] {
		config_map base = baseline_load(conf_path());
		int snum = lp_servicenumber("share7");
		if (strcmp(lp_workgroup(), base["global"]["workgroup"].c_str()) != 0 || lp_max_xmit() != 65536 ||
		    snum < 0 || lp_read_only(snum) || !lp_browseable(snum) || lp_create_mask(snum) != 0644 ||
		    lp_directory_mask(snum) != 0755)
			return std::string("accessors do not give the loaded values");
		return std::string();
	};
	c.ours = batch("korvi", [] {
		static const int snum = lp_servicenumber("share7");
		benchmark::DoNotOptimize(lp_workgroup());
		benchmark::DoNotOptimize(lp_netbios_name());
		benchmark::DoNotOptimize(lp_max_xmit());
		benchmark::DoNotOptimize(lp_name_resolve_order());
		benchmark::DoNotOptimize(lp__security());
		benchmark::DoNotOptimize(lp_server_max_protocol());
		benchmark::DoNotOptimize(lp_bind_interfaces_only());
		benchmark::DoNotOptimize(lp_max_mux());
		benchmark::DoNotOptimize(lp_unix_extensions());
		benchmark::DoNotOptimize(lp_nt_status_support());
		benchmark::DoNotOptimize(lp_client_signing());
		benchmark::DoNotOptimize(lp_client_min_protocol());
		benchmark::DoNotOptimize(lp_realm());
		benchmark::DoNotOptimize(lp_dos_charset());
		benchmark::DoNotOptimize(lp_unix_charset());
		benchmark::DoNotOptimize(lp_lock_directory());
		benchmark::DoNotOptimize(lp_private_dir());
		benchmark::DoNotOptimize(lp_smb_ports());
		benchmark::DoNotOptimize(lp_deadtime());
		benchmark::DoNotOptimize(lp_keepalive());
		benchmark::DoNotOptimize(lp_read_only(snum));
		benchmark::DoNotOptimize(lp_browseable(snum));
		benchmark::DoNotOptimize(lp_guest_ok(snum));
		benchmark::DoNotOptimize(lp_valid_users(snum));
		benchmark::DoNotOptimize(lp_create_mask(snum));
		benchmark::DoNotOptimize(lp_directory_mask(snum));
		benchmark::DoNotOptimize(lp_oplocks(snum));
		benchmark::DoNotOptimize(lp_level2_oplocks(snum));
		benchmark::DoNotOptimize(lp_case_sensitive(snum));
		benchmark::DoNotOptimize(lp_preserve_case(snum));
		benchmark::DoNotOptimize(lp_hide_dot_files(snum));
		benchmark::DoNotOptimize(lp_map_archive(snum));
		benchmark::DoNotOptimize(lp_ea_support(snum));
		benchmark::DoNotOptimize(lp_strict_allocate(snum));
		benchmark::DoNotOptimize(lp_block_size(snum));
		benchmark::DoNotOptimize(lp_max_connections(snum));
		benchmark::DoNotOptimize(lp_fstype(snum));
		benchmark::DoNotOptimize(lp_hosts_allow(snum));
		benchmark::DoNotOptimize(lp_write_list(snum));
		benchmark::DoNotOptimize(lp_printing(snum));
	});
	c.base = batch("function pointer", [] {
		for (int i = 0; i < 40; i++)
			benchmark::DoNotOptimize(field_reader(&plain_rec, i));
	});
	return c;
});

} // namespace

KORVI_BENCH_MAIN();
