// Shared by the security-layer tests: a configuration, settings, and the
// fixed random bytes and time of the published NTLM vectors.
#pragma once

#include <korvi/credentials.h>
#include <korvi/gensec.h>
#include <korvi/param.h>

#include <cstring>
#include <string>

#include "auth/seam.h"

namespace korvi::test {

// Every random draw returns the same byte; time is a fixed NTTIME.
struct fixed_seam {
	static inline uint8_t byte = 0xaa;
	static inline NTTIME time = 0;
	void (*saved_random)(uint8_t *, size_t) = korvi::auth::seam::random_bytes;
	NTTIME (*saved_now)() = korvi::auth::seam::now;
	fixed_seam(uint8_t b, NTTIME t)
	{
		byte = b;
		time = t;
		korvi::auth::seam::random_bytes = [](uint8_t *out, size_t len) { memset(out, byte, len); };
		korvi::auth::seam::now = []() { return time; };
	}
	~fixed_seam()
	{
		korvi::auth::seam::random_bytes = saved_random;
		korvi::auth::seam::now = saved_now;
	}
};

// A configuration with the given "name = value" options, and its settings.
struct gensec_env {
	HPOOL_CTX *mem = hpool_init("gensec test");
	struct loadparm_context *lp = loadparm_init(mem);
	struct gensec_settings *settings = nullptr;

	explicit gensec_env(std::initializer_list<const char *> options = {})
	{
		for (const char *o : options) {
			EXPECT_TRUE(lpcfg_set_option(lp, o));
		}
		settings = lpcfg_gensec_settings(mem, lp);
		gensec_init();
	}
	~gensec_env() { hpool_free(mem); }

	struct cli_credentials *creds(const char *user, const char *domain, const char *password)
	{
		struct cli_credentials *c = cli_credentials_init(mem);
		cli_credentials_set_username(c, user, OBTAINED_SPECIFIED);
		cli_credentials_set_domain(c, domain, OBTAINED_SPECIFIED);
		cli_credentials_set_password(c, password, OBTAINED_SPECIFIED);
		cli_credentials_set_workstation(c, "COMPUTER", OBTAINED_SPECIFIED);
		return c;
	}
};

inline std::string blob_hex(const DATA_BLOB &b)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < b.length; i++) {
		s += digits[b.data[i] >> 4];
		s += digits[b.data[i] & 15];
	}
	return s;
}

} // namespace korvi::test
