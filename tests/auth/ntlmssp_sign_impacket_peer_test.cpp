// NTLMSSP client seals and signatures (NTLM2 session security, with and
// without key exchange and 56/128), two packets in a row, against
// impacket.ntlm's SEAL. The NTLMv1 form is left to the published vector
// and gss-ntlmssp: impacket weakens every NTLMv1 sealing key to 40 or 56
// bits, also without the LM key, where the published algorithm does not.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "auth/auth_fixture.h"
#include "auth/ntlmssp/ntlmssp_private.h"
#include "common/command.h"
#include "common/hex.h"

using namespace korvi::auth::ntlmssp;

namespace {

TEST(NtlmsspSealImpacket, TwoPacketsMatch)
{
	const std::string data_hex = "50006c00610069006e007400650078007400";
	for (uint32_t flags : {0xe28a8233u, 0x628a8233u, 0x228a8233u, 0xa28a8233u, 0x020a8233u}) {
		HPOOL_CTX *mem = hpool_init("impacket seal");
		struct ntlmssp_state *st = hpool_zero(mem, struct ntlmssp_state);
		st->role = NTLMSSP_CLIENT;
		st->neg_flags = flags;
		auto key = korvi::test::unhex("55555555555555555555555555555555");
		st->session_key = data_blob_hpool(st, key.data(), key.size());
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(st)));
		std::istringstream out(korvi::test::python_output("tests/auth/ntlm_seal_check.py",
		                                                  std::to_string(flags) + " " + korvi::test::hex(key) +
		                                                          " " + data_hex));
		for (int seq = 0; seq < 2; seq++) {
			std::string want_data, want_sig;
			ASSERT_TRUE(out >> want_data >> want_sig);
			auto d = korvi::test::unhex(data_hex);
			DATA_BLOB sig;
			ASSERT_TRUE(NT_STATUS_IS_OK(
			        ntlmssp_seal_packet(st, mem, d.data(), d.size(), d.data(), d.size(), &sig)));
			EXPECT_EQ(korvi::test::hex(d), want_data) << std::hex << flags << " " << seq;
			EXPECT_EQ(korvi::test::blob_hex(sig), want_sig) << std::hex << flags << " " << seq;
		}
		hpool_free(mem);
	}
}

} // namespace
