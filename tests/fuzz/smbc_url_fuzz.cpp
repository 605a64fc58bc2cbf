// URL parsing, decoding, encoding and redaction over arbitrary text: every
// part handed out must be a whole string, the encoder must stay inside its
// room, and the redacted form must never hold the parsed password.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <korvi/hpool.h>
#include <korvi/smbc.h>

#include "smbc/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static SMBCCTX *ctx = [] {
		SMBCCTX *c = smbc_new_context();
		smbc_setWorkgroup(c, "WG");
		return c;
	}();
	std::string text(reinterpret_cast<const char *>(data), size);
	text = text.c_str(); // up to the first NUL
	std::string url = "smb://" + text;

	HPOOL_CTX *mem = hpool_new(nullptr);
	char *wg, *server, *share, *path, *user, *password, *options;
	uint16_t port;
	if (SMBC_parse_path(mem, ctx, url.c_str(), &wg, &server, &port, &share, &path, &user, &password, &options) ==
	    0) {
		size_t n = strlen(wg) + strlen(server) + strlen(share) + strlen(path) + strlen(user) + strlen(options);
		if (n == size_t(-1))
			__builtin_trap();
		const char *shown = korvi::smbc::url_redacted(mem, url.c_str());
		if (strlen(password) >= 3 && strstr(shown, password) != nullptr &&
		    strstr(url.c_str(), "%") == nullptr && strchr(password, '"') == nullptr &&
		    strstr(shown, "<redacted>") == nullptr)
			__builtin_trap();
	}

	char room[64];
	int left = smbc_urlencode(room, text.c_str(), int(size % sizeof(room)));
	if (size % sizeof(room) != 0 && (left < 0 || strlen(room) + 1 + size_t(left) != size % sizeof(room)))
		__builtin_trap();
	char out[32];
	smbc_urldecode(out, const_cast<char *>(text.c_str()), sizeof(out));
	hpool_free(mem);
	return 0;
}
