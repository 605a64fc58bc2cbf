// Small helpers of the configuration API tests.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <korvi/smbconf.h>

namespace smbconf_test {

struct ctx_free {
	void operator()(struct smbconf_ctx *c) const { smbconf_shutdown(c); }
};
using ctx_ptr = std::unique_ptr<struct smbconf_ctx, ctx_free>;

// The strings of a counted list, "<null>" for an absent entry.
inline std::vector<std::string> strings_of(uint32_t n, char **list)
{
	std::vector<std::string> out;
	for (uint32_t i = 0; i < n; i++)
		out.push_back(list[i] != nullptr ? list[i] : "<null>");
	return out;
}

// "name=value;" for each parameter in order.
inline std::string params_of(const struct smbconf_service *s)
{
	std::string out;
	for (uint32_t i = 0; i < s->param_count; i++)
		out += std::string(s->names[i]) + "=" + (s->values[i] != nullptr ? s->values[i] : "<null>") + ";";
	return out;
}

inline std::vector<std::string> files_in(const std::string &path)
{
	std::vector<std::string> out;
	if (DIR *d = opendir(path.c_str())) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				out.push_back(e->d_name);
		closedir(d);
	}
	std::sort(out.begin(), out.end());
	return out;
}

} // namespace smbconf_test
