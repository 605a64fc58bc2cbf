// The entries of enum_args_test.cpp called from C (support/c_callers.c).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct cli_credentials;
struct security_token;

#ifdef __cplusplus
extern "C" {
#endif

const char *c_charset_name(int ch);
size_t c_strlen_m_ext(const char *s, int src, int dst);
size_t c_strlen_m_ext_term(const char *s, int src, int dst);
bool c_convert_string(int from, int to, const void *src, size_t srclen, void *dest, size_t destlen, size_t *n);
uint32_t c_next_codepoint_ext(const char *s, size_t len, int src, size_t *size);
uint32_t c_ndr_charset_length(const void *var, int chset);
void c_setup_logging(int type);
const char *c_ndr_map_error2string(int code);
int c_ndr_map_error2errno(int code);
bool c_cli_credentials_set_username(struct cli_credentials *cred, const char *val, int obtained);
const char *c_sec_privilege_name(int privilege);
bool c_security_token_has_privilege(const struct security_token *token, int privilege);
bool c_parse_packet_refused(char *buf, int length, int kind);
void c_round_timespec(int res, struct timespec *ts);

#ifdef __cplusplus
}
#endif
