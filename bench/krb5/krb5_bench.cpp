// gssapi_seal_packet + gssapi_unseal_packet of 1 KiB and 64 KiB against
// direct gss_wrap_iov + gss_unwrap_iov calls on the same Heimdal context
// pair in the same run (same IOV layout: a signed 16-byte header before
// the data); compare the times of each size.
#include <benchmark/benchmark.h>

#include <korvi/gssapi_helpers.h>
#include <korvi/hpool.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/auth_krb5/gss_pair.h"

namespace {

struct realm {
	std::string pid, krb5_config, keytab, dir;
	korvi::test::gss_pair pair;
	bool ok = false;

	static std::string script(const char *name)
	{
		for (const char *up : {"/../shared", "/../../shared"}) {
			std::string p = std::string(KORVI_SOURCE_DIR) + up + "/peers/heimdal-kdc/" + name;
			if (access(p.c_str(), X_OK) == 0) {
				return p;
			}
		}
		return name;
	}

	realm()
	{
		std::string cmd = script("start") +
		                  " --lifetime 900 --principal alice:pw1 --service cifs/srv.korvi.test 2>/dev/null";
		FILE *p = popen(cmd.c_str(), "r");
		char line[4096] = {0};
		if (p == nullptr || fgets(line, sizeof(line), p) == nullptr) {
			if (p != nullptr) {
				pclose(p);
			}
			return;
		}
		pclose(p);
		std::map<std::string, std::string> kv;
		std::istringstream in(line);
		std::string tok;
		while (in >> tok) {
			auto eq = tok.find('=');
			if (eq != std::string::npos) {
				kv[tok.substr(0, eq)] = tok.substr(eq + 1);
			}
		}
		pid = kv["PID"];
		krb5_config = kv["KRB5_CONFIG"];
		keytab = kv["KEYTAB"];
		dir = krb5_config.substr(0, krb5_config.rfind('/'));
		setenv("KRB5_CONFIG", krb5_config.c_str(), 1);
		std::string cc = "FILE:" + dir + "/bench-cc";
		krb5_context k = nullptr;
		krb5_principal princ = nullptr;
		krb5_ccache ccache = nullptr;
		if (krb5_init_context(&k) != 0 || krb5_parse_name(k, "alice@KORVI.TEST", &princ) != 0 ||
		    krb5_cc_resolve(k, cc.c_str(), &ccache) != 0 ||
		    kerberos_kinit_password_cc(k, ccache, princ, "pw1", nullptr, nullptr, nullptr, nullptr) != 0) {
			return;
		}
		krb5_cc_close(k, ccache);
		krb5_free_principal(k, princ);
		krb5_free_context(k);
		ok = pair.establish(cc, keytab, "cifs@srv.korvi.test",
		                    GSS_C_MUTUAL_FLAG | GSS_C_DCE_STYLE | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG);
	}
	~realm()
	{
		if (!pid.empty()) {
			std::string cmd = script("stop") + " " + pid + " >/dev/null 2>&1";
			(void)system(cmd.c_str());
		}
	}
};

realm &the_realm()
{
	static realm r;
	return r;
}

void korvi_seal_unseal(benchmark::State &st)
{
	realm &r = the_realm();
	if (!r.ok) {
		st.SkipWithError("no Kerberos context");
		return;
	}
	size_t len = (size_t)st.range(0);
	std::vector<uint8_t> pdu(16 + len, 0x5a);
	size_t sig_size = gssapi_get_sig_size(r.pair.client, GSS_KRB5_MECHANISM, r.pair.flags, len);
	HPOOL_CTX *mem = hpool_new(nullptr);
	for (auto _ : st) {
		DATA_BLOB sig{};
		if (!NT_STATUS_IS_OK(gssapi_seal_packet(r.pair.client, GSS_KRB5_MECHANISM, true, sig_size,
		                                        pdu.data() + 16, len, pdu.data(), pdu.size(), mem, &sig)) ||
		    !NT_STATUS_IS_OK(gssapi_unseal_packet(r.pair.server, GSS_KRB5_MECHANISM, true, pdu.data() + 16, len,
		                                          pdu.data(), pdu.size(), &sig))) {
			st.SkipWithError("seal failed");
			break;
		}
		data_blob_free(&sig);
	}
	hpool_free(mem);
	st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(len));
}

void direct_wrap_unwrap(benchmark::State &st)
{
	realm &r = the_realm();
	if (!r.ok) {
		st.SkipWithError("no Kerberos context");
		return;
	}
	size_t len = (size_t)st.range(0);
	std::vector<uint8_t> pdu(16 + len, 0x5a);
	size_t sig_size = gssapi_get_sig_size(r.pair.client, GSS_KRB5_MECHANISM, r.pair.flags, len);
	std::vector<uint8_t> sig(sig_size);
	for (auto _ : st) {
		gss_iov_buffer_desc iov[4];
		iov[0] = {GSS_IOV_BUFFER_TYPE_HEADER, {sig.size(), sig.data()}};
		iov[1] = {GSS_IOV_BUFFER_TYPE_SIGN_ONLY, {16, pdu.data()}};
		iov[2] = {GSS_IOV_BUFFER_TYPE_DATA, {len, pdu.data() + 16}};
		iov[3] = {GSS_IOV_BUFFER_TYPE_EMPTY, {0, nullptr}};
		OM_uint32 min = 0;
		int conf = 0;
		if (gss_wrap_iov(&min, r.pair.client, 1, GSS_C_QOP_DEFAULT, &conf, iov, 4) != GSS_S_COMPLETE ||
		    gss_unwrap_iov(&min, r.pair.server, &conf, nullptr, iov, 4) != GSS_S_COMPLETE) {
			st.SkipWithError("wrap failed");
			break;
		}
	}
	st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(len));
}

BENCHMARK(korvi_seal_unseal)->Arg(1024)->Arg(65536);
BENCHMARK(direct_wrap_unwrap)->Arg(1024)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
