// Configuration: (a) loading a 2,000-line smb.conf against a minimal
// fgets/split parser into per-section hash maps, (b) looking every share
// parameter up by label against std::unordered_map::find of the normalised
// keys, (c) accessor calls against reading a field through a function
// pointer (reported only).

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <korvi/debug.h>
#include <korvi/param.h>

namespace {

const char *const kShareParams[9][2] = {
        {"path", "/srv/share%d"}, {"comment", "Share number %d"},  {"read only", "no"},     {"browseable", "yes"},
        {"guest ok", "no"},       {"valid users", "user%d admin"}, {"create mask", "0644"}, {"directory mask", "0755"},
        {"veto files", "/*.tmp/"}};

std::string conf_path()
{
	static const std::string path = [] {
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
	}();
	return path;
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

void BM_load_korvi(benchmark::State &state)
{
	std::string path = conf_path();
	for (auto _ : state) {
		state.PauseTiming();
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct loadparm_context *lp = loadparm_init(mem);
		state.ResumeTiming();
		bool ok = lpcfg_load(lp, path.c_str());
		benchmark::DoNotOptimize(ok);
		state.PauseTiming();
		hpool_free(mem);
		state.ResumeTiming();
	}
}

void BM_load_baseline(benchmark::State &state)
{
	std::string path = conf_path();
	for (auto _ : state) {
		std::unordered_map<std::string, section_map> sections;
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
		benchmark::DoNotOptimize(sections);
	}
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

void BM_lookup_korvi(benchmark::State &state)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(mem);
	lpcfg_load(lp, conf_path().c_str());
	std::vector<struct loadparm_service *> shares;
	for (int i = 0; i < lpcfg_numservices(lp); i++)
		shares.push_back(lpcfg_servicebynum(lp, i));
	std::vector<std::string> labels = lookup_labels();
	for (auto _ : state) {
		for (auto *s : shares)
			for (const auto &l : labels) {
				int row = lpcfg_map_parameter(l.c_str());
				benchmark::DoNotOptimize(lpcfg_parm_ptr(lp, s, &parm_table[row]));
			}
	}
	state.SetItemsProcessed(state.iterations() * (int64_t)(shares.size() * labels.size()));
	hpool_free(mem);
}

void BM_lookup_baseline(benchmark::State &state)
{
	std::vector<section_map> shares(200);
	for (auto &m : shares)
		for (auto &p : kShareParams)
			m[normalise(p[0])] = p[1];
	std::vector<std::string> keys;
	for (const auto &l : lookup_labels())
		keys.push_back(normalise(l));
	for (auto _ : state) {
		for (auto &m : shares)
			for (const auto &k : keys)
				benchmark::DoNotOptimize(m.find(k));
	}
	state.SetItemsProcessed(state.iterations() * (int64_t)(shares.size() * keys.size()));
}

void BM_accessors_korvi(benchmark::State &state)
{
	lp_load_with_shares(conf_path().c_str());
	int snum = lp_servicenumber("share7");
	for (auto _ : state) {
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
	}
	state.SetItemsProcessed(state.iterations() * 40);
}

struct plain_record {
	int fields[40];
};
plain_record plain_rec = {};
int read_field(const plain_record *r, int i)
{
	return r->fields[i];
}
int (*volatile field_reader)(const plain_record *, int) = read_field;

void BM_accessors_baseline(benchmark::State &state)
{
	for (auto _ : state)
		for (int i = 0; i < 40; i++)
			benchmark::DoNotOptimize(field_reader(&plain_rec, i));
	state.SetItemsProcessed(state.iterations() * 40);
}

} // namespace

BENCHMARK(BM_load_korvi)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_load_baseline)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lookup_korvi)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lookup_baseline)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_accessors_korvi)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_accessors_baseline)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
