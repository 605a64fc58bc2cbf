// "smb://" URLs: splitting one into its parts, percent decoding and
// encoding, and the form with the password hidden that every log line uses.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <korvi/debug.h>
#include <korvi/util_string.h>

#include "smbc/internal.h"
#include "util/net/port_text.h"
#include "os/narrow.h"

namespace korvi::smbc {

int hex_digit_value(char c) noexcept
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

namespace {

struct decode_result {
	size_t length;  // bytes of decoded text, the NUL not counted
	int errors;     // malformed escapes, kept literally
	bool ended_nul; // a %00 escape ended the text
};

// One walk of the decoder. With out set it writes at most out_room bytes
// (no NUL); the length counts the whole decoded text either way.
decode_result decode_walk(const char *src, char *out, size_t out_room) noexcept
{
	decode_result r = {0, 0, false};
	for (const char *p = src; *p != '\0'; p++) {
		char c = *p;
		if (c == '%') {
			int hi = p[1] != '\0' ? hex_digit_value(p[1]) : -1;
			int lo = hi >= 0 && p[2] != '\0' ? hex_digit_value(p[2]) : -1;
			if (hi >= 0 && lo >= 0) {
				c = korvi::low_bits<char>((hi << 4) | lo);
				if (c == '\0') {
					r.ended_nul = true;
					break;
				}
				p += 2;
			} else {
				r.errors++;
			}
		}
		if (out != nullptr && r.length < out_room)
			out[r.length] = c;
		r.length++;
	}
	return r;
}

bool keeps_as_is(unsigned char c) noexcept
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
	       c == '_';
}

// Replaces *part by its decoded copy on ctx. False when out of memory or
// when a %00 escape would cut the part short.
bool decode_part(HPOOL_CTX *ctx, char **part) noexcept
{
	if (**part == '\0')
		return true;
	bool saw_nul = false;
	char *decoded = nullptr;
	url_decode_alloc(ctx, &decoded, *part, &saw_nul);
	if (decoded == nullptr || saw_nul)
		return false;
	*part = decoded;
	return true;
}

constexpr char redacted_mark[] = "<redacted>";

} // namespace

int url_decode_alloc(HPOOL_CTX *ctx, char **pp_dest, const char *src, bool *saw_nul) noexcept
{
	if (saw_nul != nullptr)
		*saw_nul = false;
	if (src == nullptr || *src == '\0')
		return 0;
	decode_result first = decode_walk(src, nullptr, 0);
	if (saw_nul != nullptr)
		*saw_nul = first.ended_nul;
	KORVI_BOUND(first.length <= strlen(src)); // one byte out for each byte in at most
	char *dest = static_cast<char *>(hpool_size(ctx, first.length + 1));
	if (dest == nullptr) {
		*pp_dest = nullptr;
		return first.errors;
	}
	decode_walk(src, dest, first.length);
	dest[first.length] = '\0';
	*pp_dest = dest;
	return first.errors;
}

// The password is whatever lies between the first ':' after "//" and the
// last '@': wider than the parser's idea of it whenever the URL is odd (a
// password holding '@' or '/', a path holding '@' behind a port), so no
// spelling of a URL lets password bytes through; at worst some of the
// server or path is hidden too.
const char *url_redacted(HPOOL_CTX *mem_ctx, const char *url) noexcept
{
	if (url == nullptr)
		return "(null)";
	const char *authority = strstr(url, "//");
	if (authority == nullptr)
		authority = url;
	else
		authority += 2;
	const char *at = strrchr(authority, '@');
	const char *colon = strchr(authority, ':');
	if (at == nullptr || colon == nullptr || colon > at)
		return url;
	int shown = 0;
	if (!korvi::narrow_to(colon + 1 - url, &shown))
		return "<url not shown>";
	char *s = hpool_asprintf(mem_ctx, "%.*s%s%s", shown, url, redacted_mark, at);
	return s != nullptr ? s : "<url not shown>";
}

} // namespace korvi::smbc

using korvi::smbc::url_decode_alloc;

int smbc_urldecode(char *dest, char *src, size_t max_dest_len) noexcept
{
	if (src == nullptr)
		return 0;
	korvi::smbc::decode_result r = korvi::smbc::decode_walk(src, nullptr, 0);
	// An empty source decodes to nothing and leaves dest as it was.
	if (dest == nullptr || max_dest_len == 0 || *src == '\0')
		return r.errors;
	size_t n = r.length < max_dest_len - 1 ? r.length : max_dest_len - 1;
	korvi::smbc::decode_walk(src, dest, n);
	dest[n] = '\0';
	return r.errors;
}

int smbc_urlencode(char *dest, const char *src, int max_dest_len) noexcept
{
	static const char hex[] = "0123456789ABCDEF";
	if (dest == nullptr || max_dest_len < 1)
		return -1;
	if (src == nullptr)
		src = "";
	// Three free bytes before each character, as the loop has always
	// asked; an escape takes three of them and its NUL one more, so it
	// waits for four and the output never passes max_dest_len.
	int left = max_dest_len;
	for (; *src != '\0' && left >= 3; src++) {
		auto c = static_cast<unsigned char>(*src);
		if (korvi::smbc::keeps_as_is(c)) {
			*dest++ = char(c);
			left--;
		} else {
			if (left < 4)
				break;
			*dest++ = '%';
			*dest++ = hex[c >> 4];
			*dest++ = hex[c & 0x0f];
			left -= 3;
		}
	}
	*dest = '\0';
	return left - 1;
}

namespace {

// The parse proper: every string, the results included, is made on ctx.
int parse_path_on(HPOOL_CTX *ctx, SMBCCTX *context, const char *fname, char **pp_workgroup, char **pp_server,
                  uint16_t *p_port, char **pp_share, char **pp_path, char **pp_user, char **pp_password,
                  char **pp_options) noexcept
{
	const char *ctx_workgroup = smbc_getWorkgroup(context) != nullptr ? smbc_getWorkgroup(context) : "";
	*pp_server = hpool_strdup(ctx, "");
	*p_port = smbc_getPort(context);
	*pp_share = hpool_strdup(ctx, "");
	*pp_path = hpool_strdup(ctx, "");
	*pp_user = hpool_strdup(ctx, "");
	*pp_password = hpool_strdup(ctx, "");
	if (*pp_server == nullptr || *pp_share == nullptr || *pp_path == nullptr || *pp_user == nullptr ||
	    *pp_password == nullptr)
		return -1;
	if (pp_workgroup != nullptr && (*pp_workgroup = hpool_strdup(ctx, ctx_workgroup)) == nullptr)
		return -1;
	if (pp_options != nullptr && (*pp_options = hpool_strdup(ctx, "")) == nullptr)
		return -1;

	// A NUL byte would cut a name short on its way to the server, so that
	// another file than the one named could be reached: refuse it outright.
	if (strstr(fname, "%00") != nullptr)
		return -1;

	char *s = hpool_strdup(ctx, fname);
	if (s == nullptr)
		return -1;
	if (strncmp(s, "smb:", 4) != 0 || (s[4] != '/' && s[4] != '\0'))
		return -1;
	if (strncmp(s + 4, "//", 2) != 0) {
		DEBUG(1, ("Invalid path (does not begin with smb://"));
		return -1;
	}

	char *p = s + 6;
	char *q = strrchr(p, '?');
	if (q != nullptr) {
		*q++ = '\0';
		// A '?' inside a password puts the rest of the user-info into the
		// options text, up to its '@'.
		DEBUG(4, ("Found options '%s'", strchr(q, '@') == nullptr ? q : "<redacted>"));
		if (pp_options != nullptr && (*pp_options = hpool_strdup(ctx, q)) == nullptr)
			return -1;
	}

	const char *domain = nullptr;
	if (*p != '\0') {
		if (*p == '/') {
			char *wg = hpool_strndup(ctx, ctx_workgroup, 16);
			if (wg == nullptr)
				return -1;
			*pp_server = wg;
			return 0;
		}

		char *at = strchr(p, '@');
		char *slash = strchr(p, '/');
		if (at != nullptr && (slash == nullptr || at < slash)) {
			char *userinfo = hpool_strndup(ctx, p, size_t(at - p));
			if (userinfo == nullptr)
				return -1;
			p = at + 1;
			const char *u = userinfo;
			if (strchr(u, ';') != nullptr) {
				char *dom = nullptr;
				if (!next_token_no_ltrim_hpool(ctx, &u, &dom, ";"))
					dom = hpool_strdup(ctx, "");
				if (dom == nullptr)
					return -1;
				domain = dom;
				if (pp_workgroup != nullptr)
					*pp_workgroup = dom;
			}
			char *user = nullptr;
			if (strchr(u, ':') != nullptr) {
				if (!next_token_no_ltrim_hpool(ctx, &u, &user, ":"))
					user = hpool_strdup(ctx, "");
				char *pass = hpool_strdup(ctx, u);
				if (pass == nullptr)
					return -1;
				*pp_password = pass;
			} else if (!next_token_no_ltrim_hpool(ctx, &u, &user, "@")) {
				user = hpool_strdup(ctx, "");
			}
			if (user == nullptr)
				return -1;
			*pp_user = user;
		}

		const char *cp = p;
		char *server = nullptr;
		if (!next_token_hpool(ctx, &cp, &server, "/"))
			return -1;
		char *port_text = strchr(server, ':');
		if (port_text != nullptr) {
			*port_text++ = '\0';
			uint16_t port = 0;
			if (!korvi::util::parse_port_text(port_text, false, &port))
				return -1;
			*p_port = port;
		}
		*pp_server = server;

		if (*cp != '\0') {
			char *share = nullptr;
			if (!next_token_hpool(ctx, &cp, &share, "/"))
				return -1;
			*pp_share = share;
			if (*cp != '\0') {
				char *path = hpool_asprintf(ctx, "\\%s", cp);
				if (path == nullptr)
					return -1;
				string_replace(path, '/', '\\');
				*pp_path = path;
			}
		}
	}

	for (char **part : {pp_path, pp_server, pp_share, pp_user, pp_password}) {
		if (!korvi::smbc::decode_part(ctx, part))
			return -1;
	}

	char *cred_workgroup = domain != nullptr ? const_cast<char *>(domain) : hpool_strdup(ctx, ctx_workgroup);
	if (cred_workgroup == nullptr)
		return -1;
	smbc_set_credentials_with_fallback(context, cred_workgroup, *pp_user, *pp_password);
	return 0;
}

} // namespace

int SMBC_parse_path(void *ctx, SMBCCTX *context, const char *fname, char **pp_workgroup, char **pp_server,
                    uint16_t *p_port, char **pp_share, char **pp_path, char **pp_user, char **pp_password,
                    char **pp_options) noexcept
{
	if (context == nullptr || fname == nullptr || pp_server == nullptr || p_port == nullptr ||
	    pp_share == nullptr || pp_path == nullptr || pp_user == nullptr || pp_password == nullptr)
		return -1;
	// The work happens on a child context, so that a failed parse leaves
	// nothing on the caller's and a successful one only the results.
	HPOOL_CTX *work = hpool_new(ctx);
	if (work == nullptr)
		return -1;
	char *workgroup = nullptr, *server = nullptr, *share = nullptr, *path = nullptr, *user = nullptr,
	     *password = nullptr, *options = nullptr;
	uint16_t port = 0;
	int rc = parse_path_on(work, context, fname, pp_workgroup != nullptr ? &workgroup : nullptr, &server, &port,
	                       &share, &path, &user, &password, pp_options != nullptr ? &options : nullptr);
	if (rc == 0) {
		*pp_server = hpool_steal(ctx, server);
		*pp_share = hpool_steal(ctx, share);
		*pp_path = hpool_steal(ctx, path);
		*pp_user = hpool_steal(ctx, user);
		*pp_password = hpool_steal(ctx, password);
		*p_port = port;
		if (pp_workgroup != nullptr)
			*pp_workgroup = hpool_steal(ctx, workgroup);
		if (pp_options != nullptr)
			*pp_options = hpool_steal(ctx, options);
	}
	hpool_free(work);
	return rc;
}
