// Enumerations passed by a C caller with values outside their range: each
// entry answers as for any other value where one is defined (charsets:
// ASCII) and refuses the value otherwise, before it is used as the
// enumeration (the sanitizer tree reports a load of such a value). The
// calls go through C (support/c_callers.c), where any int is an argument.
#include <korvi/charset.h>
#include <korvi/credentials.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/security.h>

#include "auth_enums/c_callers.h"
#include "util/log/debug_internal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

TEST(EnumArgs, OutOfRangeValues)
{
	void *ctx = hpool_new(nullptr);
	struct Case {
		const char *name;
		std::function<bool()> answered;
	};
	const Case cases[] = {
	        {"charset_name of 42 is ASCII", [] { return strcmp(c_charset_name(42), "ASCII") == 0; }},
	        {"charset_name of -1 is ASCII", [] { return strcmp(c_charset_name(-1), "ASCII") == 0; }},
	        {"strlen_m_ext to 42 counts one per character",
	         [] { return c_strlen_m_ext("a\xc3\xa9\xe2\x82\xac", CHARSET_UTF8, 42) == 3; }},
	        {"strlen_m_ext from 42 reads ASCII", [] { return c_strlen_m_ext("abc", 42, CHARSET_UTF16LE) == 3; }},
	        {"strlen_m_ext_term to 42", [] { return c_strlen_m_ext_term("ab", CHARSET_UNIX, 42) == 3; }},
	        {"convert_string from 42 is ASCII",
	         [] {
		         char out[8] = {};
		         size_t n = 0;
		         return c_convert_string(42, CHARSET_UTF8, "ab", 2, out, sizeof(out), &n) && n == 2 &&
		                memcmp(out, "ab", 2) == 0;
	         }},
	        {"next_codepoint_ext from 42",
	         [] {
		         size_t size = 0;
		         return c_next_codepoint_ext("A", 1, 42, &size) == 'A' && size == 1;
	         }},
	        {"ndr_charset_length in 42 counts bytes", [] { return c_ndr_charset_length("abc", 42) == 4; }},
	        {"setup_logging with type 9 keeps the type",
	         [] {
		         enum debug_logtype before = korvi::util::log::logtype();
		         c_setup_logging(9);
		         return korvi::util::log::logtype() == before;
	         }},
	        {"ndr_map_error2string of 99", [] { return strcmp(c_ndr_map_error2string(99), "Unknown error") == 0; }},
	        {"ndr_map_error2errno of 99", [] { return c_ndr_map_error2errno(99) == EINVAL; }},
	        {"cli_credentials_set_username with obtained 9",
	         [ctx] {
		         struct cli_credentials *cred = cli_credentials_init(ctx);
		         return cred != nullptr && cli_credentials_set_username(cred, "u", OBTAINED_FILE) &&
		                !c_cli_credentials_set_username(cred, "v", 9) &&
		                strcmp(cli_credentials_get_username(cred), "u") == 0;
	         }},
	        {"sec_privilege_name of 0x5000", [] { return c_sec_privilege_name(0x5000) == nullptr; }},
	        {"security_token_has_privilege of 0x5000",
	         [] {
		         struct security_token t = {};
		         t.privilege_mask = ~(uint64_t)0;
		         return !c_security_token_has_privilege(&t, 0x5000);
	         }},
	        {"parse_packet of kind 7",
	         [] {
		         char buf[64] = {};
		         return c_parse_packet_refused(buf, sizeof(buf), 7);
	         }},
	        {"round_timespec of resolution 9 rounds nothing",
	         [] {
		         struct timespec ts = {5, 123456789};
		         c_round_timespec(9, &ts);
		         return ts.tv_sec == 5 && ts.tv_nsec == 123456789;
	         }},
	};
	for (const Case &c : cases) {
		EXPECT_TRUE(c.answered()) << c.name;
	}
	hpool_free(ctx);
}
