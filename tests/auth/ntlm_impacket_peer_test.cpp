// NTLM responses from credentials against impacket.ntlm on random users,
// passwords, challenges and target information.
#include <gtest/gtest.h>

#include <korvi/credentials.h>

#include <cctype>
#include <random>
#include <sstream>
#include <string>

#include "auth/auth_fixture.h"
#include "common/command.h"
#include "common/hex.h"

using korvi::test::blob_hex;

namespace {

std::vector<uint8_t> g_client_chal;

void client_chal(uint8_t *out, size_t n)
{
	for (size_t i = 0; i < n; i++)
		out[i] = g_client_chal[i % g_client_chal.size()];
}

TEST(NtlmImpacket, RandomInputs)
{
	std::mt19937 rng(1234);
	auto rnd_bytes = [&](size_t n) {
		std::vector<uint8_t> v(n);
		for (auto &b : v)
			b = (uint8_t)rng();
		return v;
	};
	auto rnd_word = [&](size_t n) {
		std::string s;
		for (size_t i = 0; i < n; i++)
			s += (char)('a' + rng() % 26);
		return s;
	};
	auto saved = korvi::auth::seam::random_bytes;
	korvi::auth::seam::random_bytes = client_chal;
	HPOOL_CTX *mem = hpool_init("impacket");
	for (int round = 0; round < 8; round++) {
		std::string user = rnd_word(3 + rng() % 8), domain = rnd_word(2 + rng() % 6);
		// Stored domains are upper case, and the NTLMv2 hash takes them as stored.
		for (auto &ch : domain)
			ch = (char)toupper(ch);
		std::string password = rnd_word(1 + rng() % 12) + "!";
		auto srv = rnd_bytes(8);
		g_client_chal = rnd_bytes(8);
		// Server AV pairs: a domain name and the end marker.
		std::vector<uint8_t> ti = {0x02, 0x00, (uint8_t)(domain.size() * 2), 0x00};
		for (char ch : domain) {
			ti.push_back((uint8_t)ch);
			ti.push_back(0);
		}
		ti.insert(ti.end(), {0, 0, 0, 0});
		std::istringstream out(korvi::test::python_output(
		        "tests/auth/ntlm_resp_check.py",
		        user + " " + domain + " " +
		                korvi::test::hex((const uint8_t *)password.data(), password.size()) + " " +
		                korvi::test::hex(srv) + " " + korvi::test::hex(g_client_chal) + " " +
		                korvi::test::hex(ti)));
		std::string nt2, key2, nt1, lm1, nte, lme;
		ASSERT_TRUE(out >> nt2 >> key2 >> nt1 >> lm1 >> nte >> lme);

		struct {
			int flags;
			std::string want_nt, want_lm, want_key;
			bool trailer;
		} rows[] = {
		        {CRED_RESPONSE_NTLMV2 | CRED_RESPONSE_NTLM, nt2, "", key2, true},
		        {CRED_RESPONSE_NTLM | CRED_RESPONSE_LM, nt1, lm1, "", false},
		        {CRED_RESPONSE_NTLM2 | CRED_RESPONSE_NTLM, nte, lme, "", false},
		};
		for (const auto &r : rows) {
			std::vector<uint8_t> info = ti;
			if (r.trailer) {
				// impacket ends the client blob with four more zeros.
				info.insert(info.end(), {0, 0, 0, 0});
			}
			NTTIME zero = 0;
			int flags = r.flags;
			DATA_BLOB lm, nt, lk, k;
			struct cli_credentials *x = cli_credentials_init(mem);
			cli_credentials_set_username(x, user.c_str(), OBTAINED_SPECIFIED);
			cli_credentials_set_password(x, password.c_str(), OBTAINED_SPECIFIED);
			cli_credentials_set_domain(x, domain.c_str(), OBTAINED_SPECIFIED);
			ASSERT_TRUE(NT_STATUS_IS_OK(cli_credentials_get_ntlm_response(
			        x, mem, &flags, data_blob_const(srv.data(), 8), &zero,
			        data_blob_const(info.data(), info.size()), &lm, &nt, &lk, &k)));
			EXPECT_EQ(blob_hex(nt), r.want_nt) << round << " " << r.flags;
			if (r.flags & CRED_RESPONSE_NTLMV2) {
				EXPECT_EQ(blob_hex(k), r.want_key) << round;
			} else {
				EXPECT_EQ(blob_hex(lm), r.want_lm) << round << " " << r.flags;
			}
		}
	}
	hpool_free(mem);
	korvi::auth::seam::random_bytes = saved;
}

} // namespace
