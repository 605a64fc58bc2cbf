// gssapi_seal_packet + gssapi_unseal_packet of 1 KiB and 64 KiB against
// direct gss_wrap_iov + gss_unwrap_iov calls on the same Heimdal context
// pair in the same run (same IOV layout: a signed 16-byte header before
// the data), by time. Wrapping takes a random confounder, so the check
// before timing crosses the sides: the baseline unwraps what we sealed and
// we unseal what the baseline wrapped, and each must give back the
// original bytes, with tokens of the same size.
#include "bench/common/pair.h"

#include <korvi/gssapi_helpers.h>
#include <korvi/hpool.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/auth_krb5/gss_pair.h"

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;

// Holds what both sides share: a running test KDC, its settings and one established client/server
// context pair. `ok` turns true only when the constructor got through every step, so `pair` may be
// used only after checking it.
struct realm {
	std::string pid, krb5_config, keytab, dir;
	korvi::test::gss_pair pair;
	bool ok = false;

	// Tries the two relative locations in order and takes the first file that is executable. With
	// neither present the bare name goes into the command, and the shell looks it up on PATH.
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

	// Start the KDC, log in, then establish the contexts: each step needs the one before. A failed
	// step returns early with `ok` still false instead of ending the program.
	realm()
	{
		std::string cmd = script("start") +
		                  " --lifetime 900 --principal alice:pw1 --service cifs/srv.korvi.test 2>/dev/null";
		FILE *p = popen(cmd.c_str(), "r");
		char line[4096] = {0};
		// Only the first line of output is read. With no output `pid` stays empty, so the
		// destructor has nothing to stop.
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
			// Splits at the first '=', so a value may itself contain one: "PID=12" gives key PID
			// and value 12. Words without '=' are skipped, and a key that never appears reads as
			// an empty string below.
			auto eq = tok.find('=');
			if (eq != std::string::npos) {
				kv[tok.substr(0, eq)] = tok.substr(eq + 1);
			}
		}
		pid = kv["PID"];
		krb5_config = kv["KRB5_CONFIG"];
		keytab = kv["KEYTAB"];
		// The directory part of the config path: /tmp/k/krb5.conf gives /tmp/k. The credential
		// cache is put there too.
		dir = krb5_config.substr(0, krb5_config.rfind('/'));
		// Must come before krb5_init_context, which reads the configuration this variable points
		// to.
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
		// The client's credentials come from the cache just filled, the server's key from the
		// keytab.
		ok = pair.establish(cc, keytab, "cifs@srv.korvi.test",
		                    GSS_C_MUTUAL_FLAG | GSS_C_DCE_STYLE | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG);
	}
	// Runs even when the login or the context setup failed, because `pid` is set before them; a
	// KDC that did start is still stopped.
	~realm()
	{
		if (!pid.empty()) {
			std::string cmd = script("stop") + " " + pid + " >/dev/null 2>&1";
			(void)system(cmd.c_str());
		}
	}
};

// Both sizes use this one realm. It starts at the first call and outlives the cases, so their
// lambdas can hold it by reference.
realm &the_realm()
{
	static realm r;
	return r;
}

// Direct wrapping of pdu (header, then data) in place; sig receives the token.
bool direct_wrap(realm &r, std::vector<uint8_t> &pdu, std::vector<uint8_t> &sig, size_t len)
{
	// No padding or trailer buffer is passed, so the whole token has to fit in `sig`, which the
	// caller sizes beforehand.
	gss_iov_buffer_desc iov[4];
	iov[0] = {GSS_IOV_BUFFER_TYPE_HEADER, {sig.size(), sig.data()}};
	iov[1] = {GSS_IOV_BUFFER_TYPE_SIGN_ONLY, {16, pdu.data()}};
	iov[2] = {GSS_IOV_BUFFER_TYPE_DATA, {len, pdu.data() + 16}};
	iov[3] = {GSS_IOV_BUFFER_TYPE_EMPTY, {0, nullptr}};
	OM_uint32 min = 0;
	int conf = 0;
	return gss_wrap_iov(&min, r.pair.client, 1, GSS_C_QOP_DEFAULT, &conf, iov, 4) == GSS_S_COMPLETE;
}

// Takes the token as pointer and length because the check passes korvi's blob and the timed loop a
// vector. The data is decrypted in place.
bool direct_unwrap(realm &r, std::vector<uint8_t> &pdu, uint8_t *sig, size_t sig_len, size_t len)
{
	gss_iov_buffer_desc iov[4];
	iov[0] = {GSS_IOV_BUFFER_TYPE_HEADER, {sig_len, sig}};
	iov[1] = {GSS_IOV_BUFFER_TYPE_SIGN_ONLY, {16, pdu.data()}};
	iov[2] = {GSS_IOV_BUFFER_TYPE_DATA, {len, pdu.data() + 16}};
	iov[3] = {GSS_IOV_BUFFER_TYPE_EMPTY, {0, nullptr}};
	OM_uint32 min = 0;
	int conf = 0;
	return gss_unwrap_iov(&min, r.pair.server, &conf, nullptr, iov, 4) == GSS_S_COMPLETE;
}

std::vector<uint8_t> plain(size_t len)
{
	std::vector<uint8_t> v(16 + len);
	// Neighbouring bytes differ, so shifted data would show up in the comparison: byte 0 is 1,
	// byte 1 is 38, and byte 7 is 260, stored as 4.
	for (size_t i = 0; i < v.size(); i++)
		v[i] = uint8_t(i * 37 + 1);
	return v;
}

pair_case seal_case(size_t len)
{
	pair_case c;
	realm &r = the_realm();
	// Without a context only the check is set, and its message reports why the case cannot run.
	if (!r.ok) {
		c.check = [] { return std::string("no Kerberos context (the heimdal-kdc peer did not start)"); };
		return c;
	}
	struct buffers {
		std::vector<uint8_t> pdu, sig;
		size_t sig_size = 0;
		HPOOL_CTX *mem = hpool_new(nullptr);
		~buffers() { hpool_free(mem); }
	};
	auto b = std::make_shared<buffers>();
	b->pdu.assign(16 + len, 0x5a);
	// Depends on the negotiated flags and the length, so it can only be asked once the contexts
	// exist.
	b->sig_size = gssapi_get_sig_size(r.pair.client, GSS_KRB5_MECHANISM, r.pair.flags, len);
	b->sig.resize(b->sig_size);
	c.keep = b;
	c.target = 1.15; // at most 1.15x the direct gss_wrap_iov/gss_unwrap_iov calls
	c.check = [&r, b, len] {
		const std::vector<uint8_t> orig = plain(len);
		std::vector<uint8_t> a = orig;
		DATA_BLOB sig{};
		if (!NT_STATUS_IS_OK(gssapi_seal_packet(r.pair.client, GSS_KRB5_MECHANISM, true, b->sig_size, a.data() + 16,
		                                        len, a.data(), a.size(), b->mem, &sig)))
			return std::string("korvi failed to seal");
		// The header is signed but not encrypted, so a difference here has to come from the data
		// after the first 16 bytes.
		if (a == orig)
			return std::string("korvi left the data in clear");
		if (sig.length != b->sig_size || !direct_unwrap(r, a, sig.data, sig.length, len) || a != orig)
			return std::string("the baseline does not unwrap what korvi sealed to the same bytes");
		data_blob_free(&sig);
		std::vector<uint8_t> d = orig, token(b->sig_size);
		if (!direct_wrap(r, d, token, len))
			return std::string("the baseline failed to wrap");
		DATA_BLOB t = data_blob_const(token.data(), token.size());
		if (!NT_STATUS_IS_OK(gssapi_unseal_packet(r.pair.server, GSS_KRB5_MECHANISM, true, d.data() + 16, len,
		                                          d.data(), d.size(), &t)) ||
		    d != orig)
			return std::string("korvi does not unseal what the baseline wrapped to the same bytes");
		return std::string();
	};
	// Sealing and unsealing both work in place, so each round leaves `pdu` as plaintext for the
	// next. The token is freed within the timed work, while the baseline reuses `b->sig`.
	c.ours = batch("korvi", [&r, b, len] {
		DATA_BLOB sig{};
		if (!NT_STATUS_IS_OK(gssapi_seal_packet(r.pair.client, GSS_KRB5_MECHANISM, true, b->sig_size,
		                                        b->pdu.data() + 16, len, b->pdu.data(), b->pdu.size(), b->mem,
		                                        &sig)) ||
		    !NT_STATUS_IS_OK(gssapi_unseal_packet(r.pair.server, GSS_KRB5_MECHANISM, true, b->pdu.data() + 16, len,
		                                          b->pdu.data(), b->pdu.size(), &sig)))
			abort();
		data_blob_free(&sig);
	});
	c.base = batch("gss_wrap_iov", [&r, b, len] {
		if (!direct_wrap(r, b->pdu, b->sig, len) || !direct_unwrap(r, b->pdu, b->sig.data(), b->sig.size(), len))
			abort();
	});
	return c;
}

KORVI_BENCH_PAIR("gss_seal_unseal/1KiB", [] { return seal_case(1024); });
KORVI_BENCH_PAIR("gss_seal_unseal/64KiB", [] { return seal_case(65536); });

} // namespace

KORVI_BENCH_MAIN();
