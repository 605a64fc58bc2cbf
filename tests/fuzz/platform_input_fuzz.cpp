// Platform routines that read what a server or a stored record hands us:
// EA lists of SMB replies, UTF-16 and DOS strings of responses, the IP
// list text of the name cache, path names and wildcard patterns.
#include <korvi/hpool.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_misc.h>
#include <korvi/platform_smb1.h>
#include <korvi/platform_string.h>
#include <korvi/platform_wildcard.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *ctx = hpool_init("fuzz");
	if (ctx == nullptr)
		return 0;
	read_nttrans_ea_list(ctx, (const char *)data, size);
	char *s = nullptr;
	pull_ucs2_base_hpool(ctx, data, &s, data, size, STR_TERMINATE);
	pull_ucs2_base_hpool(ctx, data, &s, data, size, 0);
	std::string text((const char *)data, size);
	pull_ascii_base_hpool(ctx, &s, text.c_str(), text.size() + 1, STR_TERMINATE);
	struct ip_service *services = nullptr;
	ipstr_list_parse(text.c_str(), &services);
	free(services);
	conv_str_size(text.c_str());
	canonicalize_absolute_path(ctx, text.c_str());
	dos_clean_name(ctx, text.c_str());
	unix_clean_name(ctx, text.c_str());
	size_t half = text.size() / 2;
	std::string pattern = text.substr(0, half), name = text.substr(half);
	ms_fnmatch(pattern.c_str(), name.c_str(), true, false);
	ms_fnmatch(pattern.c_str(), name.c_str(), false, true);
	unix_wild_match(pattern.c_str(), name.c_str());
	char *esc = escape_shell_string(text.c_str());
	free(esc);
	hpool_free(ctx);
	return 0;
}
