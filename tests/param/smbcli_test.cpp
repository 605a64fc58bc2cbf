// The SMB client option records filled from a configuration.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/param_smbcli.h>

namespace {

// mem comes first because lp is initialised from it, and freeing the pool ends the use of both.
struct Lp {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(mem);
	~Lp() { hpool_free(mem); }
};

struct Setting {
	const char *name, *value;
};

TEST(SmbcliOptions, FromParameters)
{
	struct Case {
		std::vector<Setting> settings;
		bool spnego, ntstatus, unicode;
		int max_protocol; // -1: the stored default
		int signing;
		uint16_t max_mux;
	};
	const Case cases[] = {
	        // defaults: the stored max protocol stays -1, not the computed one
	        {{}, true, true, true, -1, -1, 50},
	        {{{"client max protocol", "SMB2_10"}, {"client signing", "required"}}, true, true, true, -2, -2, 50},
	        // SPNEGO needs NT status codes as well
	        {{{"nt status support", "no"}}, false, false, true, -1, -1, 50},
	        {{{"client use spnego", "no"}, {"unicode", "no"}}, false, true, false, -1, -1, 50},
	        // the multiplex count is cut to its 16-bit field
	        {{{"max mux", "65537"}}, true, true, true, -1, -1, 1},
	};
	for (const Case &c : cases) {
		// A new context for each case keeps settings from carrying over to the next.
		Lp h;
		for (const Setting &s : c.settings) {
			ASSERT_TRUE(lpcfg_do_global_parameter(h.lp, s.name, s.value)) << s.name;
		}
		struct smbcli_options o;
		// The record is cleared first because lpcfg_smbcli_options leaves the unnamed flag bits as
		// it finds them.
		memset(&o, 0, sizeof(o));
		lpcfg_smbcli_options(h.lp, &o);
		SCOPED_TRACE(c.settings.empty() ? "defaults" : c.settings[0].name);
		EXPECT_TRUE(o.use_oplocks);
		EXPECT_TRUE(o.use_level2_oplocks);
		EXPECT_EQ(o.use_spnego, c.spnego);
		EXPECT_EQ(o.ntstatus_support, c.ntstatus);
		EXPECT_EQ(o.unicode, c.unicode);
		EXPECT_EQ(o.request_timeout, 60);
		EXPECT_EQ(o.smb2_capabilities, 0x7FU);
		// 65537 is 0x10001, and the uint16_t field keeps its low 16 bits, which gives 1.
		EXPECT_EQ(o.max_mux, c.max_mux);
		EXPECT_EQ(o.max_xmit, (uint32_t)lpcfg_max_xmit(h.lp));
		EXPECT_EQ(o.min_protocol, lpcfg_client_min_protocol(h.lp));
		// -2 marks "as set": the stored value, which is what the accessor
		// computes from when it is not the default
		if (c.max_protocol == -1) {
			EXPECT_EQ(o.max_protocol, -1);
			// The accessor resolves the default to a real protocol while the record keeps -1, so
			// code that reads the record must handle -1 itself.
			EXPECT_NE(lpcfg_client_max_protocol(h.lp), -1);
		} else {
			EXPECT_EQ(o.max_protocol, lpcfg_client_max_protocol(h.lp));
			// Equality alone would not show that the setting arrived; a value other than the
			// default does.
			EXPECT_NE(o.max_protocol, -1);
		}
		if (c.signing == -1) {
			EXPECT_EQ(o.signing, -1);
		} else {
			EXPECT_EQ(o.signing, lpcfg_client_signing(h.lp));
			EXPECT_NE(o.signing, -1);
		}
	}
}

TEST(SmbcliOptions, NewClientGuidEachCall)
{
	Lp h;
	struct smbcli_options a, b;
	memset(&a, 0, sizeof(a));
	memset(&b, 0, sizeof(b));
	lpcfg_smbcli_options(h.lp, &a);
	lpcfg_smbcli_options(h.lp, &b);
	EXPECT_NE(memcmp(&a.client_guid, &b.client_guid, sizeof(a.client_guid)), 0);
	struct GUID zero;
	memset(&zero, 0, sizeof(zero));
	// Two GUIDs also differ when one of them was never filled, so the first is compared with zero
	// as well.
	EXPECT_NE(memcmp(&a.client_guid, &zero, sizeof(zero)), 0);
}

TEST(SmbcliOptions, SessionOptions)
{
	struct Case {
		const char *lanman, *ntlmv2, *plaintext;
	};
	// ntlmv2 is always the opposite of the other two, so a mix-up between it and either of them
	// would be noticed.
	const Case cases[] = {{"yes", "no", "yes"}, {"no", "yes", "no"}};
	for (const Case &c : cases) {
		Lp h;
		ASSERT_TRUE(lpcfg_do_global_parameter(h.lp, "client lanman auth", c.lanman));
		ASSERT_TRUE(lpcfg_do_global_parameter(h.lp, "client NTLMv2 auth", c.ntlmv2));
		ASSERT_TRUE(lpcfg_do_global_parameter(h.lp, "client plaintext auth", c.plaintext));
		struct smbcli_session_options s;
		memset(&s, 0, sizeof(s));
		lpcfg_smbcli_session_options(h.lp, &s);
		EXPECT_EQ(s.lanman_auth, strcmp(c.lanman, "yes") == 0);
		EXPECT_EQ(s.ntlmv2_auth, strcmp(c.ntlmv2, "yes") == 0);
		EXPECT_EQ(s.plaintext_auth, strcmp(c.plaintext, "yes") == 0);
	}
}

TEST(SmbcliOptions, NullArgumentsChangeNothing)
{
	Lp h;
	struct smbcli_options o;
	// A nonzero pattern makes any write visible, even one that stores zeros.
	memset(&o, 0xA5, sizeof(o));
	struct smbcli_options before = o;
	lpcfg_smbcli_options(nullptr, &o);
	EXPECT_EQ(memcmp(&o, &before, sizeof(o)), 0);
	// There is no record to inspect in these two calls; they only have to return.
	lpcfg_smbcli_options(h.lp, nullptr);
	lpcfg_smbcli_session_options(h.lp, nullptr);
}

TEST(SmbcliOptions, UnnamedFlagBitsKept)
{
	Lp h;
	struct smbcli_options o;
	struct smbcli_session_options s;
	// With all bits set beforehand, a bit that reads 0 later must have been cleared by the call,
	// and "unicode" is set to "no" so that one named flag does change.
	memset(&o, 0xFF, sizeof(o));
	memset(&s, 0xFF, sizeof(s));
	ASSERT_TRUE(lpcfg_do_global_parameter(h.lp, "unicode", "no"));
	lpcfg_smbcli_options(h.lp, &o);
	lpcfg_smbcli_session_options(h.lp, &s);
	uint8_t flags, session_flags;
	// Bit-fields have no address, so the byte that holds them is copied out of the record.
	memcpy(&flags, &o, 1);
	memcpy(&session_flags, &s, 1);
	// The five named flags take bits 0 to 4, which leaves 0xE0, bits 5 to 7, as they were. The
	// session record names three, so there 0xF8 is kept.
	EXPECT_EQ(flags & 0xE0, 0xE0);
	EXPECT_EQ(flags & 0x08, 0); // unicode is bit 3
	EXPECT_EQ(session_flags & 0xF8, 0xF8);
}

} // namespace
