// Schannel signatures, seals and sequence numbers byte for byte against
// impacket.dcerpc.v5.nrpc, in both forms, for two packets in a row.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "auth/schannel_fixture.h"
#include "common/command.h"
#include "common/hex.h"

using korvi::test::schannel_pair;

namespace {

// Signs or seals two packets per combination of cipher form and protection, and compares the
// result with what a Python script computes from the same inputs. The script is given the session
// key, sequence number, confounder and plaintext, so both sides must work from identical values.
TEST(SchannelImpacket, ClientPacketsMatch)
{
	const std::string data_hex = "48656c6c6f2c20736368616e6e656c21";
	for (bool aes : {false, true}) {
		for (bool seal : {false, true}) {
			// The fixed 0x33 bytes correspond to the confounder 3333333333333333 given to the
			// script; with real random bytes the sealed output could not be predicted.
			korvi::test::fixed_seam seam(0x33, 0);
			schannel_pair p(aes);
			ASSERT_TRUE(p.bind_both());
			std::string key = korvi::test::hex(p.nc.session_key, 16);
			for (int seq = 0; seq < 2; seq++) {
				// Decoded afresh for each packet, because sealing overwrites the buffer with
				// ciphertext.
				auto d = korvi::test::unhex(data_hex);
				DATA_BLOB sig;
				NTSTATUS st = seal ? gensec_seal_packet(p.client, p.env.mem, d.data(), d.size(),
				                                        d.data(), d.size(), &sig)
				                   : gensec_sign_packet(p.client, p.env.mem, d.data(), d.size(),
				                                        d.data(), d.size(), &sig);
				ASSERT_TRUE(NT_STATUS_IS_OK(st));
				std::istringstream out(korvi::test::python_output(
				        "tests/auth/nrpc_check.py",
				        key + " " + std::to_string(seq) + " 3333333333333333 " + data_hex +
				                (aes ? " 1 " : " 0 ") + (seal ? "seal" : "sign")));
				std::string want_sig, want_data;
				ASSERT_TRUE(out >> want_sig);
				// Compares as many bytes as the script printed, two hex digits each.
				EXPECT_EQ(korvi::test::hex(sig.data, want_sig.size() / 2), want_sig)
				        << aes << seal << seq;
				if (seal) {
					ASSERT_TRUE(out >> want_data);
					EXPECT_EQ(korvi::test::hex(d), want_data) << aes << seq;
				}
			}
		}
	}
}

} // namespace
