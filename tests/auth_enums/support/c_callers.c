/* Each entry called as a C program calls it: the enumeration argument is
 * whatever int the caller has. */
#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <korvi/charset.h>
#include <korvi/credentials.h>
#include <korvi/debug.h>
#include <korvi/ndr.h>
#include <korvi/nmblib.h>
#include <korvi/platform_time.h>
#include <korvi/security.h>

#include "auth_enums/c_callers.h"

const char *c_charset_name(int ch)
{
	return charset_name(get_iconv_handle(), ch);
}

size_t c_strlen_m_ext(const char *s, int src, int dst)
{
	return strlen_m_ext(s, src, dst);
}

size_t c_strlen_m_ext_term(const char *s, int src, int dst)
{
	return strlen_m_ext_term(s, src, dst);
}

bool c_convert_string(int from, int to, const void *src, size_t srclen, void *dest, size_t destlen, size_t *n)
{
	return convert_string(from, to, src, srclen, dest, destlen, n);
}

uint32_t c_next_codepoint_ext(const char *s, size_t len, int src, size_t *size)
{
	return next_codepoint_ext(s, len, src, size);
}

uint32_t c_ndr_charset_length(const void *var, int chset)
{
	return ndr_charset_length(var, chset);
}

void c_setup_logging(int type)
{
	setup_logging(NULL, type);
}

const char *c_ndr_map_error2string(int code)
{
	return ndr_map_error2string(code);
}

int c_ndr_map_error2errno(int code)
{
	return ndr_map_error2errno(code);
}

bool c_cli_credentials_set_username(struct cli_credentials *cred, const char *val, int obtained)
{
	return cli_credentials_set_username(cred, val, obtained);
}

const char *c_sec_privilege_name(int privilege)
{
	return sec_privilege_name(privilege);
}

bool c_security_token_has_privilege(const struct security_token *token, int privilege)
{
	return security_token_has_privilege(token, privilege);
}

bool c_parse_packet_refused(char *buf, int length, int kind)
{
	struct in_addr ip = {0};
	return parse_packet(buf, length, kind, ip, 137) == NULL;
}

void c_round_timespec(int res, struct timespec *ts)
{
	round_timespec(res, ts);
}
